// Progress of a run, told to whoever listens.
//
// The driver sets `velnor.progress.hook` to a callable of one text for the length of a run; the
// compiled modules hand it one line per finished stage (mean field, active space, each method
// step, each order of a similarity transform's commutator series, each exact solve).  With no
// listener (the hook None, the module absent) nothing is formatted and nothing is called, so a
// caller that does not ask pays one attribute lookup.
#pragma once

#include "pyglue/pyglue.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace pyglue {

// The listener, or None.  Looked up at every call, so a test or the driver can set it at will.
inline py::object progress_hook() {
    PyObject* module = PyImport_GetModule(py::str("velnor.progress").ptr());
    if (!module) {
        if (PyErr_Occurred()) throw_current();
        return py::none();
    }
    py::object owned = steal(module);
    PyObject* hook = PyObject_GetAttrString(owned.ptr(), "hook");
    if (!hook) {
        PyErr_Clear();
        return py::none();
    }
    return steal(hook);
}

// Hand `line` to the listener, if there is one.
inline void progress(const py::object& hook, const std::string& line) {
    if (!hook.is_none()) steal(PyObject_CallOneArg(hook.ptr(), py::str(line).ptr()));
}

// The orders of one nested-commutator series, one line each as it is formed:
//     "<what> order k of n: T terms, t s"
// (T the terms of that order's nested commutator, t the seconds the order took).  A series of a
// large operator spends minutes on its last orders, so each is told rather than the series alone.
// With no listener nothing is formatted and the clock is read only when the series starts.
class SeriesProgress {
public:
    SeriesProgress(const char* what, long long orders)
        : hook_(progress_hook()), what_(what), orders_(orders), last_(now()) {}

    // Order k is formed and has `terms` terms.
    void order(long long k, long long terms) {
        if (hook_.is_none()) return;
        const auto t = now();
        char buf[96];
        std::snprintf(buf, sizeof buf, " order %lld of %lld: %lld terms, %.1f s", k, orders_, terms,
                      std::chrono::duration<double>(t - last_).count());
        last_ = t;
        progress(hook_, what_ + buf);
    }

private:
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

    py::object hook_;
    std::string what_;
    long long orders_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace pyglue
