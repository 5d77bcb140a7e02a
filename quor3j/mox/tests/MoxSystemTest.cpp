/*
 * Checks path searching, packet field access, raw dumps and small host, user and signal helpers
 * against fixed expected results. The search tests swap in a callback that refuses each candidate,
 * so the order of attempts can be read back from one shared vector, while a fixture with real
 * directories covers the callbacks that open or probe files. Several tests change process-wide
 * state, such as environment variables, the error stream or a signal handler, and put it back or
 * unset it before they end.
 */
#include "mox/MoxSystem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"

namespace {

// --- path search ---

std::vector<std::string> g_tried;
// Returning 0 tells path_do the candidate failed, so it goes on to the next one and the whole
// search order ends up in g_tried.
int record_fail(const char* path, int) {
  g_tried.push_back(path);
  return 0;
}

// MOX_PATH_LITERAL makes path_do take the second argument as the list itself instead of the name
// of an environment variable. The result must be 0 because record_fail accepts nothing.
std::vector<std::string> tried(const char* name, const char* list, int type) {
  g_tried.clear();
  EXPECT_EQ(0, path_do(name, list, type | MOX_PATH_LITERAL, record_fail, 0, nullptr));
  return g_tried;
}

using Paths = std::vector<std::string>;

TEST(PathDo, SearchOrderByType) {
  EXPECT_EQ((Paths{"a/f", "b/f", "c/f"}), tried("f", "a:b:c", MOX_PATH_ALL));
  EXPECT_EQ((Paths{"c/f", "b/f", "a/f"}), tried("f", "a:b:c", MOX_PATH_REVERSE));
  EXPECT_EQ((Paths{"a/f"}), tried("f", "a:b:c", MOX_PATH_FIRST));
  EXPECT_EQ((Paths{"b/f", "c/f"}), tried("f", "a:b:c", MOX_PATH_NOT_FIRST));
  // Runs of separators at either end or in between give no empty candidates.
  EXPECT_EQ((Paths{"a/f", "b/f", "c/f"}), tried("f", " :a:: \t\nb\r:c: ", MOX_PATH_ALL));
  // An empty list gives the bare name, except for "all but the first".
  EXPECT_EQ((Paths{"f"}), tried("f", "", MOX_PATH_ALL));
  // A list made up only of separators counts as empty, so the bare name is tried.
  EXPECT_EQ((Paths{"f"}), tried("f", " : ", MOX_PATH_REVERSE));
  EXPECT_EQ((Paths{"f"}), tried("f", "", MOX_PATH_FIRST));
  EXPECT_EQ((Paths{}), tried("f", "", MOX_PATH_NOT_FIRST));
  // Names that say where they are are tried as given.
  for (const char* name : {"/x/f", "\\x\\f", "./f", "c:/f", "C:\\f"})
    EXPECT_EQ((Paths{name}), tried(name, "a:b", MOX_PATH_ALL));
}

// Without MOX_PATH_LITERAL the second argument names a variable. Its value is split at blanks just
// as at colons, and an unset variable behaves like an empty list.
TEST(PathDo, ListFromEnvironmentAndUnsetVariable) {
  setenv("Q3_TEST_PATH", "d1 d2", 1);
  unsetenv("Q3_TEST_NOPATH");
  g_tried.clear();
  path_do("f", "Q3_TEST_PATH", MOX_PATH_ALL, record_fail, 0, nullptr);
  EXPECT_EQ((Paths{"d1/f", "d2/f"}), g_tried);
  g_tried.clear();
  path_do("f", "Q3_TEST_NOPATH", MOX_PATH_REVERSE, record_fail, 0, nullptr);
  EXPECT_EQ((Paths{"f"}), g_tried);
}

TEST(PathDo, OverlongListIsCutAndReported) {
  FILE* err = std::tmpfile();
  FILE* saved = MoxOutput.err;
  MoxOutput.err = err;
  // The 2040 blanks leave room for 6 more characters before the cut at 2046, so "aa:bbb" survives
  // and the second directory shrinks to "bbb".
  std::string list = std::string(2040, ' ') + "aa:bbbbbbbbbb";  // 2053 characters
  Paths got = tried("f", list.c_str(), MOX_PATH_ALL);
  // Restored before the checks, since a failing ASSERT returns from the test at once and would
  // leave later output going to this temporary file.
  MoxOutput.err = saved;
  EXPECT_EQ((Paths{"aa/f", "bbb/f"}), got);  // cut at 2046
  std::rewind(err);
  char line[100] = {};
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, err));
  EXPECT_STREQ("path_do error: pathname longer than 2046\n", line);
  std::fclose(err);
}

