// The per-item template of a Pelkline text image: one block of 32-bit words
// in host byte order, kept beside the item (MoxCacheData::itemTemplate).
//
//   word 0  allocated bytes
//   word 1  used bytes: 16 + 4 x word 2
//   word 2  next free word index of the table (starts at the hash size,
//           grows by 3 per entry)
//   word 3  image bytes covered: the sum of (field size + 4) over the entries
//   word 4  the table: hash-size bucket words (word index of the bucket's
//           first entry, 0 empty), then the entries
//
// An entry is 3 words at a word index counted from the table start: cache
// field index, value offset from the image start (past the field's 32-bit
// word), word index of the next entry of its bucket (0 ends). A cache field
// belongs to bucket index % hash size; new entries go to the end of the chain.
#ifndef QUOR3J_MSG_CACHE_MOXCACHEPELKTEMPLATE_H
#define QUOR3J_MSG_CACHE_MOXCACHEPELKTEMPLATE_H

#include <cstdint>

struct MoxCacheItemTemplate {
  uint32_t allocated;
  uint32_t used;
  uint32_t nextFree;
  uint32_t covered;
  // The table; as many words as (allocated - 16) / 4.
  uint32_t* Table() { return reinterpret_cast<uint32_t*>(this + 1); }
  const uint32_t* Table() const { return reinterpret_cast<const uint32_t*>(this + 1); }
};

namespace moxcache_template {
// Header bytes in front of the table.
constexpr uint32_t kHeaderBytes = 16;
// Words of one entry.
constexpr uint32_t kEntryWords = 3;
}  // namespace moxcache_template

#endif  // QUOR3J_MSG_CACHE_MOXCACHEPELKTEMPLATE_H
