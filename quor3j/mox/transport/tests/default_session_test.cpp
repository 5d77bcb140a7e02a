// The bus session of the evm_ layer on the default daemon address: the bus
// client starts a local ryxd when none answers there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "busclient/ryx_client.h"
#include "busclient/ryx_limits_int.h"
#include "busclient/tests/ryxd_process.h"
#include "mox/MoxOutput.h"
#include "mox/transport/MoxRyxEvm.h"

namespace {

bool SomethingAnswersOnTheDefaultPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(7500);
  bool answered = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return answered;
}

// Nothing answers on the default port and no daemon can be started: the
// getter prints its line and stays without a session.
TEST(EvmBusSession, TheGetterSaysWhyItHasNoSession) {
  if (SomethingAnswersOnTheDefaultPort()) GTEST_SKIP() << "a daemon answers on tcp:7500";
  _ryx_Limits l = *_ryx_GetLimits();
  l.retryPauseMs = 1;
  _ryx_SetLimits(&l);
  const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  FILE* saved = MoxOutput.err;
  FILE* err = tmpfile();
  MoxOutput.err = err;
  EXPECT_EQ(nullptr, evm_GetRYXSession());
  MoxOutput.err = saved;
  setenv("PATH", path.c_str(), 1);
  _ryx_SetLimits(nullptr);
  char text[256] = {};
  rewind(err);
  size_t n = fread(text, 1, sizeof text - 1, err);
  fclose(err);
  EXPECT_EQ(std::string("Failed to initialize RYX:  ") +
                ryx_ErrorText(nullptr, RYX_DAEMON_NOT_CONNECTED) + "\n",
            std::string(text, n));
  delete moxSession;
}

TEST(EvmBusSession, TheGetterCreatesOneSessionOnTheDefaultDaemon) {
  _ryx_Limits l = *_ryx_GetLimits();
  l.retryPauseMs = 500;  // time for a started daemon to come up
  _ryx_SetLimits(&l);
  q3test::RyxdFirstOnPath();
  ASSERT_EQ(nullptr, moxSession);
  ryx_Session s = evm_GetRYXSession();
  ASSERT_NE(nullptr, s);
  EXPECT_NE(nullptr, moxSession);  // the empty handle bound to a new process session
  EXPECT_EQ(s, evm_GetRYXSession());
  EXPECT_LE(q3test::ChildDaemons().size(), 1u);
  EXPECT_EQ(0, ryx_Term(s));
  evm_SetRYXSession(nullptr);
  q3test::KillChildDaemons();
  delete moxSession;
  _ryx_SetLimits(nullptr);
}

}  // namespace
