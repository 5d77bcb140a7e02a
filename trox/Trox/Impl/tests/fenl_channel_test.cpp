// Multicast channels (connection type 4): the channel header byte for byte,
// node ids, and two channels in one process that find each other on a
// group over the loopback interface and exchange messages of every size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The codec (through the message builders) before trox.h, whose return-code
// macros would otherwise rename the codec's enumerators.
#include "Trox/Impl/tests/xaq_test_util.h"
#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxFENLTransportImpl.h"
#include "Trox/Impl/troxImpl_int.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"
#include "transport_utils/tests/tcp_test_util.h"

namespace {

// A packet released once too often ends the run: a second release can
// drop a reference another thread holds.
[[maybe_unused]] const bool kReleaseCheckFatal = (fenlCW_NativePkt_setReleaseCheckFatal(1), true);

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

uint32_t addr(const char *dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

TEST(FenlChannelHeader, HandCheckedBytes) {
  TroxFENLJoinInfo j{};
  j.protocolType = 0;
  j.majorVersion = 14;
  j.minorVersion = 0;
  j.hostNameLength = 5;
  memcpy(j.hostName, "nodeA", 5);
  uint8_t out[600];
  uint32_t n = troxFENLPutJoin(out, addr("10.9.0.2"), 14002, &j);
  EXPECT_EQ(std::vector<uint8_t>(out, out + n),
            bytes({0x14, 0x81, 0x01, 0x0A, 0x09, 0x00, 0x02, 0x36, 0xB2, 0x01,
                   0x00, 0x0E, 0x00, 0x05, 0x6E, 0x6F, 0x64, 0x65, 0x41, 0x00}));
  n = troxFENLPutFirstFragHeader(out, 0, 0, 0, 5000, 7);
  EXPECT_EQ(std::vector<uint8_t>(out, out + n),
            bytes({0x08, 0x02, 0x00, 0x00, 0x13, 0x88, 0x00, 0x07}));
  n = troxFENLPutNextFragHeader(out, 0, 0, 0, 7, 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + n), bytes({0x05, 0x03, 0x00, 0x07, 0x01}));
  n = troxFENLPutLeave(out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + n), bytes({0x02, 0x04}));
  n = troxFENLPutDataHeader(out, 1, addr("10.0.0.5"), 32769);
  EXPECT_EQ(std::vector<uint8_t>(out, out + n),
            bytes({0x09, 0x81, 0x00, 0x0A, 0x00, 0x00, 0x05, 0x80, 0x01}));
  n = troxFENLPutDataHeader(out, 0, 0, 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + n), bytes({0x02, 0x00}));
  EXPECT_EQ(troxFENLNodeId(addr("10.9.0.2"), 14002, 14002), 0xB236B2360A090002ull);
}

// Fragment numbers: encoding by value, and what one packet carries.
TEST(FenlChannelHeader, FragmentNumbers) {
  struct Case {
    uint32_t number;
    std::vector<uint8_t> encoded;
  } cases[] = {
      {1, bytes({0x01})},
      {63, bytes({0x3F})},
      {64, bytes({0x80, 0x40})},
      {0x3FFF, bytes({0xBF, 0xFF})},
      {0x4000, bytes({0x40, 0x40, 0x00})},
      {0x3FFFFF, bytes({0x7F, 0xFF, 0xFF})},
      {0x400000, bytes({0xC0, 0x40, 0x00, 0x00})},
      {0x3FFFFFFF, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case &k : cases) {
    uint8_t out[16];
    uint32_t n = troxFENLPutNextFragHeader(out, 0, 0, 0, 9, k.number);
    ASSERT_EQ(n, 4 + k.encoded.size()) << k.number;
    EXPECT_EQ(out[0], n) << k.number;
    EXPECT_EQ(std::vector<uint8_t>(out + 4, out + n), k.encoded) << k.number;
    TroxFENLHeader h;
    ASSERT_EQ(troxFENLParseHeader(out, n, &h), 0) << k.number;
    EXPECT_EQ(h.opcode, uint32_t(FENL_CHNL_NEXT_FRAG));
    EXPECT_EQ(h.fragmentNumber, k.number);
    EXPECT_EQ(h.fragmentId, 9u);
    EXPECT_EQ(h.headerLength, n);
  }
  // A 200000-byte message: the first fragment carries 2986 bytes, numbers 1
  // to 63 carry 2989, 64 on 2988; the last is number 66.
  const uint32_t room = TROX_FENL_MAX_FRAGMENT + 9;
  uint8_t out[32];
  uint32_t sent = room - troxFENLPutFirstFragHeader(out, 0, 0, 0, 200000, 1);
  EXPECT_EQ(sent, 2986u);
  uint32_t number = 0;
  while (sent < 200000) {
    ++number;
    const uint32_t part = room - troxFENLPutNextFragHeader(out, 0, 0, 0, 1, number);
    EXPECT_EQ(part, number <= 63 ? 2989u : 2988u) << number;
    sent += part < 200000 - sent ? part : 200000 - sent;
  }
  EXPECT_EQ(number, 66u);
  // Targeted: 9 more bytes of header.
  EXPECT_EQ(troxFENLPutFirstFragHeader(out, 1, 1, 2, 5, 6), 15u);
  EXPECT_EQ(troxFENLPutNextFragHeader(out, 1, 1, 2, 5, 64), 13u);
}

// Headers that do not fit their message, or fields that do not fit H.
TEST(FenlChannelHeader, ParseRefusesWhatDoesNotFit) {
  struct Case {
    const char *what;
    std::vector<uint8_t> msg;
    int rc;
  } cases[] = {
      {"empty", {}, -1},
      {"length only", bytes({0x02}), -1},
      {"data", bytes({0x02, 0x00, 0x41}), 0},
      {"H past the message", bytes({0x09, 0x00}), -1},
      {"H before the opcode ends", bytes({0x01, 0x00}), -1},
      {"targeted without target", bytes({0x03, 0x81, 0x00}), -1},
      {"first fragment short", bytes({0x05, 0x02, 0x00, 0x00, 0x13}), -1},
      {"next fragment number past H", bytes({0x05, 0x03, 0x00, 0x07, 0x80, 0x01}), -1},
      {"two-byte length", bytes({0x80, 0x03, 0x00}), 0},
      {"two-byte length past message", bytes({0x80, 0x10, 0x00}), -1},
      {"join name past H",
       bytes({0x0B, 0x01, 0x01, 0x00, 0x0E, 0x00, 0x09, 0x41, 0x42, 0x43, 0x00}), -1},
      {"join of another version", bytes({0x04, 0x01, 0x02, 0x55}), 0},
      {"unknown opcode", bytes({0x02, 0x09}), 0},
  };
  for (const Case &k : cases) {
    TroxFENLHeader h;
    EXPECT_EQ(troxFENLParseHeader(k.msg.data(), uint32_t(k.msg.size()), &h), k.rc) << k.what;
  }
  // A join whose header reaches 128 bytes takes the two-byte length.
  TroxFENLJoinInfo j{};
  j.majorVersion = 14;
  j.hostNameLength = 200;
  memset(j.hostName, 'h', 200);
  uint8_t out[600];
  const uint32_t n = troxFENLPutJoin(out, addr("10.1.2.3"), 4000, &j);
  EXPECT_EQ(n, 216u);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 216);
  TroxFENLHeader h;
  ASSERT_EQ(troxFENLParseHeader(out, n, &h), 0);
  EXPECT_EQ(h.headerLength, 216u);
  EXPECT_EQ(h.opcode, uint32_t(FENL_CHNL_JOIN));
  EXPECT_TRUE(h.targeted);
  EXPECT_EQ(h.targetPort, 4000);
  EXPECT_EQ(h.join.hostNameLength, 200);
  EXPECT_EQ(h.join.majorVersion, 14);
}

// ---- the read path on delivered messages, without a context ----

// Records for troxFENLFeedForTestEx: senders 0 and 1 are joined nodes, 2
// and 3 are unknown; the channel listens on 10.0.0.1 port 14003.
struct Feed {
  std::vector<uint8_t> bytes;
  Feed &data(int who, const std::vector<uint8_t> &m) {
    bytes.push_back(uint8_t(who << 1));
    bytes.push_back(uint8_t(m.size() >> 8));
    bytes.push_back(uint8_t(m.size()));
    bytes.insert(bytes.end(), m.begin(), m.end());
    return *this;
  }
  Feed &status(int who, uint32_t code) {
    std::vector<uint8_t> body(12, 0);
    memcpy(body.data(), &code, 4);
    bytes.push_back(uint8_t(1 | (who << 1)));
    bytes.push_back(0);
    bytes.push_back(12);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return *this;
  }
  std::vector<TroxFENLFeedResult> run(bool disconnectOnGaps = false) {
    std::vector<TroxFENLFeedResult> r(64);
    uint32_t n = troxFENLFeedForTestEx(bytes.data(), uint32_t(bytes.size()), disconnectOnGaps,
                                       r.data(), uint32_t(r.size()));
    r.resize(n);
    // Messages handed out in place point into the records: keep copies.
    for (TroxFENLFeedResult &x : r)
      if (x.data && !x.owned) {
        char *copy = static_cast<char *>(malloc(x.length ? x.length : 1));
        if (x.length) memcpy(copy, x.data, x.length);
        x.data = copy;
        x.owned = 1;
      }
    return r;
  }
};

void freeResults(std::vector<TroxFENLFeedResult> &r) {
  for (TroxFENLFeedResult &x : r)
    if (x.owned) free(x.data);
}

std::vector<uint8_t> dataMsg(const std::string &s) {
  std::vector<uint8_t> m = {0x02, 0x00};
  m.insert(m.end(), s.begin(), s.end());
  return m;
}

class FenlReadPath : public ::testing::Test {
 protected:
  void SetUp() override {
    TroxError err{};
    ASSERT_EQ(troxInitialize(0, &err), 0);
  }
  void TearDown() override { troxUninitialize(); }
};

TEST_F(FenlReadPath, StatusesMapToReadResults) {
  struct Case {
    uint32_t code;
    bool disconnect;
    int32_t readRet, errorId, state;
    uint64_t gaps;
    const char *text;
  } cases[] = {
      {1024, false, -61, -61, 2, 1,
       "troxRead Unrecoverable multicast packet gap detected. Message loss may have occurred. "
       "Multicast Status Msg 1024 "},
      {16, false, -61, -61, 2, 1, "Multicast Status Msg 16 "},
      {2048, false, -61, -61, 2, 1, "Multicast Status Msg 2048 "},
      {4, false, -61, -61, 2, 1, "Multicast Status Msg 4 "},
      {8, false, -62, -62, 2, 1,
       "troxRead Application is reading too slowly. Message loss may have occurred. Multicast "
       "Status Msg 8 "},
      {4096, false, -63, -63, 2, 1,
       "troxRead Network congestion detected. Message loss may have occurred. Multicast Status Msg "
       "4096 "},
      {1024, true, -61, -61, -1, 1, "Multicast Status Msg 1024 "},
      {8, true, -62, -62, -1, 1, "Multicast Status Msg 8 "},
      {8192, false, -13, 0, 2, 0, ""},
      {32, false, -13, 0, 2, 0, ""},
      {64, false, -13, 0, 2, 0, ""},
      {0x4000, false, -13, 0, 2, 0, ""},
      {3, false, -1, -1, -1, 0, "troxRead Unknown multicast status message received (3) "},
  };
  for (const Case &k : cases) {
    std::vector<TroxFENLFeedResult> r = Feed().status(0, k.code).run(k.disconnect);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].readRet, k.readRet) << k.code;
    if (k.errorId) EXPECT_EQ(r[0].errorId, k.errorId) << k.code;
    EXPECT_EQ(r[0].state, k.state) << k.code;
    EXPECT_EQ(r[0].gapsDetected, k.gaps) << k.code;
    EXPECT_NE(strstr(r[0].text, k.text), nullptr) << k.code << ": " << r[0].text;
  }
}

