/*
 * Converts between the interpreter's integers and the Majorana core's 64-bit words, and sizes the
 * Python objects built from them. A mask comes in through mask_arg as a non-negative integer.
 * int_words splits it into little-endian 64-bit words, or int_bits lists its set-bit positions,
 * and words_int rebuilds an integer from words. int_bytes and tuple_bytes give the byte estimates
 * the memory guard adds up. TermBuilder keeps one (mode, action) tuple per operator code so that
 * all terms built through one builder share them.
 */
#include "downfold/majorana_py.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velnor::majorana::py_conv {

py::object to_py(Complex z) { return pyglue::steal(PyComplex_FromDoubles(z.re, z.im)); }

py::object mask_arg(PyObject* obj, const char* argname) {
    py::object v = pyglue::int_arg(obj, argname);
    // _PyLong_Sign is negative only for a negative value, so zero passes as the empty mask.
    if (_PyLong_Sign(v.ptr()) < 0) {
        PyErr_Format(PyExc_ValueError, "%s must be a non-negative Majorana mask", argname);
        throw py::error_already_set();
    }
    return v;
}

void int_words(PyObject* value, std::vector<std::uint64_t>& words) {
    words.clear();
    // _PyLong_NumBits signals failure as (size_t)-1 with an error set; a zero value has 0 bits and
    // leaves `words` empty.
    const std::size_t nbits = _PyLong_NumBits(value);
    if (nbits == static_cast<std::size_t>(-1) && PyErr_Occurred()) pyglue::throw_current();
    if (nbits == 0) return;
    // Up to 64 bits fits one unsigned long long: 2^64 - 1 has exactly 64 bits and takes this path.
    if (nbits <= 64) {
        unsigned long long w = PyLong_AsUnsignedLongLong(value);
        if (w == static_cast<unsigned long long>(-1) && PyErr_Occurred()) pyglue::throw_current();
        words.push_back(w);
        return;
    }
    // Rounds the bit count up to whole words: 65 bits give 2 words, so a 16-byte buffer.
    const std::size_t n = (nbits + 63) / 64;
    std::vector<unsigned char> bytes(n * 8);
#if PY_VERSION_HEX >= 0x030D0000
    int rc = _PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(value), bytes.data(), bytes.size(), 1, 0, 1);
#else
    int rc = _PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(value), bytes.data(), bytes.size(), 1, 0);
#endif
    if (rc < 0) pyglue::throw_current();
    words.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::uint64_t w = 0;
        // Byte 8k is the least significant byte of word k, so the loop starts from byte 8k+7 and
        // shifts it up first.
        for (int b = 7; b >= 0; --b) w = (w << 8) | bytes[8 * k + static_cast<std::size_t>(b)];
        words[k] = w;
    }
    while (!words.empty() && words.back() == 0) words.pop_back();
}

void int_bits(PyObject* value, std::vector<std::uint64_t>& bits) {
    bits.clear();
    // Only an exact int takes the fast path; subclasses go through int_words.
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
        // A negative or overflowing value falls through to int_words, which reports the error or
        // handles the large value.
        if (!overflow && small >= 0) {
            for (auto w = static_cast<std::uint64_t>(small); w; w &= w - 1)
                bits.push_back(static_cast<std::uint64_t>(std::countr_zero(w)));
            return;
        }
    }
    std::vector<std::uint64_t> words;
    int_words(value, words);
    for (std::size_t k = 0; k < words.size(); ++k)
        for (std::uint64_t w = words[k]; w; w &= w - 1)
            bits.push_back((static_cast<std::uint64_t>(k) << 6) + static_cast<std::uint64_t>(std::countr_zero(w)));
}

py::object words_int(const std::uint64_t* words, std::size_t n) {
    while (n > 0 && words[n - 1] == 0) --n;
    if (n <= 1) return pyglue::steal(PyLong_FromUnsignedLongLong(n ? words[0] : 0));
    std::vector<unsigned char> bytes(n * 8);
    for (std::size_t k = 0; k < n; ++k)
        for (int b = 0; b < 8; ++b) bytes[8 * k + static_cast<std::size_t>(b)] = static_cast<unsigned char>(words[k] >> (8 * b));
    return pyglue::steal(_PyLong_FromByteArray(bytes.data(), bytes.size(), 1, 0));
}

double int_bytes(std::uint64_t bits) {
    // Example: bits 0 or 30 give 1 digit, 24+4 = 28 rounded up to 32 bytes; bits 61 give 3 digits,
    // 36 rounded up to 40.
    const double digits = std::max(1.0, std::ceil(static_cast<double>(bits) / 30.0));
    return 8.0 * std::ceil((24.0 + 4.0 * digits) / 8.0);
}

// 40 bytes of tuple head and one 8-byte pointer per operator: 4 operators give 72.
double tuple_bytes(std::size_t ops) { return 40.0 + 8.0 * static_cast<double>(ops); }

std::uint64_t spin_orbital_index(PyObject* integer, const char* argname) {
    int overflow = 0;
    long long p = PyLong_AsLongLongAndOverflow(integer, &overflow);
    // -1 with an error set means the object could not be read as an integer at all.
    if (p == -1 && PyErr_Occurred()) pyglue::throw_current();
    // Overflow, a negative value and one above kMaxSpinOrbital all raise the same range error, so
    // the caller never sizes a mask by them.
    if (overflow || p < 0 || static_cast<std::uint64_t>(p) > kMaxSpinOrbital)
        pyglue::raise_arg_range(integer, argname, 0, static_cast<long long>(kMaxSpinOrbital));
    return static_cast<std::uint64_t>(p);
}

py::object TermBuilder::term(const LadderString& ops) {
    py::object t = pyglue::steal(PyTuple_New(static_cast<Py_ssize_t>(ops.size())));
    for (std::size_t i = 0; i < ops.size(); ++i) {
        // try_emplace inserts an empty entry only for a code not seen before; `fresh` says its
        // pair tuple must still be built.
        auto [it, fresh] = pairs_.try_emplace(ops[i]);
        if (fresh) {
            // A code holds the mode in its upper bits and the action in bit 0: code 7 becomes (3,
            // 1).
            py::object mode = pyglue::steal(PyLong_FromUnsignedLongLong(ops[i] >> 1));
            py::object action = pyglue::steal(PyLong_FromLong(static_cast<long>(ops[i] & 1)));
            it->second = py::make_tuple(mode, action);
        }
        // PyTuple_SET_ITEM takes over a reference, so inc_ref gives the tuple its own while pairs_
        // keeps the cached one.
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), it->second.inc_ref().ptr());
    }
    return t;
}

}  // namespace velnor::majorana::py_conv
