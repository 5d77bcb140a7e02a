/*
 * Checks how MoxLog formats, limits, rotates and filters its output, mostly by printing to real
 * files and comparing their bytes. The fixture gives a test its own temporary directory and swaps
 * the global MoxOutput for one whose error stream is a temporary file, so messages the log sends
 * to the console can be read back. A test that attaches its log to MoxOutput has to detach it
 * before the log goes out of scope. Many checks read a setting by calling its setter, which
 * returns the previous value, so the order of those calls matters.
 */
#include "mox/MoxLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/MoxOutput.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Flushes before rewinding so that buffered text is part of what is read. Reading runs to end of
// file, which leaves the position there, so later writes append and another call returns the whole
// text again.
std::string ReadAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += (char)c;
  return s;
}

// Captures what is written to one of the standard streams (by descriptor).
class StdCapture {
 public:
  explicit StdCapture(FILE* stream) : stream_(stream) {
    // Text still buffered from before the capture must reach the real stream; flushed later, it
    // would land in the temporary file.
    std::fflush(stream_);
    tmp_ = std::tmpfile();
    // The duplicate keeps the original destination open, because dup2 on the next line closes the
    // stream's own descriptor number and reuses it.
    saved_ = dup(fileno(stream_));
    dup2(fileno(tmp_), fileno(stream_));
  }
  ~StdCapture() { Stop(); }
  // Ends the capture once and returns the text; saved_ set to -1 marks it as ended, so a second
  // call, or the destructor after an explicit call, only returns the stored text.
  std::string Stop() {
    if (saved_ >= 0) {
      // Must come before the descriptor is restored, or the last buffered text would go to the
      // real stream and be missing from the capture.
      std::fflush(stream_);
      dup2(saved_, fileno(stream_));
      close(saved_);
      saved_ = -1;
      text_ = ReadAll(tmp_);
      std::fclose(tmp_);
    }
    return text_;
  }

 private:
  FILE* stream_;
  FILE* tmp_;
  int saved_;
  std::string text_;
};

