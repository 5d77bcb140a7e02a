// Sessions without a daemon (daemon text "-"): argument checks, local
// delivery with its re-entrancy rules, delivery checks on received bytes,
// termination, session data and hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "busclient/ryx_client_int.h"

namespace {

struct Call {
  std::string who;
  std::string subject;
  int type;
  uint32_t size;
  bool hasData;
  bool hasReply;
};

struct Ctx {
  std::vector<Call> calls;
  ryx_ListenId other = nullptr;
  bool sendWithin = false;
  bool terminate = false;
};

struct Named {
  Ctx* ctx;
  const char* who;
};

void record(ryx_Session s, const void* subject, const void* reply, ryxmsg_Type type,
            uint32_t size, const void* data, void* closure) {
  Named* n = static_cast<Named*>(closure);
  Ctx* c = n->ctx;
  c->calls.push_back({n->who, static_cast<const char*>(subject), type, size, data != nullptr,
                      reply != nullptr});
  if (c->sendWithin) {
    c->sendWithin = false;
    EXPECT_EQ(0, ryx_SendWithinSession(s, "_RYX.second", nullptr, RYXMSG_TYPE_STRING, 0, "2"));
    c->calls.push_back({"after-send", "", 0, 0, false, false});
  }
  if (c->other != nullptr) {
    EXPECT_EQ(0, ryx_Close(s, c->other));
    c->other = nullptr;
  }
  if (c->terminate) {
    c->terminate = false;
    EXPECT_EQ(0, ryx_Term(s));
  }
}

class LocalSession : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, ryx_InitSync(&s_, "svc", "net", "-")); }
  void TearDown() override {
    if (s_ != nullptr) ryx_Term(s_);
  }
  ryx_Session s_ = nullptr;
  Ctx ctx_;
};

TEST_F(LocalSession, NoDaemonRefusesTrafficButKeepsListens) {
  ryx_ListenId l;
  Named n{&ctx_, "a"};
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_Send(s_, "a.b", RYXMSG_TYPE_STRING, 0, "x"));
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_Rpc(s_, &l, "a.b", RYXMSG_TYPE_STRING, 0, "x", record, &n));
  EXPECT_EQ(RYX_INVALID_SUBJECT, ryx_ListenSubject(s_, &l, "_INBOX.x", record, &n));
  EXPECT_EQ(RYX_INVALID_SUBJECT, ryx_ListenSubject(s_, &l, "a..b", record, &n));
  EXPECT_EQ(RYX_INVALID_ARG, ryx_ListenSubject(s_, &l, nullptr, record, &n));
  EXPECT_EQ(RYX_INVALID_ARG, ryx_ListenSubject(nullptr, &l, "a", record, &n));
  ASSERT_EQ(0, ryx_ListenSubject(s_, &l, "_RYX.WARN.>", record, &n));
  EXPECT_EQ(nullptr, l->privateInbox);
  ryx_ListenId l2;
  // Other subjects need a private inbox, and inbox subjects need the session
  // name that only a daemon gives.
  EXPECT_EQ(RYX_INVALID_SUBJECT, ryx_ListenSubject(s_, &l2, "a.b", record, &n));
  EXPECT_EQ(RYX_INVALID_LISTEN_ID, ryx_Close(s_, nullptr));
  EXPECT_EQ(RYX_INVALID_SESSION, ryx_Send(nullptr, "a", RYXMSG_TYPE_STRING, 0, "x"));
  EXPECT_EQ(RYX_INVALID_ARG, ryx_Send(s_, nullptr, RYXMSG_TYPE_STRING, 0, "x"));
  EXPECT_EQ(-1, _ryx_Socket(s_));
  EXPECT_EQ(RYX_INVALID_ARG, ryx_SendWithinSession(s_, nullptr, nullptr, 8, 0, "x"));
  EXPECT_EQ(RYX_INVALID_SUBJECT, ryx_SendWithinSession(s_, "", nullptr, 8, 0, "x"));
  EXPECT_EQ(RYX_INVALID_SUBJECT,
            ryx_SendWithinSession(s_, "_RYX.WARN.SYSTEM.X", nullptr, 8, 0, "x"));
}

