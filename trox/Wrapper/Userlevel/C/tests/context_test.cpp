// Fenl contexts on real sockets in one process: opening and shutting down,
// failures at each step, two contexts exchanging messages by multicast over
// the loopback interface, the receive thread against oversized datagrams and
// signals, interface selection, the control port and the hand-over limits.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Log/fenl_Status.h"
#include "Engine/fenlE_User.h"
#include "Wrapper/Userlevel/C/fenlCW_Context.h"
#include "transport_utils/kytAlloc.h"
#include "transport_utils/tests/tcp_test_util.h"

namespace {

// The host's start records of this test process in a folder of its own, so
// that the starts a test asserts do not depend on runs before it; a forked
// child shares them with its parent. Removed at exit.
struct TestStartRecords {
  std::string dir;
  TestStartRecords() {
    char tmpl[] = "/tmp/fenl-starts-test-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
    fenlCW_setStartRecordDir(dir.empty() ? nullptr : dir.c_str());
  }
  ~TestStartRecords() {
    if (dir.empty() || getpid() != owner) return;
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir.c_str());
  }
  const pid_t owner = getpid();
} g_testStartRecords;

int threadCount() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d) return -1;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// The thread count before a test, once the runtime's own helper threads
// (a sanitizer starts one with the first thread) exist.
int baseline() {
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return threadCount();
}

