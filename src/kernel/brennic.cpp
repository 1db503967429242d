// _brennic: the native fermionic operator kernel.
//
// Three functions take operators as dicts from term tuples of (mode, action) pairs to
// coefficients and return new normal-ordered dicts with complex coefficients.  A whole product
// or commutator is one call: the double loop over the operands, the normal ordering and the
// merging of equal terms all run here, in the order that fixes the result to the last bit.
//
// Terms are decoded while the loops run, so errors surface in the order of the work.  The
// kernel handles at most 24 ladder operators in a term and in the two terms of a product,
// modes 0 to 127 and actions 0 and 1; anything beyond is refused with a ValueError naming the
// limit.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include "kernel/normal_order.hpp"
#include "kernel/packed_key.hpp"
#include "kernel/product.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using brennic::kMaxMode;
using brennic::kMaxOps;
using brennic::LadderString;
using brennic::OrderedAcc;

constexpr std::size_t kProductReserve = 256;
constexpr std::size_t kStringReserve = 64;

[[noreturn]] void throw_current() { throw py::error_already_set(); }

// An operator or a term as a tuple: a tuple (or subclass) as it is, anything else through the
// interpreter's tuple construction.
py::object as_tuple(PyObject* obj) {
    if (PyTuple_Check(obj)) return py::reinterpret_borrow<py::object>(obj);
    PyObject* t = PySequence_Tuple(obj);
    if (!t) throw_current();
    return py::reinterpret_steal<py::object>(t);
}

// An exact int of one or no 30-bit digit, read directly.
inline bool small_exact_int(PyObject* obj, int& out) {
    if (!PyLong_CheckExact(obj)) return false;
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) return false;
    const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
#else
    const Py_ssize_t size = Py_SIZE(obj);
    if (size < -1 || size > 1) return false;
    const int digit = size == 0 ? 0 : static_cast<int>(reinterpret_cast<PyLongObject*>(obj)->ob_digit[0]);
    out = size < 0 ? -digit : digit;
    return true;
#endif
}

int to_int(PyObject* obj) {
    // An exact int that fits needs no conversion machinery; the result is the same.
    int v;
    if (small_exact_int(obj, v)) return v;
    py::detail::make_caster<int> conv;
    py::detail::load_type(conv, py::handle(obj));
    return py::detail::cast_op<int>(conv);
}

std::complex<double> to_complex(PyObject* obj) {
    // Exact complex and float values need no conversion machinery; the result is the same.
    if (PyComplex_CheckExact(obj)) {
        Py_complex z = reinterpret_cast<PyComplexObject*>(obj)->cval;
        return {z.real, z.imag};
    }
    if (PyFloat_CheckExact(obj)) return {PyFloat_AS_DOUBLE(obj), 0.0};
    if (PyLong_CheckExact(obj)) {
        const double d = PyLong_AsDouble(obj);
        if (!(d == -1.0 && PyErr_Occurred())) return {d, 0.0};
        PyErr_Clear();  // too large: the binding layer's conversion refuses it alike
    }
    py::detail::make_caster<std::complex<double>> conv;
    py::detail::load_type(conv, py::handle(obj));
    return py::detail::cast_op<std::complex<double>>(conv);
}

[[noreturn]] void refuse_term_length(Py_ssize_t n) {
    throw py::value_error("term of " + std::to_string(n) + " ladder operators exceeds the kernel's limit of " +
                          std::to_string(kMaxOps) + " ladder operators per term");
}

[[noreturn]] void refuse_product_length(Py_ssize_t na, Py_ssize_t nb) {
    throw py::value_error("product of terms of " + std::to_string(na) + " and " + std::to_string(nb) +
                          " ladder operators exceeds the kernel's limit of " + std::to_string(kMaxOps) +
                          " ladder operators per product");
}

// Decode the operators of `term` (a tuple of n <= 24 operators) into slots offset.. of `s`.
// Returns whether the decoding can be repeated without running any code of the caller's objects
// and always gives the same operators: every operator an exact tuple, every mode and action an
// exact int.
bool decode_ops(PyObject* term, Py_ssize_t n, LadderString& s, Py_ssize_t offset) {
    bool pure = true;
    for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* raw = PyTuple_GET_ITEM(term, j);
        int mode, action;
        if (PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) >= 2 && small_exact_int(PyTuple_GET_ITEM(raw, 0), mode) &&
            small_exact_int(PyTuple_GET_ITEM(raw, 1), action)) {
            // the common form, (int, int)
        } else {
            pure = false;
            py::object op = as_tuple(raw);
            PyObject* mode_obj = PyTuple_GetItem(op.ptr(), 0);
            if (!mode_obj) throw_current();
            mode = to_int(mode_obj);
            PyObject* action_obj = PyTuple_GetItem(op.ptr(), 1);
            if (!action_obj) throw_current();
            action = to_int(action_obj);
        }
        if (mode < 0 || mode > kMaxMode)
            throw py::value_error("mode " + std::to_string(mode) + " is outside the kernel's range of modes 0 to " +
                                  std::to_string(kMaxMode));
        if (action != 0 && action != 1)
            throw py::value_error("action " + std::to_string(action) +
                                  " is outside the kernel's actions 0 (annihilation) and 1 (creation)");
        s[2 * (offset + j)] = static_cast<std::int8_t>(mode);
        s[2 * (offset + j) + 1] = static_cast<std::int8_t>(action);
    }
    return pure;
}

