/*
 * Thin C++ shims over Python objects for a method module's run. Option lookups go to the options
 * mapping's own subscript and get, conversions follow the interpreter's int/float/bool/str, and
 * every BackendProxy call looks the method up again on the held backend object. bind_platform
 * imports the platform classes once and stores them as module attributes. make_result and
 * exact_energy read Result and fci_energy back from the module at each call, so bind_platform,
 * with the matching Needs bits, must run in the module body before run uses them.
 * exact_reference_value is the one pure C++ computation: it sums the projector core's per-term
 * reference values.
 */
#include "methods/method_kit.hpp"

#include "downfold/projector_core.hpp"
#include "downfold/projector_terms.hpp"

#include <climits>
#include <string>
#include <unordered_set>

namespace method_kit {

using pyglue::call;
using pyglue::call_method;
using pyglue::check;
using pyglue::steal;

// Reads self.options at each call. The mapping object itself is held, so later changes made to
// that same object show through this Options.
Options Options::of(py::handle method_self) { return Options(pyglue::attr(method_self, "options")); }

py::object Options::operator[](const char* key) const {
    // Subscripting goes through the abstract object protocol, so a dict or any object with
    // __getitem__ works, and a missing key raises whatever that mapping raises.
    return steal(PyObject_GetItem(mapping_.ptr(), py::str(key).ptr()));
}

py::object Options::get(const char* key) const { return call_method(mapping_, "get", {py::str(key)}); }

py::object Options::get(const char* key, py::handle fallback) const {
    return call_method(mapping_, "get", {py::str(key), fallback});
}

// Each conversion uses the interpreter's own protocol, so int_of accepts whatever int() accepts
// (strings, floats, objects with __int__ or __index__) and raises the same errors.
py::object int_of(py::handle v) { return steal(PyNumber_Long(v.ptr())); }
py::object float_of(py::handle v) { return steal(PyNumber_Float(v.ptr())); }
bool bool_of(py::handle v) { return pyglue::truth(v); }
py::object str_of(py::handle v) { return steal(PyObject_Str(v.ptr())); }

// Example: 2**70 sets overflow to 1 and gives LLONG_MAX; -(2**70) gives LLONG_MIN. bool subclasses
// int, so True passes the check and gives 1.
long long saturated(py::handle int_obj) {
    if (!PyLong_Check(int_obj.ptr()))
        pyglue::raise(PyExc_TypeError, std::string("an integer is required, got ") + Py_TYPE(int_obj.ptr())->tp_name);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(int_obj.ptr(), &overflow);
    // -1 is also a legitimate result, so only a pending exception marks failure.
    if (v == -1 && PyErr_Occurred()) pyglue::throw_current();
    // On overflow the call returns -1 with no exception set, and the sign of overflow picks the
    // bound.
    if (overflow) v = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

py::object BackendProxy::name() const { return pyglue::attr(backend_, "name"); }

py::object BackendProxy::similarity_transform(py::handle h, py::handle generator, py::handle n_comm,
                                              py::handle max_body) const {
    // The handles are forwarded as given, None included. n_comm and max_body go by keyword, as the
    // contract names them.
    return call_method(backend_, "similarity_transform", {h, generator},
                       {{"n_comm", n_comm}, {"max_body", max_body}});
}

py::object BackendProxy::rotate_single(py::handle h, py::handle generator, py::handle theta,
                                       py::handle max_body) const {
    return call_method(backend_, "rotate_single", {h, generator, theta}, {{"max_body", max_body}});
}

py::object BackendProxy::multiply(py::handle a, py::handle b) const {
    return call_method(backend_, "multiply", {a, b});
}

py::object BackendProxy::commutator(py::handle a, py::handle b) const {
    return call_method(backend_, "commutator", {a, b});
}

py::object BackendProxy::normal_order(py::handle a) const { return call_method(backend_, "normal_order", {a}); }

py::object BackendProxy::gradient(py::handle h, py::handle generator, py::handle occupied) const {
    return call_method(backend_, "gradient", {h, generator, occupied});
}

py::object BackendProxy::optimal_theta(py::handle h, py::handle generator, py::handle occupied,
                                       py::handle n_orb) const {
    return call_method(backend_, "optimal_theta", {h, generator, occupied, n_orb});
}

py::object BackendProxy::majorana_real_cols(py::handle op) const {
    return call_method(backend_, "majorana_real_cols", {op});
}

// Every field is passed by keyword, so Result's parameter order does not matter. Result is looked
// up on the module at each call, so replacing that attribute changes what is built.
py::object make_result(const ResultFields& f) {
    return call(pyglue::module_attr("Result"), {},
                {{"method", f.method},
                 {"backend", f.backend},
                 {"effective_hamiltonian", f.effective_hamiltonian},
                 {"energy", f.energy},
                 {"reference_energy", f.reference_energy},
                 {"observables", f.observables}});
}

py::object problem_spin(py::handle problem) {
    PyObject* spin = PyObject_GetAttrString(problem.ptr(), "spin_2s");
    // A None spin is released here and reported as an empty handle, just like a missing attribute.
    if (spin) return spin == Py_None ? (Py_DECREF(spin), py::object()) : steal(spin);
    // Only AttributeError means the field is absent. Any other error from the lookup, such as one
    // raised by a property, propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::throw_current();
    PyErr_Clear();
    return py::object();
}

py::object exact_energy(py::handle op, py::handle problem) {
    // Each active spatial orbital holds two spin-orbitals, so n_act 4 gives 8. The multiplication
    // is Python's, so n_act may be any number type that supports it.
    py::object n_spinorb = steal(PyNumber_Multiply(py::int_(2).ptr(), pyglue::attr(problem, "n_act").ptr()));
    py::object n_elec = pyglue::attr(problem, "n_act_elec");
    py::object two_s = problem_spin(problem);
    // Without a spin, two_s is left out entirely rather than passed as None, so fci_energy's own
    // default applies.
    if (!two_s) return call(pyglue::module_attr("fci_energy"), {op, n_spinorb, n_elec});
    return call(pyglue::module_attr("fci_energy"), {op, n_spinorb, n_elec}, {{"two_s", two_s}});
}

void warn_runtime(const std::string& msg) {
    call_method(pyglue::module_attr("warnings"), "warn", {py::str(msg), PyExc_RuntimeWarning});
}

double exact_reference_value(py::handle op, py::handle occupied) {
    // The occupied set is read once. Each ladder operator's occupancy test is then a hash lookup.
    const std::unordered_set<long long> filled = velnor::projection::read_occupied(occupied);
    auto is_filled = [&](int mode) { return filled.count(mode) > 0; };
    double total = 0.0;
    // Terms are visited in the mapping's iteration order, and only each term's real part is added
    // to the total.
    pyglue::for_each_item(op.ptr(), [&](PyObject* term, PyObject* coeff) {
        const velnor::Ops ops = velnor::projection::read_term(term, "reference value");
        const Py_complex c = pyglue::to_complex(coeff);
        total += velnor::projection::reference_value(ops, velnor::cplx(c.real, c.imag), is_filled).real();
    });
    return total;
}

// needs is a bit set of Needs. Each set bit imports its pieces and sets them on m in the order
// listed, overwriting any attribute of the same name set earlier. Pieces not asked for stay empty
// in the returned Platform.
Platform bind_platform(py::handle m, unsigned needs) {
    auto bind = [&](const char* name, py::object value) {
        pyglue::check(PyObject_SetAttrString(m.ptr(), name, value.ptr()));
        return value;
    };
    Platform p;
    if (needs & kMethodBase) {
        p.method = bind("Method", pyglue::import_from("velnor.methods.base", "Method"));
        p.result = bind("Result", pyglue::import_from("velnor.methods.base", "Result"));
    }
    if (needs & kBackendBase) {
        p.backend = bind("Backend", pyglue::import_from("velnor.backends.base", "Backend"));
        p.fermion_op = bind("FermionOp", pyglue::import_from("velnor.backends.base", "FermionOp"));
    }
    // downfold_to_active and fci_energy are only set on the module, never stored in Platform;
    // callers look them up by name.
    if (needs & kProjector)
        bind("downfold_to_active", pyglue::import_from("velnor.downfold.projector", "downfold_to_active"));
    if (needs & kExactSolver) bind("fci_energy", pyglue::import_from("velnor.core.analysis", "fci_energy"));
    return p;
}

py::object make_method_class(py::handle m, const Platform& platform, const char* module, const char* class_name,
                             const char* keyword, std::function<py::object(PyObject*, PyObject*, PyObject*)> run,
                             const char* run_doc, const char* class_doc) {
    // The std::function is moved into the closure. Each Python call forwards self, problem and
    // backend positionally, unchanged.
    py::object run_fn = pyglue::function(
        module, std::string(class_name) + ".run", {pyglue::arg("self"), pyglue::arg("problem"), pyglue::arg("backend")},
        [run = std::move(run)](pyglue::Args a) { return run(a[0], a[1], a[2]); }, run_doc);
    py::dict ann;
    // The backend annotation is added only when kBackendBase was bound. ORVEX binds kMethodBase
    // alone, so its run carries only a return annotation.
    if (platform.backend) ann["backend"] = platform.backend;
    ann["return"] = platform.result;
    run_fn.attr("__annotations__") = ann;
    pyglue::Members members;
    members.emplace_back("name", py::str(keyword));
    members.emplace_back("run", run_fn);
    // platform.method is the class's only base; name and run are class attributes, not instance
    // attributes.
    py::object cls = pyglue::make_class(module, class_name, py::make_tuple(platform.method), members, class_doc);
    pyglue::check(PyObject_SetAttrString(m.ptr(), class_name, cls.ptr()));
    return cls;
}

}  // namespace method_kit
