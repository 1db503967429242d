// velnor.methods.kessary: the projective unitary coupled-cluster downfolding method KESSARY.
//
// KESSARY folds the external orbitals with one unitary similarity transform
// H -> e^{-sigma} H e^{sigma}, sigma = sum_mu theta_mu A_mu over the anti-Hermitian doubles
// A_mu = tau_mu - tau_mu^dagger of the screened pool, projects the result onto the active space
// and solves it exactly (for the spin the problem names).  The amplitudes are seeded at -t2 from
// the coupled-cluster (or MP2) doubles and, when the residual tolerance is positive, re-solved by
// a Jacobi iteration on the projective residuals r_mu = <HF| tau_mu^dagger H-bar |HF>:
//
//     theta_mu <- theta_mu + damping * r_mu / max(|Delta_mu|, 1e-3)   (sign of Delta_mu kept)
//
// with Delta_mu the Moller-Plesset orbital-energy denominator of the excitation.
//
// The seed.  The pool's excitation tau = a+_a a+_b a_i a_j holds its annihilators in the reverse
// of the cluster operator's order (a_j a_i), so -t2 tau is the coupled-cluster double itself: the
// one-shot fold is the unitary fold of the doubles, and the projective solve starts next to its
// root (it converges to -t2 within a few per cent; twice the amplitude would start it at twice
// the root and fold one-shot to above the unfolded energy).  The seed table holds t2.
//
// The step adds r/Delta because of the sign with which the host value rule counts the diagonal
// two-body terms that dominate the residual (their coefficient, where the exact value is its
// negative).  The solve therefore reads every residual by that rule itself, from the product
// that backend.multiply returns, instead of asking the backend for a reference value: the
// host backends give the same numbers either way, and a backend whose reference values are exact
// converges to the same amplitudes instead of diverging.  A residual or amplitude that stops
// being finite ends the solve with a RuntimeError naming the iteration.
//
// Everything `run` and the solve use from other modules (the pool builder, the projector, the
// exact solver, NumPy, the result record, and this module's own helpers) is looked up on this
// module when it is used, and every backend operation on the backend object, so a monkeypatched
// collaborator or an overriding backend subclass is the one that runs.
#include "pyglue/pyops.hpp"
#include "methods/amplitude_array.hpp"
#include "methods/method_kit.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyglue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

using pyglue::Args;
using namespace pyglue::ops;
using namespace method_kit;

namespace {

constexpr const char* kModule = "velnor.methods.kessary";
// Denominators below this magnitude are floored to it (keeping their sign; zero counts as +).
constexpr double kDenominatorFloor = 1e-3;
// Cluster-generator coefficients of this magnitude or less are dropped.
constexpr double kCombineCut = 1e-14;

py::object call(py::handle fn, std::initializer_list<py::handle> args) { return pyglue::call(fn, args); }

bool py_equals(PyObject* a, PyObject* b) { return pyglue::check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1; }

Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) pyglue::throw_current();
    return n;
}

// float(np.linalg.norm(values))
py::object euclidean_norm(py::handle values) {
    py::object norm = pyglue::attr(pyglue::attr(pyglue::module_attr("np"), "linalg"), "norm");
    return to_float(call(norm, {values.ptr()}));
}

// ---------------------------------------------------------------------------------------------
// Generator bookkeeping

// The creation modes of one term, each element unpacked as a (mode, action) pair.
std::vector<py::object> creation_modes(PyObject* term) {
    std::vector<py::object> modes;
    py::object it = pyglue::steal(PyObject_GetIter(term));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object owned = pyglue::steal(item);
        py::object pair[2];
        pyglue::unpack(item, 2, pair);
        if (equals(pair[1], 1)) modes.push_back(pair[0]);
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    return modes;
}

