// End to end: a ryxmsg sent by one bus session through ryxd reaches another
// session's listener, whose bytes MoxMsg reads field by field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "busclient/ryx_client_int.h"
#include "busclient/tests/poll_loop.h"
#include "busclient/tests/ryxd_process.h"
#include "msg/MoxMsg.h"
#include "msg/tests/ryx/ryx_util.h"

namespace {

using namespace ryxtest;

struct Inbox {
  std::vector<Bytes> messages;
};

void OnMessage(ryx_Session, const void*, const void*, ryxmsg_Type type, uint32_t size,
               const void* data, void* closure) {
  if (type != RYXMSG_TYPE_MSG || data == nullptr) return;
  const unsigned char* b = static_cast<const unsigned char*>(data);
  // The listener gets the nested message's bytes and their length.
  static_cast<Inbox*>(closure)->messages.emplace_back(b, b + size);
}

TEST(RyxBus, ReceivedMessageReadsThroughMoxMsg) {
  _ryx_SetEvmTable(&q3test::PollLoop::kTable);
  q3test::RyxdProcess daemon;
  ASSERT_TRUE(daemon.Start());
  q3test::PollLoop loop;
  ryx_Session sub = nullptr, pub = nullptr;
  ASSERT_EQ(0, ryx_InitSession(&sub, &loop, "svc", "net", daemon.daemonText().c_str()));
  ASSERT_EQ(0, ryx_InitSession(&pub, &loop, "svc", "net", daemon.daemonText().c_str()));
  Inbox inbox;
  ryx_ListenId id;
  ASSERT_EQ(0, ryx_ListenSubject(sub, &id, "q3.test", OnMessage, &inbox));

  int32_t seven = 7;
  double price = 101.5;
  const Bytes nested = Ryx(256).Add("x", RYXMSG_TYPE_INT, 4, &seven).bytes();
  Ryx r;
  r.Add("name", RYXMSG_TYPE_STRING, 0, "IBM")
      .Add("price", RYXMSG_TYPE_REAL, 8, &price)
      .Add("nest", RYXMSG_TYPE_MSG, 0, nested.data());
  // Sent until one arrives: the first may go out before the listen is known
  // to the daemon.
  ASSERT_TRUE(loop.RunUntil(
      [&] {
        if (inbox.messages.empty()) ryx_Send(pub, "q3.test", RYXMSG_TYPE_MSG, 0, r.data());
        loop.RunUntil([&] { return !inbox.messages.empty(); }, 50);
        return !inbox.messages.empty();
      },
      20000));

  Received in(inbox.messages.front());
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  EXPECT_EQ(Walk(msg), (std::vector<std::string>{"name", "price", "nest"}));
  char* name = nullptr;
  EXPECT_EQ(msg.Get("name", name).code, 0);
  EXPECT_STREQ(name, "IBM");
  double got = 0;
  EXPECT_EQ(msg.Get("price", got).code, 0);
  EXPECT_EQ(got, 101.5);
  int32_t x = 0;
  EXPECT_EQ(msg.Get("nest.x", x).code, 0);
  EXPECT_EQ(x, 7);

  ryx_Term(pub);
  ryx_Term(sub);
  daemon.Stop();
}

}  // namespace
