/*
 * Session and listen records of the bus client. Internal to the bus client;
 * each area of the client adds the fields it keeps per session in its own
 * group below.
 */
#ifndef Q3_BUSCLIENT_RYX_SESSION_H
#define Q3_BUSCLIENT_RYX_SESSION_H

#include "ryx.h"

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

struct ryx_SessionRec {
  /* Subjects and listens. */
  _ryx_subNode *subList;       /* subscription tree; values are listen records */
  long listenCounter;          /* numbers inbox subjects; starts at 1 */
  char *sessionName;           /* set from the daemon's answer */

  /* Conversion areas for local-form values. */
  _ryxmsg_convArea getArea;     /* ryxmsg_Get on this session */
  _ryxmsg_convArea deliverArea; /* data of the message being delivered */
};

#ifdef __cplusplus
}
#endif

#endif /* Q3_BUSCLIENT_RYX_SESSION_H */
