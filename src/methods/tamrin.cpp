// velnor.methods.tamrin: the closed-form unitary downfolding method TAMRIN and its two
// truncation rules.
//
// TAMRIN rotates the whole working-basis Hamiltonian by a greedy sequence of exact
// single-generator unitaries, H <- e^{-theta G} H e^{theta G}: at every step the pool generator
// with the largest reference-energy gradient, at the angle that minimises the reference energy
// along it.  After each rotation the operator may get a BLISS shift and is truncated; at the
// checkpoint counts it is projected onto the active space and solved exactly, for the state of the
// spin the problem names (method_kit::exact_energy).
//
// Everything `run` uses from other modules (the pool builder, the projector, the exact solver,
// the shift module, NumPy, the result record, the truncation rules) is looked up on this module
// when it is used, and every backend operation on the backend object, so a monkeypatched
// collaborator or an overriding backend subclass is the one that runs.  The one exception is
// invisible: on an unmodified CPU backend (exactly `Corvath`, nothing patched) the gradients of
// the whole pool come from one native pass over H, with the values `gradient` would return.
//
// A step that leaves the operator exactly as it was (an angle of 0, say, once the greedy choice
// has nothing left to gain) is repeated by every later step when the step is a function of the
// operator alone, and those repeats are skipped (see "Steps that change nothing" below).
#include "pyglue/pyops.hpp"
#include "methods/method_kit.hpp"
#include "backends/capsules.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyglue.hpp"
#include "support/figure_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

using pyglue::Args;
using pyglue::call;
using namespace pyglue::ops;
using method_kit::BackendProxy;
using method_kit::Options;
using method_kit::int_of;
using method_kit::str_of;

namespace {

using method_kit::annotations;

constexpr const char* kModule = "velnor.methods.tamrin";

// The collaborators a step calls, as the module bound them (see "Steps that change nothing").
pyglue::Originals originals;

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
    while (PyDict_Next(counts.ptr(), &pos, &k, &v)) pyglue::check(PyDict_SetItem(out.ptr(), str_of(k).ptr(), v));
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

// The rule a truncation step applied, and how its message names the setting.
struct Truncated {
    py::object op;        // the operator after the step (H itself when no rule cut anything)
    std::string setting;  // "trunc_eps 0.72", "trunc_criterion budget, trunc_budget 0.5", ...
    const char* keyword;  // the setting that sets how much goes: "trunc_eps" or "trunc_budget"
    bool expval = false;  // the rule was tullanate's
};

std::string repr_of(py::handle value) { return pyglue::steal(PyObject_Repr(value.ptr())).cast<std::string>(); }

// Truncation after a rotation: the first rule that applies ("expval", then "budget" with a
// positive budget, then the flat rule when trunc_eps is true).
Truncated truncate(const Options& opts, py::handle H, py::handle problem) {
    py::object criterion = opts.get("trunc_criterion", py::str("l1"));
    if (equals(criterion, "expval")) {
        py::object tullanate = pyglue::import_from("velnor.core.tullan", "tullanate");
        py::object budget = method_kit::float_of(opts.get("trunc_budget", py::float_(0.0)));
        return {call(tullanate, {H, problem, budget}), "trunc_criterion expval, trunc_budget " + repr_of(budget),
                "trunc_budget", true};
    }
    if (equals(criterion, "budget") &&
        pyglue::check(PyObject_RichCompareBool(opts.get("trunc_budget", py::float_(0.0)).ptr(), py_int(0).ptr(),
                                               Py_GT))) {
        py::object budget = method_kit::float_of(opts["trunc_budget"]);
        return {call(pyglue::module_attr("_budget_truncate"), {H, budget}),
                "trunc_criterion budget, trunc_budget " + repr_of(budget), "trunc_budget"};
    }
    py::object eps = opts["trunc_eps"];
    if (pyglue::truth(eps)) return {call(pyglue::module_attr("_l1_truncate"), {H, eps}), "trunc_eps " + repr_of(eps), "trunc_eps"};
    return {pyglue::borrow(H.ptr()), "", ""};
}

// ---------------------------------------------------------------------------------------------
// Truncations that remove too much
//
// Every rule treats the constant term like any other and may cut most of the operator, so a
// threshold of the size of the coefficients leaves an operator whose energy says nothing about
// the molecule (H2/6-31G at trunc_eps 0.72: -2.49 Ha from three terms; water/STO-3G at trunc_eps
// 1: -103.8 Ha against -74.96, the truncation having kept the one-body terms and removed 90% of
// the electron interaction).  The rules stay as they are; the run watches what each truncation
// step removes and, when one removed the constant term, more than half of the operator's 1-norm
// or more than half of the 1-norm of its two- and more-body terms, says so once, after the loop,
// as a RuntimeWarning (which the driver puts into the report and the JSON results).  A normal
// truncation removes well under 1% of either.

// A truncation that removes more than this share of either 1-norm is reported.
constexpr double kLostNormShare = 0.5;

struct Norms {
    double l1 = 0.0;           // sum of the coefficient magnitudes, the constant term's included
    double interaction = 0.0;  // the same over the terms of two or more bodies (4+ ladder operators)
    double constant = 0.0;     // magnitude of the constant term (0 when absent)
    bool has_constant = false;
    Py_ssize_t terms = 0;
};

// The norms of an operator that is a plain dict of numbers keyed by term tuples (what every backend
// and rule returns); false for anything else, which is then not watched.
bool norms_of(py::handle op, Norms& out) {
    if (!PyDict_CheckExact(op.ptr())) return false;
    try {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(op.ptr(), &pos, &k, &v)) {
            if (!PyTuple_Check(k)) return false;
            py::object value = pyglue::borrow(v);
            const double m = magnitude(value.ptr());
            out.l1 += m;
            if (PyTuple_GET_SIZE(k) >= 4) out.interaction += m;
            if (PyTuple_GET_SIZE(k) == 0) {
                out.constant = m;
                out.has_constant = true;
            }
        }
    } catch (py::error_already_set& e) {
        pyglue::Caught caught = pyglue::fetch(e);
        if (!caught.is(PyExc_Exception)) caught.reraise();
        return false;
    }
    out.terms = PyDict_GET_SIZE(op.ptr());
    return true;
}

