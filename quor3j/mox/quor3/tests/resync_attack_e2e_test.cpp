// Items made whole after a bus outage, attacked from around: a second
// subscriber transport whose own outage comes while the first one's tries
// run, the daemon going away again while the tries run, and subscribers
// that start over from the reconnection's notice.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "busclient/ryx_limits_int.h"
#include "live_table.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "msg/MoxMsg.h"

namespace {

struct ShortPauses {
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

struct Heard {
  MoxServiceTable* table = nullptr;
  MoxQuor3SubHandle* handle = nullptr;
  std::string subject;
  bool startOver = false;  // unsubscribes and subscribes again on the reconnection's notice
  int startedOver = 0;
  // Acts once on the first delivery of this type and status after `armed`:
  // 1 deletes the table, 2 unsubscribes `other`, 3 unsubscribes itself.
  bool armed = false;
  int onType = -1, onStatus = -1, action = 0;
  MoxDummyEx** tableSlot = nullptr;
  Heard* other = nullptr;
  int acted = 0;
  std::vector<int> types, statuses;
  std::vector<double> bids;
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
  if (r->armed && u->MsgType() == r->onType && u->MsgStatus() == r->onStatus) {
    r->armed = false;
    ++r->acted;
    if (r->action == 1) {
      delete *r->tableSlot;
      *r->tableSlot = nullptr;
      return;
    }
    if (r->action == 2 && r->other->handle)
      EXPECT_EQ(r->table->Unsubscribe(&r->other->handle).code, 0);
    if (r->action == 3) EXPECT_EQ(r->table->Unsubscribe(&r->handle).code, 0);
    return;
  }
  if (r->startOver && u->MsgType() == MOX_MSG_TRANSIENT &&
      u->MsgStatus() == STATUS_TRANSPORT_CONNECTED) {
    ++r->startedOver;
    EXPECT_EQ(r->table->Unsubscribe(&r->handle).code, 0);
    EXPECT_EQ(r->table->Subscribe(&r->handle, r->subject.c_str(), Hear, r, 0).code, 0);
  }
}

class ResyncAttack : public quor3test::LiveTableTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartPeers({"-service", "S", "-reconnect", "20"}));
  }
  void TearDown() override {
    quor3test::LiveTableTest::TearDown();
    if (bus2_) ryx_Term(bus2_);
  }
  void Table(char caching, void* second = nullptr) {
    table_ = new MoxDummyEx(caching);
    ASSERT_EQ(table_->StartDummyExS(bus_, second).code, 0);
    table_->impl->resyncFirstPauseMs = 50;
    table_->impl->resyncLongestPauseMs = 200;
  }
  void Control(const std::string& line) { ASSERT_TRUE(service_.Ok(line)) << line; }
  void Serve(int port, const std::vector<std::string>& items, int value) {
    quor3d_test::Daemon daemon;
    daemon.port = port;
    ASSERT_TRUE(service_.Start(daemon, {"-service", "S", "-reconnect", "20"}));
    for (const std::string& i : items) Control("item " + i + " BID:real=" + std::to_string(value));
  }
  void SubscribeAll(const std::vector<std::string>& items, std::vector<Heard>& heard) {
    for (size_t i = 0; i < items.size(); ++i) {
      heard[i].table = table_;
      heard[i].subject = items[i];
      ASSERT_EQ(table_->Subscribe(&heard[i].handle, items[i].c_str(), Hear, &heard[i], 0).code, 0);
    }
    ASSERT_TRUE(RunUntil([&] {
      for (const Heard& h : heard)
        if (h.Last() != 1) return false;
      return true;
    })) << "the images";
  }
  bool AllAt(const std::vector<Heard>& heard, double v, int ms) {
    return RunUntil(
        [&] {
          for (const Heard& h : heard)
            if (h.Last() != v) return false;
          return true;
        },
        ms);
  }
  ShortPauses pauses_{1000};
  q3test::RyxdProcess ryxd2_;
  ryx_Session bus2_ = nullptr;
};

std::string Told(const Heard& h) {
  std::string out;
  for (size_t k = 0; k < h.types.size(); ++k)
    out += " " + std::to_string(h.types[k]) + "/" + std::to_string(h.statuses[k]) + "=" +
           std::to_string(h.bids[k]);
  return out;
}

// Whether a resync request waits in any service of the table, to go out
// after its pause (of up to some seconds).
bool ResyncWaits(MoxServiceTable* table) {
  _MoxServiceTable* t = table->impl;
  for (int i = 0; i < t->services.NumItems(); ++i) {
    const MoxService* s = static_cast<MoxService*>(t->services.GetItem(i));
    if ((s->pending & moxquor3::kPendResync) || s->resyncTimer) return true;
  }
  return false;
}

