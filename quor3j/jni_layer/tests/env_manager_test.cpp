// Attachment and thread-exit notification with the tests' own JVM: one
// attachment per thread, detachment on request and at thread end, Java
// threads left alone, and threads that attach while others end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "jni_layer/JniConfigDb.h"
#include "jni_layer/JniEnvManager.h"
#include "jni_layer/JniLogger.h"
#include "jni_layer/ThreadTerminationNotifier.h"
#include "jni_layer/quor3jni_natives.h"
#include "jni_layer/tests/fake_jvm.h"
#include "jni_layer/tests/watchdog.h"
#include "support/tests/scratch_dir.h"
#include "util/Config.h"
#include "util/Logger.h"

using q3test::FakeJvm;
using quor3jni::JniEnvManager;
using quor3jni::ThreadTerminationNotifier;
using quor3jni::ThreadTerminationNotifierClient;
using quor3jni::util::Logger;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// This is the id of whichever thread calls it, so inside a lambda given to runOnThread() it
// differs from the id outside.
unsigned me() { return ThreadTerminationNotifier::getCurrentThreadId(); }

// A count and not a yes or no, so that a thread entered twice shows as 2.
long listed(unsigned threadId) {
  std::vector<unsigned> threads = JniEnvManager::attachedThreads();
  return std::count(threads.begin(), threads.end(), threadId);
}

// The join returns only after the thread has ended, its thread-local destructors included, so a
// test can check right afterwards what the end of the thread brought about.
template <typename Fn>
void runOnThread(Fn fn) {
  std::thread(fn).join();
}

// The fake's attach and detach counters run on for the whole process, so each test measures
// against a baseline taken in SetUp(). Warnings of broken JNI rules gather during a test and
// become a failure in TearDown().
class EnvManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeJvm::reset();
    FakeJvm::takeCalls();
    FakeJvm::takeWarnings();
    _attaches = FakeJvm::attaches();
    _detaches = FakeJvm::detaches();
  }
  void TearDown() override {
    // Without this a script such as refuseAttach would stay in force for tests that do not use
    // this fixture.
    FakeJvm::reset();
    EXPECT_THAT(FakeJvm::takeWarnings(), IsEmpty());
  }
  int attached() const { return FakeJvm::attaches() - _attaches; }
  int detached() const { return FakeJvm::detaches() - _detaches; }

 private:
  int _attaches = 0;
  int _detaches = 0;
};

TEST_F(EnvManagerTest, SetUpOnceStoresTheJvmAndInstallsTheJavaSinkAndStore) {
  EXPECT_TRUE(q3test::fakeLayerStart().envWasNull) << "no environment before the JVM is known";
  EXPECT_TRUE(JniEnvManager::isInitialized());
  EXPECT_TRUE(quor3jni::jniLayerInitialized());
  quor3jni::util::LoggerImpl* sink = Logger::_loggerImpl.load();
  quor3jni::util::ConfigDb* store = quor3jni::util::Config::_configDb.load();
  EXPECT_NE(nullptr, dynamic_cast<quor3jni::JniLogger*>(sink));
  EXPECT_NE(nullptr, dynamic_cast<quor3jni::JniConfigDb*>(store));
  // FakeLayerEnvironment has already set the layer up with this same environment, so this is the
  // second call; unchanged pointers show that neither object was replaced.
  quor3jni::initializeJniLayer(q3test::fakeLayerStart().mainEnv);
  EXPECT_EQ(sink, Logger::_loggerImpl.load()) << "the second set-up changes nothing";
  EXPECT_EQ(store, quor3jni::util::Config::_configDb.load());
}

