// The request trace (set up from "mox_api.cf" on the path cfile_path), its
// hexadecimal dump, and the printing of a table's state. The trace and the
// console it takes over are the process's: a binary of their own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>

#include "mox/MoxLog.h"
#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/fake_transport.h"
#include "mox/session/MoxSession.h"
#include "msg/cache/MoxCache.h"

namespace {

using quor3test::FakeTransport;

// Takes the length from PackSize, since packed bytes may contain zeros that would end a C string
// early.
std::string Packed(MoxMsg& m) { return std::string(m.Packed(), m.PackSize()); }

// --- the dump

struct DumpCase {
  const char* name;
  std::string bytes;
  std::string text;
};
// googletest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

// Follows the last line of a dump too, so the expected texts end in these blanks; only an empty
// input gives an empty text.
const std::string kPad(19, ' ');  // after each line end

class Dump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(Dump, LaysOutSixteenBytesALine) {
  char* out = nullptr;
  // The function allocates the text and hands it over through the pointer; the caller releases it
  // with free, not with delete.
  _MoxServiceTable::MoxLogMsgToHex(GetParam().bytes.data(), uint32_t(GetParam().bytes.size()), &out);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), GetParam().text);
  std::free(out);
}

// The eight-byte case needs an explicit length because it starts with a zero byte, and its literal
// is split because "abc" would otherwise be read as further digits of \x01. Bytes 00, 01, 7F and
// FF come out as dots in the character column.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Dump,
    ::testing::Values(
        DumpCase{"empty", "", ""},
        DumpCase{"one_byte", "A",
                 "0000: 41                                                 A\n" + kPad},
        DumpCase{"eight_bytes", std::string("\x00\x01" "abc\x7F\xFF~", 8),
                 "0000: 00 01 61 62 63 7F FF 7E                            ..abc..~ \n" + kPad},
        DumpCase{"sixteen_bytes", "ABCDEFGHIJKLMNOP",
                 "0000: 41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50   ABCDEFGH IJKLMNOP \n" +
                     kPad},
        // Two lines: the second holds one byte, 15 blank positions and one
        // character.
        DumpCase{"seventeen_bytes", "ABCDEFGHIJKLMNOPQ",
                 "0000: 41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50   ABCDEFGH IJKLMNOP \n" +
                     kPad +
                     "0010: 51                                                 Q\n" + kPad}),
    [](const ::testing::TestParamInfo<DumpCase>& i) { return std::string(i.param.name); });

TEST(DumpOffsets, CountInHexadecimal) {
  const std::string bytes(0x120, 'x');
  char* out = nullptr;
  _MoxServiceTable::MoxLogMsgToHex(bytes.data(), uint32_t(bytes.size()), &out);
  const std::string text = out;
  std::free(out);
  EXPECT_NE(text.find("\n" + kPad + "0110: 78 "), std::string::npos);
  // 0x120 is 288 bytes, so 18 lines. Each has 6 characters of offset, 50 + 1 of hexadecimal, 18 of
  // text, and 20 for the line end with its blanks: 95 in all, 1710 for the dump.
  EXPECT_EQ(text.size(), 18u * (6 + 50 + 1 + 18 + 20));
}

// --- the trace from its configuration

