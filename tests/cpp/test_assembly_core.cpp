// Unit tests of the assembly core: the spin-orbital terms of spatial integrals against the
// Hamiltonian built here as a dense Fock-space matrix straight from its definition
// e + sum h[p,q] a+_P a_Q + 1/2 sum (ps|qr) a+_P a+_Q a_R a_S (same spin for P, S and for Q, R),
// and the form and order of the term list.
#include "core/assembly_core.hpp"

#include "check.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace velnor::assembly;

namespace {

// A dense matrix on the 2^m occupation states of m spin-orbitals (bit P: P occupied).
struct Dense {
    std::size_t dim;
    std::vector<double> a;
    explicit Dense(int m) : dim(std::size_t{1} << m), a(dim * dim, 0.0) {}
};

// Adds c * (ladder string) to `out`; the string acts right to left with the Jordan-Wigner sign.
void add_string(Dense& out, const std::vector<int>& modes, const std::vector<int>& create, double c) {
    for (std::size_t col = 0; col < out.dim; ++col) {
        std::uint64_t det = col;
        double sign = 1.0;
        bool alive = true;
        for (std::size_t k = modes.size(); k-- > 0 && alive;) {
            const std::uint64_t bit = std::uint64_t{1} << modes[k];
            if (static_cast<bool>(det & bit) == static_cast<bool>(create[k])) alive = false;
            int below = 0;
            for (int p = 0; p < modes[k]; ++p) below += (det >> p) & 1;
            if (below & 1) sign = -sign;
            det ^= bit;
        }
        if (alive) out.a[det * out.dim + col] += sign * c;
    }
}

double max_difference(const Dense& x, const Dense& y) {
    double worst = 0.0;
    for (std::size_t i = 0; i < x.a.size(); ++i) worst = std::fmax(worst, std::fabs(x.a[i] - y.a[i]));
    return worst;
}

}  // namespace

int main() {
    // Random real integrals of three spatial orbitals with the eightfold symmetry.
    const int n = 3, m = 2 * n;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> h1(n * n), eri(n * n * n * n);
    auto at = [n](int p, int q, int r, int s) { return ((p * n + q) * n + r) * n + s; };
    for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q) h1[p * n + q] = h1[q * n + p] = u(rng);
    for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q)
            for (int r = 0; r < n; ++r)
                for (int s = 0; s <= r; ++s) {
                    if (p * n + q < r * n + s) continue;
                    const double v = u(rng);
                    for (auto [a, b, c, d] : {std::array<int, 4>{p, q, r, s}, {q, p, r, s}, {p, q, s, r}, {q, p, s, r},
                                              {r, s, p, q}, {s, r, p, q}, {r, s, q, p}, {s, r, q, p}})
                        eri[at(a, b, c, d)] = v;
                }
    const double e_nuc = 0.7;
    const std::vector<AssembledTerm> terms = spin_orbital_terms(e_nuc, h1.data(), eri.data(), n);

    Dense want(m);
    add_string(want, {}, {}, e_nuc);
    for (int P = 0; P < m; ++P)
        for (int Q = 0; Q < m; ++Q)
            if ((P & 1) == (Q & 1)) add_string(want, {P, Q}, {1, 0}, h1[(P >> 1) * n + (Q >> 1)]);
    for (int P = 0; P < m; ++P)
        for (int Q = 0; Q < m; ++Q)
            for (int R = 0; R < m; ++R)
                for (int S = 0; S < m; ++S)
                    if ((P & 1) == (S & 1) && (Q & 1) == (R & 1))
                        add_string(want, {P, Q, R, S}, {1, 1, 0, 0}, 0.5 * eri[at(P >> 1, S >> 1, Q >> 1, R >> 1)]);

    Dense got(m);
    for (const AssembledTerm& t : terms) {
        std::vector<int> modes(t.modes, t.modes + t.n_modes), create(t.n_modes, 0);
        for (int k = 0; k < t.n_modes / 2; ++k) create[k] = 1;
        add_string(got, modes, create, t.value);
    }
    CHECK(max_difference(got, want) < 1e-12);

    // The constant first, then the one-body terms in lexicographic (P, Q) order, then two-body
    // terms normal-ordered with descending modes in each pair, no term twice.
    CHECK(!terms.empty() && terms[0].n_modes == 0 && terms[0].value == e_nuc);
    std::size_t i = 1;
    int last = -1;
    for (; i < terms.size() && terms[i].n_modes == 2; ++i) {
        const int key = terms[i].modes[0] * m + terms[i].modes[1];
        CHECK(key > last);
        CHECK((terms[i].modes[0] & 1) == (terms[i].modes[1] & 1));
        last = key;
    }
    CHECK(i == 1 + 2 * n * n);
    std::vector<bool> seen(m * m * m * m, false);
    for (; i < terms.size(); ++i) {
        const AssembledTerm& t = terms[i];
        CHECK(t.n_modes == 4 && t.modes[0] > t.modes[1] && t.modes[2] > t.modes[3]);
        const int key = ((t.modes[0] * m + t.modes[1]) * m + t.modes[2]) * m + t.modes[3];
        CHECK(!seen[key]);
        seen[key] = true;
    }

    // Entries below the library's 1e-8 are left out: no constant, no one-body term.
    const std::vector<double> tiny_h1(n * n, 5e-9), zero_eri(n * n * n * n, 0.0);
    CHECK(spin_orbital_terms(5e-9, tiny_h1.data(), zero_eri.data(), n).empty());
    return failures;
}
