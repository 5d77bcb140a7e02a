// Multicast channels beside a forging host: a writer and a reader in
// namespaces of their own (trox_mcast_peer), and a third namespace from
// which this test writes Fenl datagrams by hand to the group, as any host
// that can reach the port could. Malformed or unknown channel messages are
// dropped and counted; a forged sender announcing a message as large as the
// channel's whole reassembly limit, whether it then leaves or stays, leaves
// room for the writer's fragmented messages. A stranger's unfinished
// message, retransmission requests and forged nodes are no loss of the
// channels, while a real gap still is.
//
// Needs root, ip and nft; otherwise skipped with the reason, unless
// Q3_REQUIRE_NETNS=1 makes that a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../tools/fenlpeer/tests/netns_fixture.h"
#include "../../../../tools/fenlpeer/tests/netns_rig.h"
#include "../../../../tools/fenlpeer/tests/peer_process.h"
#include "Trox/Impl/troxFENLTransportImpl.h"

namespace {

using fenlpeer_test::nodeAddress;
using fenlpeer_test::Process;
using fenlpeer_test::Rig;

// The channels' group and ports (those of NetnsTest::channel).
constexpr const char *kGroup = fenlpeer_test::NetnsTest::kChannelGroup;
constexpr uint16_t kGroupPort = fenlpeer_test::NetnsTest::kChannelPort,
                   kUnicast = fenlpeer_test::NetnsTest::kChannelUnicast;

uint32_t inet(const std::string &dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;
}

// Writes Fenl datagrams to the group from a UDP socket made inside a node's
// namespace (made on a thread of its own, which alone enters it). Each
// forged sender is told apart by the point-to-point port its header names,
// and numbers its packets from 1000 on.
class Forger {
 public:
  explicit Forger(const std::string &ns) {
    std::thread t([&] {
      const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) return;
      if (setns(nsfd, CLONE_NEWNET) == 0) fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      close(nsfd);
    });
    t.join();
  }
  ~Forger() {
    if (fd_ >= 0) close(fd_);
  }
  Forger(const Forger &) = delete;
  Forger &operator=(const Forger &) = delete;
  bool ready() const { return fd_ >= 0; }

  // One broadcast DATA packet of one message: a packed entry (u16 length,
  // u32 hash number) holding the channel message. With of above 1 it claims
  // to be the first of that many packets (none of the others ever comes).
  bool data(uint16_t port, const std::vector<uint8_t> &channelMessage, uint8_t of = 1) {
    std::vector<uint8_t> d = header(port, 1, seq(port)++, of);
    d.push_back(uint8_t(channelMessage.size() >> 8));
    d.push_back(uint8_t(channelMessage.size()));
    d.insert(d.end(), 4, 0);
    d.insert(d.end(), channelMessage.begin(), channelMessage.end());
    return send(d);
  }
  // A HEARTBEAT naming the next number (not consumed); message number 0.
  bool heartbeat(uint16_t port) {
    std::vector<uint8_t> d = header(port, 7, seq(port));
    d.insert(d.end(), 4, 0);
    return send(d);
  }
  // A NULL naming the next number (not consumed): a stranger's first NULL
  // makes it a node of every engine in the group.
  bool null(uint16_t port) {
    std::vector<uint8_t> d = header(port, 4, seq(port));
    d.insert(d.end(), 4, 0);
    return send(d);
  }
  // A retransmission request for first..last, to a node's point-to-point
  // port; the answer would go to the port the header names.
  bool request(uint16_t port, uint32_t first, uint32_t last, const std::string &to,
               uint16_t toPort) {
    std::vector<uint8_t> d = header(port, 3, first);
    d.push_back(uint8_t(last >> 24));
    d.push_back(uint8_t(last >> 16));
    d.push_back(uint8_t(last >> 8));
    d.push_back(uint8_t(last));
    return send(d, to, toPort);
  }

