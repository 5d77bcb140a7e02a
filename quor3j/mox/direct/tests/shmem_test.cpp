// The shared-memory link: the queue functions on a segment image, and a link
// in this process against moxcom_peer in another over real System V
// segments.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxComShmem.h"
#include "moxcom_kit.h"

using namespace moxcomtest;

namespace {

std::unique_ptr<_Queue> FreshQueue() {
  std::unique_ptr<_Queue> q(new _Queue);
  queue_init(q.get(), 7);
  return q;
}

TEST(ShmQueue, LayoutAndHeader) {
  auto q = FreshQueue();
  const char* base = reinterpret_cast<const char*>(q.get());
  int32_t w[9];
  std::memcpy(w, base, sizeof w);
  EXPECT_EQ(0x0295317A, w[0]);
  EXPECT_EQ(20480, w[1]);
  EXPECT_EQ(0, w[2]);
  EXPECT_EQ(7, w[7]);
  EXPECT_EQ(0, w[8]);
  EXPECT_EQ(36, offsetof(_Queue, data));
}

TEST(ShmQueue, MessagesGoAroundTheRingWithMarkerAndLength) {
  auto q = FreshQueue();
  // Start near the end of the ring so that a message wraps.
  q->put = q->take = 20470;
  std::string msg = "0123456789abcdef";
  ASSERT_EQ(16, queue_put(q.get(), msg.data(), 16));
  EXPECT_EQ(1, q->count);
  EXPECT_EQ((20470 + 20) % 20480, q->put);
  // Marker 0xBAAD and the length, host order, then the bytes.
  unsigned char* d = reinterpret_cast<unsigned char*>(q->data);
  EXPECT_EQ(0xAD, d[20470]);
  EXPECT_EQ(0xBA, d[20471]);
  EXPECT_EQ(16, d[20472]);
  EXPECT_EQ(0, d[20473]);
  EXPECT_EQ(16, queue_get_next_message_length(q.get(), 1));
  EXPECT_EQ(1, queue_get_next_message_length(q.get(), 2));
  char buf[64];
  ASSERT_EQ(16, queue_take(q.get(), buf, sizeof buf));
  EXPECT_EQ(msg, std::string(buf, 16));
  EXPECT_EQ(q->put, q->take);
  EXPECT_EQ(0, q->count);
  EXPECT_EQ(-3, queue_take(q.get(), buf, sizeof buf));
  EXPECT_EQ(-3, queue_get_next_message_length(q.get(), 2));
}

TEST(ShmQueue, ShortBufferSkipsTheRest) {
  auto q = FreshQueue();
  ASSERT_EQ(10, queue_put(q.get(), "abcdefghij", 10));
  ASSERT_EQ(3, queue_put(q.get(), "xyz", 3));
  char buf[4] = {0};
  EXPECT_EQ(10, queue_take(q.get(), buf, 4));
  EXPECT_EQ("abcd", std::string(buf, 4));
  EXPECT_EQ(3, queue_take(q.get(), buf, 4));
  EXPECT_EQ("xyz", std::string(buf, 3));
}

TEST(ShmQueue, FullAndTooLong) {
  auto q = FreshQueue();
  std::string big(20471, 'b');
  // The largest message fits an empty queue.
  ASSERT_EQ(20471, queue_put(q.get(), big.data(), 20471));
  EXPECT_EQ(-2, queue_put(q.get(), "x", 1));
  char* out = new char[20480];
  ASSERT_EQ(20471, queue_take(q.get(), out, 20480));
  delete[] out;
  ErrCapture err;
  std::string bigger(20472, 'c');
  EXPECT_EQ(20472, queue_put(q.get(), bigger.data(), 20472));
  EXPECT_EQ("Link error: Message too long, discarded.\n", err.Text());
  EXPECT_EQ(-3, queue_get_next_message_length(q.get(), 1));
}

TEST(ShmQueue, WhatThePeerWroteIsNeverTrusted) {
  struct Case {
    const char* name;
    void (*spoil)(_Queue*);
  } cases[] = {
      {"bad marker", [](_Queue* q) { q->data[0] = 0; }},
      {"length at capacity",
       [](_Queue* q) {
         uint16_t l = 20480;
         std::memcpy(q->data + 2, &l, 2);
       }},
      {"length beyond the used bytes",
       [](_Queue* q) {
         uint16_t l = 200;
         std::memcpy(q->data + 2, &l, 2);
       }},
      {"put outside", [](_Queue* q) { q->put = 20480; }},
      {"negative put", [](_Queue* q) { q->put = -1; }},
      {"take outside", [](_Queue* q) { q->take = 1 << 30; }},
      {"header cut", [](_Queue* q) { q->put = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = FreshQueue();
    // The capacity word is never read back.
    q->capacity = 1 << 30;
    ASSERT_EQ(8, queue_put(q.get(), "abcdefgh", 8));
    c.spoil(q.get());
    char buf[64];
    EXPECT_EQ(-4, queue_get_next_message_length(q.get(), 1));
    EXPECT_NE(0, q->broken);
    EXPECT_EQ(-4, queue_take(q.get(), buf, sizeof buf));
    EXPECT_EQ(-4, queue_put(q.get(), "x", 1));
  }
  auto q = FreshQueue();
  q->magic = 0;
  EXPECT_EQ(-1, queue_put(q.get(), "x", 1));
  EXPECT_EQ(-1, queue_take(nullptr, nullptr, 0));
}

// --- two processes --------------------------------------------------------------

// "ipcs -m" lines of the segment: the permissions and the size, or empty.
std::string Ipcs(int id) {
  FILE* p = popen("ipcs -m 2>/dev/null", "r");
  if (!p) return "";
  char line[512];
  std::string found;
  while (std::fgets(line, sizeof line, p)) {
    char key[64], owner[64];
    int shmid = -1;
    unsigned perms = 0;
    unsigned long bytes = 0;
    if (std::sscanf(line, "%63s %d %63s %o %lu", key, &shmid, owner, &perms, &bytes) == 5 &&
        shmid == id) {
      char text[64];
      std::snprintf(text, sizeof text, "%o %lu", perms, bytes);
      found = text;
    }
  }
  pclose(p);
  return found;
}

bool SegmentGone(int id) {
  shmid_ds ds;
  return shmctl(id, IPC_STAT, &ds) != 0;
}

class ShmemLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLinkSettings();
    unsetenv("CIPROTOCOL");
    session = std::make_unique<MoxSession>();
  }
  void TearDown() override {
    delete link;
    link = nullptr;
    delete listener;
    listener = nullptr;
    peer.child.Stop();
    session.reset();
    // A peer that was stopped leaves its socket file behind.
    for (int port : ports) unlink(("/tmp/ci" + std::to_string(port)).c_str());
  }

  // This process connects to an accepting moxcom_peer.
  bool Connect() {
    int port = UniqueLocalPort();
    ports.push_back(port);
    if (!peer.child.Start({"moxcom_peer", "accept", "shmem", std::to_string(port)})) return false;
    link = new MoxComShmem(session.get());
    owner.link = link;
    return link->ConnectToServer(&owner, nullptr, port);
  }

  // This process accepts; moxcom_peer connects (and ends with status 0 when
  // it finds the connection lost).
  class Acceptor : public RecordingOwner {
   public:
    MoxComOwner* NewClientFromCom(MoxCom* l) override {
      accepted = static_cast<MoxComShmem*>(l);
      return this;
    }
    MoxComShmem* accepted = nullptr;
  };
  bool Accept() {
    int port = UniqueLocalPort();
    listener = new MoxComShmem(session.get());
    if (!listener->RegisterServer(&acceptor, port)) return false;
    if (!peer.child.Start({"moxcom_peer", "connect", "shmem", std::to_string(port)})) return false;
    return RunUntil(session.get(), [&] { return acceptor.accepted != nullptr; });
  }

  bool Send(MoxCom* l, const std::string& text) {
    return l->InternalSend(text.data(), static_cast<unsigned>(text.size()), MOXCOM_MSG, nullptr,
                           nullptr);
  }
  std::string Ask(const std::string& command) {
    size_t before = owner.got.size();
    if (!Send(link, command)) return "<send failed>";
    if (!RunUntil(session.get(), [&] { return owner.got.size() > before; })) return "<no answer>";
    return owner.got[before];
  }

  std::unique_ptr<MoxSession> session;
  PeerProcess peer;
  RecordingOwner owner;
  Acceptor acceptor;
  MoxComShmem* link = nullptr;
  MoxComShmem* listener = nullptr;
  std::vector<int> ports;
};

TEST_F(ShmemLinkTest, FramesBothWaysOverTwoPrivateSegments) {
  ASSERT_TRUE(Connect()) << (owner.errors.empty() ? "" : owner.errors[0].second);
  EXPECT_EQ(1, owner.connects);
  ASSERT_NE(nullptr, link->inQueue);
  ASSERT_NE(nullptr, link->outQueue);
  int in = link->inId, out = link->outId;
  EXPECT_EQ("shared memory:  in " + std::to_string(in) + ", out " + std::to_string(out),
            std::string(link->GetDescription()));
  EXPECT_EQ("600 20518", Ipcs(in));
  EXPECT_EQ("600 20518", Ipcs(out));
  EXPECT_EQ("hello", Ask("hello"));
  std::string sync = "request";
  char reply[64];
  unsigned replyLen = sizeof reply;
  ASSERT_TRUE(link->InternalSend(sync.data(), 7, MOXCOM_SYNC_REQUEST, reply, &replyLen));
  EXPECT_EQ(sync, std::string(reply, replyLen));
  // Many frames from the peer, in order and whole.
  size_t before = owner.got.size();
  ASSERT_TRUE(Send(link, "!send 300 500"));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.got.size() >= before + 300; }));
  for (unsigned k = 0; k < 300; ++k) {
    const std::string& m = owner.got[before + k];
    ASSERT_EQ(500u, m.size());
    for (unsigned i = 0; i < 500; ++i) ASSERT_EQ(static_cast<char>(k + i), m[i]) << k << " " << i;
  }
  // Closing removes both segments once the peer has gone too.
  ASSERT_TRUE(Send(link, "!exit"));
  EXPECT_EQ(0, peer.child.Wait());
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.Count(MOXDIRECT_CONNECTION_LOST) == 1; }));
  link->CloseConnection();
  EXPECT_TRUE(SegmentGone(in));
  EXPECT_TRUE(SegmentGone(out));
  EXPECT_EQ("", Ipcs(in));
}

