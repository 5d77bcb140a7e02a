// The link protocol byte for byte: a plain socket in this process against
// moxcom_peer, and a plain listener against a link of this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "moxcom_kit.h"

using namespace moxcomtest;

namespace {

const std::string kAcceptorVersion = Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x0D});
const std::string kReply4 = Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x08});
const std::string kReply1 = Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x01});

std::string Handshake1() { return U32(2) + std::string(12, '\0') + U32(32768) + U32(32768) + std::string(40, '\0'); }

class RawTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ResetLinkSettings(); }
  void TearDown() override {
    if (fd >= 0) close(fd);
    peer.child.Stop();
  }
  bool tcp() const { return GetParam(); }

  // Starts the accepting peer and connects a plain socket to it.
  void Open(const std::vector<std::string>& extra = {}, const char* ciprotocol = nullptr) {
    ASSERT_TRUE(peer.Start("accept", tcp(), tcp() ? 0 : UniqueLocalPort(), ciprotocol, extra));
    fd = RawConnect(tcp(), peer.port);
    ASSERT_GE(fd, 0);
  }
  // The whole handshake of minor version 4 from the connecting side.
  void Handshake4() {
    std::string got;
    ASSERT_TRUE(RawRead(fd, &got, 12));
    ASSERT_EQ(kAcceptorVersion, got);
    ASSERT_TRUE(RawWrite(fd, kReply4));
    uint32_t pid = 0;
    ASSERT_TRUE(RawReadAppPid(fd, &pid));
    EXPECT_EQ(static_cast<uint32_t>(peer.pid), pid);
    ASSERT_TRUE(RawWrite(fd, AppMessage(static_cast<uint32_t>(getpid()), "tester", "rawhost")));
  }
  std::string NextB() {
    int type = -1;
    std::string body;
    if (!RawReadFrameB(fd, &type, &body)) return "<none>";
    return std::to_string(type) + ":" + body;
  }

  PeerProcess peer;
  int fd = -1;
};

INSTANTIATE_TEST_SUITE_P(Transports, RawTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "local"; });

TEST_P(RawTest, AcceptorVersionAndFormBBytes) {
  Open();
  Handshake4();
  ASSERT_TRUE(RawWrite(fd, FrameB("!text abc")));
  std::string got;
  ASSERT_TRUE(RawRead(fd, &got, 8));
  EXPECT_EQ(Bytes({0, 0, 0, 3, 0, 0x61, 0x62, 0x63}), got);
  // A synchronous request of the peer, answered with type 2.
  ASSERT_TRUE(RawWrite(fd, FrameB("!sync x")));
  ASSERT_TRUE(RawRead(fd, &got, 6));
  EXPECT_EQ(Bytes({0, 0, 0, 1, 1, 0x78}), got);
  ASSERT_TRUE(RawWrite(fd, Bytes({0, 0, 0, 1, 2, 0x79})));
  EXPECT_EQ("0:reply:y", NextB());
  // Our description reached the peer.
  ASSERT_TRUE(RawWrite(fd, FrameB("!peerapp")));
  EXPECT_EQ("0:pid=" + std::to_string(getpid()) + " user=tester host=rawhost", NextB());
}

TEST_P(RawTest, SplitHeadersAndBodies) {
  Open();
  Handshake4();
  std::string frame = FrameB("hello") + FrameB("world") + FrameB("");
  // One byte at a time, with pauses, across two headers and bodies.
  for (char c : frame) {
    ASSERT_TRUE(RawWrite(fd, std::string(1, c)));
    usleep(1000);
  }
  EXPECT_EQ("0:hello", NextB());
  EXPECT_EQ("0:world", NextB());
  EXPECT_EQ("0:", NextB());
  ASSERT_TRUE(RawWrite(fd, FrameB("!count")));
  EXPECT_EQ("0:count 3", NextB());
}

