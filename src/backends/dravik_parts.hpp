// The parts of the GPU operator backend's class `Dravik`.
//
// dravik.cpp creates the module and the class; each part file contributes its members by name
// into a MemberMap, and the module puts them into the class body in the class's own member
// order (a name that no part supplies is left out).
//   dravik_arrays.cpp   device test, array module, bit utilities, Majorana product and merge,
//                       expansion, lowering, body truncation, real column map
//   dravik_kernel.cpp   the run-time compiled product kernel and its launcher
//   dravik_ops.cpp      the contract operations built on the array routines
#pragma once

#include <map>
#include <string>

#include "pyglue/pyglue.hpp"

namespace dravik {

using MemberMap = std::map<std::string, py::object>;

void array_members(MemberMap&);
void operation_members(MemberMap&);

}  // namespace dravik
