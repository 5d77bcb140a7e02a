// Under wine: the channel-server link (MoxDirect over the socket link) of the
// Windows tree against the Linux stand-in channel server (tools/ciserver; its
// TCP port in Q3_CISERVER_PORT, set by cmake/q3_wine_with_peer.sh): the
// version exchange and handshakes, TCP in place of the local link kinds, and
// channel messages both ways through the session's loop on WSAPoll.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/direct/MoxComSocket.h"
#include "mox/direct/MoxDirect.h"
#include "mox/session/MoxSession.h"
#include "mox/session/MoxSocket.h"
#include "msg/MoxMsg.h"

namespace {

// An unset variable and a text with no number both give 0, so the one check in SetUp covers both.
int serverPort() {
  const char* text = std::getenv("Q3_CISERVER_PORT");
  return text ? std::atoi(text) : 0;
}

void setProtocol(const char* value) {
  // An empty value removes the variable.
  _putenv_s("CIPROTOCOL", value ? value : "");
}

// Only records what the link reports: whole messages in received, failures in errors. It ends the
// session's loop once received holds wanted messages, which is how runUntil gets control back.
class Client : public MoxDirect {
 public:
  explicit Client(MoxSession* s) : MoxDirect(s) {}
  void OnReceive(char* data, unsigned len, void*) override {
    // Copied by length, since a packed message may hold zero bytes.
    received.emplace_back(data, data + len);
    if (received.size() >= wanted) session->ExitLoop();
  }
  void OnError(MoxDirectError err, const char* text) override {
    // The number comes first, then a space, so that a test can match the code alone: "8 " does not
    // match an error 80.
    errors.push_back(std::to_string(static_cast<int>(err)) + " " + (text ? text : ""));
  }
  std::vector<std::string> received;
  std::vector<std::string> errors;
  size_t wanted = 1;
};

// Runs the session's loop until the client has `count` messages, for at
// most `ms` milliseconds; false when the time ran out.
bool runUntil(MoxSession& session, Client& client, size_t count, int ms) {
  // With the messages already here, no further OnReceive need come to end the loop, and the wait
  // would last the full time.
  if (client.received.size() >= count) return true;
  client.wanted = count;
  // The timer's closure points at this local, so the timer must not outlive the call.
  struct Limit {
    MoxSession* session;
    bool expired = false;
  } limit{&session};
  _MoxEventId* timer = nullptr;
  session.AddTimer(
      &timer, ms,
      [](void* closure, _MoxEventId*) {
        auto* l = static_cast<Limit*>(closure);
        l->expired = true;
        l->session->ExitLoop();
      },
      &limit);
  // Returns after ExitLoop, called either by OnReceive at the wanted count or by the timer.
  session.MainLoop();
  // A timer that has fired is taken as gone; one still pending would later write to limit after
  // this frame has ended.
  if (!limit.expired) session.RemoveTimer(timer);
  // The count decides, not the expired flag: messages complete just as the time runs out still
  // succeed.
  return client.received.size() >= count;
}

// A missing field ends the test before Convert, leaving *value as it was; callers therefore start
// it at 0.
bool getU32(MoxMsg& m, const char* name, uint32_t* value) {
  MoxField f;
  return MoxMsg_Is(m.Get(name, f), 0) && MoxMsg_Is(f.Convert(*value), 0);
}

// The bytes to send are 9 more than MessageSize reports: a size of 100 gives a string of 109. A
// null pointer or a negative size gives an empty string, which callers must check before sending.
std::string packed(MoxMsg& m) {
  char* bytes = m.Packed();
  int32_t size = bytes ? MoxMsg::MessageSize(bytes) : -1;
  return size < 0 ? std::string() : std::string(bytes, static_cast<size_t>(size) + 9);
}

class DirectLink : public ::testing::Test {
 protected:
  // The settings are static members and environment variables, shared by the whole process, so
  // each test starts by putting them back. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_GT(serverPort(), 0) << "Q3_CISERVER_PORT not set";
    // A mask in which bit n-1 stands for minor version n: 13 is 1 + 4 + 8, so versions 1, 3 and 4.
    MoxComSocket::minorVersions = 13;
    MoxComSocket::handshakeWaitMs = 3000;
    MoxSocket::connectWaitMs = 1000;
    setProtocol(nullptr);
    _putenv_s("MOX_CONNECT", "");
    _putenv_s("CICHANPORT", "");
    _putenv_s("MOX_SERVER", "");
    _putenv_s("cfile_path", "");
  }
  void TearDown() override {
    setProtocol(nullptr);
    MoxComSocket::minorVersions = 13;
  }
};