// The gap statuses of a node that has not joined the channel (unknown to it,
// heard of but never joined, or joined with another protocol) are traced
// and counted, not the channel's losses: any host that reaches the group
// can make a node of the engine and leave a message of its own unfinished.
// Before, each gave -61 and ended a channel with disconnectOnGaps. The
// engine-wide overflow and congestion are reported whatever their source
// (the engine raises them only for what peers lost).
TEST_F(FenlReadPath, GapStatusesOfNodesThatHaveNotJoinedAreNoLoss) {
  struct Sender {
    const char *name;
    int who;
    int flags;  // the channel's node for the sender; -1: none
  } senders[] = {{"unknown", 2, -1},
                 {"heard of, join sent", 3, FENL_NODE_INACTIVE | FENL_NODE_JOIN_SENT},
                 {"incompatible", 3, FENL_NODE_INACTIVE}};
  for (const Sender &k : senders) {
    for (const bool disconnect : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (disconnect ? ", disconnectOnGaps" : ""));
      Feed f;
      if (k.flags >= 0)
        f.bytes.insert(f.bytes.end(), {uint8_t(8 | (k.who << 1)), 0, 1, uint8_t(k.flags)});
      for (uint32_t code : {4u, 16u, 1024u, 2048u}) f.status(k.who, code);
      f.status(k.who, 8).status(k.who, 4096).status(0, 1024);
      std::vector<TroxFENLFeedResult> r = f.run(disconnect);
      const size_t at = k.flags >= 0 ? 1 : 0;
      ASSERT_EQ(r.size(), at + 7);
      for (size_t i = at; i < at + 4; ++i) {
        EXPECT_EQ(r[i].readRet, -13) << i;
        EXPECT_EQ(r[i].state, 2) << i;
        EXPECT_EQ(r[i].gapsDetected, 0u) << i;
        EXPECT_EQ(r[i].strangerStatuses, i - at + 1) << i;
        EXPECT_STREQ(r[i].text, "") << i;
      }
      EXPECT_EQ(r[at + 4].readRet, -62);
      EXPECT_EQ(r[at + 5].readRet, -63);
      // A joined node's gap is a loss, and ends the channel with disconnectOnGaps.
      EXPECT_EQ(r[at + 6].readRet, -61);
      EXPECT_EQ(r[at + 6].state, disconnect ? -1 : 2);
      EXPECT_EQ(r[at + 6].gapsDetected, 3u);
      EXPECT_EQ(r[at + 6].strangerStatuses, 4u);
      freeResults(r);
    }
  }
}

// A compatible join targeted at the fed channel (10.0.0.1 port 14003).
std::vector<uint8_t> joinMsg() {
  std::vector<uint8_t> join = {0x14, 0x81, 0x01, 10, 0, 0, 1, 0x36, 0xB3};
  for (int b : {1, 0, 14, 7, 5, int('n'), int('o'), int('d'), int('e'), int('B'), 0})
    join.push_back(uint8_t(b));
  return join;
}

TEST_F(FenlReadPath, SendersJoinsAndTargets) {
  const std::vector<uint8_t> join = joinMsg();
  std::vector<uint8_t> otherPort = {0x09, 0x81, 0x00, 10, 0, 0, 1, 0x36, 0xB4, 'x'};
  std::vector<uint8_t> incompatible = join;
  incompatible[10] = 13;  // another major version
  std::vector<TroxFENLFeedResult> r = Feed()
                                          .data(0, dataMsg("hello"))
                                          .data(2, dataMsg("stranger"))
                                          .data(0, otherPort)
                                          .data(3, join)
                                          .data(3, dataMsg("now known"))
                                          .data(1, incompatible)
                                          .data(1, dataMsg("inactive"))
                                          .run();
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0].readRet, 1);
  EXPECT_EQ(std::string(r[0].data, r[0].length), "hello");
  EXPECT_EQ(r[1].readRet, -13);  // unknown sender
  EXPECT_EQ(r[2].readRet, -13);  // targeted at another port
  EXPECT_EQ(r[3].readRet, -13);  // a join: the sender becomes a joined node
  EXPECT_EQ(r[3].nodeFlags & (FENL_NODE_JOINED | FENL_NODE_INACTIVE), FENL_NODE_JOINED);
  EXPECT_EQ(r[4].readRet, 1);
  EXPECT_EQ(r[5].nodeFlags, FENL_NODE_INACTIVE);  // incompatible join
  EXPECT_EQ(r[6].readRet, -13);
  freeResults(r);
}

// A node that sends data without having joined this channel (its join, or
// the answer to this side's, was lost) is joined again, at most once an
// interval; a joined node and one that answered with an incompatible join
// are not. An unknown sender is taken in and joined, by an active channel
// too (before, an active channel ignored it: two active channels that had
// missed each other's first statuses never met).
TEST_F(FenlReadPath, DataFromANodeThatHasNotJoinedBringsOneJoinAnInterval) {
  Feed f;
  auto setFlags = [&f](int who, uint8_t flags) {
    f.bytes.insert(f.bytes.end(), {uint8_t(8 | (who << 1)), 0, 1, flags});
  };
  f.data(0, dataMsg("joined"));
  setFlags(1, FENL_NODE_INACTIVE);  // answered with an incompatible join
  f.data(1, dataMsg("incompatible"));
  f.data(2, dataMsg("stranger"));
  setFlags(1, FENL_NODE_INACTIVE | FENL_NODE_JOIN_SENT);  // our join went unanswered
  f.data(1, dataMsg("first"));
  f.data(1, dataMsg("second"));
  std::vector<TroxFENLFeedResult> r = f.run();
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0].readRet, 1);
  EXPECT_EQ(r[0].joinsTried, 0u);
  EXPECT_EQ(r[2].readRet, -13);
  EXPECT_EQ(r[2].joinsTried, 0u);
  EXPECT_EQ(r[3].readRet, -13);
  EXPECT_EQ(r[3].joinsTried, 1u);
  EXPECT_EQ(r[3].nodeFlags & FENL_NODE_INACTIVE, FENL_NODE_INACTIVE);  // taken in, not joined
  EXPECT_EQ(r[5].readRet, -13);   // nothing handed out
  EXPECT_EQ(r[5].joinsTried, 2u);
  EXPECT_EQ(r[6].joinsTried, 2u);  // within the interval
  freeResults(r);
}

// A joined node that joins again has not heard this side's join: it is
// answered, but at most once an interval, so that two sides each holding the
// other as joined do not answer each other's answers for ever.
TEST_F(FenlReadPath, RepeatedJoinsOfAJoinedNodeAreAnsweredOnceAnInterval) {
  std::vector<TroxFENLFeedResult> r =
      Feed().data(0, joinMsg()).data(0, joinMsg()).data(0, joinMsg()).run();
  ASSERT_EQ(r.size(), 3u);
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].readRet, -13) << i;
    EXPECT_EQ(r[i].nodeFlags & (FENL_NODE_JOINED | FENL_NODE_INACTIVE), FENL_NODE_JOINED) << i;
    EXPECT_EQ(r[i].joinsTried, 1u) << i;  // only the first is answered
  }
  freeResults(r);
}

// A compatible join of a node that has not joined this channel is answered
// at most once an interval, whatever joins this side sent it before: one may
// have gone to an earlier channel on the node's address and port, closed
// since. Before, only unknown and joined nodes were answered, and a channel
// that read the new channel's join became active without ever answering it.
// A joined node's join right after its last one (the answer to this side's
// join, the two joins crossing) brings nothing more.
TEST_F(FenlReadPath, JoinsOfNodesThatHaveNotJoinedAreAnswered) {
  const uint8_t heard = FENL_NODE_INACTIVE | FENL_NODE_JOIN_SENT;
  std::vector<uint8_t> incompatible = joinMsg();
  incompatible[10] = 13;  // another major version
  struct Step {
    const char *what;
    int kind;  // 0 join, 1 data, 2 incompatible join
    int32_t readRet;
    uint32_t joinsTried;
  };
  struct Case {
    const char *name;
    int flags;  // the node of sender 3 before the steps; -1: none
    std::vector<Step> steps;
  } cases[] = {
      {"heard of, joined by this side", heard, {{"join", 0, -13, 1}, {"crossing join", 0, -13, 1}}},
      {"joined again just before (its data dropped)",
       heard,
       {{"data", 1, -13, 1}, {"join: answered, the loss told", 0, -61, 2}, {"join", 0, -13, 2}}},
      {"unknown", -1, {{"join", 0, -13, 1}, {"crossing join", 0, -13, 1}}},
      {"incompatible and compatible by turns",
       heard,
       {{"join", 0, -13, 1}, {"incompatible", 2, -13, 1}, {"join again", 0, -13, 1}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Feed f;
    if (k.flags >= 0) f.bytes.insert(f.bytes.end(), {uint8_t(8 | (3 << 1)), 0, 1, uint8_t(k.flags)});
    for (const Step &st : k.steps)
      f.data(3, st.kind == 0 ? joinMsg() : st.kind == 1 ? dataMsg("x") : incompatible);
    std::vector<TroxFENLFeedResult> r = f.run();
    const size_t at = k.flags >= 0 ? 1 : 0;
    ASSERT_EQ(r.size(), at + k.steps.size());
    for (size_t i = 0; i < k.steps.size(); ++i) {
      EXPECT_EQ(r[at + i].readRet, k.steps[i].readRet) << k.steps[i].what;
      EXPECT_EQ(r[at + i].joinsTried, k.steps[i].joinsTried) << k.steps[i].what;
      if (k.steps[i].kind == 0)
        EXPECT_EQ(r[at + i].nodeFlags & (FENL_NODE_JOINED | FENL_NODE_INACTIVE), FENL_NODE_JOINED)
            << k.steps[i].what;
    }
    freeResults(r);
  }
}

// An active channel hears of a node only through its heartbeats or its
// messages when the node's first status came while this side's context was
// opening (and reached no one): it takes the node in and joins it, once an
// interval, so that two active channels in that position still meet; the
// messages of the node it dropped are a loss, told once, before the node's
// first message it hands out. A message targeted at another node is no
// loss. Before, an active channel ignored both, and the messages were
// dropped without a word.
TEST_F(FenlReadPath, AnActiveChannelJoinsANodeItHearsOfLate) {
  const std::vector<uint8_t> forAnother = {0x09, 0x81, 0x00, 10, 0, 0, 1, 0x36, 0xB4, 'x'};
  struct Step {
    const char *what;
    int who;                   // 2 or 3: senders the channel has not heard of
    std::vector<uint8_t> msg;  // empty: a heartbeat
    int32_t readRet;
    uint32_t joinsTried;
    uint64_t gaps;
  };
  const std::vector<std::vector<Step>> runs = {
      {{"heartbeat: taken in, joined", 2, {}, -13, 1, 0},
       {"heartbeat within the interval", 2, {}, -13, 1, 0},
       {"its join", 2, joinMsg(), -13, 2, 0},
       {"targeted at another node: taken in, no loss", 3, forAnother, -13, 3, 0},
       {"its join", 3, joinMsg(), -13, 4, 0}},
      {{"data: taken in, dropped", 3, dataMsg("dropped"), -13, 1, 0},
       {"data dropped", 3, dataMsg("dropped too"), -13, 1, 0},
       {"its join: the dropped ones told", 3, joinMsg(), -61, 2, 1},
       {"data", 3, dataMsg("read"), 1, 2, 1},
       {"its join again: nothing more", 3, joinMsg(), -13, 2, 1}},
  };
  for (const std::vector<Step> &steps : runs) {
    Feed f;
    for (const Step &st : steps) {
      if (st.msg.empty())
        f.status(st.who, 0x4000);
      else
        f.data(st.who, st.msg);
    }
    std::vector<TroxFENLFeedResult> r = f.run();
    ASSERT_EQ(r.size(), steps.size());
    for (size_t i = 0; i < r.size(); ++i) {
      SCOPED_TRACE(steps[i].what);
      EXPECT_EQ(r[i].readRet, steps[i].readRet);
      EXPECT_EQ(r[i].joinsTried, steps[i].joinsTried);
      EXPECT_EQ(r[i].gapsDetected, steps[i].gaps);
      EXPECT_NE(r[i].nodeFlags, -1);
      if (steps[i].readRet == -61) EXPECT_EQ(r[i].errorId, -61);
      if (steps[i].readRet == 1) EXPECT_EQ(std::string(r[i].data, r[i].length), "read");
    }
    freeResults(r);
  }
}

// A node whose data an active channel dropped (its joins unanswered) and
// that then only heartbeats (a writer that stopped writing) is not heard
// either: after the unheard time its heartbeat brings the loss, once.
// Before, only its data did, and a writer that stopped left it unreported.
TEST_F(FenlReadPath, ANodeUnheardThatOnlyHeartbeatsIsReportedOnce) {
  Feed f;
  f.bytes.insert(f.bytes.end(), {uint8_t(8 | (3 << 1)), 0, 1, FENL_NODE_INACTIVE | FENL_NODE_JOIN_SENT});
  f.data(3, dataMsg("dropped"));
  f.status(3, 0x4000);
  f.bytes.insert(f.bytes.end(), {uint8_t(24 | (3 << 1)), 0, 2, 0x0B, 0xB8});  // 3000 ms later
  f.status(3, 0x4000).status(3, 0x4000);
  std::vector<TroxFENLFeedResult> r = f.run();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[1].readRet, -13);
  EXPECT_EQ(r[2].readRet, -13);  // not yet
  EXPECT_EQ(r[4].readRet, -61);
  EXPECT_EQ(r[4].errorId, -61);
  EXPECT_EQ(r[4].state, 2);  // not a peer's loss: the channel goes on
  EXPECT_EQ(r[5].readRet, -13);  // once
  EXPECT_EQ(r[5].gapsDetected, 1u);
  freeResults(r);
}

// Login answers of joined nodes (protocol type 0) go through the channel's
// login cache: the reader gets the merged refresh only when it changed, a
// node timing out regenerates it when the merged view changed, and a login
// message the codec refuses fails the read with the codec's check.
TEST_F(FenlReadPath, LoginAnswersOfNodesAreMerged) {
  using namespace xaq_test;
  auto login = [](const Bytes &m) { return dataMsg(m); };
  std::vector<TroxFENLFeedResult> r =
      Feed()
          .data(0, login(LoginRefresh(1, 1, {U("SupportWimPost", 1)})))
          .data(1, login(LoginRefresh(1, 1, {})))
          .status(0, 0x8000)  // node 0's heartbeat timed out: it is removed
          .data(1, login(std::string("\x00\x00\x00\x01\xff\xff\xff", 7)))
          .data(1, login(SimpleMsg(TROX_MC_REQUEST, 1, 9)))
          .run();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].readRet, 1);
  Decoded first;
  Decode({r[0].length, r[0].data}, &first);
  ASSERT_GE(first.ret, 0);
  EXPECT_EQ(first.msg.msgBase.msgClass, TROX_MC_REFRESH);
  EXPECT_NE(Walk(first.msg.msgBase.msgKey.encodedAttrib).find("SupportWimPost:4=1;"),
            std::string::npos);
  EXPECT_EQ(r[0].nodeFlags & FENL_NODE_LOGGED_IN, FENL_NODE_LOGGED_IN);
  // The same view from the second node: absorbed.
  EXPECT_EQ(r[1].readRet, 1);
  EXPECT_EQ(r[1].length, 0u);
  EXPECT_EQ(r[1].data, nullptr);
  // Node 0 gone: the posting it brought goes too.
  EXPECT_EQ(r[2].readRet, 1);
  Decoded regenerated;
  Decode({r[2].length, r[2].data}, &regenerated);
  ASSERT_GE(regenerated.ret, 0);
  EXPECT_NE(Walk(regenerated.msg.msgBase.msgKey.encodedAttrib).find("SupportWimPost:4=0;"),
            std::string::npos);
  EXPECT_EQ(r[3].readRet, -1);
  EXPECT_NE(strstr(r[3].text, "troxDecodeMsg(&decIter, &decMsg)"), nullptr) << r[3].text;
  // A request from a node reaches the reader as it came.
  EXPECT_EQ(r[4].readRet, 1);
  EXPECT_TRUE(std::string(r[4].data, r[4].length) == SimpleMsg(TROX_MC_REQUEST, 1, 9));
  freeResults(r);
}

