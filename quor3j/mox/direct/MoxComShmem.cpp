/*
 * Carries a message link between two processes on one machine over two System V shared memory ring
 * queues, one for each direction, with a local socket beside them. The socket first passes the
 * segment ids from the accepting side to the connecting side, then carries one-byte wake-ups.
 * DepWrite puts whole frames in the out queue and DepRead takes them from the in queue, while the
 * reader and writer words in each queue show which side sleeps and needs a wake-up. Links start in
 * Accept, or in DepConnect or the timer-driven DepConnectAsync, which both end in TakeIds.
 */
#include "mox/direct/MoxComShmem.h"

#include <errno.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxComSocket.h"
#include "mox/session/MoxSession.h"
#include "mox/session/MoxSocket.h"

// Milliseconds a connecting side waits for the segment ids once its socket is connected. A
// negative value is treated as 0, with which DepConnect gives up without polling.
int MoxComShmem::handshakeWaitMs = 5000;

namespace {

// A frame with a 100-byte body is 140 bytes with its kFrameHeader, and takes 144 bytes of the ring
// once kMsgHeader (16-bit marker, 16-bit length) is put before it. kIdBytes is two 32-bit segment
// ids.
enum { kFrameHeader = 40, kMsgHeader = 4, kIdBytes = 8, kRetryBound = 1000 };

// The header words are shared with the other process: every access is one
// sequentially consistent load or store, so that the state words and the
// positions are seen in the order written (a side that marks itself blocked
// and then looks at the queue, against a side that fills the queue and then
// looks at the state, never both miss).
int32_t Ld(const int32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
void St(int32_t* p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

// Monotonic, so setting the system clock does not stretch or cut short a deadline computed from
// it.
int64_t ClockMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// -1 no queue or not alive, -4 broken, else 0 with positions in range.
int Check(_Queue* q, int32_t* put, int32_t* take) {
  if (!q || Ld(&q->magic) != QUEUE_MAGIC) return -1;
  if (Ld(&q->broken) != 0) return -4;
  *put = Ld(&q->put);
  *take = Ld(&q->take);
  // The positions lie in memory the peer also writes, so they are checked before they are used to
  // index data. One bad value marks the queue broken for both sides.
  if (*put < 0 || *put >= QUEUE_CAPACITY || *take < 0 || *take >= QUEUE_CAPACITY) {
    St(&q->broken, 1);
    return -4;
  }
  return 0;
}

// Bytes between take and put, allowing for wrap: with put 10 and take 50 the difference is -40, so
// QUEUE_CAPACITY - 40 bytes are in use. Equal positions count as empty, which is why queue_put
// must not fill the ring completely.
int Used(int32_t put, int32_t take) {
  int used = put - take;
  return used < 0 ? used + QUEUE_CAPACITY : used;
}

// Copies up to the end of the ring and puts the rest at its start. The caller must have made sure
// that n bytes are free and that at is in range; nothing is checked here.
void RingWrite(_Queue* q, int32_t at, const char* src, int n) {
  int first = std::min(n, QUEUE_CAPACITY - at);
  std::memcpy(q->data + at, src, static_cast<size_t>(first));
  if (n > first) std::memcpy(q->data, src + first, static_cast<size_t>(n - first));
}

void RingRead(const _Queue* q, int32_t at, char* dst, int n) {
  int first = std::min(n, QUEUE_CAPACITY - at);
  std::memcpy(dst, q->data + at, static_cast<size_t>(first));
  if (n > first) std::memcpy(dst + first, q->data, static_cast<size_t>(n - first));
}

int32_t Advance(int32_t at, int n) { return static_cast<int32_t>((at + n) % QUEUE_CAPACITY); }

// The first message's length, or -4 (queue marked broken) when its marker is
// wrong or it claims more than the bytes in use.
int FirstLength(_Queue* q, int32_t take, int used) {
  if (used < kMsgHeader) {
    St(&q->broken, 1);
    return -4;
  }
  char h[kMsgHeader];
  RingRead(q, take, h, kMsgHeader);
  uint16_t marker, length;
  std::memcpy(&marker, h, 2);
  std::memcpy(&length, h + 2, 2);
  // length is bounded by the bytes in use as well as by the capacity, so a later read stays within
  // what was actually put. The sum is computed as int and cannot wrap at 16 bits.
  if (marker != QUEUE_MARKER || length >= QUEUE_CAPACITY || length + kMsgHeader > used) {
    St(&q->broken, 1);
    return -4;
  }
  return length;
}

}  // namespace

// --- queue functions ------------------------------------------------------------

void queue_init(_Queue* q, int shmId) {
  std::memset(q, 0, sizeof *q);
  q->capacity = QUEUE_CAPACITY;
  q->shmId = shmId;
  // The magic goes in last, after the header is complete, because Check takes its presence to mean
  // that the queue is ready for use.
  St(&q->magic, QUEUE_MAGIC);
}

// Returns len when done, -2 when there is no room for now, -1 for bad arguments or a queue not
// alive, -4 for a broken one. Needs no lock as long as one side puts and the other takes: after
// queue_init, put is stored only here and take only in queue_take.
int queue_put(_Queue* q, const char* data, int len) {
  int32_t put, take;
  int r = Check(q, &put, &take);
  if (r != 0) return r;
  if (len < 0 || (len > 0 && !data)) return -1;
  int used = Used(put, take);
  // Some bytes are kept free so that put cannot catch up with take and make a full ring look
  // empty. In an empty queue the longest message accepted is QUEUE_CAPACITY - 9 bytes.
  if (len + kMsgHeader >= QUEUE_CAPACITY - used - kMsgHeader) {
    if (used != 0) return -2;
    // It could never fit; the link refuses such messages before they get here.
    MoxOutput.Err("Link error: Message too long, discarded.\n");
    // Returning len tells the caller that the message is dealt with; -2 would make it retry for
    // ever, as an empty queue cannot get any emptier.
    return len;
  }
  char h[kMsgHeader];
  uint16_t marker = QUEUE_MARKER, length = static_cast<uint16_t>(len);
  std::memcpy(h, &marker, 2);
  std::memcpy(h + 2, &length, 2);
  RingWrite(q, put, h, kMsgHeader);
  RingWrite(q, Advance(put, kMsgHeader), data, len);
  // This single store publishes the header and body together, so it must follow both writes; moved
  // earlier, it would let the reader take bytes not yet written.
  St(&q->put, Advance(put, kMsgHeader + len));
  __atomic_add_fetch(&q->count, 1, __ATOMIC_SEQ_CST);
  return len;
}

// Copies at most size bytes but removes the whole message and returns its full length, so a result
// above size means the rest was dropped. DepRead avoids that by asking for the length first.
int queue_take(_Queue* q, char* buf, int size) {
  int32_t put, take;
  int r = Check(q, &put, &take);
  if (r != 0) return r;
  if (put == take) return -3;
  int length = FirstLength(q, take, Used(put, take));
  if (length < 0) return length;
  int c = std::min(std::max(size, 0), length);
  if (c > 0) RingRead(q, Advance(take, kMsgHeader), buf, c);
  // Moved after the copy, since the writer may reuse the space as soon as take advances.
  St(&q->take, Advance(take, kMsgHeader + length));
  if (Ld(&q->count) > 0) __atomic_sub_fetch(&q->count, 1, __ATOMIC_SEQ_CST);
  return length;
}

// Returns -3 for an empty queue. Mode 2 just asks whether anything is there and answers 1 without
// reading or checking the message header.
int queue_get_next_message_length(_Queue* q, int mode) {
  int32_t put, take;
  int r = Check(q, &put, &take);
  if (r != 0) return r;
  if (put == take) return -3;
  if (mode == 2) return 1;
  return FirstLength(q, take, Used(put, take));
}

// --- the link -----------------------------------------------------------------------

MoxComShmem::MoxComShmem(MoxSession* s)
    : MoxCom(s), wakeSocket(new MoxSocket(s)), description(strdup("not connected")) {
  maxMsgLen = kMaxBody;
  tooLongText = "Link error: Message too long, discarded.\n";
}

MoxComShmem::~MoxComShmem() {
  // Each timer holds this object as its closure, so one left behind would fire into freed memory.
  // DepClose comes before the socket is deleted because it still uses it.
  if (session && pauseTimer_) session->RemoveTimer(pauseTimer_);
  if (session && retryTimer_) session->RemoveTimer(retryTimer_);
  if (session && connectTimer_) session->RemoveTimer(connectTimer_);
  if (session && connectRetry_) session->RemoveTimer(connectRetry_);
  pauseTimer_ = retryTimer_ = connectTimer_ = connectRetry_ = nullptr;
  DepClose();
  delete wakeSocket;
  wakeSocket = nullptr;
  std::free(description);
  description = nullptr;
}

void MoxComShmem::SetDescription(const char* text) {
  std::free(description);
  description = strdup(text ? text : "");
}

const char* MoxComShmem::GetDescription() { return description ? description : ""; }

bool MoxComShmem::IsConnected() { return wakeSocket && wakeSocket->IsConnected(); }

// A non-null wakeIo_ means the socket is already watched, so a repeated call adds no second watch.
// Callers test wakeIo_ afterwards to learn whether it worked.
void MoxComShmem::Watch() {
  if (wakeIo_ || !wakeSocket->IsConnected()) return;
  if (!wakeSocket->AddIo(&wakeIo_, MOX_IO_READ | MOX_IO_EXCEPT, WakeupCallback, this))
    wakeIo_ = nullptr;
}

void MoxComShmem::StopWatching() {
  if (wakeIo_ && wakeSocket) wakeSocket->RemoveIo(wakeIo_);
  wakeIo_ = nullptr;
}

// --- listening and accepting ------------------------------------------------------

bool MoxComShmem::DepRegister(int port) {
  bool ok = wakeSocket->ListenLocal("ci", port, AcceptCallback, this, 0600);
  SetDescription(wakeSocket->description);
  if (!ok) OnError(MOXDIRECT_LISTEN_FAILED, wakeSocket->GetErrorDescription());
  return ok;
}

void MoxComShmem::ResumeListen(void* link, _MoxEventId*) {
  MoxComShmem* listener = static_cast<MoxComShmem*>(link);
  // The timer has fired, so its id is dropped; a later shortage can then start a new pause.
  listener->pauseTimer_ = nullptr;
  MoxSocket* s = listener->wakeSocket;
  if (s->IsConnected() && s->ioIds.NumItems() == 0)
    s->AddIo(nullptr, MOX_IO_READ, MoxSocket::AcceptCallback, s);
}

void MoxComShmem::AcceptCallback(void* closure, MoxSocket* accepted, MoxSocket* listening) {
  MoxComShmem* listener = static_cast<MoxComShmem*>(closure);
  if (!accepted) {
    int error = listening->errorNo;
    listener->OnError(MOXDIRECT_ACCEPT_FAILED, listening->GetErrorDescription());
    bool shortage = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    if (shortage && !listener->pauseTimer_ && listener->session) {
      // When descriptors or memory run out, the waiting connection stays pending and the listening
      // socket stays ready, so the accept would fail again at every pass. The watches are taken
      // off for 100 ms, and ResumeListen puts one back.
      while (listening->ioIds.NumItems() > 0)
        listening->RemoveIo(static_cast<_MoxEventId*>(listening->ioIds.GetItem(0)));
      if (!listener->session->AddTimer(&listener->pauseTimer_, 100, ResumeListen, listener))
        listener->pauseTimer_ = nullptr;
    }
    return;
  }
  MoxComShmem* link = new MoxComShmem(listener->session);
  // A failed Accept leaves cleanup to the destructor, which closes the socket and gives up
  // whatever queues were made.
  if (!link->Accept(listener, accepted)) delete link;
}

namespace {

_Queue* CreateQueue(int* id) {
  *id = shmget(IPC_PRIVATE, QUEUE_SEGMENT_SIZE, IPC_CREAT | 0600);
  if (*id < 0) return nullptr;
  void* at = shmat(*id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    // A System V segment outlives the processes that use it, so one that cannot be attached must
    // be removed here.
    shmctl(*id, IPC_RMID, nullptr);
    *id = -1;
    return nullptr;
  }
  _Queue* q = static_cast<_Queue*>(at);
  queue_init(q, *id);
  return q;
}

}  // namespace

bool MoxComShmem::Accept(MoxComShmem* listener, MoxSocket* socket) {
  // The link takes ownership of the accepted socket before anything can fail, so that deleting the
  // link also disposes of the socket.
  delete wakeSocket;
  wakeSocket = socket;
  wakeSocket->session = listener->session;
  if (!OnAccept(listener)) return false;
  if (!PeerTrusted(wakeSocket)) {
    MoxOutput.Err("MOX API:  %s: peer not trusted\n", listener->GetDescription());
    return false;
  }
  inQueue = CreateQueue(&inId);
  if (inQueue) outQueue = CreateQueue(&outId);
  if (!inQueue || !outQueue) {
    std::perror("queue_create: failed to allocate shared memory");
    return false;
  }
  // Both readers start as blocked, so the first frame in either direction sends a wake-up. The
  // words must be set before the ids go out, since the peer may attach and use the queues as soon
  // as it has them.
  St(&inQueue->reader, RD_BL);
  St(&inQueue->writer, WR_RN);
  St(&outQueue->reader, RD_BL);
  St(&outQueue->writer, WR_RN);
  char ids[kIdBytes];
  int32_t a = inId, b = outId;
  std::memcpy(ids, &a, 4);
  std::memcpy(ids + 4, &b, 4);
  wakeSocket->SetBlocking(0);
  // The ids go in this side's order, in then out: with in 7 and out 8 the peer receives 7, 8 and
  // uses 8 as its in queue. A partial send counts as failure.
  if (wakeSocket->Send(ids, kIdBytes) != kIdBytes) return false;
  char text[100];
  std::snprintf(text, sizeof text, "shared memory:  in %d, out %d", inId, outId);
  SetDescription(text);
  Watch();
  if (!wakeIo_) {
    OnError(MOXDIRECT_ACCEPT_FAILED, "Accept failed");
    return false;
  }
  OnConnect(81920, 81920);
  accepted = 1;
  return true;
}

// --- connecting -----------------------------------------------------------------------

bool MoxComShmem::Attach(int id, _Queue** q) {
  shmid_ds ds;
  // The segment's size is checked before it is mapped, as reading a header from a smaller one
  // could run past its end.
  if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < sizeof(_Queue)) return false;
  void* at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) return false;
  _Queue* p = static_cast<_Queue*>(at);
  *q = p;
  // *q is already set by now, so when these tests fail DepClose still finds the mapping and
  // detaches it.
  return Ld(&p->magic) == QUEUE_MAGIC && Ld(&p->broken) == 0;
}