TEST_F(LocalSession, DeliveryQueuedFromACallbackRunsAfterIt) {
  Named a{&ctx_, "a"}, second{&ctx_, "_RYX.second"};
  ryx_ListenId l1, l2;
  ASSERT_EQ(0, ryx_ListenSubject(s_, &l1, "_RYX.first", record, &a));
  ASSERT_EQ(0, ryx_ListenSubject(s_, &l2, "_RYX.second", record, &second));
  ctx_.sendWithin = true;
  ASSERT_EQ(0, ryx_SendWithinSession(s_, "_RYX.first", "re.ply", RYXMSG_TYPE_STRING, 0, "1"));
  ASSERT_EQ(3u, ctx_.calls.size());
  EXPECT_EQ("a", ctx_.calls[0].who);
  EXPECT_TRUE(ctx_.calls[0].hasReply);
  EXPECT_EQ("after-send", ctx_.calls[1].who);
  EXPECT_EQ("_RYX.second", ctx_.calls[2].who);
  EXPECT_FALSE(ctx_.calls[2].hasReply);
  EXPECT_EQ(0, s_->incoming.count);
}

TEST_F(LocalSession, ClosingAnotherListenFromACallbackSkipsIt) {
  Named a{&ctx_, "a"}, b{&ctx_, "b"};
  ryx_ListenId l1, l2;
  ASSERT_EQ(0, ryx_ListenSubject(s_, &l1, "_RYX.same", record, &a));
  ASSERT_EQ(0, ryx_ListenSubject(s_, &l2, "_RYX.same", record, &b));
  ctx_.other = l2;
  ASSERT_EQ(0, ryx_SendWithinSession(s_, "_RYX.same", nullptr, RYXMSG_TYPE_NONE, 0, nullptr));
  ASSERT_EQ(1u, ctx_.calls.size());
  EXPECT_EQ("a", ctx_.calls[0].who);
  // No "data" field: type 22, size 0, null data.
  EXPECT_EQ(RYXMSG_TYPE_NONE, ctx_.calls[0].type);
  EXPECT_EQ(0u, ctx_.calls[0].size);
  EXPECT_FALSE(ctx_.calls[0].hasData);
}

TEST_F(LocalSession, TermFromACallbackStopsDeliveryAndFreesSafely) {
  Named a{&ctx_, "a"}, b{&ctx_, "b"};
  ryx_ListenId l1, l2;
  ASSERT_EQ(0, ryx_ListenSubject(s_, &l1, "_RYX.t", record, &a));
  ASSERT_EQ(0, ryx_ListenSubject(s_, &l2, "_RYX.t", record, &b));
  ctx_.terminate = true;
  // The session ended during the call: 2 instead of 0.
  EXPECT_EQ(RYX_INVALID_SESSION, ryx_SendWithinSession(s_, "_RYX.t", nullptr, RYXMSG_TYPE_STRING, 0, "x"));
  EXPECT_EQ(1u, ctx_.calls.size());
  s_ = nullptr;  // freed by ryx_Term inside the callback
}

TEST(SessionLifecycle, TermResults) {
  ryx_Session s = nullptr;
  ASSERT_EQ(0, ryx_InitSync(&s, nullptr, nullptr, "-"));
  char svc[8], net[8], dmn[8];
  EXPECT_EQ(0, _ryx_GetSessParms(s, svc, sizeof svc, net, sizeof net, dmn, sizeof dmn));
  EXPECT_STREQ("", svc);
  EXPECT_STREQ("-", dmn);
  int ended = 0;
  ryx_Hook h;
  ASSERT_EQ(0, ryx_AddSessionEndHook(
                   s, &h,
                   [](ryx_Session, ryxmb*, void* c, ryx_Hook) {
                     ++*static_cast<int*>(c);
                     return 0;
                   },
                   &ended));
  EXPECT_EQ(0, ryx_TermSession(s));
  EXPECT_EQ(RYX_INVALID_SESSION, ryx_TermSession(s));
  EXPECT_EQ(0, ended);
  EXPECT_EQ(0, ryx_Term(s));  // terminated and not busy: freed
  EXPECT_EQ(1, ended);
  EXPECT_EQ(RYX_INVALID_SESSION, ryx_Term(nullptr));
  EXPECT_EQ(RYX_INVALID_ARG, ryx_InitSession(&s, nullptr, "", "", "-"));
}

