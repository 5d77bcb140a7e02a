// One-way throughput of Trox messages of 1 KiB and 64 KiB in batches of 64,
// client to server (the control request's body) and server to client (the
// streaming response), through a plain-HTTP tunnel with nginx relaying
// (connection type 2), next to a plain Trox socket channel on loopback
// (connection type 0). TunnelPastDeclaredBody streams more than 2147483047
// bytes of 64 KiB messages up one tunnel, so that the control request is
// replaced on its own; it checks that every message arrives, in order.
// nginx must be on PATH.
#include <benchmark/benchmark.h>

#include <memory>

#include "Lanx/Impl/tests/http_servers_test_util.h"
#include "Trox/Impl/tests/tunnel_client_test_util.h"

namespace {

using namespace trox_api_test;

constexpr int kBatch = 64;

// Sender and receiver of one path, stepped on this thread.
struct Path {
  virtual ~Path() = default;
  virtual TroxChannel *sender(bool up) = 0;
  // One round on both sides; false when a channel failed.
  virtual bool pump() = 0;
  virtual std::deque<Bytes> &inbox(bool up) = 0;
};

struct TunnelPath : Path {
  Library lib;
  http_test::NoProxy noProxy;
  TunnelServer server{[](TroxBindOptions &o) {
    o.tcp_nodelay = 1;
    o.guaranteedOutputBuffers = 64;
    o.maxOutputBuffers = 128;
  }};
  std::unique_ptr<http_test::Nginx> nginx;
  std::unique_ptr<Client> client;
  bool ok = false;
  TunnelPath() {
    if (!server.server) return;
    nginx = std::make_unique<http_test::Nginx>(server.port());
    if (!nginx->ready()) return;
    client = std::make_unique<Client>(nginx->port, 2, "127.0.0.1", [](TroxConnectOptions &o) {
      o.tcp_nodelay = 1;
      o.guaranteedOutputBuffers = 64;
    });
    if (!client->channel || open(*client, server) != 0) return;
    for (int i = 0; i < 1000 && !server.active; ++i) server.pump();
    ok = server.active != nullptr;
  }
  TroxChannel *sender(bool up) override { return up ? client->channel : server.active; }
  bool pump() override {
    trox_test::waitFor(client->channel->socketId, POLLIN, 0);
    return server.pump() && client->pump();
  }
  std::deque<Bytes> &inbox(bool up) override { return up ? server.in.received : client->in.received; }
};

struct SocketPath : Path {
  Library lib;
  Pair pair{[](TroxBindOptions &o) {
              o.tcp_nodelay = 1;
              o.guaranteedOutputBuffers = 64;
              o.maxOutputBuffers = 128;
            },
            [](TroxConnectOptions &o) {
              o.tcp_nodelay = 1;
              o.guaranteedOutputBuffers = 64;
            }};
  Inbox client, server;
  TroxChannel *sender(bool up) override { return up ? pair.client : pair.accepted; }
  bool pump() override { return client.read(pair.client) && server.read(pair.accepted); }
  std::deque<Bytes> &inbox(bool up) override { return up ? server.received : client.received; }
};

void run(benchmark::State &state, Path &path, bool ok) {
  if (!ok) {
    state.SkipWithError("path not set up (is nginx on PATH?)");
    return;
  }
  const bool up = state.range(1) == 0;
  const Bytes msg = pattern(static_cast<size_t>(state.range(0)));
  TroxError err{};
  auto both = [&] { path.pump(); };
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      if (!send(path.sender(up), msg, &err, both)) {
        state.SkipWithError(textOf(err).c_str());
        return;
      }
    std::deque<Bytes> &in = path.inbox(up);
    while (in.size() < static_cast<size_t>(kBatch))
      if (!path.pump()) {
        state.SkipWithError("a channel failed");
        return;
      }
    in.clear();
  }
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Each run sets up its own path and takes it down (nginx included).
void TroxTunnel(benchmark::State &state) {
  TunnelPath path;
  run(state, path, path.ok);
}

void TroxSocket(benchmark::State &state) {
  SocketPath path;
  run(state, path, path.pair.active());
}

void TunnelPastDeclaredBody(benchmark::State &state) {
  const uint64_t total = 2147483047ull + (64ull << 20);  // past the replacement point
  const size_t size = 65536;
  for (auto _ : state) {
    TunnelPath path;
    if (!path.ok) {
      state.SkipWithError("tunnel not set up (is nginx on PATH?)");
      return;
    }
    const uint32_t count = static_cast<uint32_t>(total / size + 1);
    TroxError err{};
    uint32_t next = 0;  // the next number the server must see
    bool inOrder = true;
    auto drain = [&] {
      for (Bytes &m : path.server.in.received) {
        if (m.size() != size || numbered(next, 4) != Bytes(m.begin(), m.begin() + 4)) inOrder = false;
        ++next;
      }
      path.server.in.received.clear();
    };
    auto both = [&] {
      path.pump();
      drain();
    };
    Bytes msg = pattern(size);
    for (uint32_t i = 0; i < count; ++i) {
      Bytes head = numbered(i, 4);
      std::memcpy(msg.data(), head.data(), 4);
      if (!send(path.client->channel, msg, &err, both)) {
        state.SkipWithError(textOf(err).c_str());
        return;
      }
    }
    auto until = TunnelClock::now() + std::chrono::seconds(60);
    while (next < count && TunnelClock::now() < until) both();
    if (next != count || !inOrder) {
      state.SkipWithError("messages lost or out of order");
      return;
    }
    state.counters["control_replacements"] = path.server.in.socketChanges;
    state.SetBytesProcessed(static_cast<int64_t>(count) * static_cast<int64_t>(size));
  }
}

BENCHMARK(TroxTunnel)->ArgsProduct({{1024, 65536}, {0, 1}})->ArgNames({"bytes", "down"})->UseRealTime();
BENCHMARK(TroxSocket)->ArgsProduct({{1024, 65536}, {0, 1}})->ArgNames({"bytes", "down"})->UseRealTime();
BENCHMARK(TunnelPastDeclaredBody)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
