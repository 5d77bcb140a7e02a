// Locking mode 1: a reading thread and a writing thread on one channel
// while the peer echoes every message back; the channel's lock is the
// session's lock and guards its buffer lists and read state.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <future>
#include <thread>

#include "Trox/Impl/tests/trox_test_util.h"

using namespace trox_api_test;

namespace {

constexpr int kMessages = 300;

Bytes messageOf(int i) {
  // Every fifth message is fragmented.
  return pattern(i % 5 == 0 ? 9000 : 40 + i % 100, static_cast<uint8_t>(i));
}

TEST(TroxLockingMode1, ReaderAndWriterThreadsOnOneChannel) {
  Library lib(1);
  ASSERT_EQ(lib.rc, 0);
  Pair p(nullptr, [](TroxConnectOptions &o) { o.guaranteedOutputBuffers = 32; });
  ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
  std::atomic<bool> failed{false};
  std::atomic<int> echoed{0};
  std::thread writer([&] {
    TroxError err{};
    for (int i = 0; i < kMessages && !failed; ++i) {
      Bytes m = messageOf(i);
      TroxBuffer *b = nullptr;
      for (int t = 0; t < 2000 && !b; ++t) {
        b = troxGetBuffer(p.client, static_cast<uint32_t>(m.size()), 0, &err);
        if (!b) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!b) {
        failed = true;
        break;
      }
      memcpy(b->data, m.data(), m.size());
      b->length = static_cast<uint32_t>(m.size());
      int32_t w = 0, u = 0;
      int32_t rc = troxWrite(p.client, b, i % 3, 2, &w, &u, &err);
      for (int t = 0; t < 5000 && (rc == -10 || rc == -9); ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rc = troxWrite(p.client, b, i % 3, 2, &w, &u, &err);
      }
      for (int t = 0; t < 5000 && rc > 0; ++t) {
        trox_test::waitFor(p.client->socketId, POLLOUT, 5);
        rc = troxFlush(p.client, &err);
      }
      if (rc < 0) failed = true;
    }
  });
  std::vector<Bytes> received;
  std::thread reader([&] {
    TroxError err{};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (static_cast<int>(received.size()) < kMessages && !failed &&
           std::chrono::steady_clock::now() < until) {
      int32_t rr = 0;
      TroxBuffer *b = troxRead(p.client, &rr, &err);
      if (b) received.emplace_back(b->data, b->data + b->length);
      if (rr == TROX_RET_FAILURE) failed = true;
      if (!b && rr <= 0) trox_test::waitFor(p.client->socketId, POLLIN, 5);
    }
  });
  // This thread echoes on the accepted channel.
  TroxError err{};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (echoed < kMessages && !failed && std::chrono::steady_clock::now() < until) {
    int32_t rr = 0;
    TroxBuffer *b = troxRead(p.accepted, &rr, &err);
    if (b) {
      Bytes m(b->data, b->data + b->length);
      int32_t rc = -10;
      for (int t = 0; t < 5000 && rc != 0; ++t) {
        rc = writeOne(p.accepted, m, &err);
        if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (rc != 0) failed = true;
      ++echoed;
    } else if (rr == TROX_RET_FAILURE) {
      failed = true;
    } else if (rr <= 0) {
      trox_test::waitFor(p.accepted->socketId, POLLIN, 5);
    }
  }
  writer.join();
  reader.join();
  ASSERT_FALSE(failed) << err.text;
  ASSERT_EQ(received.size(), static_cast<size_t>(kMessages));
  // Priorities may reorder messages: compare as multisets.
  std::vector<Bytes> want;
  for (int i = 0; i < kMessages; ++i) want.push_back(messageOf(i));
  std::sort(want.begin(), want.end());
  std::sort(received.begin(), received.end());
  EXPECT_TRUE(want == received);
}

// A read blocked on a quiet connection, and an accept blocked on a quiet
// server, return once another thread wakes their record; the record stays
// whole for the close that follows.
TEST(TroxWake, BlockedReadReturnsWhenTheChannelIsWoken) {
  for (uint8_t mode : {uint8_t{1}, uint8_t{0}}) {
    Library lib(mode);
    ASSERT_EQ(lib.rc, 0);
    Pair p;
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    const int flags = fcntl(p.client->socketId, F_GETFL);
    ASSERT_EQ(fcntl(p.client->socketId, F_SETFL, flags & ~O_NONBLOCK), 0);  // reads block
    auto read = std::async(std::launch::async, [&] {
      TroxError err{};
      int32_t rr = 0;
      TroxBuffer *b = troxRead(p.client, &rr, &err);
      return b ? 1 : rr;
    });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the read did not block";
    troxWakeChannel(p.client);
    const bool returned = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) shutdown(p.client->socketId, SHUT_RDWR);  // lets the thread go
    ASSERT_TRUE(returned) << "the woken read did not return";
    EXPECT_EQ(read.get(), TROX_RET_FAILURE) << int(mode);
  }
}

TEST(TroxWake, BlockedAcceptReturnsWhenTheServerIsWoken) {
  Library lib(1);
  ASSERT_EQ(lib.rc, 0);
  std::string service;
  TroxServer *server = bindServer(&service, [](TroxBindOptions &o) { o.serverBlocking = 1; });
  ASSERT_NE(server, nullptr);
  auto accept = std::async(std::launch::async, [&] {
    TroxError err{};
    TroxAcceptOptions a{};
    return troxAccept(server, &a, &err);
  });
  EXPECT_EQ(accept.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the accept did not block";
  troxWakeServer(server);
  const bool returned = accept.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) shutdown(server->socketId, SHUT_RDWR);  // lets the thread go
  ASSERT_TRUE(returned) << "the woken accept did not return";
  EXPECT_EQ(accept.get(), nullptr);
  TroxError err{};
  EXPECT_EQ(troxCloseServer(server, &err), 0) << err.text;
}

}  // namespace
