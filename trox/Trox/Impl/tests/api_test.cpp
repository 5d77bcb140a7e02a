// The transport API core: version texts, the user name, initialisation
// counting, every NULL and state refusal, record recycling and closing.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "Trox/Impl/tests/trox_test_util.h"

using namespace trox_api_test;

namespace {

// Each text begins with a space, and the string compare is exact, so the space belongs to the
// expected value.
TEST(TroxVersion, ThreeTextsInOrder) {
  TroxLibraryVersionInfo v{};
  troxQueryTransportLibraryVersion(&v);
  EXPECT_STREQ(v.productVersion, " PACKAGE dalm7.2.1.L1");
  EXPECT_STREQ(v.internalVersion, " VERSION trox1.4.5.F19");
  EXPECT_STREQ(v.productDate, " Tue Apr 24 13:55:37 CST 2012");
  troxQueryTransportLibraryVersion(nullptr);  // nothing happens
}

// The buffer borrows data and copies nothing, so the caller's array must outlive it. On the way in
// length is the room in bytes; troxGetUserName later overwrites it with the length of the name.
TroxNameBuffer nameBuffer(uint32_t length, char *data) {
  TroxNameBuffer b{};
  b.length = length;
  b.data = data;
  return b;
}

// Shared through a global because the login hook is a plain function pointer with no argument for
// user data. Set it before the call that runs fakeLogin.
const char *g_login = "";
// Returns 0 even when snprintf cuts the name to fit, so a short buffer shows up in what
// troxGetUserName reports and not as a failed lookup.
int fakeLogin(char *buf, uint32_t size) {
  snprintf(buf, size, "%s", g_login);
  return 0;
}
// Leaves the buffer untouched; the negative result alone must make troxGetUserName fail.
int failingLogin(char *, uint32_t) { return -1; }

// One login name and the room offered for it. outLength is what the buffer's length field must
// hold afterwards, which is not always strlen(text): a name cut by the room reports 0.
struct UserNameCase {
  const char *login;
  uint32_t length;
  const char *text;  // nullptr: nothing written
  uint32_t outLength;
};
// googletest finds this by argument-dependent lookup and uses it to name the failing case; without
// it the struct would be printed as raw bytes.
void PrintTo(const UserNameCase &c, std::ostream *os) {
  *os << "login \"" << c.login << "\" length " << c.length;
}
// The login hook is global to the process. TearDown also runs when an ASSERT leaves the test body
// early, so a fake login cannot leak into a later test.
class TroxUserName : public ::testing::TestWithParam<UserNameCase> {
 protected:
  void TearDown() override { troxSetLoginNameFunc(nullptr); }
};

// The name ends at the first blank or tab, or when the room is used up, and the terminating zero
// takes one byte of that room. With length 3, "al" fits exactly and reports 2, while "alice" also
// yields "al" but reports 0. The call returns 0 in both cases, so only the length tells them
// apart.
TEST_P(TroxUserName, CopiesUpToBlankOrRoom) {
  const UserNameCase &c = GetParam();
  g_login = c.login;
  troxSetLoginNameFunc(fakeLogin);
  char data[32];
  // The filler makes an untouched buffer visible: with length 0 not even a terminating zero may be
  // written, so the first byte must still be '#'.
  memset(data, '#', sizeof data);
  TroxNameBuffer name = nameBuffer(c.length, data);
  ASSERT_EQ(troxGetUserName(&name), 0);
  // Length 1 still has room for the terminating zero, so that case expects an empty string here
  // rather than an untouched buffer.
  if (c.text) {
    EXPECT_STREQ(data, c.text);
  } else {
    EXPECT_EQ(data[0], '#');
  }
  EXPECT_EQ(name.length, c.outLength);
}

INSTANTIATE_TEST_SUITE_P(Cases, TroxUserName,
                         ::testing::Values(UserNameCase{"alice", 32, "alice", 5},
                                           UserNameCase{"jo smith", 32, "jo", 2},
                                           UserNameCase{"tab\tbed", 32, "tab", 3},
                                           UserNameCase{"alice", 1, "", 0},
                                           UserNameCase{"alice", 3, "al", 0},  // cut by room: length 0
                                           UserNameCase{"al", 3, "al", 2},
                                           UserNameCase{"alice", 0, nullptr, 0}));

// Uses plain TEST without the fixture above, so the hook has to be reset by hand. The reset also
// has to come before the last call, which expects the real lookup to succeed.
TEST(TroxUserNameFailure, LoginLookupFails) {
  troxSetLoginNameFunc(failingLogin);
  char data[8];
  TroxNameBuffer name = nameBuffer(8, data);
  EXPECT_EQ(troxGetUserName(&name), -1);
  troxSetLoginNameFunc(nullptr);
  EXPECT_EQ(troxGetUserName(nullptr), -1);
  EXPECT_EQ(troxGetUserName(&name), 0);  // the real login name
}

// The arrays are writable because the name buffer holds a non-const pointer, and sizeof counts the
// terminating zero, so the length passed for "localhost" is 10.
TEST(TroxHostByName, LocalNamesAreLoopbackInHostOrder) {
  uint32_t a = 0;
  char local[] = "localhost";
  TroxNameBuffer n = nameBuffer(sizeof local, local);
  ASSERT_EQ(troxHostByName(&n, &a), 0);
  EXPECT_EQ(a, 0x7F000001u);
  char dotted[] = "10.1.2.3";
  TroxNameBuffer d = nameBuffer(sizeof dotted, dotted);
  ASSERT_EQ(troxHostByName(&d, &a), 0);
  EXPECT_EQ(a, 0x0A010203u);
}

// Follows the count: two initialisations make 2, the refused one adds nothing, and two
// uninitialisations bring it back to 0, so a third is refused. The test needs the count to be 0
// when it starts, so every other test in the process must balance its calls.
TEST(TroxInitialize, CountsAndRefusesAnotherMode) {
  TroxError err{};
  EXPECT_EQ(troxUninitialize(), TROX_RET_INIT_NOT_INITIALIZED);  // never initialised
  EXPECT_EQ(troxUninitialize(), TROX_RET_INIT_NOT_INITIALIZED);  // the count stays at 0
  ASSERT_EQ(troxInitialize(0, &err), 0);
  ASSERT_EQ(troxInitialize(0, &err), 0);
  // The locking mode is fixed while the count is above 0. The refusal must not raise the count,
  // which the later uninitialise results confirm.
  EXPECT_EQ(troxInitialize(1, &err), TROX_RET_FAILURE);
  EXPECT_EQ(err.errorId, TROX_RET_FAILURE);
  EXPECT_EQ(err.channel, nullptr);
  EXPECT_EQ(textOf(err), "troxInitialize() attempting to change mutex locking from 0 to 1\n");
  // The raw text starts with the source file and line in angle brackets, whereas the textOf
  // comparison above holds only the message. Just the prefix up to the colon is compared, so the
  // line number may change.
  EXPECT_EQ(std::string(err.text).rfind("<Trox/Impl/troxImpl.cpp:", 0), 0u) << err.text;
  EXPECT_EQ(troxUninitialize(), 0);
  // Still initialised: records can be had.
  TroxChannel *c = troxNewChannel();
  ASSERT_NE(c, nullptr);
  // The record goes back while the library is still initialised, before the uninitialise that
  // brings the count to 0.
  troxReleaseChannel(c);
  EXPECT_EQ(troxUninitialize(), 0);
  EXPECT_EQ(troxUninitialize(), TROX_RET_INIT_NOT_INITIALIZED);
  // After the last uninitialise another mode is fine.
  ASSERT_EQ(troxInitialize(1, &err), 0);
  // The mode is taken from the first initialisation after the count reached 0, so it is now 1
  // although the same request was refused earlier.
  EXPECT_EQ(troxLockingMode(), 1);
  EXPECT_EQ(troxUninitialize(), 0);
}

// One call of the API with its expected result, errorId and text.
struct Refusal {
  // Also becomes the googletest case name, so it must be unique within its table and hold only
  // letters and digits.
  const char *name;
  // Each call gets the same four arguments and uses those it needs. The result is an int32_t for
  // all of them, so calls that return a pointer are wrapped in ptrRc.
  std::function<int32_t(TroxChannel *, TroxServer *, TroxBuffer *, TroxError *)> call;
  // Kept apart from errorId because the two can differ: a refused troxConnect gives rc -1 for its
  // null pointer while errorId is -3.
  int32_t rc;
  int32_t errorId;
  const char *text;
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

// Maps a returned pointer to the return-code convention, so one table can hold both kinds of call:
// null becomes -1, anything else 0.
int32_t ptrRc(const void *p) { return p ? 0 : -1; }

// These are globals because the lambdas made by CALL capture nothing. They stay zeroed, and some
// cases rely on it: bindNullService needs g_bopts.serviceName to be null.
TroxConnectOptions g_copts{};
TroxBindOptions g_bopts{};
TroxAcceptOptions g_aopts{};
TroxChannelInfo g_cinfo{};
TroxServerInfo g_sinfo{};
// troxRead reports its code through an out parameter. The read cases return this variable after
// the call, and each test presets it so that a value left alone can be told from one written.
int32_t g_readRet = 0;

// Builds a captureless lambda whose expression runs only when the test calls it. The void casts
// silence warnings for unused parameters. An expression with a comma of its own, such as a read
// followed by g_readRet, needs an extra pair of parentheses or the preprocessor splits it into two
// arguments.
#define CALL(expr) [](TroxChannel *ch, TroxServer *sv, TroxBuffer *buf, TroxError *e) -> int32_t { \
  (void)ch; (void)sv; (void)buf; (void)e; return expr; }

// Calls returning a code give -3 and calls returning a pointer give -1, with errorId -3 for both.
// Several arguments would be refused for other reasons too, such as bind options without a service
// name or a zeroed buffer record, so the table also fixes that the initialisation check comes
// first.
const Refusal kNotInitialised[] = {
    {"connect", CALL(ptrRc(troxConnect(&g_copts, e))), -1, -3, "troxConnect() TROX not initialized.\n"},
    {"bind", CALL(ptrRc(troxBind(&g_bopts, e))), -1, -3, "troxBind() TROX not initialized.\n"},
    {"accept", CALL(ptrRc(troxAccept(sv, &g_aopts, e))), -1, -3, "troxAccept() TROX not initialized.\n"},
    {"init", CALL(troxInitChannel(ch, nullptr, e)), -3, -3, "troxInitChannel() TROX not initialized.\n"},
    {"reconnect", CALL(troxReconnectClient(ch, e)), -3, -3, "troxReconnectClient() TROX not initialized.\n"},
    {"read", CALL((troxRead(ch, &g_readRet, e), g_readRet)), -3, -3, "troxRead() TROX not initialized.\n"},
    {"write", CALL(troxWrite(ch, buf, 0, 0, nullptr, nullptr, e)), -3, -3, "troxWrite() TROX not initialized.\n"},
    {"getBuffer", CALL(ptrRc(troxGetBuffer(ch, 10, 0, e))), -1, -3, "troxGetBuffer() TROX not initialized.\n"},
    {"release", CALL(troxReleaseBuffer(buf, e)), -3, -3, "troxReleaseBuffer() TROX not initialized.\n"},
    {"pack", CALL(ptrRc(troxPackBuffer(ch, buf, e))), -1, -3, "troxPackBuffer() TROX not initialized.\n"},
    {"flush", CALL(troxFlush(ch, e)), -3, -3, "troxFlush() TROX not initialized.\n"},
    {"ping", CALL(troxPing(ch, e)), -3, -3, "troxPing() TROX not initialized.\n"},
    {"ioctl", CALL(troxIoctl(ch, 1, nullptr, e)), -3, -3, "troxIoctl() TROX not initialized.\n"},
    {"serverIoctl", CALL(troxServerIoctl(sv, 8, nullptr, e)), -3, -3, "troxServerIoctl() TROX not initialized.\n"},
    {"channelInfo", CALL(troxGetChannelInfo(ch, &g_cinfo, e)), -3, -3, "troxGetChannelInfo() TROX not initialized.\n"},
    {"serverInfo", CALL(troxGetServerInfo(sv, &g_sinfo, e)), -3, -3, "troxGetServerInfo() TROX not initialized.\n"},
    {"bufferUsage", CALL(troxBufferUsage(ch, e)), -3, -3, "troxBufferUsage() TROX not initialized.\n"},
    {"serverBufferUsage", CALL(troxServerBufferUsage(sv, e)), -3, -3,
     "troxServerBufferUsage() TROX not initialized.\n"},
    {"closeChannel", CALL(troxCloseChannel(ch, e)), -3, -3, "troxCloseChannel() TROX not initialized.\n"},
    {"closeServer", CALL(troxCloseServer(sv, e)), -3, -3, "troxCloseServer() TROX not initialized.\n"},
};

// Adds nothing to Refusal; a type of its own lets this suite be instantiated with its own table,
// separate from TroxRefusal.
class TroxNotInitialised : public ::testing::TestWithParam<Refusal> {};

TEST_P(TroxNotInitialised, RefusedWithMinusThree) {
  const Refusal &r = GetParam();
  TroxError err{};
  // Zeroed local records stand in for pooled ones here, since the library must stay uninitialised
  // for the whole test.
  TroxChannel ch{};
  TroxServer sv{};
  TroxBuffer buf{};
  // Starts at 0 so that the -3 expected for the read case can only come from troxRead itself.
  g_readRet = 0;
  EXPECT_EQ(r.call(&ch, &sv, &buf, &err), r.rc);
  EXPECT_EQ(err.errorId, r.errorId);
  EXPECT_EQ(textOf(err), r.text);
}

// The generator replaces the numeric index with the case's name, so a failure or a filter reads as
// Calls/TroxNotInitialised and then the call.
INSTANTIATE_TEST_SUITE_P(Calls, TroxNotInitialised, ::testing::ValuesIn(kNotInitialised),
                         [](const auto &info) { return std::string(info.param.name); });

// Refusals of an initialised library: the channel is inactive (state 0), the
// buffer a plain record owned by nobody.
const Refusal kRefusals[] = {
    {"connectNullOpts", CALL(ptrRc(troxConnect(nullptr, e))), -1, -1, "troxConnect(): opts is NULL"},
    {"bindNullOpts", CALL(ptrRc(troxBind(nullptr, e))), -1, -1, "troxBind(): opts is NULL"},
    {"bindNullService", CALL(ptrRc(troxBind(&g_bopts, e))), -1, -1, "troxBind(): opts->serviceName is NULL"},
    {"acceptNullServer", CALL(ptrRc(troxAccept(nullptr, &g_aopts, e))), -1, -1, "troxAccept(): srvr is NULL"},
    {"acceptNullOpts", CALL(ptrRc(troxAccept(sv, nullptr, e))), -1, -1, "troxAccept(): opts is NULL"},
    {"initNull", CALL(troxInitChannel(nullptr, nullptr, e)), -1, -1, "troxInitChannel(): chnl is NULL"},
    {"reconnectNull", CALL(troxReconnectClient(nullptr, e)), -1, -1, "troxReconnectClient(): chnl is NULL"},
    {"reconnectState", CALL(troxReconnectClient(ch, e)), -1, -1,
     "troxReconnectClient() Only Channels in TROX_CH_STATE_ACTIVE state can perform tunneling reconnections.\n"},
    {"readNullChannel", CALL((troxRead(nullptr, &g_readRet, e), g_readRet)), -1, -1, "troxRead(): chnl is NULL"},
    {"readNullReadRet", CALL(ptrRc(troxRead(ch, nullptr, e))), -1, -1, "troxRead(): readRet is NULL"},
    {"readState", CALL((troxRead(ch, &g_readRet, e), g_readRet)), 77, -1,
     "troxRead() Only Channels in TROX_CH_STATE_ACTIVE state can get read.\n"},
    {"writeNullChannel", CALL(troxWrite(nullptr, buf, 0, 0, nullptr, nullptr, e)), -1, -1,
     "troxWrite(): chnl is NULL"},
    {"writeNullBuffer", CALL(troxWrite(ch, nullptr, 0, 0, nullptr, nullptr, e)), -1, -1,
     "troxWrite(): buffer is NULL"},
    {"writeState", CALL(troxWrite(ch, buf, 0, 0, nullptr, nullptr, e)), -1, -1,
     "troxWrite() Only Channels in TROX_CH_STATE_ACTIVE state can write.\n"},
    {"getBufferNull", CALL(ptrRc(troxGetBuffer(nullptr, 10, 0, e))), -1, -1, "troxGetBuffer(): chnl is NULL"},
    {"getBufferState", CALL(ptrRc(troxGetBuffer(ch, 10, 0, e))), -1, -1,
     "troxGetBuffer() Only Channels in TROX_CH_STATE_ACTIVE state can get buffers.\n"},
    {"releaseNull", CALL(troxReleaseBuffer(nullptr, e)), -1, -1, "troxReleaseBuffer(): buffer is NULL"},
    {"releaseIntegrity", CALL(troxReleaseBuffer(buf, e)), -1, -1,
     "troxReleaseBuffer() TROX Buffer can not be released due to integrity issues.\n"},
    {"packNullChannel", CALL(ptrRc(troxPackBuffer(nullptr, buf, e))), -1, -1, "troxPackBuffer(): chnl is NULL"},
    {"packNullBuffer", CALL(ptrRc(troxPackBuffer(ch, nullptr, e))), -1, -1, "troxPackBuffer(): buffer is NULL"},
    {"packState", CALL(ptrRc(troxPackBuffer(ch, buf, e))), -1, -1,
     "troxPackBuffer() Only Channels in TROX_CH_STATE_ACTIVE state can pack buffers.\n"},
    {"flushNull", CALL(troxFlush(nullptr, e)), -1, -1, "troxFlush(): chnl is NULL"},
    {"flushState", CALL(troxFlush(ch, e)), -1, -1,
     "troxFlush() Only Channels in TROX_CH_STATE_ACTIVE state can flush.\n"},
    {"pingNull", CALL(troxPing(nullptr, e)), -1, -1, "troxPing(): chnl is NULL"},
    {"pingState", CALL(troxPing(ch, e)), -1, -1, "troxPing() Only Channels in TROX_CH_STATE_ACTIVE can use troxPing.\n"},
    {"ioctlNull", CALL(troxIoctl(nullptr, 1, nullptr, e)), -1, -1, "troxIoctl(): chnl is NULL"},
    {"ioctlState", CALL(troxIoctl(ch, 1, nullptr, e)), -1, -1,
     "troxIoctl() Only Channels in TROX_CH_STATE_ACTIVE or TROX_CH_STATE_INITIALIZING states can change "
     "parameters.\n"},
    {"serverIoctlNull", CALL(troxServerIoctl(nullptr, 8, nullptr, e)), -1, -1, "troxServerIoctl(): srvr is NULL"},
    {"channelInfoNull", CALL(troxGetChannelInfo(nullptr, &g_cinfo, e)), -1, -1,
     "troxGetChannelInfo(): chnl is NULL"},
    {"channelInfoNullInfo", CALL(troxGetChannelInfo(ch, nullptr, e)), -1, -1,
     "troxGetChannelInfo(): info is NULL"},
    {"channelInfoState", CALL(troxGetChannelInfo(ch, &g_cinfo, e)), -1, -1,
     "troxGetChannelInfo() Only active channels can get channel information.\n"},
    {"serverInfoNull", CALL(troxGetServerInfo(nullptr, &g_sinfo, e)), -1, -1, "troxGetServerInfo(): srvr is NULL"},
    {"serverInfoNullInfo", CALL(troxGetServerInfo(sv, nullptr, e)), -1, -1, "troxGetServerInfo(): info is NULL"},
    {"serverInfoState", CALL(troxGetServerInfo(sv, &g_sinfo, e)), -1, -1,
     "troxGetServerInfo() Only active servers can get server information.\n"},
    {"bufferUsageNull", CALL(troxBufferUsage(nullptr, e)), -1, -1, "troxBufferUsage(): chnl is NULL"},
    {"bufferUsageState", CALL(troxBufferUsage(ch, e)), -1, -1,
     "troxBufferUsage() Only active channels can get buffer usage information.\n"},
    {"serverBufferUsageNull", CALL(troxServerBufferUsage(nullptr, e)), -1, -1,
     "troxServerBufferUsage(): srvr is NULL"},
    {"serverBufferUsageState", CALL(troxServerBufferUsage(sv, e)), -1, -1,
     "troxServerBufferUsage() Only active servers can get buffer usage information.\n"},
    {"closeChannelNull", CALL(troxCloseChannel(nullptr, e)), -1, -1, "troxCloseChannel(): chnl is NULL"},
    {"closeServerNull", CALL(troxCloseServer(nullptr, e)), -1, -1, "troxCloseServer(): srvr is NULL"},
};

class TroxRefusal : public ::testing::TestWithParam<Refusal> {};

// Runs each call against fresh records from the pool. The checks after the first ASSERT are all
// EXPECTs, so the channel and server are handed back even when a case fails.
TEST_P(TroxRefusal, FillsTheErrorAndChangesNothing) {
  const Refusal &r = GetParam();
  Library lib;
  ASSERT_EQ(lib.rc, 0);
  TroxChannel *ch = troxNewChannel();
  TroxServer *sv = troxTakeServer();
  TroxBuffer buf{};
  TroxError err{};
  // A marker value. The readState case expects 77, so a read refused for the channel's state
  // leaves readRet alone, while readNullChannel expects it overwritten with -1.
  g_readRet = 77;
  EXPECT_EQ(r.call(ch, sv, &buf, &err), r.rc);
  EXPECT_EQ(err.errorId, r.errorId);
  EXPECT_EQ(textOf(err), r.text);
  EXPECT_EQ(ch->state, TROX_CH_STATE_INACTIVE);
  troxReleaseChannel(ch);
  troxReleaseServer(sv);
}

INSTANTIATE_TEST_SUITE_P(Calls, TroxRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TroxBindRefusal, EncryptedSharedMemoryAndMulticastTypes) {
  Library lib;
  struct {
    int32_t type;
    const char *text;
  } cases[] = {
      {1, "troxBind() Encrypted connection type (1) is currently not supported for a server\n"},
      {3, "troxBind() Shared memory connection type (3) is not reachable through the C interface: no call of "
          "it makes a shared-memory server.\n"},
      {4, "troxBind() Reliable Multicast connection type (4) is currently not supported for a server\n"},
  };
  // The type's reason comes first, with or without a service.
  for (auto &c : cases) {
    // Gives six calls, three types with and without a service. The cast is needed because a list
    // holding a string literal and a bare nullptr has no single element type to deduce.
    for (const char *service : {"0", static_cast<const char *>(nullptr)}) {
      // A new error for each call, so the id and text checked below cannot be left over from the
      // previous one.
      TroxError err{};
      TroxBindOptions o{};
      o.serviceName = const_cast<char *>(service);
      o.connectionType = c.type;
      EXPECT_EQ(troxBind(&o, &err), nullptr);
      EXPECT_EQ(err.errorId, -1);
      EXPECT_EQ(textOf(err), c.text) << (service ? service : "no service");
    }
  }
}

// One options record is filled in step by step, and each call must get past the check that stopped
// the one before. That makes the order of the checks part of what is tested.
TEST(TroxConnectRefusal, MissingHostServiceAndMulticast) {
  Library lib;
  TroxError err{};
  TroxConnectOptions o{};
  EXPECT_EQ(troxConnect(&o, &err), nullptr);
  EXPECT_EQ(err.errorId, TROX_RET_BAD_ARGUMENT);
  EXPECT_EQ(textOf(err), "troxConnect() No hostName or unified.address provided.\n");
  // Only the unified address is set, hostName stays null. The next refusal is about the service,
  // so the address alone is accepted as the host.
  o.connectionInfo.unified.address = const_cast<char *>("127.0.0.1");
  EXPECT_EQ(troxConnect(&o, &err), nullptr);
  EXPECT_EQ(err.errorId, TROX_RET_BAD_ARGUMENT);
  EXPECT_EQ(textOf(err), "troxConnect() No serviceName or unified.serviceName provided.\n");
  // Connection type 4 reaches the multicast transport, which checks its own
  // arguments.
  o.connectionType = TROX_CONN_RELIABLE_MCAST;
  // The options are otherwise unchanged, yet the id is now -1 and not TROX_RET_BAD_ARGUMENT, and
  // the text names the field differently: the refusal comes from the transport and not from the
  // common check.
  EXPECT_EQ(troxConnect(&o, &err), nullptr);
  EXPECT_EQ(err.errorId, -1);
  EXPECT_EQ(textOf(err), "troxConnect(): opts->connectionInfo.unified.serviceName is NULL");
  // Connection type 3 names why it fails, with or without an address.
  o.connectionType = TROX_CONN_SHMEM;
  for (const char *host : {static_cast<const char *>(nullptr), "127.0.0.1"}) {
    o.hostName = const_cast<char *>(host);
    o.serviceName = const_cast<char *>("1");
    EXPECT_EQ(troxConnect(&o, &err), nullptr);
    EXPECT_EQ(err.errorId, -1);
    EXPECT_EQ(textOf(err),
              "troxConnect() Shared memory connection type (3) is not reachable through the C interface: no "
              "call of it makes a shared-memory channel.\n");
  }
}

TEST(TroxRecords, MoreThanTenChannelsAreMadeAndRecycled) {
  Library lib;
  std::string service;
  TroxServer *srv = bindServer(&service);
  ASSERT_NE(srv, nullptr);
  std::vector<TroxChannel *> clients, accepted;
  for (int i = 0; i < 12; ++i) {
    TroxChannel *c = connectTo(service);
    ASSERT_NE(c, nullptr) << i;
    // Each client is accepted and its handshake finished before the next one connects, so
    // clients[i] and accepted[i] are the two ends of one connection.
    TroxChannel *a = acceptOne(srv);
    ASSERT_NE(a, nullptr) << i;
    int rcA, rcB;
    TroxError ea{}, eb{};
    stepBoth(c, a, &rcA, &rcB, &ea, &eb);
    ASSERT_EQ(rcA, 0) << ea.text;
    ASSERT_EQ(rcB, 0) << eb.text;
    clients.push_back(c);
    accepted.push_back(a);
  }
  // Twelve clients and twelve accepted channels must give 24 different addresses: a record handed
  // out twice while still open would make the set smaller. The set also serves later to recognise
  // recycled records.
  std::set<TroxChannel *> all(clients.begin(), clients.end());
  all.insert(accepted.begin(), accepted.end());
  EXPECT_EQ(all.size(), 24u);
  TroxError err{};
  for (TroxChannel *c : clients) EXPECT_EQ(troxCloseChannel(c, &err), 0);
  for (TroxChannel *c : accepted) EXPECT_EQ(troxCloseChannel(c, &err), 0);
  // Every record taken now comes from the free list.
  for (int i = 0; i < 24; ++i) {
    // Each record is returned before the next is taken, so this checks that the record is one of
    // the 24 and has been reset, not that all 24 come round again.
    TroxChannel *c = troxNewChannel();
    EXPECT_TRUE(all.count(c)) << i;
    // A recycled record must carry nothing over from its last connection: it is inactive, has no
    // socket, and its fragment ids start again at 1.
    EXPECT_EQ(c->state, 0);
    EXPECT_EQ(c->socketId, -1);
    EXPECT_EQ(c->nextFragmentId, 1u);
    troxReleaseChannel(c);
  }
  EXPECT_EQ(troxCloseServer(srv, &err), 0);
}

TEST(TroxClose, InactiveReturnsAtOnceClosedChannelIsShutDown) {
  // Declared before the pair so that it is destroyed after it; locals go in reverse order.
  Library lib;
  Pair p;
  ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
  TroxError err{};
  TroxChannel *fresh = troxNewChannel();
  EXPECT_EQ(troxCloseChannel(fresh, &err), 0);  // state 0: no transport call
  // Closing an inactive channel does not hand its record back, so the test does. The channels
  // closed in the recycling test above needed no such call.
  troxReleaseChannel(fresh);
  // A channel in state -1 is closed through its transport and recycled.
  p.accepted->state = TROX_CH_STATE_CLOSED;
  TroxBuffer *out = troxGetBuffer(p.accepted, 10, 0, &err);
  EXPECT_EQ(out, nullptr);  // refused while closed
  EXPECT_EQ(troxCloseChannel(p.accepted, &err), 0);
  // Reading the record after the close works because it was recycled and not freed, and nothing
  // has taken it since. It must already be reset.
  EXPECT_EQ(p.accepted->transportConnection, nullptr);
  EXPECT_EQ(p.accepted->state, 0);
  // The record is back in the pool and may be handed to another caller, so the pair must not keep
  // pointing at it.
  p.accepted = nullptr;
  Bytes msg;
  // The other end learns of the close by reading: the read fails and moves the client's own
  // channel to the closed state.
  int32_t rr = readOne(p.client, &msg, &err);
  EXPECT_EQ(rr, TROX_RET_FAILURE);
  EXPECT_EQ(p.client->state, TROX_CH_STATE_CLOSED);
}

// Neither buffer is released by the test before the close, so the close itself has to do it, for a
// small buffer as well as a much larger one.
TEST(TroxClose, ActiveBuffersAreReleasedOnClose) {
  Library lib;
  Pair p;
  ASSERT_TRUE(p.active());
  TroxError err{};
  TroxBuffer *small = troxGetBuffer(p.client, 100, 0, &err);
  TroxBuffer *big = troxGetBuffer(p.client, 20000, 0, &err);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(big, nullptr) << err.text;
  EXPECT_EQ(troxCloseChannel(p.client, &err), 0);
  // A mark of 0 says the buffer is no longer held by a caller. That is why the release below is
  // refused, just as the zeroed record in the releaseIntegrity case is.
  EXPECT_EQ(small->integrityMark, 0u);
  EXPECT_EQ(big->integrityMark, 0u);
  EXPECT_EQ(troxReleaseBuffer(small, &err), -1);  // already released
  p.client = nullptr;
}

}  // namespace
