/*
 * Keeps pointers in a chain of 16000-slot blocks and finds them again from a number. Within a
 * block a slot sits either in a free list, taken from the head and refilled at the tail, or in a
 * ring of used slots; both are threaded through indices packed into the slot's link word.
 * Insertion and removal move a slot between the two, and lookup by handle goes through Find.
 * Nothing here locks, so threads sharing a list must take turns.
 */
#include "mox/MoxMemList.h"

namespace {

const uint32_t kStateMask = 0x3;
const uint32_t kUsed = 0;
const uint32_t kFree = 1;
const uint32_t kNone = 0x7fff;
const int kSlotBits = 14;  // 16000 slots fit in 14 bits
const uint32_t kSlotMask = (1u << kSlotBits) - 1;
const uint32_t kMaxId = (1u << (32 - kSlotBits)) - 1;

inline uint32_t state_of(const MoxMemListSlot& s) { return s.link & kStateMask; }
inline uint32_t next_of(const MoxMemListSlot& s) { return (s.link >> 2) & kNone; }
inline uint32_t prev_of(const MoxMemListSlot& s) { return (s.link >> 17) & kNone; }
// Packs both neighbours and the state into one word: used, next 5, previous 3 gives 0 + (5 << 2) +
// (3 << 17) = 393236. Indices reach 15999, so kNone can't collide with a real one.
inline uint32_t make_link(uint32_t state, uint32_t next, uint32_t prev) {
  return (state & kStateMask) | ((next & kNone) << 2) | ((prev & kNone) << 17);
}
inline void set_next(MoxMemListSlot& s, uint32_t next) {
  s.link = make_link(state_of(s), next, prev_of(s));
}
inline void set_prev(MoxMemListSlot& s, uint32_t prev) {
  s.link = make_link(state_of(s), next_of(s), prev);
}

}  // namespace

MoxMemList::MoxMemList() : first(nullptr) { first = NewBlock(); }

MoxMemList::~MoxMemList() { RemoveAll(); }

// Returns an unlinked block with every slot free; the caller puts it in the chain. The search
// walks the chain from first, so first must be null or valid by then, which is why the constructor
// nulls it beforehand.
MoxMemListBlock* MoxMemList::NewBlock() {
  // Block numbers are not reused while a block of that number exists, and
  // only after every other number has been handed out, so that an old handle
  // rarely names a new block.
  uint32_t id = lastId_;
  for (;;) {
    // Wraps from kMaxId to 1 and skips 0, which keeps 0 from ever being a handle.
    id = (id >= kMaxId) ? 1 : id + 1;
    bool taken = false;
    for (MoxMemListBlock* b = first; b && !taken; b = b->next) taken = (b->id == id);
    if (!taken) break;
  }
  lastId_ = id;
  MoxMemListBlock* b = new MoxMemListBlock;
  b->used = 0;
  b->next = nullptr;
  b->firstFree = 0;
  b->lastFree = MOXMEMLIST_BLOCK_SLOTS - 1;
  b->firstUsed = -1;
  b->id = id;
  for (uint32_t i = 0; i < MOXMEMLIST_BLOCK_SLOTS; ++i) {
    b->slots[i].item = nullptr;
    b->slots[i].link = make_link(kFree, i + 1 < MOXMEMLIST_BLOCK_SLOTS ? i + 1 : kNone, kNone);
  }
  return b;
}

MoxMemHandle MoxMemList::InsertItem(void* item) {
  if (!first) first = NewBlock();
  MoxMemListBlock* b = first;
  while (b && b->used >= MOXMEMLIST_BLOCK_SLOTS) b = b->next;
  if (!b) {
    b = NewBlock();
    // All existing blocks are full here, so putting the new one in front lets the next insertions
    // find room at the first step.
    b->next = first;
    first = b;
  }
  uint32_t idx = static_cast<uint32_t>(b->firstFree);
  MoxMemListSlot& s = b->slots[idx];
  uint32_t nextFree = next_of(s);
  b->firstFree = (nextFree == kNone) ? -1 : static_cast<int32_t>(nextFree);
  // Removal tests firstFree to see whether the list is empty, so both ends are cleared together.
  if (b->firstFree < 0) b->lastFree = -1;

  if (b->firstUsed < 0) {
    s.link = make_link(kUsed, idx, idx);
    b->firstUsed = static_cast<int32_t>(idx);
  } else {
    uint32_t head = static_cast<uint32_t>(b->firstUsed);
    uint32_t tail = prev_of(b->slots[head]);
    // The new slot goes between tail and head, so the ring runs in insertion order from firstUsed.
    // With one used slot, head and tail are the same, and the two setters each change just their
    // own half of its link.
    s.link = make_link(kUsed, head, tail);
    set_next(b->slots[tail], idx);
    set_prev(b->slots[head], idx);
  }
  s.item = item;
  ++b->used;
  // Block 1, slot 5 gives (1 << 14) | 5 = 16389.
  return (b->id << kSlotBits) | idx;
}

