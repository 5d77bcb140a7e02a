// Slot allocator: stores a pointer in a slot and hands back a 32-bit handle
// that names the block and the slot. The handle stays valid until the slot is
// freed; a stale or made-up handle finds nothing. Handles are plain numbers so
// that they can travel to a peer in 4 bytes and come back. Never owns items.
#ifndef QUOR3J_MOX_MOXMEMLIST_H
#define QUOR3J_MOX_MOXMEMLIST_H

#include <cstdint>
#include <cstdio>

enum { MOXMEMLIST_BLOCK_SLOTS = 16000 };

typedef uint32_t MoxMemHandle;  // 0 is never a valid handle

struct MoxMemListSlot {
  void* item;
  // Bits 0-1 state (0 used, 1 free), bits 2-16 next index, bits 17-31
  // previous index; an index of all ones (0x7fff) means none.
  uint32_t link;
};

struct MoxMemListBlock {
  int32_t used;       // number of used slots
  MoxMemListBlock* next;
  int32_t firstFree;  // head of the free list, -1 when none
  int32_t lastFree;   // tail of the free list
  int32_t firstUsed;  // entry of the used ring, -1 when no slot is used
  uint32_t id;        // block number carried in the handles of its slots
  MoxMemListSlot slots[MOXMEMLIST_BLOCK_SLOTS];
};

class MoxMemList {
 public:
  MoxMemListBlock* first;  // null when no block exists

  MoxMemList();
  ~MoxMemList();
  MoxMemList(const MoxMemList&) = delete;
  MoxMemList& operator=(const MoxMemList&) = delete;

  // Stores item in a free slot and returns its handle.
  MoxMemHandle InsertItem(void* item);
  // The item of a used slot; null for a handle that names no used slot.
  void* GetItem(MoxMemHandle handle) const;
  // Frees the slot and returns its item; null (and no change) for a handle
  // that names no used slot.
  void* RemoveItem(MoxMemHandle handle);
  int NumItems() const;
  void RemoveAll();
  void Print(FILE* stream) const;

 private:
  uint32_t lastId_ = 0;
  MoxMemListBlock* NewBlock();
  MoxMemListSlot* Find(MoxMemHandle handle, MoxMemListBlock** block) const;
};

#endif
