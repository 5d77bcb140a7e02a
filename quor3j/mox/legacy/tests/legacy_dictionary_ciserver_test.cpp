// The dictionary exchange through ciserver, in a process of its own (the
// engine starts once): the request's fields, a time-out without a responder,
// and a responder answering with a dictionary and then record classes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxChannels_int.h"
#include "mox/legacy/legacy_dictionary_int.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/session/MoxEvm.h"
#include "mox/session/MoxSession.h"
#include "moxcom_kit.h"
#include "msg/MoxMsg.h"
#include "processes.h"

using namespace moxcomtest;

namespace {

MoxChannels* responder = nullptr;
std::vector<std::vector<char>> replies;

int answered = 0;

// Sends the next reply, then schedules the one after it.
void Answer(void*, _MoxEventId*) {
  char buf[128];
  ChannelValue* reply = reinterpret_cast<ChannelValue*>(buf);
  quor_chan_from_address(reply, 0x1207FFFFu);
  auto& r = replies[static_cast<size_t>(answered++)];
  responder->Publish(reply, r.data(), static_cast<unsigned>(r.size()), nullptr);
  responder->Flush(true);
  void* next = nullptr;
  if (static_cast<size_t>(answered) < replies.size()) evm_AddTimer(&next, 20, Answer, nullptr);
}

std::vector<char> Packed(std::initializer_list<const char*> fields) {
  MoxMsg m(nullptr, 0, MOXMSG_GROWABLE);
  for (const char* f : fields) m.Append(f, "x");
  const char* p = m.Packed();
  return std::vector<char>(p, p + m.PackSize());
}

TEST(LegacyDictionary, TimesOutWithoutAResponderAndEndsOnRecordClasses) {
  ResetLinkSettings();
  for (const char* v : {"MOX_CONNECT", "CICHANPORT", "MOX_SERVER", "CIPROTOCOL"}) unsetenv(v);
  const std::string tokens = "/tmp/q3_legacy_dict_tokens_" + std::to_string(getpid());
  FILE* f = std::fopen(tokens.c_str(), "w");
  std::fputs("7 quor\n", f);
  std::fclose(f);
  chan_ResetTokensForTest();
  chan_SetTokenFile(const_cast<char*>(tokens.c_str()));
  quor3d_test::Child child;
  quor3d_test::Service control;
  int port = 0;
  ASSERT_TRUE(child.Start({"ciserver", "-port", "0", "-control", "tcp:0"}));
  ASSERT_EQ(2, std::sscanf(child.line().c_str(), "ciserver listening on port %d control tcp:%d",
                           &port, &control.controlPort));
  setenv("MOX_CONNECT", (":" + std::to_string(port)).c_str(), 1);
  MoxSession* session = new MoxSession();
  chan_InitSession(session);
  quorHostId = 0x0100007Fu;
  quor_SetUserIdentity("bob", "hq");
  quor_set_appname("app");
  FILE* err = std::tmpfile();
  FILE* saved = MoxOutput.err;
  MoxOutput.err = err;

  // Subscriptions of the reply channel ciserver holds.
  auto replyHeld = [&] {
    if (sub_side) sub_side->Flush(true);
    int n = 0;
    for (const std::string& l : control.Control("list"))
      for (size_t at = l.find("1207ffff"); at != std::string::npos; at = l.find("1207ffff", at + 1))
        ++n;
    return n;
  };

  // No responder: the exchange ends at the time-out. The engine's own reply
  // channel is opened first; the server refuses it, which is printed, and
  // the exchange still runs on the second subscription.
  ASSERT_TRUE(control.Ok("status -250"));
  EXPECT_EQ(0, Mox_RpcDictionary(30));
  ASSERT_NE(nullptr, sub_side);
  sub_side->Flush(true);
  std::fflush(err);
  std::rewind(err);
  std::string printed;
  for (int c; (c = std::fgetc(err)) != EOF;) printed += static_cast<char>(c);
  EXPECT_NE(std::string::npos, printed.find("Err: Unable to open initial val channel in quor\n"));
  EXPECT_EQ(std::string::npos, printed.find("Unable to subscribe PTP for dictionary RPC"));
  EXPECT_EQ(0, replyHeld());
  char sel[16];
  std::snprintf(sel, sizeof sel, "%08x",
                0x14800000u | quor_hash_subject("_ZUB.REPLY.QUOR.DICTIONARY", '.', 1, nullptr));
  std::vector<std::string> requests;
  for (int i = 0; i < 200 && requests.empty(); ++i) {
    for (const std::string& l : control.Control("sent 1")) {
      std::string low = l;
      std::transform(low.begin(), low.end(), low.begin(), ::tolower);
      if (low.rfind("msg msgclass:6=03", 0) == 0 &&
          low.find(std::string("chansel:6=") + sel) != std::string::npos)
        requests.push_back(low);
    }
    if (requests.empty()) usleep(10000);
  }
  ASSERT_EQ(1u, requests.size());

  // A responder answers with a message carrying both fields (a dictionary
  // only), then the record classes, which end the exchange long before the
  // time-out.
  auto b = std::make_unique<MoxChannels>(session);
  const std::string address = ":" + std::to_string(port);
  ASSERT_EQ(0, b->ConnectClient(const_cast<char*>(address.c_str())));
  responder = b.get();
  replies = {Packed({"FIDS", "RIDS"}), Packed({"RIDS"})};
  void* timer = nullptr;
  ASSERT_EQ(EVM_OK, evm_AddTimer(&timer, 20, Answer, nullptr));
  void* guard = nullptr;
  bool guardFired = false;
  ASSERT_EQ(EVM_OK,
            evm_AddTimer(
                &guard, 600000,
                [](void* fired, _MoxEventId*) { *static_cast<bool*>(fired) = true; }, &guardFired));
  EXPECT_EQ(0, Mox_RpcDictionary(600000));  // returns on the record classes
  evm_RemoveTimer(guard);
  EXPECT_FALSE(guardFired);
  EXPECT_EQ(2, answered);  // the message with both fields did not end it
  // The engine's reply channel stays open after the exchange (the server
  // counts both subscriptions of the point-to-point channel: the channel
  // layer unsubscribes it only when its last handle goes).
  ChanSel replySel = 0x1207FFFFu;
  EXPECT_NE(nullptr, sub_side->LookupChan(&replySel));
  EXPECT_GE(replyHeld(), 1);
  MoxOutput.err = saved;
  std::fclose(err);
  b.reset();
  quor_ResetEngineForTest();
  child.Stop();
  unlink(("/tmp/mox" + std::to_string(port)).c_str());
  unlink(tokens.c_str());
  unsetenv("MOX_CONNECT");
}

}  // namespace
