// Array routines of `Dravik`: the device test and the array module, bit utilities, the Majorana
// product and merge, expansion of fermionic operators into Majorana arrays and their lowering,
// body truncation and the real Majorana column map.
#include <Python.h>

#include "backends/dravik_common.hpp"
#include "backends/dravik_kernel.hpp"
#include "backends/dravik_parts.hpp"

namespace dravik {
namespace {

using pyglue::arg;
using pyglue::Args;

// ---------------------------------------------------------------------------------------------
// Device test and array module

// CuPy loads and reports at least one CUDA device; any ordinary failure answers false.
py::object available() {
    try {
        py::object cupy = pyglue::import("cupy");
        py::object count = pyglue::attr(pyglue::attr(pyglue::attr(cupy, "cuda"), "runtime"), "getDeviceCount")();
        return compare(count, py::int_(0), Py_GT);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        return py::bool_(false);
    }
}

}  // namespace

void array_members(MemberMap& m) {
    m["available"] = instance_member("available", {arg("self")}, [](Args) { return available(); },
                                     "Whether CuPy loads and at least one CUDA device is visible; any failure of "
                                     "the probe answers False.  Probed afresh at every call.");
    m["_xp"] = static_member("_xp", {}, [](Args) { return pyglue::import("cupy"); },
                             "The array module of the device operations: CuPy (no NumPy fallback).");
    kernel_members(m);
}

}  // namespace dravik
