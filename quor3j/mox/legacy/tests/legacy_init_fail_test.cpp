// The engine's one initialisation when no channel server answers: the warning
// and 103, later calls 0, the channel layer's default instance still carries
// the engine's channels, and no status handler was registered.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_engine_int.h"

namespace {

std::string ReadAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(LegacyInitFails, WarnsAndReportsWithoutAServer) {
  // A TCP port that is bound but not listening refuses connections.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t len = sizeof a;
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
  for (const char* v : {"CICHANPORT", "MOX_SERVER", "CIPROTOCOL"}) unsetenv(v);
  setenv("MOX_CONNECT", ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
  setenv("QUOR_PROTOCOL_DEBUG", "2", 1);
  quor_SetUserIdentity("bob", "hq.example.net");

  FILE* err = std::tmpfile();
  FILE* saved = MoxOutput.err;
  MoxOutput.err = err;
  EXPECT_EQ(QUOR_ERROR_CHAN_INIT_FAILED, subsc_init());
  EXPECT_EQ(0, subsc_init());
  MoxOutput.err = saved;
  const std::string e = ReadAll(err);
  std::fclose(err);
  close(fd);
  unsetenv("MOX_CONNECT");
  unsetenv("QUOR_PROTOCOL_DEBUG");

  const std::string warning = "Warning:  unable to connect to ciServer\n";
  ASSERT_GE(e.size(), warning.size()) << e;
  EXPECT_EQ(warning, e.substr(e.size() - warning.size())) << e;
  // The identity set before is kept, its host cut for subjects.
  EXPECT_STREQ("bob", quorUser);
  EXPECT_STREQ("hq", quorHost);
  EXPECT_EQ(3, quorHostLen);
  // The debug settings are read only after a connection.
  EXPECT_EQ(0, Timer_debug_level);
  EXPECT_EQ(0, Print_review_timers);
  ASSERT_NE(nullptr, chan_DefaultMoxChannels());
  EXPECT_EQ(chan_DefaultMoxChannels(), sub_side);
  EXPECT_FALSE(sub_side->IsConnected());
  EXPECT_TRUE(sub_side->statusHandlers.empty());
  // The data channel waits in the channel layer for a connection, but no
  // reply channel can be had: the subscription is refused with 149.
  Subsc_node* s = nullptr;
  MoxOutput.err = err = std::tmpfile();
  EXPECT_EQ(QUOR_ERROR_NO_REPLY_CHANNEL,
            quor_subscribe(&s, "EQ.IBM", nullptr, nullptr, 6, nullptr, 0));
  MoxOutput.err = saved;
  const std::string said = ReadAll(err);
  std::fclose(err);
  EXPECT_NE(std::string::npos, said.find("Err: Unable to open initial val channel in quor\n"
                                         "quor: send_subsc_request() returns QUOR_ERROR_UNKNOWN\n"))
      << said;
  EXPECT_EQ(nullptr, quor_find_subject("EQ.IBM"));
}

}  // namespace
