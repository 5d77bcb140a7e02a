/*
 * Counts references under the object's own lock and deletes it at zero. The count starts at 0, so
 * a new object belongs to nobody until addReference().
 */
#include "base/KYTMTGCObj.h"

KYTMTGCObj::KYTMTGCObj() : refCount(0), lock(1) {}

KYTMTGCObj::~KYTMTGCObj() = default;

void KYTMTGCObj::dispose() { delete this; }

void KYTMTGCObj::addReference() {
  KYTLock g(lock);
  ++refCount;
}

void KYTMTGCObj::releaseReference() {
  bool last;
  {
    KYTLock g(lock);
    last = --refCount == 0;
  }
  // The guard must be gone by now: lock is a member that dispose() destroys.
  if (last) dispose();
}