class TempDirs : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/q3foundXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    for (const char* d : {"a", "b", "c"}) mkdir((root_ + "/" + d).c_str(), 0755);
  }
  void TearDown() override {
    // rmdir removes only empty directories, so the files go first. A test that creates a file
    // under another name must add it here, or its directory stays behind; unlinking names that
    // were never created just fails and is ignored.
    for (const char* f : {"a/f", "b/f", "c/f", "a/w", "b/w"}) unlink((root_ + "/" + f).c_str());
    for (const char* d : {"a", "b", "c"}) rmdir((root_ + "/" + d).c_str());
    rmdir(root_.c_str());
  }
  void put(const std::string& rel, const char* text) {
    FILE* f = std::fopen((root_ + "/" + rel).c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
  }
  std::string list() const { return root_ + "/a:" + root_ + "/b:" + root_ + "/c"; }
  std::string root_;
};

TEST_F(TempDirs, PathDoAccessFindsFirstReadableAndReturnsCopy) {
  put("b/f", "b");
  put("c/f", "c");
  char* found = nullptr;
  // R_OK and &found are handed on to path_do_access. Directory a has no f, so the search stops at
  // b with result 1.
  EXPECT_EQ(1, path_do("f", list().c_str(), MOX_PATH_ALL | MOX_PATH_LITERAL, path_do_access,
                       R_OK, &found));
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(root_ + "/b/f", found);
  // The found path is a heap string that belongs to the caller.
  std::free(found);
  found = nullptr;
  EXPECT_EQ(1, path_do("f", list().c_str(), MOX_PATH_REVERSE | MOX_PATH_LITERAL, path_do_access,
                       R_OK, &found));
  EXPECT_EQ(root_ + "/c/f", found);
  std::free(found);
  found = nullptr;
  // Only directory a is looked at here, and f is not in it, so the result is 0 and the pointer
  // stays null.
  EXPECT_EQ(0, path_do("f", list().c_str(), MOX_PATH_FIRST | MOX_PATH_LITERAL, path_do_access,
                       R_OK, &found));
  EXPECT_EQ(nullptr, found);
}

TEST_F(TempDirs, ZokFopenSearchesCfilePath) {
  put("b/f", "from b");
  setenv("cfile_path", list().c_str(), 1);
  FILE* f = zokFopen("f", "r");
  ASSERT_NE(nullptr, f);
  char buf[32] = {};
  std::fgets(buf, sizeof buf, f);
  std::fclose(f);
  EXPECT_STREQ("from b", buf);
  // Writing goes to the first directory only.
  f = zokFopen("w", "w");
  ASSERT_NE(nullptr, f);
  std::fclose(f);
  EXPECT_EQ(0, access((root_ + "/a/w").c_str(), F_OK));
  EXPECT_EQ(nullptr, zokFopen("missing", "r"));
  // An absolute name is opened as given.
  f = zokFopen((root_ + "/b/f").c_str(), "r");
  ASSERT_NE(nullptr, f);
  std::fclose(f);
  unsetenv("cfile_path");
}

// --- packet fields ---

