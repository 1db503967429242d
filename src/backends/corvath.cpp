// velnor.backends.corvath: the CPU operator backend over the native kernel _brennic.
//
// Products, commutators and normal ordering go to the kernel; reference-determinant values and
// the angle search are forwarded to a private reference backend (Halvery) that each backend
// object keeps, except that on the native route the angle search runs here: the reference's
// search, with each energy evaluated exactly on the determinants the generator reaches from the
// reference (corvath_angle.hpp) instead of on Fock-space vectors.  Loading the module puts the package's _vendor folder at the front of sys.path
// (once, only when absent) and tries to import _brennic; any ordinary error leaves `_kernel`
// None and the module still loads, with available() false.
//
// Every operation has a generic route, written as the operations are defined: `_kernel` and
// `_prune` looked up on the module at each use, the object's own `commutator`, `_truncate_body`
// and rotation helpers called through the object, series accumulated in dicts with the
// interpreter's arithmetic.  When the call is made on a Corvath itself (not a subclass) with
// none of those members, nor `_kernel`, `_prune` or the kernel's functions, replaced, the
// operation runs on the native route instead (corvath_native.hpp), which converts the operands
// once, does the whole series on the kernel's own terms and gives exactly the generic route's
// result.
#include <Python.h>

#include <cmath>
#include <string>

#include "backends/capsules.hpp"
#include "backends/corvath_native.hpp"
#include "backends/host_series.hpp"
#include "pyglue/pyglue.hpp"

namespace {

using pyglue::Args;
namespace native = velnor::corvath;

constexpr const char* kModule = "velnor.backends.corvath";
using velnor::contract::kCubicTol;    // default tolerance of the cubic-involution test
using velnor::contract::kCut;         // default of _prune
using velnor::contract::kWeightSkip;  // closed-form weights below this are skipped

// The native route reproduces the interpreter's complex arithmetic of these versions.
constexpr bool kNativeArithmetic = PY_VERSION_HEX < 0x030E0000;

// ---------------------------------------------------------------------------------------------
// The objects the native route stands in for, as the module created them: the module's `_kernel`
// (when it loaded) and `_prune`, and the class's `commutator` and `_truncate_body`.

pyglue::Originals originals;

// `_kernel` is the kernel bound at load, with its functions as they were; `_prune` too.
bool module_unmodified(bool need_prune) {
    if (!kNativeArithmetic || !originals.intact("_kernel")) return false;
    if (need_prune && !originals.intact("_prune")) return false;
    py::handle kernel = originals.kept("_kernel");
    for (const char* fn : {"fast_comm", "fast_mul", "fast_normal_order"})
        if (!originals.member_intact(kernel, fn)) return false;
    return true;
}

// self is a Corvath (not a subclass) whose commutator (and _truncate_body) are its own.
bool object_unmodified(PyObject* self, bool need_truncate) {
    if (!originals.own_method(self, "commutator")) return false;
    return !need_truncate || originals.own_method(self, "_truncate_body");
}

// `route` ("_rotate_closed_form" or "_rotate_substepped") of self is the module's own, with every
// member and module function it calls: then it has checked each value it accumulated before its
// cuts, and the rotation it returns is finite.
bool own_rotation_route(PyObject* self, const char* route) {
    return originals.own_method(self, route) && module_unmodified(true) && object_unmodified(self, true);
}

// ref is a plain Halvery whose `member`, with the helpers of the reference module and of
// OpenFermion that it calls, is the reference's own.  The reference module answers through its
// capsule, from the class and functions it created.
bool reference_unmodified(PyObject* ref, const char* member) {
    // Kept once found: the module is never initialised twice in a process.
    static const velnor::capsules::Halvery* api = nullptr;
    if (!api) api = velnor::capsules::import<velnor::capsules::Halvery>(velnor::capsules::kHalvery);
    return api && api->own_route(ref, member) == 1;
}

// ---------------------------------------------------------------------------------------------
// Calls through the object and the module

py::object call_method(PyObject* self, const char* name, std::initializer_list<PyObject*> args) {
    py::object f = pyglue::attr(pyglue::borrow(self), name);
    std::vector<PyObject*> argv(args);
    return pyglue::steal(PyObject_Vectorcall(f.ptr(), argv.data(), argv.size(), nullptr));
}

py::object kernel_call(const char* fn, std::initializer_list<PyObject*> args) {
    py::object f = pyglue::attr(pyglue::module_attr("_kernel"), fn);
    std::vector<PyObject*> argv(args);
    return pyglue::steal(PyObject_Vectorcall(f.ptr(), argv.data(), argv.size(), nullptr));
}

py::object call_prune(py::handle op) { return pyglue::module_attr("_prune")(op); }

// ---------------------------------------------------------------------------------------------
// Module functions

py::object prune(PyObject* op, double tol) {
    py::dict out;
    for (auto& [t, c] : pyglue::items(op))
        if (pyglue::abs_greater(c.ptr(), tol)) pyglue::check(PyDict_SetItem(out.ptr(), t.ptr(), c.ptr()));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Corvath

py::object init(PyObject* self) {
    py::object globals = pyglue::module_attr("__dict__");
    py::object halvery = pyglue::import_from(globals, "halvery", "Halvery", 1);
    py::object ref = pyglue::steal(PyObject_CallNoArgs(halvery.ptr()));
    pyglue::check(PyObject_SetAttrString(self, "_ref", ref.ptr()));
    return py::none();
}

py::object normal_order(PyObject* a) {
    if (module_unmodified(true)) {
        try {
            return native::normal_order(a);
        } catch (native::NotNative&) {
        }
    }
    py::dict out;
    py::object zero = py::float_(0.0);
    for (auto& [term, coeff] : pyglue::items(a)) {
        py::object ordered = kernel_call("fast_normal_order", {term.ptr()});
        py::object c;  // complex(coeff), formed when a term needs it
        for (auto& [t, v] : pyglue::items(ordered)) {
            if (!c) c = pyglue::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyComplex_Type), coeff.ptr()));
            py::object prod = pyglue::steal(PyNumber_Multiply(c.ptr(), v.ptr()));
            PyObject* prev = PyDict_GetItemWithError(out.ptr(), t.ptr());
            if (!prev && PyErr_Occurred()) pyglue::throw_current();
            py::object sum = pyglue::steal(PyNumber_Add(prev ? prev : zero.ptr(), prod.ptr()));
            pyglue::check(PyDict_SetItem(out.ptr(), t.ptr(), sum.ptr()));
        }
    }
    return call_prune(out);
}

