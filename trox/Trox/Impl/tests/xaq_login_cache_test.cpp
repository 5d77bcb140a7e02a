// The multicast login cache on hand-made login messages: the request the
// nodes get, the merged response the application gets, closes, regeneration
// and where the password may be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Trox/Impl/XaqDirectoryCache.h"
#include "Trox/Impl/XaqLoginCache.h"
#include "Trox/Impl/tests/xaq_test_util.h"
#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxFENLTransportImpl.h"
#include "transport_utils/kytAlloc.h"

namespace {

using namespace xaq_test;

// One cache with two nodes and a directory, all linked by address. App and Node feed it from
// either side and leave the results in toApp and toNodes, which keep their last value until a
// later call changes them.
struct Fixture : ::testing::Test {
  XaqLoginCache cache;
  XaqDirectoryCache dir;
  // Any value other than 0 would do: the application's close must set it to 0 through the pointer
  // given to the cache.
  uint32_t transportFlags = 7;
  XaqLoginNode n1, n2;
  uint16_t f1 = 0, f2 = 0;
  TroxError err{};
  TroxBufferPair toApp{}, toNodes{};

  void SetUp() override {
    xaqLoginCacheInit(&cache);
    xaqDirectoryCacheInit(&dir);
    cache.directory = &dir;
    cache.transportFlags = &transportFlags;
    // The cache reports a node's state through this pointer, so the tests read f1 and f2 directly.
    n1.flags = &f1;
    n2.flags = &f2;
    xaqLoginCacheAddNode(&cache, &n1);
    xaqLoginCacheAddNode(&cache, &n2);
  }
  void TearDown() override {
    // The cache is freed before the directory and the nodes, because it was given their addresses.
    xaqLoginCacheFree(&cache);
    xaqDirectoryCacheDestroy(&dir);
    xaqLoginNodeFree(&n1);
    xaqLoginNodeFree(&n2);
  }
  // A null node marks the message as coming from the application; this direction has outputs for
  // both sides.
  int App(const Bytes &m) {
    TroxBufferPair b = P(m);
    return xaqLoginCacheProcessMsg(&cache, nullptr, &b, &toApp, &toNodes, &err);
  }
  // There is no output towards the nodes here, so the fixture's toNodes still holds what the last
  // App call left.
  int Node(XaqLoginNode *n, const Bytes &m) {
    TroxBufferPair b = P(m);
    return xaqLoginCacheProcessMsg(&cache, n, &b, &toApp, nullptr, &err);
  }
};

// The attribute list of an encoded message as text.
std::string AttribOf(const TroxBufferPair &m, Decoded *d) {
  // The caller's Decoded keeps the copied bytes, so the fields of d->msg can still be read after
  // this returns.
  Decode(m, d);
  if (d->ret < 0) return "<bad msg>";
  return Walk(d->msg.msgBase.msgKey.encodedAttrib);
}

TEST_F(Fixture, RequestIsNormalisedForTheNodes) {
  struct Case {
    std::vector<El> attrib;
    // The number after each colon is the element's type: 4 for U, 17 for A and 16 for B. The whole
    // text is compared, so the order of the elements counts too.
    std::string nodes;
  } cases[] = {
      {{U("SingleOpen", 1), U("AllowSuspectData", 0)},
       "SingleOpen:4=0;AllowSuspectData:4=1;ProvidePermissionProfile:4=0;"
       "ProvidePermissionExpressions:4=0;"},
      // Known buffers keep their place and type; Role is re-encoded; the
      // flags the channel decides are dropped; unknown and repeated pass on.
      {{A("ApplicationId", "256"), U("Role", 1), U("DownloadConnectionConfig", 1), U("Other", 9),
        A("ApplicationId", "257")},
       "ApplicationId:17=256;Role:4=1;Other:4=9;ApplicationId:17=257;SingleOpen:4=0;"
       "AllowSuspectData:4=1;ProvidePermissionProfile:4=0;ProvidePermissionExpressions:4=0;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nodes);
    // Without this the second case would also carry values cached from the first, as the next test
    // shows.
    xaqLoginCacheClear(&cache);
    ASSERT_EQ(App(LoginRequest(1, c.attrib)), 0) << err.text;
    Decoded d;
    EXPECT_EQ(AttribOf(toNodes, &d), c.nodes);
    EXPECT_EQ(d.msg.msgBase.msgClass, TROX_MC_REQUEST);
    EXPECT_EQ(d.msg.msgBase.domainType, 1);
    // A request produces output for the nodes only.
    EXPECT_EQ(toApp.length, 0u);
  }
}

TEST_F(Fixture, SecondRequestCarriesCachedValuesAsBuffers) {
  ASSERT_EQ(App(LoginRequest(1, {A("ApplicationId", "256"), A("Position", "1.2.3.4/h"),
                                 B("Password", "pw"), U("Role", 1)})),
            0);
  // This request names only ApplicationName; everything else the nodes get must come from the
  // first one.
  ASSERT_EQ(App(LoginRequest(1, {A("ApplicationName", "app")}, 0x20)), 0) << err.text;
  Decoded d;
  // The new element comes first with the type it was sent with. Position and ApplicationId were
  // sent as type 17 and return from the cache as type 16, while Role is written again as a number.
  EXPECT_EQ(AttribOf(toNodes, &d),
            "ApplicationName:17=app;Role:4=1;Password:16=pw;Position:16=1.2.3.4/h;"
            "ApplicationId:16=256;SingleOpen:4=0;AllowSuspectData:4=1;"
            "ProvidePermissionProfile:4=0;ProvidePermissionExpressions:4=0;");
  EXPECT_EQ(d.msg.requestMsg.flags & 0x20, 0x20);
  EXPECT_EQ(d.msg.msgBase.msgKey.flags & TROX_MKF_HAS_ATTRIB, TROX_MKF_HAS_ATTRIB);
  // The decoded name is a pointer and a length with no closing zero, so the string is built from
  // both.
  EXPECT_EQ(std::string(d.msg.msgBase.msgKey.name.data, d.msg.msgBase.msgKey.name.length), "user");
  // Only the first request (without 0x20) waits for an answer.
  EXPECT_EQ(cache.outstanding.load(), 1);
}

TEST_F(Fixture, EqualRefreshesOfTwoNodesGiveOneRefresh) {
  ASSERT_EQ(App(LoginRequest(5, {A("ApplicationId", "256")})), 0);
  // SupportViewRequests is given twice on purpose, and SingleOpen as 1, which the merged refresh
  // must not repeat.
  auto attrib = std::vector<El>{A("ApplicationId", "256"), U("SupportWimPost", 1), U("SingleOpen", 1),
                                U("SupportViewRequests", 1), U("SupportViewRequests", 1)};
  ASSERT_EQ(Node(&n1, LoginRefresh(1, 1, attrib)), 0) << err.text;
  Decoded d;
  ASSERT_GT(toApp.length, 0u);
  // SupportViewRequests appears twice: the repeated element is passed on as 1 near the front, and
  // the merged value 0 stands among the flags the cache writes. SingleOpen arrives as 1 and leaves
  // as 0.
  EXPECT_EQ(AttribOf(toApp, &d),
            "ApplicationId:17=256;SupportViewRequests:4=1;SupportWimPost:4=1;AllowSuspectData:4=1;"
            "SingleOpen:4=0;ProvidePermissionExpressions:4=0;ProvidePermissionProfile:4=0;"
            "SupportBatchRequests:4=0;SupportOptimizedPauseResume:4=0;SupportPauseResume:4=0;"
            "SupportViewRequests:4=0;SupportStandby:4=0;");
  // The node answers on stream 1, but the application asked on stream 5 and must get the answer
  // there.
  EXPECT_EQ(d.msg.msgBase.streamId, 5);
  // This refresh answers a waiting request and has 0x20 set; the regenerated one in a later test
  // answers nobody and has it clear.
  EXPECT_EQ(d.msg.refreshMsg.flags & 0x20, 0x20);
  EXPECT_EQ(d.msg.refreshMsg.state.streamState, 1);
  EXPECT_EQ(d.msg.refreshMsg.state.dataState, 1);
  EXPECT_EQ(f1 & FENL_NODE_LOGGED_IN, FENL_NODE_LOGGED_IN);
  // The first node's refresh is enough to settle the request; the second node need not have
  // answered.
  EXPECT_EQ(cache.outstanding.load(), 0);

  // The second node's refresh changes nothing but the repeated element.
  auto plain = std::vector<El>{A("ApplicationId", "256"), U("SupportWimPost", 1)};
  ASSERT_EQ(Node(&n2, LoginRefresh(1, 1, plain)), 0) << err.text;
  // toApp still held the first refresh before this call, so length 0 shows that the call emptied
  // it.
  EXPECT_EQ(toApp.length, 0u);
  EXPECT_EQ(cache.posting, 1u);
}

TEST_F(Fixture, ClosedNodeWhileAnotherIsOpenClosesAndClears) {
  ASSERT_EQ(App(LoginRequest(1, {B("Password", "secret")})), 0);
  ASSERT_EQ(Node(&n1, LoginRefresh(1, 1, {})), 0);
  // Stream state 4 from one node closes the merged login although n1 is still open, and its text
  // is handed on to the application.
  ASSERT_EQ(Node(&n2, LoginRefresh(4, 2, {}, TROX_RFMF_HAS_MSG_KEY, "denied")), 0) << err.text;
  Decoded d;
  Decode(toApp, &d);
  ASSERT_EQ(d.ret, 0);
  EXPECT_EQ(d.msg.refreshMsg.state.streamState, 4);
  EXPECT_EQ(std::string(d.msg.refreshMsg.state.text.data, d.msg.refreshMsg.state.text.length), "denied");
  EXPECT_EQ(f2 & FENL_NODE_INACTIVE, FENL_NODE_INACTIVE);
  // The close also drops the cached request, so neither it nor the password can go into a later
  // one.
  EXPECT_EQ(cache.loginReqCache.encoded.length, 0u);
  EXPECT_EQ(cache.loginReqCache._password.length, 0u);
  EXPECT_EQ(cache.streamState, 4);
  // Closed stays closed: a later open refresh is passed on as closed.
  ASSERT_EQ(Node(&n1, LoginRefresh(1, 1, {A("ApplicationId", "9")})), 0);
  Decode(toApp, &d);
  EXPECT_EQ(d.msg.refreshMsg.state.streamState, 4);
}

TEST_F(Fixture, RegeneratedAfterANodeLeaves) {
  TroxBufferPair out{};
  // With no messages seen, regenerating succeeds and leaves the output empty; a caller has to look
  // at the length, not only at the result.
  ASSERT_EQ(xaqLoginCacheRegenerate(&cache, &out, &err), 0);
  EXPECT_EQ(out.length, 0u);  // nothing encoded yet
  ASSERT_EQ(App(LoginRequest(1, {A("ApplicationId", "256")})), 0);
  ASSERT_EQ(Node(&n1, LoginRefresh(1, 1, {U("SupportWimPost", 1)})), 0);
  ASSERT_EQ(Node(&n2, LoginRefresh(1, 2, {})), 0);
  // Both nodes are still there, so there is nothing to merge again; the answer turns true once n1
  // has been removed.
  EXPECT_FALSE(xaqLoginCacheRecompute(&cache));
  // n1 is the only node that reported SupportWimPost 1 and data state 1, so both must disappear
  // from the merged result.
  xaqLoginCacheRemoveNode(&cache, &n1);
  ASSERT_TRUE(xaqLoginCacheRecompute(&cache));
  ASSERT_EQ(xaqLoginCacheRegenerate(&cache, &out, &err), 0) << err.text;
  Decoded d;
  EXPECT_EQ(AttribOf(out, &d),
            "SupportWimPost:4=0;AllowSuspectData:4=1;SingleOpen:4=0;ProvidePermissionExpressions:4=0;"
            "ProvidePermissionProfile:4=0;SupportBatchRequests:4=0;SupportOptimizedPauseResume:4=0;"
            "SupportPauseResume:4=0;SupportViewRequests:4=0;SupportStandby:4=0;");
  EXPECT_EQ(d.msg.refreshMsg.state.streamState, 1);
  // Now n2's own data state, 2, with nothing left to outweigh it.
  EXPECT_EQ(d.msg.refreshMsg.state.dataState, 2);
  EXPECT_EQ(d.msg.refreshMsg.flags & 0x20, 0);
}

TEST_F(Fixture, ApplicationCloseClearsTheDirectoryToo) {
  ASSERT_EQ(App(LoginRequest(1, {B("Password", "pw")})), 0);
  // Placeholder bytes, not a real message: only their removal is checked.
  xaqBufSet(&dir.encoded, "xx", 2);
  dir.services[3].reset(new XaqDirService);
  Bytes close = SimpleMsg(TROX_MC_CLOSE, 1, 1);
  ASSERT_EQ(App(close), 0);
  EXPECT_EQ(std::string(toNodes.data, toNodes.length), close);  // passed on unchanged
  EXPECT_EQ(dir.encoded.length, 0u);
  EXPECT_TRUE(dir.services.empty());
  // Was 7 at the start of the test.
  EXPECT_EQ(transportFlags, 0u);
  EXPECT_EQ(cache.streamState, 4);
  EXPECT_EQ(cache.loginReqCache.encoded.length, 0u);
}

TEST_F(Fixture, NodeStatusGivesAMergedStatus) {
  ASSERT_EQ(App(LoginRequest(3, {A("ApplicationId", "256")})), 0);
  ASSERT_EQ(Node(&n1, LoginRefresh(1, 1, {})), 0);
  // The first request was settled by n1's refresh. This second one, again without 0x20, gives the
  // status below something to answer.
  ASSERT_EQ(App(LoginRequest(3, {})), 0);  // waits for an answer again
  TroxMsg m;
  troxClearMsg(&m);
  m.msgBase.msgClass = TROX_MC_STATUS;
  m.msgBase.domainType = 1;
  m.msgBase.streamId = 1;
  m.statusMsg.flags = TROX_STMF_HAS_STATE;
  // Deliberately worse than what n1 reported, to show that one node's status does not decide the
  // merged state.
  m.statusMsg.state.streamState = 3;
  m.statusMsg.state.dataState = 2;
  m.statusMsg.state.code = 9;
  ASSERT_EQ(Node(&n2, Encode(&m)), 0) << err.text;
  Decoded d;
  Decode(toApp, &d);
  ASSERT_EQ(d.ret, 0);
  EXPECT_EQ(d.msg.msgBase.msgClass, TROX_MC_STATUS);
  // The status came in on stream 1 and goes out on stream 3, the application's own.
  EXPECT_EQ(d.msg.msgBase.streamId, 3);
  // The other node is still open and ok: the merged stream stays open.
  EXPECT_EQ(d.msg.statusMsg.state.streamState, 1);
  EXPECT_EQ(d.msg.statusMsg.state.dataState, 1);
  EXPECT_EQ(f2 & FENL_NODE_INACTIVE, 0);  // a status never makes a node inactive
  // A status settles a waiting request just as a refresh does.
  EXPECT_EQ(cache.outstanding.load(), 0);
}

TEST_F(Fixture, MessagesThatPassThrough) {
  // A node's request and an application's refresh or status pass unchanged.
  Bytes rq = LoginRequest(1, {});
  ASSERT_EQ(Node(&n1, rq), 0);
  // Compared byte for byte, so a message that was decoded and encoded again with any difference
  // would fail.
  EXPECT_EQ(std::string(toApp.data, toApp.length), rq);
  Bytes rf = LoginRefresh(1, 1, {});
  ASSERT_EQ(App(rf), 0);
  EXPECT_EQ(std::string(toNodes.data, toNodes.length), rf);
}

TEST_F(Fixture, CodecFailuresNameTheCheck) {
  struct Case {
    bool fromNode;
    // Built with an explicit length, because a leading zero byte would end a plain C string at
    // once.
    Bytes msg;
    std::string text;
  } cases[] = {
      {false, Bytes("\x00\x03", 2), "(ret = troxDecodeMsg(&decIter, &decMsg)) >= TROX_RET_SUCCESS) failed with ret="},
      {true, Bytes("\x00", 1), "(ret = troxDecodeMsg(&decIter, &decMsg)) >= TROX_RET_SUCCESS) failed with ret="},
  };
  for (const Case &c : cases) {
    err = TroxError{};
    int ret = c.fromNode ? Node(&n1, c.msg) : App(c.msg);
    EXPECT_LT(ret, 0);
    // The returned value and the one in the error record must be the same.
    EXPECT_EQ(err.errorId, ret);
    EXPECT_NE(std::string(err.text).find(c.text), std::string::npos) << err.text;
    EXPECT_EQ(err.text[0], '<');
  }
  // A Role that is not a number fails with the decoder's text.
  Bytes bad;
  {
    // Made as opaque so that ElementList copies the 20 bytes as they are; the U helper would
    // encode a proper number.
    El role{"Role", TROX_DT_OPAQUE, 0, std::string(20, 'x')};
    TroxMsg m;
    troxClearMsg(&m);
    Bytes a = ElementList({role});
    // Retag the entry as unsigned with a 20-byte value.
    size_t at = a.find("Role") + 4;
    // In the encoded entry the type byte directly follows the name, so it lies 4 bytes after the
    // start of "Role".
    a[at] = char(TROX_DT_UINT);
    m.msgBase.msgClass = TROX_MC_REQUEST;
    m.msgBase.domainType = 1;
    m.msgBase.msgKey.flags = TROX_MKF_HAS_ATTRIB;
    m.msgBase.msgKey.attribContainerType = TROX_DT_ELEMENT_LIST;
    m.msgBase.msgKey.encodedAttrib = P(a);
    // Encoded inside the block, while the element list that the message points to still exists.
    bad = Encode(&m);
  }
  EXPECT_LT(App(bad), 0);
  EXPECT_NE(std::string(err.text).find("troxDecodeUInt() failed with ret="), std::string::npos)
      << err.text;
}

// Blocks handed back to the allocation pair must not hold the password.
const char kSecret[] = "Zq7-secret-Zq7";
bool gSecretFreed = false;

// Puts 8 bytes in front of each block and stores the size there, since a free function gets only
// the pointer. A request for 100 bytes allocates 108 and returns the address 8 bytes in.
void *trackMalloc(uint32_t size) {
  char *p = static_cast<char *>(kytDefaultMalloc(size + 8));
  if (!p) return nullptr;
  memcpy(p, &size, 4);
  return p + 8;
}
// Steps back to the stored size and searches the whole block, used or not. It looks for "secret",
// the middle of kSecret, so a block that was only partly wiped at its ends is noticed too.
void scanFree(void *ptr) {
  if (!ptr) return;
  char *p = static_cast<char *>(ptr) - 8;
  uint32_t size;
  memcpy(&size, p, 4);
  std::string block(static_cast<char *>(ptr), size);
  if (block.find("secret") != std::string::npos) gSecretFreed = true;
  // The allocation began at the header, so p must be freed and not ptr.
  kytDefaultFree(p);
}

TEST(XaqLoginPassword, OnlyInTheRequestAndNeverInAFreedBlock) {
  // Must come before the cache is set up: scanFree reads a header that only blocks from
  // trackMalloc have.
  kytSetAllocFuncs(trackMalloc, scanFree);
  gSecretFreed = false;
  {
    // The inner block ends the life of the cache and the node before the default functions return,
    // so their blocks are released through scanFree.
    XaqLoginCache cache;
    xaqLoginCacheInit(&cache);
    XaqLoginNode n;
    xaqLoginCacheAddNode(&cache, &n);
    TroxError err{};
    TroxBufferPair toApp{}, toNodes{};
    Bytes rq = LoginRequest(1, {B("Password", kSecret), A("ApplicationId", "256")});
    TroxBufferPair b = P(rq);
    ASSERT_EQ(xaqLoginCacheProcessMsg(&cache, nullptr, &b, &toApp, &toNodes, &err), 0);
    EXPECT_NE(std::string(toNodes.data, toNodes.length).find(kSecret), std::string::npos);
    // A larger second request regrows the buffers; the old ones are wiped.
    Bytes rq2 = LoginRequest(1, {A("ApplicationName", std::string(3000, 'a'))});
    b = P(rq2);
    ASSERT_EQ(xaqLoginCacheProcessMsg(&cache, nullptr, &b, &toApp, &toNodes, &err), 0);
    // The second request had no password of its own, so this one was added from the cache.
    EXPECT_NE(std::string(toNodes.data, toNodes.length).find(kSecret), std::string::npos);
    Bytes rf = LoginRefresh(1, 1, {A("ApplicationId", "256")});
    b = P(rf);
    ASSERT_EQ(xaqLoginCacheProcessMsg(&cache, &n, &b, &toApp, nullptr, &err), 0);
    // The application's copy of the login must not show the password, and neither may the error
    // text.
    EXPECT_EQ(std::string(toApp.data, toApp.length).find(kSecret), std::string::npos);
    EXPECT_EQ(std::string(err.text).find(kSecret), std::string::npos);
    Bytes close = SimpleMsg(TROX_MC_CLOSE, 1, 1);
    b = P(close);
    ASSERT_EQ(xaqLoginCacheProcessMsg(&cache, nullptr, &b, &toApp, &toNodes, &err), 0);
    xaqLoginCacheFree(&cache);
    xaqLoginNodeFree(&n);
  }
  // Only after everything has been freed: the default free would be handed an address 8 bytes into
  // the allocation.
  kytResetAllocFuncs();
  EXPECT_FALSE(gSecretFreed);
}

}  // namespace