// Waits up to 5 s for the thread count to come back (threads that ended
// leave the task list a moment after their join).
bool threadsBackTo(int n) {
  for (int i = 0; i < 500; ++i) {
    if (threadCount() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A port free for UDP and TCP a moment ago, which no socket bound to port 0
// takes meanwhile.
uint16_t freePort(int = SOCK_DGRAM) { return trox_test::freeLoopbackPort(); }

// Whether a port can be bound for UDP now.
bool freePortIs(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A point-to-point port whose next port is free too and not the receive
// port: a context's sub-channel binds the port after the context's own.
uint16_t freePortAndNext(uint16_t recvPort = 0) {
  uint16_t pp = freePort();
  while (pp == 65535 || pp + 1 == recvPort || !freePortIs(uint16_t(pp + 1))) pp = freePort();
  return pp;
}

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// A group of this process, so that parallel runs do not hear each other.
uint32_t testGroup(int k) {
  const uint32_t pid = uint32_t(getpid());
  return htonl((239u << 24) | (((pid >> 8) & 0xFFu) << 16) | ((pid & 0xFFu) << 8) |
               uint32_t(10 + k));
}

// Options of a context on the loopback interface: multicast with the loop on
// and its own packets dropped, one socket for receive and multicast sends,
// no control port, quiet log.
FenlContext *loopContext(uint16_t recvPort, uint16_t ppPort, uint32_t group, uint32_t nodeId) {
  FenlContext *c = fenl_newContext();
  if (!c) return nullptr;
  c->cfg.nodeId = nodeId;
  c->cfg.recvPort = recvPort;
  c->cfg.sendPort = recvPort;
  c->cfg.sendBindPort = recvPort;
  c->cfg.ppPort = ppPort;
  c->cfg.netFlags = 1 | 2 | 4;
  c->cfg.mcastInterface = loopback();
  c->cfg.sendAddress = group;
  c->cfg.recvAddresses[0] = group;
  c->cfg.acceptAllNetworks = 1;
  c->cfg2.mcastSendInterface = loopback();
  c->cfg2.ctlPort = 0;
  c->cfg2.logLevel = -1;
  return c;
}

void allowAll(FenlContext *c) {
  fenlCW_CtlMsg m{};
  m.command = 8;
  const uint32_t v[2] = {FENL_FILTER_HASHID, FENL_FILTER_ALLOW_ALL};
  memcpy(m.data, v, sizeof v);
  fenl_control(c, &m);
  ASSERT_EQ(m.status, 0u);
}

int32_t sendText(FenlContext *c, const std::string &s, uint32_t hash = 0) {
  fenl_Error err{};
  fenlCW_NativePkt *p = fenl_getPacket(c, uint32_t(s.size()), nullptr, &err);
  if (!p) return -1;
  memcpy(p->cursor, s.data(), s.size());
  p->length = uint16_t(s.size());
  return fenl_send(c, hash, p, &err);
}

// Reads delivered messages until want data messages arrived or 20 s passed;
// status messages are counted in *statuses and their codes (host order)
// kept in *codes when given.
std::vector<std::string> readTexts(FenlContext *c, size_t want, int *statuses = nullptr,
                                   std::vector<uint32_t> *codes = nullptr) {
  std::vector<std::string> out;
  fenl_Error err{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto last = std::chrono::steady_clock::now();
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    fenlCW_NativePkt *pk[16];
    const uint32_t n = fenl_read(c, pk, 16, &err);
    // Eight quiet seconds after the first message: nothing more comes.
    if (n)
      last = std::chrono::steady_clock::now();
    else if (!out.empty() && std::chrono::steady_clock::now() - last > std::chrono::seconds(8))
      break;
    for (uint32_t k = 0; k < n; ++k) {
      if (pk[k]->modeValue & 1) {
        if (statuses) ++*statuses;
        uint32_t code;
        memcpy(&code, pk[k]->body, 4);
        if (codes) codes->push_back(code);
      } else if (!pk[k]->curMsg && getenv("FENL_TEST_TRACE")) {
        fprintf(stderr, "no current message: count %u body %u mode %u ref %d\n", pk[k]->count,
                pk[k]->bodyLength, pk[k]->modeValue, pk[k]->refCount);
      } else if (pk[k]->curMsg) {
        do {
          out.emplace_back(reinterpret_cast<char *>(pk[k]->curMsg), pk[k]->curMsgLen);
        } while (fenl_nextMessage(c, pk[k], &err) == 1);
      }
      fenl_releasePacket(c, pk[k], &err);
    }
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return out;
}

uint32_t queued(FenlContext *c) {
  fenlCW_CtlMsg m{};
  fenlCW_UserToEngineThr_stats(c->userToEngine, &m);
  uint32_t v;
  memcpy(&v, m.data + 20, 4);
  return v;
}

uint32_t engineStat(FenlContext *c, int index) {
  fenlCW_CtlMsg m{};
  m.command = 6;
  fenl_control(c, &m);
  uint32_t v;
  memcpy(&v, m.data + 4 * index, 4);
  return v;
}

TEST(FenlContext, NewContextDefaults) {
  FenlContext *c = fenl_newContext();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->mode, 1);
  EXPECT_STREQ(c->cfg.name, "FENL");
  EXPECT_EQ(c->cfg.recvPort, 32768);
  EXPECT_EQ(c->cfg.ppPort, 32769);
  EXPECT_EQ(c->cfg2.ctlPort, 32769);
  EXPECT_EQ(c->cfg.useUserToEngineThr, 1u);
  EXPECT_EQ(fenl_setDefaults(c), 20);
  EXPECT_EQ(fenl_openContexts(), 1u);
  fenl_Error err{};
  EXPECT_EQ(fenl_shutdown(c, &err), 0);
  EXPECT_EQ(fenl_openContexts(), 0u);
}

// One manager when the point-to-point port is the receive port, no control
// port, an invalid receive buffer size: opens, answers controls, and leaves
// no thread behind.
TEST(FenlContext, OpenShutdownOneManager) {
  const int before = baseline();
  const uint16_t port = freePort();
  FenlContext *c = loopContext(port, port, testGroup(0), 1);
  c->cfg.rcvBufKB = 0;
  fenl_Error err{};
  ASSERT_EQ(fenl_open(c, nullptr, nullptr, nullptr, &err), 0) << err.text;
  EXPECT_EQ(c->netMgr, c->ppNetMgr);
  EXPECT_EQ(c->userCtrl, nullptr);
  EXPECT_EQ(fenlCW_NetMgr_localPort(c->netMgr), port);
  fenlCW_CtlMsg m{};
  m.command = 13;
  fenl_control(c, &m);
  EXPECT_STREQ(reinterpret_cast<char *>(m.data), "fenl6.5.F17");
  EXPECT_STREQ(reinterpret_cast<char *>(m.data + 50), "Fri Mar 23 14:11:11 CST 2012");
  m = fenlCW_CtlMsg{};
  m.command = 22;
  fenl_control(c, &m);
  uint32_t sizes[2];
  memcpy(sizes, m.data, 8);
  EXPECT_EQ(sizes[0], 0u);
  EXPECT_EQ(sizes[1], 256u * 1024u);
  EXPECT_EQ(fenl_shutdown(c, &err), 0) << err.text;
  EXPECT_TRUE(threadsBackTo(before));
}

// Every step that fails returns its text; the later shutdown frees what was
// built (the sanitizer sees the rest) and leaves no thread.
TEST(FenlContext, OpenFailuresReturnTheirText) {
  const int before = baseline();
  struct Case {
    const char *name;
    void (*set)(FenlContext *, int holder);
    const char *text;
  };
  const Case cases[] = {
      {"log file",
       [](FenlContext *c, int) {
         c->cfg2.logLevel = 3;
         snprintf(c->cfg2.logFile, sizeof c->cfg2.logFile, "/nonexistent-dir/x/fenl.log");
       },
       "ERROR: Failed to open log file \"/nonexistent-dir/x/fenl.log\""},
      {"receive port taken",
       [](FenlContext *c, int holder) {
         sockaddr_in a{};
         socklen_t len = sizeof a;
         getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
         c->cfg.recvPort = c->cfg.sendBindPort = c->cfg.sendPort = ntohs(a.sin_port);
       },
       " NetMgr: Error binding read side network address. "},
      {"group join", [](FenlContext *c, int) { c->cfg.recvAddresses[0] = htonl(0x01020304u); },
       "\n Could not set receive multicast address\n"},
      {"point-to-point port taken",
       [](FenlContext *c, int holder) {
         sockaddr_in a{};
         socklen_t len = sizeof a;
         getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
         c->cfg.ppPort = ntohs(a.sin_port);
       },
       "Unable to create NetMgr for PPPort\n"},
  };
  for (const Case &k : cases) {
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    FenlContext *c = loopContext(freePort(), freePort(), testGroup(1), 1);
    k.set(c, holder);
    fenl_Error err{};
    EXPECT_EQ(fenl_open(c, nullptr, nullptr, nullptr, &err), -1) << k.name;
    EXPECT_NE(std::string(err.text).find(k.text), std::string::npos) << k.name << ": " << err.text;
    EXPECT_NE(err.code, 0u) << k.name;
    fenl_Error err2{};
    fenl_shutdown(c, &err2);
    close(holder);
    EXPECT_TRUE(threadsBackTo(before)) << k.name;
  }
  EXPECT_EQ(fenl_openContexts(), 0u);
}

// Engine build and thread starts that fail: each returns its text, the
// later shutdown leaves nothing (the sanitizer sees leaks) and no thread.
// Opening again after a failure builds what is missing.
TEST(FenlContext, EngineAndThreadFailuresReturnTheirText) {
  const int before = baseline();
  struct Case {
    uint32_t fail;
    bool ctlPort;
    const char *text;
  } const cases[] = {
      {FENLCW_FAIL_ENGINE, false, "Unable to create fenl Engine"},
      {FENLCW_FAIL_MAIN_THREAD, false, "Unable to start NetMgr thread for MCRecvPort\n"},
      {FENLCW_FAIL_PP_THREAD, false, "Unable to start NetMgr thread for PPPort\n"},
      {FENLCW_FAIL_HANDOVER_THREAD, false, "Error in UserToEngineThr creating the thread: 11"},
      {FENLCW_FAIL_CONTROL_THREAD, true, "Error creating UserCtrlThr"},
  };
  for (const Case &k : cases) {
    for (const bool retry : {false, true}) {
      FenlContext *c = loopContext(freePort(), freePort(), testGroup(11), 1);
      if (k.ctlPort) {
        c->cfg2.ctlPort = freePort(SOCK_STREAM);
        c->ctlStartPauseMs = 0;
      }
      fenlCW_setTestFailures(k.fail);
      fenl_Error err{};
      EXPECT_EQ(fenl_open(c, nullptr, nullptr, nullptr, &err), -1) << k.text;
      EXPECT_NE(std::string(err.text).find(k.text), std::string::npos)
          << k.text << ": " << err.text;
      EXPECT_NE(err.code, 0u) << k.text;
      EXPECT_EQ(fenlCW_takeTestFailure(k.fail), 0) << "the failure was taken";
      if (retry) {
        EXPECT_EQ(fenl_open(c, nullptr, nullptr, nullptr, &err), 0) << k.text << ": " << err.text;
        EXPECT_NE(c->engine, nullptr);
        EXPECT_NE(c->userToEngine, nullptr);
        EXPECT_EQ(c->userCtrl != nullptr, k.ctlPort);
      }
      fenl_Error err2{};
      EXPECT_EQ(fenl_shutdown(c, &err2), 0) << err2.text;
      EXPECT_TRUE(threadsBackTo(before)) << k.text;
    }
  }
  EXPECT_EQ(fenl_openContexts(), 0u);
}

// The engine user exists before the first receive thread starts: nothing
// that arrives early (a peer's join or status) finds the engine without a
// user and is dropped. A failed hand-over therefore starts no receive thread.
TEST(FenlContext, EngineUserExistsBeforeTheReceiveThreads) {
  const int before = baseline();
  struct Seen {
    FenlContext *c;
    std::atomic<int> starts{0}, withUser{0};
  };
  static Seen seen;
  FenlContext *c = loopContext(freePort(), freePort(), testGroup(12), 1);
  seen.c = c;
  seen.starts = seen.withUser = 0;
  auto hook = [](void *arg) {
    auto *s = static_cast<Seen *>(arg);
    s->starts++;
    if (s->c->userToEngine && s->c->userToEngine->user) s->withUser++;
  };
  fenl_Error err{};
  fenlCW_setTestFailures(FENLCW_FAIL_HANDOVER_THREAD);
  EXPECT_EQ(fenl_open(c, hook, nullptr, &seen, &err), -1);
  EXPECT_EQ(fenlCW_takeTestFailure(FENLCW_FAIL_HANDOVER_THREAD), 0);
  EXPECT_EQ(c->netMgr->started, 0u);
  ASSERT_EQ(fenl_open(c, hook, nullptr, &seen, &err), 0) << err.text;
  for (int i = 0; i < 500 && seen.starts.load() < 2; ++i) usleep(2000);
  EXPECT_EQ(seen.starts.load(), 2);  // the group's and the point-to-point port's
  EXPECT_EQ(seen.withUser.load(), seen.starts.load());
  fenl_Error err2{};
  EXPECT_EQ(fenl_shutdown(c, &err2), 0) << err2.text;
  EXPECT_TRUE(threadsBackTo(before));
}

// An allocation pair that refuses one chosen block (counting from when it
// is armed) or every block from it on, and counts the blocks still out.
struct FailingAlloc {
  static inline std::atomic<int64_t> count{0}, failAt{-1}, live{0};
  static inline std::atomic<bool> sticky{false};
  static void *allocate(uint32_t size) {
    const int64_t n = count++;
    const int64_t at = failAt.load();
    if (at >= 0 && (n == at || (sticky && n > at))) return nullptr;
    void *p = malloc(size);
    if (p) ++live;
    return p;
  }
  static void release(void *p) {
    if (!p) return;
    --live;
    free(p);
  }
  FailingAlloc() {
    live = 0;
    count = 0;
    failAt = -1;
    kytSetAllocFuncs(allocate, release);
  }
  ~FailingAlloc() { kytResetAllocFuncs(); }
  void arm(int64_t at, bool everyLater) {
    sticky = everyLater;
    count = 0;
    failAt = at;
  }
  void disarm() { failAt = -1; }
};

// Memory that runs out at a step of fenl_open (one block refused, or every
// block from one on): the open fails with a text or carries on without the
// block, and the later shutdown gives back every block taken and leaves no
// thread. Failures are tried at the first blocks of the open, then spread
// over all of them.
TEST(FenlContext, AllocationFailuresDuringOpen) {
  const int before = baseline();
  FailingAlloc alloc;
  // Fresh ports at each open: one port kept free across the whole run (half
  // a minute under the sanitizers) was taken by another program meanwhile.
  auto make = [&] {
    FenlContext *x = loopContext(freePort(), freePort(), testGroup(15), 1);
    x->cfg2.ctlPort = freePort(SOCK_STREAM);
    x->ctlStartPauseMs = 0;
    return x;
  };
  FenlContext *c = make();
  const int64_t atStart = FailingAlloc::count;
  fenl_Error err{};
  ASSERT_EQ(fenl_open(c, nullptr, nullptr, nullptr, &err), 0) << err.text;
  const int64_t total = FailingAlloc::count - atStart;
  ASSERT_EQ(fenl_shutdown(c, &err), 0);
  EXPECT_EQ(FailingAlloc::live, 0);
  std::vector<int64_t> at;
  for (int64_t n = 0; n < 40 && n < total; ++n) at.push_back(n);
  for (int64_t n = 40; n < total; n += std::max<int64_t>(1, total / 60)) at.push_back(n);
  at.push_back(total - 1);
  for (const bool sticky : {true, false}) {
    size_t failed = 0;
    for (const int64_t n : at) {
      FenlContext *x = make();
      alloc.arm(n, sticky);
      fenl_Error e{};
      const int rc = fenl_open(x, nullptr, nullptr, nullptr, &e);
      alloc.disarm();
      if (rc != 0) {
        ++failed;
        EXPECT_EQ(rc, -1) << n;
        EXPECT_NE(e.text[0], '\0') << n;
        EXPECT_NE(e.code, 0u) << n;
        // No stale system error rides along with a memory failure.
        EXPECT_EQ(std::string(e.text).find("(errno="), std::string::npos) << e.text;
      }
      if (getenv("FENL_TEST_TRACE"))
        fprintf(stderr, "%s block %lld of %lld: %d %s\n", sticky ? "from" : "only", (long long)n,
                (long long)total, rc, e.text);
      fenl_Error e2{};
      fenl_shutdown(x, &e2);
      EXPECT_EQ(FailingAlloc::live, 0) << "after a failure at block " << n << " of " << total;
      EXPECT_TRUE(threadsBackTo(before)) << n;
    }
    // Every block of the open is taken on the caller's thread: refusing all
    // from any one on fails the open.
    if (sticky) EXPECT_EQ(failed, at.size());
  }
}

// Two contexts of this process exchange messages over the group in both
// directions; each drops its own packets that the loop brings back.
TEST(FenlContext, TwoContextsExchangeOverMulticast) {
  const int before = baseline();
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(2);
  FenlContext *a = loopContext(recvPort, freePort(), group, 1);
  FenlContext *b = loopContext(recvPort, freePort(), group, 2);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0) << err.text;
  EXPECT_EQ(fenl_openContexts(), 2u);
  allowAll(a);
  allowAll(b);
  EXPECT_TRUE(a->netMgr->dropOwn);
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    std::string s = "message " + std::to_string(i) + std::string(size_t(i * 13 % 2000), 'x');
    ASSERT_EQ(sendText(a, s), int32_t(16 + 6 + s.size())) << i;
    sent.push_back(s);
  }
  EXPECT_EQ(readTexts(b, sent.size()), sent);
  ASSERT_GT(sendText(b, "answer"), 0);
  EXPECT_EQ(readTexts(a, 1), std::vector<std::string>{"answer"});
  // The loop brought every own packet back; none was delivered.
  EXPECT_GE(engineStat(a, 53), 200u);
  EXPECT_EQ(__atomic_load_n(&a->netMgr->oversized, __ATOMIC_RELAXED), 0u);
  // Either order of shutdown.
  EXPECT_EQ(fenl_shutdown(b, &err), 0) << err.text;
  EXPECT_EQ(fenl_openContexts(), 1u);
  EXPECT_EQ(fenl_shutdown(a, &err), 0) << err.text;
  EXPECT_EQ(fenl_openContexts(), 0u);
  EXPECT_TRUE(threadsBackTo(before));
}

// Many messages of 10 to 2985 bytes from a paced sender: they arrive in
// order, each at most once and intact. The loopback device drops what
// overflows a socket buffer; what the sender no longer holds when asked again
// is reported by a gap status in its place (normally nothing is missing).
TEST(FenlContext, BulkExchangeInOrder) {
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(8);
  FenlContext *a = loopContext(recvPort, freePort(), group, 1);
  FenlContext *b = loopContext(recvPort, freePort(), group, 2);
  a->cfg.rcvBufKB = b->cfg.rcvBufKB = 4096;  // the system may give less (logged)
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0) << err.text;
  allowAll(b);
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < 3000; ++i) {
    std::string s(10 + (i * 997u) % 2976u, '\0');
    for (size_t k = 0; k < s.size(); ++k) s[k] = char((i * 31u + k * 7u) & 0xFF);
    sent.push_back(s);
  }
  std::atomic<int> failed{0};
  std::thread sender([&] {
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sendText(a, sent[i]) <= 0) ++failed;
      if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<uint32_t> codes;
  std::vector<std::string> got = readTexts(b, sent.size(), nullptr, &codes);
  sender.join();
  EXPECT_EQ(failed.load(), 0);
  size_t next = 0;
  for (const std::string &g : got) {
    while (next < sent.size() && sent[next] != g) ++next;
    ASSERT_LT(next, sent.size()) << "out of order, repeated or changed";
    ++next;
  }
  if (got.size() < sent.size()) {
    EXPECT_NE(std::find(codes.begin(), codes.end(), uint32_t(FENL_BC_MISSEDMSGS)), codes.end())
        << got.size() << " of " << sent.size() << " without a gap status";
    if (getenv("FENL_TEST_TRACE"))
      for (int i = 0; i < 64; ++i)
        if (engineStat(a, i) || engineStat(b, i))
          fprintf(stderr, "stat %d: sender %u receiver %u\n", i, engineStat(a, i),
                  engineStat(b, i));
  }
  EXPECT_EQ(fenl_shutdown(a, &err), 0);
  EXPECT_EQ(fenl_shutdown(b, &err), 0);
}

// The new-message callback runs after delivery; with the hashid filter on,
// only registered hash numbers are delivered, and several messages packed in
// one packet are read one after the other.
TEST(FenlContext, CallbackHashNumbersAndPackedMessages) {
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(9);
  FenlContext *a = loopContext(recvPort, freePort(), group, 1);
  FenlContext *b = loopContext(recvPort, freePort(), group, 2);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0) << err.text;
  static std::atomic<int> calls;
  calls = 0;
  ASSERT_EQ(fenl_setCallback(
                b, [](void *) { return ++calls, 1; }, nullptr, &err),
            0);
  fenlCW_CtlMsg m{};
  m.command = 8;
  const uint32_t v[2] = {FENL_FILTER_HASHID, FENL_FILTER_ENABLED};
  memcpy(m.data, v, sizeof v);
  fenl_control(b, &m);
  ASSERT_EQ(m.status, 0u);
  ASSERT_EQ(fenl_registerHashNumber(b, 5, &err), 0);
  ASSERT_GT(sendText(a, "not for b", 6), 0);
  ASSERT_GT(sendText(a, "for b", 5), 0);
  // Three messages in one packet: 5, 6, 5.
  fenlCW_NativePkt *p = fenl_getPacket(a, 200, nullptr, &err);
  ASSERT_NE(p, nullptr);
  const char *texts[] = {"one", "two", "three"};
  const uint32_t hashes[] = {5, 6, 5};
  for (int i = 0; i < 3; ++i) {
    memcpy(p->cursor, texts[i], strlen(texts[i]));
    p->length = uint16_t(strlen(texts[i]));
    if (i < 2)
      ASSERT_EQ(fenl_packBuffer(a, hashes[i], p, &err), 0);
    else
      ASSERT_EQ(fenl_send(a, hashes[i], p, &err), int32_t(16 + 3 * 6 + 3 + 3 + 5));
  }
  EXPECT_EQ(readTexts(b, 3), (std::vector<std::string>{"for b", "one", "three"}));
  EXPECT_GT(calls.load(), 0);
  ASSERT_EQ(fenl_deregisterHashNumber(b, 5, &err), 0);
  EXPECT_EQ(fenl_shutdown(a, &err), 0);
  EXPECT_EQ(fenl_shutdown(b, &err), 0);
}