TEST_F(FenlReadPath, ReassemblyAndItsGaps) {
  std::string msg = pattern(5000, 3);
  std::vector<uint8_t> first = {0x08, 0x02, 0x00, 0x00, 0x13, 0x88, 0x00, 0x07};
  first.insert(first.end(), msg.begin(), msg.begin() + 2986);
  std::vector<uint8_t> next = {0x05, 0x03, 0x00, 0x07, 0x01};
  next.insert(next.end(), msg.begin() + 2986, msg.end());
  std::vector<uint8_t> next2 = next;
  next2[4] = 0x02;  // number 2 where 1 was due
  std::vector<uint8_t> tooLong = next;
  tooLong.push_back('!');  // one byte past the total
  std::vector<uint8_t> whole = {0x08, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x09, 'a', 'b', 'c'};
  std::vector<uint8_t> orphan = {0x05, 0x03, 0x00, 0x55, 0x01, 'z'};

  std::vector<TroxFENLFeedResult> r = Feed()
                                          .data(0, first)
                                          .data(0, next)
                                          .data(0, whole)
                                          .data(0, orphan)
                                          .data(0, first)
                                          .data(0, next2)
                                          .data(0, first)
                                          .data(0, tooLong)
                                          .run();
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0].readRet, -13);
  ASSERT_EQ(r[1].readRet, 1);
  EXPECT_TRUE(std::string(r[1].data, r[1].length) == msg);
  EXPECT_EQ(r[2].readRet, 1);  // a first fragment that completes its message
  EXPECT_EQ(std::string(r[2].data, r[2].length), "abc");
  EXPECT_EQ(r[3].readRet, -13);  // its first fragment was never seen
  EXPECT_EQ(r[5].readRet, -1);
  EXPECT_EQ(r[5].errorId, -61);
  EXPECT_NE(
      strstr(r[5].text,
             "troxRead() Attempting to reassemble a message and sequence gap occurred. (fragID=7; "
             "expected SeqNum=1; received SeqNum=2).\n"),
      nullptr)
      << r[5].text;
  EXPECT_EQ(r[5].gapsDetected, 1u);
  EXPECT_EQ(r[7].readRet, -1);
  EXPECT_EQ(r[7].errorId, -61);
  EXPECT_EQ(r[7].gapsDetected, 2u);
  EXPECT_EQ(r[7].length, 0u);
  freeResults(r);
  EXPECT_EQ(troxReassemblyBytesHeld(), 0u);
  // With disconnectOnGaps the channel ends at the gap.
  r = Feed().data(0, first).data(0, next2).run(true);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].errorId, -61);
  EXPECT_EQ(r[1].state, -1);
}

TEST_F(FenlReadPath, ReassemblyLimitsAndInvalidHeaders) {
  troxSetReassemblyLimits(4000, 1u << 20);
  std::vector<uint8_t> big = {0x08, 0x02, 0x00, 0x00, 0x13, 0x88, 0x00, 0x07, 'x'};
  std::vector<TroxFENLFeedResult> r = Feed().data(0, big).run();
  troxSetReassemblyLimits(TROX_REASSEMBLY_MESSAGE_LIMIT, TROX_REASSEMBLY_CHANNEL_LIMIT);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].errorId, -4);
  EXPECT_NE(strstr(r[0].text, "Fragmented message of size 5000 is over the reassembly limit."),
            nullptr)
      << r[0].text;
  // A huge announced total takes no memory until its bytes arrive.
  std::vector<uint8_t> huge = {0x08, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x08, 'y'};
  r = Feed().data(0, huge).run();
  EXPECT_EQ(r[0].readRet, -13);
  // A header that cannot be read, or an unknown opcode, from any sender the
  // engine knows (a stranger's first datagram makes it known): dropped and
  // counted, no error for the reader, and the channel goes on.
  const std::vector<uint8_t> bad[] = {
      {0x09, 0x00, 'a'},        // H past the message
      {0x02, 0x07},             // opcode 7
      {0x03, 0x81, 0x05},       // targeted opcode 5 without its target
      {0x02, 0x05},             // opcode 5
      {0x80, 0x05},             // two-byte length past the message
      {0x05, 0x02, 0x00, 0x00}  // first fragment without its fields
  };
  Feed f;
  f.bytes.insert(f.bytes.end(), {uint8_t(8 | (2 << 1)), 0, 1, FENL_NODE_INACTIVE});  // a stranger
  for (const std::vector<uint8_t> &m : bad) f.data(2, m).data(0, m);
  f.data(0, dataMsg("still here"));
  r = f.run();
  ASSERT_EQ(r.size(), 2 * (sizeof bad / sizeof bad[0]) + 2);
  for (size_t i = 1; i + 1 < r.size(); ++i) {
    EXPECT_EQ(r[i].readRet, -13) << i;
    EXPECT_EQ(r[i].errorId, 0) << i << ": " << r[i].text;
    EXPECT_EQ(r[i].state, TROX_CH_STATE_ACTIVE) << i;
    EXPECT_EQ(r[i].invalidMessages, uint64_t(i)) << i;
  }
  EXPECT_EQ(r.back().readRet, 1);
  EXPECT_EQ(std::string(r.back().data, r.back().length), "still here");
  freeResults(r);
}

// First fragment of total bytes with its first part (1 byte), and the next
// fragment number 1 carrying part bytes.
std::vector<uint8_t> firstFrag(uint32_t total, uint16_t id) {
  return {0x08, 0x02, uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8),
          uint8_t(total), uint8_t(id >> 8), uint8_t(id), 'f'};
}
std::vector<uint8_t> nextFrag(uint16_t id, uint8_t number, size_t part) {
  std::vector<uint8_t> m = {0x05, 0x03, uint8_t(id >> 8), uint8_t(id), number};
  m.insert(m.end(), part, 'n');
  return m;
}

// A sender's unfinished messages go with it (leave, reboot, time-out), and
// no sender takes more than its share of the channel's reassembly limit
// when others need room: one first fragment announcing the whole limit
// starved every later fragmented message of every node, for good.
TEST_F(FenlReadPath, ReassemblyIsSharedAmongSenders) {
  const uint32_t whole = TROX_REASSEMBLY_CHANNEL_LIMIT;  // what one sender may announce
  struct Case {
    const char *what;
    uint32_t goneCode;  // status that takes node 0 away, or 0 for its leave
  } cases[] = {{"leave", 0}, {"reboot", 2}, {"heartbeat time-out", 0x8000}, {"time-out", 128}};
  for (const Case &k : cases) {
    Feed f;
    f.bytes.insert(f.bytes.end(), {uint8_t(8 | (2 << 1)), 0, 1, FENL_NODE_JOINED});
    f.data(0, firstFrag(whole, 7));
    if (k.goneCode)
      f.status(0, k.goneCode);
    else
      f.data(0, {0x02, 0x04});
    f.data(1, firstFrag(5000, 9)).data(1, nextFrag(9, 1, 4999));
    std::vector<TroxFENLFeedResult> r = f.run();
    ASSERT_EQ(r.size(), 5u) << k.what;
    EXPECT_EQ(r[1].readRet, -13) << k.what;
    EXPECT_EQ(r[3].readRet, -13) << k.what << ": " << r[3].text;
    EXPECT_EQ(r[4].readRet, 1) << k.what << ": " << r[4].text;
    EXPECT_EQ(r[4].length, 5000u) << k.what;
    freeResults(r);
    EXPECT_EQ(troxReassemblyBytesHeld(), 0u) << k.what;
  }
  // Node 0 stays and never finishes: node 1's message, within its half of
  // the limit, takes the room; node 0 hears of its loss at its next
  // fragment. A message over a sender's share is refused when others hold
  // the rest.
  troxSetReassemblyLimits(10000, 10000);
  std::vector<TroxFENLFeedResult> r = Feed()
                                          .data(0, firstFrag(8000, 7))
                                          .data(1, firstFrag(6000, 9))
                                          .data(1, firstFrag(4000, 10))
                                          .data(0, nextFrag(7, 1, 10))
                                          .data(1, nextFrag(10, 1, 3999))
                                          .data(0, firstFrag(9000, 8))
                                          .run();
  troxSetReassemblyLimits(TROX_REASSEMBLY_MESSAGE_LIMIT, TROX_REASSEMBLY_CHANNEL_LIMIT);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].readRet, -13);
  EXPECT_EQ(r[1].readRet, -1);  // 6000 is over half of 10000
  EXPECT_EQ(r[1].errorId, -4);
  EXPECT_EQ(r[1].state, TROX_CH_STATE_ACTIVE);
  EXPECT_NE(strstr(r[1].text, "Fragmented message of size 6000 is over the reassembly limit."),
            nullptr)
      << r[1].text;
  EXPECT_EQ(r[2].readRet, -13);
  EXPECT_EQ(r[3].readRet, -1);
  EXPECT_EQ(r[3].errorId, -61);
  EXPECT_NE(strstr(r[3].text,
                   "troxRead() Fragmented message (fragID=7) was dropped to make room for the "
                   "messages of other senders.\n"),
            nullptr)
      << r[3].text;
  EXPECT_EQ(r[3].gapsDetected, 1u);
  EXPECT_EQ(r[4].readRet, 1);
  EXPECT_EQ(r[4].length, 4000u);
  EXPECT_EQ(r[5].readRet, -13);  // alone again: the whole limit
  freeResults(r);
  EXPECT_EQ(troxReassemblyBytesHeld(), 0u);
}

// A leave from a node that never joined (a stranger the engine has just made
// known) takes no usable node with it: the channel goes on even when no
// other node is usable. The leave of the last joined node still ends it.
TEST_F(FenlReadPath, OnlyAJoinedNodesLeaveEndsTheChannel) {
  const std::vector<uint8_t> leave = {0x02, 0x04};
  Feed f;
  auto setFlags = [&f](int who, uint8_t flags) {
    f.bytes.insert(f.bytes.end(), {uint8_t(8 | (who << 1)), 0, 1, flags});
  };
  setFlags(0, FENL_NODE_INACTIVE);                       // answered incompatibly
  setFlags(1, FENL_NODE_INACTIVE);                       // left
  setFlags(2, FENL_NODE_INACTIVE | FENL_NODE_JOIN_SENT);  // a stranger, joined by us
  f.data(2, leave);
  setFlags(1, FENL_NODE_JOINED);
  f.data(1, leave);
  std::vector<TroxFENLFeedResult> r = f.run();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[3].readRet, -13);
  EXPECT_EQ(r[3].errorId, 0) << r[3].text;
  EXPECT_EQ(r[3].state, TROX_CH_STATE_ACTIVE);
  EXPECT_EQ(r[5].readRet, -1);  // node 1 was the last joined one
  EXPECT_EQ(r[5].state, TROX_CH_STATE_CLOSED);
  EXPECT_NE(strstr(r[5].text, "troxRead All nodes on network are now unavailable."), nullptr)
      << r[5].text;
  freeResults(r);
}

// ---- two channels over the loopback interface ----

// A port free for UDP and TCP a moment ago, which no socket bound to port 0
// takes meanwhile.
uint16_t freePort() { return trox_test::freeLoopbackPort(); }

