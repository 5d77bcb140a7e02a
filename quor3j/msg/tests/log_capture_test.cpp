// A log with a capture message appends every line to it as a STRING field
// named by the line's leader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"

namespace {

// Checks where a log's lines go. While a message is attached, each Print or Trace call adds one
// field, which Fields() reads back as a name and text pair in order. Once the message is detached,
// the next line reaches the print callback instead and the message keeps its three fields.
struct Line {
  std::string name, text;
};

std::vector<Line> Fields(MoxMsg* msg) {
  std::vector<Line> out;
  MoxField f;
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    EXPECT_EQ(MOXMSG_STRING, f.Type());
    out.push_back({f.Name() ? f.Name() : "", static_cast<const char*>(f.Value())});
  }
  return out;
}

void CountCalls(MoxLog_type, int, char*, void* closure) { ++*static_cast<int*>(closure); }

TEST(LogCapture, LinesGoIntoTheMessage) {
  MoxLog log;
  const std::string path = ::testing::TempDir() + "q3_log_capture_" + std::to_string(getpid());
  ASSERT_EQ(0, log.SetLogFname(path.c_str()).code);
  unlink(path.c_str());
  log.SetId("svc");
  int calls = 0;
  log.SetPrintCb(&CountCalls, &calls);
  MoxMsg msg;
  EXPECT_EQ(nullptr, log.SetMoxMsg(&msg));
  // The format's leading newline moves in front of the leader and the inner one stays in the text,
  // so this one call yields a single field: name "\nsvc: ERROR: ", text "bad 3\nnext\n".
  log.Print(2, 5, "\nbad %d\nnext\n", 3);
  log.SetCheckTraces(1);
  log.TraceEnable("T");
  log.Trace("T", "traced %s", "x");
  log.SetUseLeader(0);
  log.Print("plain");
  EXPECT_EQ(0, calls);  // with a capture message the callback is not called
  std::vector<Line> lines = Fields(&msg);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("\nsvc: ERROR: ", lines[0].name);
  EXPECT_EQ("bad 3\nnext\n", lines[0].text);
  EXPECT_EQ("svc: ", lines[1].name);
  EXPECT_EQ("traced x", lines[1].text);
  EXPECT_EQ("", lines[2].name);
  EXPECT_EQ("plain", lines[2].text);

  EXPECT_EQ(&msg, log.SetMoxMsg(nullptr));
  log.Print(2, 0, "later\n");
  EXPECT_EQ(1, calls);
  EXPECT_EQ(3u, Fields(&msg).size());
}

}  // namespace