// A clone has its own engine user: it receives what its parent receives,
// and closing it leaves the parent running.
TEST(FenlContext, CloneHasItsOwnUser) {
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(10);
  FenlContext *a = loopContext(recvPort, freePort(), group, 1);
  FenlContext *b = loopContext(recvPort, freePort(), group, 2);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0) << err.text;
  FenlContext *clone = fenl_openClone(b, &err);
  ASSERT_NE(clone, nullptr) << err.text;
  EXPECT_EQ(b->clones, 1);
  EXPECT_EQ(clone->engine, b->engine);
  EXPECT_NE(clone->userToEngine->user, b->userToEngine->user);
  allowAll(b);
  allowAll(clone);
  ASSERT_GT(sendText(a, "to both"), 0);
  EXPECT_EQ(readTexts(b, 1), std::vector<std::string>{"to both"});
  EXPECT_EQ(readTexts(clone, 1), std::vector<std::string>{"to both"});
  // A clone sends through its parent's managers.
  ASSERT_GT(sendText(clone, "from the clone"), 0);
  allowAll(a);
  EXPECT_EQ(readTexts(a, 1), std::vector<std::string>{"from the clone"});
  EXPECT_EQ(fenl_closeClone(clone, &err), 0);
  EXPECT_EQ(b->clones, 0);
  ASSERT_GT(sendText(a, "after"), 0);
  EXPECT_EQ(readTexts(b, 1), std::vector<std::string>{"after"});
  EXPECT_EQ(fenl_shutdown(a, &err), 0);
  EXPECT_EQ(fenl_shutdown(b, &err), 0);
}

// A clone closed from inside its own new-message callback, on the receive
// thread inside the walk over the engine's users: the close returns, the
// callback never runs again, nothing is used after it is freed (ASan), and
// the parent goes on receiving.
struct SelfClose {
  FenlContext *clone = nullptr;
  std::atomic<int> calls{0};
  std::atomic<int> closeRc{99};
};
int closeFromCallback(void *arg) {
  auto *s = static_cast<SelfClose *>(arg);
  if (s->calls.fetch_add(1) == 0) {
    fenl_Error e{};
    s->closeRc = fenl_closeClone(s->clone, &e);
  }
  return 1;  // asks to be called again: a closed clone is not
}

TEST(FenlContext, CloneClosedFromItsOwnCallback) {
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(11);
  FenlContext *a = loopContext(recvPort, freePort(), group, 1);
  FenlContext *b = loopContext(recvPort, freePort(), group, 2);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0) << err.text;
  SelfClose s;
  s.clone = fenl_openClone(b, &err);
  ASSERT_NE(s.clone, nullptr) << err.text;
  allowAll(b);
  allowAll(s.clone);
  ASSERT_EQ(fenl_setCallback(s.clone, closeFromCallback, &s, &err), 0);
  ASSERT_GT(sendText(a, "first"), 0);
  EXPECT_EQ(readTexts(b, 1), std::vector<std::string>{"first"});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.closeRc == 99 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(s.closeRc, 0);
  for (const char *t : {"second", "third"}) {
    ASSERT_GT(sendText(a, t), 0);
    EXPECT_EQ(readTexts(b, 1), std::vector<std::string>{t});
  }
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(b->clones, 0);
  EXPECT_EQ(fenl_shutdown(a, &err), 0);
  EXPECT_EQ(fenl_shutdown(b, &err), 0);
}

// A context shut down from inside its own new-message callback (on its
// receive thread, which the shutdown would wait for): refused with its text,
// nothing changed; the context goes on receiving and shuts down from
// another thread.
struct SelfShutdown {
  FenlContext *ctx = nullptr;
  std::atomic<int> calls{0};
  std::atomic<int> rc{99};
  fenl_Error err{};
};
int shutdownFromCallback(void *arg) {
  auto *s = static_cast<SelfShutdown *>(arg);
  if (s->calls.fetch_add(1) == 0) s->rc = fenl_shutdown(s->ctx, &s->err);
  return 0;
}

TEST(FenlContext, ShutdownFromItsOwnCallbackIsRefused) {
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(12);
  FenlContext *a = loopContext(recvPort, freePort(), group, 1);
  FenlContext *b = loopContext(recvPort, freePort(), group, 2);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0) << err.text;
  allowAll(b);
  SelfShutdown s;
  s.ctx = b;
  ASSERT_EQ(fenl_setCallback(b, shutdownFromCallback, &s, &err), 0);
  ASSERT_GT(sendText(a, "first"), 0);
  EXPECT_EQ(readTexts(b, 1), std::vector<std::string>{"first"});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.rc == 99 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(s.rc, -1);
  EXPECT_NE(std::string(s.err.text).find("own threads"), std::string::npos) << s.err.text;
  ASSERT_GT(sendText(a, "second"), 0);
  EXPECT_EQ(readTexts(b, 1), std::vector<std::string>{"second"});
  EXPECT_EQ(fenl_shutdown(a, &err), 0);
  EXPECT_EQ(fenl_shutdown(b, &err), 0) << err.text;
}

// A parent shut down while a clone is open: the clone loses what it shared
// (its hand-over stops while the engine still exists) and answers its calls
// as a closed context; closing it later frees only its record.
TEST(FenlContext, ParentShutDownWhileClonesAreOpen) {
  const int before = baseline();
  const uint16_t recvPort = freePort();
  FenlContext *a = loopContext(recvPort, freePort(), testGroup(12), 1);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
  FenlContext *c1 = fenl_openClone(a, &err);
  FenlContext *c2 = fenl_openClone(a, &err);
  FenlContext *c3 = fenl_openClone(c1, &err);  // a clone's clone belongs to the parent
  ASSERT_TRUE(c1 && c2 && c3);
  EXPECT_EQ(c3->parent, a);
  EXPECT_EQ(a->clones, 3);
  EXPECT_EQ(fenl_closeClone(c2, &err), 0);
  EXPECT_EQ(a->clones, 2);
  ASSERT_GT(sendText(c1, "before"), 0);
  EXPECT_EQ(fenl_shutdown(a, &err), 0) << err.text;
  EXPECT_EQ(fenl_openContexts(), 0u);
  for (FenlContext *c : {c1, c3}) {
    EXPECT_EQ(c->engine, nullptr);
    EXPECT_EQ(c->userToEngine, nullptr);
    EXPECT_EQ(sendText(c, "after"), -1);
    fenl_Error e{};
    fenlCW_NativePkt *pk[4];
    EXPECT_EQ(fenl_read(c, pk, 4, &e), 0u);
    EXPECT_EQ(fenl_registerHashNumber(c, 1, &e), -1);
    uint32_t id = 99;
    EXPECT_EQ(fenl_ctlNodeId(c, &id), 0);
  }
  EXPECT_EQ(fenl_openClone(c1, &err), nullptr);  // nothing to share any more
  EXPECT_EQ(err.code, 1u);
  EXPECT_EQ(fenl_closeClone(c1, &err), 0);
  EXPECT_EQ(fenl_shutdown(c3, &err), 0);  // shutting an orphan down frees it too
  EXPECT_TRUE(threadsBackTo(before));
}

