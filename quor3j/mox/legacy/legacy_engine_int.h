// The legacy subscription engine's state and the procedures its parts call
// one another with (channels, identity, review, dispatch, batching); not part
// of the installed interface.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_ENGINE_INT_H
#define QUOR3J_MOX_LEGACY_LEGACY_ENGINE_INT_H

#include <stdint.h>

#include "mox/legacy/legacy_engine.h"
#include "mox/legacy/legacy_subject_int.h"
#include "mox/transport/MoxQuor3Status.h"

class MoxChannels;

extern "C" {

extern MoxChannels* sub_side;
extern MoxChannels* pub_side;
extern int Timer_debug_level;
extern int Print_review_timers;
// Milliseconds between reviews (120000) and before a cancelled subscriber
// still awaiting its basket item is released (1800000); tests shorten them.
extern int quorReviewPeriodMs;
extern int quorDeferredDeleteMs;
extern int quorReviewCounter;  // reviews done
extern char quorUser[QUOR_USER_MAX + 1];
extern char quorHost[QUOR_HOST_MAX + 1];
extern char quorAppName[QUOR_APPNAME_MAX + 1];
extern int quorUserLen, quorHostLen, quorAppNameLen;  // with the terminator
extern uint32_t quorPid;
extern int quorNeedIdInit;

// Initialises the engine once (identity, review timer, channel layer, status
// handler, debug settings); later calls return 0.
int subsc_init(void);
// The review timer's procedure; runs every quorReviewPeriodMs.
void review_all_subscs(void* closure);
// Channel-layer status handler: statuses 0, 18 and 20 send the code to every
// subscriber as a data-quality transient.
void QUOR_StatusHandler(void* closure, int status, _status_code code);

void QUOR_SetDefaultChannel(MoxChannels* channels);

int subsc_node_create(Subsc_node** out, const char* subject, QuorDataCallback callback,
                      void* closure, uint8_t type);
int subsc_node_destroy(Subsc_node* sub);
int subsc_node_delete(Subsc_node* sub);
int svc_subj_node_add(const char* service, Subsc_node* sub);

int send_subsc_request(Subj_node* node, uint8_t type);
void resubscribe(Subj_node* node, const uint8_t* type);
int QUOR_PacketSink(const void* packet, unsigned length, void* closure);
int QUOR_BasketUpdateSink(const void* body, unsigned length);

// Batching state: see quor_batch.
extern int Batching;
extern int quor_batch_size;  // 400; at most 4000
extern QuorBatchProc batchStartProc;
extern QuorBatchProc batchEndProc;
extern void* batchClosure;
extern int numBatchTypes;      // at most 10
extern int num_chans_batched;  // at most 4000
extern int num_sub_batches;
// Queues a subscriber: 0, 110 (an eleventh type, a 101st view, no memory)
// or 102 (its view does not fit a request).
int subsc_batch_add(Subsc_node* sub, const void* view, int viewLength);

// Forgets every node, including subscribers awaiting deferred release (tests
// and fuzz targets); their channels and the reply channel are closed on
// sub_side when it is set.
void quor_ResetEngineForTest(void);

}  // extern "C"

#endif
