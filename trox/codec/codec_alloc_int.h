// The codec's one way to heap memory. Everything the codec allocates goes
// through this pair, so that it can follow the transport library's
// replaceable allocator in one place.
#ifndef TROX_CODEC_CODEC_ALLOC_INT_H
#define TROX_CODEC_CODEC_ALLOC_INT_H

#include <cstddef>
#include <cstdlib>

namespace trox_codec {

inline void* codecAlloc(size_t size) { return std::malloc(size); }
inline void codecFree(void* p) { std::free(p); }

}  // namespace trox_codec

#endif
