// q3_trox_win32_shm_writer KEY: a writer process of the shared-memory
// transport for the Windows tests. It binds KEY through registry entry 1
// (16 slots of up to 64 bytes) and prints "ready", or "error <text>" and
// ends. At the line "exit" it ends with exit(0) without closing anything;
// the test may instead terminate it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Trox/Impl/tests/shm_trox_util.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: q3_trox_win32_shm_writer KEY\n");
    return 2;
  }
  TroxError err{};
  if (troxInitialize(0, &err) != 0) {
    printf("error %s\n", shm_trox::textOf(err).c_str());
    return 1;
  }
  TroxServer *server = shm_trox::bindShm(argv[1], 16, 64, &err);
  TroxChannel *writer = server ? shm_trox::acceptShm(server, &err) : nullptr;
  if (!writer) {
    printf("error %s", shm_trox::textOf(err).c_str());
    fflush(stdout);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    if (strncmp(line, "exit", 4) == 0) exit(0);
  }
  for (;;) Sleep(1000);
}
