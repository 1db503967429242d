// Term tuples of kernel results: the interpreter-facing side of packed keys, shared by the kernel
// module and by the native callers that hand kernel terms back to Python.
//
// A result term is a tuple of (mode, action) 2-tuples of ints.  The pairs are made once per
// result and shared between its terms; the tuples are kept off the cycle collector (they hold
// nothing but ints and tuples of ints, so they can never be part of a reference cycle), and
// their hashes are computed from the pairs' hashes by the interpreter's own scheme for tuples,
// which saves hashing every pair of every term again.  That scheme is used only when it agrees
// with the interpreter on sample tuples (`check_tuple_hash`, run once when a module is set up).
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/packed_key.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace brennic::terms {

namespace py = pybind11;

[[noreturn]] inline void throw_current() { throw py::error_already_set(); }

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

// Hash of a tuple from the hashes of its items, by the interpreter's own scheme for tuples.
inline Py_hash_t tuple_hash_of_items(const Py_uhash_t* items, Py_ssize_t len) {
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

// Whether tuple hashes may be computed from the items' hashes (one flag per module).
inline bool& known_tuple_hash() {
    static bool known = false;
    return known;
}

// Compare the scheme with the interpreter on sample tuples and set known_tuple_hash().
inline void check_tuple_hash() {
    known_tuple_hash() = false;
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
    known_tuple_hash() = true;
#endif
}

// The term tuples of one result, with the (mode, action) pairs made once.
class TupleMaker {
public:
    TupleMaker() = default;
    TupleMaker(const TupleMaker&) = delete;
    TupleMaker& operator=(const TupleMaker&) = delete;
    ~TupleMaker() {
        for (auto& row : pairs_)
            for (Pair& p : row) Py_XDECREF(p.tuple);
    }

    // A new term tuple for key, and its hash (-1 when it is left to the interpreter).
    py::tuple term(const PackedKey& key, Py_hash_t& hash) {
        const int n = key[0];
        py::tuple t(n);
        Py_uhash_t lanes[kMaxOps];
        for (int j = 0; j < n; ++j) {
            Py_uhash_t lane;
            PyTuple_SET_ITEM(t.ptr(), j, pair(key[1 + 2 * j], key[2 + 2 * j], lane));
            lanes[j] = lane;
        }
        if (n > 0) PyObject_GC_UnTrack(t.ptr());
        hash = known_tuple_hash() ? tuple_hash_of_items(lanes, n) : -1;
        return t;
    }

    // The hash of the term tuple of key (-1 when it is left to the interpreter), without making
    // the tuple.
    Py_hash_t hash(const PackedKey& key) {
        if (!known_tuple_hash()) return -1;
        const int n = key[0];
        Py_uhash_t lanes[kMaxOps];
        for (int j = 0; j < n; ++j) {
            Py_uhash_t lane;
            Py_DECREF(pair(key[1 + 2 * j], key[2 + 2 * j], lane));
            lanes[j] = lane;
        }
        return tuple_hash_of_items(lanes, n);
    }

private:
    struct Pair {
        PyObject* tuple = nullptr;
        Py_uhash_t hash = 0;
    };

    // A new reference to the pair (mode, action), and its hash.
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
        if (known_tuple_hash()) {
            const Py_hash_t h = PyObject_Hash(t.ptr());
            if (h == -1) throw_current();
            hash = static_cast<Py_uhash_t>(h);
        }
        return t.release().ptr();
    }

    std::array<std::array<Pair, 2>, 256> pairs_{};
};

// A new empty result dict with room for n entries.
inline py::dict new_result_dict(std::size_t n) {
    PyObject* d = _PyDict_NewPresized(static_cast<Py_ssize_t>(n));
    if (!d) {
        PyErr_Clear();
        py::pybind11_fail("Could not allocate dict object!");
    }
    return py::reinterpret_steal<py::dict>(d);
}

// d[key] = value, with the key's hash given when it is known (not -1).
inline void set_item(PyObject* d, PyObject* key, PyObject* value, Py_hash_t hash) {
#if PY_VERSION_HEX < 0x030D0000
    const int rc = hash != -1 ? _PyDict_SetItem_KnownHash(d, key, value, hash) : PyDict_SetItem(d, key, value);
#else
    (void)hash;
    const int rc = PyDict_SetItem(d, key, value);
#endif
    if (rc < 0) throw_current();
}

// Write the live entries of `acc`, in order, into the empty dict `out`.
inline void acc_to_dict(const OrderedAcc& acc, py::dict& out) {
    TupleMaker maker;
    for (const auto& [key, coef] : acc.terms) {
        if (coef.real() == 0.0 && coef.imag() == 0.0) continue;  // a retired slot
        Py_hash_t hash;
        py::tuple term = maker.term(key, hash);
        PyObject* value = PyComplex_FromDoubles(coef.real(), coef.imag());
        if (!value) throw_current();
        py::object owned = py::reinterpret_steal<py::object>(value);
        set_item(out.ptr(), term.ptr(), value, hash);
    }
}

}  // namespace brennic::terms