std::string group(int k) {
  const unsigned pid = unsigned(getpid());
  return "239." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + "." +
         std::to_string(20 + k);
}

struct Endpoint {
  std::string address, service, unicast, iface = "127.0.0.1";
};

TroxChannel *connectTo(const Endpoint &e, uint8_t protocolType, bool blocking, TroxError *err,
                       uint8_t disconnectOnGaps = 0) {
  TroxConnectOptions o{};
  o.connectionType = TROX_CONN_RELIABLE_MCAST;
  o.connectionInfo.unified.address = const_cast<char *>(e.address.c_str());
  o.connectionInfo.unified.serviceName = const_cast<char *>(e.service.c_str());
  o.connectionInfo.unified.unicastServiceName = const_cast<char *>(e.unicast.c_str());
  o.connectionInfo.unified.interfaceName = const_cast<char *>(e.iface.c_str());
  o.blocking = blocking;
  o.numInputBuffers = 16;
  o.protocolType = protocolType;
  o.majorVersion = 14;
  o.minorVersion = 1;
  o.multicastOpts.disconnectOnGaps = disconnectOnGaps;
  return troxConnect(&o, err);
}

class FenlChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    TroxError err{};
    ASSERT_EQ(troxInitialize(1, &err), 0) << err.text;
    service = std::to_string(freePort());
  }
  void TearDown() override {
    for (TroxChannel *c : open) {
      TroxError err{};
      troxCloseChannel(c, &err);
    }
    troxUninitialize();
  }
  Endpoint endpoint(int k) {
    Endpoint e;
    e.address = group(k);
    e.service = service;
    e.unicast = std::to_string(freePort());
    return e;
  }
  TroxChannel *add(TroxChannel *c) {
    if (c) open.push_back(c);
    return c;
  }
  // Runs initChannel on each until all are active or 10 s passed. Active
  // channels keep reading meanwhile (and drop what they read), so that they
  // hear of the channels still starting and send them their joins.
  bool activate(std::vector<TroxChannel *> chans) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      bool all = true;
      for (TroxChannel *c : chans) {
        TroxInProgInfo info{};
        TroxError err{};
        if (c->state == TROX_CH_STATE_ACTIVE) {
          int32_t ret = 0;
          if (chans.size() > 2) troxRead(c, &ret, &err);
          continue;
        }
        if (troxInitChannel(c, &info, &err) < 0) return false;
        all = all && c->state == TROX_CH_STATE_ACTIVE;
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string service;
  std::vector<TroxChannel *> open;
};

int32_t writeMessage(TroxChannel *c, const std::string &m) {
  TroxError err{};
  TroxBuffer *b = troxGetBuffer(c, uint32_t(m.size()), 0, &err);
  if (!b) return -100;
  memcpy(b->data, m.data(), m.size());
  b->length = uint32_t(m.size());
  int32_t written = 0, unc = 0;
  int32_t rc;
  while ((rc = troxWrite(c, b, 0, 0, &written, &unc, &err)) == TROX_RET_NO_FRAGMENT_BUFFER)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (rc < 0) troxReleaseBuffer(b, &err);
  return rc;
}

// Reads up to want messages within 15 s; the read results other than 1 and
// the would-block / ping codes go to *others.
std::vector<std::string> readMessages(TroxChannel *c, size_t want,
                                      std::vector<int32_t> *others = nullptr) {
  std::vector<std::string> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (out.size() < want && std::chrono::steady_clock::now() < end &&
         c->state == TROX_CH_STATE_ACTIVE) {
    int32_t ret = 0;
    TroxError err{};
    TroxBuffer *b = troxRead(c, &ret, &err);
    if (b) {
      out.emplace_back(b->data, b->length);
      continue;
    }
    if (ret == TROX_RET_READ_WOULD_BLOCK) {
      pollfd p{c->socketId, POLLIN, 0};
      poll(&p, 1, 50);
    } else if (ret != TROX_RET_READ_PING && others) {
      others->push_back(ret);
    }
  }
  return out;
}

TEST_F(FenlChannels, TwoChannelsActivateAndExchangeMessagesOfEverySize) {
  TroxError err{};
  troxFENLSetSocketBuffers(96, 48);
  TroxChannel *a = add(connectTo(endpoint(1), 0, false, &err));
  troxFENLSetSocketBuffers(0, 0);
  ASSERT_NE(a, nullptr) << err.text;
  TroxChannel *b = add(connectTo(endpoint(1), 0, false, &err));
  ASSERT_NE(b, nullptr) << err.text;
  EXPECT_EQ(a->state, TROX_CH_STATE_INITIALIZING);
  EXPECT_GE(a->socketId, 0);
  if (getenv("FENL_TEST_TRACE")) a->dumpFlags = b->dumpFlags = 0xC0;
  ASSERT_TRUE(activate({a, b}));
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < 12; ++i) sent.push_back("small " + std::to_string(i));
  for (size_t n : {size_t(1), size_t(100), size_t(2985), size_t(2986), size_t(2987), size_t(5000),
                   size_t(200000), size_t(1) << 20})
    sent.push_back(pattern(n, uint32_t(n)));
  for (const std::string &m : sent) ASSERT_EQ(writeMessage(a, m), 0) << m.size();
  std::vector<int32_t> others;
  std::vector<std::string> got = readMessages(b, sent.size(), &others);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "message " << i;
  EXPECT_TRUE(others.empty());
  // And back.
  ASSERT_EQ(writeMessage(b, "answer"), 0);
  EXPECT_EQ(readMessages(a, 1), std::vector<std::string>{"answer"});
  TroxChannelInfo info{};
  ASSERT_EQ(troxGetChannelInfo(a, &info, &err), 0) << err.text;
  // a asked for a receive buffer of 96 KB and a send buffer of 48 KB.
  EXPECT_EQ(info.sysRecvBufSize, 96u * 1024u);
  EXPECT_EQ(info.sysSendBufSize, 48u * 1024u);
  EXPECT_EQ(info.maxFragmentSize, 2985u);
  EXPECT_EQ(info.maxOutputBuffers, 200000u);
  EXPECT_EQ(info.pingTimeout, 30u);
  EXPECT_GT(info.mcastSent, 0u);
  EXPECT_EQ(info.gapsDetected, 0u);
  EXPECT_EQ(troxReassemblyBytesHeld(), 0u);
}

// Reads the channels in turn, keeping what each hands out, until done() or
// 10 s passed. A read that gives 1 without a message (a login answer the
// cache absorbed) counts in `absorbed`.
struct Pump {
  std::map<TroxChannel *, std::vector<std::string>> got;
  std::map<TroxChannel *, int> absorbed;
  bool until(const std::vector<TroxChannel *> &chans, const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      bool any = false;
      for (TroxChannel *c : chans) {
        if (c->state != TROX_CH_STATE_ACTIVE) continue;
        int32_t ret = 0;
        TroxError err{};
        TroxBuffer *b = troxRead(c, &ret, &err);
        if (b) got[c].emplace_back(b->data, b->length);
        if (ret == 1 && !b) ++absorbed[c];
        any = any || ret != TROX_RET_READ_WOULD_BLOCK;
      }
      if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool count(TroxChannel *c, size_t n, const std::vector<TroxChannel *> &chans) {
    return until(chans, [&] { return got[c].size() >= n; });
  }
};

// Pumps until each of the peers holds `from` as joined. A channel hands out
// data only from nodes that have joined it, and activate() waits for one join
// per channel, not for all: `from` may hear of a peer, and join it, only
// later. `from` repeats a probe until every peer read one, then writes a last
// one; a sender's messages arrive in order, so once every peer read the last
// one no probe is left on the way.
bool joinedBy(TroxChannel *from, const std::vector<TroxChannel *> &peers,
              const std::vector<TroxChannel *> &chans) {
  Pump pump;
  auto readByAll = [&](const std::string &m) {
    return std::all_of(peers.begin(), peers.end(), [&](TroxChannel *p) {
      const auto &v = pump.got[p];
      return std::find(v.begin(), v.end(), m) != v.end();
    });
  };
  int tick = 0;
  return pump.until(chans, [&] {
           if (readByAll("probe")) return true;
           if (tick++ % 50 == 0 && writeMessage(from, "probe") != 0) return true;
           return false;
         }) &&
         readByAll("probe") && writeMessage(from, "last probe") == 0 &&
         pump.until(chans, [&] { return readByAll("last probe"); });
}

xaq_test::Decoded decoded(const std::string &m) {
  xaq_test::Decoded d;
  xaq_test::Decode(xaq_test::P(m), &d);
  return d;
}

constexpr uint16_t kSolicited = 0x20;  // a refresh that answers a request

std::string attribOf(const xaq_test::Decoded &d) {
  return xaq_test::Walk(d.msg.msgBase.msgKey.encodedAttrib);
}

// What a channel read, without the login refreshes (peers answer every
// joined channel, and each merges those answers for its own application).
std::vector<std::string> withoutRefreshes(const std::vector<std::string> &in) {
  std::vector<std::string> out;
  for (const std::string &m : in) {
    xaq_test::Decoded d = decoded(m);
    if (!(d.ret >= 0 && d.msg.msgBase.domainType == 1 && d.msg.msgBase.msgClass == TROX_MC_REFRESH))
      out.push_back(m);
  }
  return out;
}

// Under protocol type 0 the application's login request goes, normalised,
// targeted to each joined peer, and to a peer that joins later; the peers'
// answers reach the application as one merged refresh; each peer gets the
// whole directory once it answered the login; directory updates go to the
// logged-in peers; a peer leaving regenerates the merged refresh; every other
// message is multicast as before.
TEST_F(FenlChannels, LoginAndDirectoryGoThroughTheCaches) {
  using namespace xaq_test;
  TroxError err{};
  TroxChannel *a = add(connectTo(endpoint(9), 0, false, &err));
  TroxChannel *b = add(connectTo(endpoint(9), 0, false, &err));
  TroxChannel *c = add(connectTo(endpoint(9), 0, false, &err));
  ASSERT_TRUE(a && b && c) << err.text;
  if (getenv("FENL_TEST_TRACE")) a->dumpFlags = 0xC0;
  ASSERT_TRUE(activate({a, b, c}));
  ASSERT_TRUE(joinedBy(a, {b, c}, {a, b, c}));
  const Bytes login = LoginRequest(
      3, {A("ApplicationId", "256"), B("Password", "pw-0123456789"), U("SingleOpen", 1),
          U("AllowSuspectData", 0)});
  const Bytes directory = DirMsg(TROX_MC_REFRESH, {{1, 1, {Info("ONE"), State(1)}}});
  ASSERT_EQ(writeMessage(a, login), 0);
  ASSERT_EQ(writeMessage(a, directory), 0);  // no peer is logged in yet
  ASSERT_EQ(writeMessage(a, "after them"), 0);
  Pump pump;
  const std::vector<TroxChannel *> all{a, b, c};
  ASSERT_TRUE(pump.count(b, 2, all) && pump.count(c, 2, all));
  std::string request;
  for (TroxChannel *peer : {b, c}) {
    ASSERT_EQ(pump.got[peer].size(), 2u);
    // A peer whose join the publisher read after the write gets the request
    // replayed, after the multicast message.
    const bool first = pump.got[peer][0] != "after them";
    request = pump.got[peer][first ? 0 : 1];
    EXPECT_EQ(pump.got[peer][first ? 1 : 0], "after them");
    Decoded rq = decoded(request);
    ASSERT_GE(rq.ret, 0);
    EXPECT_EQ(rq.msg.msgBase.msgClass, TROX_MC_REQUEST);
    EXPECT_EQ(rq.msg.msgBase.streamId, 3);
    const std::string at = attribOf(rq);
    EXPECT_NE(at.find("Password:16=pw-0123456789;"), std::string::npos) << at;
    EXPECT_NE(at.find("SingleOpen:4=0;AllowSuspectData:4=1;"), std::string::npos) << at;
  }
  // Both peers answer alike: the application reads one refresh, the answer
  // to its request; each peer then gets the directory.
  const Bytes answer = LoginRefresh(1, 1, {A("ApplicationId", "256")},
                                    TROX_RFMF_HAS_MSG_KEY | kSolicited);
  ASSERT_EQ(writeMessage(b, answer), 0);
  ASSERT_EQ(writeMessage(c, answer), 0);
  ASSERT_TRUE(pump.until(all, [&] {
    return pump.got[a].size() + size_t(pump.absorbed[a]) >= 2 &&
           withoutRefreshes(pump.got[b]).size() >= 3 && withoutRefreshes(pump.got[c]).size() >= 3;
  }));
  ASSERT_EQ(pump.got[a].size(), 1u);
  Decoded merged = decoded(pump.got[a][0]);
  ASSERT_GE(merged.ret, 0);
  EXPECT_EQ(merged.msg.msgBase.msgClass, TROX_MC_REFRESH);
  EXPECT_EQ(merged.msg.msgBase.streamId, 3);
  EXPECT_EQ(merged.msg.refreshMsg.flags & kSolicited, kSolicited);
  EXPECT_EQ(merged.msg.refreshMsg.state.streamState, TROX_STREAM_OPEN);
  EXPECT_EQ(merged.msg.refreshMsg.state.dataState, TROX_DATA_OK);
  EXPECT_EQ(attribOf(merged).find("Password"), std::string::npos);
  for (TroxChannel *peer : {b, c}) {
    const std::string dir = DumpDirectory(P(withoutRefreshes(pump.got[peer])[2]));
    EXPECT_NE(dir.find("1{1:Name:17=ONE;"), std::string::npos) << dir;
  }
  // An update goes to the logged-in peers as written: from a buffer of one
  // packet, a refresh of its own to each, whose sizes count as written.
  const Bytes update = DirMsg(TROX_MC_UPDATE, {{2, 1, {Info("TWO")}}});
  {
    TroxBuffer *ub = troxGetBuffer(a, uint32_t(update.size()), 0, &err);
    ASSERT_NE(ub, nullptr) << err.text;
    memcpy(ub->data, update.data(), update.size());
    ub->length = uint32_t(update.size());
    int32_t written = 0, unc = 0;
    const uint32_t flags = a->dumpFlags;
    a->dumpFlags = 0x40;
    testing::internal::CaptureStdout();
    const int32_t rc = troxWrite(a, ub, 0, 0, &written, &unc, &err);
    const std::string out = testing::internal::GetCapturedStdout();
    a->dumpFlags = flags;
    ASSERT_EQ(rc, 0) << err.text;
    std::set<std::string> nodes;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      unsigned addr = 0, port = 0;
      int length = 0;
      if (sscanf(out.c_str() + at, "sending directory refresh to node %u:%u (length=%d)", &addr,
                 &port, &length) == 3) {
        EXPECT_EQ(length, int(update.size())) << out;
        nodes.insert(std::to_string(addr) + ":" + std::to_string(port));
      }
    }
    EXPECT_EQ(nodes.size(), 2u) << out;
    EXPECT_EQ(out.find("to all nodes"), std::string::npos) << out;
    EXPECT_GE(written, 2 * int32_t(update.size()));
    EXPECT_EQ(unc, written);
  }
  ASSERT_TRUE(pump.until(all, [&] { return withoutRefreshes(pump.got[b]).size() >= 4; }));
  EXPECT_TRUE(withoutRefreshes(pump.got[b])[3] == update);
  // A peer that joins later gets the cached request, and after its answer
  // the whole directory. Its posting value changes the merged attributes.
  TroxChannel *d = connectTo(endpoint(9), 0, false, &err);
  ASSERT_NE(d, nullptr) << err.text;
  const std::vector<TroxChannel *> four{a, b, c, d};
  ASSERT_TRUE(pump.until(four, [&] {
    TroxInProgInfo info{};
    TroxError e{};
    if (d->state == TROX_CH_STATE_INITIALIZING) troxInitChannel(d, &info, &e);
    return pump.got[d].size() >= 1;
  }));
  EXPECT_TRUE(pump.got[d][0] == request);
  ASSERT_EQ(writeMessage(d, LoginRefresh(1, 1, {U("SupportWimPost", 1)})), 0);
  ASSERT_TRUE(pump.count(d, 2, four) && pump.count(a, 2, four));
  const std::string whole = DumpDirectory(P(pump.got[d][1]));
  EXPECT_NE(whole.find("1{1:Name:17=ONE;"), std::string::npos) << whole;
  EXPECT_NE(whole.find("2{1:Name:17=TWO;"), std::string::npos) << whole;
  Decoded withPost = decoded(pump.got[a][1]);
  EXPECT_EQ(withPost.msg.refreshMsg.flags & kSolicited, 0);
  EXPECT_NE(attribOf(withPost).find("SupportWimPost:4=1;"), std::string::npos);
  // The late peer leaves (its leave message, then its context closes): the
  // application gets the merged refresh without its posting.
  TroxBuffer *leave = troxGetBuffer(d, 1, 0, &err);
  ASSERT_NE(leave, nullptr);
  leave->data[-1] = 0x04;
  leave->length = 1;
  int32_t w = 0, u = 0;
  ASSERT_EQ(troxWrite(d, leave, 0, 0, &w, &u, &err), 0) << err.text;
  troxCloseChannel(d, &err);
  ASSERT_TRUE(pump.count(a, 3, all));
  Decoded regenerated = decoded(pump.got[a][2]);
  ASSERT_GE(regenerated.ret, 0);
  EXPECT_EQ(regenerated.msg.msgBase.msgClass, TROX_MC_REFRESH);
  EXPECT_EQ(regenerated.msg.refreshMsg.flags & kSolicited, 0);
  EXPECT_EQ(regenerated.msg.refreshMsg.state.streamState, TROX_STREAM_OPEN);
  EXPECT_NE(attribOf(regenerated).find("SupportWimPost:4=0;"), std::string::npos);
  // The login close goes to the peers as written; multicast goes on.
  const Bytes close = SimpleMsg(TROX_MC_CLOSE, 1, 3);
  ASSERT_EQ(writeMessage(a, close), 0);
  ASSERT_EQ(writeMessage(a, "last"), 0);
  ASSERT_TRUE(pump.until(all, [&] { return withoutRefreshes(pump.got[b]).size() >= 6; }));
  EXPECT_TRUE(withoutRefreshes(pump.got[b])[4] == close);
  EXPECT_EQ(withoutRefreshes(pump.got[b])[5], "last");
}

