// The live path against ryxd and quor3d when peers and subscribers behave
// badly: a subscriber that leaves in the middle of a packet, subscriptions
// made while the daemon is away, items made whole after it, and what the bus
// may make the table hold.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "busclient/ryx_limits_int.h"
#include "live_table.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "support/tests/hex_text.h"

namespace {

using testbytes::Hex;

struct Receiver {
  MoxServiceTable* table = nullptr;
  MoxQuor3SubHandle* handle = nullptr;
  bool leaveOnUpdate = false;  // unsubscribes itself from inside its first update
  std::vector<std::string> subjects;
  std::vector<int> types;
};

void Receive(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  Receiver* r = static_cast<Receiver*>(h->ClosureData());
  r->subjects.push_back(u->Subject() ? u->Subject() : "");
  r->types.push_back(u->MsgType());
  if (r->leaveOnUpdate && u->MsgType() == MOX_MSG_UPDATE) {
    r->leaveOnUpdate = false;
    EXPECT_EQ(r->table->Unsubscribe(&r->handle).code, 0);
  }
}

// One broadcast packet: "M", then "D" with one opaque native message per
// subject.
std::string Broadcast(const std::vector<std::string>& subjects) {
  MoxMsg d, m;
  std::vector<MoxMsg> data(subjects.size());
  m.Append("M", uint16_t(0x5A89));
  for (size_t i = 0; i < subjects.size(); ++i) {
    data[i].Append("BID", 2.0 + double(i));
    d.Append(subjects[i].c_str(), MOXMSG_OPAQUE, data[i].PackSize(), data[i].Packed());
  }
  m.Append("D", &d);
  return Hex(std::string(m.Packed(), m.PackSize()));
}

class LivePath : public quor3test::LiveTableTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartPeers({"-service", "S"})); }
  void Table(char caching) {
    table_ = new MoxDummyEx(caching);
    ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  }
  void Sub(const char* subject, Receiver* r) {
    r->table = table_;
    ASSERT_EQ(table_->Subscribe(&r->handle, subject, Receive, r, 0).code, 0);
  }
  void Control(const std::string& line) { ASSERT_TRUE(service_.Ok(line)) << line; }
};

// --- a subscriber that leaves inside a packet of several subjects

class LeavingSubscriber : public LivePath,
                          public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(LeavingSubscriber, TheRestOfThePacketIsDeliveredWithoutTheFreedNode) {
  const char caching = static_cast<char>(std::get<0>(GetParam()));
  const bool wildcard = std::get<1>(GetParam());
  Control("item S.X.A BID:real=1");
  Control("item S.Y.A BID:real=1");
  Control("item S.B BID:real=1");
  ASSERT_NO_FATAL_FAILURE(Table(caching));
  Receiver leaving, other;
  ASSERT_NO_FATAL_FAILURE(Sub(wildcard ? "S..A" : "S.X.A", &leaving));
  ASSERT_NO_FATAL_FAILURE(Sub("S.B", &other));
  // The images first (a wildcard subscription asks for none).
  ASSERT_TRUE(RunUntil([&] {
    return leaving.subjects.size() >= (wildcard ? 0u : 1u) && !other.subjects.empty();
  }));
  Pump(100);
  const size_t before = leaving.subjects.size();
  leaving.leaveOnUpdate = true;

  // The first subject's only subscriber leaves and takes its node with it;
  // the packet goes on with the subjects after it.
  if (wildcard)
    Control("send S.X.A " + Broadcast({"S.X.A", "S.Y.A", "S.X.A"}));
  else
    Control("send S.X.A " + Broadcast({"S.X.A", "S.B", "S.X.A"}));
  ASSERT_TRUE(RunUntil([&] { return leaving.handle == nullptr; }, 5000));
  Pump(100);
  ASSERT_EQ(leaving.subjects.size(), before + 1) << "nothing after it left";
  EXPECT_EQ(leaving.subjects.back(), "S.X.A");
  if (!wildcard) {
    ASSERT_EQ(other.subjects.size(), 2u) << "the other subject of the packet still arrives";
    EXPECT_EQ(other.types.back(), MOX_MSG_UPDATE);
  }

  // The table goes on serving.
  Control("update S.B BID:real=9");
  ASSERT_TRUE(RunUntil([&] { return other.subjects.size() >= (wildcard ? 2u : 3u); }, 5000));
  EXPECT_EQ(other.subjects.back(), "S.B");
}

