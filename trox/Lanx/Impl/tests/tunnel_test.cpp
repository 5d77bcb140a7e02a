// The server side of the chunked HTTP tunnel against a raw client holding
// its channels as plain sockets: opening and joining the two channels, data
// both ways in chunks, replacement of both channels without loss or
// reordering, and the refusal of messages that name no live tunnel.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Lanx/Impl/tests/tunnel_test_util.h"

namespace {

using namespace lanx_test;

Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

void writeAndFlush(LanxSession *s, const std::string &payload, int priority = 0) {
  LanxError e{};
  EXPECT_GE(writeMessage(s, toBytes(payload), priority, &e), 0) << e.text;
}

TEST(LanxTunnel, OpenMessageBytes) {
  // '@' from pid 0x1234 at 127.0.0.1.
  EXPECT_EQ(hex(tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0)), hex(b({0x00, 0x0D, 0x40, 0, 0, 0, 0, 0x12, 0x34, 0x01, 0, 0, 0x7F})));
}

class LanxTunnelOpen : public ::testing::TestWithParam<bool> {};

TEST_P(LanxTunnelOpen, StreamingChannelIsAnsweredWithItsId) {
  Layer layer;
  Server srv;
  ASSERT_NE(srv.server, nullptr);
  Channel stream;
  ASSERT_TRUE(stream.open(srv));
  const int before = stream.session->socketId;
  Bytes at = tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0);
  EXPECT_EQ(stream.send(GetParam() ? postHeader() + at : at, LANX_HTTP_CHUNKED_HEADER_LENGTH + 12), 1);
  Bytes got = stream.recv(LANX_HTTP_CHUNKED_HEADER_LENGTH + 12);
  const uint32_t id = static_cast<uint32_t>(stream.session->connection->sessionId);
  Bytes want = toBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/octet-stream\r\n\r\n"
                       "7\r\n") +
               b({0, 7, 0, static_cast<int>(id >> 24), static_cast<int>(id >> 16 & 0xFF),
                  static_cast<int>(id >> 8 & 0xFF), static_cast<int>(id & 0xFF)}) +
               toBytes("\r\n");
  EXPECT_EQ(hex(got), hex(want));
  // The caller now waits on the wake-up pipe, not on the channel.
  EXPECT_NE(stream.session->socketId, before);
  EXPECT_EQ(stream.session->connectionType, 2);
}

INSTANTIATE_TEST_SUITE_P(PostHeader, LanxTunnelOpen, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "with_post" : "alone"; });

TEST(LanxTunnel, ControlChannelJoinsAndIsAcknowledgedInOneChunk) {
  Layer layer;
  Server srv;
  Tunnel t(srv);
  ASSERT_TRUE(t.ok) << t.control.text() << " / " << t.stream.text();
  // The stream's session failed as handed over.
  EXPECT_NE(t.stream.text().find("Not a new connection request - keeping alive tunneling connection."),
            std::string::npos);
  ASSERT_EQ(t.ack.size(), 4u + LANX_ACK_LENGTH + 2);
  EXPECT_EQ(std::string(t.ack.begin(), t.ack.begin() + 4), "13\r\n");
  EXPECT_EQ(std::string(t.ack.end() - 2, t.ack.end()), "\r\n");
  // The largest message size is the server's less 8.
  EXPECT_EQ(lanxGet16(reinterpret_cast<const char *>(t.ack.data()) + 4 + 10), 6144 - 8);
  EXPECT_EQ(t.ack[4 + 3], 1);  // an acknowledgement
  // The session keeps the id the client knows.
  EXPECT_EQ(static_cast<uint32_t>(t.session()->connection->sessionId), t.id);
  EXPECT_EQ(t.session()->connectionType, 2);
  LanxSessionInfo info{};
  LanxError e{};
  ASSERT_EQ(lanxSessInfo(t.session(), &info, &e), 1) << e.text;
  EXPECT_EQ(info.maxMsgSize, 6144 - 8);
}

