// Arbitrary packets to the packet sink of a table with a few subscribed
// subjects on a recording transport (no bus): the first byte picks the
// path (reply, broadcast on a subject, on a wildcard listen, on the group
// listen), the rest is the packet. Callbacks ask for the changes and a view
// of every update while it is delivered. The table lives across inputs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/session/MoxSession.h"
#include "msg/cache/MoxCache.h"
#include "table_fixture.h"

namespace {

MoxQuor3View* gView = nullptr;

void Callback(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  char out[512];
  uint32_t size = sizeof out;
  u->DeltaProcessedData(out, size);
  size = 16;
  if (gView) u->ViewData(gView, out, size, 1);
  (void)h->Subject();
  (void)u->DataStatusStr();
  if (u->getMsgRouteList() && u->getMsgRouteListLength()) {
    volatile uint8_t last = static_cast<uint8_t*>(u->getMsgRouteList())[u->getMsgRouteListLength() - 1];
    (void)last;
  }
}

MoxSubjectNode* NodeOf(MoxServiceTable& t, const char* subject) {
  IntMoxCacheMsg ref;
  if (!t.impl->cache->Find(subject, &ref)) return nullptr;
  return t.impl->NodeOf(ref.item->UserData());
}

// The table with its subscriptions and its view (table_fixture.h).
struct Fixture : fuzztable::TableFixture {
  explicit Fixture(MoxSession* session) : TableFixture(session) {
    table.SetProperty(MOX_PROPERTY_DELTA_PROCESSING_MODE, 1, 0);
    MoxQuor3SubHandle* h = nullptr;
    table.Subscribe(&h, "SVC.A", Callback, nullptr, MOX_PROPERTY_REQUEST_TYPE, 0, 0);
    table.Subscribe(&h, "SVC.B", Callback, nullptr, MOX_PROPERTY_REQUEST_TYPE, 2, 0);
    table.Subscribe(&h, "SVC.", Callback, nullptr, MOX_PROPERTY_REQUEST_TYPE, 2, 0);
    MoxMsg def;
    table.AddViewField(&def, "BID");
    table.CreateView(&def, &gView);
  }
  ~Fixture() override {
    table.DestroyView(gView);
    gView = nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static MoxSession session;
  static std::unique_ptr<Fixture> fixture;
  static int inputs = 0;
  Fixture& current = fuzztable::Current(fixture, inputs, &session);
  MoxServiceTable& table = current.table;

  std::vector<uint8_t> packet(data + 1, data + size);
  char* bytes = packet.empty() ? nullptr : reinterpret_cast<char*>(packet.data());
  const uint32_t n = static_cast<uint32_t>(packet.size());
  switch (data[0] & 3) {
    case 0: table.Quor3_PacketSink(bytes, n, 0, nullptr, nullptr); break;
    case 1: {
      char bus[] = "SVC.A";
      table.Quor3_PacketSink(bytes, n, 1, bus, NodeOf(table, bus));
      break;
    }
    case 2: {
      char bus[] = "SVC.X";
      table.Quor3_PacketSink(bytes, n, 1, bus, NodeOf(table, "SVC."));
      break;
    }
    default: {
      char bus[] = "_QUOR.GROUP.SVC.X";
      MoxService* s = table.impl->FindService("SVC.A");
      table.Quor3_PacketSink(bytes, n, 1, bus, s ? s->serviceNode : nullptr);
      break;
    }
  }
  current.Forget();
  return 0;
}
