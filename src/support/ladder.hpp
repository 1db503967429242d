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

// Largest spin-orbital count of the cores: a determinant is one 64-bit mask, and the 2n
// Majoranas of n spin-orbitals fill the two words of a 128-bit mask.
inline constexpr int kMaxSpinOrbitals = 64;

struct Ladder {
    int mode;
    int action;  // 1 creation, 0 annihilation
};

using Ops = std::vector<Ladder>;  // in product order (rightmost acts first)

// The adjoint of a ladder string: its operators in reverse order, creation and annihilation
// swapped.
inline Ops adjoint(const Ops& ops) {
    Ops out(ops.rbegin(), ops.rend());
    for (Ladder& l : out) l.action = 1 - l.action;
    return out;
}

}  // namespace velnor
