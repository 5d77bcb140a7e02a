// Writer and reader in two processes: this test binds and writes through
// registry entry 1, and starts trox_shm_reader (found on PATH) as the reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// A peer process with its standard input and output on pipes.
struct Peer {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;
  explicit Peer(const std::vector<std::string> &args) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
  }
  ~Peer() {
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
  // The next line of its output (without the newline), "" after 20 s.
  std::string line() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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
  // Killed at once, as a crash would end it.
  void killNow() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The reader program.
struct Reader : Peer {
  Reader(const std::string &key, int blocking, int count)
      : Peer({"trox_shm_reader", key, std::to_string(blocking), std::to_string(count)}) {}
};

// The writer program run as uid 65534 (see shm_writer_main.cpp for MODE).
struct WriterOfAnotherUser : Peer {
  WriterOfAnotherUser(const std::string &key, const char *mode, int count)
      : Peer({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "trox_shm_writer", key, mode,
              std::to_string(count)}) {}
};

// The writer program run as this user with its own ring: SLOTS slots of up
// to LARGEST bytes, COUNT messages numbered from FIRST.
struct Writer : Peer {
  Writer(const std::string &key, int count, int slots, int largest, int first)
      : Peer({"trox_shm_writer", key, "closed", std::to_string(count), std::to_string(slots), std::to_string(largest),
              std::to_string(first)}) {}
};

bool canRunAsAnotherUser() { return geteuid() == 0 && system("command -v setpriv >/dev/null 2>&1") == 0; }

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

// A ring that another user bound under the key, its objects opened to every
// user or left as they were made: the reader refuses to attach and reads
// none of that user's messages; the segment alone is refused too.
TEST_F(ShmProcesses, ARingOfAnotherUserIsNotAttached) {
  if (!canRunAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv to run a writer as another user";
  ASSERT_EQ(troxInitialize(0, &err), 0);
  for (const char *mode : {"open", "closed"}) {
    SCOPED_TRACE(mode);
    Key other;
    WriterOfAnotherUser w(other.text, mode, 3);
    ASSERT_EQ(w.line(), "ready");
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/" + other.text + "_mem").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(st.st_mode & 0777, std::string(mode) == "open" ? 0666u : 0600u);
    TroxError e{};
    TroxChannel *c = connectShm(other.c_str(), 0, &e);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(textOf(e), "kytShmTransAttach unable to attach to control mutex.\n");
    KytShmSeg seg;
    char text[KYT_SHM_ERROR_TEXT_SIZE] = {};
    EXPECT_EQ(kytShmSegAttach(&seg, other.c_str(), text), -1);
    EXPECT_STREQ(text, "kytShmSegAttach() OpenFileMapping() Failed(errno = 13)");
    if (seg.view) kytShmSegDetach(&seg);
    w.go();
    ASSERT_EQ(w.line(), "published");
    if (c) {
      int32_t readRet = 0;
      EXPECT_EQ(troxRead(c, &readRet, &e), nullptr) << "another user's message was read";
      troxCloseChannel(c, &e);
    }
    w.go();
    EXPECT_EQ(w.line(), "done");
  }
}

// This user's ring whose control mutex another user made under the name
// (after the writer's was removed): the reader refuses to attach.
TEST_F(ShmProcesses, AControlMutexOfAnotherUserBesideThisUsersRingIsNotAttached) {
  if (!canRunAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv to run a writer as another user";
  ASSERT_NO_FATAL_FAILURE(bind(16, 64));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(publish(writer, message(i, 8), &err), 0);
  ASSERT_EQ(sem_unlink(("/" + key.text + "_mtx0").c_str()), 0);
  WriterOfAnotherUser m(key.text, "mutex", 0);
  ASSERT_EQ(m.line(), "ready");
  TroxError e{};
  TroxChannel *c = connectShm(key.c_str(), 0, &e);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(textOf(e), "kytShmTransAttach unable to attach to control mutex.\n");
  if (c) troxCloseChannel(c, &e);
  m.go();
  EXPECT_EQ(m.line(), "done");
}

const char kWriterGoneText[] = "kytShmTransClientRead failed because the writer is gone.\n";

// troxRead until a message or a failure: blocking reads return either;
// non-blocking ones are repeated while they would block, for 20 s at most.
TroxBuffer *readOne(TroxChannel *c, int32_t *readRet, TroxError *e) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    *e = TroxError{};
    TroxBuffer *b = troxRead(c, readRet, e);
    if (b || *readRet != TROX_RET_READ_WOULD_BLOCK || std::chrono::steady_clock::now() > until) return b;
    usleep(500);
  }
}

// A second writer process binding the key of a running writer, with a
// larger ring and with the same one: it is refused, and the first writes on
// unharmed; its reader reads its messages alone, in order.
TEST_F(ShmProcesses, ASecondWriterOnARunningWritersKeyIsRefused) {
  struct Case {
    int slots, largest, secondSlots, secondLargest;
  } cases[] = {{4, 100, 64, 1000}, {16, 64, 16, 64}};
  ASSERT_EQ(troxInitialize(0, &err), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.secondSlots);
    Key k;
    TroxServer *s = bindShm(k.c_str(), static_cast<uint32_t>(c.slots), static_cast<uint32_t>(c.largest), &err);
    ASSERT_NE(s, nullptr) << err.text;
    TroxChannel *w = acceptShm(s, &err);
    ASSERT_NE(w, nullptr) << err.text;
    TroxChannel *r = connectShm(k.c_str(), 0, &err);
    ASSERT_NE(r, nullptr) << err.text;
    {
      Writer second(k.text, 3, c.secondSlots, c.secondLargest, 1000);
      std::string line = second.line();
      EXPECT_EQ(line.rfind("error kytShmTransCreate unable to create shared memory segment with key " + k.text, 0), 0u)
          << line;
      second.go();
      second.go();
    }
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 3; ++i) ASSERT_EQ(publish(w, message(round * 3 + i, 16), &err), 0) << err.text;
      for (int i = 0; i < 3; ++i) {
        int32_t rr = 0;
        TroxBuffer *b = readOne(r, &rr, &err);
        ASSERT_NE(b, nullptr) << err.text;
        EXPECT_EQ(numberOf(b), round * 3 + i);
      }
    }
    EXPECT_EQ(troxCloseChannel(r, &err), 0);
    EXPECT_EQ(troxCloseChannel(w, &err), 0);
    EXPECT_EQ(troxCloseServer(s, &err), 0);
  }
}

