// Unit tests of the GPU backend's Python-free monomial algebra: the transposition count against
// a direct count over mode pairs, the pairwise products, the merge of equal masks, the product
// by one ladder factor, and the lowering to ladder terms against dense Jordan-Wigner matrices.
// Prints one line per failed check and exits with the number of failures.
#include "backends/dravik_core.hpp"
#include "backends/dravik_lowering.hpp"
#include "check.hpp"

#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

using namespace velnor::dravik_core;

static std::uint64_t state = 0x9E3779B97F4A7C15ULL;
static std::uint64_t next() {  // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

static bool has(std::uint64_t lo, std::uint64_t hi, int m) { return m < 64 ? (lo >> m) & 1 : (hi >> (m - 64)) & 1; }

// Pairs (p, q), p a mode of a, q a mode of b, q < p.
static std::uint64_t direct_count(std::uint64_t al, std::uint64_t ah, std::uint64_t bl, std::uint64_t bh) {
    std::uint64_t n = 0;
    for (int p = 0; p < 128; ++p)
        for (int q = 0; q < p; ++q) n += has(al, ah, p) && has(bl, bh, q);
    return n;
}

// Dense matrices on the Fock space of kModes spin-orbitals: determinant x has spin-orbital q
// occupied when bit q is set; a_q carries the sign of the occupied spin-orbitals below q.
constexpr int kModes = 4, kDim = 1 << kModes;
using cx = std::complex<double>;
using Dense = std::vector<cx>;  // row-major kDim x kDim

Dense ladder(int q, bool create) {
    Dense m(kDim * kDim);
    for (int x = 0; x < kDim; ++x) {
        if (((x >> q) & 1) == create) continue;
        const double sign = (__builtin_popcount(x & ((1 << q) - 1)) & 1) ? -1.0 : 1.0;
        m[(x ^ (1 << q)) * kDim + x] = sign;
    }
    return m;
}
Dense times(const Dense& a, const Dense& b) {
    Dense m(kDim * kDim);
    for (int i = 0; i < kDim; ++i)
        for (int k = 0; k < kDim; ++k)
            if (a[i * kDim + k] != cx{})
                for (int j = 0; j < kDim; ++j) m[i * kDim + j] += a[i * kDim + k] * b[k * kDim + j];
    return m;
}
Dense identity() {
    Dense m(kDim * kDim);
    for (int i = 0; i < kDim; ++i) m[i * kDim + i] = 1.0;
    return m;
}
// γ_2p = a_p† + a_p, γ_2p+1 = i(a_p† − a_p)
Dense majorana(int m) {
    const Dense c = ladder(m / 2, true), a = ladder(m / 2, false);
    Dense g(kDim * kDim);
    for (int k = 0; k < kDim * kDim; ++k) g[k] = (m % 2) ? cx{0, 1} * (c[k] - a[k]) : c[k] + a[k];
    return g;
}

int main() {
    // Sparse and dense masks in both words.
    for (int k = 0; k < 3000; ++k) {
        std::uint64_t w[4];
        for (auto& x : w) x = (k % 3 == 0) ? next() : next() & next() & next();
        if (k % 5 == 0) w[1] = 0;
        if (k % 7 == 0) w[2] = 0;
        CHECK(phase_count(w[0], w[1], w[2], w[3]) == direct_count(w[0], w[1], w[2], w[3]));
    }
    CHECK(phase_count(0b10, 0, 0b1, 0) == 1 && phase_count(0b1, 0, 0b10, 0) == 0);
    CHECK(phase_count(0, 1, 0b1011, 0b10) == 3);                // mode 64 over three low modes
    CHECK(phase_count(0, 1ULL << 63, ~0ULL, ~0ULL) == 127);     // mode 127 over every other mode

    // Pairwise products: left row outer, masks by exclusive or.
    const std::uint64_t la[2] = {0b11, 1}, ha[2] = {0, 1}, lb[3] = {0b1, 0b100, 0}, hb[3] = {0, 0, 1};
    std::uint64_t ol[6], oh[6];
    double sg[6];
    pair_masks_and_signs(la, ha, 2, lb, hb, 3, ol, oh, sg);
    for (int k = 0; k < 6; ++k) {
        CHECK(ol[k] == (la[k / 3] ^ lb[k % 3]) && oh[k] == (ha[k / 3] ^ hb[k % 3]));
        CHECK(sg[k] == ((phase_count(la[k / 3], ha[k / 3], lb[k % 3], hb[k % 3]) & 1) ? -1.0 : 1.0));
    }

    // Merge: ordered by hi then lo, equal masks summed, cancelled sums dropped.
    const std::uint64_t ml[5] = {5, 3, 5, 7, 5}, mh[5] = {0, 1, 0, 0, 0};
    const Cx mc[5] = {{1, 0}, {2, 0}, {-1, 0}, {0.5, 0}, {0, 3}};
    const auto keep = [](Cx z) { return z.re * z.re + z.im * z.im > 1e-24; };
    Rows r = merge_rows(ml, mh, mc, 5, keep);
    CHECK(r.size() == 3);
    CHECK(r.lo[0] == 5 && r.hi[0] == 0 && r.c[0].re == 0 && r.c[0].im == 3);
    CHECK(r.lo[1] == 7 && r.c[1].re == 0.5);
    CHECK(r.lo[2] == 3 && r.hi[2] == 1 && r.c[2].re == 2);
    CHECK(merge_rows(ml, mh, mc, 0, keep).size() == 0);

    // a_0† a_0 = ½ + ½ i γ0 γ1: the identity times a_0†, then times a_0.
    Rows run;
    run.push(0, 0, Cx{1, 0});
    const std::uint64_t fl[2] = {1, 2}, fh[2] = {0, 0};
    const Cx create[2] = {{0.5, 0}, {-0.0, -0.5}}, annihilate[2] = {{0.5, 0}, {0.0, 0.5}};
    Rows p1 = times_ladder(run, fl, fh, create);
    run = merge_rows(p1.lo.data(), p1.hi.data(), p1.c.data(), p1.size(), keep);
    Rows p2 = times_ladder(run, fl, fh, annihilate);
    run = merge_rows(p2.lo.data(), p2.hi.data(), p2.c.data(), p2.size(), keep);
    CHECK(run.size() == 2);
    CHECK(run.lo[0] == 0 && run.c[0].re == 0.5 && run.c[0].im == 0);
    CHECK(run.lo[1] == 3 && run.c[1].re == 0 && run.c[1].im == 0.5);

    // Lowering: γ0 γ1 = i − 2i a_0† a_0; a lone Majorana has no balanced string; γ0 γ2 =
    // a_0† a_1 − a_1† a_0 on the balanced strings.
    {
        Lowering low;
        low.add(0b11, 0, {1, 0});
        low.add(0b1, 0, {5, 0});
        const auto& e = low.sums().entries();
        CHECK(e.size() == 2);
        CHECK(e[0].key == (LadderTerm{0, 0}) && e[0].value.re == 0 && e[0].value.im == 1);
        CHECK(e[1].key == (LadderTerm{1, 1}) && e[1].value.re == 0 && e[1].value.im == -2);
        Lowering hop;
        hop.add(0b101, 0, {1, 0});
        const auto& h = hop.sums().entries();
        CHECK(h.size() == 2);
        CHECK(h[0].key == (LadderTerm{1, 2}) && h[0].value.re == 1);
        CHECK(h[1].key == (LadderTerm{2, 1}) && h[1].value.re == -1);
    }
    // Every monomial of four spin-orbitals (and of the top word) against the number-conserving
    // blocks of its dense matrix.
    for (std::uint64_t mask = 0; mask < (1u << (2 * kModes)); ++mask) {
        for (int word = 0; word < 2; ++word) {
            const cx c{0.3 + 0.01 * static_cast<double>(mask), -0.7};
            Lowering low;
            low.add(word ? 0 : mask, word ? mask : 0, {c.real(), c.imag()});
            Dense want = identity();
            for (int m = 0; m < 2 * kModes; ++m)
                if ((mask >> m) & 1) want = times(want, majorana(m));
            Dense got(kDim * kDim);
            for (const auto& e : low.sums().entries()) {
                // the term's modes shifted back down from the top word
                const std::uint64_t cre = word ? e.key.cre >> 32 : e.key.cre, ann = word ? e.key.ann >> 32 : e.key.ann;
                Dense t = identity();
                for (int q = kModes - 1; q >= 0; --q)
                    if ((cre >> q) & 1) t = times(t, ladder(q, true));
                for (int q = kModes - 1; q >= 0; --q)
                    if ((ann >> q) & 1) t = times(t, ladder(q, false));
                for (int k = 0; k < kDim * kDim; ++k) got[k] += cx{e.value.re, e.value.im} * t[k];
            }
            double err = 0;
            for (int x = 0; x < kDim; ++x)
                for (int y = 0; y < kDim; ++y) {
                    const cx w = __builtin_popcount(x) == __builtin_popcount(y) ? c * want[x * kDim + y] : cx{};
                    err = std::max(err, std::abs(got[x * kDim + y] - w));
                }
            CHECK(err < 1e-14);
        }
    }
    return failures;
}
