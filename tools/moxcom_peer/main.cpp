// moxcom_peer: one end of a framed link, for the link tests and benchmarks.
//
//   moxcom_peer accept|connect tcp|local|shmem PORT [-handshake-ms N]
//               [-sync-ms N] [-frame-max N]
//   moxcom_peer serve PORT [-types local,shmem,tcp,default]
//   moxcom_peer squat [-port P] [-tcp-only]
//   moxcom_peer hold PORT N SIZE
//
// serve is a channel-server stand-in: a MoxDirect listening on every link
// type given (all but DEFAULT when none are), each accepted peer handled as
// below; PORT 0 takes a free TCP port and uses its number for the local
// paths too. The shared-memory link listens on "/tmp/ciPORT".
//
// squat stands in for another user who plants the channel server's places
// before it starts: a TCP listener on 127.0.0.1 (a free port, or P with
// -port) and the local paths "/tmp/moxPORT" and "/tmp/ciPORT" (mode 0777)
// with that port, each local listener with a backlog of 0 filled by one
// connection of its own, so that a blocking connect to them waits for ever;
// with -tcp-only it plants no paths (another user who takes the port of a
// server that has gone). It prints "ready PORT PID", writes the version
// message to every TCP peer and reads what they send. SIGTERM ends it: the
// paths are removed and the exit status is 0 when TCP peers came but none
// sent anything, 1 when one did, 2 when none came.
//
// hold stands in for a peer that makes a server hold incomplete frames: it
// connects N links over TCP to 127.0.0.1:PORT and, on each, announces a
// frame of 16 MiB and sends SIZE bytes of it. It prints "held N PID" once
// every link has sent them, or "failed K" when the K-th link could not
// connect, and stays until it is ended (SIGTERM).
//
// accept listens (TCP on all addresses, or the local socket "/tmp/moxPORT";
// TCP port 0 picks a free port) and prints "ready PORT" with the port it
// listens on; connect prints "ready PORT" first and then connects, so that a
// test can stand at the other end (the line is "ready PORT PID"). A failed
// connect ends with status 3 ("Version miss match"), 4 ("Read failed"), 5
// ("Write failed") or 1; a lost connection ends it with 0. CIPROTOCOL
// applies as for any link.
//
// On each link, a plain message is echoed back unchanged unless it begins
// with '!', which makes it a command:
//   !send N SIZE   N plain messages of SIZE bytes (byte i of message k is k+i)
//   !text TEXT     TEXT as one plain message
//   !sync TEXT     a synchronous request TEXT; then "reply:" and the reply,
//                  or "nosync" when the exchange failed
//   !sleep MS      stops for MS milliseconds, after "slept" has been written
//   !noreply       leaves synchronous requests unanswered from now on
//   !early TEXT    before answering the next synchronous request, sends TEXT
//   !bigreply N    answers synchronous requests with N bytes from now on
//   !flood N SIZE  before answering the next synchronous request, streams N
//                  plain messages of SIZE bytes (as !send), each one queued
//                  as the link takes the ones before; then "ok"
//   !peerapp       "pid=P user=U host=H" of the peer's description
//   !version       "MAJOR MINOR" of the link
//   !count         "count N": plain messages echoed so far
//   !errors        the errors raised so far, "code:text" separated by '|'
//   !wakes         "wakes N": wake-up bytes sent so far (shared memory)
//   !frames        "partial B closed N": bytes incomplete inbound frames hold
//                  in this process, links closed for the memory limit
//   !partialmax N  sets that limit (MoxCom::maxPartialBytes) to N bytes
//   !close         closes the link
//   !exit          ends the program
// A synchronous request is answered with its own bytes (type 2).
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/direct/MoxComShmem.h"
#include "mox/direct/MoxComSocket.h"
#include "mox/direct/MoxDirect.h"
#include "mox/session/MoxSession.h"
#include "mox/session/MoxSocket.h"

namespace {

MoxSession* gSession = nullptr;
bool gNoReply = false;
unsigned gBigReply = 0;
std::string gEarly;
// !flood: messages still to stream before the held reply goes.
unsigned gFloodLeft = 0;
unsigned gFloodSize = 0;
unsigned gFloodSent = 0;

class Peer : public MoxComOwner {
 public:
  MoxCom* link = nullptr;
  unsigned echoed = 0;
  std::string errors;

