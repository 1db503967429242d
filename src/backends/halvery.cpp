// velnor.backends.halvery: the reference operator backend, written directly on OpenFermion.
//
// Every primitive lifts its operator mappings to OpenFermion FermionOperators, does one
// OpenFermion operation, normal-orders and lowers the result to a new dict.  OpenFermion, NumPy
// and SciPy are imported inside the operations, on every call (answered from sys.modules after
// the first), so loading this module loads none of them.  Module-level helpers are looked up on
// the module when they are used and backend operations on the object, so a patched helper or an
// overriding subclass is always the one that runs.
#include <Python.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "backends/capsules.hpp"
#include "backends/host_series.hpp"
#include "pyglue/pyglue.hpp"
#include "support/memory.hpp"

namespace {

using pyglue::Args;

// Module name that every helper and the class are created under, so their qualified names point
// back to this module.
constexpr const char* kModule = "velnor.backends.halvery";
// Used twice: as the default tol of _from_of, so every lift/lower round trip drops coefficients of
// magnitude kCut or less, and as the last cut similarity_transform applies to its series.
constexpr double kCut = velnor::contract::kCut;  // default lowering cut; final cut of the series

// Grid and golden-section search of optimal_theta.
constexpr int kGridPoints = 21;
// Each golden-section step evaluates the energy twice, so one optimal_theta call does 21 + 2*30 =
// 81 energy evaluations, each a sparse matrix exponential applied to a state vector.
constexpr int kGoldenSteps = 30;
// optimal_theta's state vectors have 2^(2 n_orb) entries, indexed by a signed 64-bit integer.
constexpr long long kMaxFockOrbitals = 31;

// complex(c), without a call for the common exact types.
py::object to_complex(PyObject* c) {
    // An exact complex comes back as the same object with a new reference; an exact float is built
    // directly with a zero imaginary part. Any other value, including ints and subclasses of
    // complex or float, goes through complex(c), so its own conversion runs and may raise.
    if (PyComplex_CheckExact(c)) return pyglue::borrow(c);
    if (PyFloat_CheckExact(c)) return pyglue::steal(PyComplex_FromDoubles(PyFloat_AS_DOUBLE(c), 0.0));
    return pyglue::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyComplex_Type), c));
}

// ---------------------------------------------------------------------------------------------
// Conversions

py::object to_of(PyObject* op) {
    // The library's constructor is bypassed: an empty operator gets a freshly built terms dict, so
    // term keys are stored exactly as given, unchecked and unreordered, in op's order.
    py::object of = pyglue::import("openfermion");
    py::object fo = pyglue::attr(of, "FermionOperator")();
    py::dict terms;
    for (auto& [t, c] : pyglue::items(op)) pyglue::check(PyDict_SetItem(terms.ptr(), t.ptr(), to_complex(c.ptr()).ptr()));
    pyglue::check(PyObject_SetAttrString(fo.ptr(), "terms", terms.ptr()));
    return fo;
}

// Keeps term keys as they are and converts only the values. The test is strictly greater than tol,
// so with tol 1e-12 a coefficient of exactly 1e-12 is dropped.
py::object from_of(PyObject* fo, double tol) {
    py::object terms = pyglue::attr(fo, "terms");
    py::dict out;
    for (auto& [t, c] : pyglue::items(terms))
        if (pyglue::abs_greater(c.ptr(), tol)) pyglue::check(PyDict_SetItem(out.ptr(), t.ptr(), to_complex(c.ptr()).ptr()));
    return out;
}

// The module's current _to_of / _from_of, called with the default cut.
py::object lift(py::handle op) { return pyglue::module_attr("_to_of")(op); }
// Both are looked up on the module at each call, so replacing _to_of or _from_of on the module
// changes every operation here. Only one argument is passed, so _from_of's default tol applies.
py::object lower(py::handle fo) { return pyglue::module_attr("_from_of")(fo); }

// Imported on every call, so a patched openfermion.normal_ordered is the one used.
py::object normal_ordered(py::handle fo) {
    py::object of = pyglue::import("openfermion");
    return pyglue::attr(of, "normal_ordered")(fo);
}

