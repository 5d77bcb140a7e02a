// The multicast login cache: normalised request for the nodes, merged
// response for the application.
#include "Trox/Impl/XaqLoginCache.h"
#include "Trox/Impl/XaqDirectoryCache.h"
// After the codec: the transport API defines two of its codes as macros.
#include "Trox/Impl/trox.h"

#include <cstdio>
#include <cstring>

#include "transport_utils/kytAlloc.h"

namespace {

// The writes go through a volatile pointer so the compiler can't drop them as dead stores when the
// memory is freed straight afterwards.
void wipeBytes(void *p, size_t n) {
  volatile char *v = static_cast<volatile char *>(p);
  while (n--) *v++ = 0;
}

// The text holds the line number, the failing expression and the return code, but no field values.
// The line is passed in so that it names the failing call and not this helper. A null error is
// accepted and skips the report.
void setError(TroxError *error, int line, const char *check, int ret) {
  if (!error) return;
  error->channel = nullptr;
  error->errorId = ret;
  error->sysError = 0;
  snprintf(error->text, sizeof error->text, "<%s:%d> (%s) failed with ret=%d", __FILE__, line, check,
           ret);
}
void setDecodeError(TroxError *error, int line, const char *what, int ret) {
  if (!error) return;
  error->channel = nullptr;
  error->errorId = ret;
  error->sysError = 0;
  snprintf(error->text, sizeof error->text, "<%s:%d> %s() failed with ret=%d.\n", __FILE__, line,
           what, ret);
}

// Expands to an early return, so the enclosing function needs a local ret, an error pointer in
// scope and an integer return type. Only codes below TROX_RET_SUCCESS count as failure; positive
// codes fall through and stay in ret. The do/while wrapper lets the macro stand as one statement
// after an if.
#define XAQ_CHECK_TEXT(call, text)           \
  do {                                       \
    if ((ret = (call)) < TROX_RET_SUCCESS) { \
      setError(error, __LINE__, text, ret);  \
      return ret;                            \
    }                                        \
  } while (0)
#define XAQ_CHECK(call) XAQ_CHECK_TEXT(call, "(ret = " #call ") >= TROX_RET_SUCCESS")

// Names in a message carry a length and no terminator, so the length has to match before the bytes
// are compared. The match is exact, including case.
bool nameIs(const TroxBufferPair &n, const char *s) {
  size_t l = strlen(s);
  return n.length == l && memcmp(n.data, s, l) == 0;
}

// Returns a view, not a copy: it goes stale once the buffer is reserved, set, wiped or freed
// again.
TroxBufferPair pairOf(const XaqBuf &b) { return {b.length, b.data}; }

// The entry points at the name itself, so the name must outlive the encoding; the callers pass
// string literals. The const_cast is there only because the pair type holds a plain char pointer.
TroxElementEntry entryNamed(const char *name, uint8_t type) {
  TroxElementEntry e{};
  e.name = {uint32_t(strlen(name)), const_cast<char *>(name)};
  e.dataType = type;
  return e;
}

}  // namespace

// Grows by allocating anew and copying, which leaves the buffer untouched if the allocation fails.
// It never shrinks, and the length is unchanged either way.
bool xaqBufReserve(XaqBuf *b, uint32_t capacity) {
  if (b->capacity >= capacity) return true;
  char *p = static_cast<char *>(kytMalloc(capacity));
  if (!p) return false;
  if (b->length) memcpy(p, b->data, b->length);
  if (b->data) {
    // The wipe covers the whole capacity and not just length, because the encoders write into the
    // buffer before length is set, and the scratch buffer's length stays 0 throughout.
    wipeBytes(b->data, b->capacity);
    kytFree(b->data);
  }
  b->data = p;
  b->capacity = capacity;
  return true;
}

// Reuses the allocation when it is large enough: a 16-byte buffer given 5 bytes keeps capacity 16,
// while one given 20 is freed and allocated at exactly 20. In the second case the old value is
// gone before the allocation is tried, so a false return leaves the buffer empty.
bool xaqBufSet(XaqBuf *b, const char *data, uint32_t length) {
  if (b->capacity < length) {
    xaqBufFree(b);
    if (!xaqBufReserve(b, length ? length : 1)) return false;
  } else if (b->data) {
    wipeBytes(b->data, b->length);
  }
  // The length test keeps a null data pointer away from memmove when an empty value is set.
  if (length) memmove(b->data, data, length);
  b->length = length;
  return true;
}

// Keeps the allocation for the next use, unlike xaqBufFree. Views taken earlier still point at
// valid memory, but at zeroes.
void xaqBufWipe(XaqBuf *b) {
  if (b->data) wipeBytes(b->data, b->capacity);
  b->length = 0;
}

void xaqBufFree(XaqBuf *b) {
  if (b->data) {
    wipeBytes(b->data, b->capacity);
    kytFree(b->data);
  }
  // Going back to the empty state makes a second free harmless and lets the buffer be reserved or
  // set again.
  b->data = nullptr;
  b->capacity = b->length = 0;
}

namespace {

// Releases only the buffers; flags, numbers and QoS keep their values. A new XaqBuf member of the
// request has to be added to this list, or neither a clear nor the final free will release it.
void freeRequest(XaqLoginRequest *r) {
  for (XaqBuf *b : {&r->name, &r->_appName, &r->_appId, &r->_position, &r->_password,
                    &r->_instanceId, &r->encoded})
    xaqBufFree(b);
}
// The buffers must be freed before the default value is assigned, since the assignment overwrites
// their data pointers and would leak the memory.
void clearRequest(XaqLoginRequest *r) {
  freeRequest(r);
  *r = XaqLoginRequest();
}
// As with the request, each XaqBuf member of the response must be in this list to be wiped and
// released.
void freeResponse(XaqLoginResponse *r) {
  for (XaqBuf *b : {&r->name, &r->groupId, &r->_appId, &r->_appName, &r->_position, &r->attrib,
                    &r->encoded})
    xaqBufFree(b);
}
void clearResponse(XaqLoginResponse *r) {
  freeResponse(r);
  *r = XaqLoginResponse();
}

}  // namespace

