// A client that reaches its server through an HTTP proxy with CONNECT: the
// system's tinyproxy, run in the foreground on a free port with a
// configuration of the test's own, ended by its process id.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "Lanx/Impl/tests/http_servers_test_util.h"
#include "Lanx/Impl/tests/lanx_test_util.h"

namespace {

using namespace lanx_test;
using http_test::Tinyproxy;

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
