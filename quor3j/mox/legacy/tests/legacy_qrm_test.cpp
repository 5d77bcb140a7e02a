// The feed handler link to the Qrm, the test playing Qrm: its messages are
// written byte by byte, what the link publishes is recorded, and the timer
// procedures are called directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_notify_int.h"
#include "mox/legacy/legacy_qrm_int.h"
#include "mox/session/MoxEvm.h"

namespace {

using Bytes = std::vector<unsigned char>;
// One recorded publish. The bytes are copied because checks run after the link has finished with
// its buffer.
struct Sent {
  ChanSel to;
  Bytes bytes;
};
std::vector<Sent> sent;
std::vector<ChanSel> subscribed;
int failPublish = 0;

// Takes the place of the real publish once installed with qrm_SetPublish. A nonzero failPublish
// returns 5 and records nothing.
int Publish(ChannelValue* cv, const unsigned char* bytes, unsigned length) {
  if (failPublish) return 5;
  sent.push_back({cv_Selector(cv), Bytes(bytes, bytes + length)});
  return 0;
}
// Copies the channel value into static storage, so the handle outlives the caller's buffer and
// needs no release. The slot comes from the number of subscriptions so far: the ninth within one
// test overwrites the first.
int Subscribe(MoxChannels*, ChannelValue* cv, void*, ChannelValue** handle) {
  static char copies[8][128];
  char* c = copies[subscribed.size() % 8];
  std::memcpy(c, cv, cv_Size(cv));
  subscribed.push_back(cv_Selector(cv));
  *handle = reinterpret_cast<ChannelValue*>(c);
  return 0;
}
// A non-null pointer that must not be dereferenced; Subscribe above ignores its channels argument.
MoxChannels* const kChannels = reinterpret_cast<MoxChannels*>(&sent);

struct Event {
  int kind, mode;
  std::vector<std::string> subjects;
};
std::vector<Event> events;
// Copies the subjects into strings, so later checks do not depend on how long the result lives.
void Callback(Notify_node*, QuorNotifyResult* r) {
  Event e{r->kind, r->mode, {}};
  for (int i = 0; i < r->count; ++i) e.subjects.push_back(r->subjects[i]);
  events.push_back(e);
}

// High byte first, keeping the low 16 bits: 0x2E03 becomes 2E 03, and -1 becomes FF FF.
void U16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
void U32(Bytes& b, uint32_t v) {
  U16(b, v >> 16);
  U16(b, v & 0xFFFF);
}
// Counts from the start of the whole message, not of the current record. The two agree for 4-byte
// padding because Header ends on a multiple of 4.
void Pad(Bytes& b, size_t to) {
  while (b.size() % to) b.push_back(0);
}
// Number of parts, then each length without its terminator, then the zero-terminated texts: {"EQ",
// "X"} gives 2 2 1 'E' 'Q' 0 'X' 0. An empty part still takes a length of 0 and one zero byte.
Bytes Packed(std::vector<std::string> parts) {
  Bytes b{static_cast<unsigned char>(parts.size())};
  for (auto& p : parts) b.push_back(static_cast<unsigned char>(p.size()));
  for (auto& p : parts) {
    b.insert(b.end(), p.begin(), p.end());
    b.push_back(0);
  }
  return b;
}
// Eight fixed bytes, then the packed subject. The length field leaves out the padding. {"QRM", "",
// "", "FH"} packs to 14 bytes, so 22 are padded to 24; {"$QRM", "", "EQ"} packs to 13 and also
// ends at 24. The literal 24 in the offsets below is this header length.
Bytes Header(unsigned messageClass, std::vector<std::string> subject) {
  Bytes b;
  U16(b, 0x2E03);
  b.push_back(2);
  b.push_back(0);
  b.push_back(static_cast<unsigned char>(messageClass));
  b.push_back(0);
  Bytes s = Packed(subject);
  U16(b, static_cast<unsigned>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  Pad(b, 4);
  return b;
}
// One numbered record with a 32-bit value; QrmMessage writes its length as 4.
struct Rec {
  unsigned type;
  uint32_t value;
};
// A Qrm message of the given type; the acknowledgement carries its index.
Bytes QrmMessage(unsigned type, std::vector<Rec> recs, int index = 0,
                 const char* source = nullptr) {
  Bytes b = Header(3, {"QRM", "", "", "FH"});
  b.push_back(1);
  b.push_back(0);
  b.push_back(static_cast<unsigned char>(type));
  b.push_back(0);
  // These two types have four more bytes, the index and a zero, before the records, which
  // therefore start at byte 32 instead of 28.
  if (type == 2 || type == 5) {
    U16(b, static_cast<unsigned>(index));
    U16(b, 0);
  }
  // The source type goes first as record 1. Its length counts the terminator but not the padding:
  // "EQ" has length 3 and takes four bytes.
  if (source) {
    U16(b, 1);
    U16(b, static_cast<unsigned>(std::strlen(source) + 1));
    b.insert(b.end(), source, source + std::strlen(source) + 1);
    Pad(b, 4);
  }
  for (const Rec& r : recs) {
    U16(b, r.type);
    U16(b, 4);
    U32(b, r.value);
  }
  // Record type 0 ends the list, without a length.
  U16(b, 0);
  return b;
}
// Record 2 is the incarnation and record 3 the host address, which together identify a Qrm
// instance. Further records, such as the ping settings 4 to 7, follow them.
Bytes Ack(int index, int inc, uint32_t addr, std::vector<Rec> more = {}) {
  std::vector<Rec> recs{{2, static_cast<uint32_t>(inc)}, {3, addr}};
  recs.insert(recs.end(), more.begin(), more.end());
  return QrmMessage(2, recs, index);
}

// The link keeps its state in globals, so each test installs its own publish, subscribe and error
// output and must leave the link reset for the next one.
class QrmLink : public ::testing::Test {
 protected:
  void SetUp() override {
    sent.clear();
    subscribed.clear();
    events.clear();
    failPublish = 0;
    err_ = std::tmpfile();
    saved_ = MoxOutput.err;
    MoxOutput.err = err_;
    // Both replacements must be in place before Start, since quor_notify subscribes and announces
    // at once.
    qrm_SetPublish(Publish);
    qrm_SetSubscribe(Subscribe);
    std::snprintf(quorHost, sizeof quorHost, "%s", "feedhost");
  }
  void TearDown() override {
    // The resets come first, while the replacements and the temporary error file are still
    // installed, so whatever they send or print stays inside the test. MoxOutput.err is put back
    // before the file is closed.
    quor_ResetNotifyForTest();
    qrm_ResetForTest();
    qrm_SetPublish(nullptr);
    qrm_SetSubscribe(nullptr);
    quorHost[0] = '\0';
    MoxOutput.err = saved_;
    std::fclose(err_);
  }
  // Brings the link up through an ordinary notify request. A failed ASSERT here leaves only this
  // function; the test itself goes on.
  void Start() {
    ASSERT_EQ(quor_notify(&request_, "EQ.X", 1, Callback, nullptr, 1, 0, kChannels), 0);
    ASSERT_EQ(activated, 1);
  }
  // Passes exactly the bytes given, with no spare room behind them, so tests can cut a message at
  // any point, even to nothing.
  void Inject(const Bytes& b) {
    message_from_QRM(const_cast<unsigned char*>(b.data()), b.size(), request_);
  }
  // Returns everything printed since SetUp, so a second call repeats earlier text. Reading up to
  // end of file is also what lets the link write to the stream again afterwards.
  std::string Err() {
    std::fflush(err_);
    std::rewind(err_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) s.append(buf, n);
    return s;
  }
  // The body starts after the 24-byte header, with the message type as its third byte.
  static int BodyType(const Bytes& b) { return b[24 + 2]; }
  // Signed, so that FF FF reads as -1, meaning no index has been assigned.
  static int Index(const Bytes& b) { return static_cast<int16_t>((b[28] << 8) | b[29]); }
  Notify_node* request_ = nullptr;
  FILE* err_ = nullptr;
  FILE* saved_ = nullptr;
};

TEST_F(QrmLink, AnnouncementBytes) {
  Start();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, 0x15800000u | quor_hash_subject("$QRM..EQ", '.', 1, nullptr));
  ASSERT_EQ(subscribed.size(), 2u);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  // The first subscription is the feed handler's own channel, with the low 16 bits of the process
  // id at the bottom of the selector. The mask leaves bits 16 to 23 unchecked.
  EXPECT_EQ(subscribed[0] & 0xFF00FFFFu, 0x15000000u | (pid & 0xFFFF));
  EXPECT_EQ(subscribed[1], 0x15800000u | quor_hash_subject("QRM..FH.", '.', 1, nullptr));
  char ptpBuf[128];
  ChannelValue* ptp = reinterpret_cast<ChannelValue*>(ptpBuf);
  // Rebuilds the channel value from its selector, because the announcement carries the value's own
  // bytes after their length.
  quor_chan_from_address(ptp, subscribed[0]);
  const unsigned c = cv_Size(ptp);

  Bytes want = Header(2, {"$QRM", "", "EQ"});
  ASSERT_EQ(want.size(), 24u);
  for (unsigned char x : {2, 0, 1, 0}) want.push_back(x);
  for (int i = 0; i < 6; ++i) U16(want, 0xFFFF);  // index, then five figures, all -1
  U16(want, c);
  want.insert(want.end(), ptpBuf, ptpBuf + c);
  Pad(want, 2);
  // Text lengths count the terminator: 9 for "feedhost", 3 for "EQ".
  U16(want, 9);
  for (char ch : std::string("feedhost")) want.push_back(static_cast<unsigned char>(ch));
  want.push_back(0);
  Pad(want, 2);
  U16(want, 3);
  for (int x : {0x45, 0x51, 0}) want.push_back(static_cast<unsigned char>(x));  // "EQ"
  Pad(want, 4);
  U32(want, 4);
  U32(want, pid);
  EXPECT_EQ(sent[0].bytes, want);
  EXPECT_NE(Err().find("notif_qrm: Initialized tkr_admin header for $QRM..EQ - len = 24\n"),
            std::string::npos);
  EXPECT_NE(Err().find("Sent NEW_FH packet\n"), std::string::npos);
}

TEST_F(QrmLink, LongHostNameIsCutAt64Bytes) {
  std::snprintf(quorHost, sizeof quorHost, "%s", std::string(200, 'h').c_str());
  Start();
  const Bytes& b = sent.at(0).bytes;
  // The channel value's length is at body offset 16 and its bytes at 18. The host name's length
  // follows at the next even offset, hence the rounding.
  const unsigned c = (b[24 + 16] << 8) | b[24 + 17];
  unsigned off = (24 + 18 + c + 1) & ~1u;
  // The limit of 64 includes the terminator, so 63 of the 200 characters remain.
  EXPECT_EQ((b[off] << 8) | b[off + 1], 64);
  EXPECT_EQ(b[off + 2 + 63], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[off + 2])), std::string(63, 'h'));
}

