// The playback connection over a scratch recording directory, driven on a
// real event-loop thread: connect, the source table and its refresh, items
// replayed on timers, dictionaries, and what gets no answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "adapter/Quor3PlaybackConnection.h"
#include "adapter/tests/loop_fixture.h"
#include "jni_layer/RecyclablePool.h"

using namespace quor3jni;
using namespace playbacktest;
using util::Logger;

namespace {

// The limit of a wait for what is due: no busy host reaches it.
constexpr int kDueMs = 20000;

class Playback : public ConnectionLoop {
 protected:
  void SetUp() override {
    ConnectionLoop::SetUp();
    ASSERT_FALSE(dir.path().empty());
    config->set("dataDirectory", dir.path());
    config->set("srcTableRefreshInterval", "0");
  }
  void DestroyConnections() override {
    delete connection;
    connection = nullptr;
  }

  void Make() {
    OnLoop([this] {
      std::string name = "pb";
      connection = new Quor3PlaybackConnection(name, *adapter);
    });
  }
  // Makes and connects with request handle 5 and closure 9; returns the
  // responses of the connect (two, or three with a data directory).
  std::vector<Got> Connect(size_t expected = 3) {
    Make();
    OnLoop([this] {
      auto* request = create<ConnectionRequestMessage>();
      request->requestHandle = 5;
      request->closureHandle = 9;
      connection->connect(request);
      Message::destroy(request);
    });
    return Take(expected, 20000);
  }
  // Builds a request of the connection's (handle 5) and hands it over.
  template <class T>
  void Send(int handle, int closure, const std::function<void(T*)>& fill,
            void (Quor3PlaybackConnection::*process)(T*)) {
    OnLoop([&] {
      T* r = create<T>();
      r->connectionHandle = 5;
      r->requestHandle = handle;
      r->closureHandle = closure;
      fill(r);
      (connection->*process)(r);
      Message::destroy(r);
    });
  }
  void Subscribe(int handle, const std::string& subject, int closure = 0) {
    Send<ItemSubscriptionRequestMessage>(
        handle, closure, [&](ItemSubscriptionRequestMessage* r) { r->subject = subject; },
        &Quor3PlaybackConnection::processItemSubscriptionRequest);
  }
  void Close(int handle) {
    Send<ItemCloseRequestMessage>(
        99, 0, [&](ItemCloseRequestMessage* r) { r->itemRequestHandle = handle; },
        &Quor3PlaybackConnection::processItemCloseRequest);
  }
  void AskDictionary(int dictType, int handle, int closure) {
    Send<DataDictionaryRequestMessage>(
        handle, closure, [&](DataDictionaryRequestMessage* r) { r->dictType = dictType; },
        &Quor3PlaybackConnection::processDataDictionaryRequest);
  }
  size_t Playing() {
    size_t n = 0;
    OnLoop([&] { n = connection->playingCount(); });
    return n;
  }

  // The first data byte of each item response.
  static std::vector<int> Records(const std::vector<Got>& g) {
    std::vector<int> out;
    for (const Got& x : g) {
      if (x.type() != ItemSubscriptionResponseMessage::messageType) {
        out.push_back(-x.type());
        continue;
      }
      auto* m = x.as<ItemSubscriptionResponseMessage>();
      out.push_back(m->updateData.size() > 0 ? m->updateData.c_buf()[0] : -1);
    }
    return out;
  }
  static Bytes Record(int n, uint32_t delay, const std::string& subject = "S.N.X") {
    return ItemRecord(delay, ItemResponse(n, subject, Bytes{static_cast<unsigned char>(n)}));
  }

