// velnor.methods.tamrin: the closed-form unitary downfolding method TAMRIN and its two
// truncation rules.
//
// TAMRIN rotates the whole working-basis Hamiltonian by a greedy sequence of exact
// single-generator unitaries, H <- e^{-theta G} H e^{theta G}: at every step the pool generator
// with the largest reference-energy gradient, at the angle that minimises the reference energy
// along it.  After each rotation the operator may get a BLISS shift and is truncated; at the
// checkpoint counts it is projected onto the active space and solved exactly.
//
// Everything `run` uses from other modules (the pool builder, the projector, the exact solver,
// the shift module, NumPy, the result record, the truncation rules) is looked up on this module
// when it is used, and every backend operation on the backend object, so a monkeypatched
// collaborator or an overriding backend subclass is the one that runs.
#include "core/pyops.hpp"
#include "pyglue/pyglue.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

using pyglue::Args;
using namespace core_ops;

namespace {

constexpr const char* kModule = "velnor.methods.tamrin";

const pyglue::ModuleState* g_state = nullptr;

py::object module_attr(const char* name) { return pyglue::attr(pyglue::module_of(*g_state), name); }

// ---------------------------------------------------------------------------------------------
// Options

// options[key]
py::object opt_item(py::handle opts, const char* key) { return item(opts, key); }
// options.get(key, fallback)
py::object opt_get(py::handle opts, const char* key, py::handle fallback) {
    py::object get = pyglue::attr(opts, "get");
    return pyglue::steal(PyObject_CallFunctionObjArgs(get.ptr(), py::str(key).ptr(), fallback.ptr(), nullptr));
}
// options.get(key)
py::object opt_get(py::handle opts, const char* key) {
    py::object get = pyglue::attr(opts, "get");
    return pyglue::steal(PyObject_CallOneArg(get.ptr(), py::str(key).ptr()));
}

py::object to_int(py::handle v) { return pyglue::steal(PyNumber_Long(v.ptr())); }
py::object to_str(py::handle v) { return pyglue::steal(PyObject_Str(v.ptr())); }
bool text_equals(py::handle v, const char* text) {
    return pyglue::check(PyObject_RichCompareBool(v.ptr(), py::str(text).ptr(), Py_EQ)) == 1;
}

// sum(abs(v) for v in mapping.values()): starts from the integer 0.
py::object abs_sum(py::handle mapping) {
    py::object total = py_int(0);
    auto accumulate = [&](PyObject* v) {
        py::object a = pyglue::steal(PyNumber_Absolute(v));
        total = pyglue::steal(PyNumber_Add(total.ptr(), a.ptr()));
    };
    if (PyDict_CheckExact(mapping.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) {
            py::object keep = pyglue::borrow(v);
            accumulate(keep.ptr());
        }
        return total;
    }
    py::object values = pyglue::steal(PyObject_CallMethod(mapping.ptr(), "values", nullptr));
    py::object it = pyglue::steal(PyObject_GetIter(values.ptr()));
    while (PyObject* v = PyIter_Next(it.ptr())) {
        py::object owned = pyglue::steal(v);
        accumulate(owned.ptr());
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    return total;
}

// A new dict {str(count): value} of an integer-keyed dict filled in ascending count.
py::object by_decimal_text(py::handle counts) {
    py::dict out;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(counts.ptr(), &pos, &k, &v)) pyglue::check(PyDict_SetItem(out.ptr(), to_str(k).ptr(), v));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Truncation rules

// Magnitude of a coefficient: modulus of a complex number, absolute value of a real or integer.
double magnitude(PyObject* c) { return pyglue::abs_double(c); }

py::object l1_truncate(PyObject* op, PyObject* eps_obj) {
    const double eps = pyglue::float_arg(eps_obj, "eps");
    if (eps <= 0) return pyglue::borrow(op);
    py::dict out;
    for (auto& [term, coeff] : pyglue::items(op))
        if (magnitude(coeff.ptr()) >= eps) pyglue::check(PyDict_SetItem(out.ptr(), term.ptr(), coeff.ptr()));
    return out;
}

py::object budget_truncate(PyObject* op, PyObject* budget_obj) {
    const double budget = pyglue::float_arg(budget_obj, "budget");
    if (budget <= 0) return pyglue::borrow(op);
    auto entries = pyglue::items(op);
    std::vector<double> mag(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) mag[i] = magnitude(entries[i].second.ptr());
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Ascending magnitude, ties in the operator's order; a NaN magnitude sorts last.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double x = mag[a], y = mag[b];
        if (std::isnan(x)) return false;
        if (std::isnan(y)) return true;
        return x < y;
    });
    double dropped = 0.0;
    std::size_t count = 0;
    for (std::size_t i : order) {
        dropped += mag[i];
        if (dropped > budget) break;
        ++count;
    }
    py::dict out;
    for (std::size_t k = count; k < order.size(); ++k) {
        const auto& [term, coeff] = entries[order[k]];
        pyglue::check(PyDict_SetItem(out.ptr(), term.ptr(), coeff.ptr()));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Backend access of the rotation loop
//
// The loop reaches the backend only through this type: every operation is a Python call on the
// backend object, looked up at the call, so mocks, subclasses and patched objects see exactly
// the calls the loop makes.  (A native backend that is exactly ours and unmodified could be
// served by another type with the same operations that keeps H in native form between calls.)

class PyBackend {
public:
    PyBackend(py::handle backend, py::handle occ) : backend_(pyglue::borrow(backend.ptr())), occ_(pyglue::borrow(occ.ptr())) {}

    // backend.gradient(H, G, occ)
    py::object gradient(py::handle h, py::handle g) const {
        return call("gradient", {h.ptr(), g.ptr(), occ_.ptr()});
    }
    // backend.optimal_theta(H, G, occ, n_orb)
    py::object optimal_theta(py::handle h, py::handle g, py::handle n_orb) const {
        return call("optimal_theta", {h.ptr(), g.ptr(), occ_.ptr(), n_orb.ptr()});
    }
    // backend.rotate_single(H, G, theta, max_body=None)
    py::object rotate_single(py::handle h, py::handle g, py::handle theta) const {
        py::object fn = pyglue::attr(backend_, "rotate_single");
        PyObject* args[] = {h.ptr(), g.ptr(), theta.ptr(), Py_None};
        py::object names = py::make_tuple(py::str("max_body"));
        return pyglue::steal(PyObject_Vectorcall(fn.ptr(), args, 3, names.ptr()));
    }
    // backend.majorana_real_cols(op)
    py::object real_cols(py::handle op) const { return call("majorana_real_cols", {op.ptr()}); }
    // backend.name
    py::object name() const { return pyglue::attr(backend_, "name"); }

private:
    py::object call(const char* method, std::initializer_list<PyObject*> args) const {
        py::object fn = pyglue::attr(backend_, method);
        return pyglue::steal(PyObject_Vectorcall(fn.ptr(), args.begin(), args.size(), nullptr));
    }
    py::object backend_;
    py::object occ_;
};

// ---------------------------------------------------------------------------------------------
// BLISS settings and calls into the shift module

struct BlissSettings {
    py::object mode;    // text
    py::object family;  // text
    py::object cap;     // integer or None
    py::object m_dress;
    py::object k_poly;
    py::object eps;     // float
    py::object spin;    // bool
    bool inloop = false;
    bool final = false;
};

BlissSettings read_bliss(py::handle opts) {
    BlissSettings s;
    s.mode = to_str(opt_get(opts, "bliss", py::str("off")));
    s.family = to_str(opt_get(opts, "bliss_generators", py::str("dressed")));
    py::object cap = to_int(opt_get(opts, "bliss_cap", py_int(0)));
    s.cap = pyglue::check(PyObject_RichCompareBool(cap.ptr(), py_int(0).ptr(), Py_EQ)) ? py::none() : cap;
    s.m_dress = to_int(opt_get(opts, "bliss_dress_m", py_int(1)));
    s.k_poly = to_int(opt_get(opts, "bliss_poly_k", py_int(4)));
    s.eps = to_float(opt_get(opts, "bliss_eps", py::float_(0.0)));
    s.spin = py::bool_(pyglue::truth(opt_get(opts, "bliss_spin", py::bool_(false))));
    s.inloop = text_equals(s.mode, "inloop");
    s.final = text_equals(s.mode, "final");
    return s;
}

// _bliss.build_generators(family, op, n_orb, n_elec, m_dress=, k_poly=, cap=, spin=)
py::object build_generators(const BlissSettings& s, py::handle family, py::handle op, py::handle n_orb,
                            py::handle n_elec) {
    py::object fn = pyglue::attr(module_attr("_bliss"), "build_generators");
    PyObject* args[] = {family.ptr(), op.ptr(), n_orb.ptr(), n_elec.ptr(),
                        s.m_dress.ptr(), s.k_poly.ptr(), s.cap.ptr(), s.spin.ptr()};
    py::object names = py::make_tuple(py::str("m_dress"), py::str("k_poly"), py::str("cap"), py::str("spin"));
    return pyglue::steal(PyObject_Vectorcall(fn.ptr(), args, 4, names.ptr()));
}

// _bliss.bliss_reduce(op, first, second, eps=, target_cols=)
py::object bliss_reduce(const BlissSettings& s, py::handle op, py::handle first, py::handle second,
                        py::handle target_cols) {
    py::object fn = pyglue::attr(module_attr("_bliss"), "bliss_reduce");
    PyObject* args[] = {op.ptr(), first.ptr(), second.ptr(), s.eps.ptr(), target_cols.ptr()};
    py::object names = py::make_tuple(py::str("eps"), py::str("target_cols"));
    return pyglue::steal(PyObject_Vectorcall(fn.ptr(), args, 3, names.ptr()));
}

[[noreturn]] void raise_inloop_family(const BlissSettings& s) {
    pyglue::raise(PyExc_ValueError,
                  "bliss=inloop is only downfold-energy-preserving with bliss_generators=dressed (got '" +
                      text(s.family) +
                      "'): the hterms shift family can perturb the downfolded active energy through the "
                      "external projection. Use bliss=final for the hterms family.");
}

// ---------------------------------------------------------------------------------------------
// TAMRIN.run

py::object call_kw(py::handle fn, std::initializer_list<PyObject*> positional,
                   std::initializer_list<std::pair<const char*, PyObject*>> named) {
    std::vector<PyObject*> args(positional);
    py::tuple names(named.size());
    std::size_t i = 0;
    for (const auto& [key, value] : named) {
        names[i++] = py::str(key);
        args.push_back(value);
    }
    return pyglue::steal(PyObject_Vectorcall(fn.ptr(), args.data(), positional.size(), names.ptr()));
}

py::object call(py::handle fn, std::initializer_list<PyObject*> args) {
    return pyglue::steal(PyObject_Vectorcall(fn.ptr(), args.begin(), args.size(), nullptr));
}

py::object run(PyObject* self, PyObject* problem_ptr, PyObject* backend_ptr) {
    py::handle problem(problem_ptr);
    py::object opts = pyglue::attr(self, "options");

    // 1. Step count and reference occupation.
    py::object K = to_int(opt_item(opts, "n_generators"));
    int overflow = 0;
    long long steps = PyLong_AsLongLongAndOverflow(K.ptr(), &overflow);
    if (steps == -1 && PyErr_Occurred()) pyglue::throw_current();
    if (overflow) steps = overflow > 0 ? LLONG_MAX : 0;
    py::object occ = pyglue::attr(problem, "occupied");
    PyBackend backend(backend_ptr, occ);

    // 2. BLISS settings, validated before anything is built.
    const BlissSettings bliss = read_bliss(opts);
    py::dict report;
    if (bliss.inloop && !text_equals(bliss.family, "dressed")) raise_inloop_family(bliss);

    // 3. The generator pool, built once.
    py::object kind = opt_item(opts, "generator_pool");
    py::object tol = opt_item(opts, "pool_tol");
    py::object pool = call_kw(module_attr("screened_doubles_pool"), {problem.ptr()},
                              {{"kind", kind.ptr()}, {"tol", tol.ptr()}});
    if (!pyglue::truth(pool))
        pyglue::raise(PyExc_RuntimeError,
                      "TAMRIN generator pool is empty \xe2\x80\x94 loosen pool_tol or check the active space");

    // 4. Checkpoint counts: the given ones (unconverted) and K.
    py::object given = opt_get(opts, "checkpoints");
    py::object checkpoints = pyglue::steal(PySet_New(pyglue::truth(given) ? given.ptr() : nullptr));
    pyglue::check(PySet_Add(checkpoints.ptr(), K.ptr()));

    // 5. The working operator: a copy of the Hamiltonian's term map.
    py::object H = pyglue::new_dict(pyglue::attr(pyglue::attr(problem, "hamiltonian"), "terms"));

    // 6. Trajectories and the in-loop shift generators.
    py::dict trajectory;
    py::object pair = py::none();
    if (bliss.inloop)
        pair = build_generators(bliss, py::str("dressed"), H, pyglue::attr(problem, "n_orb"),
                                pyglue::attr(problem, "n_elec"));
    py::dict lambdas;

    // 7. The rotations.
    for (long long k = 0; k < steps; ++k) {
        // Gradient of every pool generator; the first largest magnitude wins.
        py::list magnitudes;
        py::object it = pyglue::steal(PyObject_GetIter(pool.ptr()));
        while (PyObject* g = PyIter_Next(it.ptr())) {
            py::object generator = pyglue::steal(g);
            py::object grad = backend.gradient(H, generator);
            pyglue::check(PyList_Append(magnitudes.ptr(), pyglue::steal(PyNumber_Absolute(grad.ptr())).ptr()));
        }
        if (PyErr_Occurred()) pyglue::throw_current();
        py::object argmax = pyglue::attr(module_attr("np"), "argmax");
        py::object j = pyglue::steal(PyNumber_Index(call(argmax, {magnitudes.ptr()}).ptr()));
        py::object G = item(pool, j);

        py::object theta = backend.optimal_theta(H, G, pyglue::attr(problem, "n_orb"));
        H = backend.rotate_single(H, G, theta);
        py::object count = py_int(k + 1);

        if (bliss.inloop) {
            std::vector<py::object> parts = pyglue::unpack(pair, 2);
            py::object cols = backend.real_cols(H);
            H = bliss_reduce(bliss, H, parts[0], parts[1], cols);
            pyglue::check(PyDict_SetItem(lambdas.ptr(), count.ptr(), abs_sum(backend.real_cols(H)).ptr()));
        }

        // Truncation: the first rule that applies.
        py::object criterion = opt_get(opts, "trunc_criterion", py::str("l1"));
        if (text_equals(criterion, "expval")) {
            py::object tullanate = pyglue::import_from("velnor.core.tullan", "tullanate");
            py::object budget = to_float(opt_get(opts, "trunc_budget", py::float_(0.0)));
            H = call(tullanate, {H.ptr(), problem.ptr(), budget.ptr()});
        } else if (text_equals(criterion, "budget") &&
                   pyglue::check(PyObject_RichCompareBool(opt_get(opts, "trunc_budget", py::float_(0.0)).ptr(),
                                                          py_int(0).ptr(), Py_GT))) {
            py::object budget = to_float(opt_item(opts, "trunc_budget"));
            H = call(module_attr("_budget_truncate"), {H.ptr(), budget.ptr()});
        } else {
            py::object eps = opt_item(opts, "trunc_eps");
            if (pyglue::truth(eps)) H = call(module_attr("_l1_truncate"), {H.ptr(), eps.ptr()});
        }

        // Checkpoint: project and solve exactly.
        if (pyglue::check(PySet_Contains(checkpoints.ptr(), count.ptr()))) {
            py::object P = call(module_attr("downfold_to_active"), {H.ptr(), problem.ptr()});
            py::object n_spinorb = mul(py_int(2), pyglue::attr(problem, "n_act"));
            py::object E = call(module_attr("fci_energy"),
                                {P.ptr(), n_spinorb.ptr(), pyglue::attr(problem, "n_act_elec").ptr()});
            pyglue::check(PyDict_SetItem(trajectory.ptr(), count.ptr(), E.ptr()));
        }
    }

    // 8.-9. The final projection and the energy at count K.
    py::object eff = call(module_attr("downfold_to_active"), {H.ptr(), problem.ptr()});
    PyObject* at_k = PyDict_GetItemWithError(trajectory.ptr(), K.ptr());
    if (!at_k && PyErr_Occurred()) pyglue::throw_current();
    py::object energy = at_k ? pyglue::borrow(at_k) : py::none();

    // 10. The BLISS end step.
    if (bliss.final) {
        py::object cols_before = backend.real_cols(eff);
        py::object lambda_before = abs_sum(cols_before);
        py::object final_pair = build_generators(bliss, bliss.family, eff, pyglue::attr(problem, "n_act"),
                                                 pyglue::attr(problem, "n_act_elec"));
        std::vector<py::object> parts = pyglue::unpack(final_pair, 2);
        eff = bliss_reduce(bliss, eff, parts[0], parts[1], cols_before);
        Py_ssize_t n_shift = PyObject_Length(parts[0].ptr());
        if (n_shift < 0) pyglue::throw_current();
        report["mode"] = py::str("final");
        report["generators"] = bliss.family;
        report["n_shift_gens"] = py::int_(n_shift);
        report["lambda_before"] = lambda_before;
        report["lambda_after"] = abs_sum(backend.real_cols(eff));
    } else if (bliss.inloop) {
        report["mode"] = py::str("inloop");
        report["generators"] = bliss.family;
        report["lambda_final"] = call(pyglue::attr(module_attr("_bliss"), "lcu_one_norm"), {eff.ptr()});
        report["lambda_trajectory"] = by_decimal_text(lambdas);
    }

    // 11. Observables.
    py::dict observables;
    observables["n_generators"] = K;
    Py_ssize_t pool_size = PyObject_Length(pool.ptr());
    if (pool_size < 0) pyglue::throw_current();
    observables["pool_size"] = py::int_(pool_size);
    observables["trajectory"] = by_decimal_text(trajectory);
    if (PyDict_GET_SIZE(report.ptr()) > 0) observables["bliss"] = report;

    // 12. The result record.
    py::object backend_name = backend.name();
    py::object e_ref = pyglue::attr(problem, "e_ref");
    return call_kw(module_attr("Result"), {},
                   {{"method", py::str("tamrin").ptr()},
                    {"backend", backend_name.ptr()},
                    {"effective_hamiltonian", eff.ptr()},
                    {"energy", energy.ptr()},
                    {"reference_energy", e_ref.ptr()},
                    {"observables", observables.ptr()}});
}

void module_body(py::module_ m);

}  // namespace

VELNOR_MODULE(tamrin, "velnor.methods.tamrin",
              "TAMRIN, the closed-form unitary downfolding method: a greedy sequence of exact "
              "single-generator rotations of the full Hamiltonian, truncation after every rotation, "
              "projection onto the active space, optional BLISS shifts.",
              module_body)

namespace {

py::dict annotations(std::initializer_list<std::pair<const char*, py::object>> entries) {
    py::dict d;
    for (const auto& [k, v] : entries) d[py::str(k)] = v;
    return d;
}

void module_body(py::module_ m) {
    using pyglue::arg;
    g_state = &velnor_module_state_;

    m.attr("np") = pyglue::import("numpy");
    py::object Method = pyglue::import_from("velnor.methods.base", "Method");
    py::object Result = pyglue::import_from("velnor.methods.base", "Result");
    m.attr("Method") = Method;
    m.attr("Result") = Result;
    py::object Backend = pyglue::import_from("velnor.backends.base", "Backend");
    py::object FermionOp = pyglue::import_from("velnor.backends.base", "FermionOp");
    m.attr("Backend") = Backend;
    m.attr("FermionOp") = FermionOp;
    m.attr("downfold_to_active") = pyglue::import_from("velnor.downfold.projector", "downfold_to_active");
    m.attr("_bliss") = pyglue::import("velnor.downfold.bliss");
    m.attr("fci_energy") = pyglue::import_from("velnor.core.analysis", "fci_energy");
    m.attr("screened_doubles_pool") = pyglue::import_from("velnor.core.amplitudes", "screened_doubles_pool");

    py::object run_fn = pyglue::function(
        kModule, "TAMRIN.run", {arg("self"), arg("problem"), arg("backend")},
        [](Args a) { return run(a[0], a[1], a[2]); },
        "Downfold `problem` with K = options['n_generators'] greedy rotations on `backend`.\n\n"
        "Each step evaluates the gradient of every pool generator, rotates by the first one of\n"
        "largest magnitude at its optimal angle (no body cap), optionally applies the in-loop BLISS\n"
        "shift, truncates (trunc_criterion: \"l1\", \"budget\" or \"expval\"), and at checkpoint counts\n"
        "projects onto the active space and solves exactly.  Returns a Result whose effective\n"
        "Hamiltonian is the final projection and whose energy is the exact energy at count K.");
    run_fn.attr("__annotations__") = annotations({{"backend", Backend}, {"return", Result}});

    pyglue::Members members;
    members.emplace_back("name", py::str("tamrin"));
    members.emplace_back("run", run_fn);
    m.attr("TAMRIN") = pyglue::make_class(
        kModule, "TAMRIN", py::make_tuple(Method), members,
        "Closed-form unitary downfolding: greedy exact single-generator rotations of the full\n"
        "Hamiltonian, then projection onto the active space.");

    py::object l1 = pyglue::function(
        kModule, "_l1_truncate", {arg("op"), arg("eps")}, [](Args a) { return l1_truncate(a[0], a[1]); },
        "Flat threshold: `op` itself when eps <= 0, otherwise a new mapping of the terms whose\n"
        "coefficient magnitude is at least eps, in op's order.");
    l1.attr("__annotations__") = annotations({{"op", FermionOp}, {"eps", py::reinterpret_borrow<py::object>(
                                                                              reinterpret_cast<PyObject*>(&PyFloat_Type))},
                                              {"return", FermionOp}});
    m.attr("_l1_truncate") = l1;

    py::object budget = pyglue::function(
        kModule, "_budget_truncate", {arg("op"), arg("budget")},
        [](Args a) { return budget_truncate(a[0], a[1]); },
        "Cumulative l1 budget (hartree): `op` itself when budget <= 0, otherwise the longest run of\n"
        "smallest terms whose magnitudes sum to at most the budget is dropped; the kept terms are\n"
        "returned in ascending order of magnitude (ties in op's order).");
    budget.attr("__annotations__") =
        annotations({{"op", FermionOp},
                     {"budget", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type))},
                     {"return", FermionOp}});
    m.attr("_budget_truncate") = budget;
}

}  // namespace
