// The error record, the auto-reset condition variable, counted lists and
// the allocation calls of the Fenl shims.
#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Wrapper/Userlevel/C/fenlCW_Shims.h"
#include "transport_utils/tests/counting_alloc.h"

namespace {

// Checks the shims one at a time on a single thread: error records, the condition variable, the
// linked list, allocation and a few thin wrappers. The two fixtures give each test a freshly
// initialised object and destroy it afterwards. The condition variable tests enter its lock before
// they wait and leave it at the end. The allocation test counts live blocks, so a block that is
// not given back shows as a nonzero count.
class ErrorInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ErrorInfo_init(&ei_), 1); }
  void TearDown() override { ErrorInfo_destroy(&ei_); }
  ErrorInfo ei_;
};

TEST_F(ErrorInfoTest, SetWritesFileLineTextAndTheSystemError) {
  // ErrorInfo_set picks up errno by itself, so it is cleared here to get a text without the errno
  // suffix and a sysError of 0.
  errno = 0;
  ErrorInfo_set(&ei_, "f", 42, "abc", 1);
  EXPECT_STREQ(ei_.text, "f:42, abc");
  EXPECT_EQ(ErrorInfo_getCode(&ei_), 1u);
  EXPECT_EQ(ei_.sysError, 0u);

  errno = EPIPE;
  ErrorInfo_set(&ei_, "net.cpp", 7, "send failed", 2);
  EXPECT_EQ(std::string(ei_.text), "net.cpp:7, send failed (errno=" + std::to_string(EPIPE) + "). ");
  EXPECT_EQ(ei_.sysError, uint32_t(EPIPE));

  fenl_Error out;
  ErrorInfo_copyOut(&ei_, &out);
  EXPECT_STREQ(out.text, ei_.text);
  EXPECT_EQ(out.code, 2u);
  EXPECT_EQ(out.sysError, uint32_t(EPIPE));

  char small[8];
  // Eight bytes hold seven characters and the terminator, so the text is cut right after
  // "net.cpp".
  ErrorInfo_copyText(&ei_, small, sizeof small);
  EXPECT_STREQ(small, "net.cpp");
  ErrorInfo_setCode(&ei_, 6);
  EXPECT_EQ(ErrorInfo_getCode(&ei_), 6u);
}

TEST_F(ErrorInfoTest, AppendStopsBelow1023Characters) {
  errno = 0;
  ErrorInfo_set(&ei_, "f", 1, std::string(1000, 'a').c_str(), 1);
  const size_t base = strlen(ei_.text);  // "f:1, " + 1000
  ASSERT_EQ(base, 1005u);
  struct Case {
    size_t add;
    // From 1005 characters, 18 more would make 1023 and are refused, 17 make 1022 and fit, and
    // then even one more is refused. An append is all or nothing: a refused one leaves the text as
    // it was.
    bool appended;
  } cases[] = {{18, false}, {17, true}, {1, false}};
  size_t have = base;
  for (const Case &c : cases) {
    const std::string before = ei_.text;
    EXPECT_EQ(ErrorInfo_append(&ei_, std::string(c.add, 'b').c_str()), c.appended ? 1 : 0) << c.add;
    if (c.appended) have += c.add;
    EXPECT_EQ(strlen(ei_.text), have) << c.add;
    if (!c.appended) EXPECT_EQ(before, ei_.text);
  }
  // 1022 characters now: one more would reach 1023.
  EXPECT_EQ(strlen(ei_.text), 1023u - 1);
  EXPECT_EQ(ErrorInfo_append(&ei_, "x"), 0);
}

class CondVarTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(fenlCW_CondVar_init(&cv_), 1); }
  void TearDown() override { fenlCW_CondVar_destroy(&cv_); }
  fenlCW_CondVar cv_;
};

