/*
 * Moves an index over a store and asks the store for its bounds at each test, so the index may
 * step outside them. The sparse iterator moves on until it meets a non-null element or leaves the
 * range.
 */
#include "struct/KYTIndexable.h"

KYTIndexableStore::~KYTIndexableStore() = default;

KYTIndexableIterator::KYTIndexableIterator(const KYTIndexableStore& s) : store(&s), index(-1) {}

KYTIndexableIterator::~KYTIndexableIterator() = default;

unsigned KYTIndexableIterator::offLeft() const { return index < store->lower(); }
unsigned KYTIndexableIterator::offRight() const { return index > store->upper(); }
unsigned KYTIndexableIterator::off() const { return offLeft() || offRight() || store->count() == 0; }
int KYTIndexableIterator::count() const { return store->count(); }

void* KYTIndexableIterator::item() const {
  return offLeft() || offRight() ? nullptr : (*store)(index);
}

void KYTIndexableIterator::start() { index = store->lower(); }
void KYTIndexableIterator::finish() { index = store->upper(); }
void KYTIndexableIterator::forth() { ++index; }
void KYTIndexableIterator::back() { --index; }

void KYTSparseIndexableIterator::start() {
  index = store->lower();
  if (onNull()) forth();
}

void KYTSparseIndexableIterator::finish() {
  index = store->upper();
  if (onNull()) back();
}

void KYTSparseIndexableIterator::forth() {
  // onNull() is false once off(), which ends the loop: with bounds 0 to 2 and only element 0 set,
  // forth() from 0 stops at 3.
  do ++index;
  while (onNull());
}

void KYTSparseIndexableIterator::back() {
  do --index;
  while (onNull());
}
