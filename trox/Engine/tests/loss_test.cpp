// The loss property: one sender, two receivers, messages of 1 to 5 packets
// through an in-memory network that drops, duplicates and reorders
// datagrams on every leg. Each receiver gets the messages in sending order,
// none twice, and every message it misses is matched by a missed-messages or
// incomplete-message status between its delivered neighbours. Seeded, so
// every run is the same.
//
// FENL_LOSS_MESSAGES sets the messages per run (default 20000; 1000 in
// sanitizer builds, where the full size takes too long for the suite).
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "fenl_sim.h"

using namespace fenl_sim;

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FENL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FENL_SANITIZED 1
#endif

uint32_t messagesPerRun() {
  if (const char *v = getenv("FENL_LOSS_MESSAGES")) return uint32_t(strtoul(v, nullptr, 10));
#ifdef FENL_SANITIZED
  return 1000;
#else
  return 20000;
#endif
}

struct Outcome {
  uint32_t delivered = 0, missing = 0, missedStatuses = 0, incompleteStatuses = 0;
};

// Checks one receiver's trace against the ids 0..last sent by the sender at
// address s; returns the counts.
Outcome check(const std::vector<Delivered> &trace, uint32_t s, uint32_t last) {
  Outcome o;
  int64_t prev = -1;
  bool reported = false;  // a loss status since the previous delivered message
  for (const Delivered &d : trace) {
    if (d.status) {
      if (d.node != s) continue;
      if (d.code == FENL_BC_MISSEDMSGS) ++o.missedStatuses;
      if (d.code == FENL_INCMPLT_MSG) ++o.incompleteStatuses;
      if (d.code == FENL_BC_MISSEDMSGS || d.code == FENL_INCMPLT_MSG) reported = true;
      continue;
    }
    EXPECT_GT(int64_t(d.id), prev) << "out of order or twice";
    if (prev < 0) {
      EXPECT_EQ(d.id, 0u) << "the lossless first message";
    } else if (int64_t(d.id) > prev + 1) {
      o.missing += uint32_t(int64_t(d.id) - prev - 1);
      EXPECT_TRUE(reported) << "messages " << prev + 1 << ".." << d.id - 1
                            << " missing without a status";
    }
    EXPECT_EQ(d.pkts, d.order.size());
    for (size_t i = 0; i < d.order.size(); ++i) EXPECT_EQ(d.order[i], i + 1);
    prev = d.id;
    reported = false;
    ++o.delivered;
  }
  EXPECT_EQ(prev, int64_t(last)) << "the lossless closing message";
  return o;
}

struct LossRun {
  double loss;
  uint32_t tbchold;
};

class LossProperty : public ::testing::TestWithParam<LossRun> {};

TEST_P(LossProperty, InOrderOnceAndEveryLossReported) {
  const LossRun run = GetParam();
  const uint32_t n = messagesPerRun();
  Sim sim(0xF00D + uint64_t(run.loss * 1000) + run.tbchold);
  // Two engine users per engine, each with its queue drained when notified.
  sim.usersPerEngine = 2;
  FenlConfig c;
  FenlConfig2 d;
  Sim::defaults(c, d);
  d.useClockPeriod = 0;
  d.statusMask = 0x3F;
  d.statusHoldoff = 0;  // every status counts here
  c.tbchold = run.tbchold;
  const int s = sim.add(c, d);
  const int r1 = sim.add(c, d);
  const int r2 = sim.add(c, d);
  ASSERT_GE(r2, 0);
  for (SimEngine *e : {&sim.se(s), &sim.se(r1), &sim.se(r2)}) e->capture = false;
  std::mt19937 sizes(12345);

  // A lossless first message lets both receivers meet the sender.
  ASSERT_TRUE(sim.sendMsg(s, 0, 1));
  sim.run(300);
  sim.defaultLeg = {run.loss, 0.01, 0.05};
  // Bursts of 25 messages, then 500 ms (five full ticks) of quiet: a lost
  // last packet of a burst shows only by the NULL four ticks later.
  for (uint32_t id = 1; id + 1 < n; ++id) {
    ASSERT_TRUE(sim.sendMsg(s, id, 1 + int(sizes() % 5), 200));
    if (id % 25 == 0) sim.run(500);
  }
  sim.run(3000);
  sim.defaultLeg = {};
  ASSERT_TRUE(sim.sendMsg(s, n - 1, 1));
  sim.run(10000);

  const uint32_t sender = sim.se(s).address;
  for (int r : {r1, r2}) {
    ASSERT_EQ(sim.se(r).users.size(), 2u);
    const auto &a = sim.se(r).users[0]->delivered;
    const auto &b = sim.se(r).users[1]->delivered;
    ASSERT_EQ(a.size(), b.size()) << "both users see the same messages and statuses";
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].status, b[i].status);
      EXPECT_EQ(a[i].id, b[i].id);
      EXPECT_EQ(a[i].code, b[i].code);
      EXPECT_EQ(a[i].node, b[i].node);
      EXPECT_EQ(a[i].order, b[i].order);
    }
  }
  const Outcome o1 = check(sim.se(r1).users[0]->delivered, sender, n - 1);
  const Outcome o2 = check(sim.se(r2).users[0]->delivered, sender, n - 1);
  printf("loss %4.1f%% tbchold %u, %u messages: receiver 1 got %u, missed %u (%u gap and %u "
         "incomplete statuses); receiver 2 got %u, missed %u (%u, %u); repaired packets %u, "
         "resends %u, DISCARDs %u\n",
         run.loss * 100, run.tbchold, n, o1.delivered, o1.missing, o1.missedStatuses,
         o1.incompleteStatuses, o2.delivered, o2.missing, o2.missedStatuses, o2.incompleteStatuses,
         sim.stat(r1, FENLE_ST_BC_RXMT_RCVD) + sim.stat(r2, FENLE_ST_BC_RXMT_RCVD),
         sim.stat(s, FENLE_ST_BC_RESENT), sim.stat(s, FENLE_ST_DISCARD_SENT));
  if (getenv("FENL_LOSS_DEBUG"))
    for (int i : {s, r1, r2}) {
      uint32_t st[64];
      fenlE_Engine_collectStats(sim.e(i), st);
      for (int k = 0; k < 64; ++k)
        if (st[k]) printf(" %d:%u", k, st[k]);
      printf("\n");
    }
  EXPECT_EQ(o1.delivered + o1.missing, n);
  EXPECT_EQ(o2.delivered + o2.missing, n);
  if (run.loss <= 0.01 && run.tbchold >= 8) {
    // Light loss is repaired all but a few in ten thousand.
    EXPECT_LE(o1.missing + o2.missing, 2 * n / 2000 + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, LossProperty,
                         ::testing::Values(LossRun{0.01, 8}, LossRun{0.05, 8}, LossRun{0.20, 8}, LossRun{0.01, 3},
                                           LossRun{0.05, 3}, LossRun{0.20, 3}),
                         [](const ::testing::TestParamInfo<LossRun> &i) {
                           return "Loss" + std::to_string(int(i.param.loss * 100)) + "Tbchold" +
                                  std::to_string(i.param.tbchold);
                         });

}  // namespace
