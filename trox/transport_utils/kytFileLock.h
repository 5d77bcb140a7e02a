// A bounded exclusive lock on an open file, shared by the processes of the
// host: a POSIX record lock over the whole file. It belongs to the process
// that takes it, so a child forked meanwhile does not inherit it and cannot
// keep it after its parent lets go; it ends when the process closes any of
// its descriptors of the file. It does not keep out the process's own
// threads: the caller holds a mutex of its own around the lock and the
// descriptor's life.
#ifndef TROX_TRANSPORT_UTILS_KYTFILELOCK_H
#define TROX_TRANSPORT_UTILS_KYTFILELOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef _WIN32
// Tries without blocking until waitMs have passed (at least once): 1 when
// taken, 0 when another process held it all along or the file cannot be
// locked.
int kyt_fileLockTake(int fd, uint32_t waitMs);
void kyt_fileLockRelease(int fd);
#endif

#ifdef __cplusplus
}
#endif

#endif
