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
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../tools/fenlpeer/tests/netns_fixture.h"
#include "../../../../tools/fenlpeer/tests/netns_rig.h"
#include "../../../../tools/fenlpeer/tests/peer_process.h"

namespace {

using fenlpeer_test::nodeAddress;
using fenlpeer_test::Process;
using fenlpeer_test::Rig;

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
      // A failure found before the channel ended says more than its end.
      if (r.problem.empty()) r.problem = l;
    }
  }
  return r;
}

class FenlChannelNetns : public fenlpeer_test::NetnsTest {
 protected:
  // An nftables match of the channel datagrams from the writer (node 0)
  // that also match more.
  static std::string fromWriter(const std::string &more) {
    return "ip saddr " + nodeAddress(0) + " udp dport " + std::to_string(kChannelPort) + "-" +
           std::to_string(kChannelUnicast) + " " + more;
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
    Process lossy(channel(rig, 1, "read", {}));
    Process clean(channel(rig, 2, "read", {}));
    Process strict(channel(rig, 3, "read", {"-disconnect"}));
    std::string l;
    ASSERT_TRUE(lossy.line(&l, 30000) && l == "started") << l;
    ASSERT_TRUE(clean.line(&l, 30000) && l == "started") << l;
    ASSERT_TRUE(strict.line(&l, 30000) && l == "started") << l;
    Process writer(
        channel(rig, 0, "write",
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

// Waits for a reader's "started" and "ready" lines (active: another node
// joined it).
void startedAndReady(Process &p) {
  std::string l;
  ASSERT_TRUE(p.line(&l, 30000) && l == "started") << l;
  ASSERT_TRUE(p.line(&l, 30000) && l == "ready") << l;
}

// A reader already active (through the other reader) loses exactly the
// writer's first two DATA packets, its joins to the two readers. Its engine
// has the writer's first number from the writer's NULL: it asks for both
// again, and the reader reads every message. When every resend is lost too,
// the writer answers the reader's own join (it had not marked the reader
// joined): the reader reads every message, or, when the writer's first
// messages came first, reads their loss before them. Before, the reader's engine started the
// writer's stream at the next DATA: the lost ones were never asked for, the
// writer stayed not joined, and its first messages were dropped without a
// report.
TEST_F(FenlChannelNetns, WritersFirstTwoDataLostAtAnActiveReader) {
  const uint32_t count = 200;
  struct Case {
    const char *what, *match;
  } cases[] = {{"sent once", "@th,72,8 & 0x2 == 0 "}, {"and every resend", ""}};
  for (const Case &k : cases) {
    Rig rig(3);
    ASSERT_EQ(rig.build(), "");
    // Type 1 (DATA), numbers 0 and 1; "sent once": flag 2 (a resend's) clear.
    ASSERT_EQ(rig.drop(1, fromWriter(std::string(k.match) + "@th,80,8 1 @th,128,32 0-1")), "");
    Process lossy(channel(rig, 1, "read", {}));
    Process clean(channel(rig, 2, "read", {}));
    startedAndReady(lossy);
    startedAndReady(clean);
    Process writer(channel(rig, 0, "write",
                           {"-count", std::to_string(count), "-rate", "100", "-settle", "1000"}));
    const auto lines = fenlpeer_test::collect({&lossy, &clean, &writer}, 60000);
    EXPECT_EQ(lossy.wait(10000), 0) << k.what;
    EXPECT_EQ(clean.wait(10000), 0) << k.what;
    EXPECT_EQ(writer.wait(10000), 0) << k.what;
    const Report r = check(lines[0], count), c = check(lines[1], count);
    EXPECT_TRUE(r.ordered && r.lossFirst && r.end) << k.what << ": " << r.problem;
    EXPECT_EQ(r.messages + r.missing, count) << k.what;
    EXPECT_EQ(r.gaps, (long long)r.losses) << k.what;
    if (k.match[0]) EXPECT_EQ(r.messages, count) << k.what << ": " << r.problem;
    // The writer answers the reader's join, which the reader then reads
    // before the writer's data: it loses nothing, or reads a loss first.
    else EXPECT_TRUE(r.messages == count || (r.losses >= 1 && r.messages > 0)) << k.what;
    EXPECT_EQ(c.messages, count) << k.what << ": " << c.problem;
    EXPECT_EQ(c.losses, 0u) << k.what;
    printf("%s: lossy reader %u delivered, %u losses\n", k.what, r.messages, r.losses);
  }
}

// A writer killed mid-stream and started again on the same address and
// ports, with 5 % loss and a lost message on one reader's leg: each reader
// reads the old run's
// messages in order (a gap only after a reported loss), then the new run's
// from its first one, never an old message after a new one. Before, the
// reader that held messages of the old run when it ended delivered them
// after the new run's join and then dropped the whole new run as stale,
// without a report.
TEST_F(FenlChannelNetns, AWriterRestartedMidStreamIsHeard) {
  const uint32_t first = 100000, count = 200;
  Rig rig(3);
  ASSERT_EQ(rig.build(), "");
  ASSERT_EQ(rig.loss(1, 5), "");
  // The old run's message 190, sent and resent, at the lossy reader: it
  // waits for it, holding the messages after it, when the writer is killed
  // (the packed message, u16 length and u32 hash number, follows the 16
  // bytes of the header, then the channel's data header 02 00 and the
  // message, which starts with its number).
  ASSERT_EQ(rig.drop(1, fromWriter("@th,80,8 1 @th,240,16 0x0200 @th,256,32 190")), "");
  Process lossy(channel(rig, 1, "read", {}));
  Process clean(channel(rig, 2, "read", {}));
  startedAndReady(lossy);
  startedAndReady(clean);
  std::vector<std::string> got[2];
  {
    Process old(channel(rig, 0, "write", {"-count", "100000", "-rate", "300", "-settle", "1000"}));
    // Killed once the clean reader has read 200 of its messages.
    std::string l;
    while (clean.line(&l, 30000)) {
      got[1].push_back(l);
      if (l == "m 200") break;
    }
    ASSERT_EQ(got[1].back(), "m 200");
    old.signal(SIGKILL);
    old.wait(10000);
  }
  Process writer(channel(rig, 0, "write",
                         {"-first", std::to_string(first), "-count", std::to_string(count),
                          "-rate", "300", "-settle", "1000"}));
  const auto lines = fenlpeer_test::collect({&lossy, &clean, &writer}, 60000);
  got[0] = lines[0];
  got[1].insert(got[1].end(), lines[1].begin(), lines[1].end());
  EXPECT_EQ(lossy.wait(10000), 0);
  EXPECT_EQ(clean.wait(10000), 0);
  EXPECT_EQ(writer.wait(10000), 0);
  for (int i : {0, 1}) {
    // The old run's lines, then the new run's (numbered from first).
    std::vector<std::string> oldRun, newRun;
    bool inNew = false;
    for (const std::string &x : got[i]) {
      unsigned seq = 0;
      if (sscanf(x.c_str(), "m %u", &seq) == 1 && seq >= first && seq != 0xFFFFFFFFu) inNew = true;
      if (!inNew) {
        oldRun.push_back(x);
        continue;
      }
      if (sscanf(x.c_str(), "m %u", &seq) == 1 || sscanf(x.c_str(), "bad %u", &seq) == 1) {
        EXPECT_GE(seq, first) << "reader " << i << ": the old run's " << x << " after the new run's";
        seq -= first;
        newRun.push_back(x.substr(0, x.find(' ')) + " " + std::to_string(seq));
      } else {
        newRun.push_back(x);
      }
    }
    // Where the old run was cut, its last messages may be missing.
    oldRun.push_back("end");
    const Report o = check(oldRun, 0);
    EXPECT_TRUE(o.ordered && o.lossFirst && !o.bad) << "reader " << i << ": " << o.problem;
    const Report n = check(newRun, count);
    EXPECT_EQ(n.messages + n.missing, count) << "reader " << i << ": " << n.problem;
    EXPECT_TRUE(n.ordered && n.lossFirst && n.end && !n.bad) << "reader " << i << ": " << n.problem;
    if (i == 1) EXPECT_EQ(n.messages, count) << n.problem;
    printf("reader %d: old run %u messages, %u losses; new run %u of %u, %u losses\n", i,
           o.messages, o.losses, n.messages, count, n.losses);
  }
}

// An idle writer's heartbeats (shortened: one every 5 full ticks once idle
// for 10; a node silent for 18 full ticks times out) lost at the reader,
// one and later two in a row: the reader's channel stays up. Once the
// writer is gone (closed: no leave), the reader's channel ends by its
// heartbeat time-out, once. Before, an idle writer heartbeated every 10
// full ticks, and one lost heartbeat left 20 silent full ticks: the reader's
// channel ended while the writer was still there.
TEST_F(FenlChannelNetns, AnIdleWritersLostHeartbeatsKeepTheChannelUp) {
  Rig rig(2);
  ASSERT_EQ(rig.build(), "");
  // The writer's fourth, seventh and eighth heartbeats (type 7) at the
  // reader (NULLs follow data after 4, 12 and 24 full ticks).
  ASSERT_EQ(rig.drop(1, fromWriter("@th,80,8 7 numgen inc mod 100000 { 3, 6, 7 }")), "");
  const std::vector<std::string> hb = {"-heartbeat", "5,2"};
  std::vector<std::string> r = {"-stay"};
  r.insert(r.end(), hb.begin(), hb.end());
  Process reader(channel(rig, 1, "read", r));
  std::string l;
  ASSERT_TRUE(reader.line(&l, 30000) && l == "started") << l;
  std::vector<std::string> w = {"-count", "3", "-rate", "20", "-settle", "500", "-linger", "6000"};
  w.insert(w.end(), hb.begin(), hb.end());
  Process writer(channel(rig, 0, "write", w));
  std::vector<std::string> got;
  bool writerGone = false, downWhileWriterUp = false;
  while (reader.line(&l, 30000)) {
    got.push_back(l);
    if (l.rfind("down", 0) == 0) {
      writerGone = !writer.pump();
      downWhileWriterUp = !writerGone;
      break;
    }
  }
  EXPECT_EQ(reader.wait(10000), 2);
  EXPECT_EQ(writer.wait(10000), 0);
  EXPECT_FALSE(downWhileWriterUp) << (got.empty() ? "" : got.back());
  const Report rep = check(got, 3);
  EXPECT_EQ(rep.messages, 3u) << rep.problem;
  EXPECT_EQ(rep.losses, 0u);
  EXPECT_TRUE(rep.end);
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().find("Connection is down. Multicast Status Msg 32768 "), std::string::npos)
      << got.back();
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string &x) { return x.rfind("down", 0) == 0; }),
            1);
}