  ScratchDir dir;
  Quor3PlaybackConnection* connection = nullptr;
};

// ---- connect and the source table

TEST_F(Playback, ConnectAcknowledgesReportsUpAndSendsTheTable) {
  dir.write("sourcetable", std::string("A\n7\nT\nI\nUp\nB\n3\nU\nJ\nDown"));
  std::vector<Got> g = Connect();
  ASSERT_EQ(3u, g.size());
  ASSERT_EQ(ConnectionAckMessage::messageType, g[0].type());
  EXPECT_EQ(5, g[0].message->connectionHandle);
  EXPECT_EQ(5, g[0].message->requestHandle);
  EXPECT_EQ(9, g[0].message->closureHandle);

  ASSERT_EQ(ConnectionStatusMessage::messageType, g[1].type());
  auto* status = g[1].as<ConnectionStatusMessage>();
  EXPECT_EQ(ConnectionStatusMessage::up, status->status);
  EXPECT_EQ("Quor3PlaybackConnection connected.", status->text);
  EXPECT_EQ(5, status->connectionHandle);
  EXPECT_EQ(5, status->requestHandle);
  EXPECT_EQ(9, status->closureHandle);

  ASSERT_EQ(SourceTableMessage::messageType, g[2].type());
  auto* table = g[2].as<SourceTableMessage>();
  EXPECT_EQ(5, table->connectionHandle);
  EXPECT_EQ(5, table->requestHandle);
  EXPECT_EQ(9, table->closureHandle);
  EXPECT_EQ(3, table->publisherId);  // of the last group
  Table t = ReadTable(table->data);
  ASSERT_EQ(2u, t.size());
  EXPECT_EQ("A", t[0].first);
  EXPECT_EQ((FieldList{{"TYPE", "T"}, {"STATE", "Up"}, {"INFRASTRUCTURE", "I"}}), t[0].second);
  EXPECT_EQ("B", t[1].first);
  EXPECT_EQ((FieldList{{"TYPE", "U"}, {"STATE", "Down"}, {"INFRASTRUCTURE", "J"}}), t[1].second);

  EXPECT_TRUE(logs->has(Logger::information, "processConnectionUp(): Quor3PlaybackConnection connected."));
  EXPECT_TRUE(logs->has(Logger::information, "ServiceCallback, size = " + std::to_string(table->data.size())));
  EXPECT_TRUE(TakeFor(100).empty());
}

struct TableFileCase {
  const char* label;
  const char* text;  // null: no file
  std::vector<std::string> services;
  const char* error;  // start of the error logged, or null
  off_t sparseSize = 0;  // when set, the file is extended to it with a hole
  bool sent = true;      // false: no table goes to Java
};

void PrintTo(const TableFileCase& c, std::ostream* os) { *os << c.label; }

class PlaybackTables : public Playback, public ::testing::WithParamInterface<TableFileCase> {};

TEST_P(PlaybackTables, TableSentAtConnect) {
  const TableFileCase& c = GetParam();
  config->set("srcTableRefreshInterval", "100");
  if (c.text != nullptr) dir.write("sourcetable", std::string(c.text));
  if (c.sparseSize != 0) ASSERT_EQ(0, truncate(dir.file("sourcetable").c_str(), c.sparseSize));
  std::vector<Got> g = Connect(c.sent ? 3 : 2);
  ASSERT_EQ(c.sent ? 3u : 2u, g.size());
  if (c.sent) {
    ASSERT_EQ(SourceTableMessage::messageType, g[2].type());
    std::vector<std::string> names;
    for (auto& service : ReadTable(g[2].as<SourceTableMessage>()->data)) names.push_back(service.first);
    EXPECT_EQ(c.services, names);
  }
  bool scheduled = false;
  OnLoop([&] { scheduled = connection->sourceTableTimer()->isScheduled(); });
  EXPECT_EQ(c.text != nullptr, scheduled);
  if (c.text == nullptr) {
    EXPECT_TRUE(logs->has(Logger::error, "Unable to get timestamp information for srcTable file sourcetable"));
    EXPECT_TRUE(logs->has(Logger::error, "processSrcTable(): unable to open source table file for playback. "
                                         "srcTableDir = " + dir.file("sourcetable") + "."));
    EXPECT_EQ(0, g[2].as<SourceTableMessage>()->publisherId);
    // A file made later is never sent: there is no timer.
    dir.write("sourcetable", std::string("A\n7\nT\nI\nUp"));
    EXPECT_TRUE(TakeFor(300).empty());
  } else {
    EXPECT_TRUE(logs->has(Logger::information, "Starting SrcTable Timer, timerInterval"));
  }
  if (c.error != nullptr) {
    EXPECT_TRUE(logs->has(Logger::error, c.error));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PlaybackTables,
                         ::testing::Values(TableFileCase{"trailing line end", "A\n7\nT\nI\nUp\n", {"A", ""}, nullptr},
                                           TableFileCase{"empty file", "", {""}, nullptr},
                                           TableFileCase{"missing file", nullptr, {}, nullptr},
                                           TableFileCase{"a publisher id that is no number", "A 7 T I Up B x U J Down",
                                                         {"A"}, "processSrcTable(): invalid publisher id"},
                                           TableFileCase{"a sparse file past the cap, refused unread: an empty table",
                                                         "A 7 T I Up", {}, "processSrcTable(): source table file for "
                                                         "playback is larger than 1048576 bytes; it is not sent.",
                                                         static_cast<off_t>(kMaxSourceTableFileBytes) + 1, true}));

TEST_F(Playback, TheTableIsSentAgainWhenItsModificationTimeOrSizeChanges) {
  config->set("srcTableRefreshInterval", "100");
  dir.write("sourcetable", std::string("A\n7\nT\nI\nUp"));
  ASSERT_EQ(3u, Connect().size());
  // Unchanged (and read by the connection itself): nothing more.
  EXPECT_TRUE(TakeFor(350).empty());

  // Each new form is written aside with its times and then renamed into
  // place, so the connection's check never sees a half-made change (the
  // write's own modification time before the one set here).
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  auto replace = [&](const std::string& text) {
    dir.write("sourcetable.new", text);
    return utimensat(AT_FDCWD, dir.file("sourcetable.new").c_str(), times, 0) == 0 &&
           rename(dir.file("sourcetable.new").c_str(), dir.file("sourcetable").c_str()) == 0;
  };

  // Rewritten with the same size; the modification time moves on.
  clock_gettime(CLOCK_REALTIME, &times[1]);
  times[1].tv_sec += 10;
  ASSERT_TRUE(replace("B\n8\nT\nI\nUp"));
  std::vector<Got> g = Take(1, kDueMs);
  ASSERT_EQ(1u, g.size());
  ASSERT_EQ(SourceTableMessage::messageType, g[0].type());
  EXPECT_EQ(8, g[0].as<SourceTableMessage>()->publisherId);
  EXPECT_EQ("B", ReadTable(g[0].as<SourceTableMessage>()->data).at(0).first);
  EXPECT_TRUE(TakeFor(250).empty());

  // The same modification time with another size is a change too.
  ASSERT_TRUE(replace("C\n9\nT\nI\nUp\n"));
  g = Take(1, kDueMs);
  ASSERT_EQ(1u, g.size());
  EXPECT_EQ(2u, ReadTable(g[0].as<SourceTableMessage>()->data).size());

  // A file that goes away skips its checks and is sent when it is back.
  ASSERT_EQ(0, unlink(dir.file("sourcetable").c_str()));
  EXPECT_TRUE(TakeFor(250).empty());
  times[1].tv_sec += 10;
  ASSERT_TRUE(replace("D\n1\nT\nI\nUp"));
  g = Take(1, kDueMs);
  ASSERT_EQ(1u, g.size());
  EXPECT_EQ(1, g[0].as<SourceTableMessage>()->publisherId);
}

// ---- items

TEST_F(Playback, RecordsReplayOnTheirDelaysWithThePlaybacksHandles) {
  dir.write("X", Concat({Record(1, 100), Record(2, 200), Record(3, 300)}));
  // A record of another item due 800 ms after the fifth of X: the order of
  // the two on the loop tells a schedule running late, however busy the
  // host.
  dir.write("Z", Record(9, 1900));
  ASSERT_EQ(3u, Connect().size());
  const Clock::time_point start = Clock::now();
  Subscribe(21, "S.N.X", 22);
  Subscribe(23, "S.N.Z", 24);
  std::vector<Got> g;
  bool reference = false;
  for (const Got& x : Take(12, kDueMs)) {
    if (x.type() == ItemSubscriptionResponseMessage::messageType &&
        x.as<ItemSubscriptionResponseMessage>()->requestHandle == 23) {
      reference = true;
      break;
    }
    if (g.size() < 5) g.push_back(x);
  }
  ASSERT_TRUE(reference) << "the record due at 1900 ms never came";
  ASSERT_EQ((std::vector<int>{1, 2, 3, 2, 3}), Records(g)) << "X's records before the one due at 1900 ms";
  const long delays[] = {100, 200, 300, 200, 300};
  long due = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    auto* m = g[i].as<ItemSubscriptionResponseMessage>();
    EXPECT_EQ(5, m->connectionHandle);
    EXPECT_EQ(21, m->requestHandle);
    EXPECT_EQ(22, m->closureHandle);
    EXPECT_EQ(static_cast<int>(i == 0 ? 1 : 2 + (i + 1) % 2), m->msgType);
    EXPECT_EQ("S.N.X", m->itemSubject);
    EXPECT_EQ("OK", m->dataStatus);
    // Each record is due its delay after the one before was sent. The times
    // are taken when the test collects a record, which may be late on a busy
    // machine, so the bound runs from the start; the event manager may fire
    // up to one resolution step early each time.
    due += delays[i];
    EXPECT_GE(Ms(start, g[i].at), due - 15 * static_cast<long>(i + 1)) << i;
  }
}

TEST_F(Playback, AnUpdateIntervalPacesEveryRecordAfterTheFirst) {
  config->set("updateInterval", "150");
  dir.write("X", Concat({Record(1, 250), Record(2, 10), Record(3, 10)}));
  ASSERT_EQ(3u, Connect().size());
  const Clock::time_point start = Clock::now();
  Subscribe(21, "S.N.X");
  std::vector<Got> g = Take(4, kDueMs);
  ASSERT_EQ((std::vector<int>{1, 2, 3, 2}), Records(g));
  EXPECT_GE(Ms(start, g[0].at), 250 - 15);
  for (size_t i = 1; i < g.size(); ++i) {
    EXPECT_GE(Ms(start, g[i].at), 250 + 150 * static_cast<long>(i) - 15 * static_cast<long>(i + 1)) << i;
  }
}

TEST_F(Playback, AFileOfOneRecordPlaysOnceAndClosingStopsThePlaying) {
  dir.write("ONE", Record(1, 20));
  dir.write("MANY", Concat({Record(4, 20), Record(5, 40)}));
  ASSERT_EQ(3u, Connect().size());
  Subscribe(21, "S.N.ONE");
  Subscribe(22, "S.N.MANY");
  std::vector<Got> g = Take(3, kDueMs);
  ASSERT_EQ(3u, g.size());
  bool ended = false;
  OnLoop([&] { ended = connection->timerOf(21)->hasEnded() && !connection->timerOf(21)->isScheduled(); });
  EXPECT_TRUE(ended);
  EXPECT_EQ(2u, Playing());  // quiet, but still subscribed

  Close(1234);  // not playing: nothing happens
  EXPECT_EQ(2u, Playing());
  Close(22);
  Close(21);
  EXPECT_EQ(0u, Playing());
  TakeFor(60);  // a response already handed over may still arrive
  EXPECT_TRUE(TakeFor(200).empty());
  int ones = 0;
  for (const Got& x : got) ones += x.type() == ItemSubscriptionResponseMessage::messageType &&
                                  x.as<ItemSubscriptionResponseMessage>()->requestHandle == 21;
  EXPECT_EQ(1, ones);
}

TEST_F(Playback, TheDefaultItemFileServesSubjectsWithoutAFileOfTheirOwn) {
  dir.write("default_item", Record(7, 20, "DEF.SUBJ"));
  ASSERT_EQ(3u, Connect().size());
  Subscribe(31, "S.N.NOFILE", 1);
  Subscribe(32, "S.N.AB^C", 2);          // no name can be derived
  Subscribe(33, "S.N.../../etc/x", 3);  // a name that would leave the directory
  std::vector<Got> g = Take(3, kDueMs);
  ASSERT_EQ(3u, g.size());
  std::vector<int> handles;
  for (const Got& x : g) {
    ASSERT_EQ(ItemSubscriptionResponseMessage::messageType, x.type());
    auto* m = x.as<ItemSubscriptionResponseMessage>();
    EXPECT_EQ(m->requestHandle - 30, m->closureHandle);
    EXPECT_EQ("DEF.SUBJ", m->subject);
    handles.push_back(m->requestHandle);
  }
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ((std::vector<int>{31, 32, 33}), handles);
}

TEST_F(Playback, WithNeitherFileTheSubscriptionIsRefused) {
  ASSERT_EQ(3u, Connect().size());
  Subscribe(41, "S.N.NOFILE", 42);
  std::vector<Got> g = Take(1, kDueMs);
  ASSERT_EQ(1u, g.size());
  ASSERT_EQ(RequestNakMessage::messageType, g[0].type());
  auto* nak = g[0].as<RequestNakMessage>();
  EXPECT_EQ(5, nak->connectionHandle);
  EXPECT_EQ(41, nak->requestHandle);
  EXPECT_EQ(42, nak->closureHandle);
  EXPECT_EQ(2, nak->requestType);
  EXPECT_EQ("Subscribe for S.N.NOFILE failed: unable to open data file for playback", nak->text);
  EXPECT_TRUE(logs->has(Logger::error, "processItemSubscriptionRequest(): unable to open data file for playback."));
  EXPECT_EQ(0u, Playing());
}

TEST_F(Playback, EmptyCutAndForeignFilesAreLoggedAndStaySilent) {
  const Bytes one = Record(1, 10);
  dir.write("EMPTY", Bytes());
  dir.write("CUT", Bytes(one.begin(), one.begin() + 30));
  Bytes foreign = Record(1, 10);
  foreign[11] = 106;  // the message part is of another type
  dir.write("FOREIGN", foreign);
  dir.write("THEN", Concat({Record(2, 10), Bytes(one.begin(), one.begin() + 2)}));
  ASSERT_EQ(3u, Connect().size());
  Subscribe(51, "S.N.EMPTY");
  Subscribe(52, "S.N.CUT");
  Subscribe(53, "S.N.FOREIGN");
  Subscribe(54, "S.N.THEN");
  std::vector<Got> g = TakeFor(300);
  EXPECT_EQ(std::vector<int>{2}, Records(g));  // the whole record before the cut one
  int atStart = 0;
  for (const LogLine& l : logs->lines()) atStart += l.text == "UpdateTimer(): Unable to parse data from data file.";
  EXPECT_EQ(3, atStart);
  EXPECT_TRUE(logs->has(Logger::error, "processTimerEvent(): Unable to parse data from data file."));
  EXPECT_EQ(4u, Playing());
}

TEST_F(Playback, ARecordCutAtEveryByteIsLoggedAndSilent) {
  const Bytes one = Record(1, 10);
  for (size_t cut = 0; cut < one.size(); ++cut)
    dir.write("C" + std::to_string(cut), Bytes(one.begin(), one.begin() + static_cast<long>(cut)));
  ASSERT_EQ(3u, Connect().size());
  for (size_t cut = 0; cut < one.size(); ++cut) Subscribe(static_cast<int>(100 + cut), "S.N.C" + std::to_string(cut));
  EXPECT_TRUE(TakeFor(100).empty());
  size_t logged = 0;
  for (const LogLine& l : logs->lines()) logged += l.text == "UpdateTimer(): Unable to parse data from data file.";
  EXPECT_EQ(one.size(), logged);
  EXPECT_EQ(one.size(), Playing());
}

TEST_F(Playback, AReadOnlyRecordingPlays) {
  dir.write("X", Record(1, 10));
  dir.write("datadict_kform", DictionaryFile("KF"));
  ASSERT_EQ(0, chmod(dir.file("X").c_str(), 0444));
  ASSERT_EQ(0, chmod(dir.file("datadict_kform").c_str(), 0444));
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0555));
  ASSERT_EQ(2u, Connect(2).size());  // 101 and 103
  Take(1, kDueMs);                     // the (empty) table
  Subscribe(61, "S.N.X");
  AskDictionary(1, 62, 63);
  std::vector<Got> g = Take(2, kDueMs);
  chmod(dir.path().c_str(), 0755);
  ASSERT_EQ(2u, g.size());
  EXPECT_EQ(DataDictionaryResponseMessage::messageType, g[0].type());
  EXPECT_EQ(ItemSubscriptionResponseMessage::messageType, g[1].type());
}

