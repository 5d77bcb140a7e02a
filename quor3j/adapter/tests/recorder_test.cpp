// The recording connection against ryxd and quor3d on free ports: what it
// writes next to what Java receives (byte for byte), the source-table file,
// names that name no file of the directory, failed writes, a missing
// directory, and a playback connection replaying the recording.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/Quor3PlaybackConnection.h"
#include "adapter/Quor3RecorderConnection.h"
#include "adapter/RecordingFiles.h"
#include "adapter/tests/live_fixture.h"
#include "support/tests/hex_text.h"

using namespace livetest;
using testbytes::Hex;

namespace {

// The recorder's clock: the scripted values in order, then the last again.
std::mutex tickMutex;
std::deque<uint32_t> scriptedTicks;
uint32_t lastTick = 0;

uint32_t ScriptedTicks() {
  std::lock_guard<std::mutex> lock(tickMutex);
  if (!scriptedTicks.empty()) {
    lastTick = scriptedTicks.front();
    scriptedTicks.pop_front();
  }
  return lastTick;
}

void ScriptTicks(const std::vector<uint32_t>& ticks) {
  std::lock_guard<std::mutex> lock(tickMutex);
  scriptedTicks.assign(ticks.begin(), ticks.end());
}

// An item response in the byte format spoken with Java, written field by
// field from what Java received.
Bytes Wire(const ItemSubscriptionResponseMessage* r) {
  msgtest::ByteWriter w;
  w.head(104, r->connectionHandle, r->requestHandle, r->closureHandle).i(r->msgType).i(r->msgStatus);
  w.s(r->itemSubject).s(r->subject).s(r->dataStatus);
  w.i(r->updateData.size()).raw(BytesOf(r->updateData));
  w.i(r->entitlementData.size()).raw(BytesOf(r->entitlementData));
  return w.bytes;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes DictionaryRecord(int32_t request, int32_t closure, const std::string& hex);

class Recorder : public LiveConnection {
 protected:
  void SetUp() override {
    ScriptTicks({});
    setTickCountSourceForTest(&ScriptedTicks);
    LiveConnection::SetUp();
    ASSERT_FALSE(dir.path().empty());
    recording = dir.file("rec");
    config->set("dataDirectory", recording);
  }
  void TearDown() override {
    OnLoop([this] {
      delete playback;
      playback = nullptr;
    });
    LiveConnection::TearDown();
    setTickCountSourceForTest(nullptr);
  }

  std::vector<std::string> ServiceArgs() override { return {"-service", "SVC", "-zub", "7"}; }

  Quor3LiveConnection* NewConnection(std::string& name) override { return new Quor3RecorderConnection(name, *adapter); }

  Quor3RecorderConnection* Connected() { return static_cast<Quor3RecorderConnection*>(LiveConnection::Connected(Plain())); }

  void Subscribe(Quor3LiveConnection* c, int handle, int closure, const std::string& subject) {
    Send<ItemSubscriptionRequestMessage>(c, &Quor3LiveConnection::processItemSubscriptionRequest,
                                         [&](ItemSubscriptionRequestMessage* m) {
                                           m->requestHandle = handle;
                                           m->closureHandle = closure;
                                           m->subject = subject;
                                         });
  }
  ItemSubscriptionResponseMessage* NextItem() {
    return Next(ItemSubscriptionResponseMessage::messageType).as<ItemSubscriptionResponseMessage>();
  }
  // Whatever the bus thread was doing when a response was taken has ended.
  void Barrier() {
    OnLoop([] {});
  }
  Bytes Recorded(const std::string& name) { return ReadFile(recording + "/" + name); }
  static std::vector<std::string> Files(const std::string& directory) { return DirectoryFiles(directory); }
  bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }

  ScratchDir dir;
  std::string recording;
  Quor3PlaybackConnection* playback = nullptr;
};

TEST_F(Recorder, EachResponseIsRecordedWithItsDelayExactlyAsJavaReceivedIt) {
  ASSERT_TRUE(service.Ok("item SVC.NET.VOD raw=0a0b0c"));
  // Subscription, image and update; the clock wraps in between.
  ScriptTicks({0xFFFFFF00u, 0x10, 0x10 + 300});
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dataDirectory(), recording);
  Subscribe(c, 7, 70, "SVC.NET.VOD");
  ItemSubscriptionResponseMessage* image = NextItem();
  ASSERT_NE(image, nullptr);
  ASSERT_TRUE(service.Ok("update SVC.NET.VOD raw=ff01"));
  ItemSubscriptionResponseMessage* update = NextItem();
  ASSERT_NE(update, nullptr);
  Barrier();
  EXPECT_EQ(41, image->connectionHandle);
  EXPECT_EQ(7, image->requestHandle);
  EXPECT_EQ(70, image->closureHandle);
  EXPECT_EQ("0a0b0c", Hex(BytesOf(image->updateData)));
  EXPECT_EQ("ff01", Hex(BytesOf(update->updateData)));
  EXPECT_EQ(Hex(Concat({ItemRecord(0x110, Wire(image)), ItemRecord(300, Wire(update))})), Hex(Recorded("VOD")));
}

