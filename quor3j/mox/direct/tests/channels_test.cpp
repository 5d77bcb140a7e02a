// The channel layer against ciserver (tools/ciserver): subscriptions,
// publications, delivery, statuses and re-registration, over a local socket
// and TCP, in the binary form (minor version 3) and the packed form (4).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/ChannelValue.h"
#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxComSocket.h"
#include "moxcom_kit.h"

using namespace moxcomtest;

namespace {

// A port for a server that tests stop and start again at the same port:
// drawn from below the range the kernel hands out for port 0 and for a
// connect's own end, so that nothing takes it while the server is down (a
// client's retries included); 0 where that range cannot be read.
int PortBelowKernelRange() {
  unsigned low = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> low) || low < 12000 || low > 65535) return 0;
  static std::mt19937 random(static_cast<uint32_t>(getpid()) * 2654435761u ^
                             static_cast<uint32_t>(time(nullptr)));
  return static_cast<int>(10000 + random() % (low - 10000));
}

// ciserver on a free port with a control socket.
struct CiServer {
  bool Start(const std::vector<std::string>& extra = {}, int at = 0) {
    // A port of our choosing may be another program's: the next one then.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int chosen = at != 0 ? at : PortBelowKernelRange();
      std::vector<std::string> argv = {"ciserver", "-port", std::to_string(chosen), "-control",
                                       "tcp:0"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      if (child.Start(argv))
        return std::sscanf(child.line().c_str(), "ciserver listening on port %d control tcp:%d",
                           &port, &control.controlPort) == 2;
      if (at != 0 || chosen == 0) return false;
    }
    return false;
  }
  void Stop() {
    child.Stop();
    unlink(("/tmp/mox" + std::to_string(port)).c_str());
  }
  ~CiServer() { Stop(); }
  std::vector<std::string> Control(const std::string& line) { return control.Control(line); }
  // The highest client id listed, or -1: the client a re-registration
  // reached (a try that a busy host let run past its limit took an id
  // before it).
  int NewestId() {
    int newest = -1;
    for (const std::string& l : Control("list")) {
      std::istringstream in(l);
      int id = 0;
      if (in >> id) newest = std::max(newest, id);
    }
    return newest;
  }
  // The selectors each client holds, by client id.
  std::vector<std::string> Subs(int id) {
    for (const std::string& l : Control("list")) {
      std::istringstream in(l);
      int got = 0;
      std::string kind, state, minor, sel;
      in >> got >> kind >> state >> minor;
      if (got != id) continue;
      std::vector<std::string> sels;
      while (in >> sel) sels.push_back(sel);
      return sels;
    }
    return {"none"};
  }
  std::vector<std::string> Sent(int id) {
    std::vector<std::string> out;
    for (const std::string& l : Control("sent " + std::to_string(id)))
      if (l.rfind("msg ", 0) == 0 || l.rfind("bin ", 0) == 0 || l.rfind("raw ", 0) == 0)
        out.push_back(l);
    return out;
  }
  quor3d_test::Child child;
  quor3d_test::Service control;
  int port = 0;
};

ChannelValue* Inet(char* buf, ChanSel sel, const char* host = "10.0.0.1") {
  uint32_t a = inet_addr(host);
  cv_CreateInet(2, &sel, 3037, reinterpret_cast<char*>(&a), reinterpret_cast<ChannelValue*>(buf));
  return reinterpret_cast<ChannelValue*>(buf);
}

struct Events;

struct Got {
  std::vector<std::string> data;
  int unaligned = 0;
};

void Record(void* data, unsigned len, void* closure) {
  Got* g = static_cast<Got*>(closure);
  if (reinterpret_cast<uintptr_t>(data) % 4) ++g->unaligned;
  g->data.emplace_back(static_cast<char*>(data), len);
}

struct Mode {
  const char* name;
  bool tcp;
  const char* minors;  // what ciserver offers
  int format;
};

const Mode kModes[] = {{"local minor 4", false, "13", 2},
                       {"tcp minor 4", true, "13", 2},
                       {"local minor 3", false, "4", 1},
                       {"tcp minor 3", true, "4", 1}};

class ChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLinkSettings();
    env_.Unset({"MOX_CONNECT", "CICHANPORT", "MOX_SERVER", "CIPROTOCOL"});
    session = std::make_unique<MoxSession>();
  }
  void TearDown() override {
    session.reset();
    env_.Restore();
    ResetLinkSettings();
  }
  std::unique_ptr<MoxChannels> ConnectShm(const CiServer& s) {
    auto c = std::make_unique<MoxChannels>(session.get());
    MoxDirectType shm = MOXDIRECT_SHMEM;
    EXPECT_TRUE(c->ConnectToServer(nullptr, s.port, 1, &shm, nullptr, 0));
    return c;
  }
  std::unique_ptr<MoxChannels> Connect(const CiServer& s, bool tcp) {
    auto c = std::make_unique<MoxChannels>(session.get());
    std::string address = (tcp ? "127.0.0.1:" : ":") + std::to_string(s.port);
    EXPECT_EQ(0, c->ConnectClient(const_cast<char*>(address.c_str())));
    return c;
  }
  // Starts s (with extra arguments) and connects a client over its local
  // socket that reconnects every 510 ms (MOX_SERVER "true" starts nothing),
  // with the link's time limit waitMs and its statuses recorded in ev.
  std::unique_ptr<MoxChannels> ConnectReconnecting(CiServer& s, Events* ev, int waitMs,
                                                   const std::vector<std::string>& extra = {});
  // Starts s deaf (-deaf: it reads nothing after the handshake) in mode m
  // and connects a client whose pipe errors go to ev (through events).
  std::unique_ptr<MoxChannels> ConnectDeaf(CiServer& s, const Mode& m, Events* ev);
  // Runs the loop until the server lists want for client id (in any order
  // when anyOrder is set).
  bool WaitSubs(CiServer& s, int id, std::vector<std::string> want, bool anyOrder = false) {
    if (anyOrder) std::sort(want.begin(), want.end());
    for (int i = 0; i < 200; ++i) {
      std::vector<std::string> got = s.Subs(id);
      if (anyOrder) std::sort(got.begin(), got.end());
      if (got == want) return true;
      RunFor(session.get(), 10);
    }
    ADD_FAILURE() << "client " << id << " holds " << ::testing::PrintToString(s.Subs(id));
    return false;
  }
  // Subscribes each selector (recording into g) and flushes; the handles
  // of those that were taken.
  std::vector<ChannelValue*> SubscribeEach(MoxChannels* c, std::initializer_list<ChanSel> sels, Got* g) {
    std::vector<ChannelValue*> handles;
    for (ChanSel s : sels) {
      char buf[64];
      ChannelValue* h = nullptr;
      EXPECT_EQ(0, c->Subscribe(Inet(buf, s), Record, g, &h));
      if (h) handles.push_back(h);
    }
    c->Flush(true);
    return handles;
  }
  std::unique_ptr<MoxSession> session;

 private:
  UnsetEnv env_;
};

