// method_kit: what every downfolding method module is written with.
//
// A method module (velnor.methods.<name>) is one C++ file that defines `run(self, problem,
// backend)` and installs it on a class derived from `Method`.  Everything `run` touches is Python
// seen from C++, with Python's late binding intact:
//
//   Options    `self.options`, read once at the start of `run`:
//                opts["key"]                  options["key"] (a missing key is a KeyError)
//                opts.get("key")              options.get("key")            (None when absent)
//                opts.get("key", fallback)    options.get("key", fallback)
//   int_of / float_of / bool_of / str_of
//              the conversions int(v), float(v), bool(v), str(v) of an option value, with the
//              interpreter's own rules (int(2.9) == 2, int("3") == 3, bool("") is False ...).
//   BackendProxy
//              every backend operation as a Python call on the backend object, the method looked
//              up at the call, arguments by position except where the contract names them:
//                similarity_transform(h, g, n_comm=..., max_body=...)
//                rotate_single(h, g, theta, max_body=...)          (substeps never passed)
//                multiply(a, b)  commutator(a, b)  normal_order(a)
//                gradient(h, g, occupied)
//                optimal_theta(h, g, occupied, n_orb)  majorana_real_cols(op)  name
//              so a mock, an overriding subclass or a monkeypatched instance sees exactly the
//              calls the method makes.
//   bind_platform
//              the platform pieces the module needs at load (Method, Result, and as asked
//              Backend, FermionOp, downfold_to_active, fci_energy) bound as module attributes;
//              `run` reads them back with pyglue::module_attr("fci_energy") when it uses them,
//              so a test that monkeypatches a collaborator on the module is obeyed.
//   make_method_class
//              the method class: a subclass of Method with `name` and `run`, set on the module.
//   make_result
//              `Result(method=..., backend=..., effective_hamiltonian=..., energy=...,
//              reference_energy=..., observables=...)`: the six values by name, in that order,
//              Result looked up on the module.
//   exact_energy
//              the exact solve of an active-space operator: fci_energy(op, 2 * problem.n_act,
//              problem.n_act_elec), asking for the problem's spin (two_s=problem.spin_2s, by
//              name) when the problem names one, through the module's `fci_energy`.
//   warn_runtime
//              `warnings.warn(msg, RuntimeWarning)` through the module's `warnings` attribute:
//              the caller's filters apply ("error" turns it into an exception here).
//   exact_reference_value
//              Re <HF| op |HF> of a term mapping, every term valued exactly (reordering sign
//              included), whatever rule the backend's own hf_expectation follows.
//
// Calls with keyword arguments go through pyglue::call(fn, {args...}, {{"name", value}, ...}).
//
// Adding a method: write src/methods/<name>.cpp, whose module body is
//   auto platform = method_kit::bind_platform(m, method_kit::kDownfolding);
//   method_kit::make_method_class(m, platform, kModule, "<CLASS>", "<keyword>", run, run_doc, class_doc);
// then one line in CMakeLists.txt,
//   velnor_add_method(velnor_<name> <name> src/methods/<name>.cpp)
// and one row in METHODS (velnor/methods/__init__.py); the keyword `method` must allow the new
// value too (a test keeps the two lists equal).
#pragma once

#include "pyglue/pyglue.hpp"

#include <functional>
#include <initializer_list>
#include <string>

namespace method_kit {

// ---------------------------------------------------------------------------------------------
// Options

class Options {
public:
    // `self.options` of a method object, read now (once per run).
    static Options of(py::handle method_self);
    explicit Options(py::object mapping) : mapping_(std::move(mapping)) {}

    // options[key]: KeyError (or the mapping's own error) when absent.
    py::object operator[](const char* key) const;
    // options.get(key): None when absent.
    py::object get(const char* key) const;
    // options.get(key, fallback): the fallback only when absent.
    py::object get(const char* key, py::handle fallback) const;

    const py::object& mapping() const { return mapping_; }

private:
    py::object mapping_;
};

// ---------------------------------------------------------------------------------------------
// Conversions of option values (Python's rules, errors as the interpreter raises them)

py::object int_of(py::handle v);    // int(v)
py::object float_of(py::handle v);  // float(v)
bool bool_of(py::handle v);         // bool(v)
py::object str_of(py::handle v);    // str(v)
// An int object as a C++ count, saturated: above LLONG_MAX gives LLONG_MAX, below LLONG_MIN gives
// LLONG_MIN (for loop bounds such as range(K)).  TypeError for anything but an int.
long long saturated(py::handle int_obj);

// ---------------------------------------------------------------------------------------------
// The backend a run is given

class BackendProxy {
public:
    explicit BackendProxy(py::handle backend) : backend_(pyglue::borrow(backend.ptr())) {}

