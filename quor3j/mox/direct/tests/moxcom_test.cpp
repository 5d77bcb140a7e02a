// A link in this process against moxcom_peer in another: negotiation,
// delivery, coalescing, the synchronous exchange, the queue limit and the
// failures a peer can cause.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxCom_int.h"
#include "mox/session/MoxSocket.h"
#include "moxcom_kit.h"

using namespace moxcomtest;

namespace {

// A socket link whose transport counts writes and can run a hook while a
// synchronous wait blocks.
class CountingLink : public MoxComSocket {
 public:
  using MoxComSocket::MoxComSocket;
  int writes = 0;
  std::function<void()> duringBlock;
  int DepWrite(const char* buf, unsigned len, MoxComIOError* err) override {
    ++writes;
    return MoxComSocket::DepWrite(buf, len, err);
  }
  bool DepProcessBlock() override {
    if (duringBlock) {
      auto hook = std::move(duringBlock);
      duringBlock = nullptr;
      hook();
    }
    return MoxComSocket::DepProcessBlock();
  }
};

class LinkTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ResetLinkSettings();
    unsetenv("CIPROTOCOL");
    session = std::make_unique<MoxSession>();
  }
  void TearDown() override {
    delete link;
    link = nullptr;
    peer.child.Stop();
    session.reset();
    ResetLinkSettings();
  }
  bool tcp() const { return GetParam(); }

  // Starts the accepting peer and connects a link of this process to it.
  bool Connect(const char* peerProtocol = nullptr, const std::vector<std::string>& extra = {}) {
    if (!peer.Start("accept", tcp(), tcp() ? 0 : UniqueLocalPort(), peerProtocol, extra)) return false;
    link = new CountingLink(session.get(), tcp());
    owner.link = link;
    return link->ConnectToServer(&owner, tcp() ? "127.0.0.1" : nullptr, peer.port);
  }
  bool Send(const std::string& text) {
    return link->InternalSend(text.data(), static_cast<unsigned>(text.size()), MOXCOM_MSG, nullptr, nullptr);
  }
  // Sends a command and waits for the next message.
  std::string Ask(const std::string& command) {
    size_t before = owner.got.size();
    if (!Send(command)) return "<send failed>";
    if (!RunUntil(session.get(), [&] { return owner.got.size() > before; })) return "<no answer>";
    return owner.got[before];
  }

  std::unique_ptr<MoxSession> session;
  PeerProcess peer;
  RecordingOwner owner;
  CountingLink* link = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Transports, LinkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "local"; });

TEST_P(LinkTest, DefaultNegotiationIsMinor4WithBothDescriptions) {
  ASSERT_TRUE(Connect()) << (owner.errors.empty() ? "" : owner.errors[0].second);
  EXPECT_EQ(1, owner.connects);
  EXPECT_EQ(1u, link->GetMajorVersion());
  EXPECT_EQ(4u, link->GetMinorVersion());
  EXPECT_EQ("1 4", Ask("!version"));
  // Each side holds the other's description.
  EXPECT_EQ(static_cast<uint32_t>(peer.pid), link->peerApp.pid);
  std::string theirs = Ask("!peerapp");
  EXPECT_EQ(0u, theirs.find("pid=" + std::to_string(getpid()) + " "));
  ASSERT_NE(nullptr, session->GetApp()->hostName);
  EXPECT_NE(std::string::npos, theirs.find(std::string("host=") + session->GetApp()->hostName));
}

TEST_P(LinkTest, CiprotocolPicksTheMinorVersion) {
  struct Case {
    const char* mine;
    const char* theirs;
    uint32_t minor;
  } cases[] = {{"1", nullptr, 1}, {nullptr, "1", 1}, {"2", "3", 1}, {"3", "2", 1}, {"2", "2", 4}, {"3", "3", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mine ? c.mine : "-") + "/" + (c.theirs ? c.theirs : "-"));
    ResetLinkSettings();
    if (c.mine) setenv("CIPROTOCOL", c.mine, 1);
    bool ok = Connect(c.theirs);
    unsetenv("CIPROTOCOL");
    ASSERT_TRUE(ok);
    EXPECT_EQ(c.minor, link->GetMinorVersion());
    EXPECT_EQ("1 " + std::to_string(c.minor), Ask("!version"));
    // The frames of either header form carry messages both ways.
    EXPECT_EQ("hello", Ask("hello"));
    EXPECT_EQ(c.minor >= 3, link->peerApp.pid == static_cast<uint32_t>(peer.pid));
    delete link;
    link = nullptr;
    peer.child.Stop();
  }
}

