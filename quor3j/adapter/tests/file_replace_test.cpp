// Every writer of the library that replaces a file whole (a configuration
// file, the cache's two dictionary files, a recording's dictionary and
// source table) goes through one function: the same table of cases runs
// for each of them and for the function itself.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/RecordingFiles.h"
#include "mox/MoxCfile.h"
#include "mox/MoxFileReplace_int.h"
#include "mox/tests/watch_other_user.h"
#include "msg/cache/tests/cache_helpers.h"
#include "support/Buffer.h"

namespace {

using quor3jni::FileWriteResult;
using quor3jni::RecordingDirectory;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(0, chmod(path.c_str(), mode));
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// A folder other users may search (not write).
struct Scratch {
  std::string dir;
  Scratch() {
    char name[] = "/tmp/q3replaceXXXXXX";
    if (mkdtemp(name) != nullptr) dir = name;
    chmod(dir.c_str(), 0755);
  }
  ~Scratch() {
    for (const std::string& e : Entries(dir)) unlink((dir + "/" + e).c_str());
    rmdir(dir.c_str());
  }
  std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

// A writer that replaces the files it names in `dir`, with contents of
// more than 64 bytes that tell `round` apart; true when it answered
// success.
struct Writer {
  const char* what;
  std::function<std::vector<std::string>(const std::string& name)> targets;
  std::function<bool(const std::string& dir, const std::string& name, int round)> write;
  bool followsOwnLinks;
  bool writesSharedFolders;  // the recording's writers refuse a folder others may write
};

std::string Secret(int round) { return std::string(100, 's') + std::to_string(round); }

std::vector<Writer> Writers() {
  auto one = [](const std::string& name) { return std::vector<std::string>{name}; };
  return std::vector<Writer>{
      {"the configuration writer", one,
       [](const std::string& dir, const std::string& name, int round) {
         MoxCfile cf;
         cf.AddChild("SECRET", Secret(round).c_str());
         return cf.WriteFile((dir + "/" + name).c_str());
       },
       true, true},
      {"the cache's dictionary files",
       [](const std::string& name) { return std::vector<std::string>{name, name + ".fields"}; },
       [](const std::string& dir, const std::string& name, int) {
         cachetest::Cache c;
         return cachetest::Is(c.cache.WriteDict((dir + "/" + name).c_str(), (dir + "/" + name + ".fields").c_str()),
                              5, 0);
       },
       true, true},
      {"the recording's dictionary", one,
       [](const std::string& dir, const std::string& name, int round) {
         RecordingDirectory rec;
         if (!rec.open(dir)) return false;
         const std::string s = Secret(round);
         const ulv::common::Buffer m(reinterpret_cast<const unsigned char*>(s.data()), int32_t(s.size()),
                                     int32_t(s.size()));
         return quor3jni::writeDictionaryFile(rec, name, m) == FileWriteResult::ok;
       },
       false, false},
      {"the recording's source table", one,
       [](const std::string& dir, const std::string& name, int round) {
         RecordingDirectory rec;
         if (!rec.open(dir)) return false;
         return quor3jni::writeSourceTableFile(rec, name, {{Secret(round), "T", "I", "Up", 7}}) ==
                FileWriteResult::ok;
       },
       false, false},
      {"the function itself", one,
       [](const std::string& dir, const std::string& name, int round) {
         const std::string s = Secret(round);
         return moxfile::ReplaceFile(dir + "/" + name, s.data(), s.size());
       },
       true, true},
  };
}

// Another user (uid 65534) watching the folder of owner-only files opens
// every new entry the moment it appears: it opens none, so nothing written
// can be read through one; the files keep their mode, and their owner and
// group where the writer may give them.
TEST(ReplacingAFile, AnotherUserOpensNoTemporaryAndTheFileKeepsItsModeAndOwner) {
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.what);
    Scratch dir;
    const std::vector<std::string> targets = w.targets("private");
    for (const std::string& t : targets) {
      Put(dir / t, "OLD\n", 0640);
      if (geteuid() == 0) ASSERT_EQ(0, chown((dir / t).c_str(), 65534, 65534));
    }
    ASSERT_TRUE(w.write(dir.dir, "private", 0));
    for (const std::string& t : targets) {
      struct stat st;
      ASSERT_EQ(0, stat((dir / t).c_str(), &st));
      EXPECT_EQ(st.st_mode & 07777, 0640u) << t;
      if (geteuid() == 0) EXPECT_EQ(st.st_uid, 65534u) << t;
      if (geteuid() == 0) EXPECT_EQ(st.st_gid, 65534u) << t;
      EXPECT_NE(Slurp(dir / t), "OLD\n");
      ASSERT_EQ(0, chmod((dir / t).c_str(), 0600));
      ASSERT_EQ(0, chown((dir / t).c_str(), geteuid(), getegid()));
    }
    if (geteuid() != 0) continue;  // becoming another user needs root
    bool wrote = true;
    const watchtest::Watched watched = watchtest::WhileAnotherUserWatches(
        dir.dir, targets, 150, [&](int round) { return w.write(dir.dir, "private", round); }, &wrote);
    ASSERT_NE(watched, watchtest::Watched::cannotWatch) << "cannot watch as uid 65534";
    EXPECT_TRUE(wrote);
    EXPECT_EQ(watched, watchtest::Watched::noneOpened) << "uid 65534 opened a temporary of a 0600 file";
    for (const std::string& t : targets) {
      struct stat st;
      ASSERT_EQ(0, stat((dir / t).c_str(), &st));
      EXPECT_EQ(st.st_mode & 07777, 0600u) << t;
    }
  }
}

