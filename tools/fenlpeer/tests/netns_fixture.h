// The GoogleTest fixture of the namespace tests: skipped (or failed with
// Q3_REQUIRE_NETNS=1) without root, ip and nft, namespaces of earlier runs
// removed first; and the command line of a trox_mcast_peer channel in a
// node's namespace (group 239.79.0.1, port 14002, unicast port 14003).
#ifndef TOOLS_FENLPEER_TESTS_NETNS_FIXTURE_H
#define TOOLS_FENLPEER_TESTS_NETNS_FIXTURE_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns_rig.h"
#include "peer_process.h"

namespace fenlpeer_test {

class NetnsTest : public ::testing::Test {
 public:
  static constexpr const char *kChannelGroup = "239.79.0.1";
  static constexpr uint16_t kChannelPort = 14002, kChannelUnicast = 14003;

 protected:
  void SetUp() override {
    const std::string why = missingTools();
    if (!why.empty()) {
      const char *req = getenv("Q3_REQUIRE_NETNS");
      if (req && strcmp(req, "1") == 0) FAIL() << "Q3_REQUIRE_NETNS=1 but " << why;
      GTEST_SKIP() << why;
    }
    removeStale();
  }

  // trox_mcast_peer (beside this test binary) in node's namespace.
  static std::vector<std::string> channel(Rig &rig, int node, const std::string &role,
                                          const std::vector<std::string> &extra) {
    std::vector<std::string> a = {besideSelf("trox_mcast_peer"),
                                  role,
                                  "-group",
                                  kChannelGroup,
                                  "-port",
                                  std::to_string(kChannelPort),
                                  "-unicast",
                                  std::to_string(kChannelUnicast),
                                  "-if",
                                  nodeAddress(node)};
    a.insert(a.end(), extra.begin(), extra.end());
    return rig.in(node, a);
  }
};

}  // namespace fenlpeer_test

#endif
