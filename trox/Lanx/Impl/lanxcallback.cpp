// Session event callbacks and the push-style dispatcher.
#include "Lanx/Impl/lanxcallback.h"

#include <string.h>

#include "Lanx/Impl/lanxsrvr_int.h"
#include "transport_utils/kytAlloc.h"

namespace {

// A session without a connection counts as shut down, so code behind a negative answer may use
// session->connection.
bool shutDown(const LanxSession *s) {
  return !s->connection || lanxShutDown(s->connection);
}

// The cast works because link is the first member of LanxCallbackEntry.
LanxCallbackEntry *entryOf(kyt_dlink *link) { return reinterpret_cast<LanxCallbackEntry *>(link); }

// An event registration has no handle; function, session and closure together identify it.
bool sameEvent(const LanxCallbackEntry *e, LanxSession *s, const LanxCallbackReg *reg) {
  return e->function == reg->function && e->session == s && e->closure == reg->closure;
}

// Returns the first match in list order, or null. Equal registrations can coexist, so one
// deregistration takes away one of them.
LanxCallbackEntry *findEvent(LanxCallbackTable *t, LanxSession *s, const LanxCallbackReg *reg) {
  for (kyt_dlink *k = t->events.next; k != reinterpret_cast<kyt_dlink *>(&t->events); k = k->next)
    if (sameEvent(entryOf(k), s, reg)) return entryOf(k);
  return nullptr;
}

}  // namespace

extern "C" {

// Zeroed flags mean neither running nor deregistered. The result is null when allocation fails.
LanxCallbackEntry *lanxNewCallbackEntry(void) {
  auto *e = static_cast<LanxCallbackEntry *>(kytMalloc(sizeof(LanxCallbackEntry)));
  if (e) memset(e, 0, sizeof(*e));
  return e;
}

// Needs a session with a connection and overwrites its callbacks pointer, so it must run only
// while no table exists.
int32_t lanxNewCallbackTable(LanxSession *session, LanxError *error) {
  auto *t = static_cast<LanxCallbackTable *>(kytMalloc(sizeof(LanxCallbackTable)));
  if (!t) {
    LANX_ERR(error, session, 3, 0, "<%s:%d> Could not allocate memory for session's callbacks");
    return -1;
  }
  memset(t, 0, sizeof(*t));
  // A zeroed head is not yet an empty list: the walks stop when a link points back at the head,
  // not at null.
  kyt_dlist_init(&t->events, 0);
  session->connection->callbacks = t;
  return 1;
}

// Frees the entries before the table that leads to them. The pointer is cleared at the end, so a
// second call finds nothing and returns 1.
int32_t lanxFreeCallbackTable(LanxConnection *conn) {
  LanxCallbackTable *t = conn->callbacks;
  if (!t) return 1;
  while (void *e = kyt_dlist_remove_first(&t->events, 0)) kytFree(e);
  for (LanxCallbackEntry *&e : t->protocols) {
    if (e) kytFree(e);
    e = nullptr;
  }
  kytFree(t);
  conn->callbacks = nullptr;
  return 1;
}

// Creates the table on first use and copies function and closure into a new entry, so reg need not
// outlive the call. A protocol number holds one callback, while event registrations are not
// checked for duplicates.
int32_t lanxRegCallback(LanxSession *session, LanxCallbackReg *reg, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxRegCallback", "socket");
    return -1;
  }
  lanxEnter(session->lock);
  int32_t rc = -1;
  LanxCallbackEntry *e = nullptr;
  // This test comes first because the next branch dereferences session->connection.
  if (shutDown(session)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxRegCallback() failed due to session shutdown.");
  } else if (!session->connection->callbacks && lanxNewCallbackTable(session, error) < 0) {
  } else if (!(e = lanxNewCallbackEntry())) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxRegCallback(): Could not allocate callback info memory.");
  } else {
    LanxCallbackTable *t = session->connection->callbacks;
    e->function = reg->function;
    e->session = session;
    e->closure = reg->closure;
    if (reg->type == LANX_CALLBACK_PROTOCOL) {
      // The first registration wins: an occupied slot is left as it is and the new entry is freed.
      if (!t->protocols[reg->protocol]) {
        t->protocols[reg->protocol] = e;
        rc = 1;
      } else {
        kytFree(e);
        LANX_ERR(error, session, 5, 0, "<%s:%d> lanxRegCallback() protocol %d already registered.",
                 reg->protocol);
      }
    } else if (reg->type == LANX_CALLBACK_EVENT) {
      kyt_dlist_append(&t->events, 0, e);
      rc = 1;
    } else {
      kytFree(e);
      LANX_ERR(error, session, 5, 0, "<%s:%d> lanxRegCallback(): Illegal registration type %d.", reg->type);
    }
  }
  lanxLeave(session->lock);
  return rc;
}