struct Callback {
  int calls = 0;
  // Starting at -1 lets a callback that never ran be told apart from type 0 or code 0.
  int type = -1, code = -1;
  std::string text;
  static void Fn(MoxLog_type type, int code, char* text, void* closure) {
    Callback* c = static_cast<Callback*>(closure);
    ++c->calls;
    c->type = type;
    c->code = code;
    // Copies the characters, so the test can compare them after the print call has returned.
    c->text = text;
  }
};

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/log_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl must be a writable array and holds the
    // real name only afterwards.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    saved_ = MoxOutput;
    err_ = std::tmpfile();
    MoxOutput.err = err_;
    // With no log attached, console errors go to err_, where ConsoleErr finds them.
    MoxOutput.log = nullptr;
  }
  void TearDown() override {
    // Restored before err_ is closed, so the global never points at a closed stream.
    MoxOutput = saved_;
    std::fclose(err_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  std::string ConsoleErr() { return ReadAll(err_); }

  std::string dir_;
  MoxPrint saved_;
  FILE* err_ = nullptr;
};

TEST_F(LogTest, LeaderContinuationEchoAndCallback) {
  MoxLog log;
  ASSERT_EQ(0, log.SetLogFname(Path("a.log").c_str()).code);
  log.SetId("svc");
  Callback cb;
  log.SetPrintCb(&Callback::Fn, &cb);
  StdCapture err(stderr);
  // Leading newlines stay ahead of the leader, and the second line is indented by the leader's
  // width: "svc: " is 5 characters and "ERROR: " 7, giving 12 spaces. The callback gets the text
  // without leading newlines, leader or indentation.
  MoxErr e = log.PrintErr(2, 7, "\n\nbad %d\nline two\n", 1);
  std::string echoed = err.Stop();
  EXPECT_EQ(4, e.family);
  EXPECT_EQ(0, e.code);
  const std::string expect = "\n\nsvc: ERROR: bad 1\n            line two\n";
  EXPECT_EQ(expect, Slurp(Path("a.log")));
  EXPECT_EQ(expect, echoed);
  EXPECT_EQ(1, cb.calls);
  EXPECT_EQ(2, cb.type);
  EXPECT_EQ(7, cb.code);
  EXPECT_EQ("bad 1\nline two\n", cb.text);
  EXPECT_EQ((int)expect.size(), log.BytesWritten());
  // Information lines never reach the callback.
  log.Print("info\n");
  EXPECT_EQ(1, cb.calls);
}

TEST_F(LogTest, LineLayouts) {
  // Only a continuation line that ends in a newline is indented: in "a\nb\nc" the b moves in by
  // the 4 characters of "id: ", while the unfinished c stays at the margin. Empty lines get
  // neither leader nor indentation.
  struct Case {
    int leader;
    int type;
    const char* format;
    const char* expect;
  } cases[] = {
      {1, 0, "a\nb", "id: a\nb"},
      {1, 0, "a\nb\nc", "id: a\n    b\nc"},
      {1, 1, "a\n\nb\n", "id: WARNING: a\n\n             b\n"},
      {1, 3, "x\n", "id: FATAL: x\n"},
      {1, 2, "\n", "\n"},
      {0, 2, "\na\nb\n", "\na\nb\n"},
      {1, 0, "%d%%\nz\n", "id: 5%\n    z\n"},
  };
  for (const Case& c : cases) {
    MoxLog log;
    std::string p = Path("l.log");
    ASSERT_EQ(0, log.SetLogFname(p.c_str()).code);
    log.SetId("id");
    log.SetUseLeader(c.leader);
    // The 5 is passed for every format, but only the one with %d uses it; printf-style formatting
    // ignores surplus arguments.
    log.Print(c.type, 0, c.format, 5);
    // The file is read while the log still has it open, so the text must have been flushed by the
    // time Print returns. Every case reuses the same name, so opening must also start with an
    // empty file.
    EXPECT_EQ(c.expect, Slurp(p)) << c.format;
    log.SetLogFname(nullptr);
  }
}

TEST_F(LogTest, TimeStampAndLeaderLimit) {
  MoxLog log;
  std::string p = Path("t.log");
  log.SetLogFname(p.c_str());
  log.SetId("id");
  log.SetTimeStamp(1);
  // A format without % directives comes out literally, which keeps the expected line independent
  // of the clock.
  log.SetTimeStampFormat("[stamp]");
  log.Print(1, 0, "x\n");
  EXPECT_EQ("id: [stamp]: WARNING: x\n", Slurp(p));
  // An identifier longer than the leader is cut; the text follows intact.
  log.SetTimeStamp(0);
  log.SetId(std::string(1000, 'i').c_str());
  log.Print("tail\n");
  std::string text = Slurp(p);
  std::string last = text.substr(text.find('\n') + 1);
  EXPECT_EQ(std::string(MOXLOG_LEADER_SIZE - 1, 'i') + "tail\n", last);
}

TEST_F(LogTest, OutputLimitWithoutSwapping) {
  MoxLog log;
  std::string p = Path("lim.log");
  log.SetLogFname(p.c_str());
  log.SetUseLeader(0);
  // The limit counts units of 1024 bytes and is checked before a line is written, not after. The
  // line starting at byte 1000 is therefore still written whole and the file ends at 1100 bytes;
  // the next one is refused with code 4.
  log.SetOutputLimit(1);
  std::string line(99, 'x');
  line += '\n';
  int written = 0;
  MoxErr e;
  for (int i = 0; i < 20; ++i) {
    int before = log.BytesWritten();
    e = log.Print("%s", line.c_str());
    if (before >= 1024) {
      EXPECT_EQ(4, e.code);
    } else {
      EXPECT_EQ(0, e.code);
      ++written;
    }
  }
  EXPECT_EQ(11, written);  // lines starting at 0, 100, ..., 1000
  EXPECT_EQ(1100u, Slurp(p).size());
  // Returns the old limit of 1; -1 removes the limit, so the following line is accepted although
  // the file is already past 1024 bytes.
  EXPECT_EQ(1, log.SetOutputLimit(-1));
  EXPECT_EQ(0, log.Print("more\n").code);
}

TEST_F(LogTest, SwapFilesRotate) {
  MoxLog log;
  std::string p = Path("s.log");
  log.SetFileSwapping(3);
  log.SetLogFname(p.c_str());
  log.SetUseLeader(0);
  log.SetOutputLimit(1);
  FILE* stream = log.Stream();
  int fd = fileno(stream);
  // Each 1024-byte line fills the file; the next line swaps first.
  std::string block(1023, 'a');
  for (int i = 0; i < 5; ++i) {
    std::string line(1023, (char)('0' + i));
    EXPECT_EQ(0, log.Print("%s\n", line.c_str()).code) << i;
  }
  // The descriptor number survives the swaps, so code that holds on to it keeps reaching the live
  // log.
  EXPECT_EQ(fd, fileno(log.Stream()));
  EXPECT_EQ(2, log.SwapIndex());
  EXPECT_EQ('4', Slurp(p)[0]);
  EXPECT_EQ('3', Slurp(p + ".1")[0]);
  EXPECT_EQ('2', Slurp(p + ".2")[0]);
  EXPECT_EQ('1', Slurp(p + ".3")[0]);  // after four swaps the oldest kept
  EXPECT_NE(0, access((p + ".4").c_str(), F_OK));
  EXPECT_EQ(1024u, Slurp(p).size());

  // On a standard stream swapping only resets the count.
  MoxLog out;
  out.SetLogFname("stdout");
  EXPECT_EQ(stdout, out.Stream());
  StdCapture cap(stdout);
  out.Print("to stdout\n");
  EXPECT_GT(out.BytesWritten(), 0);
  EXPECT_EQ(0, out.SwapFiles().code);
  EXPECT_EQ(0, out.BytesWritten());
  EXPECT_EQ("to stdout\n", cap.Stop());
}

TEST_F(LogTest, OpeningLogFiles) {
  MoxLog log;
  EXPECT_EQ(stderr, log.Stream());
  std::string a = Path("a.log"), b = Path("b.log"), bak = Path("a.bak");
  {
    std::ofstream(a) << "old content";
  }
  log.SetBackupFname(bak.c_str());
  ASSERT_EQ(0, log.SetLogFname(a.c_str()).code);
  EXPECT_EQ("old content", Slurp(bak));
  FILE* s = log.Stream();
  // Opening again would have replaced the stream, so the unchanged pointer on the next line shows
  // that nothing was reopened.
  EXPECT_EQ(0, log.SetLogFname(a.c_str()).code);  // same name: nothing changes
  EXPECT_EQ(s, log.Stream());
  // Nothing written: switching away removes the file.
  ASSERT_EQ(0, log.SetLogFname(b.c_str()).code);
  EXPECT_NE(0, access(a.c_str(), F_OK));
  log.Print("kept\n");
  ASSERT_EQ(0, log.SetLogFname(nullptr).code);
  EXPECT_EQ(stderr, log.Stream());
  EXPECT_EQ("kept\n", Slurp(b));
  // A file that cannot be opened.
  std::string bad = Path("nodir/x.log");
  // A failed open leaves no half-set state: the log falls back to stderr and has no file name. The
  // errno of 2 in the message is ENOENT, from the missing directory.
  EXPECT_EQ(3, log.SetLogFname(bad.c_str()).code);
  EXPECT_EQ(stderr, log.Stream());
  EXPECT_EQ(nullptr, log.LogFname());
  EXPECT_NE(std::string::npos,
            ConsoleErr().find("\nUnable to open file '" + bad + "' for logging (errno = 2)\n"));
}

TEST_F(LogTest, FailedWriteReportsToStandardErrorNotToItself) {
  // A log is a regular file: a full disk is the process's file size limit
  // (SIGXFSZ ignored), which a line longer than it reaches.
  MoxLog log;
  const std::string p = Path("full.log");
  ASSERT_EQ(0, log.SetLogFname(p.c_str()).code);
  log.SetId("app");
  struct rlimit was;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &was));
  struct rlimit small = was;
  small.rlim_cur = 512;
  // By default SIGXFSZ ends the process; when ignored, the write past the limit fails with EFBIG
  // instead, which is the 27 expected in the message.
  void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  // Attached before the failing print, so the failure report has to get around the very log that
  // failed; sent through MoxOutput to the log, it would fail again.
  MoxOutput.log = &log;
  const int code = log.Print("%s\n", std::string(1000, 'x').c_str()).code;
  // Through the console: the log fails and reports to the error stream.
  MoxOutput.Err("\nfailed\n");
  MoxOutput.log = nullptr;
  setrlimit(RLIMIT_FSIZE, &was);
  signal(SIGXFSZ, handler);
  EXPECT_EQ(4, code);
  std::string err = ConsoleErr();
  std::string msg = "\nWrite to log '" + p + "' failed (errno = 27)\n";
  size_t first = err.find(msg);
  ASSERT_NE(std::string::npos, first) << err;
  // One report for each failed write: the direct Print and the one made through MoxOutput.Err.
  EXPECT_NE(std::string::npos, err.find(msg, first + 1));
  // The console line would carry the "ERROR: " leader if the log had formatted it into the error
  // stream; the reports are plain text.
  EXPECT_EQ(std::string::npos, err.find("ERROR"));
}

