// velnor.core.hamiltonian: the Problem record and its construction from a Calculation.
//
// build_problem runs the quantum-chemistry pipeline once: molecule, mean field, active space,
// optional CASSCF, block semicanonicalisation and the spin-orbital Hamiltonian.  PySCF and
// OpenFermion do the chemistry and the operator assembly; the orchestration, the density, the
// Fock assembly and the block bookkeeping of the semicanonical rotation are done here.  The
// Coulomb/exchange contractions and the block diagonalisations stay on NumPy: the eigenvectors
// that numpy.linalg.eigh returns (their signs, and their choice inside a degenerate level) fix
// the signs of the Hamiltonian's coefficients, and those depend on the last bits of the Fock
// matrix, so it is formed exactly as NumPy forms it.
#include "core/assembly_core.hpp"
#include "core/spin_core.hpp"
#include "support/figure_text.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/pyops.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using pyglue::Args;

namespace {

constexpr const char* kModule = "velnor.core.hamiltonian";

using namespace pyglue::ops;

// `obj.shape[k]`
py::object extent(py::handle obj, Py_ssize_t k) {
    py::object shape = pyglue::attr(obj, "shape");
    return pyglue::steal(PySequence_GetItem(shape.ptr(), k));
}
// A count that a library handed over as a NumPy integer becomes a Python int.
py::object plain_int(py::object obj) {
    if (PyLong_CheckExact(obj.ptr()) || !PyIndex_Check(obj.ptr())) return obj;
    return pyglue::steal(PyNumber_Index(obj.ptr()));
}

// ---- Problem properties

py::object n_modes(PyObject* self) {
    py::object n_orb = pyglue::attr(self, "n_orb");
    py::object product = mul(py_int(2), n_orb);
    if (PyLong_CheckExact(product.ptr())) return product;
    PyNumberMethods* nb = Py_TYPE(product.ptr())->tp_as_number;
    if (PyLong_Check(product.ptr()) || (nb && (nb->nb_index || nb->nb_int)))
        return pyglue::steal(PyNumber_Long(product.ptr()));
    pyglue::raise_unexpected_type("int", product.ptr());
}

py::object active_spinorbitals(PyObject* self) {
    py::object n_core = pyglue::attr(self, "n_core");
    py::object n_act = pyglue::attr(self, "n_act");
    py::object two = py_int(2);
    py::object lo = mul(two, n_core);
    py::object hi = mul(two, add(n_core, n_act));
    return range(lo, hi);
}

// ---- geometry

// The repr of a text an error message echoes, cut to about 100 characters.
std::string shown(py::handle value) {
    std::string r = text(pyglue::steal(PyObject_Repr(value.ptr())));
    constexpr std::size_t kShown = 100;
    if (r.size() > kShown) {
        std::size_t cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
        r = r.substr(0, cut) + "...";
    }
    return r;
}

// The bytes of an XYZ file, read up to the input file's own cap (MAX_INPUT_BYTES of the input
// parser): a device such as /dev/zero, or a file that is not a geometry, would fill the memory.
py::object xyz_bytes(py::handle path, const std::string& name) {
    const long long cap = as_count(pyglue::import_from("velnor.input.parser", "MAX_INPUT_BYTES"));
    py::object handle, data;
    try {
        handle = path.attr("open")("rb");
    } catch (py::error_already_set& e) {
        pyglue::Caught caught = pyglue::fetch(e);
        if (caught.is(PyExc_IsADirectoryError))
            pyglue::raise_from(PyExc_ValueError, name + ": is a folder, not an XYZ file", caught.value);
        caught.reraise();
    }
    try {
        data = handle.attr("read")(py_int(cap + 1));
    } catch (py::error_already_set&) {
        try {
            handle.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    handle.attr("close")();
    if (PyBytes_GET_SIZE(data.ptr()) > cap)
        pyglue::raise(PyExc_ValueError, name + ": XYZ file is larger than " + std::to_string(cap >> 20) +
                                            " MiB; an XYZ file holds a geometry");
    return data;
}

// The lines of an XYZ file read as UTF-8, a leading byte-order mark dropped.  A folder, a file
// beyond the cap or bytes that are not UTF-8 are refused naming the file (and the line of the
// first bad byte); a missing or unreadable file keeps the file system's error, which names it.
py::object xyz_lines(py::handle path, const std::string& name) {
    py::object data = xyz_bytes(path, name);
    py::object content;
    try {
        content = data.attr("decode")("utf-8-sig");
    } catch (py::error_already_set& e) {
        pyglue::Caught caught = pyglue::fetch(e);
        if (!caught.is(PyExc_UnicodeDecodeError)) caught.reraise();
        py::object start = pyglue::attr(caught.value, "start");
        py::object head = pyglue::steal(PySequence_GetSlice(data.ptr(), 0, PyNumber_AsSsize_t(start.ptr(), nullptr)));
        const long long line = as_count(head.attr("count")(py::bytes("\n"))) + 1;
        pyglue::raise_from(PyExc_ValueError, name + ": line " + std::to_string(line) + ": not UTF-8 text",
                           caught.value);
    }
    return content.attr("splitlines")();
}

// Line 1 of an XYZ file: the atom count, one non-negative integer.
long long atom_count(PyObject* first_line, const std::string& name) {
    const std::string where = name + ": line 1: ";
    if (!first_line) pyglue::raise(PyExc_ValueError, where + "expected the atom count, got an empty file");
    py::object fields = pyglue::borrow(first_line).attr("split")();
    if (PyList_GET_SIZE(fields.ptr()) == 1) {
        PyObject* count = PyLong_FromUnicodeObject(PyList_GET_ITEM(fields.ptr(), 0), 10);
        if (count) {
            py::object owned = pyglue::steal(count);
            int overflow = 0;
            const long long n = PyLong_AsLongLongAndOverflow(count, &overflow);
            if (!overflow && n >= 0) return n;
        } else {
            PyErr_Clear();
        }
    }
    pyglue::raise(PyExc_ValueError, where + "expected the atom count, got " + shown(first_line));
}

// float(field) of a coordinate, refused with the file and line when it is not a finite number.
py::object coordinate(PyObject* field, const std::string& where) {
    PyObject* value = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), field);
    if (!value) {
        pyglue::Caught caught = pyglue::fetch();
        if (!caught.is(PyExc_ValueError)) caught.reraise();
        pyglue::raise_from(PyExc_ValueError, where + "coordinate " + shown(field) + " is not a number", caught.value);
    }
    py::object owned = pyglue::steal(value);
    if (!std::isfinite(PyFloat_AS_DOUBLE(value)))
        pyglue::raise(PyExc_ValueError, where + "coordinate " + shown(field) + " is not a finite number");
    return owned;
}

py::object geometry_for_pyscf(PyObject* molecule) {
    pyglue::check_exact(molecule, &PyDict_Type, "molecule");
    PyObject* inline_geometry = PyDict_GetItemWithError(molecule, py::str("geometry").ptr());
    if (inline_geometry) {
        if (inline_geometry != Py_None && !PyList_CheckExact(inline_geometry))
            pyglue::raise_unexpected_type("list", inline_geometry);
        return pyglue::borrow(inline_geometry);
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    PyObject* xyz = PyDict_GetItemWithError(molecule, py::str("xyz_file").ptr());
    if (!xyz) {
        if (PyErr_Occurred()) pyglue::throw_current();
        pyglue::raise(PyExc_ValueError, "$molecule has neither inline geometry nor an xyz_file");
    }
    py::object path = pyglue::import_from("pathlib", "Path")(pyglue::borrow(xyz));
    const std::string name = text(path);
    py::object lines = xyz_lines(path, name);
    const Py_ssize_t n_lines = PyList_GET_SIZE(lines.ptr());
    const long long declared = atom_count(n_lines ? PyList_GET_ITEM(lines.ptr(), 0) : nullptr, name);
    py::list atoms;
    for (Py_ssize_t k = 2; k < n_lines; ++k) {
        py::handle line = PyList_GET_ITEM(lines.ptr(), k);
        py::object fields = line.attr("split")();
        Py_ssize_t n_fields = PyList_GET_SIZE(fields.ptr());
        if (n_fields == 0) continue;  // blank line
        const std::string where = name + ": line " + std::to_string(k + 1) + ": ";
        if (n_fields < 4) {
            // An atom line that lost a field would silently drop an atom: refuse it.
            pyglue::raise(PyExc_ValueError, where + "expected 'element x y z', got " + shown(line));
        }
        py::object element = pyglue::borrow(PyList_GET_ITEM(fields.ptr(), 0));
        py::object x = coordinate(PyList_GET_ITEM(fields.ptr(), 1), where);
        py::object y = coordinate(PyList_GET_ITEM(fields.ptr(), 2), where);
        py::object z = coordinate(PyList_GET_ITEM(fields.ptr(), 3), where);
        atoms.append(py::make_tuple(element, py::make_tuple(x, y, z)));
    }
    // A header that disagrees with the atom lines means a file cut short or lines taken for the header.
    if (static_cast<long long>(PyList_GET_SIZE(atoms.ptr())) != declared)
        pyglue::raise(PyExc_ValueError, name + ": line 1: the header counts " + std::to_string(declared) +
                                            " atoms but the file holds " +
                                            std::to_string(PyList_GET_SIZE(atoms.ptr())) + " atom lines");
    return atoms;
}

// ---- PySCF's files

// PySCF writes no file for velnor (velnor.core.pyscf_files): no checkpoint of the mean field or
// the CASSCF, and the integral transformations' temporary files (ours and CASSCF's) in memory.
void no_checkpoint_file(py::handle solver) {
    pyglue::import_from("velnor.core.pyscf_files", "no_checkpoint")(solver);
}

// ---- active space

// The working orbitals of a mean field: an unrestricted one holds one coefficient matrix per
// spin, of which the alpha orbitals are taken (as AVAS does).
py::object spatial_orbitals(py::handle np, py::handle mo_coeff) {
    py::object ndim = np.attr("ndim")(mo_coeff);
    if (as_count(ndim) == 3) return pyglue::steal(PySequence_GetItem(mo_coeff.ptr(), 0));
    return pyglue::borrow(mo_coeff.ptr());
}

void check_active_space(long long n_elec, long long n_orb, long long n_core, long long n_act, long long n_act_elec) {
    const char* reason = nullptr;
    if (n_act < 0)
        reason = "n_act is negative";
    else if (n_act == 0)
        reason = "no active orbitals";
    else if (n_act_elec < 0)
        reason = "n_act_elec is negative";
    else if (n_core < 0)
        reason = "more active electrons than electrons";
    else if ((n_elec - n_act_elec) % 2 != 0)
        reason = "odd number of inactive electrons";
    else if (n_core + n_act > n_orb)
        reason = "n_core + n_act exceeds the number of orbitals";
    else if (n_act_elec > 2 * n_act)
        reason = "more active electrons than active spin-orbitals";
    if (!reason) return;
    pyglue::raise(PyExc_ValueError, "invalid active space (" + std::string(reason) + "): n_elec=" +
                                        std::to_string(n_elec) + ", n_orb=" + std::to_string(n_orb) +
                                        ", n_core=" + std::to_string(n_core) + ", n_act=" + std::to_string(n_act) +
                                        ", n_act_elec=" + std::to_string(n_act_elec));
}

bool not_converged(py::handle solver) {
    PyObject* flag = PyObject_GetAttrString(solver.ptr(), "converged");
    if (!flag) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::throw_current();
        PyErr_Clear();
        return false;  // nothing to tell
    }
    return !pyglue::truth(pyglue::steal(flag));
}

// ---- semicanonical rotation

// dm: 2.0 on the first nocc diagonal entries of an n x n zero matrix.
void fill_density(py::handle dm, long long nocc, long long n) {
    double* d = float64_storage(dm, n * n);
    for (long long i = 0; i < nocc && i < n; ++i) d[i * n + i] = 2.0;
}

// fock = (h1 + J) - 0.5 * K, elementwise.
py::object fock_matrix(py::handle h1, py::handle J, py::handle K, long long n) {
    Float64 h = float64_values(h1, n * n), j = float64_values(J, n * n), k = float64_values(K, n * n);
    Float64 f({n, n});
    const double *ph = h.data(), *pj = j.data(), *pk = k.data();
    double* pf = f.mutable_data();
    for (long long x = 0; x < n * n; ++x) pf[x] = (ph[x] + pj[x]) - 0.5 * pk[x];
    return f;
}

struct Semicanonical {
    py::object rotation;  // Rsc
    py::object eps;
};

Semicanonical semicanonicalise(py::handle np, py::handle fock, long long n, long long ncore, long long n_act) {
    py::object Rsc = np.attr("eye")(py_int(n));
    py::object eps = np.attr("zeros")(py_int(n));
    double* r = float64_storage(Rsc, n * n);
    double* e = float64_storage(eps, n);
    Float64 f = float64_values(fock, n * n);
    const double* pf = f.data();
    const long long bounds[3][2] = {{0, ncore}, {ncore, ncore + n_act}, {ncore + n_act, n}};
    for (const auto& b : bounds) {
        const long long lo = b[0], hi = b[1], m = hi - lo;
        if (hi <= lo) continue;
        Float64 block({m, m});
        double* pb = block.mutable_data();
        for (long long i = 0; i < m; ++i)
            std::memcpy(pb + i * m, pf + (lo + i) * n + lo, static_cast<size_t>(m) * sizeof(double));
        py::object eigh = pyglue::attr(pyglue::attr(np, "linalg"), "eigh");
        std::vector<py::object> wv = pyglue::unpack(eigh(block), 2);
        Float64 w = float64_values(wv[0], m), v = float64_values(wv[1], m * m);
        std::memcpy(e + lo, w.data(), static_cast<size_t>(m) * sizeof(double));
        const double* pv = v.data();
        for (long long i = 0; i < m; ++i)
            std::memcpy(r + (lo + i) * n + lo, pv + i * m, static_cast<size_t>(m) * sizeof(double));
    }
    return {Rsc, eps};
}

// (mo^T . hcore) . mo
py::object one_electron(py::handle mf, py::handle mo) {
    py::object hcore = mf.attr("get_hcore")();
    return matmul(matmul(pyglue::attr(mo, "T"), hcore), mo);
}

py::object two_electron(py::handle ao2mo, py::handle mol, py::handle mo, py::handle n_orb) {
    py::object packed = pyglue::import_from("velnor.core.pyscf_files", "integrals")(ao2mo, mol, mo);
    return ao2mo.attr("restore")(py_int(1), packed, n_orb);
}

// ---- the reference determinant against the mean field

std::string energy_text(py::handle e) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.10f", PyFloat_AsDouble(to_float(e).ptr()));
    return buf;
}

