// Progress of a run, told to whoever listens.
//
// The driver sets `velnor.progress.hook` to a callable of one text for the length of a run; the
// compiled modules hand it one line per finished stage (mean field, active space, each method
// step, each order of a similarity transform's commutator series and the quarters of a long one,
// each exact solve).  With no listener (the hook None, the module absent) nothing is formatted and
// nothing is called, so a caller that does not ask pays one attribute lookup.
#pragma once

#include "pyglue/pyglue.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace pyglue {

// getattr(velnor.progress, name), or None while that module is not loaded or has no such
// attribute.  Looked up at every call, so a test or the driver can set it at will.
inline py::object progress_attr(const char* name) {
    PyObject* module = PyImport_GetModule(py::str("velnor.progress").ptr());
    if (!module) {
        if (PyErr_Occurred()) throw_current();
        return py::none();
    }
    py::object owned = steal(module);
    PyObject* value = PyObject_GetAttrString(owned.ptr(), name);
    if (!value) {
        PyErr_Clear();
        return py::none();
    }
    return steal(value);
}

// The listener, or None.
inline py::object progress_hook() { return progress_attr("hook"); }

// Hand `line` to the listener, if there is one.
inline void progress(const py::object& hook, const std::string& line) {
    if (!hook.is_none()) steal(PyObject_CallOneArg(hook.ptr(), py::str(line).ptr()));
}

// The orders of one nested-commutator series, one line each as it is formed:
//     "<what> order k of n: T terms, t s"
// (T the terms of that order's nested commutator, t the seconds the order took).  A series of a
// large operator spends minutes on its last orders, so each is told rather than the series alone.
// One order can itself take minutes (its first, from the whole Hamiltonian): the loop that forms
// it from the terms of the order before, told of them by `begin`, asks `at_mark` as it goes
// through them and calls `part` at each quarter, which tells
//     "<what> order k of n: P% formed, t s"
// (t the seconds since the order began) once the series has said nothing for
// `velnor.progress.PART_AFTER` seconds, so a short order stays one line and a long one is never
// silent for more than about a quarter of its time.  With no listener nothing is formatted, no
// quarter is marked and the clock is read only when the series starts.
class SeriesProgress {
public:
    SeriesProgress(const char* what, long long orders)
        : hook_(progress_hook()), what_(what), orders_(orders), last_(now()), told_at_(last_) {
        if (hook_.is_none()) return;
        const py::object after = progress_attr("PART_AFTER");
        if (after.is_none()) return;
        part_after_ = PyFloat_AsDouble(after.ptr());
        if (part_after_ == -1.0 && PyErr_Occurred()) throw_current();
    }

    // Order k is formed from `total` terms.
    void begin(long long k, long long total) {
        k_ = k;
        total_ = total;
        quarter_ = 1;
        next_ = hook_.is_none() || total < kParts ? -1 : total / kParts;
    }

    // Whether the loop forming the order, `done` terms through, has reached its next mark.
    bool at_mark(long long done) const noexcept { return done == next_; }

    // The loop has reached its next mark.
    void part() {
        const auto t = now();
        if (std::chrono::duration<double>(t - told_at_).count() >= part_after_) {
            char buf[96];
            std::snprintf(buf, sizeof buf, " order %lld of %lld: %d%% formed, %.1f s", k_, orders_,
                          100 * quarter_ / kParts, std::chrono::duration<double>(t - last_).count());
            told_at_ = t;
            progress(hook_, what_ + buf);
        }
        ++quarter_;
        next_ = quarter_ < kParts ? total_ * quarter_ / kParts : -1;
    }

    // Order k is formed and has `terms` terms.
    void order(long long k, long long terms) {
        next_ = -1;
        if (hook_.is_none()) return;
        const auto t = now();
        char buf[96];
        std::snprintf(buf, sizeof buf, " order %lld of %lld: %lld terms, %.1f s", k, orders_, terms,
                      std::chrono::duration<double>(t - last_).count());
        last_ = told_at_ = t;
        progress(hook_, what_ + buf);
    }

private:
    static constexpr int kParts = 4;

    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

    py::object hook_;
    std::string what_;
    long long orders_;
    std::chrono::steady_clock::time_point last_;     // the last order formed (or the start)
    std::chrono::steady_clock::time_point told_at_;  // the last line told (or the start)
    double part_after_ = 0.0;  // PART_AFTER
    long long k_ = 0, total_ = 0, next_ = -1;
    int quarter_ = 1;
};

}  // namespace pyglue
