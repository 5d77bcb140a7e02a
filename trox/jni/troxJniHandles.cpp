// The handle table: a growing array of slots under one mutex. A handle is
// bits 0-23 the slot index plus one, bits 24-31 the kind, bits 32-62 the
// slot's generation, which moves on every time the slot is freed, so an old
// handle of a reused slot no longer matches. Each slot starts at a random
// generation, so a neighbour's handle cannot be had by counting. A slot
// whose handle went stale while calls held pins on it waits for the last
// of them before it is reused.
#include "jni/troxJniHandles_int.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace troxjni {
namespace {

constexpr uint32_t kMaxSlots = 0xFFFFFF;
constexpr uint32_t kGenerationMask = 0x7FFFFFFF;

struct Slot {
  HandleEntry entry;
  uint32_t generation = 1;
  HandleKind kind = HandleKind::kChannel;
  bool live = false;
  bool exclusive = false;  // the one pin is exclusive
  bool endAsked = false;   // the last pin's holder ends the record
  bool fresh = false;      // given out by a call that is still inside the gate
  uint32_t pins = 0;
};

struct Table {
  std::mutex mutex;
  std::condition_variable left;  // a pin was let go
  uint32_t waiters = 0;
  std::mt19937 random{std::random_device{}()};
  std::vector<Slot> slots;
  std::vector<uint32_t> freeSlots;
  uint32_t live = 0;
  uint32_t generation = 1;       // of the calls the gate lets in now
  uint32_t calls = 0;            // calls of this generation inside the gate
  bool closing = false;          // the last uninitialise has begun
  void (*finish)() = nullptr;    // what this generation's last call to leave runs
  // Generations ended while calls were still inside: each counted apart,
  // with what its last call to leave runs.
  struct Ended {
    uint32_t generation;
    uint32_t calls;
    void (*finish)();
  };
  std::vector<Ended> ended;
  uint32_t finishing = 0;        // finishes not yet run to their end
  std::condition_variable done;  // a finish ran
};

// The generation of the gated call this thread is in (0: none), and how
// deep it is in gated steps of that call.
thread_local uint32_t tCallGeneration = 0;
thread_local uint32_t tCallDepth = 0;
// The slots (index, generation) this thread's gated call gave out: the call
// may still use their records after the handle went out, without a pin.
thread_local std::vector<std::pair<uint32_t, uint32_t>> tFresh;

Table &table() {
  static Table *t = new Table;  // outlives every thread that may still call in
  return *t;
}

int64_t encode(uint32_t index, HandleKind kind, uint32_t generation) {
  return static_cast<int64_t>((static_cast<uint64_t>(generation) << 32) |
                              (static_cast<uint64_t>(kind) << 24) | (index + 1));
}

// The slot a handle names when it is of the kind and has this generation
// (live or still pinned); nullptr otherwise.
Slot *named(Table &t, HandleKind kind, int64_t handle) {
  uint64_t h = static_cast<uint64_t>(handle);
  uint32_t index = static_cast<uint32_t>(h & 0xFFFFFF);
  if (index == 0 || index > t.slots.size()) return nullptr;
  Slot &s = t.slots[index - 1];
  if (s.kind != kind || static_cast<uint8_t>((h >> 24) & 0xFF) != static_cast<uint8_t>(kind) ||
      (h >> 32) != s.generation)
    return nullptr;
  return &s;
}

// The slot a handle names when it is live and of the kind; nullptr otherwise.
Slot *lookup(Table &t, HandleKind kind, int64_t handle) {
  Slot *s = named(t, kind, handle);
  return s && s->live ? s : nullptr;
}

void reuse(Table &t, Slot &s) {
  s.entry = HandleEntry{};
  s.exclusive = false;
  s.endAsked = false;
  s.fresh = false;
  s.generation = (s.generation & kGenerationMask) == kGenerationMask ? 1 : s.generation + 1;
  t.freeSlots.push_back(static_cast<uint32_t>(&s - t.slots.data()));
}

// The handle goes stale; the slot is reused once no call pins it.
void release(Table &t, Slot &s) {
  s.live = false;
  --t.live;
  if (s.pins == 0) reuse(t, s);
}

}  // namespace

int64_t handleAdd(HandleKind kind, void *record, int64_t owner, uint32_t room, bool readBuffer) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.closing) return 0;  // the records are about to be freed
  // A call of an ended generation finishes against that generation's
  // records: it never gets a handle of the new one.
  if (tCallGeneration != 0 && tCallGeneration != t.generation) {
    for (const Table::Ended &e : t.ended)
      if (e.generation == tCallGeneration) return 0;
  }
  uint32_t index;
  if (!t.freeSlots.empty()) {
    index = t.freeSlots.back();
    t.freeSlots.pop_back();
  } else {
    if (t.slots.size() >= kMaxSlots) return 0;
    t.slots.emplace_back();
    index = static_cast<uint32_t>(t.slots.size() - 1);
    t.slots[index].generation = (static_cast<uint32_t>(t.random()) & kGenerationMask) | 1;
  }
  Slot &s = t.slots[index];
  s.entry = HandleEntry{record, owner, room, readBuffer};
  s.kind = kind;
  s.live = true;
  if (tCallDepth > 0) {
    s.fresh = true;
    tFresh.emplace_back(index, s.generation);
  }
  ++t.live;
  return encode(index, kind, s.generation);
}

bool handleFind(HandleKind kind, int64_t handle, HandleEntry *entry) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Slot *s = lookup(t, kind, handle);
  if (!s) return false;
  if (entry) *entry = s->entry;
  return true;
}

