// The source directory of a multicast channel: every service the
// application announced, kept so that one complete refresh can be sent to
// each peer node once its login is open. Used under the channel's cache lock.
#ifndef TROX_TROX_IMPL_XAQDIRECTORYCACHE_H
#define TROX_TROX_IMPL_XAQDIRECTORYCACHE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Trox/Impl/XaqLoginCache.h"
struct TroxError;
#include "codec/troxCodec.h"

// The largest encoded refresh the cache builds; a directory that needs more
// fails the write and is forgotten.
#define XAQ_DIRECTORY_MAX_REFRESH (64u * 1024u * 1024u)

struct XaqOtherElement {
  std::string name;
  uint8_t dataType = 0;
  std::string value;  // the encoded value
};

struct XaqDirLink {
  uint64_t flags = 0;  // 0x1 Type, 0x2 LinkCode, 0x4 Text
  std::string name;
  uint64_t type = 0, linkState = 0, linkCode = 0;
  std::string text;
  std::vector<XaqOtherElement> others;
};

struct XaqDirService {
  uint32_t filterFlags = 0;  // 0x01 info, 0x02 state, 0x08 load, 0x20 links
  uint64_t serviceId = 0;
  // info
  uint32_t infoFlags = 0;
  std::string serviceName, vendor, itemList;
  uint64_t isSource = 0;
  uint8_t capabilities[32] = {};
  std::vector<std::string> dictionariesProvided, dictionariesUsed;
  std::vector<TroxQos> qualitiesOfService;
  uint64_t supportsQosRange = 0, supportsOutOfBandSnapshots = 0, acceptingConsumerStatus = 0;
  std::vector<XaqOtherElement> infoOthers;
  // state
  uint8_t stateFlags = 0;  // 0x1 AcceptingRequests, 0x2 Status
  uint64_t serviceState = 0, acceptingRequests = 0;
  uint8_t statusStream = 0, statusData = 0, statusCode = 0;
  std::string statusText;
  std::vector<XaqOtherElement> stateOthers;
  // load
  uint8_t loadFlags = 0;  // 0x1 OpenLimit, 0x2 OpenWindow, 0x4 LoadFactor
  uint64_t openLimit = 0, openWindow = 0, loadFactor = 0;
  std::vector<XaqOtherElement> loadOthers;
  // links, in the order first seen
  std::vector<XaqDirLink> links;
};

struct XaqDirectoryCache {
  int32_t streamId = 0;
  uint8_t majorVersion = 14;
  uint8_t minorVersion = 0;
  uint32_t filterMask = 0;
  std::string permData;
  TroxQos qos{};
  uint32_t seqNum = 0;
  uint32_t flags = 0;  // 0x1 permission data, 0x2 sequence number, 0x4 quality of service
  uint8_t streamState = 1, dataState = 1, code = 0;
  std::string text;
  XaqBuf encoded;  // the complete refresh; length 0 when there is none
  uint32_t maxRefresh = XAQ_DIRECTORY_MAX_REFRESH;  // settable by tests
  // Services by id; iteration order is the order of the refresh.
  std::map<uint64_t, std::unique_ptr<XaqDirService>> services;
};

void xaqDirectoryCacheInit(XaqDirectoryCache *cache);
// Forgets every service, the permission data and the encoded refresh.
void xaqDirectoryCacheClear(XaqDirectoryCache *cache);
void xaqDirectoryCacheDestroy(XaqDirectoryCache *cache);
// One directory message written by the application: 0, or negative with
// error set (the cache is then cleared).
int32_t xaqDirectoryCacheProcessMsg(XaqDirectoryCache *cache, const TroxBufferPair *msg,
                                    TroxError *error);

#endif
