// Helpers shared by the message implementation files; not part of the API.
#ifndef QUOR3J_MSG_MOXMSG_INT_H
#define QUOR3J_MSG_MOXMSG_INT_H

#include <atomic>
#include <cstdint>

#include "mox/MoxBytes.h"
#include "msg/MoxMsg.h"

namespace moxmsg_internal {

// Whether the view admits the name; no view admits everything.
bool ViewAdmits(MoxMsgView* view, const char* name);
// Brings the top level back into msg and deletes every inner level.
void ToTopLevel(MoxMsg* msg);
MoxMsgValidateFn Validator();
// Whether cursors take the one-pass reader for common native fields (on;
// tests turn it off to compare it with the general steps).
extern bool g_fastRead;

// The built-in foreign-format readers and dictionary hooks, registered once
// by the first message made (MoxMsgReaders.cpp).
extern std::atomic<bool> g_readersRegistered;
void RegisterReadersOnce();
inline void RegisterReaders() {
  if (!g_readersRegistered.load(std::memory_order_acquire)) RegisterReadersOnce();
}
void RegisterGFormReader();
// The fail-safe validation hook of UnPack (MoxMsgValidate.cpp).
void RegisterValidator();
// ryxmsg (with the lists it carries; after the KForm reader) and DIdo.
void RegisterRyxReaders();

using mox_be::LoadU16;
using mox_be::LoadU32;
using mox_be::StoreU32;

// Bytes of an ARRAY of count elements of elementSize bytes each; false when
// the total does not fit the 4-byte size word. Every array builder (Append,
// and Update of a message or a cursor) takes this one check.
inline bool ArrayBytes(uint32_t count, uint32_t elementSize, uint32_t* bytes) {
  const uint64_t total = uint64_t(count) * elementSize;
  if (total > 0xFFFFFFFFu) return false;
  *bytes = static_cast<uint32_t>(total);
  return true;
}
// Bytes left between p and limit (0 when p is at or past it).
inline uint64_t Left(const unsigned char* p, const unsigned char* limit) {
  return p < limit ? static_cast<uint64_t>(limit - p) : 0;
}

}  // namespace moxmsg_internal

#endif
