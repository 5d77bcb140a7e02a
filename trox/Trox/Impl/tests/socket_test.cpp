// The socket transport: bind, accept and connect (non-blocking and
// blocking), refusal, channel information, the ioctl map and the clamps of
// the bind and connect options.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "Lanx/Impl/lanxsrvr_int.h"
#include "Trox/Impl/tests/trox_test_util.h"
#include "transport_utils/kytPool.h"

using namespace trox_api_test;

namespace {

// The cast is unchecked: the channel has to be a socket channel whose session already exists, or
// the fields read through the result are meaningless.
LanxSession *sessionOf(TroxChannel *c) { return static_cast<LanxSession *>(c->transportConnection); }
// Goes through the server record's transport object to the listener, where the limits that the
// bind really asked for can be read back.
LanxListener *listenerOf(TroxServer *s) { return static_cast<LanxServer *>(s->transportServer)->listener; }

TEST(TroxSocket, NonBlockingConnectAcceptAndPlainMessages) {
  Library lib;
  int user = 0, serverUser = 0;
  // The first lambda adjusts the bind options and the second the connect options. Only the
  // addresses of the two ints matter: the pointer checks below use them to tell whose object each
  // channel carries.
  Pair p([&](TroxBindOptions &o) { o.userSpecObject = &serverUser; },
         [&](TroxConnectOptions &o) { o.userSpecObject = &user; });
  ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
  EXPECT_EQ(p.client->state, TROX_CH_STATE_ACTIVE);
  EXPECT_EQ(p.accepted->state, TROX_CH_STATE_ACTIVE);
  EXPECT_EQ(p.client->userSpecObject, &user);
  EXPECT_EQ(p.accepted->userSpecObject, &serverUser);  // the server's when the accept gives none
  EXPECT_EQ(p.client->maxFragmentSize, 6144u);
  EXPECT_EQ(p.accepted->majorVersion, 14u);
  EXPECT_EQ(p.accepted->connectionType, 0);
  EXPECT_NE(p.accepted->clientIP, nullptr);
  EXPECT_EQ(p.server->state, 2);
  EXPECT_EQ(std::to_string(p.server->portNumber), p.service);
  TroxError err{};
  Bytes got;
  // Each message is read before the next is written, so every read has exactly one message it can
  // return, first from client to server and then back.
  ASSERT_EQ(writeOne(p.client, {'h', 'i'}, &err), 0) << err.text;
  ASSERT_EQ(readOne(p.accepted, &got, &err), 0) << err.text;
  EXPECT_EQ(got, (Bytes{'h', 'i'}));
  ASSERT_EQ(writeOne(p.accepted, pattern(6144), &err), 0) << err.text;  // one whole session message
  ASSERT_EQ(readOne(p.client, &got, &err), 0) << err.text;
  EXPECT_EQ(got, pattern(6144));
  // A ping reads as -13 and nothing else.
  EXPECT_GE(troxPing(p.client, &err), 0);
  EXPECT_EQ(readOne(p.accepted, &got, &err), TROX_RET_READ_PING);
  TroxServerInfo si{};
  EXPECT_EQ(troxGetServerInfo(p.server, &si, &err), 0);
  EXPECT_GE(troxServerBufferUsage(p.server, &err), 0);
  EXPECT_GE(troxBufferUsage(p.client, &err), 0);
}

TEST(TroxSocket, BlockingConnectAndBlockingAccept) {
  Library lib;
  std::string service;
  TroxServer *srv = bindServer(&service, [](TroxBindOptions &o) {
    o.serverBlocking = 1;
    o.channelsBlocking = 1;
  });
  ASSERT_NE(srv, nullptr);
  TroxChannel *client = nullptr;
  TroxError cerr{};
  // Both ends block until the handshake is over, so they need a thread each: a connect made here
  // before the accept would wait for an answer that nobody gives.
  std::thread t([&] {
    client = connectTo(service, [](TroxConnectOptions &o) { o.blocking = 1; }, &cerr);
  });
  TroxError serr{};
  TroxAcceptOptions a{};
  TroxChannel *accepted = troxAccept(srv, &a, &serr);  // completes the handshake before it returns
  // The thread writes client and cerr without a lock, so they may be read only after this join.
  t.join();
  ASSERT_NE(accepted, nullptr) << serr.text;
  ASSERT_NE(client, nullptr) << cerr.text;
  EXPECT_EQ(accepted->state, TROX_CH_STATE_ACTIVE);
  EXPECT_EQ(client->state, TROX_CH_STATE_ACTIVE);
  EXPECT_EQ(client->maxFragmentSize, 6144u);  // filled by the blocking connect
  EXPECT_EQ(client->majorVersion, 14u);
  TroxError err{};
  ASSERT_EQ(writeOne(client, pattern(300), &err), 0) << err.text;
  Bytes got;
  ASSERT_EQ(readOne(accepted, &got, &err), 0) << err.text;
  EXPECT_EQ(got, pattern(300));
  troxCloseChannel(client, &err);
  troxCloseChannel(accepted, &err);
  troxCloseServer(srv, &err);
}

// A blocking accept whose peer connects and sends nothing: the accept gives
// up at the handshake limit with the handshake's failure, and waits for the
// socket meanwhile instead of stepping a non-blocking channel in a loop.
class TroxSilentPeer : public ::testing::TestWithParam<bool> {};

// Counts the processor time of the calling thread alone, so other threads do not disturb the
// measurement. Seconds and nanoseconds are joined into one number: 2 s and 500000000 ns give 2.5.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs once for each setting of channelsBlocking. The accept is called on the test's own thread,
// because threadCpuSeconds() measures only its caller.
TEST_P(TroxSilentPeer, BlockingAcceptEndsAtTheHandshakeLimitWithoutSpinning) {
  Library lib;
  struct Limit {
    // The limit is shortened to 400 ms for this test, and the destructor sets 30000 again even
    // when an ASSERT leaves the function early. It sets that fixed value rather than one saved
    // beforehand, so the two numbers here have to be kept in step with the limit the other tests
    // expect.
    Limit() { lanxSetHandshakeLimitMs(400); }
    ~Limit() { lanxSetHandshakeLimitMs(30000); }
  } limit;
  std::string service;
  const bool channelsBlocking = GetParam();
  TroxServer *srv = bindServer(&service, [&](TroxBindOptions &o) {
    o.serverBlocking = 1;
    o.channelsBlocking = channelsBlocking ? 1 : 0;
  });
  ASSERT_NE(srv, nullptr);
  // Taken after the bind and before the client's socket is made, so the listening socket is in
  // both counts. Once fd is closed, a higher count at the end would mean that the failed accept
  // kept its connection's descriptor.
  const int before = trox_test::openDescriptorCount();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = trox_test::loopbackAddr(static_cast<uint16_t>(srv->portNumber));
  // This succeeds although nobody has accepted yet, since the kernel completes the TCP connection
  // for a listening socket. That is why one thread can play both the silent peer and the server.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  const auto start = std::chrono::steady_clock::now();
  const double cpu = threadCpuSeconds();
  TroxError err{};
  TroxAcceptOptions a{};
  TroxChannel *accepted = troxAccept(srv, &a, &err);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double used = threadCpuSeconds() - cpu;
  EXPECT_EQ(accepted, nullptr);
  EXPECT_NE(textOf(err).find("Could not read IPC Mount Request (110)"), std::string::npos) << textOf(err);
  // The lower bound leaves 50 ms of slack below the 400 ms limit; the upper one is wide so that a
  // loaded machine does not fail the test.
  EXPECT_GE(elapsed, 0.35);
  EXPECT_LT(elapsed, 10.0);  // the client never sends
  // The bound scales with the real duration: an accept that ends after 0.4 s may use less than
  // 0.04 s of processor time, while a loop that keeps stepping the channel would use nearly all of
  // it.
  EXPECT_LT(used, 0.1 * elapsed) << "cpu " << used << " s in " << elapsed << " s";
  close(fd);
  EXPECT_EQ(trox_test::openDescriptorCount(), before);
  troxCloseServer(srv, &err);
}

// Bool() yields false and true, and the function turns them into the readable suffixes of the two
// test names.
INSTANTIATE_TEST_SUITE_P(Channels, TroxSilentPeer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "blocking" : "non_blocking"; });

