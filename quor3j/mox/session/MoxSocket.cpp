/*
 * Wraps one descriptor at a time for a local stream, TCP or UDP socket, and builds a
 * callback-driven TCP reader on top. Listeners pass through CreateSocket, bind and FinishListen,
 * after which readiness on the session leads to Accept. Clients start a non-blocking connect that
 * yields 1, 0 or -1, and the waiting variants repeat ContinueConnect until a deadline. Transfers
 * go through Finish, which tells "try again" from failure. Close is the common way out and may
 * disturb errno, so failure paths carry errno across it before recording the error.
 */
#include "mox/session/MoxSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/un.h>
#endif
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/MoxLog.h"
#include "mox/MoxSystem.h"
#include "mox/session/MoxSession.h"
#include "msg/MoxMsg.h"
#include "peer/TcpPeer.h"

void* MoxSocket::sigPipeId = nullptr;
char MoxSocket::reuse_addr = 0;
int MoxSocket::connectWaitMs = 5000;

namespace {

// Indexed by the MoxSockError value, so the order must follow that enum. GetErrorDescription
// checks against MOX_SOCK_NOT_SUPPORTED, which has to stay the last entry.
const char* const kErrorTexts[] = {
    "No error",       "Already connected", "Disconnected",  "Unexpected read/write error",
    "Create failed",  "Bind failed",       "Listen failed", "Connect failed",
    "Accept failed",  "Operation not supported",
};

enum { kAcceptBacklog = 20, kMaxIoErrors = 20, kErrorTextSize = 200 };

// The result is dropped, so options set here are best effort. Where a failure has to stop the
// caller, setsockopt is called directly instead.
void SetOption(int fd, int level, int name, int value) {
  (void)setsockopt(fd, level, name, &value, sizeof value);
}

bool SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // Only the O_NONBLOCK bit changes; the other status flags read above are written back as they
  // were.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

#ifndef _WIN32
// "/tmp/<name><port>" as a local socket address; false when the name holds a
// '/' or the path does not fit.
bool LocalAddress(const char* name, int port, sockaddr_un* address) {
  // Without a '/' the name cannot lead out of /tmp. Name "svc" with port 7500 gives
  // "/tmp/svc7500".
  if (!name || std::strchr(name, '/')) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  int n = std::snprintf(address->sun_path, sizeof address->sun_path, "/tmp/%s%d", name, port);
  // snprintf returns the length it wanted to write, so a value equal to the array size already
  // means a cut path, which would name a different socket.
  return n > 0 && static_cast<size_t>(n) < sizeof address->sun_path;
}
#endif

// The address must already be in network order, while the port is given in host order and
// converted here. The cast keeps the low 16 bits, so port 65537 would become 1.
sockaddr_in InetAddress(uint32_t address, int port) {
  sockaddr_in in;
  std::memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = address;
  return in;
}

// A negative length cast straight to size_t would turn into a huge count; it becomes 0 instead.
size_t Length(int length) { return length > 0 ? static_cast<size_t>(length) : 0; }

#ifndef _WIN32
bool IsMulticast(uint32_t address) { return (ntohl(address) & 0xF0000000u) == 0xE0000000u; }
#endif

}  // namespace

#ifdef _WIN32
// Each session holds one start-up of the socket library (2.2) while it lives.
char MoxSocket::Startup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 1 : 0;
}

char MoxSocket::Cleanup() { return WSACleanup() == 0 ? 1 : 0; }
#else
char MoxSocket::Startup() { return 1; }

char MoxSocket::Cleanup() { return 1; }
#endif

// A new object has no descriptor. Blocking mode and buffer sizes set before connecting are only
// remembered, and CreateSocket applies them.
MoxSocket::MoxSocket(MoxSession* s)
    : session(s),
      blocking(true),
      fd(-1),
      type(MOX_SOCK_TCP),
      interfaceAddr(0),
      udpDest(nullptr),
      ioErrors(0),
      recvBufSize(32768),
      sendBufSize(32768),
      errorKind(MOX_SOCK_NO_ERROR),
      errorNo(0),
      untrustedPath(0),
      connectPath(nullptr),
      description(nullptr),
      localPath(nullptr),
      acceptCallback(nullptr),
      acceptClosure(nullptr) {}

// Close leaves the description in place so that an error reported after closing can still name the
// socket, hence the separate free here.
MoxSocket::~MoxSocket() {
  Close();
  std::free(connectPath);
  std::free(description);
}

// The old text is freed before the new one is formatted, so no argument may point into the current
// description. It stays null when formatting fails.
void MoxSocket::SetDescription(const char* format, ...) {
  std::free(description);
  description = nullptr;
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  if (vasprintf(&text, format, args) >= 0) description = text;
  va_end(args);
}

