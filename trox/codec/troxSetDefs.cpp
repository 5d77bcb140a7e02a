// Local element set definition blocks: encoding from a table and decoding
// into a table, with entry storage of the caller or of the calling thread.
#include <cstring>

#include "codec/codec_alloc_int.h"
#include "codec/troxDataTypes_int.h"
#include "codec/troxElementList.h"
#include "codec/troxMap.h"

namespace trox_codec {
namespace {

// Fifteen sets of up to 255 entries.
constexpr size_t kAreaEntries = 3825;
constexpr size_t kAreaBytes = kAreaEntries * sizeof(TroxElementSetDefEntry);

// Entry storage of a thread for definitions decoded without caller storage,
// one area per nesting level, allocated on first use and freed when the
// thread ends.
struct ThreadAreas {
  TroxElementSetDefEntry* area[TROX_ITER_MAX_LEVELS + 1] = {};
  kytFreeFunc release[TROX_ITER_MAX_LEVELS + 1] = {};
  ~ThreadAreas() {
    for (int i = 0; i <= TROX_ITER_MAX_LEVELS; ++i)
      if (area[i]) release[i](area[i]);
  }
};
thread_local ThreadAreas tAreas;

// Index 0 serves an iterator that has entered no container, since the decoder passes its level
// plus one. A failed allocation leaves the slot null, so the result is null and the next call
// tries again.
TroxElementSetDefEntry* threadArea(int index) {
  TroxElementSetDefEntry*& a = tAreas.area[index];
  if (!a) a = static_cast<TroxElementSetDefEntry*>(codecAlloc(kAreaBytes, &tAreas.release[index]));
  return a;
}

// The encoded set definitions of the container being decoded. Vectors,
// maps and series carry them; of these only maps have a decoder.
bool containerSetDefinitions(const TroxDecodeLevel& lv, TroxBufferPair* block) {
  // A vector or series level also gives false here, which the decoder reports as
  // TROX_RET_BAD_DATA.
  if (lv.containerType != TROX_DT_MAP || !lv.container) return false;
  *block = static_cast<const TroxMap*>(lv.container)->encodedSetDefs;
  return true;
}

void markFree(TroxLocalElementSetDefDb* db) {
  for (TroxElementSetDef& d : db->definitions) d = TroxElementSetDef{TROX_SET_ID_FREE, 0, nullptr};
}

}  // namespace
}  // namespace trox_codec

using namespace trox_codec;

