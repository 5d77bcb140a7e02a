// Contexts in arbitration mode on real sockets in one process: a sender and
// a receiver with two multicast groups on the loopback interface standing
// for the two networks, clones, the control calls and the control port, a
// flood of stray numbers from a plain socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>

#include "DLA/fenlDLA.h"
#include "Wrapper/Userlevel/C/fenlCW_Context.h"
#include "transport_utils/tests/tcp_test_util.h"

namespace {

int threadCount() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d) return -1;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

int baseline() {
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return threadCount();
}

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

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// Groups of this process, so that parallel runs do not hear each other.
uint32_t testGroup(int k) {
  const uint32_t pid = uint32_t(getpid());
  return htonl((239u << 24) | (((pid >> 8) & 0xFFu) << 16) | ((pid & 0xFFu) << 8) |
               uint32_t(100 + k));
}

// A mode-2 context on the loopback interface: the first network on group
// k, the second on group k + 1; own packets dropped; quiet log.
FenlContext *arbContext(uint16_t recvPort, uint16_t ppPort, int k) {
  FenlContext *c = fenl_newContext();
  if (!c) return nullptr;
  c->mode = 2;
  c->cfg.recvPort = recvPort;
  c->cfg.sendPort = recvPort;
  c->cfg.sendBindPort = recvPort;
  c->cfg.ppPort = ppPort;
  c->cfg.netFlags = 1 | 2 | 4;
  c->cfg.mcastInterface = loopback();
  c->cfg.sendAddress = testGroup(k);
  c->cfg.recvAddresses[0] = testGroup(k);
  c->cfg.rcvBufKB = 4096;
  c->cfg2.mcastSendInterface = loopback();
  c->cfg2.secondAddress = testGroup(k + 1);
  c->cfg2.ctlPort = 0;
  c->cfg2.logLevel = -1;
  c->dlaTickMs = 20;
  return c;
}

int32_t sendText(FenlContext *c, const std::string &s) {
  fenl_Error err{};
  fenlCW_NativePkt *p = fenl_getPacket(c, uint32_t(s.size()), nullptr, &err);
  if (!p) return -1;
  memcpy(p->cursor, s.data(), s.size());
  p->length = uint16_t(s.size());
  return fenl_send(c, 3, p, &err);
}

