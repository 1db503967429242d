// velnor.methods.orvex: ORVEX, the projective quantum eigensolver on the active space.
//
// ORVEX solves instead of downfolding.  Its own engine (`_numpy_reference_orvex`) simulates the
// projective eigensolver on state vectors of one fixed-electron-number sector: the ordered
// product ansatz U = e^{t1 G1} ... e^{tN GN} over the kept excitations of a pool, residuals
// r_mu = <mu| U^-1 H U |R>, a quasi-Newton step r / Delta over orbital-energy denominators and
// DIIS.  Everything after the reading of the Hamiltonian and the pool runs in orvex_core
// (sector matrices on determinant bit strings, closed-form factors, DIIS); this file binds it and
// holds the parts that talk to Python: options, the Result, the optional QForte engine, and the
// module-level operations that callers and tests use one by one.
//
// Residual signs.  An excitation may reach its target determinant with either sign,
// G|R> = s |mu> with s = +1 or -1.  The step r / Delta heads for the root only when the residual
// is measured along G|R>, so each kept entry records s and the solve uses s * Re <mu|...|R>;
// in the Hermitian "gsd" pool an entry kept only through its de-excitation mirror (tau|R> = 0,
// tau^dagger|R> != 0) takes the denominator of the determinant it reaches.  The residual norm and
// the fixed point are those of the plain residuals.
//
// Late binding.  The solver looks up its collaborators on this module when it runs
// (`_active_hamiltonian`, `_as_fermion_operator`, `_active_orbital_energies`, `_enumerate_pool`,
// `_tau_operator`, and for the iteration `_apply_ansatz`, `_apply_ansatz_dagger`, `_apply_exp`,
// `_DIIS`); the ones that are still this module's own are served natively.  With a replaced piece
// of the iteration it runs through Python on scipy matrices of the whole sector; otherwise it
// works in the reference's Sz block whenever every operator conserves Sz.
#include "pyglue/pyops.hpp"
#include "methods/method_kit.hpp"
#include "methods/orvex_core.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyglue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using pyglue::Args;
using namespace pyglue::ops;
namespace ox = velnor::orvex;

