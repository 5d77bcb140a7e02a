// Element lists: the encoder with set-defined and standard entries, in-place
// entries, back-patching and roll-back, and the in-place decoder.
#include <cstring>

#include "codec/troxDataTypes_int.h"
#include "codec/troxEntryValue_int.h"
#include "codec/troxElementList.h"

namespace trox_codec {
namespace {

constexpr uint8_t kHasInfo = TROX_ELF_HAS_ELEMENT_LIST_INFO;
constexpr uint8_t kHasSetData = TROX_ELF_HAS_SET_DATA;
constexpr uint8_t kHasSetId = TROX_ELF_HAS_SET_ID;
constexpr uint8_t kHasStandard = TROX_ELF_HAS_STANDARD_DATA;
constexpr uint32_t kMaxStandardEntries = 0xFFFF;

bool haveRoom(const TroxEncodeIterator* iter, std::ptrdiff_t n) { return room(iter->curPos, iter->endPos) >= n; }

char* copyBytes(char* to, const TroxBufferPair& b) {
  copyBytesTo(to, b.data, b.length);
  return to + b.length;
}
char* putName(char* to, const TroxBufferPair& name) {
  return copyBytes(reinterpret_cast<char*>(putLen15(U(to), name.length)), name);
}
std::ptrdiff_t nameSize(const TroxBufferPair& name) { return len15Size(name.length) + std::ptrdiff_t(name.length); }

// The table's slot for a set id, when it holds a definition.
const TroxElementSetDef* usableDefinition(const TroxLocalElementSetDefDb* setDefs, uint32_t setId) {
  if (!setDefs || setId >= TROX_MAX_LOCAL_SET_DEFS) return nullptr;
  const TroxElementSetDef& slot = setDefs->definitions[setId];
  if (slot.setId == TROX_SET_ID_FREE || (slot.count && !slot.entries)) return nullptr;
  return &slot;
}

const TroxElementList& listOf(const TroxEncodeLevel* lv) { return *static_cast<const TroxElementList*>(lv->container); }

int fail(TroxEncodeLevel* lv, int ret) {
  lv->state = kStFailed;
  return ret;
}

// Writes the set data length into its slot and, with standard entries to
// follow, reserves their count.
int finishSetData(TroxEncodeIterator* iter, TroxEncodeLevel* lv) {
  if (lv->slot1Width) {
    const int ret = patchLen15Slot(iter, lv->slot1Pos, lv->slot1Width);
    if (ret < 0) return fail(lv, ret);
    lv->slot1Pos = nullptr;
    lv->slot1Width = 0;
  }
  if (!(listOf(lv).flags & kHasStandard)) {
    lv->state = kStFailed;  // nothing more may be added
    return TROX_RET_SUCCESS;
  }
  if (!haveRoom(iter, 2)) return fail(lv, TROX_RET_NO_ROOM);
  lv->countPos = iter->curPos;
  iter->curPos += 2;
  lv->count = 0;
  lv->state = kStWait;
  return TROX_RET_SUCCESS;
}

const TroxElementSetDefEntry& currentSetEntry(const TroxEncodeLevel* lv) { return lv->setDef->entries[lv->count]; }

// A set-defined entry must match its definition: the name when one is
// given, and the type.
bool matchesDefinition(const TroxElementSetDefEntry& def, const TroxElementEntry& entry) {
  if (entry.name.length && !troxBufferEqual(&entry.name, &def.name)) return false;
  const uint8_t base = def.dataType == 255 ? 0 : typeInfo(def.dataType).baseType;
  return entry.dataType == base;
}

int countSetEntry(TroxEncodeIterator* iter, TroxEncodeLevel* lv) {
  lv->state = kStSetEntries;
  if (++lv->count < lv->setDef->count) return TROX_RET_SUCCESS;
  const int ret = finishSetData(iter, lv);
  return ret < 0 ? ret : TROX_RET_SET_DONE;
}

int encodeSetEntry(TroxEncodeIterator* iter, TroxEncodeLevel* lv, const TroxElementEntry& entry, const void* value) {
  const TroxElementSetDefEntry& def = currentSetEntry(lv);
  if (!matchesDefinition(def, entry)) return TROX_RET_BAD_DATA;
  if (value) {
    const EncodeFn encode = def.dataType < TROX_DT_NO_DATA ? typeInfo(def.dataType).encode : nullptr;
    if (!encode) return TROX_RET_UNSUPPORTED_TYPE;
    const int ret = encode(iter, value);
    if (ret < 0) return ret;
  } else if (entry.encodedData.length) {
    const TroxBufferPair& data = entry.encodedData;
    if (!haveRoom(iter, std::ptrdiff_t(data.length) + 3)) return TROX_RET_NO_ROOM;
    if (def.dataType >= 64 && def.dataType <= TROX_DT_NO_DATA) {
      iter->curPos = copyBytes(iter->curPos, data);
    } else {
      if (data.length > kLen16Max) return TROX_RET_BAD_DATA;
      iter->curPos = copyBytes(reinterpret_cast<char*>(putLen16(U(iter->curPos), data.length)), data);
    }
  } else {
    const int ret = encodeBlankSetForm(iter, def.dataType);
    if (ret < 0) return ret;
  }
  return countSetEntry(iter, lv);
}

int encodeStandardEntry(TroxEncodeIterator* iter, TroxEncodeLevel* lv, const TroxElementEntry& entry,
                        const void* value) {
  const TroxBufferPair& data = entry.encodedData;
  if (entry.name.length > kLen15Max || (!value && data.length > kLen16Max)) return TROX_RET_BAD_DATA;
  // The count on the wire is 16 bits wide.
  if (lv->count >= kMaxStandardEntries) return TROX_RET_DATA_TOO_LONG;
  const uint8_t type = entry.dataType;
  const bool hasData = type != TROX_DT_NO_DATA;
  const std::ptrdiff_t head = nameSize(entry.name) + 1;
  if (value) {
    if (!haveRoom(iter, head)) return TROX_RET_NO_ROOM;
    char* start = iter->curPos;
    lv->entryStart = start;
    char* p = putName(start, entry.name);
    *U(p) = type;
    iter->curPos = p + 1;
    if (hasData) {
      if (type >= 64 || !typeInfo(type).encode) {
        iter->curPos = start;
        return TROX_RET_UNSUPPORTED_TYPE;
      }
      lv->state = kStEntryValue;
      const int ret = encodeEntryValue(iter, type, value);
      lv->state = kStWait;
      if (ret < 0) {
        iter->curPos = start;
        return ret;
      }
    }
  } else if (data.length) {
    const std::ptrdiff_t body = hasData ? len16Size(data.length) + std::ptrdiff_t(data.length) : 0;
    if (!haveRoom(iter, head + body)) return TROX_RET_NO_ROOM;
    char* p = putName(iter->curPos, entry.name);
    *U(p++) = type;
    if (hasData) p = copyBytes(reinterpret_cast<char*>(putLen16(U(p), data.length)), data);
    iter->curPos = p;
  } else {
    if (!haveRoom(iter, head + 1)) return TROX_RET_NO_ROOM;
    char* p = putName(iter->curPos, entry.name);
    *U(p++) = type;
    if (hasData) *U(p++) = 0;  // blank
    iter->curPos = p;
  }
  ++lv->count;
  return TROX_RET_SUCCESS;
}

// Every entry, set-defined or standard (kept apart from the short path below,
// whose callers then need not save the registers this one uses).
[[gnu::noinline]] int encodeEntryGeneral(TroxEncodeIterator* iter, TroxEncodeLevel* lv, const TroxElementEntry& entry,
                                         const void* value) {
  if (lv->state == kStSetEntries) return encodeSetEntry(iter, lv, entry, value);
  if (lv->state != kStWait) return TROX_RET_BAD_ARGUMENT;
  return encodeStandardEntry(iter, lv, entry, value);
}

// Not taken by the short path: the entry goes the general way.
constexpr int kGeneralPath = 1;

// The short path of a standard entry with a value: a name and a string of at
// most 32 bytes and a value of a type that nearly every entry of market data
// has, with room for the longest such entry, written in place in one pass
// with one room check and no call. Anything else (or a value the type's
// encoder refuses) takes the general path, which writes the same bytes or
// reports the failure.
inline int encodeShortEntry(TroxEncodeIterator* iter, TroxEncodeLevel* lv, const TroxElementEntry& entry,
                            const void* value) {
  const uint32_t nameLength = entry.name.length;
  if (nameLength > 32 || lv->count >= kMaxStandardEntries) return kGeneralPath;
  const std::ptrdiff_t left = room(iter->curPos, iter->endPos);
  // The name's length and bytes, the type and the value.
  const std::ptrdiff_t head = std::ptrdiff_t(nameLength) + 2;
  if (left < head + std::ptrdiff_t(kMaxFixedEntryValue)) return kGeneralPath;
  const u8p start = U(iter->curPos);
  u8p v = start + head;
  const uint8_t type = entry.dataType;
  switch (type) {
    case TROX_DT_UINT:
      v = putUIntEntry(v, *static_cast<const uint64_t*>(value));
      break;
    case TROX_DT_INT:
      v = putIntEntry(v, *static_cast<const int64_t*>(value));
      break;
    case TROX_DT_REAL: {
      const TroxReal& r = *static_cast<const TroxReal*>(value);
      if (!r.isBlank && r.hint > 30) return kGeneralPath;
      v = putRealEntry(v, r);
      break;
    }
    case TROX_DT_DATETIME:
      v = putDateTimeEntry(v, *static_cast<const TroxDateTime*>(value));
      break;
    case TROX_DT_ASCII_STRING:
    case TROX_DT_UTF8_STRING:
    case TROX_DT_BUFFER: {
      const TroxBufferPair& b = *static_cast<const TroxBufferPair*>(value);
      if (b.length > 32 || left - head < std::ptrdiff_t(b.length) + 1) return kGeneralPath;
      *v = uint8_t(b.length);
      copyUpTo32(v + 1, b.data, b.length);
      v += 1 + b.length;
      break;
    }
    default:
      return kGeneralPath;
  }
  start[0] = uint8_t(nameLength);
  copyUpTo32(start + 1, entry.name.data, nameLength);
  start[nameLength + 1] = type;
  lv->entryStart = iter->curPos;
  iter->curPos = reinterpret_cast<char*>(v);
  ++lv->count;
  return TROX_RET_SUCCESS;
}

// Every entry: the end of the list, set-defined entries, and standard entries
// with every length checked before use.
[[gnu::noinline]] int decodeEntryGeneral(TroxDecodeIterator* iter, TroxDecodeLevel* lv, TroxElementEntry* entry) {
  if (lv->decodedCount >= lv->totalCount) {
    leaveDecodeLevels(iter);
    return TROX_RET_CONTAINER_END;
  }
  // The entry's fields are stored one by one as they are read: a record
  // assembled on the stack and copied whole would read narrow stores back
  // with wide loads and stall on every entry.
  const char* data;
  uint32_t dataLength;
  if (lv->setDecodedCount < lv->setCount) {
    const TroxElementSetDefEntry& def = lv->setDef->entries[lv->setDecodedCount];
    const SkipFn skip = def.dataType == 255 ? nullptr : typeInfo(def.dataType).skip;
    if (!skip) return TROX_RET_UNSUPPORTED_TYPE;
    TroxBufferPair span;
    const int ret = skip(iter, &span);
    if (ret < 0) return ret;
    entry->name.length = def.name.length;
    entry->name.data = def.name.data;
    entry->dataType = typeInfo(def.dataType).baseType;
    data = span.data;
    dataLength = span.length;
    if (++lv->setDecodedCount == lv->setCount) {
      // The standard entries follow the set data and their count.
      lv->nextEntryPos = lv->totalCount > lv->setCount ? lv->setDataEnd + 2 : nullptr;
      lv->setDataEnd = nullptr;
    }
  } else {
    cu8p p = U(lv->nextEntryPos);
    const cu8p end = U(lv->endPos);
    cu8p bytes;
    uint32_t length;
    const char* nameData;
    uint32_t nameLength;
    uint8_t wireType;
    // A name length and a type at least; every length is checked before use.
    if (!p || end - p < 2 || !getSized<getLen15>(p, end, bytes, length) || end - p < 1) return TROX_RET_TRUNCATED;
    nameData = reinterpret_cast<const char*>(bytes);
    nameLength = length;
    wireType = *p++;
    if (wireType == TROX_DT_NO_DATA) {
      bytes = p;
      length = 0;
    } else if (!getSized<getLen16>(p, end, bytes, length)) {
      return TROX_RET_TRUNCATED;
    }
    entry->name.length = nameLength;
    entry->name.data = const_cast<char*>(nameData);
    entry->dataType = baseTypeOf(wireType);
    data = reinterpret_cast<const char*>(bytes);
    dataLength = length;
    lv->nextEntryPos = reinterpret_cast<const char*>(p);
  }
  entry->encodedData.length = dataLength;
  entry->encodedData.data = const_cast<char*>(data);
  iter->levels[iter->level + 1].endPos = data + dataLength;
  iter->curPos = data;
  ++lv->decodedCount;
  return TROX_RET_SUCCESS;
}

}  // namespace
}  // namespace trox_codec

