// velnor.core.tullan: expectation-value truncation of full-space operators.
//
// The per-determinant work (monomial action, row lookup, matrix triplets, expectation values,
// projection of monomials, the truncation walk) runs in tullan_core; this file converts the
// interpreter's objects at the boundary.  Collaborators are module attributes looked up when they
// are used: the native route is taken only while the functions involved are the module's own
// (and the arrays are of the expected kind); a replaced function, a foreign position lookup or an
// unusual array sends the call through the same algorithm written on NumPy operations and on calls
// of the module's attributes (tullan_generic.cpp), so a patched helper is always the one that runs.
// Array views come from pyglue/arrays.hpp.
#include "core/tullan_module.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <complex>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

using pyglue::Args;
using pyglue::aligned;
using pyglue::complex_array;
using pyglue::has_kind;
using pyglue::int64_array;
using pyglue::is_array;
using namespace velnor::tullan_module;

namespace {

// The qualified name passed with every function and class registered below.
constexpr const char* kModule = "velnor.core.tullan";
// Bases up to this many determinants are diagonalised densely; larger ones iteratively.
constexpr Py_ssize_t kDenseMax = 400;

// Declared ahead because the module macro below refers to it before its definition.
void module_body(py::module_ m);

}  // namespace

VELNOR_MODULE(tullan, "velnor.core.tullan",
              "Expectation-value truncation of fermionic operators.\n\n"
              "tullanate(op, problem, budget) expands the operator into Majorana monomials, projects every "
              "monomial onto the active space (core spin-orbitals occupied, virtual ones empty), builds the "
              "active operator from the projected monomials and solves its CISD ground state |psi> (the "
              "lowest eigenvector over the reference determinant and its single and double excitations), "
              "weighs each monomial by its folded coefficient times <psi|projected monomial|psi>, drops "
              "monomials in ascending order of coefficient magnitude while the real part of the accumulated "
              "weight stays within the energy budget (hartree), and converts the kept monomials back into a "
              "normal-ordered, number-conserving fermionic operator.  The CISD bases are cached for the life "
              "of the process in _CISD_CACHE.",
              module_body)

namespace velnor::tullan_module {

// NumPy and the two dtypes the generic routes build arrays with, as bound at load.
NumpyRefs g;

}  // namespace velnor::tullan_module

