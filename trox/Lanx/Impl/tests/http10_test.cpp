// The HTTP/1.0 tunnel of a server bound for HTTP tunnelling, against raw
// clients: a new session's POST or GET and its answer, a known session's
// POST with its 46-byte answer, and the refusals of the request reader.
#include <gtest/gtest.h>

#include <string.h>

#include "Lanx/Impl/tests/tunnel_test_util.h"

namespace {

using namespace lanx_test;

// Raw HTTP/1.0 bytes go down a loopback socket while the test itself calls lanxSessionInit on the
// other end, so both sides run in one thread. Result 1 asks for more input, 4 asks for another
// call at once, 3 is an ordinary session, 5 a known session's POST and -1 a refusal. For a new
// session the request is read first (4), and the next call writes the HTTP answer and goes on to
// the negotiation. After the result, the tests compare the bytes on the wire, then the session or
// the error text and code. The last two tests put a client session on the tunnel, first against
// this server and then against a hand-written answer.
ServerTweak httpServer(int32_t maxMsg = 6144, int32_t inputBuffers = 4) {
  // Both values are captured by copy, because the returned function runs after this call's
  // parameters are gone.
  return [maxMsg, inputBuffers](LanxSbindOpts &o) {
    o.flags |= LANX_SBIND_HTTP_TUNNEL;
    o.maxMsgSize = maxMsg;
    o.numInputBuffers = inputBuffers;
  };
}


// Content-Length counts the whole body handed in, including bytes behind the payload that the
// tunnel block announces.
Bytes post(const Bytes &body) {
  return toBytes("POST /lanx HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n") + body;
}


// Steps the server's session through results 1 and 4 until it ends.
int stepHttp(Channel &ch, std::vector<int> *results = nullptr) {
  int rc = 1;
  // The 100 rounds bound the loop: with waits of at most 20 ms it gives up after about two seconds
  // and returns the 1 or 4 it is stuck on, so the caller's expectation fails instead of hanging.
  for (int i = 0; i < 100 && (rc == 1 || rc == 4); ++i) {
    // After a 4 there is work left without new input, so waiting for POLLIN would only lose time.
    if (rc == 1) trox_test::waitFor(ch.session->socketId, POLLIN, 20);
    rc = lanxSessionInit(ch.session, nullptr, &ch.err);
    // Equal results in a row are stored once, so 1, 1, 4, 3 becomes 1, 4, 3 and the list does not
    // depend on how often a step had to wait.
    if (results && (results->empty() || results->back() != rc)) results->push_back(rc);
  }
  return rc;
}

// 59 bytes of header and eight zero identifier bytes, 67 in all. The zeros are added by count
// because a literal would end at the first of them.
const std::string kNewAnswer = std::string("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n") +
                               std::string(8, '\0');

// The parameter is true for POST and false for GET.
class LanxHttp10New : public ::testing::TestWithParam<bool> {};

TEST_P(LanxHttp10New, NewSessionIsAnsweredAndAcknowledged) {
  Layer layer;
  Server srv(httpServer());
  ASSERT_NE(srv.server, nullptr);
  Channel ch;
  ASSERT_TRUE(ch.open(srv));
  Bytes body = newHttpSessionBody();
  // A GET has no body here, so the same bytes travel URL-encoded in the path behind the slash;
  // both forms must lead to the same session.
  sendAll(ch.fd, GetParam() ? post(body) : toBytes("GET /" + urlEncode(body) + " HTTP/1.0\r\n\r\n"));
  std::vector<int> results;
  EXPECT_EQ(stepHttp(ch, &results), 3) << ch.text();
  EXPECT_EQ(results, (std::vector<int>{4, 3}));
  Bytes got = ch.recv(kNewAnswer.size() + LANX_ACK_LENGTH);
  ASSERT_EQ(got.size(), kNewAnswer.size() + LANX_ACK_LENGTH);
  EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<long>(kNewAnswer.size())), kNewAnswer);
  EXPECT_EQ(lanxGet16(reinterpret_cast<const char *>(got.data()) + kNewAnswer.size()), LANX_ACK_LENGTH);
  // 6144 is the maxMsg default of httpServer, so the tweak has reached the negotiation.
  EXPECT_EQ(lanxGet16(reinterpret_cast<const char *>(got.data()) + kNewAnswer.size() + 10), 6144);
  // An ordinary session from here on.
  LanxError e{};
  EXPECT_GE(writeMessage(ch.session, toBytes("hi"), 0, &e), 0) << e.text;
  // Three bytes of framing and the two of the text: no HTTP stands around the data any more.
  EXPECT_EQ(ch.recv(5), frame("hi"));
}

