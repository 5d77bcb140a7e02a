// The feed handler link to the subscription manager Qrm as a program sees
// it: the properties a feed handler sets and reads, and its Qrm channel. The
// link itself (announcement, heartbeats, acknowledgement, the Qrm instance
// followed, ping checks and the Qrm's messages) is in legacy_qrm_int.h.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_QRM_H
#define QUOR3J_MOX_LEGACY_LEGACY_QRM_H

#include <stdint.h>

#include "mox/direct/ChannelValue.h"

#ifdef __cplusplus
extern "C" {
#endif

// The Qrm channel of this process as a feed handler, null before the link is up.
ChannelValue* get_fh_to_qrm_cv(void);

typedef struct Notify_node Notify_node;
// Properties of the feed handler: request may be (Notify_node*)-1 for none;
// 0, 4 (null or invalid request), 9 (unknown property), 14 (cache
// synchronisation refused), 23 (bad attribute list). Property 52 and 53 take
// a pointer to {int n, n ints}, 34 a subject text, 51 attribute bytes (the
// first one their count, 1 to 8), the others an int.
int quor_setprop(Notify_node* request, int property, intptr_t value);
int quor_getprop(Notify_node* request, int property, intptr_t* out);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
