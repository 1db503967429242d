// Total spin on the exact solver's spin-orbitals, and the reference determinant of a sector.  No
// Python.
//
// Spin-orbital 2p is orbital p with spin alpha, 2p + 1 the same orbital with spin beta (an even
// count pairs every spin-orbital).  The spin operators are
//   S+ = sum_p a+_{p alpha} a_{p beta},   S- = (S+)^dagger,   Sz = 1/2 sum_p (n_{p alpha} - n_{p beta}),
//   S^2 = S- S+ + Sz (Sz + 1).
// On the states of one Sz = M, S- S+ = S^2 - M (M + 1) >= 0, and it vanishes exactly on the states
// of total spin S = M: the weight of S- S+ added to an operator that conserves S^2 raises every
// state of S > M by at least 2 (M + 1) times the weight and leaves the states of S = M alone.  So the
// lowest state of spin S is the lowest state of H + w S- S+ in the sector 2Sz = 2S once w exceeds
// the gap to any lower state of higher spin: the exact solver's and the DMRG solver's spin penalty.
//
// Spin symmetry.  An operator conserves S^2 when it commutes with S+ (then with S- = (S+)^dagger
// too, its Hermitian part being taken, and with Sz and S^2): so does every spin-free operator, the
// molecular Hamiltonian and whatever unitary folding by spin-free generators makes of it.  The test
// is exact algebra: S+ acts on a product of ladder operators as a derivation ([S+, a+_{q beta}] =
// a+_{q alpha}, [S+, a_{q alpha}] = -a_{q beta}, the others commute), so [S+, t] of a normal-ordered
// term t is a sum of normal-ordered terms of its own length; their canonical sum (creators and
// annihilators each in descending order, equal terms merged) is compared with the operator's own.
// A non-zero commutator that leaves S^2 conserved would need a term that depends on Sz alone (a
// Zeeman term); no folding makes one, and such an operator is treated as breaking the spin.
#pragma once

#include "core/sector.hpp"

#include <cstdint>
#include <vector>

namespace velnor::spin {

using velnor::sector::Term;

// S- S+ on `n_spinorb` (even) spin-orbitals, each term with coefficient `weight`.
std::vector<Term> lowering_raising(int n_spinorb, double weight = 1.0);

// S^2 on `n_spinorb` (even) spin-orbitals.
std::vector<Term> s_squared(int n_spinorb);

// ||[S+, H]||_1 / ||H||_1 of the Hermitian part H of the number-conserving terms, both in canonical
// normal order without their constants (0 for an operator that is a constant).  The terms must
// conserve Sz.
double raising_commutator_ratio(const std::vector<Term>& terms);

// Relative size of [S+, H] up to which an operator counts as conserving S^2: rounding in the
// folding leaves about 1e-15, while a spin-breaking operator (an open-shell reference's
// determinant folded by generators that are not spin-adapted) leaves 1e-5 and more.
inline constexpr double kSpinSymmetryTol = 1e-9;

// <det| H |det> of the Hermitian part of `terms`, with the Jordan-Wigner sign of every term.
double determinant_energy(const std::vector<Term>& terms, std::uint64_t det);

// The determinant with alpha orbitals 0 .. n_alpha - 1 and beta orbitals 0 .. n_beta - 1 occupied:
// the reference determinant of the sector 2Sz = n_alpha - n_beta, a state of total spin S = Sz.
std::uint64_t high_spin_determinant(int n_alpha, int n_beta);

}  // namespace velnor::spin