TEST_F(LocalSession, SessionDataAndCertifiedPointer) {
  int v = 5;
  void* out = &v;
  EXPECT_EQ(RYX_INVALID_ARG, ryx_SetSessionData(s_, nullptr, &v));
  EXPECT_EQ(RYX_INVALID_SESSION, ryx_SetSessionData(nullptr, "x", &v));
  EXPECT_EQ(0, ryx_GetSessionData(s_, "x", &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, ryx_SetSessionData(s_, "x", &v));
  EXPECT_EQ(0, ryx_GetSessionData(s_, "x", &out));
  EXPECT_EQ(&v, out);
  EXPECT_EQ(0, ryx_SetSessionData(s_, "x", nullptr));
  EXPECT_EQ(0, ryx_GetSessionData(s_, "x", &out));
  EXPECT_EQ(nullptr, out);
  // A value under "ipqProperties" belongs to the session from then on.
  EXPECT_EQ(0, ryx_SetSessionData(s_, "ipqProperties", calloc(3, 4)));
  EXPECT_EQ(0, _ryx_SetCertifiedSession(s_, &v));
  EXPECT_EQ(&v, _ryx_CertifiedSession(s_));
}

// Received bytes whose length word or subject does not hold are not delivered.
TEST_F(LocalSession, MalformedReceivedMessagesAreSkipped) {
  Named a{&ctx_, "a"};
  ryx_ListenId l;
  ASSERT_EQ(0, ryx_ListenSubject(s_, &l, "_RYX.>", record, &a));
  unsigned char subj[64];
  ASSERT_GT(_ryx_subjFromString(subj, sizeof subj, "_RYX.a.b"), 0);
  ryxmb* good = nullptr;
  ASSERT_EQ(0, _ryx_BuildDataMessage(s_, &good, "D", subj, "r", RYXMSG_TYPE_STRING, 0, "x"));

  auto deliver = [&](const std::vector<unsigned char>& bytes, uint32_t length) {
    ryxmb* b = _ryxmb_Alloc(s_, static_cast<uint32_t>(bytes.size()));
    memcpy(b->data, bytes.data(), bytes.size());
    b->length = length;
    _ryx_HandleMessageFromDaemon(s_, b);
    _ryxmb_Release(b);
  };
  std::vector<unsigned char> bytes(good->data, good->data + good->length);
  deliver(bytes, good->length);
  EXPECT_EQ(1u, ctx_.calls.size());
  // Length word larger than the bytes at hand.
  deliver(bytes, good->length - 1);
  // Subject's own length word pointing past its field.
  std::vector<unsigned char> bad = bytes;
  for (size_t i = 0; i + 2 < bad.size(); ++i) {
    if (memcmp(&bad[i], subj, 3) == 0) {
      bad[i + 1] = 0x7F;
      break;
    }
  }
  deliver(bad, good->length);
  // Reply string without its terminating NUL: delivered without a reply.
  std::vector<unsigned char> noNul = bytes;
  for (size_t i = 0; i + 1 < noNul.size(); ++i) {
    if (memcmp(&noNul[i], "return", 7) == 0) {
      noNul[i + 7 + 2] = 'r';
      noNul[i + 7 + 3] = 'z';  // the NUL of "r"
      break;
    }
  }
  deliver(noNul, good->length);
  ASSERT_EQ(2u, ctx_.calls.size());
  EXPECT_FALSE(ctx_.calls[1].hasReply);
  _ryxmb_Release(good);

  // A nested message given with a direct size: its own length word must lie
  // within that size before a listener may walk it.
  auto nested = [&](uint32_t innerLength) {
    unsigned char inner[12] = {0, 0, 0, 0, 0x99, 0x55, 0xEE, 0xAA, 0, 0, 0, 0};
    ryx_set_u32(inner, innerLength);
    unsigned char m[128];
    EXPECT_EQ(0, ryxmsg_Init(s_, m, sizeof m));
    EXPECT_EQ(0, ryxmsg_Append(s_, m, sizeof m, "mtype", RYXMSG_TYPE_STRING, 0, "D"));
    EXPECT_EQ(0, ryxmsg_Append(s_, m, sizeof m, "sub", RYXMSG_TYPE_SUBJECT, 0, subj));
    EXPECT_EQ(0, ryxmsg_Append(s_, m, sizeof m, "data", RYXMSG_TYPE_OPAQUE, 12, inner));
    uint32_t len = ryx_get_u32(m);
    EXPECT_EQ(RYXMSG_TYPE_OPAQUE, m[len - 14]);
    m[len - 14] = RYXMSG_TYPE_MSG;
    deliver(std::vector<unsigned char>(m, m + len), len);
  };
  nested(0x40);
  EXPECT_EQ(2u, ctx_.calls.size());
  nested(12);
  ASSERT_EQ(3u, ctx_.calls.size());
  EXPECT_EQ(RYXMSG_TYPE_MSG, ctx_.calls[2].type);
}

// Names the session as a daemon's answer "R" would, so that listens get
// private inboxes without a daemon.
void nameSession(ryx_Session s) {
  unsigned char nested[64], answer[128];
  unsigned char ip[4] = {127, 0, 0, 1}, port[2] = {0x12, 0x34};
  ASSERT_EQ(0, ryxmsg_Init(s, nested, sizeof nested));
  ASSERT_EQ(0, ryxmsg_Append(s, nested, sizeof nested, "ipaddr", RYXMSG_TYPE_IPDATA, 4, ip));
  ASSERT_EQ(0, ryxmsg_Append(s, nested, sizeof nested, "ipport", RYXMSG_TYPE_IPDATA, 2, port));
  ASSERT_EQ(0, ryxmsg_Init(s, answer, sizeof answer));
  ASSERT_EQ(0, ryxmsg_Append(s, answer, sizeof answer, "mtype", RYXMSG_TYPE_STRING, 0, "R"));
  ASSERT_EQ(0, ryxmsg_Append(s, answer, sizeof answer, "data", RYXMSG_TYPE_MSG, 0, nested));
  ASSERT_EQ(0, _ryx_HandleInitResponse(s, answer, ryx_get_u32(answer)));
}

// A message that a peer sends to an inbox arrives from the daemon: a private
// reply inbox (made with a listen, without a callback) and an inbox listened
// to without a callback drop it; an inbox with a callback gets it.
TEST_F(LocalSession, InboxMessagesReachOnlyListensWithACallback) {
  nameSession(s_);
  Named a{&ctx_, "a"}, inbox{&ctx_, "inbox"};
  ryx_ListenId l, withCb, withoutCb;
  ASSERT_EQ(0, ryx_ListenSubject(s_, &l, "a.b", record, &a));
  ASSERT_NE(nullptr, l->privateInbox);
  char privateText[RYX_SUBJ_BUFFER], withText[RYX_INBOX_BUFFER], withoutText[RYX_INBOX_BUFFER];
  ASSERT_GT(_ryx_subListSubjectString(&l->privateInbox->itemRef, privateText,
                                      sizeof privateText, '.'),
            0);
  ASSERT_EQ(0, ryx_ListenInbox(s_, &withCb, withText, sizeof withText, record, &inbox));
  ASSERT_EQ(0, ryx_ListenInbox(s_, &withoutCb, withoutText, sizeof withoutText, nullptr, nullptr));
  struct Case {
    const char* subject;
    size_t calls;  // after this message
  } cases[] = {{privateText, 0}, {withoutText, 0}, {withText, 1}, {"a.b", 2}};
  for (const Case& c : cases) {
    unsigned char subj[RYX_SUBJ_BUFFER];
    ASSERT_GT(_ryx_subjFromString(subj, sizeof subj, c.subject), 0) << c.subject;
    ryxmb* b = nullptr;
    ASSERT_EQ(0, _ryx_BuildDataMessage(s_, &b, "D", subj, nullptr, RYXMSG_TYPE_STRING, 0, "x"));
    _ryx_HandleMessageFromDaemon(s_, b);
    _ryxmb_Release(b);
    EXPECT_EQ(c.calls, ctx_.calls.size()) << c.subject;
  }
  ASSERT_EQ(2u, ctx_.calls.size());
  EXPECT_EQ("inbox", ctx_.calls[0].who);
  EXPECT_EQ(withText, ctx_.calls[0].subject);
  EXPECT_EQ("a", ctx_.calls[1].who);
  EXPECT_EQ(0, ryx_Close(s_, l));  // closes its private inbox too
  EXPECT_EQ(0, ryx_Close(s_, withCb));
  EXPECT_EQ(0, ryx_Close(s_, withoutCb));
}

TEST_F(LocalSession, HooksRunInOrderAndRemovalClosesTheSlot) {
  std::vector<int> order;
  auto hook = [](ryx_Session, ryxmb*, void* c, ryx_Hook h) {
    auto* o = static_cast<std::vector<int>*>(c);
    o->push_back(h->kind);
    return 0;
  };
  ryx_Hook h1, h2, h3;
  EXPECT_EQ(RYX_INVALID_SESSION, ryx_AddBeforeDeliveryHook(nullptr, &h1, hook, &order));
  EXPECT_EQ(RYX_INVALID_ARG, ryx_AddBeforeDeliveryHook(s_, nullptr, hook, &order));
  ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(s_, &h1, hook, &order));
  ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(s_, &h2, hook, &order));
  ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(s_, &h3, hook, &order));
  EXPECT_EQ(0, ryx_RemoveHook(s_, h2));
  EXPECT_EQ(2, s_->hooks[RYX_HOOK_BEFORE_DELIVERY]->count);
  Named a{&ctx_, "a"};
  ryx_ListenId l;
  ASSERT_EQ(0, ryx_ListenSubject(s_, &l, "_RYX.h", record, &a));
  ASSERT_EQ(0, ryx_SendWithinSession(s_, "_RYX.h", nullptr, RYXMSG_TYPE_STRING, 0, "x"));
  EXPECT_EQ(2u, order.size());
  EXPECT_EQ(1u, ctx_.calls.size());
  // A non-zero before-delivery hook drops the message.
  ryx_Hook drop;
  ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(
                   s_, &drop, [](ryx_Session, ryxmb*, void*, ryx_Hook) { return 1; }, nullptr));
  ASSERT_EQ(0, ryx_SendWithinSession(s_, "_RYX.h", nullptr, RYXMSG_TYPE_STRING, 0, "x"));
  EXPECT_EQ(1u, ctx_.calls.size());
}

