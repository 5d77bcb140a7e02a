// The connection handshake between sessions and against raw peers: exact
// records on the wire, negotiation, refusal, fallback, blocking forms and
// time limits, argument checks and handles.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Lanx/Impl/tests/lanx_test_util.h"
#include "transport_utils/tests/counting_alloc.h"

namespace {

using namespace lanx_test;

// Copies the error text into a std::string so the tests can search it with find().
std::string text(const LanxError &e) { return e.text; }

TEST(LanxHandshake, ClientRequestOnTheWire) {
  Layer layer;
  lanxSetClientIdentity("box", "127.0.0.1");
  int lsn = trox_test::listenOn(0);
  LanxError err{};
  LanxSession *c = connectClient(trox_test::localPort(lsn), nullptr, &err);
  ASSERT_NE(c, nullptr) << err.text;
  int peer = accept(lsn, nullptr, nullptr);
  // A result of 1 means the handshake has more to do. The loop stops once the state shows the
  // client waiting for the acknowledgement, which is when the whole request has been written. With
  // 50 rounds of at most 20 ms of waiting, a stuck handshake ends in a failed comparison and not
  // in a hang.
  for (int i = 0; i < 50 && lanxSessionInit(c, nullptr, &err) == 1 && c->connection->state != LANX_HS_READ_ACK; ++i)
    trox_test::waitFor(c->socketId, POLLOUT, 20);
  EXPECT_EQ(hex(recvBytes(peer, 29)), hex({0x00, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1D, 0x00,
                                           0x3C, 0x00, 0x00, 0x0E, 0x01, 0x03, 0x62, 0x6F, 0x78, 0x09,
                                           0x31, 0x32, 0x37, 0x2E, 0x30, 0x2E, 0x30, 0x2E, 0x31}));
  closeSession(c);
  close(peer);
  close(lsn);
}

// A transport whose write of the version record fails, saying why in its
// error text or in errno; errno holds what an earlier call of the thread
// left (a transport that gives its own reason need not set it).
struct FailedWrite {
  // Both settings are static because the transport table takes a plain function pointer, which has
  // no object to read them from. They keep their values between cases, so the test sets both
  // before each use.
  static inline std::string reason;
  static inline int errorNumber = 0;
  static int32_t write(LanxTransportObj, const char *, int32_t, int32_t, LanxError *err) {
    if (!reason.empty()) snprintf(err->text, sizeof err->text, "%s", reason.c_str());
    // With errorNumber 0 errno is left as it was, which lets a case show what a stale value does
    // to the message.
    if (errorNumber) errno = errorNumber;
    return -1;
  }
  FailedWrite() {
    // Starts from the registered functions and replaces the write alone, so the other calls still
    // work on the real socket.
    LanxTransportFuncs f = lanxGlobals.transports[0];
    f.write = write;
    lanxSetTransportFunctions(0, &f);
  }
  // Registers the socket transport again, so closing the session and later tests do not meet the
  // failing write.
  ~FailedWrite() { lanxRegisterSocketTransport(); }
};

struct WriteFailureCase {
  const char *name;
  std::string reason;  // the transport's own text, "" none
  int errorNumber;     // set by the write, 0 none
  int staleErrno;      // errno before the step
  const char *said;    // what the session's text adds
};
// GoogleTest finds this overload by argument type and prints the case name on a failure instead of
// the raw bytes of the struct.
void PrintTo(const WriteFailureCase &c, std::ostream *os) { *os << c.name; }

class LanxRequestWriteFailure : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(LanxRequestWriteFailure, SaysWhatTheWriteMet) {
  Layer layer;
  int lsn = trox_test::listenOn(0);
  LanxError err{};
  LanxSession *c = connectClient(trox_test::localPort(lsn), nullptr, &err);
  ASSERT_NE(c, nullptr) << err.text;
  int peer = accept(lsn, nullptr, nullptr);
  FailedWrite::reason = GetParam().reason;
  FailedWrite::errorNumber = GetParam().errorNumber;
  {
    // Installed after the connect and removed at the end of this block: the connection is made
    // over the ordinary transport, and the handshake steps alone run with the failing write.
    FailedWrite failing;
    int rc = 1;
    for (int i = 0; i < 50 && rc == 1; ++i) {
      trox_test::waitFor(c->socketId, POLLOUT, 20);
      // Set directly before the step, because the wait above makes system calls of its own that
      // may change errno.
      errno = GetParam().staleErrno;
      rc = lanxSessionInit(c, nullptr, &err);
    }
    EXPECT_EQ(rc, -1);
  }
  const std::string t = text(err);
  EXPECT_NE(t.find("failed to write version number"), std::string::npos) << t;
  EXPECT_NE(t.find(GetParam().said), std::string::npos) << t;
  // strnlen returns the full size when it finds no terminator, so a smaller result proves the text
  // still ends inside its array, even when the transport's reason had filled it.
  EXPECT_LT(strnlen(err.text, sizeof err.text), sizeof err.text);
  closeSession(c);
  close(peer);
  close(lsn);
}

// The expected texts begin with ": ", which pins the reason directly behind what the session
// wrote. The stale case has EPIPE in errno and must still give the transport's own words. The last
// reason fills a whole error text by itself, so the session's prefix leaves room for just part of
// it and the case looks for its first letters.
INSTANTIATE_TEST_SUITE_P(
    Failures, LanxRequestWriteFailure,
    ::testing::Values(
        WriteFailureCase{"peer_reset", "", ECONNRESET, 0, ": the peer closed the connection."},
        WriteFailureCase{"own_reason", "<relay> the relay is gone", 0, 0, ": <relay> the relay is gone"},
        WriteFailureCase{"own_reason_stale_errno", "<relay> the relay is gone", 0, EPIPE,
                         ": <relay> the relay is gone"},
        WriteFailureCase{"own_reason_filling_the_text", std::string(LANX_ERROR_TEXT_SIZE - 1, 'r'), 0, 0, ": rrr"}),
    [](const ::testing::TestParamInfo<WriteFailureCase> &i) { return std::string(i.param.name); });

TEST(LanxHandshake, AcknowledgementAndRefusalOnTheWire) {
  Layer layer;
  Server srv([](LanxSbindOpts &o) {
    o.serverToClientPings = 1;
    o.clientToServerPings = 1;
  });
  ASSERT_NE(srv.server, nullptr) << srv.err.text;
  // Arguments are version, compression offer, ping, a zero, protocol type, major and minor
  // version, in the order LanxNegotiation passes them.
  RawClient ok(srv, request(21, false, 60, 0, 0, 14, 1));
  EXPECT_EQ(ok.serverRc, 3) << ok.err.text;
  // The length 0x0013 is 19. Byte 3 is 1 for an acknowledgement, byte 9 is the answer 7 to version
  // 21, and bytes 10 and 11 are the largest message, 0x1800 = 6144. The ping of 60 (0x3C) is at
  // 13, the version 14.1 at 14 and 15, and the compression at 16 and 17.
  EXPECT_EQ(hex(ok.ack), hex({0x00, 0x13, 0x01, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x07,
                              0x18, 0x00, 0x03, 0x3C, 0x0E, 0x01, 0x00, 0x00, 0xFF}));
  EXPECT_STREQ(ok.session->clientHostname, "box");
  EXPECT_STREQ(ok.session->clientIP, "127.0.0.1");
  EXPECT_EQ(ok.session->state, 2);

  // The server asks for protocol type 3 and the request below carries type 0, which is enough for
  // a refusal.
  Server refusing([](LanxSbindOpts &o) { o.protocolType = 3; });
  RawClient refused(refusing, request(21, false, 60, 0, 0, 14, 1), LANX_REFUSAL_LENGTH);
  // The text has 19 characters and a terminator, so its length field is 0x14 = 20. With the 8
  // bytes in front, the record is 28 bytes, 0x1C. Byte 3 is 2 here, where an acknowledgement has
  // 1.
  Bytes want = {0x00, 0x1C, 0x01, 0x02, 0x08, 0x00, 0x00, 0x14};
  for (char ch : std::string("Connection refused.")) want.push_back(static_cast<uint8_t>(ch));
  want.push_back(0);
  EXPECT_EQ(hex(refused.ack), hex(want));
  EXPECT_EQ(refused.serverRc, -1);
  EXPECT_NE(text(refused.err).find("lanxRejectSession()"), std::string::npos);
}

// One request, the settings of the server that gets it, and the answer expected. Names with a
// trailing underscore are the values in the answer, next to the client's proposal of the same
// name.
struct Negotiation {
  const char *name;
  uint32_t version;
  bool offer;
  uint8_t ping;
  uint8_t type;
  uint8_t major, minor;
  int32_t serverType;
  int32_t serverMajor, serverMinor;
  bool forceCompression;
  // expected
  bool refused;
  uint8_t ping_;
  uint8_t major_, minor_;
  uint16_t compression;
};
void PrintTo(const Negotiation &n, std::ostream *os) { *os << n.name; }

class LanxNegotiation : public ::testing::TestWithParam<Negotiation> {};

TEST_P(LanxNegotiation, Answers) {
  const Negotiation &n = GetParam();
  Layer layer;
  Server srv([&n](LanxSbindOpts &o) {
    o.protocolType = n.serverType;
    o.majorVersion = n.serverMajor;
    o.minorVersion = n.serverMinor;
    // Compression needs both settings: the type says which kind the server has, the flag makes it
    // apply to clients that did not offer it.
    if (n.forceCompression) {
      o.compressionType = 1;
      o.flags |= LANX_SBIND_FORCE_COMPRESSION;
    }
  });
  ASSERT_NE(srv.server, nullptr);
  // The last argument is the number of answer bytes to read. It has to fit the case: version 19
  // gets an acknowledgement one byte shorter, 18 instead of 19.
  RawClient raw(srv, request(n.version, n.offer, n.ping, 0, n.type, n.major, n.minor),
                n.refused ? LANX_REFUSAL_LENGTH : (n.version == 19 ? 18 : 19));
  if (n.refused) {
    // The size is asserted before byte 3 is read, as a missing answer would leave nothing to
    // index.
    ASSERT_EQ(raw.ack.size(), static_cast<size_t>(LANX_REFUSAL_LENGTH));
    EXPECT_EQ(raw.ack[3], 0x02);
    return;
  }
  // 18 bytes are enough for the checks below, whose last read covers offsets 16 and 17, so the
  // short version 19 form passes through the same code.
  ASSERT_GE(raw.ack.size(), 18u) << raw.err.text;
  EXPECT_EQ(raw.ack[3], 0x01);
  // The answer's own version runs in step with the request's: 19 gives 5, 20 gives 6 and 21 gives
  // 7.
  EXPECT_EQ(raw.ack[9], n.version == 19 ? 5 : n.version == 20 ? 6 : 7);
  EXPECT_EQ(raw.ack[13], n.ping_);
  EXPECT_EQ(raw.ack[14], n.major_);
  EXPECT_EQ(raw.ack[15], n.minor_);
  EXPECT_EQ(lanxGet16(reinterpret_cast<const char *>(raw.ack.data()) + 16), n.compression);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LanxNegotiation,
    ::testing::Values(
        Negotiation{"ping_below_minimum", 21, false, 10, 0, 14, 1, 0, 14, 1, false, false, 20, 14, 1, 0},
        Negotiation{"ping_above_server", 21, false, 90, 0, 14, 1, 0, 14, 1, false, false, 60, 14, 1, 0},
        Negotiation{"ping_between", 21, false, 40, 0, 14, 1, 0, 14, 1, false, false, 40, 14, 1, 0},
        Negotiation{"lower_client_version", 21, false, 60, 0, 1, 5, 0, 2, 0, false, false, 60, 1, 5, 0},
        Negotiation{"higher_client_minor", 21, false, 60, 0, 2, 3, 0, 2, 1, false, false, 60, 2, 1, 0},
        Negotiation{"same_protocol_type", 21, false, 60, 3, 14, 1, 3, 14, 1, false, false, 60, 14, 1, 0},
        Negotiation{"other_protocol_type", 21, false, 60, 3, 14, 1, 0, 14, 1, false, true, 0, 0, 0, 0},
        Negotiation{"v20_to_typed_server", 20, false, 60, 0, 14, 1, 3, 14, 1, false, true, 0, 0, 0, 0},
        Negotiation{"forced_without_offer_v20", 20, false, 60, 0, 14, 1, 0, 14, 1, true, false, 60, 14, 1, 1},
        Negotiation{"offer_v21", 21, true, 60, 0, 14, 1, 0, 14, 1, true, false, 60, 14, 1, 1},
        Negotiation{"v19_short_ack", 19, false, 60, 0, 14, 1, 0, 14, 1, false, false, 60, 14, 1, 0}),
    [](const ::testing::TestParamInfo<Negotiation> &i) { return std::string(i.param.name); });

TEST(LanxHandshake, SessionsAgreeAndARefusedClientHearsWhy) {
  Layer layer;
  Pair pair;
  ASSERT_TRUE(pair.active()) << pair.cerr.text << " / " << pair.serr.text;
  EXPECT_EQ(pair.client->state, 2);
  EXPECT_EQ(pair.client->pingTimeout, 60);
  EXPECT_EQ(lanxSessionInit(pair.client, nullptr, &pair.cerr), 3);  // active: no step

  Server srv;
  LanxError err{};
  LanxSession *c = connectClient(srv.port, nullptr, &err);
  LanxSession *s = srv.accept(LANX_ACCEPT_REFUSE);
  int crc, src;
  LanxError serr{};
  stepBoth(c, s, &crc, &src, &err, &serr);
  // Result 2 is a refusal that the client was told of, unlike -1 for a failure. The error code
  // therefore stays 0 and the text holds the server's reason.
  EXPECT_EQ(crc, 2);
  EXPECT_EQ(err.code, 0);
  EXPECT_STREQ(err.text, "Connection refused.");
  closeSession(c);
  closeSession(s);
}

// A raw server that closes every request above its version limit and
// acknowledges the others. Returns the versions it saw.
std::vector<int> fallbackRun(uint32_t limit, int *clientRc, LanxError *err, std::vector<int> *inProgFlags) {
  int lsn = trox_test::listenOn(0);
  // One thread plays both the peer and the client, so accept has to return at once when no
  // connection is waiting; otherwise the client's step below would not be reached.
  trox_test::setNonBlocking(lsn);
  LanxSession *c = connectClient(trox_test::localPort(lsn), nullptr, err);
  std::vector<int> seen;
  int peer = -1;
  *clientRc = c ? 1 : -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (*clientRc == 1 && std::chrono::steady_clock::now() < until) {
    int fd = accept(lsn, nullptr, nullptr);
    if (fd >= 0) {
      // A new connection means the client has given up the former one and started again, so the
      // old end is dropped first.
      if (peer >= 0) close(peer);
      peer = fd;
    }
    if (peer >= 0 && trox_test::waitFor(peer, POLLIN, 5)) {
      // Seven bytes reach just past the version: two of length, one more, and four of version from
      // offset 3. A shorter read is ignored and the client gets its next step.
      Bytes req = recvBytes(peer, 7, 200);
      if (req.size() == 7) {
        uint32_t v = lanxGet32(reinterpret_cast<const char *>(req.data()) + 3);
        seen.push_back(static_cast<int>(v));
        // Takes the rest of the request, its length less the 7 bytes already read. Closing a TCP
        // socket with unread data sends a reset, and the client is meant to see an ordinary end of
        // the connection.
        recvBytes(peer, lanxGet16(reinterpret_cast<const char *>(req.data())) - 7, 200);
        if (v > limit) {
          close(peer);
          peer = -1;
        } else {
          char ack[LANX_ACK_LENGTH];
          int32_t n = lanxBuildAck(ack, v == 19 ? 5 : 6, 6144, 0, 60, 14, 1, 0, -1);
          sendAll(peer, Bytes(ack, ack + n));
        }
      }
    }
    LanxInProgInfo info{};
    *clientRc = lanxSessionInit(c, &info, err);
    // Steps that report nothing leave the flags 0 and are not recorded.
    if (info.flags) inProgFlags->push_back(info.flags);
  }
  closeSession(c);
  if (peer >= 0) close(peer);
  close(lsn);
  return seen;
}

TEST(LanxHandshake, ClientFallsBackOneVersionAtATime) {
  Layer layer;
  struct Case {
    uint32_t limit;
    std::vector<int> versions;
    int rc;
  };
  // A limit of 20 closes the first attempt and accepts the second. A limit of 18 closes 21, 20 and
  // 19, after which the client has no lower version to try and fails with -1.
  for (const Case &k : {Case{20, {21, 20}, 3}, Case{19, {21, 20, 19}, 3}, Case{18, {21, 20, 19}, -1}}) {
    SCOPED_TRACE(k.limit);
    int rc = 0;
    LanxError err{};
    std::vector<int> flags;
    EXPECT_EQ(fallbackRun(k.limit, &rc, &err, &flags), k.versions);
    EXPECT_EQ(rc, k.rc) << err.text;
    // Each limit here makes the client fall back at least once, so the in-progress value 3 must
    // turn up in every run.
    EXPECT_NE(std::find(flags.begin(), flags.end(), 3), flags.end());
    if (k.rc < 0) {
      EXPECT_NE(text(err).find("Could not read IPC Mount Ack"), std::string::npos) << err.text;
    }
  }
}

struct ArgCase {
  const char *name;
  std::function<void(LanxSbindOpts &)> server;  // null: a client case
  std::function<void(LanxCbindOpts &)> client;
  // Null marks a case whose options are accepted; the test then expects a server and returns
  // before the error checks.
  const char *text;
};
void PrintTo(const ArgCase &c, std::ostream *os) { *os << c.name; }
class LanxArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(LanxArguments, AreRefused) {
  const ArgCase &k = GetParam();
  Layer layer;
  LanxError err{};
  if (k.server) {
    std::string service = portText(freePort());
    // The options start out valid, so the one the case changes is the sole cause of the refusal.
    // The service string is a local of this block because the options hold just a pointer into it.
    LanxSbindOpts o;
    initLanxSbindOpts(&o);
    o.serviceName = service.c_str();
    o.maxMsgSize = 100;
    o.guaranteedOutputBuffers = 1;
    o.numInputBuffers = 2;
    k.server(o);
    LanxServer *s = lanxSBind(&o, &err);
    if (!k.text) {
      EXPECT_NE(s, nullptr) << err.text;
      lanxShutdownServer(s, &err);
      lanxFreeServer(s);
      return;
    }
    EXPECT_EQ(s, nullptr);
  } else {
    // Nothing needs to listen on port 1: the expected code and text are those of an argument
    // check, not of a failed connect.
    EXPECT_EQ(connectClient(1, k.client, &err), nullptr);
  }
  EXPECT_EQ(err.code, 5);
  EXPECT_NE(text(err).find(k.text), std::string::npos) << err.text;
}

// The numeric cases sit right at their limits: 19 where 20 is the least, 1 input buffer where 2
// are needed, 0 output buffers where 1 is. Compression type -1 is the accepted case, while 2 is
// above the maximum of 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanxArguments,
    ::testing::Values(
        ArgCase{"max_message_19", [](LanxSbindOpts &o) { o.maxMsgSize = 19; }, nullptr,
                "lanxSBind() invalid max message size <19>, must be at least <20>."},
        ArgCase{"one_input_buffer", [](LanxSbindOpts &o) { o.numInputBuffers = 1; }, nullptr,
                "lanxSBind() invalid number of input buffers <1>, must be at least <2>."},
        ArgCase{"no_output_buffer", [](LanxSbindOpts &o) { o.guaranteedOutputBuffers = 0; }, nullptr,
                "lanxSBind() invalid number of guaranteed output buffers <0>, must be at least <1>."},
        ArgCase{"compression_type_2", [](LanxSbindOpts &o) { o.compressionType = 2; }, nullptr,
                "Invalid compression type <2>, maximum value <1>"},
        ArgCase{"compression_type_minus_1", [](LanxSbindOpts &o) { o.compressionType = -1; }, nullptr, nullptr},
        ArgCase{"encrypted_tunnel", [](LanxSbindOpts &o) { o.flags |= 0x20; }, nullptr,
                "SSL Tunneling not supported in this library."},
        ArgCase{"server_options_not_initialised", [](LanxSbindOpts &o) { o.version = 0; }, nullptr,
                "lanxSBind() invalid options version provided 0x0, expected 0xcdc1."},
        ArgCase{"server_name_empty", [](LanxSbindOpts &o) { o.serviceName = ""; }, nullptr,
                "Invalid serviceName or port number specified <>"},
        ArgCase{"client_options_not_initialised", nullptr, [](LanxCbindOpts &o) { o.version = 1; },
                "lanxCBind() invalid options version provided 0x1, expected 0xcdc1."},
        ArgCase{"client_name_with_tab", nullptr, [](LanxCbindOpts &o) { o.serviceName = "a\tb"; },
                "lanxCBind() Invalid serviceName or port number specified <a\tb>"},
        ArgCase{"client_no_output_buffer", nullptr, [](LanxCbindOpts &o) { o.guaranteedOutputBuffers = 0; },
                "lanxCBind() invalid number of guaranteed output buffers <0>, must be at least <1>."},
        ArgCase{"client_one_input_buffer", nullptr, [](LanxCbindOpts &o) { o.numInputBuffers = 1; },
                "lanxCBind() invalid number of input buffers <1>, must be at least <2>."}),
    [](const ::testing::TestParamInfo<ArgCase> &i) { return std::string(i.param.name); });