  MoxComOwner* NewClientFromCom(MoxCom* accepted) override {
    Peer* p = new Peer;
    p->link = accepted;
    return p;
  }
  void ConnectFromCom() override {}
  void CloseFromCom() override {
    // Accepted peers own themselves; the connecting one lives in main.
    if (accepted)
      delete this;
    else
      link = nullptr;
  }
  void ErrorFromCom(MoxDirectError err, const char* text) override {
    if (!accepted && err == MOXDIRECT_CONNECT_FAILED) failure = text;
    if (!accepted && err == MOXDIRECT_CONNECTION_LOST) std::_Exit(0);
    if (!errors.empty()) errors += "|";
    errors += std::to_string(err) + ":" + text;
    if (err == MOXDIRECT_CONNECTION_LOST && link) link->CloseConnection();
  }
  void OnReceive(char* data, unsigned len, void* handle) override {
    if (reinterpret_cast<intptr_t>(handle) == 2) {
      AnswerSync(data, len);
      return;
    }
    if (len > 0 && data[0] == '!') {
      Command(std::string(data + 1, len - 1));
      return;
    }
    ++echoed;
    link->InternalSend(data, len, MOXCOM_MSG, nullptr, nullptr);
  }

  bool accepted = true;
  std::string failure;

 private:
  void Say(const std::string& text) {
    link->InternalSend(text.data(), static_cast<unsigned>(text.size()), MOXCOM_MSG, nullptr,
                       nullptr);
  }

  void AnswerSync(char* data, unsigned len) {
    if (gNoReply) return;
    if (gFloodLeft > 0) {
      floodReply_.assign(data, len);
      Flood(this);
      return;
    }
    if (!gEarly.empty()) {
      Say(gEarly);
      gEarly.clear();
    }
    if (gBigReply) {
      std::string big(gBigReply, 'r');
      link->InternalSend(big.data(), gBigReply, MOXCOM_SYNC_REPLY, nullptr, nullptr);
      return;
    }
    link->InternalSend(data, len, MOXCOM_SYNC_REPLY, nullptr, nullptr);
  }

  // Queues flood messages while the out queue takes them, then waits for
  // the link to take them; the held reply goes after the last.
  static void Flood(void* self) {
    Peer* p = static_cast<Peer*>(self);
    for (;;) {
      std::vector<char> body(gFloodSize);
      while (gFloodLeft > 0 && !p->link->OutQueueFull()) {
        for (unsigned i = 0; i < gFloodSize; ++i) body[i] = static_cast<char>(gFloodSent + i);
        if (!p->link->InternalSend(body.data(), gFloodSize, MOXCOM_MSG, nullptr, nullptr)) return;
        ++gFloodSent;
        --gFloodLeft;
      }
      if (gFloodLeft == 0) {
        p->link->InternalSend(p->floodReply_.data(), static_cast<unsigned>(p->floodReply_.size()),
                              MOXCOM_SYNC_REPLY, nullptr, nullptr);
        return;
      }
      if (!p->link->WatchDrain(Flood, p)) return;
    }
  }
  std::string floodReply_;

  void Command(const std::string& line) {
    size_t space = line.find(' ');
    std::string word = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "send") {
      unsigned n = 0, size = 0;
      std::sscanf(rest.c_str(), "%u %u", &n, &size);
      std::vector<char> body(size);
      for (unsigned k = 0; k < n; ++k) {
        for (unsigned i = 0; i < size; ++i) body[i] = static_cast<char>(k + i);
        link->InternalSend(body.data(), size, MOXCOM_MSG, nullptr, nullptr);
      }
    } else if (word == "text") {
      Say(rest);
    } else if (word == "sync") {
      char reply[65536];
      unsigned replyLen = sizeof reply;
      if (link->InternalSend(rest.data(), static_cast<unsigned>(rest.size()), MOXCOM_SYNC_REQUEST,
                             reply, &replyLen))
        Say("reply:" + std::string(reply, replyLen));
      else
        Say("nosync");
    } else if (word == "sleep") {
      Say("slept");
      link->FlushOutQueue(true);
      usleep(static_cast<useconds_t>(std::atoi(rest.c_str())) * 1000u);
    } else if (word == "noreply") {
      gNoReply = true;
      Say("ok");
    } else if (word == "early") {
      gEarly = rest;
      Say("ok");
    } else if (word == "flood") {
      std::sscanf(rest.c_str(), "%u %u", &gFloodLeft, &gFloodSize);
      gFloodSent = 0;
      Say("ok");
    } else if (word == "bigreply") {
      gBigReply = static_cast<unsigned>(std::atoi(rest.c_str()));
      Say("ok");
    } else if (word == "peerapp") {
      MoxApplication* a = link->GetPeerApp();
      std::string text = "pid=" + std::to_string(a->pid) +
                         " user=" + (a->userName ? a->userName : "") +
                         " host=" + (a->hostName ? a->hostName : "");
      Say(text);
    } else if (word == "version") {
      Say(std::to_string(link->GetMajorVersion()) + " " + std::to_string(link->GetMinorVersion()));
    } else if (word == "count") {
      Say("count " + std::to_string(echoed));
    } else if (word == "errors") {
      Say(errors);
    } else if (word == "wakes") {
      MoxComShmem* shm = dynamic_cast<MoxComShmem*>(link);
      Say("wakes " + std::to_string(shm ? shm->wakeOut : 0));
    } else if (word == "frames") {
      Say("partial " + std::to_string(MoxCom::PartialBytes()) + " closed " +
          std::to_string(MoxCom::PartialsClosed()));
    } else if (word == "partialmax") {
      MoxCom::maxPartialBytes = static_cast<size_t>(std::strtoull(rest.c_str(), nullptr, 10));
      Say("ok");
    } else if (word == "close") {
      link->FlushOutQueue(true);
      link->CloseConnection();
    } else if (word == "exit") {
      link->FlushOutQueue(true);
      std::_Exit(0);
    }
  }
};

