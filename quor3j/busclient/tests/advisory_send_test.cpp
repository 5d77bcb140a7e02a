// Publishing advisories through a session and the test daemon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "busclient/ryx_client_int.h"
#include "busclient/tests/ryxd_process.h"

namespace {

// What the listener has heard, in order of delivery. A delivery that does not read as an advisory
// adds a subject but no name, so the lists can differ in length.
struct Received {
  std::vector<std::string> subjects;
  std::vector<std::string> names;  // ADV_NAME of the nested advisory
};

void onAdvisory(ryx_Session s, const void *subject, const void *, ryxmsg_Type type, uint32_t,
                const void *data, void *closure) {
  Received *r = static_cast<Received *>(closure);
  r->subjects.push_back(static_cast<const char *>(subject));
  const char *cls, *src, *name;
  if (type == RYXMSG_TYPE_MSG && ryxadv_Get(s, data, &cls, &src, &name, nullptr) == 0)
    r->names.push_back(name);
}

// Uses the private builder because ryxadv_Init refuses the source "SYSTEM", which some of the
// tests need.
std::vector<unsigned char> advisory(const char *source, const char *name) {
  std::vector<unsigned char> buf(256);
  EXPECT_EQ(ryxadv_InitPrivate(nullptr, buf.data(), 256, "WARN", source, name, "d"), 0);
  return buf;
}

// The null session shows the order of the checks: a call that got past them would answer
// RYX_INVALID_SESSION, as the last two do.
TEST(RyxAdvisorySend, RefusalsBeforeAnythingIsSent) {
  std::vector<unsigned char> sys = advisory("SYSTEM", "X");
  std::vector<unsigned char> app = advisory("APP", "X");
  ryx_Session none = nullptr;
  // The public send refuses a "SYSTEM" source with or without a subject of the caller's; the
  // private send below lets the same advisory through to the session check.
  EXPECT_EQ(ryxadv_Send(none, nullptr, sys.data()), RYXMSG_INVALID_NAME);
  EXPECT_EQ(ryxadv_Send(none, "alerts.x", sys.data()), RYXMSG_INVALID_NAME);
  // Here the advisory is acceptable and the subject is at fault: it lies below "_RYX.", then has
  // an empty element, then is one element of 300 characters.
  EXPECT_EQ(ryxadv_Send(none, "_RYX.ERROR.SYSTEM.X", app.data()), RYXMSG_INVALID_NAME);
  EXPECT_EQ(ryxadv_Send(none, "a..b", app.data()), RYXMSG_INVALID_NAME);
  EXPECT_EQ(ryxadv_Send(none, (std::string(300, 'a')).c_str(), app.data()), RYXMSG_INVALID_NAME);
  // Eight bytes hold a message header and no fields, so this is a valid message without the
  // advisory's fields.
  unsigned char notAdvisory[8];
  ryxmsg_Init(nullptr, notAdvisory, 8);
  EXPECT_EQ(ryxadv_Send(none, nullptr, notAdvisory), RYX_INVALID_ARG);
  EXPECT_EQ(ryxadv_SendPrivate(none, nullptr, nullptr), RYX_INVALID_ARG);
  // Past the checks the send itself answers: no session.
  EXPECT_EQ(ryxadv_Send(none, nullptr, app.data()), RYX_INVALID_SESSION);
  EXPECT_EQ(ryxadv_SendPrivate(none, "alerts.x", sys.data()), RYX_INVALID_SESSION);
}

TEST(RyxAdvisorySend, ListenersReceiveTheAdvisoryAsANestedMessage) {
  q3test::RyxdProcess daemon;
  ASSERT_TRUE(daemon.Start());
  ryx_Session rx = nullptr, tx = nullptr;
  ASSERT_EQ(ryx_InitSync(&rx, "", "", daemon.daemonText().c_str()), 0);
  ASSERT_EQ(ryx_InitSync(&tx, "", "", daemon.daemonText().c_str()), 0);
  Received got;
  ryx_ListenId l1, l2;
  ASSERT_EQ(ryx_ListenSubject(rx, &l1, "_RYX.WARN.>", onAdvisory, &got), 0);
  ASSERT_EQ(ryx_ListenSubject(rx, &l2, "alerts.*", onAdvisory, &got), 0);
  std::vector<unsigned char> adv = advisory("APP", "DISK.FULL");
  // The listens may reach the daemon after the first sends: repeat until heard.
  for (int i = 0; i < 200 && got.names.size() < 2; ++i) {
    // Each round starts empty, so that a round in which only one listen was heard does not add to
    // the next. The comparison below expects exactly one pair, in the order sent.
    got = Received{};
    ASSERT_EQ(ryxadv_Send(tx, nullptr, adv.data()), 0);
    ASSERT_EQ(ryxadv_Send(tx, "alerts.disk", adv.data()), 0);
    for (int j = 0; j < 20 && got.names.size() < 2; ++j) ASSERT_EQ(ryx_NextMessage(rx, 10), 0);
  }
  ASSERT_EQ(got.names.size(), 2u);
  // With a null subject the send builds one from class, source and name; a given subject is used
  // as it stands.
  EXPECT_EQ(got.subjects, (std::vector<std::string>{"_RYX.WARN.APP.DISK.FULL", "alerts.disk"}));
  EXPECT_EQ(got.names, (std::vector<std::string>{"DISK.FULL", "DISK.FULL"}));
  ryx_Term(tx);
  ryx_Term(rx);
}

}  // namespace
