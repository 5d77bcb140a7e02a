// Sessions against the test daemon ryxd: listening with wildcards, sending,
// request and reply, synchronous sessions, loss and return of the daemon, a
// daemon started by the client, the handshake modes and the fast-producer
// advisories. Every test runs its own daemon on its own port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

#include "busclient/tests/bus_fixture.h"
#include "busclient/tests/poll_loop.h"
#include "busclient/ryx_client_int.h"
#include "busclient/tests/ryxd_process.h"

namespace {

using q3test::PollLoop;
using q3test::RyxdProcess;

struct Got {
  std::string listener;
  std::string subject;
  std::string reply;  // "(none)" when absent
  int type = -1;
  std::string data;
};

struct Recorder {
  std::vector<Got> got;
  std::vector<std::string> advisories;  // ADV_NAME of nested advisories
};

struct Tag {
  Recorder* rec;
  std::string name;
};

void onMessage(ryx_Session s, const void* subject, const void* reply, ryxmsg_Type type,
               uint32_t size, const void* data, void* closure) {
  Tag* t = static_cast<Tag*>(closure);
  Got g;
  g.listener = t->name;
  g.subject = static_cast<const char*>(subject);
  g.reply = reply != nullptr ? static_cast<const char*>(reply) : "(none)";
  g.type = type;
  if (type == RYXMSG_TYPE_MSG && data != nullptr) {
    const char *cls = nullptr, *src = nullptr, *name = nullptr;
    if (ryxadv_Get(s, data, &cls, &src, &name, nullptr) == 0) t->rec->advisories.push_back(name);
  } else if (data != nullptr) {
    g.data.assign(static_cast<const char*>(data), size);
  }
  t->rec->got.push_back(g);
}

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override { _ryx_SetEvmTable(&PollLoop::kTable); }
  void TearDown() override {
    for (ryx_Session s : sessions_) ryx_Term(s);
    daemon_.Stop();
    q3test::KillChildDaemons();  // daemons the client started itself
  }
  ryx_Session Open(const std::string& daemon, int* rc = nullptr) {
    ryx_Session s = nullptr;
    int r = ryx_InitSession(&s, &loop_, "svc", "net", daemon.c_str());
    if (rc != nullptr) *rc = r;
    if (r == 0) sessions_.push_back(s);
    return s;
  }
  void Close(ryx_Session s) {
    for (auto& x : sessions_)
      if (x == s) x = nullptr;
    ryx_Term(s);
  }
  bool RunUntil(const std::function<bool()>& pred, int ms = 20000) {
    return loop_.RunUntil(pred, ms);
  }

  PollLoop loop_;
  RyxdProcess daemon_;
  std::vector<ryx_Session> sessions_;
};

std::string str(const Got& g) { return g.listener + " " + g.subject + " " + g.reply + " " + g.data; }

TEST_F(BusTest, WildcardListensReceiveInOrderAndCancelStopsDelivery) {
  ASSERT_TRUE(daemon_.Start());
  ryx_Session sub = Open(daemon_.daemonText());
  ryx_Session pub = Open(daemon_.daemonText());
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(pub, nullptr);
  Recorder rec;
  Tag exact{&rec, "exact"}, rest{&rec, "rest"}, star{&rec, "star"}, all{&rec, "all"},
      fence{&rec, "fence"};
  ryx_ListenId lExact, lRest, lStar, lAll, lFence;
  ASSERT_EQ(0, ryx_ListenSubject(sub, &lExact, "a.b", onMessage, &exact));
  ASSERT_EQ(0, ryx_ListenSubject(sub, &lStar, "a.*", onMessage, &star));
  ASSERT_EQ(0, ryx_ListenSubject(sub, &lRest, "a.>", onMessage, &rest));
  ASSERT_EQ(0, ryx_ListenSubject(sub, &lAll, ">", onMessage, &all));
  ASSERT_EQ(0, ryx_ListenSubject(sub, &lFence, "fence", onMessage, &fence));
  // The fence message proves the listens reached the daemon: a message sent
  // after it by another connection is routed to them.
  auto fenceRound = [&] {
    size_t before = rec.got.size();
    EXPECT_EQ(0, ryx_Send(sub, "fence", RYXMSG_TYPE_STRING, 0, "f"));
    EXPECT_TRUE(RunUntil([&] {
      for (size_t i = before; i < rec.got.size(); ++i)
        if (rec.got[i].listener == "fence") return true;
      return false;
    }));
  };
  fenceRound();
  rec.got.clear();

  ASSERT_EQ(0, ryx_SendWithReply(pub, "a.b", "r.x", RYXMSG_TYPE_STRING, 0, "hello"));
  ASSERT_TRUE(RunUntil([&] { return rec.got.size() >= 4; }));
  RunUntil([] { return false; }, 100);
  ASSERT_EQ(4u, rec.got.size());
  // ">" at the root, then "a.>", then the exact listen, then "a.*".
  EXPECT_EQ("all a.b r.x hello", str(rec.got[0]).substr(0, 17));
  EXPECT_EQ("rest", rec.got[1].listener);
  EXPECT_EQ("exact", rec.got[2].listener);
  EXPECT_EQ("star", rec.got[3].listener);
  for (const Got& g : rec.got) {
    EXPECT_EQ("a.b", g.subject);
    EXPECT_EQ("r.x", g.reply);
    EXPECT_EQ(RYXMSG_TYPE_STRING, g.type);
    EXPECT_EQ(std::string("hello\0", 6), g.data);
  }

  // Without a reply subject; deeper subject reaches only ">" and "a.>".
  rec.got.clear();
  ASSERT_EQ(0, ryx_Send(pub, "a.b.c", RYXMSG_TYPE_OPAQUE, 3, "xyz"));
  ASSERT_TRUE(RunUntil([&] { return rec.got.size() >= 2; }));
  EXPECT_EQ("all", rec.got[0].listener);
  EXPECT_EQ("rest", rec.got[1].listener);
  EXPECT_EQ("(none)", rec.got[1].reply);
  EXPECT_EQ(RYXMSG_TYPE_OPAQUE, rec.got[1].type);
  EXPECT_EQ("xyz", rec.got[1].data);

  // Cancelling stops delivery to that listen only.
  ASSERT_EQ(0, ryx_Close(sub, lExact));
  ASSERT_EQ(0, ryx_Close(sub, lAll));
  ASSERT_EQ(0, ryx_Close(sub, lStar));
  fenceRound();
  rec.got.clear();
  ASSERT_EQ(0, ryx_Send(pub, "a.b", RYXMSG_TYPE_NONE, 0, nullptr));
  ASSERT_EQ(0, ryx_Send(pub, "fence", RYXMSG_TYPE_NONE, 0, nullptr));
  ASSERT_TRUE(RunUntil([&] { return !rec.got.empty() && rec.got.back().listener == "fence"; }));
  ASSERT_EQ(2u, rec.got.size());
  EXPECT_EQ("rest", rec.got[0].listener);
  EXPECT_EQ(RYXMSG_TYPE_NONE, rec.got[0].type);  // no "data" field
  ASSERT_EQ(0, ryx_Close(sub, lRest));
  ASSERT_EQ(0, ryx_Close(sub, lFence));
  EXPECT_EQ(RYX_INVALID_LISTEN_ID, ryx_Close(sub, nullptr));
  EXPECT_EQ(RYX_INVALID_LISTEN_ID, ryx_Close(nullptr, nullptr));
}

TEST_F(BusTest, SendRefusalsOnAConnectedSession) {
  ASSERT_TRUE(daemon_.Start());
  ryx_Session s = Open(daemon_.daemonText());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(RYX_INVALID_SUBJECT, ryx_Send(s, "_RYX.ERROR.SYSTEM.X", RYXMSG_TYPE_STRING, 0, "x"));
  EXPECT_EQ(RYX_OK, ryx_Send(s, "_RYX.ERROR.APP", RYXMSG_TYPE_STRING, 0, "x"));
  EXPECT_EQ(RYX_NO_MEMORY, ryx_Send(s, "a.b", RYXMSG_TYPE_OPAQUE, 0, "x"));
  EXPECT_EQ(RYX_NO_MEMORY, ryx_Send(s, "a.b", RYXMSG_TYPE_STRING, 3, nullptr));
  EXPECT_EQ(RYX_INVALID_SUBJECT, ryx_Send(s, "a..b", RYXMSG_TYPE_STRING, 0, "x"));
  EXPECT_EQ(RYX_INVALID_ARG, ryx_Send(s, nullptr, RYXMSG_TYPE_STRING, 0, "x"));
  EXPECT_EQ(RYX_INVALID_SESSION, ryx_Send(nullptr, "a", RYXMSG_TYPE_STRING, 0, "x"));
  ryx_ListenId l;
  EXPECT_EQ(RYX_INVALID_SUBJECT, ryx_ListenSubject(s, &l, "_INBOX.x", onMessage, nullptr));

  // A before-send hook's refusal is the send's result and nothing is sent.
  ryx_Hook h;
  ASSERT_EQ(0, ryx_AddBeforeSendHook(
                   s, &h, [](ryx_Session, ryxmb*, void*, ryx_Hook) { return 27; }, nullptr));
  EXPECT_EQ(27, ryx_Send(s, "a.b", RYXMSG_TYPE_STRING, 0, "x"));
  EXPECT_EQ(0, ryx_RemoveHook(s, h));
  EXPECT_EQ(RYX_INVALID_ARG, ryx_RemoveHook(s, nullptr));
  EXPECT_EQ(0, ryx_Send(s, "a.b", RYXMSG_TYPE_STRING, 0, "x"));
}