// A served peer: the channel-server link with the same echo and commands.
class Served : public MoxDirect {
 public:
  explicit Served(MoxSession* s) : MoxDirect(s) {}
  Peer handler;
  MoxDirect* OnNewClient() override { return new Served(session); }
  void OnReceive(char* data, unsigned len, void* handle) override {
    handler.link = priv->com;
    if (handler.link) handler.OnReceive(data, len, handle);
  }
  void OnError(MoxDirectError err, const char* text) override {
    if (err == MOXDIRECT_CONNECTION_LOST) {
      delete this;
      return;
    }
    MoxDirect::OnError(err, text);
  }
};

int LocalPort(int fd) {
  sockaddr_in in;
  socklen_t size = sizeof in;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size) != 0) return -1;
  return ntohs(in.sin_port);
}

int Serve(int argc, char** argv) {
  int port = std::atoi(argv[2]);
  std::vector<MoxDirectType> types;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-types") != 0) continue;
    std::string list = argv[i + 1];
    size_t at = 0;
    while (at <= list.size()) {
      size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      std::string w = list.substr(at, end - at);
      if (w == "tcp")
        types.push_back(MOXDIRECT_TCP);
      else if (w == "local")
        types.push_back(MOXDIRECT_LOCAL);
      else if (w == "shmem")
        types.push_back(MOXDIRECT_SHMEM);
      else if (w == "default")
        types.push_back(MOXDIRECT_DEFAULT);
      at = end + 1;
    }
  }
  if (types.empty()) types = {MOXDIRECT_TCP, MOXDIRECT_LOCAL, MOXDIRECT_SHMEM};
  gSession = new MoxSession;
  // A server started again on the port of one that died takes it at once
  // (its connections' TIME_WAIT states do not hold the port).
  MoxSocket::reuse_addr = 1;
  Served server(gSession);
  // TCP first, so that port 0 picks the number the other types use too.
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i] != MOXDIRECT_TCP) continue;
    types.erase(types.begin() + static_cast<long>(i));
    types.insert(types.begin(), MOXDIRECT_TCP);
    break;
  }
  for (MoxDirectType t : types) {
    if (!server.RegisterServer(port, 1, &t)) {
      std::printf("failed %s\n", server.GetDescription());
      std::fflush(stdout);
      return 1;
    }
    if (t == MOXDIRECT_TCP && port == 0) {
      MoxCom* tcpLink = static_cast<MoxCom*>(server.priv->servers.GetItem(0));
      port = LocalPort(static_cast<MoxComSocket*>(tcpLink)->socket->fd);
    }
  }
  std::printf("ready %d %d\n", port, static_cast<int>(getpid()));
  std::fflush(stdout);
  for (;;) gSession->MainLoop();
}


volatile sig_atomic_t gStop = 0;
void OnStop(int) { gStop = 1; }

int Squat(int argc, char** argv) {
  signal(SIGTERM, OnStop);
  int wanted = 0;
  bool tcpOnly = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "-tcp-only") == 0) tcpOnly = true;
    if (std::strcmp(argv[i], "-port") == 0 && i + 1 < argc) wanted = std::atoi(argv[++i]);
  }
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int reuse = 1;
  if (tcp >= 0) setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in in;
  std::memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(static_cast<uint16_t>(wanted));
  if (tcp < 0 || bind(tcp, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(tcp, 16) != 0) {
    std::printf("failed tcp\n");
    return 1;
  }
  int port = LocalPort(tcp);
  std::vector<std::string> paths;
  std::vector<int> keep;
  for (const char* name : {"mox", "ci"}) {
    if (tcpOnly) break;
    sockaddr_un un;
    std::memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "/tmp/%s%d", name, port);
    int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || listen(l, 0) != 0) {
      std::printf("failed %s\n", un.sun_path);
      return 1;
    }
    chmod(un.sun_path, 0777);
    paths.push_back(un.sun_path);
    // The one place of the backlog, taken.
    int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)connect(filler, reinterpret_cast<sockaddr*>(&un), sizeof un);
    keep.push_back(l);
    keep.push_back(filler);
  }
  std::printf("ready %d %d\n", port, static_cast<int>(getpid()));
  std::fflush(stdout);
  std::vector<pollfd> fds = {{tcp, POLLIN, 0}};
  bool heard = false, came = false;
  while (!gStop) {
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = fds.size(); i-- > 0;) {
      if (!fds[i].revents) continue;
      if (i == 0) {
        int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        came = true;
        // What a channel server says first: {0, 1, 13}.
        const unsigned char version[12] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 13};
        (void)send(c, version, sizeof version, MSG_NOSIGNAL);
        fds.push_back({c, POLLIN, 0});
        continue;
      }
      char buf[4096];
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        heard = true;
        continue;
      }
      close(fds[i].fd);
      fds.erase(fds.begin() + static_cast<long>(i));
    }
  }
  for (const std::string& p : paths) unlink(p.c_str());
  return heard ? 1 : came ? 0 : 2;
}