TEST_P(RawTest, FormAOfMinorVersion1WithControlHeader) {
  Open();
  std::string got;
  ASSERT_TRUE(RawRead(fd, &got, 12));
  ASSERT_EQ(kAcceptorVersion, got);
  // Offering only minor version 1.
  ASSERT_TRUE(RawWrite(fd, kReply1));
  ASSERT_TRUE(RawRead(fd, &got, 64));
  EXPECT_EQ(Handshake1(), got);
  ASSERT_TRUE(RawWrite(fd, std::string(64, '\x55')));
  ASSERT_TRUE(RawWrite(fd, FrameA("!text abc")));
  ASSERT_TRUE(RawRead(fd, &got, 47));
  EXPECT_EQ(Bytes({0, 0, 0, 0x1F, 0, 0, 0, 0x1F, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0}) +
                std::string(20, '\0') + "abc",
            got);
  // A 16-byte control header (non-zero at offset 10) with its 5-byte body:
  // consumed, never delivered, and the stream stays in step.
  std::string control = U32(5) + Bytes({0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0}) + "ctrl!";
  ASSERT_TRUE(RawWrite(fd, control + FrameA("hi") + FrameA("!count")));
  uint32_t type = 99;
  std::string body;
  ASSERT_TRUE(RawReadFrameA(fd, &type, &body));
  EXPECT_EQ(0u, type);
  EXPECT_EQ("hi", body);
  ASSERT_TRUE(RawReadFrameA(fd, &type, &body));
  EXPECT_EQ("count 1", body);
}

TEST_P(RawTest, CiprotocolOneOnThePeerOffersMask1) {
  Open({}, "1");
  std::string got;
  ASSERT_TRUE(RawRead(fd, &got, 12));
  EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}), got);
}

TEST_P(RawTest, AcceptedHandshakeFailuresCloseTheLink) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"major 2", Bytes({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 8})},
      {"minor 2", Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2})},
      {"app message over the room", kReply4 + U32(0xCE13AA1F) + Bytes({1}) + U32(40000)},
      {"not a message", kReply4 + std::string(9, 'z')},
      {"silent after the version", kReply4},
      {"silent", ""},
      {"half a header", kReply4 + U32(0xCE13AA1F)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Closed by the limit of 300 ms at the latest: judged against half the
    // default limit of 5 s, which a peer that kept no limit of its own
    // would wait out.
    Open({"-handshake-ms", "300"});
    std::string got;
    ASSERT_TRUE(RawRead(fd, &got, 12));
    ASSERT_TRUE(RawWrite(fd, c.bytes));
    EXPECT_TRUE(RawSeesClose(fd, 2500));
    close(fd);
    fd = -1;
    peer.child.Stop();
  }
}

TEST_P(RawTest, FrameLengthOverTheCapClosesTheLink) {
  Open({"-frame-max", "4096"});
  Handshake4();
  ASSERT_TRUE(RawWrite(fd, FrameB(std::string(4096, 'k'))));
  EXPECT_EQ(4096u + 2, NextB().size());
  ASSERT_TRUE(RawWrite(fd, U32(0xFFFFFFF0) + Bytes({0}) + "tail"));
  EXPECT_TRUE(RawSeesClose(fd, 20000));
}

// The peer connects to a plain listener here.
class RawConnectTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ResetLinkSettings(); }
  void TearDown() override {
    if (fd >= 0) close(fd);
    if (listener >= 0) close(listener);
    peer.child.Stop();
  }
  bool tcp() const { return GetParam(); }
  void Open(const char* ciprotocol = nullptr) {
    int port = 0;
    listener = RawListen(tcp(), &port);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(peer.Start("connect", tcp(), port, ciprotocol, {"-handshake-ms", "400"}));
    fd = RawAccept(listener);
    ASSERT_GE(fd, 0);
  }
  PeerProcess peer;
  int listener = -1;
  int fd = -1;
};

INSTANTIATE_TEST_SUITE_P(Transports, RawConnectTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "local"; });

