// Fenl multicast between network namespaces: a hub namespace with a bridge
// and one namespace per node on a veth pair (MTU 9000, so a 3000-byte packet
// is one frame). One sender and two receivers in fenlpeer processes; one
// receiver's leg drops 5% of what arrives (an nftables rule on the ingress of
// its end). The clean receiver gets every message in order and intact; the
// lossy one gets every message in order, or a gap status in its place.
//
// Needs root, ip and nft; otherwise the test is skipped with the reason,
// unless Q3_REQUIRE_NETNS=1 makes that a failure. Namespace names carry the
// process id; they are removed at the end, also on failure, and those of
// processes that are gone are removed before a run. FENL_NETNS_COUNT,
// FENL_NETNS_RATE and FENL_NETNS_REPAIR change the number of messages
// (100000), the sender's pace (messages per second, 5000) and the peers'
// request and retransmission budget per tick (100: with the default of 10 a
// receiver losing 5% at this pace gets only about a quarter of its losses
// repaired and the rest as gap statuses); FENL_NETNS_DUMP starts the names of two
// files for the receivers' lines (.lossy, .clean); FENL_NETNS_RCVBUF the socket buffers asked
// for (KiB, 4096; the system may give less).
// The arbitration test builds a second network beside the first; the
// restart test sends point-to-point (see each).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netns_rig.h"
#include "peer_process.h"

