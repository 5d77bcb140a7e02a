// Subscribe storm: 10k and 100k subjects subscribed at once through ryxd to
// the stand-in service quor3d, timed from the first subscribe to the last
// image in the callbacks, with the number of request messages the client
// sent (it batches them). Next to what a user would build instead:
// nats-server with its C client, one subscription and one request-reply
// image per subject (a responder answering each request with an image of
// the same size), timed to the last reply.
//
// ryxd and quor3d are started from the folder of this program (else PATH);
// nats-server from /usr/sbin. Each size runs once (manual time).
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
#include "bench_peers.h"
#include "processes.h"

#ifdef Q3_BENCH_NATS
#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <signal.h>
#include <sys/wait.h>
#endif

namespace {

using q3bench::OwnFolderFirstOnPath;
#ifdef Q3_BENCH_NATS
using q3bench::Connect;
using q3bench::FreePort;
using q3bench::StartNats;
#endif

using Clock = std::chrono::steady_clock;

// The leading S is the service name quor3d is started with below, and the responder's "_REQ.S.>"
// wildcard depends on it too.
std::string Subject(int i) { return "S.I" + std::to_string(i); }

// quor3d's item: a quote of 12 fields, about 200 bytes packed.
std::string ItemLine(int i) {
  // The remainders keep the price text at five or six characters, so items stay about the same
  // size: i = 0 gives "10.10" and i = 495 gives "15.55". Adding 10 to the decimals avoids a
  // one-digit fraction.
  const std::string p = std::to_string(10 + i % 490) + "." + std::to_string(10 + i % 90);
  // The other prices come from appending a digit to the same text: for i = 0, ASK is 10.101, HIGH
  // 10.109 and LOW 10.100. Fields are split at spaces, so the name carries %20 instead of one.
  return "item " + Subject(i) + " NAME:string=INSTRUMENT%20" + std::to_string(i) + " BID:real=" + p +
         " ASK:real=" + p + "1 LAST:real=" + p + " HIGH:real=" + p + "9 LOW:real=" + p +
         "0 BIDSIZE:uint=100 ASKSIZE:uint=200 VOLUME:uint8=123456 EXCH:string=XQ" +
         " TIME:string=12:34:56.789 SEQ:uint8=" + std::to_string(i);
}

// The fields have neither lock nor atomics, so OnImage must run on the thread that drives the
// session and reads them.
struct Storm {
  int want = 0;
  int images = 0;
  uint64_t imageBytes = 0;
  Clock::time_point last;
};

void OnImage(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  Storm* s = static_cast<Storm*>(h->ClosureData());
  // Only initial images count towards the total; a later update of a subject must not stand in for
  // an image still missing.
  if (u->MsgType() != MOX_MSG_INITIAL) return;
  s->imageBytes += u->DataSize();
  // The equality holds once, at the image that completes the set, so a further image cannot move
  // the end time.
  if (++s->images == s->want) s->last = Clock::now();
}

// Does nothing but arm itself again, so the session has a timer coming up and the wait loop gets
// back to its deadline check even when no message arrives.
void Tick(void* session, _MoxEventId*) {
  _MoxEventId* id = nullptr;
  static_cast<MoxSession*>(session)->AddTimer(&id, 5, Tick, session);
}

void BM_Storm_Quor3(benchmark::State& state) {
  OwnFolderFirstOnPath();
  const int n = int(state.range(0));
  quor3d_test::Daemon daemon;
  quor3d_test::Service service;
  if (!daemon.Start() || !service.Start(daemon, {"-service", "S", "-rate", "0"})) {
    state.SkipWithError("ryxd or quor3d did not start");
    return;
  }
  // Items go over in groups of 500 lines per control call, so 10000 subjects need 20 calls rather
  // than 10000. This is done before the clock starts.
  for (int from = 0; from < n; from += 500) {
    std::string lines;
    for (int i = from; i < n && i < from + 500; ++i) lines += (lines.empty() ? "" : "\n") + ItemLine(i);
    if (!service.Ok(lines)) {
      state.SkipWithError("quor3d refused an item");
      return;
    }
  }
  MoxSession session;
  ryx_Session bus = nullptr;
  if (ryx_InitCst(&bus, &session, "", "", daemon.text().c_str()) != 0) {
    state.SkipWithError("no bus session");
    return;
  }
  _MoxEventId* tick = nullptr;
  session.AddTimer(&tick, 5, Tick, &session);
  double seconds = 0;
  // Every subscription gets the address of this object as its closure, so it is declared outside
  // the block and outlives the table.
  Storm storm;
  storm.want = n;
  {
    // The block ends the table's life before ryx_Term closes the bus session it was started on.
    MoxDummyEx table(1);
    table.SetProperty(MOX_PROPERTY_USERNAME, "u", MOX_PROPERTY_HOSTNAME, "h",
                      MOX_PROPERTY_APPLICATION_NAME, "bench", MOX_PROPERTY_PID, 1, 0);
    if (table.StartDummyExS(bus, nullptr).code != 0) {
      state.SkipWithError("the table did not start");
    } else {
      for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const Clock::time_point limit = start + std::chrono::seconds(120);
        for (int i = 0; i < n; ++i) {
          MoxQuor3SubHandle* h = nullptr;
          // The arguments after the closure are property and value pairs ended by a 0: the first 0
          // is the request type, the second the terminator.
          table.Subscribe(&h, Subject(i).c_str(), OnImage, &storm, MOX_PROPERTY_REQUEST_TYPE, 0, 0);
        }
        while (storm.images < n && Clock::now() < limit) session.MainLoopCycle();
        if (storm.images < n) {
          state.SkipWithError("not every image arrived");
          break;
        }
        // Uses the time stamped in the callback, not the time the loop noticed it, so the rest of
        // the last cycle is not measured.
        seconds = std::chrono::duration<double>(storm.last - start).count();
        state.SetIterationTime(seconds);
      }
    }
  }
  // The number of requests comes from the service's own log, so it shows what really reached
  // quor3d after the client's batching.
  size_t requests = 0;
  for (const std::string& l : service.Control("log"))
    if (l.find(" sub _QUOR.S.SUB ") != std::string::npos) ++requests;
  ryx_Term(bus);
  session.RemoveTimer(tick);
  // Seconds is still 0 if the run failed, which also keeps the division below from using it.
  if (seconds > 0) {
    state.counters["subjects/s"] = double(n) / seconds;
    state.counters["requests"] = double(requests);
    state.counters["image_bytes"] = double(storm.imageBytes) / double(n);
  }
}