// Only a regular file is a log: a FIFO at the name is refused at once,
// with or without a reader, and so is a device.
TEST_F(LogTest, ALogIsARegularFileAndAFifoIsNotWaitedOn) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  MoxLog log;
  EXPECT_EQ(3, log.SetLogFname(fifo.c_str()).code);
  // O_NONBLOCK lets the read end open without waiting for a writer. With a reader present, opening
  // the FIFO for writing would succeed, so the refusal below has to come from the file type.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_LE(0, reader);
  EXPECT_EQ(3, log.SetLogFname(fifo.c_str()).code);
  close(reader);
  EXPECT_EQ(3, log.SetLogFname("/dev/null").code);
  EXPECT_EQ(0, log.SetLogFname(Path("plain.log").c_str()).code);
}

TEST_F(LogTest, ConsoleWritesIntoAttachedLog) {
  MoxLog log;
  std::string p = Path("c.log");
  log.SetLogFname(p.c_str());
  log.SetId("app");
  MoxOutput.log = &log;
  // Err arrives in the log with the error leader and Out with the identifier alone; neither also
  // goes to the console's error stream.
  MoxOutput.Err("\nfailed\n");
  MoxOutput.Out("note\n");
  MoxOutput.log = nullptr;
  EXPECT_EQ("\napp: ERROR: failed\napp: note\n", Slurp(p));
  EXPECT_EQ("", ConsoleErr());
}

