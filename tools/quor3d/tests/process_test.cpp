// quor3d as a real process on a real ryxd, reached by a plain bus-client
// session: the request and heartbeat from the issue byte for byte, the tick
// rate, the demo feed, the control socket and the command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "layout.h"
#include "Quor3dServer.h"
#include "processes.h"

namespace {

using quor3d::Bytes;
using quor3d_test::Client;
using quor3d_test::Daemon;
using quor3d_test::Got;
using quor3d_test::Layout;
using quor3d_test::Service;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.Start()); }
  void Begin(const std::vector<std::string>& extra) {
    ASSERT_TRUE(service.Start(daemon, extra)) << service.child.line();
    client = std::make_unique<Client>(daemon.text());
    ASSERT_TRUE(client->ok());
  }
  size_t Count(const std::string& subjectPrefix) {
    size_t n = 0;
    for (const Got& g : client->got)
      n += g.subject.compare(0, subjectPrefix.size(), subjectPrefix) == 0;
    return n;
  }
  Daemon daemon;
  Service service;
  std::unique_ptr<Client> client;
};

TEST_F(ProcessTest, ExampleRequestAndHeartbeatByteForByte) {
  Begin({"-service", "SVC"});
  ASSERT_TRUE(service.Ok("item SVC.A BID:real=10.25 NAME:string=alpha"));
  client->Listen("_QUOR.DQA.ZUB.HB");
  std::string inbox = client->Inbox();
  ASSERT_TRUE(client->Settle());

  Bytes request = quor3d_test::ExampleRequest();
  ASSERT_EQ(0, ryx_SendWithReply(client->session(), "_QUOR.SVC.SUB", inbox.c_str(),
                                 RYXMSG_TYPE_OPAQUE, uint32_t(request.size()), request.data()));
  ASSERT_TRUE(client->RunUntil([&] { return Count(inbox) >= 1; }));
  ASSERT_TRUE(service.Ok("hb 7 interval=600000"));
  ASSERT_TRUE(client->RunUntil([&] { return Count("_QUOR.DQA.ZUB.HB") >= 1; }));
  client->RunUntil([] { return false; }, 100);  // nothing more comes

  std::vector<Got> image, beats;
  for (const Got& g : client->got) (g.subject == inbox ? image : beats).push_back(g);
  ASSERT_EQ(1u, image.size());
  EXPECT_EQ(RYXMSG_TYPE_OPAQUE, image[0].type);
  EXPECT_EQ("M:U2=23177 T:U1=8 D:M={SVC.A:O38}", Layout(image[0].bytes, true));
  EXPECT_EQ("BID:R8=10.25 NAME:S6=alpha", Layout(quor3d_test::DataOf(image[0].bytes, "SVC.A")));
  // quor3d hears heartbeats too: the first is its own, as sent.
  ASSERT_EQ(1u, beats.size());
  EXPECT_EQ(quor3d_test::ExampleHeartbeat(), beats[0].bytes);

  std::vector<std::string> log = service.Control("log");
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("1 sub _QUOR.SVC.SUB reply=" + inbox + " M=23176 T=6 A={U=u,H=h,A=a,P=1} S={SVC.A=0}",
            log[0]);
  EXPECT_EQ("2 hb _QUOR.DQA.ZUB.HB M=23177 U=7", log[1]);
}

// "rate 250" ticks on deadlines 4 ms apart from the moment it is taken:
// no tick comes before its deadline counted from the command (a rate even
// a little faster shows there), and they keep coming (321 of them at a
// rate twenty times slower would take 26 s: judged against half of that).
TEST_F(ProcessTest, TickRateHoldsOverAHundredTicks) {
  Begin({"-service", "SVC", "-seed", "3"});
  for (const char* item : {"item SVC.A P:real=1", "item SVC.B Q:uint4=100", "item SVC.C R:int=-3"})
    ASSERT_TRUE(service.Ok(item));
  client->Listen("SVC.>");
  ASSERT_TRUE(client->Settle());
  client->got.clear();
  const int64_t asked = quor3d::Loop::NowUs();
  ASSERT_TRUE(service.Ok("rate 250"));
  const size_t kTicks = 321;
  const int64_t kPeriodUs = 4000;
  ASSERT_TRUE(client->RunUntil([&] { return client->got.size() >= kTicks; },
                               int(kTicks * kPeriodUs * 20 / 1000 / 2)));
  ASSERT_TRUE(service.Ok("rate 0"));
  for (size_t i = 0; i < kTicks; ++i) {
    ASSERT_EQ(0u, client->got[i].subject.rfind("SVC.", 0)) << client->got[i].subject;
    ASSERT_GE(client->got[i].atUs - asked, int64_t(i + 1) * kPeriodUs)
        << "tick " << i << " came early";
  }
}

