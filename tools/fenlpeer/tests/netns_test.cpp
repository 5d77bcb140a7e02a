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
using fenlpeer_test::removeStale;
using fenlpeer_test::Rig;

bool ready(Process &p, unsigned *port) {
  std::string l;
  unsigned pp = 0;
  char role[8] = {0};
  return p.line(&l, 30000) &&
         sscanf(l.c_str(), "fenlpeer ready %7s port %u pp %u", role, port, &pp) == 3;
}

TEST(FenlNetns, ExchangeWithLossOnOneLeg) {
  const std::string why = missingTools();
  if (!why.empty()) {
    const char *req = getenv("Q3_REQUIRE_NETNS");
    if (req && strcmp(req, "1") == 0) FAIL() << "Q3_REQUIRE_NETNS=1 but " << why;
    GTEST_SKIP() << why;
  }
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

}  // namespace