TEST_F(ChannelsTest, BroadcastSubscribersShareOneServerSubscription) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    CiServer server;
    ASSERT_TRUE(server.Start({"-minors", m.minors}));
    auto a = Connect(server, m.tcp);
    auto b = Connect(server, m.tcp);
    ASSERT_TRUE(a->IsConnected() && b->IsConnected());
    EXPECT_EQ(m.format, a->format);
    char buf[64];
    ChannelValue* cv = Inet(buf, 0x15870001);
    Got g1, g2;
    ChannelValue *h1 = nullptr, *h2 = nullptr;
    ASSERT_EQ(0, a->Subscribe(cv, Record, &g1, &h1));
    ASSERT_EQ(0, a->Subscribe(cv, Record, &g2, &h2));
    EXPECT_NE(h1, h2);
    EXPECT_EQ(1, cv_EquivCvs(h1, h2));
    a->Flush(true);
    ASSERT_TRUE(WaitSubs(server, 1, {"15870001"}));

    // Payloads of odd lengths; both subscribers get each, in order, aligned.
    std::string big(9000, 'x');
    for (const std::string& p : {std::string("hello"), std::string("abc"), big})
      ASSERT_EQ(0, b->Publish(cv, const_cast<char*>(p.data()), unsigned(p.size()),
                              reinterpret_cast<void*>(7)));
    ASSERT_TRUE(RunUntil(session.get(), [&] { return g2.data.size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"hello", "abc", big}), g1.data);
    EXPECT_EQ(g1.data, g2.data);
    EXPECT_EQ(0, g1.unaligned + g2.unaligned);

    std::vector<std::string> sent = server.Sent(2);
    ASSERT_EQ(3u, sent.size());
    if (m.format == 2) {
      EXPECT_EQ("msg msgClass:6=03 stack:6=15 clientRef:6=00000007 chanSel:6=15870001 data:3=" +
                    std::string("68656c6c6f"),
                sent[0]);
      std::vector<std::string> subs = server.Sent(1);
      ASSERT_FALSE(subs.empty());
      EXPECT_EQ("msg msgClass:6=01 stack:6=15 chanSel:6=15870001", subs[0]);
    } else {
      // Source, destination, command block, payload padded to 4.
      EXPECT_EQ("bin f0=17ff0000000000000210011204130017000011", sent[0].substr(0, 45));
      EXPECT_NE(std::string::npos, sent[0].find(" f1=17020000158700010210011204130017"));
      EXPECT_NE(std::string::npos, sent[0].find(" f2=000010020000000700000000 f3=68656c6c6f"));
      std::vector<std::string> subs = server.Sent(1);
      ASSERT_FALSE(subs.empty());
      EXPECT_EQ(
          "bin f0=10000000000000000000000000000000 f1=10000000158700010000000000000000 "
          "f2=0000020200000000000000000000000215870001",
          subs[0]);
    }

    // The first unsubscribe sends nothing, the second one request.
    size_t before = server.Sent(1).size();
    EXPECT_EQ(0, a->Unsubscribe(h1));
    a->Flush(true);
    RunFor(session.get(), 50);
    EXPECT_EQ(before, server.Sent(1).size());
    EXPECT_EQ((std::vector<std::string>{"15870001"}), server.Subs(1));
    EXPECT_EQ(0, a->Unsubscribe(h2));
    a->Flush(true);
    ASSERT_TRUE(WaitSubs(server, 1, {}));
    EXPECT_EQ(before + 1, server.Sent(1).size());
  }
}

struct Chain {
  MoxChannels* c = nullptr;
  ChannelValue* victim = nullptr;
  std::vector<int> calls;
};
Chain* chain = nullptr;
void First(void*, unsigned, void*) {
  chain->calls.push_back(1);
  if (chain->victim) {
    chain->c->Unsubscribe(chain->victim);
    chain->victim = nullptr;
  }
}
void Second(void*, unsigned, void*) { chain->calls.push_back(2); }
void Third(void*, unsigned, void*) { chain->calls.push_back(3); }

TEST_F(ChannelsTest, CallbackUnsubscribingTheNextHandleKeepsDelivering) {
  CiServer server;
  ASSERT_TRUE(server.Start());
  auto a = Connect(server, false);
  char buf[64];
  ChannelValue* cv = Inet(buf, 0x15870002);
  Chain c;
  c.c = a.get();
  chain = &c;
  ChannelValue *h1, *h2, *h3;
  ASSERT_EQ(0, a->Subscribe(cv, First, nullptr, &h1));
  ASSERT_EQ(0, a->Subscribe(cv, Second, nullptr, &h2));
  ASSERT_EQ(0, a->Subscribe(cv, Third, nullptr, &h3));
  c.victim = h2;
  a->Flush(true);
  ASSERT_TRUE(WaitSubs(server, 1, {"15870002"}));
  ASSERT_EQ(0, a->Publish(cv, const_cast<char*>("x"), 1, nullptr));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return c.calls.size() >= 2; }));
  RunFor(session.get(), 50);
  EXPECT_EQ((std::vector<int>{1, 3}), c.calls);
  chain = nullptr;
  a->Unsubscribe(h1);
  a->Unsubscribe(h3);
}

TEST_F(ChannelsTest, HundredthAsynchronousSubscribeFlushes) {
  CiServer server;
  ASSERT_TRUE(server.Start());
  auto a = Connect(server, false);
  Got g;
  std::vector<ChannelValue*> handles;
  for (int i = 0; i < 100; ++i) {
    char buf[64];
    ChannelValue* h = nullptr;
    ASSERT_EQ(0, a->Subscribe(Inet(buf, 0x15800000u + unsigned(i)), Record, &g, &h));
    handles.push_back(h);
    EXPECT_EQ(i == 99 ? 0 : i + 1, a->unflushed) << i;
  }
  // Shared subscriptions are not counted.
  char buf[64];
  ChannelValue* h = nullptr;
  ASSERT_EQ(0, a->Subscribe(Inet(buf, 0x15800000u), Record, &g, &h));
  EXPECT_EQ(0, a->unflushed);
  handles.push_back(h);
  for (ChannelValue* x : handles) a->Unsubscribe(x);
}

