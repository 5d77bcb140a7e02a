#include "mox/MoxFileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>

namespace moxfile {

namespace {

std::atomic<int (*)(int, unsigned)> modeChange{nullptr};
std::atomic<const char* (*)()> suffixForTest{nullptr};

#ifndef _WIN32
int ChangeMode(int fd, unsigned mode) {
  int (*change)(int, unsigned) = modeChange.load();
  return change != nullptr ? change(fd, mode) : ::fchmod(fd, static_cast<mode_t>(mode));
}
#endif

// A suffix no other writer can guess: 12 hex digits from the system's
// random source (the clock and the process id only when that fails; the
// exclusive creation still keeps two writers apart then).
std::string TempSuffix() {
  if (const char* (*suffix)() = suffixForTest.load()) return suffix();
  uint64_t v = 0;
  try {
    std::random_device source;
    v = (static_cast<uint64_t>(source()) << 32) ^ source();
  } catch (const std::exception&) {
    static std::atomic<uint64_t> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    v = static_cast<uint64_t>(now) ^ (static_cast<uint64_t>(::getpid()) << 40) ^
        (++counter * 0x9E3779B97F4A7C15ull);
  }
  char text[16];
  std::snprintf(text, sizeof text, ".%012llx", static_cast<unsigned long long>(v & 0xFFFFFFFFFFFFull));
  return text;
}

// Drawn suffixes tried before giving up: the next only when an entry of
// the name drawn is there.
constexpr int kTemporaryNames = 16;

#ifdef _WIN32
int OpenAt(int, const std::string& name, int flags, int mode) {
  return ::_open(name.c_str(), flags | O_BINARY | O_NOINHERIT, mode);
}
bool RemoveAt(int, const std::string& name) { return ::_unlink(name.c_str()) == 0; }
bool RenameAt(int, const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
#else
int Folder(int folder) { return folder == kWorkingFolder ? AT_FDCWD : folder; }
int OpenAt(int folder, const std::string& name, int flags, int mode) {
  return ::openat(Folder(folder), name.c_str(), flags | O_CLOEXEC, mode);
}
bool RemoveAt(int folder, const std::string& name) { return ::unlinkat(Folder(folder), name.c_str(), 0) == 0; }
bool RenameAt(int folder, const std::string& from, const std::string& to) {
  return ::renameat(Folder(folder), from.c_str(), Folder(folder), to.c_str()) == 0;
}

// What a name being replaced holds, links resolved.
enum class Found { nothing, file, device, refused };

// Follows the links at `name` that the rule allows (at most 32); sets
// `name` to the last one's target and `st` to what is there.
Found Resolve(int folder, Links links, std::string& name, struct stat& st) {
  for (int hop = 0; hop < 32; ++hop) {
    if (::fstatat(Folder(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? Found::nothing : Found::refused;
    if (S_ISREG(st.st_mode)) return Found::file;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return Found::device;
    if (!S_ISLNK(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
      return Found::refused;
    }
    // A link another user could have planted is not followed.
    if (links == Links::refuse || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
      errno = ELOOP;
      return Found::refused;
    }
    std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    const ssize_t n = ::readlinkat(Folder(folder), name.c_str(), &text[0], text.size());
    if (n <= 0 || static_cast<size_t>(n) >= text.size()) return Found::refused;
    text.resize(static_cast<size_t>(n));
    const size_t slash = name.rfind('/');
    name = text[0] == '/' || slash == std::string::npos ? text : name.substr(0, slash + 1) + text;
  }
  errno = ELOOP;
  return Found::refused;
}
#endif

// Makes a temporary of its own beside `name`: a descriptor, or -1.
int CreateTemporary(int folder, const std::string& name, bool replaces, int newMode, std::string& temporary) {
  int flags = O_WRONLY | O_CREAT | O_EXCL;
#ifdef O_NOFOLLOW
  flags |= O_NOFOLLOW;
#endif
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryNames && fd < 0; ++attempt) {
    temporary = name + ".tmp" + TempSuffix();
    fd = OpenAt(folder, temporary, flags, replaces ? 0600 : newMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

}  // namespace

Replacement::Replacement(int folder, Links links, int newMode) : folder_(folder), links_(links), newMode_(newMode) {}

Replacement::~Replacement() { Abandon(); }

FILE* Replacement::Add(const std::string& name) {
  lastTemporary_ = name + ".tmp";
  if (name.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  Entry entry;
  entry.target = name;
  int fd = -1;
#ifdef _WIN32
  (void)links_;
  fd = CreateTemporary(folder_, name, false, newMode_, entry.temporary);
  lastTemporary_ = entry.temporary;
  if (fd < 0) return nullptr;
#else
  struct stat st;
  const Found found = Resolve(folder_, links_, entry.target, st);
  if (found == Found::refused) return nullptr;
  if (found == Found::device) {
    // Written in place; opened without waiting, then waits on its writes.
    fd = OpenAt(folder_, entry.target, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    struct stat now;
    if (fd >= 0 && (::fstat(fd, &now) != 0 || !(S_ISCHR(now.st_mode) || S_ISBLK(now.st_mode)) ||
                    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
      ::close(fd);
      errno = ENXIO;
      fd = -1;
    }
    if (fd < 0) return nullptr;
  } else {
    const bool replaces = found == Found::file;
    fd = CreateTemporary(folder_, entry.target, replaces, newMode_, entry.temporary);
    lastTemporary_ = entry.temporary;
    if (fd < 0) return nullptr;
    // The replaced file's owner and group where this writer may give them
    // (before the mode: a change of owner drops set-id bits), then its mode.
    // Until then only the writer can open the temporary. A writer that may
    // not give the owner still gives the group when it belongs to it.
    if (replaces && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0)
      (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    if (replaces && ChangeMode(fd, st.st_mode & 07777) != 0) {
      const int error = errno;
      ::close(fd);
      RemoveAt(folder_, entry.temporary);
      errno = error;
      return nullptr;
    }
  }
#endif
  entry.stream = ::fdopen(fd, "w");
  if (entry.stream == nullptr) {
    const int error = errno;
    ::close(fd);
    if (!entry.temporary.empty()) RemoveAt(folder_, entry.temporary);
    errno = error;
    return nullptr;
  }
  entries_.push_back(entry);
  return entries_.back().stream;
}

bool Replacement::Commit() {
  bool ok = true;
  for (Entry& e : entries_) {
    if (e.stream == nullptr) continue;
    const bool failed = std::fflush(e.stream) != 0 || std::ferror(e.stream) != 0;
    const bool closed = std::fclose(e.stream) == 0;
    e.stream = nullptr;
    ok = ok && closed && !failed;
  }
  for (Entry& e : entries_) {
    if (!ok) break;
    if (e.temporary.empty()) continue;
    if (!RenameAt(folder_, e.temporary, e.target)) {
      ok = false;
      break;
    }
    e.temporary.clear();
  }
  Abandon();
  return ok;
}

void Replacement::Abandon() {
  for (Entry& e : entries_) {
    if (e.stream != nullptr) std::fclose(e.stream);
    if (!e.temporary.empty()) RemoveAt(folder_, e.temporary);
  }
  entries_.clear();
}

bool ReplaceFile(const std::string& name, const void* bytes, size_t size, int folder, Links links, int newMode) {
  Replacement replacement(folder, links, newMode);
  FILE* f = replacement.Add(name);
  if (f == nullptr) return false;
  if (size > 0 && std::fwrite(bytes, 1, size, f) != size) {
    replacement.Abandon();
    return false;
  }
  return replacement.Commit();
}

int OpenRegularForWriting(const char* path, int flags, int mode) {
#ifdef _WIN32
  return ::_open(path, flags | O_WRONLY | O_CREAT | O_NOINHERIT, mode);
#else
  const int fd = ::open(path, flags | O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
#endif
}

void SetModeChangeForTest(int (*change)(int fd, unsigned mode)) { modeChange.store(change); }

void SetTemporarySuffixForTest(const char* (*suffix)()) { suffixForTest.store(suffix); }

}  // namespace moxfile
