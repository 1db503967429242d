// velnor.methods.ostrane: the CCSD similarity-transform downfolding method Ostrane, its cluster
// operator, its non-Hermitian ground-state solve and its non-Hermiticity measure.
//
// Ostrane transforms the whole Hamiltonian by the bare doubles cluster operator,
//     Hbar = e^{-T} H e^{T},   T = sum t2[i, j, a, b] a+_{2(nocc+a)} a+_{2(nocc+b)+1} a_{2j+1} a_{2i},
// truncated after n_comm nested commutators at a body cap, projects Hbar onto the active space
// and takes the eigenvalue of smallest real part of the projection in its electron-number
// sector.  T has no -T^dagger part, so Hbar is not Hermitian: the sector solve is a general
// eigenproblem (dense up to 256 determinants, Arnoldi above), and the run reports how far the
// projection is from its adjoint.
//
// Which state.  A run asks for the spin its problem names (problem.spin_2s), and the solve then
// follows the exact solver's rule (velnor.core.analysis): when every term conserves Sz and the
// spin-orbitals pair up, in the block 2Sz = 2S, which holds a member of every multiplet of that
// spin or more and none of less, the eigenvalue of smallest real part whose right eigenvectors
// hold a state whose <S^2> lies nearer S(S+1) than any other spin's value (the opposite-spin
// doubles of T are not spin-adapted, so Hbar breaks S^2 slightly and a state is of mostly one
// spin); otherwise the whole sector's.  The block is smaller than the sector, so the right
// eigenvectors this needs cost less than the sector's eigenvalues alone: every eigenpair of a
// dense block, else the Arnoldi solve's 6 lowest, then 12 and 24 while none has the spin.  A
// level of (numerically) equal eigenvalues counts for the lowest <S^2> in the span of its
// eigenvectors, as a degenerate pair of a singlet and a triplet holds a singlet.  Where no
// eigenvalue found has the spin, the lowest is returned and a RuntimeWarning names the spin.
// Without a spin asked for (a stand-in problem, or a direct call with three arguments), the
// whole sector's eigenvalue of smallest real part, eigenvalues only.
//
// The sector matrix is built here, on determinant bit strings (methods/nonhermitian_core.hpp),
// in the basis order OpenFermion uses for its number-preserving sector operators (the block's
// determinants keep that order).
//
// When the Arnoldi solve for the smallest real parts fails, it is repeated in shift-invert mode
// at a shift below the whole spectrum (a Gershgorin bound), so the eigenvalues it returns are
// the lowest ones; a shift at zero would return the states nearest zero, which for a molecular
// Hamiltonian (its constant holds the nuclear repulsion and the core energy) are the highest.
// If that fails too the solve stops with a RuntimeError naming the sector size.
//
// The non-Hermiticity measure compares every term with the normal-ordered form of its adjoint,
// so that a Hermitian operator in normal order measures 0 whatever its body rank.
#include "support/start_pattern.hpp"
#include "core/spin_core.hpp"
#include "methods/amplitude_array.hpp"
#include "methods/method_kit.hpp"
#include "methods/nonhermitian_core.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/pyops.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using pyglue::Args;
using velnor::cplx;
namespace nh = velnor::nonhermitian;
namespace sector = velnor::sector;