// ---- dictionaries

TEST_F(Playback, DictionariesAnswerByTypeWithTheNewRequestsHandles) {
  dir.write("datadict_pelk", DictionaryFile("PK", 1, 2, 3));
  dir.write("datadict_kform", DictionaryFile("KF", 1, 2, 3));
  ASSERT_EQ(3u, Connect().size());
  AskDictionary(2, 70, 71);
  AskDictionary(1, 72, 73);
  AskDictionary(9, 74, 75);
  std::vector<Got> g = Take(3, kDueMs);
  ASSERT_EQ(3u, g.size());
  const char* blocks[] = {"PK", "KF", "KF"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(DataDictionaryResponseMessage::messageType, g[i].type());
    auto* m = g[i].as<DataDictionaryResponseMessage>();
    EXPECT_EQ(5, m->connectionHandle);
    EXPECT_EQ(70 + 2 * i, m->requestHandle);
    EXPECT_EQ(71 + 2 * i, m->closureHandle);
    EXPECT_EQ(std::string(blocks[i]), std::string(reinterpret_cast<const char*>(m->data.c_buf()), 2));
  }
  EXPECT_TRUE(logs->has(Logger::information, "processDataDictionaryRequest()"));
  EXPECT_TRUE(logs->has(Logger::information, "processDataDictionary, size = 2"));
}