TEST(LanxTunnel, WithoutPostHeaders) {
  Layer layer;
  Server srv;
  Tunnel t(srv, false);
  ASSERT_TRUE(t.ok) << t.control.text();
}

// A server bound for HTTP tunnelling takes chunked-tunnel channels too (their
// POST bodies are tunnel messages); a message without POST header is no HTTP.
TEST(LanxTunnel, ServerBoundForHttpTunnelling) {
  Layer layer;
  Server srv([](LanxSbindOpts &o) { o.flags |= LANX_SBIND_HTTP_TUNNEL; });
  Tunnel t(srv);
  ASSERT_TRUE(t.ok) << t.control.text();
  writeAndFlush(t.session(), "hello");
  EXPECT_EQ(hex(t.stream.recv(chunkedFrame("hello").size())), hex(chunkedFrame("hello")));
  sendAll(t.control.fd, frame("up"));
  Bytes msg;
  LanxError e{};
  ASSERT_EQ(readMessage(t.session(), &msg, &e), 1) << e.text;
  EXPECT_EQ(msg, toBytes("up"));
  Channel bare;
  ASSERT_TRUE(bare.open(srv));
  EXPECT_EQ(bare.send(tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0)), -1);
  EXPECT_NE(bare.text().find("Invalid HTTP header received"), std::string::npos) << bare.text();
}

// 0x80 alone: a session complete on one socket, chunked both for its answer
// and for everything it sends.
TEST(LanxTunnel, SessionCompleteOnOneSocket) {
  Layer layer;
  Server srv;
  Channel ch;
  ASSERT_TRUE(ch.open(srv));
  EXPECT_EQ(ch.send(postHeader() + tunnelMsg(LANX_TUNNEL_BIT_COMPLETE, 0), LANX_HTTP_CHUNKED_HEADER_LENGTH + 12), 1);
  ASSERT_NE(readConnMsg(ch), 0u);
  EXPECT_EQ(ch.send(request(20, false, 30, 0, 0, 14, 1)), 3) << ch.text();
  Bytes ack = ch.recv(4 + LANX_ACK_LENGTH + 2);
  ASSERT_EQ(ack.size(), 25u);
  EXPECT_EQ(std::string(ack.begin(), ack.begin() + 4), "13\r\n");
  EXPECT_EQ(lanxGet16(reinterpret_cast<const char *>(ack.data()) + 4 + 10), 6144 - 8);
  writeAndFlush(ch.session, "same socket");
  EXPECT_EQ(hex(ch.recv(chunkedFrame("same socket").size())), hex(chunkedFrame("same socket")));
  sendAll(ch.fd, frame("back"));
  Bytes msg;
  LanxError e{};
  ASSERT_EQ(readMessage(ch.session, &msg, &e), 1) << e.text;
  EXPECT_EQ(msg, toBytes("back"));
}

TEST(LanxTunnel, DataFlowsBothWays) {
  Layer layer;
  Server srv;
  Tunnel t(srv);
  ASSERT_TRUE(t.ok) << t.control.text();
  writeAndFlush(t.session(), "hello");
  EXPECT_EQ(hex(t.stream.recv(6 + 8 + 2)), hex(b({0x38, 0x3B, 0x3B, 0x3B, 0x0D, 0x0A, 0, 8, 2, 'h', 'e', 'l', 'l', 'o', 0x0D, 0x0A})));
  LanxError e{};
  EXPECT_EQ(lanxWrtHeader(t.session(), &e), 0) << e.text;
  EXPECT_EQ(t.stream.recv(8), toBytes("3\r\n") + b({0, 3, 2}) + toBytes("\r\n"));
  // A long message: its chunk line holds its length in hexadecimal.
  std::string big(300, 'x');
  writeAndFlush(t.session(), big);
  EXPECT_EQ(hex(t.stream.recv(6 + 303 + 2)), hex(chunkedFrame(big)));

  // The client's frames come unchunked on the control channel.
  sendAll(t.control.fd, frame("from client") + frame("second"));
  Bytes msg;
  ASSERT_EQ(readMessage(t.session(), &msg, &e), 1) << e.text;
  EXPECT_EQ(msg, toBytes("from client"));
  ASSERT_EQ(readMessage(t.session(), &msg, &e), 1) << e.text;
  EXPECT_EQ(msg, toBytes("second"));
}