 private:
  uint32_t &seq(uint16_t port) {
    auto it = next_.find(port);
    if (it == next_.end()) it = next_.emplace(port, 1000u).first;
    return it->second;
  }
  static std::vector<uint8_t> header(uint16_t port, uint8_t type, uint32_t seq, uint8_t of = 1) {
    return {83,
            1,  // broadcast
            type,
            16,
            0x12,
            0x34,
            0x56,
            0x78,  // sender start: the same for every packet of a sender
            uint8_t(seq >> 24),
            uint8_t(seq >> 16),
            uint8_t(seq >> 8),
            uint8_t(seq),
            uint8_t(port >> 8),
            uint8_t(port),
            1,
            of};
  }
  bool send(const std::vector<uint8_t> &d, const std::string &address = kGroup,
            uint16_t port = kGroupPort) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet(address);
    return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           ssize_t(d.size());
  }
  int fd_ = -1;
  std::map<uint16_t, uint32_t> next_;
};

// A compatible join (protocol type 1, major version 14, as trox_mcast_peer's
// readers and writers) targeted at a node's channel.
std::vector<uint8_t> joinTo(int node) {
  TroxFENLJoinInfo j{};
  j.protocolType = 1;
  j.majorVersion = 14;
  j.hostNameLength = 6;
  memcpy(j.hostName, "forger", 6);
  uint8_t out[600];
  const uint32_t n = troxFENLPutJoin(out, inet(nodeAddress(node)), kUnicast, &j);
  return std::vector<uint8_t>(out, out + n);
}

// Reads a process's lines until one equals want (traces may come between),
// keeping them in *seen; false when ms pass first.
bool lineIs(Process &p, const std::string &want, std::vector<std::string> *seen, uint64_t ms) {
  const uint64_t end = fenlpeer_test::nowMs() + ms;
  std::string l;
  while (p.line(&l, end - std::min(end, fenlpeer_test::nowMs()))) {
    seen->push_back(l);
    if (l == want) return true;
  }
  return false;
}

struct Reading {
  uint32_t messages = 0, losses = 0;
  long long invalid = -1;
  bool ordered = true, end = false, down = false;
  std::string problem;
  std::vector<unsigned> missing;     // numbers skipped, up to the last message read
  std::vector<long long> lossAfter;  // the message read before each loss (-1: none)
};

Reading readLines(const std::vector<std::string> &lines) {
  Reading r;
  long long last = -1;
  for (const std::string &l : lines) {
    unsigned seq = 0;
    if (sscanf(l.c_str(), "m %u", &seq) == 1) {
      if (static_cast<long long>(seq) != last + 1) {
        r.ordered = false;
        r.problem = "after " + std::to_string(last) + ": " + l;
      }
      for (long long k = last + 1; k < static_cast<long long>(seq); ++k)
        r.missing.push_back(unsigned(k));
      last = seq;
      ++r.messages;
    } else if (l.rfind("loss", 0) == 0 || l.rfind("bad", 0) == 0) {
      ++r.losses;
      r.lossAfter.push_back(last);
      r.problem = l;
    } else if (l == "end") {
      r.end = true;
    } else if (sscanf(l.c_str(), "invalid %lld", &r.invalid) == 1) {
    } else if (l.rfind("down", 0) == 0) {
      r.down = true;
      r.problem = l;
    }
  }
  return r;
}

class FenlForgedNetns : public fenlpeer_test::NetnsTest {};

