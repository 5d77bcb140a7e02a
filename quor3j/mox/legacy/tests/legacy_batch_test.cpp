// Batched subscriptions of the legacy engine: the thresholds at which
// batches leave, batched requests grouped by service subject (read byte by
// byte from the request transmitter), the bounds of the batching tables, the
// views of a request, and the start and end procedures around basket updates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/ChannelValue.h"
#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxChannels_int.h"
#include "mox/legacy/legacy_engine_int.h"

namespace {

// Subscribes through the legacy engine with batching on and checks which requests leave, when, and
// with what contents. A capturing transmitter stands in for the network, so requests end up as
// byte strings in file-level vectors that the fixture empties before each test. Parse decodes such
// a string by hand, checking the fixed identity fields on the way and returning the rest for
// comparison. The usual order is quor_batch, several subscriptions, quor_unbatch, then a look at
// the captured requests; the last test also feeds a basket update back in and reads the recorded
// callbacks.
typedef std::vector<unsigned char> Bytes;

// Entry i here and entry i of channels belong to the same request, since Capture appends to both.
std::vector<Bytes> sent;
std::vector<uint32_t> channels;
std::vector<std::string> events;

// Copies the bytes, so a request can still be parsed after the engine's call has returned.
// Returning 0 tells the engine that the send succeeded.
int Capture(ChannelValue* channel, const unsigned char* bytes, unsigned length) {
  sent.push_back(Bytes(bytes, bytes + length));
  channels.push_back(cv_Selector(channel));
  return 0;
}

// The closure is the subscriber's name as a C string, so an event reads like "a:EQ.ABC.N:AA:2":
// name, subject, data, indicator.
void Record(const char* subject, const char* data, uint16_t length, signed char, void* closure,
            uint8_t indicator) {
  events.push_back(std::string(static_cast<const char*>(closure)) + ":" + subject + ":" +
                   std::string(data, length) + ":" + std::to_string(indicator));
}
void Start(void* closure) { events.push_back(std::string("start:") + static_cast<char*>(closure)); }
void End(void* closure) { events.push_back(std::string("end:") + static_cast<char*>(closure)); }

char kClosure[] = "batch";

class LegacyBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    quor_ResetEngineForTest();
    QUOR_SetDefaultChannel(nullptr);  // channels are queued, their opening fails here
    sent.clear();
    channels.clear();
    events.clear();
    quor_SetRequestTransmit(Capture);
    quorHostId = 0x0100007Fu;
    quor_SetUserIdentity("bob", "hq");
    quor_set_appname("app");
    // Four different bytes, so that Parse can tell the byte order of the process id in a request.
    quorPid = 0x01020304;
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's file.
    tokens_ = "/tmp/q3_legacy_batch_tokens_" + std::to_string(getpid());
    FILE* f = std::fopen(tokens_.c_str(), "w");
    std::fputs("7 quor\n", f);
    std::fclose(f);
    chan_ResetTokensForTest();
    chan_SetTokenFile(const_cast<char*>(tokens_.c_str()));
    err_ = std::tmpfile();
    // The error stream is swapped for a temporary file that Errors can read; TearDown must put the
    // old one back before closing the file.
    saved_ = MoxOutput.err;
    MoxOutput.err = err_;
  }
  void TearDown() override {
    MoxOutput.err = saved_;
    std::fclose(err_);
    quor_SetRequestTransmit(nullptr);
    quor_ResetEngineForTest();
    unlink(tokens_.c_str());
  }
  // Returns everything written since SetUp, not just what is new: it rewinds first and reads to
  // the end, which also leaves the position where later messages are appended.
  std::string Errors() {
    std::fflush(err_);
    std::rewind(err_);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) s.append(buf, n);
    return s;
  }
  // The expected result code defaults to 0; tests of refusals pass the error code as the last
  // argument. The name in who becomes the closure that Record prints, so it must outlive the
  // subscription.
  Subsc_node* Subscribe(const std::string& subject, uint8_t type, const char* who = "s",
                        const void* view = nullptr, int viewLength = 0, int expect = 0) {
    Subsc_node* s = nullptr;
    EXPECT_EQ(expect, quor_subscribe(&s, subject.c_str(), Record, const_cast<char*>(who), type,
                                     view, viewLength))
        << subject;
    return s;
  }
  // Distinct subjects that share the first part "EQ", so they fall under one service subject,
  // "EQ...QUERY". Name(7) is "EQ.S0007.N.X".
  static std::string Name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "EQ.S%04d.N.X", i);
    return name;
  }
  std::string tokens_;
  FILE* err_ = nullptr;
  FILE* saved_ = nullptr;
};