// A link at the name: one another user owns (planted in a folder it may
// write) is not followed and the write fails; the writer's own is followed
// by the writers that follow links (the file it names is replaced, the
// link stays) and refused by the recording's.
TEST(ReplacingAFile, ALinkIsFollowedOnlyWhenTheWriterOwnsIt) {
  for (const Writer& w : Writers()) {
    for (const bool planted : {true, false}) {
      SCOPED_TRACE(std::string(w.what) + (planted ? ", another user's link" : ", the writer's link"));
      if (planted && geteuid() != 0) continue;  // a link of another user needs root
      Scratch dir;
      const std::vector<std::string> targets = w.targets("file");
      for (const std::string& t : targets) {
        Put(dir / (t + ".victim"), "VICTIM\n", 0600);
        ASSERT_EQ(0, symlink((dir / (t + ".victim")).c_str(), (dir / t).c_str()));
        if (planted) ASSERT_EQ(0, lchown((dir / t).c_str(), 65534, 65534));
      }
      const bool follows = w.followsOwnLinks && !planted;
      EXPECT_EQ(follows, w.write(dir.dir, "file", 1));
      for (const std::string& t : targets) {
        struct stat st;
        ASSERT_EQ(0, lstat((dir / t).c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << t;
        EXPECT_EQ(follows, Slurp(dir / (t + ".victim")) != "VICTIM\n") << t;
        ASSERT_EQ(0, stat((dir / (t + ".victim")).c_str(), &st));
        EXPECT_EQ(st.st_mode & 07777, 0600u) << t;
      }
      std::set<std::string> want;
      for (const std::string& t : targets) want.insert({t, t + ".victim"});
      EXPECT_EQ(want, Entries(dir.dir));
    }
  }
}

// A FIFO at the name, read or not, is refused at once: nothing waits on it,
// nothing is written into it, and it stays.
TEST(ReplacingAFile, AFifoAtTheNameIsRefusedWithoutWaiting) {
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.what);
    Scratch dir;
    const std::vector<std::string> targets = w.targets("fifo");
    std::vector<int> readers;
    for (const std::string& t : targets) {
      ASSERT_EQ(0, mkfifo((dir / t).c_str(), 0600));
      readers.push_back(open((dir / t).c_str(), O_RDONLY | O_NONBLOCK));
      ASSERT_LE(0, readers.back());
    }
    EXPECT_FALSE(w.write(dir.dir, "fifo", 1));
    for (size_t i = 0; i < targets.size(); ++i) {
      char c;
      EXPECT_LE(read(readers[i], &c, 1), 0) << targets[i];
      close(readers[i]);
      struct stat st;
      ASSERT_EQ(0, lstat((dir / targets[i]).c_str(), &st));
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << targets[i];
    }
    EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()), Entries(dir.dir));
  }
}

