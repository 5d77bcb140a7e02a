// The live connection's service lists and data-quality events, handed in
// directly on its event-loop thread: which table goes to Java, and which
// service status follows from feed and publisher events.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "adapter/Quor3LiveConnection.h"
#include "adapter/Quor3SourceTable.h"
#include "adapter/tests/loop_fixture.h"
#include "adapter/tests/param_name.h"
#include "jni_layer/RecyclablePool.h"
#include "mox/quor3/MoxQuor3.h"
#include "msg/MoxMsg.h"
#include "support/tests/hex_text.h"

using namespace quor3jni;
using namespace playbacktest;

namespace {

using testbytes::Hex;

struct Service {
  std::string name;
  std::string state;  // "" for no "STATE"
};

// PackSize() gives the size of the buffer that Pack() then fills. A failed pack is reported as a
// test failure, but the buffer is still returned.
std::vector<unsigned char> Pack(MoxMsg& m) {
  std::vector<unsigned char> out(m.PackSize(nullptr));
  EXPECT_EQ(m.Pack(nullptr, out.data()).code, 0);
  return out;
}

// A packed service list; a service named "=NAME" is a STRING field instead
// of a nested message.
std::vector<unsigned char> Table(const std::vector<Service>& services) {
  MoxMsg table;
  for (const Service& s : services) {
    // The mark is not part of the name: "=X" becomes the text field "X". It lets a case put fields
    // into the list that are not services.
    if (s.name[0] == '=') {
      table.Append(s.name.c_str() + 1, "not a service");
      continue;
    }
    MoxMsg nested;
    nested.Append("TYPE", "QUOR3");
    // An empty state leaves the field out altogether instead of storing "", which is what the
    // "without state counts as up" case needs.
    if (!s.state.empty()) nested.Append("STATE", s.state.c_str());
    nested.Append("INFRASTRUCTURE", "ZUB");
    table.Append(s.name.c_str(), &nested);
  }
  return Pack(table);
}

// "NAME=STATE" per field of a packed list ("NAME:text" for a text field),
// or "<bad>".
std::string Describe(const std::vector<unsigned char>& bytes) {
  // UnPack() is handed writable bytes, so it works on a copy and the caller's list stays as it
  // was. An empty list is "<bad>" without being unpacked.
  std::vector<unsigned char> copy = bytes;
  MoxMsg m;
  if (copy.empty() || m.UnPack(copy.data(), static_cast<uint32_t>(copy.size())).code != 0) return "<bad>";
  std::string out;
  MoxField f;
  // Fields are described in the order they stand in the list, so a comparison with an expected
  // string also checks that a rewrite keeps that order.
  for (MoxErr e = f.First(&m); e.code == 0; e = f.Next()) {
    if (!out.empty()) out += " ";
    out += f.Name();
    // The value of such a field is read as a C string, which holds for the text fields Table()
    // makes but would not for a numeric one.
    if (f.Type() != MOXMSG_MESSAGE) {
      out += ":" + std::string(static_cast<const char*>(f.Value()));
      continue;
    }
    MoxField state;
    out += "=" + (f.Message()->Get("STATE", state).code == 0 ? std::string(static_cast<const char*>(state.Value()))
                                                              : std::string("-"));
  }
  return out;
}

// Holds one live connection, which is created on the loop thread and is handed its lists and
// events there through OnLoop(). What publishers listed stays with that connection, so within a
// test the order of the Offer() calls decides the outcome.
class ServiceTables : public ConnectionLoop {
 protected:
  void SetUp() override {
    ConnectionLoop::SetUp();
    OnLoop([this] {
      std::string name = "tables";
      connection.reset(new Quor3LiveConnection(name, *adapter));
    });
  }
  void DestroyConnections() override { connection.reset(); }

