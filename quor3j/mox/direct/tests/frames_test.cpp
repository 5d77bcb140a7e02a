// Frames a peer announces but does not send: what the reading side holds
// for them, in a served moxcom_peer and in a link of this process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "moxcom_kit.h"
#include "mox/session/MoxSocket.h"

using namespace moxcomtest;

namespace {

const std::string kAcceptorVersion = Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x0D});
const std::string kReply4 = Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x08});
const uint32_t kLargest = 16u * 1024u * 1024u;

// A memory figure of a process ("VmRSS", resident; "VmSize", its address
// space), in KiB; -1 when it cannot be read.
long MemoryKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    long kib = 0;
    if (line.compare(0, field.size() + 1, field + ":") == 0 &&
        std::sscanf(line.c_str() + field.size() + 1, " %ld kB", &kib) == 1)
      return kib;
  }
  return -1;
}

// A plain client of a served peer, through the handshake of minor version 4.
int Handshaken(bool tcp, int port) {
  int fd = RawConnect(tcp, port);
  if (fd < 0) return -1;
  std::string got;
  uint32_t pid = 0;
  if (!RawRead(fd, &got, 12) || got != kAcceptorVersion || !RawWrite(fd, kReply4) ||
      !RawReadAppPid(fd, &pid) || !RawWrite(fd, AppMessage(static_cast<uint32_t>(getpid()), "t", "h"))) {
    close(fd);
    return -1;
  }
  return fd;
}

// A form-B header announcing len bytes of type 0.
std::string Header(uint32_t len) { return U32(len) + Bytes({0}); }

std::string Echo(int fd, const std::string& text) {
  if (!RawWrite(fd, FrameB(text))) return "<unsent>";
  int type = -1;
  std::string body;
  if (!RawReadFrameB(fd, &type, &body)) return "<none>";
  return body;
}

class ServedFrames : public ::testing::Test {
 protected:
  void SetUp() override { ResetLinkSettings(); }
  void TearDown() override {
    for (int fd : fds)
      if (fd >= 0) close(fd);
    server.child.Stop();
    unlink(("/tmp/mox" + std::to_string(server.port)).c_str());
  }
  void Serve(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"moxcom_peer", "serve", "0", "-types", "local,tcp"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server.child.Start(argv)) << server.child.line();
    ASSERT_EQ(2, std::sscanf(server.child.line().c_str(), "ready %d %d", &server.port, &server.pid))
        << server.child.line();
  }
  int Open(bool tcp) {
    int fd = Handshaken(tcp, server.port);
    fds.push_back(fd);
    return fd;
  }
  PeerProcess server;
  std::vector<int> fds;
};

// Forty peers, half over TCP and half over the local socket, each announce
// the largest frame and then trickle a few bytes of it: the server holds
// only what came, and its honest peer is answered all along.
TEST_F(ServedFrames, FortyPeersAnnouncingTheLargestFrameHoldOnlyWhatTheySent) {
  Serve();
  int honest = Open(true);
  ASSERT_GE(honest, 0);
  ASSERT_EQ("before", Echo(honest, "before"));
  long before = MemoryKiB(server.pid, "VmRSS");
  long sizeBefore = MemoryKiB(server.pid, "VmSize");
  ASSERT_GT(before, 0);
  std::vector<int> attackers;
  for (int i = 0; i < 40; ++i) {
    int fd = Open(i % 2 == 0);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(RawWrite(fd, Header(kLargest)));
    attackers.push_back(fd);
  }
  for (int round = 0; round < 4; ++round) {
    for (int fd : attackers) ASSERT_TRUE(RawWrite(fd, std::string(100, 'x')));
    ASSERT_EQ("during " + std::to_string(round), Echo(honest, "during " + std::to_string(round)));
  }
  long after = MemoryKiB(server.pid, "VmRSS");
  long sizeAfter = MemoryKiB(server.pid, "VmSize");
  std::printf("server RSS %ld KiB before, %ld KiB after 40 announced frames of 16 MiB (+%ld KiB); "
              "address space +%ld KiB\n",
              before, after, after - before, sizeAfter - sizeBefore);
  EXPECT_LT(after - before, 4096);
  // Memory reserved for them shows even where it is not touched yet.
  EXPECT_LT(sizeAfter - sizeBefore, 65536);
  // None of them was taken for a broken peer.
  for (int fd : attackers) EXPECT_FALSE(RawSeesClose(fd, 0));
  ASSERT_EQ("after", Echo(honest, "after"));
}

