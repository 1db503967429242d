// velnor.methods.selvo: the double unitary coupled-cluster downfolding method SELVO and its fold
// generator.
//
// SELVO folds the CCSD doubles of one amplitude band into a single anti-Hermitian generator
//     sigma = sum amp (A - A^dagger),   amp = -t2[i, j, a, b],
// over the opposite-spin doubles A = a+_{2(nocc+a)} a+_{2(nocc+b)+1} a_{2i} a_{2j+1} that pass a
// window filter (by default: all four orbitals outside the active window) and whose |2 t2| lies
// in [band_lo, band_hi).  One truncated similarity transform e^{-sigma} H e^{sigma} (n_comm
// nested commutators, body cap max_body) on the backend, the projection onto the active space
// and its exact solve (for the spin the problem names) follow.  When nothing is folded the bare
// Hamiltonian is projected and a runtime warning says so; a fold that raises the reference value
// by more than 5 mHa warns too.
//
// The amplitude.  A's annihilators stand in the order a_i a_j, the reverse of the cluster
// operator's a_j a_i, so amp A = t2 a+_a a+_b a_j a_i: sigma = T2 - T2^dagger with the
// coupled-cluster doubles as the cluster operator holds them (twice that amplitude would double
// the first-order fold and land above the unfolded energy).  The band keeps the screen of the
// generator pool, |2 t2|.
//
// The reference value.  dE_hf_mHa and the rise warning compare the exact values
// <HF|H|HF> and <HF|H-bar|HF> (method_kit::exact_reference_value), not the backend's
// hf_expectation: the host backends' rule drops the reordering sign of two- and three-body
// diagonal terms, which turns a fold that lowers the reference energy into one that seems to
// raise it.
//
// sigma is written out directly in normal order: the excitation term with its creators and its
// annihilators each in descending modes, sign s = (-1)^(swaps), coefficient s amp, then the
// de-excitation term with -s amp.  This is the term map that OpenFermion's operator arithmetic
// and normal ordering give for the same sum, including its rule that a coefficient below 1e-8
// in magnitude is no term at all.
//
// Every collaborator (the amplitude solver, _build_sigma itself, the projector, the exact
// solver, the warnings module, the result record) is looked up on this module when used, and
// every backend operation on the backend object.
#include "methods/amplitude_array.hpp"
#include "methods/method_kit.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <string>

using pyglue::Args;
using pyglue::Kw;