TEST_F(EnvManagerTest, ThreadLoggingTwiceIsAttachedAndListedOnceAndDetachedOnce) {
  runOnThread([] {
    Logger::log("adapter", Logger::information, "one");
    Logger::log("adapter", Logger::information, "two");
    EXPECT_EQ(1, listed(me()));
    EXPECT_EQ(1u, ThreadTerminationNotifier::clientCount(me()));
    JniEnvManager::detachCurrentThread();
    // With nothing left to detach, this call must not reach the JVM: the fake would warn, and
    // detached() would be 2 instead of 1. The end of the thread must add none either.
    JniEnvManager::detachCurrentThread();
    EXPECT_EQ(0, listed(me()));
    EXPECT_FALSE(FakeJvm::attached());
  });
  EXPECT_EQ(1, attached());
  EXPECT_EQ(1, detached());
  EXPECT_THAT(FakeJvm::takeCalls(), ElementsAre("log|adapter|0|one", "log|adapter|0|two"));
}

TEST_F(EnvManagerTest, ThreadEndingAttachedIsDetachedAndForgotten) {
  unsigned threadId = 0;
  runOnThread([&threadId] {
    threadId = me();
    EXPECT_NE(nullptr, JniEnvManager::getJNIEnv());
    EXPECT_EQ(JniEnvManager::getJNIEnv(), JniEnvManager::getJNIEnv());
  });
  EXPECT_EQ(1, attached());
  EXPECT_EQ(1, detached());
  EXPECT_EQ(0, listed(threadId));
  EXPECT_EQ(0u, ThreadTerminationNotifier::clientCount(threadId))
      << "the ended thread's entries are dropped";
}

TEST_F(EnvManagerTest, JavaThreadIsNeverListedNorDetached) {
  runOnThread([] {
    // Sets the attached flag without counting an attachment, as for a thread that Java started; an
    // attach or detach by the manager would then show in the counters.
    FakeJvm::markJavaThread();
    EXPECT_NE(nullptr, JniEnvManager::getJNIEnv());
    Logger::log("adapter", Logger::warning, "from Java");
    EXPECT_EQ(0, listed(me()));
    JniEnvManager::detachCurrentThread();
    EXPECT_TRUE(FakeJvm::attached());
  });
  EXPECT_EQ(0, attached());
  EXPECT_EQ(0, detached());
}

TEST_F(EnvManagerTest, RefusedAttachGivesNoEnvironmentAndNothingToDetach) {
  FakeJvm::Script script;
  script.refuseAttach = true;
  FakeJvm::setScript(script);
  runOnThread([] {
    EXPECT_EQ(nullptr, JniEnvManager::getJNIEnv());
    EXPECT_EQ(0, listed(me()));
    // The callback is thus still due at thread end; detached() staying 0 shows that it asks for no
    // detachment there.
    EXPECT_EQ(1u, ThreadTerminationNotifier::clientCount(me()))
        << "registered for its end all the same";
  });
  EXPECT_EQ(0, attached());
  EXPECT_EQ(0, detached());
}

TEST_F(EnvManagerTest, ThreadsAttachingWhileAttachedThreadsEndAllFinish) {
  constexpr int kEach = 64;
  bool finished = q3test::attachWhileOthersEnd(
      kEach, q3test::kDeadlockSeconds, [] { JniEnvManager::getJNIEnv(); },
      [] { Logger::log("adapter", Logger::detail, "attaching"); });
  ASSERT_TRUE(finished) << "attaching and ending threads waited for each other";
  // Expects 2 * 64 = 128: one attachment and one detachment for each thread of both groups.
  EXPECT_EQ(2 * kEach, attached());
  EXPECT_EQ(2 * kEach, detached());
  EXPECT_THAT(JniEnvManager::attachedThreads(), IsEmpty());
  FakeJvm::takeCalls();
}

TEST(EnvManagerDeathTest, ExitCallbackOnAnotherThreadIsFatal) {
  if (q3test::underTsan()) GTEST_SKIP() << "no death tests under ThreadSanitizer";
  q3test::ScratchDir scratch;
  // One above the caller's id cannot be the caller's own, so the check fires. The parentheses are
  // escaped because the message is matched as a regular expression.
  EXPECT_DEATH(JniEnvManager::theJniEnvManager().processThreadTermination(me() + 1),
               "QUOR3JNI_VERIFY\\( threadId == ThreadTerminationNotifier::getCurrentThreadId\\(\\) "
               "\\) failed");
}