// Items of a batched request: (handle, view index, subject text).
struct Item {
  uint32_t handle;
  // Counts from 1 in the order views were first used; 0 means the item has no view.
  int view;
  std::string subject;
  bool operator==(const Item& o) const {
    return handle == o.handle && view == o.view && subject == o.subject;
  }
};

// Reads a 16-bit number, high byte first.
unsigned U16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

// Reads a batched request: its body fields and items; the identity block is
// checked on the way.
struct Request {
  int type = -1, layout = -1, count = -1;
  Bytes views;
  std::vector<Item> items;
  std::string service;
};
// Uses EXPECT checks throughout because gtest's ASSERT macros need a function returning void; a
// failed check is reported and parsing goes on.
Request Parse(const Bytes& r) {
  Request q;
  // The subject area's length stands at offset 6 and the area itself at 8, so the body starts at 8
  // + area.
  const unsigned area = U16(r.data() + 6);
  char text[128];
  uint16_t used = 0;
  quor_subject subj;
  EXPECT_EQ(0, QUOR_UnpackSubject(&subj, text, r.data() + 8, static_cast<int>(area), &used));
  q.service = text;
  const unsigned char* body = r.data() + 8 + area;
  EXPECT_EQ(2, body[0]);
  EXPECT_EQ(4, body[1]);
  q.type = body[2];
  q.layout = body[3];
  // The reply channel: 07 is the token that the fixture's token file gives "quor". The channel
  // value takes 64 bytes, from body offset 4 up to the count at 68.
  EXPECT_EQ(0x1207FFFFu, cv_Selector(reinterpret_cast<const ChannelValue*>(body + 4)));
  q.count = static_cast<int>(U16(body + 68));
  // Counted in 16-bit words, so views of 6 and 4 bytes give 5 words and the names start at 72 + 10
  // = 82.
  const unsigned words = U16(body + 70);
  q.views.assign(body + 72, body + 72 + 2 * words);
  unsigned pos = 72 + 2 * words;
  // User, application and host (with terminators), padded to even, even and
  // a multiple of 4 from the body's start, then the process id.
  std::vector<std::string> names;
  for (int k = 0; k < 3; ++k) {
    const unsigned n = U16(body + pos);
    names.push_back(std::string(reinterpret_cast<const char*>(body + pos + 2), n));
    pos += 2 + n;
    // pad holds the unpadded end, so the target stays put while pos advances. Without views, "bob"
    // ends at 78 and "app" at 84, both already even; "hq" ends at 89 and is padded to 92.
    for (unsigned pad = pos; pos < (k < 2 ? (pad + 1) & ~1u : (pad + 3) & ~3u); ++pos)
      EXPECT_EQ(0, body[pos]);
  }
  // The explicit lengths take in the terminating zero, which the lengths in the request count too.
  EXPECT_EQ((std::vector<std::string>{std::string("bob", 4), std::string("app", 4),
                                      std::string("hq", 3)}),
            names);
  EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(body + pos, body + pos + 4));
  pos += 4;
  const unsigned char* end = r.data() + r.size();
  const unsigned char* p = body + pos;
  while (p < end) {
    EXPECT_LE(8, end - p);
    // An item is a 4-byte handle, a 2-byte view index and a 2-byte area length, followed by the
    // subject area.
    Item it{(static_cast<uint32_t>(U16(p)) << 16) | U16(p + 2), static_cast<int16_t>(U16(p + 4)),
            ""};
    const unsigned itemArea = U16(p + 6);
    EXPECT_EQ(0u, itemArea % 4);
    EXPECT_EQ(0, QUOR_UnpackSubject(&subj, text, p + 8, static_cast<int>(itemArea), &used));
    EXPECT_LE(used, itemArea);
    it.subject = text;
    q.items.push_back(it);
    p += 8 + itemArea;
  }
  // Items are read up to the end of the request, so this compares the count field with what is
  // really there.
  EXPECT_EQ(q.count, static_cast<int>(q.items.size()));
  return q;
}

// Until the total reaches the size, a batch leaves after each half size; after that, after each
// full size. For 10 that gives 5 and 10, then 20 and 30; the remaining 5 of the 35 wait for
// quor_unbatch and are not in the list.
TEST_F(LegacyBatch, BatchesLeaveAtTheThresholds) {
  const struct {
    int size;
    int subscriptions;
    std::vector<int> at;  // subscription counts after which a batch left
  } cases[] = {
      {400, 1300, {200, 400, 800, 1200}},
      {1, 3, {1, 2, 3}},
      {10, 35, {5, 10, 20, 30}},
      {3, 8, {1, 2, 3, 6}},  // half of 3 is 1
  };
  for (const auto& c : cases) {
    quor_ResetEngineForTest();
    quor_batch(c.size, nullptr, nullptr, nullptr);
    std::vector<int> at;
    int batches = 0;
    for (int i = 1; i <= c.subscriptions; ++i) {
      Subscribe(Name(i), 2);
      // A changed counter means that the Subscribe call just made sent a batch.
      if (num_sub_batches != batches) {
        batches = num_sub_batches;
        at.push_back(i);
      }
    }
    EXPECT_EQ(c.at, at) << "size " << c.size;
    quor_unbatch();
    EXPECT_EQ(0, Batching);
    EXPECT_EQ(0, num_sub_batches);
  }
}

