// The session layer's signal plumbing in the Windows tree: Windows delivers
// no signals to it. A signal registration is kept (and removed) as on Linux
// but never installs a handler and never fires; MoxSession::AddSignal
// reports it as refused.
#include "mox/session/MoxSession_int.h"

namespace moxsession {

struct WakeNode {};

uint32_t Arrivals(int) { return 0; }
WakeNode* AcquireWake(int) { return nullptr; }
void ReleaseWake(WakeNode*) {}
void Watch(WakeNode*, int, bool) {}
bool RegisterSignal(int) { return false; }
void UnregisterSignal(int) {}

}  // namespace moxsession