int FailingModeChange(int, unsigned) {
  errno = EPERM;
  return -1;
}
const char* PlantedSuffix() { return ".planted"; }

// A failed mode change, a full disk (the file size limit, SIGXFSZ ignored,
// stands in for it) and a temporary name another writer holds: the write
// fails, the old files stay whole, and nothing is left or removed beside
// them.
TEST(ReplacingAFile, AFailureLeavesTheOldFileWholeAndReportsIt) {
  enum Fault { modeChange, fullDisk, plantedName };
  for (const Writer& w : Writers()) {
    for (const Fault fault : {modeChange, fullDisk, plantedName}) {
      SCOPED_TRACE(std::string(w.what) + ", fault " + std::to_string(fault));
      Scratch dir;
      const std::vector<std::string> targets = w.targets("file");
      std::set<std::string> want;
      for (const std::string& t : targets) {
        Put(dir / t, "OLD\n", 0640);
        want.insert(t);
        if (fault == plantedName) {
          Put(dir / (t + ".tmp.planted"), "ANOTHER WRITER'S\n", 0600);
          want.insert(t + ".tmp.planted");
        }
      }
      struct rlimit was;
      ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &was));
      void (*handler)(int) = SIG_DFL;
      if (fault == modeChange) moxfile::SetModeChangeForTest(FailingModeChange);
      if (fault == plantedName) moxfile::SetTemporarySuffixForTest(PlantedSuffix);
      if (fault == fullDisk) {
        handler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = was;
        small.rlim_cur = 64;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
      }
      const bool wrote = w.write(dir.dir, "file", 1);
      if (fault == fullDisk) {
        setrlimit(RLIMIT_FSIZE, &was);
        signal(SIGXFSZ, handler);
      }
      moxfile::SetModeChangeForTest(nullptr);
      moxfile::SetTemporarySuffixForTest(nullptr);
      EXPECT_FALSE(wrote);
      for (const std::string& t : targets) EXPECT_EQ("OLD\n", Slurp(dir / t)) << t;
      if (fault == plantedName)
        for (const std::string& t : targets) EXPECT_EQ("ANOTHER WRITER'S\n", Slurp(dir / (t + ".tmp.planted")));
      EXPECT_EQ(want, Entries(dir.dir));
    }
  }
}

// A writer that may not give a file's owner (another user's file in the
// writer's folder) still gives its group when it belongs to it: the
// file's group keeps reading it, and the writer's own group does not start
// to.
TEST(ReplacingAFile, AWriterThatMayNotGiveTheOwnerKeepsTheGroupItBelongsTo) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  const gid_t shared = 100;
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.what);
    Scratch dir;
    ASSERT_EQ(0, chown(dir.dir.c_str(), 65534, 65534));  // the writer's folder
    const std::vector<std::string> targets = w.targets("file");
    for (const std::string& t : targets) {
      Put(dir / t, "OLD\n", 0640);
      ASSERT_EQ(0, chown((dir / t).c_str(), 0, shared));
    }
    const pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0) {
      if (setgroups(1, &shared) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0)
        _exit(2);
      _exit(w.write(dir.dir, "file", 1) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const std::string& t : targets) {
      struct stat st;
      ASSERT_EQ(0, stat((dir / t).c_str(), &st));
      EXPECT_NE(Slurp(dir / t), "OLD\n") << t;
      EXPECT_EQ(st.st_gid, shared) << t;
      EXPECT_EQ(st.st_mode & 07777, 0640u) << t;
    }
  }
}