namespace {

using method_kit::annotations;

constexpr const char* kModule = "velnor.methods.ostrane";
// Sectors up to this many determinants are diagonalised densely (every eigenvalue).
constexpr std::size_t kDenseLimit = 256;
// Eigenvalues the Arnoldi solver is asked for, and its iteration cap.
constexpr long long kArnoldiCount = 6;
constexpr long long kArnoldiMaxIter = 5000;
// Eigenvalues asked for in turn, with their right eigenvectors, while none of those found has the
// spin asked for.
constexpr long long kArnoldiCounts[] = {6, 12, 24};
// Eigenvalues this close (relative to max(1, |E|)) form one degenerate level, whose spin is the
// lowest <S^2> in the span of its eigenvectors.
constexpr double kDegenerate = 1e-8;
// The retry's shift lies this far below the Gershgorin bound (hartree, plus a relative part).
constexpr double kShiftMargin = 1.0;
constexpr double kShiftMarginRelative = 1e-3;

constexpr const char* kNote =
    "effective Hamiltonian is NON-Hermitian (CCSD similarity transform); energy from "
    "scipy.sparse.linalg.eigs (smallest real part), not eigsh.";

// ---------------------------------------------------------------------------------------------
// Cluster operator

py::object cluster_operator_t2(PyObject* problem, PyObject* kind, PyObject* tol_obj) {
    pyglue::check_exact(kind, &PyUnicode_Type, "kind");
    const double tol = pyglue::float_arg(tol_obj, "tol");
    if (pyglue::ops::equals(kind, "all_doubles"))
        pyglue::raise(PyExc_ValueError,
                      "ostrane needs amplitude-bearing doubles; set generator_pool to ccsd_screened / "
                      "ccd_screened / mp2_screened (not all_doubles)");
    py::object t2 = pyglue::call(pyglue::module_attr("compute_t2"), {problem, kind});
    method_kit::AmplitudeArray amps(t2, pyglue::module_attr("np"));
    const long long n_occ = amps.n_occ(), n_vir = amps.n_vir();

    // (mode, action) pairs, made once per mode.
    std::vector<py::object> pairs[2];
    auto pair = [&](long long mode, int action) -> const py::object& {
        auto& row = pairs[action];
        if (static_cast<long long>(row.size()) <= mode) row.resize(static_cast<std::size_t>(mode) + 1);
        py::object& p = row[static_cast<std::size_t>(mode)];
        if (!p) p = py::make_tuple(mode, action);
        return p;
    };
    py::dict T;
    for (long long i = 0; i < n_occ; ++i)
        for (long long j = 0; j < n_occ; ++j)
            for (long long a = 0; a < n_vir; ++a)
                for (long long b = 0; b < n_vir; ++b) {
                    const double amp = amps.at(i, j, a, b);
                    if (std::abs(amp) < tol) continue;
                    py::tuple key(4);
                    key[0] = pair(2 * (n_occ + a), 1);
                    key[1] = pair(2 * (n_occ + b) + 1, 1);
                    key[2] = pair(2 * j + 1, 0);
                    key[3] = pair(2 * i, 0);
                    T[key] = pyglue::steal(PyComplex_FromDoubles(0.0 + amp, 0.0));
                }
    return T;
}

// ---------------------------------------------------------------------------------------------
// Non-Hermitian sector solve

struct SectorInput {
    std::vector<sector::Term> terms;
    bool complex_values = false;  // a coefficient of complex type: the matrix is complex
};

SectorInput read_sector_terms(py::handle terms_map, int n_spinorb) {
    SectorInput in;
    pyglue::for_each_item(terms_map.ptr(), [&](PyObject* key, PyObject* value) {
        sector::Term t;
        Py_complex c = pyglue::to_complex(value);
        t.coeff = cplx(c.real, c.imag);
        if (PyComplex_Check(value)) in.complex_values = true;
        int balance = 0;
        pyglue::read_ladder(key, "op", "mode", [&](const pyglue::LadderPair& l) {
            if (!l.within(0, n_spinorb - 1))
                pyglue::raise(PyExc_ValueError, "_nonhermitian_ground_energy: term acts on spin-orbital " +
                                                    pyglue::int_text(l.mode.ptr()) + ", outside 0.." +
                                                    std::to_string(n_spinorb - 1));
            balance += l.create ? 1 : -1;
            t.ops.push_back({static_cast<int>(l.value), l.create ? 1 : 0});
        });
        if (balance != 0) pyglue::raise(PyExc_ValueError, "The supplied operator doesn't preserve particle number");
        in.terms.push_back(std::move(t));
    });
    return in;
}

template <class T>
py::object numpy_vector(py::handle np, const std::vector<T>& v, const char* dtype) {
    py::object arr = pyglue::call(pyglue::attr(np, "empty"), {py::int_(v.size())}, {{"dtype", py::str(dtype)}});
    py::buffer_info info = py::buffer(arr).request(true);
    if (!v.empty()) std::memcpy(info.ptr, v.data(), v.size() * sizeof(T));
    return arr;
}

// The values of the sector matrix as a NumPy array: complex128, or float64 for a real operator.
py::object numpy_values(py::handle np, const std::vector<cplx>& v, bool complex_values) {
    if (complex_values) return numpy_vector(np, v, "complex128");
    std::vector<double> re(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) re[k] = v[k].real();
    return numpy_vector(np, re, "float64");
}

// The eigenvalues of the sector matrix a solve looks at and, with `vectors`, its right
// eigenvectors (the columns of a NumPy array; None without): every eigenvalue of a sector of up to
// kDenseLimit determinants, else the `k` of smallest real part by Arnoldi iteration, repeated in
// shift-invert mode below the spectrum when that fails.
std::pair<py::object, py::object> eigenpairs(const nh::Coo& m, std::size_t dim, bool complex_values, long long k,
                                             bool vectors) {
    py::object np = pyglue::module_attr("np");
    if (dim <= kDenseLimit) {
        // 5. Dense: every eigenvalue of the general matrix.
        py::object a = numpy_values(np, nh::dense(m, dim), complex_values);
        a = pyglue::call_method(a, "reshape", {py::int_(dim), py::int_(dim)});
        py::object linalg = pyglue::attr(np, "linalg");
        if (!vectors) return {pyglue::call(pyglue::attr(linalg, "eigvals"), {a}), py::none()};
        std::vector<py::object> wv = pyglue::unpack(pyglue::call(pyglue::attr(linalg, "eig"), {a}), 2);
        return {wv[0], wv[1]};
    }
    // 6.-7. Arnoldi for the smallest real parts; on failure, shift-invert below the spectrum.
    py::object eigs = pyglue::import_from("scipy.sparse.linalg", "eigs");
    py::object csc = pyglue::import_from("scipy.sparse", "csc_matrix");
    py::object index = py::make_tuple(numpy_vector(np, m.rows, "int64"), numpy_vector(np, m.cols, "int64"));
    py::object matrix = pyglue::call(csc, {py::make_tuple(numpy_values(np, m.vals, complex_values), index)},
                                     {{"shape", py::make_tuple(dim, dim)}});
    py::object count = py::int_(std::min<long long>(k, static_cast<long long>(dim) - 2));
    py::object v0 = numpy_vector(np, velnor::start_pattern(dim), "float64");
    py::object maxiter = py::int_(kArnoldiMaxIter);
    py::object found;
    try {
        found = pyglue::call(eigs, {matrix}, {{"k", count}, {"which", py::str("SR")},
                                              {"return_eigenvectors", py::bool_(vectors)},
                                              {"maxiter", maxiter}, {"v0", v0}});
    } catch (py::error_already_set& e) {
        pyglue::Caught first = pyglue::fetch(e);
        if (!first.is(PyExc_Exception)) first.reraise();
        const double bound = nh::gershgorin_lower_bound(m, dim);
        const double shift = bound - (kShiftMargin + kShiftMarginRelative * std::abs(bound));
        try {
            found = pyglue::call(eigs, {matrix}, {{"k", count}, {"sigma", py::float_(shift)},
                                                  {"which", py::str("LM")},
                                                  {"return_eigenvectors", py::bool_(vectors)},
                                                  {"maxiter", maxiter}, {"v0", v0}});
        } catch (py::error_already_set& e2) {
            pyglue::Caught second = pyglue::fetch(e2);
            if (!second.is(PyExc_Exception)) second.reraise();
            pyglue::raise_from(PyExc_RuntimeError,
                               "non-Hermitian ground-state solve failed in a sector of " + std::to_string(dim) +
                                   " determinants: the Arnoldi solve for the smallest real parts and its "
                                   "shift-invert retry below the spectrum (shift " +
                                   std::to_string(shift) + ") both failed",
                               second.value);
        }
    }
    if (!vectors) return {found, py::none()};
    std::vector<py::object> wv = pyglue::unpack(found, 2);
    return {wv[0], wv[1]};
}

// A NumPy array as complex numbers in C order.
std::vector<cplx> complex_entries(py::handle np, py::handle arr) {
    py::object c = pyglue::call(pyglue::attr(np, "ascontiguousarray"), {arr}, {{"dtype", py::str("complex128")}});
    py::buffer_info info = py::buffer(c).request();
    const auto* data = static_cast<const cplx*>(info.ptr);
    return std::vector<cplx>(data, data + info.size);
}

// The state a solve chose: its eigenvalue and <S^2> (NaN where none is measured).
struct Solved {
    cplx value;
    double s2 = std::nan("");
};

// The lowest eigenvalue among `values` (ascending real part, the solver's order among equals)
// whose right eigenvectors span a state of spin two_s / 2 (spin_core.hpp's has_spin of the lowest
// <S^2> in the span of a level's vectors, so that a level shared by two spins counts for the lower);
// none when no level has that spin.  `lowest` gets the first level, whatever its spin.
std::optional<Solved> lowest_with_spin(py::handle np, const std::vector<cplx>& values,
                                       const std::vector<std::vector<cplx>>& vectors, const nh::Coo& s2op,
                                       int two_s, Solved& lowest) {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return values[a].real() < values[b].real(); });
    for (std::size_t k = 0; k < order.size();) {
        const cplx w = values[order[k]];
        std::vector<std::vector<cplx>> level;
        std::size_t j = k;
        for (; j < order.size() && std::abs(values[order[j]] - w) <= kDegenerate * std::max(1.0, std::abs(w)); ++j)
            level.push_back(vectors[order[j]]);
        const auto q = nh::orthonormal_span(level);
        const std::vector<cplx> s2 = nh::projected(s2op, q);
        double least = s2.empty() ? std::nan("") : s2[0].real();
        if (q.size() > 1) {
            py::object m = pyglue::call_method(numpy_vector(np, s2, "complex128"), "reshape",
                                               {py::int_(q.size()), py::int_(q.size())});
            least = pyglue::steal(PySequence_GetItem(
                                      pyglue::call(pyglue::attr(pyglue::attr(np, "linalg"), "eigvalsh"), {m}).ptr(), 0))
                        .cast<double>();
        }
        if (k == 0) lowest = {w, least};
        if (velnor::spin::has_spin(least, two_s)) return Solved{w, least};
        k = j;
    }
    return std::nullopt;
}