// |p| < 1e-300 (magnitude by hypot), decided without hypot when both parts are clearly below
// or one part clearly above; a not-a-number magnitude does not count as negligible.
bool negligible_product(std::complex<double> p) {
    const double ar = std::fabs(p.real()), ai = std::fabs(p.imag());
    if (ar >= 1e-300 || ai >= 1e-300) return false;  // hypot is at least the larger part
    if (ar < 7e-301 && ai < 7e-301) return true;     // hypot is at most sqrt(2) times it
    return std::hypot(p.real(), p.imag()) < 1e-300;
}

// Hash of a tuple from the hashes of its items, by the interpreter's own scheme for tuples.
// Result dicts are filled with hashes made this way from the hashes of the (mode, action) pairs,
// which saves hashing every pair of every term again; it is used only when it agrees with the
// interpreter on sample tuples (checked once, when the module is set up).
Py_hash_t tuple_hash_of_items(const Py_uhash_t* items, Py_ssize_t len) {
    constexpr Py_uhash_t p1 = 11400714785074694791ULL, p2 = 14029467366897019727ULL, p5 = 2870177450012600261ULL;
    Py_uhash_t acc = p5;
    for (Py_ssize_t i = 0; i < len; ++i) {
        acc += items[i] * p2;
        acc = (acc << 31) | (acc >> 33);
        acc *= p1;
    }
    acc += static_cast<Py_uhash_t>(len) ^ (p5 ^ 3527539UL);
    if (acc == static_cast<Py_uhash_t>(-1)) return 1546275796;
    return static_cast<Py_hash_t>(acc);
}

bool g_known_tuple_hash = false;

void check_tuple_hash() {
    g_known_tuple_hash = false;
#if SIZEOF_VOID_P == 8 && PY_VERSION_HEX < 0x030D0000
    const std::vector<std::vector<std::pair<int, int>>> samples = {
        {}, {{0, 0}}, {{5, 1}, {3, 0}}, {{127, 1}, {0, 1}, {64, 0}, {1, 0}}, {{-1, 1}, {2, 0}, {2, 1}}};
    for (const auto& ops : samples) {
        py::tuple t(static_cast<Py_ssize_t>(ops.size()));
        std::vector<Py_uhash_t> lanes;
        for (std::size_t j = 0; j < ops.size(); ++j) {
            py::tuple pair = py::make_tuple(ops[j].first, ops[j].second);
            const Py_hash_t h = PyObject_Hash(pair.ptr());
            if (h == -1) throw_current();
            lanes.push_back(static_cast<Py_uhash_t>(h));
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(j), pair.release().ptr());
        }
        const Py_hash_t want = PyObject_Hash(t.ptr());
        if (want == -1) throw_current();
        if (want != tuple_hash_of_items(lanes.data(), static_cast<Py_ssize_t>(lanes.size()))) return;
    }
    g_known_tuple_hash = true;
#endif
}

// The term tuples of one result, with the (mode, action) pairs made once per call.
//
// The tuples hold nothing but ints and tuples of ints, so they can never be part of a reference
// cycle: they are taken off the cycle collector's list at once (which the collector would do
// itself at its next pass), so that a large result does not make every collection walk it.
class TupleMaker {
public:
    ~TupleMaker() {
        for (auto& row : pairs_)
            for (Pair& p : row) Py_XDECREF(p.tuple);
    }

    // A new term tuple for key, and its hash.
    py::tuple term(const brennic::PackedKey& key, Py_hash_t& hash) {
        const int n = key[0];
        py::tuple t(n);
        Py_uhash_t lanes[brennic::kMaxOps];
        for (int j = 0; j < n; ++j) {
            Py_uhash_t lane;
            PyTuple_SET_ITEM(t.ptr(), j, pair(key[1 + 2 * j], key[2 + 2 * j], lane));
            lanes[j] = lane;
        }
        if (n > 0) PyObject_GC_UnTrack(t.ptr());
        hash = g_known_tuple_hash ? tuple_hash_of_items(lanes, n) : -1;
        return t;
    }

private:
    struct Pair {
        PyObject* tuple = nullptr;
        Py_uhash_t hash = 0;
    };

