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
// The arbitration test builds a second network beside the first (see there).
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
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
  // missed-messages status (1024): each gap follows such a status by less
  // than half a second's worth of messages (two ticks, with room for a
  // clock thread that a loaded machine wakes late).
  const uint32_t reach = rate / 2 + 100;
  uint32_t sinceStatus = UINT32_MAX, unreported = 0, missedStatuses = 0;
  int64_t prev = -1;
  for (const std::string &x : lines[0]) {
    unsigned a = 0, b = 0;
    char word[16] = {0};
    if (sscanf(x.c_str(), "msg %u %u %15s", &a, &b, word) == 3) {
      if (int64_t(a) > prev + 1 && sinceStatus > reach) ++unreported;
      prev = a;
      if (sinceStatus != UINT32_MAX) ++sinceStatus;
    } else if (sscanf(x.c_str(), "status %u %u", &a, &b) == 2 && a == 1024) {
      sinceStatus = 0;
      ++missedStatuses;
    }
  }
  EXPECT_EQ(unreported, 0u);
  EXPECT_GE(missedStatuses, l.missing ? 1u : 0u);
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

}  // namespace