TEST(LanxHandshake, RequestLongerThanTheInputBufferFailsInsideIt) {
  Layer layer;
  // Input buffer of 2 x (20 + 11) bytes; the peer sends far more.
  Server srv([](LanxSbindOpts &o) {
    o.maxMsgSize = 20;
    o.numInputBuffers = 2;
  });
  Bytes flood = request(21, false, 60, 0, 0, 14, 1);
  // Keeps the ordinary request at the front and pads it to 600 bytes, against 2 x 31 = 62 bytes of
  // input buffer.
  flood.resize(600, 'x');
  RawClient raw(srv, flood, 0);
  EXPECT_EQ(raw.serverRc, -1);
  EXPECT_NE(text(raw.err).find("Invalid 10 header size"), std::string::npos) << raw.err.text;
}

TEST(LanxHandshake, LargestMessageIsCappedForTheFrameLength) {
  Layer layer;
  Server srv([](LanxSbindOpts &o) { o.maxMsgSize = 70000; });
  ASSERT_NE(srv.server, nullptr);
  RawClient raw(srv, request(21, false, 60, 0, 0, 14, 1));
  ASSERT_EQ(raw.ack.size(), static_cast<size_t>(LANX_ACK_LENGTH));
  // A frame's two-byte length also counts its 3 header bytes, so the most it can carry is 65535 -
  // 3 = 65532. The 70000 asked for would not fit the 16-bit field at all.
  EXPECT_EQ(lanxGet16(reinterpret_cast<const char *>(raw.ack.data()) + 10), 65532);
}