// Share of `before` that is gone in `after` (0 when there was nothing).
double lost_share(double before, double after) { return before > 0 ? (before - after) / before : 0.0; }

class TruncationWatch {
public:
    // Compare the operator before and after the truncation of step `step` (1-based).
    void step(long long step, py::handle before, const Truncated& cut) {
        last_ = false;
        if (cut.op.ptr() == before.ptr()) return;
        Norms b, a;
        if (!norms_of(before, b) || !norms_of(cut.op, a)) return;
        const bool constant_lost = b.has_constant && b.constant > 0 && !a.has_constant;
        if (!constant_lost && !(lost_share(b.l1, a.l1) > kLostNormShare) &&
            !(lost_share(b.interaction, a.interaction) > kLostNormShare))
            return;
        last_ = true;
        if (count_++ > 0) return;
        first_ = step;
        before_ = b;
        after_ = a;
        constant_lost_ = constant_lost;
        setting_ = cut.setting;
        keyword_ = cut.keyword;
    }

    // A skipped step that repeats the last one, whose truncation removed as much again.
    void repeat() {
        if (last_) ++count_;
    }

    // The warning, when a step removed too much.
    void report(long long steps) const {
        if (count_ == 0) return;
        auto percent = [](double share) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.0f%%", 100.0 * share);
            return std::string(buf);
        };
        std::string what;
        if (constant_lost_) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "the constant term (%.6g Ha), ", before_.constant);
            what = buf;
        }
        what += percent(lost_share(before_.l1, after_.l1)) + " of the operator's 1-norm and " +
                percent(lost_share(before_.interaction, after_.interaction)) +
                " of the 1-norm of its two- and more-body terms";
        std::string msg = "TAMRIN's truncation (" + setting_ + ") removed " + what + " after rotation " +
                          std::to_string(first_) + " of " + std::to_string(steps) + ", leaving " +
                          std::to_string(after_.terms) + " of " + std::to_string(before_.terms) + " terms";
        if (count_ > 1)
            msg += " (" + std::to_string(count_) + " truncations in all removed that much)";
        msg += ": the energy belongs to the truncated operator, not to the molecule's Hamiltonian; lower " +
               keyword_;
        pyglue::warn(PyExc_RuntimeWarning, msg);
    }