namespace {

using fenlpeer_test::Process;
using fenlpeer_test::run;

using fenlpeer_test::envNumber;
using fenlpeer_test::missingTools;
using fenlpeer_test::nodeAddress;
using fenlpeer_test::nodeAddress2;
using fenlpeer_test::removeStale;
using fenlpeer_test::Rig;

bool ready(Process &p, unsigned *port) {
  std::string l;
  unsigned pp = 0;
  char role[8] = {0};
  return p.line(&l, 30000) &&
         sscanf(l.c_str(), "fenlpeer ready %7s port %u pp %u", role, port, &pp) == 3;
}

// Skips (or fails with Q3_REQUIRE_NETNS=1) without the tools.
#define NETNS_OR_SKIP()                                                             \
  do {                                                                              \
    const std::string why = missingTools();                                         \
    if (!why.empty()) {                                                             \
      const char *req = getenv("Q3_REQUIRE_NETNS");                                 \
      if (req && strcmp(req, "1") == 0) FAIL() << "Q3_REQUIRE_NETNS=1 but " << why; \
      GTEST_SKIP() << why;                                                          \
    }                                                                               \
  } while (0)

TEST(FenlNetns, ExchangeWithLossOnOneLeg) {
  NETNS_OR_SKIP();
  removeStale();
  const uint32_t count = envNumber("FENL_NETNS_COUNT", 100000);
  const uint32_t rate = envNumber("FENL_NETNS_RATE", 5000);
  const std::string repair = std::to_string(envNumber("FENL_NETNS_REPAIR", 100));
  const std::string rcvbuf = std::to_string(envNumber("FENL_NETNS_RCVBUF", 4096));
  Rig rig(3);
  ASSERT_EQ(rig.build(), "");
  ASSERT_EQ(rig.loss(1, 5), "");
  const std::string p = fenlpeer_test::peerPath();
  const std::string group = "239.78.0.1";
  auto peer = [&](int node, std::vector<std::string> extra) {
    std::vector<std::string> a = {p,          node == 0 ? "send" : "recv",
                                  "-group",   group,
                                  "-if",      nodeAddress(node),
                                  "-node",    std::to_string(node + 1),
                                  "-pp",      "32769",
                                  "-idle",    "20000",
                                  "-repair",  repair,
                                  "-inbound", "65535",
                                  "-rcvbuf",  rcvbuf};
    a.insert(a.end(), extra.begin(), extra.end());
    return rig.in(node, a);
  };
  // The first receiver takes a free port; the others use it.
  Process lossy(peer(1, {"-port", "0"}));
  unsigned port = 0, port2 = 0, port3 = 0;
  ASSERT_TRUE(ready(lossy, &port));
  const std::string ps = std::to_string(port);
  Process clean(peer(2, {"-port", ps}));
  ASSERT_TRUE(ready(clean, &port2));
  ASSERT_EQ(port2, port);
  Process sender(peer(0, {"-port", ps, "-count", std::to_string(count), "-rate",
                          std::to_string(rate), "-linger", "120000"}));
  ASSERT_TRUE(ready(sender, &port3));
  const uint64_t t0 = fenlpeer_test::nowMs();
  const auto lines = fenlpeer_test::collect({&clean, &lossy}, 240000);
  const auto &cleanLines = lines[0];
  const auto &lossyLines = lines[1];
  const uint64_t took = fenlpeer_test::nowMs() - t0;
  EXPECT_EQ(clean.wait(10000), 0);
  EXPECT_EQ(lossy.wait(10000), 0);
  sender.signal(SIGTERM);
  EXPECT_EQ(sender.wait(10000), 0);
  const auto senderLines = sender.rest(1000);
  ASSERT_FALSE(senderLines.empty());
  EXPECT_EQ(senderLines[0].rfind("sent " + std::to_string(count) + " failed 0", 0), 0u)
      << senderLines[0];

  if (const char *dump = getenv("FENL_NETNS_DUMP")) {
    for (const auto *lines : {&lossyLines, &cleanLines}) {
      FILE *f =
          fopen((std::string(dump) + (lines == &lossyLines ? ".lossy" : ".clean")).c_str(), "w");
      if (!f) continue;
      for (const std::string &x : *lines) fprintf(f, "%s\n", x.c_str());
      fclose(f);
    }
  }
  const fenlpeer_test::Report c = fenlpeer_test::readReport(cleanLines, count);
  EXPECT_EQ(c.messages, count) << c.problem;
  EXPECT_EQ(c.bad, 0u);
  EXPECT_TRUE(c.inOrder) << c.problem;
  EXPECT_EQ(c.missing, 0u);
  EXPECT_EQ(c.overflowed, 0u);
  EXPECT_TRUE(c.sawEnd);

  const fenlpeer_test::Report l = fenlpeer_test::readReport(lossyLines, count);
  EXPECT_EQ(l.bad, 0u);
  EXPECT_TRUE(l.inOrder) << l.problem;
  EXPECT_TRUE(l.gapsHaveStatus) << l.problem;
  EXPECT_EQ(l.messages + l.missing, count);
  EXPECT_TRUE(l.sawEnd);
  printf(
      "%u messages in %llu ms; lossy receiver: %u delivered, %u missing, %u statuses, %llu "
      "overflowed\n",
      count, (unsigned long long)took, l.messages, l.missing, l.statuses,
      (unsigned long long)l.overflowed);
}

// Arbitration mode on two networks: the sender sends every message on both;
// one receiver loses 5% on each of its legs independently, the other has
// its second leg cut. The first gets every message that survived on either
// network once and in order, with a missed-messages status before each gap
// (the numbers lost on both); the second loses nothing. FENL_NETNS_DLA_COUNT
// and FENL_NETNS_DLA_RATE change the number of messages (100000) and the
// pace (10000 a second); FENL_NETNS_RCVBUF the buffers (16384 KiB here).
TEST(FenlNetns, ArbitrationOnTwoNetworks) {
  NETNS_OR_SKIP();
  removeStale();
  const uint32_t count = envNumber("FENL_NETNS_DLA_COUNT", 100000);
  const uint32_t rate = envNumber("FENL_NETNS_DLA_RATE", 10000);
  // A receive thread that a loaded machine stalls for a moment must find its
  // datagrams still queued: larger buffers than the first test's.
  const std::string rcvbuf = std::to_string(envNumber("FENL_NETNS_RCVBUF", 16384));
  Rig rig(3, 2);
  ASSERT_EQ(rig.build(), "");
  ASSERT_EQ(rig.loss(1, 5, "veth0"), "");
  ASSERT_EQ(rig.loss(1, 5, "veth1"), "");
  ASSERT_EQ(rig.loss(2, 100, "veth1"), "");
  const std::string p = fenlpeer_test::peerPath();
  auto peer = [&](int node, std::vector<std::string> extra) {
    std::vector<std::string> a = {p,          node == 0 ? "send" : "recv",
                                  "-group",   "239.78.0.2",
                                  "-second",  "239.79.0.2",
                                  "-if",      nodeAddress(node),
                                  "-if2",     nodeAddress2(node),
                                  "-node",    std::to_string(node + 1),
                                  "-pp",      "32769",
                                  "-idle",    "20000",
                                  "-max",     "1400",
                                  "-inbound", "65535",
                                  "-rcvbuf",  rcvbuf};
    a.insert(a.end(), extra.begin(), extra.end());
    return rig.in(node, a);
  };
  Process lossy(peer(1, {"-port", "0"}));
  unsigned port = 0, port2 = 0, port3 = 0;
  ASSERT_TRUE(ready(lossy, &port));
  const std::string ps = std::to_string(port);
  Process cut(peer(2, {"-port", ps}));
  ASSERT_TRUE(ready(cut, &port2));
  Process sender(peer(0, {"-port", ps, "-count", std::to_string(count), "-rate",
                          std::to_string(rate), "-linger", "120000"}));
  ASSERT_TRUE(ready(sender, &port3));
  const uint64_t t0 = fenlpeer_test::nowMs();
  const auto lines = fenlpeer_test::collect({&lossy, &cut}, 240000);
  const uint64_t took = fenlpeer_test::nowMs() - t0;
  EXPECT_EQ(lossy.wait(10000), 0);
  EXPECT_EQ(cut.wait(10000), 0);
  sender.signal(SIGTERM);
  EXPECT_EQ(sender.wait(10000), 0);
  const auto senderLines = sender.rest(1000);
  ASSERT_FALSE(senderLines.empty());
  EXPECT_EQ(senderLines[0].rfind("sent " + std::to_string(count) + " failed 0", 0), 0u)
      << senderLines[0];

  if (const char *dump = getenv("FENL_NETNS_DUMP")) {
    for (int i = 0; i < 2; ++i) {
      FILE *f = fopen((std::string(dump) + (i == 0 ? ".arb_lossy" : ".arb_cut")).c_str(), "w");
      if (!f) continue;
      for (const std::string &x : lines[size_t(i)]) fprintf(f, "%s\n", x.c_str());
      fclose(f);
    }
  }
  const fenlpeer_test::Report l = fenlpeer_test::readReport(lines[0], count);
  EXPECT_EQ(l.bad, 0u);
  EXPECT_TRUE(l.inOrder) << l.problem;
  // The arbitrator gives up on every gap of a tick at once, behind one
  // missed-messages status (1024); while a 1024 waits unread in the
  // reader's queue, another is not queued, and that one stands for the new
  // gap too. Each read of the peer empties the queue ("read N" after its
  // lines), so a gap's status is read in the same read as the gap, or in
  // the read before when a wake-up left from before the tick had the
  // reader come between the status and a later gap of the same tick. An
  // overflow status (8) stands for what the full queue dropped, a resync
  // (256, after a heartbeat period without a packet) for a new start. Numbers
  // before the first one the arbitrator heard cannot be reported: only the
  // first few may be missing at the start, each lost on the network heard
  // first while the other's copy came later.
  unsigned reads = 0, statusRead = 0, unreported = 0, missedStatuses = 0, before = 0;
  bool statusSeen = false;
  std::string firstUnreported;
  int64_t prev = -1;
  for (const std::string &x : lines[0]) {
    unsigned a = 0, b = 0;
    char word[16] = {0};
    if (sscanf(x.c_str(), "msg %u %u %15s", &a, &b, word) == 3) {
      if (prev < 0) {
        before = a;
      } else if (int64_t(a) > prev + 1 && (!statusSeen || statusRead + 1 < reads)) {
        if (!unreported++) firstUnreported = x;
      }
      prev = a;
    } else if (sscanf(x.c_str(), "status %u %u", &a, &b) == 2 &&
               (a == 1024 || a == 256 || a == 8)) {
      statusSeen = true;
      statusRead = reads;
      if (a == 1024) ++missedStatuses;
    } else if (x.rfind("read ", 0) == 0) {
      ++reads;
    }
  }
  EXPECT_EQ(unreported, 0u) << "first at " << firstUnreported;
  EXPECT_LE(before, 4u);
  EXPECT_GE(missedStatuses, l.missing > before ? 1u : 0u);
  EXPECT_EQ(l.messages + l.missing, count);
  // Lost on both networks: about 0.25%; near 5% would mean copies were not
  // taken from the other network.
  EXPECT_LE(l.missing, count / 40);
  EXPECT_TRUE(l.sawEnd);

  const fenlpeer_test::Report c = fenlpeer_test::readReport(lines[1], count);
  EXPECT_EQ(c.messages, count) << c.problem;
  EXPECT_EQ(c.bad, 0u);
  EXPECT_TRUE(c.inOrder) << c.problem;
  EXPECT_EQ(c.missing, 0u);
  EXPECT_TRUE(c.sawEnd);
  printf("%u messages in %llu ms; lossy receiver: %u delivered, %u missing, %u statuses\n", count,
         (unsigned long long)took, l.messages, l.missing, l.statuses);
}

// A UDP socket made in node i's namespace (on a thread of its own, which
// alone enters it), bound to port (0: a free one) on every address and,
// with a group, joined to it through the node's address; -1 on failure.
int socketInNode(int i, uint16_t port, const char *group = nullptr) {
  int fd = -1;
  std::thread t([&] {
    const int ns = open(("/run/netns/" + fenlpeer_test::nodeName(getpid(), i)).c_str(),
                        O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    close(ns);
  });
  t.join();
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ip_mreq j{};
  inet_pton(AF_INET, nodeAddress(i).c_str(), &j.imr_interface);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      (group && (inet_pton(AF_INET, group, &j.imr_multiaddr) != 1 ||
                 setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &j, sizeof j) != 0))) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// The next NULL (type 4) from address to come to fd within ms whose sender
// start (bytes 4-7) is not that of notOf; nothing when none came.
std::vector<uint8_t> nullFrom(int fd, const std::string &address,
                              const std::vector<uint8_t> &notOf, uint64_t ms) {
  in_addr want{};
  inet_pton(AF_INET, address.c_str(), &want);
  uint8_t b[65536];
  for (const uint64_t end = fenlpeer_test::nowMs() + ms; fenlpeer_test::nowMs() < end;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(fd, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) {
      pollfd pf = {fd, POLLIN, 0};
      poll(&pf, 1, 100);
      continue;
    }
    if (n >= 20 && from.sin_addr.s_addr == want.s_addr && b[2] == 4 &&
        (notOf.size() < 8 || memcmp(b + 4, notOf.data() + 4, 4) != 0))
      return std::vector<uint8_t>(b, b + n);
  }
  return {};
}

// Reads p's lines until one starts "status CODE " and returns the number
// of messages it says were sent (-1 when none came within ms).
long long statusSent(Process &p, unsigned code, uint64_t ms, std::vector<std::string> *seen) {
  const uint64_t end = fenlpeer_test::nowMs() + ms;
  std::string l;
  for (uint64_t now; (now = fenlpeer_test::nowMs()) < end && p.line(&l, end - now);) {
    seen->push_back(l);
    unsigned c = 0, v = 0, sent = 0;
    if (sscanf(l.c_str(), "status %u %u sent %u", &c, &v, &sent) == 3 && c == code) return sent;
  }
  return -1;
}

// What a reader's run that met a point-to-point stream under way says:
// the numbers it delivers rise without a repeat; each one past a gap (the
// first one too, past 0) and the tail after the last one come behind a
// loss status (any but a restart's, code 2, and the group stream's missed
// messages, 1024); the end marker came. The group copies of a -both writer
// (numbers from 2^31) are passed over. "" or what is wrong.
std::string unreportedLoss(const std::vector<std::string> &lines, uint32_t count) {
  long long prev = -1;
  bool reported = false, end = false;
  for (const std::string &l : lines) {
    unsigned a = 0, b = 0;
    char word[16] = {0};
    if (sscanf(l.c_str(), "msg %u %u %15s", &a, &b, word) == 3) {
      if (strcmp(word, "ok") != 0) return "bad message: " + l;
      if (a >= 0x80000000u) continue;
      if (a <= prev) return l + " after " + std::to_string(prev);
      if (a != prev + 1 && !reported)
        return l + " after " + (prev >= 0 ? std::to_string(prev) : "nothing") +
               " without a loss status";
      prev = a;
      reported = false;
    } else if (sscanf(l.c_str(), "status %u %u", &a, &b) == 2) {
      reported = reported || (a != 2 && a != 1024);
    } else if (l.rfind("done ", 0) == 0) {
      end = l.size() >= 4 && l.compare(l.size() - 4, 4, " end") == 0;
    }
  }
  if (prev + 1 < count && !reported) return "the tail after " + std::to_string(prev) + " unreported";
  return end ? "" : "no end marker";
}

// A reader restarted while a writer sends to it point-to-point, and a
// NULL of its first run, held back (caught from the group by a third node),
// reaching the writer after the second run's first NULL. The writer never
// heard the first run: it began sending once that run had ended (its node
// for the reader made by a send), and the second run, opening while the
// stream flows, holds the first messages it gets for their gap time. The
// old NULL turns the writer's node for the reader to the first run and,
// with the next datagram of the second, back again; the second run gets
// every message from its start in order, behind a loss status for what it
// missed before it and for any gap. The writer sends each message to the
// group too, just before the reader's copy, so its group numbers stand at
// or past the point-to-point ones: were the old NULL taken for a restart,
// the NULL starting the stream again would name a number past what the
// second run holds while it waits for the stream's start, and the second
// run would drop that as stale and go on from the new start unreported.
TEST(FenlNetns, ReaderRestartedWithItsEarlierRunsNullHeldBack) {
  NETNS_OR_SKIP();
  removeStale();
  const uint32_t count = 3000;
  const char *group = "239.78.0.3";
  Rig rig(3);
  ASSERT_EQ(rig.build(), "");
  // Node 2 catches what comes to the group's port; its free port is the
  // group port of the peers.
  const int catcher = socketInNode(2, 0, group);
  ASSERT_GE(catcher, 0);
  const uint16_t groupPort = boundPort(catcher);
  const std::string p = fenlpeer_test::peerPath();
  auto reader = [&](const std::string &pp) {
    return rig.in(1, {p, "recv", "-group", group, "-if", nodeAddress(1), "-node", "2", "-port",
                      std::to_string(groupPort), "-pp", pp, "-idle", "60000"});
  };
  auto first = std::make_unique<Process>(reader("0"));
  std::string l;
  unsigned port = 0, pp = 0;
  ASSERT_TRUE(first->line(&l, 30000)) << "no ready line";
  ASSERT_EQ(sscanf(l.c_str(), "fenlpeer ready recv port %u pp %u", &port, &pp), 2) << l;
  // The first run opened at this second or before; the second opens later
  // (its sender start differs).
  const time_t opened = time(nullptr);
  const std::vector<uint8_t> oldNull = nullFrom(catcher, nodeAddress(1), {}, 30000);
  ASSERT_FALSE(oldNull.empty()) << "no NULL of the first run caught";
  while (time(nullptr) <= opened) usleep(20000);
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(10000), 0);
  first.reset();
  Process writer(rig.in(0, {p, "send", "-group", group, "-if", nodeAddress(0), "-node", "1",
                            "-port", std::to_string(groupPort), "-pp", "0", "-to",
                            nodeAddress(1) + ":" + std::to_string(pp), "-count",
                            std::to_string(count), "-rate", "200", "-linger", "60000", "-both"}));
  ASSERT_TRUE(writer.line(&l, 30000)) << "no ready line";
  // Its node for the reader, made by its first send (code 2).
  std::vector<std::string> writerLines;
  ASSERT_GE(statusSent(writer, 2, 30000, &writerLines), 0) << "no node made by the send";
  Process second(reader(std::to_string(pp)));
  ASSERT_TRUE(second.line(&l, 30000)) << "no ready line";
  // The second run's first NULL went to the group, the writer's group
  // socket among it; the old one follows it there, from the reader's
  // address.
  ASSERT_FALSE(nullFrom(catcher, nodeAddress(1), oldNull, 30000).empty())
      << "no NULL of the second run caught";
  const int replay = socketInNode(1, 0);
  ASSERT_GE(replay, 0);
  const unsigned char loop = 0;
  setsockopt(replay, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(groupPort);
  inet_pton(AF_INET, group, &to.sin_addr);
  ASSERT_EQ(sendto(replay, oldNull.data(), oldNull.size(), 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof to),
            ssize_t(oldNull.size()));
  close(replay);
  close(catcher);
  // The writer turned its node for the reader (code 2 again) while sending.
  const long long turned = statusSent(writer, 2, 30000, &writerLines);
  ASSERT_GE(turned, 0) << "the writer did not take the first run's NULL";
  EXPECT_LT(turned, count) << "the traffic ended before the old NULL came";
  const auto lines = fenlpeer_test::collect({&second}, 120000);
  writer.signal(SIGTERM);
  EXPECT_EQ(second.wait(10000), 0);
  EXPECT_EQ(writer.wait(10000), 0);
  for (const std::string &x : writer.rest(1000)) writerLines.push_back(x);
  std::string all;
  for (const std::string &x : writerLines) all += "  writer: " + x + "\n";
  for (const std::string &x : lines[0]) all += "  reader: " + x + "\n";
  EXPECT_EQ(unreportedLoss(lines[0], count), "") << all;
  printf("the first run's NULL came after message %lld\n", turned);
  if (getenv("FENL_NETNS_DUMP")) printf("%s", all.c_str());
}

}  // namespace

