// A raw client of ryxd for tests that run it as another user:
//   ryxd_raw_peer PORT
// Connects to 127.0.0.1:PORT and prints one line: "closed" when the daemon
// closes the connection before its version record, else "open", then takes
// part in the bus: listens on everything, sends one message into a session
// inbox ("_INBOX.rootsess.1") and prints "read" for every message it gets
// within a second.
#include <cstdio>
#include <cstdlib>

#include "ryxd/tests/raw_client.h"

using namespace ryxd_test;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ryxd_raw_peer PORT\n");
    return 2;
  }
  Raw raw;
  if (!raw.connect(static_cast<uint16_t>(std::atoi(argv[1])))) {
    std::printf("no connection\n");
    return 1;
  }
  if (!handshake_v4(raw)) {
    std::printf("closed\n");
    return 0;
  }
  std::printf("open\n");
  std::fflush(stdout);
  raw.write(listen_msg(">"));
  raw.write(data_msg("_INBOX.rootsess.1", "from another user"));
  while (!raw.read_msg(1000).empty()) std::printf("read\n");
  return 0;
}