// The writer's own link in a folder another user may write (not sticky):
// that user keeps swapping a link of its own, naming a root file of 0600 in
// another folder, with the writer's link (an exchange of the two names)
// while the writer writes round after round. The owner judged and the text
// followed are one link's: the other user's file is never written, and the
// writer's own keeps its owner and mode and holds a whole write.
TEST(ReplacingAFile, ALinkSwappedWhileItIsLookedUpNeverLeadsElsewhere) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.what);
    Scratch shared, own, victims;
    ASSERT_EQ(0, chmod(shared.dir.c_str(), 0777));
    const std::vector<std::string> targets = w.targets("file");
    for (const std::string& t : targets) {
      Put(own / t, "OWN\n", 0640);
      Put(victims / t, "VICTIM\n", 0600);
      ASSERT_EQ(0, symlink((own / t).c_str(), (shared / t).c_str()));
    }
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t swapper = fork();
    ASSERT_LE(0, swapper);
    if (swapper == 0) {
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      for (const std::string& t : targets)
        if (symlink((victims / t).c_str(), (shared / ("x." + t)).c_str()) != 0) _exit(3);
      if (write(ready[1], "r", 1) != 1) _exit(4);
      for (;;)
        for (const std::string& t : targets)
          renameat2(AT_FDCWD, (shared / ("x." + t)).c_str(), AT_FDCWD, (shared / t).c_str(), RENAME_EXCHANGE);
    }
    close(ready[1]);
    char c = 0;
    const bool started = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    int wrote = 0;
    for (int round = 1; started && round <= 200 && !HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const bool ok = w.write(shared.dir, "file", round);
      wrote += ok;
      for (const std::string& t : targets) {
        struct stat st;
        ASSERT_EQ(0, stat((victims / t).c_str(), &st));
        EXPECT_EQ("VICTIM\n", Slurp(victims / t)) << t;
        EXPECT_EQ(0600u, st.st_mode & 07777) << t;
        EXPECT_EQ(0u, st.st_uid) << t;
        ASSERT_EQ(0, stat((own / t).c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 07777) << t;
        EXPECT_EQ(0u, st.st_uid) << t;
        if (ok && w.followsOwnLinks) EXPECT_NE("OWN\n", Slurp(own / t)) << t;
      }
    }
    kill(swapper, SIGKILL);
    int status = 0;
    waitpid(swapper, &status, 0);
    ASSERT_TRUE(started) << "the other user could not start";
    if (!w.followsOwnLinks) EXPECT_EQ(0, wrote);
    const std::set<std::string> want(targets.begin(), targets.end());
    EXPECT_EQ(want, Entries(own.dir));
    EXPECT_EQ(want, Entries(victims.dir));
  }
}

// Root replacing a file another user made first in a folder with the
// sticky bit (as /tmp) refuses it rather than give what it writes that
// user's owner and mode; its own file there is replaced as anywhere.
TEST(ReplacingAFile, AFileAnotherUserPlantedInAStickyFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  for (const Writer& w : Writers()) {
    for (const bool planted : {true, false}) {
      SCOPED_TRACE(std::string(w.what) + (planted ? ", another user's file" : ", the writer's file"));
      Scratch dir;
      ASSERT_EQ(0, chmod(dir.dir.c_str(), 01777));
      const std::vector<std::string> targets = w.targets("file");
      for (const std::string& t : targets) {
        Put(dir / t, "OLD\n", planted ? 0666 : 0640);
        if (planted) ASSERT_EQ(0, chown((dir / t).c_str(), 65534, 65534));
      }
      EXPECT_EQ(!planted && w.writesSharedFolders, w.write(dir.dir, "file", 1));
      for (const std::string& t : targets) {
        struct stat st;
        ASSERT_EQ(0, stat((dir / t).c_str(), &st));
        EXPECT_EQ(planted ? 0666u : 0640u, st.st_mode & 07777) << t;
        EXPECT_EQ(planted ? 65534u : 0u, st.st_uid) << t;
        if (planted || !w.writesSharedFolders) EXPECT_EQ("OLD\n", Slurp(dir / t)) << t;
      }
      EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()), Entries(dir.dir));
    }
  }
}