// <Phi|H|Phi> of the determinant of the first n_elec spin-orbitals (spin-orbital 2p is the alpha,
// 2p + 1 the beta orbital of spatial orbital p) from the working-basis integrals.
double determinant_energy(py::handle h1, py::handle eri, double e_nuc, long long n, long long n_elec) {
    Float64 h = float64_values(h1, n * n), g = float64_values(eri, n * n * n * n);
    const double* ph = h.data();
    const double* pg = g.data();
    auto coulomb = [&](long long p, long long q) { return pg[((p * n + p) * n + q) * n + q]; };
    auto exchange = [&](long long p, long long q) { return pg[((p * n + q) * n + q) * n + p]; };
    const long long n_alpha = (n_elec + 1) / 2, n_beta = n_elec / 2;
    double e = e_nuc;
    for (long long p = 0; p < n_alpha; ++p) e += ph[p * n + p];
    for (long long p = 0; p < n_beta; ++p) e += ph[p * n + p];
    for (long long p = 0; p < n_alpha; ++p)
        for (long long q = 0; q < n_alpha; ++q) e += 0.5 * (coulomb(p, q) - exchange(p, q));
    for (long long p = 0; p < n_beta; ++p)
        for (long long q = 0; q < n_beta; ++q) e += 0.5 * (coulomb(p, q) - exchange(p, q));
    for (long long p = 0; p < n_alpha; ++p)
        for (long long q = 0; q < n_beta; ++q) e += coulomb(p, q);
    return e;
}