// The result may point into buffer, which must then outlive its use. A name configured on the
// session wins over the system's host name.
const char* MoxSocket::HostName(char* buffer, int size) {
  if (session && session->GetHostName()) return session->GetHostName();
  if (gethostname(buffer, static_cast<size_t>(size)) != 0) return "localhost";
  // A truncated name may come back without a terminator, so the last byte is forced to zero; size
  // must be at least 1.
  buffer[size - 1] = '\0';
  return buffer;
}

// With withErrno set, errno is read at this moment, so no call that could change it may come
// between the failure and this one.
void MoxSocket::SetError(MoxSockError kind, char withErrno) {
  errorKind = kind;
  errorNo = withErrno ? errno : 0;
}

const char* MoxSocket::GetErrorDescription() {
  static thread_local char text[kErrorTextSize];
  const char* kindText =
      errorKind >= 0 && errorKind <= MOX_SOCK_NOT_SUPPORTED ? kErrorTexts[errorKind] : "Unknown error";
  char reasonBuffer[128];
  const char* reason = "";
  // This form of strerror_r returns the text to use, which need not be in reasonBuffer.
  if (errorNo > 0) reason = strerror_r(errorNo, reasonBuffer, sizeof reasonBuffer);
  if (description)
    std::snprintf(text, sizeof text, "%s: %s: %s", description, kindText, reason);
  else
    std::snprintf(text, sizeof text, "%s: %s", kindText, reason);
  return text;
}

void MoxSocket::ApplyBuffSizes() {
  SetOption(fd, SOL_SOCKET, SO_RCVBUF, recvBufSize);
  SetOption(fd, SOL_SOCKET, SO_SNDBUF, sendBufSize);
}

void MoxSocket::SetBuffSize(int recvSize, int sendSize) {
  recvBufSize = recvSize;
  sendBufSize = sendSize;
  if (fd != -1) ApplyBuffSizes();
}

void MoxSocket::SetBlocking(char on) {
  blocking = on != 0;
  if (fd != -1) SetNonBlocking(fd, !blocking);
}

char MoxSocket::CreateSocket(MoxSockType kind) {
  type = kind;
  // An open descriptor is never replaced, since the old one would leak; the caller has to Close
  // first.
  if (fd != -1) {
    SetError(MOX_SOCK_ALREADY_CONNECTED, 0);
    return 0;
  }
  // The old description goes, so that errors of the new socket are not labelled with an earlier
  // address. Callers therefore set theirs after this call.
  std::free(description);
  description = nullptr;
  int domain = kind == MOX_SOCK_LOCAL ? AF_UNIX : AF_INET;
  int style = kind == MOX_SOCK_UDP ? SOCK_DGRAM : SOCK_STREAM;
  fd = socket(domain, style | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fd = -1;
    SetError(MOX_SOCK_CREATE_FAILED, 1);
    return 0;
  }
  _moxSetCloseOnExec(fd);
  ApplyBuffSizes();
  if (!blocking) SetNonBlocking(fd, true);
  return 1;
}

char MoxSocket::InProgress() { return errno == 0 || errno == EINPROGRESS; }

// May be called repeatedly: each resource is reset once released, so a second call finds nothing
// to do.
void MoxSocket::Close() {
  if (fd != -1) {
    close(fd);
    fd = -1;
  }
  // Set only by a listener that bound the path itself, so closing a client or a failed listener
  // removes no file.
  if (localPath) {
    unlink(localPath);
    std::free(localPath);
    localPath = nullptr;
  }
  delete udpDest;
  udpDest = nullptr;
  // Each handle leaves the list before the session drops it, so the loop ends with ioIds empty and
  // a later RemoveIo for the same handle does nothing.
  if (session) {
    while (ioIds.NumItems() > 0) session->RemoveIo(static_cast<_MoxEventId*>(ioIds.DeleteItem(0)));
  }
}

// Expects fd to be bound already. AddIo also succeeds without a session, but then no event arrives
// and the owner has to call Accept itself.
char MoxSocket::FinishListen(MoxSockAcceptCallback callback, void* closure) {
  if (listen(fd, kAcceptBacklog) != 0) {
    return Fail(MOX_SOCK_LISTEN_FAILED);
  }
  if (!blocking) SetNonBlocking(fd, true);
  // Stored before the registration, so that the first readiness event finds them in place.
  acceptCallback = callback;
  acceptClosure = closure;
  if (!AddIo(nullptr, MOX_IO_READ, AcceptCallback, this)) {
    SetError(MOX_SOCK_LISTEN_FAILED, 0);
    return 0;
  }
  return 1;
}

#ifdef _WIN32
// Windows has no local sockets here: the links reach the server over TCP.
char MoxSocket::ListenLocal(const char*, int, MoxSockAcceptCallback, void*, int) {
  type = MOX_SOCK_LOCAL;
  SetError(MOX_SOCK_NOT_SUPPORTED, 0);
  return 0;
}

