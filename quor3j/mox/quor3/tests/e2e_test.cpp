// The Quor3 client end to end: MoxDummyEx on bus sessions to ryxd, with the
// stand-in service quor3d receiving the requests and ryxd's log of what the
// table's connection sent (its listens and cancels).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "busclient/ryx_client.h"
#include "busclient/tests/ryxd_process.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/expected_request.h"
#include "mox/session/MoxSession.h"
#include "mox/transport/MoxRyxEvm.h"
#include "mox/transport/MoxTransport.h"
#include "msg/cache/MoxCache.h"
#include "processes.h"
#include "support/tests/hex_text.h"

namespace {

// Drives a table over a real bus. Each test starts its own ryxd and quor3d, opens a session to
// ryxd and cycles that session's loop by hand until an expected request or delivery shows up.
// Requests are read back from quor3d's log, and listens and cancels from the bytes ryxd recorded
// for the connection. The later tests add a callback that stores each delivery in a Receiver while
// quor3d is told to update, drop or rename items. Incoming traffic is handled while the loop
// cycles, so a test has to pump before it checks a result.
void NoCallback(MoxQuor3SubHandle*, MoxQuor3SubUpdate*) {}

using testbytes::Hex;

// The bus's wire form of a subject: u16 length, token count, per token its
// length + 2, the characters and a NUL.
std::string Wire(const std::string& text) {
  // The leading length counts itself and the token count. "S.A" gives the body 03 53 00 03 41 00,
  // so the length is 3 + 6 = 9 and the whole is 00 09 02 03 53 00 03 41 00.
  std::vector<std::string> tokens;
  size_t from = 0;
  for (size_t dot; (dot = text.find('.', from)) != std::string::npos; from = dot + 1)
    tokens.push_back(text.substr(from, dot - from));
  // The text after the last dot is a token too; a subject without dots consists of this one alone.
  tokens.push_back(text.substr(from));
  std::string body;
  for (const std::string& t : tokens) body += char(t.size() + 2) + t + '\0';
  const size_t len = 3 + body.size();
  return std::string{char(len >> 8), char(len & 0xFF), char(tokens.size())} + body;
}

// What a second, plain bus session hears: the raw payloads of the subject it spies on, and how
// many fence messages have come back.
struct Spy {
  std::vector<std::string> got;
  int fences = 0;
};

void OnSpy(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t size, const void* data,
           void* closure) {
  // The size is passed explicitly because a packed payload can hold NUL bytes, at which a plain C
  // string would end.
  static_cast<Spy*>(closure)->got.emplace_back(static_cast<const char*>(data), size);
}
void OnFence(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t, const void*,
             void* closure) {
  ++static_cast<Spy*>(closure)->fences;
}

// Base fixture for both groups of tests. Nothing is shared between tests, so the logs of ryxd and
// quor3d start empty and the request counts in a test run from its own first request.
class Quor3EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ryxd_.Start());
    quor3d_test::Daemon daemon;
    // ryxd has to be started first, as quor3d needs its port to connect.
    daemon.port = ryxd_.port();
    ASSERT_TRUE(service_.Start(daemon, {"-service", "S", "-service", "A"}));
    // The first bus session on this session makes it the process session.
    ASSERT_EQ(ryx_InitCst(&bus_, &session_, "", "", ryxd_.daemonText().c_str()), 0);
    // The table's code works with the process session, so the fixture's own session must have
    // become it before a table is made.
    ASSERT_EQ(moxSession, &session_);
    session_.AddTimer(&tick_, 5, Tick, this);
  }
  void TearDown() override {
    // The table goes before the bus session it adopted, since its destruction still sends cancels
    // there. A test that deletes the table itself must set table_ to null, or it would be deleted
    // twice.
    delete table_;
    table_ = nullptr;
    if (spy_) ryx_Term(spy_);
    if (bus_) ryx_Term(bus_);
    session_.RemoveTimer(tick_);
  }

  // Keeps every loop cycle short.
  static void Tick(void* self, _MoxEventId*) {
    // Each firing adds the next timer and stores its id in tick_, so TearDown removes the one that
    // is pending.
    Quor3EndToEnd* t = static_cast<Quor3EndToEnd*>(self);
    t->session_.AddTimer(&t->tick_, 5, Tick, t);
  }
  // The condition is tested before the deadline, so one that already holds succeeds without a
  // cycle. The deadline is looked at only between cycles, which is why the 5 ms tick matters: an
  // idle loop could otherwise wait past it. Returns false on a timeout.
  bool RunUntil(const std::function<bool()>& done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      session_.MainLoopCycle();
    }
    return true;
  }
  // Uses a condition that never holds, so the loop runs for the full time and the false result
  // means nothing here.
  void Pump(int ms) {
    RunUntil([] { return false; }, ms);
  }

  // The identity is fixed so that requests can be compared literally, as in A={U=u,H=h,A=a,P=7}.
  // The fixture owns the table; a second call would overwrite the pointer to the first.
  MoxDummyEx* NewTable() {
    table_ = new MoxDummyEx(0);
    EXPECT_EQ(table_->SetProperty(MOX_PROPERTY_USERNAME, "u", MOX_PROPERTY_HOSTNAME, "h",
                                  MOX_PROPERTY_APPLICATION_NAME, "a", MOX_PROPERTY_PID, 7, 0)
                  .code,
              0);
    return table_;
  }
  // The kind decides what goes to the service: in these tests 0 is logged as T=6, 1 as T=1, and 2
  // sends no request but still listens.
  MoxQuor3SubHandle* Sub(const char* subject, int kind = 0) {
    MoxQuor3SubHandle* h = nullptr;
    EXPECT_EQ(table_->Subscribe(&h, subject, NoCallback, nullptr, MOX_PROPERTY_REQUEST_TYPE, kind,
                                0)
                  .code,
              0);
    return h;
  }

  // quor3d's log lines of requests, each from "T=" on.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const std::string& l : service_.Control("log")) {
      if (l.find(" sub ") == std::string::npos) continue;
      const size_t at = l.find(" T=");
      // Keeps the word after " sub " and the part from " T=" on, dropping whatever stands between
      // them. Without " T=" the request is the subject alone.
      out.push_back(l.substr(l.find(" sub ") + 5, l.find(' ', l.find(" sub ") + 5) - l.find(" sub ") - 5) +
                    (at == std::string::npos ? "" : l.substr(at)));
    }
    return out;
  }
  // Waits until quor3d has logged n requests.
  std::vector<std::string> AwaitRequests(size_t n) {
    // The log is cumulative, so n counts all requests since the test began, not new ones. A
    // timeout is not reported: callers check the size themselves before they index the result.
    std::vector<std::string> r;
    RunUntil([&] {
      Pump(20);
      r = Requests();
      return r.size() >= n;
    });
    // The extra time lets surplus requests arrive, so that a test expecting exactly n also notices
    // one too many.
    Pump(50);
    return Requests();
  }

  // How many messages of the bus session's connection carry the subject.
  size_t SentWith(ryx_Session s, const std::string& subject) {
    // ryxd lists its connections by peer address, so the session's own local port identifies its
    // entry. Zero is also the answer when the socket has no name or no entry matches.
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(_ryx_Socket(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    const std::string me = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    for (const std::string& l : ryxd_.Control("list")) {
      unsigned id = 0;
      char addr[64];
      if (std::sscanf(l.c_str(), "%u %63s", &id, addr) != 2 || me != addr) continue;
      size_t n = 0;
      // The wire form starts with the total length and the token count, so searching for "S.A"
      // does not match "S.A.B", nor the plain text "S.A" inside a request.
      const std::string hex = Hex(Wire(subject));
      for (const std::string& line : ryxd_.Control("sent " + std::to_string(id))) {
        // Two hex digits make a byte, so only a match at an even offset starts on a byte boundary;
        // one at an odd offset straddles two bytes and is passed over. The break counts a message
        // once, however often it carries the subject. A listen followed by its cancel therefore
        // gives 2.
        for (size_t at = line.find(hex); at != std::string::npos; at = line.find(hex, at + 1))
          if (at % 2 == 0) {
            ++n;
            break;
          }
      }
      return n;
    }
    return 0;
  }

  // Declared first and so destroyed last: quor3d and the session go while ryxd still runs.
  q3test::RyxdProcess ryxd_;
  quor3d_test::Service service_;
  MoxSession session_;
  _MoxEventId* tick_ = nullptr;
  ryx_Session bus_ = nullptr;
  ryx_Session spy_ = nullptr;
  MoxDummyEx* table_ = nullptr;
};

TEST_F(Quor3EndToEnd, TheServiceReceivesTheSubscribeRequestByteForByte) {
  Spy spy;
  ASSERT_EQ(ryx_InitCst(&spy_, &session_, "", "", ryxd_.daemonText().c_str()), 0);
  ryx_ListenId id1 = nullptr, id2 = nullptr;
  ASSERT_EQ(ryx_ListenSubject(spy_, &id1, "_QUOR.S.SUB", OnSpy, &spy), 0);
  ASSERT_EQ(ryx_ListenSubject(spy_, &id2, "spy.fence", OnFence, &spy), 0);
  // The spy sends to itself after both listens on the same connection. Once the fence comes back,
  // ryxd has taken the listen on the request subject, so the table's request below cannot slip
  // past it.
  ASSERT_EQ(ryx_Send(spy_, "spy.fence", RYXMSG_TYPE_OPAQUE, 1, "x"), 0);
  ASSERT_TRUE(RunUntil([&] { return spy.fences > 0; }));

  NewTable();
  ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  Sub("S.A");
  const std::vector<std::string> r = AwaitRequests(1);
  ASSERT_TRUE(RunUntil([&] { return !spy.got.empty(); }));
  ASSERT_EQ(spy.got.size(), 1u);
  // The spy checks the raw bytes, while the next check takes quor3d's decoded reading of the same
  // request.
  EXPECT_EQ(spy.got[0], quor3test::SubscribeRequestSA());
  EXPECT_EQ(r, std::vector<std::string>{"_QUOR.S.SUB T=6 A={U=u,H=h,A=a,P=7} S={S.A=0}"});
}

TEST_F(Quor3EndToEnd, ListensBatchesAndCancelsOnTheBus) {
  NewTable();
  ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  MoxQuor3SubHandle* a = Sub("S.A", 0);
  MoxQuor3SubHandle* b = Sub("S.A", 1);
  // The empty middle token makes this a wildcard, which the bus sees as A.*.C.
  Sub("A..C");
  Sub("S.B", 2);
  std::vector<std::string> r = AwaitRequests(3);
  const std::string id = " A={U=u,H=h,A=a,P=7} ";
  EXPECT_EQ(r, (std::vector<std::string>{"_QUOR.S.SUB T=6" + id + "S={S.A=0}",
                                         "_QUOR.S.SUB T=1" + id + "S={S.A=0}",
                                         "_QUOR.A.SUB T=2" + id + "S={A..C=1}"}))
      << "T 6 before T 1; the wildcard asks for no image; kind 2 sends nothing";
  EXPECT_EQ(SentWith(bus_, "S.A"), 1u) << "one listen for two subscribers";
  EXPECT_EQ(SentWith(bus_, "A.*.C"), 1u);
  EXPECT_EQ(SentWith(bus_, "S.B"), 1u);
  EXPECT_EQ(SentWith(bus_, "_QUOR.GROUP.S.*"), 1u);
  EXPECT_EQ(SentWith(bus_, "_QUOR.GROUP.A.*"), 1u);

  ASSERT_EQ(table_->Unsubscribe(&a).code, 0);
  Pump(30);
  EXPECT_EQ(SentWith(bus_, "S.A"), 1u) << "a subscriber is left";
  ASSERT_EQ(table_->Unsubscribe(&b).code, 0);
  // Only the last subscriber's departure sends a cancel, so this is the fourth request; the first
  // Unsubscribe added none.
  r = AwaitRequests(4);
  EXPECT_EQ(r.back(), "_QUOR.S.SUB T=8" + id + "S={S.A=0}");
  EXPECT_EQ(SentWith(bus_, "S.A"), 2u) << "the listen and its cancel";
  // The nodes of A..C and S.B remain; that of S.A went with its last subscriber.
  EXPECT_EQ(table_->impl->liveNodes.size(), 2u);

  // Destroying the table cancels what it still listens to.
  delete table_;
  table_ = nullptr;
  Pump(30);
  EXPECT_EQ(SentWith(bus_, "A.*.C"), 2u);
  EXPECT_EQ(SentWith(bus_, "_QUOR.GROUP.S.*"), 2u);
}

// A callout that returns 0 refuses the subscription, which Subscribe reports as code 8.
char Refuse(MoxQuor3SubHandle*, MoxQuor3SubUpdate*, void*) { return 0; }

TEST_F(Quor3EndToEnd, LargeBatchesCancelsAndResyncs) {
  NewTable();
  ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  // Over 16000 bytes in one pass: the batch goes out early, the rest after.
  const std::string pad(150, 'x');
  // Each subject has 153 to 155 characters, 18490 in all, so the names alone pass the limit once
  // and leave a smaller remainder for a second request.
  for (int i = 0; i < 120; ++i) Sub(("S." + pad + std::to_string(i)).c_str());
  std::vector<std::string> r = AwaitRequests(2);
  ASSERT_EQ(r.size(), 2u);
  size_t entries = 0;
  for (const std::string& l : r) {
    EXPECT_EQ(l.rfind("_QUOR.S.SUB T=6 ", 0), 0u) << l;
    // The padding holds no "S.", so each subject matches once, and the total of 120 below shows
    // that the split neither lost nor repeated an entry.
    for (size_t at = l.find("S.x"); at != std::string::npos; at = l.find("S.x", at + 1)) ++entries;
  }
  EXPECT_EQ(entries, 120u);
  EXPECT_GT(r[0].size(), r[1].size());

  // A refused subscription for another user: what is pending goes first,
  // then the cancel under that identity; then the table's identity again.
  Sub("S.P");
  table_->SetProperty(MOX_PROPERTY_SUBSCRIBE_CALLOUT, Refuse, 0);
  MoxQuor3SubHandle* h = nullptr;
  EXPECT_EQ(table_->Subscribe(&h, "S.Q", NoCallback, nullptr, MOX_PROPERTY_USERNAME, "other",
                              MOX_PROPERTY_HOSTNAME, "far", 0)
                .code,
            8);
  table_->SetProperty(MOX_PROPERTY_SUBSCRIBE_CALLOUT, nullptr, 0);
  Sub("S.R");
  // Two batches from above plus three: a request carries one identity, so the change to the other
  // user and back splits what would otherwise share a batch.
  r = AwaitRequests(5);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[2], "_QUOR.S.SUB T=6 A={U=u,H=h,A=a,P=7} S={S.P=0}");
  EXPECT_EQ(r[3], "_QUOR.S.SUB T=10 A={U=other,H=far,A=a,P=7} S={S.Q=0}");
  EXPECT_EQ(r[4], "_QUOR.S.SUB T=6 A={U=u,H=h,A=a,P=7} S={S.R=0}");

  // A resync and its cancel in one pass: the resync (marked) first.
  MoxQuor3SubHandle* s = Sub("S.Z");
  AwaitRequests(6);
  MoxService* service = table_->impl->FindService("S");
  // S.Z was subscribed last and is therefore the newest node. The loop does not run between this
  // call and the Unsubscribe, so both are pending in the same pass.
  service->BatchSend(16, service->newestNode);
  ASSERT_EQ(table_->Unsubscribe(&s).code, 0);
  r = AwaitRequests(8);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[6], "_QUOR.S.SUB T=16 A={U=u,H=h,A=a,P=7} S={S.Z=0/1}");
  EXPECT_EQ(r[7], "_QUOR.S.SUB T=8 A={U=u,H=h,A=a,P=7} S={S.Z=0}");
}