namespace {

// The module name given to every function and class made here, also used as their qualname's
// module.
constexpr const char* kModule = "velnor.methods.orvex";
// Targets of a generator: the reference column's entries above this magnitude.
constexpr double kTargetTol = 1e-12;
// Denominators below this magnitude are replaced by -1.
constexpr double kDeltaFloor = 1e-6;
// QForte's projective unitary coupled-cluster solver and its residual-evaluation count.
constexpr const char* kQforteSolver = "UCCNPQE";
// Read with getattr after a QForte run; a solver without this attribute reports 0 iterations.
constexpr const char* kQforteIterations = "_res_vec_evals";

// The module's own collaborators, to recognise the ones nobody has replaced.
pyglue::Originals g_originals;

// Uses Python's ==, so 0, 0.0 and False all match 0. An error raised by __eq__ propagates.
bool numeric_equal(py::handle a, long long b) {
    return pyglue::check(PyObject_RichCompareBool(a.ptr(), py_int(b).ptr(), Py_EQ)) == 1;
}

// Core errors are configuration errors of the sector or the operator.
template <class F>
auto core_call(F&& f) {
    // Turns the core's std::invalid_argument and std::length_error into ValueError; any other
    // exception passes through unchanged. Every sector and matrix construction below runs inside
    // it.
    try {
        return f();
    } catch (const std::invalid_argument& e) {
        pyglue::raise(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        pyglue::raise(PyExc_ValueError, e.what());
    }
}

int sector_count(py::handle v, const char* what) {
    // Negative counts or counts above ox::kMaxSpinOrbitals raise ValueError naming the argument.
    // For example, n_so -1 gives "n_so must lie in 0..<max>, got -1".
    long long n = as_count(v);
    if (n < 0 || n > ox::kMaxSpinOrbitals)
        pyglue::raise(PyExc_ValueError, std::string(what) + " must lie in 0.." + std::to_string(ox::kMaxSpinOrbitals) +
                                            ", got " + std::to_string(n));
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------------------------------
// Reading operators

std::vector<ox::Term> read_terms(PyObject* mapping) {
    std::vector<ox::Term> terms;
    // Each key is a sequence of (mode, action) pairs. Coefficients go through to_complex, so int,
    // float and complex values are all accepted.
    pyglue::for_each_item(mapping, [&](PyObject* key, PyObject* value) {
        ox::Term t;
        Py_complex c = pyglue::to_complex(value);
        t.coeff = ox::cplx(c.real, c.imag);
        pyglue::read_ladder(key, "op", "mode", [&](const pyglue::LadderPair& l) {
            // A mode outside 0..kMaxSpinOrbitals-1 raises ValueError naming that mode, before any
            // sector is built.
            if (!l.within(0, ox::kMaxSpinOrbitals - 1))
                pyglue::raise(PyExc_ValueError, "term acts on spin-orbital " + pyglue::int_text(l.mode.ptr()) +
                                                    ", outside 0.." + std::to_string(ox::kMaxSpinOrbitals - 1));
            // Creation maps to action 1 and annihilation to 0, the convention the core expects.
            t.ops.push_back({static_cast<int>(l.value), l.create ? 1 : 0});
        });
        terms.push_back(std::move(t));
    });
    return terms;
}

// The terms of a term map or of an object with a `terms` map (an OpenFermion operator).
std::vector<ox::Term> operator_terms(py::handle op) {
    // A dict, or a dict subclass, is read directly. Anything else must expose a terms mapping, or
    // the attribute error propagates.
    if (PyDict_Check(op.ptr())) return read_terms(op.ptr());
    py::object terms = pyglue::attr(op, "terms");
    return read_terms(terms.ptr());
}

std::vector<int> index_tuple(py::handle seq) {
    std::vector<int> out;
    py::object it = pyglue::steal(PyObject_GetIter(seq.ptr()));
    // PyIter_Next returns null both at the end and on error, so the check after the loop tells the
    // two apart.
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object owned = pyglue::steal(item);
        long long p = pyglue::index_value(item);
        // Indices outside 0..kMaxSpinOrbitals-1 raise ValueError. This keeps energy lookups and
        // bit operations on non-negative positions.
        if (p < 0 || p >= ox::kMaxSpinOrbitals)
            pyglue::raise(PyExc_ValueError, "excitation index " + std::to_string(p) + " outside 0.." +
                                                std::to_string(ox::kMaxSpinOrbitals - 1));
        out.push_back(static_cast<int>(p));
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    return out;
}

py::object int_tuple(const std::vector<long long>& v) {
    py::tuple t(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) t[i] = py_int(v[i]);
    return t;
}

// ---------------------------------------------------------------------------------------------
// Arrays

py::object numpy() { return pyglue::import("numpy"); }

template <class T>
py::object new_array(const std::vector<T>& v, const char* dtype) {
    py::object np = numpy();
    // Allocates an uninitialised array and copies raw bytes into it. The dtype's item size must
    // equal sizeof(T): float64 for double, int64 for std::int64_t, complex128 for ox::cplx.
    py::object arr = np.attr("empty")(v.size(), py::arg("dtype") = np.attr(dtype));
    // request(true) asks for a writable buffer, since the bytes are written straight into it.
    py::buffer_info info = py::buffer(arr).request(true);
    // Skipped when v is empty, because v.data() may then be null.
    if (!v.empty()) std::memcpy(info.ptr, v.data(), v.size() * sizeof(T));
    return arr;
}

// A scipy.sparse CSR matrix of a sector matrix.
py::object scipy_matrix(const ox::Matrix& m) {
    py::object sparse = pyglue::import("scipy.sparse");
    // Column indices are copied into int64, so their bytes match the int64 array they are written
    // to.
    std::vector<std::int64_t> cols(m.cols.begin(), m.cols.end());
    std::vector<ox::cplx> vals(m.nnz());
    // The values are read one stored entry at a time through value(k), in the same order as the
    // column indices.
    for (std::size_t k = 0; k < vals.size(); ++k) vals[k] = m.value(static_cast<std::int64_t>(k));
    py::object data = new_array(vals, "complex128");
    py::object shape = py::make_tuple(m.dim, m.dim);
    // Built as the (data, indices, indptr) triple with an explicit (dim, dim) shape, so empty
    // trailing rows or columns keep the full size.
    return sparse.attr("csr_matrix")(py::make_tuple(data, new_array(cols, "int64"), new_array(m.indptr, "int64")),
                                     py::arg("shape") = shape);
}

// ---------------------------------------------------------------------------------------------
// The excitation pool

enum class PoolKind { Gsd, D, Sd };

// The pool enumeration as a resumable cursor: ranks, then occ combinations (outer), then vir
// combinations (inner), each in lexicographic order of positions.
class PoolCursor {
public:
    // occupied_ holds 0..n_elec-1, the reference determinant's filled spin-orbitals; virtual_
    // holds the rest and full_ holds all. gsd draws both sides from full_, so it includes moves
    // out of virtuals and into occupied ones.
    PoolCursor(long long n_so, long long n_elec, PoolKind kind) {
        for (long long i = 0; i < n_elec; ++i) occupied_.push_back(i);
        for (long long i = n_elec; i < n_so; ++i) virtual_.push_back(i);
        for (long long i = 0; i < n_so; ++i) full_.push_back(i);
        if (kind == PoolKind::Gsd) {
            occ_side_ = &full_;
            vir_side_ = &full_;
            ranks_ = {1, 2};
        } else {
            occ_side_ = &occupied_;
            vir_side_ = &virtual_;
            ranks_ = kind == PoolKind::D ? std::vector<int>{2} : std::vector<int>{1, 2};
        }
    }

    // The next admitted pair, or false at the end.
    bool next(std::vector<long long>& occ, std::vector<long long>& vir) {
        // Loops until a pair is admitted. Example, gsd with n_so 4, rank 1: occ (0) vir (0)
        // overlaps and is skipped; occ (0) vir (1) flips spin and is skipped; occ (0) vir (2) is
        // returned.
        while (true) {
            if (!advance()) return false;
            occ.clear();
            vir.clear();
            for (int i : oc_) occ.push_back((*occ_side_)[i]);
            for (int i : vc_) vir.push_back((*vir_side_)[i]);
            if (overlap(occ, vir)) continue;
            if (!sz_conserving(occ, vir)) continue;
            return true;
        }
    }

    static bool sz_conserving(const std::vector<long long>& occ, const std::vector<long long>& vir) {
        auto alpha = [](const std::vector<long long>& v) {
            int n = 0;
            // Even spin-orbitals are alpha. Equal alpha counts on both sides mean the excitation
            // keeps Sz.
            for (long long p : v) n += (p % 2 == 0);
            return n;
        };
        return alpha(occ) == alpha(vir);
    }

private:
    static bool overlap(const std::vector<long long>& a, const std::vector<long long>& b) {
        for (long long x : a)
            for (long long y : b)
                if (x == y) return true;
        return false;
    }
    static bool first(std::vector<int>& c, int k, int m) {
        // k > m means no k-subset of this side exists, so that rank has nothing to offer here.
        if (k > m) return false;
        c.resize(k);
        for (int i = 0; i < k; ++i) c[i] = i;
        return true;
    }
    static bool step(std::vector<int>& c, int m) { return velnor::sector::next_combination(c, m); }
    // Move to the next (occ, vir) position, admitted or not.
    bool advance() {
        const int mo = static_cast<int>(occ_side_->size()), mv = static_cast<int>(vir_side_->size());
        // Fallbacks in order: the next vir combination; otherwise the next occ combination with
        // vir reset to its first; otherwise the next rank.
        if (started_ && step(vc_, mv)) return true;
        if (started_ && step(oc_, mo) && first(vc_, ranks_[rank_], mv)) return true;
        // A rank is left only after a started rank is exhausted. started_ makes the first call
        // begin at rank 0 without stepping.
        if (started_) ++rank_;
        started_ = true;
        // Ranks with too few positions on either side are skipped. For example, "d" with n_elec 1
        // has no occupied pair, so the pool is empty.
        for (; rank_ < ranks_.size(); ++rank_) {
            const int k = ranks_[rank_];
            if (first(oc_, k, mo) && first(vc_, k, mv)) return true;
        }
        return false;
    }

    std::vector<long long> occupied_, virtual_, full_;
    const std::vector<long long>* occ_side_ = nullptr;
    const std::vector<long long>* vir_side_ = nullptr;
    std::vector<int> ranks_;
    std::size_t rank_ = 0;
    std::vector<int> oc_, vc_;
    bool started_ = false;
};

PoolKind pool_kind_of(py::handle kind) {
    // Only exactly "gsd" and "d" are recognised; any other value, "sd" or a misspelling included,
    // gives singles then doubles.
    if (equals(kind, "gsd")) return PoolKind::Gsd;
    if (equals(kind, "d")) return PoolKind::D;
    return PoolKind::Sd;
}

void delete_cursor(PyObject* capsule) {
    // The name must match the one used at creation, or PyCapsule_GetPointer fails.
    delete static_cast<PoolCursor*>(PyCapsule_GetPointer(capsule, "velnor.orvex.PoolCursor"));
}

// _enumerate_pool(n_so, n_elec, pool_kind): iter(step, None), where step produces the next pair
// and builds the cursor (converting its arguments) at its first call.
py::object enumerate_pool(PyObject* n_so, PyObject* n_elec, PyObject* kind) {
    py::list slot;  // [n_so, n_elec, pool_kind] until the first step, then [cursor capsule]
    slot.append(pyglue::borrow(n_so));
    slot.append(pyglue::borrow(n_elec));
    slot.append(pyglue::borrow(kind));
    // The closure holds the list as its cell, so state survives between calls. Arguments are
    // converted only at the first step, so a bad n_so or n_elec raises when iteration starts, not
    // when _enumerate_pool is called.
    py::object step = pyglue::closure(
        kModule, "_enumerate_pool.<locals>.step", {}, py::make_tuple(slot), [](py::handle cells, Args) -> py::object {
            PyObject* state = PyTuple_GET_ITEM(cells.ptr(), 0);
            // An empty list means the pool was already exhausted. A later call returns the
            // sentinel again.
            if (PyList_GET_SIZE(state) == 0) return py::none();
            if (PyList_GET_SIZE(state) == 3) {
                long long n = as_count(pyglue::borrow(PyList_GET_ITEM(state, 0)));
                long long e = as_count(pyglue::borrow(PyList_GET_ITEM(state, 1)));
                PoolKind k = pool_kind_of(pyglue::borrow(PyList_GET_ITEM(state, 2)));
                auto* cursor = new PoolCursor(n, e, k);
                py::object capsule = pyglue::steal(PyCapsule_New(cursor, "velnor.orvex.PoolCursor", delete_cursor));
                py::list fresh;
                fresh.append(capsule);
                // Replaces the three arguments with the capsule, which owns the cursor and frees
                // it through delete_cursor when released.
                pyglue::check(PyList_SetSlice(state, 0, 3, fresh.ptr()));
            }
            auto* cursor = static_cast<PoolCursor*>(
                PyCapsule_GetPointer(PyList_GET_ITEM(state, 0), "velnor.orvex.PoolCursor"));
            std::vector<long long> occ, vir;
            if (!cursor->next(occ, vir)) {
                // Empties the list, releasing the capsule and with it the cursor, before returning
                // the sentinel.
                pyglue::check(PyList_SetSlice(state, 0, PyList_GET_SIZE(state), nullptr));
                return py::none();
            }
            return py::make_tuple(int_tuple(occ), int_tuple(vir));
        });
    // iter(step, None) stops the first time step returns None.
    return pyglue::steal(PyCallIter_New(step.ptr(), Py_None));
}

py::object sz_conserving(PyObject* occ, PyObject* vir) {
    auto alpha = [](PyObject* seq) {
        long long n = 0;
        py::object two = py_int(2), zero = py_int(0);
        py::object it = pyglue::steal(PyObject_GetIter(seq));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            py::object p = pyglue::steal(item);
            // Uses Python's % and ==, so any number-like items work. Example: occ (0,1) and vir
            // (2,3) give 1 == 1, so True.
            py::object rem = pyglue::steal(PyNumber_Remainder(p.ptr(), two.ptr()));
            n += pyglue::check(PyObject_RichCompareBool(rem.ptr(), zero.ptr(), Py_EQ));
        }
        if (PyErr_Occurred()) pyglue::throw_current();
        return n;
    };
    return py::bool_(alpha(occ) == alpha(vir));
}

py::object tau_operator(PyObject* occ, PyObject* vir) {
    py::object FermionOperator = pyglue::import_from("openfermion", "FermionOperator");
    py::list ladder;
    py::object it = pyglue::steal(PyObject_GetIter(vir));
    // Creators follow vir's order; annihilators follow occ reversed. Example: occ (0,1) and vir
    // (2,3) give ((2,1),(3,1),(1,0),(0,0)), that is a+_2 a+_3 a_1 a_0.
    while (PyObject* v = PyIter_Next(it.ptr())) {
        py::object owned = pyglue::steal(v);
        ladder.append(py::make_tuple(owned, 1));
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    // occ must support reversed(), so it must be a sequence, whereas vir only needs to be
    // iterable.
    py::object reversed_occ = pyglue::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyReversed_Type), occ));
    it = pyglue::steal(PyObject_GetIter(reversed_occ.ptr()));
    while (PyObject* o = PyIter_Next(it.ptr())) {
        py::object owned = pyglue::steal(o);
        ladder.append(py::make_tuple(owned, 0));
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    py::object term = pyglue::steal(PyList_AsTuple(ladder.ptr()));
    return pyglue::call(FermionOperator, {term.ptr(), py::float_(1.0).ptr()});
}

// ---------------------------------------------------------------------------------------------
// Active Hamiltonian, orbital energies, operator conversion

py::object as_fermion_operator(PyObject* h) {
    py::object FermionOperator = pyglue::import_from("openfermion", "FermionOperator");
    // A non-dict input is returned as the same object. A dict gets an empty FermionOperator whose
    // terms become a new dict; keys are kept as given and values are made complex.
    if (!PyDict_Check(h)) return pyglue::borrow(h);
    py::object op = pyglue::call(FermionOperator, {});
    py::dict terms;
    pyglue::for_each_item(h, [&](PyObject* key, PyObject* value) {
        Py_complex c = pyglue::to_complex(value);
        pyglue::check(PyDict_SetItem(terms.ptr(), key, pyglue::steal(PyComplex_FromCComplex(c)).ptr()));
    });
    set_attr(op, "terms", terms);
    return op;
}

py::object active_hamiltonian(PyObject* problem_ptr) {
    py::handle problem(problem_ptr);
    // whole holds only when n_core and n_vir both equal 0 under Python's ==.
    bool whole = numeric_equal(pyglue::attr(problem, "n_core"), 0) && numeric_equal(pyglue::attr(problem, "n_vir"), 0);
    py::object terms = pyglue::attr(pyglue::attr(problem, "hamiltonian"), "terms");
    if (whole) {
        // A new dict is returned, so changing it leaves problem.hamiltonian.terms itself
        // unchanged. Here n_so is 2 * n_orb.
        py::object h = pyglue::new_dict(terms);
        return py::make_tuple(h, mul(py_int(2), pyglue::attr(problem, "n_orb")), pyglue::attr(problem, "n_elec"));
    }
    py::object globals = pyglue::module_attr("__dict__");
    // Relative import at level 2 from this module's globals, done at every call. The projector is
    // therefore loaded only when a core or virtual space exists.
    py::object downfold = pyglue::import_from(globals, "downfold.projector", "downfold_to_active", 2);
    py::object projected = pyglue::call(downfold, {pyglue::new_dict(terms).ptr(), problem.ptr()});
    return py::make_tuple(projected, mul(py_int(2), pyglue::attr(problem, "n_act")),
                          pyglue::attr(problem, "n_act_elec"));
}

py::object active_orbital_energies(PyObject* problem_ptr, PyObject* n_so) {
    py::handle problem(problem_ptr);
    py::object np = numpy();
    py::object extras = pyglue::attr(problem, "extras");
    py::object eps = py::none();
    // eps is read only when extras is truthy. A missing or None eps falls through to the ramp.
    if (pyglue::truth(extras)) eps = pyglue::call(pyglue::attr(extras, "get"), {py::str("eps").ptr(), Py_None});
    if (!eps.is_none()) {
        py::object arr = pyglue::call(np.attr("asarray"), {eps.ptr()}, {{"dtype", np.attr("float64").ptr()}});
        py::object n_core = pyglue::attr(problem, "n_core");
        py::object n_act = pyglue::attr(problem, "n_act");
        py::object lo = n_core, hi = add(n_core, n_act);
        py::object window = arr;
        // With no core and no virtual orbitals the whole array is used unsliced, even if it is
        // longer than the active space.
        if (!(numeric_equal(n_core, 0) && numeric_equal(pyglue::attr(problem, "n_vir"), 0))) {
            py::object slice = pyglue::steal(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
            // Keeps the spatial energies n_core .. n_core + n_act - 1.
            window = item(arr, slice);
        }
        Py_ssize_t len = PyObject_Length(window.ptr());
        if (len < 0) pyglue::throw_current();
        py::object twice = py_int(2 * static_cast<long long>(len));
        // Each spatial energy is doubled for the two spins and cut to n_so. Example: eps [-1.0,
        // -0.5, 0.3, 0.8], n_core 1, n_act 2, n_so 4 gives window [-0.5, 0.3] and result [-0.5,
        // -0.5, 0.3, 0.3]. If 2 * len(window) < n_so, the ramp is returned instead.
        if (pyglue::check(PyObject_RichCompareBool(twice.ptr(), n_so, Py_GE))) {
            py::object doubled = pyglue::call(np.attr("repeat"), {window.ptr(), py_int(2).ptr()});
            py::object slice = pyglue::steal(PySlice_New(nullptr, n_so, nullptr));
            return item(doubled, slice);
        }
    }
    return pyglue::call(np.attr("arange"), {n_so}, {{"dtype", np.attr("float64").ptr()}});
}

// _sector_matrix(op, n_so, n_elec): the sector matrix of a term map or operator, reference first.
py::object sector_matrix_py(PyObject* op, PyObject* n_so, PyObject* n_elec) {
    // Both counts are range-checked before any term is read. The sector and matrix are built
    // inside core_call, so the core's size errors surface as ValueError.
    int ns = sector_count(pyglue::borrow(n_so), "n_so");
    int ne = sector_count(pyglue::borrow(n_elec), "n_elec");
    auto terms = operator_terms(pyglue::borrow(op));
    return core_call([&] {
        ox::Sector sector(ns, ne);
        return scipy_matrix(ox::sector_matrix(terms, sector));
    });
}

// ---------------------------------------------------------------------------------------------
// Ansatz application on any matrix type (the solver itself runs these in orvex_core)

py::object apply_exp(PyObject* sg, PyObject* t, PyObject* state, PyObject* hermitian) {
    // t is compared with Python's ==, so 0 and 0.0 both short-circuit and return the same state
    // object, not a copy.
    if (pyglue::check(PyObject_RichCompareBool(t, py::float_(0.0).ptr(), Py_EQ))) return pyglue::borrow(state);
    py::object v = matmul(pyglue::borrow(sg), pyglue::borrow(state));
    // Non-Hermitian mode stops the series at the linear term, state + t G state.
    if (!pyglue::truth(pyglue::borrow(hermitian))) return add(pyglue::borrow(state), mul(pyglue::borrow(t), v));
    py::object w2 = matmul(pyglue::borrow(sg), v);
    // G = tau - tau^dagger satisfies G^3 = -G on its pair of determinants, so e^{tG} = 1 + sin t G
    // + (1 - cos t) G^2. t must therefore convert to a real float. Example: t = pi/2 gives state +
    // G state + G^2 state.
    const double angle = pyglue::float_arg(t, "t");
    py::object s = py::float_(std::sin(angle)), c = py::float_(1.0 - std::cos(angle));
    return add(add(pyglue::borrow(state), mul(s, v)), mul(c, w2));
}

py::object apply_ansatz(PyObject* sgs, PyObject* amps, PyObject* state_ptr, PyObject* hermitian, bool inverse) {
    // Looked up once per call, so a replaced _apply_exp takes effect for every factor.
    py::object apply = pyglue::module_attr("_apply_exp");
    Py_ssize_t n = PyObject_Length(sgs);
    if (n < 0) pyglue::throw_current();
    py::object state = pyglue::borrow(state_ptr);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Forward applies the factors from the last index to the first, so the leftmost factor
        // acts last. Inverse goes first to last with negated amplitudes. Example with n 3: forward
        // k = 2, 1, 0; inverse k = 0, 1, 2 with -t.
        Py_ssize_t k = inverse ? i : n - 1 - i;
        // Python subscripting with int keys, so lists, tuples and arrays all serve as Sgs and
        // amps.
        py::object sg = item(pyglue::borrow(sgs), py_int(k));
        py::object t = item(pyglue::borrow(amps), py_int(k));
        if (inverse) t = pyglue::steal(PyNumber_Negative(t.ptr()));
        state = pyglue::call(apply, {sg.ptr(), t.ptr(), state.ptr(), hermitian});
    }
    return state;
}

// ---------------------------------------------------------------------------------------------
// _DIIS

py::object diis_init(PyObject* self, PyObject* max_vec, PyObject* start) {
    set_attr(self, "max_vec", max_vec);
    set_attr(self, "start", start);
    // Fresh lists on each instance, so separate _DIIS objects never share history.
    set_attr(self, "t_hist", py::list());
    set_attr(self, "e_hist", py::list());
    return py::none();
}

py::object diis_extrapolate(PyObject* self, PyObject* t_new, PyObject* err) {
    py::object np = numpy();
    py::object t_hist = pyglue::attr(self, "t_hist"), e_hist = pyglue::attr(self, "e_hist");
    // np.array copies both vectors, so later changes to the caller's arrays do not alter the
    // history.
    pyglue::check(PyList_Append(t_hist.ptr(), pyglue::call(np.attr("array"), {t_new}).ptr()));
    pyglue::check(PyList_Append(e_hist.ptr(), pyglue::call(np.attr("array"), {err}).ptr()));
    py::object size = py_int(PyObject_Length(t_hist.ptr()));
    // At most one pair is dropped per call, the oldest. With max_vec 8 the newest 8 pairs are
    // kept.
    if (pyglue::check(PyObject_RichCompareBool(size.ptr(), pyglue::attr(self, "max_vec").ptr(), Py_GT))) {
        pyglue::check(PySequence_DelItem(t_hist.ptr(), 0));
        pyglue::check(PySequence_DelItem(e_hist.ptr(), 0));
    }
    const Py_ssize_t m = PyObject_Length(t_hist.ptr());
    // With fewer than start pairs stored (default 2), t_new is returned unchanged.
    if (pyglue::check(PyObject_RichCompareBool(py_int(m).ptr(), pyglue::attr(self, "start").ptr(), Py_LT)))
        return pyglue::borrow(t_new);
    // Bordered system of size m + 1: B_ij = e_i . e_j, the last row and column -1 with a 0 corner,
    // right-hand side (0, ..., 0, -1). The first m solution entries are coefficients summing to
    // one. Example: m 2 gives a 3 x 3 system.
    const std::size_t n = static_cast<std::size_t>(m) + 1;
    std::vector<double> b(n * n, 0.0), rhs(n, 0.0);
    py::object dot = np.attr("dot");
    for (Py_ssize_t i = 0; i < m; ++i) {
        for (Py_ssize_t j = 0; j < m; ++j) {
            py::object d = pyglue::call(dot, {PyList_GET_ITEM(e_hist.ptr(), i), PyList_GET_ITEM(e_hist.ptr(), j)});
            b[i * n + j] = pyglue::float_arg(d.ptr(), "B");
        }
        b[i * n + m] = -1.0;
        b[m * n + i] = -1.0;
    }
    rhs[m] = -1.0;
    py::object B = new_array(b, "float64").attr("reshape")(n, n);
    py::object linalg = np.attr("linalg");
    py::object x;
    try {
        x = pyglue::call(linalg.attr("solve"), {B.ptr(), new_array(rhs, "float64").ptr()});
    } catch (py::error_already_set& e) {
        // Only LinAlgError, a singular B, falls back to t_new; every other error propagates.
        if (!e.matches(linalg.attr("LinAlgError"))) throw;
        return pyglue::borrow(t_new);
    }
    py::object out;
    for (Py_ssize_t i = 0; i < m; ++i) {
        // Forms sum_i c_i t_i with Python arithmetic on the stored arrays, oldest pair first.
        py::object term = mul(item(x, py_int(i)), pyglue::borrow(PyList_GET_ITEM(t_hist.ptr(), i)));
        out = i == 0 ? term : add(out, term);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The own engine

struct PoolSource {
    // True when the module's own _enumerate_pool is intact. The C++ cursor then supplies pairs
    // directly and no Python tuples are built.
    bool native;
    std::unique_ptr<PoolCursor> cursor;
    py::object iterator;

    bool next(std::vector<int>& occ, std::vector<int>& vir, py::object& occ_obj, py::object& vir_obj) {
        if (native) {
            std::vector<long long> o, v;
            if (!cursor->next(o, v)) return false;
            occ.assign(o.begin(), o.end());
            vir.assign(v.begin(), v.end());
            // Empty objects signal that Python tuples are to be made later, only if a replaced
            // _tau_operator needs them.
            occ_obj = vir_obj = py::object();
            return true;
        }
        PyObject* item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (PyErr_Occurred()) pyglue::throw_current();
            return false;
        }
        py::object owned = pyglue::steal(item);
        // Each yielded item must unpack into exactly two index sequences, which index_tuple then
        // range-checks.
        std::vector<py::object> pair = pyglue::unpack(owned, 2);
        occ_obj = pair[0];
        vir_obj = pair[1];
        occ = index_tuple(occ_obj);
        vir = index_tuple(vir_obj);
        return true;
    }
};

double energy_at(const double* e, Py_ssize_t size, int p) {
    // Gives numpy's out-of-bounds message, so a short energy array fails the way indexing it
    // would. p is never negative here, since index_tuple and the cursor exclude that.
    if (p >= size)
        pyglue::raise(PyExc_IndexError, "index " + std::to_string(p) + " is out of bounds for axis 0 with size " +
                                            std::to_string(size));
    return e[p];
}

// Each iteration is told to the progress listener (when there is one), with the final figures.
void tell_iteration(const py::object& hook, long long iteration, double residual, double energy) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "ORVEX iteration %lld: |residual| %.3e, E = %.10f Ha", iteration, residual, energy);
    pyglue::progress(hook, buf);
}

