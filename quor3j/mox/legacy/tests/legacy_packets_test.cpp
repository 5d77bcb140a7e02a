// Data and basket update packets of the legacy protocol, dispatched in-process
// to subscribers of the engine; requests are captured instead of published.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxChannels_int.h"
#include "mox/legacy/legacy_control_int.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/session/MoxSession.h"

namespace {

// Checks the legacy engine by building packets byte by byte, passing them to the packet sinks and
// comparing what subscribers receive. Sub registers Record as the callback, which fills
// deliveries, while Capture takes the place of the transport and fills requests. The fixture
// resets the engine and these shared vectors before each test and redirects the error stream, so
// Errors can compare messages exactly. Other tests call the subscriber, service, request and
// control header functions directly. Several steps rely on state left by earlier ones in the same
// test, so their order matters.
typedef std::vector<unsigned char> Bytes;

struct Delivery {
  std::string who;
  std::string subject;
  Bytes data;
  int form;
  int indicator;
};

// Globals, because Record and Capture are passed as plain function pointers. Entries stay in
// arrival order, and SetUp empties all three vectors; a test that checks one step at a time clears
// them again itself.
std::vector<Delivery> deliveries;
std::vector<Bytes> requests;
std::vector<uint32_t> requestChannels;

// Copies the subject and the record, so assertions can run after the callback has returned. The
// closure must be a C string that is still alive, which holds for the literals given to Sub. The
// signed form is widened to int, so the wire byte 0xFD compares as -3.
void Record(const char* subject, const char* data, uint16_t length, signed char form, void* closure,
            uint8_t indicator) {
  deliveries.push_back(
      {static_cast<const char*>(closure), subject, Bytes(data, data + length), form, indicator});
}

// Pushes to both vectors on each call, so requestChannels[i] is the selector that requests[i] was
// sent on. It returns 0 to tell the engine that the send succeeded.
int Capture(ChannelValue* channel, const unsigned char* bytes, unsigned length) {
  requests.push_back(Bytes(bytes, bytes + length));
  requestChannels.push_back(cv_Selector(channel));
  return 0;
}

// Gives each test a freshly reset engine, captured requests, a private token file and a temporary
// file in place of the error stream. TearDown resets the engine again, so tests may leave their
// subscribers undestroyed.
class LegacyPackets : public ::testing::Test {
 protected:
  void SetUp() override {
    quor_ResetEngineForTest();
    deliveries.clear();
    requests.clear();
    requestChannels.clear();
    quor_SetRequestTransmit(Capture);
    quorHostId = 0x0100007Fu;
    // The static initialiser writes the file once per process, and the process id in the name
    // keeps parallel test runs apart. The exit handler can capture nothing, so it builds the same
    // path again to remove the file.
    static std::string tokens = [] {
      std::string path = "/tmp/q3_legacy_tokens_" + std::to_string(getpid());
      FILE* f = std::fopen(path.c_str(), "w");
      std::fputs("7 quor\n", f);
      std::fclose(f);
      std::atexit([] { unlink(("/tmp/q3_legacy_tokens_" + std::to_string(getpid())).c_str()); });
      return path;
    }();
    // Tokens are dropped before the file is named, so that "quor" resolves to 7 from this file.
    // SingleRequestBytes depends on that number in its reply selector.
    chan_ResetTokensForTest();
    chan_SetTokenFile(const_cast<char*>(tokens.c_str()));
    err_ = std::tmpfile();
    saved_ = MoxOutput.err;
    MoxOutput.err = err_;
  }
  void TearDown() override {
    // The saved stream goes back before the temporary file is closed, so MoxOutput.err does not
    // point at a closed file during the engine reset below.
    MoxOutput.err = saved_;
    std::fclose(err_);
    quor_SetRequestTransmit(nullptr);
    quor_ResetEngineForTest();
  }
  // Returns the text written since the previous call, or since SetUp for the first one. It reads
  // the file to its end and then swaps in a new empty one, so each message is seen once and
  // MoxOutput.err must be pointed at the replacement.
  std::string Errors() {
    std::fflush(err_);
    std::rewind(err_);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) s.append(buf, n);
    std::fclose(err_);
    err_ = std::tmpfile();
    MoxOutput.err = err_;
    return s;
  }
  FILE* err_ = nullptr;
  FILE* saved_ = nullptr;
};

// Header for A.B.C.D: version 1, 1, reserved, magic 0x5A87, area 16, the
// packed subject (13 bytes) and three bytes of padding.
const Bytes kHeaderABCD = {1, 1,   0, 0,   0x5A, 0x87, 0, 16,  4, 1, 1, 1,
                           1, 'A', 0, 'B', 0,    'C',  0, 'D', 0, 0, 0, 0};

