// The login stream of a multicast channel: one request from the application
// normalised and sent to every peer node (and replayed to later ones), and
// the nodes' refreshes and statuses merged into one response. Every entry
// runs under the channel's cache lock.
//
// The application's password lives only in the cached request (its field
// and the encoded request). Both are wiped before their memory is freed or
// reused; no error text or trace carries a value, only the field's name.
#ifndef TROX_TROX_IMPL_XAQLOGINCACHE_H
#define TROX_TROX_IMPL_XAQLOGINCACHE_H

#include <atomic>
#include <cstdint>
#include <vector>

struct TroxError;
#include "codec/troxCodec.h"

struct XaqDirectoryCache;

// A growable byte buffer that wipes what it held before giving memory back.
struct XaqBuf {
  uint32_t capacity = 0;
  uint32_t length = 0;
  char *data = nullptr;
};

// What the cache keeps per peer node.
struct XaqLoginNode {
  uint8_t streamState = 0;
  uint8_t dataState = 0;
  uint8_t code = 0;
  XaqBuf text;
  uint64_t posting = 0;
  uint16_t *flags = nullptr;  // the node's FENL_NODE_* flags, or none
};

struct XaqLoginRequest {
  uint16_t msgFlags = 0;
  uint16_t keyFlags = 0;
  int32_t identifier = 0;
  uint16_t serviceId = 0;
  uint8_t nameType = 0;
  XaqBuf name;
  uint8_t priorityClass = 0;
  uint16_t priorityCount = 0;
  TroxQos qos{};
  TroxQos worstQos{};
  XaqBuf _appName, _appId, _position, _password, _instanceId;
  uint64_t _role = 0;
  uint64_t _allowSuspectData = 1;
  uint64_t _providePermData = 0;
  uint64_t _providePermProfile = 0;
  uint64_t _singleOpen = 0;
  XaqBuf encoded;
};

struct XaqLoginResponse {
  uint16_t msgFlags = 0;
  uint16_t keyFlags = 0;
  int32_t identifier = 0;
  uint16_t serviceId = 0;
  uint8_t nameType = 0;
  XaqBuf name;
  TroxQos qos{};
  XaqBuf groupId;
  XaqBuf _appId, _appName, _position;
  uint64_t _allowSuspectData = 1;
  uint64_t _providePermData = 0;
  uint64_t _providePermProfile = 0;
  uint64_t _singleOpen = 0;
  uint64_t _supportBatch = 0;
  uint64_t _supportOPAR = 0;
  uint64_t _supportPAR = 0;
  uint64_t _supportView = 0;
  uint64_t _supportStandby = 0;
  XaqBuf attrib;   // re-encoded attributes of the last node message
  XaqBuf encoded;  // the message for the application
};

struct XaqLoginCache {
  uint8_t streamState = 0;
  uint8_t dataState = 0;
  uint8_t code = 0;
  uint64_t posting = 0;
  XaqBuf text;
  int32_t loginStreamId = 0;
  uint8_t majorVersion = 14;
  uint8_t minorVersion = 0;
  std::atomic<int32_t> outstanding{0};
  XaqLoginRequest loginReqCache;
  XaqLoginResponse loginResp;
  // The nodes of the channel (not owned) and what a clear also resets.
  std::vector<XaqLoginNode *> nodes;
  XaqDirectoryCache *directory = nullptr;
  uint32_t *transportFlags = nullptr;
  XaqBuf scratch;
};

void xaqLoginCacheInit(XaqLoginCache *cache);
// Frees (and wipes) everything the cache holds.
void xaqLoginCacheFree(XaqLoginCache *cache);
void xaqLoginCacheAddNode(XaqLoginCache *cache, XaqLoginNode *node);
void xaqLoginCacheRemoveNode(XaqLoginCache *cache, XaqLoginNode *node);
void xaqLoginNodeFree(XaqLoginNode *node);

// One login message: from the application (node none, toNodes given) or
// from a node. On return toApp / toNodes hold the message to pass on (length
// 0: nothing); they point into the cache or into msg and stay valid until
// the next call. 0, or negative with error set.
int32_t xaqLoginCacheProcessMsg(XaqLoginCache *cache, XaqLoginNode *node, const TroxBufferPair *msg,
                                TroxBufferPair *toApp, TroxBufferPair *toNodes, TroxError *error);
// After nodes went away: true when the merged state or posting changed.
bool xaqLoginCacheRecompute(XaqLoginCache *cache);
// A new unsolicited merged refresh (length 0 when no response was encoded yet).
int32_t xaqLoginCacheRegenerate(XaqLoginCache *cache, TroxBufferPair *out, TroxError *error);
// On a login close: back to the initial values, merged stream state closed.
void xaqLoginCacheClear(XaqLoginCache *cache);

// Buffer helpers shared with the directory cache.
bool xaqBufReserve(XaqBuf *b, uint32_t capacity);  // keeps the contents
bool xaqBufSet(XaqBuf *b, const char *data, uint32_t length);
void xaqBufWipe(XaqBuf *b);  // zero the bytes, length 0
void xaqBufFree(XaqBuf *b);  // wipe and free

#endif