TEST_F(ChannelsTest, PointToPointSubscribeTakesTheServersChannelAndStatuses) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    CiServer server;
    ASSERT_TRUE(server.Start({"-minors", m.minors}));
    auto a = Connect(server, m.tcp);
    char buf[64];
    ChannelValue* cv = Inet(buf, 0x15070003);
    Got g;
    ChannelValue* h = nullptr;
    ASSERT_EQ(0, a->Subscribe(cv, Record, &g, &h));
    ASSERT_NE(nullptr, h);
    // Type 2, the selector, host 127.0.0.1 as ciserver assigns, no port.
    EXPECT_EQ(23 - 3, h->size);
    EXPECT_EQ(0x15070003u, cv_Selector(h));
    EXPECT_EQ(0, h->lenA);
    EXPECT_EQ(4, h->lenC);
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<char*>(h) + h->offC, "\x7f\0\0\x01", 4));
    EXPECT_EQ((std::vector<std::string>{"15070003"}), server.Subs(1));

    // Publishing to it names the host when packed.
    ASSERT_EQ(0, a->Publish(h, const_cast<char*>("pp"), 2, nullptr));
    ASSERT_TRUE(RunUntil(session.get(), [&] { return g.data.size() == 1; }));
    EXPECT_EQ("pp", g.data[0]);
    if (m.format == 2) {
      std::vector<std::string> sent = server.Sent(1);
      ASSERT_EQ(2u, sent.size());
      EXPECT_EQ(
          "msg msgClass:6=03 stack:6=15 clientRef:6=00000000 chanSel:6=15070003 "
          "chanHost:10=7f000001 data:3=7070",
          sent[1]);
    }

    // Server statuses through the table; nothing registered.
    struct Case {
      int server, result;
    } cases[] = {{-248, -245}, {-255, -254}, {-240, -239}, {5, -256}};
    for (const Case& c : cases) {
      ASSERT_TRUE(server.control.Ok("status " + std::to_string(c.server)));
      char b2[64];
      ChannelValue* h2 = nullptr;
      EXPECT_EQ(c.result, a->Subscribe(Inet(b2, 0x15070004), Record, &g, &h2));
      EXPECT_EQ(nullptr, h2);
    }
    ChanSel s4 = 0x15070004;
    EXPECT_EQ(nullptr, a->LookupTable(&s4));
    // Status 0 without a channel: the value asked for with this host.
    ASSERT_TRUE(server.control.Ok("status 0"));
    char b3[64];
    ChannelValue* h3 = nullptr;
    ASSERT_EQ(0, a->Subscribe(Inet(b3, 0x15070005), Record, &g, &h3));
    ASSERT_NE(nullptr, h3);
    EXPECT_EQ(0x15070005u, cv_Selector(h3));
    EXPECT_EQ(1, cv_QuickCheck(h3));
    EXPECT_EQ(0, a->Unsubscribe(h3));
    EXPECT_EQ(0, a->Unsubscribe(h));
  }
}

TEST_F(ChannelsTest, RefusedArgumentsAndStatusTable) {
  MoxChannels c(session.get());
  char buf[64];
  ChannelValue* cv = Inet(buf, 0x15870005);
  ChannelValue* h = nullptr;
  Got g;
  EXPECT_EQ(-250, c.Subscribe(cv, nullptr, &g, &h));
  EXPECT_EQ(-250, c.Subscribe(cv, Record, &g, nullptr));
  EXPECT_EQ(-250, c.Publish(cv, nullptr, 3, nullptr));
  EXPECT_EQ(-248, c.Publish(cv, nullptr, 0, nullptr));  // not connected
  buf[0] = 22;
  EXPECT_EQ(-253, c.Subscribe(cv, Record, &g, &h));
  EXPECT_EQ(-253, c.Publish(cv, const_cast<char*>("x"), 1, nullptr));
  EXPECT_EQ(-253, c.Unsubscribe(cv));
  // A point-to-point subscribe with no link.
  EXPECT_EQ(-248, c.Subscribe(Inet(buf, 0x15070005), Record, &g, &h));

  struct Row {
    int from, to;
  } rows[] = {{0, 0},       {-255, -254}, {-253, -254}, {-252, -254}, {-245, -254}, {-254, -249},
              {-251, -246}, {-250, -246}, {-249, -246}, {-248, -245}, {-247, -242}, {-246, -241},
              {-244, -244}, {-243, -243}, {-242, -240}, {-241, -240}, {-240, -239}, {-239, -238},
              {-238, -237}, {-237, -236}, {-236, -235}, {-235, -234}, {-234, -256}, {-256, -256},
              {1, -256},    {76, -256}};
  for (const Row& r : rows) EXPECT_EQ(r.to, MoxChannels::TranslateStatus(r.from)) << r.from;
}

std::string Be(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words) s += U32(w);
  return s;
}

// A binary message with the given descriptors and data area.
std::string Binary(uint32_t extra, std::vector<std::pair<uint32_t, uint32_t>> d,
                   const std::string& area) {
  std::string m = U32(extra);
  d.resize(4);
  for (auto& x : d) m += U32(x.first) + U32(x.second);
  return m + area;
}