INSTANTIATE_TEST_SUITE_P(ExactAndWildcard, LeavingSubscriber,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Bool()));

// --- a subject renamed to a wildcard subject

// A broadcast rename of one subject to another.
std::string Rename(const char* from, const char* to) {
  MoxMsg d, m;
  m.Append("M", uint16_t(0x5A89));
  m.Append("T", static_cast<unsigned char>(MOX_MSG_RENAME));
  d.Append(from, to);
  m.Append("D", &d);
  return Hex(std::string(m.Packed(), m.PackSize()));
}

TEST_F(LivePath, ANodeRenamedToAWildcardSubjectCachesNoImageOfTheSubjectsItMatches) {
  Control("item S.A BID:real=1");
  ASSERT_NO_FATAL_FAILURE(Table(1));
  Receiver r;
  ASSERT_NO_FATAL_FAILURE(Sub("S.A", &r));
  ASSERT_TRUE(RunUntil([&] { return !r.types.empty(); })) << "the image";
  Control("send S.A " + Rename("S.A", "S."));
  ASSERT_TRUE(RunUntil([&] { return r.types.back() == MOX_MSG_RENAME; }));
  Pump(100);
  MoxCache* cache = table_->impl->cache;
  const uint32_t items = cache->ItemCount();
  const uint64_t bytes = cache->BytesAccounted();

  // Images of 4000 new subjects reach the renamed subscriber, and the cache
  // keeps none of them.
  const size_t before = r.subjects.size();
  for (int packet = 0; packet < 2; ++packet) {
    MoxMsg d, m;
    m.Append("M", uint16_t(0x5A89));
    m.Append("I", static_cast<unsigned char>(2));
    for (int i = 0; i < 2000; ++i) {
      MoxMsg data;
      data.Append("BID", double(i));
      const std::string subject = "S.N" + std::to_string(packet * 2000 + i);
      d.Append(subject.c_str(), MOXMSG_OPAQUE, data.PackSize(), data.Packed());
    }
    m.Append("D", &d);
    Control("send S.X " + Hex(std::string(m.Packed(), m.PackSize())));
  }
  ASSERT_TRUE(RunUntil([&] { return r.subjects.size() >= before + 4000; }));
  EXPECT_EQ(cache->ItemCount(), items);
  EXPECT_EQ(cache->BytesAccounted(), bytes);

  // One of those subjects subscribes as a fresh subject.
  Receiver fresh;
  ASSERT_NO_FATAL_FAILURE(Sub("S.N7", &fresh));
  EXPECT_EQ(cache->ItemCount(), items + 1);
}

}  // namespace

// --- a subscription made while the daemon is away

namespace {

struct ShortPauses {
  // Short pauses between tries; the table's rounds of tries come after
  // quor3d's, so that the service listens again before the requests come.
  explicit ShortPauses(int32_t roundMs) {
    _ryx_Limits l = *_ryx_GetLimits();
    l.retryPauseMs = 20;
    l.reconnectMs = roundMs;
    _ryx_SetLimits(&l);
  }
  ~ShortPauses() { _ryx_SetLimits(nullptr); }
};

int CountHook(ryx_Session, ryxmb*, void* counter, ryx_Hook) {
  ++*static_cast<int*>(counter);
  return 0;
}

class Outage : public LivePath, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartPeers({"-service", "S", "-reconnect", "20"}));
  }
  // A second between the table's rounds leaves quor3d (20 ms rounds) room to
  // listen again first even on a loaded machine.
  ShortPauses pauses_{1000};
};

TEST_P(Outage, ASubscriptionMadeWhileTheDaemonIsAwayIsRequestedOnItsReturn) {
  Control("item S.A BID:real=1");
  Control("item S.B BID:real=1");
  ASSERT_NO_FATAL_FAILURE(Table(static_cast<char>(GetParam())));
  Receiver before, during;
  ASSERT_NO_FATAL_FAILURE(Sub("S.B", &before));
  ASSERT_TRUE(RunUntil([&] { return !before.subjects.empty(); }));
  int lost = 0, back = 0;
  ryx_Hook h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(ryx_AddDaemonDisconnectHook(bus_, &h1, CountHook, &lost), 0);
  ASSERT_EQ(ryx_AddDaemonReconnectHook(bus_, &h2, CountHook, &back), 0);

  const int port = ryxd_.port();
  ryxd_.Stop(true);
  ASSERT_TRUE(RunUntil([&] { return lost == 1; }, 5000));
  testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(Sub("S.A", &during));
  Pump(100);  // the request is flushed and finds the bus away
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("QUOR3: Error on Subscribe"), std::string::npos) << printed;

  ASSERT_TRUE(ryxd_.Start({}, port));
  ASSERT_TRUE(RunUntil([&] { return back == 1; }, 10000));
  // Left to the review pass, the request would wait up to a whole review
  // period: judged against half of it.
  ASSERT_TRUE(RunUntil([&] { return !during.types.empty(); },
                       _MoxServiceTable::kReviewPeriodMs / 2))
      << "no image";
  EXPECT_EQ(during.types[0], MOX_MSG_INITIAL);
  EXPECT_EQ(during.subjects[0], "S.A");
  // It was requested once, after the return.
  size_t asked = 0;
  for (const std::string& l : Logged("sub")) asked += l.find("S.A=0") != std::string::npos;
  EXPECT_EQ(asked, 1u);
}

