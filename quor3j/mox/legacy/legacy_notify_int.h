// The notification requests' list and the Qrm flag, shared by the legacy
// notification and feed handler code; not part of the installed interface.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_NOTIFY_INT_H
#define QUOR3J_MOX_LEGACY_LEGACY_NOTIFY_INT_H

#include "mox/legacy/legacy_notify.h"
#include "mox/legacy/legacy_subject_int.h"

extern "C" {

extern Notify_node* notify_hash_list;  // first request
extern int qrm_in_use;

// Forgets every request and notification channel, closing those subscribed
// on the channel layer (tests and fuzz targets).
void quor_ResetNotifyForTest(void);

}  // extern "C"

#endif