using namespace trox_codec;

extern "C" {

int troxEncodeElementListInit(TroxEncodeIterator* iter, TroxElementList* list,
                              const TroxLocalElementSetDefDb* setDefs, uint16_t maxSetDataSize) {
  TroxEncodeLevel* lv;
  int ret = openEncodeLevel(iter, TROX_DT_ELEMENT_LIST, list, &lv);
  if (ret < 0) return ret;
  const uint8_t flags = list->flags;
  if (!haveRoom(iter, 1)) return fail(lv, TROX_RET_NO_ROOM);
  *U(iter->curPos++) = flags;
  if (flags & kHasInfo) {
    if (!haveRoom(iter, 3)) return fail(lv, TROX_RET_NO_ROOM);
    *U(iter->curPos) = 2;
    put16(U(iter->curPos) + 1, list->listNumber);
    iter->curPos += 3;
  }
  if (!(flags & kHasSetData)) {
    if (!(flags & kHasStandard)) {
      lv->state = kStFailed;  // nothing may be added
      return TROX_RET_SUCCESS;
    }
    if (!haveRoom(iter, 2)) return fail(lv, TROX_RET_NO_ROOM);
    lv->countPos = iter->curPos;
    iter->curPos += 2;
    lv->state = kStWait;
    return TROX_RET_SUCCESS;
  }
  if (!haveRoom(iter, 4)) return fail(lv, TROX_RET_NO_ROOM);
  const uint16_t setId = (flags & kHasSetId) ? list->setId : 0;
  if (flags & kHasSetId) {
    if (setId > kLen15Max) return fail(lv, TROX_RET_DATA_TOO_LONG);
    iter->curPos = reinterpret_cast<char*>(putLen15(U(iter->curPos), setId));
  }
  const TroxElementSetDef* def = usableDefinition(setDefs, setId);
  lv->setDef = def;
  const TroxBufferPair& given = list->encodedSetData;
  if (flags & kHasStandard) {
    if (given.length) {
      if (given.length > kLen15Max) return fail(lv, TROX_RET_DATA_TOO_LONG);
      if (!haveRoom(iter, len15Size(given.length) + std::ptrdiff_t(given.length) + 2))
        return fail(lv, TROX_RET_NO_ROOM);
      iter->curPos = copyBytes(reinterpret_cast<char*>(putLen15(U(iter->curPos), given.length)), given);
      lv->countPos = iter->curPos;
      iter->curPos += 2;
      lv->state = kStWait;
      return TROX_RET_SUCCESS;
    }
    if (!def) return fail(lv, TROX_RET_MISSING_SET_DEF);
    reserveSlot(iter, lv->slot1Pos, lv->slot1Width, len15SlotWidth(maxSetDataSize));
  } else {
    if (given.length) {
      if (!haveRoom(iter, given.length)) return fail(lv, TROX_RET_NO_ROOM);
      iter->curPos = copyBytes(iter->curPos, given);
      lv->state = kStFailed;  // the set data runs to the end of the list
      return TROX_RET_SUCCESS;
    }
    if (!def) return fail(lv, TROX_RET_MISSING_SET_DEF);
  }
  if (def->count > 0) {
    lv->state = kStSetEntries;
    return TROX_RET_SUCCESS;
  }
  return finishSetData(iter, lv);
}

int troxEncodeElementEntry(TroxEncodeIterator* iter, TroxElementEntry* entry, const void* value) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_ELEMENT_LIST);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  if (lv->state == kStWait && value) {
    const int ret = encodeShortEntry(iter, lv, *entry, value);
    if (ret != kGeneralPath) return ret;
  }
  return encodeEntryGeneral(iter, lv, *entry, value);
}