    PyObject* pair(unsigned char mode, unsigned char action, Py_uhash_t& hash) {
        if (action > 1) return new_pair(mode, action, hash);
        Pair& slot = pairs_[mode][action];
        if (!slot.tuple) slot.tuple = new_pair(mode, action, slot.hash);
        Py_INCREF(slot.tuple);
        hash = slot.hash;
        return slot.tuple;
    }

    static PyObject* new_pair(unsigned char mode, unsigned char action, Py_uhash_t& hash) {
        py::tuple t(2);
        PyObject* m = PyLong_FromLong(static_cast<signed char>(mode));
        if (!m) throw_current();
        PyTuple_SET_ITEM(t.ptr(), 0, m);
        PyObject* a = PyLong_FromLong(static_cast<signed char>(action));
        if (!a) throw_current();
        PyTuple_SET_ITEM(t.ptr(), 1, a);
        PyObject_GC_UnTrack(t.ptr());
        hash = 0;
        if (g_known_tuple_hash) {
            const Py_hash_t h = PyObject_Hash(t.ptr());
            if (h == -1) throw_current();
            hash = static_cast<Py_uhash_t>(h);
        }
        return t.release().ptr();
    }

    std::array<std::array<Pair, 2>, 256> pairs_{};
};

// A new empty result dict with room for n entries.
py::dict new_result_dict(std::size_t n) {
    PyObject* d = _PyDict_NewPresized(static_cast<Py_ssize_t>(n));
    if (!d) {
        PyErr_Clear();
        py::pybind11_fail("Could not allocate dict object!");
    }
    return py::reinterpret_steal<py::dict>(d);
}

// Write the live entries of `acc`, in order, into the empty dict `out`.
void acc_to_dict(const OrderedAcc& acc, py::dict& out) {
    TupleMaker maker;
    for (const auto& [key, coef] : acc.terms) {
        if (coef.real() == 0.0 && coef.imag() == 0.0) continue;  // a retired slot
        Py_hash_t hash;
        py::tuple term = maker.term(key, hash);
        PyObject* value = PyComplex_FromDoubles(coef.real(), coef.imag());
        if (!value) throw_current();
#if PY_VERSION_HEX < 0x030D0000
        const int rc = hash != -1 ? _PyDict_SetItem_KnownHash(out.ptr(), term.ptr(), value, hash)
                                  : PyDict_SetItem(out.ptr(), term.ptr(), value);
#else
        const int rc = PyDict_SetItem(out.ptr(), term.ptr(), value);
#endif
        Py_DECREF(value);
        if (rc < 0) throw_current();
    }
}

py::dict fast_normal_order(const py::tuple& term) {
    const Py_ssize_t n = PyTuple_GET_SIZE(term.ptr());
    if (n > kMaxOps) refuse_term_length(n);
    LadderString s{};
    decode_ops(term.ptr(), n, s, 0);
    OrderedAcc acc;
    acc.reserve(kStringReserve);
    brennic::normal_order_accumulate(brennic::thread_work_stack(), s, static_cast<int>(n), acc,
                                     std::complex<double>(1.0, 0.0));
    py::dict out = new_result_dict(acc.index.size());
    acc_to_dict(acc, out);
    return out;
}

// Decoded terms of B, kept for the rest of one call by the position of their dict entry.  An
// entry is used again only for the very same key object (held here, so that it cannot be
// replaced by another object at the same address) and only when decoding it runs no code of the
// caller's and always gives the same operators (see decode_ops): decoding it again would give
// exactly what is kept, so keeping it changes nothing but the time.
class DecodedTerms {
public:
    ~DecodedTerms() {
        for (auto& e : entries_) Py_XDECREF(e.key);
    }

    const brennic::Factor* find(Py_ssize_t pos, PyObject* key) const {
        const auto i = static_cast<std::size_t>(pos);
        return i < entries_.size() && entries_[i].key == key ? &entries_[i].factor : nullptr;
    }

    void keep(Py_ssize_t pos, PyObject* key, const brennic::Factor& factor) {
        const auto i = static_cast<std::size_t>(pos);
        if (i >= entries_.size()) entries_.resize(i + 1);
        Py_INCREF(key);
        Py_XDECREF(entries_[i].key);
        entries_[i].key = key;
        entries_[i].factor = factor;
    }

private:
    struct Entry {
        PyObject* key = nullptr;
        brennic::Factor factor;
    };
    std::vector<Entry> entries_;
};