// Channel messages that cannot be read or name an unknown opcode, from one
// forged sender and from many each heard once (a stranger's first datagram
// makes it a node of the engine): before, any one of them made the channel
// leave and shut down. Both channels go on, the reader gets every message
// in order and counts what it dropped.
TEST_F(FenlForgedNetns, MalformedMessagesAreDroppedAndCounted) {
  Rig rig(3);
  ASSERT_EQ(rig.build(), "");
  Forger forger(fenlpeer_test::nodeName(getpid(), 2));
  ASSERT_TRUE(forger.ready());
  setenv("TROX_MCAST_TRACE", "0x80", 1);  // the reader's detailed traces
  Process reader(channel(rig, 1, "read", {}));
  unsetenv("TROX_MCAST_TRACE");
  std::vector<std::string> early;
  ASSERT_TRUE(lineIs(reader, "started", &early, 30000));
  const uint32_t count = 40;
  Process writer(channel(rig, 0, "write",
                      {"-count", std::to_string(count), "-rate", "20", "-settle", "1000", "-sizes",
                       "100,5000"}));
  ASSERT_TRUE(lineIs(reader, "ready", &early, 30000));
  const std::vector<std::vector<uint8_t>> bad = {
      {0x02, 0x05},                    // opcode 5: the datagram that ended a channel
      {0x02, 0x07},                    // opcode 7
      {0x09, 0x00, 'a'},               // H past the message
      {0x03, 0x81, 0x05},              // targeted, without its target
      {0x80, 0x05},                    // two-byte length past the message
      {0x05, 0x02, 0x00, 0x00, 0x13},  // first fragment without its fields
  };
  uint32_t forged = 0;
  // Over about two seconds, through the writer's settling and its messages.
  for (int round = 0; round < 4; ++round) {
    for (const auto &m : bad) forged += forger.data(41000, m) ? 1 : 0;
    for (uint16_t k = 0; k < 5; ++k)
      forged += forger.data(uint16_t(41100 + round * 10 + k), bad[0]) ? 1 : 0;
    usleep(500000);
  }
  auto lines = fenlpeer_test::collect({&reader, &writer}, 60000);
  lines[0].insert(lines[0].begin(), early.begin(), early.end());
  EXPECT_EQ(reader.wait(10000), 0);
  EXPECT_EQ(writer.wait(10000), 0);  // the writer's channel read them too
  EXPECT_NE(std::find(lines[1].begin(), lines[1].end(), "sent " + std::to_string(count)),
            lines[1].end());
  const Reading r = readLines(lines[0]);
  EXPECT_EQ(r.messages, count) << r.problem;
  EXPECT_TRUE(r.ordered) << r.problem;
  EXPECT_EQ(r.losses, 0u) << r.problem;
  EXPECT_FALSE(r.down) << r.problem;
  EXPECT_TRUE(r.end);
  // Those of the sender heard all along are counted (6 a round); of the
  // strangers heard once, those whose first status reached the channel
  // before their message (the others are ignored as from unknown nodes).
  EXPECT_GE(r.invalid, 6 * 4);
  EXPECT_LE(r.invalid, (long long)forged);
  // Each went to the trace (debug flag 0x80) with its opcode word.
  long long traced = 0, opcode5 = 0;
  for (const std::string &x : lines[0]) {
    if (x.rfind("troxRead Invalid message header received (", 0) == 0) ++traced;
    if (x == "troxRead Invalid message header received (5:0). ") ++opcode5;
  }
  EXPECT_EQ(traced, r.invalid);
  EXPECT_GE(opcode5, 4);
  printf("%u forged datagrams, %lld dropped as invalid by the reader\n", forged, r.invalid);
}

// A forged sender joins both channels and sends a first fragment announcing
// 64 MiB (the channel's whole reassembly limit), then leaves, or stays with
// its heartbeats and never sends the rest. Before, each later fragmented
// message of the writer failed at the reader with -4 (over the limit), which
// ended the reader's run.
TEST_F(FenlForgedNetns, AForgedFirstFragmentLeavesRoomForOthers) {
  for (const bool leaves : {true, false}) {
    const char *what = leaves ? "leaves" : "stays";
    Rig rig(3);
    ASSERT_EQ(rig.build(), "");
    Forger forger(fenlpeer_test::nodeName(getpid(), 2));
    ASSERT_TRUE(forger.ready());
    Process reader(channel(rig, 1, "read", {}));
    std::string l;
    ASSERT_TRUE(reader.line(&l, 30000) && l == "started") << what << l;
    const uint32_t count = 12;
    Process writer(channel(rig, 0, "write",
                        {"-count", std::to_string(count), "-rate", "10", "-settle", "1500",
                         "-sizes", "100,5000,200000"}));
    std::vector<std::string> early;
    ASSERT_TRUE(lineIs(reader, "ready", &early, 30000)) << what;
    const uint16_t port = 42000;
    ASSERT_TRUE(forger.data(port, joinTo(0)) && forger.data(port, joinTo(1)));
    usleep(100000);
    std::vector<uint8_t> first = {0x08, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x4D};
    first.insert(first.end(), 100, 'x');
    ASSERT_TRUE(forger.data(port, first));
    if (leaves) ASSERT_TRUE(forger.data(port, {0x02, 0x04}));
    // Until the writer is done: heartbeats keep a staying sender known.
    std::vector<Process *> both = {&reader, &writer};
    const uint64_t until = fenlpeer_test::nowMs() + 60000;
    bool open = true;
    while (open && fenlpeer_test::nowMs() < until) {
      if (!leaves) forger.heartbeat(port);
      open = false;
      for (Process *p : both) open = p->pump() || open;
      usleep(200000);
    }
    auto lines = fenlpeer_test::collect(both, 1000);
    lines[0].insert(lines[0].begin(), early.begin(), early.end());
    EXPECT_EQ(reader.wait(10000), 0) << what;
    EXPECT_EQ(writer.wait(10000), 0) << what;
    const Reading r = readLines(lines[0]);
    EXPECT_EQ(r.messages, count) << what << ": " << r.problem;
    EXPECT_TRUE(r.ordered) << what << ": " << r.problem;
    EXPECT_EQ(r.losses, 0u) << what << ": " << r.problem;
    EXPECT_FALSE(r.down) << what << ": " << r.problem;
    EXPECT_TRUE(r.end) << what;
  }
}

