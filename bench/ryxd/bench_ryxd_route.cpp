// Routing in ryxd beside the plain cost of a message: a publisher's message
// to one subscriber through an in-process daemon (one round: read, route,
// write) while a third connection holds N wildcard listens ("W00000001.*"
// and on) that match nothing. N = 0 is the message's plain cost. For
// contrast, Scan tries one subject against N such patterns in turn, as a
// daemon that tries every wildcard listen for each message would.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ryxd/ryxd_daemon.h"

namespace {

using ryxd::Bytes;

Bytes listen_msg(const ryxd::Tokens& subject) {
  ryxd::MsgWriter m;
  m.add_string("mtype", "L");
  m.add_subject("sub", subject);
  return m.finish();
}

Bytes data_msg(const ryxd::Tokens& subject) {
  ryxd::MsgWriter m;
  m.add_string("mtype", "D");
  m.add_subject("sub", subject);
  m.add_string("data", "0123456789012345678901234567890123456789012345678901234567890123456789");
  return m.finish();
}

Bytes identify_msg() {
  ryxd::MsgWriter m;
  m.add_string("mtype", "I");
  return m.finish();
}

ryxd::Tokens wild_pattern(int i) {
  char head[16];
  std::snprintf(head, sizeof head, "W%08d", i);
  return {head, "*"};
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_ryxd_route: %s (%s)\n", what, std::strerror(errno));
  std::exit(1);
}

// A client connection of the in-process daemon: the daemon holds one end of
// a socket pair, the bench the other.
struct Peer {
  int fd = -1;
};

// Writes all of b, letting the daemon read between writes.
void write_all(ryxd::Daemon& d, const Peer& p, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t w = send(p.fd, b.data() + off, b.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) off += static_cast<size_t>(w);
    if (w < 0 && errno != EAGAIN && errno != EINTR) fail("send");
    d.run_once(0);
  }
}

// Reads exactly n bytes, letting the daemon run while none are there.
Bytes read_n(ryxd::Daemon& d, const Peer& p, size_t n) {
  Bytes b(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(p.fd, b.data() + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      fail("recv");
    } else {
      d.run_once(0);
    }
  }
  return b;
}

Bytes read_msg(ryxd::Daemon& d, const Peer& p) {
  Bytes head = read_n(d, p, 8);
  size_t len = ryxd::get_u32(head.data());
  Bytes body = read_n(d, p, len - 8);
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

Peer connect(ryxd::Daemon& d) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
  int size = 4 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  d.adopt(sv[0]);
  Peer p{sv[1]};
  read_n(d, p, 12);  // version record
  Bytes version(12, 0);
  ryxd::set_u32(&version[4], 4);
  ryxd::set_u32(&version[8], 1);
  write_all(d, p, version);
  read_n(d, p, 64);  // accepted
  return p;
}

// Everything the peer sent before has been handled.
void barrier(ryxd::Daemon& d, const Peer& p) {
  write_all(d, p, identify_msg());
  read_msg(d, p);
}

struct Bus {
  ryxd::Daemon daemon;
  Peer pub, sub, hog;
  Bytes message;

  static ryxd::Options options() {
    ryxd::Options o;
    o.listen = false;
    o.log = false;
    o.batch_wait_us = 0;
    o.listen_limit = o.listen_total = size_t{1} << 40;
    return o;
  }

  explicit Bus(int listens) : daemon(options()) {
    std::string error;
    if (!daemon.open(&error)) fail(error.c_str());
    pub = connect(daemon);
    sub = connect(daemon);
    hog = connect(daemon);
    write_all(daemon, sub, listen_msg({"PING", "QUOTE"}));
    barrier(daemon, sub);
    Bytes all;
    for (int i = 0; i < listens; ++i) {
      Bytes m = listen_msg(wild_pattern(i));
      all.insert(all.end(), m.begin(), m.end());
      if (all.size() > (1 << 20)) {
        write_all(daemon, hog, all);
        all.clear();
      }
    }
    write_all(daemon, hog, all);
    barrier(daemon, hog);
    message = data_msg({"PING", "QUOTE"});
  }
};

void Route(benchmark::State& state) {
  Bus bus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (send(bus.pub.fd, bus.message.data(), bus.message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bus.message.size()))
      fail("send");
    Bytes got = read_msg(bus.daemon, bus.sub);
    benchmark::DoNotOptimize(got.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void Scan(benchmark::State& state) {
  std::vector<ryxd::Tokens> patterns;
  for (int i = 0; i < state.range(0); ++i) patterns.push_back(wild_pattern(i));
  ryxd::Tokens subject = {"PING", "QUOTE"};
  for (auto _ : state) {
    bool match = false;
    for (const auto& p : patterns) match = match || ryxd::subject_matches(p, subject);
    benchmark::DoNotOptimize(match);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(Route)->Arg(0)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Scan)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