TEST_F(ShmemLinkTest, ABlockedReaderGetsExactlyOneWakeup) {
  ASSERT_TRUE(Connect());
  ASSERT_EQ("hello", Ask("hello"));
  // The peer stops reading for a while; its reader is marked blocked.
  ASSERT_EQ("slept", Ask("!sleep 300"));
  EXPECT_EQ(RD_BL, link->outQueue->reader);
  uint8_t before = link->wakeOut;
  // Three writes outside the loop: each is written at once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(link, "m" + std::to_string(i)));
  EXPECT_EQ(static_cast<uint8_t>(before + 1), link->wakeOut);
  EXPECT_EQ(RD_RN, link->outQueue->reader);
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.got.size() >= 5; }));
  EXPECT_EQ("m2", owner.got[4]);
}

TEST_F(ShmemLinkTest, AFullQueueResumesAfterTheReadersWakeup) {
  ASSERT_TRUE(Connect());
  ASSERT_EQ("slept", Ask("!sleep 300"));
  // Three frames of 8040 bytes: two fill the queue, the third waits.
  std::string frames;
  for (int k = 0; k < 3; ++k) {
    char h[40] = {0};
    uint32_t body = 8000;
    std::memcpy(h + 12, &body, 4);
    frames += std::string(h, 40) + std::string(8000, static_cast<char>('a' + k));
  }
  MoxComIOError err = MOXCOM_IO_OK;
  EXPECT_EQ(2 * 8040, link->DepWrite(frames.data(), static_cast<unsigned>(frames.size()), &err));
  EXPECT_EQ(MOXCOM_IO_OK, err);
  EXPECT_EQ(WR_BL, link->outQueue->writer);
  // Through the link: the third frame and ten more wait in the out buffer
  // until the peer has emptied the queue and woken this side.
  for (int k = 2; k < 13; ++k)
    ASSERT_TRUE(Send(link, std::string(8000, static_cast<char>('a' + k))));
  EXPECT_GT(link->outUsed, 0u);
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.got.size() >= 14; }));
  for (int k = 0; k < 13; ++k)
    EXPECT_EQ(std::string(8000, static_cast<char>('a' + k)), owner.got[1 + k]) << k;
}