TEST_F(ChannelsTest, MalformedSubscribeRepliesGive255) {
  MoxChannels c(session.get());
  char good[64];
  Inet(good, 0x15070006);
  std::string cv(good, 23);
  std::string pad(1, '\0');
  std::string empty(16, '\0');
  std::string ok = Binary(0, {{16, 36}, {23, 52}, {12, 76}}, empty + cv + pad + Be({0x301, 0, 0}));
  ChannelValue* out = nullptr;
  c.format = 1;
  ASSERT_EQ(0, c.ReadSubscribeReply(ok.data(), unsigned(ok.size()), &out));
  EXPECT_EQ(0x15070006u, cv_Selector(out));
  std::free(out);
  std::string badCv = cv;
  badCv[0] = 40;  // size beyond its parts
  std::string farHost = cv;
  farHost[13] = char(0x93);  // the host part's offset beyond the value
  std::string earlyHost = cv;
  earlyHost[13] = 4;  // the host part inside the header
  std::string cases[] = {
      "",
      ok.substr(0, 35),
      ok.substr(0, ok.size() - 1),  // block cut
      Binary(0, {{16, 36}, {23, 52}, {12, 1000}},
             empty + cv + pad + Be({0x301, 0, 0})),  // off past
      Binary(0, {{16, 36}, {0xFFFFFFF0u, 52}, {12, 76}}, empty + cv + pad + Be({0x301, 0, 0})),
      Binary(2, {{16, 36}, {23, 52}, {12, 76}}, empty + cv + pad + Be({0x301, 0, 0})),  // 5 frags
      Binary(0, {{16, 36}, {23, 52}, {12, 76}}, empty + badCv + pad + Be({0x301, 0, 0})),
      Binary(0, {{16, 36}, {23, 52}, {12, 76}}, empty + farHost + pad + Be({0x301, 0, 0})),
      Binary(0, {{16, 36}, {23, 52}, {12, 76}}, empty + earlyHost + pad + Be({0x301, 0, 0})),
      Binary(0, {{16, 36}, {20, 52}, {12, 76}}, empty + cv + pad + Be({0x301, 0, 0})),  // cv cut
      Binary(0, {{16, 36}, {23, 52}, {12, 76}}, empty + cv + pad + Be({0x999, 0, 0})),
      Binary(0, {{16, 36}, {23, 52}, {4, 76}}, empty + cv + pad + Be({0x101})),  // status cut
      Binary(0, {{16, 36}, {23, 52}, {0, 76}}, empty + cv + pad),
  };
  for (const std::string& r : cases) {
    out = nullptr;
    EXPECT_EQ(-255, c.ReadSubscribeReply(r.data(), unsigned(r.size()), &out)) << r.size();
    EXPECT_EQ(nullptr, out);
  }
  std::string status =
      Binary(0, {{16, 36}, {16, 52}, {12, 68}}, empty + empty + Be({0x101, 0, 0xFFFFFF08}));
  EXPECT_EQ(-245, c.ReadSubscribeReply(status.data(), unsigned(status.size()), &out));
  // Packed form: a missing field, a short host, not a message.
  c.format = 2;
  EXPECT_EQ(-255, c.ReadSubscribeReply(ok.data(), unsigned(ok.size()), &out));
  EXPECT_EQ(-255, c.ReadSubscribeReply("", 0, &out));
}

// Heap bytes in use by the process (the sanitizer's count when it runs:
// its quarantine of freed memory is not counted).
int64_t HeapInUse() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  return int64_t(__sanitizer_get_current_allocated_bytes());
#endif
#endif
  struct mallinfo2 mi = mallinfo2();
  return int64_t(mi.uordblks + mi.hblkhd);
}

struct Events {
  std::vector<int> statuses;
  std::vector<int> pipeErrors;
};
Events* events = nullptr;
void OnStatus(void* closure, int stack, _status_code status) {
  EXPECT_EQ(0, stack);
  static_cast<Events*>(closure)->statuses.push_back(status);
}
void OnPipe(void* ref, ChanReturns status) {
  EXPECT_EQ(nullptr, ref);
  events->pipeErrors.push_back(status);
}

std::unique_ptr<MoxChannels> ChannelsTest::ConnectReconnecting(CiServer& s, Events* ev, int waitMs,
                                                              const std::vector<std::string>& extra) {
  MoxDirect::serverRetryInterval = 0.01;
  MoxCom::syncWaitMs = waitMs;
  setenv("MOX_SERVER", "true", 1);
  EXPECT_TRUE(s.Start(extra));
  auto c = Connect(s, false);
  c->AddStatusHandler(OnStatus, ev);
  return c;
}

std::unique_ptr<MoxChannels> ChannelsTest::ConnectDeaf(CiServer& s, const Mode& m, Events* ev) {
  EXPECT_TRUE(s.Start({"-deaf", "1", "-minors", m.minors}));
  auto c = Connect(s, m.tcp);
  EXPECT_TRUE(c->IsConnected());
  events = ev;
  c->AddPipeErrProc(OnPipe);
  return c;
}

TEST_F(ChannelsTest, KillAndRestartReRegistersEverything) {
  for (const Mode& m : {kModes[0], kModes[2]}) {
    SCOPED_TRACE(m.name);
    MoxDirect::serverRetryInterval = 0.01;  // a reconnect every 510 ms
    setenv("MOX_SERVER", "true", 1);
    CiServer server;
    ASSERT_TRUE(server.Start({"-minors", m.minors}));
    int port = server.port;
    auto a = Connect(server, m.tcp);
    auto idle = Connect(server, m.tcp);  // no entries: prints nothing
    Events ev;
    events = &ev;
    a->AddStatusHandler(OnStatus, &ev);
    a->AddPipeErrProc(OnPipe);
    a->AddPipeErrProc(OnPipe);  // once only
    Got g;
    std::vector<ChannelValue*> handles;
    for (ChanSel s : {0x15870010u, 0x15870011u, 0x15870012u, 0x15070013u, 0x15070014u}) {
      char buf[64];
      ChannelValue* h = nullptr;
      ASSERT_EQ(0, a->Subscribe(Inet(buf, s), Record, &g, &h));
      handles.push_back(h);
    }
    // A second subscriber of a broadcast channel shares its entry.
    char buf[64];
    ChannelValue* extra = nullptr;
    ASSERT_EQ(0, a->Subscribe(Inet(buf, 0x15870010u), Record, &g, &extra));
    handles.push_back(extra);
    a->Flush(true);
    ASSERT_TRUE(WaitSubs(server, 1, {"15870010", "15870011", "15870012", "15070013", "15070014"}));
    EXPECT_EQ(0, a->unflushed);

    ErrCapture err;
    server.Stop();
    ASSERT_TRUE(RunUntil(session.get(), [&] { return !ev.statuses.empty(); }));
    EXPECT_EQ((std::vector<int>{STATUS_CI_DISCONNECTED}), ev.statuses);
    EXPECT_EQ((std::vector<int>{-248}), ev.pipeErrors);
    EXPECT_FALSE(a->IsConnected());
    EXPECT_EQ(-248, a->Publish(handles[0], const_cast<char*>("x"), 1, nullptr));

    ASSERT_TRUE(server.Start({"-minors", m.minors}, port));
    ASSERT_TRUE(RunUntil(session.get(), [&] { return ev.statuses.size() == 2; }));
    EXPECT_EQ(STATUS_CI_RECONNECTED, ev.statuses[1]);
    ASSERT_TRUE(RunUntil(session.get(), [&] { return idle->IsConnected(); }));
    EXPECT_EQ("MOX API:  Reregistered 3 bcast and 2 pt-pt channels\n", err.Text());

    // Data flows again (the sender is a subscriber too).
    g.data.clear();
    ASSERT_EQ(0, a->Publish(handles[0], const_cast<char*>("again"), 5, nullptr));
    ASSERT_TRUE(RunUntil(session.get(), [&] { return g.data.size() == 2; }));
    EXPECT_EQ("again", g.data[0]);
    for (ChannelValue* h : handles) a->Unsubscribe(h);
    events = nullptr;
    unsetenv("MOX_SERVER");
  }
}

