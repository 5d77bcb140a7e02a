// Channel functions and the legacy layer's default channels through ciserver
// (tools/ciserver), in a process of its own: point-to-point and subject
// channels made, fed and cancelled by their blocks; the legacy layer letting
// go of a deleted channel-layer instance; the Qrm link and the reply channel
// following a change of channels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_channels.h"
#include "mox/legacy/legacy_engine.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_kform.h"
#include "mox/legacy/legacy_qrm_int.h"
#include "mox/legacy/legacy_subject.h"
#include "mox/legacy/legacy_subject_int.h"
#include "mox/session/MoxSession.h"
#include "ciserver_kit.h"
#include "moxcom_kit.h"
#include "processes.h"

using namespace moxcomtest;

namespace {

classic_test::CiServerKit kit;
MoxSession* session = nullptr;
quor3d_test::Service control;
std::string address;

class Server : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(kit.StartCiServer("/tmp/q3_legacy_channels_tokens_",
                                              "7 quor\n9 zub\n12 svc\n",
                                              {"ciserver", "-port", "0", "-control", "tcp:0"}));
    const std::string& line = kit.ciserver.line();
    ASSERT_EQ(1, std::sscanf(line.c_str() + line.find(" control "), " control tcp:%d",
                             &control.controlPort));
    address = ":" + std::to_string(kit.port);
    session = new MoxSession();
    chan_InitSession(session);
    quorHostId = 0x0100007Fu;
  }
  void TearDown() override { kit.StopCiServer(); }
};
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new Server);

// How many subscriptions of a selector (8 hex digits) ciserver holds, over
// all clients.
int Held(const char* sel) {
  int n = 0;
  for (const std::string& l : control.Control("list"))
    for (size_t at = l.find(sel); at != std::string::npos; at = l.find(sel, at + 1)) ++n;
  return n;
}

bool WaitHeld(const char* sel, int want) {
  for (int i = 0; i < 500; ++i) {
    if (MoxChannels* c = chan_DefaultMoxChannels()) c->Flush(true);
    if (Held(sel) == want) return true;
    usleep(10000);
  }
  return false;
}

struct Count {
  int calls = 0;
  std::string last;
};
void Counted(void* data, unsigned len, void* closure) {
  Count* c = static_cast<Count*>(closure);
  ++c->calls;
  c->last.assign(static_cast<char*>(data), len);
}

// The subject channel of a subject on network byte 0x14, as ciserver lists it.
std::string SubjectSel(const char* subject) {
  char cv[64];
  EXPECT_EQ(0, subsc_chan_from_subj(reinterpret_cast<ChannelValue*>(cv), subject, '.', 0x14));
  char sel[16];
  std::snprintf(sel, sizeof sel, "%08x", cv_Selector(reinterpret_cast<ChannelValue*>(cv)));
  return sel;
}

TEST(LegacyChannelsCiserver, ChannelsMadeFromBlocksDeliverAndAreCancelledByThem) {
  ASSERT_EQ(CHAN_OK, chan_Init());
  MoxChannels* c = chan_DefaultMoxChannels();
  ASSERT_NE(nullptr, c);

  // A subject channel: the caller's block, fed by Mox_SendChannel with the
  // block and with the subject alone.
  Count bySubject;
  ChannelValue* subj = Mox_CreateSubjectChannel("EQ.ABC.N", 0x14, Counted, &bySubject);
  ASSERT_NE(nullptr, subj);
  const std::string sel = SubjectSel("EQ.ABC.N");
  EXPECT_EQ(sel, [&] {
    char s[16];
    std::snprintf(s, sizeof s, "%08x", cv_Selector(subj));
    return std::string(s);
  }());
  ASSERT_TRUE(WaitHeld(sel.c_str(), 1));
  ASSERT_EQ(0, Mox_SendChannel(subj, nullptr, 0, "one", 3));
  ASSERT_EQ(0, Mox_SendChannel(nullptr, "EQ.ABC.N", 0x14, "two", 3));
  c->Flush(true);
  ASSERT_TRUE(RunUntil(session, [&] { return bySubject.calls == 2; }));
  EXPECT_EQ("two", bySubject.last);

  // A point-to-point channel of the service "svc" (token 12): the server
  // assigns the value, which the block carries.
  Count byPtp;
  ChannelValue* ptp = Mox_CreatePtpChannel("svc", 0x15, Counted, &byPtp);
  ASSERT_NE(nullptr, ptp);
  EXPECT_EQ(0x150CFFFFu, cv_Selector(ptp));
  ASSERT_TRUE(WaitHeld("150cffff", 1));
  ASSERT_EQ(0, Mox_SendChannel(ptp, nullptr, 0, "ptp", 3));
  c->Flush(true);
  ASSERT_TRUE(RunUntil(session, [&] { return byPtp.calls == 1; }));
  EXPECT_EQ("ptp", byPtp.last);

  // Destroying the blocks unsubscribes them: the server lets go of both
  // selectors and later data reaches nobody.
  EXPECT_EQ(CHAN_OK, chan_Destroy(subj));
  EXPECT_EQ(CHAN_OK, chan_Destroy(ptp));
  EXPECT_TRUE(WaitHeld(sel.c_str(), 0));
  EXPECT_TRUE(WaitHeld("150cffff", 0));
  // A second subscriber of the subject sees the next message, the cancelled
  // one does not.
  Count other;
  ChannelValue* again = Mox_CreateSubjectChannel2(c, "EQ.ABC.N", 0x14, Counted, &other);
  ASSERT_NE(nullptr, again);
  ASSERT_TRUE(WaitHeld(sel.c_str(), 1));
  ASSERT_EQ(0, Mox_SendChannel2(c, nullptr, "EQ.ABC.N", 0x14, "three", 5));
  c->Flush(true);
  ASSERT_TRUE(RunUntil(session, [&] { return other.calls == 1; }));
  RunFor(session, 50);
  EXPECT_EQ(2, bySubject.calls);
  EXPECT_EQ(1, byPtp.calls);
  EXPECT_EQ(CHAN_OK, c->Unsubscribe(again));
  EXPECT_TRUE(WaitHeld(sel.c_str(), 0));
}