TEST(TroxSocket, RefusedByNakMountGivesMinusTwo) {
  Library lib;
  std::string service;
  TroxServer *srv = bindServer(&service);
  ASSERT_NE(srv, nullptr);
  TroxChannel *client = connectTo(service);
  ASSERT_NE(client, nullptr);
  // The argument 1 is what sets this accept apart from the plain acceptOne() of the last test,
  // whose handshake succeeds. The refusal reaches the client only while both ends are stepped
  // below.
  TroxChannel *accepted = acceptOne(srv, 1);
  ASSERT_NE(accepted, nullptr);
  int rcC, rcS;
  TroxError ce{}, se{};
  // Fills in both result codes, which have no value before. Only the client's is checked, as the
  // refusal is judged from the connecting side.
  stepBoth(client, accepted, &rcC, &rcS, &ce, &se);
  EXPECT_EQ(rcC, TROX_RET_REFUSED) << ce.text;
  EXPECT_EQ(ce.channel, client);
  TroxError err{};
  troxCloseChannel(client, &err);
  troxCloseChannel(accepted, &err);
  troxCloseServer(srv, &err);
}

TEST(TroxSocket, ChannelInformation) {
  Library lib;
  Pair p([](TroxBindOptions &o) {
    o.clientToServerPings = 1;
    o.serverToClientPings = 0;
  });
  ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
  for (TroxChannel *c : {p.client, p.accepted}) {
    TroxChannelInfo info{};
    TroxError err{};
    ASSERT_EQ(troxGetChannelInfo(c, &info, &err), 0) << err.text;
    // Two less than the 6144 that the first test finds in the channel's own maxFragmentSize: the
    // information call and the field do not give the same number.
    EXPECT_EQ(info.maxFragmentSize, 6142u);
    EXPECT_EQ(info.clientToServerPings, 1);
    EXPECT_EQ(info.serverToClientPings, 0);
    EXPECT_EQ(c->pingFlags, 1u);
    EXPECT_EQ(info.pingTimeout, c->pingTimeout);
    EXPECT_STREQ(info.priorityFlushStrategy, "HMHLHM");
    EXPECT_GT(info.tcpSendBufSize, 0u);
    EXPECT_EQ(info.sysSendBufSize, info.tcpSendBufSize);
    EXPECT_EQ(info.sysRecvBufSize, info.tcpRecvBufSize);
    EXPECT_EQ(info.mcastSent, 0u);
  }
  // The wire keeps the session layer's meaning: bit 1 for client-to-server.
  EXPECT_EQ(sessionOf(p.client)->sessionFlags & 3, 2);
}

