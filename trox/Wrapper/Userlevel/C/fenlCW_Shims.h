// The Fenl stack's thin layer over the operating system: the lock-protected
// error record every wrapper object carries, the auto-reset condition
// variable of the sleeping threads, locks, the allocation calls, counted
// intrusive lists, the process-wide packet reference lock and a few small
// wrappers of time, file status and sleep.
#ifndef TROX_WRAPPER_USERLEVEL_C_FENLCW_SHIMS_H
#define TROX_WRAPPER_USERLEVEL_C_FENLCW_SHIMS_H

#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include "transport_utils/kytLock.h"

#ifdef __cplusplus
extern "C" {
#endif

// Codes used across the transport.
enum {
  FENL_ERR_OK = 0,
  FENL_ERR_INVALID = 1,      // invalid request or a step that failed
  FENL_ERR_FAILURE = 2,      // failure (out of memory and the like)
  FENL_ERR_LIMIT = 6,        // resource over its limit: the caller may retry later
  FENL_ERR_INTERRUPTED = 15  // operation interrupted
};

// Caller-owned error record of every wrapper call.
typedef struct fenl_Error {
  char text[1024];
  uint32_t code;
  uint32_t sysError;
} fenl_Error;

// Error record of a wrapper object; every operation takes its lock, so a
// receive thread and a sender may report into the same record.
typedef struct ErrorInfo {
  char text[1024];
  uint32_t code;
  uint32_t sysError;  // errno of the reporting thread
  kyt_lock lock;
} ErrorInfo;

int ErrorInfo_init(ErrorInfo *ei);     // 1, or 0 when the lock cannot be made
int ErrorInfo_destroy(ErrorInfo *ei);  // 1
// Code, the thread's errno, and the text "%s:%d, %s (errno=%d). " (file,
// line, text, errno) or "%s:%d, %s" when errno is 0.
void ErrorInfo_set(ErrorInfo *ei, const char *file, int line, const char *text, uint32_t code);
// Appends when the result stays below 1023 characters; otherwise leaves the
// text unchanged. 1 when appended.
int ErrorInfo_append(ErrorInfo *ei, const char *text);
// Copies the text into buf (size bytes, always terminated when size > 0).
void ErrorInfo_copyText(ErrorInfo *ei, char *buf, uint32_t size);
// Copies text, code and system error into a caller record.
void ErrorInfo_copyOut(ErrorInfo *ei, fenl_Error *out);
void ErrorInfo_setCode(ErrorInfo *ei, uint32_t code);
uint32_t ErrorInfo_getCode(ErrorInfo *ei);

// Condition variable with auto-reset event semantics: a signal wakes one
// waiter, or the next wait returns at once when nobody waits; signals given
// while the event is already set are lost. The caller holds cs around the
// waits (cs is the mutex of the condition variable); a wait leaves it once
// and enters it again.
typedef struct fenlCW_CondVar {
  kyt_lock cs;
  // The event: its own mutex, condition variable and flag.
  pthread_mutex_t evMutex;
  pthread_cond_t evCond;
  int evSet;
  int evFd;       // eventfd mirroring the event while a second handle is set, else -1
  int secondFd;   // optional second handle (a descriptor), -1 when absent
  uint32_t nHandles;  // 1, or 2 with a second handle
} fenlCW_CondVar;

// Results of the waits.
enum {
  FENLCW_WAIT_TIMEOUT = 0,  // time limit passed (or the wait failed)
  FENLCW_WAIT_EVENT = 1,    // the event woke the waiter
  FENLCW_WAIT_SECOND = 2    // the second handle became readable
};

int fenlCW_CondVar_init(fenlCW_CondVar *cv);  // 1, or 0 (nothing left made)
void fenlCW_CondVar_destroy(fenlCW_CondVar *cv);
int fenlCW_CondVar_wait(fenlCW_CondVar *cv);
int fenlCW_CondVar_timedWait(fenlCW_CondVar *cv, uint32_t seconds, uint32_t milliseconds);
// Waits until the given moment (seconds and milliseconds since 1970);
// returns FENLCW_WAIT_EVENT at once when the moment has passed.
int fenlCW_CondVar_waitUntil(fenlCW_CondVar *cv, uint64_t seconds, uint32_t milliseconds);
void fenlCW_CondVar_signal(fenlCW_CondVar *cv);
// -1 removes the second handle; any other descriptor adds it. The second
// handle is only watched, never read: its owner resets it. 1, or 0 when the
// mirroring eventfd cannot be made.
int fenlCW_CondVar_setSecondHandle(fenlCW_CondVar *cv, int fd);
void fenlCW_CondVar_enter(fenlCW_CondVar *cv);
void fenlCW_CondVar_leave(fenlCW_CondVar *cv);

// Locks: recursive, each in its own allocation.
kyt_lock *fenlCW_Lock_create(void);  // null when memory runs out
void fenlCW_Lock_destroy(kyt_lock *lock);
void fenlCW_Lock_lock(kyt_lock *lock);
// 1 when taken; otherwise 0, and 0 is written into *result when given.
int fenlCW_Lock_tryLock(kyt_lock *lock, int *result);
void fenlCW_Lock_unlock(kyt_lock *lock);
// The engine's control lock with its busy mark.
void fenlCW_Lock_enterBusy(kyt_lock *lock, volatile uint32_t *busy);
void fenlCW_Lock_leaveBusy(kyt_lock *lock, volatile uint32_t *busy);

// Process-wide lock of packet reference counts. Usable at any time;
// init/destroy count the contexts that use it.
void fenlCW_PktRefLock_init(void);
void fenlCW_PktRefLock_destroy(void);
void fenlCW_PktRefLock_enter(void);
void fenlCW_PktRefLock_leave(void);

// Allocation through the transport library's allocation pair (the context
// is not used). Sizes beyond 32 bits are refused.
void *fenlCW_alloc(void *context, uint64_t size);
void fenlCW_free(void *memory);  // null is ignored

// Counted intrusive lists. An element keeps two link pointers (next,
// previous) at the list's link offset; an empty list's links point at the
// head itself. Every operation keeps the count.
typedef struct __attribute__((may_alias)) fenlCW_Link {
  struct fenlCW_Link *next;
  struct fenlCW_Link *prev;
} fenlCW_Link;

typedef struct fenlCW_List {
  fenlCW_Link *first;
  fenlCW_Link *last;
  int32_t linkOffset;
  uint32_t count;
} fenlCW_List;

void fenlCW_List_init(fenlCW_List *list, int32_t linkOffset);
void fenlCW_List_insertTail(fenlCW_List *list, void *element);
void fenlCW_List_insertHead(fenlCW_List *list, void *element);
void fenlCW_List_insertBefore(fenlCW_List *list, void *at, void *element);
void fenlCW_List_insertAfter(fenlCW_List *list, void *at, void *element);
// Unlinks the element and clears its link; an element on no list (cleared
// link) is left alone.
void fenlCW_List_remove(fenlCW_List *list, void *element);
// The first / last element, unlinked; null on an empty list.
void *fenlCW_List_popHead(fenlCW_List *list);
void *fenlCW_List_popTail(fenlCW_List *list);
int fenlCW_List_isEmpty(const fenlCW_List *list);
void *fenlCW_List_first(const fenlCW_List *list);  // null when empty
// The element after the given one, null after the last.
void *fenlCW_List_next(const fenlCW_List *list, const void *element);

// Small wrappers.
int fenlCW_stat(const char *path, struct stat *st);  // the system's stat
struct tm *fenlCW_localtime(time_t t, struct tm *out);
// The time of day in whole seconds; a test may set it (0 gives the
// system's clock back).
uint32_t fenlCW_timeSeconds(void);
void fenlCW_setTestSeconds(uint32_t seconds);
// Milliseconds of the monotonic clock, for deadlines.
uint64_t fenlCW_monotonicMs(void);
void fenlCW_sleepMs(uint32_t ms);
void fenlCW_emptyHandler(int sig);

// The process-wide log hook.
typedef void (*fenlCW_LogHook)(const char *text, int kind, const char *text2);
void fenlCW_setLogHook(fenlCW_LogHook hook);
void fenlCW_clearLogHook(void);
fenlCW_LogHook fenlCW_getLogHook(void);

#ifdef __cplusplus
}
#endif

#endif