TEST_F(QrmLink, AcknowledgementSetsTheIndexAndPingsFollow) {
  Start();
  FH_Ping_Interval = 10;
  heart_beat(nullptr, nullptr);  // not acknowledged: the announcement again
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(BodyType(sent[1].bytes), 1);
  // Index 7 from instance 3. Records 4 to 7 replace the four ping settings, in the order checked
  // below.
  Inject(Ack(7, 3, 0x0A000002, {{4, 50}, {5, 2}, {6, 20}, {7, 9}}));
  EXPECT_EQ(QRM_fh_index, 7);
  EXPECT_EQ(QRM_present, 1);
  EXPECT_EQ(FH_up_new, 0);
  EXPECT_EQ(QRM_incar_num, 3);
  EXPECT_EQ(QRM_Ping_Interval, 50);
  EXPECT_EQ(QRM_Ping_Threshold, 2);
  EXPECT_EQ(FH_Ping_Interval, 20);
  EXPECT_EQ(FH_Ping_Threshold, 9);
  heart_beat(nullptr, nullptr);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(BodyType(sent[2].bytes), 2);
  EXPECT_EQ(Index(sent[2].bytes), 7);
  // A ping repeats the announcement's layout with another type and the index filled in, so the
  // lengths agree.
  EXPECT_EQ(sent[2].bytes.size(), sent[0].bytes.size());
  // Cancelling the request tells the Qrm the feed handler is going.
  ASSERT_EQ(quor_notify_cancel(request_), 0);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(BodyType(sent[3].bytes), 3);
  EXPECT_EQ(activated, 0);
  EXPECT_EQ(qrm_in_use, 0);
}

