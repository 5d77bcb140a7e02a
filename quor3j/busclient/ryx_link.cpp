// Link to the daemon: writes whole messages without blocking the session,
// coalescing small ones into segments; reads and assembles incoming
// messages; pings an idle connection; closes politely with a zero record.
#include <algorithm>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "busclient/ryx_client_int.h"
#include "busclient/ryx_link_int.h"
#include "busclient/ryx_session_int.h"
#include "mox/MoxBytes.h"
#ifdef _WIN32
#include "win32/WinPosixSockets.h"
#endif

namespace {

enum SendResult { kComplete, kWaiting, kDropped };

constexpr int32_t kDeferredFlushEvery = RYX_FAST_PRODUCER_PENDING / 2;

const unsigned char kPingRecord[8] = {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA};

using mox_be::LoadI16;
using mox_be::LoadU32;
using mox_be::StoreI16;
using mox_be::StoreU32;

// A data message starts with the field "mtype" holding the string "D".
// Everything else the session sends (init, listen, cancel, ping) keeps the
// session and the daemon in step and is never discarded by a limit.
bool isDataMessage(const unsigned char* msg, uint32_t length) {
  static const unsigned char kDataHead[11] = {6, 'm', 't', 'y', 'p', 'e', 0, 8, 2, 'D', 0};
  return length >= 8 + sizeof kDataHead && memcmp(msg + 8, kDataHead, sizeof kDataHead) == 0;
}

void setNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// In blocking mode a write that the daemon does not take within the limit
// returns as would-block: the data stays queued and no caller hangs.
void setSendTimeout(int fd, int32_t ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool resourceError(int e) {
  return e == ENOMEM || e == ENOBUFS || e == EINPROGRESS
#ifdef ENOSR
         || e == ENOSR
#endif
      ;
}

// Segment records come from the link's idle ones when it has any.
_ryx_ipqSegment* newSegment(_ryx_Link* l, ryxmb* buffer, uint32_t length, int32_t count, int shared) {
  _ryx_ipqSegment* seg = l->idleSegments;
  if (seg != nullptr) {
    l->idleSegments = seg->next;
    --l->idleSegmentCount;
    memset(seg, 0, sizeof *seg);
  } else {
    seg = static_cast<_ryx_ipqSegment*>(calloc(1, sizeof(_ryx_ipqSegment)));
    if (seg == nullptr) return nullptr;
  }
  seg->buffer = buffer;
  seg->length = length;
  seg->count = count;
  seg->shared = shared;
  return seg;
}

void freeSegment(_ryx_Link* l, _ryx_ipqSegment* seg) {
  _ryxmb_Release(seg->buffer);
  seg->buffer = nullptr;
  if (l != nullptr && l->idleSegmentCount < RYX_IPQ_IDLE_SEGMENTS) {
    seg->next = l->idleSegments;
    seg->prev = nullptr;
    l->idleSegments = seg;
    ++l->idleSegmentCount;
    return;
  }
  free(seg);
}

void unlinkPending(_ryx_Link* l, _ryx_ipqSegment* seg) {
  if (seg->prev != nullptr) seg->prev->next = seg->next; else l->pendingFirst = seg->next;
  if (seg->next != nullptr) seg->next->prev = seg->prev; else l->pendingLast = seg->prev;
  seg->next = seg->prev = nullptr;
}

void appendPending(_ryx_Link* l, _ryx_ipqSegment* seg) {
  seg->prev = l->pendingLast;
  seg->next = nullptr;
  if (l->pendingLast != nullptr) l->pendingLast->next = seg; else l->pendingFirst = seg;
  l->pendingLast = seg;
}

void flushPendingCb(ryx_Session, void* closure, int, void*);

void removeWait(_ryx_Link* l) {
  if (l->waitId != nullptr) {
    if (l->waitMode == 1)
      ryxevm_RemoveIo(l->session, l->waitId);
    else
      ryxevm_RemoveTimer(l->session, l->waitId);
    l->waitId = nullptr;
  }
  l->waitInterval = RYX_IPQ_WAIT_START_MS;
}

// Arranges for the write to resume: on writability, or on a backing-off
// timer where the host cannot watch writability.
void schedPending(_ryx_Link* l) {
  if (l->waitId != nullptr || l->blocking) return;
  if (l->waitMode == 1) {
    int rc = ryxevm_AddIo(l->session, &l->waitId, l->socket, RYXEVM_WRITE, flushPendingCb, l);
    if (rc == 0) return;
    l->waitId = nullptr;
    if (rc != RYXEVM_NOT_SUPPORTED) {
      l->status = RYX_IPQ_EVM_FAILED;
      return;
    }
    l->waitMode = 0;
  }
  int rc = ryxevm_AddRepeatingTimer(l->session, &l->waitId, l->waitInterval, flushPendingCb, l);
  if (rc != 0) {
    l->waitId = nullptr;
    l->status = RYX_IPQ_EVM_FAILED;
  }
}

void dropActive(_ryx_Link* l, int status) {
  _ryx_ipqSegment* seg = l->active;
  l->pendingCount -= seg->count;
  l->pendingBytes -= seg->length;
  freeSegment(l, seg);
  l->active = nullptr;
  l->status = status;
}

// While the link ends, every blocking wait stops at its deadline: false when
// the deadline has passed, else the socket's write limit is cut to what is
// left of it.
bool withinDeadline(_ryx_Link* l) {
  if (l->deadline == 0) return true;
  int64_t left = l->deadline - _ryx_monotonicMs();
  if (left <= 0) return false;
  if (l->blocking)
    setSendTimeout(l->socket, left < l->blockingWaitMs ? int32_t(left) : l->blockingWaitMs);
  return true;
}

// Writes the rest of the active segment.
SendResult sendActive(_ryx_Link* l) {
  _ryx_ipqSegment* seg = l->active;
  bool pieces = false;
  while (seg->sent < seg->length) {
    if (!withinDeadline(l)) return kWaiting;
    uint32_t remain = seg->length - seg->sent;
    uint32_t chunk = pieces && remain > 4096 ? 4096 : remain;
    ssize_t n = send(l->socket, seg->buffer->data + seg->sent, chunk, MSG_NOSIGNAL);
    ++l->counters.writeCalls;
    if (n > 0) {
      seg->sent += uint32_t(n);
      l->activity = 1;
      if (uint32_t(n) < chunk) {
        ++l->counters.partialWrites;
        if (!l->blocking) {
          schedPending(l);
          return kWaiting;
        }
      }
      continue;
    }
    int e = n < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      schedPending(l);
      return kWaiting;
    }
    if (resourceError(e)) {
      ++l->counters.writeResourceErrors;
      if (remain > 4096 && !pieces) {
        pieces = true;
        continue;
      }
      if (l->blocking) {
        dropActive(l, RYX_IPQ_NO_MEMORY);
        return kDropped;
      }
      schedPending(l);
      return kWaiting;
    }
    dropActive(l, RYX_IPQ_NO_PEER);
    return kDropped;
  }
  l->pendingCount -= seg->count;
  l->pendingBytes -= seg->length;
  freeSegment(l, seg);
  l->active = nullptr;
  l->limitHit = 0;
  return kComplete;
}

// Writes the active segment and then the waiting ones until the socket stops
// taking data.
void flushAll(_ryx_Link* l) {
  while (l->active != nullptr) {
    if (sendActive(l) != kComplete) break;
    _ryx_ipqSegment* next = l->pendingFirst;
    if (next == nullptr) break;
    unlinkPending(l, next);
    l->active = next;
  }
  if (l->active == nullptr && l->pendingFirst != nullptr) {
    // The active segment was dropped: carry on with the next one later.
    _ryx_ipqSegment* next = l->pendingFirst;
    unlinkPending(l, next);
    l->active = next;
    if (!l->blocking) schedPending(l);
  }
  if (l->active == nullptr) removeWait(l);
}

void flushPendingCb(ryx_Session, void* closure, int, void*) {
  _ryx_Link* l = static_cast<_ryx_Link*>(closure);
  ryxmb* beforeBuffer = l->active != nullptr ? l->active->buffer : nullptr;
  uint32_t beforeSent = l->active != nullptr ? l->active->sent : 0;
  flushAll(l);
  if (l->active == nullptr || l->waitId == nullptr || l->waitMode != 0) return;
  uint32_t next = RYX_IPQ_WAIT_START_MS;
  if (l->active->buffer == beforeBuffer && l->active->sent == beforeSent) {
    next = l->waitInterval * 2;
    if (next >= RYX_IPQ_WAIT_MAX_MS + 2) next = RYX_IPQ_WAIT_MAX_MS;
  }
  if (next != l->waitInterval) {
    l->waitInterval = next;
    ryxevm_ResetTimer(l->session, l->waitId, next);
  }
}

// Appends one message to a segment; a sender's own buffer is copied into a
// fresh one first.
bool appendTo(_ryx_Link* l, _ryx_ipqSegment* seg, const ryxmb* msg, uint32_t n) {
  uint32_t need = seg->length + n;
  if (seg->shared) {
    uint32_t cap = need > l->segmentSize ? need : l->segmentSize;
    ryxmb* fresh = _ryxmb_Alloc(l->session, cap);
    if (fresh == nullptr) return false;
    memcpy(fresh->data, seg->buffer->data, seg->length);
    _ryxmb_Release(seg->buffer);
    seg->buffer = fresh;
    seg->shared = 0;
  } else if (need > seg->buffer->length && !_ryxmb_Expand(seg->buffer, need)) {
    return false;
  }
  memcpy(seg->buffer->data + seg->length, msg->data, n);
  seg->length = need;
  ++seg->count;
  return true;
}

// Removes the data messages of the oldest waiting segment that has any.
void discardOldest(_ryx_Link* l) {
  for (_ryx_ipqSegment* seg = l->pendingFirst; seg != nullptr; seg = seg->next) {
    unsigned char* p = seg->buffer->data;
    uint32_t keep = 0, off = 0;
    int32_t kept = 0, dropped = 0;
    uint64_t droppedBytes = 0;
    while (off + 8 <= seg->length) {
      uint32_t n = LoadU32(p + off);
      if (n < 8 || n > seg->length - off) n = seg->length - off;  // never: built by us
      if (isDataMessage(p + off, n)) {
        ++dropped;
        droppedBytes += n;
      } else {
        if (keep != off) memmove(p + keep, p + off, n);
        keep += n;
        ++kept;
      }
      off += n;
    }
    if (dropped == 0) continue;
    l->pendingCount -= dropped;
    l->pendingBytes -= droppedBytes;
    if (kept == 0) {
      unlinkPending(l, seg);
      freeSegment(l, seg);
    } else {
      seg->length = keep;
      seg->count = kept;
    }
    return;
  }
}

// One receive call; false with the status set when nothing came. A later
// call within the same read never waits, even on a blocking socket.
// With read-ahead on, bytes already read are served first, and a small
// want reads as much as the socket has into the read-ahead buffer; a large
// one still reads straight into its message.
constexpr uint32_t kReadAheadBelow = 2048;

bool recvSome(_ryx_Link* l, unsigned char* p, uint32_t want, uint32_t* got, bool noWait) {
  if (_ryx_ipqBuffered(l)) {
    const uint32_t n = std::min(want, l->aheadLen - l->aheadPos);
    memcpy(p, l->ahead + l->aheadPos, n);
    l->aheadPos += n;
    if (l->aheadPos == l->aheadLen) l->aheadPos = l->aheadLen = 0;
    *got = n;
    return true;
  }
  const bool ahead = l->readAhead && want < kReadAheadBelow;
  for (;;) {
    ssize_t n = ahead ? recv(l->socket, l->ahead, sizeof l->ahead, noWait ? MSG_DONTWAIT : 0)
                      : recv(l->socket, p, want, noWait ? MSG_DONTWAIT : 0);
    if (n > 0) {
      l->activity = 1;
      if (ahead) {
        const uint32_t use = std::min(want, uint32_t(n));
        memcpy(p, l->ahead, use);
        if (use < uint32_t(n)) {
          l->aheadPos = use;
          l->aheadLen = uint32_t(n);
        }
        *got = use;
        return true;
      }
      *got = uint32_t(n);
      return true;
    }
    if (n == 0) {
      l->status = RYX_IPQ_NO_PEER;
      l->broken = 1;
      return false;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      ++l->counters.emptyReads;
      l->status = RYX_IPQ_EMPTY;
    } else if (e == ENOMEM || e == ENOBUFS) {
      l->status = l->blocking ? RYX_IPQ_NO_MEMORY : RYX_IPQ_EMPTY;
    } else {
      l->status = RYX_IPQ_NO_PEER;
      l->broken = 1;
    }
    return false;
  }
}

void sendZeroRecord(_ryx_Link* l) {
  static const unsigned char zero[8] = {0};
  ssize_t n;
  do {
    n = send(l->socket, zero, sizeof zero, MSG_NOSIGNAL | (l->blocking ? 0 : MSG_DONTWAIT));
  } while (n < 0 && errno == EINTR);
}

void pingCb(ryx_Session, void* closure, int, void*) {
  _ryx_ipqPingTick(static_cast<_ryx_Link*>(closure));
}

void readCb(ryx_Session, void* closure, int, void*) { _ryx_ipqDrain(static_cast<_ryx_Link*>(closure)); }

void applyFastPaths(_ryx_Link* l) {
  if (l->readId == nullptr) return;  // synchronous
  l->deferredStart = 1;
  l->readAhead = 1;
}

void removeRegistrations(_ryx_Link* l) {
  if (l->readId != nullptr) ryxevm_RemoveIo(l->session, l->readId);
  if (l->pingId != nullptr) ryxevm_RemoveTimer(l->session, l->pingId);
  l->readId = l->pingId = nullptr;
  removeWait(l);
}

// Registers reading and the ping timer; a synchronous session has neither.
int addRegistrations(_ryx_Link* l) {
  int rc = ryxevm_AddIo(l->session, &l->readId, l->socket, RYXEVM_READ, readCb, l);
  if (rc == RYXEVM_SYNC_SESSION) {
    l->readId = nullptr;
    return RYX_IPQ_OK;
  }
  if (rc != 0) {
    l->readId = nullptr;
    return RYX_IPQ_EVM_FAILED;
  }
  rc = ryxevm_AddRepeatingTimer(l->session, &l->pingId, RYX_IPQ_PING_MS, pingCb, l);
  if (rc != 0) {
    l->pingId = nullptr;
    ryxevm_RemoveIo(l->session, l->readId);
    l->readId = nullptr;
    return RYX_IPQ_EVM_FAILED;
  }
  return RYX_IPQ_OK;
}

void freeLink(_ryx_Link* l) {
  _ryxmb_Release(l->header);
  _ryxmb_Release(l->ping);
  _ryxmb_Release(l->zero);
  _ryxmb_Release(l->receive);
  if (l->active != nullptr) freeSegment(nullptr, l->active);
  while (l->pendingFirst != nullptr) {
    _ryx_ipqSegment* seg = l->pendingFirst;
    unlinkPending(l, seg);
    freeSegment(nullptr, seg);
  }
  while (l->idleSegments != nullptr) {
    _ryx_ipqSegment* seg = l->idleSegments;
    l->idleSegments = seg->next;
    free(seg);
  }
  free(l);
}

// The polite end, all of it within one deadline: what waits is written, then
// the zero record, then what the daemon still sends is read and dropped until
// it closes. A daemon that keeps sending (pings) cannot hold the caller
// longer than the deadline.
void endGracefully(_ryx_Link* l) {
  _ryx_ipqSetBlockingMode(l, 1);
  l->deadline = _ryx_monotonicMs() + _ryx_GetLimits()->closeMs;
  flushAll(l);
  // Bytes that could not all be written may end in the middle of a message:
  // a zero record after them would be read as part of it. Close at once.
  if (l->active != nullptr || !withinDeadline(l)) return;
  sendZeroRecord(l);
  unsigned char sink[1024];
  for (;;) {
    int64_t left = l->deadline - _ryx_monotonicMs();
    if (left <= 0) break;
    struct pollfd pfd;
    pfd.fd = l->socket;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int rc = poll(&pfd, 1, int(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = recv(l->socket, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
  }
}

}  // namespace

extern "C" {

const char* _ryx_ipqErrorText(int status) {
  switch (status) {
    case 0: return "No error";
    case 1: return "Insufficient memory for operation";
    case 2:
      return "The queue segment size doesn't agree with the peer or is too large or too small for "
             "the system to handle.";
    case 3: return "Pre-set buffering limit exceeded.";
    case 4: return "There are no entries in the queue. Is the publisher running?";
    case 5: return "The block passed to ipqEnqueue is too large for the queue.";
    case 6: return "An RYXEVM operation failed for some reason.";
    case 7: return "The peer process (other end of the queue) is no longer alive.";
    case 8: return "The queue transport layer does not support the requested queue type.";
    default: return "An unknown error has occurred.";
  }
}

void _ryx_ipqDescribeTransport(unsigned char* record) {
  memset(record, 0, 64);
  StoreU32(record, 2);
  StoreI16(record + 8, 2000);
  StoreI16(record + 10, 2);
  StoreU32(record + 16, RYX_IPQ_MAX_MESSAGE);
  StoreU32(record + 20, RYX_IPQ_MAX_MESSAGE);
}

int _ryx_ipqExtendedGetNumberOfTransports(void) { return 1; }

int _ryx_ipqExtendedDescribeTransport(int index, unsigned char* record) {
  memset(record, 0, 64);
  if (index == 0) {
    StoreU32(record, 2);
    StoreU32(record + 4, 2);
    StoreU32(record + 20, RYX_IPQ_MAX_MESSAGE);
    StoreU32(record + 24, RYX_IPQ_MAX_MESSAGE);
  }
  return index;
}

int _ryx_ipqExtendedCheckTransport(unsigned char* record) {
  uint32_t kind = LoadU32(record);
  if (LoadU32(record + 4) != 2 || LoadI16(record + 14) != 1) {
    StoreU32(record, 0);
    return 0;
  }
  uint32_t d20 = LoadU32(record + 20), d24 = LoadU32(record + 24);
  uint32_t n20 = d24 < RYX_IPQ_MAX_MESSAGE ? d24 : RYX_IPQ_MAX_MESSAGE;
  uint32_t n24 = d20 < RYX_IPQ_MAX_MESSAGE ? d20 : RYX_IPQ_MAX_MESSAGE;
  bool lowered = n20 != d24 || n24 != d20;
  StoreU32(record, (kind == 2 || lowered) ? 3 : 1);
  StoreU32(record + 20, n20);
  StoreU32(record + 24, n24);
  return 1;
}

int _ryx_ipqInit(_ryx_Link** link, ryx_Session session, const unsigned char* record, int socket) {
  if (link == nullptr || record == nullptr) return RYX_IPQ_BAD_TYPE;
  *link = nullptr;
  if (LoadU32(record) != 2) return RYX_IPQ_BAD_TYPE;
  uint32_t size16 = LoadU32(record + 16), size20 = LoadU32(record + 20);
  if (size16 == 0) size16 = RYX_IPQ_MAX_MESSAGE;
  if (size20 == 0) size20 = RYX_IPQ_MAX_MESSAGE;
  if (size16 != RYX_IPQ_MAX_MESSAGE || size20 > RYX_IPQ_MAX_MESSAGE)
    return RYX_IPQ_BAD_SEGMENT_SIZE;

  _ryx_Link* l = static_cast<_ryx_Link*>(calloc(1, sizeof(_ryx_Link)));
  if (l == nullptr) return RYX_IPQ_NO_MEMORY;
  l->socket = socket;
  l->session = session;
  l->maxMessage = size20;
  l->pendingLimit = LoadI16(record + 8);
  if (l->pendingLimit < 0) l->pendingLimit = 0;
  l->segmentSize = RYX_IPQ_SEGMENT_SIZE;
  l->readBudget = RYX_IPQ_READ_BUDGET;
  l->waitInterval = RYX_IPQ_WAIT_START_MS;
  l->waitMode = 1;
  l->blockingWaitMs = _ryx_GetLimits()->writeMs;
  // A daemon that stops reading does not take the application's memory
  // without bound: past the limit a data message is refused and not held.
  l->pendingMemoryLimit = _ryx_GetLimits()->pendingBytes;

  void* props = nullptr;
  if (session != nullptr && ryx_GetSessionData(session, "ipqProperties", &props) == 0 &&
      props != nullptr) {
    const int32_t* p = static_cast<const int32_t*>(props);
    l->deferredStart = p[0] != 0;
    if (p[1] > 0) l->readBudget = uint32_t(p[1]);
    if (p[2] > 0) l->segmentSize = uint32_t(p[2]);
  }

  l->header = _ryxmb_Alloc(session, 8);
  l->ping = _ryxmb_Alloc(session, 8);
  l->zero = _ryxmb_Alloc(session, 8);
  if (l->header == nullptr || l->ping == nullptr || l->zero == nullptr) {
    freeLink(l);
    return RYX_IPQ_NO_MEMORY;
  }
  memcpy(l->ping->data, kPingRecord, 8);
  memset(l->zero->data, 0, 8);

  setNonBlocking(socket, true);
  int rc = addRegistrations(l);
  if (rc != RYX_IPQ_OK) {
    freeLink(l);
    return rc;
  }
  if (session != nullptr && session->fastPaths) applyFastPaths(l);
  *link = l;
  return RYX_IPQ_OK;
}

int _ryx_ipqExtendedInit(_ryx_Link** link, ryx_Session session, const unsigned char* ext,
                         int socket) {
  if (link != nullptr) *link = nullptr;
  if (ext == nullptr || LoadU32(ext) != 1) return RYX_IPQ_BAD_TYPE;
  unsigned char info[64];
  memset(info, 0, sizeof info);
  memcpy(info, ext + 4, 4);
  memcpy(info + 10, ext + 14, 2);
  memcpy(info + 16, ext + 20, 4);
  memcpy(info + 20, ext + 24, 4);
  return _ryx_ipqInit(link, session, info, socket);
}

int _ryx_ipqEnqueue(_ryx_Link* l, ryxmb* buffer, int urgent) {
  if (l == nullptr) return 0;
  l->status = RYX_IPQ_OK;
  if (buffer == nullptr || buffer->length < 8) {
    l->status = RYX_IPQ_TOO_LARGE;
    return 0;
  }
  uint32_t n = LoadU32(buffer->data);
  if (n < 8 || n > buffer->length) {
    l->status = RYX_IPQ_TOO_LARGE;
    return 0;
  }
  ++l->counters.messagesQueued;
  l->counters.bytesQueued += n;
  bool data = isDataMessage(buffer->data, n);
  if (l->pendingMemoryLimit != 0 && data && l->pendingBytes + n > l->pendingMemoryLimit) {
    l->status = RYX_IPQ_LIMIT;
    return 0;
  }

  if (l->active == nullptr) {
    _ryx_ipqSegment* seg = newSegment(l, buffer, n, 1, 1);
    if (seg == nullptr) {
      l->status = RYX_IPQ_NO_MEMORY;
      return 0;
    }
    ++buffer->references;
    l->active = seg;
    ++l->pendingCount;
    l->pendingBytes += n;
    if (l->deferredStart && !l->blocking && !urgent)
      schedPending(l);
    else
      flushAll(l);
  } else {
    _ryx_ipqSegment* target = urgent || l->pendingLast == nullptr ? l->active : l->pendingLast;
    if (urgent || target->length + n <= l->segmentSize) {
      if (!appendTo(l, target, buffer, n)) {
        l->status = RYX_IPQ_NO_MEMORY;
        return 0;
      }
    } else {
      _ryx_ipqSegment* seg = newSegment(l, buffer, n, 1, 1);
      if (seg == nullptr) {
        l->status = RYX_IPQ_NO_MEMORY;
        return 0;
      }
      ++buffer->references;
      appendPending(l, seg);
    }
    ++l->pendingCount;
    l->pendingBytes += n;
    // A deferred start waits for the pass's end, but not for so many
    // messages that the count would pass the fast-producer mark: a burst
    // in one pass is written every kDeferredFlushEvery messages, and only
    // a daemon that stops reading makes the count grow further.
    if (l->waitId == nullptr || (l->deferredStart && l->pendingCount % kDeferredFlushEvery == 0))
      flushAll(l);
  }

  if (l->pendingLimit > 0 && l->pendingCount >= l->pendingLimit) {
    l->status = RYX_IPQ_LIMIT;
    l->limitHit = 1;
    discardOldest(l);
  }
  return l->status == RYX_IPQ_OK ? 1 : 0;
}

ryxmb* _ryx_ipqDequeue(_ryx_Link* l) {
  if (l == nullptr) return nullptr;
  if (l->broken) {
    if (l->status == RYX_IPQ_OK || l->status == RYX_IPQ_EMPTY) l->status = RYX_IPQ_NO_PEER;
    return nullptr;
  }
  l->status = RYX_IPQ_OK;
  uint32_t got = 0;
  bool headerRead = false;
  if (l->receive == nullptr) {
    headerRead = true;
    if (!recvSome(l, l->header->data + l->received, 8 - l->received, &got, false)) return nullptr;
    l->received += got;
    if (l->received < 8) {
      l->status = RYX_IPQ_EMPTY;
      return nullptr;
    }
    l->received = 0;
    uint32_t length = LoadU32(l->header->data);
    uint32_t magic = LoadU32(l->header->data + 4);
    if (magic == 0) {
      // The peer is closing: answer in kind and treat it as gone.
      sendZeroRecord(l);
      l->status = RYX_IPQ_NO_PEER;
      l->broken = 1;
      return nullptr;
    }
    if (magic != RYXMSG_MAGIC) {
      l->status = RYX_IPQ_NO_PEER;
      l->broken = 1;
      return nullptr;
    }
    if (length < 8 || length > l->maxMessage) {
      l->status = RYX_IPQ_TOO_LARGE;
      l->broken = 1;
      return nullptr;
    }
    if (length == 8) {
      l->status = RYX_IPQ_EMPTY;  // a ping
      return nullptr;
    }
    l->receive = _ryxmb_Alloc(l->session, length);
    if (l->receive == nullptr) {
      l->status = RYX_IPQ_NO_MEMORY;
      l->broken = 1;  // the rest of that message cannot be skipped reliably
      return nullptr;
    }
    memcpy(l->receive->data, l->header->data, 8);
    l->received = 8;
  }
  ryxmb* msg = l->receive;
  if (l->received < msg->length) {
    if (!recvSome(l, msg->data + l->received, msg->length - l->received, &got, headerRead))
      return nullptr;
    l->received += got;
    if (l->received < msg->length) {
      l->status = RYX_IPQ_EMPTY;
      return nullptr;
    }
  }
  l->receive = nullptr;
  l->received = 0;
  ++l->counters.messagesReceived;
  l->counters.bytesReceived += msg->length;
  return msg;
}

void _ryx_ipqDrain(_ryx_Link* l) {
  ++l->counters.readCallbacks;
  int destroyed = 0;
  int* outer = l->destroyedCell;
  l->destroyedCell = &destroyed;
  uint32_t total = 0;
  for (;;) {
    ryxmb* msg = _ryx_ipqDequeue(l);
    if (msg != nullptr) {
      total += msg->length;
      if (l->dataAvail != nullptr) l->dataAvail(l, msg, l->dataAvailClosure);
      _ryxmb_Release(msg);
      if (destroyed) break;
      // Bytes read ahead are used before the budget ends the drain: the
      // socket may not be readable for them. At most the read-ahead room
      // is taken past the budget.
      if (total >= l->readBudget && !_ryx_ipqBuffered(l)) break;
      continue;
    }
    int status = l->status;
    if (status == RYX_IPQ_EMPTY) {
      if (_ryx_ipqBuffered(l) && !l->broken) continue;  // a ping, then more
      break;
    }
    if (status != RYX_IPQ_NO_PEER && l->error != nullptr) {
      l->error(l, status, l->errorClosure);
      if (destroyed) break;
    }
    if (l->noPeer != nullptr) l->noPeer(l, l->noPeerClosure);
    break;
  }
  if (destroyed) {
    if (outer != nullptr) *outer = 1;
    return;
  }
  l->destroyedCell = outer;
}

extern "C" void _ryx_UseEventLoopFastPaths(ryx_Session session) {
  if (session == nullptr) return;
  session->fastPaths = 1;
  if (session->link != nullptr) applyFastPaths(session->link);
}

void _ryx_ipqPingTick(_ryx_Link* l) {
  if (l->activity) {
    l->activity = 0;
    return;
  }
  if (l->active != nullptr)
    flushAll(l);
  else
    _ryx_ipqEnqueue(l, l->ping, 0);
}

void _ryx_ipqTerminate(_ryx_Link* l, int graceful) {
  if (l == nullptr) return;
  if (graceful) {
    endGracefully(l);
  }
  removeRegistrations(l);
  close(l->socket);
  if (l->destroyedCell != nullptr) *l->destroyedCell = 1;
  freeLink(l);
}

int _ryx_ipqSetBlockingMode(_ryx_Link* l, int mode) {
  int previous = l->blocking;
  mode = mode != 0;
  if (mode == previous) return previous;
  l->blocking = mode;
  if (mode) {
    removeWait(l);
    setNonBlocking(l->socket, false);
    setSendTimeout(l->socket, l->blockingWaitMs);
  } else {
    setNonBlocking(l->socket, true);
    setSendTimeout(l->socket, 0);
    if (l->active != nullptr) schedPending(l);
  }
  return previous;
}

int32_t _ryx_ipqSetPendingLimit(_ryx_Link* l, int32_t count) {
  int32_t previous = l->pendingLimit;
  l->pendingLimit = count;
  return previous;
}

uint64_t _ryx_ipqSetPendingMemoryLimit(_ryx_Link* l, uint64_t bytes) {
  uint64_t previous = l->pendingMemoryLimit;
  l->pendingMemoryLimit = bytes;
  return previous;
}

_ryx_ipqDataAvailCB _ryx_ipqSetDataAvailCB(_ryx_Link* l, _ryx_ipqDataAvailCB cb, void* closure) {
  _ryx_ipqDataAvailCB previous = l->dataAvail;
  l->dataAvail = cb;
  l->dataAvailClosure = closure;
  return previous;
}

_ryx_ipqNoPeerCB _ryx_ipqSetNoPeerCB(_ryx_Link* l, _ryx_ipqNoPeerCB cb, void* closure) {
  _ryx_ipqNoPeerCB previous = l->noPeer;
  l->noPeer = cb;
  l->noPeerClosure = closure;
  return previous;
}

_ryx_ipqErrorCB _ryx_ipqSetErrorCB(_ryx_Link* l, _ryx_ipqErrorCB cb, void* closure) {
  _ryx_ipqErrorCB previous = l->error;
  l->error = cb;
  l->errorClosure = closure;
  return previous;
}

int _ryx_ipqSetSession(_ryx_Link* l, ryx_Session session) {
  bool waiting = l->waitId != nullptr;
  removeRegistrations(l);
  l->session = session;
  int rc = addRegistrations(l);
  if (waiting && l->active != nullptr) schedPending(l);
  return rc;
}

}  // extern "C"