// A stranger (a source that never joined) sends a NULL and the first packet
// of a message of two whose second never comes; from another port, a NULL
// and 200 retransmission requests at once to each channel's unicast port.
// Before, the incomplete message reached both readers as a loss (-61), the
// requests as congestion (-63), and the reader opened with disconnectOnGaps
// left and shut down, though no message was missing. Both readers now go on
// without a reported loss, the stranger's status traced. A real gap still is
// one: the writer's message 45, dropped with its repairs on both readers'
// legs, is reported once by each in its place, and ends the disconnectOnGaps
// reader.
TEST_F(FenlForgedNetns, AStrangersIncompleteMessageAndRequestsAreNoLoss) {
  Rig rig(4);  // writer 0, reader 1, forger 2, reader 3 with disconnectOnGaps
  ASSERT_EQ(rig.build(), "");
  const uint32_t count = 60, dropped = 45;
  // The DATA packet of the writer's message 45, sent to the group or (a
  // repair) to the port: the packed message (u16 length, u32 hash number)
  // follows the 16 bytes of the header, then the channel's data header
  // (02 00) and the message, which starts with its number.
  const std::string packet45 =
      "udp dport " + std::to_string(kGroupPort) + "-" + std::to_string(kUnicast) +
      " @th,80,8 1 @th,240,16 0x0200 @th,256,32 " + std::to_string(dropped);
  ASSERT_EQ(rig.drop(1, packet45), "");
  ASSERT_EQ(rig.drop(3, packet45), "");
  Forger forger(fenlpeer_test::nodeName(getpid(), 2));
  ASSERT_TRUE(forger.ready());
  setenv("TROX_MCAST_TRACE", "0x80", 1);  // the reader's detailed traces
  // The readers' heartbeats shortened (a node silent for 12 ticks times
  // out), and a pause after message 2 (see the forged nodes below).
  const std::vector<std::string> pause = {"-heartbeat", "3,2", "-pause-at", "2", "-pause", "3000"};
  Process reader(channel(rig, 1, "read", pause));
  unsetenv("TROX_MCAST_TRACE");
  std::vector<std::string> strictArgs = pause;
  strictArgs.push_back("-disconnect");
  Process strict(channel(rig, 3, "read", strictArgs));
  std::vector<std::string> early[2];
  ASSERT_TRUE(lineIs(reader, "started", &early[0], 30000));
  ASSERT_TRUE(lineIs(strict, "started", &early[1], 30000));
  Process writer(channel(
      rig, 0, "write",
      {"-count", std::to_string(count), "-rate", "10", "-settle", "1000", "-sizes", "100"}));
  ASSERT_TRUE(lineIs(reader, "ready", &early[0], 30000));
  ASSERT_TRUE(lineIs(strict, "ready", &early[1], 30000));
  const uint16_t incomplete = 47000, requester = 47001;
  ASSERT_TRUE(forger.null(incomplete));
  ASSERT_TRUE(forger.data(incomplete, {0x02, 0x00, 'x'}, 2));
  ASSERT_TRUE(forger.null(requester));
  usleep(50000);
  uint32_t requests = 0;
  for (int node : {0, 1, 3})
    for (int k = 0; k < 200; ++k)
      requests += forger.request(requester, 5000, 5000, nodeAddress(node), kUnicast) ? 1 : 0;
  EXPECT_EQ(requests, 600u);
  std::vector<Process *> all = {&reader, &strict, &writer};
  // Forged nodes, each made by one NULL, while both readers pause: they
  // never answer the joins sent to them, and their time-outs pass the
  // readers' status limit. Before, each reader read -62 (reading too slowly).
  ASSERT_TRUE(lineIs(reader, "m 2", &early[0], 30000));
  ASSERT_TRUE(lineIs(strict, "m 2", &early[1], 30000));
  const uint32_t flood = 4000;
  for (uint32_t k = 0; k < flood; ++k) {
    forger.null(uint16_t(20000 + k));
    if (k % 500 == 499) usleep(10000);
  }
  auto lines = fenlpeer_test::collect(all, 60000);
  for (int i : {0, 1}) lines[i].insert(lines[i].begin(), early[i].begin(), early[i].end());
  EXPECT_EQ(reader.wait(10000), 0);
  EXPECT_EQ(strict.wait(10000), 2);  // ended by the real gap
  EXPECT_EQ(writer.wait(10000), 0);
  EXPECT_NE(std::find(lines[2].begin(), lines[2].end(), "sent " + std::to_string(count)),
            lines[2].end());
  const std::vector<unsigned> gap = {dropped};
  const Reading r = readLines(lines[0]), s = readLines(lines[1]);
  // The reader: every message but the dropped one, one loss in its place.
  EXPECT_EQ(r.missing, gap) << r.problem;
  EXPECT_EQ(r.messages, count - 1) << r.problem;
  EXPECT_EQ(r.lossAfter, std::vector<long long>{dropped - 1}) << r.problem;
  EXPECT_TRUE(r.end && !r.down) << r.problem;
  // The disconnectOnGaps reader: every message up to the gap, then its loss
  // and its end.
  EXPECT_TRUE(s.missing.empty()) << s.problem;
  EXPECT_EQ(s.messages, dropped) << s.problem;
  EXPECT_EQ(s.lossAfter, std::vector<long long>{dropped - 1}) << s.problem;
  EXPECT_TRUE(s.ordered && s.down) << s.problem;
  // The stranger's incomplete message went to the reader's trace.
  const std::string ignored = "Ignoring multicast status 16 of a node that has not joined";
  long long traced = 0;
  for (const std::string &x : lines[0])
    if (x.rfind(ignored, 0) == 0) ++traced;
  EXPECT_GE(traced, 1);
  printf(
      "losses reported: reader %zu, disconnectOnGaps reader %zu (the dropped message %u); "
      "reader %s, disconnectOnGaps reader %s after %u messages\n",
      r.lossAfter.size(), s.lossAfter.size(), dropped, r.down ? "ended" : "up to its end",
      s.down ? "ended" : "up", s.messages);
}