TEST_F(ProcessTest, FloodArrivesWholeInItemOrderAndCanBeStopped) {
  Begin({"-service", "SVC"});
  for (const char* item : {"item SVC.A P:real=1", "item SVC.B Q:uint4=100"}) ASSERT_TRUE(service.Ok(item));
  client->Listen("SVC.>");
  ASSERT_TRUE(client->Settle());
  // "sync" after a flood is answered once the whole flood has passed the
  // daemon: the "flood 0" after it finds nothing left to stop.
  ASSERT_TRUE(service.Ok("flood 20000\nsync"));
  ASSERT_TRUE(service.Ok("flood 0"));
  ASSERT_TRUE(client->RunUntil([&] { return client->got.size() >= 20000; }));
  client->RunUntil([] { return false; }, 100);  // nothing more comes
  ASSERT_EQ(20000u, client->got.size());
  for (size_t i = 0; i < client->got.size(); ++i)
    ASSERT_EQ(i % 2 ? "SVC.B" : "SVC.A", client->got[i].subject) << i;
  EXPECT_EQ("Q:U4=100", Layout(quor3d_test::DataOf(client->got[1].bytes, "SVC.B")));
  // The control socket answers while a flood runs, and "flood 0" ends it.
  client->got.clear();
  ASSERT_TRUE(service.Ok("flood 100000000"));
  ASSERT_TRUE(service.Ok("flood 0"));
  // What was on its way still comes; then it goes quiet.
  size_t last = SIZE_MAX;
  for (int i = 0; i < 50 && client->got.size() != last; ++i) {
    last = client->got.size();
    client->RunUntil([] { return false; }, 100);
  }
  EXPECT_EQ(last, client->got.size());
  EXPECT_LT(last, 100000000u);
}

// Thirty-six instruments tick three times a second each by default, on
// deadlines from the moment the service starts: the ticks come, from most
// of the instruments, and none before its deadline counted from before the
// start (on a host that starts the service within a tenth of a second, a
// rate a twentieth faster shows there).
TEST_F(ProcessTest, DemoTicksThirtySixInstruments) {
  const int64_t started = quor3d::Loop::NowUs();
  Begin({"-demo", "36"});
  client->Listen("DEMO.>");
  ASSERT_TRUE(client->Settle());
  client->got.clear();
  const size_t kTicks = 216;
  const double kPeriodUs = 1e6 / 108;
  ASSERT_TRUE(client->RunUntil([&] { return client->got.size() >= kTicks; }, 20000));
  for (size_t i = 0; i < kTicks; ++i)
    ASSERT_GE(double(client->got[i].atUs - started), double(i + 1) * kPeriodUs)
        << "tick " << i << " came early";
  std::set<std::string> subjects;
  for (const Got& g : client->got) subjects.insert(g.subject);
  EXPECT_GE(subjects.size(), 30u);
  ASSERT_FALSE(client->got.empty());
  const Got& g = client->got[0];
  std::string fields = Layout(quor3d_test::DataOf(g.bytes, g.subject), true);
  EXPECT_NE(std::string::npos, fields.find("TIME:S13")) << fields;
  // A full image shows the instrument's fields and their types.
  std::string inbox = client->Inbox();
  Bytes request = quor3d_test::SubRequest(1, {{g.subject}});
  ASSERT_EQ(0, ryx_SendWithReply(client->session(), "_QUOR.DEMO.SUB", inbox.c_str(),
                                 RYXMSG_TYPE_OPAQUE, uint32_t(request.size()), request.data()));
  ASSERT_TRUE(client->RunUntil([&] { return Count(inbox) >= 1; }));
  for (const Got& r : client->got) {
    if (r.subject != inbox) continue;
    std::string image = Layout(quor3d_test::DataOf(r.bytes, g.subject), true);
    for (const char* f : {"BID:R8=", "ASK:R8=", "LAST:R8=", "BIDSIZE:U4=", "ASKSIZE:U4=",
                          "VOLUME:U4=", "TIME:S13="})
      EXPECT_NE(std::string::npos, image.find(f)) << image;
  }

  // The rate is not slower either, judged by the order of what comes: the
  // service sends a mark, and in the same pass every tick due by then. A
  // second mark sent a long span after the first was answered has every
  // tick due within the span before it once a third mark, sent after the
  // second came, has come. (The service drops the ticks of a stall of it
  // longer than a second: the share asked leaves room for one.)
  auto markAt = [&](int n) -> size_t {
    const std::string subject = "DEMO.MARK." + std::to_string(n);
    auto at = [&] {
      for (size_t i = 0; i < client->got.size(); ++i)
        if (client->got[i].subject == subject) return i;
      return SIZE_MAX;
    };
    if (!service.Ok("send " + subject + " 00")) return SIZE_MAX;
    client->RunUntil([&] { return at() != SIZE_MAX; }, 20000);
    return at();
  };
  const int kSpanMs = 3000;
  const size_t from = markAt(0);
  ASSERT_NE(SIZE_MAX, from);
  client->RunUntil([] { return false; }, kSpanMs);
  ASSERT_NE(SIZE_MAX, markAt(1));
  const size_t to = markAt(2);
  ASSERT_NE(SIZE_MAX, to);
  size_t ticks = 0;
  for (size_t i = from + 1; i < to; ++i) ticks += client->got[i].subject.rfind("DEMO.MARK.", 0) != 0;
  EXPECT_GE(double(ticks), 0.6 * kSpanMs * 108 / 1000) << "ticks due within the span";
}