long MoxSocket::PeerUid() const { return -1; }

int MoxSocket::CheckLocalPath(const char*) { return ENOTSUP; }

char MoxSocket::ConnectLocal(const char*, int) {
  untrustedPath = 0;
  type = MOX_SOCK_LOCAL;
  SetError(MOX_SOCK_NOT_SUPPORTED, 0);
  return 0;
}

// ConnectLocal above returns 0 in this build, so the result is -1 and no connect is ever reported
// as under way.
int MoxSocket::StartConnectLocal(const char* name, int port) { return ConnectLocal(name, port) ? 1 : -1; }
#else
// Tries a plain bind first. If that fails, it probes the path with a connect: an answer means a
// live listener, which is left alone, while a failed probe leads to the ownership checks and one
// more bind.
char MoxSocket::ListenLocal(const char* name, int port, MoxSockAcceptCallback callback, void* closure,
                             int mode) {
  sockaddr_un address;
  if (!LocalAddress(name, port, &address)) {
    type = MOX_SOCK_LOCAL;
    SetError(MOX_SOCK_BIND_FAILED, 0);
    return 0;
  }
  const char* path = address.sun_path;
  // Keeps the permission, set-id and sticky bits and drops anything above them, such as file type
  // bits.
  mode &= 07777;
  if (!CreateSocket(MOX_SOCK_LOCAL)) return 0;
  const sockaddr* at = reinterpret_cast<const sockaddr*>(&address);
  // The file is made with the socket's own mode (less the creation mask),
  // so a narrow mode holds from the first moment the path exists.
  (void)fchmod(fd, static_cast<mode_t>(mode));
  bool bound = bind(fd, at, sizeof address) == 0;
  if (!bound) {
    // Recorded before Close, which could overwrite errno.
    SetError(MOX_SOCK_BIND_FAILED, 1);
    // Something is at the path: a live listener, a socket file left over by
    // a process that died, or some other file. Only the stale socket goes.
    Close();
    if (CreateSocket(MOX_SOCK_LOCAL) && connect(fd, at, sizeof address) != 0) {
      struct stat st;
      // lstat looks at the entry itself, so a link is not followed to a socket elsewhere. The
      // unlink comes last in the chain and runs only for a socket file owned by this effective
      // user.
      if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid() && unlink(path) == 0) {
        // CreateSocket refuses while a descriptor is open, so the probe's descriptor has to go
        // before a new one can be bound.
        Close();
        if (CreateSocket(MOX_SOCK_LOCAL)) {
          (void)fchmod(fd, static_cast<mode_t>(mode));
          bound = bind(fd, at, sizeof address) == 0;
          if (bound)
            SetError(MOX_SOCK_NO_ERROR, 0);
          else
            SetError(MOX_SOCK_BIND_FAILED, 1);
        }
      }
    }
  }
  // Set this late because each CreateSocket above clears the description.
  SetDescription("Local socket (%s)", path);
  if (!bound) {
    Close();
    // Only the kind is put back, since CreateSocket may have recorded its own failure in between.
    // errorNo keeps the system error recorded last.
    errorKind = MOX_SOCK_BIND_FAILED;
    return 0;
  }
  // The mode asked for (0777 by default: anyone may connect), whatever the
  // process-wide mask, which stays untouched.
  (void)chmod(path, static_cast<mode_t>(mode));
  // Stored only once the bind has succeeded. Any earlier and the Close calls above would delete a
  // file belonging to another listener.
  localPath = strdup(path);
  return FinishListen(callback, closure);
}

// The kernel records these credentials when the connection is made, so a later change of user id
// in the peer does not show.
long MoxSocket::PeerUid() const {
  if (fd < 0 || type != MOX_SOCK_LOCAL) return -1;
  ucred cred;
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return -1;
  return static_cast<long>(cred.uid);
}

int MoxSocket::CheckLocalPath(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno;
  // Ownership is judged before the file kind, so another user's link gives EPERM, the one value
  // for which StartConnectLocal sets untrustedPath.
  if (st.st_uid != 0 && st.st_uid != geteuid()) return EPERM;
  // A link or another kind of file of ours holds no server either.
  return S_ISSOCK(st.st_mode) ? 0 : ECONNREFUSED;
}

