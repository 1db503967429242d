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
#include <new>
#include <span>
#include <string>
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

// The number of pieces of a sub-stepped rotation of `fn` by theta about `generator` (a FermionOp
// mapping), `substeps` (>= 1) asked for: contract_core's rotation_substeps over the generator's
// norm bound (contract_core's norm_bound), so that every piece's series converges.  Where no count
// can, ValueError "<fn>(): theta <repr> is beyond the rotation's reach for this generator: ...".
// A term the bound cannot read as two mode sets (another form than exact tuples of (mode, action)
// int pairs on modes 0 to 127, or one whose reordering would add terms) counts with the modulus of
// its coefficient, still an upper bound.
long long rotation_substeps(const char* fn, double theta, PyObject* generator, long long substeps);
// That norm bound of a FermionOp mapping.
double generator_norm(PyObject* generator);

// A rotation whose values leave the double range: ValueError "<fn>(): the rotation by theta
// <repr> overflows: a coefficient leaves the double range".  The rotations check what they
// accumulate before every cut, which would drop such a value silently (abs(nan) > tol is false).
[[noreturn]] void rotation_overflows(const char* fn, double theta);
// The same error when `op` (a mapping) holds a NaN or infinite coefficient.
void check_finite_rotation(py::handle op, const char* fn, double theta);
// A nested-commutator series whose values leave the double range: ValueError "<fn>(): the series
// overflows at order <order> of <orders>: a coefficient leaves the double range".  Each order's
// nested commutator is checked before it is added, so no cut drops a NaN silently.
[[noreturn]] void series_overflows(const char* fn, long long order, long long orders);
// The same error when `op` (a mapping) holds a NaN or infinite coefficient.
void check_finite_series(py::handle op, const char* fn, long long order, long long orders);

// Refuse operator arguments that hold a NaN or infinite coefficient, first to last: ValueError
// "<fn>(): <name> has the non-finite coefficient <repr> on term <repr>".  Every member that takes
// an operator calls it on entry, so no prune or expansion can drop such a term silently.
void check_operands(const char* fn, std::initializer_list<std::pair<const char*, PyObject*>> operands);

// The series ran out of memory: MemoryError "out of memory in <fn>() at order <order> of
// <orders> (<terms> terms in the nested commutator)", so that a report names the step.  `cause`,
// the interpreter's own MemoryError when there is one, becomes its __cause__.
[[noreturn]] void series_out_of_memory(const char* fn, long long order, long long orders, long long terms,
                                       py::handle cause = py::handle());
// The same at any place of a series: "out of memory in <fn>() at <where> (<terms> terms in the
// nested commutator)", `where` as order_of or substep_order write it.
[[noreturn]] void series_out_of_memory(const char* fn, const std::string& where, long long terms,
                                       py::handle cause = py::handle());
// The same for a failed allocation of native code; the memory guard's refusal (support/memory.hpp),
// which tells what was needed and what was available, becomes the __cause__.
[[noreturn]] void series_out_of_memory(const char* fn, const std::string& where, long long terms,
                                       const std::bad_alloc& failure);
// "order 2 of 6"
std::string order_of(long long order, long long orders);
// "order 3 of small rotation 2 of 16"
std::string substep_order(long long order, long long step, long long steps);

// Parameter lists of the members (self first).
// (self, h, generator, *, n_comm, max_body)
std::vector<pyglue::Param> similarity_transform_params();
// (self, h, generator, theta, *, max_body, substeps=16)
std::vector<pyglue::Param> rotate_single_params();

// The body of a backend class, member by member in the order they are added: the one way a
// backend registers its members.  Every function is named "<class_name>.<member>" in `module`.
//
//   ClassBody body(kModule, "Corvath");
//   body.value("name", py::str("cpu"));
//   body.operation("commutator", [](Args a) { return ...; }, doc);   // (self, a, b), a and b checked
//   body.method("_truncate_body", {arg("self"), arg("op"), arg("max_body")}, impl, doc);
//   m.attr("Corvath") = body.make_class(Backend, class_doc);
class ClassBody {
public:
    ClassBody(const char* module, const char* class_name) : module_(module), class_name_(class_name) {}

    // A class attribute (`name = "cpu"`).
    void value(const char* name, py::object v);
    // An instance method; `params` declare "self" first.  Returns the function.
    py::object method(const char* name, std::vector<pyglue::Param> params, pyglue::Impl impl, const char* doc,
                      bool varargs = false);
    // A static method.  Returns the function inside it.
    py::object static_method(const char* name, std::vector<pyglue::Param> params, pyglue::Impl impl,
                             const char* doc);
    // A class method; `params` declare "cls" first.  Returns the function inside it.
    py::object class_method(const char* name, std::vector<pyglue::Param> params, pyglue::Impl impl,
                            const char* doc);
    // An operation of the contract by its name (commutator, multiply, normal_order,
    // similarity_transform, rotate_single, optimal_theta, hf_expectation, gradient,
    // majorana_real_cols): the contract's parameters, its operator arguments refused on entry
    // when not finite (check_operands), then `impl` on the parsed arguments, self first.
    // Returns the function.
    py::object operation(const char* name, pyglue::Impl impl, const char* doc);

    // The class, created through the metaclass of `base` with the members in order.
    py::object make_class(py::handle base, const char* doc) const;
    // The same, the members placed in the order `order` names them: for a body that several files
    // fill.  A member that `order` does not name, or a name without its member, is a SystemError.
    py::object make_class(py::handle base, const char* doc, std::span<const char* const> order) const;

private:
    py::object function(const char* name, std::vector<pyglue::Param> params, pyglue::Impl impl, const char* doc,
                        bool varargs = false) const;
    std::string module_;
    std::string class_name_;
    pyglue::Members members_;
};

inline constexpr const char* kSimilarityTransformDoc =
    "e^{-s} H e^{s} as H + sum_{n=1..n_comm} ad^n(H)/n!, ad(X) = [X, s], s = generator; the body cap "
    "applies to every nested commutator and to the final sum, and coefficients of magnitude 1e-12 or "
    "less are dropped at the end.";

}  // namespace velnor::contract