// Sets only the scalar state. The buffers, the node list and the two cached messages rely on their
// member initialisers, so calling this on a used cache does not empty it.
void xaqLoginCacheInit(XaqLoginCache *cache) {
  cache->streamState = cache->dataState = cache->code = 0;
  cache->posting = 0;
  cache->loginStreamId = 0;
  cache->majorVersion = 14;
  cache->minorVersion = 0;
  cache->outstanding.store(0);
}

// The nodes belong to the caller and are not touched; their text buffers are released through
// xaqLoginNodeFree.
void xaqLoginCacheFree(XaqLoginCache *cache) {
  freeRequest(&cache->loginReqCache);
  freeResponse(&cache->loginResp);
  xaqBufFree(&cache->text);
  xaqBufFree(&cache->scratch);
}

// Stores the pointer without checking for duplicates, so the node must stay alive until it is
// removed. List order matters: mergePosting takes the first node with a non-zero value.
void xaqLoginCacheAddNode(XaqLoginCache *cache, XaqLoginNode *node) { cache->nodes.push_back(node); }

// Removes the first match and does nothing if the node is unknown. The merged state still reflects
// the removed node until xaqLoginCacheRecompute is called.
void xaqLoginCacheRemoveNode(XaqLoginCache *cache, XaqLoginNode *node) {
  for (size_t i = 0; i < cache->nodes.size(); ++i)
    if (cache->nodes[i] == node) {
      cache->nodes.erase(cache->nodes.begin() + long(i));
      return;
    }
}

// Frees the text only; the node structure stays with its owner.
void xaqLoginNodeFree(XaqLoginNode *node) { xaqBufFree(&node->text); }



// Frees both encoded messages, so views handed out earlier become invalid; fromNode sets its
// result aside before calling this. The node list and loginStreamId are kept. With the stream
// state closed, mergeNodeState and xaqLoginCacheRecompute return false without merging.
void xaqLoginCacheClear(XaqLoginCache *cache) {
  clearRequest(&cache->loginReqCache);
  clearResponse(&cache->loginResp);
  if (cache->directory) xaqDirectoryCacheClear(cache->directory);
  if (cache->transportFlags) *cache->transportFlags = 0;
  cache->posting = 0;
  cache->streamState = TROX_STREAM_CLOSED;
  cache->dataState = 0;
  cache->code = 0;
  xaqBufWipe(&cache->text);
}

