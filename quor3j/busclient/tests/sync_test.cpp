// Synchronous sessions pulled with ryx_NextMessage, and message buffers.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <cstring>
#include <thread>
#include <vector>

#include "busclient/tests/bus_fixture.h"

using q3test::DataMessage;
using q3test::Message;
using q3test::SessionFixture;
using q3test::TransportRecord;

namespace {

using Bytes = std::vector<unsigned char>;

// The limit for a call whose message, loss or end is already due: long, so
// a busy machine never makes it run out first.
constexpr int kDueMs = 20000;

// A synchronous session whose link runs over a socket pair.
struct SyncFixture {
  SyncFixture() : f(false) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    peer = sv[1];
    Bytes r = TransportRecord();
    EXPECT_EQ(0, _ryx_ipqInit(&f.session->link, f.session, r.data(), sv[0]));
    _ryx_ipqSetBlockingMode(f.session->link, 1);
  }
  ~SyncFixture() {
    if (peer >= 0) close(peer);
  }
  void Write(const Bytes& b) { ASSERT_EQ(ssize_t(b.size()), write(peer, b.data(), b.size())); }
  // The daemon's side of a graceful end: it answers the zero record by
  // closing.
  std::thread AnswerGracefulEnd() {
    return std::thread([this] {
      unsigned char c;
      int zeros = 0;
      while (zeros < 8 && recv(peer, &c, 1, 0) == 1) zeros = c == 0 ? zeros + 1 : 0;
      shutdown(peer, SHUT_RDWR);
    });
  }
  SessionFixture f;
  int peer = -1;
};

// A data message like DataMessage, for a text of any length.
Bytes LargeDataMessage(const char* subject, const std::string& text) {
  Bytes m(text.size() + 600);
  unsigned char sub[500];
  _ryx_subjFromString(sub, sizeof sub, subject);
  ryxmsg_Init(nullptr, m.data(), uint32_t(m.size()));
  ryxmsg_Append(nullptr, m.data(), uint32_t(m.size()), "mtype", RYXMSG_TYPE_STRING, 0, "D");
  ryxmsg_Append(nullptr, m.data(), uint32_t(m.size()), "sub", RYXMSG_TYPE_SUBJECT, 0, sub);
  ryxmsg_Append(nullptr, m.data(), uint32_t(m.size()), "data", RYXMSG_TYPE_STRING, 0, text.c_str());
  uint32_t length = 0;
  ryxmsg_Length(nullptr, m.data(), &length);
  m.resize(length);
  return m;
}

std::string Text(const q3test::Delivered& d) {
  return std::string(d.bytes.begin(), d.bytes.end()).c_str();
}

TEST(NextMessage, ResultsWithoutAMessage) {
  EXPECT_EQ(RYX_INVALID_SESSION, ryx_NextMessage(nullptr, 0));
  SessionFixture evm(true);
  EXPECT_EQ(RYX_INVALID_ARG, ryx_NextMessage(evm.session, 0));
  SessionFixture bare(false);
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_NextMessage(bare.session, 0));

  SyncFixture t;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RYX_OK, ryx_NextMessage(t.f.session, 0));
  EXPECT_EQ(RYX_OK, ryx_NextMessage(t.f.session, 150));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_EQ(RYX_INVALID_ARG, ryx_NextMessage(t.f.session, -1));
  EXPECT_TRUE(t.f.delivered.empty());
}

TEST(NextMessage, DeliversOneMessagePerCallAndSkipsPings) {
  SyncFixture t;
  Bytes one = DataMessage("_RYX.TEST.A", "one"), two = DataMessage("_RYX.TEST.B", "two");
  t.Write(Message(8));
  t.Write(one);
  t.Write(two);
  EXPECT_EQ(RYX_OK, ryx_NextMessage(t.f.session, kDueMs));
  ASSERT_EQ(1u, t.f.delivered.size());
  EXPECT_EQ("_RYX.TEST.A", t.f.delivered[0].subject);
  EXPECT_EQ("one", Text(t.f.delivered[0]));
  EXPECT_EQ(RYX_OK, ryx_NextMessage(t.f.session, 0));
  ASSERT_EQ(2u, t.f.delivered.size());
  EXPECT_EQ("two", Text(t.f.delivered[1]));
}