INSTANTIATE_TEST_SUITE_P(CachingAndNot, Outage, ::testing::Values(0, 1));

// --- items made whole again after the bus comes back

// What one subscriber heard: each delivery's type and status, and the BID
// it carried (NaN without one).
struct Heard {
  std::vector<int> types, statuses;
  std::vector<double> bids;
  size_t Count(int type, int status) const {
    size_t n = 0;
    for (size_t i = 0; i < types.size(); ++i) n += types[i] == type && statuses[i] == status;
    return n;
  }
  // The last BID heard, NaN before any.
  double Last() const {
    for (size_t i = bids.size(); i-- > 0;)
      if (bids[i] == bids[i]) return bids[i];
    return std::nan("");
  }
};

void Hear(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  Heard* r = static_cast<Heard*>(h->ClosureData());
  r->types.push_back(u->MsgType());
  r->statuses.push_back(u->MsgStatus());
  double bid = std::nan("");
  MoxMsg m;
  MoxField f;
  if (u->UpdateData() && u->DataSize() > 0 &&
      m.UnPack(static_cast<char*>(u->UpdateData()), u->DataSize()).code == 0 &&
      m.Get("BID", f).code == 0)
    f.Convert(bid);
  r->bids.push_back(bid);
}

// The item's BID in the table's cache, NaN without one.
double CachedBid(MoxServiceTable* table, const char* subject) {
  MoxCacheMsg item;
  MoxMsg m;
  MoxField f;
  double bid = std::nan("");
  if (table->impl->cache && table->impl->cache->Find(subject, &item).code == 0 &&
      item.MsgDataMoxMsg(&m, nullptr).code == 0 && m.Get("BID", f).code == 0)
    f.Convert(bid);
  return bid;
}

// How the items change while the bus is away.
enum class Away {
  kUpdate,        // the publisher changes them while the daemon is down
  kNewPublisher,  // the publisher also ends, and a new one serves new values
  kLatePublisher,  // the new publisher comes well after the client is back
  kItemGone        // the new publisher no longer has the last item
};

class Whole : public LivePath, public ::testing::WithParamInterface<std::tuple<int, Away>> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartPeers({"-service", "S", "-reconnect", "20"}));
  }
  ShortPauses pauses_{1000};
  // Short pauses between the tries, so that a try that finds no publisher
  // is soon made again.
  void Table(char caching) {
    ASSERT_NO_FATAL_FAILURE(LivePath::Table(caching));
    table_->impl->resyncFirstPauseMs = 50;
    table_->impl->resyncLongestPauseMs = 200;
  }
};

