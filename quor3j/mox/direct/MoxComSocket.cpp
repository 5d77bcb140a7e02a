/*
 * Carries framed messages over a TCP or host-local stream socket, from connecting or accepting
 * through a version and application handshake to ordinary reads and writes. The accepting side
 * speaks first, and the minor version both sides arrive at decides which handshake follows. An
 * accepted link advances step from 1 to 3 in AcceptProgress; a connecting link either blocks in
 * ConnectHandshake or advances connecting_ from 1 to 3 in ConnectStep. The two event-driven paths
 * share hsIn_, hsWant_ and hsOut_, and every path ends in OnConnect, after which readiness goes to
 * FlushInbound and FlushOutbound. An accepted link that fails its handshake is deleted, while a
 * failed connecting link is closed and reports the error.
 */
#include "mox/direct/MoxComSocket.h"

#include <errno.h>
#ifndef _WIN32
#include <netdb.h>
#include <sys/socket.h>
#endif
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mox/MoxOutput.h"
#include "mox/session/MoxSession.h"
#include "mox/session/MoxSocket.h"
#include "msg/MoxMsg.h"

// A bit mask in which bit k offers minor version k + 1: 13 is binary 1101, so minors 1, 3 and 4
// are offered.
int32_t MoxComSocket::minorVersions = 13;
// Limit in milliseconds for the whole handshake, not for each read or write. A negative value
// counts as 0.
int MoxComSocket::handshakeWaitMs = 5000;
// How long a listener rests after an accept that failed for want of resources; zero or less turns
// the pause off.
int MoxComSocket::acceptPauseMs = 100;
const char MoxComSocket::kPeerNotTrusted[] = "Peer not trusted";