// A reader whose process is stopped past the heartbeat time-out (shortened:
// 12 full ticks) while a point-to-point stream to it flows, then continued:
// the writer times it out and hears it again, and the reader gets every
// message in order or a loss reported before the next. The other reader
// keeps the writer's channel up.
TEST_F(FenlChannelNetns, AReaderStoppedPastItsTimeOutLosesNothingUnreported) {
  Rig rig(3);
  ASSERT_EQ(rig.build(), "");
  // The writer times a reader out after 12 silent full ticks; the readers
  // heartbeat every full tick once idle for 10 and wait 22, longer than the
  // 16 ticks their clock catches up on after the stop.
  const std::vector<std::string> hb = {"-heartbeat", "3,2"};
  const std::vector<std::string> r = {"-heartbeat", "1,10"};
  Process stopped(channel(rig, 1, "read", r));
  Process other(channel(rig, 2, "read", r));
  std::string l;
  ASSERT_TRUE(stopped.line(&l, 30000) && l == "started") << l;
  ASSERT_TRUE(other.line(&l, 30000) && l == "started") << l;
  const uint32_t count = 250;
  std::vector<std::string> w = {"-count", std::to_string(count), "-rate", "50",
                                "-settle", "1000", "-targeted", nodeAddress(1)};
  w.insert(w.end(), hb.begin(), hb.end());
  Process writer(channel(rig, 0, "write", w));
  std::vector<std::string> got;
  bool paused = false;
  while (stopped.line(&l, 30000)) {
    got.push_back(l);
    if (!paused && l.rfind("m 40", 0) == 0) {
      // Stopped for 1.6 s, past the writer's time-out of it (1.2 s).
      paused = true;
      stopped.signal(SIGSTOP);
      usleep(1600000);
      stopped.signal(SIGCONT);
    }
    if (l == "end" || l.rfind("down", 0) == 0) break;
  }
  EXPECT_TRUE(paused);
  EXPECT_EQ(writer.wait(30000), 0);
  stopped.wait(10000);
  other.wait(10000);
  const Report rep = check(got, count);
  EXPECT_TRUE(rep.end) << (got.empty() ? "" : got.back());
  EXPECT_TRUE(rep.ordered) << rep.problem;
  EXPECT_TRUE(rep.lossFirst) << rep.problem;
  EXPECT_FALSE(rep.bad);
}

