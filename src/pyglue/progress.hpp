// Progress of a run, told to whoever listens.
//
// The driver sets `velnor.progress.hook` to a callable of one text for the length of a run; the
// compiled modules hand it one line per finished stage (mean field, active space, each method
// step, each exact solve).  With no listener (the hook None, the module absent) nothing is
// formatted and nothing is called, so a caller that does not ask pays one attribute lookup.
#pragma once

#include "pyglue/pyglue.hpp"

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

}  // namespace pyglue