private:
    long long count_ = 0;
    long long first_ = 0;
    bool last_ = false;  // the last step's truncation removed too much
    Norms before_, after_;
    bool constant_lost_ = false;
    std::string setting_, keyword_;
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

BlissSettings read_bliss(const Options& opts) {
    BlissSettings s;
    s.mode = str_of(opts.get("bliss", py::str("off")));
    s.family = str_of(opts.get("bliss_generators", py::str("dressed")));
    py::object cap = int_of(opts.get("bliss_cap", py_int(0)));
    s.cap = pyglue::check(PyObject_RichCompareBool(cap.ptr(), py_int(0).ptr(), Py_EQ)) ? py::none() : cap;
    s.m_dress = int_of(opts.get("bliss_dress_m", py_int(1)));
    s.k_poly = int_of(opts.get("bliss_poly_k", py_int(4)));
    s.eps = method_kit::float_of(opts.get("bliss_eps", py::float_(0.0)));
    s.spin = py::bool_(method_kit::bool_of(opts.get("bliss_spin", py::bool_(false))));
    s.inloop = equals(s.mode, "inloop");
    s.final = equals(s.mode, "final");
    return s;
}

// _bliss.build_generators(family, op, n_orb, n_elec, m_dress=, k_poly=, cap=, spin=[, two_sz=]): the
// spin shifts vanish only on the blocks 2Sz named by `two_sz` (None: no spin shifts, spin false and
// the keyword left out).
py::object build_generators(const BlissSettings& s, py::handle family, py::handle op, py::handle n_orb,
                            py::handle n_elec, py::handle two_sz) {
    if (!two_sz.is_none())
        return pyglue::call_method(pyglue::module_attr("_bliss"), "build_generators", {family, op, n_orb, n_elec},
                                   {{"m_dress", s.m_dress}, {"k_poly", s.k_poly}, {"cap", s.cap},
                                    {"spin", py::bool_(true)}, {"two_sz", two_sz}});
    return pyglue::call_method(pyglue::module_attr("_bliss"), "build_generators", {family, op, n_orb, n_elec},
                               {{"m_dress", s.m_dress}, {"k_poly", s.k_poly}, {"cap", s.cap}, {"spin", py::bool_(false)}});
}

// The highest 2S that gets in-loop spin shifts.  A shift that vanishes on the blocks
// 2Sz = -2S ... 2S carries the product of (Sz - m) over all of them, a polynomial of degree 2S + 1
// in Sz, whose square on the whole working basis has 2(2S + 1) bodies.  For 2S >= 2 such shifts
// cost much and bought nothing: on triplets (C/6-31G, O2/STO-3G) and a quartet (N/STO-3G) every
// lambda of the loop stayed as without them while the run took 30-45 % longer, and a quintet's
// (C/6-31G) took 224 s and 2.2 million terms to build against a 42 s run.  Kept on fewer blocks
// (the solved one and the reference's) they moved the multiplet's other components, one of that
// quintet 40 mHa below the run's energy.  So those spins get none in the loop (the report's notes
// say so).
constexpr long long kInloopSpinMaxTwoS = 1;

// The blocks the spin shifts keep, in both modes every block 2Sz = -2S, -2S + 2, ..., 2S of the
// solved spin; None for no spin shifts (bliss_spin false, or in the loop a spin above
// kInloopSpinMaxTwoS).  Kept on the solved block alone, the shifts would move the multiplet's
// other components, which share its energy, and could bring a state of the saved operator below
// the run's energy (N/STO-3G's quartet, final shifts: 246 mHa); kept on all of them, only states
// of a higher spin move, as for a singlet, whose one block is passed as it is.  The reference
// determinant, where the loop reads every gradient and angle, lies in one of these blocks (its
// 2Sz is n_elec mod 2), so with trunc_eps 0 the in-loop rotations and the downfolded energy are
// those of a run without the spin shifts; a truncation sees the shifted coefficients and moves the
// energy a little.
py::object spin_blocks(const BlissSettings& s, py::handle problem) {
    if (!pyglue::truth(s.spin)) return py::none();
    py::object spin_2s = pyglue::attr(problem, "spin_2s");
    const long long two_s = PyLong_AsLongLong(spin_2s.ptr());
    if (two_s == -1 && PyErr_Occurred()) pyglue::throw_current();
    if (s.inloop && two_s > kInloopSpinMaxTwoS) return py::none();
    if (two_s == 0) return spin_2s;
    py::list blocks;
    for (long long b = -two_s; b <= two_s; b += 2) blocks.append(py_int(b));
    return py::tuple(blocks);
}

