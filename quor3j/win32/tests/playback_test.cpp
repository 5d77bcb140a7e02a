// Under wine: the adapter's playback connection in the Windows tree, on a
// session whose loop runs on the test's thread: the connect with its CR LF
// source table, and an item replayed from the default item file on the
// session's timers.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <direct.h>

// The shared helpers' scratch folder calls mkdtemp: a new folder under the
// temporary folder, its last six characters from the tick count and a
// counter (the run time's _mktemp has 26 names per process id, and wine
// gives every run the same one).
inline char* mkdtemp(char* pattern) {
  const size_t n = std::strlen(pattern);
  if (n < 6) return nullptr;
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long v = GetTickCount64() * 2654435761ull + (++counter) * 40503ull;
    for (size_t i = n - 6; i < n; ++i, v /= 36)
      pattern[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    if (_mkdir(pattern) == 0) return pattern;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

#include "adapter/Quor3Adapter.h"
#include "adapter/Quor3PlaybackConnection.h"
#include "adapter/tests/playback_helpers.h"
#include "jni_layer/RecyclablePool.h"
#include "mox/session/MoxEvm.h"
#include "mox/session/MoxSession.h"
#include "util/Quor3Timer.h"
#include "util/QueueClientNotifier.h"

using namespace quor3jni;
using namespace playbacktest;

namespace {

class WinPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    config = &TestConfig::installed();
    config->clear();
    logs = &CaptureLog::installed();
    logs->clear();
    ASSERT_FALSE(dir.path().empty());
    config->set("dataDirectory", dir.path());
    config->set("srcTableRefreshInterval", "0");
    if (moxSession == nullptr) moxSession = new MoxSession;
    adapter = new Quor3Adapter(
        "adapter", new Quor3Adapter::MessageQueue(1, 10, 50, new util::CondVarQueueClientNotifier,
                                                  new util::Quor3Timer));
  }
  void TearDown() override {
    delete connection;
    for (Message* m : got) Message::destroy(m);
    delete adapter;
    // The scratch folder's files and the folder (its own removal is a
    // POSIX shell command).
    WIN32_FIND_DATAA entry;
    HANDLE walk = FindFirstFileA((dir.path() + "\\*").c_str(), &entry);
    if (walk != INVALID_HANDLE_VALUE) {
      do {
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
          DeleteFileA((dir.path() + "\\" + entry.cFileName).c_str());
      } while (FindNextFileA(walk, &entry));
      FindClose(walk);
    }
    RemoveDirectoryA(dir.path().c_str());
  }

  // Runs the session's loop until `count` responses have arrived or `ms`
  // have passed.
  std::vector<Message*> Take(size_t count, int ms) {
    std::vector<Message*> fresh;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Quor3Adapter::MessageQueue& q = adapter->responseQueue();
    while (fresh.size() < count && std::chrono::steady_clock::now() < limit) {
      while (Message* m = q.dequeue()) {
        fresh.push_back(m);
        got.push_back(m);
      }
      if (fresh.size() >= count) break;
      // One cycle waits at most for the next timer; a short timer bounds it.
      _MoxEventId* tick = nullptr;
      moxSession->AddTimer(&tick, 10, [](void*, _MoxEventId*) {}, nullptr);
      moxSession->MainLoopCycle();
      moxSession->RemoveTimer(tick);
    }
    return fresh;
  }

  std::vector<Message*> Connect() {
    std::string name = "pb";
    connection = new Quor3PlaybackConnection(name, *adapter);
    auto* request = create<ConnectionRequestMessage>();
    request->requestHandle = 5;
    request->closureHandle = 9;
    connection->connect(request);
    Message::destroy(request);
    return Take(3, 20000);
  }

  TestConfig* config = nullptr;
  CaptureLog* logs = nullptr;
  ScratchDir dir;
  Quor3Adapter* adapter = nullptr;
  Quor3PlaybackConnection* connection = nullptr;
  std::vector<Message*> got;
};

TEST_F(WinPlayback, ConnectReadsACrLfSourceTable) {
  // Written as the Windows recorder writes it: CR LF line ends.
  dir.write("sourcetable", std::string("A\r\n7\r\nT\r\nI\r\nUp\r\nB\r\n3\r\nU\r\nJ\r\nDown"));
  std::vector<Message*> g = Connect();
  ASSERT_EQ(3u, g.size());
  EXPECT_EQ(ConnectionAckMessage::messageType, g[0]->type);
  ASSERT_EQ(ConnectionStatusMessage::messageType, g[1]->type);
  EXPECT_EQ(ConnectionStatusMessage::up, static_cast<ConnectionStatusMessage*>(g[1])->status);
  ASSERT_EQ(SourceTableMessage::messageType, g[2]->type);
  auto* table = static_cast<SourceTableMessage*>(g[2]);
  EXPECT_EQ(3, table->publisherId);
  Table t = ReadTable(table->data);
  ASSERT_EQ(2u, t.size());
  EXPECT_EQ("A", t[0].first);
  EXPECT_EQ((FieldList{{"TYPE", "T"}, {"STATE", "Up"}, {"INFRASTRUCTURE", "I"}}), t[0].second);
  EXPECT_EQ("B", t[1].first);
  EXPECT_EQ((FieldList{{"TYPE", "U"}, {"STATE", "Down"}, {"INFRASTRUCTURE", "J"}}), t[1].second);
}

TEST_F(WinPlayback, TrailingCrLfEndsTheTableAsALineEndDoesOnLinux) {
  // The last line end starts one more (empty) service there too.
  dir.write("sourcetable", std::string("A\r\n7\r\nT\r\nI\r\nUp\r\n"));
  std::vector<Message*> g = Connect();
  ASSERT_EQ(3u, g.size());
  ASSERT_EQ(SourceTableMessage::messageType, g[2]->type);
  std::vector<std::string> names;
  for (auto& service : ReadTable(static_cast<SourceTableMessage*>(g[2])->data))
    names.push_back(service.first);
  EXPECT_EQ((std::vector<std::string>{"A", ""}), names);
}

TEST_F(WinPlayback, DefaultItemFileIsReplayedOnTheSessionTimers) {
  dir.write("default_item", Concat({ItemRecord(20, ItemResponse(7, "DEF.SUBJ", Bytes{7})),
                                    ItemRecord(20, ItemResponse(8, "DEF.SUBJ", Bytes{0x0A, 0x1A}))}));
  ASSERT_EQ(3u, Connect().size());
  auto* request = create<ItemSubscriptionRequestMessage>();
  request->connectionHandle = 5;
  request->requestHandle = 31;
  request->closureHandle = 1;
  request->subject = "S.N.NOFILE";
  connection->processItemSubscriptionRequest(request);
  Message::destroy(request);
  std::vector<Message*> g = Take(2, 20000);
  ASSERT_EQ(2u, g.size());
  for (Message* m : g) {
    ASSERT_EQ(ItemSubscriptionResponseMessage::messageType, m->type);
    auto* r = static_cast<ItemSubscriptionResponseMessage*>(m);
    EXPECT_EQ(31, r->requestHandle);
    EXPECT_EQ("DEF.SUBJ", r->subject);
  }
  // Binary records: a 0x0A stays one byte and 0x1A ends nothing.
  auto* second = static_cast<ItemSubscriptionResponseMessage*>(g[1]);
  ASSERT_EQ(2u, second->updateData.size());
  EXPECT_EQ(0x0A, second->updateData.c_buf()[0]);
  EXPECT_EQ(0x1A, second->updateData.c_buf()[1]);
}

}  // namespace
