// Majorana monomial products on bit-packed masks, without Python.
//
// A monomial is a 128-bit mask in two words (lo: Majorana modes 0-63, hi: modes 64-127), its
// factors in ascending mode order.  γ_a · γ_b = (-1)^φ γ_{a xor b}, where φ counts the pairs
// (p, q) with p a mode of a, q a mode of b and q < p: the transpositions that sort the joined
// factors (a shared mode meets its twin and squares to 1).  The compiled device kernel and the
// array-broadcast product form the same count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace velnor::dravik_core {

// φ of the product γ_a · γ_b.
inline std::uint64_t phase_count(std::uint64_t al, std::uint64_t ah, std::uint64_t bl, std::uint64_t bh) {
    std::uint64_t phi = 0;
    for (std::uint64_t w = al; w; w &= w - 1) {
        const int p = __builtin_ctzll(w);
        if (p > 0) phi += static_cast<std::uint64_t>(__builtin_popcountll(bl & ((std::uint64_t{1} << p) - 1)));
    }
    const std::uint64_t below_high = static_cast<std::uint64_t>(__builtin_popcountll(bl));
    for (std::uint64_t w = ah; w; w &= w - 1) {
        const int pp = __builtin_ctzll(w);
        phi += below_high;
        if (pp > 0) phi += static_cast<std::uint64_t>(__builtin_popcountll(bh & ((std::uint64_t{1} << pp) - 1)));
    }
    return phi;
}

// Masks and signs of all pairwise products, row i*nb + j for left row i and right row j.
inline void pair_masks_and_signs(const std::uint64_t* la, const std::uint64_t* ha, std::size_t na,
                                 const std::uint64_t* lb, const std::uint64_t* hb, std::size_t nb,
                                 std::uint64_t* out_lo, std::uint64_t* out_hi, double* sign) {
    for (std::size_t i = 0; i < na; ++i)
        for (std::size_t j = 0; j < nb; ++j) {
            const std::size_t k = i * nb + j;
            out_lo[k] = la[i] ^ lb[j];
            out_hi[k] = ha[i] ^ hb[j];
            sign[k] = (phase_count(la[i], ha[i], lb[j], hb[j]) & 1) ? -1.0 : 1.0;
        }
}

// ---------------------------------------------------------------------------------------------
// Rows of a Majorana sum on the host, and the merge of equal monomials.
//
// The arithmetic is written out so that it is the array formulation's to the last bit: the merge
// sums each run of equal masks as (running sum at its end - running sum at its start) + its first
// value, the running sum taken in sorted order from the first row on.

struct Cx {
    double re, im;
};

struct Rows {
    std::vector<std::uint64_t> lo, hi;
    std::vector<Cx> c;
    std::size_t size() const { return lo.size(); }
    void push(std::uint64_t l, std::uint64_t h, Cx z) {
        lo.push_back(l);
        hi.push_back(h);
        c.push_back(z);
    }
};

// Rows sorted by (hi, lo) ascending, equal masks in input order; each run of equal masks summed;
// a sum kept when keep(sum) holds.
template <class Keep>
Rows merge_rows(const std::uint64_t* lo, const std::uint64_t* hi, const Cx* c, std::size_t n, Keep&& keep) {
    Rows out;
    if (n == 0) return out;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return hi[a] < hi[b] || (hi[a] == hi[b] && lo[a] < lo[b]);
    });
    std::vector<Cx> csum(n);
    csum[0] = c[order[0]];
    for (std::size_t k = 1; k < n; ++k) {
        const Cx& v = c[order[k]];
        csum[k] = Cx{csum[k - 1].re + v.re, csum[k - 1].im + v.im};
    }
    std::size_t s = 0;
    while (s < n) {
        std::size_t e = s;
        const std::size_t first = order[s];
        while (e + 1 < n && lo[order[e + 1]] == lo[first] && hi[order[e + 1]] == hi[first]) ++e;
        const Cx& v = c[first];
        const Cx sum{(csum[e].re - csum[s].re) + v.re, (csum[e].im - csum[s].im) + v.im};
        if (keep(sum)) out.push(lo[first], hi[first], sum);
        s = e + 1;
    }
    return out;
}

// The product of a sum by one ladder factor on the right, f0·γ_m0 + f1·γ_m1 (m0 = 2p, m1 = 2p + 1),
// unmerged, left rows outer.  The factor coefficients are 0.5 and ±0.5i, so every product of
// parts is exact and the result is the array product's whatever its evaluation order.
inline Rows times_ladder(const Rows& run, const std::uint64_t flo[2], const std::uint64_t fhi[2], const Cx f[2]) {
    Rows out;
    out.lo.reserve(2 * run.size());
    out.hi.reserve(2 * run.size());
    out.c.reserve(2 * run.size());
    for (std::size_t i = 0; i < run.size(); ++i)
        for (int j = 0; j < 2; ++j) {
            const Cx a = run.c[i], b = f[j];
            const Cx p{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
            const double s = (phase_count(run.lo[i], run.hi[i], flo[j], fhi[j]) & 1) ? -1.0 : 1.0;
            // times (s + 0i), as a complex product
            out.push(run.lo[i] ^ flo[j], run.hi[i] ^ fhi[j], Cx{p.re * s - p.im * 0.0, p.re * 0.0 + p.im * s});
        }
    return out;
}

}  // namespace velnor::dravik_core