// The server the client comes back to drops the link at one step of the
// re-registration (on taking its first, second or third subscription,
// asynchronous or synchronous): the link is lost once more,
// reported once more, and found again at the next reconnect, which
// re-registers everything.
TEST_F(ChannelsTest, ALinkLostWhileItReRegistersIsFoundAgain) {
  MoxDirect::serverRetryInterval = 0.01;  // a reconnect every 510 ms
  setenv("MOX_SERVER", "true", 1);
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE("dropped at step " + std::to_string(step));
    CiServer server;
    ASSERT_TRUE(server.Start());
    int port = server.port;
    auto a = Connect(server, false);
    Events ev;
    a->AddStatusHandler(OnStatus, &ev);
    Got g;
    std::vector<ChannelValue*> handles = SubscribeEach(a.get(), {0x15870030u, 0x15070031u, 0x15070032u}, &g);
    ASSERT_EQ(3u, handles.size());
    ASSERT_TRUE(WaitSubs(server, 1, {"15870030", "15070031", "15070032"}));

    ErrCapture err;
    server.Stop();
    ASSERT_TRUE(RunUntil(session.get(), [&] { return ev.statuses.size() == 1; }));
    ASSERT_TRUE(server.Start({"-drop-first", std::to_string(step)}, port));
    ASSERT_TRUE(RunUntil(
        session.get(), [&] { return !ev.statuses.empty() && ev.statuses.back() == STATUS_CI_RECONNECTED; },
        15000));
    EXPECT_EQ((std::vector<int>{STATUS_CI_DISCONNECTED, STATUS_CI_DISCONNECTED, STATUS_CI_RECONNECTED}),
              ev.statuses);
    EXPECT_TRUE(a->IsConnected());
    EXPECT_EQ("MOX API:  Reregistered 1 bcast and 2 pt-pt channels\n", err.Text());
    // The first client of the new server was dropped; the second holds all.
    ASSERT_TRUE(WaitSubs(server, 2, {"15870030", "15070031", "15070032"}));
    for (ChannelValue* h : handles) a->Unsubscribe(h);
  }
  unsetenv("MOX_SERVER");
}

// The server the client comes back to leaves the re-registration's
// synchronous subscribes unanswered: the loop goes on serving the
// application's 10 ms timer while they wait, and once their limit has
// passed the broadcast entry alone is reported re-registered.
TEST_F(ChannelsTest, ReRegistrationWaitsForNoReplyInsideTheLoop) {
  CiServer server;
  Events ev;
  const int kLimitMs = 3000;
  auto a = ConnectReconnecting(server, &ev, kLimitMs);
  int port = server.port;
  Got g;
  std::vector<ChannelValue*> handles = SubscribeEach(a.get(), {0x15870050u, 0x15070051u, 0x15070052u}, &g);
  ASSERT_EQ(3u, handles.size());
  ErrCapture err;
  server.Stop();
  ASSERT_TRUE(RunUntil(session.get(), [&] { return ev.statuses.size() == 1; }));
  ASSERT_TRUE(server.Start({"-mute-first", "1"}, port));

  LoopTicker ticker(session.get());
  ASSERT_TRUE(RunUntil(session.get(), [&] { return ev.statuses.size() == 2; }, 15000));
  ticker.Stop();
  EXPECT_EQ(STATUS_CI_RECONNECTED, ev.statuses[1]);
  EXPECT_EQ("MOX API:  Reregistered 1 bcast and 0 pt-pt channels\n", err.Text());
  ASSERT_GT(ticker.Ticks(), 10u);
  // Waiting for each reply in turn would hold the loop for its whole limit.
  EXPECT_LT(ticker.LongestGapMs(), kLimitMs / 2);
  EXPECT_TRUE(a->IsConnected());
  for (ChannelValue* h : handles) a->Unsubscribe(h);
  unsetenv("MOX_SERVER");
}

// The server the client comes back to completes the handshake and then
// reads nothing (-deaf): re-registering 2000 broadcast entries never holds
// the loop, a server that has not taken them within the link's limit
// counts as lost (status 24 again, the reconnect armed again), and a
// reading server that takes the port later gets every entry. In the packed
// form they fit the link's out buffer; in the binary form (93 bytes each)
// hundreds of them wait in its queue.
TEST_F(ChannelsTest, ReRegisteringWithAServerThatDoesNotReadNeverHoldsTheLoop) {
  for (const Mode& m : {kModes[0], kModes[2]}) {
    SCOPED_TRACE(m.name);
    CiServer server;
    Events ev;
    auto a = ConnectReconnecting(server, &ev, 300, {"-minors", m.minors});
    ASSERT_EQ(m.format, a->format);
    int port = server.port;
    const int kEntries = 2000;
    Got g;
    std::vector<ChannelValue*> handles;
    std::vector<std::string> sels;
    for (int i = 0; i < kEntries; ++i) {
      char buf[64];
      ChannelValue* h = nullptr;
      ChanSel sel = 0x15800000u + unsigned(i);
      ASSERT_EQ(0, a->Subscribe(Inet(buf, sel), Record, &g, &h));
      handles.push_back(h);
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", sel);
      sels.push_back(hex);
    }
    a->Flush(true);
    ASSERT_TRUE(WaitSubs(server, 1, sels));

    ErrCapture err;
    server.Stop();
    ASSERT_TRUE(RunUntil(session.get(), [&] { return ev.statuses.size() == 1; }));
    ASSERT_TRUE(server.Start({"-deaf", "1", "-minors", m.minors}, port));
    {
      // Connected to it and given up twice: each time the entries did not go.
      LoopTicker ticker(session.get());
      ASSERT_TRUE(RunUntil(session.get(), [&] { return ev.statuses.size() == 3; }, 15000));
      ticker.Stop();
      EXPECT_EQ((std::vector<int>(3, STATUS_CI_DISCONNECTED)), ev.statuses);
      EXPECT_EQ("", err.Text());
      ASSERT_GT(ticker.Ticks(), 50u);
      // Flushing every 100 entries while waiting on the server held the loop
      // 20 times its limit at each connect: judged against half of that.
      EXPECT_LT(ticker.LongestGapMs(), 20 * 300 / 2);
      std::printf("%s: longest timer gap with a server that does not read: %lld ms\n", m.name,
                  static_cast<long long>(ticker.LongestGapMs()));
    }

    server.Stop();
    ASSERT_TRUE(server.Start({"-minors", m.minors}, port));
    LoopTicker ticker(session.get());
    ASSERT_TRUE(RunUntil(
        session.get(), [&] { return ev.statuses.back() == STATUS_CI_RECONNECTED; }, 15000));
    ticker.Stop();
    EXPECT_EQ(1, std::count(ev.statuses.begin(), ev.statuses.end(), STATUS_CI_RECONNECTED));
    EXPECT_EQ("MOX API:  Reregistered 2000 bcast and 0 pt-pt channels\n", err.Text());
    EXPECT_LT(ticker.LongestGapMs(), 20 * 300 / 2);
    std::printf("%s: longest timer gap while a reading server took them: %lld ms\n", m.name,
                static_cast<long long>(ticker.LongestGapMs()));
    EXPECT_TRUE(a->IsConnected());
    // Re-registered table by table.
    EXPECT_TRUE(WaitSubs(server, server.NewestId(), sels, true));
    for (ChannelValue* h : handles) a->Unsubscribe(h);
    unsetenv("MOX_SERVER");
  }
}

