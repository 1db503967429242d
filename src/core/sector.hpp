// Determinant sectors and ladder strings acting on determinants.
//
// Determinants are bit masks over at most 64 spin-orbitals (bit p set: spin-orbital p occupied).
// Ladder operators act with the Jordan-Wigner sign: a_p and a_p^dagger pick up (-1) to the
// number of occupied spin-orbitals below p.
#pragma once

#include "support/ladder.hpp"

#include <cstdint>
#include <vector>

namespace velnor::sector {

using velnor::cplx;
using velnor::Ladder;

struct Term {
    Ops ops;
    cplx coeff;
};

// All determinants with `n_elec` electrons on `n_spinorb` spin-orbitals, ascending as integers.
std::vector<std::uint64_t> all_determinants(int n_spinorb, int n_elec);

// Determinants with `n_alpha` electrons on the even and `n_beta` on the odd spin-orbitals,
// ascending as integers.
std::vector<std::uint64_t> spin_determinants(int n_spinorb, int n_alpha, int n_beta);

// Whether every term moves as much Sz up as down (alpha = even, beta = odd spin-orbitals).
bool conserves_sz(const std::vector<Term>& terms);

// Apply a ladder string to a determinant.  Returns false when the result vanishes; otherwise
// `det` holds the new determinant and `sign` is +1 or -1.
bool apply(const Ops& ops, std::uint64_t& det, int& sign);

}  // namespace velnor::sector