int Heard29(const Heard& h) {
  int n = 0;
  for (size_t k = 0; k < h.types.size(); ++k)
    n += h.types[k] == MOX_MSG_TRANSIENT && h.statuses[k] == STATUS_TRANSPORT_DISCONNECTED;
  return n;
}

// The first bus comes back from its outage without a publisher: the resync
// its return asks for finds nobody. The publisher comes only once that
// request has gone out and none waits, so only the tries that follow can
// reach it. With a second bus (`GetParam()`), that one goes away before the
// publisher comes, and the first one's tries must go on all the same.
class LatePublisher : public ResyncAttack, public ::testing::WithParamInterface<bool> {};

TEST_P(LatePublisher, IsReachedByTheTriesThatFollowTheReturn) {
  const bool second = GetParam();
  const std::vector<std::string> items = {"S.A", "S.B"};
  for (const std::string& i : items) Control("item " + i + " BID:real=1");
  if (second) {
    ASSERT_TRUE(ryxd2_.Start());
    ASSERT_EQ(ryx_InitCst(&bus2_, &session_, "", "", ryxd2_.daemonText().c_str()), 0);
  }
  ASSERT_NO_FATAL_FAILURE(Table(1, bus2_));
  std::vector<Heard> heard(items.size());
  ASSERT_NO_FATAL_FAILURE(SubscribeAll(items, heard));
  int lost = 0, back = 0;
  ryx_Hook h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(ryx_AddDaemonDisconnectHook(bus_, &h1, CountHook, &lost), 0);
  ASSERT_EQ(ryx_AddDaemonReconnectHook(bus_, &h2, CountHook, &back), 0);

  const int port = ryxd_.port();
  ryxd_.Stop(true);
  ASSERT_TRUE(RunUntil([&] { return lost == 1; }, 5000));
  service_.child.Stop();
  ASSERT_TRUE(ryxd_.Start({}, port));
  ASSERT_TRUE(RunUntil([&] { return back == 1; }, 10000));
  // The return's resync is asked for, then sent to nobody.
  ASSERT_TRUE(RunUntil([&] { return ResyncWaits(table_); }, 10000));
  ASSERT_TRUE(RunUntil([&] { return !ResyncWaits(table_); }, 15000));
  if (second) {
    ryxd2_.Stop(true);
    // Each item told of the second outage: the table has taken it in.
    ASSERT_TRUE(RunUntil(
        [&] {
          for (const Heard& h : heard)
            if (Heard29(h) < 2) return false;
          return true;
        },
        5000));
    ASSERT_TRUE(RunUntil([&] { return !ResyncWaits(table_); }, 15000));
  }
  ASSERT_NO_FATAL_FAILURE(Serve(port, items, 10));
  EXPECT_TRUE(AllAt(heard, 10, 20000))
      << "an item left behind: " << Told(heard[0]) << " |" << Told(heard[1]);
}

INSTANTIATE_TEST_SUITE_P(OneBusAndTwo, LatePublisher, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("SecondBusAwayDuringTheTries")
                                          : std::string("OneBus");
                         });

bool Unsent(MoxServiceTable* table) {
  _MoxServiceTable* t = table->impl;
  for (int i = 0; i < t->services.NumItems(); ++i)
    if (!static_cast<MoxService*>(t->services.GetItem(i))->unsent.empty()) return true;
  return false;
}