TEST_P(RawConnectTest, ConnectorRepliesMinor4AndTakesItsDescriptionByteByByte) {
  Open();
  ASSERT_TRUE(RawWrite(fd, kAcceptorVersion));
  std::string got;
  ASSERT_TRUE(RawRead(fd, &got, 12));
  EXPECT_EQ(kReply4, got);
  uint32_t pid = 0;
  ASSERT_TRUE(RawReadAppPid(fd, &pid));
  EXPECT_EQ(static_cast<uint32_t>(peer.pid), pid);
  for (char c : AppMessage(4242, "slow", "drip")) {
    ASSERT_TRUE(RawWrite(fd, std::string(1, c)));
    usleep(500);
  }
  ASSERT_TRUE(RawWrite(fd, FrameB("!peerapp")));
  int type = -1;
  std::string body;
  ASSERT_TRUE(RawReadFrameB(fd, &type, &body));
  EXPECT_EQ("pid=4242 user=slow host=drip", body);
}

TEST_P(RawConnectTest, ConnectorWithCiprotocol1) {
  Open("1");
  ASSERT_TRUE(RawWrite(fd, kAcceptorVersion));
  std::string got;
  ASSERT_TRUE(RawRead(fd, &got, 12));
  EXPECT_EQ(kReply1, got);
  // Each side writes its 64 bytes before it reads the other's.
  ASSERT_TRUE(RawRead(fd, &got, 64));
  EXPECT_EQ(Handshake1(), got);
  ASSERT_TRUE(RawWrite(fd, Handshake1()));
  ASSERT_TRUE(RawWrite(fd, FrameA("!text abc")));
  ASSERT_TRUE(RawRead(fd, &got, 47));
  EXPECT_EQ(U32(31) + U32(31) + Bytes({0, 0, 0, 0, 0, 1, 0, 1}) + U32(3) + U32(0) + std::string(20, '\0') + "abc",
            got);
}

TEST_P(RawConnectTest, ConnectorHandshakeFailures) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"major 2", Bytes({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x0D}), 3},
      {"short version", Bytes({0, 0, 0, 0, 0}), 3},
      {"no handshake", kAcceptorVersion, 4},
      {"app message over the room", kAcceptorVersion + U32(0xCE13AA1F) + Bytes({1}) + U32(32768), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // It ends by the limit of 400 ms at the latest: judged against half
    // the default limit of 5 s, which a connector that kept no limit of its
    // own would wait out.
    Open();
    ASSERT_TRUE(RawWrite(fd, c.bytes));
    int64_t start = NowMs();
    EXPECT_EQ(c.status, peer.child.Wait());
    EXPECT_LT(NowMs() - start, 2500);
    close(fd);
    fd = -1;
    close(listener);
    listener = -1;
  }
}

// A link of this process connecting to a listener that stalls: the
// handshake limit ends the wait with the text of a short read.
TEST(ConnectLimit, StalledAcceptorFailsInTime) {
  ResetLinkSettings();
  MoxComSocket::handshakeWaitMs = 150;
  for (const std::string& sent : {std::string(), kAcceptorVersion}) {
    int port = 0;
    int listener = RawListen(true, &port);
    ASSERT_GE(listener, 0);
    std::thread acceptor([&] {
      int fd = RawAccept(listener);
      if (fd >= 0) {
        RawWrite(fd, sent);
        RawSeesClose(fd, 30000);  // what a link without a limit would wait for
        close(fd);
      }
    });
    MoxSession session;
    RecordingOwner owner;
    MoxComSocket link(&session, true);
    int64_t start = NowMs();
    EXPECT_FALSE(link.ConnectToServer(&owner, "127.0.0.1", port));
    EXPECT_LT(NowMs() - start, 15000);
    link.DepClose();
    acceptor.join();
    close(listener);
    ASSERT_EQ(1u, owner.errors.size());
    EXPECT_EQ(8, owner.errors[0].first);
    EXPECT_EQ(sent.empty() ? "Version miss match" : "Read failed", owner.errors[0].second);
  }
  ResetLinkSettings();
}

}  // namespace