py::object excitation_term(PyObject* A, PyObject* occ) {
    pyglue::check_exact(occ, &PySet_Type, "occ");
    py::object it = pyglue::steal(PyObject_GetIter(A));
    while (PyObject* t = PyIter_Next(it.ptr())) {
        py::object term = pyglue::steal(t);
        std::vector<py::object> modes = creation_modes(term.ptr());
        if (modes.empty()) continue;
        bool external = std::none_of(modes.begin(), modes.end(), [&](const py::object& m) {
            return pyglue::check(PySet_Contains(occ, m.ptr())) == 1;
        });
        if (external) return term;
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    return py::none();
}

py::object adjoint_term(PyObject* term) {
    pyglue::check_exact(term, &PyTuple_Type, "term");
    const Py_ssize_t n = PyTuple_GET_SIZE(term);
    py::tuple adjoint(n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::object pair[2];
        pyglue::unpack(PyTuple_GET_ITEM(term, n - 1 - k), 2, pair);
        py::object flipped = sub(py_int(1), pair[1]);
        adjoint[k] = py::make_tuple(pair[0], flipped);
    }
    py::dict out;
    out[adjoint] = pyglue::steal(PyComplex_FromDoubles(1.0, 0.0));
    return out;
}

py::object combine(PyObject* gens, PyObject* coeffs) {
    pyglue::check_exact(gens, &PyList_Type, "gens");
    py::dict acc;
    py::object zero = py::float_(0.0);
    py::object git = pyglue::steal(PyObject_GetIter(gens));
    py::object cit = pyglue::steal(PyObject_GetIter(coeffs));
    while (true) {
        PyObject* g = PyIter_Next(git.ptr());
        if (!g) break;
        py::object gen = pyglue::steal(g);
        PyObject* c = PyIter_Next(cit.ptr());
        if (!c) break;
        py::object coeff = pyglue::steal(c);
        // A NumPy scalar amplitude is used as the plain float of the same value, so the
        // generator's coefficients are plain complex numbers that every backend reads directly.
        if (PyFloat_Check(coeff.ptr()) && !PyFloat_CheckExact(coeff.ptr()))
            coeff = pyglue::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(coeff.ptr())));
        if (py_equals(coeff.ptr(), zero.ptr())) continue;
        pyglue::for_each_item(gen.ptr(), [&](PyObject* term, PyObject* value) {
            PyObject* prev = PyDict_GetItemWithError(acc.ptr(), term);
            if (!prev && PyErr_Occurred()) pyglue::throw_current();
            py::object keep = prev ? pyglue::borrow(prev) : zero;
            py::object product = pyglue::steal(PyNumber_Multiply(coeff.ptr(), value));
            pyglue::check(PyDict_SetItem(acc.ptr(), term, add(keep, product).ptr()));
        });
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    py::dict out;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(acc.ptr(), &pos, &k, &v))
        if (pyglue::abs_greater(v, kCombineCut)) pyglue::check(PyDict_SetItem(out.ptr(), k, v));
    return out;
}

py::object amplitude_lookup(PyObject* problem, PyObject* kind) {
    pyglue::check_exact(kind, &PyUnicode_Type, "kind");
    py::dict table;
    if (equals(kind, "all_doubles")) return table;
    py::object compute_t2 = pyglue::import_from("velnor.core.amplitudes", "compute_t2");
    py::object t2 = call(compute_t2, {problem, kind});
    method_kit::AmplitudeArray amps(t2, pyglue::import("numpy"));
    const long long nocc = amps.n_occ(), nvir = amps.n_vir();
    for (long long i = 0; i < nocc; ++i)
        for (long long j = 0; j < nocc; ++j)
            for (long long a = 0; a < nvir; ++a)
                for (long long b = 0; b < nvir; ++b) {
                    const double value = amps.at(i, j, a, b);
                    py::tuple key = py::make_tuple(py::make_tuple(2 * (nocc + a), 1),
                                                   py::make_tuple(2 * (nocc + b) + 1, 1),
                                                   py::make_tuple(2 * i, 0), py::make_tuple(2 * j + 1, 0));
                    table[key] = py::float_(value);
                }
    return table;
}

