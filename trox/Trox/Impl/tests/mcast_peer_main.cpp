// One multicast channel in a process, for the namespace tests: a writer of
// numbered messages with a CRC, or a reader that reports each message and
// each loss on a line of its own; or, under protocol type 0, a publisher of a
// login and a source directory, or a peer that answers logins.
//
//   trox_mcast_peer write|read|publish|answer -group G -port P -unicast U -if A
//       [-count N] [-rate R] [-sizes a,b,c] [-settle ms] [-disconnect]
//       [-blocking] [-protocol T] [-activate ms] [-heartbeat period,count]
//       [-stay] [-aim A] [-leave] [-inbound N] [-reassembly N] [-pause-at S -pause ms]
//       [-max-nodes N] [-node-check ms] [-watch ms] [-linger ms] [-idle ms]
//       [-first S] [-unheard ms] [-targeted A] [-publish-only] [-reconnect N]
//
//   -blocking   a blocking channel: connect waits for a compatible node and
//               reads wait (the writer reads only while it settles)
//   -protocol   the channel's protocolType (1 by default)
//   -activate   how long to wait for a compatible node (30000 ms)
//   -heartbeat  shortened heartbeat options for the context (in clock ticks)
//   -stay       the reader goes on reading after the end marker until its
//               channel ends
//   -aim A      before its numbered messages the writer sends two messages
//               targeted at A: one at port U (sequence 0xFFFFFFFD, to be
//               read) and one at port U + 1 (0xFFFFFFFE, to be dropped)
//   -leave      after its end markers the writer sends the leave message
//               (02 04) that a channel's read sends before it shuts down
//               (closing a channel sends none: the peers hear silence)
//   -inbound    the engine's inbound queue limit in messages (65535)
//   -reassembly the most packets the engine's reassembly queues hold (4096)
//   -pause-at   the reader stops reading for -pause ms after message S
//   -max-nodes  the most nodes the engine keeps over all addresses (65536)
//   -node-check least time between comparisons of the channel's nodes with
//               the engine's (1000 ms)
//   -watch ms   the reader goes on reading for ms after the end marker,
//               printing "nodes <channel> <engine> <ms>" (the nodes of its
//               table and of its engine, the monotonic clock's ms) on every
//               change of the two counts
//   -linger ms  the writer goes on reading for ms after its end markers (2000)
//   -idle ms    how long the reader waits for the end marker (120000)
//   -targeted A the writer sends its numbered messages and end markers
//               targeted at A, port U, alone (a point-to-point stream)
//   -first S    the writer's first message number (0): a writer started
//               again goes on from where the one before it was stopped
//   -unheard ms how long an active channel drops a node's data, its joins
//               unanswered, before it reports that it is not hearing it
//               (2000)
//   -publish-only  the writer reads nothing once its channel is active: it
//               only gets buffers, writes and flushes (it sleeps where it
//               would read)
//   -reconnect N  a reader whose channel ended ("down") closes it and
//               connects again on the same ports, up to N times, printing
//               "reconnected" and then "ready" (or "inactive") again
//   -for ms     how long a publisher or an answering peer runs (20000)
//   -password X the publisher's login password
//   -refreshes N  the publisher ends after N login refreshes (3)
//   -post N     the "SupportWimPost" value an answering peer gives (0)
//
// publish: after -settle ms writes a login request (with "Password") and a
// directory refresh of services 1 and 2, then prints "refresh <stream>
// <data> <solicited 0/1> <SupportWimPost>" per login refresh it reads.
// answer: prints "request <attributes>" per login request, and answers it
// with an open/ok refresh; "directory <class> <services>" per directory
// message; with -leave it sends the leave message when -for is over.
//
// Reader lines: "started" after connect, "ready" once active ("inactive"
// when no compatible node came in time), "m <seq>" per intact message, "bad
// <seq>" for a damaged one, "loss <readRet> <errorId>" per reported loss,
// "end" at the writer's end marker, "down <text>" when the channel ended,
// "gaps <n>" (the channel's gapsDetected) and "invalid <n>" (the channel
// messages it dropped for their header) and "inbound peak <n>" (the most
// packets in use by the channel's receive side, from its channel information
// at most every 20 ms) after the end marker, "idle" after
// two minutes (-idle) without the end. The writer prints "sent <n>". Both print
// "peak rss <kB> heap <kB> nodes <channel> <engine>" last: the process's
// peak resident size, the most heap in use and the most nodes seen (heap and
// nodes sampled at most every 20 ms).
#include <ctype.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <arpa/inet.h>