INSTANTIATE_TEST_SUITE_P(Request, LanxHttp10New, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "post" : "get"; });

TEST(LanxHttp10, KnownSessionGetsExactly46Bytes) {
  Layer layer;
  Server srv(httpServer());
  Channel ch;
  ASSERT_TRUE(ch.open(srv));
  Bytes payload = frame("hello");
  // The length in the block covers the framed message only, while Content-Length also counts the
  // seven bytes of "dropped".
  sendAll(ch.fd, post(httpBlock(toBytes("ABCDEFGH"), payload.size()) + payload + toBytes("dropped")));
  EXPECT_EQ(stepHttp(ch), 5) << ch.text();
  // 38 bytes of header and the 8 identifiers echoed make 46. Asking for up to 100 lets a surplus
  // byte show up as a difference.
  EXPECT_EQ(ch.recv(100, 300), toBytes("HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nABCDEFGH"));
  EXPECT_EQ(ch.session->state, 2);
  // The payload is read as the session's data; nothing behind it.
  Bytes msg;
  LanxError e{};
  ASSERT_EQ(readMessage(ch.session, &msg, &e, 200), 1) << e.text;
  EXPECT_EQ(msg, toBytes("hello"));
  LanxSessionInfo info{};
  EXPECT_EQ(lanxSessInfo(ch.session, &info, &e), 1);
  EXPECT_EQ(info.guaranteedOutputBuffers, 0);
  // No output pool: writes, pings and flushes fail with code 1.
  EXPECT_EQ(lanxDataBuffer(ch.session, 10, 0, &e), nullptr);
  EXPECT_EQ(e.code, 1);
  // Cleared before the next call, so that a code 1 left by the previous failure cannot pass for a
  // new one.
  e = LanxError{};
  EXPECT_EQ(lanxFlushSess(ch.session, &e), -1);
  EXPECT_EQ(e.code, 1);
  e = LanxError{};
  EXPECT_EQ(lanxWrtHeader(ch.session, &e), -1);
  EXPECT_EQ(e.code, 1);
}

// The text is a part of the error text, looked up with find, since some messages go on behind the
// opening bracket with details that are not compared.
struct RefusalCase {
  const char *name;
  std::string bytes;
  const char *text;
  int32_t code;
};
// GoogleTest picks this up to show a failing case by its name instead of dumping the object's
// bytes.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }
class LanxHttp10Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LanxHttp10Refusal, FailsWithItsText) {
  const RefusalCase &c = GetParam();
  Layer layer;
  // An input buffer of 2 x 31 bytes.
  Server srv(httpServer(20, 2));
  Channel ch;
  ASSERT_TRUE(ch.open(srv));
  sendAll(ch.fd, toBytes(c.bytes));
  EXPECT_EQ(stepHttp(ch), -1);
  EXPECT_NE(ch.text().find(c.text), std::string::npos) << ch.text();
  EXPECT_EQ(ch.err.code, c.code);
}

// Announces a payload without sending one, so the refusal must come from the length field alone.
// The string is built from a range because the block holds zero bytes.
std::string blockText(size_t payload) {
  Bytes b = httpBlock(Bytes(8, 0), payload);
  return std::string(b.begin(), b.end());
}

