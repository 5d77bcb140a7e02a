// Multicast channels between network namespaces (the rig of the Fenl
// namespace test): one writer and two readers in processes of their own
// (trox_mcast_peer), with loss on one reader's leg. Each reader gets every
// message in order, none twice, none damaged, and every run of missing ones
// (a lost tail too) is preceded by a reported loss; the other reader loses
// nothing. A reader with disconnectOnGaps ends at its first loss.
//
// Needs root, ip and nft; otherwise skipped with the reason, unless
// Q3_REQUIRE_NETNS=1 makes that a failure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../tools/fenlpeer/tests/netns_rig.h"
#include "../../../../tools/fenlpeer/tests/peer_process.h"

namespace {

using fenlpeer_test::nodeAddress;
using fenlpeer_test::Process;
using fenlpeer_test::Rig;

std::string peerPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "trox_mcast_peer";
  self[n] = '\0';
  std::string s(self);
  return s.substr(0, s.rfind('/') + 1) + "trox_mcast_peer";
}

struct Report {
  uint32_t messages = 0, missing = 0, losses = 0;
  long long gaps = -1;  // gapsDetected reported after the end
  bool bad = false, ordered = true, lossFirst = true, end = false, down = false;
  std::string problem;
};

// Reads a reader's lines against the writer's count.
Report check(const std::vector<std::string> &lines, uint32_t count) {
  Report r;
  uint32_t expected = 0;
  bool lossSince = false;
  for (const std::string &l : lines) {
    unsigned seq = 0;
    if (sscanf(l.c_str(), "m %u", &seq) == 1 || sscanf(l.c_str(), "bad %u", &seq) == 1) {
      if (l[0] == 'b') r.bad = true;
      if (seq < expected) {
        r.ordered = false;
        r.problem = "repeated or out of order: " + l;
      } else if (seq > expected) {
        r.missing += seq - expected;
        if (!lossSince) {
          r.lossFirst = false;
          r.problem = "missing before " + l + " without a reported loss";
        }
      }
      expected = seq + 1;
      ++r.messages;
      lossSince = false;
    } else if (l.rfind("loss", 0) == 0) {
      ++r.losses;
      lossSince = true;
    } else if (l == "end") {
      r.end = true;
      if (expected < count) {
        r.missing += count - expected;
        if (!lossSince) {
          r.lossFirst = false;
          r.problem = "lost tail without a reported loss";
        }
      }
    } else if (sscanf(l.c_str(), "gaps %lld", &r.gaps) == 1) {
    } else if (l.rfind("down", 0) == 0) {
      r.down = true;
      r.problem = l;
    }
  }
  return r;
}

class FenlChannelNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = fenlpeer_test::missingTools();
    if (!why.empty()) {
      const char *req = getenv("Q3_REQUIRE_NETNS");
      if (req && strcmp(req, "1") == 0) FAIL() << "Q3_REQUIRE_NETNS=1 but " << why;
      GTEST_SKIP() << why;
    }
    fenlpeer_test::removeStale();
  }

  std::vector<std::string> peer(Rig &rig, int node, const std::string &role,
                                std::vector<std::string> extra) {
    std::vector<std::string> a = {peerPath(), role,    "-group", "239.79.0.1",     "-port", "14002",
                                  "-unicast", "14003", "-if",    nodeAddress(node)};
    a.insert(a.end(), extra.begin(), extra.end());
    return rig.in(node, a);
  }
};

TEST_F(FenlChannelNetns, OneWriterTwoReadersWithLossOnOneLeg) {
  const uint32_t count = fenlpeer_test::envNumber("TROX_NETNS_COUNT", 300);
  for (int percent : {1, 5}) {
    // Node 3, on a lossy leg too, ends its channel at the first loss.
    Rig rig(4);
    ASSERT_EQ(rig.build(), "");
    ASSERT_EQ(rig.loss(1, percent), "");
    ASSERT_EQ(rig.loss(3, 5), "");
    Process lossy(peer(rig, 1, "read", {}));
    Process clean(peer(rig, 2, "read", {}));
    Process strict(peer(rig, 3, "read", {"-disconnect"}));
    std::string l;
    ASSERT_TRUE(lossy.line(&l, 30000) && l == "started") << l;
    ASSERT_TRUE(clean.line(&l, 30000) && l == "started") << l;
    ASSERT_TRUE(strict.line(&l, 30000) && l == "started") << l;
    Process writer(
        peer(rig, 0, "write",
             {"-count", std::to_string(count), "-rate", "100", "-sizes", "100,2985,200000"}));
    const auto lines = fenlpeer_test::collect({&lossy, &clean, &writer, &strict}, 120000);
    // The strict reader stopped at its first reported loss, with its
    // channel shut down; before it nothing was missing.
    const Report s = check(lines[3], count);
    if (s.losses) {
      EXPECT_EQ(strict.wait(10000), 2) << percent;
      EXPECT_TRUE(s.down) << percent;
      EXPECT_EQ(s.losses, 1u) << percent;
      EXPECT_TRUE(s.lossFirst) << percent << "% " << s.problem;
    } else {
      EXPECT_EQ(strict.wait(10000), 0) << percent;  // all repaired
    }
    EXPECT_EQ(lossy.wait(10000), 0) << percent;
    EXPECT_EQ(clean.wait(10000), 0) << percent;
    EXPECT_EQ(writer.wait(10000), 0) << percent;
    ASSERT_FALSE(lines[2].empty());
    EXPECT_EQ(lines[2][0], "sent " + std::to_string(count));
    const Report c = check(lines[1], count);
    EXPECT_EQ(c.messages, count) << percent << "% " << c.problem;
    EXPECT_EQ(c.losses, 0u) << percent;
    EXPECT_FALSE(c.bad);
    EXPECT_TRUE(c.end);
    const Report r = check(lines[0], count);
    EXPECT_FALSE(r.bad) << percent;
    EXPECT_TRUE(r.ordered) << percent << "% " << r.problem;
    EXPECT_TRUE(r.lossFirst) << percent << "% " << r.problem;
    EXPECT_TRUE(r.end) << percent << "% " << r.problem;
    EXPECT_EQ(r.messages + r.missing, count) << percent;
    // The channel's gap count is the number of losses it reported.
    EXPECT_EQ(r.gaps, (long long)r.losses) << percent;
    EXPECT_EQ(c.gaps, 0) << percent;
    printf(
        "%d%% loss: lossy reader %u delivered, %u missing, %u losses reported; the strict reader "
        "%s after %u\n",
        percent, r.messages, r.missing, r.losses, s.down ? "ended" : "went on", s.messages);
  }
}

}  // namespace
