// bench_bus: one publisher and one subscriber over loopback, through
//   - ryxd with the bus client (synchronous sessions),
//   - nats-server with its C client (when both are installed),
//   - a raw TCP relay process that only copies bytes (the physical limit of
//     a relay on this machine),
// for 100-byte and 8 KiB payloads. Prints messages per second with at most a
// window of messages in flight, and one-way latency percentiles of paced
// single messages.
//
// Usage: bench_bus [-quick]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "busclient/ryx_client.h"
#include "busclient/tests/ryxd_process.h"

#ifdef Q3_BENCH_NATS
#include <nats/nats.h>
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Result {
  std::string system;
  size_t size = 0;
  double msgsPerSec = 0;
  double p50 = 0, p90 = 0, p99 = 0, p999 = 0;  // microseconds
  bool ok = false;
};

// What the three systems share: a subscriber that counts and timestamps, a
// publisher that sends with a window of messages in flight.
struct Shared {
  std::atomic<int64_t> received{0};
  std::vector<int64_t> latencyNs;  // filled by the subscriber in the paced phase
  std::atomic<bool> paced{false};
  void onPayload(const void* data, size_t size) {
    if (paced.load(std::memory_order_relaxed) && size >= 8) {
      int64_t sent;
      std::memcpy(&sent, data, 8);
      latencyNs.push_back(nowNs() - sent);
    }
    received.fetch_add(1, std::memory_order_release);
  }
};

constexpr int kWindow = 1000;

// Runs both phases with a send function; waits on the shared counter.
bool runPhases(Shared& sh, size_t size, int count, int pacedCount,
               const std::function<bool(const void*, size_t)>& send, Result* r) {
  std::vector<unsigned char> payload(size, 0x5A);
  auto waitFor = [&](int64_t target, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (sh.received.load(std::memory_order_acquire) < target) {
      if (Clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  };
  // Throughput with at most kWindow messages in flight.
  int64_t base = sh.received.load();
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (i - (sh.received.load(std::memory_order_acquire) - base) >= kWindow &&
        !waitFor(base + i - kWindow + 1, 30000))
      return false;
    if (!send(payload.data(), size)) return false;
  }
  if (!waitFor(base + count, 60000)) return false;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r->msgsPerSec = count / secs;
  // Latency: one message at a time.
  sh.latencyNs.clear();
  sh.latencyNs.reserve(static_cast<size_t>(pacedCount));
  sh.paced = true;
  base = sh.received.load();
  for (int i = 0; i < pacedCount; ++i) {
    int64_t t = nowNs();
    std::memcpy(payload.data(), &t, 8);
    if (!send(payload.data(), size)) return false;
    if (!waitFor(base + i + 1, 10000)) return false;
  }
  sh.paced = false;
  std::vector<int64_t> v = sh.latencyNs;
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))] / 1e3;
  };
  r->p50 = pct(0.50);
  r->p90 = pct(0.90);
  r->p99 = pct(0.99);
  r->p999 = pct(0.999);
  r->ok = true;
  return true;
}

// ---------------------------------------------------------------------------
// ryxd and the bus client

Shared* g_ryxShared = nullptr;

void onRyx(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t size, const void* data,
           void*) {
  g_ryxShared->onPayload(data, size);
}

Result benchRyx(size_t size, int count, int paced) {
  Result r;
  r.system = "ryxd + bus client";
  r.size = size;
  q3test::RyxdProcess daemon;
  if (!daemon.Start()) {
    std::fprintf(stderr, "bench_bus: ryxd did not start\n");
    return r;
  }
  ryx_Session pub = nullptr, sub = nullptr;
  if (ryx_InitSync(&sub, "", "", daemon.daemonText().c_str()) != 0 ||
      ryx_InitSync(&pub, "", "", daemon.daemonText().c_str()) != 0)
    return r;
  Shared sh;
  g_ryxShared = &sh;
  ryx_ListenId l;
  ryx_ListenSubject(sub, &l, "bench.data", onRyx, nullptr);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) ryx_NextMessage(sub, 50);
  });
  // Until the subscriber's listen is known to the daemon.
  for (int i = 0; i < 500 && sh.received.load() == 0; ++i) {
    ryx_Send(pub, "bench.data", RYXMSG_TYPE_OPAQUE, 8, "warmup!!");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  runPhases(sh, size, count, paced,
            [&](const void* p, size_t n) {
              return ryx_Send(pub, "bench.data", RYXMSG_TYPE_OPAQUE, static_cast<uint32_t>(n),
                              p) == 0;
            },
            &r);
  stop = true;
  reader.join();
  ryx_Term(pub);
  ryx_Term(sub);
  return r;
}

// ---------------------------------------------------------------------------
// Raw TCP relay: a child process copies every byte from the publisher's
// connection to the subscriber's.

