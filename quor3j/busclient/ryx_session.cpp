// Bus client sessions: creation and end, listening, sending, request and
// reply, delivery of incoming messages to listeners, session data and hooks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "busclient/ryx_client_int.h"
#include "busclient/ryx_timer_int.h"

#ifdef _WIN32
// The Windows port layer's start and release of the socket library
// (version 1.1): each live session holds one start.
int ryx_WinsockStartup();
int ryx_WinsockCleanup();
#endif

namespace {

constexpr int kSubjectBuffer = RYX_SUBJ_BUFFER;  // subjects built from text
constexpr int kInboxBuffer = RYX_INBOX_BUFFER;
constexpr size_t kSessionNameSize = 128;

// A listen record points to itself from ListenToName until ryx_Close or freeListen clears the
// pointer, so a null entry or a record marked closed fails here. The record must still be
// allocated, because the test reads it.
bool validListen(ryx_ListenId id) { return id != nullptr && id->self == id; }

// First token of a wire-form subject equals the given text.
bool firstTokenIs(const unsigned char *subject, const char *token) {
  if (_ryx_subjNumTokens(subject) < 1) return false;
  const char *t = _ryx_subjFindToken(subject, 1);
  return t != nullptr && strcmp(t, token) == 0;
}

// Inbox subjects get special treatment throughout: they are looked up by their own route in
// Distribute, get no private inbox, are not announced to the daemon and are refused by
// ryxs_ListenSubject.
bool isInboxSubject(const unsigned char *subject) { return firstTokenIs(subject, "_INBOX"); }

// "_RYX" followed by "INFO", "WARN" or "ERROR" and "SYSTEM": only the client
// and the daemon publish there.
bool isSystemAdvisorySubject(const unsigned char *subject) {
  // The token count is checked first so that tokens 2 and 3 exist before strcmp reads them.
  // Further tokens do not matter: _RYX.ERROR.SYSTEM.CLIENT.NOMEMORY matches, while _RYX.INFO with
  // only two tokens does not.
  if (_ryx_subjNumTokens(subject) < 3) return false;
  if (!firstTokenIs(subject, "_RYX")) return false;
  const char *c = _ryx_subjFindToken(subject, 2);
  const char *s = _ryx_subjFindToken(subject, 3);
  return (strcmp(c, "INFO") == 0 || strcmp(c, "WARN") == 0 || strcmp(c, "ERROR") == 0) &&
         strcmp(s, "SYSTEM") == 0;
}

// First token of a registration, found by walking up the tree.
const char *registrationFirstToken(const _ryx_itemRef *ref) {
  const _ryx_subNode *node = ref->node;
  if (node == nullptr) return nullptr;
  // The root node has no parent, so a registration held directly by it has a single token and its
  // own key is the answer. Otherwise the loop below climbs until the node's parent is the root;
  // that node's key is the first token.
  if (node->parent == nullptr) return ref->key;  // one-token subject
  while (node->parent != nullptr && node->parent->parent != nullptr) node = node->parent;
  return node->key;
}

// Null and empty text both take the fallback. The result is the caller's to free, and is null when
// memory runs out.
char *copyText(const char *text, const char *fallback) {
  const char *t = (text == nullptr || *text == '\0') ? fallback : text;
  size_t n = strlen(t) + 1;
  char *p = static_cast<char *>(malloc(n));
  if (p != nullptr) memcpy(p, t, n);
  return p;
}

// Closes any gaps in the list, keeping the hooks' order, and gives back
// room the hooks present do not need.
void compactHooks(_ryx_DS *list) {
  int n = 0;
  for (int i = 0; i < list->count; ++i)
    if (list->items[i] != nullptr) list->items[n++] = list->items[i];
  for (int i = n; i < list->count; ++i) list->items[i] = nullptr;
  list->count = n;
  // The list shrinks only when its room is well beyond need, so that adding and removing a few
  // hooks does not reallocate each time. With 3 hooks left, a capacity of 15 exceeds 2 * 3 + 8 =
  // 14 and is cut to 5; a capacity of 14 stays. If realloc fails, the old array is still valid and
  // is kept.
  if (list->capacity > 2 * n + 8) {
    const int room = n < 2 ? 2 : n + 2;
    void **items = static_cast<void **>(realloc(list->items, sizeof(void *) * static_cast<size_t>(room)));
    if (items != nullptr) {
      list->items = items;
      list->capacity = room;
    }
  }
}

// Frees the hook records as well as the list, so hook handles held by the application are dead
// afterwards. A kind that never had a hook has a null list, which is accepted.
void freeHookList(_ryx_DS *list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; ++i) free(list->items[i]);
  _ryx_DSDestroy(list);
  free(list);
}

// Lists are made on the first hook of a kind, so a null entry in s->hooks tells the send and
// delivery paths at once that there is nothing to run. Returns 0 only when memory runs out,
// leaving the entry null for a later try.
int ensureHookList(ryx_Session s, int kind) {
  if (s->hooks[kind] != nullptr) return 1;
  _ryx_DS *set = static_cast<_ryx_DS *>(calloc(1, sizeof(_ryx_DS)));
  if (set == nullptr) return 0;
  if (!_ryx_DSInit(set, 2)) {
    free(set);
    return 0;
  }
  s->hooks[kind] = set;
  return 1;
}

// Adds the hook at the end of its kind's list, so hooks run in the order they were added. The
// caller's handle is written only on success. An empty list made on the way stays in place if a
// later allocation fails; it is harmless because _ryx_RunHooks finds nothing in it.
ryx_Error addHook(ryx_Session s, int kind, ryx_Hook *hook, ryx_HookCallback cb, void *closure) {
  if (s == nullptr) return RYX_INVALID_SESSION;
  if (hook == nullptr) return RYX_INVALID_ARG;
  if (!ensureHookList(s, kind)) return RYX_NO_MEMORY;
  ryx_Hook h = static_cast<ryx_Hook>(malloc(sizeof(struct ryx_HookRec)));
  if (h == nullptr) return RYX_NO_MEMORY;
  h->kind = kind;
  h->callback = cb;
  h->closure = closure;
  if (!_ryx_DSAdd(s->hooks[kind], h)) {
    free(h);
    return RYX_NO_MEMORY;
  }
  *hook = h;
  return RYX_OK;
}

// Runs a public call that may deliver a notification to the application
// (an advisory, a hook, a message) with the session counted busy: a
// ryx_Term asked meanwhile leaves the record allocated until the outermost
// busy call returns, and this call completes it when it is that call. The
// call's result stays, but 0 becomes 2 when the session ended during it.
template <typename Call>
ryx_Error asBusyCall(ryx_Session s, Call call) {
  // Remembers whether the session had already ended, so that only an end that happens during the
  // call changes its result.
  const int ended = s->terminated;
  ++s->busyDispatch;
  ryx_Error rc = call();
  if (rc == RYX_OK && !ended && s->terminated) rc = RYX_INVALID_SESSION;
  --s->busyDispatch;
  // The result is settled before this point because completing the termination frees s. The test
  // of ending matters for a call made by a session-end hook: DestroySession is then already
  // freeing the record, and the busy count can drop to zero here without anything left to
  // complete.
  if (s->termAsked && !s->ending && s->busyDispatch == 0 && !s->busyNextMessage) ryx_TermComplete(s);
  return rc;
}

// ---------------------------------------------------------------------------
// Distribution

struct CollectClosure {
  ryx_Session session;
  bool incomingIsRyx;
  bool wildcard;
};

