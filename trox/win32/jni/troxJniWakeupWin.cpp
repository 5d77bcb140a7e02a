// The notifier thread and its state in the Windows form. The wake-up texts,
// the watch sets and the parking rules are the machine-neutral part of
// trox/jni/troxJniWakeup.cpp; this file is the machinery around them.
//
// The notifier waits with WSAPoll (no limit on the number of sockets). Its
// poll list is brought in line with the sets only when their membership has
// changed; each watched socket keeps a registration with the stamp it was
// entered with and what it is armed for. A registration is one-shot as on
// Linux: once it has reported it is off (left out of the poll list) until it
// is armed again, by the notifier for what is still wanted or by the
// channel's next read. WSAPoll cannot take changes while it waits, so the
// reading thread's re-arm, a new watch and a socket leaving the sets wake
// the notifier through a loopback socket pair whose read end is in every
// poll. It never blocks on Java: wake-up bytes are sent without waiting, and
// a connection whose buffer is full already holds a wake-up.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "troxJniWakeupWin_int.h"

namespace troxjni {

bool connectionOwnedBy(const MIB_TCPROW_OWNER_PID *rows, size_t count, u_short peerPort, u_short selfPort,
                       DWORD self) {
  for (size_t i = 0; i < count; ++i) {
    const MIB_TCPROW_OWNER_PID &row = rows[i];
    if (static_cast<u_short>(row.dwLocalPort) != peerPort || static_cast<u_short>(row.dwRemotePort) != selfPort ||
        row.dwLocalAddr != htonl(INADDR_LOOPBACK) || row.dwRemoteAddr != htonl(INADDR_LOOPBACK))
      continue;
    return row.dwOwningPid == self;
  }
  return false;
}

void (*wakePairListening)(int32_t port) = nullptr;

namespace {

constexpr int kPollMillis = 20;
constexpr int kBacklog = 11;
constexpr int kConnectMillis = 100;
constexpr int kPairAcceptMillis = 1000;
constexpr int kPairBacklog = 64;  // strangers wait here until drained
constexpr int32_t kLastPort = 65535;
constexpr int kListenerRestPasses = 5;  // 100 ms of poll time-outs
constexpr int kTableTries = 4;          // the connection table may grow between two reads

// The socket library is started for the notifier's own sockets; the Java
// side and the transport start it for theirs.
struct SocketLibrary {
  bool started = false;
  SocketLibrary() {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~SocketLibrary() {
    if (started) WSACleanup();
  }
};

struct ServerEntry {
  int32_t socket;
  int32_t port;
};

struct ChannelEntry {
  int32_t native;      // -1 until Java has named it
  int32_t connection;  // the Java side's wake-up connection
  uint64_t stamp;      // the native socket's stamp when this entry's text added it
};

// A watched socket's registration: the stamp it was entered with and what
// it is armed for (0: off, after it reported).
struct Registration {
  uint64_t stamp;
  short armed;
};

struct Machinery {
  std::mutex lock;  // the sets, the server list, the channel list, the registrations
  WatchSets sets;
  std::vector<ServerEntry> servers;
  std::vector<ChannelEntry> channels;
  int32_t listenerPort = 43210;
  int32_t serverPort = 43310;
  int listener = -1;
  bool ownersNamed = true;  // the system's connection table names owners
  int wakeRead = -1;   // the notifier's own wake-up: polled
  int wakeWrite = -1;  // written by other threads, under the lock
  bool wakePending = false;  // a byte is on its way: one is enough
  std::unordered_map<int32_t, Registration> registered;
  std::atomic<int> connectMillis{kConnectMillis};  // the limit of a server connect
  int starts = 0;
  std::atomic<bool> running{false};
  std::thread notifier;
  std::mutex startStop;  // orders starts and stops
  SocketLibrary *library = nullptr;
};

Machinery &machinery() {
  static Machinery *m = new Machinery;  // outlives the threads that call in
  return *m;
}

void setNonBlocking(int fd) {
  u_long on = 1;
  ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
}

sockaddr_in loopback(int32_t port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

int pollOne(int fd, short events, int millis) {
  WSAPOLLFD p;
  p.fd = static_cast<SOCKET>(fd);
  p.events = events;
  p.revents = 0;
  return WSAPoll(&p, 1, millis);
}

// Wakes the notifier from its poll. Called under the lock.
void signalNotifier(Machinery &m) {
  if (m.wakeWrite < 0 || m.wakePending) return;
  const char one = 1;
  // A full buffer already holds a wake-up.
  if (send(m.wakeWrite, &one, 1, 0) == 1) m.wakePending = true;
}

// Empties the wake-up pair, then lets the next signal send a byte again. A
// signal meanwhile sent nothing, but what it signalled was changed under the
// lock before this and is seen by the next pass.
void drainNotifier(Machinery &m) {
  char bytes[64];
  while (recv(m.wakeRead, bytes, sizeof bytes, 0) > 0) {
  }
  std::lock_guard<std::mutex> guard(m.lock);
  m.wakePending = false;
}

// A connected loopback pair, both ends not inherited; the accepted end is
// taken only when its peer is the connecting end. The connect never blocks:
// while it completes, every other connection to the listener is accepted
// and closed, so strangers cannot fill its queue.
bool makeWakePair(int *readEnd, int *writeEnd) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in a = loopback(0);
  int length = sizeof a;
  int writer = -1, reader = -1;
  sockaddr_in own = loopback(0);
  int ownLength = sizeof own;
  bool ok = bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listener, kPairBacklog) == 0 &&
            getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr *>(&a), &length) == 0;
  if (ok && wakePairListening) wakePairListening(ntohs(a.sin_port));
  if (ok) {
    setNonBlocking(listener);
    // Bound first, so that its address is known before the connect completes.
    writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = writer >= 0;
    if (ok) setNonBlocking(writer);
    ok = ok && bind(writer, reinterpret_cast<sockaddr *>(&own), sizeof own) == 0 &&
         getsockname(static_cast<SOCKET>(writer), reinterpret_cast<sockaddr *>(&own), &ownLength) == 0 &&
         (connect(writer, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 || errno == EINPROGRESS ||
          errno == EAGAIN || errno == EWOULDBLOCK);
  }
  bool connected = false;
  const ULONGLONG deadline = GetTickCount64() + kPairAcceptMillis;
  while (ok && (reader < 0 || !connected) && GetTickCount64() < deadline) {
    WSAPOLLFD p[2];
    ULONG n = 0;
    if (reader < 0) p[n++] = WSAPOLLFD{static_cast<SOCKET>(listener), POLLRDNORM, 0};
    if (!connected) p[n++] = WSAPOLLFD{static_cast<SOCKET>(writer), POLLWRNORM, 0};
    if (WSAPoll(p, n, kPollMillis) <= 0) continue;
    for (ULONG i = 0; i < n; ++i) {
      if (p[i].fd == static_cast<SOCKET>(writer)) {
        if (p[i].revents & (POLLERR | POLLHUP)) ok = false;  // refused
        else if (p[i].revents & POLLWRNORM) connected = true;
        continue;
      }
      if (!(p[i].revents & POLLRDNORM)) continue;
      sockaddr_in peer;
      int peerLength = sizeof peer;
      int c = accept(listener, reinterpret_cast<sockaddr *>(&peer), &peerLength);
      if (c < 0) continue;
      if (peer.sin_port == own.sin_port && peer.sin_addr.s_addr == own.sin_addr.s_addr)
        reader = c;
      else
        close(c);  // not ours
    }
  }
  if (ok && reader >= 0 && connected) {
    int err = 0;
    int errLength = sizeof err;
    ok = getsockopt(writer, SOL_SOCKET, SO_ERROR, &err, &errLength) == 0 && err == 0;
  } else {
    ok = false;
  }
  close(listener);
  if (!ok) {
    if (reader >= 0) close(reader);
    if (writer >= 0) close(writer);
    return false;
  }
  setNonBlocking(reader);
  setNonBlocking(writer);
  *readEnd = reader;
  *writeEnd = writer;
  return true;
}

void sendWakeup(int connection) {
  const char one = 0x01;
  // The connection is non-blocking: a full buffer gives would-block.
  if (send(connection, &one, 1, 0) < 0 && errno != EAGAIN && errno != EINTR) {
    printf("notifyJavaChannel() failed\n");
    fflush(stdout);
  }
}

// Opens and closes a connection to a Java server's wake-up port; loopback
// connects complete at once, a slow one is given a short limit.
void connectServerPort(int32_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (s >= 0) {
    setNonBlocking(s);
    sockaddr_in a = loopback(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
      int err = 0;
      int len = sizeof err;
      ok = pollOne(s, POLLWRNORM, machinery().connectMillis.load()) == 1 &&
           getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  if (!ok) {
    printf("Connect() failed!\n");
    fflush(stdout);
  }
  if (s >= 0) close(s);
}

short wantedEvents(const WatchSets &sets, int32_t fd) {
  short events = 0;
  if (sets.has(sets.read, fd) && !sets.isParked(fd)) events |= POLLRDNORM;
  if (sets.has(sets.write, fd)) events |= POLLWRNORM;
  return events;
}

// Arms a registered socket for what it is wanted for now (nothing while
// parked with no write interest: it stays off); the notifier is woken when
// its poll list changes. A socket not registered yet is armed by the
// notifier's next reconciliation. Called under the lock.
void armSocket(Machinery &m, int32_t fd, bool fromNotifier) {
  auto it = m.registered.find(fd);
  if (it == m.registered.end() || it->second.stamp != m.sets.stamp(fd)) return;
  const short wanted = wantedEvents(m.sets, fd);
  if (wanted == it->second.armed || wanted == 0) return;
  it->second.armed = wanted;
  if (!fromNotifier) signalNotifier(m);
}

// Takes a socket that has left both sets out of the poll list at once, on
// the thread that took it out (before its owner closes it); one still
// watched for the other direction is armed for what is left.
void settleRegistration(Machinery &m, int32_t fd) {
  if (m.sets.has(m.sets.read, fd) || m.sets.has(m.sets.write, fd)) {
    armSocket(m, fd, false);
    return;
  }
  if (m.registered.erase(fd) != 0) signalNotifier(m);
}

// Drops a channel entry: its connection is closed and leaves the sets, and
// its native socket leaves them too while nothing has added that number
// since (it may be a new socket of another channel by now).
void dropChannel(Machinery &m, size_t index) {
  ChannelEntry e = m.channels[index];
  m.channels.erase(m.channels.begin() + static_cast<std::ptrdiff_t>(index));
  m.sets.remove(m.sets.read, e.connection);
  settleRegistration(m, e.connection);
  if (e.native >= 0 && e.native != e.connection && m.sets.stamp(e.native) == e.stamp) {
    m.sets.remove(m.sets.read, e.native);
    m.sets.remove(m.sets.write, e.native);
    settleRegistration(m, e.native);
  }
  shutdown(e.connection, SHUT_RDWR);
  close(e.connection);
}

size_t findChannel(Machinery &m, int32_t connection) {
  for (size_t i = 0; i < m.channels.size(); ++i)
    if (m.channels[i].connection == connection) return i;
  return m.channels.size();
}

// Reads one wake-up text from a connection and applies it. The buffer keeps
// room for the terminator; a closed or failed connection is dropped.
void readJavaChannel(Machinery &m, int32_t connection) {
  char text[kWakeTextMax + 1];
  ssize_t n = recv(connection, text, kWakeTextMax, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  std::lock_guard<std::mutex> guard(m.lock);
  size_t index = findChannel(m, connection);
  if (n <= 0) {
    printf("readJavaChannel() failed\n");
    fflush(stdout);
    if (index < m.channels.size()) dropChannel(m, index);
    return;
  }
  text[n] = '\0';
  if (index == m.channels.size()) return;
  ChannelEntry &e = m.channels[index];
  if (takeWakeText(m.sets, &e.native, text, static_cast<size_t>(n))) {
    dropChannel(m, index);
  } else {
    e.stamp = m.sets.stamp(e.native);
  }
}

// Reads the system's table of TCP connections (or listeners) with their
// owners, afresh (it may grow between the size query and the read).
bool readTcpTable(TCP_TABLE_CLASS kind, std::vector<unsigned char> &table, const MIB_TCPROW_OWNER_PID **rows,
                  size_t *count) {
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int i = 0; i < kTableTries && rc == ERROR_INSUFFICIENT_BUFFER; ++i) {
    table.resize(size);
    rc = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET, kind, 0);
  }
  const size_t head = offsetof(MIB_TCPTABLE_OWNER_PID, table);
  if (rc != NO_ERROR || table.size() < head) return false;
  const auto *t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(table.data());
  *rows = t->table;
  *count = std::min<size_t>(t->dwNumEntries, (table.size() - head) / sizeof(MIB_TCPROW_OWNER_PID));
  return true;
}

// Whether the system names the owners of connections: the listener's own
// row names no process (owner 0) where it keeps none (wine). Asked once per
// start; where owners are named every wake-up connection is checked.
bool systemNamesOwners(int listener) {
  sockaddr_in own;
  int length = sizeof own;
  if (getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr *>(&own), &length) != 0) return true;
  std::vector<unsigned char> table;
  const MIB_TCPROW_OWNER_PID *rows = nullptr;
  size_t count = 0;
  if (!readTcpTable(TCP_TABLE_OWNER_PID_LISTENER, table, &rows, &count)) return true;
  for (size_t i = 0; i < count; ++i)
    if (static_cast<u_short>(rows[i].dwLocalPort) == own.sin_port && rows[i].dwOwningPid == 0) return false;
  return true;
}

// A wake-up connection is served only when its other end is a socket of
// this process (the Java side of this module): another local process could
// otherwise watch any socket of ours, or take one out of the sets. Where
// the system names no owners, only its loopback address is checked.
bool fromThisProcess(const Machinery &m, int connection) {
  sockaddr_in peer, self;
  int peerLength = sizeof peer, selfLength = sizeof self;
  if (getpeername(static_cast<SOCKET>(connection), reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0 ||
      getsockname(static_cast<SOCKET>(connection), reinterpret_cast<sockaddr *>(&self), &selfLength) != 0 ||
      peer.sin_family != AF_INET || self.sin_family != AF_INET)
    return false;
  if (!m.ownersNamed) return peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  std::vector<unsigned char> table;
  const MIB_TCPROW_OWNER_PID *rows = nullptr;
  size_t count = 0;
  // Ports in network order, as the table keeps them.
  return readTcpTable(TCP_TABLE_OWNER_PID_CONNECTIONS, table, &rows, &count) &&
         connectionOwnedBy(rows, count, peer.sin_port, self.sin_port, GetCurrentProcessId());
}

// Takes the waiting connections. False when accept() failed for want of
// sockets or memory: the connection stays queued and the listener rests.
bool acceptJavaConnections(Machinery &m) {
  for (;;) {
    int c = accept4(m.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return !(errno == EMFILE || errno == ENOBUFS || errno == ENOMEM);
    setNonBlocking(c);
    if (!fromThisProcess(m, c)) {
      close(c);  // unread
      continue;
    }
    std::lock_guard<std::mutex> guard(m.lock);
    m.channels.push_back(ChannelEntry{-1, c, 0});
    m.sets.add(m.sets.read, c);
  }
}

bool isSocket(int32_t fd) {
  int type = 0;
  int length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

// The notifier's view of the channels and servers, and the lookups from a
// socket to them; built anew with the poll list's reconciliation.
struct Routing {
  std::vector<ServerEntry> servers;
  std::vector<ChannelEntry> channels;
  std::unordered_map<int32_t, size_t> connectionAt;  // connection -> channel
  std::unordered_map<int32_t, size_t> nativeAt;      // native socket -> its first channel
  std::unordered_map<int32_t, size_t> serverAt;      // server socket -> server
  uint64_t version = ~uint64_t{0};
};

// Brings the registrations in line with the sets after their membership has
// changed: registrations of sockets that left (or were stamped anew) go, new
// members come in, changed interest is armed. A named socket that is not a
// socket (closed, or never one) leaves the sets instead of being watched in
// vain. Called under the lock.
void reconcile(Machinery &m, Routing &r) {
  std::unordered_set<int32_t> members(m.sets.read.begin(), m.sets.read.end());
  members.insert(m.sets.write.begin(), m.sets.write.end());
  for (auto it = m.registered.begin(); it != m.registered.end();) {
    if (members.count(it->first) != 0 && m.sets.stamp(it->first) == it->second.stamp) {
      ++it;
    } else {
      it = m.registered.erase(it);
    }
  }
  std::vector<int32_t> refused;
  auto enter = [&](int32_t fd) {
    if (m.registered.count(fd) != 0) {
      armSocket(m, fd, true);
      return;
    }
    if (!isSocket(fd)) {
      refused.push_back(fd);
      return;
    }
    m.registered[fd] = Registration{m.sets.stamp(fd), wantedEvents(m.sets, fd)};
  };
  for (int32_t fd : m.sets.read) enter(fd);
  for (int32_t fd : m.sets.write) enter(fd);
  for (int32_t fd : refused) {
    m.sets.remove(m.sets.read, fd);
    m.sets.remove(m.sets.write, fd);
  }
  r.servers = m.servers;
  r.channels = m.channels;
  r.connectionAt.clear();
  r.nativeAt.clear();
  r.serverAt.clear();
  for (size_t i = 0; i < r.servers.size(); ++i) r.serverAt.emplace(r.servers[i].socket, i);
  for (size_t i = 0; i < r.channels.size(); ++i) {
    r.connectionAt.emplace(r.channels[i].connection, i);
    if (r.channels[i].native >= 0) r.nativeAt.emplace(r.channels[i].native, i);
  }
  r.version = m.sets.version;
}

// A registered socket that the poll calls not a socket (closed meanwhile
// under its registration): it leaves the sets. Called under the lock.
void dropInvalid(Machinery &m, int32_t fd, uint64_t stamp) {
  auto it = m.registered.find(fd);
  if (it == m.registered.end() || it->second.stamp != stamp || m.sets.stamp(fd) != stamp) return;
  m.registered.erase(it);
  m.sets.remove(m.sets.read, fd);
  m.sets.remove(m.sets.write, fd);
}

// One reported socket: a server's (connect to its wake-up port once), a
// wake-up connection's (read its text), a channel's native socket (wake the
// channel once per readable episode, once for writable). Whatever is still
// wanted afterwards is armed again.
void serveSocket(Machinery &m, const Routing &r, int32_t fd, uint64_t stamp, short events) {
  const short kReadable = POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.registered.find(fd);
    if (it == m.registered.end() || it->second.stamp != stamp || m.sets.stamp(fd) != stamp)
      return;  // an earlier registration of this number
    it->second.armed = 0;  // one-shot: off until armed again
  }
  auto server = r.serverAt.find(fd);
  if (server != r.serverAt.end() && (events & kReadable)) {
    bool connect = false;
    {
      std::lock_guard<std::mutex> guard(m.lock);
      if (m.sets.has(m.sets.read, fd)) {
        m.sets.remove(m.sets.read, fd);  // watched again by the next accept
        connect = true;
      }
    }
    if (connect) connectServerPort(r.servers[server->second].port);
  }
  auto connection = r.connectionAt.find(fd);
  if (connection != r.connectionAt.end() && (events & kReadable)) readJavaChannel(m, fd);
  int wakeConnection = -1;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    auto native = r.nativeAt.find(fd);
    if (native != r.nativeAt.end() && m.sets.stamp(fd) != 0) {
      bool wake = false;
      if ((events & kReadable) && m.sets.has(m.sets.read, fd) && !m.sets.isParked(fd)) {
        // One wake-up per readable episode: the channel's next read re-arms
        // the socket.
        m.sets.park(fd);
        wake = true;
      }
      // An error or a hang-up answers a wait for writable too (the write
      // reports it), instead of being reported again and again.
      if ((events & (POLLWRNORM | POLLHUP | POLLERR)) && m.sets.has(m.sets.write, fd)) {
        m.sets.remove(m.sets.write, fd);
        wake = true;
      }
      if (wake) wakeConnection = r.channels[native->second].connection;
    }
    armSocket(m, fd, true);
  }
  if (wakeConnection >= 0) sendWakeup(wakeConnection);
}

struct Polled {
  int32_t fd;
  uint64_t stamp;
};

void notifyJavaChannel(Machinery *mp) {
  Machinery &m = *mp;
  Routing routing;
  std::vector<WSAPOLLFD> list;
  std::vector<Polled> polled;  // the watched sockets, the end of list
  int listenerRest = 0;        // passes left without watching the listener
  while (m.running.load()) {
    list.clear();
    polled.clear();
    {
      std::lock_guard<std::mutex> guard(m.lock);
      // A refused socket leaving the sets changes them again: once more.
      for (int i = 0; i < 2 && routing.version != m.sets.version; ++i) reconcile(m, routing);
      list.push_back(WSAPOLLFD{static_cast<SOCKET>(m.wakeRead), POLLRDNORM, 0});
      if (listenerRest == 0) list.push_back(WSAPOLLFD{static_cast<SOCKET>(m.listener), POLLRDNORM, 0});
      for (const auto &entry : m.registered) {
        if (entry.second.armed == 0) continue;
        list.push_back(WSAPOLLFD{static_cast<SOCKET>(entry.first), entry.second.armed, 0});
        polled.push_back(Polled{entry.first, entry.second.stamp});
      }
    }
    const size_t first = list.size() - polled.size();  // the first watched socket's entry
    const bool listenerPolled = first == 2;
    if (listenerRest > 0) --listenerRest;
    int n = WSAPoll(list.data(), static_cast<ULONG>(list.size()), kPollMillis);
    if (n < 0) {
      // A socket closed while being entered: every registration is checked
      // once, and the next pass waits its time instead of spinning.
      {
        std::lock_guard<std::mutex> guard(m.lock);
        for (const Polled &p : polled)
          if (!isSocket(p.fd)) dropInvalid(m, p.fd, p.stamp);
      }
      Sleep(kPollMillis);
      continue;
    }
    if (n == 0) continue;
    if (list[0].revents) drainNotifier(m);
    if (listenerPolled && (list[1].revents & POLLRDNORM) && !acceptJavaConnections(m))
      listenerRest = kListenerRestPasses;
    for (size_t i = 0; i < polled.size(); ++i) {
      const short events = list[first + i].revents;
      if (events == 0) continue;
      if (events & POLLNVAL) {
        std::lock_guard<std::mutex> guard(m.lock);
        dropInvalid(m, polled[i].fd, polled[i].stamp);
        continue;
      }
      serveSocket(m, routing, polled[i].fd, polled[i].stamp, events);
    }
  }
}

void closeEntries(Machinery &m) {
  std::lock_guard<std::mutex> guard(m.lock);
  while (!m.channels.empty()) dropChannel(m, m.channels.size() - 1);
  m.servers.clear();
  m.sets = WatchSets{};
  m.registered.clear();
}

void closeMachinery(Machinery &m) {
  if (m.listener >= 0) close(m.listener);
  m.listener = -1;
  int reader, writer;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    reader = m.wakeRead;
    writer = m.wakeWrite;
    m.wakeRead = m.wakeWrite = -1;
    m.wakePending = false;
  }
  if (reader >= 0) close(reader);
  if (writer >= 0) close(writer);
  closeEntries(m);
  delete m.library;
  m.library = nullptr;
}

}  // namespace

int wakeStart() {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> order(m.startStop);
  if (m.starts > 0) {
    ++m.starts;
    return 0;
  }
  closeEntries(m);
  m.library = new SocketLibrary;
  int s = m.library->started ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (s < 0) {
    closeMachinery(m);
    return -1;
  }
  // No other socket may bind the listener's port over it.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &exclusive, sizeof exclusive);
  int32_t port;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    port = m.listenerPort;
  }
  for (;;) {
    if (port > kLastPort) {
      close(s);
      closeMachinery(m);
      return -1;
    }
    sockaddr_in a = loopback(port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) break;
    ++port;
  }
  m.listener = s;
  int reader = -1, writer = -1;
  if (listen(s, kBacklog) != 0 || !makeWakePair(&reader, &writer)) {
    closeMachinery(m);
    return -1;
  }
  setNonBlocking(s);
  m.ownersNamed = systemNamesOwners(s);
  {
    std::lock_guard<std::mutex> guard(m.lock);
    m.listenerPort = port;
    m.wakeRead = reader;
    m.wakeWrite = writer;
  }
  m.running.store(true);
  try {
    m.notifier = std::thread(notifyJavaChannel, &m);
    pthread_setname_np(m.notifier.native_handle(), "troxNotifier");
  } catch (...) {
    m.running.store(false);
    closeMachinery(m);
    return -1;
  }
  m.starts = 1;
  return 0;
}