// The link reads ahead: one segment holding several messages is read at
// once, and every message in it is still delivered, one per call, without
// waiting on the socket for bytes that are already here.
TEST(NextMessage, MessagesReadInOneSegmentAreAllDelivered) {
  SyncFixture t;
  Bytes a = DataMessage("_RYX.TEST.A", "one"), b = DataMessage("_RYX.TEST.B", "two");
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  t.Write(both);
  EXPECT_EQ(RYX_OK, ryx_NextMessage(t.f.session, 0));
  EXPECT_EQ(RYX_OK, ryx_NextMessage(t.f.session, 0));
  ASSERT_EQ(2u, t.f.delivered.size());
  EXPECT_EQ("one", Text(t.f.delivered[0]));
  EXPECT_EQ("two", Text(t.f.delivered[1]));
  EXPECT_EQ(RYX_OK, ryx_NextMessage(t.f.session, 0));
  EXPECT_EQ(2u, t.f.delivered.size());
}

// A ping read in the same segment as a message does not end the call before
// the message: the call goes on with the bytes already read.
TEST(NextMessage, PingReadWithAMessageDoesNotStopTheCall) {
  SyncFixture t;
  Bytes segment = Message(8);
  Bytes m = DataMessage("_RYX.TEST.P", "after-ping");
  segment.insert(segment.end(), m.begin(), m.end());
  Bytes ping = Message(8);
  segment.insert(segment.end(), ping.begin(), ping.end());
  t.Write(segment);
  EXPECT_EQ(RYX_OK, ryx_NextMessage(t.f.session, 0));
  ASSERT_EQ(1u, t.f.delivered.size());
  EXPECT_EQ("after-ping", Text(t.f.delivered[0]));
  // The trailing ping is consumed without a delivery, and nothing is left.
  EXPECT_EQ(RYX_OK, ryx_NextMessage(t.f.session, 0));
  EXPECT_EQ(1u, t.f.delivered.size());
  EXPECT_FALSE(_ryx_ipqBuffered(t.f.session->link));
}

// Many small messages and a large one in a stream cut at odd places arrive
// whole and in order.
TEST(NextMessage, ReadAheadKeepsOrderAcrossSmallAndLargeMessages) {
  SyncFixture t;
  Bytes stream;
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    // One message larger than what is read ahead, read straight into itself.
    std::string v = i == 150 ? std::string(3000, 'L') : "m" + std::to_string(i);
    sent.push_back(v);
    Bytes m = LargeDataMessage("_RYX.TEST.S", v);
    stream.insert(stream.end(), m.begin(), m.end());
  }
  // Written in pieces cut at odd places (the socket holds all of it), then
  // pulled one message per call.
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(stream.size() - at, 1 + (at * 7919) % 5000);
    t.Write(Bytes(stream.begin() + at, stream.begin() + at + n));
    at += n;
  }
  for (size_t i = 0; i < sent.size() + 10 && t.f.delivered.size() < sent.size(); ++i)
    ASSERT_EQ(RYX_OK, ryx_NextMessage(t.f.session, 100));
  ASSERT_EQ(sent.size(), t.f.delivered.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i], Text(t.f.delivered[i])) << i;
  }
}

TEST(NextMessage, WaitsForTheRestOfASplitMessage) {
  // Cut inside the header, right after it, and inside the body: a wait never
  // outlasts its time-out while the rest is missing.
  for (size_t cut : {5, 8, 12}) {
    SyncFixture t;
    Bytes m = DataMessage("_RYX.TEST.C", "split");
    t.Write(Bytes(m.begin(), m.begin() + cut));
    EXPECT_EQ(RYX_OK, ryx_NextMessage(t.f.session, 0));
    EXPECT_EQ(RYX_OK, ryx_NextMessage(t.f.session, 30));
    EXPECT_TRUE(t.f.delivered.empty());
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      t.Write(Bytes(m.begin() + cut, m.end()));
    });
    EXPECT_EQ(RYX_OK, ryx_NextMessage(t.f.session, 10000));
    writer.join();
    ASSERT_EQ(1u, t.f.delivered.size()) << cut;
    EXPECT_EQ("split", Text(t.f.delivered[0]));
  }
}

TEST(NextMessage, LostDaemonDropsTheLink) {
  SyncFixture t;
  close(t.peer);
  t.peer = -1;
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_NextMessage(t.f.session, kDueMs));
  EXPECT_EQ(nullptr, t.f.session->link);
  ASSERT_FALSE(t.f.delivered.empty());
  EXPECT_EQ("_RYX.WARN.SYSTEM.RYXD.DISCONNECTED", t.f.delivered.back().subject);
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_NextMessage(t.f.session, 0));
}