// Two files replaced together, the second of which cannot be put in place
// at the last step (its temporary removed by someone else, or a folder made
// at its name): the first is put back, so both names hold what they held,
// and no temporary is left. Each file may be new or replace an old one.
TEST(ReplacingAFile, TwoFilesAreReplacedBothOrNeither) {
  enum Fault { temporaryGone, folderAtTheName };
  for (const Fault fault : {temporaryGone, folderAtTheName}) {
    for (const bool firstIsNew : {false, true}) {
      SCOPED_TRACE("fault " + std::to_string(fault) + (firstIsNew ? ", the first file new" : ""));
      Scratch dir;
      if (!firstIsNew) Put(dir / "records", "OLD RECORDS\n", 0640);
      Put(dir / "fields", "OLD FIELDS\n", 0640);
      moxfile::Replacement files;
      FILE* const a = files.Add(dir / "records");
      ASSERT_NE(nullptr, a);
      FILE* const b = files.Add(dir / "fields");
      ASSERT_NE(nullptr, b);
      const std::string second = files.Temporary();
      std::fputs("NEW RECORDS\n", a);
      std::fputs("NEW FIELDS\n", b);
      std::set<std::string> want = {"fields"};
      if (!firstIsNew) want.insert("records");
      if (fault == temporaryGone) ASSERT_EQ(0, unlink(second.c_str()));
      if (fault == folderAtTheName) {
        ASSERT_EQ(0, unlink((dir / "fields").c_str()));
        ASSERT_EQ(0, mkdir((dir / "fields").c_str(), 0700));
        Put(dir / "fields/inside", "INSIDE\n", 0600);
      }
      EXPECT_FALSE(files.Commit());
      if (firstIsNew)
        EXPECT_NE(0, access((dir / "records").c_str(), F_OK));
      else
        EXPECT_EQ("OLD RECORDS\n", Slurp(dir / "records"));
      if (fault == temporaryGone) EXPECT_EQ("OLD FIELDS\n", Slurp(dir / "fields"));
      EXPECT_EQ(want, Entries(dir.dir));
      if (fault == folderAtTheName) {
        EXPECT_EQ("INSIDE\n", Slurp(dir / "fields/inside"));
        unlink((dir / "fields/inside").c_str());
        rmdir((dir / "fields").c_str());
      }
    }
  }
}

}  // namespace

namespace {

// In a folder another user may write without the sticky bit, that user
// puts a file of their own (0666) at the name of root's file; root then
// replaces it. What root writes must not end up in a file that user owns
// (refusing the write is a sound answer too).
TEST(ReplacingAFileAttack, AnotherUsersFileInAFolderTheyMayWriteIsNotGivenRootsData) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  for (const Writer& w : Writers()) {
    if (!w.writesSharedFolders) continue;
    SCOPED_TRACE(w.what);
    Scratch dir;
    ASSERT_EQ(0, chmod(dir.dir.c_str(), 0777));  // no sticky bit
    for (const std::string& t : w.targets("file")) {
      Put(dir / t, "OLD\n", 0666);
      ASSERT_EQ(0, chown((dir / t).c_str(), 65534, 65534));  // as that user swapped it in
    }
    const bool wrote = w.write(dir.dir, "file", 1);
    for (const std::string& t : w.targets("file")) {
      struct stat st;
      ASSERT_EQ(0, stat((dir / t).c_str(), &st));
      if (wrote) EXPECT_NE(65534u, st.st_uid) << t << ": root's data written into a file uid 65534 owns";
    }
  }
}