// Removes an idle entry at once. One whose callback is running is only marked, and the dispatcher
// frees it after the callback returns, since it still uses the entry then.
int32_t lanxDeregCallback(LanxSession *session, LanxCallbackReg *reg, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxDeregCallback", "socket");
    return -1;
  }
  lanxEnter(session->lock);
  int32_t rc = -1;
  // Read ahead of the shutdown test, hence the separate check for a missing connection.
  LanxCallbackTable *t = session->connection ? session->connection->callbacks : nullptr;
  if (shutDown(session)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxDeregCallback() failed due to session shutdown.");
  } else if (!t) {
    LANX_ERR(error, session, 5, 0, "<%s:%d> lanxDeregCallback() did not register any callbacks.");
  } else if (reg->type == LANX_CALLBACK_PROTOCOL) {
    // A reference, so that clearing it empties the table's slot and not a local copy.
    LanxCallbackEntry *&slot = t->protocols[reg->protocol];
    if (slot && (slot->flags & LANX_CALLBACK_RUNNING)) {
      slot->flags |= LANX_CALLBACK_DEREGISTERED;
    } else if (slot) {
      kytFree(slot);
      slot = nullptr;
    }
    // Also reached when nothing was registered: removing an absent callback counts as success.
    rc = 1;
  } else if (reg->type == LANX_CALLBACK_EVENT) {
    if (LanxCallbackEntry *e = findEvent(t, session, reg)) {
      if (e->flags & LANX_CALLBACK_RUNNING) {
        e->flags |= LANX_CALLBACK_DEREGISTERED;
      } else {
        kyt_dlist_remove(0, e);
        kytFree(e);
      }
    }
    rc = 1;
  } else {
    LANX_ERR(error, session, 5, 0, "<%s:%d> lanxDeregCallback(): Illegal registration type %d.", reg->type);
  }
  lanxLeave(session->lock);
  return rc;
}

// Null means either that no callback matches or that the lookup failed; only the failures with a
// branch of their own set an error text. An unknown type yields null without one.
LanxCallbackFunc lanxHasCallback(LanxSession *session, LanxCallbackReg *reg, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxHasCallback", "socket");
    return nullptr;
  }
  lanxEnter(session->lock);
  LanxCallbackFunc f = nullptr;
  LanxCallbackTable *t = session->connection ? session->connection->callbacks : nullptr;
  if (shutDown(session)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxHasCallback() failed due to session shutdown.");
  } else if (!t) {
    LANX_ERR(error, session, 5, 0, "<%s:%d> lanxHasCallback() did not register any callbacks.");
  } else if (reg->type == LANX_CALLBACK_PROTOCOL) {
    if (t->protocols[reg->protocol]) f = t->protocols[reg->protocol]->function;
  } else if (reg->type == LANX_CALLBACK_EVENT) {
    if (LanxCallbackEntry *e = findEvent(t, session, reg)) f = e->function;
  }
  lanxLeave(session->lock);
  return f;
}