void wakeStop() {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> order(m.startStop);
  if (m.starts == 0 || --m.starts > 0) return;
  m.running.store(false);
  {
    std::lock_guard<std::mutex> guard(m.lock);
    signalNotifier(m);
  }
  if (m.notifier.joinable()) m.notifier.join();
  closeMachinery(m);
}

bool wakeRunning() { return machinery().running.load(); }

int32_t wakeListenerPort() {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  return m.listenerPort;
}

// A writer waking a peer channel of this process itself is the Linux form's
// shortcut past its epoll notifier; here the notifier wakes every channel,
// so the claim is always empty and finishing it does nothing.
void wakePeerAfterWrite(int32_t) {}
PeerWake wakeClaimPeer(int32_t) { return PeerWake{}; }
void wakeFinishPeer(const PeerWake &) {}
void wakeFinishFlush(const PeerWake &, int32_t) {}
void wakeNoteQueued(int32_t) {}
void wakeLeavePeer(int32_t) {}
bool wakeIsCovered(int32_t) { return false; }

void wakeWatchRead(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  m.sets.add(m.sets.read, fd);
  signalNotifier(m);
}

void wakeRearmRead(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  if (!m.sets.unpark(fd)) return;
  armSocket(m, fd, false);  // the notifier polls it from its next pass
}

void wakeRearmReadWhole(int32_t fd) { wakeRearmRead(fd); }

#include "jni/troxJniWakeupCalls.inc"

}  // namespace troxjni