TEST_F(Recorder, ASecondSubscriptionOfTheNameEmptiesTheFileAndKeepsTheTime) {
  ASSERT_TRUE(service.Ok("item SVC.NET.VOD raw=01"));
  // First subscription and its image; the second subscription's time is
  // not taken, so its image counts from the first one's image.
  ScriptTicks({100, 150, 400, 1000});
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  Subscribe(c, 7, 70, "SVC.NET.VOD");
  ASSERT_NE(NextItem(), nullptr);
  Send<ItemCloseRequestMessage>(c, &Quor3LiveConnection::processItemCloseRequest,
                                [](ItemCloseRequestMessage* m) { m->itemRequestHandle = 7; });
  Subscribe(c, 8, 80, "SVC.NET.VOD");
  ItemSubscriptionResponseMessage* second = NextItem();
  ASSERT_NE(second, nullptr);
  Barrier();
  EXPECT_EQ(8, second->requestHandle);
  EXPECT_EQ(Hex(ItemRecord(850, Wire(second))), Hex(Recorded("VOD")));
}

TEST_F(Recorder, AnUpdateWithoutARecordedSubscriptionOnlyLogs) {
  ASSERT_TRUE(service.Ok("item SVC.NET.VOD raw=01"));
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  // Subscribed as a live connection subscribes: nothing recorded for it.
  OnLoop([c] {
    auto* m = create<ItemSubscriptionRequestMessage>();
    m->requestHandle = 7;
    m->subject = "SVC.NET.VOD";
    c->Quor3LiveConnection::processItemSubscriptionRequest(m);
    Message::destroy(m);
  });
  ASSERT_NE(NextItem(), nullptr) << "Java still gets the image";
  Barrier();
  EXPECT_TRUE(Logged(3, "processItemCallback(): unable to record elapsed time for item = VOD."));
  EXPECT_FALSE(Exists(recording + "/VOD"));
}

