// Arbitrary packets to the packet sink of a table whose request trace is on
// (a "mox_api.cf" written at start-up enables the message and service-list
// traces, written to /dev/null): every received subject's data and
// entitlement bytes go through the hexadecimal dump. The first byte picks a
// reply or a broadcast on a subscribed subject; the rest is the packet. The
// table lives across inputs.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/session/MoxSession.h"
#include "msg/cache/MoxCache.h"
#include "table_fixture.h"

namespace {

void Callback(MoxQuor3SubHandle*, MoxQuor3SubUpdate* u) { (void)u->DataSize(); }

std::string gDir, gFile;

void RemoveTraceConfig() {
  std::remove(gFile.c_str());
  rmdir(gDir.c_str());
}

// The trace configuration in a directory of its own, named by cfile_path,
// removed when the process ends.
void WriteTraceConfig() {
  char dir[] = "/tmp/quor3_trace_fuzz.XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  gDir = dir;
  gFile = gDir + "/mox_api.cf";
  std::atexit(RemoveTraceConfig);
  if (FILE* f = std::fopen(gFile.c_str(), "w")) {
    std::fputs(
        "QUOR3API_TRACE_PARAMETERS {\n  LOG \"/dev/null\";\n"
        "  TRACES \"MESSAGE_SENT:MESSAGE_RECEIVED:SERVICETABLE:DQA\";\n  CHECK_TRACES TRUE;\n}\n",
        f);
    std::fclose(f);
  }
  setenv("cfile_path", dir, 1);
}

// The table with its subscription (table_fixture.h).
struct Fixture : fuzztable::TableFixture {
  explicit Fixture(MoxSession* session) : TableFixture(session) {
    MoxQuor3SubHandle* h = nullptr;
    table.Subscribe(&h, "SVC.A", Callback, nullptr, MOX_PROPERTY_REQUEST_TYPE, 0, 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool configured = (WriteTraceConfig(), true);
  (void)configured;
  static MoxSession session;
  static std::unique_ptr<Fixture> fixture;
  static int inputs = 0;
  Fixture& current = fuzztable::Current(fixture, inputs, &session);
  MoxServiceTable& table = current.table;

  std::vector<uint8_t> packet(data + 1, data + size);
  char* bytes = packet.empty() ? nullptr : reinterpret_cast<char*>(packet.data());
  const uint32_t n = static_cast<uint32_t>(packet.size());
  if (data[0] & 1) {
    char bus[] = "SVC.A";
    IntMoxCacheMsg ref;
    MoxSubjectNode* node =
        table.impl->cache->Find(bus, &ref) ? table.impl->NodeOf(ref.item->UserData()) : nullptr;
    table.Quor3_PacketSink(bytes, n, 1, bus, node);
  } else {
    table.Quor3_PacketSink(bytes, n, 0, nullptr, nullptr);
  }
  current.Forget();
  return 0;
}