MoxQuor3_error FailDqa(_MoxTransportHdl*) { return MoxQuor3_error(7); }

TEST_F(Quor3EndToEnd, StartOperations) {
  NewTable();
  EXPECT_EQ(table_->StartDummyExS(nullptr, nullptr).code, 1);
  EXPECT_EQ(table_->subTransport, nullptr);
  EXPECT_EQ(table_->GetDummyExCConn(), nullptr);

  // A failing activation leaves no listen behind on the adopted session.
  auto* const saved = _MoxTransportHdl::startListenDQAs;
  _MoxTransportHdl::startListenDQAs = FailDqa;
  table_->SetProperty(MOX_PROPERTY_DQA_EARLY_REQUEST, 1, 0);
  const MoxErr failed = table_->StartDummyExS(bus_, nullptr);
  _MoxTransportHdl::startListenDQAs = saved;
  EXPECT_EQ(failed.code, 7);
  EXPECT_EQ(table_->lastError.code, 7);
  EXPECT_EQ(table_->subTransport, nullptr);
  EXPECT_EQ(table_->GetSubTransport1(), nullptr);
  EXPECT_EQ(table_->GetDummyExSConn(), nullptr);
  Pump(30);
  EXPECT_EQ(SentWith(bus_, "_RYX.WARN.SYSTEM.>"), 2u) << "the alert listen and its cancel";

  // The slots are free again.
  table_->SetProperty(MOX_PROPERTY_DQA_EARLY_REQUEST, 0, 0);
  ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  EXPECT_EQ(table_->GetDummyExSConn(), bus_);
  EXPECT_EQ(table_->GetDummyExLConn(), nullptr);
  EXPECT_EQ(table_->StartDummyExS(bus_, nullptr).code, 1);
  EXPECT_EQ(table_->GetDummyExSConn(), bus_) << "the first transports stay";

  // A transport that refuses its bus session stays in its slot, unactivated.
  EXPECT_EQ(table_->StartDummyExP(nullptr).code, 1);
  EXPECT_EQ(table_->GetPubTransport(), nullptr);
  // A usable session is turned down as well, because the failed call's transport still occupies
  // the slot.
  EXPECT_EQ(table_->StartDummyExP(bus_).code, 1);
  EXPECT_EQ(table_->StartDummyExC(bus_).code, 0);
  EXPECT_EQ(table_->GetDummyExCConn(), bus_);
  EXPECT_EQ(table_->GetContribTransport(), table_->contribTransport);

  // Own bus sessions.
  MoxDummyEx own(0);
  ASSERT_EQ(own.StartDummyExS("", "", ryxd_.daemonText().c_str(), nullptr, nullptr, nullptr).code, 0);
  EXPECT_NE(own.GetDummyExSConn(), nullptr);
  EXPECT_NE(own.GetDummyExSConn(), bus_);
  EXPECT_EQ(own.GetDummyExLConn(), nullptr);
  MoxQuor3SubHandle* h = nullptr;
  ASSERT_EQ(own.Subscribe(&h, "S.OWN", NoCallback, nullptr, 0).code, 0);
  // One request is enough to wait for: the fixture's table has subscribed to nothing in this test.
  std::vector<std::string> r = AwaitRequests(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find("S={S.OWN=0}"), std::string::npos);
}

}  // namespace