py::object similarity_transform(PyObject* self, PyObject* h, PyObject* generator, PyObject* n_comm_arg,
                                PyObject* max_body_arg) {
    const long long n_comm = velnor::contract::count_arg(n_comm_arg, "n_comm");
    py::object max_body = velnor::contract::body_cap_arg(max_body_arg);
    if (module_unmodified(true) && object_unmodified(self, true)) {
        try {
            return native::similarity_transform(h, generator, n_comm, native::make_cap(max_body));
        } catch (native::NotNative&) {
        }
    }
    py::object hbar = velnor::host::similarity_series(self, h, generator, n_comm, max_body);
    py::object kept = call_prune(hbar);
    return call_method(self, "_truncate_body", {kept.ptr(), max_body.ptr()});
}

py::object rotate_single(PyObject* self, PyObject* h, PyObject* generator, PyObject* theta_arg,
                         PyObject* max_body_arg, PyObject* substeps_arg) {
    const double theta = velnor::contract::theta_arg(theta_arg);
    py::object max_body = velnor::contract::body_cap_arg(max_body_arg);
    const long long substeps = velnor::contract::count_arg(substeps_arg, "substeps");
    velnor::contract::check_theta(theta, "rotate_single");
    velnor::contract::check_substeps(substeps, "rotate_single");
    py::object th = py::float_(theta);
    // A rotated operator is finite.  The module's own routes check what they accumulate before
    // their cuts, and nothing they do afterwards makes a value non-finite, so their result is not
    // read a second time (a pass over every term, a few percent of a closed-form rotation); the
    // result of a route that a subclass or a patch replaces is checked here.
    auto checked = [&](const char* route, py::object out) {
        if (!own_rotation_route(self, route)) velnor::contract::check_finite_rotation(out, "rotate_single", theta);
        return out;
    };
    if (pyglue::truth(pyglue::borrow(generator)) && max_body.is_none()) {
        if (pyglue::truth(call_method(self, "_is_cubic_involution", {generator})))
            return checked("_rotate_closed_form", call_method(self, "_rotate_closed_form", {h, generator, th.ptr()}));
        // The same operator in normal order: a generator written with the literal adjoint of an
        // excitation (factors reversed) is a cubic involution all the same, which only its
        // normal-ordered terms show; reordering changes signs only, so the rotation is the same.
        py::object ordered = call_method(self, "normal_order", {generator});
        if (pyglue::truth(ordered) && pyglue::truth(call_method(self, "_is_cubic_involution", {ordered.ptr()})))
            return checked("_rotate_closed_form",
                           call_method(self, "_rotate_closed_form", {h, ordered.ptr(), th.ptr()}));
    }
    // An angle beyond the series' reach is refused under this operation's name.
    if (substeps > 0) velnor::contract::rotation_substeps("rotate_single", theta, generator, substeps);
    py::object steps = pyglue::steal(PyLong_FromLongLong(substeps));
    return checked("_rotate_substepped",
                   call_method(self, "_rotate_substepped", {h, generator, th.ptr(), max_body.ptr(), steps.ptr()}));
}

