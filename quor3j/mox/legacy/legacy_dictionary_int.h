// The dictionary exchange's channel callback and time-out; not part of the
// installed interface.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_DICTIONARY_INT_H
#define QUOR3J_MOX_LEGACY_LEGACY_DICTIONARY_INT_H

#include "mox/legacy/legacy_dictionary.h"

struct _MoxEventId;

extern "C" {

// The reply channel's callback; flag is the exchange's pending flag (the
// time-out's timer while the exchange runs, else null).
int RpcDictCb(void* data, unsigned length, void* flag);
void RpcTimerCb(void* flag, _MoxEventId* timer);

}  // extern "C"

#endif