// Subjects whose item names would leave the directory or name the directory
// itself are refused before any file is opened; subjects the naming rules
// cannot translate open nothing either. Java gets every response there is
// (subjects with empty tokens get none from the bus).
TEST_F(Recorder, NamesThatNameNoFileOfTheDirectoryOpenNothing) {
  dir.write("victim", std::string("keep"));
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  struct Case {
    std::string subject;
    bool refused;
    bool answered;
  };
  const std::vector<Case> cases{{"SVC.NET.../victim", true, false},
                                {"SVC.NET.", true, false},
                                {"SVC.NET.a/b", true, true},
                                {"SVC.NET.AB^C", false, true}};
  int handle = 20;
  for (const Case& k : cases) {
    logs->clear();
    Subscribe(c, ++handle, 0, k.subject);
    Barrier();
    EXPECT_FALSE(Logged(3, "Subscription to")) << k.subject;
    EXPECT_EQ(k.refused, Logged(3, "processItemSubscriptionRequest(): invalid item name.")) << k.subject;
    EXPECT_TRUE(Logged(3, "processItemSubscriptionRequest(): unable to open or create the data file for recording."))
        << k.subject;
    if (!k.answered) continue;
    ItemSubscriptionResponseMessage* r = NextItem();
    ASSERT_NE(r, nullptr) << k.subject;
    EXPECT_EQ(k.subject, r->itemSubject);
    Barrier();
    EXPECT_EQ(k.refused, Logged(3, "processItemCallback(): invalid subject =  " + r->subject + "."))
        << k.subject;
    EXPECT_TRUE(Logged(3, "processItemCallback(): unable to open data file for recording.")) << k.subject;
  }
  EXPECT_EQ("keep", Text(ReadFile(dir.file("victim"))));
  EXPECT_EQ(std::vector<std::string>{"sourcetable"}, Files(recording)) << "no item file was made";
}

TEST_F(Recorder, SourceTableFileIsRewrittenForNewServicesAndStatesNotUp) {
  ASSERT_TRUE(service.Ok("services set SVC:QUOR3:Down:ZUB"));
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  const std::string table = recording + "/sourcetable";
  auto nextList = [&](const std::string& command) {
    if (!command.empty()) {
      EXPECT_TRUE(service.Ok(command));
      EXPECT_TRUE(service.Ok("services update"));
    }
    Got list = Next(SourceTableMessage::messageType);
    Barrier();
    return list.as<SourceTableMessage>();
  };

  SourceTableMessage* first = nextList("");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(7, first->publisherId);
  EXPECT_EQ(41, first->connectionHandle);
  EXPECT_EQ(41, first->requestHandle);
  EXPECT_EQ(42, first->closureHandle);
  // Java's table is the service's, untouched.
  const Table sent = ReadTable(first->data);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("SVC", sent[0].first);
  EXPECT_EQ((FieldList{{"TYPE", "QUOR3"}, {"STATE", "Down"}, {"INFRASTRUCTURE", "ZUB"}}), sent[0].second);
  EXPECT_EQ("SVC\n7\nQUOR3\nZUB\nDown", Text(ReadFile(table)));
  EXPECT_TRUE(Logged(0, "ServiceCallback, size = " + std::to_string(first->data.size())));

  ASSERT_NE(nextList("services set SVC:QUOR3:Up:ZUB"), nullptr);
  EXPECT_EQ("SVC\n7\nQUOR3\nZUB\nUp", Text(ReadFile(table)));

  // Unchanged lists, and a service recorded up going down, leave the file.
  dir.write("rec/sourcetable", std::string("marker"));
  ASSERT_NE(nextList("services set SVC:QUOR3:Up:ZUB"), nullptr);
  ASSERT_NE(nextList("services set SVC:QUOR3:Down:ZUB"), nullptr);
  EXPECT_EQ("marker", Text(ReadFile(table)));

  SourceTableMessage* grown = nextList("services set SVC:QUOR3:Down:ZUB NEW:T2:Down:I2");
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(2u, ReadTable(grown->data).size());
  EXPECT_EQ("SVC\n7\nQUOR3\nZUB\nUp\nNEW\n7\nT2\nI2\nDown", Text(ReadFile(table)));
  ASSERT_EQ(2u, c->services().size());
}

struct NoDirectory {
  std::string what;
  std::string logged;
};
void PrintTo(const NoDirectory& d, std::ostream* os) { *os << d.what; }

class RecorderWithoutDirectory : public Recorder, public ::testing::WithParamInterface<NoDirectory> {};