TEST(LanxTunnel, CompressedOutputIsChunkedToo) {
  Layer layer;
  Server srv([](LanxSbindOpts &o) { o.compressionType = 1; });
  Channel stream, control;
  ASSERT_TRUE(stream.open(srv));
  stream.send(tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0), LANX_HTTP_CHUNKED_HEADER_LENGTH + 12);
  uint32_t id = readConnMsg(stream);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(control.open(srv));
  ASSERT_EQ(control.send(tunnelMsg(LANX_TUNNEL_OPEN_CONTROL, id) + request(21, true, 30, 0, 0, 14, 1)), 3)
      << control.text();
  Bytes ack = stream.recv(4 + LANX_ACK_LENGTH + 2);
  ASSERT_EQ(ack.size(), 25u);
  EXPECT_EQ(lanxGet16(reinterpret_cast<const char *>(ack.data()) + 4 + 16), 1);  // zlib
  std::string text(200, 'a');
  writeAndFlush(control.session, text);
  Bytes line = stream.recv(6);
  ASSERT_EQ(line.size(), 6u);
  unsigned length = 0;
  ASSERT_EQ(sscanf(reinterpret_cast<const char *>(line.data()), "%x", &length), 1);
  EXPECT_LT(length, 200u);
  Bytes rest = stream.recv(length + 2);
  ASSERT_EQ(rest.size(), length + 2);
  EXPECT_EQ(lanxGet16(reinterpret_cast<const char *>(rest.data())), length);
  EXPECT_EQ(rest[2] & LANX_FRAME_COMPRESSED, LANX_FRAME_COMPRESSED);
  EXPECT_EQ(std::string(rest.end() - 2, rest.end()), "\r\n");
}

// Replacement of both channels while data flows: nothing lost or reordered.
TEST(LanxTunnel, ReplacementOfBothChannels) {
  Layer layer;
  Server srv;
  Tunnel t(srv);
  ASSERT_TRUE(t.ok) << t.control.text();
  LanxSession *s = t.session();
  writeAndFlush(s, "one");

  // 'B': a replacement streaming channel, acknowledged with its header and
  // a 0x01 chunk; its session hands the socket over and fails.
  Channel stream2;
  ASSERT_TRUE(stream2.open(srv));
  EXPECT_EQ(stream2.send(postHeader() + tunnelMsg(LANX_TUNNEL_REPLACE_STREAM, t.id)), -1);
  EXPECT_NE(stream2.text().find("Not a new connection request - keeping alive tunneling connection <" +
                                std::to_string(t.id) + ">"),
            std::string::npos)
      << stream2.text();
  stream2.drop();
  Bytes header(lanxHttpChunkedHeader, lanxHttpChunkedHeader + LANX_HTTP_CHUNKED_HEADER_LENGTH);
  EXPECT_EQ(stream2.recv(LANX_HTTP_CHUNKED_HEADER_LENGTH + 6), header + toBytes("1\r\n\x01\r\n"));
  writeAndFlush(s, "two");

  // 'C': a replacement control channel, acknowledged on the new stream with a
  // 0x03 chunk.
  Channel control2;
  ASSERT_TRUE(control2.open(srv));
  EXPECT_EQ(control2.send(postHeader() + tunnelMsg(LANX_TUNNEL_REPLACE_CONTROL, t.id)), -1);
  control2.drop();
  EXPECT_EQ(stream2.recv(6), toBytes("1\r\n\x03\r\n"));

  // The old stream carries what was queued, then its last chunk and its end.
  writeAndFlush(s, "three");
  writeAndFlush(s, "four");
  Bytes want = chunkedFrame("one") + chunkedFrame("two") + chunkedFrame("three") + toBytes("0\r\n\r\n");
  EXPECT_EQ(hex(t.stream.recv(want.size())), hex(want));
  EXPECT_TRUE(t.stream.recv(1, 200).empty());  // the server shut its side
  EXPECT_EQ(hex(stream2.recv(chunkedFrame("four").size())), hex(chunkedFrame("four")));

  // The client's data: the rest on the old control channel, which it then
  // ends, the next on the new one.
  sendAll(t.control.fd, frame("c1") + frame("c2"));
  shutdown(t.control.fd, SHUT_WR);
  sendAll(control2.fd, frame("c3"));
  const int oldSocket = s->socketId;
  Bytes msg;
  LanxError e{};
  ASSERT_EQ(readMessage(s, &msg, &e), 1) << e.text;
  EXPECT_EQ(msg, toBytes("c1"));
  ASSERT_EQ(readMessage(s, &msg, &e), 1) << e.text;
  EXPECT_EQ(msg, toBytes("c2"));
  EXPECT_EQ(readMessage(s, &msg, &e), -2) << e.text;
  EXPECT_EQ(s->oldSocketId, oldSocket);
  EXPECT_NE(s->socketId, oldSocket);
  ASSERT_EQ(readMessage(s, &msg, &e), 1) << e.text;
  EXPECT_EQ(msg, toBytes("c3"));
  writeAndFlush(s, "five");
  EXPECT_EQ(hex(stream2.recv(chunkedFrame("five").size())), hex(chunkedFrame("five")));
}