// A writer killed and restarted at once on its key, with the same and with a
// smaller largest message, under a blocking and a non-blocking reader: the
// reader reads the new writer's messages from its first, or learns that its
// writer is gone; it never reads an old slot as new, nor skips.
TEST_F(ShmProcesses, AWriterRestartedOnItsKeyIsNeverReadStaleOrWithAGap) {
  ASSERT_EQ(troxInitialize(0, &err), 0);
  kytShmSetWriterCheckInterval(1);
  for (int largest : {64, 16}) {
    for (uint8_t blocking : {0, 1}) {
      SCOPED_TRACE("largest " + std::to_string(largest) + (blocking ? ", blocking" : ", not blocking"));
      Key k;
      Writer first(k.text, 100, 256, 64, 0);
      ASSERT_EQ(first.line(), "ready");
      TroxChannel *r = connectShm(k.c_str(), blocking, &err);
      ASSERT_NE(r, nullptr) << err.text;
      first.go();
      ASSERT_EQ(first.line(), "published");
      for (int i = 0; i < 100; ++i) {
        int32_t rr = 0;
        TroxBuffer *b = readOne(r, &rr, &err);
        ASSERT_NE(b, nullptr) << err.text;
        ASSERT_EQ(numberOf(b), i);
      }
      first.killNow();
      Writer second(k.text, 150, 256, largest, 1000);
      ASSERT_EQ(second.line(), "ready");
      second.go();
      ASSERT_EQ(second.line(), "published");
      int expected = 1000;
      for (;;) {
        int32_t rr = 0;
        TroxError e{};
        TroxBuffer *b = readOne(r, &rr, &e);
        if (!b) {
          EXPECT_EQ(rr, -1);
          EXPECT_EQ(textOf(e), kWriterGoneText);
          break;
        }
        ASSERT_EQ(numberOf(b), expected) << "a message not in the new writer's order";
        if (++expected == 1150) break;
      }
      troxCloseChannel(r, &err);
      second.go();
      EXPECT_EQ(second.line(), "done");
    }
  }
  kytShmSetWriterCheckInterval(0);
}

// A non-blocking reader whose writer process was killed learns it within
// the writer-check interval of its polls.
TEST_F(ShmProcesses, ANonBlockingReaderLearnsItsKilledWriterIsGone) {
  ASSERT_EQ(troxInitialize(0, &err), 0);
  kytShmSetWriterCheckInterval(1);
  Writer w(key.text, 0, 16, 64, 0);
  ASSERT_EQ(w.line(), "ready");
  TroxChannel *r = connectShm(key.c_str(), 0, &err);
  ASSERT_NE(r, nullptr) << err.text;
  int32_t rr = 0;
  EXPECT_EQ(troxRead(r, &rr, &err), nullptr);
  EXPECT_EQ(rr, TROX_RET_READ_WOULD_BLOCK);
  w.killNow();
  TroxError e{};
  EXPECT_EQ(readOne(r, &rr, &e), nullptr);
  EXPECT_EQ(rr, -1);
  EXPECT_EQ(textOf(e), kWriterGoneText);
  troxCloseChannel(r, &err);
  kytShmSetWriterCheckInterval(0);
}

}  // namespace