TEST_F(ShmemLinkTest, MessagesLeftByAReadWithoutRoomAreTakenUpWithoutAWakeup) {
  ASSERT_TRUE(Connect());
  ASSERT_EQ("hello", Ask("hello"));
  // Room for one 540-byte frame a read: each read stops with frames still
  // queued and the reader marked running, so the peer wakes nobody.
  link->readChunk = 600;
  size_t before = owner.got.size();
  ASSERT_TRUE(Send(link, "!send 100 500"));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.got.size() >= before + 100; }))
      << owner.got.size() - before << " of 100";
  for (unsigned k = 0; k < 100; ++k) {
    const std::string& m = owner.got[before + k];
    ASSERT_EQ(500u, m.size());
    for (unsigned i = 0; i < 500; ++i) ASSERT_EQ(static_cast<char>(k + i), m[i]) << k << " " << i;
  }
  EXPECT_EQ("after", Ask("after"));
}

TEST_F(ShmemLinkTest, AWriteThatEndsInsideAFrameIsTakenUpAgain) {
  ASSERT_TRUE(Connect());
  // Blocks of 1500 bytes: a write of the out buffer ends inside the second
  // 1040-byte frame; the rest must still go without a further send.
  // The messages are commands the peer ignores, so no echo wakes this side.
  link->blockSize = 1500;
  ASSERT_EQ("slept", Ask("!sleep 200"));
  for (int k = 0; k < 30; ++k)
    ASSERT_TRUE(Send(link, "!ignored " + std::string(991, static_cast<char>('A' + k))));
  EXPECT_GT(link->outUsed, 1500u);
  EXPECT_TRUE(RunUntil(
      session.get(), [&] { return link->outUsed == 0 && link->GetNumOutQueued() == 0; }, 5000));
  EXPECT_EQ("after", Ask("after"));
}

