// One cycle of a session's loop that returns within ms even when nothing
// arrives, so that a test's own deadline is checked while a peer is silent.
#ifndef Q3_MOX_CLASSIC_TESTS_CYCLE_H
#define Q3_MOX_CLASSIC_TESTS_CYCLE_H

#include "mox/session/MoxSession.h"

namespace classic_test {

inline void BoundedCycle(MoxSession& session, int ms = 50) {
  bool fired = false;
  _MoxEventId* tick = nullptr;
  session.AddTimer(
      &tick, ms, [](void* closure, _MoxEventId*) { *static_cast<bool*>(closure) = true; },
      &fired);
  session.MainLoopCycle();
  if (!fired) session.RemoveTimer(tick);  // a timer that ran is freed by the session
}

}  // namespace classic_test

#endif
