// Short spellings of the Python operations that the modules make on library objects.
#pragma once

#include "pyglue/pyglue.hpp"

#include <pybind11/numpy.h>

#include <string>

namespace pyglue::ops {

// Looks up obj[key] with the C string turned into a Python str first; steal takes ownership of the
// new reference that PyObject_GetItem returns.
inline py::object item(py::handle obj, const char* key) {
    return pyglue::steal(PyObject_GetItem(obj.ptr(), py::str(key).ptr()));
}
inline py::object item(py::handle obj, py::handle key) {
    return pyglue::steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}
// obj[key] = value
inline void set_item(py::handle obj, py::handle key, py::handle value) {
    pyglue::check(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
}
// These call the same number protocol as Python's operators, so a + b can fall back to b's
// __radd__, and numpy arrays broadcast as they would in Python.
inline py::object add(py::handle a, py::handle b) { return pyglue::steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return pyglue::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return pyglue::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object neg(py::handle a) { return pyglue::steal(PyNumber_Negative(a.ptr())); }
inline py::object floordiv(py::handle a, py::handle b) {
    return pyglue::steal(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
inline py::object matmul(py::handle a, py::handle b) {
    return pyglue::steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
}
inline py::object to_float(py::handle a) { return pyglue::steal(PyNumber_Float(a.ptr())); }
inline py::object py_int(long long v) { return pyglue::steal(PyLong_FromLongLong(v)); }
// PyObject_RichCompareBool gives 1 for equal, 0 for unequal and -1 on error; the result goes
// through check before it is compared with zero.
inline bool equals(py::handle a, const char* text) {
    return pyglue::check(PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ)) != 0;
}
inline bool equals(py::handle a, int v) {
    return pyglue::check(PyObject_RichCompareBool(a.ptr(), py_int(v).ptr(), Py_EQ)) != 0;
}
// `range(lo, hi)`
inline py::object range(py::handle lo, py::handle hi) {
    // Calls the range type itself with both bounds, as Python's range(lo, hi) does.
    return pyglue::steal(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyRange_Type), lo.ptr(), hi.ptr(), nullptr));
}
// An integer count as a C++ value (TypeError for a non-integer, OverflowError when too large).
inline long long as_count(py::handle obj) {
    // PyNumber_Index accepts anything with __index__ and refuses floats, so numpy.int64(3) gives 3
    // while 3.0 raises TypeError.
    py::object idx = pyglue::steal(PyNumber_Index(obj.ptr()));
    long long v = PyLong_AsLongLong(idx.ptr());
    // -1 is also a valid count, so only a pending Python error marks a failure: as_count(-1)
    // returns -1 without raising.
    if (v == -1 && PyErr_Occurred()) pyglue::throw_current();
    return v;
}
inline std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }
// Set `obj.name = value`.
inline void set_attr(py::handle obj, const char* name, py::handle value) {
    pyglue::check(PyObject_SetAttrString(obj.ptr(), name, value.ptr()));
}

using Float64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The storage of a writable, C-contiguous float64 array of `size` elements (one made with
// numpy.zeros / numpy.eye), for filling it in place.
inline double* float64_storage(py::handle obj, py::ssize_t size) {
    // The array is tested without converting it, since filling a converted copy would leave the
    // caller's array untouched.
    if (!py::array_t<double, py::array::c_style>::check_(obj))
        pyglue::raise(PyExc_TypeError, "expected a C-contiguous float64 array, got " +
                                           std::string(Py_TYPE(obj.ptr())->tp_name));
    // Borrowed: the caller keeps ownership, and the pointer returned stays valid only while obj is
    // alive.
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.size() != size) pyglue::raise(PyExc_ValueError, "array of " + std::to_string(a.size()) +
                                                              " elements where " + std::to_string(size) +
                                                              " were expected");
    // pybind11's mutable_data throws when the array is not writeable.
    return static_cast<double*>(a.mutable_data());
}

// The values of an array-like as a C-ordered float64 array of `size` elements.
inline Float64 float64_values(py::handle obj, py::ssize_t size) {
    // Because of forcecast, a list of ints or a float32 array becomes a new float64 copy; a null
    // result means the conversion failed and a Python error is set.
    Float64 a = Float64::ensure(obj);
    if (!a) pyglue::throw_current();
    // Only the total element count is checked, not the shape: a 2x3 array passes where 6 elements
    // are expected.
    if (a.size() != size) pyglue::raise(PyExc_ValueError, "array of " + std::to_string(a.size()) +
                                                              " elements where " + std::to_string(size) +
                                                              " were expected");
    return a;
}

}  // namespace pyglue::ops