// "partial B closed N" of the served peer, read into its numbers.
bool Frames(int honest, unsigned long* partial, unsigned long* closed) {
  std::string text = Echo(honest, "!frames");
  return std::sscanf(text.c_str(), "partial %lu closed %lu", partial, closed) == 2;
}

// The limit reached: the link holding most is closed, the one that needed
// the room goes on, and so does the honest peer.
TEST_F(ServedFrames, TheLimitClosesTheLinkHoldingMost) {
  Serve();
  int honest = Open(true);
  ASSERT_GE(honest, 0);
  int big = Open(true);
  ASSERT_GE(big, 0);
  ASSERT_TRUE(RawWrite(big, Header(kLargest) + std::string(512 * 1024, 'a')));
  unsigned long partial = 0, closed = 0;
  int64_t until = NowMs() + 10000;
  while ((!Frames(honest, &partial, &closed) || partial < 512 * 1024) && NowMs() < until) usleep(2000);
  // What it holds grew with what came: at most twice that.
  ASSERT_GE(partial, 512u * 1024u);
  EXPECT_LT(partial, 1024u * 1024u);
  EXPECT_EQ(0u, closed);
  // Room for 8 KiB more, and a second peer sends 16 KiB of its frame.
  ASSERT_EQ("ok", Echo(honest, "!partialmax " + std::to_string(partial + 8192)));
  int small = Open(false);
  ASSERT_GE(small, 0);
  ASSERT_TRUE(RawWrite(small, Header(kLargest) + std::string(16 * 1024, 'b')));
  EXPECT_TRUE(RawSeesClose(big, 5000));
  ASSERT_TRUE(Frames(honest, &partial, &closed));
  EXPECT_EQ(1u, closed);
  EXPECT_GE(partial, 16u * 1024u);
  EXPECT_LT(partial, 32u * 1024u);
  EXPECT_FALSE(RawSeesClose(small, 100));
  // With the limit back, the survivor's frame finishes and is echoed.
  ASSERT_EQ("ok", Echo(honest, "!partialmax " + std::to_string(64 * 1024 * 1024)));
  ASSERT_TRUE(RawWrite(small, std::string(kLargest - 16 * 1024, 'b')));
  int type = -1;
  std::string body;
  ASSERT_TRUE(RawReadFrameB(small, &type, &body, 20000));
  EXPECT_EQ(std::string(kLargest, 'b'), body);
  ASSERT_TRUE(Frames(honest, &partial, &closed));
  EXPECT_EQ(0u, partial);
  EXPECT_EQ(1u, closed);
}

// Writes bytes from a thread of its own while the loop reads them.
class Writer {
 public:
  Writer(int fd, std::string bytes)
      : bytes_(std::move(bytes)), thread_([this, fd] { ok_ = RawWrite(fd, bytes_); }) {}
  ~Writer() { Join(); }
  bool Join() {
    if (thread_.joinable()) thread_.join();
    return ok_;
  }

 private:
  std::string bytes_;
  bool ok_ = false;
  std::thread thread_;
};

bool HaveSetpriv() { return std::system("command -v setpriv >/dev/null 2>&1") == 0; }

