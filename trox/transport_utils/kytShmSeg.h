// Named shared-memory segments: a segment with a small header that one
// process creates and others attach to by key, a bump allocator that lays
// blocks out in it (and the matching cursor with which readers walk the same
// layout), named mutexes and events of a segment, and the ring descriptor
// that a writer and its readers keep in the segment.
//
// A segment with key K is the POSIX shared-memory object "/" K "_mem"; mutex
// n is the named semaphore "/" K "_mtx" n (value 1) and event n the named
// semaphore "/" K "_evt" n (value 0). All are made with mode 0600, and an
// existing object is created over or attached to only when it is a regular
// file of this user with mode 0600. A key holding '/' is refused. The header, and every block the transports lay
// out, is in little-endian order, the machine's own.
//
// A key has one creator at a time. The creator holds a write lock on its
// segment's open file (the system drops it when the creator closes the
// segment or ends); creating under a key whose creator still holds it is
// refused (errno 16). A segment whose creator is gone is not written over:
// its name is removed (processes that mapped it keep it whole, and see it
// removed) and a new object is made under the name. A creator removes only
// the names that are still its own objects, and only in the process that
// made them (a forked child's copies remove nothing). Creators of one key
// are serialised by the key's lock file, so an object still being made
// counts as taken. The Windows form
// (win32/kytShmSegWin.cpp) cannot remove a name while any process holds
// the object: a key has a short series of names there, a creator takes the
// first no process holds and an attach the first whose creator is alive,
// told by a liveness event only the creator holds.
#ifndef TROX_TRANSPORT_UTILS_KYTSHMSEG_H
#define TROX_TRANSPORT_UTILS_KYTSHMSEG_H

#ifndef _WIN32
#include <semaphore.h>
#endif
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KYT_SHM_MAGIC 0x12FE68BAu
#define KYT_SHM_HEADER_LENGTH 24
// Longest key of a segment, and the length from which a mutex or event key
// is refused.
#define KYT_SHM_MAX_KEY 250
#define KYT_SHM_MUTEX_KEY_REFUSED 247
// Default limit on a wait for a segment's mutex, in milliseconds.
#define KYT_SHM_MUTEX_WAIT_MS 5000

// At offset 0 of every segment.
typedef struct KytShmHeader {
  uint32_t magic;
  uint16_t pid;           // low 16 bits of the creator's process id
  uint16_t headerLength;  // 24
  uint64_t size;          // segment size, header included
  uint64_t nextFree;      // next free offset; starts at 24
} KytShmHeader;

// 40 bytes inside a segment; offsets are from the segment's start.
typedef struct KytShmRing {
  uint64_t start;
  uint64_t end;
  uint64_t writeOffset;
  uint64_t readOffset;
  uint32_t slotSize;
  uint32_t slotCount;
} KytShmRing;

// Per process: the open object, where it is mapped and how much is mapped.
typedef struct KytShmSeg {
  int32_t mapping;  // descriptor of the shared-memory object; -1 when closed
  void *view;
  KytShmHeader *header;
  uint64_t mappedSize;
  char name[272];  // the object's name, for the creator's unlink
  int32_t creatorPid;  // the process that made it; 0 when attached
  // The creator's hold that tells it alive, -1 when none. Linux: its lock
  // on the object, held through a descriptor of its own that a forked child
  // closes (a handle of that list); Windows: its liveness event.
  int32_t creatorLock;
} KytShmSeg;

// A named semaphore standing for a mutex or an event of a segment.
typedef struct KytShmSem {
#ifdef _WIN32
  void *handle;  // the named mutex or event
#else
  sem_t *sem;
#endif
  int32_t created;  // 1 when this process made it (its close unlinks the name)
  char name[256];
#ifndef _WIN32
  // The file behind the name as made: a close unlinks the name only while
  // it is still this one.
  uint64_t device;
  uint64_t inode;
  int32_t creatorPid;  // the process that made it: only its close unlinks
#endif
} KytShmSem;

void kytShmSegInit(KytShmSeg *seg);

// 1, or -1 with a text in errorText (errorSize bytes). A name whose creator
// is alive is refused with errno 16. Takes the key's lock for its length.
int32_t kytShmSegCreate(KytShmSeg *seg, const char *key, uint64_t size, char *errorText, size_t errorSize);
#ifndef _WIN32
// Creators of one key are serialised by the key's lock: the advisory lock
// on the lock file "/" K "_lck" of this user (mode 0600, never removed),
// waited on within the mutex wait limit. A creator takes it before it makes
// any object of the key and holds it until its objects are laid out and
// locked. A handle of the lock (>= 0), or -1 with a text (errno 110 out of
// time, 13 a lock file that is not this user's alone, 37 when 128 locks are
// already held in this process). A forked child does not hold the locks
// its parent held or was taking at the fork: its copies are closed in it.
int32_t kytShmKeyLock(const char *key, char *errorText, size_t errorSize);
void kytShmKeyUnlock(int32_t lock);
// kytShmSegCreate for a caller that holds the key's lock.
int32_t kytShmSegCreateLocked(KytShmSeg *seg, const char *key, uint64_t size, char *errorText, size_t errorSize);
#endif
// 1 when this user's segment of the key exists and its creator is alive
// (on Windows: on any of the key's names), else 0 (a bad key included).
// Asked before anything of a key is made anew.
int32_t kytShmSegInUse(const char *key);
// 1 while the process that created the attached segment still holds it as
// its creator, 0 once that creator closed it, ended or was killed (a
// process not yet reaped included). Told by what the system lets go of when
// a process ends, never by a process id: on Linux the creator's lock on the
// object (and the name still standing for it), on Windows the named
// liveness event that only the creator holds open. Another user's object
// under those names counts as no creator.
int32_t kytShmSegCreatorAlive(const KytShmSeg *seg);
// Attaching to another user's segment, or to one others may open, fails
// with errno 13 in the OpenFileMapping text; such a mutex or event with the
// "Could not open" text.
int32_t kytShmSegAttach(KytShmSeg *seg, const char *key, char *errorText, size_t errorSize);
// Unmap and close; the creator's destroy also removes the name (while it is
// still this segment's, and only in the process that made it: a forked
// child's destroy leaves it), so later attaches fail while processes
// attached before keep their mapping.
void kytShmSegDestroy(KytShmSeg *seg);
void kytShmSegDetach(KytShmSeg *seg);

