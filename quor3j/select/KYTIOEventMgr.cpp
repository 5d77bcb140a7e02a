#include "select/KYTIOClient.h"

KYTIOClientRegistrationIterator::KYTIOClientRegistrationIterator(const KYTIOEventMgr& table)
    : KYTSparseIndexableIterator(table) {}

KYTIOEventMgr::KYTIOEventMgr(int slotCount) : slots(new KYTGenericPointerVector(slotCount)), used_(0) {
  slots->Initialize(nullptr);
}

KYTIOEventMgr::~KYTIOEventMgr() {
  for (int i = 0; i < slots->size; ++i) delete clientRegistration(i);
  delete slots;
}

void KYTIOEventMgr::put(KYTIOClient& client, int descriptor) {
  KYTIOClientRegistration* r = new KYTIOClientRegistration{&client, descriptor};
  for (int i = 0; i < slots->size; ++i)
    if (!slots->data[i]) {
      slots->data[i] = r;
      ++used_;
      return;
    }
  const int first = slots->size;
  slots->resize(first + 10);
  slots->data[first] = r;
  ++used_;
}

int KYTIOEventMgr::slotOf(int descriptor) const {
  for (int i = 0; i < slots->size; ++i) {
    const KYTIOClientRegistration* r = clientRegistration(i);
    if (r && r->descriptor == descriptor) return i;
  }
  return -1;
}

void KYTIOEventMgr::remove(int descriptor) {
  const int i = slotOf(descriptor);
  if (i < 0) return;
  delete clientRegistration(i);
  slots->data[i] = nullptr;
  --used_;
}

KYTIOClientRegistration* KYTIOEventMgr::find(int descriptor) const {
  const int i = slotOf(descriptor);
  return i < 0 ? nullptr : clientRegistration(i);
}

KYTIOClient* KYTIOEventMgr::client(int descriptor) const {
  const KYTIOClientRegistration* r = find(descriptor);
  return r ? r->client : nullptr;
}
