// quor3d program: command line, the bus session on its own poll loop, the
// control socket, and the Core between them.
#ifndef QUOR3D_QUOR3DSERVER_H
#define QUOR3D_QUOR3DSERVER_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Quor3dCore.h"
#include "Quor3dLoop.h"
#include "busclient/ryx_client.h"

namespace quor3d {

struct Options {
  std::string daemon;  // tcp:PORT or tcp:HOST:PORT
  bool control = false;
  int controlPort = 0;  // 0: a free port
  std::vector<std::string> services;
  int demo = 0;      // instruments of the demo feed
  double rate = -1;  // ticks per second; -1: 3 per demo item, else 0
  Config config;
  std::vector<std::pair<int, std::string>> dictFiles;
  std::vector<std::pair<uint32_t, int64_t>> heartbeats;  // id, interval ms
  int reconnectMs = 0;  // pause between tries after the daemon was lost; 0: the bus client's own
};

// Reads the command line; false with a reason on a bad one.
bool ParseArgs(int argc, char** argv, Options* out, std::string* error);
const char* UsageText();

class Server : public Host {
 public:
  explicit Server(const Options& options);
  ~Server() override;

  // Reads the dictionary files, opens the bus session and the control
  // socket, starts listening and waits until the daemon has the listens.
  bool Open(std::string* error);
  void Run();
  int ControlPort() const { return controlPort_; }

  void Send(const std::string& subject, const Bytes& bytes) override;
  void Listen(const std::string& subject) override;

 private:
  struct Conn {
    int fd = -1;
    int watch = 0;
    std::string in, out;
    std::deque<std::pair<uint64_t, std::string>> pending;  // sync token, reply
    bool eof = false;     // the peer has finished sending (or sent too much)
    bool broken = false;  // writing failed
  };

  static void OnBus(ryx_Session s, const void* subject, const void* reply, ryxmsg_Type type,
                    uint32_t size, const void* data, void* closure);
  static void OnSync(ryx_Session s, const void* subject, const void* reply, ryxmsg_Type type,
                     uint32_t size, const void* data, void* closure);
  bool BusWritable();
  void StartSyncsAfterFlood();
  uint64_t RequestSync();
  bool WaitSync(uint64_t token, int64_t limitUs);
  void Accept();
  void OnConn(int id, short revents);
  void Flush(Conn& c);
  void FlushAll();

  Options options_;
  Loop loop_;
  std::unique_ptr<Core> core_;
  ryx_Session session_ = nullptr;
  char syncInbox_[100] = {0};  // room for a private inbox subject
  uint64_t syncSent_ = 0, syncSeen_ = 0;
  // Answers that wait for a round trip started once the running flood has
  // been sent carry this token until then.
  static constexpr uint64_t kAfterFlood = UINT64_MAX;
  bool afterFlood_ = false;
  int listenFd_ = -1;
  int controlPort_ = 0;
  std::map<int, std::unique_ptr<Conn>> conns_;
};

}  // namespace quor3d

#endif  // QUOR3D_QUOR3DSERVER_H