// The methods start from the closed-shell-like determinant of `occupied`; for an open-shell or
// non-RHF mean field that is not the determinant whose energy e_ref is.  Say so, with the gap,
// where the gap is one: beyond `tol`, the energy threshold of the calculation that gave e_ref (the
// determinant of a converged ROHF is that calculation's, and its energy differs from e_ref only
// within that threshold).
void warn_reference_gap(const std::string& mean_field, const std::string& reference, long long spin_2s, py::handle h1,
                        py::handle eri, double e_nuc, long long n, long long n_elec, double e_ref, double tol) {
    if (mean_field == "rhf" && spin_2s == 0) return;
    if (n * n * n * n > (1LL << 31)) return;  // the integrals of so large a basis are not held anyway
    const double gap = determinant_energy(h1, eri, e_nuc, n, n_elec) - e_ref;
    if (!(std::fabs(gap) > tol)) return;
    pyglue::warn(PyExc_RuntimeWarning,
                 "open-shell reference (reference " + reference +
                     (reference == mean_field ? "" : " runs as " + mean_field) + ", 2S = " + std::to_string(spin_2s) +
                     "): the methods work from the closed-shell-like determinant of the first " +
                     std::to_string(n_elec) + " spin-orbitals, and <Phi|H|Phi> - e_ref = " +
                     velnor::signed_figure_text(gap, 8) + " Ha");
}

