// Publishing legacy records through ciserver (tools/ciserver): the first
// publish starts the channel layer (MOX_CONNECT) and makes the publish
// channel "zub"; each record leaves in a publish packet, read back byte for
// byte from what ciserver received.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_kform.h"
#include "moxcom_kit.h"
#include "processes.h"

using namespace moxcomtest;

namespace {

typedef std::vector<unsigned char> Bytes;

quor3d_test::Child* server = nullptr;
quor3d_test::Service control;
int serverPort = 0;
std::string tokens;

// "zub" has token 9: the publish channel's selector is 0x15000000 + (0x89 << 16).
const char* const kPublishSel = "15890000";

class Server : public ::testing::Environment {
 public:
  void SetUp() override {
    ResetLinkSettings();
    for (const char* v : {"MOX_CONNECT", "CICHANPORT", "MOX_SERVER", "CIPROTOCOL"}) unsetenv(v);
    tokens = "/tmp/q3_legacy_publish_tokens_" + std::to_string(getpid());
    FILE* f = std::fopen(tokens.c_str(), "w");
    std::fputs("7 quor\n9 zub\n", f);
    std::fclose(f);
    chan_ResetTokensForTest();
    chan_SetTokenFile(const_cast<char*>(tokens.c_str()));
    ASSERT_EQ(0, formclass_create_classes_from_file(
                     (std::string(Q3_LEGACY_SOURCE_DIR) +
                      "/quor3j/mox/legacy/tests/fixtures/legacy_classes.cf")
                         .c_str()));
    server = new quor3d_test::Child();
    ASSERT_TRUE(server->Start({"ciserver", "-port", "0", "-control", "tcp:0"}));
    ASSERT_EQ(2, std::sscanf(server->line().c_str(), "ciserver listening on port %d control tcp:%d",
                             &serverPort, &control.controlPort));
    setenv("MOX_CONNECT", (":" + std::to_string(serverPort)).c_str(), 1);
  }
  void TearDown() override {
    delete server;
    unlink(("/tmp/mox" + std::to_string(serverPort)).c_str());
    unlink(tokens.c_str());
  }
};
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new Server);

// Every packet client 1 published on the publish channel.
std::vector<Bytes> Published() {
  std::vector<Bytes> out;
  for (const std::string& l : control.Control("sent 1")) {
    std::string low = l;
    std::transform(low.begin(), low.end(), low.begin(), ::tolower);
    if (low.rfind("msg msgclass:6=03", 0) != 0) continue;
    if (low.find(std::string("chansel:6=") + kPublishSel) == std::string::npos) continue;
    size_t at = low.find("data:3=");
    if (at == std::string::npos) continue;
    Bytes b;
    for (size_t i = at + 7; i + 1 < low.size() && std::isxdigit(low[i]); i += 2)
      b.push_back(static_cast<unsigned char>(std::stoi(low.substr(i, 2), nullptr, 16)));
    out.push_back(b);
  }
  return out;
}

std::vector<Bytes> WaitPublished(size_t n) {
  std::vector<Bytes> got;
  for (int i = 0; i < 300; ++i) {
    if (MoxChannels* c = chan_DefaultMoxChannels()) c->Flush(true);
    got = Published();
    if (got.size() >= n) break;
    usleep(10000);
  }
  return got;
}