class TraceTest : public ::testing::Test {
 protected:
  // Points cfile_path at a fresh directory. The variable belongs to the process, so its old value
  // is kept, along with whether it was set at all, as an empty value and an unset one are
  // different things to restore.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/quor3_trace.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (const char* p = std::getenv("cfile_path")) saved_ = p, hadPath_ = true;
    // The path is a list separated by blanks. Its first directory does not exist, so the
    // configuration is found only if the search goes on to the second.
    setenv("cfile_path", ("/nonexistent " + dir_).c_str(), 1);
  }
  void TearDown() override {
    // The table goes first, while the log file and directory it may still be using exist; rmdir
    // then needs the directory empty, hence the two removes before it.
    delete table_;
    table_ = nullptr;
    if (hadPath_)
      setenv("cfile_path", saved_.c_str(), 1);
    else
      unsetenv("cfile_path");
    std::remove((dir_ + "/mox_api.cf").c_str());
    std::remove(LogPath().c_str());
    rmdir(dir_.c_str());
  }
  std::string LogPath() const { return dir_ + "/trace.log"; }
  void Config(const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // table looks for it.
    std::ofstream(dir_ + "/mox_api.cf") << text;
  }
  // Must be called before NewTable, because the configuration is read while the table is made.
  // Trace names are joined by colons, and the leading OTHER entry shows that the block is found
  // behind unrelated ones.
  void TraceConfig(const char* traces) {
    Config("OTHER 1;\nQUOR3API_TRACE_PARAMETERS {\n  LOG \"" + LogPath() + "\";\n  TRACES \"" +
           traces + "\";\n  CHECK_TRACES TRUE;\n}\n");
  }
  // Gives an empty text when the log does not exist, so a check that something is absent also
  // passes without a file.
  std::string Logged() {
    std::ifstream in(LogPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  MoxServiceTable* NewTable() {
    MoxServiceTable* t = new MoxServiceTable(1, &session_);
    EXPECT_EQ(t->SetProperty(MOX_PROPERTY_USERNAME, "u", MOX_PROPERTY_HOSTNAME, "h",
                             MOX_PROPERTY_APPLICATION_NAME, "a", MOX_PROPERTY_PID, 7, 0)
                  .code,
              0);
    return t;
  }
  void Flush() {
    for (int i = 0; i < 3 && table_->impl->batchFlushTimer; ++i) session_.MainLoopCycle();
  }

  std::string dir_, saved_;
  bool hadPath_ = false;
  MoxSession session_;
  // One transport for each role, so published messages, contributions and subscription requests
  // are recorded apart.
  FakeTransport sub_, pub_, contrib_;
  MoxServiceTable* table_ = nullptr;
};

void Nothing(MoxQuor3SubHandle*, MoxQuor3SubUpdate*) {}

// Sends one message by each route (publish, contribute, subscribe), feeds one reply in, and then
// reads the whole log once. Sizes and opening bytes are compared where the table builds the
// message.
TEST_F(TraceTest, SentAndReceivedMessagesWithTheirDumps) {
  TraceConfig("MESSAGE_SENT:MESSAGE_RECEIVED");
  table_ = NewTable();
  ASSERT_NE(_MoxServiceTable::_moxTrace, nullptr);
  EXPECT_EQ(MoxOutput.log, _MoxServiceTable::_moxTrace) << "the console prints into the trace";
  ASSERT_EQ(table_->ActivateSubscriber(&sub_, nullptr), 0);
  ASSERT_EQ(table_->ActivatePublisher(&pub_), 0);
  ASSERT_EQ(table_->ActivateContribution(&contrib_), 0);

  ASSERT_EQ(table_->Publish("SVC.A", MOX_MSG_UPDATE, STATUS_OK, const_cast<char*>("\x01\x02"), 2,
                            nullptr, 0, nullptr, 0)
                .code,
            0);
  ASSERT_EQ(table_->Contribute("SVC.C", const_cast<char*>("xy"), 2, nullptr).code, 0);
  MoxQuor3SubHandle* h = nullptr;
  ASSERT_EQ(table_->Subscribe(&h, "SVC.A", Nothing, nullptr, 0).code, 0);
  // The subscription request is batched, so it is sent and traced only after the loop has run.
  Flush();
  ASSERT_EQ(pub_.published.size(), 1u);
  ASSERT_EQ(sub_.requests.size(), 1u);

  MoxMsg data, items, reply;
  data.Append("BID", 1.5);
  // The item carries the data as its value and the three bytes "ent" as its hint. The hint is what
  // the trace reports as the entitlement message, separate from the data.
  items.Append("SVC.A", MOXMSG_OPAQUE, data.PackSize(), data.Packed(), MOXMSG_OPAQUE, 3, "ent");
  reply.Append("M", uint16_t(0x5A89));
  reply.Append("T", uint8_t(MOX_MSG_INITIAL));
  reply.Append("D", &items);
  // The sink takes a non-const pointer, so the packed reply is copied into a string the test owns.
  std::string bytes = Packed(reply);
  ASSERT_EQ(table_->Quor3_PacketSink(&bytes[0], uint32_t(bytes.size()), 0, nullptr, nullptr), 0);

  const std::string log = Logged();
  // Only the first line of the dump: 73 bytes fill five lines, and the search needs just the
  // beginning.
  const std::string pubDump =
      "0000: CE 13 AA 1F 01 00 00 00  40 02 4D 00 06 02 5A 89   ........ @.M...Z. \n" + kPad;
  EXPECT_NE(log.find("Publish data message\nPublish Subject: _QUOR.SVC.PUB\nData Size: 73\n"
                     "Data In Hex:\n" + pubDump),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Contrib data message\nContrib Subject: _QUOR.CONTRIB.SVC.SVC\nData Size: "),
            std::string::npos);
  EXPECT_NE(log.find("Mox Quor3 subject subscribe and query\nSubject: SVC.A\n"), std::string::npos);
  EXPECT_NE(log.find("Send data request message\nSend Subject: _QUOR.SVC.SUB\nData Size: " +
                     std::to_string(sub_.requests[0].bytes.size()) + "\nData In Hex:\n0000: CE 13"),
            std::string::npos);
  EXPECT_NE(log.find("Message received\nSubject: SVC.A, Msg Status: OK, Msg Type: INITIAL, Data "
                     "Size: " + std::to_string(data.PackSize()) + "\nData In Hex:\n0000: CE 13"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Entitlement message received\nData Size: 3\nData In Hex:\n0000: 65 6E 74 "),
            std::string::npos);

  // Deleting the table detaches the console and deletes the trace.
  delete table_;
  // Cleared so that TearDown does not delete the table a second time.
  table_ = nullptr;
  EXPECT_EQ(_MoxServiceTable::_moxTrace, nullptr);
  EXPECT_EQ(MoxOutput.log, nullptr);
}

TEST_F(TraceTest, OnlyTheEnabledNamesAreTraced) {
  TraceConfig("MESSAGE_RECEIVED");
  table_ = NewTable();
  ASSERT_EQ(table_->ActivatePublisher(&pub_), 0);
  // The code 0 matters here: the publish really took place, so its absence from the log comes from
  // MESSAGE_SENT not being enabled.
  ASSERT_EQ(table_->Publish("SVC.A", MOX_MSG_UPDATE, STATUS_OK, const_cast<char*>("\x01\x02"), 2,
                            nullptr, 0, nullptr, MOX_PROPERTY_REQUEST_TYPE, 11, 0)
                .code,
            0);
  EXPECT_EQ(Logged().find("Publish data message"), std::string::npos);
}

// The trace is one static object for all tables and is not counted by its users. Deleting either
// table ends it, the survivor goes on publishing without it, and making another table opens it
// again.
TEST_F(TraceTest, AnyTableDeletedEndsTheTraceAndTheNextTableMakesItAgain) {
  TraceConfig("MESSAGE_SENT");
  table_ = NewTable();
  MoxServiceTable* other = NewTable();
  MoxLog* first = _MoxServiceTable::_moxTrace;
  ASSERT_NE(first, nullptr);
  delete other;
  EXPECT_EQ(_MoxServiceTable::_moxTrace, nullptr);
  EXPECT_EQ(MoxOutput.log, nullptr);
  ASSERT_EQ(table_->ActivatePublisher(&pub_), 0);
  ASSERT_EQ(table_->Publish("SVC.A", MOX_MSG_UPDATE, STATUS_OK, const_cast<char*>("\x01\x02"), 2,
                            nullptr, 0, nullptr, MOX_PROPERTY_REQUEST_TYPE, 11, 0)
                .code,
            0);
  EXPECT_EQ(Logged().find("Publish data message"), std::string::npos) << "the table left traces nothing";
  other = NewTable();
  EXPECT_NE(_MoxServiceTable::_moxTrace, nullptr);
  // TearDown knows only table_, so the second table has to be deleted by hand.
  delete other;
}

struct NoTrace {
  const char* name;
  const char* config;  // null: no file
};
void PrintTo(const NoTrace& c, std::ostream* os) { *os << c.name; }

// TraceTest is a plain fixture; the second base adds the parameter while keeping its directory and
// path handling.
class NoTraceTest : public TraceTest, public ::testing::WithParamInterface<NoTrace> {};

TEST_P(NoTraceTest, LeavesTracingOffSilently) {
  if (GetParam().config) Config(GetParam().config);
  // Captures around the making of the table alone, since a missing file or block must produce no
  // message at all.
  testing::internal::CaptureStderr();
  table_ = NewTable();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(_MoxServiceTable::_moxTrace, nullptr);
  EXPECT_EQ(MoxOutput.log, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, NoTraceTest,
    ::testing::Values(NoTrace{"no_file", nullptr}, NoTrace{"no_token", "OTHER 1;\n"}),
    [](const ::testing::TestParamInfo<NoTrace>& i) { return std::string(i.param.name); });

// --- printing a table's state

// The printed text with addresses replaced by ADDR.
std::string Printed(MoxServiceTable* table, const char* subject) {
  testing::internal::CaptureStdout();
  table->Print(subject);
  // Text still in the stdio buffer has to reach the captured output before it is read.
  std::fflush(stdout);
  return std::regex_replace(testing::internal::GetCapturedStdout(), std::regex("0x[0-9a-f]+"),
                            "ADDR");
}

class PrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members are destroyed only after TearDown has deleted the table, which keeps the session
    // and transport alive for its destructor.
    table_ = new MoxServiceTable(1, &session_);
    ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_USERNAME, "u", MOX_PROPERTY_HOSTNAME, "h", 0).code, 0);
  }
  void TearDown() override { delete table_; }
  MoxSession session_;
  FakeTransport sub_;
  MoxServiceTable* table_ = nullptr;
};

