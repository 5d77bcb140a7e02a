// Allocation seam of the byte buffer, so that tests can make an allocation
// fail.
#ifndef QUOR3J_SUPPORT_BUFFER_INT_H
#define QUOR3J_SUPPORT_BUFFER_INT_H

#include <cstddef>

namespace ulv {
namespace common {

// Allocates buffer storage with new[]; null on failure.
using BufferAllocator = unsigned char* (*)(size_t bytes);
extern BufferAllocator bufferAllocator;

}  // namespace common
}  // namespace ulv

#endif