// ---------------------------------------------------------------------------------------------
// The objects the module created (its helpers, the members of its class) and the OpenFermion
// functions its members call, for the native routes here and in the other backends.

pyglue::Originals originals;

// Whether backend.<name> runs as the module wrote it: a Halvery itself whose member and helpers
// are the module's own (published through the capsule `__capi__`).
int own_route(PyObject* backend, const char* name) {
    // The native route needs the backend's own method to be the class's original member.
    // hf_expectation also needs all three helpers and the two library members it calls to be
    // unchanged, and optimal_theta needs _to_of unchanged. Any other name answers 0.
    if (std::strcmp(name, "hf_expectation") == 0)
        return originals.own_method(backend, name) && originals.intact({"_to_of", "_from_of", "_diagonal_on"}) &&
               originals.library_member_intact("openfermion", "normal_ordered") &&
               originals.library_member_intact("openfermion", "FermionOperator");
    if (std::strcmp(name, "optimal_theta") == 0)
        return originals.own_method(backend, name) && originals.intact("_to_of");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The reference-determinant term test

bool small_int(PyObject* o, long& out) {
    // Only exact ints qualify, so True and False go to the rich-comparison path. A value that
    // overflows a long returns false rather than raising.
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(o, &overflow);
    if (out == -1 && PyErr_Occurred()) pyglue::throw_current();
    return overflow == 0;
}

// Both arguments must be of the exact types, so a frozenset or a list term raises. An empty term
// (the identity) is diagonal on every determinant.
bool diagonal_on(PyObject* term, PyObject* occ) {
    pyglue::check_exact(term, &PyTuple_Type, "term");
    pyglue::check_exact(occ, &PySet_Type, "occ");
    const Py_ssize_t n = PyTuple_GET_SIZE(term);
    if (n == 0) return true;
    // Created once and never released; they are the comparison values for actions that are not
    // exact small ints, so 1.0 or True counts as a creation.
    static PyObject* one = PyLong_FromLong(1);
    static PyObject* zero = PyLong_FromLong(0);
    std::vector<py::object> cre, ann;
    std::vector<long> cre_i, ann_i;
    bool all_small = true;
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::object pair[2];
        pyglue::unpack(PyTuple_GET_ITEM(term, k), 2, pair);
        long a = 0;
        int which;  // 1 creation, 0 annihilation, -1 neither
        if (small_int(pair[1].ptr(), a)) {
            // An action other than 1 or 0 marks the pair as neither, and the pair is skipped
            // entirely: its mode counts on neither side.
            which = a == 1 ? 1 : a == 0 ? 0 : -1;
        } else if (pyglue::check(PyObject_RichCompareBool(pair[1].ptr(), one, Py_EQ))) {
            which = 1;
        } else if (pyglue::check(PyObject_RichCompareBool(pair[1].ptr(), zero, Py_EQ))) {
            which = 0;
        } else {
            which = -1;
        }
        if (which < 0) continue;
        long mode = 0;
        // After the first mode that is not a small int, the integer vectors stop growing and the
        // comparison below uses the Python lists, which hold every counted mode.
        if (all_small && !small_int(pair[0].ptr(), mode)) all_small = false;
        (which == 1 ? cre : ann).push_back(pair[0]);
        if (all_small) (which == 1 ? cre_i : ann_i).push_back(mode);
    }
    bool same;
    if (all_small) {
        // Sorting both sides compares multisets. For example, ((3,1),(1,1),(1,0),(3,0)) gives
        // creations [1,3] and annihilations [1,3], which are equal; ((2,1),(1,0)) gives [2]
        // against [1], which is not diagonal.
        std::vector<long> sc = cre_i, sa = ann_i;
        std::sort(sc.begin(), sc.end());
        std::sort(sa.begin(), sa.end());
        same = sc == sa;
    } else {
        // Uses the interpreter's ordering, so modes that cannot be compared with each other make
        // PyList_Sort raise.
        py::list lc, la;
        for (auto& o : cre) lc.append(o);
        for (auto& o : ann) la.append(o);
        pyglue::check(PyList_Sort(lc.ptr()));
        pyglue::check(PyList_Sort(la.ptr()));
        same = pyglue::check(PyObject_RichCompareBool(lc.ptr(), la.ptr(), Py_EQ)) == 1;
    }
    if (!same) return false;
    // Checking the creation modes is enough because the two multisets are equal. For example,
    // ((4,1),(4,0)) with occ {0,1} is false.
    for (auto& mode : cre)
        if (!pyglue::check(PySet_Contains(occ, mode.ptr()))) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Halvery

// The operator library forms ab and ba term by term before it orders them: a commutator holds
// about this many bytes for every pair of terms (measured: 610 B a pair for 355,000 pairs).
constexpr double kLibraryBytesPerPair = 640;

// Both operands are lifted before the memory check, so lift errors come first. For example, 1000
// by 1000 terms is 1e6 pairs, estimated at 6.4e8 bytes, and it is asked for only once the pair
// count reaches kCheckFrom.
py::object commutator(PyObject* a, PyObject* b) {
    py::object comm = pyglue::attr(pyglue::import("openfermion.utils"), "commutator");
    py::object la = lift(a), lb = lift(b);
    // Past the machine's memory the product would end the process: ask before forming it.
    const Py_ssize_t na = PyObject_Length(a), nb = PyObject_Length(b);
    // A failed length (-1 with an error set) clears the error and skips the check; an empty
    // operand skips it too.
    if (na > 0 && nb > 0) {
        const double pairs = static_cast<double>(na) * static_cast<double>(nb);
        if (pairs >= static_cast<double>(velnor::memory::kCheckFrom))
            velnor::memory::require(pairs * kLibraryBytesPerPair, static_cast<std::size_t>(na));
    } else if (PyErr_Occurred()) {
        PyErr_Clear();
    }
    // The steps run in a fixed order: the library commutator, then normal ordering, then lowering
    // with the default cut.
    return lower(normal_ordered(comm(la, lb)));
}

// Uses the lifted operators' own `*`; there is no memory check here, unlike commutator.
py::object multiply(PyObject* a, PyObject* b) {
    py::object la = lift(a), lb = lift(b);
    py::object prod = pyglue::steal(PyNumber_Multiply(la.ptr(), lb.ptr()));
    return lower(normal_ordered(prod));
}

py::object normal_order(PyObject* a) {
    return lower(normal_ordered(lift(a)));
}

// The series runs on self, so a subclass's commutator and _truncate_body are used. After the final
// cut, the body cap is applied once more, again through self.
py::object similarity_transform(PyObject* self, PyObject* h, PyObject* generator, PyObject* n_comm_arg,
                                PyObject* max_body_arg) {
    long long n_comm = velnor::contract::count_arg(n_comm_arg, "n_comm");
    py::object max_body = velnor::contract::body_cap_arg(max_body_arg);
    py::object hbar = velnor::host::similarity_series(self, h, generator, n_comm, max_body);
    py::object kept = velnor::host::cut(hbar, kCut);
    return pyglue::attr(self, "_truncate_body")(kept, max_body);
}

// The arguments are converted and checked before any work; the result is then checked for
// non-finite values against the given theta.
py::object rotate_single(PyObject* self, PyObject* h, PyObject* generator, PyObject* theta_arg,
                         PyObject* max_body_arg, PyObject* substeps_arg) {
    double theta = velnor::contract::theta_arg(theta_arg);
    py::object max_body = velnor::contract::body_cap_arg(max_body_arg);
    long long substeps = velnor::contract::count_arg(substeps_arg, "substeps");
    py::object out = velnor::host::rotate_substepped(self, h, generator, theta, max_body, substeps, "rotate_single");
    velnor::contract::check_finite_rotation(out, "rotate_single", theta);
    return out;
}

// Accepts any value with a float conversion; -1.0 is only an error when one is actually set.
double as_double(py::handle o) {
    double d = PyFloat_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) pyglue::throw_current();
    return d;
}