TEST_F(Playback, MissingOrBadDictionaryFilesGetNoAnswer) {
  config->set("pelkDataDictFilename", "pelk_other");
  dir.write("datadict_kform", msgtest::Hex("00000016 0000006A"));
  ASSERT_EQ(3u, Connect().size());
  AskDictionary(2, 80, 81);
  AskDictionary(1, 82, 83);
  EXPECT_TRUE(TakeFor(150).empty());
  EXPECT_TRUE(logs->has(Logger::error, "processDataDictionary(): unable to open dictionary file for playback. "
                                       "dictDir = " + dir.file("pelk_other") + "."));
  EXPECT_TRUE(logs->has(Logger::error, "processDataDictionary(): invalid dictionary file for playback. dictDir = " +
                                           dir.file("datadict_kform")));
}

// A source table or a dictionary that alone would hold more than the
// response queue's bound is refused with a log line; the same within the
// bound goes.
TEST_F(Playback, ATableOrDictionaryAboveTheResponseBoundIsRefused) {
  std::string rows;
  for (int i = 0; i < 400; ++i) rows += "SERVICE" + std::to_string(i) + " 7 T I Up\n";
  dir.write("sourcetable", rows);
  dir.write("datadict_kform", DictionaryFile(std::string(30000, 'k')));
  for (size_t bound : {size_t{16} << 10, size_t{1} << 20}) {
    SCOPED_TRACE(bound);
    Quor3Adapter::responseQueueBoundForTest = bound;
    logs->clear();
    const bool goes = bound > 100000;
    std::vector<Got> g = Connect(goes ? 3 : 2);
    if (!goes) EXPECT_TRUE(TakeFor(100).empty());
    ASSERT_EQ(goes ? 3u : 2u, g.size());
    EXPECT_EQ(!goes, logs->has(Logger::error, "Quor3PlaybackConnection: the source table read from " +
                                                  dir.file("sourcetable") + " takes "));
    AskDictionary(1, 82, 83);
    EXPECT_EQ(goes ? 1u : 0u, TakeFor(150).size());
    EXPECT_EQ(!goes, logs->has(Logger::error, "Quor3PlaybackConnection: the dictionary read from " +
                                                  dir.file("datadict_kform") + " takes "));
    OnLoop([&] { DestroyConnections(); });
  }
  Quor3Adapter::responseQueueBoundForTest = 0;
}