// Login and directory messages longer than a fragment: the application's
// buffer takes the fragmented path through the caches, and the normalised
// request and the whole directory reach the peer in targeted fragments.
TEST_F(FenlChannels, LongLoginAndDirectoryReachThePeerWhole) {
  using namespace xaq_test;
  TroxError err{};
  TroxChannel *a = add(connectTo(endpoint(6), 0, false, &err));
  TroxChannel *b = add(connectTo(endpoint(6), 0, false, &err));
  ASSERT_TRUE(a && b) << err.text;
  ASSERT_TRUE(activate({a, b}));
  const std::string name(6000, 'n');
  const Bytes login = LoginRequest(2, {A("ApplicationName", name)});
  ASSERT_GT(login.size(), 2985u);
  std::vector<Service> many;
  for (uint64_t id = 1; id <= 300; ++id)
    many.push_back({id, 1, {Info("SERVICE" + std::to_string(id)), State(1)}});
  const Bytes directory = DirMsg(TROX_MC_REFRESH, many);
  ASSERT_GT(directory.size(), 2985u * 3);
  ASSERT_EQ(writeMessage(a, login), 0);
  ASSERT_EQ(writeMessage(a, directory), 0);
  Pump pump;
  ASSERT_TRUE(pump.count(b, 1, {a, b}));
  Decoded rq = decoded(pump.got[b][0]);
  ASSERT_GE(rq.ret, 0);
  EXPECT_NE(attribOf(rq).find("ApplicationName:17=" + name + ";"), std::string::npos);
  ASSERT_EQ(writeMessage(b, LoginRefresh(1, 1, {})), 0);
  ASSERT_TRUE(pump.count(b, 2, {a, b}) && pump.count(a, 1, {a, b}));
  const std::string dir = DumpDirectory(P(pump.got[b][1]));
  EXPECT_NE(dir.find("1{1:Name:17=SERVICE1;"), std::string::npos);
  EXPECT_NE(dir.find("300{1:Name:17=SERVICE300;"), std::string::npos);
  EXPECT_EQ(troxReassemblyBytesHeld(), 0u);
}