int listenOn(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

Result benchRelay(size_t size, int count, int paced) {
  Result r;
  r.system = "raw TCP relay";
  r.size = size;
  int port = 0;
  int lfd = listenOn(&port);
  pid_t child = fork();
  if (child == 0) {
    int a = accept(lfd, nullptr, nullptr);  // publisher first
    int b = accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = read(a, buf.data(), buf.size());
      if (n <= 0 || !writeAll(b, buf.data(), static_cast<size_t>(n))) _exit(0);
    }
  }
  close(lfd);
  int pub = connectTo(port);
  int sub = connectTo(port);
  Shared sh;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<unsigned char> in(1 << 20);
    size_t have = 0;
    while (!stop.load()) {
      pollfd p{sub, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(sub, in.data() + have, in.size() - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      size_t off = 0;
      while (have - off >= 4) {
        uint32_t len;
        std::memcpy(&len, in.data() + off, 4);
        if (have - off < 4 + len) break;
        sh.onPayload(in.data() + off + 4, len);
        off += 4 + len;
      }
      std::memmove(in.data(), in.data() + off, have - off);
      have -= off;
    }
  });
  std::vector<unsigned char> frame(4 + size);
  runPhases(sh, size, count, paced,
            [&](const void* p, size_t n) {
              uint32_t len = static_cast<uint32_t>(n);
              std::memcpy(frame.data(), &len, 4);
              std::memcpy(frame.data() + 4, p, n);
              return writeAll(pub, frame.data(), 4 + n);
            },
            &r);
  stop = true;
  reader.join();
  close(pub);
  close(sub);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return r;
}

// ---------------------------------------------------------------------------
// nats-server with its C client

#ifdef Q3_BENCH_NATS
void onNats(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<Shared*>(closure)->onPayload(natsMsg_GetData(msg),
                                           static_cast<size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
}

Result benchNats(size_t size, int count, int paced) {
  Result r;
  r.system = "nats-server + C client";
  r.size = size;
  int port = q3test::FreePort();
  std::string p = std::to_string(port);
  const char* prog = "/usr/sbin/nats-server";
  char* argv[] = {const_cast<char*>(prog), const_cast<char*>("-a"),
                  const_cast<char*>("127.0.0.1"), const_cast<char*>("-p"),
                  const_cast<char*>(p.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) return r;
  std::string url = "nats://127.0.0.1:" + p;
  // Each publish is written at once, as the bus client and the relay do.
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetSendAsap(opts, true);
  natsConnection *pub = nullptr, *sub = nullptr;
  for (int i = 0; i < 200 && natsConnection_Connect(&sub, opts) != NATS_OK; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Shared sh;
  natsSubscription* s = nullptr;
  if (sub != nullptr && natsConnection_Connect(&pub, opts) == NATS_OK &&
      natsConnection_Subscribe(&s, sub, "bench.data", onNats, &sh) == NATS_OK) {
    natsSubscription_SetPendingLimits(s, -1, -1);
    natsConnection_Flush(sub);
    runPhases(sh, size, count, paced,
              [&](const void* d, size_t n) {
                return natsConnection_Publish(pub, "bench.data", d, static_cast<int>(n)) ==
                       NATS_OK;
              },
              &r);
  }
  if (s != nullptr) natsSubscription_Destroy(s);
  if (pub != nullptr) natsConnection_Destroy(pub);
  if (sub != nullptr) natsConnection_Destroy(sub);
  natsOptions_Destroy(opts);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return r;
}
#endif

void print(const Result& r) {
  if (!r.ok) {
    std::printf("%-24s %6zu  (failed)\n", r.system.c_str(), r.size);
    return;
  }
  std::printf("%-24s %6zu %12.0f %9.1f %9.1f %9.1f %9.1f %9.1f\n", r.system.c_str(), r.size,
              r.msgsPerSec, r.msgsPerSec * static_cast<double>(r.size) / 1e6, r.p50, r.p90,
              r.p99, r.p999);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "-quick") == 0;
  signal(SIGPIPE, SIG_IGN);  // the bench's own process: relay sockets may close
  struct Load {
    size_t size;
    int count;
    int paced;
  };
  const Load loads[] = {{100, quick ? 20000 : 200000, quick ? 2000 : 20000},
                        {8192, quick ? 5000 : 50000, quick ? 1000 : 10000}};
  std::printf("one publisher, one subscriber, loopback; window %d in flight\n", kWindow);
  std::printf("%-24s %6s %12s %9s %9s %9s %9s %9s\n", "system", "bytes", "msgs/s", "MB/s",
              "p50 us", "p90 us", "p99 us", "p99.9 us");
  for (const Load& l : loads) {
    Result relay = benchRelay(l.size, l.count, l.paced);
    Result ryx = benchRyx(l.size, l.count, l.paced);
    print(relay);
    print(ryx);
#ifdef Q3_BENCH_NATS
    Result nats = benchNats(l.size, l.count, l.paced);
    print(nats);
#endif
    if (relay.ok && ryx.ok) {
      std::printf("  ryxd/relay throughput %.2f, p50 latency %.2fx", ryx.msgsPerSec / relay.msgsPerSec,
                  ryx.p50 / relay.p50);
#ifdef Q3_BENCH_NATS
      if (nats.ok)
        std::printf("; ryxd/nats throughput %.2f, p50 latency %.2fx", ryx.msgsPerSec / nats.msgsPerSec,
                    ryx.p50 / nats.p50);
#endif
      std::printf("\n");
    }
  }
  q3test::KillChildDaemons();
  return 0;
}
