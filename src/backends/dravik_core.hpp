// Majorana monomial products on bit-packed masks, without Python.
//
// A monomial is a 128-bit mask in two words (lo: Majorana modes 0-63, hi: modes 64-127), its
// factors in ascending mode order.  γ_a · γ_b = (-1)^φ γ_{a xor b}, where φ counts the pairs
// (p, q) with p a mode of a, q a mode of b and q < p: the transpositions that sort the joined
// factors (a shared mode meets its twin and squares to 1).  The compiled device kernel and the
// array-broadcast product form the same count.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace velnor::dravik_core
