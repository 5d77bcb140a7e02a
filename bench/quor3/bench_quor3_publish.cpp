// Publications through ryxd: a MoxDummyEx publishing batched (one message
// per service and loop pass) or immediate (one message each) publications
// of 100-byte and 8 KiB data, with one subscriber (a bus session of the same
// process) receiving them; timed from the first Publish to the last
// publication received, counted item by item. Next to what a user would
// build instead: nats-server with its C client, one connection publishing
// the same payloads and one subscribed connection receiving them.
//
// ryxd is started from the folder of this program (else PATH); nats-server
// from /usr/sbin. Each case runs once per repetition (manual time).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "busclient/ryx_client.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/session/MoxSession.h"
#include "mox/transport/MoxRyxEvm.h"
#include "msg/IntMoxMsg.h"
#include "bench_peers.h"
#include "processes.h"

#ifdef Q3_BENCH_NATS
#include <nats/nats.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#endif

namespace {

using q3bench::OwnFolderFirstOnPath;
#ifdef Q3_BENCH_NATS
using q3bench::Connect;
using q3bench::FreePort;
using q3bench::StartNats;
#endif

using Clock = std::chrono::steady_clock;

// Publications per run: 20 MB of 100-byte and 80 MB of 8 KiB data.
int CountFor(int size) { return size >= 8192 ? 10000 : 200000; }

// The subscriber: publications received (the items of each message's "D").
struct Received {
  int64_t items = 0;
  int64_t bytes = 0;
  Clock::time_point last;
};

int64_t ItemsOf(const void* data, uint32_t size) {
  IntMoxMsg m;
  if (!m.Init(static_cast<unsigned char*>(const_cast<void*>(data)), size)) return 0;
  IntMoxField f;
  while (f.getNextField(m)) {
    if (f.descriptor & 0x40) {
      IntMoxField h = f;
      if (!h.getHint(m)) return 0;
    }
    if (f.name == nullptr || f.name[0] != 'D' || f.name[1] != 0) continue;
    IntMoxMsg d;
    d.start = d.cur = f.data;
    d.end = f.data + f.size;
    d.length = f.size;
    int64_t n = 0;
    IntMoxField i;
    while (i.getNextField(d)) ++n;
    return n;
  }
  return 0;
}

void OnPublication(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t size,
                   const void* data, void* closure) {
  Received* r = static_cast<Received*>(closure);
  r->items += ItemsOf(data, size);
  r->bytes += size;
  r->last = Clock::now();
}

void Tick(void* session, _MoxEventId*) {
  _MoxEventId* id = nullptr;
  static_cast<MoxSession*>(session)->AddTimer(&id, 5, Tick, session);
}

// args: data size, request type (10 batched, 11 immediate).
void BM_Publish_Quor3(benchmark::State& state) {
  OwnFolderFirstOnPath();
  const int size = int(state.range(0));
  const int requestType = int(state.range(1));
  const int n = CountFor(size);
  // Publications per loop pass: a batch of about 16 KB; immediate ones
  // leave the loop room to read them as they come.
  const int perPass = size >= 8192 ? 2 : 160;
  // Not more than this many in flight, so the one thread that publishes
  // and receives never lets the bus buffer everything.
  const int64_t window = size >= 8192 ? 64 : 4000;
  quor3d_test::Daemon daemon;
  if (!daemon.Start()) {
    state.SkipWithError("ryxd did not start");
    return;
  }
  MoxSession session;
  ryx_Session bus = nullptr, listener = nullptr;
  if (ryx_InitCst(&bus, &session, "", "", daemon.text().c_str()) != 0 ||
      ryx_InitCst(&listener, &session, "", "", daemon.text().c_str()) != 0) {
    state.SkipWithError("no bus session");
    return;
  }
  _MoxEventId* tick = nullptr;
  session.AddTimer(&tick, 5, Tick, &session);
  const char* subject = "SVC.ITEM";
  const char* busSubject = requestType == 10 ? "_QUOR.SVC.PUB" : "SVC.ITEM";
  Received got;
  ryx_ListenId id = nullptr;
  ryx_ListenSubject(listener, &id, busSubject, OnPublication, &got);
  ryx_ListenSubject(listener, &id, "bench.fence", OnPublication, &got);
  ryx_Send(listener, "bench.fence", RYXMSG_TYPE_OPAQUE, 1, "x");
  const Clock::time_point settle = Clock::now() + std::chrono::seconds(10);
  while (got.bytes == 0 && Clock::now() < settle) session.MainLoopCycle();
  std::vector<char> data(size_t(size), 'x');
  double seconds = 0;
  int64_t wire = 0;
  {
    MoxDummyEx table(0);
    table.SetProperty(MOX_PROPERTY_USERNAME, "u", MOX_PROPERTY_HOSTNAME, "h",
                      MOX_PROPERTY_APPLICATION_NAME, "bench", MOX_PROPERTY_PID, 1, 0);
    if (got.bytes == 0 || table.StartDummyExP(bus).code != 0) {
      state.SkipWithError("the table did not start");
    } else {
      for (auto _ : state) {
        got = Received();
        const Clock::time_point start = Clock::now();
        const Clock::time_point limit = start + std::chrono::seconds(120);
        for (int i = 0; i < n;) {
          for (int k = 0; k < perPass && i < n; ++k, ++i)
            table.Publish(subject, MOX_MSG_UPDATE, STATUS_OK, data.data(), uint32_t(size), nullptr,
                          0, nullptr, MOX_PROPERTY_REQUEST_TYPE, requestType, 0);
          session.MainLoopCycle();
          while (i - got.items > window && Clock::now() < limit) session.MainLoopCycle();
        }
        while (got.items < n && Clock::now() < limit) session.MainLoopCycle();
        if (got.items < n) {
          state.SkipWithError("not every publication arrived");
          break;
        }
        seconds = std::chrono::duration<double>(got.last - start).count();
        wire = got.bytes;
        state.SetIterationTime(seconds);
      }
    }
  }
  ryx_Term(listener);
  ryx_Term(bus);
  session.RemoveTimer(tick);
  if (seconds > 0) {
    state.counters["pubs/s"] = double(n) / seconds;
    state.counters["MB/s"] = double(n) * size / seconds / 1e6;
    state.counters["wire_bytes/pub"] = double(wire) / n;
  }
}

#ifdef Q3_BENCH_NATS
struct NatsReceived {
  std::atomic<int64_t> count{0};
  int64_t want = 0;
  std::mutex m;
  std::condition_variable done;
  Clock::time_point last;
};

void OnNats(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  NatsReceived* r = static_cast<NatsReceived*>(closure);
  natsMsg_Destroy(msg);
  if (r->count.fetch_add(1) + 1 == r->want) {
    std::lock_guard<std::mutex> lock(r->m);
    r->last = Clock::now();
    r->done.notify_all();
  }
}

// args: data size.
void BM_Publish_Nats(benchmark::State& state) {
  const int size = int(state.range(0));
  const int n = CountFor(size);
  const int port = FreePort();
  const pid_t server = StartNats(port);
  if (server < 0) {
    state.SkipWithError("nats-server did not start");
    return;
  }
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsConnection* pub = Connect(opts);
  natsConnection* sub = Connect(opts);
  natsSubscription* s = nullptr;
  NatsReceived got;
  got.want = n;
  std::vector<char> data(size_t(size), 'x');
  double seconds = 0;
  if (pub == nullptr || sub == nullptr ||
      natsConnection_Subscribe(&s, sub, "SVC.ITEM", OnNats, &got) != NATS_OK) {
    state.SkipWithError("no nats connection");
  } else {
    natsSubscription_SetPendingLimits(s, -1, -1);
    natsConnection_Flush(sub);
    for (auto _ : state) {
      got.count = 0;
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < n; ++i) natsConnection_Publish(pub, "SVC.ITEM", data.data(), size);
      natsConnection_Flush(pub);
      std::unique_lock<std::mutex> lock(got.m);
      if (!got.done.wait_for(lock, std::chrono::seconds(120), [&] { return got.count.load() >= n; })) {
        state.SkipWithError("not every publication arrived");
        break;
      }
      seconds = std::chrono::duration<double>(got.last - start).count();
      state.SetIterationTime(seconds);
    }
  }
  if (s != nullptr) natsSubscription_Destroy(s);
  if (pub != nullptr) natsConnection_Destroy(pub);
  if (sub != nullptr) natsConnection_Destroy(sub);
  natsOptions_Destroy(opts);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (seconds > 0) {
    state.counters["pubs/s"] = double(n) / seconds;
    state.counters["MB/s"] = double(n) * size / seconds / 1e6;
  }
}
#endif

}  // namespace

BENCHMARK(BM_Publish_Quor3)
    ->ArgNames({"bytes", "type"})
    ->Args({100, 10})
    ->Args({100, 11})
    ->Args({8192, 10})
    ->Args({8192, 11})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#ifdef Q3_BENCH_NATS
BENCHMARK(BM_Publish_Nats)
    ->ArgNames({"bytes"})
    ->Arg(100)
    ->Arg(8192)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#endif
BENCHMARK_MAIN();