// ---------------------------------------------------------------------------------------------
// Projective solve

py::object mp_denominator(PyObject* excit_term, PyObject* eps) {
    pyglue::check_exact(excit_term, &PyTuple_Type, "excit_term");
    std::vector<py::object> creations, annihilations;
    const Py_ssize_t n = PyTuple_GET_SIZE(excit_term);
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::object pair[2];
        pyglue::unpack(PyTuple_GET_ITEM(excit_term, k), 2, pair);
        if (equals(pair[1], 1))
            creations.push_back(pair[0]);
        else if (equals(pair[1], 0))
            annihilations.push_back(pair[0]);
    }
    py::object two = py_int(2);
    auto energy_sum = [&](const std::vector<py::object>& modes) {
        py::object total = py_int(0);
        for (const auto& p : modes) total = add(total, item(eps, floordiv(p, two)));
        return total;
    };
    py::object e_vir = energy_sum(creations);
    py::object e_occ = energy_sum(annihilations);
    return to_float(sub(e_vir, e_occ));
}

// The set of occupied spin-orbitals, read once for the residual rule: its small integer
// members directly, anything else through the set itself.
class Occupation {
public:
    explicit Occupation(PyObject* occ) : occ_(pyglue::steal(PySet_New(occ))) {
        py::object it = pyglue::steal(PyObject_GetIter(occ_.ptr()));
        while (PyObject* m = PyIter_Next(it.ptr())) {
            py::object owned = pyglue::steal(m);
            if (!PyLong_CheckExact(m)) {
                all_ints_ = false;
                continue;
            }
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(m, &overflow);
            if (overflow)
                all_ints_ = false;
            else
                modes_.insert(v);
        }
        if (PyErr_Occurred()) pyglue::throw_current();
    }
    bool contains(long long mode) const {
        if (modes_.count(mode)) return true;
        if (all_ints_) return false;
        py::object m = py_int(mode);
        return pyglue::check(PySet_Contains(occ_.ptr(), m.ptr())) == 1;
    }

private:
    py::object occ_;
    std::unordered_set<long long> modes_;
    bool all_ints_ = true;
};

// Whether a term counts in the host reference-determinant value: the constant term, and every
// term whose sorted creation modes equal its sorted annihilation modes, all of them occupied.
// Pairs with an action other than 0 or 1 count on neither side.
bool diagonal_on(PyObject* term, const Occupation& occ, std::vector<long long>& cre,
                 std::vector<long long>& ann) {
    cre.clear();
    ann.clear();
    pyglue::for_each_ladder(term, [&](long long mode, long long action) {
        if (action == 1)
            cre.push_back(mode);
        else if (action == 0)
            ann.push_back(mode);
    });
    if (cre.size() != ann.size()) return false;
    std::sort(cre.begin(), cre.end());
    std::sort(ann.begin(), ann.end());
    if (cre != ann) return false;
    return std::all_of(cre.begin(), cre.end(), [&](long long m) { return occ.contains(m); });
}

// The real part of the host reference-determinant value of `product`: the sum, in the
// product's order from complex zero, of the coefficients of the terms that count.
double host_value(PyObject* product, const Occupation& occ) {
    double total = 0.0;
    std::vector<long long> cre, ann;
    pyglue::for_each_item(product, [&](PyObject* term, PyObject* coeff) {
        if (!diagonal_on(term, occ, cre, ann)) return;
        double re;
        if (PyComplex_Check(coeff))
            re = PyComplex_RealAsDouble(coeff);
        else if (PyFloat_Check(coeff))
            re = PyFloat_AS_DOUBLE(coeff);
        else
            re = pyglue::to_complex(coeff).real;
        if (re == -1.0 && PyErr_Occurred()) pyglue::throw_current();
        total = total + re;
    });
    return total;
}

