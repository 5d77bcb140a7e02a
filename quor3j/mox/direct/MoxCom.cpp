#include "mox/direct/MoxCom.h"
#include "mox/direct/MoxCom_int.h"

#include <time.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/session/MoxSession.h"
#include "mox/session/MoxSocket.h"

uint32_t MoxCom::maxFrameLen = 16u * 1024u * 1024u;
size_t MoxCom::maxPartialBytes = 64u * 1024u * 1024u;
size_t MoxCom::maxWaitHeldBytes = 16u * 1024u * 1024u;
int MoxCom::syncWaitMs = 30000;
uint32_t MoxCom::defaultOutLimit = 100000;
uint32_t MoxCom::defaultOutByteLimit = 16u * 1024u * 1024u;

namespace {
void (*waitFullForTest)(MoxCom* link) = nullptr;
}  // namespace

void moxcom_SetWaitFullForTest(void (*full)(MoxCom* link)) { waitFullForTest = full; }
int MoxCom::failAllocation = 0;

namespace {

enum { kSpareIn = 200, kMinChunk = 1024, kHeaderSize = 5 };

// First room of a body that does not come whole with its header.
const uint32_t kFirstRoom = 4096;

const char kFrameMemoryText[] = "Frame memory limit";

// The links holding incomplete inbound frames, and what they hold in all.
// Links of one session run on its thread; sessions may run on several.
struct Partials {
  std::mutex lock;
  std::vector<MoxCom*> links;
  size_t bytes = 0;
  std::atomic<uint64_t> closed{0};
};

Partials& PartialTable() {
  static Partials* table = new Partials;  // kept to the end of the process
  return *table;
}

void PutU32(char* at, uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

uint32_t GetU32(const char* at) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// A descriptor of a link's own for another thread to wake its loop with
// (-1 when there is none).
int DupWakeFd(int fd) {
#ifdef _WIN32
  (void)fd;
  return -1;
#else
  return fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
#endif
}

void CloseWakeFd(int fd) {
#ifndef _WIN32
  if (fd >= 0) close(fd);
#else
  (void)fd;
#endif
}

// Ends the reading side of the socket: the loop of its link finds it ready.
void WakeAndClose(int fd) {
#ifndef _WIN32
  if (fd >= 0) shutdown(fd, SHUT_RD);
#endif
  CloseWakeFd(fd);
}

}  // namespace

// --- message items ------------------------------------------------------------

void* _MoxComMsg::operator new(size_t size, uint32_t body) noexcept { return std::malloc(size + body); }

void _MoxComMsg::operator delete(void* p) { std::free(p); }

void _MoxComMsg::operator delete(void* p, uint32_t) { std::free(p); }

_MoxComMsg* _MoxComMsg::Create(uint32_t length, MoxComMsgType type) { return Create(length, type, length); }

_MoxComMsg* _MoxComMsg::Create(uint32_t length, MoxComMsgType type, uint32_t room) {
  if (MoxCom::failAllocation > 0 && --MoxCom::failAllocation == 0) return nullptr;
  room = std::min(room, length);
  _MoxComMsg* m = new (room) _MoxComMsg;
  if (!m) return nullptr;
  m->type = type;
  m->length = length;
  m->room = room;
  return m;
}

// --- life cycle -----------------------------------------------------------------

MoxCom::MoxCom(MoxSession* s) : session(s), peerApp(0, nullptr, nullptr) {}

MoxCom::~MoxCom() {
  for (Guard* g = guards_; g; g = g->outer) g->dead = true;
  guards_ = nullptr;
  ReleasePartial();
  if (owner) {
    MoxComOwner* o = owner;
    owner = nullptr;
    o->CloseFromCom();
  }
  if (session) {
    if (readTimer) session->RemoveTimer(readTimer);
    if (writeTimer) session->RemoveTimer(writeTimer);
    if (replyTimer_) session->RemoveTimer(replyTimer_);
    if (drainTimer_) session->RemoveTimer(drainTimer_);
  }
  readTimer = writeTimer = replyTimer_ = drainTimer_ = nullptr;
  std::free(inBuf);
  std::free(outBuf);
  inBuf = outBuf = nullptr;
  delete sync;
  sync = nullptr;
}

int64_t MoxCom::NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int MoxCom::BlockWaitMs() const {
  if (blockUntilMs_ == 0) return -1;
  int64_t left = blockUntilMs_ - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool MoxCom::PeerTrusted(MoxSocket* socket) {
#ifdef _WIN32
  (void)socket;  // no local sockets: no peer's user to compare
  return false;
#else
  long uid = socket ? socket->PeerUid() : -1;
  return uid == 0 || (uid >= 0 && static_cast<uid_t>(uid) == geteuid());
#endif
}

// --- the base transport operations -----------------------------------------------

void MoxCom::DepSetWriteWakeup(bool) {}

int MoxCom::DepGetHeader(const char* buf, int avail, unsigned* len, MoxComMsgType* type) {
  if (avail < kHeaderSize) return 0;
  *len = GetU32(buf);
  *type = static_cast<MoxComMsgType>(static_cast<unsigned char>(buf[4]));
  return kHeaderSize;
}

int MoxCom::DepPutHeader(char* buf, int space, unsigned len, MoxComMsgType type) {
  if (space < kHeaderSize) return 0;
  PutU32(buf, len);
  buf[4] = static_cast<char>(type);
  return kHeaderSize;
}

// --- owner side ---------------------------------------------------------------------

bool MoxCom::RegisterServer(MoxComOwner* o, int port) {
  owner = o;
  return DepRegister(port);
}

bool MoxCom::ConnectToServer(MoxComOwner* o, const char* host, int port) {
  owner = o;
  return DepConnect(host, port);
}

bool MoxCom::ConnectToServerAsync(MoxComOwner* o, const char* host, int port) {
  owner = o;
  return DepConnectAsync(host, port);
}

bool MoxCom::DepConnectAsync(const char* host, int port) { return DepConnect(host, port); }

bool MoxCom::OnAccept(MoxCom* listener) {
  session = listener->session;
  if (listener->owner) owner = listener->owner->NewClientFromCom(this);
  return owner != nullptr;
}

void MoxCom::OnConnect(unsigned recvSize, unsigned sendSize) {
  readChunk = static_cast<int32_t>(std::max(std::min(recvSize, 1u << 30), unsigned{kMinChunk}));
  blockSize = std::max(std::min(sendSize, 1u << 28), unsigned{kMinChunk});
  std::free(inBuf);
  std::free(outBuf);
  inBuf = static_cast<char*>(std::malloc(static_cast<size_t>(readChunk) + kSpareIn));
  outSize = 4 * blockSize;
  outBuf = static_cast<char*>(std::calloc(outSize, 1));
  inPos = inBuf;
  inCount = 0;
  outUsed = 0;
  pending = 0;
  written_ = 0;
  EndDrainWatch();
  if (!inBuf || !outBuf) {
    // Without buffers the link cannot move anything: it counts as lost.
    std::free(inBuf);
    std::free(outBuf);
    inBuf = outBuf = inPos = nullptr;
    outSize = 0;
    DepClose();
    ConnectionLost();
    return;
  }
  if (owner) owner->ConnectFromCom();
}

void MoxCom::OnError(MoxDirectError err, const char* text) {
  if (!text) text = "";
  if (sync) {
    sync->error = err;
    std::snprintf(sync->text, sizeof sync->text, "%s", text);
    return;
  }
  if (owner) owner->ErrorFromCom(err, text);
}

void MoxCom::ConnectionLost() {
  if (lost_) return;
  lost_ = true;
  // An incomplete frame can never be finished now.
  DropPartial();
  pendingReplies_.clear();
  if (replyTimer_ && session) session->RemoveTimer(replyTimer_);
  replyTimer_ = nullptr;
  EndDrainWatch();
  OnError(MOXDIRECT_CONNECTION_LOST, "Connection lost");
}

void MoxCom::CloseConnection() {
  DepClose();
  // Nothing more comes for an incomplete frame.
  DropPartial();
  if (session) {
    if (readTimer) session->RemoveTimer(readTimer);
    if (writeTimer) session->RemoveTimer(writeTimer);
  }
  readTimer = writeTimer = nullptr;
  EndDrainWatch();
}

// --- timers -----------------------------------------------------------------------

void MoxCom::ReadTimer(void* link, _MoxEventId*) {
  MoxCom* c = static_cast<MoxCom*>(link);
  c->readTimer = nullptr;
  c->FlushInbound();
}

void MoxCom::WriteTimer(void* link, _MoxEventId*) {
  MoxCom* c = static_cast<MoxCom*>(link);
  c->writeTimer = nullptr;
  c->FlushOutbound();
}

void MoxCom::ArmReadTimer() {
  if (readTimer || !session) return;
  if (!session->AddTimer(&readTimer, 1, ReadTimer, this)) readTimer = nullptr;
}

// --- inbound ------------------------------------------------------------------------

bool MoxCom::ReadHeader(unsigned* len, MoxComMsgType* type) {
  int n = DepGetHeader(inPos, inCount, len, type);
  if (n <= 0 || n > inCount) return false;
  inPos += n;
  inCount -= n;
  return true;
}

bool MoxCom::FrameRefused(bool limited, const Guard* guard) {
  // A length no peer of ours sends, or a frame the memory limit refuses:
  // the stream cannot be followed.
  inCount = 0;
  inPos = inBuf;
  // A link closed from another thread for room was counted there.
  if (limited && !doomed_.exchange(false)) NotePartialClose(this, PartialHeld());
  OnError(MOXDIRECT_IO_ERROR, limited ? kFrameMemoryText : "Frame too long");
  if (guard->dead) return false;
  DropPartial();
  DepClose();
  return true;
}

bool MoxCom::FlushInbound() {
  if (!inBuf) return IsConnected();
  Guard guard(this);
  MoxComIOError err = MOXCOM_IO_OK;
  bool broken = false;
  if (doomed_.exchange(false)) {
    // Closed for another link's frame from another thread: its frame goes
    // here, on the thread that reads it.
    DropPartial();
    DepClose();
    closedForRoom_ = !lost_;
  }
  if (closedForRoom_) {
    // Closed for another link's frame: the error, then the loss.
    closedForRoom_ = false;
    OnError(MOXDIRECT_IO_ERROR, kFrameMemoryText);
    if (guard.dead) return false;
    ConnectionLost();
    return false;
  }

  // 1. Read after the bytes held at the start of the buffer; nothing while
  // a wait holds as much as it may (the peer is held back by the transport).
  const bool heldBefore = ReadingHeld();
  inPos = inBuf;
  moreToRead_ = false;
  // Bytes a wait left unread may still be in the buffer: the read fills it
  // no further than its size.
  int room = std::min(readChunk, readChunk + int32_t{kSpareIn} - inCount);
  if (!ReadingHeld() && room > 0) {
    int n = DepRead(inBuf + inCount, static_cast<unsigned>(room), &err);
    if (guard.dead) return false;
    if (n > 0) inCount += std::min(n, room);
  }

  // 2. Finish the body of the last item; its memory grows with what comes.
  _MoxComMsg* last = static_cast<_MoxComMsg*>(inbound.last);
  if (last && last->flag && inCount > 0) {
    uint32_t c = std::min(last->length - last->done, static_cast<uint32_t>(inCount));
    bool limited = false;
    if (last->done + c > last->room) last = GrowPartial(last, last->done + c, &limited);
    if (!last) {
      if (!FrameRefused(limited, &guard)) return false;
      broken = true;
    } else {
      std::memcpy(last->Body() + last->done, inPos, c);
      last->done += c;
      inPos += c;
      inCount -= static_cast<int32_t>(c);
      if (last->done == last->length) {
        last->flag = 0;
        inHeld_ += ItemBytes(last);
        ReleasePartial();
      }
    }
  }

  // 3. Whole headers and the bodies behind them.
  // A wait takes no more once it holds as much as it may: the rest stays in
  // the buffer until the wait has ended.
  while (!broken && inCount > 0 && !ReadingHeld()) {
    unsigned len = 0;
    MoxComMsgType type = MOXCOM_MSG;
    if (!ReadHeader(&len, &type)) {
      std::memmove(inBuf, inPos, static_cast<size_t>(inCount));
      inPos = inBuf;
      break;
    }
    uint32_t c = std::min(len, static_cast<uint32_t>(inCount));
    _MoxComMsg* m = nullptr;
    bool limited = false;
    if (len <= maxFrameLen) {
      if (c == len) {
        m = _MoxComMsg::Create(len, type);
      } else {
        // A body still coming holds what has come, not what was announced.
        uint32_t room = std::min(len, std::max(c, kFirstRoom));
        if (!ReservePartial(room)) {
          limited = true;
        } else if (!(m = _MoxComMsg::Create(len, type, room))) {
          ReleasePartial();
        }
      }
    }
    if (!m) {
      if (!FrameRefused(limited, &guard)) return false;
      broken = true;
      break;
    }
    if (c) std::memcpy(m->Body(), inPos, c);
    m->done = c;
    m->flag = c < len ? 1 : 0;
    inPos += c;
    inCount -= static_cast<int32_t>(c);
    if (!m->flag) inHeld_ += ItemBytes(m);
    inbound.AppendEnd(m);
  }
  if (inCount > 0 && inPos != inBuf) std::memmove(inBuf, inPos, static_cast<size_t>(inCount));
  inPos = inBuf;
  if (waitFullForTest && !heldBefore && ReadingHeld() && blockUntilMs_ != 0) {
    waitFullForTest(this);
    if (guard.dead) return false;
    blockUntilMs_ = NowMs() + std::max(syncWaitMs, 0);
    if (blockUntilMs_ == 0) blockUntilMs_ = 1;
  }

  // 4. Deliver, or pick the reply of a waiting exchange.
  if (deliver) {
    _MoxComMsg* m;
    while ((m = static_cast<_MoxComMsg*>(inbound.first)) && !m->flag) {
      inbound.RemoveItem(m);
      inHeld_ -= ItemBytes(m);
      bool stale = m->type == MOXCOM_SYNC_REPLY && staleReplies_ > 0;
      if (stale) --staleReplies_;
      if (m->type == MOXCOM_SYNC_REPLY && !stale && !pendingReplies_.empty()) {
        PendingReply p = pendingReplies_.front();
        pendingReplies_.pop_front();
        if (pendingReplies_.empty() && replyTimer_ && session) {
          session->RemoveTimer(replyTimer_);
          replyTimer_ = nullptr;
        }
        p.fn(p.closure, m->Body(), m->length);
        delete m;
        if (guard.dead) return false;
        if (!deliver) break;
        continue;
      }
      if (owner && m->type != MOXCOM_CONTROL && !stale) {
        owner->OnReceive(m->Body(), m->length,
                         reinterpret_cast<void*>(static_cast<intptr_t>(m->type == MOXCOM_SYNC_REQUEST ? 2 : 0)));
      }
      delete m;
      if (guard.dead) return false;
      if (!deliver) break;
    }
  } else if (sync && !sync->reply) {
    // Replies still owed to earlier requests of QueueRequest come first;
    // they stay queued for their callbacks.
    size_t owed = pendingReplies_.size();
    for (MoxListItem* i = inbound.first; i;) {
      _MoxComMsg* m = static_cast<_MoxComMsg*>(i);
      i = i->next;
      if (m->flag || m->type != sync->expectedType) continue;
      if (m->type == MOXCOM_SYNC_REPLY && staleReplies_ > 0) {
        // The answer to an exchange that gave up waiting.
        inbound.RemoveItem(m);
        inHeld_ -= ItemBytes(m);
        --staleReplies_;
        delete m;
        continue;
      }
      if (m->type == MOXCOM_SYNC_REPLY && owed > 0) {
        --owed;
        continue;
      }
      inbound.RemoveItem(m);
      inHeld_ -= ItemBytes(m);
      sync->reply = m;
      break;
    }
  }

  // 5. A lost connection.
  if (err == MOXCOM_IO_LOST || broken) {
    ConnectionLost();
    return false;
  }
  if (lost_) return false;

  // 6. Complete messages still held, and messages the read had no room
  // for, are taken up from a timer.
  if (!readTimer) {
    _MoxComMsg* first = static_cast<_MoxComMsg*>(inbound.first);
    if (inbound.count > 1 || (first && !first->flag) || moreToRead_) ArmReadTimer();
  }
  return true;
}

// --- incomplete inbound frames --------------------------------------------------------

size_t MoxCom::PartialBytes() {
  Partials& t = PartialTable();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.bytes;
}

uint64_t MoxCom::PartialsClosed() { return PartialTable().closed.load(); }

uint32_t MoxCom::PartialHeld() const {
  Partials& t = PartialTable();
  std::lock_guard<std::mutex> hold(t.lock);
  return partialHeld_;
}

void MoxCom::NotePartialClose(MoxCom* link, uint32_t held) {
  Partials& t = PartialTable();
  uint64_t n = ++t.closed;
  // Traced at the 1st, 2nd, 4th, 8th ... closing.
  if ((n & (n - 1)) == 0)
    MoxOutput.Err("MOX API:  %s, peer %s: incomplete frames hold the most memory allowed (%llu bytes), "
                  "%u of them this link's: link closed (%llu so far)\n",
                  link->description_.c_str(), link->peerName_.c_str(),
                  static_cast<unsigned long long>(maxPartialBytes), static_cast<unsigned>(held),
                  static_cast<unsigned long long>(n));
}

void MoxCom::IdentifyPeer() {
  if (!peerKey_.empty()) return;
  DepPeerIdentity(&peerKey_, &peerName_);
  // Taken here, on the link's own thread: a trace made on another thread
  // (which closes it for room) calls nothing of a link that may be in the
  // middle of its destruction.
  description_ = GetDescription();
  char own[40];
  std::snprintf(own, sizeof own, "link %p", static_cast<void*>(this));
  // A peer that cannot be told apart from others is charged as one of its own.
  if (peerKey_.empty()) peerKey_ = own;
  if (peerName_.empty()) peerName_ = "unknown";
}

void MoxCom::DepPeerIdentity(std::string*, std::string*) {}

int MoxCom::DepWakeFd() { return -1; }

bool MoxCom::ReservePartial(uint32_t n) {
  Partials& t = PartialTable();
  // Who holds the bytes is looked up once, when the link first holds part
  // of a frame.
  IdentifyPeer();
  for (;;) {
    MoxCom* victim = nullptr;
    uint32_t victimHeld = 0;
    {
      std::lock_guard<std::mutex> hold(t.lock);
      // Closed for another link's frame from another thread: nothing more.
      if (doomed_.load()) break;
      size_t limit = maxPartialBytes;
      if (limit == 0 || t.bytes + n <= limit) {
        if (partialHeld_ == 0 && n > 0) {
          t.links.push_back(this);
          // Another thread that closes this link for room wakes its loop
          // through a descriptor of its own (the link's may be closed and
          // reused meanwhile).
          wakeFd_ = DupWakeFd(DepWakeFd());
        }
        partialHeld_ += n;
        t.bytes += n;
        return true;
      }
      size_t mine = size_t{partialHeld_} + n;
      if (mine > limit) break;
      // The bound is charged to whoever holds the bytes: the peer holding
      // most in all gives back first, its largest link first; a peer never
      // loses a link to one that holds more, and a tie goes against the
      // asking link's peer. This link counts with what it asks for.
      std::unordered_map<std::string, size_t> totals;
      for (MoxCom* l : t.links)
        if (l != this) totals[l->peerKey_] += l->partialHeld_;
      totals[peerKey_] += mine;
      const std::string* top = &peerKey_;
      size_t topTotal = totals[peerKey_];
      for (const auto& kv : totals) {
        if (kv.second > topTotal) {
          top = &kv.first;
          topTotal = kv.second;
        }
      }
      size_t most = *top == peerKey_ ? mine : 0;
      for (MoxCom* l : t.links) {
        if (l != this && l->peerKey_ == *top && l->partialHeld_ > most) {
          victim = l;
          most = l->partialHeld_;
        }
      }
      if (!victim) break;
      victimHeld = victim->partialHeld_;
      if (victim->session != session) {
        // A link of another thread is closed from its own loop: its charge
        // is given back now, and its loop is woken to close it.
        NotePartialClose(victim, victimHeld);
        victim->Unlist(&t);
        victim->doomed_.store(true);
        WakeAndClose(victim->wakeFd_);
        victim->wakeFd_ = -1;
        continue;
      }
    }
    victim->CloseForRoom(victimHeld);
  }
  return false;
}

void MoxCom::Unlist(void* table) {
  Partials& t = *static_cast<Partials*>(table);
  t.bytes -= partialHeld_;
  partialHeld_ = 0;
  auto at = std::find(t.links.begin(), t.links.end(), this);
  if (at != t.links.end()) t.links.erase(at);
}

void MoxCom::ReleasePartial() {
  Partials& t = PartialTable();
  std::lock_guard<std::mutex> hold(t.lock);
  if (partialHeld_ != 0) Unlist(&t);
  CloseWakeFd(wakeFd_);
  wakeFd_ = -1;
}

void MoxCom::DropPartial() {
  _MoxComMsg* last = static_cast<_MoxComMsg*>(inbound.last);
  if (last && last->flag) inbound.DeleteItem(last);
  ReleasePartial();
}

_MoxComMsg* MoxCom::GrowPartial(_MoxComMsg* m, uint32_t need, bool* limited) {
  // Doubling keeps the copies few; never past the announced length.
  uint32_t room = std::min(m->length, std::max(need, m->room > m->length / 2 ? m->length : 2 * m->room));
  if (!ReservePartial(room - m->room)) {
    *limited = true;
    return nullptr;
  }
  _MoxComMsg* grown = _MoxComMsg::Create(m->length, m->type, room);
  if (!grown) {
    *limited = false;
    return nullptr;
  }
  grown->flag = m->flag;
  grown->done = m->done;
  if (m->done) std::memcpy(grown->Body(), m->Body(), m->done);
  inbound.DeleteItem(m);
  inbound.AppendEnd(grown);
  return grown;
}

void MoxCom::CloseForRoom(uint32_t held) {
  NotePartialClose(this, held);
  DropPartial();
  DepClose();
  if (lost_) return;
  closedForRoom_ = true;
  // The loss reaches the owner from the loop, not from inside the link
  // that needed the room.
  ArmReadTimer();
}

// --- outbound -----------------------------------------------------------------------

bool MoxCom::WriteHeader(unsigned len, MoxComMsgType type) {
  if (!outBuf || outUsed >= outSize) return false;
  int n = DepPutHeader(outBuf + outUsed, static_cast<int>(outSize - outUsed), len, type);
  if (n <= 0) return false;
  outUsed += static_cast<uint32_t>(n);
  return true;
}

bool MoxCom::RunFlush() {
  pending = 0;
  if (!outBuf) return false;
  if (outUsed == 0 && outbound.count == 0) {
    DepSetWriteWakeup(false);
    return !lost_;
  }
  Guard guard(this);
  for (;;) {
    // Fill.
    while (outUsed < blockSize && outbound.first) {
      _MoxComMsg* m = static_cast<_MoxComMsg*>(outbound.first);
      if (!m->flag) {
        if (!WriteHeader(m->length, m->type)) break;
        m->flag = 1;
      }
      uint32_t c = std::min(m->length - m->done, outSize - outUsed);
      if (c) std::memcpy(outBuf + outUsed, m->Body() + m->done, c);
      m->done += c;
      outUsed += c;
      if (m->done < m->length) break;
      outBytes_ -= ItemBytes(m);
      outbound.DeleteItem(m);
      // The last message a drain watch waits for is in the buffer now.
      if (drainItems_ > 0 && --drainItems_ == 0) drainTarget_ = written_ + outUsed;
    }
    if (outUsed == 0) break;

    // Write.
    uint32_t w = std::min(outUsed, blockSize);
    MoxComIOError err = MOXCOM_IO_OK;
    int n = DepWrite(outBuf, w, &err);
    if (guard.dead) return false;
    if (n > 0) {
      uint32_t moved = std::min(static_cast<uint32_t>(n), outUsed);
      std::memmove(outBuf, outBuf + moved, outUsed - moved);
      outUsed -= moved;
      written_ += moved;
      if (drainFn_ && !drainDue_ && Drained()) {
        // Told from the loop, not from inside whatever queued the bytes.
        drainDue_ = true;
        ArmDrainTimer(0);
      }
    } else if (err == MOXCOM_IO_LOST) {
      ConnectionLost();
      return false;
    }
    if (n < static_cast<int>(w)) {
      if (outUsed > 0) {
        DepSetWriteWakeup(true);
        return true;
      }
      break;
    }
    if (outUsed == 0 && outbound.count == 0) break;
  }
  DepSetWriteWakeup(outbound.count != 0);
  return true;
}

bool MoxCom::FlushOutbound() { return RunFlush(); }

bool MoxCom::OutQueueFull() const {
  return (outLimit != 0 && static_cast<uint32_t>(outbound.count) >= outLimit) ||
         (outByteLimit != 0 && outBytes_ >= outByteLimit);
}

bool MoxCom::AppendOutbound(_MoxComMsg* m) {
  bool wasFull = OutQueueFull();
  outbound.AppendEnd(m);
  outBytes_ += ItemBytes(m);
  // Raised by the message that fills the queue, which stays queued; one
  // sent past a full queue (force) raises nothing more.
  if (wasFull || !OutQueueFull()) return true;
  Guard guard(this);
  OnError(MOXDIRECT_QUEUE_FULL, "Link queue full");
  return !guard.dead;
}

bool MoxCom::QueueOutbound(const char* data, unsigned len, MoxComMsgType type, bool force) {
  if (!outBuf || lost_) return false;
  if (maxMsgLen != 0 && len > maxMsgLen) {
    if (tooLongText) MoxOutput.Err("%s", tooLongText);
    return false;
  }
  if (len && !data) return false;
  Guard guard(this);

  bool queued = false;
  if (outbound.count == 0 && outUsed < outSize) {
    uint32_t before = outUsed;
    if (WriteHeader(len, type)) {
      uint32_t c = std::min(len, outSize - outUsed);
      // The rest waits as an item whose header is already out; without the
      // memory for it nothing of the message is kept, header included, so
      // the stream keeps its framing.
      _MoxComMsg* rest = nullptr;
      if (c < len && !(rest = _MoxComMsg::Create(len - c, type))) {
        outUsed = before;
        return false;
      }
      if (c) std::memcpy(outBuf + outUsed, data, c);
      outUsed += c;
      pending += outUsed - before;
      if (rest) {
        std::memcpy(rest->Body(), data + c, len - c);
        rest->flag = 1;
        if (!AppendOutbound(rest)) return false;
      }
      queued = true;
    }
  }
  if (!queued) {
    if (!force && OutQueueFull()) return false;
    _MoxComMsg* m = _MoxComMsg::Create(len, type);
    if (!m) return false;
    if (len) std::memcpy(m->Body(), data, len);
    if (!AppendOutbound(m)) return false;
  }

  if (pending >= blockSize) return RunFlush();
  if (!writeTimer) {
    if (session && session->GetLoopDepth() > 0) {
      if (session->AddTimer(&writeTimer, 0, WriteTimer, this)) return true;
      writeTimer = nullptr;
    }
    return RunFlush();
  }
  return true;
}

void MoxCom::FlushOutQueue(bool wait) {
  if (outUsed == 0 && outbound.count == 0) return;
  Guard guard(this);
  bool alive = RunFlush();
  if (guard.dead || !alive || !wait) return;
  uint8_t wasDelivering = deliver;
  deliver = 0;
  int64_t outerUntil = blockUntilMs_;
  blockUntilMs_ = NowMs() + std::max(syncWaitMs, 0);
  if (blockUntilMs_ == 0) blockUntilMs_ = 1;
  bool expired = false;
  while (outUsed != 0 || outbound.count != 0) {
    if (BlockWaitMs() == 0) {
      expired = true;
      break;
    }
    bool more = DepProcessBlock();
    if (guard.dead) return;
    if (!more) break;
  }
  blockUntilMs_ = outerUntil;
  deliver = wasDelivering;
  if (expired) OnError(MOXDIRECT_IO_ERROR, "Reply timed out");
}

// --- waiting for the peer to take what is queued ---------------------------------------

bool MoxCom::WatchDrain(DrainFn fn, void* closure) {
  EndDrainWatch();
  if (!outBuf || lost_) return false;
  drainItems_ = outbound.count;
  drainTarget_ = written_ + outUsed;
  if (Drained()) {
    drainItems_ = 0;
    return true;
  }
  drainFn_ = fn;
  drainClosure_ = closure;
  drainUntilMs_ = NowMs() + std::max(syncWaitMs, 0);
  ArmDrainTimer(std::max(syncWaitMs, 0));
  return false;
}

void MoxCom::EndDrainWatch() {
  drainFn_ = nullptr;
  drainClosure_ = nullptr;
  drainItems_ = 0;
  drainDue_ = false;
  if (drainTimer_ && session) session->RemoveTimer(drainTimer_);
  drainTimer_ = nullptr;
}

void MoxCom::ArmDrainTimer(int64_t ms) {
  if (drainTimer_ && session) session->RemoveTimer(drainTimer_);
  drainTimer_ = nullptr;
  if (!session) return;
  int wait = static_cast<int>(std::min<int64_t>(std::max<int64_t>(ms, 0), 1 << 30));
  if (!session->AddTimer(&drainTimer_, wait, DrainTimer, this)) drainTimer_ = nullptr;
}

void MoxCom::DrainTimer(void* link, _MoxEventId*) {
  MoxCom* c = static_cast<MoxCom*>(link);
  c->drainTimer_ = nullptr;
  if (!c->drainFn_) return;
  if (c->Drained()) {
    DrainFn fn = c->drainFn_;
    void* closure = c->drainClosure_;
    c->EndDrainWatch();
    fn(closure);
    return;
  }
  int64_t left = c->drainUntilMs_ - NowMs();
  if (left > 0) {
    c->ArmDrainTimer(left);
    return;
  }
  // The peer has not taken the bytes within the limit: it counts as gone.
  c->EndDrainWatch();
  c->CloseConnection();
  c->ConnectionLost();
}

// --- requests answered later -----------------------------------------------------------

bool MoxCom::QueueRequest(const char* data, unsigned len, ReplyFn fn, void* closure) {
  if (!fn) return false;
  Guard guard(this);
  if (!QueueOutbound(data, len, MOXCOM_SYNC_REQUEST, true) || guard.dead || lost_) return false;
  pendingReplies_.push_back({fn, closure, NowMs() + std::max(syncWaitMs, 0)});
  ArmReplyTimer();
  return true;
}

void MoxCom::ArmReplyTimer() {
  if (replyTimer_ || !session || pendingReplies_.empty()) return;
  int64_t left = pendingReplies_.front().untilMs - NowMs();
  int ms = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
  if (!session->AddTimer(&replyTimer_, ms, ReplyTimer, this)) replyTimer_ = nullptr;
}

void MoxCom::ReplyTimer(void* link, _MoxEventId*) {
  MoxCom* c = static_cast<MoxCom*>(link);
  c->replyTimer_ = nullptr;
  Guard guard(c);
  int64_t now = NowMs();
  while (!c->pendingReplies_.empty() && c->pendingReplies_.front().untilMs <= now) {
    PendingReply p = c->pendingReplies_.front();
    c->pendingReplies_.pop_front();
    // Its reply may still come: it is dropped when it does.
    ++c->staleReplies_;
    p.fn(p.closure, nullptr, 0);
    if (guard.dead) return;
  }
  c->ArmReplyTimer();
}

// --- synchronous exchange -------------------------------------------------------------

bool MoxCom::InternalSend(const char* data, unsigned len, MoxComMsgType type, char* reply,
                          unsigned* replyLen) {
  if (!reply) return QueueOutbound(data, len, type, false);
  if (sync) return false;
  if (type != MOXCOM_SYNC_REQUEST) {
    MoxOutput.Err("Bad msg type for sync operation\n");
    if (replyLen) *replyLen = 0;
    return false;
  }
  if (!replyLen) return false;
  Guard guard(this);
  sync = new _MoxComSyncData;
  _MoxComSyncData* mine = sync;

  bool got = false;
  if (QueueOutbound(data, len, type, true)) {
    if (guard.dead) return false;
    uint8_t wasDelivering = deliver;
    deliver = 0;
    int64_t outerUntil = blockUntilMs_;
    blockUntilMs_ = NowMs() + std::max(syncWaitMs, 0);
    if (blockUntilMs_ == 0) blockUntilMs_ = 1;
    bool alive = RunFlush();
    if (guard.dead) return false;
    if (alive) alive = FlushInbound();
    if (guard.dead) return false;
    bool expired = false;
    while (alive && !mine->reply) {
      if (BlockWaitMs() == 0) {
        expired = true;
        break;
      }
      alive = DepProcessBlock();
      if (guard.dead) return false;
    }
    blockUntilMs_ = outerUntil;
    deliver = wasDelivering;
    if (expired && !mine->reply) {
      // Its reply may still come: it is dropped when it does.
      ++staleReplies_;
      if (mine->error == MOXDIRECT_NO_ERROR) OnError(MOXDIRECT_IO_ERROR, "Reply timed out");
    }
  } else if (guard.dead) {
    return false;
  }

  if (mine->reply) {
    uint32_t c = std::min(*replyLen, mine->reply->length);
    if (c) std::memcpy(reply, mine->reply->Body(), c);
    *replyLen = c;
    got = true;
  } else {
    *replyLen = 0;
  }
  sync = nullptr;
  if (mine->error != MOXDIRECT_NO_ERROR && owner) {
    MoxDirectError err = mine->error;
    char text[sizeof mine->text];
    std::memcpy(text, mine->text, sizeof text);
    delete mine;
    owner->ErrorFromCom(err, text);
    return got;
  }
  delete mine;
  return got;
}