bool MoxComShmem::DepConnect(const char*, int port) {
  if (!wakeSocket->ConnectLocal("ci", port)) {
    OnError(MOXDIRECT_CONNECT_FAILED,
            wakeSocket->untrustedPath ? MoxComSocket::kPeerNotTrusted : wakeSocket->GetErrorDescription());
    return false;
  }
  if (!PeerTrusted(wakeSocket)) {
    DepClose();
    OnError(MOXDIRECT_CONNECT_FAILED, MoxComSocket::kPeerNotTrusted);
    return false;
  }
  wakeSocket->SetBlocking(0);
  char ids[kIdBytes];
  int got = 0;
  int64_t until = ClockMs() + std::max(handshakeWaitMs, 0);
  // The ids may arrive in pieces, so the loop polls until all eight bytes are in or the deadline
  // passes, working out the time left anew each round, also after EINTR. It asks for no more than
  // the missing bytes, because wake-ups follow on the same socket.
  while (got < kIdBytes) {
    int64_t left = until - ClockMs();
    if (left <= 0) break;
    pollfd p = {wakeSocket->fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    int n = wakeSocket->Receive(ids + got, kIdBytes - got);
    if (n < 0) break;
    got += n;
  }
  if (got < kIdBytes) {
    DepClose();
    OnError(MOXDIRECT_CONNECT_FAILED, "Version read failed");
    return false;
  }
  return TakeIds(ids);
}

// Shared end of both ways of connecting: attaches the two queues, starts watching for wake-ups and
// reports the connection. ids must hold eight bytes. On failure DepClose undoes whatever was
// attached before the error is reported.
bool MoxComShmem::TakeIds(const char* ids) {
  int32_t a, b;
  std::memcpy(&a, ids, 4);
  std::memcpy(&b, ids + 4, 4);
  // The acceptor's out queue is this side's in queue.
  bool ok = a != b && a >= 0 && b >= 0;
  if (ok) {
    inId = b;
    ok = Attach(b, &inQueue);
  }
  if (ok) {
    outId = a;
    ok = Attach(a, &outQueue);
  }
  if (!ok) {
    DepClose();
    OnError(MOXDIRECT_CONNECT_FAILED, "Shared memory open");
    return false;
  }
  char text[100];
  std::snprintf(text, sizeof text, "shared memory:  in %d, out %d", inId, outId);
  SetDescription(text);
  Watch();
  if (!wakeIo_) {
    DepClose();
    OnError(MOXDIRECT_CONNECT_FAILED, "Read failed");
    return false;
  }
  OnConnect(81920, 81920);
  accepted = 0;
  return true;
}

// Without a session there are no timers, so the blocking DepConnect is used. Otherwise connecting_
// is 1 while the socket connects, 2 while the ids are awaited and 0 when neither is under way; a
// true result means just that the attempt has started.
bool MoxComShmem::DepConnectAsync(const char* host, int port) {
  if (!session) return DepConnect(host, port);
  connecting_ = 1;
  int state = wakeSocket->StartConnectLocal("ci", port);
  if (state < 0) {
    connecting_ = 0;
    OnError(MOXDIRECT_CONNECT_FAILED,
            wakeSocket->untrustedPath ? MoxComSocket::kPeerNotTrusted : wakeSocket->GetErrorDescription());
    return false;
  }
  if (!session->AddTimer(&connectTimer_, std::max(MoxSocket::connectWaitMs, 0), ConnectDeadline, this))
    connectTimer_ = nullptr;
  if (state > 0) return ConnectedNow();
  if (!session->AddTimer(&connectRetry_, 10, ConnectRetry, this)) {
    connectRetry_ = nullptr;
    // Recorded on the socket first, because the text for ConnectFailed is read from it.
    wakeSocket->FailConnect(EAGAIN);
    return ConnectFailed(wakeSocket->GetErrorDescription());
  }
  return true;
}

void MoxComShmem::ConnectRetry(void* closure, _MoxEventId*) {
  MoxComShmem* link = static_cast<MoxComShmem*>(closure);
  link->connectRetry_ = nullptr;
  int state = link->wakeSocket->ContinueConnect();
  if (state == 0) {
    // The attempt is still pending, so the next look is set for 10 ms later. connectTimer_ runs on
    // separately and bounds the whole wait.
    if (!link->session->AddTimer(&link->connectRetry_, 10, ConnectRetry, link)) link->connectRetry_ = nullptr;
    return;
  }
  if (state < 0)
    link->ConnectFailed(link->wakeSocket->GetErrorDescription());
  else
    link->ConnectedNow();
}

void MoxComShmem::ConnectDeadline(void* closure, _MoxEventId*) {
  MoxComShmem* link = static_cast<MoxComShmem*>(closure);
  // Cleared first, so that ConnectFailed does not try to remove the timer that has just fired.
  link->connectTimer_ = nullptr;
  if (link->connecting_ == 1) {
    link->wakeSocket->FailConnect(ETIMEDOUT);
    link->ConnectFailed(link->wakeSocket->GetErrorDescription());
  } else if (link->connecting_ == 2) {
    link->ConnectFailed("Version read failed");
  }
}

bool MoxComShmem::ConnectedNow() {
  if (connectRetry_ && session) session->RemoveTimer(connectRetry_);
  connectRetry_ = nullptr;
  if (!PeerTrusted(wakeSocket)) return ConnectFailed(MoxComSocket::kPeerNotTrusted);
  wakeSocket->SetBlocking(0);
  int limit = std::max(handshakeWaitMs, 0);
  // The deadline that bounded connecting is restarted with the handshake limit; if it cannot be
  // reset, a new timer is added in its place.
  if (connectTimer_ && !session->ResetTimer(connectTimer_, limit)) connectTimer_ = nullptr;
  if (!connectTimer_ && !session->AddTimer(&connectTimer_, limit, ConnectDeadline, this)) connectTimer_ = nullptr;
  connecting_ = 2;
  idsGot_ = 0;
  if (!wakeSocket->AddIo(&idsIo_, MOX_IO_READ | MOX_IO_EXCEPT, IdsCallback, this)) {
    idsIo_ = nullptr;
    return ConnectFailed("Version read failed");
  }
  return true;
}

void MoxComShmem::IdsCallback(void* closure, int, _MoxEventId*) {
  MoxComShmem* link = static_cast<MoxComShmem*>(closure);
  // Continues where the last read stopped: after 5 bytes it asks for 3 more at ids_ + 5. Reading
  // further would swallow wake-ups.
  int n = link->wakeSocket->Receive(link->ids_ + link->idsGot_, kIdBytes - link->idsGot_);
  if (n < 0) {
    link->ConnectFailed("Version read failed");
    return;
  }
  link->idsGot_ += n;
  if (link->idsGot_ < kIdBytes) return;
  // This watch must go before TakeIds, which sets up its own for wake-ups on the same socket. The
  // deadline goes too, as it covers just the handshake.
  if (link->idsIo_) link->wakeSocket->RemoveIo(link->idsIo_);
  link->idsIo_ = nullptr;
  if (link->connectTimer_ && link->session) link->session->RemoveTimer(link->connectTimer_);
  link->connectTimer_ = nullptr;
  link->connecting_ = 0;
  link->TakeIds(link->ids_);
}

// Drops the timers, closes the link and then reports the error. It returns false so that callers
// can return its result directly.
bool MoxComShmem::ConnectFailed(const char* text) {
  if (connectRetry_ && session) session->RemoveTimer(connectRetry_);
  if (connectTimer_ && session) session->RemoveTimer(connectTimer_);
  connectRetry_ = connectTimer_ = nullptr;
  idsIo_ = nullptr;  // closing drops it
  connecting_ = 0;
  // The text may be the socket's error description: closing leaves it.
  DepClose();
  OnError(MOXDIRECT_CONNECT_FAILED, text);
  return false;
}

// --- wake-ups -------------------------------------------------------------------------

void MoxComShmem::SendWakeup() {
  ++wakeOut;
  char b = static_cast<char>(wakeOut);
  int n = wakeSocket->Send(&b, 1);
  if (n < 0) {
    if (wakeSocket->errorKind == MOX_SOCK_DISCONNECTED || !wakeSocket->IsConnected())
      connLost = 1;
    else
      OnError(MOXDIRECT_IO_ERROR, wakeSocket->GetErrorDescription());
  }
  // 0: the peer's socket is full of wake-ups it has not read yet; it is
  // awake anyway.
}

void MoxComShmem::WakeupCallback(void* link, int, _MoxEventId*) {
  static_cast<MoxComShmem*>(link)->ProcessWakeup();
}

void MoxComShmem::ProcessWakeup() {
  Guard guard(this);
  char b[256];
  // Several wake-ups may be read at once and just the last byte is kept: how many came does not
  // matter, as one pass looks at the queues themselves.
  int n = wakeSocket->Receive(b, sizeof b);
  if (n > 0) {
    wakeIn = static_cast<uint8_t>(b[n - 1]);
  } else if (n < 0) {
    // The socket cannot wake this side any more: watching it would only
    // find it ready again at every pass.
    StopWatching();
    if (wakeSocket->errorKind != MOX_SOCK_DISCONNECTED && wakeSocket->IsConnected()) {
      OnError(MOXDIRECT_IO_ERROR, wakeSocket->GetErrorDescription());
      if (guard.dead) return;
    }
    connLost = 1;
  }
  // guard.dead is tested before this object is touched again, here and after OnError above, in
  // case the link was destroyed during the call.
  if (FlushInbound() && !guard.dead) FlushOutbound();
}

bool MoxComShmem::DepProcessBlock() {
  if (!wakeSocket->IsConnected()) return false;
  Guard guard(this);
  pollfd p = {wakeSocket->fd, static_cast<short>(POLLIN | POLLPRI), 0};
  int r = poll(&p, 1, BlockWaitMs());
  if (r > 0) {
    // The wake-ups are taken here, so the next wait sleeps until the peer
    // wakes this side again; both queues are looked at below anyway.
    char b[256];
    int n = wakeSocket->Receive(b, sizeof b);
    if (n > 0) wakeIn = static_cast<uint8_t>(b[n - 1]);
    if (n < 0) connLost = 1;
  }
  // Runs after a timeout as well, so frames are moved even if no wake-up came.
  if (!FlushOutbound() || guard.dead) return false;
  if (!FlushInbound() || guard.dead) return false;
  SendWakeup();
  return wakeSocket->IsConnected() && !connLost;
}

// --- transport --------------------------------------------------------------------

int MoxComShmem::DepWrite(const char* buf, unsigned len, MoxComIOError* err) {
  if (connLost || !outQueue) {
    *err = MOXCOM_IO_LOST;
    return -1;
  }
  unsigned done = 0;
  int retries = 0;
  while (len - done >= kFrameHeader) {
    uint32_t body;
    std::memcpy(&body, buf + done + 12, 4);
    // Computed in 64 bits, since a body length near the 32-bit limit would wrap to a small frame:
    // 4294967295 + 40 would become 39.
    uint64_t frame = uint64_t{body} + kFrameHeader;
    if (frame > len - done) break;
    int r = queue_put(outQueue, buf + done, static_cast<int>(frame));
    if (r == static_cast<int>(frame)) {
      done += static_cast<unsigned>(frame);
      continue;
    }
    if (r == -2) {
      // The writer marks itself blocked before looking at the reader, so a reader that empties the
      // queue after this sees the mark and sends a wake-up.
      St(&outQueue->writer, WR_BL);
      if (Ld(&outQueue->reader) == RD_BL) {
        St(&outQueue->reader, RD_RN);
        SendWakeup();
      }
      // A running reader will see WR_BL, so the rest can wait for its wake-up. A reader that is
      // blocked again has meanwhile found the queue empty, so the put is tried again, at most
      // kRetryBound times in a call.
      if (Ld(&outQueue->reader) == RD_RN || Ld(&outQueue->magic) != QUEUE_MAGIC ||
          ++retries > kRetryBound)
        return connLost ? (*err = MOXCOM_IO_LOST, -1) : static_cast<int>(done);
      St(&outQueue->writer, WR_RN);
      continue;
    }
    *err = MOXCOM_IO_LOST;
    return -1;
  }
  // The reader is marked running before the wake-up is sent, so further writes send no more until
  // it blocks again.
  if (Ld(&outQueue->reader) == RD_BL) {
    St(&outQueue->reader, RD_RN);
    SendWakeup();
  }
  if (connLost) {
    *err = MOXCOM_IO_LOST;
    return -1;
  }
  return static_cast<int>(done);
}

int MoxComShmem::DepRead(char* buf, unsigned size, MoxComIOError* err) {
  if (!inQueue) {
    *err = MOXCOM_IO_LOST;
    return -1;
  }
  St(&inQueue->reader, RD_RN);
  if (connLost) {
    *err = MOXCOM_IO_LOST;
    return -1;
  }
  unsigned got = 0;
  int rounds = 0;
  for (;;) {
    int L = queue_get_next_message_length(inQueue, 1);
    if (L == -3) {
      // The reader marks itself blocked and then looks again. A frame put between the first look
      // and this store came while the reader still counted as running, so no wake-up was sent for
      // it; without the second look it could lie there unnoticed.
      St(&inQueue->reader, RD_BL);
      if (Ld(&inQueue->writer) == WR_BL) {
        St(&inQueue->writer, WR_RN);
        SendWakeup();
      }
      if ((Ld(&inQueue->writer) == WR_BL || queue_get_next_message_length(inQueue, 2) != -3) &&
          ++rounds <= kRetryBound) {
        St(&inQueue->reader, RD_RN);
        continue;
      }
      break;
    }
    if (L < 0) {
      *err = MOXCOM_IO_LOST;
      return -1;
    }
    // The message stays in the queue when it does not fit: with size 1000 and 900 bytes read, a
    // 140-byte frame has to wait. A blocked writer is still woken, as the frames already taken
    // have made room.
    if (static_cast<unsigned>(L) > size - got) {
      // The reader stays marked running, so the writer sends no wake-up for
      // what is left: the link reads again from its timer.
      moreToRead_ = true;
      if (Ld(&inQueue->writer) == WR_BL) {
        St(&inQueue->writer, WR_RN);
        SendWakeup();
      }
      break;
    }
    if (queue_take(inQueue, buf + got, L) != L) {
      *err = MOXCOM_IO_LOST;
      return -1;
    }
    // One whole frame per message: a message that is not one (too short, or
    // its header's body length disagrees) cannot be followed.
    uint32_t body = 0;
    if (L >= kFrameHeader) std::memcpy(&body, buf + got + 12, 4);
    if (L < kFrameHeader || uint64_t{body} + kFrameHeader != static_cast<uint64_t>(L)) {
      St(&inQueue->broken, 1);
      *err = MOXCOM_IO_LOST;
      return -1;
    }
    got += static_cast<unsigned>(L);
  }
  if (connLost) {
    *err = MOXCOM_IO_LOST;
    return -1;
  }
  return static_cast<int>(got);
}

void MoxComShmem::DepSetWriteWakeup(bool on) {
  // Turning the wake-up off cancels a pending retry.
  if (!on) {
    if (retryTimer_ && session) session->RemoveTimer(retryTimer_);
    retryTimer_ = nullptr;
    return;
  }
  if (retryTimer_ || !session || !outQueue || outUsed == 0 || connLost) return;
  // With the writer marked blocked, the peer's DepRead sends a wake-up when it makes room, and
  // ProcessWakeup then flushes. The timer is for the case where no such wake-up is due.
  if (Ld(&outQueue->writer) == WR_BL) return;
  if (!session->AddTimer(&retryTimer_, 0, RetryWrite, this)) retryTimer_ = nullptr;
}

void MoxComShmem::RetryWrite(void* link, _MoxEventId*) {
  MoxComShmem* l = static_cast<MoxComShmem*>(link);
  // Cleared before flushing, so that a flush that leaves data behind can set the timer again.
  l->retryTimer_ = nullptr;
  l->FlushOutbound();
}

int MoxComShmem::DepPeek(char*, unsigned, MoxComIOError*) { return 0; }

// Returns 0 until a full header is there. The body length at offset 12 and the type at 16 must
// match DepPutHeader, and DepWrite and DepRead read the same length field.
int MoxComShmem::DepGetHeader(const char* buf, int avail, unsigned* len, MoxComMsgType* type) {
  if (avail < kFrameHeader) return 0;
  uint32_t body;
  int32_t t;
  std::memcpy(&body, buf + 12, 4);
  std::memcpy(&t, buf + 16, 4);
  *len = body;
  *type = static_cast<MoxComMsgType>(t);
  return kFrameHeader;
}

int MoxComShmem::DepPutHeader(char* buf, int space, unsigned len, MoxComMsgType type) {
  // space must hold the body as well, although just the header is written: a 100-byte body needs
  // 140 bytes.
  if (space < 0 || uint64_t{len} + kFrameHeader > static_cast<uint64_t>(space)) return 0;
  std::memset(buf, 0, kFrameHeader);
  uint32_t body = len;
  int32_t t = type;
  std::memcpy(buf + 12, &body, 4);
  std::memcpy(buf + 16, &t, 4);
  return kFrameHeader;
}

// Can be called repeatedly, since the queue pointers and ids are reset. The connect and pause
// timers are not touched here; ConnectFailed and the destructor see to those.
void MoxComShmem::DepClose() {
  _Queue* queues[2] = {inQueue, outQueue};
  int ids[2] = {inId, outId};
  for (int i = 0; i < 2; ++i) {
    _Queue* q = queues[i];
    if (!q) continue;
    if (Ld(&q->magic) == QUEUE_MAGIC && Ld(&q->broken) == 0) {
      // Clearing the magic makes the peer's next Check fail, which it learns as a lost link. This
      // must precede shmdt, after which q can no longer be accessed.
      St(&q->magic, 0);
      St(&q->broken, 1);
    }
    // Detached and removed whatever state the peer left it in.
    shmdt(q);
    // Removal takes effect once the last process has detached, so a peer still attached can go on
    // reading the header. Either side may get here first; the result is ignored because the other
    // may have removed the segment already.
    if (ids[i] >= 0) shmctl(ids[i], IPC_RMID, nullptr);
  }
  inQueue = outQueue = nullptr;
  inId = outId = -1;
  if (retryTimer_ && session) session->RemoveTimer(retryTimer_);
  retryTimer_ = nullptr;
  StopWatching();
  if (wakeSocket) wakeSocket->Close();
}
