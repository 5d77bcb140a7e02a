// Sockets of the messaging API: a local stream socket named after a service
// and port under /tmp, a TCP socket, or a UDP socket for broadcast or
// multicast. A socket keeps its last error with a readable description and
// registers its descriptor for readiness on a MoxSession, dropping those
// registrations when it closes. MoxCmdsSocket is a TCP client on top that
// hands each read to a callback, as text or as a packed MoxMsg.
//
// Sends never raise SIGPIPE (MSG_NOSIGNAL); nothing here touches a signal
// disposition of the process.
#ifndef QUOR3J_MOX_SESSION_MOXSOCKET_H
#define QUOR3J_MOX_SESSION_MOXSOCKET_H

#include <netinet/in.h>

#include <sys/types.h>

#include <cstdint>

#include "mox/MoxPtrList.h"
#include "mox/session/MoxEvm.h"

class MoxSession;
class MoxLog;
class MoxMsg;
struct _MoxEventId;

enum MoxSockType { MOX_SOCK_LOCAL = 0, MOX_SOCK_TCP = 1, MOX_SOCK_UDP = 2 };

enum MoxSockError : int {
  MOX_SOCK_NO_ERROR = 0,
  MOX_SOCK_ALREADY_CONNECTED = 1,
  MOX_SOCK_DISCONNECTED = 2,
  MOX_SOCK_IO_ERROR = 3,
  MOX_SOCK_CREATE_FAILED = 4,
  MOX_SOCK_BIND_FAILED = 5,
  MOX_SOCK_LISTEN_FAILED = 6,
  MOX_SOCK_CONNECT_FAILED = 7,
  MOX_SOCK_ACCEPT_FAILED = 8,
  MOX_SOCK_NOT_SUPPORTED = 9,
};

// 0 shared (UDP bound with address reuse), any other value exclusive.
typedef int MoxSockConnectType;

class MoxSocket;
typedef void (*MoxSockAcceptCallback)(void* closure, MoxSocket* accepted, MoxSocket* listener);

class MoxSocket {
 public:
  MoxSession* session;  // may be null: no readiness registrations then
  bool blocking;
  int fd;  // -1 when closed
  MoxSockType type;
  uint32_t interfaceAddr;  // local interface of a UDP socket, network order
  sockaddr_in* udpDest;    // destination of SendUDP (UDP only)
  short ioErrors;          // consecutive unexpected read/write errors
  int recvBufSize;
  int sendBufSize;
  MoxSockError errorKind;
  int errorNo;        // system error of the last failure, 0 when none
  char untrustedPath;  // 1 when ConnectLocal refused a socket file of another user
  char* connectPath;   // path of a local connect under way
  char* description;  // "TCP socket (host:port)" and the like
  char* localPath;    // path of a listening local socket, removed on close
  MoxSockAcceptCallback acceptCallback;
  void* acceptClosure;
  MoxPtrList ioIds;  // registrations made through AddIo

  // Kept for callers that look at it: sockets never register for SIGPIPE,
  // so it stays null.
  static void* sigPipeId;
  // When 1, ListenTCP binds with address reuse.
  static char reuse_addr;
  // Longest wait of ConnectTCP and ConnectLocal for the connection, in
  // milliseconds (5000).
  static int connectWaitMs;

  // Socket library start and end: nothing to do here; true.
  static char Startup();
  static char Cleanup();

  explicit MoxSocket(MoxSession* session);
  ~MoxSocket();
  MoxSocket(const MoxSocket&) = delete;
  MoxSocket& operator=(const MoxSocket&) = delete;