// A client connected to a listener of the test's own (`lsn`, its accepted
// end `peer`), its handshake run until it waits for the acknowledgement,
// whose request the peer has read.
LanxSession *ClientAwaitingAck(int *lsn, int *peer, LanxError *err) {
  *lsn = trox_test::listenOn(0);
  // The connect can be started before accept is called, since the kernel completes it from the
  // listener's queue.
  LanxSession *c = connectClient(trox_test::localPort(*lsn), nullptr, err);
  *peer = accept(*lsn, nullptr, nullptr);
  for (int i = 0; i < 50 && lanxSessionInit(c, nullptr, err) == 1 && c->connection->state != LANX_HS_READ_ACK; ++i)
    trox_test::waitFor(c->socketId, POLLOUT, 20);
  // Removes the request from the socket, so what a test reads from the peer afterwards begins with
  // the client's first frame.
  recvBytes(*peer, 29, 500);
  return c;
}

// Runs the client's handshake on after the peer answered: its last result.
int FinishHandshake(LanxSession *c, LanxError *err) {
  // Waits for input, where the request phase waited for room to write: the client is now waiting
  // for the peer's answer. A result still 1 after 50 rounds is returned as it is.
  int rc = 1;
  for (int i = 0; i < 50 && (rc = lanxSessionInit(c, nullptr, err)) == 1; ++i)
    trox_test::waitFor(c->socketId, POLLIN, 20);
  return rc;
}