// Two channels of processes in namespaces activate, one blocking and one not
// (in turn the writer and the reader), and carry messages of every size up to
// 1 MiB; a channel of another protocolType beside them never activates; of
// two messages targeted at a reader's address, the one at its port arrives and
// the one at another port is dropped.
TEST_F(FenlChannelNetns, BlockingAndNonBlockingChannelsUpTo1MiB) {
  constexpr uint32_t kAimed = 0xFFFFFFFDu, kStray = 0xFFFFFFFEu;
  const std::vector<std::string> sizes = {"-sizes", "8,2985,2986,2987,200000,1048576"};
  const uint32_t count = 6;
  struct Case {
    bool writerBlocking, readerBlocking;
  } cases[] = {{false, true}, {true, false}};
  for (const Case &k : cases) {
    const std::string what = k.writerBlocking ? "blocking writer" : "blocking reader";
    Rig rig(4);
    ASSERT_EQ(rig.build(), "");
    std::vector<std::string> r1 = {};
    if (k.readerBlocking) r1.push_back("-blocking");
    Process reader(channel(rig, 1, "read", r1));
    Process plain(channel(rig, 2, "read", {}));
    Process other(channel(rig, 3, "read", {"-protocol", "2", "-activate", "5000"}));
    std::string l;
    // A blocking connect returns once the writer has joined.
    if (!k.readerBlocking) ASSERT_TRUE(reader.line(&l, 30000) && l == "started") << what << l;
    ASSERT_TRUE(plain.line(&l, 30000) && l == "started") << what << l;
    ASSERT_TRUE(other.line(&l, 30000) && l == "started") << what << l;
    std::vector<std::string> w = {"-count", std::to_string(count), "-rate", "10", "-settle", "1000",
                                  "-aim",   nodeAddress(1)};
    w.insert(w.end(), sizes.begin(), sizes.end());
    if (k.writerBlocking) w.push_back("-blocking");
    Process writer(channel(rig, 0, "write", w));
    auto lines = fenlpeer_test::collect({&reader, &plain, &writer, &other}, 60000);
    EXPECT_EQ(reader.wait(10000), 0) << what;
    EXPECT_EQ(plain.wait(10000), 0) << what;
    EXPECT_EQ(writer.wait(10000), 0) << what;
    EXPECT_EQ(other.wait(10000), 3) << what;
    ASSERT_FALSE(lines[2].empty()) << what;
    EXPECT_EQ(lines[2][0], "sent " + std::to_string(count)) << what;
    // The targeted messages: taken out before the numbered ones are checked.
    for (int i : {0, 1}) {
      std::vector<std::string> numbered;
      bool aimed = false, stray = false;
      for (const std::string &x : lines[i]) {
        if (x == "m " + std::to_string(kAimed))
          aimed = true;
        else if (x == "m " + std::to_string(kStray))
          stray = true;
        else
          numbered.push_back(x);
      }
      EXPECT_EQ(aimed, i == 0) << what << " reader " << i;
      EXPECT_FALSE(stray) << what << " reader " << i;
      const Report r = check(numbered, count);
      EXPECT_EQ(r.messages, count) << what << " reader " << i << ": " << r.problem;
      EXPECT_EQ(r.losses, 0u) << what << " reader " << i;
      EXPECT_FALSE(r.bad) << what << " reader " << i;
      EXPECT_TRUE(r.ordered && r.end) << what << " reader " << i << ": " << r.problem;
    }
    // The other protocol type: started, never active, nothing read.
    EXPECT_EQ(lines[3], (std::vector<std::string>{"inactive"})) << what;
  }
}

