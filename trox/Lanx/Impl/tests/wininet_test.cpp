// The client tunnel over the HTTP client library against a raw HTTP peer:
// the bytes of both channels' requests, data both ways, the checks of the
// connection message, refusals, the end of the streaming response, the
// replacement of both channels (asked for and automatic), and closing while
// completions are in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <errno.h>

#include <atomic>
#include <string>

#include "Lanx/Impl/lanxUtil.h"
#include "Lanx/Impl/lanxhttpclient_int.h"
#include "Lanx/Impl/lanxwininet.h"
#include "Lanx/Impl/tests/lanx_test_util.h"
#include "Lanx/Impl/tests/wininet_test_util.h"

namespace {

using namespace tunnel_test;

// Calls the tunnel's functions directly through the Tunnel helper, without a session above it.
// Writes end up in the body of a control request (0x41, or 0x43 after a replacement), and reads
// take the chunks of a streaming response (0x40, then 0x42). Reads also move a replacement
// forward, so tests that wait for one keep reading. Where a test has both, the peer is declared
// before the tunnel, so the tunnel closes first. Limits and delays are process-wide, which is why
// the fixture sets them before each test and restores them afterwards.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class WinInetTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    lanxHcSetEndDelayMs(20);
    lanxHcSetQueueLimit(256 * 1024);
    // The first value is the number of bytes from which a control request is replaced, the second
    // the length it declares. The gap of 600 bytes leaves room for writes while the replacement is
    // under way.
    lanxWinInetSetControlLimits(2147483047u, 2147483647u);
  }
  void TearDown() override {
    lanxWinInetSetControlLimits(2147483047u, 2147483647u);
    lanxHcSetEndDelayMs(200);
    lanxHcSetQueueLimit(256 * 1024);
    // A test's tunnel is a local and is already closed here, so an owner still counted is one that
    // closing left behind.
    EXPECT_EQ(lanxHcOwnerCount(), 0);
  }
};

// The 13 bytes a message of this process carries for an opcode and id.
std::string expectedMessage(uint8_t opcode, uint32_t id) {
  char host[256];
  if (gethostname(host, sizeof host) != 0) snprintf(host, sizeof host, "localhost");
  uint32_t address = 0;
  lanxHostByName(host, &address);
  const uint8_t *a = reinterpret_cast<const uint8_t *>(&address);  // network order
  // Only the low 16 bits of the process id fit: 70000 is 0x11170 and goes out as 0x11 0x70.
  uint16_t pid = static_cast<uint16_t>(getpid() & 0xFFFF);
  // The length 13 counts itself: 2 bytes of length, 1 of opcode, 4 of id, 2 of process id and 4 of
  // address.
  std::string m = {0, 13, static_cast<char>(opcode)};
  for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<char>((id >> shift) & 0xFF));
  m.push_back(static_cast<char>(pid >> 8));
  m.push_back(static_cast<char>(pid & 0xFF));
  for (int i = 3; i >= 0; --i) m.push_back(static_cast<char>(a[i]));
  return m;
}

TEST_F(WinInetTunnel, OpensBothChannelsWithTheirMessagesAndHeaders) {
  FakeTunnelServer server;
  Tunnel t;
  ConnPtr stream, control;
  ASSERT_TRUE(t.up(server.port, server, &stream, &control)) << t.err.text;
  // The first request carries id 0, because the id only arrives in the answer to it. The control
  // request below then repeats the id 0x01020304 from the peer's connection message.
  EXPECT_EQ(lanx_test::hex(lanx_test::toBytes(stream->message)),
            lanx_test::hex(lanx_test::toBytes(expectedMessage(0x40, 0))));
  EXPECT_EQ(lanx_test::hex(lanx_test::toBytes(control->message)),
            lanx_test::hex(lanx_test::toBytes(expectedMessage(0x41, 0x01020304))));
  for (const ConnPtr &c : {stream, control}) {
    EXPECT_TRUE(has(c->header, "POST /tunnel HTTP/1.1\r\n")) << c->header;
    EXPECT_TRUE(has(c->header, "Accept: application/octet-stream\r\n")) << c->header;
    EXPECT_TRUE(has(c->header, "User-Agent: ULV\r\n")) << c->header;
    // An Expect header would have the client wait for an interim answer, which this peer does not
    // send.
    EXPECT_FALSE(has(c->header, "Expect")) << c->header;
    EXPECT_FALSE(has(c->header, "Content-Type")) << c->header;
  }
  // The streaming request's body is the message alone, while the control request declares a huge
  // length so that later writes can follow in the same body.
  EXPECT_TRUE(has(stream->header, "Content-Length: 13\r\n")) << stream->header;
  EXPECT_TRUE(has(control->header, "Content-Length: 2147483647\r\n")) << control->header;

  // The address a connection request carries is the one in the messages.
  char text[64];
  ASSERT_EQ(lanxWinInetAddressText(t.obj, text, sizeof text), 0);
  uint32_t address = 0;
  inet_pton(AF_INET, text, &address);
  std::string m = expectedMessage(0x40, 0);
  // Byte 12, the last of the message, is the first byte of the address, and byte 9 is its last.
  EXPECT_EQ(static_cast<uint8_t>(m[12]), reinterpret_cast<uint8_t *>(&address)[0]);
  EXPECT_EQ(static_cast<uint8_t>(m[9]), reinterpret_cast<uint8_t *>(&address)[3]);
}