TEST(LanxHandshake, DataRightBehindTheAcknowledgementStaysForTheReader) {
  Layer layer;
  int lsn = -1, peer = -1;
  LanxError err{};
  LanxSession *c = ClientAwaitingAck(&lsn, &peer, &err);
  char ack[LANX_ACK_LENGTH];
  int32_t n = lanxBuildAck(ack, 7, 100, 0, 60, 14, 1, 0, -1);
  Bytes both(ack, ack + n);
  // A frame of length 8: two length bytes, one more header byte and the 5 of "hello". It goes out
  // in one send with the acknowledgement, so the client may receive both in a single read and must
  // not lose what follows the handshake.
  both.insert(both.end(), {0x00, 0x08, 0x02, 'h', 'e', 'l', 'l', 'o'});
  ASSERT_TRUE(sendAll(peer, both));
  ASSERT_EQ(FinishHandshake(c, &err), 3) << err.text;
  Bytes got;
  EXPECT_EQ(readMessage(c, &got, &err), 1) << err.text;
  EXPECT_EQ(got, toBytes("hello"));
  closeSession(c);
  close(peer);
  close(lsn);
}

// A server may announce a largest message of up to 65535 bytes; the client
// takes no more than a frame can carry, so a long message still leaves as
// a chain of frames the server reads whole.
TEST(LanxHandshake, LargestMessageAnnouncedAboveTheFrameLimitIsCapped) {
  // 65533 is the first value above the 65532 a frame can carry, and 65535 is the largest the
  // acknowledgement's two-byte field can hold.
  for (uint32_t announced : {65533u, 65535u}) {
    Layer layer;
    int lsn = -1, peer = -1;
    LanxError err{};
    LanxSession *c = ClientAwaitingAck(&lsn, &peer, &err);
    char ack[LANX_ACK_LENGTH];
    int32_t n = lanxBuildAck(ack, 7, announced, 0, 60, 14, 1, 0, -1);
    ASSERT_TRUE(sendAll(peer, Bytes(ack, ack + n)));
    ASSERT_EQ(FinishHandshake(c, &err), 3) << err.text;
    EXPECT_EQ(c->connection->maxMsgSize, LANX_MAX_FRAME_MSG) << announced;
    // Long enough for at least four frames. The first can hold at most 65535 - 3 - 6 = 65526 bytes
    // of the message and a later one 65530, so three reach 196586.
    Bytes msg(200000);
    // Neighbouring bytes differ, so a fragment that is shifted by a byte shows up when the
    // messages are compared.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 31 + 7);
    std::atomic<int32_t> written{-100};
    // The write needs its own thread because the message may be larger than the socket buffers; it
    // can then finish only while this thread reads from the peer.
    std::thread writer([&] { written = writeMessage(c, msg, 0, &err, static_cast<int32_t>(msg.size()), 9); });
    // The frames as they arrive: a first fragment carries 6 bytes behind
    // its header (the total and the id), each further one 2 (the id).
    Bytes whole;
    for (bool first = true; whole.size() < msg.size(); first = false) {
      Bytes head = recvBytes(peer, 2);
      // A short read gives length 0, which fails the check below: nothing is read for it, and an
      // empty rest is an error.
      const size_t length = head.size() == 2 ? (static_cast<size_t>(head[0]) << 8) | head[1] : 0;
      const size_t ext = first ? 6 : 2;
      Bytes rest = length > 3 + ext ? recvBytes(peer, length - 2) : Bytes();
      if (rest.size() != length - 2 || rest.empty()) {
        // Records the failure without leaving the function, as an ASSERT would. Returning here
        // would destroy a thread that has not been joined, which ends the whole program.
        ADD_FAILURE() << "a frame of " << length << " bytes after " << whole.size();
        break;
      }
      // Skips the third header byte and the extension; the two length bytes were read separately.
      whole.insert(whole.end(), rest.begin() + 1 + static_cast<std::ptrdiff_t>(ext), rest.end());
    }
    writer.join();
    EXPECT_EQ(written, 0) << err.text;
    EXPECT_EQ(whole, msg) << announced;
    closeSession(c);
    close(peer);
    close(lsn);
  }
}

