// Channel functions and the legacy layer's default channels through ciserver
// (tools/ciserver), in a process of its own: point-to-point and subject
// channels made, fed and cancelled by their blocks; the legacy layer letting
// go of a deleted channel-layer instance.
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
