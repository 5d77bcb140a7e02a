// A client that reaches its server through an HTTP proxy with CONNECT: the
// system's tinyproxy, run in the foreground on a free port with a
// configuration of the test's own, ended by its process id.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>

#include "Lanx/Impl/tests/lanx_test_util.h"

extern char **environ;

namespace {

using namespace lanx_test;

class Tinyproxy {
 public:
  Tinyproxy(uint16_t allowedPort) {
    char dir[] = "/tmp/lanx_proxy_XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    port = freePort();
    std::ofstream conf(dir_ + "/tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort " << allowedPort
         << "\nTimeout 10\nMaxClients 10\nLogLevel Critical\n";
    conf.close();
    std::string confPath = dir_ + "/tinyproxy.conf";
    const char *argv[] = {"tinyproxy", "-d", "-c", confPath.c_str(), nullptr};
    if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Ready once it accepts a connection.
    for (int i = 0; i < 100 && !ready_; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = trox_test::loopbackAddr(port);
      ready_ = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
      close(fd);
      if (!ready_) usleep(20000);
    }
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      unlink((dir_ + "/tinyproxy.conf").c_str());
      rmdir(dir_.c_str());
    }
  }
  bool ready() const { return ready_; }
  uint16_t port = 0;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string dir_;
};

// A non-blocking client through the proxy, stepped until it has sent its
// request past the proxy or failed.
LanxSession *throughProxy(uint16_t proxyPort, uint16_t serverPort, int *rc, LanxError *err) {
  std::string proxy = portText(proxyPort);
  LanxSession *c = connectClient(
      serverPort,
      [&](LanxCbindOpts &o) {
        o.proxyHost = "127.0.0.1";
        o.proxyPort = proxy.c_str();
      },
      err);
  *rc = c ? 1 : -1;
  for (int i = 0; i < 200 && *rc == 1 && c->connection->state != LANX_HS_READ_ACK; ++i) {
    trox_test::waitFor(c->socketId, c->connection->state == LANX_HS_PROXY_REPLY ? POLLIN : POLLOUT, 50);
    *rc = lanxSessionInit(c, nullptr, err);
  }
  return c;
}

TEST(LanxProxy, HandshakeThroughConnect) {
  if (system("command -v tinyproxy > /dev/null 2>&1") != 0) GTEST_SKIP() << "tinyproxy is not installed";
  Layer layer;
  Server srv;
  ASSERT_NE(srv.server, nullptr);
  Tinyproxy proxy(srv.port);
  ASSERT_TRUE(proxy.ready());

  LanxError err{};
  int rc = 0;
  LanxSession *c = throughProxy(proxy.port, srv.port, &rc, &err);
  ASSERT_EQ(rc, 1) << err.text;
  LanxSession *s = srv.accept();
  ASSERT_NE(s, nullptr);
  int crc, src;
  LanxError serr{};
  stepBoth(c, s, &crc, &src, &err, &serr);
  EXPECT_EQ(crc, 3) << err.text;
  EXPECT_EQ(src, 3) << serr.text;
  EXPECT_GE(writeMessage(c, toBytes("via proxy"), 0, &err), 0);
  Bytes got;
  EXPECT_EQ(readMessage(s, &got, &serr), 1);
  EXPECT_EQ(got, toBytes("via proxy"));
  closeSession(c);
  closeSession(s);

  // A port the proxy does not allow: it answers 403.
  c = throughProxy(proxy.port, freePort(), &rc, &err);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(std::string(err.text).find("Could not read Proxy HTTP Ack received"), std::string::npos) << err.text;
  closeSession(c);
}

}  // namespace
