// Test helpers: ryxd and quor3d as child processes (found on PATH), the
// control socket, and a plain bus-client session on quor3d's own loop.
#ifndef QUOR3D_TESTS_PROCESSES_H
#define QUOR3D_TESTS_PROCESSES_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Quor3dLoop.h"
#include "Quor3dWire.h"
#include "busclient/ryx_client.h"

namespace quor3d_test {

// A program started with an argument vector whose first line of standard
// output tells that it is ready.
class Child {
 public:
  ~Child() { Stop(); }
  // False when it does not start or its first line does not come within 20 s.
  bool Start(const std::vector<std::string>& argv);
  void Stop();
  // Waits for the program to end by itself; its exit code, or -1.
  int Wait();
  const std::string& line() const { return line_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

// ryxd on a free port.
struct Daemon {
  bool Start();
  std::string text() const { return "tcp:127.0.0.1:" + std::to_string(port); }
  Child child;
  int port = 0;
};

// quor3d on that daemon with a control socket and extra arguments.
struct Service {
  bool Start(const Daemon& d, const std::vector<std::string>& extra);
  // Sends one control line; the reply lines before "ok", or the "error ..."
  // line as the last element. Several lines (separated by newlines) go on
  // one connection; their replies come back whole, "ok" lines included.
  // *whole (when given) tells whether every line was answered within 20 s.
  std::vector<std::string> Control(const std::string& line, bool* whole = nullptr);
  // True when the line is answered within 20 s, and not with an error.
  bool Ok(const std::string& line);
  Child child;
  int controlPort = 0;
};

struct Got {
  std::string subject;
  std::string reply;
  int type = 0;
  quor3d::Bytes bytes;
  int64_t atUs = 0;
};

// A bus session on a Loop that records what arrives on its listens.
class Client {
 public:
  explicit Client(const std::string& daemon);
  ~Client();
  bool ok() const { return session_ != nullptr; }
  ryx_Session session() { return session_; }
  void Listen(const std::string& subject);
  // A private inbox whose messages are recorded too.
  std::string Inbox();
  // Waits until the daemon has this client's listens (a message to its own
  // inbox comes back).
  bool Settle();
  // Runs the loop until pred holds or limitMs pass.
  bool RunUntil(const std::function<bool()>& pred, int limitMs = 10000);
  std::vector<Got> got;

 private:
  static void OnMessage(ryx_Session, const void* subject, const void* reply, ryxmsg_Type type,
                        uint32_t size, const void* data, void* closure);
  quor3d::Loop loop_;
  ryx_Session session_ = nullptr;
  std::string inbox_;
  int settles_ = 0;
};

}  // namespace quor3d_test

#endif  // QUOR3D_TESTS_PROCESSES_H