namespace {

// Encodes msg into b, growing it to at least twice the estimate and then
// doubling until the message fits.
int encodeInto(XaqLoginCache *cache, XaqBuf *b, TroxMsg *msg, int line, const char *check,
               TroxError *error) {
  // The estimate is only a starting point. An estimate of 20 gives 40, which is raised to 64; if
  // the message does not fit in a 64-byte buffer, the next tries use 128, 256 and so on.
  uint32_t want = troxEstimateMsgEncodedSize(msg, 4095) * 2;
  if (want < 64) want = 64;
  for (;;) {
    if (b->capacity < want) {
      // Setting the length to 0 first keeps xaqBufReserve from copying the old message into the
      // new block.
      xaqBufWipe(b);
      if (!xaqBufReserve(b, want)) {
        setError(error, line, check, TROX_RET_FAILURE);
        return TROX_RET_FAILURE;
      }
    }
    TroxBufferPair out = {b->capacity, b->data};
    // The iterator is rebuilt for each attempt, because the previous one points at the old buffer
    // and has advanced through part of the message.
    TroxEncodeIterator it;
    troxClearEncodeIterator(&it);
    it.majorVersion = cache->majorVersion;
    it.minorVersion = cache->minorVersion;
    troxSetEncodeIteratorBuffer(&it, &out);
    int ret = troxEncodeMsg(&it, msg);
    // Doubling stops once the capacity reaches 2^30, so the doubled size stays below 2^31 and
    // can't overflow the 32-bit want. Beyond that, lack of room is reported like other encode
    // errors.
    if (ret == TROX_RET_NO_ROOM && b->capacity < (1u << 30)) {
      want = b->capacity * 2;
      continue;
    }
    if (ret < TROX_RET_SUCCESS) {
      // A failed encode leaves partial bytes behind; length 0 keeps them from being taken for a
      // message.
      b->length = 0;
      setError(error, line, check, ret);
      return ret;
    }
    b->length = troxEncodedLength(&it);
    return ret;
  }
}

// An element list encoder over the cache's scratch buffer.
struct AttribWriter {
  XaqBuf *buf;
  TroxBufferPair out{};
  TroxEncodeIterator it{};
  // Reserves the full size up front, since nothing grows the buffer while entries are being
  // written. The caller's size must cover the whole list. The buffer's length stays 0; the encoded
  // size comes from the iterator once the list is complete.
  bool begin(uint32_t size) {
    xaqBufWipe(buf);
    if (!xaqBufReserve(buf, size)) return false;
    out = {buf->capacity, buf->data};
    troxClearEncodeIterator(&it);
    troxSetEncodeIteratorBuffer(&it, &out);
    TroxElementList list{};
    list.flags = TROX_ELF_HAS_STANDARD_DATA;
    return troxEncodeElementListInit(&it, &list, nullptr, 0) >= TROX_RET_SUCCESS;
  }
};

// Leaves the iterator just inside the list, ready for the caller's troxDecodeElementEntry loop.
// The list header itself is discarded.
int decodeAttrib(const TroxBufferPair &attrib, TroxDecodeIterator *it, TroxError *error) {
  troxClearDecodeIterator(it);
  troxSetDecodeIteratorBuffer(it, &attrib);
  TroxElementList list;
  int ret = troxDecodeElementList(it, &list, nullptr);
  if (ret < TROX_RET_SUCCESS) {
    setDecodeError(error, __LINE__, "troxDecodeElementList", ret);
    return ret;
  }
  return ret;
}

// Folds the application's request into the cached one, then builds the message for the nodes from
// the cached values. Fields missing from this request are therefore filled from earlier ones, and
// a partial reissue still gives the nodes a complete login. The attributes are first written to
// scratch, then encoded as part of the whole message.
int request(XaqLoginCache *cache, TroxMsg *msg, TroxBufferPair *toNodes, TroxError *error) {
  XaqLoginRequest *loginReqCache = &cache->loginReqCache;
  TroxRequestMsg &rq = msg->requestMsg;
  const TroxMsgKey &key = rq.msgBase.msgKey;
  int ret;

  // Bits gathered here accumulate over requests until the cache is cleared: 0x04 is set on each
  // request, while 0x08 and 0x10 stick once a request has carried them.
  loginReqCache->msgFlags |= uint16_t(0x04 | (rq.flags & (0x08 | 0x10)));
  if (key.flags & TROX_MKF_HAS_IDENTIFIER) {
    loginReqCache->identifier = key.identifier;
    loginReqCache->keyFlags |= TROX_MKF_HAS_IDENTIFIER;
  }
  if (key.flags & TROX_MKF_HAS_SERVICE_ID) {
    loginReqCache->serviceId = key.serviceId;
    loginReqCache->keyFlags |= TROX_MKF_HAS_SERVICE_ID;
  }
  if (key.flags & TROX_MKF_HAS_NAME) {
    if (!xaqBufSet(&loginReqCache->name, key.name.data, key.name.length)) return TROX_RET_FAILURE;
    loginReqCache->keyFlags |= TROX_MKF_HAS_NAME;
    // The requested name stands in for the response name until a node supplies one. With name type
    // 3 it replaces the response name on each request. The type tested is the cached one, because
    // this request's own type is applied only further down.
    if (loginReqCache->name.length &&
        (loginReqCache->nameType == 3 || !(cache->loginResp.keyFlags & TROX_MKF_HAS_NAME))) {
      if (!xaqBufSet(&cache->loginResp.name, loginReqCache->name.data, loginReqCache->name.length))
        return TROX_RET_FAILURE;
      cache->loginResp.keyFlags |= TROX_MKF_HAS_NAME;
    }
  }
  if (key.flags & TROX_MKF_HAS_NAME_TYPE) {
    loginReqCache->nameType = key.nameType;
    loginReqCache->keyFlags |= TROX_MKF_HAS_NAME_TYPE;
  }
  if (rq.flags & TROX_RQMF_HAS_PRIORITY) {
    loginReqCache->priorityClass = rq.priorityClass;
    loginReqCache->priorityCount = rq.priorityCount;
    loginReqCache->msgFlags |= TROX_RQMF_HAS_PRIORITY;
  }
  // A QoS equal to the cached one changes nothing and does not set the flag; before the first
  // change the cached value is all zero.
  if ((rq.flags & TROX_RQMF_HAS_QOS) && !troxQosEqual(&rq.qos, &loginReqCache->qos)) {
    loginReqCache->qos = rq.qos;
    loginReqCache->msgFlags |= TROX_RQMF_HAS_QOS;
  }
  static const TroxQos zeroQos{};
  // A zero worst QoS counts as not given, so it can't overwrite a value cached earlier.
  if ((rq.flags & TROX_RQMF_HAS_WORST_QOS) && !troxQosEqual(&rq.worstQos, &zeroQos) &&
      (troxQosEqual(&loginReqCache->worstQos, &zeroQos) ||
       !troxQosEqual(&loginReqCache->worstQos, &rq.worstQos))) {
    loginReqCache->worstQos = rq.worstQos;
    loginReqCache->msgFlags |= TROX_RQMF_HAS_WORST_QOS;
  }
  loginReqCache->msgFlags &= uint16_t(~0x01u);

  AttribWriter w{&cache->scratch};
  // The incoming list may be copied through almost whole; the extra 4096 bytes are for values
  // filled in from the cache and the four flags appended at the end.
  if (!w.begin(key.encodedAttrib.length + 4096)) return TROX_RET_FAILURE;
  TroxEncodeIterator &attribIter = w.it;
  // Slots 0 to 4 follow the order of bufNames below and slot 5 is Role. A slot that stays false
  // lets the cached value be appended after the loop.
  bool seen[6] = {};  // name, id, position, password, instance, role
  bool dropSeen[5] = {};
  if ((key.flags & TROX_MKF_HAS_ATTRIB) && key.attribContainerType == TROX_DT_ELEMENT_LIST) {
    TroxDecodeIterator dIt;
    if ((ret = decodeAttrib(key.encodedAttrib, &dIt, error)) < 0) return ret;
    TroxElementEntry eEntry;
    while ((ret = troxDecodeElementEntry(&dIt, &eEntry)) != TROX_RET_CONTAINER_END) {
      if (ret < TROX_RET_SUCCESS) {
        setDecodeError(error, __LINE__, "troxDecodeElementEntry", ret);
        return ret;
      }
      static const char *const bufNames[5] = {"ApplicationName", "ApplicationId", "Position",
                                              "Password", "InstanceId"};
      XaqBuf *bufFields[5] = {&loginReqCache->_appName, &loginReqCache->_appId,
                              &loginReqCache->_position, &loginReqCache->_password,
                              &loginReqCache->_instanceId};
      bool handled = false;
      for (int i = 0; i < 5 && !handled; ++i) {
        // Only the first occurrence updates the cache. If Position comes twice, the first is
        // stored and sent on, and the second reaches the catch-all encode at the end of the loop
        // and is copied without being stored.
        if (!seen[i] && nameIs(eEntry.name, bufNames[i])) {
          seen[i] = handled = true;
          if (!xaqBufSet(bufFields[i], eEntry.encodedData.data, eEntry.encodedData.length))
            return TROX_RET_FAILURE;
          // With no value passed, the encoder writes the entry's already encoded bytes, so the
          // application's data type is kept.
          XAQ_CHECK(troxEncodeElementEntry(&attribIter, &eEntry, NULL));
        }
      }
      if (handled) continue;
      if (!seen[5] && nameIs(eEntry.name, "Role")) {
        seen[5] = true;
        uint64_t role = 0;
        ret = troxDecodeUInt(&dIt, &role);
        // A blank Role is valid input and is stored as 0, which the fill-in step after the loop
        // treats as no role.
        if (ret == TROX_RET_BLANK) role = 0;
        else if (ret < TROX_RET_SUCCESS) {
          setDecodeError(error, __LINE__, "troxDecodeUInt", ret);
          return ret;
        }
        loginReqCache->_role = role;
        // The type must agree with the uint64_t passed to the encoder, whatever type the entry
        // arrived with.
        eEntry.dataType = TROX_DT_UINT;
        XAQ_CHECK(troxEncodeElementEntry(&attribIter, &eEntry, &loginReqCache->_role));
        continue;
      }
      // These are taken out because the nodes get the cache's own values, appended after the loop.
      // An application sending SingleOpen 1 does not change _singleOpen, so with its default the
      // nodes see 0. DownloadConnectionConfig is removed with no replacement.
      static const char *const dropNames[5] = {"ProvidePermissionProfile",
                                               "ProvidePermissionExpressions", "SingleOpen",
                                               "AllowSuspectData", "DownloadConnectionConfig"};
      for (int i = 0; i < 5 && !handled; ++i)
        if (!dropSeen[i] && nameIs(eEntry.name, dropNames[i])) dropSeen[i] = handled = true;
      if (handled) continue;
      XAQ_CHECK(troxEncodeElementEntry(&attribIter, &eEntry, NULL));
    }
  }
  TroxElementEntry eEntry;
  // From here on, values known from earlier requests are added if this one left them out. Zero or
  // an empty buffer means there is nothing to add.
  if (!seen[5] && loginReqCache->_role != 0) {
    eEntry = entryNamed("Role", TROX_DT_UINT);
    XAQ_CHECK(troxEncodeElementEntry(&attribIter, &eEntry, &loginReqCache->_role));
  }
  if (!seen[4] && loginReqCache->_instanceId.length) {
    eEntry = entryNamed("InstanceId", TROX_DT_BUFFER);
    TroxBufferPair v = pairOf(loginReqCache->_instanceId);
    // The check text is written out so that an error names the cached field instead of the local
    // v.
    XAQ_CHECK_TEXT(troxEncodeElementEntry(&attribIter, &eEntry, &v),
                   "(ret = troxEncodeElementEntry(&attribIter, &eEntry, &loginReqCache->_instanceId)) >= TROX_RET_SUCCESS");
  }
  if (!seen[3] && loginReqCache->_password.length) {
    eEntry = entryNamed("Password", TROX_DT_BUFFER);
    TroxBufferPair v = pairOf(loginReqCache->_password);
    XAQ_CHECK_TEXT(troxEncodeElementEntry(&attribIter, &eEntry, &v),
                   "(ret = troxEncodeElementEntry(&attribIter, &eEntry, &loginReqCache->_password)) >= TROX_RET_SUCCESS");
  }
  if (!seen[2] && loginReqCache->_position.length) {
    eEntry = entryNamed("Position", TROX_DT_BUFFER);
    TroxBufferPair v = pairOf(loginReqCache->_position);
    XAQ_CHECK_TEXT(troxEncodeElementEntry(&attribIter, &eEntry, &v),
                   "(ret = troxEncodeElementEntry(&attribIter, &eEntry, &loginReqCache->_position)) >= TROX_RET_SUCCESS");
  }
  if (!seen[0] && loginReqCache->_appName.length) {
    eEntry = entryNamed("ApplicationName", TROX_DT_BUFFER);
    TroxBufferPair v = pairOf(loginReqCache->_appName);
    XAQ_CHECK_TEXT(troxEncodeElementEntry(&attribIter, &eEntry, &v),
                   "(ret = troxEncodeElementEntry(&attribIter, &eEntry, &loginReqCache->_appName)) >= TROX_RET_SUCCESS");
  }
  if (!seen[1] && loginReqCache->_appId.length) {
    eEntry = entryNamed("ApplicationId", TROX_DT_BUFFER);
    TroxBufferPair v = pairOf(loginReqCache->_appId);
    XAQ_CHECK_TEXT(troxEncodeElementEntry(&attribIter, &eEntry, &v),
                   "(ret = troxEncodeElementEntry(&attribIter, &eEntry, &loginReqCache->_appId)) >= TROX_RET_SUCCESS");
  }
  // These four are written to each request, even when 0. Their first occurrences were dropped
  // above, so they normally appear once.
  eEntry = entryNamed("SingleOpen", TROX_DT_UINT);
  XAQ_CHECK(troxEncodeElementEntry(&attribIter, &eEntry, &loginReqCache->_singleOpen));
  eEntry = entryNamed("AllowSuspectData", TROX_DT_UINT);
  XAQ_CHECK(troxEncodeElementEntry(&attribIter, &eEntry, &loginReqCache->_allowSuspectData));
  eEntry = entryNamed("ProvidePermissionProfile", TROX_DT_UINT);
  XAQ_CHECK(troxEncodeElementEntry(&attribIter, &eEntry, &loginReqCache->_providePermProfile));
  eEntry = entryNamed("ProvidePermissionExpressions", TROX_DT_UINT);
  XAQ_CHECK(troxEncodeElementEntry(&attribIter, &eEntry, &loginReqCache->_providePermData));
  XAQ_CHECK(troxEncodeElementListComplete(&attribIter, TROX_TRUE));
  uint32_t attribLength = troxEncodedLength(&attribIter);

  TroxMsg out;
  troxClearMsg(&out);
  TroxRequestMsg &o = out.requestMsg;
  o.msgBase.msgClass = TROX_MC_REQUEST;
  o.msgBase.domainType = 1;
  o.msgBase.streamId = rq.msgBase.streamId;
  o.msgBase.containerType = rq.msgBase.containerType;
  if (rq.msgBase.containerType != TROX_DT_NO_DATA) o.msgBase.encodedDataBody = rq.msgBase.encodedDataBody;
  // 0x20 comes from this request alone and is not cached, while 0x200 is masked out. A first
  // request with just 0x08 and 0x20 set caches 0x0C and goes out as 0x2C.
  o.flags = uint16_t((loginReqCache->msgFlags | (rq.flags & 0x20)) & ~0x200u);
  // The extended header belongs to this one message, so it is copied directly and its flag is kept
  // out of the cached flags.
  if (rq.flags & TROX_RQMF_HAS_EXTENDED_HEADER) {
    o.flags |= TROX_RQMF_HAS_EXTENDED_HEADER;
    o.extendedHeader = rq.extendedHeader;
  }
  loginReqCache->keyFlags |= TROX_MKF_HAS_ATTRIB;
  o.msgBase.msgKey.flags = loginReqCache->keyFlags;
  o.msgBase.msgKey.identifier = loginReqCache->identifier;
  o.msgBase.msgKey.serviceId = loginReqCache->serviceId;
  o.msgBase.msgKey.nameType = loginReqCache->nameType;
  o.msgBase.msgKey.name = pairOf(loginReqCache->name);
  o.msgBase.msgKey.attribContainerType = TROX_DT_ELEMENT_LIST;
  // Points into scratch, which must therefore stay untouched until encodeInto has copied it into
  // the encoded request.
  o.msgBase.msgKey.encodedAttrib = {attribLength, cache->scratch.data};
  o.priorityClass = loginReqCache->priorityClass;
  o.priorityCount = loginReqCache->priorityCount;
  o.qos = loginReqCache->qos;
  o.worstQos = loginReqCache->worstQos;
  if ((ret = encodeInto(cache, &loginReqCache->encoded, &out, __LINE__,
                        "(ret = troxEncodeMsg(&encIter, (TroxMsg*)&requestMsg)) >= TROX_RET_SUCCESS",
                        error)) < 0)
    return ret;
  // The scratch list can hold the password, so it is wiped as soon as the finished message has its
  // own copy.
  xaqBufWipe(&cache->scratch);
  // The stream id and the counter change only after the encode succeeded. Later responses go to
  // the application under this id.
  cache->loginStreamId = rq.msgBase.streamId;
  // Counts requests that still await an answer; those with 0x20 set are not counted. encodeRefresh
  // and encodeStatus take one off for each node response they pass on.
  if (!(rq.flags & 0x20)) cache->outstanding.fetch_add(1);
  *toNodes = pairOf(loginReqCache->encoded);
  return 0;
}

// Stores the node's value and returns true only if the merged value changed. With nodes at 1 and
// 1, the first dropping to 0 leaves the merged value at 1 and returns false; when the second drops
// too, the merged value becomes 0 and the result is true.
bool mergePosting(XaqLoginCache *cache, XaqLoginNode *node, uint64_t value) {
  if (node->posting == value) return false;
  node->posting = value;
  if (value == cache->posting) return false;
  uint64_t p = 0;
  for (XaqLoginNode *n : cache->nodes)
    if (n->posting) {
      p = n->posting;
      break;
    }
  if (p == cache->posting) return false;
  cache->posting = p;
  return true;
}

// Merges one node's new state, which the caller must already have stored in the node, since the
// loop below reads it from there. Closed is final here: once merged, later states are ignored.
bool mergeNodeState(XaqLoginCache *cache, XaqLoginNode *node) {
  if (cache->streamState == TROX_STREAM_CLOSED) return false;
  bool changed = false;
  if (node) {
    // A node that agrees with the merged state adds nothing, so its code and text are not taken
    // over either.
    if (node->streamState == cache->streamState && node->dataState == cache->dataState) return false;
    if (node->code) cache->code = node->code;
    xaqBufSet(&cache->text, node->text.data, node->text.length);
    // One node closing the login closes it for the whole channel, whatever the other nodes report.
    if (node->streamState == TROX_STREAM_CLOSED) {
      cache->streamState = TROX_STREAM_CLOSED;
      return true;
    }
  }
  // Short of a close, the stream counts as open and only the data state varies. One node that is
  // open with good data is enough: open/OK beside open/suspect merges to open/OK.
  uint8_t s = TROX_STREAM_OPEN, d = TROX_DATA_SUSPECT;
  for (XaqLoginNode *n : cache->nodes)
    if (n->streamState == TROX_STREAM_OPEN && n->dataState == TROX_DATA_OK) {
      d = TROX_DATA_OK;
      break;
    }
  // A code left by a failing node must not accompany a good merged state.
  if (s == TROX_STREAM_OPEN && d == TROX_DATA_OK) cache->code = 0;
  if (s != cache->streamState || d != cache->dataState) changed = true;
  cache->streamState = s;
  cache->dataState = d;
  return changed;
}

// The response attributes of a node message (or of the cache alone when
// key is none) into the scratch buffer; 1 when they changed, 0, or negative.
int respAttrib(XaqLoginCache *cache, XaqLoginNode *node, const TroxMsgKey *key, uint32_t scratch,
               uint32_t *length, TroxError *error) {
  XaqLoginResponse &resp = cache->loginResp;
  AttribWriter w{&cache->scratch};
  if (!w.begin(scratch)) return TROX_RET_FAILURE;
  TroxEncodeIterator &attribIter = w.it;
  int ret;
  bool changed = false;
  bool seen[3] = {};
  bool postingSeen = false;
  // Starts from the node's last value, so a message without SupportWimPost leaves its posting
  // support as it was.
  uint64_t posting = node ? node->posting : 0;
  if (key && (key->flags & TROX_MKF_HAS_ATTRIB) && key->attribContainerType == TROX_DT_ELEMENT_LIST) {
    TroxDecodeIterator dIt;
    if ((ret = decodeAttrib(key->encodedAttrib, &dIt, error)) < 0) return ret;
    TroxElementEntry eEntry;
    bool dropSeen[9] = {};
    while ((ret = troxDecodeElementEntry(&dIt, &eEntry)) != TROX_RET_CONTAINER_END) {
      if (ret < TROX_RET_SUCCESS) {
        setDecodeError(error, __LINE__, "troxDecodeElementEntry", ret);
        return ret;
      }
      static const char *const keep[3] = {"ApplicationId", "ApplicationName", "Position"};
      XaqBuf *fields[3] = {&resp._appId, &resp._appName, &resp._position};
      bool handled = false;
      for (int i = 0; i < 3 && !handled; ++i)
        if (!seen[i] && nameIs(eEntry.name, keep[i])) {
          seen[i] = handled = true;
          TroxBufferPair cur = pairOf(*fields[i]);
          // An empty cached field counts as a change even if the incoming value is empty too.
          if (!cur.length || !troxBufferEqual(&cur, &eEntry.encodedData)) changed = true;
          if (!xaqBufSet(fields[i], eEntry.encodedData.data, eEntry.encodedData.length))
            return TROX_RET_FAILURE;
          XAQ_CHECK(troxEncodeElementEntry(&attribIter, &eEntry, NULL));
        }
      if (handled) continue;
      // Held back here and merged across all nodes after the loop; the application sees the merged
      // value, not this node's. A blank counts as 0.
      if (node && !postingSeen && nameIs(eEntry.name, "SupportWimPost")) {
        postingSeen = true;
        ret = troxDecodeUInt(&dIt, &posting);
        if (ret == TROX_RET_BLANK) posting = 0;
        else if (ret < TROX_RET_SUCCESS) {
          setDecodeError(error, __LINE__, "troxDecodeUInt", ret);
          return ret;
        }
        continue;
      }
      // Their first occurrences are left out because the table further down writes the cache's own
      // values for them.
      static const char *const drop[9] = {
          "AllowSuspectData",   "SingleOpen",          "ProvidePermissionExpressions",
          "ProvidePermissionProfile", "SupportBatchRequests", "SupportOptimizedPauseResume",
          "SupportPauseResume", "SupportStandby", "SupportViewRequests"};
      // First occurrences only: a repeated element (SupportViewRequests too)
      // passes on unchanged like any other.
      for (int i = 0; i < 9 && !handled; ++i)
        if (!dropSeen[i] && nameIs(eEntry.name, drop[i])) dropSeen[i] = handled = true;
      if (handled) continue;
      XAQ_CHECK(troxEncodeElementEntry(&attribIter, &eEntry, NULL));
      // An element the cache doesn't know can't be compared with an earlier one, so its presence
      // counts as a change and the message is passed on.
      changed = true;
    }
  }
  static const char *const keep[3] = {"ApplicationId", "ApplicationName", "Position"};
  XaqBuf *fields[3] = {&resp._appId, &resp._appName, &resp._position};
  for (int i = 0; i < 3; ++i) {
    // Adds what earlier messages supplied, so that the application gets the full set even if this
    // node sent only part of it.
    if (seen[i] || !fields[i]->length) continue;
    TroxElementEntry eEntry = entryNamed(keep[i], TROX_DT_ASCII_STRING);
    TroxBufferPair v = pairOf(*fields[i]);
    XAQ_CHECK(troxEncodeElementEntry(&attribIter, &eEntry, &v));
  }
  // Must run before the table is encoded, since its first entry reads cache->posting.
  if (node && mergePosting(cache, node, posting)) changed = true;
  struct {
    const char *name;
    const uint64_t *value;
  } flags[10] = {{"SupportWimPost", &cache->posting},
                 {"AllowSuspectData", &resp._allowSuspectData},
                 {"SingleOpen", &resp._singleOpen},
                 {"ProvidePermissionExpressions", &resp._providePermData},
                 {"ProvidePermissionProfile", &resp._providePermProfile},
                 {"SupportBatchRequests", &resp._supportBatch},
                 {"SupportOptimizedPauseResume", &resp._supportOPAR},
                 {"SupportPauseResume", &resp._supportPAR},
                 {"SupportViewRequests", &resp._supportView},
                 {"SupportStandby", &resp._supportStandby}};
  for (auto &f : flags) {
    TroxElementEntry eEntry = entryNamed(f.name, TROX_DT_UINT);
    XAQ_CHECK(troxEncodeElementEntry(&attribIter, &eEntry, f.value));
  }
  XAQ_CHECK(troxEncodeElementListComplete(&attribIter, TROX_TRUE));
  *length = troxEncodedLength(&attribIter);
  return changed ? 1 : 0;
}

// Builds the application's refresh from merged values; a node's refresh contributes only its body
// and extended header. Without one, the result is an unsolicited refresh with no body. The
// attributes must already be in scratch.
int encodeRefresh(XaqLoginCache *cache, const TroxRefreshMsg *nodeRefresh, uint32_t attribLength,
                  TroxBufferPair *toApp, TroxError *error) {
  XaqLoginResponse &resp = cache->loginResp;
  TroxMsg m;
  troxClearMsg(&m);
  TroxRefreshMsg &refreshMsg = m.refreshMsg;
  refreshMsg.msgBase.msgClass = TROX_MC_REFRESH;
  refreshMsg.msgBase.domainType = 1;
  refreshMsg.msgBase.streamId = cache->loginStreamId;
  refreshMsg.flags = resp.msgFlags;
  if (nodeRefresh) {
    refreshMsg.msgBase.containerType = nodeRefresh->msgBase.containerType;
    refreshMsg.msgBase.encodedDataBody = nodeRefresh->msgBase.encodedDataBody;
    if (nodeRefresh->flags & TROX_RFMF_HAS_EXTENDED_HEADER) {
      refreshMsg.extendedHeader = nodeRefresh->extendedHeader;
      refreshMsg.flags |= TROX_RFMF_HAS_EXTENDED_HEADER;
    }
  }
  refreshMsg.state.streamState = cache->streamState;
  refreshMsg.state.dataState = cache->dataState;
  refreshMsg.state.code = cache->code;
  refreshMsg.state.text = pairOf(cache->text);
  TroxMsgKey &k = refreshMsg.msgBase.msgKey;
  k.flags = uint16_t(resp.keyFlags | TROX_MKF_HAS_ATTRIB);
  k.identifier = resp.identifier;
  k.serviceId = resp.serviceId;
  k.nameType = resp.nameType;
  k.name = pairOf(resp.name);
  k.attribContainerType = TROX_DT_ELEMENT_LIST;
  k.encodedAttrib = {attribLength, cache->scratch.data};
  refreshMsg.flags |= TROX_RFMF_HAS_MSG_KEY;
  refreshMsg.groupId = pairOf(resp.groupId);
  refreshMsg.qos = resp.qos;
  // One request gets one solicited answer. With one outstanding, the first node refresh passed on
  // carries 0x20 and brings the count to 0; the next goes out without it. The else branch has to
  // clear the bit because resp.msgFlags accumulates it from the nodes.
  if (nodeRefresh && cache->outstanding.load() > 0) {
    cache->outstanding.fetch_sub(1);
    refreshMsg.flags |= 0x20;
  } else {
    refreshMsg.flags &= uint16_t(~0x20u);
  }
  int ret = encodeInto(cache, &resp.encoded, &m, __LINE__,
                       "(ret = troxEncodeMsg(&encIter, (TroxMsg*)&refreshMsg)) >= TROX_RET_SUCCESS",
                       error);
  if (ret < 0) return ret;
  *toApp = pairOf(resp.encoded);
  return 0;
}

// Unlike the refresh, a status keeps the node's own flags and key flags, so only the parts the
// node sent are marked present. Identity, state and group id are replaced by the merged ones.
int encodeStatus(XaqLoginCache *cache, const TroxStatusMsg *st, uint32_t attribLength,
                 TroxBufferPair *toApp, TroxError *error) {
  XaqLoginResponse &resp = cache->loginResp;
  TroxMsg m;
  troxClearMsg(&m);
  TroxStatusMsg &statusMsg = m.statusMsg;
  statusMsg.msgBase.msgClass = TROX_MC_STATUS;
  statusMsg.msgBase.domainType = 1;
  statusMsg.msgBase.streamId = cache->loginStreamId;
  statusMsg.msgBase.containerType = st->msgBase.containerType;
  statusMsg.msgBase.encodedDataBody = st->msgBase.encodedDataBody;
  // The state flag is forced on, so a status that came without a state still reports the merged
  // one.
  statusMsg.flags = uint16_t(st->flags | TROX_STMF_HAS_STATE);
  statusMsg.extendedHeader = st->extendedHeader;
  statusMsg.permData = st->permData;
  statusMsg.postUserInfo = st->postUserInfo;
  statusMsg.state.streamState = cache->streamState;
  statusMsg.state.dataState = cache->dataState;
  statusMsg.state.code = cache->code;
  statusMsg.state.text = pairOf(cache->text);
  TroxMsgKey &k = statusMsg.msgBase.msgKey;
  // The node's key is copied whole first, then the merged values are laid over it; the other order
  // would lose them.
  k = st->msgBase.msgKey;
  k.identifier = resp.identifier;
  k.serviceId = resp.serviceId;
  k.nameType = resp.nameType;
  k.name = pairOf(resp.name);
  // The merged list takes the place of an element list only; attributes in another container go
  // through as the node sent them.
  if ((k.flags & TROX_MKF_HAS_ATTRIB) && k.attribContainerType == TROX_DT_ELEMENT_LIST)
    k.encodedAttrib = {attribLength, cache->scratch.data};
  statusMsg.groupId = pairOf(resp.groupId);
  int ret = encodeInto(cache, &resp.encoded, &m, __LINE__,
                       "(ret = troxEncodeMsg(&encIter, (TroxMsg*)&statusMsg)) >= TROX_RET_SUCCESS",
                       error);
  if (ret < 0) return ret;
  // A status also uses up one outstanding request, but only after it was encoded.
  if (cache->outstanding.load() > 0) cache->outstanding.fetch_sub(1);
  *toApp = pairOf(resp.encoded);
  return 0;
}

// Fields whose flag is missing keep the value from earlier messages.
void mergeKey(XaqLoginResponse &resp, const TroxMsgKey &key) {
  if (key.flags & TROX_MKF_HAS_IDENTIFIER) resp.identifier = key.identifier;
  if (key.flags & TROX_MKF_HAS_SERVICE_ID) resp.serviceId = key.serviceId;
  if (key.flags & TROX_MKF_HAS_NAME_TYPE) resp.nameType = key.nameType;
  if (key.flags & TROX_MKF_HAS_NAME) {
    xaqBufSet(&resp.name, key.name.data, key.name.length);
    resp.keyFlags |= TROX_MKF_HAS_NAME;
  }
}

// Runs in a fixed order: merge the key and attributes, store the node's state, merge the states,
// then decide whether the application needs a message. The merge works from the stored state, so
// it can't come earlier.
int fromNode(XaqLoginCache *cache, XaqLoginNode *node, TroxMsg *msg, const TroxBufferPair *raw,
             TroxBufferPair *toApp, TroxError *error) {
  XaqLoginResponse &resp = cache->loginResp;
  bool isRefresh = msg->msgBase.msgClass == TROX_MC_REFRESH;
  uint16_t flags = isRefresh ? msg->refreshMsg.flags : msg->statusMsg.flags;
  const TroxState &state = isRefresh ? msg->refreshMsg.state : msg->statusMsg.state;
  bool hasKey = flags & (isRefresh ? int(TROX_RFMF_HAS_MSG_KEY) : int(TROX_STMF_HAS_MSG_KEY));
  const TroxMsgKey &key = msg->msgBase.msgKey;
  if (isRefresh) {
    // 0x01 marks the extended header, which belongs to a single message; encodeRefresh sets it
    // again when this refresh has one.
    resp.msgFlags |= uint16_t(flags & ~0x01u);
    if (hasKey) resp.keyFlags |= key.flags;
    if (hasKey) mergeKey(resp, key);
    if (flags & TROX_RFMF_HAS_QOS) resp.qos = msg->refreshMsg.qos;
    xaqBufSet(&resp.groupId, msg->refreshMsg.groupId.data, msg->refreshMsg.groupId.length);
  } else {
    resp.msgFlags |= flags;
    if (hasKey) {
      resp.keyFlags |= key.flags;
      mergeKey(resp, key);
    }
    if (flags & TROX_STMF_HAS_GROUP_ID)
      xaqBufSet(&resp.groupId, msg->statusMsg.groupId.data, msg->statusMsg.groupId.length);
  }
  uint32_t attribLength = 0;
  int changed = respAttrib(cache, node, hasKey ? &key : nullptr, raw->length + 4096, &attribLength, error);
  if (changed < 0) return changed;
  // A status without a state says nothing new about the node, so its stored state and flags stay.
  bool stateKnown = isRefresh || (flags & TROX_STMF_HAS_STATE);
  if (stateKnown) {
    node->streamState = state.streamState;
    node->dataState = state.dataState;
    node->code = state.code;
    xaqBufSet(&node->text, state.text.data, state.text.length);
    if (node->flags) {
      if (isRefresh && (state.streamState == TROX_STREAM_CLOSED_RECOVER ||
                        state.streamState == TROX_STREAM_CLOSED))
        *node->flags |= 0x01;  // inactive
      // Anything other than open with good data takes back the logged-in bit, and 0x04 with it.
      // Bit 0x01 is only set in this function, not cleared.
      if (state.streamState == TROX_STREAM_OPEN && state.dataState == TROX_DATA_OK)
        *node->flags |= 0x02;  // logged in
      else
        *node->flags &= uint16_t(~(0x02u | 0x04u));
    }
  }
  bool stateChanged = mergeNodeState(cache, node);
  bool hasExt = flags & 0x01;
  // Most repeats from further nodes end here: with no change, no request waiting and no extended
  // header, the application gets nothing. For example, a second node logging in with the same
  // attributes and state as the first is absorbed.
  if (!changed && !stateChanged && cache->outstanding.load() <= 0 && !hasExt) {
    toApp->length = 0;
    toApp->data = nullptr;
    return 0;
  }
  int ret = isRefresh ? encodeRefresh(cache, &msg->refreshMsg, attribLength, toApp, error)
                      : encodeStatus(cache, &msg->statusMsg, attribLength, toApp, error);
  if (ret < 0) return ret;
  if (cache->streamState == TROX_STREAM_CLOSED) {
    // The message for the application stays in resp.encoded across the clear.
    XaqBuf keep = resp.encoded;
    // The struct copy above shares the data pointer. Emptying the field keeps the clear from
    // wiping and freeing those bytes; afterwards the buffer is put back, so the cache owns it
    // again.
    resp.encoded = XaqBuf();
    xaqLoginCacheClear(cache);
    xaqBufFree(&resp.encoded);
    resp.encoded = keep;
    *toApp = pairOf(resp.encoded);
  }
  return 0;
}

}  // namespace