// An application that adds and removes hooks as it works, from outside any
// run of the list or from inside a running hook: the list holds the hooks
// present and a little room, however many cycles; the hooks keep their
// order and a non-zero result still stops the run.
struct Cycling {
  ryx_Session session = nullptr;
  std::vector<std::string> ran;
  ryx_Hook first = nullptr;
  int cyclesInside = 0;  // made by the cycling hook on its next run
  bool bounded = true;
  std::map<ryx_Hook, std::string> names;
};

int noHook(ryx_Session, ryxmb*, void*, ryx_Hook) { return 0; }

// Hooks that note their name (from the closure's table) and pass or
// stop the run.
int namedHook(ryx_Session, ryxmb*, void* v, ryx_Hook h) {
  Cycling* c = static_cast<Cycling*>(v);
  c->ran.push_back(c->names[h]);
  return 0;
}
int stopHook(ryx_Session s, ryxmb* b, void* v, ryx_Hook h) {
  namedHook(s, b, v, h);
  return 1;
}

// Adds and removes a hook 'cycles' times; false as soon as the list holds
// more than 'present' + 2 slots (with room for twice as many plus 8).
bool cycleHooks(ryx_Session s, int cycles, int present) {
  for (int i = 0; i < cycles; ++i) {
    ryx_Hook h;
    if (ryx_AddBeforeDeliveryHook(s, &h, noHook, nullptr) != 0) return false;
    if (ryx_RemoveHook(s, h) != 0) return false;
    const _ryx_DS* list = s->hooks[RYX_HOOK_BEFORE_DELIVERY];
    if (i % 1000 == 0 && (list->count > present + 2 || list->capacity > 2 * (present + 2) + 8))
      return false;
  }
  return true;
}