TEST_P(LinkTest, BodiesOfEverySizeComeBackWhole) {
  ASSERT_TRUE(Connect());
  std::vector<std::string> sent;
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{32768}, size_t{100000}, size_t{1} << 20}) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    sent.push_back(body);
    ASSERT_TRUE(Send(body));
  }
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.got.size() == sent.size(); }));
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(owner.got[i] == sent[i]) << "message " << i;
  // Bursts from the peer, larger than one read, in order.
  size_t before = owner.got.size();
  ASSERT_TRUE(Send("!send 100 8192"));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.got.size() == before + 100; }));
  for (unsigned k = 0; k < 100; ++k) {
    const std::string& m = owner.got[before + k];
    ASSERT_EQ(8192u, m.size());
    EXPECT_EQ(static_cast<char>(k), m[0]);
    EXPECT_EQ(static_cast<char>(k + 8191), m[8191]);
  }
  EXPECT_TRUE(owner.errors.empty());
}

TEST_P(LinkTest, SmallSendsInOneLoopPassAreCoalesced) {
  ASSERT_TRUE(Connect());
  const int count = 1000;
  int writesBefore = link->writes;
  RunInLoop(session.get(), [&] {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(Send("m" + std::to_string(i)));
    // Nothing is written before the pass ends.
    EXPECT_EQ(writesBefore, link->writes);
  });
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.got.size() == count; }));
  EXPECT_LE(link->writes - writesBefore, 2);
  for (int i = 0; i < count; ++i) ASSERT_EQ("m" + std::to_string(i), owner.got[i]);
  // Outside a loop a send goes out at once.
  int writes = link->writes;
  ASSERT_TRUE(Send("now"));
  EXPECT_EQ(writes + 1, link->writes);
}

TEST_P(LinkTest, SyncReplyTruncationAndHeldDelivery) {
  ASSERT_TRUE(Connect());
  char reply[64];
  unsigned replyLen = sizeof reply;
  ASSERT_TRUE(link->InternalSend("ping", 4, MOXCOM_SYNC_REQUEST, reply, &replyLen));
  EXPECT_EQ("ping", std::string(reply, replyLen));

  // A longer reply is cut to the caller's buffer.
  ASSERT_EQ("ok", Ask("!bigreply 1000"));
  replyLen = 10;
  ASSERT_TRUE(link->InternalSend("q", 1, MOXCOM_SYNC_REQUEST, reply, &replyLen));
  EXPECT_EQ(10u, replyLen);
  EXPECT_EQ(std::string(10, 'r'), std::string(reply, replyLen));
  ASSERT_EQ("ok", Ask("!bigreply 0"));

  // A message that arrives during the wait is held and delivered about a
  // millisecond after it, from the loop.
  ASSERT_EQ("ok", Ask("!early early-bird"));
  size_t before = owner.got.size();
  replyLen = sizeof reply;
  ASSERT_TRUE(link->InternalSend("s", 1, MOXCOM_SYNC_REQUEST, reply, &replyLen));
  EXPECT_EQ("s", std::string(reply, replyLen));
  EXPECT_EQ(before, owner.got.size());
  EXPECT_EQ(1, link->GetNumInQueued());
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.got.size() > before; }));
  EXPECT_EQ("early-bird", owner.got[before]);
  EXPECT_EQ(0, owner.handles[before]);

  // The peer's synchronous request reaches the owner with handle 2.
  owner.onReceive = [&](char* data, unsigned len, void* handle) {
    if (reinterpret_cast<intptr_t>(handle) == 2)
      link->InternalSend(data, len, MOXCOM_SYNC_REPLY, nullptr, nullptr);
  };
  before = owner.got.size();
  ASSERT_TRUE(Send("!sync question"));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.got.size() >= before + 2; }));
  owner.onReceive = nullptr;
  EXPECT_EQ("question", owner.got[before]);
  EXPECT_EQ(2, owner.handles[before]);
  EXPECT_EQ("reply:question", owner.got[before + 1]);
  EXPECT_TRUE(owner.errors.empty());
}

