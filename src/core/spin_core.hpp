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
// Spin symmetry.  The penalty needs an operator that conserves S^2 on the states solved: the
// electron sector's block 2Sz = 2S.  Two tests, the first sufficient and cheap, the second exact:
//   - algebraic: the operator commutes with S+ (then with S- = (S+)^dagger too, its Hermitian part
//     being taken, and with Sz and S^2), as every spin-free operator does: the molecular
//     Hamiltonian and whatever folding by spin-free generators makes of it.  S+ acts on a product
//     of ladder operators as a derivation ([S+, a+_{q beta}] = a+_{q alpha}, [S+, a_{q alpha}] =
//     -a_{q beta}, the others commute), so [S+, t] of a normal-ordered term t is a sum of
//     normal-ordered terms of its own length; their canonical sum (creators and annihilators each
//     in descending order, equal terms merged) is measured against the operator's own.
//   - on the block: ||(H S^2 - S^2 H) v|| for a fixed pseudo-random vector v of the block, against
//     the spreads of H and S^2 on it.  It also accepts operators that conserve S^2 only where they
//     are solved, as a shift that vanishes on the electron count (N - N_e) X does.
// The second needs vectors of the block, so beyond kBlockCheckLimit determinants (a DMRG solve of a
// large space) the first alone decides, and such an operator counts as breaking the spin.
#pragma once

#include "core/sector.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velnor::spin {

using velnor::sector::Term;

// S- S+ on `n_spinorb` (even) spin-orbitals, each term with coefficient `weight`.
std::vector<Term> lowering_raising(int n_spinorb, double weight = 1.0);

// S^2 on `n_spinorb` (even) spin-orbitals.
std::vector<Term> s_squared(int n_spinorb);

// The operator a sector solve diagonalises, written one way: the Hermitian part of the terms that
// conserve the electron number (the others have no element in an electron sector), in canonical
// normal order (creators left of annihilators, each group by descending mode), equal strings
// merged and the vanishing ones (a repeated ladder operator, a sum that cancels) dropped.  Two
// writings of one operator give the same terms.
std::vector<Term> hermitian_normal_form(const std::vector<Term>& terms);

// The part of an operator that is not Hermitian, which a sector solve drops by taking the
// Hermitian part: measured, as hermitian_normal_form writes the operator, on its number-conserving
// terms in canonical normal order, where a string and its adjoint are each one term.
//   difference  ||H - H^dagger||_1: the 1-norm of the coefficients of H - H^dagger;
//   norm        ||H||_1, the constant included;
//   constant    |the constant term|;
//   terms       the count of canonical strings of H.
// A fold by a unitary transform is Hermitian but for what the noise cuts of its series leave: the
// cpu backend's kernel drops a running sum below 1e-8 inside every commutator, and a term and its
// adjoint, summed from the same contributions in other orders, are not always cut alike.  So each
// canonical term may differ from its adjoint's conjugate by about that cut, and the operator by
// kFoldNoisePerTerm times its count of terms (KESSARY on H4/6-31G at 1.5 Angstrom (4e, 6o): 69475
// terms, difference 2.1e-5, 3% of that bound, the largest single term 9.9e-9), plus the rounding
// of the coefficients, kRoundingLevel of the norm: bound().
// A truncation by magnitude can leave more: TAMRIN's budget rule stops between a term and its
// adjoint where the budget runs out, and drops one of the two (water/STO-3G (4e, 4o), eight
// rotations at a budget of 1e-2: 7.7e-6, 1.35 times bound()), and so can a transform that is not
// unitary (the operator Ostrane saves).  Such a part is solved by the Hermitian part too, but said
// as more than noise, without a cause: the solve sees the operator alone.  Only a difference
// beyond anything a fold's truncation leaves, more than kFarFromHermitian of the operator's 1-norm
// without its constant (the part dropped, (H - H^dagger)/2, more than half that), is refused
// (limit()): an operator written without its adjoints, whose Hermitian part is another operator.
struct NonHermitian {
    double difference = 0.0, norm = 0.0, constant = 0.0;
    std::size_t terms = 0;

