// Named shared-memory segments in their Windows form: a page-file-backed
// named file mapping, named mutexes and events. Every object is made with an
// access list that grants the creating user alone, and no handle is
// inherited. An object of the same name that already exists is created over
// or attached to only when its access list, read back, names this user
// alone (another user's object of that name could be read and written by
// that user).
// A name lasts while any process holds the object, so a segment still
// held (by a reader of a writer that is gone, which may hold a slot of it:
// its read buffer points there) can neither be replaced under its name nor
// written anew in place. A key therefore has a short series of names,
// "K_mem" and "K_mem.1" .. "K_mem.63": a creator takes the first that no
// process holds, and an attach takes the first whose creator is alive. The
// creator alone holds the liveness event of its name (the mapping's name
// with "_w"), which the system closes when the creator closes the segment
// or ends however it ends: the creator is alive exactly while the event
// exists. Creators of one key are serialised by the key's mutex "K_lck", and
// creating while a live creator holds any name of the key is refused
// (errno 16).
// The header and the ring are those of transport_utils/kytShmSeg.cpp.
#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "transport_utils/kytAlloc.h"
#include "transport_utils/kytShmSeg.h"
#include "win32/kytShmSecurity.h"

static_assert(sizeof(KytShmHeader) == 24, "segment header is 24 bytes");
static_assert(sizeof(KytShmRing) == 40, "ring descriptor is 40 bytes");

namespace {

std::atomic<uint32_t> g_waitLimitMs{KYT_SHM_MUTEX_WAIT_MS};

// Names of one key's segments: index 0 is "K_mem", index i "K_mem.i".
constexpr unsigned kKeyNames = 64;
constexpr size_t kNameArea = 272;

void segmentName(char *out, size_t size, const char *key, unsigned index) {
  if (index == 0)
    snprintf(out, size, "%s_mem", key);
  else
    snprintf(out, size, "%s_mem.%u", key, index);
}

void livenessName(char *out, size_t size, const char *segment) { snprintf(out, size, "%s_w", segment); }

void setText(char *text, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void setText(char *text, size_t size, const char *fmt, ...) {
  if (!text || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, size, fmt, ap);
  va_end(ap);
}

// errno for a failed system call, as the C run time would set it.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    default:
      return EINVAL;
  }
}

HANDLE toHandle(int32_t value) { return LongToHandle(value); }

void unmap(KytShmSeg *seg) {
  if (seg->view) UnmapViewOfFile(seg->view);
  if (seg->mapping != -1) CloseHandle(toHandle(seg->mapping));
  if (seg->creatorLock != -1) CloseHandle(toHandle(seg->creatorLock));
  seg->creatorLock = -1;
  seg->view = nullptr;
  seg->header = nullptr;
  seg->mappedSize = 0;
  seg->mapping = -1;
}

bool segmentKeyOk(const char *call, const char *key, char *text, size_t size) {
  if (!key) {
    setText(text, size, "%s() Illegal shared memory key length %d (key = %s)", call, 0, "(null)");
    return false;
  }
  size_t len = strlen(key);
  if (len > KYT_SHM_MAX_KEY) {
    setText(text, size, "%s() Illegal shared memory key length %d (key = %s)", call,
            static_cast<int>(len), key);
    return false;
  }
  return true;
}

enum class Kind { kMutex, kEvent };

KytShmSem *openSem(const char *call, Kind kind, const char *key, uint32_t n, bool create,
                   BOOL manualReset, char *text, size_t size) {
  const char *kindName = kind == Kind::kMutex ? "mutex" : "event";
  if (!key) {
    setText(text, size, "%s() Illegal shared %s key length %d (key = %s)", call, kindName, 0,
            "(null)");
    return nullptr;
  }
  size_t len = strlen(key);
  if (len >= KYT_SHM_MUTEX_KEY_REFUSED) {
    setText(text, size, "%s() Illegal shared %s key length %d (key = %s)", call, kindName,
            static_cast<int>(len), key);
    return nullptr;
  }
  auto *h = static_cast<KytShmSem *>(kytMalloc(sizeof(KytShmSem)));
  char name[256];
  snprintf(name, sizeof name, "%s%s%u", key, kind == Kind::kMutex ? "_mtx" : "_evt", n & 0xFFFFu);
  HANDLE object = nullptr;
  if (h) {
    snprintf(h->name, sizeof h->name, "%s", name);
    if (create) {
      kytShm::OwnerOnly access;
      if (access.ready()) {
        object = kind == Kind::kMutex ? CreateMutexA(access.attributes(), FALSE, name)
                                      : CreateEventA(access.attributes(), manualReset, FALSE, name);
        if (object && GetLastError() == ERROR_ALREADY_EXISTS &&
            !kytShm::ownedByThisUserAlone(object)) {
          CloseHandle(object);
          object = nullptr;
        }
      }
    } else {
      object = kind == Kind::kMutex ? OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name)
                                    : OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
      if (object && !kytShm::ownedByThisUserAlone(object)) {
        CloseHandle(object);
        object = nullptr;
      }
    }
  }
  if (!object) {
    setText(text, size, "%s() Could not %s shared memory %s %s", call, create ? "create" : "open",
            kindName, name);
    kytFree(h);
    return nullptr;
  }
  h->handle = object;
  h->created = create ? 1 : 0;
  return h;
}