// --- images and updates received through the bus

struct Got {
  std::string subject;
  int type, status, indicator;
  uint32_t size;
  std::string changes;  // DeltaProcessedData's fields, or its code
  std::string text;
};

// The field names of a packed message, or "#code" when there is none.
std::string Names(MoxErr e, char* out, uint32_t size) {
  // An error with code 10 becomes "#10"; a message with BID and ASK becomes "BID ASK ", trailing
  // space included. An empty string stands for no bytes, no fields or bytes that do not unpack.
  if (e.code != 0) return "#" + std::to_string(e.code);
  MoxMsg m;
  std::string names;
  if (size && m.UnPack(out, size).code == 0) {
    MoxField f;
    for (MoxErr x = f.First(&m); x.code == 0; x = f.Next()) names += std::string(f.Name()) + " ";
  }
  return names;
}

// Passed as the closure of a subscription. The optional hook runs inside the callback, the only
// place where an update's view and changes can be read.
struct Receiver {
  std::vector<Got> got;
  std::function<void(MoxQuor3SubUpdate*)> also;
};

void Receive(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  Receiver* r = static_cast<Receiver*>(h->ClosureData());
  // Views first: asking for the changes clears their marks.
  if (r->also) r->also(u);
  char out[512];
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  uint32_t size = sizeof out;
  const MoxErr e = u->DeltaProcessedData(out, size);
  r->got.push_back({u->Subject(), u->MsgType(), u->MsgStatus(), u->IndicatorFlag(), u->DataSize(),
                    Names(e, out, size), u->DataStatusStr()});
}

