// The subscription engine against ciserver (tools/ciserver): a subscription
// opens its data channel and sends one request to its service subject's
// subscription channel; data published on the data channel reaches the
// subscribers; the last cancel closes the channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxChannels_int.h"
#include "mox/legacy/legacy_engine_int.h"
#include "moxcom_kit.h"

using namespace moxcomtest;

namespace {

// Runs a ciserver process, connects two clients to it and checks the subscription engine from both
// sides: the bytes it publishes, as the server's control port lists them, and the callbacks it
// makes. The first client, id 1, is the engine's default channel; the second publishes the
// answers. Callbacks append to one shared list that SetUp clears. Publications are flushed before
// a test waits for their effect, and the waits run the session's events.
typedef std::vector<unsigned char> Bytes;

struct CiServer {
  bool Start() {
    if (!child.Start({"ciserver", "-port", "0", "-control", "tcp:0"})) return false;
    // Port 0 leaves the choice of port to the system, so both real ports are read from the line
    // the server prints; anything but two matches counts as a failed start.
    return std::sscanf(child.line().c_str(), "ciserver listening on port %d control tcp:%d", &port,
                       &control.controlPort) == 2;
  }
  ~CiServer() {
    child.Stop();
    unlink(("/tmp/mox" + std::to_string(port)).c_str());
  }
  // Reads a list line as id, three words and then the selectors, which are put in lower case. An
  // unknown client gives {"none"}, so an empty result means a connected client without
  // subscriptions.
  std::vector<std::string> Subs(int id) {
    for (const std::string& l : control.Control("list")) {
      std::istringstream in(l);
      int got = 0;
      std::string kind, state, minor, sel;
      in >> got >> kind >> state >> minor;
      if (got != id) continue;
      std::vector<std::string> sels;
      while (in >> sel) {
        std::transform(sel.begin(), sel.end(), sel.begin(), ::tolower);
        sels.push_back(sel);
      }
      return sels;
    }
    return {"none"};
  }
  // The data of every publication client id sent to the selector.
  std::vector<Bytes> Published(int id, const std::string& sel) {
    std::vector<Bytes> out;
    for (const std::string& l : control.Control("sent " + std::to_string(id))) {
      std::string low = l;
      std::transform(low.begin(), low.end(), low.begin(), ::tolower);
      if (low.rfind("msg msgclass:6=03", 0) != 0) continue;
      if (low.find("chansel:6=" + sel) == std::string::npos) continue;
      size_t at = low.find("data:3=");
      if (at == std::string::npos) continue;
      Bytes b;
      // The tag "data:3=" is 7 characters long, hence at + 7. Digits are taken in pairs up to the
      // first character that is not hexadecimal, so "0a10" gives 10 and 16; testing i + 1 keeps a
      // lone last digit from being read as a pair.
      for (size_t i = at + 7; i + 1 < low.size() && std::isxdigit(low[i]); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(low.substr(i, 2), nullptr, 16)));
      out.push_back(b);
    }
    return out;
  }
  quor3d_test::Child child;
  quor3d_test::Service control;
  int port = 0;
};

// Deliveries and batch procedures write to the same list, so a test can check their order as well
// as their content.
std::vector<std::string> got;

// Closes the engine's channels while their instance still exists.
struct EngineGuard {
  ~EngineGuard() {
    quor_ResetEngineForTest();
    QUOR_SetDefaultChannel(nullptr);
  }
};

// Adds closure, subject, data and indicator joined by colons, for instance "s1:A.B.C.D:hi:2". The
// data is taken by length, as it need not end in a null.
void Record(const char* subject, const char* data, uint16_t length, signed char, void* closure,
            uint8_t indicator) {
  got.push_back(std::string(static_cast<const char*>(closure)) + ":" + subject + ":" +
                std::string(data, length) + ":" + std::to_string(indicator));
}

class LegacyEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLinkSettings();
    // Connection settings from the caller's environment must not steer the test to another server.
    for (const char* v : {"MOX_CONNECT", "CICHANPORT", "MOX_SERVER", "CIPROTOCOL"}) unsetenv(v);
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's token file.
    tokens_ = "/tmp/q3_legacy_engine_tokens_" + std::to_string(getpid());
    FILE* f = std::fopen(tokens_.c_str(), "w");
    std::fputs("7 quor\n", f);
    std::fclose(f);
    chan_ResetTokensForTest();
    chan_SetTokenFile(const_cast<char*>(tokens_.c_str()));
    quor_ResetEngineForTest();
    quorHostId = 0x0100007Fu;
    session = std::make_unique<MoxSession>();
    got.clear();
  }
  void TearDown() override {
    QUOR_SetDefaultChannel(nullptr);
    session.reset();
    chan_ResetTokensForTest();
    unlink(tokens_.c_str());
    ResetLinkSettings();
  }
  // The channels use the fixture's session, so the caller must let go of them before TearDown
  // destroys it; locals of the test body do.
  std::unique_ptr<MoxChannels> Connect(const CiServer& s) {
    auto c = std::make_unique<MoxChannels>(session.get());
    std::string address = ":" + std::to_string(s.port);
    EXPECT_EQ(0, c->ConnectClient(const_cast<char*>(address.c_str())));
    return c;
  }
  // Polls up to 200 times and runs session events in between. The lists are compared whole, so the
  // order of the selectors matters too.
  bool WaitSubs(CiServer& s, int id, const std::vector<std::string>& want) {
    for (int i = 0; i < 200; ++i) {
      if (s.Subs(id) == want) return true;
      RunFor(session.get(), 10);
    }
    ADD_FAILURE() << "client " << id << " holds " << ::testing::PrintToString(s.Subs(id));
    return false;
  }
  std::unique_ptr<MoxSession> session;
  std::string tokens_;
};