TEST_F(ShmemLinkTest, TheLargestBodyPassesOneMoreIsRefusedWithTheText) {
  ASSERT_TRUE(Connect());
  std::string largest(MoxComShmem::kMaxBody, 'L');
  ASSERT_EQ(20431u, largest.size());
  EXPECT_EQ(largest, Ask(largest));
  ErrCapture err;
  std::string tooLong(20432, 'T');
  EXPECT_FALSE(Send(link, tooLong));
  EXPECT_EQ("Link error: Message too long, discarded.\n", err.Text());
  EXPECT_EQ(0, link->GetNumOutQueued());
  EXPECT_EQ("after", Ask("after"));
}

TEST_F(ShmemLinkTest, ACorruptMarkerLosesTheConnectionOnBothSides) {
  ASSERT_TRUE(Accept());
  MoxComShmem* l = acceptor.accepted;
  ASSERT_TRUE(Send(l, "hello"));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return !acceptor.got.empty(); }));
  // A message with a bad marker where the peer reads next; the next frame
  // wakes it.
  _Queue* q = l->outQueue;
  int32_t put = q->put;
  uint16_t bad[2] = {0xDEAD, 8};
  for (int i = 0; i < 12; ++i)
    q->data[(put + i) % 20480] = i < 4 ? reinterpret_cast<char*>(bad)[i] : 'x';
  q->put = (put + 12) % 20480;
  Send(l, "wake");
  // The peer finds the queue broken and ends with status 0 (connection lost).
  EXPECT_EQ(0, peer.child.Wait());
  ASSERT_TRUE(
      RunUntil(session.get(), [&] { return acceptor.Count(MOXDIRECT_CONNECTION_LOST) == 1; }));
  // The segments go when both sides have let go.
  int in = l->inId, out = l->outId;
  delete l;
  EXPECT_TRUE(SegmentGone(in));
  EXPECT_TRUE(SegmentGone(out));
}