int MoxSocket::StartConnectLocal(const char* name, int port) {
  // Cleared first, so that a refusal from an earlier attempt does not outlive it.
  untrustedPath = 0;
  std::free(connectPath);
  connectPath = nullptr;
  sockaddr_un address;
  if (!LocalAddress(name, port, &address)) {
    type = MOX_SOCK_LOCAL;
    SetError(MOX_SOCK_CONNECT_FAILED, 0);
    return -1;
  }
  if (!CreateSocket(MOX_SOCK_LOCAL)) return -1;
  SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  SetDescription("Local socket (%s)", address.sun_path);
  // A socket file of another user is not talked to at all: its listener
  // could hold every connect in its backlog, or pose as the server.
  if (int refused = CheckLocalPath(address.sun_path)) {
    // Close runs before errno is set because it could change errno, which SetError reads.
    Close();
    untrustedPath = refused == EPERM ? 1 : 0;
    errno = refused;
    SetError(MOX_SOCK_CONNECT_FAILED, 1);
    return -1;
  }
  // ContinueConnect makes the connect call itself, possibly many times, and takes the address from
  // this copy.
  connectPath = strdup(address.sun_path);
  if (!connectPath) return FailConnect(ENOMEM);
  // Non-blocking even when the socket is meant to block: a full backlog then answers at once
  // instead of holding the caller. ContinueConnect restores the mode on success.
  SetNonBlocking(fd, true);
  return ContinueConnect();
}

char MoxSocket::ConnectLocal(const char* name, int port) {
  int64_t until = MonotonicMs() + connectWaitMs;
  int state = StartConnectLocal(name, port);
  // A full local backlog gives no readiness event to wait for, so the loop sleeps in a poll
  // without descriptors and asks again. The pause is at most 10 ms and is cut to the time left:
  // with 4 ms to go it asks for 4 ms.
  while (state == 0) {
    int64_t left = until - MonotonicMs();
    if (left <= 0) {
      FailConnect(ETIMEDOUT);
      return 0;
    }
    (void)poll(nullptr, 0, static_cast<int>(left < 10 ? left : 10));
    state = ContinueConnect();
  }
  return state > 0 ? 1 : 0;
}
#endif

bool MoxSocket::TcpTableUid(const char* line, bool six, const sockaddr_in& self, const sockaddr_in& peer,
                            long* uid, bool* exact) {
  return q3peer::TcpTableUid(line, six, self, peer, uid, exact);
}

const char* MoxSocket::tcpTables[2] = {"/proc/net/tcp", "/proc/net/tcp6"};

bool MoxSocket::AddressOfThisHost(uint32_t address) { return q3peer::AddressOfThisHost(address); }

bool MoxSocket::TcpPeerOnThisHost() const { return q3peer::TcpPeerOnThisHost(fd); }

long MoxSocket::TcpPeerUid(bool accepted) const {
  // Local and UDP sockets get -1 here; a local peer is identified through PeerUid.
  if (fd < 0 || type != MOX_SOCK_TCP) return -1;
  return q3peer::TcpPeerUid(fd, accepted ? q3peer::PeerSide::kAccepted : q3peer::PeerSide::kConnected, tcpTables);
}

char MoxSocket::ListenTCP(const char* host, int port, MoxSockAcceptCallback callback, void* closure) {
  if (!CreateSocket(MOX_SOCK_TCP)) return 0;
  if (reuse_addr == 1) SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  sockaddr_in address = InetAddress(host ? zok_gethostaddr(host) : htonl(INADDR_ANY), port);
  char hostBuffer[256];
  // Set before bind, so that the error text of a failed bind already names the socket.
  SetDescription("TCP socket (%s:%d)", HostName(hostBuffer, sizeof hostBuffer), port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(MOX_SOCK_BIND_FAILED);
  }
  return FinishListen(callback, closure);
}

int MoxSocket::StartConnectTCP(const char* host, int port) {
  std::free(connectPath);
  connectPath = nullptr;
  if (!CreateSocket(MOX_SOCK_TCP)) return -1;
  SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  // Declared outside the branch below because host may point into it until SetDescription has
  // copied the name.
  char hostBuffer[256];
  if (!host) host = HostName(hostBuffer, sizeof hostBuffer);
  sockaddr_in address = InetAddress(zok_gethostaddr(host), port);
  SetDescription("TCP socket (%s:%d)", host, port);
  SetNonBlocking(fd, true);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int failure = errno;
    // An interrupted connect goes on in the background, so EINTR counts as under way, just like
    // EINPROGRESS.
    if (failure == EINPROGRESS || failure == EINTR) return 0;
    return FailConnect(failure);
  }
  // Reached only when the connection was made at once; otherwise ContinueConnect restores the
  // blocking mode.
  if (blocking) SetNonBlocking(fd, false);
  return 1;
}

char MoxSocket::ConnectTCP(const char* host, int port) {
  // Taken before the host name is looked up, so lookup time counts against the limit, although the
  // lookup itself is not cut short.
  int64_t until = MonotonicMs() + connectWaitMs;
  int state = StartConnectTCP(host, port);
  while (state == 0) {
    int64_t left = until - MonotonicMs();
    if (left <= 0) {
      FailConnect(ETIMEDOUT);
      return 0;
    }
    pollfd wait = {fd, POLLOUT, 0};
    // The time left is 64-bit and poll takes an int, so it is capped at 2^30 ms before narrowing.
    // An interrupted poll falls through to ContinueConnect, which reports 0 if nothing has
    // happened yet, and the loop checks the deadline again.
    if (poll(&wait, 1, static_cast<int>(left > (1 << 30) ? (1 << 30) : left)) < 0 && errno != EINTR) {
      FailConnect(errno);
      return 0;
    }
    state = ContinueConnect();
  }
  return state > 0 ? 1 : 0;
}