TEST(LanxHandshake, NullArgumentsAndLayerCounts) {
  LanxError err{};
  // Must come before the layer object: -1 is the answer when nothing is initialized. It also
  // relies on earlier tests in the process having undone their own initialization.
  EXPECT_EQ(lanxUninitialize(), -1);
  Layer layer;
  EXPECT_EQ(lanxInitialize(0, 0, 0, &err), 1);
  // Undoes the extra initialization just made and reports the one still held by the layer object,
  // so the checks below run with the layer up.
  EXPECT_EQ(lanxUninitialize(), 1);
  EXPECT_EQ(lanxSBind(nullptr, &err), nullptr);
  EXPECT_EQ(err.code, 5);
  EXPECT_NE(text(err).find("lanxSBind(): opts is NULL"), std::string::npos);
  EXPECT_EQ(lanxSessionInit(nullptr, nullptr, &err), -1);
  EXPECT_NE(text(err).find("lanxSessionInit(): socket is NULL"), std::string::npos);
}

TEST(LanxHandshake, ServerShutdownTwiceAndASecondHandle) {
  Layer layer;
  {
    Pair pair;
    ASSERT_TRUE(pair.active());
    LanxError err{};
    EXPECT_EQ(lanxShutdownServer(pair.srv.server, &err), 0);
    // The second shutdown is reported as an error but does no harm to the session already
    // accepted, which goes on to receive a message below.
    EXPECT_EQ(lanxShutdownServer(pair.srv.server, &err), -1);

    LanxSession *second = lanxSessNewRef(pair.client, &err);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->state, 2);
    // Frees the first handle while the second still refers to the connection. The message that
    // follows shows that the connection outlives the handle it was made with.
    lanxFreeSession(pair.client);
    // The old pointer is dead from here on, so the pair must hold the live handle for its own use
    // at the end of the scope.
    pair.client = second;
    EXPECT_GE(writeMessage(second, toBytes("still here"), 0, &err), 0) << err.text;
    Bytes got;
    EXPECT_EQ(readMessage(pair.session, &got, &err), 1) << err.text;
    EXPECT_EQ(got, toBytes("still here"));
  }
}

