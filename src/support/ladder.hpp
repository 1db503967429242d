// A ladder operator of a fermionic term, as the plain C++ cores read terms.
//
// One name, one meaning: `Ladder` is one operator; a whole term is `Ops` here, and a
// `LadderString` in the Majorana and BLISS cores (operators encoded as mode << 1 | action) and in
// the kernel (packed bytes).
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
