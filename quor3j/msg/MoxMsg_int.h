// Helpers shared by the message implementation files; not part of the API.
#ifndef QUOR3J_MSG_MOXMSG_INT_H
#define QUOR3J_MSG_MOXMSG_INT_H

#include <cstdint>

#include "msg/MoxMsg.h"

namespace moxmsg_internal {

// Whether the view admits the name; no view admits everything.
bool ViewAdmits(MoxMsgView* view, const char* name);
// Brings the top level back into msg and deletes every inner level.
void ToTopLevel(MoxMsg* msg);
MoxMsgValidateFn Validator();

inline uint32_t LoadU32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint16_t LoadU16(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void StoreU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
// Bytes left between p and limit (0 when p is at or past it).
inline uint64_t Left(const unsigned char* p, const unsigned char* limit) {
  return p < limit ? static_cast<uint64_t>(limit - p) : 0;
}

}  // namespace moxmsg_internal

#endif
