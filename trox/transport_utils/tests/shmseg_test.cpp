// Named shared-memory segments: key limits, header and bump allocator, the
// reader's walk, ring descriptors, access modes and the bounded mutex wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>

#include "transport_utils/kytShmSeg.h"
#include "transport_utils/tests/shm_names.h"

using shm_test::Key;

namespace {

struct Seg {
  KytShmSeg seg;
  char text[512] = {};
  Seg() { kytShmSegInit(&seg); }
  ~Seg() { kytShmSegDetach(&seg); }
};

mode_t modeOf(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A shared-memory object written by hand, as another process might leave it.
void writeObject(const std::string &key, const void *bytes, size_t size) {
  int fd = shm_open(("/" + key + "_mem").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  if (size) {
    ASSERT_EQ(pwrite(fd, bytes, size, 0), static_cast<ssize_t>(size));
  }
  close(fd);
}

// ---- key limits -----------------------------------------------------------

struct KeyCase {
  const char *what;
  size_t length;
  bool slash;
  bool ok;
  const char *text;  // printf format with the length and the key; empty when ok
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.what; }

class SegmentKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SegmentKeys, CreateAndAttach) {
  const KeyCase &c = GetParam();
  Key key(c.length);
  std::string k = key.text;
  if (c.slash) k[3] = '/';
  Seg w;
  int32_t rc = kytShmSegCreate(&w.seg, k.c_str(), 100, w.text, sizeof w.text);
  char expected[600];
  if (c.ok) {
    EXPECT_EQ(rc, 1) << w.text;
    Seg r;
    EXPECT_EQ(kytShmSegAttach(&r.seg, k.c_str(), r.text, sizeof r.text), 1) << r.text;
    kytShmSegDestroy(&w.seg);
    return;
  }
  EXPECT_EQ(rc, -1);
  snprintf(expected, sizeof expected, c.text, "kytShmSegCreate", static_cast<int>(k.size()), k.c_str());
  EXPECT_STREQ(w.text, expected);
  EXPECT_EQ(w.seg.view, nullptr);
  EXPECT_EQ(w.seg.mapping, -1);
  Seg r;
  EXPECT_EQ(kytShmSegAttach(&r.seg, k.c_str(), r.text, sizeof r.text), -1);
  snprintf(expected, sizeof expected, c.text, "kytShmSegAttach", static_cast<int>(k.size()), k.c_str());
  EXPECT_STREQ(r.text, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SegmentKeys,
    ::testing::Values(KeyCase{"Key250", 250, false, true, ""},
                      KeyCase{"Key251", 251, false, false, "%s() Illegal shared memory key length %d (key = %s)"},
                      KeyCase{"KeyWithSlash", 40, true, false,
                              "%s() Illegal character '/' in shared memory key (key = %3$s)"}),
    [](const ::testing::TestParamInfo<KeyCase> &i) { return std::string(i.param.what); });

struct SemCase {
  const char *what;
  bool event;
  size_t length;
  bool slash;
  bool ok;
};

void PrintTo(const SemCase &c, std::ostream *os) { *os << c.what; }

class SemaphoreKeys : public ::testing::TestWithParam<SemCase> {};

TEST_P(SemaphoreKeys, CreateAndAttach) {
  const SemCase &c = GetParam();
  Key key(c.length);
  std::string k = key.text;
  if (c.slash) k[3] = '/';
  const char *kind = c.event ? "event" : "mutex";
  const char *Kind = c.event ? "Event" : "Mutex";
  char text[600] = {};
  KytShmSem *made = c.event ? kytShmSegCreateEvent(nullptr, k.c_str(), 1, 0, text, sizeof text)
                            : kytShmSegCreateMutex(nullptr, k.c_str(), 0, text, sizeof text);
  char expected[700];
  if (c.ok) {
    ASSERT_NE(made, nullptr) << text;
    KytShmSem *opened = c.event ? kytShmSegAttachEvent(nullptr, k.c_str(), 0, text, sizeof text)
                                : kytShmSegAttachMutex(nullptr, k.c_str(), 0, text, sizeof text);
    ASSERT_NE(opened, nullptr) << text;
    // Mode 0600 on the semaphore's file.
    EXPECT_EQ(modeOf("/dev/shm/sem." + k + (c.event ? "_evt0" : "_mtx0")), 0600u);
    if (c.event) {
      kytShmSegCloseAttachedEvent(opened);
      kytShmSegCloseEvent(made);
    } else {
      kytShmSegCloseAttachedMutex(opened);
      kytShmSegCloseMutex(made);
    }
    return;
  }
  EXPECT_EQ(made, nullptr);
  if (c.slash)
    snprintf(expected, sizeof expected, "kytShmSegCreate%s() Illegal character '/' in shared %s key (key = %s)", Kind,
             kind, k.c_str());
  else
    snprintf(expected, sizeof expected, "kytShmSegCreate%s() Illegal shared %s key length %d (key = %s)", Kind, kind,
             static_cast<int>(k.size()), k.c_str());
  EXPECT_STREQ(text, expected);
  KytShmSem *opened = c.event ? kytShmSegAttachEvent(nullptr, k.c_str(), 0, text, sizeof text)
                              : kytShmSegAttachMutex(nullptr, k.c_str(), 0, text, sizeof text);
  EXPECT_EQ(opened, nullptr);
  if (!c.slash) {
    snprintf(expected, sizeof expected, "kytShmSegAttach%s() Illegal shared %s key length %d (key = %s)", Kind, kind,
             static_cast<int>(k.size()), k.c_str());
    EXPECT_STREQ(text, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SemaphoreKeys,
                         ::testing::Values(SemCase{"Mutex246", false, 246, false, true},
                                           SemCase{"Mutex247", false, 247, false, false},
                                           SemCase{"MutexSlash", false, 30, true, false},
                                           SemCase{"Event246", true, 246, false, true},
                                           SemCase{"Event247", true, 247, false, false},
                                           SemCase{"EventSlash", true, 30, true, false}),
                         [](const ::testing::TestParamInfo<SemCase> &i) { return std::string(i.param.what); });

TEST(SharedSemaphores, MissingOnesAreNamedInTheText) {
  Key key;
  char text[KYT_SHM_ERROR_TEXT_SIZE] = {};  // the calls without a text size
  EXPECT_EQ(kytShmSegAttachMutex(nullptr, key.c_str(), 7, text), nullptr);
  EXPECT_EQ(std::string(text), "kytShmSegAttachMutex() Could not open shared memory mutex " + key.text + "_mtx7");
  EXPECT_EQ(kytShmSegAttachEvent(nullptr, key.c_str(), 70000, text), nullptr);
  // n is taken as an unsigned 16-bit number.
  EXPECT_EQ(std::string(text), "kytShmSegAttachEvent() Could not open shared memory event " + key.text + "_evt4464");
}

// ---- header, allocator and walk ---------------------------------------------

TEST(SharedSegment, HeaderAllocatorAndReaderWalk) {
  Key key;
  Seg w;
  ASSERT_EQ(kytShmSegCreate(&w.seg, key.c_str(), 100, w.text, sizeof w.text), 1) << w.text;
  const uint8_t *b = static_cast<const uint8_t *>(w.seg.view);
  uint32_t magic;
  uint16_t pid, hlen;
  uint64_t size, next;
  memcpy(&magic, b, 4);
  memcpy(&pid, b + 4, 2);
  memcpy(&hlen, b + 6, 2);
  memcpy(&size, b + 8, 8);
  memcpy(&next, b + 16, 8);
  EXPECT_EQ(magic, 0x12FE68BAu);
  EXPECT_EQ(b[0], 0xBA);  // little-endian
  EXPECT_EQ(pid, static_cast<uint16_t>(getpid() & 0xFFFF));
  EXPECT_EQ(hlen, 24);
  EXPECT_EQ(size, 124u);
  EXPECT_EQ(next, 24u);

  char *first = static_cast<char *>(kytShmSegAlloc(&w.seg, 5));
  EXPECT_EQ(first - static_cast<char *>(w.seg.view), 24);
  EXPECT_EQ(w.seg.header->nextFree, 32u);
  char *second = static_cast<char *>(kytShmSegAlloc(&w.seg, 16));
  EXPECT_EQ(second - static_cast<char *>(w.seg.view), 32);
  // 76 bytes are left: 77 do not fit and change nothing; 76 do.
  EXPECT_EQ(kytShmSegAlloc(&w.seg, 77), nullptr);
  EXPECT_EQ(w.seg.header->nextFree, 48u);
  EXPECT_NE(kytShmSegAlloc(&w.seg, 76), nullptr);
  EXPECT_EQ(kytShmSegAlloc(&w.seg, 1), nullptr);

  Seg r;
  ASSERT_EQ(kytShmSegAttach(&r.seg, key.c_str(), r.text, sizeof r.text), 1) << r.text;
  char *cursor = static_cast<char *>(r.seg.view) + r.seg.header->headerLength;
  EXPECT_EQ(static_cast<char *>(kytShmSegAdvance(&cursor, 5)) - static_cast<char *>(r.seg.view), 24);
  EXPECT_EQ(static_cast<char *>(kytShmSegAdvance(&cursor, 16)) - static_cast<char *>(r.seg.view), 32);
  EXPECT_EQ(cursor - static_cast<char *>(r.seg.view), 48);
  EXPECT_EQ(kytShmAlign8(0), 0u);
  EXPECT_EQ(kytShmAlign8(9), 16u);
  kytShmSegDestroy(&w.seg);
  EXPECT_EQ(w.seg.header, nullptr);
}

TEST(SharedSegment, ObjectsAreMode0600) {
  Key key;
  std::string path = "/dev/shm/" + key.text + "_mem";
  Seg w;
  ASSERT_EQ(kytShmSegCreate(&w.seg, key.c_str(), 64, w.text, sizeof w.text), 1) << w.text;
  EXPECT_EQ(modeOf(path), 0600u);
  char text[512];
  KytShmSem *m = kytShmSegCreateMutex(&w.seg, key.c_str(), 0, text, sizeof text);
  ASSERT_NE(m, nullptr) << text;
  EXPECT_EQ(modeOf("/dev/shm/sem." + key.text + "_mtx0"), 0600u);
  kytShmSegCloseMutex(m);
  kytShmSegDestroy(&w.seg);
}

// An object that exists under the name is used only when it is this user's
// and mode 0600: one that others may open (or have opened already) is
// refused and left as it was.
TEST(SharedSegment, ExistingObjectOpenToOthersIsRefused) {
  for (mode_t mode : {mode_t(0644), mode_t(0666), mode_t(0660), mode_t(0604)}) {
    Key key;
    std::string path = "/dev/shm/" + key.text + "_mem";
    int fd = shm_open(("/" + key.text + "_mem").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    fchmod(fd, mode);
    close(fd);
    Seg w;
    EXPECT_EQ(kytShmSegCreate(&w.seg, key.c_str(), 64, w.text, sizeof w.text), -1) << std::oct << mode;
    EXPECT_STREQ(w.text, "kytShmSegCreate() CreateFileMapping() Failed (errno = 13)");
    EXPECT_EQ(w.seg.view, nullptr);
    EXPECT_EQ(modeOf(path), mode);  // neither narrowed nor removed
  }
}

// Another user made the object first, open to everyone: it is refused and
// stays; the mutexes are made anew and never taken over. Needs root to act
// as that user.
TEST(SharedSegment, ObjectOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an object as another user";
  Key key;
  const std::string name = "/" + key.text + "_mem";
  const std::string mutexName = "/" + key.text + "_mtx0";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As nobody: a segment and a mutex anyone may use.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    umask(0);
    int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
    if (fd < 0 || ftruncate(fd, 4096) != 0) _exit(3);
    sem_t *sem = sem_open(mutexName.c_str(), O_CREAT | O_EXCL, 0666, 1);
    _exit(sem == SEM_FAILED ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat before;
  ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &before), 0);
  ASSERT_EQ(before.st_uid, 65534u);
  Seg w;
  EXPECT_EQ(kytShmSegCreate(&w.seg, key.c_str(), 64, w.text, sizeof w.text), -1);
  EXPECT_STREQ(w.text, "kytShmSegCreate() CreateFileMapping() Failed (errno = 13)");
  EXPECT_EQ(w.seg.view, nullptr);
  struct stat after;
  ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_mode & 0777, 0666u);
  // The mutex is made anew, this user's and mode 0600.
  char text[512];
  KytShmSeg own;
  kytShmSegInit(&own);
  KytShmSem *m = kytShmSegCreateMutex(&own, key.c_str(), 0, text, sizeof text);
  ASSERT_NE(m, nullptr) << text;
  struct stat sem;
  ASSERT_EQ(stat(("/dev/shm/sem." + key.text + "_mtx0").c_str(), &sem), 0);
  EXPECT_EQ(sem.st_uid, geteuid());
  EXPECT_EQ(sem.st_mode & 0777, 0600u);
  kytShmSegCloseMutex(m);
}

// ---- attaching takes only this user's own objects ---------------------------

enum class Planted { kSegment, kMutex, kEvent };

struct ForeignCase {
  const char *what;
  Planted object;
  bool otherUser;  // made by uid 65534: needs root
  mode_t mode;
};

void PrintTo(const ForeignCase &c, std::ostream *os) { *os << c.what; }

// One whole object of the key, as a writer would leave it (a segment with
// its header, a semaphore of value 1), made with the mode by this user or by
// uid 65534. True when it was made.
bool plant(const std::string &key, Planted object, bool otherUser, mode_t mode) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (otherUser && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    umask(0);
    if (object == Planted::kSegment) {
      KytShmSeg seg;
      char text[KYT_SHM_ERROR_TEXT_SIZE];
      if (kytShmSegCreate(&seg, key.c_str(), 64, text) != 1) _exit(3);
      _exit(fchmod(seg.mapping, mode) == 0 ? 0 : 4);
    }
    std::string name = "/" + key + (object == Planted::kMutex ? "_mtx0" : "_evt0");
    _exit(sem_open(name.c_str(), O_CREAT | O_EXCL, mode, 1) == SEM_FAILED ? 5 : 0);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ForeignObjects : public ::testing::TestWithParam<ForeignCase> {};

// A segment, mutex or event under the key that another user made, or that
// others may open, is refused at attach with the call's text, left as it was
// and nothing of it stays open.
TEST_P(ForeignObjects, AreNotAttached) {
  const ForeignCase &c = GetParam();
  if (c.otherUser && geteuid() != 0) GTEST_SKIP() << "needs root to make an object as another user";
  Key key;
  ASSERT_TRUE(plant(key.text, c.object, c.otherUser, c.mode));
  std::string path = c.object == Planted::kSegment ? "/dev/shm/" + key.text + "_mem"
                     : c.object == Planted::kMutex ? "/dev/shm/sem." + key.text + "_mtx0"
                                                   : "/dev/shm/sem." + key.text + "_evt0";
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(before.st_mode & 0777, c.mode);
  int descriptors = shm_test::openDescriptors();
  char text[KYT_SHM_ERROR_TEXT_SIZE] = {};
  if (c.object == Planted::kSegment) {
    Seg r;
    EXPECT_EQ(kytShmSegAttach(&r.seg, key.c_str(), r.text, sizeof r.text), -1);
    EXPECT_STREQ(r.text, "kytShmSegAttach() OpenFileMapping() Failed(errno = 13)");
    EXPECT_EQ(r.seg.view, nullptr);
    EXPECT_EQ(r.seg.mapping, -1);
  } else if (c.object == Planted::kMutex) {
    EXPECT_EQ(kytShmSegAttachMutex(nullptr, key.c_str(), 0, text), nullptr);
    EXPECT_EQ(std::string(text), "kytShmSegAttachMutex() Could not open shared memory mutex " + key.text + "_mtx0");
  } else {
    EXPECT_EQ(kytShmSegAttachEvent(nullptr, key.c_str(), 0, text), nullptr);
    EXPECT_EQ(std::string(text), "kytShmSegAttachEvent() Could not open shared memory event " + key.text + "_evt0");
  }
  EXPECT_EQ(shm_test::openDescriptors(), descriptors);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForeignObjects,
    ::testing::Values(ForeignCase{"SegmentOpenToAll", Planted::kSegment, false, 0666},
                      ForeignCase{"SegmentGroupReadable", Planted::kSegment, false, 0640},
                      ForeignCase{"SegmentOfAnotherUserOpenToAll", Planted::kSegment, true, 0666},
                      ForeignCase{"SegmentOfAnotherUser0600", Planted::kSegment, true, 0600},
                      ForeignCase{"MutexOpenToAll", Planted::kMutex, false, 0666},
                      ForeignCase{"MutexGroupReadable", Planted::kMutex, false, 0640},
                      ForeignCase{"MutexOfAnotherUserOpenToAll", Planted::kMutex, true, 0666},
                      ForeignCase{"MutexOfAnotherUser0600", Planted::kMutex, true, 0600},
                      ForeignCase{"EventOpenToAll", Planted::kEvent, false, 0666},
                      ForeignCase{"EventOfAnotherUserOpenToAll", Planted::kEvent, true, 0666},
                      ForeignCase{"EventOfAnotherUser0600", Planted::kEvent, true, 0600}),
    [](const ::testing::TestParamInfo<ForeignCase> &i) { return std::string(i.param.what); });

// A link or a fifo under a semaphore's name is not opened (nor waited on),
// even when it is this user's.
TEST(SharedSemaphores, ALinkOrFifoUnderTheNameIsRefused) {
  Key key, target;
  char text[KYT_SHM_ERROR_TEXT_SIZE] = {};
  KytShmSem *real = kytShmSegCreateMutex(nullptr, target.c_str(), 0, text);
  ASSERT_NE(real, nullptr) << text;
  const std::string path = "/dev/shm/sem." + key.text + "_mtx0";
  ASSERT_EQ(symlink(("/dev/shm/sem." + target.text + "_mtx0").c_str(), path.c_str()), 0);
  EXPECT_EQ(kytShmSegAttachMutex(nullptr, key.c_str(), 0, text), nullptr);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(kytShmSegAttachMutex(nullptr, key.c_str(), 0, text), nullptr);
  EXPECT_EQ(std::string(text), "kytShmSegAttachMutex() Could not open shared memory mutex " + key.text + "_mtx0");
  kytShmSegCloseMutex(real);
}

// An object under the name whose creator is gone is not written over: its
// name is removed and a new object made, while whoever opened the old one
// keeps it whole and sees it removed.
TEST(SharedSegment, CreatingOverAnExistingNameMakesANewObject) {
  Key key;
  std::string junk(300, '\x5A');
  writeObject(key.text, junk.data(), junk.size());
  int old = shm_open(("/" + key.text + "_mem").c_str(), O_RDONLY, 0);
  ASSERT_GE(old, 0);
  Seg w;
  ASSERT_EQ(kytShmSegCreate(&w.seg, key.c_str(), 40, w.text, sizeof w.text), 1) << w.text;
  const uint8_t *b = static_cast<const uint8_t *>(w.seg.view);
  EXPECT_EQ(w.seg.header->size, 64u);
  EXPECT_EQ(w.seg.header->nextFree, 24u);
  for (int i = 24; i < 64; ++i) ASSERT_EQ(b[i], 0) << i;
  struct stat st;
  ASSERT_EQ(fstat(w.seg.mapping, &st), 0);
  EXPECT_EQ(st.st_size, 64);
  ASSERT_EQ(fstat(old, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_size, 300);
  char first[300];
  ASSERT_EQ(pread(old, first, sizeof first, 0), 300);
  EXPECT_EQ(std::string(first, sizeof first), junk);
  close(old);
  kytShmSegDestroy(&w.seg);
}

// A key has one live creator: a second create under it is refused (the
// first's object and name stay as they were), and is taken once the first
// has closed. A creator whose name another took meanwhile removes neither
// that one's segment nor its semaphore.
TEST(SharedSegment, ALiveCreatorKeepsItsKey) {
  Key key;
  const std::string path = "/dev/shm/" + key.text + "_mem";
  Seg first;
  ASSERT_EQ(kytShmSegCreate(&first.seg, key.c_str(), 64, first.text, sizeof first.text), 1) << first.text;
  EXPECT_EQ(kytShmSegInUse(key.c_str()), 1);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  for (uint64_t size : {uint64_t{64}, uint64_t{16}, uint64_t{64000}}) {
    Seg second;
    EXPECT_EQ(kytShmSegCreate(&second.seg, key.c_str(), size, second.text, sizeof second.text), -1) << size;
    EXPECT_STREQ(second.text, "kytShmSegCreate() CreateFileMapping() Failed (errno = 16)");
    EXPECT_EQ(second.seg.view, nullptr);
  }
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, 88);
  EXPECT_EQ(first.seg.header->size, 88u);
  kytShmSegDestroy(&first.seg);
  EXPECT_EQ(kytShmSegInUse(key.c_str()), 0);

  // The name taken from under a creator: its destroy and close leave the
  // new segment and semaphore.
  Seg lost, taker;
  char text[KYT_SHM_ERROR_TEXT_SIZE];
  ASSERT_EQ(kytShmSegCreate(&lost.seg, key.c_str(), 64, lost.text, sizeof lost.text), 1) << lost.text;
  KytShmSem *lostMutex = kytShmSegCreateMutex(&lost.seg, key.c_str(), 0, text);
  ASSERT_NE(lostMutex, nullptr) << text;
  ASSERT_EQ(shm_unlink(("/" + key.text + "_mem").c_str()), 0);
  ASSERT_EQ(kytShmSegCreate(&taker.seg, key.c_str(), 64, taker.text, sizeof taker.text), 1) << taker.text;
  KytShmSem *takerMutex = kytShmSegCreateMutex(&taker.seg, key.c_str(), 0, text);
  ASSERT_NE(takerMutex, nullptr) << text;
  kytShmSegCloseMutex(lostMutex);
  kytShmSegDestroy(&lost.seg);
  EXPECT_EQ(kytShmSegInUse(key.c_str()), 1);
  Seg r;
  EXPECT_EQ(kytShmSegAttach(&r.seg, key.c_str(), r.text, sizeof r.text), 1) << r.text;
  KytShmSem *attached = kytShmSegAttachMutex(&r.seg, key.c_str(), 0, text);
  EXPECT_NE(attached, nullptr) << text;
  kytShmSegCloseAttachedMutex(attached);
  kytShmSegCloseMutex(takerMutex);
  kytShmSegDestroy(&taker.seg);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  EXPECT_EQ(access(("/dev/shm/sem." + key.text + "_mtx0").c_str(), F_OK), -1);
}

// Two threads create one key at the same instant, round after round: the
// one that comes second is refused as from a live creator (errno 16), never
// handed the first's object while that is still being made, and the key's
// lock file stays this user's alone.
TEST(SharedSegment, TwoCreatorsAtOnceLeaveOneWinner) {
  Key key;
  constexpr int kRounds = 1000;
  std::atomic<int> go{0}, arrived{0}, done{0};
  int won[2][kRounds] = {};
  char texts[2][512];
  auto side = [&](int me) {
    for (int round = 0; round < kRounds; ++round) {
      while (go.load() <= round) std::this_thread::yield();
      Seg s;
      won[me][round] = kytShmSegCreate(&s.seg, key.c_str(), 64, texts[me], sizeof texts[me]) == 1 ? 1
                       : std::string(texts[me]) == "kytShmSegCreate() CreateFileMapping() Failed (errno = 16)" ? 0
                                                                                                         : 2;
      arrived.fetch_add(1);
      while (done.load() <= round) std::this_thread::yield();
      if (won[me][round] == 1) kytShmSegDestroy(&s.seg);
      arrived.fetch_add(1);
    }
  };
  std::thread a(side, 0), b(side, 1);
  int bad = 0;
  for (int round = 0; round < kRounds; ++round) {
    go.store(round + 1);
    while (arrived.load() < 4 * round + 2) std::this_thread::yield();
    bad += won[0][round] + won[1][round] != 1;
    done.store(round + 1);
    while (arrived.load() < 4 * round + 4) std::this_thread::yield();
  }
  a.join();
  b.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(modeOf("/dev/shm/" + key.text + "_lck"), 0600u);
}

// A key's lock file planted by someone else (open to others) is refused,
// and so is every create under the key.
TEST(SharedSegment, AKeyLockFileOpenToOthersIsRefused) {
  Key key;
  int fd = shm_open(("/" + key.text + "_lck").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  close(fd);
  char text[512];
  EXPECT_EQ(kytShmKeyLock(key.c_str(), text, sizeof text), -1);
  EXPECT_EQ(std::string(text), "kytShmKeyLock() Could not open the lock of key " + key.text + " (errno = 13)");
  Seg s;
  EXPECT_EQ(kytShmSegCreate(&s.seg, key.c_str(), 64, s.text, sizeof s.text), -1);
  EXPECT_STREQ(s.text, "kytShmSegCreate() CreateFileMapping() Failed (errno = 13)");
}

// A creator between making its object and locking it holds the key's
// lock: its object, not yet locked, is left alone, and the key's lock is
// waited on within the mutex wait limit only.
TEST(SharedSegment, AnObjectStillBeingMadeIsLeftToItsCreator) {
  Key key;
  char text[512];
  int held = kytShmKeyLock(key.c_str(), text, sizeof text);
  ASSERT_GE(held, 0) << text;
  std::string image(64, '\0');
  writeObject(key.text, image.data(), image.size());
  struct stat before, after;
  const std::string path = "/dev/shm/" + key.text + "_mem";
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  kytShmSetMutexWaitLimit(50);
  Seg s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kytShmSegCreate(&s.seg, key.c_str(), 64, s.text, sizeof s.text), -1);
  auto took = std::chrono::steady_clock::now() - start;
  kytShmSetMutexWaitLimit(0);
  EXPECT_STREQ(s.text, "kytShmSegCreate() CreateFileMapping() Failed (errno = 110)");
  EXPECT_GE(took, std::chrono::milliseconds(45));
  EXPECT_LT(took, std::chrono::seconds(10));  // the holder never lets go
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  kytShmKeyUnlock(held);
  EXPECT_EQ(kytShmSegCreate(&s.seg, key.c_str(), 64, s.text, sizeof s.text), 1) << s.text;
  kytShmSegDestroy(&s.seg);
}

// A process forked while a key's lock is held (or being taken) does not keep
// the key locked: the lock belongs to the open file the child shares, so
// the child lets go of its copies at the fork. Once the holder lets go, the
// next creator gets the key within the wait limit while the child lives on.
enum class ForkWhile { kThisThreadHolds, kAnotherThreadHolds, kAnotherThreadIsTaking };

struct ForkLockCase {
  const char *what;
  ForkWhile when;
};

void PrintTo(const ForkLockCase &c, std::ostream *os) { *os << c.what; }

class KeyLockAcrossFork : public ::testing::TestWithParam<ForkLockCase> {};

TEST_P(KeyLockAcrossFork, TheChildDoesNotKeepTheKey) {
  const ForkLockCase &c = GetParam();
  Key key;
  char text[512];
  std::atomic<int> held{-1};
  std::atomic<bool> release{false};
  std::thread other;
  int mine = -1;
  if (c.when == ForkWhile::kThisThreadHolds) {
    mine = kytShmKeyLock(key.c_str(), text, sizeof text);
    ASSERT_GE(mine, 0) << text;
  } else if (c.when == ForkWhile::kAnotherThreadHolds) {
    other = std::thread([&] {
      char t[512];
      held.store(kytShmKeyLock(key.c_str(), t, sizeof t));
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      kytShmKeyUnlock(held.load());
    });
    while (held.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else {
    // This thread holds the key; the other waits for it, its lock file
    // already open when the fork comes.
    mine = kytShmKeyLock(key.c_str(), text, sizeof text);
    ASSERT_GE(mine, 0) << text;
    const int before = shm_test::openDescriptors();
    other = std::thread([&] {
      char t[512];
      int got = kytShmKeyLock(key.c_str(), t, sizeof t);
      held.store(got);
      kytShmKeyUnlock(got);
    });
    while (shm_test::openDescriptors() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Lives on, doing nothing with the key, until the parent is done.
    close(gate[1]);
    char byte;
    while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(gate[0]);
  if (mine >= 0) kytShmKeyUnlock(mine);
  release.store(true);
  if (other.joinable()) other.join();
  EXPECT_GE(held.load(), c.when == ForkWhile::kThisThreadHolds ? -1 : 0);
  kytShmSetMutexWaitLimit(300);
  Seg s;
  EXPECT_EQ(kytShmSegCreate(&s.seg, key.c_str(), 64, s.text, sizeof s.text), 1) << s.text;
  kytShmSetMutexWaitLimit(0);
  kytShmSegDestroy(&s.seg);
  close(gate[1]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyLockAcrossFork,
                         ::testing::Values(ForkLockCase{"ThisThreadHolds", ForkWhile::kThisThreadHolds},
                                           ForkLockCase{"AnotherThreadHolds", ForkWhile::kAnotherThreadHolds},
                                           ForkLockCase{"AnotherThreadIsTaking", ForkWhile::kAnotherThreadIsTaking}),
                         [](const ::testing::TestParamInfo<ForkLockCase> &info) { return info.param.what; });

// ---- attach failures leave nothing open -------------------------------------

struct AttachCase {
  const char *what;
  std::string image;  // empty: no object at all
  const char *text;   // the text, or its start when it ends with an errno
};

void PrintTo(const AttachCase &c, std::ostream *os) { *os << c.what; }

class SegmentAttachFailures : public ::testing::TestWithParam<AttachCase> {};

TEST_P(SegmentAttachFailures, TextAndNothingOpen) {
  const AttachCase &c = GetParam();
  Key key;
  if (c.what != std::string("Missing")) writeObject(key.text, c.image.data(), c.image.size());
  int before = shm_test::openDescriptors();
  Seg r;
  EXPECT_EQ(kytShmSegAttach(&r.seg, key.c_str(), r.text, sizeof r.text), -1);
  EXPECT_EQ(std::string(r.text), c.text);
  EXPECT_EQ(r.seg.view, nullptr);
  EXPECT_EQ(r.seg.header, nullptr);
  EXPECT_EQ(r.seg.mapping, -1);
  EXPECT_EQ(shm_test::openDescriptors(), before);
}

std::string imageWithMagic(uint32_t magic, size_t size) {
  std::string s(size, '\0');
  memcpy(&s[0], &magic, 4);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SegmentAttachFailures,
    ::testing::Values(
        AttachCase{"BadMagic", imageWithMagic(0xBA68FE12u, 64), "kytShmSegAttach() Illegal Shared Memory Magic 0xba68fe12"},
        AttachCase{"Missing", "", "kytShmSegAttach() OpenFileMapping() Failed(errno = 2)"},
        AttachCase{"Empty", "", "kytShmSegAttach() MapViewOfFile() Failed(errno = 22)"},
        AttachCase{"ShorterThanHeader", imageWithMagic(0x12FE68BAu, 10),
                   "kytShmSegAttach() Shared memory segment of 10 bytes has no room for its header"}),
    [](const ::testing::TestParamInfo<AttachCase> &i) { return std::string(i.param.what); });

TEST(SharedSegment, DestroyRemovesTheNameButNotAReadersMapping) {
  Key key;
  Seg w, r, late;
  ASSERT_EQ(kytShmSegCreate(&w.seg, key.c_str(), 32, w.text, sizeof w.text), 1);
  ASSERT_EQ(kytShmSegAttach(&r.seg, key.c_str(), r.text, sizeof r.text), 1);
  static_cast<char *>(w.seg.view)[30] = 7;
  kytShmSegDestroy(&w.seg);
  EXPECT_EQ(static_cast<char *>(r.seg.view)[30], 7);
  EXPECT_EQ(kytShmSegAttach(&late.seg, key.c_str(), late.text, sizeof late.text), -1);
  EXPECT_STREQ(late.text, "kytShmSegAttach() OpenFileMapping() Failed(errno = 2)");
}

// ---- rings ------------------------------------------------------------------

TEST(SharedRing, FourSlotsOf32BytesAndACopyAtSlot3) {
  Key key;
  Seg w;
  ASSERT_EQ(kytShmSegCreate(&w.seg, key.c_str(), 40 + 128, w.text, sizeof w.text), 1);
  auto *ring = static_cast<KytShmRing *>(kytShmSegAlloc(&w.seg, sizeof(KytShmRing)));
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(kytShmRingInit(ring, 4, 32, &w.seg), 0);
  EXPECT_EQ(ring->start, 64u);
  EXPECT_EQ(ring->end - ring->start, 128u);
  EXPECT_EQ(ring->writeOffset, ring->start);
  EXPECT_EQ(ring->readOffset, ring->start);
  EXPECT_EQ(ring->slotSize, 32u);
  EXPECT_EQ(ring->slotCount, 4u);
  uint64_t at = ring->writeOffset;
  for (int i = 0; i < 3; ++i) at = kytShmRingStep(ring, at);
  EXPECT_EQ(at, ring->start + 96);
  ring->writeOffset = at;
  KytShmRing copy;
  memset(&copy, 0xEE, sizeof copy);
  kytShmRingCopy(&copy, ring);
  EXPECT_EQ(copy.readOffset, ring->start + 96);
  EXPECT_EQ(copy.start, ring->start);
  EXPECT_EQ(copy.end, ring->end);
  EXPECT_EQ(copy.slotSize, 32u);
  EXPECT_EQ(copy.slotCount, 4u);
  EXPECT_EQ(kytShmRingStep(ring, at), ring->start);
  // No room for a second ring of the same size.
  KytShmRing other;
  EXPECT_EQ(kytShmRingInit(&other, 4, 32, &w.seg), -1);
  kytShmSegDestroy(&w.seg);
}

// ---- the bounded mutex wait ---------------------------------------------------

TEST(SharedMutex, WaitOnAHeldMutexEndsAtTheLimit) {
  Key key;
  char text[512];
  KytShmSem *m = kytShmSegCreateMutex(nullptr, key.c_str(), 0, text, sizeof text);
  ASSERT_NE(m, nullptr) << text;
  KytShmSem *other = kytShmSegAttachMutex(nullptr, key.c_str(), 0, text, sizeof text);
  ASSERT_NE(other, nullptr) << text;
  kytShmSetMutexWaitLimit(50);
  EXPECT_EQ(kytShmMutexLock(m), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kytShmMutexLock(other), -1);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::seconds(10));  // the holder never lets go
  kytShmMutexUnlock(m);
  EXPECT_EQ(kytShmMutexLock(other), 0);
  kytShmMutexUnlock(other);
  // Creating again drops a mutex left held (by a holder that died).
  EXPECT_EQ(kytShmMutexLock(m), 0);
  KytShmSem *fresh = kytShmSegCreateMutex(nullptr, key.c_str(), 0, text, sizeof text);
  ASSERT_NE(fresh, nullptr) << text;
  EXPECT_EQ(kytShmMutexLock(fresh), 0);
  kytShmMutexUnlock(fresh);
  kytShmSetMutexWaitLimit(0);
  EXPECT_EQ(kytShmMutexWaitLimit(), static_cast<uint32_t>(KYT_SHM_MUTEX_WAIT_MS));
  kytShmSegCloseAttachedMutex(other);
  kytShmSegCloseMutex(m);
  kytShmSegCloseMutex(fresh);
}

}  // namespace