TEST_F(WinInetTunnel, MovesDataBothWays) {
  FakeTunnelServer server;
  Tunnel t;
  ConnPtr stream, control;
  // The null object name gives the path "/", which the next line checks.
  ASSERT_TRUE(t.up(server.port, server, &stream, &control, nullptr)) << t.err.text;
  EXPECT_TRUE(has(stream->header, "POST / HTTP/1.1\r\n")) << stream->header;

  // 1 MiB up, more than the queue holds at once.
  lanxHcSetQueueLimit(64 * 1024);
  std::string up = pattern(1 << 20, 7);
  // When the queue is full a write takes 0 bytes; the helper then reads and tries again until all
  // is taken.
  ASSERT_TRUE(t.write(up)) << t.err.text;
  EXPECT_EQ(server.body(control, up.size()), up);

  // 1 MiB down in chunks of uneven sizes.
  std::string down = pattern(1 << 20, 9);
  // A thread of its own sends, because a blocking send of 1 MiB from the test's thread could fill
  // the sockets with nobody reading.
  std::thread sender([&] {
    size_t at = 0, step = 1;
    while (at < down.size()) {
      size_t n = std::min(down.size() - at, step);
      server.sendChunk(stream, down.substr(at, n));
      at += n;
      // Gives the sizes 1, 4, 13, 40 and so on, at least 1 and at most 70001, so the loop makes
      // progress each time.
      step = step * 3 % 70001 + 1;
    }
  });
  std::string got = t.read(down.size(), 10000);
  sender.join();
  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(got == down);
}

struct AnswerCase {
  const char *name;
  FakeTunnelServer::Options options;
  const char *text;
};
// Lets the test framework print the case's name instead of the raw bytes of the struct.
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

// An empty first sends the response header without a chunk, and end adds the last chunk straight
// away.
FakeTunnelServer::Options answer(std::string first, bool end = false, int status = 200) {
  FakeTunnelServer::Options o;
  o.firstChunk = std::move(first);
  o.endAtOnce = end;
  o.status = status;
  return o;
}

class ConnectionMessage : public WinInetTunnel, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ConnectionMessage, IsCheckedBeforeTheControlRequest) {
  FakeTunnelServer server(GetParam().options);
  Tunnel t;
  ASSERT_TRUE(t.open(server.port)) << t.err.text;
  EXPECT_EQ(t.init(), -1);
  EXPECT_TRUE(has(t.err.text, GetParam().text)) << t.err.text;
  EXPECT_EQ(t.err.text[0], '<');
  // The control request would carry the id from the connection message, so a message that fails
  // the check must not lead to one.
  EXPECT_EQ(server.count(0x41), 0);
  // Every later call reports the same failure.
  LanxError again{};
  char b[4];
  EXPECT_EQ(lanx11WinInetRead(t.obj, b, sizeof b, 0, &again), -1);
  EXPECT_STREQ(again.text, t.err.text);
}

