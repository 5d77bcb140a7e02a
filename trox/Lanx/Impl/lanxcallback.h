// Push-style reading: per session a callback for each protocol number of its
// messages and any number of event callbacks, and a dispatcher that reads
// the waiting messages and hands each to the callback of its protocol.
#ifndef TROX_LANX_LANXCALLBACK_H
#define TROX_LANX_LANXCALLBACK_H

#include <stdint.h>

#include "Lanx/Impl/lanxError.h"
#include "Lanx/Impl/lanxTransport_int.h"
#include "transport_utils/kytList.h"
#include "transport_utils/kytPool.h"

#ifdef __cplusplus
extern "C" {
#endif

struct LanxSession;
struct LanxConnection;

// Events: 1 is the message dispatch itself, 2 the session became active, 3 a
// final event after which every event registration is removed.
#define LANX_EVENT_MESSAGE 1
#define LANX_EVENT_ACTIVE 2
#define LANX_EVENT_FINAL 3

#define LANX_CALLBACK_EVENT 1
#define LANX_CALLBACK_PROTOCOL 2

typedef struct LanxCallbackInfo {
  int32_t event;
  void *closure;
  struct LanxSession *session;  // the registering session
} LanxCallbackInfo;

// Returning 1 removes the registration.
typedef int (*LanxCallbackFunc)(LanxCallbackInfo *info, struct LanxSession *session,
                                KytPoolBuffer *message);

#define LANX_CALLBACK_RUNNING 0x1
#define LANX_CALLBACK_DEREGISTERED 0x2

typedef struct LanxCallbackEntry {
  kyt_dlink link;
  LanxCallbackFunc function;
  struct LanxSession *session;
  void *closure;
  uint32_t flags;
} LanxCallbackEntry;

typedef struct LanxCallbackTable {
  LanxCallbackEntry *protocols[256];
  kyt_dlist events;
} LanxCallbackTable;

typedef struct LanxCallbackReg {
  int32_t type;  // LANX_CALLBACK_EVENT or LANX_CALLBACK_PROTOCOL
  LanxCallbackFunc function;
  void *closure;
  uint8_t protocol;
} LanxCallbackReg;

int32_t lanxRegCallback(struct LanxSession *session, LanxCallbackReg *reg, LanxError *error);
int32_t lanxDeregCallback(struct LanxSession *session, LanxCallbackReg *reg, LanxError *error);
LanxCallbackFunc lanxHasCallback(struct LanxSession *session, LanxCallbackReg *reg,
                                 LanxError *error);
int32_t lanxSessDispatch(struct LanxSession *session, int32_t maxCount, int32_t readFlags,
                         LanxError *error);
int32_t lanxSessDispatchEvent(struct LanxSession *session, int32_t event, LanxError *error);
int32_t lanxDispatchEvent(struct LanxConnection *conn, int32_t event, LanxError *error);
int32_t lanxNewCallbackTable(struct LanxSession *session, LanxError *error);
int32_t lanxFreeCallbackTable(struct LanxConnection *conn);
LanxCallbackEntry *lanxNewCallbackEntry(void);

#ifdef __cplusplus
}
#endif

#endif