struct WireGot {
  std::vector<unsigned char> subject, reply;
  int calls = 0;
};

void onWire(ryx_Session, const void* subject, const void* reply, ryxmsg_Type, uint32_t,
            const void*, void* closure) {
  WireGot* g = static_cast<WireGot*>(closure);
  auto bytes = [](const void* p) {
    const unsigned char* u = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(u, u + _ryx_subjLength(u));
  };
  g->subject = bytes(subject);
  g->reply = reply != nullptr ? bytes(reply) : std::vector<unsigned char>();
  ++g->calls;
}

TEST_F(BusTest, WireFormListensGetWireSubjectsAndReplies) {
  ASSERT_TRUE(daemon_.Start());
  ryx_Session s = Open(daemon_.daemonText());
  ASSERT_NE(s, nullptr);
  unsigned char subj[64], reply[64];
  int n = _ryx_subjFromString(subj, sizeof subj, "w.x");
  int m = _ryx_subjFromString(reply, sizeof reply, "r.y.z");
  WireGot got;
  ryx_ListenId l;
  ASSERT_EQ(0, ryxs_ListenSubject(s, &l, subj, onWire, &got, 0));
  ASSERT_EQ(0, ryxs_SendWithReply(s, subj, reply, RYXMSG_TYPE_STRING, 0, "v", 0));
  ASSERT_TRUE(RunUntil([&] { return got.calls == 1; }));
  EXPECT_EQ(std::vector<unsigned char>(subj, subj + n), got.subject);
  EXPECT_EQ(std::vector<unsigned char>(reply, reply + m), got.reply);
}

struct Announced {
  std::vector<std::string> subjects, returns;
};

int captureListen(ryx_Session s, ryxmb* b, void* closure, ryx_Hook) {
  Announced* a = static_cast<Announced*>(closure);
  ryxmsg_Type type;
  uint32_t size;
  const void* data;
  char text[RYX_SUBJ_BUFFER];
  if (ryxmsg_GetField(&s->getArea, b->data, "sub", &type, &size, &data) == 0 &&
      _ryx_subjToString(text, sizeof text, static_cast<const unsigned char*>(data)) != nullptr)
    a->subjects.push_back(text);
  if (ryxmsg_GetField(&s->getArea, b->data, "return", &type, &size, &data) == 0)
    a->returns.push_back(static_cast<const char*>(data));
  else
    a->returns.push_back("");
  return 0;
}

TEST_F(BusTest, ListenAnnouncesItsPrivateInboxAndReconnectAnnouncesAgain) {
  ASSERT_TRUE(daemon_.Start());
  int port = daemon_.port();
  ryx_Session s = Open(daemon_.daemonText());
  ASSERT_NE(s, nullptr);
  Announced a;
  ryx_Hook h;
  ASSERT_EQ(0, ryx_AddBeforeListenStartHook(s, &h, captureListen, &a));
  Recorder rec;
  Tag tag{&rec, "x"};
  ryx_ListenId l, lr, li;
  char inbox[RYX_SUBJ_BUFFER];
  ASSERT_EQ(0, ryx_ListenSubject(s, &l, "a.b", onMessage, &tag));
  ASSERT_EQ(0, ryx_ListenSubject(s, &lr, "_RYX.INFO.>", onMessage, &tag));
  ASSERT_EQ(0, ryx_ListenInbox(s, &li, inbox, sizeof inbox, onMessage, &tag));
  ASSERT_EQ(2u, a.subjects.size());  // inboxes never reach the daemon one by one
  EXPECT_EQ("a.b", a.subjects[0]);
  char text[RYX_SUBJ_BUFFER];
  ASSERT_GT(_ryx_subListSubjectString(&l->privateInbox->itemRef, text, sizeof text, '.'), 0);
  EXPECT_EQ(text, a.returns[0]);
  EXPECT_EQ("", a.returns[1]);

  // A synchronous session on the same daemon does not reconnect.
  ryx_Session sync = nullptr;
  ASSERT_EQ(0, ryx_InitSync(&sync, "", "", daemon_.daemonText().c_str()));
  sessions_.push_back(sync);

  a.subjects.clear();
  daemon_.Stop(true);
  int rc = 0;
  for (int i = 0; i < 1000 && rc == 0; ++i) rc = ryx_NextMessage(sync, 10);
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, rc);
  ASSERT_TRUE(daemon_.Start({}, port));
  ASSERT_TRUE(RunUntil([&] { return a.subjects.size() >= 3; }, 60000));
  // Every listen but the inboxes again, then the wildcard over the inboxes.
  EXPECT_EQ(3u, a.subjects.size());
  std::string wildcard = std::string("_INBOX.") + _ryx_SessionName(s) + ".>";
  EXPECT_EQ(wildcard, a.subjects.back());
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_NextMessage(sync, 0));
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_Send(sync, "a.b", RYXMSG_TYPE_STRING, 0, "x"));
}

// Listens closed while they are announced: by a before-listen-start hook
// (its own listen, others, every one) or by a listener that the hook's
// local send reaches, during the announcement after a daemon restart and
// inside ryx_ListenSubject. A closed listen is not announced; the walk goes
// on over the listens left open, which are announced and deliver.
int countHook(ryx_Session, ryxmb*, void* c, ryx_Hook) {
  ++*static_cast<int*>(c);
  return 0;
}

struct Closer {
  ryx_Session session = nullptr;
  std::map<std::string, ryx_ListenId> open;  // "re.*" listens not yet closed
  bool armed = false;
  std::string trigger;  // subject whose announcement closes; "" the first one
  std::vector<std::string> closes;
  bool viaListener = false;
  int closed = 0;
  void CloseAll() {
    armed = false;
    for (const std::string& name : closes) {
      auto it = open.find(name);
      if (it == open.end() || it->second == nullptr) continue;
      EXPECT_EQ(0, ryx_Close(session, it->second));
      it->second = nullptr;
      ++closed;
    }
  }
};

int closeOnAnnouncement(ryx_Session s, ryxmb* b, void* c, ryx_Hook) {
  Closer* x = static_cast<Closer*>(c);
  ryxmsg_Type type;
  uint32_t size;
  const void* data;
  char text[RYX_SUBJ_BUFFER] = "";
  if (ryxmsg_GetField(&s->getArea, b->data, "sub", &type, &size, &data) == 0)
    _ryx_subjToString(text, sizeof text, static_cast<const unsigned char*>(data));
  if (!x->armed || (!x->trigger.empty() && x->trigger != text)) return 0;
  if (x->viaListener)
    EXPECT_EQ(0, ryx_SendWithinSession(s, "close.now", nullptr, RYXMSG_TYPE_STRING, 0, "x"));
  else
    x->CloseAll();
  return 0;
}

void closeOnMessage(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t, const void*,
                    void* c) {
  static_cast<Closer*>(c)->CloseAll();
}

// Hex of a subject token as it stands in a message on the wire.
std::string tokenHex(const std::string& token) {
  std::string hex;
  char two[3];
  for (unsigned char ch : token) {
    snprintf(two, sizeof two, "%02x", ch);
    hex += two;
  }
  return hex + "00";
}

// The last listen ('L') or cancel ('C') message for a subject with this
// token among those a connection sent (the daemon's hex lines, oldest
// first), or 0.
char lastListenMessage(const std::vector<std::string>& sent, const std::string& token) {
  const std::string mtype = "066d74797065000802";  // "mtype", a string of 2 bytes
  char last = 0;
  for (const std::string& line : sent) {
    if (line.find(tokenHex(token)) == std::string::npos) continue;
    if (line.find(mtype + "4c00") != std::string::npos) last = 'L';
    if (line.find(mtype + "4300") != std::string::npos) last = 'C';
  }
  return last;
}

