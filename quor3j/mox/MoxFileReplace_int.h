// Replacing files whole: the one way the library rewrites a file that
// others may read while it is written (configuration files, dictionaries,
// a recording's tables).
#ifndef QUOR3J_MOX_MOXFILEREPLACE_H
#define QUOR3J_MOX_MOXFILEREPLACE_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

struct stat;

namespace moxfile {

// How long a commit waits for another commit in the same folder
// (by default; SetCommitLockWait changes it, for tests).
constexpr int kCommitLockWaitMs = 5000;
// The file in a folder whose record lock serialises the commits of the
// writer's processes there: made by a commit (the writer's own, 0600) and
// removed again before it lets go.
constexpr const char* kCommitLockName = ".moxfile-commit.lock";
void SetCommitLockWait(int ms);

// Names are taken relative to the working directory (or absolute).
constexpr int kWorkingFolder = -1;

// What is done with a symbolic link at a name being replaced.
enum class Links {
  // Followed (the file it names is replaced) when the writer or root owns
  // it, refused when another user does. The owner judged and the text
  // followed are those of one link, and so is every link on the way its
  // text names. (Links on the way to the last element are always followed
  // by that rule.)
  followOwn,
  // Always refused.
  refuse,
};

// Files replaced together. Each Add finds its file's folder and opens a
// temporary there with a name of its own ("<name>.tmp.<12 hex digits>" from
// the system's random source), made with O_EXCL and never through a link:
// 0600 when it replaces
// a file, which then gets that file's owner and group (where the writer may
// set them) and mode before anything is written, 0666 less the umask for a
// new file. Commit renames every temporary over its name once all were
// written, flushed and closed without error; until then, and after any
// failure (a rename of the second file included: the files already in place
// are put back), every old file is whole and every temporary this made is
// gone. Commits of this library's writers into one folder put their files
// in place one at a time (a lock on the folder, waited for at most
// kCommitLockWaitMs, then the commit fails), so another writer's commit
// never falls between this one's renames and the putting back of a failed
// one (nothing another user can open or hold takes part in the lock, so no
// other user can stall or stop a write: see FolderLocks); and only a file still this writer's own is ever put back or taken
// away: a write reported successful is never undone. Everything after the lookup is done in the folder found, whatever
// is put at the names on the way to it meanwhile. Every folder and link
// met on the way, the folder the file lies in included, is judged by
// TrustedOnTheWay: a folder others may write without the sticky bit is
// refused (anyone there could have swapped in a file of their own, which
// would otherwise be given the writer's data). A file owned by neither
// the writer nor the folder's owner in a folder with the sticky bit (one
// another user may have planted there) is refused.
// A character or block device at the name is written in place; a FIFO,
// socket or directory is refused without waiting on it.
class Replacement {
 public:
  // `folder`: an open directory's descriptor the names are relative to, or
  // kWorkingFolder.
  // `newMode`: a new file's mode before the umask.
  explicit Replacement(int folder = kWorkingFolder, Links links = Links::followOwn, int newMode = 0666);
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Opens the file that will replace `name`; its stream, or null on failure
  // (errno tells why). Temporary() names the temporary tried last (the name
  // as given, then its suffix).
  FILE* Add(const std::string& name);
  // Flushes and closes every stream and renames every temporary into place;
  // false when any write, close or rename failed (the temporaries not yet
  // renamed are removed).
  bool Commit();
  // Closes every stream and removes every temporary not renamed.
  void Abandon();
  const std::string& Temporary() const { return lastTemporary_; }

 private:
  struct Entry {
    // The folder the file lies in (its descriptor, owned) and the file's
    // name there; temporary empty: written in place.
    int dir = -1;
    std::string target, temporary;
    FILE* stream = nullptr;
    bool replaces = false;  // a file was at the name
    // The temporary's file (device and inode): what this writer put at the
    // name, the only file a failed commit takes away again.
    unsigned long long dev = 0, ino = 0;
    enum { pending, renamed, swapped } done = pending;
  };
  int folder_;
  Links links_;
  int newMode_;
  std::vector<Entry> entries_;
  std::string lastTemporary_;
};

// Replaces one file by the bytes, as Replacement does.
bool ReplaceFile(const std::string& name, const void* bytes, size_t size, int folder = kWorkingFolder,
                 Links links = Links::followOwn, int newMode = 0666);

// Opens a file for writing (created with `mode` less the umask when
// missing) without waiting on a FIFO, and only when it is a regular file:
// the descriptor, which then waits on its writes again, or -1. `flags` adds
// O_APPEND, O_TRUNC or O_NOFOLLOW.
int OpenRegularForWriting(const char* path, int flags, int mode);

#ifndef _WIN32
// The one rule every walk of a name judges what it meets by (the file
// replacer's, the recording's and playback's folders): a link or folder is
// trusted when this user (`self`) or root owns it, and a folder only when
// neither its group nor others may write it, or it has the sticky bit (an
// entry there can then be renamed or removed only by its owner). A link's
// text is walked in its turn.
bool TrustedOnTheWay(const struct stat& st, unsigned self);

// Opens the folder `path` names (relative to `folder`) for lookups only,
// walking it as Replacement::Add does: every element is looked up without
// following a link in the folder reached before it, and every folder and
// link met is judged by TrustedOnTheWay. `make`: the last element of the
// path itself (not one a link names) is made with `mode` when missing. The
// descriptor, or -1.
int OpenCheckedFolder(int folder, const std::string& path, bool make, int mode);
#endif

// Tests set their own mode change (to make it fail) and temporary suffix
// (to plant its name); null: the system's change, a random suffix.
void SetModeChangeForTest(int (*change)(int fd, unsigned mode));
void SetTemporarySuffixForTest(const char* (*suffix)());

}  // namespace moxfile

#endif
