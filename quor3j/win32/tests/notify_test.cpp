// Under wine: threads ending in a DLL with the module's entry. A thread with
// the counting client is notified once, with its own id, on itself: a
// support-library thread from its start routine (outside the loader lock),
// any other thread from the DLL's thread-detach call. A thread without one
// leaves the client alone.
#include <gtest/gtest.h>

#include <windows.h>

extern "C" {
__declspec(dllimport) void q3tCountThisThread();
__declspec(dllimport) unsigned q3tRunAdapterThread(int withClient, int viaExit);
__declspec(dllimport) void q3tRecord(unsigned threadId, unsigned* calls, unsigned* wrongThread,
                                     unsigned* underLoaderLock);
__declspec(dllimport) unsigned q3tAllCalls();
__declspec(dllimport) unsigned q3tRegistrations(unsigned threadId);
}

namespace {

struct Seen {
  unsigned calls, wrongThread, underLoaderLock;
};

Seen seen(unsigned threadId) {
  Seen s{};
  q3tRecord(threadId, &s.calls, &s.wrongThread, &s.underLoaderLock);
  return s;
}

DWORD WINAPI plainBody(void* withClient) {
  if (withClient != nullptr) q3tCountThisThread();
  return 0;
}

// Runs a thread made by the system (as the JVM makes its own) to its end.
unsigned runPlainThread(bool withClient) {
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, plainBody, withClient ? &id : nullptr, 0, &id);
  if (thread == nullptr) return 0;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return id;
}

TEST(ThreadExitNotification, SupportThreadNotifiesItselfOnceOutsideTheLoaderLock) {
  for (int viaExit = 0; viaExit < 2; ++viaExit) {
    const unsigned before = q3tAllCalls();
    const unsigned id = q3tRunAdapterThread(1, viaExit);
    ASSERT_NE(0u, id);
    Seen s = seen(id);
    EXPECT_EQ(1u, s.calls) << "through Exit(): " << viaExit;
    EXPECT_EQ(0u, s.wrongThread);
    EXPECT_EQ(0u, s.underLoaderLock);
    EXPECT_EQ(before + 1, q3tAllCalls());
    EXPECT_EQ(0u, q3tRegistrations(id));
  }
}

TEST(ThreadExitNotification, OtherThreadIsNotifiedOnceByTheDllEntry) {
  const unsigned before = q3tAllCalls();
  const unsigned id = runPlainThread(true);
  ASSERT_NE(0u, id);
  Seen s = seen(id);
  EXPECT_EQ(1u, s.calls);
  EXPECT_EQ(0u, s.wrongThread);
  EXPECT_EQ(1u, s.underLoaderLock);
  EXPECT_EQ(before + 1, q3tAllCalls());
  EXPECT_EQ(0u, q3tRegistrations(id));
}

TEST(ThreadExitNotification, ThreadWithoutClientFindsNone) {
  const unsigned before = q3tAllCalls();
  const unsigned plain = runPlainThread(false);
  const unsigned adapter = q3tRunAdapterThread(0, 0);
  ASSERT_NE(0u, plain);
  ASSERT_NE(0u, adapter);
  EXPECT_EQ(0u, seen(plain).calls);
  EXPECT_EQ(0u, seen(adapter).calls);
  EXPECT_EQ(before, q3tAllCalls());
}

}  // namespace
