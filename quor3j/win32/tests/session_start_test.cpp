// Under wine: a bus session starts the socket library with its record and
// releases it when the record goes; a start that fails makes the creation
// fail with 4 and nothing else of the session.
#include <gtest/gtest.h>

#include "busclient/ryx_client.h"
#include "busclient/ryx_evm.h"
#include "win32/WinPort.h"
#include "win32/tests/busclient_link_stand_in.h"

namespace {

int starts = 0;
WORD askedVersion = 0;

int failingStart(WORD version, WSADATA*) {
  ++starts;
  askedVersion = version;
  return WSASYSNOTREADY;
}

// Whether the socket library is started in this process now.
bool socketLibraryStarted() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return WSAGetLastError() != WSANOTINITIALISED;
  closesocket(s);
  return true;
}

class SessionStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = q3win::startSocketLibrary;
    q3test::linkCalls = 0;
    starts = 0;
    _ryx_SetEvmTable(&table_);
  }
  void TearDown() override {
    q3win::startSocketLibrary = saved_;
    _ryx_SetEvmTable(nullptr);
  }
  int (*saved_)(WORD, WSADATA*) = nullptr;
  ryxevm_Table table_{};
  int context_ = 0;
};

TEST_F(SessionStartTest, FailedStartGivesFourAndMakesNothing) {
  q3win::startSocketLibrary = failingStart;
  ryx_Session session = reinterpret_cast<ryx_Session>(&context_);
  EXPECT_EQ(4, ryx_InitSession(&session, &context_, "7500", "", "tcp:7500"));
  EXPECT_EQ(nullptr, session);
  EXPECT_EQ(4, ryx_InitSync(&session, "7500", "", "tcp:7500"));
  EXPECT_EQ(nullptr, session);
  EXPECT_EQ(2, starts);
  EXPECT_EQ(MAKEWORD(1, 1), askedVersion);
  EXPECT_EQ(0, q3test::linkCalls) << "no daemon look-up, connection or socket";
  EXPECT_FALSE(socketLibraryStarted());
}

TEST_F(SessionStartTest, EachSessionHoldsOneStartUntilItGoes) {
  ASSERT_FALSE(socketLibraryStarted());
  ryx_Session first = nullptr, second = nullptr;
  // The daemon "-" makes a session without a connection.
  ASSERT_EQ(RYX_OK, ryx_InitSync(&first, "", "", "-"));
  ASSERT_EQ(RYX_OK, ryx_InitSync(&second, "", "", "-"));
  EXPECT_TRUE(socketLibraryStarted());
  EXPECT_EQ(RYX_OK, ryx_Term(first));
  EXPECT_TRUE(socketLibraryStarted()) << "the second session still holds its start";
  EXPECT_EQ(RYX_OK, ryx_Term(second));
  EXPECT_FALSE(socketLibraryStarted());
  EXPECT_EQ(0, q3test::linkCalls);
}

}  // namespace