namespace {

// The module's collaborators as it created them; a native route is taken only while the module
// attribute of a collaborator is still the recorded object.
pyglue::Originals originals;

// A name counts as intact while the module attribute is still the object recorded at load time.
bool intact(const char* name) { return originals.intact(name); }
bool bits_intact() { return intact("_bits"); }
bool popcount_intact() { return intact("_popcount_i64"); }
// The native determinant action is used only while none of these three attributes has been
// replaced.
bool action_intact() { return originals.intact({"_gamma_action", "_bits", "_popcount_i64"}); }

// An exact integer as a C++ value clamped into the 64-bit range.
std::int64_t clamped(PyObject* integer) {
    // An exact integer that overflows is clamped, e.g. 2^70 to LLONG_MAX. A -1 that comes with a
    // pending error means the conversion itself failed, and that error is raised.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (v == -1 && PyErr_Occurred()) pyglue::throw_current();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

// A non-negative count, capped where no basis could use more.
std::uint64_t count_of(PyObject* integer) {
    // Values are capped at 2^40. The caller rejects negative counts first, so the cast only meets
    // values from 0 to the cap.
    constexpr std::int64_t cap = std::int64_t{1} << 40;
    return static_cast<std::uint64_t>(std::min(clamped(integer), cap));
}

// ---------------------------------------------------------------------------------------------
// Arrays

// A one-dimensional int64 array as a strided view.
std::optional<tc::DetsView> int64_vector(py::handle obj) {
    auto v = pyglue::int64_vector(obj);
    if (!v) return std::nullopt;
    return tc::DetsView{v->data, v->stride, v->n};
}

// The position array `d` with its count `n` as a lookup, when `d` is a non-empty one-dimensional
// int64 array and `n` is exactly its length.
std::optional<tc::SortedDets> sorted_view(py::handle d, py::handle n) {
    // An empty array, a count that is not an exact int, or a count other than the array's length
    // all yield nullopt, and the caller then takes the NumPy route.
    auto v = int64_vector(d);
    if (!v || v->n == 0 || !PyLong_CheckExact(n.ptr())) return std::nullopt;
    int overflow = 0;
    long long nn = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (nn == -1 && PyErr_Occurred()) pyglue::throw_current();
    if (overflow || nn != static_cast<long long>(v->n)) return std::nullopt;
    return tc::SortedDets{v->data, v->stride, v->n};
}

// The lookup of an unmodified _SparsePos.
std::optional<tc::SortedDets> native_pos(py::handle pos) {
    // The native lookup is used only while the object's class still has the module's own
    // __getitem__; its slots d and n are then read directly.
    if (!originals.own_method(pos, "__getitem__")) return std::nullopt;
    // An unset slot is left for the lookup itself to report, if it is ever made.
    PyObject* d = PyObject_GetAttrString(pos.ptr(), "d");
    if (!d) {
        // Only AttributeError, from a slot never set, is swallowed; any other error is raised at
        // once.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::throw_current();
        PyErr_Clear();
        return std::nullopt;
    }
    py::object dd = pyglue::steal(d);
    PyObject* n = PyObject_GetAttrString(pos.ptr(), "n");
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::throw_current();
        PyErr_Clear();
        return std::nullopt;
    }
    py::object nn = pyglue::steal(n);
    return sorted_view(dd, nn);
}

// A state vector of complex or real doubles, one-dimensional, copied as complex numbers.
std::optional<std::vector<Complex>> native_state(py::handle obj) { return pyglue::complex_vector<Complex>(obj); }

// The modes of a non-negative mask below the native limit, ascending; nullopt when a mode is at
// or beyond it.
std::optional<std::vector<std::uint64_t>> active_modes(PyObject* mask) {
    std::vector<std::uint64_t> bits;
    conv::int_bits(mask, bits);
    // int_bits lists modes ascending, so checking the last one checks them all against
    // kActiveModes.
    if (!bits.empty() && bits.back() >= kActiveModes) return std::nullopt;
    return bits;
}

mj::Mask128 mask_of(const std::vector<std::uint64_t>& bits) {
    mj::Mask128 m;
    // The modes come from an integer's bits, so each is distinct and flipping sets each exactly
    // once.
    for (std::uint64_t b : bits) m.flip(b);
    return m;
}

std::vector<std::uint64_t> bits_of(const mj::Mask128& m) {
    std::vector<std::uint64_t> bits;
    m.for_each_bit([&](std::uint64_t b) { bits.push_back(b); });
    return bits;
}

// ---------------------------------------------------------------------------------------------
// _popcount_i64

py::object popcount(PyObject* a) {
    // astype returns a new int64 array by default, so the counts below overwrite that copy and
    // never the caller's `a`.
    py::object b = pyglue::steal(PyObject_CallMethod(a, "astype", "O", g.int64));
    // Arithmetic on a zero-dimensional array or a NumPy scalar gives a NumPy scalar.
    bool scalar;
    py::object arr;
    // An array keeps its own dimensionality; a NumPy scalar goes through a zero-dimensional array
    // and comes back as a scalar; any other object goes to the NumPy-operation route.
    if (is_array(b)) {
        arr = b;
        scalar = py::reinterpret_borrow<py::array>(b).ndim() == 0;
    } else {
        const int generic = pyglue::check(PyObject_IsInstance(b.ptr(), np().attr("generic").ptr()));
        if (!generic) return popcount_ops(b);
        arr = np().attr("asarray")(b);
        scalar = true;
    }
    auto A = py::reinterpret_borrow<py::array>(arr);
    if (!has_kind(A, 'i', 8)) return popcount_ops(b);
    // The converted array is new; make it C-ordered (values are what count) and count in place.
    if (!(A.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) || !A.writeable() || !aligned(A))
        A = py::reinterpret_borrow<py::array>(np().attr("array")(A, py::arg("order") = "C"));
    auto* data = static_cast<std::int64_t*>(A.mutable_data());
    const py::ssize_t n = A.size();
    for (py::ssize_t i = 0; i < n; ++i)
        data[i] = static_cast<std::int64_t>(std::popcount(static_cast<std::uint64_t>(data[i])));
    // An empty index on the zero-dimensional result returns its single element as a scalar.
    if (scalar) return item(A, py::tuple());
    return A;
}

// ---------------------------------------------------------------------------------------------
// _SparsePos

py::object sparse_pos_init(PyObject* self, PyObject* dets_sorted) {
    // The sorted determinant array and its length go into the two slots; sorted_view later
    // requires n to equal the array's length.
    pyglue::check(PyObject_SetAttrString(self, "d", dets_sorted));
    py::object n = py_int(static_cast<long long>(length(dets_sorted)));
    pyglue::check(PyObject_SetAttrString(self, "n", n.ptr()));
    return py::none();
}

py::object sparse_pos_getitem(PyObject* self, PyObject* cur) {
    py::object arr = np().attr("asarray")(pyglue::borrow(cur));
    py::object d = pyglue::attr(self, "d");
    py::object n = pyglue::attr(self, "n");
    auto view = sorted_view(d, n);
    // The native loop runs only when the slots hold a consistent int64 vector and `cur` is an
    // int64 array; the output has cur's shape, with each entry the row of its determinant or -1.
    if (view && is_array(arr)) {
        auto A = py::reinterpret_borrow<py::array>(arr);
        if (has_kind(A, 'i', 8)) {
            auto src = py::array_t<std::int64_t, py::array::c_style>::ensure(A);
            if (src) {
                std::vector<py::ssize_t> shape(A.shape(), A.shape() + A.ndim());
                py::array_t<std::int64_t> out(shape);
                const std::int64_t* in = src.data();
                std::int64_t* o = out.mutable_data();
                const py::ssize_t size = A.size();
                for (py::ssize_t i = 0; i < size; ++i) o[i] = view->row(in[i]);
                return out;
            }
        }
    }
    return sparse_pos_lookup_ops(arr, d, n);
}

// ---------------------------------------------------------------------------------------------
// cisd_basis

void refuse_negative(py::handle count, const char* name) {
    // Runs after int_arg, so the object is an integer here and its sign is defined.
    if (_PyLong_Sign(count.ptr()) < 0) pyglue::raise(PyExc_ValueError, std::string(name) + " must be non-negative");
}

py::object cisd_basis(PyObject* n_act_o, PyObject* na_o, PyObject* nb_o) {
    py::object n_act = pyglue::int_arg(n_act_o, "n_act");
    py::object na = pyglue::int_arg(na_o, "na_e");
    py::object nb = pyglue::int_arg(nb_o, "nb_e");
    refuse_negative(n_act, "n_act");
    refuse_negative(na, "na_e");
    refuse_negative(nb, "nb_e");
    // Cached triples are keyed by the three Python integers, so each caller with equal arguments
    // gets the same objects.
    py::object key = py::make_tuple(n_act, na, nb);
    py::object cache = module_attr("_CISD_CACHE");
    if (pyglue::check(PySequence_Contains(cache.ptr(), key.ptr())) == 1) return item(cache, key);
    // Counts are capped at 2^40 before the overflow test; n_so below uses the uncapped Python
    // n_act.
    const std::uint64_t n = count_of(n_act.ptr()), a = count_of(na.ptr()), b = count_of(nb.ptr());
    // The determinant array holds signed 64-bit integers.
    if (tc::cisd_overflows(n, a, b)) pyglue::raise(PyExc_OverflowError, "Python int too large to convert to C long");
    py::array dets = int64_array(tc::cisd_dets(n, a, b));
    // The array is shared through the cache by every caller, so it is made read-only.
    dets.attr("flags").attr("writeable") = py::bool_(false);  // shared by every caller: never modified
    // The lookup class is taken from the module attribute, so a replaced _SparsePos is the one
    // that runs.
    py::object pos = module_attr("_SparsePos")(dets);
    py::object n_so = py_int(2) * n_act;
    py::object triple = py::make_tuple(dets, pos, n_so);
    pyglue::check(PyObject_SetItem(cache.ptr(), key.ptr(), triple.ptr()));
    return triple;
}

// ---------------------------------------------------------------------------------------------
// _gamma_action

py::object gamma_action(PyObject* mask_o, PyObject* dets, PyObject* amp) {
    py::object mask = pyglue::int_arg(mask_o, "mask");
    if (bits_intact()) {
        // mask_arg checks the mask before any native work; a mask with a mode at or above
        // kActiveModes, a replaced _popcount_i64, or arrays of differing shape or non-int64
        // determinants all fall through to the NumPy route below.
        conv::mask_arg(mask.ptr(), "mask");
        auto modes = active_modes(mask.ptr());
        if (modes && popcount_intact() && is_array(dets) && is_array(amp)) {
            auto D = py::reinterpret_borrow<py::array>(dets);
            auto A = py::reinterpret_borrow<py::array>(amp);
            const bool same_shape =
                D.ndim() == A.ndim() && std::equal(D.shape(), D.shape() + D.ndim(), A.shape());
            py::array_t<std::int64_t, py::array::c_style> src;
            const bool usable = same_shape && has_kind(D, 'i', 8) &&
                                (src = py::array_t<std::int64_t, py::array::c_style>::ensure(D));
            if (usable) {
                std::vector<py::ssize_t> shape(D.shape(), D.shape() + D.ndim());
                py::array_t<std::int64_t> cur(shape);
                const py::ssize_t size = D.size();
                // The determinants are copied eight bytes each into a fresh C-ordered array, which
                // apply_factors then overwrites with the image determinants.
                if (size) std::memcpy(cur.mutable_data(), src.data(), static_cast<std::size_t>(size) * 8);
                // astype gives a new complex128 array, so the amplitudes are scaled in place
                // without touching the caller's `amp`.
                py::object conv_amp = pyglue::steal(PyObject_CallMethod(amp, "astype", "O", g.complex128));
                auto C = py::array_t<std::complex<double>, py::array::c_style>::ensure(conv_amp);
                if (!C) pyglue::throw_current();
                auto* z = reinterpret_cast<Complex*>(C.mutable_data());
                std::int64_t* c = cur.mutable_data();
                // The factor list of the mask is built once, then applied to each determinant and
                // its amplitude in turn.
                const std::vector<tc::Factor> f = tc::factors_of(*modes);
                for (py::ssize_t j = 0; j < size; ++j) c[j] = tc::apply_factors(f.data(), f.size(), c[j], z[j]);
                return py::make_tuple(cur, C);
            }
        }
    }
    return gamma_action_ops(mask, pyglue::borrow(dets), pyglue::borrow(amp));
}

// ---------------------------------------------------------------------------------------------
// Active operators

// An active Majorana operator as a mapping, with a native copy of its entries when every mask is
// an exact integer that the native action handles and every value an exact number.
struct ActiveOp {
    // `entries` mirrors the mapping only when `native` is set; `dict` holds the mapping when it
    // was given and is otherwise made by `build` on the first as_dict.
    bool native = false;
    std::vector<std::pair<mj::Mask128, Complex>> entries;
    std::function<py::object()> build;  // makes `dict` when it is not given
    py::object dict;