// A long login goes to the joined peers fragment by fragment across them,
// under one fragment id: the first fragment to each, then fragment 1 to each,
// and so on. The traces say so, and each peer gets the request whole. A
// packed login's traces give the lengths.
TEST_F(FenlChannels, LongLoginGoesFragmentByFragmentAcrossThePeers) {
  using namespace xaq_test;
  TroxError err{};
  TroxChannel *a = add(connectTo(endpoint(12), 0, false, &err));
  TroxChannel *b = add(connectTo(endpoint(12), 0, false, &err));
  TroxChannel *c = add(connectTo(endpoint(12), 0, false, &err));
  ASSERT_TRUE(a && b && c) << err.text;
  ASSERT_TRUE(activate({a, b, c}));
  // a hands out data only from nodes that have joined it: once it has read
  // a message from each peer, both are joined.
  {
    Pump joined;
    int tick = 0;
    auto from = [&](const std::string &m) {
      const auto &v = joined.got[a];
      return std::find(v.begin(), v.end(), m) != v.end();
    };
    ASSERT_TRUE(joined.until({a, b, c}, [&] {
      if (from("from b") && from("from c")) return true;
      if (tick++ % 50 == 0) {
        writeMessage(b, "from b");
        writeMessage(c, "from c");
      }
      return false;
    }));
  }
  const std::string name(7000, 'q');
  const Bytes login = LoginRequest(2, {A("ApplicationName", name)});
  ASSERT_GT(login.size(), 2u * 2979u);  // a first fragment and two more
  a->dumpFlags = 0x40;
  testing::internal::CaptureStdout();
  const int32_t rc = writeMessage(a, login);
  const std::string out = testing::internal::GetCapturedStdout();
  a->dumpFlags = 0;
  ASSERT_EQ(rc, 0);
  // (fragment id, fragment number, node) in the order sent.
  struct Sent {
    int id, number;
    std::string node;
  };
  std::vector<Sent> sent;
  size_t at = 0;
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = out.substr(at, nl - at);
    int id = 0, number = 0;
    unsigned addr = 0, port = 0, length = 0;
    if (sscanf(line.c_str(),
               "sending first fragmented targeted message (fragId %d, seqNum %d) to node %u:%u "
               "(length=%u)",
               &id, &number, &addr, &port, &length) == 5) {
      EXPECT_GE(length, login.size());  // the request as the cache normalised it
      sent.push_back({id, number, std::to_string(addr) + ":" + std::to_string(port)});
    } else if (sscanf(line.c_str(),
                      "sending subsequent fragmented targeted message (fragID %d, seqNum %d) to "
                      "node %u:%u",
                      &id, &number, &addr, &port) == 4) {
      sent.push_back({id, number, std::to_string(addr) + ":" + std::to_string(port)});
    }
  }
  ASSERT_EQ(sent.size(), 6u) << out;  // three parts to two nodes
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].id, sent[0].id) << i;
    EXPECT_EQ(sent[i].number, int(i / 2)) << i;
    EXPECT_EQ(sent[i].node, sent[i % 2].node) << i;
  }
  EXPECT_NE(sent[0].node, sent[1].node);
  Pump pump;
  const std::vector<TroxChannel *> all{a, b, c};
  auto request = [&](TroxChannel *peer) {
    for (const std::string &m : pump.got[peer]) {
      Decoded rq = decoded(m);
      if (rq.ret >= 0 && rq.msg.msgBase.msgClass == TROX_MC_REQUEST &&
          attribOf(rq).find("ApplicationName:17=" + name + ";") != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(pump.until(all, [&] { return request(b) && request(c); }));
  // A login packed after another message.
  const Bytes shortLogin = LoginRequest(3, {A("ApplicationId", "9")});
  TroxBuffer *buf = troxGetBuffer(a, 1000, 1, &err);
  ASSERT_NE(buf, nullptr) << err.text;
  memcpy(buf->data, "before", 6);
  buf->length = 6;
  ASSERT_NE(buf = troxPackBuffer(a, buf, &err), nullptr) << err.text;
  memcpy(buf->data, shortLogin.data(), shortLogin.size());
  buf->length = uint32_t(shortLogin.size());
  a->dumpFlags = 0x40;
  testing::internal::CaptureStdout();
  buf = troxPackBuffer(a, buf, &err);
  const std::string packed = testing::internal::GetCapturedStdout();
  a->dumpFlags = 0;
  ASSERT_NE(buf, nullptr) << err.text;
  EXPECT_EQ(troxReleaseBuffer(buf, &err), 0);
  const std::string n = std::to_string(shortLogin.size());
  EXPECT_NE(packed.find("troxFENLPackBuffer() sending packed buffer without login message as "
                        "multicast message(length=" + n + ")\n"),
            std::string::npos)
      << packed;
  EXPECT_NE(packed.find("troxFENLPackBuffer() sending targeted multicast login message to all "
                        "nodes(length="),
            std::string::npos)
      << packed;
}

std::mutex gDumpedLock;
std::string gDumped;
void dumpHook(const char *data, uint32_t length, int32_t) {
  std::lock_guard<std::mutex> g(gDumpedLock);
  gDumped.append(data, length);
}
void lanxDumpHook(const char *data, int32_t length, int32_t) {
  if (length > 0) dumpHook(data, uint32_t(length), 0);
}

// The login password goes to the peers and nowhere else: with the engine log
// at its most detailed, every trace flag on and the input dump hook set,
// neither the log, the traces nor the hook carry it, nor does the refresh
// the application reads. (The output hook is left out: troxWrite hands it
// the application's own bytes before any transport sees them.)
TEST_F(FenlChannels, PasswordOnlyInWhatThePeersReceive) {
  using namespace xaq_test;
  const std::string password = "Pw-loopback-Z81q";
  char path[] = "/tmp/fenl_password_logXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  troxFENLSetEngineLog(6, path);  // every record
  gDumped.clear();
  TroxError err{};
  ASSERT_EQ(troxSetDebugFunctions(lanxDumpHook, lanxDumpHook, dumpHook, nullptr, &err), 0)
      << err.text;
  testing::internal::CaptureStdout();
  TroxChannel *a = connectTo(endpoint(7), 0, false, &err);
  TroxChannel *b = connectTo(endpoint(7), 0, false, &err);
  std::vector<std::string> atB, atA;
  bool active = false;
  if (a && b) {
    a->dumpFlags = b->dumpFlags = 0xFFFFFFFFu;
    active = activate({a, b});
  }
  if (active) {
    writeMessage(a, LoginRequest(1, {B("Password", password), A("ApplicationId", "256")}));
    writeMessage(a, "plain");
    Pump pump;
    pump.count(b, 2, {a, b});
    writeMessage(b, LoginRefresh(1, 1, {A("ApplicationId", "256")}));
    pump.count(a, 1, {a, b});
    atA = pump.got[a];
    atB = pump.got[b];
  }
  if (a) troxCloseChannel(a, &err);
  if (b) troxCloseChannel(b, &err);
  troxFENLSetEngineLog(-1, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  std::string log;
  if (FILE *f = fopen(path, "rb")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) log.append(chunk, n);
    fclose(f);
  }
  unlink(path);
  ASSERT_TRUE(active);
  // What the peer read: the request with the password, and the message after it.
  ASSERT_EQ(atB.size(), 2u);
  EXPECT_NE(atB[0].find(password), std::string::npos);
  EXPECT_EQ(atB[1], "plain");
  ASSERT_EQ(atA.size(), 1u);
  EXPECT_EQ(atA[0].find(password), std::string::npos);
  // Traces and the hooks were at work, without the password.
  EXPECT_NE(out.find("sending targeted"), std::string::npos);
  EXPECT_EQ(out.find(password), std::string::npos);
  EXPECT_NE(gDumped.find("plain"), std::string::npos);
  EXPECT_EQ(gDumped.find(password), std::string::npos);
  EXPECT_FALSE(log.empty());  // the engine wrote its records
  EXPECT_EQ(log.find(password), std::string::npos) << log.size() << " bytes of engine log";
}

// A packed login or directory message: what was packed before it is
// multicast, the message itself goes through its cache to the nodes.
TEST_F(FenlChannels, PackedLoginGoesToTheNodes) {
  using namespace xaq_test;
  TroxError err{};
  TroxChannel *a = add(connectTo(endpoint(8), 0, false, &err));
  TroxChannel *b = add(connectTo(endpoint(8), 0, false, &err));
  ASSERT_TRUE(a && b) << err.text;
  ASSERT_TRUE(activate({a, b}));
  const Bytes login = LoginRequest(5, {A("ApplicationId", "7")});
  TroxBuffer *buf = troxGetBuffer(a, 1000, 1, &err);
  ASSERT_NE(buf, nullptr) << err.text;
  memcpy(buf->data, "before", 6);
  buf->length = 6;
  ASSERT_NE(buf = troxPackBuffer(a, buf, &err), nullptr) << err.text;
  memcpy(buf->data, login.data(), login.size());
  buf->length = uint32_t(login.size());
  ASSERT_NE(buf = troxPackBuffer(a, buf, &err), nullptr) << err.text;
  memcpy(buf->data, "after", 5);
  buf->length = 5;
  int32_t w = 0, u = 0;
  ASSERT_EQ(troxWrite(a, buf, 0, 0, &w, &u, &err), 0) << err.text;
  Pump pump;
  ASSERT_TRUE(pump.count(b, 3, {a, b}));
  EXPECT_EQ(pump.got[b][0], "before");
  Decoded rq = decoded(pump.got[b][1]);
  EXPECT_EQ(rq.msg.msgBase.msgClass, TROX_MC_REQUEST);
  EXPECT_NE(attribOf(rq).find("ApplicationId:17=7;"), std::string::npos) << attribOf(rq);
  EXPECT_EQ(pump.got[b][2], "after");
  // A message that is not a valid login fails the write and leaves the
  // buffer with the caller.
  TroxBuffer *bad = troxGetBuffer(a, 16, 0, &err);
  ASSERT_NE(bad, nullptr);
  memcpy(bad->data, "\x00\x00\x00\x01\xff\xff\xff\xff", 8);
  bad->length = 8;
  EXPECT_EQ(troxWrite(a, bad, 0, 0, &w, &u, &err), -1);
  EXPECT_NE(strstr(err.text, "troxDecodeMsg"), nullptr) << err.text;
  EXPECT_EQ(troxReleaseBuffer(bad, &err), 0);
}

TEST_F(FenlChannels, PackedMessagesArriveOneByOne) {
  TroxError err{};
  TroxChannel *a = add(connectTo(endpoint(2), 0, false, &err));
  TroxChannel *b = add(connectTo(endpoint(2), 0, false, &err));
  ASSERT_TRUE(a && b) << err.text;
  ASSERT_TRUE(activate({a, b}));
  TroxBuffer *buf = troxGetBuffer(a, 1000, 1, &err);
  ASSERT_NE(buf, nullptr) << err.text;
  const char *texts[] = {"first", "second", "third"};
  for (int i = 0; i < 3; ++i) {
    memcpy(buf->data, texts[i], strlen(texts[i]));
    buf->length = uint32_t(strlen(texts[i]));
    if (i < 2) {
      buf = troxPackBuffer(a, buf, &err);
      ASSERT_NE(buf, nullptr) << err.text;
    }
  }
  int32_t w = 0, u = 0;
  ASSERT_EQ(troxWrite(a, buf, 0, 0, &w, &u, &err), 0) << err.text;
  EXPECT_EQ(readMessages(b, 3), (std::vector<std::string>{"first", "second", "third"}));
  // A packed buffer above the fragment size is refused.
  EXPECT_EQ(troxGetBuffer(a, 2986, 1, &err), nullptr);
}

// A publisher that only writes once it is active (activated through the one
// subscriber there was), and subscribers that come later: a flush or write
// takes up what waits for the publisher (a new node's status, a join), joins
// those nodes ahead of the data and leaves everything else to the reads.
// Every subscriber reads every message in order, with no loss. Before, the
// publisher never joined a later subscriber, which dropped all its messages.
TEST_F(FenlChannels, APublisherThatOnlyWritesJoinsSubscribersThatComeLater) {
  TroxError err{};
  TroxChannel *p = add(connectTo(endpoint(10), 1, false, &err));
  TroxChannel *s1 = add(connectTo(endpoint(10), 1, false, &err));
  ASSERT_TRUE(p && s1) << err.text;
  ASSERT_TRUE(activate({p, s1}));
  std::vector<TroxChannel *> subs{s1};
  // A later subscriber: active through the ones before it (which read);
  // then until the publisher's engine has heard it, its status waiting.
  auto later = [&]() -> TroxChannel * {
    TroxChannel *s = add(connectTo(endpoint(10), 1, false, &err));
    if (!s) return nullptr;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t engine = 0;
    while (std::chrono::steady_clock::now() < end &&
           (s->state != TROX_CH_STATE_ACTIVE || engine < subs.size() + 1)) {
      TroxInProgInfo info{};
      TroxError e{};
      if (s->state == TROX_CH_STATE_INITIALIZING) troxInitChannel(s, &info, &e);
      for (TroxChannel *o : subs) {
        int32_t ret = 0;
        troxRead(o, &ret, &e);
      }
      troxFENLNodeCounts(p, nullptr, &engine);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    subs.push_back(s);
    return s->state == TROX_CH_STATE_ACTIVE && engine >= subs.size() ? s : nullptr;
  };
  ASSERT_NE(later(), nullptr);
  uint32_t nodes = 0;
  ASSERT_EQ(troxFENLNodeCounts(p, &nodes, nullptr), 0);
  EXPECT_EQ(nodes, 1u);  // the publisher has read nothing since
  ASSERT_EQ(troxFlush(p, &err), 0) << err.text;
  ASSERT_EQ(troxFENLNodeCounts(p, &nodes, nullptr), 0);
  EXPECT_EQ(nodes, 2u);  // the flush took up the new node's status
  ASSERT_NE(later(), nullptr);
  const uint32_t count = 300;
  for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(writeMessage(p, "m " + std::to_string(i)), 0);
  ASSERT_EQ(troxFlush(p, &err), 0) << err.text;
  for (size_t k = 0; k < subs.size(); ++k) {
    std::vector<int32_t> others;
    const std::vector<std::string> got = readMessages(subs[k], count, &others);
    ASSERT_EQ(got.size(), size_t(count)) << "subscriber " << k;
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(got[i], "m " + std::to_string(i)) << k;
    EXPECT_TRUE(others.empty()) << "subscriber " << k << ": " << others[0];
  }
  // The publisher's reads get what was left for them (its subscribers'
  // joins): nothing for the application, no failure.
  for (int32_t ret = TROX_RET_READ_PING; ret != TROX_RET_READ_WOULD_BLOCK;) {
    TroxError e{};
    EXPECT_EQ(troxRead(p, &ret, &e), nullptr);
    ASSERT_TRUE(ret == TROX_RET_READ_PING || ret == TROX_RET_READ_WOULD_BLOCK) << ret << e.text;
  }
  EXPECT_EQ(p->state, TROX_CH_STATE_ACTIVE);
}

// A publisher that only writes, whose activation read one batch holding a
// subscriber's join and, behind it, a later subscriber's status and join:
// the activation stops at the first join, and the first write takes up the
// rest of that batch ahead of its data, so the publisher joins the later
// subscriber too. Both read every message, no loss. Before, a write took up
// only what the engine still held: the later subscriber was never joined
// and dropped the data (a loss once its own join was repeated).
TEST_F(FenlChannels, APublisherActivatedByOneOfTwoWaitingJoinsJoinsBoth) {
  // No join is repeated within the test: the second subscriber's first join
  // is the only one the publisher gets.
  troxFENLSetRejoinInterval(600000);
  struct Restore {
    ~Restore() { troxFENLSetRejoinInterval(0); }
  } restore;
  TroxError err{};
  TroxChannel *s1 = add(connectTo(endpoint(13), 1, false, &err));
  TroxChannel *p = add(connectTo(endpoint(13), 1, false, &err));
  ASSERT_TRUE(s1 && p) << err.text;
  // Packets waiting for the publisher's channel (it reads nothing yet).
  auto waiting = [&] {
    TroxChannelInfo info{};
    TroxError e{};
    return p->channelFuncs->channelInfo(p, &info, &e) == 0 ? info.numInputBuffers : -1;
  };
  // A subscriber starting reads until it has taken in the nodes there are
  // (the publisher among them: its join to the publisher sent).
  auto takesIn = [&](TroxChannel *s, uint32_t nodes) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint32_t n = 0;
    while (troxFENLNodeCounts(s, &n, nullptr) == 0 && n < nodes &&
           std::chrono::steady_clock::now() < end) {
      TroxInProgInfo info{};
      TroxError e{};
      troxInitChannel(s, &info, &e);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return n == nodes;
  };
  ASSERT_TRUE(takesIn(s1, 1));
  TroxChannel *s2 = add(connectTo(endpoint(13), 1, false, &err));
  ASSERT_NE(s2, nullptr) << err.text;
  ASSERT_TRUE(takesIn(s2, 2));
  // For the publisher: the first subscriber's status and join, then the
  // second one's status and joins (to the publisher and the first).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waiting() < 5 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(waiting(), 5);
  ASSERT_TRUE(activate({p}));
  // The subscribers active (the first joined by the publisher, the second by
  // the first, which reads); the publisher reads nothing.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((s1->state != TROX_CH_STATE_ACTIVE || s2->state != TROX_CH_STATE_ACTIVE) &&
         std::chrono::steady_clock::now() < limit) {
    for (TroxChannel *s : {s1, s2}) {
      TroxInProgInfo info{};
      TroxError e{};
      int32_t ret = 0;
      if (s->state == TROX_CH_STATE_ACTIVE)
        troxRead(s, &ret, &e);
      else
        troxInitChannel(s, &info, &e);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(s1->state, TROX_CH_STATE_ACTIVE);
  ASSERT_EQ(s2->state, TROX_CH_STATE_ACTIVE);
  const uint32_t count = 100;
  for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(writeMessage(p, "m " + std::to_string(i)), 0);
  ASSERT_EQ(troxFlush(p, &err), 0) << err.text;
  for (TroxChannel *s : {s1, s2}) {
    std::vector<int32_t> others;
    const std::vector<std::string> got = readMessages(s, count, &others);
    ASSERT_EQ(got.size(), size_t(count)) << (s == s1 ? "first" : "second");
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(got[i], "m " + std::to_string(i));
    EXPECT_TRUE(others.empty()) << others[0];
  }
}

// A writer that only writes, at a rate, closed and connected again on the
// same ports while its two subscribers stay (each the other's peer): the
// subscribers meet the new writer and read its messages, any missing one
// after a loss they read. Before, a subscriber that the writer had not read
// the join of (or had not heard of) dropped every message of it.
TEST_F(FenlChannels, AWriterThatOnlyWritesRestartedOnItsPortsIsHeard) {
  troxFENLSetRejoinInterval(200);
  struct Restore {
    ~Restore() { troxFENLSetRejoinInterval(0); }
  } restore;
  TroxError err{};
  const Endpoint at = endpoint(11);
  TroxChannel *s1 = add(connectTo(endpoint(11), 1, false, &err));
  TroxChannel *s2 = add(connectTo(endpoint(11), 1, false, &err));
  ASSERT_TRUE(s1 && s2) << err.text;
  ASSERT_TRUE(activate({s1, s2}));
  const std::vector<TroxChannel *> subs{s1, s2};
  std::map<TroxChannel *, std::vector<std::string>> got;
  // One pass: a handshake step of the writer while it connects, then every
  // read of the subscribers until none waits; losses read are kept as "loss".
  auto round = [&](TroxChannel *w) {
    TroxError e{};
    if (w && w->state == TROX_CH_STATE_INITIALIZING) {
      TroxInProgInfo info{};
      troxInitChannel(w, &info, &e);
    }
    for (TroxChannel *c : subs) {
      for (int32_t ret = 1; ret != TROX_RET_READ_WOULD_BLOCK && c->state == TROX_CH_STATE_ACTIVE;) {
        TroxBuffer *b = troxRead(c, &ret, &e);
        if (b)
          got[c].emplace_back(b->data, b->length);
        else if (ret == -61 || ret == -62 || ret == -63)
          got[c].push_back("loss");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto until = [&](const std::function<bool()> &done, TroxChannel *w) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done() && std::chrono::steady_clock::now() < end) round(w);
    return done();
  };
  uint32_t seq = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run ? "restarted" : "first");
    TroxChannel *w = connectTo(at, 1, false, &err);
    ASSERT_NE(w, nullptr) << err.text;
    if (getenv("FENL_TEST_TRACE")) w->dumpFlags = s1->dumpFlags = s2->dumpFlags = 0xC0;
    ASSERT_TRUE(until([&] { return w->state == TROX_CH_STATE_ACTIVE; }, w));
    // Writes one message a pass (it never reads) until each subscriber read
    // 50 of this run.
    const uint32_t first = seq;
    auto readOfRun = [&](TroxChannel *c) {
      return std::count_if(got[c].begin(), got[c].end(), [&](const std::string &m) {
        return m != "loss" && atoll(m.c_str() + 2) >= int64_t(first);
      });
    };
    EXPECT_TRUE(until(
        [&] {
          if (writeMessage(w, "m " + std::to_string(seq)) == 0) ++seq;
          return readOfRun(s1) >= 50 && readOfRun(s2) >= 50;
        },
        nullptr));
    for (TroxChannel *c : subs) {
      // In order from the first message read on; a gap only after a loss.
      int64_t prev = -1;
      bool loss = false;
      for (const std::string &m : got[c]) {
        if (m == "loss") {
          loss = true;
          continue;
        }
        const int64_t n = atoll(m.c_str() + 2);
        if (n < int64_t(first)) continue;
        if (prev >= 0) {
          EXPECT_GT(n, prev) << m;
          if (n != prev + 1) EXPECT_TRUE(loss) << m << " after m " << prev << " without a loss";
        }
        prev = n;
        loss = false;
      }
      got[c].clear();
    }
    troxCloseChannel(w, &err);
  }
}

// A thread reading the publisher's channel while another writes to it: a
// write takes nothing up while a read runs, and what one took up the reads
// get in order; the subscriber reads every message. (Under ThreadSanitizer
// in the thread tests.)
TEST_F(FenlChannels, WritesBesideReadsOfTheSameChannel) {
  TroxError err{};
  TroxChannel *p = add(connectTo(endpoint(12), 1, false, &err));
  TroxChannel *s1 = add(connectTo(endpoint(12), 1, false, &err));
  ASSERT_TRUE(p && s1) << err.text;
  ASSERT_TRUE(activate({p, s1}));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop.load()) {
      int32_t ret = 0;
      TroxError e{};
      if (troxRead(p, &ret, &e)) failures.fetch_add(1);  // the subscriber sends nothing
      if (ret == TROX_RET_READ_WOULD_BLOCK) {
        pollfd pf{p->socketId, POLLIN, 0};
        poll(&pf, 1, 2);
      } else if (ret != TROX_RET_READ_PING && ret != 1) {
        failures.fetch_add(1);
      }
    }
  });
  const uint32_t count = 300;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(writeMessage(p, "m " + std::to_string(i)), 0);
    if (i % 50 == 0) EXPECT_EQ(troxFlush(p, &err), 0);
  }
  std::vector<int32_t> others;
  const std::vector<std::string> got = readMessages(s1, count, &others);
  stop.store(true);
  reader.join();
  ASSERT_EQ(got.size(), size_t(count));
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(got[i], "m " + std::to_string(i));
  EXPECT_TRUE(others.empty());
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(FenlChannels, BlockingConnectAndRead) {
  TroxError err{};
  Endpoint ea = endpoint(3), eb = endpoint(3);
  TroxChannel *a = add(connectTo(ea, 0, false, &err));
  ASSERT_NE(a, nullptr) << err.text;
  // A reader on the first channel answers the join while the second waits,
  // and goes on reading once active until the second's connect returns: a
  // repeated join from the waiting side must still find it listening.
  std::atomic<bool> stop{false};
  std::thread helper([&] {
    while (!stop.load()) {
      TroxError e{};
      if (a->state != TROX_CH_STATE_ACTIVE) {
        TroxInProgInfo info{};
        if (troxInitChannel(a, &info, &e) < 0) break;
      } else {
        int32_t ret = 0;
        if (TroxBuffer *got = troxRead(a, &ret, &e)) troxReleaseBuffer(got, &e);
        if (a->state != TROX_CH_STATE_ACTIVE) break;
      }
      pollfd p{a->socketId, POLLIN, 0};
      poll(&p, 1, 20);
    }
  });
  TroxChannel *b = add(connectTo(eb, 0, true, &err));
  stop = true;
  helper.join();
  ASSERT_NE(b, nullptr) << err.text;
  EXPECT_EQ(b->state, TROX_CH_STATE_ACTIVE);
  ASSERT_TRUE(activate({a}));
  // While b's read waits, another thread writes on b itself (its channel
  // lock is free during the wait), then a writes to b.
  std::atomic<int32_t> fromB{-100};
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fromB = writeMessage(b, "from b");
    writeMessage(a, "late");
  });
  // The blocking read waits for it.
  int32_t ret = 0;
  TroxBuffer *got = nullptr;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!got && std::chrono::steady_clock::now() < end) {
    got = troxRead(b, &ret, &err);
    ASSERT_NE(ret, TROX_RET_READ_WOULD_BLOCK);
    ASSERT_GE(ret, TROX_RET_READ_PING) << err.text;
  }
  writer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got->data, got->length), "late");
  EXPECT_EQ(fromB.load(), 0);
}