TEST_P(Whole, AFieldChangedOnlyWhileTheBusWasAwayReachesTheSubscriberOnItsReturn) {
  const char caching = static_cast<char>(std::get<0>(GetParam()));
  const Away away = std::get<1>(GetParam());
  const std::vector<std::string> items = {"S.A", "S.B", "S.C"};
  for (const std::string& i : items) Control("item " + i + " BID:real=1");
  ASSERT_NO_FATAL_FAILURE(Table(caching));
  std::vector<Heard> heard(items.size());
  std::vector<MoxQuor3SubHandle*> handles(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    ASSERT_EQ(table_->Subscribe(&handles[i], items[i].c_str(), Hear, &heard[i], 0).code, 0);
  ASSERT_TRUE(RunUntil([&] {
    for (const Heard& h : heard)
      if (h.Last() != 1) return false;
    return true;
  })) << "the images";
  Control("update S.A BID:real=2");
  ASSERT_TRUE(RunUntil([&] { return heard[0].Last() == 2; }));
  int lost = 0, back = 0;
  ryx_Hook h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(ryx_AddDaemonDisconnectHook(bus_, &h1, CountHook, &lost), 0);
  ASSERT_EQ(ryx_AddDaemonReconnectHook(bus_, &h2, CountHook, &back), 0);

  const int port = ryxd_.port();
  ryxd_.Stop(true);
  ASSERT_TRUE(RunUntil([&] { return lost == 1; }, 5000));
  // The values change while the bus is away, and never again after it.
  if (away == Away::kUpdate) {
    for (size_t i = 0; i < items.size(); ++i)
      Control("update " + items[i] + " BID:real=" + std::to_string(10 + i));
  } else {
    service_.child.Stop();
  }
  // The items the publisher has after the outage.
  const size_t served = away == Away::kItemGone ? items.size() - 1 : items.size();
  ASSERT_TRUE(ryxd_.Start({}, port));
  const auto serve = [&] {
    quor3d_test::Daemon daemon;
    daemon.port = port;
    ASSERT_TRUE(service_.Start(daemon, {"-service", "S", "-reconnect", "20"}));
    for (size_t i = 0; i < served; ++i)
      Control("item " + items[i] + " BID:real=" + std::to_string(10 + i));
  };
  if (away == Away::kNewPublisher || away == Away::kItemGone) ASSERT_NO_FATAL_FAILURE(serve());
  ASSERT_TRUE(RunUntil([&] { return back == 1; }, 10000));
  if (away == Away::kLatePublisher) {
    // Tries find no publisher for a while.
    Pump(600);
    ASSERT_NO_FATAL_FAILURE(serve());
  }

  // Each subscriber gets the value it missed, as an image, long before a
  // review pass would refresh it (and a refresh would tell it nothing); one
  // whose item is gone is told so.
  ASSERT_TRUE(RunUntil(
      [&] {
        for (size_t i = 0; i < served; ++i)
          if (heard[i].Last() != 10 + double(i)) return false;
        return served == items.size() || heard.back().Count(MOX_MSG_DROP, STATUS_NOT_FOUND) == 1;
      },
      _MoxServiceTable::kReviewPeriodMs / 4))
      << "a value missed while the bus was away";
  for (size_t i = 0; i < items.size(); ++i) {
    const Heard& h = heard[i];
    SCOPED_TRACE(items[i]);
    // Told of the outage, then the whole image.
    EXPECT_EQ(h.Count(MOX_MSG_TRANSIENT, STATUS_TRANSPORT_DISCONNECTED), 1u);
    EXPECT_EQ(h.Count(MOX_MSG_TRANSIENT, STATUS_TRANSPORT_CONNECTED), 0u) << "only with active support";
    if (i == served) {
      EXPECT_EQ(h.types.back(), MOX_MSG_DROP);
      EXPECT_EQ(h.Count(MOX_MSG_INITIAL, 0), 1u);
      continue;
    }
    EXPECT_EQ(h.types.back(), MOX_MSG_INITIAL);
    EXPECT_EQ(h.Count(MOX_MSG_INITIAL, 0), 2u) << "one image at the start, one after the outage";
    if (caching) EXPECT_EQ(CachedBid(table_, items[i].c_str()), 10 + double(i));
  }
  for (const std::string& l : Logged("sub"))
    EXPECT_EQ(l.find("T=4 "), std::string::npos) << "asked as a resync, not a new query: " << l;

  // Later updates follow once each, and the tries have ended.
  Pump(300);
  const size_t requests = Logged("sub").size();
  Control("update S.B BID:real=20");
  ASSERT_TRUE(RunUntil([&] { return heard[1].Last() == 20; }));
  Pump(600);
  EXPECT_EQ(Logged("sub").size(), requests) << "asked again although whole";
  for (size_t i = 0; i < items.size(); ++i) {
    const Heard& h = heard[i];
    std::vector<double> values;
    for (double b : h.bids)
      if (b == b) values.push_back(b);
    SCOPED_TRACE(items[i]);
    for (size_t k = 1; k < values.size(); ++k)
      EXPECT_LT(values[k - 1], values[k]) << "a value repeated or gone backwards";
  }
}

INSTANTIATE_TEST_SUITE_P(
    CachingAndNot, Whole,
    ::testing::Combine(::testing::Values(0, 1),
                       ::testing::Values(Away::kUpdate, Away::kNewPublisher, Away::kLatePublisher,
                                         Away::kItemGone)));

}  // namespace