int troxEncodeElementEntryInit(TroxEncodeIterator* iter, TroxElementEntry* entry, uint16_t maxEncodedSize) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_ELEMENT_LIST);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  const uint8_t width = len16SlotWidth(maxEncodedSize);
  if (lv->state == kStSetEntries) {
    lv->entryStart = iter->curPos;
    if (!matchesDefinition(currentSetEntry(lv), *entry)) {
      lv->state = kStSetEntryFailed;
      return TROX_RET_BAD_DATA;
    }
    if (!haveRoom(iter, width)) {
      lv->state = kStSetEntryFailed;
      return TROX_RET_NO_ROOM;
    }
    reserveSlot(iter, lv->slot2Pos, lv->slot2Width, width);
    lv->state = kStSetEntryInit;
    return TROX_RET_SUCCESS;
  }
  if (lv->state != kStWait) return TROX_RET_BAD_ARGUMENT;
  if (entry->name.length > kLen15Max) return TROX_RET_BAD_DATA;
  if (lv->count >= kMaxStandardEntries) return TROX_RET_DATA_TOO_LONG;
  lv->entryStart = iter->curPos;
  const bool hasData = entry->dataType != TROX_DT_NO_DATA;
  const uint8_t slot = hasData ? width : 0;
  if (!haveRoom(iter, nameSize(entry->name) + 1 + slot)) {
    lv->state = kStEntryFailed;
    return TROX_RET_NO_ROOM;
  }
  char* p = putName(iter->curPos, entry->name);
  *U(p++) = entry->dataType;
  iter->curPos = p;
  lv->slot1Pos = nullptr;
  lv->slot1Width = 0;
  if (hasData) reserveSlot(iter, lv->slot1Pos, lv->slot1Width, slot);
  lv->state = kStEntryInit;
  return TROX_RET_SUCCESS;
}

