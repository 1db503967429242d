// Unit tests of the BLISS core: normal ordering of ladder strings, and the shift generators
// checked on determinants by an independent Jordan-Wigner action: every generator is Hermitian
// and annihilates every determinant of the target sector.
#include "downfold/bliss_core.hpp"

#include "check.hpp"

#include <cmath>
#include <complex>
#include <map>
#include <vector>

using namespace velnor::bliss;
using cd = std::complex<double>;

// c * string applied to the determinant `det` (bit p: spin-orbital p occupied), added to `out`.
static void act(const LadderString& s, cd c, std::uint64_t det, std::map<std::uint64_t, cd>& out) {
    for (std::size_t k = s.size(); k-- > 0;) {
        const std::uint64_t bit = std::uint64_t{1} << mode_of(s[k]);
        if (((det & bit) != 0) == is_creation(s[k])) return;
        if (std::popcount(det & (bit - 1)) & 1) c = -c;
        det ^= bit;
    }
    out[det] += c;
}

static bool annihilates(const FermionSum& op, std::uint64_t det) {
    std::map<std::uint64_t, cd> out;
    op.for_each([&](const LadderString& t, Complex c) { act(t, cd(c.re, c.im), det, out); });
    for (const auto& [d, v] : out)
        if (std::abs(v) > 1e-12) return false;
    return true;
}

static bool hermitian(const FermionSum& op) {
    std::map<LadderString, cd> terms;
    op.for_each([&](const LadderString& t, Complex c) { terms[t] += cd(c.re, c.im); });
    for (const auto& [t, c] : terms) {
        auto it = terms.find(adjoint(t));
        if (it == terms.end() || std::abs(it->second - std::conj(c)) > 1e-12) return false;
    }
    return true;
}

int main() {
    // a_0 a_0^dagger = 1 - a_0^dagger a_0.
    std::map<LadderString, cd> no;
    normal_order(LadderString{encode(0, false), encode(0, true)}, Complex{1.0, 0.0},
                 [&](const LadderString& t, Complex c) { no[t] += cd(c.re, c.im); });
    CHECK(no.size() == 2);
    CHECK(no[LadderString{}] == cd(1.0, 0.0));
    CHECK((no[LadderString{encode(0, true), encode(0, false)}] == cd(-1.0, 0.0)));
    // a_0 a_1 = -a_1 a_0 (modes descending); a_0 a_0 = 0.
    std::map<LadderString, cd> swapped;
    normal_order(LadderString{encode(0, false), encode(1, false)}, Complex{1.0, 0.0},
                 [&](const LadderString& t, Complex c) { swapped[t] += cd(c.re, c.im); });
    CHECK((swapped.size() == 1 && swapped[LadderString{encode(1, false), encode(0, false)}] == cd(-1.0, 0.0)));
    int emitted = 0;
    normal_order(LadderString{encode(0, false), encode(0, false)}, Complex{1.0, 0.0},
                 [&](const LadderString&, Complex) { ++emitted; });
    CHECK(emitted == 0);
    CHECK(is_normal_ordered(LadderString{encode(3, true), encode(1, true), encode(2, false)}));
    CHECK(!is_normal_ordered(LadderString{encode(1, true), encode(3, true)}));

    // The dressed family with the spin generators, two spatial orbitals, two electrons: every
    // generator is Hermitian and vanishes on the determinants with one alpha and one beta electron.
    DressedSpec spec;
    spec.n_orb = 2;
    spec.n_elec = 2;
    spec.m_dress = 1;
    spec.k_poly = 2;
    spec.spin = true;
    const auto family = dressed_family(spec, /*op_sz=*/true);
    CHECK(family.size() > 8);
    for (const Generator& g : family) {
        CHECK(hermitian(g.op));
        for (std::uint64_t det = 0; det < 16; ++det) {
            const int alpha = std::popcount(det & 0b0101u), beta = std::popcount(det & 0b1010u);
            if (alpha == 1 && beta == 1) CHECK(annihilates(g.op, det));
        }
    }
    // A body cap of 1 keeps only the one-body generators.
    spec.cap = 1;
    for (const Generator& g : dressed_family(spec, true)) CHECK(g.body <= 1 && body_rank(g.op) <= 1);
    return failures;
}