// Never waits. For a local socket it repeats the connect itself; for TCP it asks whether the
// connect already started has ended. On 0 the socket stays open and non-blocking, on -1 it has
// been closed.
int MoxSocket::ContinueConnect() {
  if (fd == -1) {
    SetError(MOX_SOCK_CONNECT_FAILED, 0);
    return -1;
  }
  int failure = 0;
#ifndef _WIN32
  if (type == MOX_SOCK_LOCAL) {
    // A listener whose backlog is full answers EAGAIN at once; it is asked
    // again.
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", connectPath ? connectPath : "");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      failure = errno;
      // An earlier attempt on this descriptor has already connected it, which counts as success.
      if (failure == EISCONN) failure = 0;
      if (failure == EAGAIN || failure == EINTR || failure == EINPROGRESS || failure == EALREADY) return 0;
    }
  } else
#endif
  {
    pollfd wait = {fd, POLLOUT, 0};
    int ready = poll(&wait, 1, 0);
    // A zero timeout only samples the state: 0 means the handshake is still running.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
    if (ready < 0) {
      failure = errno;
    } else {
      // Writable also after a failed attempt: ask how it ended.
      socklen_t size = sizeof failure;
      // SO_ERROR gives the outcome of the attempt, 0 meaning connected, and failure receives it
      // directly.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
    }
  }
  if (failure != 0) return FailConnect(failure);
  std::free(connectPath);
  connectPath = nullptr;
  if (blocking) SetNonBlocking(fd, false);
  return 1;
}

// Close comes first and errno is set after it, so the caller's value is the one recorded. This
// also takes codes that no system call produced, such as ETIMEDOUT from the waiting loops.
int MoxSocket::FailConnect(int failure) {
  Close();
  std::free(connectPath);
  connectPath = nullptr;
  errno = failure;
  SetError(MOX_SOCK_CONNECT_FAILED, 1);
  return -1;
}

// Unaffected by changes of the wall clock, so deadlines built on it hold. 12 s and 345678901 ns
// give 12000 + 345 = 12345.
int64_t MoxSocket::MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

char MoxSocket::ConnectUDP(int port, MoxSockConnectType connectType) {
  if (!CreateSocket(MOX_SOCK_UDP)) return 0;
  if (connectType == 0) SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  SetOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
  // Serves first as the bind address and then as the destination. Its address stays unspecified
  // until SendUDP is given one; only the port is settled here.
  if (!udpDest) udpDest = new sockaddr_in;
  *udpDest = InetAddress(htonl(INADDR_ANY), port);
  SetDescription("UDP socket (%d)", port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(udpDest), sizeof *udpDest) != 0) {
    return Fail(MOX_SOCK_CONNECT_FAILED);
  }
  return 1;
}

