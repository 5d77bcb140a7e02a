// Packets built on sender threads and released on a reader thread, with a
// second reference taken and dropped on each side: the pool's counts and
// the reference counts stay exact.
#include <string.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"

namespace {

// Four senders take packets from one shared pool, close an 8-byte body and push them onto a
// mutex-guarded deque that a single reader drains. Both sides release each packet, so either may
// be the one that returns it to the pool. The pool totals are read only after every thread has
// been joined.
TEST(NativePktThreads, PacketsCrossThreadsWithoutLosingCounts) {
  ErrorInfo ei;
  ASSERT_EQ(ErrorInfo_init(&ei), 1);
  fenlCW_NativePacketPool *pool = fenlCW_NativePacketPool_create(nullptr, &ei, 100000, 90000, 1500);
  ASSERT_NE(pool, nullptr);
  std::mutex m;
  std::deque<fenlCW_NativePkt *> queue;
  std::atomic<int> senders{4};
  std::atomic<int> read{0};
  constexpr int kPerSender = 2000;
  std::thread reader([&] {
    for (;;) {
      fenlCW_NativePkt *p = nullptr;
      {
        std::lock_guard<std::mutex> g(m);
        if (!queue.empty()) {
          p = queue.front();
          queue.pop_front();
        }
      }
      if (!p) {
        // A sender pushes its last packet before it lowers the counter, so after zero no push can
        // follow. The second look at the queue catches packets pushed since the first.
        if (senders == 0) {
          std::lock_guard<std::mutex> g(m);
          if (queue.empty()) break;
        }
        std::this_thread::yield();
        continue;
      }
      EXPECT_EQ(fenlCW_NativePkt_wireLength(p), 16u + 6 + 8);
      fenlCW_NativePkt_release(p);
      ++read;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      ErrorInfo own;
      ErrorInfo_init(&own);
      for (int i = 0; i < kPerSender; ++i) {
        fenlCW_NativePkt *p = fenlCW_NativePkt_getOutbound(pool, &own, 8);
        ASSERT_NE(p, nullptr);
        memcpy(p->cursor, "abcdefgh", 8);
        p->length = 8;
        ASSERT_EQ(fenlCW_NativePkt_closeBody(p, 0, &own), 30);
        // The reference must be added before the push: the reader could otherwise drop the last
        // one while this thread still uses the packet.
        fenlCW_NativePkt_addRef(p);  // one for the reader, one kept here
        {
          std::lock_guard<std::mutex> g(m);
          queue.push_back(p);
        }
        fenlCW_NativePkt_release(p);
      }
      ErrorInfo_destroy(&own);
      --senders;
    });
  }
  for (auto &th : threads) th.join();
  reader.join();
  EXPECT_EQ(read.load(), 4 * kPerSender);
  EXPECT_EQ(fenlCW_NativePacketPool_inUse(pool), 0u);
  EXPECT_EQ(pool->available, pool->allocated);
  fenlCW_NativePacketPool_destroy(pool);
  ErrorInfo_destroy(&ei);
}

}  // namespace