// The escapes are octal: the first case declares 7 bytes but has 6, the second has 7 but declares
// 8. 6145 is one byte above the limit. Explicit sizes are needed because the bytes start with
// zero.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectionMessage,
    ::testing::Values(
        AnswerCase{"six_bytes", answer(std::string("\0\7\0\1\2\3", 6)), "lanx11WinInetInitConnection invalid HTTP ack "},
        AnswerCase{"length_not_seven", answer(std::string("\0\10\0\1\2\3\4", 7)),
                   "lanx11WinInetInitConnection invalid HTTP ack "},
        AnswerCase{"longer_than_6144", answer(std::string(6145, '\0')),
                   "lanx11WinInetInitConnection unable to read HTTP ack "},
        AnswerCase{"bad_gateway", answer("", false, 502),
                   "winInetCallback error - HTTPSendRequest unable to complete successfully The requested URL "
                   "returned error: 502"},
        AnswerCase{"ends_at_once", answer("", true), "connection closed by upstream device"}),
    [](const ::testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

// A set-up step may come at any time, readable or not: steps while the
// streaming response's first bytes are still awaited change nothing, and the
// tunnel comes up once they arrive.
TEST_F(WinInetTunnel, SetUpStepsWhileTheAcknowledgementIsAwaitedChangeNothing) {
  FakeTunnelServer server(answer(""));
  Tunnel t;
  ASSERT_TRUE(t.open(server.port)) << t.err.text;
  // Waits until the peer has recorded the request; its answer's header then goes out ahead of the
  // chunk sent below.
  ConnPtr stream = server.waitConn(0x40);
  ASSERT_NE(stream, nullptr);
  for (int i = 0; i < 40; ++i) {
    // 0 means not finished, and the 40 steps with their pauses cover at least 80 ms. A finished
    // set-up returns 13, as checked below.
    ASSERT_EQ(lanx11WinInetInitConnection(t.obj, &t.err), 0) << i << ": " << t.err.text;
    usleep(2000);
  }
  ASSERT_TRUE(server.sendChunk(stream, connMessage(0x01020304)));
  EXPECT_EQ(t.init(), 13) << t.err.text;
  EXPECT_NE(server.waitConn(0x41), nullptr);
}

TEST_F(WinInetTunnel, NoServerFailsWithTheLibrarysText) {
  uint16_t port = lanx_test::freePort();
  Tunnel t;
  // Opening succeeds without a listener, as the connection attempt reports its failure only
  // through the set-up steps.
  ASSERT_TRUE(t.open(port)) << t.err.text;
  EXPECT_EQ(t.init(), -1);
  EXPECT_TRUE(has(t.err.text, "winInetCallback error - HTTPSendRequest unable to complete successfully "))
      << t.err.text;
  // Leaves out the first letter so that both "Connect" and "connect" match.
  EXPECT_TRUE(has(t.err.text, "onnect")) << t.err.text;  // the library's text follows
  EXPECT_NE(t.err.sysError, 0);
}

struct PortCase {
  const char *name;
  const char *port;
};
void PrintTo(const PortCase &c, std::ostream *os) { *os << c.name; }
class PortText : public WinInetTunnel, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortText, OutsideTheRangeIsRefusedAndNothingStays) {
  LanxError err{};
  // Starts as a non-null value so that the check below proves the failing call set it to null.
  void *record = reinterpret_cast<void *>(1);
  int fd = lanx11WinInetCreatePipe(nullptr, "127.0.0.1", GetParam().port, nullptr, nullptr, LANX_WININET_PLAIN_HTTP,
                                   &record, &err);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(err.code, 2);
  EXPECT_TRUE(has(err.text, "> lanx11WinInetCreatePipe: Invalid serverName/portNumber value")) << err.text;
}

// "80x" starts with a valid number and "000080000" has the value 80000, so neither a parse that
// stops early nor one that ignores the range would pass. The null case stands for no port given at
// all.
INSTANTIATE_TEST_SUITE_P(Ports, PortText,
                         ::testing::Values(PortCase{"above_range", "65536"}, PortCase{"negative", "-1"},
                                           PortCase{"empty", ""}, PortCase{"none", nullptr},
                                           PortCase{"trailing_text", "80x"}, PortCase{"long", "000080000"}),
                         [](const ::testing::TestParamInfo<PortCase> &i) { return std::string(i.param.name); });

TEST_F(WinInetTunnel, PortsAtTheEdgesOfTheRangeAreTaken) {
  for (const char *port : {"0", "65535"}) {
    LanxError err{};
    void *record = nullptr;
    int fd = lanx11WinInetCreatePipe(nullptr, "127.0.0.1", port, nullptr, nullptr, 0, &record, &err);
    EXPECT_GE(fd, 0) << port << ": " << err.text;
    // The record is closed directly, without lanx11WinInetConnect having turned it into a
    // transport object first.
    lanx11WinInetClose(reinterpret_cast<LanxTransportObj>(record));
  }
}