TEST_F(ShmemLinkTest, ClosingOneSideIsConnectionLostOnTheOther) {
  ASSERT_TRUE(Accept());
  MoxComShmem* l = acceptor.accepted;
  ASSERT_TRUE(Send(l, "hi"));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return !acceptor.got.empty(); }));
  EXPECT_EQ("hi", acceptor.got[0]);
  // Our close zeroes the magic of both queues; the peer reports the loss.
  l->CloseConnection();
  EXPECT_EQ(0, peer.child.Wait());
  delete l;
  // And the other way: a peer that goes makes this side report it.
  ASSERT_TRUE(Connect());
  ASSERT_EQ("x", Ask("x"));
  ASSERT_TRUE(Send(link, "!close"));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return owner.Count(MOXDIRECT_CONNECTION_LOST) == 1; }));
  EXPECT_FALSE(Send(link, "late"));
}

// A plain listener at "/tmp/ci<port>".
int RawCiListen(int* port) {
  *port = UniqueLocalPort();
  std::string path = "/tmp/ci" + std::to_string(*port);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ShmemLinkTest, ConnectFailuresAreErrorEight) {
  MoxComShmem::handshakeWaitMs = 200;
  // Nothing listens.
  link = new MoxComShmem(session.get());
  EXPECT_FALSE(link->ConnectToServer(&owner, nullptr, UniqueLocalPort()));
  ASSERT_EQ(1u, owner.errors.size());
  EXPECT_EQ(MOXDIRECT_CONNECT_FAILED, owner.errors[0].first);

  // A listener that sends no ids within the limit, then one that sends ids
  // of segments that are no queues.
  int junk[2] = {shmget(IPC_PRIVATE, 100, IPC_CREAT | 0600),
                 shmget(IPC_PRIVATE, 100, IPC_CREAT | 0600)};
  ASSERT_GE(junk[0], 0);
  ASSERT_GE(junk[1], 0);
  struct Case {
    std::string ids;
    const char* text;
  } cases[] = {{"", "Version read failed"},
               {"1234", "Version read failed"},
               {std::string(reinterpret_cast<char*>(junk), 8), "Shared memory open"},
               {std::string(reinterpret_cast<char*>(junk), 4) +
                    std::string(reinterpret_cast<char*>(junk), 4),
                "Shared memory open"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int port = 0;
    int fd = RawCiListen(&port);
    ASSERT_GE(fd, 0);
    std::thread feeder([&] {
      int conn = RawAccept(fd, 5000);
      if (conn < 0) return;
      if (!c.ids.empty()) RawWrite(conn, c.ids);
      RawSeesClose(conn, 5000);
      close(conn);
    });
    delete link;
    owner.errors.clear();
    link = new MoxComShmem(session.get());
    EXPECT_FALSE(link->ConnectToServer(&owner, nullptr, port));
    delete link;
    link = nullptr;
    feeder.join();
    close(fd);
    unlink(("/tmp/ci" + std::to_string(port)).c_str());
    ASSERT_EQ(1u, owner.errors.size());
    EXPECT_EQ(MOXDIRECT_CONNECT_FAILED, owner.errors[0].first);
    EXPECT_EQ(c.text, owner.errors[0].second);
  }
  shmctl(junk[0], IPC_RMID, nullptr);
  shmctl(junk[1], IPC_RMID, nullptr);
}

}  // namespace
