// The named locks are made on first use exactly once, whichever of many
// threads comes first, and none goes on before they are made.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "wincore/WinCore.h"

namespace {

std::atomic<int> makes{0};
int madeValue = 0;  // plain: written by the maker, read by all after makeOnce

void make() {
  makes.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  madeValue = 42;
}

void yieldNow() { std::this_thread::yield(); }

TEST(WinMakeOnce, EightThreadsMakeOnce) {
  for (int round = 0; round < 20; ++round) {
    makes = 0;
    madeValue = 0;
    std::atomic<int32_t> state{0};
    std::atomic<bool> go{false};
    std::vector<int> seen(8, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        q3win::makeOnce(state, make, yieldNow);
        seen[static_cast<size_t>(i)] = madeValue;
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, makes.load());
    EXPECT_EQ(2, state.load());
    for (int v : seen) EXPECT_EQ(42, v);
  }
  // Made stays made: a later call makes nothing.
  std::atomic<int32_t> state{2};
  makes = 0;
  q3win::makeOnce(state, make, yieldNow);
  EXPECT_EQ(0, makes.load());
}

}  // namespace