// One solve of _nonhermitian_ground_energy and _nonhermitian_state (`where` names it in errors):
// the figures of the state it chose, as _nonhermitian_state returns them.
py::dict nonhermitian_solve(const char* where, PyObject* hamiltonian, PyObject* n_spinorb_obj, PyObject* n_elec_obj,
                            PyObject* two_s_obj) {
    const std::string name(where);
    const long long n_spinorb = pyglue::int_arg_ll(n_spinorb_obj, "n_spinorb");
    const long long n_elec = pyglue::int_arg_ll(n_elec_obj, "n_elec");
    if (n_spinorb < 0 || n_spinorb > velnor::kMaxSpinOrbitals)
        pyglue::raise(PyExc_ValueError, name + ": n_spinorb must lie in 0.." + std::to_string(velnor::kMaxSpinOrbitals) +
                                            ", got " + std::to_string(n_spinorb));
    if (n_elec < 0 || n_elec > n_spinorb)
        pyglue::raise(PyExc_ValueError, name + ": cannot place " + std::to_string(n_elec) + " electrons in " +
                                            std::to_string(n_spinorb) + " spin-orbitals");
    std::optional<int> two_s;
    if (two_s_obj != Py_None) {
        const long long v = pyglue::int_arg_ll(two_s_obj, "two_s");
        if (std::string why = velnor::spin::spin_refusal(n_elec, v); !why.empty())
            pyglue::raise(PyExc_ValueError, name + ": " + why);
        two_s = static_cast<int>(v);
    }

    // 1.-3. The operator as OpenFermion holds it, and its matrix in the electron-number sector.
    py::object as_fermion_operator = pyglue::import_from("velnor.core.analysis", "_as_fermion_operator");
    py::object op = pyglue::call(as_fermion_operator, {hamiltonian});
    py::object terms = pyglue::attr(op, "terms");
    SectorInput in = read_sector_terms(terms, static_cast<int>(n_spinorb));
    // The matrix holds an entry per term and determinant it acts on: a sector that cannot fit is
    // refused before it is built (velnor.memory holds the cost of an entry and of a determinant).
    pyglue::call(pyglue::import_from("velnor.memory", "require_nonhermitian_memory"),
                 {terms, py::int_(n_spinorb), py::int_(n_elec), py::str("use a smaller active space")});
    std::vector<std::uint64_t> basis =
        velnor::sector::excitation_ordered_determinants(static_cast<int>(n_spinorb), static_cast<int>(n_elec));
    // With a spin asked for, the block 2Sz = 2S of an operator that conserves Sz on paired
    // spin-orbitals: every multiplet of that spin or more has a member there, none of less.
    std::optional<int> two_sz;
    if (two_s && n_spinorb % 2 == 0 && sector::conserves_sz(in.terms)) {
        const long long n_alpha = (n_elec + *two_s) / 2;
        if (n_alpha > n_spinorb / 2)
            pyglue::raise(PyExc_ValueError, name + ": the sector 2Sz = " + std::to_string(*two_s) + " of " +
                                                std::to_string(n_elec) + " electrons does not fit in " +
                                                std::to_string(n_spinorb) + " spin-orbitals");
        basis = nh::alpha_block(basis, static_cast<int>(n_alpha));
        two_sz = two_s;
    }
    const nh::Coo m = nh::sector_matrix(in.terms, basis);
    const std::size_t dim = basis.size();
    py::object np = pyglue::module_attr("np");

    Solved chosen;
    if (!two_s) {
        // 8. The eigenvalue of smallest real part (the first one listed among equals).
        py::object eigenvalues = eigenpairs(m, dim, in.complex_values, kArnoldiCount, false).first;
        py::object at = pyglue::steal(
            PyNumber_Index(pyglue::call(pyglue::attr(np, "argmin"), {pyglue::attr(eigenvalues, "real")}).ptr()));
        py::object c = pyglue::steal(PyObject_GetItem(eigenvalues.ptr(), at.ptr()));
        chosen.value = cplx(method_kit::float_of(pyglue::attr(c, "real")).cast<double>(),
                            method_kit::float_of(pyglue::attr(c, "imag")).cast<double>());
    } else {
        // <S^2> of right eigenvectors; none for an odd spin-orbital count, which has no spin pairs.
        std::optional<nh::Coo> s2op;
        if (n_spinorb % 2 == 0) s2op = nh::sector_matrix(velnor::spin::s_squared(static_cast<int>(n_spinorb)), basis);
        for (long long k : kArnoldiCounts) {
            auto [w, v] = eigenpairs(m, dim, in.complex_values, k, true);
            const std::vector<cplx> values = complex_entries(np, w);
            const std::vector<cplx> flat = complex_entries(np, pyglue::attr(v, "T"));
            std::vector<std::vector<cplx>> vectors;
            for (std::size_t r = 0; r < values.size(); ++r)
                vectors.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(r * dim),
                                     flat.begin() + static_cast<std::ptrdiff_t>((r + 1) * dim));
            if (!two_sz) {
                // The whole sector: its eigenvalue of smallest real part, <S^2> told.
                std::size_t at = 0;
                for (std::size_t r = 1; r < values.size(); ++r)
                    if (values[r].real() < values[at].real()) at = r;
                chosen.value = values[at];
                if (s2op) chosen.s2 = nh::projected(*s2op, nh::orthonormal_span({vectors[at]})).at(0).real();
                break;
            }
            Solved lowest;
            if (auto found = lowest_with_spin(np, values, vectors, *s2op, *two_s, lowest)) {
                chosen = *found;
                break;
            }
            // No state of the spin among these: more eigenvalues while there are more to get, else
            // the lowest state, its <S^2> told.
            chosen = lowest;
            if (dim <= kDenseLimit || k >= static_cast<long long>(dim) - 2) break;
        }
    }

    py::dict figures;
    figures["energy"] = py::float_(chosen.value.real());
    figures["imag"] = py::float_(chosen.value.imag());
    figures["n_spinorb"] = py::int_(n_spinorb);
    figures["n_elec"] = py::int_(n_elec);
    figures["two_s"] = two_s ? py::object(py::int_(*two_s)) : py::object(py::none());
    figures["two_sz"] = two_sz ? py::object(py::int_(*two_sz)) : py::object(py::none());
    figures["s2"] = std::isnan(chosen.s2) ? py::object(py::none()) : py::object(py::float_(chosen.s2));
    figures["determinants"] = py::int_(dim);
    // A state without the spin asked for is said, in the words of every solve of a run.
    if (two_s && !std::isnan(chosen.s2) && !velnor::spin::has_spin(chosen.s2, *two_s)) {
        py::object text =
            pyglue::call(pyglue::import_from("velnor.states", "spin_warning"), {py::str("non-Hermitian solve"), figures});
        if (!text.is_none()) pyglue::warn(PyExc_RuntimeWarning, text.cast<std::string>());
    }
    return figures;
}