TEST_F(WinInetTunnel, StreamEndWithoutReplacementClosesTheTunnel) {
  FakeTunnelServer server;
  Tunnel t;
  ConnPtr stream, control;
  ASSERT_TRUE(t.up(server.port, server, &stream, &control)) << t.err.text;

  // Data and the last chunk together: the data first, the failure next.
  server.sendRaw(stream, chunk("last words") + "0\r\n\r\n");
  int32_t last = 0;
  // Asks for exactly the 10 bytes of "last words", so the end of the stream is left for the next
  // read to report.
  EXPECT_EQ(t.read(10, 3000, &last), "last words");
  std::string more;
  EXPECT_EQ(t.readOnce(&more), -1);
  EXPECT_TRUE(has(t.err.text, "> lanx11WinInetRead: Received final chunk, connection closed by upstream device. "))
      << t.err.text;
  LanxError again{};
  EXPECT_EQ(lanx11WinInetWrite(t.obj, "x", 1, 0, &again), -1);
  EXPECT_STREQ(again.text, t.err.text);
}

TEST_F(WinInetTunnel, WaitingReadWaitsForDataWithinTheLimit) {
  FakeTunnelServer server;
  Tunnel t;
  ConnPtr stream, control;
  ASSERT_TRUE(t.up(server.port, server, &stream, &control)) << t.err.text;
  // One waiting read comes back with the data sent after it began, not
  // with nothing.
  std::atomic<bool> sent{false};
  std::thread later([&] {
    usleep(100000);
    // Set before the chunk is sent, so a read that returns with the data must find it true; a read
    // that came back early with nothing would find it false.
    sent = true;
    server.sendChunk(stream, "late");
  });
  char buf[16];
  int32_t n = lanx11WinInetRead(t.obj, buf, sizeof buf, LANX_IO_WAIT, &t.err);
  EXPECT_TRUE(sent.load());
  later.join();
  ASSERT_EQ(n, 4) << t.err.text;
  EXPECT_EQ(std::string(buf, 4), "late");
  // Nothing more: the wait ends at the limit.
  lanxSetSocketWaitLimit(100);
  auto start = Clock::now();
  EXPECT_EQ(lanx11WinInetRead(t.obj, buf, sizeof buf, LANX_IO_WAIT, &t.err), -1);
  EXPECT_EQ(t.err.sysError, ETIMEDOUT);
  // The bound lies far above the 100 ms limit to allow for a slow machine, but below the 60000 ms
  // that would apply if the new limit were ignored.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // half the usual limit
  // The limit is process-wide and the fixture does not restore it, so the test does.
  lanxSetSocketWaitLimit(60000);
}

// Replacement: the test pumps reads while the peer answers 'B' and 'C'.
TEST_F(WinInetTunnel, ReplacementKeepsEveryByteInOrder) {
  FakeTunnelServer server;
  Tunnel t;
  ConnPtr stream, control;
  ASSERT_TRUE(t.up(server.port, server, &stream, &control)) << t.err.text;

  ASSERT_TRUE(t.write("before;"));
  LanxError err{};
  ASSERT_EQ(lanx11WinInetReconnect(t.obj, &err), 1) << err.text;
  ConnPtr nextStream = server.waitConn(0x42);
  ASSERT_TRUE(nextStream);
  // Unlike the first streaming request with its id 0, the replacement names the existing
  // connection.
  EXPECT_EQ(nextStream->message, expectedMessage(0x42, 0x01020304));
  EXPECT_FALSE(has(nextStream->header, "Accept:")) << nextStream->header;
  server.sendChunk(stream, "old-1;");

  // Reads run the replacement: 'C' goes out once the first ack is read.
  std::string down;
  auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (server.count(0x43) == 0 && Clock::now() < until) t.readOnce(&down, 50);
  ConnPtr nextControl = server.waitConn(0x43);
  ASSERT_TRUE(nextControl);
  EXPECT_EQ(nextControl->message, expectedMessage(0x43, 0x01020304));
  EXPECT_TRUE(has(nextControl->header, "Content-Length: 2147483647\r\n"));
  // After the second ack the old control request ends with all it held.
  until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (t.reconnectState() != 10 && Clock::now() < until) t.readOnce(&down, 50);
  // In state 10 both acknowledgements are in: writes go to the new control request, while reads
  // still drain the old stream.
  EXPECT_EQ(t.reconnectState(), 10);
  ASSERT_TRUE(t.write("after;"));
  EXPECT_TRUE(server.waitEnded(control));
  // Exactly "before;" shows that "after;" did not slip into the old request.
  EXPECT_EQ(server.body(control, 7), "before;");
  EXPECT_EQ(server.body(nextControl, 6), "after;");

  // The old stream is drained before the new one is read.
  server.sendChunk(nextStream, "new-1;");
  server.sendChunk(stream, "old-2;");
  server.endStream(stream);
  // Three texts of 6 bytes make 18, less what the loops above have already read.
  down += t.read(18 - down.size());
  // "new-1;" was sent before "old-2;" but is delivered after it, because the new stream has to
  // wait for the end of the old one.
  EXPECT_EQ(down, "old-1;old-2;new-1;");
  EXPECT_EQ(t.reconnectState(), 0);
  EXPECT_TRUE(server.waitEnded(stream));
  ASSERT_TRUE(t.write("later;"));
  EXPECT_EQ(server.body(nextControl, 12), "after;later;");
}