bool is_cubic_involution(PyObject* a, double tol) {
    // The powers of a large generator can outgrow the memory: running out names the product.
    auto power = [&](const char* which, PyObject* left) {
        try {
            return kernel_call("fast_mul", {left, a});
        } catch (py::error_already_set& e) {
            pyglue::Caught caught = pyglue::fetch(e);
            if (!caught.is(PyExc_MemoryError)) caught.reraise();
            const Py_ssize_t terms = PyObject_Length(a);
            if (terms < 0) PyErr_Clear();
            pyglue::raise_from(PyExc_MemoryError,
                               std::string("out of memory in _is_cubic_involution() forming ") + which + " (" +
                                   std::to_string(terms) + " terms in the generator)",
                               caught.value);
        }
    };
    py::object a2 = power("a*a", a);
    py::object a3 = power("a*a*a", a2.ptr());
    py::object zero = py::float_(0.0);
    // The value of t in a mapping, or 0.0.
    auto get = [&](PyObject* m, PyObject* t) -> py::object {
        if (PyDict_CheckExact(m)) {
            PyObject* v = PyDict_GetItemWithError(m, t);
            if (!v && PyErr_Occurred()) pyglue::throw_current();
            return v ? pyglue::borrow(v) : zero;
        }
        return pyglue::attr(pyglue::borrow(m), "get")(pyglue::borrow(t), zero);
    };
    auto residual_small = [&](PyObject* t) {
        py::object sum = pyglue::steal(PyNumber_Add(get(a3.ptr(), t).ptr(), get(a, t).ptr()));
        return !pyglue::abs_greater(sum.ptr(), tol);
    };
    for (auto& [t, v] : pyglue::items(a3))
        if (!residual_small(t.ptr())) return false;
    py::object it = pyglue::steal(PyObject_GetIter(a));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object t = pyglue::steal(raw);
        if (pyglue::check(PyDict_Contains(a3.ptr(), t.ptr()))) continue;
        if (!residual_small(t.ptr())) return false;
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    return true;
}

// The weights of ad(h) .. ad^4(h) in the closed form: -c1, c2, -c3, c4.
void closed_form_weights(double theta, double (&w)[4]) {
    const double s1 = std::sin(theta), s2 = std::sin(theta + theta);
    const double k1 = std::cos(theta), k2 = std::cos(theta + theta);
    const double c1 = (s2 - 8 * s1) / 6;
    const double c2 = (k2 - 16 * k1 + 15) / 12;
    const double c3 = (s2 - 2 * s1) / 6;
    const double c4 = (k2 - 4 * k1 + 3) / 12;
    w[0] = -c1;
    w[1] = c2;
    w[2] = -c3;
    w[3] = c4;
}

py::object rotate_closed_form(PyObject* self, PyObject* h, PyObject* a, PyObject* theta_arg) {
    const double theta = velnor::contract::theta_arg(theta_arg);
    velnor::contract::check_theta(theta, "_rotate_closed_form");
    if (module_unmodified(true) && object_unmodified(self, false)) {
        double w[4];
        closed_form_weights(theta, w);
        try {
            return native::closed_form(h, a, w);
        } catch (native::NotNative&) {
        }
    }
    // Each nested commutator through the object, checked before it feeds the next one; running out
    // of memory names the order.
    auto nest = [&](int order, PyObject* x) {
        try {
            py::object c = call_method(self, "commutator", {x, a});
            velnor::contract::check_finite_rotation(c, "_rotate_closed_form", theta);
            return c;
        } catch (py::error_already_set& e) {
            pyglue::Caught caught = pyglue::fetch(e);
            if (!caught.is(PyExc_MemoryError)) caught.reraise();
            const Py_ssize_t terms = PyObject_Length(x);
            if (terms < 0) PyErr_Clear();
            velnor::contract::series_out_of_memory("_rotate_closed_form", order, 4, terms, caught.value);
        }
    };
    py::object cm = nest(1, h);
    py::object dcm = nest(2, cm.ptr());
    py::object tcm = nest(3, dcm.ptr());
    py::object qcm = nest(4, tcm.ptr());
    double w[4];
    closed_form_weights(theta, w);
    py::object out = pyglue::new_dict(pyglue::borrow(h));
    const py::object* nested[4] = {&cm, &dcm, &tcm, &qcm};
    for (int k = 0; k < 4; ++k) {
        if (std::fabs(w[k]) < kWeightSkip) continue;
        velnor::host::add_scaled(out, *nested[k], w[k]);
    }
    velnor::contract::check_finite_rotation(out, "_rotate_closed_form", theta);
    return call_prune(out);
}

