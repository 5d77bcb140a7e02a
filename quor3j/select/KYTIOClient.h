// Descriptor clients of the event notifier: the callback interface
// KYTIOClient and the registration tables KYTIOEventMgr that the notifier
// keeps for read, write and exception readiness.
#ifndef QUOR3J_SELECT_KYTIOCLIENT_H
#define QUOR3J_SELECT_KYTIOCLIENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "struct/KYTGenericPointerVector.h"
#include "struct/KYTIndexable.h"

// Called on the notifier's loop thread when a registered descriptor is ready.
class KYTIOClient {
 public:
  virtual void processIORead(int descriptor) = 0;
  virtual void processIOWrite(int descriptor) = 0;
  virtual void processIOException(int descriptor) = 0;

 protected:
  ~KYTIOClient() = default;
};

// One registration: a client (not owned) for a descriptor.
struct KYTIOClientRegistration {
  KYTIOClient* client;
  int descriptor;
};

class KYTIOEventMgr;

// Visits the registrations of a table in slot order, skipping empty slots.
class KYTIOClientRegistrationIterator : public KYTSparseIndexableIterator {
 public:
  explicit KYTIOClientRegistrationIterator(const KYTIOEventMgr& table);
  const KYTIOClientRegistration& registration() const {
    return *static_cast<const KYTIOClientRegistration*>(item());
  }
};

// A table of registration slots. A slot index is not a descriptor: a new
// registration takes the first empty slot, and a full table grows by 10
// slots. A lookup by descriptor finds the descriptor's registration in the
// lowest slot, in one step through an index by descriptor (negative
// descriptors are looked for slot by slot); the slots of one descriptor are
// chained in ascending order, so that a loop reaches the registrations of
// its ready descriptors without walking the table.
class KYTIOEventMgr : public KYTIndexableStore {
 public:
  explicit KYTIOEventMgr(int slots);
  ~KYTIOEventMgr() override;  // frees the registrations still held
  KYTIOEventMgr(const KYTIOEventMgr&) = delete;
  KYTIOEventMgr& operator=(const KYTIOEventMgr&) = delete;

  int count() const override { return used_; }  // registrations held
  int lower() const override { return 0; }
  int upper() const override { return slots->size - 1; }
  void* operator()(int index) const override { return slots->data[index]; }

  // Adds a registration; the same descriptor may be registered again.
  void put(KYTIOClient& client, int descriptor);
  // Frees the first registration of the descriptor; nothing when none.
  void remove(int descriptor);
  KYTIOClientRegistration* find(int descriptor) const;
  KYTIOClient* client(int descriptor) const;
  unsigned has(int descriptor) const { return find(descriptor) != nullptr; }
  // The registration in a slot (no bounds check), or null.
  KYTIOClientRegistration* clientRegistration(int index) const {
    return static_cast<KYTIOClientRegistration*>(slots->data[index]);
  }
  KYTIOClientRegistrationIterator iterator() const { return KYTIOClientRegistrationIterator(*this); }

  // The lowest slot holding a (non-negative) descriptor, or -1; the next
  // higher slot holding the same descriptor, or -1.
  int firstSlotOf(int descriptor) const {
    return descriptor >= 0 && static_cast<std::size_t>(descriptor) < firstSlot_.size()
               ? firstSlot_[static_cast<std::size_t>(descriptor)]
               : -1;
  }
  int nextSlotOf(int slot) const { return nextSlot_[static_cast<std::size_t>(slot)]; }
  // Registrations added so far (a loop notices additions during a pass).
  uint64_t puts() const { return puts_; }
  // puts() just after the registration in a slot was added: a loop tells a
  // registration made after its wait began from one it waited for.
  uint64_t putOf(int slot) const { return putOf_[static_cast<std::size_t>(slot)]; }

  // Elements are KYTIOClientRegistration* or null; owned.
  KYTGenericPointerVector* slots;

 private:
  int slotOf(int descriptor) const;
  // The first slot holding the descriptor at or after a slot, or -1.
  int scanFrom(int descriptor, int from) const;
  int used_;
  // Descriptor -> the first slot that holds it, or -1.
  std::vector<int> firstSlot_;
  // Slot -> the next higher slot holding the same descriptor, or -1.
  std::vector<int> nextSlot_;
  // Slot -> puts() when its registration was added.
  std::vector<uint64_t> putOf_;
  uint64_t puts_ = 0;
  // The last registration removed, kept for the next put (a writer's wait
  // for writability comes and goes once per wait).
  KYTIOClientRegistration* spare_ = nullptr;
};

#endif
