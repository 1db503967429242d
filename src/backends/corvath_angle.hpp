// The exact line search of the rotation angle without the Fock space.  Plain C++: no interpreter
// headers.
//
// The search is the reference backend's (line_search.hpp): E(theta) = <ref| e^{-theta G} H e^{theta G} |ref> on 21
// equally spaced angles from -pi/2 to pi/2, the first smallest value picks the bracket of one grid
// step on either side, and 30 golden-section steps refine it (E(x1) < E(x2) moves the upper end,
// anything else the lower one); the result is the bracket's midpoint.  Only E(theta) is evaluated
// differently.  e^{theta G}|ref> lies in the span of the determinants that G reaches from |ref>
// by repeated application (term by term, with the Jordan-Wigner signs), so H and G are needed
// only on that space:
//   - one determinant: |psi> = e^{theta g} |ref>;
//   - two determinants with G = [[0, -conj(g)], [g, 0]] there (every generator tau - tau^dagger
//     of one excitation): |psi> = cos(r theta) |ref> + sin(r theta) g/r |d>, r = |g|;
//   - otherwise the action of e^{theta G} on the vector, as a Taylor series in substeps of norm at
//     most one, with G and H as sparse matrices on that space.
// The space is a subset of the particle-number (and, where G conserves it, Sz) sector of the
// reference; a space above `max_space` determinants is refused.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backends/line_search.hpp"

namespace velnor::angle {

using cplx = std::complex<double>;
using Det = unsigned __int128;  // spin-orbital q occupied when bit q is set

// One term: ladder operators in written order (the rightmost acts first), with its coefficient.
struct LadderTerm {
    int n = 0;
    std::uint8_t mode[24];
    std::uint8_t create[24];  // 1: creation, 0: annihilation
    cplx c;
};

// Thrown when the space that G reaches from the reference exceeds the limit.
struct SpaceTooLarge {};

// The angle of the search for H and G about the determinant `ref`.
double optimal_theta(const std::vector<LadderTerm>& h, const std::vector<LadderTerm>& g, Det ref,
                     std::size_t max_space);

}  // namespace velnor::angle