TEST_F(LocalSession, AddAndRemoveCyclesKeepTheHookListBounded) {
  const int kCycles = 200000;
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside a running hook" : "outside any run");
    ryx_Session s = nullptr;
    ASSERT_EQ(0, ryx_InitSync(&s, "svc", "net", "-"));
    Cycling c;
    c.session = s;
    ryx_Hook a, cycler, gone, b, stop, never;
    ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(s, &a, namedHook, &c));
    ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(
                     s, &cycler,
                     [](ryx_Session x, ryxmb*, void* v, ryx_Hook) {
                       Cycling* k = static_cast<Cycling*>(v);
                       k->ran.push_back("cycler");
                       if (k->cyclesInside > 0) {
                         // A gap before the running hook, closed when the run ends.
                         EXPECT_EQ(0, ryx_RemoveHook(x, k->first));
                         k->bounded = cycleHooks(x, k->cyclesInside, 4);
                         k->cyclesInside = 0;
                       }
                       return 0;
                     },
                     &c));
    ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(s, &gone, noHook, nullptr));
    ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(s, &b, namedHook, &c));
    ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(s, &stop, stopHook, &c));
    ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(s, &never, namedHook, &c));
    ASSERT_EQ(0, ryx_RemoveHook(s, gone));
    c.names = {{a, "a"}, {b, "b"}, {stop, "stop"}, {never, "never"}};
    c.first = a;
    ryx_ListenId l;
    Ctx ctx;
    Named n{&ctx, "l"};
    ASSERT_EQ(0, ryx_ListenSubject(s, &l, "_RYX.h", record, &n));
    if (inside) {
      c.cyclesInside = kCycles;
      ASSERT_EQ(0, ryx_SendWithinSession(s, "_RYX.h", nullptr, RYXMSG_TYPE_STRING, 0, "x"));
      EXPECT_TRUE(c.bounded);
      EXPECT_EQ((std::vector<std::string>{"a", "cycler", "b", "stop"}), c.ran);
    } else {
      EXPECT_TRUE(cycleHooks(s, kCycles, 5));
    }
    const _ryx_DS* list = s->hooks[RYX_HOOK_BEFORE_DELIVERY];
    const int present = inside ? 4 : 5;
    EXPECT_EQ(present, list->count);
    EXPECT_LE(list->capacity, 2 * present + 8);
    c.ran.clear();
    ASSERT_EQ(0, ryx_SendWithinSession(s, "_RYX.h", nullptr, RYXMSG_TYPE_STRING, 0, "x"));
    EXPECT_EQ(inside ? (std::vector<std::string>{"cycler", "b", "stop"})
                     : (std::vector<std::string>{"a", "cycler", "b", "stop"}),
              c.ran);
    EXPECT_TRUE(ctx.calls.empty());  // "stop" drops every message
    EXPECT_EQ(0, ryx_Term(s));
  }
}