// A forged sender's DATA datagrams of 24 bytes, each the first of 255
// packets that never come: the reader's engine held every one until its
// incomplete time ran out (about 3 s; 4,553 pool packets, 17.5 MB, from one
// such flood; as many as the reader takes in 3 s). Its reassembly queues
// now hold at most their limit (4096 packets for a channel, 1000 here, well
// below what the reader takes in 3 s), shared among the senders holding
// some: the reader's packets in use stay near it, and the writer's messages,
// which take room from the forger, all arrive in order.
TEST_F(FenlForgedNetns, DataAnnouncingMorePacketsThanItSendsIsBounded) {
  Rig rig(3);
  ASSERT_EQ(rig.build(), "");
  Forger forger(fenlpeer_test::nodeName(getpid(), 2));
  ASSERT_TRUE(forger.ready());
  const uint32_t limit = 1000;
  Process reader(channel(rig, 1, "read", {"-reassembly", std::to_string(limit)}));
  std::vector<std::string> early;
  ASSERT_TRUE(lineIs(reader, "started", &early, 30000));
  const uint32_t count = 60;
  Process writer(channel(rig, 0, "write",
                         {"-count", std::to_string(count), "-rate", "20", "-settle", "1000",
                          "-sizes", "100,5000"}));
  ASSERT_TRUE(lineIs(reader, "ready", &early, 30000));
  // 20,000 in about two seconds (batches of 100 every 10 ms).
  uint32_t forged = 0;
  std::vector<Process *> both = {&reader, &writer};
  for (int batch = 0; batch < 200; ++batch) {
    for (int k = 0; k < 100; ++k) forged += forger.data(45000, {0x02, 0x00}, 255) ? 1 : 0;
    if (batch % 10 == 0)
      for (Process *p : both) p->pump();
    usleep(10000);
  }
  auto lines = fenlpeer_test::collect(both, 60000);
  lines[0].insert(lines[0].begin(), early.begin(), early.end());
  EXPECT_EQ(reader.wait(10000), 0);
  EXPECT_EQ(writer.wait(10000), 0);
  const Reading r = readLines(lines[0]);
  EXPECT_EQ(r.messages, count) << r.problem;
  EXPECT_TRUE(r.ordered) << r.problem;
  EXPECT_FALSE(r.down) << r.problem;
  EXPECT_TRUE(r.end);
  long long peak = -1;
  for (const std::string &x : lines[0]) sscanf(x.c_str(), "inbound peak %lld", &peak);
  ASSERT_GE(peak, 0) << "the reader printed no inbound peak";
  EXPECT_LE(peak, limit + 500) << "packets in use at the reader";
  printf("%u forged datagrams of 24 bytes, each the first of 255 packets: the reader's pool had "
         "at most %lld packets in use\n",
         forged, peak);
}

