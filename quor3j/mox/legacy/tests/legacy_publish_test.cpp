// Publishing legacy records through ciserver (tools/ciserver): the first
// publish starts the channel layer (MOX_CONNECT) and makes the publish
// channel "zub"; each record leaves in a publish packet, read back byte for
// byte from what ciserver received. An nrti subscription in the same process
// receives a record built from a form as a data packet from a second client
// and decodes it into its own form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxChannels_int.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_qrm_int.h"
#include "mox/session/MoxSession.h"
#include "moxcom_kit.h"
#include "processes.h"

using namespace moxcomtest;

namespace {

typedef std::vector<unsigned char> Bytes;

quor3d_test::Child* server = nullptr;
MoxSession* session = nullptr;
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
    session = new MoxSession();
    chan_InitSession(session);  // the channel layer's loop is ours to run
    quorHostId = 0x0100007Fu;
  }
  void TearDown() override {
    delete server;
    unlink(("/tmp/mox" + std::to_string(serverPort)).c_str());
    unlink(tokens.c_str());
  }
};
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new Server);

// Every packet client 1 published on the channel of a selector (the publish
// channel by default).
std::vector<Bytes> Published(const char* sel = kPublishSel) {
  std::vector<Bytes> out;
  for (const std::string& l : control.Control("sent 1")) {
    std::string low = l;
    std::transform(low.begin(), low.end(), low.begin(), ::tolower);
    if (low.rfind("msg msgclass:6=03", 0) != 0) continue;
    if (low.find(std::string("chansel:6=") + sel) == std::string::npos) continue;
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
  ASSERT_EQ(0, nrti_publish("EQ.IBM.N.X", NRTI_FORMAT_BUFFER, nullptr, "ab", 2, 0, 0, 0, 0, 0, 0, 0,
                            nullptr, nullptr, nullptr, nullptr));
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
  EXPECT_EQ((Bytes{0x8E, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01}),
            Bytes(p.begin(), p.begin() + 8));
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

// An active feed handler sends records of message type 4 and 9 to the Qrm
// channel, others to the publish channel.
TEST(LegacyPublish, AFeedHandlersTypeFourRecordGoesToTheQrm) {
  ASSERT_EQ(0, quor_publish("EQ.A", "\x00\x01\x00\x01", 4, nullptr));  // starts the layer
  char buf[128];
  ChannelValue* qrm = reinterpret_cast<ChannelValue*>(buf);
  quor_chan_from_address(qrm, 0x158D0043u);
  Fh_state.cv = qrm;
  Fh_state.active = 1;
  const size_t before = WaitPublished(1).size();
  const unsigned char type4[] = {0, 1, 0, 4, 0, 2, 0, 0};
  const unsigned char type9[] = {0, 1, 0, 9, 0, 2, 0, 0};
  const unsigned char type1[] = {0, 1, 0, 1, 0, 2, 0, 0};
  ASSERT_EQ(0, quor_publish("EQ.QRM4", type4, 8, nullptr));
  ASSERT_EQ(0, quor_publish("EQ.QRM9", type9, 8, nullptr));
  ASSERT_EQ(0, quor_publish("EQ.PUB1", type1, 8, nullptr));
  Fh_state.active = 0;
  Fh_state.cv = nullptr;
  std::vector<Bytes> toQrm;
  for (int i = 0; i < 300 && toQrm.size() < 2; ++i) {
    if (MoxChannels* c = chan_DefaultMoxChannels()) c->Flush(true);
    toQrm = Published("158d0043");
    usleep(10000);
  }
  ASSERT_EQ(toQrm.size(), 2u);
  EXPECT_EQ(Bytes(toQrm[0].end() - 8, toQrm[0].end()), Bytes(type4, type4 + 8));
  EXPECT_EQ(Bytes(toQrm[1].end() - 8, toQrm[1].end()), Bytes(type9, type9 + 8));
  const std::vector<Bytes> pub = WaitPublished(before + 1);
  ASSERT_EQ(pub.size(), before + 1);
  EXPECT_EQ(Bytes(pub.back().end() - 8, pub.back().end()), Bytes(type1, type1 + 8));
}

TEST(LegacyPublish, RecordsThatCannotBeBuiltOrSentAreRefused) {
  // Another format, a page update too long, a packet past 16000 bytes.
  EXPECT_EQ(7, nrti_publish("EQ.IBM.N.X", 3, nullptr, "x", 1, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr,
                            nullptr, nullptr));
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

std::vector<std::string> got;
void OnForm(void* closure, Form* form, Form** fields, const uint8_t*, const int16_t*,
            const int16_t* lengths, int count, int msgType, int indicator) {
  std::string line = std::string(static_cast<const char*>(closure)) + " type " +
                     std::to_string(msgType) + " ind " + std::to_string(indicator) + ":";
  for (int i = 0; i < count; ++i) line += " " + std::to_string(lengths[i]);
  got.push_back(line);
  (void)form;
  (void)fields;
}

TEST(LegacyPublish, AnNrtiSubscriptionDecodesARecordBuiltFromAForm) {
  FC_STRUCT* quote = formclass_get_handle_by_name("QUOTE");
  ASSERT_NE(nullptr, quote);
  quorReviewPeriodMs = 3600000;
  Rti_node* node = nullptr;
  ASSERT_EQ(0, nrti_subscribe(&node, "EQ.ABC.N.X", NRTI_FORMAT_FORMS, quote, OnForm,
                              const_cast<char*>("n"), 6, 0, 0, 0));
  ASSERT_NE(nullptr, node->subscriber);
  EXPECT_EQ(nullptr, nrti_getform(node));
  // The record: a form of QUOTE with LAST and NAME set, built with the default header.
  Form* f = form_create(quote);
  Form_field_id path;
  ASSERT_EQ(0, formclass_get_field_id(quote, "LAST", &path));
  const int32_t last = 4711;
  ASSERT_EQ(0, form_field_set_data(f, &path, &last, 4));
  ASSERT_EQ(0, formclass_get_field_id(quote, "NAME", &path));
  ASSERT_EQ(0, form_field_set_data(f, &path, "ZRK", 3));
  unsigned char* kform = nullptr;
  int k = 0;
  ASSERT_EQ(0, form_to_kform(&kform, &k, nullptr, f, 0, 0, 0, 0, 0));
  // A data packet (image, tte 10, record form 2) on the subject's data channel.
  Bytes packet = {1, 1, 0, 0, 0x5A, 0x87};
  unsigned char packed[80];
  uint16_t packedLen = 0;
  QUOR_PackSubject(nullptr, "EQ.ABC.N.X", packed, &packedLen);
  const unsigned area = (packedLen + 3u) & ~3u;
  packet.push_back(0);
  packet.push_back(static_cast<unsigned char>(area));
  packet.insert(packet.end(), packed, packed + packedLen);
  packet.resize(8 + area, 0);
  const Bytes body = {1,
                      1,
                      0,
                      0,
                      0,
                      0,
                      10,
                      2,
                      2,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      4,
                      0,
                      0,
                      static_cast<unsigned char>(k >> 8),
                      static_cast<unsigned char>(k)};
  packet.insert(packet.end(), body.begin(), body.end());
  packet.insert(packet.end(), kform, kform + k);
  MoxChannels other(session);
  std::string address = ":" + std::to_string(serverPort);
  ASSERT_EQ(0, other.ConnectClient(const_cast<char*>(address.c_str())));
  char cvbuf[128];
  ChannelValue* data = reinterpret_cast<ChannelValue*>(cvbuf);
  quor_chan_from_address(data, 0x14800000u | node->subscriber->subject->hash);
  ASSERT_EQ(0, other.Publish(data, packet.data(), static_cast<unsigned>(packet.size()), nullptr));
  other.Flush(true);
  ASSERT_TRUE(RunUntil(session, [] { return !got.empty(); }));
  // 19 fields (all but MSG_TYPE), with their class lengths.
  EXPECT_EQ("n type 0 ind 2: 8 8 4 4 12 40 6 1 3 4 8 8 8 8 4 4 2 20 16", got[0]);
  Form* mine = nrti_getform(node);
  ASSERT_NE(nullptr, mine);
  ASSERT_EQ(0, formclass_get_field_id(quote, "LAST", &path));
  int32_t back = 0;
  std::memcpy(&back, form_field_get_data(mine, &path), 4);
  EXPECT_EQ(4711, back);
  EXPECT_EQ(0, nrti_unsubscribe(node));
  EXPECT_EQ(4, nrti_unsubscribe(node));
  form_destroy(f);
  got.clear();
}

}  // namespace