// ---- no answer, and requests before connect

TEST_F(Playback, WithoutADataDirectoryNothingIsAnswered) {
  config->set("dataDirectory", dir.file("missing"));
  dir.write("X", Record(1, 10));
  std::vector<Got> g = Connect(2);
  ASSERT_EQ(2u, g.size());
  EXPECT_EQ(ConnectionAckMessage::messageType, g[0].type());
  EXPECT_EQ(ConnectionStatusMessage::messageType, g[1].type());
  Subscribe(91, "S.N.X");
  AskDictionary(1, 92, 93);
  EXPECT_TRUE(TakeFor(150).empty());
  EXPECT_TRUE(logs->has(Logger::error, "Quor3PlaybackConnection(): unable to find data directory for playback."));
  EXPECT_TRUE(logs->has(Logger::error, "processSrcTable(): data directory does not exist for playback."));
  EXPECT_TRUE(logs->has(Logger::error, "processItemSubscriptionRequest(): data directory does not exist for playback."));
  EXPECT_TRUE(logs->has(Logger::error, "processDataDictionary(): data directory not exist for playback."));
}

// ---- files of other users

bool HaveSetpriv() { return std::system("command -v setpriv >/dev/null 2>&1") == 0; }

struct ForeignDirectoryCase {
  const char* label;
  mode_t mode;
  bool ownedByNobody;  // made by uid 65534
};

