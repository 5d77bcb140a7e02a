#include "mox/MoxFileReplace_int.h"

#include <fcntl.h>
#ifndef _WIN32
#include <sys/file.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <cstdint>
#include <deque>
#include <exception>
#include <random>
#include <thread>
#include <utility>
#include <vector>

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
enum class Found { nothing, file, device, folder, refused };

// Links followed on one name at most, as the system's own lookup allows.
constexpr int kLinkHops = 40;

void CloseFolder(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A folder's descriptor for the lookups below (the working directory's,
// the root's or one relative to `at`); -1 on failure.
int OpenFolder(int at, const char* name) {
  return ::openat(Folder(at), name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A folder reached on a walk (its descriptor), refused (closed, errno set)
// unless the walk's one rule trusts it.
bool CheckFolder(int& fd) {
  struct stat st;
  if (fd < 0) return false;
  if (::fstat(fd, &st) != 0 || !TrustedOnTheWay(st, ::geteuid())) {
    CloseFolder(fd);
    errno = EACCES;
    return false;
  }
  return true;
}

// The root, checked as every folder reached.
int OpenRoot() {
  int fd = OpenFolder(kWorkingFolder, "/");
  return CheckFolder(fd) ? fd : -1;
}

// One element of a name being walked: from the name itself or from a
// link's text (never made when missing).
struct Step {
  std::string name;
  bool fromLink;
};

void PushElements(std::deque<Step>& steps, const std::string& path, bool fromLink) {
  std::vector<Step> elements;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) elements.push_back({path.substr(at, slash - at), fromLink});
    at = slash + 1;
  }
  for (auto e = elements.rbegin(); e != elements.rend(); ++e) steps.push_front(*e);
}

// What a walk ends at: the file replaced (its last element looked at, not
// opened) or a folder (opened too; `make`: made with `mode` when missing).
struct WalkEnd {
  bool folder;
  bool make;
  int mode;
};

// The working folder's whole name; false when it has none (removed, or
// longer than any name taken).
bool WorkingFolder(std::string& path) {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
  path = buffer.data();
  return path[0] == '/';
}

// Walks `name` one element at a time from `folder` (from the root for an
// absolute name), each looked up without following a link in the folder
// reached before it. Every folder reached and every link followed (at most
// 40) is judged by the one rule (TrustedOnTheWay); a link at the last
// element of a file's name only as `links` allows. A link's owner is read
// and its text taken through one descriptor of the link itself, so another
// link swapped in at its name in between is never followed on the strength
// of the first one's owner. Sets `dir` to the descriptor of the folder the
// last element lies in (or of the folder reached, for a folder), `base` to
// that element and `st` to what is there.
Found Walk(int folder, Links links, WalkEnd end, const std::string& given, int& dir, std::string& base,
           struct stat& st) {
  dir = -1;
  // A name relative to the working folder is judged as the whole name: the
  // folders on the way to the working folder count as any others.
  std::string name = given;
  if (folder == kWorkingFolder && !name.empty() && name[0] != '/') {
    std::string cwd;
    if (!WorkingFolder(cwd)) return Found::refused;
    name = cwd + "/" + name;
  }
  if (name.empty() || (!end.folder && name.back() == '/')) {
    errno = name.empty() ? ENOENT : EISDIR;
    return Found::refused;
  }
  dir = name[0] == '/' ? OpenRoot() : OpenFolder(folder, ".");
  if (dir < 0) return Found::refused;
  std::deque<Step> steps;
  PushElements(steps, name, false);
  int hops = 0;
  while (!steps.empty()) {
    const Step step = steps.front();
    steps.pop_front();
    const bool last = steps.empty() && !end.folder;
    if (last && (step.name == "." || step.name == "..")) {
      errno = EISDIR;
      return Found::refused;
    }
    if (step.name == ".") continue;
    if (step.name == "..") {
      int up = OpenFolder(dir, "..");
      if (!CheckFolder(up)) return Found::refused;
      CloseFolder(dir);
      dir = up;
      continue;
    }
    int fd = ::openat(dir, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && end.folder && end.make && steps.empty() && !step.fromLink &&
        (::mkdirat(dir, step.name.c_str(), static_cast<mode_t>(end.mode)) == 0 || errno == EEXIST))
      fd = ::openat(dir, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT || !last) return Found::refused;
      base = step.name;
      return Found::nothing;
    }
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return Found::refused;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link another user could have planted is not followed.
      if (++hops > kLinkHops || (last && links == Links::refuse) || !TrustedOnTheWay(st, ::geteuid())) {
        ::close(fd);
        errno = ELOOP;
        return Found::refused;
      }
      char text[4096];
      const ssize_t n = ::readlinkat(fd, "", text, sizeof text);
      ::close(fd);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return Found::refused;
      const std::string target(text, static_cast<size_t>(n));
      if (target.back() == '/' && last) {
        errno = EISDIR;
        return Found::refused;
      }
      if (target[0] == '/') {
        CloseFolder(dir);
        dir = OpenRoot();
        if (dir < 0) return Found::refused;
      }
      PushElements(steps, target, true);
      continue;
    }
    if (!last) {
      // A folder on the way.
      if (!S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = ENOTDIR;
        return Found::refused;
      }
      if (!CheckFolder(fd)) return Found::refused;
      CloseFolder(dir);
      dir = fd;
      continue;
    }
    ::close(fd);
    base = step.name;
    // The folder the file lies in, the caller's own included.
    if (!CheckFolder(dir)) return Found::refused;
    if (S_ISREG(st.st_mode)) return Found::file;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return Found::device;
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return Found::refused;
  }
  if (end.folder) {
    if (::fstat(dir, &st) != 0) return Found::refused;
    return Found::folder;
  }
  errno = ENOENT;
  return Found::refused;
}