int troxEncodeElementEntryComplete(TroxEncodeIterator* iter, TroxBool success) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_ELEMENT_LIST);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  switch (lv->state) {
    case kStSetEntryInit:
    case kStEntryInit: {
      // Set-defined entries patch the second slot, standard ones the first.
      const bool set = lv->state == kStSetEntryInit;
      if (!success) {
        iter->curPos = lv->entryStart;
        lv->state = set ? kStSetEntries : kStWait;
        return TROX_RET_SUCCESS;
      }
      char*& pos = set ? lv->slot2Pos : lv->slot1Pos;
      uint8_t& width = set ? lv->slot2Width : lv->slot1Width;
      const int ret = patchLen16Slot(iter, pos, width);
      if (ret < 0) return fail(lv, ret);
      pos = nullptr;
      width = 0;
      if (set) return countSetEntry(iter, lv);
      ++lv->count;
      lv->state = kStWait;
      return TROX_RET_SUCCESS;
    }
    // An entry that could not be opened has no slot to patch: whatever was
    // written for it is dropped, and it cannot complete with success.
    case kStEntryFailed:
    case kStSetEntryFailed:
      iter->curPos = lv->entryStart;
      lv->state = lv->state == kStEntryFailed ? kStWait : kStSetEntries;
      return success ? TROX_RET_FAILURE : TROX_RET_SUCCESS;
    default:
      return TROX_RET_BAD_ARGUMENT;
  }
}

