// The run-time compiled Majorana product kernel of `Dravik`.
#pragma once

#include "backends/dravik_parts.hpp"

namespace dravik {

// CUDA C++ source of the kernel "maj_product" (the module constant _MAJ_CUDA_SRC).
extern const char* const kMajCudaSource;

// The member `_cuda_product`: builds, self-checks and caches the kernel launcher.
void kernel_members(velnor::contract::ClassBody&);

}  // namespace dravik