    py::object as_dict() {
        if (!dict) dict = build();
        return dict;
    }
};

// A single key that is not an exact non-negative int, a value that is not an exact complex, float
// or int, or a mode at or above kActiveModes clears every entry, and the whole operator then goes
// by its mapping.
ActiveOp read_active(PyObject* mapping) {
    ActiveOp op;
    op.dict = pyglue::borrow(mapping);
    op.native = true;
    Py_ssize_t i = 0;
    PyObject *k, *v;
    while (op.native && PyDict_Next(mapping, &i, &k, &v)) {
        if (!PyLong_CheckExact(k) || _PyLong_Sign(k) < 0 ||
            !(PyComplex_CheckExact(v) || PyFloat_CheckExact(v) || PyLong_CheckExact(v))) {
            op.native = false;
            break;
        }
        auto modes = active_modes(k);
        if (!modes) {
            op.native = false;
            break;
        }
        Complex c;
        if (PyLong_CheckExact(v)) {
            double d = PyLong_AsDouble(v);
            // An int too large for a double raises here; the error is cleared so the NumPy route's
            // own conversion reports it.
            if (d == -1.0 && PyErr_Occurred()) {  // left for the conversion in order to report
                PyErr_Clear();
                op.native = false;
                break;
            }
            c = Complex{d, 0.0};
        } else {
            c = conv::to_core(pyglue::to_complex(v));
        }
        op.entries.emplace_back(mask_of(*modes), c);
    }
    if (!op.native) op.entries.clear();
    return op;
}

// ---------------------------------------------------------------------------------------------
// _build_active_sparse

py::object build_impl(ActiveOp& op, py::handle dets, py::handle pos) {
    const Py_ssize_t nd = length(dets);
    // Imported on each call since both routes need the module.
    py::object sp = pyglue::import("scipy.sparse");
    if (op.native && action_intact()) {
        auto dv = int64_vector(dets);
        auto pv = dv ? native_pos(pos) : std::nullopt;
        if (dv && pv) {
            tc::Triplets t;
            for (const auto& [mask, c] : op.entries) {
                // A zero mask is the identity monomial: it adds c on the diagonal of every one of
                // the n determinants.
                if (mask.zero())
                    t.add_identity(dv->n, c);
                else
                    t.add_monomial(tc::factors_of(bits_of(mask)), *dv, *pv, c);
            }
            // No triplet at all gives the nd x nd zero sparse matrix; otherwise the triplets go to
            // hermitised, which forms 0.5 (H + H^dagger) per the function's docstring.
            if (t.empty()) return zero_sparse(sp, nd);
            return hermitised(sp, nd, int64_array(t.rows), int64_array(t.cols), complex_array(t.vals));
        }
    }
    return build_ops(op.as_dict(), dets, pos, nd, sp);
}

py::object build_active_sparse(PyObject* active_dict, PyObject* dets, PyObject* pos) {
    // Only an exact dict is accepted as the active operator.
    pyglue::check_exact(active_dict, &PyDict_Type, "active_dict");
    ActiveOp op = read_active(active_dict);
    return build_impl(op, dets, pos);
}

// ---------------------------------------------------------------------------------------------
// _cisd_state

// A fixed start vector for the iterative solver: the reference determinant plus a small spread
// over every determinant from a fixed sequence, so that no symmetry of the operator hides the
// ground state from it and every run starts alike.
py::array start_vector(Py_ssize_t nd) {
    std::vector<Complex> v(static_cast<std::size_t>(nd));
    // A fixed seed advanced by a fixed step and mixed by mix64; the top 53 bits scaled by 2^-53
    // give u in [0, 1). Entry 0 lands in [0.75, 1.25) and every other entry in [-0.25, 0.25), so
    // each run starts alike.
    std::uint64_t s = 0x2545F4914F6CDD1DULL;
    for (std::size_t i = 0; i < v.size(); ++i) {
        s += 0x9e3779b97f4a7c15ULL;
        const double u = static_cast<double>(mj::mix64(s) >> 11) * 0x1.0p-53;  // [0, 1)
        v[i] = Complex{(i == 0 ? 1.0 : 0.0) + 0.5 * (u - 0.5), 0.0};
    }
    return complex_array(v);
}

py::object as_float(py::handle x) {
    // The result is a fresh Python float even for a NumPy scalar input; a -1.0 that comes with a
    // pending error means the conversion failed.
    double d = PyFloat_AsDouble(x.ptr());
    if (d == -1.0 && PyErr_Occurred()) pyglue::throw_current();
    return pyglue::steal(PyFloat_FromDouble(d));
}

py::object cisd_state_impl(ActiveOp& op, PyObject* n_act_o, PyObject* na_o, PyObject* nb_o) {
    py::object n_act = pyglue::int_arg(n_act_o, "n_act");
    py::object na = pyglue::int_arg(na_o, "na_e");
    py::object nb = pyglue::int_arg(nb_o, "nb_e");
    py::object linalg = pyglue::import("scipy.sparse.linalg");
    // The basis and the matrix each come from the native function while it is intact, else from
    // the module attribute, so a replaced helper is always the one called.
    py::object basis = intact("cisd_basis") ? cisd_basis(n_act.ptr(), na.ptr(), nb.ptr())
                                                          : module_attr("cisd_basis")(n_act, na, nb);
    py::object parts[3];
    // The basis triple is (dets, pos, n_so); n_so is not used here.
    pyglue::unpack(basis.ptr(), 3, parts);
    py::object dets = parts[0], pos = parts[1];
    py::object H = intact("_build_active_sparse") ? build_impl(op, dets, pos)
                                                           : module_attr("_build_active_sparse")(op.as_dict(), dets, pos);
    const Py_ssize_t nd = length(dets);
    // A one-determinant basis has the eigenpair (Re H[0,0], [1]) directly.
    if (nd == 1) {
        py::object h00 = item(H, py::make_tuple(0, 0));
        return py::make_tuple(as_float(h00.attr("real")), complex_array(std::vector<Complex>{Complex{1.0, 0.0}}), dets, pos);
    }
    py::object E0, psi;
    // The reference determinant is first in the basis, so the zero matrix gets e_0 with energy 0.
    if (H.attr("count_nonzero")().cast<long long>() == 0) {
        // Every vector is a ground state of the zero matrix: take the reference determinant.
        std::vector<Complex> e0(static_cast<std::size_t>(nd));
        e0[0] = Complex{1.0, 0.0};
        E0 = pyglue::steal(PyFloat_FromDouble(0.0));
        psi = complex_array(e0);
    } else if (nd <= kDenseMax) {
        // eigh returns eigenvalues in ascending order, so column 0 is the lowest eigenvector; the
        // column slice is strided and is copied contiguous.
        py::object wv = np().attr("linalg").attr("eigh")(H.attr("toarray")());
        py::object w = item(wv, py_int(0)), v = item(wv, py_int(1));
        E0 = as_float(item(w, py_int(0)));
        psi = np().attr("ascontiguousarray")(item(v, py::make_tuple(py::slice(), 0)));
    } else {
        // "SA" asks eigsh for the smallest algebraic eigenvalue, started from the fixed start
        // vector.
        py::object res = linalg.attr("eigsh")(H, py::arg("k") = 1, py::arg("which") = "SA",
                                              py::arg("return_eigenvectors") = true, py::arg("v0") = start_vector(nd));
        py::object vals = item(res, py_int(0)), vecs = item(res, py_int(1));
        E0 = as_float(item(vals, py_int(0)).attr("real"));
        psi = item(vecs, py::make_tuple(py::slice(), 0));
    }
    return py::make_tuple(E0, psi, dets, pos);
}

py::object cisd_state(PyObject* active_dict, PyObject* n_act, PyObject* na_e, PyObject* nb_e) {
    pyglue::check_exact(active_dict, &PyDict_Type, "active_dict");
    ActiveOp op = read_active(active_dict);
    return cisd_state_impl(op, n_act, na_e, nb_e);
}

// ---------------------------------------------------------------------------------------------
// _gamma_expect

// A state, its determinants and an unmodified position lookup, held natively.
struct NativeBasis {
    // dets and basis point into the Python arrays' memory, which must outlive this object; psi is
    // a copy.
    tc::DetsView dets;
    tc::SortedDets basis;
    std::vector<Complex> psi;