// The double loop shared by the product and the commutator.
template <bool Commutator>
py::dict product_loop(const py::dict& a, const py::dict& b) {
    auto& stack = brennic::thread_work_stack();
    OrderedAcc acc;
    acc.reserve(kProductReserve);
    DecodedTerms b_terms;
    brennic::Factor fa, fb;
    LadderString s{};
    Py_ssize_t pos_a = 0;
    PyObject *ka_raw, *va_raw;
    while (PyDict_Next(a.ptr(), &pos_a, &ka_raw, &va_raw)) {
        // Hold the entry: converting a value may run code that changes the dict.
        py::object ka_ref = py::reinterpret_borrow<py::object>(ka_raw);
        py::object va_ref = py::reinterpret_borrow<py::object>(va_raw);
        py::object ka = as_tuple(ka_raw);
        const std::complex<double> ca = to_complex(va_raw);
        const Py_ssize_t na = PyTuple_GET_SIZE(ka.ptr());
        if (na > kMaxOps) refuse_term_length(na);
        decode_ops(ka.ptr(), na, s, 0);
        fa.set(s, static_cast<int>(na));

        Py_ssize_t pos_b = 0;
        PyObject *kb_raw, *vb_raw;
        while (PyDict_Next(b.ptr(), &pos_b, &kb_raw, &vb_raw)) {
            py::object kb_ref = py::reinterpret_borrow<py::object>(kb_raw);
            py::object vb_ref = py::reinterpret_borrow<py::object>(vb_raw);
            py::object kb = as_tuple(kb_raw);
            const std::complex<double> cb = to_complex(vb_raw);
            const std::complex<double> p = ca * cb;
            if (negligible_product(p)) continue;
            const Py_ssize_t nb = PyTuple_GET_SIZE(kb.ptr());
            if (nb > kMaxOps) refuse_term_length(nb);
            if (na + nb > kMaxOps) refuse_product_length(na, nb);
            const brennic::Factor* y = b_terms.find(pos_b, kb_raw);
            if (!y) {
                const bool pure = decode_ops(kb.ptr(), nb, s, 0);
                fb.set(s, static_cast<int>(nb));
                if (pure && PyTuple_CheckExact(kb_raw)) b_terms.keep(pos_b, kb_raw, fb);
                y = &fb;
            }
            brennic::product_accumulate(stack, fa, *y, p, Commutator, acc);
        }
    }
    py::dict out = new_result_dict(acc.index.size());
    acc_to_dict(acc, out);
    return out;
}

py::dict fast_mul(const py::dict& a, const py::dict& b) { return product_loop<false>(a, b); }

py::dict fast_comm(const py::dict& a, const py::dict& b) { return product_loop<true>(a, b); }

void init_module(py::module_& m) {
    check_tuple_hash();
    m.doc() = "Native kernel for fermionic normal ordering, multiplication and commutation.";
    m.def("fast_normal_order", &fast_normal_order,
          "Normal-order a single ladder string (tuple) \u2192 dict {tuple: complex}");
    m.def("fast_mul", &fast_mul, "A \u00b7 B, normal-ordered.  A, B: dict {tuple: complex}");
    m.def("fast_comm", &fast_comm,
          "[A, B] = A\u00b7B \u2212 B\u00b7A, normal-ordered.  A, B: dict {tuple: complex}");
}

// Module initialisation: multi-phase, refused by an interpreter of another version and by any
// interpreter but the main one.

PyObject* brennic_create(PyObject* spec, PyModuleDef* def) {
#ifndef Py_mod_multiple_interpreters
    // Interpreters without the slot that declares this: refuse sub-interpreters here.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module _brennic does not support loading in subinterpreters");
        return nullptr;
    }
#endif
    return py::detail::cached_create_module(spec, def);
}

int brennic_exec(PyObject* pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            init_module(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

PyModuleDef_Slot brennic_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&brennic_create)},
    {Py_mod_exec, reinterpret_cast<void*>(&brennic_exec)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr}};

PyModuleDef brennic_def = {PyModuleDef_HEAD_INIT, "_brennic", nullptr, 0, nullptr, brennic_slots,
                           nullptr, nullptr, nullptr};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__brennic() {
    // Built for one interpreter version (major.minor), loadable only by that version.
    static const char compiled[] = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    const char* runtime = Py_GetVersion();
    const std::size_t len = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, len) != 0 || (runtime[len] >= '0' && runtime[len] <= '9')) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     compiled, runtime);
        return nullptr;
    }
    return PyModuleDef_Init(&brennic_def);
}