// A peer that streams whole frames instead of answering a synchronous
// request (64 MiB of them, 64 times the bound set here): the wait holds no
// more of them than its bound while the peer is held back, it ends at its
// time limit ("Reply timed out"), and every frame is delivered in order
// after it; the late reply is dropped.
TEST_P(LinkTest, AWaitHoldsBoundedWholeFramesAndDeliversThemAfter) {
  ASSERT_TRUE(Connect());
  const size_t kBound = 1u << 20;
  const unsigned kFrames = 1024, kSize = 64 * 1024;
  MoxCom::maxWaitHeldBytes = kBound;
  // The peer has the whole default limit to fill the bound; once the wait
  // holds it, what is left of the wait is short: the peer goes on sending
  // meanwhile, and the wait reads none of it.
  static int waitsFull;
  waitsFull = 0;
  moxcom_SetWaitFullForTest([](MoxCom*) {
    ++waitsFull;
    MoxCom::syncWaitMs = 300;
  });
  ASSERT_EQ("ok", Ask("!flood " + std::to_string(kFrames) + " " + std::to_string(kSize)));
  size_t before = owner.got.size();
  char reply[16];
  unsigned replyLen = sizeof reply;
  EXPECT_FALSE(link->InternalSend("q", 1, MOXCOM_SYNC_REQUEST, reply, &replyLen));
  EXPECT_EQ(1, waitsFull);
  EXPECT_EQ(0u, replyLen);
  ASSERT_EQ(1u, owner.errors.size());
  EXPECT_EQ("Reply timed out", owner.errors[0].second);
  EXPECT_EQ(before, owner.got.size());
  uint64_t held = link->InboundHeldBytes();
  std::printf("held by the wait: %llu bytes\n", static_cast<unsigned long long>(held));
  EXPECT_GE(held, kBound);
  EXPECT_LE(held, kBound + kSize + sizeof(_MoxComMsg));

  // Then the frames, in order, and nothing of the late reply.
  unsigned frames = 0, wrong = 0;
  uint64_t most = 0;
  owner.onReceive = [&](char* data, unsigned len, void*) {
    most = std::max(most, link->InboundHeldBytes());
    bool right = len == kSize;
    for (unsigned i = 0; right && i < len; i += 4093) right = data[i] == static_cast<char>(frames + i);
    if (!right) ++wrong;
    ++frames;
    owner.got.clear();
  };
  ASSERT_TRUE(RunUntil(session.get(), [&] { return frames >= kFrames; }, 60000));
  owner.onReceive = nullptr;
  EXPECT_EQ(kFrames, frames);
  EXPECT_EQ(0u, wrong);
  EXPECT_LE(most, kBound + kSize + sizeof(_MoxComMsg));
  EXPECT_EQ("count 0", Ask("!count"));
  EXPECT_EQ(1u, owner.errors.size());
}

TEST_P(LinkTest, SecondSyncAndWrongTypeAreRefused) {
  ASSERT_TRUE(Connect());
  // The peer stops a while before it answers, so the request's wait blocks
  // (on a busy machine an echo could come before the wait begins).
  ASSERT_EQ("slept", Ask("!sleep 300"));
  bool nested = true;
  link->duringBlock = [&] {
    char r[8];
    unsigned n = sizeof r;
    nested = link->InternalSend("again", 5, MOXCOM_SYNC_REQUEST, r, &n);
  };
  char reply[16];
  unsigned replyLen = sizeof reply;
  ASSERT_TRUE(link->InternalSend("first", 5, MOXCOM_SYNC_REQUEST, reply, &replyLen));
  EXPECT_FALSE(nested);
  EXPECT_EQ("first", std::string(reply, replyLen));

  // A request of another type is refused with the text; the process goes on.
  FILE* capture = std::tmpfile();
  FILE* saved = MoxOutput.err;
  MoxOutput.err = capture;
  replyLen = sizeof reply;
  bool sent = link->InternalSend("x", 1, MOXCOM_MSG, reply, &replyLen);
  MoxOutput.err = saved;
  EXPECT_FALSE(sent);
  EXPECT_EQ(0u, replyLen);
  std::rewind(capture);
  char text[128] = {0};
  size_t n = std::fread(text, 1, sizeof text - 1, capture);
  std::fclose(capture);
  EXPECT_EQ("Bad msg type for sync operation\n", std::string(text, n));
  EXPECT_EQ("still here", Ask("still here"));
}