// A flush with nothing queued ends the old stream as well.
TEST(LanxTunnel, EmptyFlushEndsTheReplacedStream) {
  Layer layer;
  Server srv;
  Tunnel t(srv);
  ASSERT_TRUE(t.ok);
  Channel stream2, control2;
  ASSERT_TRUE(stream2.open(srv));
  stream2.send(tunnelMsg(LANX_TUNNEL_REPLACE_STREAM, t.id));
  ASSERT_TRUE(control2.open(srv));
  control2.send(tunnelMsg(LANX_TUNNEL_REPLACE_CONTROL, t.id));
  stream2.recv(LANX_HTTP_CHUNKED_HEADER_LENGTH + 12);
  LanxError e{};
  EXPECT_EQ(lanxFlushSess(t.session(), &e), 0);
  EXPECT_EQ(t.stream.recv(5), toBytes("0\r\n\r\n"));
  EXPECT_EQ(lanxWrtHeader(t.session(), &e), 0);
  EXPECT_EQ(stream2.recv(8), toBytes("3\r\n") + b({0, 3, 2}) + toBytes("\r\n"));
}

// A channel that replaces the output directly (and becomes the pending
// input) gets the 0x03 chunk; the old stream ends at the next flush.
TEST(LanxTunnel, DirectOutputReplacement) {
  Layer layer;
  Server srv;
  Tunnel t(srv);
  ASSERT_TRUE(t.ok);
  Channel direct;
  ASSERT_TRUE(direct.open(srv));
  EXPECT_EQ(direct.send(tunnelMsg(LANX_TUNNEL_BIT_DIRECT_OUTPUT, t.id)), -1);
  direct.drop();
  EXPECT_EQ(direct.recv(6), toBytes("1\r\n\x03\r\n"));
  writeAndFlush(t.session(), "x");
  EXPECT_EQ(hex(t.stream.recv(chunkedFrame("x").size() + 5)), hex(chunkedFrame("x") + toBytes("0\r\n\r\n")));
  writeAndFlush(t.session(), "y");
  EXPECT_EQ(hex(direct.recv(chunkedFrame("y").size())), hex(chunkedFrame("y")));
  close(t.control.fd);
  t.control.fd = -1;
  sendAll(direct.fd, frame("z"));
  Bytes msg;
  LanxError e{};
  EXPECT_EQ(readMessage(t.session(), &msg, &e), -2);
  ASSERT_EQ(readMessage(t.session(), &msg, &e), 1) << e.text;
  EXPECT_EQ(msg, toBytes("z"));
}

