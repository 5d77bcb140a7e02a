// Tells when a test's thread has gone to sleep in the kernel (a blocking
// recv, send, accept, poll or lock), so that a test can act on a call that
// is really waiting rather than guess with a pause.
#ifndef TROX_TROX_IMPL_TESTS_THREAD_WAIT_UTIL_H
#define TROX_TROX_IMPL_TESTS_THREAD_WAIT_UTIL_H

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace thread_wait {

inline pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits until the thread sleeps, up to limit; true when it does.
inline bool asleep(pid_t tid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace thread_wait

#endif
