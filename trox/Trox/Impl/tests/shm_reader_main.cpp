// trox_shm_reader KEY BLOCKING COUNT [ROUNDS]: a reader process of the
// shared-memory transport for the tests. It connects through registry entry
// 1, prints "attached", and ROUNDS times (1 when not given) waits for a line
// on standard input, then reads COUNT messages (5 s at most) and prints each
// as "msg <readRet> <hex bytes>"; a reader cut off prints "lag <errorId>
// <text>", a read that fails otherwise "failed <readRet> <text>", and either
// ends the round. Each round ends with "done".
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Trox/Impl/tests/shm_trox_util.h"

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: trox_shm_reader KEY BLOCKING COUNT [ROUNDS]\n");
    return 2;
  }
  const uint8_t blocking = static_cast<uint8_t>(atoi(argv[2]) != 0);
  const int perRound = atoi(argv[3]);
  const int rounds = argc == 5 ? atoi(argv[4]) : 1;
  TroxError err{};
  if (troxInitialize(0, &err) != 0) {
    printf("error %s\n", shm_trox::textOf(err).c_str());
    return 1;
  }
  TroxChannel *c = shm_trox::connectShm(argv[1], blocking, &err);
  if (!c) {
    printf("error %s", shm_trox::textOf(err).c_str());
    return 1;
  }
  printf("attached\n");
  fflush(stdout);
  for (int round = 0; round < rounds; ++round) {
    char line[64];
    if (!fgets(line, sizeof line, stdin)) return 1;
    int count = perRound;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count > 0 && std::chrono::steady_clock::now() < until) {
      int32_t readRet = 0;
      err = TroxError{};
      TroxBuffer *b = troxRead(c, &readRet, &err);
      if (b) {
        std::string hex;
        char two[3];
        for (uint32_t i = 0; i < b->length; ++i) {
          snprintf(two, sizeof two, "%02x", static_cast<uint8_t>(b->data[i]));
          hex += two;
        }
        printf("msg %d %s\n", readRet, hex.c_str());
        --count;
      } else if (readRet == -62) {
        printf("lag %d %s", err.errorId, shm_trox::textOf(err).c_str());
        break;
      } else if (readRet != TROX_RET_READ_WOULD_BLOCK) {
        printf("failed %d %s", readRet, shm_trox::textOf(err).c_str());
        break;
      } else {
        sched_yield();
      }
    }
    printf("done\n");
    fflush(stdout);
  }
  troxCloseChannel(c, &err);
  troxUninitialize();
  return 0;
}