  // The table Java receives for this list.
  std::vector<unsigned char> Offer(int publisher, const std::vector<unsigned char>& bytes, int size = -1) {
    // Exactly `size` bytes of our own, so that a read past them shows.
    const size_t n = size < 0 ? bytes.size() : static_cast<size_t>(size);
    // A size of 0 hands the connection a null pointer, as in the "no data" and "empty list" cases.
    // A given size must not exceed bytes.size(), or the copy below would read past the list.
    std::unique_ptr<unsigned char[]> exact(n == 0 ? nullptr : new unsigned char[n]);
    if (n != 0) std::copy(bytes.begin(), bytes.begin() + static_cast<long>(n), exact.get());
    OnLoop([&] { connection->processSourceTable(publisher, exact.get(), static_cast<int>(n)); });
    std::vector<Got> fresh = Take(1);
    EXPECT_EQ(fresh.size(), 1u);
    // Without a message there is nothing to index, so the failure is already recorded above and
    // the caller gets an empty list.
    if (fresh.empty()) return {};
    auto* t = fresh[0].as<SourceTableMessage>();
    EXPECT_EQ(t->type, SourceTableMessage::messageType);
    EXPECT_EQ(t->publisherId, publisher);
    // Copied out because the received messages go away with fresh when this call returns.
    return std::vector<unsigned char>(t->data.c_buf(), t->data.c_buf() + t->data.size());
  }

  std::unique_ptr<Quor3LiveConnection> connection;
};

// One list from publisher 7, offered after publisher 3 has listed its services. With rewritten
// false, Java must get exactly the bytes offered and sent is not looked at.
struct TableCase {
  const char* what;
  std::vector<Service> fromThree;  // listed first by publisher 3
  std::vector<Service> fromSeven;
  int cut;                         // bytes of publisher 7's list offered: -1 all, -2 all but one
  bool rewritten;
  std::string sent;                // Describe() of what Java gets, when rewritten
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.what; }

class ServiceTableCases : public ServiceTables, public ::testing::WithParamInterface<TableCase> {};

// A service that publisher 7 lists as down goes to Java as "UP" when publisher 3 has it up. In
// "down here up there" this changes A, while B stays "Down" because publisher 3 does not list it.
TEST_P(ServiceTableCases, GoOutRewrittenOrAsReceived) {
  const TableCase& c = GetParam();
  if (!c.fromThree.empty()) Offer(3, Table(c.fromThree));
  const std::vector<unsigned char> listed = Table(c.fromSeven);
  // Turns cut into a byte count: -1 offers the whole list, -2 all but its last byte, and 30 just
  // the first 30 bytes.
  const size_t n = c.cut == -1 ? listed.size() : c.cut == -2 ? listed.size() - 1 : static_cast<size_t>(c.cut);
  const std::vector<unsigned char> sent = Offer(7, listed, static_cast<int>(n));
  // A rewritten list is compared by its fields, an untouched one byte for byte. The upper-case
  // "UP" tells a rewritten state from an "Up" that was received.
  if (c.rewritten) {
    EXPECT_EQ(Describe(sent), c.sent);
  } else {
    EXPECT_EQ(Hex(sent), Hex(std::vector<unsigned char>(listed.begin(), listed.begin() + static_cast<long>(n))));
  }
  // The size logged is the size offered, not that of the whole list, and the line is expected for
  // 0 bytes too.
  EXPECT_TRUE(logs->has(0, "ServiceCallback, size = " + std::to_string(n)));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ServiceTableCases,
    ::testing::Values(
        TableCase{"down here up there", {{"A", "Up"}}, {{"A", "Down"}, {"B", "Down"}}, -1, true, "A=UP B=Down"},
        TableCase{"down in any case", {{"a", "up"}}, {{"A", "DOWN"}}, -1, true, "A=UP"},
        TableCase{"without state counts as up", {{"A", ""}}, {{"A", "Down"}}, -1, true, "A=UP"},
        TableCase{"text fields pass through", {{"A", "Up"}}, {{"=X", ""}, {"A", "Down"}, {"=Y", ""}}, -1, true,
                  "X:not a service A=UP Y:not a service"},
        TableCase{"down everywhere", {{"A", "Down"}}, {{"A", "Down"}}, -1, false, ""},
        TableCase{"nobody else lists it", {{"B", "Up"}}, {{"A", "Down"}}, -1, false, ""},
        TableCase{"up here", {{"A", "Up"}}, {{"A", "Up"}}, -1, false, ""},
        TableCase{"no data", {{"A", "Up"}}, {{"A", "Down"}}, 0, false, ""},
        // Read within its size only: the list as received.
        TableCase{"cut short", {{"A", "Up"}}, {{"A", "Down"}, {"B", "Up"}}, 30, false, ""},
        TableCase{"one byte short", {{"A", "Up"}}, {{"A", "Down"}}, -2, false, ""}),
    adaptertest::WhatName());

TEST_F(ServiceTables, BytesThatAreNoMessageGoOutAsReceived) {
  const std::vector<unsigned char> junk = {0xce, 0x13, 0xaa, 0x1f, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02};
  EXPECT_EQ(Hex(Offer(7, junk)), Hex(junk));
}

// Publisher 7's own earlier entry is replaced, not added again, and another
// publisher's later "Up" rewrites publisher 7's next list.
TEST_F(ServiceTables, StatesFollowTheLatestListOfEachPublisher) {
  // No other publisher lists A yet, so there is no "Up" to rewrite it with.
  EXPECT_EQ(Describe(Offer(7, Table({{"A", "Down"}}))), "A=Down");
  EXPECT_TRUE(connection->isAllParitionedServiceDown(3, "A"));
  Offer(3, Table({{"A", "Up"}}));
  // The publisher passed in is left out of the question. With A up at 3 and down at 7, asking for
  // 7 sees only the entry of 3 and gets false, while asking for 3 sees only that of 7 and gets
  // true. The lower-case "a" finds the same service.
  EXPECT_FALSE(connection->isAllParitionedServiceDown(7, "a"));
  EXPECT_TRUE(connection->isAllParitionedServiceDown(3, "A"));
  EXPECT_EQ(Describe(Offer(7, Table({{"A", "Down"}}))), "A=UP");
  // Publisher 3 takes back its "Up", so the same list from publisher 7 now goes out unchanged.
  Offer(3, Table({{"A", "Down"}}));
  EXPECT_EQ(Describe(Offer(7, Table({{"A", "Down"}}))), "A=Down");
}

// ---- data-quality events

class FakeEvent : public MoxQuor3SubUpdate {
 public:
  // Keeps the subject pointer without copying the text, so the string must outlive the event. A
  // null subject is allowed and is used by the "no subject" case.
  FakeEvent(_status_code status, const char* subject, uint32_t zub) : _status(status), _subject(subject), _zub(zub) {}
  _status_code MsgStatus() override { return _status; }
  const char* Subject() override { return _subject; }
  uint32_t ZubId() override { return _zub; }