    // Shared by all expectation values of one basis, so the interruption check counts their total
    // work.
    velnor::interrupt::Poller poll;  // counts across the expectation values taken

    Complex expect(const std::vector<std::uint64_t>& modes) {
        // The empty monomial is the identity, whose expectation value is <psi|psi>.
        if (modes.empty()) return tc::norm_squared(psi.data(), psi.size());
        return tc::expectation(tc::factors_of(modes), dets, basis, psi.data(), poll);
    }
};

std::optional<NativeBasis> native_basis(py::handle psi, py::handle dets, py::handle pos) {
    auto dv = int64_vector(dets);
    if (!dv) return std::nullopt;
    auto pv = native_pos(pos);
    if (!pv) return std::nullopt;
    auto s = native_state(psi);
    // The native route needs the state, the determinant array and the lookup to have one common
    // length.
    if (!s || s->size() != dv->n || pv->n != dv->n) return std::nullopt;
    return NativeBasis{*dv, *pv, std::move(*s)};
}

py::object gamma_expect(PyObject* mask_o, py::handle psi, py::handle dets, py::handle pos) {
    py::object mask = pyglue::int_arg(mask_o, "mask");
    if (bits_intact()) {
        conv::mask_arg(mask.ptr(), "mask");
        auto modes = active_modes(mask.ptr());
        // An empty mask needs only the state; any other mask also needs the native action and a
        // native basis.
        if (modes && modes->empty()) {
            if (auto s = native_state(psi)) return to_py(tc::norm_squared(s->data(), s->size()));
        } else if (modes && action_intact()) {
            if (auto nb = native_basis(psi, dets, pos)) return to_py(nb->expect(*modes));
        }
    }
    return gamma_expect_ops(mask, psi, dets, pos);
}

// ---------------------------------------------------------------------------------------------
// _downfold_monomial, _active_electrons

py::object dropped() { return py::make_tuple(py::none(), pyglue::steal(PyComplex_FromDoubles(0.0, 0.0))); }

py::object downfold_monomial(PyObject* mask_o, PyObject* coeff_o, PyObject* core_o, PyObject* act_o,
                             PyObject* occupied) {
    py::object mask = pyglue::int_arg(mask_o, "mask");
    const Complex coeff = conv::to_core(pyglue::to_complex(coeff_o));
    py::object core_hi = pyglue::int_arg(core_o, "core_hi");
    py::object act_hi = pyglue::int_arg(act_o, "act_hi");
    std::vector<std::int64_t> modes;
    // With the module's own _bits, modes come ascending from the integer's bits. Otherwise they
    // come from the replaced _bits in the order it yields them, and fold_modes is told they may
    // not be ascending.
    const bool ascending = bits_intact();
    if (ascending) {
        conv::mask_arg(mask.ptr(), "mask");
        std::vector<std::uint64_t> bits;
        conv::int_bits(mask.ptr(), bits);
        modes.assign(bits.begin(), bits.end());
    } else {
        py::object listed = module_attr("_bits")(mask);
        py::object it = pyglue::steal(PyObject_GetIter(listed.ptr()));
        // PyIter_Next returns null both at the end and on an error; the check after the loop tells
        // them apart.
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object m = pyglue::steal(raw);
            py::object index = pyglue::steal(PyNumber_Index(m.ptr()));
            long long v = PyLong_AsLongLong(index.ptr());
            if (v == -1 && PyErr_Occurred()) pyglue::throw_current();
            modes.push_back(v);
        }
        if (PyErr_Occurred()) pyglue::throw_current();
    }
    // Membership goes through the sequence protocol, so `occupied` may be any container.
    auto is_occupied = [&](std::int64_t p) {
        py::object key = py_int(p);
        return pyglue::check(PySequence_Contains(occupied, key.ptr())) == 1;
    };
    Complex factor;
    std::vector<std::uint64_t> offsets;
    // When fold_modes reports that the monomial vanishes, the pair (None, 0j) is returned.
    if (!tc::fold_modes(modes, clamped(core_hi.ptr()), clamped(act_hi.ptr()), ascending, is_occupied, factor, offsets))
        return dropped();
    mj::BigMask active;
    for (std::uint64_t b : offsets) active.flip(b);
    // The active offsets go through a BigMask into a Python int, so an image with any mode count
    // is represented; the coefficient carries the fold's factor.
    return py::make_tuple(conv::words_int(active.data(), active.size()), to_py(coeff * factor));
}