TEST(LanxHandshake, WarmConnectAndCloseLoopAllocatesNothing) {
  // Declared first so that it is destroyed last, after the layer and the server have given back
  // what they took through it.
  kyt_test::CountingAlloc counting;
  Layer layer;
  Server srv;
  auto once = [&srv] {
    LanxError err{};
    LanxSession *c = connectClient(srv.port, nullptr, &err);
    LanxSession *s = srv.accept();
    int crc, src;
    LanxError serr{};
    stepBoth(c, s, &crc, &src, &err, &serr);
    EXPECT_EQ(crc, 3);
    closeSession(c);
    closeSession(s);
  };
  // The first round may allocate, as there are no used records to take over yet. The counts are
  // read after it, so the five further rounds must manage with what it left behind.
  once();
  int64_t live = counting.live();
  int64_t allocs = counting.allocs();
  for (int i = 0; i < 5; ++i) once();
  // Equal allocation counts show that nothing new was taken; equal live counts show that nothing
  // was given back either, so the warm state is stable.
  EXPECT_EQ(counting.allocs(), allocs);
  EXPECT_EQ(counting.live(), live);
}

// Bytes outstanding from the allocation pair, for the life of the object.
struct ByteCountingAlloc {
  static inline std::atomic<int64_t> bytes{0};
  static void *take(uint32_t n) {
    // Puts 16 bytes in front of the block: the size in the first 8, the others as padding so the
    // caller's pointer keeps malloc's 16-byte alignment. For n = 100 it takes 116 bytes, stores
    // 100 and returns the address 16 bytes in.
    auto *p = static_cast<uint64_t *>(std::malloc(n + 16u));
    if (!p) return nullptr;
    p[0] = n;
    bytes += n;
    return p + 2;
  }
  static void give(void *q) {
    if (!q) return;
    // Steps back over the two words to the address malloc returned, where the size to subtract is
    // stored.
    auto *p = static_cast<uint64_t *>(q) - 2;
    bytes -= static_cast<int64_t>(p[0]);
    std::free(p);
  }
  ByteCountingAlloc() {
    // The counter is static and would otherwise carry over the balance of an earlier object.
    bytes = 0;
    kytSetAllocFuncs(take, give);
  }
  // Blocks from take() must have come back before this point, as the default function would be
  // handed a pointer 16 bytes into the block. Users of the layer therefore declare this object
  // first.
  ~ByteCountingAlloc() { kytResetAllocFuncs(); }
};