// Leaves the identity properties unset, so its tests compare only the start of a request line or
// search within it.
class Quor3Delivery : public Quor3EndToEnd {
 protected:
  MoxDummyEx* Table(char caching) {
    table_ = new MoxDummyEx(caching);
    EXPECT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
    return table_;
  }
  // Hides the base fixture's helper of the same name, replacing the empty callback with one that
  // records into r.
  MoxQuor3SubHandle* Sub(const char* subject, Receiver* r, int kind = 0) {
    MoxQuor3SubHandle* h = nullptr;
    EXPECT_EQ(table_->Subscribe(&h, subject, Receive, r, MOX_PROPERTY_REQUEST_TYPE, kind, 0).code, 0);
    return h;
  }
  bool Await(Receiver& r, size_t n) {
    return RunUntil([&] { return r.got.size() >= n; }, 5000);
  }
  void Control(const std::string& line) {
    // A fatal assertion leaves only this helper; the test is marked failed but goes on with its
    // next line.
    ASSERT_TRUE(service_.Ok(line)) << line;
  }
};

TEST_F(Quor3Delivery, ImagesUpdatesAndTheirChangesOnACachingTable) {
  Control("item S.A BID:real=1 ASK:real=2 LAST:real=3");
  Control("item S.B BID:real=5");
  Table(1);
  table_->SetProperty(MOX_PROPERTY_DELTA_PROCESSING_MODE, 1, 0);
  Receiver a, b;
  Sub("S.A", &a, 0);
  Sub("S.B", &b, 1);
  ASSERT_TRUE(Await(a, 1) && Await(b, 1));
  EXPECT_EQ(a.got[0].type, MOX_MSG_INITIAL);
  EXPECT_EQ(a.got[0].indicator, 3);
  EXPECT_EQ(b.got[0].subject, "S.B");
  const std::vector<std::string> r = AwaitRequests(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].substr(0, 15), "_QUOR.S.SUB T=6");
  EXPECT_EQ(r[1].substr(0, 15), "_QUOR.S.SUB T=1");

  MoxMsg def;
  table_->AddViewField(&def, "BID");
  table_->AddViewField(&def, "LAST");
  MoxQuor3View* view = nullptr;
  ASSERT_EQ(table_->CreateView(&def, &view).code, 0);
  std::vector<std::string> viewed;
  // A copy taken inside the callback, to be called again after the callback has returned.
  _MoxQuor3SubUpdate kept;
  // Set after the images have arrived, so the first entries in viewed come from the update below.
  a.also = [&](MoxQuor3SubUpdate* u) {
    for (char changesOnly : {0, 1}) {
      char out[512];
      uint32_t size = sizeof out;
      viewed.push_back(Names(u->ViewData(view, out, size, changesOnly), out, size));
    }
    // Eight bytes cannot hold the packed view, which gives the third entry, "#10".
    char small[8];
    uint32_t size = sizeof small;
    viewed.push_back(Names(u->ViewData(view, small, size, 0), small, size));
    kept = *static_cast<_MoxQuor3SubUpdate*>(u);
  };
  // The view has BID and LAST, the update BID and ASK. Only BID is in both, so it is the one field
  // viewed, with or without changesOnly.
  Control("update S.A BID:real=1.5 ASK:real=2.5");
  ASSERT_TRUE(Await(a, 2));
  EXPECT_EQ(a.got[1].type, MOX_MSG_UPDATE);
  EXPECT_EQ(a.got[1].changes, "BID ASK ");
  EXPECT_EQ(viewed, (std::vector<std::string>{"BID ", "BID ", "#10"}))
      << "the view's fields this update carries";
  // Outside the callback nothing is written.
  char out[16];
  // Starts at 3 so that a call which left the size untouched would not pass for one that set it to
  // 0.
  uint32_t size = 3;
  EXPECT_EQ(kept.ViewData(view, out, size, 0).code, 0);
  EXPECT_EQ(size, 0u);
  size = 3;
  EXPECT_EQ(kept.DeltaProcessedData(out, size).code, 0);
  EXPECT_EQ(size, 0u);

  // The same values again: under delta processing nothing changed.
  Control("send S.A " + [] {
    // Builds the broadcast by hand: the packed fields go as an opaque value under the subject's
    // name, inside the D message. BID repeats the 1.5 of the last update.
    MoxMsg data, d, m;
    data.Append("BID", 1.5);
    m.Append("M", uint16_t(0x5A89));
    d.Append("S.A", MOXMSG_OPAQUE, data.PackSize(), data.Packed());
    m.Append("D", &d);
    return Hex(std::string(m.Packed(), m.PackSize()));
  }());
  ASSERT_TRUE(Await(a, 3));
  EXPECT_EQ(a.got[2].changes, "") << "a message without fields";
  Pump(50);
  EXPECT_EQ(b.got.size(), 1u) << "a snapshot subscriber gets its image only";
  EXPECT_EQ(table_->DestroyView(view).code, 0);
}