py::object nonhermitian_ground_energy(Args a) {
    // 9. The pair (real part, imaginary part).
    py::dict figures = nonhermitian_solve("_nonhermitian_ground_energy", a[0], a[1], a[2], a[3]);
    return py::make_tuple(figures["energy"], figures["imag"]);
}

// ---------------------------------------------------------------------------------------------
// Non-Hermiticity measure

// Difference mapping op - op^dagger, keyed by the normal-ordered form of each term, in order of
// first appearance.
class Difference {
public:
    void add(const nh::Ops& ops, cplx c) {
        nh::Ops key = ops;
        if (auto normal = nh::sorted_normal_form(ops)) {
            key = std::move(normal->ops);
            if (normal->sign < 0) c = -c;
        }
        auto [it, fresh] = index_.try_emplace(encode(key), values_.size());
        if (fresh)
            values_.push_back(c);
        else
            values_[it->second] += c;
    }
    double l1() const {
        double total = 0.0;
        for (const cplx& v : values_) total += std::abs(v);
        return total;
    }

private:
    static std::vector<long long> encode(const nh::Ops& ops) {
        std::vector<long long> out;
        out.reserve(2 * ops.size());
        for (const velnor::Ladder& l : ops) {
            out.push_back(l.mode);
            out.push_back(l.action);
        }
        return out;
    }
    std::map<std::vector<long long>, std::size_t> index_;
    std::vector<cplx> values_;
};