// A burst of sessions that all sent data and all closed: the free records
// keep the buffers and output pools of only a few of them, the rest of the
// memory goes back.
TEST(LanxHandshake, MemoryGoesBackAfterABurstOfSessions) {
  ByteCountingAlloc counting;
  struct Limit {
    // The limit is global, so the destructor puts the default back for later tests, also when an
    // ASSERT leaves this one early.
    Limit() { lanxSpareRecordLimit.store(2); }
    ~Limit() { lanxSpareRecordLimit.store(LANX_SPARE_RECORD_LIMIT); }
  } limit;
  Layer layer;
  Server srv([](LanxSbindOpts &o) {
    o.compressionType = 1;
    o.flags |= LANX_SBIND_FORCE_COMPRESSION;
  });
  ASSERT_NE(srv.server, nullptr);
  // Taken with the server already bound, so its own memory counts neither towards the peak nor
  // towards what is kept.
  const int64_t start = ByteCountingAlloc::bytes.load();
  constexpr int kSessions = 40;
  std::vector<LanxSession *> clients, sessions;
  int64_t peak = 0;
  for (int i = 0; i < kSessions; ++i) {
    LanxError err{}, serr{};
    LanxSession *c = connectClient(srv.port, nullptr, &err);
    ASSERT_NE(c, nullptr) << err.text;
    LanxSession *s = srv.accept();
    ASSERT_NE(s, nullptr) << srv.err.text;
    int crc, src;
    stepBoth(c, s, &crc, &src, &err, &serr);
    ASSERT_EQ(crc, 3) << err.text;
    ASSERT_EQ(src, 3) << serr.text;
    // Real traffic makes the sessions take their buffers; sessions that just shook hands might not
    // show the cost of keeping them.
    for (int m = 0; m < 3; ++m) {
      ASSERT_GE(writeMessage(c, Bytes(3000, static_cast<uint8_t>(m)), 0, &err), 0) << err.text;
      Bytes got;
      ASSERT_EQ(readMessage(s, &got, &serr), 1) << serr.text;
    }
    clients.push_back(c);
    sessions.push_back(s);
  }
  peak = ByteCountingAlloc::bytes.load() - start;
  for (LanxSession *&c : clients) closeSession(c);
  for (LanxSession *&s : sessions) closeSession(s);
  const int64_t kept = ByteCountingAlloc::bytes.load() - start;
  // What stays: the records themselves on the free lists and the spares of
  // two of them.
  const int64_t records = 2 * kSessions * static_cast<int64_t>(sizeof(LanxConnection) + sizeof(LanxSession));
  // peak / 40 is one session's average share, both ends together. With a peak of 4,000,000 bytes
  // the share is 100,000, so 200,000 may stay on top of the records, matching the limit of 2 set
  // above.
  EXPECT_LT(kept, records + peak / kSessions * 2) << "peak " << peak;
  // Without this check the one above could pass merely because the sessions had taken little
  // beyond their records.
  EXPECT_GT(peak, records + peak / kSessions * 4);  // the burst did take more
}

}  // namespace
