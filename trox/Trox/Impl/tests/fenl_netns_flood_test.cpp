// Floods from a third host beside two real Fenl peers, between network
// namespaces (the rig of the multicast tests): a forging socket that sends
// what any host able to reach the group or a peer's port can send.
//
// - Retransmission requests for 4096 numbers, from a stranger and from a
//   host that sent a heartbeat first: the DISCARDs that come back stay
//   within the tick's budget (none for the stranger), and a real receiver
//   on a lossy leg still gets every message repaired.
// - 50,000 datagrams from distinct forged source addresses at a sender that
//   never reads: it still sends 1,000 messages that a real receiver gets.
// - 1,000 heartbeats from a stranger at a multicast channel: it answers with
//   a join at most once per interval, and still reads a real writer.
// - 200 forged addresses x 8,192 header ports of NULLs at the group of a
//   writer and two readers (one with disconnectOnGaps): the engines keep at
//   most their most nodes, every message arrives in order, and a heartbeat
//   time-out after the flood the channels' tables and engines hold only the
//   real peers.
// - A host sending from its own address to a writer's unicast port, keeping
//   as many nodes fresh as the writer's engine may hold: the writer's idle
//   reader is never evicted, and the channel stays up.
//
// Needs root, ip and nft; otherwise skipped with the reason, unless
// Q3_REQUIRE_NETNS=1 makes that a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../tools/fenlpeer/tests/netns_fixture.h"
#include "../../../../tools/fenlpeer/tests/netns_rig.h"
#include "../../../../tools/fenlpeer/tests/peer_process.h"

