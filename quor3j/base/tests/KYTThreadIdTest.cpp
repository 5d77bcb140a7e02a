/*
 * Checks the thread id against the kernel's own answer, between two threads and across a fork.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/KYTThreadId.h"

namespace {

TEST(KYTThreadId, IsTheKernelIdOfEachThreadAlsoInTheChildOfAFork) {
  const unsigned self = kytCurrentThreadId();
  EXPECT_EQ(static_cast<unsigned>(syscall(SYS_gettid)), self);
  EXPECT_EQ(self, kytCurrentThreadId());

  unsigned other = 0;
  std::thread t([&] { other = kytCurrentThreadId(); });
  t.join();
  EXPECT_NE(0u, other);
  EXPECT_NE(self, other);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child's only thread has the process id as its thread id; an id still cached from the
  // parent would differ. _exit skips the exit handlers inherited from the parent.
  if (child == 0) _exit(kytCurrentThreadId() == static_cast<unsigned>(getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's id is its own";
}

}  // namespace
