// fenlpeer's message format, its command line, and an exchange between a
// sender and two receivers in processes of their own over multicast on the
// loopback interface.
#include <arpa/inet.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_message.h"
#include "peer_process.h"

namespace {

using fenlpeer_test::Process;

TEST(FenlPeerMessage, CrcOfKnownText) {
  const char *t = "123456789";
  EXPECT_EQ(fenlpeer::crc32(reinterpret_cast<const uint8_t *>(t), 9), 0xCBF43926u);
  EXPECT_EQ(fenlpeer::crc32(nullptr, 0), 0u);
}

TEST(FenlPeerMessage, SizesCoverTheRangeAndMessagesCheck) {
  size_t lo = 100000, hi = 0;
  for (uint32_t s = 0; s < 20000; ++s) {
    const size_t n = fenlpeer::messageSize(s, 10, 2985);
    lo = std::min(lo, n);
    hi = std::max(hi, n);
  }
  EXPECT_EQ(lo, 10u);
  EXPECT_EQ(hi, 2985u);
  EXPECT_EQ(fenlpeer::messageSize(7, 9, 9), 9u);
  std::vector<uint8_t> m(1000);
  fenlpeer::buildMessage(42, m.data(), m.size());
  uint32_t seq = 0;
  EXPECT_EQ(fenlpeer::checkMessage(m.data(), m.size(), &seq), fenlpeer::kGood);
  EXPECT_EQ(seq, 42u);
  // One flipped bit anywhere behind the header, a cut message, a short one.
  struct Case {
    size_t flip;  // byte to change, or SIZE_MAX
    size_t len;
    fenlpeer::Check want;
  } const cases[] = {
      {8, 1000, fenlpeer::kBadCrc},    {999, 1000, fenlpeer::kBadCrc},
      {5, 1000, fenlpeer::kBadCrc},    {SIZE_MAX, 999, fenlpeer::kBadCrc},
      {SIZE_MAX, 7, fenlpeer::kShort}, {SIZE_MAX, 0, fenlpeer::kShort},
  };
  for (const Case &k : cases) {
    std::vector<uint8_t> c = m;
    if (k.flip != SIZE_MAX) c[k.flip] ^= 0x10;
    EXPECT_EQ(fenlpeer::checkMessage(c.data(), k.len, &seq), k.want) << k.flip << " " << k.len;
  }
  // The shortest message: header only.
  std::vector<uint8_t> e(fenlpeer::kHeader);
  fenlpeer::buildMessage(fenlpeer::kEndMarker, e.data(), e.size());
  EXPECT_EQ(fenlpeer::checkMessage(e.data(), e.size(), &seq), fenlpeer::kGood);
  EXPECT_EQ(seq, fenlpeer::kEndMarker);
}

// The check of a receiver's lines, which the exchanges rely on.
TEST(FenlPeerReport, GapsOrderAndOverflow) {
  struct Case {
    const char *name;
    std::vector<std::string> lines;
    bool inOrder, gapsHaveStatus;
    uint32_t missing;
  } const cases[] = {
      {"whole",
       {"msg 0 10 ok", "msg 1 10 ok", "msg 2 10 ok", "done messages 3 bad 0 statuses 0 end"},
       true,
       true,
       0},
      {"gap with its status", {"msg 0 10 ok", "status 1024 2", "msg 2 10 ok"}, true, true, 1},
      {"gap without a status", {"msg 0 10 ok", "msg 2 10 ok", "status 1024 9"}, true, false, 1},
      {"tail without a status", {"msg 0 10 ok", "msg 1 10 ok"}, true, false, 1},
      {"tail with a status", {"msg 0 10 ok", "msg 1 10 ok", "status 256 0"}, true, true, 1},
      {"overflow reported later", {"msg 0 10 ok", "msg 2 10 ok", "status 8 1"}, true, true, 1},
      {"overflow too small", {"msg 0 10 ok", "msg 2 10 ok", "status 8 0"}, true, false, 1},
      {"repeated", {"msg 0 10 ok", "msg 1 10 ok", "msg 1 10 ok", "msg 2 10 ok"}, false, true, 0},
      // 2 after a gap with its status, then 1 again; the tail (2) is missing.
      {"backwards",
       {"msg 0 10 ok", "status 1024 0", "msg 2 10 ok", "msg 1 10 ok"},
       false,
       false,
       2},
      {"beyond the count",
       {"msg 0 10 ok", "msg 1 10 ok", "msg 2 10 ok", "msg 3 10 ok"},
       false,
       true,
       0},
  };
  for (const Case &k : cases) {
    const fenlpeer_test::Report r = fenlpeer_test::readReport(k.lines, 3);
    EXPECT_EQ(r.inOrder, k.inOrder) << k.name;
    EXPECT_EQ(r.gapsHaveStatus, k.gapsHaveStatus) << k.name << ": " << r.problem;
    EXPECT_EQ(r.missing, k.missing) << k.name;
  }
  const fenlpeer_test::Report bad = fenlpeer_test::readReport({"msg 0 10 bad"}, 1);
  EXPECT_EQ(bad.bad, 1u);
  EXPECT_FALSE(bad.closed);
}

TEST(FenlPeer, BadCommandLinesGiveUsage) {
  const std::string p = fenlpeer_test::peerPath();
  const std::vector<std::vector<std::string>> lines = {
      {p},
      {p, "both"},
      {p, "send", "-port"},
      {p, "send", "-port", "65536"},
      {p, "recv", "-group", "10.1.2.3"},
      {p, "recv", "-min", "5"},
      {p, "recv", "-min", "100", "-max", "50"},
      {p, "recv", "-count", "-1"},
      {p, "recv", "-what", "1"},
      {p, "recv", "-inbound", "0"},
      {p, "recv", "-repair", "0"},
      {p, "send", "-both"},
      // A group copy numbered as the end marker.
      {p, "send", "-to", "10.1.2.3:5000", "-both", "-count", "2147483648"},
  };
  for (const auto &l : lines) EXPECT_EQ(fenlpeer_test::run(l), 2) << l.back();
}

// A group of this process, so that parallel runs do not hear each other.
std::string testGroup() {
  const uint32_t pid = uint32_t(getpid());
  char b[32];
  snprintf(b, sizeof b, "239.%u.%u.77", (pid >> 8) & 0xFF, pid & 0xFF);
  return b;
}

// Reads the ready line: the ports the peer took.
bool ready(Process &p, const char *role, unsigned *port, unsigned *pp) {
  std::string l;
  if (!p.line(&l, 20000)) return false;
  char r[8] = {0};
  return sscanf(l.c_str(), "fenlpeer ready %7s port %u pp %u", r, port, pp) == 3 &&
         strcmp(r, role) == 0 && *port != 0 && *pp != 0;
}

// Port 0 takes free ports; both receivers get every message once, in order
// and intact, and finish on the sender's end marker.
TEST(FenlPeer, LoopbackExchangeBetweenProcesses) {
  const std::string p = fenlpeer_test::peerPath();
  const std::string g = testGroup();
  const uint32_t count = 2000;
  const std::vector<std::string> common = {"-group", g, "-if", "127.0.0.1", "-loop"};
  auto args = [&](std::vector<std::string> a) {
    a.insert(a.end(), common.begin(), common.end());
    return a;
  };
  Process r1(args({p, "recv", "-port", "0", "-pp", "0", "-node", "2"}));
  unsigned port = 0, pp1 = 0, pp2 = 0, pps = 0, port2 = 0, port3 = 0;
  ASSERT_TRUE(ready(r1, "recv", &port, &pp1));
  const std::string ps = std::to_string(port);
  Process r2(args({p, "recv", "-port", ps, "-pp", "0", "-node", "3"}));
  ASSERT_TRUE(ready(r2, "recv", &port2, &pp2));
  EXPECT_EQ(port2, port);
  EXPECT_NE(pp1, pp2);
  Process s(args({p, "send", "-port", ps, "-pp", "0", "-node", "1", "-count", std::to_string(count),
                  "-rate", "4000"}));
  ASSERT_TRUE(ready(s, "send", &port3, &pps));
  const auto lines = fenlpeer_test::collect({&r1, &r2}, 60000);
  const auto &l1 = lines[0];
  const auto &l2 = lines[1];
  EXPECT_EQ(r1.wait(10000), 0);
  EXPECT_EQ(r2.wait(10000), 0);
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(10000), 0);
  const auto sl = s.rest(1000);
  ASSERT_FALSE(sl.empty());
  EXPECT_EQ(sl[0].rfind("sent 2000 failed 0", 0), 0u) << sl[0];
  for (const auto *lines : {&l1, &l2}) {
    const fenlpeer_test::Report r = fenlpeer_test::readReport(*lines, count);
    EXPECT_EQ(r.messages, count) << r.problem;
    EXPECT_EQ(r.bad, 0u);
    EXPECT_TRUE(r.inOrder) << r.problem;
    EXPECT_EQ(r.missing, 0u);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(r.sawEnd);
  }
}

}  // namespace