TEST_F(LogTest, NamedTraces) {
  MoxLog log;
  EXPECT_EQ(nullptr, log.GetEnabledTraces(nullptr));
  EXPECT_EQ(0, log.TraceIsEnabled("A"));
  log.TraceEnable("A:B C");
  // Empty names between separators and names already enabled are dropped, so the list stays A:B:C.
  log.TraceEnable("  ::B:");
  // A list matches when one of its names is enabled: X is not, but B is.
  EXPECT_TRUE(log.TraceIsEnabled("X:B"));
  EXPECT_FALSE(log.TraceIsEnabled("X Y"));
  EXPECT_FALSE(log.TraceIsEnabled("a"));
  EXPECT_FALSE(log.TraceIsEnabled(nullptr));
  char buf[MOXLOG_TRACES_TEXT_MAX + 1];
  EXPECT_STREQ("A:B:C", log.GetEnabledTraces(buf));
  // VERBOSE makes every name count as enabled and is listed first, whatever the order in which it
  // was added.
  log.TraceEnable("VERBOSE Z");
  EXPECT_TRUE(log.TraceIsEnabled("nothing"));
  // Given no buffer, the call returns allocated text that the caller must free.
  char* heap = log.GetEnabledTraces(nullptr);
  EXPECT_STREQ("VERBOSE:A:B:C:Z", heap);
  std::free(heap);
  log.TraceDisable("VERBOSE:B");
  EXPECT_FALSE(log.TraceIsEnabled("B"));
  EXPECT_TRUE(log.TraceIsEnabled("VERBOSE:C") != 0);
  EXPECT_STREQ("A:C:Z", log.GetEnabledTraces(buf));

  // Trace writes only with trace checking on.
  std::string p = Path("tr.log");
  log.SetLogFname(p.c_str());
  log.SetUseLeader(0);
  // Dropped although A is enabled, because trace checking is still off.
  log.Trace("A", "one\n");
  log.SetCheckTraces(1);
  log.Trace("A", "two\n");
  log.Trace(3, "Q:C", "three\n");
  // Q is not enabled; this holds only because VERBOSE was disabled above. A null name is dropped
  // as well.
  log.Trace("Q", "four\n");
  log.Trace(nullptr, "five\n");
  EXPECT_EQ("two\nthree\n", Slurp(p));
}