#ifdef _WIN32
// No interface table on Windows here: datagram links are not built.
char MoxSocket::ConnectUDP(int, MoxSockConnectType, const char*, int, const char*) {
  type = MOX_SOCK_UDP;
  SetError(MOX_SOCK_NOT_SUPPORTED, 0);
  return 0;
}
#else
// Finds the interface first, then opens the socket, joins the group or allows broadcast, binds to
// the port on any address, and finally turns udpDest into the destination.
char MoxSocket::ConnectUDP(int port, MoxSockConnectType connectType, const char* interface, int ttl,
                           const char* group) {
  // The interface: by name, network name, dotted address or host name.
  uint32_t ifAddr = INADDR_NONE, broadcast = INADDR_NONE;
  // The lookups run in order and the first match wins; the broadcast address is then fetched by
  // the same kind of key that matched.
  if (interface && *interface) {
    if ((ifAddr = inetif_addr_byifname(interface)) != INADDR_NONE) {
      broadcast = inetif_broadaddr_byifname(interface);
    } else if ((ifAddr = inetif_addr_bynetname(interface)) != INADDR_NONE) {
      broadcast = inetif_broadaddr_bynetname(interface);
    } else if (mox_inet_addr(interface) != INADDR_NONE &&
               (ifAddr = inetif_addr_byaddr(mox_inet_addr(interface))) != INADDR_NONE) {
      broadcast = inetif_broadaddr_byaddr(ifAddr);
    } else if ((ifAddr = inetif_addr_byhostname(interface)) != INADDR_NONE) {
      broadcast = inetif_broadaddr_byhostname(interface);
    }
  } else {
    char hostBuffer[256];
    const char* host = HostName(hostBuffer, sizeof hostBuffer);
    if ((ifAddr = inetif_addr_byhostname(host)) != INADDR_NONE) broadcast = inetif_broadaddr_byhostname(host);
  }
  if (ifAddr == INADDR_NONE) return 0;
  // Has to be set before AddMulticast below, which joins the group on this interface.
  interfaceAddr = ifAddr;
  if (ttl < 1) ttl = 16;

  uint32_t groupAddr = 0;
  if (group) {
    groupAddr = mox_inet_addr(group);
    if (!CreateSocket(MOX_SOCK_UDP)) return 0;
    if (connectType == 0) SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (groupAddr != 0) {
      // The ttl is stored in one byte further down, where 256 would wrap to 0. It is checked only
      // for multicast, as the broadcast branches do not use it.
      if (!IsMulticast(groupAddr) || ttl > 255) {
        Close();
        SetError(MOX_SOCK_CONNECT_FAILED, 0);
        return 0;
      }
      in_addr ifIn;
      ifIn.s_addr = interfaceAddr;
      // The membership decides where group datagrams are received, and IP_MULTICAST_IF decides
      // which interface they leave from; both need the same address.
      if (!AddMulticast(groupAddr) ||
          setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifIn, sizeof ifIn) != 0) {
        return Fail(MOX_SOCK_CONNECT_FAILED);
      }
      unsigned char hops = static_cast<unsigned char>(ttl);
      if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0) {
        return Fail(MOX_SOCK_CONNECT_FAILED);
      }
    } else {
      int on = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return Fail(MOX_SOCK_CONNECT_FAILED);
      }
    }
  } else {
    if (!CreateSocket(MOX_SOCK_UDP)) return 0;
    if (connectType == 0) SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      return Fail(MOX_SOCK_CONNECT_FAILED);
    }
  }
  if (!udpDest) udpDest = new sockaddr_in;
  *udpDest = InetAddress(htonl(INADDR_ANY), port);
  SetDescription("UDP socket (%d)", port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(udpDest), sizeof *udpDest) != 0) {
    return Fail(MOX_SOCK_CONNECT_FAILED);
  }
  udpDest->sin_addr.s_addr = groupAddr != 0 ? groupAddr : broadcast;
  return 1;
}
#endif

char MoxSocket::AddMulticast(uint32_t group) { return Membership(IP_ADD_MEMBERSHIP, group); }

char MoxSocket::RemoveMulticast(uint32_t group) { return Membership(IP_DROP_MEMBERSHIP, group); }

// Leaving a group has to name the interface used for joining, so interfaceAddr must not change in
// between. It is 0 unless the interface form of ConnectUDP set it, and the system then picks the
// interface.
char MoxSocket::Membership(int option, uint32_t group) {
  if (fd == -1) return 0;
  ip_mreq request;
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = interfaceAddr;
  return setsockopt(fd, IPPROTO_IP, option, &request, sizeof request) == 0;
}

// For use right after a failed system call: errno is saved because Close makes calls of its own.
char MoxSocket::Fail(MoxSockError kind) {
  int saved = errno;
  Close();
  errno = saved;
  SetError(kind, 1);
  return 0;
}

bool MoxSocket::CheckOpen() {
  if (fd != -1) return true;
  SetError(MOX_SOCK_DISCONNECTED, 0);
  return false;
}

// udpDest exists only between a ConnectUDP and the next Close, so it doubles as the mark of a
// usable UDP socket.
bool MoxSocket::CheckUdp() {
  if (udpDest) return true;
  SetError(MOX_SOCK_NOT_SUPPORTED, 0);
  return false;
}

int MoxSocket::Finish(ssize_t result, char zeroIsClosed) {
  if (result > 0) {
    // Any successful transfer starts the count again, so only errors in an unbroken row lead to
    // closing.
    ioErrors = 0;
    return static_cast<int>(result);
  }
  return CheckFailedIO(static_cast<int>(result), zeroIsClosed);
}

// Sorts a result of zero or below into three outcomes: 0 for try again, -1 with the socket still
// open, or -1 with the socket closed. Callers tell the last two apart by errorKind and fd.
int MoxSocket::CheckFailedIO(int result, char zeroIsClosed) {
  if (result == 0) {
    if (!zeroIsClosed) return 0;
    // An orderly end of stream is only recorded; the descriptor stays open and the caller has to
    // close it, as ReadFailed does.
    SetError(MOX_SOCK_DISCONNECTED, 0);
    return -1;
  }
  int error = errno;
  switch (error) {
    // Passing conditions such as an empty receive queue, a full send buffer or a signal: no error
    // is recorded and ioErrors does not change.
    case 0:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOMEM:
    case ENOSR:
    case ENOBUFS:
    case EINPROGRESS:
      return 0;
    // The descriptor or its connection is of no further use, so it is closed at once, along with
    // its session registrations.
    case EBADF:
    case EFAULT:
    case EPIPE:
    case ENOTSOCK:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
      Close();
      errno = error;
      SetError(MOX_SOCK_DISCONNECTED, 1);
      return -1;
    default:
      break;
  }
  SetError(MOX_SOCK_IO_ERROR, 1);
  // Unexpected errors 1 to 20 in a row leave the socket open with kind MOX_SOCK_IO_ERROR; the 21st
  // closes it and changes the kind to MOX_SOCK_DISCONNECTED.
  if (++ioErrors <= kMaxIoErrors) return -1;
  Close();
  errno = error;
  SetError(MOX_SOCK_DISCONNECTED, 1);
  return -1;
}