namespace {

// A writer that closes right after its last message (no linger), with a
// reader that loses 2% of what arrives and every copy of the last five
// messages (one DATA packet each): the reader gets every message in order,
// and every number it misses, the tail after its last message too, behind a
// missed-messages status (1024) or an incomplete-message one (16); a
// heartbeat time-out is no such report. A second reader on a clean leg gets
// all.
TEST(FenlNetns, AWriterClosedAtOnceLeavesItsTailReported) {
  NETNS_OR_SKIP();
  removeStale();
  const uint32_t count = 5000;
  Rig rig(3);
  ASSERT_EQ(rig.build(), "");
  ASSERT_EQ(rig.loss(1, 2), "");
  // DATA (type, byte 2 of the header) numbered (bytes 8-11) count - 5 on.
  ASSERT_EQ(rig.drop(1, "ip saddr " + nodeAddress(0) + " meta l4proto udp @th,80,8 1 @th,128,32 " +
                            std::to_string(count - 5) + "-" + std::to_string(count - 1)),
            "");
  const std::string p = fenlpeer_test::peerPath();
  const std::string group = "239.78.0.4";
  auto peer = [&](int node, std::vector<std::string> extra) {
    std::vector<std::string> a = {p,          node == 0 ? "send" : "recv",
                                  "-group",   group,
                                  "-if",      nodeAddress(node),
                                  "-node",    std::to_string(node + 1),
                                  "-pp",      "32769",
                                  "-idle",    "15000",
                                  "-max",     "1000",
                                  "-inbound", "65535"};
    a.insert(a.end(), extra.begin(), extra.end());
    return rig.in(node, a);
  };
  Process lossy(peer(1, {"-port", "0"}));
  unsigned port = 0, port2 = 0, port3 = 0;
  ASSERT_TRUE(ready(lossy, &port));
  const std::string ps = std::to_string(port);
  Process clean(peer(2, {"-port", ps}));
  ASSERT_TRUE(ready(clean, &port2));
  Process sender(peer(0, {"-port", ps, "-count", std::to_string(count), "-linger", "0"}));
  ASSERT_TRUE(ready(sender, &port3));
  EXPECT_EQ(sender.wait(60000), 0);
  const auto lines = fenlpeer_test::collect({&clean, &lossy}, 120000);
  EXPECT_EQ(clean.wait(10000), 0);
  EXPECT_EQ(lossy.wait(10000), 0);
  struct Judged {
    uint32_t messages = 0, missing = 0, unreported = 0;
    std::string problem;
  };
  auto judge = [&](const std::vector<std::string> &ls) {
    Judged j;
    int64_t prev = -1;
    bool reported = false;
    for (const std::string &l : ls) {
      unsigned a = 0, b = 0;
      char word[16] = {0};
      if (sscanf(l.c_str(), "msg %u %u %15s", &a, &b, word) == 3) {
        ++j.messages;
        if (strcmp(word, "ok") != 0 || int64_t(a) <= prev || a >= count) {
          if (j.problem.empty()) j.problem = l + " after " + std::to_string(prev);
          continue;
        }
        j.missing += uint32_t(int64_t(a) - prev - 1);
        if (int64_t(a) != prev + 1 && !reported) j.unreported += uint32_t(int64_t(a) - prev - 1);
        prev = a;
        reported = false;
      } else if (sscanf(l.c_str(), "status %u %u", &a, &b) == 2) {
        reported = reported || a == 1024 || a == 16;
      }
    }
    if (prev + 1 < int64_t(count)) {
      j.missing += uint32_t(int64_t(count) - prev - 1);
      if (!reported) {
        j.unreported += uint32_t(int64_t(count) - prev - 1);
        if (j.problem.empty()) j.problem = "the tail after " + std::to_string(prev) + " unreported";
      }
    }
    return j;
  };
  const Judged c = judge(lines[0]);
  EXPECT_EQ(c.messages, count) << c.problem;
  const Judged l = judge(lines[1]);
  EXPECT_EQ(l.unreported, 0u) << l.problem;
  EXPECT_EQ(l.messages + l.missing, count) << l.problem;
  EXPECT_GE(l.missing, 5u);
  printf("lossy reader: %u delivered, %u missing\n", l.messages, l.missing);
}

// A writer that writes 5,000 messages as fast as it can and closes at once,
// with no linger, to the group or point-to-point to one reader, whose leg
// loses a share of what arrives: each reader gets every message, in order,
// or a loss status before the next one it is handed, and the tail it never
// gets reported. FENL_NETNS_CLOSE_LOSS runs one loss (percent) instead of the
// table's.
TEST(FenlNetns, AWriterClosedAtOnceAtLossLeavesWhatItMissesReported) {
  NETNS_OR_SKIP();
  removeStale();
  const uint32_t count = 5000;
  struct Case {
    bool pp;
    int loss;
    bool arbitration = false;  // on two networks, each leg losing as much
  } cases[] = {{true, 2}, {true, 10}, {false, 10}, {false, 10, true}};
  std::vector<Case> run(std::begin(cases), std::end(cases));
  if (const uint64_t only = envNumber("FENL_NETNS_CLOSE_LOSS", 0))
    run = {{true, int(only)}, {false, int(only)}, {false, int(only), true}};
  for (const Case &c : run) {
    SCOPED_TRACE(std::string(c.arbitration ? "arbitration" : c.pp ? "point-to-point" : "group") +
                 " at " + std::to_string(c.loss) + "% loss");
    Rig rig(2, c.arbitration ? 2 : 1);
    ASSERT_EQ(rig.build(), "");
    ASSERT_EQ(rig.loss(1, c.loss), "");
    if (c.arbitration) ASSERT_EQ(rig.loss(1, c.loss, "veth1"), "");
    const std::string p = fenlpeer_test::peerPath();
    auto peer = [&](int node, std::vector<std::string> extra) {
      std::vector<std::string> a = {p,          node == 0 ? "send" : "recv",
                                    "-group",   "239.78.0.7",
                                    "-if",      nodeAddress(node),
                                    "-node",    std::to_string(node + 1),
                                    "-pp",      "32769",
                                    "-idle",    "15000",
                                    "-count",   std::to_string(count),
                                    "-max",     "1000",
                                    "-inbound", "65535"};
      if (c.arbitration) a.insert(a.end(), {"-second", "239.79.0.7", "-if2", nodeAddress2(node)});
      a.insert(a.end(), extra.begin(), extra.end());
      return rig.in(node, a);
    };
    Process reader(peer(1, {"-port", "0"}));
    unsigned port = 0, port2 = 0;
    ASSERT_TRUE(ready(reader, &port));
    std::vector<std::string> extra = {"-port", std::to_string(port), "-linger", "0"};
    if (c.pp) extra.insert(extra.end(), {"-to", nodeAddress(1) + ":32769"});
    Process sender(peer(0, extra));
    ASSERT_TRUE(ready(sender, &port2));
    const auto lines = fenlpeer_test::collect({&reader, &sender}, 120000);
    EXPECT_EQ(sender.wait(10000), 0);
    EXPECT_EQ(reader.wait(10000), 0);
    std::string told;  // what is not a message, from both
    for (const auto &side : lines)
      for (const std::string &l : side)
        if (l.compare(0, 4, "msg ") != 0) told += "  " + l + "\n";
    // A gap needs a loss status since the message before it. The arbitrator
    // gives up on every gap of a tick behind one status (1024), which stands
    // for the gaps after it while it waits unread: there a status read in
    // the same read as the gap, or in the read before, reports it (as in
    // ArbitrationOnTwoNetworks).
    uint32_t messages = 0, missing = 0, unreported = 0, reads = 0, statusRead = 0;
    int64_t prev = -1;
    bool reported = false, statusSeen = false;
    std::string problem;
    for (const std::string &l : lines[0]) {
      unsigned a = 0, b = 0;
      char word[16] = {0};
      if (sscanf(l.c_str(), "msg %u %u %15s", &a, &b, word) == 3) {
        ++messages;
        if (strcmp(word, "ok") != 0 || int64_t(a) <= prev || a >= count) {
          if (problem.empty()) problem = l + " after " + std::to_string(prev);
          continue;
        }
        missing += uint32_t(int64_t(a) - prev - 1);
        const bool told = c.arbitration ? statusSeen && statusRead + 1 >= reads : reported;
        if (int64_t(a) != prev + 1 && !told) {
          unreported += uint32_t(int64_t(a) - prev - 1);
          if (problem.empty()) problem = l + " after " + std::to_string(prev) + " unreported";
        }
        prev = a;
        reported = false;
      } else if (sscanf(l.c_str(), "status %u %u", &a, &b) == 2) {
        const bool loss = a == 1024 || a == 2048 || a == 16;
        reported = reported || loss;
        if (loss) {
          statusSeen = true;
          statusRead = reads;
        }
      } else if (l.rfind("read ", 0) == 0) {
        ++reads;
      }
    }
    if (prev + 1 < int64_t(count)) {
      missing += uint32_t(int64_t(count) - prev - 1);
      if (!reported) {
        unreported += uint32_t(int64_t(count) - prev - 1);
        if (problem.empty()) problem = "the tail after " + std::to_string(prev) + " unreported";
      }
    }
    EXPECT_EQ(unreported, 0u) << problem << "\n" << told;
    EXPECT_EQ(messages + missing, count) << problem;
    printf("%s at %d%%: %u delivered, %u missing, %u unreported\n",
           c.arbitration ? "arbitration" : c.pp ? "pp" : "group", c.loss, messages, missing,
           unreported);
  }
}

}  // namespace

