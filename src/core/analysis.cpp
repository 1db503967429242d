// velnor.core.analysis: exact ground energy of an active-space operator in a fixed electron
// sector, and the conversion of a term mapping into an OpenFermion FermionOperator.
#include "core/sector_core.hpp"
#include "pyglue/pyglue.hpp"
#include "support/start_pattern.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

using pyglue::Args;
using velnor::sector::cplx;
using velnor::sector::SectorOperator;

namespace {

constexpr const char* kModule = "velnor.core.analysis";
// Sectors up to this dimension are diagonalised densely; larger ones iteratively.
constexpr std::size_t kDenseLimit = 1500;
// Shift of the Davidson preconditioner (diagonal - (e - shift)), as PySCF's FCI solvers use it.
constexpr double kLevelShift = 1e-3;

std::vector<velnor::sector::Term> read_terms(py::handle op, int n_spinorb) {
    std::vector<velnor::sector::Term> terms;
    pyglue::for_each_item(op.ptr(), [&](PyObject* key, PyObject* value) {
        velnor::sector::Term t;
        Py_complex c = pyglue::to_complex(value);
        t.coeff = cplx(c.real, c.imag);
        pyglue::for_each_ladder(key, [&](long long mode, long long action) {
            if (mode < 0 || mode >= n_spinorb)
                pyglue::raise(PyExc_ValueError, "fci_energy: term acts on spin-orbital " + std::to_string(mode) +
                                                    ", outside 0.." + std::to_string(n_spinorb - 1));
            if (action != 0 && action != 1)
                pyglue::raise(PyExc_ValueError, "fci_energy: ladder action must be 0 or 1, got " +
                                                    std::to_string(action));
            t.ops.push_back({static_cast<int>(mode), static_cast<int>(action)});
        });
        terms.push_back(std::move(t));
    });
    return terms;
}

template <class T>
py::array_t<T> numpy_array(const std::vector<T>& v) {
    py::array_t<T> arr(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(arr.mutable_data(), v.data(), v.size() * sizeof(T));
    return arr;
}

double dense_lowest(const SectorOperator& h) {
    py::object np = pyglue::import("numpy");
    const std::size_t dim = h.dim();
    std::vector<cplx> m = h.dense();
    py::object arr;
    if (h.real()) {
        std::vector<double> re(m.size());
        for (std::size_t i = 0; i < m.size(); ++i) re[i] = m[i].real();
        arr = numpy_array(re);
    } else {
        arr = numpy_array(m);
    }
    arr = arr.attr("reshape")(dim, dim);
    py::object w = np.attr("linalg").attr("eigvalsh")(arr);
    return w[py::int_(0)].cast<double>();
}

// y = H x for one NumPy vector of the sector.
template <class T>
py::array_t<T> sigma(const SectorOperator& h, py::handle x) {
    auto in = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(x);
    if (!in) pyglue::throw_current();
    if (static_cast<std::size_t>(in.size()) != h.dim())
        pyglue::raise(PyExc_ValueError, "fci_energy: vector of " + std::to_string(in.size()) + " entries for a sector of " +
                                            std::to_string(h.dim()));
    py::array_t<T> out(static_cast<py::ssize_t>(h.dim()));
    h.apply(in.data(), out.mutable_data());
    return out;
}

// Lowest eigenvalue by PySCF's Davidson solver on the matrix-free product, preconditioned by
// the diagonal; the start space is the lowest diagonal determinant and the fixed pattern.  Should
// it not converge, SciPy's Lanczos solver (eigsh) on the same product finishes the job.
template <class T>
double iterative_lowest(std::shared_ptr<const SectorOperator> h) {
    py::object np = pyglue::import("numpy");
    py::object lib = pyglue::import("pyscf.lib");
    const std::size_t dim = h->dim();
    auto hdiag = std::make_shared<std::vector<double>>(h->diagonal());

    py::cpp_function aop([h](py::object xs) {
        py::list out;
        for (py::handle x : xs) out.append(sigma<T>(*h, x));
        return out;
    });
    py::cpp_function precond([hdiag](py::array_t<T, py::array::c_style | py::array::forcecast> dx, double e,
                                     py::args) {
        py::array_t<T> out(dx.size());
        const T* in = dx.data();
        T* o = out.mutable_data();
        for (py::ssize_t i = 0; i < dx.size(); ++i) {
            double d = (*hdiag)[i] - (e - kLevelShift);
            o[i] = in[i] / (std::abs(d) < 1e-8 ? 1e-8 : d);
        }
        return out;
    });

    std::vector<T> lowest(dim, T(0));
    lowest[std::min_element(hdiag->begin(), hdiag->end()) - hdiag->begin()] = T(1);
    std::vector<double> pattern = velnor::start_pattern(dim);
    std::vector<T> spread(pattern.begin(), pattern.end());
    py::list x0;
    x0.append(numpy_array(lowest));
    x0.append(numpy_array(spread));

    constexpr int kMaxSpace = 12;
    const double max_memory = static_cast<double>(dim * sizeof(T)) * (2 * kMaxSpace + 8) / 1e6 + 1.0;
    py::tuple res = lib.attr("davidson1")(aop, x0, precond, py::arg("tol") = 1e-11, py::arg("max_cycle") = 200,
                                          py::arg("max_space") = kMaxSpace, py::arg("max_memory") = max_memory,
                                          py::arg("nroots") = 1, py::arg("verbose") = 0);
    if (pyglue::truth(res[0][py::int_(0)])) return res[1][py::int_(0)].attr("real").cast<double>();

    py::object linalg = pyglue::import("scipy.sparse.linalg");
    py::object op = linalg.attr("LinearOperator")(
        py::make_tuple(dim, dim),
        py::arg("matvec") = py::cpp_function([h](py::array x) { return sigma<T>(*h, x.attr("ravel")()); }),
        py::arg("dtype") = np.attr(std::is_same_v<T, double> ? "float64" : "complex128"));
    py::object w = linalg.attr("eigsh")(op, py::arg("k") = 1, py::arg("which") = "SA",
                                        py::arg("v0") = numpy_array(pattern), py::arg("return_eigenvectors") = false);
    return w[py::int_(0)].attr("real").cast<double>();
}

double binomial(int n, int k) {
    if (k < 0 || k > n) return 0.0;
    double c = 1.0;
    for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
    return c;
}

// Lowest eigenvalue of a real, spin-restricted two-body operator by PySCF's direct FCI solver;
// NaN when it does not converge (the caller then solves it itself).
double pyscf_lowest(const velnor::sector::RestrictedIntegrals& ints, int n_alpha, int n_beta) {
    py::object direct = pyglue::import("pyscf.fci.direct_spin1");
    const py::ssize_t n = ints.n_orb;
    py::object h1 = numpy_array(ints.h1).attr("reshape")(n, n);
    py::object eri = numpy_array(ints.eri).attr("reshape")(n, n, n, n);
    py::object solver = direct.attr("FCI")();
    solver.attr("verbose") = 0;
    solver.attr("conv_tol") = 1e-12;
    solver.attr("max_cycle") = 200;
    py::tuple res = solver.attr("kernel")(h1, eri, n, py::make_tuple(n_alpha, n_beta),
                                          py::arg("ecore") = ints.constant);
    if (!pyglue::truth(solver.attr("converged"))) return std::nan("");
    return res[0].cast<double>();
}

py::object fci_energy(PyObject* op, PyObject* n_spinorb_obj, PyObject* n_elec_obj) {
    long long n_spinorb = pyglue::int_arg_ll(n_spinorb_obj, "n_spinorb");
    long long n_elec = pyglue::int_arg_ll(n_elec_obj, "n_elec");
    if (n_spinorb < 0 || n_spinorb > velnor::kMaxSpinOrbitals)
        pyglue::raise(PyExc_ValueError, "fci_energy: n_spinorb must lie in 0.." +
                                            std::to_string(velnor::kMaxSpinOrbitals) + ", got " +
                                            std::to_string(n_spinorb));
    if (n_elec < 0 || n_elec > n_spinorb)
        pyglue::raise(PyExc_ValueError, "fci_energy: cannot place " + std::to_string(n_elec) + " electrons in " +
                                            std::to_string(n_spinorb) + " spin-orbitals");
    pyglue::check_finite_coefficients(op, "fci_energy", "op");
    auto terms = read_terms(pyglue::borrow(op), static_cast<int>(n_spinorb));
    const int ns = static_cast<int>(n_spinorb), ne = static_cast<int>(n_elec);
    // The reference's Sz sector only where the spin-orbitals pair up into spatial orbitals (an
    // even count): there every spin multiplet of a spin-symmetric operator has a member in it.  An
    // unpaired spin-orbital has no partner to pair with, so an odd count solves the whole electron
    // sector, the rule of the DMRG solver too.
    const bool fixed_sz = ns % 2 == 0 && velnor::sector::conserves_sz(terms);
    if (fixed_sz) {
        const double dim = binomial(ns / 2, (ne + 1) / 2) * binomial(ns / 2, ne / 2);
        velnor::sector::RestrictedIntegrals ints;
        if (dim > static_cast<double>(kDenseLimit) && velnor::sector::restricted_integrals(terms, ns, ints)) {
            double e = pyscf_lowest(ints, (ne + 1) / 2, ne / 2);
            if (!std::isnan(e)) return py::float_(e);
        }
    }
    auto h = std::make_shared<const SectorOperator>(terms, ns, ne, fixed_sz);
    terms.clear();
    if (h->dim() == 0)
        pyglue::raise(PyExc_ValueError, "fci_energy: the reference spin sector of " + std::to_string(n_elec) +
                                            " electrons does not fit in " + std::to_string(n_spinorb) +
                                            " spin-orbitals");
    if (h->dim() <= kDenseLimit) return py::float_(dense_lowest(*h));
    return py::float_(h->real() ? iterative_lowest<double>(h) : iterative_lowest<cplx>(h));
}

py::object as_fermion_operator(PyObject* op) {
    py::object of = pyglue::import("openfermion");
    py::object result = of.attr("FermionOperator")();
    result.attr("terms") = pyglue::steal(PyDict_New());
    py::object terms = result.attr("terms");
    pyglue::for_each_item(op, [&](PyObject* key, PyObject* value) {
        pyglue::check(PyObject_SetItem(terms.ptr(), key, value));
    });
    return result;
}

void module_body(py::module_ m) {
    m.attr("fci_energy") = pyglue::function(
        kModule, "fci_energy", {pyglue::arg("op"), pyglue::arg("n_spinorb"), pyglue::arg("n_elec")},
        [](Args a) -> py::object {
            // A run may hand its exact solves to another solver (the driver's DMRG choice): the
            // module attribute `_solver`, when set, answers in place of the sector solve.
            py::object solver = pyglue::module_attr("_solver");
            if (!solver.is_none())
                return pyglue::steal(PyObject_CallFunctionObjArgs(solver.ptr(), a[0], a[1], a[2], nullptr));
            return fci_energy(a[0], a[1], a[2]);
        },
        "Exact ground energy of `op` (a term mapping on spin-orbitals 0..n_spinorb-1) among the states "
        "of n_elec electrons.  When every term conserves Sz and n_spinorb is even, the Sz sector of the "
        "reference determinant (spin-orbitals 0..n_elec-1 occupied) is solved; otherwise the whole "
        "n_elec-electron sector.  "
        "The Hermitian part of the operator is diagonalised: densely up to 1500 determinants; beyond, "
        "a real spin-restricted two-body operator by PySCF's direct FCI solver, any other by a "
        "Davidson solve on the matrix-free product (memory: a few dozen vectors of the sector).  "
        "While the module attribute `_solver` is "
        "set (see velnor.core.dmrg.solving_with), it is called with the same arguments instead.");
    m.attr("_solver") = py::none();
    // The sector solve behind `fci_energy`, never routed: a solver installed as `_solver` that
    // wants the exact answer calls this, since calling `fci_energy` from there would call itself.
    m.attr("_exact_energy") = pyglue::function(
        kModule, "_exact_energy", {pyglue::arg("op"), pyglue::arg("n_spinorb"), pyglue::arg("n_elec")},
        [](Args a) { return fci_energy(a[0], a[1], a[2]); },
        "The exact ground energy that `fci_energy` computes, whatever `_solver` holds.");
    m.attr("_as_fermion_operator") = pyglue::function(
        kModule, "_as_fermion_operator", {pyglue::arg("op")}, [](Args a) { return as_fermion_operator(a[0]); },
        "An OpenFermion FermionOperator holding the terms and coefficients of the mapping `op`.");
}

}  // namespace

VELNOR_MODULE(analysis, "velnor.core.analysis",
              "Exact solution of active-space operators: ground energy in an electron sector.", module_body)