Found Resolve(int folder, Links links, const std::string& name, int& dir, std::string& base, struct stat& st) {
  return Walk(folder, links, WalkEnd{false, false, 0}, name, dir, base, st);
}

// Whether the file `st` in the folder `dir` is one whose owner may have
// planted it where this writer's file belongs: in a folder with the sticky
// bit (as /tmp), only its owner can have made the entry, and a file of
// neither this writer nor the folder's owner is taken for another user's
// (its owner and mode would be given to what is written).
bool PlantedInStickyFolder(int dir, const struct stat& st) {
  struct stat folder;
  if (::fstat(dir, &folder) != 0) return true;
  return (folder.st_mode & S_ISVTX) != 0 && st.st_uid != ::geteuid() && st.st_uid != folder.st_uid;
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
  entry.dir = folder_;
  // A file at the name is replaced with a copy of the old kept until the
  // commit is over (see Commit).
  const DWORD attributes = GetFileAttributesA(name.c_str());
  entry.replaces = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  fd = CreateTemporary(folder_, name, false, newMode_, entry.temporary);
  lastTemporary_ = entry.temporary;
  if (fd < 0) return nullptr;
#else
  struct stat st;
  int dir = -1;
  const Found found = Resolve(folder_, links_, name, dir, entry.target, st);
  // Every later step is taken in the folder found, whatever is put at the
  // names on the way to it meanwhile.
  auto fail = [&dir](int error) {
    CloseFolder(dir);
    errno = error;
    return nullptr;
  };
  if (found == Found::refused) {
    // A folder missing on the way: named as the temporary that could not be
    // made there.
    if (errno == ENOENT || errno == ENOTDIR) {
      const int error = errno;
      lastTemporary_ = name + ".tmp" + TempSuffix();
      errno = error;
    }
    return fail(errno);
  }
  if (found == Found::file && PlantedInStickyFolder(dir, st)) return fail(EACCES);
  if (found == Found::device) {
    // Written in place; opened without waiting, then waits on its writes.
    fd = OpenAt(dir, entry.target, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    struct stat now;
    if (fd >= 0 && (::fstat(fd, &now) != 0 || !(S_ISCHR(now.st_mode) || S_ISBLK(now.st_mode)) ||
                    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
      ::close(fd);
      errno = ENXIO;
      fd = -1;
    }
    if (fd < 0) return fail(errno);
  } else {
    const bool replaces = found == Found::file;
    entry.replaces = replaces;
    fd = CreateTemporary(dir, entry.target, replaces, newMode_, entry.temporary);
    // Named as the caller names the file.
    lastTemporary_ = name + entry.temporary.substr(entry.target.size());
    if (fd < 0) return fail(errno);
    struct stat made;
    if (::fstat(fd, &made) != 0) {
      const int error = errno;
      ::close(fd);
      RemoveAt(dir, entry.temporary);
      return fail(error);
    }
    entry.dev = made.st_dev;
    entry.ino = made.st_ino;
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
      RemoveAt(dir, entry.temporary);
      return fail(error);
    }
  }
  entry.dir = dir;
#endif
  entry.stream = ::fdopen(fd, "w");
  if (entry.stream == nullptr) {
    const int error = errno;
    ::close(fd);
    if (!entry.temporary.empty()) RemoveAt(entry.dir, entry.temporary);
#ifndef _WIN32
    CloseFolder(entry.dir);
#endif
    errno = error;
    return nullptr;
  }
  entries_.push_back(entry);
  return entries_.back().stream;
}

namespace {

#ifndef _WIN32
// Swaps the temporary with the file at the name, so that the old file can
// be put back; false (errno set) when the two cannot be swapped.
bool Exchange(int dir, const std::string& a, const std::string& b) {
  return ::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Whether the name holds the file this writer put there.
bool Holds(int dir, const std::string& name, unsigned long long dev, unsigned long long ino) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino;
}

std::atomic<int> commitLockWaitMs{kCommitLockWaitMs};

// The folders (device, inode) a commit of this process holds, so that two
// threads never commit into one folder at once (a record lock does not
// tell one thread of a process from another).
std::mutex heldMutex;
std::condition_variable heldChanged;
std::set<std::pair<dev_t, ino_t>> held;

// The lock file of a folder: the writer's own, 0600, a regular file; -1
// when the name holds anything else (another user's, a link, a folder),
// which then locks nothing.
int OpenLockFile(int dir) {
  int fd = ::openat(dir, kCommitLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) fd = ::openat(dir, kCommitLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the lock file's name still holds the file open at `fd` (its
// holder removes it before letting go).
bool StillNamed(int dir, int fd) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::fstatat(dir, kCommitLockName, &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Locks on the folders a commit puts files into, taken in one
// order (by device and inode) so that two commits never wait on each
// other: within the process by the folder's identity, across processes by
// a record lock (fcntl) on the writer's own lock file there. Nothing
// another user can open or hold is locked: a folder whose lock file cannot
// be had is not locked across processes (the identity checks still guard
// what is put back). A record lock belongs to the process, so a child
// forked meanwhile holds none of it.
class FolderLocks {
 public:
  ~FolderLocks() { Release(); }
  // Lets go of every lock (before the folders' descriptors are closed).
  void Release() {
    // The lock file goes while still locked (a waiter that then locks it
    // sees it no longer named and takes the next one), then the record
    // lock ends with the descriptor.
    for (const auto& file : files_) {
      (void)::unlinkat(file.first, kCommitLockName, 0);
      ::close(file.second);
    }
    files_.clear();
    std::lock_guard<std::mutex> guard(heldMutex);
    for (const auto& key : mine_) held.erase(key);
    if (!mine_.empty()) heldChanged.notify_all();
    mine_.clear();
  }
  // False (errno EWOULDBLOCK) when another commit held a lock past the wait.
  bool Take(const std::vector<int>& dirs) {
    std::vector<std::pair<std::pair<dev_t, ino_t>, int>> folders;
    for (int dir : dirs) {
      struct stat st;
      if (::fstat(dir, &st) == 0) folders.push_back({{st.st_dev, st.st_ino}, dir});
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  folders.end());
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(commitLockWaitMs.load());
    for (const auto& folder : folders) {
      {
        std::unique_lock<std::mutex> guard(heldMutex);
        if (!heldChanged.wait_until(guard, until, [&] { return held.count(folder.first) == 0; })) {
          errno = EWOULDBLOCK;
          return false;
        }
        held.insert(folder.first);
        mine_.push_back(folder.first);
      }
      for (;;) {
        const int fd = OpenLockFile(folder.second);
        if (fd < 0) break;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &lock) == 0) {
          if (StillNamed(folder.second, fd)) {
            files_.push_back({folder.second, fd});
            break;
          }
        } else if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
          ::close(fd);  // a file system without record locks
          break;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= until) {
          errno = EWOULDBLOCK;
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }

 private:
  std::vector<std::pair<dev_t, ino_t>> mine_;
  std::vector<std::pair<int, int>> files_;  // the folder, the lock file
};
#endif

}  // namespace

void SetCommitLockWait(int ms) {
#ifndef _WIN32
  commitLockWaitMs = ms;
#else
  (void)ms;
#endif
}

bool Replacement::Commit() {
  bool ok = true;
  size_t pending = 0;
  for (Entry& e : entries_) {
    if (e.stream == nullptr) continue;
    const bool failed = std::fflush(e.stream) != 0 || std::ferror(e.stream) != 0;
    const bool closed = std::fclose(e.stream) == 0;
    e.stream = nullptr;
    ok = ok && closed && !failed;
    if (!e.temporary.empty()) ++pending;
  }
  // One file is renamed into place. Several are each swapped with the file
  // at their name, so a failure at any of them can swap back those already
  // in place: every old file is then whole again (a file that was new is
  // taken away again).
  const bool together = pending > 1;
#ifndef _WIN32
  // A single file takes the lock as well: its rename must not fall between
  // a failed commit's check of what is at a name and the putting back.
  FolderLocks locks;
  if (ok && pending > 0) {
    std::vector<int> dirs;
    for (const Entry& e : entries_)
      if (!e.temporary.empty()) dirs.push_back(e.dir);
    ok = locks.Take(dirs);
  }
#endif
  for (size_t i = 0; ok && i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.temporary.empty()) continue;
#ifdef _WIN32
    if (together && e.replaces) {
      // The old file is kept under a name of its own (the backup) while the
      // new one takes its name, so that a failure further on can put it
      // back.
      const std::string backup = e.temporary + TempSuffix();
      const DWORD now = GetFileAttributesA(e.target.c_str());
      if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // A folder put at the name meanwhile: a rename would not replace it.
        ok = false;
        break;
      }
      if (ReplaceFileA(e.target.c_str(), e.temporary.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS,
                       nullptr, nullptr)) {
        const DWORD was = GetFileAttributesA(backup.c_str());
        if (was == INVALID_FILE_ATTRIBUTES || (was & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          // A folder put at the name meanwhile, which a rename would not
          // have replaced: put back (the new file under its temporary name).
          MoveFileExA(e.target.c_str(), e.temporary.c_str(), 0);
          MoveFileExA(backup.c_str(), e.target.c_str(), 0);
          ok = false;
          break;
        }
        e.temporary = backup;
        e.done = Entry::swapped;
        continue;
      }
      const DWORD error = GetLastError();
      if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The old file was moved to the backup, the new one not into place:
        // the old goes back.
        MoveFileExA(backup.c_str(), e.target.c_str(), 0);
        ok = false;
        break;
      }
      if (error != ERROR_FILE_NOT_FOUND) {
        ok = false;
        break;
      }
      // The file went meanwhile: a rename.
    }
#else
    if (together && e.replaces) {
      if (Exchange(e.dir, e.temporary, e.target)) {
        struct stat was;
        // What was at the name now has the temporary's: a folder put there
        // meanwhile, which a rename would not have replaced, is put back.
        if (::fstatat(e.dir, e.temporary.c_str(), &was, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(was.st_mode)) {
          Exchange(e.dir, e.temporary, e.target);
          ok = false;
          break;
        }
        e.done = Entry::swapped;
        continue;
      }
      if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) {
        ok = false;
        break;
      }
      // The file went meanwhile, or the file system cannot swap: a rename.
    }
#endif
    if (!RenameAt(e.dir, e.temporary, e.target)) {
      ok = false;
      break;
    }
    e.done = Entry::renamed;
  }
  for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
    if (e->temporary.empty()) continue;
    if (ok) {
      // A swapped entry's temporary name now holds the old file.
      if (e->done == Entry::renamed) e->temporary.clear();
      continue;
    }
#ifdef _WIN32
    // The backup put back over the new file (which goes with it).
    if (e->done == Entry::swapped) {
      (void)MoveFileExA(e->temporary.c_str(), e->target.c_str(), MOVEFILE_REPLACE_EXISTING);
      e->temporary.clear();
    }
    if (e->done == Entry::renamed && together && !e->replaces && !RenameAt(e->dir, e->target, e->temporary))
      e->temporary.clear();
#else
    // Only while the name still holds what this writer put there: a file put
    // there since by another writer stays (the old file under the temporary
    // name is then removed).
    const bool own = Holds(e->dir, e->target, e->dev, e->ino);
    if (e->done == Entry::swapped && own && !Exchange(e->dir, e->temporary, e->target)) e->temporary.clear();
    // A file where there was none: taken back under its temporary name.
    if (e->done == Entry::renamed && together && !e->replaces && (!own || !RenameAt(e->dir, e->target, e->temporary)))
      e->temporary.clear();
#endif
    if (e->done == Entry::renamed && (!together || e->replaces)) e->temporary.clear();
  }
#ifndef _WIN32
  locks.Release();
#endif
  Abandon();
  return ok;
}

void Replacement::Abandon() {
  for (Entry& e : entries_) {
    if (e.stream != nullptr) std::fclose(e.stream);
    if (!e.temporary.empty()) RemoveAt(e.dir, e.temporary);
#ifndef _WIN32
    CloseFolder(e.dir);
#endif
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

#ifndef _WIN32
bool TrustedOnTheWay(const struct stat& st, unsigned self) {
  if (st.st_uid != self && st.st_uid != 0) return false;
  if (S_ISLNK(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

int OpenCheckedFolder(int folder, const std::string& path, bool make, int mode) {
  int dir = -1;
  std::string base;
  struct stat st;
  if (Walk(folder, Links::followOwn, WalkEnd{true, make, mode}, path, dir, base, st) != Found::folder) {
    CloseFolder(dir);
    return -1;
  }
  return dir;
}
#endif

void SetModeChangeForTest(int (*change)(int fd, unsigned mode)) { modeChange.store(change); }

void SetTemporarySuffixForTest(const char* (*suffix)()) { suffixForTest.store(suffix); }

}  // namespace moxfile
