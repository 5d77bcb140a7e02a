// A failed initialisation, in a process of its own: with entitlement
// version 4 and no bus daemon for the entitlement library's session, the first
// Mox_Initialize answers 17 and so does every later one, so nothing goes on
// without entitlement decisions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "busclient/ryx_limits_int.h"
#include "classic_test_util.h"
#include "ea/ea_lib.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/legacy/legacy_engine_int.h"

namespace {

using classic_test::Capture;
using classic_test::TempPath;

// A local port that refuses connections: bound, never listening.
struct ClosedPort {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  ClosedPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~ClosedPort() {
    if (fd >= 0) close(fd);
  }
};

TEST(MoxApiInitFailure, RememberedForEveryLaterCall) {
  TempPath tmp;  // no mox_api.cf: version 4 by default
  ASSERT_EQ(_Ea_Entitlements_version, 4);
  // No bus daemon: the entitlement library gets no session.
  ClosedPort closed;
  ASSERT_NE(closed.port, 0);
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(closed.port);
  mox_bus_daemon = daemon.c_str();
  _ryx_Limits quick = *_ryx_GetLimits();
  quick.retryPauseMs = 1;
  _ryx_SetLimits(&quick);
  {
    Capture out;
    EXPECT_EQ(Mox_Initialize(0), MOX_ERR_INITIALIZATION_FAILED);
    EXPECT_EQ(out.Text(), "Mox_Initialize: >>> ENTITLEMENTS VERSION 4 <<<\n");
  }
  EXPECT_EQ(mox_init_state, 1);
  EXPECT_TRUE(mox_init_failed);
  EXPECT_EQ(User, nullptr);
  for (int i = 0; i < 2; ++i) {
    Capture out;
    EXPECT_EQ(Mox_Initialize(0), MOX_ERR_INITIALIZATION_FAILED);
    EXPECT_EQ(Mox_Initialize(38, 1, 0), MOX_ERR_INITIALIZATION_FAILED);
    // A call that initialises gets the same answer and does nothing.
    EXPECT_EQ(Mox_Batch(10, nullptr, nullptr), MOX_ERR_INITIALIZATION_FAILED);
    EXPECT_EQ(Batching, 0);
    EXPECT_EQ(out.Text(), "");  // no second attempt
  }
  EXPECT_EQ(mox_entl_failure_callback_mode, 2);
  _ryx_SetLimits(nullptr);
}

}  // namespace