// A listen without a callback (the private reply inbox made with a listen,
// or an inbox listened to without one) takes nothing: a message for it is
// dropped, whoever sent it.
void addListener(CollectClosure *c, void *value) {
  ryx_ListenId l = static_cast<ryx_ListenId>(value);
  if (!validListen(l) || l->callback == nullptr) return;
  // A message sent to a wildcard subject must not reach inboxes, nor listens on _RYX subjects
  // unless the message is itself a _RYX one. For example, a message sent to ">" reaches a listen
  // on A.B but not one on _RYX.WARN.SYSTEM.
  if (c->wildcard) {
    const char *first = registrationFirstToken(&l->itemRef);
    if (first != nullptr) {
      if (strcmp(first, "_INBOX") == 0) return;
      if (!c->incomingIsRyx && strcmp(first, "_RYX") == 0) return;
    }
  }
  // Only the pointer is collected. The callbacks run later, from the collected set, so that a
  // listener may open or close listens without disturbing a walk of the tree.
  _ryx_DSAdd(&c->session->distribution, l);
}

void collectMatch(void *closure, const char * /*key*/, void *value) {
  addListener(static_cast<CollectClosure *>(closure), value);
}

void *collectFind(void *closure, const char * /*key*/, void *value) {
  addListener(static_cast<CollectClosure *>(closure), value);
  return nullptr;
}

// Reads the string field "return": its text when it is a terminated,
// non-empty string, else null.
const char *replyOf(const unsigned char *msg) {
  _ryxmsg_convArea area;
  ryxmsg_Type type = 0;
  uint32_t size = 0;
  const void *data = nullptr;
  if (ryxmsg_GetField(&area, msg, "return", &type, &size, &data) != 0) return nullptr;
  if (type != RYXMSG_TYPE_STRING || size == 0 || data == nullptr) return nullptr;
  const char *text = static_cast<const char *>(data);
  // The terminator must lie within the field's size, since the text is later used as a C string.
  // An empty reply counts as no reply.
  if (memchr(text, '\0', size) == nullptr || text[0] == '\0') return nullptr;
  return text;
}

// Values that carry their own length (nested messages, envelopes, subjects)
// must lie within the field that holds them before a listener reads them.
bool dataValid(ryxmsg_Type type, uint32_t size, const void *data) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  switch (type) {
    case RYXMSG_TYPE_MSG:
      return _ryx_MessageValid(p, size);
    case RYXMSG_TYPE_ENCRYPTED:
      // The size test comes first so that the length prefix is read only when the field is large
      // enough to hold it. The prefix must then fit in the field: a field of 40 bytes that claims
      // 60 is refused.
      return size >= 9 && ryx_get_u32(p) >= 9 && ryx_get_u32(p) <= size;
    case RYXMSG_TYPE_SUBJECT:
      return _ryx_subjValid(p, size) != 0;
    default:
      return true;
  }
}

// Collects the matching listens into s->distribution, runs the before-delivery hooks, decodes the
// "data" field once and then calls each listen. Returns the number of callbacks made, so 0 covers
// no match, a refusal by a hook and a malformed message alike. A caller must have s->destroyed
// pointing to its own flag and look at that flag before using s again.
int Distribute(ryx_Session s, const unsigned char *subject, ryxmb *buffer) {
  _ryx_DS *set = &s->distribution;
  // The set is shared by the session, so it starts empty for each message. ryx_Close and TermSteps
  // reach into it to stop deliveries that are still to come.
  set->count = 0;
  CollectClosure c{s, firstTokenIs(subject, "_RYX"), false};
  if (isInboxSubject(subject)) {
    _ryx_subListFind(s->subList, subject, collectFind, &c);
  } else if (_ryx_subjHasWildCards(subject)) {
    c.wildcard = true;
    _ryx_subListFindWC(s->subList, subject, collectFind, &c);
  } else {
    _ryx_subListMatch(s->subList, subject, collectMatch, &c);
  }
  // With nobody to deliver to, the hooks are not run either.
  if (set->count == 0) return 0;

  int *destroyed = s->destroyed;  // set by the caller; raised when a callback frees s
  if (s->hooks[RYX_HOOK_BEFORE_DELIVERY] != nullptr && s->beforeDeliveryHeld == 0) {
    int rc = _ryx_RunHooks(s, RYX_HOOK_BEFORE_DELIVERY, buffer);
    // Once the flag is up the session is freed, and set lies inside it, so not even the count may
    // be reset.
    if (destroyed != nullptr && *destroyed) return 0;
    if (rc != 0 || s->terminated) {
      set->count = 0;
      return 0;
    }
  }
  // A hook may have replaced the bytes: read them again from here on.
  const unsigned char *msg = buffer->data;
  // Checked again although the caller did so before queuing the delivery, because a hook may have
  // written to the buffer. The fields below are found by trusting the lengths in the message.
  if (!_ryx_MessageValid(msg, buffer->length)) {
    set->count = 0;
    return 0;
  }

  // Lets _ryx_CurrentMsgBuf find the message while the listeners run; it is cleared on the ways
  // out that leave the session allocated.
  s->current = buffer;
  const char *reply = replyOf(msg);
  ryxmsg_Type type = RYXMSG_TYPE_NONE;
  uint32_t size = 0;
  const void *data = nullptr;
  s->deliverArea.size = sizeof s->deliverArea.u.bytes;
  int rc = _ryxmsgl_Get(&s->deliverArea, s->deliverArea.size, msg, "data", &type, &size, &data);
  // A message without data is a normal one and is delivered with type RYXMSG_TYPE_NONE, size 0 and
  // a null pointer. Other failures, and data that overruns its field, drop the message for all
  // listeners.
  if (rc == RYXMSG_NOT_FOUND) {
    type = RYXMSG_TYPE_NONE;
    size = 0;
    data = nullptr;
  } else if (rc != 0 || !dataValid(type, size, data)) {
    s->current = nullptr;
    set->count = 0;
    return 0;
  }

  char subjectText[kSubjectBuffer];
  bool haveText = false, textTried = false;
  unsigned char replyWire[kSubjectBuffer];
  bool haveReplyWire = false, replyTried = false;
  int calls = 0;
  // The count and the items are read afresh on each turn because a callback can change them:
  // ryx_Close nulls the entry of a listen it closes, and ending the session sets the count to 0.
  // Both stop later callbacks of this same message.
  for (int i = 0; i < set->count && !s->terminated; ++i) {
    ryx_ListenId l = static_cast<ryx_ListenId>(set->items[i]);
    if (!validListen(l)) continue;  // closed meanwhile
    if (l->flags & RYX_LISTEN_TEXT) {
      // The text form is made when the first text listener needs it and shared by the rest. Two
      // flags are kept so that a failed conversion is not tried again: with three text listeners
      // and a subject too long for the buffer, one attempt is made and all three are skipped.
      if (!textTried) {
        textTried = true;
        haveText = _ryx_subjToString(subjectText, sizeof subjectText, subject) != nullptr;
      }
      if (!haveText) continue;
      ++calls;
      l->callback(s, subjectText, reply, type, size, data, l->closure);
    } else {
      // Listeners in wire form get the reply subject in wire form as well, converted at most once.
      // When the reply text does not parse they get a null reply, while text listeners still
      // receive the text.
      if (!replyTried && reply != nullptr) {
        replyTried = true;
        haveReplyWire = _ryx_subjFromString(replyWire, sizeof replyWire, reply) > 0;
      }
      ++calls;
      l->callback(s, subject, haveReplyWire ? replyWire : nullptr, type, size, data, l->closure);
    }
    if (destroyed != nullptr && *destroyed) return calls;
  }
  s->current = nullptr;
  set->count = 0;
  return calls;
}

