// The operator-backend contract as the Python-facing members of every backend share it: argument
// forms, argument checks and documentation, over the constants of backends/contract_core.hpp.
//
// The operations (velnor/backends/base.py, class Backend, lists them with their results):
//   commutator(a, b)  multiply(a, b)  normal_order(a)
//   similarity_transform(h, generator, *, n_comm, max_body)       both required
//   rotate_single(h, generator, theta, *, max_body, substeps=16)   substeps: host backends only
//   optimal_theta(h, generator, occupied, n_orb)
//   hf_expectation(h, occupied)  gradient(h, generator, occupied)
//   available()  majorana_real_cols(op)  name (class attribute)
// Every operator returned is a new dict; no operation modifies its arguments.
//
// Integer arguments (n_comm, max_body, substeps, n_orb) take any number by integer conversion
// (truncation toward zero), max_body also None; anything else is the TypeError "Argument '%.200s'
// has incorrect type (expected int, got %.200s)".  theta is converted to a double and must be
// finite; substeps must not be negative (0 keeps the division's ZeroDivisionError).  An operator
// argument with a NaN or infinite coefficient is refused before any work (check_operands).
#pragma once

#include "backends/contract_core.hpp"
#include "pyglue/pyglue.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace velnor::contract {

// A count argument (n_comm, substeps) as a C++ integer: the integer conversion of
// pyglue::int_arg, clamped to the long long range (a count that large never completes anyway).
long long count_arg(PyObject* obj, const char* argname);
// max_body: an int by integer conversion, or None.
py::object body_cap_arg(PyObject* obj);
// theta as a double (TypeError for a non-number).
double theta_arg(PyObject* obj);
// Refuse an angle that is not a finite number: ValueError "<fn>(): theta must be a finite number,
// got <repr>".
void check_theta(double theta, const char* fn);
// Refuse a negative substeps: ValueError "<fn>(): substeps must not be negative, got <n>".
void check_substeps(long long substeps, const char* fn);

// Refuse operator arguments that hold a NaN or infinite coefficient, first to last: ValueError
// "<fn>(): <name> has the non-finite coefficient <repr> on term <repr>".  Every member that takes
// an operator calls it on entry, so no prune or expansion can drop such a term silently.
void check_operands(const char* fn, std::initializer_list<std::pair<const char*, PyObject*>> operands);

// The series ran out of memory: MemoryError "out of memory in <fn>() at order <order> of
// <orders> (<terms> terms in the nested commutator)", so that a report names the step.  `cause`,
// the interpreter's own MemoryError when there is one, becomes its __cause__.
[[noreturn]] void series_out_of_memory(const char* fn, long long order, long long orders, long long terms,
                                       py::handle cause = py::handle());

// Parameter lists of the members (self first).
// (self, h, generator, *, n_comm, max_body)
std::vector<pyglue::Param> similarity_transform_params();
// (self, h, generator, theta, *, max_body, substeps=16)
std::vector<pyglue::Param> rotate_single_params();

inline constexpr const char* kSimilarityTransformDoc =
    "e^{-s} H e^{s} as H + sum_{n=1..n_comm} ad^n(H)/n!, ad(X) = [X, s], s = generator; the body cap "
    "applies to every nested commutator and to the final sum, and coefficients of magnitude 1e-12 or "
    "less are dropped at the end.";

}  // namespace velnor::contract