// `triple` is the solver's (energy, iterations, residual), two floats and an int.
void tell_outcome(const py::object& hook, const py::object& triple) {
    std::vector<py::object> parts = pyglue::unpack(triple, 3);
    const double energy = PyFloat_AsDouble(parts[0].ptr());
    const double residual = PyFloat_AsDouble(parts[2].ptr());
    if (PyErr_Occurred()) pyglue::throw_current();
    char buf[128];
    std::snprintf(buf, sizeof buf, " iterations, residual %.3e, E = %.10f Ha", residual, energy);
    // The iteration count is printed through str(), so any integer type shows as Python prints it.
    pyglue::progress(hook, "ORVEX: " + std::string(py::str(parts[1])) + buf);
}

// The iteration through the module's Python-level pieces, for a caller that has replaced one of
// them: scipy matrices, `_apply_ansatz`, `_apply_ansatz_dagger` and `_DIIS` looked up now.
py::object iterate_in_python(const ox::Matrix& h, const std::vector<ox::Entry>& entries, PyObject* hermitian,
                             PyObject* max_iter, PyObject* res_tol, const py::object& hook) {
    py::object np = numpy();
    py::object H = scipy_matrix(h);
    // e0 is basis vector 0, the reference determinant of the sector.
    py::object e0 = pyglue::call(np.attr("zeros"), {py_int(static_cast<long long>(h.dim))}, {{"dtype", np.attr("complex128")}});
    pyglue::check(PyObject_SetItem(e0.ptr(), py_int(0).ptr(), py::float_(1.0).ptr()));
    // With no kept entries the energy is <e0|H|e0>, with 0 iterations and residual 0.0.
    if (entries.empty()) {
        py::object he0 = matmul(H, e0);
        py::object value = pyglue::call(np.attr("vdot"), {e0, he0});
        return py::make_tuple(to_float(pyglue::attr(value, "real")), py_int(0), py::float_(0.0));
    }
    py::list sgs;
    std::vector<double> deltas, signs;
    std::vector<std::int64_t> mu_idx;
    for (const ox::Entry& e : entries) {
        sgs.append(scipy_matrix(e.g));
        deltas.push_back(e.delta);
        signs.push_back(e.sign);
        mu_idx.push_back(e.mu);
    }
    py::object deltas_arr = new_array(deltas, "float64"), signs_arr = new_array(signs, "float64");
    py::object mu_arr = new_array(mu_idx, "int64");
    // The DIIS object comes from the module attribute with start 2 and its default max_vec.
    py::object diis = pyglue::call(pyglue::module_attr("_DIIS"), {}, {{"start", py_int(2)}});
    py::object amps = pyglue::call(np.attr("zeros"), {py_int(static_cast<long long>(entries.size()))});
    py::object it = py_int(0);
    py::object norm = py::float_(std::numeric_limits<double>::infinity());
    // Passes run 1..max_iter through Python's range. max_iter 0 runs none, leaving the iteration
    // count 0 and the norm infinite.
    py::object stop = pyglue::steal(PyNumber_Add(max_iter, py_int(1).ptr()));
    py::object passes = pyglue::steal(PyObject_GetIter(range(py_int(1), stop).ptr()));
    while (PyObject* k = PyIter_Next(passes.ptr())) {
        it = pyglue::steal(k);
        py::object psi = pyglue::call(pyglue::module_attr("_apply_ansatz"), {sgs, amps, e0, hermitian});
        py::object chi = pyglue::call(pyglue::module_attr("_apply_ansatz_dagger"), {sgs, amps, matmul(H, psi), hermitian});
        // chi = U^-1 H U e0. The residuals are Re chi at the target rows times each entry's
        // recorded sign s.
        py::object r = mul(signs_arr, pyglue::call(np.attr("real"), {item(chi, mu_arr)}));
        norm = to_float(pyglue::call(np.attr("linalg").attr("norm"), {r}));
        if (!hook.is_none()) {
            // chi[0] is <R|U^-1 H U|R>, the energy at this pass's amplitudes.
            const double energy = PyFloat_AsDouble(to_float(pyglue::attr(item(chi, py_int(0)), "real")).ptr());
            const long long pass = PyLong_AsLongLong(it.ptr());
            if (PyErr_Occurred()) pyglue::throw_current();
            tell_iteration(hook, pass, PyFloat_AsDouble(norm.ptr()), energy);
        }
        // Convergence is tested before stepping, so the reported count is the pass that met
        // res_tol and the amplitudes stay those it measured.
        if (pyglue::check(PyObject_RichCompareBool(norm.ptr(), res_tol, Py_LT))) break;
        py::object step = pyglue::steal(PyNumber_TrueDivide(r.ptr(), deltas_arr.ptr()));
        // Quasi-Newton step r / Delta per entry. DIIS receives the stepped amplitudes and uses the
        // step itself as the error vector.
        amps = pyglue::call(pyglue::attr(diis, "extrapolate"), {add(amps, step), step});
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    // The energy is recomputed from the final amplitudes. After a pass that did not converge,
    // these are that pass's DIIS output, while norm is still the residual measured at the start of
    // that pass.
    py::object psi = pyglue::call(pyglue::module_attr("_apply_ansatz"), {sgs, amps, e0, hermitian});
    py::object chi = pyglue::call(pyglue::module_attr("_apply_ansatz_dagger"), {sgs, amps, matmul(H, psi), hermitian});
    py::object energy = to_float(pyglue::attr(item(chi, py_int(0)), "real"));
    return py::make_tuple(energy, it, norm);
}

py::object numpy_reference_orvex(PyObject* problem, PyObject* hermitian_obj, PyObject* pool_kind,
                                 PyObject* max_iter_obj, PyObject* res_tol_obj) {
    // 1. The library functions the generic route uses.
    py::object hermitian_conjugated = pyglue::import_from("openfermion", "hermitian_conjugated");
    // The import alone makes a run fail early when openfermion.linalg cannot be imported.
    pyglue::import_from("openfermion.linalg", "get_number_preserving_sparse_operator");

    // 2. The active problem; the reference determinant is basis vector 0 of its sector.
    py::object active = pyglue::call(pyglue::module_attr("_active_hamiltonian"), {problem});
    // The tuple must be exactly (H_active, n_so, n_elec).
    std::vector<py::object> parts = pyglue::unpack(active, 3);
    const int n_so = sector_count(parts[1], "n_so");
    const int n_elec = sector_count(parts[2], "n_elec");
    // For example, n_elec 5 with n_so 4 stops here with ValueError, before any matrix is built.
    if (n_elec > n_so)
        pyglue::raise(PyExc_ValueError, "cannot place " + std::to_string(n_elec) + " electrons in " +
                                            std::to_string(n_so) + " spin-orbitals");

    // 3. The Hamiltonian's terms (its own conversion reads the term map directly).
    py::object convert = pyglue::module_attr("_as_fermion_operator");
    // If _as_fermion_operator is still the module's own, the term map is read directly without
    // building a FermionOperator. A replaced converter is called and its result read through
    // terms.
    std::vector<ox::Term> h_terms = convert.ptr() == g_originals.kept("_as_fermion_operator")
                                        ? operator_terms(parts[0])
                                        : operator_terms(pyglue::call(convert, {parts[0]}));

    // 4. Spin-orbital energies.
    py::object eps_obj = pyglue::call(pyglue::module_attr("_active_orbital_energies"), {problem, parts[1]});
    // The energies must come back usable as a float64 array. A failure leaves an exception set,
    // which is rethrown.
    Float64 eps = Float64::ensure(eps_obj);
    if (!eps) pyglue::throw_current();
    const double* e = eps.data();
    const Py_ssize_t n_eps = eps.size();

    // 5. The pool, each entry with its generator's and its bare excitation's terms.
    const bool hermitian = pyglue::truth(pyglue::borrow(hermitian_obj));
    PoolSource pool;
    // Checked against the recorded original. A replaced _enumerate_pool is called with the raw
    // n_so and n_elec objects and drained through Python iteration.
    pool.native = g_originals.intact("_enumerate_pool");
    if (pool.native)
        pool.cursor = std::make_unique<PoolCursor>(n_so, n_elec, pool_kind_of(pyglue::borrow(pool_kind)));
    else
        pool.iterator = pyglue::steal(PyObject_GetIter(
            pyglue::call(pyglue::module_attr("_enumerate_pool"), {parts[1], parts[2], pool_kind}).ptr()));
    py::object tau_fn = pyglue::module_attr("_tau_operator");
    const bool own_tau = tau_fn.ptr() == g_originals.kept("_tau_operator");
    struct Candidate {
        std::vector<int> occ, vir;
        std::vector<ox::Term> g_terms, tau_terms;
    };
    std::vector<Candidate> candidates;
    // sz starts from whether H conserves Sz and stays true only if every generator also conserves
    // it.
    bool sz = ox::conserves_sz(h_terms);
    {
        std::vector<int> occ, vir;
        py::object occ_obj, vir_obj;
        while (pool.next(occ, vir, occ_obj, vir_obj)) {
            Candidate c{occ, vir, {}, {}};
            if (own_tau) {
                // The own tau is a single excitation term with coefficient 1. Hermitian mode adds
                // -tau^dagger, so G = tau - tau^dagger is anti-Hermitian.
                c.tau_terms.push_back({ox::excitation(occ, vir), ox::cplx(1.0, 0.0)});
                c.g_terms = c.tau_terms;
                if (hermitian) c.g_terms.push_back({ox::adjoint(c.tau_terms[0].ops), ox::cplx(-1.0, 0.0)});
            } else {
                // Tuples are built only here, when the native cursor supplied the pair.
                if (!occ_obj) {
                    occ_obj = int_tuple(std::vector<long long>(occ.begin(), occ.end()));
                    vir_obj = int_tuple(std::vector<long long>(vir.begin(), vir.end()));
                }
                py::object tau = pyglue::call(tau_fn, {occ_obj, vir_obj});
                c.tau_terms = operator_terms(tau);
                // Python subtraction of hermitian_conjugated(tau) gives the anti-Hermitian
                // generator for a replaced tau.
                py::object g = hermitian ? sub(tau, pyglue::call(hermitian_conjugated, {tau})) : tau;
                c.g_terms = operator_terms(g);
            }
            sz = sz && ox::conserves_sz(c.g_terms);
            candidates.push_back(std::move(c));
        }
    }

    // A replaced piece of the iteration gets the whole sector's matrices, as the method defines them.
    const bool native_loop = g_originals.intact({"_apply_ansatz", "_apply_ansatz_dagger", "_apply_exp", "_DIIS"});
    // The Sz block is used only on the native path; a replaced piece of the iteration receives
    // matrices of the whole sector.
    sz = sz && native_loop;

    // 6. The sector (the reference's Sz block when every operator conserves Sz) and its matrices.
    ox::Sector sector = core_call([&] { return ox::Sector(n_so, n_elec, sz); });
    ox::Matrix H = core_call([&] { return ox::sector_matrix(h_terms, sector); });
    // H's terms are not needed once its matrix exists. Clearing and shrinking frees their memory
    // before the per-entry matrices are built.
    h_terms.clear();
    h_terms.shrink_to_fit();

    // 7. Screening: an entry is kept when its generator takes the reference somewhere.
    std::vector<ox::Entry> entries;
    for (Candidate& c : candidates) {
        auto column = core_call([&] { return ox::reference_column(c.g_terms, sector); });
        std::int64_t mu = -1;
        ox::cplx v_mu;
        // The first row above kTargetTol in column order becomes mu. Later targets of the same
        // generator are ignored.
        for (const auto& [row, value] : column)
            if (std::abs(value) > kTargetTol) {
                mu = row;
                v_mu = value;
                break;
            }
        // A generator that leaves the reference at zero is dropped. In non-Hermitian gsd this
        // drops excitations out of unoccupied orbitals.
        if (mu < 0) continue;
        // Occupied minus virtual; an entry kept through its mirror takes the mirror's denominator.
        double occ_sum = 0.0, vir_sum = 0.0;
        // energy_at raises IndexError when the energies are too few for an index.
        for (int p : c.occ) occ_sum += energy_at(e, n_eps, p);
        for (int p : c.vir) vir_sum += energy_at(e, n_eps, p);
        double delta = occ_sum - vir_sum;
        const bool tau_acts = !core_call([&] { return ox::reference_column(c.tau_terms, sector); }).empty();
        // Mirror case, e.g. n_elec 2 with occ (2) and vir (0): tau annihilates |R> but tau^dagger
        // moves 0 to 2. delta becomes eps_0 - eps_2, the denominator of the determinant reached.
        if (!tau_acts) delta = -delta;
        // Near-degenerate occupied and virtual energies would make r / delta blow up, so such a
        // delta becomes -1.
        if (std::fabs(delta) < kDeltaFloor) delta = -1.0;
        ox::Entry entry;
        entry.g = core_call([&] { return ox::sector_matrix(c.g_terms, sector); });
        entry.delta = delta;
        entry.mu = mu;
        // s is the sign of the real part of the target amplitude <mu|G|R>.
        entry.sign = v_mu.real() < 0.0 ? -1.0 : 1.0;
        entries.push_back(std::move(entry));
        // Frees the candidate's term lists once its matrix has been made.
        c = Candidate{};
    }

    // 8. The iteration.
    const py::object hook = pyglue::progress_hook();
    py::object outcome;
    if (native_loop) {
        // max_iter goes through __index__, so a float raises TypeError. A huge value saturates at
        // LLONG_MAX and a hugely negative one at 0.
        py::object max_iter_int = pyglue::steal(PyNumber_Index(max_iter_obj));
        int overflow = 0;
        long long max_iter = PyLong_AsLongLongAndOverflow(max_iter_int.ptr(), &overflow);
        if (max_iter == -1 && PyErr_Occurred()) pyglue::throw_current();
        if (overflow) max_iter = overflow > 0 ? std::numeric_limits<long long>::max() : 0;
        const double res_tol = pyglue::float_arg(res_tol_obj, "res_tol");
        ox::IterationListener listener;
        if (!hook.is_none())
            listener = [&hook](long long it, double residual, double energy) { tell_iteration(hook, it, residual, energy); };
        ox::Outcome out = ox::solve(H, entries, hermitian, max_iter, res_tol, listener);
        outcome = py::make_tuple(py::float_(out.energy), py_int(out.iterations), py::float_(out.residual));
    } else {
        outcome = iterate_in_python(H, entries, hermitian_obj, max_iter_obj, res_tol_obj, hook);
    }
    // Reported for both routes, with the same (energy, iterations, residual) tuple that is
    // returned.
    if (!hook.is_none()) tell_outcome(hook, outcome);
    return outcome;
}

// ---------------------------------------------------------------------------------------------
// QForte bridge

py::object qforte_pool_name(PyObject* kind) {
    // pool_kind must be exactly a str; a subclass does not pass check_exact.
    pyglue::check_exact(kind, &PyUnicode_Type, "pool_kind");
    if (equals(pyglue::borrow(kind), "d")) return py::str("D");
    if (equals(pyglue::borrow(kind), "gsd")) return py::str("GSD");
    return py::str("SD");
}

py::object qforte_unitary_orvex(PyObject* problem, PyObject* pool_kind, PyObject* max_iter, PyObject* res_tol) {
    py::object system_factory = pyglue::import_from("qforte", "system_factory");
    py::object solver_class = pyglue::import_from("qforte", kQforteSolver);
    py::object extras = pyglue::attr(pyglue::borrow(problem), "extras");
    py::object geometry = py::none();
    // A falsy extras or a missing or None geometry leads to RuntimeError, which _try_qforte turns
    // into None.
    if (pyglue::truth(extras)) geometry = pyglue::call(pyglue::attr(extras, "get"), {py::str("qforte_geometry").ptr()});
    if (geometry.is_none())
        pyglue::raise(PyExc_RuntimeError,
                      "no QForte-compatible molecular geometry available; using the NumPy reference on the active "
                      "Hamiltonian");
    py::object basis = pyglue::call(pyglue::attr(extras, "get"), {py::str("qforte_basis").ptr(), py::str("sto-3g").ptr()});
    py::object system = pyglue::call(system_factory, {},
                                {{"build_type", py::str("psi4").ptr()},
                                 {"mol_geometry", geometry.ptr()},
                                 {"basis", basis.ptr()}});
    // Looked up on the module, so a replaced _qforte_pool_name decides QForte's pool type.
    py::object pool_name = pyglue::call(pyglue::module_attr("_qforte_pool_name"), {pool_kind});
    py::object solver = pyglue::call(solver_class, {system.ptr()}, {{"pool_type", pool_name.ptr()}});
    pyglue::call(pyglue::attr(solver, "run"), {}, {{"opt_maxiter", max_iter}, {"res_vec_thresh", res_tol}});
    py::object energy = to_float(pyglue::call(pyglue::attr(solver, "get_gs_energy"), {}));
    py::object count = py_int(0);
    // Only AttributeError means the count is absent, leaving it 0; other errors from the lookup
    // propagate.
    if (PyObject* n = PyObject_GetAttrString(solver.ptr(), kQforteIterations)) count = pyglue::steal(n);
    else if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    else pyglue::throw_current();
    return py::make_tuple(energy, pyglue::steal(PyNumber_Long(count.ptr())), to_float(pyglue::borrow(res_tol)));
}

// Runs f; an exception of the general error class gives None, anything else propagates.
template <class F>
py::object none_on_error(F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        // Errors outside Exception, such as KeyboardInterrupt or SystemExit, do not match and
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

py::object try_qforte(PyObject* problem, PyObject* hermitian, PyObject* pool_kind, PyObject* max_iter,
                      PyObject* res_tol) {
    // qforte is imported before the mode is checked, so it is loaded even in non-Hermitian runs.
    py::object imported = none_on_error([] { return pyglue::import("qforte"); });
    if (imported.is_none()) return py::none();
    if (!pyglue::truth(pyglue::borrow(hermitian))) return py::none();
    return none_on_error([&] {
        return pyglue::call(pyglue::module_attr("_qforte_unitary_orvex"), {problem, pool_kind, max_iter, res_tol});
    });
}

// ---------------------------------------------------------------------------------------------
// ORVEX.run

py::object run(PyObject* self, PyObject* problem, PyObject* backend) {
    method_kit::Options opts = method_kit::Options::of(self);
    // Each of the four options is read by subscript, so every key must be present. Values are
    // converted with Python's bool, int and float rules.
    py::object hermitian = py::bool_(method_kit::bool_of(opts["orvex_hermitian"]));
    py::object pool = opts["orvex_pool"];
    py::object max_iter = method_kit::int_of(opts["orvex_max_iter"]);
    py::object res_tol = method_kit::float_of(opts["orvex_res_tol"]);

    // _try_qforte and _numpy_reference_orvex are looked up on the module at every run, so
    // replacements are obeyed.
    py::object out = pyglue::call(pyglue::module_attr("_try_qforte"), {problem, hermitian, pool, max_iter, res_tol});
    py::object engine;
    if (out.is_none()) {
        out = pyglue::call(pyglue::module_attr("_numpy_reference_orvex"), {problem},
                           {{"hermitian", hermitian}, {"pool_kind", pool}, {"max_iter", max_iter}, {"res_tol", res_tol}});
        engine = py::str("numpy_reference");
    } else {
        engine = py::str("qforte");
    }
    // Both engines return (energy, iterations, residual); anything else fails to unpack here.
    std::vector<py::object> triple = pyglue::unpack(out, 3);

    py::dict observables;
    observables["hermitian"] = hermitian;
    observables["iterations"] = triple[1];
    observables["residual"] = triple[2];
    observables["pool"] = pool;
    observables["engine"] = engine;
    // The backend is used only for its name.
    py::object backend_name = method_kit::BackendProxy(backend).name();
    py::object e_ref = pyglue::attr(problem, "e_ref");
    py::str method("orvex");
    // No effective Hamiltonian is reported. The reference energy is problem.e_ref, taken as it
    // stands.
    return method_kit::make_result({method, backend_name, py::none(), triple[0], e_ref, observables});
}

// Declared here so the module macro below can name it before its definition.
void module_body(py::module_ m);

}  // namespace

VELNOR_MODULE(orvex, "velnor.methods.orvex",
              "ORVEX, the projective quantum eigensolver: the active-space Hamiltonian solved by a state-vector "
              "simulation of the ordered product ansatz with projective residuals, orbital-energy denominators and "
              "DIIS, or by QForte when a caller supplies a geometry.",
              module_body)

namespace {

// A function of the module, recorded as the module's own collaborator.
py::object define(py::module_& m, const char* name, std::vector<pyglue::Param> params, pyglue::Impl impl,
                  const char* doc) {
    // Recording the function as kept lets the run tell later, by identity, whether a caller
    // replaced it.
    py::object f = pyglue::function(kModule, name, std::move(params), std::move(impl), doc);
    m.attr(name) = f;
    g_originals.keep(name, f);
    return f;
}

void module_body(py::module_ m) {
    using pyglue::arg;
    using pyglue::kwonly;
    // Bound before the first keep, so every record goes into this module's state.
    g_originals.bind(pyglue::this_module_state());

    m.attr("itertools") = pyglue::import("itertools");
    m.attr("np") = pyglue::import("numpy");
    // The backend is used for its name only, and the projector is loaded at first use.
    const auto platform = method_kit::bind_platform(m, method_kit::kMethodBase);

    method_kit::make_method_class(
        m, platform, kModule, "ORVEX", "orvex", run,
        "Solve the active Hamiltonian of `problem` by the projective eigensolver.\n\n"
        "Reads orvex_hermitian, orvex_pool, orvex_max_iter and orvex_res_tol; tries QForte first\n"
        "(Hermitian mode, with a caller-supplied geometry) and otherwise runs the own engine.  The\n"
        "Result carries no effective Hamiltonian; its observables are hermitian, iterations,\n"
        "residual, pool and engine.",
        "Projective quantum eigensolver on the active space (unitary or bare-excitation product ansatz).");

    define(m, "_try_qforte", {arg("problem"), arg("hermitian"), arg("pool_kind"), arg("max_iter"), arg("res_tol")},
           [](Args a) { return try_qforte(a[0], a[1], a[2], a[3], a[4]); },
           "The QForte engine's (energy, iterations, residual), or None when QForte is missing, the mode is\n"
           "not Hermitian or the attempt fails in any way.");
    define(m, "_qforte_unitary_orvex", {arg("problem"), arg("pool_kind"), arg("max_iter"), arg("res_tol")},
           [](Args a) { return qforte_unitary_orvex(a[0], a[1], a[2], a[3]); },
           "Run QForte's projective unitary coupled-cluster solver on problem.extras['qforte_geometry'] and\n"
           "['qforte_basis'] (default \"sto-3g\"); RuntimeError without a geometry.  The residual returned is\n"
           "res_tol itself.");
    define(m, "_qforte_pool_name", {arg("pool_kind")}, [](Args a) { return qforte_pool_name(a[0]); },
           "QForte's pool name for an orvex_pool value: \"SD\", \"D\", \"GSD\"; \"SD\" for anything else.");
    define(m, "_numpy_reference_orvex",
           {arg("problem"), kwonly("hermitian"), kwonly("pool_kind"), kwonly("max_iter"), kwonly("res_tol")},
           [](Args a) { return numpy_reference_orvex(a[0], a[1], a[2], a[3], a[4]); },
           "The own engine: (energy, iterations, residual norm) of the projective solve in the active\n"
           "sector, with the reference determinant as basis vector 0.");
    define(m, "_apply_ansatz", {arg("Sgs"), arg("amps"), arg("state"), arg("hermitian")},
           [](Args a) { return apply_ansatz(a[0], a[1], a[2], a[3], false); },
           "U state = e^{t1 G1} ... e^{tN GN} state (the last factor applied first).");
    define(m, "_apply_ansatz_dagger", {arg("Sgs"), arg("amps"), arg("state"), arg("hermitian")},
           [](Args a) { return apply_ansatz(a[0], a[1], a[2], a[3], true); },
           "U^-1 state = e^{-tN GN} ... e^{-t1 G1} state (the first factor applied first).");
    define(m, "_apply_exp", {arg("Sg"), arg("t"), arg("state"), arg("hermitian")},
           [](Args a) { return apply_exp(a[0], a[1], a[2], a[3]); },
           "e^{tG} state in closed form: state + sin(t) G state + (1 - cos t) G^2 state for an\n"
           "anti-Hermitian pool generator, state + t G state for a bare excitation; `state` itself\n"
           "when t == 0.");

    pyglue::Members diis;
    diis.emplace_back("__init__", pyglue::function(kModule, "_DIIS.__init__",
                                                   {arg("self"), arg("max_vec", py_int(8)), arg("start", py_int(2))},
                                                   [](Args a) { return diis_init(a[0], a[1], a[2]); }));
    diis.emplace_back("extrapolate",
                      pyglue::function(kModule, "_DIIS.extrapolate", {arg("self"), arg("t_new"), arg("err")},
                                       [](Args a) { return diis_extrapolate(a[0], a[1], a[2]); },
                                       "Store (t_new, err); from `start` stored pairs on, the combination of the\n"
                                       "stored amplitudes (coefficients summing to one) of shortest error, or\n"
                                       "t_new itself when the bordered system is singular."));
    // A class with no bases, recorded as the original after it is set, so _numpy_reference_orvex
    // can tell whether _DIIS was replaced.
    m.attr("_DIIS") = pyglue::make_class(kModule, "_DIIS", py::tuple(), diis,
                                         "DIIS on amplitude vectors: a sliding history of at most max_vec pairs.");
    g_originals.keep("_DIIS", m.attr("_DIIS"));

    define(m, "_enumerate_pool", {arg("n_so"), arg("n_elec"), arg("pool_kind")},
           [](Args a) { return enumerate_pool(a[0], a[1], a[2]); },
           "Lazily the pool entries (occ, vir): \"gsd\" draws both sides from all spin-orbitals, \"d\" takes\n"
           "occupied-to-virtual doubles, anything else singles then doubles; spin-flipping and\n"
           "overlapping pairs are skipped.");
    define(m, "_sz_conserving", {arg("occ"), arg("vir")}, [](Args a) { return sz_conserving(a[0], a[1]); },
           "Whether occ and vir hold equally many alpha (even) spin-orbitals.");
    define(m, "_tau_operator", {arg("occ"), arg("vir")}, [](Args a) { return tau_operator(a[0], a[1]); },
           "The bare excitation a+_{v1} .. a+_{vk} a_{ok} .. a_{o1} as a FermionOperator with coefficient 1.0.");
    define(m, "_as_fermion_operator", {arg("h")}, [](Args a) { return as_fermion_operator(a[0]); },
           "A new FermionOperator holding the terms of the term map `h` with complex coefficients; any\n"
           "other object is returned as it is.");
    define(m, "_active_hamiltonian", {arg("problem")}, [](Args a) { return active_hamiltonian(a[0]); },
           "(H_active, n_so, n_elec): the whole Hamiltonian when there are no core and no virtual\n"
           "orbitals, else its projection onto the active space.");
    define(m, "_active_orbital_energies", {arg("problem"), arg("n_so")},
           [](Args a) { return active_orbital_energies(a[0], a[1]); },
           "One energy per active spin-orbital (each orbital energy twice) from problem.extras['eps'],\n"
           "or the ramp 0.0, 1.0, ..., n_so - 1 when those are missing or too few.");
    define(m, "_sector_matrix", {arg("op"), arg("n_so"), arg("n_elec")},
           [](Args a) { return sector_matrix_py(a[0], a[1], a[2]); },
           "The scipy.sparse CSR matrix of a term map (or operator with `terms`) among the determinants\n"
           "of n_elec electrons on n_so spin-orbitals, ordered as OpenFermion's number-preserving sparse\n"
           "operator with spin-orbitals 0 .. n_elec-1 occupied as its reference (basis vector 0).");
}

}  // namespace