bool isUnhandledWarning(const unsigned char *subject) {
  if (_ryx_subjNumTokens(subject) < 2 || !firstTokenIs(subject, "_RYX")) return false;
  const char *c = _ryx_subjFindToken(subject, 2);
  return strcmp(c, "WARN") == 0 || strcmp(c, "ERROR") == 0;
}

void reportUnhandled(ryx_Session s, const unsigned char *msg) {
  fputs("Nimbrel Error Not Handled by User Program:\n", stderr);
  ryxmsg_Print(s, msg, stderr);
  fputs("\n", stderr);
}

// Subject of a received message: its "sub" field when that is a well-formed,
// non-empty subject.
const unsigned char *subjectOf(const unsigned char *msg) {
  _ryxmsg_convArea area;
  ryxmsg_Type type = 0;
  uint32_t size = 0;
  const void *data = nullptr;
  if (ryxmsg_GetField(&area, msg, "sub", &type, &size, &data) != 0) return nullptr;
  if (type != RYXMSG_TYPE_SUBJECT || data == nullptr) return nullptr;
  const unsigned char *subj = static_cast<const unsigned char *>(data);
  // The field's size bounds the check, and at least one token is required because the routing that
  // follows looks at the first token. The pointer returned is used only while the message buffer
  // is held.
  if (!_ryx_subjValid(subj, size) || _ryx_subjNumTokens(subj) < 1) return nullptr;
  return subj;
}

// ---------------------------------------------------------------------------
// Listening

ryx_Error ListenToName(ryx_Session s, ryx_ListenId *out, const unsigned char *subject,
                       ryx_ListenCallback cb, void *closure, int textSubject) {
  bool noInbox = isInboxSubject(subject) || firstTokenIs(subject, "_RYX");
  ryx_ListenId l = static_cast<ryx_ListenId>(calloc(1, sizeof(struct ryx_ListenRec)));
  if (l == nullptr) return RYX_NO_MEMORY;
  if (!_ryx_subListInsert(s->subList, &l->itemRef, subject, l)) {
    free(l);
    return RYX_NO_MEMORY;
  }
  l->callback = cb;
  l->closure = closure;
  l->self = l;
  if (!noInbox) {
    ryx_ListenId inbox = nullptr;
    // The private inbox has no callback, so addListener drops whatever arrives for it. Making it
    // also raises listenCounter: from 5, the inbox takes number 5 and the outer listen below moves
    // the counter from 6 to 7.
    ryx_Error rc = ryxs_ListenInbox(s, &inbox, nullptr, 0, nullptr, nullptr, 1);
    if (rc != RYX_OK) {
      // Undoes the registration before freeing the record, otherwise the tree would keep a pointer
      // to freed memory.
      _ryx_subListDeleteItem(&l->itemRef, l);
      l->self = nullptr;
      free(l);
      return rc;
    }
    l->privateInbox = inbox;
  }
  l->flags = (noInbox ? RYX_LISTEN_NO_INBOX : 0) | (textSubject ? RYX_LISTEN_TEXT : 0);
  ++s->listenCounter;
  *out = l;
  // The handle is stored before the announcement, since sending may run application code that
  // already wants to use it. Without a link the listen is registered locally only and the call
  // succeeds, as in a session made with daemon "-".
  if (!isInboxSubject(subject) && s->link != nullptr)
    return _ryx_SendListenMessage(s, l, subject, "L");
  return RYX_OK;
}

// Common path of the public sends to the daemon: build the message, let the before-send hooks see
// or refuse it, then hand it over. System advisory subjects are refused here;
// _ryx_GenerateAdvisoryMessage does not pass through this function, so the client can still raise
// them.
ryx_Error SendDataMessage(ryx_Session s, const unsigned char *subject, const char *reply,
                          ryxmsg_Type type, uint32_t size, const void *data) {
  if (isSystemAdvisorySubject(subject)) return RYX_INVALID_SUBJECT;
  ryxmb *buf = nullptr;
  int rc = _ryx_BuildDataMessage(s, &buf, "D", subject, reply, type, size, data);
  if (rc != RYX_OK) return rc;
  if (s->hooks[RYX_HOOK_BEFORE_SEND] != nullptr) {
    rc = _ryx_RunHooks(s, RYX_HOOK_BEFORE_SEND, buf);
    // A hook's non-zero result cancels the send and becomes the result of the public call. The
    // buffer must be released on this way out too.
    if (rc != 0) {
      _ryxmb_Release(buf);
      return rc;
    }
  }
  rc = _ryx_SendToDaemon(s, subject, buf);
  _ryxmb_Release(buf);
  return rc;
}

// Text of a reply subject given in either form.
bool replyText(const unsigned char *reply, int textSubject, char *out, int capacity) {
  if (textSubject) {
    size_t n = strlen(reinterpret_cast<const char *>(reply));
    if (n + 1 > static_cast<size_t>(capacity)) return false;
    memcpy(out, reply, n + 1);
    return true;
  }
  return _ryx_subjToString(out, capacity, reply) != nullptr;
}

// Subject argument in wire form: parsed from text, or checked as given.
bool subjectArg(const unsigned char *subject, int textSubject, unsigned char *wire) {
  if (textSubject)
    return _ryx_subjFromString(wire, kSubjectBuffer, reinterpret_cast<const char *>(subject)) > 0;
  int n = _ryx_subjLength(subject);
  if (n < 3 || n > kSubjectBuffer || !_ryx_subjValid(subject, static_cast<size_t>(n)))
    return false;
  memcpy(wire, subject, static_cast<size_t>(n));
  return true;
}

// Removes a listen without telling the daemon or closing its private inbox. That suits
// DestroySession, which has dropped the link and frees the private inboxes as entries of the same
// collected list.
void freeListen(ryx_ListenId l) {
  _ryx_subListDeleteItem(&l->itemRef, l);
  l->self = nullptr;
  free(l);
}

void *collectAll(void *closure, const char * /*key*/, void *value) {
  _ryx_DSAdd(static_cast<_ryx_DS *>(closure), value);
  return nullptr;
}

