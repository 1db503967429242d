// Unit tests of the sector core: the two determinant listings, the Jordan-Wigner action of ladder
// strings, the matrix-free sector operator against a matrix built here from that action, and the
// spin operators, spin-symmetry test and determinant energies of the spin core.
#include "core/sector_core.hpp"
#include "core/spin_core.hpp"
#include "support/memory.hpp"

#include "check.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

using namespace velnor::sector;
using velnor::Ops;

// Matrix of the Hermitian part of `terms` among `dets`, built by applying every term to every
// determinant in the interleaved spin-orbital order.
static std::vector<cplx> reference(const std::vector<Term>& terms, const std::vector<std::uint64_t>& dets) {
    const std::size_t n = dets.size();
    std::vector<cplx> m(n * n, 0.0);
    for (const Term& t : terms)
        for (std::size_t c = 0; c < n; ++c) {
            std::uint64_t d = dets[c];
            int sign = 1;
            if (!apply(t.ops, d, sign)) continue;
            auto it = std::find(dets.begin(), dets.end(), d);
            if (it == dets.end()) continue;
            std::size_t r = it - dets.begin();
            m[r * n + c] += 0.5 * double(sign) * t.coeff;
            m[c * n + r] += 0.5 * double(sign) * std::conj(t.coeff);
        }
    return m;
}

// tr(M^k): equal for k = 1..n means equal spectra (the two matrices differ in basis order and
// determinant signs).
static cplx power_trace(const std::vector<cplx>& m, std::size_t n, int k) {
    std::vector<cplx> p = m;
    for (int j = 1; j < k; ++j) {
        std::vector<cplx> q(n * n, 0.0);
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b)
                for (std::size_t c = 0; c < n; ++c) q[a * n + c] += p[a * n + b] * m[b * n + c];
        p = q;
    }
    cplx t = 0.0;
    for (std::size_t a = 0; a < n; ++a) t += p[a * n + a];
    return t;
}

// A memory that holds nothing more: the operator then sums only a few entries per state and applies
// the other terms one by one.
static void no_memory(double bytes, std::size_t) {
    throw velnor::memory::Shortage("no memory for " + std::to_string(bytes) + " bytes");
}

static void check_operator_once(const std::vector<Term>& terms, int n_spinorb, int n_elec, bool fixed_sz,
                                const std::vector<std::uint64_t>& dets) {
    SectorOperator h(terms, n_spinorb, n_elec, fixed_sz ? std::optional<int>((n_elec + 1) / 2) : std::nullopt);
    const std::size_t n = h.dim();
    CHECK(n == dets.size());
    std::vector<cplx> m = h.dense(), r = reference(terms, dets);
    for (int k = 1; k <= static_cast<int>(n); ++k) CHECK(std::abs(power_trace(m, n, k) - power_trace(r, n, k)) < 1e-9);
    // The product and the diagonal agree with the dense matrix.
    std::vector<cplx> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = cplx(1.0 + 0.1 * i, 0.3 - 0.05 * i);
    h.apply(x.data(), y.data());
    std::vector<double> d = h.diagonal();
    for (std::size_t a = 0; a < n; ++a) {
        cplx s = 0.0;
        for (std::size_t b = 0; b < n; ++b) s += m[a * n + b] * x[b];
        CHECK(std::abs(s - y[a]) < 1e-12);
        CHECK(std::abs(d[a] - m[a * n + a].real()) < 1e-12);
    }
}

// Both ways of applying the terms: all summed by alpha string, and most one by one.
static void check_operator(const std::vector<Term>& terms, int n_spinorb, int n_elec, bool fixed_sz,
                           const std::vector<std::uint64_t>& dets) {
    check_operator_once(terms, n_spinorb, n_elec, fixed_sz, dets);
    velnor::memory::hook = &no_memory;
    check_operator_once(terms, n_spinorb, n_elec, fixed_sz, dets);
    velnor::memory::hook = nullptr;
}

