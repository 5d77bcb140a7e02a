// A writing and a reading thread on one ring in one process (locking mode
// 1): every message arrives once, in order, plain and packed alike, with a
// non-blocking and with a blocking reader.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <future>
#include <thread>

#include "Trox/Impl/tests/shm_trox_util.h"
#include "transport_utils/tests/shm_names.h"

using namespace shm_trox;

namespace {

constexpr int kMessages = 3000;
constexpr uint32_t kSlots = 64;

// Locking mode 1, a ring's server, its writer and a reader; all closed at the end.
struct Ring {
  shm_test::Key key;
  TroxError err{};
  TroxServer *server = nullptr;
  TroxChannel *writer = nullptr;
  TroxChannel *reader = nullptr;
  explicit Ring(uint8_t blocking) {
    if (troxInitialize(1, &err) != 0 || !(server = bindShm(key.c_str(), kSlots, 256, &err)) ||
        !(writer = acceptShm(server, &err)))
      return;
    reader = connectShm(key.c_str(), blocking, &err);
  }
  ~Ring() {
    if (reader) troxCloseChannel(reader, &err);
    if (writer) troxCloseChannel(writer, &err);
    if (server) troxCloseServer(server, &err);
    while (troxUninitialize() == 0) {
    }
  }
};

void run(uint8_t blocking) {
  Ring ring(blocking);
  ASSERT_NE(ring.reader, nullptr) << ring.err.text;
  TroxChannel *writer = ring.writer;
  TroxChannel *reader = ring.reader;
  TroxError &err = ring.err;

  // The writer never runs more than half the ring ahead, so the reader is
  // never cut off however the threads are scheduled.
  std::atomic<int> consumed{0};
  std::atomic<bool> failed{false};
  std::thread w([&] {
    TroxError e{};
    for (int i = 0; i < kMessages && !failed; ++i) {
      while (i - consumed.load() >= static_cast<int>(kSlots / 2) && !failed) sched_yield();
      int32_t rc = i % 5 == 4 ? publishPacked(writer, {message(i, 8), message(i, 12)}, 64, &e)
                              : publish(writer, message(i, 16 + i % 200), &e);
      if (rc != 0) failed = true;
    }
  });
  int next = 0;
  int partsLeft = 0;
  while (next < kMessages && !failed) {
    int32_t rr = 0;
    TroxBuffer *b = troxRead(reader, &rr, &err);
    if (!b) {
      if (rr != -11) failed = true;
      sched_yield();
      continue;
    }
    if (numberOf(b) != next) {
      ADD_FAILURE() << "message " << numberOf(b) << " where " << next << " was due";
      failed = true;
      break;
    }
    if (next % 5 == 4) {
      EXPECT_EQ(rr, 1);
      EXPECT_EQ(b->length, partsLeft == 0 ? 8u : 12u);
      partsLeft = partsLeft == 0 ? 1 : 0;
      if (partsLeft) continue;
    } else {
      EXPECT_EQ(rr, 0);
      EXPECT_EQ(Bytes(b->data, b->data + b->length), message(next, 16 + next % 200));
    }
    ++next;
    consumed.store(next);
  }
  w.join();
  EXPECT_FALSE(failed) << err.text;
  EXPECT_EQ(next, kMessages);
}

TEST(ShmThreads, NonBlockingReader) { run(0); }
TEST(ShmThreads, BlockingReader) { run(1); }

// A blocking reader waiting on a quiet ring returns once another thread
// wakes its channel, which the close then ends.
TEST(ShmThreads, BlockedReaderReturnsWhenWoken) {
  Ring ring(1);
  ASSERT_NE(ring.reader, nullptr) << ring.err.text;
  TroxChannel *reader = ring.reader;
  auto read = std::async(std::launch::async, [&] {
    TroxError e{};
    int32_t rr = 0;
    return troxRead(reader, &rr, &e);
  });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the read did not wait";
  troxWakeChannel(reader);
  const bool returned = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) __atomic_store_n(&reader->state, TROX_CH_STATE_CLOSED, __ATOMIC_RELEASE);  // lets the thread go
  ASSERT_TRUE(returned) << "the woken read did not return";
  EXPECT_EQ(read.get(), nullptr);
  EXPECT_EQ(troxCloseChannel(reader, &ring.err), 0) << ring.err.text;
  ring.reader = nullptr;
}

// A close from another thread while a blocking reader waits on a quiet
// ring: the read returns without a message and the close returns once it
// has left (before, the close waited for the channel lock the reader held).
TEST(ShmThreads, CloseFromAnotherThreadEndsABlockedRead) {
  Ring ring(1);
  ASSERT_NE(ring.reader, nullptr) << ring.err.text;
  TroxChannel *reader = ring.reader;
  std::promise<void> started;
  auto read = std::async(std::launch::async, [&] {
    started.set_value();
    TroxError e{};
    int32_t rr = 0;
    return troxRead(reader, &rr, &e);
  });
  // The ring's reader waits by yielding, not asleep: a pause lets it reach
  // its wait (the test holds either way).
  started.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto close = std::async(std::launch::async, [&] {
    TroxError e{};
    return troxCloseChannel(reader, &e);
  });
  const bool closed = close.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool returned = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!closed || !returned) __atomic_store_n(&reader->state, TROX_CH_STATE_CLOSED, __ATOMIC_RELEASE);
  ASSERT_TRUE(closed) << "the close did not return";
  ASSERT_TRUE(returned) << "the read did not return";
  EXPECT_EQ(close.get(), 0);
  EXPECT_EQ(read.get(), nullptr);
  ring.reader = nullptr;
}

}  // namespace
