// The codec's one way to heap memory: the transport library's replaceable
// allocation pair. A block goes back through the free function of the pair
// it came from, even when the pair has been replaced since.
#ifndef TROX_CODEC_CODEC_ALLOC_INT_H
#define TROX_CODEC_CODEC_ALLOC_INT_H

#include <cstddef>
#include <cstdint>

#include "transport_utils/kytAlloc.h"

namespace trox_codec {

inline void* codecAlloc(size_t size, kytFreeFunc* release) {
  if (size > UINT32_MAX) return nullptr;
  *release = kytFree;
  return kytMalloc(uint32_t(size));
}

}  // namespace trox_codec

#endif
