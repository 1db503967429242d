// A fixed start vector for iterative eigensolvers: a deterministic pseudo-random pattern with
// every entry in [0.5, 1.5), so that runs are reproducible and every symmetry of the operator is
// represented in the start space.  No Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velnor {

// `stream` picks one of several independent patterns (0: the usual one).
inline std::vector<double> start_pattern(std::size_t dim, std::uint64_t stream = 0) {
    std::vector<double> v0(dim);
    std::uint64_t s = 0x9E3779B97F4A7C15ULL + stream * 0xBF58476D1CE4E5B9ULL;  // never 0 for small streams
    for (std::size_t i = 0; i < dim; ++i) {  // xorshift64
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        v0[i] = 0.5 + static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    }
    return v0;
}

// The first start of a solve for the lowest state of an operator with this diagonal: the pattern
// after one step of the Davidson preconditioner at the lowest diagonal value,
// pattern_i / (diagonal_i - min diagonal + shift).  The lowest determinant alone would do as well
// where its level is not degenerate, but it lies in one symmetry of the operator, and a solve of
// one root from it never sees the other components of a degenerate level that a small breaking of
// the symmetry has split (a fold): it settles in whichever component the determinant belongs to.
// Here the lowest determinant and every one within about `shift` of it (its images under the
// symmetry) carry weights of one size, so each component starts with a share of the vector and
// the solve goes down to the lowest; the other determinants hold the pattern's every symmetry.
inline std::vector<double> lowest_start(const std::vector<double>& diagonal, double shift) {
    std::vector<double> v = start_pattern(diagonal.size());
    if (diagonal.empty()) return v;
    const double lowest = *std::min_element(diagonal.begin(), diagonal.end());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] /= diagonal[i] - lowest + shift;
    return v;
}

}  // namespace velnor
