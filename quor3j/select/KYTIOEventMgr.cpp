/*
 * Keeps the registrations in slots and, beside them, a chain of slots for each non-negative
 * descriptor. put and remove change slots, chains and counters together, and lookups go through
 * slotOf. Nothing here locks, so callers must serialise access.
 */
#include "select/KYTIOClient.h"

#include <cstddef>

KYTIOClientRegistrationIterator::KYTIOClientRegistrationIterator(const KYTIOEventMgr& table)
    : KYTSparseIndexableIterator(table) {}

KYTIOEventMgr::KYTIOEventMgr(int slotCount) : slots(new KYTGenericPointerVector(slotCount)), used_(0) {
  slots->Initialize(nullptr);
}

KYTIOEventMgr::~KYTIOEventMgr() {
  for (int i = 0; i < slots->size; ++i) delete clientRegistration(i);
  delete spare_;
  delete slots;
}

void KYTIOEventMgr::put(KYTIOClient& client, int descriptor) {
  KYTIOClientRegistration* r = spare_;
  if (r) {
    spare_ = nullptr;
    *r = KYTIOClientRegistration{&client, descriptor};
  } else {
    r = new KYTIOClientRegistration{&client, descriptor};
  }
  int slot = 0;
  while (slot < slots->size && slots->data[slot]) ++slot;
  // With 10 slots all taken, slot is 10 and the table grows to 20.
  if (slot == slots->size) slots->resize(slot + 10);
  slots->data[slot] = r;
  ++used_;
  ++puts_;
  if (putOf_.size() < static_cast<size_t>(slots->size)) putOf_.resize(static_cast<size_t>(slots->size), 0);
  // Stamped after the increment, so it exceeds any puts() value a loop saved earlier.
  putOf_[static_cast<size_t>(slot)] = puts_;
  if (descriptor < 0) return;
  const size_t d = static_cast<size_t>(descriptor);
  // Both vectors get their size before a pointer into them is taken, since resizing may move their
  // elements.
  if (d >= firstSlot_.size()) firstSlot_.resize(d + 1, -1);
  if (nextSlot_.size() < static_cast<size_t>(slots->size)) nextSlot_.resize(static_cast<size_t>(slots->size), -1);
  // Into the descriptor's chain of slots, kept ascending.
  int* at = &firstSlot_[d];
  while (*at >= 0 && *at < slot) at = &nextSlot_[static_cast<size_t>(*at)];
  // With the descriptor in slots 0 and 5, a new slot 3 links to 5, then 0 links to 3.
  nextSlot_[static_cast<size_t>(slot)] = *at;
  *at = slot;
}

int KYTIOEventMgr::scanFrom(int descriptor, int from) const {
  for (int i = from; i < slots->size; ++i) {
    const KYTIOClientRegistration* r = clientRegistration(i);
    if (r && r->descriptor == descriptor) return i;
  }
  return -1;
}

int KYTIOEventMgr::slotOf(int descriptor) const {
  if (descriptor < 0) return scanFrom(descriptor, 0);
  const size_t d = static_cast<size_t>(descriptor);
  return d < firstSlot_.size() ? firstSlot_[d] : -1;
}

void KYTIOEventMgr::remove(int descriptor) {
  const int i = slotOf(descriptor);
  if (i < 0) return;
  // Only one spare is kept; its memory is reused, so pointers from find must not outlive the
  // removal.
  if (spare_)
    delete clientRegistration(i);
  else
    spare_ = clientRegistration(i);
  slots->data[i] = nullptr;
  --used_;
  if (descriptor >= 0) {
    // slotOf gave the head of the chain, so unlinking needs no walk.
    firstSlot_[static_cast<size_t>(descriptor)] = nextSlot_[static_cast<size_t>(i)];
    nextSlot_[static_cast<size_t>(i)] = -1;
  }
}

KYTIOClientRegistration* KYTIOEventMgr::find(int descriptor) const {
  const int i = slotOf(descriptor);
  return i < 0 ? nullptr : clientRegistration(i);
}

KYTIOClient* KYTIOEventMgr::client(int descriptor) const {
  const KYTIOClientRegistration* r = find(descriptor);
  return r ? r->client : nullptr;
}
