// Under wine: bus sessions of the Windows bus client against the Linux bus
// daemon (its text in Q3_RYXD_DAEMON, set by cmake/q3_wine_with_peer.sh), and
// the start of a local daemon found on PATH.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "busclient/ryx_client.h"
#include "busclient/ryx_limits_int.h"

namespace {

struct Received {
  std::vector<std::string> subjects;
  std::vector<std::string> texts;
  std::vector<std::vector<unsigned char>> blobs;
};

void onMessage(ryx_Session, const void* subject, const void*, ryxmsg_Type type, uint32_t size,
               const void* data, void* closure) {
  Received* r = static_cast<Received*>(closure);
  r->subjects.push_back(static_cast<const char*>(subject));
  if (type == RYXMSG_TYPE_STRING) r->texts.push_back(static_cast<const char*>(data));
  if (type == RYXMSG_TYPE_OPAQUE) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    r->blobs.emplace_back(p, p + size);
  }
}

std::string daemonText() {
  const char* text = std::getenv("Q3_RYXD_DAEMON");
  return text ? text : "";
}

// Short limits for every test; the defaults come back after.
class WinBus : public ::testing::Test {
 protected:
  void SetUp() override {
    _ryx_Limits limits = *_ryx_GetLimits();
    limits.connectMs = 2000;
    limits.recordMs = 300;
    limits.retryPauseMs = 20;
    limits.reconnectMs = 50;
    _ryx_SetLimits(&limits);
  }
  void TearDown() override {
    for (ryx_Session s : sessions_) ryx_Term(s);
    _ryx_SetLimits(nullptr);
  }
  std::vector<ryx_Session> sessions_;
};

TEST_F(WinBus, MessagesGoThroughTheLinuxDaemon) {
  std::string text = daemonText();
  ASSERT_FALSE(text.empty()) << "Q3_RYXD_DAEMON names no daemon";
  ryx_Session rx = nullptr, tx = nullptr;
  ASSERT_EQ(RYX_OK, ryx_InitSync(&rx, "", "", text.c_str()));
  sessions_.push_back(rx);
  ASSERT_EQ(RYX_OK, ryx_InitSync(&tx, "", "", text.c_str()));
  sessions_.push_back(tx);
  Received got;
  ryx_ListenId listen;
  ASSERT_EQ(RYX_OK, ryx_ListenSubject(rx, &listen, "win.*", onMessage, &got));
  // The listen may reach the daemon after the first sends: repeat until heard.
  for (int i = 0; i < 300 && got.texts.empty(); ++i) {
    ASSERT_EQ(RYX_OK, ryx_Send(tx, "win.hello", RYXMSG_TYPE_STRING, 0, "from wine"));
    for (int j = 0; j < 10 && got.texts.empty(); ++j) ASSERT_EQ(RYX_OK, ryx_NextMessage(rx, 10));
  }
  ASSERT_FALSE(got.texts.empty());
  EXPECT_EQ("win.hello", got.subjects[0]);
  EXPECT_EQ("from wine", got.texts[0]);

  // A message far larger than one receive and one segment arrives whole.
  std::vector<unsigned char> large(300000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i * 7 + 3);
  ASSERT_EQ(RYX_OK,
            ryx_Send(tx, "win.large", RYXMSG_TYPE_OPAQUE, uint32_t(large.size()), large.data()));
  // Many small ones keep their order.
  for (int i = 0; i < 200; ++i) {
    char body[16];
    std::snprintf(body, sizeof body, "n%d", i);
    ASSERT_EQ(RYX_OK, ryx_Send(tx, "win.seq", RYXMSG_TYPE_STRING, 0, body));
  }
  got = Received{};
  for (int i = 0; i < 3000 && got.texts.size() < 200; ++i)
    ASSERT_EQ(RYX_OK, ryx_NextMessage(rx, 10));
  ASSERT_EQ(1u, got.blobs.size());
  EXPECT_TRUE(got.blobs[0] == large);
  ASSERT_EQ(200u, got.texts.size());
  for (int i = 0; i < 200; ++i) EXPECT_EQ("n" + std::to_string(i), got.texts[size_t(i)]);
}