TEST(TroxSocket, ServerToClientPingsReadAsBitOne) {
  Library lib;
  // The option is set on the bind but read back at the client, the mirror image of the setting in
  // the test before.
  Pair p([](TroxBindOptions &o) { o.serverToClientPings = 1; });
  ASSERT_TRUE(p.active());
  TroxChannelInfo info{};
  TroxError err{};
  ASSERT_EQ(troxGetChannelInfo(p.client, &info, &err), 0);
  EXPECT_EQ(info.clientToServerPings, 0);
  EXPECT_EQ(info.serverToClientPings, 1);
}

// The hooks get no user pointer, so what they see is collected in a global. Nothing guards it, so
// the hooks have to run on one thread at a time.
std::vector<std::string> g_dumped;
// Copies exactly length bytes, so the message needs no terminator and may be gone once the hook
// returns.
void dumpHook(const char *data, uint32_t length, int32_t) { g_dumped.emplace_back(data, length); }

// All steps work on one channel and each setting stays in force for the later ones, so their order
// matters, above all around the dump hooks.
TEST(TroxSocket, IoctlMap) {
  Library lib;
  Pair p;
  ASSERT_TRUE(p.active());
  TroxError err{};
  // Looking into the session's connection shows where a value arrived, which the return code alone
  // would not.
  LanxConnection *conn = sessionOf(p.client)->connection;
  int32_t v = 20;
  // 1: maximum output buffers less the guaranteed ones (8).
  ASSERT_EQ(troxIoctl(p.client, 1, &v, &err), 0) << err.text;
  EXPECT_EQ(reinterpret_cast<KytDfltcPool *>(conn->outputPool)->maxParentBlocks, 12);
  // Below the 8 guaranteed buffers the difference would be -5; the pool gets 0 instead.
  v = 3;
  ASSERT_EQ(troxIoctl(p.client, 1, &v, &err), 0) << err.text;
  EXPECT_EQ(reinterpret_cast<KytDfltcPool *>(conn->outputPool)->maxParentBlocks, 0);
  v = 12;
  // Code 2 sets the pool's own block count, not the extra blocks that code 1 limits.
  ASSERT_EQ(troxIoctl(p.client, 2, &v, &err), 0) << err.text;
  EXPECT_EQ(conn->outputPool->maxBlocks, 12);
  v = 7000;
  ASSERT_EQ(troxIoctl(p.client, 3, &v, &err), 0) << err.text;
  EXPECT_EQ(lanxHighWaterMark.load(), 7000);
  // The mark belongs to the process and not to the connection, so without this the tests that
  // follow would run with 7000.
  lanxHighWaterMark.store(6000);
  v = 65536;
  EXPECT_EQ(troxIoctl(p.client, 4, &v, &err), 0) << err.text;
  EXPECT_EQ(troxIoctl(p.client, 5, &v, &err), 0) << err.text;
  // Code 7 takes a character string where the codes around it take a pointer to an int32_t.
  char strategy[] = "HMLL";
  ASSERT_EQ(troxIoctl(p.client, 7, strategy, &err), 0) << err.text;
  v = 100;
  ASSERT_EQ(troxIoctl(p.client, 9, &v, &err), 0) << err.text;
  TroxChannelInfo info{};
  ASSERT_EQ(troxGetChannelInfo(p.client, &info, &err), 0);
  EXPECT_STREQ(info.priorityFlushStrategy, "HMLL");
  EXPECT_EQ(info.compressionThreshold, 100u);
  // 6: without Trox hooks the dump bits stay with the session layer.
  v = 0x30;
  ASSERT_EQ(troxIoctl(p.client, 6, &v, &err), 0) << err.text;
  EXPECT_EQ(p.client->dumpFlags, 0u);
  EXPECT_EQ(conn->debugFlags, 0x30);
  ASSERT_EQ(troxSetDebugFunctions(nullptr, nullptr, dumpHook, dumpHook, &err), 0) << err.text;
  // The same call as before the hooks were installed, with the opposite outcome: the bits now go
  // to the channel's dumpFlags, and those of the session connection are cleared rather than left
  // at 0x30.
  ASSERT_EQ(troxIoctl(p.client, 6, &v, &err), 0) << err.text;
  EXPECT_EQ(p.client->dumpFlags, 0x30u);
  EXPECT_EQ(conn->debugFlags, 0);
  // Both hooks see the messages of the channel whose flags ask for them.
  g_dumped.clear();
  // Only the client's channel has dump flags. Its write gives "out" and its read gives "in"; the
  // write and the read of the accepted channel add nothing, so four operations leave two entries.
  ASSERT_EQ(writeOne(p.client, {'o', 'u', 't'}, &err), 0);
  ASSERT_EQ(writeOne(p.accepted, {'i', 'n'}, &err), 0);
  Bytes got;
  ASSERT_EQ(readOne(p.accepted, &got, &err), 0);
  ASSERT_EQ(readOne(p.client, &got, &err), 0);
  EXPECT_EQ(g_dumped, (std::vector<std::string>{"out", "in"}));
  // With both hooks in place, a call that would take one of them away is refused.
  EXPECT_EQ(troxSetDebugFunctions(nullptr, nullptr, dumpHook, nullptr, &err), -1);
  EXPECT_EQ(textOf(err), "troxSetDebugFunctions() Cannot change Trox dump functions.\n");
  // 8 (and any unknown code) is refused.
  for (int32_t code : {0, 8, 10}) {
    EXPECT_EQ(troxIoctl(p.client, code, &v, &err), -1);
    EXPECT_EQ(textOf(err), "troxIoctl() Invalid TROX IOCtl Code (" + std::to_string(code) + ").\n");
  }
  // A session-layer refusal is converted.
  v = 10;
  // The same code accepted 100 above, so it is the value 10 that is refused here. The text comes
  // from the session layer, while errorId is Trox's -1.
  EXPECT_EQ(troxIoctl(p.client, 9, &v, &err), -1);
  EXPECT_EQ(err.errorId, -1);
  EXPECT_NE(std::string(err.text).find("compression threshold"), std::string::npos) << err.text;
}

