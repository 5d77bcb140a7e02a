// The data-quality start-up of initialisation on its default roads (point-
// to-point subscriptions), in a process of its own with no channel server to
// reach: both subscriptions fail, each failure is printed, and
// initialisation still succeeds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "classic_test_util.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_dqa.h"
#include "mox/classic_api/mox_subscribe.h"

namespace {

using classic_test::Capture;
using classic_test::TempPath;

// A loopback port with nothing listening on it.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

TEST(DqaStartUp, FailedSubscriptionsArePrintedAndInitialisationGoesOn) {
  TempPath tmp;
  tmp.Write("mox_api.cf", "ENTITLEMENTS_VERSION 3;\n");
  const std::string address = "127.0.0.1:" + std::to_string(ClosedPort());
  setenv("MOX_CONNECT", address.c_str(), 1);
  unsetenv("MOX_SERVER");
  Capture out;
  Capture err(&MoxPrint::err);
  EXPECT_EQ(MOX_OK, Mox_Initialize(0));
  EXPECT_EQ(0, dqa_disabled);
  // The layer below adds its own lines between these.
  const char* expected[] = {
      "Mox_Subscribe error occurred for subject: DQA.ALERT.\n",
      "Error is: (1) MOX_ERR_BAD_ARGUMENT\n",
      "MOX_dqa: Error on DQA_SubscribeToAlerts.\n",
      "Mox_Subscribe error occurred for subject: DQA.HB.TARN.\n",
      "Error is: (1) MOX_ERR_BAD_ARGUMENT\n",
      "MOX_dqa: DQA Subscribe error fffffffc\n",
      "Mox_Initialize: >>> ENTITLEMENTS VERSION 3 <<<\n",
  };
  const std::string text = out.Text();
  size_t at = 0;
  for (const char* line : expected) {
    const size_t found = text.find(line, at);
    ASSERT_NE(std::string::npos, found) << line << "in\n" << text;
    at = found + 1;
  }
  // The refused records are released quietly: nothing is left to deliver to.
  EXPECT_EQ(std::string::npos, text.find("Unexpected handle value")) << text;
  int records = 0;
  _mox_Traverse(
      [](void* user, void** handle, int kind, int) {
        if (handle != nullptr && kind == 1) ++*static_cast<int*>(user);
        return 0;
      },
      &records, 0);
  EXPECT_EQ(0, records);
  unsetenv("MOX_CONNECT");
}

}  // namespace
