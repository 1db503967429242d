// Reading a doubles amplitude array t2[i, j, a, b] (occupied i, j; virtual a, b) as the
// amplitude module returns it, for the method modules that loop over every element.
//
// The shape is read as Python reads it (`n_occ, _, n_vir, _ = t2.shape`, with the unpacking
// errors of a compiled module) and every element as `float(t2[i, j, a, b])`.  An exact NumPy
// float64 array large enough for the loop is read from its buffer instead, which gives the same
// doubles without a Python call per element; anything else (a subclass, another dtype, a
// sequence with a shape) goes through item access.
#pragma once

#include "pyglue/pyglue.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>

namespace method_kit {

class AmplitudeArray {
public:
    // `numpy` is the NumPy module (its ndarray type decides the buffer route).
    AmplitudeArray(py::handle t2, py::handle numpy) : t2_(pyglue::borrow(t2.ptr())) {
        py::object shape[4];
        pyglue::unpack(pyglue::attr(t2_, "shape").ptr(), 4, shape);
        n_occ_ = pyglue::index_value(shape[0].ptr());
        n_vir_ = pyglue::index_value(shape[2].ptr());
        py::object ndarray = pyglue::attr(numpy, "ndarray");
        if (Py_TYPE(t2_.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr())) return;
        auto arr = py::reinterpret_borrow<py::array>(t2_);
        if (arr.ndim() != 4 || !arr.dtype().is(py::dtype::of<double>())) return;
        if (arr.shape(0) != n_occ_ || arr.shape(1) < n_occ_ || arr.shape(2) != n_vir_ || arr.shape(3) < n_vir_)
            return;
        data_ = static_cast<const char*>(arr.data());
        for (int d = 0; d < 4; ++d) stride_[d] = arr.strides(d);
    }

    long long n_occ() const { return n_occ_; }
    long long n_vir() const { return n_vir_; }

    // float(t2[i, j, a, b])
    double at(long long i, long long j, long long a, long long b) const {
        if (data_) {
            double v;
            std::memcpy(&v, data_ + i * stride_[0] + j * stride_[1] + a * stride_[2] + b * stride_[3], sizeof v);
            return v;
        }
        py::object key = py::make_tuple(i, j, a, b);
        py::object item = pyglue::steal(PyObject_GetItem(t2_.ptr(), key.ptr()));
        double v = PyFloat_AsDouble(item.ptr());
        if (v == -1.0 && PyErr_Occurred()) pyglue::throw_current();
        return v;
    }

private:
    py::object t2_;
    long long n_occ_ = 0, n_vir_ = 0;
    const char* data_ = nullptr;
    py::ssize_t stride_[4] = {0, 0, 0, 0};
};

}  // namespace method_kit