void closeSem(KytShmSem *h) {
  if (!h) return;
  CloseHandle(static_cast<HANDLE>(h->handle));
  kytFree(h);
}

// Whether the creator of the segment of that name is alive: its liveness
// event exists, is this user's alone (another user's under the name is no
// creator of ours) and is not yet set. A probe holds the event for an
// instant, which keeps it in being past its creator's close: the creator
// sets it as it lets go, so a probe caught in that instant leaves behind a
// set event, which every later check takes for a creator gone.
bool creatorLives(const char *segment) {
  char name[kNameArea];
  livenessName(name, sizeof name, segment);
  HANDLE event = OpenEventA(SYNCHRONIZE | READ_CONTROL, FALSE, name);
  if (!event) return false;
  bool lives = kytShm::ownedByThisUserAlone(event) && WaitForSingleObject(event, 0) == WAIT_TIMEOUT;
  CloseHandle(event);
  return lives;
}

// creatorLives, asked again a few times a moment apart while it says alive:
// a probe that held the event as its creator died (no set then) keeps it in
// being only for the instant of its check. For the creators' checks, which
// a live creator's refusal delays by those moments alone.
bool creatorLivesSettled(const char *segment) {
  for (int check = 0;; ++check) {
    if (!creatorLives(segment)) return false;
    if (check == 3) return true;
    Sleep(1);
  }
}

enum class Held { kNone, kForeign, kLive, kGone };

// What holds the segment name: nothing, another user's object (or one open
// to others), this user's segment of a live creator, or of one gone.
Held heldBy(const char *segment) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, segment);
  if (!mapping) return GetLastError() == ERROR_FILE_NOT_FOUND ? Held::kNone : Held::kForeign;
  Held held = !kytShm::ownedByThisUserAlone(mapping) ? Held::kForeign
              : creatorLivesSettled(segment)          ? Held::kLive
                                                      : Held::kGone;
  CloseHandle(mapping);
  return held;
}

// The key's creator mutex "K_lck", taken within the wait limit (one whose
// holder died is taken); none with errno in *err.
HANDLE takeKeyLock(const char *key, int *err) {
  char name[kNameArea];
  snprintf(name, sizeof name, "%s_lck", key);
  kytShm::OwnerOnly access;
  HANDLE lock = access.ready() ? CreateMutexA(access.attributes(), FALSE, name) : nullptr;
  DWORD error = lock ? GetLastError() : GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED;
  if (lock && error == ERROR_ALREADY_EXISTS && !kytShm::ownedByThisUserAlone(lock)) {
    CloseHandle(lock);
    *err = EACCES;
    return nullptr;
  }
  if (!lock) {
    *err = errnoOf(error);
    return nullptr;
  }
  DWORD rc = WaitForSingleObject(lock, g_waitLimitMs.load());
  if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED) {
    CloseHandle(lock);
    *err = ETIMEDOUT;
    return nullptr;
  }
  return lock;
}

void releaseKeyLock(HANDLE lock) {
  ReleaseMutex(lock);
  CloseHandle(lock);
}