// A write at once (flush hint 1) that empties the queues of a stream that is
// to end ends it behind its frame, as a flush would.
TEST(LanxTunnel, DirectWriteEndsTheReplacedStream) {
  Layer layer;
  Server srv;
  Tunnel t(srv);
  ASSERT_TRUE(t.ok);
  Channel direct;
  ASSERT_TRUE(direct.open(srv));
  EXPECT_EQ(direct.send(tunnelMsg(LANX_TUNNEL_BIT_DIRECT_OUTPUT, t.id)), -1);
  direct.drop();
  EXPECT_EQ(direct.recv(6), toBytes("1\r\n\x03\r\n"));
  LanxError e{};
  EXPECT_EQ(writeMessage(t.session(), toBytes("x"), 0, &e, 0, 0, 1), 0) << e.text;
  EXPECT_EQ(hex(t.stream.recv(chunkedFrame("x").size() + 5)), hex(chunkedFrame("x") + toBytes("0\r\n\r\n")));
  EXPECT_TRUE(t.stream.recv(1, 200).empty());  // the server shut its side
  EXPECT_EQ(writeMessage(t.session(), toBytes("y"), 0, &e, 0, 0, 1), 0) << e.text;
  EXPECT_EQ(hex(direct.recv(chunkedFrame("y").size())), hex(chunkedFrame("y")));
}

