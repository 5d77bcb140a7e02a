// Handles that stand for native records in the long fields of Java objects
// (troxChannelCPtr, troxServerCPtr, troxBufferCPtr). A handle is a slot
// index, the kind of record and the slot's generation; a record's address
// never reaches Java. A handle goes stale when its record is closed, written
// or released, and a stale or made-up value finds nothing.
//
// A native call pins the records it uses for its whole length: a channel or
// server closed by another thread meanwhile is only marked ended (its handle
// goes stale at once), and the call that lets go of it last ends the record.
// A buffer is pinned exclusively: of two calls that write or release the
// same buffer at once, one finds it taken and is refused like a stale one.
#ifndef TROX_JNI_TROXJNIHANDLES_INT_H
#define TROX_JNI_TROXJNIHANDLES_INT_H

#include <stdint.h>

#include <vector>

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
// Makes the handle stale; false when it was not live. A pinned slot is
// reused only once its last pin is let go.
bool handleDrop(HandleKind kind, int64_t handle);

// Pins the record of a live handle (exclusive: no other pin may be held, and
// none is taken until this one is let go); false for 0, stale or made-up
// values and for a record held exclusively, or held at all when exclusive.
bool handlePin(HandleKind kind, int64_t handle, HandleEntry *entry, bool exclusive = false);
// A buffer pinned exclusively together with (a shared pin of) the live
// channel that gave it out, in one step; false when either is stale or the
// buffer is held. Let go of both with handleUnpin.
bool handlePinBuffer(int64_t handle, HandleEntry *entry, HandleEntry *ownerEntry);
// Lets go of a pin (the handle may have gone stale meanwhile). True when it
// was the last pin of a handle whose end was asked: the caller ends the
// record now.
bool handleUnpin(HandleKind kind, int64_t handle);
// Makes a live handle that the caller has pinned stale and asks for its
// record's end when the last pin is let go. False when the handle was not
// live (another close got there first). *others: how many pins besides the
// caller's were held.
bool handleEnd(HandleKind kind, int64_t handle, uint32_t *others);
// Waits up to waitMs for every pin of the handle but the caller's to be let
// go; true when they were.
bool handleAwaitAlone(HandleKind kind, int64_t handle, uint32_t waitMs);
// Makes every buffer handle given out by the channel stale (only its read
// buffers when readOnly).
void handleDropOwned(int64_t owner, bool readOnly = false);
// Makes every handle stale (the records were freed; none is ended).
void handleDropAll();

// The gate of the native calls that use records, for the last uninitialise:
// it ends every handle first, wakes and waits for the calls still inside,
// and frees the library's records only once none is inside any more.
//
// A call enters before it uses a record or makes one and leaves after its
// last use with the ticket it got: its generation, or 0 once the last
// uninitialise has begun (the call is refused as on a stale handle). Each
// generation's calls are counted apart: a call of an ended generation gets
// no handle any more (handleAdd gives 0), and the finish of its generation
// runs when the last of them leaves, whatever generation is current then.
uint32_t gateEnter();
void gateLeave(uint32_t ticket);
// A record that a call held when the gate closed, pinned once more for the
// uninitialise (which wakes it, then lets go of it with handleUnpin).
struct HeldRecord {
  HandleKind kind;
  int64_t handle;
  void *record;
};
// Closes the gate: every handle goes stale at once and no new one is given
// out; a record a call still pins is ended by the last call to let go of it.
// The channels and servers no call pins are put in *idle (when given), for
// the caller to end at once: nothing can reach them any more, and a call of
// this generation that is still inside when a new one starts would
// otherwise keep them (sockets, ports) open through the new one. A record
// whose handle a call still inside gave out (that call may go on using it)
// is not idle: the library frees it with the rest.
std::vector<HeldRecord> gateClose(std::vector<HeldRecord> *idle = nullptr);
// Waits up to waitMs for every call inside the gate to leave; true when none
// is left. Otherwise `finish` runs on the thread of the last call to leave.
bool gateDrain(uint32_t waitMs, void (*finish)());
// Opens the gate for a new generation (an initialise after the last
// uninitialise); the ended one's calls still inside go on being counted
// apart. Nothing when the gate is open.
void gateOpen();
// Whether a drain's finish is still to run; waits for them all when `wait`.
bool gatePending(bool wait);
// Calls inside the gate (tests).
uint32_t gateCalls();
// Live handles (tests).
uint32_t handleCount();

}  // namespace troxjni

#endif