// The timers themselves, with the periods shortened: heartbeats repeat the
// announcement until acknowledged, then ping with the index; the ping
// checks forget a silent instance.
TEST_F(QrmLink, HeartbeatsAndPingChecksRunOnTheirTimers) {
  // Set before Start so that the timers are armed with the short periods.
  FH_Ping_Interval = 5;
  QRM_Ping_Interval = 2;
  Start();
  // Runs the event loop until a timer of the given length ends it; the link's own timers fire
  // meanwhile.
  auto runFor = [](int ms) {
    void* stop = nullptr;
    ASSERT_EQ(EVM_OK, evm_AddTimer(&stop, ms, [](void*, _MoxEventId*) { evm_ExitLoop(); }, nullptr));
    evm_MainLoop();
  };
  runFor(100);
  // One announcement from Start and at least two from heartbeats.
  ASSERT_GE(sent.size(), 3u);
  for (const Sent& p : sent) EXPECT_EQ(BodyType(p.bytes), 1);
  // Without records 4 to 7 the acknowledgement leaves the shortened periods alone.
  Inject(Ack(6, 3, 0x0A000002));
  sent.clear();
  runFor(100);
  ASSERT_GE(sent.size(), 1u);
  for (const Sent& p : sent) {
    EXPECT_EQ(BodyType(p.bytes), 2);
    EXPECT_EQ(Index(p.bytes), 6);
  }
  // No pings from the Qrm: its instance is forgotten.
  EXPECT_EQ(QRM_incar_num, -1);
  EXPECT_EQ(prev_QRM_incar_num, 3);
  ASSERT_EQ(quor_notify_cancel(request_), 0);
  runFor(20);  // the heartbeat stops at its next expiry
  sent.clear();
  runFor(20);
  EXPECT_TRUE(sent.empty());
}

