// Limits of nested scope and path lookup, shared by the lookup, nesting and
// building files.
#ifndef QUOR3J_MSG_MOXMSGNEST_INT_H
#define QUOR3J_MSG_MOXMSGNEST_INT_H

#include <cstdint>

namespace moxmsg_nest {

// Deepest nesting that a path lookup descends and that Activate keeps as a
// chain of level objects. Paths and nested messages come from received
// messages too (edit lists replayed from the wire), so the depth is capped:
// a deeper path answers code 1.
constexpr uint32_t kMaxDepth = 256;

}  // namespace moxmsg_nest

#endif