void *handleRecord(HandleKind kind, int64_t handle) {
  HandleEntry e;
  return handleFind(kind, handle, &e) ? e.record : nullptr;
}

bool handleDrop(HandleKind kind, int64_t handle) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Slot *s = lookup(t, kind, handle);
  if (!s) return false;
  release(t, *s);
  return true;
}

bool handlePin(HandleKind kind, int64_t handle, HandleEntry *entry, bool exclusive) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Slot *s = lookup(t, kind, handle);
  if (!s || s->exclusive || (exclusive && s->pins > 0)) return false;
  ++s->pins;
  s->exclusive = exclusive;
  if (entry) *entry = s->entry;
  return true;
}

bool handlePinBuffer(int64_t handle, HandleEntry *entry, HandleEntry *ownerEntry) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Slot *b = lookup(t, HandleKind::kBuffer, handle);
  if (!b || b->pins > 0) return false;
  Slot *c = lookup(t, HandleKind::kChannel, b->entry.owner);
  if (!c || c->exclusive) return false;
  ++c->pins;
  ++b->pins;
  b->exclusive = true;
  if (entry) *entry = b->entry;
  if (ownerEntry) *ownerEntry = c->entry;
  return true;
}

bool handleUnpin(HandleKind kind, int64_t handle) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Slot *s = named(t, kind, handle);
  if (!s || s->pins == 0) return false;
  --s->pins;
  s->exclusive = false;
  if (t.waiters > 0) t.left.notify_all();
  if (s->pins > 0 || s->live) return false;
  const bool end = s->endAsked;
  reuse(t, *s);
  return end;
}

bool handleEnd(HandleKind kind, int64_t handle, uint32_t *others) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Slot *s = lookup(t, kind, handle);
  if (!s || s->pins == 0) return false;
  if (others) *others = s->pins - 1;
  s->endAsked = true;
  release(t, *s);
  return true;
}

bool handleAwaitAlone(HandleKind kind, int64_t handle, uint32_t waitMs) {
  Table &t = table();
  std::unique_lock<std::mutex> lock(t.mutex);
  ++t.waiters;
  const bool alone = t.left.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
    Slot *s = named(t, kind, handle);
    return !s || s->pins <= 1;
  });
  --t.waiters;
  return alone;
}

void handleDropOwned(int64_t owner, bool readOnly) {
  if (owner == 0) return;
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (Slot &s : t.slots)
    if (s.live && s.kind == HandleKind::kBuffer && s.entry.owner == owner &&
        (!readOnly || s.entry.readBuffer))
      release(t, s);
}

void handleDropAll() {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (Slot &s : t.slots) {
    s.endAsked = false;
    if (s.live) release(t, s);
  }
}

uint32_t gateEnter() {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.closing) return 0;
  ++t.calls;
  if (tCallDepth++ == 0) tCallGeneration = t.generation;
  return t.generation;
}

void gateLeave(uint32_t ticket) {
  Table &t = table();
  void (*finish)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (tCallDepth > 0 && --tCallDepth == 0) {
      tCallGeneration = 0;
      for (const auto &f : tFresh)
        if (f.first < t.slots.size() && t.slots[f.first].generation == f.second) t.slots[f.first].fresh = false;
      tFresh.clear();
    }
    if (ticket == t.generation) {
      if (t.calls == 0) return;
      if (--t.calls == 0) {
        if (t.waiters > 0) t.left.notify_all();
        finish = t.finish;
        t.finish = nullptr;
      }
    } else {
      for (size_t i = 0; i < t.ended.size(); ++i) {
        Table::Ended &e = t.ended[i];
        if (e.generation != ticket) continue;
        if (e.calls > 0 && --e.calls == 0) {
          finish = e.finish;
          t.ended.erase(t.ended.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      }
    }
  }
  if (!finish) return;
  finish();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.finishing > 0) --t.finishing;
  t.done.notify_all();
}

std::vector<HeldRecord> gateClose(std::vector<HeldRecord> *idle) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.closing = true;
  std::vector<HeldRecord> held;
  for (Slot &s : t.slots) {
    if (!s.live) continue;
    const HeldRecord r{s.kind, encode(static_cast<uint32_t>(&s - t.slots.data()), s.kind, s.generation),
                       s.entry.record};
    if (s.pins > 0 && s.kind != HandleKind::kBuffer) {
      ++s.pins;
      s.endAsked = true;
      held.push_back(r);
    } else if (s.pins == 0 && !s.fresh && s.kind != HandleKind::kBuffer && idle) {
      idle->push_back(r);
    }
    release(t, s);
  }
  return held;
}

bool gateDrain(uint32_t waitMs, void (*finish)()) {
  Table &t = table();
  std::unique_lock<std::mutex> lock(t.mutex);
  ++t.waiters;
  const bool empty = t.left.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return t.calls == 0; });
  --t.waiters;
  if (!empty) {
    t.finish = finish;
    ++t.finishing;
  }
  return empty;
}

void gateOpen() {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!t.closing) return;
  // The ended generation's calls still inside are counted apart from now
  // on; the last of them runs its finish.
  if (t.calls > 0) t.ended.push_back(Table::Ended{t.generation, t.calls, t.finish});
  t.calls = 0;
  t.finish = nullptr;
  t.generation = (t.generation & kGenerationMask) == kGenerationMask ? 1 : t.generation + 1;
  t.closing = false;
}

bool gatePending(bool wait) {
  Table &t = table();
  std::unique_lock<std::mutex> lock(t.mutex);
  if (wait) t.done.wait(lock, [&] { return t.finishing == 0; });
  return t.finishing > 0;
}

uint32_t gateCalls() {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.calls;
}

uint32_t handleCount() {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.live;
}

}  // namespace troxjni