// Appends a 12-byte body and then the record to the 24-byte header. From the packet's start, the
// body version is at 24, the type at 25, tte at 30, form at 31, indicator at 32 and the record at
// 36. Tests patch these offsets directly. The casts keep the low byte, so tte must stay within 0
// to 255.
Bytes DataPacket(unsigned tte, unsigned indicator, const Bytes& record, int form = 2) {
  Bytes p = kHeaderABCD;
  Bytes body = {1,
                1,
                0,
                0,
                0,
                0,
                static_cast<unsigned char>(tte),
                static_cast<unsigned char>(form),
                static_cast<unsigned char>(indicator),
                0,
                0,
                0};
  p.insert(p.end(), body.begin(), body.end());
  p.insert(p.end(), record.begin(), record.end());
  return p;
}

// Subscribes Record with the name as its closure. The pointer itself is handed over, so the name
// must outlive the subscriber. A failed create is reported by the expectation and the test carries
// on with whatever s holds.
Subsc_node* Sub(const char* subject, uint8_t type, const char* who) {
  Subsc_node* s = nullptr;
  EXPECT_EQ(0, subsc_node_create(&s, subject, Record, const_cast<char*>(who), type));
  return s;
}

// Joins the receivers in delivery order, with a comma after each one. Two deliveries to "u" give
// "u,u,", so one comparison checks the receivers, their order and their number.
std::string Who() {
  std::string s;
  for (const Delivery& d : deliveries) s += d.who + ",";
  return s;
}