#ifdef Q3_BENCH_NATS
// The same image size as quor3d's items.
constexpr int kImageBytes = 205;

// Callbacks run on the NATS library's threads while the benchmark's thread waits, hence the atomic
// counter, the mutex and the condition variable.
struct NatsStorm {
  int want = 0;
  std::atomic<int> replies{0};
  std::mutex m;
  std::condition_variable done;
  Clock::time_point last;
  natsConnection* responder = nullptr;
  char image[kImageBytes] = {};
};

// A NATS message handler owns its message and must destroy it. Nothing here publishes to the plain
// subjects; these subscriptions are there for their setup cost.
void OnData(natsConnection*, natsSubscription*, natsMsg* msg, void*) { natsMsg_Destroy(msg); }

void OnRequest(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  NatsStorm* s = static_cast<NatsStorm*>(closure);
  // The reply subject belongs to the message, so the message may be destroyed only after
  // publishing.
  natsConnection_Publish(s->responder, natsMsg_GetReply(msg), s->image, kImageBytes);
  natsMsg_Destroy(msg);
}

void OnReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  NatsStorm* s = static_cast<NatsStorm*>(closure);
  natsMsg_Destroy(msg);
  // fetch_add returns the old value, so with want = 10000 only the callback that reads 9999 goes
  // on to record the end.
  if (s->replies.fetch_add(1) + 1 == s->want) {
    std::lock_guard<std::mutex> lock(s->m);
    s->last = Clock::now();
    s->done.notify_all();
  }
}

