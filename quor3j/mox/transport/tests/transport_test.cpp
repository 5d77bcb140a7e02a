// MoxRyx5Transport end to end through ryxd, on a bus thread that runs a
// plain MoxSession by evm_MainLoop or the custom session on the notifier.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "busclient/ryx_client.h"
#include "busclient/ryx_limits_int.h"
#include "busclient/ryx_link_int.h"
#include "busclient/ryx_session_int.h"
#include "busclient/ryx_timer_int.h"
#include "busclient/tests/ryxd_process.h"
#include "mox/MoxOutput.h"
#include "mox/session/MoxCstSession.h"
#include "mox/session/MoxSession_int.h"
#include "mox/transport/MoxRyxEvm.h"
#include "mox/transport/MoxTransport.h"
#include "mox/transport/tests/loop_thread.h"
#include "msg/MoxMsg.h"
#include "support/tests/hex_text.h"

namespace {

using transporttest::LoopKind;
using transporttest::LoopThread;

// Holds copies of what a callback received, so a test can look at them after the callback has
// returned. The given size is kept apart from the bytes so that the two can be compared.
struct Got {
  std::string tag;
  std::string subject;
  std::vector<unsigned char> bytes;
  unsigned long size;
  uintptr_t code;  // alerts: the record status
};

// Has no lock: the callbacks fill it on the loop thread, and the tests read it there too, inside
// Run or WaitFor.
struct Recorder {
  std::vector<Got> got;
  size_t Count(const std::string& tag) const {
    size_t n = 0;
    for (const Got& g : got) n += g.tag == tag;
    return n;
  }
};

// Passed as the closure of a listen, so it must stay alive and in place as long as the listen
// does. Several tags can share one recorder, and the name tells their entries apart.
struct Tag {
  Recorder* rec;
  std::string name;
};

void OnData(char* subject, void* data, unsigned long size, void* closure) {
  Tag* t = static_cast<Tag*>(closure);
  Got g{t->name, subject, {}, size, 0};
  if (data != nullptr && size > 0)
    g.bytes.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
  t->rec->got.push_back(g);
}

// An alert's data argument is the status number itself in pointer form, not an address, so it is
// converted and must not be read through.
void OnAlert(char* subject, void* data, unsigned long size, void* closure) {
  Tag* t = static_cast<Tag*>(closure);
  t->rec->got.push_back(Got{t->name, subject, {}, size, reinterpret_cast<uintptr_t>(data)});
}

// MoxOutput's error text, kept in a file while the capture lives. Made and
// read on the loop thread.
class ErrCapture {
 public:
  // The member order matters: saved_ takes the old stream before the body puts the temporary file
  // in its place.
  ErrCapture() : saved_(MoxOutput.err), file_(tmpfile()) { MoxOutput.err = file_; }
  ~ErrCapture() {
    // The old stream goes back before the file is closed, so MoxOutput does not keep a closed one.
    MoxOutput.err = saved_;
    fclose(file_);
  }
  // Gives the whole text since the capture began, not just what is new. Reading to the end leaves
  // the file position there, so later output is added after the earlier text.
  std::string Text() {
    fflush(file_);
    std::string s;
    rewind(file_);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  FILE* saved_;
  FILE* file_;
};

// A message with the three fields the delivery tests compare.
void Fill(MoxMsg* m, const char* name, double price, int32_t quantity) {
  m->Append("NAME", name);
  m->Append("PRICE", price);
  m->Append("QTY", quantity);
}

struct Fields {
  std::string name;
  double price = 0;
  int32_t quantity = 0;
};

// Takes the bytes by value because unpacking wants a writable buffer, and the recorded copy should
// stay as it was received. False means that the message did not unpack or lacks one of the three
// fields.
bool Unpack(std::vector<unsigned char> bytes, Fields* out) {
  MoxMsg m;
  if (m.UnPack(bytes.data(), static_cast<uint32_t>(bytes.size())).code != 0) return false;
  char* name = nullptr;
  if (m.Get("NAME", name).code != 0 || m.Get("PRICE", out->price).code != 0 ||
      m.Get("QTY", out->quantity).code != 0)
    return false;
  // Copied into a string while m is still alive, since name is a pointer obtained from it.
  out->name = name;
  return true;
}

// The local port of a bus session's daemon connection.
int LocalPort(ryx_Session s) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(_ryx_Socket(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

using testbytes::Hex;

// Lines that hold the hex bytes at a byte boundary.
size_t LinesWith(const std::vector<std::string>& lines, const std::string& hex) {
  size_t n = 0;
  for (const std::string& l : lines) {
    // Two hex digits make a byte, so a match counts only at an even position. In 1a2b the text a2
    // is found at position 1, which straddles two bytes, and the search goes on from position 2.
    // The break counts a line once however often it matches.
    for (size_t at = l.find(hex); at != std::string::npos; at = l.find(hex, at + 1)) {
      if (at % 2 == 0) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// The clocks of the session's timers and of the bus client's timer list,
// both shifted by an offset the test moves forward instead of waiting.
class ShiftedClocks {
 public:
  // The offset is static because the clock hooks are plain functions without a closure, so a new
  // object has to set it back to zero.
  ShiftedClocks() {
    offsetMs = 0;
    moxsession::SetMonoClock(&Mono);
    _ryx_timLst_SetClock(&List);
  }
  ~ShiftedClocks() {
    moxsession::SetMonoClock(nullptr);
    _ryx_timLst_SetClock(nullptr);
  }
  void Advance(int64_t ms) { offsetMs += ms; }

 private:
  static void Mono(timespec* now) {
    clock_gettime(CLOCK_MONOTONIC, now);
    // The milliseconds below a full second are added as nanoseconds and may carry. With 900000000
    // ns and an offset of 15200 ms the sum is 1100000000, so the seconds grow by 15 + 1 and
    // 100000000 ns remain.
    int64_t ns = int64_t(now->tv_nsec) + offsetMs % 1000 * 1000000;
    now->tv_sec += static_cast<time_t>(offsetMs / 1000 + ns / 1000000000);
    now->tv_nsec = static_cast<long>(ns % 1000000000);
  }
  static void List(_ryx_TimeVal* now) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // The time is put together in milliseconds first, so the split below handles the carry. For
    // 100 s and 999000 us with an offset of 15001 ms this gives 116000, that is 116 s and 0 ms.
    int64_t ms = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000 + offsetMs;
    now->sec = ms / 1000;
    now->msec = static_cast<int32_t>(ms % 1000);
  }
  // Atomic because the test thread resets it while building the object and the clock hooks read it
  // on the loop thread.
  static std::atomic<int64_t> offsetMs;
};

std::atomic<int64_t> ShiftedClocks::offsetMs{0};

// Short pauses between connection tries while it lives.
struct QuickRetries {
  // Starts from the limits in force, so nothing but the pause changes. Passing null in the
  // destructor drops them again.
  QuickRetries() {
    _ryx_Limits l = *_ryx_GetLimits();
    l.retryPauseMs = 1;
    _ryx_SetLimits(&l);
  }
  ~QuickRetries() { _ryx_SetLimits(nullptr); }
};

class TransportTest : public ::testing::Test {
 protected:
  // The daemon has to be up before a transport can connect to it. The options come from a virtual
  // method, which works here because SetUp runs after the whole fixture is constructed.
  void SetUp() override { ASSERT_TRUE(daemon_.Start(DaemonOptions())); }
  // The loop is stopped here rather than left to the destructors, since daemon_ is declared after
  // loop_ and would be destroyed first.
  void TearDown() override {
    if (loop_) loop_->Stop();
  }
  virtual std::vector<std::string> DaemonOptions() { return {}; }

  void StartLoop(LoopKind kind = LoopKind::kPlain) {
    loop_.reset(new LoopThread(kind));
    ASSERT_TRUE(loop_->Start());
  }

  // A transport with its own bus session on the process session.
  MoxRyx5Transport* OwnTransport() {
    // Call this on the loop thread, where the process session lives. The caller owns the transport
    // and deletes it there as well.
    MoxRyx5Transport* t = new MoxRyx5Transport(0);
    EXPECT_EQ(0, t->Init("", "", daemon_.daemonText().c_str(), nullptr));
    return t;
  }

  // The daemon's id of a bus session's connection, 0 when none is found.
  unsigned ConnectionOf(ryx_Session s) {
    int port = -1;
    // Run waits for the loop thread, so this helper has to be called from the test thread; called
    // inside a posted closure it would wait for itself.
    loop_->Run([&] { port = LocalPort(s); });
    for (const std::string& l : daemon_.Control("list")) {
      unsigned id = 0;
      char addr[64];
      // The daemon's list is matched by address and port, since the bus session does not know the
      // daemon's number for it. The width 63 leaves room for the terminating zero in addr.
      if (std::sscanf(l.c_str(), "%u %63s", &id, addr) == 2 &&
          std::string(addr) == "127.0.0.1:" + std::to_string(port))
        return id;
    }
    return 0;
  }

  // Sends a marker on the subject from the transport and waits until the
  // tagged listen of that transport received it: its listens made before
  // are then in place at the daemon.
  void Fence(MoxRyx5Transport* t, const char* subject, Recorder* rec, const std::string& tag) {
    // The marker leaves on the same connection as the listen requests and after them, so when it
    // comes back the daemon has already handled those requests. The subject must match the tagged
    // listen.
    loop_->Run([&] {
      MoxMsg m;
      m.Append("FENCE", int32_t(1));
      EXPECT_EQ(0, t->SendData(subject, &m));
    });
    ASSERT_TRUE(loop_->WaitFor([&] {
      for (const Got& g : rec->got)
        if (g.tag == tag && g.subject == subject) return true;
      return false;
    }));
    // Drops everything recorded so far, not just the marker, so a test starts counting from zero
    // after a fence.
    loop_->Run([&] { rec->got.clear(); });
  }

  std::unique_ptr<LoopThread> loop_;
  q3test::RyxdProcess daemon_;
};

// ---------------------------------------------------------------------------
// Delivery

class DeliveryTest : public TransportTest, public ::testing::WithParamInterface<LoopKind> {};

TEST_P(DeliveryTest, OwningAndAdoptingTransportsReceiveWhatTheOtherSends) {
  StartLoop(GetParam());
  MoxRyx5Transport* own = nullptr;
  MoxRyx5Transport* adopting = nullptr;
  ryx_Session bus = nullptr;
  Recorder rec;
  // The index encodes the case used below: 0 and 1 belong to the owning transport, 2 and 3 to the
  // adopting one, and odd numbers listen on the wildcard.
  Tag tags[4] = {{&rec, "own a.b"}, {&rec, "own a.*"}, {&rec, "adopt a.b"}, {&rec, "adopt a.*"}};
  loop_->Run([&] {
    own = OwnTransport();
    // On the custom session the adopted bus session comes from ryx_Init,
    // with a counted start of its own.
    if (GetParam() == LoopKind::kCustom)
      EXPECT_EQ(0, ryx_Init(&bus, "", "", daemon_.daemonText().c_str()));
    else
      EXPECT_EQ(0, ryx_InitCst(&bus, nullptr, "", "", daemon_.daemonText().c_str()));
    adopting = new MoxRyx5Transport(0);
    EXPECT_EQ(0, adopting->Init(bus));
    EXPECT_EQ(1, own->state);
    EXPECT_EQ(1, adopting->state);
    EXPECT_EQ(1, own->ownsSession);
    EXPECT_EQ(0, adopting->ownsSession);
    void* h = nullptr;
    for (int i = 0; i < 4; ++i) {
      MoxRyx5Transport* t = i < 2 ? own : adopting;
      EXPECT_EQ(0, t->StartListenSubject(&h, i % 2 ? "a.*" : "a.b", OnData, &tags[i]));
      EXPECT_NE(nullptr, h);
    }
  });
  ASSERT_NE(nullptr, bus);
  // The two transports use different daemon connections, so a marker on one says nothing about the
  // listens of the other. Each gets its own fence, through its wildcard listen.
  Fence(own, "a.fence", &rec, "own a.*");
  Fence(adopting, "a.fence", &rec, "adopt a.*");

  loop_->Run([&] {
    // Both transports listen twice and both listens match a.b, so one message must give 2 x 2 = 4
    // entries, the sender's own among them.
    MoxMsg m;
    Fill(&m, "IBM", 101.5, 42);
    EXPECT_EQ(0, own->SendData("a.b", &m));
  });
  ASSERT_TRUE(loop_->WaitFor([&] { return rec.got.size() >= 4; }));
  // The wait above ends at the fourth entry. A little more loop time gives a surplus delivery the
  // chance to show before the exact count is checked.
  loop_->Pause(20);
  loop_->Run([&] {
    ASSERT_EQ(4u, rec.got.size());
    for (const Tag& t : tags) EXPECT_EQ(1u, rec.Count(t.name)) << t.name;
    for (const Got& g : rec.got) {
      EXPECT_EQ("a.b", g.subject);
      EXPECT_EQ(g.bytes.size(), g.size);
      Fields f;
      ASSERT_TRUE(Unpack(g.bytes, &f)) << g.tag;
      EXPECT_EQ("IBM", f.name);
      EXPECT_EQ(101.5, f.price);
      EXPECT_EQ(42, f.quantity);
    }
    rec.got.clear();
    MoxMsg m;
    // The subject a.c matches the wildcard and not a.b, so two entries are expected this time, one
    // for each transport.
    Fill(&m, "XYZ", -0.25, -7);
    EXPECT_EQ(0, adopting->SendData("a.c", &m));
  });
  ASSERT_TRUE(loop_->WaitFor([&] { return rec.got.size() >= 2; }));
  loop_->Pause(20);
  loop_->Run([&] {
    ASSERT_EQ(2u, rec.got.size());
    EXPECT_EQ(1u, rec.Count("own a.*"));
    EXPECT_EQ(1u, rec.Count("adopt a.*"));
    Fields f;
    ASSERT_TRUE(Unpack(rec.got[0].bytes, &f));
    EXPECT_EQ("XYZ", f.name);
    EXPECT_EQ(-7, f.quantity);
    // The transports go before the bus session: the adopting one still has to close its listens on
    // it, and it does not end a session that it does not own.
    delete own;
    delete adopting;
    EXPECT_EQ(0, ryx_Term(bus));
    if (GetParam() == LoopKind::kCustom) {
      // Gives back the counted start made by ryx_Init. The loop thread still holds the one from
      // its own kytEvmInitCst.
      EXPECT_EQ(1, kytEvmDeleteCst());
    }
  });
}

// A transport's own session takes the event loop's fast paths: a burst sent
// in one pass leaves in segments when the pass ends, and the subscriber
// reads ahead; everything arrives once and in order. An adopted session is
// left as its owner made it.
TEST_P(DeliveryTest, ABurstInOnePassArrivesWholeAndInOrder) {
  StartLoop(GetParam());
  // The count is also divisible by 3 and odd, so the subject and name patterns below do not end on
  // the same step as the burst's halves.
  constexpr int kBurst = 3123;  // not a whole number of flushes
  MoxRyx5Transport* pub = nullptr;
  MoxRyx5Transport* sub = nullptr;
  MoxRyx5Transport* adopting = nullptr;
  ryx_Session bus = nullptr;
  Recorder rec, alerts;
  // Alerts go to a recorder of their own, so the count of received messages stays exact.
  Tag tag{&rec, "sub"}, alert{&alerts, "alert"};
  loop_->Run([&] {
    pub = OwnTransport();
    sub = OwnTransport();
    pub->RegisterAlerts(OnAlert, &alert);
    ASSERT_NE(nullptr, pub->session->link);
    ASSERT_NE(nullptr, sub->session->link);
    // These flags are read from the link inside the session. They are set for transports that made
    // their session, and the checks further down expect 0 for the adopted one.
    EXPECT_EQ(1, pub->session->link->deferredStart);
    EXPECT_EQ(1, sub->session->link->readAhead);
    if (GetParam() == LoopKind::kCustom)
      EXPECT_EQ(0, ryx_Init(&bus, "", "", daemon_.daemonText().c_str()));
    else
      EXPECT_EQ(0, ryx_InitCst(&bus, nullptr, "", "", daemon_.daemonText().c_str()));
    adopting = new MoxRyx5Transport(0);
    EXPECT_EQ(0, adopting->Init(bus));
    EXPECT_EQ(0, bus->link->deferredStart);
    EXPECT_EQ(0, bus->link->readAhead);
    void* h = nullptr;
    // The pattern takes in both burst subjects as well as the fence subject, so one listen sees
    // the whole sequence.
    EXPECT_EQ(0, sub->StartListenSubject(&h, "burst.>", OnData, &tag));
  });
  Fence(sub, "burst.fence", &rec, "sub");
  loop_->Run([&] {
    for (int i = 0; i < kBurst; ++i) {
      MoxMsg m;
      Fill(&m, i % 2 ? "ODD" : "EVEN", i * 0.5, i);
      // Subject and quantity both follow from i, so the receiver can work out what to expect:
      // message 3 goes to burst.b with quantity 3, message 4 to burst.a with quantity 4.
      ASSERT_EQ(0, pub->SendData(i % 3 ? "burst.a" : "burst.b", &m));
    }
    // Nothing has been written yet: the pass has not ended.
    EXPECT_NE(nullptr, pub->session->link->active);
  });
  ASSERT_TRUE(loop_->WaitFor([&] { return rec.got.size() >= size_t(kBurst); }));
  loop_->Pause(20);
  loop_->Run([&] {
    ASSERT_EQ(size_t(kBurst), rec.got.size());
    // A burst the daemon keeps up with is no fast producer.
    for (const Got& g : alerts.got)
      EXPECT_EQ(nullptr, std::strstr(g.subject.c_str(), "FASTPRODUCER")) << g.subject;
    for (int i = 0; i < kBurst; ++i) {
      Fields f;
      ASSERT_TRUE(Unpack(rec.got[size_t(i)].bytes, &f)) << i;
      // Entry i must hold quantity i. A lost, doubled or swapped message would shift the numbers
      // from that place on, even if the total were right.
      ASSERT_EQ(i, f.quantity);
      EXPECT_EQ(i % 3 ? "burst.a" : "burst.b", rec.got[size_t(i)].subject);
    }
    delete pub;
    delete sub;
    delete adopting;
    EXPECT_EQ(0, ryx_Term(bus));
    if (GetParam() == LoopKind::kCustom) {
      EXPECT_EQ(1, kytEvmDeleteCst());
    }
  });
}

// The same tests run once on each kind of loop, and the function below gives the runs readable
// names instead of index numbers.
INSTANTIATE_TEST_SUITE_P(Sessions, DeliveryTest, ::testing::Values(LoopKind::kPlain, LoopKind::kCustom),
                         [](const ::testing::TestParamInfo<LoopKind>& i) {
                           return std::string(i.param == LoopKind::kPlain ? "Plain" : "Custom");
                         });

// ---------------------------------------------------------------------------
// Requests

// A service on its own bus session: records every request and answers each
// one that has a reply subject with "answer N".
struct Service {
  // Copied out of the callback's arguments. An empty reply means that the message came without a
  // reply subject.
  struct Request {
    std::string reply;
    int type;
    std::vector<unsigned char> data;
  };
  // The session must be made, used and ended on the loop thread, and the object must outlive the
  // listen, which has it as closure.
  ryx_Session session = nullptr;
  ryx_ListenId listen = nullptr;
  std::vector<Request> requests;

  static void OnRequest(ryx_Session s, const void*, const void* reply, ryxmsg_Type type,
                        uint32_t size, const void* data, void* closure) {
    Service* svc = static_cast<Service*>(closure);
    Request r{reply != nullptr ? static_cast<const char*>(reply) : "", type, {}};
    if (data != nullptr)
      r.data.assign(static_cast<const unsigned char*>(data),
                    static_cast<const unsigned char*>(data) + size);
    svc->requests.push_back(r);
    // A message without a reply subject is recorded and gets no answer, which lets the test use
    // one as a fence.
    if (reply == nullptr) return;
    // The number is the size of the list after this request was added, so clearing the list makes
    // the answers start again at 1.
    std::string answer = "answer " + std::to_string(svc->requests.size());
    EXPECT_EQ(0, ryx_Send(s, static_cast<const char*>(reply), RYXMSG_TYPE_OPAQUE,
                          static_cast<uint32_t>(answer.size()), answer.data()));
  }
};

TEST_F(TransportTest, RequestsShareOneInboxPerKindOrGetTheirOwn) {
  StartLoop();
  Service svc;
  MoxRyx5Transport* t = nullptr;
  loop_->Run([&] {
    EXPECT_EQ(0, ryx_InitCst(&svc.session, nullptr, "", "", daemon_.daemonText().c_str()));
    EXPECT_EQ(0, ryx_ListenSubject(svc.session, &svc.listen, "svc.req", Service::OnRequest, &svc));
    // The service sends this to itself. Its arrival shows that the listen is in place before the
    // transport's first request goes out.
    EXPECT_EQ(0, ryx_Send(svc.session, "svc.req", RYXMSG_TYPE_STRING, 0, "fence"));
    t = OwnTransport();
  });
  ASSERT_TRUE(loop_->WaitFor([&] { return svc.requests.size() == 1; }));
  Recorder rec;
  Tag first{&rec, "first"}, second{&rec, "second"}, oneOff{&rec, "one-off"};
  void* shared = nullptr;
  void* firstHandle = nullptr;
  loop_->Run([&] {
    // The fence is removed here so that the next request is number 1.
    svc.requests.clear();
    MoxMsg m;
    Fill(&m, "REQ", 1, 1);
    // The first request of this kind starts from a null handle and makes the inbox registration;
    // its callback and closure stay with that inbox.
    EXPECT_EQ(0, t->SendRequest(&shared, "svc.req", &m, OnData, &first,
                                QUOR3_REQUEST_SUBSCRIPTION));
    firstHandle = shared;
    EXPECT_NE(nullptr, shared);
    // The second request passes another closure, but it finds the inbox already there. It gives
    // back the same handle and the count of live registrations stays at 1.
    EXPECT_EQ(0, t->SendRequest(&shared, "svc.req", &m, OnData, &second,
                                QUOR3_REQUEST_SUBSCRIPTION));
    EXPECT_EQ(firstHandle, shared);
    EXPECT_EQ(1, t->registrations->live.count);
    EXPECT_STRNE("", t->subscriptionInbox);
  });
  ASSERT_TRUE(loop_->WaitFor([&] { return svc.requests.size() == 2 && rec.got.size() == 2; }));
  std::string inbox;
  loop_->Run([&] {
    inbox = t->subscriptionInbox;
    for (const Service::Request& r : svc.requests) {
      EXPECT_EQ(inbox, r.reply);
      EXPECT_EQ(RYXMSG_TYPE_OPAQUE, r.type);
    }
    // Both replies go to the callback and closure of the first request.
    EXPECT_EQ(2u, rec.Count("first"));
    EXPECT_EQ("answer 1", std::string(rec.got[0].bytes.begin(), rec.got[0].bytes.end()));
    EXPECT_EQ(inbox, rec.got[0].subject);
  });
  unsigned id = ConnectionOf(t->session);
  ASSERT_NE(0u, id);
  // The daemon's lines show bytes in hex, so the inbox name is converted before it is looked for.
  EXPECT_EQ(2u, LinesWith(daemon_.Control("sent " + std::to_string(id)), Hex(inbox)));

  // Kind 4 twice: two registrations, each with its own inbox; a request
  // without a message carries the text "dummy_arg".
  loop_->Run([&] {
    rec.got.clear();
    svc.requests.clear();
    // Both handles start out non-null, so a difference afterwards shows that the call stored a new
    // registration instead of reusing the one passed in.
    void* h1 = firstHandle;
    void* h2 = firstHandle;
    MoxMsg m;
    Fill(&m, "DICT", 2, 2);
    EXPECT_EQ(0, t->SendRequest(&h1, "svc.req", &m, OnData, &oneOff, QUOR3_REQUEST_DICTIONARY));
    EXPECT_EQ(0, t->SendRequest(&h2, "svc.req", nullptr, OnData, &oneOff,
                                QUOR3_REQUEST_DICTIONARY));
    EXPECT_NE(firstHandle, h1);
    EXPECT_NE(h1, h2);
    // The shared inbox from before plus one registration for each of the two dictionary requests.
    EXPECT_EQ(3, t->registrations->live.count);
  });
  ASSERT_TRUE(loop_->WaitFor([&] { return svc.requests.size() == 2 && rec.got.size() == 2; }));
  loop_->Run([&] {
    EXPECT_NE(svc.requests[0].reply, svc.requests[1].reply);
    EXPECT_EQ(RYXMSG_TYPE_STRING, svc.requests[1].type);
    // The length is 10 because the nine letters are sent with their terminating zero.
    EXPECT_EQ(std::string("dummy_arg", 10),
              std::string(svc.requests[1].data.begin(), svc.requests[1].data.end()));
    EXPECT_EQ(2u, rec.Count("one-off"));
    // The transport ends first, then the service's session, which it does not share.
    delete t;
    EXPECT_EQ(0, ryx_Term(svc.session));
  });
}

// ---------------------------------------------------------------------------
// Stopping listens and ending transports while their callbacks run

struct SelfStop {
  MoxRyx5Transport* t;
  void* handle = nullptr;
  // With nest set, the first message enters the dispatcher a second time. The inner call, number
  // 2, stops the listen, and the outer call then looks at the list of stopped registrations.
  bool nest = false;  // call the dispatcher once more from inside
  int calls = 0;
  // The value -1 means not reached, so a test can tell a callback that never got this far from a
  // result of 0.
  int stopResult = -1;
  int stoppedDuring = -1;  // stopped registrations seen inside the outer call

  static void OnMessage(char* subject, void* data, unsigned long size, void* closure) {
    SelfStop* s = static_cast<SelfStop*>(closure);
    ++s->calls;
    if (s->nest && s->calls == 1) {
      // Calls the transport's own dispatcher directly, with the registration's handle as its
      // closure, just as if another message had come in during this one.
      MoxRyx5Transport::RyxQuor3CB(s->t->session, subject, nullptr, RYXMSG_TYPE_OPAQUE,
                                   static_cast<uint32_t>(size), data, s->handle);
      // The inner call has stopped the listen and returned, but the registration must still exist,
      // because the outer dispatch is using it.
      s->stoppedDuring = s->t->registrations->stopped.count;
      return;
    }
    s->stopResult = s->t->StopListenSubject(s->handle);
    // In the nested case the outer call takes this reading, so the inner one leaves it alone.
    if (!s->nest) s->stoppedDuring = s->t->registrations->stopped.count;
  }
};

TEST_F(TransportTest, AListenStoppedInItsOwnCallbackIsFreedAfterIt) {
  StartLoop();
  MoxRyx5Transport* t = nullptr;
  SelfStop plain, nested;
  Recorder rec;
  Tag fence{&rec, "fence"};
  loop_->Run([&] {
    t = OwnTransport();
    // The transport must be known to both closures before a message can arrive, since the
    // callbacks stop their listen through it.
    plain.t = nested.t = t;
    nested.nest = true;
    EXPECT_EQ(0, t->StartListenSubject(&plain.handle, "stop.plain", SelfStop::OnMessage, &plain));
    EXPECT_EQ(0, t->StartListenSubject(&nested.handle, "stop.nested", SelfStop::OnMessage,
                                       &nested));
    void* h;
    EXPECT_EQ(0, t->StartListenSubject(&h, "stop.fence", OnData, &fence));
  });
  Fence(t, "stop.fence", &rec, "fence");
  loop_->Run([&] {
    MoxMsg m;
    Fill(&m, "S", 0, 0);
    // Three sends, but one call is expected for the plain listen: it stops itself during the first
    // message. The nested one counts 2 from a single message, the outer call and the inner call.
    EXPECT_EQ(0, t->SendData("stop.plain", &m));
    EXPECT_EQ(0, t->SendData("stop.nested", &m));
    EXPECT_EQ(0, t->SendData("stop.plain", &m));  // after the stop: nobody
  });
  ASSERT_TRUE(loop_->WaitFor([&] { return plain.calls >= 1 && nested.calls >= 2; }));
  // This marker follows the three messages on the same connection, so once it is back they have
  // been dealt with and the counts are final.
  Fence(t, "stop.fence", &rec, "fence");
  loop_->Run([&] {
    EXPECT_EQ(1, plain.calls);
    EXPECT_EQ(0, plain.stopResult);
    EXPECT_EQ(1, plain.stoppedDuring);
    EXPECT_EQ(2, nested.calls);
    EXPECT_EQ(0, nested.stopResult);
    EXPECT_EQ(1, nested.stoppedDuring);  // the outer call still runs
    // With no callback running any more, the stopped registrations have been freed.
    EXPECT_EQ(0, t->registrations->stopped.count);
    EXPECT_EQ(1, t->registrations->live.count);  // the fence
    delete t;
  });
}

// Deletes the transport that is calling it. The pointer is cleared at once, so nothing reaches the
// transport through it later and the test can see that the end took place.
struct Ender {
  MoxRyx5Transport* t;
  int calls = 0;
  static void OnMessage(char*, void*, unsigned long, void* closure) {
    Ender* e = static_cast<Ender*>(closure);
    ++e->calls;
    delete e->t;
    e->t = nullptr;
  }
};

// Counts messages through a listen made directly on the bus session, so it keeps working after the
// transport has gone and shows that a message really came through.
void OnSentinel(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t, const void*,
                void* closure) {
  ++*static_cast<int*>(closure);
}

// A transport on an adopted bus session closes its listens when it ends, so
// later messages on them call nothing freed; also when it ends inside one of
// its own callbacks.
TEST_F(TransportTest, AnEndedTransportLeavesNoListenOnAnAdoptedSession) {
  StartLoop();
  ryx_Session bus = nullptr;
  MoxRyx5Transport* t = nullptr;
  Ender ender;
  Recorder rec;
  Tag tag{&rec, "transport"};
  int sentinel = 0;
  ryx_ListenId sentinelId = nullptr;
  loop_->Run([&] {
    EXPECT_EQ(0, ryx_InitCst(&bus, nullptr, "", "", daemon_.daemonText().c_str()));
    t = new MoxRyx5Transport(0);
    EXPECT_EQ(0, t->Init(bus));
    void* h;
    // The handle is overwritten on purpose: the transport has to find and close its listens itself
    // when it ends.
    EXPECT_EQ(0, t->StartListenSubject(&h, "end.a", OnData, &tag));
    EXPECT_EQ(0, t->StartListenSubject(&h, "end.b", OnData, &tag));
    EXPECT_EQ(0, t->SendRequest(&h, "nobody.home", nullptr, OnData, &tag, QUOR3_REQUEST_SERVICE_LIST));
    t->RegisterAlerts(OnAlert, &tag);
    // The pattern matches end.a, end.b and end.c, so the count rises by one for each message sent
    // below: 1, then 3, 4 and 5.
    EXPECT_EQ(0, ryx_ListenSubject(bus, &sentinelId, "end.*", OnSentinel, &sentinel));
    EXPECT_EQ(0, ryx_Send(bus, "end.a", RYXMSG_TYPE_STRING, 0, "one"));
  });
  ASSERT_TRUE(loop_->WaitFor([&] { return sentinel == 1 && rec.Count("transport") == 1; }));
  loop_->Run([&] {
    delete t;
    // Both subjects had a listen of the ended transport. If one were still open on the adopted
    // session, its dispatcher would be called with a registration that no longer exists.
    EXPECT_EQ(0, ryx_Send(bus, "end.a", RYXMSG_TYPE_STRING, 0, "two"));
    EXPECT_EQ(0, ryx_Send(bus, "end.b", RYXMSG_TYPE_STRING, 0, "two"));
  });
  ASSERT_TRUE(loop_->WaitFor([&] { return sentinel == 3; }));

  // Ended from inside its own callback.
  loop_->Run([&] {
    ender.t = new MoxRyx5Transport(0);
    EXPECT_EQ(0, ender.t->Init(bus));
    void* h;
    EXPECT_EQ(0, ender.t->StartListenSubject(&h, "end.c", Ender::OnMessage, &ender));
    // Two listens on one subject: the first callback deletes the transport while the same message
    // still has a second listen to serve. That one must not be called, so calls stays at 1.
    EXPECT_EQ(0, ender.t->StartListenSubject(&h, "end.c", Ender::OnMessage, &ender));
    EXPECT_EQ(0, ryx_Send(bus, "end.c", RYXMSG_TYPE_STRING, 0, "three"));
  });
  ASSERT_TRUE(loop_->WaitFor([&] { return sentinel == 4; }));
  loop_->Pause(20);
  loop_->Run([&] {
    EXPECT_EQ(1, ender.calls);
    EXPECT_EQ(nullptr, ender.t);
    // The subject has no listen of the transport left, so this message raises the sentinel and
    // nothing else.
    EXPECT_EQ(0, ryx_Send(bus, "end.c", RYXMSG_TYPE_STRING, 0, "four"));
  });
  ASSERT_TRUE(loop_->WaitFor([&] { return sentinel == 5; }));
  loop_->Run([&] {
    EXPECT_EQ(1, ender.calls);
    // The single entry is the message sent before the first transport ended. Neither its request
    // nor its alerts added one.
    EXPECT_EQ(1u, rec.got.size());
    EXPECT_EQ(0, ryx_Term(bus));
  });
}

// ---------------------------------------------------------------------------
// Alerts

TEST_F(TransportTest, AlertsFollowTheDaemonGoingAndComingBack) {
  // The clocks and the short pause are in place before the loop starts, so the timers made later
  // go by them from the beginning.
  ShiftedClocks clocks;
  QuickRetries quick;
  StartLoop();
  Recorder rec;
  Tag alert{&rec, "alert"};
  MoxRyx5Transport* t = nullptr;
  std::unique_ptr<ErrCapture> err;
  loop_->Run([&] {
    // Made and released inside closures, because the transport's messages are written on the loop
    // thread.
    err.reset(new ErrCapture);
    t = OwnTransport();
    t->RegisterAlerts(OnAlert, &alert);
    // A second registration of the same callback and closure adds nothing: both counts below stay
    // at 3.
    t->RegisterAlerts(OnAlert, &alert);
    EXPECT_EQ(3, t->alerts.NumItems());
    EXPECT_EQ(3, t->registrations->live.count);
  });
  // The first connected advisory: no alert.
  ASSERT_TRUE(loop_->WaitFor([&] { return t->daemonSeen == 1; }));
  loop_->Run([&] {
    EXPECT_EQ(1, t->state);
    EXPECT_TRUE(rec.got.empty());
  });

  // Read before the daemon stops, since the new one must listen on the same port for the client to
  // find it.
  const int port = daemon_.port();
  daemon_.Stop(true);
  // Waits for the reconnect timer as well as for the alert. If the clock moved before the timer
  // was set, the timer would be counted from the later time and would not be due.
  ASSERT_TRUE(loop_->WaitFor([&] { return !rec.got.empty() && t->session->reconnectTimer; }));
  loop_->Run([&] {
    ASSERT_EQ(1u, rec.got.size());
    EXPECT_EQ(uintptr_t{STATUS_TRANSPORT_DISCONNECTED}, rec.got[0].code);
    EXPECT_EQ(1u, rec.got[0].size);
    EXPECT_EQ("_RYX.WARN.SYSTEM.RYXD.DISCONNECTED", rec.got[0].subject);
    // State 2 is the disconnected state. It goes back to 1 after the daemon's connected advisory
    // below.
    EXPECT_EQ(2, t->state);
    EXPECT_EQ("\nQUOR3: The Mox/Nimbrel daemon has been disconnected.\n", err->Text());
  });

  // Back on the same port: once the reconnect timer is due the client
  // connects again and the daemon's advisory gives the alert.
  ASSERT_TRUE(daemon_.Start({}, port));
  // Moving both clocks makes the pending timer due at the next look, so the test does not have to
  // wait in real time.
  loop_->Run([&] { clocks.Advance(15001); });
  ASSERT_TRUE(loop_->WaitFor([&] { return rec.got.size() >= 2; }));
  loop_->Pause(20);
  loop_->Run([&] {
    ASSERT_EQ(2u, rec.got.size());
    EXPECT_EQ(uintptr_t{STATUS_TRANSPORT_CONNECTED}, rec.got[1].code);
    EXPECT_EQ("_RYX.INFO.SYSTEM.RYXD.CONNECTED", rec.got[1].subject);
    EXPECT_EQ(1, t->state);
    EXPECT_NE(std::string::npos,
              err->Text().find("\nQUOR3: The Mox/Nimbrel daemon has (re)connected.\n"));
    // The transport is deleted while the capture is still in place, so what it may print does not
    // reach the real error output.
    delete t;
    err.reset();
  });
}

// Runs the same fixture with a daemon started under another handshake; the base SetUp picks the
// options up through the virtual call.
class OlderDaemonTest : public TransportTest {
  std::vector<std::string> DaemonOptions() override { return {"-handshake", "v3"}; }
};

TEST_F(OlderDaemonTest, ADaemonThatStopsReadingGivesTheFastProducerAlert) {
  StartLoop();
  Recorder rec;
  Tag alert{&rec, "alert"};
  MoxRyx5Transport* t = nullptr;
  loop_->Run([&] {
    t = OwnTransport();
    t->RegisterAlerts(OnAlert, &alert);
  });
  ASSERT_TRUE(loop_->WaitFor([&] { return t->daemonSeen == 1; }));
  // Asked for on the test thread and kept, since the same number is needed again for the resume.
  const unsigned id = ConnectionOf(t->session);
  ASSERT_NE(0u, id);
  // An empty answer is the sign that the daemon took the command. From here on it does not read
  // from this connection, so what the client sends piles up.
  ASSERT_TRUE(daemon_.Control("pause " + std::to_string(id)).empty());
  loop_->Run([&] {
    MoxMsg m;
    m.Append("TEXT", std::string(4000, 'p').c_str());
    // The whole flood is one closure, so the loop gets no turn in between: an alert that ends it
    // was delivered from within SendData. The limit of 50000 messages of about 4000 bytes bounds
    // it at roughly 200 MB.
    for (int i = 0; i < 50000 && rec.got.empty(); ++i) ASSERT_EQ(0, t->SendData("flood", &m));
    ASSERT_FALSE(rec.got.empty());
    EXPECT_EQ(uintptr_t{STATUS_TRANSPORT_FASTPRODUCER}, rec.got[0].code);
    EXPECT_NE(std::string::npos, rec.got[0].subject.find("FASTPRODUCER"));
    // Sending too fast is a warning and not a loss of the connection, so the state stays
    // connected.
    EXPECT_EQ(1, t->state);
  });
  // The daemon reads again before the transport ends.
  EXPECT_TRUE(daemon_.Control("resume " + std::to_string(id)).empty());
  loop_->Run([&] { delete t; });
}

// ---------------------------------------------------------------------------
// Without a bus session

TEST(TransportWithoutBus, FailuresPrintTheirLineAndGiveTheirCode) {
  QuickRetries quick;
  ErrCapture err;
  const std::string nobody = "tcp:127.0.0.1:" + std::to_string(q3test::FreePort());
  {
    MoxRyx5Transport t(0);
    // A failed Init gives 7 and leaves the transport as it was, with a null session and state 0.
    // The null network appears as the word NULL in the printed line.
    EXPECT_EQ(7, t.Init("svc", nullptr, nobody.c_str(), nullptr));
    EXPECT_EQ(nullptr, t.session);
    EXPECT_EQ(0, t.state);
    EXPECT_EQ("QUOR3/RYX: Failed to initialize Ryx session for svc, NULL, " + nobody + "\n\t" +
                  ryx_ErrorText(nullptr, RYX_DAEMON_NOT_CONNECTED) + "\n",
              err.Text());
  }
  // Their addresses are used as two different session values. The cases adopt, compare and refuse
  // them but make no bus call on them.
  int a = 0, b = 0;
  struct Case {
    const char* what;
    // Where a case needs two steps it returns the sum of both results. Adopting gives 0, so a sum
    // of 1 comes from the second step.
    std::function<int(MoxRyx5Transport&)> call;
    int result;
    std::string line;
  } cases[] = {
      {"stop without session", [](MoxRyx5Transport& t) { return t.StopListenSubject(&t); }, 7,
       "QUOR3/RYX: Ryx Session has not been activated.\n"},
      {"send without session", [](MoxRyx5Transport& t) { return t.SendData("a", nullptr); }, 7,
       "QUOR3: Ryx session has not been activated.\n"},
      {"request without session",
       [](MoxRyx5Transport& t) {
         void* h = nullptr;
         return t.SendRequest(&h, "a", nullptr, OnData, nullptr, QUOR3_REQUEST_DICTIONARY);
       },
       7, "QUOR3/RYX: Ryx session has not been activated.\n"},
      {"adopt null", [](MoxRyx5Transport& t) { return t.Init(nullptr); }, 1,
       "QUOR3/RYX: Can't initialize MoxRyx5Transport with null session.\n"},
      {"adopt twice", [&](MoxRyx5Transport& t) { return t.Init(&a) + t.Init(&a); }, 0, ""},
      {"adopt another", [&](MoxRyx5Transport& t) { return t.Init(&a) + t.Init(&b); }, 1,
       "QUOR3/RYX: ryxSession was already activiated"},
      {"stop null handle", [&](MoxRyx5Transport& t) { return t.Init(&a) + t.StopListenSubject(nullptr); },
       1, ""},
  };
  for (const Case& c : cases) {
    MoxRyx5Transport t(0);
    // The capture returns everything printed so far, so the old length is kept and only the text
    // after it is compared. An empty line in the table means that the case must print nothing.
    const size_t before = err.Text().size();
    EXPECT_EQ(c.result, c.call(t)) << c.what;
    EXPECT_EQ(c.line, err.Text().substr(before)) << c.what;
  }
  MoxRyx5Transport t(0);
  ASSERT_EQ(0, t.Init(&a));
  EXPECT_EQ(1, t.state);
  EXPECT_EQ(0, t.ownsSession);
  EXPECT_EQ(MOXERR_FAMILY_QUOR3, t.error.family);
  EXPECT_EQ(0, t.error.code);
  // Starts at 9 so that the check below shows the call really sets it to 0.
  unsigned long size = 9;
  EXPECT_EQ(nullptr, t.GetPackedReplyHdl(&size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(1, t.RequiresSubjectInData());
  EXPECT_EQ(STATUS_OK, t.GetUpdateStatus("x"));
  EXPECT_EQ(1, t.AddIo(nullptr));
  EXPECT_EQ(1, t.RemoveIo(nullptr));
  EXPECT_STREQ("This is the MOX QUOR3 transport object which implements the RYX5 interface.",
               t.Info());
  // There is no fixture here to end a process session, so the test does it. Deleting a null
  // pointer does nothing.
  delete moxSession;
}

}  // namespace