// The mean field that ran, by its class: PySCF's RHF of an open shell is an ROHF.
std::string mean_field_name(py::handle scf, py::handle mf) {
    const std::pair<const char*, const char*> kinds[] = {{"rohf", "ROHF"}, {"uhf", "UHF"}};
    for (const auto& [module, cls] : kinds)
        if (pyglue::check(PyObject_IsInstance(mf.ptr(), pyglue::attr(pyglue::attr(scf, module), cls).ptr())))
            return module;
    return "rhf";
}

// ---- CASSCF of the asked spin
//
// PySCF's CASSCF solves the active space with a determinant FCI solver in the block of
// n_alpha - n_beta = 2S, and the lowest state of that block is that of any spin S' >= S: a singlet
// request can optimise a triplet.  So the state it ends in is checked, and one that has another
// spin is optimised again, from the same start orbitals, with PySCF's spin penalty
// (H + shift (S^2 - S(S+1))).  The penalty is kept for that second run only: its solver, Davidson
// from a single determinant, can stay in a higher state of the asked spin where the plain solver
// (whose start comes from the whole low-lying determinant space) finds the lowest one.

// <S^2> within which a CASSCF state counts as one of the asked spin and is kept as it is: a
// converged state of PySCF's solver is a spin eigenstate to far below this, and a larger spread is
// another spin mixed in.
constexpr double kCasscfSpinTol = 1e-4;

// The active electrons as PySCF's (n_alpha, n_beta) of the block 2Sz = 2S.
py::object active_electrons(long long n_act_elec, long long two_s) {
    return py::make_tuple(py_int((n_act_elec + two_s) / 2), py_int((n_act_elec - two_s) / 2));
}

struct Casscf {
    py::object mc;
    double s2;
};