py::object nonhermiticity_l1(PyObject* op) {
    Difference diff;
    pyglue::for_each_item(op, [&](PyObject* key, PyObject* value) {
        nh::Ops ops;
        pyglue::for_each_ladder(key, [&](long long mode, long long action) {
            if (mode < INT_MIN || mode > INT_MAX || action < INT_MIN || action > INT_MAX)
                pyglue::raise(PyExc_ValueError, "_nonhermiticity_l1: ladder index out of range in a term");
            ops.push_back({static_cast<int>(mode), static_cast<int>(action)});
        });
        Py_complex pc = pyglue::to_complex(value);
        const cplx c(pc.real, pc.imag);
        diff.add(ops, c);
        diff.add(velnor::adjoint(ops), -std::conj(c));
    });
    return py::float_(diff.l1());
}

// ---------------------------------------------------------------------------------------------
// Ostrane.run

py::object run(PyObject* self, PyObject* problem_ptr, PyObject* backend_ptr) {
    py::handle problem(problem_ptr);
    method_kit::BackendProxy backend(backend_ptr);

    // 1.-3. Options and the cluster operator.
    const auto opts = method_kit::Options::of(self);
    py::object n_comm = method_kit::int_of(opts["ccsd_n_comm"]);
    py::object max_body = method_kit::int_of(opts["ccsd_max_body"]);
    py::object T = pyglue::call(pyglue::module_attr("_cluster_operator_t2"), {problem},
                                {{"kind", opts["generator_pool"]}, {"tol", opts["pool_tol"]}});
    // 4. Nothing to fold.
    if (!pyglue::truth(T))
        pyglue::raise(PyExc_RuntimeError,
                      "Ostrane cluster operator is empty \xe2\x80\x94 loosen pool_tol or check that the active "
                      "space couples to external orbitals");

    // 5.-7. The transform and its projection.
    py::object H = pyglue::new_dict(pyglue::attr(pyglue::attr(problem, "hamiltonian"), "terms"));
    py::object Hbar = backend.similarity_transform(H, T, n_comm, max_body);
    py::object effective = pyglue::call(pyglue::module_attr("downfold_to_active"), {Hbar, problem});

    // 8.-9. The non-Hermitian solve and the measure.  A problem that names a spin (every problem
    // a run builds) gets the state of that spin and its <S^2>; a stand-in that names none, the
    // eigenvalue of smallest real part of the whole electron sector.
    py::object n_spinorb = pyglue::steal(PyNumber_Multiply(py::int_(2).ptr(), pyglue::attr(problem, "n_act").ptr()));
    py::object n_elec = pyglue::attr(problem, "n_act_elec");
    py::object two_s = method_kit::problem_spin(problem);
    std::vector<py::object> ev;
    py::object s2, two_sz;
    if (two_s) {
        py::object state = pyglue::call(pyglue::module_attr("_nonhermitian_state"), {effective, n_spinorb, n_elec},
                                        {{"two_s", two_s}});
        ev = {state["energy"], state["imag"]};
        two_sz = state["two_sz"];
        s2 = state["s2"];
    } else {
        py::object solved = pyglue::call(pyglue::module_attr("_nonhermitian_ground_energy"), {effective, n_spinorb, n_elec});
        ev = pyglue::unpack(solved, 2);
    }
    py::object l1 = pyglue::call(pyglue::module_attr("_nonhermiticity_l1"), {effective});

    // 10. Observables and the result record.
    py::object backend_name = backend.name();
    py::object e_ref = pyglue::attr(problem, "e_ref");
    py::dict observables;
    observables["hermitian"] = py::bool_(false);
    observables["note"] = py::str(kNote);
    observables["n_comm"] = n_comm;
    observables["max_body"] = max_body;
    Py_ssize_t cluster_terms = PyObject_Length(T.ptr());
    if (cluster_terms < 0) pyglue::throw_current();
    observables["cluster_terms"] = py::int_(cluster_terms);
    observables["eigenvalue_imag"] = ev[1];
    observables["nonhermiticity_l1"] = l1;
    // The state solved for, as the report's state line tells it: the block (None: the whole
    // electron sector) and <S^2>.
    if (two_sz) observables["two_sz"] = two_sz;
    if (s2) observables["s2"] = s2;
    return method_kit::make_result({py::str("ostrane"), backend_name, effective, ev[0], e_ref, observables});
}

