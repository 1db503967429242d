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
// similarity_transform sums n = 1..n_comm with weights inverse_factorial(n), stopping early only
// once a nested commutator is empty (every later one is then empty too);
// a sub-stepped rotation splits theta into `substeps` pieces, each a series of at most
// kMaxOrders nested commutators that stops at an empty commutator or after an order adding less
// than kOrderStop in magnitude, entries of magnitude kSubstepKeep or less dropped after each piece.
//
// "Drop <= x" removes the terms whose coefficient has magnitude x or less; strictly greater ones
// survive.
#pragma once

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
// Closed-form rotation: weights of magnitude below this are skipped.
inline constexpr double kWeightSkip = 1e-15;
// Closed-form rotation: tolerance of the test G G G = -G, term by term.
inline constexpr double kCubicTol = 1e-12;
// majorana_real_cols: drop <= kRealColsCut.
inline constexpr double kRealColsCut = 1e-10;
// The largest n whose n! is a finite double; 1/n! is 0.0 beyond it.
inline constexpr long long kMaxFactorial = 170;

// 1.0 / n! as a double, n! formed exactly and rounded once to the nearest double (as
// 1.0 / float(math.factorial(n))); 1.0 for n <= 0; 0.0 for n > kMaxFactorial (no overflow error
// from a long series).
double inverse_factorial(long long n);

}  // namespace velnor::contract