// Another user's peer holds incomplete frames on 60 links up to the limit
// (8 MiB here): a same-user peer's 4 MiB frame, which holds less than that
// user's links together, is still taken and echoed; links of the other
// user are closed for it, its own link never.
TEST_F(ServedFrames, TheLimitIsChargedToThePeerHoldingMost) {
  if (geteuid() != 0 || !HaveSetpriv()) GTEST_SKIP() << "needs root and setpriv to run a peer as nobody";
  Serve();
  int honest = Open(true);
  ASSERT_GE(honest, 0);
  const size_t kLimit = 8u << 20;
  ASSERT_EQ("ok", Echo(honest, "!partialmax " + std::to_string(kLimit)));
  quor3d_test::Child other;
  ASSERT_TRUE(other.Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "moxcom_peer",
                           "hold", std::to_string(server.port), "60", std::to_string(150 * 1024)}));
  ASSERT_EQ(0u, other.line().rfind("held 60", 0)) << other.line();
  // Each link's room grows by doubling from 4 KiB (or starts at what one
  // read brings), so one holds up to 256 KiB for its 150 KiB; closing one
  // for room can leave that much free once all have come.
  const size_t kLinkRoom = 256 * 1024;
  unsigned long partial = 0, closed = 0;
  int64_t until = NowMs() + 20000;
  while ((!Frames(honest, &partial, &closed) || partial + kLinkRoom < kLimit) && NowMs() < until)
    usleep(5000);
  ASSERT_GE(partial + kLinkRoom, kLimit);
  unsigned long closedBefore = closed;

  std::string big(4u << 20, 'c');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i / 4099);
  Writer w(honest, FrameB(big));
  int type = -1;
  std::string body;
  ASSERT_TRUE(RawReadFrameB(honest, &type, &body, 30000));
  EXPECT_TRUE(w.Join());
  EXPECT_EQ(0, type);
  EXPECT_TRUE(body == big);
  ASSERT_TRUE(Frames(honest, &partial, &closed));
  EXPECT_GT(closed, closedBefore);
  EXPECT_LE(partial, kLimit);
  std::printf("links of the other user closed: %lu (%lu before the frame)\n", closed, closedBefore);
  ASSERT_EQ("after", Echo(honest, "after"));
  other.Stop();
}

// What a link accepted here is charged to is told by its peer's own socket
// only: once that socket is closed (its row names no user and carries no
// inode, as a peer that sent and closed at once leaves it), a listener at
// its port (here root's, on all addresses) says nothing of who it was, and
// the link is charged as a peer of its own. With the kernel's own tables
// the open peer is charged to its user.
TEST(AcceptedLinkCharge, APeerIsKnownByItsOwnSocketOnly) {
  ResetLinkSettings();
  AcceptingOwner server;
  MoxSession session;
  MoxComSocket listener(&session, true);
  ASSERT_TRUE(listener.RegisterServer(&server, 0));
  const int port = ListeningPort(listener);
  ASSERT_GT(port, 0);
  int peer = -1;
  bool handshaken = false;
  std::thread client([&] {
    peer = RawConnect(true, port);
    std::string got;
    uint32_t pid = 0;
    handshaken = peer >= 0 && RawRead(peer, &got, 12) && got == kAcceptorVersion && RawWrite(peer, kReply4) &&
                 RawReadAppPid(peer, &pid) && RawWrite(peer, AppMessage(static_cast<uint32_t>(getpid()), "t", "h"));
  });
  bool up = RunUntil(&session, [&] { return server.client.connects == 1; });
  client.join();
  ASSERT_TRUE(up);
  ASSERT_TRUE(handshaken);
  auto* accepted = static_cast<MoxComSocket*>(server.client.link);
  ASSERT_NE(nullptr, accepted);
  sockaddr_in from{};
  socklen_t size = sizeof from;
  ASSERT_EQ(0, getsockname(peer, reinterpret_cast<sockaddr*>(&from), &size));
  char here[16], there[16], any[16];
  std::snprintf(here, sizeof here, "0100007F:%04X", static_cast<unsigned>(port));
  std::snprintf(there, sizeof there, "0100007F:%04X", static_cast<unsigned>(ntohs(from.sin_port)));
  std::snprintf(any, sizeof any, "00000000:%04X", static_cast<unsigned>(ntohs(from.sin_port)));
  const std::string tables = "/tmp/q3_charge_tables_" + std::to_string(getpid());
  std::ofstream(tables) << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
                        << "   1: " << there << " " << here
                        << " 05 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
                        << "   2: " << any
                        << " 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12 1\n";
  MoxSocket::tcpTables[0] = MoxSocket::tcpTables[1] = tables.c_str();
  std::string key, name;
  accepted->DepPeerIdentity(&key, &name);
  EXPECT_EQ("", key);  // a peer of its own
  ResetLinkSettings();
  unlink(tables.c_str());
  key.clear();
  name.clear();
  accepted->DepPeerIdentity(&key, &name);
  EXPECT_EQ("uid " + std::to_string(geteuid()), key);
  delete accepted;
  close(peer);
}