// A reader that stops reading for a while (its engine queue limit lowered)
// loses messages off the full queue and reads -62 after the ones kept; it
// goes on reading in order afterwards, and its gap count says so.
TEST_F(FenlChannelNetns, PausedReaderGetsOverflow) {
  Rig rig(2);
  ASSERT_EQ(rig.build(), "");
  Process reader(channel(rig, 1, "read", {"-inbound", "20", "-pause-at", "10", "-pause", "400"}));
  std::string l;
  ASSERT_TRUE(reader.line(&l, 30000) && l == "started") << l;
  const uint32_t count = 200;
  Process writer(
      channel(rig, 0, "write", {"-count", std::to_string(count), "-rate", "200", "-settle", "500"}));
  const auto lines = fenlpeer_test::collect({&reader, &writer}, 60000);
  EXPECT_EQ(reader.wait(10000), 0);
  EXPECT_EQ(writer.wait(10000), 0);
  uint32_t overflows = 0, others = 0;
  for (const std::string &x : lines[0]) {
    if (x == "loss -62 -62")
      ++overflows;
    else if (x.rfind("loss", 0) == 0)
      ++others;
  }
  const Report r = check(lines[0], count);
  EXPECT_GE(overflows, 1u);
  EXPECT_EQ(others, 0u);
  EXPECT_GT(r.missing, 0u);
  EXPECT_EQ(r.messages + r.missing, count);
  EXPECT_TRUE(r.ordered) << r.problem;
  EXPECT_FALSE(r.bad);
  EXPECT_TRUE(r.end);
  EXPECT_EQ(r.gaps, (long long)r.losses);
}

