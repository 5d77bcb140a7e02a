// Fail-safe end to end: MoxDummyEx on a bus session to ryxd, with quor3d
// sending a malformed publication, group message, contribution reply and
// service list, each followed by a valid one. With fail-safe on the client
// prints one status line per message, drops the malformed ones and goes on
// receiving; with it off the same messages reach the callbacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "mox/MoxLock.h"
#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/failsafe_lines.h"
#include "mox/quor3/tests/live_table.h"
#include "msg/MoxMsg.h"

namespace {

using quor3test::FailSafeStatuses;

struct Got {
  std::string subject;
  int type, status;
  std::string data, text;
  void* closure;
};

struct Log {
  std::vector<Got> updates, groups, replies;
  std::vector<std::string> lists;
};
Log* gLog = nullptr;

std::string Text(const char* s) { return s ? s : ""; }

void OnUpdate(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  const char* d = static_cast<const char*>(u->UpdateData());
  gLog->updates.push_back({h->Subject(), u->MsgType(), u->MsgStatus(),
                           d ? std::string(d, u->DataSize()) : "", Text(u->DataStatusStr()),
                           nullptr});
}
void OnDqa(MoxQuor3SubUpdate* u, void*) {
  gLog->groups.push_back(
      {Text(u->Subject()), u->MsgType(), u->MsgStatus(), "", Text(u->DataStatusStr()), nullptr});
}
void OnReply(MoxQuor3SubUpdate* u, void* closure) {
  const char* d = static_cast<const char*>(u->UpdateData());
  gLog->replies.push_back({Text(u->Subject()), u->MsgType(), u->MsgStatus(),
                           d ? std::string(d, u->DataSize()) : "", Text(u->DataStatusStr()),
                           closure});
}
void OnList(MoxQuor3ServiceList* list, void*) {
  gLog->lists.emplace_back(static_cast<char*>(list->Data()), list->DataSize());
}

// Everything MoxOutput prints, kept in memory while a test runs.
class Captured {
 public:
  Captured() {
    err_ = open_memstream(&errText_, &errSize_);
    out_ = open_memstream(&outText_, &outSize_);
    MoxOutputLock();
    MoxOutput.err = err_;
    MoxOutput.out = out_;
    MoxOutputUnlock();
  }
  ~Captured() {
    MoxOutputLock();
    MoxOutput.err = stderr;
    MoxOutput.out = stdout;
    MoxOutputUnlock();
    std::fclose(err_);
    std::fclose(out_);
    std::free(errText_);
    std::free(outText_);
  }
  std::string Err() { return Read(err_, &errText_, &errSize_); }
  std::string Out() { return Read(out_, &outText_, &outSize_); }

 private:
  static std::string Read(FILE* f, char** text, size_t* size) {
    MoxOutputLock();
    std::fflush(f);
    std::string s(*text, *size);
    MoxOutputUnlock();
    return s;
  }
  FILE* err_;
  FILE* out_;
  char* errText_ = nullptr;
  char* outText_ = nullptr;
  size_t errSize_ = 0, outSize_ = 0;
};

struct Mode {
  const char* name;
  bool failSafe;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class FailSafeEndToEnd : public quor3test::LiveTableTest,
                         public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    gLog = &log_;
    ASSERT_NO_FATAL_FAILURE(StartPeers({"-service", "SVC"}));
    table_ = new MoxDummyEx(0);
  }
  bool Contribute(const char* subject, void* closure) {
    MoxMsg data;
    data.Append("X", 1.5);
    const size_t before = Logged("contrib").size();
    if (table_->Contribute(subject, data.Packed(), data.PackSize(), closure).code != 0) return false;
    return RunUntil([&] { return Logged("contrib").size() > before; });
  }

  Log log_;
};

INSTANTIATE_TEST_SUITE_P(FailSafe, FailSafeEndToEnd,
                         ::testing::Values(Mode{"on", true}, Mode{"off", false}),
                         [](const ::testing::TestParamInfo<Mode>& i) { return i.param.name; });

