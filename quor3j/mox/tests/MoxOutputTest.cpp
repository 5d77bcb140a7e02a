/*
 * Checks the console printer, which sends text to stdio streams or to an attached log, and the
 * mutex pairs behind it. The fixture points the global MoxOutput at temporary files and installs a
 * fake log writer, then puts both back. A log is attached by casting a local FakeLog to MoxLog*,
 * which works because fake_writer casts it back. Threaded tests show that a whole message is
 * written under one lock.
 */
#include "mox/MoxOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mox/MoxLock.h"

namespace {

// Reading to end of file leaves the position there, so the test can print more and call this again
// for the full text.
std::string slurp(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  int ch;
  while ((ch = std::fgetc(f)) != EOF) s += static_cast<char>(ch);
  return s;
}

// A stand-in for a log: records what the console hands it, one character at a
// time so that unserialised writers would visibly interleave.
struct FakeLog {
  std::string text;
  std::vector<int> types;
  bool fail_and_report = false;
};

// Takes the place of the real log writer. The fake has no lock of its own and relies on the caller
// to serialise it.
void fake_writer(MoxLog* log, int type, int code, const char* format, va_list args) {
  FakeLog* fake = reinterpret_cast<FakeLog*>(log);
  EXPECT_EQ(0, code);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, args);
  fake->types.push_back(type);
  for (const char* p = buf; *p; ++p) {
    fake->text += *p;
    // Giving up the processor at offsets 0, 7, 14 and so on invites another thread in the middle
    // of a line.
    if ((p - buf) % 7 == 0) std::this_thread::yield();
  }
  // Prints from within a print call, the way a log would report its own write error.
  if (fake->fail_and_report)
    MoxOutput.Err("\nWrite to log '%s' failed (errno = %d)\n", "x.log", 28);
}

class MoxOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    // MoxOutput is global, so its streams and log are saved here and copied back in TearDown
    // before the files are closed.
    saved_ = MoxOutput;
    err_ = std::tmpfile();
    out_ = std::tmpfile();
    ASSERT_TRUE(err_ && out_);
    MoxOutput.err = err_;
    MoxOutput.out = out_;
    MoxOutput.log = nullptr;
    prev_writer_ = MoxPrint::SetLogWriter(&fake_writer);
  }
  void TearDown() override {
    MoxPrint::SetLogWriter(prev_writer_);
    MoxOutput = saved_;
    std::fclose(err_);
    std::fclose(out_);
  }
  MoxPrint saved_;
  FILE* err_ = nullptr;
  FILE* out_ = nullptr;
  MoxPrintLogWriter prev_writer_ = nullptr;
};

TEST(MoxPrintTest, ConstructorUsesStandardStreams) {
  MoxPrint p;
  EXPECT_EQ(nullptr, p.log);
  EXPECT_EQ(stderr, p.err);
  EXPECT_EQ(stdout, p.out);
  EXPECT_EQ(stderr, MoxOutput.err);
  EXPECT_EQ(stdout, MoxOutput.out);
}

TEST_F(MoxOutputTest, WithoutLogErrAndOutGoToTheirStreams) {
  MoxOutput.Err("\nbad %d %s\n", 7, "thing");
  EXPECT_EQ("\nbad 7 thing\n", slurp(err_));
  EXPECT_EQ("", slurp(out_));
  MoxOutput.Out("ok %s\n", "fine");
  EXPECT_EQ("ok fine\n", slurp(out_));
  EXPECT_EQ("\nbad 7 thing\n", slurp(err_));
}

TEST_F(MoxOutputTest, NullStreamFallsBackToStandardStream) {
  MoxOutput.err = nullptr;
  // An empty text sets off the fallback without showing anything on the terminal; the standard
  // stream is then kept in the member.
  MoxOutput.Err("%s", "");
  EXPECT_EQ(stderr, MoxOutput.err);
  MoxOutput.out = nullptr;
  MoxOutput.Out("%s", "");
  EXPECT_EQ(stdout, MoxOutput.out);
}