[[noreturn]] void raise_not_finite(const char* what, long long it) {
    pyglue::raise(PyExc_RuntimeError, std::string("KESSARY projective solve: ") + what +
                                          " not finite at iteration " + std::to_string(it));
}

// numpy.sign of a number that is not NaN.
double sign(double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0; }

bool all_finite(const double* v, py::ssize_t n) {
    return std::all_of(v, v + n, [](double x) { return std::isfinite(x); });
}

// Delta-tilde: _mp_denominator of every excitation term, floored to +-1e-3 where its magnitude is
// smaller (numpy.sign(Delta + 1e-30) * 1e-3).
std::vector<double> floored_denominators(PyObject* excit_terms, py::handle eps) {
    std::vector<double> safe;
    py::object denominator = pyglue::module_attr("_mp_denominator");
    py::object it = pyglue::steal(PyObject_GetIter(excit_terms));
    while (PyObject* e = PyIter_Next(it.ptr())) {
        py::object term = pyglue::steal(e);
        const double d = PyFloat_AsDouble(call(denominator, {term, eps}).ptr());
        if (d == -1.0 && PyErr_Occurred()) pyglue::throw_current();
        safe.push_back(std::fabs(d) < kDenominatorFloor ? sign(d + 1e-30) * kDenominatorFloor : d);
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    return safe;
}

// The de-excitation probe of every excitation term, _adjoint_term(term).
std::vector<py::object> residual_probes(PyObject* excit_terms) {
    std::vector<py::object> probes;
    py::object adjoint = pyglue::module_attr("_adjoint_term");
    py::object it = pyglue::steal(PyObject_GetIter(excit_terms));
    while (PyObject* e = PyIter_Next(it.ptr())) {
        py::object term = pyglue::steal(e);
        probes.push_back(call(adjoint, {term}));
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    return probes;
}

py::object projective_solve(Args a) {
    PyObject *problem = a[0], *backend = a[1], *gens = a[2], *excit_terms = a[3], *occ = a[4], *theta_in = a[5],
             *tol = a[6];
    py::object n_comm = pyglue::int_arg(a[7], "n_comm");
    const long long max_iter = pyglue::int_arg_ll(a[8], "max_iter");
    const double damping = pyglue::float_arg(a[9], "damping");
    py::object np = pyglue::module_attr("np");
    py::object float64 = pyglue::attr(np, "float64");

    // Preparation: orbital energies, the Hamiltonian copy, floored denominators, probes.
    py::object eps_raw = item(pyglue::attr(problem, "extras"), "eps");
    py::object eps = pyglue::call(pyglue::attr(np, "asarray"), {eps_raw}, {{"dtype", float64}});
    py::object H0 = pyglue::new_dict(pyglue::attr(pyglue::attr(problem, "hamiltonian"), "terms"));
    const std::vector<double> safe = floored_denominators(excit_terms, eps);
    const std::vector<py::object> probes = residual_probes(excit_terms);
    py::list history;
    py::array_t<double> theta =
        py::array_t<double>(pyglue::call(pyglue::attr(np, "array"), {theta_in}, {{"dtype", float64}}));
    if (theta.ndim() != 1)
        pyglue::raise(PyExc_ValueError, "theta must be one-dimensional, got " + std::to_string(theta.ndim()) +
                                            " dimensions");
    // One amplitude per residual, checked before any transform: a mismatch would otherwise fold a
    // generator with the wrong amplitudes and pass unnoticed when the first residual converges.
    if (static_cast<std::size_t>(theta.size()) != probes.size())
        pyglue::raise(PyExc_ValueError, "theta has " + std::to_string(theta.size()) + " amplitudes for " +
                                            std::to_string(probes.size()) + " residuals");
    long long it = 0;
    if (max_iter >= 1 && !all_finite(theta.data(), theta.size())) raise_not_finite("the starting amplitudes are", 1);

    const Occupation occupation(occ);
    const BackendProxy ops(backend);
    const py::object hook = pyglue::progress_hook();
    while (it < max_iter) {
        ++it;
        py::object sigma = call(pyglue::module_attr("_combine"), {gens, theta.ptr()});
        py::object hbar = ops.similarity_transform(H0, sigma, n_comm, py::none());
        std::vector<double> r;
        r.reserve(probes.size());
        for (const auto& probe : probes) {
            py::object product = ops.multiply(probe, hbar);
            r.push_back(host_value(product.ptr(), occupation));
            if (!std::isfinite(r.back())) raise_not_finite("a residual is", it);
        }
        py::array_t<double> residual(static_cast<py::ssize_t>(r.size()));
        std::copy(r.begin(), r.end(), residual.mutable_data());
        py::object rnorm = euclidean_norm(residual);
        pyglue::check(PyList_Append(history.ptr(), rnorm.ptr()));
        if (!hook.is_none()) {
            char buf[64];
            std::snprintf(buf, sizeof buf, ": |residual| %.3e", PyFloat_AsDouble(rnorm.ptr()));
            if (PyErr_Occurred()) pyglue::throw_current();
            pyglue::progress(hook, "KESSARY iteration " + std::to_string(it) + buf);
        }
        if (pyglue::check(PyObject_RichCompareBool(rnorm.ptr(), tol, Py_LT))) break;
        py::array_t<double> next(theta.size());
        const double* t = theta.data();
        double* out = next.mutable_data();
        for (std::size_t k = 0; k < r.size(); ++k) out[k] = t[k] + (damping * r[k]) / safe[k];
        if (!all_finite(out, next.size())) raise_not_finite("an amplitude is", it);
        theta = next;
    }
    return py::make_tuple(theta, history, py::int_(it));
}

// ---------------------------------------------------------------------------------------------
// KESSARY.run

py::object run(PyObject* self, PyObject* problem_ptr, PyObject* backend_ptr) {
    py::handle problem(problem_ptr);
    const Options opts = Options::of(self);
    py::object occ = pyglue::attr(problem, "occupied");
    const BackendProxy backend(backend_ptr);

    // Doubles only.
    if (!py_equals(int_of(opts.get("kessary_order", py_int(2))).ptr(), py_int(2).ptr()))
        pyglue::raise(PyExc_NotImplementedError,
                      "KESSARY v0.1 supports doubles only (kessary_order=2); got kessary_order=" +
                          text(opts.get("kessary_order")));

    // The pool, then the seed table of the same amplitude kind.
    py::object kind = opts.get("generator_pool", py::str("mp2_screened"));
    py::object pool = pyglue::call(pyglue::module_attr("screened_doubles_pool"), {problem}, {{"kind", kind}, {"tol", opts["pool_tol"]}});
    if (!pyglue::truth(pool))
        pyglue::raise(PyExc_RuntimeError,
                      "KESSARY generator pool is empty \xe2\x80\x94 loosen pool_tol or check the active space");
    py::object amp_lookup =
        call(pyglue::module_attr("_amplitude_lookup"), {problem, opts.get("generator_pool", py::str("mp2_screened"))});

    // The generators with an excitation branch, their terms and seeds (-t2).
    py::list unit_gens, excit_terms, seed;
    {
        py::object excitation = pyglue::module_attr("_excitation_term");
        py::object zero = py::float_(0.0);
        py::object it = pyglue::steal(PyObject_GetIter(pool.ptr()));
        while (PyObject* item_ptr = PyIter_Next(it.ptr())) {
            py::object A = pyglue::steal(item_ptr);
            py::object e_term = call(excitation, {A, occ});
            if (e_term.is_none()) continue;
            unit_gens.append(A);
            excit_terms.append(e_term);
            py::object value = pyglue::call_method(amp_lookup, "get", {e_term, zero});
            seed.append(pyglue::steal(PyNumber_Negative(value.ptr())));
        }
        if (PyErr_Occurred()) pyglue::throw_current();
    }
    if (PyList_GET_SIZE(unit_gens.ptr()) == 0)
        pyglue::raise(PyExc_RuntimeError, "KESSARY: no external excitation generators in the pool");

    py::object np = pyglue::module_attr("np");
    py::object theta = pyglue::call(pyglue::attr(np, "array"), {seed}, {{"dtype", pyglue::attr(np, "float64")}});
    py::object residual_tol = opts.get("kessary_residual_tol", py::float_(0.0));
    if (!pyglue::truth(residual_tol)) residual_tol = py::float_(0.0);
    residual_tol = float_of(residual_tol);
    py::object n_comm = int_of(opts.get("kessary_bch_order", py_int(6)));

    // The projective solve, or the seeds as they are.
    py::object history = py::list();
    py::object n_iter = py_int(0);
    if (PyFloat_AS_DOUBLE(residual_tol.ptr()) > 0) {
        py::object solved = pyglue::call(pyglue::module_attr("_projective_solve"),
                                         {problem, backend_ptr, unit_gens, excit_terms, occ, theta, residual_tol},
                                         {{"n_comm", n_comm}});
        std::vector<py::object> parts = pyglue::unpack(solved, 3);
        theta = parts[0];
        history = parts[1];
        n_iter = parts[2];
    }

    // The final fold, projection and exact solve.
    py::object sigma = call(pyglue::module_attr("_combine"), {unit_gens, theta});
    py::object H = pyglue::new_dict(pyglue::attr(pyglue::attr(problem, "hamiltonian"), "terms"));
    py::object hbar = backend.similarity_transform(H, sigma, n_comm, py::none());
    py::object effective = call(pyglue::module_attr("downfold_to_active"), {hbar, problem});
    py::object energy = py::none();
    if (bool_of(opts.get("solve_fci", py::bool_(true)))) energy = method_kit::exact_energy(effective, problem);

    py::object backend_name = backend.name();
    py::object e_ref = pyglue::attr(problem, "e_ref");
    py::list residuals;
    {
        py::object it = pyglue::steal(PyObject_GetIter(history.ptr()));
        while (PyObject* v = PyIter_Next(it.ptr())) {
            py::object owned = pyglue::steal(v);
            residuals.append(float_of(owned));
        }
        if (PyErr_Occurred()) pyglue::throw_current();
    }
    py::dict observables;
    observables["pool_size"] = py::int_(length(pool));
    observables["n_amplitudes"] = py::int_(PyList_GET_SIZE(unit_gens.ptr()));
    observables["seed_norm"] = euclidean_norm(seed);
    observables["theta_norm"] = euclidean_norm(theta);
    observables["projective_iterations"] = n_iter;
    observables["residual_history"] = residuals;
    const Py_ssize_t n_res = PyList_GET_SIZE(residuals.ptr());
    observables["final_residual"] = n_res ? pyglue::borrow(PyList_GET_ITEM(residuals.ptr(), n_res - 1)) : py::none();

    py::str method("kessary");
    return make_result({method, backend_name, effective, energy, e_ref, observables});
}

void module_body(py::module_ m);

}  // namespace

VELNOR_MODULE(kessary, "velnor.methods.kessary",
              "KESSARY, the projective unitary coupled-cluster downfolding method: one similarity "
              "transform by a sum of anti-Hermitian doubles whose amplitudes solve the projective "
              "residual equations, projection onto the active space and an exact solve.",
              module_body)

namespace {

void module_body(py::module_ m) {
    using pyglue::arg;

    m.attr("np") = pyglue::import("numpy");
    const Platform platform = bind_platform(m, kDownfolding);
    m.attr("screened_doubles_pool") = pyglue::import_from("velnor.core.amplitudes", "screened_doubles_pool");

    make_method_class(
        m, platform, kModule, "KESSARY", "kessary", run,
        "Downfold `problem` by one similarity transform with amplitudes from the projective solve.\n\n"
        "The pool is options['generator_pool'] screened at options['pool_tol']; amplitudes are\n"
        "seeded at -t2 and, when kessary_residual_tol > 0, re-solved until the residual norm is\n"
        "below it (at most 50 iterations).  The transformed Hamiltonian is projected onto the active\n"
        "space and, when solve_fci holds, solved exactly (the state of problem.spin_2s).",
        "Projective unitary coupled-cluster downfolding: amplitudes of the screened doubles solved\n"
        "from the projective residuals, one similarity transform, projection onto the active space.");

    m.attr("_excitation_term") = pyglue::function(
        kModule, "_excitation_term", {arg("A"), arg("occ")}, [](Args a) { return excitation_term(a[0], a[1]); },
        "The first term of generator `A` that creates electrons only outside `occ` (a set): the key\n"
        "object itself, or None when no term qualifies.  Terms without a creation operator are skipped.\n\n"
        "    _excitation_term({((6, 1), (9, 1), (0, 0), (3, 0)): 1, ((3, 1), (0, 1), (9, 0), (6, 0)): -1},\n"
        "                     {0, 1, 2, 3})  ->  ((6, 1), (9, 1), (0, 0), (3, 0))");
    m.attr("_amplitude_lookup") = pyglue::function(
        kModule, "_amplitude_lookup", {arg("problem"), arg("kind")},
        [](Args a) { return amplitude_lookup(a[0], a[1]); },
        "Seed table {excitation term: t2[i, j, a, b]} of every opposite-spin double of the\n"
        "compute_t2(problem, kind) amplitudes, i, j, a, b ascending (b fastest); empty for\n"
        "\"all_doubles\", which computes nothing.");
    m.attr("_combine") = pyglue::function(
        kModule, "_combine", {arg("gens"), arg("coeffs")}, [](Args a) { return combine(a[0], a[1]); },
        "sigma = sum_mu coeffs[mu] * gens[mu] as a new mapping: pairs taken up to the shorter of the\n"
        "two, zero coefficients skipped, terms in order of first insertion, terms of magnitude 1e-14\n"
        "or less dropped.");
    m.attr("_mp_denominator") = pyglue::function(
        kModule, "_mp_denominator", {arg("excit_term"), arg("eps")},
        [](Args a) { return mp_denominator(a[0], a[1]); },
        "Orbital-energy denominator of one excitation term: sum of eps[p // 2] over its creation modes\n"
        "minus the same sum over its annihilation modes, as a float.");
    m.attr("_projective_solve") = pyglue::function(
        kModule, "_projective_solve",
        {arg("problem"), arg("backend"), arg("gens"), arg("excit_terms"), arg("occ"), arg("theta"), arg("tol"),
         arg("n_comm", py_int(6)), arg("max_iter", py_int(50)), arg("damping", py::float_(1.0))},
        [](Args a) { return projective_solve(a); },
        "Jacobi iteration on the projective residuals r_mu = <HF| tau_mu^dagger H-bar |HF>.\n\n"
        "Each iteration transforms the Hamiltonian by sigma(theta) (n_comm nested commutators, no body\n"
        "cap), reads every residual by the host reference-determinant rule from\n"
        "backend.multiply(probe, hbar), and stops when the residual norm is below `tol`; otherwise\n"
        "theta += damping * r / Delta with the floored denominators.  Returns (theta, history, it).\n"
        "Raises RuntimeError when a residual or an amplitude is not finite.");
    m.attr("_adjoint_term") = pyglue::function(
        kModule, "_adjoint_term", {arg("term")}, [](Args a) { return adjoint_term(a[0]); },
        "The adjoint of one term as a one-term mapping with coefficient 1+0j: the term reversed, every\n"
        "action flipped.\n\n"
        "    _adjoint_term(((6, 1), (9, 1), (0, 0), (3, 0)))  ->  {((3, 1), (0, 1), (9, 0), (6, 0)): (1+0j)}");
}

}  // namespace