// What handlers that unsubscribe from inside a re-registration see: the
// entries, their handles, and which of them they dropped.
struct Rereg {
  MoxChannels* c = nullptr;
  std::vector<ChanSel> sels;
  std::vector<ChannelValue*> handles;
  std::vector<bool> dropped;
  size_t keep = 0;     // the status handler keeps the first `keep` entries
  int statuses = 0;    // statuses 24 heard so far
  int calls = 0;       // handler calls that unsubscribed
  void Drop(size_t i) {
    if (dropped[i]) return;
    dropped[i] = true;
    c->Unsubscribe(handles[i]);
  }
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < sels.size(); ++i) {
      if (dropped[i]) continue;
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", sels[i]);
      out.push_back(hex);
    }
    return out;
  }
};
Rereg* rereg = nullptr;

// The selector of the last request in the link's out queue (binary form):
// the block's fifth word.
ChanSel LastQueuedSelector(MoxChannels* c) {
  _MoxComMsg* m = static_cast<_MoxComMsg*>(c->priv->com->outbound.last);
  if (!m || m->flag || m->length < 36) return 0;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(m->Body());
  auto get = [](const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  };
  uint32_t at = get(b + 8 + 16);
  if (at > m->length || m->length - at < 20) return 0;
  return get(b + at + 16);
}

// The walk has just filled the queue with the request of the entry it
// stands on: that entry and the seven subscribed after it go.
void DropAtQueueFull(void*, ChanReturns status) {
  if (status != -234 || rereg->calls > 0) return;
  ChanSel cur = LastQueuedSelector(rereg->c);
  auto at = std::find(rereg->sels.begin(), rereg->sels.end(), cur);
  ASSERT_NE(rereg->sels.end(), at) << std::hex << cur;
  size_t i = size_t(at - rereg->sels.begin());
  for (size_t k = 0; k < 8; ++k) rereg->Drop((i + k) % rereg->sels.size());
  ++rereg->calls;
}

// The server hangs up in the middle of the walk: every entry but the first
// few (walked before the walk's first write) goes.
void DropAtHangUp(void*, int, _status_code status) {
  if (status != STATUS_CI_DISCONNECTED || ++rereg->statuses != 2) return;
  for (size_t i = rereg->keep; i < rereg->sels.size(); ++i) rereg->Drop(i);
  ++rereg->calls;
}

// Re-registering calls the application's handlers from inside the walk of
// the entries: the pipe-error handlers when the walk fills the out queue
// (-234), the status handlers when the server hangs up while it writes
// (24). Handlers that unsubscribe there, the entry being sent among those
// they drop, leave the walk sound, and the server ends up holding exactly
// the entries left.
TEST_F(ChannelsTest, HandlersUnsubscribingDuringReRegistrationLeaveTheWalkSound) {
  for (bool hangUp : {false, true}) {
    SCOPED_TRACE(hangUp ? "server hangs up" : "queue fills");
    CiServer server;
    Events ev;
    auto a = ConnectReconnecting(server, &ev, 10000, {"-minors", "4"});
    ASSERT_EQ(1, a->format);
    int port = server.port;
    Rereg r;
    rereg = &r;
    r.c = a.get();
    // Far more than the link's out buffer and socket take; the entries of
    // the first bucket come first in the walk.
    const int kEntries = 6000;
    const size_t kKept = 4;
    Got g;
    const ChanSel kBase = 0x1580002Cu;  // of bucket 0
    for (int i = 0; i < kEntries; ++i) r.sels.push_back(kBase + 101u * unsigned(i / 2) + unsigned(i % 2));
    for (ChanSel sel : r.sels) {
      char buf[64];
      ChannelValue* h = nullptr;
      ASSERT_EQ(0, a->Subscribe(Inet(buf, sel), Record, &g, &h));
      r.handles.push_back(h);
    }
    r.dropped.assign(r.sels.size(), false);
    // Of bucket 0 (every second selector) the first few are walked first.
    ASSERT_EQ(0u, r.sels[0] % MoxChannels::kBuckets);
    r.keep = 2 * kKept;
    a->Flush(true);
    ASSERT_TRUE(WaitSubs(server, 1, r.Left(), true));

    server.Stop();
    ASSERT_TRUE(RunUntil(session.get(), [&] { return ev.statuses.size() == 1; }));
    if (hangUp) {
      a->AddStatusHandler(DropAtHangUp, nullptr);
      r.statuses = 1;
      ASSERT_TRUE(server.Start({"-hangup-first", "1", "-minors", "4"}, port));
    } else {
      events = &ev;
      a->LimitOutQueue(50);
      a->AddPipeErrProc(DropAtQueueFull);
      ASSERT_TRUE(server.Start({"-deaf", "1", "-minors", "4"}, port));
    }
    ASSERT_TRUE(RunUntil(session.get(), [&] { return r.calls == 1; }, 15000));
    if (!hangUp) ASSERT_TRUE(server.control.Ok("hear"));
    ASSERT_TRUE(RunUntil(
        session.get(), [&] { return !ev.statuses.empty() && ev.statuses.back() == STATUS_CI_RECONNECTED; },
        15000));
    EXPECT_TRUE(a->IsConnected());
    std::vector<std::string> left = r.Left();
    EXPECT_EQ(hangUp ? 2 * kKept : kEntries - 8u, left.size());
    EXPECT_TRUE(WaitSubs(server, hangUp ? 2 : 1, left, true));
    a->RemoveAllHandlers();
    for (size_t i = 0; i < r.sels.size(); ++i)
      if (!r.dropped[i]) a->Unsubscribe(r.handles[i]);
    rereg = nullptr;
    events = nullptr;
    unsetenv("MOX_SERVER");
  }
}