// Reads up to maxCount messages and runs their callbacks with the session's lock held. It returns
// 1 when the messages run out, and also when the session is busy or not yet active and nothing was
// read.
int32_t lanxSessDispatch(LanxSession *session, int32_t maxCount, int32_t readFlags, LanxError *error) {
  (void)readFlags;
  if (!session) {
    LANX_NULL_ARG(error, "lanxSessDispatch", "socket");
    return -1;
  }
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  int32_t rc = 1;
  if (shutDown(session)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxSessDispatch() failed due to session shutdown.");
    rc = -1;
  } else if (!c->callbacks) {
    LANX_ERR(error, session, 5, 0, "<%s:%d> lanxSessDispatch() did not register any callbacks.");
    rc = -1;
  } else if (!(__atomic_load_n(&c->status, __ATOMIC_ACQUIRE) & LANX_STATUS_BUSY) && c->state == LANX_HS_ACTIVE) {
    // lanxIntReadSess lets go of the lock while it waits for input. The busy bit keeps another
    // lanxReadSess or dispatch from entering the reader meanwhile; the former then reports no
    // message.
    __atomic_fetch_or(&c->status, static_cast<uint8_t>(LANX_STATUS_BUSY), __ATOMIC_ACQ_REL);
    // Zero and negative counts still allow one message.
    int32_t count = maxCount < 1 ? 1 : maxCount;
    for (int32_t i = 0; i < count; ++i) {
      int readRet = 0, moreData = 0, fragmentId = 0, packed = 0;
      uint32_t fragmentTotal = 0;
      KytPoolBuffer *msg = lanxIntReadSess(session, &readRet, &moreData, &fragmentTotal, &fragmentId,
                                           &packed, error);
      if (readRet < 0) {
        rc = -1;
        break;
      }
      // No whole message is waiting, which is not an error, so rc stays 1.
      if (!msg) break;
      LanxCallbackTable *t = c->callbacks;
      // The reader put the connection's protocolType in callerA; only the low byte is used, which
      // keeps the index within the 256 slots.
      uint8_t protocol = static_cast<uint8_t>(msg->callerA & 0xFF);
      // Slot 0 serves protocols without a callback of their own: protocol 5 with slot 5 empty goes
      // to slot 0. If that is empty too, the message is read and dropped.
      LanxCallbackEntry **slot = t->protocols[protocol] ? &t->protocols[protocol] : &t->protocols[0];
      LanxCallbackEntry *e = *slot;
      if (e && e->function) {
        e->flags |= LANX_CALLBACK_RUNNING;
        LanxCallbackInfo info = {LANX_EVENT_MESSAGE, e->closure, e->session};
        // The message is the connection's single read buffer, pointing into its input or
        // decompression buffer. The next read reuses these, so a callback must copy what it wants
        // to keep.
        int r = e->function(&info, session, msg);
        e->flags &= ~LANX_CALLBACK_RUNNING;
        if (c->callbacks && (r == 1 || (e->flags & LANX_CALLBACK_DEREGISTERED))) {
          *slot = nullptr;
          kytFree(e);
        }
      }
      // Tested after each message, so that no further read starts on a session that was shut down
      // meanwhile.
      if (lanxShutDown(c)) {
        LANX_ERR(error, session, 1, 0, "<%s:%d> Session Shutdown (%d)", 0);
        rc = -1;
        break;
      }
    }
    __atomic_fetch_and(&c->status, static_cast<uint8_t>(~LANX_STATUS_BUSY), __ATOMIC_ACQ_REL);
  }
  lanxLeave(session->lock);
  return rc;
}

// Runs the event callbacks in list order with a null message. It takes no lock and does not test
// for shutdown; lanxSessDispatchEvent does both before calling it.
int32_t lanxDispatchEvent(LanxConnection *conn, int32_t event, LanxError *error) {
  LanxCallbackTable *t = conn->callbacks;
  if (!t) {
    // Only the connection is at hand here, so the error carries no session.
    LANX_ERR(error, nullptr, 5, 0, "<%s:%d> lanxSessDispatchEvent() did not register any callbacks.");
    return -1;
  }
  kyt_dlink *end = reinterpret_cast<kyt_dlink *>(&t->events);
  kyt_dlink *k = t->events.next;
  while (k != end) {
    LanxCallbackEntry *e = entryOf(k);
    int r = 0;
    if (e->function) {
      e->flags |= LANX_CALLBACK_RUNNING;
      LanxCallbackInfo info = {event, e->closure, e->session};
      r = e->function(&info, e->session, nullptr);
      e->flags &= ~LANX_CALLBACK_RUNNING;
    }
    // The successor is fetched after the callback, so an entry appended by the last callback is
    // still visited, and before the removal, which frees the memory holding the link.
    k = k->next;
    // The final event removes each entry whatever its callback returned, even one without a
    // function.
    if (r == 1 || event == LANX_EVENT_FINAL || (e->flags & LANX_CALLBACK_DEREGISTERED)) {
      kyt_dlist_remove(0, e);
      kytFree(e);
    }
  }
  return 1;
}

int32_t lanxSessDispatchEvent(LanxSession *session, int32_t event, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxSessDispatchEvent", "socket");
    return -1;
  }
  // Message callbacks expect a buffer, which this path cannot supply; they run through
  // lanxSessDispatch.
  if (event == LANX_EVENT_MESSAGE) {
    LANX_ERR(error, session, 5, 0, "<%s:%d> lanxSessDispatchEvent() failed due to bad event %d.", event);
    return -1;
  }
  lanxEnter(session->lock);
  int32_t rc;
  if (shutDown(session)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxSessDispatchEvent() failed due to session shutdown.");
    rc = -1;
  } else {
    rc = lanxDispatchEvent(session->connection, event, error);
  }
  lanxLeave(session->lock);
  return rc;
}

}  // extern "C"
