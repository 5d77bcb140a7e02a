// The multicast source directory cache on hand-made directory messages: what
// the re-encoded refresh holds after refreshes, updates, deletes and
// statuses, and that every failure forgets the whole directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Trox/Impl/XaqDirectoryCache.h"
#include "Trox/Impl/tests/xaq_test_util.h"
#include "Trox/Impl/trox.h"

namespace {

using namespace xaq_test;

// The cached refresh as text: per service "id{filter:elements}".
std::string Dump(const XaqDirectoryCache &c) {
  // A cache that holds no encoded refresh has length 0, which DumpDirectory turns into "" rather
  // than an error text.
  return DumpDirectory({c.encoded.length, c.encoded.data});
}

struct Dir : ::testing::Test {
  XaqDirectoryCache c;
  TroxError err{};
  void SetUp() override { xaqDirectoryCacheInit(&c); }
  void TearDown() override { xaqDirectoryCacheDestroy(&c); }
  // P only points at the bytes of m. The tests pass temporaries that are gone once the statement
  // ends, so what Dump reads later must be the cache's own bytes, not a reference into the
  // message.
  int Write(const Bytes &m) {
    TroxBufferPair b = P(m);
    return xaqDirectoryCacheProcessMsg(&c, &b, &err);
  }
};

const char kQos[] = "QoS:15=#";  // the default quality of service array

TEST_F(Dir, RefreshThenUpdatesReEncodeTheWholeDirectory) {
  ASSERT_EQ(Write(DirMsg(TROX_MC_REFRESH, {{1, 1, {Info("A"), State(1)}}})), 0) << err.text;
  std::string one = Dump(c);
  // The message sent only Name in its info filter; Capabilities and QoS appear because the cache
  // writes them itself when it re-encodes.
  EXPECT_NE(one.find("1{1:Name:17=A;Capabilities:15=#"), std::string::npos) << one;
  EXPECT_NE(one.find(kQos), std::string::npos) << one;
  EXPECT_NE(one.find("|2:ServiceState:4=1;|}"), std::string::npos) << one;
  ASSERT_EQ(Write(DirMsg(TROX_MC_UPDATE, {{2, 1, {Info("B")}}})), 0) << err.text;
  std::string two = Dump(c);
  // rfind with position 0 can match only at the start, so a result of 0 means that the new dump
  // begins with the whole old one.
  EXPECT_EQ(two.rfind(one.substr(0, one.size()), 0), 0u) << two;  // service 1 unchanged, first
  EXPECT_NE(two.find("2{1:Name:17=B;"), std::string::npos);
  Decoded d;
  Decode({c.encoded.length, c.encoded.data}, &d);
  EXPECT_EQ(d.msg.msgBase.msgClass, TROX_MC_REFRESH);
  EXPECT_EQ(d.msg.msgBase.domainType, 4);
  // Comparing the masked value with 0x48 requires both bits, 0x40 and 0x08; the other flags are
  // left open.
  EXPECT_EQ(d.msg.refreshMsg.flags & 0x48, 0x48);
  EXPECT_EQ(d.msg.msgBase.msgKey.filter, 0x03u);
}

TEST_F(Dir, EditsOfTheDirectory) {
  // An array shows only its byte count in the wanted texts, so a refresh that named neither gives
  // 4 bytes for Capabilities and 6 for the default QoS.
  struct Case {
    const char *what;
    std::vector<Bytes> msgs;
    std::string want;  // "" for an empty directory; else a part of the dump
  } cases[] = {
      {"delete the last service", {DirMsg(TROX_MC_REFRESH, {{1, 1, {Info("A")}}}), DirMsg(TROX_MC_UPDATE, {{1, 3, {}}})}, ""},
      {"no QoS gets realtime tick by tick",
       {DirMsg(TROX_MC_REFRESH, {{1, 1, {Info("A")}}})},
       "QoS:15=#6;"},  // an array of one item: type, count and 01 01 as length 2
      {"unknown info element after the known ones",
       {DirMsg(TROX_MC_REFRESH, {{1, 1, {Info("A", {U("Mystery", 7), U("IsSource", 1)})}}})},
       "IsSource:4=1;Capabilities:15=#4;QoS:15=#6;Mystery:4=7;"},
      {"a request changes nothing", {DirMsg(TROX_MC_REFRESH, {{1, 1, {Info("A")}}}), SimpleMsg(TROX_MC_REQUEST, 4, 2)}, "1{1:Name:17=A;"},
      {"status closed-recover clears", {DirMsg(TROX_MC_REFRESH, {{1, 1, {Info("A")}}}), DirStatus(3)}, ""},
      {"refresh with 0x100 replaces",
       {DirMsg(TROX_MC_REFRESH, {{1, 1, {Info("A")}}}), DirMsg(TROX_MC_REFRESH, {{2, 1, {Info("B")}}}, 0x100)},
       "2{1:Name:17=B;"},
      {"clearing the state filter", {DirMsg(TROX_MC_REFRESH, {{1, 1, {Info("A"), State(1)}}}), DirMsg(TROX_MC_UPDATE, {{1, 2, {Filter{2, 3, {}, TROX_DT_ELEMENT_LIST, ""}}}})}, "|}"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // SetUp runs once for the whole test, not once per case, so the cache is rebuilt here to keep
    // services of one case out of the next.
    xaqDirectoryCacheDestroy(&c);
    xaqDirectoryCacheInit(&c);
    // Each message must return 0, including the request that is ignored and the status that
    // empties the cache: clearing on a status is a normal result, not an error.
    for (const Bytes &m : k.msgs) ASSERT_EQ(Write(m), 0) << err.text;
    std::string d = Dump(c);
    if (k.want.empty()) {
      // An empty text would be found in whatever string is searched, so the empty directory is
      // checked by the encoded length instead.
      EXPECT_EQ(c.encoded.length, 0u);
    } else {
      EXPECT_NE(d.find(k.want), std::string::npos) << d;
    }
  }
}

TEST_F(Dir, FailuresClearEverything) {
  struct Case {
    const char *what;
    Bytes msg;
    // Left empty where only the failure itself matters; the text check is then skipped.
    std::string text;
    bool clears = true;  // a failed type check of the message itself keeps the cache
  } cases[] = {
      {"capability 300", DirMsg(TROX_MC_UPDATE, {{5, 1, {Info("X", {Arr("Capabilities", UIntArray({6, 300}))})}}}),
       "(capability <= TROX_DMT_MAX_VALUE) failed with ret=-1"},
      {"state without ServiceState", DirMsg(TROX_MC_UPDATE, {{5, 1, {Filter{2, 1, {U("AcceptingRequests", 1)}, TROX_DT_ELEMENT_LIST, ""}}}}), ""},
      {"capabilities of strings", DirMsg(TROX_MC_UPDATE, {{5, 1, {Info("X", {Arr("Capabilities", "")})}}}), ""},
      {"unknown class", SimpleMsg(TROX_MC_POST, 4, 2), "Xaq Violation: unsupported msgClass (8)", false},
      {"unknown action", DirMsg(TROX_MC_UPDATE, {{5, 7, {}}}), "Unknown map entry action (7)"},
      {"no map", SimpleMsg(TROX_MC_UPDATE, 4, 2), "(decMsg.msgBase.containerType == TROX_DT_MAP) failed with ret=-1", false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    xaqDirectoryCacheDestroy(&c);
    xaqDirectoryCacheInit(&c);
    // Service 1 is put in first and the bad updates name service 5, so an empty cache afterwards
    // shows that services the message did not touch are forgotten too.
    ASSERT_EQ(Write(DirMsg(TROX_MC_REFRESH, {{1, 1, {Info("A")}}})), 0);
    ASSERT_GT(c.encoded.length, 0u);
    // Reset so that a text found below comes from this message.
    err = TroxError{};
    int ret = Write(k.msg);
    if (std::string(k.what) == "capabilities of strings") {
      // A blank array is an empty set, not a failure.
      EXPECT_EQ(ret, 0);
      continue;
    }
    EXPECT_LT(ret, 0);
    // The service map and the encoded refresh must agree: both emptied or both kept.
    EXPECT_EQ(c.services.empty(), k.clears);
    EXPECT_EQ(c.encoded.length == 0, k.clears);
    if (!k.text.empty()) EXPECT_NE(std::string(err.text).find(k.text), std::string::npos) << err.text;
  }
}

TEST_F(Dir, ManyServicesOneUpdateAtATimeGrowPastEarlyLimits) {
  // No refresh comes first: updates alone must be able to build the directory from an empty cache.
  for (uint64_t id = 1; id <= 2000; ++id)
    ASSERT_EQ(Write(DirMsg(TROX_MC_UPDATE, {{id, 1, {Info("svc" + std::to_string(id), {A("Vendor", "v")}), State(1)}}})), 0)
        << id << " " << err.text;
  EXPECT_EQ(c.services.size(), 2000u);
  std::string d = Dump(c);
  size_t n = 0;
  // The step of one past each match keeps find from returning the same place again; the info
  // filter holds one Name per service, so the count equals the number of services.
  for (size_t at = 0; (at = d.find("1:Name:17=svc", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 2000u);
  EXPECT_GT(c.encoded.length, 16u * 100u);
}

TEST_F(Dir, CapBoundsTheRefresh) {
  c.maxRefresh = 4096;
  int ret = 0;
  uint64_t id = 1;
  // The loop ends at the first result that is not 0. With names of 100 bytes, 41 services need
  // 4100 bytes for the names alone, more than the cap of 4096, so the failure is due by then and
  // the bound of 1000 is only a stop.
  for (; id < 1000 && ret == 0; ++id) ret = Write(DirMsg(TROX_MC_UPDATE, {{id, 1, {Info(std::string(100, 'n'))}}}));
  EXPECT_LT(ret, 0);
  // -21 is TROX_RET_NO_ROOM.
  EXPECT_NE(std::string(err.text).find("troxEncodeMsgComplete() failed with ret=-21"), std::string::npos) << err.text;
  // The services that had fitted before the failing update go as well.
  EXPECT_TRUE(c.services.empty());
  EXPECT_EQ(c.encoded.length, 0u);
}

}  // namespace