// A two-file write whose second file cannot be put in place swaps the
// first back. Meanwhile another writer (same user) replaces the first file
// and succeeds: the swap back must not bring back an older file over that
// write. A reader sees the other writer's rounds never go backwards.
TEST(ReplacingAFileAttack, ATwoFileWriteSwappedBackNeverUndoesAnotherWritersSuccess) {
  Scratch dir;
  Put(dir / "records", "B00000000", 0644);
  std::atomic<bool> stop{false};
  std::atomic<int> backwards{0}, reads{0};
  std::thread other([&] {
    char text[16];
    for (int k = 1; !stop.load(); ++k) {
      std::snprintf(text, sizeof text, "B%08d", k);
      moxfile::ReplaceFile(dir / "records", text, 9);
    }
  });
  std::thread reader([&] {
    int last = 0;
    while (!stop.load()) {
      const std::string s = Slurp(dir / "records");
      if (s.size() != 9 || s[0] != 'B') continue;
      const int k = std::atoi(s.c_str() + 1);
      if (k < last) backwards.fetch_add(1);
      last = std::max(last, k);
      reads.fetch_add(1);
    }
  });
  for (int round = 0; round < 3000 && backwards.load() == 0; ++round) {
    Put(dir / "fields", "F\n", 0644);
    moxfile::Replacement files;
    FILE* const a = files.Add(dir / "records");
    FILE* const b = files.Add(dir / "fields");
    if (a == nullptr || b == nullptr) continue;
    std::fputs("A-NEW-RECORDS", a);
    std::fputs("A-NEW-FIELDS", b);
    unlink((dir / "fields").c_str());
    mkdir((dir / "fields").c_str(), 0700);  // the second cannot be put in place
    EXPECT_FALSE(files.Commit());
    rmdir((dir / "fields").c_str());
  }
  stop = true;
  other.join();
  reader.join();
  EXPECT_EQ(0, backwards.load()) << "a successful write of the other writer was undone (" << reads.load()
                                 << " reads)";
}

}  // namespace

namespace {

// Root names a file in a folder of /tmp that is not there yet; another user
// has made that name a link of their own to a folder of root's. The write
// must not land in root's folder (the folder the link names was never
// named by the caller).
TEST(ReplacingAFileAttack, AFolderOnTheWayThatIsAnotherUsersLinkIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
  for (const Writer& w : Writers()) {
    if (!w.writesSharedFolders) continue;
    SCOPED_TRACE(w.what);
    Scratch victims;  // root's own folder, 0755
    for (const std::string& t : w.targets("victim.cfg")) Put(victims / t, "ROOT'S OWN\n", 0600);
    char shared[] = "/tmp/q3plantXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(shared));
    ASSERT_EQ(0, chmod(shared, 01777));  // as /tmp
    const std::string link = std::string(shared) + "/app";
    ASSERT_EQ(0, symlink(victims.dir.c_str(), link.c_str()));
    ASSERT_EQ(0, lchown(link.c_str(), 65534, 65534));  // that user's link
    w.write(link, "victim.cfg", 1);
    for (const std::string& t : w.targets("victim.cfg"))
      EXPECT_EQ("ROOT'S OWN\n", Slurp(victims / t)) << t << " replaced through another user's link";
    unlink(link.c_str());
    rmdir(shared);
  }
}

}  // namespace

namespace {

// Forks a child that becomes uid 65534 and runs `act`; the child writes one
// byte on `ready` once `act` has done its part, then waits to be killed.
pid_t AsNobody(const std::function<bool()>& act, int ready) {
  const pid_t child = fork();
  if (child != 0) return child;
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
    _exit(2);
  const char c = act() ? 'y' : 'n';
  if (write(ready, &c, 1) != 1) _exit(3);
  for (;;) pause();
}

}  // namespace

