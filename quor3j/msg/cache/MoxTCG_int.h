// Internals of the template cache generator shared by its files.
#ifndef QUOR3J_MSG_CACHE_MOXTCG_INT_H
#define QUOR3J_MSG_CACHE_MOXTCG_INT_H

#include <cstdint>

class MoxCache;
class MoxMsg;

namespace moxtcg_int {

// The KForm buffer: its header and the most it may hold.
constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kBufferMax = 16000;
// Offset of the sequence number's value in the header.
constexpr uint32_t kSeqNoValue = 18;
// Pelkline message kinds of the images (318 and 340) and of the updates
// that ripple (316 and the 4xx types, 312).
constexpr uint16_t kKindImage318 = 0;
constexpr uint16_t kKindUpdate316 = 1;
constexpr uint16_t kKindCorrection317 = 2;
constexpr uint16_t kKindClosing312 = 3;
constexpr uint16_t kKindImage340 = 8;
// Ripple chains longer than this (a dictionary whose ripple fields form a
// loop) stop.
constexpr uint32_t kMaxRipple = 64;

inline uint32_t Even(uint32_t n) { return n + (n & 1); }

// The field list of a field-list number: the CLASS_ID of its KForm record
// and its SECTOR name; false when the cache has no such field list.
bool FindFieldList(MoxCache* cache, int32_t number, uint32_t& classId, const char*& sector);
// The template id a host gave a Pelkline message (0 when none).
int32_t TemplateId(MoxMsg* msg);

}  // namespace moxtcg_int

#endif  // QUOR3J_MSG_CACHE_MOXTCG_INT_H