// A unicast sub-channel: a socket on the port after the point-to-point
// port, its own engine user, and the sends that go to it.
TEST(FenlUniChan, OpenSendToAndDestroy) {
  const int before = baseline();
  const uint16_t recvPort = freePort();
  const uint16_t pp = freePortAndNext(recvPort);
  FenlContext *a = loopContext(recvPort, pp, testGroup(13), 1);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
  static std::atomic<int> calls;
  calls = 0;
  fenlCW_UniChan *u = fenl_openUniChan(
      a, [](void *) { return ++calls, 1; }, nullptr);
  ASSERT_NE(u, nullptr) << a->ei.text;
  EXPECT_EQ(u->localAddress, 0u);
  EXPECT_EQ(u->localPort, uint16_t(pp + 1));
  EXPECT_EQ(u->kind, 6u);
  EXPECT_EQ(u->destAddress, 0u);
  EXPECT_EQ(u->destPort, uint16_t(pp + 1));
  ASSERT_NE(u->userToEngine, nullptr);
  EXPECT_NE(u->userToEngine->user, nullptr);
  EXPECT_NE(u->userToEngine->user, a->userToEngine->user);
  EXPECT_EQ(u->netMgr->started, 0u);  // nothing reads the socket but the test
  // The callback went to the context's own user.
  EXPECT_EQ(a->userToEngine->user->notifierArg, nullptr);
  EXPECT_NE(a->userToEngine->user->notifierFunc, nullptr);
  // The port is taken: a second sub-channel cannot be made.
  EXPECT_EQ(fenl_openUniChan(a, nullptr, nullptr), nullptr);
  // A send to the sub-channel: its destination address is 0 (any), so the
  // engine takes the address from the message's own header (at body offset
  // 24, behind the 6-byte prefix: message offset 18) and the port from the
  // sub-channel. The engine greets the new point-to-point node there with a
  // NULL packet that carries the reply port (the DATA waits for the node to
  // answer; nothing reads the sub-channel's socket here but the test).
  uint8_t msg[40] = {0};
  memcpy(msg, "point", 5);
  const uint32_t to = loopback();
  memcpy(msg + 18, &to, 4);
  fenlCW_NativePkt *p = fenl_getPacket(a, sizeof msg, nullptr, &err);
  ASSERT_NE(p, nullptr);
  memcpy(p->cursor, msg, sizeof msg);
  p->length = sizeof msg;
  EXPECT_EQ(fenl_sendTo(a, 7, u, p, &err), int32_t(16 + 6 + sizeof msg)) << err.text;
  EXPECT_EQ(a->ppDest.address, 0u);
  EXPECT_EQ(a->ppDest.port, uint16_t(pp + 1));
  EXPECT_EQ(a->ppDest.replyPort, pp);
  uint8_t got[256];
  ssize_t n = -1;
  for (int i = 0; i < 500 && n < 0; ++i) {
    n = recv(u->netMgr->recvFd, got, sizeof got, MSG_DONTWAIT);
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(n, 16);
  EXPECT_EQ(got[2], FENL_PKT_NULL);
  EXPECT_EQ((got[12] << 8) | got[13], pp);
  // Without a sub-channel: refused, the packet released.
  p = fenl_getPacket(a, 5, nullptr, &err);
  ASSERT_NE(p, nullptr);
  p->length = 0;
  EXPECT_EQ(fenl_sendTo(a, 0, nullptr, p, &err), -1);
  EXPECT_EQ(err.code, 1u);
  EXPECT_EQ(fenl_destroyUniChan(nullptr, u, &err), 0) << err.text;
  EXPECT_TRUE(freePortIs(uint16_t(pp + 1)));
  // One left open when the context goes: destroying it later frees it.
  fenlCW_UniChan *late = fenl_openUniChan(a, nullptr, nullptr);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(fenl_shutdown(a, &err), 0) << err.text;
  EXPECT_EQ(late->netMgr, nullptr);
  EXPECT_EQ(fenl_destroyUniChan(nullptr, late, &err), 0);
  EXPECT_EQ(fenl_destroyUniChan(nullptr, nullptr, &err), 0);
  EXPECT_TRUE(threadsBackTo(before));
}

// Each control call answers what the control record answers.
TEST(FenlControlCalls, OnePerCommand) {
  const uint16_t port = freePort();
  FenlContext *c = loopContext(port, port, testGroup(14), 42);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(c, nullptr, nullptr, nullptr, &err), 0) << err.text;
  uint32_t id = 0;
  EXPECT_EQ(fenl_ctlNodeId(c, &id), 0);
  EXPECT_EQ(id, 42u);
  uint8_t version[100];
  memset(version, 0x55, sizeof version);
  EXPECT_EQ(fenl_ctlVersion(c, version), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(version), "fenl6.5.F17");
  EXPECT_STREQ(reinterpret_cast<char *>(version + 50), "Fri Mar 23 14:11:11 CST 2012");
  uint32_t sizes[2] = {0, 0};
  EXPECT_EQ(fenl_ctlSocketBuffers(c, sizes), 0);
  EXPECT_EQ(sizes[0], 256u * 1024u);
  EXPECT_EQ(sizes[1], 256u * 1024u);
  uint32_t filter[2] = {FENL_FILTER_TOID, FENL_FILTER_ENABLED};
  EXPECT_EQ(fenl_ctlSetFilter(c, filter), 0);
  EXPECT_EQ(filter[1], uint32_t(FENL_FILTER_ENABLED));
  uint32_t read[2] = {FENL_FILTER_TOID, 12345};
  EXPECT_EQ(fenl_ctlGetFilter(c, read), 0);
  EXPECT_EQ(read[1], uint32_t(FENL_FILTER_ENABLED));
  uint32_t bad[2] = {99, 12345};
  EXPECT_EQ(fenl_ctlGetFilter(c, bad), 5);
  // Each block call against the record served directly.
  struct Block {
    uint32_t command;
    int (*call)(FenlContext *, uint8_t *);
    size_t size;
  } const blocks[] = {
      {6, [](FenlContext *x, uint8_t *b) { return fenl_ctlEngineStats(x, b); }, 256},
      {12, [](FenlContext *x, uint8_t *b) { return fenl_ctlNodeTable(x, b); }, 536},
      {15, [](FenlContext *x, uint8_t *b) { return fenl_ctlEnginePoolStats(x, b); }, 40},
      {21, [](FenlContext *x, uint8_t *b) { return fenl_ctlNodeStats(x, b); }, 628},
  };
  // The engine's clock goes on ticking (its NULLs and heartbeats move the
  // counters): the record is taken between two calls that agree, again
  // while a tick fell between them.
  for (const Block &k : blocks) {
    bool still = false;
    for (int round = 0; round < 100 && !still; ++round) {
      std::vector<uint8_t> b(k.size, 0), after(k.size, 0);
      const int status = k.call(c, b.data());
      fenlCW_CtlMsg m{};
      m.command = k.command;
      fenl_control(c, &m);
      const int statusAfter = k.call(c, after.data());
      still = status == statusAfter && b == after;
      if (!still) continue;
      EXPECT_EQ(status, int(m.status)) << k.command;
      EXPECT_EQ(memcmp(b.data(), m.data, k.size), 0) << k.command;
    }
    EXPECT_TRUE(still) << k.command << ": two calls in a row never agreed";
  }
  fenlE_Addr group{};
  EXPECT_EQ(fenl_ctlGroupAddress(c, &group), 0);
  EXPECT_EQ(group.address, c->cfg.sendAddress);
  EXPECT_EQ(group.port, c->cfg.sendPort);
  EXPECT_EQ(fenl_ctlClearEngineStats(c), 0);
  EXPECT_EQ(fenl_ctlDumpUsers(c), 0);
  uint32_t ids[3] = {FENL_FILTER_TOID, 0, 0};
  EXPECT_EQ(fenl_ctlGetFilterIds(c, ids), 0);
  uint8_t info[60] = {0};
  const uint32_t unknown = 0x7777;
  memcpy(info, &unknown, 4);
  fenlCW_CtlMsg m{};
  m.command = 16;
  memcpy(m.data, &unknown, 4);
  fenl_control(c, &m);
  EXPECT_EQ(fenl_ctlNodeInfo(c, info), int(m.status));
  // Outside mode 1 nothing changes.
  c->mode = 2;
  id = 7;
  EXPECT_EQ(fenl_ctlNodeId(c, &id), 0);
  EXPECT_EQ(id, 7u);
  c->mode = 1;
  EXPECT_EQ(fenl_shutdown(c, &err), 0);
}

// A datagram longer than any packet and a signal to the receive thread are
// carried on after; the next good packet is delivered.
TEST(FenlContext, ReceiveThreadSurvivesOversizedDatagramAndSignal) {
  struct sigaction sa {};
  sa.sa_handler = fenlCW_emptyHandler;  // no SA_RESTART: poll fails with EINTR
  struct sigaction old {};
  sigaction(SIGUSR2, &sa, &old);
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(3);
  FenlContext *a = loopContext(recvPort, freePort(), group, 1);
  FenlContext *b = loopContext(recvPort, freePort(), group, 2);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0) << err.text;
  allowAll(b);
  int raw = socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<uint8_t> big(9000, 0x53);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = loopback();
  to.sin_port = htons(b->ppNetMgr->ownPort);
  ASSERT_EQ(sendto(raw, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            ssize_t(big.size()));
  for (int i = 0; i < 500 && __atomic_load_n(&b->ppNetMgr->oversized, __ATOMIC_RELAXED) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(__atomic_load_n(&b->ppNetMgr->oversized, __ATOMIC_RELAXED), 1u);
  pthread_kill(b->netMgr->thread, SIGUSR2);
  pthread_kill(b->ppNetMgr->thread, SIGUSR2);
  close(raw);
  ASSERT_GT(sendText(a, "after"), 0);
  EXPECT_EQ(readTexts(b, 1), std::vector<std::string>{"after"});
  EXPECT_EQ(fenl_shutdown(a, &err), 0);
  EXPECT_EQ(fenl_shutdown(b, &err), 0);
  sigaction(SIGUSR2, &old, nullptr);
}

TEST(FenlInterfaces, SelectionByIndexAddressAndHostName) {
  char *why = nullptr;
  // The first IPv4 entry of the list is "0".
  struct ifaddrs *list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  uint32_t first = 0, loFlags = 0;
  bool haveFirst = false;
  for (struct ifaddrs *i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t a = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
    if (!haveFirst) first = a, haveFirst = true;
    if (a == loopback()) loFlags = i->ifa_flags;
  }
  freeifaddrs(list);
  ASSERT_TRUE(haveFirst);
  EXPECT_EQ(fenlGetInterfaces("0", &why), first);
  free(why);
  EXPECT_EQ(fenlGetInterfaces("127.0.0.1", &why), loopback());
  free(why);
  EXPECT_EQ(fenlGetInterfaces("localhost", &why), loopback());
  free(why);
  EXPECT_EQ(fenlGetInterfaces("no-such-host.invalid", &why), 0u);
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(
      std::string(why).rfind("Network alias , hostname or IP address (no-such-host.invalid, 0)"
                             " could not be resolved\n Available interfaces are: \n",
                             0),
      0u);
  free(why);
  ErrorInfo ei;
  ASSERT_TRUE(ErrorInfo_init(&ei));
  if (!(loFlags & IFF_MULTICAST)) {
    EXPECT_EQ(NetMgr_setMulticastInterface("127.0.0.1", &ei), 0u);
    EXPECT_NE(std::string(ei.text).find(
                  "NetMgr_setMulticastInterface: The config option.ipMultInterface 127.0.0.1 "
                  "(127.0.0.1), does not have IP multicast enabled."),
              std::string::npos)
        << ei.text;
    EXPECT_EQ(ei.code, 2u);
  }
  ErrorInfo_destroy(&ei);
}

TEST(FenlInterfaces, NetworkNumbers) {
  struct Case {
    const char *text;
    int ok;
    uint32_t value;
  } const cases[] = {
      {"127", 1, 127u},
      {"10.1", 1, 0x0A01u},
      {"0x7f", 1, 0x7Fu},
      {"0X0a.0x1", 1, 0x0A01u},
      {"010", 1, 8u},
      {"0", 1, 0u},
      {"1.2.3.4", 1, 0x01020304u},
      {"10 \t", 1, 10u},
      {"1.2.3.4.5", 0, 0},
      {"256", 0, 0},
      {"08", 0, 0},
      {"0x", 0, 0},
      {"", 0, 0},
      {"1..2", 0, 0},
      {"10x", 0, 0},
  };
  for (const Case &k : cases) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(fenlCW_parseNetwork(k.text, &v), k.ok) << k.text;
    if (k.ok) EXPECT_EQ(v, k.value) << k.text;
  }
}

// A network name or alias of the networks file selects the interface on
// that network; the first line that names it wins.
TEST(FenlInterfaces, SelectionByNetworkName) {
  const std::string path = "/tmp/fenl-networks-" + std::to_string(getpid());
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(
      "# test networks\n"
      "loopnet\t127\tlocalnet # the loopback network\n"
      "loopnet 10.99\n"
      "faraway 10.250.77 far\n",
      f);
  fclose(f);
  fenlCW_setNetworksFile(path.c_str());
  char *why = nullptr;
  EXPECT_EQ(fenlGetInterfaces("loopnet", &why), loopback());
  free(why);
  EXPECT_EQ(fenlGetInterfaces("localnet", &why), loopback());
  free(why);
  EXPECT_EQ(fenlGetInterfaces("far", &why), 0u);
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(std::string(why).rfind("Network alias , hostname or IP address (far, " +
                                       std::to_string(htonl(0x0AFA4D00u)) + ") could not",
                                   0),
            0u)
      << why;
  free(why);
  fenlCW_setNetworksFile(nullptr);
  unlink(path.c_str());
}

// ---- control port ----

