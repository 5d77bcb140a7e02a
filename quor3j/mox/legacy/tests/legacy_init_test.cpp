// The engine's one initialisation in a process, against ciserver
// (tools/ciserver): identity from the system, the channel layer's default
// instance with the status handler, the review timer (shortened), the debug
// settings, and data-quality transients when the link to ciserver is lost.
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
#include "mox/MoxSystem.h"
#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxChannels_int.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_control_int.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/session/MoxSession.h"
#include "moxcom_kit.h"
#include "processes.h"

using namespace moxcomtest;

namespace {

// Unsigned bytes, so that values such as 0x86 compare equal to the literals in the tests and shift
// without sign extension.
typedef std::vector<unsigned char> Bytes;

// Class ids of the header fields and of CONTROL in this process.
enum { kMsgType = 1001, kRecType = 1002, kSeqNo = 1003, kRecStatus = 1004, kControl = 1005 };

// Filled once by EngineOnce::SetUp and read by the tests. subsc_init does its work only once in a
// process, so its result and its printed text must be kept here; a later call returns 0 and would
// not show them again.
std::string initErrors;  // what subsc_init printed
int initResult = -1;
std::string tokens;
quor3d_test::Child* server = nullptr;
int serverPort = 0;
quor3d_test::Service serverControl;  // ciserver's control socket

// Flushes pending output, then reads from the start to the end of the file. The position is left
// at the end, so messages written later are appended and a second call returns the whole text
// again.
std::string ReadAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Starts ciserver, makes the header classes and initialises the engine once,
// as the first subscription of a process would.
class EngineOnce : public ::testing::Environment {
 public:
  // The order matters: link settings, token file and header classes come first, then the server,
  // and subsc_init last, because the engine gets a single chance to find all of them. The ASSERT
  // macros return from this function early, in which case initResult stays -1 and the tests fail
  // on it.
  void SetUp() override {
    ResetLinkSettings();
    for (const char* v : {"MOX_CONNECT", "CICHANPORT", "MOX_SERVER", "CIPROTOCOL"}) unsetenv(v);
    tokens = "/tmp/q3_legacy_init_tokens_" + std::to_string(getpid());
    FILE* f = std::fopen(tokens.c_str(), "w");
    std::fputs("7 quor\n", f);
    std::fclose(f);
    chan_ResetTokensForTest();
    chan_SetTokenFile(const_cast<char*>(tokens.c_str()));
    const struct {
      const char* name;
      int id;
    } classes[] = {{"MSG_TYPE", kMsgType},
                   {"REC_TYPE", kRecType},
                   {"SEQ_NO", kSeqNo},
                   {"REC_STATUS", kRecStatus},
                   {"CONTROL", kControl}};
    for (const auto& c : classes)
      ASSERT_NE(nullptr, formclass_create(FC_ATTR_NAME, c.name, FC_ATTR_ID, c.id, FC_ATTR_DTYPE,
                                          FDT_SHORT, FC_ATTR_DSIZE, 2, 0))
          << c.name;
    server = new quor3d_test::Child();
    int control = 0;
    // Port 0 lets the system choose free ports, so parallel runs do not collide. The chosen
    // numbers are known only from the line the server prints, and both must be read before
    // MOX_CONNECT can be set.
    ASSERT_TRUE(server->Start({"ciserver", "-port", "0", "-control", "tcp:0"}));
    ASSERT_EQ(2, std::sscanf(server->line().c_str(), "ciserver listening on port %d control tcp:%d",
                             &serverPort, &control));
    serverControl.controlPort = control;
    setenv("MOX_CONNECT", (":" + std::to_string(serverPort)).c_str(), 1);
    setenv("QUOR_PROTOCOL_DEBUG", "1", 1);
    // Must be set before subsc_init, which starts the review timer. With 30 here a test that waits
    // for six or seven reviews takes a fraction of a second.
    quorReviewPeriodMs = 30;
    quorHostId = 0;
    FILE* err = std::tmpfile();
    // MoxOutput.err is global, so the old stream is put back before the temporary file is closed.
    // The text is read in between, while the file still exists.
    FILE* saved = MoxOutput.err;
    MoxOutput.err = err;
    initResult = subsc_init();
    MoxOutput.err = saved;
    initErrors = ReadAll(err);
    std::fclose(err);
    unsetenv("QUOR_PROTOCOL_DEBUG");
    unsetenv("MOX_CONNECT");
  }
  // The engine is reset while the server is still there, then the server goes, then the files
  // named after its port and this process are removed.
  void TearDown() override {
    quor_ResetEngineForTest();
    delete server;
    unlink(("/tmp/mox" + std::to_string(serverPort)).c_str());
    unlink(tokens.c_str());
  }
};

// Registered during static initialisation, before main runs the tests. Google Test takes ownership
// of the environment and deletes it, so nothing here may do so.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new EngineOnce);

// One callback call, with subject and data copied, so that a test can look at them after the
// callback has returned.
struct Delivery {
  std::string who;
  std::string subject;
  Bytes data;
  int form;
  int indicator;
};
std::vector<Delivery> got;

// The closure must be a non-null C string: it is the label that tells the subscribers apart in
// Who(). The range is built from data and length, so zero bytes inside the record are kept.
void Record(const char* subject, const char* data, uint16_t length, signed char form, void* closure,
            uint8_t indicator) {
  got.push_back({static_cast<const char*>(closure), subject,
                 Bytes(reinterpret_cast<const unsigned char*>(data),
                       reinterpret_cast<const unsigned char*>(data) + length),
                 form, indicator});
}

// The 26-byte control record of a transient with record status code.
Bytes Transient(unsigned code) {
  // Two 4-byte numbers come first: 4, then 18, the count of bytes after them (26 - 8). Then follow
  // pairs of a 2-byte id and a 2-byte value, high byte first, and two zero bytes. REC_TYPE has the
  // id of CONTROL as its value. Code 67 ends the record with 00 43 00 00.
  return {0,
          0,
          0,
          4,
          0,
          0,
          0,
          18,
          kMsgType >> 8,
          kMsgType & 0xFF,
          0,
          9,
          kRecType >> 8,
          kRecType & 0xFF,
          kControl >> 8,
          kControl & 0xFF,
          kSeqNo >> 8,
          kSeqNo & 0xFF,
          0,
          0,
          kRecStatus >> 8,
          kRecStatus & 0xFF,
          static_cast<unsigned char>(code >> 8),
          static_cast<unsigned char>(code),
          0,
          0};
}

// Each test starts without subscriptions and deliveries, but with the connection made by
// EngineOnce: the tests count on quor_ResetEngineForTest leaving sub_side connected. Messages go
// to a temporary file that Errors() reads.
class LegacyInit : public ::testing::Test {
 protected:
  void SetUp() override {
    quor_ResetEngineForTest();
    got.clear();
    err_ = std::tmpfile();
    saved_ = MoxOutput.err;
    MoxOutput.err = err_;
  }
  void TearDown() override {
    // The engine is reset while its messages still go to err_, and the old stream is restored
    // before err_ is closed, so MoxOutput.err does not point to a closed file between tests.
    quor_ResetEngineForTest();
    MoxOutput.err = saved_;
    std::fclose(err_);
  }
  std::string Errors() { return ReadAll(err_); }
  // Makes the node directly instead of through quor_subscribe. The label is handed over as the
  // closure and read again at each delivery, so it must outlive the subscription; the tests pass
  // string literals.
  Subsc_node* Sub(const char* subject, uint8_t type, const char* who) {
    Subsc_node* s = nullptr;
    EXPECT_EQ(0, subsc_node_create(&s, subject, Record, const_cast<char*>(who), type));
    return s;
  }
  // Lists the deliveries as "who:subject" in the order they came. Tests that do not want to depend
  // on the order among subscribers sort the list first.
  std::vector<std::string> Who() {
    std::vector<std::string> w;
    for (const Delivery& d : got) w.push_back(d.who + ":" + d.subject);
    return w;
  }
  FILE* err_ = nullptr;
  FILE* saved_ = nullptr;
};

TEST_F(LegacyInit, IdentityChannelsAndDebugFromTheSystem) {
  ASSERT_EQ(0, initResult) << initErrors;
  EXPECT_EQ(0, subsc_init());  // once only
  EXPECT_EQ(static_cast<uint32_t>(getpid()), quorPid);
  EXPECT_EQ(0, quorNeedIdInit);
  char user[100];
  EXPECT_STREQ(_moxGetUserName(user, sizeof user) ? user : "Unknown", quorUser);
  // The stored lengths count the closing zero: a user "bob" gives 4, and a host cut to "hq" gives
  // 3.
  EXPECT_EQ(static_cast<int>(std::strlen(quorUser)) + 1, quorUserLen);
  char host[300] = "";
  ASSERT_EQ(0, gethostname(host, sizeof host));
  host[std::strcspn(host, ".")] = '\0';  // cut for subjects
  EXPECT_STREQ(host, quorHost);
  EXPECT_EQ(static_cast<int>(std::strlen(host)) + 1, quorHostLen);
  const uint32_t own = zok_gethostaddr(nullptr);
  if (own != 0xFFFFFFFFu) EXPECT_EQ(own, quorHostId);
  // The default instance of the channel layer carries the engine's channels.
  ASSERT_NE(nullptr, chan_DefaultMoxChannels());
  EXPECT_EQ(chan_DefaultMoxChannels(), sub_side);
  EXPECT_EQ(sub_side, pub_side);
  EXPECT_TRUE(sub_side->IsConnected());
  EXPECT_EQ(1, Timer_debug_level);
  EXPECT_EQ(1, Print_review_timers);
  EXPECT_EQ(0u, initErrors.find("Mox API: SUBSCRIPTION REVIEW TIMER STARTED:  ")) << initErrors;
  EXPECT_EQ(std::string::npos, initErrors.find("unable to connect")) << initErrors;
}

TEST_F(LegacyInit, ReviewsRunAndRescheduleThemselves) {
  ASSERT_EQ(0, initResult);
  const int before = quorReviewCounter;
  // Six reviews in a row have six consecutive numbers, so at least one is a multiple of five and
  // at least four are not. Both kinds of message must therefore appear, whatever the counter was
  // at the start.
  ASSERT_TRUE(RunUntil(moxSession, [&] { return quorReviewCounter >= before + 6; }));
  const std::string e = Errors();
  // The first review (number 0) and every fifth one also resubscribe.
  const std::string head =
      "Review number 0 for process " + std::to_string(getpid()) + " on host " + quorHost + "\n";
  if (before == 0) EXPECT_NE(std::string::npos, e.find(head)) << e;
  EXPECT_NE(std::string::npos, e.find("Mox API: RESUBSCRIBE/REFRESH REVIEW:  ")) << e;
  EXPECT_NE(std::string::npos, e.find("Mox API: REFRESH REVIEW:  ")) << e;
  EXPECT_EQ(std::string::npos, e.find("failed to schedule")) << e;
}

TEST_F(LegacyInit, OnlyStatuses0And18And20MakeTransients) {
  ASSERT_EQ(0, initResult);
  Sub("EQ.IBM", 6, "a");
  const struct {
    int status;
    bool transient;
  } table[] = {{0, true},   {18, true},  {20, true},  {1, false},
               {19, false}, {24, false}, {76, false}, {-1, false}};
  for (const auto& row : table) {
    got.clear();
    // The handler is called directly, without losing the link. The status only decides whether a
    // transient is made; its record code does not follow the status, since rows 0, 18 and 20 all
    // expect 24.
    QUOR_StatusHandler(nullptr, row.status, STATUS_CI_DISCONNECTED);
    ASSERT_EQ(row.transient ? 1u : 0u, got.size()) << row.status;
    if (!row.transient) continue;
    EXPECT_EQ("EQ.IBM", got[0].subject);
    EXPECT_EQ(Transient(24), got[0].data);
    EXPECT_EQ(1, got[0].form);
    EXPECT_EQ(4, got[0].indicator);
  }
}

TEST_F(LegacyInit, TransientsReachMatchingSubjectsOnly) {
  ASSERT_EQ(0, initResult);
  Sub("EQ.IBM", 6, "eq1");
  Sub("EQ.IBM", 1, "eq2");
  Sub("EQ.ABC.N", 2, "eq3");
  Sub("FX.GBP", 6, "fx");
  Sub("EQX.IBM", 6, "eqx");
  // Empty parts match anything, and the other parts are compared whole: EQ.IBM and EQ.ABC.N match,
  // EQX.IBM does not, although it begins with the same letters. The subscription type (6, 1 or 2)
  // makes no difference.
  generate_dqa_transients("EQ..", 67);
  std::vector<std::string> who = Who();
  std::sort(who.begin(), who.end());
  EXPECT_EQ((std::vector<std::string>{"eq1:EQ.IBM", "eq2:EQ.IBM", "eq3:EQ.ABC.N"}), who);
  for (const Delivery& d : got) {
    EXPECT_EQ(Transient(67), d.data);
    EXPECT_EQ(4, d.indicator);
  }
  got.clear();
  generate_dqa_transients(nullptr, 18);  // every subject
  EXPECT_EQ(5u, got.size());
  got.clear();
  generate_dqa_transients("FX.GBP.X.Y.Z", 1);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(
      "Errors generating DQA alert transients.\nUnable to make QUOR subject from string,\n"
      "  Subject str = \"FX.GBP.X.Y.Z\"\n",
      Errors());
}

Subsc_node* victim = nullptr;

// Clears victim after destroying it, so a second delivery to this callback would not destroy the
// same node again.
void CancelVictim(const char* subject, const char* data, uint16_t length, signed char form,
                  void* closure, uint8_t indicator) {
  Record(subject, data, length, form, closure, indicator);
  if (victim) {
    EXPECT_EQ(0, subsc_node_destroy(victim));
    victim = nullptr;
  }
}

TEST_F(LegacyInit, ACallbackMayCancelOthersDuringTransients) {
  ASSERT_EQ(0, initResult);
  Subsc_node* first = nullptr;
  ASSERT_EQ(0, subsc_node_create(&first, "EQ.IBM", CancelVictim, const_cast<char*>("k"), 6));
  victim = Sub("EQ.IBM", 6, "gone");  // called after "k", cancelled by it first
  Sub("FX.GBP", 2, "fx");
  generate_dqa_transients("...", 5);
  std::vector<std::string> who = Who();
  std::sort(who.begin(), who.end());
  EXPECT_EQ((std::vector<std::string>{"fx:FX.GBP", "k:EQ.IBM"}), who);
  EXPECT_EQ(nullptr, victim);
}

// The requests the engine's client (id 1) published to a selector, as bytes.
std::vector<Bytes> SentTo(const std::string& sel) {
  std::vector<Bytes> out;
  for (const std::string& l : serverControl.Control("sent 1")) {
    std::string low = l;
    std::transform(low.begin(), low.end(), low.begin(), ::tolower);
    // rfind with position 0 tests only the start of the line, so a line counts when it begins with
    // this text and names the selector anywhere. The line is in lower case by now, so sel must be
    // given in lower case too.
    if (low.rfind("msg msgclass:6=03", 0) != 0 || low.find("chansel:6=" + sel) == std::string::npos)
      continue;
    const size_t at = low.find("data:3=");
    if (at == std::string::npos) continue;
    Bytes b;
    for (size_t i = at + 7; i + 1 < low.size() && std::isxdigit(static_cast<unsigned char>(low[i]));
         i += 2)
      b.push_back(static_cast<unsigned char>(std::stoi(low.substr(i, 2), nullptr, 16)));
    out.push_back(b);
  }
  return out;
}

// Reviews on the real timer: a subscriber without an image is resubscribed
// (type 0x86) at every fifth review, its subject refreshed at the others,
// each refresh starting with this process's account subject.
TEST_F(LegacyInit, ReviewsResubscribeAndRefreshThroughCiServer) {
  ASSERT_EQ(0, initResult);
  ASSERT_TRUE(sub_side && sub_side->IsConnected());
  Subsc_node* s = nullptr;
  ASSERT_EQ(0, quor_subscribe(&s, "EQ.REV.N.X", Record, const_cast<char*>("r"), 6, nullptr, 0));
  const uint32_t handle = s->handle;
  const int before = quorReviewCounter;
  // Seven consecutive review numbers hold one or two multiples of five, so at least five reviews
  // are plain refreshes. The test asks for only four and one resubscription, which leaves room for
  // one refresh still under way.
  ASSERT_TRUE(RunUntil(moxSession, [&] { return quorReviewCounter >= before + 7; }));
  sub_side->Flush(true);
  RunFor(moxSession, 30);
  int resubscribes = 0, refreshes = 0;
  for (const Bytes& p : SentTo("14ee3fff")) {
    ASSERT_GE(p.size(), 28u);
    // Bytes 6 and 7 give the length of an area that follows the first 8 bytes, and the body starts
    // after it. With 0 and 20 there, the body is at offset 28.
    const unsigned area = (p[6] << 8) | p[7];
    const unsigned char* body = p.data() + 8 + area;
    const unsigned char* end = p.data() + p.size();
    if (body[0] == 2 && body[1] == 4 && body[2] == 0x86 && body[3] == 2) {
      ++resubscribes;
      // One item, our subscriber's handle, at the end of the packet.
      EXPECT_EQ((Bytes{0, 1}), Bytes(body + 68, body + 70));
      const Bytes h = {static_cast<unsigned char>(handle >> 24),
                       static_cast<unsigned char>(handle >> 16),
                       static_cast<unsigned char>(handle >> 8), static_cast<unsigned char>(handle)};
      EXPECT_EQ(h, Bytes(end - 24, end - 20));
    } else if (body[0] == 1 && body[1] == 3) {
      ++refreshes;
      char text[128];
      uint16_t used = 0;
      quor_subject subj;
      // The first unpacking reports in used how many bytes the account subject took, so the second
      // subject is read from body + 4 + used. The remaining length shrinks by the same amount.
      ASSERT_EQ(0,
                QUOR_UnpackSubject(&subj, text, body + 4, static_cast<int>(end - body - 4), &used));
      char want[128];
      // The precisions cut long names: at most 15 characters of the host and 12 each of the
      // application and the user go into the account subject.
      std::snprintf(want, sizeof want, "_ZUBACCT_.%.*s.%.*s.%d_%.*s", 15, quorHost, 12, quorAppName,
                    static_cast<int>(quorPid), 12, quorUser);
      EXPECT_STREQ(want, text);
      ASSERT_EQ(0, QUOR_UnpackSubject(&subj, text, body + 4 + used,
                                      static_cast<int>(end - body - 4 - used), &used));
      EXPECT_STREQ("EQ.REV.N.X", text);
    }
  }
  EXPECT_GE(resubscribes, 1);
  EXPECT_GE(refreshes, 4);
  EXPECT_EQ(0, subsc_node_destroy(s));
}

// Runs last in file order; the link is gone afterwards.
TEST_F(LegacyInit, LostLinkToCiServerReachesEverySubscriber) {
  ASSERT_EQ(0, initResult);
  ASSERT_TRUE(sub_side && sub_side->IsConnected());
  Subsc_node* a = nullptr;
  Subsc_node* b = nullptr;
  ASSERT_EQ(0, quor_subscribe(&a, "EQ.IBM", Record, const_cast<char*>("a"), 6, nullptr, 0));
  ASSERT_EQ(0, quor_subscribe(&b, "FX.GBP", Record, const_cast<char*>("b"), 2, nullptr, 0));
  sub_side->Flush(true);
  // Cleared after the subscriptions and before the server stops, so that only what the lost link
  // causes is counted.
  got.clear();
  server->Stop();
  ASSERT_TRUE(RunUntil(moxSession, [&] { return got.size() >= 2; }));
  // Runs on for a while after both deliveries, so that a repeated transient would still arrive and
  // make the exact comparison below fail.
  RunFor(moxSession, 20);
  std::vector<std::string> who = Who();
  std::sort(who.begin(), who.end());
  EXPECT_EQ((std::vector<std::string>{"a:EQ.IBM", "b:FX.GBP"}), who);
  for (const Delivery& d : got) {
    EXPECT_EQ(Transient(STATUS_CI_DISCONNECTED), d.data);
    EXPECT_EQ(1, d.form);
    EXPECT_EQ(4, d.indicator);
  }
}

}  // namespace