// A hook that removes itself as the last of its list and adds another
// during a run: the added hook runs in that run and in every run of the
// list enclosing it, once in each, after the hooks before it. "n" nests a
// run of the list in the one under way until `depth` runs are on the
// stack; each hook notes its name and the number of runs under way.
struct Nesting {
  ryx_Session session = nullptr;
  int depth = 0;
  int runs = 0;
  std::string ran;
  std::map<ryx_Hook, std::string> names;
};

int nestingNote(Nesting* n, ryx_Hook h) {
  n->ran += (n->ran.empty() ? "" : " ") + n->names[h] + std::to_string(n->runs);
  return 0;
}
int nestingNested(ryx_Session s, ryxmb* b, void* v, ryx_Hook h) {
  Nesting* n = static_cast<Nesting*>(v);
  nestingNote(n, h);
  if (n->runs < n->depth) {
    ++n->runs;
    _ryx_RunHooks(s, RYX_HOOK_BEFORE_DELIVERY, b);
    --n->runs;
  }
  return 0;
}
int nestingPlain(ryx_Session, ryxmb*, void* v, ryx_Hook h) { return nestingNote(static_cast<Nesting*>(v), h); }
int nestingReplace(ryx_Session s, ryxmb*, void* v, ryx_Hook h) {
  Nesting* n = static_cast<Nesting*>(v);
  nestingNote(n, h);
  EXPECT_EQ(0, ryx_RemoveHook(s, h));
  ryx_Hook added;
  EXPECT_EQ(0, ryx_AddBeforeDeliveryHook(s, &added, nestingPlain, n));
  n->names[added] = "s";
  return 0;
}