int main() {
    // C(6, 3) determinants, ascending, each with three electrons.
    auto dets = all_determinants(6, 3);
    CHECK(dets.size() == 20);
    CHECK(std::is_sorted(dets.begin(), dets.end()));
    CHECK(std::all_of(dets.begin(), dets.end(), [](std::uint64_t d) { return std::popcount(d) == 3; }));
    CHECK(all_determinants(4, 0) == std::vector<std::uint64_t>({0}));
    CHECK(all_determinants(3, 4).empty());
    // Every k-subset of n spin-orbitals once, in ascending integer order.
    for (int n = 0; n <= 9; ++n)
        for (int k = 0; k <= n + 1; ++k) {
            std::vector<std::uint64_t> all;
            for (std::uint64_t d = 0; d < (std::uint64_t{1} << n); ++d)
                if (std::popcount(d) == k) all.push_back(d);
            CHECK(all_determinants(n, k) == all);
        }
    // 4 spin-orbitals, 2 electrons: the reference {0, 1}, then the singles (hole 0, particles 2
    // and 3; hole 1, particles 2 and 3), then the double.
    auto ordered = excitation_ordered_determinants(4, 2);
    CHECK(ordered == std::vector<std::uint64_t>({0b0011, 0b0110, 0b1010, 0b0101, 0b1001, 0b1100}));
    auto big = excitation_ordered_determinants(12, 6);
    CHECK(big.size() == 924 && big.front() == 0b111111);
    std::vector<std::uint64_t> sorted = big;
    std::sort(sorted.begin(), sorted.end());
    CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    CHECK(std::all_of(big.begin(), big.end(), [](std::uint64_t d) { return std::popcount(d) == 6; }));
    CHECK(excitation_ordered_determinants(3, 0) == std::vector<std::uint64_t>({0}));
    CHECK(excitation_ordered_determinants(3, 4).empty());

    // One alpha (even) and one beta (odd) electron on four spin-orbitals.
    auto spin = spin_determinants(4, 1, 1);
    CHECK(spin == std::vector<std::uint64_t>({0b0011, 0b0110, 0b1001, 0b1100}));

    // a_2^dagger a_0 on |0, 1 occupied>: moving past spin-orbital 1 costs a sign.
    std::uint64_t det = 0b0011;
    int sign = 0;
    CHECK(apply(Ops{{2, 1}, {0, 0}}, det, sign));
    CHECK(det == 0b0110 && sign == -1);
    det = 0b0011;
    CHECK(!apply(Ops{{1, 1}}, det, sign));  // spin-orbital 1 is occupied already
    det = 0b0100;
    CHECK(!apply(Ops{{0, 0}}, det, sign));  // spin-orbital 0 is empty

    // Sz conservation: a_2^dagger a_0 keeps it (both alpha), a_1^dagger a_0 does not.
    CHECK(conserves_sz({Term{Ops{{2, 1}, {0, 0}}, 1.0}}));
    CHECK(!conserves_sz({Term{Ops{{1, 1}, {0, 0}}, 1.0}}));

    // Alpha and beta factors in every order, a constant, a term out of normal order and a complex
    // coefficient, on the sector of two alpha and one beta electron of six spin-orbitals ...
    std::vector<Term> h{{Ops{}, 0.3},
                        {Ops{{0, 1}, {0, 0}}, 0.5},
                        {Ops{{4, 1}, {0, 0}}, cplx(0.25, 0.1)},
                        {Ops{{3, 1}, {2, 1}, {0, 0}, {1, 0}}, 0.7},
                        {Ops{{1, 1}, {4, 1}, {5, 0}, {0, 0}}, cplx(-0.4, 0.2)},
                        {Ops{{5, 0}, {5, 1}, {2, 1}, {4, 0}}, 0.6},
                        {Ops{{0, 1}, {3, 1}, {5, 1}, {5, 0}, {3, 0}, {2, 0}}, -0.35}};
    CHECK(conserves_sz(h));
    check_operator(h, 6, 3, true, spin_determinants(6, 2, 1));
    // ... and, with a spin flip added, on the whole three-electron sector.
    h.push_back({Ops{{1, 1}, {2, 0}}, 0.45});
    CHECK(!conserves_sz(h));
    check_operator(h, 6, 3, false, all_determinants(6, 3));
    // Every two-body string of eight spin-orbitals (more than a few sums per state: most of them
    // go one by one where memory is short), on the block of two alpha and two beta electrons.
    std::vector<Term> dense_two_body;
    for (int p = 0; p < 8; ++p)
        for (int q = 0; q < 8; ++q)
            for (int r = 0; r < 8; ++r)
                for (int t = 0; t < 8; ++t)
                    dense_two_body.push_back({Ops{{p, 1}, {q, 1}, {r, 0}, {t, 0}},
                                              cplx(0.01 * std::sin(1.0 + p + 3 * q + 7 * r + 13 * t),
                                                   0.004 * std::cos(2.0 * p - q + 5 * r + t))});
    check_operator(dense_two_body, 8, 4, true, spin_determinants(8, 2, 2));

    // <S^2> of determinants: the high-spin one has S = Sz; an open-shell alpha-beta pair mixes a
    // singlet and a triplet (1); a closed shell is a singlet.
    using namespace velnor::spin;
    auto s2_of = [](std::uint64_t det, int n_spinorb) {
        return reference(s_squared(n_spinorb), {det})[0].real();
    };
    CHECK(std::abs(s2_of(high_spin_determinant(3, 1), 8) - 2.0) < 1e-12);   // Sz = 1
    CHECK(std::abs(s2_of(high_spin_determinant(4, 0), 8) - 6.0) < 1e-12);   // Sz = 2
    CHECK(std::abs(s2_of(0b0011, 4) - 0.0) < 1e-12);                         // closed shell
    CHECK(std::abs(s2_of(0b1001, 4) - 1.0) < 1e-12);                         // alpha 0, beta 1
    CHECK(high_spin_determinant(2, 1) == 0b0111);
    // S- S+ vanishes on the high-spin determinant and equals S^2 - Sz(Sz+1) on the others.
    for (std::uint64_t det : spin_determinants(6, 2, 1)) {
        double lr = reference(lowering_raising(6), {det})[0].real();
        CHECK(std::abs(lr - (s2_of(det, 6) - 0.75)) < 1e-12);
    }

    // A spin-free operator (both spins alike, pairs of any spins) commutes with S+; a term of one
    // spin alone, or a spin-dependent coefficient, does not.
    std::vector<Term> free{{Ops{}, 1.5}};
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q)
            for (int s = 0; s < 2; ++s) {
                free.push_back({Ops{{2 * p + s, 1}, {2 * q + s, 0}}, 0.1 * (p + q + 1)});
                for (int r = 0; r < 3; ++r)
                    for (int t = 0; t < 2; ++t)
                        free.push_back({Ops{{2 * p + s, 1}, {2 * r + t, 1}, {2 * r + t, 0}, {2 * q + s, 0}},
                                        0.01 * (p + 2 * q + 3 * r + 1)});
            }
    CHECK(raising_commutator_ratio(free) < 1e-15);
    free.push_back({Ops{{1, 1}, {1, 0}}, 0.2});  // beta orbital 0 alone
    CHECK(raising_commutator_ratio(free) > 1e-3);
    // Written out of normal order, with an anti-Hermitian part that the Hermitian part drops.
    CHECK(raising_commutator_ratio({{Ops{{0, 0}, {0, 1}}, 1.0}, {Ops{{1, 0}, {1, 1}}, 1.0},
                                    {Ops{{2, 1}, {0, 0}}, 1.0}, {Ops{{0, 1}, {2, 0}}, -1.0}}) < 1e-15);
    CHECK(raising_commutator_ratio({{Ops{}, 2.0}}) == 0.0);
    // On the block: a spin-breaking X times (N - 2) vanishes on two electrons, so only the
    // algebraic test sees it; X alone breaks the spin on the block too.
    free.pop_back();
    CHECK(conserves_s2(free, 6, 2, 1) && block_commutator_ratio(free, 6, 2, 1) < 1e-13);
    std::vector<Term> shifted = free;
    for (int q = 0; q < 6; ++q)
        if (q != 1) shifted.push_back({Ops{{q, 1}, {q, 0}, {1, 1}, {1, 0}}, 0.3});
    shifted.push_back({Ops{{1, 1}, {1, 0}}, -0.3});  // (N - 2) n_1 = sum_{q != 1} n_q n_1 - n_1
    CHECK(raising_commutator_ratio(shifted) > 1e-3);
    CHECK(block_commutator_ratio(shifted, 6, 2, 1) < 1e-13 && conserves_s2(shifted, 6, 2, 1));
    CHECK(block_commutator_ratio(shifted, 6, 3, 2) > 1e-3 && !conserves_s2(shifted, 6, 3, 2));
    free.push_back({Ops{{1, 1}, {1, 0}}, 0.2});
    CHECK(block_commutator_ratio(free, 6, 2, 1) > 1e-3 && !conserves_s2(free, 6, 2, 1));

    // The normal form: a repeated creator, a string and its reordering that cancel, an anti-Hermitian
    // pair and a term that changes the electron number leave nothing; a reordering that does not
    // cancel leaves the normal-ordered string with its sign, and its adjoint, each at half weight.
    CHECK(hermitian_normal_form({{Ops{{1, 1}, {0, 0}, {3, 1}, {3, 1}}, 1.0},
                                 {Ops{{1, 1}, {0, 0}}, 0.3},
                                 {Ops{{0, 0}, {1, 1}}, 0.3},
                                 {Ops{{1, 1}, {0, 0}}, cplx(0.0, 0.2)},
                                 {Ops{{0, 1}, {1, 0}}, cplx(0.0, 0.2)},
                                 {Ops{{0, 1}, {2, 1}}, 0.5}})
              .empty());
    const auto flip = hermitian_normal_form({{Ops{{0, 0}, {1, 1}}, 0.4}, {Ops{{2, 1}, {2, 0}}, 1.0}});
    CHECK(flip.size() == 3);
    for (const Term& t : flip) {
        if (t.ops.size() == 2 && t.ops[0].mode == 2) CHECK(t.coeff == cplx(1.0));
        else CHECK(t.coeff == cplx(-0.2));  // a0 a+1 = -a+1 a0, and its adjoint -a+0 a1
    }
    CHECK(!conserves_sz(flip));

    // <det|H|det> is the diagonal of the Hermitian part, Jordan-Wigner signs included.
    h.pop_back();
    auto block = spin_determinants(6, 2, 1);
    auto m = reference(h, block);
    for (std::size_t k = 0; k < block.size(); ++k)
        CHECK(std::abs(determinant_energy(h, block[k]) - m[k * block.size() + k].real()) < 1e-12);
    return failures;
}