TEST_F(FenlChannels, BlockingConnectGivesUpWithoutAPeer) {
  troxFENLSetConnectTimeout(300);
  TroxError err{};
  TroxChannel *a = connectTo(endpoint(4), 0, true, &err);
  troxFENLSetConnectTimeout(0);
  EXPECT_EQ(a, nullptr);
  EXPECT_NE(strstr(err.text, "troxConnect timed out waiting for a compatible node.\n"), nullptr)
      << err.text;
}

TEST_F(FenlChannels, AnotherProtocolTypeNeverActivates) {
  TroxError err{};
  TroxChannel *a = add(connectTo(endpoint(5), 0, false, &err));
  TroxChannel *b = add(connectTo(endpoint(5), 1, false, &err));
  ASSERT_TRUE(a && b) << err.text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    TroxInProgInfo info{};
    ASSERT_GE(troxInitChannel(a, &info, &err), 0) << err.text;
    ASSERT_GE(troxInitChannel(b, &info, &err), 0) << err.text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(a->state, TROX_CH_STATE_INITIALIZING);
  EXPECT_EQ(b->state, TROX_CH_STATE_INITIALIZING);
}

// The last peer going away ends an active channel: by a leave, or by
// falling silent (heartbeats shortened for the test).
TEST_F(FenlChannels, LastPeerGoneEndsTheChannel) {
  troxFENLSetHeartbeat(2, 1);
  struct Case {
    const char *what;
    bool leave;
    const char *text;
  } cases[] = {
      {"leave", true, "troxRead All nodes on network are now unavailable.  Connection is down. "},
      {"silence", false,
       "troxRead All nodes on network are now unavailable.  Connection is down. Multicast Status "
       "Msg 32768 "},
  };
  int k = 10;
  for (const Case &c : cases) {
    TroxError err{};
    TroxChannel *a = add(connectTo(endpoint(k), 0, false, &err));
    TroxChannel *b = connectTo(endpoint(k), 0, false, &err);
    ++k;
    ASSERT_TRUE(a && b) << err.text;
    ASSERT_TRUE(activate({a, b})) << c.what;
    if (c.leave) {
      // The buffer's data header made a leave (02 04): what a peer sends
      // before it shuts its context down.
      TroxBuffer *buf = troxGetBuffer(b, 1, 0, &err);
      ASSERT_NE(buf, nullptr);
      buf->data[-1] = 0x04;
      buf->length = 1;
      int32_t w = 0, u = 0;
      ASSERT_EQ(troxWrite(b, buf, 0, 0, &w, &u, &err), 0) << err.text;
    }
    // A buffer still held when the channel shuts down is released after it.
    TroxBuffer *held = troxGetBuffer(a, 10, 0, &err);
    ASSERT_NE(held, nullptr) << err.text;
    troxCloseChannel(b, &err);
    int32_t ret = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (a->state == TROX_CH_STATE_ACTIVE && std::chrono::steady_clock::now() < end) {
      err = TroxError{};
      troxRead(a, &ret, &err);
      if (ret == TROX_RET_READ_WOULD_BLOCK) {
        pollfd p{a->socketId, POLLIN, 0};
        poll(&p, 1, 50);
      }
    }
    EXPECT_EQ(a->state, TROX_CH_STATE_CLOSED) << c.what;
    EXPECT_EQ(ret, -1) << c.what;
    EXPECT_NE(strstr(err.text, c.text), nullptr) << c.what << ": " << err.text;
    // Reads are refused from now on; closing still frees everything.
    EXPECT_EQ(troxRead(a, &ret, &err), nullptr);
    EXPECT_EQ(troxReleaseBuffer(held, &err), 0);
  }
  troxFENLSetHeartbeat(0, 0);
}

