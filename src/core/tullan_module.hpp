// What the files of the module velnor.core.tullan share: tullan.cpp (the module, its native
// routes and tullanate) and tullan_generic.cpp (the same algorithms on NumPy operations and on
// calls of the module's attributes).  Not for other modules.
#pragma once

#include "core/tullan_core.hpp"
#include "downfold/majorana_py.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/pyops.hpp"

#include <cstdint>

namespace velnor::tullan_module {

namespace mj = velnor::majorana;
namespace conv = velnor::majorana::py_conv;
namespace tc = velnor::tullan;
using tc::Complex;

// Majorana modes an active monomial may use natively: spin-orbital 63 does not fit a signed
// 64-bit determinant.
constexpr std::uint64_t kActiveModes = 126;

// NumPy and the two dtypes the generic routes build arrays with, as bound at load.
struct NumpyRefs {
    PyObject* np = nullptr;
    PyObject* int64 = nullptr;       // np.int64
    PyObject* complex128 = nullptr;  // np.complex128
};
extern NumpyRefs g;

using pyglue::module_attr;

inline py::object np() { return pyglue::borrow(g.np); }
inline bool truthy(py::handle o) { return pyglue::check(PyObject_IsTrue(o.ptr())) == 1; }
inline py::object complex_type() { return pyglue::borrow(reinterpret_cast<PyObject*>(&PyComplex_Type)); }
inline py::object complex_of(PyObject* v) { return pyglue::steal(PyObject_CallOneArg(complex_type().ptr(), v)); }
inline py::object to_py(Complex z) { return conv::to_py(z); }
using pyglue::ops::item;
using pyglue::ops::py_int;
inline Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) pyglue::throw_current();
    return n;
}

// ---------------------------------------------------------------------------------------------
// Generic routes (tullan_generic.cpp)

// The parallel bit count of _popcount_i64 written on the object's own operators.
py::object popcount_ops(py::object a);
// _SparsePos lookup of `arr` in the ascending array `d` of `n` entries by sorted search.
py::object sparse_pos_lookup_ops(py::handle arr, py::handle d, py::handle n);
// _gamma_action on NumPy operations and the module's _bits and _popcount_i64.
py::object gamma_action_ops(py::handle mask, py::handle dets, py::handle amp);
// The empty nd x nd complex CSR matrix.
py::object zero_sparse(py::handle sp, Py_ssize_t nd);
// 0.5 (H + H^dagger) of the coordinate matrix, duplicates summed, as compressed sparse rows.
py::object hermitised(py::handle sp, Py_ssize_t nd, py::handle rows, py::handle cols, py::handle vals);
// _build_active_sparse on NumPy operations and the module's _bits and _gamma_action.
py::object build_ops(py::handle active, py::handle dets, py::handle pos, Py_ssize_t nd, py::handle sp);
// _gamma_expect on NumPy operations and the module's _bits and _gamma_action.
py::object gamma_expect_ops(py::handle mask, py::handle psi, py::handle dets, py::handle pos);

}  // namespace velnor::tullan_module