// Stopping the link removes both of its timers: no ping check or heartbeat
// runs after it, and a new start arms one of each again.
TEST_F(QrmLink, TermRemovesTheHeartbeatAndThePingCheck) {
  FH_Ping_Interval = 5;
  QRM_Ping_Interval = 2;
  auto runFor = [](int ms) {
    void* stop = nullptr;
    ASSERT_EQ(EVM_OK, evm_AddTimer(&stop, ms, [](void*, _MoxEventId*) { evm_ExitLoop(); }, nullptr));
    evm_MainLoop();
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Start();
    QRM_Ping_Threshold = 1000;  // no instance to forget: each check counts down
    QRM_pings_left = 1000;
    sent.clear();
    // Waits until two checks (1000 down to 998) and two heartbeats have been seen, for at most 500
    // turns of 10 ms, so a slow machine does not fail the test.
    for (int i = 0; i < 500 && (QRM_pings_left > 998 || sent.size() < 2); ++i) runFor(10);
    EXPECT_LE(QRM_pings_left, 998);
    EXPECT_GE(sent.size(), 2u);
    ASSERT_EQ(quor_notify_cancel(request_), 0);
    const int left = QRM_pings_left;
    sent.clear();
    // Time enough for about 12 heartbeats of 5 ms and 30 checks of 2 ms, had either timer
    // survived.
    runFor(60);
    EXPECT_EQ(QRM_pings_left, left);
    EXPECT_TRUE(sent.empty());
  }
  // Resetting the link removes them as well.
  Start();
  qrm_ResetForTest();
  // Set after the reset, so a surviving check would show by lowering it.
  QRM_pings_left = 7;
  runFor(30);
  EXPECT_EQ(QRM_pings_left, 7);
}