namespace {

using method_kit::annotations;

constexpr const char* kModule = "velnor.methods.selvo";
// OpenFermion's operator sums drop coefficients below this magnitude (its EQ_TOLERANCE).
constexpr double kOperatorTolerance = 1e-8;
// A fold that raises the reference value by more than this (hartree) is reported.
constexpr double kRiseLimit = 0.005;

// ---------------------------------------------------------------------------------------------
// The fold generator

py::object ladder_term(int p, int q, int r, int s) {
    return py::make_tuple(py::make_tuple(p, 1), py::make_tuple(q, 1), py::make_tuple(r, 0), py::make_tuple(s, 0));
}

py::object build_sigma(PyObject* t2, PyObject* n_core_obj, PyObject* n_act_obj, PyObject* band_lo_obj,
                       PyObject* band_hi_obj, PyObject* externals_only_obj) {
    const long long n_core = pyglue::int_arg_ll(n_core_obj, "n_core");
    const long long n_act = pyglue::int_arg_ll(n_act_obj, "n_act");
    const double band_lo = pyglue::float_arg(band_lo_obj, "band_lo");
    const double band_hi = pyglue::float_arg(band_hi_obj, "band_hi");
    const bool externals_only = pyglue::truth(externals_only_obj);

    pyglue::import("openfermion");  // the generator's operator algebra is OpenFermion's
    method_kit::AmplitudeArray amps(t2, pyglue::module_attr("np"));
    const long long n_occ = amps.n_occ(), n_vir = amps.n_vir();
    const long long lo_act = n_core, hi_act = n_core + n_act;
    auto in_window = [&](long long spatial) { return lo_act <= spatial && spatial < hi_act; };
    auto internal = [&](long long mode) { return 2 * lo_act <= mode && mode < 2 * hi_act; };

    py::dict sigma;
    long long n_folded = 0;
    double l1_kept = 0.0;
    for (long long i = 0; i < n_occ; ++i)
        for (long long j = 0; j < n_occ; ++j)
            for (long long a = 0; a < n_vir; ++a)
                for (long long b = 0; b < n_vir; ++b) {
                    const double t = amps.at(i, j, a, b);
                    const long long cre0 = 2 * (n_occ + a), cre1 = 2 * (n_occ + b) + 1;
                    const long long ann0 = 2 * i, ann1 = 2 * j + 1;
                    if (externals_only) {
                        if (in_window(i) || in_window(j) || in_window(n_occ + a) || in_window(n_occ + b)) continue;
                    } else if (internal(cre0) && internal(cre1) && internal(ann0) && internal(ann1)) {
                        continue;
                    }
                    const double screen = std::abs(2.0 * t);
                    if (!(band_lo <= screen && screen < band_hi)) continue;
                    const double amp = -t;
                    const double mag = std::abs(amp);
                    ++n_folded;
                    l1_kept += mag;
                    if (mag < kOperatorTolerance) continue;
                    // Normal order: creators and annihilators each descending.
                    const bool swap_cre = a <= b, swap_ann = i <= j;
                    const double s = (swap_cre != swap_ann) ? -1.0 : 1.0;
                    const int P = static_cast<int>(swap_cre ? cre1 : cre0), Q = static_cast<int>(swap_cre ? cre0 : cre1);
                    const int R = static_cast<int>(swap_ann ? ann1 : ann0), S = static_cast<int>(swap_ann ? ann0 : ann1);
                    sigma[ladder_term(P, Q, R, S)] = pyglue::steal(PyComplex_FromDoubles(s * amp, 0.0));
                    sigma[ladder_term(R, S, P, Q)] = pyglue::steal(PyComplex_FromDoubles(-s * amp, 0.0));
                }
    return py::make_tuple(sigma, py::int_(n_folded), py::float_(l1_kept));
}

// ---------------------------------------------------------------------------------------------
// SELVO.run

std::string formatted(double value, const char* spec) {
    py::object f = pyglue::steal(PyFloat_FromDouble(value));
    return py::str(pyglue::steal(PyObject_Format(f.ptr(), py::str(spec).ptr()))).cast<std::string>();
}

py::object run(PyObject* self, PyObject* problem_ptr, PyObject* backend_ptr) {
    py::handle problem(problem_ptr);
    method_kit::BackendProxy backend(backend_ptr);

    // 1. Options, in this order, converted at once.
    const auto opts = method_kit::Options::of(self);
    py::object n_comm = method_kit::int_of(opts["selvo_n_comm"]);
    py::object band_lo = method_kit::float_of(opts["selvo_band_lo"]);
    py::object band_hi = method_kit::float_of(opts["selvo_band_hi"]);
    py::object externals_only = py::bool_(method_kit::bool_of(opts["selvo_externals_only"]));
    py::object max_body = method_kit::int_of(opts["selvo_max_body"]);

    // 2.-4. The reference occupation, the CCSD doubles and the fold generator.
    py::object occupied = pyglue::attr(problem, "occupied");
    py::object t2 = pyglue::call(pyglue::module_attr("compute_t2"), {problem}, {{"kind", py::str("ccsd_screened")}});
    py::object built = pyglue::call(pyglue::module_attr("_build_sigma"), {t2},
                                    {{"n_core", pyglue::attr(problem, "n_core")},
                                     {"n_act", pyglue::attr(problem, "n_act")},
                                     {"band_lo", band_lo},
                                     {"band_hi", band_hi},
                                     {"externals_only", externals_only}});
    std::vector<py::object> parts = pyglue::unpack(built, 3);
    const py::object& sigma = parts[0];
    const py::object& n_folded = parts[1];
    const py::object& l1_kept = parts[2];

    // 5.-8. The fold, measured on the reference determinant by exact values.
    py::object H = pyglue::new_dict(pyglue::attr(pyglue::attr(problem, "hamiltonian"), "terms"));
    const double e_hf_before = method_kit::exact_reference_value(H, occupied);
    py::object hbar = H;
    double dE_hf_mHa = 0.0;
    if (pyglue::check(PyObject_RichCompareBool(n_folded.ptr(), py::int_(0).ptr(), Py_EQ))) {
        method_kit::warn_runtime("SELVO: no external doubles in band [" + formatted(PyFloat_AS_DOUBLE(band_lo.ptr()), "g") +
                                 ", " + formatted(PyFloat_AS_DOUBLE(band_hi.ptr()), "g") +
                                 ") \xe2\x80\x94 fold is a no-op (returning bare H).");
    } else {
        hbar = backend.similarity_transform(H, sigma, n_comm, max_body);
        const double e_hf_after = method_kit::exact_reference_value(hbar, occupied);
        dE_hf_mHa = (e_hf_after - e_hf_before) * 1000.0;
        if (e_hf_after > e_hf_before + kRiseLimit)
            method_kit::warn_runtime(
                "SELVO fold RAISED \xe2\x9f\xa8HF|H|HF\xe2\x9f\xa9 by " + formatted(dE_hf_mHa, "+.1f") +
                " mHa \xe2\x80\x94 the fold is corrupting, not folding.  Check the amplitude sign "
                "(amp=-t2) and selvo_externals_only.");
    }

    // 9.-10. Projection and exact solve.
    py::object effective = pyglue::call(pyglue::module_attr("downfold_to_active"), {hbar, problem});
    py::object energy = method_kit::exact_energy(effective, problem);

    // 11. Observables and the result record.
    py::dict observables;
    Py_ssize_t sigma_terms = PyObject_Length(sigma.ptr());
    if (sigma_terms < 0) pyglue::throw_current();
    observables["sigma_terms"] = py::int_(sigma_terms);
    observables["n_folded"] = n_folded;
    observables["sigma_l1"] = l1_kept;
    observables["n_comm"] = n_comm;
    observables["max_body"] = max_body;
    py::list band;
    band.append(band_lo);
    band.append(band_hi);
    observables["band"] = band;
    observables["externals_only"] = externals_only;
    observables["dE_hf_mHa"] = py::float_(dE_hf_mHa);
    py::object backend_name = backend.name();
    py::object e_ref = pyglue::attr(problem, "e_ref");
    return method_kit::make_result({py::str("selvo"), backend_name, effective, energy, e_ref, observables});
}

void module_body(py::module_ m);

}  // namespace

