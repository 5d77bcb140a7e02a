// A chunked tunnel whose session writes on one thread while its channels are
// replaced from another, each session under its own lock: every message
// arrives once and in order, first on the old stream up to its last chunk,
// then on the new one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Lanx/Impl/tests/tunnel_test_util.h"

namespace {

using namespace lanx_test;

struct Lock {
  kyt_lock lock;
  Lock() { kyt_lock_init(&lock); }
  ~Lock() { kyt_lock_destroy(&lock); }
};

// The payloads of the data chunks in a chunked stream (one-byte chunks, the
// replacement acknowledgements, are skipped); *ended tells whether the last
// chunk was seen.
std::vector<std::string> chunkPayloads(const Bytes &b, size_t from, bool *ended) {
  std::vector<std::string> out;
  *ended = false;
  size_t p = from;
  while (p < b.size()) {
    size_t eol = p;
    while (eol + 1 < b.size() && !(b[eol] == '\r' && b[eol + 1] == '\n')) ++eol;
    if (eol + 1 >= b.size()) break;
    unsigned size = 0;
    if (sscanf(std::string(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(eol)).c_str(), "%x", &size) != 1)
      break;
    p = eol + 2;
    if (size == 0) {
      *ended = true;
      break;
    }
    if (p + size + 2 > b.size()) break;
    if (size > 3) out.emplace_back(b.begin() + static_cast<long>(p) + 3, b.begin() + static_cast<long>(p + size));
    p += size + 2;
  }
  return out;
}

Bytes readUntilClosed(int fd, int ms) {
  Bytes all;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (!trox_test::waitFor(fd, POLLIN, 20)) continue;
    uint8_t tmp[4096];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    all.insert(all.end(), tmp, tmp + n);
  }
  return all;
}

TEST(LanxTunnelThreads, ReplacementWhileWriting) {
  Layer layer(1);
  Server srv;
  Lock streamLock, controlLock, lock2, lock3;
  Tunnel t(srv, true, kTunnelPid, &streamLock.lock, &controlLock.lock);
  ASSERT_TRUE(t.ok) << t.control.text();
  constexpr int kMessages = 300;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      LanxError e{};
      if (writeMessage(t.session(), toBytes("m" + std::to_string(i)), i % 3, &e) < 0) break;
      written.store(i + 1);
    }
  });
  // Readers of both streams run alongside, so that no socket buffer fills.
  Bytes oldStream, newStream;
  Channel stream2, control2;
  ASSERT_TRUE(stream2.open(srv, &lock2.lock));
  std::thread oldReader([&] { oldStream = readUntilClosed(t.stream.fd, 5000); });
  while (written.load() < kMessages / 3) std::this_thread::yield();
  EXPECT_EQ(stream2.send(postHeader() + tunnelMsg(LANX_TUNNEL_REPLACE_STREAM, t.id)), -1) << stream2.text();
  ASSERT_TRUE(control2.open(srv, &lock3.lock));
  EXPECT_EQ(control2.send(postHeader() + tunnelMsg(LANX_TUNNEL_REPLACE_CONTROL, t.id)), -1) << control2.text();
  writer.join();
  LanxError e{};
  EXPECT_EQ(lanxFlushSess(t.session(), &e), 0) << e.text;
  oldReader.join();
  newStream = readUntilClosed(stream2.fd, 300);

  bool oldEnded = false, newEnded = false;
  std::vector<std::string> got = chunkPayloads(oldStream, 0, &oldEnded);
  EXPECT_TRUE(oldEnded);
  std::string text(newStream.begin(), newStream.end());
  size_t body = text.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  for (const std::string &m : chunkPayloads(newStream, body + 4, &newEnded)) got.push_back(m);
  // Messages of one priority keep their order; every message comes once.
  ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
  int last[3] = {-1, -1, -1};
  std::vector<bool> seen(kMessages);
  for (const std::string &m : got) {
    int i = std::stoi(m.substr(1));
    ASSERT_FALSE(seen[static_cast<size_t>(i)]) << m;
    seen[static_cast<size_t>(i)] = true;
    EXPECT_GT(i, last[i % 3]) << m;
    last[i % 3] = i;
  }
}

}  // namespace
