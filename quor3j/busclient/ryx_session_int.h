/*
 * Session and listen records of the bus client. Internal to the bus client;
 * each area of the client adds the fields it keeps per session in its own
 * group below.
 */
#ifndef QUOR3J_BUSCLIENT_RYX_SESSION_INT_H
#define QUOR3J_BUSCLIENT_RYX_SESSION_INT_H

#include "busclient/ryx_int.h"
#include "busclient/ryx_evm.h"

struct ryxmb;

#ifdef __cplusplus
extern "C" {
#endif

/* Listener callback: subject and reply are text for text-subject listens,
   wire forms otherwise; reply is null when the message has none. */
typedef void (*ryx_ListenCallback)(ryx_Session session, const void *subject, const void *reply,
                                   ryxmsg_Type type, uint32_t size, const void *data,
                                   void *closure);

enum {
  RYX_LISTEN_NO_INBOX = 1, /* subject begins with "_INBOX" or "_RYX" */
  RYX_LISTEN_TEXT = 2      /* text-subject listen */
};

struct ryx_ListenRec {
  struct ryx_ListenRec *self; /* own address while valid */
  _ryx_itemRef itemRef;       /* registration in the subscription tree */
  ryx_ListenCallback callback;
  void *closure;
  int flags;
  struct ryx_ListenRec *privateInbox; /* private reply inbox, or null */
};

/* Listens that a walk calling out to the application (hooks, advisories)
   still has to visit; ryx_Close blanks a closed listen in every one, so a
   walk never reads a record to learn whether it was closed. */
typedef struct _ryx_ListenWatch {
  void **items;
  int count;
  struct _ryx_ListenWatch *prev;
} _ryx_ListenWatch;

/* A run of a hook list on the stack: the slot it reads next. A removal
   before that slot moves it back with the hooks after it. */
typedef struct _ryx_HookRun {
  struct _ryx_DS *list;
  int next;
  struct _ryx_HookRun *outer;
} _ryx_HookRun;

struct _ryx_TimerList;
struct _ryx_Link;
struct _ryx_DispatchFrame;
struct _ryx_Reconnect;

struct ryx_SessionRec {
  /* Subjects and listens. */
  _ryx_subNode *subList;       /* subscription tree; values are listen records */
  long listenCounter;          /* numbers inbox subjects; starts at 1 */
  char *sessionName;           /* set from the daemon's answer */

  /* Conversion areas for local-form values. */
  _ryxmsg_convArea getArea;     /* ryxmsg_Get on this session */
  _ryxmsg_convArea deliverArea; /* data of the message being delivered */

  /* Session, daemon connection and dispatch. */
  uint32_t daemonHost;         /* network order; 0 for the local host */
  int daemonPort;
  uint32_t localAddr;          /* network order, as the daemon sees us */
  uint16_t localPort;          /* network order */
  int64_t created;             /* seconds since the epoch */
  void *reconnectTimer;        /* pending reconnect timer, or null */
  struct _ryx_Reconnect *reconnecting; /* a round of tries under way, or null */
  _ryx_DS distribution;        /* listens chosen for the message being delivered */
  _ryx_DS incoming;            /* buffers waiting for delivery */
  struct ryxmb *current;       /* buffer being delivered */
  struct ryx_ListenRec *controlInbox;
  char userName[64];
  char *service;
  char *network;
  char *daemon;
  struct ryxmb *noMemAdvisory; /* prebuilt "_RYX.ERROR.SYSTEM.CLIENT.NOMEMORY" */
  _ryx_assoc *sessionData;     /* named values, made on first use */
  uint32_t fastProducerCount;
  void *certified;             /* kept for a layer above */
  _ryx_DS *hooks[7];           /* hook lists by kind, made on first use */
  _ryx_HookRun *hookRuns[7];   /* runs of each list on the stack, innermost first */
  int beforeDeliveryHeld;      /* no-memory advisories being delivered: the
                                  before-delivery hooks do not run meanwhile */
  _ryx_ListenWatch *listenWatches; /* running walks over listens, innermost first */

  /* Event manager (null context and table: synchronous session). */
  void *evmContext;
  const ryxevm_Table *evm;
  struct _ryx_TimerList *timers;   /* every client timer of the session */
  void *tableTimer;                /* the one host timer, or null */
  int32_t fireOffset;              /* lateness of the last firing, ms */
  _ryx_DS ioSources;               /* sorted by descriptor, then condition */
  _ryx_DS sigSources;              /* sorted by signal */
  struct _ryx_DispatchFrame *dispatching; /* innermost running dispatch */
  void *spareSource;               /* a host registration record kept for the next one */
  void *spareEvent;                /* an event record kept for the next one */
  int evmReady;                    /* set up and not yet cleaned up */
  int32_t *contextRefs;            /* references to evmContext, or null */
  void (*contextRelease)(void *);  /* frees evmContext at the last reference */

  /* Daemon link and recycled message-buffer records. */
  struct _ryx_Link *link;
  _ryx_DS idleBuffers;             /* at most RYXMB_MAX_IDLE */
  _ryx_DS idleBlocks;              /* buffer memory, at most RYXMB_MAX_IDLE_BLOCKS */

  /* Event-loop links of this session start their writes deferred and read
     ahead (set by _ryx_UseEventLoopFastPaths). */
  int fastPaths;

  /* Lifecycle. */
  int synchronous;
  int busyNextMessage;             /* inside ryx_NextMessage */
  int busyDispatch;                /* depth of built-in dispatchers, and of calls
                                      that may deliver to the application, on
                                      the stack */
  int termAsked;                   /* ryx_Term waits for the busy calls to return */
  int completeAsked;               /* ryx_TermComplete asked while they ran */
  int ending;                      /* the termination's steps are running */
  int terminated;
  int *destroyed;                  /* set to 1 when the record is freed */
};

#ifdef __cplusplus
}
#endif

#endif /* QUOR3J_BUSCLIENT_RYX_SESSION_INT_H */