VELNOR_MODULE(selvo, "velnor.methods.selvo",
              "SELVO, the double unitary coupled-cluster downfolding method: one similarity transform "
              "by a fixed generator built from a band of CCSD doubles, projection onto the active "
              "space, exact solve.",
              module_body)

namespace {

void module_body(py::module_ m) {
    using pyglue::arg;
    using pyglue::kwonly;

    m.attr("warnings") = pyglue::import("warnings");
    m.attr("np") = pyglue::import("numpy");
    const auto platform = method_kit::bind_platform(m, method_kit::kDownfolding);
    m.attr("compute_t2") = pyglue::import_from("velnor.core.amplitudes", "compute_t2");

    method_kit::make_method_class(
        m, platform, kModule, "SELVO", "selvo", run,
        "Fold the CCSD doubles of the band [selvo_band_lo, selvo_band_hi) into one generator sigma,\n"
        "transform the Hamiltonian by e^{-sigma} H e^{sigma} on `backend` (selvo_n_comm nested\n"
        "commutators, body cap selvo_max_body), project onto the active space and solve exactly\n"
        "(the state of problem.spin_2s).\n"
        "dE_hf_mHa is the change of the exact reference-determinant value <HF|H|HF> by the fold.\n"
        "Warns (RuntimeWarning) when nothing was folded or when the fold raised that value by more\n"
        "than 5 mHa.",
        "Double unitary coupled-cluster downfolding: one truncated similarity transform by a fixed\n"
        "generator of CCSD doubles, then projection onto the active space.");

    py::object build = pyglue::function(
        kModule, "_build_sigma",
        {arg("t2"), kwonly("n_core"), kwonly("n_act"), kwonly("band_lo"), kwonly("band_hi"), kwonly("externals_only")},
        [](Args a) { return build_sigma(a[0], a[1], a[2], a[3], a[4], a[5]); },
        "The fold generator (sigma, n_folded, l1_kept) of the doubles amplitudes t2[i, j, a, b].\n\n"
        "Every opposite-spin double (i, j, a, b) is read; it is kept when it passes the window filter\n"
        "(externals_only: none of its four spatial orbitals in the active window; otherwise: not all\n"
        "four of its spin-orbitals inside it) and band_lo <= |2 t2[i, j, a, b]| < band_hi.  sigma is\n"
        "the normal-ordered sum of amp (A - A^dagger), amp = -t2[i, j, a, b], over the kept doubles as a\n"
        "new dict with complex coefficients, excitation then de-excitation term per double;\n"
        "n_folded counts the kept doubles and l1_kept sums their |amp|.\n\n"
        "Example: t2 of shape (2, 2, 2, 2), n_core=1, n_act=2, externals_only: only (0, 0, 1, 1) can\n"
        "be kept, giving {((7, 1), (6, 1), (1, 0), (0, 0)): amp, ((1, 1), (0, 1), (7, 0), (6, 0)): -amp}.");
    build.attr("__annotations__") = annotations({{"n_core", py::handle(reinterpret_cast<PyObject*>(&PyLong_Type))},
                                                 {"n_act", py::handle(reinterpret_cast<PyObject*>(&PyLong_Type))},
                                                 {"band_lo", py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type))},
                                                 {"band_hi", py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type))},
                                                 {"externals_only", py::handle(reinterpret_cast<PyObject*>(&PyBool_Type))}});
    m.attr("_build_sigma") = build;
}

}  // namespace