// A reader that stops reading while messages arrive overflows its engine
// queue (limit lowered for the test); once it reads again it hears of the
// loss as a -62 read, after the messages that were kept. The engine reports
// the overflow at its next tick, often after the reader has emptied the
// queue: the reader, waiting on its pipe alone, must be woken for it.
TEST_F(FenlChannels, PausedReaderGetsOverflowStatus) {
  troxFENLSetInboundLimit(20);
  TroxError err{};
  TroxChannel *a = add(connectTo(endpoint(20), 0, false, &err));
  TroxChannel *b = add(connectTo(endpoint(20), 0, false, &err));
  troxFENLSetInboundLimit(0);
  ASSERT_TRUE(a && b) << err.text;
  ASSERT_TRUE(activate({a, b}));
  const int sent = 100;
  TroxChannelInfo before{};
  ASSERT_EQ(troxGetChannelInfo(b, &before, &err), 0);
  for (int i = 0; i < sent; ++i) ASSERT_EQ(writeMessage(a, "m" + std::to_string(i)), 0);
  // b reads again as soon as its engine has taken every packet (the queue
  // has overflowed by then), before or after the engine's next tick
  // (100 ms).
  for (int i = 0; i < 1000; ++i) {
    TroxChannelInfo now{};
    ASSERT_EQ(troxGetChannelInfo(b, &now, &err), 0);
    if (now.mcastRcvd - before.mcastRcvd >= uint64_t(sent)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int got = 0, overflow = 0;
  std::vector<int32_t> others;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && !overflow) {
    int32_t ret = 0;
    err = TroxError{};
    if (troxRead(b, &ret, &err)) {
      ++got;
      continue;
    }
    if (ret == -62) {
      ++overflow;
      EXPECT_NE(strstr(err.text,
                       "troxRead Application is reading too slowly. Message loss may "
                       "have occurred. Multicast Status Msg 8 "),
                nullptr)
          << err.text;
    } else if (ret == TROX_RET_READ_WOULD_BLOCK) {
      // Only the pipe says when to read again.
      pollfd p{b->socketId, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) break;
    } else if (ret != TROX_RET_READ_PING) {
      others.push_back(ret);
    }
  }
  EXPECT_EQ(overflow, 1) << "messages read: " << got;
  EXPECT_LT(got, sent);
  EXPECT_TRUE(others.empty()) << others.size() << " first " << (others.empty() ? 0 : others[0]);
  EXPECT_EQ(b->state, TROX_CH_STATE_ACTIVE);
  TroxChannelInfo info{};
  ASSERT_EQ(troxGetChannelInfo(b, &info, &err), 0);
  EXPECT_EQ(info.gapsDetected, 1u);
}

// A host that sends from many header ports makes one engine node each; the
// engine keeps at most its most nodes (4 here), evicting the quiet ones
// without a status, and the channel's table follows it: it never holds more
// nodes than the engine, and once the strangers have gone silent and timed
// out it holds only the peer. The peer's messages still arrive.
TEST_F(FenlChannels, TheNodeTableHoldsOnlyNodesTheEngineHas) {
  troxFENLSetMaxNodes(4);
  troxFENLSetNodeCheckInterval(20);
  troxFENLSetHeartbeat(2, 1);
  TroxError err{};
  const Endpoint ea = endpoint(30);
  TroxChannel *a = add(connectTo(ea, 1, false, &err));
  TroxChannel *b = add(connectTo(endpoint(30), 1, false, &err));
  troxFENLSetMaxNodes(0);
  troxFENLSetNodeCheckInterval(0);
  troxFENLSetHeartbeat(0, 0);
  ASSERT_TRUE(a && b) << err.text;
  ASSERT_TRUE(activate({a, b}));
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const in_addr loop{htonl(INADDR_LOOPBACK)};
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loop, sizeof loop);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(atoi(ea.service.c_str())));
  inet_pton(AF_INET, ea.address.c_str(), &to.sin_addr);
  // A NULL as on the wire (broadcast flag), from header port `port`.
  auto null = [&](uint16_t port) {
    uint8_t d[20] = {83, 1, 4, 16, 0x5E, 0xED, 0, 1, 0, 0, 0, 1};
    d[12] = uint8_t(port >> 8);
    d[13] = uint8_t(port);
    d[19] = 1;
    sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  };
  uint32_t most = 0, worst = 0;  // engine nodes; table beyond the engine
  auto readFor = [&](int ms) {
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && a->state == TROX_CH_STATE_ACTIVE) {
      int32_t ret = 0;
      TroxError e{};
      if (TroxBuffer *buf = troxRead(a, &ret, &e)) got.emplace_back(buf->data, buf->length);
      uint32_t table = 0, engine = 0;
      EXPECT_EQ(troxFENLNodeCounts(a, &table, &engine), 0);
      most = std::max(most, engine);
      if (table > engine) worst = std::max(worst, table - engine);
      if (ret == TROX_RET_READ_WOULD_BLOCK) {
        pollfd p{a->socketId, POLLIN, 0};
        poll(&p, 1, 5);
      }
    }
    return got;
  };
  // 40 strangers in four bursts, each read in part before the next.
  for (int burst = 0; burst < 4; ++burst) {
    for (uint16_t i = 0; i < 10; ++i) null(uint16_t(61000 + burst * 10 + i));
    readFor(60);
  }
  ASSERT_EQ(writeMessage(b, "after"), 0);
  const std::vector<std::string> got = readFor(100);
  EXPECT_EQ(std::count(got.begin(), got.end(), std::string("after")), 1);
  EXPECT_EQ(most, 4u);
  EXPECT_EQ(worst, 0u) << "table nodes the engine no longer had";
  // Silent strangers time out (two heartbeat periods of 200 ms) while b's
  // heartbeats keep it: a holds b alone.
  uint32_t table = 0, engine = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && (table != 1 || engine != 1)) {
    readFor(50);
    int32_t ret = 0;
    troxRead(b, &ret, &err);
    ASSERT_EQ(troxFENLNodeCounts(a, &table, &engine), 0);
  }
  EXPECT_EQ(table, 1u);
  EXPECT_EQ(engine, 1u);
  EXPECT_EQ(a->state, TROX_CH_STATE_ACTIVE);
  close(fd);
}

TEST_F(FenlChannels, IoctlCodes) {
  TroxError err{};
  TroxChannel *a = add(connectTo(endpoint(7), 0, false, &err));
  ASSERT_NE(a, nullptr) << err.text;
  uint32_t flags = 0x40;
  EXPECT_EQ(troxIoctl(a, 6, &flags, &err), 0);
  EXPECT_EQ(a->dumpFlags, 0x40u);
  flags = 0;
  EXPECT_EQ(troxIoctl(a, 6, &flags, &err), 0);
  for (int code : {1, 2, 3, 4, 5, 7, 8, 9, 10})
    EXPECT_EQ(troxIoctl(a, code, &flags, &err), 0) << code;
  // Code 11 (and anything outside 1 to 10) is refused and leaves the debug
  // flags alone.
  flags = 0x20;
  EXPECT_EQ(troxIoctl(a, 6, &flags, &err), 0);
  for (int code : {11, 0, -1, 12, INT32_MIN, INT32_MAX}) {
    err = TroxError{};
    uint32_t other = 0x10;
    EXPECT_EQ(troxIoctl(a, code, &other, &err), -1) << code;
    EXPECT_EQ(err.errorId, -1) << code;
    const std::string want =
        "troxIoctl() Invalid TROX IOCtl Code (" + std::to_string(code) + ").\n";
    EXPECT_NE(strstr(err.text, want.c_str()), nullptr) << code << ": " << err.text;
    EXPECT_EQ(a->dumpFlags, 0x20u) << code;
  }
  // Nothing has arrived: a non-blocking read would block, and the pipe is
  // left empty.
  EXPECT_EQ(a->state, TROX_CH_STATE_INITIALIZING);
}

// The server entries, reached only through the registered server table of
// entry 2 (troxBind refuses connection type 4): bind opens a context on the
// group 235.1.1.2 and puts one byte into its pipe; accept takes it and hands
// out a channel that writes into the server's packets and never reads.
TEST_F(FenlChannels, ServerEntriesOfTheTable) {
  const TroxServerFuncs *table = troxServerFuncsAt(2);
  ASSERT_NE(table, nullptr);
  TroxError err{};
  for (const char *bad : {"0", "65536", "kmvs_trox_source", "12ab", ""}) {
    TroxServer *s = troxTakeServer();
    TroxBindOptions o{};
    o.serviceName = const_cast<char *>(bad);
    err = TroxError{};
    EXPECT_EQ(table->bind(s, &o, &err), -1) << bad;
    EXPECT_NE(strstr(err.text, "troxFENLBind invalid serviceName/port number.\n"), nullptr)
        << bad << ": " << err.text;
    EXPECT_EQ(err.errorId, -1);
    // Without a multicast record: accept and buffer usage fail.
    EXPECT_EQ(table->accept(s, nullptr, &err), nullptr);
    EXPECT_NE(strstr(err.text, "troxFENLAccept failed due to no FENL transport.\n"), nullptr)
        << err.text;
    EXPECT_EQ(table->bufferUsage(s, &err), -1);
    EXPECT_NE(strstr(err.text, "troxServerBufferUsage() No internal handle available to query "
                               "server information.\n"),
              nullptr)
        << err.text;
    troxReleaseServer(s);
  }
  TroxServer *s = troxTakeServer();
  int serverObject = 0, acceptObject = 0;
  TroxBindOptions o{};
  o.serviceName = const_cast<char *>(service.c_str());
  o.interfaceName = const_cast<char *>("127.0.0.1");
  o.userSpecObject = &serverObject;
  ASSERT_EQ(table->bind(s, &o, &err), 0) << err.text;
  EXPECT_EQ(s->state, 2);
  EXPECT_EQ(s->connectionType, TROX_CONN_RELIABLE_MCAST);
  EXPECT_EQ(s->userSpecObject, &serverObject);
  ASSERT_GE(s->socketId, 0);
  pollfd p{s->socketId, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);  // the bind's byte
  TroxServerInfo info{};
  EXPECT_EQ(table->serverInfo(s, &info, &err), 0);
  EXPECT_EQ(info.currentBufferUsage, 1);
  EXPECT_EQ(info.peakBufferUsage, 1);
  EXPECT_GE(table->bufferUsage(s, &err), 0) << err.text;
  TroxAcceptOptions ao{};
  ao.userSpecObject = &acceptObject;
  TroxChannel *c = table->accept(s, &ao, &err);
  ASSERT_NE(c, nullptr) << err.text;
  EXPECT_EQ(c->state, TROX_CH_STATE_ACTIVE);
  EXPECT_EQ(c->socketId, s->socketId + 1);
  EXPECT_EQ(c->connectionType, TROX_CONN_RELIABLE_MCAST);
  EXPECT_EQ(c->maxFragmentSize, 2985u);
  EXPECT_EQ(c->pingTimeout, 30u);
  EXPECT_EQ(c->majorVersion, 14);
  EXPECT_EQ(c->minorVersion, 0);
  EXPECT_EQ(c->protocolType, 0);
  EXPECT_EQ(c->userSpecObject, &acceptObject);
  EXPECT_EQ(c->channelFuncs, troxChannelFuncsAt(2));
  // The pipe's byte is taken: a second accept finds none.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(table->accept(s, &ao, &err), nullptr);
  EXPECT_NE(strstr(err.text, "troxFENLAccept unable to read byte from pipe.\n"), nullptr)
      << err.text;
  // Every read fails; buffers come from the server's context; writes fail
  // for lack of transport info.
  for (int i = 0; i < 2; ++i) {
    int32_t ret = 0;
    err = TroxError{};
    EXPECT_EQ(troxRead(c, &ret, &err), nullptr);
    EXPECT_EQ(ret, -1);
    EXPECT_NE(strstr(err.text, "Attempting to read from unidirectional FENL server.\n"), nullptr)
        << err.text;
    EXPECT_EQ(strncmp(err.text, "<Trox/Impl/troxFENLTransportImpl.cpp:", 37), 0) << err.text;
  }
  // The engine's own packets come and go: 50 held buffers show.
  std::vector<TroxBuffer *> held;
  for (int i = 0; i < 50; ++i) {
    held.push_back(troxGetBuffer(c, 100, 0, &err));
    ASSERT_NE(held.back(), nullptr) << err.text;
  }
  EXPECT_GE(table->bufferUsage(s, &err), 50);
  EXPECT_GE(troxBufferUsage(c, &err), 50);
  for (TroxBuffer *h : held) EXPECT_EQ(troxReleaseBuffer(h, &err), 0);
  EXPECT_LT(table->bufferUsage(s, &err), 50);
  TroxBuffer *b = troxGetBuffer(c, 100, 0, &err);
  ASSERT_NE(b, nullptr) << err.text;
  memcpy(b->data, "hello", 5);
  b->length = 5;
  int32_t w = 0, u = 0;
  EXPECT_EQ(troxWrite(c, b, 0, 0, &w, &u, &err), -1);
  EXPECT_NE(strstr(err.text, "troxWrite Channel does not have necessary transport info "),
            nullptr)
      << err.text;
  EXPECT_EQ(troxReleaseBuffer(b, &err), 0);
  // The server's context outlives the server's release while a channel
  // accepted from it is open.
  troxReleaseServer(s);
  b = troxGetBuffer(c, 10, 0, &err);
  ASSERT_NE(b, nullptr) << err.text;
  EXPECT_EQ(troxReleaseBuffer(b, &err), 0);
  EXPECT_EQ(troxCloseChannel(c, &err), 0);
}

TEST_F(FenlChannels, ConnectArgumentChecks) {
  struct Case {
    const char *what;
    const char *address, *service, *unicast, *iface;
    const char *text;
  } cases[] = {
      {"no address", nullptr, "14002", "14003", nullptr,
       "troxConnect(): "
       "opts->connectionInfo.unified.address/opts->connectionInfo.segmented.recvAddress is NULL"},
      {"no service", "239.1.1.1", nullptr, "14003", nullptr,
       "troxConnect(): opts->connectionInfo.unified.serviceName is NULL"},
      {"no unicast", "239.1.1.1", "14002", nullptr, nullptr,
       "opts->connectionInfo.unified.unicastServiceName/"
       "opts->connectionInfo.segmented.unicastServiceName is NULL"},
      {"service 0", "239.1.1.1", "0", "14003", nullptr, "troxConnect invalid serviceName.\n"},
      {"service 65536", "239.1.1.1", "65536", "14003", nullptr,
       "troxConnect invalid serviceName.\n"},
      {"unknown service", "239.1.1.1", "no-such-service-name", "14003", nullptr,
       "troxConnect invalid serviceName.\n"},
      {"bad unicast", "239.1.1.1", "14002", "0", nullptr,
       "troxConnect invalid unicastServiceName.\n"},
      {"bad address", "no.such.host.invalid", "14002", "14003", nullptr,
       "troxConnect invalid address passed in.\n"},
  };
  for (const Case &k : cases) {
    TroxConnectOptions o{};
    o.connectionType = TROX_CONN_RELIABLE_MCAST;
    o.connectionInfo.unified.address = const_cast<char *>(k.address);
    o.connectionInfo.unified.serviceName = const_cast<char *>(k.service);
    o.connectionInfo.unified.unicastServiceName = const_cast<char *>(k.unicast);
    o.connectionInfo.unified.interfaceName = const_cast<char *>(k.iface);
    TroxError err{};
    EXPECT_EQ(troxConnect(&o, &err), nullptr) << k.what;
    EXPECT_NE(strstr(err.text, k.text), nullptr) << k.what << ": " << err.text;
    EXPECT_EQ(err.errorId, -1) << k.what;
  }
}

}  // namespace