void BM_Storm_Nats(benchmark::State& state) {
  const int n = int(state.range(0));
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
  // One delivery thread pool, not one thread per subscription.
  natsOptions_UseGlobalMessageDelivery(opts, true);
  NatsStorm s;
  s.want = n;
  std::memset(s.image, 'x', sizeof s.image);
  natsConnection* client = Connect(opts);
  s.responder = Connect(opts);
  natsSubscription* serve = nullptr;
  natsSubscription* inbox = nullptr;
  std::vector<natsSubscription*> subs;
  // Reserved up front so that the vector does not grow inside the timed loop.
  subs.reserve(size_t(n));
  double seconds = 0;
  if (client == nullptr || s.responder == nullptr ||
      natsConnection_Subscribe(&serve, s.responder, "_REQ.S.>", OnRequest, &s) != NATS_OK ||
      natsConnection_Subscribe(&inbox, client, "_INBOX.storm.*", OnReply, &s) != NATS_OK) {
    state.SkipWithError("no nats connection");
  } else {
    // A limit of -1 means none. With a limit, the client library would drop messages once a
    // handler fell behind, and the storm could not complete.
    natsSubscription_SetPendingLimits(serve, -1, -1);
    natsSubscription_SetPendingLimits(inbox, -1, -1);
    // A flush waits for the server's answer, so both wildcard subscriptions are in place before
    // the first request; a request sent earlier would find no responder.
    natsConnection_Flush(s.responder);
    natsConnection_Flush(client);
    for (auto _ : state) {
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < n; ++i) {
        const std::string subject = Subject(i);
        natsSubscription* sub = nullptr;
        natsConnection_Subscribe(&sub, client, subject.c_str(), OnData, nullptr);
        subs.push_back(sub);
        // For i = 7 the request goes to "_REQ.S.I7", which the responder's wildcard catches, and
        // its image comes back on "_INBOX.storm.7".
        natsConnection_PublishRequest(client, ("_REQ." + subject).c_str(),
                                      ("_INBOX.storm." + std::to_string(i)).c_str(), "", 0);
      }
      natsConnection_Flush(client);
      std::unique_lock<std::mutex> lock(s.m);
      if (!s.done.wait_for(lock, std::chrono::seconds(120), [&] { return s.replies.load() >= n; })) {
        state.SkipWithError("not every reply arrived");
        break;
      }
      seconds = std::chrono::duration<double>(s.last - start).count();
      state.SetIterationTime(seconds);
    }
  }
  // Subscriptions go before their connections, and the connections before the server is stopped
  // and reaped.
  for (natsSubscription* sub : subs) natsSubscription_Destroy(sub);
  if (serve != nullptr) natsSubscription_Destroy(serve);
  if (inbox != nullptr) natsSubscription_Destroy(inbox);
  if (client != nullptr) natsConnection_Destroy(client);
  if (s.responder != nullptr) natsConnection_Destroy(s.responder);
  natsOptions_Destroy(opts);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (seconds > 0) {
    state.counters["subjects/s"] = double(n) / seconds;
    // Not measured: the loop sends one request per subject by construction.
    state.counters["requests"] = double(n);
    state.counters["image_bytes"] = kImageBytes;
  }
}
#endif

}  // namespace

// One iteration only: the image count is not reset, so a second pass would find its wait already
// satisfied.
BENCHMARK(BM_Storm_Quor3)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#ifdef Q3_BENCH_NATS
// The reply count is not reset between passes either, so this too must stay at one iteration.
BENCHMARK(BM_Storm_Nats)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif
BENCHMARK_MAIN();
