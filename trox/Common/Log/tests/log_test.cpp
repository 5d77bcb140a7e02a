// The engine log: levels, the record header, file creation and rotation,
// the formatting engine with its own conversions and the status texts.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "Common/Log/fenl_Log.h"
#include "Common/Log/fenl_Status.h"
#include "Common/Log/tests/log_fixture.h"

namespace {

using fenl_log_test::exists;
using fenl_log_test::readFile;
using LogFile = fenl_log_test::ScratchDir;

// Runs the engine through its va_list entry into a local buffer and returns the text as a string.
// Text past 1023 characters is cut, so an expected string has to stay below that.
std::string fmt(const char *format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  fenl_Log_vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

TEST_F(LogFile, LevelsFilterRecordsAndMinusOneWritesNothing) {
  fenl_Log *log = fenl_Log_construct(nullptr, "T", path("a.log").c_str(), 1, 2, 1u << 20, 0);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(fenl_Log_global(), log);
  EXPECT_EQ(fenl_Log_print(log, 3, "debug\n"), 0);
  // At level 2 a record of level 2 still passes, while level 3 above returned 0. The return value
  // counts the newline: seven letters and one newline make 8.
  EXPECT_EQ(fenl_Log_print(log, 2, "warning\n"), 8);
  EXPECT_EQ(fenl_Log_print(log, 1, "error %d\n", 1), 8);
  // The address is a plain number with its first octet in the top byte, so 0x0A is printed first,
  // as 10.
  EXPECT_EQ(fenl_Log_print(log, 1, "%$i\n", 0x0A000001u), 9);
  EXPECT_EQ(fenl_Log_print(nullptr, 1, "via global\n"), 11);
  fenl_Log_setLevel(log, 3);
  EXPECT_EQ(fenl_Log_getLevel(log), 3);
  EXPECT_EQ(fenl_Log_print(log, 3, "debug now\n"), 10);
  fenl_Log_setLevel(log, -1);
  EXPECT_EQ(fenl_Log_print(log, 1, "never\n"), 0);
  fenl_Log_destroy(log);
  EXPECT_EQ(fenl_Log_global(), nullptr);
  // The whole file is compared, so the two filtered records must leave no trace, and the record
  // sent through the null handle must stand in its place in the call order.
  EXPECT_EQ(readFile(path("a.log")), "warning\nerror 1\n10.0.0.1\nvia global\ndebug now\n");

  // Built at -1 without a path: no output at all, and it stays silent.
  testing::internal::CaptureStdout();
  // This works only because the first log was destroyed, as a second one beside it would be
  // refused. The capture is already running, so output written during construction would be caught
  // too.
  log = fenl_Log_construct(nullptr, nullptr, nullptr, 0, -1, 0, 0);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->file, nullptr);
  EXPECT_STREQ(log->name, "FENL Anonymous");
  fenl_Log_setLevel(log, 6);
  EXPECT_EQ(fenl_Log_print(log, 1, "x\n"), 0);
  fenl_Log_destroy(log);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(LogFile, ErrorRecordHeaderAndMessageForms) {
  fenl_Log *log = fenl_Log_construct(nullptr, "NODE7", path("h.log").c_str(), 1, 6, 1u << 20, 0);
  ASSERT_NE(log, nullptr);
  fenl_Log_printErr(log, 1, FENL_LT_ERROR, "f.cpp", "fn()", 42, "bad %s\n", "thing");
  fenl_Log_printErr(log, 2, FENL_LT_WARNING, nullptr, "fn()", 0, "no file\n");
  fenl_Log_printMsg(log, 5, FENL_LT_NOTE, "f.cpp", "fn()", 9, "plain\n");
  fenl_Log_destroy(log);
  // A date line such as "Tue Mar  4 10:20:30 2025", where a day below 10 is padded with a space.
  // The log's name follows on the next line after one space.
  const std::string date = R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\n )";
  // With a file name, the brackets hold file, function and line, and the message starts a new line
  // indented by two spaces. Without one, only the function is shown and the message stays on that
  // line. The printMsg form carries no location. regex_match has to cover the whole file, so stray
  // bytes between records fail the test.
  std::regex whole(date + R"(NODE7: ERROR: \[f\.cpp,fn\(\),42\]\n  bad thing\n)" + date +
                   R"(NODE7: WARNING: \[fn\(\)\]  no file\n)" + date + R"(NODE7: NOTE: plain\n)");
  const std::string text = readFile(path("h.log"));
  EXPECT_TRUE(std::regex_match(text, whole)) << text;

  char buf[512];
  // No log exists at this point, so the header carries the name FENL. The call has no bound, and
  // buf must hold the date, the header and the message.
  fenl_Log_sprintfErr(buf, 1, FENL_LT_INTERNAL, "p.cpp", "g()", 3, "%d\n", 5);
  EXPECT_TRUE(std::regex_match(buf, std::regex(date + R"(FENL: INTERNAL ERROR: \[p\.cpp,g\(\),3\]\n  5\n)")))
      << buf;
  fenl_Log_sprintfMsg(buf, 1, FENL_LT_DEBUG, "p.cpp", "g()", 3, "m\n");
  EXPECT_TRUE(std::regex_match(buf, std::regex(date + R"(FENL: DEBUG: m\n)"))) << buf;
}

TEST_F(LogFile, OnlyOneProcessWideLog) {
  fenl_Log *log = fenl_Log_construct(nullptr, "ONE", path("one.log").c_str(), 1, 3, 1u << 20, 0);
  ASSERT_NE(log, nullptr);
  // The refusal comes before any file is touched, so two.log must not appear. It is also recorded
  // as an error in the log that already exists, which the text checks below look for.
  EXPECT_EQ(fenl_Log_construct(nullptr, "TWO", path("two.log").c_str(), 1, 3, 1u << 20, 0), nullptr);
  EXPECT_FALSE(exists(path("two.log")));
  // Kind 1 is written at level 3, so this record appears only because the log was built at level 3
  // or above.
  quilletLoggerFunc("hook", 1, "said");
  quilletLoggerFunc("hook", 0, "failed");
  fenl_Log_destroy(log);
  quilletLoggerFunc("after", 1, "nothing");  // no log: nothing
  const std::string text = readFile(path("one.log"));
  EXPECT_NE(text.find("ONE: ERROR: ["), std::string::npos);
  EXPECT_NE(text.find(",fenl_Log_construct(),"), std::string::npos);
  EXPECT_NE(text.find("The global FENL log handle is already constructed and messages are being logged\n"),
            std::string::npos);
  EXPECT_NE(text.find("ONE: DEBUG: [quilletLoggerFunc()]  hook : said\n"), std::string::npos);
  EXPECT_NE(text.find("ONE: ERROR: [quilletLoggerFunc()]  hook : failed\n"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

TEST_F(LogFile, CreationMovesTheOldFileAsideWithoutFollowingLinks) {
  // The mode of a new file depends on the process umask. Setting 022 makes the 0644 expected below
  // independent of the environment the test runs in.
  const mode_t old = umask(022);
  { std::ofstream(path("c.log")) << "previous run\n"; }
  fenl_Log *log = fenl_Log_construct(nullptr, "C", path("c.log").c_str(), 0, 3, 1u << 20, 0);
  ASSERT_NE(log, nullptr);
  fenl_Log_destroy(log);
  EXPECT_EQ(readFile(path("c.log.old")), "previous run\n");
  struct stat st;
  ASSERT_EQ(stat(path("c.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  umask(old);

  // A link in place of the file is neither renamed nor followed.
  { std::ofstream(path("target")) << "keep me\n"; }
  ASSERT_EQ(symlink(path("target").c_str(), path("l.log").c_str()), 0);
  // Construction has to fail as a whole: the target keeps its text, no backup name appears, and no
  // process-wide log is left that would block a later construction.
  EXPECT_EQ(fenl_Log_construct(nullptr, "L", path("l.log").c_str(), 0, 3, 1u << 20, 0), nullptr);
  EXPECT_EQ(readFile(path("target")), "keep me\n");
  EXPECT_FALSE(exists(path("l.log.old")));
  EXPECT_EQ(fenl_Log_global(), nullptr);
}

// A FIFO at the log's name is no log file: refused at once, without
// waiting for a reader, and not read by one that is there.
TEST_F(LogFile, AFifoAtTheNameIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(path("f.log").c_str(), 0600), 0);
  // Without a reader, a plain blocking open for writing would hang here, so a hang also counts as
  // a failure of this test.
  EXPECT_EQ(fenl_Log_construct(nullptr, "F", path("f.log").c_str(), 0, 3, 1u << 20, 0), nullptr);
  // O_NONBLOCK lets this open return without a writer. With a reader present an open for writing
  // can succeed, so the second refusal cannot rest on a failed open alone.
  const int reader = open(path("f.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(fenl_Log_construct(nullptr, "F", path("f.log").c_str(), 0, 3, 1u << 20, 0), nullptr);
  char c;
  // 0 means that no writer is left and -1 that nothing is there to read. Only a positive count
  // would show that the log had written into the FIFO.
  EXPECT_LE(read(reader, &c, 1), 0);
  close(reader);
  EXPECT_EQ(fenl_Log_global(), nullptr);
}

TEST_F(LogFile, RotatesIntoOldOnceItPassesTheLargestSize) {
  const std::string line(999, 'x');
  fenl_Log *log = fenl_Log_construct(nullptr, "R", path("r.log").c_str(), 1, 3, 3000000, 0);
  ASSERT_NE(log, nullptr);
  // Each record is 999 letters and a newline, so 3000 of them make exactly 3000000 bytes. Reaching
  // the limit does not rotate; only passing it does.
  for (int i = 0; i < 3000; ++i) fenl_Log_print(log, 1, "%s\n", line.c_str());  // exactly 3000000
  EXPECT_FALSE(exists(path("r.log.old")));
  fenl_Log_print(log, 1, "%s\n", "one more");
  ASSERT_TRUE(exists(path("r.log.old")));
  // The record that passes the limit stays in the old file, because rotation follows the write:
  // 3000000 plus the 9 bytes of "one more" and its newline.
  EXPECT_EQ(readFile(path("r.log.old")).size(), 3000009u);
  fenl_Log_print(log, 1, "fresh\n");
  // Read while the log is still open, so the record must have reached the file by the time the
  // print returned.
  EXPECT_EQ(readFile(path("r.log")), "fresh\n");
  fenl_Log_destroy(log);
}

TEST_F(LogFile, NumberedBackupsCycleThroughZeroOneTwo) {
  // The limit is 10 bytes and each record has 16, so every print rotates. A highest backup number
  // of 2 gives the three names 0, 1 and 2.
  fenl_Log *log = fenl_Log_construct(nullptr, "N", path("n.log").c_str(), 1, 3, 10, 2);
  ASSERT_NE(log, nullptr);
  // Each record passes the largest size, so each one ends in a backup.
  const char *backups[] = {"n.log.old.0", "n.log.old.1", "n.log.old.2", "n.log.old.0", "n.log.old.1"};
  for (int i = 0; i < 5; ++i) {
    fenl_Log_print(log, 1, "record number %d\n", i);
    // Record 3 lands in backup 0 again and replaces record 0, and record 4 replaces record 1 in
    // the same way.
    EXPECT_EQ(readFile(path(backups[i])), "record number " + std::to_string(i) + "\n") << i;
  }
  EXPECT_FALSE(exists(path("n.log.old")));
  // The new file is created as part of the rotation, so it exists and is empty before the next
  // record.
  EXPECT_EQ(readFile(path("n.log")), "");
  // A link put in place of the file is not renamed at rotation.
  unlink(path("n.log").c_str());
  { std::ofstream(path("target")) << "keep\n"; }
  ASSERT_EQ(symlink(path("target").c_str(), path("n.log").c_str()), 0);
  fenl_Log_rotate(log);
  EXPECT_EQ(readFile(path("target")), "keep\n");
  // A refused rotation leaves the log without a file. Later records are dropped with a return of
  // 0, and destroying the log must cope with the missing file.
  EXPECT_EQ(log->file, nullptr);
  EXPECT_EQ(fenl_Log_print(log, 1, "dropped\n"), 0);
  fenl_Log_destroy(log);
}

TEST(LogFormat, ConversionsOfTheEngine) {
  fenl_LogStatus hb = {FENL_HB_RCVD, 0, 0};
  const uint8_t lo[4] = {127, 0, 0, 1};
  // Copying the bytes puts the node in network order on a host of either byte order. The text
  // shows it as a number too: 127 * 16777216 + 1 = 2130706433.
  memcpy(&hb.node, lo, 4);
  EXPECT_EQ(fmt("%$r", &hb), "FENL_HB_RCVD: Heartbeat received for node 2130706433 (127.0.0.1) ");
  fenl_LogStatus three = {3, 5, 0};
  EXPECT_EQ(fmt("%$r", &three), "[unknown error code: 3]");
  EXPECT_EQ(fmt("%$i", 167772161u), "10.0.0.1");
  EXPECT_EQ(fmt("%$q"), "[unknown conversion specifier '%$q']");
  EXPECT_TRUE(std::regex_match(fmt("%$a", static_cast<void *>(&hb)), std::regex("@0x[0-9a-f]{8}")));
  // Only the low 32 bits of a pointer are printed, so two objects whose addresses differ in the
  // upper half alone look the same in a log.
  EXPECT_EQ(fmt("%$a", reinterpret_cast<void *>(uintptr_t(0x1234abcd00000010ull))), "@0x00000010");
  EXPECT_EQ(fmt("%$e", 11), "errno=11");
  EXPECT_EQ(fmt("%$E", ENOENT), strerror(ENOENT));
  fenl_LogStatus reboot = {FENL_REBOOT, 5, 0};
  // For the value 4, %$E reads a further argument, the status record, and prints that instead of
  // an errno text. ENOENT above took no second argument.
  EXPECT_EQ(fmt("%$E", 4, &reboot), "FENL status: FENL_REBOOT: node 5 has rebooted");
  // Layout 4: i32 code, u16 node, u16 message number.
  fenl_LogStatusV4 older = {FENL_INCMPLT_MSG, 9, 0x1234};
  // %$v takes the layout number and prints nothing itself; the %$r after it then reads the record
  // in the older layout with its 16-bit fields.
  EXPECT_EQ(fmt("%$v%$r", 4, &older), "FENL_INCMPLT_MSG: incomplete msg (MN-0x00001234) from node 9");
  EXPECT_EQ(fmt("%$r", static_cast<void *>(nullptr)), "(null)");
}

TEST(LogFormat, StatusTextOfEveryCode) {
  struct Case {
    uint32_t code;
    uint32_t node;
    const char *text;
  } cases[] = {
      {FENL_REBOOT, 7, "FENL_REBOOT: node 7 has rebooted"},
      {FENL_BADPKT, 7, "FENL_BADPKT: invalid packet length from node 7"},
      {FENL_INBND_OVERFLOW, 7, "FENL_INBND_OVERFLOW: inbound buffer overflow"},
      {FENL_INCMPLT_MSG, 7, "FENL_INCMPLT_MSG: incomplete msg (MN-0x0000002a) from node 7"},
      {FENL_DISCARD_RCVD, 7, "FENL_DISCARD_RCVD: retrans request denied by node 7"},
      {FENL_DISCARD_SENT, 7, "FENL_DISCARD_SENT: couldn't honor retrans request for node 7"},
      {FENL_PP_TIMEOUT, 7, "FENL_PP_TIMEOUT: node 7 did not ack point-to-point pkt"},
      {FENL_RESYNC, 7, "FENL_RESYNC: resync'd with node 7"},
      {FENL_HOSTUNREACH, 7, "FENL_HOSTUNREACH: no IP address for node 7"},
      {FENL_BC_MISSEDMSGS, 7, "FENL_BC_MISSEDMSGS: gap in broadcast msgs from node 7"},
      {FENL_PP_MISSEDMSGS, 7, "FENL_PP_MISSEDMSGS: gap in point-to-point msgs from node 7"},
      {FENL_CONG_BEGIN, 7, "FENL_CONG_BEGIN: possible congestion sets in"},
      {FENL_CONG_END, 7, "FENL_CONG_END: congestion ends"},
      {FENL_HB_RCVD, 7, "FENL_HB_RCVD: Heartbeat received for node 7 "},
      {FENL_HB_TIMEOUT, 7, "FENL_HB_TIMEOUT: Heartbeat timeout received for node 7 "},
      {0x10000, 7, "[unknown error code: 65536]"},
      // Node words above 0xFFFF with zero low bits print their upper 16 bits.
      {FENL_REBOOT, 0x00050000, "FENL_REBOOT: node 5 has rebooted"},
      {FENL_REBOOT, 0xFFFF, "FENL_REBOOT: node 65535 has rebooted"},
  };
  for (const Case &c : cases) {
    // The message number 42 shows up only in the incomplete-message text, as 0x0000002a.
    fenl_LogStatus st = {c.code, c.node, 42};
    char buf[256];
    // A sink with no file writes into buf, and the end pointer lies one past the last usable byte.
    fenl_LogSink sink = {nullptr, buf, buf + sizeof buf, 0, 0};
    // Starts as an empty string, so a call that wrote nothing would fail the compare instead of
    // reading leftover bytes.
    buf[0] = '\0';
    fenl_Log_statusText(&sink, &st);
    EXPECT_STREQ(buf, c.text) << c.code;
  }
}

TEST(LogFormat, StandardConversions) {
  const char *none = nullptr;
  // A null string prints as nothing, unlike the null record of %$r, which prints "(null)".
  EXPECT_EQ(fmt("[%s]", none), "[]");
  EXPECT_EQ(fmt("%5d|%-4u|%x|%X|%o|%c|%%", -3, 7u, 255u, 255u, 8u, 'z'), "   -3|7   |ff|FF|10|z|%");
  EXPECT_EQ(fmt("%*d|%.*f|%e", 4, 12, 2, 3.14159, 1.5), "  12|3.14|1.500000e+00");
  // %hd keeps the low 16 bits: 65537 - 65536 = 1.
  EXPECT_EQ(fmt("%ld|%lu|%hd", -5000000000L, 6000000000UL, 65537), "-5000000000|6000000000|1");
  EXPECT_EQ(fmt("%g|%G|%04x", 0.5, 2e20, 0xAu), "0.5|2E+20|000a");
  int32_t n = -1;
  short h = -1;
  // %n stores the characters written so far, including those of the engine's own conversions: 3
  // after "abc", then 3 + 7 = 10 after the address. %hn has to store through a short.
  EXPECT_EQ(fmt("abc%n%$i%hn!", &n, 0x01020304u, &h), "abc1.2.3.4!");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(h, 10);
  EXPECT_EQ(fmt("%p", static_cast<void *>(nullptr)), "(nil)");
  EXPECT_EQ(fmt("trailing %"), "trailing %");
  // An unknown conversion without the $ is copied as it stands, whereas %$q is reported in
  // brackets.
  EXPECT_EQ(fmt("%k"), "%k");
  // Plain text longer than one 224-byte chunk.
  const std::string big(700, 'q');
  // 700 characters take three full chunks of 224 and a last one of 28, and still fit the buffer of
  // fmt.
  EXPECT_EQ(fmt(big.c_str()), big);
}

TEST(LogFormat, BoundedBufferStopsAtItsEnd) {
  char buf[16];
  memset(buf, '#', sizeof buf);
  // Size 10 leaves room for 9 characters: the eight letters and the space. The terminator goes to
  // index 9, so index 10 must keep its '#'.
  int n = fenl_Log_snprintf(buf, 10, "%s and %d more", "abcdefgh", 12345);
  EXPECT_EQ(n, 9);
  EXPECT_STREQ(buf, "abcdefgh ");
  EXPECT_EQ(buf[10], '#');
  // The full address has 11 characters, so the bound also cuts in the middle of a conversion's
  // output.
  n = fenl_Log_snprintf(buf, 10, "%$i", 0xC0A80101u);
  EXPECT_STREQ(buf, "192.168.1");
  n = fenl_Log_snprintf(buf, 10, "0123456789abc");
  EXPECT_EQ(n, 9);
  EXPECT_STREQ(buf, "012345678");
  char unbounded[64];
  // The count leaves out the terminator: 2 characters for "a=" and 9 for the address make 11.
  EXPECT_EQ(fenl_Log_sprintf(unbounded, "%s=%$i", "a", 0x7F000001u), 11);
  EXPECT_STREQ(unbounded, "a=127.0.0.1");
}

}  // namespace
