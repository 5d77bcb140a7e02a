// ryxd: the bus daemon for tests and for the default local set-up.
// Usage: see usage_text() in ryxd_daemon.cpp or README.md in this folder.
#include <csignal>
#include <cstdio>
#include <string>

#include "ryxd/ryxd_daemon.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
  ryxd::Options opts;
  std::string error;
  if (!ryxd::parse_args(argc, argv, &opts, &error)) {
    std::fprintf(stderr, "ryxd: %s\n%s", error.c_str(), ryxd::usage_text());
    return 2;
  }
#ifdef __GLIBC__
  // Write queues and the input of large messages come and go in sizes of
  // megabytes. With a fixed threshold each such buffer is a map of its own
  // that goes back to the system when freed; left to itself the allocator
  // raises its threshold after the first such free and keeps the later
  // ones in its heap, so that the process grew well past its totals.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  // This is our own process: a peer that goes away must not end it.
  std::signal(SIGPIPE, SIG_IGN);
  ryxd::Daemon daemon(opts);
  if (!daemon.open(&error)) {
    std::fprintf(stderr, "ryxd: %s\n", error.c_str());
    return 1;
  }
  // One start-up line on standard output tells a test which ports it got.
  if (opts.control) {
    std::printf("ryxd listening on tcp:%u control tcp:%u\n", daemon.port(), daemon.control_port());
  } else {
    std::printf("ryxd listening on tcp:%u\n", daemon.port());
  }
  std::fflush(stdout);
  daemon.run();
}