// The reading side of a link of this process, against a plain listener
// that plays a hostile channel server.
class ClientFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLinkSettings();
    listener = RawListen(true, &port);
    ASSERT_GE(listener, 0);
  }
  void TearDown() override {
    // The owners lived in the test's body: they are gone already.
    for (auto& l : links) {
      if (l) l->owner = nullptr;
      l.reset();
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
    if (listener >= 0) close(listener);
    ResetLinkSettings();
  }
  // A link connected to the listener (in session s, this fixture's when
  // null); the server's end in *server.
  // A link made by the caller (made) is connected in its stead.
  MoxCom* Connect(RecordingOwner* owner, int* server, MoxSession* s = nullptr,
                  std::unique_ptr<MoxComSocket> made = nullptr) {
    links.push_back(made ? std::move(made) : std::make_unique<MoxComSocket>(s ? s : &session, true));
    MoxCom* link = links.back().get();
    owner->link = link;
    *server = -1;
    // The server's half of the handshake goes first: it says its version
    // and its application message before it reads the client's.
    int fd = -1;
    std::thread acceptor([&] {
      fd = RawAccept(listener);
      if (fd < 0) return;
      std::string got;
      RawWrite(fd, kAcceptorVersion + AppMessage(1, "server", "h"));
      RawRead(fd, &got, 12);
      uint32_t pid = 0;
      RawReadAppPid(fd, &pid);
    });
    bool up = link->ConnectToServer(owner, "127.0.0.1", port);
    acceptor.join();
    fds.push_back(fd);
    *server = fd;
    return up ? link : nullptr;
  }
  MoxSession session;
  int listener = -1;
  int port = 0;
  std::vector<std::unique_ptr<MoxComSocket>> links;
  std::vector<int> fds;
};

TEST_F(ClientFrames, AServerAnnouncingTheLargestFrameMakesTheClientHoldOnlyWhatCame) {
  RecordingOwner owner;
  int server = -1;
  MoxCom* link = Connect(&owner, &server);
  ASSERT_NE(nullptr, link);
  ASSERT_TRUE(RawWrite(server, Header(kLargest) + "abc"));
  ASSERT_TRUE(RunUntil(&session, [&] { return link->PartialHeld() > 0; }));
  EXPECT_EQ(4096u, link->PartialHeld());
  EXPECT_EQ(4096u, MoxCom::PartialBytes());
  // It grows with the bytes, and is given back when the frame is whole.
  ASSERT_TRUE(RawWrite(server, std::string(100000, 'd')));
  ASSERT_TRUE(RunUntil(&session, [&] { return link->GetNumInQueued() == 1 && link->PartialHeld() >= 100003; }));
  EXPECT_LT(link->PartialHeld(), 2u * 100003u);
  Writer rest(server, std::string(kLargest - 100003, 'e') + FrameB("next"));
  ASSERT_TRUE(RunUntil(&session, [&] { return owner.got.size() == 2; }, 20000));
  EXPECT_TRUE(rest.Join());
  EXPECT_EQ(kLargest, owner.got[0].size());
  EXPECT_EQ("abc", owner.got[0].substr(0, 3));
  EXPECT_EQ('e', owner.got[0].back());
  EXPECT_EQ("next", owner.got[1]);
  EXPECT_EQ(0u, link->PartialHeld());
  EXPECT_EQ(0u, MoxCom::PartialBytes());
  EXPECT_TRUE(owner.errors.empty());
}