int ctlConnect(uint16_t port, uint32_t address = htonl(INADDR_LOOPBACK)) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends the record in the given number of pieces and reads the answer.
bool ctlCall(uint16_t port, fenlCW_CtlMsg &m, int pieces = 1) {
  int fd = ctlConnect(port);
  if (fd < 0) return false;
  const auto *p = reinterpret_cast<const uint8_t *>(&m);
  const size_t step = sizeof m / size_t(pieces);
  for (size_t off = 0; off < sizeof m;) {
    const size_t n = off + step > sizeof m || pieces == 1 ? sizeof m - off : step;
    if (send(fd, p + off, n, MSG_NOSIGNAL) != ssize_t(n)) break;
    off += n;
    if (off < sizeof m) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  size_t got = 0;
  auto *q = reinterpret_cast<uint8_t *>(&m);
  while (got < sizeof m) {
    ssize_t r = recv(fd, q + got, sizeof m - got, 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fd);
  return got == sizeof m;
}

struct CtlFixture {
  FenlContext *c = nullptr;
  uint16_t port = 0;
  explicit CtlFixture(int32_t logLevel = -1, const char *logFile = nullptr,
                      uint32_t recordLimitMs = 300) {
    const uint16_t p = freePort();
    c = loopContext(p, p, testGroup(4), 7);
    port = freePort(SOCK_STREAM);
    c->cfg2.ctlPort = port;
    c->cfg2.logLevel = logLevel;
    if (logFile) snprintf(c->cfg2.logFile, sizeof c->cfg2.logFile, "%s", logFile);
    c->ctlStartPauseMs = 0;
    c->ctlRecordLimitMs = recordLimitMs;
    fenl_Error err{};
    EXPECT_EQ(fenl_open(c, nullptr, nullptr, nullptr, &err), 0) << err.text;
    for (int i = 0;
         i < 500 && c->userCtrl && !__atomic_load_n(&c->userCtrl->ready, __ATOMIC_ACQUIRE); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~CtlFixture() {
    fenl_Error err{};
    fenl_shutdown(c, &err);
  }
};

TEST(FenlControlPort, ServesLocalCommands) {
  CtlFixture f;
  ASSERT_NE(f.c->userCtrl, nullptr);
  ASSERT_EQ(f.c->userCtrl->port, f.port);
  fenlCW_CtlMsg m{};
  m.command = 3;
  ASSERT_TRUE(ctlCall(f.port, m));
  uint32_t v;
  memcpy(&v, m.data, 4);
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(v, uint32_t(getpid()));
  // 13 on the port: status 0 and the data as sent.
  m = fenlCW_CtlMsg{};
  m.command = 13;
  m.status = 9;
  m.data[0] = 0x41;
  ASSERT_TRUE(ctlCall(f.port, m));
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(m.data[0], 0x41);
  EXPECT_EQ(m.data[1], 0);
  m = fenlCW_CtlMsg{};
  m.command = 14;
  ASSERT_TRUE(ctlCall(f.port, m));
  fenlCW_CtlMsg direct{};
  direct.command = 14;
  fenl_control(f.c, &direct);
  EXPECT_EQ(m.status, 0u);
  // The pool's counters move with the engine's own packets (heartbeats)
  // between the two calls; its size and limits do not.
  uint32_t viaPort[16], viaCall[16];
  memcpy(viaPort, m.data, sizeof viaPort);
  memcpy(viaCall, direct.data, sizeof viaCall);
  for (int i : {0, 12, 13, 14, 15}) EXPECT_EQ(viaPort[i], viaCall[i]) << i;
  EXPECT_NE(viaPort[0], 0u);
  m = fenlCW_CtlMsg{};
  m.command = 22;
  ASSERT_TRUE(ctlCall(f.port, m));
  uint32_t sizes[2];
  memcpy(sizes, m.data, 8);
  EXPECT_EQ(sizes[0], 256u * 1024u);
  EXPECT_EQ(sizes[1], 256u * 1024u);
  m = fenlCW_CtlMsg{};
  m.command = 23;
  ASSERT_TRUE(ctlCall(f.port, m));
  uint32_t st[6];
  memcpy(st, m.data, sizeof st);
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(st[0], 0u);     // times blocked
  EXPECT_EQ(st[1], 0u);     // times released
  EXPECT_EQ(st[2], 1000u);  // free records
  EXPECT_EQ(st[3], 200000u);
  EXPECT_EQ(st[4], 0u);
  EXPECT_EQ(st[5], 0u);  // queued
  // The log was built with level -1: the level cannot change.
  m = fenlCW_CtlMsg{};
  m.command = 24;
  const int32_t level = 3;
  memcpy(m.data, &level, 4);
  ASSERT_TRUE(ctlCall(f.port, m));
  EXPECT_EQ(m.status, 5u);
  // An engine command: the node id.
  m = fenlCW_CtlMsg{};
  m.command = 4;
  ASSERT_TRUE(ctlCall(f.port, m));
  memcpy(&v, m.data, 4);
  EXPECT_EQ(v, 7u);
}

TEST(FenlControlPort, LogLevelChange) {
  const std::string path = "/tmp/fenl-ctl-" + std::to_string(getpid()) + ".log";
  {
    CtlFixture f(1, path.c_str());
    ASSERT_NE(fenl_Log_global(), nullptr);
    fenlCW_CtlMsg m{};
    m.command = 24;
    const int32_t level = 3;
    memcpy(m.data, &level, 4);
    ASSERT_TRUE(ctlCall(f.port, m));
    EXPECT_EQ(m.status, 0u);
    EXPECT_EQ(fenl_Log_getLevel(fenl_Log_global()), 3);
    EXPECT_EQ(f.c->cfg2.logLevel, 3);
  }
  EXPECT_EQ(fenl_Log_global(), nullptr);  // the last context freed it
  unlink(path.c_str());
  unlink((path + ".old").c_str());
}

TEST(FenlControlPort, WholeRecordInPiecesServedOnceAndPartialRecordClosedUnserved) {
  CtlFixture f;
  ASSERT_NE(f.c->userCtrl, nullptr);
  fenlCW_CtlMsg m{};
  m.command = 3;
  ASSERT_TRUE(ctlCall(f.port, m, 3));
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(__atomic_load_n(&f.c->userCtrl->served, __ATOMIC_RELAXED), 1u);
  // Half a record: the connection is closed unanswered at the time limit.
  int fd = ctlConnect(f.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, &m, 300, MSG_NOSIGNAL), 300);
  const auto t0 = std::chrono::steady_clock::now();
  char b;
  EXPECT_EQ(recv(fd, &b, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // closed, not left open
  close(fd);
  EXPECT_EQ(__atomic_load_n(&f.c->userCtrl->unserved, __ATOMIC_RELAXED), 1u);
  EXPECT_EQ(__atomic_load_n(&f.c->userCtrl->served, __ATOMIC_RELAXED), 1u);
  // The port still serves.
  m = fenlCW_CtlMsg{};
  m.command = 3;
  ASSERT_TRUE(ctlCall(f.port, m));
  EXPECT_EQ(m.status, 0u);
}

// The control port is on 127.0.0.1, which every local user reaches: only a
// client of this process's user, or root, is served; another user's
// connection is closed unread (its command never runs). The socket owner
// comes from the system's socket tables. The clients below write their
// record in two parts with a program started between them, which a busy
// host may hold apart past a short record limit: the limit is long (no case
// waits for it).
TEST(FenlControlPort, ServesOnlyThisUserOrRoot) {
  CtlFixture f(-1, nullptr, 30000);
  ASSERT_NE(f.c->userCtrl, nullptr);
  {
    int fd = ctlConnect(f.port);
    ASSERT_GE(fd, 0);
    sockaddr_in self{}, peer{};
    socklen_t a = sizeof self, b = sizeof peer;
    getsockname(fd, reinterpret_cast<sockaddr *>(&self), &a);
    getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &b);
    EXPECT_EQ(fenlCW_tcpSocketOwner(self.sin_addr.s_addr, self.sin_port, peer.sin_addr.s_addr,
                                    peer.sin_port),
              long(geteuid()));
    EXPECT_EQ(fenlCW_tcpSocketOwner(self.sin_addr.s_addr, self.sin_port, peer.sin_addr.s_addr,
                                    htons(uint16_t(ntohs(peer.sin_port) + 1))),
              -1);
    close(fd);
  }
  if (geteuid() != 0 || system("setpriv --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv to run a client as another user";
  // Command 3 (process id) as a record of 672 bytes; the answer's length.
  const std::string client = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(f.port) +
                             " && { printf \"\\003\"; head -c 671 /dev/zero; } >&3 2>/dev/null; "
                             "timeout 5 cat <&3 2>/dev/null | wc -c'";
  auto answered = [&](const std::string &prefix) {
    FILE *p = popen((prefix + client).c_str(), "r");
    if (!p) return -1L;
    long n = -1;
    if (fscanf(p, "%ld", &n) != 1) n = -1;
    pclose(p);
    return n;
  };
  // The probe above closed its connection at once: when the port got to it
  // after the close, its remains were refused too, else it was closed
  // unserved; count from once it is one or the other (a busy host may get
  // to it late).
  const auto refused = [&] { return __atomic_load_n(&f.c->userCtrl->refused, __ATOMIC_RELAXED); };
  const auto unserved = [&] { return __atomic_load_n(&f.c->userCtrl->unserved, __ATOMIC_RELAXED); };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (refused() + unserved() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(refused() + unserved(), 1u) << "the probe's connection was not taken";
  const auto refusedBefore = refused();
  EXPECT_EQ(answered("setpriv --reuid=65534 --regid=65534 --clear-groups "), 0L);
  EXPECT_EQ(refused(), refusedBefore + 1);
  EXPECT_EQ(__atomic_load_n(&f.c->userCtrl->served, __ATOMIC_RELAXED), 0u);
  EXPECT_EQ(answered(""), long(sizeof(fenlCW_CtlMsg)));
  EXPECT_EQ(__atomic_load_n(&f.c->userCtrl->served, __ATOMIC_RELAXED), 1u);
}

// A client of another user that sends a record and closes at once leaves
// only its socket's remains (FIN_WAIT2, listed with uid 0 and no inode)
// when the port gets to it: they name no user, least of all root, so the
// client is not served as root.
TEST(FenlControlPort, AClosedClientOfAnotherUserIsNotTakenForRoot) {
  if (geteuid() != 0 || system("setpriv --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv to run a client as another user";
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
  const std::string client = "setpriv --reuid=65534 --regid=65534 --clear-groups bash -c "
                             "'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(a.sin_port)) +
                             " && head -c 672 /dev/zero >&3' 2>/dev/null";
  ASSERT_EQ(system(client.c_str()), 0);
  int c = accept(listener, nullptr, nullptr);
  ASSERT_GE(c, 0);
  sockaddr_in self{}, peer{};
  socklen_t x = sizeof self, y = sizeof peer;
  ASSERT_EQ(getsockname(c, reinterpret_cast<sockaddr *>(&self), &x), 0);
  ASSERT_EQ(getpeername(c, reinterpret_cast<sockaddr *>(&peer), &y), 0);
  EXPECT_EQ(fenlCW_tcpSocketOwner(peer.sin_addr.s_addr, peer.sin_port, self.sin_addr.s_addr,
                                  self.sin_port),
            -1);
  close(c);
  close(listener);
}

// The process has no descriptor left but the one the port accepts its
// client into: the client's user is still found, and the command served.
TEST(FenlControlPort, ServesItsUserWithNoDescriptorLeft) {
  CtlFixture f;
  ASSERT_NE(f.c->userCtrl, nullptr);
  int go[2], result[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(result), 0);
  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    close(go[1]);
    close(result[0]);
    char c = 0;
    if (read(go[0], &c, 1) != 1) _exit(2);
    fenlCW_CtlMsg m{};
    m.command = 3;
    const char served = ctlCall(f.port, m) && m.status == 0 ? 1 : 0;
    _exit(write(result[1], &served, 1) == 1 ? 0 : 3);
  }
  close(go[0]);
  close(result[1]);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit few = was;
  few.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<int> taken;
  for (int fd; (fd = dup(go[1])) >= 0;) taken.push_back(fd);
  const int error = errno;
  close(taken.back());  // the one the port accepts into
  taken.pop_back();
  char served = 0;
  const bool told = write(go[1], "g", 1) == 1 && read(result[0], &served, 1) == 1;
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &was);
  close(go[1]);
  close(result[0]);
  int status = 0;
  waitpid(client, &status, 0);
  EXPECT_EQ(error, EMFILE);
  ASSERT_TRUE(told);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(__atomic_load_n(&f.c->userCtrl->refused, __ATOMIC_RELAXED), 0u);
  EXPECT_EQ(__atomic_load_n(&f.c->userCtrl->served, __ATOMIC_RELAXED), 1u);
}

// Connections are served side by side: clients that connect and send
// nothing (more of them than the port keeps) do not hold up an honest
// command, which is answered long before their time is up.
TEST(FenlControlPort, IdleConnectionsDoNotDelayAnHonestCommand) {
  CtlFixture f(-1, nullptr, 30000);
  ASSERT_NE(f.c->userCtrl, nullptr);
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    int fd = ctlConnect(f.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  fenlCW_CtlMsg m{};
  m.command = 3;
  ASSERT_TRUE(ctlCall(f.port, m));
  EXPECT_EQ(m.status, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));  // half their limit
  for (int fd : idle) close(fd);
}

TEST(FenlControlPort, ListensOnLoopbackOnly) {
  CtlFixture f;
  struct ifaddrs *list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  uint32_t other = 0;
  for (struct ifaddrs *i = list; i && !other; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
        (ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr) >> 24) != 127)
      other = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
  freeifaddrs(list);
  if (!other) GTEST_SKIP() << "no address outside the loopback network";
  EXPECT_EQ(ctlConnect(f.port, other), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(FenlControlPort, ControlPortZeroStartsNoThread) {
  const uint16_t p = freePort();
  FenlContext *c = loopContext(p, p, testGroup(5), 1);
  c->cfg2.ctlPort = 0;
  fenl_Error err{};
  ASSERT_EQ(fenl_open(c, nullptr, nullptr, nullptr, &err), 0);
  EXPECT_EQ(c->userCtrl, nullptr);
  EXPECT_EQ(fenl_shutdown(c, &err), 0);
}

// ---- hand-over ----

TEST(FenlHandOver, WithoutTheThreadSendsOnTheCallersThread) {
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(6);
  FenlContext *a = loopContext(recvPort, freePort(), group, 1);
  FenlContext *b = loopContext(recvPort, freePort(), group, 2);
  a->cfg.useUserToEngineThr = 0;
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0);
  ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0);
  allowAll(b);
  EXPECT_EQ(a->userToEngine->threadStarted, 0u);
  ASSERT_GT(sendText(a, "direct"), 0);
  EXPECT_EQ(queued(a), 0u);
  EXPECT_EQ(readTexts(b, 1), std::vector<std::string>{"direct"});
  EXPECT_EQ(fenl_shutdown(a, &err), 0);
  EXPECT_EQ(fenl_shutdown(b, &err), 0);
}

std::atomic<bool> g_holdThread{false};
void holdHook(void *) {
  while (g_holdThread) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// With room for five records and a resume mark of two, a sixth sender waits
// until the thread has brought the queue below the mark.
TEST(FenlHandOver, BlockedSenderReleasedAtTheResumeMark) {
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(7);
  FenlContext *a = loopContext(recvPort, freePort(), group, 1);
  FenlContext *b = loopContext(recvPort, freePort(), group, 2);
  a->handOverMax = 5;
  a->handOverResume = 2;
  g_holdThread = true;
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, holdHook, nullptr, &err), 0);
  ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0);
  allowAll(b);
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back("m" + std::to_string(i));
    ASSERT_GT(sendText(a, sent.back()), 0);
  }
  EXPECT_EQ(queued(a), 5u);
  std::atomic<bool> done{false};
  sent.push_back("m5");
  std::thread sender([&] {
    sendText(a, "m5");
    done = true;
  });
  // Counted once it waits: a busy host may start the sender late.
  fenlCW_CtlMsg m{};
  uint32_t st[6] = {};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done.load() && std::chrono::steady_clock::now() < until) {
    fenlCW_UserToEngineThr_stats(a->userToEngine, &m);
    memcpy(st, m.data, sizeof st);
    if (st[0] != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(done.load());
  EXPECT_EQ(st[0], 1u);
  EXPECT_EQ(st[1], 0u);
  g_holdThread = false;
  sender.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(readTexts(b, sent.size()), sent);
  fenlCW_UserToEngineThr_stats(a->userToEngine, &m);
  memcpy(st, m.data, sizeof st);
  EXPECT_EQ(st[0], 1u);
  EXPECT_EQ(st[1], 1u);
  EXPECT_EQ(fenl_shutdown(a, &err), 0);
  EXPECT_EQ(fenl_shutdown(b, &err), 0);
}

// Delivered in order, each at most once: what is missing from the sent
// list is reported by a loss status.
void expectAllOrLossReported(const std::vector<std::string> &got,
                             const std::vector<std::string> &sent,
                             const std::vector<uint32_t> &codes) {
  size_t next = 0;
  for (const std::string &g : got) {
    while (next < sent.size() && sent[next] != g) ++next;
    ASSERT_LT(next, sent.size()) << "out of order, repeated or not of this run: " << g;
    ++next;
  }
  if (got.size() < sent.size()) {
    const bool reported =
        std::find(codes.begin(), codes.end(), uint32_t(FENL_BC_MISSEDMSGS)) != codes.end() ||
        std::find(codes.begin(), codes.end(), uint32_t(FENL_INCMPLT_MSG)) != codes.end();
    EXPECT_TRUE(reported) << got.size() << " of " << sent.size() << " without a loss status";
  }
}

// The shim clock stands still at one second for the scope.
struct FrozenClock {
  explicit FrozenClock(uint32_t s) { fenlCW_setTestSeconds(s); }
  ~FrozenClock() { fenlCW_setTestSeconds(0); }
};

// A writer closed and opened again on the same ports within one second: the
// reader sees a restart and gets the new run's messages from its first on,
// not dropped as old numbers of the run before.
TEST(FenlContext, WriterReopenedWithinTheSameSecondIsHeardFromItsFirstMessage) {
  FrozenClock clock(uint32_t(time(nullptr)));
  const uint16_t recvPort = freePort(), writerPort = freePort();
  const uint32_t group = testGroup(9);
  FenlContext *b = loopContext(recvPort, freePort(), group, 2);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0) << err.text;
  allowAll(b);
  for (const char *run : {"first", "second", "third"}) {
    FenlContext *a = loopContext(recvPort, writerPort, group, 1);
    a->startWaitMs = 10;  // the clock stands still: no use waiting for it
    ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
      sent.push_back(std::string(run) + " run, message " + std::to_string(i));
      ASSERT_GT(sendText(a, sent.back()), 0);
    }
    std::vector<uint32_t> codes;
    const std::vector<std::string> got = readTexts(b, sent.size(), nullptr, &codes);
    SCOPED_TRACE(run);
    expectAllOrLossReported(got, sent, codes);
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(fenl_shutdown(a, &err), 0) << err.text;
  }
  EXPECT_EQ(fenl_shutdown(b, &err), 0) << err.text;
}

std::atomic<fenlCW_UserToEngineThr *> g_heldUntilClose{nullptr};
// Holds the hand-over thread from its start until its exit is flagged (at
// most 30 s).
void holdUntilClose(void *) {
  for (int i = 0; i < 15000; ++i) {
    fenlCW_UserToEngineThr *t = g_heldUntilClose.load();
    if (t && __atomic_load_n(&t->exitFlag, __ATOMIC_ACQUIRE)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Messages written just before a close and still with the hand-over thread
// when the close begins reach the reader: a write that returned success is
// not dropped by the close.
TEST(FenlHandOver, CloseSendsWhatTheThreadStillHolds) {
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(10);
  FenlContext *a = loopContext(recvPort, freePort(), group, 1);
  FenlContext *b = loopContext(recvPort, freePort(), group, 2);
  g_heldUntilClose = nullptr;
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, holdUntilClose, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0) << err.text;
  allowAll(b);
  g_heldUntilClose = a->userToEngine;
  const std::vector<std::string> sent = {"last", "words", "before close"};
  for (const std::string &s : sent) ASSERT_GT(sendText(a, s), 0);
  EXPECT_EQ(queued(a), 3u);
  EXPECT_EQ(fenl_shutdown(a, &err), 0) << err.text;
  EXPECT_EQ(readTexts(b, sent.size()), sent);
  EXPECT_EQ(fenl_shutdown(b, &err), 0) << err.text;
}

// Workers sending on clones while another thread shuts their parent down:
// each send either went out or fails (the clone lost its engine); none
// touches what the shutdown frees, none waits for good.

// A sender waiting for room in the clone's full hand-over when the parent
// shuts down gives up with an error; what was queued before still goes out.
TEST(FenlCloneOfAClosingParent, SenderWaitingForRoomFails) {
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(13);
  FenlContext *a = loopContext(recvPort, freePort(), group, 1);
  FenlContext *b = loopContext(recvPort, freePort(), group, 2);
  a->handOverMax = 5;  // clones take the parent's limits and hooks
  a->handOverResume = 2;
  g_heldUntilClose = nullptr;
  fenl_Error err{};
  ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0) << err.text;
  allowAll(b);
  a->userHook = holdUntilClose;  // only the clone's hand-over thread is held
  FenlContext *c = fenl_openClone(a, &err);
  ASSERT_NE(c, nullptr) << err.text;
  g_heldUntilClose = c->userToEngine;
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back("queued " + std::to_string(i));
    ASSERT_GT(sendText(c, sent.back()), 0);
  }
  std::atomic<int32_t> result{0};
  std::thread sender([&] { result = sendText(c, "waits for room"); });
  fenlCW_CtlMsg m{};
  uint32_t st[6] = {};
  for (int i = 0; i < 10000 && st[0] == 0 && result.load() == 0; ++i) {
    fenlCW_UserToEngineThr_stats(c->userToEngine, &m);
    memcpy(st, m.data, sizeof st);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(st[0], 1u) << "the sender never waited";
  EXPECT_EQ(fenl_shutdown(a, &err), 0) << err.text;
  sender.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(readTexts(b, sent.size()), sent);
  EXPECT_EQ(sendText(c, "after"), -1);
  EXPECT_EQ(fenl_closeClone(c, &err), 0);
  g_heldUntilClose = nullptr;
  EXPECT_EQ(fenl_shutdown(b, &err), 0) << err.text;
}

// A worker sending on a clone as fast as it can, the parent shut down after
// a different number of its messages each round (the hand-over small, so
// that it is full at times): the worker's sends fail from some point on and
// it ends.
TEST(FenlCloneOfAClosingParent, SenderInALoopEndsWithAnError) {
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(14);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    FenlContext *a = loopContext(recvPort, freePort(), group, 1);
    a->handOverMax = 4;
    a->handOverResume = 2;
    fenl_Error err{};
    ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
    FenlContext *c = fenl_openClone(a, &err);
    ASSERT_NE(c, nullptr) << err.text;
    std::atomic<int> n{0};
    std::thread sender([&] {
      while (sendText(c, "message " + std::to_string(n.load())) > 0) ++n;
    });
    const int before = (round % 6) * (round % 6) * 3;
    for (int i = 0; i < 10000 && n.load() < before; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(fenl_shutdown(a, &err), 0) << err.text;
    sender.join();
    EXPECT_EQ(sendText(c, "after"), -1);
    EXPECT_EQ(fenl_closeClone(c, &err), 0);
  }
}

// A worker making one kind of call on a clone over and over while the
// parent shuts down, after a different number of its calls each round: none
// touches what the shutdown frees, each ends, and on the orphan the calls
// that can fail do. The sub-channel row keeps one sub-channel open across
// the shutdown and destroys it afterwards.
TEST(FenlCloneOfAClosingParent, EachCallKindRacingTheShutdown) {
  struct Row {
    const char *name;
    // Makes the call once: true when it reported a failure.
    std::function<bool(FenlContext *)> call;
    bool failsOnOrphan;
  };
  const Row rows[] = {
      {"send", [](FenlContext *c) { return sendText(c, "racing") < 0; }, true},
      {"read",
       [](FenlContext *c) {
         fenl_Error err{};
         fenlCW_NativePkt *pk[8];
         const uint32_t n = fenl_read(c, pk, 8, &err);
         for (uint32_t k = 0; k < n; ++k) fenl_releasePacket(c, pk[k], &err);
         return false;
       },
       false},
      {"next message",
       [](FenlContext *c) {
         fenl_Error err{};
         fenlCW_NativePkt pkt{};
         return fenl_nextMessage(c, &pkt, &err) != 0;
       },
       false},
      {"control", [](FenlContext *c) { return engineStat(c, 0) == ~0u; }, false},
      {"stats",
       [](FenlContext *c) {
         fenl_Error err{};
         uint8_t out[64];
         return fenl_getStats(c, out, &err) != 0;
       },
       false},
      {"callback",
       [](FenlContext *c) {
         fenl_Error err{};
         return fenl_setCallback(c, nullptr, nullptr, &err) != 0;
       },
       true},
      {"hash numbers",
       [](FenlContext *c) {
         fenl_Error err{};
         const bool failed = fenl_registerHashNumber(c, 7, &err) != 0;
         return fenl_deregisterHashNumber(c, 7, &err) != 0 || failed;
       },
       true},
      {"clone of the clone",
       [](FenlContext *c) {
         fenl_Error err{};
         FenlContext *d = fenl_openClone(c, &err);
         if (!d) return true;
         fenl_closeClone(d, &err);
         return false;
       },
       true},
      {"sub-channel",
       [](FenlContext *c) {
         fenl_Error err{};
         fenlCW_UniChan *u = fenl_openUniChan(c, nullptr, nullptr);
         if (!u) return true;
         fenl_destroyUniChan(nullptr, u, &err);
         return false;
       },
       true},
  };
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(15);
  for (const Row &row : rows) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(std::string(row.name) + " round " + std::to_string(round));
      FenlContext *a = loopContext(recvPort, freePortAndNext(recvPort), group, 1);
      fenl_Error err{};
      ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
      FenlContext *c = fenl_openClone(a, &err);
      ASSERT_NE(c, nullptr) << err.text;
      fenlCW_UniChan *held = fenl_openUniChan(c, nullptr, nullptr);
      ASSERT_NE(held, nullptr);
      std::atomic<int> n{0};
      std::atomic<bool> stop{false};
      std::thread worker([&] {
        while (!stop.load()) {
          row.call(c);
          ++n;
        }
      });
      const int before = (round % 4) * (round % 4) * 4;
      for (int i = 0; i < 10000 && n.load() < before; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      EXPECT_EQ(fenl_shutdown(a, &err), 0) << err.text;
      stop = true;
      worker.join();
      if (row.failsOnOrphan) EXPECT_TRUE(row.call(c));
      EXPECT_EQ(fenl_destroyUniChan(nullptr, held, &err), 0) << err.text;
      EXPECT_EQ(fenl_closeClone(c, &err), 0);
    }
  }
}

// Threads closing clones (each its own, one a clone of a clone) while
// another thread shuts their parent down, at a different moment each round:
// every close frees its clone once, none touches what the shutdown frees.
TEST(FenlCloneOfAClosingParent, ClosesRacingTheShutdown) {
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(16);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    FenlContext *a = loopContext(recvPort, freePort(), group, 1);
    fenl_Error err{};
    ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
    std::vector<FenlContext *> clones;
    for (int i = 0; i < 2; ++i) {
      clones.push_back(fenl_openClone(a, &err));
      ASSERT_NE(clones.back(), nullptr) << err.text;
    }
    clones.push_back(fenl_openClone(clones[0], &err));
    ASSERT_NE(clones.back(), nullptr) << err.text;
    std::atomic<int> ready{0};
    std::vector<std::thread> closers;
    for (size_t i = 0; i < clones.size(); ++i)
      closers.emplace_back([&, i] {
        ++ready;
        for (int k = 0; k < int(i + round) % 5 * 40; ++k) std::this_thread::yield();
        fenl_Error e{};
        EXPECT_EQ(fenl_closeClone(clones[i], &e), 0);
      });
    while (ready.load() < int(clones.size())) std::this_thread::yield();
    EXPECT_EQ(fenl_shutdown(a, &err), 0) << err.text;
    for (std::thread &t : closers) t.join();
  }
}

// A thread destroying a clone's sub-channel while another thread shuts the
// clone's parent down, at a different moment each round: the sub-channel's
// parts are destroyed once, and none after the engine has gone.
TEST(FenlCloneOfAClosingParent, SubChannelDestroysRacingTheShutdown) {
  const uint16_t recvPort = freePort();
  const uint32_t group = testGroup(17);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    FenlContext *a = loopContext(recvPort, freePortAndNext(recvPort), group, 1);
    fenl_Error err{};
    ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
    FenlContext *c = fenl_openClone(a, &err);
    ASSERT_NE(c, nullptr) << err.text;
    // One: a context's sub-channels each take the port after its own.
    std::vector<fenlCW_UniChan *> subs{fenl_openUniChan(c, nullptr, nullptr)};
    ASSERT_NE(subs.back(), nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> destroyers;
    for (size_t i = 0; i < subs.size(); ++i)
      destroyers.emplace_back([&, i] {
        ++ready;
        for (int k = 0; k < int(i + round) % 5 * 40; ++k) std::this_thread::yield();
        fenl_Error e{};
        fenl_destroyUniChan(nullptr, subs[i], &e);
      });
    while (ready.load() < int(subs.size())) std::this_thread::yield();
    EXPECT_EQ(fenl_shutdown(a, &err), 0) << err.text;
    for (std::thread &t : destroyers) t.join();
    EXPECT_EQ(fenl_closeClone(c, &err), 0);
  }
}

// Start times under one key: each after the last handed out, at most
// FENLCW_START_LEAD seconds ahead of a clock that moves (none), the clock's own
// once it has passed them; keys apart from each other.
// Keys of their own for each run of a test (the starts handed out stay for
// the process); not a mode a context has.
uint32_t freshKey() {
  static std::atomic<uint32_t> next{0};
  return (7u << 16) | next++;
}

TEST(FenlStartTime, EachAfterTheLastOfItsKey) {
  const uint32_t t0 = 1700000000u;
  FrozenClock clock(t0);
  const uint32_t k1 = freshKey(), k2 = freshKey();
  struct Case {
    int32_t clock;  // from t0
    uint32_t key;
    uint32_t waitMs;
    int32_t start;  // from t0
  } cases[] = {
      {0, k1, 0, 0},       // the clock's second
      {0, k1, 0, 1},       // reopened within it
      {0, k1, 0, 2},       //
      {0, k2, 0, 0},       // another port: its own
      {0, k1, 0, 3},       // a clock that stands still: still later, once the wait is up
      {-100, k1, 20000, 4},  // a clock set back: later at once (no wait it cannot end)
      {50, k1, 20000, 50},   // the clock past the last
      {50, k2, 0, 50},
  };
  for (const Case &c : cases) {
    fenlCW_setTestSeconds(t0 + uint32_t(c.clock));
    EXPECT_EQ(int32_t(fenlCW_takeStartTime(c.key, c.waitMs) - t0), c.start)
        << "clock " << c.clock << " key " << c.key;
  }
  // Past the lead an open waits for the clock to move on.
  const uint32_t k3 = freshKey();
  fenlCW_setTestSeconds(t0);
  for (uint32_t i = 0; i <= FENLCW_START_LEAD; ++i) EXPECT_EQ(fenlCW_takeStartTime(k3, 0), t0 + i);
  const uint32_t waitsBefore = fenlCW_startWaits();
  uint32_t start = 0;
  std::thread opener([&] { start = fenlCW_takeStartTime(k3, 20000); });
  for (int i = 0; i < 10000 && fenlCW_startWaits() == waitsBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(fenlCW_startWaits(), waitsBefore + 1);
  fenlCW_setTestSeconds(t0 + 1);
  opener.join();
  EXPECT_EQ(start, t0 + FENLCW_START_LEAD + 1);
}

// Another process of the host that opens on the same key within the same
// second gets a later start than the one handed out there: from the host's
// record, at once; without a record it may use (a folder others may write
// to), the second after the clock's, waited for.
TEST(FenlStartTime, AnotherProcessInTheSameSecondGetsALaterStart) {
  const uint32_t t0 = 1700002000u;
  struct Case {
    const char *name;
    mode_t folderMode;
    int32_t clock;          // this process's clock, from t0
    uint32_t other, start;  // from t0: the other process's, then this one's
    uint32_t waits;         // for the clock, in this process
  } cases[] = {
      {"the host's record", 0700, 0, 0, 1, 1},
      // Later than the other's start at once: no wait for a clock so far behind.
      {"the host's record, this clock set back", 0700, -100, 0, 1, 0},
      // Each takes the second after the clock's (which stands still here).
      {"a record others may write", 0777, 0, 1, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = g_testStartRecords.dir + "/" + std::to_string(c.folderMode);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.folderMode), 0);
    fenlCW_setStartRecordDir(dir.c_str());
    FrozenClock clock(t0);
    const uint32_t key = freshKey();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const uint32_t start = fenlCW_takeStartTime(key, 0);
      _exit(write(fds[1], &start, sizeof start) == ssize_t(sizeof start) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    uint32_t other = 0;
    EXPECT_EQ(read(fds[0], &other, sizeof other), ssize_t(sizeof other));
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    close(fds[0]);
    close(fds[1]);
    const uint32_t waitsBefore = fenlCW_startWaits();
    fenlCW_setTestSeconds(t0 + uint32_t(c.clock));
    const uint32_t start = fenlCW_takeStartTime(key, 50);
    EXPECT_EQ(other, t0 + c.other);
    EXPECT_EQ(start, t0 + c.start);
    // Just ahead of the clock: waited for, up to the limit.
    EXPECT_EQ(fenlCW_startWaits() - waitsBefore, c.waits);
    fenlCW_setStartRecordDir(g_testStartRecords.dir.c_str());
    chmod(dir.c_str(), 0700);
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir.c_str());
  }
}

// Opens that race on one port each get a start of their own.
TEST(FenlStartTime, RacingTakersGetDistinctStarts) {
  const uint32_t t0 = 1700001000u;
  FrozenClock clock(t0);
  const uint32_t key = freshKey();
  std::vector<uint32_t> starts(8);
  std::vector<std::thread> takers;
  for (size_t i = 0; i < starts.size(); ++i)
    takers.emplace_back([&, i] { starts[i] = fenlCW_takeStartTime(key, 0); });
  for (std::thread &t : takers) t.join();
  const std::set<uint32_t> distinct(starts.begin(), starts.end());
  EXPECT_EQ(distinct.size(), starts.size());
  EXPECT_EQ(*distinct.begin(), t0);
  EXPECT_EQ(*distinct.rbegin(), t0 + uint32_t(starts.size()) - 1);
}

// A writer on one port in a process of its own (forked before the test opens
// anything), told by a pipe when to run and at which second its clock
// stands; it opens, sends 40 messages and closes runs times. Whenever an
// open waits for the clock, the clock moves on one second. Its clock's
// second at the end goes back through the other pipe.
pid_t forkWriter(int goFd, int doneFd, uint16_t recvPort, uint16_t writerPort, uint32_t group,
                 int runs, const char *name) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  uint32_t seconds = 0;
  if (read(goFd, &seconds, sizeof seconds) != sizeof seconds) _exit(10);
  fenlCW_setTestSeconds(seconds);
  std::atomic<bool> done{false};
  std::thread clock([&] {
    for (uint32_t waits = fenlCW_startWaits(); !done; std::this_thread::sleep_for(
                                                      std::chrono::milliseconds(2)))
      if (fenlCW_startWaits() != waits) {
        waits = fenlCW_startWaits();
        fenlCW_setTestSeconds(fenlCW_timeSeconds() + 1);
      }
  });
  int rc = 0;
  for (int r = 0; r < runs && rc == 0; ++r) {
    FenlContext *a = loopContext(recvPort, writerPort, group, 1);
    fenl_Error err{};
    if (fenl_open(a, nullptr, nullptr, nullptr, &err) != 0) {
      rc = 11;
      break;
    }
    for (int i = 0; i < 40 && rc == 0; ++i)
      if (sendText(a, std::string(name) + " " + std::to_string(r) + "/" + std::to_string(i)) <= 0)
        rc = 12;
    if (fenl_shutdown(a, &err) != 0) rc = 13;
  }
  done = true;
  clock.join();
  seconds = fenlCW_timeSeconds();
  if (write(doneFd, &seconds, sizeof seconds) != sizeof seconds) _exit(14);
  _exit(rc);
}