TEST_F(WinInetTunnel, NoNewReplacementWhileTheReplacedControlRequestGoesOut) {
  // Holds the replaced control request open long enough to ask for another replacement meanwhile;
  // TearDown puts the usual delay back.
  lanxHcSetEndDelayMs(400);
  FakeTunnelServer server;
  Tunnel t;
  ConnPtr stream, control;
  ASSERT_TRUE(t.up(server.port, server, &stream, &control)) << t.err.text;
  LanxError err{};
  ASSERT_EQ(lanx11WinInetReconnect(t.obj, &err), 1) << err.text;
  std::string down;
  auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (t.reconnectState() != 10 && Clock::now() < until) t.readOnce(&down, 50);
  // The end of the old stream is what takes the state from 10 back to 0.
  server.endStream(stream);
  until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (t.reconnectState() != 0 && Clock::now() < until) t.readOnce(&down, 50);
  ASSERT_EQ(t.reconnectState(), 0);
  // The old control request is still open: a request starts nothing yet.
  ASSERT_FALSE(server.waitEnded(control, 0));
  // The result is 1 although nothing starts, so only the peer's count of 0x42 requests tells the
  // difference.
  EXPECT_EQ(lanx11WinInetReconnect(t.obj, &err), 1);
  EXPECT_EQ(server.count(0x42), 1);
  EXPECT_TRUE(server.waitEnded(control));
  EXPECT_EQ(lanx11WinInetReconnect(t.obj, &err), 1);
  // Index 1 is the second 0x42 request, which appears only after the old control request has
  // ended.
  EXPECT_TRUE(server.waitConn(0x42, 1));
}

TEST_F(WinInetTunnel, DataRightBehindTheSecondAckWaitsForTheOldStream) {
  FakeTunnelServer::Options o;
  // The peer sends this in the same write as the second acknowledgement, so one arrival can hold
  // both. The tunnel must keep the data back until the old stream has ended.
  o.afterSecondAck = "new-data;";
  FakeTunnelServer server(o);
  Tunnel t;
  ConnPtr stream, control;
  ASSERT_TRUE(t.up(server.port, server, &stream, &control)) << t.err.text;
  LanxError err{};
  ASSERT_EQ(lanx11WinInetReconnect(t.obj, &err), 1) << err.text;
  server.sendChunk(stream, "old-data;");
  std::string down;
  auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (t.reconnectState() != 10 && Clock::now() < until) ASSERT_GE(t.readOnce(&down, 50), 0) << t.err.text;
  server.endStream(stream);
  down += t.read(18 - down.size());
  EXPECT_EQ(down, "old-data;new-data;") << t.err.text;
}