// Two blocks of one subject: each cancels its own subscription only.
TEST(LegacyChannelsCiserver, EachBlockOfASharedChannelCancelsItsOwnSubscriber) {
  ASSERT_EQ(CHAN_OK, chan_Init());
  MoxChannels* c = chan_DefaultMoxChannels();
  Count first, second;
  ChannelValue* a = Mox_CreateSubjectChannel("EQ.TWO.N", 0x14, Counted, &first);
  ChannelValue* b = Mox_CreateSubjectChannel("EQ.TWO.N", 0x14, Counted, &second);
  ASSERT_TRUE(a && b);
  const std::string sel = SubjectSel("EQ.TWO.N");
  ASSERT_TRUE(WaitHeld(sel.c_str(), 1));
  EXPECT_EQ(CHAN_OK, chan_Destroy(b));
  ASSERT_EQ(0, Mox_SendChannel(nullptr, "EQ.TWO.N", 0x14, "x", 1));
  c->Flush(true);
  ASSERT_TRUE(RunUntil(session, [&] { return first.calls == 1; }));
  RunFor(session, 50);
  EXPECT_EQ(0, second.calls);
  EXPECT_EQ(1, Held(sel.c_str()));
  EXPECT_EQ(CHAN_OK, chan_Destroy(a));
  EXPECT_TRUE(WaitHeld(sel.c_str(), 0));
}

// The legacy layer follows the channel layer's default instance: a deleted
// instance is never used again, a new default is taken up.
TEST(LegacyChannelsCiserver, ALegacyPublishAfterTheDefaultIsDeletedGoesThroughTheNewOne) {
  ASSERT_EQ(0, quor_publish("EQ.A", "\x00\x01\x00\x01", 4, nullptr));  // starts the layer
  MoxChannels* first = chan_DefaultMoxChannels();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, pub_side);
  delete first;
  EXPECT_EQ(nullptr, chan_DefaultMoxChannels());
  EXPECT_EQ(nullptr, pub_side);
  EXPECT_EQ(nullptr, sub_side);

  MoxChannels* next = new MoxChannels(session);
  EXPECT_EQ(next, chan_DefaultMoxChannels());
  EXPECT_EQ(next, pub_side);
  EXPECT_EQ(next, sub_side);
  ASSERT_EQ(CHAN_OK, next->ConnectClient(const_cast<char*>(address.c_str())));
  // "zub" has token 9: the publish channel 0x15890000.
  Count seen;
  ChannelValue* handle = nullptr;
  char cv[64];
  quor_chan_from_address(reinterpret_cast<ChannelValue*>(cv), 0x15890000u);
  ASSERT_EQ(CHAN_OK, next->Subscribe(reinterpret_cast<ChannelValue*>(cv), Counted, &seen, &handle));
  ASSERT_TRUE(WaitHeld("15890000", 1));
  ASSERT_EQ(0, quor_publish("EQ.B", "\x00\x01\x00\x02", 4, nullptr));
  next->Flush(true);
  ASSERT_TRUE(RunUntil(session, [&] { return seen.calls == 1; }));

  // An instance the legacy layer was given without being the default.
  MoxChannels* side = new MoxChannels(session);
  EXPECT_EQ(next, chan_DefaultMoxChannels());
  QUOR_SetDefaultChannel(side);
  delete side;
  EXPECT_EQ(nullptr, pub_side);
  EXPECT_EQ(nullptr, sub_side);
  EXPECT_EQ(CHAN_OK, next->Unsubscribe(handle));
}

MoxChannels* Connected() {
  MoxChannels* c = new MoxChannels(session);
  EXPECT_EQ(CHAN_OK, c->ConnectClient(const_cast<char*>(address.c_str())));
  return c;
}

std::string Sel(uint32_t sel) {
  char s[16];
  std::snprintf(s, sizeof s, "%08x", sel);
  return s;
}

