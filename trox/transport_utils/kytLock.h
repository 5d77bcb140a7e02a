// The caller-owned re-entrant lock that guards shared transport records (a
// server's shared buffer pool, records shared between threads). The same
// thread may take it again while it holds it.
#ifndef TROX_TRANSPORT_UTILS_KYTLOCK_H
#define TROX_TRANSPORT_UTILS_KYTLOCK_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kyt_lock {
  pthread_mutex_t mutex;
} kyt_lock;

// 0 on success, -1 when the mutex cannot be made.
int kyt_lock_init(kyt_lock *lock);
void kyt_lock_destroy(kyt_lock *lock);
void kyt_lock_enter(kyt_lock *lock);
void kyt_lock_leave(kyt_lock *lock);

#ifdef __cplusplus
}
#endif

#endif
