// The timer thread lent to an engine (periodic function, one-shot, stop),
// an engine driven by it, and locked message sequences sent by two threads.
// Periods are short; nothing waits out a long limit (stop wakes the thread).
#include <stdlib.h>
#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Log/fenl_Log.h"
#include "Common/Log/fenl_Status.h"
#include "Engine/fenlE_Engine.h"
#include "Engine/fenlE_Node.h"
#include "Engine/fenlE_User.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"
#include "Wrapper/Userlevel/C/fenlCW_Timer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast truncates to whole milliseconds: 79.9 ms elapsed reads as 79, so a lower bound checked
// on such a value needs a little slack.
long msSince(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Something that happened on the timer thread, waited for with a bound.
struct Event {
  // Guards count and when. Only the first firing writes when, so a test may read it without the
  // lock once waitFor(1) has returned true.
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  Clock::time_point when;
  void fire() {
    std::lock_guard<std::mutex> l(m);
    // The comparison sees the count before the increment, so only the first firing stores its
    // time.
    if (count++ == 0) when = Clock::now();
    cv.notify_all();
  }
  // The predicate counts firings since construction, so an event that has already fired n times
  // returns at once. False means the limit passed first.
  bool waitFor(int n, int ms = 5000) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return count >= n; });
  }
  int get() {
    std::lock_guard<std::mutex> l(m);
    return count;
  }
};

void fireEvent(void *arg) { static_cast<Event *>(arg)->fire(); }

TEST(FenlTimer, StopWakesTheThreadAtOnce) {
  Event periodic;
  fenlCW_Timer *t = fenlCW_Timer_create(fireEvent, &periodic);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(fenlCW_Timer_startPeriodic(t, 60000), 1);
  // A second start must leave the running period alone. Had it switched to 10 ms, the function
  // would run during the 20 ms sleep below and the final count would not be 0.
  EXPECT_EQ(fenlCW_Timer_startPeriodic(t, 10), FENLCW_TIMER_STARTING) << "runs already";
  // Gives the thread time to enter its wait, so that stop has to wake it rather than arrive before
  // it.
  usleep(20000);
  const auto t0 = Clock::now();
  fenlCW_Timer_stop(t);
  fenlCW_Timer_destroy(t);
  // The bound is half the 60 s period: wide enough for a loaded machine, yet out of reach for a
  // stop that waits for the next tick.
  EXPECT_LT(msSince(t0), 30000) << "stop waited out the period";
  EXPECT_EQ(periodic.get(), 0);
}

TEST(FenlTimer, AOneShotArmedWhilePendingDoesNotMoveIt) {
  Event periodic, first, second;
  fenlCW_Timer *t = fenlCW_Timer_create(fireEvent, &periodic);
  ASSERT_EQ(fenlCW_Timer_startPeriodic(t, 60000), 1);
  const auto t0 = Clock::now();
  fenlCW_Timer_oneShot(t, 80, fireEvent, &first);
  fenlCW_Timer_oneShot(t, 5, fireEvent, &second);
  ASSERT_TRUE(first.waitFor(1));
  // 5 ms of slack below the armed 80 ms. If the second call had moved the deadline, the first
  // event would show up after about 5 ms.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(first.when - t0).count(), 75);
  // The second shot was dropped, not queued: its own 5 ms deadline had long passed when the first
  // one fired.
  EXPECT_EQ(second.get(), 0);
  // Once it fired, the next one is taken.
  fenlCW_Timer_oneShot(t, 5, fireEvent, &second);
  ASSERT_TRUE(second.waitFor(1));
  fenlCW_Timer_destroy(t);
}

TEST(FenlTimer, AOneShotBeforeTheTickFiresThenWithoutSpinning) {
  Event periodic, shot;
  fenlCW_Timer *t = fenlCW_Timer_create(fireEvent, &periodic);
  // Taken before the timer starts, so the measured delay cannot come out shorter than the armed
  // one except by truncation, hence 84 and not 85 below.
  const auto t0 = Clock::now();
  ASSERT_EQ(fenlCW_Timer_startPeriodic(t, 100), 1);
  fenlCW_Timer_oneShot(t, 85, fireEvent, &shot);  // 15 ms before the first tick
  ASSERT_TRUE(shot.waitFor(1));
  ASSERT_TRUE(periodic.waitFor(1));
  const long shotAt =
      long(std::chrono::duration_cast<std::chrono::milliseconds>(shot.when - t0).count());
  EXPECT_GE(shotAt, 84);
  // Wake-ups: the arming, the one-shot's deadline, the tick's (and a few
  // spurious or late ones on a loaded machine), never one per millisecond.
  EXPECT_LE(fenlCW_Timer_wakeups(t), 8u);
  fenlCW_Timer_destroy(t);
}

