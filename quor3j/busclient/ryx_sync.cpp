// Synchronous sessions: no event manager; the caller pulls messages.
#include <errno.h>
#ifndef _WIN32
#include <poll.h>
#endif

#include "busclient/ryx_link_int.h"
#ifdef _WIN32
#include "win32/WinPosixSockets.h"
#endif

namespace {

// Runs one session step with the session marked busy in ryx_NextMessage;
// the outermost call completes a session whose end ryx_Term asked meanwhile
// (one ended with ryx_TermSession stays allocated for the application's
// ryx_TermComplete). True when the session ended during the step (it may be
// freed then).
template <typename Step>
bool underBusyMark(ryx_Session s, Step step) {
  bool outermost = !s->busyNextMessage;
  const int ended = s->terminated;
  s->busyNextMessage = 1;
  step();
  const bool endedNow = !ended && s->terminated;
  if (outermost) {
    s->busyNextMessage = 0;
    if (s->termAsked && !s->ending && s->busyDispatch == 0) ryx_TermComplete(s);
  }
  return endedNow;
}

}  // namespace

extern "C" int ryx_NextMessage(ryx_Session s, int32_t timeout) {
  if (s == nullptr) return RYX_INVALID_SESSION;
  if (s->evm != nullptr) return RYX_INVALID_ARG;
  if (s->link == nullptr) return RYX_DAEMON_NOT_CONNECTED;
  if (timeout < 0) return RYX_INVALID_ARG;  // the wait itself would fail
  int64_t deadline = _ryx_monotonicMs() + timeout;
  int32_t remaining = timeout;
  // The caller pulls every message, so the link may read ahead: bytes that
  // are already here are used before the socket is asked again.
  s->link->readAhead = 1;
  for (;;) {
    if (!_ryx_ipqBuffered(s->link)) {
      struct pollfd pfd;
      pfd.fd = s->link->socket;
      pfd.events = POLLIN;
      pfd.revents = 0;
      int rc = poll(&pfd, 1, remaining);
      if (rc < 0) return RYX_INVALID_ARG;
      if (rc == 0) return RYX_OK;
    }

    _ryx_Link* link = s->link;
    ryxmb* msg = _ryx_ipqDequeue(link);
    if (msg != nullptr) {
      bool ended = underBusyMark(s, [&] {
        _ryx_HandleMessageFromDaemon(s, msg);
        _ryxmb_Release(msg);
      });
      return ended ? RYX_INVALID_SESSION : RYX_OK;
    }
    if (link->status == RYX_IPQ_EMPTY) {
      // A ping or a part of a message: what is already read goes on.
      if (_ryx_ipqBuffered(link)) continue;
      if (timeout == 0) return RYX_OK;
      int64_t left = deadline - _ryx_monotonicMs();
      if (left <= 0) return RYX_OK;
      remaining = int32_t(left);
      continue;
    }
    underBusyMark(s, [&] {
      if (link->status == RYX_IPQ_NO_MEMORY) _ryx_GenerateOutOfMemoryAdvisory(s);
      // A listener of the advisory may have ended the session.
      if (!s->terminated) _ryx_DaemonEofCallback(link, s);
    });
    return RYX_DAEMON_NOT_CONNECTED;
  }
}