// A loopback listener that accepts nothing by itself: each connection try
// of a session waits in its backlog, and counting them afterwards shows how
// many tries were made.
struct SilentListener {
  SOCKET socket = INVALID_SOCKET;
  int port = 0;
  WSADATA data;
  bool started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  SilentListener() {
    socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(socket, 16) == 0 &&
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  ~SilentListener() {
    closesocket(socket);
    if (started) WSACleanup();
  }
  // Connections that arrived (accepted and closed now).
  int Count() {
    u_long on = 1;
    ioctlsocket(socket, FIONBIO, &on);
    int n = 0;
    for (;;) {
      SOCKET c = accept(socket, nullptr, nullptr);
      if (c == INVALID_SOCKET) break;
      closesocket(c);
      ++n;
    }
    return n;
  }
};

std::string folderOfThisProgram() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\'));
}

// A fresh folder under TEMP, with the stand-in as ryxd.exe when asked, set as
// the only folder of PATH; the stand-in's record file in it.
struct DaemonFolder {
  std::string folder, record, oldPath;
  explicit DaemonFolder(bool withStandIn) {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    folder = std::string(temp) + "q3_daemon_start_" + std::to_string(GetCurrentProcessId()) +
             (withStandIn ? "_with" : "_without");
    CreateDirectoryA(folder.c_str(), nullptr);
    record = folder + "\\arguments.txt";
    DeleteFileA(record.c_str());
    if (withStandIn) {
      std::string from = folderOfThisProgram() + "\\q3_win32_ryxd_stand_in.exe";
      EXPECT_TRUE(CopyFileA(from.c_str(), (folder + "\\ryxd.exe").c_str(), FALSE)) << from;
    }
    char old[32768];
    DWORD n = GetEnvironmentVariableA("PATH", old, sizeof old);
    oldPath.assign(old, n < sizeof old ? n : 0);
    SetEnvironmentVariableA("PATH", folder.c_str());
    SetEnvironmentVariableA("Q3_STAND_IN_RECORD", record.c_str());
  }
  ~DaemonFolder() {
    SetEnvironmentVariableA("PATH", oldPath.c_str());
    DeleteFileA(record.c_str());
    DeleteFileA((folder + "\\ryxd.exe").c_str());
    RemoveDirectoryA(folder.c_str());
  }
  // The stand-in's arguments, waited for up to 20 s (it runs detached).
  std::vector<std::string> Arguments() {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(record, std::ios::binary);
      if (in) {
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
      }
      Sleep(10);
    }
    return {};
  }
};

TEST_F(WinBus, NoDaemonTextHostStartsTheDaemonOnPath) {
  SilentListener listener;
  ASSERT_NE(0, listener.port);
  DaemonFolder folder(true);
  std::string text = "tcp:" + std::to_string(listener.port);
  ryx_Session s = nullptr;
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_InitSync(&s, "", "", text.c_str()));
  // The stand-in listens on nothing: every try was made.
  EXPECT_EQ(4, listener.Count());
  std::vector<std::string> arguments = folder.Arguments();
  ASSERT_EQ(3u, arguments.size());
  EXPECT_EQ(folder.folder + "\\ryxd.exe", arguments[0]);
  EXPECT_EQ("-listen", arguments[1]);
  EXPECT_EQ(text, arguments[2]);
}

TEST_F(WinBus, NoDaemonOnPathEndsTheTriesAtOnce) {
  SilentListener listener;
  ASSERT_NE(0, listener.port);
  DaemonFolder folder(false);
  std::string text = "tcp:" + std::to_string(listener.port);
  ryx_Session s = nullptr;
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_InitSync(&s, "", "", text.c_str()));
  EXPECT_EQ(1, listener.Count());
}

TEST_F(WinBus, ADaemonOnAnotherHostIsNeverStarted) {
  SilentListener listener;
  ASSERT_NE(0, listener.port);
  DaemonFolder folder(true);
  std::string text = "tcp:127.0.0.1:" + std::to_string(listener.port);
  ryx_Session s = nullptr;
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_InitSync(&s, "", "", text.c_str()));
  EXPECT_EQ(4, listener.Count());
  Sleep(200);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(folder.record.c_str()));
}

}  // namespace