void PrintTo(const ForeignDirectoryCase& c, std::ostream* os) { *os << c.label; }

class PlaybackForeignDirectories : public Playback, public ::testing::WithParamInterface<ForeignDirectoryCase> {};

// A directory that another user may write into is refused as the recorder
// refuses it, whatever it holds.
TEST_P(PlaybackForeignDirectories, AreRefused) {
  const ForeignDirectoryCase& c = GetParam();
  std::string played = dir.file("d");
  if (c.ownedByNobody) {
    if (geteuid() != 0 || !HaveSetpriv()) GTEST_SKIP() << "needs root and setpriv to make a directory as nobody";
    ASSERT_EQ(0, chmod(dir.path().c_str(), 01777));
    ASSERT_EQ(0, std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 0755 " + played).c_str()));
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  } else {
    ASSERT_EQ(0, mkdir(played.c_str(), 0755));
  }
  ASSERT_EQ(0, chmod(played.c_str(), c.mode));
  config->set("dataDirectory", played);
  dir.write("d/X", Record(1, 10));
  dir.write("d/sourcetable", std::string("A 7 T I Up"));
  ASSERT_EQ(2u, Connect(2).size());  // acknowledged and up, with no table
  Subscribe(91, "S.N.X");
  EXPECT_TRUE(TakeFor(150).empty());
  EXPECT_TRUE(logs->has(Logger::error, "Quor3PlaybackConnection(): unable to find data directory for playback."));
  EXPECT_TRUE(logs->has(Logger::error, "processItemSubscriptionRequest(): data directory does not exist for playback."));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PlaybackForeignDirectories,
    ::testing::Values(ForeignDirectoryCase{"writable by others, sticky", 01777, false},
                      ForeignDirectoryCase{"writable by its group", 0775, false},
                      ForeignDirectoryCase{"owned by another user", 0755, true}));

// A directory whose parent another user owns (who may rename the
// directory away and put another in its place) is refused, however safe
// the directory itself.
TEST_F(Playback, ADirectoryUnderAnotherUsersFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to nobody";
  ASSERT_EQ(0, mkdir(dir.file("p").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.file("p/d").c_str(), 0755));
  ASSERT_EQ(0, chown(dir.file("p").c_str(), 65534, 65534));
  dir.write("p/d/X", Record(1, 10));
  dir.write("p/d/sourcetable", std::string("A 7 T I Up"));
  config->set("dataDirectory", dir.file("p/d"));
  ASSERT_EQ(2u, Connect(2).size());  // acknowledged and up, with no table
  Subscribe(91, "S.N.X");
  EXPECT_TRUE(TakeFor(150).empty());
  EXPECT_TRUE(logs->has(Logger::error, "Quor3PlaybackConnection(): unable to find data directory for playback."));
}

// Once the connection has its directory, another directory put at its path
// (an element of the path renamed away and a new one made there) is never
// read: items, dictionaries and the source table's refresh all come from
// the directory opened.
TEST_F(Playback, AnotherDirectoryPutAtThePathIsNeverRead) {
  config->set("srcTableRefreshInterval", "10");
  for (const char* d : {"a", "a/d"}) ASSERT_EQ(0, mkdir(dir.file(d).c_str(), 0755));
  dir.write("a/d/X", Record(1, 10));
  dir.write("a/d/datadict_kform", DictionaryFile("KF"));
  dir.write("a/d/sourcetable", std::string("A 7 T I Up"));
  config->set("dataDirectory", dir.file("a/d"));
  std::vector<Got> g = Connect();
  ASSERT_EQ(3u, g.size());
  ASSERT_EQ(1u, ReadTable(g[2].as<SourceTableMessage>()->data).size());
  ASSERT_EQ(0, rename(dir.file("a").c_str(), dir.file("a.away").c_str()));
  for (const char* d : {"a", "a/d"}) ASSERT_EQ(0, mkdir(dir.file(d).c_str(), 0755));
  dir.write("a/d/X", Record(9, 10));
  dir.write("a/d/datadict_kform", DictionaryFile("ZZ"));
  dir.write("a/d/sourcetable", std::string("B 8 T I Up\nC 9 T I Up"));
  Subscribe(91, "S.N.X");
  EXPECT_EQ(std::vector<int>{1}, Records(Take(1, kDueMs)));
  AskDictionary(1, 72, 73);
  g = Take(1, kDueMs);
  ASSERT_EQ(1u, g.size());
  ASSERT_EQ(DataDictionaryResponseMessage::messageType, g[0].type());
  EXPECT_EQ("KF", std::string(reinterpret_cast<const char*>(g[0].as<DataDictionaryResponseMessage>()->data.c_buf()), 2));
  // The opened directory's table changes: it is sent again, as it is there.
  dir.write("a.away/d/sourcetable", std::string("A 7 T I Up\nD 5 T I Up"));
  g = Take(1, kDueMs);
  ASSERT_EQ(1u, g.size());
  ASSERT_EQ(SourceTableMessage::messageType, g[0].type());
  EXPECT_EQ(2u, ReadTable(g[0].as<SourceTableMessage>()->data).size());
}

// In a directory of its own, a file that another user (not root) owns is
// refused as a missing one: the item falls back to the default file or is
// refused, a dictionary or the source table is not read.
TEST_F(Playback, FilesOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
  dir.write("X", Record(1, 10));
  dir.write("default_item", Record(2, 10));
  dir.write("OTHERS", Record(3, 10));
  dir.write("datadict_kform", DictionaryFile("KF"));
  dir.write("sourcetable", std::string("A 7 T I Up"));
  for (const char* name : {"X", "default_item", "datadict_kform", "sourcetable"})
    ASSERT_EQ(0, chown(dir.file(name).c_str(), 65534, 65534)) << name;
  std::vector<Got> g = Connect();
  ASSERT_EQ(3u, g.size());
  EXPECT_TRUE(ReadTable(g[2].as<SourceTableMessage>()->data).empty());
  EXPECT_TRUE(logs->has(Logger::error, "processSrcTable(): unable to open source table file for playback."));
  Subscribe(71, "S.N.X", 72);
  AskDictionary(1, 73, 74);
  g = Take(1, kDueMs);
  ASSERT_EQ(1u, g.size());
  ASSERT_EQ(RequestNakMessage::messageType, g[0].type());
  EXPECT_EQ("Subscribe for S.N.X failed: unable to open data file for playback", g[0].as<RequestNakMessage>()->text);
  EXPECT_TRUE(logs->has(Logger::error, "processDataDictionary(): unable to open dictionary file for playback."));
  // A file of root's is read.
  ASSERT_EQ(0, chown(dir.file("X").c_str(), 0, 0));
  Subscribe(75, "S.N.X");
  EXPECT_EQ(std::vector<int>{1}, Records(Take(1, kDueMs)));
}

TEST_F(Playback, AnEmptyDataDirectorySettingIsLogged) {
  config->set("dataDirectory", "");
  ASSERT_EQ(2u, Connect(2).size());
  EXPECT_TRUE(logs->has(Logger::error, "Quor3PlaybackConnection(): unable to get data directory info for playback."));
}

TEST_F(Playback, RequestsBeforeConnectAreRefused) {
  Make();
  Subscribe(11, "S.N.X", 12);
  AskDictionary(2, 13, 14);
  std::vector<Got> g = Take(2, kDueMs);
  ASSERT_EQ(2u, g.size());
  auto* sub = g[0].as<RequestNakMessage>();
  EXPECT_EQ(2, sub->requestType);
  EXPECT_EQ("Subscribe for S.N.X failed: not connected", sub->text);
  auto* dict = g[1].as<RequestNakMessage>();
  EXPECT_EQ(6, dict->requestType);
  EXPECT_EQ(13, dict->requestHandle);
  EXPECT_EQ(14, dict->closureHandle);
  EXPECT_EQ("Connection Down", dict->text);
}

TEST_F(Playback, PublicationsAndContributionsAreOnlyLogged) {
  config->set("traceItemMessages", "true");
  dir.write("X", Record(1, 10));
  ASSERT_EQ(3u, Connect().size());
  OnLoop([this] {
    auto* p = create<ItemPublicationRequestMessage>();
    connection->processItemPublicationRequest(p);
    Message::destroy(p);
    auto* c = create<ItemContributionRequestMessage>();
    connection->processItemContributionRequest(c);
    Message::destroy(c);
  });
  Subscribe(21, "S.N.X");
  Close(21);
  EXPECT_TRUE(TakeFor(100).empty());
  EXPECT_TRUE(logs->has(Logger::detail,
                        "processItemPublicationRequest(): Unable to handle publication request in playback."));
  EXPECT_TRUE(logs->has(Logger::detail,
                        "processItemContributionRequest(): Unable to handle contribution request in playback."));
  EXPECT_TRUE(logs->has(Logger::detail, "processItemSubscriptionRequest(): subscribed to S.N.X, subHandle = 0"));
  EXPECT_TRUE(logs->has(Logger::detail, "Unsubscribing from S.N.X, subHandle = 0"));
}

TEST_F(Playback, DestroyedWhilePlaying) {
  config->set("srcTableRefreshInterval", "50");
  dir.write("sourcetable", std::string("A\n7\nT\nI\nUp"));
  dir.write("X", Concat({Record(1, 10), Record(2, 10)}));
  ASSERT_EQ(3u, Connect().size());
  for (int h = 1; h <= 5; ++h) Subscribe(h, "S.N.X");
  Take(10, kDueMs);
  OnLoop([this] { DestroyConnections(); });
  TakeFor(50);
  EXPECT_TRUE(TakeFor(150).empty());
}

}  // namespace