TEST(PacketFields, BigEndianAtAnyAlignment) {
  unsigned char b[16] = {0x12, 0x34, 0xff, 0xfe};
  EXPECT_EQ(0x1234, zok_get_u16(b));
  // The bytes ff fe form 0xfffe, which is -2 as a signed 16-bit value.
  EXPECT_EQ(-2, zok_get_i16(b + 2));
  EXPECT_EQ(-2, get_unaligned_short(b + 2));
  EXPECT_EQ(-1, zok_get_i8(b + 2));
  EXPECT_EQ(0xff, zok_get_u8(b + 2));

  unsigned char c[16] = {};
  // The setters return the address they were given. Odd offsets such as c + 1 show that fields
  // need no alignment.
  EXPECT_EQ(c + 1, zok_set_u32(c + 1, 0x01020304u));
  EXPECT_EQ(0x01, c[1]);
  EXPECT_EQ(0x04, c[4]);
  EXPECT_EQ(0x01020304u, zok_get_u32(c + 1));
  zok_set_i32(c + 3, -5);
  EXPECT_EQ(-5, zok_get_i32(c + 3));
  EXPECT_EQ(-5, get_unaligned_long(c + 3));
  set_unaligned_long(c + 5, 0x7abbccdd);
  EXPECT_EQ(0x7a, c[5]);
  // 1.5f is 0x3fc00000 in IEEE 754, hence 3f and c0 as the first two bytes.
  zok_set_f32(c + 1, 1.5f);
  EXPECT_EQ(0x3f, c[1]);
  EXPECT_EQ(0xc0, c[2]);
  EXPECT_EQ(1.5f, zok_get_f32(c + 1));
  EXPECT_EQ(1.5f, get_unaligned_float(c + 1));
  zok_set_f64(c + 3, -2.25);
  EXPECT_EQ(0xc0, c[3]);
  EXPECT_EQ(-2.25, zok_get_f64(c + 3));
  set_unaligned_double(c + 7, 1e300);
  EXPECT_EQ(1e300, get_unaligned_double(c + 7));
  set_unaligned_short(c + 1, -300);
  EXPECT_EQ(-300, zok_get_i16(c + 1));
  zok_set_u16(c, 0xabcd);
  EXPECT_EQ(0xab, c[0]);
  zok_set_i16(c, -1);
  zok_set_u8(c + 2, 200);
  zok_set_i8(c + 3, -3);
  EXPECT_EQ(200, zok_get_u8(c + 2));
  EXPECT_EQ(-3, zok_get_i8(c + 3));
}

// Ports and addresses are already in network order when they reach these functions, so the bytes
// must be copied as they are; a swap on a little-endian host would reverse them.
TEST(PacketFields, PortAndAddressCopiedUnchanged) {
  unsigned char c[8] = {};
  uint16_t port = htons(7500);
  uint32_t addr = inet_addr("10.1.2.3");
  zok_set_ipport(c + 1, port);
  zok_set_ipaddr(c + 3, addr);
  EXPECT_EQ(0x1d, c[1]);  // 7500 = 0x1d4c, network order in memory
  EXPECT_EQ(10, c[3]);
  EXPECT_EQ(port, zok_get_ipport(c + 1));
  EXPECT_EQ(addr, zok_get_ipaddr(c + 3));
}

TEST(PacketFields, RawDumpLayout) {
  FILE* err = std::tmpfile();
  FILE* saved = MoxOutput.err;
  MoxOutput.err = err;
  unsigned char data[25];
  // Values wrap at 256: the last one, 24 * 11 = 264, is stored as 8. With 25 bytes the dump has
  // one full row of 20 and a short row of 5.
  for (int i = 0; i < 25; ++i) data[i] = static_cast<unsigned char>(i * 11);
  _moxPacketPrintRaw("pkt", data, 25);
  MoxOutput.err = saved;
  std::rewind(err);
  std::string out;
  char line[200];
  while (std::fgets(line, sizeof line, err)) out += line;
  std::fclose(err);
  EXPECT_EQ(
      "-------------------- pkt, 25 bytes --------------------\n"
      "     0:   0  b 16 21  2c 37 42 4d  58 63 6e 79  84 8f 9a a5  b0 bb c6 d1\n"
      "    20:  dc e7 f2 fd   8 \n",
      out);
}

// --- host names, user, flags ---

