// The engine's net module: the inbound source filter, the hand-over to the
// send callback, dotted network numbers and names from a networks file.
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fenl_sim.h"

using namespace fenl_sim;

namespace {

TEST(NetFilter, SourcesOutsideTheNetworkAreFilteredUnlessTtlOrSettingOpensIt) {
  struct Case {
    uint16_t ttl;
    uint32_t acceptAll;
    uint32_t source;  // host order
    bool passes;
  } cases[] = {
      {1, 0, 0x0A01FFFF, false}, {1, 0, 0x0A010000, false}, {1, 0, 0x0A010007, true},
      {1, 0, 0x0A020007, false}, {5, 0, 0x0A01FFFF, true},  {5, 0, 0x0A020007, true},
      {1, 1, 0x0A020007, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.source);
    Sim sim;
    FenlConfig c;
    FenlConfig2 d;
    Sim::defaults(c, d);
    c.netAddress = htonl(0x0A010000);
    c.netMask = htonl(0xFFFF0000);
    c.mcastTtl = k.ttl;
    c.acceptAllNetworks = k.acceptAll;
    const int r = sim.add(c, d);
    ASSERT_GE(r, 0);
    sim.inject(r, htonl(k.source), bcData(1));
    EXPECT_EQ(sim.stat(r, FENLE_ST_IN_FILTERED), k.passes ? 0u : 1u);
    // A filtered packet must leave no trace beyond its own counter: no node is created and NET_IN
    // does not move.
    EXPECT_EQ(sim.e(r)->node->nodeList.count, k.passes ? 1u : 0u);
    EXPECT_EQ(sim.stat(r, FENLE_ST_NET_IN), k.passes ? 1u : 0u);
  }
}

TEST(NetFilter, WithTheDefaultsOnlyTheZeroAddressIsFiltered) {
  Sim sim;
  FenlConfig c;
  FenlConfig2 d;
  Sim::defaults(c, d);
  const int r = sim.add(c, d);
  sim.inject(r, 0, bcData(1));
  sim.inject(r, htonl(0x0A000001), bcData(1));
  sim.inject(r, htonl(0xC0A80101), bcData(1));
  EXPECT_EQ(sim.stat(r, FENLE_ST_IN_FILTERED), 1u);
  EXPECT_EQ(sim.e(r)->node->nodeList.count, 2u);
}

TEST(NetHandOver, WithoutASendCallbackPacketsWaitQueued) {
  Sim sim;
  FenlConfig c;
  FenlConfig2 d;
  Sim::defaults(c, d);
  d.useClockPeriod = 0;
  const int r = sim.add(c, d);
  fenl_Engine_setSendCallback(sim.e(r), nullptr, nullptr);
  ASSERT_TRUE(sim.sendMsg(r, 1, 2));
  sim.tick(r);
  EXPECT_TRUE(sim.se(r).sent.empty());
  EXPECT_EQ(sim.e(r)->node->outbound.count, 3u);  // the start-up NULL and two DATA
  // Putting the callback back is enough: the next tick sends all that waited, oldest first, so the
  // start-up NULL leads.
  fenl_Engine_setSendCallback(sim.e(r), &Sim::send, &sim.se(r));
  sim.tick(r);
  ASSERT_EQ(sim.se(r).sent.size(), 3u);
  EXPECT_EQ(sim.se(r).sent[0].wire[2], FENL_PKT_NULL);
  EXPECT_EQ(sim.stat(r, FENLE_ST_NET_OUT), 3u);
  EXPECT_EQ(sim.stat(r, FENLE_ST_NET_OUT_BC), 3u);
}

TEST(NetworkNumber, DottedTexts) {
  struct Case {
    const char *text;
    uint32_t value;
  } cases[] = {
      {"10.1.2.3", 0x0A010203}, {"10.1", 0x0A01},          {"", 0},
      {"0x7f.1", 0x7F01},       {"012", 10},               {"1.2.3.4.5", 0xFFFFFFFF},
      {"1.2x", 0xFFFFFFFF},     {"09", 9},                 {"1.2 ", 0x0102},
      {"0X1F", 31},             {"256.1", 0x0001},         {"127", 127},
      {"1.2.3.4", 0x01020304},  {"-1", 0xFFFFFFFF},
  };
  // Parts are joined eight bits at a time without padding, so "10.1" is 0x0A01 and not 0x0A010000.
  // A leading 0 means octal ("012" is 8 + 2 = 10), though the digit 9 is still taken. Each part
  // keeps its low eight bits, so 256 becomes 0. A fifth part, a stray letter or a minus sign gives
  // 0xFFFFFFFF, while a trailing space just ends the number.
  for (const Case &k : cases) EXPECT_EQ(fenlE_Net_network(k.text), k.value) << '"' << k.text << '"';
}

TEST(NetworkByName, ANameFoundThroughAnAliasOfTheThirdEntry) {
  char path[] = "/tmp/fenl_networks_XXXXXX";
  // mkstemp writes the real name over the X's, so path must be a writable array and holds the
  // file's name from here on.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] =
      "# networks\n"
      "loopback 127\n"
      "link-local\t169.254.0.0\n"
      "corpnet 10.1 intranet office   # the office\n"
      "office 192.168 second\n";
  // The terminating NUL is left out of the file.
  ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
  close(fd);
  fenlE_NetEntry e;
  // "office" is an alias of the third entry and the name of the fourth; the entry that comes first
  // in the file wins.
  ASSERT_EQ(fenlE_Net_getNetByName(path, "office", &e), 1);
  EXPECT_STREQ(e.name, "corpnet");
  EXPECT_EQ(e.net, 0x0A01u);
  EXPECT_EQ(e.addrType, 2);
  ASSERT_EQ(e.aliasCount, 2u);
  EXPECT_STREQ(e.aliases[0], "intranet");
  EXPECT_STREQ(e.aliases[1], "office");
  ASSERT_EQ(fenlE_Net_getNetByName(path, "link-local", &e), 1);
  EXPECT_EQ(e.net, 0xA9FE0000u);
  // Names are matched with case.
  EXPECT_EQ(fenlE_Net_getNetByName(path, "OFFICE", &e), 0);
  EXPECT_EQ(fenlE_Net_getNetByName(path, "the", &e), 0);  // words of a comment are no aliases
  unlink(path);
  // A file that cannot be opened gives the same 0 as a name that is not found.
  EXPECT_EQ(fenlE_Net_getNetByName(path, "office", &e), 0);
}

}  // namespace