// Frees the record and what it owns. The order matters: the link goes first so that no more
// traffic arrives, the session-end hooks run while the session's data is still whole, and the
// storage follows. The busy and ending tests are made by ryx_TermComplete, so this should be
// reached only through it.
void DestroySession(ryx_Session s) {
  // A session-end hook's ryx_Term, or a call it makes, does not free the
  // record again.
  s->ending = 1;
  s->termAsked = 0;
  _ryx_CancelReconnect(s);
  if (s->link != nullptr) {
    _ryx_Link *link = s->link;
    // The field is cleared before the link is ended, so code reached from the shutdown sees a
    // session without a link and does not send on it.
    s->link = nullptr;
    _ryx_link_terminate(link);
  } else if (s->reconnectTimer != nullptr) {
    ryxevm_RemoveTimer(s, s->reconnectTimer);
    s->reconnectTimer = nullptr;
  }
  _ryx_RunHooks(s, RYX_HOOK_SESSION_END, nullptr);
  if (s->subList != nullptr) {
    _ryx_DS all;
    // The listens are gathered into a list first because freeListen takes entries out of the tree,
    // which must not happen during a walk over it.
    if (_ryx_CollectListens(s, &all)) {
      for (int i = 0; i < all.count; ++i) {
        ryx_ListenId l = static_cast<ryx_ListenId>(all.items[i]);
        if (validListen(l)) freeListen(l);
      }
      _ryx_DSDestroy(&all);
    }
    _ryx_subListDestroy(s->subList);
    s->subList = nullptr;
  }
  if (s->noMemAdvisory != nullptr) _ryxmb_Release(s->noMemAdvisory);
  free(s->service);
  free(s->network);
  free(s->daemon);
  free(s->sessionName);
  if (s->sessionData != nullptr) {
    // The value stored under this name is freed with the session, so it has to come from malloc.
    // It is fetched before the table that leads to it is destroyed.
    void *props = _ryx_assocGet(s->sessionData, "ipqProperties");
    free(props);
    _ryx_assocDestroy(s->sessionData);
  }
  _ryx_DSDestroy(&s->distribution);
  for (int i = 0; i < s->incoming.count; ++i)
    if (s->incoming.items[i] != nullptr) _ryxmb_Release(static_cast<ryxmb *>(s->incoming.items[i]));
  _ryx_DSDestroy(&s->incoming);
  // Queued messages and the out-of-memory advisory are released before this, since a released
  // buffer may return to the session's idle list. Freeing the idle list earlier would leave those
  // buffers behind.
  _ryxmb_FreeIdle(s);
  _ryx_DSDestroy(&s->idleBuffers);
  _ryx_RemoveAllHooks(s);
  // Tells the innermost running loop or hook run that s is gone; each of them passes the news
  // outward to the flag it saved. This has to be the last use of the record before it is freed.
  if (s->destroyed != nullptr) *s->destroyed = 1;
  free(s);
#ifdef _WIN32
  ryx_WinsockCleanup();  // the session's own start, made with its record
#endif
}

// Ends the session's use of the daemon and of the event manager; the record
// stays allocated.
void TermSteps(ryx_Session s) {
  // The before-session-end hooks may send, listen or ask for the end
  // themselves: the record stays whole until the steps are done.
  ++s->busyDispatch;
  // While ending is set, a hook that calls ryx_Term or ryx_TermComplete only leaves a request
  // behind instead of starting the steps again.
  s->ending = 1;
  // Stops a delivery under way: the loop in Distribute compares against this count, so no further
  // listener of the current message is called.
  s->distribution.count = 0;
  // These hooks run while the link is still up, so a last message sent from one of them can still
  // go out.
  _ryx_RunHooks(s, RYX_HOOK_BEFORE_SESSION_END, nullptr);
  _ryx_CancelReconnect(s);
  if (s->link != nullptr) {
    _ryx_Link *link = s->link;
    s->link = nullptr;
    _ryx_link_terminate(link);
  } else if (s->reconnectTimer != nullptr) {
    ryxevm_RemoveTimer(s, s->reconnectTimer);
    s->reconnectTimer = nullptr;
  }
  if (s->evm != nullptr) _ryx_CleanupRyxEvm(s);
  s->terminated = 1;
  s->ending = 0;
  --s->busyDispatch;
}

// Frees a session whose creation failed part way.
void abandonSession(ryx_Session s) {
  TermSteps(s);
  ryx_TermComplete(s);
}