namespace {

// kAppMsgRoom bounds a whole packed application message, header included, both when it is sent and
// when it is received.
enum {
  kVersionSize = 12,
  kHandshake1Size = 64,
  kAppMsgRoom = 32768,
  kFormASize = 44,
  kControlSize = 16,
  kFormBSize = 5,
};

// Writes the high byte first whatever the host's order: 13 becomes the bytes 00 00 00 0D.
void PutU32(char* at, uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

void PutU16(char* at, uint16_t v) {
  at[0] = static_cast<char>(v >> 8);
  at[1] = static_cast<char>(v);
}

// Reads through unsigned char, because a plain char of 0x80 or more could be sign-extended and
// spoil the higher bytes.
uint32_t GetU32(const char* at) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint16_t GetU16(const char* at) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(at);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// The monotonic clock keeps deadlines from moving when the wall clock is set.
int64_t ClockMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for the descriptor until deadlineMs; false when the time is up.
bool WaitFor(int fd, short events, int64_t deadlineMs) {
  // The time left is worked out afresh each round, so interrupted polls do not lengthen the wait.
  for (;;) {
    int64_t left = deadlineMs - ClockMs();
    if (left <= 0) return false;
    pollfd p = {fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    // A hang-up or socket error also counts as ready here; the Receive or Send that follows finds
    // out which it was.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Shortages that may pass once descriptors or memory are released. AcceptCallback pauses the
// listener for these errors only.
bool ResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

MoxComSocket::MoxComSocket(MoxSession* s, bool isTcp)
    : MoxCom(s), tcp(isTcp ? 1 : 0), socket{new MoxSocket(s)} {
  // The mask is static, so the variable changes what every link of the process offers, not just
  // this one. "1" leaves only minor 1, "2" sets 8 and leaves only minor 4, "3" sets 16 and leaves
  // only minor 5; other values change nothing.
  if (const char* p = std::getenv("CIPROTOCOL")) {
    if (std::strcmp(p, "1") == 0)
      minorVersions = 1;
    else if (std::strcmp(p, "2") == 0)
      minorVersions = 8;
    else if (std::strcmp(p, "3") == 0)
      minorVersions = 16;
  }
}

MoxComSocket::~MoxComSocket() {
  // The timers hold this object as their closure, so they must be gone before it is freed.
  if (session) {
    if (handshakeTimer_) session->RemoveTimer(handshakeTimer_);
    if (pauseTimer_) session->RemoveTimer(pauseTimer_);
    if (connectTimer_) session->RemoveTimer(connectTimer_);
    if (retryTimer_) session->RemoveTimer(retryTimer_);
  }
  handshakeTimer_ = pauseTimer_ = connectTimer_ = retryTimer_ = nullptr;
  // Closing comes before the delete because DepClose still uses the socket and clears the event
  // ids that belong to it.
  DepClose();
  delete socket;
  socket = nullptr;
}

const char* MoxComSocket::GetDescription() {
  return socket && socket->description ? socket->description : "";
}

bool MoxComSocket::IsConnected() { return socket && socket->IsConnected(); }

// --- listening and accepting ------------------------------------------------------

bool MoxComSocket::DepRegister(int port) {
  bool ok = tcp ? socket->ListenTCP(nullptr, port, AcceptCallback, this)
                : socket->ListenLocal("mox", port, AcceptCallback, this, 0600);
  if (!ok) OnError(MOXDIRECT_LISTEN_FAILED, socket->GetErrorDescription());
  return ok;
}

void MoxComSocket::ResumeListen(void* link, _MoxEventId*) {
  MoxComSocket* listener = static_cast<MoxComSocket*>(link);
  listener->pauseTimer_ = nullptr;
  MoxSocket* s = listener->socket;
  // Watches again only if the listener is still open and nothing is watching it yet, so a second
  // watch is never added.
  if (s->IsConnected() && s->ioIds.NumItems() == 0) s->AddIo(nullptr, MOX_IO_READ, MoxSocket::AcceptCallback, s);
}

void MoxComSocket::AcceptCallback(void* closure, MoxSocket* accepted, MoxSocket* listening) {
  MoxComSocket* listener = static_cast<MoxComSocket*>(closure);
  if (!accepted) {
    // Copied before OnError runs, so the test below judges the error of this accept.
    int error = listening->errorNo;
    listener->OnError(MOXDIRECT_ACCEPT_FAILED, listening->GetErrorDescription());
    // A waiting peer that cannot be taken keeps the listener ready: rest a
    // moment instead of failing again at every pass.
    if (ResourceShortage(error) && acceptPauseMs > 0 && !listener->pauseTimer_ && listener->session) {
      // Each removal shortens the list, so item 0 is the next one until none is left.
      while (listening->ioIds.NumItems() > 0)
        listening->RemoveIo(static_cast<_MoxEventId*>(listening->ioIds.GetItem(0)));
      if (!listener->session->AddTimer(&listener->pauseTimer_, acceptPauseMs, ResumeListen, listener))
        listener->pauseTimer_ = nullptr;
    }
    return;
  }
  MoxComSocket* link = new MoxComSocket(listener->session, listener->tcp != 0);
  // Accept takes over the accepted socket before it can fail, so deleting the link frees the
  // socket too. After a true result the link lives on through its event callbacks, and a handshake
  // that fails later deletes it there.
  if (!link->Accept(listener, accepted)) delete link;
}

// Starts the handshake and returns without waiting for it. True means only that the version offer
// is sent or queued; on false the caller must delete the link.
bool MoxComSocket::Accept(MoxComSocket* listener, MoxSocket* accepted) {
  // The constructor made a socket of its own, which the accepted one replaces.
  delete socket;
  socket = accepted;
  socket->session = listener->session;
  accepted_ = true;
  // The listener can refuse the link here, before a byte has been sent to the peer.
  if (!OnAccept(listener)) return false;
  if (!tcp && !PeerTrusted(socket)) {
    MoxOutput.Err("MOX API:  %s: peer not trusted\n", GetDescription());
    return false;
  }
  // Each handshake step takes what the socket has at its readiness; the
  // socket never blocks, and a slow peer holds nothing but its own link.
  socket->SetBlocking(0);
  if (!socket->AddIo(&readIo_, MOX_IO_READ | MOX_IO_EXCEPT, ReadCallback, this)) {
    OnError(MOXDIRECT_ACCEPT_FAILED, "Accept failed");
    return false;
  }
  if (session && !session->AddTimer(&handshakeTimer_, std::max(handshakeWaitMs, 0), HandshakeTimer, this))
    handshakeTimer_ = nullptr;
  // The offer is three words, high byte first: 0, major 1 and the mask of minors. With the default
  // mask the last word is 13.
  char v[kVersionSize];
  PutU32(v, 0);
  PutU32(v + 4, 1);
  PutU32(v + 8, static_cast<uint32_t>(minorVersions));
  hsOut_.assign(v, kVersionSize);
  if (!PutOut()) return false;
  hsIn_.clear();
  hsWant_ = kVersionSize;
  // Step 1 makes ReadCallback hand readiness to AcceptProgress instead of FlushInbound.
  step = 1;
  return true;
}

void MoxComSocket::HandshakeTimer(void* closure, _MoxEventId*) {
  MoxComSocket* link = static_cast<MoxComSocket*>(closure);
  link->handshakeTimer_ = nullptr;
  // From step 3 on the link is in ordinary use and must not be deleted by the handshake's limit.
  if (link->step >= 3) return;
  MoxOutput.Err("MOX API:  %s: peer handshake not completed in time\n", link->GetDescription());
  delete link;
}

// False tells the caller to delete the link; true means either finished or waiting for more. The
// loop goes on after each complete piece because one readiness may bring several, and data already
// in the socket should not wait for another event.
bool MoxComSocket::AcceptProgress() {
  if (hsDone_) return true;  // waiting to write the rest of this side's handshake
  for (;;) {
    if (!TakeIn()) return false;
    // A partial piece stays in hsIn_ and is completed at a later readiness.
    if (hsIn_.size() < hsWant_) return true;
    if (step == 1) {
      // The connector's version reply.
      major = GetU32(hsIn_.data() + 4);
      // The reply normally carries a single bit. A reply of 8 against the mask 13 leaves 8, which
      // is minor 4, the same choice the connector made.
      minor = ChooseMinor(GetU32(hsIn_.data() + 8));
      // Minor 2 can be chosen but HandshakeBytes has no form for it, so the link ends here.
      if (major != 1 || minor == 2) return false;
      std::string hs;
      if (!HandshakeBytes(&hs)) return false;
      // Appended rather than assigned, since part of the version offer may still be unsent and
      // must go out first.
      hsOut_ += hs;
      if (!PutOut()) return false;
      step = 2;
      hsIn_.clear();
      hsWant_ = minor == 1 ? size_t{kHandshake1Size} : size_t{MOXMSG_HEADER_SIZE};
      continue;
    }
    if (step != 2) return true;
    // The connector's handshake: its application message is read in two
    // steps, the header telling how much follows.
    if (minor != 1 && hsWant_ == MOXMSG_HEADER_SIZE) {
      int32_t rest = MoxMsg::MessageSize(hsIn_.data());
      if (rest < 0 || rest > kAppMsgRoom - static_cast<int32_t>(MOXMSG_HEADER_SIZE)) return false;
      // hsWant_ growing past the header size is what tells the second pass from the first. With a
      // rest of 0 the header is the whole message, so it is taken at once; a continue would loop
      // on the same bytes.
      if (rest > 0) {
        hsWant_ += static_cast<size_t>(rest);
        continue;
      }
    }
    if (minor != 1 && !TakePeerApp(hsIn_.data(), hsIn_.size())) return false;
    hsDone_ = true;
    hsIn_.clear();
    hsWant_ = 0;
    // Both directions must be done before the link is up. If this side still has bytes to send,
    // HandshakeWriteCallback finishes the accept once they are out.
    if (hsOut_.empty()) return FinishAccept();
    PauseReading();
    return true;
  }
}

void MoxComSocket::PauseReading() {
  // Until this side's handshake is out: what the peer sends meanwhile waits
  // in the socket, and its readiness does not keep the loop turning.
  if (readIo_) socket->RemoveIo(readIo_);
  readIo_ = nullptr;
}

bool MoxComSocket::FinishAccept() {
  // Reading may have been paused while output drained, so the watch is restored before the link
  // counts as connected.
  if (!readIo_ && !socket->AddIo(&readIo_, MOX_IO_READ | MOX_IO_EXCEPT, ReadCallback, this)) {
    readIo_ = nullptr;
    return false;
  }
  if (session && handshakeTimer_) session->RemoveTimer(handshakeTimer_);
  handshakeTimer_ = nullptr;
  // Set before OnConnect, so that later readiness is treated as framed messages and no longer as
  // handshake.
  step = 3;
  OnConnect(static_cast<unsigned>(socket->recvBufSize), static_cast<unsigned>(socket->sendBufSize));
  return true;
}

void MoxComSocket::ReadCallback(void* closure, int, _MoxEventId*) {
  MoxComSocket* link = static_cast<MoxComSocket*>(closure);
  // One callback serves the whole life of the link, and the state picks the handler. A link that
  // has finished connecting has connecting_ 0 and step below 1 or at 3, so it falls through to
  // FlushInbound.
  if (link->connecting_ >= 2) {
    link->ConnectStep();
    return;
  }
  if (link->step == 1 || link->step == 2) {
    if (!link->AcceptProgress()) {
      MoxOutput.Err("MOX API:  %s: peer handshake failed\n", link->GetDescription());
      delete link;
    }
    return;
  }
  link->FlushInbound();
}

void MoxComSocket::HandshakeWriteCallback(void* closure, int, _MoxEventId*) {
  MoxComSocket* link = static_cast<MoxComSocket*>(closure);
  // The failure branches end in ConnectFailed or a delete, so the link is not touched again after
  // either.
  if (!link->PutOut()) {
    if (link->connecting_) {
      link->ConnectFailed("Read failed");  // the peer's handshake cannot come
    } else {
      MoxOutput.Err("MOX API:  %s: peer handshake failed\n", link->GetDescription());
      delete link;
    }
    return;
  }
  // With output gone but the peer's handshake still incomplete there is nothing to finish yet: the
  // reading side does it when the last byte arrives.
  if (!link->hsOut_.empty() || !link->hsDone_) return;
  if (link->connecting_) {
    link->FinishConnect();
  } else if (link->step == 2 && !link->FinishAccept()) {
    MoxOutput.Err("MOX API:  %s: peer handshake failed\n", link->GetDescription());
    delete link;
  }
}

// Fills hsIn_ up to hsWant_ and no further. True does not mean complete, only that nothing failed,
// so callers compare the sizes.
bool MoxComSocket::TakeIn() {
  char buf[4096];
  while (hsIn_.size() < hsWant_) {
    // Asking for no more than is wanted leaves any framed messages sent right behind the handshake
    // in the socket, where FlushInbound will find them.
    size_t ask = std::min(sizeof buf, hsWant_ - hsIn_.size());
    int r = socket->Receive(buf, static_cast<int>(ask));
    if (r < 0) return false;
    if (r == 0) return true;
    hsIn_.append(buf, static_cast<size_t>(r));
  }
  return true;
}

// Sends what the socket takes now and keeps the rest in hsOut_ for HandshakeWriteCallback. False
// means that the send failed or that no write watch could be set up for the rest.
bool MoxComSocket::PutOut() {
  while (!hsOut_.empty()) {
    int r = socket->Send(hsOut_.data(), static_cast<int>(std::min(hsOut_.size(), size_t{1} << 30)));
    if (r < 0) return false;
    if (r == 0) break;
    hsOut_.erase(0, static_cast<size_t>(r));
  }
  if (hsOut_.empty()) {
    // The watch goes as soon as nothing is left, because an idle socket is nearly always writable
    // and would wake the loop at every pass.
    if (hsWriteIo_) socket->RemoveIo(hsWriteIo_);
    hsWriteIo_ = nullptr;
  } else if (!hsWriteIo_ && !socket->AddIo(&hsWriteIo_, MOX_IO_WRITE, HandshakeWriteCallback, this)) {
    hsWriteIo_ = nullptr;
    return false;
  }
  return true;
}

void MoxComSocket::WriteCallback(void* closure, int, _MoxEventId*) {
  static_cast<MoxComSocket*>(closure)->FlushOutbound();
}

// --- connecting ---------------------------------------------------------------------

bool MoxComSocket::DepConnect(const char* host, int port) {
  bool ok = tcp ? socket->ConnectTCP(host, port) : socket->ConnectLocal("mox", port);
  if (!ok) {
    OnError(MOXDIRECT_CONNECT_FAILED,
            socket->untrustedPath ? kPeerNotTrusted : socket->GetErrorDescription());
    return false;
  }
  // The peer is checked before any handshake byte is read or written.
  if (!PeerAllowed()) {
    DepClose();
    OnError(MOXDIRECT_CONNECT_FAILED, kPeerNotTrusted);
    return false;
  }
  return ConnectHandshake();
}

bool MoxComSocket::ConnectHandshake() {
  // One absolute deadline covers every step. With 5000 ms, a version offer that takes 3000 ms
  // leaves 2000 ms for all the rest.
  int64_t until = ClockMs() + std::max(handshakeWaitMs, 0);
  socket->SetBlocking(0);
  const char* failure = nullptr;
  char v[kVersionSize];
  // The accepting side speaks first, so this side reads before it writes.
  if (!ReadExact(v, kVersionSize, until) || GetU32(v + 4) != 1) {
    failure = "Version miss match";
  } else {
    major = GetU32(v + 4);
    minor = ChooseMinor(GetU32(v + 8));
    // The answer names just the chosen minor: minor 4 is sent as 1 << 3, which is 8.
    if (!WriteVersion(major, 1u << (minor - 1), until)) {
      failure = "Write failed";
    } else if (minor == 2) {
      failure = "Read failed";
    } else {
      // A failed write shows up as a failed read.
      (void)WriteHandshake(until);
      if (!ReadHandshake(until)) failure = "Read failed";
    }
  }
  if (!failure) {
    socket->SetBlocking(0);
    // Watched only now, so that ReadCallback cannot take bytes that ReadExact is waiting for.
    if (!socket->AddIo(&readIo_, MOX_IO_READ | MOX_IO_EXCEPT, ReadCallback, this)) failure = "Read failed";
  }
  if (failure) {
    OnError(MOXDIRECT_CONNECT_FAILED, failure);
    DepClose();
    return false;
  }
  OnConnect(static_cast<unsigned>(socket->recvBufSize), static_cast<unsigned>(socket->sendBufSize));
  return true;
}

bool MoxComSocket::PeerAllowed() {
  // Cleared first, so a user id found for an earlier peer is not kept for this one.
  tcpPeerUid = -1;
  if (!tcp) return PeerTrusted(socket);
#ifdef _WIN32
  return true;  // no table of the sockets' users to look in
#else
  // Peers on other hosts are not checked.
  if (!socket->TcpPeerOnThisHost()) return true;
  long uid = socket->TcpPeerUid();
  // On this host, a peer whose user cannot be found is not trusted.
  if (uid < 0) return false;
  // Kept even if the tests below refuse the peer; DepPeerIdentity uses it instead of looking
  // again.
  tcpPeerUid = uid;
  // Root and this process's own effective user pass whatever the settings. With effective user
  // 1000 and serverUid 1001, users 0, 1000 and 1001 pass and 1002 is refused. Without a serverUid,
  // sameHostUserOnly decides about the others.
  if (uid == 0 || static_cast<uid_t>(uid) == geteuid()) return true;
  if (serverUid >= 0) return uid == serverUid;
  return !sameHostUserOnly;
#endif
}

void MoxComSocket::DepPeerIdentity(std::string* key, std::string* name) {
#ifdef _WIN32
  (void)key;
  (void)name;  // no table of the sockets' users: each peer counts as its own
#else
  // Key says which peers count as the same one, name is for display. Both keep what the caller put
  // in them when nothing can be found, and a TCP peer on this host without a known user gets a
  // name but no key. The port appears only in the name, so all connections from one other host
  // share a key.
  if (!socket || !socket->IsConnected()) return;
  if (!tcp) {
    long uid = socket->PeerUid();
    if (uid < 0) return;
    *key = "uid " + std::to_string(uid);
    *name = *key;
    return;
  }
  sockaddr_storage peer;
  socklen_t size = sizeof peer;
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  // Numeric forms avoid a name lookup, which could block. A host with a colon in it is an IPv6
  // address and gets brackets, to keep it apart from the port.
  if (getpeername(socket->fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&peer), size, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  *name = std::strchr(host, ':') ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
  // Two users of this host both come from its addresses: a peer here is
  // told by its user; one whose user cannot be found (an accepted peer
  // whose socket is already closed among them) counts as its own.
  if (!socket->TcpPeerOnThisHost()) {
    *key = "host " + std::string(host);
    return;
  }
  // Accept does not run PeerAllowed, so an accepted link looks its peer's user up here.
  long uid = tcpPeerUid >= 0 ? tcpPeerUid : socket->TcpPeerUid(accepted_);
  if (uid < 0) return;
  *key = "uid " + std::to_string(uid);
  *name += " (uid " + std::to_string(uid) + ")";
#endif
}

int MoxComSocket::DepWakeFd() { return socket && socket->IsConnected() ? socket->fd : -1; }

bool MoxComSocket::DepConnectAsync(const char* host, int port) {
  // Without a session there are no timers to drive the steps, so the blocking form is used.
  if (!session) return DepConnect(host, port);
  // Stage 1 is the socket's own connect, 2 waits for the peer's version offer, 3 for its
  // handshake, and 0 means no connect is under way.
  connecting_ = 1;
  int state = tcp ? socket->StartConnectTCP(host, port) : socket->StartConnectLocal("mox", port);
  // Negative means failed, 0 still under way and positive already connected; ContinueConnect
  // answers the same way.
  if (state < 0) {
    connecting_ = 0;
    OnError(MOXDIRECT_CONNECT_FAILED,
            socket->untrustedPath ? kPeerNotTrusted : socket->GetErrorDescription());
    return false;
  }
  if (!session->AddTimer(&connectTimer_, std::max(MoxSocket::connectWaitMs, 0), ConnectDeadline, this))
    connectTimer_ = nullptr;
  if (state > 0) return ConnectedNow();
  // A TCP connect reports its end by becoming writable. The local connect is tried again every 10
  // ms from a timer instead.
  bool waiting = tcp ? socket->AddIo(&connectIo_, MOX_IO_WRITE, ConnectIoCallback, this) != 0
                     : session->AddTimer(&retryTimer_, 10, ConnectRetry, this);
  if (!waiting) {
    connectIo_ = retryTimer_ = nullptr;
    socket->FailConnect(EAGAIN);
    return ConnectFailed(socket->GetErrorDescription());
  }
  return true;
}

void MoxComSocket::ConnectIoCallback(void* closure, int, _MoxEventId*) {
  MoxComSocket* link = static_cast<MoxComSocket*>(closure);
  int state = link->socket->ContinueConnect();
  if (state == 0) return;
  if (link->connectIo_) link->socket->RemoveIo(link->connectIo_);
  link->connectIo_ = nullptr;
  if (state < 0)
    link->ConnectFailed(link->socket->GetErrorDescription());
  else
    link->ConnectedNow();
}

void MoxComSocket::ConnectRetry(void* closure, _MoxEventId*) {
  MoxComSocket* link = static_cast<MoxComSocket*>(closure);
  link->retryTimer_ = nullptr;
  int state = link->socket->ContinueConnect();
  if (state == 0) {
    // The timer is set anew for each try; ConnectDeadline puts an end to the tries.
    if (!link->session->AddTimer(&link->retryTimer_, 10, ConnectRetry, link)) link->retryTimer_ = nullptr;
    return;
  }
  if (state < 0)
    link->ConnectFailed(link->socket->GetErrorDescription());
  else
    link->ConnectedNow();
}

void MoxComSocket::ConnectDeadline(void* closure, _MoxEventId*) {
  MoxComSocket* link = static_cast<MoxComSocket*>(closure);
  link->connectTimer_ = nullptr;
  // The stage reached picks the text, so running out of time reads the same as the matching
  // failure in ConnectHandshake.
  if (link->connecting_ == 1) {
    link->socket->FailConnect(ETIMEDOUT);
    link->ConnectFailed(link->socket->GetErrorDescription());
  } else if (link->connecting_ == 2) {
    link->ConnectFailed("Version miss match");
  } else if (link->connecting_ == 3) {
    link->ConnectFailed("Read failed");
  }
}

void MoxComSocket::StopConnectWaits() {
  // connectTimer_ is left running on purpose: ConnectedNow restarts it with the handshake's limit.
  if (retryTimer_ && session) session->RemoveTimer(retryTimer_);
  retryTimer_ = nullptr;
  if (connectIo_) socket->RemoveIo(connectIo_);
  connectIo_ = nullptr;
}

bool MoxComSocket::ConnectedNow() {
  StopConnectWaits();
  if (!PeerAllowed()) return ConnectFailed(kPeerNotTrusted);
  socket->SetBlocking(0);
  // From here the handshake's limit runs.
  int limit = std::max(handshakeWaitMs, 0);
  if (connectTimer_ && !session->ResetTimer(connectTimer_, limit)) connectTimer_ = nullptr;
  // Reached with no timer if there was none before or the reset failed, so a new one is tried.
  if (!connectTimer_ && !session->AddTimer(&connectTimer_, limit, ConnectDeadline, this)) connectTimer_ = nullptr;
  // Set before the read watch is added, since ReadCallback turns to ConnectStep only from stage 2
  // on.
  connecting_ = 2;
  hsIn_.clear();
  hsWant_ = kVersionSize;
  hsDone_ = false;
  if (!socket->AddIo(&readIo_, MOX_IO_READ | MOX_IO_EXCEPT, ReadCallback, this)) {
    readIo_ = nullptr;
    return ConnectFailed("Read failed");
  }
  return true;
}

// The connecting counterpart of AcceptProgress. It reports failures itself through ConnectFailed
// and leaves the link object to its owner, so it needs no result.
void MoxComSocket::ConnectStep() {
  if (hsDone_) return;  // waiting to write the rest of this side's handshake
  for (;;) {
    if (!TakeIn()) {
      ConnectFailed(connecting_ == 2 ? "Version miss match" : "Read failed");
      return;
    }
    if (hsIn_.size() < hsWant_) return;
    if (connecting_ == 2) {
      // The major version is the second word; the first word of the offer is not looked at.
      if (GetU32(hsIn_.data() + 4) != 1) {
        ConnectFailed("Version miss match");
        return;
      }
      major = GetU32(hsIn_.data() + 4);
      minor = ChooseMinor(GetU32(hsIn_.data() + 8));
      char v[kVersionSize];
      PutU32(v, 0);
      PutU32(v + 4, major);
      PutU32(v + 8, 1u << (minor - 1));
      hsOut_.assign(v, kVersionSize);
      if (!PutOut()) {
        ConnectFailed("Write failed");
        return;
      }
      // Tested after the reply is written, so the peer still learns which minor was chosen.
      if (minor == 2) {
        ConnectFailed("Read failed");
        return;
      }
      // A failed write shows up as a failed read.
      std::string hs;
      if (HandshakeBytes(&hs)) {
        hsOut_ += hs;
        // Dropping the unsent bytes lets the reading side decide the outcome. Left in hsOut_, they
        // would keep the link waiting for a write that no watch will resume.
        if (!PutOut()) hsOut_.clear();
      }
      connecting_ = 3;
      hsIn_.clear();
      hsWant_ = minor == 1 ? size_t{kHandshake1Size} : size_t{MOXMSG_HEADER_SIZE};
      continue;
    }
    if (minor != 1 && hsWant_ == MOXMSG_HEADER_SIZE) {
      int32_t rest = MoxMsg::MessageSize(hsIn_.data());
      // The message's total is bounded, not just its rest, so the header size is taken off the
      // 32768 bytes first.
      if (rest < 0 || rest > kAppMsgRoom - static_cast<int32_t>(MOXMSG_HEADER_SIZE)) {
        ConnectFailed("Read failed");
        return;
      }
      if (rest > 0) {
        hsWant_ += static_cast<size_t>(rest);
        continue;
      }
    }
    if (minor != 1 && !TakePeerApp(hsIn_.data(), hsIn_.size())) {
      ConnectFailed("Read failed");
      return;
    }
    hsDone_ = true;
    hsIn_.clear();
    hsWant_ = 0;
    // If output is left, HandshakeWriteCallback calls FinishConnect when the last of it is out.
    if (hsOut_.empty())
      FinishConnect();
    else
      PauseReading();
    return;
  }
}

void MoxComSocket::FinishConnect() {
  if (!readIo_ && !socket->AddIo(&readIo_, MOX_IO_READ | MOX_IO_EXCEPT, ReadCallback, this)) {
    readIo_ = nullptr;
    ConnectFailed("Read failed");
    return;
  }
  StopConnectWaits();
  if (connectTimer_ && session) session->RemoveTimer(connectTimer_);
  connectTimer_ = nullptr;
  // Reset before OnConnect, so that the next readiness goes to FlushInbound.
  connecting_ = 0;
  hsDone_ = false;
  OnConnect(static_cast<unsigned>(socket->recvBufSize), static_cast<unsigned>(socket->sendBufSize));
}

// Leaves the link idle and closed before OnError runs, so an error handler does not meet
// half-finished state. The callers touch nothing of the link afterwards. The result is false so
// that a caller can return it directly.
bool MoxComSocket::ConnectFailed(const char* text) {
  StopConnectWaits();
  if (connectTimer_ && session) session->RemoveTimer(connectTimer_);
  connectTimer_ = nullptr;
  connecting_ = 0;
  hsDone_ = false;
  hsOut_.clear();
  hsIn_.clear();
  // The text may be the socket's error description: closing leaves it.
  DepClose();
  OnError(MOXDIRECT_CONNECT_FAILED, text);
  return false;
}

// --- handshake pieces ---------------------------------------------------------------

uint32_t MoxComSocket::ChooseMinor(uint32_t mask) {
  // Picks the highest minor both sides offer. A peer's mask of 29 (binary 11101) against 13 leaves
  // 13, whose top bit is 3, giving minor 4.
  uint32_t common = mask & static_cast<uint32_t>(minorVersions);
  // With nothing in common minor 1 is assumed. This also guarantees the search below a set bit to
  // stop at.
  if (common == 0) return 1;
  uint32_t k = 31;
  while (!(common & (1u << k))) --k;
  return k + 1;
}

bool MoxComSocket::ReadExact(char* buf, int n, int64_t deadlineMs) {
  int got = 0;
  while (got < n) {
    if (!socket->IsConnected() || !WaitFor(socket->fd, POLLIN, deadlineMs)) return false;
    // A result of 0 is no error: the socket does not block and may have nothing after all, so the
    // loop waits again within the same deadline.
    int r = socket->Receive(buf + got, n - got);
    if (r < 0) return false;
    got += r;
  }
  return true;
}

bool MoxComSocket::WriteExact(const char* buf, int n, int64_t deadlineMs) {
  int put = 0;
  while (put < n) {
    if (!socket->IsConnected() || !WaitFor(socket->fd, POLLOUT, deadlineMs)) return false;
    // Send may take only part of the bytes; the rest waits for the next time the socket is
    // writable.
    int r = socket->Send(buf + put, n - put);
    if (r < 0) return false;
    put += r;
  }
  return true;
}

bool MoxComSocket::WriteVersion(uint32_t versionMajor, uint32_t mask, int64_t deadlineMs) {
  char v[kVersionSize];
  PutU32(v, 0);
  PutU32(v + 4, versionMajor);
  PutU32(v + 8, mask);
  return WriteExact(v, kVersionSize, deadlineMs);
}

bool MoxComSocket::HandshakeBytes(std::string* out) {
  // Minor 1 has a fixed 64-byte form: 2 at offset 0, 32768 at offsets 16 and 20, zeros elsewhere.
  // From minor 3 on it is a packed application message instead.
  if (minor == 1) {
    char h[kHandshake1Size];
    std::memset(h, 0, sizeof h);
    PutU32(h, 2);
    PutU32(h + 16, 32768);
    PutU32(h + 20, 32768);
    out->assign(h, kHandshake1Size);
    return true;
  }
  if (minor < 3) return false;
  MoxMsg msg(nullptr, 0, MOXMSG_GROWABLE);
  // Without an application the message stays empty, but it is still packed and sent, because the
  // peer waits for one.
  if (MoxApplication* app = session ? session->GetApp() : nullptr) app->CopyToMsg(&msg);
  char* packed = msg.Packed();
  uint32_t size = msg.PackSize();
  // The same bound that the reader applies, so a peer running this code would not be sent a
  // message it refuses.
  if (!packed || size > kAppMsgRoom) return false;
  out->assign(packed, size);
  return true;
}

bool MoxComSocket::WriteHandshake(int64_t deadlineMs) {
  std::string hs;
  return HandshakeBytes(&hs) && WriteExact(hs.data(), static_cast<int>(hs.size()), deadlineMs);
}

bool MoxComSocket::TakePeerApp(const char* buf, size_t n) {
  MoxMsg msg(nullptr, 0, MOXMSG_GROWABLE);
  // UnPack takes a pointer to non-const, hence the cast. A message that does not unpack leaves
  // peerApp as it was.
  if (msg.UnPack(const_cast<char*>(buf), static_cast<uint32_t>(n)).code != 0) return false;
  peerApp.CopyFromMsg(&msg);
  return true;
}

bool MoxComSocket::ReadHandshake(int64_t deadlineMs) {
  if (minor == 1) {
    char h[kHandshake1Size];
    // The 64 bytes are read only to clear them from the stream; their contents are not examined.
    return ReadExact(h, kHandshake1Size, deadlineMs);
  }
  if (minor < 3) return false;
  std::unique_ptr<char[]> room(new char[kAppMsgRoom]);
  char* buf = room.get();
  if (!ReadExact(buf, MOXMSG_HEADER_SIZE, deadlineMs)) return false;
  int32_t rest = MoxMsg::MessageSize(buf);
  // The message must fit the room it is read into.
  if (rest < 0 || rest > kAppMsgRoom - static_cast<int32_t>(MOXMSG_HEADER_SIZE)) return false;
  if (rest > 0 && !ReadExact(buf + MOXMSG_HEADER_SIZE, rest, deadlineMs)) return false;
  return TakePeerApp(buf, static_cast<size_t>(MOXMSG_HEADER_SIZE + rest));
}

// --- transport --------------------------------------------------------------------

int MoxComSocket::DepRead(char* buf, unsigned size, MoxComIOError* err) {
  // The cap keeps the size within int; a larger request simply gets a shorter read, and the caller
  // must go by the count returned.
  int n = socket->Receive(buf, static_cast<int>(std::min(size, 1u << 30)));
  // A lost connection is passed back through err for the caller to handle. Other failures are
  // reported here through OnError and leave err unchanged.
  if (n < 0) {
    if (socket->errorKind == MOX_SOCK_DISCONNECTED)
      *err = MOXCOM_IO_LOST;
    else
      OnError(MOXDIRECT_IO_ERROR, socket->GetErrorDescription());
  }
  return n;
}

// Like DepRead, with the same split of errors, but the bytes stay in the socket for a later read.
int MoxComSocket::DepPeek(char* buf, unsigned size, MoxComIOError* err) {
  int n = socket->Peek(buf, static_cast<int>(std::min(size, 1u << 30)));
  if (n < 0) {
    if (socket->errorKind == MOX_SOCK_DISCONNECTED)
      *err = MOXCOM_IO_LOST;
    else
      OnError(MOXDIRECT_IO_ERROR, socket->GetErrorDescription());
  }
  return n;
}

int MoxComSocket::DepWrite(const char* buf, unsigned len, MoxComIOError* err) {
  // May send less than len; the caller keeps what is left over.
  int n = socket->Send(buf, static_cast<int>(std::min(len, 1u << 30)));
  if (n < 0) {
    if (socket->errorKind == MOX_SOCK_DISCONNECTED)
      *err = MOXCOM_IO_LOST;
    else
      OnError(MOXDIRECT_IO_ERROR, socket->GetErrorDescription());
  }
  return n;
}

void MoxComSocket::DepSetWriteWakeup(bool on) {
  if (on) {
    // Asking twice keeps the one watch already there.
    if (writeIo || !socket->IsConnected()) return;
    if (!socket->AddIo(&writeIo, MOX_IO_WRITE, WriteCallback, this)) {
      writeIo = nullptr;
      OnError(MOXDIRECT_IO_ERROR, socket->GetErrorDescription());
    }
    return;
  }
  if (writeIo) {
    socket->RemoveIo(writeIo);
    writeIo = nullptr;
  }
}

// Returns the number of header bytes, or 0 when too few have arrived to decide. In the short form
// the bytes 00 00 00 0A 03 give length 10 and type 3.
int MoxComSocket::DepGetHeader(const char* buf, int avail, unsigned* len, MoxComMsgType* type) {
  if (!FormA()) {
    if (avail < kFormBSize) return 0;
    *len = GetU32(buf);
    *type = static_cast<MoxComMsgType>(static_cast<unsigned char>(buf[4]));
    return kFormBSize;
  }
  // Sixteen bytes are enough to tell a control message by its non-zero word at offset 10. Waiting
  // for all 44 could stall on a control message that is shorter than that.
  if (avail < kControlSize) return 0;
  if (GetU16(buf + 10) != 0) {
    *len = GetU32(buf);
    *type = MOXCOM_CONTROL;
    return kControlSize;
  }
  if (avail < kFormASize) return 0;
  *len = GetU32(buf + 16);
  *type = static_cast<MoxComMsgType>(static_cast<int32_t>(GetU32(buf + 20)));
  return kFormASize;
}

int MoxComSocket::DepPutHeader(char* buf, int space, unsigned len, MoxComMsgType type) {
  if (!FormA()) {
    if (space < kFormBSize) return 0;
    PutU32(buf, len);
    buf[4] = static_cast<char>(type);
    return kFormBSize;
  }
  if (space < kFormASize) return 0;
  // Zeroing also clears the word at offset 10, which DepGetHeader would otherwise take as the mark
  // of a control message.
  std::memset(buf, 0, kFormASize);
  // The first two words count everything after the first 16 bytes: the other 28 header bytes and
  // the body. A body of 100 puts 128 at offsets 0 and 4, and 100 at offset 16.
  PutU32(buf, len + 28);
  PutU32(buf + 4, len + 28);
  PutU16(buf + 12, 1);
  PutU16(buf + 14, 1);
  PutU32(buf + 16, len);
  PutU32(buf + 20, static_cast<uint32_t>(type));
  return kFormASize;
}

// Waits once and handles what is ready. False means the link is gone; true says only that the
// caller may go on, even if nothing happened.
bool MoxComSocket::DepProcessBlock() {
  if (!socket->IsConnected()) return false;
  bool writing = outUsed != 0 || outbound.count != 0;
  // A wait that holds as much as it may reads nothing: the socket is not
  // watched for input then (its readiness, or its hang-up, would come back
  // at every pass), only for the room to write.
  bool held = ReadingHeld();
  // poll ignores a negative descriptor, so with input held and nothing to write this is a plain
  // sleep.
  pollfd p = {held && !writing ? -1 : socket->fd, static_cast<short>(held ? 0 : POLLIN | POLLPRI), 0};
  if (writing) p.events = static_cast<short>(p.events | POLLOUT);
  int r = poll(&p, 1, BlockWaitMs());
  if (r <= 0) return true;  // time up or interrupted: the caller looks at the clock
  // poll reports these conditions even when they were not asked for. They also persist, so the
  // rest of the wait is slept out to keep the caller from spinning.
  if (held && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
    // Not read now: the hang-up is found once the wait has ended, which
    // is when its time is up unless the write finds it first.
    if (!FlushOutbound()) return false;
    (void)poll(nullptr, 0, BlockWaitMs());
    return true;
  }
  // Hang-ups and errors go through the read path, which can take bytes that are still waiting and
  // then meets the reason. Input comes first, and output is skipped if reading ends the link.
  if (p.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR | POLLNVAL)) {
    if (!FlushInbound()) return false;
  }
  if (p.revents & POLLOUT) return FlushOutbound();
  return true;
}

void MoxComSocket::DepClose() {
  // The socket object stays and is freed by the destructor. The ids are cleared so that later code
  // does not remove or reuse a watch from before the close; timers are not touched here.
  if (socket) socket->Close();
  writeIo = nullptr;
  readIo_ = nullptr;
  hsWriteIo_ = nullptr;
  connectIo_ = nullptr;
}