py::object rotate_substepped(PyObject* self, PyObject* h, PyObject* generator, PyObject* theta_arg,
                             PyObject* max_body_arg, PyObject* substeps_arg) {
    const double theta = velnor::contract::theta_arg(theta_arg);
    py::object max_body = velnor::contract::body_cap_arg(max_body_arg);
    const long long substeps = velnor::contract::count_arg(substeps_arg, "substeps");
    if (substeps > 0 && std::isfinite(theta) && module_unmodified(false) && object_unmodified(self, true)) {
        // As many pieces as the generic route takes.
        const long long pieces = velnor::contract::rotation_substeps("_rotate_substepped", theta, generator, substeps);
        try {
            return native::substepped(h, generator, theta, native::make_cap(max_body), !max_body.is_none(), pieces);
        } catch (native::NotNative&) {
        }
    }
    return velnor::host::rotate_substepped(self, h, generator, theta, max_body, substeps, "_rotate_substepped");
}

py::object hf_expectation(PyObject* self, PyObject* h, PyObject* occupied) {
    py::object ref = pyglue::attr(pyglue::borrow(self), "_ref");
    return call_method(ref.ptr(), "hf_expectation", {h, occupied});
}

py::object gradient(PyObject* self, PyObject* h, PyObject* generator, PyObject* occupied) {
    py::object ref = pyglue::attr(pyglue::borrow(self), "_ref");
    auto forward = [&](py::handle comm, py::handle occ) {
        py::object value = call_method(ref.ptr(), "hf_expectation", {comm.ptr(), occ.ptr()});
        return pyglue::steal(PyNumber_Float(pyglue::attr(value, "real").ptr()));
    };
    if (module_unmodified(false) && object_unmodified(self, false) &&
        reference_unmodified(ref.ptr(), "hf_expectation")) {
        try {
            return native::gradient(h, generator, occupied, forward);
        } catch (native::NotNative&) {
        }
    }
    py::object comm = call_method(self, "commutator", {h, generator});
    return forward(comm, pyglue::borrow(occupied));
}