// What the test's Qrm heard on "$QRM..EQ": the link's announcements.
struct Heard {
  std::vector<std::string> pings;
};
void HeardPing(void* data, unsigned len, void* closure) {
  static_cast<Heard*>(closure)->pings.emplace_back(static_cast<char*>(data), len);
}

int QrmNotified(const void*, unsigned, void*) { return 0; }
void QrmStatus(int, void*) {}

// The acknowledgement of Qrm instance (3, 0x0A000002) giving the link
// index 1.
const unsigned char kAck[] = {0x2E, 0x03, 2,   0,   3, 0, 0, 14, 4, 3, 0,    0, 2, 'Q', 'R', 'M', 0,
                              0,    0,    'F', 'H', 0, 0, 0, 1,  0, 2, 0,    0, 1, 0,   0,   0,   2,
                              0,    4,    0,   0,   0, 3, 0, 3,  0, 4, 0x0A, 0, 0, 2,   0,   0};

// The Qrm link started on channels A, stopped, started on B, A deleted, and
// started on B again: its subscriptions follow it to B (each held once by
// the server, none left on A), the acknowledgement sent to the
// point-to-point channel its announcement names is heard, and no handle
// leaks. The reply channel follows a change of the default channels the
// same way.
TEST(LegacyChannelsCiserver, TheQrmLinkAndTheReplyChannelFollowAChangeOfChannels) {
  MoxChannels* qrm = Connected();
  Heard heard;
  char cv[64];
  ChannelValue* announce = reinterpret_cast<ChannelValue*>(cv);
  quor_chan_from_address(announce, 0x15800000u | quor_hash_subject("$QRM..EQ", '.', 1, nullptr));
  ChannelValue* announceHandle = nullptr;
  ASSERT_EQ(CHAN_OK, qrm->Subscribe(announce, HeardPing, &heard, &announceHandle));
  const std::string fhSel = Sel(0x15800000u | quor_hash_subject("QRM..FH.", '.', 1, nullptr));

  MoxChannels* a = Connected();
  MoxChannels* b = Connected();
  ASSERT_EQ(QUOR_OK, qrm_comm_init("EQ", QrmNotified, QrmStatus, nullptr, a));
  a->Flush(true);
  ASSERT_TRUE(WaitHeld(fhSel.c_str(), 1));
  qrm_comm_term();
  ASSERT_EQ(QUOR_OK, qrm_comm_init("EQ", QrmNotified, QrmStatus, nullptr, b));
  b->Flush(true);
  a->Flush(true);
  // Cancelled on A, made on B: one subscription on the server.
  EXPECT_TRUE(WaitHeld(fhSel.c_str(), 1));
  delete a;
  qrm_comm_term();
  ASSERT_EQ(QUOR_OK, qrm_comm_init("EQ", QrmNotified, QrmStatus, nullptr, b));
  b->Flush(true);
  ASSERT_TRUE(RunUntil(session, [&] { return heard.pings.size() == 3; }));

  // The last announcement names the link's point-to-point channel; the Qrm
  // answers there.
  const std::string& ping = heard.pings.back();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(ping.data());
  const unsigned body = ((p[6] << 8 | p[7]) + 11) & ~3u;
  ASSERT_GT(ping.size(), body + 18u);
  char ptpBuf[128] = {};
  std::memcpy(ptpBuf, p + body + 18, std::min<size_t>((p[body + 16] << 8 | p[body + 17]), 127));
  ChannelValue* ptp = reinterpret_cast<ChannelValue*>(ptpBuf);
  EXPECT_EQ(1, Held(Sel(cv_Selector(ptp)).c_str()));
  EXPECT_EQ(-1, QRM_fh_index);
  ASSERT_EQ(CHAN_OK, qrm->Publish(ptp, const_cast<unsigned char*>(kAck), sizeof kAck, nullptr));
  qrm->Flush(true);
  EXPECT_TRUE(RunUntil(session, [&] { return QRM_fh_index == 1; }));
  qrm_comm_term();

  // The reply channel: opened on B, cancelled there when the default
  // changes to C, and gone with C.
  const std::string replySel = Sel(0x12000000u | (7u << 16) | 0xFFFFu);
  QUOR_SetDefaultChannel(b);
  ASSERT_EQ(1, quor_open_reply_channel());
  b->Flush(true);
  EXPECT_TRUE(WaitHeld(replySel.c_str(), 1));
  MoxChannels* c = Connected();
  QUOR_SetDefaultChannel(c);
  b->Flush(true);
  EXPECT_TRUE(WaitHeld(replySel.c_str(), 0));
  ASSERT_EQ(1, quor_open_reply_channel());
  c->Flush(true);
  EXPECT_TRUE(WaitHeld(replySel.c_str(), 1));
  delete c;
  EXPECT_EQ(nullptr, sub_side);

  // Deleting B takes the link's subscriptions with it.
  delete b;
  EXPECT_TRUE(WaitHeld(fhSel.c_str(), 0));
  EXPECT_EQ(CHAN_OK, qrm->Unsubscribe(announceHandle));
  delete qrm;
}

}  // namespace