TEST_F(BusTest, ListensClosedWhileTheyAreAnnouncedAreSkipped) {
  struct Case {
    const char* name;
    std::string trigger;
    std::vector<std::string> closes;
    bool viaListener;
  };
  const std::vector<std::string> all = {"re.aaq", "re.bbq", "re.ccq", "re.ddq", "re.eeq"};
  const Case cases[] = {
      {"its own", "re.ccq", {"re.ccq"}, false},
      {"others", "re.ccq", {"re.aaq", "re.eeq"}, false},
      {"every one, the walk's first", "", all, false},
      {"own and another through a listener", "re.ccq", {"re.ccq", "re.ddq"}, true},
  };
  q3test::ScopedLimits limits(q3test::QuickReconnectLimits(50));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(daemon_.Start());
    const int port = daemon_.port();
    ryx_Session s = Open(daemon_.daemonText());
    ASSERT_NE(s, nullptr);
    Closer closer;
    closer.session = s;
    Recorder rec;
    Tag tag{&rec, "re"};
    ryx_Hook h, back;
    int reconnects = 0;
    ASSERT_EQ(0, ryx_AddBeforeListenStartHook(s, &h, closeOnAnnouncement, &closer));
    ASSERT_EQ(0, ryx_AddDaemonReconnectHook(s, &back, countHook, &reconnects));
    ryx_ListenId closeListen;
    ASSERT_EQ(0, ryx_ListenSubject(s, &closeListen, "close.now", closeOnMessage, &closer));
    for (const std::string& name : all)
      ASSERT_EQ(0, ryx_ListenSubject(s, &closer.open[name], name.c_str(), onMessage, &tag));

    daemon_.Stop(true);
    closer.trigger = c.trigger;
    closer.closes = c.closes;
    closer.viaListener = c.viaListener;
    closer.armed = true;
    ASSERT_TRUE(daemon_.Start({}, port));
    ASSERT_TRUE(RunUntil([&] { return reconnects == 1; }));
    EXPECT_EQ(static_cast<int>(c.closes.size()), closer.closed);
    auto ids = daemon_.Connections();
    ASSERT_EQ(1u, ids.size());
    const std::vector<std::string> sent = daemon_.Control("sent " + std::to_string(ids[0]));
    size_t open = 0;
    for (const std::string& name : all) {
      const bool isOpen = closer.open[name] != nullptr;
      // A listen closed after its announcement is cancelled again.
      EXPECT_EQ(isOpen ? 'L' : 0, lastListenMessage(sent, name.substr(3)) == 'L' ? 'L' : 0)
          << name << (isOpen ? " not announced" : " announced after its close");
      if (!isOpen) continue;
      ++open;
      ASSERT_EQ(0, ryx_Send(s, name.c_str(), RYXMSG_TYPE_STRING, 0, "again"));
    }
    ASSERT_TRUE(RunUntil([&] { return rec.got.size() == open; }));

    // The same inside ryx_ListenSubject: a hook that closes the new listen.
    closer.trigger = "re.ffq";
    closer.closes = {"re.ffq"};
    closer.armed = true;
    ASSERT_EQ(0, ryx_ListenSubject(s, &closer.open["re.ffq"], "re.ffq", onMessage, &tag));
    EXPECT_EQ(nullptr, closer.open["re.ffq"]);
    ASSERT_EQ(0, ryx_Send(s, "re.marker", RYXMSG_TYPE_STRING, 0, "x"));
    ASSERT_TRUE(RunUntil([&] {
      const std::vector<std::string> log = daemon_.Control("sent " + std::to_string(ids[0]));
      std::string all;
      for (const std::string& line : log) all += line;
      if (all.find(tokenHex("marker")) == std::string::npos) return false;
      EXPECT_NE('L', lastListenMessage(log, "ffq")) << "announced after its close";
      return true;
    }));
    Close(s);
    daemon_.Stop(true);
  }
}

// What a before-listen-start hook does at the second listen of the
// re-announcement after a reconnection.
enum class AtAnnouncement { kNestedListen, kTermSession, kTerm, kTermSessionThenComplete, kCloseAllThenTerm };

struct Announcer {
  AtAnnouncement action = AtAnnouncement::kTerm;
  bool armed = false;
  bool nested = false;  // inside the hook's own ryx_ListenSubject
  int seen = 0;
  std::map<std::string, ryx_ListenId>* open = nullptr;
  int added = 0;
  void Close(ryx_Session s, const std::vector<std::string>& names) {
    for (auto& [name, l] : *open) {
      bool wanted = names.empty();
      for (const std::string& n : names) wanted = wanted || n == name;
      if (!wanted || l == nullptr) continue;
      EXPECT_EQ(0, ryx_Close(s, l));
      l = nullptr;
    }
  }
};

void dropMessage(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t, const void*, void*) {}

int actOnAnnouncement(ryx_Session s, ryxmb*, void* c, ryx_Hook self) {
  Announcer* a = static_cast<Announcer*>(c);
  if (!a->armed) return 0;
  if (a->nested) {
    // The run of the nested listen's announcement: closes two listens the
    // walk has not reached yet, removes this hook and adds another.
    a->Close(s, {"re.n3", "re.n9"});
    EXPECT_EQ(0, ryx_RemoveHook(s, self));
    ryx_Hook h;
    EXPECT_EQ(0, ryx_AddBeforeListenStartHook(s, &h, countHook, &a->added));
    a->armed = false;
    return 0;
  }
  if (++a->seen != 2) return 0;
  switch (a->action) {
    case AtAnnouncement::kNestedListen: {
      a->nested = true;
      ryx_ListenId l;
      EXPECT_EQ(0, ryx_ListenSubject(s, &l, "re.nested", dropMessage, nullptr));
      a->nested = false;
      return 0;
    }
    case AtAnnouncement::kTermSession:
      EXPECT_EQ(0, ryx_TermSession(s));
      break;
    case AtAnnouncement::kTerm:
      EXPECT_EQ(0, ryx_Term(s));
      break;
    case AtAnnouncement::kTermSessionThenComplete:
      EXPECT_EQ(0, ryx_TermSession(s));
      EXPECT_EQ(0, ryx_TermComplete(s));
      break;
    case AtAnnouncement::kCloseAllThenTerm:
      a->Close(s, {});
      EXPECT_EQ(0, ryx_Term(s));
      break;
  }
  a->armed = false;
  return 0;
}

// A before-listen-start hook run by the re-announcement after a reconnection
// may listen (its own hooks then close listens the walk has still to visit
// and remove the walking hook) or end the session, with or without freeing
// it: nothing reads a freed record, a session ended with ryx_TermSession
// stays the application's to complete, the session-end hooks run once, and
// after a nested listen the listens left open deliver.
TEST_F(BusTest, AnAnnouncementHookMayListenOrEndTheSessionDuringTheReannouncement) {
  struct Case {
    const char* name;
    AtAnnouncement action;
  } cases[] = {
      {"a nested listen closing walked listens", AtAnnouncement::kNestedListen},
      {"ryx_TermSession, completed later by the application", AtAnnouncement::kTermSession},
      {"ryx_Term", AtAnnouncement::kTerm},
      {"ryx_TermSession then ryx_TermComplete", AtAnnouncement::kTermSessionThenComplete},
      {"every listen closed, then ryx_Term", AtAnnouncement::kCloseAllThenTerm},
  };
  q3test::ScopedLimits limits(q3test::QuickReconnectLimits(50));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(daemon_.Start());
    const int port = daemon_.port();
    ryx_Session s = nullptr;  // ended by the test, not by the fixture
    ASSERT_EQ(0, ryx_InitSession(&s, &loop_, "svc", "net", daemon_.daemonText().c_str()));
    Recorder rec;
    Tag tag{&rec, "re"};
    std::map<std::string, ryx_ListenId> open;
    for (int i = 0; i < 12; ++i) {
      const std::string name = "re.n" + std::to_string(i);
      ASSERT_EQ(0, ryx_ListenSubject(s, &open[name], name.c_str(), onMessage, &tag));
    }
    Announcer announcer;
    announcer.action = c.action;
    announcer.open = &open;
    ryx_Hook h, back, end;
    int reconnects = 0, endHooks = 0;
    ASSERT_EQ(0, ryx_AddBeforeListenStartHook(s, &h, actOnAnnouncement, &announcer));
    ASSERT_EQ(0, ryx_AddDaemonReconnectHook(s, &back, countHook, &reconnects));
    ASSERT_EQ(0, ryx_AddSessionEndHook(s, &end, countHook, &endHooks));
    daemon_.Stop(true);
    ASSERT_TRUE(RunUntil([&] { return s->link == nullptr; }));
    announcer.armed = true;
    ASSERT_TRUE(daemon_.Start({}, port));
    if (c.action == AtAnnouncement::kNestedListen) {
      ASSERT_TRUE(RunUntil([&] { return reconnects == 1; }));
      size_t left = 0;
      for (auto& [name, l] : open) {
        if (l == nullptr) continue;
        ++left;
        ASSERT_EQ(0, ryx_Send(s, name.c_str(), RYXMSG_TYPE_STRING, 0, "x"));
      }
      EXPECT_EQ(10u, left);
      ASSERT_TRUE(RunUntil([&] { return rec.got.size() == left; }));
      EXPECT_EQ(0, ryx_Term(s));
    } else {
      ASSERT_TRUE(RunUntil([&] { return !announcer.armed; }));
      EXPECT_EQ(0, reconnects);
      if (c.action == AtAnnouncement::kTermSession) {
        // Still allocated and ended until the application completes it.
        RunUntil([] { return false; }, 50);
        EXPECT_EQ(0, endHooks);
        EXPECT_EQ(1, s->terminated);
        EXPECT_EQ(RYX_INVALID_SESSION, ryx_TermSession(s));
        EXPECT_EQ(0, ryx_TermComplete(s));
      }
    }
    EXPECT_EQ(1, endHooks);
    daemon_.Stop(true);
  }
}