// The writer going away ends the reader's active channel: by a leave, or by
// falling silent (closed, or killed) with the heartbeats shortened.
TEST_F(FenlChannelNetns, LeaveOrSilenceEndsTheChannel) {
  const std::string down =
      "troxRead All nodes on network are now unavailable.  Connection is down. ";
  struct Case {
    const char *what;
    const char *how;   // "-leave", "close" or "kill"
    std::string text;  // what follows "Connection is down. "
  } cases[] = {{"leave", "-leave", ""},
               {"silence after close", "close", "Multicast Status Msg 32768 "},
               {"silence when killed", "kill", "Multicast Status Msg 32768 "}};
  for (const Case &k : cases) {
    Rig rig(2);
    ASSERT_EQ(rig.build(), "");
    const std::vector<std::string> hb = {"-heartbeat", "3,2"};
    std::vector<std::string> r = {"-stay"};
    r.insert(r.end(), hb.begin(), hb.end());
    Process reader(channel(rig, 1, "read", r));
    std::string l;
    ASSERT_TRUE(reader.line(&l, 30000) && l == "started") << k.what << l;
    std::vector<std::string> w = {"-count", "3", "-rate", "20", "-settle", "500"};
    w.insert(w.end(), hb.begin(), hb.end());
    const std::string how = k.how;
    if (how == "-leave") w.push_back(how);
    Process writer(channel(rig, 0, "write", w));
    std::vector<std::string> got;
    const uint64_t until = fenlpeer_test::nowMs() + 30000;
    while (reader.line(&l, until - std::min(until, fenlpeer_test::nowMs()))) {
      got.push_back(l);
      if (l == "end" && how == "kill") {
        // Gone without a word: no leave, no more heartbeats.
        writer.signal(SIGKILL);
      }
      if (l.rfind("down", 0) == 0) break;
    }
    writer.pump();
    EXPECT_EQ(reader.wait(10000), 2) << k.what;
    ASSERT_FALSE(got.empty()) << k.what;
    EXPECT_NE(std::find(got.begin(), got.end(), "end"), got.end()) << k.what;
    const std::string &last = got.back();
    const size_t at = last.find(down);
    ASSERT_NE(at, std::string::npos) << k.what << ": " << last;
    EXPECT_EQ(last.substr(at + down.size()), k.text) << k.what << ": " << last;
    if (how == "kill")
      writer.wait(10000);
    else
      EXPECT_EQ(writer.wait(10000), 0) << k.what;
  }
}

