// Reading the Python side's operators for the projection: a term key ((mode, action), ...) as
// ladder operators, and a list of occupied spin-orbitals as a membership test.  Shared by the
// projector module and the methods' exact reference value.
#pragma once

#include "downfold/projector_core.hpp"
#include "pyglue/pyglue.hpp"

#include <climits>
#include <string>
#include <unordered_set>

namespace velnor::projection {

// The ladder operators of one term key; a mode outside 0..INT_MAX or an action other than 0/1 is
// a ValueError whose message begins with `who`.
inline Ops read_term(PyObject* key, const char* who) {
    Ops ops;
    pyglue::for_each_ladder(key, [&](long long mode, long long action) {
        if (mode < 0) pyglue::raise(PyExc_ValueError, std::string(who) + ": negative spin-orbital " + std::to_string(mode));
        if (mode > INT_MAX)
            pyglue::raise(PyExc_ValueError, std::string(who) + ": spin-orbital " + std::to_string(mode) + " out of range");
        if (action != 0 && action != 1)
            pyglue::raise(PyExc_ValueError,
                          std::string(who) + ": ladder action must be 0 or 1, got " + std::to_string(action));
        ops.push_back({static_cast<int>(mode), static_cast<int>(action)});
    });
    return ops;
}

// The spin-orbitals of an iterable of indices, to ask `count(mode)` of.
inline std::unordered_set<long long> read_occupied(py::handle occupied) {
    std::unordered_set<long long> filled;
    for (py::handle p : occupied) filled.insert(pyglue::index_value(p.ptr()));
    return filled;
}

}  // namespace velnor::projection
