// Subscriber callbacks that change what a delivery pass walks or reads, at
// every kind of delivery of a caching table served by quor3d through ryxd
// (one pair of them for the suite):
// the pass goes on without touching what a callback freed or moved, each
// later subscriber's view holds the item as it then stands, and every handle
// the application still holds can be unsubscribed afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "live_table.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "support/tests/hex_text.h"

namespace {

using testbytes::Hex;

enum Kind { kImage, kUpdate, kGroupStatus, kRename, kAlert, kHeartbeatTimeout };
enum Action {
  kLeave,            // unsubscribes itself
  kDropNext,         // unsubscribes the next subscriber of its subject
  kDropOnlyOfOther,  // unsubscribes the only subscriber of S.B
  kSubscribeNew,     // subscribes S.N
  kImageWhereNone,   // sets the cached image of S.E, which has none
  kLargerImage,      // sets a larger cached image of S.A
  kRefuse,           // the update callout refuses it
  kDenialLeaves,     // refused, it unsubscribes itself in its denial callback
};

const char* const kKindNames[] = {"Image",  "Update", "GroupStatus",
                                  "Rename", "Alert",  "HeartbeatTimeOut"};
const char* const kActionNames[] = {"Leave",        "DropNext",       "DropOnlyOfOther",
                                    "SubscribeNew", "ImageWhereNone", "LargerImage",
                                    "Refuse",       "DenialLeaves"};

struct Case {
  Kind kind;
  Action action;
};

// The subject the delivery is about: S.B has a single subscriber (whose
// node goes once it leaves or is refused), S.E has no image, S.A has three
// subscribers with an image.
const char* Target(Action a) {
  switch (a) {
    case kDropOnlyOfOther:
    case kRefuse:
    case kDenialLeaves: return "S.B";
    case kImageWhereNone: return "S.E";
    default: return "S.A";
  }
}

// A broadcast of quor3d's service: an image (indicator 2), an update, or a
// rename of the subject to S.R; server id 7.
std::string Packet(Kind kind, const char* subject, double bid) {
  MoxMsg m, d, data;
  m.Append("M", static_cast<unsigned short>(0x5A89));
  if (kind == kImage) m.Append("I", static_cast<unsigned char>(2));
  if (kind == kRename) m.Append("T", static_cast<unsigned char>(MOX_MSG_RENAME));
  m.Append("U", static_cast<uint32_t>(7));
  if (kind == kRename) {
    d.Append(subject, "S.R");
  } else {
    data.Append("BID", bid);
    d.Append(subject, MOXMSG_OPAQUE, data.PackSize(), data.Packed());
  }
  m.Append("D", &d);
  return Hex(std::string(m.Packed(), m.PackSize()));
}

double Bid(MoxMsg& m) {
  MoxField f;
  double v = -1;
  if (m.Get("BID", f).code != 0 || f.Convert(MOXMSG_REAL, sizeof v, &v).code != 0) return -1;
  return v;
}

class CallbackActions : public quor3test::LiveTableTest,
                        public ::testing::WithParamInterface<Case> {
 protected:
  struct Sub {
    CallbackActions* test = nullptr;
    MoxQuor3SubHandle* handle = nullptr;
    MoxQuor3SubHandle* given = nullptr;  // as Subscribe gave it
    int seen = 0;
  };

  // ryxd and quor3d serve the whole suite; each case has its own bus
  // session and table, and makes its items anew.
  static void SetUpTestSuite() {
    ryxd = new q3test::RyxdProcess();
    quor3d = new quor3d_test::Service();
    quor3d_test::Daemon daemon;
    if (ryxd->Start()) {
      daemon.port = ryxd->port();
      if (!quor3d->Start(daemon, {"-service", "S"})) peersUp = false;
    } else {
      peersUp = false;
    }
  }
  static void TearDownTestSuite() {
    delete quor3d;
    delete ryxd;
    quor3d = nullptr;
    ryxd = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(peersUp);
    ASSERT_EQ(ryx_InitCst(&bus_, &session_, "", "", ryxd->daemonText().c_str()), 0);
    session_.AddTimer(&tick_, 5, Tick, this);
    Control("zub 7");
    Control("item S.A group=1 BID:real=1");
    Control("item S.B group=1 BID:real=1");
    // S.E is never served: its request goes unanswered.
    Control("withhold subject=S.E");
    table_ = new MoxDummyEx(1);
    ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_UPDATE_CALLOUT, &Callout,
                                  MOX_PROPERTY_UPDATE_CALLOUT_DATA, this,
                                  MOX_PROPERTY_DQA_HB_INTERVAL, 0.1, MOX_PROPERTY_DQA_MISSED_BEATS,
                                  1, MOX_PROPERTY_DQA_EARLY_REQUEST, 1, 0)
                  .code,
              0);
    ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
    MoxMsg def;
    ASSERT_EQ(table_->AddViewField(&def, "BID").code, 0);
    ASSERT_EQ(table_->CreateView(&def, &view_).code, 0);
    for (Sub* s : {&w1_, &w2_, &w3_}) ASSERT_NO_FATAL_FAILURE(Subscribe("S.", s, 1));
    for (Sub* s : {&a1_, &a2_, &a3_}) ASSERT_NO_FATAL_FAILURE(Subscribe("S.A", s));
    ASSERT_NO_FATAL_FAILURE(Subscribe("S.B", &b1_));
    ASSERT_NO_FATAL_FAILURE(Subscribe("S.E", &e1_));
    ASSERT_TRUE(RunUntil([&] { return a3_.seen > 0 && b1_.seen > 0; })) << "the images";
    Pump(100);
  }

  void Control(const std::string& line) { ASSERT_TRUE(quor3d->Ok(line)) << line; }
  void Subscribe(const char* subject, Sub* s, int images = 0) {
    s->test = this;
    const int property = images ? MOX_PROPERTY_WANT_IMAGE : 0;
    ASSERT_EQ(table_->Subscribe(&s->handle, subject, Receive, s, property, 1, 0).code, 0);
    s->given = s->handle;
  }

  // Who may act: the wildcard's subscribers when the action concerns
  // another node's item in an image or update; else whoever comes first.
  bool MayAct(MoxQuor3SubHandle* h) const {
    const Case c = GetParam();
    const bool wildcardOnly = (c.action == kDropOnlyOfOther || c.action == kImageWhereNone) &&
                              (c.kind == kImage || c.kind == kUpdate);
    return armed_ && !acted_ && (!wildcardOnly || h->IsWildcardSubject());
  }

  static char Callout(MoxQuor3SubHandle* h, MoxQuor3SubUpdate*, void* closure) {
    CallbackActions* t = static_cast<CallbackActions*>(closure);
    const Action a = t->GetParam().action;
    if ((a != kRefuse && a != kDenialLeaves) || !t->MayAct(h)) return 1;
    t->acted_ = true;
    t->refused_ = static_cast<Sub*>(h->ClosureData());
    return 0;
  }

  static void Receive(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
    Sub* s = static_cast<Sub*>(h->ClosureData());
    ++s->seen;
    s->test->Check(u);
    s->test->Act(s, u);
  }

  // The view hands out the item as the cache holds it now, or nothing.
  void Check(MoxQuor3SubUpdate* u) {
    char out[512];
    uint32_t size = sizeof out;
    const MoxErr viewed = u->ViewData(view_, out, size, 0);
    uint32_t changesSize = sizeof out;
    char changes[512];
    u->DeltaProcessedData(changes, changesSize);
    if (viewed.code != 0 || size == 0 || size == sizeof out) return;
    MoxMsg got;
    ASSERT_EQ(got.UnPack(out, size).code, 0);
    MoxCacheMsg item;
    MoxMsg now;
    ASSERT_EQ(table_->impl->cache->Find(u->Subject(), &item).code, moxcache::kOk)
        << u->Subject() << ": a view of an item that is gone";
    ASSERT_EQ(item.MsgDataMoxMsg(&now, nullptr).code, 0);
    EXPECT_EQ(Bid(got), Bid(now)) << u->Subject();
  }

  void Act(Sub* s, MoxQuor3SubUpdate* u) {
    const Action a = GetParam().action;
    if (a == kDenialLeaves && s == refused_ && u->MsgStatus() == STATUS_ENTITLEMENT_DENIED) {
      ASSERT_EQ(table_->Unsubscribe(&s->handle).code, 0);
      return;
    }
    if (a == kRefuse || a == kDenialLeaves || !MayAct(s->handle)) return;
    acted_ = true;
    switch (a) {
      case kLeave: EXPECT_EQ(table_->Unsubscribe(&s->handle).code, 0); break;
      case kDropNext: {
        Sub* next = s == &a1_   ? &a2_
                    : s == &a2_ ? &a3_
                    : s == &w1_ ? &w2_
                    : s == &w2_ ? &w3_
                                : nullptr;
        if (next && next->handle) EXPECT_EQ(table_->Unsubscribe(&next->handle).code, 0);
        break;
      }
      case kDropOnlyOfOther:
        if (b1_.handle) EXPECT_EQ(table_->Unsubscribe(&b1_.handle).code, 0);
        break;
      case kSubscribeNew: ASSERT_NO_FATAL_FAILURE(Subscribe("S.N", &n1_)); break;
      case kImageWhereNone:
      case kLargerImage: {
        MoxMsg image;
        image.Append("BID", 99.0);
        image.Append("TEXT", std::string(2000, 'x').c_str());
        Sub& owner = a == kImageWhereNone ? e1_ : a1_;
        EXPECT_EQ(owner.handle->SetCachedImage(&image).code, 0);
        break;
      }
      default: break;
    }
  }

  // Makes the delivery of the case's kind about its subject.
  void Deliver() {
    const Case c = GetParam();
    const char* subject = Target(c.action);
    switch (c.kind) {
      case kImage:
      case kUpdate:
      case kRename:
        armed_ = true;
        Control(std::string("send ") + subject + " " + Packet(c.kind, subject, 2));
        break;
      case kGroupStatus:
        armed_ = true;
        Control("group S TOK 21 MSG_TYPE=9 REC_STATUS=0 OLD_GROUP=1");
        break;
      case kAlert:
        armed_ = true;
        Control(std::string("alert M status=65 subject=") + subject);
        break;
      case kHeartbeatTimeout:
        Control("hb 7 interval=50");
        ASSERT_TRUE(RunUntil([&] { return table_->impl->handles[0].dqaInfo->zubSources; }));
        armed_ = true;
        Control("hb 7 stop");
        break;
    }
  }

  static q3test::RyxdProcess* ryxd;
  static quor3d_test::Service* quor3d;
  static bool peersUp;
  MoxQuor3View* view_ = nullptr;
  Sub w1_, w2_, w3_, a1_, a2_, a3_, b1_, e1_, n1_;
  bool armed_ = false, acted_ = false;
  Sub* refused_ = nullptr;
};

