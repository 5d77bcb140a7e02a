// Another local user watching a folder: every entry created in it is opened
// for reading by uid 65534 the moment it appears.
#ifndef QUOR3J_MOX_TESTS_WATCH_OTHER_USER_H
#define QUOR3J_MOX_TESTS_WATCH_OTHER_USER_H

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace watchtest {

enum class Watched { noneOpened, opened, cannotWatch };

// Runs write(round) for rounds 1..rounds (stopping at the first false, which
// `wrote` reports) while uid 65534 watches `dir` and opens every entry
// created there whose name is not one of `skip`. Needs root; the folder
// must be searchable by others.
inline Watched WhileAnotherUserWatches(const std::string& dir, const std::vector<std::string>& skip,
                                       int rounds, const std::function<bool(int)>& write, bool* wrote) {
  *wrote = true;
  int ready[2];
  if (pipe(ready) != 0) return Watched::cannotWatch;
  const pid_t pid = fork();
  if (pid < 0) return Watched::cannotWatch;
  if (pid == 0) {
    close(ready[0]);
    const int in = inotify_init();
    if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_CREATE) < 0) _exit(77);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    if (::write(ready[1], "r", 1) != 1) _exit(3);
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len && std::find(skip.begin(), skip.end(), e->name) == skip.end() &&
            open((dir + "/" + e->name).c_str(), O_RDONLY | O_NONBLOCK) >= 0)
          _exit(1);
        p += sizeof(inotify_event) + e->len;
      }
    }
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  const bool started = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  int status = 0;
  bool ended = false;
  for (int round = 1; started && round <= rounds && !ended && *wrote; ++round) {
    *wrote = write(round);
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (!started || (WIFEXITED(status) && WEXITSTATUS(status) == 77)) return Watched::cannotWatch;
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 1 ? Watched::opened : Watched::noneOpened;
}

}  // namespace watchtest

#endif