// A publisher (protocol type 0) writes a login request with a password and a
// directory; two peers answer the login and the publisher's application
// reads one merged refresh. A third peer that joins later gets the cached
// request, answers (its "SupportWimPost" 1 changes the merged refresh) and
// then gets the whole directory; when it leaves, the publisher reads the
// regenerated refresh. With every trace flag on, the password appears in no
// trace of the publisher.
TEST_F(FenlChannelNetns, LoginAndDirectoryReachPeersThatJoinLater) {
  const std::string password = "Pw-netns-7Qx31";
  Rig rig(4);
  ASSERT_EQ(rig.build(), "");
  Process early1(channel(rig, 1, "answer", {"-for", "20000"}));
  Process early2(channel(rig, 2, "answer", {"-for", "20000"}));
  std::string l;
  ASSERT_TRUE(early1.line(&l, 30000) && l == "started") << l;
  ASSERT_TRUE(early2.line(&l, 30000) && l == "started") << l;
  setenv("TROX_MCAST_TRACE", "0xFFFFFFFF", 1);
  Process publisher(channel(rig, 0, "publish",
                         {"-settle", "500", "-for", "20000", "-password", password}));
  unsetenv("TROX_MCAST_TRACE");
  // The publisher's lines: traces and its own reports.
  std::vector<std::string> pub;
  auto next = [&](const std::string &prefix, std::string *out) {
    const uint64_t end = fenlpeer_test::nowMs() + 15000;
    while (publisher.line(&l, end - std::min(end, fenlpeer_test::nowMs()))) {
      pub.push_back(l);
      if (l.rfind(prefix, 0) == 0) return *out = l, true;
    }
    return false;
  };
  std::string refresh;
  ASSERT_TRUE(next("refresh ", &refresh));
  EXPECT_EQ(refresh, "refresh 1 1 1 0");  // one answer to the request
  Process late(channel(rig, 3, "answer", {"-for", "2500", "-post", "1", "-leave"}));
  ASSERT_TRUE(next("refresh ", &refresh));
  EXPECT_EQ(refresh, "refresh 1 1 0 1");  // the late peer's posting
  ASSERT_TRUE(next("refresh ", &refresh));
  EXPECT_EQ(refresh, "refresh 1 1 0 0");  // regenerated once it left
  const std::vector<std::string> rest = publisher.rest(10000);
  pub.insert(pub.end(), rest.begin(), rest.end());
  EXPECT_EQ(publisher.wait(10000), 0);
  EXPECT_EQ(late.wait(10000), 0);
  early1.signal(SIGTERM);
  early2.signal(SIGTERM);
  const auto lines = fenlpeer_test::collect({&early1, &early2, &late}, 10000);
  early1.wait(5000);
  early2.wait(5000);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Each peer: the normalised request with the password, then (after its
    // answer) the whole directory, once.
    size_t request = lines[i].size(), directory = lines[i].size();
    int directories = 0;
    for (size_t k = 0; k < lines[i].size(); ++k) {
      const std::string &x = lines[i][k];
      if (x.rfind("request ", 0) == 0 && request == lines[i].size()) {
        request = k;
        EXPECT_NE(x.find("Password:16=" + password + ";"), std::string::npos) << i << ": " << x;
        EXPECT_NE(x.find("SingleOpen:4=0;AllowSuspectData:4=1;"), std::string::npos) << x;
      }
      if (x.rfind("directory ", 0) == 0) {
        ++directories;
        if (directory == lines[i].size()) directory = k;
        EXPECT_EQ(x, "directory 2 1,2") << i;
      }
    }
    EXPECT_LT(request, directory) << "peer " << i;
    EXPECT_EQ(directories, 1) << "peer " << i;
  }
  // Every trace flag was on at the publisher: traces were written, none
  // with the password.
  size_t traces = 0;
  for (const std::string &x : pub) {
    EXPECT_EQ(x.find(password), std::string::npos) << x;
    if (x.rfind("sending", 0) == 0) ++traces;
  }
  EXPECT_GT(traces, 0u);
}

// A publisher that only writes (it connects without blocking, steps its
// channel until one subscriber joined it, then calls nothing for 1.5 s and
// only gets buffers, writes and flushes): two subscribers active before it
// each read all its messages in order, no loss reported. Before, one of them
// often read none (its join never answered, the publisher's data dropped)
// and learnt of it only when its channel ended. TROX_NETNS_PUBLISH_RUNS
// runs (2 by default).
TEST_F(FenlChannelNetns, APublisherThatOnlyWritesReachesEverySubscriber) {
  const uint32_t runs = fenlpeer_test::envNumber("TROX_NETNS_PUBLISH_RUNS", 2), count = 300;
  for (uint32_t run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Rig rig(3);
    ASSERT_EQ(rig.build(), "");
    Process a(channel(rig, 1, "read", {}));
    Process b(channel(rig, 2, "read", {}));
    startedAndReady(a);
    startedAndReady(b);
    Process writer(channel(rig, 0, "write",
                           {"-publish-only", "-count", std::to_string(count), "-rate", "1000",
                            "-settle", "1500"}));
    const auto lines = fenlpeer_test::collect({&a, &b, &writer}, 60000);
    EXPECT_EQ(a.wait(10000), 0);
    EXPECT_EQ(b.wait(10000), 0);
    EXPECT_EQ(writer.wait(10000), 0);
    for (int i : {0, 1}) {
      const Report r = check(lines[i], count);
      EXPECT_EQ(r.messages, count) << "subscriber " << i << ": " << r.problem;
      EXPECT_EQ(r.losses, 0u) << "subscriber " << i;
      EXPECT_TRUE(r.ordered && r.end && !r.bad) << "subscriber " << i << ": " << r.problem;
    }
  }
}