// A new mapping of total bytes and its liveness event under the first name
// of the key that no process holds: 0, or errno (16 when every name is held,
// 13 when every name is held and one of them by another user's object).
int makeSegment(const char *key, uint64_t total, char *name, size_t nameSize, HANDLE *mapping,
                HANDLE *liveness) {
  kytShm::OwnerOnly access;
  if (!access.ready()) return EACCES;
  bool foreign = false;
  for (unsigned i = 0; i < kKeyNames; ++i) {
    segmentName(name, nameSize, key, i);
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, access.attributes(), PAGE_READWRITE,
                                  static_cast<DWORD>(total >> 32),
                                  static_cast<DWORD>(total & 0xFFFFFFFFu), name);
    DWORD error = GetLastError();
    if (!m) {
      if (error == ERROR_ACCESS_DENIED) {  // another's object under the name
        foreign = true;
        continue;
      }
      return errnoOf(error);
    }
    if (error == ERROR_ALREADY_EXISTS) {
      if (!kytShm::ownedByThisUserAlone(m)) foreign = true;
      CloseHandle(m);
      continue;
    }
    char live[kNameArea];
    livenessName(live, sizeof live, name);
    HANDLE e = CreateEventA(access.attributes(), TRUE, FALSE, live);
    error = GetLastError();
    if (!e || error == ERROR_ALREADY_EXISTS) {
      if (e) CloseHandle(e);
      CloseHandle(m);
      continue;
    }
    *mapping = m;
    *liveness = e;
    return 0;
  }
  return foreign ? EACCES : EBUSY;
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

int32_t kytShmSegCreate(KytShmSeg *seg, const char *key, uint64_t size, char *text,
                        size_t textSize) {
  kytShmSegInit(seg);
  if (!segmentKeyOk("kytShmSegCreate", key, text, textSize)) return -1;
  if (size > static_cast<uint64_t>(INT64_MAX) - KYT_SHM_HEADER_LENGTH ||
      size + KYT_SHM_HEADER_LENGTH > static_cast<uint64_t>(SIZE_MAX)) {
    setText(text, textSize, "kytShmSegCreate() CreateFileMapping() Failed (errno = %d)", EINVAL);
    return -1;
  }
  uint64_t total = size + KYT_SHM_HEADER_LENGTH;
  int err = 0;
  HANDLE keyLock = takeKeyLock(key, &err);
  // Under the key's lock no other creator is between its check and its
  // event: a live creator on any name of the key keeps the key. Another
  // user's object under one of the names is passed by (it is refused for
  // use, and no creator of ours): the key is refused for it only when no
  // name of ours is left.
  for (unsigned i = 0; keyLock && i < kKeyNames && err == 0; ++i) {
    char name[kNameArea];
    segmentName(name, sizeof name, key, i);
    if (heldBy(name) == Held::kLive) err = EBUSY;
  }
  HANDLE mapping = nullptr, liveness = nullptr;
  if (err == 0) err = makeSegment(key, total, seg->name, sizeof seg->name, &mapping, &liveness);
  if (keyLock) releaseKeyLock(keyLock);
  if (err != 0) {
    seg->name[0] = '\0';
    setText(text, textSize, "kytShmSegCreate() CreateFileMapping() Failed (errno = %d)", err);
    return -1;
  }
  void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(total));
  if (!view) {
    err = errnoOf(GetLastError());
    CloseHandle(liveness);
    CloseHandle(mapping);
    seg->name[0] = '\0';
    setText(text, textSize, "kytShmSegCreate() MapViewOfFile() Failed (errno = %d)", err);
    return -1;
  }
  seg->mapping = HandleToLong(mapping);
  seg->creatorLock = HandleToLong(liveness);
  seg->creatorPid = static_cast<int32_t>(GetCurrentProcessId());
  kytShmSegStartView(seg, view, total, static_cast<uint32_t>(GetCurrentProcessId()));
  return 1;
}

// The first name of the key whose segment is this user's alone, whole and
// of a live creator. With none, the text of the first name that failed
// (another user's, a magic not whole), else that no segment was found.
int32_t kytShmSegAttach(KytShmSeg *seg, const char *key, char *text, size_t textSize) {
  kytShmSegInit(seg);
  if (!segmentKeyOk("kytShmSegAttach", key, text, textSize)) return -1;
  bool told = false;
  for (unsigned i = 0; i < kKeyNames; ++i) {
    segmentName(seg->name, sizeof seg->name, key, i);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, seg->name);
    DWORD error = mapping ? ERROR_SUCCESS : GetLastError();
    if (!mapping && error == ERROR_FILE_NOT_FOUND) continue;
    if (mapping && !kytShm::ownedByThisUserAlone(mapping)) {
      CloseHandle(mapping);
      mapping = nullptr;
      error = ERROR_ACCESS_DENIED;
    }
    if (!mapping) {
      if (!told)
        setText(text, textSize, "kytShmSegAttach() OpenFileMapping() Failed(errno = %d)", errnoOf(error));
      told = true;
      continue;
    }
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    MEMORY_BASIC_INFORMATION info;
    if (!view || VirtualQuery(view, &info, sizeof info) != sizeof info) {
      int err = errnoOf(GetLastError());
      if (view) UnmapViewOfFile(view);
      CloseHandle(mapping);
      if (!told) setText(text, textSize, "kytShmSegAttach() MapViewOfFile() Failed(errno = %d)", err);
      told = true;
      continue;
    }
    seg->mapping = HandleToLong(mapping);
    seg->view = view;
    seg->mappedSize = static_cast<uint64_t>(info.RegionSize);
    seg->header = static_cast<KytShmHeader *>(view);
    uint32_t magic = seg->header->magic;
    if (magic != KYT_SHM_MAGIC) {
      unmap(seg);
      if (!told) setText(text, textSize, "kytShmSegAttach() Illegal Shared Memory Magic 0x%x", magic);
      told = true;
      continue;
    }
    // A segment whose creator is gone is left at once: holding it would
    // serve no one.
    if (!creatorLives(seg->name)) {
      unmap(seg);
      continue;
    }
    return 1;
  }
  seg->name[0] = '\0';
  if (!told) setText(text, textSize, "kytShmSegAttach() OpenFileMapping() Failed(errno = %d)", ENOENT);
  return -1;
}