// A process that reopened a writer within one second, then another process
// on the same port opened a second later by the clock, or within the same
// second as the first process's last open (a restart): the reader gets the
// new process's messages, or a loss status; its start is not taken for that
// of an earlier run, nor for the same run.
TEST(FenlContext, RestartByAnotherProcessAfterQuickReopensIsHeard) {
  struct Case {
    const char *name;
    int32_t later;  // seconds between the first process's end and the second's open
  } cases[] = {{"a second later", 1},
               {"within the same second", 0},
               {"with its clock set back a minute", -60}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t recvPort = freePort(), writerPort = freePort();
    const uint32_t group = testGroup(11);
    int go1[2], go2[2], done[2];
    ASSERT_EQ(pipe(go1), 0);
    ASSERT_EQ(pipe(go2), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t first = forkWriter(go1[0], done[1], recvPort, writerPort, group, 3, "first");
    const pid_t second = forkWriter(go2[0], done[1], recvPort, writerPort, group, 1, "second");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    FenlContext *b = loopContext(recvPort, freePort(), group, 2);
    fenl_Error err{};
    ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0) << err.text;
    allowAll(b);
    struct Run {
      pid_t pid;
      int go;
      const char *name;
      int runs;
    } runs[] = {{first, go1[1], "first", 3}, {second, go2[1], "second", 1}};
    uint32_t seconds = uint32_t(time(nullptr));
    for (const Run &run : runs) {
      SCOPED_TRACE(run.name);
      ASSERT_EQ(write(run.go, &seconds, sizeof seconds), ssize_t(sizeof seconds));
      int status = -1;
      ASSERT_EQ(waitpid(run.pid, &status, 0), run.pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      ASSERT_EQ(read(done[0], &seconds, sizeof seconds), ssize_t(sizeof seconds));
      seconds += uint32_t(c.later);
      std::vector<std::string> sent;
      for (int r = 0; r < run.runs; ++r)
        for (int i = 0; i < 40; ++i)
          sent.push_back(std::string(run.name) + " " + std::to_string(r) + "/" + std::to_string(i));
      std::vector<uint32_t> codes;
      const std::vector<std::string> got = readTexts(b, sent.size(), nullptr, &codes);
      expectAllOrLossReported(got, sent, codes);
      EXPECT_FALSE(got.empty());
    }
    for (int fd : {go1[0], go1[1], go2[0], go2[1], done[0], done[1]}) close(fd);
    EXPECT_EQ(fenl_shutdown(b, &err), 0) << err.text;
  }
}

// The host's start record attacked. Each case runs its takers in processes
// of their own, forked with the frozen clock of the test.
uint32_t takeInChild(uint32_t key, uint32_t waitMs, const std::function<void()> &before,
                     int *statusOut = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    if (before) before();
    const uint32_t start = fenlCW_takeStartTime(key, waitMs);
    _exit(write(fds[1], &start, sizeof start) == ssize_t(sizeof start) ? 0 : 1);
  }
  close(fds[1]);
  uint32_t start = 0;
  if (read(fds[0], &start, sizeof start) != ssize_t(sizeof start)) start = 0;
  close(fds[0]);
  int status = -1;
  waitpid(pid, &status, 0);
  if (statusOut) *statusOut = status;
  return start;
}