// A subscribe and an unsubscribe made while the out queue is full of
// publishes go past its bounds: once the server reads again it has both.
TEST_F(ChannelsTest, SubscribesAndUnsubscribesGoPastAFullQueue) {
  for (const Mode& m : {kModes[0], kModes[3]}) {
    SCOPED_TRACE(m.name);
    MoxCom::syncWaitMs = 10000;
    CiServer server;
    Events ev;
    auto a = ConnectDeaf(server, m, &ev);
    ASSERT_TRUE(a->IsConnected());
    a->LimitOutBytes(1u << 20);
    Got g;
    char b1[64], b2[64], b3[64];
    ChannelValue *old = nullptr, *fresh = nullptr;
    ASSERT_EQ(0, a->Subscribe(Inet(b1, 0x15870071u), Record, &g, &old));
    const std::string msg(64 * 1024, 'q');
    ChannelValue* cv = Inet(b2, 0x15870070u);
    int accepted = 0;
    while (accepted < 1000 &&
           a->Publish(cv, const_cast<char*>(msg.data()), unsigned(msg.size()), nullptr) == 0)
      ++accepted;
    ASSERT_TRUE(a->OutQueueFull());
    ASSERT_EQ(-234, a->Publish(cv, const_cast<char*>(msg.data()), unsigned(msg.size()), nullptr));
    EXPECT_EQ(0, a->Subscribe(Inet(b3, 0x15870072u), Record, &g, &fresh));
    EXPECT_EQ(0, a->Unsubscribe(old));
    ASSERT_TRUE(server.control.Ok("hear"));
    EXPECT_TRUE(WaitSubs(server, 1, {"15870072"}));
    a->Unsubscribe(fresh);
    a->RemoveAllHandlers();
    events = nullptr;
  }
}

// A publisher whose server has stopped reading: the out queue holds no
// more than its byte bound and one message, the publish refused there
// answers -234 (the server's own slow-consumer code), and the pipe-error
// handlers hear it once, when the queue fills.
TEST_F(ChannelsTest, APublisherWhoseServerStopsReadingIsToldItsQueueIsFull) {
  for (const Mode& m : {kModes[0], kModes[3]}) {
    SCOPED_TRACE(m.name);
    MoxCom::syncWaitMs = 100;  // the last flush, at the end, waits for nothing
    CiServer server;
    Events ev;
    auto a = ConnectDeaf(server, m, &ev);
    ASSERT_TRUE(a->IsConnected());
    char buf[64];
    ChannelValue* cv = Inet(buf, 0x15870060u);
    const std::string msg(64 * 1024, 'q');
    const uint64_t bound = MoxCom::defaultOutByteLimit;
    ASSERT_GE(bound, 16u << 20);
    ASSERT_LE(bound, 64u << 20);
    const int64_t heldBefore = HeapInUse();
    // Bounded by messages only, the queue would take 100000 of them (6.5 GB).
    ChanReturns r = 0;
    int accepted = 0;
    while (accepted < int(4 * bound / msg.size()) &&
           (r = a->Publish(cv, const_cast<char*>(msg.data()), unsigned(msg.size()), nullptr)) == 0)
      ++accepted;
    EXPECT_EQ(-234, r);
    EXPECT_EQ((std::vector<int>{-234}), ev.pipeErrors);
    const int64_t held = HeapInUse() - heldBefore;
    MoxCom* link = a->priv->com;
    ASSERT_NE(nullptr, link);
    const uint64_t oneMessage = msg.size() + 100 + sizeof(_MoxComMsg);
    EXPECT_TRUE(link->OutQueueFull());
    EXPECT_LE(link->GetOutQueuedBytes(), bound + oneMessage);
    EXPECT_GE(link->GetOutQueuedBytes(), bound);
    // The heap grew by the queue, not by more (the out buffer was there before).
    EXPECT_LE(held, int64_t(bound + oneMessage) + (1 << 20));
    std::printf("%s: %d publishes of 64 KiB taken, queue %llu bytes, heap grew by %lld bytes\n",
                m.name, accepted, static_cast<unsigned long long>(link->GetOutQueuedBytes()),
                static_cast<long long>(held));
    // Later publishes are refused the same way and heard of no more.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(-234, a->Publish(cv, const_cast<char*>(msg.data()), unsigned(msg.size()), nullptr));
    RunFor(session.get(), 50);
    EXPECT_EQ((std::vector<int>{-234}), ev.pipeErrors);
    EXPECT_TRUE(a->IsConnected());
    events = nullptr;
  }
}