TEST(SystemHelpers, ShortHostNames) {
  char host[] = "a.b.c";
  EXPECT_EQ(host, mox_subject_adjhostname(host));
  EXPECT_STREQ("a", host);
  char full[256] = {};
  // One byte less than the buffer is offered so that the zeroed last byte still ends the string if
  // the name is cut.
  ASSERT_EQ(0, gethostname(full, sizeof full - 1));
  char buf[256];
  ASSERT_EQ(0, mox_subject_gethostname(buf, sizeof buf));
  EXPECT_EQ(nullptr, std::strchr(buf, '.'));
  EXPECT_EQ(0, std::strncmp(full, buf, std::strlen(buf)));
}

TEST(SystemHelpers, UserNameBounded) {
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(nullptr, pw);
  std::string name = pw->pw_name;
  char buf[64];
  EXPECT_EQ(buf, _moxGetUserName(buf, sizeof buf));
  EXPECT_EQ(name, buf);
  // Filled without a terminator, so the comparison below holds only if the function writes at most
  // three characters and its own zero.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(small, _moxGetUserName(small, 4));
  EXPECT_EQ(name.substr(0, 3), small);
  EXPECT_EQ(nullptr, _moxGetUserName(nullptr, 10));
}

TEST(SystemHelpers, CloseOnExecAndSignals) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  _moxSetCloseOnExec(fds[0]);
  EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
  close(fds[0]);
  close(fds[1]);

  struct sigaction old;
  sigaction(SIGUSR2, nullptr, &old);
  // The handler must be a lambda without captures to convert to a plain function pointer, so the
  // counter is static. volatile sig_atomic_t is the type a handler may write.
  static volatile sig_atomic_t hits = 0;
  ASSERT_EQ(1, _moxSetSignal(SIGUSR2, [](int) { hits = hits + 1; }));
  struct sigaction now;
  sigaction(SIGUSR2, nullptr, &now);
  // With these flags clear, interrupted system calls are not restarted, the signal is held back
  // while its handler runs, and the handler stays installed after a delivery.
  EXPECT_EQ(0, now.sa_flags & (SA_RESTART | SA_SIGINFO | SA_NODEFER | SA_RESETHAND));
  EXPECT_EQ(1, sigismember(&now.sa_mask, SIGINT));
  raise(SIGUSR2);
  EXPECT_EQ(1, hits);
  ASSERT_EQ(1, _moxSetDefaultSignal(SIGUSR2));
  sigaction(SIGUSR2, nullptr, &now);
  // For SIGUSR2 the helper's default is to ignore the signal. SIG_DFL would end the process at the
  // raise below.
  EXPECT_EQ(SIG_IGN, now.sa_handler);
  raise(SIGUSR2);  // ignored
  EXPECT_EQ(1, hits);
  EXPECT_EQ(0, _moxSetSignal(-1, nullptr));
  EXPECT_EQ(1, _moxBlockSignal(SIGUSR2));
  EXPECT_EQ(1, _moxRestoreHandler(SIGUSR2, nullptr));
  sigaction(SIGUSR2, &old, nullptr);
}

TEST(SystemHelpers, HostAddressLookups) {
  EXPECT_EQ(inet_addr("127.0.0.1"), zok_gethostaddr("localhost"));
  EXPECT_EQ(0u, static_cast<uint32_t>(inetif_error));
  // The .invalid domain is reserved and never resolves, so this lookup has to fail and set
  // inetif_error.
  EXPECT_EQ(0xffffffffu, zok_gethostaddr("no-such-host.invalid"));
  EXPECT_TRUE(inetif_error == 40 || inetif_error == 41) << inetif_error;
  EXPECT_EQ(inet_addr("10.1.2.3"), mox_inet_addr("10.1.2.3"));
  EXPECT_EQ(0xffffffffu, mox_inet_addr("not.an.address"));
  // The result is in host order with the parts packed from the right: 10 * 256 + 1 = 0x0a01.
  EXPECT_EQ(0x0a01u, mox_inet_network("10.1"));
  _moxRaisePriority();  // must not fail or move to a real-time class
  EXPECT_EQ(SCHED_OTHER, sched_getscheduler(0));
}

}  // namespace
