// What the CPU operator backend offers the method modules natively, through the capsule
// velnor.backends.corvath.__capi__.
#pragma once

#include <Python.h>

namespace velnor::corvath {

inline constexpr const char* kCApiName = "velnor.backends.corvath.__capi__";
inline constexpr int kCApiVersion = 1;

struct CApi {
    int version;
    // The gradients of every generator of `pool` for the backend object, in one pass: a new list
    // of floats, each the value backend.gradient(h, generator, occupied) returns; None (a new
    // reference) when the backend or the operands do not allow it (a subclass, a patched member
    // or collaborator, operands outside the native forms), and the caller then calls `gradient`
    // generator by generator; null with an exception set on error.
    PyObject* (*gradient_sweep)(PyObject* backend, PyObject* h, PyObject* pool, PyObject* occupied);
};

}  // namespace velnor::corvath