// Reads until the last text arrived or 10 s passed; status codes kept.
std::vector<std::string> readUntil(FenlContext *c, const std::string &last,
                                   std::vector<uint32_t> *codes = nullptr) {
  std::vector<std::string> out;
  fenl_Error err{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((out.empty() || out.back() != last) && std::chrono::steady_clock::now() < end) {
    fenlCW_NativePkt *pk[16];
    const uint32_t n = fenl_read(c, pk, 16, &err);
    for (uint32_t k = 0; k < n; ++k) {
      if (pk[k]->modeValue & 1) {
        uint32_t code;
        memcpy(&code, pk[k]->body, 4);
        if (codes) codes->push_back(code);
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

// The statuses that say something was lost or went wrong. A resynchronisation
// after a silence is not one: on a busy machine the sender's threads may
// not run for longer than the heartbeat period.
std::vector<uint32_t> lossOrFault(const std::vector<uint32_t> &codes) {
  std::vector<uint32_t> kept;
  for (uint32_t c : codes)
    if (c != 256) kept.push_back(c);
  return kept;
}

std::vector<uint32_t> stats(FenlContext *c) {
  fenlCW_CtlMsg m{};
  m.command = 6;
  fenl_control(c, &m);
  EXPECT_EQ(m.status, 0u);
  std::vector<uint32_t> w(64);
  memcpy(w.data(), m.data, 256);
  return w;
}

std::vector<std::string> sendPaced(FenlContext *c, int n, const std::string &tag) {
  std::vector<std::string> sent;
  for (int i = 0; i < n; ++i) {
    std::string s = tag + std::to_string(i) + std::string(size_t(i * 7 % 900), 'x');
    EXPECT_EQ(sendText(c, s), int32_t(16 + 6 + s.size())) << i;
    sent.push_back(s);
    if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return sent;
}

TEST(FenlArbitrationContext, TwoNetworksDeliverEachMessageOnceInOrder) {
  const int before = baseline();
  const uint16_t port = freePort();
  FenlContext *tx = arbContext(port, freePort(), 0);
  FenlContext *rx = arbContext(port, freePort(), 0);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(tx, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(rx, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_NE(rx->dlaEngine, nullptr);
  ASSERT_NE(rx->secondNetMgr, nullptr);
  EXPECT_EQ(rx->engine, nullptr);
  EXPECT_EQ(rx->userToEngine, nullptr);
  const auto sent = sendPaced(tx, 500, "m");
  std::vector<uint32_t> codes;
  EXPECT_EQ(readUntil(rx, sent.back(), &codes), sent);
  EXPECT_TRUE(lossOrFault(codes).empty()) << ::testing::PrintToString(codes);
  // The last message came by the faster network; the other network's copies
  // of the last ones may still be on their way on a busy machine.
  auto w = stats(rx);
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w[FENLDLA_ST_DATA_RECEIVED] < 2u * 500u && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w = stats(rx);
    if (w[FENLDLA_ST_DATA_RECEIVED] >= 2u * 500u - 20u) {
      // Within the allowance: one more look after a quiet moment, then judge.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      w = stats(rx);
      break;
    }
  }
  // Both networks brought one copy of each: each socket takes only its own
  // group although both are bound to the same port.
  EXPECT_GE(w[FENLDLA_ST_DATA_RECEIVED], 2u * 500u - 20u);
  EXPECT_LE(w[FENLDLA_ST_DATA_RECEIVED], 2u * 500u);
  EXPECT_GE(w[FENLDLA_ST_DUPLICATES], 500u - 20u);
  EXPECT_LE(w[FENLDLA_ST_DUPLICATES], 500u);
  EXPECT_EQ(w[FENLDLA_ST_HANDED], 500u);
  // And heartbeats, once the sender's timer has run.
  auto t = stats(tx);
  const auto beat = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (t[FENLDLA_ST_SENT] <= 500u && std::chrono::steady_clock::now() < beat) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t = stats(tx);
  }
  EXPECT_EQ(t[FENLDLA_ST_DATA_SENT], 500u);
  EXPECT_GT(t[FENLDLA_ST_SENT], 500u);
  EXPECT_EQ(fenl_shutdown(rx, &err), 0) << err.text;
  EXPECT_EQ(fenl_shutdown(tx, &err), 0) << err.text;
  EXPECT_TRUE(threadsBackTo(before));
}

// A sender without a second network: the receiver still gets everything.
TEST(FenlArbitrationContext, OneNetworkLosesNothing) {
  const uint16_t port = freePort();
  FenlContext *tx = arbContext(port, freePort(), 2);
  tx->cfg2.secondAddress = 0;
  FenlContext *rx = arbContext(port, freePort(), 2);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(tx, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(rx, nullptr, nullptr, nullptr, &err), 0) << err.text;
  const auto sent = sendPaced(tx, 300, "one");
  std::vector<uint32_t> codes;
  EXPECT_EQ(readUntil(rx, sent.back(), &codes), sent);
  EXPECT_TRUE(lossOrFault(codes).empty()) << ::testing::PrintToString(codes);
  EXPECT_EQ(stats(rx)[FENLDLA_ST_DUPLICATES], 0u);
  fenl_shutdown(tx, &err);
  fenl_shutdown(rx, &err);
}

int g_calls = 0;
int countCall(void *) {
  __atomic_fetch_add(&g_calls, 1, __ATOMIC_RELAXED);
  return 0;
}

// A clone has its own arbitration user: both read every message; closing
// the clone leaves the parent reading; a clone left open when the parent
// shuts down is only freed afterwards.
TEST(FenlArbitrationContext, ClonesHaveTheirOwnUsers) {
  const uint16_t port = freePort();
  FenlContext *tx = arbContext(port, freePort(), 4);
  FenlContext *rx = arbContext(port, freePort(), 4);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(tx, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(rx, nullptr, nullptr, nullptr, &err), 0) << err.text;
  FenlContext *clone = fenl_openClone(rx, &err);
  ASSERT_NE(clone, nullptr) << err.text;
  ASSERT_NE(clone->dlaUser, nullptr);
  EXPECT_NE(clone->dlaUser, rx->dlaUser);
  __atomic_store_n(&g_calls, 0, __ATOMIC_RELAXED);
  EXPECT_EQ(fenl_setCallback(rx, countCall, nullptr, &err), 0);
  auto sent = sendPaced(tx, 50, "c");
  EXPECT_EQ(readUntil(rx, sent.back()), sent);
  EXPECT_EQ(readUntil(clone, sent.back()), sent);
  EXPECT_GE(__atomic_load_n(&g_calls, __ATOMIC_RELAXED), 1);
  EXPECT_EQ(fenl_closeClone(clone, &err), 0);
  sent = sendPaced(tx, 10, "d");
  EXPECT_EQ(readUntil(rx, sent.back()), sent);
  FenlContext *orphan = fenl_openClone(rx, &err);
  ASSERT_NE(orphan, nullptr);
  EXPECT_EQ(fenl_shutdown(rx, &err), 0) << err.text;
  fenlCW_NativePkt *pk[4];
  EXPECT_EQ(fenl_read(orphan, pk, 4, &err), 0u);
  EXPECT_EQ(fenl_closeClone(orphan, &err), 0);
  fenl_shutdown(tx, &err);
}

// A clone closed from inside its own new-message callback (on the receive
// thread, inside the walk over the users): the close returns, the callback
// never runs again, nothing is used after it is freed, and the parent goes
// on reading.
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

TEST(FenlArbitrationContext, CloneClosedFromItsOwnCallback) {
  const uint16_t port = freePort();
  FenlContext *tx = arbContext(port, freePort(), 5);
  FenlContext *rx = arbContext(port, freePort(), 5);
  fenl_Error err{};
  ASSERT_EQ(fenl_open(tx, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(rx, nullptr, nullptr, nullptr, &err), 0) << err.text;
  SelfClose s;
  s.clone = fenl_openClone(rx, &err);
  ASSERT_NE(s.clone, nullptr) << err.text;
  ASSERT_EQ(fenl_setCallback(s.clone, closeFromCallback, &s, &err), 0);
  auto sent = sendPaced(tx, 20, "a");
  EXPECT_EQ(readUntil(rx, sent.back()), sent);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.closeRc == 99 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(s.closeRc, 0);
  sent = sendPaced(tx, 20, "b");
  EXPECT_EQ(readUntil(rx, sent.back()), sent);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(fenl_shutdown(rx, &err), 0) << err.text;
  EXPECT_EQ(fenl_shutdown(tx, &err), 0) << err.text;
}

TEST(FenlArbitrationContext, ZeroHeartbeatPeriodFailsTheOpen) {
  FenlContext *c = arbContext(freePort(), freePort(), 6);
  c->cfg.ppRetransTicks = 0;
  fenl_Error err{};
  EXPECT_EQ(fenl_open(c, nullptr, nullptr, nullptr, &err), -1);
  EXPECT_STREQ(err.text, "Unable to create fenl dlaEngine");
  EXPECT_EQ(err.code, 1u);
  EXPECT_EQ(fenl_shutdown(c, &err), 0) << err.text;
  c = fenl_newContext();
  c->mode = 3;
  EXPECT_EQ(fenl_open(c, nullptr, nullptr, nullptr, &err), -1);
  fenl_shutdown(c, &err);
}

int ctlConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = loopback();
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool ctlCall(uint16_t port, fenlCW_CtlMsg &m) {
  int fd = ctlConnect(port);
  if (fd < 0) return false;
  if (send(fd, &m, sizeof m, MSG_NOSIGNAL) != ssize_t(sizeof m)) {
    close(fd);
    return false;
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

// Commands 6, 7 and 17 come from the arbitration engine, through the
// wrapper and the control port; 5, 12, 16, 19 and 21 change nothing; the
// one-per-command calls change nothing in this mode.
TEST(FenlArbitrationContext, ControlThroughTheWrapperAndThePort) {
  const uint16_t port = freePort();
  FenlContext *tx = arbContext(port, freePort(), 8);
  FenlContext *rx = arbContext(port, freePort(), 8);
  rx->cfg2.ctlPort = freePort(SOCK_STREAM);
  rx->ctlStartPauseMs = 0;
  fenl_Error err{};
  ASSERT_EQ(fenl_open(tx, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(rx, nullptr, nullptr, nullptr, &err), 0) << err.text;
  for (int i = 0; i < 500 && !__atomic_load_n(&rx->userCtrl->ready, __ATOMIC_ACQUIRE); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto sent = sendPaced(tx, 20, "k");
  ASSERT_EQ(readUntil(rx, sent.back()), sent);
  fenlCW_CtlMsg m{};
  m.command = 6;
  ASSERT_TRUE(ctlCall(rx->cfg2.ctlPort, m));
  EXPECT_EQ(m.status, 0u);
  uint32_t w[64];
  memcpy(w, m.data, sizeof w);
  EXPECT_EQ(w[FENLDLA_ST_HANDED], 20u);
  m = fenlCW_CtlMsg{};
  m.command = 7;
  ASSERT_TRUE(ctlCall(rx->cfg2.ctlPort, m));
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(stats(rx)[FENLDLA_ST_HANDED], 0u);
  m = fenlCW_CtlMsg{};
  m.command = 17;
  ASSERT_TRUE(ctlCall(rx->cfg2.ctlPort, m));
  EXPECT_EQ(m.status, 0u);
  for (uint32_t cmd : {5u, 12u, 16u, 19u, 21u}) {
    SCOPED_TRACE(cmd);
    fenlCW_CtlMsg a;
    memset(&a, 0x5A, sizeof a);
    a.command = cmd;
    memset(a.data + 20, 0, 4);  // command 12: a first page
    fenlCW_CtlMsg want = a;
    want.status = 0;
    fenl_control(rx, &a);
    EXPECT_EQ(memcmp(&a, &want, sizeof a), 0);
    fenlCW_CtlMsg b = want;
    b.status = 7;
    ASSERT_TRUE(ctlCall(rx->cfg2.ctlPort, b));
    EXPECT_EQ(memcmp(&b, &want, sizeof b), 0);
  }
  m = fenlCW_CtlMsg{};
  m.command = 4;
  fenl_control(rx, &m);
  EXPECT_EQ(m.status, 1u);
  uint8_t block[256];
  memset(block, 0x33, sizeof block);
  EXPECT_EQ(fenl_ctlEngineStats(rx, block), 0);
  EXPECT_EQ(block[0], 0x33);
  fenl_shutdown(rx, &err);
  fenl_shutdown(tx, &err);
}

// Datagrams with random numbers from a plain socket on both groups: the
// receiver's early packets stay within one window and the real stream
// resumes after its status.
TEST(FenlArbitrationContext, FloodOfStrayNumbersStaysBounded) {
  const uint16_t port = freePort();
  FenlContext *tx = arbContext(port, freePort(), 10);
  FenlContext *rx = arbContext(port, freePort(), 10);
  rx->cfg.arbWindow = 50;  // 500 numbers
  fenl_Error err{};
  ASSERT_EQ(fenl_open(tx, nullptr, nullptr, nullptr, &err), 0) << err.text;
  ASSERT_EQ(fenl_open(rx, nullptr, nullptr, nullptr, &err), 0) << err.text;
  auto sent = sendPaced(tx, 20, "before");
  ASSERT_EQ(readUntil(rx, sent.back()), sent);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  in_addr ifa{};
  ifa.s_addr = loopback();
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
  std::mt19937 rng(81);
  uint32_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    uint8_t d[40] = {83, 0, uint8_t(rng() % 3), 16};
    fenl_put32(d + 8, rng());
    fenl_put16(d + 12, 9);
    fenl_put16(d + 16, 4);
    memcpy(d + 22, "junk", 4);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = testGroup(10 + i % 2);
    sendto(fd, d, 26, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (i % 100 == 99) {
      most = std::max(most, fenl_DLA_queuedNodes(rx->dlaEngine));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  close(fd);
  EXPECT_LE(most, 500u);
  // Every node is free or queued once the engine has handled what is still
  // in flight from the flood (one node may be held while a datagram is read).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  uint32_t accounted = 0;
  for (;;) {
    accounted = fenl_DLA_freeNodes(rx->dlaEngine) + fenl_DLA_queuedNodes(rx->dlaEngine);
    if (accounted == uint32_t(FENLDLA_FREE_NODES) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(accounted, uint32_t(FENLDLA_FREE_NODES));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sent = sendPaced(tx, 30, "after");
  const auto got = readUntil(rx, sent.back());
  ASSERT_GE(got.size(), sent.size());
  EXPECT_EQ(std::vector<std::string>(got.end() - long(sent.size()), got.end()), sent);
  fenl_shutdown(rx, &err);
  fenl_shutdown(tx, &err);
}

}  // namespace

// Calls on other clones from inside a clone's new-message callback (on the
// receive thread, inside the walk over the arbitration users): opening a new
// clone, closing a sibling clone, closing the parent's user. Each call
// returns; the parent goes on reading.
struct FromCallback {
  FenlContext *parent = nullptr;
  FenlContext *sibling = nullptr;
  FenlContext *opened = nullptr;
  int what = 0;  // 0 open a clone, 1 close the sibling, 2 open a clone and close it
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
    } else if (s->what == 1) {
      s->rc = fenl_closeClone(s->sibling, &e);
    } else {
      FenlContext *c = fenl_openClone(s->parent, &e);
      s->rc = c ? fenl_closeClone(c, &e) : -1;
    }
  }
  return 1;
}

TEST(FenlArbitrationContext, OtherClonesOpenedOrClosedFromACallback) {
  for (int what : {1, 0, 2}) {
    SCOPED_TRACE(what == 0 ? "open a clone" : what == 1 ? "close a sibling" : "open and close a clone");
    const uint16_t port = freePort();
    FenlContext *tx = arbContext(port, freePort(), 7);
    FenlContext *rx = arbContext(port, freePort(), 7);
    fenl_Error err{};
    ASSERT_EQ(fenl_open(tx, nullptr, nullptr, nullptr, &err), 0) << err.text;
    ASSERT_EQ(fenl_open(rx, nullptr, nullptr, nullptr, &err), 0) << err.text;
    FromCallback s;
    s.parent = rx;
    s.what = what;
    FenlContext *clone = fenl_openClone(rx, &err);
    ASSERT_NE(clone, nullptr) << err.text;
    s.sibling = fenl_openClone(rx, &err);
    ASSERT_NE(s.sibling, nullptr) << err.text;
    int siblingCalls = 0;
    ASSERT_EQ(fenl_setCallback(s.sibling, [](void *n) { ++*static_cast<int *>(n); return 1; }, &siblingCalls, &err), 0);
    ASSERT_EQ(fenl_setCallback(clone, callFromCallback, &s, &err), 0);
    auto sent = sendPaced(tx, 20, "a");
    EXPECT_EQ(readUntil(rx, sent.back()), sent);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.rc == 99 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (s.rc == 99) {
      ADD_FAILURE() << "the call from the callback did not return (its receive thread is stuck)";
      // Whether the context can still be shut down from another thread.
      std::atomic<bool> shut{false};
      std::thread([rx, &shut] {
        fenl_Error e{};
        fenl_shutdown(rx, &e);
        shut = true;
      }).detach();
      for (int i = 0; i < 500 && !shut; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(shut) << "and the shutdown from another thread waits for it too";
      std::fflush(nullptr);
      _exit(1);  // the stuck threads hold the contexts
    }
    EXPECT_EQ(s.rc, 0);
    sent = sendPaced(tx, 20, "b");
    EXPECT_EQ(readUntil(rx, sent.back()), sent);
    if (s.opened) {  // it hears all that follows the walk it was opened in
      const auto got = readUntil(s.opened, sent.back());
      ASSERT_GE(got.size(), sent.size());
      EXPECT_EQ(std::vector<std::string>(got.end() - long(sent.size()), got.end()), sent);
    }
    if (s.opened) EXPECT_EQ(fenl_closeClone(s.opened, &err), 0);
    if (what != 1) EXPECT_EQ(fenl_closeClone(s.sibling, &err), 0);
    EXPECT_EQ(fenl_closeClone(clone, &err), 0);
    EXPECT_EQ(fenl_shutdown(rx, &err), 0) << err.text;
    EXPECT_EQ(fenl_shutdown(tx, &err), 0) << err.text;
  }
}