TEST_F(ProcessTest, ANewServiceListensBeforeTheCommandAnswersAndGarbageIsLogged) {
  Begin({});
  std::string inbox = client->Inbox();
  ASSERT_TRUE(client->Settle());
  ASSERT_TRUE(service.Ok("item NEW.X X:uint1=1"));
  Bytes request = quor3d_test::SubRequest(6, {{"NEW.X"}});
  ASSERT_EQ(0, ryx_SendWithReply(client->session(), "_QUOR.NEW.SUB", inbox.c_str(),
                                 RYXMSG_TYPE_OPAQUE, uint32_t(request.size()), request.data()));
  ASSERT_TRUE(client->RunUntil([&] { return Count(inbox) >= 1; }));
  ASSERT_EQ(0, ryx_Send(client->session(), "_QUOR.NEW.SUB", RYXMSG_TYPE_STRING, 0, "junk"));
  ASSERT_EQ(0, ryx_Send(client->session(), "_QUOR.NEW.PUB", RYXMSG_TYPE_OPAQUE, 3, "\x01\x02\x03"));
  ASSERT_TRUE(service.Ok("sync"));
  std::vector<std::string> log = service.Control("log");
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ("2 bad _QUOR.NEW.SUB reply=- reason=data%20of%20bus%20type%208", log[1]);
  EXPECT_EQ("3 bad _QUOR.NEW.PUB reply=- reason=not%20a%20native%20message", log[2]);
  // Several lines on one connection are answered in order, also when the
  // first waits for its listens to reach the daemon.
  EXPECT_EQ(std::vector<std::string>({"ok", "error unknown command nope", "ok"}),
            service.Control("item NEW2.X X:uint1=1\nnope\nzub 3"));
}

// While it lives, programs started free their memory at once under the
// address sanitizer, as they do without it (their resident size then tells
// what they hold).
class NoQuarantine {
 public:
  NoQuarantine() {
    const char* now = std::getenv("ASAN_OPTIONS");
    if (now != nullptr) saved_ = now;
    had_ = now != nullptr;
    setenv("ASAN_OPTIONS", (saved_ + (had_ ? ":" : "") + "quarantine_size_mb=0").c_str(), 1);
  }
  ~NoQuarantine() { had_ ? setenv("ASAN_OPTIONS", saved_.c_str(), 1) : unsetenv("ASAN_OPTIONS"); }

 private:
  std::string saved_;
  bool had_ = false;
};

