// Who is at the other end of a TCP connection on this host: whether the
// peer's address is one of this host's, and the user owning the peer's
// socket as the kernel's tables list it. A TCP port on this host is open to
// every local user; a server or a client that must serve or trust only its
// own user asks these before the first byte.
#ifndef QUOR3J_PEER_TCPPEER_H
#define QUOR3J_PEER_TCPPEER_H

#include <netinet/in.h>

#include <cstdint>

namespace q3peer {

// The kernel's tables of TCP sockets ("/proc/net/tcp" and "/proc/net/tcp6").
extern const char* const kTcpTables[2];

// One line of /proc/net/tcp (six false) or tcp6: when it is the peer's end
// of the connection self-peer (exact) or a listener at the peer's port (on
// the peer's address or on all IPv4 addresses, in tcp6 as ::ffff:a.b.c.d),
// its uid. False for any other line, the heading, bad lines and rows that
// name no user (a closed connection's remains, listed with uid 0 and no
// inode). An IPv6 listener on :: is not taken: the line does not say
// whether it hears IPv4 at all.
bool TcpTableUid(const char* line, bool six, const sockaddr_in& self, const sockaddr_in& peer, long* uid,
                 bool* exact);

// Whether an IPv4 address (network order) is one of this host's: loopback,
// the unspecified address, an address of one of its interfaces or one this
// host routes to itself (a local route; true when the interfaces cannot be
// listed: the peer is then checked).
bool AddressOfThisHost(uint32_t address);

// Whether the peer of the connected TCP socket fd is on this host: a
// loopback address, the socket's own address, an address of this host (as
// above), or any address when the kernel lists the peer's own end of the
// connection among this host's sockets. True when it cannot be told (the
// peer is then checked as a local one).
bool TcpPeerOnThisHost(int fd);

// A TCP socket of this host as the kernel lists it: its owner, and its
// inode (0 for what is left of a closed socket, TIME_WAIT or an orphan's
// FIN_WAIT2, which names no user whatever uid it is listed with).
struct TcpSocket {
  long uid;
  unsigned long inode;
};

// The socket of this host whose connection runs from `local` to `remote`
// (IPv4 ends; an IPv6 socket connected through ::ffff:a.b.c.d is found
// too): never a listener, and only one whose four ends are exactly those.
// Asked for one socket, the kernel answers as it would route a packet, with
// a listener at the port when no connection matches: such an answer is not
// taken. Through the socket diagnostics, else the /proc tables. False when
// no such socket is listed (one of another host or network namespace).
bool FindTcpSocket(const sockaddr_in& local, const sockaddr_in& remote, TcpSocket* found);

// The peer's end of the connected TCP socket fd, as FindTcpSocket finds it.
bool TcpPeerSocket(int fd, TcpSocket* found);

// Which end of the connection this process is. A peer this process
// accepted is known only by its own socket: a listener at its port tells
// nothing of who connected from it, and its socket may already be closed
// (what is left of it names no user). A server this process connected to
// may not have accepted the connection yet (its end is not listed, or waits
// in the backlog); a listener at its port that hears IPv4 then answers for
// it. Once its end is closed, nothing answers for it.
enum class PeerSide { kAccepted, kConnected };

// The user id owning the peer's socket of the connected TCP socket fd, read
// from the tables (kTcpTables unless given): its end of this connection,
// else (for a server connected to) its listener. -1 when it is not found
// (another host, a table that cannot be read, an accepted peer whose socket
// is gone or has no inode). An accepted peer's lookup costs only its own
// rows: the kernel is asked for that one socket, the tables are read up to
// its row. The lookups that hold no descriptor of their own (this one,
// FindTcpSocket, TcpPeerSocket) ask through a socket kept since the library
// was loaded, so they answer in a process with no descriptor left.
long TcpPeerUid(int fd, PeerSide side, const char* const tables[2] = kTcpTables);

// The tables kept open for a server that looks up every peer it accepts:
// one short of descriptors (where the accept itself just succeeded) still
// finds its peers' users. A lookup asks the kernel's socket diagnostics for
// the peer's socket by its addresses, else reads the tables again from
// their start.
class TcpTables {
 public:
  explicit TcpTables(const char* const tables[2] = kTcpTables);
  ~TcpTables();
  TcpTables(const TcpTables&) = delete;
  TcpTables& operator=(const TcpTables&) = delete;
  // As TcpPeerUid for an accepted peer (which it falls back on when no
  // table could be opened).
  long PeerUid(int fd);
  // As TcpPeerSocket, through the tables kept open.
  bool PeerSocket(int fd, TcpSocket* found);

 private:
  // Forgets (never closes) a kept descriptor whose number the host closed
  // and another file took: each is used only while it is still the file
  // (device and inode; for the diagnostics, a netlink socket of them) it
  // was opened as.
  void Check();

  int files_[2] = {-1, -1};
  int diag_ = -1;  // the kernel's socket diagnostics (netlink), when there
  unsigned long long kept_[3][2] = {};  // device and inode of each
};

// The sockets the kernel's diagnostics have listed and the table rows read
// by the lookups of this process so far: what its lookups have cost.
uint64_t TcpRecordsRead();

// Whether the peer of the connected TCP socket fd may be served by (or
// trusted as) a process of this effective user: a peer on another host
// (it carries no user; other_hosts says whether it is accepted), else a
// peer whose socket belongs to this user or root. A peer on this host whose
// user cannot be found is refused. *uid gets the peer's user (-1 when not
// known or not looked up), looked up as `side` says. The tables of an
// accepted peer are read through `tables` when given.
bool TcpPeerOfThisUser(int fd, PeerSide side, bool other_hosts, long* uid, TcpTables* tables = nullptr);

}  // namespace q3peer

#endif