TEST_F(LegacyEngine, SubscribeRequestDataAndCancel) {
  CiServer server;
  ASSERT_TRUE(server.Start());
  auto a = Connect(server);
  auto b = Connect(server);
  ASSERT_TRUE(a->IsConnected() && b->IsConnected());
  // Declared after the server and both clients, so it is destroyed before them, even when a failed
  // assertion leaves the test early.
  EngineGuard guard;
  QUOR_SetDefaultChannel(a.get());
  quor_SetUserIdentity("bob", "hq");
  quor_set_appname("app");
  // A value with four different bytes shows the byte order in the request: the identity block
  // below ends in 1, 2, 3, 4.
  quorPid = 0x01020304;

  Subsc_node* s1 = nullptr;
  ASSERT_EQ(0, quor_subscribe(&s1, "A.B.C.D", Record, const_cast<char*>("s1"), 6, nullptr, 0));
  a->Flush(true);
  // The data channel 0x14800000 | hash, then the reply channel, opened once.
  ASSERT_TRUE(WaitSubs(server, 1, {"148d0043", "1207ffff"}));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return server.Published(1, "14ce3fff").size() == 1; }));
  const Bytes r = server.Published(1, "14ce3fff")[0];
  // Header with A...QUERY (4 parts, 15 bytes, area 16).
  const Bytes head = {1, 1,   0, 0, 0x5A, 0x87, 0,   16,  4,   1,   0, 0,
                      5, 'A', 0, 0, 0,    'Q',  'U', 'E', 'R', 'Y', 0, 0};
  // 24 header bytes, 96 fixed request bytes and a 22-byte item. Asserted first because the checks
  // below index into the data.
  ASSERT_GE(r.size(), 24u + 96 + 22);
  // The 15 subject bytes are the part count 4, the lengths 1, 0, 0, 5 and the parts with a null
  // after each: 1 + 4 + 10. One zero pads them to 16.
  EXPECT_EQ(head, Bytes(r.begin(), r.begin() + 24));
  const unsigned char* body = r.data() + 24;
  // The third byte is the request type given to quor_subscribe, 6 here. The fourth is the layout,
  // 1 for this single request and 2 for the batched one further down.
  EXPECT_EQ((Bytes{2, 4, 6, 1}), Bytes(body, body + 4));
  const ChannelValue* reply = reinterpret_cast<const ChannelValue*>(body + 4);
  EXPECT_EQ(1, cv_QuickCheck(const_cast<ChannelValue*>(reply)));
  EXPECT_EQ(0x1207FFFFu, cv_Selector(reply));
  EXPECT_EQ(body[4], cv_Size(reply));
  // The reply channel value has a fixed space from byte 4 to byte 67. Its first byte is its own
  // size, and what it does not fill must be zero.
  for (unsigned k = 4u + body[4]; k < 68; ++k) EXPECT_EQ(0, body[k]) << k;
  // Number of items in the request, high byte first; the batched request with two items has 0, 2
  // here.
  EXPECT_EQ((Bytes{0, 1, 0, 0}), Bytes(body + 68, body + 72));
  // Each name follows a two-byte length that counts its null, so "bob" has 4. The three names take
  // 6 + 6 + 5 = 17 bytes, three zeros pad them to 20, and the process id makes 24.
  const Bytes identity = {0, 4, 'b', 'o', 'b', 0, 0, 4, 'a', 'p', 'p', 0,
                          0, 3, 'h', 'q', 0,   0, 0, 0, 1,   2,   3,   4};
  EXPECT_EQ(identity, Bytes(body + 72, body + 96));
  // The length 13 covers the part count, four part lengths and "A", "B", "C", "D" with their
  // nulls: 1 + 4 + 8. With the 8 bytes before it and one closing zero the item is 22 bytes.
  const Bytes item = {0, 0, 0, 0, 0, 0, 0, 13, 4, 1, 1, 1, 1, 'A', 0, 'B', 0, 'C', 0, 'D', 0, 0};
  EXPECT_EQ(item, Bytes(body + 96, body + 96 + item.size()));
  EXPECT_EQ(24u + 96 + item.size(), r.size());

  // A second subscriber opens no second channel and sends its own request.
  Subsc_node* s2 = nullptr;
  ASSERT_EQ(0, quor_subscribe(&s2, "A.B.C.D", Record, const_cast<char*>("s2"), 2, nullptr, 0));
  // Both subscribers hang on one subject node, which is why the data channel is not opened again.
  EXPECT_EQ(s1->subject, s2->subject);
  a->Flush(true);
  ASSERT_TRUE(RunUntil(session.get(), [&] { return server.Published(1, "14ce3fff").size() == 2; }));
  EXPECT_EQ(2, server.Published(1, "14ce3fff")[1][24 + 2]);
  EXPECT_EQ((std::vector<std::string>{"148d0043", "1207ffff"}), server.Subs(1));

  // An image published on the data channel re-requests images (type 16) for
  // both and reaches both.
  const Bytes packet = {1,   1, 0, 0, 0x5A, 0x87, 0, 16, 4, 1, 1, 1,  1, 'A', 0, 'B', 0, 'C', 0,
                        'D', 0, 0, 0, 0,    1,    1, 0,  0, 0, 0, 10, 2, 2,   0, 0,   0, 'h', 'i'};
  char cvbuf[128];
  ChannelValue* data = reinterpret_cast<ChannelValue*>(cvbuf);
  // The selector equals the data channel client 1 holds, 148d0043, so the server passes this
  // publication on to the engine.
  quor_chan_from_address(data, 0x148D0043u);
  ASSERT_EQ(0, b->Publish(data, const_cast<unsigned char*>(packet.data()),
                          static_cast<unsigned>(packet.size()), nullptr));
  b->Flush(true);
  ASSERT_TRUE(RunUntil(session.get(), [&] { return got.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"s1:A.B.C.D:hi:2", "s2:A.B.C.D:hi:2"}), got);
  EXPECT_EQ(5, s1->subject->ttl);
  a->Flush(true);
  ASSERT_TRUE(RunUntil(session.get(), [&] { return server.Published(1, "14ce3fff").size() == 4; }));
  // Entries 0 and 1 are the requests of types 6 and 2 sent on subscribing; the two after them were
  // caused by the image.
  EXPECT_EQ(16, server.Published(1, "14ce3fff")[2][24 + 2]);
  EXPECT_EQ(16, server.Published(1, "14ce3fff")[3][24 + 2]);

  // The last cancel closes the data channel; the reply channel stays.
  EXPECT_EQ(0, subsc_node_destroy(s1));
  a->Flush(true);
  // There is no event to wait for when nothing should change, so the session runs a while to give
  // a wrong unsubscribe time to show.
  RunFor(session.get(), 30);
  EXPECT_EQ((std::vector<std::string>{"148d0043", "1207ffff"}), server.Subs(1));
  EXPECT_EQ(0, subsc_node_destroy(s2));
  a->Flush(true);
  ASSERT_TRUE(WaitSubs(server, 1, {"1207ffff"}));
  EXPECT_EQ(nullptr, quor_find_subject("A.B.C.D"));
  // quorPid is a global that SetUp does not reset, so the test puts it back itself.
  quorPid = 0;
}