// Both buses go away and the second comes back alone: while the first (on
// which every request travels) stays away, nothing is asked for, so no
// request piles up however long the outage; the first one's return then
// makes every item whole.
TEST_F(ResyncAttack, TheSecondBusBackAloneAsksForNothingUntilTheFirstReturns) {
  const std::vector<std::string> items = {"S.A", "S.B"};
  for (const std::string& i : items) Control("item " + i + " BID:real=1");
  ASSERT_TRUE(ryxd2_.Start());
  ASSERT_EQ(ryx_InitCst(&bus2_, &session_, "", "", ryxd2_.daemonText().c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(Table(1, bus2_));
  table_->impl->dqaActiveSupport = 1;  // the reconnection's notice is passed on
  std::vector<Heard> heard(items.size());
  ASSERT_NO_FATAL_FAILURE(SubscribeAll(items, heard));
  const int port = ryxd_.port(), port2 = ryxd2_.port();
  ryxd_.Stop(true);
  ryxd2_.Stop(true);
  service_.child.Stop();
  ASSERT_TRUE(RunUntil(
      [&] {
        for (const Heard& h : heard)
          if (Heard29(h) < 2) return false;
        return true;
      },
      5000));
  ASSERT_TRUE(ryxd2_.Start({}, port2));
  auto heard84 = [](const Heard& h) {
    for (size_t k = 0; k < h.types.size(); ++k)
      if (h.types[k] == MOX_MSG_TRANSIENT && h.statuses[k] == STATUS_TRANSPORT_CONNECTED)
        return true;
    return false;
  };
  ASSERT_TRUE(RunUntil([&] { return heard84(heard[0]) && heard84(heard[1]); }, 10000));
  // Several pauses of the tries.
  EXPECT_FALSE(RunUntil([&] { return ResyncWaits(table_) || Unsent(table_); }, 1000))
      << "asked while the first bus is away";
  ASSERT_TRUE(ryxd_.Start({}, port));
  ASSERT_NO_FATAL_FAILURE(Serve(port, items, 10));
  EXPECT_TRUE(AllAt(heard, 10, 20000)) << Told(heard[0]) << " |" << Told(heard[1]);
}

// The daemon goes away again while the tries of its first return run (no
// publisher yet), comes back, and the publisher comes only after that.
TEST_F(ResyncAttack, TheDaemonGoingAwayAgainDuringTheTriesLeavesNoItemBehind) {
  const std::vector<std::string> items = {"S.A", "S.B"};
  for (const std::string& i : items) Control("item " + i + " BID:real=1");
  ASSERT_NO_FATAL_FAILURE(Table(0));
  std::vector<Heard> heard(items.size());
  ASSERT_NO_FATAL_FAILURE(SubscribeAll(items, heard));
  int lost = 0, back = 0;
  ryx_Hook h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(ryx_AddDaemonDisconnectHook(bus_, &h1, CountHook, &lost), 0);
  ASSERT_EQ(ryx_AddDaemonReconnectHook(bus_, &h2, CountHook, &back), 0);
  const int port = ryxd_.port();
  ryxd_.Stop(true);
  ASSERT_TRUE(RunUntil([&] { return lost == 1; }, 5000));
  service_.child.Stop();
  ASSERT_TRUE(ryxd_.Start({}, port));
  ASSERT_TRUE(RunUntil([&] { return back == 1; }, 10000));
  Pump(300);
  ryxd_.Stop(true);
  ASSERT_TRUE(RunUntil([&] { return lost == 2; }, 5000));
  ASSERT_TRUE(ryxd_.Start({}, port));
  ASSERT_TRUE(RunUntil([&] { return back == 2; }, 10000));
  Pump(300);
  ASSERT_NO_FATAL_FAILURE(Serve(port, items, 10));
  EXPECT_TRUE(AllAt(heard, 10, 15000)) << heard[0].Last() << " " << heard[1].Last();
}

// Applications told to start over on the reconnection's notice (with active
// support) keep doing so: the item is whole once, and later updates reach
// the new subscription.
class StartOver : public ResyncAttack, public ::testing::WithParamInterface<int> {};

TEST_P(StartOver, ASubscriberThatStartsOverOnTheReconnectionIsWholeAndFollows) {
  const std::vector<std::string> items = {"S.A", "S.B"};
  for (const std::string& i : items) Control("item " + i + " BID:real=1");
  ASSERT_NO_FATAL_FAILURE(Table(static_cast<char>(GetParam())));
  table_->impl->dqaActiveSupport = 1;
  std::vector<Heard> heard(items.size());
  ASSERT_NO_FATAL_FAILURE(SubscribeAll(items, heard));
  for (Heard& h : heard) h.startOver = true;
  int lost = 0, back = 0;
  ryx_Hook h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(ryx_AddDaemonDisconnectHook(bus_, &h1, CountHook, &lost), 0);
  ASSERT_EQ(ryx_AddDaemonReconnectHook(bus_, &h2, CountHook, &back), 0);
  const int port = ryxd_.port();
  ryxd_.Stop(true);
  ASSERT_TRUE(RunUntil([&] { return lost == 1; }, 5000));
  for (const std::string& i : items) Control("update " + i + " BID:real=10");
  ASSERT_TRUE(ryxd_.Start({}, port));
  ASSERT_TRUE(RunUntil([&] { return back == 1; }, 10000));
  EXPECT_TRUE(AllAt(heard, 10, 15000)) << heard[0].Last() << " " << heard[1].Last();
  for (const Heard& h : heard) EXPECT_EQ(h.startedOver, 1);
  Pump(500);
  for (const std::string& i : items) Control("update " + i + " BID:real=20");
  EXPECT_TRUE(AllAt(heard, 20, 10000)) << heard[0].Last() << " " << heard[1].Last();
}

INSTANTIATE_TEST_SUITE_P(CachingAndNot, StartOver, ::testing::Values(0, 1));

// From each delivery around the outage and its resync, a subscriber deletes
// the table or unsubscribes; the table's tries must then touch nothing freed
// and the items left must still be made whole.
struct Act {
  const char* name;
  int type, status, action;
  bool active;  // with active support (the reconnection's notice is passed on)
};

class ActAround : public ResyncAttack, public ::testing::WithParamInterface<std::tuple<int, Act>> {};

TEST_P(ActAround, NothingFreedIsTouchedAndTheRestIsWhole) {
  const char caching = static_cast<char>(std::get<0>(GetParam()));
  const Act act = std::get<1>(GetParam());
  const std::vector<std::string> items = {"S.A", "S.B", "S.C"};
  for (const std::string& i : items) Control("item " + i + " BID:real=1");
  ASSERT_NO_FATAL_FAILURE(Table(caching));
  if (act.active) table_->impl->dqaActiveSupport = 1;
  std::vector<Heard> heard(items.size());
  ASSERT_NO_FATAL_FAILURE(SubscribeAll(items, heard));
  Heard& actor = heard[1];
  actor.onType = act.type;
  actor.onStatus = act.status;
  actor.action = act.action;
  actor.tableSlot = &table_;
  actor.other = &heard[2];
  actor.armed = true;
  int lost = 0, back = 0;
  ryx_Hook h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(ryx_AddDaemonDisconnectHook(bus_, &h1, CountHook, &lost), 0);
  ASSERT_EQ(ryx_AddDaemonReconnectHook(bus_, &h2, CountHook, &back), 0);
  const int port = ryxd_.port();
  ryxd_.Stop(true);
  ASSERT_TRUE(RunUntil([&] { return lost == 1; }, 5000));
  // The publisher goes too, so the first tries find nobody.
  service_.child.Stop();
  ASSERT_TRUE(ryxd_.Start({}, port));
  ASSERT_TRUE(RunUntil([&] { return back == 1; }, 10000));
  Pump(300);
  ASSERT_NO_FATAL_FAILURE(Serve(port, items, 10));
  ASSERT_TRUE(RunUntil([&] { return actor.acted == 1; }, 10000)) << "the delivery never came";
  if (table_ == nullptr) {
    Pump(1000);  // the tries that were armed
    return;
  }
  std::vector<Heard*> left = {&heard[0]};
  if (act.action == 3) left.push_back(&heard[2]);
  if (act.action == 2) left.push_back(&heard[1]);
  EXPECT_TRUE(RunUntil(
      [&] {
        for (Heard* h : left)
          if (h->Last() != 10) return false;
        return true;
      },
      15000));
  Pump(500);
  for (const std::string& i : items) Control("update " + i + " BID:real=20");
  EXPECT_TRUE(RunUntil(
      [&] {
        for (Heard* h : left)
          if (h->Last() != 20) return false;
        return true;
      },
      10000));
}

INSTANTIATE_TEST_SUITE_P(
    Acts, ActAround,
    ::testing::Combine(
        ::testing::Values(0, 1),
        ::testing::Values(
            Act{"DeleteOnDisconnect", MOX_MSG_TRANSIENT, STATUS_TRANSPORT_DISCONNECTED, 1, false},
            Act{"DeleteOnReconnect", MOX_MSG_TRANSIENT, STATUS_TRANSPORT_CONNECTED, 1, true},
            Act{"DeleteOnImage", MOX_MSG_INITIAL, 0, 1, false},
            Act{"DropOtherOnDisconnect", MOX_MSG_TRANSIENT, STATUS_TRANSPORT_DISCONNECTED, 2, false},
            Act{"DropOtherOnReconnect", MOX_MSG_TRANSIENT, STATUS_TRANSPORT_CONNECTED, 2, true},
            Act{"DropOtherOnImage", MOX_MSG_INITIAL, 0, 2, false},
            Act{"LeaveOnImage", MOX_MSG_INITIAL, 0, 3, false})),
    [](const ::testing::TestParamInfo<std::tuple<int, Act>>& i) {
      return std::string(std::get<1>(i.param).name) + (std::get<0>(i.param) ? "Cached" : "");
    });

}  // namespace