struct RefusalCase {
  const char *name;
  uint8_t opcode;
  int idDelta;      // added to the live tunnel's id (a guess when not 0)
  uint16_t pid;
  const char *text;  // %d: the id sent
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }
class LanxTunnelRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LanxTunnelRefusal, NamesNoLiveTunnel) {
  const RefusalCase &c = GetParam();
  Layer layer;
  Server srv;
  Tunnel t(srv);
  ASSERT_TRUE(t.ok);
  uint32_t id = t.id + static_cast<uint32_t>(c.idDelta);
  Channel ch;
  ASSERT_TRUE(ch.open(srv));
  EXPECT_EQ(ch.send(postHeader() + tunnelMsg(c.opcode, id, c.pid)), -1);
  char want[200];
  snprintf(want, sizeof want, c.text, static_cast<int>(id));
  EXPECT_NE(ch.text().find(want), std::string::npos) << ch.text();
  EXPECT_EQ(ch.session->connection->tunnelKind, LANX_TUNNEL_NONE);
  // The refused channel's socket is closed with its session, the tunnel lives on.
  ch.drop();
  EXPECT_TRUE(ch.recv(1, 500).empty());
  writeAndFlush(t.session(), "still");
  EXPECT_EQ(hex(t.stream.recv(chunkedFrame("still").size())), hex(chunkedFrame("still")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LanxTunnelRefusal,
    ::testing::Values(
        RefusalCase{"guessed_id_control", LANX_TUNNEL_OPEN_CONTROL, 1, kTunnelPid,
                    "Unable to complete tunneling connection successfully <%d>"},
        RefusalCase{"wrong_pid_control", LANX_TUNNEL_REPLACE_CONTROL, 0, 0x4321,
                    "Unable to complete tunneling connection successfully <%d>"},
        RefusalCase{"guessed_id_stream", LANX_TUNNEL_REPLACE_STREAM, 7, kTunnelPid,
                    "Unable to complete tunneling reconnection successfully <%d>"},
        RefusalCase{"wrong_pid_stream", LANX_TUNNEL_REPLACE_STREAM, 0, 0x1235,
                    "Unable to complete tunneling reconnection successfully <%d>"},
        RefusalCase{"guessed_id_direct", LANX_TUNNEL_BIT_DIRECT_OUTPUT, -1, kTunnelPid,
                    "Unable to complete tunneling connection successfully <%d>"},
        RefusalCase{"second_control_channel", LANX_TUNNEL_OPEN_CONTROL, 0, kTunnelPid,
                    "Invalid tunneling reconnection request on control channel <%d>"},
        RefusalCase{"second_stream_without_replace", LANX_TUNNEL_OPEN_STREAM, 0, kTunnelPid,
                    "Invalid tunneling reconnection request on streaming channel <%d>"}),
    [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

TEST(LanxTunnel, ControlChannelWithoutIdIsRefused) {
  Layer layer;
  Server srv;
  Channel ch;
  ASSERT_TRUE(ch.open(srv));
  EXPECT_EQ(ch.send(tunnelMsg(LANX_TUNNEL_OPEN_CONTROL, 0)), -1);
  EXPECT_NE(ch.text().find("Invalid connection request <65>"), std::string::npos) << ch.text();
}

TEST(LanxTunnel, NeitherRequestNorTunnelMessage) {
  Layer layer;
  Server srv;
  Channel ch;
  ASSERT_TRUE(ch.open(srv));
  EXPECT_EQ(ch.send(b({0, 9, 0, 0, 0, 0, 5, 1, 2})), -1);
  EXPECT_NE(ch.text().find("Unknown connection type <5>"), std::string::npos) << ch.text();
  Channel post;
  ASSERT_TRUE(post.open(srv));
  EXPECT_EQ(post.send(postHeader() + b({0, 12, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0})), -1);
  EXPECT_NE(post.text().find("Invalid mount request <12>"), std::string::npos) << post.text();
}

TEST(LanxTunnel, TwoTunnelsGetUnrelatedIds) {
  Layer layer;
  Server srv;
  Tunnel a(srv), c(srv);
  ASSERT_TRUE(a.ok && c.ok);
  EXPECT_NE(a.id, c.id);
  EXPECT_GT(a.id > c.id ? a.id - c.id : c.id - a.id, 2u);
  writeAndFlush(a.session(), "to a");
  writeAndFlush(c.session(), "to c");
  EXPECT_EQ(hex(a.stream.recv(chunkedFrame("to a").size())), hex(chunkedFrame("to a")));
  EXPECT_EQ(hex(c.stream.recv(chunkedFrame("to c").size())), hex(chunkedFrame("to c")));
  // One tunnel's id with the other's identifiers matches neither.
  Channel ch;
  ASSERT_TRUE(ch.open(srv));
  EXPECT_EQ(ch.send(tunnelMsg(LANX_TUNNEL_REPLACE_STREAM, a.id, 0x9999)), -1);
}

// Pieces: a relay may split the POST header, its empty line (even between
// CR and LF) and the message across reads.
TEST(LanxTunnel, MessageInPieces) {
  Layer layer;
  Server srv;
  Channel stream;
  ASSERT_TRUE(stream.open(srv));
  Bytes all = postHeader() + tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0);
  const size_t headerLength = postHeader().size();
  const size_t cuts[] = {10, headerLength - 1, headerLength, headerLength + 5};
  size_t from = 0;
  for (size_t cut : cuts) {
    sendAll(stream.fd, Bytes(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(cut)));
    EXPECT_EQ(stream.stepOnce(), 1);
    from = cut;
    EXPECT_TRUE(stream.recv(1, 30).empty()) << "answered after " << cut << " bytes";
  }
  EXPECT_EQ(stream.send(Bytes(all.begin() + static_cast<long>(from), all.end()), LANX_HTTP_CHUNKED_HEADER_LENGTH + 12), 1);
  EXPECT_NE(readConnMsg(stream), 0u);
}

// The streaming channel's socket stays with the tunnel after its session is
// dropped; everything is closed once the tunnel's session goes.
TEST(LanxTunnel, SocketsClosedOnceWithTheSession) {
  Layer layer;
  Server srv;
  const int before = trox_test::openDescriptorCount();
  {
    Tunnel t(srv);
    ASSERT_TRUE(t.ok);
    Channel stream2, control2;
    ASSERT_TRUE(stream2.open(srv));
    stream2.send(tunnelMsg(LANX_TUNNEL_REPLACE_STREAM, t.id));
    stream2.drop();
    ASSERT_TRUE(control2.open(srv));
    control2.send(tunnelMsg(LANX_TUNNEL_REPLACE_CONTROL, t.id));
    control2.drop();
    t.control.drop();
  }
  EXPECT_EQ(trox_test::openDescriptorCount(), before);
}

// A streaming channel opened with '@' waits for its control channel on a
// pipe (a blocking session within its step). When its peer goes away first,
// the step fails at once and the socket and both ends of the pipe are
// released with the session; a peer that stays but never sends its control
// channel fails at the handshake limit. In both modes.
class LanxTunnelAbandoned : public ::testing::TestWithParam<bool> {
 protected:
  // Opens a streaming channel; the peer reads the answer on a thread and
  // then closes its socket when asked. The server's session is stepped
  // until it is no longer in progress (5 s at most); returns its result.
  int abandon(Server &srv, Channel &stream, bool closePeer, uint32_t *id) {
    sendAll(stream.fd, tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0));
    std::thread peer([&] {
      *id = readConnMsg(stream);
      if (closePeer) {
        close(stream.fd);
        stream.fd = -1;
      }
    });
    const auto start = std::chrono::steady_clock::now();
    int rc = 1;
    while (rc == 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      LanxError e{};
      rc = lanxSessionInit(stream.session, nullptr, &e);
      stream.err = e;
      if (rc == 1) usleep(5000);
    }
    peer.join();
    elapsed = std::chrono::steady_clock::now() - start;
    (void)srv;
    return rc;
  }
  std::chrono::steady_clock::duration elapsed{};
  static ServerTweak mode() {
    return [](LanxSbindOpts &o) {
      if (GetParam()) o.flags |= LANX_SBIND_BLOCKING_SESSIONS;
    };
  }
};

TEST_P(LanxTunnelAbandoned, StreamClosedFailsAndReleasesItsDescriptors) {
  Layer layer;
  Server srv(mode());
  ASSERT_NE(srv.server, nullptr);
  const int before = trox_test::openDescriptorCount();
  for (int round = 0; round < 5; ++round) {
    Channel stream;
    ASSERT_TRUE(stream.open(srv));
    uint32_t id = 0;
    EXPECT_EQ(abandon(srv, stream, true, &id), -1);
    EXPECT_NE(id, 0u);
    EXPECT_LT(elapsed, std::chrono::seconds(15));  // half the handshake limit of 30 s
    EXPECT_NE(stream.text().find("Could not read IPC Mount Request"), std::string::npos) << stream.text();
  }
  EXPECT_EQ(trox_test::openDescriptorCount(), before);
}

TEST_P(LanxTunnelAbandoned, SilentPeerFailsAtTheHandshakeLimit) {
  Layer layer;
  Server srv(mode());
  ASSERT_NE(srv.server, nullptr);
  const int before = trox_test::openDescriptorCount();
  {
    Channel stream;
    ASSERT_TRUE(stream.open(srv));
    lanxSetHandshakeLimitMs(150);
    uint32_t id = 0;
    EXPECT_EQ(abandon(srv, stream, false, &id), -1);
    EXPECT_NE(id, 0u);
    EXPECT_GE(elapsed, std::chrono::milliseconds(140));
    EXPECT_NE(stream.text().find("Could not read IPC Mount Request (110)"), std::string::npos) << stream.text();
  }
  EXPECT_EQ(trox_test::openDescriptorCount(), before);
}

// A host that waits only on the socket it was given (the pipe) learns of an
// abandoned streaming channel: the server's next accept wakes it, and the
// step it then makes fails.
TEST(LanxTunnel, AbandonedStreamWakesItsHostAtTheNextAccept) {
  Layer layer;
  Server srv;
  ASSERT_NE(srv.server, nullptr);
  const int before = trox_test::openDescriptorCount();
  {
    Channel stream;
    ASSERT_TRUE(stream.open(srv));
    ASSERT_EQ(stream.send(tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0), LANX_HTTP_CHUNKED_HEADER_LENGTH + 12), 1);
    ASSERT_NE(readConnMsg(stream), 0u);
    const int pipeFd = stream.session->socketId;
    close(stream.fd);
    stream.fd = -1;
    EXPECT_FALSE(trox_test::waitFor(pipeFd, POLLIN, 50));  // nothing yet wakes the host
    Channel next;
    ASSERT_TRUE(next.open(srv));
    ASSERT_TRUE(trox_test::waitFor(pipeFd, POLLIN, trox_test::kDueMs));
    LanxError e{};
    EXPECT_EQ(lanxSessionInit(stream.session, nullptr, &e), -1);
    EXPECT_NE(std::string(e.text).find("Could not read IPC Mount Request"), std::string::npos) << e.text;
  }
  EXPECT_EQ(trox_test::openDescriptorCount(), before);
}

// The same for a channel whose peer stays but never sends its control
// channel: the first accept after the handshake limit wakes it.
TEST(LanxTunnel, ExpiredWaitWakesItsHostAtTheNextAccept) {
  Layer layer;
  Server srv;
  ASSERT_NE(srv.server, nullptr);
  Channel stream;
  ASSERT_TRUE(stream.open(srv));
  lanxSetHandshakeLimitMs(100);
  ASSERT_EQ(stream.send(tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0), LANX_HTTP_CHUNKED_HEADER_LENGTH + 12), 1);
  ASSERT_NE(readConnMsg(stream), 0u);
  const int pipeFd = stream.session->socketId;
  Channel early;
  ASSERT_TRUE(early.open(srv));
  EXPECT_FALSE(trox_test::waitFor(pipeFd, POLLIN, 20));  // still within the limit
  usleep(150 * 1000);
  Channel late;
  ASSERT_TRUE(late.open(srv));
  ASSERT_TRUE(trox_test::waitFor(pipeFd, POLLIN, trox_test::kDueMs));
  LanxError e{};
  EXPECT_EQ(lanxSessionInit(stream.session, nullptr, &e), -1);
  EXPECT_NE(std::string(e.text).find("Could not read IPC Mount Request (110)"), std::string::npos) << e.text;
}

