// Kit of the link tests: moxcom_peer as the other process, an owner that
// records what its link hands it, a loop runner and plain sockets for the
// byte-exact checks.
#ifndef QUOR3J_MOX_DIRECT_TESTS_MOXCOM_KIT_H
#define QUOR3J_MOX_DIRECT_TESTS_MOXCOM_KIT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxComSocket.h"
#include "mox/session/MoxSession.h"
#include "processes.h"

namespace moxcomtest {

// A local-socket port number (the path is "/tmp/mox<port>") no other test
// process uses.
int UniqueLocalPort();

// Puts every process-wide link setting back to its default.
void ResetLinkSettings();

// Collects what MoxOutput.Err prints while it lives.
class ErrCapture {
 public:
  ErrCapture() : file_(std::tmpfile()), saved_(MoxOutput.err) { MoxOutput.err = file_; }
  ~ErrCapture() {
    MoxOutput.err = saved_;
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(file_);
    std::string s;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  FILE* file_;
  FILE* saved_;
};

// Environment variables unset for a test and put back as they were after it.
class UnsetEnv {
 public:
  // Saves each of names and unsets it.
  void Unset(std::initializer_list<const char*> names) {
    for (const char* v : names) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? old : "\x01");
      unsetenv(v);
    }
  }
  // Sets every saved variable back, or unsets it where it was unset.
  void Restore() {
    for (const auto& s : saved_) {
      if (s.second == "\x01")
        unsetenv(s.first.c_str());
      else
        setenv(s.first.c_str(), s.second.c_str(), 1);
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// moxcom_peer in a mode ("accept" or "connect"), over TCP or a local socket.
struct PeerProcess {
  // ciprotocol: the child's CIPROTOCOL, null for none.
  bool Start(const std::string& mode, bool tcp, int port, const char* ciprotocol = nullptr,
             const std::vector<std::string>& extra = {});
  quor3d_test::Child child;
  int port = 0;
  int pid = 0;
};

class RecordingOwner : public MoxComOwner {
 public:
  MoxCom* link = nullptr;
  std::vector<std::string> got;
  std::vector<intptr_t> handles;
  std::vector<std::pair<int, std::string>> errors;
  int connects = 0;
  int closes = 0;
  std::function<void(char*, unsigned, void*)> onReceive;

  MoxComOwner* NewClientFromCom(MoxCom*) override { return nullptr; }
  void ConnectFromCom() override { ++connects; }
  void CloseFromCom() override {
    ++closes;
    link = nullptr;
  }
  void ErrorFromCom(MoxDirectError err, const char* text) override { errors.emplace_back(err, text); }
  void OnReceive(char* data, unsigned len, void* handle) override {
    got.emplace_back(data, len);
    handles.push_back(reinterpret_cast<intptr_t>(handle));
    if (onReceive) onReceive(data, len, handle);
  }
  int Count(int code) const;
};

// The owner of a listening link: each link accepted gets `client` as its
// owner, which keeps it.
struct AcceptingOwner : RecordingOwner {
  RecordingOwner client;
  MoxComOwner* NewClientFromCom(MoxCom* accepted) override {
    client.link = accepted;
    return &client;
  }
};

// The port a TCP listening link was given (0 asks for any).
int ListeningPort(const MoxComSocket& listener);

// Runs the session's main loop until pred holds or limitMs pass; pred's
// last value.
bool RunUntil(MoxSession* session, const std::function<bool()>& pred, int limitMs = 10000);
// Runs the loop for ms milliseconds.
void RunFor(MoxSession* session, int ms);
// Runs fn once inside the main loop (loop depth 1).
void RunInLoop(MoxSession* session, const std::function<void()>& fn);

int64_t NowMs();

// The application's timer of periodMs on a session, armed again at each
// tick: the gaps between its ticks show whether anything held the loop.
class LoopTicker {
 public:
  explicit LoopTicker(MoxSession* session, int periodMs = 10);
  ~LoopTicker() { Stop(); }
  LoopTicker(const LoopTicker&) = delete;
  LoopTicker& operator=(const LoopTicker&) = delete;
  void Stop();
  size_t Ticks() const { return at_.size(); }
  int64_t LongestGapMs() const;
  double MeanGapMs() const;

 private:
  static void Tick(void* self, _MoxEventId* id);
  MoxSession* session_;
  int periodMs_;
  _MoxEventId* timer_ = nullptr;
  std::vector<int64_t> at_;
};

// Plain sockets.
int RawConnect(bool tcp, int port);
// A listener: TCP on 127.0.0.1 port 0 (port gets the chosen one), or the
// local socket "/tmp/mox<port>".
int RawListen(bool tcp, int* port);
int RawAccept(int listener, int limitMs = 10000);
bool RawRead(int fd, std::string* out, size_t n, int limitMs = 10000);
bool RawWrite(int fd, const std::string& bytes);
// True when the peer closes within limitMs (reads and drops what comes).
bool RawSeesClose(int fd, int limitMs);
std::string Bytes(std::initializer_list<int> bytes);
std::string U32(uint32_t v);
std::string FrameB(const std::string& body, int type = 0);
std::string FrameA(const std::string& body, uint32_t type = 0);
// Reads one form-B frame: its type and body.
bool RawReadFrameB(int fd, int* type, std::string* body, int limitMs = 10000);
bool RawReadFrameA(int fd, uint32_t* type, std::string* body, int limitMs = 10000);
// A packed application message with pid, user and host.
std::string AppMessage(uint32_t pid, const std::string& user, const std::string& host);
// Reads a packed message off the socket and returns its "pid" field (0 when
// there is none).
bool RawReadAppPid(int fd, uint32_t* pid, int limitMs = 10000);

}  // namespace moxcomtest

#endif
