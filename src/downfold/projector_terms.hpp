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

// The ladder operators of one term key of the operator `op`, read with the toolkit's read_ladder;
// a mode outside 0..INT_MAX is a ValueError whose message begins with `who`.
inline Ops read_term(PyObject* key, const char* who) {
    Ops ops;
    pyglue::read_ladder(key, "op", "mode", [&](const pyglue::LadderPair& l) {
        if (l.fits && l.value < 0)
            pyglue::raise(PyExc_ValueError, std::string(who) + ": negative spin-orbital " + pyglue::int_text(l.mode.ptr()));
        if (!l.within(0, INT_MAX))
            pyglue::raise(PyExc_ValueError,
                          std::string(who) + ": spin-orbital " + pyglue::int_text(l.mode.ptr()) + " out of range");
        ops.push_back({static_cast<int>(l.value), l.create ? 1 : 0});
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