TEST(NextMessage, OversizedHeaderEndsTheLink) {
  SyncFixture t;
  t.Write(Bytes{0, 0, 0, 5, 0x99, 0x55, 0xEE, 0xAA});
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_NextMessage(t.f.session, kDueMs));
  EXPECT_EQ(nullptr, t.f.session->link);
}

TEST(NextMessage, TerminationInsideTheCallbackIsCompletedOnReturn) {
  SyncFixture t;
  static int destroyed;
  static int seenInCallback;
  destroyed = 0;
  seenInCallback = -1;
  t.f.session->destroyed = &destroyed;
  ryx_ListenId id;
  ASSERT_EQ(0, ryx_ListenSubject(
                   t.f.session, &id, "_RYX.TEST.>",
                   [](ryx_Session s, const void*, const void*, ryxmsg_Type, uint32_t, const void*,
                      void*) {
                     EXPECT_EQ(0, ryx_Term(s));
                     seenInCallback = destroyed;
                   },
                   nullptr));
  t.Write(DataMessage("_RYX.TEST.END", "bye"));
  std::thread daemon = t.AnswerGracefulEnd();
  // The session ended during the call: 2 instead of 0.
  EXPECT_EQ(RYX_INVALID_SESSION, ryx_NextMessage(t.f.session, kDueMs));
  daemon.join();
  EXPECT_EQ(0, seenInCallback);
  EXPECT_EQ(1, destroyed);
  t.f.session = nullptr;
}

TEST(MessageBuffers, ChildrenKeepTheRootAlive) {
  SessionFixture f(false);
  ryxmb* root = _ryxmb_Alloc(f.session, 64);
  ASSERT_NE(nullptr, root);
  for (int i = 0; i < 64; ++i) root->data[i] = uint8_t(i);
  ryxmb* child = _ryxmb_CreateChild(root, 8, 16);
  ryxmb* grandchild = _ryxmb_CreateChild(child, 4, 4);  // re-based on the root
  ASSERT_NE(nullptr, grandchild);
  EXPECT_EQ(root, grandchild->parent);
  EXPECT_EQ(12, grandchild->data[0]);
  EXPECT_EQ(3, root->references);
  EXPECT_EQ(nullptr, _ryxmb_CreateChild(root, 60, 8));  // past the end
  _ryxmb_Release(root);
  EXPECT_EQ(8, child->data[0]);  // still readable (ASan)
  // A child that grows takes a private copy and lets go of the root.
  ASSERT_EQ(1, _ryxmb_Expand(child, 32));
  EXPECT_EQ(nullptr, child->parent);
  EXPECT_EQ(23, child->data[15]);
  EXPECT_EQ(1, _ryxmb_Expand(child, 8));  // large enough already
  _ryxmb_Release(child);
  EXPECT_EQ(15, grandchild->data[3]);
  _ryxmb_Release(grandchild);  // frees the root's memory last
}

TEST(MessageBuffers, IdleRecordsAreBounded) {
  SessionFixture f(false);
  std::vector<ryxmb*> all;
  for (int i = 0; i < RYXMB_MAX_IDLE + 100; ++i) all.push_back(_ryxmb_Alloc(f.session, 16));
  for (ryxmb* b : all) _ryxmb_Release(b);
  EXPECT_EQ(RYXMB_MAX_IDLE, f.session->idleBuffers.count);
  ryxmb* again = _ryxmb_Alloc(f.session, 16);
  EXPECT_EQ(RYXMB_MAX_IDLE - 1, f.session->idleBuffers.count);
  _ryxmb_Release(again);
}