TEST_F(MoxOutputTest, AttachedLogGetsTextWithLineType) {
  FakeLog fake;
  MoxOutput.log = reinterpret_cast<MoxLog*>(&fake);
  MoxOutput.Err("\nfailed\n");
  MoxOutput.Out("info %d\n", 3);
  // Detached before the local fake goes out of scope.
  MoxOutput.log = nullptr;
  EXPECT_EQ("\nfailed\ninfo 3\n", fake.text);
  // Err passes line type 2 and Out passes 0.
  EXPECT_EQ((std::vector<int>{2, 0}), fake.types);
  EXPECT_EQ("", slurp(err_));
  EXPECT_EQ("", slurp(out_));
}

TEST_F(MoxOutputTest, LogFailureReportGoesToErrStreamNotBackIntoLog) {
  FakeLog fake;
  fake.fail_and_report = true;
  MoxOutput.log = reinterpret_cast<MoxLog*>(&fake);
  MoxOutput.Out("line\n");  // would deadlock if the report took the lock again
  MoxOutput.log = nullptr;
  EXPECT_EQ("line\n", fake.text);
  EXPECT_EQ("\nWrite to log 'x.log' failed (errno = 28)\n", slurp(err_));
}

TEST_F(MoxOutputTest, ConcurrentWritersNeverInterleave) {
  FakeLog fake;
  MoxOutput.log = reinterpret_cast<MoxLog*>(&fake);
  const int kLines = 300;
  auto writer = [&](char c) {
    std::string line(60, c);
    for (int i = 0; i < kLines; ++i) MoxOutput.Out("%s\n", line.c_str());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  MoxOutput.log = nullptr;

  // Each line is 60 letters and a newline, so two writers with 300 lines make 2 * 300 * 61 = 36600
  // characters.
  ASSERT_EQ(size_t(2 * kLines * 61), fake.text.size());
  for (size_t pos = 0; pos < fake.text.size(); pos += 61) {
    std::string line = fake.text.substr(pos, 61);
    ASSERT_EQ('\n', line[60]) << "at " << pos;
    // A line has to repeat its first letter throughout; which thread wrote it does not matter.
    ASSERT_EQ(std::string(60, line[0]), line.substr(0, 60)) << "at " << pos;
  }
}

TEST(MoxLockTest, UnlockDelaySleepsBeforeRelease) {
  MoxMsg_thread_unlock_delay = 1;
  // Taken before the thread starts, so the taker cannot get the mutex until the delayed unlock
  // lets go.
  MoxMsg_PrintLock();
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  std::thread taker([&] {
    MoxMsg_PrintLock();
    waited = std::chrono::steady_clock::now() - start;
    // Unlocks the mutex directly, which avoids a second delay of one second.
    pthread_mutex_unlock(&MoxMsg_Print_mutex);
  });
  MoxMsg_PrintUnlock();
  taker.join();
  MoxMsg_thread_unlock_delay = 0;
  // The clock starts while the lock is held, so a taker that is scheduled late still measures at
  // least the full second.
  EXPECT_GE(waited, std::chrono::seconds(1));
}

// One thread takes nine locks in a row; two names sharing one plain mutex would block here.
TEST(MoxLockTest, PairsAreIndependent) {
  MoxMsg_KformLock();
  MoxMsg_PelkLock();
  MoxMsg_GformLock();
  MoxSessionListLock();
  MoxTransportLock();
  MoxDataDict_RefLock();
  MoxPelkDict_RefLock();
  MoxMsg_GlobalKFDictLock();
  MoxMsg_GlobalPKDictLock();
  // Output still usable while all others are held.
  MoxOutputLock();
  MoxOutputUnlock();
  EXPECT_EQ(EBUSY, pthread_mutex_trylock(&MoxMsg_kform_mutex));
  // A successful trylock owns the mutex, so it must be released again.
  EXPECT_EQ(0, pthread_mutex_trylock(&MoxOutput_mutex));
  pthread_mutex_unlock(&MoxOutput_mutex);
  MoxMsg_GlobalPKDictUnlock();
  MoxMsg_GlobalKFDictUnlock();
  MoxPelkDict_RefUnlock();
  MoxDataDict_RefUnlock();
  MoxTransportUnlock();
  MoxSessionListUnlock();
  MoxMsg_GformUnlock();
  MoxMsg_PelkUnlock();
  MoxMsg_KformUnlock();
  EXPECT_EQ(0, pthread_mutex_trylock(&MoxMsg_kform_mutex));
  pthread_mutex_unlock(&MoxMsg_kform_mutex);
}

}  // namespace