TEST_F(LegacyPackets, HandWrittenDataPacket) {
  Subsc_node* s = Sub("A.B.C.D", 2, "u");
  const Bytes packet = {1, 1, 0, 0, 0x5A, 0x87, 0, 16, 4, 1, 1, 1, 1, 'A', 0, 'B', 0, 'C', 0, 'D',
                        0, 0, 0, 0,
                        // body: 1, 1, reserved, tte 10, form -3, indicator 1, reserved
                        1, 1, 0, 0, 0, 0, 10, 0xFD, 1, 0, 0, 0,
                        // record
                        0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(0, QUOR_PacketSink(packet.data(), packet.size(), s->subject));
  ASSERT_EQ(1u, deliveries.size());
  EXPECT_EQ("A.B.C.D", deliveries[0].subject);
  EXPECT_EQ((Bytes{0xDE, 0xAD, 0xBE, 0xEF}), deliveries[0].data);
  EXPECT_EQ(-3, deliveries[0].form);
  EXPECT_EQ(1, deliveries[0].indicator);
  // The reply channel (no closure) finds the node by the packet's subject.
  EXPECT_EQ(0, QUOR_PacketSink(packet.data(), packet.size(), nullptr));
  EXPECT_EQ(2u, deliveries.size());
  // A subject packed as four parts finds the node of EQ.IBM.
  Sub("EQ.IBM", 2, "eq");
  // The packed subject is a part count of 4, the lengths 2, 3, 0, 0 and then each part with its
  // terminator: 1 + 4 + 3 + 4 + 1 + 1 = 14 bytes. Two padding bytes fill the area of 16, so the
  // body starts at 24 here too.
  const Bytes four = {1, 1, 0, 0, 0x5A, 0x87, 0, 16, 4, 2, 3, 0, 0, 'E', 'Q', 0, 'I', 'B', 'M',
                      0, 0, 0, 0, 0,    1,    1, 0,  0, 0, 0, 0, 2, 1,   0,   0, 0,   'x'};
  EXPECT_EQ(0, QUOR_PacketSink(four.data(), four.size(), nullptr));
  ASSERT_EQ(3u, deliveries.size());
  EXPECT_EQ("eq", deliveries[2].who);
  EXPECT_EQ("EQ.IBM", deliveries[2].subject);
  EXPECT_EQ("", Errors());
}

TEST_F(LegacyPackets, Indicators) {
  // The three subscribers differ only in type (1, 2 and 6). They are created in the order in which
  // the table below expects them to be called.
  Subsc_node* snap = Sub("A.B.C.D", 1, "snap");
  Sub("A.B.C.D", 2, "upd");
  Sub("A.B.C.D", 6, "all");
  Subj_node* node = snap->subject;
  // The rows run against the same three subscribers and can't be reordered. The first row with
  // indicator 2 and no closure gives everyone an image, so the identical row after it reaches
  // nobody. With the node as closure the same indicator is delivered again, and the subscribers of
  // type 2 and 6 each send a request.
  struct Case {
    unsigned indicator;
    bool closure;
    const char* who;
    size_t requests;
  } cases[] = {
      {1, true, "snap,upd,all,", 0},
      {4, true, "snap,upd,all,", 0},
      {16, true, "snap,", 0},
      {32, true, "", 0},
      {2, false, "snap,upd,all,", 0},  // none has an image yet
      {2, false, "", 0},               // every one has it now
      {2, true, "snap,upd,all,", 2},   // re-requested (type 16) for upd and all
      {8, true, "", 0},
      {3, true, "", 0},
  };
  for (const Case& c : cases) {
    deliveries.clear();
    requests.clear();
    Bytes p = DataPacket(0, c.indicator, {7});
    EXPECT_EQ(0, QUOR_PacketSink(p.data(), p.size(), c.closure ? node : nullptr));
    EXPECT_EQ(c.who, Who()) << c.indicator;
    ASSERT_EQ(c.requests, requests.size()) << c.indicator;
    for (const Bytes& r : requests) EXPECT_EQ(16, r[8 + 16 + 2]);  // after EQ...QUERY's area
    // Read on every pass, even when nothing is expected, so that a message from one row can't be
    // counted against the next.
    std::string errors = Errors();
    if (c.indicator == 8 || c.indicator == 3)
      EXPECT_EQ("Invalid indicator val in pkt in QUOR_PacketSink\n", errors);
    else
      EXPECT_EQ("", errors);
  }
}

// Each case changes one thing in a packet that is otherwise accepted, so the result can be put
// down to that change. A refusal returns -1, and two of the magic numbers are refused without a
// message.
TEST_F(LegacyPackets, RefusedPackets) {
  Subsc_node* s = Sub("A.B.C.D", 2, "u");
  Bytes good = DataPacket(0, 1, {1, 2});
  struct Case {
    const char* name;
    Bytes packet;
    const char* errors;
  } cases[] = {
      {"version 2",
       [&] {
         Bytes p = good;
         p[0] = 2;
         return p;
       }(),
       "Error on incoming packet:  QUOR_ERROR_INCOMPATIBLE_VERSION\n"},
      {"magic 5A89",
       [&] {
         Bytes p = good;
         p[5] = 0x89;
         return p;
       }(),
       ""},
      {"magic 5A88",
       [&] {
         Bytes p = good;
         p[5] = 0x88;
         return p;
       }(),
       ""},
      {"bad magic",
       [&] {
         Bytes p = good;
         p[5] = 0x86;
         return p;
       }(),
       "Error on incoming packet:  QUOR_ERROR_BAD_MAGIC_NUMBER\n"},
      {"area past the packet",
       [&] {
         Bytes p = good;
         // The area length is big-endian, so this turns 0x0010 into 0xFF10, or 65296 bytes, far
         // more than the packet holds.
         p[6] = 0xFF;
         return p;
       }(),
       "Error on incoming packet:  QUOR_ERROR_MALFORMED_PACKET\n"},
      {"area cuts the subject",
       [&] {
         Bytes p = good;
         // The packed A.B.C.D needs 13 bytes, so an area of 12 fits in the packet but cuts off the
         // subject's last terminator.
         p[7] = 12;
         return p;
       }(),
       "Error on incoming packet:  QUOR_ERROR_MALFORMED_PACKET\n"},
      {"short header", Bytes(good.begin(), good.begin() + 7),
       "Error on incoming packet:  QUOR_ERROR_MALFORMED_PACKET\n"},
      {"short body", Bytes(good.begin(), good.begin() + 24 + 11),
       "Error on incoming packet:  QUOR_ERROR_INCOMPATIBLE_VERSION\n"},
      {"body version 2",
       [&] {
         Bytes p = good;
         p[24] = 2;
         return p;
       }(),
       "Error on incoming packet:  QUOR_ERROR_INCOMPATIBLE_VERSION\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(-1, QUOR_PacketSink(c.packet.data(), c.packet.size(), s->subject)) << c.name;
    EXPECT_EQ(c.errors, Errors()) << c.name;
  }
  EXPECT_TRUE(deliveries.empty());
  // Other body types and unknown subjects are dropped quietly.
  Bytes other = good;
  // Offset 25 is the body type. A type that isn't handled returns 0, unlike a wrong body version,
  // which returns -1.
  other[25] = 3;
  EXPECT_EQ(0, QUOR_PacketSink(other.data(), other.size(), s->subject));
  Bytes elsewhere = {1, 1, 0, 0, 0x5A, 0x87, 0, 4, 1, 1, 'X', 0,
                     1, 1, 0, 0, 0,    0,    0, 2, 1, 0, 0,   0};
  EXPECT_EQ(0, QUOR_PacketSink(elsewhere.data(), elsewhere.size(), nullptr));
  EXPECT_EQ(0, QUOR_PacketSink(elsewhere.data(), elsewhere.size(), s->subject));  // no match
  EXPECT_TRUE(deliveries.empty());
  // A record longer than the copy buffer is dropped with a message.
  Bytes big = DataPacket(0, 1, Bytes(16001, 0x55));
  EXPECT_EQ(-1, QUOR_PacketSink(big.data(), big.size(), s->subject));
  EXPECT_EQ("Record of 16001 bytes for A.B.C.D exceeds the record buffer, dropped\n", Errors());
  Bytes full = DataPacket(0, 1, Bytes(16000, 0x55));
  EXPECT_EQ(0, QUOR_PacketSink(full.data(), full.size(), s->subject));
  ASSERT_EQ(1u, deliveries.size());
  EXPECT_EQ(16000u, deliveries[0].data.size());
}

// The ttl is half the packet's tte, rounded down and never below 1: 10 gives 5, 255 gives 127, and
// both 0 and 1 give 1. The countdown must start within 0 to ttl - 1.
TEST_F(LegacyPackets, TimeToExpiry) {
  Subsc_node* s = Sub("A.B.C.D", 2, "u");
  struct Case {
    unsigned tte;
    int ttl;
  } cases[] = {{10, 5}, {0, 1}, {1, 1}, {255, 127}};
  for (const Case& c : cases) {
    Bytes p = DataPacket(c.tte, 2, {});
    ASSERT_EQ(0, QUOR_PacketSink(p.data(), p.size(), s->subject));
    EXPECT_EQ(c.ttl, s->subject->ttl) << c.tte;
    EXPECT_GE(s->subject->countdown, 0);
    EXPECT_LT(s->subject->countdown, c.ttl);
  }
  // Subjects with equal ttl spread over the cycles.
  Subsc_node* t = Sub("A.B.C.E", 2, "t");
  Bytes p = DataPacket(10, 2, {});
  QUOR_PacketSink(p.data(), p.size(), s->subject);
  int first = s->subject->countdown;
  Bytes q = p;
  // Index 19 holds the 'D' of the packed subject: 8 fixed bytes, the count, four lengths and then
  // A, B and C with their terminators. The packet has to name A.B.C.E, because one whose subject
  // doesn't match the closure's node is dropped.
  q[19] = 'E';
  QUOR_PacketSink(q.data(), q.size(), t->subject);
  EXPECT_EQ(5, t->subject->ttl);
  // Adding 4 modulo 5 is one step back with wraparound. If the first subject starts at 3 the
  // second starts at 2, and if the first starts at 0 the second starts at 4.
  EXPECT_EQ((first + 4) % 5, t->subject->countdown);
}

// Destroys subscribers from inside a callback while the engine is still walking the subject's
// list. Those destroyed before their turn must not be called, and the ones that remain must still
// be reached.
TEST_F(LegacyPackets, CallbacksChangeTheList) {
  // Static, because a lambda can only convert to the plain callback type if it captures nothing.
  static Subsc_node* victims[2];
  static std::vector<std::string>* order = new std::vector<std::string>();
  order->clear();
  auto killer = [](const char*, const char*, uint16_t, signed char, void* closure, uint8_t) {
    order->push_back(static_cast<const char*>(closure));
    for (Subsc_node*& v : victims)
      if (v) {
        subsc_node_destroy(v);
        // Clearing the slot makes a repeated call harmless, since each victim is then destroyed at
        // most once.
        v = nullptr;
      }
  };
  // Created first so that it is called first, while v1, keep and v2 are still waiting for their
  // turn.
  Subsc_node* k = nullptr;
  ASSERT_EQ(0, subsc_node_create(&k, "A.B.C.D", killer, const_cast<char*>("k"), 2));
  victims[0] = Sub("A.B.C.D", 2, "v1");
  Sub("A.B.C.D", 2, "keep");
  victims[1] = Sub("A.B.C.D", 2, "v2");
  Bytes p = DataPacket(0, 1, {1});
  EXPECT_EQ(0, QUOR_PacketSink(p.data(), p.size(), k->subject));
  EXPECT_EQ((std::vector<std::string>{"k"}), *order);
  EXPECT_EQ("keep,", Who());
  EXPECT_EQ(2, k->subject->subscribers);

  // A callback that destroys the last subscribers releases the node safely.
  static Subsc_node* all[2];
  auto last = [](const char*, const char*, uint16_t, signed char, void*, uint8_t) {
    for (Subsc_node*& v : all)
      if (v) {
        subsc_node_destroy(v);
        v = nullptr;
      }
  };
  ASSERT_EQ(0, subsc_node_create(&all[0], "Q.R.S.T", last, nullptr, 2));
  ASSERT_EQ(0, subsc_node_create(&all[1], "Q.R.S.T", last, nullptr, 2));
  // Fetched before dispatch, because the callback destroys both subscribers, including the one
  // being called, and the subject goes with them. The sink still has to return 0 with this node as
  // its closure.
  Subj_node* node = all[0]->subject;
  Bytes q = {1, 1,   0, 0, 0x5A, 0x87, 0, 16, 4, 1, 1, 1, 1, 'Q', 0, 'R', 0, 'S',
             0, 'T', 0, 0, 0,    0,    1, 1,  0, 0, 0, 0, 0, 1,   1, 0,   0, 0};
  EXPECT_EQ(0, QUOR_PacketSink(q.data(), q.size(), node));
  EXPECT_EQ(nullptr, quor_find_subject("Q.R.S.T"));
  // A second subscriber shares the node.
  Subsc_node* a = Sub("Z.Y", 2, "a");
  Subsc_node* b = Sub("Z.Y", 6, "b");
  EXPECT_EQ(a->subject, b->subject);
  EXPECT_EQ(2, a->subject->subscribers);
}

// Builds a basket: the common header, a 10-byte body whose last two bytes are the big-endian
// count, then the items. Each item has an 8-byte head (handle, a tte of 10, a zero, length)
// followed directly by its data, without alignment. A negative count means the real number of
// items, and any other value is written as given so that tests can state a false one.
Bytes BasketPacket(const std::vector<std::pair<uint32_t, Bytes>>& items, int count = -1,
                   int form = 2) {
  Bytes p = kHeaderABCD;
  if (count < 0) count = static_cast<int>(items.size());
  Bytes body = {1,
                5,
                0,
                0,
                0,
                0,
                0,
                static_cast<unsigned char>(form),
                static_cast<unsigned char>(count >> 8),
                static_cast<unsigned char>(count)};
  p.insert(p.end(), body.begin(), body.end());
  for (const auto& it : items) {
    uint32_t h = it.first;
    Bytes head = {static_cast<unsigned char>(h >> 24),
                  static_cast<unsigned char>(h >> 16),
                  static_cast<unsigned char>(h >> 8),
                  static_cast<unsigned char>(h),
                  10,
                  0,
                  static_cast<unsigned char>(it.second.size() >> 8),
                  static_cast<unsigned char>(it.second.size())};
    p.insert(p.end(), head.begin(), head.end());
    p.insert(p.end(), it.second.begin(), it.second.end());
  }
  while (p.size() < 24 + 12) p.push_back(0);
  // Only a packet without items is padded, from 24 + 10 = 34 bytes to 36. One item head already
  // brings the size to 42.
  return p;
}

TEST_F(LegacyPackets, Basket) {
  Subsc_node* q = Sub("EQ.IBM", 4, "query");
  Subsc_node* u = Sub("A.B.C.D", 6, "upd");
  const uint32_t qh = q->handle, uh = u->handle;
  ASSERT_NE(0u, qh);
  // Mixes two live handles with an unknown one and zero. The bad handles are skipped without an
  // error and the items after them still arrive. Subscribers are found by handle alone, so EQ.IBM
  // gets its record although the packet header names A.B.C.D.
  Bytes p = BasketPacket({{qh, {1, 2, 3}}, {0x7FFFFFF0u, {9}}, {0, {9}}, {uh, {4}}});
  EXPECT_EQ(0, QUOR_PacketSink(p.data(), p.size(), nullptr));
  ASSERT_EQ(2u, deliveries.size());
  EXPECT_EQ("query", deliveries[0].who);
  EXPECT_EQ("EQ.IBM", deliveries[0].subject);
  EXPECT_EQ((Bytes{1, 2, 3}), deliveries[0].data);
  EXPECT_EQ(2, deliveries[0].form);
  EXPECT_EQ(2, deliveries[0].indicator);
  EXPECT_EQ("upd", deliveries[1].who);
  EXPECT_EQ(1, u->imageReceived);
  // The item's tte of 10 is halved to 5, as for a data packet.
  EXPECT_EQ(5, u->subject->ttl);
  // The query was cancelled (type 8) and destroyed with its subject.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(8, requests[0][8 + 16 + 2]);
  EXPECT_EQ(nullptr, quor_find_subject("EQ.IBM"));
  // Its handle no longer reaches anything.
  deliveries.clear();
  Bytes again = BasketPacket({{qh, {1}}});
  EXPECT_EQ(0, QUOR_PacketSink(again.data(), again.size(), nullptr));
  EXPECT_TRUE(deliveries.empty());
  EXPECT_EQ("", Errors());
}

TEST_F(LegacyPackets, BasketBounds) {
  Subsc_node* u = Sub("A.B.C.D", 2, "u");
  const uint32_t h = u->handle;
  // The second item claims more data than the body holds: the first is
  // delivered, the second never reaches a callback.
  Bytes p = BasketPacket({{h, {1}}, {h, {2, 2}}});
  // The last item still claims 2 bytes but only 1 is left. Items are handled one at a time, so the
  // first has already been delivered when the sink returns -1.
  p.pop_back();
  EXPECT_EQ(-1, QUOR_PacketSink(p.data(), p.size(), nullptr));
  EXPECT_EQ("u,", Who());
  EXPECT_EQ("Possible errors in basket update packet\n", Errors());
  // A count beyond the items present.
  deliveries.clear();
  Bytes more = BasketPacket({{h, {1}}}, 3);
  EXPECT_EQ(-1, QUOR_PacketSink(more.data(), more.size(), nullptr));
  EXPECT_EQ("u,", Who());
  EXPECT_EQ("Possible errors in basket update packet\n", Errors());
  // Half an item header.
  deliveries.clear();
  Bytes half = BasketPacket({}, 1);
  // Leaves the 10-byte body and 5 of the 8 bytes of an item head. The body is passed straight to
  // the basket sink with its length of 15.
  half.resize(24 + 10 + 5);
  EXPECT_EQ(-1, QUOR_BasketUpdateSink(half.data() + 24, 15));
  EXPECT_EQ("Possible errors in basket update packet\n", Errors());
  // Items but no bytes for them; form other than 2; count 0 or negative.
  EXPECT_EQ(-1, QUOR_BasketUpdateSink(BasketPacket({}, 1).data() + 24, 10));
  EXPECT_EQ("Possible errors in basket update packet\n", Errors());
  Bytes form = BasketPacket({{h, {1}}}, -1, 1);
  EXPECT_EQ(-1, QUOR_PacketSink(form.data(), form.size(), nullptr));
  Bytes none = BasketPacket({{h, {1}}}, 0);
  EXPECT_EQ(0, QUOR_PacketSink(none.data(), none.size(), nullptr));
  // Stored as FF FF, which is -1 when read as a signed 16-bit count. It is treated like an empty
  // basket and returns 0, although an item follows.
  Bytes negative = BasketPacket({{h, {1}}}, 0xFFFF);
  EXPECT_EQ(0, QUOR_PacketSink(negative.data(), negative.size(), nullptr));
  EXPECT_TRUE(deliveries.empty());
  EXPECT_EQ("", Errors());
  // An item over the record buffer is dropped with a message; the next one
  // still arrives.
  Bytes big = BasketPacket({{h, Bytes(16001, 1)}, {h, {5}}});
  EXPECT_EQ(0, QUOR_PacketSink(big.data(), big.size(), nullptr));
  EXPECT_EQ("u,", Who());
  EXPECT_EQ("Record of 16001 bytes for A.B.C.D exceeds the record buffer, dropped\n", Errors());
}

TEST_F(LegacyPackets, SingleRequestBytes) {
  quor_SetUserIdentity(std::string(150, 'u').c_str(), "hostq");
  // The stored lengths include the terminator. Of 150 characters 99 are kept, giving 100; the host
  // keeps 256, giving 257, and the application name keeps 20, giving 21.
  EXPECT_EQ(100, quorUserLen);
  EXPECT_EQ(std::string(99, 'u'), quorUser);
  quor_SetUserIdentity("bob", std::string(300, 'h').c_str());
  EXPECT_EQ(257, quorHostLen);
  quor_set_appname("a-very-long-application-name");
  EXPECT_STREQ("a-very-long-applicat", quor_get_appname());
  EXPECT_EQ(21, quorAppNameLen);
  quor_SetUserIdentity("bob", "hq");
  quor_set_appname("app");
  // Four different bytes make the byte order visible: the identity block must end in 1, 2, 3, 4.
  // The test sets the value back to 0 at its end.
  quorPid = 0x01020304;
  Subsc_node* s = Sub("EQ.IBM", 6, "u");
  ASSERT_EQ(0, send_subsc_request(s->subject, 6));
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(0x14800000u | 0x006E3FFFu, requestChannels[0]);  // EQ...QUERY, kind 1
  const Bytes& r = requests[0];
  // Header: EQ...QUERY packed (4 parts, 16 bytes) in an area of 16.
  const Bytes head = {1, 1,   0,   0, 0x5A, 0x87, 0,   16,  4,   2,   0,   0,
                      5, 'E', 'Q', 0, 0,    0,    'Q', 'U', 'E', 'R', 'Y', 0};
  // Stops the test on a short request, because the checks below read through raw pointers. The 96
  // bytes before the item are 4 leading bytes, 64 for the reply channel, 4 more and 24 of
  // identity.
  ASSERT_GE(r.size(), 24u + 96 + 22);
  EXPECT_EQ(head, Bytes(r.begin(), r.begin() + 24));
  const unsigned char* b = r.data() + 24;
  EXPECT_EQ((Bytes{2, 4, 6, 1}), Bytes(b, b + 4));
  // The reply channel value: type 2, selector 0x12..FFFF, this host.
  const ChannelValue* reply = reinterpret_cast<const ChannelValue*>(b + 4);
  EXPECT_EQ(1, cv_QuickCheck(const_cast<ChannelValue*>(reply)));
  EXPECT_EQ(b[4], cv_Size(reply));
  EXPECT_EQ(0x1207FFFFu, cv_Selector(reply));  // token 7 of "quor"
  // The channel value takes b[4] bytes from offset 4, and the rest of its slot up to offset 68
  // must be zero.
  for (unsigned k = 4 + b[4]; k < 68; ++k) EXPECT_EQ(0, b[k]) << k;
  EXPECT_EQ((Bytes{0, 1, 0, 0}), Bytes(b + 68, b + 72));
  // Identity block: "bob" (4) even, "app" (4) even, "hq" (3) to 4, pid.
  const Bytes identity = {0, 4, 'b', 'o', 'b', 0, 0, 4, 'a', 'p', 'p', 0,
                          0, 3, 'h', 'q', 0,   0, 0, 0, 1,   2,   3,   4};
  EXPECT_EQ(identity, Bytes(b + 72, b + 72 + identity.size()));
  // Item: six zero bytes, packed length 14, EQ.IBM as four parts (even).
  const Bytes item = {0, 0, 0, 0, 0, 0, 0, 14, 4, 2, 3, 0, 0, 'E', 'Q', 0, 'I', 'B', 'M', 0, 0, 0};
  EXPECT_EQ(item, Bytes(b + 96, b + 96 + item.size()));
  EXPECT_EQ(24u + 96 + item.size(), r.size());
  quorPid = 0;
}

}  // namespace

namespace {

TEST_F(LegacyPackets, ServiceSubjects) {
  Subsc_node* a = Sub("EQ.IBM", 6, "a");
  Subsc_node* b = Sub("EQ.SUN", 6, "b");
  Subsc_node* c = Sub("EQ.SUN", 2, "c");
  ASSERT_EQ(0, svc_subj_node_add("EQ...QUERY", a));
  // Set by hand, since the test adds the service item directly. Destroying the last subscriber of
  // a registered subject is what removes its item from the service's list.
  a->subject->registered = 1;
  ASSERT_EQ(0, svc_subj_node_add("EQ...QUERY", b));
  b->subject->registered = 1;
  // A subject of five parts is refused with 114, and the list checked below holds only the two
  // items added before.
  EXPECT_EQ(114, svc_subj_node_add("a.b.c.d.e", c));
  Svc_subj_node* svc = quor_find_service("EQ...QUERY");
  ASSERT_NE(nullptr, svc);
  ASSERT_NE(nullptr, svc->items);
  EXPECT_EQ(a->subject, svc->items->node);
  EXPECT_EQ(b->subject, svc->items->next->node);
  EXPECT_EQ(nullptr, svc->items->next->next);
  // The last subscriber of EQ.IBM takes its item away; EQ.SUN keeps its own
  // while one subscriber is left.
  Subj_node* sun = b->subject;
  EXPECT_EQ(0, subsc_node_destroy(a));
  EXPECT_EQ(sun, svc->items->node);
  EXPECT_EQ(nullptr, svc->items->next);
  EXPECT_EQ(0, subsc_node_destroy(b));
  EXPECT_EQ(sun, svc->items->node);
  EXPECT_EQ(0, subsc_node_destroy(c));
  EXPECT_EQ(nullptr, svc->items);
  EXPECT_EQ("", Errors());
  EXPECT_EQ(112, subsc_node_destroy(nullptr));
  // A registered node without its item.
  Subsc_node* d = Sub("FX.EUR", 2, "d");
  // Marks the subject as registered although no service lists it. The destroy reports the mismatch
  // but still completes and returns 0.
  d->subject->registered = 1;
  EXPECT_EQ(0, subsc_node_destroy(d));
  EXPECT_EQ("Subject_node_delete: bad service subject\n", Errors());
}

// A subscriber cancelled while its request is still out (pending) stays
// detached until its basket item arrives or the release timer fires.
TEST_F(LegacyPackets, CancelledWhilePendingAwaitsItsItemOrTheTimer) {
  // The deferred release runs on a timer, so the test needs a session whose main loop it can
  // drive. The delay is cut to 20 to keep the wait short and is put back at the end.
  MoxSession* session = new MoxSession();
  moxSession = session;
  const int savedDelay = quorDeferredDeleteMs;
  quorDeferredDeleteMs = 20;
  Subsc_node* p = Sub("A.B.C.D", 2, "pending");
  Subsc_node* o = Sub("A.B.C.D", 2, "other");
  p->pending = 1;
  // Saved before the destroy, because the packet below must still name this subscriber after it
  // has been cancelled.
  const uint32_t ph = p->handle;
  EXPECT_EQ(0, subsc_node_destroy(p));
  EXPECT_EQ(p, p->self);
  EXPECT_EQ(1, p->deleted);
  EXPECT_EQ(nullptr, p->subject);
  EXPECT_EQ(1, o->subject->subscribers);
  // Its item releases it without a call; the next item is delivered.
  Bytes b = BasketPacket({{ph, {1}}, {o->handle, {2}}});
  EXPECT_EQ(0, QUOR_PacketSink(b.data(), b.size(), nullptr));
  EXPECT_EQ("other,", Who());
  EXPECT_EQ(nullptr, p->self);  // pooled memory: released, not returned to the system
  deliveries.clear();
  EXPECT_EQ(0, QUOR_PacketSink(b.data(), b.size(), nullptr));
  EXPECT_EQ("other,", Who());

  // The last subscriber of a subject: the subject goes, the subscriber waits
  // for the timer.
  Subsc_node* last = Sub("EQ.IBM", 6, "last");
  last->pending = 1;
  const uint32_t lh = last->handle;
  EXPECT_EQ(0, subsc_node_destroy(last));
  EXPECT_EQ(nullptr, quor_find_subject("EQ.IBM"));
  EXPECT_EQ(last, last->self);
  // Runs the loop until the timer has released the subscriber. The limit of 200 cycles makes a
  // timer that never fires fail the next check instead of hanging the test.
  for (int i = 0; i < 200 && last->self; ++i) session->MainLoopCycle();
  EXPECT_EQ(nullptr, last->self);
  deliveries.clear();
  Bytes late = BasketPacket({{lh, {1}}});
  EXPECT_EQ(0, QUOR_PacketSink(late.data(), late.size(), nullptr));
  EXPECT_TRUE(deliveries.empty());

  // One still waiting when the engine is reset is released with its timer.
  Subsc_node* w = Sub("EQ.IBM", 6, "waiting");
  w->pending = 1;
  EXPECT_EQ(0, subsc_node_destroy(w));
  quor_ResetEngineForTest();
  EXPECT_EQ(nullptr, w->self);
  // Its timer went with it: a later timer fires alone.
  bool fired = false;
  void* later = nullptr;
  // A delay of 40 is longer than the 20 of the released subscriber's timer, so that timer would
  // come due first if the reset had left it behind.
  ASSERT_EQ(0,
            evm_AddTimer(
                &later, 40, [](void* c, _MoxEventId*) { *static_cast<bool*>(c) = true; }, &fired));
  for (int i = 0; i < 200 && !fired; ++i) session->MainLoopCycle();
  EXPECT_TRUE(fired);
  quorDeferredDeleteMs = savedDelay;
  delete session;
  EXPECT_EQ("", Errors());
}

// A released node's memory is reused, so its address can't tell old from new. The handle must
// change with each use: a basket item with the old handle reaches nobody, although the new
// subscriber sits in the same block.
TEST_F(LegacyPackets, PooledNodesRefuseStaleHandles) {
  Subsc_node* first = Sub("EQ.IBM", 2, "first");
  const uint32_t stale = first->handle;
  Subj_node* node = first->subject;
  EXPECT_EQ(0, subsc_node_destroy(first));
  EXPECT_EQ(nullptr, first->self);
  EXPECT_EQ(nullptr, node->self);
  // The pools hand the same blocks out again.
  Subsc_node* second = Sub("EQ.IBM", 2, "second");
  EXPECT_EQ(first, second);
  EXPECT_EQ(node, second->subject);
  EXPECT_NE(stale, second->handle);
  Bytes b = BasketPacket({{stale, {1}}});
  EXPECT_EQ(0, QUOR_PacketSink(b.data(), b.size(), nullptr));
  EXPECT_TRUE(deliveries.empty());
  b = BasketPacket({{second->handle, {1}}});
  EXPECT_EQ(0, QUOR_PacketSink(b.data(), b.size(), nullptr));
  EXPECT_EQ("second,", Who());
  // Many nodes take several pool blocks and all come back.
  std::vector<Subsc_node*> subs;
  // All 450 nodes are alive together before the first is destroyed, so the pools have to grow
  // instead of reusing one block.
  for (int i = 0; i < 450; ++i) {
    std::string subject = "EQ.S" + std::to_string(i);
    subs.push_back(Sub(subject.c_str(), 2, "many"));
  }
  for (Subsc_node* s : subs) EXPECT_EQ(0, subsc_node_destroy(s));
  EXPECT_EQ(nullptr, quor_find_subject("EQ.S449"));
  EXPECT_EQ("", Errors());
}

// SetUp leaves the engine reset and nothing here initialises it. Both calls must then do nothing,
// even though a subscriber exists.
TEST_F(LegacyPackets, NoTransientsBeforeTheEngineIsInitialised) {
  Sub("EQ.IBM", 6, "a");
  generate_dqa_transients("...", 5);
  QUOR_StatusHandler(nullptr, 0, STATUS_CI_DISCONNECTED);
  EXPECT_TRUE(deliveries.empty());
  EXPECT_EQ("", Errors());
}

TEST_F(LegacyPackets, ControlHeaderWithoutHeaderClasses) {
  unsigned char header[QUOR_CONTROL_HEADER];
  mox_get_default_control(header);
  // Fixes the header at 16 bytes, all zero but the fourth. The defaults are still filled in when
  // none of the form classes can be found.
  EXPECT_EQ((Bytes{0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
            Bytes(header, header + sizeof header));
  std::string expected;
  for (const char* name : {"MSG_TYPE", "REC_TYPE", "SEQ_NO", "REC_STATUS", "CONTROL"})
    expected += std::string("Mox_SetPubDefaults: Can't find ") + name +
                " formclass\n, can't set publish defaults\n";
  // (The class library may first report its own settings file.)
  const std::string e = Errors();
  // Checked first because the sizes are unsigned: with a shorter text the subtraction below would
  // wrap round and substr would throw.
  ASSERT_GE(e.size(), expected.size());
  EXPECT_EQ(expected, e.substr(e.size() - expected.size()));
  mox_get_default_control(header);  // built once: reported once
  EXPECT_EQ("", Errors());
}

}  // namespace