// Incarnation 0 outranks the others; otherwise the higher incarnation wins, and the lower address
// decides between equals. Each case follows one instance and then receives an acknowledgement from
// a second; the loser is told to shut up.
TEST_F(QrmLink, HigherPriorityInstancesTakeOver) {
  struct Case {
    int inc;
    uint32_t addr;
    int newInc;
    uint32_t newAddr;
    bool switches;
  } cases[] = {
      {3, 0x0A000002, 0, 0x0A000001, true},   // incarnation 0 outranks
      {2, 0x0A000005, 2, 0x0A000003, true},   // same incarnation, lower address
      {2, 0x0A000003, 2, 0x0A000005, false},  // higher address ranks lower
      {2, 0x0A000003, 4, 0x0A000009, true},   // higher incarnation
      {4, 0x0A000003, 2, 0x0A000001, false}, {0, 0x0A000003, 5, 0x0A000001, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.newInc);
    Start();
    Inject(Ack(1, k.inc, k.addr));
    ASSERT_EQ(QRM_present, 1);
    // Drops the announcement, so that sent[0] is the shut-up message.
    sent.clear();
    Inject(Ack(2, k.newInc, k.newAddr));
    ASSERT_GE(sent.size(), 1u);
    const Bytes& shut = sent[0].bytes;
    EXPECT_EQ(shut[24 + 2], 7);  // shut-up message
    // The address in the shut-up message names the instance that must go quiet: the old one after
    // a switch, otherwise the newcomer.
    const uint32_t told =
        (shut[24 + 16] << 24) | (shut[24 + 17] << 16) | (shut[24 + 18] << 8) | shut[24 + 19];
    if (k.switches) {
      EXPECT_EQ(told, k.addr);
      ASSERT_EQ(sent.size(), 2u);
      // The old index came from the instance just dropped, so the link announces itself again with
      // -1 and counts the Qrm as absent until the new one acknowledges.
      EXPECT_EQ(BodyType(sent[1].bytes), 4);
      EXPECT_EQ(Index(sent[1].bytes), -1);
      EXPECT_EQ(QRM_incar_num, k.newInc);
      EXPECT_EQ(QRM_host_addr, k.newAddr);
      EXPECT_EQ(QRM_present, 0);
      EXPECT_EQ(QRM_fh_index, -1);
      heart_beat(nullptr, nullptr);  // the re-announcement stood for this heartbeat
      EXPECT_EQ(sent.size(), 2u);
    } else {
      EXPECT_EQ(told, k.newAddr);
      EXPECT_EQ(sent.size(), 1u);
      EXPECT_EQ(QRM_incar_num, k.inc);
      EXPECT_EQ(QRM_fh_index, 1);
    }
    ASSERT_EQ(quor_notify_cancel(request_), 0);
    // The next case needs a link that remembers no instance from this one.
    qrm_ResetForTest();
  }
}

TEST_F(QrmLink, MissedPingChecksForgetTheInstance) {
  Start();
  Inject(Ack(1, 3, 0x0A000002));
  // The instance survives one check more than the threshold and is forgotten at the next: with a
  // threshold of 2, three checks pass and the fourth drops it.
  for (int i = 0; i < QRM_Ping_Threshold + 1; ++i) {
    QRM_ping_mon(nullptr, nullptr);
    ASSERT_EQ(QRM_incar_num, 3);
  }
  QRM_ping_mon(nullptr, nullptr);
  EXPECT_EQ(QRM_incar_num, -1);
  EXPECT_EQ(prev_QRM_incar_num, 3);
  EXPECT_NE(Err().find("\n No pings from QRM_incar_num = 3, host_addr = 0xa000002\n"),
            std::string::npos);
  // A ping from it makes it followed again, without a re-announcement.
  sent.clear();
  Inject(QrmMessage(6, {{2, 3}, {3, 0x0A000002}}, 0, "EQ"));
  EXPECT_EQ(QRM_incar_num, 3);
  EXPECT_TRUE(sent.empty());
  // Pings from the followed instance keep it.
  for (int i = 0; i < 4; ++i) QRM_ping_mon(nullptr, nullptr);
  Inject(QrmMessage(6, {{2, 3}, {3, 0x0A000002}}, 0, "EQ"));
  // A ping restores the full count, however many checks have gone by.
  EXPECT_EQ(QRM_pings_left, QRM_Ping_Threshold);
}

