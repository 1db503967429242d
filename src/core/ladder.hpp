// A ladder operator of a fermionic term, as the plain C++ cores read terms.
#pragma once

#include <complex>
#include <vector>

namespace velnor {

using cplx = std::complex<double>;

struct Ladder {
    int mode;
    int action;  // 1 creation, 0 annihilation
};

using Ops = std::vector<Ladder>;  // in product order (rightmost acts first)

}  // namespace velnor