// Peak resident memory of a process so far (VmHWM, KB), or 0.
long peakKb(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld", &kb) == 1) break;
  fclose(f);
  return kb;
}

// The forging sender beside a writer at 1000 messages a second and a reader,
// each forgery in turn for a fifth of the run: malformed channel messages,
// retransmission requests for 4096 numbers aimed at the writer, as many
// forged nodes as the phase allows (at most 50,000), first fragments
// announcing 64 MiB from a joined forged node, and heartbeats from 1000
// forged nodes. Both channels must stay up and every message arrive in order
// or its loss be reported. Runs only when TROX_FENL_SOAK_SECONDS is set (it
// takes that long; TROX_FENL_SOAK_PHASES picks forgeries); prints what it
// measured.
TEST_F(FenlForgedNetns, SoakBesideAForgingSender) {
  const uint32_t seconds = fenlpeer_test::envNumber("TROX_FENL_SOAK_SECONDS", 0);
  if (!seconds) GTEST_SKIP() << "TROX_FENL_SOAK_SECONDS is not set";
  Rig rig(3);
  ASSERT_EQ(rig.build(), "");
  Forger forger(fenlpeer_test::nodeName(getpid(), 2));
  ASSERT_TRUE(forger.ready());
  Process reader(channel(rig, 1, "read", {}));
  std::string l;
  ASSERT_TRUE(reader.line(&l, 30000) && l == "started") << l;
  const uint32_t count = seconds * 1000;
  Process writer(channel(rig, 0, "write",
                      {"-count", std::to_string(count), "-rate", "1000", "-settle", "1000",
                       "-sizes", "100,100,100,100,5000"}));
  std::vector<std::string> early;
  ASSERT_TRUE(lineIs(reader, "ready", &early, 30000));
  usleep(1000000);  // the writer's settling
  // TROX_FENL_SOAK_PHASES (digits 0 to 4, e.g. "3") runs only those, each
  // for an equal part of the run.
  std::vector<int> phases;
  const char *only = getenv("TROX_FENL_SOAK_PHASES");
  for (const char *q = only && *only ? only : "01234"; *q; ++q)
    if (*q >= '0' && *q <= '4') phases.push_back(*q - '0');
  ASSERT_FALSE(phases.empty());
  const uint64_t phaseMs = uint64_t(seconds) * 1000 / phases.size();
  uint64_t sent[5] = {};
  long peak[2] = {};
  std::vector<Process *> both = {&reader, &writer};
  const char *names[5] = {"malformed messages", "retransmission requests", "forged nodes",
                          "64 MiB first fragments", "heartbeats"};
  uint16_t nextNode = 1024;
  uint16_t fragId = 1;
  for (int phase : phases) {
    const uint64_t end = fenlpeer_test::nowMs() + phaseMs;
    if (phase == 3) {
      forger.data(43000, joinTo(0));
      forger.data(43000, joinTo(1));
    }
    uint64_t lastPump = 0;
    while (fenlpeer_test::nowMs() < end) {
      switch (phase) {
        case 0:
          forger.data(41000, {0x02, 0x05});
          forger.data(41001, {0x80, 0x05});
          sent[0] += 2;
          break;
        case 1:
          sent[1] += forger.request(41002, 0, 4095, nodeAddress(0), kUnicast) ? 1 : 0;
          break;
        case 2:
          for (int k = 0; k < 100 && sent[2] < 50000; ++k, ++sent[2]) {
            forger.data(nextNode, {0x02, 0x00, 'x'});
            if (++nextNode == 0) nextNode = 1024;
          }
          break;
        case 3: {
          std::vector<uint8_t> first = {0x08, 0x02, 0x04, 0x00, 0x00, 0x00, uint8_t(fragId >> 8),
                                        uint8_t(fragId)};
          first.insert(first.end(), 1000, 'x');
          ++fragId;
          sent[3] += forger.data(43000, first) ? 1 : 0;
          break;
        }
        default:
          for (int k = 0; k < 100; ++k)
            sent[4] += forger.heartbeat(uint16_t(44000 + sent[4] % 1000)) ? 1 : 0;
          break;
      }
      const uint64_t now = fenlpeer_test::nowMs();
      if (now - lastPump >= 50) {
        lastPump = now;
        for (Process *p : both) p->pump();
        peak[0] = std::max(peak[0], peakKb(reader.pid()));
        peak[1] = std::max(peak[1], peakKb(writer.pid()));
      }
      usleep(5000);
    }
    printf("phase %d (%s): %llu forged datagrams sent\n", phase, names[phase],
           static_cast<unsigned long long>(sent[phase]));
  }
  auto lines = fenlpeer_test::collect(both, 120000);
  lines[0].insert(lines[0].begin(), early.begin(), early.end());
  const int readerExit = reader.wait(10000), writerExit = writer.wait(10000);
  EXPECT_EQ(readerExit, 0);
  EXPECT_EQ(writerExit, 0);
  // Delivered in order, or the loss reported before what follows it.
  uint32_t delivered = 0, missing = 0, losses = 0, unreported = 0;
  long long last = -1, invalid = -1, gaps = -1, inboundPeak = -1;
  bool lossSince = false, end = false, ordered = true;
  std::string down;
  std::map<std::string, uint32_t> lossKinds;  // "loss <readRet> <errorId>" lines
  std::string gapList;                        // first missing number + how many
  for (const std::string &x : lines[0]) {
    unsigned q = 0;
    if (sscanf(x.c_str(), "m %u", &q) == 1) {
      if (static_cast<long long>(q) <= last) ordered = false;
      if (static_cast<long long>(q) > last + 1) {
        missing += uint32_t(q - (last + 1));
        if (gapList.size() < 400)
          gapList += " " + std::to_string(last + 1) + "+" + std::to_string(q - (last + 1));
        if (!lossSince) ++unreported;
      }
      last = q;
      ++delivered;
      lossSince = false;
    } else if (x.rfind("loss", 0) == 0) {
      ++losses;
      ++lossKinds[x];
      lossSince = true;
    } else if (x == "end") {
      end = true;
    } else if (x.rfind("down", 0) == 0) {
      down = x;
    } else {
      sscanf(x.c_str(), "invalid %lld", &invalid);
      sscanf(x.c_str(), "gaps %lld", &gaps);
      sscanf(x.c_str(), "inbound peak %lld", &inboundPeak);
    }
  }
  EXPECT_TRUE(end) << down;
  EXPECT_TRUE(ordered);
  EXPECT_EQ(unreported, 0u);
  EXPECT_TRUE(down.empty()) << down;
  printf(
      "soak %u s: reader exit %d, writer exit %d; %u of %u delivered, %u missing, %u losses "
      "reported, %u gaps without a report, %s; gapsDetected %lld, invalid %lld; peak RSS reader "
      "%ld KB, writer %ld KB; reader's pool packets in use at most %lld\n",
      seconds, readerExit, writerExit, delivered, count, missing, losses, unreported,
      ordered ? "in order" : "OUT OF ORDER", gaps, invalid, peak[0], peak[1], inboundPeak);
  for (const auto &k : lossKinds) printf("  %s: %u\n", k.first.c_str(), k.second);
  if (!gapList.empty()) printf("  missing (first+count):%s\n", gapList.c_str());
}

}  // namespace