TEST_F(QrmLink, ResetAndCacheRequestsReachTheRequestAndNotificationsAreRelayed) {
  Start();
  Inject(QrmMessage(3, {{2, 3}, {3, 0x0A000002}}));
  Inject(Ack(1, 3, 0x0A000002));
  Inject(QrmMessage(3, {{2, 3}, {3, 0x0A000002}}));
  Inject(QrmMessage(5, {{2, 3}, {3, 0x0A000002}}));
  // Same address but incarnation 4, so the request gets no event, only the shut-up line looked for
  // below.
  Inject(QrmMessage(5, {{2, 4}, {3, 0x0A000002}}));  // not the followed one
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].kind, 1);
  EXPECT_EQ(events[2].kind, 3);
  EXPECT_NE(Err().find("Not current known QRM. Send shutup message to it.\n"), std::string::npos);
  // A notification relayed by the Qrm.
  Bytes n = Header(1, {"QRM", "", "", "FH"});
  // Header class 1, not 3, marks a relayed notification. These ten bytes bring the message to 34,
  // which Pad takes to 36.
  for (unsigned char x : {2, 2, 1, 1, 0, 0, 0, 0, 0, 0}) n.push_back(x);
  Pad(n, 4);
  U32(n, 0);
  U16(n, 1);
  Bytes s = Packed({"EQ", "X"});
  n.insert(n.end(), s.begin(), s.end());
  Pad(n, 2);
  U16(n, 0);
  events.clear();
  Inject(n);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].subjects, std::vector<std::string>{"EQ.X"});
  EXPECT_EQ(events[0].mode, 1);
}

TEST_F(QrmLink, RecordsAreReadWithinThePacket) {
  Start();
  Bytes ack = Ack(5, 3, 0x0A000002);
  // Every cut of the acknowledgement leaves its instance unknown or whole.
  for (size_t cut = 0; cut + 4 < ack.size(); ++cut) {
    // The acknowledgement has 50 bytes and its address value lies at 44 to 47, so even the longest
    // cut, 45 bytes, ends inside that value.
    Inject(Bytes(ack.begin(), ack.begin() + cut));
    ASSERT_EQ(QRM_present, 0) << cut;
  }
  // A record longer than the packet, and a u32 record of two bytes.
  Bytes lie = Ack(5, 3, 0x0A000002);
  // The high byte of the first record's length: 4 becomes 0x4004, or 16388, far beyond the 50-byte
  // packet.
  lie[24 + 8 + 2] = 0x40;
  Inject(lie);
  EXPECT_EQ(QRM_present, 0);
  Bytes shortRec = Header(3, {"QRM", "", "", "FH"});
  for (unsigned char x : {1, 0, 2, 0, 0, 5, 0, 0}) shortRec.push_back(x);
  // Incarnation 3 in two bytes instead of four. The record is skipped by its length and its value
  // ignored, while the address record after it still counts.
  U16(shortRec, 2);
  U16(shortRec, 2);
  U16(shortRec, 3);
  Pad(shortRec, 4);
  U16(shortRec, 3);
  U16(shortRec, 4);
  U32(shortRec, 0x0A000002);
  U16(shortRec, 0);
  Inject(shortRec);
  EXPECT_EQ(QRM_present, 1);  // incarnation absent counts as 0
  EXPECT_EQ(QRM_incar_num, 0);
  // A source type without its terminator inside its record is not taken.
  Bytes up = QrmMessage(4, {{2, 1}, {3, 1}}, 0, "EQ");
  // The text starts at byte 32, so these are bytes 34 and 35. With both overwritten, the next zero
  // belongs to the following record, and a plain string read would run past this one.
  up[24 + 4 + 4 + 2] = 'Q';  // the terminator
  up[24 + 4 + 4 + 3] = 'Q';  // the padding
  sent.clear();
  Inject(up);
  EXPECT_TRUE(sent.empty());
  Inject(QrmMessage(9, {}));
  EXPECT_NE(Err().find("Message from QRM(): UNKNOWN message type\n"), std::string::npos);
}

TEST_F(QrmLink, MessagesBeforeTheLinkIsUpAreRefused) {
  Bytes ack = Ack(1, 3, 0x0A000002);
  // No Start yet, so there is no request to pass either.
  message_from_QRM(ack.data(), ack.size(), nullptr);
  EXPECT_NE(Err().find("Message from QRM():Error: FH Not activated\n"), std::string::npos);
  Start();
  Notify_node* other = nullptr;
  // With the link up for "EQ", a request for "FX" fails with 1 and a direct start of the link with
  // 149.
  EXPECT_EQ(quor_notify(&other, "FX", 1, Callback, nullptr, 1, 0, kChannels), 1);
  EXPECT_EQ(qrm_comm_init("FX", nullptr, nullptr, nullptr, kChannels), 149);
}