TEST_P(FailSafeEndToEnd, MalformedMessagesAreDroppedAndValidOnesStillArrive) {
  const bool on = GetParam().failSafe;
  Captured printed;
  if (on) {
    ASSERT_EQ(table_->EnableFailSafe(2).code, 0);
  }
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_SERVICE_CALLBACK, &OnList,
                                MOX_PROPERTY_DQA_CALLBACK, &OnDqa, MOX_PROPERTY_DQA_CALLBACK_MODE,
                                5, MOX_PROPERTY_CONTRIB_CALLBACK, &OnReply, 0)
                .code,
            0);
  ASSERT_TRUE(service_.Ok("item SVC.A BID:real=1"));
  ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  ASSERT_EQ(table_->StartDummyExC(bus_).code, 0);
  ASSERT_TRUE(RunUntil([&] { return log_.lists.size() == 1; })) << "the requested list";

  // A publication whose data is a STRING, then an update.
  MoxQuor3SubHandle* h = nullptr;
  ASSERT_EQ(table_->Subscribe(&h, "SVC.A", OnUpdate, nullptr, 0).code, 0);
  ASSERT_TRUE(RunUntil([&] { return log_.updates.size() == 1; })) << "the image";
  ASSERT_TRUE(service_.Ok("malformed pub SVC.A"));
  ASSERT_TRUE(service_.Ok("update SVC.A BID:real=2"));
  ASSERT_TRUE(RunUntil([&] { return log_.updates.size() == (on ? 2u : 3u); }));

  // A group status with a 1-byte OLD_GROUP, then a whole one.
  ASSERT_TRUE(service_.Ok("malformed group SVC TOK"));
  ASSERT_TRUE(service_.Ok("group SVC TOK 21 MSG_TYPE=9 REC_STATUS=0 OLD_GROUP=1"));
  ASSERT_TRUE(RunUntil([&] { return log_.groups.size() == (on ? 1u : 2u); }));

  // A contribution reply with a 4-byte "S", then an acknowledgement.
  int first = 1, second = 2;
  ASSERT_TRUE(service_.Ok("contrib malformed"));
  ASSERT_TRUE(Contribute("SVC.A", &first));
  ASSERT_TRUE(service_.Ok("contrib ack"));
  ASSERT_TRUE(Contribute("SVC.B", &second));
  ASSERT_TRUE(RunUntil([&] { return log_.replies.size() == (on ? 1u : 2u); }));

  // A service list whose service has no STATE, then a whole one.
  ASSERT_TRUE(service_.Ok("services malformed\nservices update\nservices normal\nservices update"));
  ASSERT_TRUE(RunUntil([&] { return log_.lists.size() == (on ? 2u : 3u); }));

  // Still running: one more update arrives.
  ASSERT_TRUE(service_.Ok("update SVC.A BID:real=3"));
  ASSERT_TRUE(RunUntil([&] { return log_.updates.size() == (on ? 3u : 4u); }));

  // What reached the callbacks.
  std::vector<std::string> updates;
  for (const Got& g : log_.updates) updates.push_back(g.subject + " " + std::to_string(g.type));
  std::vector<std::string> expected = {"SVC.A 8", "SVC.A 1", "SVC.A 1"};
  if (!on) expected.insert(expected.begin() + 1, "SVC.A 1");
  EXPECT_EQ(updates, expected);
  if (!on) {
    EXPECT_EQ(log_.updates[1].data, std::string("malformed", 10));
  }
  for (const Got& g : log_.groups) EXPECT_EQ(g.text, "Group Status Received");
  ASSERT_FALSE(log_.replies.empty());
  EXPECT_EQ(log_.replies.back().subject, "SVC.B");
  EXPECT_EQ(log_.replies.back().closure, &second);
  EXPECT_EQ(log_.replies.back().status, STATUS_CONTRIB_ACK);
  if (!on) {
    EXPECT_EQ(log_.replies.front().closure, &first);
    EXPECT_EQ(log_.replies.front().status, STATUS_CONTRIB_ACK);
  }
  ASSERT_FALSE(log_.lists.empty());
  EXPECT_EQ(log_.lists.back(), log_.lists.front()) << "the whole list again";

  // One status line per message: the sink's and the lists' on the error
  // output, the replies' on the normal output.
  const std::string err = printed.Err(), out = printed.Out();
  const std::string none = "None", bad = "Validation error for QUOR3 message protocol";
  if (!on) {
    EXPECT_TRUE(FailSafeStatuses(err).empty()) << err;
    EXPECT_TRUE(FailSafeStatuses(out).empty()) << out;
    return;
  }
  EXPECT_EQ(FailSafeStatuses(err), (std::vector<std::string>{none,   // the requested list
                                                        none,   // the image
                                                        bad,    // the STRING data
                                                        none,   // the update
                                                        bad,    // the 1-byte group
                                                        none,   // the whole group
                                                        bad,    // the list without STATE
                                                        none,   // the whole list
                                                        none}))  // the last update
      << err;
  EXPECT_EQ(FailSafeStatuses(out), (std::vector<std::string>{bad, none})) << out;
  // The validator's findings, by the table's default reporter.
  for (const char* text :
       {"Error: PubMsg: Incorrect type for field D.SVC.A (STRING). The correct type must be "
        "OPAQUE.\n",
        "Error: GroupMsg: Incorrect size for field OLD_GROUP (1). The correct size must be 2 "
        "byte(s).\n",
        "Error: ContribReplyMsg: Incorrect size for field S (4). The correct size must be 1 or 2 "
        "byte(s).\n",
        "Error: ServiceListMsg: No necessary field SVC.STATE\n"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text << out;
  }
}

}  // namespace