  // Local stream socket at "/tmp/<name><port>". A name holding '/' or a
  // path too long for a local socket address is refused (kind 5 for
  // ListenLocal, 7 for ConnectLocal). A stale socket file at the path is
  // replaced when this user owns it; any other file is left alone. The
  // socket file gets mode (0777 unless given).
  char ListenLocal(const char* name, int port, MoxSockAcceptCallback callback, void* closure,
                   int mode = 0777);
  // The user id of the peer of a connected local socket (SO_PEERCRED), -1
  // when it cannot be had.
  long PeerUid() const;
  // Whether a local socket path may be connected to: 0 for a socket file
  // owned by this (effective) user or root; EPERM for anything another user
  // owns (a link included); ECONNREFUSED for another kind of file of ours;
  // the system error when it cannot be looked at (ENOENT: nothing there).
  static int CheckLocalPath(const char* path);
  // Connects without blocking: a full backlog is asked again until
  // connectWaitMs have passed. A socket file of another user is refused
  // before any connect (kind 7, untrustedPath set).
  char ConnectLocal(const char* name, int port);
  // The user id of the peer of a connected TCP socket when the peer is a
  // socket of this host (listed in /proc/net/tcp or tcp6: its end of this
  // connection, else its listener), -1 when it is not found (another host).
  // A peer this socket was accepted from (accepted true) is known only by
  // its own end, which must still be open: a listener at its port tells
  // nothing of who connected from it.
  long TcpPeerUid(bool accepted = false) const;
  // Whether the peer of a connected TCP socket is on this host: a loopback
  // address, this socket's own address or one of this host's interfaces'.
  // True when it cannot be told (the peer is then checked as a local one).
  bool TcpPeerOnThisHost() const;
  // Whether an IPv4 address (network order) is one of this host's: loopback,
  // the unspecified address, or an address of one of its interfaces.
  static bool AddressOfThisHost(uint32_t address);
  // The kernel's tables that TcpPeerUid reads ("/proc/net/tcp" and
  // "/proc/net/tcp6"); tests point them elsewhere.
  static const char* tcpTables[2];
  // One line of /proc/net/tcp (six false) or tcp6: when it is the peer's
  // end of the connection self-peer (exact) or a listener at the peer's
  // port, its uid. False for any other line, heading and bad lines included.
  static bool TcpTableUid(const char* line, bool six, const sockaddr_in& self, const sockaddr_in& peer,
                          long* uid, bool* exact);
  // TCP listener on host (any address when null) and client. The accept
  // callback owns the socket it is given (null when an accept failed).
  char ListenTCP(const char* host, int port, MoxSockAcceptCallback callback, void* closure);
  // Connects to host (this host when null) within connectWaitMs; a refused
  // or timed-out connection is kind 7 and leaves the socket closed.
  char ConnectTCP(const char* host, int port);
  // The same connects without any wait: 1 connected, -1 failed (kind 7,
  // socket closed), 0 under way: ContinueConnect takes it further once the
  // socket is writable (TCP) or a moment later (a local listener's full
  // backlog is asked again). The caller bounds the time it allows.
  int StartConnectTCP(const char* host, int port);
  int StartConnectLocal(const char* name, int port);
  int ContinueConnect();
  // Closes the socket and records the failure of a connect as kind 7; -1.
  int FailConnect(int systemError);
  static int64_t MonotonicMs();
  // Broadcast UDP socket bound to port.
  char ConnectUDP(int port, MoxSockConnectType type);
  // UDP socket on an interface (its name, network name, dotted address or
  // host name; this host when null or empty) for a multicast group (a
  // dotted class D address; "0.0.0.0" for broadcast) or, without a group,
  // for broadcast. A ttl below 1 is 16; a group ttl above 255 is refused.
  char ConnectUDP(int port, MoxSockConnectType type, const char* interface, int ttl, const char* group);
  char AddMulticast(uint32_t group);
  char RemoveMulticast(uint32_t group);

  // The number of bytes, 0 for "try again later", -1 on failure.
  int Send(const char* data, int length);
  int Receive(char* data, int length);
  int Peek(char* data, int length);
  // address (network order), when given, becomes the destination of this
  // and later sends; ReceiveUDP stores the sender's address there.
  int SendUDP(const char* data, int length, const uint32_t* address);
  int ReceiveUDP(char* data, int length, uint32_t* address);

  char IsConnected() const { return fd != -1; }
  void Close();
  void SetError(MoxSockError kind, char withErrno);
  // "description: error text: system reason", in a buffer of this thread
  // that the next call overwrites.
  const char* GetErrorDescription();
  void SetBuffSize(int recvSize, int sendSize);
  void SetBlocking(char blocking);

  char CreateSocket(MoxSockType type);
  static char InProgress();
  void Accept();
  int CheckFailedIO(int result, char zeroIsClosed);

  char AddIo(_MoxEventId** id, unsigned condition, MoxIoCallback callback, void* closure);
  void RemoveIo(_MoxEventId* id);
  static void AcceptCallback(void* closure, int fd, _MoxEventId* id);

 private:
  // Closes and records kind with the system error; 0.
  char Fail(MoxSockError kind);
  // Kind 2 when no socket is open, kind 9 without a UDP destination.
  bool CheckOpen();
  bool CheckUdp();
  // The count of a transfer, or what CheckFailedIO makes of it.
  int Finish(ssize_t result, char zeroIsClosed);
  // Joins or leaves group on interfaceAddr.
  char Membership(int option, uint32_t group);
  void SetDescription(const char* format, ...) __attribute__((format(printf, 2, 3)));
  char FinishListen(MoxSockAcceptCallback callback, void* closure);
  void ApplyBuffSizes();
  const char* HostName(char* buffer, int size);
};

class MoxCmdsSocket {
 public:
  MoxSession* session;
  MoxLog* errorLog;  // may be null: nothing is logged then
  int port;
  MoxSocket* socket;  // owned
  void (*cmdCallback)(void* closure, char* line);
  void (*msgCallback)(void* closure, MoxMsg* msg);
  void* closure;

  MoxCmdsSocket(MoxSession* session, MoxLog* log);
  ~MoxCmdsSocket();
  MoxCmdsSocket(const MoxCmdsSocket&) = delete;
  MoxCmdsSocket& operator=(const MoxCmdsSocket&) = delete;

  // Connects to port on this host and hands every read to the callback: as
  // one text (not split into lines), or unpacked as one MoxMsg that lives
  // until the callback returns. A lost connection is reported once with a
  // null text or message, after the socket has been closed.
  char Connect(int port, void (*cmdCallback)(void* closure, char* line), void* closure);
  char Connect(int port, void (*msgCallback)(void* closure, MoxMsg* msg), void* closure);
  void CmdsRead();
  void MsgsRead();
  static void CmdsReadCallback(void* closure, int fd, _MoxEventId* id);
  static void MsgsReadCallback(void* closure, int fd, _MoxEventId* id);

 private:
  char Open(int port, MoxIoCallback reader);
  // After a failed read: logs it unless the peer closed, closes the socket
  // when it is gone.
  void ReadFailed();
};

#endif
