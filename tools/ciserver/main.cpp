// ciserver: a small single-threaded channel server for tests (non-blocking
// sockets, poll). It accepts links on TCP and on a local socket, speaks the
// link protocol's version exchange, handshakes and frame headers, and the
// channel messages in their binary and packed-message forms: subscriptions,
// unsubscriptions and publications, which it fans out by selector to every
// subscriber, the sender included. Its reader and writer are its own.
#include "server.h"

namespace {

using namespace ciserver;

// Set by SIGTERM or SIGINT and tested by the main loop. A signal that arrives while poll waits
// makes poll fail, and the loop then comes round to this flag.
volatile sig_atomic_t stopping = 0;
void OnSignal(int) { stopping = 1; }

// Listens on the loopback address only and returns a non-blocking descriptor, or -1. With port 0
// the system picks the port, and getsockname reads it back into *bound, which is written only on
// success.
int ListenTcp(int port, int* bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

// bind fails on a path that exists, so a socket left behind by the same user is removed first.
// Another user's socket, or anything that is not a socket, is left alone and gives -1; lstat does
// not follow a symbolic link, so a link counts as not a socket.
int ListenLocal(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return -1;
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  fchmod(fd, 0600);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  chmod(path.c_str(), 0600);
  return fd;
}

int Usage() {
  std::fprintf(stderr,
               "usage: ciserver -port N [-types local,tcp] [-control tcp:PORT] [-minors MASK] "
               "[-drop-first N] [-mute-first 1] [-deaf 1] [-hangup-first 1]\n");
  return 2;
}

// A control client: in keeps the bytes of a line still without its newline, out the replies not
// yet sent. A negative fd marks it for closing.
struct ControlConn {
  int fd;
  std::string in, out;
};

}  // namespace

// Parses the options, opens the listeners, prints the ports and then runs rounds of poll: accepts,
// control lines, client reads, client writes. Control comes before the reads, so a client that a
// drop command marks is closed in the same round. Returns 2 for bad usage, 1 when a listener
// fails, 0 after a signal.
int main(int argc, char** argv) {
  int port = -1, controlPort = -1;
  bool wantLocal = true, wantTcp = true, wantShm = false;
  Server server;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so a last word standing alone is an error.
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "-port") {
      port = std::atoi(v.c_str());
    } else if (a == "-types") {
      wantLocal = wantTcp = wantShm = false;
      size_t at = 0;
      // For "local,tcp" the names start at 0 and 6, and at = 10 passes the size 9 and ends the
      // loop. Because at may equal the size, an empty value or a trailing comma gives an empty
      // name, which is refused.
      while (at <= v.size()) {
        size_t e = v.find(',', at);
        if (e == std::string::npos) e = v.size();
        std::string t = v.substr(at, e - at);
        if (t == "local")
          wantLocal = true;
        else if (t == "tcp")
          wantTcp = true;
        else if (t == "shmem")
          wantShm = true;
        else {
          std::fprintf(stderr, "ciserver: link type %s is not served\n", t.c_str());
          return 2;
        }
        at = e + 1;
      }
    } else if (a == "-control" && v.rfind("tcp:", 0) == 0) {
      controlPort = std::atoi(v.c_str() + 4);
    } else if (a == "-mute-first") {
      server.muteFirst = v == "1";
    } else if (a == "-deaf") {
      server.deaf = v == "1";
    } else if (a == "-hangup-first") {
      server.hangUpFirst = v == "1";
    } else if (a == "-drop-first") {
      server.dropFirst = std::atoi(v.c_str());
    } else if (a == "-minors") {
      // Base 0 takes decimal, 0x or octal notation. Bit k offers minor version k + 1, so 0x8
      // offers version 4.
      server.minorMask = unsigned(std::strtoul(v.c_str(), nullptr, 0));
    } else {
      return Usage();
    }
  }
  if (port < 0 || port > 65535) return Usage();
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  // The TCP port also names the local socket; port 0 takes a free TCP port
  // (bound even when only the local socket is served).
  // With port 0, a path that another user's stale socket or file holds is
  // not ours to take: another free port is tried.
  int tcpPort = port, tcpFd = -1, localFd = -1, shmFd = -1;
  std::string path, shmPath;
  for (int attempt = 0;; ++attempt) {
    tcpFd = ListenTcp(port, &tcpPort);
    if (tcpFd < 0) {
      std::fprintf(stderr, "ciserver: cannot listen on tcp port %d: %s\n", port,
                   std::strerror(errno));
      return 1;
    }
    path = "/tmp/mox" + std::to_string(tcpPort);
    shmPath = "/tmp/ci" + std::to_string(tcpPort);
    localFd = wantLocal ? ListenLocal(path) : -1;
    // Tried only once the local socket has succeeded, so a failed attempt never leaves a
    // shared-memory path to remove below.
    shmFd = wantShm && (!wantLocal || localFd >= 0) ? ListenLocal(shmPath) : -1;
    const bool localOk = !wantLocal || localFd >= 0, shmOk = !wantShm || shmFd >= 0;
    if (localOk && shmOk) break;
    // A fixed port gets one attempt, port 0 up to eight.
    if (port != 0 || attempt == 7) {
      std::fprintf(stderr, "ciserver: cannot listen on %s\n", (localOk ? shmPath : path).c_str());
      return 1;
    }
    if (localFd >= 0) {
      close(localFd);
      unlink(path.c_str());
    }
    close(tcpFd);
  }
  int ctlFd = -1, ctlBound = 0;
  if (controlPort >= 0 && (ctlFd = ListenTcp(controlPort, &ctlBound)) < 0) {
    std::fprintf(stderr, "ciserver: cannot listen on control port %d\n", controlPort);
    return 1;
  }
  if (ctlFd >= 0)
    std::printf("ciserver listening on port %d control tcp:%d\n", tcpPort, ctlBound);
  else
    std::printf("ciserver listening on port %d\n", tcpPort);
  // Output to a pipe is buffered, so without the flush a program waiting for the ports would not
  // see them.
  std::fflush(stdout);

  std::vector<ControlConn> controls;
  int restUntilMs = 0;  // accepts rest after running out of descriptors
  while (!stopping) {
    std::vector<pollfd> pf;
    std::vector<int> ids;
    bool resting = restUntilMs > 0;
    // Slots 0 to 2 are the client listeners, 3 the control listener, then come the controls and
    // the clients; the code after poll relies on this order. poll ignores a negative descriptor,
    // so -1 keeps a slot in place.
    pf.push_back({wantTcp && !resting ? tcpFd : -1, POLLIN, 0});
    pf.push_back({localFd >= 0 && !resting ? localFd : -1, POLLIN, 0});
    pf.push_back({shmFd >= 0 && !resting ? shmFd : -1, POLLIN, 0});
    pf.push_back({ctlFd, POLLIN, 0});
    // Control connections accepted later in the round have no poll slot yet, so the walk below
    // stops at this count.
    size_t polledControls = controls.size();
    for (auto& cc : controls)
      pf.push_back({cc.fd, short(POLLIN | (cc.out.empty() ? 0 : POLLOUT)), 0});
    for (auto& kv : server.clients) {
      Client* c = kv.second.get();
      // A deaf client is not read: only what it is sent, and its hang-up, are watched.
      short in = c->deaf ? 0 : POLLIN;
      // POLLOUT is asked for only while bytes wait, since an idle writable socket would wake poll
      // at once. A client with a queue is written through shared memory instead.
      pf.push_back({c->fd, short(in | (c->out.empty() || c->qout ? 0 : POLLOUT)), 0});
      ids.push_back(c->id);
    }
    bool more = false;
    for (auto& kv : server.clients) more = more || kv.second->shmMore;
    int r = poll(pf.data(), pf.size(), more ? 0 : resting ? 100 : 1000);
    if (resting) restUntilMs = 0;
    if (r < 0) continue;
    for (int l = 0; l < 3; ++l) {
      if (!(pf[l].revents & POLLIN)) continue;
      for (int k = 0; k < 64; ++k) {
        int fd = accept4(pf[l].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          // The connection that could not be accepted stays pending and would make poll return at
          // once, so the listeners sit out the next poll.
          if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)
            restUntilMs = 100;
          break;
        }
        if (l == 0) {
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        } else {
          ucred cred{};
          socklen_t cl = sizeof cred;
          if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 ||
              (cred.uid != geteuid() && cred.uid != 0)) {
            Log("local peer not trusted");
            close(fd);
            continue;
          }
        }
        if (l == 2)
          server.AcceptShm(fd);
        else
          server.Accept(fd, l == 0 ? "tcp" : "local");
      }
    }
    size_t at = 4;
    for (size_t i = 0; i < polledControls; ++i, ++at) {
      ControlConn& cc = controls[i];
      if (pf[at].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t n = read(cc.fd, buf, sizeof buf);
        if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
          cc.in = std::string(1, '\0');
          // Descriptor 5 becomes -6, and -(-6) - 1 gives 5 back; descriptor 0 turns negative too.
          cc.fd = -cc.fd - 1;  // closed below
          continue;
        }
        if (n > 0) cc.in.append(buf, size_t(n));
        size_t e;
        while ((e = cc.in.find('\n')) != std::string::npos) {
          std::string l = cc.in.substr(0, e);
          if (!l.empty() && l.back() == '\r') l.pop_back();
          cc.in.erase(0, e + 1);
          cc.out += server.Control(l);
        }
        // Whole lines are already taken out, so this measures one unfinished line.
        if (cc.in.size() > kMaxControlLine) cc.fd = -cc.fd - 1;
      }
      if (cc.fd >= 0 && !cc.out.empty()) {
        ssize_t n = send(cc.fd, cc.out.data(), cc.out.size(), MSG_NOSIGNAL);
        if (n > 0) cc.out.erase(0, size_t(n));
      }
    }
    if (pf[3].revents & POLLIN) {
      int fd = accept4(ctlFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) controls.push_back({fd, "", ""});
    }
    // Erased only after the walk, because erasing during it would shift the entries against their
    // poll slots.
    for (size_t i = 0; i < controls.size();) {
      if (controls[i].fd < 0) {
        close(-controls[i].fd - 1);
        controls.erase(controls.begin() + long(i));
      } else {
        ++i;
      }
    }
    // at carries on from the controls, so ids[i] belongs to slot 4 + polledControls + i.
    for (size_t i = 0; i < ids.size(); ++i, ++at) {
      auto it = server.clients.find(ids[i]);
      if (it == server.clients.end()) continue;
      Client* c = it->second.get();
      bool ok = !c->closing;
      if (ok && c->deaf) {
        if (pf[at].revents & (POLLHUP | POLLERR)) ok = false;
      } else if (ok && (pf[at].revents & (POLLIN | POLLHUP | POLLERR))) {
        // One read per client and round, so a busy client cannot hold up the others.
        char buf[65536];
        ssize_t n = read(c->fd, buf, sizeof buf);
        if (n > 0 && c->qin) {
          server.ShmRead(c);  // the bytes only wake this side
          ok = !c->closing;
        } else if (n > 0) {
          c->in.append(buf, size_t(n));
          ok = server.Consume(c);
        } else if (n == 0 || errno != EAGAIN) {
          ok = false;
        }
      } else if (ok && c->qin && c->shmMore) {
        // No wake-up byte comes for frames left at the round limit, so they are fetched without
        // one.
        server.ShmRead(c);
        ok = !c->closing;
      }
      if (!ok) c->closing = true;
    }
    // Writes, after every read of the round (a publication reaches others).
    for (auto it = server.clients.begin(); it != server.clients.end();) {
      Client* c = it->second.get();
      // Advanced first, because Close erases the client's map entry and would invalidate the
      // iterator.
      ++it;
      if (c->qout && !c->closing) server.ShmWrite(c);
      while (!c->qout && !c->closing && !c->out.empty()) {
        ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c->out.erase(0, size_t(n));
        } else {
          // With EAGAIN the rest stays in out until POLLOUT reports room.
          if (n < 0 && errno != EAGAIN) c->closing = true;
          break;
        }
      }
      if (c->hangUp && c->out.empty()) c->closing = true;
      if (c->closing) server.Close(c);
    }
  }
  while (!server.clients.empty()) server.Close(server.clients.begin()->second.get());
  // A socket file outlasts its descriptor, so it is removed here, and only if this process bound
  // it.
  if (localFd >= 0) unlink(path.c_str());
  if (shmFd >= 0) unlink(shmPath.c_str());
  return 0;
}