// Requests from the application and refreshes or statuses from a node are rewritten through the
// cache. Everything else goes to the other side unchanged, as a view of the caller's msg.
int32_t xaqLoginCacheProcessMsg(XaqLoginCache *cache, XaqLoginNode *node, const TroxBufferPair *msg,
                                TroxBufferPair *toApp, TroxBufferPair *toNodes, TroxError *error) {
  // Both outputs are emptied first, so an early error return leaves no old pointers in them.
  if (toApp) *toApp = TroxBufferPair{0, nullptr};
  if (toNodes) *toNodes = TroxBufferPair{0, nullptr};
  TroxDecodeIterator decIter;
  troxClearDecodeIterator(&decIter);
  decIter.majorVersion = cache->majorVersion;
  decIter.minorVersion = cache->minorVersion;
  troxSetDecodeIteratorBuffer(&decIter, msg);
  TroxMsg decMsg;
  int ret;
  XAQ_CHECK_TEXT(troxDecodeMsg(&decIter, &decMsg), "(ret = troxDecodeMsg(&decIter, &decMsg)) >= TROX_RET_SUCCESS");
  TroxBufferPair *pass = node ? toApp : toNodes;
  switch (decMsg.msgBase.msgClass) {
    case TROX_MC_REQUEST:
      if (!node) return request(cache, &decMsg, toNodes, error);
      break;
    case TROX_MC_REFRESH:
    case TROX_MC_STATUS:
      if (node) return fromNode(cache, node, &decMsg, msg, toApp, error);
      break;
    case TROX_MC_CLOSE:
      // A close from either side resets the cache, and the close itself is still forwarded below.
      xaqLoginCacheClear(cache);
      break;
    default:
      break;
  }
  if (pass) *pass = *msg;
  return 0;
}

