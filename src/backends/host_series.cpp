/*
 * Runs the nested-commutator series that the host backends share, reaching the algebra only
 * through methods looked up on the backend object. Each order is formed through call_commutator
 * and capped through call_truncate (interned method names, vectorcall on self). NextOrder asks the
 * memory hook before an order is built, and order_out_of_memory turns a MemoryError or allocation
 * failure into the series' own error. similarity_series adds the capped nested commutators
 * weighted by 1/n!. rotate_substepped splits the angle into small rotations, each a truncated
 * exponential series accumulated into the running result and cut afterwards. cut, truncate_body
 * and add_scaled are the dict helpers both series use.
 */
#include "backends/host_series.hpp"
#include "pyglue/progress.hpp"
#include "support/interrupt.hpp"
#include "support/memory.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace velnor::host {

namespace {

using contract::kMaxOrders;
using contract::kOrderStop;
using contract::kSubstepKeep;

// Interned attribute names of the backend operations the series call.
PyObject* name_commutator() {
    // Interned once and kept for the life of the process; the method itself is still looked up on
    // each call.
    static PyObject* s = PyUnicode_InternFromString("commutator");
    return s;
}
PyObject* name_truncate_body() {
    static PyObject* s = PyUnicode_InternFromString("_truncate_body");
    return s;
}

py::object call_commutator(py::handle self, PyObject* cur, PyObject* generator) {
    // Only the method name is fixed, so an override on the object or its class is what runs.
    PyObject* args[] = {self.ptr(), cur, generator};
    return pyglue::steal(
        PyObject_VectorcallMethod(name_commutator(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object call_truncate(py::handle self, PyObject* op, PyObject* max_body, PyObject* name = name_truncate_body()) {
    PyObject* args[] = {self.ptr(), op, max_body};
    return pyglue::steal(PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// target[t] = target.get(t, 0.0) + prod, with the interpreter's arithmetic.
void accumulate(PyObject* target, PyObject* key, PyObject* prod, PyObject* zero) {
    // A null result with an error set is a real failure; a null result without one means the key
    // is absent, so zero stands in.
    PyObject* prev = PyDict_GetItemWithError(target, key);  // borrowed
    if (!prev) {
        if (PyErr_Occurred()) pyglue::throw_current();
        prev = zero;
    }
    // The interpreter's addition keeps the coefficient types the caller and the commutator
    // produce.
    py::object sum = pyglue::steal(PyNumber_Add(prev, prod));
    pyglue::check(PyDict_SetItem(target, key, sum.ptr()));
}

// The memory of the next order of a series, asked before it is formed: the backend's commutator
// may hold no accumulator that asks for itself (the reference backend's does not), and the series
// keeps what it forms in dicts.  The next nested commutator is taken to grow as the last one did
// (no less than the current size at the first order), and to cost velnor::memory::kSeriesBytesPerTerm
// a term; from velnor::memory::kCheckFrom terms on the memory hook answers.
class NextOrder {
public:
    // Example: sizes 100 then 300. The first call has no history, so growth is 1 and next is 100;
    // the second has growth 3, so next is 900. A shrinking order keeps growth at 1.
    void before(Py_ssize_t current) {
        const double now = static_cast<double>(std::max<Py_ssize_t>(current, 0));
        const double growth = last_ > 0 ? std::max(1.0, now / last_) : 1.0;
        last_ = now;
        const double next = now * growth;
        if (next >= static_cast<double>(velnor::memory::kCheckFrom))
            velnor::memory::require(next * velnor::memory::kSeriesBytesPerTerm, static_cast<std::size_t>(now));
    }

private:
    double last_ = 0.0;
};

Py_ssize_t length(py::handle op) {
    const Py_ssize_t n = PyObject_Length(op.ptr());
    // A failed length is cleared and answered as -1; NextOrder clamps it to 0.
    if (n < 0) PyErr_Clear();
    return n;
}

// A MemoryError of an order (the interpreter's, or the guard's refusal) as the series' own.
[[noreturn]] void order_out_of_memory(const char* fn, const std::string& where, py::handle cur) {
    try {
        // Rethrows the exception being handled, so this may only be called from inside a catch
        // block. Errors other than memory errors propagate unchanged.
        throw;
    } catch (py::error_already_set& e) {
        pyglue::Caught caught = pyglue::fetch(e);
        if (!caught.is(PyExc_MemoryError)) caught.reraise();
        contract::series_out_of_memory(fn, where, length(cur), caught.value);
    } catch (std::bad_alloc& e) {
        contract::series_out_of_memory(fn, where, length(cur), e);
    }
}

}  // namespace

py::object cut(py::handle op, double tol) {
    py::dict out;
    for (auto& [t, c] : pyglue::items(op))
        if (pyglue::abs_greater(c.ptr(), tol)) pyglue::check(PyDict_SetItem(out.ptr(), t.ptr(), c.ptr()));
    return out;
}

py::object truncate_body(PyObject* op, PyObject* max_body_arg) {
    py::object max_body = contract::body_cap_arg(max_body_arg);
    // None returns op itself rather than a copy, so callers may get their argument back.
    if (max_body.is_none()) return pyglue::borrow(op);
    int overflow = 0;
    long long mb = PyLong_AsLongLongAndOverflow(max_body.ptr(), &overflow);
    if (mb == -1 && PyErr_Occurred()) pyglue::throw_current();
    py::dict out;
    for (auto& [t, c] : pyglue::items(op)) {
        Py_ssize_t len = PyObject_Length(t.ptr());
        if (len < 0) pyglue::throw_current();
        // A cap beyond the range of long long keeps every term, and one below it keeps none. The
        // 128-bit product avoids overflow in mb*2: for example, mb 2 keeps terms of at most 4
        // ladder operators.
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
    // These are two separate copies: hbar accumulates the sum, and cur holds the current nested
    // commutator.
    py::object hbar = pyglue::new_dict(h);
    py::object cur = pyglue::new_dict(h);
    NextOrder next;
    pyglue::SeriesProgress told("similarity transform", contract::series_orders(n_comm));
    for (long long n = 1; n <= contract::series_orders(n_comm); ++n) {
        velnor::interrupt::check();
        try {
            next.before(length(cur));
            py::object comm = call_commutator(self, cur.ptr(), generator.ptr());
            // The cap applies at once, so the next order's commutator is built from the capped
            // operator.
            cur = call_truncate(self, comm.ptr(), max_body.ptr());
            told.order(n, length(cur));
            // Once a nested commutator is empty every later one is too: the series is exact here.
            if (!pyglue::check(PyObject_IsTrue(cur.ptr()))) break;
            contract::check_finite_series(cur, "similarity_transform", n, n_comm);
            // Example: order 2 adds ad²(h) scaled by 1/2.
            add_scaled(hbar, cur, contract::inverse_factorial(n));
        } catch (py::error_already_set&) {
            // A memory failure is reported with the order it happened in.
            order_out_of_memory("similarity_transform", contract::order_of(n, n_comm), cur);
        } catch (std::bad_alloc&) {
            order_out_of_memory("similarity_transform", contract::order_of(n, n_comm), cur);
        }
    }
    return hbar;
}

py::object rotate_substepped(py::handle self, py::handle h, py::handle generator, double theta,
                             py::handle max_body, long long substeps, const char* fn, const char* cap) {
    contract::check_theta(theta, fn);
    contract::check_substeps(substeps, fn);
    // Raised explicitly after the substep check, so zero fails the way a float division by zero
    // would.
    if (substeps == 0) pyglue::raise(PyExc_ZeroDivisionError, "float division by zero");
    substeps = contract::rotation_substeps(fn, theta, generator.ptr(), substeps);
    // Example: theta 0.3 with 3 substeps gives eps 0.1.
    const double eps = theta / static_cast<double>(substeps);
    const bool capped = !max_body.is_none();
    py::object cap_name = pyglue::steal(PyUnicode_InternFromString(cap));
    auto call_cap = [&](PyObject* op) { return call_truncate(self, op, max_body.ptr(), cap_name.ptr()); };

    py::object out = pyglue::new_dict(h);
    py::object zero = pyglue::steal(PyFloat_FromDouble(0.0));
    for (long long step = 0; step < substeps; ++step) {
        velnor::interrupt::check();
        // Each small rotation starts from the previous one's result.
        py::object cur = pyglue::new_dict(out);
        double fac = 1.0;
        NextOrder next;
        for (int n = 1; n <= kMaxOrders; ++n) {
            try {
                next.before(length(cur));
                cur = call_commutator(self, cur.ptr(), generator.ptr());
                // Finiteness is checked on every commutator, before the cap.
                contract::check_finite_rotation(cur, fn, theta);
                if (capped) cur = call_cap(cur.ptr());
            } catch (py::error_already_set&) {
                order_out_of_memory(fn, contract::substep_order(n, step + 1, substeps), cur);
            } catch (std::bad_alloc&) {
                order_out_of_memory(fn, contract::substep_order(n, step + 1, substeps), cur);
            }
            if (!pyglue::check(PyObject_IsTrue(cur.ptr()))) break;
            // fac is eps^n/n!. With eps 0.1 it is 0.1, then 0.005, then about 1.67e-4.
            fac = fac * (eps / n);
            py::object pyfac = pyglue::steal(PyFloat_FromDouble(fac));
            double added = 0.0;
            for (auto& [t, c] : pyglue::items(cur)) {
                py::object prod = pyglue::steal(PyNumber_Multiply(pyfac.ptr(), c.ptr()));
                accumulate(out.ptr(), t.ptr(), prod.ptr(), zero.ptr());
                added += pyglue::abs_double(prod.ptr());
            }
            // The summed magnitude of what this order added decides whether the series stops.
            if (added < kOrderStop) break;
        }
        contract::check_finite_rotation(out, fn, theta);
        // Values are kept as they are and only small entries are dropped.
        out = cut(out, kSubstepKeep);
    }
    // The named cap is always called, even when max_body is None, so a backend's cap method sees
    // the final result.
    return call_cap(out.ptr());
}

}  // namespace velnor::host