py::object active_electrons(PyObject* problem) {
    py::object two = py_int(2);
    py::object n_core = pyglue::attr(problem, "n_core");
    // The active window spans spin-orbitals [2 n_core, 2 (n_core + n_act)); entries are compared
    // as Python objects.
    py::object lo = two * n_core;
    py::object hi = two * (n_core + pyglue::attr(problem, "n_act"));
    py::object occupied = pyglue::attr(problem, "occupied");
    long long na = 0, nb = 0;
    py::object zero = py_int(0), one = py_int(1);
    py::object it = pyglue::steal(PyObject_GetIter(occupied.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object o = pyglue::steal(raw);
        if (pyglue::check(PyObject_RichCompareBool(lo.ptr(), o.ptr(), Py_LE)) != 1) continue;
        if (pyglue::check(PyObject_RichCompareBool(o.ptr(), hi.ptr(), Py_LT)) != 1) continue;
        // Parity relative to the window start decides the spin: even is alpha, odd is beta.
        // Example: n_core = 1, n_act = 2 give [2, 6), and occupied {0, 1, 2, 3, 4} gives na = 2 (2
        // and 4), nb = 1 (3).
        py::object parity = pyglue::steal(PyNumber_Remainder((o - lo).ptr(), two.ptr()));
        if (pyglue::check(PyObject_RichCompareBool(parity.ptr(), zero.ptr(), Py_EQ)) == 1)
            ++na;
        else if (pyglue::check(PyObject_RichCompareBool(parity.ptr(), one.ptr(), Py_EQ)) == 1)
            ++nb;
    }
    // The loop also ends on an iteration error, which is raised here.
    if (PyErr_Occurred()) pyglue::throw_current();
    return py::make_tuple(na, nb);
}

// ---------------------------------------------------------------------------------------------
// tullanate

// The distinct active images of the monomials, in order of first appearance.  Images the native
// action can apply (masks below kActiveModes) are held as masks, any other as its object.
class Images {
public:
    // Three parallel vectors indexed by image number; native masks are found through index_, every
    // other image through objects_ by its Python key, and a native image's key is made only when
    // asked for.
    static constexpr std::size_t npos = ~std::size_t{0};

    std::size_t size() const { return native_.size(); }
    bool native(std::size_t k) const { return native_[k]; }
    const mj::Mask128& mask(std::size_t k) const { return mask_[k]; }
    py::object key(std::size_t k) {
        if (!key_[k]) key_[k] = conv::mask_int(mask_[k]);
        return key_[k];
    }

    std::size_t add_offsets(const std::vector<std::uint64_t>& offsets) {
        // An empty offset list (the identity) or one with its highest mode below kActiveModes is
        // held as a mask; an image seen before returns its recorded number.
        if (offsets.empty() || offsets.back() < kActiveModes) {
            const mj::Mask128 m = mask_of(offsets);
            auto [idx, fresh] = index_.emplace(m, size());
            if (!fresh) return index_.at(idx).value;
            push(py::object(), true, m);
            return size() - 1;
        }
        mj::BigMask wide;
        for (std::uint64_t b : offsets) wide.flip(b);
        // A wider image is turned into a Python int and stored as an object.
        return add_object(conv::words_int(wide.data(), wide.size()));
    }

    std::size_t add_object(py::handle key) {
        // A null result with no error set means the key is absent; the found value is a borrowed
        // reference to the stored index.
        PyObject* found = PyDict_GetItemWithError(objects_.ptr(), key.ptr());
        if (found) return PyLong_AsSize_t(found);
        if (PyErr_Occurred()) pyglue::throw_current();
        const std::size_t k = size();
        pyglue::check(PyDict_SetItem(objects_.ptr(), key.ptr(), py::int_(k).ptr()));
        std::optional<std::vector<std::uint64_t>> modes;
        // An object key counts as native only when it is an exact non-negative int whose modes all
        // lie below kActiveModes; otherwise its expectation value goes through _gamma_expect.
        if (PyLong_CheckExact(key.ptr()) && _PyLong_Sign(key.ptr()) >= 0) modes = active_modes(key.ptr());
        push(py::reinterpret_borrow<py::object>(key), modes.has_value(), modes ? mask_of(*modes) : mj::Mask128{});
        return k;
    }

private:
    void push(py::object key, bool native, const mj::Mask128& m) {
        key_.push_back(std::move(key));
        native_.push_back(native);
        mask_.push_back(m);
    }
    std::vector<py::object> key_;
    std::vector<char> native_;
    std::vector<mj::Mask128> mask_;
    mj::OrderedMap<mj::Mask128, std::size_t, mj::Mask128::Hash> index_;
    py::dict objects_;
};

// The monomials of the Majorana expansion with their coefficients, in its order.
struct Monomials {
    std::vector<py::object> masks, values;
    std::vector<Complex> coeffs;
    std::size_t size() const { return masks.size(); }
};

Monomials read_monomials(py::handle maj) {
    Monomials mono;
    // Keys and values are held as Python objects, for a replaced fold and for rebuilding the kept
    // operator; coefficients are converted once.
    pyglue::for_each_item(maj.ptr(), [&](PyObject* k, PyObject* v) {
        mono.masks.push_back(pyglue::borrow(k));
        mono.values.push_back(pyglue::borrow(v));
    });
    mono.coeffs.resize(mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) mono.coeffs[i] = conv::to_core(pyglue::to_complex(mono.values[i].ptr()));
    return mono;
}

// Every monomial projected onto the active space: the index of its image (npos when it vanishes)
// and its folded coefficient.
struct Folded {
    Images images;
    std::vector<std::size_t> image_of;
    std::vector<Complex> coeff;
};

Folded fold_monomials(const Monomials& mono, py::handle core_hi, py::handle act_hi, py::handle occ) {
    const std::size_t n = mono.size();
    Folded f;
    f.image_of.assign(n, Images::npos);
    f.coeff.resize(n);
    // The native fold runs only while both _downfold_monomial and _bits are the module's own.
    if (intact("_downfold_monomial") && bits_intact()) {
        std::int64_t ch = 0, ah = 0;
        std::unordered_map<std::int64_t, bool> occupation;
        // Each mode's occupation is looked up in the set once and memoised for the rest of the
        // loop.
        auto is_occupied = [&](std::int64_t p) {
            auto [it, fresh] = occupation.try_emplace(p, false);
            if (fresh) it->second = pyglue::check(PySet_Contains(occ.ptr(), py_int(p).ptr())) == 1;
            return it->second;
        };
        std::vector<std::uint64_t> bits, offsets;
        std::vector<std::int64_t> modes;
        for (std::size_t i = 0; i < n; ++i) {
            py::object m = pyglue::int_arg(mono.masks[i].ptr(), "mask");
            // The window bounds are converted at the first monomial, so they are read only when at
            // least one monomial exists.
            if (i == 0) {
                ch = clamped(pyglue::int_arg(core_hi.ptr(), "core_hi").ptr());
                ah = clamped(pyglue::int_arg(act_hi.ptr(), "act_hi").ptr());
            }
            conv::mask_arg(m.ptr(), "mask");
            conv::int_bits(m.ptr(), bits);
            modes.assign(bits.begin(), bits.end());
            Complex factor;
            // A vanishing monomial keeps image npos and contributes nothing to any image sum.
            if (!tc::fold_modes(modes, ch, ah, true, is_occupied, factor, offsets)) continue;
            f.coeff[i] = mono.coeffs[i] * factor;
            f.image_of[i] = f.images.add_offsets(offsets);
        }
    } else {
        py::object fold = module_attr("_downfold_monomial");
        for (std::size_t i = 0; i < n; ++i) {
            py::object out[2];
            pyglue::unpack(fold(mono.masks[i], mono.values[i], core_hi, act_hi, occ).ptr(), 2, out);
            f.coeff[i] = conv::to_core(pyglue::to_complex(out[1].ptr()));
            // The folding function's (None, coeff) result marks a vanishing monomial.
            if (!out[0].is_none()) f.image_of[i] = f.images.add_object(out[0]);
        }
    }
    return f;
}

// The active operator's entries: folded coefficients summed per image, and the images whose sum
// has magnitude above 1e-12, in image order.
struct ImageSums {
    std::vector<Complex> sums;
    std::vector<std::size_t> kept;
};

ImageSums sum_images(const Folded& f) {
    ImageSums a;
    a.sums.resize(f.images.size());
    std::vector<char> seen(f.images.size(), 0);
    for (std::size_t i = 0; i < f.image_of.size(); ++i) {
        const std::size_t k = f.image_of[i];
        if (k == Images::npos) continue;
        // Each image's sum starts from its first folded coefficient and adds the later ones.
        a.sums[k] = seen[k] ? a.sums[k] + f.coeff[i] : mj::from_zero(f.coeff[i]);
        seen[k] = 1;
    }
    conv::guarded([&] {
        for (std::size_t k = 0; k < f.images.size(); ++k)
            if (mj::modulus(a.sums[k]) > 1e-12) a.kept.push_back(k);
        return 0;
    });
    return a;
}

// The active operator of the kept images; its mapping form is built only when asked for (it
// refers to `images` and `a`, which must outlive it).
ActiveOp active_operator(Images& images, const ImageSums& a) {
    // The operator stays native unless some kept image is held only as an object, in which case
    // all entries are cleared.
    ActiveOp active;
    active.native = true;
    for (std::size_t k : a.kept) {
        if (!images.native(k)) {
            active.native = false;
            active.entries.clear();
            break;
        }
        active.entries.emplace_back(images.mask(k), a.sums[k]);
    }
    // The mapping is built by reference to `images` and `a`; in tullanate these are folded.images
    // and sums, which live through the ground-state solve.
    active.build = [&images, &a] {
        py::dict d;
        for (std::size_t k : a.kept) pyglue::check(PyDict_SetItem(d.ptr(), images.key(k).ptr(), to_py(a.sums[k]).ptr()));
        return py::object(std::move(d));
    };
    return active;
}

// The CISD ground state of the active operator: (E0, psi, dets, pos).
py::object ground_state(ActiveOp& active, PyObject* problem) {
    // Electron counts and the CISD solve each come from the native function while intact, else
    // from the module attribute with the operator as a mapping.
    py::object counts = intact("_active_electrons")
                            ? active_electrons(problem)
                            : module_attr("_active_electrons")(pyglue::borrow(problem));
    py::object ne[2];
    pyglue::unpack(counts.ptr(), 2, ne);
    py::object n_act = pyglue::attr(problem, "n_act");
    return intact("_cisd_state") ? cisd_state_impl(active, n_act.ptr(), ne[0].ptr(), ne[1].ptr())
                                 : module_attr("_cisd_state")(active.as_dict(), n_act, ne[0], ne[1]);
}

// One expectation value per distinct image in the state psi over (dets, pos).
std::vector<Complex> image_expectations(Images& images, py::handle psi, py::handle dets, py::handle pos) {
    // One value is taken for every image, including images whose sum was dropped, because every
    // monomial's weight uses it.
    std::vector<Complex> expect(images.size());
    if (intact("_gamma_expect")) {
        std::optional<NativeBasis> nb;
        // The native basis is built once and reused for each native image; other images go through
        // gamma_expect, which may still find its own native route.
        if (action_intact()) nb = native_basis(psi, dets, pos);
        for (std::size_t k = 0; k < images.size(); ++k) {
            if (nb && images.native(k))
                expect[k] = nb->expect(bits_of(images.mask(k)));
            else
                expect[k] = conv::to_core(pyglue::to_complex(gamma_expect(images.key(k).ptr(), psi, dets, pos).ptr()));
        }
    } else {
        py::object fn = module_attr("_gamma_expect");
        for (std::size_t k = 0; k < images.size(); ++k)
            expect[k] = conv::to_core(pyglue::to_complex(fn(images.key(k), psi, dets, pos).ptr()));
    }
    return expect;
}

py::object tullanate(PyObject* op, PyObject* problem, PyObject* budget_o) {
    pyglue::check_finite_coefficients(op, "tullanate", "op");
    const double budget = pyglue::float_arg(budget_o, "budget");
    // A negative budget returns a plain copy without any expansion.
    if (budget < 0) return pyglue::new_dict(op);

    py::object maj = module_attr("expand_to_majorana")(pyglue::borrow(op));
    // An empty expansion likewise returns a plain copy, so everything below has at least one
    // monomial.
    if (!truthy(maj)) return pyglue::new_dict(op);

    py::object n_core = pyglue::attr(problem, "n_core");
    // The window is counted in Majorana modes, twice the spin-orbital count of active_electrons:
    // n_core = 1, n_act = 2 give [4, 12).
    py::object core_hi = py_int(4) * n_core;
    py::object act_hi = py_int(4) * (n_core + pyglue::attr(problem, "n_act"));
    // A set copy of the occupied list, so that each membership test in the fold is a hash lookup.
    py::object occ = pyglue::steal(PySet_New(pyglue::attr(problem, "occupied").ptr()));

    // Monomials, their projections, the active operator and its CISD ground state.
    const Monomials mono = read_monomials(maj);
    Folded folded = fold_monomials(mono, core_hi, act_hi, occ);
    const ImageSums sums = sum_images(folded);
    ActiveOp active = active_operator(folded.images, sums);
    py::object sol[4];
    pyglue::unpack(ground_state(active, problem).ptr(), 4, sol);
    py::object psi = sol[1], dets = sol[2], pos = sol[3];
    const std::vector<Complex> expect = image_expectations(folded.images, psi, dets, pos);

    // Drop monomials of smallest coefficient while the accumulated energy stays in the budget.
    const std::size_t n = mono.size();
    std::vector<Complex> contrib(n);
    // A vanishing monomial keeps a default contribution; every other one weighs its folded
    // coefficient by its image's expectation value.
    for (std::size_t i = 0; i < n; ++i)
        if (folded.image_of[i] != Images::npos) contrib[i] = folded.coeff[i] * expect[folded.image_of[i]];
    std::vector<char> drop;
    // The walk orders monomials by the modulus of their original, unfolded coefficients, while the
    // weights use the folded ones.
    tc::budget_walk(tc::order_by_modulus(mono.coeffs), contrib, budget, drop);
    py::dict kept;
    for (std::size_t i = 0; i < n; ++i)
        if (!drop[i]) pyglue::check(PyDict_SetItem(kept.ptr(), mono.masks[i].ptr(), to_py(mono.coeffs[i]).ptr()));

    return module_attr("majorana_to_fermion")(kept, pyglue::attr(problem, "n_orb"));
}

// ---------------------------------------------------------------------------------------------
// Module

PyObject* keep(py::handle o) { return o.inc_ref().ptr(); }

void module_body(py::module_ m) {
    // These attributes are what the NumPy-operation routes and the module's users look up on the
    // module.
    m.attr("Counter") = pyglue::import("collections").attr("Counter");
    m.attr("combinations") = pyglue::import("itertools").attr("combinations");
    py::object numpy = pyglue::import("numpy");
    m.attr("np") = numpy;
    g.np = keep(numpy);
    g.int64 = keep(numpy.attr("int64"));
    g.complex128 = keep(numpy.attr("complex128"));
    m.attr("FermionOp") = pyglue::import_from("velnor.backends.base", "FermionOp");
    m.attr("expand_to_majorana") = pyglue::import_from("velnor.downfold.majorana", "expand_to_majorana");
    m.attr("majorana_to_fermion") = pyglue::import_from("velnor.downfold.majorana", "majorana_to_fermion");
    py::object bits = pyglue::import_from("velnor.downfold.majorana", "_bits");
    m.attr("_bits") = bits;
    // The originals table is bound before any keep, and each keep records the function object as
    // installed, so intact() later notices a replacement.
    originals.bind(pyglue::this_module_state());
    originals.keep("_bits", bits);

    py::object f;
    f = pyglue::function(
        kModule, "_popcount_i64", {pyglue::arg("a")}, [](Args a) { return popcount(a[0]); },
        "Number of set bits of every element of an integer array, taken as a 64-bit two's-complement "
        "pattern (0 to 64): a new int64 array of the same shape.");
    m.attr("_popcount_i64") = f;
    originals.keep("_popcount_i64", f);

    py::object init = pyglue::function(
        kModule, "_SparsePos.__init__", {pyglue::arg("self"), pyglue::arg("dets_sorted")},
        [](Args a) { return sparse_pos_init(a[0], a[1]); });
    py::object getitem = pyglue::function(
        kModule, "_SparsePos.__getitem__", {pyglue::arg("self"), pyglue::arg("cur")},
        [](Args a) { return sparse_pos_getitem(a[0], a[1]); },
        "Rows of the determinants of `cur` in the sorted array, -1 where absent; same shape as `cur`.");
    // With __slots__ only d and n exist; an instance whose slot was never set raises
    // AttributeError, which native_pos treats as not native.
    py::object cls = pyglue::make_class(
        kModule, "_SparsePos", py::tuple(),
        {{"__slots__", py::make_tuple("d", "n")}, {"__init__", init}, {"__getitem__", getitem}},
        "Row lookup in an ascending determinant array by sorted search (no table of 2^n_so rows).");
    m.attr("_SparsePos") = cls;
    // Records the class's own __getitem__, which own_method checks on each lookup object passed
    // in.
    originals.keep_method(cls, "__getitem__");

    // A plain dict on the module; cisd_basis fills it and nothing here removes entries.
    m.attr("_CISD_CACHE") = py::dict();

    f = pyglue::function(
        kModule, "cisd_basis", {pyglue::arg("n_act"), pyglue::arg("na_e"), pyglue::arg("nb_e")},
        [](Args a) { return cisd_basis(a[0], a[1], a[2]); },
        "CISD determinant basis of n_act active spatial orbitals with na_e alpha and nb_e beta electrons: "
        "(dets, pos, n_so), dets the ascending read-only int64 array of determinant bit strings (local "
        "spin-orbital p is bit p, even alpha, odd beta; the reference determinant first), pos its "
        "_SparsePos and n_so = 2 n_act.  Built once per argument triple and cached in _CISD_CACHE.");
    m.attr("cisd_basis") = f;
    originals.keep("cisd_basis", f);

    f = pyglue::function(
        kModule, "_gamma_action", {pyglue::arg("mask"), pyglue::arg("dets"), pyglue::arg("amp")},
        [](Args a) { return gamma_action(a[0], a[1], a[2]); },
        "Apply the active Majorana monomial `mask` to amplitudes `amp` on determinants `dets`: returns new "
        "arrays (cur, amp) of the image determinants and their complex amplitudes (Jordan-Wigner signs).");
    m.attr("_gamma_action") = f;
    originals.keep("_gamma_action", f);

    f = pyglue::function(
        kModule, "_build_active_sparse", {pyglue::arg("active_dict"), pyglue::arg("dets"), pyglue::arg("pos")},
        [](Args a) { return build_active_sparse(a[0], a[1], a[2]); },
        "Sparse (CSR, complex) matrix of an active Majorana operator over a determinant basis, Hermitised as "
        "0.5 (H + H^dagger); images outside the basis are dropped.");
    m.attr("_build_active_sparse") = f;
    originals.keep("_build_active_sparse", f);

    f = pyglue::function(
        kModule, "_cisd_state",
        {pyglue::arg("active_dict"), pyglue::arg("n_act"), pyglue::arg("na_e"), pyglue::arg("nb_e")},
        [](Args a) { return cisd_state(a[0], a[1], a[2], a[3]); },
        "Lowest eigenpair of an active Majorana operator over its CISD basis: (E0, psi, dets, pos).  Small "
        "bases are diagonalised densely, larger ones iteratively from a fixed start vector.");
    m.attr("_cisd_state") = f;
    originals.keep("_cisd_state", f);

    f = pyglue::function(
        kModule, "_gamma_expect",
        {pyglue::arg("mask"), pyglue::arg("psi"), pyglue::arg("dets"), pyglue::arg("pos")},
        [](Args a) {
            return gamma_expect(a[0], pyglue::borrow(a[1]), pyglue::borrow(a[2]), pyglue::borrow(a[3]));
        },
        "<psi| Gamma_mask |psi> for an active Majorana monomial, over the basis (dets, pos) of psi.");
    m.attr("_gamma_expect") = f;
    originals.keep("_gamma_expect", f);

    f = pyglue::function(
        kModule, "_downfold_monomial",
        {pyglue::arg("mask"), pyglue::arg("coeff"), pyglue::arg("core_hi"), pyglue::arg("act_hi"),
         pyglue::arg("occupied")},
        [](Args a) { return downfold_monomial(a[0], a[1], a[2], a[3], a[4]); },
        "Project one full-space Majorana monomial onto the active window [core_hi, act_hi) of modes with "
        "the external spin-orbitals at their reference occupation: (active mask re-based to 0, folded "
        "coefficient), or (None, 0j) when a lone external Majorana removes it.");
    m.attr("_downfold_monomial") = f;
    originals.keep("_downfold_monomial", f);

    f = pyglue::function(
        kModule, "_active_electrons", {pyglue::arg("problem")}, [](Args a) { return active_electrons(a[0]); },
        "Alpha and beta electrons of the reference determinant inside the active window of `problem`.");
    m.attr("_active_electrons") = f;
    originals.keep("_active_electrons", f);

    py::object tullanate_fn = pyglue::function(
        kModule, "tullanate", {pyglue::arg("op"), pyglue::arg("problem"), pyglue::arg("budget")},
        [](Args a) { return tullanate(a[0], a[1], a[2]); },
        "Truncate a fermionic operator by the energy contribution of its Majorana monomials in the active "
        "CISD ground state: monomials of smallest coefficient magnitude are dropped while the real part of "
        "their accumulated contribution stays within `budget` (hartree).  Returns a new operator; a negative "
        "budget returns a plain copy.");
    // The annotations give `op` and the return value the FermionOp type.
    py::dict annotations;
    annotations["op"] = m.attr("FermionOp");
    annotations["return"] = m.attr("FermionOp");
    tullanate_fn.attr("__annotations__") = annotations;
    m.attr("tullanate") = tullanate_fn;
}

}  // namespace