// A record whose first write failed (no room left where the records are
// kept, which any user of the host can bring about in a shared memory
// folder): the next process to open on the key in the same second must not
// get the same start, or its run is taken for the one before.
TEST(FenlStartRecordAttack, AFailedFirstWriteDoesNotHandTheSameStartTwice) {
  const uint32_t t0 = 1700003000u;
  FrozenClock clock(t0);
  const uint32_t key = freshKey();
  const uint32_t first = takeInChild(key, 0, [] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_FSIZE, &rl);  // every write that grows a file fails
  });
  const uint32_t second = takeInChild(key, 0, nullptr);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second) << "two processes of one second got the same start " << first;
}

// Two processes taking starts on one key at once, a thousand rounds each,
// the clock standing still: every start handed out is distinct.
TEST(FenlStartRecordAttack, TwoProcessesAThousandRoundsGetDistinctStarts) {
  const uint32_t t0 = 1700004000u;
  FrozenClock clock(t0);
  const uint32_t key = freshKey();
  enum { kRounds = 1000 };
  int fds[2][2];
  pid_t pids[2];
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(pipe(fds[c]), 0);
    pids[c] = fork();
    if (pids[c] == 0) {
      std::vector<uint32_t> got;
      for (int i = 0; i < kRounds; ++i) got.push_back(fenlCW_takeStartTime(key, 0));
      const size_t n = got.size() * sizeof(uint32_t);
      _exit(write(fds[c][1], got.data(), n) == ssize_t(n) ? 0 : 1);
    }
    close(fds[c][1]);
  }
  std::set<uint32_t> all;
  for (int c = 0; c < 2; ++c) {
    std::vector<uint32_t> got(kRounds);
    size_t have = 0;
    const size_t want = got.size() * sizeof(uint32_t);
    while (have < want) {
      const ssize_t n = read(fds[c][0], reinterpret_cast<char *>(got.data()) + have, want - have);
      if (n <= 0) break;
      have += size_t(n);
    }
    close(fds[c][0]);
    int status = -1;
    waitpid(pids[c], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(have, want);
    all.insert(got.begin(), got.end());
  }
  EXPECT_EQ(all.size(), size_t(2 * kRounds));
}