// Released buffers leave their memory with the session: the next buffer of
// no larger a size takes it instead of allocating; a larger one gets new
// memory; blocks beyond the kept size and beyond the kept count are freed.
TEST(MessageBuffers, ReleasedMemoryServesTheNextBuffer) {
  SessionFixture f(false);
  ryxmb* first = _ryxmb_Alloc(f.session, 100);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(100u, first->length);
  EXPECT_GE(first->capacity, 100u);
  unsigned char* memory = first->data;
  _ryxmb_Release(first);
  EXPECT_EQ(1, f.session->idleBlocks.count);
  ryxmb* second = _ryxmb_Alloc(f.session, 90);  // fits the kept block
  EXPECT_EQ(memory, second->data);
  EXPECT_EQ(90u, second->length);
  EXPECT_EQ(0, f.session->idleBlocks.count);
  memset(second->data, 0xAB, second->length);
  // Growing within the block keeps it; past it the memory moves, bytes kept.
  ASSERT_EQ(1, _ryxmb_Expand(second, second->capacity));
  EXPECT_EQ(memory, second->data);
  ASSERT_EQ(1, _ryxmb_Expand(second, second->capacity + 1));
  EXPECT_EQ(0xAB, second->data[89]);
  EXPECT_GE(second->capacity, second->length);
  _ryxmb_Release(second);

  struct Case {
    uint32_t size;
    bool kept;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{RYXMB_MAX_KEPT_BLOCK, true},
                       Case{RYXMB_MAX_KEPT_BLOCK + 1, false}}) {
    SessionFixture g(false);
    ryxmb* b = _ryxmb_Alloc(g.session, c.size);
    ASSERT_NE(nullptr, b) << c.size;
    EXPECT_EQ(c.size, b->length);
    _ryxmb_Release(b);
    EXPECT_EQ(c.kept ? 1 : 0, g.session->idleBlocks.count) << c.size;
  }

  // A request larger than the last kept block frees that block.
  SessionFixture h(false);
  _ryxmb_Release(_ryxmb_Alloc(h.session, 64));
  ryxmb* big = _ryxmb_Alloc(h.session, 1000);
  EXPECT_EQ(0, h.session->idleBlocks.count);
  EXPECT_GE(big->capacity, 1000u);
  _ryxmb_Release(big);

  std::vector<ryxmb*> all;
  for (int i = 0; i < RYXMB_MAX_IDLE_BLOCKS + 10; ++i) all.push_back(_ryxmb_Alloc(h.session, 32));
  for (ryxmb* b : all) _ryxmb_Release(b);
  EXPECT_EQ(RYXMB_MAX_IDLE_BLOCKS, h.session->idleBlocks.count);
}

// A child's memory stays the root's: releasing the child keeps no block,
// the root's release does.
TEST(MessageBuffers, OnlyARootGivesBackItsMemory) {
  SessionFixture f(false);
  ryxmb* root = _ryxmb_Alloc(f.session, 64);
  ryxmb* child = _ryxmb_CreateChild(root, 8, 16);
  EXPECT_EQ(0u, child->capacity);
  _ryxmb_Release(child);
  EXPECT_EQ(0, f.session->idleBlocks.count);
  _ryxmb_Release(root);
  EXPECT_EQ(1, f.session->idleBlocks.count);
}

// A hook that ends the session (ryx_Term, or ryx_TermComplete) from inside
// the send that runs it is the last hook run, the send returns an error and the session is
// freed when the send returns. A before-session-end or session-end hook
// that asks for the end again does not start it again: every such hook
// runs once and the session is freed once.
TEST(Hooks, AHookMayEndTheSession) {
  struct Case {
    const char* name;
    ryx_Error (*add)(ryx_Session, ryx_Hook*, ryx_HookCallback, void*);
    bool send;  // raised by a send, else by the end itself
    int laterHookRuns;
    ryx_Error (*end)(ryx_Session);  // what the first hook calls
  } cases[] = {{"before send", ryx_AddBeforeSendHook, true, 0, ryx_Term},
               {"before send, ending with ryx_TermComplete", ryx_AddBeforeSendHook, true, 0, ryx_TermComplete},
               {"before session end", ryx_AddBeforeSessionEndHook, false, 1, ryx_Term},
               {"session end", ryx_AddSessionEndHook, false, 1, ryx_Term}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q3test::ScopedLimits quick(q3test::WriteLimits(200, 200));
    SyncFixture t;
    shutdown(t.peer, SHUT_WR);  // the graceful end finds the daemon gone
    ryx_Session s = t.f.session;
    t.f.session = nullptr;  // ended by the test
    struct Seen {
      int first = 0, later = 0, freed = 0;
      ryx_Error (*end)(ryx_Session) = nullptr;
    } seen;
    seen.end = c.end;
    ryx_Hook h1, h2, h3;
    ASSERT_EQ(0, c.add(s, &h1,
                              [](ryx_Session x, ryxmb*, void* v, ryx_Hook) {
                                ++static_cast<Seen*>(v)->first;
                                EXPECT_EQ(0, static_cast<Seen*>(v)->end(x));
                                return 0;
                              },
                              &seen));
    ASSERT_EQ(0, c.add(s, &h2,
                              [](ryx_Session, ryxmb*, void* v, ryx_Hook) {
                                ++static_cast<Seen*>(v)->later;
                                return 0;
                              },
                              &seen));
    ASSERT_EQ(0, ryx_AddSessionEndHook(s, &h3,
                                       [](ryx_Session, ryxmb*, void* v, ryx_Hook) {
                                         ++static_cast<Seen*>(v)->freed;
                                         return 0;
                                       },
                                       &seen));
    if (c.send)
      EXPECT_NE(0, ryx_Send(s, "some.subject", RYXMSG_TYPE_STRING, 0, "x"));
    else
      EXPECT_EQ(0, ryx_Term(s));
    EXPECT_EQ(1, seen.first);
    EXPECT_EQ(c.laterHookRuns, seen.later);
    EXPECT_EQ(1, seen.freed);
  }
}