namespace {

// The DATA datagrams (type 1) from address that come to fd within ms, until
// one of another sender start than `of` (bytes 4-7; empty: the first one's)
// comes, which is returned last. At most keep of the first run's are kept
// (the latest).
std::vector<std::vector<uint8_t>> dataOfOneRun(int fd, const std::string &address, size_t keep,
                                               uint64_t ms, uint8_t dataType = 1) {
  in_addr want{};
  inet_pton(AF_INET, address.c_str(), &want);
  std::vector<std::vector<uint8_t>> got;
  uint8_t b[65536];
  for (const uint64_t end = fenlpeer_test::nowMs() + ms; fenlpeer_test::nowMs() < end;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(fd, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) {
      pollfd pf = {fd, POLLIN, 0};
      poll(&pf, 1, 100);
      continue;
    }
    if (n < 16 || from.sin_addr.s_addr != want.s_addr || b[2] != dataType) continue;
    if (!got.empty() && memcmp(b + 4, got.front().data() + 4, 4) != 0) {
      got.push_back(std::vector<uint8_t>(b, b + n));
      return got;
    }
    got.push_back(std::vector<uint8_t>(b, b + n));
    if (got.size() > keep) got.erase(got.begin());
  }
  return {};
}

// A writer's run ends and another process starts the next on the same
// ports; the last group DATA of the first run, lost on the way to the
// reader but caught by a third node, reaches the reader after the new run's
// first DATA, as datagrams delayed past the restart would. The reader never hands one of them after
// a message of the new run: its numbers, once they start again low, only
// rise; every message of the first run came before, every message of the
// new run after, in order or behind a loss status.
TEST(FenlNetns, AnEarlierRunsDatagramsAfterTheNewRunsStartAreNotHanded) {
  NETNS_OR_SKIP();
  removeStale();
  const uint32_t first = 100, second = 300;
  const char *group = "239.78.0.5";
  struct Case {
    const char *name;
    bool arbitration;  // on two networks: DATA is type 0 there, numbered from 8
  } cases[] = {{"mode 1", false}, {"mode 2", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(3, c.arbitration ? 2 : 1);
    ASSERT_EQ(rig.build(), "");
    const int catcher = socketInNode(2, 0, group);
    ASSERT_GE(catcher, 0);
    const uint16_t groupPort = boundPort(catcher);
    const std::string p = fenlpeer_test::peerPath();
    auto args = [&](int node, std::vector<std::string> a) {
      if (c.arbitration) a.insert(a.end(), {"-second", "239.79.0.5", "-if2", nodeAddress2(node)});
      return rig.in(node, a);
    };
    Process reader(args(1, {p, "recv", "-group", group, "-if", nodeAddress(1), "-node", "2",
                            "-port", std::to_string(groupPort), "-pp", "32769", "-idle", "20000",
                            "-count", std::to_string(second), "-max", "1000"}));
    unsigned port = 0;
    ASSERT_TRUE(ready(reader, &port));
    auto writer = [&](uint32_t count, const char *linger) {
      return args(0, {p,         "send",
                      "-group",  group,
                      "-if",     nodeAddress(0),
                      "-node",   "1",
                      "-port",   std::to_string(groupPort),
                      "-pp",     "32769",
                      "-count",  std::to_string(count),
                      "-rate",   "200",
                      "-max",    "1000",
                      "-linger", linger});
    };
    // The first run's last ten DATA (one packet each, numbered from 0, or
    // from 8 in the arbitrated form) do not reach the reader in their time,
    // on either network.
    const uint32_t base = c.arbitration ? 8 : 0;
    const std::string dataType = c.arbitration ? "0" : "1";
    const std::string tail = "ip saddr " + nodeAddress(0) + " meta l4proto udp @th,80,8 " +
                             dataType + " @th,128,32 " + std::to_string(base + first - 10) + "-" +
                             std::to_string(base + first - 1);
    ASSERT_EQ(rig.drop(1, tail), "");
    if (c.arbitration) ASSERT_EQ(rig.drop(1, tail, "veth1"), "");
    std::vector<std::vector<uint8_t>> old;
    {
      Process w1(writer(first, "0"));
      ASSERT_TRUE(ready(w1, &port));
      EXPECT_EQ(w1.wait(30000), 0);
    }
    ASSERT_EQ(rig.undrop(1), "");
    if (c.arbitration) ASSERT_EQ(rig.undrop(1, "veth1"), "");
    // The next run opens in another second, so its sender start differs
    // whatever keeps starts apart on the host.
    const time_t ended = time(nullptr);
    while (time(nullptr) <= ended) usleep(20000);
    Process w2(writer(second, "2000"));
    ASSERT_TRUE(ready(w2, &port));
    old = dataOfOneRun(catcher, nodeAddress(0), 10, 30000, c.arbitration ? 0 : 1);
    ASSERT_GE(old.size(), 2u) << "no DATA of the new run caught after the first run's";
    old.pop_back();  // the new run's first
    const int replay = socketInNode(0, 0);
    ASSERT_GE(replay, 0);
    const unsigned char loop = 0;
    setsockopt(replay, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(groupPort);
    inet_pton(AF_INET, group, &to.sin_addr);
    for (int round = 0; round < 3; ++round) {
      for (const auto &d : old)
        EXPECT_EQ(
            sendto(replay, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            ssize_t(d.size()));
      usleep(50000);
    }
    close(replay);
    close(catcher);
    const auto lines = fenlpeer_test::collect({&reader}, 120000);
    w2.signal(SIGTERM);
    EXPECT_EQ(w2.wait(10000), 0);
    EXPECT_EQ(reader.wait(10000), 0);
    // The first run's numbers rise to first - 1; then the new run's from
    // low. A gap needs a loss status since the message before it (in the
    // arbitrated form one status stands for the gaps of its read and the
    // next: see ArbitrationOnTwoNetworks).
    std::string problem;
    int64_t prev = -1;
    bool newRun = false, reported = false, statusSeen = false;
    uint32_t newMessages = 0, reads = 0, statusRead = 0;
    auto told = [&] { return c.arbitration ? statusSeen && statusRead + 1 >= reads : reported; };
    for (const std::string &l : lines[0]) {
      unsigned a = 0, b = 0;
      char word[16] = {0};
      if (sscanf(l.c_str(), "msg %u %u %15s", &a, &b, word) == 3) {
        if (!newRun && int64_t(a) <= prev) {
          if (prev != int64_t(first) - 1 && !told() && problem.empty())
            problem = "the first run's tail after " + std::to_string(prev) + " unreported";
          newRun = true;
          prev = -1;
          reported = false;
        }
        if (int64_t(a) <= prev && problem.empty())
          problem = "msg " + std::to_string(a) + " after " + std::to_string(prev) + " of the new run";
        if (int64_t(a) != prev + 1 && !told() && problem.empty())
          problem = "msg " + std::to_string(a) + " after " + std::to_string(prev) + " unreported";
        if (newRun) ++newMessages;
        prev = a;
        reported = false;
      } else if (sscanf(l.c_str(), "status %u %u", &a, &b) == 2) {
        if (a == 1024 || a == 16) {
          reported = statusSeen = true;
          statusRead = reads;
        }
      } else if (l.rfind("read ", 0) == 0) {
        ++reads;
      }
    }
    std::string all;
    for (const std::string &x : lines[0]) all += "  reader: " + x + "\n";
    EXPECT_EQ(problem, "") << (getenv("FENL_NETNS_DUMP") ? all : "");
    EXPECT_TRUE(newRun);
    EXPECT_GT(newMessages, 0u);
  }
}

}  // namespace

namespace {

// A writer's process ends and another starts on the same ports at once
// (a run of 50 messages, begun just after a second turned, so that on a
// fast machine both open within that second), in the protocol engine's mode
// and in arbitration mode on two networks: the reader, after the first
// run's messages, gets every message of the new run from its first, in
// order (nothing is lost on the way). A new run that sent the start of the
// one before it would have its messages dropped as the old run's. (Where
// starting the processes takes longer than a second, the second run opens
// in the next second; FenlContext.RestartByAnotherProcessAfterQuickReopensIsHeard
// holds the clocks of its processes at one second.)
TEST(FenlNetns, AWriterRestartedAtOnceByAnotherProcessIsHeard) {
  NETNS_OR_SKIP();
  removeStale();
  const uint32_t count = 50;
  struct Case {
    const char *name;
    bool arbitration;
  } cases[] = {{"mode 1", false}, {"mode 2", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(2, 2);
    ASSERT_EQ(rig.build(), "");
    const std::string p = fenlpeer_test::peerPath();
    auto peer = [&](int node, std::vector<std::string> extra) {
      std::vector<std::string> a = {
          p,        node == 0 ? "send" : "recv", "-group", "239.78.0.6", "-if",   nodeAddress(node),
          "-node",  std::to_string(node + 1),    "-pp",    "32769",      "-idle", "10000",
          "-count", std::to_string(count),       "-max",   "1000"};
      if (c.arbitration) a.insert(a.end(), {"-second", "239.79.0.6", "-if2", nodeAddress2(node)});
      a.insert(a.end(), extra.begin(), extra.end());
      return rig.in(node, a);
    };
    Process reader(peer(1, {"-port", "0"}));
    unsigned port = 0, port2 = 0;
    ASSERT_TRUE(ready(reader, &port));
    const std::string ps = std::to_string(port);
    // Just after a second turned, so that both runs open within it (unless
    // the machine is slow enough to pass it).
    for (const time_t t = time(nullptr); time(nullptr) == t;) usleep(2000);
    {
      Process first(peer(0, {"-port", ps, "-linger", "0"}));
      ASSERT_TRUE(ready(first, &port2));
      EXPECT_EQ(first.wait(30000), 0);
    }
    Process second(peer(0, {"-port", ps, "-linger", "1000"}));
    ASSERT_TRUE(ready(second, &port2));
    const auto lines = fenlpeer_test::collect({&reader}, 60000);
    EXPECT_EQ(second.wait(30000), 0);
    EXPECT_EQ(reader.wait(10000), 0);
    // The first run's numbers, then the new run's from 0 again.
    std::vector<std::vector<uint32_t>> runs(1);
    std::string all;
    for (const std::string &l : lines[0]) {
      all += "  reader: " + l + "\n";
      unsigned a = 0, b = 0;
      char word[16] = {0};
      if (sscanf(l.c_str(), "msg %u %u %15s", &a, &b, word) != 3) continue;
      if (!runs.back().empty() && a <= runs.back().back()) runs.emplace_back();
      runs.back().push_back(a);
    }
    std::vector<uint32_t> whole(count);
    for (uint32_t i = 0; i < count; ++i) whole[i] = i;
    ASSERT_EQ(runs.size(), 2u) << all;
    EXPECT_EQ(runs[0], whole);
    EXPECT_EQ(runs[1], whole) << "the new run from its first message";
  }
}

}  // namespace
