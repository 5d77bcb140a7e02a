// Exiting the process while a thread of the program still runs library code.
//
// exitWhileRunning() starts a thread that runs a body over and over, waits
// until it is under way and calls exit(0). A test file also defines
// EXIT_WHILE_RUNNING_PAUSE: a static object built before every other one of
// the program (init_priority 101), so destroyed after all of them, whose
// destructor then waits a few milliseconds. The thread so surely goes on
// running after every process-wide object of the libraries has been through
// its destruction; with the sanitizers a use of one of them that was freed
// ends the process with a report and a non-zero status.
#ifndef QUOR3J_SELECT_TESTS_EXIT_WHILE_RUNNING_H
#define QUOR3J_SELECT_TESTS_EXIT_WHILE_RUNNING_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <thread>
#include <utility>

namespace exit_while_running {

// Milliseconds the last destructor of the program waits (0: none).
inline std::atomic<int> pauseMs{0};
// Called by the last destructor after its wait, when set: a test's check
// of what the exit did, which ends the process with its own status.
inline void (*lastCheck)() = nullptr;

struct LastDestructor {
  ~LastDestructor() {
    for (int ms = pauseMs.load(); ms > 0; --ms) ::usleep(1000);
    if (lastCheck) lastCheck();
  }
};

// Runs body on a thread of its own, again and again (a body that does not
// return, such as a loop, runs once); once ready() holds (by default: once
// the body has returned a first time) the process exits with 0 and its last
// destructor waits pause milliseconds.
[[noreturn]] inline void exitWhileRunning(std::function<void()> body, std::function<bool()> ready = {},
                                          int pause = 20) {
  // Both live on the heap: the thread uses them until the process ends.
  auto* ran = new std::atomic<bool>(false);
  auto* work = new std::function<void()>(std::move(body));
  std::thread([ran, work] {
    for (;;) {
      (*work)();
      ran->store(true);
    }
  }).detach();
  while (ready ? !ready() : !ran->load()) ::usleep(200);
  pauseMs.store(pause);
  std::exit(0);
}

// One way of exiting while a thread runs: a function that does not return.
struct Case {
  const char* name;
  void (*run)();
};

// Runs each case in a child process of its own, runs times over; every child
// must exit with 0.
inline void expectCleanExits(std::initializer_list<Case> cases, int runs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases)
    for (int run = 0; run < runs; ++run)
      EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(0), "") << c.name << ", run " << run;
}

}  // namespace exit_while_running

#define EXIT_WHILE_RUNNING_PAUSE \
  __attribute__((init_priority(101))) exit_while_running::LastDestructor exitWhileRunningPause

#endif
