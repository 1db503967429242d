// velnor.core.amplitudes: doubles amplitudes from a Problem's cached integrals, and the
// double-excitation generator pools.
//
// compute_t2 hands PySCF a restricted mean field whose integrals, overlap, orbitals,
// occupations and orbital energies are those cached in problem.extras (identity overlap and
// orbitals, so PySCF works in the problem's own basis) and lets its MP2 / CCSD solvers run on
// it; no SCF is run.  The pools are enumerated here.
#include "pyglue/pyops.hpp"
#include "pyglue/pyglue.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>
#include <vector>

using pyglue::Args;
using namespace pyglue::ops;

namespace {

// Module name under which every closure and function built here is registered, so their qualified
// names read as this module's own.
constexpr const char* kModule = "velnor.core.amplitudes";

// ---- compute_t2

// `lambda *args: value` over one captured value.
py::object returning(const char* qualname, py::handle value) {
    // The value sits in the closure's cells tuple and is handed back on every call whatever
    // arguments arrive (varargs), so PySCF may call the hook with or without a molecule.
    return pyglue::closure(kModule, qualname, {}, py::make_tuple(value),
                           [](py::handle cells, Args) { return pyglue::borrow(PyTuple_GET_ITEM(cells.ptr(), 0)); },
                           /*varargs=*/true);
}

py::object solver_t2(py::handle np, py::handle solver) {
    // np.asarray turns whatever the solver stored as t2 into an ndarray for the caller and for
    // Amplitudes.
    return np.attr("asarray")(pyglue::attr(solver, "t2"));
}

// Used both for kind "mp2_screened" and as the fallback when coupled cluster does not converge;
// verbose 0 keeps the solver silent.
py::object mp2_t2(py::handle np, py::handle mp, py::handle mf) {
    py::object solver = mp.attr("MP2")(mf);
    set_attr(solver, "verbose", py_int(0));
    solver.attr("kernel")();
    return solver_t2(np, solver);
}

// kind must be exactly a str (no subclass), since it is compared by its ASCII text below.
py::object compute_t2(PyObject* problem, PyObject* kind) {
    pyglue::check_exact(kind, &PyUnicode_Type, "kind");
    py::object gto = pyglue::import_from("pyscf", "gto");
    py::object scf = pyglue::import_from("pyscf", "scf");
    py::object ao2mo = pyglue::import_from("pyscf", "ao2mo");
    py::object cc = pyglue::import_from("pyscf", "cc");
    py::object mp = pyglue::import_from("pyscf", "mp");
    py::object np = pyglue::module_attr("np");

    py::object extras = pyglue::attr(problem, "extras");
    py::object h1 = item(extras, "h1");
    py::object eri = item(extras, "eri");
    py::object e_nuc = item(extras, "e_nuc");
    py::object eps = item(extras, "eps");
    py::object n_orb = pyglue::attr(problem, "n_orb");
    py::object n_elec = pyglue::attr(problem, "n_elec");

    // Floor division drops an odd electron: n_elec 5 on n_orb 4 gives nocc 2, nvir 2; n_elec 10 on
    // n_orb 4 gives nocc 5, nvir -1, which is refused below.
    py::object nocc = floordiv(n_elec, py_int(2));
    py::object nvir = sub(n_orb, nocc);
    const long long n_occ = as_count(nocc), n_vir = as_count(nvir);
    if (n_occ < 0 || n_vir < 0)
        pyglue::raise(PyExc_ValueError, "compute_t2: " + text(n_elec) + " electrons do not fit into " + text(n_orb) +
                                            " spatial orbitals");
    // Either count zero yields a zero-size array such as shape (0, 0, 4, 4), which the pool loops
    // then walk without a single step.
    if (n_occ == 0 || n_vir == 0) {
        // Nothing to excite from or into: the amplitudes are empty, no solver is needed.
        return np.attr("zeros")(py::make_tuple(nocc, nocc, nvir, nvir));
    }

    // Restricted mean field over the cached integrals; its SCF is never run.
    py::object mol = gto.attr("M")(py::arg("verbose") = 0);
    // The molecule has no atoms; only its electron count, closed-shell spin and the in-core flag
    // matter, the last so that PySCF takes the integrals from mf._eri rather than recomputing
    // them.
    set_attr(mol, "nelectron", n_elec);
    set_attr(mol, "spin", py_int(0));
    set_attr(mol, "incore_anyway", py::bool_(true));
    py::object mf = scf.attr("RHF")(mol);
    pyglue::import_from("velnor.core.pyscf_files", "no_checkpoint")(mf);  // PySCF writes no file for velnor
    // The core Hamiltonian is the cached h1 rather than anything derived from the empty molecule.
    set_attr(mf, "get_hcore", returning("compute_t2.<locals>.<lambda>", h1));
    py::object eye = np.attr("eye");
    // The overlap is eye(n_orb), rebuilt on each call, so PySCF treats the problem's orbitals as
    // orthonormal.
    set_attr(mf, "get_ovlp",
             pyglue::closure(kModule, "compute_t2.<locals>.<lambda>", {}, py::make_tuple(eye, n_orb),
                             [](py::handle cells, Args) {
                                 return pyglue::steal(PyObject_CallOneArg(PyTuple_GET_ITEM(cells.ptr(), 0),
                                                                          PyTuple_GET_ITEM(cells.ptr(), 1)));
                             },
                             /*varargs=*/true));
    // restore(8, ...) packs the cached four-index integrals into PySCF's 8-fold symmetric layout,
    // the form _eri is read in.
    set_attr(mf, "_eri", ao2mo.attr("restore")(py_int(8), eri, n_orb));
    set_attr(mf, "energy_nuc", returning("compute_t2.<locals>.<lambda>", e_nuc));

    // np.zeros gives float64, so the raw buffer below holds n_orb doubles.
    py::object mo_occ = np.attr("zeros")(n_orb);
    {
        double* d = float64_storage(mo_occ, as_count(n_orb));
        // Doubly occupied first n_occ orbitals: n_orb 6 with n_elec 4 gives [2, 2, 0, 0, 0, 0].
        for (long long i = 0; i < n_occ; ++i) d[i] = 2.0;
    }
    // Identity coefficients keep the amplitudes indexed by the problem's own orbitals; eps
    // supplies the orbital energies the solvers' denominators use, and converged marks the unrun
    // SCF as finished.
    set_attr(mf, "mo_coeff", eye(n_orb));
    set_attr(mf, "mo_occ", mo_occ);
    set_attr(mf, "mo_energy", eps);
    set_attr(mf, "converged", py::bool_(true));

    if (PyUnicode_CompareWithASCIIString(kind, "mp2_screened") == 0) return mp2_t2(np, mp, mf);

    // Every kind other than "mp2_screened" reaches coupled cluster; only "ccd_screened" changes
    // its update.
    py::object solver = cc.attr("CCSD")(mf);
    set_attr(solver, "verbose", py_int(0));
    if (PyUnicode_CompareWithASCIIString(kind, "ccd_screened") == 0) {
        // CCD: the full CCSD update with the singles handed back as zeros at every iteration.
        py::object upd = pyglue::attr(solver, "update_amps");
        // upd is the solver's original update_amps, fetched before it is replaced, so the wrapper
        // calls the real update and not itself; its three parameters mirror PySCF's (t1, t2, eris)
        // call.
        py::object update_ccd = pyglue::closure(
            kModule, "compute_t2.<locals>._update_ccd", {pyglue::arg("t1"), pyglue::arg("t2"), pyglue::arg("eris")},
            py::make_tuple(upd, np), [](py::handle cells, Args a) {
                py::handle upd = PyTuple_GET_ITEM(cells.ptr(), 0);
                py::handle np = PyTuple_GET_ITEM(cells.ptr(), 1);
                py::object result = upd(pyglue::borrow(a[0]), pyglue::borrow(a[1]), pyglue::borrow(a[2]));
                std::vector<py::object> t = pyglue::unpack(result, 2);
                // The new t1 is discarded and zeros of its shape are returned with the new t2,
                // keeping singles at zero through every iteration.
                return py::object(py::make_tuple(np.attr("zeros_like")(t[0]), t[1]));
            });
        set_attr(solver, "update_amps", update_ccd);
        // The run starts from zero singles, shape (nocc, nvir), matching what every update
        // returns.
        solver.attr("kernel")(py::arg("t1") = np.attr("zeros")(py::make_tuple(nocc, nvir)));
    } else {
        solver.attr("kernel")();
    }
    // The truthiness of solver.converged decides between the coupled-cluster amplitudes and a
    // fresh MP2 run on the same mean field.
    if (pyglue::truth(pyglue::attr(solver, "converged"))) return solver_t2(np, solver);
    return mp2_t2(np, mp, mf);  // unconverged coupled cluster: MP2 amplitudes instead
}

// ---- generators

// tau - tau^dagger for tau = a+_{c0} a+_{c1} a_{a0} a_{a1}: {tau: 1+0j, tau^dagger: -1+0j}.
py::object generator(py::handle c0, py::handle c1, py::handle a0, py::handle a1) {
    // Each operator is a (mode, action) pair with action 1 for a creator and 0 for an annihilator.
    py::object one = py_int(1), zero = py_int(0);
    auto op = [](py::handle mode, py::handle action) { return py::make_tuple(mode, action); };
    py::tuple tau = py::make_tuple(op(c0, one), op(c1, one), op(a0, zero), op(a1, zero));
    // The adjoint reverses the order and flips each action: for c0=6, c1=9, a0=0, a1=3 it is
    // ((3,1),(0,1),(9,0),(6,0)).
    py::tuple adjoint = py::make_tuple(op(a1, one), op(a0, one), op(c1, zero), op(c0, zero));
    py::dict g;
    // PyDict_SetItem does not take ownership, so steal releases the complex value once the dict
    // holds its own reference.
    pyglue::check(PyDict_SetItem(g.ptr(), tau.ptr(), pyglue::steal(PyComplex_FromDoubles(1.0, 0.0)).ptr()));
    pyglue::check(PyDict_SetItem(g.ptr(), adjoint.ptr(), pyglue::steal(PyComplex_FromDoubles(-1.0, 0.0)).ptr()));
    return g;
}

void import_operator_names() {
    // The pools need OpenFermion to be importable, as every consumer of a pool does.
    pyglue::import_from("openfermion", "FermionOperator");
    pyglue::import_from("openfermion", "hermitian_conjugated");
}

// Reads t2[i, j, a, b] (i, j < n_occ; a, b < n_vir) as a double: straight from the buffer of a
// float64 ndarray that holds those indices, otherwise by indexing (IndexError where the array
// is too small) and the C-level float conversion.
class Amplitudes {
   public:
    Amplitudes(py::handle t2, long long n_occ, long long n_vir) : t2_(t2) {
        py::object ndarray = pyglue::attr(pyglue::module_attr("np"), "ndarray");
        // The buffer path needs an exact ndarray of float64 dtype; subclasses and other dtypes
        // take the indexing path.
        if (Py_TYPE(t2.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr()) &&
            py::array_t<double>::check_(t2)) {
            auto arr = py::reinterpret_borrow<py::array>(t2);
            // Only shapes that cover every index read get the buffer path, so raw reads never
            // leave the array; a smaller array leaves data_ null and indexing raises IndexError
            // instead.
            if (arr.ndim() == 4 && arr.shape(0) >= n_occ && arr.shape(1) >= n_occ && arr.shape(2) >= n_vir &&
                arr.shape(3) >= n_vir) {
                data_ = static_cast<const char*>(arr.data());
                for (int k = 0; k < 4; ++k) strides_[k] = arr.strides(k);
            }
        }
    }
    double operator()(long long i, long long j, long long a, long long b) const {
        if (data_) {
            // Strides are in bytes, hence the char pointer arithmetic.
            const char* p = data_ + i * strides_[0] + j * strides_[1] + a * strides_[2] + b * strides_[3];
            return *reinterpret_cast<const double*>(p);
        }
        py::tuple key = py::make_tuple(i, j, a, b);
        py::object v = pyglue::steal(PyObject_GetItem(t2_.ptr(), key.ptr()));
        double d = PyFloat_AsDouble(v.ptr());
        // -1.0 is also a valid amplitude, so only a pending Python error marks a failed
        // conversion.
        if (d == -1.0 && PyErr_Occurred()) pyglue::throw_current();
        return d;
    }