int troxEncodeElementListComplete(TroxEncodeIterator* iter, TroxBool success) {
  if (iter->level >= TROX_ITER_MAX_LEVELS) {
    // The level that was refused as too deep was never opened.
    --iter->level;
    return TROX_RET_SUCCESS;
  }
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_ELEMENT_LIST);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  int ret = TROX_RET_SUCCESS;
  // Set-defined entries still expected or an entry still open leave
  // unpatched lengths behind: such a list cannot complete with success.
  const bool open = lv->state == kStSetEntries || lv->state == kStSetEntryInit || lv->state == kStEntryInit ||
                    lv->state == kStEntryFailed || lv->state == kStSetEntryFailed;
  if (success && open) ret = TROX_RET_TRUNCATED;
  if (success && !open) {
    if (lv->countPos) put16(U(lv->countPos), lv->count);
  } else {
    iter->curPos = lv->containerStart;
  }
  --iter->level;
  return ret;
}

int troxDecodeElementList(TroxDecodeIterator* iter, TroxElementList* list, const TroxLocalElementSetDefDb* setDefs) {
  TroxDecodeLevel* lv;
  int ret = openDecodeLevel(iter, TROX_DT_ELEMENT_LIST, list, &lv);
  if (ret < 0) return ret;
  cu8p p = U(iter->curPos);
  const cu8p end = U(lv->endPos);
  if (p == end) {
    leaveDecodeLevels(iter);
    return TROX_RET_EMPTY_CONTAINER;
  }
  auto truncated = [iter]() {
    --iter->level;
    return TROX_RET_TRUNCATED;
  };
  *list = TroxElementList{};
  const uint8_t flags = *p++;
  list->flags = flags;
  if (flags & kHasInfo) {
    // The info holds at least the list number; a reader skips the rest.
    if (end - p < 1 || p[0] < 2 || end - (p + 1) < p[0]) return truncated();
    list->listNumber = get16(p + 1);
    p += 1 + p[0];
  }
  cu8p standard = nullptr;
  uint32_t standardCount = 0;
  if (flags & kHasSetData) {
    uint32_t setId = 0;
    if ((flags & kHasSetId) && !getLen15(p, end, setId)) return truncated();
    list->setId = uint16_t(setId);
    cu8p setData;
    uint32_t setLength;
    if (flags & kHasStandard) {
      if (!getSized<getLen15>(p, end, setData, setLength) || end - p < 2) return truncated();
      standardCount = get16(p);
      standard = p + 2;
    } else {
      setData = p;
      setLength = uint32_t(end - p);
    }
    list->encodedSetData.length = setLength;
    list->encodedSetData.data = const_cast<char*>(reinterpret_cast<const char*>(setData));
    const TroxElementSetDef* def = usableDefinition(setDefs, setId);
    if (def && def->count) {
      lv->setDef = def;
      lv->setCount = def->count;
      lv->nextEntryPos = reinterpret_cast<const char*>(setData);
      lv->setDataEnd = reinterpret_cast<const char*>(setData + setLength);
    } else {
      lv->nextEntryPos = reinterpret_cast<const char*>(standard);
    }
    ret = def ? TROX_RET_SUCCESS : TROX_RET_SET_UNDEFINED;
  } else if (flags & kHasStandard) {
    if (end - p < 2) return truncated();
    standardCount = get16(p);
    standard = p + 2;
    lv->nextEntryPos = reinterpret_cast<const char*>(standard);
  }
  if (standard) {
    list->encodedEntries.length = uint32_t(end - standard);
    list->encodedEntries.data = const_cast<char*>(reinterpret_cast<const char*>(standard));
  }
  lv->totalCount = standardCount + lv->setCount;
  return ret;
}