TEST_F(PrintTest, BeforeAnySubscription) {
  const std::string expected =
      "No subscription cache created\n"
      "Table is caching data\n"
      "Review count is 1\n"
      "Services that have been used:\n";
  EXPECT_EQ(Printed(table_, nullptr), expected);
  // With a subject, Print describes that subject alone and leaves out the table's own lines, so
  // before any subscription only the missing cache is reported.
  EXPECT_EQ(Printed(table_, "SVC.A"), "No subscription cache created\n");
}

// SVC.A receives data and SVC.B does not, so the two nodes show both sides of most flags. Each
// node is first described in text, then both are placed in the print of the whole table.
TEST_F(PrintTest, TableServiceNodeAndSubscriber) {
  ASSERT_EQ(table_->ActivateSubscriber(&sub_, nullptr), 0);
  MoxQuor3SubHandle* a = nullptr;
  MoxQuor3SubHandle* b = nullptr;
  ASSERT_EQ(table_->Subscribe(&a, "SVC.A", Nothing, nullptr, 0).code, 0);
  ASSERT_EQ(table_->Subscribe(&b, "SVC.B", Nothing, nullptr, MOX_PROPERTY_REQUEST_TYPE, 1,
                              MOX_PROPERTY_IGNORE_UPDATES, 1, 0)
                .code,
            0);
  MoxMsg data, items, reply;
  data.Append("BID", 1.5);
  items.Append("SVC.A", MOXMSG_OPAQUE, data.PackSize(), data.Packed());
  // The reply has no "T" field, yet the node is expected to print as UPDATE with InitReceived set.
  reply.Append("M", uint16_t(0x5A89));
  reply.Append("E", uint8_t(20));
  reply.Append("D", &items);
  std::string bytes = Packed(reply);
  ASSERT_EQ(table_->Quor3_PacketSink(&bytes[0], uint32_t(bytes.size()), 0, nullptr, nullptr), 0);
  // Set by hand to fix the printed value and to show that a negative count is printed with its
  // sign.
  static_cast<MoxSubscNode*>(a)->node->timeoutsLeft = -1;

  const std::string nodeA =
      "    (ADDR)SVC.A MsgType:UPDATE RecStatus:OK\n"
      "      Group Id       0\n"
      "      Timeout Count  10\n"
      "      Timeouts Left  -1\n"
      "      InitReceived   TRUE\n"
      "      IsCached       TRUE\n"
      "      CacheEnabled   TRUE\n"
      "      Subscribed     TRUE\n"
      "      Query          FALSE\n"
      "      Snapshot       FALSE\n"
      "      IsWildcard     FALSE\n"
      "      Flags          6\n"
      "      Subsc Nodes:  \n"
      "        ADDR: user: u, host: h, initReceived=T, ignoreUpd=F, isDead=F, isInactive=F, "
      "flags=6\n";
  EXPECT_EQ(Printed(table_, "SVC.A"), nodeA);
  EXPECT_EQ(Printed(table_, "SVC.Z"),
            "MoxCache Error for subject 'SVC.Z': " +
                std::string(moxcache::Result(moxcache::kNotFound).Print(nullptr, 0)) + "\n");

  // Written with the deeper indentation it has under a service, as it is compared only inside the
  // print of the whole table.
  const std::string nodeB =
      "      (ADDR)SVC.B MsgType:TRANSIENT RecStatus:NO_REPLY\n"
      "        Group Id       0\n"
      "        Timeout Count  0\n"
      "        Timeouts Left  0\n"
      "        InitReceived   FALSE\n"
      "        IsCached       FALSE\n"
      "        CacheEnabled   TRUE\n"
      "        Subscribed     TRUE\n"
      "        Query          FALSE\n"
      "        Snapshot       TRUE\n"
      "        IsWildcard     FALSE\n"
      "        Flags          3\n"
      "        Subsc Nodes:  \n"
      "          ADDR: user: u, host: h, initReceived=F, ignoreUpd=T, isDead=F, isInactive=F, "
      "flags=1\n";
  // Moves the lines two columns to the right by adding blanks after each line end that has text
  // behind it. The final line end has none and stays bare, and the first line has no line end
  // before it, so it gets its blanks separately below.
  std::string nodeAInService = std::regex_replace(nodeA, std::regex("\n(.)"), "\n  $1");
  nodeAInService = "  " + nodeAInService;
  // The hash table holds one entry because both subscribers have the identity u/h. SVC.B stands
  // before SVC.A, so the nodes of a service are printed newest first.
  const std::string expected =
      "MoxCache Statistics:\n"
      "          Max Items : 2\n"
      "      Current Items : 2\n"
      "Entitlements Hash Table Contents:\n"
      "**************** Hash Table ************************\n"
      "Hash Index (  0) has   1 entries\n"
      "Hash index 0, NAME: u, HOST: h\n"
      "****************************************************\n"
      "Table is caching data\n"
      "Review count is 1\n"
      "Services that have been used:\n"
      "    Service: SVC\n" +
      nodeB + nodeAInService + "Transport1 is fake\n";
  EXPECT_EQ(Printed(table_, nullptr), expected);
}

}  // namespace