// May accept fewer bytes than asked, above all on a non-blocking socket; the caller has to send
// the rest.
int MoxSocket::Send(const char* data, int length) {
  if (!CheckOpen()) return -1;
  // Cleared so that CheckFailedIO cannot take a value left by an earlier call for the outcome of
  // this one.
  errno = 0;
  return Finish(send(fd, data, Length(length), MSG_NOSIGNAL), 0);
}

int MoxSocket::Receive(char* data, int length) {
  if (!CheckOpen()) return -1;
  errno = 0;
  return Finish(recv(fd, data, Length(length), 0), 1);
}

// The bytes stay queued, so the next Receive returns them again.
int MoxSocket::Peek(char* data, int length) {
  if (!CheckOpen()) return -1;
  errno = 0;
  return Finish(recv(fd, data, Length(length), MSG_PEEK), 1);
}

int MoxSocket::SendUDP(const char* data, int length, const uint32_t* address) {
  if (!CheckOpen() || !CheckUdp()) return -1;
  if (address) udpDest->sin_addr.s_addr = *address;
  errno = 0;
  return Finish(sendto(fd, data, Length(length), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(udpDest),
                       sizeof *udpDest),
                0);
}

int MoxSocket::ReceiveUDP(char* data, int length, uint32_t* address) {
  // Zeroed before the checks, so the caller never sees an old sender address after a failure or an
  // empty read.
  if (address) *address = 0;
  if (!CheckOpen() || !CheckUdp()) return -1;
  sockaddr_in from;
  socklen_t fromSize = sizeof from;
  std::memset(&from, 0, sizeof from);
  errno = 0;
  int n = Finish(recvfrom(fd, data, Length(length), 0, reinterpret_cast<sockaddr*>(&from), &fromSize), 1);
  if (n > 0 && address) *address = from.sin_addr.s_addr;
  return n;
}

// Takes one pending connection per call and copies type, description and buffer sizes from the
// listener.
void MoxSocket::Accept() {
  if (type == MOX_SOCK_UDP || fd == -1) return;
  MoxSocket* accepted = new MoxSocket(session);
  accepted->type = type;
  accepted->description = description ? strdup(description) : nullptr;
  accepted->recvBufSize = recvBufSize;
  accepted->sendBufSize = sendBufSize;
  // Linux does not pass the listener's O_NONBLOCK on to the new descriptor, which agrees with the
  // blocking flag a new MoxSocket starts with.
  accepted->fd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted->fd < 0) {
    accepted->fd = -1;
    // Deleting the object could change errno before it is recorded on the listener.
    int saved = errno;
    delete accepted;
    errno = saved;
    // Recorded before the callback runs, so the callback can read the reason from the listener it
    // is given.
    SetError(MOX_SOCK_ACCEPT_FAILED, 1);
    if (acceptCallback) acceptCallback(acceptClosure, nullptr, this);
    return;
  }
  accepted->ApplyBuffSizes();
  // Without a callback nobody would own it.
  if (!acceptCallback) {
    delete accepted;
    return;
  }
  acceptCallback(acceptClosure, accepted, this);
}

void MoxSocket::AcceptCallback(void* closure, int, _MoxEventId*) { static_cast<MoxSocket*>(closure)->Accept(); }

// Without a session this reports success but registers nothing and leaves id unwritten. Handles
// are kept in ioIds so that Close can withdraw them.
char MoxSocket::AddIo(_MoxEventId** id, unsigned condition, MoxIoCallback callback, void* closure) {
  if (fd == -1) return 0;
  if (!session) return 1;
  _MoxEventId* handle = nullptr;
  if (!session->AddIo(&handle, fd, condition, callback, closure)) return 0;
  ioIds.AppendItem(handle);
  if (id) *id = handle;
  return 1;
}

