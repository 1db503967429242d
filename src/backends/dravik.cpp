// velnor.backends.dravik: the GPU operator backend `Dravik` (backend keyword value "gpu").
//
// Operators live as bit-packed Majorana sums (MajArrays, dravik_common.hpp) on the array module
// CuPy; products run in a run-time compiled CUDA kernel (dravik_kernel.cpp) or in an array-
// broadcast product (dravik_arrays.cpp).  Loading the module binds `math`, `Iterable`, the base's
// `Backend` and `FermionOp`, `_TOL`, `_MAJ_CUDA_SRC` and the class, and nothing else: CuPy and NumPy
// are imported inside the members that use them, no device is touched and no environment
// variable is read.
//
// The class is created through the base's metaclass from the members that the part files add
// (dravik_parts.hpp), in the order of kMemberOrder.
#include <Python.h>

#include "backends/dravik_common.hpp"
#include "backends/dravik_kernel.hpp"
#include "backends/dravik_parts.hpp"

namespace {

constexpr double kClassifyTol = 1e-10;  // _TOL: the rotation-frequency classification tolerance

// The class body, in order.  "name" and "_cuda_product_fn" are the two class-level values.
constexpr const char* kMemberOrder[] = {
    "name",
    "_cuda_product_fn",
    "available",
    "_xp",
    "_popcount64",
    "_or_reduce",
    "_set_bits128",
    "_cuda_product",
    "_maj_product",
    "_maj_product_broadcast",
    "_seg_sum_vals",
    "_merge",
    "_commutator_maj",
    "_expand_fermionic",
    "_to_maj",
    "_from_maj",
    "_n_orb_of",
    "multiply",
    "commutator",
    "normal_order",
    "_truncate_body_maj",
    "_truncate_body_fermionic",
    "similarity_transform",
    "_alpha_per_monomial",
    "rotate_single",
    "_commutator_tagged",
    "_hf_value_per_monomial",
    "_np_popcount",
    "_real_cols_from_maj",
    "majorana_real_cols",
    "hf_expectation",
    "gradient",
    "optimal_theta",
};

void module_body(py::module_ m) {
    py::object globals = pyglue::attr(m, "__dict__");
    m.attr("math") = pyglue::import("math");
    m.attr("Iterable") = pyglue::attr(pyglue::import("typing"), "Iterable");
    py::object backend = pyglue::import_from(globals, "base", "Backend", 1);
    m.attr("Backend") = backend;
    m.attr("FermionOp") = pyglue::import_from(globals, "base", "FermionOp", 1);
    m.attr("_TOL") = py::float_(kClassifyTol);
    m.attr("_MAJ_CUDA_SRC") = py::str(dravik::kMajCudaSource);

    velnor::contract::ClassBody body(dravik::kModule, "Dravik");
    body.value("name", py::str("gpu"));
    body.value("_cuda_product_fn", py::none());
    dravik::array_members(body);
    dravik::kernel_members(body);
    dravik::operation_members(body);
    py::object cls = body.make_class(backend, "Operator algebra on a CuPy bit-packed Majorana kernel (NVIDIA GPU).",
                                     kMemberOrder);
    dravik::originals.bind(pyglue::this_module_state());
    for (const char* name : dravik::kGuardedMembers) dravik::originals.keep_method(cls, name);
    m.attr("Dravik") = cls;
}

}  // namespace

VELNOR_MODULE(dravik, "velnor.backends.dravik",
              "GPU operator backend: the operator-backend contract on bit-packed Majorana sums in CuPy "
              "device arrays (keyword value \"gpu\").",
              module_body)

namespace dravik {

// ---------------------------------------------------------------------------------------------
// Array-module operations

py::object numpy() { return pyglue::import("numpy"); }

py::object u64(py::handle xp, py::handle value) { return pyglue::attr(xp, "uint64")(value); }

py::object u64(py::handle xp, unsigned long long value) {
    return u64(xp, pyglue::steal(PyLong_FromUnsignedLongLong(value)));
}

py::object dtype(py::handle xp, const char* name) { return pyglue::attr(xp, name); }

py::object empty_of(py::handle xp, const char* type_name) {
    return pyglue::attr(xp, "zeros")(0, py::arg("dtype") = dtype(xp, type_name));
}

Py_ssize_t length(py::handle arr) {
    py::object shape = pyglue::attr(arr, "shape");
    py::object first = pyglue::steal(PySequence_GetItem(shape.ptr(), 0));
    Py_ssize_t n = PyNumber_AsSsize_t(first.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) pyglue::throw_current();
    return n;
}

namespace {
// arr.get as `hasattr` finds it (only an AttributeError means "absent"), or an empty object.
py::object get_attr(py::handle arr) {
    PyObject* f = PyObject_GetAttrString(arr.ptr(), "get");
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::throw_current();
        PyErr_Clear();
        return py::object();
    }
    return pyglue::steal(f);
}
}  // namespace

py::object host_or_self(py::handle arr) {
    if (py::object get = get_attr(arr)) return get();
    return pyglue::borrow(arr.ptr());
}

py::object host_copy(py::handle arr) {
    if (py::object get = get_attr(arr)) return get();
    return pyglue::attr(numpy(), "asarray")(arr);
}

py::object compare(py::handle a, py::handle b, int op) { return pyglue::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

py::object to_int(py::handle value) { return pyglue::steal(PyNumber_Long(value.ptr())); }

Maj Maj::unpack(py::handle triple) {
    py::object v[3];
    pyglue::unpack(triple.ptr(), 3, v);
    return Maj{v[0], v[1], v[2]};
}

Maj empty_maj(py::handle xp) { return Maj{empty_of(xp, "uint64"), empty_of(xp, "uint64"), empty_of(xp, "complex128")}; }

}  // namespace dravik