// A publisher that only writes is killed and started again on the same
// ports; its one reader, on a fixed unicast port, reads its report
// ("down"), closes its channel and connects again on the same ports (its
// connect limit 5 s): it meets the new publisher and reads its messages.
// The new publisher starts at once (it joins the reader's previous channel
// while that still runs, within a rejoin interval of the reader's new
// join) or once the reader has read its report. Before, the new publisher,
// having joined the previous channel, took the new channel's join without
// answering it, and the reader never became active again.
TEST_F(FenlChannelNetns, AReaderBackOnItsPortMeetsARestartedPublisher) {
  const uint32_t first = 100000, count = 200;
  const std::vector<std::string> hb = {"-heartbeat", "3,2"};
  for (const bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce ? "restarted at once" : "restarted after the report");
    Rig rig(2);
    ASSERT_EQ(rig.build(), "");
    std::vector<std::string> r = {"-reconnect", "1", "-activate", "5000"};
    r.insert(r.end(), hb.begin(), hb.end());
    Process reader(channel(rig, 1, "read", r));
    std::string l;
    ASSERT_TRUE(reader.line(&l, 30000) && l == "started") << l;
    std::vector<std::string> got;
    {
      std::vector<std::string> w = {"-publish-only", "-count", "100000", "-rate", "200", "-settle", "500"};
      w.insert(w.end(), hb.begin(), hb.end());
      Process old(channel(rig, 0, "write", w));
      while (reader.line(&l, 30000)) {
        got.push_back(l);
        if (l == "m 50") break;
      }
      ASSERT_EQ(got.back(), "m 50");
      old.signal(SIGKILL);
      old.wait(10000);
    }
    if (!atOnce) {
      while (reader.line(&l, 30000)) {
        got.push_back(l);
        if (l.rfind("down", 0) == 0) break;
      }
      ASSERT_EQ(got.back().rfind("down", 0), 0u) << got.back();
    }
    std::vector<std::string> w = {"-publish-only", "-first", std::to_string(first), "-count",
                                  std::to_string(count), "-rate", "200", "-settle", "500"};
    w.insert(w.end(), hb.begin(), hb.end());
    Process writer(channel(rig, 0, "write", w));
    const auto lines = fenlpeer_test::collect({&reader, &writer}, 60000);
    got.insert(got.end(), lines[0].begin(), lines[0].end());
    EXPECT_EQ(reader.wait(10000), 0);
    EXPECT_EQ(writer.wait(10000), 0);
    // The old run's report, the new channel, then the new run's messages
    // from the first one read: in order, a gap only after a reported loss.
    const auto back = std::find(got.begin(), got.end(), "reconnected");
    ASSERT_NE(back, got.end());
    EXPECT_EQ((back - 1)->rfind("down", 0), 0u) << *(back - 1);
    ASSERT_NE(back + 1, got.end());
    EXPECT_EQ(*(back + 1), "ready");
    std::vector<std::string> newRun;
    uint32_t from = 0;
    for (auto it = back + 2; it != got.end(); ++it) {
      unsigned seq = 0;
      if (sscanf(it->c_str(), "m %u", &seq) == 1 && seq >= first) {
        if (newRun.empty()) from = seq - first;
        newRun.push_back("m " + std::to_string(seq - first - from));
      } else if (it->rfind("loss", 0) == 0 || *it == "end") {
        newRun.push_back(*it);
      }
    }
    const Report n = check(newRun, count - from);
    EXPECT_TRUE(n.ordered && n.lossFirst && n.end && !n.bad) << n.problem;
    EXPECT_GE(n.messages, count / 2) << n.problem;
    printf("%s: the reader read %u of the new run's %u from message %u, %u losses\n",
           atOnce ? "at once" : "after the report", n.messages, count, from, n.losses);
  }
}

}  // namespace
