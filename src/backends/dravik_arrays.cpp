// Array routines of `Dravik`: the device test and the array module, bit utilities, the Majorana
// product and merge, expansion of fermionic operators into Majorana arrays and their lowering,
// body truncation and the real Majorana column map.
//
// Every routine works through the array module it is given (CuPy or NumPy) with whole-array
// operations both modules offer; host-only work (mode lists, the lowering to ladder terms, the
// column map) reads host copies.  Routines reach one another through the class or instance
// they were called on.
#include <Python.h>

#include <complex>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "backends/contract.hpp"
#include "backends/contract_core.hpp"
#include "backends/dravik_common.hpp"
#include "backends/dravik_core.hpp"
#include "backends/dravik_kernel.hpp"
#include "backends/dravik_lowering.hpp"
#include "backends/host_series.hpp"
#include "backends/dravik_parts.hpp"
#include "pyglue/pyops.hpp"

namespace dravik {
namespace {

using pyglue::arg;
using pyglue::Args;

using pyglue::ops::equals;
using pyglue::ops::item;
using pyglue::ops::py_int;

// Python int from an unsigned 64-bit word, so a mask word with its top bit set comes out positive;
// pycomplex below builds a Python complex from its two parts.
py::object pyuint(unsigned long long v) { return pyglue::steal(PyLong_FromUnsignedLongLong(v)); }
py::object pycomplex(double re, double im) { return pyglue::steal(PyComplex_FromDoubles(re, im)); }

// obj[start:stop] (stop none when `open_end`).
py::object slice(py::handle obj, Py_ssize_t start, Py_ssize_t stop, bool open_end = false) {
    // A stop of None leaves the slice open, so slice(x, 1, 0, true) is x[1:] and slice(x, 0, n -
    // 1) is x[:n-1]; the slice goes through the object's own __getitem__, so NumPy and CuPy arrays
    // both take it.
    py::object s = pyglue::steal(PySlice_New(py_int(start).ptr(), open_end ? Py_None : py_int(stop).ptr(), nullptr));
    return pyglue::steal(PyObject_GetItem(obj.ptr(), s.ptr()));
}

// A host sequence of the elements of an array (its tolist(), else list(arr)).
py::object host_list(py::handle arr) {
    // tolist() turns all elements into interpreter ints and complexes in one call; only a missing
    // attribute falls back to list(arr), and any other error from the lookup is raised.
    PyObject* f = PyObject_GetAttrString(arr.ptr(), "tolist");
    if (f) return pyglue::steal(PyObject_CallNoArgs(pyglue::steal(f).ptr()));
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::throw_current();
    PyErr_Clear();
    return pyglue::steal(PySequence_List(arr.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Native route on NumPy
//
// On exact NumPy arrays, with the class's routines that a route stands in for unmodified (looked
// up through the class it was called on, so a subclass that only supplies its array module keeps
// it), a routine may compute natively what its array formulation computes, where the result is
// identical by construction: masks and signs are integers; complex products are formed natively
// only where every product of parts is exact (the ladder factors 0.5 and ±0.5i, the signs ±1),
// otherwise by NumPy; sums run in the array formulation's order; a threshold test close to the
// threshold asks NumPy's own abs.  Anything else takes the array route as written.

using U64Array = py::array_t<std::uint64_t, py::array::c_style>;

// xp is the NumPy module itself (already loaded).
bool is_numpy(py::handle xp) {
    // Looks only in sys.modules, so NumPy is never imported here and a process that has not loaded
    // it answers false; the new reference is released at once and only the identity with xp is
    // compared.
    PyObject* np = PyImport_GetModule(py::str("numpy").ptr());
    if (!np) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(np);
    return np == xp.ptr();
}

// An exact one-dimensional C-contiguous NumPy array of element type T.
template <class T>
bool exact_array(py::handle obj) {
    // The type must be ndarray itself, so subclasses take the array route; the array_t check then
    // demands element type T and C-contiguous storage, which the native readers below need in
    // order to walk raw buffers.
    py::object ndarray = pyglue::attr(numpy(), "ndarray");
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) != ndarray.ptr()) return false;
    if (!py::isinstance<py::array_t<T, py::array::c_style>>(obj)) return false;
    return py::reinterpret_borrow<py::array>(obj).ndim() == 1;
}

namespace core = velnor::dravik_core;

// |z| > tol as the array module's abs decides it: natively away from the threshold, by NumPy's
// own abs within a relative 1e-13 of it (the two may differ in the last bits).
bool above(core::Cx z, double tol) {
    // Native when both parts are finite and the magnitude lies more than 1e-13·tol away from tol;
    // for tol = 1e-12, a magnitude within 1e-25 of it, or any infinite or NaN part, is decided by
    // NumPy instead.
    const double a = std::hypot(z.re, z.im);
    if (std::isfinite(z.re) && std::isfinite(z.im) && std::fabs(a - tol) > 1e-13 * tol) return a > tol;
    py::object np = numpy();
    // A one-element complex128 array, np.abs on it, the comparison with tol and element 0 of the
    // boolean result: the threshold test as the array route makes it.
    py::object one = pyglue::attr(np, "array")(py::make_tuple(std::complex<double>(z.re, z.im)),
                                               py::arg("dtype") = pyglue::attr(np, "complex128"));
    return pyglue::truth(item(compare(pyglue::attr(np, "abs")(one), py::float_(tol), Py_GT), py_int(0)));
}

// Copies native rows into three fresh NumPy arrays, uint64 masks and complex128 coefficients,
// returned as the (lo, hi, c) tuple the class routines pass around; with no rows the copies are
// skipped and empty arrays of those types come back.
py::object to_arrays(const core::Rows& r) {
    const auto n = static_cast<py::ssize_t>(r.size());
    U64Array lo(n), hi(n);
    py::array_t<std::complex<double>> c(n);
    if (n) {
        std::memcpy(lo.mutable_data(), r.lo.data(), sizeof(std::uint64_t) * r.size());
        std::memcpy(hi.mutable_data(), r.hi.data(), sizeof(std::uint64_t) * r.size());
        std::memcpy(static_cast<void*>(c.mutable_data()), r.c.data(), sizeof(core::Cx) * r.size());
    }
    return py::make_tuple(lo, hi, c);
}

// Raw pointers into an array's buffer, valid while the array lives; reinterpret_borrow converts
// nothing, so callers first establish exact_maj, which guarantees the element type and contiguity
// these reads assume.
const std::uint64_t* words(py::handle arr) { return py::reinterpret_borrow<U64Array>(arr).data(); }
const core::Cx* coeffs(py::handle arr) {
    static_assert(sizeof(core::Cx) == sizeof(std::complex<double>));
    return reinterpret_cast<const core::Cx*>(py::reinterpret_borrow<py::array_t<std::complex<double>>>(arr).data());
}

// Gate of every native path: all three parts exact one-dimensional C-contiguous arrays of the
// right element types and of one length, so index i of each describes the same monomial.
bool exact_maj(const Maj& m) {
    if (!exact_array<std::uint64_t>(m.lo) || !exact_array<std::uint64_t>(m.hi) ||
        !exact_array<std::complex<double>>(m.c))
        return false;
    const auto n = py::reinterpret_borrow<py::array>(m.lo).shape(0);
    return py::reinterpret_borrow<py::array>(m.hi).shape(0) == n && py::reinterpret_borrow<py::array>(m.c).shape(0) == n;
}

// ---------------------------------------------------------------------------------------------
// Device test

// CuPy loads and reports at least one CUDA device; any ordinary failure answers false.
py::object available() {
    // The device count comes back as an interpreter object and its comparison with 0 is the
    // returned bool; an exception that `ordinary` rejects is rethrown, any other failure of the
    // import or the query answers False.
    try {
        py::object cupy = pyglue::import("cupy");
        py::object count = pyglue::attr(pyglue::attr(pyglue::attr(cupy, "cuda"), "runtime"), "getDeviceCount")();
        return compare(count, py::int_(0), Py_GT);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        return py::bool_(false);
    }
}

// ---------------------------------------------------------------------------------------------
// Bit utilities

// The branch-free parallel bit count of every word, on uint64 copies; wraps modulo 2^64.
py::object popcount(py::handle xp, py::handle a_in) {
    // asarray then astype gives a uint64 copy, so the caller's array is never changed; the masks
    // and shift counts are xp.uint64 scalars so every step stays in unsigned 64-bit arithmetic.
    py::object a = pyglue::attr(pyglue::attr(xp, "asarray")(a_in), "astype")(dtype(xp, "uint64"));
    py::object m1 = u64(xp, 0x5555555555555555ULL), m2 = u64(xp, 0x3333333333333333ULL);
    py::object m4 = u64(xp, 0x0F0F0F0F0F0F0F0FULL), h01 = u64(xp, 0x0101010101010101ULL);
    py::object s1 = u64(xp, 1), s2 = u64(xp, 2), s4 = u64(xp, 4), s56 = u64(xp, 56);
    // Counts per 2-bit field, then per nibble, then per byte; the multiply adds all eight byte
    // counts into the top byte, which the shift by 56 brings down. Example: 0xFF gives 8, 2^64 - 1
    // gives 64.
    a = a - ((a >> s1) & m1);
    a = (a & m2) + ((a >> s2) & m2);
    a = (a + (a >> s4)) & m4;
    return (a * h01) >> s56;
}

// The bitwise OR of all words of `arr`, as a uint64 scalar of xp.
py::object or_reduce(py::handle xp, py::handle arr) {
    // The fold runs on the host over interpreter ints, whatever the array module; the result goes
    // back as xp.uint64, and an empty array gives 0 without a host copy.
    if (length(arr) == 0) return u64(xp, 0ULL);
    py::object host = host_list(arr);
    py::object acc = py_int(0);
    py::object it = pyglue::steal(PyObject_GetIter(host.ptr()));
    // PyIter_Next returns null both at the end and on an error, so the PyErr_Occurred test after
    // the loop tells them apart.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object word = to_int(pyglue::steal(raw));
        acc = pyglue::steal(PyNumber_Or(acc.ptr(), word.ptr()));
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    return u64(xp, acc);
}

// The ascending set-bit positions of a non-negative integer, each plus `offset`.
void bits(PyObject* x_in, long long offset, py::list& out) {
    // Values that fit a signed long long are scanned natively; a value at or above 2^63 sets
    // overflow and takes the interpreter-integer scan. Example: x = 0b1010 with offset 64 appends
    // 65 and 67.
    int overflow = 0;
    unsigned long long x = 0;
    long long small = PyLong_AsLongLongAndOverflow(x_in, &overflow);
    if (small == -1 && PyErr_Occurred()) pyglue::throw_current();
    if (!overflow) {
        x = static_cast<unsigned long long>(small);
        for (long long j = 0; x; ++j, x >>= 1)
            if (x & 1ULL) out.append(py_int(j + offset));
        return;
    }
    // Wider than 64 bits: the same scan on the interpreter's integers.
    py::object v = pyglue::borrow(x_in), one = py_int(1);
    for (long long j = 0; pyglue::truth(v); ++j) {
        if (pyglue::truth(pyglue::steal(PyNumber_And(v.ptr(), one.ptr())))) out.append(py_int(j + offset));
        v = pyglue::steal(PyNumber_Rshift(v.ptr(), one.ptr()));
    }
}

// Both words are converted first and a negative one is refused before any bit is read; lo's bits
// are appended before hi's (shifted by 64), so the list comes out ascending. Example: lo = 1, hi =
// 2 gives [0, 65].
py::object set_bits128(PyObject* lo_arg, PyObject* hi_arg) {
    py::object lo = pyglue::int_arg(lo_arg, "lo_int");
    py::object hi = pyglue::int_arg(hi_arg, "hi_int");
    for (auto [v, name] : {std::pair{&lo, "lo_int"}, std::pair{&hi, "hi_int"}})
        if (pyglue::check(PyObject_RichCompareBool(v->ptr(), py_int(0).ptr(), Py_LT)))
            pyglue::raise(PyExc_ValueError, std::string("_set_bits128(): ") + name +
                                                " must be a non-negative mask word, got " +
                                                std::string(py::str(*v)));
    py::list out;
    bits(lo.ptr(), 0, out);
    bits(hi.ptr(), 64, out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Majorana product

py::object maj_product(py::handle cls, py::handle xp, const Maj& a, const Maj& b) {
    // The kernel is only asked for when both operands have monomials; `_cuda_product` is looked up
    // through cls and may answer None. An ordinary failure of the launch stores False in the
    // class's `_cuda_product_fn` and the product is redone by the broadcast route; any other
    // failure is rethrown.
    if (length(a.lo) != 0 && length(b.lo) != 0) {
        py::object fn = call(cls, "_cuda_product", xp);
        if (!fn.is_none()) {
            try {
                return fn(a.lo, a.hi, a.c, b.lo, b.hi, b.c);
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                pyglue::check(PyObject_SetAttrString(cls.ptr(), "_cuda_product_fn", Py_False));
            }
        }
    }
    return call(cls, "_maj_product_broadcast", xp, a.lo, a.hi, a.c, b.lo, b.hi, b.c);
}

// ravel reads row-major, so after an (na, 1) by (1, nb) broadcast the product of left monomial i
// and right monomial j lands at index i·nb + j: the left operand is the outer one.
py::object reshape(py::handle arr, Py_ssize_t r, Py_ssize_t c) {
    return pyglue::attr(arr, "reshape")(py::make_tuple(r, c));
}
py::object flat(py::handle arr) { return pyglue::attr(arr, "ravel")(); }

// The broadcast product's masks and signs computed natively; the coefficients as its last step.
py::object maj_product_native(const Maj& a, const Maj& b, Py_ssize_t na, Py_ssize_t nb) {
    // Masks and signs come from pair_masks_and_signs; the coefficient products are left to NumPy,
    // the same column-by-row broadcast times the sign as the array route, so every complex product
    // rounds as it does there. The result has na·nb rows.
    auto la = py::reinterpret_borrow<U64Array>(a.lo), ha = py::reinterpret_borrow<U64Array>(a.hi);
    auto lb = py::reinterpret_borrow<U64Array>(b.lo), hb = py::reinterpret_borrow<U64Array>(b.hi);
    const py::ssize_t n = static_cast<py::ssize_t>(na) * nb;
    U64Array out_lo(n), out_hi(n);
    py::array_t<double> sign(n);
    velnor::dravik_core::pair_masks_and_signs(la.data(), ha.data(), static_cast<std::size_t>(na), lb.data(), hb.data(),
                                              static_cast<std::size_t>(nb), out_lo.mutable_data(),
                                              out_hi.mutable_data(), sign.mutable_data());
    py::object out_c = flat(reshape(a.c, na, 1) * reshape(b.c, 1, nb)) * sign;
    return py::make_tuple(out_lo, out_hi, out_c);
}

py::object maj_product_broadcast(py::handle cls, py::handle xp, const Maj& a, const Maj& b) {
    // An empty operand gives fresh empty arrays of xp, not the inputs. The native branch needs
    // NumPy, exact operands, and the three routines the array route calls through cls still the
    // class's own, so that no override is bypassed.
    const Py_ssize_t na = length(a.lo), nb = length(b.lo);
    if (na == 0 || nb == 0) return empty_maj(xp).tuple();
    if (is_numpy(xp) && exact_maj(a) && exact_maj(b) && originals.inherited_method(cls, "_or_reduce") &&
        originals.inherited_method(cls, "_set_bits128") && originals.inherited_method(cls, "_popcount64"))
        return maj_product_native(a, b, na, nb);
    // Majoranas square to the identity, so the product of two monomials keeps the modes found in
    // exactly one of them: XOR of the (na, 1) column with the (1, nb) row gives all na·nb masks at
    // once.
    py::object ALo = reshape(a.lo, na, 1), AHi = reshape(a.hi, na, 1);
    py::object BLo = reshape(b.lo, 1, nb), BHi = reshape(b.hi, 1, nb);
    py::object out_lo = flat(ALo ^ BLo), out_hi = flat(AHi ^ BHi);
    py::object broadcast_to = pyglue::attr(xp, "broadcast_to");
    py::object shape = py::make_tuple(na, nb);
    // Full (na, nb) views of both operands, so the popcounts below give one count per pair.
    py::object AbLo = broadcast_to(ALo, shape), AbHi = broadcast_to(AHi, shape);
    py::object BbLo = broadcast_to(BLo, shape), BbHi = broadcast_to(BHi, shape);
    py::object one = u64(xp, 1ULL);
    // phi counts, per pair, the transpositions needed to bring the concatenated Majorana string
    // into ascending order; only its parity is used.
    py::object phi = pyglue::attr(xp, "zeros")(shape, py::arg("dtype") = dtype(xp, "uint64"));
    // The modes present in any monomial of an operand; the loop visits only these, so its length
    // is the size of that support.
    auto support = [&](const Maj& m) {
        py::object lo = to_int(call(cls, "_or_reduce", xp, m.lo));
        py::object hi = to_int(call(cls, "_or_reduce", xp, m.hi));
        return call(cls, "_set_bits128", lo, hi);
    };
    py::object a_bits = support(a), b_bits = support(b);
    auto pop = [&](py::handle arr) { return call(cls, "_popcount64", xp, arr); };
    auto modes = [](py::handle list) {
        std::vector<long long> v;
        for (py::handle m : list) v.push_back(pyglue::index_value(m.ptr()));
        return v;
    };
    const std::vector<long long> am = modes(a_bits), bm = modes(b_bits);
    // Both branches count the pairs (i in the left monomial, j in the right) with i > j: each
    // right Majorana moves left past every left Majorana above it, and an equal mode then meets
    // its partner and cancels. The loop runs over the operand with the smaller support.
    if (bm.size() <= am.size()) {
        // Over the right operand's modes j: the modes of the left monomial above j.
        for (long long j : bm) {
            py::object bit, count;
            // For j below 64 every left Majorana in hi lies above j, plus the lo bits above j; for
            // j = 63 the shift by 64 is not formed, since no lo bit lies above it.
            if (j < 64) {
                bit = (BbLo >> u64(xp, j)) & one;
                count = pop(AbHi);
                if (j + 1 < 64) count = count + pop(AbLo >> u64(xp, j + 1));
            } else {
                // For j at 64 or more only hi bits above j - 64 count; mode 127 has none above it
                // and is skipped.
                const long long jj = j - 64;
                if (jj + 1 >= 64) continue;
                bit = (BbHi >> u64(xp, jj)) & one;
                count = pop(AbHi >> u64(xp, jj + 1));
            }
            phi = phi + bit * count;
        }
    } else {
        // Over the left operand's modes i: the modes of the right monomial below i.
        for (long long i : am) {
            py::object bit, count;
            // Mode 0 has nothing below it. Below 64 the right lo bits under i are kept by the mask
            // (1 << i) - 1; from 64 on, all right lo bits count plus the hi bits under i - 64.
            if (i < 64) {
                if (i == 0) continue;
                bit = (AbLo >> u64(xp, i)) & one;
                count = pop(BbLo & u64(xp, (1ULL << i) - 1ULL));
            } else {
                const long long ii = i - 64;
                bit = (AbHi >> u64(xp, ii)) & one;
                count = pop(BbLo);
                if (ii > 0) count = count + pop(BbHi & u64(xp, (1ULL << ii) - 1ULL));
            }
            phi = phi + bit * count;
        }
    }
    // sign = 1 - 2·(phi & 1) as float64: even gives 1, odd gives -1. Example: left γ1, right γ0: j
    // = 0 has one left bit above it, so γ1γ0 = -γ0γ1 and the coefficient is -c_a·c_b.
    py::object parity = flat(pyglue::attr(phi & one, "astype")(dtype(xp, "float64")));
    py::object sign = py::float_(1.0) - py::float_(2.0) * parity;
    py::object out_c = flat(reshape(a.c, na, 1) * reshape(b.c, 1, nb)) * sign;
    return py::make_tuple(out_lo, out_hi, out_c);
}

// ---------------------------------------------------------------------------------------------
// Merge

py::object seg_sum_vals(py::handle xp, py::handle vals, py::handle boundary) {
    // boundary must be true at index 0, as merge sets it. Segment sums come from a running sum as
    // csum[end] - csum[start] + vals[start]. Example: vals [1, 2, 3, 4], boundary [T, F, T, F]:
    // starts [0, 2], ends [1, 3], csum [1, 3, 6, 10], sums 3 and 7.
    const Py_ssize_t n = length(vals);
    if (n == 0) return pyglue::attr(xp, "zeros")(0, py::arg("dtype") = pyglue::attr(vals, "dtype"));
    py::object starts = item(pyglue::attr(xp, "nonzero")(boundary), py_int(0));
    py::object csum = pyglue::attr(xp, "cumsum")(vals);
    py::object last = pyglue::attr(xp, "asarray")(py::make_tuple(n - 1), py::arg("dtype") = pyglue::attr(starts, "dtype"));
    // Each segment ends one before the next start; the last one ends at n - 1.
    py::object ends = pyglue::attr(xp, "concatenate")(py::make_tuple(slice(starts, 1, 0, true) - py_int(1), last));
    return item(csum, ends) - item(csum, starts) + item(vals, starts);
}

// An empty input comes back as the same arrays. The native path applies merge_rows with the
// `above` test and is taken only while `_seg_sum_vals` is the class's own, since the array route
// calls it.
py::object merge(py::handle cls, py::handle xp, const Maj& in, double tol) {
    const Py_ssize_t n_in = length(in.lo);
    if (n_in == 0) return in.tuple();
    if (is_numpy(xp) && exact_maj(in) && originals.inherited_method(cls, "_seg_sum_vals"))
        return to_arrays(core::merge_rows(words(in.lo), words(in.hi), coeffs(in.c), static_cast<std::size_t>(n_in),
                                          [tol](core::Cx z) { return above(z, tol); }));
    // lexsort takes the last stacked key as primary, so rows sort by hi, then lo, and equal masks
    // become adjacent.
    py::object order = pyglue::attr(xp, "lexsort")(pyglue::attr(xp, "stack")(py::make_tuple(in.lo, in.hi)));
    py::object lo = item(in.lo, order), hi = item(in.hi, order), c = item(in.c, order);
    const Py_ssize_t n = length(lo);
    // A boolean start marker per row: row 0 always, then every row whose mask differs from the
    // previous one in either word.
    py::object b = pyglue::attr(xp, "empty")(n, py::arg("dtype") = dtype(xp, "bool_"));
    pyglue::check(PyObject_SetItem(b.ptr(), py_int(0).ptr(), Py_True));
    if (n > 1) {
        py::object differs = compare(slice(lo, 1, 0, true), slice(lo, 0, n - 1), Py_NE) |
                             compare(slice(hi, 1, 0, true), slice(hi, 0, n - 1), Py_NE);
        py::object tail = pyglue::steal(PySlice_New(py_int(1).ptr(), nullptr, nullptr));
        pyglue::check(PyObject_SetItem(b.ptr(), tail.ptr(), differs.ptr()));
    }
    py::object oc = call(cls, "_seg_sum_vals", xp, c, b);
    // Kept strictly above tol, so sums at exactly tol and exact cancellations are dropped; lo and
    // hi are first cut to one row per segment by b so they line up with oc.
    py::object keep = compare(pyglue::attr(xp, "abs")(oc), py::float_(tol), Py_GT);
    return py::make_tuple(item(item(lo, b), keep), item(item(hi, b), keep), item(oc, keep));
}

// Both orders go through cls's `_maj_product`, so the kernel and any override serve them; B A
// enters negated, and one merge at the default tol cancels the monomials the two products share.
py::object commutator_maj(py::handle cls, py::handle xp, const Maj& a, const Maj& b) {
    Maj ab = Maj::unpack(call(cls, "_maj_product", xp, a.lo, a.hi, a.c, b.lo, b.hi, b.c));
    Maj ba = Maj::unpack(call(cls, "_maj_product", xp, b.lo, b.hi, b.c, a.lo, a.hi, a.c));
    py::object concat = pyglue::attr(xp, "concatenate");
    return call(cls, "_merge", xp, concat(py::make_tuple(ab.lo, ba.lo)), concat(py::make_tuple(ab.hi, ba.hi)),
                concat(py::make_tuple(ab.c, -ba.c)));
}

// ---------------------------------------------------------------------------------------------
// Expansion

// The words of γ_2p and γ_2p+1 of spin-orbital p: bit m of lo below 64, bit m - 64 of hi above;
// a mode the two words cannot hold is refused.
void ladder_words(long long p, std::uint64_t lo[2], std::uint64_t hi[2]) {
    // Spin-orbital p owns Majoranas 2p and 2p + 1; a mode at or above kMaxSpinOrbitals raises
    // OverflowError. Example: p = 40 gives Majoranas 80 and 81, bits 16 and 17 of hi with lo zero.
    if (p < 0) pyglue::raise(PyExc_ValueError, "negative shift count");
    if (p >= kMaxSpinOrbitals)
        pyglue::raise(PyExc_OverflowError, "mode " + std::to_string(p) +
                                               " is out of range: the GPU backend handles 64 spin-orbitals "
                                               "(modes 0 to 63)");
    for (int k = 0; k < 2; ++k) {
        const long long m = 2 * p + k;
        lo[k] = m < 64 ? std::uint64_t{1} << m : 0;
        hi[k] = m < 64 ? 0 : std::uint64_t{1} << (m - 64);
    }
}

// One ladder operator (mode, action) of a term as the Majorana factor it multiplies in: the words
// of γ_2p and γ_2p+1 and the coefficient of γ_2p+1 (-0.5i for a creation, +0.5i otherwise; γ_2p
// carries 0.5).
struct LadderFactor {
    // lo and hi hold the words of γ_2p at index 0 and γ_2p+1 at index 1; s is the coefficient of
    // the second.
    std::uint64_t lo[2], hi[2];
    core::Cx s;
};

LadderFactor read_ladder_factor(PyObject* pair) {
    py::object pa[2];
    pyglue::unpack(pair, 2, pa);
    LadderFactor l;
    // a_p† = ½(γ_2p − iγ_2p+1), a_p = ½(γ_2p + iγ_2p+1).
    l.s = equals(pa[1], 1) ? core::Cx{-0.0, -0.5} : core::Cx{0.0, 0.5};
    ladder_words(pyglue::index_value(pa[0].ptr()), l.lo, l.hi);
    return l;
}

// Starts from one identity monomial (both masks 0) carrying coeff and multiplies each ladder
// factor in on the right as the two-row sum 0.5·γ_2p + s·γ_2p+1, merging after each. Example:
// coeff 2, term ((3, 1),) gives 1.0 on γ6 and -1.0i on γ7.
py::object expand_fermionic(py::handle cls, py::handle xp, PyObject* term, PyObject* coeff) {
    py::object np = numpy();
    py::object u64_np = pyglue::attr(np, "uint64"), c128_np = pyglue::attr(np, "complex128");
    py::object asarray = pyglue::attr(xp, "asarray"), np_array = pyglue::attr(np, "array");
    py::object zeros = pyglue::attr(xp, "zeros");
    const Py_complex z = pyglue::to_complex(coeff);
    Maj run{zeros(1, py::arg("dtype") = dtype(xp, "uint64")), zeros(1, py::arg("dtype") = dtype(xp, "uint64")),
            asarray(np_array(py::make_tuple(pycomplex(z.real, z.imag)), py::arg("dtype") = c128_np))};
    py::object it = pyglue::steal(PyObject_GetIter(term));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object pair = pyglue::steal(raw);
        const LadderFactor l = read_ladder_factor(pair.ptr());
        py::object bl = asarray(np_array(py::make_tuple(pyuint(l.lo[0]), pyuint(l.lo[1])), py::arg("dtype") = u64_np));
        py::object bh = asarray(np_array(py::make_tuple(pyuint(l.hi[0]), pyuint(l.hi[1])), py::arg("dtype") = u64_np));
        py::object bc =
            asarray(np_array(py::make_tuple(pycomplex(0.5, 0.0), pycomplex(l.s.re, l.s.im)), py::arg("dtype") = c128_np));
        Maj prod = Maj::unpack(call(cls, "_maj_product", xp, run.lo, run.hi, run.c, bl, bh, bc));
        run = Maj::unpack(call(cls, "_merge", xp, prod.lo, prod.hi, prod.c));
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    return run.tuple();
}

// The whole expansion natively, when the class's expansion, product and merge routines are its
// own, NumPy is the array module and the kernel slot holds no launcher: the same rows, values and
// errors as the expansion written through the class, including the slot's move to False at the
// first product of two non-empty sums.
bool native_expansion(py::handle cls, py::handle xp) {
    // Every guarded member must be the class's own, since the native route replaces all their
    // calls; a launcher stored in the slot sends the expansion through the class so the kernel is
    // used.
    if (!is_numpy(xp)) return false;
    for (const char* name : kGuardedMembers)
        if (!originals.inherited_method(cls, name)) return false;
    py::object slot = pyglue::attr(cls, "_cuda_product_fn");
    return slot.is_none() || slot.ptr() == Py_False;
}

// Follows the class route step by step: zero coefficients skipped by ==, one run per term merged
// at kMergeTol after each factor, then all runs concatenated in term order and merged once.
py::object to_maj_native(py::handle cls, PyObject* op) {
    const auto keep = [](core::Cx z) { return above(z, kMergeTol); };
    bool slot_unset = pyglue::attr(cls, "_cuda_product_fn").is_none();
    core::Rows all;
    py::object view = pyglue::steal(PyObject_CallMethod(op, "items", nullptr));
    py::object it = pyglue::steal(PyObject_GetIter(view.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object kv = pyglue::steal(raw);
        py::object tc[2];
        pyglue::unpack(kv.ptr(), 2, tc);
        if (equals(tc[1], 0)) continue;
        const Py_complex z = pyglue::to_complex(tc[1].ptr());
        core::Rows run;
        run.push(0, 0, core::Cx{z.real, z.imag});
        py::object pairs = pyglue::steal(PyObject_GetIter(tc[0].ptr()));
        while (PyObject* raw_pair = PyIter_Next(pairs.ptr())) {
            py::object pair = pyglue::steal(raw_pair);
            const LadderFactor l = read_ladder_factor(pair.ptr());
            // The class route's slot move at its first product of two non-empty sums is made here
            // once, at the same point: after the factor is read, so a refused mode raises before
            // the slot changes. A run emptied by cancellation makes no such product and no move.
            if (slot_unset && run.size() != 0) {
                pyglue::check(PyObject_SetAttrString(cls.ptr(), "_cuda_product_fn", Py_False));
                slot_unset = false;
            }
            const core::Cx f[2] = {core::Cx{0.5, 0.0}, l.s};
            // times_ladder multiplies each run row by the two factor rows; merge_rows with `keep`
            // stands in for the class route's _merge at the default tol.
            const core::Rows prod = core::times_ladder(run, l.lo, l.hi, f);
            run = core::merge_rows(prod.lo.data(), prod.hi.data(), prod.c.data(), prod.size(), keep);
        }
        if (PyErr_Occurred()) pyglue::throw_current();
        // Rows are appended per term without merging across terms; sums across terms arise only in
        // the single merge at the end.
        all.lo.insert(all.lo.end(), run.lo.begin(), run.lo.end());
        all.hi.insert(all.hi.end(), run.hi.begin(), run.hi.end());
        all.c.insert(all.c.end(), run.c.begin(), run.c.end());
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    return to_arrays(core::merge_rows(all.lo.data(), all.hi.data(), all.c.data(), all.size(), keep));
}

// The lists start with an empty triple so concatenate always gets at least one array; an operator
// with no non-zero terms then merges to that empty triple, returned as it is.
py::object to_maj(py::handle cls, py::handle xp, PyObject* op) {
    if (native_expansion(cls, xp)) return to_maj_native(cls, op);
    Maj first = empty_maj(xp);
    py::list los, his, cs;
    los.append(first.lo);
    his.append(first.hi);
    cs.append(first.c);
    py::object view = pyglue::steal(PyObject_CallMethod(op, "items", nullptr));
    py::object it = pyglue::steal(PyObject_GetIter(view.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object kv = pyglue::steal(raw);
        py::object tc[2];
        pyglue::unpack(kv.ptr(), 2, tc);
        if (equals(tc[1], 0)) continue;
        Maj e = Maj::unpack(call(cls, "_expand_fermionic", xp, tc[0], tc[1]));
        los.append(e.lo);
        his.append(e.hi);
        cs.append(e.c);
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    py::object concat = pyglue::attr(xp, "concatenate");
    return call(cls, "_merge", xp, concat(los), concat(his), concat(cs));
}

// ops is the tuple of operators; iterating an operator yields its term keys. The highest mode is
// found by interpreter comparison starting from 0, so a negative mode never lowers it. Example:
// highest mode 5 gives 5 // 2 + 1 = 3.
py::object n_orb_of(PyObject* ops) {
    py::object m = py_int(0);
    for (py::handle op : py::reinterpret_borrow<py::tuple>(ops)) {
        py::object terms = pyglue::steal(PyObject_GetIter(op.ptr()));
        while (PyObject* raw_term = PyIter_Next(terms.ptr())) {
            py::object term = pyglue::steal(raw_term);
            py::object pairs = pyglue::steal(PyObject_GetIter(term.ptr()));
            while (PyObject* raw = PyIter_Next(pairs.ptr())) {
                py::object pair = pyglue::steal(raw);
                py::object pa[2];
                pyglue::unpack(pair.ptr(), 2, pa);
                if (pyglue::check(PyObject_RichCompareBool(pa[0].ptr(), m.ptr(), Py_GT))) m = pa[0];
            }
            if (PyErr_Occurred()) pyglue::throw_current();
        }
        if (PyErr_Occurred()) pyglue::throw_current();
    }
    py::object half = pyglue::steal(PyNumber_FloorDivide(m.ptr(), py_int(2).ptr()));
    return pyglue::int_arg(pyglue::steal(PyNumber_Add(half.ptr(), py_int(1).ptr())).ptr(), "n_orb");
}

// ---------------------------------------------------------------------------------------------
// Lowering

// The lowest set bit of the mask lo | hi << 64 at or above `limit`, or -1 when there is none.
long long first_bit_from(std::uint64_t lo, std::uint64_t hi, std::uint64_t limit) {
    // A limit below 64 searches lo from bit limit up, then all of hi; 64 to 127 searches only hi
    // from bit limit - 64; 128 or more finds nothing. The ternary avoids a negative shift when
    // limit is below 64. Example: limit 12, lo = 1 << 13 gives 13.
    if (limit < 64) {
        const std::uint64_t above = lo & ~((std::uint64_t{1} << limit) - 1);
        if (above) return __builtin_ctzll(above);
    }
    if (limit < 128) {
        const std::uint64_t above = limit <= 64 ? hi : hi & ~((std::uint64_t{1} << (limit - 64)) - 1);
        if (above) return 64 + __builtin_ctzll(above);
    }
    return -1;
}

// The term tuples ((mode, action), ...) of lowered terms, creators then annihilators, modes
// descending in each group; the pair tuples are shared.
class TermTuples {
public:
    // The length is the popcount of both masks; creators (action 1) come first, each group from
    // its highest set bit down, and each (mode, action) tuple is made once and shared, with a new
    // reference given to the tuple since SET_ITEM steals one. Example: cre {0, 2}, ann {1} gives
    // ((2, 1), (0, 1), (1, 0)).
    py::object term(const core::LadderTerm& t) {
        const int n = __builtin_popcountll(t.cre) + __builtin_popcountll(t.ann);
        py::object out = pyglue::steal(PyTuple_New(n));
        Py_ssize_t k = 0;
        for (int action = 1; action >= 0; --action)
            for (std::uint64_t w = action ? t.cre : t.ann; w;) {
                const int p = 63 - __builtin_clzll(w);
                w &= ~(std::uint64_t{1} << p);
                py::object& pair = pairs_[p][action];
                if (!pair) pair = py::make_tuple(p, action);
                PyTuple_SET_ITEM(out.ptr(), k++, Py_NewRef(pair.ptr()));
            }
        return out;
    }

private:
    // Pair tuples cached by mode and action; a mode is a bit of a 64-bit mask, so 0 to 63 cover
    // every mode.
    py::object pairs_[64][2];
};

// The Majorana sum lowered directly (dravik_lowering.hpp): monomials of magnitude at most `tol`
// are passed over without a look at their masks; every other one must stay within the 4·n_orb
// Majoranas of the operator (else a KeyError names the first one beyond); the summed terms keep
// the magnitudes above `tol`, in the order they first arose.
py::object from_maj(PyObject* lo_in, PyObject* hi_in, PyObject* c_in, long long n_orb, double tol) {
    // Each spatial orbital gives two spin-orbitals and each of those two Majoranas, hence 4·n_orb;
    // from n_orb 32 on, the 128 bits of the two words bound it. Example: n_orb 3 allows Majoranas
    // 0 to 11.
    const std::uint64_t n_majorana = n_orb >= 32 ? 128 : 4 * static_cast<std::uint64_t>(n_orb);
    core::Lowering lowering;
    // A monomial of magnitude above `tol` (each branch checks before it reads the masks).
    auto add = [&](std::uint64_t lo, std::uint64_t hi, double re, double im) {
        // A Majorana beyond the operator raises KeyError carrying its index, from the first
        // monomial in input order that has one.
        const long long beyond = first_bit_from(lo, hi, n_majorana);
        if (beyond >= 0) {
            PyErr_SetObject(PyExc_KeyError, py_int(beyond).ptr());
            pyglue::throw_current();
        }
        lowering.add(lo, hi, velnor::majorana::Complex{re, im});
    };
    // `get` copies a CuPy array to the host; anything without it is read as it is.
    Maj host{host_or_self(lo_in), host_or_self(hi_in), host_or_self(c_in)};
    try {
        // Exact NumPy host arrays are read in place through raw pointers; the magnitude is tested
        // with hypot before the masks are looked at.
        if (exact_maj(host)) {
            const std::uint64_t* lo = words(host.lo);
            const std::uint64_t* hi = words(host.hi);
            const core::Cx* c = coeffs(host.c);
            const Py_ssize_t n = length(host.lo);
            for (Py_ssize_t i = 0; i < n; ++i)
                if (std::hypot(c[i].re, c[i].im) > tol) add(lo[i], hi[i], c[i].re, c[i].im);
        } else {
            // Other sequences go element by element: the coefficient first, and only above tol are
            // both mask words converted; a word that is negative or wider than 64 bits leaves an
            // error that the PyErr_Occurred test raises.
            py::object lo = host_list(host.lo), hi = host_list(host.hi), c = host_list(host.c);
            const Py_ssize_t n = PySequence_Size(lo.ptr());
            if (n < 0) pyglue::throw_current();
            for (Py_ssize_t i = 0; i < n; ++i) {
                const Py_complex z = pyglue::to_complex(pyglue::steal(PySequence_GetItem(c.ptr(), i)).ptr());
                if (!(std::hypot(z.real, z.imag) > tol)) continue;
                const unsigned long long w[2] = {
                    PyLong_AsUnsignedLongLong(to_int(pyglue::steal(PySequence_GetItem(lo.ptr(), i))).ptr()),
                    PyLong_AsUnsignedLongLong(to_int(pyglue::steal(PySequence_GetItem(hi.ptr(), i))).ptr())};
                if (PyErr_Occurred()) pyglue::throw_current();
                add(w[0], w[1], z.real, z.imag);
            }
        }
    } catch (std::bad_alloc&) {
        pyglue::raise(PyExc_MemoryError, "_from_maj(): out of memory while lowering the Majorana sum to ladder terms");
    }
    TermTuples terms;
    py::dict out;
    // Sums come in the order their terms first arose; a magnitude at or below tol, or NaN, fails
    // the strict test and is left out.
    for (const auto& e : lowering.sums().entries()) {
        if (!(std::hypot(e.value.re, e.value.im) > tol)) continue;
        pyglue::check(PyDict_SetItem(out.ptr(), terms.term(e.key).ptr(), pycomplex(e.value.re, e.value.im).ptr()));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Body truncation

py::object truncate_body_maj(py::handle self, py::handle xp, PyObject* lo, PyObject* hi, PyObject* c,
                             PyObject* max_body) {
    // With no cap the same three arrays return in a new tuple. A monomial's Majorana count is the
    // popcount of both words; 2·max_body is formed on interpreter ints and made an xp.uint64 so
    // the comparison stays unsigned. Example: max_body 2 keeps monomials of up to four Majoranas.
    if (max_body == Py_None) return py::make_tuple(pyglue::borrow(lo), pyglue::borrow(hi), pyglue::borrow(c));
    py::object weight =
        call(self, "_popcount64", xp, pyglue::borrow(lo)) + call(self, "_popcount64", xp, pyglue::borrow(hi));
    py::object cap = u64(xp, pyglue::steal(PyNumber_Multiply(py_int(2).ptr(), max_body)));
    py::object keep = compare(weight, cap, Py_LE);
    return py::make_tuple(item(lo, keep), item(hi, keep), item(c, keep));
}

// ---------------------------------------------------------------------------------------------
// Real Majorana column map

// out[bm] = out.get(bm, 0.0) + r.
void add_column(py::dict& out, py::handle bm, double r) {
    // PyDict_GetItemWithError gives a borrowed value or null; null without an error means the mask
    // is absent and the sum starts from 0.0, added with the interpreter's float arithmetic.
    PyObject* prev = PyDict_GetItemWithError(out.ptr(), bm.ptr());
    if (!prev && PyErr_Occurred()) pyglue::throw_current();
    py::object sum = pyglue::steal(PyNumber_Add(prev ? prev : py::float_(0.0).ptr(), py::float_(r).ptr()));
    pyglue::check(PyDict_SetItem(out.ptr(), bm.ptr(), sum.ptr()));
}

// Strictly beyond ±kColsTol; a NaN fails both comparisons and is left out.
bool kept_column(double r) { return r > kColsTol || r < -kColsTol; }

// The expansion comes from cls's `_to_maj`, so an override is followed; `get` brings CuPy arrays
// to the host. The identity monomial, both words 0, never becomes a column.
py::object real_cols_from_maj(py::handle cls, py::handle xp, PyObject* op) {
    Maj m = Maj::unpack(call(cls, "_to_maj", xp, pyglue::borrow(op)));
    Maj host{host_or_self(m.lo), host_or_self(m.hi), host_or_self(m.c)};
    py::dict out;
    const py::object shift = py_int(64);
    if (exact_maj(host)) {
        // Host copies as NumPy made them (also CuPy's): read in place.
        const std::uint64_t* lo = words(host.lo);
        const std::uint64_t* hi = words(host.hi);
        const core::Cx* c = coeffs(host.c);
        const Py_ssize_t n = length(host.lo);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (lo[i] == 0 && hi[i] == 0) continue;
            const double r = c[i].re + c[i].im;
            if (!kept_column(r)) continue;
            // The key is the interpreter int lo | hi << 64. Example: lo 3, hi 1 and c = 0.5 - 0.2i
            // give key 3 + 2^64 with value 0.3.
            py::object bm = pyuint(lo[i]);
            if (hi[i]) bm = bm | pyglue::steal(PyNumber_Lshift(pyuint(hi[i]).ptr(), shift.ptr()));
            add_column(out, bm, r);
        }
        return out;
    }
    // Non-exact host arrays are read through their element lists; the mask is built from
    // interpreter ints and tested before the coefficient is converted.
    py::object lo = host_list(host.lo), hi = host_list(host.hi), c = host_list(host.c);
    const Py_ssize_t n = PySequence_Size(lo.ptr());
    if (n < 0) pyglue::throw_current();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object l = to_int(pyglue::steal(PySequence_GetItem(lo.ptr(), i)));
        py::object h = to_int(pyglue::steal(PySequence_GetItem(hi.ptr(), i)));
        py::object bm = l | pyglue::steal(PyNumber_Lshift(h.ptr(), shift.ptr()));
        if (!pyglue::truth(bm)) continue;
        const Py_complex z = pyglue::to_complex(pyglue::steal(PySequence_GetItem(c.ptr(), i)).ptr());
        const double r = z.real + z.imag;
        if (kept_column(r)) add_column(out, bm, r);
    }
    return out;
}

// Three consecutive arguments from index first as one Maj; in the product signatures index 0 is
// cls and 1 is xp, so the left operand starts at 2 and the right at 5.
Maj maj_args(Args a, std::size_t first) {
    return Maj{pyglue::borrow(a[first]), pyglue::borrow(a[first + 1]), pyglue::borrow(a[first + 2])};
}

}  // namespace

// Registers the array members on body; their order in the class comes from kMemberOrder at
// make_class, not from the order here.
void array_members(velnor::contract::ClassBody& body) {
    const py::object tol_default = py::float_(kMergeTol);
    // The eight parameters shared by the product, broadcast and commutator routines: the class,
    // the array module and the (lo, hi, c) triples of both operands.
    auto product_params = [](const char* first) {
        return std::vector<pyglue::Param>{arg(first), arg("xp"), arg("la"), arg("ha"), arg("ca"),
                                          arg("lb"), arg("hb"), arg("cb")};
    };

    body.method("available", {arg("self")}, [](Args) { return available(); },
                "Whether CuPy loads and at least one CUDA device is visible; any failure of the probe answers "
                "False.  Probed afresh at every call.");
    body.static_method("_xp", {}, [](Args) { return pyglue::import("cupy"); },
                       "The array module of the device operations: CuPy (no NumPy fallback).");

    body.static_method("_popcount64", {arg("xp"), arg("a")}, [](Args a) { return popcount(a[0], a[1]); },
                       "Number of set bits of every word of a, as a new uint64 array of its shape (a "
                       "branch-free parallel bit count on xp).");
    body.static_method(
        "_np_popcount", {arg("np"), arg("a")},
        [](Args a) { return pyglue::attr(popcount(a[0], a[1]), "astype")(pyglue::attr(a[0], "int64")); },
        "Number of set bits of every word of the host array a, as int64.");
    body.class_method("_or_reduce", {arg("cls"), arg("xp"), arg("arr")}, [](Args a) { return or_reduce(a[1], a[2]); },
                      "Bitwise OR of all words of arr (folded on the host), as a uint64 scalar of xp; 0 for an "
                      "empty array.");
    body.static_method("_set_bits128", {arg("lo_int"), arg("hi_int")}, [](Args a) { return set_bits128(a[0], a[1]); },
                       "The ascending Majorana modes of the 128-bit mask lo_int | hi_int << 64; a negative word "
                       "is refused with ValueError.");
    // cls is passed on so the kernel slot, the broadcast route and the helper routines are all
    // reached through the class that was called.
    body.class_method(
        "_maj_product", product_params("cls"),
        [](Args a) { return maj_product(a[0], a[1], maj_args(a, 2), maj_args(a, 5)); },
        "All pairwise products of two Majorana sums (left operand outer), unmerged: the compiled kernel "
        "when it is available, else the array-broadcast product (also after a failed launch, which "
        "disables the kernel for the process).");
    body.class_method(
        "_maj_product_broadcast", product_params("cls"),
        [](Args a) { return maj_product_broadcast(a[0], a[1], maj_args(a, 2), maj_args(a, 5)); },
        "The pairwise product by whole-array operations: masks by exclusive or, the sign from the "
        "count of mode pairs out of order, looped over the modes of the operand that touches fewer.");
    body.static_method("_seg_sum_vals", {arg("xp"), arg("vals"), arg("boundary")},
                       [](Args a) { return seg_sum_vals(a[0], a[1], a[2]); },
                       "One sum of vals per segment starting at each true entry of boundary, from a running sum; "
                       "empty for empty vals.");
    body.class_method(
        "_merge", {arg("cls"), arg("xp"), arg("lo"), arg("hi"), arg("c"), arg("tol", tol_default)},
        [](Args a) { return merge(a[0], a[1], maj_args(a, 2), pyglue::float_arg(a[5], "tol")); },
        "Sort by (hi, lo), sum equal masks and keep sums of magnitude above tol; an empty sum is "
        "returned as it is.");
    body.class_method(
        "_commutator_maj", product_params("cls"),
        [](Args a) { return commutator_maj(a[0], a[1], maj_args(a, 2), maj_args(a, 5)); },
        "A B - B A of two Majorana sums, merged.");
    body.class_method(
        "_expand_fermionic", {arg("cls"), arg("xp"), arg("term"), arg("coeff")},
        [](Args a) { return expand_fermionic(a[0], a[1], a[2], a[3]); },
        "Majorana arrays of coeff times the ladder term, the operators multiplied in from the right "
        "and merged after each; spin-orbitals 0 to 63.");
    body.class_method("_to_maj", {arg("cls"), arg("xp"), arg("op")},
                      [](Args a) {
                          // The operand is checked by check_operands before any expansion starts.
                          velnor::contract::check_operands("_to_maj", {{"op", a[2]}});
                          return to_maj(a[0], a[1], a[2]);
                      },
                      "The operator as merged Majorana arrays on xp (zero coefficients skipped).");
    body.class_method(
        "_from_maj", {arg("cls"), arg("xp"), arg("lo"), arg("hi"), arg("c"), arg("n_orb"), arg("tol", tol_default)},
        [](Args a) {
            // n_orb and tol are converted first, and a negative n_orb is refused before any array
            // is read.
            const long long n_orb = pyglue::int_arg_ll(a[5], "n_orb");
            const double tol = pyglue::float_arg(a[6], "tol");
            if (n_orb < 0)
                pyglue::raise(PyExc_ValueError,
                              "_from_maj(): n_orb must not be negative, got " + std::to_string(n_orb));
            return from_maj(a[2], a[3], a[4], n_orb, tol);
        },
        "The Majorana sum lowered to a normal-ordered dict of its particle-number-conserving terms: "
        "every monomial multiplied out per spin-orbital and reordered (no contraction arises), the "
        "sums kept whole until the one cut, coefficients complex and of magnitude above tol.");
    // With varargs set, the second argument slot carries the tuple of operators passed after self.
    body.method("_n_orb_of", {arg("self")}, [](Args a) { return n_orb_of(a[1]); },
                "Spatial orbitals covering every mode of the operators: highest mode // 2 + 1 (1 with no modes).",
                /*varargs=*/true);
    body.method(
        "_truncate_body_maj", {arg("self"), arg("xp"), arg("lo"), arg("hi"), arg("c"), arg("max_body")},
        [](Args a) { return truncate_body_maj(a[0], a[1], a[2], a[3], a[4], a[5]); },
        "The monomials of at most 2*max_body Majoranas; the same arrays for None.");
    body.static_method(
        "_truncate_body_fermionic", {arg("op"), arg("max_body")},
        [](Args a) { return velnor::host::truncate_body(a[0], a[1]); },
        "Body cap: op itself for None, else a new dict of the terms with at most 2*max_body ladder "
        "operators, values untouched.");
    body.class_method(
        "_real_cols_from_maj", {arg("cls"), arg("xp"), arg("op")},
        [](Args a) { return real_cols_from_maj(a[0], a[1], a[2]); },
        "Majorana mask -> real part plus imaginary part of its coefficient in the merged expansion, "
        "identity and values of magnitude 1e-10 or less left out.");
    body.operation(
        "majorana_real_cols",
        [](Args a) {
            // The array module comes from the receiver's `_xp` and the map from its
            // `_real_cols_from_maj`; a result other than a dict or None is refused as an
            // unexpected type.
            py::object xp = call(a[0], "_xp");
            py::object out = call(a[0], "_real_cols_from_maj", xp, pyglue::borrow(a[1]));
            if (!out.is_none() && !PyDict_Check(out.ptr())) pyglue::raise_unexpected_type("dict", out.ptr());
            return out;
        },
        "Real Majorana column map of op from the device expansion: mask -> c.real + c.imag, in "
        "ascending mask order; the magnitudes sum to the LCU 1-norm.");
}

}  // namespace dravik