// A cache packet: its subjects, attribute records, count and more flag.
struct CachePacket {
  uint32_t count = 0, more = 0;
  std::vector<std::string> subjects;
  std::vector<Bytes> attrs;
};
// A cache packet opens with the same part as the announcement, whose length the caller passes in.
// The cache records start at the next multiple of 4.
CachePacket ReadCache(const Bytes& b, size_t announcement) {
  CachePacket c;
  EXPECT_EQ(b[24 + 2], 5);
  size_t off = (announcement + 3) & ~size_t{3};
  // Record 1 is the subject count and record 3 the more flag, eight bytes each, hence the step of
  // 16.
  EXPECT_EQ((b[off] << 8) | b[off + 1], 1);
  c.count = (b[off + 4] << 24) | (b[off + 5] << 16) | (b[off + 6] << 8) | b[off + 7];
  EXPECT_EQ((b[off + 8] << 8) | b[off + 9], 3);
  c.more = b[off + 15];
  off += 16;
  while (off + 2 <= b.size()) {
    unsigned type = (b[off] << 8) | b[off + 1];
    if (type == 0) break;
    unsigned len = (b[off + 2] << 8) | b[off + 3];
    if (type == 2) c.subjects.emplace_back(reinterpret_cast<const char*>(&b[off + 4]));
    if (type == 10) c.attrs.emplace_back(b.begin() + off + 4, b.begin() + off + 4 + len);
    // Record lengths exclude the padding, so the step rounds up: a length of 14 moves on by 4 +
    // 16.
    off += 4 + ((len + 3) & ~3u);
  }
  // The terminating zero type must be the last two bytes of the packet.
  EXPECT_EQ(off + 2, b.size());
  return c;
}

TEST_F(QrmLink, CacheSynchronisationSendsCountsAndTheMoreFlag) {
  Notify_node* const none = reinterpret_cast<Notify_node*>(-1);
  EXPECT_EQ(quor_setprop(none, 33, 0), 14);  // link down
  Start();
  const size_t announcement = sent[0].bytes.size();
  // Property 33 starts a synchronisation, 34 adds a subject, 51 adds attributes and 35 ends it.
  // Out of that order they return 14.
  EXPECT_EQ(quor_setprop(request_, 35, 0), 14);  // not started
  EXPECT_EQ(quor_setprop(request_, 34, reinterpret_cast<intptr_t>("EQ.A")), 14);
  ASSERT_EQ(quor_setprop(request_, 33, 0), 0);
  EXPECT_EQ(quor_setprop(request_, 33, 0), 14);  // already running
  sent.clear();
  // Each of these subjects takes 20 bytes as a record (4 of header, 16 of padded text). The total
  // of 20000 exceeds the 16383-byte limit and forces at least two packets.
  const int total = 1000;
  std::vector<std::string> all;
  for (int i = 0; i < total; ++i) {
    all.push_back("EQ.SUBJECT" + std::to_string(i) + ".N");
    ASSERT_EQ(quor_setprop(request_, 34, reinterpret_cast<intptr_t>(all.back().c_str())), 0);
  }
  // The first byte counts those after it; all four bytes go into the record. The count of 9 below
  // is refused.
  const unsigned char attr[] = {3, 'a', 'b', 'c'};
  EXPECT_EQ(quor_setprop(request_, 51, reinterpret_cast<intptr_t>(attr)), 0);
  const unsigned char badAttr[] = {9, 0};
  EXPECT_EQ(quor_setprop(request_, 51, reinterpret_cast<intptr_t>(badAttr)), 14);
  // 63 characters is the longest subject accepted, 64 bytes with the terminator.
  const std::string s63(63, 'x'), s64(64, 'x');
  EXPECT_EQ(quor_setprop(request_, 34, reinterpret_cast<intptr_t>(s64.c_str())), 14);
  ASSERT_EQ(quor_setprop(request_, 34, reinterpret_cast<intptr_t>(s63.c_str())), 0);
  all.push_back(s63);
  ASSERT_EQ(quor_setprop(request_, 35, 0), 0);
  EXPECT_NE(Err().find("Cache sync complete!\n"), std::string::npos);
  ASSERT_GE(sent.size(), 2u);
  std::vector<std::string> got;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_LE(sent[i].bytes.size(), 16383u);
    CachePacket c = ReadCache(sent[i].bytes, announcement);
    EXPECT_EQ(c.count, c.subjects.size());
    EXPECT_EQ(c.more, i + 1 < sent.size() ? 1u : 0u);
    got.insert(got.end(), c.subjects.begin(), c.subjects.end());
    // The attributes were added after the first 1000 subjects, so they turn up in the last packet.
    if (i + 1 == sent.size()) {
      ASSERT_EQ(c.attrs.size(), 1u);
      EXPECT_EQ(c.attrs[0], Bytes(attr, attr + 4));
    }
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(quor_setprop(request_, 35, 0), 14);  // ended
}

