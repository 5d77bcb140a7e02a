// Session ids name a session to the channels that join it, so a peer must not
// be able to guess a live one: they are random, positive and not shared by two
// live connections, and a reused record gets a fresh one.
#include <gtest/gtest.h>

#include <set>

#include "Lanx/Impl/tests/lanx_test_util.h"

namespace {

using namespace lanx_test;

TEST(LanxSessionId, RandomPositiveAndUniqueAmongLiveSessions) {
  Layer layer;
  Server srv;
  ASSERT_NE(srv.server, nullptr);
  std::set<int32_t> ids;
  LanxSession *clients[3] = {}, *sessions[3] = {};
  for (int i = 0; i < 3; ++i) {
    clients[i] = connectClient(srv.port, nullptr, &srv.err);
    ASSERT_NE(clients[i], nullptr);
    sessions[i] = srv.accept();
    ASSERT_NE(sessions[i], nullptr);
    for (LanxSession *s : {clients[i], sessions[i]}) {
      int32_t id = s->connection->sessionId;
      EXPECT_GT(id, 0);
      ids.insert(id);
    }
  }
  EXPECT_EQ(ids.size(), 6u);
  // Not handed out from a counter.
  std::vector<int32_t> sorted(ids.begin(), ids.end());
  EXPECT_GT(sorted.back() - sorted.front(), 5);

  // A record freed and taken again does not bring its old id back.
  const int32_t old = sessions[0]->connection->sessionId;
  closeSession(sessions[0]);
  closeSession(clients[0]);
  LanxSession *again = connectClient(srv.port, nullptr, &srv.err);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->connection->sessionId, old);
  EXPECT_EQ(ids.count(again->connection->sessionId), 0u);
  closeSession(again);
  for (int i = 1; i < 3; ++i) {
    closeSession(clients[i]);
    closeSession(sessions[i]);
  }
}

}  // namespace
