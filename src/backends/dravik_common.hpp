// Shared tools of the GPU operator backend's parts (velnor.backends.dravik).
//
// The backend holds operators as `MajArrays`: three parallel one-dimensional arrays on one array
// module, lo and hi (uint64 mask words; bit m of lo is Majorana m, bit m of hi Majorana m + 64)
// and c (complex128 coefficients).  Array routines take the array module `xp` first (CuPy on the
// device, NumPy on the host) and use only operations both modules offer, so the whole backend
// runs on NumPy as well.  Members reach each other through the class or the instance they were
// called on (`call`), so subclasses and patched members are honoured.
#pragma once

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "backends/contract_core.hpp"
#include "pyglue/pyglue.hpp"
#include "support/ladder.hpp"

namespace dravik {

inline constexpr const char* kModule = "velnor.backends.dravik";
inline constexpr double kMergeTol = velnor::contract::kCut;        // merges and lowering keep magnitudes above this
inline constexpr double kColsTol = velnor::contract::kRealColsCut; // the real column map keeps values above this
using velnor::kMaxSpinOrbitals;  // spin-orbitals 0 to 63: 128 Majorana modes in two 64-bit words

// ---------------------------------------------------------------------------------------------
// The members

// getattr(obj, name)(args...): a member called through the instance or class it belongs to.
template <class... A>
py::object call(py::handle obj, const char* name, A&&... args) {
    return pyglue::attr(obj, name)(std::forward<A>(args)...);
}

// The native-route guard: the members a native route stands in for, as the module created the
// class.  The routes ask inherited_method(cls, name), so a subclass that leaves a member alone (one
// that only hands out another array module) keeps the route, and one that replaces it takes the
// route written through the class.  Only these are recorded: the guard's look-up is a linear scan.
inline constexpr const char* kGuardedMembers[] = {
    "_expand_fermionic", "_merge", "_maj_product", "_maj_product_broadcast", "_cuda_product",
    "_seg_sum_vals", "_or_reduce", "_set_bits128", "_popcount64"};
inline pyglue::Originals originals;

// An ordinary exception (of the Exception family): the only kind the backend ever catches.
inline bool ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ---------------------------------------------------------------------------------------------
// Array-module operations

py::object numpy();                                          // imported at every call
py::object u64(py::handle xp, py::handle value);             // xp.uint64(value)
py::object u64(py::handle xp, unsigned long long value);
py::object dtype(py::handle xp, const char* name);           // xp.<name>, e.g. "complex128"
py::object empty_of(py::handle xp, const char* type_name);   // xp.zeros(0, dtype=xp.<type_name>)
Py_ssize_t length(py::handle arr);                           // arr.shape[0]
// The host copy of an array: arr.get() when arr has `get` (a device array), else numpy.asarray(arr).
py::object host_copy(py::handle arr);
// The host copy of an array read directly: arr.get() when it has `get`, else arr itself.
py::object host_or_self(py::handle arr);
// Element-wise rich comparison (op: Py_EQ, Py_NE, Py_LE, ...) returning the array result.
py::object compare(py::handle a, py::handle b, int op);
// Python int of a value (int(x)).
py::object to_int(py::handle value);

// ---------------------------------------------------------------------------------------------
// MajArrays

struct Maj {
    py::object lo, hi, c;
    // lo, hi, c = triple (any object that unpacks into three values).
    static Maj unpack(py::handle triple);
    py::tuple tuple() const { return py::make_tuple(lo, hi, c); }
};

// The zero operator on xp: three arrays of length 0 (uint64, uint64, complex128).
Maj empty_maj(py::handle xp);

}  // namespace dravik