// Any peer may send to a session's inboxes (the daemon routes them through
// the session's inbox wildcard): the private reply inbox of a listen takes
// nothing, and the session carries on.
TEST_F(BusTest, APeerSendingToAPrivateInboxIsIgnored) {
  ASSERT_TRUE(daemon_.Start());
  ryx_Session victim = Open(daemon_.daemonText());
  ryx_Session peer = Open(daemon_.daemonText());
  ASSERT_NE(victim, nullptr);
  ASSERT_NE(peer, nullptr);
  Recorder rec;
  Tag tag{&rec, "x"};
  ryx_ListenId l;
  ASSERT_EQ(0, ryx_ListenSubject(victim, &l, "a.b", onMessage, &tag));
  char inbox[RYX_SUBJ_BUFFER];
  ASSERT_GT(_ryx_subListSubjectString(&l->privateInbox->itemRef, inbox, sizeof inbox, '.'), 0);
  // Messages of one connection are routed in order: once "a.b" arrives, the
  // inbox message before it has been handled.
  for (int i = 0; i < 100 && rec.got.empty(); ++i) {
    ASSERT_EQ(0, ryx_Send(peer, inbox, RYXMSG_TYPE_STRING, 0, "boom"));
    ASSERT_EQ(0, ryx_Send(peer, "a.b", RYXMSG_TYPE_STRING, 0, "after"));
    RunUntil([&] { return !rec.got.empty(); }, 200);
  }
  ASSERT_FALSE(rec.got.empty());
  for (const Got& g : rec.got) EXPECT_EQ("a.b", g.subject);
}

struct Echo {
  int requests = 0;
};

void echoServer(ryx_Session s, const void* /*subject*/, const void* reply, ryxmsg_Type type,
                uint32_t size, const void* data, void* closure) {
  ++static_cast<Echo*>(closure)->requests;
  if (reply == nullptr) return;
  std::string answer = "re:" + std::string(static_cast<const char*>(data), size - 1);
  ASSERT_EQ(RYXMSG_TYPE_STRING, type);
  ryx_Send(s, static_cast<const char*>(reply), RYXMSG_TYPE_STRING, 0, answer.c_str());
}

TEST_F(BusTest, RequestReplyThroughPrivateInboxAndSynchronousSession) {
  ASSERT_TRUE(daemon_.Start());
  ryx_Session server = Open(daemon_.daemonText());
  ryx_Session client = Open(daemon_.daemonText());
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  Echo echo;
  ryx_ListenId lServer;
  ASSERT_EQ(0, ryx_ListenSubject(server, &lServer, "svc.echo", echoServer, &echo));
  // Make sure the server's listen has reached the daemon.
  Recorder rec;
  Tag tag{&rec, "rpc"};
  ryx_ListenId lRpc = nullptr;
  for (int i = 0; i < 100 && rec.got.empty(); ++i) {
    if (lRpc != nullptr) ryx_Close(client, lRpc);
    ASSERT_EQ(0, ryx_Rpc(client, &lRpc, "svc.echo", RYXMSG_TYPE_STRING, 0, "ping", onMessage,
                         &tag));
    RunUntil([&] { return !rec.got.empty(); }, 200);
  }
  ASSERT_EQ(1u, rec.got.size());
  EXPECT_EQ(std::string("re:ping\0", 8), rec.got[0].data);
  EXPECT_EQ(0u, rec.got[0].subject.rfind("_INBOX.", 0));
  EXPECT_EQ(0, ryx_Close(client, lRpc));

  // A synchronous session asks the same server through ryx_NextMessage.
  ryx_Session sync = nullptr;
  ASSERT_EQ(0, ryx_InitSync(&sync, "svc", "net", daemon_.daemonText().c_str()));
  sessions_.push_back(sync);
  EXPECT_EQ(RYX_INVALID_ARG, ryx_NextMessage(server, 0));
  EXPECT_EQ(0, ryx_NextMessage(sync, 0));
  rec.got.clear();
  ASSERT_EQ(0, ryx_Rpc(sync, &lRpc, "svc.echo", RYXMSG_TYPE_STRING, 0, "sync", onMessage, &tag));
  for (int i = 0; i < 2000 && rec.got.empty(); ++i) {
    loop_.RunOnce(5);
    ASSERT_EQ(0, ryx_NextMessage(sync, 5));
  }
  ASSERT_EQ(1u, rec.got.size());
  EXPECT_EQ(std::string("re:sync\0", 8), rec.got[0].data);
  char inbox[100];
  EXPECT_EQ(RYX_INVALID_ARG, ryx_ListenInbox(sync, &lRpc, inbox, 5, onMessage, &tag));
}

TEST_F(BusTest, DaemonLossAdvisoryReconnectAndReannouncedListens) {
  ASSERT_TRUE(daemon_.Start());
  int port = daemon_.port();
  ryx_Session s = Open(daemon_.daemonText());
  ASSERT_NE(s, nullptr);
  Recorder rec;
  Tag data{&rec, "data"}, warn{&rec, "warn"};
  ryx_ListenId l1, l2, l3;
  ASSERT_EQ(0, ryx_ListenSubject(s, &l1, "x.y", onMessage, &data));
  ASSERT_EQ(0, ryx_ListenSubject(s, &l2, "_RYX.WARN.>", onMessage, &warn));
  int reconnects = 0, disconnects = 0;
  ryx_Hook h1, h2;
  ASSERT_EQ(0, ryx_AddDaemonReconnectHook(
                   s, &h1,
                   [](ryx_Session, ryxmb* b, void* c, ryx_Hook) {
                     EXPECT_EQ(nullptr, b);
                     ++*static_cast<int*>(c);
                     return 0;
                   },
                   &reconnects));
  ASSERT_EQ(0, ryx_AddDaemonDisconnectHook(
                   s, &h2,
                   [](ryx_Session, ryxmb*, void* c, ryx_Hook) {
                     ++*static_cast<int*>(c);
                     return 0;
                   },
                   &disconnects));
  ASSERT_EQ(0, ryx_Send(s, "x.y", RYXMSG_TYPE_STRING, 0, "before"));
  ASSERT_TRUE(RunUntil([&] { return rec.got.size() == 1; }));

  daemon_.Stop(true);
  ASSERT_TRUE(RunUntil([&] { return !rec.advisories.empty(); }));
  EXPECT_EQ("RYXD.DISCONNECTED", rec.advisories[0]);
  EXPECT_EQ("_RYX.WARN.SYSTEM.RYXD.DISCONNECTED", rec.got.back().subject);
  EXPECT_EQ(1, disconnects);
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_Send(s, "x.y", RYXMSG_TYPE_STRING, 0, "lost"));
  // A listen made while disconnected is announced at the reconnection.
  ASSERT_EQ(0, ryx_ListenSubject(s, &l3, "late.>", onMessage, &data));

  ASSERT_TRUE(daemon_.Start({}, port));
  ASSERT_TRUE(RunUntil([&] { return reconnects == 1; }, 60000));
  EXPECT_NE(-1, _ryx_Socket(s));
  rec.got.clear();
  const int n = 200;
  for (int i = 0; i < n; ++i) {
    std::string v = std::to_string(i);
    ASSERT_EQ(0, ryx_Send(s, i % 2 ? "x.y" : "late.z", RYXMSG_TYPE_STRING, 0, v.c_str()));
  }
  ASSERT_TRUE(RunUntil([&] { return rec.got.size() >= static_cast<size_t>(n); }));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(std::to_string(i) + std::string(1, '\0'), rec.got[i].data);
  }
}