py::object optimal_theta(PyObject* h, PyObject* generator, PyObject* occupied, PyObject* n_orb_arg) {
    // Capped at 31 so that nq = 2*n_orb is at most 62 and every basis index fits a signed 64-bit
    // integer.
    py::object n_orb = py::int_(pyglue::int_in_range(n_orb_arg, "n_orb", 0, kMaxFockOrbitals));
    py::object np = pyglue::import("numpy");
    py::object get_sparse_operator = pyglue::attr(pyglue::import("openfermion.linalg"), "get_sparse_operator");
    py::object expm_multiply = pyglue::attr(pyglue::import("scipy.sparse.linalg"), "expm_multiply");
    py::object math = pyglue::import("math");

    py::object two = py::int_(2), one = py::int_(1);
    py::object nq = pyglue::steal(PyNumber_Multiply(two.ptr(), n_orb.ptr()));
    py::object Hs = get_sparse_operator(lift(h), py::arg("n_qubits") = nq);
    py::object As = get_sparse_operator(lift(generator), py::arg("n_qubits") = nq);

    // Basis index of the reference determinant: spin-orbital q sets bit nq - 1 - q.
    py::object top = pyglue::steal(PyNumber_Subtract(nq.ptr(), one.ptr()));
    py::object idx = py::int_(0);
    py::object it = pyglue::steal(PyObject_GetIter(occupied));
    while (PyObject* q = PyIter_Next(it.ptr())) {
        py::object qq = pyglue::steal(q);
        py::object shift = pyglue::steal(PyNumber_Subtract(top.ptr(), qq.ptr()));
        py::object bit = pyglue::steal(PyNumber_Lshift(one.ptr(), shift.ptr()));
        idx = pyglue::steal(PyNumber_Add(idx.ptr(), bit.ptr()));
    }
    // PyIter_Next returns null both at the end and on an error; this tells the two apart.
    if (PyErr_Occurred()) pyglue::throw_current();

    // The dimension comes from the sparse operator itself, so hf matches Hs.
    py::object dim = pyglue::attr(Hs, "shape")[py::int_(0)];
    py::object hf = pyglue::attr(np, "zeros")(dim, py::arg("dtype") = pyglue::borrow(reinterpret_cast<PyObject*>(&PyComplex_Type)));
    // The reference determinant is the unit vector at idx.
    pyglue::check(PyObject_SetItem(hf.ptr(), idx.ptr(), one.ptr()));

    py::object vdot = pyglue::attr(np, "vdot");
    // E(theta) = Re <psi| H |psi>, psi = e^{theta G} |HF>.
    auto energy = [&](double theta) {
        py::object t = pyglue::steal(PyFloat_FromDouble(theta));
        py::object A = pyglue::steal(PyNumber_Multiply(t.ptr(), As.ptr()));
        py::object psi = expm_multiply(A, hf);
        py::object hpsi = pyglue::steal(PyNumber_MatrixMultiply(Hs.ptr(), psi.ptr()));
        return as_double(pyglue::attr(vdot(psi, hpsi), "real"));
    };

    double half_pi = as_double(pyglue::attr(math, "pi")) / 2;
    // 21 points from -pi/2 to pi/2, a spacing of pi/20 (about 0.157).
    py::object grid = pyglue::attr(np, "linspace")(-half_pi, half_pi, kGridPoints);
    std::vector<double> g(kGridPoints);
    py::list vals;
    for (int i = 0; i < kGridPoints; ++i) {
        g[i] = as_double(grid[py::int_(i)]);
        vals.append(py::float_(energy(g[i])));
    }
    // np.argmin picks the first smallest energy (a NaN wins), and its result is converted to an
    // index.
    Py_ssize_t best = PyNumber_AsSsize_t(pyglue::attr(np, "argmin")(vals).ptr(), PyExc_IndexError);
    if (best == -1 && PyErr_Occurred()) pyglue::throw_current();
    const double t0 = g[static_cast<size_t>(best)];
    const double step = g[1] - g[0];
    // The bracket is one grid step on each side of the best point, so at an end point it reaches
    // past ±pi/2.
    double lo = t0 - step, hi = t0 + step;
    // gr is about 0.618, and each step shrinks the bracket by that factor: after 30 steps its
    // width is about 0.314 * 5.4e-7, roughly 1.7e-7.
    const double gr = (as_double(pyglue::attr(math, "sqrt")(5)) - 1) / 2;
    for (int k = 0; k < kGoldenSteps; ++k) {
        double x1 = hi - gr * (hi - lo);
        double x2 = lo + gr * (hi - lo);
        double e1 = energy(x1);
        double e2 = energy(x2);
        // A tie moves the lower end. Both energies are evaluated anew in every step, and none are
        // reused.
        if (e1 < e2)
            hi = x2;
        else
            lo = x1;
    }
    // The bracket's midpoint is returned as a NumPy float64.
    return pyglue::attr(np, "float64")(0.5 * (lo + hi));
}

