// The response queue's dropping against a model publisher, on seeded random
// schedules: items get random responses of every kind while a consumer takes
// at random rates from a queue with a small bound. Per item, what Java sees
// must be a sequence the publisher sent (in order, nothing twice; the
// connection statuses among them in the order they came, none lost; the
// last image, snapshot and ending of each dropping delivered), and each
// dropping must tell an item stale exactly when it lost data after the last
// image, snapshot or ending that reached Java.
//
// Q3_DROPPING_MODEL_SEEDS sets how many seeds run (CI runs a fixed few;
// scripts/adapter_dropping_seeds.sh runs thousands); Q3_DROPPING_MODEL_FIRST
// the first seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "adapter/Quor3Adapter.h"
#include "jni_layer/Message.h"
#include "jni_layer/RecyclablePool.h"
#include "playback_helpers.h"
#include "util/QueueClientNotifier.h"
#include "util/Timer.h"

namespace {

using quor3jni::ConnectionStatusMessage;
using quor3jni::ItemSubscriptionResponseMessage;
using quor3jni::Message;
using quor3jni::Quor3Adapter;
using quor3jni::ServiceStatusMessage;
using quor3jni::SourceTableMessage;

// What a dropping does with a response of a kind (as the adapter sorts them).
enum class Sort { update, whole, pureStatus, other };

struct Published {
  int item;
  int32_t msgType;
  int32_t msgStatus;
  bool hasData;
  Sort sort;
};

bool IsUpdateType(int32_t t) { return t == 1 || t == 2 || t == 5 || t == 9 || t == 10 || t == 25; }

Sort SortOf(int32_t msgType, int32_t msgStatus, bool hasData) {
  if (IsUpdateType(msgType)) {
    if (msgStatus == 0) return Sort::update;
    return hasData ? Sort::other : Sort::pureStatus;  // changes a later status would lose
  }
  switch (msgType) {
    case 8: case 24: case 13: case 3: case 4: case 11: return Sort::whole;
    case 6: return Sort::pureStatus;
    default: return Sort::other;
  }
}

// As a consumer would, `rounds` times: takes all the queue holds, hands
// each item response to `take`, then queues a connection status, by which
// the adapter notices that the queue has drained.
template <class Take>
void TakeAll(Quor3Adapter& adapter, int rounds, Take take) {
  for (int round = 0; round < rounds; ++round) {
    while (Message* m = adapter.responseQueue().dequeue()) {
      if (m->type == ItemSubscriptionResponseMessage::messageType) take(*static_cast<ItemSubscriptionResponseMessage*>(m));
      Message::destroy(m);
    }
    adapter.queueResponse(quor3jni::create<ConnectionStatusMessage>());
  }
}

long EnvLong(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

class Harness {
 public:
  // `squeezy`: mostly responses that no later one replaces, so that items
  // come to hold as much as they may and are squeezed.
  Harness(uint32_t seed, size_t bound, bool squeezy) : _random(seed), _bound(bound), _squeezy(squeezy) {
    quor3jni::util::Logger::_loggerImpl = &_log;
    Quor3Adapter::responseQueueBoundForTest = bound;
    // A send batch of 1: every response is handed over as it comes.
    _adapter = new Quor3Adapter(
        "model", new Quor3Adapter::MessageQueue(1, 10, 50, new quor3jni::util::CondVarQueueClientNotifier,
                                                new quor3jni::util::DummyTimer));
  }
  ~Harness() {
    delete _adapter;
    quor3jni::util::Logger::_loggerImpl = nullptr;
    Quor3Adapter::responseQueueBoundForTest = 0;
  }

  // One random move: a publisher's response (most of them), a consumer
  // taking some, a connection status, or a consumer catching up.
  void Step(int items) {
    const int move = Pick(100);
    if (move < 80) {
      Publish(Pick(items));
    } else if (move < 95) {
      Consume(Pick(_random() % 4 == 0 ? 60 : 6));
    } else if (move < 97) {
      Tick();
    } else {
      Consume(1000000);
      Tick();
    }
  }

  // Ends any dropping and takes everything.
  void Finish() {
    for (int i = 0; i < 100 && _adapter->dropping(); ++i) {
      Consume(1000000);
      Tick();
    }
    Consume(1000000);
  }

  // Checks every dropping's notices and every item's sequence.
  void Judge(const std::string& where) {
    ASSERT_FALSE(_adapter->dropping()) << where << ": the dropping never ended";
    // Per item: what Java saw, in order.
    std::map<int, std::vector<long>> seenOf;
    std::vector<bool> got(_published.size(), false);
    for (const Seen& s : _seen)
      if (!s.endMark && s.id >= 0) got[static_cast<size_t>(s.id)] = true;
    size_t ending = 0;
    std::set<int> noticed;  // items told stale since the last ending
    for (const Seen& s : _seen) {
      if (s.endMark) {
        ASSERT_LT(ending, _endsAt.size()) << where;
        CheckNotices(where, ending, got, noticed);
        noticed.clear();
        ++ending;
        continue;
      }
      if (s.id < 0) {
        EXPECT_TRUE(noticed.insert(s.item).second) << where << ": item " << s.item << " told stale twice";
        continue;
      }
      seenOf[s.item].push_back(s.id);
    }
    EXPECT_TRUE(noticed.empty()) << where << ": a stale notice after the last dropping ended";
    // Items and statuses together: what Java got, in the order it came.
    long last = -1;
    for (const Seen& s : _seen) {
      if (s.endMark || s.id < 0) continue;
      ASSERT_LT(last, s.id) << where << ": " << s.id << " (item " << s.item << ") out of order";
      last = s.id;
    }
    // Per dropping and item, the last image, the last snapshot and the last
    // ending reach Java; every connection status does.
    for (size_t span = 0; span <= _endsAt.size(); ++span) {
      const long from = span == 0 ? 0 : _endsAt[span - 1];
      const long to = span == _endsAt.size() ? static_cast<long>(_published.size()) : _endsAt[span];
      std::map<std::pair<int, int32_t>, long> lastOf;  // (item, 8 image, 13 snapshot, 3 ending)
      for (long id = from; id < to; ++id) {
        const Published& p = _published[static_cast<size_t>(id)];
        if (p.item < 0) EXPECT_TRUE(got[static_cast<size_t>(id)]) << where << ": status " << id << " lost";
        if (p.item < 0 || p.sort != Sort::whole) continue;
        const int32_t slot = p.msgType == 24 ? 8 : p.msgType == 4 || p.msgType == 11 ? 3 : p.msgType;
        lastOf[{p.item, slot}] = id;
      }
      for (const auto& whole : lastOf)
        EXPECT_TRUE(got[static_cast<size_t>(whole.second)])
            << where << ": " << whole.second << " (item " << whole.first.first << ", type " << whole.first.second
            << ") lost, the last of its kind";
    }
    EXPECT_EQ(ending, _endsAt.size()) << where;
    for (const auto& item : seenOf)
      for (size_t i = 1; i < item.second.size(); ++i)
        ASSERT_LT(item.second[i - 1], item.second[i]) << where << ": item " << item.first << " reordered or doubled";
  }

  size_t droppings() const { return _endsAt.size(); }

 private:
  struct Seen {
    int item;
    long id;       // the publisher's number; -1 for a stale notice
    bool endMark;  // where a dropping's notices end
  };

  int Pick(int n) { return static_cast<int>(_random() % static_cast<uint32_t>(n)); }

  void Publish(int item) {
    static const std::pair<int32_t, int32_t> kinds[] = {
        {1, 0}, {1, 0}, {1, 0}, {1, 0}, {2, 0}, {25, 0}, {9, 0}, {1, 0}, {1, 0}, {10, 0},  // updates
        {8, 0}, {24, 0},                                                                   // images
        {13, 0},                                                                           // snapshot
        {6, 16}, {6, 7}, {6, 18},                                                          // statuses
        {9, 7}, {1, 68},                                                                   // updates with a status
        {18, 0}, {12, 0}, {26, 0},                                                         // rename, re-initialise, unknown
        {3, 0}, {4, 0}, {11, 0},                                                           // closing, drop, delete
    };
    static const std::pair<int32_t, int32_t> unreplaced[] = {
        {18, 0}, {18, 0}, {18, 0}, {12, 0}, {13, 0}, {8, 0}, {4, 0}, {1, 0}, {6, 7}, {9, 7},
    };
    const auto& kind = _squeezy ? unreplaced[Pick(sizeof unreplaced / sizeof unreplaced[0])]
                                : kinds[Pick(sizeof kinds / sizeof kinds[0])];
    // Endings and images rarer than the rest.
    if ((kind.first == 3 || kind.first == 4 || kind.first == 11) && Pick(_squeezy ? 3 : 4) != 0) return;
    if (_squeezy && (kind.first == 8 || kind.first == 13) && Pick(4) != 0) return;
    auto* r = quor3jni::create<ItemSubscriptionResponseMessage>();
    r->connectionHandle = 7;
    r->requestHandle = 100 + item;
    r->closureHandle = 200 + item;
    r->msgType = kind.first;
    r->msgStatus = kind.second;
    r->itemSubject = "S.M" + std::to_string(item);
    r->subject = r->itemSubject;
    const long id = static_cast<long>(_published.size());
    r->dataStatus = "#" + std::to_string(id);
    int bytes = Pick(5) == 0 ? 0 : 1 + Pick(kind.first == 8 ? 900 : 300);
    // Now and then one past a quarter of the bound: what the item holds is
    // squeezed at once.
    if (Pick(40) == 0) bytes = static_cast<int>(_bound / 4) + Pick(static_cast<int>(_bound / 4));
    std::vector<unsigned char> data(static_cast<size_t>(bytes), static_cast<unsigned char>(id));
    if (bytes > 0) r->updateData.setFrom(data.data(), bytes, bytes);
    _published.push_back(Published{item, kind.first, kind.second, bytes > 0, SortOf(kind.first, kind.second, bytes > 0)});
    Queue(r);
  }

  // A connection status: Java sees it; it also lets the adapter notice that
  // the queue has drained.
  void Tick() {
    auto* status = quor3jni::create<ConnectionStatusMessage>();
    status->connectionHandle = 7;
    status->text = "#" + std::to_string(_published.size());
    _published.push_back(Published{-1, 0, 0, false, Sort::other});
    Queue(status);
  }

  void Queue(Message* response) {
    // The dropping's end is noticed before the response is looked at, which
    // may start the next: this response belongs to what comes after the end.
    const long before = static_cast<long>(_published.size()) - 1;
    const size_t ends = Ends();
    _adapter->queueResponse(response);
    if (Ends() != ends) {
      ASSERT_EQ(Ends(), ends + 1);
      // Everything held and every notice of that dropping is queued now:
      // a mark after them, in the consumer's order.
      _endsAt.push_back(before);
      auto* mark = quor3jni::create<ConnectionStatusMessage>();
      mark->connectionHandle = -1;
      _adapter->responseQueue().enqueue(mark);
    }
  }

  size_t Ends() const { return _log.ends; }

  void Consume(int count) {
    for (int i = 0; i < count; ++i) {
      Message* m = _adapter->responseQueue().dequeue();
      if (m == nullptr) break;
      if (m->type == ItemSubscriptionResponseMessage::messageType) {
        auto* r = static_cast<ItemSubscriptionResponseMessage*>(m);
        const int item = r->requestHandle - 100;
        if (r->dataStatus.empty()) {
          EXPECT_EQ(r->msgType, 6);
          EXPECT_EQ(r->msgStatus, 18);
          EXPECT_EQ(r->itemSubject, "S.M" + std::to_string(item));
          _seen.push_back(Seen{item, -1, false});
        } else {
          const long id = std::strtol(r->dataStatus.c_str() + 1, nullptr, 10);
          EXPECT_EQ(_published.at(static_cast<size_t>(id)).item, item);
          _seen.push_back(Seen{item, id, false});
        }
      } else if (m->connectionHandle == -1) {
        _seen.push_back(Seen{0, 0, true});
      } else if (m->type == ConnectionStatusMessage::messageType) {
        const long id = std::strtol(static_cast<ConnectionStatusMessage*>(m)->text.c_str() + 1, nullptr, 10);
        _seen.push_back(Seen{-1, id, false});
      }
      Message::destroy(m);
    }
  }

  // The notices of dropping `ending` against what each item lost in the
  // span of responses published since the dropping before it ended.
  void CheckNotices(const std::string& where, size_t ending, const std::vector<bool>& got,
                    const std::set<int>& noticed) {
    const long from = ending == 0 ? 0 : _endsAt[ending - 1];
    const long to = _endsAt[ending];
    // Per item: whether data went after the last whole response of it
    // that Java got (0 nothing went, 1 only statuses, 2 data).
    std::map<int, int> lostAfter;
    for (long id = from; id < to; ++id) {
      const Published& p = _published[static_cast<size_t>(id)];
      if (got[static_cast<size_t>(id)]) {
        if (p.sort == Sort::whole) lostAfter[p.item] = 0;
      } else {
        lostAfter[p.item] = std::max(lostAfter[p.item], p.sort == Sort::pureStatus ? 1 : 2);
      }
    }
    for (const auto& item : lostAfter) {
      if (item.first < 0) continue;  // a connection status
      const bool told = noticed.count(item.first) != 0;
      if (item.second == 2)
        EXPECT_TRUE(told) << where << ", dropping " << ending << ": item " << item.first
                          << " lost data after its last image and was not told stale";
      if (item.second == 0)
        EXPECT_FALSE(told) << where << ", dropping " << ending << ": item " << item.first
                           << " was told stale though nothing after its last image was lost";
    }
    for (int item : noticed)
      EXPECT_TRUE(lostAfter.count(item) != 0) << where << ": item " << item << " told stale, nothing of it lost";
  }

  // Counts the droppings that ended, as the log tells them.
  struct EndCounter : quor3jni::util::LoggerImpl {
    size_t ends = 0;
    void log(const std::string&, quor3jni::util::Logger::severity, const std::string& text) override {
      ends += text.rfind("Quor3Adapter: the response queue takes item responses again;", 0) == 0;
    }
  };

  std::mt19937 _random;
  size_t _bound;
  bool _squeezy;
  EndCounter _log;
  Quor3Adapter* _adapter;
  std::vector<Published> _published;
  std::vector<Seen> _seen;
  std::vector<long> _endsAt;  // publisher's count at each dropping's end
};

TEST(DroppingModel, JavaSeesWhatThePublisherSentAndStaleExactlyWhenDataAfterTheLastImageWasLost) {
  const long seeds = EnvLong("Q3_DROPPING_MODEL_SEEDS", 60);
  const long first = EnvLong("Q3_DROPPING_MODEL_FIRST", 1);
  size_t droppings = 0;
  for (long seed = first; seed < first + seeds; ++seed) {
    std::mt19937 shape(static_cast<uint32_t>(seed) * 2654435761u);
    const bool squeezy = shape() % 4 == 0;
    const int items = 1 + static_cast<int>(shape() % (squeezy ? 3 : 12));
    const size_t bound = size_t{2048} << (shape() % 4);  // 2 to 16 KiB
    Harness h(static_cast<uint32_t>(seed), bound, squeezy);
    for (int step = 0; step < 4000; ++step) h.Step(items);
    h.Finish();
    const std::string where = "seed " + std::to_string(seed);
    h.Judge(where);
    droppings += h.droppings();
    if (::testing::Test::HasFailure()) FAIL() << where << " (" << items << " items, bound " << bound << ")";
  }
  EXPECT_GT(droppings, static_cast<size_t>(seeds)) << "the schedules hardly dropped";
}

// An item that holds as many responses as it may during a dropping is
// squeezed by the next: what went before its last kept image or snapshot
// leaves it whole; only what went after makes it stale.
TEST(DroppingModel, AnItemMadeWholeByAKeptImageIsNotToldStale) {
  struct Case {
    const char* what;
    std::vector<int32_t> types;  // after 31 renames, each held or dropped in turn
    bool stale;
  };
  const std::vector<Case> cases = {
      {"an image, then a rename", {8, 18}, false},
      {"an image pass-through, then a rename", {24, 18}, false},
      {"a snapshot, then a rename", {13, 18}, false},
      {"a closing, then a rename", {3, 18}, false},
      {"an image, an update lost, then a rename", {8, 1, 18}, true},
      {"a snapshot, an update lost, then a rename", {13, 1, 18}, true},
      {"an image, then a status", {8, 6}, false},
  };
  Quor3Adapter::responseQueueBoundForTest = 64 * 1024;
  for (const Case& c : cases) {
    Quor3Adapter adapter("whole", new Quor3Adapter::MessageQueue(1, 10, 50,
                                                                  new quor3jni::util::CondVarQueueClientNotifier,
                                                                  new quor3jni::util::DummyTimer));
    auto response = [](int32_t item, int32_t msgType, int bytes) {
      auto* r = quor3jni::create<ItemSubscriptionResponseMessage>();
      r->connectionHandle = 7;
      r->requestHandle = item;
      r->msgType = msgType;
      r->itemSubject = "S.W" + std::to_string(item);
      std::vector<unsigned char> data(static_cast<size_t>(bytes), 1);
      r->updateData.setFrom(data.data(), bytes, bytes);
      return r;
    };
    // Another item's images fill the queue: the dropping begins.
    for (int i = 0; !adapter.dropping() && i < 1000; ++i) adapter.queueResponse(response(1, 8, 1000));
    ASSERT_TRUE(adapter.dropping()) << c.what;
    for (int i = 0; i < 31; ++i) adapter.queueResponse(response(2, 18, 10));
    for (int32_t type : c.types) adapter.queueResponse(response(2, type, 10));
    std::vector<int32_t> seen;
    TakeAll(adapter, 3, [&](const ItemSubscriptionResponseMessage& r) {
      if (r.requestHandle == 2) seen.push_back(r.msgStatus == 18 ? -18 : r.msgType);
    });
    ASSERT_FALSE(adapter.dropping()) << c.what;
    ASSERT_GE(seen.size(), 2u) << c.what;
    EXPECT_LE(seen.size(), 33u) << c.what << ": nothing was squeezed";
    EXPECT_EQ(seen.back() == -18, c.stale) << c.what;
    const size_t last = seen.size() - (seen.back() == -18 ? 2 : 1);
    EXPECT_EQ(seen[last], c.types.back()) << c.what << ": the last response did not reach Java last";
    EXPECT_EQ(seen[last - 1], c.types.front()) << c.what << ": what makes the item whole did not reach Java";
  }
  Quor3Adapter::responseQueueBoundForTest = 0;
}

// An item marked stale by a dropped update and then squeezed after renames
// to another subject: its notice has the later subject, as when a later
// update is dropped.
TEST(DroppingModel, TheStaleNoticeHasTheSubjectOfTheItemsLatestLoss) {
  struct Case {
    const char* what;
    bool updateFirst;  // an update with subject "A" dropped before the renames
    bool updateLast;   // an update with subject "C" dropped after them
    const char* subject;
  };
  const std::vector<Case> cases = {
      {"an update, then renames squeezed", true, false, "B"},
      {"renames squeezed, then an update", false, true, "C"},
  };
  Quor3Adapter::responseQueueBoundForTest = 64 * 1024;
  for (const Case& c : cases) {
    Quor3Adapter adapter("subject", new Quor3Adapter::MessageQueue(1, 10, 50,
                                                                    new quor3jni::util::CondVarQueueClientNotifier,
                                                                    new quor3jni::util::DummyTimer));
    auto response = [](int32_t item, int32_t msgType, const std::string& subject, int bytes) {
      auto* r = quor3jni::create<ItemSubscriptionResponseMessage>();
      r->connectionHandle = 7;
      r->requestHandle = item;
      r->msgType = msgType;
      r->itemSubject = "S.T" + std::to_string(item);
      r->subject = subject;
      std::vector<unsigned char> data(static_cast<size_t>(bytes), 1);
      r->updateData.setFrom(data.data(), bytes, bytes);
      return r;
    };
    for (int i = 0; !adapter.dropping() && i < 1000; ++i) adapter.queueResponse(response(1, 8, "S.T1", 1000));
    ASSERT_TRUE(adapter.dropping()) << c.what;
    if (c.updateFirst) adapter.queueResponse(response(2, 1, "A", 10));
    for (int i = 0; i < 40; ++i) adapter.queueResponse(response(2, 18, "B", 10));
    if (c.updateLast) adapter.queueResponse(response(2, 1, "C", 10));
    std::vector<std::string> notices;
    TakeAll(adapter, 3, [&](const ItemSubscriptionResponseMessage& r) {
      if (r.requestHandle == 2 && r.msgStatus == 18) notices.push_back(r.subject);
    });
    ASSERT_FALSE(adapter.dropping()) << c.what;
    EXPECT_EQ(notices, std::vector<std::string>{c.subject}) << c.what;
  }
  Quor3Adapter::responseQueueBoundForTest = 0;
}

// One response per item of 20,000 items lost in one dropping: the log
// names a fixed number of them, Java gets a notice for every one.
TEST(DroppingModel, ALargeDroppingLogsAFixedNumberOfLinesAndNoticesEveryItem) {
  playbacktest::CaptureLog& log = playbacktest::CaptureLog::installed();
  log.clear();
  Quor3Adapter::responseQueueBoundForTest = 4096;
  {
    Quor3Adapter adapter("many", new Quor3Adapter::MessageQueue(1, 10, 50,
                                                                 new quor3jni::util::CondVarQueueClientNotifier,
                                                                 new quor3jni::util::DummyTimer));
    auto response = [](int item, int32_t msgType) {
      auto* r = quor3jni::create<ItemSubscriptionResponseMessage>();
      r->connectionHandle = 7;
      r->requestHandle = item;
      r->msgType = msgType;
      r->itemSubject = "S.L" + std::to_string(item);
      std::vector<unsigned char> data(100, 1);
      r->updateData.setFrom(data.data(), 100, 100);
      return r;
    };
    const int items = 20000;
    for (int i = 1; !adapter.dropping() && i < 1000; ++i) adapter.queueResponse(response(i, 8));
    ASSERT_TRUE(adapter.dropping());
    for (int i = 1; i <= items; ++i) adapter.queueResponse(response(i, 1));
    EXPECT_EQ(adapter.staleItemCount(), static_cast<size_t>(items));
    std::set<int32_t> told;
    TakeAll(adapter, 10, [&](const ItemSubscriptionResponseMessage& r) {
      if (r.msgType == 6 && r.msgStatus == 18) told.insert(r.requestHandle);
    });
    EXPECT_EQ(told.size(), static_cast<size_t>(items));
  }
  Quor3Adapter::responseQueueBoundForTest = 0;
  size_t named = 0, more = 0;
  for (const playbacktest::LogLine& l : log.lines()) {
    named += l.text.rfind("Quor3Adapter: a response of ", 0) == 0;
    more += l.text == "Quor3Adapter: responses of more items were dropped; they are counted when the dropping ends";
  }
  EXPECT_EQ(named, 100u);
  EXPECT_EQ(more, 1u);
  EXPECT_TRUE(log.has(2, "Quor3Adapter: the response queue takes item responses again; 20000 were dropped, 20000 items "
                         "are stale until their next image"));
}

}  // namespace

// Publishers sending service lists and service statuses to a consumer that
// stalls for long stretches, on seeded random schedules. Whatever they send,
// the queue stays within its bound and what is held back stays within one
// list per publisher and one up and one down per service; Java gets each
// publisher's lists and each service's statuses in the order they came, the
// newest last, and a status is left out only where a later one of the
// service saying the same reached Java.
TEST(DroppingModel, ServiceListsAndStatusesOfAStalledConsumerStayWithinTheBound) {
  const long seeds = EnvLong("Q3_DROPPING_MODEL_SEEDS", 60);
  const long first = EnvLong("Q3_DROPPING_MODEL_FIRST", 1);
  constexpr int kPublishers = 4, kServices = 6;
  constexpr size_t kStatusBytes = 256;  // a service status with its name, as the bound counts it
  for (long seed = first; seed < first + seeds; ++seed) {
    const std::string where = "seed " + std::to_string(seed);
    std::mt19937 random(static_cast<uint32_t>(seed));
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    const size_t bound = 16384 + static_cast<size_t>(pick(4)) * 16384;
    Quor3Adapter::responseQueueBoundForTest = bound;
    Quor3Adapter adapter("model", new Quor3Adapter::MessageQueue(1, 10, 50,
                                                                 new quor3jni::util::CondVarQueueClientNotifier,
                                                                 new quor3jni::util::DummyTimer));
    struct Sent {
      int32_t type;   // list or status
      int32_t which;  // publisher, or service
      int32_t state;  // up or down (statuses)
    };
    std::vector<Sent> sent;
    std::vector<int32_t> seen;  // ids, in the consumer's order
    size_t largest = 0;         // the largest list's footprint
    auto take = [&](int count) {
      for (int i = 0; i < count; ++i) {
        Message* m = adapter.responseQueue().dequeue();
        if (m == nullptr) break;
        if (m->type != quor3jni::ConnectionStatusMessage::messageType) seen.push_back(m->closureHandle);
        Message::destroy(m);
      }
    };
    // Some schedules never take until the end: a consumer stalled for good.
    const int takeChance = pick(3) == 0 ? 0 : 3 + pick(10);
    const int steps = 1500;
    for (int step = 0; step < steps; ++step) {
      if (pick(100) < takeChance) {
        take(pick(4) == 0 ? 1000000 : 1 + pick(8));
        continue;
      }
      const int32_t id = static_cast<int32_t>(sent.size());
      Message* m;
      if (pick(3) == 0) {
        auto* list = quor3jni::create<SourceTableMessage>();
        list->publisherId = pick(kPublishers);
        const int bytes = 500 + pick(6000);
        std::vector<unsigned char> data(static_cast<size_t>(bytes), static_cast<unsigned char>(id));
        list->data.setFrom(data.data(), bytes, bytes);
        largest = std::max(largest, Quor3Adapter::responseFootprint(*list));
        sent.push_back(Sent{SourceTableMessage::messageType, list->publisherId, 0});
        m = list;
      } else {
        auto* status = quor3jni::create<ServiceStatusMessage>();
        status->status = pick(2) == 0 ? ServiceStatusMessage::up : ServiceStatusMessage::down;
        const int service = pick(kServices);
        status->serviceName = "SERVICE" + std::to_string(service);
        sent.push_back(Sent{ServiceStatusMessage::messageType, service, status->status});
        m = status;
      }
      m->connectionHandle = 7;
      m->closureHandle = id;
      adapter.queueResponse(m);
      // The queue holds up to its bound, and what a dropping handed over
      // when it ended: a list per publisher and two statuses per service.
      const size_t mostHeld = kPublishers * largest + 2 * kServices * kStatusBytes;
      ASSERT_LE(adapter.responseQueue().bytesHeld(), std::max(bound, largest) + mostHeld)
          << where << ", step " << step;
      ASSERT_LE(adapter.heldResponseCount(), static_cast<size_t>(kPublishers + 2 * kServices))
          << where << ", step " << step;
    }
    // Java reads again: the dropping ends at the next response.
    for (int i = 0; i < 100 && (i == 0 || adapter.dropping()); ++i) {
      take(1000000);
      adapter.queueResponse(quor3jni::create<quor3jni::ConnectionStatusMessage>());
    }
    take(1000000);
    ASSERT_FALSE(adapter.dropping()) << where;
    // In the order they came, nothing twice.
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << where;
    std::vector<bool> got(sent.size(), false);
    for (int32_t id : seen) got[static_cast<size_t>(id)] = true;
    // The newest of each publisher's lists and of each service's statuses
    // reaches Java; a status left out has a later one saying the same.
    std::map<std::pair<int32_t, int32_t>, size_t> newest;
    for (size_t id = sent.size(); id-- > 0;) {
      const Sent& s = sent[id];
      const std::pair<int32_t, int32_t> source(s.type, s.which);
      if (newest.count(source) == 0) {
        newest[source] = id;
        EXPECT_TRUE(got[id]) << where << ": the newest " << (s.type == SourceTableMessage::messageType ? "list of publisher " : "status of service ") << s.which << " was lost";
        continue;
      }
      if (got[id] || s.type != ServiceStatusMessage::messageType) continue;
      bool replaced = false;
      for (size_t later = id + 1; later < sent.size() && !replaced; ++later)
        replaced = got[later] && sent[later].type == s.type && sent[later].which == s.which &&
                   sent[later].state == s.state;
      EXPECT_TRUE(replaced) << where << ": status " << id << " of service " << s.which << " lost";
    }
  }
  Quor3Adapter::responseQueueBoundForTest = 0;
}

// Publishers that invent service names and publisher ids, send lists,
// service statuses and item floods while the connection's own statuses come
// too, to a consumer that stalls (for stretches, or for good until the bus
// thread waits for it), on seeded random schedules. Whatever they send, the
// native memory of the queue and of what is held stays within a small
// multiple of the bound at every step, and once Java reads again it has
// every connection status, each publisher's newest list and each service's
// newest status, all in the order they came.
std::function<void()>* g_javaReads = nullptr;

// A flush timer that only remembers whether it is set: the test fires it
// (by flushing) where the bus thread's loop would.
struct HeldFlush : quor3jni::util::TimerEvent {
  bool pending = false;
  void schedule(long) override { pending = true; }
  void reschedule(long) override { pending = true; }
  bool isPending() override { return pending; }
  void cancel() override { pending = false; }
};
struct HeldFlushTimer : quor3jni::util::Timer {
  quor3jni::util::TimerEvent* createTimerEvent(quor3jni::util::TimerClient&) override { return new HeldFlush; }
};

TEST(DroppingModel, PublishersInventingNamesKeepAStalledConsumersMemoryWithinTheBound) {
  const long seeds = EnvLong("Q3_DROPPING_MODEL_SEEDS", 60);
  const long first = EnvLong("Q3_DROPPING_MODEL_FIRST", 1);
  size_t waits = 0;
  for (long seed = first; seed < first + seeds; ++seed) {
    const std::string where = "seed " + std::to_string(seed);
    std::mt19937 random(static_cast<uint32_t>(seed));
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    const size_t bound = 16384 + static_cast<size_t>(pick(4)) * 16384;
    Quor3Adapter::responseQueueBoundForTest = bound;
    // A send batch of 10: what the bus thread has not handed over yet goes
    // with the flush timer, which runs on the bus thread between steps.
    Quor3Adapter adapter("model", new Quor3Adapter::MessageQueue(10, 10, 50,
                                                                 new quor3jni::util::CondVarQueueClientNotifier,
                                                                 new HeldFlushTimer));
    enum Kind { list, status, connection, item };
    struct Sent {
      Kind kind;
      int32_t which;  // publisher, service, or item
    };
    std::vector<Sent> sent;
    std::vector<int32_t> seen;  // ids, in the consumer's order
    size_t largest = 0;
    auto take = [&](int count, bool flush) {
      if (flush) adapter.responseQueue().writeNextBatchAndNotify();
      for (int i = 0; i < count; ++i) {
        Message* m = adapter.responseQueue().dequeue();
        if (m == nullptr) break;
        if (m->type != ItemSubscriptionResponseMessage::messageType ||
            !static_cast<ItemSubscriptionResponseMessage*>(m)->dataStatus.empty())
          seen.push_back(m->closureHandle);
        Message::destroy(m);
      }
    };
    // While the bus thread waits without reading the bus, Java reads a
    // little now and then; no flush timer runs then.
    size_t waited = 0;
    std::function<void()> javaReads = [&] {
      ++waited;
      take(1 + pick(20), false);
      if (waited % 100000 == 0) {
        ADD_FAILURE() << where << ": the bus thread waits for Java, which has nothing to take";
        adapter.responseQueue().writeNextBatchAndNotify();
      }
    };
    g_javaReads = &javaReads;
    Quor3Adapter::busNotReadForTest = [] { (*g_javaReads)(); };
    const int takeChance = pick(3) == 0 ? 0 : 2 + pick(8);
    int32_t nextService = 0, nextPublisher = 0;
    for (int step = 0; step < 3000; ++step) {
      if (pick(100) < takeChance) {
        take(pick(4) == 0 ? 1000000 : 1 + pick(8), true);
        continue;
      }
      const int32_t id = static_cast<int32_t>(sent.size());
      const int move = pick(100);
      Message* m;
      if (move < 20) {
        auto* table = quor3jni::create<SourceTableMessage>();
        // Mostly a new publisher, else one of the last few.
        table->publisherId = pick(2) == 0 || nextPublisher == 0 ? nextPublisher++ : nextPublisher - 1 - pick(std::min(nextPublisher, 3));
        const int bytes = pick(5) == 0 ? 0 : 200 + pick(3000);
        std::vector<unsigned char> data(static_cast<size_t>(bytes), static_cast<unsigned char>(id));
        if (bytes > 0) table->data.setFrom(data.data(), bytes, bytes);
        sent.push_back(Sent{list, table->publisherId});
        m = table;
      } else if (move < 60) {
        auto* s = quor3jni::create<ServiceStatusMessage>();
        s->status = pick(2) == 0 ? ServiceStatusMessage::up : ServiceStatusMessage::down;
        // Mostly a name never seen before.
        const int32_t service = pick(3) != 0 || nextService == 0 ? nextService++ : pick(nextService);
        s->serviceName = "SERVICE.WITH.A.LONGER.NAME." + std::to_string(service);
        sent.push_back(Sent{status, service});
        m = s;
      } else if (move < 65) {
        auto* c = quor3jni::create<ConnectionStatusMessage>();
        c->status = pick(3);
        c->text = "connection state " + std::to_string(id) + " told at some length";
        sent.push_back(Sent{connection, 0});
        m = c;
      } else {
        // An item flood: updates of a few items, now and then an image.
        auto* r = quor3jni::create<ItemSubscriptionResponseMessage>();
        const int32_t which = pick(4);
        r->requestHandle = 100 + which;
        r->msgType = pick(10) == 0 ? 8 : 1;
        r->itemSubject = "S.M" + std::to_string(which);
        r->dataStatus = "#";
        const int bytes = 1 + pick(400);
        std::vector<unsigned char> data(static_cast<size_t>(bytes), 1);
        r->updateData.setFrom(data.data(), bytes, bytes);
        sent.push_back(Sent{item, which});
        m = r;
      }
      largest = std::max(largest, Quor3Adapter::responseFootprint(*m));
      m->connectionHandle = 7;
      m->closureHandle = id;
      adapter.queueResponse(m);
      const size_t memory = adapter.responseQueue().bytesHeld() + adapter.heldResponseBytes();
      ASSERT_LE(memory, 4 * std::max(bound, largest)) << where << ", step " << step;
    }
    for (int i = 0; i < 100 && (i == 0 || adapter.dropping()); ++i) {
      take(1000000, true);
      adapter.queueResponse(quor3jni::create<ConnectionStatusMessage>());
    }
    take(1000000, true);
    ASSERT_FALSE(adapter.dropping()) << where;
    Quor3Adapter::busNotReadForTest = nullptr;
    g_javaReads = nullptr;
    waits += waited != 0;
    // In the order they came, nothing twice (the last connection statuses
    // are the test's own, with no id).
    std::vector<bool> got(sent.size(), false);
    int32_t last = -1;
    for (int32_t id : seen) {
      if (id == 0 && last >= 0) continue;
      ASSERT_LT(last, id) << where;
      last = id;
      got[static_cast<size_t>(id)] = true;
    }
    std::set<std::pair<int, int32_t>> newestSeen;
    for (size_t id = sent.size(); id-- > 0;) {
      const Sent& s = sent[id];
      if (s.kind == connection)
        EXPECT_TRUE(got[id]) << where << ": connection status " << id << " lost";
      if (s.kind != list && s.kind != status) continue;
      if (!newestSeen.insert({s.kind, s.which}).second) continue;
      EXPECT_TRUE(got[id]) << where << ": the newest " << (s.kind == list ? "list of publisher " : "status of service ")
                           << s.which << " was lost";
    }
  }
  Quor3Adapter::responseQueueBoundForTest = 0;
  // The schedules did make the bus thread wait.
  EXPECT_GT(waits, 0u);
}