// The gradients of every generator of `pool` on an unmodified Corvath, in one pass (new list of
// floats); None where the generator-by-generator calls of `gradient` must run instead.  Published
// to the method modules through the capsule `__capi__`.
PyObject* gradient_sweep(PyObject* self, PyObject* h, PyObject* pool, PyObject* occupied) {
    try {
        if (!module_unmodified(false) || !object_unmodified(self, false) ||
            !originals.own_method(self, "gradient"))
            return Py_NewRef(Py_None);
        py::object ref = pyglue::attr(pyglue::borrow(self), "_ref");
        if (!reference_unmodified(ref.ptr(), "hf_expectation")) return Py_NewRef(Py_None);
        std::vector<double> values;
        try {
            values = native::gradients(h, pool, occupied);
        } catch (native::NotNative&) {
            return Py_NewRef(Py_None);
        } catch (std::bad_alloc& e) {
            const Py_ssize_t n_gen = PyObject_Length(pool);
            pyglue::raise_out_of_memory("out of memory in gradient() of " + std::to_string(n_gen) + " pool generator" +
                                            (n_gen == 1 ? "" : "s") + " (" + std::to_string(PyObject_Length(h)) +
                                            " terms in the operator)",
                                        e);
        }
        py::list out(values.size());
        for (std::size_t k = 0; k < values.size(); ++k) out[k] = py::float_(values[k]);
        return out.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
        return nullptr;
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// Whether gradient, optimal_theta and rotate_single of self are the module's own through and
// through (published to the method modules through the capsule `__capi__`).
int own_operations(PyObject* self) {
    if (!module_unmodified(true) || !object_unmodified(self, true)) return 0;
    for (const char* name : {"gradient", "optimal_theta", "rotate_single", "normal_order", "_is_cubic_involution",
                             "_rotate_closed_form", "_rotate_substepped"})
        if (!originals.own_method(self, name)) return 0;
    PyObject* ref = PyObject_GetAttrString(self, "_ref");
    if (!ref) {
        PyErr_Clear();
        return 0;
    }
    const bool own = reference_unmodified(ref, "hf_expectation") && reference_unmodified(ref, "optimal_theta");
    Py_DECREF(ref);
    return own ? 1 : 0;
}

py::object optimal_theta(PyObject* self, PyObject* h, PyObject* generator, PyObject* occupied, PyObject* n_orb_arg) {
    const long long n = pyglue::int_in_range(n_orb_arg, "n_orb", 0, velnor::contract::kMaxOrbitals);
    py::object n_orb = py::int_(n);
    py::object ref = pyglue::attr(pyglue::borrow(self), "_ref");
    if (module_unmodified(false) && originals.own_method(self, "optimal_theta") &&
        reference_unmodified(ref.ptr(), "optimal_theta")) {
        try {
            const double theta = native::optimal_theta(h, generator, occupied, n);
            py::object np = pyglue::import("numpy");
            return pyglue::attr(np, "float64")(py::float_(theta));
        } catch (native::NotNative&) {
        }
    }
    return call_method(ref.ptr(), "optimal_theta", {h, generator, occupied, n_orb.ptr()});
}

void module_body(py::module_ m);

}  // namespace

VELNOR_MODULE(corvath, "velnor.backends.corvath",
              "CPU operator backend: the operator-backend contract over the native fermionic kernel _brennic "
              "(keyword value \"cpu\").",
              module_body)

namespace {

void module_body(py::module_ m) {
    using pyglue::arg;

    py::object globals = pyglue::attr(m, "__dict__");

    // Imports.
    m.attr("math") = pyglue::import("math");
    py::object os = pyglue::import("os");
    m.attr("os") = os;
    py::object sys = pyglue::import("sys");
    m.attr("sys") = sys;
    m.attr("Iterable") = pyglue::attr(pyglue::import("typing"), "Iterable");
    py::object Backend = pyglue::import_from(globals, "base", "Backend", 1);
    m.attr("Backend") = Backend;
    m.attr("FermionOp") = pyglue::import_from(globals, "base", "FermionOp", 1);

    // The kernel's folder, at the front of the search path unless it is there already.
    py::object path = pyglue::attr(os, "path");
    py::object here = pyglue::attr(m, "__file__");
    py::object package_dir = pyglue::attr(path, "dirname")(pyglue::attr(path, "dirname")(here));
    py::object vendor_dir = pyglue::attr(path, "join")(package_dir, py::str("_vendor"));
    m.attr("_VENDOR_DIR") = vendor_dir;
    py::object sys_path = pyglue::attr(sys, "path");
    if (!pyglue::check(PySequence_Contains(sys_path.ptr(), vendor_dir.ptr())))
        pyglue::attr(sys_path, "insert")(0, vendor_dir);

    // The kernel, if it loads; an interrupt or an exit request is not swallowed.
    PyObject* kernel = PyImport_ImportModule("_brennic");
    if (!kernel) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_current();
        PyErr_Clear();
        kernel = Py_NewRef(Py_None);
    }
    m.attr("_kernel") = pyglue::steal(kernel);
    originals.bind(pyglue::this_module_state());
    if (kernel != Py_None) {
        originals.keep("_kernel", kernel);
        for (const char* fn : {"fast_comm", "fast_mul", "fast_normal_order"})
            originals.keep_member(kernel, fn, pyglue::attr(pyglue::borrow(kernel), fn));
    }
    native::init_native();

    py::object prune_fn = pyglue::function(
        kModule, "_prune", {arg("op"), arg("tol", py::float_(kCut))},
        [](Args a) { return prune(a[0], pyglue::float_arg(a[1], "tol")); },
        "A new dict of the entries of op whose magnitude is strictly greater than tol, in order, "
        "values unchanged.");
    m.attr("_prune") = prune_fn;
    originals.keep("_prune", prune_fn);

    // The backend class.
    velnor::contract::ClassBody body(kModule, "Corvath");
    body.value("name", py::str("cpu"));
    body.method("__init__", {arg("self")}, [](Args a) { return init(a[0]); },
                "Create the private reference backend that answers reference-determinant values and the "
                "angle search.");
    body.operation(
        "commutator", [](Args a) { return kernel_call("fast_comm", {a[1], a[2]}); },
        "[a, b] = a b - b a, normal-ordered, in one call of the kernel's fast_comm; the kernel's dict is "
        "returned as it is.");
    body.operation("multiply", [](Args a) { return kernel_call("fast_mul", {a[1], a[2]}); },
                   "The product a b, normal-ordered, in one call of the kernel's fast_mul; the kernel's dict is "
                   "returned as it is.");
    body.operation("normal_order", [](Args a) { return normal_order(a[1]); },
                   "a in normal order: each term normal-ordered by the kernel, the expansions accumulated; "
                   "coefficients of magnitude 1e-12 or less dropped.");
    body.method(
        "_truncate_body", {arg("self"), arg("op"), arg("max_body")},
        [](Args a) { return velnor::host::truncate_body(a[1], a[2]); },
        "Body cap: op itself when max_body is None, else a new dict of the terms with at most 2*max_body "
        "ladder operators, values untouched.");
    body.operation("similarity_transform", [](Args a) { return similarity_transform(a[0], a[1], a[2], a[3], a[4]); },
                   velnor::contract::kSimilarityTransformDoc);
    body.operation("rotate_single", [](Args a) { return rotate_single(a[0], a[1], a[2], a[3], a[4], a[5]); },
                   "e^{-theta G} H e^{theta G} for one anti-Hermitian generator G: in closed form with four "
                   "nested commutators when G is non-empty, no body cap is set and G G G = -G term for term, "
                   "as written or in normal order; otherwise in `substeps` small rotations.");
    body.static_method("_is_cubic_involution", {arg("a"), arg("tol", py::float_(kCubicTol))},
                       [](Args a) { return py::bool_(is_cubic_involution(a[0], pyglue::float_arg(a[1], "tol"))); },
                       "Whether a a a = -a term for term under the kernel's normal-ordered keys: every residual "
                       "of magnitude at most tol.");
    body.method("_rotate_closed_form", {arg("self"), arg("h"), arg("a"), arg("theta")},
                [](Args a) { return rotate_closed_form(a[0], a[1], a[2], a[3]); },
                "e^{-theta A} H e^{theta A} for a cubic involution A (A A A = -A): H plus four nested "
                "commutators with trigonometric weights; coefficients of magnitude 1e-12 or less dropped.");
    body.method("_rotate_substepped",
                {arg("self"), arg("h"), arg("generator"), arg("theta"), arg("max_body"), arg("substeps")},
                [](Args a) { return rotate_substepped(a[0], a[1], a[2], a[3], a[4], a[5]); },
                "e^{-theta G} H e^{theta G} in `substeps` small rotations, each a short nested-commutator "
                "series over this backend's commutator.");
    body.operation("hf_expectation", [](Args a) { return hf_expectation(a[0], a[1], a[2]); },
                   "Reference-determinant value of h, as the private reference backend gives it.");
    body.operation(
        "gradient", [](Args a) { return gradient(a[0], a[1], a[2], a[3]); },
        "Re of the reference backend's hf_expectation of commutator(h, generator), as a float.");
    body.operation(
        "optimal_theta", [](Args a) { return optimal_theta(a[0], a[1], a[2], a[3], a[4]); },
        "The angle minimising <HF| e^{-theta G} H e^{theta G} |HF>: the reference backend's grid and "
        "golden-section search, with every energy evaluated exactly on the determinants that G reaches from "
        "|HF> (no Fock-space vectors).");
    body.method("available", {arg("self")}, [](Args) { return py::bool_(!pyglue::module_attr("_kernel").is_none()); },
                "Whether the native kernel is bound.");
    py::object cls = body.make_class(Backend,
                                     "CPU operator algebra over the native fermionic kernel; reference-determinant "
                                     "values and the angle search come from a private reference backend.");
    for (const char* name : {"commutator", "_truncate_body", "gradient", "optimal_theta", "rotate_single", "normal_order",
                             "_is_cubic_involution", "_rotate_closed_form", "_rotate_substepped"})
        originals.keep_method(cls, name);
    m.attr("Corvath") = cls;

    // The native entry points of the method modules.
    static velnor::capsules::Corvath capi{velnor::capsules::kVersion, &gradient_sweep, &own_operations};
    m.attr("__capi__") = pyglue::steal(PyCapsule_New(&capi, velnor::capsules::kCorvath, nullptr));
}

}  // namespace