py::object hf_expectation(PyObject* h, PyObject* occupied) {
    // PySet_New accepts any iterable of hashable modes and copies it, so occupied itself is never
    // changed.
    py::object occ = pyglue::steal(PySet_New(occupied));
    py::object ordered = lower(normal_ordered(lift(h)));
    py::object total = pyglue::steal(PyComplex_FromDoubles(0.0, 0.0));
    for (auto& [term, coeff] : pyglue::items(ordered)) {
        // Looked up for every term, so a patched _diagonal_on is honoured. When it is still the
        // kept original, the native test runs without a Python call; otherwise the truthiness of
        // its result decides.
        py::object test = pyglue::module_attr("_diagonal_on");
        bool diag;
        if (test.ptr() == originals.kept("_diagonal_on"))
            diag = diagonal_on(term.ptr(), occ.ptr());
        else
            diag = pyglue::check(PyObject_IsTrue(test(term, occ).ptr())) == 1;
        // Added with the interpreter's arithmetic, starting from complex zero; no sign from
        // reordering is applied.
        if (diag) total = pyglue::steal(PyNumber_Add(total.ptr(), coeff.ptr()));
    }
    return total;
}

// Both steps go through self, so subclass overrides of commutator or hf_expectation take effect.
// The .real of the value is then converted with float().
py::object gradient(PyObject* self, PyObject* h, PyObject* generator, PyObject* occupied) {
    py::object comm = pyglue::attr(self, "commutator")(pyglue::borrow(h), pyglue::borrow(generator));
    py::object value = pyglue::attr(self, "hf_expectation")(comm, pyglue::borrow(occupied));
    return pyglue::steal(PyNumber_Float(pyglue::attr(value, "real").ptr()));
}

