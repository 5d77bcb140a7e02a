// Helpers of the client tunnel's tests: a tunnel driven through its slots,
// and a raw HTTP peer: it accepts the tunnel's
// POST requests on a free loopback port, records each request's header and
// 13-byte tunnel message, answers streaming requests with a chunked response
// (the connection message first, or whatever a test asks for) and gathers
// what control requests carry. Tests push chunks on a stream and end it.
#ifndef TROX_LANX_IMPL_TESTS_WININET_TEST_UTIL_H
#define TROX_LANX_IMPL_TESTS_WININET_TEST_UTIL_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Lanx/Impl/lanxwininet.h"
#include "transport_utils/tests/tcp_test_util.h"

namespace tunnel_test {

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  std::string header;     // the request header, up to its empty line
  std::string message;    // the 13-byte tunnel message
  std::string body;       // a control request's bytes behind the message
  bool ended = false;     // the client closed its side
  std::mutex writeMu;

  uint8_t opcode() const { return message.size() == 13 ? static_cast<uint8_t>(message[2]) : 0; }
};
using ConnPtr = std::shared_ptr<Conn>;

inline std::string connMessage(uint32_t id) {
  std::string m = {0, 7, 0};
  for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<char>((id >> shift) & 0xFF));
  return m;
}

inline bool sendAllFd(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline std::string chunk(const std::string &bytes) {
  char line[16];
  snprintf(line, sizeof line, "%zx\r\n", bytes.size());
  return line + bytes + "\r\n";
}

// What a new streaming request gets: status 0 no answer at all, another
// status than 200 a plain error answer; otherwise the chunked header and firstChunk's bytes
// as one chunk (none when empty), and the stream ends at once with endAtOnce.
struct TunnelOptions {
  int status = 200;
  std::string firstChunk = connMessage(0x01020304);
  bool endAtOnce = false;
  bool ackControlReplacement = true;  // the second acknowledgement on 'C'
  std::string afterSecondAck;         // bytes sent as a chunk right behind it
};

class FakeTunnelServer {
 public:
  using Options = TunnelOptions;
  explicit FakeTunnelServer(Options options = Options()) : options_(std::move(options)) {
    listener_ = trox_test::listenOn(0);
    port = trox_test::localPort(listener_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeTunnelServer() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      for (auto &c : conns_) shutdown(c->fd, SHUT_RDWR);
    }
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    for (auto &t : handlers_) t.join();
    for (auto &c : conns_) close(c->fd);
  }

  uint16_t port = 0;

  // The n-th request (from 0) whose tunnel message has the opcode, within ms.
  ConnPtr waitConn(uint8_t opcode, int n = 0, int ms = trox_test::kDueMs) {
    std::unique_lock<std::mutex> lock(mu_);
    ConnPtr found;
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      int seen = 0;
      for (auto &c : conns_)
        if (c->opcode() == opcode && seen++ == n) {
          found = c;
          return true;
        }
      return false;
    });
    return found;
  }
  int count(uint8_t opcode) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto &c : conns_) n += c->opcode() == opcode;
    return n;
  }
  // A control request's bytes once it holds at least n (or the time ran out).
  std::string body(const ConnPtr &c, size_t n, int ms = trox_test::kDueMs) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return c->body.size() >= n; });
    return c->body;
  }
  bool waitEnded(const ConnPtr &c, int ms = trox_test::kDueMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return c->ended; });
  }
  bool sendChunk(const ConnPtr &c, const std::string &bytes) {
    std::lock_guard<std::mutex> g(c->writeMu);
    return sendAllFd(c->fd, chunk(bytes));
  }
  bool sendRaw(const ConnPtr &c, const std::string &bytes) {
    std::lock_guard<std::mutex> g(c->writeMu);
    return sendAllFd(c->fd, bytes);
  }
  bool endStream(const ConnPtr &c) { return sendRaw(c, "0\r\n\r\n"); }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      std::lock_guard<std::mutex> g(mu_);
      if (fd < 0 || stop_) {
        if (fd >= 0) close(fd);
        return;
      }
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      conns_.push_back(c);
      handlers_.emplace_back([this, c] { handle(c); });
    }
  }

  // Reads one byte at a time up to the header's end, then the message.
  bool readHeader(const ConnPtr &c, std::string *header, std::string *message) {
    char b;
    while (header->size() < 4 || header->compare(header->size() - 4, 4, "\r\n\r\n") != 0) {
      if (recv(c->fd, &b, 1, 0) != 1) return false;
      header->push_back(b);
      if (header->size() > 8192) return false;
    }
    while (message->size() < 13) {
      if (recv(c->fd, &b, 1, 0) != 1) return false;
      message->push_back(b);
    }
    return true;
  }

  void handle(const ConnPtr &c) {
    std::string header, message;
    bool ok = readHeader(c, &header, &message);
    ConnPtr stream;
    // The answer's head goes out before any chunk a test sends once it has
    // seen the request.
    std::unique_lock<std::mutex> answering(c->writeMu);
    {
      std::lock_guard<std::mutex> g(mu_);
      c->header = header;
      if (ok) c->message = message;
      if (ok && static_cast<uint8_t>(message[2]) == 0x43)
        for (auto it = conns_.rbegin(); it != conns_.rend(); ++it)
          if ((*it)->opcode() == 0x42) {
            stream = *it;
            break;
          }
    }
    cv_.notify_all();
    if (!ok) return finish(c);
    const auto send = [&](const std::string &bytes) { return sendAllFd(c->fd, bytes); };
    uint8_t op = static_cast<uint8_t>(message[2]);
    const std::string head =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/octet-stream\r\n\r\n";
    if (op == 0x40) {
      if (options_.status == 0) {
      } else if (options_.status != 200) {
        send("HTTP/1.1 " + std::to_string(options_.status) + " Bad\r\nContent-Length: 0\r\n\r\n");
        answering.unlock();
        return finish(c);
      } else {
        send(head + (options_.firstChunk.empty() ? "" : chunk(options_.firstChunk)) +
                       (options_.endAtOnce ? "0\r\n\r\n" : ""));
      }
    } else if (op == 0x42) {
      send(head + chunk("\x01"));
    } else if (op == 0x43 && stream && options_.ackControlReplacement) {
      sendRaw(stream, chunk("\x03") + (options_.afterSecondAck.empty() ? "" : chunk(options_.afterSecondAck)));
    }
    answering.unlock();
    // Reads on until the client closes: a control request's body is kept.
    char buf[65536];
    for (;;) {
      ssize_t n = recv(c->fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(mu_);
      if (op == 0x41 || op == 0x43) c->body.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    finish(c);
  }

  void finish(const ConnPtr &c) {
    std::lock_guard<std::mutex> g(mu_);
    c->ended = true;
    cv_.notify_all();
  }

  Options options_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<ConnPtr> conns_;
  std::vector<std::thread> handlers_;
};

// One tunnel driven through its slots, closed when it goes.
struct Tunnel {
  LanxError err{};
  int fd = -1;
  LanxTransportObj obj = LANX_NO_TRANSPORT;

  bool open(uint16_t port, const char *object = "/tunnel", int32_t flags = LANX_WININET_PLAIN_HTTP,
            const char *host = "127.0.0.1") {
    std::string service = std::to_string(port);
    void *record = nullptr;
    int32_t outPort = 0;
    fd = lanx11WinInetCreatePipe(&outPort, host, service.c_str(), nullptr, object, flags, &record, &err);
    if (fd < 0) return false;
    int32_t ready = 1;
    obj = lanx11WinInetConnect(fd, &ready, record, &err);
    return obj != LANX_NO_TRANSPORT && ready == 0;
  }
  // Opens the tunnel to port and sets it up; the peer behind it must have
  // seen both channels. false with the reason in err.
  bool up(uint16_t port, FakeTunnelServer &server, ConnPtr *stream, ConnPtr *control, const char *object = "/tunnel",
          int32_t flags = LANX_WININET_PLAIN_HTTP, const char *host = "127.0.0.1") {
    if (!open(port, object, flags, host)) return false;
    int32_t rc = init();
    if (rc != 13) {
      if (!err.text[0]) snprintf(err.text, sizeof err.text, "init step gave %d", rc);
      return false;
    }
    *stream = server.waitConn(0x40);
    *control = server.waitConn(0x41);
    if (*stream && *control) return true;
    snprintf(err.text, sizeof err.text, "the peer saw no streaming or control request");
    return false;
  }
  bool readable(int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  // Init steps until one returns non-zero, each after a wake-up.
  int32_t init(int ms = trox_test::kDueMs) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int32_t rc = lanx11WinInetInitConnection(obj, &err);
      if (rc != 0 || Clock::now() > until) return rc;
      readable(50);
    }
  }
  // Reads until n bytes came, a read failed or the time ran out.
  std::string read(size_t n, int ms = 3000, int32_t *last = nullptr) {
    std::string got;
    char buf[70000];
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    int32_t rc = 0;
    while (got.size() < n && Clock::now() < until) {
      readable(20);
      rc = lanx11WinInetRead(obj, buf, static_cast<int32_t>(std::min<size_t>(sizeof buf, n - got.size())), 0, &err);
      if (rc < 0) break;
      got.append(buf, static_cast<size_t>(rc));
    }
    if (last) *last = rc;
    return got;
  }
  // One read after a wake-up: what it returned.
  int32_t readOnce(std::string *got, int ms = 3000) {
    char buf[4096];
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      readable(20);
      int32_t rc = lanx11WinInetRead(obj, buf, sizeof buf, 0, &err);
      if (rc != 0 || Clock::now() > until) {
        if (rc > 0) got->append(buf, static_cast<size_t>(rc));
        return rc;
      }
    }
  }
  // Writes everything, reading meanwhile (the replacement runs on reads).
  bool write(const std::string &data, std::string *readMeanwhile = nullptr, int ms = 5000) {
    size_t done = 0;
    char buf[4096];
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (done < data.size() && Clock::now() < until) {
      int32_t n = lanx11WinInetWrite(obj, data.data() + done, static_cast<int32_t>(data.size() - done), 0, &err);
      if (n < 0) return false;
      done += static_cast<size_t>(n);
      if (n == 0) {
        readable(5);
        int32_t r = lanx11WinInetRead(obj, buf, sizeof buf, 0, &err);
        if (r < 0) return false;
        if (readMeanwhile) readMeanwhile->append(buf, static_cast<size_t>(r));
      }
    }
    return done == data.size();
  }
  int32_t reconnectState() {
    int32_t r = -1;
    lanxWinInetState(obj, &r, nullptr);
    return r;
  }
  void close() {
    if (obj != LANX_NO_TRANSPORT) lanx11WinInetClose(obj);
    obj = LANX_NO_TRANSPORT;
  }
  ~Tunnel() { close(); }
};

// Bytes of a fixed pseudo-random sequence.
inline std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

}  // namespace tunnel_test

#endif