// The server has its own set of codes: 8, which a channel refuses, is valid here, and 1, which a
// channel accepts, is not.
TEST(TroxSocket, ServerIoctl) {
  Library lib;
  Pair p;
  ASSERT_TRUE(p.active());
  TroxError err{};
  int32_t v = 0;
  // The code is known but zero is no usable value, so the text names the value; the last call
  // below names the code instead.
  EXPECT_EQ(troxServerIoctl(p.server, 8, &v, &err), -1);
  EXPECT_EQ(textOf(err), "troxServerIoctl() Invalid value (0).\n");
  v = 50;
  EXPECT_EQ(troxServerIoctl(p.server, 8, &v, &err), 0) << err.text;
  EXPECT_EQ(listenerOf(p.server)->sharedPool->maxBlocks, 50);
  EXPECT_EQ(troxServerIoctl(p.server, 10, &v, &err), 0) << err.text;
  EXPECT_EQ(troxServerIoctl(p.server, 1, &v, &err), -1);
  EXPECT_EQ(textOf(err), "troxServerIoctl() Invalid TROX Server IOCtl code (1).\n");
}

// One row of the table: the options given to the bind, then what the listener must hold
// afterwards. The name becomes the suffix of the test's name, so it has to be unique and made of
// letters and digits.
struct BindClamp {
  const char *name;
  uint32_t maxFragmentSize, pingTimeout, minPingTimeout;
  uint8_t c2s, s2c;
  int32_t wantMaxMsg, wantPing, wantMinPing;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BindClamp. Without it a failure would print the row as raw bytes.
void PrintTo(const BindClamp &c, std::ostream *os) { *os << c.name; }
class TroxBindClamp : public ::testing::TestWithParam<BindClamp> {};

TEST_P(TroxBindClamp, AsksTheSessionLayerFor) {
  const BindClamp &c = GetParam();
  Library lib;
  std::string service;
  TroxServer *srv = bindServer(&service, [&](TroxBindOptions &o) {
    o.maxFragmentSize = c.maxFragmentSize;
    o.pingTimeout = c.pingTimeout;
    o.minPingTimeout = c.minPingTimeout;
    o.clientToServerPings = c.c2s;
    o.serverToClientPings = c.s2c;
  });
  ASSERT_NE(srv, nullptr);
  // The limits are already settled when the bind returns, so no client is needed to check them.
  LanxListener *l = listenerOf(srv);
  EXPECT_EQ(l->maxMsgSize, c.wantMaxMsg);
  EXPECT_EQ(l->pingTimeout, c.wantPing);
  EXPECT_EQ(l->minPingTimeout, c.wantMinPing);
  TroxError err{};
  troxCloseServer(srv, &err);
}

// The size rows sit on both sides of each limit: 20 and 65536 fall back to 6144, while 21 is kept.
// Ping times are capped at 255, so 300 gives 255, and are raised to the minimum, so 10 with a
// minimum of 20 gives 20. A zero time stays zero without pings but becomes 1 with them. A minimum
// of 0 ends up equal to the resulting ping time, and a minimum of 300 becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TroxBindClamp,
    ::testing::Values(BindClamp{"size20", 20, 60, 20, 0, 0, 6144, 60, 20},
                      BindClamp{"size65536", 65536, 60, 20, 0, 0, 6144, 60, 20},
                      BindClamp{"size21", 21, 60, 20, 0, 0, 21, 60, 20},
                      BindClamp{"size65535", 65535, 60, 20, 0, 0, 65532, 60, 20},  // the session layer's own largest frame
                      BindClamp{"noPingsZero", 6144, 0, 0, 0, 0, 6144, 0, 0},
                      BindClamp{"clientPingsZero", 6144, 0, 0, 1, 0, 6144, 1, 1},
                      BindClamp{"ping300", 6144, 300, 0, 0, 0, 6144, 255, 255},
                      BindClamp{"pingBelowMin", 6144, 10, 20, 0, 0, 6144, 20, 20},
                      BindClamp{"minAbove255", 6144, 60, 300, 1, 0, 6144, 60, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TroxSocket, ConnectClamps) {
  Library lib;
  // The bind options stay as they are and only the client's change. The zero ping time has no
  // check of its own beyond the pair becoming active.
  Pair p(nullptr, [](TroxConnectOptions &o) {
    o.guaranteedOutputBuffers = 2;
    o.pingTimeout = 0;
  });
  ASSERT_TRUE(p.active()) << p.cerr.text;
  // The 2 asked for is raised to 5, and the pool must agree with the channel's field, as that is
  // where the buffers come from.
  EXPECT_EQ(p.client->guaranteedOutputBuffers, 5u);
  EXPECT_EQ(sessionOf(p.client)->connection->outputPool->maxBlocks, 5);
}

TEST(TroxSocket, BindFailureGivesTheRecordBack) {
  Library lib;
  std::string service;
  // bindServer() leaves the port it got in service, which lets the second bind below aim at
  // exactly that port while this server still holds it.
  TroxServer *first = bindServer(&service);
  ASSERT_NE(first, nullptr);
  TroxBindOptions o{};
  o.serviceName = const_cast<char *>(service.c_str());
  o.interfaceName = const_cast<char *>("127.0.0.1");
  TroxError err{};
  EXPECT_EQ(troxBind(&o, &err), nullptr);  // the port is taken
  EXPECT_EQ(err.errorId, -1);
  EXPECT_NE(err.text[0], '\0');
  troxCloseServer(first, &err);
}

// The thread is waiting in accept().
bool inAccept(pid_t tid) {
  // Zero means that the thread has not stored its id yet.
  if (tid == 0) return false;
  // For a blocked thread this Linux file begins with the number of the system call. For a running
  // one it holds the word "running", which does not parse as a number, so the function returns
  // false.
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  // Either call may stand behind a blocking accept, so both numbers count.
  return f >> nr && (nr == SYS_accept || nr == SYS_accept4);
}

// Failures that end a channel or an accept say what happened: the peer's
// orderly close, and an accept ended by the library's uninitialise.
TEST(TroxSocket, ErrorTextsNameWhatHappened) {
  {
    // The inner block ends this Library and its Pair before the second half makes a Library of its
    // own.
    Library lib;
    Pair p;
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    TroxError err{};
    ASSERT_EQ(troxCloseChannel(p.accepted, &err), 0);
    // The channel is closed, so the Pair must not reach it through this pointer any more.
    p.accepted = nullptr;
    Bytes got;
    // Nothing was written before the close, so the very first read meets the end of the
    // connection.
    EXPECT_EQ(readOne(p.client, &got, &err), TROX_RET_FAILURE);
    EXPECT_EQ(err.errorId, -1);
    EXPECT_NE(std::string(err.text).find("lanxRead() failed: the peer closed the connection."), std::string::npos)
        << err.text;
  }
  Library lib;
  std::string service;
  // A blocking server, so the accept waits in the kernel for a client that never comes.
  TroxServer *srv = bindServer(&service, [](TroxBindOptions &o) { o.serverBlocking = 1; });
  ASSERT_NE(srv, nullptr);
  TroxError err{};
  std::atomic<pid_t> tid{0};
  std::thread acceptor([&] {
    // The directories under /proc/self/task are named by kernel thread id, which std::thread::id
    // does not give.
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    TroxAcceptOptions a{};
    EXPECT_EQ(troxAccept(srv, &a, &err), nullptr);
  });
  while (!inAccept(tid.load())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above has made sure that the accept is already waiting, so this ends a wait in
  // progress and not a call still on its way in.
  EXPECT_EQ(troxUninitialize(), 0);  // returns once the accept has left
  // The acceptor writes err, so the checks below have to wait for the join.
  acceptor.join();
  EXPECT_EQ(err.errorId, -1);
  EXPECT_EQ(textOf(err),
            "lanxSrvrRcv() failed: troxUninitialize() ended the accept (the library is no longer initialised).");
}

// A server that closed its accepted channels first (their connections wait
// in TIME_WAIT on its port) and then itself binds the same port again at
// once; a second live listener on that port is still refused.
TEST(TroxSocket, ServerBindsItsPortAgainAfterClosingItsChannels) {
  Library lib;
  std::string service;
  {
    Pair p;
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    // Copied because p, with its server, ends at the closing brace, and the port must be free of
    // it before the new bind.
    service = p.service;
    TroxError err{};
    ASSERT_EQ(writeOne(p.accepted, pattern(10), &err), 0) << err.text;
    ASSERT_EQ(troxCloseChannel(p.accepted, &err), 0);  // the server's side closes first
    p.accepted = nullptr;
    Bytes got;
    // Takes the 10 bytes that were sent before the close. They arrive ahead of the end of the
    // connection, so only the read after this one can fail.
    readOne(p.client, &got, &err);
    EXPECT_EQ(readOne(p.client, &got, &err), TROX_RET_FAILURE);  // the client sees the end
  }
  // The options lambda puts the saved port in place of the name that bindServer() chose. The
  // scratch string takes what bindServer() writes back, so service itself stays unchanged for the
  // second bind and the connect.
  auto bindAt = [&service](TroxError *err) {
    std::string scratch;
    return bindServer(&scratch, [&service](TroxBindOptions &o) { o.serviceName = const_cast<char *>(service.c_str()); },
                      err);
  };
  TroxError err{};
  TroxServer *again = bindAt(&err);
  ASSERT_NE(again, nullptr) << err.text;
  TroxError second{};
  // The server bound just above is still listening, so this attempt has to fail: binding over old
  // connections is allowed, sharing the port with a live listener is not.
  EXPECT_EQ(bindAt(&second), nullptr);
  EXPECT_NE(std::string(second.text).find("lanxBindSocket() failed"), std::string::npos) << second.text;
  // The server serves again.
  TroxChannel *client = connectTo(service);
  ASSERT_NE(client, nullptr);
  TroxChannel *accepted = acceptOne(again);
  ASSERT_NE(accepted, nullptr);
  int crc = 0, src = 0;
  TroxError cerr{}, serr{};
  stepBoth(client, accepted, &crc, &src, &cerr, &serr);
  // Both codes being 0 shows that the failed second bind did not disturb the listener that holds
  // the port.
  EXPECT_EQ(crc, 0) << cerr.text;
  EXPECT_EQ(src, 0) << serr.text;
  troxCloseChannel(client, &err);
  troxCloseChannel(accepted, &err);
  troxCloseServer(again, &err);
}

}  // namespace