TEST_F(CondVarTest, SignalWithoutWaiterIsKeptOnceAndASecondIsLost) {
  fenlCW_CondVar_enter(&cv_);
  fenlCW_CondVar_signal(&cv_);
  fenlCW_CondVar_signal(&cv_);
  EXPECT_EQ(fenlCW_CondVar_timedWait(&cv_, 5, 0), FENLCW_WAIT_EVENT);  // at once
  // The first wait used up the one kept signal, so this wait runs its full 30 ms.
  EXPECT_EQ(fenlCW_CondVar_timedWait(&cv_, 0, 30), FENLCW_WAIT_TIMEOUT);
  fenlCW_CondVar_signal(&cv_);
  EXPECT_EQ(fenlCW_CondVar_wait(&cv_), FENLCW_WAIT_EVENT);
  fenlCW_CondVar_leave(&cv_);
}

TEST_F(CondVarTest, WaitUntilAPassedMomentReturnsAtOnce) {
  fenlCW_CondVar_enter(&cv_);
  // A moment already passed reports an event, not a timeout, although nothing was signalled. A
  // caller therefore has to check its own condition after waking.
  EXPECT_EQ(fenlCW_CondVar_waitUntil(&cv_, 1, 0), FENLCW_WAIT_EVENT);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  EXPECT_EQ(fenlCW_CondVar_waitUntil(&cv_, uint64_t(now.tv_sec), 0), FENLCW_WAIT_EVENT);
  // 40 ms ahead: times out.
  uint64_t ms = uint64_t(now.tv_nsec) / 1000000 + 40;
  // The milliseconds can pass 999 and are carried into the seconds: 980 + 40 = 1020 becomes one
  // second more and 20 ms.
  EXPECT_EQ(fenlCW_CondVar_waitUntil(&cv_, uint64_t(now.tv_sec) + ms / 1000, uint32_t(ms % 1000)),
            FENLCW_WAIT_TIMEOUT);
  fenlCW_CondVar_leave(&cv_);
}

TEST_F(CondVarTest, SecondHandleWakesTheWaiterUntilRemoved) {
  int fd = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fenlCW_CondVar_setSecondHandle(&cv_, fd), 1);
  EXPECT_EQ(cv_.nHandles, 2u);
  fenlCW_CondVar_enter(&cv_);
  EXPECT_EQ(fenlCW_CondVar_timedWait(&cv_, 0, 20), FENLCW_WAIT_TIMEOUT);
  uint64_t one = 1;
  // Writing to the eventfd makes it readable, which is what the next wait reports as the second
  // handle.
  ASSERT_EQ(write(fd, &one, sizeof one), ssize_t(sizeof one));
  EXPECT_EQ(fenlCW_CondVar_timedWait(&cv_, 5, 0), FENLCW_WAIT_SECOND);
  // The event still comes first when both are ready.
  fenlCW_CondVar_signal(&cv_);
  EXPECT_EQ(fenlCW_CondVar_timedWait(&cv_, 5, 0), FENLCW_WAIT_EVENT);
  ASSERT_EQ(fenlCW_CondVar_setSecondHandle(&cv_, -1), 1);
  EXPECT_EQ(cv_.nHandles, 1u);
  EXPECT_EQ(fenlCW_CondVar_timedWait(&cv_, 0, 20), FENLCW_WAIT_TIMEOUT);
  fenlCW_CondVar_leave(&cv_);
  // The test opened the descriptor and closes it itself, after the condition variable has stopped
  // watching it.
  close(fd);
}

// The link sits inside the element, so the list allocates nothing and finds it by the offset given
// at init. Placing it after value makes that offset nonzero, which tests the conversion between
// element and link.
struct Item {
  int value;
  fenlCW_Link link;
};

// Collects the values from first to last. The list closes on itself, but next gives null after the
// last element, which ends the loop.
std::vector<int> walk(const fenlCW_List &list) {
  std::vector<int> out;
  for (void *e = fenlCW_List_first(&list); e; e = fenlCW_List_next(&list, e))
    out.push_back(static_cast<Item *>(e)->value);
  return out;
}

