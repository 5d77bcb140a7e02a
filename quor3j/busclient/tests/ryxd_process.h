// Runs the test daemon ryxd (found next to the test binary, else on PATH) as
// a child process of a test, with its control socket, and finds daemons that
// the client started itself.
#ifndef QUOR3J_BUSCLIENT_TESTS_RYXD_PROCESS_H
#define QUOR3J_BUSCLIENT_TESTS_RYXD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace q3test {

class RyxdProcess {
 public:
  RyxdProcess() = default;
  ~RyxdProcess() { Stop(); }
  RyxdProcess(const RyxdProcess&) = delete;
  RyxdProcess& operator=(const RyxdProcess&) = delete;

  // Starts "ryxd -listen tcp:PORT" (0: a free port) with the extra options
  // and a control socket; waits for its start-up line. False on failure.
  bool Start(const std::vector<std::string>& extra = {}, int port = 0);
  // Later starts run the daemon through this command (e.g. setpriv and its
  // options, to run it as another user).
  void RunThrough(const std::vector<std::string>& prefix) { prefix_ = prefix; }
  // Later starts listen on this IPv4 address instead of 127.0.0.1.
  void ListenOn(const std::string& host) { host_ = host; }
  // Ends the daemon (SIGKILL when hard, else SIGTERM) and reaps it.
  void Stop(bool hard = false);

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }
  std::string daemonText() const {
    return "tcp:" + (host_.empty() ? std::string("127.0.0.1") : host_) + ":" + std::to_string(port_);
  }

  // Sends one control command and returns the reply lines before "ok"
  // (or the "error ..." line).
  std::vector<std::string> Control(const std::string& line);
  // Ids of the daemon's client connections in the stream state.
  std::vector<unsigned> Connections();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int controlPort_ = 0;
  std::vector<std::string> prefix_;
  std::string host_;
};

// Puts the folder of the ryxd next to this test binary, when there is one,
// first on PATH: a client that starts "ryxd" from PATH then finds the binary
// the tests use.
void RyxdFirstOnPath();

// A TCP port on 127.0.0.1 where nothing listens right now.
int FreePort();

// Pids of this process's children whose command name is "ryxd".
std::vector<pid_t> ChildDaemons();
// Ends and reaps every ryxd child of this process.
void KillChildDaemons();

}  // namespace q3test

#endif  // QUOR3J_BUSCLIENT_TESTS_RYXD_PROCESS_H