// --- outages on seeded random schedules

namespace {

class RandomOutages : public LivePath, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartPeers({"-service", "S", "-reconnect", "20"}));
  }
  ShortPauses pauses_{1000};
};

// The daemon dies and comes back twice; around each outage the publisher
// changes random items, may end and be replaced by a new one with new
// values, before or well after the client is back. Judged from what was
// promised: once things settle, every subscriber and the cache hold the
// publisher's current values; no subscriber ever heard a value go backwards
// or an update repeat one; each heard of each outage.
TEST_P(RandomOutages, EveryItemIsWholeAgainAndNeverGoesBackwards) {
  std::mt19937 random(GetParam());
  auto chance = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  const char caching = static_cast<char>(GetParam() % 2);
  const size_t count = 4;
  std::vector<std::string> items;
  std::vector<int> value(count, 1);  // the publisher's BID of each item
  for (size_t i = 0; i < count; ++i) {
    items.push_back("S.I" + std::to_string(i));
    Control("item " + items[i] + " BID:real=1");
  }
  ASSERT_NO_FATAL_FAILURE(Table(caching));
  table_->impl->resyncFirstPauseMs = 50;
  table_->impl->resyncLongestPauseMs = 200;
  std::vector<Heard> heard(count);
  std::vector<MoxQuor3SubHandle*> handles(count);
  for (size_t i = 0; i < count; ++i)
    ASSERT_EQ(table_->Subscribe(&handles[i], items[i].c_str(), Hear, &heard[i], 0).code, 0);
  auto whole = [&] {
    for (size_t i = 0; i < count; ++i) {
      if (heard[i].Last() != value[i]) return false;
      if (caching && CachedBid(table_, items[i].c_str()) != value[i]) return false;
    }
    return true;
  };
  ASSERT_TRUE(RunUntil(whole)) << "the images";
  auto change = [&](int times) {
    for (int k = 0; k < times; ++k) {
      const size_t i = static_cast<size_t>(chance(static_cast<int>(count)));
      Control("update " + items[i] + " BID:real=" + std::to_string(++value[i]));
      Pump(chance(50));
    }
  };
  int lost = 0, back = 0;
  ryx_Hook h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(ryx_AddDaemonDisconnectHook(bus_, &h1, CountHook, &lost), 0);
  ASSERT_EQ(ryx_AddDaemonReconnectHook(bus_, &h2, CountHook, &back), 0);
  const int outages = 2;
  for (int round = 1; round <= outages; ++round) {
    SCOPED_TRACE("outage " + std::to_string(round));
    change(chance(4));
    const int port = ryxd_.port();
    ryxd_.Stop(true);
    ASSERT_TRUE(RunUntil([&] { return lost == round; }, 5000));
    change(chance(4));
    // 0: the publisher stays; 1: a new one before the client is back; 2: after.
    const int publisher = chance(3);
    if (publisher != 0) service_.child.Stop();
    ASSERT_TRUE(ryxd_.Start({}, port));
    const auto serve = [&] {
      quor3d_test::Daemon daemon;
      daemon.port = port;
      ASSERT_TRUE(service_.Start(daemon, {"-service", "S", "-reconnect", "20"}));
      for (size_t i = 0; i < count; ++i)
        Control("item " + items[i] + " BID:real=" + std::to_string(++value[i]));
    };
    if (publisher == 1) ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_TRUE(RunUntil([&] { return back == round; }, 10000));
    Pump(chance(300));
    if (publisher == 2) {
      Pump(200 + chance(600));
      ASSERT_NO_FATAL_FAILURE(serve());
    }
    change(chance(3));
  }
  ASSERT_TRUE(RunUntil(whole, _MoxServiceTable::kReviewPeriodMs / 4))
      << "an item not whole after the outages";

  for (size_t i = 0; i < count; ++i) {
    const Heard& h = heard[i];
    SCOPED_TRACE(items[i]);
    EXPECT_EQ(h.Count(MOX_MSG_TRANSIENT, STATUS_TRANSPORT_DISCONNECTED), size_t(outages));
    double last = 0;
    for (size_t k = 0; k < h.bids.size(); ++k) {
      const double b = h.bids[k];
      if (b != b) continue;
      if (h.types[k] == MOX_MSG_UPDATE)
        EXPECT_GT(b, last) << "an update repeated a value or went backwards, delivery " << k;
      else
        EXPECT_GE(b, last) << "an image went backwards, delivery " << k;
      last = b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomOutages, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
