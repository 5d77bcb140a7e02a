// Decodes arbitrary bytes as an element list, with or without a set
// definition table, walking every entry, decoding each primitive and entering
// each nested element list.
//
// Input: one mode byte (bit 0: a definition block comes first, its length in
// the next byte), then the list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/troxCodec.h"

namespace {

void DecodeValue(TroxDecodeIterator* it, uint8_t type) {
  union {
    int64_t i;
    uint64_t u;
    float f;
    double d;
    TroxReal real;
    TroxDate date;
    TroxTime time;
    TroxDateTime dateTime;
    TroxQos qos;
    TroxState state;
    uint16_t e;
    TroxBufferPair buffer;
  } v;
  std::memset(&v, 0, sizeof v);
  switch (type) {
    case TROX_DT_INT:
      troxDecodeInt(it, &v.i);
      break;
    case TROX_DT_UINT:
      troxDecodeUInt(it, &v.u);
      break;
    case TROX_DT_FLOAT:
      troxDecodeFloat(it, &v.f);
      break;
    case TROX_DT_DOUBLE:
      troxDecodeDouble(it, &v.d);
      break;
    case TROX_DT_REAL:
      if (troxDecodeReal(it, &v.real) >= 0) {
        double d;
        troxRealToDouble(&d, &v.real);
      }
      break;
    case TROX_DT_DATE:
      if (troxDecodeDate(it, &v.date) >= 0) troxDateIsValid(&v.date);
      break;
    case TROX_DT_TIME:
      if (troxDecodeTime(it, &v.time) >= 0) troxTimeIsValid(&v.time);
      break;
    case TROX_DT_DATETIME:
      if (troxDecodeDateTime(it, &v.dateTime) >= 0) troxDateTimeIsValid(&v.dateTime);
      break;
    case TROX_DT_QOS:
      troxDecodeQos(it, &v.qos);
      break;
    case TROX_DT_STATE:
      if (troxDecodeState(it, &v.state) == TROX_RET_SUCCESS && v.state.text.length) {
        volatile char last = v.state.text.data[v.state.text.length - 1];
        (void)last;
      }
      break;
    case TROX_DT_ENUM:
      troxDecodeEnum(it, &v.e);
      break;
    case TROX_DT_BUFFER:
    case TROX_DT_ASCII_STRING:
    case TROX_DT_UTF8_STRING:
    case TROX_DT_VARNEX_STRING:
      troxDecodeBuffer(it, &v.buffer);
      break;
    default:
      break;
  }
  // The table's decode of the same bytes.
  std::memset(&v, 0, sizeof v);
  troxDecodePrimitive(it, type, &v);
}

// Walks the element list the iterator is positioned on. Returns when the
// list has been left or decoding failed.
void WalkList(TroxDecodeIterator* it, const TroxLocalElementSetDefDb* db, int budget) {
  TroxElementList list;
  const int8_t level = it->level;
  const int ret = troxDecodeElementList(it, &list, db);
  if (ret < 0 || ret == TROX_RET_EMPTY_CONTAINER) return;
  TroxElementEntry entry;
  for (int n = 0; n < budget; ++n) {
    const int r = troxDecodeElementEntry(it, &entry);
    if (r != TROX_RET_SUCCESS) return;
    if (entry.encodedData.length) {
      volatile char last = entry.encodedData.data[entry.encodedData.length - 1];
      (void)last;
    }
    if (entry.dataType == TROX_DT_ELEMENT_LIST) {
      WalkList(it, db, budget);
      // A nested list that failed part way leaves its level open; the walk
      // of this list cannot go on from there.
      if (it->level != level + 1) return;
    } else {
      DecodeValue(it, entry.dataType);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  TroxLocalElementSetDefDb db;
  troxClearLocalElementSetDefDb(&db);
  const TroxLocalElementSetDefDb* table = nullptr;
  std::vector<char> block;
  if (mode & 1) {
    if (size < 1) return 0;
    const size_t n = data[0] < size - 1 ? data[0] : size - 1;
    block.assign(data + 1, data + 1 + n);
    data += 1 + n;
    size -= 1 + n;
    TroxBufferPair pair = {uint32_t(block.size()), block.data()};
    TroxDecodeIterator it;
    troxClearDecodeIterator(&it);
    troxSetDecodeIteratorBuffer(&it, &pair);
    if (troxDecodeLocalElementSetDefDb(&it, &db) >= 0) table = &db;
  }
  std::vector<char> bytes(data, data + size);
  TroxBufferPair pair = {uint32_t(bytes.size()), bytes.data()};
  TroxDecodeIterator it;
  troxClearDecodeIterator(&it);
  troxSetDecodeIteratorBuffer(&it, &pair);
  WalkList(&it, table, 4096);
  return 0;
}
