// Test side of ryxd: starts the daemon binary and talks to it in raw bytes.
// Messages are spelled out field by field here, independently of the
// daemon's own reader and writer.
#ifndef TOOLS_RYXD_TESTS_RAW_CLIENT_H
#define TOOLS_RYXD_TESTS_RAW_CLIENT_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace ryxd_test {

using Bytes = std::vector<uint8_t>;

constexpr int kTimeoutMs = 10000;  // generous: a miss here is a real fault

Bytes be32(uint32_t v);
Bytes cat(std::initializer_list<Bytes> parts);

// One named string field: name length (with NUL), name, NUL, type 8, size, value, NUL.
Bytes str_field(const std::string& name, const std::string& value);
// One named subject field: type 2, size byte 121, then the wire form.
Bytes subj_field(const std::string& name, const std::string& dotted);
// Wire form of a dotted subject.
Bytes subject_wire(const std::string& dotted);
// A whole message: u32 length, magic 9955EEAA, fields.
Bytes message(std::initializer_list<Bytes> fields);

Bytes listen_msg(const std::string& subject);
Bytes cancel_msg(const std::string& subject);
Bytes data_msg(const std::string& subject, const std::string& text);
Bytes identify_msg();

// The daemon as a child process, with its ports read from its start-up line.
class DaemonProcess {
 public:
  // Starts "ryxd <args>", the one next to this test binary, else the one on
  // PATH (a test failure says so when there is none); adds "-listen tcp:0"
  // unless args hold -listen and always adds "-control tcp:0". With capture_log its log
  // (standard error) is kept for log().
  explicit DaemonProcess(std::vector<std::string> args = {}, bool capture_log = false);
  ~DaemonProcess();
  bool ok() const { return port_ != 0; }
  int pid() const { return pid_; }
  // The log lines written so far (capture_log only), after waiting up to
  // wait_ms for more.
  std::string log(int wait_ms = 0);
  uint16_t port() const { return port_; }
  uint16_t control_port() const { return control_port_; }
  void stop();  // SIGTERM and wait

 private:
  int pid_ = -1;
  int log_fd_ = -1;
  std::string log_;
  uint16_t port_ = 0;
  uint16_t control_port_ = 0;
};

// A raw TCP connection with time-limited reads.
class Raw {
 public:
  Raw() = default;
  explicit Raw(uint16_t port) { connect(port); }
  ~Raw();
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool connect(uint16_t port);
  int fd() const { return fd_; }
  uint16_t local_port() const;
  bool write(const Bytes& b);
  // Exactly n bytes, or fewer when the peer closed or the time ran out.
  Bytes read(size_t n, int timeout_ms = kTimeoutMs);
  // Whatever arrives first (at least one byte); empty on close or time-out.
  Bytes read_some(int timeout_ms = kTimeoutMs);
  // One stream message (header and body); empty on close or time-out.
  Bytes read_msg(int timeout_ms = kTimeoutMs);
  // True when the peer closes the connection (reads until end of stream).
  bool closed(int timeout_ms = kTimeoutMs);
  // True when no byte is waiting to be read right now.
  bool nothing_waiting();
  void close();

 private:
  int fd_ = -1;
};

// Version 4 handshake of the default daemon; true when it went as expected.
bool handshake_v4(Raw& c);
// Sends "I" and reads the answer; used as a barrier, since the daemon handles
// one connection's messages in order.
Bytes identify(Raw& c);

// A control-socket connection: one command, its reply lines up to "ok".
class Control {
 public:
  explicit Control(uint16_t port) : raw_(port) {}
  // Reply lines without the final "ok"/"error ..." line, which goes to *status.
  std::vector<std::string> command(const std::string& line, std::string* status = nullptr);
  // The id of the connection whose peer uses this local port, 0 if none.
  uint32_t id_of(const Raw& c);

 private:
  Raw raw_;
  std::string buf_;
};

std::string hex(const Bytes& b);

}  // namespace ryxd_test

#endif