TEST_F(LogTest, TraceTextLimits) {
  MoxLog log;
  // A name is at most 299 characters.
  std::string longName(400, 'n');
  // The 400 characters are stored cut to the maximum, so the query with exactly that many finds
  // the name.
  log.TraceEnable(longName.c_str());
  EXPECT_TRUE(log.TraceIsEnabled(std::string(MOXLOG_TRACE_NAME_MAX, 'n').c_str()));
  // The enabled-traces text keeps whole names up to its maximum.
  for (int i = 0; i < 400; ++i) log.TraceEnable(("T" + std::to_string(1000 + i)).c_str());
  char buf[MOXLOG_TRACES_TEXT_MAX + 1 + 16];
  std::memset(buf, 'q', sizeof buf);
  char* text = log.GetEnabledTraces(buf);
  ASSERT_EQ(buf, text);
  size_t len = std::strlen(text);
  EXPECT_LE(len, (size_t)MOXLOG_TRACES_TEXT_MAX);
  // Each T name takes 6 characters with its colon, so text that stops only when the next whole
  // name no longer fits ends less than 6 short of the maximum.
  EXPECT_GT(len, (size_t)MOXLOG_TRACES_TEXT_MAX - 6);
  // The fill byte just past the maximum and its terminator must be untouched; the 16 spare bytes
  // exist for this check.
  EXPECT_EQ('q', buf[MOXLOG_TRACES_TEXT_MAX + 1]);
  EXPECT_NE(':', text[len - 1]);
}