ryx_Error _ryx_CreateSession(ryx_Session *out, void *context, const char *service,
                             const char *network, const char *daemon) {
  if (out == nullptr) return RYX_INVALID_ARG;
  *out = nullptr;
  ryx_Session s = static_cast<ryx_Session>(calloc(1, sizeof(struct ryx_SessionRec)));
  if (s == nullptr) return RYX_NO_MEMORY;
#ifdef _WIN32
  // Nothing else of the session is made when the socket library cannot start.
  if (ryx_WinsockStartup() != 0) {
    // The record is freed directly rather than through ryx_TermComplete, which would release a
    // start of the socket library that was not obtained.
    free(s);
    return RYX_VERSION_MISMATCH;
  }
#endif
  s->created = static_cast<int64_t>(time(nullptr));
  snprintf(s->userName, sizeof s->userName, "%s", _ryx_getUserName());
  // A context makes the session event driven. Without one it is synchronous and evm stays null,
  // which is what later decides whether the event manager is set up and cleaned up.
  if (context != nullptr) {
    s->evmContext = context;
    s->evm = _ryx_EvmTable();
  } else {
    s->synchronous = 1;
  }
  bool ok = _ryx_DSInit(&s->distribution, 10) && _ryx_DSInit(&s->incoming, 4) &&
            _ryx_DSInit(&s->idleBuffers, 10) && _ryx_DSInit(&s->idleBlocks, 4);
  s->getArea.size = sizeof s->getArea.u.bytes;
  s->deliverArea.size = sizeof s->deliverArea.u.bytes;
  s->listenCounter = 1;
  // The record came zeroed from calloc, so a failure at any of these allocations leaves null
  // pointers that DestroySession accepts. This is why the results can be tested together at the
  // end.
  if (ok) {
    s->service = copyText(service, "");
    s->network = copyText(network, "");
    s->daemon = copyText(daemon, RYX_DEFAULT_DAEMON);
    s->sessionName = static_cast<char *>(calloc(1, kSessionNameSize));
    s->subList = _ryx_subListCreate();
    ok = s->service && s->network && s->daemon && s->sessionName && s->subList;
  }
  if (ok) {
    // The advisory for exhausted memory is built now, while there is memory for it, and kept for
    // the session's life. _ryx_GenerateOutOfMemoryAdvisory then has no message to allocate.
    unsigned char subj[kSubjectBuffer];
    ok = _ryx_subjFromString(subj, sizeof subj, "_RYX.ERROR.SYSTEM.CLIENT.NOMEMORY") > 0 &&
         _ryx_BuildDataMessage(s, &s->noMemAdvisory, "A", subj, nullptr, RYXMSG_TYPE_NONE, 0,
                               nullptr) == RYX_OK;
  }
  if (!ok) {
    s->terminated = 1;
    ryx_TermComplete(s);
    return RYX_NO_MEMORY;
  }
  if (s->evm != nullptr) {
    if (s->evm == nullptr) {
      s->terminated = 1;
      ryx_TermComplete(s);
      return RYX_INIT_FAILURE;
    }
    int rc = _ryx_SetupRyxEvm(s);
    if (rc != RYX_OK) {
      s->terminated = 1;
      ryx_TermComplete(s);
      return rc;
    }
  }
  // The daemon name "-" asks for a session without a connection. It can listen and use
  // ryx_SendWithinSession, while the ordinary sends return RYX_DAEMON_NOT_CONNECTED.
  if (strcmp(s->daemon, "-") == 0) {
    *out = s;
    return RYX_OK;
  }
  if (!_ryxl_map_port(s->daemon, &s->daemonHost, &s->daemonPort)) {
    abandonSession(s);
    return RYX_DAEMON_NOT_FOUND;
  }
  int rc = _ryx_TryToConnect(s);
  if (rc != RYX_OK) {
    abandonSession(s);
    return rc;
  }
  *out = s;
  return RYX_OK;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Creation and end

ryx_Error ryx_InitSession(ryx_Session *session, void *context, const char *service,
                          const char *network, const char *daemon) {
  // A context is required here because a null one would make _ryx_CreateSession build a
  // synchronous session instead. The event manager table is checked before anything is allocated.
  if (context == nullptr) return RYX_INVALID_ARG;
  if (_ryx_EvmTable() == nullptr) return RYX_INIT_FAILURE;
  return _ryx_CreateSession(session, context, service, network, daemon);
}

ryx_Error ryx_InitEvm(ryx_Session *session, void *context, const char *service,
                      const char *network, const char *daemon) {
  return ryx_InitSession(session, context, service, network, daemon);
}

ryx_Error ryx_InitSync(ryx_Session *session, const char *service, const char *network,
                       const char *daemon) {
  return _ryx_CreateSession(session, nullptr, service, network, daemon);
}

// Ends the session but keeps the record, which the caller must later give to ryx_TermComplete or
// ryx_Term. A second call returns RYX_INVALID_SESSION, as does a call from one of the ending
// hooks.
ryx_Error ryx_TermSession(ryx_Session session) {
  if (session == nullptr || session->terminated || session->ending) return RYX_INVALID_SESSION;
  TermSteps(session);
  // The record stays allocated for ryx_TermComplete, even when a hook of
  // the steps asked for ryx_Term. A hook that asked for ryx_TermComplete
  // itself has it: now, or when the outermost busy call returns.
  if (!session->completeAsked) {
    session->termAsked = 0;
    return RYX_OK;
  }
  // Reached when a before-session-end hook asked for completion. The hook's request could not be
  // met while the steps were using the record, so it is met here unless an outer call is still
  // busy.
  if (session->busyDispatch == 0 && !session->busyNextMessage) ryx_TermComplete(session);
  return RYX_OK;
}

ryx_Error ryx_TermComplete(ryx_Session session) {
  if (session == nullptr) return RYX_INVALID_SESSION;
  // Asked from inside a dispatcher, ryx_NextMessage, a call that delivers
  // to the application or the termination's own steps, which still use the
  // record: the session ends now and the outermost of them frees it.
  if (session->busyDispatch > 0 || session->busyNextMessage || session->ending) {
    // A caller inside a callback gets the ending at once, with hooks run and link closed, while
    // only the freeing waits. The two flags then lead asBusyCall, or ryx_TermSession, to finish
    // the job.
    if (!session->terminated && !session->ending) TermSteps(session);
    session->termAsked = 1;
    session->completeAsked = 1;
    return RYX_OK;
  }
  if (session->timers != nullptr) {
    _ryx_timLst_Destroy(session->timers);
    session->timers = nullptr;
  }
  // The context outlives the record: nothing of the session can reach it
  // after it is released.
  void *context = session->evmContext;
  int32_t *refs = session->contextRefs;
  void (*release)(void *) = session->contextRelease;
  DestroySession(session);
  // The count may be shared by several holders of one context. With a count of 2, this session's
  // end leaves 1 and the context lives on; the end that brings it to 0 frees the counter and
  // releases the context.
  if (refs != nullptr && --*refs <= 0) {
    free(refs);
    if (release != nullptr) release(context);
  }
  return RYX_OK;
}

// Makes the session the first holder of its context. It works once per session and only for an
// event-driven one; a repeated call is refused, so an existing count is not lost.
int _ryx_AttachContextRef(ryx_Session session, void (*release)(void *context)) {
  if (session == nullptr || session->evm == nullptr) return RYX_INVALID_SESSION;
  if (release == nullptr || session->contextRefs != nullptr) return RYX_INVALID_ARG;
  int32_t *refs = static_cast<int32_t *>(malloc(sizeof(int32_t)));
  if (refs == nullptr) return RYX_NO_MEMORY;
  *refs = 1;
  session->contextRefs = refs;
  session->contextRelease = release;
  return RYX_OK;
}

// Ends and frees in one call. On a session already ended by ryx_TermSession it skips the steps,
// frees the record and returns RYX_OK. When the freeing has to wait for an outer call, an already
// ended session gives RYX_INVALID_SESSION instead.
ryx_Error ryx_Term(ryx_Session session) {
  if (session == nullptr) return RYX_INVALID_SESSION;
  // Asked from a hook of the termination itself: it is under way.
  if (session->ending) {
    session->termAsked = 1;
    return RYX_OK;
  }
  ryx_Error rc = RYX_OK;
  if (!session->terminated)
    TermSteps(session);
  else
    rc = RYX_INVALID_SESSION;
  // Inside a dispatcher, ryx_NextMessage or a call that delivers to the
  // application: the outermost of them completes it when it returns.
  if (session->busyNextMessage || session->busyDispatch > 0) {
    session->termAsked = 1;
    return rc;
  }
  ryx_TermComplete(session);
  return RYX_OK;
}

// ---------------------------------------------------------------------------
// Listening

ryx_Error ryxs_ListenInbox(ryx_Session session, ryx_ListenId *listenId, void *buffer,
                           int bufferLength, ryx_ListenCallback callback, void *closure,
                           int textSubject) {
  if (session == nullptr) return RYX_INVALID_SESSION;
  if (listenId == nullptr) return RYX_INVALID_ARG;
  // The name joins the session name and the listen counter, for example _INBOX.S1.5 for session
  // name S1 and counter 5. The counter only rises, so closing an inbox does not make its name
  // available again.
  char text[kInboxBuffer + 64];
  snprintf(text, sizeof text, "%s.%s.%ld", "_INBOX", session->sessionName,
           session->listenCounter);
  unsigned char wire[kInboxBuffer];
  int n = _ryx_subjFromString(wire, sizeof wire, text);
  if (n <= 0) return RYX_INVALID_SUBJECT;
  // The inbox name goes to the caller in the form that textSubject selects, and a buffer too small
  // is refused before the listen is made. The text form counts its terminator: _INBOX.S1.5 needs
  // 12 bytes.
  if (buffer != nullptr) {
    if (textSubject) {
      size_t len = strlen(text) + 1;
      if (bufferLength < 0 || len > static_cast<size_t>(bufferLength)) return RYX_INVALID_ARG;
      memcpy(buffer, text, len);
    } else {
      if (bufferLength < n) return RYX_INVALID_ARG;
      memcpy(buffer, wire, static_cast<size_t>(n));
    }
  }
  return ListenToName(session, listenId, wire, callback, closure, textSubject);
}

ryx_Error ryx_ListenInbox(ryx_Session session, ryx_ListenId *listenId, char *buffer,
                          int bufferLength, ryx_ListenCallback callback, void *closure) {
  return ryxs_ListenInbox(session, listenId, buffer, bufferLength, callback, closure, 1);
}

ryx_Error ryxs_ListenSubject(ryx_Session session, ryx_ListenId *listenId,
                             const unsigned char *subject, ryx_ListenCallback callback,
                             void *closure, int textSubject) {
  if (subject == nullptr || session == nullptr) return RYX_INVALID_ARG;
  if (listenId == nullptr) return RYX_INVALID_ARG;
  unsigned char wire[kSubjectBuffer];
  if (!subjectArg(subject, textSubject, wire)) return RYX_INVALID_SUBJECT;
  // Inbox subjects can be listened to only through the inbox calls, which make up the name
  // themselves.
  if (isInboxSubject(wire)) return RYX_INVALID_SUBJECT;
  // Announcing the listen may run application code, and that code may end the session. Counting it
  // busy keeps the record allocated until ListenToName has finished with it.
  return asBusyCall(session, [&] {
    return ListenToName(session, listenId, wire, callback, closure, textSubject);
  });
}

ryx_Error ryx_ListenSubject(ryx_Session session, ryx_ListenId *listenId, const char *subject,
                            ryx_ListenCallback callback, void *closure) {
  return ryxs_ListenSubject(session, listenId, reinterpret_cast<const unsigned char *>(subject),
                            callback, closure, 1);
}

// Closes a listen and its private inbox. The listen is taken out of deliveries under way first,
// then out of the tree, then cancelled at the daemon, and freed last because the cancel message
// still needs the record.
ryx_Error ryx_Close(ryx_Session session, ryx_ListenId listenId) {
  if (!validListen(listenId)) return RYX_INVALID_LISTEN_ID;
  if (session == nullptr) return RYX_INVALID_SESSION;
  // Entries are nulled rather than removed so that the index of a delivery loop in progress still
  // points at the right place; the loop skips null entries. The watch lists below are treated the
  // same way.
  _ryx_DSZeroByContent(&session->distribution, listenId);
  for (_ryx_ListenWatch *w = session->listenWatches; w != nullptr; w = w->prev)
    for (int i = 0; i < w->count; ++i)
      if (w->items[i] == listenId) w->items[i] = nullptr;
  if (listenId->privateInbox != nullptr) {
    ryx_ListenId inbox = listenId->privateInbox;
    // Detached before the recursive call so that the parent no longer leads to a freed inbox. An
    // inbox has no private inbox of its own, so the recursion is one level deep.
    listenId->privateInbox = nullptr;
    ryx_Close(session, inbox);
  }
  unsigned char wire[RYX_SUBJ_MAX_LENGTH];
  // The subject is rebuilt from the listen's place in the tree, so it must be read before the next
  // line removes it. The cancel below depends on the result being positive.
  int n = _ryx_subListSubject(&listenId->itemRef, wire, sizeof wire);
  _ryx_subListDeleteItem(&listenId->itemRef, listenId);
  // Closed from here on: a hook or listener of the cancel below that closes
  // it again is told so.
  listenId->self = nullptr;
  ryx_Error rc = RYX_OK;
  if (n > 0 && !isInboxSubject(wire) && session->link != nullptr)
    rc = asBusyCall(session, [&] { return _ryx_SendListenMessage(session, listenId, wire, "C"); });
  free(listenId);
  return rc;
}

// ---------------------------------------------------------------------------
// Sending

ryx_Error ryxs_SendWithReply(ryx_Session session, const unsigned char *subject,
                             const unsigned char *reply, ryxmsg_Type type, uint32_t size,
                             const void *data, int textSubject) {
  if (subject == nullptr) return RYX_INVALID_ARG;
  if (session == nullptr) return RYX_INVALID_SESSION;
  // The link is tested before the subject is parsed, so without a connection even a malformed
  // subject gives RYX_DAEMON_NOT_CONNECTED.
  if (session->link == nullptr) return RYX_DAEMON_NOT_CONNECTED;
  unsigned char wire[kSubjectBuffer];
  if (!subjectArg(subject, textSubject, wire)) return RYX_INVALID_SUBJECT;
  char replyBuf[kSubjectBuffer];
  const char *r = nullptr;
  if (reply != nullptr) {
    if (!replyText(reply, textSubject, replyBuf, sizeof replyBuf)) return RYX_INVALID_SUBJECT;
    r = replyBuf;
  }
  return asBusyCall(session, [&] { return SendDataMessage(session, wire, r, type, size, data); });
}

ryx_Error ryxs_Send(ryx_Session session, const unsigned char *subject, ryxmsg_Type type,
                    uint32_t size, const void *data, int textSubject) {
  return ryxs_SendWithReply(session, subject, nullptr, type, size, data, textSubject);
}

ryx_Error ryx_Send(ryx_Session session, const char *subject, ryxmsg_Type type, uint32_t size,
                   const void *data) {
  return ryxs_SendWithReply(session, reinterpret_cast<const unsigned char *>(subject), nullptr,
                            type, size, data, 1);
}

ryx_Error ryx_SendWithReply(ryx_Session session, const char *subject, const char *reply,
                            ryxmsg_Type type, uint32_t size, const void *data) {
  return ryxs_SendWithReply(session, reinterpret_cast<const unsigned char *>(subject),
                            reinterpret_cast<const unsigned char *>(reply), type, size, data, 1);
}

// Sends a request whose reply subject is a new inbox, and returns that inbox's listen to the
// caller, who closes it when no more replies are wanted. The inbox is registered before the
// request goes out, so an early reply finds its listener.
ryx_Error ryxs_Rpc(ryx_Session session, ryx_ListenId *listenId, const unsigned char *subject,
                   ryxmsg_Type type, uint32_t size, const void *data,
                   ryx_ListenCallback callback, void *closure, int textSubject) {
  if (subject == nullptr) return RYX_INVALID_ARG;
  if (session == nullptr) return RYX_INVALID_SESSION;
  if (session->link == nullptr) return RYX_DAEMON_NOT_CONNECTED;
  unsigned char wire[kSubjectBuffer];
  if (!subjectArg(subject, textSubject, wire)) return RYX_INVALID_SUBJECT;
  unsigned char inbox[kSubjectBuffer];
  ryx_Error rc = ryxs_ListenInbox(session, listenId, inbox, sizeof inbox, callback, closure,
                                  textSubject);
  if (rc != RYX_OK) return rc;
  char inboxText[kSubjectBuffer];
  if (!replyText(inbox, textSubject, inboxText, sizeof inboxText)) return RYX_INVALID_SUBJECT;
  return asBusyCall(session,
                    [&] { return SendDataMessage(session, wire, inboxText, type, size, data); });
}

ryx_Error ryx_Rpc(ryx_Session session, ryx_ListenId *listenId, const char *subject,
                  ryxmsg_Type type, uint32_t size, const void *data, ryx_ListenCallback callback,
                  void *closure) {
  return ryxs_Rpc(session, listenId, reinterpret_cast<const unsigned char *>(subject), type, size,
                  data, callback, closure, 1);
}

// Delivers to this session's own listens without the daemon, so no link is needed. The before-send
// hooks do not run, but the before-delivery hooks do when a listener matches. Called from inside a
// listener, it queues the message and returns before delivery.
ryx_Error ryx_SendWithinSession(ryx_Session session, const char *subject, const char *reply,
                                ryxmsg_Type type, uint32_t size, const void *data) {
  if (subject == nullptr) return RYX_INVALID_ARG;
  if (session == nullptr) return RYX_INVALID_SESSION;
  unsigned char wire[kSubjectBuffer];
  if (_ryx_subjFromString(wire, sizeof wire, subject) <= 0 || _ryx_subjNumTokens(wire) < 1 ||
      isSystemAdvisorySubject(wire))
    return RYX_INVALID_SUBJECT;
  ryxmb *buf = nullptr;
  int rc = _ryx_BuildDataMessage(session, &buf, "D", wire, reply, type, size, data);
  if (rc != RYX_OK) return rc;
  return asBusyCall(session, [&] {
    int delivered = _ryx_ProcessMessageFromDaemon(session, wire, buf);
    // The queue holds a reference of its own, so this gives up only the one obtained by building
    // the message.
    _ryxmb_Release(buf);
    return delivered;
  });
}

int _ryx_GenerateAdvisoryMessage(ryx_Session session, const char *reply, const char *subject,
                                 int type, uint32_t size, const void *data) {
  if (session == nullptr) return RYX_INVALID_SESSION;
  if (subject == nullptr) return RYX_INVALID_ARG;
  unsigned char wire[kSubjectBuffer];
  if (_ryx_subjFromString(wire, sizeof wire, subject) <= 0) return RYX_INVALID_SUBJECT;
  ryxmb *buf = nullptr;
  int rc = _ryx_BuildDataMessage(session, &buf, "A", wire, reply, type, size, data);
  if (rc != RYX_OK) return rc;
  rc = _ryx_ProcessMessageFromDaemon(session, wire, buf);
  _ryxmb_Release(buf);
  return rc;
}

// ---------------------------------------------------------------------------
// Messages

int _ryx_MessageValid(const unsigned char *data, uint32_t available) {
  // The header size is tested before the length and magic are read. The stated length may be
  // shorter than the bytes at hand but not longer: with 100 available, 60 passes and 120 fails.
  if (data == nullptr || available < RYXMSG_HEADER) return 0;
  uint32_t len = ryx_get_u32(data);
  return len >= RYXMSG_HEADER && len <= available && ryx_get_u32(data + 4) == RYXMSG_MAGIC;
}

int _ryx_BuildDataMessage(ryx_Session session, ryxmb **out, const char *mtype,
                          const unsigned char *subject, const char *reply, ryxmsg_Type type,
                          uint32_t size, const void *data) {
  *out = nullptr;
  if (type != RYXMSG_TYPE_NONE) {
    if (data == nullptr) return RYX_NO_MEMORY;
    // A size of 0 asks for the value to be measured: messages and envelopes carry their length in
    // front, and a string counts its terminator, so "abc" becomes 4. Other types cannot be
    // measured and are refused.
    if (size == 0) {
      if (type == RYXMSG_TYPE_MSG || type == RYXMSG_TYPE_ENCRYPTED)
        size = ryx_get_u32(data);
      else if (type == RYXMSG_TYPE_STRING)
        size = static_cast<uint32_t>(strlen(static_cast<const char *>(data)) + 1);
      else
        return RYX_NO_MEMORY;
    }
  }
  size_t replyLen = reply != nullptr ? strlen(reply) + 1 : 0;
  // The capacity covers the subject, the reply and the data plus 64 bytes for the rest. With a
  // 20-byte subject, a 12-byte reply and 100 bytes of data it comes to 196. It is computed as
  // size_t and checked against the limit before being narrowed to 32 bits.
  size_t cap = 64 + static_cast<size_t>(_ryx_subjLength(subject)) + replyLen +
               (type != RYXMSG_TYPE_NONE ? static_cast<size_t>(size) : 0);
  if (cap > RYX_IPQ_MAX_MESSAGE) return RYX_NO_MEMORY;
  ryxmb *buf = _ryxmb_Alloc(session, static_cast<uint32_t>(cap));
  if (buf == nullptr) return RYX_NO_MEMORY;
  uint32_t c = static_cast<uint32_t>(cap);
  int rc = ryxmsg_Init(session, buf->data, c);
  if (rc == 0) rc = ryxmsg_Append(session, buf->data, c, "mtype", RYXMSG_TYPE_STRING, 0, mtype);
  if (rc == 0) rc = ryxmsg_Append(session, buf->data, c, "sub", RYXMSG_TYPE_SUBJECT, 0, subject);
  if (rc == 0 && reply != nullptr)
    rc = ryxmsg_Append(session, buf->data, c, "return", RYXMSG_TYPE_STRING, 0, reply);
  if (rc == 0 && type != RYXMSG_TYPE_NONE)
    rc = ryxmsg_Append(session, buf->data, c, "data", type, size, data);
  if (rc != 0) {
    _ryxmb_Release(buf);
    return RYX_NO_MEMORY;
  }
  // The buffer was allocated for the estimate; from here its length is what the message itself
  // states.
  buf->length = ryx_get_u32(buf->data);
  *out = buf;
  return RYX_OK;
}

// Delivers messages one after another through the session's incoming queue. A message that a
// callback raises through here joins the queue and is delivered after the current one, so
// callbacks do not nest by this path. Subject may be null, in which case it is read from the
// message.
int _ryx_ProcessMessageFromDaemon(ryx_Session s, const unsigned char *subject, ryxmb *buffer) {
  // The queue takes its own reference, given back when the entry is done or when the session is
  // destroyed; the caller keeps its own and releases it as before.
  ++buffer->references;
  if (!_ryx_DSAdd(&s->incoming, buffer)) {
    _ryxmb_Release(buffer);
    _ryx_GenerateOutOfMemoryAdvisory(s);
    return RYX_NO_MEMORY;
  }
  if (s->incoming.count > 1) return RYX_OK;  // the running loop below delivers it

  // Delivery may run outside any dispatcher (a send from application code
  // raising an advisory): keep our own destroyed flag so that a callback that
  // frees the session ends the loop safely.
  int destroyed = 0;
  int *outer = s->destroyed;
  s->destroyed = &destroyed;
  int i = 0;
  // The count is read on each turn because callbacks can append. If the first message's listener
  // sends two more within the session, the count goes from 1 to 3 and this loop delivers all three
  // in order.
  for (; i < s->incoming.count && !s->terminated; ++i) {
    ryxmb *b = static_cast<ryxmb *>(s->incoming.items[i]);
    // The subject passed in belongs to the first entry only. Entries added meanwhile came from
    // other calls, so theirs is read from the "sub" field.
    const unsigned char *subj = (i == 0) ? subject : nullptr;
    if (b != nullptr && _ryx_MessageValid(b->data, b->length)) {
      if (subj == nullptr) subj = subjectOf(b->data);
      if (subj != nullptr) {
        int n = Distribute(s, subj, b);
        if (destroyed) {
          // The record and the buffers it queued are gone; the caller's
          // buffer must not go back to the freed session's recycled records.
          buffer->session = nullptr;
          if (outer != nullptr) *outer = 1;
          return RYX_OK;
        }
        if (n == 0 && isUnhandledWarning(subj)) reportUnhandled(s, b->data);
      }
    }
    // The slot is cleared before the release, so a later DestroySession does not release the same
    // reference again.
    s->incoming.items[i] = nullptr;
    if (b != nullptr) _ryxmb_Release(b);
  }
  s->destroyed = outer;
  // The queue is reset only when it was drained. After a termination the remaining count keeps
  // later messages queued rather than delivered.
  if (i >= s->incoming.count) s->incoming.count = 0;
  // Entries left behind by a termination are released with the record.
  return RYX_OK;
}

int _ryx_HandleMessageFromDaemon(ryx_Session session, ryxmb *buffer) {
  return _ryx_ProcessMessageFromDaemon(session, nullptr, buffer);
}

// Delivers the advisory prepared at creation by calling Distribute directly, because the incoming
// queue may be the very list that could not grow. If no callback takes it, it is printed to
// stderr.
void _ryx_GenerateOutOfMemoryAdvisory(ryx_Session s) {
  if (s == nullptr || s->noMemAdvisory == nullptr) return;
  // The before-delivery hooks do not run while the advisory is delivered,
  // but stay where they are: a listener may add or remove one meanwhile.
  ++s->beforeDeliveryHeld;
  const unsigned char *subj = subjectOf(s->noMemAdvisory->data);
  int destroyed = 0;
  int *outer = s->destroyed;
  s->destroyed = &destroyed;
  int n = subj != nullptr ? Distribute(s, subj, s->noMemAdvisory) : 0;
  if (destroyed) {
    if (outer != nullptr) *outer = 1;
    return;
  }
  s->destroyed = outer;
  --s->beforeDeliveryHeld;
  if (n == 0) reportUnhandled(s, s->noMemAdvisory->data);
}

// ---------------------------------------------------------------------------
// Session data and accessors

ryx_Error ryx_SetSessionData(ryx_Session session, const char *name, void *value) {
  if (name == nullptr) return RYX_INVALID_ARG;
  if (session == nullptr) return RYX_INVALID_SESSION;
  if (value == nullptr) {
    if (session->sessionData != nullptr) _ryx_assocDelete(session->sessionData, name, nullptr);
    return RYX_OK;
  }
  if (session->sessionData == nullptr) {
    session->sessionData = _ryx_assocCreate(11);
    if (session->sessionData == nullptr) return RYX_NO_MEMORY;
  }
  if (_ryx_assocSet(session->sessionData, name, value) == nullptr) return RYX_INVALID_ARG;
  return RYX_OK;
}

ryx_Error ryx_GetSessionData(ryx_Session session, const char *name, void **value) {
  if (name == nullptr || value == nullptr) return RYX_INVALID_ARG;
  if (session == nullptr) return RYX_INVALID_SESSION;
  *value = session->sessionData != nullptr ? _ryx_assocGet(session->sessionData, name) : nullptr;
  return RYX_OK;
}

ryx_Error _ryx_GetSessParms(ryx_Session session, char *service, int serviceLength, char *network,
                            int networkLength, char *daemon, int daemonLength) {
  if (session == nullptr) return RYX_INVALID_SESSION;
  // Each output is optional: a null buffer or a length of 0 or less is skipped. Longer text is cut
  // to fit and still terminated, so a length of 4 turns "7500" into "750".
  auto copy = [](char *dst, int len, const char *src) {
    if (dst == nullptr || len <= 0) return;
    snprintf(dst, static_cast<size_t>(len), "%s", src);
  };
  copy(service, serviceLength, session->service);
  copy(network, networkLength, session->network);
  copy(daemon, daemonLength, session->daemon);
  return RYX_OK;
}

const char *_ryx_SessionName(ryx_Session session) {
  return session != nullptr ? session->sessionName : nullptr;
}

struct ryxmb *_ryx_CurrentMsgBuf(ryx_Session session) {
  return session != nullptr ? session->current : nullptr;
}

// Gives -1 both for a null session and for one without a link, so the number must be fetched again
// after a disconnect or reconnect.
int _ryx_Socket(ryx_Session session) {
  return session != nullptr && session->link != nullptr ? session->link->socket : -1;
}

void *_ryx_CertifiedSession(ryx_Session session) {
  return session != nullptr ? session->certified : nullptr;
}

int _ryx_SetCertifiedSession(ryx_Session session, void *value) {
  if (session != nullptr) session->certified = value;
  return 0;
}

ryx_Error _ryx_ValidateSession(ryx_Session session) {
  return session == nullptr ? RYX_INVALID_SESSION : RYX_OK;
}

// ---------------------------------------------------------------------------
// Hooks

ryx_Error ryx_AddBeforeSendHook(ryx_Session s, ryx_Hook *h, ryx_HookCallback cb, void *c) {
  return addHook(s, RYX_HOOK_BEFORE_SEND, h, cb, c);
}
ryx_Error ryx_AddBeforeDeliveryHook(ryx_Session s, ryx_Hook *h, ryx_HookCallback cb, void *c) {
  return addHook(s, RYX_HOOK_BEFORE_DELIVERY, h, cb, c);
}
ryx_Error ryx_AddBeforeListenStartHook(ryx_Session s, ryx_Hook *h, ryx_HookCallback cb, void *c) {
  return addHook(s, RYX_HOOK_BEFORE_LISTEN_START, h, cb, c);
}
ryx_Error ryx_AddDaemonDisconnectHook(ryx_Session s, ryx_Hook *h, ryx_HookCallback cb, void *c) {
  return addHook(s, RYX_HOOK_DAEMON_DISCONNECT, h, cb, c);
}
ryx_Error ryx_AddDaemonReconnectHook(ryx_Session s, ryx_Hook *h, ryx_HookCallback cb, void *c) {
  return addHook(s, RYX_HOOK_DAEMON_RECONNECT, h, cb, c);
}
ryx_Error ryx_AddBeforeSessionEndHook(ryx_Session s, ryx_Hook *h, ryx_HookCallback cb, void *c) {
  return addHook(s, RYX_HOOK_BEFORE_SESSION_END, h, cb, c);
}
ryx_Error ryx_AddSessionEndHook(ryx_Session s, ryx_Hook *h, ryx_HookCallback cb, void *c) {
  return addHook(s, RYX_HOOK_SESSION_END, h, cb, c);
}

ryx_Error ryx_RemoveHook(ryx_Session session, ryx_Hook hook) {
  if (session == nullptr) return RYX_INVALID_SESSION;
  if (hook == nullptr || hook->kind < 0 || hook->kind >= RYX_HOOK_KINDS) return RYX_INVALID_ARG;
  _ryx_DS *list = session->hooks[hook->kind];
  if (list == nullptr) return RYX_INVALID_ARG;
  // The hook must be in the list of its own session; one that belongs to another session is
  // refused and not freed.
  const int at = _ryx_DSFindByContent(list, hook);
  if (at < 0) return RYX_INVALID_ARG;
  // The hooks after it move up; a run of the list under way that had not
  // reached them yet moves back with them, so it still runs each of them
  // (and any hook added meanwhile, at the end) once.
  _ryx_DSRemoveOrdered(list, at);
  for (_ryx_HookRun *run = session->hookRuns[hook->kind]; run != nullptr; run = run->outer)
    if (run->list == list && run->next > at) --run->next;
  compactHooks(list);
  // A hook may remove itself from its own callback: _ryx_RunHooks does not read the record again
  // once the callback has returned.
  free(hook);
  return RYX_OK;
}

int _ryx_CollectListens(ryx_Session session, _ryx_DS *all) {
  // The counter starts at 1 and goes up once for each listen made, so the room reserved is more
  // than the open listens can need and collectAll does not depend on the list growing. On success
  // the caller must destroy the list.
  int n = static_cast<int>(session->listenCounter) + 1;
  if (!_ryx_DSInit(all, n > 0 ? n : 1)) return 0;
  _ryx_subListFind(session->subList, nullptr, collectAll, all);
  return 1;
}

// Runs the hooks of one kind in order until one returns non-zero, which becomes the result and
// means refusal to the send and delivery paths. The run is recorded on the session so that
// ryx_RemoveHook can correct its position; runs of the same kind nest through outer.
int _ryx_RunHooks(ryx_Session session, int kind, ryxmb *buffer) {
  _ryx_DS *list = session->hooks[kind];
  if (list == nullptr) return 0;
  // A hook may end the session, or free it (ryx_TermComplete): no hook
  // runs after that, and nothing of a freed record is read.
  const int ended = session->terminated;
  int destroyed = 0;
  int *outer = session->destroyed;
  session->destroyed = &destroyed;
  int rc = 0;
  _ryx_HookRun run = {list, 0, session->hookRuns[kind]};
  session->hookRuns[kind] = &run;
  while (run.next < list->count) {
    // The list is read through its pointers on each turn because a hook may add or remove hooks,
    // which can move the array. The index advances before the callback so that a removal made
    // inside it adjusts the right value.
    ryx_Hook h = static_cast<ryx_Hook>(list->items[run.next++]);
    if (h == nullptr) continue;
    rc = h->callback(session, buffer, h->closure, h);
    if (destroyed) {
      if (outer != nullptr) *outer = 1;
      return rc;
    }
    if (rc != 0 || (!ended && session->terminated)) break;
  }
  session->destroyed = outer;
  // The run record lives on this stack frame, so it must be unlinked before returning. In the
  // destroyed case above, the chain went with the session and is left alone.
  session->hookRuns[kind] = run.outer;
  return rc;
}

void _ryx_RemoveAllHooks(ryx_Session session) {
  for (int k = 0; k < RYX_HOOK_KINDS; ++k) {
    freeHookList(session->hooks[k]);
    session->hooks[k] = nullptr;
  }
}

}  // extern "C"