 private:
  _status_code _status;
  const char* _subject;
  uint32_t _zub;
};

const std::string kLong64(64, 'L');
// The first token has 70 characters. Cut to 64 it equals kLong64, the name publisher 7 lists, so
// the event finds that service only if the name is cut at exactly that length.
const std::string kLongSubject = std::string(70, 'L') + ".x";

struct EventCase {
  const char* what;
  _status_code status;
  const char* subject;
  uint32_t zub;
  std::vector<std::string> statuses;  // "<status> <name>" in order
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.what; }

class DataQualityEvents : public ServiceTables, public ::testing::WithParamInterface<EventCase> {};

// S starts down at both publishers, T is up at publisher 7 alone, and the long name is down there.
// Status 1 reports up and 2 down, once for each entry that changes: a feed up of S gives "1 S"
// twice, while publisher 7 going down gives just "2 T", its other two entries being down already.
TEST_P(DataQualityEvents, ReportServiceStatus) {
  const EventCase& c = GetParam();
  Offer(3, Table({{"S", "Down"}}));
  Offer(7, Table({{"S", "Down"}, {"T", "Up"}, {kLong64, "Down"}}));
  // got also holds what was received earlier, the two tables included, so only messages from this
  // index on belong to the event.
  const size_t mark = got.size();
  OnLoop([&] {
    FakeEvent e(c.status, c.subject, c.zub);
    // Goes through the static callback, which receives the connection as its untyped second
    // argument. The other tests call processDQACallback() directly.
    Quor3LiveConnection::QUOR3_DQACallback(&e, connection.get());
  });
  // Waits for a span of time instead of a number of messages, since many cases expect none and a
  // surplus message must show up as well.
  TakeFor(50);
  std::vector<std::string> statuses;
  for (size_t i = mark; i < got.size(); ++i) {
    // Checked before the cast below, and it stops the test if an event makes anything but a
    // service status go out.
    ASSERT_EQ(got[i].type(), ServiceStatusMessage::messageType);
    statuses.push_back(std::to_string(got[i].as<ServiceStatusMessage>()->status) + " " +
                       std::string(got[i].as<ServiceStatusMessage>()->serviceName));
  }
  EXPECT_EQ(statuses, c.statuses);
}

// Names match in any case but are reported as the subject spells them: "s.x" finds S and gives "1
// s". Feed events go by the subject's first token, publisher events by the id, so publisher 7 is
// found although the subject names no service.
INSTANTIATE_TEST_SUITE_P(
    Events, DataQualityEvents,
    ::testing::Values(
        EventCase{"feed up at both", STATUS_FEED_UP, "S.x", 0, {"1 S", "1 S"}},
        EventCase{"leading dots skipped", STATUS_FEED_UP, "..S.x", 0, {"1 S", "1 S"}},
        EventCase{"name as the subject has it", STATUS_FEED_UP, "s.x", 0, {"1 s", "1 s"}},
        EventCase{"feed down already down", STATUS_FEED_DOWN, "S.x", 0, {}},
        EventCase{"feed down", STATUS_FEED_DOWN, "T.x", 0, {"2 T"}},
        EventCase{"first 64 characters", STATUS_FEED_UP, kLongSubject.c_str(), 0, {"1 " + kLong64}},
        EventCase{"no subject", STATUS_FEED_UP, nullptr, 0, {}},
        EventCase{"no token", STATUS_FEED_UP, "...", 0, {}},
        EventCase{"unknown service", STATUS_FEED_UP, "U.x", 0, {}},
        EventCase{"publisher down", STATUS_ZUB_DOWN, "_QUOR.DQA.ZUB.HB", 7, {"2 T"}},
        EventCase{"publisher down with patterns", STATUS_VGM_DOWN, "_QUOR.DQA.ZUB.HB", 7, {"2 T"}},
        EventCase{"publisher 0", STATUS_ZUB_DOWN, "_QUOR.DQA.ZUB.HB", 0, {}},
        EventCase{"unknown publisher", STATUS_ZUB_UP, "_QUOR.DQA.ZUB.HB", 9, {}},
        EventCase{"publisher up asks for the list", STATUS_ZUB_UP, "_QUOR.DQA.ZUB.HB", 7, {}},
        EventCase{"other status", STATUS_DATA_SUSPECT, "S.x", 7, {}}),
    adaptertest::WhatName());

// Publisher 3 still lists S up: its entry at publisher 7 goes down quietly.
TEST_F(ServiceTables, APublisherDownLeavesWhatAnotherListsUp) {
  Offer(3, Table({{"S", "Up"}}));
  Offer(7, Table({{"S", "Up"}, {"T", "Up"}}));
  OnLoop([&] {
    FakeEvent e(STATUS_ZUB_DOWN, "_QUOR.DQA.ZUB.HB", 7);
    connection->processDQACallback(&e);
  });
  std::vector<Got> fresh = TakeFor(50);
  // Both services go down at publisher 7, but only T is told, as nobody else lists it. Stops here
  // on any other count, because the next line reads the first message.
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(std::string(fresh[0].as<ServiceStatusMessage>()->serviceName), "T");
  // Asking for publisher 3 leaves its own "Up" out, so true here shows that the entry at publisher
  // 7 did go down.
  EXPECT_TRUE(connection->isAllParitionedServiceDown(3, "S"));
}

}  // namespace

