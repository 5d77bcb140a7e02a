// Notifications through ciserver (tools/ciserver): requests of one service
// share its notification channel, and a packet a second client builds with
// the notification builder and publishes there reaches the matching request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_notify_int.h"
#include "mox/session/MoxSession.h"
#include "moxcom_kit.h"
#include "processes.h"

using namespace moxcomtest;

namespace {

// One string per delivered subject, in the form closure:subject:events:first text, for example
// "n1:EQ.ABC.N:1:hello". The closure tells which request was served.
std::vector<std::string> got;
void Callback(Notify_node*, QuorNotifyResult* r) {
  for (int i = 0; i < r->count; ++i)
    got.push_back(std::string(static_cast<const char*>(r->closure)) + ":" + r->subjects[i] + ":" +
                  std::to_string(r->eventBits[i]) + ":" + r->firstTexts[i]);
}

// Not owned. The builder's send function has no closure argument, so the publishing client reaches
// Send through this pointer, which must be set before the packet is sent.
MoxChannels* sender = nullptr;
// A failed assertion returns from Send only; the test goes on and then fails at the wait for a
// delivery.
void Send(const unsigned char* channel, const unsigned char* packet, int length) {
  ASSERT_EQ(0, sender->Publish(reinterpret_cast<ChannelValue*>(const_cast<unsigned char*>(channel)),
                               const_cast<unsigned char*>(packet), static_cast<unsigned>(length),
                               nullptr));
}

TEST(LegacyNotifyThroughCiServer, RequestsShareTheChannelAndReceiveBuiltPackets) {
  ResetLinkSettings();
  // Values inherited from the environment could otherwise change how the clients connect.
  for (const char* v : {"MOX_CONNECT", "CICHANPORT", "MOX_SERVER", "CIPROTOCOL"}) unsetenv(v);
  quor3d_test::Child child;
  quor3d_test::Service control;
  int port = 0;
  // Both ports are given as 0, so the real numbers have to be read from the line the server
  // prints.
  ASSERT_TRUE(child.Start({"ciserver", "-port", "0", "-control", "tcp:0"}));
  ASSERT_EQ(2, std::sscanf(child.line().c_str(), "ciserver listening on port %d control tcp:%d",
                           &port, &control.controlPort));
  quorHostId = 0x0100007Fu;
  auto session = std::make_unique<MoxSession>();
  auto a = std::make_unique<MoxChannels>(session.get());
  auto b = std::make_unique<MoxChannels>(session.get());
  const std::string address = ":" + std::to_string(port);
  ASSERT_EQ(0, a->ConnectClient(const_cast<char*>(address.c_str())));
  ASSERT_EQ(0, b->ConnectClient(const_cast<char*>(address.c_str())));
  sender = b.get();

  Notify_node* n1 = nullptr;
  Notify_node* n2 = nullptr;
  ASSERT_EQ(0, quor_notify(&n1, "EQ..N", 1, Callback, const_cast<char*>("n1"), 0, 0, a.get()));
  // Class mask 2 shares no bit with the packet's events 1, so n2 gets nothing although both
  // subjects lie under EQ.ABC.
  ASSERT_EQ(0, quor_notify(&n2, "EQ.ABC", 2, Callback, const_cast<char*>("n2"), 0, 0, a.get()));
  a->Flush(true);
  char sel[16];
  std::snprintf(sel, sizeof sel, "%08x",
                0x15800000u | quor_hash_subject("EQ.NOTIFY", '.', 1, nullptr));
  std::vector<std::string> subs;
  // The subscription reaches the server only while the session runs, so the list is polled with a
  // short run between attempts.
  for (int i = 0; i < 200; ++i) {
    subs.clear();
    for (const std::string& l : control.Control("list")) {
      std::istringstream in(l);
      int id = 0;
      std::string kind, state, minor, s;
      in >> id >> kind >> state >> minor;
      // A line that does not start with a number leaves id at 0 and is skipped here too.
      if (id != 1) continue;
      while (in >> s) {
        std::transform(s.begin(), s.end(), s.begin(), ::tolower);
        subs.push_back(s);
      }
    }
    if (!subs.empty()) break;
    RunFor(session.get(), 10);
  }
  // Two requests but a single selector: the second one joined the channel of the first.
  EXPECT_EQ(subs, std::vector<std::string>{sel});

  char cvbuf[128];
  ChannelValue* cv = reinterpret_cast<ChannelValue*>(cvbuf);
  // The same address the requests subscribed to, otherwise the packet would not reach them.
  quor_chan_from_address(cv, 0x15800000u | quor_hash_subject("EQ.NOTIFY", '.', 1, nullptr));
  NotifyPacket* np = create_notify_packet(nullptr, 0, "t");
  const uint8_t mode = 0, events = 1;
  NotifyAttrs attrs = {5, "hello", 0, nullptr, 0, nullptr, 0};
  init_notify_packet(np, "EQ.NOTIFY", &mode, &events, &attrs,
                     reinterpret_cast<const unsigned char*>(cvbuf), Send, nullptr, 0, "t");
  add_subj_to_notify_packet(np, "EQ.ABC.N", 1, nullptr, 0, "t");
  add_subj_to_notify_packet(np, "EQ.ABC.O", 1, nullptr, 0, "t");
  send_notify_packet(np, nullptr, 0, "t");
  destroy_notify_packet(&np);
  b->Flush(true);
  ASSERT_TRUE(RunUntil(session.get(), [&] { return !got.empty(); }));
  // Gives an unwanted second delivery time to arrive before the exact comparison. EQ.ABC.O must
  // not show up, as its third part is not N.
  RunFor(session.get(), 20);
  EXPECT_EQ(got, std::vector<std::string>{"n1:EQ.ABC.N:1:hello"});
  // The requests were made on a, so they are dropped while it still exists; the channels then go
  // before the session they were built on.
  quor_ResetNotifyForTest();
  a.reset();
  b.reset();
  session.reset();
  child.Stop();
  unlink(("/tmp/mox" + std::to_string(port)).c_str());
}

}  // namespace