// A process forked while a context of its parent takes its start (the
// record open and locked) that neither execs nor closes what it inherited:
// the take under way and later ones on that key, in any process of the
// user, still end within their wait, not only once that child exits. The
// scenario runs in a process group of its own, ended by an alarm should a
// take block.
TEST(FenlStartRecordAttack, AForkedChildHoldingTheRecordDoesNotStallOpens) {
  const uint32_t t0 = 1700005000u;
  FrozenClock clock(t0);
  const uint32_t key = freshKey();
  const pid_t scenario = fork();
  if (scenario == 0) {
    setpgid(0, 0);
    alarm(10);
    if (fenlCW_takeStartTime(key, 0) != t0) _exit(2);
    // The next start is a second ahead of the frozen clock: its taker waits
    // for the clock (up to 1.5 s here) with the record open.
    std::thread waiting([&] { fenlCW_takeStartTime(key, 1500); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (fork() == 0) {
      for (;;) pause();  // lives on with what it inherited, execs nothing
    }
    waiting.join();
    fenlCW_takeStartTime(key, 100);
    _exit(0);
  }
  ASSERT_GT(scenario, 0);
  int status = -1;
  ASSERT_EQ(waitpid(scenario, &status, 0), scenario);
  kill(-scenario, SIGKILL);  // the holder
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM
              ? "a take blocked on the record the forked child holds"
              : "status " + std::to_string(status));
}

}  // namespace

// Calls on other contexts from inside a clone's new-message callback (on the
// receive thread, inside the walk over the engine's users): opening a new
// clone, closing a sibling clone whose own callback comes later in the same
// walk, removing the parent's engine user. Each returns; the sibling's
// callback never runs after its close; the parent's other clone goes on
// receiving; nothing is used after it is freed (ASan).
struct FromCallback {
  FenlContext *parent = nullptr;
  FenlContext *sibling = nullptr;
  FenlContext *opened = nullptr;
  int what = 0;  // 0 open a clone, 1 close the sibling, 2 remove the parent's user
  std::atomic<int> calls{0};
  std::atomic<int> rc{99};
};
int callFromCallback(void *arg) {
  auto *s = static_cast<FromCallback *>(arg);
  if (s->calls.fetch_add(1) == 0) {
    fenl_Error e{};
    if (s->what == 0) {
      s->opened = fenl_openClone(s->parent, &e);
      s->rc = s->opened ? 0 : -1;
    } else {
      s->rc = fenl_closeClone(s->what == 1 ? s->sibling : s->parent, &e);
    }
  }
  return 1;
}
struct Counted {
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
  std::atomic<int> afterClose{0};
};
int countCalls(void *arg) {
  auto *c = static_cast<Counted *>(arg);
  ++c->calls;
  if (c->closed) ++c->afterClose;
  return 1;
}

TEST(FenlContext, OtherContextsOpenedOrClosedFromACallback) {
  for (int what : {0, 1, 2}) {
    SCOPED_TRACE(what == 0 ? "open a clone" : what == 1 ? "close a sibling" : "remove the parent's user");
    const uint16_t recvPort = freePort();
    const uint32_t group = testGroup(20 + what);
    FenlContext *a = loopContext(recvPort, freePort(), group, 1);
    FenlContext *b = loopContext(recvPort, freePort(), group, 2);
    fenl_Error err{};
    ASSERT_EQ(fenl_open(a, nullptr, nullptr, nullptr, &err), 0) << err.text;
    ASSERT_EQ(fenl_open(b, nullptr, nullptr, nullptr, &err), 0) << err.text;
    allowAll(b);
    FromCallback s;
    s.parent = b;
    s.what = what;
    FenlContext *clone = fenl_openClone(b, &err);
    ASSERT_NE(clone, nullptr) << err.text;
    allowAll(clone);
    s.sibling = fenl_openClone(b, &err);
    ASSERT_NE(s.sibling, nullptr) << err.text;
    allowAll(s.sibling);
    Counted sib;
    ASSERT_EQ(fenl_setCallback(clone, callFromCallback, &s, &err), 0);
    ASSERT_EQ(fenl_setCallback(s.sibling, countCalls, &sib, &err), 0);
    ASSERT_GT(sendText(a, "first"), 0);
    EXPECT_EQ(readTexts(clone, 1), std::vector<std::string>{"first"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.rc == 99 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (s.rc == 99) {
      ADD_FAILURE() << "the call from the callback did not return (its receive thread is stuck)";
      return;
    }
    EXPECT_EQ(s.rc, 0);
    if (what == 1) sib.closed = true;
    for (const char *t : {"second", "third"}) {
      ASSERT_GT(sendText(a, t), 0);
      EXPECT_EQ(readTexts(clone, 1), std::vector<std::string>{t});
    }
    EXPECT_EQ(sib.afterClose, 0);
    if (s.opened) {
      allowAll(s.opened);
      ASSERT_GT(sendText(a, "fourth"), 0);
      // What it was given before it was opened is not judged here.
      const auto got = readTexts(s.opened, 4);
      EXPECT_FALSE(got.empty());
      if (!got.empty()) EXPECT_EQ(got.back(), "fourth");
      EXPECT_EQ(fenl_closeClone(s.opened, &err), 0);
    }
    if (what != 1) EXPECT_EQ(fenl_closeClone(s.sibling, &err), 0);
    EXPECT_EQ(fenl_closeClone(clone, &err), 0);
    EXPECT_EQ(fenl_shutdown(a, &err), 0);
    EXPECT_EQ(fenl_shutdown(b, &err), 0) << err.text;
  }
}

// A process forked while one of its threads waits for the record's lock
// (another process holds it), the child taking a start of its own without
// an exec: it is handed one, as when no thread of the parent was inside.
TEST(FenlStartTime, AChildForkedWhileAThreadWaitsForTheRecordTakesAStart) {
  const uint32_t key = freshKey();
  (void)fenlCW_takeStartTime(key, 0);  // the record exists
  char name[64];
  snprintf(name, sizeof name, "/%u-%u", unsigned(key >> 16), unsigned(key & 0xFFFF));
  const std::string path = g_testStartRecords.dir + name;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open(path.c_str(), O_RDWR);
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLKW, &l) != 0) _exit(2);
    const char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(3);
    sleep(3);
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::thread waiter([&] { (void)fenlCW_takeStartTime(key, 2000); });
  usleep(100 * 1000);  // the waiter is inside, waiting for the lock
  const pid_t child = fork();
  if (child == 0) {
    (void)fenlCW_takeStartTime(key, 0);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {  // up to 10 s
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) usleep(100 * 1000);
  }
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "the child never got a start";
  waiter.join();
  waitpid(holder, &status, 0);
  close(ready[0]);
  close(ready[1]);
}
