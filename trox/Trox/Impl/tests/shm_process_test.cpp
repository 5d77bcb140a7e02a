// Writer and reader in two processes: this test binds and writes through
// registry entry 1, and starts trox_shm_reader (found on PATH) as the reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Trox/Impl/tests/shm_trox_util.h"
#include "transport_utils/tests/shm_names.h"

extern char **environ;

using namespace shm_trox;
using shm_test::Key;

namespace {

std::string hexOf(const Bytes &b) {
  std::string s;
  char two[3];
  for (uint8_t c : b) {
    snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}

// The reader process with its standard input and output on pipes.
struct Reader {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;
  Reader(const std::string &key, int blocking, int count) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    std::string b = std::to_string(blocking), n = std::to_string(count);
    std::vector<char *> argv = {const_cast<char *>("trox_shm_reader"), const_cast<char *>(key.c_str()),
                                const_cast<char *>(b.c_str()), const_cast<char *>(n.c_str()), nullptr};
    if (posix_spawnp(&pid, "trox_shm_reader", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
  }
  ~Reader() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid > 0) {
      int status = 0;
      for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  }
  // The next line of its output (without the newline), "" after 5 s.
  std::string line() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return "";
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  void go() { (void)!write(in, "go\n", 3); }
};

class ShmProcesses : public ::testing::Test {
 protected:
  Key key;
  TroxError err{};
  TroxServer *server = nullptr;
  TroxChannel *writer = nullptr;
  void bind(uint32_t slots, uint32_t maxMessage) {
    ASSERT_EQ(troxInitialize(0, &err), 0);
    server = bindShm(key.c_str(), slots, maxMessage, &err);
    ASSERT_NE(server, nullptr) << err.text;
    writer = acceptShm(server, &err);
    ASSERT_NE(writer, nullptr) << err.text;
  }
  void TearDown() override {
    if (writer) troxCloseChannel(writer, &err);
    if (server) troxCloseServer(server, &err);
    while (troxUninitialize() == 0) {
    }
  }
};

TEST_F(ShmProcesses, AReaderAttachedAfterTenMessagesReadsFromTheEleventhInOrder) {
  ASSERT_NO_FATAL_FAILURE(bind(64, 100));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(publish(writer, message(i, 20 + i), &err), 0);
  Reader r(key.text, 0, 5);
  ASSERT_GT(r.pid, 0);
  ASSERT_EQ(r.line(), "attached");
  for (int i = 10; i < 15; ++i) ASSERT_EQ(publish(writer, message(i, 20 + i), &err), 0);
  r.go();
  for (int i = 10; i < 15; ++i) EXPECT_EQ(r.line(), "msg 0 " + hexOf(message(i, 20 + i))) << i;
  EXPECT_EQ(r.line(), "done");
}

TEST_F(ShmProcesses, ABlockingReaderWaitsForTheWriter) {
  ASSERT_NO_FATAL_FAILURE(bind(16, 64));
  Reader r(key.text, 1, 3);
  ASSERT_EQ(r.line(), "attached");
  r.go();
  usleep(20000);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(publish(writer, message(i, 8), &err), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.line(), "msg 0 " + hexOf(message(i, 8))) << i;
  EXPECT_EQ(r.line(), "done");
}

TEST_F(ShmProcesses, AReaderSevenBehindOnEightSlotsIsCutOff) {
  ASSERT_NO_FATAL_FAILURE(bind(8, 32));
  Reader r(key.text, 0, 1);
  ASSERT_EQ(r.line(), "attached");
  for (int i = 0; i < 7; ++i) ASSERT_EQ(publish(writer, message(i, 8), &err), 0);
  r.go();
  // The transport writes the text to standard output itself ("%s\n").
  std::string text = "kytShmTransClientRead disconnected from shared memory because reader lags writer by 7 messages.";
  std::string written = r.line();
  EXPECT_EQ(written.rfind("<Trox/Impl/kytShmTrans.cpp:", 0), 0u) << written;
  EXPECT_NE(written.find("> " + text), std::string::npos) << written;
  EXPECT_EQ(r.line(), "");
  EXPECT_EQ(r.line(), "lag -62 " + text);
  EXPECT_EQ(r.line(), "done");
}

TEST_F(ShmProcesses, PackedPartsAreReadOneByOne) {
  ASSERT_NO_FATAL_FAILURE(bind(8, 100));
  Reader r(key.text, 0, 3);
  ASSERT_EQ(r.line(), "attached");
  // A packed buffer whose last length field was overwritten publishes nothing.
  TroxBuffer *bad = troxGetBuffer(writer, 20, 1, &err);
  ASSERT_NE(bad, nullptr);
  bad->data[-1] = 1;
  bad->length = 0;
  int32_t n = 0, u = 0;
  EXPECT_EQ(troxWrite(writer, bad, 0, 0, &n, &u, &err), -1);
  EXPECT_EQ(textOf(err), "troxWrite() Invalid packed buffer.\n");
  ASSERT_EQ(troxReleaseBuffer(bad, &err), 0);  // an empty plain message
  ASSERT_EQ(publishPacked(writer, {{0xA1, 0xA2, 0xA3}, {1, 2, 3, 4, 5}}, 40, &err), 0) << err.text;
  r.go();
  EXPECT_EQ(r.line(), "msg 0 ");
  EXPECT_EQ(r.line(), "msg 1 a1a2a3");
  EXPECT_EQ(r.line(), "msg 1 0102030405");
  EXPECT_EQ(r.line(), "done");
}

}  // namespace
