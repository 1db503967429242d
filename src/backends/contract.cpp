#include "backends/contract.hpp"

#include <climits>
#include <cmath>
#include <string>

namespace velnor::contract {

long long count_arg(PyObject* obj, const char* argname) {
    py::object v = pyglue::int_arg(obj, argname);
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) pyglue::throw_current();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return r;
}

py::object body_cap_arg(PyObject* obj) { return pyglue::int_arg(obj, "max_body", /*allow_none=*/true); }

double theta_arg(PyObject* obj) { return pyglue::float_arg(obj, "theta"); }

void check_theta(double theta, const char* fn) {
    if (std::isfinite(theta)) return;
    py::object r = pyglue::steal(PyObject_Repr(pyglue::steal(PyFloat_FromDouble(theta)).ptr()));
    pyglue::raise(PyExc_ValueError, std::string(fn) + "(): theta must be a finite number, got " +
                                        PyUnicode_AsUTF8(r.ptr()));
}

void check_substeps(long long substeps, const char* fn) {
    if (substeps < 0)
        pyglue::raise(PyExc_ValueError, std::string(fn) + "(): substeps must not be negative, got " +
                                            std::to_string(substeps));
}

void series_out_of_memory(const char* fn, long long order, long long orders, long long terms, py::handle cause) {
    const std::string msg = "out of memory in " + std::string(fn) + "() at order " + std::to_string(order) + " of " +
                            std::to_string(orders) + " (" + std::to_string(terms) + " terms in the nested commutator)";
    if (cause) pyglue::raise_from(PyExc_MemoryError, msg, cause);
    pyglue::raise(PyExc_MemoryError, msg);
}

void check_operands(const char* fn, std::initializer_list<std::pair<const char*, PyObject*>> operands) {
    const std::string where = std::string(fn) + "()";
    for (const auto& [name, op] : operands) pyglue::check_finite_coefficients(op, where, name);
}

std::vector<pyglue::Param> similarity_transform_params() {
    using pyglue::arg;
    using pyglue::kwonly;
    return {arg("self"), arg("h"), arg("generator"), kwonly("n_comm"), kwonly("max_body")};
}

std::vector<pyglue::Param> rotate_single_params() {
    using pyglue::arg;
    using pyglue::kwonly;
    return {arg("self"), arg("h"), arg("generator"), arg("theta"), kwonly("max_body"),
            kwonly("substeps", py::int_(kDefaultSubsteps))};
}

}  // namespace velnor::contract
