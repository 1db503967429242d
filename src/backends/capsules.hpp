// What the backend modules offer other modules natively, each through the capsule `__capi__` of
// its module: a struct of C functions that starts with its version.  A caller checks the capsule's
// name and the version before it uses anything.
#pragma once

#include <Python.h>

namespace velnor::capsules {

inline constexpr int kVersion = 2;

// velnor.backends.corvath.__capi__: the CPU operator backend, for the method modules.
inline constexpr const char* kCorvath = "velnor.backends.corvath.__capi__";
struct Corvath {
    int version;
    // The gradients of every generator of `pool` for the backend object, in one pass: a new list
    // of floats, each the value backend.gradient(h, generator, occupied) returns; None (a new
    // reference) when the backend or the operands do not allow it (a subclass, a patched member
    // or collaborator, operands outside the native forms), and the caller then calls `gradient`
    // generator by generator; null with an exception set on error.
    PyObject* (*gradient_sweep)(PyObject* backend, PyObject* h, PyObject* pool, PyObject* occupied);
    // 1 when `backend` is a Corvath itself whose `gradient`, `optimal_theta` and `rotate_single`,
    // with every member of the object, of its private reference backend and of the module that
    // they reach, are the module's own: each of the three is then a function of its operands
    // alone, the same operands giving the same result to the last bit.  0 otherwise (a subclass,
    // a patched member or collaborator).  Never fails.
    int (*own_operations)(PyObject* backend);
};

// velnor.backends.halvery.__capi__: the reference operator backend, for the other backends.
inline constexpr const char* kHalvery = "velnor.backends.halvery.__capi__";
struct Halvery {
    int version;
    // Whether `backend` is a Halvery itself (not a subclass) whose member `name` ("hf_expectation"
    // or "optimal_theta") is still the one the module created, with every helper of the module and
    // of OpenFermion that the member calls: 1 when it is, so that a caller may compute the
    // member's value natively; 0 otherwise (also for any other name).  Never fails: a failing
    // look-up counts as a modification.
    int (*own_route)(PyObject* backend, const char* name);
};

// The API published as the capsule `name`, its module imported now if it is not loaded yet; null,
// with no error set, when the module does not load or publishes no such capsule or another
// version.
template <class Api>
const Api* import(const char* name) {
    auto* api = static_cast<const Api*>(PyCapsule_Import(name, 0));
    if (!api || api->version != kVersion) {
        PyErr_Clear();
        return nullptr;
    }
    return api;
}

}  // namespace velnor::capsules