   private:
    // Borrowed handle: the caller must keep t2 alive while this object is used, as
    // screened_doubles_pool does.
    py::handle t2_;
    const char* data_ = nullptr;
    py::ssize_t strides_[4] = {0, 0, 0, 0};
};

py::object screened_doubles_pool(PyObject* problem, PyObject* kind, PyObject* tol_obj) {
    pyglue::check_exact(kind, &PyUnicode_Type, "kind");
    const double tol = pyglue::float_arg(tol_obj, "tol");
    import_operator_names();

    py::object n_core = pyglue::attr(problem, "n_core");
    py::object n_act = pyglue::attr(problem, "n_act");
    py::object two = py_int(2);
    // Spin-orbitals of the active space: n_core 1 and n_act 3 give range(2, 8).
    py::object window = range(mul(two, n_core), mul(two, add(n_core, n_act)));
    py::object internal = pyglue::steal(PySet_New(window.ptr()));
    // Both this call and the compute_t2 call below go through module attributes, so replacing
    // either attribute on the module changes what the pool uses.
    if (PyUnicode_CompareWithASCIIString(kind, "all_doubles") == 0)
        return pyglue::module_attr("_all_active_coupled_doubles")(pyglue::borrow(problem), internal);

    py::object t2 = pyglue::module_attr("compute_t2")(pyglue::borrow(problem), pyglue::borrow(kind));
    std::vector<py::object> shape = pyglue::unpack(pyglue::attr(t2, "shape"), 4);
    // n_occ and n_vir come from the returned array's shape, not from the problem.
    const long long n_occ = as_count(shape[0]), n_vir = as_count(shape[2]);
    const long long lo = as_count(pyglue::attr(window, "start")), hi = as_count(pyglue::attr(window, "stop"));
    auto inside = [lo, hi](long long mode) { return lo <= mode && mode < hi; };

    Amplitudes t(t2, n_occ, n_vir);
    py::list pool;
    for (long long i = 0; i < n_occ; ++i)
        for (long long j = 0; j < n_occ; ++j)
            for (long long a = 0; a < n_vir; ++a)
                for (long long b = 0; b < n_vir; ++b) {
                    const double amp = t(i, j, a, b);
                    // The doubled amplitude is screened: amp 0.004 with tol 0.01 gives 0.008,
                    // which is dropped.
                    if (std::fabs(2.0 * amp) < tol) continue;
                    // Spatial orbital p maps to alpha 2p and beta 2p+1, and virtual a is spatial
                    // n_occ + a: n_occ 2, (i, j, a, b) = (0, 1, 0, 1) gives c0=4, c1=7, a0=0,
                    // a1=3, an alpha and a beta electron each excited. Every ordered (i, j, a, b)
                    // is visited, i == j included.
                    const long long c0 = 2 * (n_occ + a), c1 = 2 * (n_occ + b) + 1, a0 = 2 * i, a1 = 2 * j + 1;
                    // A double with all four modes in the window stays inside the active space and
                    // is left out.
                    if (inside(c0) && inside(c1) && inside(a0) && inside(a1)) continue;
                    pool.append(generator(py_int(c0), py_int(c1), py_int(a0), py_int(a1)));
                }
    return pool;
}

py::object all_active_coupled_doubles(PyObject* problem, PyObject* internal) {
    pyglue::check_exact(internal, &PySet_Type, "internal");
    import_operator_names();
    py::object n_orb = pyglue::attr(problem, "n_orb");

    // A sorted list copy of occupied fixes the i < j order whatever container the problem holds.
    py::list occ = py::reinterpret_steal<py::list>(pyglue::check(PySequence_List(pyglue::attr(problem, "occupied").ptr())));
    pyglue::check(PyList_Sort(occ.ptr()));
    py::object occupied = pyglue::attr(problem, "occupied");
    py::object n_modes = mul(py_int(2), n_orb);
    py::object modes = pyglue::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), n_modes.ptr()));
    std::vector<py::object> vir;
    // Virtual modes are every spin-orbital 0..2*n_orb-1 absent from occupied, in ascending order.
    for (py::handle p : modes) {
        if (!pyglue::check(PySequence_Contains(occupied.ptr(), p.ptr()))) vir.push_back(pyglue::borrow(p.ptr()));
    }
    // Set membership is computed once per mode here rather than inside the four nested loops.
    auto in_internal = [internal](py::handle x) { return pyglue::check(PySet_Contains(internal, x.ptr())) != 0; };
    std::vector<py::object> occ_items;
    std::vector<char> occ_in, vir_in;
    for (py::handle x : occ) {
        occ_items.push_back(pyglue::borrow(x.ptr()));
        occ_in.push_back(in_internal(x));
    }
    for (const py::object& x : vir) vir_in.push_back(in_internal(x));

    py::list pool;
    const size_t no = occ_items.size(), nv = vir.size();
    // Taking i < j and a < b lists each unordered pair once, both same-spin and opposite-spin: 4
    // occupied and 4 virtual modes give 6 x 6 = 36 doubles before inside ones are dropped.
    for (size_t i = 0; i < no; ++i)
        for (size_t j = i + 1; j < no; ++j)
            for (size_t a = 0; a < nv; ++a)
                for (size_t b = a + 1; b < nv; ++b) {
                    if (occ_in[i] && occ_in[j] && vir_in[a] && vir_in[b]) continue;  // wholly inside
                    pool.append(generator(vir[a], vir[b], occ_items[i], occ_items[j]));
                }
    return pool;
}