void MoxSocket::RemoveIo(_MoxEventId* id) {
  if (!session) return;
  // Only registrations still held here: Close may have removed it already.
  for (int i = 0; i < ioIds.NumItems(); ++i) {
    if (ioIds.GetItem(i) == id) {
      ioIds.DeleteItem(i);
      session->RemoveIo(id);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// MoxCmdsSocket

namespace {

// The text buffer gives up one byte to the terminator, so a read delivers at most 4095 characters;
// packed messages use their whole buffer.
enum { kCmdBufferSize = 4096, kMsgBufferSize = 8192 };

}  // namespace

MoxCmdsSocket::MoxCmdsSocket(MoxSession* s, MoxLog* log)
    : session(s),
      errorLog(log),
      port(0),
      socket{nullptr},
      cmdCallback(nullptr),
      msgCallback(nullptr),
      closure(nullptr) {}

MoxCmdsSocket::~MoxCmdsSocket() { delete socket; }

char MoxCmdsSocket::Open(int toPort, MoxIoCallback reader) {
  port = toPort;
  // Deleting the old socket closes it and withdraws its registration, so a reconnect cannot leave
  // two readers on this object.
  delete socket;
  socket = new MoxSocket(session);
  // The null host stands for this machine. After a failure socket still points to a closed object,
  // which holds the error for the caller.
  if (!socket->ConnectTCP(nullptr, port)) {
    if (errorLog) errorLog->PrintErr("\nNot able to connect TCP socket port=%d\n", port);
    return 0;
  }
  // The connect waits in blocking mode; from here on reads follow readiness events, where an empty
  // queue must return instead of blocking.
  socket->SetBlocking(0);
  if (!socket->AddIo(nullptr, MOX_IO_READ | MOX_IO_EXCEPT, reader, this)) {
    if (errorLog) errorLog->PrintErr("\nUnable to connect.  Add I/O event failed\n");
    return 0;
  }
  return 1;
}

char MoxCmdsSocket::Connect(int toPort, void (*callback)(void*, char*), void* callbackClosure) {
  cmdCallback = callback;
  // Only one of the two callbacks is set at a time, matching the reader passed to Open. All are in
  // place before Open registers that reader.
  msgCallback = nullptr;
  closure = callbackClosure;
  return Open(toPort, CmdsReadCallback);
}

char MoxCmdsSocket::Connect(int toPort, void (*callback)(void*, MoxMsg*), void* callbackClosure) {
  msgCallback = callback;
  cmdCallback = nullptr;
  closure = callbackClosure;
  return Open(toPort, MsgsReadCallback);
}

void MoxCmdsSocket::ReadFailed() {
  // Other errors are logged and leave the socket open and registered, so reading goes on with the
  // next event.
  if (socket->errorKind != MOX_SOCK_DISCONNECTED) {
    if (errorLog) errorLog->PrintErr("Socket error: %s\n", socket->GetErrorDescription());
    return;
  }
  // The peer is gone: stop watching the descriptor, which would otherwise be
  // ready at every cycle from now on.
  socket->Close();
}

void MoxCmdsSocket::CmdsRead() {
  if (!socket) return;
  char buffer[kCmdBufferSize];
  int n = socket->Receive(buffer, kCmdBufferSize - 1);
  // Nothing to read after all, for instance after a signal; the callback is not troubled.
  if (n == 0) return;
  if (n < 0) {
    ReadFailed();
    // A null text follows every failed read, including one that left the socket open; the callback
    // can tell by looking at the socket.
    if (cmdCallback) cmdCallback(closure, nullptr);
    return;
  }
  buffer[n] = '\0';
  // The text lives on this stack frame, so the callback must copy what it wants to keep. If 5000
  // bytes are waiting, one read takes at most 4095 and the rest comes with later calls.
  if (cmdCallback) cmdCallback(closure, buffer);
}

void MoxCmdsSocket::MsgsRead() {
  if (!socket) return;
  char buffer[kMsgBufferSize];
  int n = socket->Receive(buffer, kMsgBufferSize);
  if (n == 0) return;
  if (n < 0) {
    ReadFailed();
    if (msgCallback) msgCallback(closure, nullptr);
    return;
  }
  MoxMsg msg(nullptr, 0, MOXMSG_GROWABLE);
  MoxErr result = msg.UnPack(buffer, static_cast<uint32_t>(n));
  // Bytes that cannot be unpacked are logged and dropped without calling the callback, unlike a
  // failed read, which reports a null message.
  if (result.code != 0) {
    char text[200];
    result.Print(text, sizeof text);
    if (errorLog) errorLog->PrintErr("Errors unpacking MoxMsg: %s\n", text);
    return;
  }
  if (msgCallback) msgCallback(closure, &msg);
}

// closure is the object Open passed as this, so it must stay alive while the registration exists;
// its destructor withdraws the registration by deleting the socket.
void MoxCmdsSocket::CmdsReadCallback(void* closure, int, _MoxEventId*) {
  static_cast<MoxCmdsSocket*>(closure)->CmdsRead();
}

void MoxCmdsSocket::MsgsReadCallback(void* closure, int, _MoxEventId*) {
  static_cast<MoxCmdsSocket*>(closure)->MsgsRead();
}