TEST_F(LegacyEngine, QueryAnsweredInABasketIsCancelled) {
  CiServer server;
  ASSERT_TRUE(server.Start());
  auto a = Connect(server);
  auto b = Connect(server);
  ASSERT_TRUE(a->IsConnected() && b->IsConnected());
  EngineGuard guard;
  QUOR_SetDefaultChannel(a.get());
  Subsc_node* q = nullptr;
  ASSERT_EQ(0, quor_subscribe(&q, "EQ.IBM", Record, const_cast<char*>("q"), 4, nullptr, 0));
  a->Flush(true);
  ASSERT_TRUE(WaitSubs(server, 1, {"14abffff", "1207ffff"}));
  // Taken while the node exists: the answer destroys it, and q must not be used after that.
  const uint32_t h = q->handle;
  // Basket on the reply channel: an unknown handle, then the query's item.
  Bytes packet = {1, 1, 0, 0, 0x5A, 0x87, 0, 4, 1, 1, 'X', 0, 1, 5, 0, 0, 0, 0, 0, 2, 0, 2};
  // An item is four handle bytes, four bytes of which the last is the data length, and the data.
  // The unknown handle comes first, so the engine must step over it correctly to reach the query's
  // item.
  const Bytes unknown = {0x7F, 0xFF, 0xFF, 0xF0, 10, 0, 0, 1, 'z'};
  packet.insert(packet.end(), unknown.begin(), unknown.end());
  // The handle goes out high byte first; 0x00000102 would become 0, 0, 1, 2.
  const Bytes mine = {static_cast<unsigned char>(h >> 24),
                      static_cast<unsigned char>(h >> 16),
                      static_cast<unsigned char>(h >> 8),
                      static_cast<unsigned char>(h),
                      10,
                      0,
                      0,
                      3,
                      'a',
                      'n',
                      's'};
  packet.insert(packet.end(), mine.begin(), mine.end());
  char cvbuf[128];
  ChannelValue* reply = reinterpret_cast<ChannelValue*>(cvbuf);
  quor_chan_from_address(reply, 0x1207FFFFu);
  ASSERT_EQ(0, b->Publish(reply, packet.data(), static_cast<unsigned>(packet.size()), nullptr));
  b->Flush(true);
  ASSERT_TRUE(RunUntil(session.get(), [&] { return !got.empty(); }));
  // The exact match also proves that the item with the unknown handle, "z", reached nobody.
  EXPECT_EQ((std::vector<std::string>{"q:EQ.IBM:ans:2"}), got);
  // Cancelled with a request of type 8, destroyed, its data channel closed.
  a->Flush(true);
  ASSERT_TRUE(RunUntil(session.get(), [&] { return server.Published(1, "14ee3fff").size() == 2; }));
  EXPECT_EQ(4, server.Published(1, "14ee3fff")[0][24 + 2]);
  EXPECT_EQ(8, server.Published(1, "14ee3fff")[1][24 + 2]);
  ASSERT_TRUE(WaitSubs(server, 1, {"1207ffff"}));
  EXPECT_EQ(nullptr, quor_find_subject("EQ.IBM"));
}

void BatchStart(void* closure) {
  got.push_back(std::string("start:") + static_cast<char*>(closure));
}
void BatchEnd(void* closure) { got.push_back(std::string("end:") + static_cast<char*>(closure)); }

