// Decodes arbitrary bytes as a local set definition block, with the thread's
// own storage and with a small caller storage; a block that decodes is
// encoded again and must decode to the same definitions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/troxCodec.h"

namespace {

// Names in db may point into data, so callers keep the bytes alive for as long as they use the
// definitions.
int Decode(const char* data, size_t size, TroxLocalElementSetDefDb* db) {
  TroxBufferPair pair = {uint32_t(size), const_cast<char*>(data)};
  TroxDecodeIterator it;
  troxClearDecodeIterator(&it);
  troxSetDecodeIteratorBuffer(&it, &pair);
  return troxDecodeLocalElementSetDefDb(&it, db);
}

// Definitions are compared slot by slot. Counts are matched first, so the inner loop stays within
// the entries of both; anything beyond the count is ignored.
bool Same(const TroxLocalElementSetDefDb& a, const TroxLocalElementSetDefDb& b) {
  for (int i = 0; i < TROX_MAX_LOCAL_SET_DEFS; ++i) {
    const TroxElementSetDef &x = a.definitions[i], &y = b.definitions[i];
    if (x.setId != y.setId || x.count != y.count) return false;
    for (int e = 0; e < x.count; ++e) {
      if (!troxBufferEqual(&x.entries[e].name, &y.entries[e].name)) return false;
      if (x.entries[e].dataType != y.entries[e].dataType) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<char> bytes(data, data + size);

  TroxLocalElementSetDefDb small;
  troxClearLocalElementSetDefDb(&small);
  TroxElementSetDefEntry storage[4];
  small.entryStorage = {sizeof storage, reinterpret_cast<char*>(storage)};
  // With room for just four entries, many blocks cannot fit. The result is ignored, as this run
  // only exercises the limit on caller storage.
  Decode(bytes.data(), bytes.size(), &small);

  TroxLocalElementSetDefDb db;
  troxClearLocalElementSetDefDb(&db);
  if (Decode(bytes.data(), bytes.size(), &db) != TROX_RET_SUCCESS) return 0;

  // Encoding again may take at most two bytes more than the input: 10 bytes in allow 12 out.
  // Needing more counts as a failure.
  std::vector<char> out(bytes.size() + 2);
  TroxBufferPair pair = {uint32_t(out.size()), out.data()};
  TroxEncodeIterator enc;
  troxClearEncodeIterator(&enc);
  troxSetEncodeIteratorBuffer(&enc, &pair);
  if (troxEncodeLocalElementSetDefDb(&enc, &db) != TROX_RET_SUCCESS) abort();

  TroxLocalElementSetDefDb again;
  troxClearLocalElementSetDefDb(&again);
  // The second decode gets storage of its own, because db still uses the thread's storage and
  // would otherwise be overwritten before the comparison.
  std::vector<TroxElementSetDefEntry> entries(3825);
  again.entryStorage = {uint32_t(entries.size() * sizeof(TroxElementSetDefEntry)),
                        reinterpret_cast<char*>(entries.data())};
  // Only the encoded length is decoded, not the unused tail of out.
  if (Decode(out.data(), troxEncodedLength(&enc), &again) != TROX_RET_SUCCESS) abort();
  if (!Same(db, again)) abort();
  return 0;
}