// _bliss.bliss_reduce(op, first, second, eps=, target_cols=)
py::object bliss_reduce(const BlissSettings& s, py::handle op, py::handle first, py::handle second,
                        py::handle target_cols) {
    return pyglue::call_method(pyglue::module_attr("_bliss"), "bliss_reduce", {op, first, second},
                               {{"eps", s.eps}, {"target_cols", target_cols}});
}

// The BLISS end step on the projected operator `eff`: the shifted operator, with the report's
// entries filled in.
py::object bliss_final(const BlissSettings& bliss, const BackendProxy& backend, py::handle eff, py::handle problem,
                       py::dict& report) {
    py::object cols_before = backend.majorana_real_cols(eff);
    py::object lambda_before = abs_sum(cols_before);
    py::object final_pair = build_generators(bliss, bliss.family, eff, pyglue::attr(problem, "n_act"),
                                             pyglue::attr(problem, "n_act_elec"), spin_blocks(bliss, problem));
    std::vector<py::object> parts = pyglue::unpack(final_pair, 2);
    py::object shifted = bliss_reduce(bliss, eff, parts[0], parts[1], cols_before);
    Py_ssize_t n_shift = PyObject_Length(parts[0].ptr());
    if (n_shift < 0) pyglue::throw_current();
    report["mode"] = py::str("final");
    report["generators"] = bliss.family;
    report["n_shift_gens"] = py::int_(n_shift);
    report["lambda_before"] = lambda_before;
    report["lambda_after"] = abs_sum(backend.majorana_real_cols(shifted));
    return shifted;
}

[[noreturn]] void raise_inloop_family(const BlissSettings& s) {
    pyglue::raise(PyExc_ValueError,
                  "bliss=inloop is only downfold-energy-preserving with bliss_generators=dressed (got '" +
                      text(s.family) +
                      "'): the hterms shift family can perturb the downfolded active energy through the "
                      "external projection. Use bliss=final for the hterms family.");
}

// ---------------------------------------------------------------------------------------------
// The CPU backend's native entry points

// The CPU backend's capsule, when the backend is a Corvath itself (whose module is then loaded);
// null otherwise.  Each entry point decides for itself whether the object is unmodified.
const velnor::capsules::Corvath* corvath_api(const BackendProxy& backend) {
    PyObject* module = PyImport_GetModule(py::str("velnor.backends.corvath").ptr());
    if (!module) {
        if (PyErr_Occurred()) pyglue::throw_current();
        return nullptr;
    }
    py::object owned = pyglue::steal(module);
    py::object cls = pyglue::steal(PyObject_GetAttrString(module, "Corvath"));
    if (!cls || Py_TYPE(backend.object().ptr()) != reinterpret_cast<PyTypeObject*>(cls.ptr())) {
        PyErr_Clear();
        return nullptr;
    }
    py::object capsule = pyglue::steal(PyObject_GetAttrString(module, "__capi__"));
    auto* api = capsule ? static_cast<const velnor::capsules::Corvath*>(
                              PyCapsule_GetPointer(capsule.ptr(), velnor::capsules::kCorvath))
                        : nullptr;
    if (!api || api->version != velnor::capsules::kVersion) {
        PyErr_Clear();
        return nullptr;
    }
    return api;
}