TEST_P(LinkTest, QueueLimitOfThree) {
  ASSERT_TRUE(Connect());
  link->outLimit = 3;
  ASSERT_EQ("slept", Ask("!sleep 400"));
  // The peer reads nothing now: a large message fills the out buffer and
  // the socket, and its rest waits in the queue.
  std::string big(4 << 20, 'b');
  RunInLoop(session.get(), [&] {
    ASSERT_TRUE(Send(big));
    EXPECT_EQ(1, link->GetNumOutQueued());
    EXPECT_TRUE(Send("second"));
    EXPECT_TRUE(owner.errors.empty());
    EXPECT_TRUE(Send("third"));
    ASSERT_EQ(1u, owner.errors.size());
    EXPECT_EQ(5, owner.errors[0].first);
    EXPECT_EQ("Link queue full", owner.errors[0].second);
    EXPECT_EQ(3, link->GetNumOutQueued());
    EXPECT_FALSE(Send("fourth"));
    EXPECT_EQ(3, link->GetNumOutQueued());
    // A synchronous request goes past the limit.
    char reply[8];
    unsigned replyLen = sizeof reply;
    EXPECT_TRUE(link->InternalSend("sync", 4, MOXCOM_SYNC_REQUEST, reply, &replyLen));
    EXPECT_EQ("sync", std::string(reply, replyLen));
  });
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.got.size() >= 4; }));
  EXPECT_TRUE(owner.got[1] == big);
  EXPECT_EQ("second", owner.got[2]);
  EXPECT_EQ("third", owner.got[3]);
  RunFor(session.get(), 50);
  EXPECT_EQ(4u, owner.got.size());
}

TEST_P(LinkTest, FlushOutQueueWaitsForTheQueueToDrain) {
  ASSERT_TRUE(Connect());
  ASSERT_EQ("slept", Ask("!sleep 200"));
  std::string big(3 << 20, 'f');
  RunInLoop(session.get(), [&] {
    ASSERT_TRUE(Send(big));
    ASSERT_TRUE(Send("tail"));
    link->FlushOutQueue(true);
    EXPECT_EQ(0, link->GetNumOutQueued());
    EXPECT_EQ(0u, link->outUsed);
  });
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.got.size() == 3; }));
  EXPECT_EQ("tail", owner.got[2]);
  EXPECT_TRUE(owner.errors.empty());
}

TEST_P(LinkTest, FlushOutQueueGivesUpAtItsLimit) {
  ASSERT_TRUE(Connect());
  MoxCom::syncWaitMs = 150;
  ASSERT_EQ("slept", Ask("!sleep 1500"));
  std::string big(8 << 20, 'g');
  RunInLoop(session.get(), [&] {
    ASSERT_TRUE(Send(big));
    link->FlushOutQueue(true);
  });
  // The flush gave up at its limit: one that waited for the sleeping peer
  // would have written it all and reported nothing.
  ASSERT_EQ(1u, owner.errors.size());
  EXPECT_EQ(10, owner.errors[0].first);
  EXPECT_EQ("Reply timed out", owner.errors[0].second);
}

TEST_P(LinkTest, KilledPeerIsReportedLostOnce) {
  ASSERT_TRUE(Connect());
  ASSERT_EQ("x", Ask("x"));
  peer.child.Stop();
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.Count(2) > 0; }));
  EXPECT_FALSE(Send("after"));
  RunFor(session.get(), 100);
  ASSERT_EQ(1u, owner.errors.size());
  EXPECT_EQ(2, owner.errors[0].first);
  EXPECT_EQ("Connection lost", owner.errors[0].second);
  char reply[8];
  unsigned replyLen = sizeof reply;
  EXPECT_FALSE(link->InternalSend("s", 1, MOXCOM_SYNC_REQUEST, reply, &replyLen));
  EXPECT_EQ(0u, replyLen);
}