TEST_F(BusTest, LocalDaemonIsStartedWhenNoneAnswers) {
  // The client tries again after a pause: short, but long enough for the
  // daemon it started to come up within the three pauses.
  _ryx_Limits shortPause = *_ryx_GetLimits();
  shortPause.retryPauseMs = 500;
  q3test::ScopedLimits limits(shortPause);
  q3test::RyxdFirstOnPath();  // the client starts "ryxd" from PATH
  int port = q3test::FreePort();
  ASSERT_GT(port, 0);
  ryx_Session s = Open("tcp:" + std::to_string(port));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(1u, q3test::ChildDaemons().size());
  Recorder rec;
  Tag tag{&rec, "self"};
  ryx_ListenId l;
  ASSERT_EQ(0, ryx_ListenSubject(s, &l, "loop.back", onMessage, &tag));
  ASSERT_EQ(0, ryx_Send(s, "loop.back", RYXMSG_TYPE_STRING, 0, "hi"));
  ASSERT_TRUE(RunUntil([&] { return !rec.got.empty(); }));
  EXPECT_EQ("loop.back", rec.got[0].subject);
}

// A daemon of another local user on the port this client is given (with or
// without a host) stands in for no daemon of ours: the client says not a
// word to it, returns "not connected" and starts no daemon of its own there.
TEST_F(BusTest, ADaemonOfAnotherUserIsRefused) {
  if (geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv to run a daemon as nobody";
  _ryx_Limits shortPause = *_ryx_GetLimits();
  shortPause.retryPauseMs = 50;
  q3test::ScopedLimits limits(shortPause);
  q3test::RyxdFirstOnPath();
  q3test::RyxdProcess other;
  other.RunThrough({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(other.Start());
  for (const std::string& text :
       {"tcp:" + std::to_string(other.port()), "tcp:127.0.0.1:" + std::to_string(other.port())}) {
    SCOPED_TRACE(text);
    int rc = 0;
    EXPECT_EQ(nullptr, Open(text, &rc));
    EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, rc);
    EXPECT_EQ(1u, q3test::ChildDaemons().size()) << "only the other user's";
    EXPECT_TRUE(other.Connections().empty());
  }
}

// The same holds for a session on an event loop whose daemon went: a daemon
// of another local user that took the port meanwhile gets no connection of
// its rounds (which end without a link and start no daemon of their own).
TEST_F(BusTest, AReconnectRoundRefusesADaemonOfAnotherUser) {
  if (geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv to run a daemon as nobody";
  _ryx_Limits l = *_ryx_GetLimits();
  l.retryPauseMs = 10;
  l.reconnectMs = 200;
  q3test::ScopedLimits limits(l);
  q3test::RyxdFirstOnPath();
  ASSERT_TRUE(daemon_.Start());
  const int port = daemon_.port();
  ryx_Session s = Open(daemon_.daemonText());
  ASSERT_NE(s, nullptr);
  int back = 0, lost = 0;
  ryx_Hook h1, h2;
  auto count = [](ryx_Session, ryxmb*, void* c, ryx_Hook) {
    ++*static_cast<int*>(c);
    return 0;
  };
  ASSERT_EQ(0, ryx_AddDaemonReconnectHook(s, &h1, count, &back));
  ASSERT_EQ(0, ryx_AddDaemonDisconnectHook(s, &h2, count, &lost));
  daemon_.Stop(true);
  q3test::RyxdProcess other;
  other.RunThrough({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(other.Start({}, port));
  ASSERT_TRUE(RunUntil([&] { return lost == 1; }));
  // Two rounds come and go.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(RunUntil([&] { return s->reconnecting != nullptr; }));
    ASSERT_TRUE(RunUntil([&] { return s->reconnecting == nullptr; }));
  }
  EXPECT_EQ(0, back);
  EXPECT_EQ(nullptr, s->link);
  EXPECT_TRUE(other.Connections().empty());
  EXPECT_EQ(1u, q3test::ChildDaemons().size()) << "only the other user's";
}

// A host process (think of a JVM) listening on a port and holding a file
// starts the daemon through a session and ends. The daemon lives on in a
// session of its own with standard input and output on /dev/null and
// nothing else of its starter: the host's port can be bound again.
TEST_F(BusTest, AStartedDaemonHoldsNothingOfItsStarter) {
  _ryx_Limits shortPause = *_ryx_GetLimits();
  shortPause.retryPauseMs = 500;
  q3test::ScopedLimits limits(shortPause);
  q3test::RyxdFirstOnPath();
  const int daemonPort = q3test::FreePort();
  ASSERT_GT(daemonPort, 0);
  // The host's listening socket and file, both inheritable.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(listener, 4));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
  char path[] = "/tmp/q3_host_fileXXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The ended host's daemon comes to this process, which reaps it.
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    ryx_Session s = nullptr;
    const std::string text = "tcp:" + std::to_string(daemonPort);
    _exit(ryx_InitSession(&s, &loop_, "svc", "net", text.c_str()) == 0 ? 0 : 1);
  }
  close(listener);
  close(file);
  int status = -1;
  ASSERT_EQ(host, waitpid(host, &status, 0));
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  unlink(path);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host reached its daemon";
  const std::vector<pid_t> daemons = q3test::ChildDaemons();
  ASSERT_EQ(1u, daemons.size());
  const pid_t daemon = daemons[0];
  EXPECT_EQ(daemon, getsid(daemon)) << "a session of its own";

  const std::string fds = "/proc/" + std::to_string(daemon) + "/fd";
  DIR* d = opendir(fds.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> held;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[512];
    const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = 0;
    const int fd = std::atoi(e->d_name);
    if (fd == 0 || fd == 1) EXPECT_STREQ("/dev/null", target) << fd;
    EXPECT_NE(std::string(path), target) << "the host's file, as descriptor " << fd;
    held.push_back(std::to_string(fd) + " " + target);
  }
  closedir(d);
  // The host's port is free again once the host has gone.
  int again = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(0, bind(again, reinterpret_cast<sockaddr*>(&a), sizeof a))
      << "port " << ntohs(a.sin_port) << " still held; the daemon's descriptors:\n"
      << [&] {
           std::string all;
           for (const std::string& h : held) all += h + "\n";
           return all;
         }();
  close(again);
}

TEST(DaemonText, OnlyAPlainLocalPortStartsADaemon) {
  struct Case {
    const char* text;
    int local;
  } cases[] = {{"tcp:7500", 1},       {"tcp:1", 1},          {"tcp:65535", 1},
               {"tcp:0", 0},          {"tcp:65536", 0},      {"tcp:", 0},
               {"tcp:75x0", 0},       {"tcp:7500'; x", 0},   {"tcp:127.0.0.1:7500", 0},
               {"udp:7500", 0},       {"tcp:-1", 0},         {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.local, _ryxl_local_daemon_text(c.text)) << c.text;
  uint32_t host = 1;
  int port = 0;
  EXPECT_EQ(1, _ryxl_map_port("tcp:7500", &host, &port));
  EXPECT_EQ(0u, host);
  EXPECT_EQ(7500, port);
  EXPECT_EQ(1, _ryxl_map_port("tcp:127.0.0.1:7501", &host, &port));
  EXPECT_EQ(7501, port);
  EXPECT_EQ(0, _ryxl_map_port("udp:7500", &host, &port));
  EXPECT_EQ(0, _ryxl_map_port("tcp7500", &host, &port));
  EXPECT_EQ(0, _ryxl_map_port("tcpx:7500", &host, &port));
  char buf[16];
  EXPECT_STREQ("0A000001", _ryx_IpAddrToStr(0x0A000001u, buf));
}

TEST_F(BusTest, BadDaemonTextsFailCreation) {
  for (const char* t : {"udp:7500", "tcp7500", "tcpx:7500", "tcp:no-such-host.invalid:7500"}) {
    int rc = -1;
    EXPECT_EQ(nullptr, Open(t, &rc));
    EXPECT_EQ(RYX_DAEMON_NOT_FOUND, rc) << t;
  }
  EXPECT_TRUE(q3test::ChildDaemons().empty());
}

struct Mode {
  const char* name;
  std::vector<std::string> options;
  int expected;
  int32_t recordMs = 0;  // limits of the client's waits; 0 keeps the default
  int32_t replyMs = 0;
};

void PrintTo(const Mode& m, std::ostream* os) {
  *os << m.name << " (";
  for (const std::string& o : m.options) *os << o << ' ';
  *os << "expects " << m.expected << ')';
}

class HandshakeTest : public BusTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(HandshakeTest, ModeGivesResult) {
  const Mode& m = GetParam();
  // Modes that fail by a wait running out get short limits for that wait;
  // the pause between connection tries is short for all.
  _ryx_Limits l = *_ryx_GetLimits();
  l.retryPauseMs = 10;
  if (m.recordMs != 0) l.recordMs = m.recordMs;
  if (m.replyMs != 0) l.replyMs = m.replyMs;
  q3test::ScopedLimits limits(l);
  ASSERT_TRUE(daemon_.Start(m.options));
  int rc = -1;
  ryx_Session s = Open(daemon_.daemonText(), &rc);
  EXPECT_EQ(m.expected, rc);
  if (m.expected == 0) {
    ASSERT_NE(s, nullptr);
    Recorder rec;
    Tag tag{&rec, "self"};
    ryx_ListenId l;
    ASSERT_EQ(0, ryx_ListenSubject(s, &l, "hs.check", onMessage, &tag));
    ASSERT_EQ(0, ryx_Send(s, "hs.check", RYXMSG_TYPE_STRING, 0, "ok"));
    ASSERT_TRUE(RunUntil([&] { return !rec.got.empty(); }));
  } else {
    EXPECT_EQ(nullptr, s);
  }
  EXPECT_TRUE(q3test::ChildDaemons().size() <= 1u);  // only the test's own daemon
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HandshakeTest,
    ::testing::Values(Mode{"v4", {}, RYX_OK}, Mode{"proposal", {"-handshake", "proposal"}, RYX_OK},
                      Mode{"v3fallback", {"-handshake", "v3"}, RYX_OK},
                      Mode{"refused", {"-handshake", "refuse"}, RYX_INIT_FAILURE},
                      Mode{"refusedRecord", {"-handshake", "refuse-record"},
                           RYX_DAEMON_NOT_CONNECTED},
                      Mode{"version5", {"-handshake", "version5"}, RYX_VERSION_MISMATCH},
                      Mode{"silent", {"-handshake", "silent"}, RYX_DAEMON_NOT_CONNECTED, 50},
                      Mode{"errorAnswer", {"-answer", "27"}, RYX_NOT_PERMITTED},
                      Mode{"noAnswer", {"-answer", "none"}, RYX_DAEMON_NOT_CONNECTED, 0, 50}),
    [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

// The same handshake modes when the daemon comes back after a loss: the
// session tries again in steps on its loop (a timer of the session keeps
// firing meanwhile, even while a daemon holds a try without answering), and
// reaches a daemon it can speak with, or fails the round and waits for the
// next one.
class ReconnectModeTest : public HandshakeTest {};

// The gaps of a timer of the session. In modes where the daemon holds a
// try (it never says its version, or never answers), a tick that finds the
// daemon holding the same try as an earlier tick did (the loop went on
// meanwhile) ends that try itself: the daemon drops the connection.
struct Ticks {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  long largestMs = 0;
  RyxdProcess* holder = nullptr;  // the daemon holding tries, or null
  std::string seen;               // the held try an earlier tick found
  int ended = 0;                  // tries ended that way
  static void Tick(ryx_Session, void* closure, int, void*) {
    Ticks* t = static_cast<Ticks*>(closure);
    const auto now = std::chrono::steady_clock::now();
    const long gap = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - t->last).count());
    if (gap > t->largestMs) t->largestMs = gap;
    t->last = now;
    if (t->holder == nullptr || !t->holder->running()) return;
    // The session's try is the daemon's only connection.
    std::string held;
    for (const std::string& l : t->holder->Control("list")) {
      unsigned id = 0;
      if (std::sscanf(l.c_str(), "%u", &id) == 1) held = std::to_string(id);
    }
    if (!held.empty() && held == t->seen) {
      t->holder->Control("drop " + held);
      ++t->ended;
      held.clear();
    }
    t->seen = held;
  }
};

TEST_P(ReconnectModeTest, TheDaemonComesBackInThisMode) {
  const Mode& m = GetParam();
  // A try held inside the loop would stop its timer for a whole limit of
  // the try, made long here: the test ends each try the daemon holds.
  const int kTryMs = 20000;
  const bool holding = m.name == std::string("silent") || m.name == std::string("noAnswer");
  _ryx_Limits quick = q3test::QuickReconnectLimits(200);
  quick.recordMs = quick.replyMs = kTryMs;
  q3test::ScopedLimits limits(quick);
  ASSERT_TRUE(daemon_.Start());
  const int port = daemon_.port();
  ryx_Session s = Open(daemon_.daemonText());
  ASSERT_NE(s, nullptr);
  Recorder rec;
  Tag tag{&rec, "self"};
  ryx_ListenId listen;
  ASSERT_EQ(0, ryx_ListenSubject(s, &listen, "hs.check", onMessage, &tag));
  int back = 0, lost = 0;
  ryx_Hook h1, h2;
  ASSERT_EQ(0, ryx_AddDaemonReconnectHook(s, &h1, countHook, &back));
  ASSERT_EQ(0, ryx_AddDaemonDisconnectHook(s, &h2, countHook, &lost));

  daemon_.Stop(true);
  // The daemon holds its side of a try for as long as the session waits.
  std::vector<std::string> options = m.options;
  if (holding) options.insert(options.end(), {"-handshake-limit", "0"});
  ASSERT_TRUE(daemon_.Start(options, port));
  Ticks ticks;
  if (holding) ticks.holder = &daemon_;
  void* tick = nullptr;
  ASSERT_EQ(0, ryxevm_AddRepeatingTimer(s, &tick, 20, Ticks::Tick, &ticks));
  ASSERT_TRUE(RunUntil([&] { return lost == 1; }));
  if (m.expected == RYX_OK) {
    ASSERT_TRUE(RunUntil([&] { return back == 1; }));
  } else {
    // The first round ends without a link; the next is counted.
    ASSERT_TRUE(RunUntil([&] { return s->reconnecting != nullptr; }));
    const int endedBefore = ticks.ended;
    ASSERT_TRUE(RunUntil([&] { return s->reconnecting == nullptr; }));
    EXPECT_NE(nullptr, s->reconnectTimer);
    // Each try the daemon held was ended by the test: the loop went on
    // while it was held.
    if (m.name == std::string("silent"))
      EXPECT_EQ(4, ticks.ended - endedBefore) << "four tries, each waiting for the version record";
    else if (holding)
      EXPECT_GE(ticks.ended - endedBefore, 1) << "a try waiting for the answer";
    EXPECT_EQ(0, back);
    EXPECT_EQ(nullptr, s->link);
    EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_Send(s, "hs.check", RYXMSG_TYPE_STRING, 0, "no"));
    EXPECT_LT(ticks.largestMs, kTryMs / 2) << "the loop waited on the daemon";
    ticks.holder = nullptr;
    daemon_.Stop(true);
    ASSERT_TRUE(daemon_.Start({}, port));
    ticks.last = std::chrono::steady_clock::now();
    ticks.largestMs = 0;
    ASSERT_TRUE(RunUntil([&] { return back == 1; }));
  }
  EXPECT_LT(ticks.largestMs, kTryMs / 2) << "the loop waited on the daemon";
  ryxevm_RemoveTimer(s, tick);
  // The listen was announced again.
  ASSERT_EQ(0, ryx_Send(s, "hs.check", RYXMSG_TYPE_STRING, 0, "again"));
  ASSERT_TRUE(RunUntil([&] { return !rec.got.empty(); }));
  EXPECT_EQ(std::string("again\0", 6), rec.got.back().data);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReconnectModeTest,
    ::testing::Values(Mode{"v4", {}, RYX_OK}, Mode{"proposal", {"-handshake", "proposal"}, RYX_OK},
                      Mode{"v3fallback", {"-handshake", "v3"}, RYX_OK},
                      Mode{"refused", {"-handshake", "refuse"}, RYX_INIT_FAILURE},
                      Mode{"refusedRecord", {"-handshake", "refuse-record"},
                           RYX_DAEMON_NOT_CONNECTED},
                      Mode{"version5", {"-handshake", "version5"}, RYX_VERSION_MISMATCH},
                      Mode{"silent", {"-handshake", "silent"}, RYX_DAEMON_NOT_CONNECTED},
                      Mode{"errorAnswer", {"-answer", "27"}, RYX_NOT_PERMITTED},
                      Mode{"noAnswer", {"-answer", "none"}, RYX_DAEMON_NOT_CONNECTED}),
    [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

// A session ended while a round of tries is under way leaves nothing behind.
TEST_F(BusTest, TerminationDuringAReconnectRound) {
  _ryx_Limits l = *_ryx_GetLimits();
  l.retryPauseMs = 10;
  l.recordMs = 5000;
  q3test::ScopedLimits limits(l);
  ASSERT_TRUE(daemon_.Start());
  const int port = daemon_.port();
  ryx_Session s = Open(daemon_.daemonText());
  ASSERT_NE(s, nullptr);
  daemon_.Stop(true);
  ASSERT_TRUE(daemon_.Start({"-handshake", "silent"}, port));
  // A try held by the silent daemon.
  ASSERT_TRUE(RunUntil([&] { return s->reconnecting != nullptr; }, 5000));
  loop_.RunUntil([] { return false; }, 100);
  ASSERT_NE(nullptr, s->reconnecting);
  Close(s);
  loop_.RunUntil([] { return false; }, 50);
}

// Sends until the session has counted the wanted number of fast-producer
// conditions; returns false when that never happens within the bound.
bool sendUntilCount(ryx_Session s, uint32_t wanted, std::vector<char>& payload) {
  for (int i = 0; i < 50000 && s->fastProducerCount < wanted; ++i) {
    if (ryx_Send(s, "flood", RYXMSG_TYPE_OPAQUE, static_cast<uint32_t>(payload.size()),
                 payload.data()) != 0)
      return false;
  }
  return s->fastProducerCount >= wanted;
}

TEST_F(BusTest, FastProducerWarningsWhenTheDaemonStopsReading) {
  ASSERT_TRUE(daemon_.Start());
  ryx_Session s = Open(daemon_.daemonText());
  ASSERT_NE(s, nullptr);
  Recorder rec;
  Tag warn{&rec, "warn"}, err{&rec, "error"};
  ryx_ListenId l1, l2;
  ASSERT_EQ(0, ryx_ListenSubject(s, &l1, "_RYX.WARN.>", onMessage, &warn));
  ASSERT_EQ(0, ryx_ListenSubject(s, &l2, "_RYX.ERROR.>", onMessage, &err));
  RunUntil([] { return false; }, 200);
  auto ids = daemon_.Connections();
  ASSERT_EQ(1u, ids.size());
  ASSERT_TRUE(daemon_.Control("pause " + std::to_string(ids[0])).empty());
  std::vector<char> payload(4000, 'p');
  ASSERT_TRUE(sendUntilCount(s, 1, payload));
  EXPECT_GE(s->link->pendingCount, 1000);
  ASSERT_EQ(1u, rec.got.size());
  EXPECT_EQ("_RYX.WARN.SYSTEM.CLIENT.FASTPRODUCER", rec.got[0].subject);
  ASSERT_TRUE(sendUntilCount(s, 100, payload));
  EXPECT_EQ(1u, rec.got.size());
  ASSERT_TRUE(sendUntilCount(s, 200, payload));
  EXPECT_EQ(2u, rec.got.size());
  EXPECT_EQ("warn", rec.got[1].listener);
  EXPECT_EQ(2u, rec.advisories.size());
  EXPECT_EQ("CLIENT.FASTPRODUCER", rec.advisories[1]);
  // Reading again lets the graceful close at the end finish at once.
  EXPECT_TRUE(daemon_.Control("resume " + std::to_string(ids[0])).empty());
}

TEST_F(BusTest, FastProducerErrorAtTheOlderDaemonsPendingLimit) {
  ASSERT_TRUE(daemon_.Start({"-handshake", "v3"}));
  ryx_Session s = Open(daemon_.daemonText());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(2000, s->link->pendingLimit);
  Recorder rec, warnings;
  Tag err{&rec, "error"}, warn{&warnings, "warn"};
  ryx_ListenId l, lw;
  ASSERT_EQ(0, ryx_ListenSubject(s, &l, "_RYX.ERROR.>", onMessage, &err));
  ASSERT_EQ(0, ryx_ListenSubject(s, &lw, "_RYX.WARN.>", onMessage, &warn));
  RunUntil([] { return false; }, 200);
  auto ids = daemon_.Connections();
  ASSERT_EQ(1u, ids.size());
  ASSERT_TRUE(daemon_.Control("pause " + std::to_string(ids[0])).empty());
  std::vector<char> payload(4000, 'p');
  for (int i = 0; i < 50000 && rec.got.empty(); ++i)
    ASSERT_EQ(0, ryx_Send(s, "flood", RYXMSG_TYPE_OPAQUE, 4000, payload.data()));
  ASSERT_EQ(1u, rec.got.size());
  EXPECT_EQ("_RYX.ERROR.SYSTEM.CLIENT.FASTPRODUCER", rec.got[0].subject);
  EXPECT_LT(s->link->pendingCount, 2000);
  EXPECT_TRUE(daemon_.Control("resume " + std::to_string(ids[0])).empty());
}

// What ends the session from inside a notification, and what it saw.
struct Ender {
  bool armed = false;  // the next notification calls ryx_Term
  int endings = 0;     // notifications that called it
  int freed = 0;       // session-end hooks run (the record is freed after them)
  int timerResult = -1;
  void Notified(ryx_Session s) {
    if (!armed) return;
    armed = false;
    ++endings;
    EXPECT_EQ(0, ryx_Term(s));
  }
};

void endOnMessage(ryx_Session s, const void*, const void*, ryxmsg_Type, uint32_t, const void*,
                  void* closure) {
  static_cast<Ender*>(closure)->Notified(s);
}

int endOnHook(ryx_Session s, ryxmb*, void* closure, ryx_Hook) {
  static_cast<Ender*>(closure)->Notified(s);
  return 0;
}

void ignoreMessage(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t, const void*, void*) {}

// A listener or a hook may end the session (ryx_Term) from inside a
// notification that the application's own send or listen raised, or that
// the dispatcher raised: the call returns an error (2 where it would have
// returned 0), nothing touches the freed record (AddressSanitizer), and the
// session is gone once the outermost call has returned.
TEST_F(BusTest, ANotificationMayEndTheSessionWhereverItIsRaised) {
  enum Notice { kDisconnectAdvisory, kDisconnectHook, kFastProducer };
  enum Where { kSend, kSendWithReply, kListen, kDispatch };
  const char* notices[] = {"disconnect advisory", "disconnect hook", "fast-producer advisory"};
  const char* places[] = {"ryx_Send", "ryx_SendWithReply", "ryx_ListenSubject", "the dispatcher"};
  std::vector<char> payload(4000, 'p');
  // A graceful close waits at most 200 ms for a daemon that stopped reading.
  q3test::ScopedLimits quick(q3test::WriteLimits(200, 200));
  for (Notice notice : {kDisconnectAdvisory, kDisconnectHook, kFastProducer}) {
    for (Where where : {kSend, kSendWithReply, kListen, kDispatch}) {
      SCOPED_TRACE(std::string(notices[notice]) + " inside " + places[where]);
      ASSERT_TRUE(daemon_.Start());
      ryx_Session s = nullptr;  // ended by the test, not by the fixture
      ASSERT_EQ(0, ryx_InitSession(&s, &loop_, "svc", "net", daemon_.daemonText().c_str()));
      Ender ender;
      ryx_Hook end, disconnect;
      ASSERT_EQ(0, ryx_AddSessionEndHook(
                       s, &end,
                       [](ryx_Session, ryxmb*, void* c, ryx_Hook) {
                         ++static_cast<Ender*>(c)->freed;
                         return 0;
                       },
                       &ender));
      ryx_ListenId l, lw;
      ASSERT_EQ(0, ryx_ListenSubject(s, &lw, "_RYX.WARN.>", ignoreMessage, nullptr));
      if (notice == kDisconnectHook)
        ASSERT_EQ(0, ryx_AddDaemonDisconnectHook(s, &disconnect, endOnHook, &ender));
      else
        ASSERT_EQ(0, ryx_ListenSubject(s, &l,
                                       notice == kFastProducer ? "_RYX.WARN.SYSTEM.CLIENT.FASTPRODUCER"
                                                               : "_RYX.WARN.SYSTEM.RYXD.DISCONNECTED",
                                       endOnMessage, &ender));
      RunUntil([] { return false; }, 50);
      int listens = 0;
      auto raise = [&]() -> int {
        switch (where) {
          case kSend:
            return ryx_Send(s, "flood", RYXMSG_TYPE_OPAQUE, 4000, payload.data());
          case kSendWithReply:
            return ryx_SendWithReply(s, "flood", "back", RYXMSG_TYPE_OPAQUE, 4000, payload.data());
          default: {
            ryx_ListenId id;
            std::string subject = "more." + std::to_string(++listens);
            return ryx_ListenSubject(s, &id, subject.c_str(), ignoreMessage, nullptr);
          }
        }
      };
      if (notice == kFastProducer) {
        // The daemon stops reading: every send past 1000 waiting messages
        // counts, and every 100th raises the advisory; the next is armed.
        auto ids = daemon_.Connections();
        ASSERT_EQ(1u, ids.size());
        ASSERT_TRUE(daemon_.Control("pause " + std::to_string(ids[0])).empty());
        for (int i = 0; i < 20000 && s->fastProducerCount < 100; ++i)
          ASSERT_EQ(0, ryx_Send(s, "flood", RYXMSG_TYPE_OPAQUE, 4000, payload.data()));
        ASSERT_EQ(100u, s->fastProducerCount);
      } else {
        // The daemon is killed: the first send is answered by a reset, and
        // the next write finds the connection gone.
        daemon_.Stop(true);
        if (where != kDispatch) {
          ASSERT_EQ(0, ryx_Send(s, "prime", RYXMSG_TYPE_OPAQUE, 4000, payload.data()));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      ender.armed = true;
      if (where == kDispatch) {
        if (notice == kFastProducer) {
          void* id = nullptr;
          ASSERT_EQ(0, ryxevm_AddTimer(
                           s, &id, 0,
                           [](ryx_Session t, void* c, int, void*) {
                             static_cast<Ender*>(c)->timerResult =
                                 ryx_Send(t, "flood", RYXMSG_TYPE_STRING, 0, "last");
                           },
                           &ender));
        }
        EXPECT_TRUE(RunUntil([&] { return ender.freed > 0; }, 5000));
        if (notice == kFastProducer) EXPECT_EQ(RYX_INVALID_SESSION, ender.timerResult);
      } else {
        int rc = raise();
        EXPECT_NE(0, rc);
        if (notice == kFastProducer) EXPECT_EQ(RYX_INVALID_SESSION, rc);
      }
      EXPECT_EQ(1, ender.endings);
      EXPECT_EQ(1, ender.freed);
      daemon_.Stop(true);
    }
  }
}

// A daemon that stops reading does not take the application's memory
// without bound: past the pending memory limit (by default the one of the
// client's limits, else the application's own for its link) a data message
// is refused and not held, the send still answers 0, and the "ERROR"
// fast-producer advisory tells it. A limit of 0 holds everything.
TEST_F(BusTest, UnsentBytesStayWithinThePendingMemoryLimit) {
  ASSERT_TRUE(daemon_.Start());
  {
    ryx_Session s = Open(daemon_.daemonText());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(RYX_IPQ_DEFAULT_PENDING_BYTES, s->link->pendingMemoryLimit);
    Close(s);
  }
  const uint64_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    uint64_t defaultLimit;  // of the client's limits
    int64_t ownLimit;       // set on the link; -1: none
    bool bounded;
  } cases[] = {
      {"the default limit", kMiB, -1, true},
      {"the application's own limit", RYX_IPQ_DEFAULT_PENDING_BYTES, int64_t(kMiB), true},
      {"no limit, set as 0", RYX_IPQ_DEFAULT_PENDING_BYTES, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _ryx_Limits limits = *_ryx_GetLimits();
    limits.pendingBytes = c.defaultLimit;
    q3test::ScopedLimits scoped(limits);
    ryx_Session s = Open(daemon_.daemonText());
    ASSERT_NE(s, nullptr);
    if (c.ownLimit >= 0) _ryx_ipqSetPendingMemoryLimit(s->link, uint64_t(c.ownLimit));
    Recorder rec, warnings;
    Tag err{&rec, "error"}, warn{&warnings, "warn"};
    ryx_ListenId l, lw;
    ASSERT_EQ(0, ryx_ListenSubject(s, &l, "_RYX.ERROR.>", onMessage, &err));
    ASSERT_EQ(0, ryx_ListenSubject(s, &lw, "_RYX.WARN.>", onMessage, &warn));
    RunUntil([] { return false; }, 100);
    auto ids = daemon_.Connections();
    ASSERT_FALSE(ids.empty());
    for (unsigned id : ids) ASSERT_TRUE(daemon_.Control("pause " + std::to_string(id)).empty());
    std::vector<char> payload(1024, 'p');
    for (int i = 0; i < 16 * 1024; ++i)
      ASSERT_EQ(0, ryx_Send(s, "flood", RYXMSG_TYPE_OPAQUE, 1024, payload.data()));
    if (c.bounded) {
      EXPECT_LE(s->link->pendingBytes, kMiB);
      ASSERT_FALSE(rec.got.empty());
      EXPECT_EQ("_RYX.ERROR.SYSTEM.CLIENT.FASTPRODUCER", rec.got[0].subject);
    } else {
      EXPECT_GT(s->link->pendingBytes, 4 * kMiB);
      EXPECT_TRUE(rec.got.empty());
    }
    for (unsigned id : ids) EXPECT_TRUE(daemon_.Control("resume " + std::to_string(id)).empty());
    Close(s);
  }
}

}  // namespace

namespace {

// A daemon played by the test on a raw socket: it answers with every record
// and message split into pieces that arrive apart.
class PieceDaemon {
 public:
  PieceDaemon() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PieceDaemon() {
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  bool sawZeroRecord() const { return zero_; }

 private:
  static void Pieces(int c, const unsigned char* p, size_t n) {
    size_t half = n / 2;
    send(c, p, half, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    send(c, p + half, n - half, MSG_NOSIGNAL);
  }
  static bool Read(int c, unsigned char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd pf{c, POLLIN, 0};
      if (poll(&pf, 1, 20000) <= 0) return false;
      ssize_t r = recv(c, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void Serve() {
    pollfd pf{fd_, POLLIN, 0};
    if (poll(&pf, 1, 20000) <= 0) return;
    int c = accept(fd_, nullptr, nullptr);
    unsigned char v[12] = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0};
    Pieces(c, v, sizeof v);
    unsigned char mine[12];
    if (Read(c, mine, sizeof mine)) {
      unsigned char ext[64] = {};
      ryx_set_u32(ext, 1);
      ryx_set_u32(ext + 4, 2);
      ryx_set_i16(ext + 14, 1);
      Pieces(c, ext, sizeof ext);
      unsigned char nested[64], answer[128];
      unsigned char ip[4] = {127, 0, 0, 1}, port[2] = {0x12, 0x34};
      ryxmsg_Init(nullptr, nested, sizeof nested);
      ryxmsg_Append(nullptr, nested, sizeof nested, "ipaddr", RYXMSG_TYPE_IPDATA, 4, ip);
      ryxmsg_Append(nullptr, nested, sizeof nested, "ipport", RYXMSG_TYPE_IPDATA, 2, port);
      ryxmsg_Init(nullptr, answer, sizeof answer);
      ryxmsg_Append(nullptr, answer, sizeof answer, "mtype", RYXMSG_TYPE_STRING, 0, "R");
      ryxmsg_Append(nullptr, answer, sizeof answer, "data", RYXMSG_TYPE_MSG, 0, nested);
      bool answered = false;
      // Read whole messages: answer the first "I", stop at the zero record.
      for (;;) {
        unsigned char h[8];
        if (!Read(c, h, 8)) break;
        uint32_t len = ryx_get_u32(h);
        if (len == 0 && ryx_get_u32(h + 4) == 0) {
          zero_ = true;
          unsigned char z[8] = {};
          send(c, z, sizeof z, MSG_NOSIGNAL);
          break;
        }
        std::vector<unsigned char> rest(len > 8 ? len - 8 : 0);
        if (!rest.empty() && !Read(c, rest.data(), rest.size())) break;
        if (!answered) {
          answered = true;
          Pieces(c, answer, ryx_get_u32(answer));
        }
      }
    }
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> zero_{false};
  std::thread thread_;
};

TEST(Handshake, RecordsAndAnswerArrivingInPiecesAreReadWhole) {
  PieceDaemon d;
  ryx_Session s = nullptr;
  std::string text = "tcp:127.0.0.1:" + std::to_string(d.port());
  ASSERT_EQ(0, ryx_InitSync(&s, "svc", "net", text.c_str()));
  EXPECT_EQ(0u, std::string(_ryx_SessionName(s)).rfind("7F000001.", 0));
  EXPECT_EQ(0x1234, ntohs(s->localPort));
  EXPECT_EQ(0, ryx_Term(s));  // graceful: zero record, then the daemon closes
  EXPECT_TRUE(d.sawZeroRecord());
}

}  // namespace
