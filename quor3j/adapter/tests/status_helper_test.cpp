// Session watchers: which advisory becomes which status call, with which
// text, and how each is logged. The "host" field needs a bus session to be
// read: the live connection tests inject advisories with a host.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "adapter/RyxConnectionStatusHelper.h"
#include "adapter/tests/playback_helpers.h"
#include "busclient/ryx.h"

using quor3jni::util::RyxConnectionStatusHelper;
using quor3jni::util::RyxConnectionStatusHelperClient;
using playbacktest::CaptureLog;
using playbacktest::TestConfig;

namespace {

struct Recorder : RyxConnectionStatusHelperClient {
  std::vector<std::string> calls;
  void processConnectionUp(const std::string& t) override { calls.push_back("up " + t); }
  void processConnectionDown(const std::string& t) override { calls.push_back("down " + t); }
  void processConnectionForceDown(const std::string& t) override { calls.push_back("force " + t); }
  void processConnectionInfo(const std::string& t) override { calls.push_back("info " + t); }
};

// An advisory's data: a message with a "host" field when host is given.
std::vector<unsigned char> Advisory(const char* host, ryxmsg_Type hostType = RYXMSG_TYPE_STRING) {
  std::vector<unsigned char> b(512);
  EXPECT_EQ(ryxmsg_Init(nullptr, b.data(), static_cast<uint32_t>(b.size())), 0);
  EXPECT_EQ(ryxmsg_Append(nullptr, b.data(), static_cast<uint32_t>(b.size()), "ADV_CLASS", RYXMSG_TYPE_STRING, 6,
                          "ERROR"),
            0);
  if (host != nullptr) {
    if (hostType == RYXMSG_TYPE_STRING) {
      EXPECT_EQ(ryxmsg_Append(nullptr, b.data(), static_cast<uint32_t>(b.size()), "host", hostType,
                              static_cast<uint32_t>(std::string(host).size() + 1), host),
                0);
    } else {
      const int32_t v = 7;
      EXPECT_EQ(ryxmsg_Append(nullptr, b.data(), static_cast<uint32_t>(b.size()), "host", hostType, 4, &v), 0);
    }
  }
  return b;
}

struct Case {
  const char* subject;
  bool onlyInformation;
  const char* config;      // key set to "true", or null
  const char* host;        // "host" field, or null
  ryxmsg_Type hostType;
  std::string call;        // the one call made
  int severity;            // of the log line
  std::string logText;     // the log line after "Received advisory from D: "
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.subject << (c.onlyInformation ? " (information only)" : "") << (c.config ? " " : "")
      << (c.config ? c.config : "") << (c.host ? " host " : "") << (c.host ? c.host : "");
}

const char kLoss[] = "_RYX.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";
const char kSlow[] = "_RYX.ERROR.SYSTEM.CLIENT.SLOWCONSUMER";

class Advisories : public ::testing::TestWithParam<Case> {};

TEST_P(Advisories, BecomeOneStatusCallAndOneLogLine) {
  const Case& c = GetParam();
  TestConfig& config = TestConfig::installed();
  config.clear();
  if (c.config != nullptr) config.set(c.config, "true");
  CaptureLog& logs = CaptureLog::installed();
  logs.clear();
  Recorder client;
  std::string name = "conn";
  // Without a session it listens to nothing; advisories are handed in.
  RyxConnectionStatusHelper watcher(name, &client, nullptr, "D", c.onlyInformation);
  const std::vector<unsigned char> data = Advisory(c.host, c.hostType);
  watcher.processAdvisory(nullptr, c.subject, RYXMSG_TYPE_MSG, data.size(), data.data());
  EXPECT_EQ(client.calls, std::vector<std::string>{c.call});
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].component, "conn");
  EXPECT_EQ(logs.lines()[0].severity, c.severity);
  EXPECT_EQ(logs.lines()[0].text, "Received advisory from D: " + c.logText);
  config.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Watcher, Advisories,
    ::testing::Values(
        Case{"_RYX.INFO.SYSTEM.RYXD.CONNECTED", false, nullptr, nullptr, 8, "up _RYX.INFO.SYSTEM.RYXD.CONNECTED", 1,
             "_RYX.INFO.SYSTEM.RYXD.CONNECTED"},
        // A "WARN" class without "WARNING" in it is logged as an error.
        Case{"_RYX.WARN.SYSTEM.RYXD.DISCONNECTED", false, nullptr, nullptr, 8,
             "down D: _RYX.WARN.SYSTEM.RYXD.DISCONNECTED", 3, "_RYX.WARN.SYSTEM.RYXD.DISCONNECTED"},
        Case{"_RYX.WARN.SYSTEM.RYXD.DISCONNECTED", true, nullptr, nullptr, 8,
             "info D: _RYX.WARN.SYSTEM.RYXD.DISCONNECTED", 3, "_RYX.WARN.SYSTEM.RYXD.DISCONNECTED"},
        Case{"_RYX.INFO.SYSTEM.RYXD.CONNECTED", true, nullptr, nullptr, 8, "info D: _RYX.INFO.SYSTEM.RYXD.CONNECTED",
             1, "_RYX.INFO.SYSTEM.RYXD.CONNECTED"},
        Case{"_RYX.WARN.X.WARNING", false, nullptr, nullptr, 8, "info D: _RYX.WARN.X.WARNING", 2,
             "_RYX.WARN.X.WARNING"},
        Case{kLoss, false, nullptr, nullptr, 8, std::string("info D: ") + kLoss + "  host: Unknown", 3,
             std::string(kLoss) + " host: Unknown"},
        // A host that is not a string is unknown.
        Case{"_RYX.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP", false, nullptr, "x", RYXMSG_TYPE_INT,
             "info D: _RYX.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP  host: Unknown", 3,
             "_RYX.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP host: Unknown"},
        Case{"_RYX.ERROR.SYSTEM.DATALOSS.INBOUND.PTP", false, "disconnectOnDataLoss", nullptr, 8,
             "force D: _RYX.ERROR.SYSTEM.DATALOSS.INBOUND.PTP  host: Unknown", 3,
             "_RYX.ERROR.SYSTEM.DATALOSS.INBOUND.PTP host: Unknown"},
        Case{"_RYX.ERROR.SYSTEM.DATALOSS.OUTBOUND.BCAST", true, "disconnectOnDataLoss", nullptr, 8,
             "info D: _RYX.ERROR.SYSTEM.DATALOSS.OUTBOUND.BCAST", 3,
             "_RYX.ERROR.SYSTEM.DATALOSS.OUTBOUND.BCAST host: Unknown"},
        Case{kSlow, false, nullptr, nullptr, 8, std::string("info D: ") + kSlow, 3, kSlow},
        Case{kSlow, false, "disconnectOnSlowConsumer", nullptr, 8, std::string("force D: ") + kSlow, 3, kSlow},
        Case{kSlow, false, "disconnectOnDataLoss", nullptr, 8, std::string("info D: ") + kSlow, 3, kSlow}));

}  // namespace