TEST_F(QrmLink, CacheAttributesGoWithTheAnnouncement) {
  Notify_node* const none = reinterpret_cast<Notify_node*>(-1);
  // The first element of each array is the number of values after it. Counts of 0 and 9 are
  // refused with 23.
  const int zero[] = {0};
  const int nine[] = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const int two[] = {2, 100, 200};
  const int three[] = {3, 1, 2, 3};
  const int quality[] = {2, 7, 8};
  EXPECT_EQ(quor_setprop(none, 52, reinterpret_cast<intptr_t>(zero)), 23);
  EXPECT_EQ(quor_setprop(none, 52, reinterpret_cast<intptr_t>(nine)), 23);
  EXPECT_EQ(quor_setprop(none, 53, reinterpret_cast<intptr_t>(nine)), 23);
  ASSERT_EQ(quor_setprop(none, 52, reinterpret_cast<intptr_t>(two)), 0);
  // Two capacities were set just before, so three values for property 53 do not match and are
  // refused; two are accepted.
  EXPECT_EQ(quor_setprop(none, 53, reinterpret_cast<intptr_t>(three)), 23);
  ASSERT_EQ(quor_setprop(none, 53, reinterpret_cast<intptr_t>(quality)), 0);
  ASSERT_EQ(quor_setprop(none, 54, 1), 0);
  ASSERT_EQ(quor_setprop(none, 54, 0), 0);  // the first use stands
  ASSERT_EQ(quor_setprop(none, 12, 500), 0);
  // A null request gives 4, while the value -1 stands for no particular request. An unknown
  // property gives 9.
  EXPECT_EQ(quor_setprop(nullptr, 12, 1), 4);
  EXPECT_EQ(quor_setprop(none, 99, 1), 9);
  Start();
  const Bytes& b = sent.at(0).bytes;
  // Property 12 travels as the first figure after the index, at body offset 6.
  EXPECT_EQ((b[24 + 6] << 8) | b[24 + 7], 500);
  // 6 {2}, 7 {100}, 7 {200}, 8 {7}, 8 {8}, 9 {1}, end.
  const Bytes tail = {0, 6, 0, 4, 0, 0, 0,   2, 0, 7, 0, 4, 0, 0, 0, 100, 0,
                      7, 0, 4, 0, 0, 0, 200, 0, 8, 0, 4, 0, 0, 0, 7, 0,   8,
                      0, 4, 0, 0, 0, 8, 0,   9, 0, 1, 1, 0, 0, 0, 0, 0};
  // Keeps the subtraction below from reaching in front of the packet.
  ASSERT_GE(b.size(), tail.size());
  EXPECT_EQ(Bytes(b.end() - static_cast<long>(tail.size()), b.end()), tail);
  EXPECT_EQ(b.size() % 4, 2u);
  intptr_t out = 0;
  EXPECT_EQ(quor_getprop(request_, 10, &out), 0);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(quor_getprop(request_, 54, &out), 0);
  EXPECT_EQ(out, 1);
  // A changed capacity goes out at once in a ping with that record only.
  Inject(Ack(3, 1, 0x0A000001));
  sent.clear();
  // The first capacity stays at 100 and the second goes from 200 to 250.
  const int changed[] = {2, 100, 250};
  ASSERT_EQ(quor_setprop(request_, 52, reinterpret_cast<intptr_t>(changed)), 0);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& p = sent[0].bytes;
  EXPECT_EQ(BodyType(p), 2);
  // Record 7, length 4, value 250, then the two-byte terminator: ten bytes.
  const Bytes ping = {0, 7, 0, 4, 0, 0, 0, 250, 0, 0};
  EXPECT_EQ(Bytes(p.end() - 10, p.end()), ping);
}

}  // namespace
