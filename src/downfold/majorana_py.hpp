// Conversions between the interpreter's objects and the Majorana core: masks (unbounded integers)
// to and from words, operator mappings to ladder-term lists, ladder strings to term tuples.
#pragma once

#include "downfold/majorana_core.hpp"
#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace velnor::majorana::py_conv {

inline Complex to_core(Py_complex z) { return Complex{z.real, z.imag}; }
py::object to_py(Complex z);

// An argument declared as a Majorana mask: any number converted to an integer ("incorrect type"
// error naming `argname` otherwise); a negative value is refused with a ValueError.
py::object mask_arg(PyObject* obj, const char* argname);

// Words (least significant first, no trailing zero words) of a non-negative exact integer.
void int_words(PyObject* value, std::vector<std::uint64_t>& words);
// Ascending set-bit positions of a non-negative exact integer.
void int_bits(PyObject* value, std::vector<std::uint64_t>& bits);
// The integer of the given words.
py::object words_int(const std::uint64_t* words, std::size_t n);

template <class M>
py::object mask_int(const M& m) {
    std::uint64_t buf[2];
    return words_int(words_of(m, buf), m.size());
}

// Bytes of the objects of the dicts this module returns, for the memory guard: an entry's share
// of a dict's table (grown by resizes that hold the old table and the new one at once), a float
// and a complex number, the int of a mask of up to `bits` bits (a 24-byte head and 4 bytes per 30
// bits, in 8-byte steps), a term tuple of `ops` operators (its pair tuples shared).
inline constexpr double kDictEntryBytes = 80, kFloatBytes = 24, kComplexBytes = 32;
double int_bytes(std::uint64_t bits);
double tuple_bytes(std::size_t ops);

// Reads a spin-orbital index (an exact int) for a mask, before any mask is sized by it: an index
// outside 0..kMaxSpinOrbital, a negative one included, is the range error naming `argname` and
// the range.
std::uint64_t spin_orbital_index(PyObject* integer, const char* argname);

// Builds the term tuples ((mode, action), ...) of ladder strings, sharing the pair tuples.
class TermBuilder {
public:
    py::object term(const LadderString& ops);

private:
    std::unordered_map<std::uint64_t, py::object> pairs_;
};

// Translates the exceptions the core may throw into the interpreter's: the overflow of a
// modulus, and, when a `stage` is named, running out of memory as a MemoryError "<stage>: out of
// memory" (else the interpreter's bare MemoryError), the memory guard's refusal as its cause.
template <class F>
decltype(auto) guarded(F&& f, const char* stage = nullptr) {
    try {
        return f();
    } catch (const std::overflow_error& e) {
        pyglue::raise(PyExc_OverflowError, e.what());
    } catch (const std::bad_alloc& e) {
        if (!stage) throw;
        pyglue::raise_out_of_memory(std::string(stage) + ": out of memory", e);
    }
}

}  // namespace velnor::majorana::py_conv
