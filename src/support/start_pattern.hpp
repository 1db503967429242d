// A fixed start vector for iterative eigensolvers: a deterministic pseudo-random pattern with
// every entry in [0.5, 1.5), so that runs are reproducible and every symmetry of the operator is
// represented in the start space.  No Python.
#pragma once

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

}  // namespace velnor
