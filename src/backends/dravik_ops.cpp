// Contract operations of `Dravik` (multiply, commutator, normal order, transforms, rotations,
// reference values and the angle search).
#include "backends/dravik_parts.hpp"

namespace dravik {

void operation_members(MemberMap&) {}

}  // namespace dravik