int troxDecodeElementEntry(TroxDecodeIterator* iter, TroxElementEntry* entry) {
  const int level = iter->level;
  if (level < 0) return TROX_RET_BAD_ARGUMENT;
  TroxDecodeLevel* lv = &iter->levels[level];
  if (lv->containerType != TROX_DT_ELEMENT_LIST) return TROX_RET_BAD_ARGUMENT;
  // The common entry, checked at once and kept free of calls: a standard
  // entry with a name of fewer than 128 bytes, a type and a value of fewer
  // than 254 bytes, all inside the list (the name's length byte read once it
  // is known to be there, the rest once the name, the type and the value's
  // length byte are). The rest take the general way.
  const cu8p p = U(lv->nextEntryPos);
  const cu8p end = U(lv->endPos);
  if (lv->decodedCount < lv->totalCount && lv->setDecodedCount >= lv->setCount && p && end > p && p[0] < 0x80 &&
      end - p >= std::ptrdiff_t(p[0]) + 3 && p[p[0] + 1] != TROX_DT_NO_DATA && p[p[0] + 2] < 0xFE &&
      end - (p + p[0] + 3) >= p[p[0] + 2]) {
    const uint32_t nameLength = p[0];
    const uint32_t length = p[nameLength + 2];
    const char* data = reinterpret_cast<const char*>(p + nameLength + 3);
    entry->name.length = nameLength;
    entry->name.data = const_cast<char*>(reinterpret_cast<const char*>(p + 1));
    entry->dataType = baseTypeOf(p[nameLength + 1]);
    entry->encodedData.length = length;
    entry->encodedData.data = const_cast<char*>(data);
    lv->nextEntryPos = data + length;
    iter->levels[level + 1].endPos = data + length;
    iter->curPos = data;
    ++lv->decodedCount;
    return TROX_RET_SUCCESS;
  }
  return decodeEntryGeneral(iter, lv, entry);
}

}  // extern "C"