void module_body(py::module_ m);

}  // namespace

VELNOR_MODULE(halvery, "velnor.backends.halvery",
              "Reference operator backend: the operator-backend contract implemented directly on OpenFermion "
              "(keyword value \"openfermion\").",
              module_body)

namespace {

// The module state has to be bound before anything is kept. The library members are recorded with
// their defining modules so own_route can check them later.
void module_body(py::module_ m) {
    using pyglue::arg;

    // Imports.
    m.attr("math") = pyglue::import("math");
    m.attr("Iterable") = pyglue::attr(pyglue::import("typing"), "Iterable");
    py::object base = pyglue::import("velnor.backends.base");
    py::object Backend = pyglue::attr(base, "Backend");
    m.attr("Backend") = Backend;
    m.attr("FermionOp") = pyglue::attr(base, "FermionOp");

    originals.bind(pyglue::this_module_state());
    originals.keep_library_member("openfermion", "normal_ordered",
                                  "openfermion.transforms.opconversions.term_reordering");
    originals.keep_library_member("openfermion", "FermionOperator", "openfermion.ops.operators.fermion_operator");

    // Conversions.
    py::object to_of_fn = pyglue::function(
        kModule, "_to_of", {arg("op")}, [](Args a) { return to_of(a[0]); },
        "Lift a FermionOp mapping to a new OpenFermion FermionOperator: its term map is assigned "
        "directly, every coefficient converted to complex.");
    py::object from_of_fn = pyglue::function(
        kModule, "_from_of", {arg("fo"), arg("tol", py::float_(kCut))},
        [](Args a) { return from_of(a[0], pyglue::float_arg(a[1], "tol")); },
        "Lower an OpenFermion FermionOperator to a new FermionOp: the terms whose coefficient has "
        "magnitude strictly greater than tol, coefficients converted to complex, in the "
        "operator's order.");
    // Each helper is published and then kept, so own_route compares the current attribute against
    // this exact object.
    m.attr("_to_of") = to_of_fn;
    m.attr("_from_of") = from_of_fn;
    originals.keep("_to_of", to_of_fn);
    originals.keep("_from_of", from_of_fn);

    // The backend class.
    velnor::contract::ClassBody body(kModule, "Halvery");
    body.value("name", py::str("openfermion"));
    // The operation lambdas receive self in a[0]; those that do not need the backend read only
    // a[1] onward.
    body.operation("commutator", [](Args a) { return commutator(a[1], a[2]); },
                   "[a, b] = a b - b a, normal-ordered; coefficients of magnitude 1e-12 or less dropped.");
    body.operation("multiply", [](Args a) { return multiply(a[1], a[2]); },
                   "The product a b, normal-ordered; coefficients of magnitude 1e-12 or less dropped.");
    body.operation("normal_order", [](Args a) { return normal_order(a[1]); },
                   "a in normal order (creators left of annihilators, modes descending in each group); "
                   "coefficients of magnitude 1e-12 or less dropped.");
    body.method("_truncate_body", {arg("self"), arg("op"), arg("max_body")},
                [](Args a) { return velnor::host::truncate_body(a[1], a[2]); },
                "Body cap: op itself when max_body is None, else a new mapping of the terms with at most "
                "2*max_body ladder operators, values untouched.");
    body.operation("similarity_transform", [](Args a) { return similarity_transform(a[0], a[1], a[2], a[3], a[4]); },
                   velnor::contract::kSimilarityTransformDoc);
    body.operation("rotate_single", [](Args a) { return rotate_single(a[0], a[1], a[2], a[3], a[4], a[5]); },
                   "e^{-theta G} H e^{theta G} for one anti-Hermitian generator G, in `substeps` small "
                   "rotations, each a short nested-commutator series.");
    body.operation("optimal_theta", [](Args a) { return optimal_theta(a[1], a[2], a[3], a[4]); },
                   "The angle minimising <HF| e^{-theta G} H e^{theta G} |HF>, evaluated exactly on the Fock "
                   "space of 2*n_orb spin-orbitals: a 21-point grid over [-pi/2, pi/2], then 30 golden-section "
                   "steps.");
    body.operation("hf_expectation", [](Args a) { return hf_expectation(a[1], a[2]); },
                   "Reference-determinant value of h: the sum of the coefficients of the normal-ordered terms "
                   "that are diagonal on the occupied spin-orbitals, with no reordering sign.");
    body.operation("gradient", [](Args a) { return gradient(a[0], a[1], a[2], a[3]); },
                   "Re of hf_expectation(commutator(h, generator), occupied), as a float.");
    // The methods are kept only after the class exists, because own_route compares a backend's
    // member with these class members.
    py::object cls = body.make_class(Backend, "Reference operator algebra, implemented directly on OpenFermion.");
    originals.keep_method(cls, "hf_expectation");
    originals.keep_method(cls, "optimal_theta");
    m.attr("Halvery") = cls;

    // Created after the class; hf_expectation looks it up at call time, so this order is enough.
    py::object diag = pyglue::function(
        kModule, "_diagonal_on", {arg("term"), arg("occ")},
        [](Args a) { return py::bool_(diagonal_on(a[0], a[1])); },
        "Whether the term can have a non-zero value on the determinant with the spin-orbitals of occ "
        "filled: its creation and annihilation modes form the same multiset, all of them occupied.");
    m.attr("_diagonal_on") = diag;
    originals.keep("_diagonal_on", diag);

    // Static storage keeps the capsule's pointer valid for the life of the process, which is why
    // the capsule has no destructor.
    static velnor::capsules::Halvery capi{velnor::capsules::kVersion, &own_route};
    m.attr("__capi__") = pyglue::steal(PyCapsule_New(&capi, velnor::capsules::kHalvery, nullptr));
}

}  // namespace