// Eight lower-case digits, the form Subs and Published work with: 0x148D0043 becomes "148d0043".
std::string Hex8(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// A batch opens its data channels together when it leaves, sends one request
// per service subject, and the basket update that answers it reaches every
// subscriber between the start and end procedures.
TEST_F(LegacyEngine, BatchedSubscriptionsAnsweredByABasket) {
  CiServer server;
  ASSERT_TRUE(server.Start());
  auto a = Connect(server);
  auto b = Connect(server);
  ASSERT_TRUE(a->IsConnected() && b->IsConnected());
  EngineGuard guard;
  QUOR_SetDefaultChannel(a.get());
  quor_SetUserIdentity("bob", "hq");
  quor_set_appname("app");
  quorPid = 0x01020304;
  // The engine hands this pointer back when the batch procedures run, well after quor_batch has
  // returned, so the text has to live that long.
  static char closure[] = "c";
  quor_batch(400, BatchStart, BatchEnd, closure);
  Subsc_node* s[3] = {nullptr, nullptr, nullptr};
  const char* subjects[3] = {"EQ.ABC.N", "EQ.DEF.N", "FX.GBP.X"};
  // The subject text is also the closure, so Record's entries show it twice, as in
  // "EQ.ABC.N:EQ.ABC.N:i0:2".
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(0, quor_subscribe(&s[i], subjects[i], Record, const_cast<char*>(subjects[i]), 6,
                                nullptr, 0));
  a->Flush(true);
  RunFor(session.get(), 20);
  // The flush above would have exposed an early subscription. An empty list means client 1 is
  // connected and does not even hold the reply channel yet.
  EXPECT_TRUE(server.Subs(1).empty());  // nothing before the batch leaves
  quor_unbatch();
  a->Flush(true);
  std::vector<std::string> want;
  for (Subsc_node* sub : s) {
    const std::string sel = Hex8(0x14800000u | sub->subject->hash);
    // Subjects whose hashes are equal share one data channel, which the server lists once. The
    // order of first use is kept, with the reply channel last.
    if (std::find(want.begin(), want.end(), sel) == want.end()) want.push_back(sel);
  }
  want.push_back("1207ffff");
  ASSERT_TRUE(WaitSubs(server, 1, want));
  char cvbuf[128];
  ChannelValue* fx = reinterpret_cast<ChannelValue*>(cvbuf);
  // The FX selector is worked out with the engine's own function, while the one for EQ is written
  // out below.
  ASSERT_EQ(0, subsc_chan_from_subj(fx, "FX...QUERY", '.', 0x14));
  const std::string fxSel = Hex8(cv_Selector(fx));
  ASSERT_TRUE(RunUntil(session.get(), [&] {
    return server.Published(1, "14ee3fff").size() == 1 && server.Published(1, fxSel).size() == 1;
  }));
  // EQ...QUERY (area 16): two items; FX...QUERY: one. Request type 6, layout 2.
  const Bytes eq = server.Published(1, "14ee3fff")[0];
  EXPECT_EQ((Bytes{2, 4, 6, 2}), Bytes(eq.begin() + 24, eq.begin() + 28));
  EXPECT_EQ((Bytes{0, 2, 0, 0}), Bytes(eq.begin() + 24 + 68, eq.begin() + 24 + 72));
  // Here the item starts with the subscriber's handle. The subject is sent as four parts with an
  // empty last one: 1 + 4 + 10 = 15 bytes, and the length 16 includes the padding zero, unlike the
  // 13 of the single request.
  const Bytes item0 = {static_cast<unsigned char>(s[0]->handle >> 24),
                       static_cast<unsigned char>(s[0]->handle >> 16),
                       static_cast<unsigned char>(s[0]->handle >> 8),
                       static_cast<unsigned char>(s[0]->handle),
                       0,
                       0,
                       0,
                       16,
                       4,
                       2,
                       3,
                       1,
                       0,
                       'E',
                       'Q',
                       0,
                       'A',
                       'B',
                       'C',
                       0,
                       'N',
                       0,
                       0,
                       0};
  EXPECT_EQ(item0, Bytes(eq.begin() + 24 + 96, eq.begin() + 24 + 96 + 24));
  // Header 24, fixed part 96 and two items of 24 bytes: 168 in total.
  EXPECT_EQ(24u + 96 + 24 + 24, eq.size());
  const Bytes fxr = server.Published(1, fxSel)[0];
  EXPECT_EQ((Bytes{0, 1, 0, 0}), Bytes(fxr.begin() + 24 + 68, fxr.begin() + 24 + 72));

  // The answer: one basket on the reply channel with the items of all three.
  Bytes packet = {1, 1, 0, 0, 0x5A, 0x87, 0, 4, 1, 1, 'X', 0, 1, 5, 0, 0, 0, 0, 0, 2, 0, 3};
  // The data carries the index, "i0" to "i2", so a delivery to the wrong subscriber would show up
  // in the list.
  for (int i = 0; i < 3; ++i) {
    const uint32_t h = s[i]->handle;
    const Bytes item = {static_cast<unsigned char>(h >> 24),
                        static_cast<unsigned char>(h >> 16),
                        static_cast<unsigned char>(h >> 8),
                        static_cast<unsigned char>(h),
                        10,
                        0,
                        0,
                        2,
                        'i',
                        static_cast<unsigned char>('0' + i)};
    packet.insert(packet.end(), item.begin(), item.end());
  }
  // Reuses the storage of fx, whose selector is already kept as text in fxSel.
  ChannelValue* reply = reinterpret_cast<ChannelValue*>(cvbuf);
  quor_chan_from_address(reply, 0x1207FFFFu);
  ASSERT_EQ(0, b->Publish(reply, packet.data(), static_cast<unsigned>(packet.size()), nullptr));
  b->Flush(true);
  // Five entries: the start procedure, three deliveries and the end procedure.
  ASSERT_TRUE(RunUntil(session.get(), [&] { return got.size() == 5; }));
  EXPECT_EQ((std::vector<std::string>{"start:c", "EQ.ABC.N:EQ.ABC.N:i0:2", "EQ.DEF.N:EQ.DEF.N:i1:2",
                                      "FX.GBP.X:FX.GBP.X:i2:2", "end:c"}),
            got);
  for (Subsc_node* sub : s) {
    EXPECT_EQ(0, sub->pending);
    EXPECT_EQ(1, sub->imageReceived);
  }
  quorPid = 0;
}

}  // namespace
