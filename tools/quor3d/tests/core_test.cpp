// The core of quor3d driven directly: the layout of every answer, fault and
// heartbeat, the control commands, the timers on a test clock, and garbage
// on each subject.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <map>
#include <set>
#include <sstream>

#include "Quor3dCore.h"
#include "layout.h"

namespace {

using quor3d::Bytes;
using quor3d::Core;
using quor3d_test::CheckTable;
using quor3d_test::DataOf;
using quor3d_test::Kind;
using quor3d_test::Layout;
using quor3d_test::SubEntry;
using quor3d_test::SubRequest;

// The reply subject Deliver and Request use unless a test passes another. Expected strings for
// replies start with it, while broadcasts start with an item's or a service subject, so the two
// are told apart in one list.
constexpr const char* kInbox = "_INBOX.7F000001.1.1";
// One millisecond in units of the test clock, which therefore counts microseconds: "delay 50"
// falls due at now + 50 * kMs, which is 50000 units later.
constexpr int64_t kMs = 1000;

// One message handed to the host, kept with its exact bytes so that a test can compare them raw or
// as a layout.
struct Sent {
  std::string subject;
  Bytes bytes;
};

// Takes the place of the bus: what the core sends and the subjects it listens on are recorded in
// call order. Nothing is delivered back to the core, so a test that wants the core to hear
// something calls Deliver.
struct FakeHost : quor3d::Host {
  void Send(const std::string& subject, const Bytes& bytes) override {
    sent.push_back({subject, bytes});
  }
  void Listen(const std::string& subject) override { listens.push_back(subject); }
  std::vector<Sent> sent;
  std::vector<std::string> listens;
};

// Drives one Core without a bus or a real clock. Control lines go in through Cmd and Ok, bus
// messages through Deliver and Request, and time through the value given to RunDue; results are
// read from host.sent, host.listens and the core's log. The constructor builds a core with the
// default configuration serving SVC, and a test needing other settings calls Make again, which
// drops the earlier core with its items, rules and log.
class CoreTest : public ::testing::Test {
 protected:
  CoreTest() { Make(quor3d::Config()); }

  void Make(const quor3d::Config& config) {
    // The records are emptied before the new core exists, so they hold just what that core does,
    // including anything it does in Serve and Start.
    host.sent.clear();
    host.listens.clear();
    core = std::make_unique<Core>(&host, config);
    core->Serve("SVC");
    core->Start();
  }
  std::string Cmd(const std::string& line) { return core->Command(line, now).text; }
  // ASSERT_EQ in a helper returns from the helper alone. A refused line is reported with its text,
  // but the calling test runs on.
  void Ok(const std::string& line) { ASSERT_EQ("ok\n", Cmd(line)) << line; }
  // Hands bytes to the core as if they had arrived on the subject at the current test time. A null
  // reply stands for a message without a reply subject.
  void Deliver(const std::string& subject, const Bytes& b, const char* reply = kInbox,
               int type = quor3d::kBusOpaque) {
    core->OnMessage(subject, reply, type, b.data(), static_cast<uint32_t>(b.size()), now);
  }
  // The request goes to the subject of service SVC whatever the entries name. Items of another
  // service need Deliver with that service's own subject, as the publication and demo tests do.
  void Request(int kind, const std::vector<SubEntry>& entries, const char* reply = kInbox) {
    Deliver("_QUOR.SVC.SUB", SubRequest(kind, entries), reply);
  }
  // "subject layout" of each message sent since the last call.
  std::vector<std::string> Sends(bool opaqueSizes = true) {
    std::vector<std::string> out;
    // With opaqueSizes set an OPAQUE field shows its length alone, as in O15; otherwise its bytes
    // follow in hex.
    for (const Sent& s : host.sent) out.push_back(s.subject + " " + Layout(s.bytes, opaqueSizes));
    // Emptying the record makes successive calls show successive steps of a test. Anything that
    // needs the raw bytes must therefore read host.sent before calling this.
    host.sent.clear();
    return out;
  }
  // Returns a copy, so the text stays valid when later entries push old ones out of the log. An
  // empty log gives an empty string.
  std::string LastLog() { return core->Log().empty() ? "" : core->Log().back(); }

