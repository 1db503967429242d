#include "backends/host_series.hpp"

#include <array>
#include <climits>
#include <cmath>
#include <string>

namespace velnor::host {

namespace {

constexpr int kMaxOrders = 23;             // nested commutators per small rotation
constexpr double kOrderStop = 1e-14;       // a small rotation ends after an order adding less
constexpr double kSubstepKeep = 1e-13;     // entries of larger magnitude survive a small rotation

// Interned attribute names of the backend operations the series call.
PyObject* name_commutator() {
    static PyObject* s = PyUnicode_InternFromString("commutator");
    return s;
}
PyObject* name_truncate_body() {
    static PyObject* s = PyUnicode_InternFromString("_truncate_body");
    return s;
}

py::object call_commutator(py::handle self, PyObject* cur, PyObject* generator) {
    PyObject* args[] = {self.ptr(), cur, generator};
    return pyglue::steal(
        PyObject_VectorcallMethod(name_commutator(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object call_truncate(py::handle self, PyObject* op, PyObject* max_body) {
    PyObject* args[] = {self.ptr(), op, max_body};
    return pyglue::steal(
        PyObject_VectorcallMethod(name_truncate_body(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// target[t] = target.get(t, 0.0) + prod, with the interpreter's arithmetic.
void accumulate(PyObject* target, PyObject* key, PyObject* prod, PyObject* zero) {
    PyObject* prev = PyDict_GetItemWithError(target, key);  // borrowed
    if (!prev) {
        if (PyErr_Occurred()) pyglue::throw_current();
        prev = zero;
    }
    py::object sum = pyglue::steal(PyNumber_Add(prev, prod));
    pyglue::check(PyDict_SetItem(target, key, sum.ptr()));
}

}  // namespace

double inverse_factorial(long long n) {
    // 1.0 / float(math.factorial(n)) for n <= 170: the factorial is formed exactly as a Python
    // integer and rounded once to the nearest double.
    static const std::array<double, 171> table = [] {
        std::array<double, 171> t{};
        py::object f = pyglue::steal(PyLong_FromLong(1));
        t[0] = 1.0;
        for (long k = 1; k <= 170; ++k) {
            py::object kk = pyglue::steal(PyLong_FromLong(k));
            f = pyglue::steal(PyNumber_Multiply(f.ptr(), kk.ptr()));
            double d = PyLong_AsDouble(f.ptr());
            if (d == -1.0 && PyErr_Occurred()) pyglue::throw_current();
            t[static_cast<size_t>(k)] = 1.0 / d;
        }
        return t;
    }();
    if (n < 0) return 1.0;
    if (n > 170) return 0.0;
    return table[static_cast<size_t>(n)];
}

py::object cut(py::handle op, double tol) {
    py::dict out;
    for (auto& [t, c] : pyglue::items(op))
        if (pyglue::abs_greater(c.ptr(), tol)) pyglue::check(PyDict_SetItem(out.ptr(), t.ptr(), c.ptr()));
    return out;
}

py::object truncate_body(PyObject* op, PyObject* max_body_arg) {
    py::object max_body = pyglue::int_arg(max_body_arg, "max_body", /*allow_none=*/true);
    if (max_body.is_none()) return pyglue::borrow(op);
    int overflow = 0;
    long long mb = PyLong_AsLongLongAndOverflow(max_body.ptr(), &overflow);
    if (mb == -1 && PyErr_Occurred()) pyglue::throw_current();
    py::dict out;
    for (auto& [t, c] : pyglue::items(op)) {
        Py_ssize_t len = PyObject_Length(t.ptr());
        if (len < 0) pyglue::throw_current();
        bool keep = overflow > 0 ? true
                    : overflow < 0 ? false
                                   : static_cast<__int128>(len) <= static_cast<__int128>(mb) * 2;
        if (keep) pyglue::check(PyDict_SetItem(out.ptr(), t.ptr(), c.ptr()));
    }
    return out;
}

void add_scaled(py::handle target, py::handle op, double weight) {
    py::object w = pyglue::steal(PyFloat_FromDouble(weight));
    py::object zero = pyglue::steal(PyFloat_FromDouble(0.0));
    for (auto& [t, c] : pyglue::items(op)) {
        py::object prod = pyglue::steal(PyNumber_Multiply(w.ptr(), c.ptr()));
        accumulate(target.ptr(), t.ptr(), prod.ptr(), zero.ptr());
    }
}

py::object similarity_series(py::handle self, py::handle h, py::handle generator, long long n_comm,
                             py::handle max_body) {
    py::object hbar = pyglue::new_dict(h);
    py::object cur = pyglue::new_dict(h);
    for (long long n = 1; n <= n_comm; ++n) {
        py::object comm = call_commutator(self, cur.ptr(), generator.ptr());
        cur = call_truncate(self, comm.ptr(), max_body.ptr());
        add_scaled(hbar, cur, inverse_factorial(n));
    }
    return hbar;
}

void check_theta(double theta, const char* fn) {
    if (std::isfinite(theta)) return;
    py::object r = pyglue::steal(PyObject_Repr(pyglue::steal(PyFloat_FromDouble(theta)).ptr()));
    pyglue::raise(PyExc_ValueError, std::string(fn) + "(): theta must be a finite number, got " +
                                        PyUnicode_AsUTF8(r.ptr()));
}

py::object rotate_substepped(py::handle self, py::handle h, py::handle generator, double theta,
                             py::handle max_body, long long substeps, const char* fn) {
    check_theta(theta, fn);
    if (substeps < 0)
        pyglue::raise(PyExc_ValueError, std::string(fn) + "(): substeps must not be negative, got " +
                                            std::to_string(substeps));
    if (substeps == 0) pyglue::raise(PyExc_ZeroDivisionError, "float division by zero");
    const double eps = theta / static_cast<double>(substeps);
    const bool capped = !max_body.is_none();

    py::object out = pyglue::new_dict(h);
    py::object zero = pyglue::steal(PyFloat_FromDouble(0.0));
    for (long long step = 0; step < substeps; ++step) {
        py::object cur = pyglue::new_dict(out);
        double fac = 1.0;
        for (int n = 1; n <= kMaxOrders; ++n) {
            cur = call_commutator(self, cur.ptr(), generator.ptr());
            if (capped) cur = call_truncate(self, cur.ptr(), max_body.ptr());
            if (!pyglue::check(PyObject_IsTrue(cur.ptr()))) break;
            fac = fac * (eps / n);
            py::object pyfac = pyglue::steal(PyFloat_FromDouble(fac));
            double added = 0.0;
            for (auto& [t, c] : pyglue::items(cur)) {
                py::object prod = pyglue::steal(PyNumber_Multiply(pyfac.ptr(), c.ptr()));
                accumulate(out.ptr(), t.ptr(), prod.ptr(), zero.ptr());
                added += pyglue::abs_double(prod.ptr());
            }
            if (added < kOrderStop) break;
        }
        out = cut(out, kSubstepKeep);
    }
    return call_truncate(self, out.ptr(), max_body.ptr());
}

long long count_arg(PyObject* obj, const char* argname) {
    py::object v = pyglue::int_arg(obj, argname);
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) pyglue::throw_current();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return r;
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

}  // namespace velnor::host
