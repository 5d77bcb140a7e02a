// The layout inside a shared-memory segment, the same on every platform:
// blocks carved from the segment's free offset, 8-byte alignment, and the
// rings of fixed-size slots the transports keep in it.
#include "transport_utils/kytShmSeg.h"

#include <cstring>

extern "C" {

// Adding 7 and clearing the low three bits turns 13 into 16 and leaves 16 as it is.
uint64_t kytShmAlign8(uint64_t size) { return (size + 7) & ~static_cast<uint64_t>(7); }

void kytShmSegStartView(KytShmSeg *seg, void *view, uint64_t total, uint32_t pid) {
  seg->view = view;
  seg->mappedSize = total;
  // Comes before the header fields are set, since they lie in these same bytes.
  memset(view, 0, static_cast<size_t>(total));
  seg->header = static_cast<KytShmHeader *>(view);
  seg->header->magic = KYT_SHM_MAGIC;
  seg->header->pid = static_cast<uint16_t>(pid & 0xFFFF);
  seg->header->headerLength = KYT_SHM_HEADER_LENGTH;
  seg->header->size = total;
  seg->header->nextFree = KYT_SHM_HEADER_LENGTH;
}

void *kytShmSegAlloc(KytShmSeg *seg, uint64_t size) {
  if (!seg->header) return nullptr;
  uint64_t at = seg->header->nextFree;
  // The smaller size wins, so a block never reaches past this process's own mapping.
  uint64_t limit = seg->header->size < seg->mappedSize ? seg->header->size : seg->mappedSize;
  // Testing at first keeps limit - at from wrapping, and no sum can overflow.
  if (at > limit || size > limit - at) return nullptr;
  uint64_t step = kytShmAlign8(size);
  // With 20 bytes left, a size of 20 fits but its step is 24, so the offset stops at limit.
  seg->header->nextFree = step > limit - at ? limit : at + step;
  return static_cast<char *>(seg->view) + at;
}

void *kytShmSegAdvance(char **cursor, uint64_t size) {
  char *at = *cursor;
  *cursor = at + kytShmAlign8(size);
  return at;
}

int32_t kytShmRingInit(KytShmRing *ring, uint32_t count, uint32_t size, KytShmSeg *seg) {
  // Widened first, so the product cannot overflow 32 bits.
  uint64_t bytes = static_cast<uint64_t>(count) * size;
  void *block = kytShmSegAlloc(seg, bytes);
  if (!block) return -1;
  // Kept as an offset because each process may map the segment at a different address.
  ring->start = static_cast<uint64_t>(static_cast<char *>(block) - static_cast<char *>(seg->view));
  ring->end = ring->start + bytes;
  ring->writeOffset = ring->start;
  ring->readOffset = ring->start;
  ring->slotSize = size;
  ring->slotCount = count;
  return 0;
}

void kytShmRingCopy(KytShmRing *dest, const KytShmRing *src) {
  dest->start = src->start;
  dest->end = src->end;
  dest->slotSize = src->slotSize;
  dest->slotCount = src->slotCount;
  // The writeOffset of dest is left untouched.
  dest->readOffset = src->writeOffset;
}

uint64_t kytShmRingStep(const KytShmRing *ring, uint64_t offset) {
  offset += ring->slotSize;
  // Three 20-byte slots from 24 end at 84, so 64 steps back to 24.
  return offset >= ring->end ? ring->start : offset;
}

}  // extern "C"