TEST_F(WinInetTunnel, StreamEndingBeforeTheSecondAckStillSwitchesAfterIt) {
  FakeTunnelServer::Options o;
  // The peer withholds the second acknowledgement so that the test can send it by hand after the
  // old stream's end.
  o.ackControlReplacement = false;
  FakeTunnelServer server(o);
  Tunnel t;
  ConnPtr stream, control;
  ASSERT_TRUE(t.up(server.port, server, &stream, &control)) << t.err.text;
  LanxError err{};
  ASSERT_EQ(lanx11WinInetReconnect(t.obj, &err), 1) << err.text;
  std::string down;
  auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (server.count(0x43) == 0 && Clock::now() < until) t.readOnce(&down, 50);
  ConnPtr nextStream = server.waitConn(0x42);
  ASSERT_TRUE(nextStream && server.waitConn(0x43));
  // The old stream ends first; the ack and new data come later.
  server.sendRaw(stream, chunk("old;") + "0\r\n\r\n");
  down += t.read(4, 500);
  EXPECT_EQ(down, "old;");
  // The chunk with the byte 3 is the acknowledgement; the tunnel consumes it, so only "new;"
  // reaches the reader.
  server.sendRaw(nextStream, chunk("\x03") + chunk("new;"));
  down += t.read(4, 3000);
  EXPECT_EQ(down, "old;new;") << t.err.text;
  EXPECT_EQ(t.reconnectState(), 0);
}

TEST_F(WinInetTunnel, ReplacementStartsBeforeTheDeclaredBodyRunsOut) {
  // A small body for the test: replaced from 1000 bytes, never more than
  // 1600 in one request.
  lanxWinInetSetControlLimits(1000, 1600);
  FakeTunnelServer server;
  Tunnel t;
  ConnPtr stream, control;
  ASSERT_TRUE(t.up(server.port, server, &stream, &control)) << t.err.text;
  // One request holds at most 1600 - 13 = 1587 of these bytes, so 2400 needs a second one and
  // stays below the 3174 of two.
  std::string up = pattern(2400, 3);  // fits two control requests
  // 900 bytes, or 913 with the message, stay below 1000, so no replacement may have started yet.
  ASSERT_TRUE(t.write(up.substr(0, 900)));
  EXPECT_EQ(server.count(0x42), 0);
  ASSERT_TRUE(t.write(up.substr(900))) << t.err.text;  // 'B' at 1000; the rest waits for 'C'  // 'B' at 1000; the rest waits for 'C'
  EXPECT_GE(server.count(0x42), 1);
  ConnPtr next = server.waitConn(0x43);
  ASSERT_TRUE(next);
  EXPECT_TRUE(server.waitEnded(control));
  // Returns what has arrived when the wait runs out, which may be fewer than 1587 bytes. The rest
  // is then expected in the new request, with no byte lost or doubled.
  std::string first = server.body(control, 1600 - 13);
  EXPECT_LE(first.size(), 1600u - 13u);
  std::string all = first + server.body(next, up.size() - first.size());
  EXPECT_TRUE(all == up) << first.size() << " + " << all.size() - first.size();
}

TEST_F(WinInetTunnel, ClosingWhileCompletionsAreInFlight) {
  FakeTunnelServer server;
  // Each of the four closing points gets 10 rounds: right after opening, after one set-up step,
  // with data flowing, and with a replacement just asked for.
  for (int round = 0; round < 40; ++round) {
    Tunnel t;
    ASSERT_TRUE(t.open(server.port)) << t.err.text;
    // Leaving the round destroys the tunnel, and its destructor closes it.
    if (round % 4 == 0) continue;  // the streaming request is under way
    if (round % 4 == 1) {
      lanx11WinInetInitConnection(t.obj, &t.err);  // somewhere in the set-up
      continue;
    }
    ASSERT_EQ(t.init(), 13) << t.err.text;
    // The peer keeps the connections of earlier rounds, so the highest index picks the latest
    // streaming request.
    ConnPtr stream = server.waitConn(0x40, server.count(0x40) - 1);
    ASSERT_TRUE(stream);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      while (!stop && server.sendChunk(stream, pattern(3000, round))) {
      }
    });
    std::string got = t.read(5000, 1000);
    if (round % 4 == 3) {
      LanxError err{};
      lanx11WinInetReconnect(t.obj, &err);
    }
    t.write(pattern(2000, round));
    t.close();  // completions still arrive: data, replacement
    stop = true;
    // A send blocked on a full socket does not see stop; shutting the socket down makes it fail,
    // so the join can finish before the locals used by the thread go away.
    shutdown(stream->fd, SHUT_RDWR);
    sender.join();
  }
}

}  // namespace