// Without a directory the connection works as a live one, recording nothing.
// A directory that another user could change or replace (theirs, one that
// group or others may write, one reached through their link or inside their
// directory) is refused like one that cannot be made: its files are left
// alone.
TEST_P(RecorderWithoutDirectory, LogsAndGoesOnLive) {
  const NoDirectory& p = GetParam();
  if (p.what == "a_plain_file") {
    dir.write("plain", std::string("x"));
    config->set("dataDirectory", dir.file("plain"));
  } else if (p.what == "no_setting") {
    config->set("dataDirectory", "");
  } else if (p.what == "a_link_of_another_user") {
    // The link's target is a good directory: the link's owner could point
    // it anywhere.
    ASSERT_EQ(0, mkdir(dir.file("target").c_str(), 0700));
    dir.write("target/VOD", std::string("x"));
    ASSERT_EQ(0, symlink(dir.file("target").c_str(), recording.c_str()));
    if (lchown(recording.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "the test gives a link to another user";
  } else if (p.what == "a_parent_of_another_user") {
    // Its owner could swap the directory for a link at any time.
    ASSERT_EQ(0, mkdir(dir.file("theirs").c_str(), 0755));
    recording = dir.file("theirs/rec");
    config->set("dataDirectory", recording);
    ASSERT_EQ(0, mkdir(recording.c_str(), 0700));
    dir.write("theirs/rec/VOD", std::string("x"));
    if (chown(dir.file("theirs").c_str(), 65534, 65534) != 0)
      GTEST_SKIP() << "the test gives a directory to another user";
  } else {
    ASSERT_EQ(0, mkdir(recording.c_str(), 0700));
    dir.write("rec/VOD", std::string("x"));
    if (p.what == "others_may_write") {
      ASSERT_EQ(0, chmod(recording.c_str(), 01777));
    } else if (p.what == "group_may_write") {
      ASSERT_EQ(0, chmod(recording.c_str(), 0770));
    } else if (chown(recording.c_str(), 65534, 65534) != 0) {
      GTEST_SKIP() << "the test gives a directory to another user";
    }
  }
  ASSERT_TRUE(service.Ok("item SVC.NET.VOD raw=01"));
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Logged(3, p.logged));
  EXPECT_EQ("", c->dataDirectory());
  ASSERT_NE(Next(SourceTableMessage::messageType).message, nullptr);
  Subscribe(c, 7, 70, "SVC.NET.VOD");
  ASSERT_NE(NextItem(), nullptr);
  Barrier();
  EXPECT_TRUE(Logged(3, "processSourceTable(): data directory not exist for recording."));
  EXPECT_TRUE(Logged(3, "processItemSubscriptionRequest(): data directory not exist for recording."));
  EXPECT_TRUE(Logged(3, "processItemCallback(): data directory not exist for recording."));
  if (p.what == "a_plain_file") {
    EXPECT_EQ("x", Text(ReadFile(dir.file("plain"))));
  } else if (p.what != "no_setting") {
    EXPECT_EQ("x", Text(Recorded("VOD")));
    EXPECT_FALSE(Exists(recording + "/sourcetable"));
  }
}

const std::string kNotMade = "Quor3RecorderConnection(): unable to create data directory for recording.";
INSTANTIATE_TEST_SUITE_P(
    Directory, RecorderWithoutDirectory,
    ::testing::Values(NoDirectory{"a_plain_file", kNotMade}, NoDirectory{"others_may_write", kNotMade},
                      NoDirectory{"group_may_write", kNotMade}, NoDirectory{"another_owner", kNotMade},
                      NoDirectory{"a_link_of_another_user", kNotMade}, NoDirectory{"a_parent_of_another_user", kNotMade},
                      NoDirectory{"no_setting",
                                  "Quor3RecorderConnection(): unable to get data directory info for recorder/playback."}),
    [](const ::testing::TestParamInfo<NoDirectory>& i) { return i.param.what; });

// The directory is opened once, when it is checked: whatever is put at its
// path afterwards, a link to another directory included, is not written.
TEST_F(Recorder, ADirectorySwappedAfterTheCheckIsNotFollowed) {
  ASSERT_TRUE(service.Ok("item SVC.NET.VOD raw=01"));
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(Next(SourceTableMessage::messageType).message, nullptr);
  Barrier();
  ASSERT_EQ(0, mkdir(dir.file("elsewhere").c_str(), 0700));
  dir.write("elsewhere/VOD", std::string("x"));
  ASSERT_EQ(0, rename(recording.c_str(), dir.file("checked").c_str()));
  ASSERT_EQ(0, symlink(dir.file("elsewhere").c_str(), recording.c_str()));
  Subscribe(c, 7, 70, "SVC.NET.VOD");
  ItemSubscriptionResponseMessage* image = NextItem();
  ASSERT_NE(image, nullptr);
  Barrier();
  EXPECT_EQ(std::vector<std::string>{"VOD"}, Files(dir.file("elsewhere")));
  EXPECT_EQ("x", Text(ReadFile(dir.file("elsewhere/VOD"))));
  const Bytes record = ReadFile(dir.file("checked/VOD"));
  ASSERT_GE(record.size(), 8u);
  EXPECT_EQ(Wire(image), Bytes(record.begin() + 8, record.end()));
  EXPECT_EQ((std::vector<std::string>{"VOD", "sourcetable"}), Files(dir.file("checked")));
}

// The dictionary files go where the connection's other files are: into the
// directory it opened, even after the directory was moved; nothing is made
// at the old path.
TEST_F(Recorder, ADirectoryMovedWhileRecordingKeepsEveryFileTogether) {
  ASSERT_TRUE(service.Ok("item SVC.NET.VOD raw=01"));
  ASSERT_TRUE(service.Ok("dict 1 data 0102"));
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(Next(SourceTableMessage::messageType).message, nullptr);
  Subscribe(c, 7, 70, "SVC.NET.VOD");
  ASSERT_NE(NextItem(), nullptr);
  Barrier();
  ASSERT_EQ(0, rename(recording.c_str(), dir.file("moved").c_str()));
  Send<DataDictionaryRequestMessage>(c, &Quor3LiveConnection::processDataDictionaryRequest,
                                     [](DataDictionaryRequestMessage* m) {
                                       m->requestHandle = 9;
                                       m->closureHandle = 90;
                                       m->dictType = 1;
                                       m->timeout = 5;
                                     });
  ASSERT_NE(Next(DataDictionaryResponseMessage::messageType).message, nullptr);
  Barrier();
  EXPECT_EQ((std::vector<std::string>{"VOD", "datadict_kform", "sourcetable"}), Files(dir.file("moved")));
  EXPECT_FALSE(Exists(recording));
  EXPECT_EQ(Hex(DictionaryRecord(9, 90, "0102")), Hex(ReadFile(dir.file("moved/datadict_kform"))));
}

// A write that fails after a good open (a full disk: a file size limit
// here) is logged like a failed open, and leaves no part of what did not
// fit; Java is not affected.
TEST_F(Recorder, FailedWritesAreLogged) {
  ASSERT_TRUE(service.Ok("item SVC.NET.VOD raw=01"));
  Quor3RecorderConnection* c = nullptr;
  {
    FileSizeLimit full(8);
    c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(Next(SourceTableMessage::messageType).message, nullptr);
    Subscribe(c, 7, 70, "SVC.NET.VOD");
    ASSERT_NE(NextItem(), nullptr);
    Barrier();
  }
  EXPECT_TRUE(Logged(3, "processSourceTable(): unable to write source table file for recording. srcTableDir = " +
                            recording + "/sourcetable."));
  EXPECT_TRUE(Logged(3, "processItemCallback(): unable to write data file for recording."));
  EXPECT_FALSE(Logged(3, "processItemSubscriptionRequest(): unable")) << "emptying writes nothing";
  EXPECT_EQ(std::vector<std::string>{"VOD"}, Files(recording));
  EXPECT_TRUE(Recorded("VOD").empty());
}

// A FIFO at an item's name, read or not, is refused as it is opened: the
// bus thread never waits on it, nothing is written into it, the other
// items are recorded and the connection shuts down.
class RecorderFifo : public Recorder, public ::testing::WithParamInterface<bool> {
 protected:
  // Outlives the shut-down too: were the bus thread to wait on the FIFO, a
  // reader opened late frees it, so that the test ends (and fails).
  std::unique_ptr<FifoWatchdog> watchdog;
};

TEST_P(RecorderFifo, IsAnOpenFailureAndTheOtherItemsAreRecorded) {
  const bool read = GetParam();
  ASSERT_EQ(0, mkdir(recording.c_str(), 0700));
  const std::string fifo = recording + "/VOD";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const int reader = read ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
  ASSERT_EQ(read, reader >= 0);
  watchdog = std::make_unique<FifoWatchdog>(fifo, 30);
  ASSERT_TRUE(service.Ok("item SVC.NET.VOD raw=01"));
  ASSERT_TRUE(service.Ok("item SVC.NET.IBM raw=02"));
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  Subscribe(c, 7, 70, "SVC.NET.VOD");
  Subscribe(c, 8, 80, "SVC.NET.IBM");
  ItemSubscriptionResponseMessage* first = NextItem();
  ItemSubscriptionResponseMessage* second = NextItem();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  Barrier();
  OnLoop([this] { connections.clear(); });
  EXPECT_FALSE(watchdog->freed()) << "the bus thread waited on the FIFO";
  EXPECT_TRUE(Logged(3, "processItemSubscriptionRequest(): unable to open or create the data file for recording."));
  EXPECT_TRUE(Logged(3, "processItemCallback(): unable to open data file for recording."));
  const ItemSubscriptionResponseMessage* ibm = first->requestHandle == 8 ? first : second;
  const Bytes record = Recorded("IBM");
  ASSERT_GE(record.size(), 8u);
  EXPECT_EQ(Wire(ibm), Bytes(record.begin() + 8, record.end()));
  if (reader >= 0) {
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
    close(reader);
  }
  struct stat st;
  ASSERT_EQ(0, lstat(fifo.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Items, RecorderFifo, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "read" : "unread"; });

// A playback adapter over the directory replays the same response bodies
// with the handles of its own requests.
TEST_F(Recorder, PlaybackReplaysTheRecording) {
  ASSERT_TRUE(service.Ok("item SVC.NET.VOD raw=0a0b"));
  ScriptTicks({0, 20, 60, 90});
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(Next(SourceTableMessage::messageType).message, nullptr);
  Subscribe(c, 7, 70, "SVC.NET.VOD");
  std::vector<ItemSubscriptionResponseMessage*> recorded{NextItem()};
  ASSERT_NE(recorded[0], nullptr);
  for (const char* data : {"01", "0203"}) {
    ASSERT_TRUE(service.Ok(std::string("update SVC.NET.VOD raw=") + data));
    recorded.push_back(NextItem());
    ASSERT_NE(recorded.back(), nullptr);
  }
  OnLoop([this] { connections.clear(); });

  config->set("srcTableRefreshInterval", "0");
  OnLoop([this] {
    std::string name = "pb";
    playback = new Quor3PlaybackConnection(name, *adapter);
    auto* request = create<ConnectionRequestMessage>();
    request->requestHandle = 51;
    request->closureHandle = 52;
    playback->connect(request);
    Message::destroy(request);
  });
  SourceTableMessage* table = Next(SourceTableMessage::messageType).as<SourceTableMessage>();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(7, table->publisherId);
  ASSERT_EQ(1u, ReadTable(table->data).size());
  EXPECT_EQ("SVC", ReadTable(table->data)[0].first);
  OnLoop([this] {
    auto* m = create<ItemSubscriptionRequestMessage>();
    m->connectionHandle = 51;
    m->requestHandle = 61;
    m->closureHandle = 62;
    m->subject = "SVC.NET.VOD";
    playback->processItemSubscriptionRequest(m);
    Message::destroy(m);
  });
  // The first record once, then the rest looping.
  for (size_t i : {0, 1, 2, 1, 2}) {
    ItemSubscriptionResponseMessage* r = NextItem();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(51, r->connectionHandle);
    EXPECT_EQ(61, r->requestHandle);
    EXPECT_EQ(62, r->closureHandle);
    ItemSubscriptionResponseMessage* expected = recorded[i];
    r->connectionHandle = expected->connectionHandle;
    r->requestHandle = expected->requestHandle;
    r->closureHandle = expected->closureHandle;
    EXPECT_EQ(Hex(Wire(expected)), Hex(Wire(r))) << "record " << i;
  }
}

// ---- dictionaries

// A dictionary file as Java received the answer: the length, then the
// response (type 106) with the recording connection's handles.
Bytes DictionaryRecord(int32_t request, int32_t closure, const std::string& hex) {
  const Bytes data = msgtest::Hex(hex.c_str());
  msgtest::ByteWriter part;
  part.head(106, 41, request, closure).i(static_cast<int32_t>(data.size())).raw(data);
  msgtest::ByteWriter w;
  w.i(static_cast<int32_t>(part.bytes.size())).raw(part.bytes);
  return w.bytes;
}

struct Ask {
  int dictType;
  bool useQuor3Protocol;
  const char* file;
  const char* served;  // what quor3d answers on the subject of the type
};

// Every type is fetched by bus request-reply, whatever the request says of
// the protocol: type 1 on the KForm subject, the others on the Pelkline
// one. Type 2 fills the Pelkline file, every other type the KForm file; each
// answer replaces the file of its kind.
TEST_F(Recorder, EachDictionaryKindHasItsFileFetchedByRequestReply) {
  ASSERT_TRUE(service.Ok("dict 1 data 0102"));
  ASSERT_TRUE(service.Ok("dict 4 data 0a0b0c"));
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  const std::vector<Ask> asks{{2, true, "datadict_pelk", "0a0b0c"},
                              {1, true, "datadict_kform", "0102"},
                              {7, false, "datadict_kform", "0a0b0c"},
                              {2, false, "datadict_pelk", "0a0b0c"}};
  int handle = 30;
  for (const Ask& a : asks) {
    ++handle;
    Send<DataDictionaryRequestMessage>(c, &Quor3LiveConnection::processDataDictionaryRequest,
                                       [&](DataDictionaryRequestMessage* m) {
                                         m->requestHandle = handle;
                                         m->closureHandle = handle * 10;
                                         m->dictType = a.dictType;
                                         m->timeout = 5;
                                         m->useQuor3Protocol = a.useQuor3Protocol;
                                       });
    auto* answer = Next(DataDictionaryResponseMessage::messageType).as<DataDictionaryResponseMessage>();
    ASSERT_NE(answer, nullptr) << "type " << a.dictType;
    Barrier();
    EXPECT_EQ(handle, answer->requestHandle);
    EXPECT_EQ(a.served, Hex(BytesOf(answer->data))) << "type " << a.dictType;
    EXPECT_EQ(Hex(DictionaryRecord(handle, handle * 10, a.served)), Hex(Recorded(a.file))) << "type " << a.dictType;
  }
  EXPECT_TRUE(Logged(0, "processDataDictionaryRequest()"));
  EXPECT_TRUE(Logged(0, "processDictionary(), type = 2, size = 3"));
  int asked = 0;
  for (const std::string& l : service.Control("log")) asked += l.find(" dict ") != std::string::npos;
  EXPECT_EQ(4, asked);
}

// A request through the service table would be listed with the protocol
// requests: the recorder's are all bus requests, and a connection deleted
// with one in flight leaves nothing to call later.
TEST_F(Recorder, DictionaryRequestsInFlightAreBusRequestsEndedWithTheConnection) {
  ASSERT_TRUE(service.Ok("dict 4 withhold"));
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  Send<DataDictionaryRequestMessage>(c, &Quor3LiveConnection::processDataDictionaryRequest,
                                     [](DataDictionaryRequestMessage* m) {
                                       m->requestHandle = 9;
                                       m->dictType = 2;
                                       m->timeout = 60;
                                       m->useQuor3Protocol = true;
                                     });
  size_t bus = 0, protocol = 0;
  OnLoop([&] {
    bus = c->dictionaryRequests().busClients.size();
    protocol = c->dictionaryRequests().protocolClients.size();
  });
  EXPECT_EQ(1u, bus);
  EXPECT_EQ(0u, protocol);
  OnLoop([this] { connections.clear(); });
  for (const Got& g : TakeFor(200)) {
    EXPECT_NE(DataDictionaryResponseMessage::messageType, g.type());
    EXPECT_NE(RequestNakMessage::messageType, g.type());
  }
  EXPECT_FALSE(Exists(recording + "/datadict_pelk"));
}

struct DictionaryFailure {
  const char* what;
  std::string logged;  // the error; the answer still goes to Java
};
void PrintTo(const DictionaryFailure& d, std::ostream* os) { *os << d.what; }

class RecorderDictionaryFailures : public Recorder, public ::testing::WithParamInterface<DictionaryFailure> {};

TEST_P(RecorderDictionaryFailures, AreLoggedAndJavaStillGetsTheAnswer) {
  const std::string what = GetParam().what;
  ASSERT_TRUE(service.Ok("dict 4 data 0a0b0c"));
  // A connection without a directory leaves the client to read the setting
  // again for every answer.
  if (what == "no_setting") config->set("dataDirectory", "");
  if (what == "a_plain_file") {
    dir.write("plain", std::string("x"));
    config->set("dataDirectory", dir.file("plain"));
  }
  Quor3RecorderConnection* c = Connected();
  ASSERT_NE(c, nullptr);
  // A FIFO that is read: writing into it would not wait.
  int reader = -1;
  if (what == "not_a_file") {
    ASSERT_EQ(0, mkfifo((recording + "/datadict_pelk").c_str(), 0600));
    reader = open((recording + "/datadict_pelk").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
  }
  if (what == "failed_write") dir.write("rec/datadict_pelk", std::string("old"));
  // The service list comes on its own after the connection, and its file
  // with it: the listing is taken once it has been recorded.
  ASSERT_NE(Next(SourceTableMessage::messageType).message, nullptr);
  Barrier();
  const std::vector<std::string> before = Files(recording);
  {
    // The answer does not fit on the disk: the old file stays whole.
    FileSizeLimit limit(what == "failed_write" ? 8 : RLIM_INFINITY);
    Send<DataDictionaryRequestMessage>(c, &Quor3LiveConnection::processDataDictionaryRequest,
                                       [](DataDictionaryRequestMessage* m) {
                                         m->requestHandle = 9;
                                         m->dictType = 2;
                                         m->timeout = 5;
                                       });
    ASSERT_NE(Next(DataDictionaryResponseMessage::messageType).message, nullptr);
    Barrier();
  }
  std::string logged = GetParam().logged;
  if (what == "failed_write" || what == "not_a_file") logged += recording + "/datadict_pelk.";
  EXPECT_TRUE(Logged(3, logged)) << logged;
  EXPECT_EQ(before, Files(recording)) << "no file made or left";
  if (what == "failed_write") EXPECT_EQ("old", Text(Recorded("datadict_pelk")));
  if (reader >= 0) {
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
    close(reader);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dictionary, RecorderDictionaryFailures,
    ::testing::Values(
        DictionaryFailure{"no_setting", "processDictionary(): unable to get data directory info for recording."},
        DictionaryFailure{"a_plain_file", "processDictionary(): unable to create data directory for recording."},
        DictionaryFailure{"not_a_file",
                          "processDictionary(): unable to open file for recording data dictionary. dictDir = "},
        DictionaryFailure{"failed_write",
                          "processDictionary(): unable to write file for recording data dictionary. dictDir = "}),
    [](const ::testing::TestParamInfo<DictionaryFailure>& i) { return std::string(i.param.what); });

}  // namespace