// One CASSCF optimisation from `mo`, with the spin penalty for <S^2> = `ss` when `ss` is given;
// no checkpoint file, and CASSCF's own integral transformation kept in memory.
Casscf optimise_orbitals(py::handle mcscf, py::handle mf, py::handle n_act, py::handle nelecas, py::handle mo,
                         const double* ss) {
    py::object mc = mcscf.attr("CASSCF")(mf, n_act, nelecas);
    mc.attr("verbose") = 0;
    if (ss) mc.attr("fix_spin_")(py::arg("ss") = *ss);
    no_checkpoint_file(mc);
    pyglue::import_from("velnor.core.pyscf_files", "casscf")(mc, mo);
    py::object found = pyglue::attr(mc, "fcisolver")
                           .attr("spin_square")(pyglue::attr(mc, "ci"), pyglue::attr(mc, "ncas"),
                                                pyglue::attr(mc, "nelecas"));
    return {mc, PyFloat_AsDouble(to_float(pyglue::steal(PySequence_GetItem(found.ptr(), 0))).ptr())};
}

std::string spin_text(long long two_s) {
    return "multiplicity " + std::to_string(two_s + 1) + " (2S = " + std::to_string(two_s) + ")";
}

std::string s2_text(double s2, int decimals) { return velnor::figure_text(s2, decimals, false); }

// The CASSCF of the asked spin 2S; a state that still has another spin after the penalised run is
// warned about, naming both.
py::object casscf_of_spin(py::handle mcscf, py::handle mf, py::handle n_act, long long n_act_elec, py::handle mo,
                          long long two_s, const py::object& hook) {
    py::object nelecas = active_electrons(n_act_elec, two_s);
    const double ss = 0.25 * double(two_s) * double(two_s + 2);
    Casscf run = optimise_orbitals(mcscf, mf, n_act, nelecas, mo, nullptr);
    if (std::fabs(run.s2 - ss) > kCasscfSpinTol) {
        if (!hook.is_none())
            pyglue::progress(hook, "CASSCF: E = " + energy_text(pyglue::attr(run.mc, "e_tot")) + " Ha, <S^2> = " +
                                       s2_text(run.s2, 6) + ", not " + spin_text(two_s) +
                                       ": optimised again with a spin penalty");
        run = optimise_orbitals(mcscf, mf, n_act, nelecas, mo, &ss);
        if (!velnor::spin::has_spin(run.s2, static_cast<int>(two_s)))
            pyglue::warn(PyExc_RuntimeWarning,
                         "CASSCF of " + std::to_string(n_act_elec) + " electrons in " + text(n_act) +
                             " orbitals ended in a state with <S^2> = " + s2_text(run.s2, 4) + ", not of " +
                             spin_text(two_s) + ", also with a spin penalty: the reference energy and the "
                             "orbitals are that state's");
    }
    return run.mc;
}

// ---- spin-orbital Hamiltonian

// The OpenFermion functions that the operator assembly stands in for: the module build_problem
// takes each from, its name, and the module that defines it.
struct Collaborator {
    const char* owner;
    const char* name;
    const char* home;
};
constexpr Collaborator kAssembly[] = {
    {"openfermion", "InteractionOperator", "openfermion.ops.representations.interaction_operator"},
    {"openfermion", "get_fermion_operator", "openfermion.transforms.opconversions.conversions"},
    {"openfermion", "normal_ordered", "openfermion.transforms.opconversions.term_reordering"},
    {"openfermion.chem.molecular_data", "spinorb_from_spatial", "openfermion.chem.molecular_data"},
};

pyglue::Originals g_originals;

// Whether the native assembly may stand in for the library route: each collaborator is still the
// library's own.  The library is loaded at the first build_problem call, so the guard records the
// originals at its first question, taken from their defining modules (a patch of the names
// build_problem imports is never recorded).
bool assembly_is_native() {
    for (const Collaborator& c : kAssembly)
        if (!g_originals.library_member_intact(c.owner, c.name)) return false;
    return true;
}

// normal_ordered(get_fermion_operator(InteractionOperator(e_nuc, one_spin, 0.5 * two_spin)))
// with (one_spin, two_spin) = spinorb_from_spatial(h1, two_body), built natively: the same terms,
// values (NumPy float64 scalars, the constant a float) and term order.
py::object native_hamiltonian(py::handle np, py::handle h1, py::handle eri, py::handle e_nuc, long long n) {
    Float64 h = float64_values(h1, static_cast<py::ssize_t>(n * n));
    Float64 g = float64_values(eri, static_cast<py::ssize_t>(n * n * n * n));
    double constant = PyFloat_AsDouble(e_nuc.ptr());
    if (constant == -1.0 && PyErr_Occurred()) pyglue::throw_current();
    std::vector<velnor::assembly::AssembledTerm> terms =
        velnor::assembly::spin_orbital_terms(constant, h.data(), g.data(), static_cast<int>(n));

    std::vector<double> values;
    values.reserve(terms.size());
    for (const auto& t : terms) values.push_back(t.value);
    py::array_t<double> arr(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(arr.mutable_data(), values.data(), values.size() * sizeof(double));
    py::object scalars = pyglue::steal(PySequence_List(arr.ptr()));  // float64 scalars

    std::vector<py::object> factor[2];
    for (long long p = 0; p < 2 * n; ++p)
        for (int a = 0; a < 2; ++a) factor[a].push_back(py::make_tuple(py_int(p), py_int(a)));
    py::object dict = pyglue::steal(PyDict_New());
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const auto& t = terms[i];
        py::object key, value;
        if (t.n_modes == 0) {
            key = py::tuple();
            value = py::float_(t.value);
        } else {
            py::tuple k(t.n_modes);
            for (int j = 0; j < t.n_modes; ++j) k[j] = factor[j < t.n_modes / 2 ? 1 : 0][t.modes[j]];
            key = k;
            value = pyglue::borrow(PyList_GET_ITEM(scalars.ptr(), static_cast<Py_ssize_t>(i)));
        }
        pyglue::check(PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()));
    }
    py::object op = pyglue::import_from("openfermion.ops.operators", "FermionOperator")();
    set_attr(op, "terms", dict);
    return op;
}