// The buffer holds 62 bytes. "header_never_ends" fills exactly that without a line end, so no
// further read could complete it. "payload_beyond_the_buffer" has used 29 bytes for header and
// block, which leaves 33 for the 50 announced. "get_path_not_fitting" is 58 bytes long, so its
// header does arrive whole and the decoding is what fails. "get_without_slash" has no slash even
// in its version.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanxHttp10Refusal,
    ::testing::Values(
        RefusalCase{"payload_length_0", "POST / HTTP/1.0\r\n\r\n" + blockText(0), "> Invalid LANX message length: 0", 2},
        RefusalCase{"payload_beyond_the_buffer", "POST / HTTP/1.0\r\n\r\n" + blockText(50),
                    "> Invalid LANX message length: 50", 2},
        RefusalCase{"not_http", "PUT / HTTP/1.0\r\n\r\n", "> Invalid HTTP header received (", 1},
        RefusalCase{"header_never_ends", std::string(62, 'P').replace(0, 4, "POST"), "> Invalid HTTP header received (",
                    1},
        RefusalCase{"get_percent_and_one_digit", "GET /ab%4 HTTP/1.0\r\n\r\n", "> Invalid URL decode.", 1},
        RefusalCase{"get_percent_and_letter_beyond_f", "GET /%G1 HTTP/1.0\r\n\r\n", "> Invalid URL decode.", 1},
        RefusalCase{"get_path_not_fitting", "GET /" + std::string(40, 'a') + " HTTP/1.0\r\n\r\n",
                    "> Invalid URL decode.", 1},
        RefusalCase{"get_without_slash", "GET x HTTP1.0\r\n\r\n", "> Could not find / in GET", 1},
        RefusalCase{"get_without_space", "GET /abc\r\n\r\n", "> Could not find ' ' in GET", 1}),
    [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

// A relay splits the header from the body, even between CR and LF.
TEST(LanxHttp10, RequestInPieces) {
  Layer layer;
  Server srv(httpServer());
  Channel ch;
  ASSERT_TRUE(ch.open(srv));
  Bytes body = newHttpSessionBody();
  Bytes all = post(body);
  const size_t header = all.size() - body.size();
  std::vector<int> results;
  size_t from = 0;
  // The cuts fall before the final LF of the header, four bytes into the identifiers, two bytes
  // behind the 10-byte block, and at the end.
  for (size_t cut : {header - 1, header + 4, header + 12, all.size()}) {
    sendAll(ch.fd, Bytes(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(cut)));
    from = cut;
    trox_test::waitFor(ch.session->socketId, POLLIN, 200);
    int rc;
    do {
      rc = lanxSessionInit(ch.session, nullptr, &ch.err);
      results.push_back(rc);
    } while (rc == 4);
  }
  // The first two pieces give 1 each. The third completes the block, giving 4 and then 1 for the
  // rest of the request, and the last gives 3. Repeats are kept here, unlike in stepHttp.
  EXPECT_EQ(results, (std::vector<int>{1, 1, 4, 1, 3})) << ch.text();
  EXPECT_EQ(ch.recv(kNewAnswer.size()), toBytes(kNewAnswer));
}


// The answer to a new session is checked: a write that fails fails the step
// instead of going on to the negotiation.
TEST(LanxHttp10, FailedAnswerFailsTheStep) {
  Layer layer;
  Server srv(httpServer());
  Channel ch;
  ASSERT_TRUE(ch.open(srv));
  sendAll(ch.fd, post(newHttpSessionBody()));
  trox_test::waitFor(ch.session->socketId, POLLIN, 200);
  // At 4 the request has been read but the answer is not yet written, which leaves the gap in
  // which the socket can be shut.
  ASSERT_EQ(lanxSessionInit(ch.session, nullptr, &ch.err), 4) << ch.text();
  // Closes only the sending direction, so the next write fails while the connection still exists.
  shutdown(ch.session->socketId, SHUT_WR);
  EXPECT_EQ(lanxSessionInit(ch.session, nullptr, &ch.err), -1);
  EXPECT_NE(ch.text().find("> lanxWrite() could not write HTTP response header ("), std::string::npos) << ch.text();
  EXPECT_EQ(ch.err.code, 1);
}


// A client with HTTP tunnelling on its socket sends its request as the body
// of a POST and reads the answer in front of the acknowledgement.
TEST(LanxHttp10, ClientAndServerOverTheTunnel) {
  Layer layer;
  Server srv(httpServer());
  LanxError cerr{}, serr{};
  LanxSession *client = connectClient(srv.port, nullptr, &cerr);
  ASSERT_NE(client, nullptr);
  // Must be set before the client's first step, which already sends the request.
  client->connection->flags |= LANX_CONN_HTTP;
  LanxSession *server = srv.accept();
  ASSERT_NE(server, nullptr);
  int crc = 1, src = 1;
  // Neither side may block, since one thread steps both. The client is tried in each round while
  // it reports 1, and only the server's socket is waited on.
  for (int i = 0; i < 100 && (crc == 1 || src == 1 || src == 4); ++i) {
    trox_test::waitFor(server->socketId, POLLIN, 10);
    if (crc == 1) crc = lanxSessionInit(client, nullptr, &cerr);
    if (src == 1 || src == 4) src = lanxSessionInit(server, nullptr, &serr);
  }
  EXPECT_EQ(crc, 3) << cerr.text;
  EXPECT_EQ(src, 3) << serr.text;
  EXPECT_EQ(client->connection->tunnelIds[0], 0u);
  LanxError e{};
  ASSERT_GE(writeMessage(server, toBytes("down"), 0, &e), 0) << e.text;
  ASSERT_GE(writeMessage(client, toBytes("up"), 0, &e), 0) << e.text;
  Bytes msg;
  ASSERT_EQ(readMessage(client, &msg, &e), 1) << e.text;
  EXPECT_EQ(msg, toBytes("down"));
  ASSERT_EQ(readMessage(server, &msg, &e), 1) << e.text;
  EXPECT_EQ(msg, toBytes("up"));
  closeSession(client);
  closeSession(server);
}

// The client's reading of the answer: accepted in pieces, with data right
// behind the acknowledgement kept for the reader; a wrong status refused.
TEST(LanxHttp10, ClientReadsTheAnswer) {
  Layer layer;
  int listener = trox_test::listenOn(0);
  LanxError err{};
  LanxSession *client = connectClient(trox_test::localPort(listener), nullptr, &err);
  ASSERT_NE(client, nullptr);
  client->connection->flags |= LANX_CONN_HTTP;
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(lanxSessionInit(client, nullptr, &err), 1) << err.text;
  // The request: a POST header, the block with zero identifiers, the request.
  Bytes got = recvBytes(peer, 300, 300);
  std::string text(got.begin(), got.end());
  EXPECT_EQ(text.rfind("POST / HTTP/1.0\r\nPragma: no-cache\r\n", 0), 0u) << text;
  size_t body = text.find("Proxy-Connecion: Keep-Alive\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // 31 is the length of the line just found with its own line end and the empty line, so body now
  // points at the tunnel block.
  body += 31;
  EXPECT_EQ(Bytes(got.begin() + static_cast<long>(body), got.begin() + static_cast<long>(body) + 8), Bytes(8, 0));
  // The length is big-endian and counts what follows the 10-byte block.
  EXPECT_EQ(static_cast<size_t>(got[body + 8] << 8 | got[body + 9]), got.size() - body - 10);

  char ack[LANX_ACK_LENGTH];
  lanxBuildAck(ack, 6, 1000, 0, 30, 14, 1, 0, -1);
  Bytes answer = toBytes("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nIDS1IDS2") +
                 Bytes(ack, ack + LANX_ACK_LENGTH) + frame("early");
  // The first cut is inside the status line. The second is three bytes into the acknowledgement,
  // which starts at 59 + 8 = 67. The last piece brings its rest together with the early message.
  const size_t cuts[] = {10, 70, answer.size()};
  size_t from = 0;
  int rc = 1;
  for (size_t cut : cuts) {
    sendAll(peer, Bytes(answer.begin() + static_cast<long>(from), answer.begin() + static_cast<long>(cut)));
    from = cut;
    trox_test::waitFor(client->socketId, POLLIN, 200);
    rc = lanxSessionInit(client, nullptr, &err);
    if (cut != answer.size()) {
      EXPECT_EQ(rc, 1) << err.text;
    }
  }
  EXPECT_EQ(rc, 3) << err.text;
  // Compared as memory: the identifiers are kept in the byte order they arrived in.
  EXPECT_EQ(memcmp(&client->connection->tunnelIds[0], "IDS1", 4), 0);
  EXPECT_EQ(memcmp(&client->connection->tunnelIds[1], "IDS2", 4), 0);
  Bytes msg;
  ASSERT_EQ(readMessage(client, &msg, &err, 200), 1) << err.text;
  EXPECT_EQ(msg, toBytes("early"));
  closeSession(client);
  close(peer);

  LanxSession *second = connectClient(trox_test::localPort(listener), nullptr, &err);
  ASSERT_NE(second, nullptr);
  second->connection->flags |= LANX_CONN_HTTP;
  peer = accept(listener, nullptr, nullptr);
  ASSERT_EQ(lanxSessionInit(second, nullptr, &err), 1);
  // The status is 200 and eight bytes follow the header, so the version is what differs from an
  // accepted answer.
  sendAll(peer, toBytes("HTTP/1.1 200 OK\r\n\r\n12345678"));
  trox_test::waitFor(second->socketId, POLLIN, 200);
  EXPECT_EQ(lanxSessionInit(second, nullptr, &err), -1);
  EXPECT_NE(std::string(err.text).find("> Could not read HTTP Ack received ("), std::string::npos) << err.text;
  closeSession(second);
  close(peer);
  close(listener);
}

}  // namespace