TEST_F(LogTest, CommandLineOptions) {
  {
    MoxLog log;
    std::string opts = "LOG=" + Path("cmd.log") + ",BOGUS=1";
    const char* argv[] = {"prog", "-x", "-T", opts.c_str()};
    // BOGUS stands last and is handled first, so the error stops the reading before LOG is applied
    // and no file is created.
    EXPECT_EQ(1, log.ReadCmdLine(4, const_cast<char**>(argv)).code);
    EXPECT_NE(0, access(Path("cmd.log").c_str(), F_OK));  // applied from the last
    EXPECT_NE(std::string::npos,
              ConsoleErr().find("\nLog file option 'BOGUS' not valid command line parameter\n"));
  }
  {
    MoxLog log;
    std::string opts = "LOG=" + Path("cmd.log") +
                       ",TRACES=A:B,FILE_SWAPPING=2,OUTPUT_LIMIT=-1,TIME_STAMPS=true,"
                       "TIME_STAMPS_FORMAT=%H,CHECK_TRACES=true";
    // Only the first -T counts; the log name below is still cmd.log, not other.
    const char* argv[] = {"prog", "-T", opts.c_str(), "-T", "LOG=other"};
    EXPECT_EQ(0, log.ReadCmdLine(5, const_cast<char**>(argv)).code);
    EXPECT_STREQ(Path("cmd.log").c_str(), log.LogFname());
    EXPECT_TRUE(log.TraceIsEnabled("B"));
    EXPECT_EQ(2, log.SwapCount());
    // Setting -1 again returns the -1 that came from the options; the next two setters likewise
    // reveal what the options had set.
    EXPECT_EQ(-1, log.SetOutputLimit(-1));
    EXPECT_EQ(1, log.SetTimeStamp(0));
    EXPECT_EQ(1, log.SetCheckTraces(0));
  }
  {
    MoxLog log;
    const char* argv[] = {"prog", "-T", "TRACES=X"};
    EXPECT_EQ(0, log.ReadCmdLine(3, const_cast<char**>(argv)).code);
    EXPECT_EQ(1, log.SetCheckTraces(0));  // "TRACES" switches trace output on
  }
  MoxLog log;
  const char* none[] = {"prog", "a"};
  EXPECT_EQ(0, log.ReadCmdLine(2, const_cast<char**>(none)).code);
  const char* missing[] = {"prog", "-T"};
  EXPECT_EQ(1, log.ReadCmdLine(2, const_cast<char**>(missing)).code);
  const char* noeq[] = {"prog", "-T", "LOG"};
  EXPECT_EQ(1, log.ReadCmdLine(3, const_cast<char**>(noeq)).code);
  std::string err = ConsoleErr();
  EXPECT_NE(std::string::npos,
            err.find("\nMissing logging options after -T command line parameter\n"));
  EXPECT_NE(std::string::npos, err.find("\nLog file options must be in format NAME=VALUE\n"));
}

TEST_F(LogTest, ConfigurationOptions) {
  std::string cf = Path("log.cf");
  // The configuration text names this variable, and the reader expands it to the test's directory.
  setenv("LOG_TEST_DIR", dir_.c_str(), 1);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(cf) << "LOGGING {\n  LOG $LOG_TEST_DIR/cf.log;\n  BACKUP $LOG_TEST_DIR/cf.bak;\n"
                       "  TRACES \"A:B\";\n  FILE_SWAPPING 4;\n  OUTPUT_LIMIT 7;\n"
                       "  ERROR_TIME_STAMPS yes;\n  TIME_STAMPS_FORMAT \"%H:%M\";\n}\n"
                       "QUIET { CHECK_TRACES true; OUTPUT_LIMIT -5; }\n";
  MoxCfile file;
  ASSERT_TRUE(file.ReadFile(cf.c_str()));
  MoxLog log;
  // Switched on first, so that the 0 returned after reading LOGGING proves the section switched it
  // off.
  log.SetCheckTraces(1);
  EXPECT_EQ(0, log.ReadCfile(&file, "LOGGING").code);
  EXPECT_STREQ(Path("cf.log").c_str(), log.LogFname());
  EXPECT_TRUE(log.TraceIsEnabled("A"));
  EXPECT_EQ(4, log.SwapCount());
  EXPECT_EQ(7, log.SetOutputLimit(7));
  EXPECT_EQ(0, log.SetCheckTraces(0));  // absent: switched off; TRACES does not switch it on
  EXPECT_EQ(1, log.SetTimeStamp(1));
  EXPECT_EQ(0, log.ReadCfile(&file, "QUIET").code);
  EXPECT_EQ(7, log.SetOutputLimit(7));  // -5 leaves the limit
  EXPECT_EQ(1, log.SetCheckTraces(1));
  // QUIET has no ERROR_TIME_STAMPS, so the time stamps that were on after LOGGING are now off.
  EXPECT_EQ(0, log.SetTimeStamp(0));

  EXPECT_EQ(1, log.ReadCfile(nullptr, "X").code);
  EXPECT_EQ(1, log.ReadCfile(&file, nullptr).code);
  EXPECT_EQ(1, log.ReadCfile(&file, "NOPE").code);
  EXPECT_EQ(1, log.ReadCfileToken(nullptr).code);
  std::string err = ConsoleErr();
  for (const char* t :
       {"\nNULL CFile pointer passed as argument\n", "\nMissing parent token name for Cfile options\n",
        "\nCould not find Cfile token 'NOPE' in config file\n",
        "\nMissing parent token for Cfile options\n"})
    EXPECT_NE(std::string::npos, err.find(t)) << t;
  unsetenv("LOG_TEST_DIR");
}