// ---- build_problem

py::object build_problem(PyObject* calc) {
    // Libraries, imported at every call.
    py::object gto = pyglue::import_from("pyscf", "gto");
    py::object scf = pyglue::import_from("pyscf", "scf");
    py::object mcscf = pyglue::import_from("pyscf", "mcscf");
    py::object ao2mo = pyglue::import_from("pyscf", "ao2mo");
    py::object avas = pyglue::import_from("pyscf.mcscf", "avas");
    py::object InteractionOperator = pyglue::import_from("openfermion", "InteractionOperator");
    py::object get_fermion_operator = pyglue::import_from("openfermion", "get_fermion_operator");
    py::object normal_ordered = pyglue::import_from("openfermion", "normal_ordered");
    py::object spinorb_from_spatial = pyglue::import_from("openfermion.chem.molecular_data", "spinorb_from_spatial");
    py::object np = pyglue::module_attr("np");

    py::object rem = pyglue::attr(calc, "rem");
    const py::object hook = pyglue::progress_hook();

    // Molecule.
    py::object atom = pyglue::module_attr("_geometry_for_pyscf")(pyglue::attr(calc, "molecule"));
    py::object basis = item(rem, "basis");
    py::object charge = item(rem, "charge");
    py::object spin = sub(item(rem, "multiplicity"), py_int(1));
    py::object mol = gto.attr("M")(py::arg("atom") = atom, py::arg("basis") = basis, py::arg("charge") = charge,
                                   py::arg("spin") = spin, py::arg("verbose") = 0);

    // Mean field.
    py::dict mean_fields;
    mean_fields["rhf"] = pyglue::attr(scf, "RHF");
    mean_fields["rohf"] = pyglue::attr(scf, "ROHF");
    mean_fields["uhf"] = pyglue::attr(scf, "UHF");
    py::object mf_class = item(mean_fields, item(rem, "reference"));
    py::object mf = mf_class(mol);
    no_checkpoint_file(mf);
    mf = mf.attr("run")();
    if (not_converged(mf)) pyglue::warn(PyExc_RuntimeWarning, "SCF did not converge");
    const std::string reference = text(item(rem, "reference")), mean_field = mean_field_name(scf, mf);
    if (!hook.is_none())
        pyglue::progress(hook, "mean field (" + mean_field +
                                   (mean_field == reference ? "" : ", as reference " + reference + " runs for 2S = " +
                                                                       text(spin)) +
                                   "): E = " + energy_text(pyglue::attr(mf, "e_tot")) + " Ha");

    // Active space.
    py::object mode = item(rem, "active_space");
    py::object n_act, n_act_elec, ncore, mo;
    if (equals(mode, "full")) {
        n_act_elec = pyglue::attr(mol, "nelectron");
        ncore = py_int(0);
        mo = spatial_orbitals(np, pyglue::attr(mf, "mo_coeff"));
        n_act = extent(mo, 1);  // every orbital column, also when linear dependencies were removed
    } else if (equals(mode, "avas")) {
        if (!pyglue::truth(item(rem, "avas_aos")))
            pyglue::raise(PyExc_ValueError, "active_space=avas requires avas_aos (e.g. `\"N 2p\"`)");
        py::object found = avas.attr("avas")(mf, item(rem, "avas_aos"),
                                             py::arg("threshold") = item(rem, "avas_threshold"));
        std::vector<py::object> parts = pyglue::unpack(found, 3);
        n_act = plain_int(parts[0]);
        py::object nelecas = parts[1];
        mo = parts[2];
        if (pyglue::truth(np.attr("isscalar")(nelecas)))
            n_act_elec = plain_int(nelecas);
        else
            n_act_elec = plain_int(pyglue::steal(PyObject_CallOneArg(
                pyglue::attr(pyglue::import("builtins"), "sum").ptr(), nelecas.ptr())));
        ncore = floordiv(sub(pyglue::attr(mol, "nelectron"), n_act_elec), py_int(2));
        if (as_count(n_act) == 0)
            pyglue::raise(PyExc_ValueError, "active_space=avas: AVAS selected no active orbitals for avas_aos " +
                                                shown(item(rem, "avas_aos")) + " at avas_threshold " +
                                                text(item(rem, "avas_threshold")) +
                                                "; lower avas_threshold or name other orbitals");
    } else if (equals(mode, "manual")) {
        n_act = item(rem, "n_act");
        n_act_elec = item(rem, "n_act_elec");
        ncore = floordiv(sub(pyglue::attr(mol, "nelectron"), n_act_elec), py_int(2));
        mo = spatial_orbitals(np, pyglue::attr(mf, "mo_coeff"));
    } else {
        py::object shown = pyglue::steal(PyObject_Format(mode.ptr(), py::str("").ptr()));
        pyglue::raise(PyExc_ValueError, "unknown active_space " + text(shown));
    }
    check_active_space(as_count(pyglue::attr(mol, "nelectron")), as_count(extent(mo, 1)), as_count(ncore),
                       as_count(n_act), as_count(n_act_elec));

    py::object e_ref = pyglue::attr(mf, "e_tot");
    py::object e_ref_tol = pyglue::attr(mf, "conv_tol");  // the energy threshold of the calculation of e_ref
    if (!hook.is_none())
        pyglue::progress(hook, "active space (" + text(mode) + "): " + text(n_act) + " orbitals, " + text(n_act_elec) +
                                   " electrons, " + text(ncore) + " core orbitals");

    // Optional CASSCF orbital optimisation.
    if (pyglue::truth(item(rem, "orbital_opt")) && !equals(mode, "full")) {
        py::object mc = casscf_of_spin(mcscf, mf, n_act, as_count(n_act_elec), mo, as_count(spin), hook);
        if (not_converged(mc)) pyglue::warn(PyExc_RuntimeWarning, "CASSCF did not converge");
        mo = pyglue::attr(mc, "mo_coeff");
        e_ref = pyglue::attr(mc, "e_tot");
        e_ref_tol = pyglue::attr(mc, "conv_tol");
        if (!hook.is_none())
            pyglue::progress(hook, "CASSCF: E = " + energy_text(e_ref) + " Ha");
    }

    py::object n_orb = extent(mo, 1);
    py::object nocc = floordiv(pyglue::attr(mol, "nelectron"), py_int(2));
    const long long n = as_count(n_orb), nc = as_count(ncore), na = as_count(n_act);

    // Closed-shell Fock matrix of the working orbitals.
    py::object h1 = one_electron(mf, mo);
    py::object eri = two_electron(ao2mo, mol, mo, n_orb);
    py::object dm = np.attr("zeros")(py::make_tuple(n_orb, n_orb));
    fill_density(dm, as_count(nocc), n);
    py::object einsum = pyglue::attr(np, "einsum");
    py::object J = einsum("pqrs,rs->pq", eri, dm);
    py::object K = einsum("prqs,rs->pq", eri, dm);
    py::object fock = fock_matrix(h1, J, K, n);

    // Block semicanonicalisation: core, active and virtual blocks diagonalised separately.
    Semicanonical sc = semicanonicalise(np, fock, n, nc, na);
    mo = matmul(mo, sc.rotation);

    // Integrals over the rotated orbitals, recomputed from the atomic basis.
    h1 = one_electron(mf, mo);
    eri = two_electron(ao2mo, mol, mo, n_orb);

    // Spin-orbital Hamiltonian.
    py::object hamiltonian;
    py::object e_nuc;
    if (assembly_is_native()) {
        e_nuc = to_float(mf.attr("energy_nuc")());
        hamiltonian = native_hamiltonian(np, h1, eri, e_nuc, n);
    } else {
        py::object two_body = np.attr("asarray")(
            eri.attr("transpose")(0, 2, 3, 1), py::arg("dtype") = pyglue::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type)));
        std::vector<py::object> spin_tensors = pyglue::unpack(spinorb_from_spatial(h1, two_body), 2);
        e_nuc = to_float(mf.attr("energy_nuc")());
        py::object iop = InteractionOperator(e_nuc, spin_tensors[0], mul(py::float_(0.5), spin_tensors[1]));
        hamiltonian = normal_ordered(get_fermion_operator(iop));
    }

    py::object n_vir = sub(sub(n_orb, ncore), n_act);
    py::object occupied = pyglue::steal(PySet_New(pyglue::import("builtins").attr("range")(
        pyglue::attr(mol, "nelectron")).ptr()));
    py::object spin_2s = sub(item(rem, "multiplicity"), py_int(1));

    warn_reference_gap(mean_field, reference, as_count(spin_2s), h1, eri, PyFloat_AsDouble(e_nuc.ptr()), n,
                       as_count(pyglue::attr(mol, "nelectron")), PyFloat_AsDouble(to_float(e_ref).ptr()),
                       PyFloat_AsDouble(to_float(e_ref_tol).ptr()));
    if (!hook.is_none())
        pyglue::progress(hook, "Hamiltonian: " + std::to_string(PyObject_Length(pyglue::attr(hamiltonian, "terms").ptr())) +
                                   " terms on " + std::to_string(2 * n) + " spin-orbitals");

    py::dict kwargs;
    kwargs["hamiltonian"] = hamiltonian;
    kwargs["n_orb"] = n_orb;
    kwargs["n_elec"] = pyglue::attr(mol, "nelectron");
    kwargs["n_core"] = ncore;
    kwargs["n_act"] = n_act;
    kwargs["n_vir"] = n_vir;
    kwargs["n_act_elec"] = n_act_elec;
    kwargs["occupied"] = occupied;
    kwargs["spin_2s"] = spin_2s;
    kwargs["e_ref"] = to_float(e_ref);
    py::dict extras;
    extras["mo_coeff"] = mo;
    extras["h1"] = h1;
    extras["eri"] = eri;
    extras["e_nuc"] = to_float(mf.attr("energy_nuc")());
    extras["eps"] = sc.eps;
    kwargs["extras"] = extras;
    py::object Problem = pyglue::module_attr("Problem");
    return pyglue::steal(PyObject_Call(Problem.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

void module_body(py::module_ m);

}  // namespace

VELNOR_MODULE(hamiltonian, "velnor.core.hamiltonian",
              "Problem construction: the Problem record, the $molecule geometry and build_problem, which "
              "runs mean field, active-space choice, optional CASSCF and block semicanonicalisation and "
              "builds the spin-orbital Hamiltonian.",
              module_body)

namespace {

void module_body(py::module_ m) {
    for (const Collaborator& c : kAssembly) g_originals.keep_library_member(c.owner, c.name, c.home);
    py::object dataclasses = pyglue::import("dataclasses");
    py::object typing = pyglue::import("typing");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("Any") = typing.attr("Any");
    m.attr("np") = pyglue::import("numpy");

    py::object n_modes_fn = pyglue::function(kModule, "Problem.n_modes", {pyglue::arg("self")},
                                             [](Args a) { return n_modes(a[0]); },
                                             "Number of spin-orbitals: two per spatial orbital.");
    n_modes_fn.attr("__annotations__") = py::dict(py::arg("return") = "int");
    py::object active_fn = pyglue::function(
        kModule, "Problem.active_spinorbitals", {pyglue::arg("self")}, [](Args a) { return active_spinorbitals(a[0]); },
        "Spin-orbital indices of the active space: 2*n_core up to, not including, 2*(n_core + n_act).");
    active_fn.attr("__annotations__") = py::dict(py::arg("return") = "range");

    py::object Problem = pyglue::make_dataclass(
        kModule, "Problem",
        {{"hamiltonian", "Any", {}, false},
         {"n_orb", "int", {}, false},
         {"n_elec", "int", {}, false},
         {"n_core", "int", {}, false},
         {"n_act", "int", {}, false},
         {"n_vir", "int", {}, false},
         {"n_act_elec", "int", {}, false},
         {"occupied", "set[int]", {}, false},
         {"spin_2s", "int", {}, false},
         {"e_ref", "float", {}, false},
         {"extras", "dict[str, Any]", pyglue::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)), true}},
        {{"n_modes", pyglue::property(n_modes_fn)}, {"active_spinorbitals", pyglue::property(active_fn)}},
        /*frozen=*/false,
        "The electronic-structure problem handed to a method: the working-basis Hamiltonian (a "
        "normal-ordered FermionOperator over 2*n_orb spin-orbitals, constant term = nuclear "
        "repulsion), the core/active/virtual partition, the reference determinant (`occupied`), 2S, "
        "the reference energy and `extras` (cached working-basis integrals: mo_coeff, h1, eri, "
        "e_nuc, eps).");
    m.attr("Problem") = Problem;

    py::object geometry_fn = pyglue::function(
        kModule, "_geometry_for_pyscf", {pyglue::arg("molecule")}, [](Args a) { return geometry_for_pyscf(a[0]); },
        "Atom list [(element, (x, y, z)), ...] for PySCF from the $molecule mapping: the inline "
        "\"geometry\" list itself, or the atoms read from the UTF-8 \"xyz_file\" (the atom count, which "
        "must match the atom lines, a comment line, then one 'element x y z' line per atom).");
    geometry_fn.attr("__annotations__") = py::dict(py::arg("return") = "list");
    m.attr("_geometry_for_pyscf") = geometry_fn;

    m.attr("build_problem") = pyglue::function(
        kModule, "build_problem", {pyglue::arg("calc")}, [](Args a) { return build_problem(a[0]); },
        "Build the Problem of a Calculation: molecule, mean field (rhf/rohf/uhf), active space "
        "(full, avas or manual), optional CASSCF orbital optimisation of the asked spin, block "
        "semicanonical orbitals and the normal-ordered spin-orbital Hamiltonian.");
}

}  // namespace