// Rebuilds the merged state from the nodes still listed, leaving code and text alone. With no
// nodes left it gives open, suspect and posting 0. A closed login is not reopened.
bool xaqLoginCacheRecompute(XaqLoginCache *cache) {
  if (cache->streamState == TROX_STREAM_CLOSED) return false;
  uint8_t s = TROX_STREAM_OPEN, d = TROX_DATA_SUSPECT;
  uint64_t p = 0;
  for (XaqLoginNode *n : cache->nodes) {
    p |= n->posting;
    if (n->streamState == TROX_STREAM_OPEN && n->dataState == TROX_DATA_OK) d = TROX_DATA_OK;
    if (d == TROX_DATA_OK && p) break;
  }
  bool changed = s != cache->streamState || d != cache->dataState || p != cache->posting;
  cache->streamState = s;
  cache->dataState = d;
  cache->posting = p;
  return changed;
}

int32_t xaqLoginCacheRegenerate(XaqLoginCache *cache, TroxBufferPair *out, TroxError *error) {
  *out = TroxBufferPair{0, nullptr};
  // No buffer exists until a node response has been encoded, so there is nothing to regenerate
  // yet.
  if (!cache->loginResp.encoded.data) return 0;
  uint32_t attribLength = 0;
  // With no node and no key, the list is made from cached values alone and posting is not merged
  // again. A result of 1 is not an error, so only negative values return early.
  int ret = respAttrib(cache, nullptr, nullptr, cache->loginResp.encoded.length + 4096, &attribLength, error);
  if (ret < 0) return ret;
  // Passing no node refresh leaves the outstanding count alone, so a waiting request is still
  // answered by a node.
  return encodeRefresh(cache, nullptr, attribLength, out, error);
}
