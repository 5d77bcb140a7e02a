// A raw client of the chunked HTTP tunnel for tests: it opens channels to a
// Lanx server by hand (each a socket with the server's session for it),
// sends tunnel messages with or without a POST header, and reads the
// server's chunked stream byte for byte.
#ifndef TROX_LANX_IMPL_TESTS_TUNNEL_TEST_UTIL_H
#define TROX_LANX_IMPL_TESTS_TUNNEL_TEST_UTIL_H

#include <string>

#include "Lanx/Impl/lanxhttp.h"
#include "Lanx/Impl/tests/lanx_test_util.h"

namespace lanx_test {

constexpr uint16_t kTunnelPid = 0x1234;
constexpr uint32_t kTunnelAddr = 0x0100007F;  // 127.0.0.1, octets reversed

inline Bytes tunnelMsg(uint8_t opcode, uint32_t id, uint16_t pid = kTunnelPid, uint32_t addr = kTunnelAddr) {
  LanxTunnelMsg m{opcode, id, pid, addr};
  Bytes b(LANX_TUNNEL_MSG_LENGTH);
  lanxHttpPutTunnelMsg(b.data(), &m);
  return b;
}

inline Bytes postHeader() {
  return toBytes("POST /lanx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2147483647\r\n\r\n");
}

inline Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A session's data frame: the 3-byte header and the payload.
inline Bytes frame(const std::string &payload) {
  Bytes b(3);
  lanxPutFrameHeader(reinterpret_cast<char *>(b.data()), 3, static_cast<int32_t>(3 + payload.size()),
                     LANX_FRAME_DATA, 0, 0);
  return b + toBytes(payload);
}

// What a frame looks like on a streaming channel.
inline Bytes chunkedFrame(const std::string &payload) {
  char line[16];
  lanxHttpPutChunkSize(line, static_cast<uint32_t>(3 + payload.size()), 1);
  return Bytes(line, line + 6) + frame(payload) + toBytes("\r\n");
}

// The HTTP/1.0 tunnel's block: the two identifiers' 8 bytes as given and
// the payload length.
inline Bytes httpBlock(const Bytes &ids, size_t payload) {
  Bytes b = ids;
  b.push_back(static_cast<uint8_t>(payload >> 8));
  b.push_back(static_cast<uint8_t>(payload));
  return b;
}

// A new HTTP/1.0 session's body: the block with zero identifiers and a
// connection request.
inline Bytes newHttpSessionBody() {
  Bytes req = request(21, false, 30, 0, 0, 14, 1);
  return httpBlock(Bytes(8, 0), req.size()) + req;
}

// Every byte as %XX.
inline std::string urlEncode(const Bytes &b) {
  std::string s;
  char t[4];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%%%02X", c);
    s += t;
  }
  return s;
}

// One channel: the client's socket and the server's session for it.
struct Channel {
  int fd = -1;
  LanxSession *session = nullptr;
  LanxError err{};
  int rc = 0;
  Channel() = default;
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;
  ~Channel() {
    drop();
    if (fd >= 0) close(fd);
  }
  // lock: the session's own lock, or none.
  bool open(Server &srv, kyt_lock *lock = nullptr) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = trox_test::loopbackAddr(srv.port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return false;
    trox_test::waitFor(srv.server->socketId, POLLIN, 2000);
    LanxAcceptOpts a;
    initLanxAcceptOpts(&a);
    a.lock = lock;
    session = lanxSrvrRcv(srv.server, &a, &err);
    return session != nullptr;
  }
  // Sends bytes and steps the server's session until it is no longer in
  // progress or, when untilAnswer is given, that many bytes wait on the
  // client's socket. Returns the last step's result.
  int send(const Bytes &b, size_t untilAnswer = 0) {
    sendAll(fd, b);
    return step(untilAnswer);
  }
  int step(size_t untilAnswer = 0) {
    for (int i = 0; i < 100; ++i) {
      trox_test::waitFor(session->socketId, POLLIN, 20);
      rc = lanxSessionInit(session, nullptr, &err);
      if (rc != 1) return rc;
      if (untilAnswer) {
        int avail = 0;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
          Bytes peek(untilAnswer);
          ssize_t n = ::recv(fd, peek.data(), untilAnswer, MSG_PEEK);
          avail = static_cast<int>(n);
        }
        if (static_cast<size_t>(avail) >= untilAnswer) return rc;
      }
    }
    return rc;
  }
  // One step once the bytes sent are there.
  int stepOnce() {
    trox_test::waitFor(session->socketId, POLLIN, 200);
    return rc = lanxSessionInit(session, nullptr, &err);
  }
  Bytes recv(size_t n, int ms = 1000) const { return recvBytes(fd, n, ms); }
  // The server's session is dropped (its sockets stay with the tunnel when
  // it handed them over).
  void drop() { closeSession(session); }
  std::string text() const { return err.text; }
};

// The answer to an '@': the chunked response header and the connection
// message as a chunk; returns the id or 0 when the bytes differ.
inline uint32_t readConnMsg(Channel &ch) {
  Bytes b = ch.recv(LANX_HTTP_CHUNKED_HEADER_LENGTH + 12);
  if (b.size() != LANX_HTTP_CHUNKED_HEADER_LENGTH + 12) return 0;
  Bytes header(lanxHttpChunkedHeader, lanxHttpChunkedHeader + LANX_HTTP_CHUNKED_HEADER_LENGTH);
  if (!std::equal(header.begin(), header.end(), b.begin())) return 0;
  const uint8_t *m = b.data() + LANX_HTTP_CHUNKED_HEADER_LENGTH;
  if (memcmp(m, "7\r\n\x00\x07\x00", 6) != 0 || memcmp(m + 10, "\r\n", 2) != 0) return 0;
  return static_cast<uint32_t>(m[6]) << 16 << 8 | static_cast<uint32_t>(m[7]) << 16 |
         static_cast<uint32_t>(m[8]) << 8 | m[9];
}

// A tunnel with both channels joined: the streaming channel's session is
// gone (handed over), the control channel's session is the tunnel's.
struct Tunnel {
  Channel stream, control;
  uint32_t id = 0;
  Bytes ack;
  bool ok = false;
  explicit Tunnel(Server &srv, bool withPost = true, uint16_t pid = kTunnelPid, kyt_lock *streamLock = nullptr,
                  kyt_lock *controlLock = nullptr) {
    if (!stream.open(srv, streamLock)) return;
    Bytes at = tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0, pid);
    stream.send(withPost ? postHeader() + at : at, LANX_HTTP_CHUNKED_HEADER_LENGTH + 12);
    id = readConnMsg(stream);
    if (!id || !control.open(srv, controlLock)) return;
    Bytes open = tunnelMsg(LANX_TUNNEL_OPEN_CONTROL, id, pid) + request(21, false, 30, 0, 0, 14, 1);
    if (control.send(withPost ? postHeader() + open : open) != 3) return;
    // The streaming channel's caller is woken and fails.
    if (stream.step() != -1) return;
    stream.drop();
    ack = stream.recv(4 + LANX_ACK_LENGTH + 2);
    ok = true;
  }
  LanxSession *session() { return control.session; }
};

}  // namespace lanx_test

#endif