    // Below this the difference is rounding of the coefficients' sums, nothing to tell.
    double rounding() const;
    // Up to this it is the noise of a fold's cuts (see above).
    double bound() const;
    // Above this the operator is refused.
    double limit() const;
};
inline constexpr double kFoldNoisePerTerm = 1e-8;
inline constexpr double kRoundingLevel = 1e-12;
inline constexpr double kFarFromHermitian = 1e-2;

// The operator normal-ordered once, for both: its Hermitian normal form (as
// hermitian_normal_form) and the non-Hermitian part that form drops.
struct HermitianSplit {
    std::vector<Term> normal_form;
    NonHermitian dropped;
};
HermitianSplit hermitian_split(const std::vector<Term>& terms);

// ||[S+, H]||_1 / ||H||_1 of an operator in hermitian_normal_form, without its constant (0 for
// an operator that is a constant).  The terms must conserve Sz.
double normal_form_raising_ratio(const std::vector<Term>& normal_form);

// The same ratio for terms as written.
double raising_commutator_ratio(const std::vector<Term>& terms);

// ||(H S^2 - S^2 H) v|| / (||(H - <H>) v|| ||S^2 v|| / ||v||) on the block of `n_alpha` alpha
// electrons, v the fixed pattern of start_pattern.hpp (0 for an empty block or a constant H).
double block_commutator_ratio(const std::vector<Term>& terms, int n_spinorb, int n_elec, int n_alpha);

// Either ratio up to which an operator counts as conserving S^2.  Measured: spin-free folds of
// molecular Hamiltonians (TAMRIN by pair doubles, SELVO, KESSARY, the CASCI projection) leave below
// 1e-16 and 1e-13, and 2e-9 in CASSCF orbitals, whose integrals below 1e-8 the assembly leaves out
// (C2/6-31G (8e, 8o)); folds by opposite-spin doubles that are not spin-adapted, or from an
// open-shell reference's determinant, leave 6e-5 to 4e-2 (a BLISS shift, which vanishes on the
// electron count, only on the algebraic test).  The bound lies between the two, well above the
// dropped integrals' share.
inline constexpr double kSpinSymmetryTol = 1e-6;
// Largest block on which the second test runs.
inline constexpr double kBlockCheckLimit = 4.0e6;

// Whether the operator conserves S^2 on the block of `n_alpha` alpha electrons (the terms conserve
// Sz), by the two tests above; by the second alone.
bool conserves_s2(const std::vector<Term>& terms, int n_spinorb, int n_elec, int n_alpha);
bool conserves_s2_on_block(const std::vector<Term>& terms, int n_spinorb, int n_elec, int n_alpha);

// Whether a state with this <S^2> counts as a state of spin S = two_s / 2: <S^2> lies nearer
// S(S+1) than the values of the spins beside it, S^2 <= <S^2> < (S+1)^2 (no lower bound below
// S = 1, which has no lower spin beside it).
inline bool has_spin(double s2, int two_s) {
    return (two_s < 2 || 4.0 * s2 >= double(two_s) * two_s) && 4.0 * s2 < double(two_s + 2) * (two_s + 2);
}

// Why `n_elec` electrons cannot have total spin S = two_s / 2 ("4 electrons cannot have 2S = 3 (...)"),
// or an empty string when they can: 2S lies in 0..n_elec and has the parity of the electron count.
std::string spin_refusal(long long n_elec, long long two_s);

// <det| H |det> of the Hermitian part of `terms`, with the Jordan-Wigner sign of every term.
double determinant_energy(const std::vector<Term>& terms, std::uint64_t det);

// The determinant with alpha orbitals 0 .. n_alpha - 1 and beta orbitals 0 .. n_beta - 1 occupied:
// the reference determinant of the sector 2Sz = n_alpha - n_beta, a state of total spin S = Sz.
std::uint64_t high_spin_determinant(int n_alpha, int n_beta);

}  // namespace velnor::spin