TEST(CountedList, EveryOperationKeepsOrderAndCount) {
  fenlCW_List list;
  fenlCW_List_init(&list, int32_t(offsetof(Item, link)));
  EXPECT_TRUE(fenlCW_List_isEmpty(&list));
  // An empty list points at itself, not at null.
  EXPECT_EQ(static_cast<void *>(list.first), static_cast<void *>(&list));
  EXPECT_EQ(fenlCW_List_popHead(&list), nullptr);
  EXPECT_EQ(fenlCW_List_popTail(&list), nullptr);

  Item items[6];
  for (int i = 0; i < 6; ++i) items[i] = Item{i, {nullptr, nullptr}};
  // The order grows as 1; 1 3; 0 1 3; 0 1 2 3; 0 1 2 3 5; 0 1 2 3 4 5, so every kind of insert is
  // used, at the ends and in the middle.
  fenlCW_List_insertTail(&list, &items[1]);
  fenlCW_List_insertTail(&list, &items[3]);
  fenlCW_List_insertHead(&list, &items[0]);
  fenlCW_List_insertBefore(&list, &items[3], &items[2]);
  fenlCW_List_insertAfter(&list, &items[3], &items[5]);
  fenlCW_List_insertBefore(&list, &items[5], &items[4]);
  EXPECT_EQ(walk(list), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(list.count, 6u);

  fenlCW_List_remove(&list, &items[3]);
  // Removal clears the link, and a null link is how an element on no list looks.
  EXPECT_EQ(items[3].link.next, nullptr);
  fenlCW_List_remove(&list, &items[3]);  // on no list: left alone
  EXPECT_EQ(list.count, 5u);
  EXPECT_EQ(static_cast<Item *>(fenlCW_List_popHead(&list))->value, 0);
  EXPECT_EQ(static_cast<Item *>(fenlCW_List_popTail(&list))->value, 5);
  EXPECT_EQ(walk(list), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(list.count, 3u);
  while (fenlCW_List_popHead(&list)) {
  }
  EXPECT_EQ(list.count, 0u);
  EXPECT_TRUE(fenlCW_List_isEmpty(&list));
  EXPECT_EQ(static_cast<void *>(list.last), static_cast<void *>(&list));
}

TEST(ShimAlloc, GoesThroughTheAllocationPairAndRefusesHugeSizes) {
  kyt_test::CountingAlloc counting;
  void *p = fenlCW_alloc(nullptr, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(counting.allocs(), 1);
  fenlCW_free(p);
  fenlCW_free(nullptr);
  EXPECT_EQ(counting.live(), 0);
  // 2 to the power 33 does not fit in 32 bits; a size cut to 32 bits would become 0 and might
  // appear to succeed.
  EXPECT_EQ(fenlCW_alloc(nullptr, uint64_t(1) << 33), nullptr);
  kyt_lock *lock = fenlCW_Lock_create();
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(counting.live(), 1);
  fenlCW_Lock_destroy(lock);
  EXPECT_EQ(counting.live(), 0);
  // From here the very next allocation fails, and creating a lock must report that as null.
  counting.failAfter(0);
  EXPECT_EQ(fenlCW_Lock_create(), nullptr);
}

void hookA(const char *, int, const char *) {}

TEST(ShimMisc, LogHookSlotAndSmallWrappers) {
  EXPECT_EQ(fenlCW_getLogHook(), nullptr);
  fenlCW_setLogHook(hookA);
  EXPECT_EQ(fenlCW_getLogHook(), &hookA);
  // The slot belongs to the whole process, so the hook is taken out again before other tests run.
  fenlCW_clearLogHook();
  EXPECT_EQ(fenlCW_getLogHook(), nullptr);
  struct stat st;
  EXPECT_EQ(fenlCW_stat("/", &st), 0);
  EXPECT_NE(fenlCW_stat("/no/such/path/here", &st), 0);
  struct tm tm;
  ASSERT_NE(fenlCW_localtime(0, &tm), nullptr);
  EXPECT_GT(fenlCW_timeSeconds(), 1600000000u);
  fenlCW_sleepMs(1);
}

}  // namespace