TEST_F(LegacyBatch, SizeIsBoundedAndASecondBatchChangesNothing) {
  quor_batch(5000, Start, End, kClosure);
  EXPECT_EQ(4000, quor_batch_size);
  EXPECT_EQ(1, Batching);
  quor_batch(10, nullptr, nullptr, nullptr);
  EXPECT_EQ(4000, quor_batch_size);
  // The second call passed null procedures, yet Start is still in place.
  EXPECT_EQ(reinterpret_cast<void*>(Start), reinterpret_cast<void*>(batchStartProc));
  quor_unbatch();
  quor_batch(0, nullptr, nullptr, nullptr);  // 0 keeps the size
  EXPECT_EQ(4000, quor_batch_size);
  quor_unbatch();
  quor_unbatch();  // not batching: nothing
  EXPECT_EQ(0, Batching);
}

TEST_F(LegacyBatch, RequestsAreGroupedByServiceSubject) {
  quor_batch(400, nullptr, nullptr, nullptr);
  Subsc_node* a = Subscribe("EQ.ABC.N", 6);
  Subsc_node* b = Subscribe("FX.GBP.X", 6);
  Subsc_node* c = Subscribe("EQ.DEF.N", 6);
  Subsc_node* d = Subscribe("EQ.ABC.N", 2);  // another type: a request of its own
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(1, a->pending);
  // Four subscriptions but three subjects: one channel serves both types of EQ.ABC.N.
  EXPECT_EQ(3, num_chans_batched);  // EQ.ABC.N's channel queued once
  quor_unbatch();
  ASSERT_EQ(3u, sent.size());
  const Request eq = Parse(sent[0]);
  EXPECT_EQ("EQ...QUERY", eq.service);
  EXPECT_EQ(6, eq.type);
  EXPECT_EQ(2, eq.layout);
  EXPECT_TRUE(eq.views.empty());
  EXPECT_EQ((std::vector<Item>{{a->handle, 0, "EQ.ABC.N"}, {c->handle, 0, "EQ.DEF.N"}}), eq.items);
  const Request fx = Parse(sent[1]);
  EXPECT_EQ("FX...QUERY", fx.service);
  EXPECT_EQ((std::vector<Item>{{b->handle, 0, "FX.GBP.X"}}), fx.items);
  EXPECT_NE(channels[0], channels[1]);
  const Request other = Parse(sent[2]);
  EXPECT_EQ(2, other.type);
  EXPECT_EQ((std::vector<Item>{{d->handle, 0, "EQ.ABC.N"}}), other.items);
  // Without a channel layer the queued openings fail and say so.
  EXPECT_NE(std::string::npos, Errors().find("Unable to open channel for listening"));
  EXPECT_EQ(0, num_chans_batched);
}

TEST_F(LegacyBatch, TablesAreBounded) {
  quor_batch(4000, nullptr, nullptr, nullptr);
  // Ten types fit; an eleventh is refused and its subscription not kept.
  const uint8_t types[11] = {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12};
  for (int i = 0; i < 10; ++i) Subscribe(Name(i), types[i]);
  EXPECT_EQ(10, numBatchTypes);
  // 110 is QUOR_ERROR_OUT_OF_MEMORY, returned here for a full table.
  Subscribe(Name(10), types[10], "s", nullptr, 0, 110);
  EXPECT_EQ(nullptr, quor_find_subject(Name(10).c_str()));
  EXPECT_NE(std::string::npos, Errors().find("eleventh type"));
  quor_unbatch();
  // Channel openings beyond 4000 send the batch first.
  quor_ResetEngineForTest();
  quor_batch(4000, nullptr, nullptr, nullptr);
  // These subscriptions do not count towards the size thresholds, or batches would have left at
  // 2000 and 4000. The single batch comes from the 4001st channel, which finds the table full and
  // is then queued alone.
  for (int i = 0; i < 4001; ++i) Subscribe(Name(i), 0x80);  // no request, a channel each
  EXPECT_EQ(1, num_sub_batches);
  EXPECT_EQ(1, num_chans_batched);
  quor_unbatch();  // the last opening still leaves
  EXPECT_EQ(0, num_chans_batched);
}