TEST(SessionHooks, AHookAddedDuringARunRunsInEveryRunUnderWay) {
  struct Case {
    int depth;
    const char* ran;
  } cases[] = {
      {1, "n1 a1 r1 s1"},
      {2, "n1 n2 a2 r2 s2 a1 s1"},
      {3, "n1 n2 n3 a3 r3 s3 a2 s2 a1 s1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    ryx_Session s = nullptr;
    ASSERT_EQ(0, ryx_InitSync(&s, "svc", "net", "-"));
    Nesting n;
    n.session = s;
    n.depth = c.depth;
    ryx_Hook nest, a, r;
    ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(s, &nest, nestingNested, &n));
    ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(s, &a, nestingPlain, &n));
    ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(s, &r, nestingReplace, &n));
    n.names = {{nest, "n"}, {a, "a"}, {r, "r"}};
    Ctx ctx;
    Named l{&ctx, "l"};
    ryx_ListenId id;
    ASSERT_EQ(0, ryx_ListenSubject(s, &id, "_RYX.h", record, &l));
    n.runs = 1;
    ASSERT_EQ(0, ryx_SendWithinSession(s, "_RYX.h", nullptr, RYXMSG_TYPE_STRING, 0, "x"));
    EXPECT_EQ(c.ran, n.ran);
    EXPECT_EQ(1u, ctx.calls.size());
    // The next run finds the list in order, without gaps.
    n.ran.clear();
    n.depth = 1;
    ASSERT_EQ(0, ryx_SendWithinSession(s, "_RYX.h", nullptr, RYXMSG_TYPE_STRING, 0, "x"));
    EXPECT_EQ("n1 a1 s1", n.ran);
    EXPECT_EQ(3, s->hooks[RYX_HOOK_BEFORE_DELIVERY]->count);
    EXPECT_EQ(0, ryx_Term(s));
  }
}

// ryx_TermComplete asked by a before-session-end hook while ryx_TermSession
// runs its steps frees the record once, with the session-end hooks run
// once: when the steps end, or when the listener callback that called
// ryx_TermSession has returned to the delivering call. A ryx_Term asked
// there leaves the record to the application's ryx_TermComplete.
struct Ending {
  bool complete = false;  // the before-session-end hook asks for ryx_TermComplete
  bool term = false;      // ... for ryx_Term
  bool endComplete = false;  // the session-end hook asks for ryx_TermComplete
  int endHooks = 0;
};

int endingBefore(ryx_Session s, ryxmb*, void* v, ryx_Hook) {
  Ending* e = static_cast<Ending*>(v);
  if (e->term) EXPECT_EQ(0, ryx_Term(s));
  if (e->complete) EXPECT_EQ(0, ryx_TermComplete(s));
  return 0;
}
int endingEnd(ryx_Session s, ryxmb*, void* v, ryx_Hook) {
  Ending* e = static_cast<Ending*>(v);
  ++e->endHooks;
  if (e->endComplete) EXPECT_EQ(0, ryx_TermComplete(s));
  return 0;
}
void termSessionFromCallback(ryx_Session s, const void*, const void*, ryxmsg_Type, uint32_t, const void*,
                             void*) {
  EXPECT_EQ(0, ryx_TermSession(s));
}

TEST(SessionLifecycle, TermCompleteFromAnEndHookDuringTermSessionFreesTheRecordOnce) {
  struct Case {
    const char* name;
    bool fromCallback;
    bool complete;
    bool term;
    bool endComplete;
    bool freed;  // by the calls themselves, before the application's ryx_TermComplete
  } cases[] = {
      {"ryx_TermComplete", false, true, false, false, true},
      {"ryx_TermComplete, again from the session-end hook", false, true, false, true, true},
      {"ryx_Term and ryx_TermComplete", false, true, true, false, true},
      {"ryx_TermComplete inside a listener callback", true, true, false, false, true},
      {"ryx_Term", false, false, true, false, false},
      {"ryx_Term inside a listener callback", true, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ryx_Session s = nullptr;
    ASSERT_EQ(0, ryx_InitSync(&s, "svc", "net", "-"));
    Ending e;
    e.complete = c.complete;
    e.term = c.term;
    e.endComplete = c.endComplete;
    ryx_Hook before, end;
    ASSERT_EQ(0, ryx_AddBeforeSessionEndHook(s, &before, endingBefore, &e));
    ASSERT_EQ(0, ryx_AddSessionEndHook(s, &end, endingEnd, &e));
    ryx_ListenId id;
    ASSERT_EQ(0, ryx_ListenSubject(s, &id, "_RYX.end", termSessionFromCallback, nullptr));
    if (c.fromCallback) {
      EXPECT_EQ(RYX_INVALID_SESSION,
                ryx_SendWithinSession(s, "_RYX.end", nullptr, RYXMSG_TYPE_STRING, 0, "x"));
    } else {
      EXPECT_EQ(0, ryx_TermSession(s));
    }
    EXPECT_EQ(c.freed ? 1 : 0, e.endHooks);
    if (!c.freed) {
      EXPECT_EQ(0, ryx_TermComplete(s));
      EXPECT_EQ(1, e.endHooks);
    }
  }
}

}  // namespace