TEST_P(LinkTest, LostDuringSyncIsReportedAfterTheWait) {
  ASSERT_TRUE(Connect());
  ASSERT_EQ("ok", Ask("!noreply"));
  // The owner hears of the loss only once the wait is over.
  link->duringBlock = [&] {
    peer.child.Stop();
    EXPECT_TRUE(owner.errors.empty());
  };
  char reply[8];
  unsigned replyLen = sizeof reply;
  EXPECT_FALSE(link->InternalSend("s", 1, MOXCOM_SYNC_REQUEST, reply, &replyLen));
  EXPECT_EQ(0u, replyLen);
  ASSERT_EQ(1u, owner.errors.size());
  EXPECT_EQ(2, owner.errors[0].first);
}

TEST_P(LinkTest, SilentPeerTimesOutAndItsLateReplyIsDropped) {
  ASSERT_TRUE(Connect());
  MoxCom::syncWaitMs = 150;
  ASSERT_EQ("slept", Ask("!sleep 500"));
  char reply[16];
  unsigned replyLen = sizeof reply;
  int64_t start = NowMs();
  EXPECT_FALSE(link->InternalSend("one", 3, MOXCOM_SYNC_REQUEST, reply, &replyLen));
  int64_t took = NowMs() - start;
  EXPECT_GE(took, 140);
  // No reply and the time-out reported: a wait for the sleeping peer would
  // have returned its answer.
  EXPECT_EQ(0u, replyLen);
  ASSERT_EQ(1u, owner.errors.size());
  EXPECT_EQ(10, owner.errors[0].first);
  EXPECT_EQ("Reply timed out", owner.errors[0].second);

  // The answer to "one" comes late; the next exchange gets its own.
  MoxCom::syncWaitMs = 5000;
  replyLen = sizeof reply;
  ASSERT_TRUE(link->InternalSend("two", 3, MOXCOM_SYNC_REQUEST, reply, &replyLen));
  EXPECT_EQ("two", std::string(reply, replyLen));
  RunFor(session.get(), 50);
  EXPECT_TRUE(owner.got.size() == 1 && owner.got[0] == "slept");
}

// Requests answered later: each reply goes to its own callback in the
// order sent, an exchange started while they are owed gets its own reply,
// and a request whose limit passes gets a null reply (its late answer is
// dropped).
TEST_P(LinkTest, RequestsAnsweredLaterKeepTheirOrder) {
  ASSERT_TRUE(Connect());
  static std::vector<std::string>* answers;
  std::vector<std::string> got;
  answers = &got;
  auto keep = [](void*, const char* reply, unsigned len) {
    answers->push_back(reply ? std::string(reply, len) : std::string("(none)"));
  };
  RunInLoop(session.get(), [&] {
    ASSERT_TRUE(link->QueueRequest("a", 1, keep, nullptr));
    ASSERT_TRUE(link->QueueRequest("b", 1, keep, nullptr));
    char reply[16];
    unsigned replyLen = sizeof reply;
    ASSERT_TRUE(link->InternalSend("c", 1, MOXCOM_SYNC_REQUEST, reply, &replyLen));
    EXPECT_EQ("c", std::string(reply, replyLen));
  });
  ASSERT_TRUE(RunUntil(session.get(), [&] { return got.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), got);
  EXPECT_TRUE(owner.got.empty());

  MoxCom::syncWaitMs = 150;
  ASSERT_EQ("slept", Ask("!sleep 400"));
  ASSERT_TRUE(link->QueueRequest("late", 4, keep, nullptr));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return got.size() == 3; }));
  EXPECT_EQ("(none)", got[2]);
  MoxCom::syncWaitMs = 5000;
  char reply[16];
  unsigned replyLen = sizeof reply;
  ASSERT_TRUE(link->InternalSend("next", 4, MOXCOM_SYNC_REQUEST, reply, &replyLen));
  EXPECT_EQ("next", std::string(reply, replyLen));
  RunFor(session.get(), 50);
  EXPECT_EQ(3u, got.size());
  EXPECT_TRUE(owner.got.size() == 1 && owner.got[0] == "slept");
  answers = nullptr;
}