// A first channel opened without the output bit keeps its socket as the
// one its host waits on (there is no pipe): when its peer leaves, the step
// fails instead of staying in progress for ever.
TEST(LanxTunnel, FirstChannelWithoutOutputFailsWhenItsPeerLeaves) {
  Layer layer;
  Server srv;
  ASSERT_NE(srv.server, nullptr);
  const int before = trox_test::openDescriptorCount();
  {
    Channel first;
    ASSERT_TRUE(first.open(srv));
    const int socketBefore = first.session->socketId;
    sendAll(first.fd, tunnelMsg(0x00, 0));
    ASSERT_EQ(first.stepOnce(), 1);
    EXPECT_EQ(first.session->socketId, socketBefore);
    EXPECT_EQ(first.stepOnce(), 1);  // still waiting
    close(first.fd);
    first.fd = -1;
    ASSERT_TRUE(trox_test::waitFor(first.session->socketId, POLLIN, trox_test::kDueMs));
    EXPECT_EQ(first.stepOnce(), -1);
    EXPECT_NE(first.text().find("Could not read IPC Mount Request"), std::string::npos) << first.text();
  }
  EXPECT_EQ(trox_test::openDescriptorCount(), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, LanxTunnelAbandoned, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "blocking" : "non_blocking"; });

}  // namespace