void module_body(py::module_ m);

}  // namespace

VELNOR_MODULE(ostrane, "velnor.methods.ostrane",
              "Ostrane, the CCSD similarity-transform downfolding method: the non-unitary transform "
              "e^{-T} H e^{T} by the doubles cluster operator, projection onto the active space and a "
              "non-Hermitian ground-state solve.",
              module_body)

namespace {

py::handle type_object(PyTypeObject* t) { return py::handle(reinterpret_cast<PyObject*>(t)); }

void module_body(py::module_ m) {
    using pyglue::arg;
    using pyglue::kwonly;

    m.attr("np") = pyglue::import("numpy");
    // The exact solver is not needed: the projection is solved here, as a non-Hermitian problem.
    const auto platform =
        method_kit::bind_platform(m, method_kit::kMethodBase | method_kit::kBackendBase | method_kit::kProjector);
    py::handle FermionOp = platform.fermion_op;
    m.attr("compute_t2") = pyglue::import_from("velnor.core.amplitudes", "compute_t2");

    method_kit::make_method_class(
        m, platform, kModule, "Ostrane", "ostrane", run,
        "Transform the Hamiltonian by e^{-T} H e^{T} on `backend` (ccsd_n_comm nested commutators,\n"
        "body cap ccsd_max_body), T the doubles cluster operator of the generator_pool amplitudes\n"
        "at or above pool_tol; project onto the active space and take the eigenvalue of smallest\n"
        "real part there, of the spin problem.spin_2s names: in the block 2Sz = 2S, the lowest whose\n"
        "right eigenvector has <S^2> nearer S(S+1) than any other spin's value.  The Result's energy\n"
        "is its real part; the observables report its imaginary part, the non-Hermiticity of the\n"
        "effective Hamiltonian and, for a problem that names a spin, the block solved (two_sz) and\n"
        "<S^2> (s2).",
        "CCSD similarity-transform downfolding: the non-unitary transform by the doubles cluster\n"
        "operator, a non-Hermitian effective Hamiltonian and its smallest-real-part eigenvalue.");

    py::object cluster = pyglue::function(
        kModule, "_cluster_operator_t2", {arg("problem"), kwonly("kind"), kwonly("tol")},
        [](Args a) { return cluster_operator_t2(a[0], a[1], a[2]); },
        "The bare doubles cluster operator T as a new dict: for every t2[i, j, a, b] of the\n"
        "`kind` amplitudes with |t2| >= tol, the term ((2(nocc+a), 1), (2(nocc+b)+1, 1),\n"
        "(2j+1, 0), (2i, 0)) with the complex coefficient t2[i, j, a, b], in loop order (b fastest).\n"
        "kind \"all_doubles\" carries no amplitudes and is refused (ValueError).");
    cluster.attr("__annotations__") = annotations(
        {{"kind", type_object(&PyUnicode_Type)}, {"tol", type_object(&PyFloat_Type)}, {"return", FermionOp}});
    m.attr("_cluster_operator_t2") = cluster;

    py::object ground = pyglue::function(
        kModule, "_nonhermitian_ground_energy",
        {arg("hamiltonian"), arg("n_spinorb"), arg("n_elec"), kwonly("two_s", py::none())},
        nonhermitian_ground_energy,
        "(real part, imaginary part) of the eigenvalue of smallest real part of `hamiltonian` among\n"
        "all determinants of n_elec electrons on n_spinorb spin-orbitals (no spin restriction).\n"
        "Sectors of up to 256 determinants are solved densely (numpy.linalg.eigvals); larger ones by\n"
        "Arnoldi iteration (scipy.sparse.linalg.eigs, six smallest real parts), repeated in\n"
        "shift-invert mode below the spectrum if it fails (RuntimeError if that fails too).\n\n"
        "With `two_s` = 2S, the state of total spin S as the exact solver finds it (fci_energy): when\n"
        "every term conserves Sz and n_spinorb is even, in the block 2Sz = 2S, the eigenvalue of\n"
        "smallest real part whose right eigenvectors hold a state whose <S^2> lies nearer S(S+1) than\n"
        "any other spin's value (among 6, 12, then 24 eigenvalues of a large block); otherwise the\n"
        "whole sector's.  A state found without that spin is returned with a RuntimeWarning naming\n"
        "the spin and <S^2>.");
    ground.attr("__annotations__") =
        annotations({{"n_spinorb", type_object(&PyLong_Type)}, {"n_elec", type_object(&PyLong_Type)}});
    m.attr("_nonhermitian_ground_energy") = ground;

    m.attr("_nonhermitian_state") = pyglue::function(
        kModule, "_nonhermitian_state",
        {arg("hamiltonian"), arg("n_spinorb"), arg("n_elec"), kwonly("two_s", py::none())},
        [](Args a) -> py::object { return nonhermitian_solve("_nonhermitian_state", a[0], a[1], a[2], a[3]); },
        "The state that _nonhermitian_ground_energy solves for, as a dict: \"energy\" and \"imag\" (the\n"
        "eigenvalue's real and imaginary parts), \"n_spinorb\", \"n_elec\", \"two_s\" (asked), \"two_sz\"\n"
        "(the Sz block solved; None: the whole electron sector), \"s2\" (<S^2> of its right\n"
        "eigenvectors; None without a spin asked for or for an odd n_spinorb) and \"determinants\".");

    py::object measure = pyglue::function(
        kModule, "_nonhermiticity_l1", {arg("op")}, [](Args a) { return nonhermiticity_l1(a[0]); },
        "Sum of the coefficient magnitudes of op - op^dagger, each term compared with the\n"
        "normal-ordered form of its adjoint: 0.0 for a Hermitian operator, 2|c| for a term without\n"
        "its adjoint partner, 2|Im c| for a term that is its own adjoint.");
    measure.attr("__annotations__") =
        annotations({{"op", FermionOp}, {"return", type_object(&PyFloat_Type)}});
    m.attr("_nonhermiticity_l1") = measure;
}

}  // namespace