TEST_F(DirectLink, VersionExchangeAgreesOnTheHighestCommonMinorVersion) {
  // ciserver offers minor versions 1, 3 and 4 (mask 13).
  static const struct {
    // The value is not itself the minor version: "2" leads to version 4.
    const char* protocol;
    unsigned minor;
  } kCases[] = {
      {nullptr, 4},  // both offer 1, 3, 4
      {"1", 1},      // only 1 offered here
      {"2", 4},      // only 4 offered here
      {"3", 1},      // only 5 offered here: nothing in common, 1
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.protocol ? c.protocol : "unset");
    // Put back on every pass, so that no case depends on the mask the one before left behind.
    MoxComSocket::minorVersions = 13;
    setProtocol(c.protocol);
    MoxSession session;
    // Declared after the session it points to, so it is destroyed first.
    Client client(&session);
    const MoxDirectType tcp = MOXDIRECT_TCP;
    ASSERT_TRUE(client.ConnectToServer("127.0.0.1", serverPort(), 1, &tcp, nullptr, 0));
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.GetMajorVersion(), 1u);
    EXPECT_EQ(client.GetMinorVersion(), c.minor);
    const char* app = client.GetPeerApp() ? client.GetPeerApp()->GetProperty("appName") : nullptr;
    if (c.minor >= 3) {
      ASSERT_NE(app, nullptr);
      EXPECT_STREQ(app, "ciserver");
    } else {
      EXPECT_EQ(app, nullptr);  // the 64-byte handshake names no one
    }
    char expected[64];
    std::snprintf(expected, sizeof expected, "TCP socket (127.0.0.1:%d)", serverPort());
    EXPECT_STREQ(client.GetDescription(), expected);
    // The streamed text is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(client.errors.empty()) << client.errors.front();
  }
}

TEST_F(DirectLink, LocalKindsAreSkippedAndDefaultIsTcp) {
  static const struct {
    const char* name;
    std::vector<MoxDirectType> types;
    bool connects;
  } kCases[] = {
      {"default", {MOXDIRECT_DEFAULT}, true},
      {"local, shmem, tcp", {MOXDIRECT_LOCAL, MOXDIRECT_SHMEM, MOXDIRECT_TCP}, true},
      {"local, shmem", {MOXDIRECT_LOCAL, MOXDIRECT_SHMEM}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MoxSession session;
    Client client(&session);
    bool ok = client.ConnectToServer("127.0.0.1", serverPort(), static_cast<int>(c.types.size()),
                                     c.types.data(), nullptr, 0);
    EXPECT_EQ(ok, c.connects);
    EXPECT_EQ(client.IsConnected(), c.connects);
    if (c.connects) {
      EXPECT_EQ(client.GetMinorVersion(), 4u);
    }
    // This holds for the failing case too: a list of local kinds alone makes the connect return
    // false without a call to OnError.
    EXPECT_TRUE(client.errors.empty()) << client.errors.front();
  }
}

TEST_F(DirectLink, ConnectToCiServerTakesTheAddressFromMoxConnect) {
  std::string address = "127.0.0.1:" + std::to_string(serverPort());
  _putenv_s("MOX_CONNECT", address.c_str());
  MoxSession session;
  Client client(&session);
  // The arguments hold nothing but the program name, so the address cannot come from them.
  char program[] = "direct_link_test";
  char* argv[] = {program, nullptr};
  ASSERT_TRUE(client.ConnectToCiServer(1, argv));
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.GetMinorVersion(), 4u);
}

TEST_F(DirectLink, LinkSettingsAreReadFromMoxApiCfOnTheFolderList) {
  // A folder of its own under the temporary folder, named in a list with a
  // folder that does not exist first (lists split on semicolons here).
  char temp[MAX_PATH];
  ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
  // GetTempPathA ends its result with a backslash, so the name follows directly; the process id
  // keeps runs at the same time apart.
  std::string folder = std::string(temp) + "q3cf" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  std::string file = folder + "\\mox_api.cf";
  {
    // Binary mode keeps each \r\n as written; text mode would turn it into \r\r\n.
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("LINK_PORT 4711;\r\nLINK_TYPE {\r\n  TCP;\r\n  BOGUS;\r\n  DEFAULT;\r\n}\r\n", f);
    std::fclose(f);
  }
  std::string list = "C:\\no-such-folder-q3;" + folder;
  _putenv_s("cfile_path", list.c_str());
  MoxCfile cf;
  // The result is kept and asserted only after the file and folder are removed, since a failed
  // ASSERT leaves the function at once.
  const bool read = cf.ReadUseEnvPath("mox_api.cf", nullptr, MOXCFILE_SEARCH_ALL, nullptr);
  // The starting port differs from the file's 4711, so a setting that was not read shows.
  int port = 4500, count = 0;
  MoxDirectType types[10];
  if (read) MoxDirect::ReadLinkConfig(&cf, &port, &count, types);
  DeleteFileA(file.c_str());
  RemoveDirectoryA(folder.c_str());
  ASSERT_TRUE(read);
  EXPECT_EQ(port, 4711);
  ASSERT_EQ(count, 2);  // the unknown word is reported and skipped
  EXPECT_EQ(types[0], MOXDIRECT_TCP);
  EXPECT_EQ(types[1], MOXDIRECT_DEFAULT);
}