// The message builders (and the codec) before trox.h, whose return-code
// macros would otherwise rename the codec's enumerators.
#include "Trox/Impl/tests/xaq_test_util.h"
#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxFENLTransportImpl.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(PEER_ASAN)
#define PEER_ASAN 1
#endif
#if PEER_ASAN
#include <sanitizer/allocator_interface.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

uint64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint32_t crc32(const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t get32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

constexpr uint32_t kEnd = 0xFFFFFFFFu;

struct Args {
  std::string role, group, port, unicast, iface;
  std::string aim;
  std::string targeted;
  uint32_t count = 300, rate = 100, settle = 2000, protocol = 1, activate = 30000;
  uint32_t hbPeriod = 0, hbCount = 0, inbound = 0, reassembly = 0, pauseAt = 0xFFFFFFFFu, pause = 0;
  uint32_t runFor = 20000, refreshes = 3, post = 0;
  uint32_t maxNodes = 0, nodeCheck = 0, watch = 0, linger = 2000, idle = 120000;
  uint32_t first = 0, unheard = 0, reconnect = 0;
  std::string password;
  std::vector<uint32_t> sizes = {100};
  bool disconnect = false, blocking = false, stay = false, leave = false, publishOnly = false;
};

bool parse(int argc, char **argv, Args *a) {
  if (argc < 2) return false;
  a->role = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "-publish-only") {
      a->publishOnly = true;
      continue;
    }
    if (k == "-disconnect" || k == "-blocking" || k == "-stay" || k == "-leave") {
      (k == "-disconnect" ? a->disconnect
       : k == "-blocking" ? a->blocking
       : k == "-stay"     ? a->stay
                          : a->leave) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (k == "-group")
      a->group = v;
    else if (k == "-port")
      a->port = v;
    else if (k == "-unicast")
      a->unicast = v;
    else if (k == "-if")
      a->iface = v;
    else if (k == "-count")
      a->count = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-rate")
      a->rate = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-settle")
      a->settle = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-protocol")
      a->protocol = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-activate")
      a->activate = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-aim")
      a->aim = v;
    else if (k == "-targeted")
      a->targeted = v;
    else if (k == "-inbound")
      a->inbound = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-reassembly")
      a->reassembly = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-pause-at")
      a->pauseAt = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-pause")
      a->pause = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-for")
      a->runFor = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-refreshes")
      a->refreshes = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-post")
      a->post = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-max-nodes")
      a->maxNodes = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-node-check")
      a->nodeCheck = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-watch")
      a->watch = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-linger")
      a->linger = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-idle")
      a->idle = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-first")
      a->first = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-unheard")
      a->unheard = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-reconnect")
      a->reconnect = uint32_t(strtoul(v.c_str(), nullptr, 10));
    else if (k == "-password")
      a->password = v;
    else if (k == "-heartbeat") {
      char *end = nullptr;
      a->hbPeriod = uint32_t(strtoul(v.c_str(), &end, 10));
      if (*end != ',') return false;
      a->hbCount = uint32_t(strtoul(end + 1, nullptr, 10));
    } else if (k == "-sizes") {
      a->sizes.clear();
      for (const char *p = v.c_str(); *p;) {
        char *end = nullptr;
        a->sizes.push_back(uint32_t(strtoul(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p) return false;
      }
    } else {
      return false;
    }
  }
  return !a->group.empty() && !a->port.empty() && !a->unicast.empty() && !a->sizes.empty();
}

TroxChannel *connect(const Args &a) {
  TroxConnectOptions o{};
  o.connectionType = TROX_CONN_RELIABLE_MCAST;
  o.connectionInfo.unified.address = const_cast<char *>(a.group.c_str());
  o.connectionInfo.unified.serviceName = const_cast<char *>(a.port.c_str());
  o.connectionInfo.unified.unicastServiceName = const_cast<char *>(a.unicast.c_str());
  o.connectionInfo.unified.interfaceName =
      a.iface.empty() ? nullptr : const_cast<char *>(a.iface.c_str());
  o.numInputBuffers = 64;
  o.majorVersion = 14;
  // Protocol type 1 by default (publish and answer: 0): the numbered messages are never taken for
  // login or directory messages (a fourth byte of 1 or 4 under protocol
  // type 0).
  o.protocolType = a.role == "publish" || a.role == "answer" ? 0 : int32_t(a.protocol);
  o.blocking = a.blocking;
  o.multicastOpts.disconnectOnGaps = a.disconnect;
  TroxError err{};
  TroxChannel *c = troxConnect(&o, &err);
  if (!c) printf("down %s\n", err.text);
  return c;
}

// The reader's pause: after message pauseAt it stops reading for pauseMs.
uint32_t pauseAt = 0xFFFFFFFFu, pauseMs = 0;

// Heap in use (bytes): the sanitizer's allocator count under
// AddressSanitizer (freed memory it keeps back is not in use), else malloc's.
size_t heapInUse() {
#if PEER_ASAN
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return 0;
#endif
}

// The most heap in use and the most nodes of the channel and its engine,
// sampled at most every 20 ms by drain; with watchNodes, every change of
// the node counts is printed.
struct Peaks {
  TroxChannel *c = nullptr;
  uint64_t sampled = 0;
  size_t heap = 0;
  uint32_t channelNodes = 0, engineNodes = 0;
  uint32_t lastChannel = 0xFFFFFFFFu, lastEngine = 0xFFFFFFFFu;
  bool watchNodes = false;
  void sample() {
    if (!c || nowMs() - sampled < 20) return;
    sampled = nowMs();
    const size_t h = heapInUse();
    if (h > heap) heap = h;
    uint32_t cn = 0, en = 0;
    if (troxFENLNodeCounts(c, &cn, &en) != 0) return;
    if (cn > channelNodes) channelNodes = cn;
    if (en > engineNodes) engineNodes = en;
    if (watchNodes && (cn != lastChannel || en != lastEngine))
      printf("nodes %u %u %llu\n", cn, en, static_cast<unsigned long long>(nowMs()));
    lastChannel = cn;
    lastEngine = en;
  }
  void print() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    printf("peak rss %ld heap %zu nodes %u %u\n", ru.ru_maxrss, heap / 1024, channelNodes,
           engineNodes);
  }
};
Peaks peaks;

// Reads what is there; false when the channel ended. Reader output only when
// report is set.
bool drain(TroxChannel *c, bool report, bool *ended, int waitMs) {
  for (;;) {
    peaks.sample();
    int32_t ret = 0;
    TroxError err{};
    TroxBuffer *b = troxRead(c, &ret, &err);
    if (b) {
      if (report && b->length >= 8) {
        const uint8_t *d = reinterpret_cast<const uint8_t *>(b->data);
        const uint32_t seq = get32(d);
        if (seq == kEnd) {
          printf("end\n");
          *ended = true;
          return true;
        }
        printf("%s %u\n", crc32(d + 8, b->length - 8) == get32(d + 4) ? "m" : "bad", seq);
        if (seq == pauseAt && pauseMs) usleep(useconds_t(pauseMs) * 1000u);
      }
      continue;
    }
    if (ret == TROX_RET_READ_PING) continue;
    if (ret == TROX_RET_READ_WOULD_BLOCK) {
      if (waitMs > 0) {
        pollfd p{c->socketId, POLLIN, 0};
        poll(&p, 1, waitMs);
      }
      return true;
    }
    // A message refused for the reassembly limit (errorId -4) is a loss too:
    // the channel goes on.
    if (ret == -61 || ret == -62 || ret == -63 || err.errorId == -61 || err.errorId == -4) {
      if (report) printf("loss %d %d\n", int(ret), int(err.errorId));
      if (c->state != TROX_CH_STATE_ACTIVE) {
        if (report) printf("down %s\n", err.text);
        return false;
      }
      continue;
    }
    if (report) printf("down %s\n", err.text);
    return false;
  }
}

bool activate(TroxChannel *c, uint64_t ms) {
  const uint64_t end = nowMs() + ms;
  while (c->state != TROX_CH_STATE_ACTIVE && nowMs() < end) {
    TroxInProgInfo info{};
    TroxError err{};
    if (troxInitChannel(c, &info, &err) < 0) {
      printf("down %s\n", err.text);
      return false;
    }
    pollfd p{c->socketId, POLLIN, 0};
    poll(&p, 1, 20);
  }
  return c->state == TROX_CH_STATE_ACTIVE;
}

// A numbered message; with target set, sent to that address and port alone:
// the data header (02 00) becomes a targeted one (09 81 00, address, port)
// whose last seven bytes are the first of the buffer.
bool writeOne(TroxChannel *c, uint32_t seq, uint32_t size, const in_addr *target = nullptr,
              uint16_t targetPort = 0) {
  if (size < 8) size = 8;
  const uint32_t extra = target ? 7 : 0;
  TroxError err{};
  TroxBuffer *b = troxGetBuffer(c, size + extra, 0, &err);
  if (!b) return false;
  uint8_t *d = reinterpret_cast<uint8_t *>(b->data);
  if (target) {
    d[-2] = 9;
    d[-1] = 0x81;
    d[0] = 0x00;
    memcpy(d + 1, &target->s_addr, 4);
    d[5] = uint8_t(targetPort >> 8);
    d[6] = uint8_t(targetPort);
    d += extra;
  }
  uint32_t x = seq * 2654435761u + 7;
  for (uint32_t i = 8; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    d[i] = uint8_t(x >> 16);
  }
  put32(d, seq);
  put32(d + 4, crc32(d + 8, size - 8));
  b->length = size + extra;
  int32_t w = 0, u = 0, rc;
  while ((rc = troxWrite(c, b, 0, 0, &w, &u, &err)) == TROX_RET_NO_FRAGMENT_BUFFER) usleep(1000);
  if (rc < 0) troxReleaseBuffer(b, &err);
  return rc >= 0;
}

bool writeBytes(TroxChannel *c, const std::string &m) {
  TroxError err{};
  TroxBuffer *b = troxGetBuffer(c, uint32_t(m.size()), 0, &err);
  if (!b) return false;
  memcpy(b->data, m.data(), m.size());
  b->length = uint32_t(m.size());
  int32_t w = 0, u = 0, rc;
  while ((rc = troxWrite(c, b, 0, 0, &w, &u, &err)) == TROX_RET_NO_FRAGMENT_BUFFER) usleep(1000);
  if (rc < 0) {
    printf("write failed %s\n", err.text);
    troxReleaseBuffer(b, &err);
  }
  return rc >= 0;
}

void sendLeave(TroxChannel *c) {
  // The data header (02 00) of a one-byte buffer becomes the leave's.
  TroxError err{};
  if (TroxBuffer *b = troxGetBuffer(c, 1, 0, &err)) {
    b->data[-1] = 0x04;
    b->length = 1;
    int32_t w = 0, u = 0;
    if (troxWrite(c, b, 0, 0, &w, &u, &err) < 0) troxReleaseBuffer(b, &err);
  }
}

// The unsigned value of an element in "name:4=value;" text, or -1.
long long attribValue(const std::string &walk, const std::string &name) {
  const size_t at = walk.find(name + ":4=");
  if (at == std::string::npos) return -1;
  return atoll(walk.c_str() + at + name.size() + 3);
}

// The services of a directory message: their ids, comma-separated.
std::string services(const std::string &dump) {
  std::string ids;
  for (size_t at = 0, brace; (brace = dump.find('{', at)) != std::string::npos;) {
    size_t start = brace;
    while (start > at && isdigit(static_cast<unsigned char>(dump[start - 1]))) --start;
    ids += (ids.empty() ? "" : ",") + dump.substr(start, brace - start);
    const size_t close = dump.find('}', brace);
    if (close == std::string::npos) break;
    at = close + 1;
  }
  return ids;
}

// The publisher and the answering peer (protocol type 0): 0, or 2 when the
// channel ended.
int loginRole(TroxChannel *c, const Args &a) {
  using namespace xaq_test;
  const uint64_t stop = nowMs() + a.runFor;
  uint32_t refreshes = 0;
  auto settle = [&](uint32_t ms) {
    bool ended = false;
    for (uint64_t end = nowMs() + ms; nowMs() < end;)
      if (!drain(c, false, &ended, 20)) return false;
    return true;
  };
  if (a.role == "publish") {
    if (!settle(a.settle)) return 2;
    const Bytes login =
        LoginRequest(1, {A("ApplicationId", "256"), B("Password", a.password),
                         U("SingleOpen", 1), U("AllowSuspectData", 0)});
    const Bytes directory = DirMsg(
        TROX_MC_REFRESH, {{1, 1, {Info("ONE"), State(1)}}, {2, 1, {Info("TWO"), State(1)}}});
    if (!writeBytes(c, login) || !writeBytes(c, directory)) return 2;
  }
  while (nowMs() < stop) {
    int32_t ret = 0;
    TroxError err{};
    TroxBuffer *b = troxRead(c, &ret, &err);
    if (!b) {
      if (ret == TROX_RET_READ_WOULD_BLOCK) {
        pollfd p{c->socketId, POLLIN, 0};
        poll(&p, 1, 20);
      } else if (ret != TROX_RET_READ_PING && ret != 1 && c->state != TROX_CH_STATE_ACTIVE) {
        printf("down %s\n", err.text);
        return 2;
      }
      continue;
    }
    Decoded d;
    Decode({b->length, b->data}, &d);
    if (d.ret < 0) {
      printf("other %u\n", b->length);
      continue;
    }
    const TroxMsgBase &m = d.msg.msgBase;
    if (m.domainType == 4) {
      printf("directory %d %s\n", int(m.msgClass), services(DumpDirectory({b->length, b->data})).c_str());
      continue;
    }
    if (m.domainType != 1) continue;
    const std::string walk = Walk(m.msgKey.encodedAttrib);
    if (a.role == "publish" && m.msgClass == TROX_MC_REFRESH) {
      printf("refresh %d %d %d %lld\n", int(d.msg.refreshMsg.state.streamState),
             int(d.msg.refreshMsg.state.dataState), (d.msg.refreshMsg.flags & 0x20) ? 1 : 0,
             attribValue(walk, "SupportWimPost"));
      if (++refreshes >= a.refreshes) break;
    } else if (a.role == "answer" && m.msgClass == TROX_MC_REQUEST) {
      printf("request %s\n", walk.c_str());
      if (!writeBytes(c, LoginRefresh(1, 1, {A("ApplicationId", "256"), U("SupportWimPost", a.post)},
                                      TROX_RFMF_HAS_MSG_KEY | 0x20)))
        return 2;
    }
  }
  if (a.leave) sendLeave(c);
  settle(200);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Args a;
  if (!parse(argc, argv, &a) ||
      (a.role != "write" && a.role != "read" && a.role != "publish" && a.role != "answer")) {
    fprintf(stderr,
            "usage: trox_mcast_peer write|read|publish|answer -group G -port P -unicast U [-if A] "
            "...\n");
    return 64;
  }
  // A packet released once too often ends the peer (a second release can
  // drop a reference another thread holds).
  fenlCW_NativePkt_setReleaseCheckFatal(1);
  TroxError err{};
  if (troxInitialize(0, &err) != 0) return 1;
  if (a.hbPeriod || a.hbCount) troxFENLSetHeartbeat(uint16_t(a.hbPeriod), uint16_t(a.hbCount));
  if (a.blocking) troxFENLSetConnectTimeout(a.activate);
  if (a.inbound) troxFENLSetInboundLimit(a.inbound);
  if (a.reassembly) troxFENLSetReassemblyLimit(a.reassembly);
  if (a.maxNodes) troxFENLSetMaxNodes(a.maxNodes);
  if (a.nodeCheck) troxFENLSetNodeCheckInterval(a.nodeCheck);
  if (a.unheard) troxFENLSetUnheardReport(a.unheard);
  pauseAt = a.pauseAt;
  pauseMs = a.pause;
  TroxChannel *c = connect(a);
  if (!c) return 1;
  peaks.c = c;
  peaks.watchNodes = a.watch != 0;
  if (const char *t = getenv("TROX_MCAST_TRACE")) c->dumpFlags = uint32_t(strtoul(t, nullptr, 0));
  bool ended = false;
  if (a.role == "publish" || a.role == "answer") {
    printf("started\n");
    if (!activate(c, a.activate)) {
      printf("inactive\n");
      return 3;
    }
    printf("ready\n");
    const int rc = loginRole(c, a);
    troxCloseChannel(c, &err);
    troxUninitialize();
    return rc;
  }
  if (a.role == "read") {
    printf("started\n");
    if (!activate(c, a.activate)) {
      printf("inactive\n");
      return 3;
    }
    printf("ready\n");
    uint64_t last = nowMs(), sampled = 0;
    uint32_t inboundPeak = 0;
    uint32_t reconnects = a.reconnect;
    while (!ended) {
      if (!drain(c, true, &ended, 200)) {
        if (reconnects == 0) return 2;
        --reconnects;
        troxCloseChannel(c, &err);
        c = connect(a);
        if (!c) return 1;
        peaks.c = c;
        if (const char *t = getenv("TROX_MCAST_TRACE"))
          c->dumpFlags = uint32_t(strtoul(t, nullptr, 0));
        printf("reconnected\n");
        if (!activate(c, a.activate)) {
          printf("inactive\n");
          return 3;
        }
        printf("ready\n");
        last = nowMs();
        continue;
      }
      if (nowMs() - sampled >= 20 || ended) {
        sampled = nowMs();
        TroxChannelInfo info{};
        if (troxGetChannelInfo(c, &info, &err) == 0 && uint32_t(info.numInputBuffers) > inboundPeak)
          inboundPeak = uint32_t(info.numInputBuffers);
      }
      if (ended) {
        TroxChannelInfo info{};
        if (troxGetChannelInfo(c, &info, &err) == 0) {
          printf("gaps %llu\n", static_cast<unsigned long long>(info.gapsDetected));
          uint64_t invalid = 0;
          if (troxFENLGetInvalidMessages(c, &invalid) == 0)
            printf("invalid %llu\n", static_cast<unsigned long long>(invalid));
        }
        printf("inbound peak %u\n", inboundPeak);
        if (a.watch) {
          for (uint64_t end = nowMs() + a.watch; nowMs() < end;)
            if (!drain(c, true, &ended, 20)) return 2;
          peaks.print();
        }
        if (a.stay) {
          // Until the channel ends (drain prints "down").
          while (drain(c, true, &ended, 200)) {
          }
          return 2;
        }
      }
      if (nowMs() - last > a.idle) {
        printf("idle\n");
        return 3;
      }
    }
    troxCloseChannel(c, &err);
    troxUninitialize();
    return 0;
  }
  if (!activate(c, a.activate)) return 3;
  // A blocking channel's read would wait for a message; the writer then only
  // sleeps where it would read.
  auto idle = [&](int ms) {
    if (!a.blocking && !a.publishOnly) return drain(c, false, &ended, ms);
    if (ms > 0) usleep(useconds_t(ms) * 1000u);
    return true;
  };
  // Let the other readers' joins arrive before the first message. The joins
  // and statuses of nodes heard after the connect returned are handled only
  // by reads: a writer that never read would never join a reader whose first
  // status came after the first join, and that reader would drop its data.
  // A blocking read returns on every packet, at the latest on the readers'
  // next heartbeats, so the blocking writer settles in reads.
  for (uint64_t end = nowMs() + a.settle; nowMs() < end;) {
    if (!a.blocking || a.publishOnly) {
      if (!idle(20)) return 2;
      continue;
    }
    int32_t ret = 0;
    TroxError err{};
    if (!troxRead(c, &ret, &err) && ret != TROX_RET_READ_PING &&
        ret != TROX_RET_READ_WOULD_BLOCK && c->state != TROX_CH_STATE_ACTIVE)
      return 2;
  }
  if (!a.aim.empty()) {
    in_addr to{};
    if (inet_pton(AF_INET, a.aim.c_str(), &to) != 1) return 64;
    const uint16_t port = uint16_t(strtoul(a.unicast.c_str(), nullptr, 10));
    writeOne(c, 0xFFFFFFFEu, 100, &to, uint16_t(port + 1));
    writeOne(c, 0xFFFFFFFDu, 100, &to, port);
  }
  in_addr targetAddr{};
  const in_addr *target = nullptr;
  const uint16_t targetPort = uint16_t(strtoul(a.unicast.c_str(), nullptr, 10));
  if (!a.targeted.empty()) {
    if (inet_pton(AF_INET, a.targeted.c_str(), &targetAddr) != 1) return 64;
    target = &targetAddr;
  }
  const uint64_t start = nowMs();
  uint32_t sent = 0;
  for (uint32_t i = 0; i < a.count; ++i) {
    if (!writeOne(c, a.first + i, a.sizes[i % a.sizes.size()], target, targetPort)) break;
    ++sent;
    if (a.publishOnly) troxFlush(c, &err);
    const uint64_t due = start + uint64_t(i + 1) * 1000u / (a.rate ? a.rate : 1);
    while (nowMs() < due) {
      if (!idle(int(due - nowMs()))) return 2;
    }
  }
  if (a.publishOnly) troxFlush(c, &err);
  printf("sent %u\n", sent);
  // After a pause the end marker goes out a few times: a reader that lost
  // the last messages hears of it through the marker's repair.
  for (int k = 0; k < 3; ++k) {
    for (uint64_t end = nowMs() + 500; nowMs() < end;)
      if (!idle(20)) return 2;
    writeOne(c, kEnd, 16, target, targetPort);
  }
  if (a.leave) {
    // The data header (02 00) of a one-byte buffer becomes the leave's.
    if (TroxBuffer *b = troxGetBuffer(c, 1, 0, &err)) {
      b->data[-1] = 0x04;
      b->length = 1;
      int32_t w = 0, u = 0;
      if (troxWrite(c, b, 0, 0, &w, &u, &err) < 0) troxReleaseBuffer(b, &err);
    }
  }
  for (uint64_t end = nowMs() + a.linger; nowMs() < end;)
    if (!idle(20)) break;
  peaks.print();
  troxCloseChannel(c, &err);
  troxUninitialize();
  return 0;
}