TEST_F(LogTest, SettingsReturnPrevious) {
  MoxLog log;
  EXPECT_EQ(5000, log.SetOutputLimit(-1));
  EXPECT_EQ(-1, log.SetOutputLimit(2));
  // 3000000 units of 1024 bytes are 3,072,000,000, more than a 32-bit int can hold.
  EXPECT_EQ(2, log.SetOutputLimit(3000000));  // clamped, no overflow
  EXPECT_EQ(1, log.SetUseLeader(0));
  EXPECT_EQ(1, log.SetFlush(0));
  EXPECT_EQ(0, log.SetTimeStamp(1));
  EXPECT_EQ(0, log.SetCheckTraces(1));
  EXPECT_EQ(4, log.LastResult().family);
}

TEST_F(LogTest, HexDumpBannerAndExitLines) {
  MoxLog log;
  std::string p = Path("h.log");
  log.SetLogFname(p.c_str());
  log.SetId("id");
  unsigned char bytes[40];
  for (int i = 0; i < 40; ++i) bytes[i] = (unsigned char)i;
  log.PrintBuffer(bytes, 8);
  // Bytes are grouped in fours, 32 to a line, so 40 bytes give one full line and one of 8. Only
  // the short line ends in a space.
  log.PrintBuffer(bytes, 40);
  // The banner text is printed as it stands, not used as a format, so its % signs come through
  // unchanged.
  log.Banner("50% off %s");
  log.Exit(3, "@(#)ident 2.1 2026/01/02");
  std::string stars(59, '*');
  std::string expect =
      "00010203 04050607 \n"
      "00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f\n"
      "20212223 24252627 \n"
      "\n" + stars + "\n50% off %s\n" + stars + "\n"
      "\nid: Version   = 2.1      2026/01/02\n"
      "id: Mox API   = 1.0.0    2026/12/14\n"
      "id: Exit code = 3\n\n";
  EXPECT_EQ(expect, Slurp(p));
  // The leader flags are restored.
  EXPECT_EQ(1, log.SetUseLeader(1));
}

TEST_F(LogTest, VersionTexts) {
  struct Case {
    const char* text;
    const char* version;
    const char* release;
  } cases[] = {
      {nullptr, "", ""},
      {"1.2", "1.2", ""},
      {"1.2   rel 5", "1.2", "rel 5"},
      {"@(#)x 3.0 r", "3.0", "r"},
      {"@nothing", "", ""},
  };
  for (const Case& c : cases) {
    // Filled with junk so that a null text has to clear both buffers rather than leave them alone.
    char v[MOXLOG_VERSION_SIZE] = "junk", r[MOXLOG_VERSION_SIZE] = "junk";
    // A text starting with @ loses its first word; the next word is the version and the rest,
    // without leading spaces, is the release. "@nothing" has no second word, so both parts are
    // empty.
    GetVersionInfo(c.text, v, r);
    EXPECT_STREQ(c.version, v);
    EXPECT_STREQ(c.release, r);
  }
  // Long parts are cut to the buffers.
  std::string longText = std::string(150, 'v') + " " + std::string(150, 'r');
  char v[MOXLOG_VERSION_SIZE + 8], r[MOXLOG_VERSION_SIZE + 8];
  std::memset(v, 'x', sizeof v);
  std::memset(r, 'x', sizeof r);
  GetVersionInfo(longText.c_str(), v, r);
  EXPECT_EQ((size_t)MOXLOG_VERSION_SIZE - 1, std::strlen(v));
  EXPECT_EQ((size_t)MOXLOG_VERSION_SIZE - 1, std::strlen(r));
  // The buffers are 8 bytes larger than the declared size, so a write past that size would show
  // here as a changed fill byte.
  EXPECT_EQ('x', v[MOXLOG_VERSION_SIZE]);
}

}  // namespace
