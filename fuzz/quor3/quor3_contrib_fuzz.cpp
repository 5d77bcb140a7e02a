// Arbitrary contribution replies to a table with a few contributions (and
// their closures) pending on a recording transport. The first byte turns
// the validator on; the callback reads what each update hands out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/fake_transport.h"
#include "mox/quor3valid/Quor3Validator.h"
#include "mox/session/MoxSession.h"

namespace {

int gClosures[3];

void OnReply(MoxQuor3SubUpdate* u, void* closure) {
  if (closure) *static_cast<int*>(closure) += 1;
  const char* subject = u->Subject();
  volatile size_t n = 0;
  if (subject)
    while (subject[n]) n = n + 1;
  const unsigned char* data = static_cast<const unsigned char*>(u->UpdateData());
  if (data && u->DataSize()) {
    volatile unsigned char last = data[u->DataSize() - 1];
    (void)last;
  }
  (void)u->DataStatusStr();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static MoxSession session;
  static Quor3Validator validator(2);
  quor3test::FakeTransport transport;
  MoxServiceTable table(1, &session);
  table.ActivateContribution(&transport);
  table.SetProperty(MOX_PROPERTY_CONTRIB_CALLBACK, OnReply, 0);
  table.Contribute("SVC.A", const_cast<char*>("1"), 1, &gClosures[0]);
  table.Contribute("SVC.B", const_cast<char*>("2"), 1, &gClosures[1]);
  table.Contribute("SVC.C", nullptr, 0, &gClosures[2]);
  table.impl->FlushContribution();
  if (data[0] & 1) {
    table.validator = &validator;
    table.failSafe = 1;
  }
  std::vector<uint8_t> packet(data + 1, data + size);
  char* bytes = packet.empty() ? nullptr : reinterpret_cast<char*>(packet.data());
  table.Quor3_ContribSink(bytes, static_cast<uint32_t>(packet.size()));
  table.validator = nullptr;
  return 0;
}
