// Named shared-memory segments in their Windows form: a page-file-backed
// named file mapping, named mutexes and events. Every object is made with an
// access list that grants the creating user alone, and no handle is
// inherited. An object of the same name that already exists is created over
// or attached to only when its access list, read back, names this user
// alone (another user's object of that name could be read and written by
// that user).
// A name lasts while any process holds the object, so a segment under the
// key cannot be replaced by a new one, and one still held is never written
// anew in place either: a reader of the old writer may hold a slot of it
// (its read buffer points there). Creating over a mapping of the key is
// refused as the key in use while anyone holds it, its creator alive or
// not; a ring writer clears the header's magic as it lets go, and its
// readers let go once a read tells them it is gone.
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

}  // namespace

extern "C" {

void kytShmSegInit(KytShmSeg *seg) {
  seg->mapping = -1;
  seg->view = nullptr;
  seg->header = nullptr;
  seg->mappedSize = 0;
  seg->name[0] = '\0';
  seg->creatorLock = -1;
}

int32_t kytShmSegCreate(KytShmSeg *seg, const char *key, uint64_t size, char *text,
                        size_t textSize) {
  kytShmSegInit(seg);
  if (!segmentKeyOk("kytShmSegCreate", key, text, textSize)) return -1;
  snprintf(seg->name, sizeof seg->name, "%s_mem", key);
  if (size > static_cast<uint64_t>(INT64_MAX) - KYT_SHM_HEADER_LENGTH ||
      size + KYT_SHM_HEADER_LENGTH > static_cast<uint64_t>(SIZE_MAX)) {
    setText(text, textSize, "kytShmSegCreate() CreateFileMapping() Failed (errno = %d)", EINVAL);
    return -1;
  }
  uint64_t total = size + KYT_SHM_HEADER_LENGTH;
  kytShm::OwnerOnly access;
  HANDLE mapping = access.ready()
                       ? CreateFileMappingA(INVALID_HANDLE_VALUE, access.attributes(),
                                            PAGE_READWRITE, static_cast<DWORD>(total >> 32),
                                            static_cast<DWORD>(total & 0xFFFFFFFFu), seg->name)
                       : nullptr;
  DWORD error = mapping ? GetLastError() : GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED;
  int refused = 0;
  if (mapping && error == ERROR_ALREADY_EXISTS) {
    // Someone holds the key's mapping: another user's is not ours to use,
    // and ours is in use (a writer, or a reader of a writer gone).
    refused = kytShm::ownedByThisUserAlone(mapping) ? EBUSY : EACCES;
    CloseHandle(mapping);
    mapping = nullptr;
  }
  if (!mapping) {
    setText(text, textSize, "kytShmSegCreate() CreateFileMapping() Failed (errno = %d)",
            refused ? refused : errnoOf(error));
    return -1;
  }
  void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(total));
  if (!view) {
    int err = errnoOf(GetLastError());
    CloseHandle(mapping);
    setText(text, textSize, "kytShmSegCreate() MapViewOfFile() Failed (errno = %d)", err);
    return -1;
  }
  seg->mapping = HandleToLong(mapping);
  kytShmSegStartView(seg, view, total, static_cast<uint32_t>(GetCurrentProcessId()));
  return 1;
}

int32_t kytShmSegAttach(KytShmSeg *seg, const char *key, char *text, size_t textSize) {
  kytShmSegInit(seg);
  if (!segmentKeyOk("kytShmSegAttach", key, text, textSize)) return -1;
  snprintf(seg->name, sizeof seg->name, "%s_mem", key);
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, seg->name);
  DWORD error = mapping ? ERROR_SUCCESS : GetLastError();
  if (mapping && !kytShm::ownedByThisUserAlone(mapping)) {
    CloseHandle(mapping);
    mapping = nullptr;
    error = ERROR_ACCESS_DENIED;
  }
  if (!mapping) {
    setText(text, textSize, "kytShmSegAttach() OpenFileMapping() Failed(errno = %d)",
            errnoOf(error));
    return -1;
  }
  void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  MEMORY_BASIC_INFORMATION info;
  if (!view || VirtualQuery(view, &info, sizeof info) != sizeof info) {
    int err = errnoOf(GetLastError());
    if (view) UnmapViewOfFile(view);
    CloseHandle(mapping);
    setText(text, textSize, "kytShmSegAttach() MapViewOfFile() Failed(errno = %d)", err);
    return -1;
  }
  seg->mapping = HandleToLong(mapping);
  seg->view = view;
  seg->mappedSize = static_cast<uint64_t>(info.RegionSize);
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
  if (!key || strlen(key) > KYT_SHM_MAX_KEY) return 0;
  char name[256];
  snprintf(name, sizeof name, "%s_mem", key);
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, name);
  if (!mapping) return 0;
  // While any process holds the mapping it is in use: its writer, or a
  // reader that may still hold a slot of it.
  bool inUse = kytShm::ownedByThisUserAlone(mapping);
  CloseHandle(mapping);
  return inUse ? 1 : 0;
}

// Windows removes the name with the last handle.
void kytShmSegDestroy(KytShmSeg *seg) {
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
