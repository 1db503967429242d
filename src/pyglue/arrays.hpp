// NumPy arrays seen from C++: kind checks, strided views of their storage, and new arrays made
// from C++ vectors.  For modules that read arrays natively when they are of the expected kind and
// otherwise go through NumPy operations (so that an unusual array behaves as NumPy makes it).
#pragma once

#include "pyglue/pyglue.hpp"

#include <pybind11/numpy.h>

#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace pyglue {

inline bool is_array(py::handle o) { return py::isinstance<py::array>(o); }

// The dtype's byte order is the machine's.
inline bool native_order(const py::dtype& dt) {
    const char b = dt.byteorder();
    return b == '=' || b == '|' || b == (std::endian::native == std::endian::little ? '<' : '>');
}
// Elements of kind `kind` ('i', 'f', 'c') and `size` bytes, in the machine's byte order.
inline bool has_kind(const py::array& a, char kind, py::ssize_t size) {
    py::dtype dt = a.dtype();
    return dt.kind() == kind && dt.itemsize() == size && native_order(dt);
}
inline bool aligned(const py::array& a) { return (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0; }

// A strided view of a one-dimensional int64 array (stride in elements).
struct Int64Vector {
    const std::int64_t* data = nullptr;
    std::ptrdiff_t stride = 1;
    std::size_t n = 0;
};

// The view of a one-dimensional, aligned int64 array; nullopt for anything else.
inline std::optional<Int64Vector> int64_vector(py::handle obj) {
    if (!is_array(obj)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1 || !has_kind(a, 'i', 8) || !aligned(a) || a.strides(0) % 8 != 0) return std::nullopt;
    return Int64Vector{static_cast<const std::int64_t*>(a.data()), a.strides(0) / 8, static_cast<std::size_t>(a.shape(0))};
}

// A one-dimensional, aligned array of complex or real doubles, copied as complex numbers
// C{re, im}; nullopt for anything else.
template <class C>
std::optional<std::vector<C>> complex_vector(py::handle obj) {
    if (!is_array(obj)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1 || !aligned(a)) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(a.shape(0));
    std::vector<C> out(n);
    const char* base = static_cast<const char*>(a.data());
    const py::ssize_t stride = a.strides(0);
    if (has_kind(a, 'c', 16)) {
        for (std::size_t i = 0; i < n; ++i) {
            const double* p = reinterpret_cast<const double*>(base + static_cast<py::ssize_t>(i) * stride);
            out[i] = C{p[0], p[1]};
        }
    } else if (has_kind(a, 'f', 8)) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = C{*reinterpret_cast<const double*>(base + static_cast<py::ssize_t>(i) * stride), 0.0};
    } else {
        return std::nullopt;
    }
    return out;
}

// A new int64 array holding `v`.
inline py::array int64_array(const std::vector<std::int64_t>& v) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(std::int64_t));
    return a;
}

// A new complex128 array holding `v` (C laid out as two doubles, real part first).
template <class C>
py::array complex_array(const std::vector<C>& v) {
    static_assert(sizeof(C) == sizeof(std::complex<double>));
    py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(static_cast<void*>(a.mutable_data()), v.data(), v.size() * sizeof(C));
    return a;
}

}  // namespace pyglue