// The gradients of every pool generator in one pass, when the backend is the CPU backend's own
// and unmodified (it decides, through its capsule); None otherwise, and the loop then calls
// backend.gradient generator by generator.  The values are the ones those calls return.
py::object gradient_sweep(const BackendProxy& backend, py::handle h, py::handle pool, py::handle occ) {
    const velnor::capsules::Corvath* api = corvath_api(backend);
    if (!api) return py::none();
    return pyglue::steal(api->gradient_sweep(backend.object().ptr(), h.ptr(), pool.ptr(), occ.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Steps that change nothing
//
// Once the greedy choice has nothing left to gain, its angle comes out 0 and a step can leave the
// working operator exactly as it was (water/STO-3G, (4e, 4o): from step 35 on, the same generator
// at angle 0, every time).  A step reads nothing but the operator, the pool, the reference
// occupation, the problem and the options, and changes none but the operator; if it is a function
// of these alone, an unchanged operator makes the next step the same step, and so every later one.
// The loop then skips the repeats and gives every later checkpoint the value it would have had:
// the checkpoint still projects and solves, on the very operator the skipped steps would have
// left, since the solve goes through the run's solver, which records and reports each one.
//
// The skip is taken only where that reasoning holds, so that it changes nothing but the time:
// - the operator is the same to the last bit: the same terms in the same order (a different
//   order could change the sums of the next rotation), each value of the same type and bits;
// - the step is deterministic: the backend is the CPU backend's own and unmodified (its capsule
//   answers for gradient, optimal_theta and rotate_single and everything they call), the
//   truncation rules, NumPy's argmax, tullanate, the pool builder, the projector and the exact
//   solver are the ones the module bound, and the options are a plain dict, read without effect.
//   A stand-in backend may answer by the number of its calls (a recording one does), and a
//   replaced collaborator may keep state: with either, every step runs;
// - there is no in-loop BLISS shift: its linear programme runs in SciPy, which the module does
//   not vouch for to the last bit, and a shifted operator does not come back to itself exactly
//   anyway (the shift moves its last bits at every step).
// The first such step is reported once, as a RuntimeWarning, naming the step and the generator.

// Whether two term maps are the same operator to the last bit, order included.  Only plain forms
// are compared (exact dicts; keys exact tuples of exact (int, int) tuples; values exact complex,
// float or int), so that comparing runs no code of the caller's; anything else counts as changed.
bool identical_terms(py::handle a, py::handle b) {
    if (!PyDict_CheckExact(a.ptr()) || !PyDict_CheckExact(b.ptr())) return false;
    if (PyDict_GET_SIZE(a.ptr()) != PyDict_GET_SIZE(b.ptr())) return false;
    auto plain_key = [](PyObject* k) {
        if (!PyTuple_CheckExact(k)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i) {
            PyObject* op = PyTuple_GET_ITEM(k, i);
            if (!PyTuple_CheckExact(op) || PyTuple_GET_SIZE(op) != 2 || !PyLong_CheckExact(PyTuple_GET_ITEM(op, 0)) ||
                !PyLong_CheckExact(PyTuple_GET_ITEM(op, 1)))
                return false;
        }
        return true;
    };
    auto same_value = [](PyObject* x, PyObject* y) {
        if (x == y) return true;
        if (Py_TYPE(x) != Py_TYPE(y)) return false;
        if (PyComplex_CheckExact(x)) {
            const Py_complex u = reinterpret_cast<PyComplexObject*>(x)->cval;
            const Py_complex v = reinterpret_cast<PyComplexObject*>(y)->cval;
            return std::memcmp(&u.real, &v.real, sizeof(double)) == 0 &&
                   std::memcmp(&u.imag, &v.imag, sizeof(double)) == 0;
        }
        if (PyFloat_CheckExact(x)) {
            const double u = PyFloat_AS_DOUBLE(x), v = PyFloat_AS_DOUBLE(y);
            return std::memcmp(&u, &v, sizeof(double)) == 0;
        }
        return PyLong_CheckExact(x) && pyglue::check(PyObject_RichCompareBool(x, y, Py_EQ)) == 1;
    };
    Py_ssize_t pa = 0, pb = 0;
    PyObject *ka, *va, *kb, *vb;
    while (PyDict_Next(a.ptr(), &pa, &ka, &va)) {
        if (!PyDict_Next(b.ptr(), &pb, &kb, &vb)) return false;
        if (ka != kb && !(plain_key(ka) && plain_key(kb) && pyglue::check(PyObject_RichCompareBool(ka, kb, Py_EQ)) == 1))
            return false;
        if (!same_value(va, vb)) return false;
    }
    return true;
}

// Whether every step from now on is a function of the working operator alone (see above).
// `expval`: the last step's truncation was tullanate's.
bool steps_are_functions_of_h(const Options& opts, const BackendProxy& backend, const BlissSettings& bliss,
                              py::handle pool, bool expval) {
    if (bliss.inloop || !PyDict_CheckExact(opts.mapping().ptr()) || !PyList_CheckExact(pool.ptr())) return false;
    if (!originals.intact({"np", "screened_doubles_pool", "_l1_truncate", "_budget_truncate", "downfold_to_active",
                           "fci_energy"}) ||
        !originals.member_intact(pyglue::borrow(originals.kept("np")), "argmax"))
        return false;
    if (expval && !originals.library_member_intact("velnor.core.tullan", "tullanate")) return false;
    const velnor::capsules::Corvath* api = corvath_api(backend);
    return api && api->own_operations(backend.object().ptr()) == 1;
}

// The ladder operators of a term as OpenFermion writes them ("9^ 8^ 3 2"), or those of its adjoint
// (reversed, creators and annihilators swapped).
std::string term_text(py::handle term, bool adjoint = false) {
    std::vector<std::string> ops;
    py::object it = pyglue::steal(PyObject_GetIter(term.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object op = pyglue::steal(raw);
        std::string one = text(pyglue::steal(PyObject_Str(item(op, py_int(0)).ptr())));
        if (pyglue::truth(item(op, py_int(1))) != adjoint) one += '^';
        ops.push_back(std::move(one));
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    if (adjoint) std::reverse(ops.begin(), ops.end());
    std::string out;
    for (const std::string& one : ops) out += (out.empty() ? "" : " ") + one;
    return out;
}

// A generator for a message: its first term, followed by " - h.c." when its only other term is
// that term's adjoint with the opposite conjugate value (every generator of a screened pool), or
// by the number of its other terms.
std::string generator_text(py::handle generator) {
    auto entries = pyglue::items(generator.ptr());
    if (entries.empty()) return "0";
    const std::string first = term_text(entries[0].first);
    if (entries.size() == 2 && term_text(entries[1].first) == term_text(entries[0].first, true)) {
        const Py_complex c0 = pyglue::to_complex(entries[0].second.ptr());
        const Py_complex c1 = pyglue::to_complex(entries[1].second.ptr());
        if (c1.real == -c0.real && c1.imag == c0.imag) return first + " - h.c.";
    }
    const std::size_t more = entries.size() - 1;
    if (more == 0) return first;
    return first + " and " + std::to_string(more) + (more == 1 ? " other term" : " other terms");
}

// The warning of the first step (1-based `step` of `steps`) that changed nothing.
void warn_unchanged(long long step, long long steps, py::handle generator, py::handle index, py::handle theta) {
    const double angle = PyFloat_AsDouble(theta.ptr());
    if (angle == -1.0 && PyErr_Occurred()) pyglue::throw_current();
    pyglue::warn(PyExc_RuntimeWarning,
                 "TAMRIN's rotation " + std::to_string(step) + " of " + std::to_string(steps) +
                     " left the operator exactly as it was (generator " + generator_text(generator) +
                     ", index " + text(pyglue::steal(PyObject_Str(index.ptr()))) + " of the pool, theta " +
                     repr_of(py::float_(angle)) + "), so every later rotation would repeat it: rotations " +
                     std::to_string(step + 1) + " to " + std::to_string(steps) +
                     " were skipped, and their checkpoints hold the energy of the same operator");
}

// ---------------------------------------------------------------------------------------------
// TAMRIN.run

py::object run(PyObject* self, PyObject* problem_ptr, PyObject* backend_ptr) {
    py::handle problem(problem_ptr);
    const Options opts = Options::of(self);

    // 1. Step count and reference occupation.
    py::object K = int_of(opts["n_generators"]);
    const long long steps = method_kit::saturated(K);
    py::object occ = pyglue::attr(problem, "occupied");
    const BackendProxy backend(backend_ptr);

    // 2. BLISS settings, validated before anything is built.
    const BlissSettings bliss = read_bliss(opts);
    py::dict report;
    if (bliss.inloop && !equals(bliss.family, "dressed")) raise_inloop_family(bliss);
    if (bliss.final && !equals(bliss.family, "dressed") && !equals(bliss.family, "hterms"))
        pyglue::raise(PyExc_ValueError, "bliss_generators: unknown shift family '" + text(bliss.family) +
                                            "'; choose from ('dressed', 'hterms')");
    const py::object hook = pyglue::progress_hook();

    // 3. The generator pool, built once.
    py::object kind = opts["generator_pool"];
    py::object tol = opts["pool_tol"];
    py::object pool = call(pyglue::module_attr("screened_doubles_pool"), {problem}, {{"kind", kind}, {"tol", tol}});
    if (!pyglue::truth(pool))
        pyglue::raise(PyExc_RuntimeError,
                      "TAMRIN generator pool is empty \xe2\x80\x94 loosen pool_tol or check the active space");
    if (!hook.is_none())
        pyglue::progress(hook, "TAMRIN generator pool (" + text(kind) + "): " +
                                   std::to_string(PyObject_Length(pool.ptr())) + " generators");

    // 4. Checkpoint counts: the given ones (unconverted) and K.
    py::object given = opts.get("checkpoints");
    py::object checkpoints = pyglue::steal(PySet_New(pyglue::truth(given) ? given.ptr() : nullptr));
    pyglue::check(PySet_Add(checkpoints.ptr(), K.ptr()));

    // 5. The working operator: a copy of the Hamiltonian's term map.
    py::object H = pyglue::new_dict(pyglue::attr(pyglue::attr(problem, "hamiltonian"), "terms"));

    // 6. Trajectories and the in-loop shift generators.
    py::dict trajectory;
    py::object pair = py::none();
    if (bliss.inloop)
        pair = build_generators(bliss, py::str("dressed"), H, pyglue::attr(problem, "n_orb"),
                                pyglue::attr(problem, "n_elec"), spin_blocks(bliss, problem));
    py::dict lambdas;
    TruncationWatch watch;

    // Checkpoint: project and solve exactly.
    auto checkpoint = [&](const py::object& count) {
        if (!pyglue::check(PySet_Contains(checkpoints.ptr(), count.ptr()))) return;
        py::object P = call(pyglue::module_attr("downfold_to_active"), {H, problem});
        py::object E = method_kit::exact_energy(P, problem);
        pyglue::check(PyDict_SetItem(trajectory.ptr(), count.ptr(), E.ptr()));
    };

    // 7. The rotations.
    bool unchanged = false;  // a step left H exactly as it was, and every later step repeats it
    for (long long k = 0; k < steps; ++k) {
        if (unchanged) {
            // Step k + 1 would be the last one again (see "Steps that change nothing").
            watch.repeat();
            checkpoint(py_int(k + 1));
            continue;
        }
        py::object before = H;

        // Gradient of every pool generator; the first largest magnitude wins.
        py::list magnitudes;
        py::object swept = gradient_sweep(backend, H, pool, occ);
        py::object it = pyglue::steal(PyObject_GetIter(swept.is_none() ? pool.ptr() : swept.ptr()));
        while (PyObject* g = PyIter_Next(it.ptr())) {
            py::object value = pyglue::steal(g);
            py::object grad = swept.is_none() ? backend.gradient(H, value, occ) : value;
            pyglue::check(PyList_Append(magnitudes.ptr(), pyglue::steal(PyNumber_Absolute(grad.ptr())).ptr()));
        }
        if (PyErr_Occurred()) pyglue::throw_current();
        py::object j = pyglue::steal(PyNumber_Index(pyglue::call_method(pyglue::module_attr("np"), "argmax", {magnitudes}).ptr()));
        py::object G = item(pool, j);

        py::object theta = backend.optimal_theta(H, G, occ, pyglue::attr(problem, "n_orb"));
        H = backend.rotate_single(H, G, theta, py::none());
        py::object count = py_int(k + 1);
        if (!hook.is_none()) {
            char buf[48];
            std::snprintf(buf, sizeof buf, ": |gradient| %.3e, theta ", PyFloat_AsDouble(item(magnitudes, j).ptr()));
            const double angle = PyFloat_AsDouble(theta.ptr());
            if (PyErr_Occurred()) pyglue::throw_current();
            pyglue::progress(hook, "TAMRIN step " + std::to_string(k + 1) + "/" + std::to_string(steps) + buf +
                                       velnor::signed_figure_text(angle, 6) + ", " +
                                       std::to_string(PyObject_Length(H.ptr())) + " terms");
        }

        if (bliss.inloop) {
            std::vector<py::object> parts = pyglue::unpack(pair, 2);
            py::object cols = backend.majorana_real_cols(H);
            H = bliss_reduce(bliss, H, parts[0], parts[1], cols);
            pyglue::check(PyDict_SetItem(lambdas.ptr(), count.ptr(), abs_sum(backend.majorana_real_cols(H)).ptr()));
        }

        Truncated cut = truncate(opts, H, problem);
        watch.step(k + 1, H, cut);
        H = std::move(cut.op);

        checkpoint(count);

        if (k + 1 < steps && identical_terms(before, H) &&
            steps_are_functions_of_h(opts, backend, bliss, pool, cut.expval)) {
            unchanged = true;
            warn_unchanged(k + 1, steps, G, j, theta);
            if (!hook.is_none())
                pyglue::progress(hook, "TAMRIN steps " + std::to_string(k + 2) + " to " + std::to_string(steps) +
                                           " skipped: step " + std::to_string(k + 1) +
                                           " left the operator as it was");
        }
    }

    watch.report(steps);

    // 8.-9. The final projection and the energy at count K.
    py::object eff = call(pyglue::module_attr("downfold_to_active"), {H, problem});
    PyObject* at_k = PyDict_GetItemWithError(trajectory.ptr(), K.ptr());
    if (!at_k && PyErr_Occurred()) pyglue::throw_current();
    py::object energy = at_k ? pyglue::borrow(at_k) : py::none();

    // 10. The BLISS end step.
    if (bliss.final) {
        eff = bliss_final(bliss, backend, eff, problem, report);
    } else if (bliss.inloop) {
        report["mode"] = py::str("inloop");
        report["generators"] = bliss.family;
        report["lambda_final"] = pyglue::call_method(pyglue::module_attr("_bliss"), "lcu_one_norm", {eff});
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
    return method_kit::make_result({.method = py::str("tamrin"),
                                    .backend = backend_name,
                                    .effective_hamiltonian = eff,
                                    .energy = energy,
                                    .reference_energy = e_ref,
                                    .observables = observables});
}

void module_body(py::module_ m);

}  // namespace

VELNOR_MODULE(tamrin, "velnor.methods.tamrin",
              "TAMRIN, the closed-form unitary downfolding method: a greedy sequence of exact "
              "single-generator rotations of the full Hamiltonian, truncation after every rotation, "
              "projection onto the active space, optional BLISS shifts.",
              module_body)

namespace {

void module_body(py::module_ m) {
    using pyglue::arg;

    m.attr("np") = pyglue::import("numpy");
    const auto platform =
        method_kit::bind_platform(m, method_kit::kMethodBase | method_kit::kBackendBase | method_kit::kProjector);
    py::handle FermionOp = platform.fermion_op;
    m.attr("_bliss") = pyglue::import("velnor.downfold.bliss");
    m.attr("_INLOOP_SPIN_MAX_2S") = py_int(kInloopSpinMaxTwoS);
    method_kit::bind_platform(m, method_kit::kExactSolver);
    m.attr("screened_doubles_pool") = pyglue::import_from("velnor.core.amplitudes", "screened_doubles_pool");

    method_kit::make_method_class(
        m, platform, kModule, "TAMRIN", "tamrin", run,
        "Downfold `problem` with K = options['n_generators'] greedy rotations on `backend`.\n\n"
        "Each step evaluates the gradient of every pool generator, rotates by the first one of\n"
        "largest magnitude at its optimal angle (no body cap), optionally applies the in-loop BLISS\n"
        "shift, truncates (trunc_criterion: \"l1\", \"budget\" or \"expval\"), and at checkpoint counts\n"
        "projects onto the active space and solves exactly (the state of problem.spin_2s).  Returns a\n"
        "Result whose effective Hamiltonian is the final projection and whose energy is the exact\n"
        "energy at count K.\n\n"
        "On the CPU backend with the module's own collaborators, a step that leaves the operator\n"
        "exactly as it was is known to repeat at every later step: those steps are skipped (a\n"
        "RuntimeWarning names the step and its generator), and every later checkpoint is still\n"
        "projected and solved, on that same operator.",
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

    // What a step calls, as bound now: a step that changed nothing is known to repeat only while
    // these are the ones that run.
    originals.bind(pyglue::this_module_state());
    for (const char* name : {"np", "screened_doubles_pool", "_l1_truncate", "_budget_truncate", "downfold_to_active",
                             "fci_energy"})
        originals.keep(name, pyglue::attr(m, name));
    py::object np = pyglue::attr(m, "np");
    originals.keep_member(np, "argmax", pyglue::attr(np, "argmax"));
    originals.keep_library_member("velnor.core.tullan", "tullanate", "velnor.core.tullan");
}

}  // namespace