// Resident bytes of a process (the second number of /proc/PID/statm, in
// pages), 0 when not known.
size_t ResidentBytes(int pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t size = 0, pages = 0;
  statm >> size >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// One request naming the same wildcard a thousand times over 2,000 items is
// served once: 2,000 images, and the control socket answers all along (each
// command within the control call's own limit of 20 s, which a loop held by
// the request would wait out).
TEST_F(ProcessTest, ARepeatedWildcardIsServedOnceAndTheLoopGoesOn) {
  Begin({"-demo", "2000", "-rate", "0"});
  client->Listen("DEMO.>");
  std::string inbox = client->Inbox();
  ASSERT_TRUE(client->Settle());
  std::vector<quor3d_test::SubEntry> entries(1000, quor3d_test::SubEntry{"DEMO.", 1});
  Bytes request = quor3d_test::SubRequest(6, entries);
  ASSERT_EQ(0, ryx_SendWithReply(client->session(), "_QUOR.DEMO.SUB", inbox.c_str(),
                                 RYXMSG_TYPE_OPAQUE, uint32_t(request.size()), request.data()));
  for (int i = 0; i < 10; ++i) {
    client->RunUntil([] { return false; }, 100);
    ASSERT_TRUE(service.Ok("zub 0")) << "command " << i;
  }
  ASSERT_TRUE(client->RunUntil([&] { return Count("DEMO.") >= 2000; }));
  client->RunUntil([] { return false; }, 200);  // nothing more comes
  EXPECT_EQ(2000u, Count("DEMO."));
}

// Requests that are only logged, of 1 MiB each: the log keeps a shortened
// line of each, and quor3d holds far less than what was sent.
TEST_F(ProcessTest, LongLoggedRequestsAreKeptShort) {
  {
    NoQuarantine measured;
    Begin({"-service", "LOG"});
  }
  const std::string user(1u << 20, 'u');
  Bytes request = quor3d_test::SubRequest(2, {{"LOG.A"}}, user.c_str());
  ASSERT_GT(request.size(), 1u << 20);
  ASSERT_TRUE(service.Ok("sync"));
  size_t before = ResidentBytes(service.child.pid());
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(0, ryx_Send(client->session(), "_QUOR.LOG.SUB", RYXMSG_TYPE_OPAQUE, uint32_t(request.size()),
                          request.data()));
    client->RunUntil([] { return false; }, 20);
  }
  std::vector<std::string> log;
  for (int i = 0; i < 300 && log.size() < 20; ++i) {
    client->RunUntil([] { return false; }, 100);
    log = service.Control("log");
  }
  ASSERT_EQ(20u, log.size());
  EXPECT_NE(std::string::npos, log[0].find("... (" )) << log[0].substr(0, 200);
  EXPECT_LT(log[0].size(), (64u << 10) + 100);
  size_t after = ResidentBytes(service.child.pid());
  EXPECT_LT(after, before + (6u << 20)) << "before " << before << ", after " << after;
}

TEST(CommandLine, BadArgumentsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-daemon", "udp:7500"},
      {"-daemon", "tcp:70000"},
      {"-daemon", "tcp:0"},
      {"-daemon", "tcp:a;b:7500"},
      {"-daemon", "tcp:7500", "-control", "7501"},
      {"-daemon", "tcp:7500", "-demo", "-1"},
      {"-daemon", "tcp:7500", "-dict", "3", "/dev/null"},
      {"-daemon", "tcp:7500", "-heartbeat", "7:0"},
      {"-daemon", "tcp:7500", "-service", "A.B"},
      {"-daemon", "tcp:7500", "-batch", "0"},
      {"-daemon", "tcp:7500", "-rate"},
      {"-daemon", "tcp:7500", "-reconnect", "0"},
  };
  for (const auto& args : cases) {
    std::vector<char*> argv = {const_cast<char*>("quor3d")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    quor3d::Options o;
    std::string error;
    EXPECT_FALSE(quor3d::ParseArgs(int(argv.size()), argv.data(), &o, &error))
        << (args.empty() ? "" : args.back());
  }
  std::vector<char*> good = {const_cast<char*>("quor3d"),
                             const_cast<char*>("-daemon"),
                             const_cast<char*>("tcp:localhost:7500"),
                             const_cast<char*>("-demo"),
                             const_cast<char*>("36"),
                             const_cast<char*>("-heartbeat"),
                             const_cast<char*>("7:250"),
                             const_cast<char*>("-reconnect"),
                             const_cast<char*>("40")};
  quor3d::Options o;
  std::string error;
  ASSERT_TRUE(quor3d::ParseArgs(int(good.size()), good.data(), &o, &error)) << error;
  EXPECT_EQ(36, o.demo);
  EXPECT_EQ(250, o.heartbeats.at(0).second);
  EXPECT_EQ(40, o.reconnectMs);
  // The program answers a bad command line with its usage and exit code 2.
  quor3d_test::Child c;
  c.Start({"quor3d", "-daemon", "udp:7500"});
  EXPECT_EQ(2, c.Wait());
}

}  // namespace
