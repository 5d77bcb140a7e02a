// The self-pipe on real descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/Pipe.h"
#include "util/Logger.h"

using quor3jni::util::Logger;
using quor3jni::util::LoggerImpl;
using ulv::support::Pipe;

namespace {

// Turns a log call into one line, "component|level|message", with the level as its number, so a
// test can compare the whole entry as text.
class RecordingSink : public LoggerImpl {
 public:
  void log(const std::string& component, Logger::severity level, const std::string& message) override {
    lines.push_back(component + "|" + std::to_string(level) + "|" + message);
  }
  std::vector<std::string> lines;
};

// Installs a recording log sink for one test.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { Logger::_loggerImpl = &sink; }
  // The logger holds a plain pointer to a member of this fixture, so it has to be reset before the
  // fixture is destroyed.
  void TearDown() override { Logger::_loggerImpl = nullptr; }
  RecordingSink sink;
};

TEST_F(PipeTest, EndsAreNonBlockingAndClosedOnExec) {
  Pipe pipe;
  EXPECT_EQ(-1, pipe.fd(0));
  ASSERT_TRUE(pipe.create());
  for (int end = 0; end < 2; ++end) {
    ASSERT_GE(pipe.fd(end), 0);
    EXPECT_TRUE(fcntl(pipe.fd(end), F_GETFL) & O_NONBLOCK) << "end " << end;
    EXPECT_TRUE(fcntl(pipe.fd(end), F_GETFD) & FD_CLOEXEC) << "end " << end;
  }
}

TEST_F(PipeTest, ReadOfAnEmptyPipeFailsAtOnceAndBytesGoThrough) {
  Pipe pipe;
  pipe.create();
  char buffer[8];
  // An open but empty pipe gives -1 at once; 0 is kept for end of file, checked after the write
  // end is closed.
  EXPECT_EQ(-1, pipe.read(buffer, sizeof buffer));
  EXPECT_EQ(3, pipe.write("abc", 3));
  EXPECT_EQ(3, pipe.read(buffer, sizeof buffer));
  EXPECT_EQ("abc", std::string(buffer, 3));
  EXPECT_EQ(-1, pipe.read(buffer, sizeof buffer));
  pipe.closeFD(1);
  EXPECT_EQ(-1, pipe.fd(1));
  EXPECT_EQ(0, pipe.read(buffer, sizeof buffer)) << "end of file once the write end is closed";
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(PipeTest, FullPipeGivesMinusOneAndOnlyAShortWriteIsLogged) {
  Pipe pipe;
  pipe.create();
  std::vector<char> page(4096, 'x');
  int written = 0;
  while (pipe.write(page.data(), page.size()) == static_cast<int>(page.size())) written += page.size();
  // The loop stops at the first write that does not take a full page, whatever the pipe's capacity
  // is.
  ASSERT_GT(written, 0);
  EXPECT_EQ(-1, pipe.write("a", 1));
  EXPECT_TRUE(sink.lines.empty()) << sink.lines.front();

  // One page of room, twice as much to write: a short write.
  ASSERT_EQ(4096, pipe.read(page.data(), page.size()));
  // A write larger than the room left may be accepted in part. That is the case to be logged,
  // whereas a full pipe, the normal -1 above, stays silent.
  std::vector<char> twoPages(8192, 'y');
  int result = pipe.write(twoPages.data(), twoPages.size());
  ASSERT_GT(result, 0);
  ASSERT_LT(result, 8192);
  ASSERT_EQ(1u, sink.lines.size());
  EXPECT_EQ("quor3jni|2|Pipe::write() failed : expected 8192, got " + std::to_string(result), sink.lines[0]);
}

TEST_F(PipeTest, CloseTwiceClosesEachDescriptorOnce) {
  Pipe pipe;
  pipe.create();
  int readEnd = pipe.fd(0), writeEnd = pipe.fd(1);
  pipe.close();
  EXPECT_EQ(-1, pipe.fd(0));
  EXPECT_EQ(-1, pipe.fd(1));
  // The numbers come back for new descriptors, which a second close must
  // leave open.
  int others[2];
  // The system hands out the lowest free numbers, so the two just closed come back, which the last
  // check confirms. A second close() that still remembered them would close these descriptors.
  ASSERT_EQ(0, ::pipe(others));
  pipe.close();
  EXPECT_NE(-1, fcntl(others[0], F_GETFD));
  EXPECT_NE(-1, fcntl(others[1], F_GETFD));
  EXPECT_TRUE((others[0] == readEnd || others[0] == writeEnd) && (others[1] == readEnd || others[1] == writeEnd));
  ::close(others[0]);
  ::close(others[1]);
}

}  // namespace