// Declared ahead because the module macro below names it before its definition.
void module_body(py::module_ m);

}  // namespace

VELNOR_MODULE(amplitudes, "velnor.core.amplitudes",
              "Doubles amplitudes (MP2, CCD, CCSD) solved from a Problem's cached integrals, and the "
              "double-excitation generator pools drawn on by the downfolding methods.",
              module_body)

namespace {

py::dict annotations(std::initializer_list<std::pair<const char*, const char*>> entries) {
    py::dict d;
    // Annotations are stored as strings, so none of the named types needs to be imported to build
    // them.
    for (const auto& [k, v] : entries) d[py::str(k)] = py::str(v);
    return d;
}

void module_body(py::module_ m) {
    // compute_t2 and Amplitudes read np through module_attr, so these attributes must be set
    // before either runs.
    m.attr("np") = pyglue::import("numpy");
    m.attr("FermionOp") = pyglue::import_from(m.attr("__dict__"), "backends.base", "FermionOp", 2);

    py::object compute_t2_fn = pyglue::function(
        kModule, "compute_t2", {pyglue::arg("problem"), pyglue::arg("kind")},
        [](Args a) { return compute_t2(a[0], a[1]); },
        "Closed-shell doubles amplitudes t2[i, j, a, b] of the problem, shape (nocc, nocc, nvir, nvir)\n"
        "with nocc = n_elec // 2 (core included) and nvir = n_orb - nocc.\n\n"
        "PySCF's solvers run on a restricted mean field rebuilt from problem.extras (h1, eri, e_nuc,\n"
        "eps) with identity overlap and orbitals, so the indices are the problem's own orbitals.\n"
        "kind \"mp2_screened\" gives MP2, \"ccd_screened\" CCD (singles held at zero), any other text\n"
        "CCSD; an unconverged coupled-cluster solve falls back to MP2.");
    compute_t2_fn.attr("__annotations__") = annotations({{"kind", "str"}, {"return", "np.ndarray"}});
    m.attr("compute_t2") = compute_t2_fn;

    // kind and tol are keyword-only.
    py::object pool_fn = pyglue::function(
        kModule, "screened_doubles_pool", {pyglue::arg("problem"), pyglue::kwonly("kind"), pyglue::kwonly("tol")},
        [](Args a) { return screened_doubles_pool(a[0], a[1], a[2]); },
        "Generator pool of anti-Hermitian doubles tau - tau^dagger.\n\n"
        "For the screened kinds, one opposite-spin double per amplitude of compute_t2 whose doubled\n"
        "magnitude reaches tol, in (i, j, a, b) order, leaving out doubles that lie wholly inside the\n"
        "active space; for kind \"all_doubles\", the unscreened pool of _all_active_coupled_doubles.\n"
        "Singles never enter: orbitals are relaxed by CASSCF alone.");
    pool_fn.attr("__annotations__") =
        annotations({{"kind", "str"}, {"tol", "float"}, {"return", "list[FermionOp]"}});
    m.attr("screened_doubles_pool") = pool_fn;

    py::object all_fn = pyglue::function(
        kModule, "_all_active_coupled_doubles", {pyglue::arg("problem"), pyglue::arg("internal")},
        [](Args a) { return all_active_coupled_doubles(a[0], a[1]); },
        "Build the unscreened pool: a unit-amplitude generator for every double\n"
        "that couples the active space to the externals.\n"
        "\n"
        "This is the no-amplitudes path (``kind == \"all_doubles\"``). We enumerate\n"
        "ordered occupied pairs (i < j) into ordered virtual pairs (a < b), so each\n"
        "distinct excitation appears once, and again drop any double that lives wholly\n"
        "inside the active space.");
    all_fn.attr("__annotations__") = annotations({{"internal", "set[int]"}, {"return", "list[FermionOp]"}});
    m.attr("_all_active_coupled_doubles") = all_fn;
}

}  // namespace