TEST_P(LinkTest, FrameOverTheCapBreaksTheLink) {
  ASSERT_TRUE(Connect());
  MoxCom::maxFrameLen = 1000;
  ASSERT_EQ(std::string(1000, '\0').size(), Ask("!send 1 1000").size());
  ASSERT_TRUE(Send("!send 1 1001"));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.Count(2) > 0; }));
  ASSERT_EQ(2u, owner.errors.size());
  EXPECT_EQ(10, owner.errors[0].first);
  EXPECT_EQ("Frame too long", owner.errors[0].second);
  EXPECT_EQ(2, owner.errors[1].first);
  EXPECT_FALSE(link->IsConnected());
  EXPECT_EQ(1u, owner.got.size());
}

TEST_P(LinkTest, LargestMessageIsRefusedAtQueueing) {
  ASSERT_TRUE(Connect());
  link->maxMsgLen = 100;
  EXPECT_FALSE(Send(std::string(101, 'x')));
  EXPECT_TRUE(Send(std::string(100, 'x')));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.got.size() == 1; }));
  EXPECT_EQ(100u, owner.got[0].size());
}

TEST_P(LinkTest, AcceptingSideInThisProcess) {
  // A listening link here; the peer connects and echoes.
  AcceptingOwner server;
  MoxComSocket listener(session.get(), tcp());
  int port = tcp() ? 0 : UniqueLocalPort();
  ASSERT_TRUE(listener.RegisterServer(&server, port));
  if (tcp()) {
    EXPECT_EQ(0u, std::string(listener.GetDescription()).find("TCP socket ("));
    port = ListeningPort(listener);
  } else {
    EXPECT_EQ("Local socket (/tmp/mox" + std::to_string(port) + ")", std::string(listener.GetDescription()));
  }
  ASSERT_TRUE(peer.Start("connect", tcp(), port));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return server.client.connects == 1; }));
  MoxCom* accepted = server.client.link;
  ASSERT_NE(nullptr, accepted);
  EXPECT_EQ(4u, accepted->GetMinorVersion());
  EXPECT_EQ(static_cast<uint32_t>(peer.pid), accepted->peerApp.pid);
  ASSERT_TRUE(accepted->InternalSend("!version", 8, MOXCOM_MSG, nullptr, nullptr));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return server.client.got.size() == 1; }));
  EXPECT_EQ("1 4", server.client.got[0]);
  delete accepted;
  EXPECT_EQ(1, server.client.closes);
  // The peer sees the link go and ends by itself.
  EXPECT_EQ(0, peer.child.Wait());
}

}  // namespace