extern "C" {

// Used slots are counted first, then written in slot order behind a two-byte header whose count
// byte is filled in last. Whatever the failure, the cursor ends where it began, although bytes
// past it may already be overwritten.
int troxEncodeLocalElementSetDefDb(TroxEncodeIterator* iter, const TroxLocalElementSetDefDb* setDefs) {
  if (iter->level >= TROX_ITER_MAX_LEVELS - 1) return TROX_RET_TOO_DEEP;
  unsigned used = 0;
  for (const TroxElementSetDef& d : setDefs->definitions) used += d.setId != TROX_SET_ID_FREE;
  // A block holds at most 15 sets, as every reader accepts.
  if (used >= TROX_MAX_LOCAL_SET_DEFS) return TROX_RET_TOO_MANY_SETS;
  char* const start = iter->curPos;
  auto left = [iter](std::ptrdiff_t n) { return room(iter->curPos, iter->endPos) >= n; };
  auto undo = [iter, start](int ret) {
    iter->curPos = start;
    return ret;
  };
  if (!left(2)) return TROX_RET_NO_ROOM;
  u8p p = U(iter->curPos);
  p[0] = 0;
  p[1] = 0;
  iter->curPos += 2;
  uint8_t written = 0;
  for (const TroxElementSetDef& d : setDefs->definitions) {
    if (d.setId == TROX_SET_ID_FREE) continue;
    if (d.setId > kLen15Max) return undo(TROX_RET_DATA_TOO_LONG);
    if (d.count && !d.entries) return undo(TROX_RET_BAD_ARGUMENT);
    // Three bytes cover an id of at most two bytes in the 15-bit form and the one-byte entry
    // count. The + 3 below covers a name's length prefix and its type byte in the same way.
    if (!left(3)) return undo(TROX_RET_NO_ROOM);
    u8p q = putLen15(U(iter->curPos), d.setId);
    *q++ = d.count;
    iter->curPos = reinterpret_cast<char*>(q);
    for (unsigned i = 0; i < d.count; ++i) {
      const TroxElementSetDefEntry& e = d.entries[i];
      if (e.name.length > kLen15Max) return undo(TROX_RET_DATA_TOO_LONG);
      if (!left(std::ptrdiff_t(e.name.length) + 3)) return undo(TROX_RET_NO_ROOM);
      q = putLen15(U(iter->curPos), e.name.length);
      // An empty name may come with a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (e.name.length) std::memcpy(q, e.name.data, e.name.length);
      q += e.name.length;
      *q++ = e.dataType;
      iter->curPos = reinterpret_cast<char*>(q);
    }
    ++written;
  }
  U(start)[1] = written;
  return TROX_RET_SUCCESS;
}

// Reads the block at the cursor when no container has been entered, else the block the current
// container carries. Parsing runs on local pointers, so the iterator's cursor does not move.
int troxDecodeLocalElementSetDefDb(TroxDecodeIterator* iter, TroxLocalElementSetDefDb* setDefs) {
  cu8p p, end;
  if (iter->level < 0) {
    p = U(iter->curPos);
    end = U(iter->levels[0].endPos);
  } else {
    const TroxDecodeLevel& lv = iter->levels[iter->level];
    if (lv.containerType != TROX_DT_VECTOR && lv.containerType != TROX_DT_MAP &&
        lv.containerType != TROX_DT_SERIES)
      return TROX_RET_BAD_ARGUMENT;
    TroxBufferPair block;
    if (!containerSetDefinitions(lv, &block) || block.length == 0) return TROX_RET_BAD_DATA;
    p = U(block.data);
    end = p + block.length;
  }
  if (!p || !end || p > end) return TROX_RET_BAD_ARGUMENT;

  TroxElementSetDefEntry* store;
  size_t capacity;
  TroxBufferPair& storage = setDefs->entryStorage;
  if (storage.data && storage.length) {
    // Caller storage, used from its first suitably aligned byte.
    const uintptr_t at = reinterpret_cast<uintptr_t>(storage.data);
    const uintptr_t align = alignof(TroxElementSetDefEntry);
    // The outer remainder turns a full step into none. With an alignment of 8, an address 5 past a
    // boundary skips (8 - 5) % 8 = 3 bytes, and an aligned one skips 8 % 8 = 0.
    const uintptr_t skip = (align - at % align) % align;
    store = reinterpret_cast<TroxElementSetDefEntry*>(storage.data + (skip < storage.length ? skip : 0));
    capacity = skip < storage.length ? (storage.length - skip) / sizeof(TroxElementSetDefEntry) : 0;
  } else {
    // The next decode on this thread that takes this branch at the same level gets the same area
    // and overwrites these entries. Recording the area in entryStorage sends a later decode into
    // this table through the caller storage branch.
    store = threadArea(iter->level + 1);
    if (!store) return TROX_RET_FAILURE;
    storage.length = uint32_t(kAreaBytes);
    storage.data = reinterpret_cast<char*>(store);
    capacity = kAreaEntries;
  }

  if (end - p < 2) return TROX_RET_TRUNCATED;
  // A truncated header has returned by now with the definitions untouched. The slots must be free
  // before the loop, which knows a duplicate id by a slot already taken.
  markFree(setDefs);
  const unsigned sets = p[1];
  p += 2;
  if (sets == 0) return TROX_RET_NO_SET_DEFS;
  if (sets >= TROX_MAX_LOCAL_SET_DEFS) return TROX_RET_TOO_MANY_SETS;
  auto failed = [setDefs](int ret) {
    markFree(setDefs);
    return ret;
  };
  size_t used = 0;
  for (unsigned s = 0; s < sets; ++s) {
    uint32_t id;
    if (end - p < 2 || !getLen15(p, end, id) || end - p < 1) return failed(TROX_RET_TRUNCATED);
    const unsigned count = *p++;
    // The id becomes an array index on the next line, so its range has to be settled first.
    if (id >= TROX_MAX_LOCAL_SET_DEFS) return failed(TROX_RET_BAD_SET_ID);
    TroxElementSetDef& def = setDefs->definitions[id];
    if (def.setId != TROX_SET_ID_FREE) return failed(TROX_RET_DUPLICATE_SET);
    if (used + count > capacity) return failed(TROX_RET_NO_ROOM);
    TroxElementSetDefEntry* entries = store + used;
    for (unsigned i = 0; i < count; ++i) {
      cu8p name;
      uint32_t length;
      if (!getSized<getLen15>(p, end, name, length) || end - p < 1) return failed(TROX_RET_TRUNCATED);
      entries[i].name.length = length;
      // The name is not copied but points into the encoded block, which must therefore outlive the
      // table's use.
      entries[i].name.data = const_cast<char*>(reinterpret_cast<const char*>(name));
      entries[i].dataType = *p++;
    }
    def.setId = uint16_t(id);
    def.count = uint8_t(count);
    def.entries = count ? entries : nullptr;
    used += count;
  }
  return TROX_RET_SUCCESS;
}

}  // extern "C"