TEST_F(Quor3Delivery, WithoutCachingUpdatesArriveRaw) {
  Control("item S.A BID:real=1");
  Table(0);
  Receiver a;
  Sub("S.A", &a, 2);
  // Kind 2 sends no request that could be awaited, so a fixed time lets the listen reach ryxd
  // before the update is sent.
  Pump(200);
  Control("update S.A BID:real=2");
  ASSERT_TRUE(Await(a, 1));
  EXPECT_EQ(a.got[0].type, MOX_MSG_UPDATE);
  EXPECT_GT(a.got[0].size, 0u);
  EXPECT_EQ(a.got[0].changes, "#5") << "nothing kept to compare with";
  MoxCacheMsg item;
  EXPECT_EQ(table_->impl->cache->Find("S.A", &item).code, moxcache::kNoData)
      << "the cache only maps the subject to its node";
}

TEST_F(Quor3Delivery, DropsAndRenamesFromTheService) {
  Control("item S.A BID:real=1");
  Control("item S.OLD BID:real=1");
  Table(1);
  Receiver a, o;
  Sub("S.A", &a);
  Sub("S.OLD", &o);
  ASSERT_TRUE(Await(a, 1) && Await(o, 1));
  AwaitRequests(1);

  Control("drop S.A");
  ASSERT_TRUE(Await(a, 2));
  EXPECT_EQ(a.got[1].type, MOX_MSG_TRANSIENT);
  EXPECT_EQ(a.got[1].status, STATUS_TEMP_UNAVAIL);
  std::vector<std::string> r = AwaitRequests(2);
  // The drop makes the table ask for the item again by itself, logged as T=132.
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r.back().substr(0, 17), "_QUOR.S.SUB T=132");

  Control("rename S.OLD S.NEW");
  ASSERT_TRUE(Await(o, 2));
  EXPECT_EQ(o.got[1].type, MOX_MSG_RENAME);
  EXPECT_EQ(o.got[1].subject, "S.NEW");
  r = AwaitRequests(r.size() + 1);
  bool asked = false;
  // Searches the whole log, since the position of the new subject's request among the others is
  // not fixed.
  for (const std::string& l : r) asked |= l.find("T=6") != std::string::npos && l.find("S.NEW=0") != std::string::npos;
  EXPECT_TRUE(asked);
  EXPECT_EQ(SentWith(bus_, "S.NEW"), 1u) << "the new subject's listen";
  // The third delivery is the image that the request for S.NEW brought, after the first image and
  // the rename.
  ASSERT_TRUE(Await(o, 3));
  EXPECT_EQ(o.got[2].subject, "S.NEW");
  EXPECT_EQ(o.got[2].type, MOX_MSG_INITIAL);
}
