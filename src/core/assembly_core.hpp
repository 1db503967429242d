// The spin-orbital Hamiltonian of a set of spatial integrals, term for term as the library route
// gives it.
//
// The library route expands the integrals to spin orbitals (spin-orbital 2p is spatial orbital p
// with spin alpha, 2p + 1 with spin beta), truncates entries below 1e-8 to zero, halves the
// two-body tensor, lists the non-zero entries (the constant, then one-body entries (P, Q), then
// two-body entries (P, Q, R, S), each in lexicographic index order, entries below 1e-8 left out)
// and normal-orders them one by one into an insertion-ordered sum: a two-body entry becomes the
// term a+_max(P,Q) a+_min(P,Q) a_max(R,S) a_min(R,S) with the sign of the swaps, and vanishes when
// P = Q or R = S; a sum whose magnitude falls below 1e-8 is removed, so a later contribution
// enters it again at the end.  `spin_orbital_terms` repeats exactly these steps, in the same
// floating-point order, without forming the (2n)^4 tensor.
#pragma once

#include <cstdint>
#include <vector>

namespace velnor::assembly {

struct AssembledTerm {
    int n_modes;    // 0 constant, 2 one-body (P, Q), 4 two-body (P, Q, R, S)
    int modes[4];   // creation modes first, then annihilation modes
    double value;
};

// `h1`: n x n one-electron integrals; `eri`: n^4 two-electron integrals (pq|rs), chemists' order;
// both row-major.  The terms in the order of the library route's result.
std::vector<AssembledTerm> spin_orbital_terms(double e_nuc, const double* h1, const double* eri, int n);

}  // namespace velnor::assembly