int32_t kytShmSegInUse(const char *key) {
  if (!key || strlen(key) > KYT_SHM_MAX_KEY) return 0;
  for (unsigned i = 0; i < kKeyNames; ++i) {
    char name[kNameArea];
    segmentName(name, sizeof name, key, i);
    if (heldBy(name) == Held::kLive) return 1;
  }
  return 0;
}

int32_t kytShmSegCreatorAlive(const KytShmSeg *seg) {
  if (!seg || seg->mapping == -1 || !seg->name[0]) return 0;
  return creatorLives(seg->name) ? 1 : 0;
}

// Windows removes the name with the last handle. The creator sets its
// liveness event first: a probe holding it then finds the creator gone.
void kytShmSegDestroy(KytShmSeg *seg) {
  if (seg->creatorLock != -1) SetEvent(toHandle(seg->creatorLock));
  unmap(seg);
  seg->name[0] = '\0';
}

void kytShmSegDetach(KytShmSeg *seg) {
  unmap(seg);
  seg->name[0] = '\0';
}

KytShmSem *kytShmSegCreateMutex(KytShmSeg *, const char *key, uint32_t n, char *text,
                                size_t textSize) {
  return openSem("kytShmSegCreateMutex", Kind::kMutex, key, n, true, FALSE, text, textSize);
}

KytShmSem *kytShmSegAttachMutex(KytShmSeg *, const char *key, uint32_t n, char *text,
                                size_t textSize) {
  return openSem("kytShmSegAttachMutex", Kind::kMutex, key, n, false, FALSE, text, textSize);
}

KytShmSem *kytShmSegCreateEvent(KytShmSeg *, const char *key, int32_t manualReset, uint32_t n,
                                char *text, size_t textSize) {
  return openSem("kytShmSegCreateEvent", Kind::kEvent, key, n, true, manualReset ? TRUE : FALSE,
                 text, textSize);
}

KytShmSem *kytShmSegAttachEvent(KytShmSeg *, const char *key, uint32_t n, char *text,
                                size_t textSize) {
  return openSem("kytShmSegAttachEvent", Kind::kEvent, key, n, false, FALSE, text, textSize);
}

void kytShmSegCloseMutex(KytShmSem *mutex) { closeSem(mutex); }
void kytShmSegCloseAttachedMutex(KytShmSem *mutex) { closeSem(mutex); }
void kytShmSegCloseEvent(KytShmSem *event) { closeSem(event); }
void kytShmSegCloseAttachedEvent(KytShmSem *event) { closeSem(event); }

// A mutex whose holder died (WAIT_ABANDONED) is taken.
int32_t kytShmMutexLock(KytShmSem *mutex) {
  if (!mutex) return -1;
  DWORD rc = WaitForSingleObject(static_cast<HANDLE>(mutex->handle), g_waitLimitMs.load());
  return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED ? 0 : -1;
}

void kytShmMutexUnlock(KytShmSem *mutex) {
  if (mutex) ReleaseMutex(static_cast<HANDLE>(mutex->handle));
}

void kytShmSetMutexWaitLimit(uint32_t ms) { g_waitLimitMs.store(ms ? ms : KYT_SHM_MUTEX_WAIT_MS); }
uint32_t kytShmMutexWaitLimit(void) { return g_waitLimitMs.load(); }

}  // extern "C"
