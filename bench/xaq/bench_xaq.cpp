// What the multicast caches add per message: one directory update of 10
// services into a cache of 1000 (which re-encodes the whole refresh), and one
// peer login refresh merged into the application's response, each against
// encoding the same message with the codec alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Trox/Impl/XaqDirectoryCache.h"
#include "Trox/Impl/XaqLoginCache.h"
#include "Trox/Impl/tests/xaq_test_util.h"
#include "Trox/Impl/trox.h"

namespace {

using namespace xaq_test;

// An update of count services from first on, each with info and state.
std::string DirUpdate(uint64_t first, uint64_t count, uint64_t state, TroxMsg *out = nullptr,
                      std::string *body = nullptr) {
  // Room for the largest call, the 1000 services that fill the cache. The map is written straight
  // into this string and cut to its real length at the end.
  std::string store(1 << 20, '\0');
  TroxBufferPair buf = P(store);
  TroxEncodeIterator it;
  troxClearEncodeIterator(&it);
  troxSetEncodeIteratorBuffer(&it, &buf);
  TroxMap map{};
  map.keyPrimitiveType = TROX_DT_UINT;
  map.containerType = TROX_DT_FILTER_LIST;
  troxEncodeMapInit(&it, &map, 0, 0);
  // The service number is the map key; first 500 and count 10 give services 500 to 509.
  for (uint64_t id = first; id < first + count; ++id) {
    // Each entry is built from the inside out: the two element lists, then a filter list in a
    // buffer and iterator of its own, then the map entry that carries the finished bytes.
    std::string info = ElementList({A("Name", "SERVICE" + std::to_string(id)), A("Vendor", "vendor"), U("IsSource", 1)});
    std::string st = ElementList({U("ServiceState", state), U("AcceptingRequests", 1)});
    std::string fls(4096, '\0');
    TroxBufferPair fb = P(fls);
    TroxEncodeIterator fi;
    troxClearEncodeIterator(&fi);
    troxSetEncodeIteratorBuffer(&fi, &fb);
    TroxFilterList fl{};
    fl.containerType = TROX_DT_ELEMENT_LIST;
    troxEncodeFilterListInit(&fi, &fl);
    TroxFilterEntry fe{};
    fe.id = 1;
    fe.action = 1;
    fe.encodedData = P(info);
    troxEncodeFilterEntry(&fi, &fe);
    // Only the id and data change; the action set for the first entry carries over to this one.
    fe.id = 2;
    fe.encodedData = P(st);
    troxEncodeFilterEntry(&fi, &fe);
    troxEncodeFilterListComplete(&fi, TROX_TRUE);
    // Cut to the encoded length, or the unused rest of the 4096 bytes would go into the map entry.
    std::string entry = fls.substr(0, troxEncodedLength(&fi));
    TroxMapEntry me{};
    me.action = 1;
    me.encodedData = P(entry);
    troxEncodeMapEntry(&it, &me, &id);
  }
  troxEncodeMapComplete(&it, TROX_TRUE);
  // The message refers to the body's bytes without holding them. A caller that takes the message
  // through out should pass body too, because the next call without one overwrites keep.
  static std::string keep;
  std::string &b = body ? *body : keep;
  b = store.substr(0, troxEncodedLength(&it));
  TroxMsg m;
  troxClearMsg(&m);
  m.msgBase.msgClass = TROX_MC_UPDATE;
  m.msgBase.domainType = 4;
  m.msgBase.streamId = 2;
  m.msgBase.containerType = TROX_DT_MAP;
  m.msgBase.encodedDataBody = P(b);
  if (out) *out = m;
  return Encode(&m);
}

void BM_DirectoryUpdateIntoCache(benchmark::State &state) {
  XaqDirectoryCache dir;
  xaqDirectoryCacheInit(&dir);
  TroxError err{};
  // Fills the cache with services 1 to 1000, all in state 1, before timing starts.
  std::string all = DirUpdate(1, 1000, 1);
  TroxBufferPair b = P(all);
  xaqDirectoryCacheProcessMsg(&dir, &b, &err);
  // Same ten services, differing only in state, so that alternating them keeps changing what the
  // cache holds.
  std::string updates[2] = {DirUpdate(500, 10, 0), DirUpdate(500, 10, 1)};
  int i = 0;
  for (auto _ : state) {
    // i becomes 1 first, so the first update repeats the state of the initial fill; from the
    // second one on, each update flips the state of services 500 to 509.
    TroxBufferPair u = P(updates[i ^= 1]);
    if (xaqDirectoryCacheProcessMsg(&dir, &u, &err) < 0) state.SkipWithError(err.text);
    benchmark::DoNotOptimize(dir.encoded.length);
  }
  xaqDirectoryCacheDestroy(&dir);
}
BENCHMARK(BM_DirectoryUpdateIntoCache);

void BM_DirectoryUpdateCodecOnly(benchmark::State &state) {
  TroxMsg m;
  // Declared here so that the bytes m refers to last through the loop.
  std::string body;
  DirUpdate(500, 10, 0, &m, &body);
  std::string store(1 << 16, '\0');
  // Only the outer message is encoded in the loop, around a map body of ten services made
  // beforehand. The iterator is cleared each time so that every pass writes from the start of
  // store.
  for (auto _ : state) {
    TroxBufferPair buf = P(store);
    TroxEncodeIterator it;
    troxClearEncodeIterator(&it);
    troxSetEncodeIteratorBuffer(&it, &buf);
    benchmark::DoNotOptimize(troxEncodeMsg(&it, &m));
  }
}
BENCHMARK(BM_DirectoryUpdateCodecOnly);

// Shared by both login benchmarks, so the merged refresh and the codec-only one carry the same
// attributes.
std::vector<El> RespAttrib() {
  return {A("ApplicationId", "256"), A("ApplicationName", "app"), A("Position", "10.0.0.1/host"),
          U("SupportWimPost", 1), U("SingleOpen", 1), U("SupportBatchRequests", 1)};
}

void BM_LoginRefreshMerge(benchmark::State &state) {
  XaqLoginCache cache;
  xaqLoginCacheInit(&cache);
  XaqLoginNode n1, n2;
  xaqLoginCacheAddNode(&cache, &n1);
  xaqLoginCacheAddNode(&cache, &n2);
  TroxError err{};
  TroxBufferPair toApp{}, toNodes{};
  std::string rq = LoginRequest(1, {A("ApplicationId", "256"), B("Password", "pw")});
  TroxBufferPair b = P(rq);
  // The application's request goes in first and with no node, as it comes from the application's
  // side; the refreshes below name the node they come from.
  xaqLoginCacheProcessMsg(&cache, nullptr, &b, &toApp, &toNodes, &err);
  std::string ok = LoginRefresh(1, 1, RespAttrib());
  TroxBufferPair o = P(ok);
  // Node 2 answers once and is not touched again, so in the loop only node 1 changes.
  xaqLoginCacheProcessMsg(&cache, &n2, &o, &toApp, nullptr, &err);
  // Node 1 alternates between suspect and ok: the merged data state stays
  // ok, so each refresh is merged and absorbed or re-encoded as it changes.
  std::string refreshes[2] = {LoginRefresh(1, 2, RespAttrib()), LoginRefresh(1, 1, RespAttrib())};
  int i = 0;
  for (auto _ : state) {
    // As i becomes 1 first, the order is ok, suspect, ok and so on.
    TroxBufferPair r = P(refreshes[i ^= 1]);
    // Stored anew on every pass, so each refresh meets the same count whatever the previous call
    // left there.
    cache.outstanding.store(1);  // an answer is awaited: the refresh is encoded
    if (xaqLoginCacheProcessMsg(&cache, &n1, &r, &toApp, nullptr, &err) < 0) state.SkipWithError(err.text);
    benchmark::DoNotOptimize(toApp.length);
  }
  // The cache goes before the nodes that were added to it.
  xaqLoginCacheFree(&cache);
  xaqLoginNodeFree(&n1);
  xaqLoginNodeFree(&n2);
}
BENCHMARK(BM_LoginRefreshMerge);

void BM_LoginRefreshCodecOnly(benchmark::State &state) {
  // Encoded once, outside the loop, and kept in a local because m refers to these bytes on every
  // pass.
  std::string a = ElementList(RespAttrib());
  TroxMsg m;
  troxClearMsg(&m);
  m.msgBase.msgClass = TROX_MC_REFRESH;
  m.msgBase.domainType = 1;
  m.msgBase.streamId = 1;
  m.refreshMsg.flags = TROX_RFMF_HAS_MSG_KEY;
  m.refreshMsg.state.streamState = 1;
  m.refreshMsg.state.dataState = 1;
  m.msgBase.msgKey.flags = TROX_MKF_HAS_NAME | TROX_MKF_HAS_ATTRIB;
  m.msgBase.msgKey.name = P("user");
  m.msgBase.msgKey.attribContainerType = TROX_DT_ELEMENT_LIST;
  m.msgBase.msgKey.encodedAttrib = P(a);
  std::string store(4096, '\0');
  // Writes over the same store each time, so the loop measures the encoding of one message and no
  // allocation of its buffer.
  for (auto _ : state) {
    TroxBufferPair buf = P(store);
    TroxEncodeIterator it;
    troxClearEncodeIterator(&it);
    troxSetEncodeIteratorBuffer(&it, &buf);
    benchmark::DoNotOptimize(troxEncodeMsg(&it, &m));
  }
}
BENCHMARK(BM_LoginRefreshCodecOnly);

}  // namespace

BENCHMARK_MAIN();