  // The host is declared before the core because the core keeps a pointer to it: members are
  // destroyed in reverse order, so the core goes first.
  FakeHost host;
  std::unique_ptr<Core> core;
  // The clock stands still unless a test moves it. Most tests leave it alone and pass now plus an
  // offset to RunDue.
  int64_t now = 5000000;
};

// ------------------------------------------------------------- images

struct ImageCase {
  // Also the source of the test's name, so two labels must still differ after their punctuation
  // has become underscores.
  const char* label;
  // Control lines run before the request; each must answer "ok".
  std::vector<std::string> setup;
  // The "T" value of the request, which decides whether images are sent at all.
  int kind;
  std::vector<SubEntry> entries;
  // The complete list of messages in sending order. An empty list demands that nothing is sent.
  std::vector<std::string> expected;
};
// GoogleTest finds this by overload and prints the label when a case fails, in place of a dump of
// the struct.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.label; }

class ImageTest : public CoreTest, public ::testing::WithParamInterface<ImageCase> {};

// Its packed data is the O15 of the expected layouts: an empty message takes 9 bytes, as the
// service list test shows, and this one field adds 6.
const char* kA = "item SVC.A X:uint1=5";
// How an image begins: 23177 is 0x5A89, the magic of published messages, and 8 is kTypeInitial.
// Optional header fields come between this and "D", so cases append them here.
const std::string kImageHead = "M:U2=23177 T:U1=8 ";

// Kinds 1, 4, 6, 16, 32 and 132 bring an image; 2, 8, 10 and 12 do not. The kind counts as a whole
// value: 12 contains bit 4, as 6 does, yet gets nothing. Unknown subjects are answered first, in a
// message of type 4 and status 17. Items with equal header fields share a reply, so SVC.A and
// SVC.C go together and SVC.B of group 3 goes alone. An empty element in a wildcard matches one
// element: "SVC..X" takes SVC.A.X and SVC.B.X but not SVC.A.Y, and those images go out on the
// items' own subjects with I=2.
INSTANTIATE_TEST_SUITE_P(
    Requests, ImageTest,
    ::testing::Values(
        ImageCase{"subscribe and query",
                  {kA},
                  6,
                  {{"SVC.A"}},
                  {std::string(kInbox) + " " + kImageHead + "D:M={SVC.A:O15}"}},
        ImageCase{"snapshot",
                  {kA},
                  1,
                  {{"SVC.A"}},
                  {std::string(kInbox) + " " + kImageHead + "D:M={SVC.A:O15}"}},
        ImageCase{"query",
                  {kA},
                  4,
                  {{"SVC.A"}},
                  {std::string(kInbox) + " " + kImageHead + "D:M={SVC.A:O15}"}},
        ImageCase{"refresh",
                  {kA},
                  32,
                  {{"SVC.A"}},
                  {std::string(kInbox) + " " + kImageHead + "D:M={SVC.A:O15}"}},
        ImageCase{"resubscribe",
                  {kA},
                  132,
                  {{"SVC.A"}},
                  {std::string(kInbox) + " " + kImageHead + "D:M={SVC.A:O15}"}},
        ImageCase{"resync",
                  {kA},
                  16,
                  {{"SVC.A", 0, 0}},
                  {std::string(kInbox) + " " + kImageHead + "D:M={SVC.A:O15}"}},
        ImageCase{"resync entry marked cancelled", {kA}, 16, {{"SVC.A", 0, 1}}, {}},
        ImageCase{"subscribe only", {kA}, 2, {{"SVC.A"}}, {}},
        ImageCase{"resync cancel", {kA}, 8, {{"SVC.A"}}, {}},
        ImageCase{"subject entitlement cancel", {kA}, 10, {{"SVC.A"}}, {}},
        ImageCase{"content entitlement cancel", {kA}, 12, {{"SVC.A"}}, {}},
        ImageCase{
            "header of expiry, group and server",
            {"item SVC.B group=3 expire=20 X:uint1=6", "zub 9"},
            6,
            {{"SVC.B"}},
            {std::string(kInbox) + " " + kImageHead + "E:U1=20 G:U2=3 U:U4=9 D:M={SVC.B:O15}"}},
        ImageCase{"unknown subject gets its own reply",
                  {kA},
                  6,
                  {{"SVC.A"}, {"SVC.X"}},
                  {std::string(kInbox) + " M:U2=23177 T:U1=4 S:U1=17 D:M={SVC.X:M={}}",
                   std::string(kInbox) + " " + kImageHead + "D:M={SVC.A:O15}"}},
        ImageCase{"one reply per header",
                  {kA, "item SVC.B group=3 X:uint1=6", "item SVC.C X:uint1=7"},
                  6,
                  {{"SVC.A"}, {"SVC.C"}, {"SVC.B"}},
                  {std::string(kInbox) + " " + kImageHead + "D:M={SVC.A:O15,SVC.C:O15}",
                   std::string(kInbox) + " " + kImageHead + "G:U2=3 D:M={SVC.B:O15}"}},
        ImageCase{"raw bytes",
                  {"item SVC.R raw=0102"},
                  6,
                  {{"SVC.R"}},
                  {std::string(kInbox) + " " + kImageHead + "D:M={SVC.R:O2}"}},
        ImageCase{"wildcard images are broadcast on each item",
                  {"item SVC.A.X X:uint1=5", "item SVC.B.X X:uint1=5", "item SVC.A.Y X:uint1=5"},
                  6,
                  {{"SVC..X", 1}},
                  {"SVC.A.X M:U2=23177 T:U1=8 I:U1=2 D:M={SVC.A.X:O15}",
                   "SVC.B.X M:U2=23177 T:U1=8 I:U1=2 D:M={SVC.B.X:O15}"}},
        ImageCase{"wildcard matching nothing", {kA}, 6, {{"SVC.A.", 1}}, {}}),
    [](const ::testing::TestParamInfo<ImageCase>& i) {
      std::string n;
      // Parameterised test names may hold only letters, digits and underscores, so "subscribe and
      // query" becomes subscribe_and_query.
      for (const char* p = i.param.label; *p; ++p) n += std::isalnum(*p) ? *p : '_';
      return n;
    });

TEST_P(ImageTest, Answers) {
  for (const std::string& line : GetParam().setup) Ok(line);
  Request(GetParam().kind, GetParam().entries);
  // The table check reads host.sent, so it has to come before Sends, which empties it. CheckTable
  // returns an empty string when the message fits its table and a reason otherwise.
  for (const Sent& s : host.sent) EXPECT_EQ("", CheckTable(s.bytes, Kind::kPublished));
  EXPECT_EQ(GetParam().expected, Sends());
}

TEST_F(CoreTest, ImageDataIsTheItemAndRepliesAreBounded) {
  quor3d::Config config;
  // Three known subjects at two per reply must give one reply with two images and a second with
  // the remaining one.
  config.maxPerReply = 2;
  Make(config);
  Ok("item SVC.A N:string=hello%20there P:real=1.5 Q:uint2=300 R:int8=-4 B:bool=1 O:opaque=00FF");
  Ok("item SVC.B X:uint1=1");
  Ok("item SVC.C X:uint1=2");
  Request(6, {{"SVC.A"}, {"SVC.B"}, {"SVC.C"}});
  ASSERT_EQ(2u, host.sent.size());
  // Shows how the short type names resolve: "real" is stored in 8 bytes, and the length of a
  // string counts its NUL, so "hello there" with 11 characters is S12. The %20 is unescaped before
  // it is stored.
  EXPECT_EQ("N:S12=hello there P:R8=1.5 Q:U2=300 R:I8=-4 B:B1=1 O:O2=00FF",
            Layout(DataOf(host.sent[0].bytes, "SVC.A")));
  EXPECT_EQ(std::vector<std::string>(
                {std::string(kInbox) + " " + kImageHead + "D:M={SVC.A:O72,SVC.B:O15}",
                 std::string(kInbox) + " " + kImageHead + "D:M={SVC.C:O15}"}),
            Sends());
}

TEST_F(CoreTest, WithoutReplySubjectOnlyWildcardImagesGo) {
  Ok(kA);
  // A null reply leaves the plain entry for SVC.A with nowhere to be answered. The wildcard image
  // needs no reply subject because it is broadcast on the item's own.
  Request(6, {{"SVC.A"}, {"SVC.", 1}}, nullptr);
  EXPECT_EQ(std::vector<std::string>({"SVC.A M:U2=23177 T:U1=8 I:U1=2 D:M={SVC.A:O15}"}), Sends());
}

// Entries repeated in one request are served once; the work of one request
// is bounded: past it the rest of its entries go unserved, and the log says
// how many.
TEST_F(CoreTest, RepeatedEntriesAreFoldedAndARequestsWorkIsBounded) {
  quor3d::Config config;
  config.requestWork = 22 * quor3d::kImageWork;  // one wildcard over 20 items and one image
  Make(config);
  core->AddDemo("SVC", 20);
  // Were the repeats not folded, the second wildcard alone would cost another 20 images, and the
  // limit of 22 would be passed before SVC.ARAR was served.
  Request(6, {{"SVC.", 1}, {"SVC.", 1}, {"SVC.ARAR"}, {"SVC.ARAR"}});
  EXPECT_EQ(21u, host.sent.size());  // 20 broadcasts, one reply
  host.sent.clear();
  std::vector<SubEntry> nothing;
  // None of these patterns matches an item, so their cost is purely that of trying them against
  // the 20 items.
  for (int i = 0; i < 200; ++i) nothing.push_back({"NONE." + std::to_string(i) + ".", 1});
  // This pattern would match all 20 items. As it stands last, an empty host.sent proves that the
  // work really stopped before it.
  nothing.push_back({"SVC.", 1});
  Request(6, nothing);
  // 20 tries for each of the first 110 patterns fill the bound.
  EXPECT_TRUE(host.sent.empty());
  // There are 201 entries. At 20 tries each, 2200 units are used up after 110 of them, which
  // leaves 91.
  EXPECT_NE(std::string::npos, LastLog().find("work limit of 2200 reached; 91 entries not served")) << LastLog();
}

// A log entry longer than its limit is kept shortened, with its length; the
// log is bounded in bytes as well as in entries.
TEST_F(CoreTest, LongLogEntriesAreShortenedAndTheLogIsBoundedInBytes) {
  // Kind 2 is answered with nothing, so only the log is exercised. The temporary string lives
  // until the end of the whole expression, so the pointer from c_str stays valid throughout the
  // call.
  Deliver("_QUOR.SVC.SUB", SubRequest(2, {{"SVC.A"}}, std::string(4 * quor3d::kLogLineLimit, 'u').c_str()));
  const std::string& entry = LastLog();
  // The spare 100 bytes leave room for the note of the full length that is put behind the
  // shortened text.
  EXPECT_LT(entry.size(), quor3d::kLogLineLimit + 100);
  EXPECT_NE(std::string::npos, entry.find("... (")) << entry.substr(entry.size() - 40);
  const Bytes request = SubRequest(2, {{"SVC.A"}}, std::string(quor3d::kLogLineLimit, 'u').c_str());
  // Each entry is about kLogLineLimit long and there are twice as many as fit, so roughly 2 *
  // kLogBytes is offered and the bound must take effect.
  for (size_t i = 0; i < 2 * quor3d::kLogBytes / quor3d::kLogLineLimit; ++i) Deliver("_QUOR.SVC.SUB", request);
  size_t bytes = 0;
  for (const std::string& l : core->Log()) bytes += l.size();
  EXPECT_LE(bytes, quor3d::kLogBytes);
  // The lower bound shows that room is made a little at a time: a log that was emptied when full
  // would usually fall well below it.
  EXPECT_GT(bytes, quor3d::kLogBytes - 2 * quor3d::kLogLineLimit);
}

TEST_F(CoreTest, RepliesWithheldOrDelayedByKindOrSubject) {
  Ok(kA);
  Ok("item SVC.B X:uint1=6");
  Ok("withhold kind=6");
  // The rule matches kind 6 only, so the first request is silent and the snapshot of the same item
  // is answered.
  Request(6, {{"SVC.A"}});
  Request(1, {{"SVC.A"}});
  EXPECT_EQ(1u, Sends().size());  // only the snapshot
  // Rules stay in force until cleared; without this the rule on kind 6 would also hide the replies
  // checked next.
  Ok("clear-rules");
  Ok("withhold subject=SVC.A");
  // A subject rule works on single entries: SVC.A is left out and SVC.B from the same request is
  // still answered.
  Request(6, {{"SVC.A"}, {"SVC.B"}});
  EXPECT_EQ(std::vector<std::string>({std::string(kInbox) + " " + kImageHead + "D:M={SVC.B:O15}"}),
            Sends());
  Ok("clear-rules");
  Ok("delay 50 subject=SVC.B");
  Request(6, {{"SVC.A"}, {"SVC.B"}, {"SVC.X"}});
  EXPECT_EQ(2u, Sends().size());  // SVC.A and the unknown SVC.X at once
  // The held reply is the only thing pending, so its due time is what the main loop would be told
  // to sleep until.
  EXPECT_EQ(now + 50 * kMs, core->NextDeadline());
  // One millisecond early nothing may leave; a deadline counts as reached when the clock equals
  // it, as the next step shows.
  core->RunDue(now + 49 * kMs);
  EXPECT_TRUE(host.sent.empty());
  core->RunDue(now + 50 * kMs);
  EXPECT_EQ(std::vector<std::string>({std::string(kInbox) + " " + kImageHead + "D:M={SVC.B:O15}"}),
            Sends());
}

// ------------------------------------------------------------- the bus examples

TEST_F(CoreTest, ExampleRequestGetsOneImageAndIsLogged) {
  Ok("item SVC.A BID:real=10.25 NAME:string=alpha");
  Bytes req = quor3d_test::ExampleRequest();
  // Ties the SubRequest helper to the example's exact bytes, so the other tests that build
  // requests with it use the same layout.
  EXPECT_EQ(SubRequest(6, {{"SVC.A"}}), req);
  EXPECT_EQ("", CheckTable(req, Kind::kSubRequest));
  Deliver("_QUOR.SVC.SUB", req);
  ASSERT_EQ(1u, host.sent.size());
  EXPECT_EQ(kInbox, host.sent[0].subject);
  EXPECT_EQ("BID:R8=10.25 NAME:S6=alpha", Layout(DataOf(host.sent[0].bytes, "SVC.A")));
  // The leading 1 is the entry's number in the log, which shows that the "item" command above made
  // no entry. 23176 is 0x5A88, the magic of requests.
  EXPECT_EQ(std::string("1 sub _QUOR.SVC.SUB reply=") + kInbox +
                " M=23176 T=6 A={U=u,H=h,A=a,P=1} S={SVC.A=0}",
            LastLog());
  Request(16, {{"SVC.A", 0, 1}});
  // An entry's second number appears in the log only when it is set: SVC.A=0 above, SVC.A=0/1
  // here.
  EXPECT_NE(std::string::npos, LastLog().find("S={SVC.A=0/1}"));
}

TEST_F(CoreTest, HeartbeatOfServerSevenIsExact) {
  Ok("hb 7");
  // A new heartbeat is due at once, so running the timers without moving the clock sends the first
  // beat.
  core->RunDue(now);
  ASSERT_EQ(1u, host.sent.size());
  EXPECT_EQ("_QUOR.DQA.ZUB.HB", host.sent[0].subject);
  EXPECT_EQ(quor3d_test::ExampleHeartbeat(), host.sent[0].bytes);
}

// ------------------------------------------------------------- publications

TEST_F(CoreTest, PublicationIsMergedAndRebroadcastPerSubject) {
  Ok("item SVC.A X:uint1=5 Y:string=old");
  auto pub = quor3d::NewMessage();
  // "M" has to be the first field; a message that has it elsewhere is refused, as a garbage case
  // for requests shows.
  pub->Append("M", quor3d::kPubMagic);
  pub->Append("C", static_cast<unsigned char>(1));
  pub->Append("S", static_cast<unsigned char>(7));
  auto d = quor3d::NewMessage();
  // Y exists in the item and is replaced in its place, Z is new and is appended, and X is not
  // mentioned and keeps its value.
  Bytes a = quor3d_test::Fields({"Y:string=new", "Z:real=2.5"});
  d->Append("SVC.A", MOXMSG_OPAQUE, static_cast<uint32_t>(a.size()), a.data());
  // A null nested message is the form for a subject without data. It still creates the item.
  d->Append("SVC.NEW", static_cast<MoxMsg*>(nullptr));
  // These bytes are not a native message. They must pass through unread and be kept exactly as
  // they came.
  Bytes kform = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
  d->Append("OTHER.K", MOXMSG_OPAQUE, static_cast<uint32_t>(kform.size()), kform.data());
  // A string is not an accepted form of data here. The entry is logged as bad and skipped, and the
  // others in the same publication still go out.
  d->Append("SVC.BAD", "text");
  pub->Append("D", d.get());
  Deliver("_QUOR.SVC.PUB", quor3d::Packed(pub.get()), nullptr);
  for (const Sent& s : host.sent) EXPECT_EQ("", CheckTable(s.bytes, Kind::kPublished));
  // One publication with several subjects becomes one message per subject, each carrying the C and
  // S of the original header.
  EXPECT_EQ(std::vector<std::string>(
                {"SVC.A M:U2=23177 C:U1=1 S:U1=7 D:M={SVC.A:O" + std::to_string(a.size()) + "}",
                 "SVC.NEW M:U2=23177 C:U1=1 S:U1=7 D:M={SVC.NEW:M={}}",
                 "OTHER.K M:U2=23177 C:U1=1 S:U1=7 D:M={OTHER.K:O8}"}),
            Sends());
  EXPECT_NE(std::string::npos, LastLog().find("bad _QUOR.SVC.PUB"));
  Request(6, {{"SVC.A"}, {"SVC.NEW"}});
  ASSERT_EQ(1u, host.sent.size());
  // The stored item is the merged result, although the rebroadcast above carried just the
  // published fields.
  EXPECT_EQ("X:U1=5 Y:S4=new Z:R8=2.5", Layout(DataOf(host.sent[0].bytes, "SVC.A")));
  EXPECT_EQ("", Layout(DataOf(host.sent[0].bytes, "SVC.NEW")));
  host.sent.clear();
  // A service first seen in a publication is served from then on.
  EXPECT_NE(host.listens.end(),
            std::find(host.listens.begin(), host.listens.end(), "_QUOR.OTHER.SUB"));
  // Request would send this to SVC, so the request for the new service is delivered on its own
  // subject.
  Deliver("_QUOR.OTHER.SUB", SubRequest(6, {{"OTHER.K"}}));
  ASSERT_EQ(1u, host.sent.size());
  EXPECT_EQ(kform, DataOf(host.sent[0].bytes, "OTHER.K"));
}

// ------------------------------------------------------------- contributions

struct ContribCase {
  const char* label;
  // The control line that selects how contributions are answered.
  const char* mode;
  std::string expected;  // "" when no reply
};
void PrintTo(const ContribCase& c, std::ostream* os) { *os << c.label; }

class ContribTest : public CoreTest, public ::testing::WithParamInterface<ContribCase> {};

// The 4-byte hint of each contributed item returns with its answer, so a sender can match them: 42
// was sent and comes back as 0000002A. "contrib status 5" replaces the ACK text of each item with
// a 1-byte number, while the header keeps status 81.
INSTANTIATE_TEST_SUITE_P(
    Modes, ContribTest,
    ::testing::Values(ContribCase{"ack", "contrib ack",
                                  "M:U2=23177 T:U1=20 S:U1=81 F:S22=Contribution accepted "
                                  "D:M={SVC.A:S4=ACK/O4=00000001,SVC.B:S4=ACK/O4=0000002A}"},
                      ContribCase{"nack", "contrib nack",
                                  "M:U2=23177 T:U1=20 S:U1=82 F:S21=Contribution refused "
                                  "D:M={SVC.A:S5=NACK/O4=00000001,SVC.B:S5=NACK/O4=0000002A}"},
                      ContribCase{"status", "contrib status 5",
                                  "M:U2=23177 T:U1=20 S:U1=81 F:S22=Contribution accepted "
                                  "D:M={SVC.A:U1=5/O4=00000001,SVC.B:U1=5/O4=0000002A}"},
                      ContribCase{"ignore", "contrib ignore", ""},
                      // The status as a 4-byte "S": the reply breaks its table.
                      ContribCase{"malformed", "contrib malformed",
                                  "M:U2=23177 T:U1=20 F:S22=Contribution accepted "
                                  "D:M={SVC.A:S4=ACK/O4=00000001,SVC.B:S4=ACK/O4=0000002A} "
                                  "S:U4=81"}),
    [](const ::testing::TestParamInfo<ContribCase>& i) { return std::string(i.param.label); });

// Builds a contribution whose "C" section holds items under their subjects. With hints there are
// two items, so that a reply mixing up their hints would show; without, SVC.A goes alone.
Bytes Contribution(bool hints) {
  auto m = quor3d::NewMessage();
  m->Append("M", quor3d::kPubMagic);
  auto c = quor3d::NewMessage();
  Bytes data = quor3d_test::Fields({"X:uint1=1"});
  // Two different values, 1 and 42, so that each answer can be traced to its item.
  const uint8_t h1[4] = {0, 0, 0, 1}, h2[4] = {0, 0, 0, 42};
  if (hints) {
    c->Append("SVC.A", MOXMSG_OPAQUE, uint32_t(data.size()), data.data(), MOXMSG_OPAQUE, 4, h1);
    c->Append("SVC.B", MOXMSG_OPAQUE, uint32_t(data.size()), data.data(), MOXMSG_OPAQUE, 4, h2);
  } else {
    c->Append("SVC.A", MOXMSG_OPAQUE, uint32_t(data.size()), data.data());
  }
  m->Append("C", c.get());
  return quor3d::Packed(m.get());
}

TEST_P(ContribTest, Replies) {
  Ok(GetParam().mode);
  Deliver("_QUOR.CONTRIB.SVC.SVC", Contribution(true));
  // Finding the text at position 0 means that the entry starts with it. The log's size serves as
  // the entry's number, which holds while nothing has been dropped from the log.
  EXPECT_EQ(0u, core->Log().back().find(std::to_string(core->Log().size()) + " contrib "));
  // In "ignore" mode the contribution is still logged, as checked just above, but no answer goes
  // out.
  if (GetParam().expected.empty()) {
    EXPECT_TRUE(host.sent.empty());
    return;
  }
  ASSERT_EQ(1u, host.sent.size());
  // A status item or a 4-byte "S" is outside the reply's table.
  const std::string label = GetParam().label;
  if (label != "status" && label != "malformed") {
    EXPECT_EQ("", CheckTable(host.sent[0].bytes, Kind::kContribReply));
  }
  EXPECT_EQ(std::vector<std::string>({std::string(kInbox) + " " + GetParam().expected}), Sends());
}

TEST_F(CoreTest, ContributionWithoutHintIsAnsweredWithoutHint) {
  // No contrib command has been given, so this also shows that accepting is the default mode.
  Deliver("_QUOR.CONTRIB.SVC.SVC", Contribution(false));
  EXPECT_EQ(std::vector<std::string>({std::string(kInbox) +
                                      " M:U2=23177 T:U1=20 S:U1=81 F:S22=Contribution accepted "
                                      "D:M={SVC.A:S4=ACK}"}),
            Sends());
}

// ------------------------------------------------------------- dictionaries

class DictTest : public CoreTest {
 protected:
  DictTest() {
    // The text repeats every 13 bytes and uses the letters a to m, so it compresses well and the
    // plain and compressed forms differ clearly in size.
    for (int i = 0; i < 3000; ++i) file.push_back(static_cast<uint8_t>((i * 7) % 13 + 'a'));
    quor3d::Config config;
    config.dicts[1] = file;
    config.dicts[8] = file;
    // The base constructor has already built a core with the default configuration; this replaces
    // it with one that knows the files.
    Make(config);
  }
  Bytes Ask(const char* subject) {
    const char* arg = "dummy_arg";
    // The size of 10 is the 9 characters of the text and its NUL.
    core->OnMessage(subject, kInbox, quor3d::kBusString, arg, 10, now);
    // An empty reply is a legitimate result of the "empty" fault, so silence needs a value of its
    // own that no test file equals.
    if (host.sent.empty()) return Bytes{0xEE};  // marks "no reply"
    Bytes b = host.sent.back().bytes;
    EXPECT_EQ(kInbox, host.sent.back().subject);
    host.sent.clear();
    return b;
  }
  // Runs the system's gunzip on the block; its output, and whether it
  // succeeded.
  static bool Gunzip(const Bytes& block, Bytes* out) {
    char in[] = "/tmp/quor3d_dict_XXXXXX";
    // mkstemp writes the chosen name into the array, which is why it is a local array and not a
    // pointer to a literal.
    int fd = mkstemp(in);
    if (fd < 0) return false;
    EXPECT_EQ(ssize_t(block.size()), write(fd, block.data(), block.size()));
    close(fd);
    std::string outPath = std::string(in) + ".out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's output goes straight to a file, so no pipe has to be drained while it runs. Its
    // complaints about damaged blocks are discarded, since those are expected.
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("gunzip"), const_cast<char*>("-c"), in, nullptr};
    pid_t pid = -1;
    // posix_spawnp looks the program up in PATH and returns an error number directly; pid is
    // meaningful only when it returns 0.
    int rc = posix_spawnp(&pid, "gunzip", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = -1;
    if (rc == 0) waitpid(pid, &status, 0);
    std::ifstream f(outPath, std::ios::binary);
    // Read whether or not the program succeeded, so after a false result the contents of out mean
    // nothing.
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    unlink(in);
    unlink(outPath.c_str());
    // Ending by a signal counts as failure too: the exit status is looked at only after WIFEXITED
    // has confirmed a normal exit.
    return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  Bytes file;
};

TEST_F(DictTest, FilesAreSentPlainOrAsFixedHeaderGzipBlocks) {
  EXPECT_EQ(file, Ask("_ZUB.REPLY.QUOR.DATA.DICTIONARY"));
  // substr(2) cuts off a one-digit entry number and its blank. It works while the test has fewer
  // than ten log entries.
  EXPECT_EQ("dict _ZUB.REPLY.QUOR.DATA.DICTIONARY reply=" + std::string(kInbox) + " data=dummy_arg",
            LastLog().substr(2));
  Bytes block = Ask("_ZUB.REPLY.QUOR.DATA.DICTIONARY_COMPRESS");
  // A gzip member has 10 bytes of header and 8 of trailer, so more than 18 means that there is
  // compressed data between them.
  ASSERT_GT(block.size(), 18u);
  EXPECT_EQ(Bytes({0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0}),
            Bytes(block.begin(), block.begin() + 10));
  Bytes restored;
  EXPECT_TRUE(Gunzip(block, &restored));
  EXPECT_EQ(file, restored);
  // A type without a file is not answered.
  EXPECT_EQ(Bytes{0xEE}, Ask("_ZUB.REPLY.PELK.DATA.DICTIONARY"));
  Ok("dict 2 data 0A0B");
  EXPECT_EQ(Bytes({0x0A, 0x0B}), Ask("_ZUB.REPLY.PELK.DATA.DICTIONARY"));
}

TEST_F(DictTest, Faults) {
  Ok("dict 1 withhold");
  EXPECT_EQ(Bytes{0xEE}, Ask("_ZUB.REPLY.QUOR.DATA.DICTIONARY"));
  // Withholding sends no message, whereas "empty" sends one with no bytes; the marker in Ask keeps
  // the two apart.
  Ok("dict 1 empty");
  EXPECT_EQ(Bytes(), Ask("_ZUB.REPLY.QUOR.DATA.DICTIONARY"));
  Ok("dict 1 corrupt");
  Bytes bad = Ask("_ZUB.REPLY.QUOR.DATA.DICTIONARY");
  // The fault keeps the length and changes the first byte, so a client comparing sizes alone would
  // not notice it.
  EXPECT_EQ(file.size(), bad.size());
  EXPECT_NE(file[0], bad[0]);
  Ok("dict 1 normal");
  EXPECT_EQ(file, Ask("_ZUB.REPLY.QUOR.DATA.DICTIONARY"));

  const char* z = "_ZUB.REPLY.QUOR.DATA.DICTIONARY_COMPRESS";
  // The intact block is taken before any fault is set, as the reference for all the comparisons
  // below.
  Bytes good = Ask(z), out;
  Ok("dict 8 corrupt");
  Bytes corrupt = Ask(z);
  EXPECT_EQ(good.size(), corrupt.size());
  EXPECT_FALSE(Gunzip(corrupt, &out));  // CRC-32 mismatch
  Ok("dict 8 lying-size 4000000000");
  Bytes lying = Ask(z);
  // 4000000000 is 0xEE6B2800, and the trailer stores it with the lowest byte first.
  EXPECT_EQ(Bytes({0x00, 0x28, 0x6B, 0xEE}), Bytes(lying.end() - 4, lying.end()));
  // Everything but the last four bytes equals the intact block, which also shows that this fault
  // has replaced the "corrupt" one instead of adding to it.
  EXPECT_EQ(Bytes(good.begin(), good.end() - 4), Bytes(lying.begin(), lying.end() - 4));
  Ok("dict 8 lying-size");
  lying = Ask(z);
  // The bytes widen to int before shifting. The top one is cast to unsigned first, because
  // shifting a value such as 0xEE by 24 would run into the sign bit.
  uint32_t size = lying[lying.size() - 4] | lying[lying.size() - 3] << 8 |
                  lying[lying.size() - 2] << 16 | uint32_t(lying.back()) << 24;
  // Without a number the claimed size is twice the real one plus one, here 6001 for 3000 bytes.
  EXPECT_EQ(file.size() * 2 + 1, size);
  Ok("dict 8 second-member");
  Bytes two = Ask(z);
  Bytes twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  // Two complete members back to back, each with its own header and trailer.
  EXPECT_EQ(twice, two);
  Ok("dict 8 empty");
  EXPECT_EQ(Bytes(), Ask(z));
  // The faults of the block need a compressed type.
  EXPECT_EQ(0u, Cmd("dict 1 lying-size").find("error"));
  EXPECT_EQ(0u, Cmd("dict 2 second-member").find("error"));
}

// ------------------------------------------------------------- service list

TEST_F(CoreTest, ServiceListRepliesAndUpdates) {
  Ok("zub 12");
  // Asks for the list, checks that exactly one reply came and clears the record, so the tests
  // below can call it repeatedly. It returns empty bytes when there was none.
  auto ask = [&]() {
    const char* arg = "dummy_arg";
    core->OnMessage("_QUOR.SERVICES.LIST", kInbox, quor3d::kBusString, arg, 10, now);
    EXPECT_EQ(1u, host.sent.size());
    Bytes b = host.sent.empty() ? Bytes() : host.sent.back().bytes;
    host.sent.clear();
    return b;
  };
  Bytes list = ask();
  EXPECT_EQ("", CheckTable(list, Kind::kServiceList));
  EXPECT_EQ("M:U2=23177 U:U4=12 D:O" + std::to_string(DataOf(list, "x").size()),
            "M:U2=23177 U:U4=12 D:O0");
  auto r = quor3d::Unpack(list.data(), list.size());
  MoxField d;
  ASSERT_EQ(0, r->msg->Get("D", d).code);
  // "D" is itself a packed message in OPAQUE form, so its bytes are copied out and laid out a
  // second time.
  Bytes inner(static_cast<const uint8_t*>(d.Value()),
              static_cast<const uint8_t*>(d.Value()) + d.Size());
  // The list before any "services" command: the service the core serves, with default type, state
  // and infrastructure.
  EXPECT_EQ("SVC:M={TYPE:S6=QUOR3,STATE:S3=UP,INFRASTRUCTURE:S4=ZUB}", Layout(inner));
  EXPECT_EQ("list _QUOR.SERVICES.LIST reply=" + std::string(kInbox) + " data=dummy_arg",
            LastLog().substr(2));

  // Each service is NAME:TYPE:STATE:INFRASTRUCTURE, with every part escaped, so B%20X names the
  // service "B X".
  Ok("services set A:T1:UP:Z1 B%20X:T2:DOWN:Z2");
  list = ask();
  EXPECT_EQ("", CheckTable(list, Kind::kServiceList));
  r = quor3d::Unpack(list.data(), list.size());
  // The field is fetched again right after r has been replaced; what it referred to before
  // belonged to the earlier message.
  r->msg->Get("D", d);
  inner.assign(static_cast<const uint8_t*>(d.Value()),
               static_cast<const uint8_t*>(d.Value()) + d.Size());
  EXPECT_EQ(
      "A:M={TYPE:S3=T1,STATE:S3=UP,INFRASTRUCTURE:S3=Z1} "
      "B X:M={TYPE:S3=T2,STATE:S5=DOWN,INFRASTRUCTURE:S3=Z2}",
      Layout(inner));

  Ok("services update");
  ASSERT_EQ(1u, host.sent.size());
  EXPECT_EQ("_QUOR.SERVICES.UPDATE", host.sent[0].subject);
  // The broadcast update has the same bytes as the reply to a request, so one parser serves both.
  EXPECT_EQ(list, host.sent[0].bytes);
  host.sent.clear();

  Ok("services empty");
  // "services empty" gives a "D" of no bytes at all. That differs from a list without services,
  // checked further down, which is a valid packed message of 9 bytes.
  EXPECT_EQ("M:U2=23177 U:U4=12 D:O0=", Layout(ask()));
  Ok("services invalid");
  list = ask();
  EXPECT_NE("", CheckTable(list, Kind::kServiceList));
  Ok("services malformed");
  list = ask();
  EXPECT_EQ("no field STATE", CheckTable(list, Kind::kServiceList));
  r = quor3d::Unpack(list.data(), list.size());
  ASSERT_EQ(0, r->msg->Get("D", d).code);
  inner.assign(static_cast<const uint8_t*>(d.Value()),
               static_cast<const uint8_t*>(d.Value()) + d.Size());
  // The fault leaves the list that was set alone and just drops STATE from each service.
  EXPECT_EQ("A:M={TYPE:S3=T1,INFRASTRUCTURE:S3=Z1} B X:M={TYPE:S3=T2,INFRASTRUCTURE:S3=Z2}",
            Layout(inner))
      << "the services lack STATE";
  // The fault and the list are separate settings: "normal" ends the fault, and "set" without
  // arguments makes the list empty.
  Ok("services normal");
  Ok("services set");
  EXPECT_EQ("M:U2=23177 U:U4=12 D:O9=CE13AA1F0100000000", Layout(ask()));
  Ok("services served");
  EXPECT_EQ("", CheckTable(ask(), Kind::kServiceList));
}

// ------------------------------------------------------------- malformed

TEST_F(CoreTest, MalformedPublicationAndGroupMessageBreakTheirTables) {
  Ok("malformed pub SVC.A");
  Ok("malformed group SVC TOK");
  ASSERT_EQ(2u, host.sent.size());
  EXPECT_NE("", CheckTable(host.sent[0].bytes, Kind::kPublished));
  EXPECT_NE("", CheckTable(host.sent[1].bytes, Kind::kGroup));
  // Each message breaks its table at one point: the publication carries a STRING where data is
  // expected, and OLD_GROUP takes 1 byte where the well-formed group messages use 2.
  EXPECT_EQ(std::vector<std::string>(
                {"SVC.A M:U2=23177 T:U1=1 D:M={SVC.A:S10=malformed}",
                 "_QUOR.GROUP.SVC.TOK M:U2=23177 GRP_MSG_TYPE:U1=21 MSG_TYPE:U1=9 "
                 "REC_STATUS:U1=0 OLD_GROUP:U1=1"}),
            Sends());
}

// ------------------------------------------------------------- heartbeats

TEST_F(CoreTest, HeartbeatsRunStopAndResume) {
  // The interval is in milliseconds. A status adds "S", and each pattern in the comma-separated
  // list becomes a BOOLEAN field named after it.
  Ok("hb 8 interval=100 status=28 patterns=SVC...,X.Y");
  core->RunDue(now);
  EXPECT_EQ(std::vector<std::string>({"_QUOR.DQA.ZUB.HB M:U2=23177 U:U4=8 S:U1=28 "
                                      "D:M={SVC...:B1=1,X.Y:B1=1}"}),
            Sends());
  core->RunDue(now + 99 * kMs);
  EXPECT_TRUE(host.sent.empty());
  core->RunDue(now + 100 * kMs);
  core->RunDue(now + 200 * kMs);
  EXPECT_EQ(2u, Sends().size());
  // Changing a heartbeat makes it due from the current time again, even though the timers above
  // had already run to now + 200 ms. "none" takes the field out of the message.
  Ok("hb 8 status=none patterns=none");
  core->RunDue(now);
  EXPECT_EQ(std::vector<std::string>({"_QUOR.DQA.ZUB.HB M:U2=23177 U:U4=8"}), Sends());
  Ok("hb 8 stop");
  core->RunDue(now + 1000 * kMs);
  EXPECT_TRUE(host.sent.empty());
  // INT64_MAX is the core's way of saying that nothing is scheduled.
  EXPECT_EQ(INT64_MAX, core->NextDeadline());
  // Time moves on so that the resume comes well after the stop. One beat is then expected, not one
  // for each interval that passed.
  now += 1000 * kMs;
  Ok("hb 8 resume");
  core->RunDue(now);
  EXPECT_EQ(1u, Sends().size());
  // Without an id the command stops all heartbeats.
  Ok("hb stop");
  core->RunDue(now + 5000 * kMs);
  EXPECT_TRUE(host.sent.empty());
  // Heartbeats of others are logged as received.
  Deliver("_QUOR.DQA.ZUB.HB", quor3d_test::ExampleHeartbeat(), nullptr);
  EXPECT_EQ("hb _QUOR.DQA.ZUB.HB M=23177 U=7", LastLog().substr(2));
}

TEST_F(CoreTest, MonitorHeartbeatsAndAlerts) {
  // The first monitor heartbeat leaves with the command itself, unlike "hb", which waits for
  // RunDue. "interval" and "missed" are values put in the message; the real period is "every", in
  // milliseconds.
  Ok("monitor T1 interval=5 missed=3 every=1000");
  EXPECT_EQ(std::vector<std::string>({"DQA.HB.TARN.T1 BEAT_INTERVAL:U4=5 MISSED_BEATS:U4=3"}),
            Sends());
  core->RunDue(now + 1000 * kMs);
  EXPECT_EQ(1u, Sends().size());
  Ok("monitor T1 stop");
  core->RunDue(now + 5000 * kMs);
  EXPECT_TRUE(host.sent.empty());
  Ok("alert T1 status=74 subject=SVC.*.X zubid=7 route=0102");
  // Fields are written only when given, so a bare alert is an empty message and its layout is
  // blank after the subject.
  Ok("alert T1");
  EXPECT_EQ(std::vector<std::string>(
                {"DQA.ALERT.TARN.T1 STATUS:U4=74 SUBJECT:S8=SVC.*.X ZUBID:U4=7 MSGROUTELIST:O2",
                 "DQA.ALERT.TARN.T1 "}),
            Sends());
}

// ------------------------------------------------------------- faults

struct FaultCase {
  const char* label;
  std::vector<std::string> commands;
  std::vector<std::string> expected;
  // The table that the messages of this case must fit.
  Kind kind;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

class FaultTest : public CoreTest, public ::testing::WithParamInterface<FaultCase> {};

// Header fields leave in a fixed order, not in that of the command: the notice gives E last, yet
// E:U1=3 stands before G and U. Defaults show where a value is left out: a drop gets status 9
// (kStatusNoSubscribers), while a rename has no "S" unless one is given. String lengths count the
// NUL, so SVC.B is S6. The group number of the item appears in the update as G=3 without being
// asked for.
INSTANTIATE_TEST_SUITE_P(
    Commands, FaultTest,
    ::testing::Values(
        FaultCase{"drop",
                  {"drop SVC.A"},
                  {"SVC.A M:U2=23177 T:U1=4 S:U1=9 D:M={SVC.A:M={}}"},
                  Kind::kPublished},
        FaultCase{"drop with status",
                  {"drop SVC.A S=7"},
                  {"SVC.A M:U2=23177 T:U1=4 S:U1=7 D:M={SVC.A:M={}}"},
                  Kind::kPublished},
        FaultCase{"rename",
                  {"rename SVC.A SVC.B"},
                  {"SVC.A M:U2=23177 T:U1=18 D:M={SVC.A:S6=SVC.B}"},
                  Kind::kRename},
        FaultCase{"rename with status",
                  {"rename SVC.A SVC.B S=19"},
                  {"SVC.A M:U2=23177 T:U1=18 S:U1=19 D:M={SVC.A:S6=SVC.B}"},
                  Kind::kRename},
        FaultCase{"notice",
                  {"notice SVC.A T=9 S=7 I=16 G=2 U=5 E=3 F=stale%20data"},
                  {"SVC.A M:U2=23177 T:U1=9 S:U1=7 I:U1=16 E:U1=3 G:U2=2 U:U4=5 F:S11=stale data"},
                  Kind::kHeaderOnly},
        FaultCase{
            "group status",
            {"group SVC TOK 21 MSG_TYPE=9 REC_STATUS=7 OLD_GROUP=3 U=9 F=down L=0A"},
            {"_QUOR.GROUP.SVC.TOK M:U2=23177 GRP_MSG_TYPE:U1=21 MSG_TYPE:U1=9 REC_STATUS:U1=7 "
             "OLD_GROUP:U2=3 U:U4=9 F:S5=down L:O1"},
            Kind::kGroup},
        FaultCase{
            "group merge",
            {"group SVC TOK 22 OLD_GROUP=3 NEW_GROUP=4"},
            {"_QUOR.GROUP.SVC.TOK M:U2=23177 GRP_MSG_TYPE:U1=22 OLD_GROUP:U2=3 NEW_GROUP:U2=4"},
            Kind::kGroup},
        FaultCase{
            "group change",
            {"group SVC TOK 23 SUBJECT=SVC.A NEW_GROUP=5"},
            {"_QUOR.GROUP.SVC.TOK M:U2=23177 GRP_MSG_TYPE:U1=23 SUBJECT:S6=SVC.A NEW_GROUP:U2=5"},
            Kind::kGroup},
        FaultCase{"update",
                  {"update SVC.A X:uint1=9"},
                  {"SVC.A M:U2=23177 G:U2=3 D:M={SVC.A:O15}"},
                  Kind::kPublished}),
    [](const ::testing::TestParamInfo<FaultCase>& i) {
      std::string n;
      for (const char* p = i.param.label; *p; ++p) n += std::isalnum(*p) ? *p : '_';
      return n;
    });

TEST_P(FaultTest, Layout) {
  // The item must exist before the commands, because an update of an unknown subject is refused.
  // Its group 3 is what the update case expects to see.
  Ok("item SVC.A group=3 X:uint1=5");
  for (const std::string& line : GetParam().commands) Ok(line);
  for (const Sent& s : host.sent) EXPECT_EQ("", CheckTable(s.bytes, GetParam().kind));
  EXPECT_EQ(GetParam().expected, Sends());
}

TEST_F(CoreTest, RenameMovesTheItemAndGroupMessagesMoveGroups) {
  Ok("item SVC.A group=3 X:uint1=5");
  Ok("item SVC.C group=3 X:uint1=5");
  Ok("rename SVC.A SVC.B");
  // Drops the rename broadcast, so that the next check sees replies alone.
  host.sent.clear();
  // After the rename the old name is answered as not found, and the new one has the data and the
  // group of the old.
  Request(6, {{"SVC.A"}, {"SVC.B"}});
  EXPECT_EQ(
      std::vector<std::string>({std::string(kInbox) + " M:U2=23177 T:U1=4 S:U1=17 D:M={SVC.A:M={}}",
                                std::string(kInbox) + " " + kImageHead + "G:U2=3 D:M={SVC.B:O15}"}),
      Sends());
  // Type 22 moves all items of group 3 to group 4, SVC.C among them. Type 23 then moves SVC.C
  // alone, so it ends in group 6 while SVC.B stays in 4.
  Ok("group SVC T 22 OLD_GROUP=3 NEW_GROUP=4");
  Ok("group SVC T 23 SUBJECT=SVC.C NEW_GROUP=6");
  host.sent.clear();
  Request(6, {{"SVC.B"}, {"SVC.C"}});
  EXPECT_EQ(
      std::vector<std::string>({std::string(kInbox) + " " + kImageHead + "G:U2=4 D:M={SVC.B:O15}",
                                std::string(kInbox) + " " + kImageHead + "G:U2=6 D:M={SVC.C:O15}"}),
      Sends());
}

TEST_F(CoreTest, RawBytesAsBroadcastOrReply) {
  // "reply" goes to the reply subject of the latest request, and there is none yet.
  EXPECT_EQ(0u, Cmd("reply 00").find("error"));  // no request yet
  Ok("send SVC.A 0102FF");
  // Kind 2 gets no image, so the two raw messages are all that is sent.
  Request(2, {{"SVC.A"}});
  Ok("reply CAFE");
  ASSERT_EQ(2u, host.sent.size());
  EXPECT_EQ("SVC.A", host.sent[0].subject);
  // The bytes go out as given, without a header around them.
  EXPECT_EQ(Bytes({1, 2, 0xFF}), host.sent[0].bytes);
  EXPECT_EQ(kInbox, host.sent[1].subject);
  EXPECT_EQ(Bytes({0xCA, 0xFE}), host.sent[1].bytes);
}

TEST_F(CoreTest, UpdatesCarryChangedFieldsOrRawBytes) {
  Ok("item SVC.A X:uint1=5 Y:string=a");
  // The broadcast holds just the field named on the line; X stays in the item but is not repeated.
  Ok("update SVC.A Y:string=b");
  ASSERT_EQ(1u, host.sent.size());
  EXPECT_EQ("Y:S2=b", Layout(DataOf(host.sent[0].bytes, "SVC.A")));
  host.sent.clear();
  Ok("update SVC.A raw=0A0B");
  EXPECT_EQ(std::vector<std::string>({"SVC.A M:U2=23177 D:M={SVC.A:O2}"}), Sends());
  Request(6, {{"SVC.A"}});
  // A raw update replaces the whole data of the item, fields included, and later images return
  // those bytes.
  EXPECT_EQ(Bytes({0x0A, 0x0B}), DataOf(host.sent[0].bytes, "SVC.A"));
}

// ------------------------------------------------------------- ticks

TEST_F(CoreTest, TicksChangeNumbersOfOneItemEach) {
  Ok("item SVC.A P:real=10 Q:uint4=1000 R:int2=-5 S:string=x TRDTIME:string=t");
  Ok("item SVC.B P:real4=1");
  Ok("item SVC.N S:string=no%20numbers");
  Ok("rate 1000");
  // The rate is in ticks per second, so 100 ms at 1000 gives 100 ticks, each an update of one
  // item.
  core->RunDue(now + 100 * kMs);
  EXPECT_EQ(100u, core->Ticks());
  ASSERT_EQ(100u, host.sent.size());
  std::set<std::string> subjects;
  for (const Sent& s : host.sent) {
    subjects.insert(s.subject);
    EXPECT_EQ("", CheckTable(s.bytes, Kind::kPublished));
    std::string layout = Layout(s.bytes, true);
    // The fixed text is 18 characters without the subject: 16 up to and including the brace, and 2
    // for ":O".
    EXPECT_EQ("M:U2=23177 D:M={" + s.subject + ":O", layout.substr(0, 18 + s.subject.size()));
    std::string fields = Layout(DataOf(s.bytes, s.subject));
    // An ordinary string field does not take part in a tick. TRDTIME is a string as well, but it
    // goes along with the numbers.
    EXPECT_EQ(std::string::npos, fields.find("S:")) << fields;
    if (s.subject == "SVC.A") {
      EXPECT_NE(std::string::npos, fields.find("TRDTIME:S")) << fields;
      EXPECT_TRUE(fields.find("P:R8") != std::string::npos ||
                  fields.find("Q:U4") != std::string::npos ||
                  fields.find("R:I2") != std::string::npos)
          << fields;
    } else {
      EXPECT_EQ(0u, fields.find("P:R4=")) << fields;
    }
  }
  // SVC.N has no number to change, so it is passed over for good.
  EXPECT_EQ(std::set<std::string>({"SVC.A", "SVC.B"}), subjects);
}

// BID and ASK move independently, yet no update leaves the ask below the
// bid (a spread of 0 included).
TEST_F(CoreTest, TicksKeepTheAskAtOrAboveTheBid) {
  Ok("item SVC.Q BID:real=1 ASK:real=1.0001 LAST:real=1");
  Ok("item SVC.Z BID:real=2 ASK:real=2");
  Ok("rate 1000");
  // The clock moves in steps of 100 ms because ticks missed in a long gap are not all made up; one
  // jump of 2 seconds would give fewer than 2000.
  for (int i = 1; i <= 20; ++i) core->RunDue(now + i * 100 * kMs);
  ASSERT_EQ(2000u, host.sent.size());
  // Starts from the values set above, because an update may carry one side only and has to be
  // compared with the last known value of the other.
  std::map<std::string, std::pair<double, double>> quotes = {{"SVC.Q", {1, 1.0001}}, {"SVC.Z", {2, 2}}};
  int raised = 0;
  for (const Sent& sent : host.sent) {
    std::pair<double, double>& q = quotes[sent.subject];
    std::istringstream fields(Layout(DataOf(sent.bytes, sent.subject)));
    std::string field;
    bool bidMoved = false, askMoved = false;
    while (fields >> field) {
      // The prefix with its type is 7 characters long, so the number starts at position 7.
      if (field.compare(0, 7, "BID:R8=") == 0) bidMoved = true, q.first = std::stod(field.substr(7));
      if (field.compare(0, 7, "ASK:R8=") == 0) askMoved = true, q.second = std::stod(field.substr(7));
    }
    raised += bidMoved && askMoved;
    ASSERT_GE(q.second, q.first) << sent.subject << " " << Layout(DataOf(sent.bytes, sent.subject));
  }
  // Makes sure that updates moving both sides did occur. Without them the check above could pass
  // on prices that never came near each other.
  EXPECT_GT(raised, 0);
}

TEST_F(CoreTest, TickScheduleHoldsTheRateAndIsSeeded) {
  // Runs a fresh core for two seconds with the given seed and returns the subjects in the order
  // they ticked. Make empties the record, so the runs do not mix.
  auto walk = [&](uint64_t seed) {
    quor3d::Config config;
    config.seed = seed;
    Make(config);
    core->AddDemo("SVC", 36);
    core->SetRate(108, now);
    std::vector<std::string> order;
    // The loop wakes at uneven moments; the ticks still follow the rate.
    for (int64_t t = now; t <= now + 2000 * kMs; t += (7 + t % 13) * kMs) core->RunDue(t);
    for (const Sent& s : host.sent) order.push_back(s.subject);
    return order;
  };
  std::vector<std::string> a = walk(1), b = walk(1), c = walk(2);
  // 108 ticks a second for 2 seconds make 216; the margin of 2 covers where the last uneven step
  // ends.
  EXPECT_NEAR(216.0, double(a.size()), 2.0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // More ticks than items, so each of the 36 must have had a turn.
  EXPECT_EQ(36u, std::set<std::string>(a.begin(), a.end()).size());
  EXPECT_EQ(0u, a[0].find("SVC."));
  // After a stall of more than a second no burst follows.
  size_t before = core->Ticks();
  // The gap is about 8 seconds, or some 864 ticks at this rate. Fewer than 120 may be sent, which
  // is about one second's worth.
  core->RunDue(now + 10000 * kMs);
  EXPECT_LT(core->Ticks() - before, 120u);
  Ok("rate 0");
  EXPECT_EQ(INT64_MAX, core->NextDeadline());
}

TEST_F(CoreTest, FloodSendsEachItemsNumbersRoundTheItemsAsAskedFor) {
  // SVC.B is added first on purpose: the flood goes round in order of subject, not of creation.
  // SVC.N without numbers and SVC.R with raw bytes are left out.
  Ok("item SVC.B P:real4=1.5");
  Ok("item SVC.A P:real=10 Q:uint4=1000 R:int2=-5 S:string=x TRDTIME:string=t");
  Ok("item SVC.N S:string=no%20numbers");
  Ok("item SVC.R raw=0A0B");
  Ok("flood 5");
  // The command only sets the amount. The messages leave in portions through FloodSend, which
  // takes a maximum and returns how many it sent, so 5 is used up as 3 and 2.
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(core->Flooding());
  EXPECT_EQ(3u, core->FloodSend(3));
  EXPECT_EQ(2u, core->FloodSend(10));
  EXPECT_FALSE(core->Flooding());
  EXPECT_EQ(0u, core->FloodSend(10));
  const std::vector<std::string> a = {"SVC.A M:U2=23177 D:M={SVC.A:O", "P:R8=10 Q:U4=1000 R:I2=-5 TRDTIME:S2=t"};
  const std::vector<std::string> b = {"SVC.B M:U2=23177 D:M={SVC.B:O", "P:R4=1.5"};
  const std::vector<std::vector<std::string>> order = {a, b, a, b, a};
  ASSERT_EQ(order.size(), host.sent.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const Sent& s = host.sent[i];
    EXPECT_EQ("", CheckTable(s.bytes, Kind::kPublished));
    // Position 0 means a match at the start. The expected text stops before the opaque length,
    // since the next check covers the contents.
    EXPECT_EQ(0u, (s.subject + " " + Layout(s.bytes, true)).find(order[i][0])) << i;
    EXPECT_EQ(order[i][1], Layout(DataOf(s.bytes, s.subject))) << i;
  }
  // The items' data stays as it was; "flood 0" stops a flood.
  host.sent.clear();
  Request(6, {{"SVC.A"}});
  EXPECT_EQ("P:R8=10 Q:U4=1000 R:I2=-5 S:S2=x TRDTIME:S2=t", Layout(DataOf(host.sent[0].bytes, "SVC.A")));
  Ok("flood 1000");
  Ok("flood 0");
  EXPECT_FALSE(core->Flooding());
}

TEST_F(CoreTest, DemoItemsHavePricesSizesAndTime) {
  core->AddDemo("DEMO", 36);
  // Demo items count like those made with "item", and one of them is requested below on the
  // service's own subject.
  EXPECT_EQ(36u, core->ItemCount());
  Deliver("_QUOR.DEMO.SUB", SubRequest(6, {{"DEMO.ARAR"}}));
  ASSERT_EQ(1u, host.sent.size());
  std::string fields = Layout(DataOf(host.sent[0].bytes, "DEMO.ARAR"), true);
  EXPECT_NE(std::string::npos, fields.find("BID:R8")) << fields;
  EXPECT_NE(std::string::npos, fields.find("BIDSIZE:U4")) << fields;
  // S13 is a time text of 12 characters and its NUL.
  EXPECT_NE(std::string::npos, fields.find("TIME:S13")) << fields;
}

// ------------------------------------------------------------- commands and garbage

TEST_F(CoreTest, BadCommandsAnswerError) {
  // Covers missing words, unknown words and values just outside their range: 300 for 1 unsigned
  // byte, -129 for 1 signed byte, 70000 for 2 bytes. One core takes all the lines, so a refused
  // line must leave nothing behind: "flood 5" is an error because no item with numbers exists, and
  // "hb 9 stop" because that heartbeat was never started.
  const char* lines[] = {"",
                         "bogus",
                         "item",
                         "item SVC..A",
                         "item SVC.*",
                         "item SVC.A X:weird=1",
                         "item SVC.A X:uint1=300",
                         "item SVC.A X:int1=-129",
                         "item SVC.A X",
                         "item SVC.A raw=0G",
                         "item SVC.A raw=01 X:uint1=1",
                         "update SVC.NONE X:uint1=1",
                         "remove SVC.NONE",
                         "rate -1",
                         "rate fast",
                         "flood",
                         "flood -1",
                         "flood 1 2",
                         "flood 5",
                         "drop",
                         "rename SVC.A",
                         "notice SVC.A T=256",
                         "notice SVC.A Q=1",
                         "group SVC TOK",
                         "group SVC.X TOK 21",
                         "group SVC TOK 21 OLD_GROUP=70000",
                         "send SVC.A 0",
                         "withhold kind=x",
                         "delay kind=6",
                         "dict 3 normal",
                         "dict 1 sideways",
                         "dict 1 data 0",
                         "services frozen",
                         "services set A:B:C",
                         "hb",
                         "hb 9 stop",
                         "hb 7 interval=0",
                         "monitor T1 interval=5",
                         "monitor T.1 interval=5 missed=3",
                         "alert T1 colour=red",
                         "contrib maybe",
                         "contrib status 256",
                         "malformed pub",
                         "malformed group SVC.X TOK",
                         "malformed rename SVC.A",
                         "zub -1",
                         "service A.B",
                         "log extra"};
  for (const char* line : lines) EXPECT_EQ(0u, Cmd(line).find("error ")) << line;
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(CoreTest, NewServicesAskForARoundTrip) {
  Core::Answer a = core->Command("item NEW.X X:uint1=1", now);
  EXPECT_EQ("ok\n", a.text);
  // "sync" tells the caller that new subjects were listened on and a round trip is due before the
  // answer counts.
  EXPECT_TRUE(a.sync);
  EXPECT_EQ(std::vector<std::string>({"_QUOR.NEW.SUB", "_QUOR.NEW.PUB", "_QUOR.CONTRIB.NEW.NEW"}),
            std::vector<std::string>(host.listens.end() - 3, host.listens.end()));
  // The service is known by now, so a further item needs no new subjects and no round trip.
  EXPECT_FALSE(core->Command("item NEW.Y X:uint1=1", now).sync);
  EXPECT_TRUE(core->Command("sync", now).sync);
  EXPECT_TRUE(core->Command("service OTHER", now).sync);
}

struct GarbageCase {
  const char* label;
  const char* subject;
  // The bus type of the message, since text on a subject that expects opaque bytes is one of the
  // faults.
  int type;
  Bytes bytes;
};
void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.label; }

// Cuts n bytes off the end. n must not exceed the size, or the unsigned subtraction wraps round.
Bytes Truncated(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}
// The fields are appended in the order given, which the case with "M" in second place depends on.
// withS adds an empty "S", so that a request can be faulty in one chosen respect.
Bytes Message(const std::vector<std::pair<std::string, int>>& uints, bool withS = false) {
  auto m = quor3d::NewMessage();
  for (const auto& u : uints) m->Append(u.first.c_str(), static_cast<unsigned short>(u.second));
  if (withS) m->Append("S", static_cast<MoxMsg*>(nullptr));
  return quor3d::Packed(m.get());
}

class GarbageTest : public CoreTest, public ::testing::WithParamInterface<GarbageCase> {};

// Each case spoils one thing the core checks before acting: the bus type, the message frame, the
// magic, the place of "M", or a required section. The requests lack T or S, the publication D and
// the contribution C.
INSTANTIATE_TEST_SUITE_P(
    Subjects, GarbageTest,
    ::testing::Values(
        GarbageCase{"request as text", "_QUOR.SVC.SUB", quor3d::kBusString, {'h', 'i', 0}},
        GarbageCase{"request not a message", "_QUOR.SVC.SUB", quor3d::kBusOpaque, {1, 2, 3}},
        GarbageCase{"request cut short", "_QUOR.SVC.SUB", quor3d::kBusOpaque,
                    Truncated(quor3d_test::ExampleRequest(), 3)},
        GarbageCase{"request with the publication magic", "_QUOR.SVC.SUB", quor3d::kBusOpaque,
                    Message({{"M", 0x5A89}, {"T", 6}}, true)},
        GarbageCase{"request without T", "_QUOR.SVC.SUB", quor3d::kBusOpaque,
                    Message({{"M", 0x5A88}}, true)},
        GarbageCase{"request without S", "_QUOR.SVC.SUB", quor3d::kBusOpaque,
                    Message({{"M", 0x5A88}, {"T", 6}})},
        GarbageCase{"request without M first", "_QUOR.SVC.SUB", quor3d::kBusOpaque,
                    Message({{"T", 6}, {"M", 0x5A88}}, true)},
        GarbageCase{"empty request", "_QUOR.SVC.SUB", quor3d::kBusOpaque, {}},
        GarbageCase{"publication without D", "_QUOR.SVC.PUB", quor3d::kBusOpaque,
                    Message({{"M", 0x5A89}})},
        GarbageCase{"publication with the request magic", "_QUOR.SVC.PUB", quor3d::kBusOpaque,
                    Message({{"M", 0x5A88}})},
        GarbageCase{"contribution without C", "_QUOR.CONTRIB.SVC.SVC", quor3d::kBusOpaque,
                    Message({{"M", 0x5A89}})},
        GarbageCase{
            "heartbeat not a message", "_QUOR.DQA.ZUB.HB", quor3d::kBusOpaque, {0xCE, 0x13}},
        GarbageCase{"no data", "_QUOR.SVC.PUB", quor3d::kBusNone, {}}),
    [](const ::testing::TestParamInfo<GarbageCase>& i) {
      std::string n;
      for (const char* p = i.param.label; *p; ++p) n += std::isalnum(*p) ? *p : '_';
      return n;
    });

TEST_P(GarbageTest, IsLoggedAndDropped) {
  Ok(kA);
  const Bytes& b = GetParam().bytes;
  // An empty case passes a null pointer with size 0, so the core must not read the data before
  // looking at the size.
  core->OnMessage(GetParam().subject, kInbox, GetParam().type, b.empty() ? nullptr : b.data(),
                  static_cast<uint32_t>(b.size()), now);
  EXPECT_TRUE(host.sent.empty());
  // The comparison ends after "reason=", which is 7 characters long, so the wording of the reason
  // can change freely. If the word were absent, the cut would leave a few characters and the test
  // would fail.
  EXPECT_EQ("1 bad " + std::string(GetParam().subject) + " reply=" + kInbox + " reason=",
            LastLog().substr(0, LastLog().find("reason=") + 7));
}

}  // namespace