// Three links of this process under one limit: the one that holds most is
// closed (error 10 "Frame memory limit", then the loss), counted and
// traced; a frame larger than the limit on its own closes its own link.
TEST_F(ClientFrames, TheLimitClosesTheLinkHoldingMost) {
  ErrCapture err;
  MoxCom::maxPartialBytes = 256 * 1024;
  uint64_t closedBefore = MoxCom::PartialsClosed();
  RecordingOwner a, b, c;
  int sa = -1, sb = -1, sc = -1;
  MoxCom* la = Connect(&a, &sa);
  MoxCom* lb = Connect(&b, &sb);
  MoxCom* lc = Connect(&c, &sc);
  ASSERT_TRUE(la && lb && lc);
  ASSERT_TRUE(RawWrite(sa, Header(kLargest) + std::string(100000, 'a')));
  ASSERT_TRUE(RunUntil(&session, [&] { return la->PartialHeld() >= 100000; }));
  ASSERT_TRUE(RawWrite(sb, Header(kLargest) + std::string(20000, 'b')));
  ASSERT_TRUE(RunUntil(&session, [&] { return lb->PartialHeld() >= 20000; }));
  size_t held = MoxCom::PartialBytes();
  ASSERT_EQ(size_t{la->PartialHeld()} + lb->PartialHeld(), held);
  // c needs more than is left: a, holding most, goes.
  MoxCom::maxPartialBytes = held + 1000;
  ASSERT_TRUE(RawWrite(sc, Header(kLargest) + std::string(5000, 'c')));
  ASSERT_TRUE(RunUntil(&session, [&] { return a.Count(2) == 1; }));
  ASSERT_EQ(2u, a.errors.size());
  EXPECT_EQ(10, a.errors[0].first);
  EXPECT_EQ("Frame memory limit", a.errors[0].second);
  EXPECT_EQ(2, a.errors[1].first);
  EXPECT_EQ(0u, la->PartialHeld());
  EXPECT_FALSE(la->IsConnected());
  EXPECT_TRUE(RawSeesClose(sa, 20000));
  EXPECT_TRUE(b.errors.empty());
  EXPECT_TRUE(c.errors.empty());
  ASSERT_TRUE(RunUntil(&session, [&] { return lc->PartialHeld() >= 5000; }));
  EXPECT_EQ(MoxCom::PartialBytes(), size_t{lb->PartialHeld()} + lc->PartialHeld());
  EXPECT_EQ(closedBefore + 1, MoxCom::PartialsClosed());
  EXPECT_NE(std::string::npos, err.Text().find("incomplete frames hold the most memory allowed")) << err.Text();
  // A frame that alone needs more than the limit closes its own link.
  Writer over(sb, std::string(MoxCom::maxPartialBytes, 'b'));
  ASSERT_TRUE(RunUntil(&session, [&] { return b.Count(2) == 1; }));
  over.Join();
  EXPECT_EQ(10, b.errors[0].first);
  EXPECT_EQ("Frame memory limit", b.errors[0].second);
  EXPECT_TRUE(c.errors.empty());
  EXPECT_EQ(closedBefore + 2, MoxCom::PartialsClosed());
  EXPECT_EQ(MoxCom::PartialBytes(), size_t{lc->PartialHeld()});
  // Deleting a link gives back what its frame held.
  links.back().reset();
  EXPECT_EQ(0u, MoxCom::PartialBytes());
}

// The link holding most runs on another thread (a session of its own): it
// is closed on that thread, its loop woken for it, and the link that
// needed the room goes on.
TEST_F(ClientFrames, ALinkOfAnotherThreadIsClosedOnItsOwnThread) {
  MoxSession other;
  RecordingOwner a, b;
  int sa = -1, sb = -1;
  MoxCom* la = Connect(&a, &sa, &other);
  MoxCom* lb = Connect(&b, &sb);
  ASSERT_TRUE(la && lb);
  ASSERT_TRUE(RawWrite(sa, Header(kLargest) + std::string(100000, 'a')));
  ASSERT_TRUE(RunUntil(&other, [&] { return la->PartialHeld() >= 100000; }));
  uint64_t closedBefore = MoxCom::PartialsClosed();
  MoxCom::maxPartialBytes = MoxCom::PartialBytes() + 1000;
  bool closed = false;
  // Its loop waits for nothing but its own link.
  std::thread loop([&] { closed = RunUntil(&other, [&] { return a.Count(2) == 1; }, 20000); });
  ASSERT_TRUE(RawWrite(sb, Header(kLargest) + std::string(5000, 'b')));
  EXPECT_TRUE(RunUntil(&session, [&] { return lb->PartialHeld() >= 5000; }));
  loop.join();
  ASSERT_TRUE(closed);
  ASSERT_EQ(2u, a.errors.size());
  EXPECT_EQ(10, a.errors[0].first);
  EXPECT_EQ("Frame memory limit", a.errors[0].second);
  EXPECT_FALSE(la->IsConnected());
  EXPECT_EQ(0u, la->PartialHeld());
  EXPECT_TRUE(b.errors.empty());
  EXPECT_EQ(closedBefore + 1, MoxCom::PartialsClosed());
  EXPECT_EQ(MoxCom::PartialBytes(), size_t{lb->PartialHeld()});
  // The link of the other session goes with it.
  links.front()->owner = nullptr;
  links.front().reset();
}

