// Names of shared-memory test objects: unique per process and test (pid and
// a counter), so parallel runs never meet, and removed when the test ends.
#ifndef TROX_TRANSPORT_UTILS_TESTS_SHM_NAMES_H
#define TROX_TRANSPORT_UTILS_TESTS_SHM_NAMES_H

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace shm_test {

// "q3shm_<pid>_<n>" padded with 'k' to length characters when length is
// longer than that.
inline std::string uniqueKey(size_t length = 0) {
  static std::atomic<unsigned> counter{0};
  std::string key = "q3shm_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  if (key.size() < length) key.append(length - key.size(), 'k');
  return key;
}

// A key whose segment, control mutex, first event and lock file are
// unlinked at the end.
struct Key {
  std::string text;
  explicit Key(size_t length = 0) : text(uniqueKey(length)) {}
  ~Key() {
    shm_unlink(("/" + text + "_mem").c_str());
    sem_unlink(("/" + text + "_mtx0").c_str());
    sem_unlink(("/" + text + "_evt0").c_str());
    shm_unlink(("/" + text + "_lck").c_str());
  }
  const char *c_str() const { return text.c_str(); }
};

// Open descriptors of this process.
inline int openDescriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace shm_test

#endif
