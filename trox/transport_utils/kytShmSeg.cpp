#include "transport_utils/kytShmSeg.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "transport_utils/kytAlloc.h"

static_assert(sizeof(KytShmHeader) == 24, "segment header is 24 bytes");
static_assert(sizeof(KytShmRing) == 40, "ring descriptor is 40 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the segment layout is little-endian and read as the machine's own order");

namespace {

std::atomic<uint32_t> g_waitLimitMs{KYT_SHM_MUTEX_WAIT_MS};

void setText(char *text, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void setText(char *text, size_t size, const char *fmt, ...) {
  if (!text || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, size, fmt, ap);
  va_end(ap);
}

// "/" + the object's own name ("%s_mem", "%s_mtx%u"); the texts show the name without the slash.
void objectName(char *out, size_t size, const char *key, const char *suffix, uint32_t n, bool numbered) {
  if (numbered)
    snprintf(out, size, "/%s%s%u", key, suffix, n);
  else
    snprintf(out, size, "/%s%s", key, suffix);
}

void releaseListed(int32_t handle);

void unmap(KytShmSeg *seg) {
  if (seg->view) munmap(seg->view, seg->mappedSize);
  if (seg->mapping >= 0) close(seg->mapping);
  releaseListed(seg->creatorLock);
  seg->view = nullptr;
  seg->header = nullptr;
  seg->mappedSize = 0;
  seg->mapping = -1;
  seg->creatorLock = -1;
}

// Key checks of a segment: true when the key may be used.
bool segmentKeyOk(const char *call, const char *key, char *text, size_t size) {
  if (!key) {
    setText(text, size, "%s() Illegal shared memory key length %d (key = %s)", call, 0, "(null)");
    return false;
  }
  size_t len = strlen(key);
  if (len > KYT_SHM_MAX_KEY) {
    setText(text, size, "%s() Illegal shared memory key length %d (key = %s)", call, static_cast<int>(len), key);
    return false;
  }
  if (strchr(key, '/')) {
    setText(text, size, "%s() Illegal character '/' in shared memory key (key = %s)", call, key);
    return false;
  }
  return true;
}

// An object found under a name is trusted only when it is a regular file of
// this user that no one else may open: another user's (or one open to
// others) could be read, written, held or cut short by someone else.
bool thisUsersAlone(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0600;
}

// The file behind a named semaphore ("/dev/shm/sem." + its name without the
// slash), checked before the name is opened. A link is not followed and a
// fifo not waited on.
bool semaphoreIsThisUsersAlone(const char *name) {
  char path[320];
  snprintf(path, sizeof path, "/dev/shm/sem.%s", name + 1);
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && thisUsersAlone(st);
  close(fd);
  return ok;
}

// The creator's lock on its segment: a write lock on the whole object, held
// by its open file until that is closed (or the creator ends).
struct flock wholeObject(short type) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// True when a live creator holds the object open through fd's name. When
// the lock cannot be asked about, the object is taken as held.
bool creatorHolds(int fd) {
  struct flock lock = wholeObject(F_WRLCK);
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

// True when the name still stands for the object open as fd.
bool nameIsStill(const char *name, int fd) {
  struct stat mine, named;
  if (fstat(fd, &mine) != 0) return false;
  int other = shm_open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (other < 0) return false;
  bool same = fstat(other, &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
  close(other);
  return same;
}

// The file behind a semaphore's name, not followed: false when there is none.
bool semaphoreFile(const char *name, uint64_t *device, uint64_t *inode) {
  char path[320];
  snprintf(path, sizeof path, "/dev/shm/sem.%s", name + 1);
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

// The key's lock file: "/" K "_lck", this user's alone, opened without
// following a link; -1 with errno when it cannot be had.
int openKeyLockFile(const char *key) {
  char name[300];
  objectName(name, sizeof name, key, "_lck", 0, false);
  int fd = shm_open(name, O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !thisUsersAlone(st)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// The descriptors that carry this process's locks: the key locks it holds
// or is taking, and the creator locks of the segments it made. A lock
// belongs to the open file, which a forked child shares (O_CLOEXEC only
// helps on exec): a child would keep the key locked, or the segment counted
// in use, for its whole life, and a restarted writer could not take its key
// back. So every such descriptor is listed here from the moment it is
// opened, and a forked child closes them all at once. A lock is handed out
// as its slot and the slot's generation, so a child's stale handle (or one
// let go twice) closes nothing of another.
constexpr int kKeyLockSlotBits = 10;
constexpr int kKeyLockSlots = 1 << kKeyLockSlotBits;
struct KeyLockSlot {
  bool used;
  int fd;
  uint32_t generation;
};
pthread_mutex_t g_keyLocksMutex = PTHREAD_MUTEX_INITIALIZER;
KeyLockSlot g_keyLocks[kKeyLockSlots];
uint32_t g_keyLockGeneration;

void keyLocksBeforeFork() { pthread_mutex_lock(&g_keyLocksMutex); }
void keyLocksAfterForkParent() { pthread_mutex_unlock(&g_keyLocksMutex); }
void keyLocksAfterForkChild() {
  for (KeyLockSlot &slot : g_keyLocks) {
    if (slot.used) close(slot.fd);
    slot.used = false;
  }
  pthread_mutex_unlock(&g_keyLocksMutex);
}

bool keyLocksForkSafe() {
  static const bool registered =
      pthread_atfork(keyLocksBeforeFork, keyLocksAfterForkParent, keyLocksAfterForkChild) == 0;
  return registered;
}

// Opens a descriptor with open() (which sets errno on failure) and lists
// it, in one step under the list's lock, which a fork waits for: no child is
// handed a descriptor that is not listed. The handle, and the descriptor in
// *fd; -1 with errno.
template <class Open>
int32_t openListed(Open open, int *fd) {
  pthread_mutex_lock(&g_keyLocksMutex);
  int index = 0;
  while (index < kKeyLockSlots && g_keyLocks[index].used) ++index;
  if (index == kKeyLockSlots) {
    pthread_mutex_unlock(&g_keyLocksMutex);
    errno = ENOLCK;
    return -1;
  }
  *fd = open();
  if (*fd < 0) {
    const int err = errno;
    pthread_mutex_unlock(&g_keyLocksMutex);
    errno = err;
    return -1;
  }
  g_keyLockGeneration = (g_keyLockGeneration + 1) & (0x7FFFFFFFu >> kKeyLockSlotBits);
  g_keyLocks[index] = KeyLockSlot{true, *fd, g_keyLockGeneration};
  const int32_t handle = static_cast<int32_t>((g_keyLockGeneration << kKeyLockSlotBits) | static_cast<uint32_t>(index));
  pthread_mutex_unlock(&g_keyLocksMutex);
  return handle;
}

// Closes a listed descriptor and frees its slot, when the handle is still
// the slot's.
void releaseListed(int32_t handle) {
  if (handle < 0) return;
  const int index = handle & (kKeyLockSlots - 1);
  const uint32_t generation = static_cast<uint32_t>(handle) >> kKeyLockSlotBits;
  pthread_mutex_lock(&g_keyLocksMutex);
  KeyLockSlot &slot = g_keyLocks[index];
  if (slot.used && slot.generation == generation) {
    close(slot.fd);
    slot.used = false;
  }
  pthread_mutex_unlock(&g_keyLocksMutex);
}

uint64_t monotonicMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// Mutexes and events: kind is "mutex" or "event".
KytShmSem *openSem(const char *call, const char *kind, const char *suffix, const char *key, uint32_t n,
                   bool create, unsigned value, char *text, size_t size) {
  if (!key) {
    setText(text, size, "%s() Illegal shared %s key length %d (key = %s)", call, kind, 0, "(null)");
    return nullptr;
  }
  size_t len = strlen(key);
  if (len >= KYT_SHM_MUTEX_KEY_REFUSED) {
    setText(text, size, "%s() Illegal shared %s key length %d (key = %s)", call, kind, static_cast<int>(len), key);
    return nullptr;
  }
  if (strchr(key, '/')) {
    setText(text, size, "%s() Illegal character '/' in shared %s key (key = %s)", call, kind, key);
    return nullptr;
  }
  auto *h = static_cast<KytShmSem *>(kytMalloc(sizeof(KytShmSem)));
  // n is taken as an unsigned 16-bit number.
  objectName(h ? h->name : nullptr, h ? sizeof h->name : 0, key, suffix, n & 0xFFFFu, true);
  sem_t *sem = SEM_FAILED;
  if (h && create) {
    // A new object each time: one left behind (by a holder that died, say)
    // is dropped rather than taken over.
    for (int attempt = 0; attempt < 2 && sem == SEM_FAILED; ++attempt) {
      sem_unlink(h->name);
      sem = sem_open(h->name, O_CREAT | O_EXCL, 0600, value);
    }
  } else if (h && semaphoreIsThisUsersAlone(h->name)) {
    sem = sem_open(h->name, 0);
  }
  if (sem == SEM_FAILED) {
    char shown[256];
    snprintf(shown, sizeof shown, "%s%s%u", key, suffix, n & 0xFFFFu);
    setText(text, size, "%s() Could not %s shared memory %s %s", call, create ? "create" : "open", kind, shown);
    kytFree(h);
    return nullptr;
  }
  h->sem = sem;
  h->created = create ? 1 : 0;
  h->creatorPid = static_cast<int32_t>(getpid());
  h->device = h->inode = 0;
  if (create && !semaphoreFile(h->name, &h->device, &h->inode)) h->created = 0;
  return h;
}

// The maker's close removes the name unless another maker's semaphore
// stands under it by now. A forked child's copy made nothing: its close
// leaves the name to the process that made it.
void closeSem(KytShmSem *h) {
  if (!h) return;
  sem_close(h->sem);
  uint64_t device = 0, inode = 0;
  if (h->created && h->creatorPid == static_cast<int32_t>(getpid()) && semaphoreFile(h->name, &device, &inode) &&
      device == h->device && inode == h->inode)
    sem_unlink(h->name);
  kytFree(h);
}

}  // namespace

extern "C" {

void kytShmSegInit(KytShmSeg *seg) {
  seg->mapping = -1;
  seg->view = nullptr;
  seg->header = nullptr;
  seg->mappedSize = 0;
  seg->name[0] = '\0';
  seg->creatorPid = 0;
  seg->creatorLock = -1;
}

int32_t kytShmKeyLock(const char *key, char *text, size_t textSize) {
  if (!segmentKeyOk("kytShmKeyLock", key, text, textSize)) return -1;
  if (!keyLocksForkSafe()) {
    setText(text, textSize, "kytShmKeyLock() Could not take the lock of key %s (errno = %d)", key, ENOMEM);
    errno = ENOMEM;
    return -1;
  }
  int fd = -1;
  const int32_t handle = openListed([key] { return openKeyLockFile(key); }, &fd);
  if (handle < 0) {
    const int err = errno;
    if (err == ENOLCK)
      setText(text, textSize, "kytShmKeyLock() Could not take the lock of key %s (errno = %d)", key, err);
    else
      setText(text, textSize, "kytShmKeyLock() Could not open the lock of key %s (errno = %d)", key, err);
    errno = err;
    return -1;
  }
  // Waited on within the mutex wait limit, in short naps: a creator holds
  // it only while it lays its objects out.
  const uint64_t deadline = monotonicMs() + g_waitLimitMs.load();
  long napUs = 200;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return handle;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (errno == EWOULDBLOCK && monotonicMs() >= deadline) {
      errno = ETIMEDOUT;
      break;
    }
    timespec nap{0, napUs * 1000L};
    nanosleep(&nap, nullptr);
    if (napUs < 5000) napUs *= 2;
  }
  int err = errno;
  releaseListed(handle);
  setText(text, textSize, "kytShmKeyLock() Could not take the lock of key %s (errno = %d)", key, err);
  errno = err;
  return -1;
}

void kytShmKeyUnlock(int32_t lock) {
  releaseListed(lock);  // the lock goes with the descriptor; the file stays
}

int32_t kytShmSegCreate(KytShmSeg *seg, const char *key, uint64_t size, char *text, size_t textSize) {
  kytShmSegInit(seg);
  if (!segmentKeyOk("kytShmSegCreate", key, text, textSize)) return -1;
  int lock = kytShmKeyLock(key, nullptr, 0);
  if (lock < 0) {
    setText(text, textSize, "kytShmSegCreate() CreateFileMapping() Failed (errno = %d)", errno);
    return -1;
  }
  int32_t rc = kytShmSegCreateLocked(seg, key, size, text, textSize);
  kytShmKeyUnlock(lock);
  return rc;
}

int32_t kytShmSegCreateLocked(KytShmSeg *seg, const char *key, uint64_t size, char *text, size_t textSize) {
  kytShmSegInit(seg);
  if (!segmentKeyOk("kytShmSegCreate", key, text, textSize)) return -1;
  objectName(seg->name, sizeof seg->name, key, "_mem", 0, false);
  if (size > static_cast<uint64_t>(INT64_MAX) - KYT_SHM_HEADER_LENGTH) {
    setText(text, textSize, "kytShmSegCreate() CreateFileMapping() Failed (errno = %d)", EINVAL);
    return -1;
  }
  uint64_t total = size + KYT_SHM_HEADER_LENGTH;
  // Always a new object: one found under the name is refused while its
  // creator is alive, else its name is removed (those that mapped it keep it
  // whole and learn that it was removed) and the name taken again. Under the
  // key's lock no other creator is between making its object and locking
  // it, so an object found unlocked is one whose creator is gone.
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < 4 && fd < 0 && err == 0; ++attempt) {
    fd = shm_open(seg->name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) {
      err = errno;
      break;
    }
    int old = shm_open(seg->name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (old < 0) {
      if (errno != ENOENT) err = errno;
      continue;
    }
    struct stat st;
    if (fstat(old, &st) != 0 || !thisUsersAlone(st))
      err = EACCES;
    else if (creatorHolds(old))
      err = EBUSY;
    close(old);
    if (err == 0) shm_unlink(seg->name);
  }
  if (fd < 0) {
    setText(text, textSize, "kytShmSegCreate() CreateFileMapping() Failed (errno = %d)", err ? err : EEXIST);
    return -1;
  }
  // The creator's lock is taken through an open file of its own, listed for
  // the fork handler, never through the mapped descriptor: the mapping keeps
  // that open file alive in a forked child (closing the child's descriptor
  // would not let go), while the listed one is closed in every child.
  if (!keyLocksForkSafe()) err = ENOMEM;
  int lockFd = -1;
  const char *name = seg->name;
  if (err == 0) {
    seg->creatorLock = openListed([name] { return shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0); }, &lockFd);
    if (seg->creatorLock < 0) err = errno;
  }
  struct stat made, locked;
  if (err == 0 && (fstat(fd, &made) != 0 || fstat(lockFd, &locked) != 0 || made.st_dev != locked.st_dev ||
                   made.st_ino != locked.st_ino))
    err = EBUSY;  // the name no longer stands for what was made
  struct flock lock = wholeObject(F_WRLCK);
  if (err == 0 && fcntl(lockFd, F_OFD_SETLK, &lock) != 0) err = errno;
  // Reserve the pages now: a full memory file system fails here, not with a
  // fault on first touch.
  if (err == 0) err = posix_fallocate(fd, 0, static_cast<off_t>(total));
  if (err != 0) {
    close(fd);
    releaseListed(seg->creatorLock);
    seg->creatorLock = -1;
    shm_unlink(seg->name);
    setText(text, textSize, "kytShmSegCreate() CreateFileMapping() Failed (errno = %d)", err);
    return -1;
  }
  void *view = mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    err = errno;
    close(fd);
    releaseListed(seg->creatorLock);
    seg->creatorLock = -1;
    shm_unlink(seg->name);
    setText(text, textSize, "kytShmSegCreate() MapViewOfFile() Failed (errno = %d)", err);
    return -1;
  }
  seg->mapping = fd;
  seg->creatorPid = static_cast<int32_t>(getpid());
  kytShmSegStartView(seg, view, total, static_cast<uint32_t>(getpid()));
  return 1;
}

int32_t kytShmSegAttach(KytShmSeg *seg, const char *key, char *text, size_t textSize) {
  kytShmSegInit(seg);
  if (!segmentKeyOk("kytShmSegAttach", key, text, textSize)) return -1;
  objectName(seg->name, sizeof seg->name, key, "_mem", 0, false);
  // Only this user's own segment: another user's could hand us its messages
  // as the writer's, or be cut short under our mapping.
  int fd = shm_open(seg->name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  struct stat st;
  int err = 0;
  if (fd < 0 || fstat(fd, &st) != 0)
    err = errno;
  else if (!thisUsersAlone(st))
    err = EACCES;
  if (err != 0) {
    if (fd >= 0) close(fd);
    setText(text, textSize, "kytShmSegAttach() OpenFileMapping() Failed(errno = %d)", err);
    return -1;
  }
  if (st.st_size > 0 && st.st_size < KYT_SHM_HEADER_LENGTH) {
    close(fd);
    setText(text, textSize, "kytShmSegAttach() Shared memory segment of %lld bytes has no room for its header",
            static_cast<long long>(st.st_size));
    return -1;
  }
  void *view = st.st_size > 0 ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                                     MAP_SHARED, fd, 0)
                              : MAP_FAILED;
  if (view == MAP_FAILED) {
    err = st.st_size > 0 ? errno : EINVAL;
    close(fd);
    setText(text, textSize, "kytShmSegAttach() MapViewOfFile() Failed(errno = %d)", err);
    return -1;
  }
  seg->mapping = fd;
  seg->view = view;
  seg->mappedSize = static_cast<uint64_t>(st.st_size);
  seg->header = static_cast<KytShmHeader *>(view);
  uint32_t magic = seg->header->magic;
  if (magic != KYT_SHM_MAGIC) {
    unmap(seg);
    setText(text, textSize, "kytShmSegAttach() Illegal Shared Memory Magic 0x%x", magic);
    return -1;
  }
  return 1;
}

int32_t kytShmSegInUse(const char *key) {
  if (!segmentKeyOk("kytShmSegInUse", key, nullptr, 0)) return 0;
  char name[256];
  objectName(name, sizeof name, key, "_mem", 0, false);
  int fd = shm_open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct stat st;
  bool inUse = fstat(fd, &st) == 0 && thisUsersAlone(st) && creatorHolds(fd);
  close(fd);
  return inUse ? 1 : 0;
}

// The creator holds its lock through an open file of its own until it
// closes the segment or ends; the system drops it as the process ends, before
// the process is reaped. A name removed (a new creator made the key anew)
// leaves no creator for this object either.
int32_t kytShmSegCreatorAlive(const KytShmSeg *seg) {
  if (!seg || seg->mapping < 0) return 0;
  struct stat st;
  if (fstat(seg->mapping, &st) == 0 && st.st_nlink == 0) return 0;
  return creatorHolds(seg->mapping) ? 1 : 0;
}

void kytShmSegDestroy(KytShmSeg *seg) {
  // The name is removed only by the process that made the segment (a forked
  // child's copy made nothing) and only while it is still this segment's:
  // another creator may have taken the key since.
  bool owned = seg->view != nullptr && seg->mapping >= 0 && seg->name[0] &&
               seg->creatorPid == static_cast<int32_t>(getpid()) && nameIsStill(seg->name, seg->mapping);
  if (owned) shm_unlink(seg->name);
  unmap(seg);
  seg->name[0] = '\0';
}

void kytShmSegDetach(KytShmSeg *seg) {
  unmap(seg);
  seg->name[0] = '\0';
}

KytShmSem *kytShmSegCreateMutex(KytShmSeg *, const char *key, uint32_t n, char *text, size_t textSize) {
  return openSem("kytShmSegCreateMutex", "mutex", "_mtx", key, n, true, 1, text, textSize);
}

KytShmSem *kytShmSegAttachMutex(KytShmSeg *, const char *key, uint32_t n, char *text, size_t textSize) {
  return openSem("kytShmSegAttachMutex", "mutex", "_mtx", key, n, false, 0, text, textSize);
}

KytShmSem *kytShmSegCreateEvent(KytShmSeg *, const char *key, int32_t, uint32_t n, char *text, size_t textSize) {
  return openSem("kytShmSegCreateEvent", "event", "_evt", key, n, true, 0, text, textSize);
}

KytShmSem *kytShmSegAttachEvent(KytShmSeg *, const char *key, uint32_t n, char *text, size_t textSize) {
  return openSem("kytShmSegAttachEvent", "event", "_evt", key, n, false, 0, text, textSize);
}

void kytShmSegCloseMutex(KytShmSem *mutex) { closeSem(mutex); }
void kytShmSegCloseAttachedMutex(KytShmSem *mutex) { closeSem(mutex); }
void kytShmSegCloseEvent(KytShmSem *event) { closeSem(event); }
void kytShmSegCloseAttachedEvent(KytShmSem *event) { closeSem(event); }

int32_t kytShmMutexLock(KytShmSem *mutex) {
  if (!mutex) return -1;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  uint32_t ms = g_waitLimitMs.load();
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_clockwait(mutex->sem, CLOCK_MONOTONIC, &deadline) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void kytShmMutexUnlock(KytShmSem *mutex) {
  if (mutex) sem_post(mutex->sem);
}

void kytShmSetMutexWaitLimit(uint32_t ms) { g_waitLimitMs.store(ms ? ms : KYT_SHM_MUTEX_WAIT_MS); }
uint32_t kytShmMutexWaitLimit(void) { return g_waitLimitMs.load(); }

}  // extern "C"