TEST_F(ChannelsTest, InjectedMalformedDataIsIgnored) {
  for (const Mode& m : {kModes[0], kModes[2]}) {
    SCOPED_TRACE(m.name);
    CiServer server;
    ASSERT_TRUE(server.Start({"-minors", m.minors}));
    auto a = Connect(server, m.tcp);
    char buf[64];
    ChannelValue* cv = Inet(buf, 0x15870020);
    Got g;
    ChannelValue* h = nullptr;
    ASSERT_EQ(0, a->Subscribe(cv, Record, &g, &h));
    a->Flush(true);
    ASSERT_TRUE(WaitSubs(server, 1, {"15870020"}));
    std::string v(buf, 23);
    std::string hex;
    auto Hex = [](const std::string& s) {
      std::string o;
      char b[3];
      for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        o += b;
      }
      return o;
    };
    std::vector<std::string> bad = {
        "00",
        // Payload past the end; no payload at all.
        Binary(1, {{16, 36}, {23, 52}, {12, 76}, {500, 88}},
               std::string(16, '\0') + v + '\0' + Be({0x1104, 0, 0}) + "data"),
        Binary(0, {{16, 36}, {23, 52}, {12, 76}},
               std::string(16, '\0') + v + '\0' + Be({0x1104, 0, 0})),
        Binary(0, {{16, 36}, {23, 52}, {12, 76}}, std::string(16, '\0') + v.substr(0, 20)),
        "ce13aa1f01000000ff",
        "ce13aa1f010000000a08",
    };
    for (const std::string& b : bad)
      ASSERT_TRUE(server.control.Ok("inject 1 " + (b.size() > 10 ? Hex(b) : b))) << b;
    // A good message after them still arrives.
    ASSERT_EQ(0, a->Publish(cv, const_cast<char*>("ok"), 2, nullptr));
    ASSERT_TRUE(RunUntil(session.get(), [&] { return !g.data.empty(); }));
    RunFor(session.get(), 50);
    EXPECT_EQ((std::vector<std::string>{"ok"}), g.data);
    EXPECT_TRUE(a->IsConnected());
    a->Unsubscribe(h);
  }
}

}  // namespace

namespace {

TEST_F(ChannelsTest, CInterfaceOnTheDefaultInstance) {
  CiServer server;
  ASSERT_TRUE(server.Start());
  setenv("CICHANPORT", std::to_string(server.port).c_str(), 1);
  MoxSession* savedSession = moxSession;
  moxSession = session.get();
  ASSERT_EQ(nullptr, chan_DefaultMoxChannels());
  ASSERT_EQ(0, chan_Init());
  MoxChannels* c = chan_DefaultMoxChannels();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(c, moxCurrChannel);
  EXPECT_EQ(0, chan_Init());  // connected already

  // Three channels at once; a point-to-point one refused by the server.
  ChanSel sels[3] = {0x15870030, 0x15070031, 0x15870032};
  ChanCallback fns[3] = {Record, Record, nullptr};
  Got g;
  void* closures[3] = {&g, &g, &g};
  ChannelValue* handles[3] = {};
  ChanReturns results[3] = {1, 1, 1};
  int firstFailed = -1;
  ASSERT_TRUE(server.control.Ok("status -247"));
  EXPECT_EQ(-242, chanL_BatchMakePipe(3, sels, fns, closures, handles, results, &firstFailed));
  EXPECT_EQ(2, firstFailed);
  EXPECT_EQ(0, results[0]);
  EXPECT_EQ(-242, results[1]);
  EXPECT_EQ(-250, results[2]);
  ASSERT_NE(nullptr, handles[0]);
  EXPECT_EQ(16, handles[0]->size);
  EXPECT_EQ(2, handles[0]->type);

  ASSERT_EQ(0, chanL_Pipe(handles[0], const_cast<char*>("c-api"), 5, nullptr));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return !g.data.empty(); }));
  EXPECT_EQ("c-api", g.data[0]);
  int in = -1, out = -1;
  chan_GetNumQueued(&in, &out);
  EXPECT_GE(in, 0);
  EXPECT_GE(out, 0);
  chan_FlushOutQueue(true);
  EXPECT_EQ(0, chan_Destroy(handles[0]));
  EXPECT_EQ(c, chan_ToggleMoxChannels(nullptr));
  EXPECT_EQ(-248, chanL_Pipe(handles[1], nullptr, 0, nullptr));
  chan_RemoveAllHandlers();  // nothing without a default
  EXPECT_EQ(nullptr, chan_ToggleMoxChannels(c));
  setenv("MOX_SERVER", "x", 1);
  EXPECT_TRUE(chan_CanRestartServer());
  unsetenv("MOX_SERVER");
  EXPECT_FALSE(chan_CanRestartServer());
  delete c;
  EXPECT_EQ(nullptr, chan_DefaultMoxChannels());
  moxSession = savedSession;
}

TEST_F(ChannelsTest, InitSessionAfterASessionEndsTheProcess) {
  EXPECT_EXIT(
      {
        moxSession = session.get();
        chan_InitSession(session.get());
      },
      ::testing::ExitedWithCode(1), "LinkInitSession called after session already created\n");
}

}  // namespace

namespace {

// Two processes: chan_peer echoes what it gets on one channel on the next.
TEST_F(ChannelsTest, TwoProcessesExchangeChannelData) {
  for (int shm = 0; shm < 2; ++shm) {
    for (const Mode& m : kModes) {
      if (shm && (m.tcp || m.format == 1)) continue;
      SCOPED_TRACE(shm ? "shared memory" : m.name);
      CiServer server;
      ASSERT_TRUE(server.Start({"-minors", m.minors, "-types", "local,tcp,shmem"}));
      std::string address = (m.tcp ? "127.0.0.1:" : ":") + std::to_string(server.port);
      if (shm) address = "shm:" + std::to_string(server.port);
      quor3d_test::Child peer;
      ASSERT_TRUE(peer.Start({"chan_peer", address, "15870040"}));
      ASSERT_EQ("ready", peer.line());
      auto a = shm ? ConnectShm(server) : Connect(server, m.tcp);
      EXPECT_EQ(shm ? 1 : m.format, a->format);
      char in[64], out[64];
      Got g;
      ChannelValue* h = nullptr;
      ASSERT_EQ(0, a->Subscribe(Inet(out, 0x15870041), Record, &g, &h));
      a->Flush(true);
      ASSERT_TRUE(WaitSubs(server, 2, {"15870041"}));
      std::string big(8192, 'b');
      for (const std::string& p : {std::string("one"), big})
        ASSERT_EQ(0, a->Publish(Inet(in, 0x15870040), const_cast<char*>(p.data()),
                                unsigned(p.size()), nullptr));
      // A burst that fills a shared-memory queue several times over.
      for (int i = 0; i < 30; ++i)
        ASSERT_EQ(0, a->Publish(Inet(in, 0x15870040), const_cast<char*>(big.data()),
                                unsigned(big.size()), nullptr));
      ASSERT_TRUE(RunUntil(session.get(), [&] { return g.data.size() == 32; }));
      EXPECT_EQ("echo:one", g.data[0]);
      EXPECT_EQ("echo:" + big, g.data[1]);
      EXPECT_EQ("echo:" + big, g.data[31]);
      a->Unsubscribe(h);
      peer.Stop();
      server.Stop();
      unlink(("/tmp/ci" + std::to_string(server.port)).c_str());
    }
  }
}

}  // namespace
