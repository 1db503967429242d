// The operator-backend contract, Python-free part: the constants every backend shares.
//
// Every backend (the reference "openfermion" backend, the CPU backend "cpu", the GPU backend
// "gpu") reads its series constants and noise cuts from here, so a native route and its generic
// route, or two backends, can never drift apart.  The operations and their argument forms are
// told in velnor/backends/base.py (class Backend); the argument checks that the Python-facing
// members share are in backends/contract.hpp.
//
// Series convention: ad(X) = [X, G], the operator first and the generator second, and
//   e^{-theta G} X e^{theta G} = sum_{n>=0} theta^n / n! ad^n(X).
// similarity_transform sums n = 1..series_orders(n_comm) with weights inverse_factorial(n),
// stopping early only once a nested commutator is empty (every later one is then empty too);
// a sub-stepped rotation splits theta into `substeps` pieces, each a series of at most
// kMaxOrders nested commutators that stops at an empty commutator or after an order adding less
// than kOrderStop in magnitude, entries of magnitude kSubstepKeep or less dropped after each piece;
// where the pieces are too large for that series to converge, it takes more of them
// (rotation_substeps).
//
// "Drop <= x" removes the terms whose coefficient has magnitude x or less; strictly greater ones
// survive.
#pragma once

#include <vector>

namespace velnor::contract {

// Noise cut of the host backends: results of normal_order (and the reference backend's products
// and commutators), the end of similarity_transform, the closed-form rotation, the normal-ordered
// copy before hf_expectation.  Drop <= kCut.
inline constexpr double kCut = 1e-12;
// Nested commutators per small rotation of the sub-stepped series.
inline constexpr int kMaxOrders = 23;
// A small rotation ends after an order whose added magnitude is below this.
inline constexpr double kOrderStop = 1e-14;
// After every small rotation: drop <= kSubstepKeep.
inline constexpr double kSubstepKeep = 1e-13;
// Default `substeps` of rotate_single (host backends only).
inline constexpr long long kDefaultSubsteps = 16;
// The reach of one piece of a sub-stepped rotation, of angle eps.  For a generator of operator
// norm at most `norm`, ad(X) = [X, G] has norm at most 2 norm, so order n of the piece's series is
// at most (2 |eps| norm)^n / n! of the operator; with |eps| norm <= kPieceReach that is 2^n / n!,
// and the kMaxOrders orders leave less than 3e-17 of it unsummed.  The nested commutators are
// formed unscaled and lose their terms under the backends' noise cuts (1e-8 in the kernel and in
// the operator library) before they are weighted by eps^n / n!; with |eps| <= kPieceReach too
// those weights stay below 1, so the cuts never grow into the result.
inline constexpr double kPieceReach = 1.0;
// The most pieces a rotation takes: beyond it the cut after every piece (kSubstepKeep) could move
// a coefficient by 1e-7, and the rotation would run for hours.
inline constexpr long long kMaxSubsteps = 1'000'000;
// Closed-form rotation: weights of magnitude below this are skipped.
inline constexpr double kWeightSkip = 1e-15;
// Closed-form rotation: tolerance of the test G G G = -G, term by term.
inline constexpr double kCubicTol = 1e-12;
// majorana_real_cols: drop <= kRealColsCut.
inline constexpr double kRealColsCut = 1e-10;
// optimal_theta's n_orb on the host backends: their operators live on the kernel's modes 0 to
// 127, so at most 64 spatial orbitals.
inline constexpr long long kMaxOrbitals = 64;
// The largest n whose n! is a finite double; 1/n! is 0.0 beyond it.
inline constexpr long long kMaxFactorial = 170;
// The orders of similarity_transform's series that can add anything: beyond kMaxFactorial the
// weight is 0.0, so those orders add nothing to a finite sum, while their nested commutators,
// growing with the order, would only overflow (and 0.0 times infinity is a NaN).
inline constexpr long long series_orders(long long n_comm) { return n_comm < kMaxFactorial ? n_comm : kMaxFactorial; }

// The number of pieces of a rotation by theta about a generator of operator norm at most `norm`
// (substeps >= 1 asked for): `substeps` itself when its pieces eps = theta / substeps lie within
// reach (|eps| max(norm, 1) <= kPieceReach), so that every result the asked count converges for
// is kept to the last bit, and for a generator of norm 0 (no series); otherwise the least count
// whose pieces do.  0 when no count of at most kMaxSubsteps does (theta norm not finite included).
long long rotation_substeps(double theta, double norm, long long substeps);

// One term of an operator for the norm bound: a product of ladder operators equal, up to its sign,
// to the normal-ordered product of the creators on the modes of `create` and the annihilators on
// those of `annihilate`, with the magnitude of its coefficient.
struct SetTerm {
    unsigned __int128 create = 0, annihilate = 0;  // bit p: mode p
    double magnitude = 0.0;
};

// An upper bound of the operator norm of sum_k c_k tau_k.  Every ladder product has norm at most 1;
// the terms of one product add in magnitude; a product tau that changes the occupation (its two
// sets differ) maps the determinants it acts on to determinants it annihilates, so a tau +
// b tau^dagger has norm max(|a|, |b|) and a product pairs with its adjoint.  `rest`: the summed
// magnitudes of terms of another form (each of norm at most 1).  For an excitation
// c tau - c* tau^dagger of any phase it is the norm itself, |c|.
double norm_bound(const std::vector<SetTerm>& terms, double rest);

// 1.0 / n! as a double, n! formed exactly and rounded once to the nearest double (as
// 1.0 / float(math.factorial(n))); 1.0 for n <= 0; 0.0 for n > kMaxFactorial (no overflow error
// from a long series).
double inverse_factorial(long long n);

}  // namespace velnor::contract