    // backend.name, read now
    py::object name() const;
    // backend.similarity_transform(h, generator, n_comm=n_comm, max_body=max_body)
    py::object similarity_transform(py::handle h, py::handle generator, py::handle n_comm,
                                    py::handle max_body) const;
    // backend.rotate_single(h, generator, theta, max_body=max_body)
    py::object rotate_single(py::handle h, py::handle generator, py::handle theta, py::handle max_body) const;
    // backend.multiply(a, b)
    py::object multiply(py::handle a, py::handle b) const;
    // backend.commutator(a, b)
    py::object commutator(py::handle a, py::handle b) const;
    // backend.normal_order(a)
    py::object normal_order(py::handle a) const;
    // backend.gradient(h, generator, occupied)
    py::object gradient(py::handle h, py::handle generator, py::handle occupied) const;
    // backend.optimal_theta(h, generator, occupied, n_orb)
    py::object optimal_theta(py::handle h, py::handle generator, py::handle occupied, py::handle n_orb) const;
    // backend.majorana_real_cols(op)
    py::object majorana_real_cols(py::handle op) const;

    const py::object& object() const { return backend_; }

private:
    py::object backend_;
};

// ---------------------------------------------------------------------------------------------
// The method module itself

// The platform pieces a method module binds at load, as its own attributes, in this order:
//   Method, Result          velnor.methods.base          kMethodBase
//   Backend, FermionOp      velnor.backends.base         kBackendBase
//   downfold_to_active      velnor.downfold.projector    kProjector
//   fci_energy              velnor.core.analysis         kExactSolver
// A method that needs a piece only at its first call leaves it out and imports it then (ORVEX
// loads the projector at first use); one that binds a name of its own between two pieces binds
// the pieces in two calls.
enum Needs : unsigned {
    kMethodBase = 1u << 0,
    kBackendBase = 1u << 1,
    kProjector = 1u << 2,
    kExactSolver = 1u << 3,
    kDownfolding = kMethodBase | kBackendBase | kProjector | kExactSolver,
};
// The classes one call bound (empty handles for the pieces left out), for the class and the
// annotations.
struct Platform {
    py::object method;
    py::object result;
    py::object backend;
    py::object fermion_op;
};
Platform bind_platform(py::handle m, unsigned needs);

// The method class `class_name` of `module`, set on the module object `m`: a subclass of
// platform.method whose class attributes are `name` = keyword and `run(self, problem, backend)`
// (qualname "<class_name>.run", annotated with the platform's Backend, when bound, and Result).
// Returns the class.
py::object make_method_class(py::handle m, const Platform& platform, const char* module, const char* class_name,
                             const char* keyword, std::function<py::object(PyObject*, PyObject*, PyObject*)> run,
                             const char* run_doc, const char* class_doc);

// The result record: Result(method=..., backend=..., effective_hamiltonian=..., energy=...,
// reference_energy=..., observables=...), Result being the module's attribute at the call.
struct ResultFields {
    py::handle method;
    py::handle backend;
    py::handle effective_hamiltonian;
    py::handle energy;
    py::handle reference_energy;
    py::handle observables;
};
py::object make_result(const ResultFields& fields);

// The spin 2S a problem asks for: its field `spin_2s`, or an empty handle for a problem without
// that field or with None there (a stand-in that names no spin).
py::object problem_spin(py::handle problem);

// The exact energy of `op`, an operator on the active space of `problem`: the module's
// `fci_energy` called with op, 2 * problem.n_act and problem.n_act_elec by position and, when the
// problem names a spin (problem_spin), two_s by name, so that every solve of a run through the
// API finds the state of the spin the problem asks for, as the driver's solves do.
py::object exact_energy(py::handle op, py::handle problem);

// warnings.warn(msg, RuntimeWarning) through the module's `warnings` attribute (no stack level).
void warn_runtime(const std::string& msg);

// Re <HF| op |HF> of the term mapping `op` on the determinant whose filled spin-orbitals are the
// members of `occupied`: the real parts of the terms' exact values (the projector core's
// velnor::projection::reference_value, which keeps the reordering sign that the host backends'
// hf_expectation leaves out), summed in the mapping's order.  A method that reports the energy of
// the reference determinant uses this, so the number is the same on every backend.  A term with
// a negative mode or an action other than 0 or 1 is a ValueError.
double exact_reference_value(py::handle op, py::handle occupied);

// A function's __annotations__ dict, {name: type} in the order given.
inline py::dict annotations(std::initializer_list<std::pair<const char*, py::handle>> entries) {
    py::dict d;
    for (const auto& [k, v] : entries) d[py::str(k)] = v;
    return d;
}

}  // namespace method_kit
