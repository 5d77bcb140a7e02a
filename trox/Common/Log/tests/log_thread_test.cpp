// Records of eight threads into one locked log never interleave, while the
// level is changed from another thread.
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Log/fenl_Log.h"
#include "Common/Log/tests/log_fixture.h"

namespace {

using LogThreads = fenl_log_test::ScratchDir;

TEST_F(LogThreads, RecordsOfEightThreadsNeverInterleave) {
  fenl_Log *log = fenl_Log_construct(nullptr, "MT", path("mt.log").c_str(), 1, 3, 1u << 30, 0);
  ASSERT_NE(log, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  std::atomic<bool> stop{false};
  std::thread leveller([&] {
    while (!stop) fenl_Log_setLevel(log, 3);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([log, t] {
      // Longer than one formatting chunk, so one record takes several writes.
      const std::string body(500, char('a' + t));
      for (int i = 0; i < kRecords; ++i)
        fenl_Log_printErr(log, 2, FENL_LT_WARNING, "mt.cpp", "worker()", t + 1, "%d %s|%d\n", t,
                          body.c_str(), i);
    });
  }
  for (auto &th : threads) th.join();
  stop = true;
  leveller.join();
  fenl_Log_destroy(log);

  std::istringstream in(fenl_log_test::readFile(path("mt.log")));
  std::string line;
  int records = 0;
  std::vector<int> next(kThreads, 0);
  while (std::getline(in, line)) {
    // Date line, then the location line, then the message.
    std::string where, message;
    ASSERT_TRUE(std::getline(in, where));
    ASSERT_TRUE(std::getline(in, message));
    ASSERT_EQ(where.rfind(" MT: WARNING: [mt.cpp,worker(),", 0), 0u) << where;
    ASSERT_GE(message.size(), 4u);
    const int t = message[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << message;
    EXPECT_EQ(message, "  " + std::to_string(t) + " " + std::string(500, char('a' + t)) + "|" +
                           std::to_string(next[t]));
    ++next[t];
    ++records;
  }
  EXPECT_EQ(records, kThreads * kRecords);
}

}  // namespace