// Root's own folder (0755) that any user may read: another user opens it
// and holds an exclusive lock on it for as long as it likes. Root's writes
// there must not wait on that user nor fail because of it.
TEST(ReplacingAFileAttack2, AnotherUsersLockOnAFolderItMayReadNeverStopsTheWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.what);
    Scratch dir;  // root's, 0755
    for (const std::string& t : w.targets("file")) Put(dir / t, "OLD\n", 0600);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    const pid_t holder = AsNobody(
        [&] {
          const int fd = open(dir.dir.c_str(), O_RDONLY | O_DIRECTORY);
          return fd >= 0 && flock(fd, LOCK_EX) == 0;
        },
        p[1]);
    ASSERT_LT(0, holder);
    char c = 0;
    ASSERT_EQ(1, read(p[0], &c, 1));
    EXPECT_EQ('y', c) << "uid 65534 could not lock root's folder";
    const bool wrote = w.write(dir.dir, "file", 1);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(p[0]);
    close(p[1]);
    EXPECT_TRUE(wrote) << "uid 65534's lock on root's folder made root's write fail";
    for (const std::string& t : w.targets("file")) EXPECT_NE("OLD\n", Slurp(dir / t)) << t;
  }
}

// A relative name from a working folder of another user's: the folders on
// the way are judged as they are for the same name given whole, so another
// user who owns the working folder cannot steer which of root's folders in
// it the write lands in (it may swap two of them at will).
TEST(ReplacingAFileAttack2, ARelativeNameFromAnotherUsersFolderIsJudgedAsTheWholeName) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's folder needs root";
  Scratch outer;
  const std::string theirs = outer / "theirs";
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  ASSERT_EQ(0, mkdir((theirs + "/a").c_str(), 0755));  // root's, in that user's folder
  Put(theirs + "/a/conf", "OLD\n", 0600);
  const std::string s = Secret(1);
  const bool whole = moxfile::ReplaceFile(theirs + "/a/conf", s.data(), s.size());
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(theirs.c_str()));
  const bool relative = moxfile::ReplaceFile("a/conf", s.data(), s.size());
  ASSERT_EQ(0, chdir(cwd));
  EXPECT_FALSE(whole) << "the whole name through another user's folder was written";
  EXPECT_EQ(whole, relative) << "the same folder judged apart by how it was named";
  unlink((theirs + "/a/conf").c_str());
  rmdir((theirs + "/a").c_str());
  rmdir(theirs.c_str());
}

// A program that forks children which neither exec nor exit for a while
// (workers) while another of its threads writes its configuration: a child
// forked during a commit keeps a copy of what the commit held, and the
// writes that follow must not wait on that child or fail because of it.
TEST(ReplacingAFileAttack2, AChildForkedDuringACommitDoesNotHoldTheFolderAfterwards) {
  Scratch dir;
  std::atomic<bool> stop{false};
  std::vector<pid_t> children;
  std::thread forker([&] {
    while (!stop.load() && children.size() < 400) {
      const pid_t child = fork();
      if (child == 0) {
        for (;;) pause();
      }
      if (child > 0) children.push_back(child);
    }
  });
  int failed = -1, error = 0;
  const std::string s = Secret(1);
  for (int round = 0; round < 2000 && failed < 0; ++round)
    if (!moxfile::ReplaceFile(dir / "conf", s.data(), s.size())) {
      failed = round;
      error = errno;
    }
  stop = true;
  forker.join();
  for (pid_t c : children) kill(c, SIGKILL);
  for (pid_t c : children) waitpid(c, nullptr, 0);
  EXPECT_EQ(-1, failed) << "a write failed after a child forked during an earlier commit (" << children.size()
                        << " children): " << std::strerror(error);
}