// Block is written only on success. The state check is what turns away the handle of a slot
// already freed; once that slot is filled again, the same number names the new item.
MoxMemListSlot* MoxMemList::Find(MoxMemHandle handle, MoxMemListBlock** block) const {
  uint32_t id = handle >> kSlotBits;
  uint32_t idx = handle & kSlotMask;
  if (id == 0 || idx >= MOXMEMLIST_BLOCK_SLOTS) return nullptr;
  for (MoxMemListBlock* b = first; b; b = b->next) {
    if (b->id != id) continue;
    MoxMemListSlot* s = &b->slots[idx];
    if (state_of(*s) != kUsed) return nullptr;
    if (block) *block = b;
    return s;
  }
  return nullptr;
}

void* MoxMemList::GetItem(MoxMemHandle handle) const {
  MoxMemListSlot* s = Find(handle, nullptr);
  return s ? s->item : nullptr;
}

void* MoxMemList::RemoveItem(MoxMemHandle handle) {
  MoxMemListBlock* b = nullptr;
  MoxMemListSlot* s = Find(handle, &b);
  if (!s) return nullptr;
  uint32_t idx = handle & kSlotMask;

  uint32_t next = next_of(*s);
  uint32_t prev = prev_of(*s);
  // A slot that is its own neighbour is the last one in the ring.
  if (next == idx) {
    b->firstUsed = -1;
  } else {
    set_next(b->slots[prev], next);
    set_prev(b->slots[next], prev);
    if (b->firstUsed == static_cast<int32_t>(idx)) b->firstUsed = static_cast<int32_t>(next);
  }

  void* item = s->item;
  s->item = nullptr;
  s->link = make_link(kFree, kNone, kNone);
  if (b->firstFree < 0) {
    b->firstFree = static_cast<int32_t>(idx);
  } else {
    // Freed slots join the tail, so a slot is reused only after all those already free, which
    // delays the return of its old handle.
    set_next(b->slots[b->lastFree], idx);
  }
  b->lastFree = static_cast<int32_t>(idx);
  --b->used;
  return item;
}

int MoxMemList::NumItems() const {
  int n = 0;
  for (MoxMemListBlock* b = first; b; b = b->next) n += b->used;
  return n;
}

// lastId_ is kept, so blocks made afterwards continue the numbering instead of starting at 1
// again. InsertItem creates a block when the chain is empty.
void MoxMemList::RemoveAll() {
  while (first) {
    MoxMemListBlock* next = first->next;
    delete first;
    first = next;
  }
}

void MoxMemList::Print(FILE* stream) const {
  std::fprintf(stream, "Total items: %d\n", NumItems());
  int n = 0;
  for (MoxMemListBlock* b = first; b; b = b->next) {
    std::fprintf(stream, "Block %d:\n", ++n);
    std::fprintf(stream, "  items: %d\n", b->used);
    if (b->firstUsed < 0) continue;
    uint32_t idx = static_cast<uint32_t>(b->firstUsed);
    // Counting up to used, rather than looking for the head again, ends the walk even if the ring
    // is damaged.
    for (int k = 1; k <= b->used; ++k) {
      if (idx >= MOXMEMLIST_BLOCK_SLOTS || state_of(b->slots[idx]) != kUsed) {
        std::fprintf(stream, "  %d: Invalid block %d\n", k, static_cast<int>(idx));
        break;
      }
      std::fprintf(stream, "  %d: %d closure=%p\n", k, static_cast<int>(idx), b->slots[idx].item);
      idx = next_of(b->slots[idx]);
    }
  }
}