TEST_F(LegacyBatch, ViewsTravelWithTheirRequest) {
  quor_batch(400, nullptr, nullptr, nullptr);
  static const uint16_t viewA[3] = {0x0102, 0x0304, 0};
  static const uint16_t viewB[2] = {0x0506, 0};
  Subsc_node* a = Subscribe("EQ.ABC.N", 6, "a", viewA, 6);
  Subsc_node* b = Subscribe("EQ.DEF.N", 6, "b", viewB, 4);
  Subsc_node* c = Subscribe("EQ.GHI.N", 6, "c", viewA, 6);  // the same view again
  quor_unbatch();
  ASSERT_EQ(1u, sent.size());
  const Request r = Parse(sent[0]);
  // The expected bytes are taken straight from memory: view words travel as the caller stored
  // them, without a byte swap.
  Bytes views(reinterpret_cast<const unsigned char*>(viewA),
              reinterpret_cast<const unsigned char*>(viewA) + 6);
  views.insert(views.end(), reinterpret_cast<const unsigned char*>(viewB),
               reinterpret_cast<const unsigned char*>(viewB) + 4);
  EXPECT_EQ(views, r.views);
  EXPECT_EQ(
      (std::vector<Item>{
          {a->handle, 1, "EQ.ABC.N"}, {b->handle, 2, "EQ.DEF.N"}, {c->handle, 1, "EQ.GHI.N"}}),
      r.items);

  // A 101st view is refused; a view that cannot fit a request too.
  quor_ResetEngineForTest();
  sent.clear();
  quor_batch(4000, nullptr, nullptr, nullptr);
  // All these views hold the same zero bytes, yet the 101st is refused: views are told apart by
  // address, not by content.
  static uint16_t many[101][2];
  for (int i = 0; i < 100; ++i) Subscribe(Name(i), 6, "v", many[i], 4);
  Subscribe(Name(100), 6, "v", many[100], 4, 110);
  Subscribe(Name(101), 6, "v", many[3], 4);  // a known view still fits
  static uint16_t huge[8000];
  // 16000 bytes of view leave no room for the header and names in a request of at most 16000,
  // hence QUOR_ERROR_DATA_TOO_LONG (102).
  Subscribe(Name(102), 2, "h", huge, 16000, 102);
  EXPECT_EQ(nullptr, quor_find_subject(Name(102).c_str()));
  quor_unbatch();
  for (const Bytes& p : sent) EXPECT_LE(p.size(), 16000u);
  // A large view sends what was gathered before it, then goes alone.
  quor_ResetEngineForTest();
  sent.clear();
  quor_batch(4000, nullptr, nullptr, nullptr);
  static uint16_t big1[4000], big2[4000];
  Subscribe(Name(1), 2, "x", big1, 8000);
  Subscribe(Name(2), 2, "y", big2, 8000);
  // Two views of 8000 bytes plus headers exceed 16000, so the second subscription pushes out the
  // first while batching is still on.
  EXPECT_EQ(1u, sent.size());
  quor_unbatch();
  ASSERT_EQ(2u, sent.size());
  for (const Bytes& p : sent) {
    EXPECT_LE(p.size(), 16000u);
    EXPECT_EQ(8000u, Parse(p).views.size());
  }
}

TEST_F(LegacyBatch, BasketUpdatesReachTheBatchBetweenStartAndEnd) {
  quor_batch(400, Start, End, kClosure);
  Subsc_node* a = Subscribe("EQ.ABC.N", 6, "a");
  Subsc_node* b = Subscribe("EQ.DEF.N", 6, "b");
  // Batching ends before the update arrives; the procedures and closure given to quor_batch still
  // apply to the subscriptions made under it.
  quor_unbatch();
  Bytes body = {1, 5, 0, 0, 0, 0, 0, 2, 0, 2};
  for (auto [sub, text] : {std::pair<Subsc_node*, std::string>{a, "AA"}, {b, "BBB"}}) {
    // The handle goes out high byte first; it is how the engine finds the subscription. With its 4
    // further bytes, the last being the text length, item a takes 10 bytes and item b 11, for a
    // body of 31.
    for (int k = 3; k >= 0; --k) body.push_back(static_cast<unsigned char>(sub->handle >> (8 * k)));
    body.insert(body.end(), {10, 0, 0, static_cast<unsigned char>(text.size())});
    body.insert(body.end(), text.begin(), text.end());
  }
  ASSERT_EQ(0, QUOR_BasketUpdateSink(body.data(), static_cast<unsigned>(body.size())));
  EXPECT_EQ(
      (std::vector<std::string>{"start:batch", "a:EQ.ABC.N:AA:2", "b:EQ.DEF.N:BBB:2", "end:batch"}),
      events);
  // The first image clears the pending mark that a batched subscription carries.
  EXPECT_EQ(0, a->pending);
  EXPECT_EQ(1, a->imageReceived);
  EXPECT_EQ(1, b->imageReceived);
}

}  // namespace