// Records (registered id, calling thread) of each call.
class RecordingClient : public ThreadTerminationNotifierClient {
 public:
  explicit RecordingClient(std::vector<std::pair<char, unsigned>>* calls, char name)
      : _calls(calls), _name(name) {}
  void processThreadTermination(unsigned threadId) override {
    EXPECT_EQ(threadId, me());
    std::lock_guard<std::mutex> guard(_mutex);
    _calls->emplace_back(_name, threadId);
  }

 private:
  // Static because several clients append to one vector; a mutex in each client would not keep
  // them apart.
  static std::mutex _mutex;
  std::vector<std::pair<char, unsigned>>* _calls;
  char _name;
};
std::mutex RecordingClient::_mutex;

TEST(ThreadTerminationNotifierTest, EndingThreadCallsItsClientsOnceInRegistrationOrder) {
  std::vector<std::pair<char, unsigned>> calls;
  RecordingClient a(&calls, 'a'), b(&calls, 'b'), c(&calls, 'c');
  unsigned threadId = 0;
  runOnThread([&] {
    threadId = me();
    ThreadTerminationNotifier::addClient(threadId, &a);
    ThreadTerminationNotifier::addClient(threadId, &b);
    ThreadTerminationNotifier::addClient(threadId, &c);
    // The order goes from a, b, c to b, c, a; dropping c then leaves b, a, hence the count of 2
    // and the order expected below.
    ThreadTerminationNotifier::addClient(threadId,
                                         &a);  // registered again: moves behind the others
    ThreadTerminationNotifier::dropClient(threadId, &c);
    EXPECT_EQ(2u, ThreadTerminationNotifier::clientCount(threadId));
  });
  EXPECT_THAT(calls, ElementsAre(std::make_pair('b', threadId), std::make_pair('a', threadId)));
  EXPECT_EQ(0u, ThreadTerminationNotifier::clientCount(threadId));
}

TEST(ThreadTerminationNotifierTest, NotificationByHandCallsAndForgetsTheThread) {
  std::vector<std::pair<char, unsigned>> calls;
  RecordingClient a(&calls, 'a');
  ThreadTerminationNotifier::addClient(me(), &a);
  quor3jni::notifyThreadTermination(me());
  // The first call has already dropped the entry, so this one finds no client and calls keeps a
  // single pair.
  quor3jni::notifyThreadTermination(me());
  EXPECT_THAT(calls, ElementsAre(std::make_pair('a', me())));
  EXPECT_EQ(0u, ThreadTerminationNotifier::clientCount(me()));
}

// Its callback waits for another thread that registers: that thread would
// wait for ever if the notifier called its clients under its own lock.
class RegisteringClient : public ThreadTerminationNotifierClient {
 public:
  void processThreadTermination(unsigned) override {
    std::thread([this] {
      ThreadTerminationNotifier::addClient(me(), this);
      // Without the drop the helper's own end would call this client again, which would start
      // another helper, and so on.
      ThreadTerminationNotifier::dropClient(me(), this);
    }).join();
    // Set after the join, so true means that the helper got through both calls.
    called = true;
  }
  std::atomic<bool> called{false};
};

TEST(ThreadTerminationNotifierTest, ClientsAreCalledWithoutTheNotifierLock) {
  RegisteringClient client;
  // A deadlock would hang the join in the callback, so the run is put under a time limit.
  bool finished = q3test::finishesWithin(q3test::kDeadlockSeconds, [&client] {
    runOnThread([&client] { ThreadTerminationNotifier::addClient(me(), &client); });
  });
  ASSERT_TRUE(finished);
  EXPECT_TRUE(client.called.load());
}

}  // namespace