// A link that counts the calls of its description made while it is being
// destroyed; whileDying runs at the start of its destruction.
class DyingLink : public MoxComSocket {
 public:
  DyingLink(MoxSession* s, int* late) : MoxComSocket(s, true), late_(late) {}
  ~DyingLink() override {
    dying_ = true;
    if (whileDying) whileDying();
  }
  const char* GetDescription() override {
    if (dying_) ++*late_;
    return MoxComSocket::GetDescription();
  }
  std::function<void()> whileDying;

 private:
  int* late_;
  bool dying_ = false;
};

// A link of another session is closed for room while that session destroys
// it: the trace of the closing (the 1st, 2nd, 4th ... is traced) calls
// nothing of the link, whose derived parts may be gone already; its
// description was taken on its own thread.
TEST_F(ClientFrames, ALinkClosedForRoomWhileBeingDestroyedIsNotCalled) {
  MoxSession other;
  int late = 0;
  bool traced = false;
  for (int round = 0; round < 300 && !traced; ++round) {
    MoxCom::maxPartialBytes = 64u * 1024u * 1024u;
    RecordingOwner a, b;
    int sa = -1, sb = -1;
    auto made = std::make_unique<DyingLink>(&other, &late);
    DyingLink* la = made.get();
    ASSERT_TRUE(Connect(&a, &sa, &other, std::move(made)));
    MoxCom* lb = Connect(&b, &sb);
    ASSERT_TRUE(lb);
    ASSERT_TRUE(RawWrite(sa, Header(kLargest) + std::string(100000, 'a')));
    ASSERT_TRUE(RunUntil(&other, [&] { return la->PartialHeld() >= 100000; }));
    const uint64_t closed = MoxCom::PartialsClosed();
    traced = ((closed + 1) & closed) == 0;
    MoxCom::maxPartialBytes = MoxCom::PartialBytes() + 1000;
    bool grew = false;
    la->whileDying = [&] {
      if (!RawWrite(sb, Header(kLargest) + std::string(5000, 'b'))) return;
      grew = RunUntil(&session, [&] { return lb->PartialHeld() >= 5000; });
    };
    // Destroyed while lb needs the room it holds.
    const size_t at = links.size() - 2;
    links[at]->owner = nullptr;
    links[at].reset();
    ASSERT_TRUE(grew);
    EXPECT_EQ(closed + 1, MoxCom::PartialsClosed());
    links.back()->owner = nullptr;
    links.back().reset();
    EXPECT_EQ(0u, MoxCom::PartialBytes());
  }
  EXPECT_TRUE(traced);
  EXPECT_EQ(0, late);
}

// A link its holder closes gives back its incomplete frame at once: it
// counts no more against the limit, and is never closed again for it.
TEST_F(ClientFrames, ClosingALinkGivesBackItsIncompleteFrame) {
  RecordingOwner a, b;
  int sa = -1, sb = -1;
  MoxCom* la = Connect(&a, &sa);
  MoxCom* lb = Connect(&b, &sb);
  ASSERT_TRUE(la && lb);
  ASSERT_TRUE(RawWrite(sa, Header(kLargest) + std::string(100000, 'a')));
  ASSERT_TRUE(RunUntil(&session, [&] { return la->PartialHeld() >= 100000; }));
  la->CloseConnection();
  EXPECT_EQ(0u, la->PartialHeld());
  EXPECT_EQ(0u, MoxCom::PartialBytes());
  // Another link needs all the room there is.
  MoxCom::maxPartialBytes = 8192;
  ASSERT_TRUE(RawWrite(sb, Header(kLargest) + std::string(5000, 'b')));
  ASSERT_TRUE(RunUntil(&session, [&] { return lb->PartialHeld() >= 5000; }));
  RunFor(&session, 20);
  EXPECT_TRUE(a.errors.empty());
  EXPECT_TRUE(b.errors.empty());
  EXPECT_EQ(MoxCom::PartialBytes(), size_t{lb->PartialHeld()});
}

}  // namespace
