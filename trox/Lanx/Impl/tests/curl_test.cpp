// The HTTP/1.0 tunnel against the real curl tool: a new session's POST (the
// tunnel block and a connection request as its body) and GET (the same bytes
// URL-encoded in its path), a known session's POST, and a payload length of
// 0. The test steps the server while curl waits for its answer.
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "Lanx/Impl/tests/tunnel_test_util.h"

extern char **environ;

namespace {

using namespace lanx_test;

bool haveCurl() { return system("curl --version > /dev/null 2>&1") == 0; }

struct TempFile {
  std::string path;
  explicit TempFile(const char *tag) {
    char name[] = "/tmp/lanx_curl_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = std::string(name) + tag;
    rename(name, path.c_str());
  }
  ~TempFile() { unlink(path.c_str()); }
  void write(const Bytes &b) const {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<long>(b.size()));
  }
  Bytes read() const {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// curl with -i (the answer's header and body as received) into out.
pid_t startCurl(const std::vector<std::string> &extra, const std::string &url, const std::string &out) {
  std::vector<std::string> args = {"curl", "-s", "-i", "--http1.0", "--path-as-is", "--max-time", "10",
                                   "-o", out};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int waitCurl(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


// Accepts curl's connection and steps the session through results 1 and 4.
int serve(Server &srv, LanxSession **session, LanxError *err) {
  *session = nullptr;
  for (int i = 0; i < 200 && !*session; ++i) {
    if (trox_test::waitFor(srv.server->socketId, POLLIN, 25)) *session = srv.accept();
  }
  if (!*session) return 0;
  int rc = 1;
  for (int i = 0; i < 200 && (rc == 1 || rc == 4); ++i) {
    if (rc == 1) trox_test::waitFor((*session)->socketId, POLLIN, 25);
    rc = lanxSessionInit(*session, nullptr, err);
  }
  return rc;
}

class LanxHttp10Curl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveCurl()) GTEST_SKIP() << "curl is not installed";
  }
  Layer layer;
  Server srv{[](LanxSbindOpts &o) { o.flags |= LANX_SBIND_HTTP_TUNNEL; }};
  std::string url(const std::string &path = "lanx") const {
    return "http://127.0.0.1:" + std::to_string(srv.port) + "/" + path;
  }
};

const std::string kNewHeader = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

void expectNewAnswer(const Bytes &got) {
  ASSERT_EQ(got.size(), kNewHeader.size() + 8 + LANX_ACK_LENGTH) << hex(got);
  EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<long>(kNewHeader.size())), kNewHeader);
  const char *ack = reinterpret_cast<const char *>(got.data()) + kNewHeader.size() + 8;
  EXPECT_EQ(lanxGet16(ack), LANX_ACK_LENGTH);
  EXPECT_EQ(ack[3], 1);
  EXPECT_EQ(lanxGet16(ack + 10), 6144);
}

// A new session's block and request, as a POST body or URL-encoded in the
// path of a GET.
TEST_F(LanxHttp10Curl, NewSessionByPostAndByGet) {
  for (bool viaPost : {true, false}) {
    SCOPED_TRACE(viaPost ? "post" : "get");
    TempFile body(".body"), out(".out");
    body.write(newHttpSessionBody());
    pid_t curl = viaPost ? startCurl({"--data-binary", "@" + body.path, "-H", "Content-Type: application/octet-stream"},
                                     url(), out.path)
                         : startCurl({}, url(urlEncode(newHttpSessionBody())), out.path);
    ASSERT_GT(curl, 0);
    LanxSession *s = nullptr;
    LanxError err{};
    EXPECT_EQ(serve(srv, &s, &err), 3) << err.text;
    closeSession(s);
    EXPECT_EQ(waitCurl(curl), 0);
    expectNewAnswer(out.read());
  }
}

TEST_F(LanxHttp10Curl, KnownSessionIsAnsweredWith46Bytes) {
  TempFile body(".body"), out(".out");
  Bytes payload = frame("data");
  body.write(httpBlock(toBytes("\x11\x22\x33\x44WXYZ"), payload.size()) + payload);
  pid_t curl = startCurl({"--data-binary", "@" + body.path}, url(), out.path);
  ASSERT_GT(curl, 0);
  LanxSession *s = nullptr;
  LanxError err{};
  EXPECT_EQ(serve(srv, &s, &err), 5) << err.text;
  // curl leaves once it has the 8 bytes the answer announces.
  EXPECT_EQ(waitCurl(curl), 0);
  closeSession(s);
  Bytes got = out.read();
  EXPECT_EQ(got.size(), 46u);
  EXPECT_EQ(got, toBytes("HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n\x11\x22\x33\x44WXYZ"));
}

TEST_F(LanxHttp10Curl, PayloadLengthZero) {
  TempFile body(".body"), out(".out");
  body.write(httpBlock(Bytes(8, 0), 0));
  pid_t curl = startCurl({"--data-binary", "@" + body.path}, url(), out.path);
  ASSERT_GT(curl, 0);
  LanxSession *s = nullptr;
  LanxError err{};
  EXPECT_EQ(serve(srv, &s, &err), -1);
  EXPECT_NE(std::string(err.text).find("> Invalid LANX message length: 0"), std::string::npos) << err.text;
  EXPECT_EQ(err.code, 2);
  closeSession(s);
  EXPECT_NE(waitCurl(curl), 0);  // an empty reply
}

}  // namespace
