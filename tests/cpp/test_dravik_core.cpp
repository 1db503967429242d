// Unit tests of the GPU backend's Python-free monomial algebra: the transposition count against
// a direct count over mode pairs, the pairwise products, the merge of equal masks and the product
// by one ladder factor.  Prints one line per failed check and exits with the number of failures.
#include "backends/dravik_core.hpp"
#include "check.hpp"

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
    return failures;
}