q3test::RyxdProcess* CallbackActions::ryxd = nullptr;
quor3d_test::Service* CallbackActions::quor3d = nullptr;
bool CallbackActions::peersUp = true;

TEST_P(CallbackActions, ThePassGoesOnOverWhatTheCallbackLeft) {
  ASSERT_NO_FATAL_FAILURE(Deliver());
  ASSERT_TRUE(RunUntil([&] { return acted_; }, 5000)) << "nobody acted";
  Pump(100);
  if (refused_) {
    if (GetParam().action == kDenialLeaves) {
      EXPECT_EQ(refused_->handle, nullptr);
      EXPECT_EQ(table_->impl->liveSubscribers.count(refused_->given), 0u)
          << "a subscriber that left in its denial callback is deleted after the pass";
    } else {
      // A refused handle stays the application's until it unsubscribes it.
      EXPECT_EQ(table_->impl->liveSubscribers.count(refused_->given), 1u);
    }
  }
  for (Sub* s : {&w1_, &w2_, &w3_, &a1_, &a2_, &a3_, &b1_, &e1_, &n1_})
    if (s->handle) EXPECT_EQ(table_->Unsubscribe(&s->handle).code, 0);
  EXPECT_EQ(table_->DestroyView(view_).code, 0);
  delete table_;
  table_ = nullptr;
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (Kind k : {kImage, kUpdate, kGroupStatus, kRename, kAlert, kHeartbeatTimeout})
    for (Action a : {kLeave, kDropNext, kDropOnlyOfOther, kSubscribeNew, kImageWhereNone,
                     kLargerImage, kRefuse, kDenialLeaves})
      // A rename asks the subscribe callout, not the update callout.
      if (!(k == kRename && (a == kRefuse || a == kDenialLeaves))) cases.push_back({k, a});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(KindsAndActions, CallbackActions, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(kKindNames[i.param.kind]) +
                                  kActionNames[i.param.action];
                         });

}  // namespace
