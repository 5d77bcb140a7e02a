// Session and server settings, information and buffer counts, and the
// session event callbacks with their dispatcher.
#include <gtest/gtest.h>

#include "Lanx/Impl/lanxcallback.h"
#include "Lanx/Impl/tests/lanx_test_util.h"

namespace {

using namespace lanx_test;

// Runs the layer over loopback and checks what its settings, counters and callbacks do to live
// sessions. The parameterised test applies one option per case to a fresh client and then looks at
// the return code, the error text or the connection's own fields. The other tests follow buffers
// between a session and its server's shared pool, capture raw frames through the debug hooks, and
// drive the dispatcher message by message. Debug hooks are global to the layer, so the tests that
// set them clear them before they end. This empty hook only has to be present, since the debug
// cases depend on which hooks are set.
void inputHook(const char *, int32_t, int32_t) {}

// One row of the table: the arguments of a single lanxSessIoctl call and what must follow from it.
// A null error, an empty strategy or an empty check leaves that part untested.
struct IoctlCase {
  const char *name;
  int32_t code;
  int32_t value;
  const char *text;
  int32_t rc;
  const char *error;                               // part of the error text
  std::vector<uint8_t> strategy;                   // expected strategy, when set
  std::function<void(const LanxConnection *)> check;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the struct's bytes.
void PrintTo(const IoctlCase &c, std::ostream *os) { *os << c.name; }
class LanxIoctl : public ::testing::TestWithParam<IoctlCase> {};

TEST_P(LanxIoctl, Sets) {
  const IoctlCase &k = GetParam();
  Layer layer;
  // Only the input hook is set, and the debug cases rely on that: value 0x1 is kept, while 0x9
  // leaves debugFlags at 0.
  ASSERT_EQ(lanxSetDebugFunctions(inputHook, nullptr, nullptr), 0);
  // Declared after the layer, so both sessions and the server are gone before lanxUninitialize
  // runs.
  Pair pair;
  ASSERT_TRUE(pair.active());
  LanxError err{};
  EXPECT_EQ(lanxSessIoctl(pair.client, k.code, k.value, k.text, &err), k.rc) << err.text;
  if (k.error) {
    EXPECT_NE(std::string(err.text).find(k.error), std::string::npos) << err.text;
    EXPECT_EQ(err.code, 5);
  }
  const LanxConnection *c = pair.client->connection;
  if (!k.strategy.empty()) {
    std::vector<uint8_t> s;
    // Copies up to the end marker, so "HHHM" compares as 0, 0, 0, 1 and "H-M" as 0, 1; the bound
    // stops the loop if no marker is found.
    for (int i = 0; i < LANX_STRATEGY_MAX && c->strategy[i] != LANX_STRATEGY_END; ++i) s.push_back(c->strategy[i]);
    EXPECT_EQ(s, k.strategy);
  }
  if (k.check) k.check(c);
  // A hook that is still set makes the next attempt to set it fail, so it is cleared for the
  // following case.
  lanxSetDebugFunctions(nullptr, nullptr, nullptr);
}

// Limits are tested from both sides where they matter: a threshold of 30 is refused and 31
// accepted, and codes 0, 3, 11 and 12 are refused for a session.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanxIoctl,
    ::testing::Values(
        IoctlCase{"strategy_hhhm", 9, 0, "HHHM", 0, nullptr, {0, 0, 0, 1}, nullptr},
        IoctlCase{"strategy_with_hyphen", 9, 0, "H-M", 0, nullptr, {0, 1}, nullptr},
        IoctlCase{"strategy_l_alone", 9, 0, "L", -1,
                  "flush strategy <L> minimally needs to contain both 'H' and 'M'", {}, nullptr},
        IoctlCase{"strategy_h_and_l", 9, 0, "HL", -1, "minimally needs to contain both 'H' and 'M'", {}, nullptr},
        IoctlCase{"threshold_30", 10, 30, nullptr, -1,
                  "could not set the compression threshold mark to <30>, must be greater than 30 bytes", {}, nullptr},
        IoctlCase{"threshold_31", 10, 31, nullptr, 0, nullptr, {},
                  [](const LanxConnection *c) { EXPECT_EQ(c->compressionThreshold, 31); }},
        IoctlCase{"code_0", 0, 1, nullptr, -1, "lanxIoctl() failed, invalid ioctl code <0>", {}, nullptr},
        IoctlCase{"code_3", 3, 1, nullptr, -1, "lanxIoctl() failed, invalid ioctl code <3>", {}, nullptr},
        IoctlCase{"code_11", 11, 1, nullptr, -1, "lanxIoctl() failed, invalid ioctl code <11>", {}, nullptr},
        IoctlCase{"code_12", 12, 1, nullptr, -1, "lanxIoctl() failed, invalid ioctl code <12>", {}, nullptr},
        IoctlCase{"negative_value", 4, -1, nullptr, -1, "invalid value <-1>, value should be > 0", {}, nullptr},
        IoctlCase{"no_guaranteed_buffers", 2, 0, nullptr, -1,
                  "value for guaranteed output buffers should be atleast 1", {}, nullptr},
        IoctlCase{"more_guaranteed_buffers", 2, 12, nullptr, 0, nullptr, {},
                  [](const LanxConnection *c) { EXPECT_EQ(c->outputPool->maxBlocks, 12); }},
        IoctlCase{"shared_buffers", 1, 3, nullptr, 0, nullptr, {},
                  [](const LanxConnection *c) {
                    // The limit on borrowed blocks is a field of the concrete pool type, so the
                    // base pointer is cast to reach it.
                    EXPECT_EQ(reinterpret_cast<const KytDfltcPool *>(c->outputPool)->maxParentBlocks, 3);
                  }},
        IoctlCase{"receive_buffer", 5, 65536, nullptr, 0, nullptr, {}, nullptr},
        IoctlCase{"send_buffer", 6, 65536, nullptr, 0, nullptr, {}, nullptr},
        IoctlCase{"debug_without_output_hook", 8, 0x9, nullptr, 0, nullptr, {},
                  [](const LanxConnection *c) { EXPECT_EQ(c->debugFlags, 0); }},
        IoctlCase{"debug_input", 8, 0x1, nullptr, 0, nullptr, {},
                  [](const LanxConnection *c) { EXPECT_EQ(c->debugFlags, 1); }}),
    [](const ::testing::TestParamInfo<IoctlCase> &i) { return std::string(i.param.name); });

// Follows four buffers through the counters: one block of the session's own plus three on loan
// from the server's shared pool make up its maximum of 4.
TEST(LanxSettings, InformationAndBufferCounts) {
  Layer layer;
  KytBufferPool *shared = lanxCreateSharedPool(10, nullptr);
  // The tweak runs after the helper's defaults, so 1 and 4 replace the usual 8 and 8.
  Server srv([shared](LanxSbindOpts &o) {
    o.sharedPool = shared;
    o.guaranteedOutputBuffers = 1;
    o.maxOutputBuffers = 4;
  });
  ASSERT_NE(srv.server, nullptr) << srv.err.text;
  LanxError err{};
  LanxSession *c = connectClient(srv.port, nullptr, &err);
  LanxSessionInfo info;
  // The client exists but its handshake has not been stepped yet, so information is refused with
  // code 5.
  EXPECT_EQ(lanxSessInfo(c, &info, &err), -1);
  EXPECT_EQ(err.code, 5);
  EXPECT_NE(std::string(err.text).find("lanxSessInfo() : session not active."), std::string::npos);
  LanxSession *s = srv.accept();
  int crc, src;
  LanxError serr{};
  stepBoth(c, s, &crc, &src, &err, &serr);
  ASSERT_EQ(src, 3);
  ASSERT_EQ(lanxSessInfo(s, &info, &err), 1);
  EXPECT_EQ(info.maxMsgSize, 6144);
  EXPECT_EQ(info.guaranteedOutputBuffers, 1);
  EXPECT_EQ(info.maxOutputBuffers, 4);
  EXPECT_EQ(info.numInputBuffers, 4);
  EXPECT_EQ(info.compressionThreshold, 30);
  EXPECT_STREQ(info.flushStrategy, "HMHLHM");
  EXPECT_EQ(info.sessionVersion, 7);

  // One own block and three borrowed from the server, then no more.
  KytPoolBuffer *held[4];
  // The blocks are kept rather than written, so each request needs another one and the fourth
  // reaches the session's limit.
  for (KytPoolBuffer *&b : held) ASSERT_NE(b = lanxDataBuffer(s, 6000, 0, &err), nullptr) << err.text;
  // The fifth request fails on the session's maximum of 4, although the shared pool was created
  // for 10 and has lent only 3.
  EXPECT_EQ(lanxDataBuffer(s, 6000, 0, &err), nullptr);
  EXPECT_EQ(err.code, 4);
  EXPECT_NE(std::string(err.text).find("lanxDataBuffer() failed, the output buffer may need to be flushed"),
            std::string::npos);
  // Both counts are taken while all four blocks are held; the checks below use these saved values.
  int32_t sessionUse = lanxTotalUsedOutputBuffers(s, &err);
  int32_t serverUse = lanxTotalUsedServerBuffers(srv.server, &err);
  EXPECT_GE(sessionUse, 4);  // the own block and the three on loan
  EXPECT_EQ(serverUse, 3);
  // After the release the server's current use falls to 0, but its peak stays at 3 until it is
  // reset.
  for (KytPoolBuffer *b : held) lanxReleaseDataBuffer(s, b, &err);
  LanxServerInfo sinfo;
  ASSERT_EQ(lanxGetServerInfo(srv.server, &sinfo, &err), 0);
  EXPECT_EQ(sinfo.currentBufferUsage, 0);
  EXPECT_EQ(sinfo.peakBufferUsage, 3);
  // Code 11, refused for a session, is accepted for a server and brings the recorded peak down to
  // the current use.
  EXPECT_EQ(lanxSrvrIoctl(srv.server, 11, 0, &err), 0);
  ASSERT_EQ(lanxGetServerInfo(srv.server, &sinfo, &err), 0);
  EXPECT_EQ(sinfo.peakBufferUsage, sinfo.currentBufferUsage);
  EXPECT_EQ(lanxSrvrIoctl(srv.server, 3, 0, &err), -1);
  EXPECT_NE(std::string(err.text).find("invalid ioctl code <3> for a server"), std::string::npos);
  EXPECT_EQ(lanxSrvrIoctl(srv.server, 1, 0, &err), -1);
  EXPECT_EQ(lanxSrvrIoctl(srv.server, 1, 12, &err), 0);

  // Shut down but not yet freed, so that the calls below can be made on a session in exactly that
  // state; closeSession would do both at once.
  lanxShutdownSession(s, &err);
  EXPECT_EQ(lanxTotalUsedOutputBuffers(s, &err), -1);
  EXPECT_NE(std::string(err.text).find("lanxTotalUsedOutputBuffers() failed due to session shutdown."),
            std::string::npos);
  EXPECT_EQ(lanxSessInfo(s, &info, &err), -1);
  EXPECT_NE(std::string(err.text).find("lanxSessInfo() failed due to session shutdown."), std::string::npos);
  lanxFreeSession(s);
  closeSession(c);
  // Gives up the test's own reference to the pool; srv is destroyed only after this, at the end of
  // the scope.
  shared->dropRef(shared);
}

// Frames seen by the hooks: index 0 for input, 1 for output. They are global because a hook
// receives no closure.
std::vector<Bytes> g_dumped[2];
void dumpIn(const char *bytes, int32_t length, int32_t) { g_dumped[0].emplace_back(bytes, bytes + length); }
void dumpOut(const char *bytes, int32_t length, int32_t) { g_dumped[1].emplace_back(bytes, bytes + length); }

// Shows first when hooks may be replaced, then that sender and receiver dump the same bytes for
// one message.
TEST(LanxSettings, DebugDumpsSeeTheFrames) {
  Layer layer;
  EXPECT_EQ(lanxSetDebugFunctions(dumpIn, nullptr, nullptr), 0);
  EXPECT_EQ(lanxSetDebugFunctions(dumpIn, dumpOut, nullptr), -1);  // the input hook is set already
  EXPECT_EQ(lanxSetDebugFunctions(nullptr, dumpOut, nullptr), 0);  // replaces all three
  EXPECT_EQ(lanxSetDebugFunctions(nullptr, dumpOut, nullptr), -1);
  // The output hook is still set, so all are cleared before both can be set together.
  EXPECT_EQ(lanxSetDebugFunctions(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lanxSetDebugFunctions(dumpIn, dumpOut, nullptr), 0);
  Pair pair;
  ASSERT_TRUE(pair.active());
  LanxError err{};
  // The client dumps only output and the server's session only input, so each list gets one side
  // of the transfer.
  EXPECT_EQ(lanxSessIoctl(pair.client, 8, LANX_DEBUG_OUTPUT, nullptr, &err), 0);
  EXPECT_EQ(lanxSessIoctl(pair.session, 8, LANX_DEBUG_INPUT, nullptr, &err), 0);
  // Drops whatever was captured earlier, so that the comparison sees the one message alone.
  g_dumped[0].clear();
  g_dumped[1].clear();
  writeMessage(pair.client, toBytes("hello"), 0, &err);
  EXPECT_EQ(readMessage(pair.session, nullptr, &err), 1);
  // The whole frame is eight bytes: three of header, then the five of the payload.
  Bytes frame = {0x00, 0x08, 0x02, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(g_dumped[1], std::vector<Bytes>{frame});
  EXPECT_EQ(g_dumped[0], std::vector<Bytes>{frame});
  lanxSetDebugFunctions(nullptr, nullptr, nullptr);
}

// Callbacks record what they heard.
struct Heard {
  std::vector<std::string> calls;
  LanxSession *shutDownFrom = nullptr;
  // Kept here so that the callback can reach its own registration through the closure.
  LanxCallbackReg selfReg{};
};

int onMessage(LanxCallbackInfo *info, LanxSession *, KytPoolBuffer *msg) {
  auto *h = static_cast<Heard *>(info->closure);
  h->calls.push_back("msg:" + std::string(msg->data, msg->data + msg->length));
  return 0;
}
// Returning 1 ends the registration after this call, where 0 keeps it.
int onceOnly(LanxCallbackInfo *info, LanxSession *, KytPoolBuffer *msg) {
  static_cast<Heard *>(info->closure)->calls.push_back("once:" + std::string(msg->data, msg->data + msg->length));
  return 1;
}
// Removes itself by an explicit call and still returns 0, so the removal cannot be put down to the
// return value.
int selfDeregistering(LanxCallbackInfo *info, LanxSession *session, KytPoolBuffer *) {
  auto *h = static_cast<Heard *>(info->closure);
  LanxError e{};
  lanxDeregCallback(session, &h->selfReg, &e);
  h->calls.push_back("self");
  return 0;
}
int onEvent(LanxCallbackInfo *info, LanxSession *, KytPoolBuffer *) {
  static_cast<Heard *>(info->closure)->calls.push_back("event:" + std::to_string(info->event));
  return 0;
}
// Shuts the session down but leaves freeing it to the test, which goes on using the pointer after
// the dispatch.
int shutsDown(LanxCallbackInfo *info, LanxSession *session, KytPoolBuffer *) {
  static_cast<Heard *>(info->closure)->calls.push_back("shutdown");
  LanxError e{};
  lanxShutdownSession(session, &e);
  return 0;
}

LanxCallbackReg reg(int32_t type, LanxCallbackFunc f, void *closure, uint8_t protocol = 0) {
  LanxCallbackReg r;
  r.type = type;
  r.function = f;
  r.closure = closure;
  r.protocol = protocol;
  return r;
}

// Both ends use protocol 7, so messages look for a callback in slot 7 first and then in slot 0.
// The steps build on each other: what is registered or still unread at one point decides what the
// next dispatch hears.
TEST(LanxCallbacks, RegistrationAndDispatch) {
  Layer layer;
  Heard heard;
  Server srv([](LanxSbindOpts &o) { o.protocolType = 7; });
  LanxError err{};
  LanxSession *c = connectClient(srv.port, [](LanxCbindOpts &o) { o.protocolType = 7; }, &err);
  ASSERT_NE(c, nullptr);
  // An event callback registered during the handshake hears it complete.
  LanxCallbackReg events = reg(LANX_CALLBACK_EVENT, onEvent, &heard);
  EXPECT_EQ(lanxSessDispatch(c, 1, 0, &err), -1);
  EXPECT_NE(std::string(err.text).find("lanxSessDispatch() did not register any callbacks."), std::string::npos);
  EXPECT_EQ(lanxRegCallback(c, &events, &err), 1);
  LanxSession *s = srv.accept();
  int crc, src;
  LanxError serr{};
  stepBoth(c, s, &crc, &src, &err, &serr);
  ASSERT_EQ(crc, 3);
  // No dispatch call has succeeded yet, so event 2 was raised from within the client's handshake
  // steps.
  EXPECT_EQ(heard.calls, std::vector<std::string>{"event:2"});
  heard.calls.clear();

  LanxCallbackReg p7 = reg(LANX_CALLBACK_PROTOCOL, onceOnly, &heard, 7);
  LanxCallbackReg p0 = reg(LANX_CALLBACK_PROTOCOL, onMessage, &heard, 0);
  LanxCallbackReg p255 = reg(LANX_CALLBACK_PROTOCOL, onMessage, &heard, 255);
  EXPECT_EQ(lanxRegCallback(c, &p7, &err), 1);
  EXPECT_EQ(lanxRegCallback(c, &p7, &err), -1);
  EXPECT_NE(std::string(err.text).find("lanxRegCallback() protocol 7 already registered."), std::string::npos);
  EXPECT_EQ(err.code, 5);
  // Slot 255 does not act as a catch-all: message "two" finds no callback although this one is
  // registered.
  EXPECT_EQ(lanxRegCallback(c, &p255, &err), 1);
  LanxCallbackReg bad = reg(9, onMessage, &heard);
  EXPECT_EQ(lanxRegCallback(c, &bad, &err), -1);
  EXPECT_NE(std::string(err.text).find("lanxRegCallback(): Illegal registration type 9."), std::string::npos);
  EXPECT_EQ(lanxHasCallback(c, &p7, &err), &onceOnly);

  for (const char *m : {"one", "two", "three"}) writeMessage(s, toBytes(m), 0, &err);
  trox_test::waitFor(c->socketId, POLLIN, 1000);
  // Protocol 7 once, then no callback for it and none in slot 0: passed over.
  EXPECT_EQ(lanxSessDispatch(c, 0, 0, &err), 1);
  // The callback returned 1 for "one", which emptied slot 7.
  EXPECT_EQ(lanxHasCallback(c, &p7, &err), nullptr);
  EXPECT_EQ(lanxSessDispatch(c, 1, 0, &err), 1);
  EXPECT_EQ(lanxRegCallback(c, &p0, &err), 1);
  // Up to five messages are asked for with only "three" left; it goes to slot 0 because slot 7 is
  // empty.
  EXPECT_EQ(lanxSessDispatch(c, 5, 0, &err), 1);
  EXPECT_EQ(heard.calls, (std::vector<std::string>{"once:one", "msg:three"}));

  // Deregistering what was never registered changes nothing; a callback may
  // deregister itself while it runs.
  LanxCallbackReg never = reg(LANX_CALLBACK_PROTOCOL, onMessage, &heard, 9);
  EXPECT_EQ(lanxDeregCallback(c, &never, &err), 1);
  EXPECT_EQ(lanxDeregCallback(c, &p0, &err), 1);
  // Slot 0 can be taken again only because p0 was deregistered just above.
  heard.selfReg = reg(LANX_CALLBACK_PROTOCOL, selfDeregistering, &heard, 0);
  EXPECT_EQ(lanxRegCallback(c, &heard.selfReg, &err), 1);
  heard.calls.clear();
  writeMessage(s, toBytes("four"), 0, &err);
  writeMessage(s, toBytes("five"), 0, &err);
  trox_test::waitFor(c->socketId, POLLIN, 1000);
  EXPECT_EQ(lanxSessDispatch(c, 2, 0, &err), 1);
  // Two messages were sent but "self" appears once, since the registration was gone after "four".
  EXPECT_EQ(heard.calls, std::vector<std::string>{"self"});
  EXPECT_EQ(lanxHasCallback(c, &heard.selfReg, &err), nullptr);

  // Event 1 cannot be raised; event 3 is the last any event callback hears.
  EXPECT_EQ(lanxSessDispatchEvent(c, 1, &err), -1);
  EXPECT_NE(std::string(err.text).find("lanxSessDispatchEvent() failed due to bad event 1."), std::string::npos);
  heard.calls.clear();
  EXPECT_EQ(lanxSessDispatchEvent(c, 3, &err), 1);
  // Raising event 3 again still returns 1, but nobody hears it: the first one removed the event
  // callback.
  EXPECT_EQ(lanxSessDispatchEvent(c, 3, &err), 1);
  EXPECT_EQ(heard.calls, std::vector<std::string>{"event:3"});
  EXPECT_EQ(lanxHasCallback(c, &events, &err), nullptr);

  // A callback that shuts its session down stops the dispatch.
  LanxCallbackReg stopper = reg(LANX_CALLBACK_PROTOCOL, shutsDown, &heard, 7);
  // Slot 7 has been free since the callback that runs once was dropped, so this registration is
  // not a duplicate.
  EXPECT_EQ(lanxRegCallback(c, &stopper, &err), 1);
  writeMessage(s, toBytes("six"), 0, &err);
  writeMessage(s, toBytes("seven"), 0, &err);
  trox_test::waitFor(c->socketId, POLLIN, 1000);
  heard.calls.clear();
  // "six" triggers the shutdown, so "seven" is never delivered and the call reports the shutdown
  // instead of success.
  EXPECT_EQ(lanxSessDispatch(c, 5, 0, &err), -1);
  EXPECT_NE(std::string(err.text).find("Session Shutdown (0)"), std::string::npos) << err.text;
  EXPECT_EQ(heard.calls, std::vector<std::string>{"shutdown"});
  // Slot 0 is free here, so the refusal comes from the shutdown and not from a duplicate.
  EXPECT_EQ(lanxRegCallback(c, &p0, &err), -1);
  EXPECT_NE(std::string(err.text).find("lanxRegCallback() failed due to session shutdown."), std::string::npos);
  // The callback has already shut this session down, so only the freeing remains.
  lanxFreeSession(c);
  closeSession(s);
}

}  // namespace