TEST_F(DirectLink, RefusedConnectReportsConnectFailed) {
  // A port nobody listens on: bound, read back, closed.
  WSADATA data;
  // The raw socket calls below need the library started before any session exists; WSACleanup at
  // the end matches this start.
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one, and getsockname must read it before
  // the close.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  int length = sizeof at;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&at), &length), 0);
  closesocket(s);
  const int closed = ntohs(at.sin_port);

  MoxSession session;
  Client client(&session);
  const MoxDirectType tcp = MOXDIRECT_TCP;
  EXPECT_FALSE(client.ConnectToServer("127.0.0.1", closed, 1, &tcp, nullptr, 0));
  EXPECT_FALSE(client.IsConnected());
  ASSERT_EQ(client.errors.size(), 1u);
  // rfind with position 0 looks only at the start, which makes this a prefix test.
  EXPECT_EQ(client.errors[0].rfind("8 ", 0), 0u) << client.errors[0];
  EXPECT_FALSE(client.Send("x", 1));
  WSACleanup();
}

TEST_F(DirectLink, SubscribeAndPublishRoundTrip) {
  MoxSession session;
  Client client(&session);
  const MoxDirectType tcp = MOXDIRECT_TCP;
  ASSERT_TRUE(client.ConnectToServer("127.0.0.1", serverPort(), 1, &tcp, nullptr, 0));
  ASSERT_EQ(client.GetMinorVersion(), 4u);
  const uint32_t sel = 0x01050007u;

  // A synchronous subscribe: the reply names the selector and the host.
  MoxMsg subscribe;
  subscribe.Append("msgClass", static_cast<unsigned char>(1));
  subscribe.Append("chanSel", sel);
  std::string request = packed(subscribe);
  ASSERT_FALSE(request.empty());
  char reply[4096];
  // Holds the buffer's capacity going in and the reply's length coming out, which UnPack then
  // uses.
  unsigned replyLen = sizeof reply;
  ASSERT_TRUE(client.SyncSend(request.data(), static_cast<unsigned>(request.size()), reply,
                              &replyLen));
  MoxMsg answer;
  ASSERT_TRUE(MoxMsg_Is(answer.UnPack(reply, replyLen), 0));
  uint32_t got = 0;
  ASSERT_TRUE(getU32(answer, "chanSel", &got));
  EXPECT_EQ(got, sel);
  MoxField host;
  ASSERT_TRUE(MoxMsg_Is(answer.Get("chanHost", host), 0));
  ASSERT_EQ(host.Size(), 4u);
  EXPECT_EQ(std::memcmp(host.Value(), "\x7f\x00\x00\x01", 4), 0);

  // Publishes come back to the subscriber, in order and whole: one byte,
  // and bodies larger than one read of the link.
  const size_t kSizes[] = {1, 70000, 300000};
  std::vector<std::string> bodies;
  for (size_t n : kSizes) {
    std::string body(n, '\0');
    // The factor is odd, so the pattern repeats only after 256 bytes, and n shifts its start: the
    // bodies begin with 1, 112 and 224. Lost, moved or swapped pieces therefore show.
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>((i * 131 + n) & 0xFF);
    MoxMsg publish;
    publish.Append("msgClass", static_cast<unsigned char>(3));
    publish.Append("chanSel", sel);
    publish.Append("data", MOXMSG_OPAQUE, static_cast<uint32_t>(n), body.data());
    std::string message = packed(publish);
    ASSERT_FALSE(message.empty());
    ASSERT_TRUE(client.Send(message.data(), static_cast<unsigned>(message.size())));
    bodies.push_back(body);
  }
  ASSERT_TRUE(runUntil(session, client, bodies.size(), 10000))
      << "got " << client.received.size() << " of " << bodies.size();
  for (size_t k = 0; k < bodies.size(); ++k) {
    SCOPED_TRACE(k);
    MoxMsg m;
    std::string& raw = client.received[k];
    ASSERT_TRUE(MoxMsg_Is(m.UnPack(&raw[0], static_cast<uint32_t>(raw.size())), 0));
    uint32_t cls = 0, chan = 0;
    ASSERT_TRUE(getU32(m, "msgClass", &cls));
    // Published with class 3, a message reaches the subscriber with class 4.
    EXPECT_EQ(cls, 4u);
    ASSERT_TRUE(getU32(m, "chanSel", &chan));
    EXPECT_EQ(chan, sel);
    MoxField d;
    ASSERT_TRUE(MoxMsg_Is(m.Get("data", d), 0));
    // Must stop the test on a mismatch, or the memcmp below could read past the end of the shorter
    // body.
    ASSERT_EQ(d.Size(), bodies[k].size());
    EXPECT_EQ(std::memcmp(d.Value(), bodies[k].data(), d.Size()), 0);
  }
  EXPECT_TRUE(client.errors.empty()) << client.errors.front();
}

}  // namespace