// A block of size bytes (rounded up to 8) at the next free offset, or none
// when it would not end within the segment.
void *kytShmSegAlloc(KytShmSeg *seg, uint64_t size);
// The cursor's address; the cursor moves on by size rounded up to 8.
void *kytShmSegAdvance(char **cursor, uint64_t size);
uint64_t kytShmAlign8(uint64_t size);
// A new segment's mapped view of total bytes: zeroed, with the header of its
// creator (the low 16 bits of pid) and nothing carved yet.
void kytShmSegStartView(KytShmSeg *seg, void *view, uint64_t total, uint32_t pid);

KytShmSem *kytShmSegCreateMutex(KytShmSeg *seg, const char *key, uint32_t n, char *errorText, size_t errorSize);
KytShmSem *kytShmSegAttachMutex(KytShmSeg *seg, const char *key, uint32_t n, char *errorText, size_t errorSize);
KytShmSem *kytShmSegCreateEvent(KytShmSeg *seg, const char *key, int32_t manualReset, uint32_t n, char *errorText,
                                size_t errorSize);
KytShmSem *kytShmSegAttachEvent(KytShmSeg *seg, const char *key, uint32_t n, char *errorText, size_t errorSize);
void kytShmSegCloseMutex(KytShmSem *mutex);
void kytShmSegCloseAttachedMutex(KytShmSem *mutex);
void kytShmSegCloseEvent(KytShmSem *event);
void kytShmSegCloseAttachedEvent(KytShmSem *event);

// Takes a mutex, waiting at most the wait limit: 0 taken, -1 out of time
// (or the semaphore failed). A holder that died never hangs the waiter.
int32_t kytShmMutexLock(KytShmSem *mutex);
void kytShmMutexUnlock(KytShmSem *mutex);
// The wait limit in milliseconds (tests shorten it); 0 restores the default.
void kytShmSetMutexWaitLimit(uint32_t ms);
uint32_t kytShmMutexWaitLimit(void);

// Takes count x size bytes from the segment for the slots: 0, or -1 when
// the segment has no room.
int32_t kytShmRingInit(KytShmRing *ring, uint32_t count, uint32_t size, KytShmSeg *seg);
// A new reader starts at the writer's position.
void kytShmRingCopy(KytShmRing *dest, const KytShmRing *src);
// offset + slot size, back to start when that reaches end.
uint64_t kytShmRingStep(const KytShmRing *ring, uint64_t offset);

#ifdef __cplusplus
}

// The same calls with an error text of KYT_SHM_ERROR_TEXT_SIZE bytes.
#define KYT_SHM_ERROR_TEXT_SIZE 512
inline int32_t kytShmSegCreate(KytShmSeg *seg, const char *key, uint64_t size, char *errorText) {
  return kytShmSegCreate(seg, key, size, errorText, KYT_SHM_ERROR_TEXT_SIZE);
}
inline int32_t kytShmSegAttach(KytShmSeg *seg, const char *key, char *errorText) {
  return kytShmSegAttach(seg, key, errorText, KYT_SHM_ERROR_TEXT_SIZE);
}
inline KytShmSem *kytShmSegCreateMutex(KytShmSeg *seg, const char *key, uint32_t n, char *errorText) {
  return kytShmSegCreateMutex(seg, key, n, errorText, KYT_SHM_ERROR_TEXT_SIZE);
}
inline KytShmSem *kytShmSegAttachMutex(KytShmSeg *seg, const char *key, uint32_t n, char *errorText) {
  return kytShmSegAttachMutex(seg, key, n, errorText, KYT_SHM_ERROR_TEXT_SIZE);
}
inline KytShmSem *kytShmSegCreateEvent(KytShmSeg *seg, const char *key, int32_t manualReset, uint32_t n,
                                       char *errorText) {
  return kytShmSegCreateEvent(seg, key, manualReset, n, errorText, KYT_SHM_ERROR_TEXT_SIZE);
}
inline KytShmSem *kytShmSegAttachEvent(KytShmSeg *seg, const char *key, uint32_t n, char *errorText) {
  return kytShmSegAttachEvent(seg, key, n, errorText, KYT_SHM_ERROR_TEXT_SIZE);
}
#endif

#endif