// A listener that ends its session with ryx_TermSession leaves the record to
// the application, wherever the listener ran: the dispatcher of a
// descriptor, a timer, ryx_NextMessage or the application's own send.
// The record stays usable until the application's ryx_TermComplete, which
// runs the session-end hooks, once.
TEST(TermSession, AListenerEndingItsSessionLeavesTheRecordToTheApplication) {
  enum Where { kDescriptor, kTimer, kNextMessage, kSend };
  const char* names[] = {"descriptor dispatch", "timer", "ryx_NextMessage", "ryx_SendWithinSession"};
  struct Seen {
    int ended = 0;
    int endHooks = 0;
  };
  auto endIt = [](ryx_Session s, const void*, const void*, ryxmsg_Type, uint32_t, const void*,
                  void* c) {
    ++static_cast<Seen*>(c)->ended;
    EXPECT_EQ(0, ryx_TermSession(s));
  };
  auto raise = [](ryx_Session s, void*, int, void*) {
    ryx_SendWithinSession(s, "_RYX.TEST.END", nullptr, RYXMSG_TYPE_STRING, 0, "bye");
  };
  for (Where where : {kDescriptor, kTimer, kNextMessage, kSend}) {
    SCOPED_TRACE(names[where]);
    SyncFixture sync;
    SessionFixture evm(true);
    SessionFixture& f = where == kNextMessage ? sync.f : evm;
    ryx_Session s = f.session;
    Seen seen;
    ryx_ListenId id;
    ryx_Hook h;
    ASSERT_EQ(0, ryx_ListenSubject(s, &id, "_RYX.TEST.>", endIt, &seen));
    ASSERT_EQ(0, ryx_AddSessionEndHook(
                     s, &h,
                     [](ryx_Session, ryxmb*, void* c, ryx_Hook) {
                       ++static_cast<Seen*>(c)->endHooks;
                       return 0;
                     },
                     &seen));
    int fds[2] = {-1, -1};
    void* ev = nullptr;
    switch (where) {
      case kDescriptor:
        ASSERT_EQ(0, pipe(fds));
        ASSERT_EQ(1, write(fds[1], "x", 1));
        ASSERT_EQ(0, ryxevm_AddIo(s, &ev, fds[0], 1, raise, nullptr));
        EXPECT_TRUE(f.loop.RunUntil([&] { return seen.ended > 0; }));
        break;
      case kTimer:
        ASSERT_EQ(0, ryxevm_AddTimer(s, &ev, 0, raise, nullptr));
        EXPECT_TRUE(f.loop.RunUntil([&] { return seen.ended > 0; }));
        break;
      case kNextMessage: {
        sync.Write(DataMessage("_RYX.TEST.END", "bye"));
        std::thread daemon = sync.AnswerGracefulEnd();
        EXPECT_EQ(RYX_INVALID_SESSION, ryx_NextMessage(s, kDueMs));
        daemon.join();
        break;
      }
      case kSend:
        EXPECT_EQ(RYX_INVALID_SESSION,
                  ryx_SendWithinSession(s, "_RYX.TEST.END", nullptr, RYXMSG_TYPE_STRING, 0, "bye"));
        break;
    }
    EXPECT_EQ(1, seen.ended);
    // Still allocated and ended: the record reads, the session refuses.
    EXPECT_EQ(1, s->terminated);
    EXPECT_NE(nullptr, _ryx_SessionName(s));
    EXPECT_EQ(RYX_INVALID_SESSION, ryx_TermSession(s));
    EXPECT_EQ(0, seen.endHooks);
    EXPECT_EQ(0, ryx_TermComplete(s));
    EXPECT_EQ(1, seen.endHooks);
    f.session = nullptr;
    if (fds[0] >= 0) {
      close(fds[0]);
      close(fds[1]);
    }
  }
}

}  // namespace