namespace {

// The header forms on their own: what each needs, writes and reads.
TEST(LinkHeaders, FormsByVersion) {
  MoxSession session;
  MoxComSocket link(&session, false);
  char buf[64];
  unsigned len = 0;
  MoxComMsgType type = MOXCOM_MSG;

  // Before negotiation and with minor version 1: 44 bytes.
  for (uint32_t minor : {0u, 1u}) {
    link.minor = minor;
    EXPECT_EQ(0, link.DepPutHeader(buf, 43, 3, MOXCOM_MSG));
    ASSERT_EQ(44, link.DepPutHeader(buf, 44, 3, MOXCOM_SYNC_REQUEST));
    EXPECT_EQ(U32(31) + U32(31) + Bytes({0, 0, 0, 0, 0, 1, 0, 1}) + U32(3) + U32(1) + std::string(20, '\0'),
              std::string(buf, 44));
    EXPECT_EQ(0, link.DepGetHeader(buf, 43, &len, &type));
    ASSERT_EQ(44, link.DepGetHeader(buf, 44, &len, &type));
    EXPECT_EQ(3u, len);
    EXPECT_EQ(MOXCOM_SYNC_REQUEST, type);
    // A control header is recognised from its first 16 bytes.
    std::string control = U32(9) + Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    EXPECT_EQ(0, link.DepGetHeader(control.data(), 15, &len, &type));
    ASSERT_EQ(16, link.DepGetHeader(control.data(), 16, &len, &type));
    EXPECT_EQ(9u, len);
    EXPECT_EQ(MOXCOM_CONTROL, type);
  }
  // Minor versions 3 and higher (and any other major version): 5 bytes.
  for (auto [major, minor] : {std::pair{1u, 3u}, std::pair{1u, 4u}, std::pair{1u, 5u}, std::pair{2u, 1u}}) {
    link.major = major;
    link.minor = minor;
    EXPECT_EQ(0, link.DepPutHeader(buf, 4, 3, MOXCOM_MSG));
    ASSERT_EQ(5, link.DepPutHeader(buf, 5, 0x01020304, MOXCOM_SYNC_REPLY));
    EXPECT_EQ(Bytes({1, 2, 3, 4, 2}), std::string(buf, 5));
    EXPECT_EQ(0, link.DepGetHeader(buf, 4, &len, &type));
    ASSERT_EQ(5, link.DepGetHeader(buf, 5, &len, &type));
    EXPECT_EQ(0x01020304u, len);
    EXPECT_EQ(MOXCOM_SYNC_REPLY, type);
  }
}

TEST(LinkHeaders, NothingMovesBeforeTheHandshake) {
  MoxSession session;
  RecordingOwner owner;
  MoxComSocket link(&session, true);
  link.owner = &owner;
  EXPECT_FALSE(link.IsConnected());
  EXPECT_FALSE(link.InternalSend("x", 1, MOXCOM_MSG, nullptr, nullptr));
  EXPECT_EQ(0, link.GetNumOutQueued());
  EXPECT_EQ(1u, link.GetMajorVersion());
  EXPECT_EQ(0u, link.GetMinorVersion());
  EXPECT_EQ(0u, link.GetPeerApp()->pid);
  EXPECT_EQ(nullptr, link.GetPeerApp()->hostName);
}

}  // namespace

namespace {

// A listener whose accept fails for want of descriptors reports it once and
// rests for a moment instead of failing again at every loop pass; then it
// listens again. (The failed accept is handed over as the socket reports
// one: no socket, and the reason in the listening socket.)
TEST(LinkListen, AcceptFailureRestsTheListener) {
  ResetLinkSettings();
  MoxComSocket::acceptPauseMs = 150;
  MoxSession session;
  struct Server : RecordingOwner {
    RecordingOwner client;
    MoxComOwner* NewClientFromCom(MoxCom* l) override {
      client.link = l;
      return &client;
    }
  } server;
  MoxComSocket listener(&session, false);
  int port = UniqueLocalPort();
  ASSERT_TRUE(listener.RegisterServer(&server, port));
  ASSERT_EQ(1, listener.socket->ioIds.NumItems());

  listener.socket->SetError(MOX_SOCK_ACCEPT_FAILED, 0);
  listener.socket->errorNo = EMFILE;
  MoxComSocket::AcceptCallback(&listener, nullptr, listener.socket);
  ASSERT_EQ(1u, server.errors.size());
  EXPECT_EQ(9, server.errors[0].first);
  EXPECT_NE(std::string::npos, server.errors[0].second.find("Accept failed")) << server.errors[0].second;
  EXPECT_EQ(0, listener.socket->ioIds.NumItems());

  // A peer that comes during the rest waits in the backlog, and is taken
  // once the listener listens again.
  int fd = RawConnect(false, port);
  ASSERT_GE(fd, 0);
  RunFor(&session, 50);
  EXPECT_EQ(0, listener.socket->ioIds.NumItems());
  RunFor(&session, 250);
  EXPECT_EQ(1, listener.socket->ioIds.NumItems());
  std::string got;
  ASSERT_TRUE(RawRead(fd, &got, 12, 20000));
  EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x0D}), got);
  EXPECT_EQ(1u, server.errors.size());

  // Another kind of failure does not rest the listener.
  listener.socket->errorNo = ECONNABORTED;
  MoxComSocket::AcceptCallback(&listener, nullptr, listener.socket);
  EXPECT_EQ(2u, server.errors.size());
  EXPECT_EQ(1, listener.socket->ioIds.NumItems());
  close(fd);
  RunFor(&session, 20);
  ResetLinkSettings();
}

}  // namespace
