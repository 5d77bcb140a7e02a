// trox_shm_writer KEY MODE COUNT [SLOTS LARGEST FIRST]: a writer process of
// the shared-memory transport for the tests, run as another user or as a
// second writer of this one. It binds KEY through registry entry 1 (SLOTS
// slots for messages of up to LARGEST bytes, 16 of 64 when not given), or
// prints "error <text>" and ends when it cannot; MODE "open" then opens
// the segment and the control mutex to every user (mode 0666), "closed"
// leaves them as they were made. It prints "ready", and at a line on its
// standard input publishes COUNT messages of 16 bytes, numbered from FIRST
// (0 when not given), and prints "published"; at the
// next line (or the end of its input) it closes and prints "done". MODE
// "mutex" binds nothing: it makes KEY's control mutex alone, mode 0666,
// value 1, prints "ready" and ends like the others.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Trox/Impl/tests/shm_trox_util.h"

int main(int argc, char **argv) {
  if (argc != 4 && argc != 7) {
    fprintf(stderr, "usage: trox_shm_writer KEY open|closed|mutex COUNT [SLOTS LARGEST FIRST]\n");
    return 2;
  }
  const uint32_t slots = argc == 7 ? static_cast<uint32_t>(atoi(argv[4])) : 16;
  const uint32_t largest = argc == 7 ? static_cast<uint32_t>(atoi(argv[5])) : 64;
  const int first = argc == 7 ? atoi(argv[6]) : 0;
  const std::string key = argv[1], mode = argv[2];
  const std::string mutexName = "/" + key + "_mtx0";
  if (mode == "mutex") {
    umask(0);
    sem_t *sem = sem_open(mutexName.c_str(), O_CREAT | O_EXCL, 0666, 1);
    if (sem == SEM_FAILED) {
      printf("error sem_open\n");
      return 1;
    }
    printf("ready\n");
    fflush(stdout);
    char line[64];
    (void)!fgets(line, sizeof line, stdin);
    sem_close(sem);
    sem_unlink(mutexName.c_str());
    printf("done\n");
    return 0;
  }
  TroxError err{};
  if (troxInitialize(0, &err) != 0) {
    printf("error %s\n", shm_trox::textOf(err).c_str());
    return 1;
  }
  TroxServer *server = shm_trox::bindShm(key.c_str(), slots, largest, &err);
  TroxChannel *writer = server ? shm_trox::acceptShm(server, &err) : nullptr;
  if (!writer) {
    printf("error %s", shm_trox::textOf(err).c_str());
    fflush(stdout);
    return 1;
  }
  if (mode == "open" && (chmod(("/dev/shm/" + key + "_mem").c_str(), 0666) != 0 ||
                         chmod(("/dev/shm/sem." + key + "_mtx0").c_str(), 0666) != 0)) {
    printf("error chmod\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  char line[64];
  if (fgets(line, sizeof line, stdin)) {
    for (int i = 0, count = atoi(argv[3]); i < count; ++i) {
      if (shm_trox::publish(writer, shm_trox::message(first + i, 16), &err) != 0) {
        printf("error %s", shm_trox::textOf(err).c_str());
        return 1;
      }
    }
    printf("published\n");
    fflush(stdout);
    (void)!fgets(line, sizeof line, stdin);
  }
  troxCloseChannel(writer, &err);
  troxCloseServer(server, &err);
  troxUninitialize();
  printf("done\n");
  return 0;
}
