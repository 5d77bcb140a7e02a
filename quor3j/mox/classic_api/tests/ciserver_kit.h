// For the tests that go through a channel server of their own: ciserver on
// a port it picks, the channel token file this process reads, and a loop
// that runs a test's session until a condition holds or ten seconds pass.
#ifndef Q3_MOX_CLASSIC_API_TESTS_CISERVER_KIT_H
#define Q3_MOX_CLASSIC_API_TESTS_CISERVER_KIT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxChannels_int.h"
#include "moxcom_kit.h"
#include "processes.h"

namespace classic_test {

struct CiServerKit {
  quor3d_test::Child ciserver;
  int port = 0;
  std::string tokens;  // the token file

  // Writes text as the token file and has the channel layer read it again.
  void WriteTokens(const char* text) {
    FILE* f = std::fopen(tokens.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
    chan_ResetTokensForTest();
    chan_SetTokenFile(const_cast<char*>(tokens.c_str()));
  }

  // Clears the link settings and the variables an earlier run may have
  // left, writes tokenText to the token file tokenStem<pid>, starts
  // ciserver with args (its port 0) and points MOX_CONNECT at it. Call
  // under ASSERT_NO_FATAL_FAILURE.
  void StartCiServer(const std::string& tokenStem, const char* tokenText,
                     const std::vector<std::string>& args) {
    moxcomtest::ResetLinkSettings();
    for (const char* v : {"MOX_CONNECT", "CICHANPORT", "MOX_SERVER", "CIPROTOCOL"}) unsetenv(v);
    tokens = tokenStem + std::to_string(getpid());
    WriteTokens(tokenText);
    ASSERT_TRUE(ciserver.Start(args));
    ASSERT_EQ(1, std::sscanf(ciserver.line().c_str(), "ciserver listening on port %d", &port));
    setenv("MOX_CONNECT", (":" + std::to_string(port)).c_str(), 1);
  }

  // Stops ciserver and removes what it and the token file left.
  void StopCiServer() {
    ciserver.Stop();
    unlink(("/tmp/mox" + std::to_string(port)).c_str());
    unlink(tokens.c_str());
    unsetenv("MOX_CONNECT");
  }
};

// Runs step (one round of the test's loop) until pred holds; false when it
// does not within ten seconds.
inline bool RunUntil(const std::function<bool()>& pred, const std::function<void()>& step) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    step();
  }
  return true;
}

}  // namespace classic_test

#endif