// ---- an engine on the timer thread ----

std::string readFile(const std::string &path) {
  // A file that cannot be opened yields an empty string, which fails the searches of the log text.
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Recorder {
  // Guards the two vectors; firings has a lock of its own.
  std::mutex m;
  std::vector<bool> full;           // per firing: a full tick
  std::vector<uint32_t> userTicks;  // firing numbers of the user tick
  Event firings;
};
// The timer function gets only the engine as its argument, so it reaches the recorder through this
// pointer. It is used without a null check and must therefore be set before the clock starts and
// stay set until it has stopped.
Recorder *g_rec = nullptr;

// Runs the real tick, then tells from the countdown whether it was a full one: after a full tick
// the countdown is back at its reload value. The event fires last, so whoever has waited for n
// firings finds at least n entries in full.
void tickAndRecord(void *arg) {
  auto *e = static_cast<fenlE_Engine *>(arg);
  Engine_doClockTick(e);
  const bool full = e->node->subTickCountdown == e->node->subTickReload;
  {
    std::lock_guard<std::mutex> l(g_rec->m);
    g_rec->full.push_back(full);
  }
  g_rec->firings.fire();
}
// Ignores the function the engine passes and installs tickAndRecord with the same argument, which
// is why that function has to run the engine's tick itself.
void *createRecordingTimer(fenlCW_TimerFunc, void *arg) {
  return fenlCW_Timer_create(tickAndRecord, arg);
}
// Takes the recorder's lock, which tickAndRecord acquires only after Engine_doClockTick has
// returned; holding it across that call would deadlock a hook run from inside it.
void userTickHook(void *, fenlE_Engine *e) {
  std::lock_guard<std::mutex> l(g_rec->m);
  g_rec->userTicks.push_back(e->clockTicks);
}

// Holds what an engine needs around it. Construction stops short of the engine, so a test can
// still change ops or the configuration before it calls build.
struct RealEngine {
  ErrorInfo ei;
  fenlCW_NativePacketPool *pool = nullptr;
  fenlCW_EngineOps ops;
  fenlE_Engine *engine = nullptr;
  std::string logPath;
  bool ownLog = false;
  RealEngine() {
    char tmpl[] = "/tmp/fenl_clock_XXXXXX";
    // mkstemp writes the final name into tmpl; only the name is needed, so the descriptor is
    // closed at once.
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    logPath = tmpl;
    // An existing global log is left in place. Its text then does not go to logPath, so tests look
    // into the file only when ownLog is set.
    if (!fenl_Log_global()) {
      fenl_Log_construct(nullptr, "clock", logPath.c_str(), 1, FENL_LOG_ALL, 100000000u, 0);
      ownLog = true;
    }
    ErrorInfo_init(&ei);
    pool = fenlCW_NativePacketPool_create(nullptr, &ei, 100000, 90000, 3100);
    // A copy of the table, so the timer entries and a test's own createTimer affect this engine
    // alone.
    ops = *fenlCW_NativePkt_engineOps();
    fenlCW_Timer_setOps(&ops);
  }
  bool build(FenlConfig c, FenlConfig2 d) {
    engine = fenl_Engine_construct(pool, &c, &d, &ops);
    return engine != nullptr;
  }
  ~RealEngine() {
    // The engine goes before the pool that its packets come from. It is null when build was not
    // called or failed.
    if (engine) fenl_Engine_destroy(engine);
    fenlCW_NativePacketPool_destroy(pool);
    ErrorInfo_destroy(&ei);
    if (ownLog) fenl_Log_destroy(fenl_Log_global());
    unlink(logPath.c_str());
  }
};

TEST(FenlEngineClock, SecondStartFailsAndTicksFollowThePeriod) {
  Recorder rec;
  g_rec = &rec;
  RealEngine re;
  // Has to precede build, because construction already creates and starts the timer when
  // useClockPeriod is set.
  re.ops.createTimer = createRecordingTimer;
  FenlConfig c;
  FenlConfig2 d;
  fenl_Config_setDefaults(&c, &d);
  d.useClockPeriod = 1;
  d.clockPeriod = 10;
  ASSERT_TRUE(re.build(c, d));
  fenlE_Engine_setUserTick(re.engine, userTickHook, nullptr);
  // Construction has started the clock, so this explicit start is refused and logged.
  EXPECT_FALSE(Engine_startClock(re.engine));
  ASSERT_TRUE(rec.firings.waitFor(25));
  // Stopped before the results are copied; there may be more than 25 firings by now, so the checks
  // below run over whatever was recorded.
  Engine_stopClock(re.engine);
  std::vector<bool> full;
  std::vector<uint32_t> userTicks;
  {
    std::lock_guard<std::mutex> l(rec.m);
    full = rec.full;
    userTicks = rec.userTicks;
  }
  ASSERT_GE(full.size(), 25u);
  // Every tenth firing is a full tick (firings 10, 20, ...).
  for (size_t i = 0; i < full.size(); ++i)
    EXPECT_EQ(full[i], (i + 1) % 10 == 0) << "firing " << i + 1;
  // The user tick's counter after firings 1, 11 and 21 (the hook was set
  // after construction, so it may miss the first).
  ASSERT_GE(userTicks.size(), 2u);
  // 1, 11 and 21 all leave 1 when divided by 10. With 25 firings at least two of them remain even
  // if the first was missed.
  for (size_t i = 0; i < userTicks.size(); ++i) EXPECT_EQ(userTicks[i] % 10, 1u) << userTicks[i];
  const std::string text = readFile(re.logPath);
  if (re.ownLog) EXPECT_NE(text.find("FENL clock already started!\n"), std::string::npos);
  // Stopped: a second stop reports it; destroy copes with the stopped clock.
  Engine_stopClock(re.engine);
  if (re.ownLog)
    EXPECT_NE(readFile(re.logPath).find("FENL clock is not ticking!\n"), std::string::npos);
  // Cleared only now that the clock is stopped, since a firing would dereference it.
  g_rec = nullptr;
}

// ---- locked sequences ----

struct SentData {
  // The id the sender wrote right behind the inner header.
  uint32_t thread;
  // Copied with memcpy on both sides, so it stays in host byte order.
  uint16_t flags;
};
std::mutex g_sentMutex;
std::vector<SentData> g_sent;

// Owns the packet it is given and releases it on every path. Retransmissions and later packets of
// a message are skipped, so each message leaves one entry, in the order the engine sent them.
void recordSend(void *, void *native, const fenlE_Addr *) {
  auto *p = static_cast<fenlCW_NativePkt *>(native);
  const FENLhdr *h = fenlCW_NativePkt_hdr(p);
  if (h->pktType == FENL_PKT_DATA && !(h->flags & FENL_FLAG_RXMT) && h->nthPktInMsg == 1 &&
      p->bodyLength >= FENL_BRUMEHDR_LEN + 4) {
    SentData s;
    s.thread = fenl_get32(p->body + FENL_BRUMEHDR_LEN);
    memcpy(&s.flags, p->body + 32, 2);
    std::lock_guard<std::mutex> l(g_sentMutex);
    g_sent.push_back(s);
  }
  fenlCW_NativePkt_release(p);
}

// Each thread sends 40 sequences of 6 messages through its own user; the record of what left the
// engine must show each sequence unbroken.
TEST(FenlLockedSequences, TwoThreadsNeverInterleave) {
  RealEngine re;
  FenlConfig c;
  FenlConfig2 d;
  fenl_Config_setDefaults(&c, &d);
  c.nodeId = 5;
  d.useClockPeriod = 1;
  ASSERT_TRUE(re.build(c, d));
  fenl_Engine_setSendCallback(re.engine, recordSend, nullptr);
  g_sent.clear();
  constexpr int kSequences = 40, kLength = 6;
  std::atomic<int> ready{0};
  auto sender = [&](uint32_t id) {
    fenlE_User *u = fenl_Engine_createUser(re.engine);
    ASSERT_NE(u, nullptr);
    fenlCW_CtlMsg ctl{};
    ctl.command = 25;
    ctl.data[0] = getenv("FENL_TEST_NO_LOCK") ? 0 : 1;  // the variable shows the test can fail
    fenl_Engine_control(re.engine, u, &ctl);
    // A start barrier: neither thread sends until both have a user and have set their lock mode,
    // so the sequences really compete.
    ready++;
    while (ready.load() < 2) std::this_thread::yield();
    for (int s = 0; s < kSequences; ++s) {
      for (int k = 0; k < kLength; ++k) {
        fenlCW_NativePkt *p = nullptr;
        while (!(p = fenlCW_NativePacketPool_get(re.pool, &re.ei, 64 + FENL_BRUMEHDR_LEN,
                                                 FENLCW_PKT_OUTBOUND)))
          std::this_thread::yield();
        memset(p->body, 0, 64 + FENL_BRUMEHDR_LEN);
        p->bodyLength = 64 + FENL_BRUMEHDR_LEN;
        fenl_put32(p->body + 18, 5);
        fenl_put32(p->body + 24, 0xFFFFFFFFu);
        // Flags run 2, 0, 0, 0, 0, 8 over a sequence: 2 opens it and 8 closes it.
        const uint16_t flags = k == 0 ? 2 : k == kLength - 1 ? 8 : 0;
        memcpy(p->body + 32, &flags, 2);
        fenl_put32(p->body + FENL_BRUMEHDR_LEN, id);
        // The reference passes to the engine, so the packet is not released here.
        fenl_Engine_send(re.engine, u, p, 0, nullptr);
        usleep(50);  // the other thread gets its chance inside the sequence
      }
    }
    fenl_Engine_removeUser(re.engine, u);
  };
  std::thread a(sender, 1u), b(sender, 2u);
  a.join();
  b.join();
  std::vector<SentData> sent;
  {
    std::lock_guard<std::mutex> l(g_sentMutex);
    sent = g_sent;
  }
  // 2 threads × 40 sequences × 6 messages = 480 entries; a lost or doubled message fails here
  // before the order is examined.
  ASSERT_EQ(sent.size(), size_t(2 * kSequences * kLength));
  uint32_t open = 0;  // the thread whose sequence is open, 0 none
  for (size_t i = 0; i < sent.size(); ++i) {
    // Checked before open is updated, so the closing message is still held to its own sequence,
    // and an opening message from the other thread inside an open sequence is caught.
    if (open) EXPECT_EQ(sent[i].thread, open) << "interleaved at " << i;
    if (sent[i].flags == 2) open = sent[i].thread;
    if (sent[i].flags == 8) open = 0;
  }
}

// ---- a receiving engine with users, entered from every side at once ----

struct Wake {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
};

// Sets the flag under the lock, so a reader between testing it and going to sleep cannot miss the
// wake-up.
int wakeReader(void *arg) {
  auto *w = static_cast<Wake *>(arg);
  {
    std::lock_guard<std::mutex> l(w->m);
    w->signalled = true;
  }
  w->cv.notify_one();
  return 0;  // no more calls until the reader found the queue empty
}

TEST(FenlEngineUsersThreads, ReceiveClockReaderAndControlsTogether) {
  RealEngine re;
  FenlConfig c;
  FenlConfig2 d;
  fenl_Config_setDefaults(&c, &d);
  c.nodeId = 1;
  c.acceptAllNetworks = 1;
  d.useClockPeriod = 1;
  d.clockPeriod = 2;
  ASSERT_TRUE(re.build(c, d));
  fenl_Engine_setSendCallback(
      re.engine,
      [](void *, void *n, const fenlE_Addr *) {
        fenlCW_NativePkt_release(static_cast<fenlCW_NativePkt *>(n));
      },
      nullptr);
  fenlE_User *u = fenl_Engine_createUser(re.engine);
  ASSERT_NE(u, nullptr);
  Wake wake;
  fenl_Engine_setNotifier(re.engine, u, wakeReader, &wake);
  constexpr uint32_t kMessages = 2000;
  std::atomic<bool> stop{false};

  std::thread receiver([&] {
    const uint32_t src = htonl(0x0B000001u);
    // Numbering starts at 1 and the same number goes into the packet header and the payload, so
    // the reader can check order from the payload alone.
    for (uint32_t seq = 1; seq <= kMessages; ++seq) {
      fenlCW_NativePkt *pkt = nullptr;
      while (!(pkt = fenlCW_NativePacketPool_get(re.pool, &re.ei, 3100, FENLCW_PKT_INBOUND)))
        std::this_thread::yield();
      uint8_t dg[16 + FENL_BRUMEHDR_LEN + 4] = {83, FENL_FLAG_BC, FENL_PKT_DATA, 16, 9, 9, 9, 9};
      fenl_put32(dg + 8, seq);
      fenl_put16(dg + 12, 40000);
      dg[14] = 1;
      dg[15] = 1;
      fenl_put32(dg + 16 + FENL_BRUMEHDR_LEN, seq);
      memcpy(pkt->buffer + 8, dg, sizeof dg);
      // On failure the packet still belongs to this thread and is released. The message is then
      // missing and the count at the end fails.
      if (!fenlCW_NativePkt_toMemory(pkt, sizeof dg, fenl_Engine_inboundDropCounter(re.engine))) {
        fenlCW_NativePkt_release(pkt);
        continue;
      }
      const fenlE_Addr from = {src, 40000, 32769};
      fenl_Engine_receive(re.engine, pkt, &from);
      // Pauses after every 64 datagrams, 31 times in all, to let the reader drain the user's
      // bounded queue, which refuses messages at its limit.
      if (seq % 64 == 0) usleep(500);
    }
  });
  std::thread controls([&] {
    const uint32_t commands[] = {6, 12, 21, 15, 9, 8, 11, 4, 26};
    for (uint32_t k = 0; !stop.load(); ++k) {
      fenlCW_CtlMsg ctl{};
      ctl.command = commands[k % 9];
      // The same three words go with whichever command is due; command 11 gets the toid filter in
      // place of the nostatus filter.
      uint32_t w[3] = {FENL_FILTER_NOSTATUS, FENL_FILTER_DISABLED, 1};
      if (ctl.command == 11) w[0] = FENL_FILTER_TOID;
      memcpy(ctl.data, w, sizeof w);
      fenl_Engine_control(re.engine, u, &ctl);
      EXPECT_NE(ctl.status, 5u) << ctl.command;
      std::this_thread::yield();
    }
  });
  std::vector<uint32_t> ids;
  const auto t0 = Clock::now();
  // The time limit turns a lost message into a failed count instead of a hang.
  while (ids.size() < kMessages && msSince(t0) < 20000) {
    {
      std::unique_lock<std::mutex> l(wake.m);
      // The wait is bounded, so the queue is looked at every 50 ms even without a signal. The flag
      // is cleared before draining, so a signal that comes during the drain is kept for the next
      // round.
      wake.cv.wait_for(l, std::chrono::milliseconds(50), [&] { return wake.signalled; });
      wake.signalled = false;
    }
    void *bufs[16];
    uint32_t n;
    // Drains until a batch comes back short: 40 queued packets give 16, 16 and 8, and 32 give 16,
    // 16 and 0. Stopping earlier could leave the notifier silent, because having returned 0 it is
    // called again only after the queue was found empty.
    do {
      n = 16;
      fenl_Engine_getPackets(re.engine, u, bufs, &n);
      for (uint32_t i = 0; i < n; ++i) {
        auto *p = static_cast<fenlCW_NativePkt *>(bufs[i]);
        if (p->modeValue == 0 && p->bodyLength >= FENL_BRUMEHDR_LEN + 4)
          ids.push_back(fenl_get32(p->body + FENL_BRUMEHDR_LEN));
        // Each returned buffer carries one reference for the caller, so packets that were not
        // counted are released too.
        fenlCW_NativePkt_release(p);
      }
    } while (n == 16);
  }
  receiver.join();
  // Set only after the receiver has finished, so control commands keep running against the whole
  // stream.
  stop = true;
  controls.join();
  ASSERT_EQ(ids.size(), size_t(kMessages));
  // Exact equality rules out gaps, duplicates and reordering at once.
  for (uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(ids[i], i + 1);
}

}  // namespace
