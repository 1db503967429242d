// The parts of the GPU operator backend's class `Dravik`.
//
// dravik.cpp creates the module and the class; each part file adds its members to the class body
// (the backend contract's ClassBody), and the module places them in the class's own member order.
//   dravik_arrays.cpp   device test, array module, bit utilities, Majorana product and merge,
//                       expansion, lowering, body truncation, real column map
//   dravik_kernel.cpp   the run-time compiled product kernel and its launcher
//   dravik_ops.cpp      the contract operations built on the array routines
#pragma once

#include "backends/contract.hpp"

namespace dravik {

void array_members(velnor::contract::ClassBody&);
void operation_members(velnor::contract::ClassBody&);

}  // namespace dravik
