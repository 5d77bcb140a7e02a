// Handles that stand for native records in the long fields of Java objects
// (troxChannelCPtr, troxServerCPtr, troxBufferCPtr). A handle is a slot
// index, the kind of record and the slot's generation; a record's address
// never reaches Java. A handle goes stale when its record is closed, written
// or released, and a stale or made-up value finds nothing.
#ifndef TROX_JNI_TROXJNIHANDLES_INT_H
#define TROX_JNI_TROXJNIHANDLES_INT_H

#include <stdint.h>

namespace troxjni {

enum class HandleKind : uint8_t { kChannel = 1, kServer = 2, kBuffer = 3 };

struct HandleEntry {
  void *record = nullptr;
  int64_t owner = 0;        // buffers: the channel handle that gave them out
  uint32_t room = 0;        // buffers: how many bytes Java may hand back
  bool readBuffer = false;  // buffers: a message handed out by read
};

// A new handle for the record (never 0).
int64_t handleAdd(HandleKind kind, void *record, int64_t owner = 0, uint32_t room = 0,
                  bool readBuffer = false);
// The entry of a live handle of that kind; false for 0, stale or made-up values.
bool handleFind(HandleKind kind, int64_t handle, HandleEntry *entry);
// The record of a live handle, or nullptr.
void *handleRecord(HandleKind kind, int64_t handle);
// Makes the handle stale; false when it was not live.
bool handleDrop(HandleKind kind, int64_t handle);
// Makes every buffer handle given out by the channel stale (only its read
// buffers when readOnly).
void handleDropOwned(int64_t owner, bool readOnly = false);
// Makes every handle stale (the records were freed).
void handleDropAll();
// Live handles (tests).
uint32_t handleCount();

}  // namespace troxjni

#endif
