// The seams of the data-quality layer: how it publishes, subscribes, keeps
// time and marks legacy subscriptions. The defaults go through the classic
// interface (publications and subscriptions of point-to-point items) and
// the event manager; tests and fuzz targets put their own in.
#ifndef QUOR3J_MOX_CLASSIC_API_MOX_DQA_INT_H
#define QUOR3J_MOX_CLASSIC_API_MOX_DQA_INT_H

#include "mox/classic_api/mox_dqa.h"
#include "mox/session/MoxEvm.h"

struct DqaOps {
  // A point-to-point publication on subject (BUFFER format, entitlement
  // bypass): a Mox result, *out the handle.
  int (*publishCreate)(void** out, const char* subject);
  // One BUFFER publish: a Mox result.
  int (*publish)(void* publication, const char* subject, const void* data, int length);
  int (*publishDestroy)(void* publication);
  // A point-to-point BUFFER subscription with entitlement bypass: a Mox result.
  int (*subscribe)(Sub_mox_node** out, const char* subject, Mox_DataCallback callback,
                   void* closure);
  int (*unsubscribe)(Sub_mox_node* handle);
  // One-shot timers of the event manager: EVM_OK or its error.
  int (*addTimer)(void** id, int ms, MoxTimerCallback callback, void* closure);
  int (*removeTimer)(void* id);
  // Hands a transient status to the legacy subscriptions matching pattern
  // (null: all).
  void (*transients)(const char* pattern, int status);
};

// Replaces the seams (null: the defaults); the previous set is returned.
DqaOps dqa_SetOps(const DqaOps* ops);
// Milliseconds per second of every heartbeat and monitor period (tests
// shorten them); 1000 by default.
extern int dqa_ms_per_second;
// The monitor state and the status callback back to their first values
// (tests, fuzz); the start-up subscriptions stay.
void dqa_ResetForTest();
// Timer passes (tests fire them through their own timers).
void send_hb_timer_callback(void* closure, _MoxEventId* id);
void tarn_timer_callback(void* closure, _MoxEventId* id);
// The alert handler of the classic interface and the monitor handler.
void dqa_alert_callback(DQAMsg* message);
void receive_tarn_hb(DQAMsg* message);

#endif
