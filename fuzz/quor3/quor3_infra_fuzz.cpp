// Arbitrary bytes as the infrastructure's messages to a service table: the
// first byte picks the reader (monitor heartbeat, monitor alert, server
// heartbeat, service list, or a dictionary reply of one of the six types),
// the rest is the message.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/session/MoxSession.h"

namespace {

int gEvents = 0;
void DqaCallback(MoxQuor3SubUpdate* u, void*) {
  if (u->Subject()) ++gEvents;
  if (u->getMsgRouteList()) {
    const unsigned char* r = static_cast<const unsigned char*>(u->getMsgRouteList());
    for (int i = 0; i < u->getMsgRouteListLength(); ++i) gEvents += r[i] & 1;
  }
}
void Subscriber(MoxQuor3SubHandle*, MoxQuor3SubUpdate* u) {
  if (u->Subject()) ++gEvents;
}
void ListCallback(MoxQuor3ServiceList* list, void*) {
  const unsigned char* d = static_cast<const unsigned char*>(list->Data());
  for (uint32_t i = 0; i < list->DataSize(); ++i) gEvents += d[i] & 1;
}
int DictCallback(MoxQuor3SubUpdate* u, uint32_t, void*) {
  const char* text = u->DataStatusStr();
  while (*text) gEvents += *text++ & 1;
  return 0;
}

struct Setup {
  MoxSession session;
  MoxServiceTable table{0, &session};
  Setup() {
    table.SetProperty(MOX_PROPERTY_DQA_CALLBACK, &DqaCallback, MOX_PROPERTY_DQA_ACTIVE_SUPPORT, 1,
                      MOX_PROPERTY_DQA_CHANNEL, 0, MOX_PROPERTY_SERVICE_CALLBACK, &ListCallback,
                      MOX_PROPERTY_DICTIONARY_CALLBACK, &DictCallback, 0);
    for (const char* s : {"SVC.A.B.C", "SVC.A.X", "SVC..X"}) {
      MoxQuor3SubHandle* h = nullptr;
      table.Subscribe(&h, s, Subscriber, nullptr, 0);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  if (size == 0) return 0;
  _MoxServiceTable* t = setup->table.impl;
  _MoxTransportHdl* h = &t->handles[_MoxServiceTable::kSub1];
  // A copy of exactly the message's bytes, so that any read past them is seen.
  std::vector<char> bytes(data + 1, data + size);
  void* message = bytes.empty() ? nullptr : bytes.data();
  char subject[] = "FUZZ";
  switch (data[0] % 6) {
    case 0: _MoxServiceTable::DQACBHandler(subject, message, bytes.size(), h); break;
    case 1: _MoxServiceTable::DQAAlertCBHandler(subject, message, bytes.size(), h); break;
    case 2: _MoxServiceTable::ZubHbCBHandler(subject, message, bytes.size(), h); break;
    case 3: _MoxServiceTable::ServicesCBHandler(subject, message, bytes.size(), h); break;
    default: {
      static const uint32_t kTypes[] = {1, 2, 4, 8, 16, 32};
      const uint32_t type = kTypes[(data[0] / 6) % 6];
      FetchDictionary fetch(h, "FUZZ", t, type);
      fetch.callback = DictCallback;
      setup->table.Quor3_DictionarySink(STATUS_OK, type, message,
                                        static_cast<uint32_t>(bytes.size()), &fetch);
    }
  }
  return 0;
}