// Root's file in a folder another user owns with the sticky bit (as /tmp,
// but theirs): that user may rename or remove any entry there, so the
// folder is refused however it is named, and root's file stays as it was.
TEST(ReplacingAFileAttack2, RootsFileInAnotherUsersStickyFolderIsNotWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's folder needs root";
  Scratch outer;
  const std::string theirs = outer / "theirs";
  ASSERT_EQ(0, mkdir(theirs.c_str(), 01777));
  ASSERT_EQ(0, chmod(theirs.c_str(), 01777));
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  Put(theirs + "/conf", "ROOT'S OWN\n", 0600);
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  struct Case {
    const char* what;
    std::string name;
    bool fromThere;
  };
  for (const Case& c : {Case{"whole", theirs + "/conf", false}, Case{"relative", "conf", true},
                        Case{"with . and ..", theirs + "/./../theirs/conf", false},
                        Case{"relative through ..", "../theirs/conf", true}}) {
    SCOPED_TRACE(c.what);
    if (c.fromThere) ASSERT_EQ(0, chdir(theirs.c_str()));
    const std::string s = Secret(1);
    const bool wrote = moxfile::ReplaceFile(c.name, s.data(), s.size());
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_FALSE(wrote);
    EXPECT_EQ("ROOT'S OWN\n", Slurp(theirs + "/conf"));
  }
  unlink((theirs + "/conf").c_str());
  rmdir(theirs.c_str());
}

// The lock that puts commits into one folder one at a time: another process
// of the writer's own that holds it makes a write wait (here a short limit)
// and fail with the old file whole; a lock file another user planted at its
// name (a sticky folder) locks nothing, and the write neither waits nor
// fails. Either way the folder holds no lock file afterwards.
TEST(ReplacingAFileAttack2, TheCommitLockIsTheWritersOwnAndAnotherUsersPlantedOneLocksNothing) {
  moxfile::SetCommitLockWait(100);
  struct Case {
    const char* what;
    bool planted;  // else a process of the writer's own holds it
  };
  for (const Case& c : {Case{"held by the writer's own process", false}, Case{"planted by another user", true}}) {
    SCOPED_TRACE(c.what);
    if (c.planted && geteuid() != 0) continue;
    Scratch dir;
    if (c.planted) ASSERT_EQ(0, chmod(dir.dir.c_str(), 01777));
    Put(dir / "conf", "OLD\n", 0600);
    const std::string lockName = dir / moxfile::kCommitLockName;
    const int fd = open(lockName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_LE(0, fd);
    if (c.planted) ASSERT_EQ(0, fchown(fd, 65534, 65534));
    int p[2];
    ASSERT_EQ(0, pipe(p));
    const pid_t holder = fork();
    if (holder == 0) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      const char ok = fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
      if (write(p[1], &ok, 1) != 1) _exit(3);
      for (;;) pause();
    }
    ASSERT_LT(0, holder);
    char ok = 0;
    ASSERT_EQ(1, read(p[0], &ok, 1));
    EXPECT_EQ('y', ok);
    const std::string s = Secret(1);
    const bool wrote = moxfile::ReplaceFile(dir / "conf", s.data(), s.size());
    const int error = errno;
    EXPECT_EQ(c.planted, wrote);
    if (!c.planted) EXPECT_EQ(EWOULDBLOCK, error);
    EXPECT_EQ(c.planted ? s : "OLD\n", Slurp(dir / "conf"));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(fd);
    close(p[0]);
    close(p[1]);
    if (!c.planted) {
      // Once the holder is gone the same write goes through and takes the
      // lock file away with it.
      EXPECT_TRUE(moxfile::ReplaceFile(dir / "conf", s.data(), s.size()));
      EXPECT_EQ(std::set<std::string>{"conf"}, Entries(dir.dir));
    }
  }
  moxfile::SetCommitLockWait(moxfile::kCommitLockWaitMs);
}