namespace {

// A publisher's list is its whole list: what it leaves out, or a list of
// nothing, no longer counts for it; a list that does not unpack leaves its
// last one.
struct LaterListCase {
  const char* what;
  std::vector<unsigned char> laterFromThree;  // after publisher 3 listed A and S up
  std::string sevenListsADown;                // Describe() of what Java gets
  std::vector<std::string> sevenDown;         // statuses when publisher 7 goes down
  std::vector<std::string> feedUpS;           // statuses on a feed up of S after that
};

void PrintTo(const LaterListCase& c, std::ostream* os) { *os << c.what; }

class LaterLists : public ServiceTables, public ::testing::WithParamInterface<LaterListCase> {};

// Each step builds on the one before. In "left out", publisher 3's second list holds only B, so A
// goes out "Down", publisher 7 going down leaves S up nowhere and gives "2 S", and the feed up
// then finds a single entry of S to raise. In "does not unpack", publisher 3 still has A and S up,
// so A is rewritten and S goes down at publisher 7 untold.
TEST_P(LaterLists, DecideWhatJavaIsTold) {
  const LaterListCase& c = GetParam();
  Offer(3, Table({{"A", "Up"}, {"S", "Up"}}));
  const std::vector<unsigned char> later = c.laterFromThree;
  Offer(3, later);
  EXPECT_EQ(Describe(Offer(7, Table({{"A", "Down"}, {"S", "Up"}}))), c.sevenListsADown);
  std::vector<std::string> statuses;
  // Sends one event and returns only the statuses that follow it, so that the two events below can
  // be checked apart.
  auto event = [&](_status_code status, const char* subject, uint32_t zub) {
    const size_t mark = got.size();
    OnLoop([&] {
      FakeEvent e(status, subject, zub);
      connection->processDQACallback(&e);
    });
    TakeFor(50);
    std::vector<std::string> out;
    for (size_t i = mark; i < got.size(); ++i)
      out.push_back(std::to_string(got[i].as<ServiceStatusMessage>()->status) + " " +
                    std::string(got[i].as<ServiceStatusMessage>()->serviceName));
    return out;
  };
  EXPECT_EQ(event(STATUS_ZUB_DOWN, "_QUOR.DQA.ZUB.HB", 7), c.sevenDown);
  // Needs the publisher down above, which set S down at publisher 7. In "listed down" the entry at
  // publisher 3 is down too, so two statuses are expected.
  EXPECT_EQ(event(STATUS_FEED_UP, "S.x", 0), c.feedUpS);
}

// The same bytes as in BytesThatAreNoMessageGoOutAsReceived: Java still gets them, but they must
// not touch the states kept for publisher 3.
const std::vector<unsigned char> kJunk = {0xce, 0x13, 0xaa, 0x1f, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02};

INSTANTIATE_TEST_SUITE_P(
    Lists, LaterLists,
    ::testing::Values(
        LaterListCase{"left out", Table({{"B", "Up"}}), "A=Down S=Up", {"2 S"}, {"1 S"}},
        LaterListCase{"empty list", {}, "A=Down S=Up", {"2 S"}, {"1 S"}},
        LaterListCase{"listed down", Table({{"A", "Down"}, {"S", "Down"}}), "A=Down S=Up", {"2 S"}, {"1 S", "1 S"}},
        LaterListCase{"does not unpack", kJunk, "A=UP S=Up", {}, {"1 S"}}),
    adaptertest::WhatName());

// Nobody lists the service any more: a feed up of it tells Java nothing.
TEST_F(ServiceTables, AFeedUpOfAServiceNobodyListsIsNotTold) {
  Offer(3, Table({{"S", "Down"}}));
  // Replaces the whole list of publisher 3 and so drops S. Were the old entry kept as down, the
  // feed up below would report "1 S".
  Offer(3, Table({{"T", "Up"}}));
  OnLoop([&] {
    FakeEvent e(STATUS_FEED_UP, "S.x", 0);
    connection->processDQACallback(&e);
  });
  EXPECT_TRUE(TakeFor(50).empty());
}

}  // namespace
