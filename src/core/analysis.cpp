// velnor.core.analysis: exact ground energy of an active-space operator in a fixed electron
// sector, and the conversion of a term mapping into an OpenFermion FermionOperator.
#include "core/sector.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstring>

using pyglue::Args;
using velnor::sector::cplx;

namespace {

constexpr const char* kModule = "velnor.core.analysis";
// Sectors up to this dimension are diagonalised densely; larger ones iteratively.
constexpr std::size_t kDenseLimit = 1500;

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

py::object numpy_array(py::handle np, const std::vector<double>& v) {
    py::object arr = np.attr("empty")(v.size(), py::arg("dtype") = np.attr("float64"));
    py::buffer_info info = py::buffer(arr).request(true);
    if (!v.empty()) std::memcpy(info.ptr, v.data(), v.size() * sizeof(double));
    return arr;
}

py::object numpy_array(py::handle np, const std::vector<cplx>& v) {
    py::object arr = np.attr("empty")(v.size(), py::arg("dtype") = np.attr("complex128"));
    py::buffer_info info = py::buffer(arr).request(true);
    if (!v.empty()) std::memcpy(info.ptr, v.data(), v.size() * sizeof(cplx));
    return arr;
}

py::object numpy_array(py::handle np, const std::vector<std::int64_t>& v) {
    py::object arr = np.attr("empty")(v.size(), py::arg("dtype") = np.attr("int64"));
    py::buffer_info info = py::buffer(arr).request(true);
    if (!v.empty()) std::memcpy(info.ptr, v.data(), v.size() * sizeof(std::int64_t));
    return arr;
}

// Lowest eigenvalue of the Hermitian part of the sector matrix.
double lowest_eigenvalue(const velnor::sector::Coo& m, std::size_t dim) {
    py::object np = pyglue::import("numpy");
    bool real = true;
    for (const cplx& v : m.vals)
        if (v.imag() != 0.0) {
            real = false;
            break;
        }
    if (dim <= kDenseLimit) {
        std::vector<cplx> dense(dim * dim, cplx(0.0, 0.0));
        for (std::size_t k = 0; k < m.vals.size(); ++k) {
            std::size_t r = static_cast<std::size_t>(m.rows[k]), c = static_cast<std::size_t>(m.cols[k]);
            dense[r * dim + c] += 0.5 * m.vals[k];
            dense[c * dim + r] += 0.5 * std::conj(m.vals[k]);
        }
        py::object arr;
        if (real) {
            std::vector<double> re(dense.size());
            for (std::size_t i = 0; i < dense.size(); ++i) re[i] = dense[i].real();
            arr = numpy_array(np, re);
        } else {
            arr = numpy_array(np, dense);
        }
        arr = arr.attr("reshape")(dim, dim);
        py::object w = np.attr("linalg").attr("eigvalsh")(arr);
        return w[py::int_(0)].cast<double>();
    }
    py::object sparse = pyglue::import("scipy.sparse");
    py::object linalg = pyglue::import("scipy.sparse.linalg");
    py::object data = real ? [&] {
        std::vector<double> re(m.vals.size());
        for (std::size_t i = 0; i < re.size(); ++i) re[i] = m.vals[i].real();
        return numpy_array(np, re);
    }()
                           : numpy_array(np, m.vals);
    py::object coo = sparse.attr("coo_matrix")(
        py::make_tuple(data, py::make_tuple(numpy_array(np, m.rows), numpy_array(np, m.cols))),
        py::arg("shape") = py::make_tuple(dim, dim));
    py::object mat = coo.attr("tocsr")();
    mat = (mat + mat.attr("conj")().attr("transpose")().attr("tocsr")()) * py::float_(0.5);
    // A fixed start vector (a deterministic pseudo-random pattern), so that runs are reproducible.
    std::vector<double> v0(dim);
    std::uint64_t s = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < dim; ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        v0[i] = 0.5 + static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    }
    py::object w = linalg.attr("eigsh")(mat, py::arg("k") = 1, py::arg("which") = "SA",
                                        py::arg("v0") = numpy_array(np, v0), py::arg("return_eigenvectors") = false);
    return w[py::int_(0)].attr("real").cast<double>();
}

py::object fci_energy(PyObject* op, PyObject* n_spinorb_obj, PyObject* n_elec_obj) {
    long long n_spinorb = pyglue::int_arg_ll(n_spinorb_obj, "n_spinorb");
    long long n_elec = pyglue::int_arg_ll(n_elec_obj, "n_elec");
    if (n_spinorb < 0 || n_spinorb > 64)
        pyglue::raise(PyExc_ValueError, "fci_energy: n_spinorb must lie in 0..64, got " + std::to_string(n_spinorb));
    if (n_elec < 0 || n_elec > n_spinorb)
        pyglue::raise(PyExc_ValueError, "fci_energy: cannot place " + std::to_string(n_elec) + " electrons in " +
                                            std::to_string(n_spinorb) + " spin-orbitals");
    pyglue::check_finite_coefficients(op, "fci_energy", "op");
    auto terms = read_terms(pyglue::borrow(op), static_cast<int>(n_spinorb));
    std::vector<std::uint64_t> basis;
    int ns = static_cast<int>(n_spinorb), ne = static_cast<int>(n_elec);
    if (velnor::sector::conserves_sz(terms))
        basis = velnor::sector::spin_determinants(ns, (ne + 1) / 2, ne / 2);
    else
        basis = velnor::sector::all_determinants(ns, ne);
    if (basis.empty())
        pyglue::raise(PyExc_ValueError, "fci_energy: the reference spin sector of " + std::to_string(n_elec) +
                                            " electrons does not fit in " + std::to_string(n_spinorb) +
                                            " spin-orbitals");
    velnor::sector::Coo m = velnor::sector::sector_matrix(terms, basis);
    return py::float_(lowest_eigenvalue(m, basis.size()));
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
        [mod = m.ptr()](Args a) -> py::object {
            // A run may hand its exact solves to another solver (the driver's DMRG choice): the
            // module attribute `_solver`, when set, answers in place of the sector solve.
            py::object solver = pyglue::attr(pyglue::borrow(mod), "_solver");
            if (!solver.is_none())
                return pyglue::steal(PyObject_CallFunctionObjArgs(solver.ptr(), a[0], a[1], a[2], nullptr));
            return fci_energy(a[0], a[1], a[2]);
        },
        "Exact ground energy of `op` (a term mapping on spin-orbitals 0..n_spinorb-1) among the states "
        "of n_elec electrons.  When every term conserves Sz, the sector of the reference determinant "
        "(spin-orbitals 0..n_elec-1 occupied) is solved; otherwise the whole n_elec-electron sector.  "
        "The Hermitian part of the operator is diagonalised.  While the module attribute `_solver` is "
        "set (see velnor.core.dmrg.solving_with), it is called with the same arguments instead.");
    m.attr("_solver") = py::none();
    m.attr("_as_fermion_operator") = pyglue::function(
        kModule, "_as_fermion_operator", {pyglue::arg("op")}, [](Args a) { return as_fermion_operator(a[0]); },
        "An OpenFermion FermionOperator holding the terms and coefficients of the mapping `op`.");
}

}  // namespace

VELNOR_MODULE(analysis, "velnor.core.analysis",
              "Exact solution of active-space operators: ground energy in an electron sector.", module_body)