int Hold(int argc, char** argv) {
  if (argc < 5) return 2;
  int port = std::atoi(argv[2]);
  int n = std::atoi(argv[3]);
  size_t size = static_cast<size_t>(std::strtoull(argv[4], nullptr, 10));
  gSession = new MoxSession;
  std::vector<MoxComSocket*> links;
  std::vector<Peer*> owners;
  // A form-B header of 16 MiB, type 0, and the part of the body sent.
  std::string bytes = {0, 0, 0, 0, 0};
  bytes[0] = 1;
  bytes.append(size, 'h');
  for (int i = 0; i < n; ++i) {
    Peer* owner = new Peer;
    owner->accepted = false;
    MoxComSocket* link = new MoxComSocket(gSession, true);
    owner->link = link;
    if (!link->ConnectToServer(owner, "127.0.0.1", port)) {
      std::printf("failed %d\n", i + 1);
      std::fflush(stdout);
      return 1;
    }
    int fd = link->socket->fd;
    size_t put = 0;
    while (put < bytes.size()) {
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t w = send(fd, bytes.data() + put, bytes.size() - put, MSG_NOSIGNAL);
      if (w <= 0) break;
      put += static_cast<size_t>(w);
    }
    links.push_back(link);
    owners.push_back(owner);
  }
  std::printf("held %d %d\n", n, static_cast<int>(getpid()));
  std::fflush(stdout);
  signal(SIGTERM, OnStop);
  while (!gStop) pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "squat") == 0) return Squat(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "hold") == 0) {
    signal(SIGPIPE, SIG_IGN);
    return Hold(argc, argv);
  }
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) {
    signal(SIGPIPE, SIG_IGN);
    return Serve(argc, argv);
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: moxcom_peer accept|connect tcp|local|shmem PORT [options] | serve PORT "
                 "[-types LIST]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argv[1];
  bool tcp = std::strcmp(argv[2], "tcp") == 0;
  bool shmem = std::strcmp(argv[2], "shmem") == 0;
  int port = std::atoi(argv[3]);
  for (int i = 4; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    long value = std::atol(argv[i + 1]);
    if (opt == "-handshake-ms")
      MoxComSocket::handshakeWaitMs = static_cast<int>(value);
    else if (opt == "-sync-ms")
      MoxCom::syncWaitMs = static_cast<int>(value);
    else if (opt == "-frame-max")
      MoxCom::maxFrameLen = static_cast<uint32_t>(value);
  }
  gSession = new MoxSession;
  if (mode == "accept") {
    Peer server;
    MoxCom* listener =
        shmem ? static_cast<MoxCom*>(new MoxComShmem(gSession)) : new MoxComSocket(gSession, tcp);
    if (!listener->RegisterServer(&server, port)) {
      std::printf("failed %s\n", listener->GetDescription());
      std::fflush(stdout);
      return 1;
    }
    if (tcp) port = LocalPort(static_cast<MoxComSocket*>(listener)->socket->fd);
    std::printf("ready %d %d\n", port, static_cast<int>(getpid()));
    std::fflush(stdout);
    for (;;) gSession->MainLoop();
  }
  std::printf("ready %d %d\n", port, static_cast<int>(getpid()));
  std::fflush(stdout);
  Peer peer;
  peer.accepted = false;
  MoxCom* link =
      shmem ? static_cast<MoxCom*>(new MoxComShmem(gSession)) : new MoxComSocket(gSession, tcp);
  peer.link = link;
  if (!link->ConnectToServer(&peer, tcp ? "127.0.0.1" : nullptr, port)) {
    delete link;
    delete gSession;
    // The exit status tells a test why the handshake failed.
    if (peer.failure == "Version miss match") return 3;
    if (peer.failure == "Read failed") return 4;
    if (peer.failure == "Write failed") return 5;
    return 1;
  }
  for (;;) {
    gSession->MainLoop();
  }
}