TEST(LegacyPublish, PacketsCarryTheRecordAfterThePaddedSubject) {
  unsigned char* record = nullptr;
  int length = 0;
  ASSERT_EQ(0, buffer_to_kform(&record, &length, nullptr, "0123456789", 10));
  ASSERT_EQ(278, length);
  const Bytes buffer(record, record + length);
  ASSERT_EQ(0, quor_publish("EQ.IBM.N.X", record, length, nullptr));
  ASSERT_EQ(0, nrti_publish("EQ.IBM.N.X", NRTI_FORMAT_BUFFER, nullptr, "ab", 2, 0, 0, 0, 0, 0, 0,
                            0, nullptr, nullptr, nullptr, nullptr));
  // A subject whose packed form needs no padding, and one that needs three bytes.
  ASSERT_EQ(0, quor_publish("AB.C", "\x00\x0A\x00\x01", 4, ""));
  const std::vector<Bytes> got = WaitPublished(3);
  ASSERT_EQ(3u, got.size());
  const Bytes& p = got[0];
  // The packed subject "EQ.IBM.N.X" (16 bytes) and two zeros: 14 + 18 is a
  // multiple of 4.
  ASSERT_GE(p.size(), 32u);
  const unsigned area = (p[12] << 8) | p[13];
  EXPECT_EQ(18u, area);
  EXPECT_EQ((Bytes{4, 2, 3, 1, 1, 'E', 'Q', 0, 'I', 'B', 'M', 0, 'N', 0, 'X', 0, 0, 0}),
            Bytes(p.begin() + 14, p.begin() + 32));
  EXPECT_EQ((Bytes{0x8E, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01}), Bytes(p.begin(), p.begin() + 8));
  EXPECT_EQ(p.size() - 8, static_cast<size_t>((p[8] << 8) | p[9]));
  EXPECT_EQ(14 + area + 278u, p.size());
  EXPECT_EQ(buffer, Bytes(p.begin() + 14 + area, p.end()));
  // Consecutive sequence numbers.
  const unsigned seq0 = (p[10] << 8) | p[11];
  EXPECT_EQ(seq0 + 1, static_cast<unsigned>((got[1][10] << 8) | got[1][11]));
  EXPECT_EQ(seq0 + 2, static_cast<unsigned>((got[2][10] << 8) | got[2][11]));
  // The second is the buffer record of "ab".
  const unsigned area1 = (got[1][12] << 8) | got[1][13];
  EXPECT_EQ(14 + area1 + 278u, got[1].size());
  EXPECT_EQ('a', got[1][14 + area1 + 18]);
  EXPECT_EQ((Bytes{0x00, 0x0F, 0x00, 0x02}), Bytes(got[1].end() - 4, got[1].end()));
  // "AB.C": 8 bytes packed, 10 in the area.
  const Bytes& q = got[2];
  const unsigned area2 = (q[12] << 8) | q[13];
  EXPECT_EQ(0u, (14 + area2) % 4);
  EXPECT_EQ((Bytes{2, 2, 1, 'A', 'B', 0, 'C', 0, 0, 0}), Bytes(q.begin() + 14, q.begin() + 24));
  EXPECT_EQ(14 + area2 + 4u, q.size());
  EXPECT_EQ((Bytes{0x00, 0x0A, 0x00, 0x01}), Bytes(q.end() - 4, q.end()));
}

TEST(LegacyPublish, RecordsThatCannotBeBuiltOrSentAreRefused) {
  // Another format, a page update too long, a packet past 16000 bytes.
  EXPECT_EQ(7, nrti_publish("EQ.IBM.N.X", 3, nullptr, "x", 1, 0, 0, 0, 0, 0, 0, 0, nullptr,
                            nullptr, nullptr, nullptr));
  std::string big(300, 'b');
  EXPECT_EQ(1, nrti_publish("EQ.IBM.N.X", NRTI_FORMAT_BUFFER, nullptr, big.data(), 300, 0, 0, 0, 0,
                            0, 0, 0, nullptr, nullptr, nullptr, nullptr));
  std::vector<unsigned char> huge(16000, 1);
  FILE* err = std::tmpfile();
  FILE* saved = MoxOutput.err;
  MoxOutput.err = err;
  EXPECT_EQ(102, quor_publish("EQ.IBM.N.X", huge.data(), 16000 - 14 - 18 + 1, nullptr));
  MoxOutput.err = saved;
  std::fclose(err);
  EXPECT_EQ(0, quor_publish("EQ.IBM.N.X", huge.data(), 16000 - 14 - 18, nullptr));
}

}  // namespace