namespace {

using fenlpeer_test::besideSelf;
using fenlpeer_test::nodeAddress;
using fenlpeer_test::nodeName;
using fenlpeer_test::nowMs;
using fenlpeer_test::Process;
using fenlpeer_test::Rig;

constexpr uint8_t kData = 1, kRequest = 3, kDiscard = 6, kHeartbeat = 7;

// Runs body in a child process inside node i's namespace; its text comes
// back ("" when the child failed).
std::string inNode(int i, const std::function<std::string()> &body) {
  const std::string path = "/run/netns/" + nodeName(getpid(), i);
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(3);
    const std::string out = body();
    const ssize_t w = write(fds[1], out.data(), out.size());
    _exit(w == ssize_t(out.size()) ? 0 : 4);
  }
  close(fds[1]);
  std::string out;
  char b[4096];
  ssize_t n;
  while ((n = read(fds[0], b, sizeof b)) > 0) out.append(b, size_t(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "";
}

// A Fenl control packet (not DATA) as on the wire: 16-byte header, msgNum.
std::vector<uint8_t> control(uint8_t type, uint8_t flags, uint32_t seq, uint16_t port,
                             uint32_t msgNum) {
  std::vector<uint8_t> d(20, 0);
  d[0] = 83;
  d[1] = flags;
  d[2] = type;
  d[3] = 16;
  const uint32_t start = htonl(0x5EED0001u), s = htonl(seq), m = htonl(msgNum);
  const uint16_t p = htons(port);
  memcpy(&d[4], &start, 4);
  memcpy(&d[8], &s, 4);
  memcpy(&d[12], &p, 2);
  memcpy(&d[16], &m, 4);
  return d;
}

int udpSocket(const std::string &address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void sendTo(int fd, const std::vector<uint8_t> &d, const std::string &address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// What arrived on a socket: datagrams of each type and bytes, optionally
// only from one address.
struct Tally {
  uint32_t byType[256] = {};
  uint64_t bytes = 0;
  uint32_t datagrams = 0;
};

void drain(int fd, Tally &t, uint32_t onlyFrom = 0) {
  uint8_t b[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(fd, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) return;
    if (onlyFrom && from.sin_addr.s_addr != onlyFrom) continue;
    ++t.datagrams;
    t.bytes += uint64_t(n);
    if (n >= 3) ++t.byType[b[2]];
  }
}

// Polls the sockets for ms, tallying what comes, while tick() runs about
// every millisecond (it may send).
void listen(const std::vector<std::pair<int, Tally *>> &socks, uint64_t ms, uint32_t onlyFrom,
            const std::function<void(uint64_t)> &tick = {}) {
  const uint64_t t0 = nowMs();
  for (uint64_t now = t0; now < t0 + ms; now = nowMs()) {
    std::vector<pollfd> pf;
    for (auto &s : socks) pf.push_back({s.first, POLLIN, 0});
    poll(pf.data(), pf.size(), 1);
    for (auto &s : socks) drain(s.first, *s.second, onlyFrom);
    if (tick) tick(now - t0);
  }
}

// From node i's namespace, at the channel unicast port of target: nodes
// first DATA packets (marked as resends, so that nothing is delivered) from
// as many header ports of node i's address, nodes that sent DATA, kept
// fresh by a heartbeat from each every 200 ms for ms; with each round of
// heartbeats a NULL from a new port (a new node for target to refuse or to
// make room for). The new nodes tried, or "" when the child failed.
std::string keepNodesFresh(int i, const std::string &target, uint16_t nodes, uint64_t ms) {
  const uint16_t unicast = fenlpeer_test::NetnsTest::kChannelUnicast;
  return inNode(i, [&] {
    const int fd = udpSocket(nodeAddress(i), 40010);
    if (fd < 0) return std::string("no socket");
    std::vector<uint8_t> data = control(kData, 1 | 2, 1, 0, 0);
    data.resize(16 + 34 + 5, 0);
    data[14] = data[15] = 1;
    auto fresh = [&](uint16_t port) {
      data[12] = uint8_t(port >> 8);
      data[13] = uint8_t(port);
      return data;
    };
    const uint16_t last = uint16_t(50000 + nodes);
    for (uint16_t p = 50001; p <= last; ++p) sendTo(fd, fresh(p), target, unicast);
    Tally t;
    uint32_t beats = 0, tried = 0;
    listen({{fd, &t}}, ms, 0, [&](uint64_t at) {
      while (at >= uint64_t(beats + 1) * 200) {
        for (uint16_t p = 50001; p <= last; ++p)
          sendTo(fd, control(kHeartbeat, 1, 1, p, 0), target, unicast);
        sendTo(fd, control(4 /* NULL */, 1, 1, uint16_t(51000 + tried++), 1), target, unicast);
        ++beats;
      }
    });
    close(fd);
    return std::to_string(tried);
  });
}

// The bytes waiting in the receive queues of process pid's UDP sockets bound
// to port (its namespace's /proc/<pid>/net/udp), or -1 when it cannot be read.
int64_t queuedBytes(pid_t pid, uint16_t port) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/net/udp").c_str(), "r");
  if (!f) return -1;
  char line[512];
  int64_t sum = 0;
  if (!fgets(line, sizeof line, f)) sum = -1;  // the heading
  while (sum >= 0 && fgets(line, sizeof line, f)) {
    unsigned local = 0, tx = 0, rx = 0;
    unsigned long address = 0;
    if (sscanf(line, " %*u: %lx:%x %*x:%*x %*x %x:%x", &address, &local, &tx, &rx) == 4 &&
        local == port)
      sum += rx;
  }
  fclose(f);
  return sum;
}

class FenlFloodNetns : public fenlpeer_test::NetnsTest {
 protected:

  // fenlpeer in node i: sender for node 0, receiver otherwise.
  std::vector<std::string> fenlpeer(Rig &rig, int node, std::vector<std::string> extra) {
    std::vector<std::string> a = {besideSelf("fenlpeer"), node == 0 ? "send" : "recv",
                                  "-group", "239.78.0.1", "-if", nodeAddress(node),
                                  "-node", std::to_string(node + 1), "-pp", "32769",
                                  "-idle", "20000"};
    a.insert(a.end(), extra.begin(), extra.end());
    return rig.in(node, a);
  }

  // A reader in node 1, then a writer in node 0 of count messages at rate
  // a second whose engine keeps at most maxNodes nodes; false unless the
  // reader became active.
  static bool readerAndWriter(Rig &rig, uint32_t count, uint32_t rate, const std::string &settle,
                              const std::string &maxNodes, std::unique_ptr<Process> *reader,
                              std::unique_ptr<Process> *writer) {
    *reader = std::make_unique<Process>(channel(rig, 1, "read", {"-idle", "60000"}));
    std::string l;
    if (!(*reader)->line(&l, 30000) || l != "started") return false;
    *writer = std::make_unique<Process>(
        channel(rig, 0, "write",
                {"-count", std::to_string(count), "-rate", std::to_string(rate), "-settle",
                 settle, "-max-nodes", maxNodes}));
    while ((*reader)->line(&l, 30000))
      if (l == "ready") return true;
    return false;
  }

  static bool ready(Process &p, unsigned *port) {
    std::string l;
    unsigned pp = 0;
    char role[8] = {0};
    return p.line(&l, 30000) &&
           sscanf(l.c_str(), "fenlpeer ready %7s port %u pp %u", role, port, &pp) == 3;
  }
};

// Requests name the port the DISCARDs go to, and any host can send them: a
// stranger's get nothing back, those of a host that sent a heartbeat first
// at most the tick's budget (resendPerTick + 1 a tick). Before, each number
// no longer held was answered: 4096 DISCARDs (81,920 bytes) per 20-byte
// request.
TEST_F(FenlFloodNetns, RetransmissionRequestsAreNoAmplifier) {
  const uint32_t count = 3000;
  Rig rig(3);
  ASSERT_EQ(rig.build(), "");
  ASSERT_EQ(rig.loss(1, 2), "");
  Process receiver(fenlpeer(rig, 1, {"-port", "0", "-repair", "100"}));
  unsigned port = 0, sport = 0;
  ASSERT_TRUE(ready(receiver, &port));
  const std::string ps = std::to_string(port);
  // The sender serves resendPerTick 10: 11 a tick for each node.
  Process sender(fenlpeer(rig, 0, {"-port", ps, "-count", std::to_string(count), "-rate", "1000",
                                   "-linger", "60000", "-repair", "10"}));
  ASSERT_TRUE(ready(sender, &sport));
  std::string l;
  ASSERT_TRUE(sender.line(&l, 60000)) << "no end of sending";
  EXPECT_EQ(l.rfind("sent " + std::to_string(count) + " failed 0", 0), 0u) << l;
  usleep(1500 * 1000);  // every number has left the sender's hold by now
  const std::string target = nodeAddress(0);
  const std::string got = inNode(2, [&] {
    const int stranger = udpSocket(nodeAddress(2), 40001);
    const int known = udpSocket(nodeAddress(2), 40002);
    if (stranger < 0 || known < 0) return std::string("no sockets");
    sendTo(known, control(kHeartbeat, 1, 0, 40002, 0), target, 32769);
    usleep(100 * 1000);
    Tally s, k;
    int sent = 0;
    // Ten requests from each for numbers 0 to 4095, one every 100 ms.
    listen({{stranger, &s}, {known, &k}}, 2000, 0, [&](uint64_t at) {
      if (sent < 10 && at >= uint64_t(sent) * 100) {
        sendTo(stranger, control(kRequest, 0, 0, 40001, 4095), target, 32769);
        sendTo(known, control(kRequest, 0, 0, 40002, 4095), target, 32769);
        ++sent;
      }
    });
    char out[256];
    snprintf(out, sizeof out, "%u %u %llu %u %u %llu", s.byType[kDiscard], s.datagrams,
             (unsigned long long)s.bytes, k.byType[kDiscard], k.datagrams,
             (unsigned long long)k.bytes);
    return std::string(out);
  });
  unsigned sd = 0, sn = 0, kd = 0, kn = 0;
  unsigned long long sb = 0, kb = 0;
  ASSERT_EQ(sscanf(got.c_str(), "%u %u %llu %u %u %llu", &sd, &sn, &sb, &kd, &kn, &kb), 6) << got;
  printf("answers in 2 s to 10 requests for 4096 numbers each: stranger %u DISCARDs (%u datagrams, "
         "%llu bytes), known host %u DISCARDs (%u datagrams, %llu bytes)\n",
         sd, sn, sb, kd, kn, kb);
  EXPECT_EQ(sd, 0u);
  // 11 a tick of 100 ms over about 2.1 s, with room for a busy machine's
  // late ticks; before: 30,000.
  EXPECT_GT(kd, 0u);
  EXPECT_LE(kd, 11u * 25u);
  EXPECT_LE(kb, 11u * 25u * 20u + 400u);
  // The real receiver on its lossy leg (2 %, about 60 losses) had its
  // losses repaired: the few that a lost retransmission leaves past the
  // sender's hold are reported.
  const auto lines = fenlpeer_test::collect({&receiver}, 60000);
  sender.signal(SIGTERM);
  EXPECT_EQ(receiver.wait(10000), 0);
  EXPECT_EQ(sender.wait(10000), 0);
  const fenlpeer_test::Report r = fenlpeer_test::readReport(lines[0], count);
  EXPECT_EQ(r.messages + r.missing, count) << r.problem;
  // Unrepaired, the 2 % leg loses about 60; a busy machine's late ticks let
  // a few more repairs than usual fall past the sender's hold.
  EXPECT_LE(r.missing, count / 100) << r.problem;
  EXPECT_TRUE(r.gapsHaveStatus) << r.problem;
  EXPECT_TRUE(r.inOrder) << r.problem;
  EXPECT_EQ(r.bad, 0u);
  EXPECT_TRUE(r.sawEnd);
}

// Every new source is a new node, and every new node raises statuses for
// the sender's (only) reader, which here never reads. 50,000 datagrams from
// distinct forged addresses once filled the pool with them and the sender
// could send no more; now the statuses waiting are bounded and the loss is
// reported as an overflow.
TEST_F(FenlFloodNetns, ForgedSourcesDoNotStallASenderThatDoesNotRead) {
  const uint32_t count = 1000, forged = 50000;
  Rig rig(3);
  ASSERT_EQ(rig.build(), "");
  // The forged sources are not on any route of the sender's host.
  for (const char *dev : {"all", "default", "veth0"})
    fenlpeer_test::run(
        rig.in(0, {"sysctl", "-qw", std::string("net.ipv4.conf.") + dev + ".rp_filter=0"}));
  Process receiver(fenlpeer(rig, 1, {"-port", "0"}));
  unsigned port = 0, sport = 0;
  ASSERT_TRUE(ready(receiver, &port));
  const std::string ps = std::to_string(port);
  Process sender(fenlpeer(rig, 0, {"-port", ps, "-count", std::to_string(count), "-rate", "1000",
                                   "-wait", "3000", "-linger", "60000"}));
  ASSERT_TRUE(ready(sender, &sport));
  const uint64_t t0 = nowMs();
  const std::string target = nodeAddress(0);
  const std::string sent = inNode(2, [&] {
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return std::string("no raw socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, target.c_str(), &to.sin_addr);
    const std::vector<uint8_t> payload = control(4 /* NULL */, 1, 1, 40000, 1);
    uint8_t d[sizeof(iphdr) + sizeof(udphdr) + 20];
    uint32_t ok = 0;
    for (uint32_t i = 0; i < forged; ++i) {
      memset(d, 0, sizeof d);
      auto *ip = reinterpret_cast<iphdr *>(d);
      ip->version = 4;
      ip->ihl = 5;
      ip->ttl = 8;
      ip->protocol = IPPROTO_UDP;
      ip->tot_len = htons(uint16_t(sizeof d));
      ip->saddr = htonl(0x0A000000u + 1u + i);  // 10.0.0.1 onwards
      ip->daddr = to.sin_addr.s_addr;
      auto *udp = reinterpret_cast<udphdr *>(d + sizeof(iphdr));
      udp->source = htons(40000);
      udp->dest = htons(32769);
      udp->len = htons(uint16_t(sizeof(udphdr) + payload.size()));
      memcpy(d + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
      if (sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
          ssize_t(sizeof d))
        ++ok;
      if (i % 500 == 499) usleep(5000);  // within what the receive buffer holds
    }
    close(fd);
    return std::to_string(ok);
  });
  ASSERT_EQ(sent, std::to_string(forged));
  printf("%u forged sources sent in %llu ms\n", forged, (unsigned long long)(nowMs() - t0));
  std::string l;
  ASSERT_TRUE(sender.line(&l, 60000)) << "no end of sending";
  EXPECT_EQ(l.rfind("sent " + std::to_string(count) + " failed 0", 0), 0u) << l;
  const auto lines = fenlpeer_test::collect({&receiver}, 60000);
  sender.signal(SIGTERM);
  EXPECT_EQ(receiver.wait(10000), 0);
  EXPECT_EQ(sender.wait(10000), 0);
  const fenlpeer_test::Report r = fenlpeer_test::readReport(lines[0], count);
  EXPECT_EQ(r.messages, count) << r.problem;
  EXPECT_TRUE(r.inOrder) << r.problem;
  EXPECT_EQ(r.bad, 0u);
  EXPECT_TRUE(r.sawEnd);
}

// A multicast channel repeats its join to a node that has not joined it,
// on that node's heartbeats; a stranger's heartbeats once brought one join
// each. Now one per node and interval (1 s); the channel still reads a
// real writer afterwards.
TEST_F(FenlFloodNetns, AStrangersHeartbeatsBringAJoinAtMostOncePerInterval) {
  Rig rig(3);
  ASSERT_EQ(rig.build(), "");
  Process reader(channel(rig, 1, "read", {}));
  std::string l;
  ASSERT_TRUE(reader.line(&l, 30000) && l == "started") << l;
  in_addr readerAddress;
  inet_pton(AF_INET, nodeAddress(1).c_str(), &readerAddress);
  const std::string got = inNode(2, [&] {
    const int group = udpSocket("0.0.0.0", 14002);
    const int out = udpSocket(nodeAddress(2), 40003);
    if (group < 0 || out < 0) return std::string("no sockets");
    ip_mreq m{};
    inet_pton(AF_INET, "239.79.0.1", &m.imr_multiaddr);
    inet_pton(AF_INET, nodeAddress(2).c_str(), &m.imr_interface);
    setsockopt(group, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    setsockopt(out, IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface, sizeof m.imr_interface);
    Tally t;
    uint32_t beats = 0;
    // 1000 heartbeats in about 2 s, then 0.5 s more of listening.
    listen({{group, &t}}, 2500, readerAddress.s_addr, [&](uint64_t at) {
      while (beats < 1000 && at >= beats * 2) {
        sendTo(out, control(kHeartbeat, 1, 0, 40003, 0), "239.79.0.1", 14002);
        ++beats;
      }
    });
    return std::to_string(beats) + " " + std::to_string(t.byType[kData]);
  });
  unsigned beats = 0, joins = 0;
  ASSERT_EQ(sscanf(got.c_str(), "%u %u", &beats, &joins), 2) << got;
  printf("%u heartbeats of a stranger brought %u joins\n", beats, joins);
  EXPECT_EQ(beats, 1000u);
  EXPECT_GE(joins, 1u);
  EXPECT_LE(joins, 4u);  // one at once, then one a second (before: one each)
  // A real writer: the reader gets its messages.
  Process writer(channel(rig, 0, "write", {"-count", "20", "-rate", "50", "-settle", "500"}));
  const auto lines = fenlpeer_test::collect({&reader, &writer}, 60000);
  EXPECT_EQ(reader.wait(10000), 0);
  EXPECT_EQ(writer.wait(10000), 0);
  uint32_t messages = 0;
  bool end = false;
  for (const std::string &x : lines[0]) {
    unsigned seq;
    if (sscanf(x.c_str(), "m %u", &seq) == 1) ++messages;
    if (x == "end") end = true;
  }
  EXPECT_EQ(messages, 20u);
  EXPECT_TRUE(end);
}

// What a channel peer's lines tell of a flood: messages in order, losses
// reported, whether it went down, its node counts (the last change at or
// before each time) and its closing figures.
struct FloodReport {
  uint32_t messages = 0, bad = 0, losses = 0;
  std::string lossLines;  // the first few
  bool inOrder = true, down = false, sawEnd = false;
  std::string downText;
  std::vector<std::pair<uint64_t, std::pair<uint32_t, uint32_t>>> nodes;  // at ms: channel, engine
  long rssKB = -1;
  unsigned long heapKB = 0;
  uint32_t peakChannel = 0, peakEngine = 0;
  // When both counts fell to at most `peers` and stayed there to the end
  // (the real peers only: a peer that goes later does not delay it): 0 when
  // they never did.
  uint64_t settledAt(uint32_t peers) const {
    uint64_t at = 0;
    for (const auto &n : nodes) {
      const bool within = n.second.first <= peers && n.second.second <= peers;
      if (within && !at) at = n.first;
      if (!within) at = 0;
    }
    return at;
  }
};

FloodReport readFlood(const std::vector<std::string> &lines) {
  FloodReport r;
  int64_t last = -1;
  for (const std::string &l : lines) {
    unsigned seq = 0, c = 0, e = 0;
    unsigned long long at = 0;
    long rss = 0;
    unsigned long heap = 0;
    if (sscanf(l.c_str(), "m %u", &seq) == 1) {
      if (int64_t(seq) != last + 1) r.inOrder = false;
      last = seq;
      ++r.messages;
    } else if (sscanf(l.c_str(), "bad %u", &seq) == 1) {
      ++r.bad;
    } else if (l.rfind("loss ", 0) == 0) {
      if (++r.losses <= 5) r.lossLines += " [" + l + "]";
    } else if (l.rfind("down", 0) == 0) {
      r.down = true;
      r.downText = l;
    } else if (l == "end") {
      r.sawEnd = true;
    } else if (sscanf(l.c_str(), "nodes %u %u %llu", &c, &e, &at) == 3) {
      r.nodes.push_back({uint64_t(at), {c, e}});
    } else if (sscanf(l.c_str(), "peak rss %ld heap %lu nodes %u %u", &rss, &heap, &c, &e) == 4) {
      r.rssKB = rss;
      r.heapKB = heap;
      r.peakChannel = c;
      r.peakEngine = e;
    }
  }
  return r;
}

// Nodes of every forged address and header port: each NULL makes a node in
// every engine of the group. The engines keep at most their most nodes
// (Q3_FLOOD_MAX_NODES, 4096 here to keep the run short; 0 takes the
// engine's 65,536), quiet nodes first to go, so a writer at 200 messages a
// second is not disturbed: every message reaches both readers in order.
// Within a heartbeat time-out after the flood, the forged nodes have left
// the engines and the channels' tables: each holds only the two real
// peers. The reader with disconnectOnGaps stays up throughout.
TEST_F(FenlFloodNetns, ForgedNodesOfManyAddressesAreBoundedAndLeaveTheChannelsTables) {
  // 128 header ports (25,600 nodes) by default, at most 256 datagrams
  // every 15 ms, and the next 256 only once every peer's socket has taken
  // in the last (at most Q3_FLOOD_QUEUE_KB waiting): what a reader under
  // AddressSanitizer takes in without its socket dropping the writer's
  // datagrams, even when other processes leave it less than a core. The
  // peers' engines meet every forged node all the same; a flood faster than
  // they read would only test the socket's buffer. Q3_FLOOD_PORTS=8192
  // gives the full flood of 1,638,400 nodes.
  const uint32_t addresses = 200;
  const uint32_t ports = fenlpeer_test::envNumber("Q3_FLOOD_PORTS", 128);
  const uint32_t pace = fenlpeer_test::envNumber("Q3_FLOOD_PACE_US", 15000);
  const int64_t queueBound = int64_t(fenlpeer_test::envNumber("Q3_FLOOD_QUEUE_KB", 256)) * 1024;
  // The writer writes for the whole flood (sending takes about 1.4 times
  // the pauses) and a few seconds more.
  const uint64_t floodMs = (uint64_t(addresses) * ports / 256 + 1) * pace * 14 / 10000;
  const uint32_t count = uint32_t(std::max<uint64_t>(1600, (floodMs / 1000 + 6) * 200));
  const uint32_t most = fenlpeer_test::envNumber("Q3_FLOOD_MAX_NODES", 4096);
  const uint32_t bound = most ? most : 65536;
  // Heap in use at its peak (kB): about 1 kB a node with its statuses, and
  // the pools and buffers of a channel.
  const unsigned long heapBound = 32768 + 2ul * bound;
  Rig rig(4);
  ASSERT_EQ(rig.build(), "");
  // The forged sources are not on any route of the peers' hosts.
  for (int node = 0; node < 3; ++node)
    for (const char *dev : {"all", "default", "veth0"})
      fenlpeer_test::run(
          rig.in(node, {"sysctl", "-qw", std::string("net.ipv4.conf.") + dev + ".rp_filter=0"}));
  // Heartbeats every 0.5 s, time-out after three missed; node tables
  // compared with the engine's every 200 ms at most.
  std::vector<std::string> common = {"-heartbeat", "5,2", "-node-check", "200"};
  common.push_back("-max-nodes");
  common.push_back(std::to_string(most));
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    return extra;
  };
  const std::string idle = std::to_string(floodMs * 2 + 60000);
  Process reader(channel(rig, 1, "read", with({"-watch", "3000", "-idle", idle})));
  Process strict(channel(rig, 2, "read", with({"-watch", "3000", "-disconnect", "-idle", idle})));
  std::string l;
  ASSERT_TRUE(reader.line(&l, 30000) && l == "started") << l;
  ASSERT_TRUE(strict.line(&l, 30000) && l == "started") << l;
  Process writer(channel(rig, 0, "write",
                         with({"-count", std::to_string(count), "-rate", "200", "-settle", "1000",
                               "-linger", "3500"})));
  for (Process *p : {&reader, &strict}) {
    bool ready = false;
    while (!ready && p->line(&l, 30000)) ready = l == "ready";
    ASSERT_TRUE(ready) << l;
  }
  const uint64_t t0 = nowMs();
  // The flood runs beside this thread, which meanwhile takes the peers'
  // output: a peer whose pipe filled would stop reading.
  std::string sent;
  std::atomic<bool> flooded{false};
  const pid_t peers[3] = {reader.pid(), strict.pid(), writer.pid()};
  std::thread flood([&] {
    sent = inNode(3, [&] {
      const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      if (fd < 0) return std::string("no raw socket");
      sockaddr_in to{};
      to.sin_family = AF_INET;
      inet_pton(AF_INET, kChannelGroup, &to.sin_addr);
      constexpr uint32_t kBatch = 256;
      constexpr size_t kLen = sizeof(iphdr) + sizeof(udphdr) + 20;
      static uint8_t d[kBatch][kLen];
      mmsghdr msgs[kBatch];
      iovec iov[kBatch];
      uint64_t ok = 0;
      const uint64_t total = uint64_t(addresses) * ports;
      for (uint64_t i = 0; i < total; i += kBatch) {
        const uint32_t batch = uint32_t(std::min<uint64_t>(kBatch, total - i));
        {
          for (uint32_t k = 0; k < batch; ++k) {
            const uint32_t a = uint32_t((i + k) / ports), p = uint32_t((i + k) % ports);
            uint8_t *b = d[k];
            memset(b, 0, kLen);
            auto *ip = reinterpret_cast<iphdr *>(b);
            ip->version = 4;
            ip->ihl = 5;
            ip->ttl = 8;
            ip->protocol = IPPROTO_UDP;
            ip->tot_len = htons(uint16_t(kLen));
            ip->saddr = htonl(0x0A000000u + 1u + a);  // 10.0.0.1 onwards
            ip->daddr = to.sin_addr.s_addr;
            auto *udp = reinterpret_cast<udphdr *>(b + sizeof(iphdr));
            udp->source = htons(40000);
            udp->dest = htons(kChannelPort);
            udp->len = htons(uint16_t(sizeof(udphdr) + 20));
            const std::vector<uint8_t> null = control(4, 1, 1, uint16_t(1000 + p), 1);
            memcpy(b + sizeof(iphdr) + sizeof(udphdr), null.data(), null.size());
            iov[k] = {b, kLen};
            msgs[k] = {};
            msgs[k].msg_hdr.msg_name = &to;
            msgs[k].msg_hdr.msg_namelen = sizeof to;
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
          }
          for (uint32_t done = 0; done < batch;) {
            const int n = sendmmsg(fd, msgs + done, batch - done, 0);
            if (n <= 0) break;
            done += uint32_t(n);
            ok += uint64_t(n);
          }
          if (pace) usleep(pace);
          // Until every peer has read what waits on its socket down to the
          // bound (for at most 10 s: a peer that stopped reading fails the
          // counts below rather than stalling the flood).
          for (const uint64_t until = nowMs() + 10000; nowMs() < until;) {
            bool behind = false;
            for (pid_t pid : peers) behind = behind || queuedBytes(pid, kChannelPort) > queueBound;
            if (!behind) break;
            usleep(2000);
          }
        }
      }
      close(fd);
      return std::to_string(ok);
    });
    flooded = true;
  });
  while (!flooded) {
    for (Process *p : {&reader, &strict, &writer}) p->pump();
    usleep(5000);
  }
  flood.join();
  const uint64_t floodEnd = nowMs();
  ASSERT_EQ(sent, std::to_string(uint64_t(addresses) * ports));
  printf("%u x %u forged nodes sent in %llu ms\n", addresses, ports,
         (unsigned long long)(floodEnd - t0));
  const auto lines = fenlpeer_test::collect({&reader, &strict, &writer}, floodMs * 2 + 90000);
  EXPECT_EQ(reader.wait(10000), 0);
  EXPECT_EQ(strict.wait(10000), 0);
  const int writerExit = writer.wait(10000);
  EXPECT_EQ(writerExit, 0);
  if (writerExit != 0)
    for (const std::string &x : lines[2]) printf("writer| %s\n", x.c_str());
  const FloodReport w = readFlood(lines[2]);
  printf("writer: peak rss %ld kB, heap %lu kB, engine nodes %u\n", w.rssKB, w.heapKB,
         w.peakEngine);
  EXPECT_GT(w.rssKB, 0);
  EXPECT_LE(w.peakEngine, bound);
  EXPECT_LE(w.heapKB, heapBound);
  const char *names[2] = {"reader", "reader with disconnectOnGaps"};
  for (int i = 0; i < 2; ++i) {
    const FloodReport r = readFlood(lines[size_t(i)]);
    // The writer and the other reader.
    const uint64_t settled = r.settledAt(2);
    printf(
        "%s: %u messages, %u losses reported, %s, nodes at peak %u (table %u), after %u "
        "(table %u) %lld ms after the flood, peak rss %ld kB, heap %lu kB\n",
        names[i], r.messages, r.losses, r.down ? r.downText.c_str() : "up", r.peakEngine,
        r.peakChannel, r.nodes.empty() ? 0u : r.nodes.back().second.second,
        r.nodes.empty() ? 0u : r.nodes.back().second.first,
        settled ? (long long)(settled - floodEnd) : -1LL, r.rssKB, r.heapKB);
    EXPECT_FALSE(r.down) << names[i] << ": " << r.downText;
    EXPECT_EQ(r.messages, count) << names[i];
    EXPECT_TRUE(r.inOrder) << names[i];
    EXPECT_EQ(r.bad, 0u) << names[i];
    EXPECT_TRUE(r.sawEnd) << names[i];
    EXPECT_GT(r.peakEngine, 2u) << names[i] << ": the flood reached it";
    EXPECT_LE(r.peakEngine, bound) << names[i];
    EXPECT_LE(r.peakChannel, bound) << names[i];
    if (!r.down) EXPECT_LE(r.heapKB, heapBound) << names[i];
    // The writer and the other reader only, a heartbeat time-out (1.5 to
    // 2 s) and a comparison after the flood, with room for a busy machine.
    if (r.losses) printf("  first losses:%s\n", r.lossLines.c_str());
    if (getenv("Q3_FLOOD_TIMELINE"))
      for (const auto &n : r.nodes)
        printf("  %lld ms: table %u engine %u\n", (long long)(n.first - floodEnd), n.second.first,
               n.second.second);
    EXPECT_NE(settled, 0u) << names[i] << ": the forged nodes stayed";
    EXPECT_LE(settled, floodEnd + 4000) << names[i];
    EXPECT_GE(r.nodes.empty() ? 0u : r.nodes.back().second.second, 1u)
        << names[i] << ": the writer";
  }
}

// A host that forges nothing, sending to a writer's unicast port from its
// own address, at a writer whose engine keeps at most 16 nodes: 16 nodes
// that sent DATA and are refreshed every 200 ms, and 5 new ones a second.
// The writer's only reader is idle, heard by the writer only through its
// heartbeats (every 4 s); it is never evicted to make room, the new nodes
// are refused, so the channel stays up and the reader gets every message
// in order. Before, the reader was evicted once it had been silent for 2 s,
// and the writer, having lost its last node, ended.
TEST_F(FenlFloodNetns, AWritersIdleReaderIsNeverEvictedForAStrangersNodes) {
  const uint32_t count = 2000, rate = 200;
  const uint64_t floodMs = uint64_t(count) * 1000 / rate + 1000;
  Rig rig(3);
  ASSERT_EQ(rig.build(), "");
  std::unique_ptr<Process> readerP, writerP;
  ASSERT_TRUE(readerAndWriter(rig, count, rate, "1000", "16", &readerP, &writerP));
  Process &reader = *readerP, &writer = *writerP;
  const std::string target = nodeAddress(0);
  std::string sent;
  std::atomic<bool> flooded{false};
  std::thread flood([&] {
    sent = keepNodesFresh(2, target, 16, floodMs);
    flooded = true;
  });
  while (!flooded) {
    for (Process *p : {&reader, &writer}) p->pump();
    usleep(5000);
  }
  flood.join();
  unsigned tried = 0;
  ASSERT_EQ(sscanf(sent.c_str(), "%u", &tried), 1) << sent;
  EXPECT_GE(tried, floodMs / 200 - 1) << "new nodes tried";
  const auto lines = fenlpeer_test::collect({&reader, &writer}, 90000);
  EXPECT_EQ(reader.wait(10000), 0);
  EXPECT_EQ(writer.wait(10000), 0);
  const FloodReport r = readFlood(lines[0]);
  printf("reader: %u of %u messages, %s\n", r.messages, count,
         r.down ? r.downText.c_str() : "up");
  EXPECT_FALSE(r.down) << r.downText;
  EXPECT_EQ(r.messages, count);
  EXPECT_TRUE(r.inOrder);
  EXPECT_EQ(r.bad, 0u);
  EXPECT_TRUE(r.sawEnd);
  bool allSent = false;
  for (const std::string &x : lines[1]) allSent = allSent || x == "sent " + std::to_string(count);
  EXPECT_TRUE(allSent) << "the writer's channel ended";
}

// A host keeps as many nodes fresh at the writer as its engine may hold (8,
// the reader that joined before among them): the writer's engine refuses a
// newcomer reader and never hears its joins. The newcomer becomes active
// through the other reader and drops the writer's data, which it keeps
// hearing; half a second of that (the delay shortened for the test) and it
// reads one loss (-61), once, its channel opened with disconnectOnGaps
// staying up. Before, it heard nothing and was told nothing.
TEST_F(FenlFloodNetns, ANewcomerTheWriterCannotHearIsToldOnce) {
  const uint32_t count = 400, rate = 100;
  const uint64_t floodMs = uint64_t(count) * 1000 / rate + 2000;
  Rig rig(4);  // writer 0, reader 1, flooding host 2, newcomer 3
  ASSERT_EQ(rig.build(), "");
  std::unique_ptr<Process> readerP, writerP;
  ASSERT_TRUE(readerAndWriter(rig, count, rate, "1500", "8", &readerP, &writerP));
  Process &reader = *readerP, &writer = *writerP;
  std::string sent;
  std::atomic<bool> flooded{false};
  std::thread flood([&] {
    sent = keepNodesFresh(2, nodeAddress(0), 7, floodMs);
    flooded = true;
  });
  // The flood takes the writer's table before the newcomer starts.
  for (const uint64_t end = nowMs() + 300; nowMs() < end;) {
    for (Process *p : {&reader, &writer}) p->pump();
    usleep(5000);
  }
  Process newcomer(channel(rig, 3, "read", {"-disconnect", "-unheard", "500", "-idle", "5000"}));
  while (!flooded) {
    for (Process *p : {&reader, &writer, &newcomer}) p->pump();
    usleep(5000);
  }
  flood.join();
  ASSERT_NE(sent, "");
  const auto lines = fenlpeer_test::collect({&reader, &writer, &newcomer}, 60000);
  EXPECT_EQ(reader.wait(10000), 0);
  EXPECT_EQ(writer.wait(10000), 0);
  EXPECT_EQ(newcomer.wait(10000), 3);  // up to the end, with nothing read
  const FloodReport r = readFlood(lines[0]);
  EXPECT_EQ(r.messages, count);
  EXPECT_TRUE(r.inOrder && r.sawEnd);
  EXPECT_EQ(r.losses, 0u) << r.lossLines;
  const FloodReport n = readFlood(lines[2]);
  printf("newcomer: %u messages, %u losses%s, %s\n", n.messages, n.losses, n.lossLines.c_str(),
         n.down ? n.downText.c_str() : "up");
  EXPECT_EQ(n.messages, 0u) << "the writer's engine heard the newcomer after all";
  EXPECT_EQ(n.losses, 1u) << n.lossLines;
  EXPECT_NE(n.lossLines.find("loss -61 -61"), std::string::npos) << n.lossLines;
  EXPECT_FALSE(n.down) << n.downText;
  EXPECT_NE(std::find(lines[2].begin(), lines[2].end(), "idle"), lines[2].end());
}

}  // namespace
