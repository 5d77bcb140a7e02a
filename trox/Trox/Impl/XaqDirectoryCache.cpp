// The multicast source directory cache: decodes every directory message the
// application writes and re-encodes one complete refresh after each change.
#include "Trox/Impl/XaqDirectoryCache.h"
// After the codec: the transport API defines two of its codes as macros.
#include "Trox/Impl/trox.h"

#include <cstdio>
#include <cstring>

namespace {

// Does nothing when the caller passed no error object, so callers need not test for one. The file
// name printed is this file's; the line is passed in because __LINE__ has to expand where the
// failure was noticed, not in here. snprintf cuts a long check text to the size of the text field
// and still terminates it.
void setError(TroxError *error, int line, const char *check, int ret) {
  if (!error) return;
  error->channel = nullptr;
  error->errorId = ret;
  error->sysError = 0;
  snprintf(error->text, sizeof error->text, "<%s:%d> (%s) failed with ret=%d", __FILE__, line, check,
           ret);
}

// A value of no bytes decodes as blank, a result above success: it passes.
#define DIR_CALL(call)                                                          \
  do {                                                                          \
    if ((ret = (call)) < TROX_RET_SUCCESS) {                                    \
      setError(error, __LINE__, "(ret = " #call ") >= TROX_RET_SUCCESS", ret);  \
      return ret;                                                               \
    }                                                                           \
  } while (0)
// For rules about the message itself, where no codec call failed and so there is no code to pass
// on. It leaves the enclosing function with TROX_RET_FAILURE, and the text of the condition
// becomes the error message. It expects a variable named error in scope.
#define DIR_TEST(cond)                                \
  do {                                                \
    if (!(cond)) {                                    \
      setError(error, __LINE__, #cond, TROX_RET_FAILURE); \
      return TROX_RET_FAILURE;                        \
    }                                                 \
  } while (0)

// Codec buffers carry a length and need not end in a zero byte, so lengths are compared first and
// memcmp then reads just the bytes both sides have. "Name" therefore does not match a longer name
// that begins with it.
bool nameIs(const TroxBufferPair &n, const char *s) {
  size_t l = strlen(s);
  return n.length == l && memcmp(n.data, s, l) == 0;
}
// Copies the bytes, because decoded pairs refer to the message being read while the cache outlives
// it. A null pointer with length 0 gives an empty string.
std::string str(const TroxBufferPair &p) { return std::string(p.data ? p.data : "", p.length); }
// Lends the string's bytes without copying, so the string must stay alive and unchanged until the
// encode call that uses the pair is done. The callers pass strings held by the cache. The
// const_cast is needed because the pair's pointer is not const; the encoder only gets it as input.
TroxBufferPair pairOf(const std::string &s) { return {uint32_t(s.size()), const_cast<char *>(s.data())}; }

// Keeps an element the cache has no field for, as raw encoded bytes, so that putOthers can write
// it out again without understanding it. Name and data type together form the key: the same name
// with another type becomes a second entry.
void storeOther(std::vector<XaqOtherElement> *others, const TroxElementEntry &e) {
  for (XaqOtherElement &o : *others)
    if (o.dataType == e.dataType && nameIs(e.name, o.name.c_str())) {
      // Replacing in place keeps the element's position, so the order of first arrival is also the
      // order in the refresh.
      o.value = str(e.encodedData);
      return;
    }
  others->push_back(XaqOtherElement{str(e.name), e.dataType, str(e.encodedData)});
}

// Turns a blank into the value 0 and plain success. Callers then set their presence flag as for a
// real number, and the element is re-encoded as 0.
int decodeUInt(TroxDecodeIterator *it, uint64_t *v) {
  int ret = troxDecodeUInt(it, v);
  if (ret == TROX_RET_BLANK) {
    *v = 0;
    return 0;
  }
  return ret;
}

// Replaces the whole list; names from an earlier message are not merged. The list is emptied
// before the blank test, so a blank array leaves an empty list and counts as success.
int decodeNames(TroxDecodeIterator *pIter, std::vector<std::string> *out, TroxError *error) {
  TroxArray array;
  int ret;
  DIR_CALL(troxDecodeArray(pIter, &array));
  out->clear();
  if (ret == TROX_RET_BLANK) return 0;
  DIR_TEST(array.primitiveType == TROX_DT_ASCII_STRING);
  TroxBufferPair item;
  while ((ret = troxDecodeArrayEntry(pIter, &item)) != TROX_RET_CONTAINER_END) {
    if (ret < 0) {
      setError(error, __LINE__, "(ret = troxDecodeArrayEntry(pIter, &item)) >= TROX_RET_SUCCESS", ret);
      return ret;
    }
    TroxBufferPair name{};
    if ((ret = troxDecodeBuffer(pIter, &name)) < 0) {
      setError(error, __LINE__, "(ret = troxDecodeBuffer(pIter, &dictName)) >= TROX_RET_SUCCESS", ret);
      return ret;
    }
    // A blank entry is kept as an empty string, so the list has as many entries as the array had.
    out->push_back(ret == TROX_RET_BLANK ? std::string() : str(name));
  }
  return 0;
}

// Merges one info filter entry into the service: fields the message does not name keep their
// earlier values, and a bit in infoFlags records each optional field seen, which encodeInfo later
// consults. Nothing is undone on failure; xaqDirectoryCacheProcessMsg clears the cache when a
// negative result reaches it.
int decodeInfo(TroxDecodeIterator *pIter, XaqDirService *pService, TroxError *error) {
  pService->filterFlags |= 0x01;
  TroxElementList list;
  int ret;
  DIR_CALL(troxDecodeElementList(pIter, &list, nullptr));
  TroxElementEntry element;
  while ((ret = troxDecodeElementEntry(pIter, &element)) != TROX_RET_CONTAINER_END) {
    if (ret < 0) {
      setError(error, __LINE__, "(ret = troxDecodeElementEntry(pIter, &element)) >= TROX_RET_SUCCESS", ret);
      return ret;
    }
    // Each branch tests type and name together. A known name with an unexpected type therefore
    // falls through to storeOther instead of being read as the wrong kind of value.
    uint8_t t = element.dataType;
    if (t == TROX_DT_ASCII_STRING && nameIs(element.name, "Name")) {
      // For a string the encoded bytes are the text itself, so they are copied directly, while
      // numbers go through decodeUInt. The service name has no presence bit because encodeInfo
      // writes it unconditionally.
      pService->serviceName = str(element.encodedData);
    } else if (t == TROX_DT_ASCII_STRING && nameIs(element.name, "Vendor")) {
      pService->vendor = str(element.encodedData);
      pService->infoFlags |= 0x001;
    } else if (t == TROX_DT_ASCII_STRING && nameIs(element.name, "ItemList")) {
      pService->itemList = str(element.encodedData);
      pService->infoFlags |= 0x040;
    } else if (t == TROX_DT_UINT && nameIs(element.name, "IsSource")) {
      DIR_CALL(decodeUInt(pIter, &pService->isSource));
      pService->infoFlags |= 0x002;
    } else if (t == TROX_DT_UINT && nameIs(element.name, "SupportsQoSRange")) {
      DIR_CALL(decodeUInt(pIter, &pService->supportsQosRange));
      pService->infoFlags |= 0x020;
    } else if (t == TROX_DT_UINT && nameIs(element.name, "SupportsOutOfBandSnapshots")) {
      DIR_CALL(decodeUInt(pIter, &pService->supportsOutOfBandSnapshots));
      pService->infoFlags |= 0x080;
    } else if (t == TROX_DT_UINT && nameIs(element.name, "AcceptingConsumerStatus")) {
      DIR_CALL(decodeUInt(pIter, &pService->acceptingConsumerStatus));
      pService->infoFlags |= 0x100;
    } else if (t == TROX_DT_ARRAY && nameIs(element.name, "Capabilities")) {
      TroxArray array;
      DIR_CALL(troxDecodeArray(pIter, &array));
      // The new array replaces the old set, so the bits are wiped before the blank test; a blank
      // array means no capabilities.
      memset(pService->capabilities, 0, sizeof pService->capabilities);
      if (ret == TROX_RET_BLANK) continue;
      DIR_TEST(array.primitiveType == TROX_DT_UINT);
      TroxBufferPair item;
      while ((ret = troxDecodeArrayEntry(pIter, &item)) != TROX_RET_CONTAINER_END) {
        if (ret < 0) {
          setError(error, __LINE__, "(ret = troxDecodeArrayEntry(pIter, &item)) >= TROX_RET_SUCCESS", ret);
          return ret;
        }
        uint64_t capability = 0;
        DIR_CALL(decodeUInt(pIter, &capability));
        // The range test has to come before the next line, which uses the value to index the bit
        // array.
        DIR_TEST(capability <= TROX_DMT_MAX_VALUE);
        // One bit per capability, eight to a byte: capability 10 goes to byte 10 / 8 = 1, bit 10 %
        // 8 = 2, so mask 0x04 is set there. Duplicates set the same bit again and so collapse to
        // one entry on output.
        pService->capabilities[capability / 8] |= uint8_t(1u << (capability % 8));
      }
    } else if (t == TROX_DT_ARRAY && nameIs(element.name, "DictionariesProvided")) {
      if ((ret = decodeNames(pIter, &pService->dictionariesProvided, error)) < 0) return ret;
      pService->infoFlags |= 0x004;
    } else if (t == TROX_DT_ARRAY && nameIs(element.name, "DictionariesUsed")) {
      if ((ret = decodeNames(pIter, &pService->dictionariesUsed, error)) < 0) return ret;
      pService->infoFlags |= 0x008;
    } else if (t == TROX_DT_ARRAY && nameIs(element.name, "QoS")) {
      TroxArray array;
      DIR_CALL(troxDecodeArray(pIter, &array));
      pService->qualitiesOfService.clear();
      // Set even for a blank array. The list is then empty, and the default after the loop fills
      // it.
      pService->infoFlags |= 0x010;
      if (ret == TROX_RET_BLANK) continue;
      DIR_TEST(array.primitiveType == TROX_DT_QOS);
      TroxBufferPair item;
      while ((ret = troxDecodeArrayEntry(pIter, &item)) != TROX_RET_CONTAINER_END) {
        if (ret < 0) {
          setError(error, __LINE__, "(ret = troxDecodeArrayEntry(pIter, &item)) >= TROX_RET_SUCCESS", ret);
          return ret;
        }
        TroxQos qos{};
        DIR_CALL(troxDecodeQos(pIter, &qos));
        pService->qualitiesOfService.push_back(qos);
      }
    } else {
      storeOther(&pService->infoOthers, element);
    }
  }
  // A service is never left without a quality of service after an info decode: an absent, blank or
  // empty QoS array with nothing stored earlier yields one entry with timeliness 1 and rate 1,
  // flagged so that encodeInfo writes it. A list kept from an earlier message is left alone.
  if (pService->qualitiesOfService.empty()) {
    TroxQos qos{};
    qos.timeliness = 1;
    qos.rate = 1;
    pService->qualitiesOfService.push_back(qos);
    pService->infoFlags |= 0x010;
  }
  // Returns 0 rather than ret, which at this point holds the container-end code that stopped the
  // loop.
  return 0;
}

// Merges one state filter entry in the same way as decodeInfo, with stateFlags recording the two
// optional elements.
int decodeState(TroxDecodeIterator *pIter, XaqDirService *pService, TroxError *error) {
  pService->filterFlags |= 0x02;
  TroxElementList list;
  int ret;
  DIR_CALL(troxDecodeElementList(pIter, &list, nullptr));
  // ServiceState is mandatory in each state entry, even when the service already has a value from
  // an earlier message; an entry without it is refused.
  bool haveState = false;
  TroxElementEntry element;
  while ((ret = troxDecodeElementEntry(pIter, &element)) != TROX_RET_CONTAINER_END) {
    if (ret < 0) {
      setError(error, __LINE__, "(ret = troxDecodeElementEntry(pIter, &element)) >= TROX_RET_SUCCESS", ret);
      return ret;
    }
    if (element.dataType == TROX_DT_UINT && nameIs(element.name, "ServiceState")) {
      DIR_CALL(decodeUInt(pIter, &pService->serviceState));
      haveState = true;
    } else if (element.dataType == TROX_DT_UINT && nameIs(element.name, "AcceptingRequests")) {
      DIR_CALL(decodeUInt(pIter, &pService->acceptingRequests));
      pService->stateFlags |= 0x1;
    } else if (element.dataType == TROX_DT_STATE && nameIs(element.name, "Status")) {
      TroxState st{};
      DIR_CALL(troxDecodeState(pIter, &st));
      // The status is taken apart into plain fields and a copied text, since the decoded state's
      // text refers to the message buffer. encodeState puts it together again.
      pService->statusStream = st.streamState;
      pService->statusData = st.dataState;
      pService->statusCode = st.code;
      pService->statusText = str(st.text);
      pService->stateFlags |= 0x2;
    } else {
      storeOther(&pService->stateOthers, element);
    }
  }
  return haveState ? 0 : TROX_RET_FAILURE;
}

// Merges one load filter entry. None of its elements is mandatory; loadFlags tells encodeLoad
// which of the three numbers have been received, so a received 0 differs from one that never came.
int decodeLoad(TroxDecodeIterator *pIter, XaqDirService *pService, TroxError *error) {
  pService->filterFlags |= 0x08;
  TroxElementList list;
  int ret;
  DIR_CALL(troxDecodeElementList(pIter, &list, nullptr));
  TroxElementEntry element;
  while ((ret = troxDecodeElementEntry(pIter, &element)) != TROX_RET_CONTAINER_END) {
    if (ret < 0) {
      setError(error, __LINE__, "(ret = troxDecodeElementEntry(pIter, &element)) >= TROX_RET_SUCCESS", ret);
      return ret;
    }
    if (element.dataType == TROX_DT_UINT && nameIs(element.name, "OpenLimit")) {
      DIR_CALL(decodeUInt(pIter, &pService->openLimit));
      pService->loadFlags |= 0x1;
    } else if (element.dataType == TROX_DT_UINT && nameIs(element.name, "OpenWindow")) {
      DIR_CALL(decodeUInt(pIter, &pService->openWindow));
      pService->loadFlags |= 0x2;
    } else if (element.dataType == TROX_DT_UINT && nameIs(element.name, "LoadFactor")) {
      DIR_CALL(decodeUInt(pIter, &pService->loadFactor));
      pService->loadFlags |= 0x4;
    } else {
      storeOther(&pService->loadOthers, element);
    }
  }
  return 0;
}

// Applies a map of links, keyed by link name, to the service. Links not mentioned in the map stay
// as they are, so an update may carry just the link that changed.
int decodeLinks(TroxDecodeIterator *pIter, XaqDirService *pService, TroxError *error) {
  pService->filterFlags |= 0x20;
  TroxMap map;
  int ret;
  DIR_CALL(troxDecodeMap(pIter, &map));
  // Link names are read into a buffer pair and each entry is read as an element list below, so
  // both types are settled before the first entry is decoded.
  DIR_TEST(map.containerType == TROX_DT_ELEMENT_LIST && map.keyPrimitiveType == TROX_DT_ASCII_STRING);
  TroxMapEntry mapEntry;
  TroxBufferPair linkName;
  while ((ret = troxDecodeMapEntry(pIter, &mapEntry, &linkName)) != TROX_RET_CONTAINER_END) {
    if (ret < 0) {
      setError(error, __LINE__, "(ret = troxDecodeMapEntry(pIter, &mapEntry, &linkName)) >= TROX_RET_SUCCESS", ret);
      return ret;
    }
    std::string name = str(linkName);
    auto &links = pService->links;
    // A linear search through a vector, not a map, keeps the links in the order first seen. When
    // nothing matches, the index ends equal to links.size(), which the code below uses as "not
    // found".
    size_t at = 0;
    while (at < links.size() && links[at].name != name) ++at;
    // Action 3 removes the link. Removing an unknown name is not an error. The entry has no
    // element list to read, hence the continue.
    if (mapEntry.action == 3) {
      if (at < links.size()) links.erase(links.begin() + long(at));
      continue;
    }
    if (mapEntry.action != 1 && mapEntry.action != 2) {
      if (error) {
        error->channel = nullptr;
        error->errorId = TROX_RET_FAILURE;
        snprintf(error->text, sizeof error->text, "<%s:%d> Unknown map entry action (%u)", __FILE__,
                 __LINE__, unsigned(mapEntry.action));
      }
      return TROX_RET_FAILURE;
    }
    // Actions 1 and 2 are treated alike: an unknown link is created and a known one is merged
    // into, whichever of the two was sent.
    if (at == links.size()) {
      links.emplace_back();
      links.back().name = name;
    }
    // The reference is taken after the possible emplace_back, which may move the vector's
    // elements. Nothing adds or removes links again until the next map entry, so it stays valid
    // through the element loop.
    XaqDirLink &link = links[at];
    TroxElementList list;
    DIR_CALL(troxDecodeElementList(pIter, &list, nullptr));
    TroxElementEntry element;
    while ((ret = troxDecodeElementEntry(pIter, &element)) != TROX_RET_CONTAINER_END) {
      if (ret < 0) {
        setError(error, __LINE__, "(ret = troxDecodeElementEntry(pIter, &element)) >= TROX_RET_SUCCESS", ret);
        return ret;
      }
      if (element.dataType == TROX_DT_UINT && nameIs(element.name, "Type")) {
        DIR_CALL(decodeUInt(pIter, &link.type));
        link.flags |= 0x1;
      } else if (element.dataType == TROX_DT_UINT && nameIs(element.name, "LinkState")) {
        // No flag is set for LinkState because encodeLinks writes it for each link, as 0 if it was
        // never received.
        DIR_CALL(decodeUInt(pIter, &link.linkState));
      } else if (element.dataType == TROX_DT_UINT && nameIs(element.name, "LinkCode")) {
        DIR_CALL(decodeUInt(pIter, &link.linkCode));
        link.flags |= 0x2;
      } else if (element.dataType == TROX_DT_ASCII_STRING && nameIs(element.name, "Text")) {
        link.text = str(element.encodedData);
        link.flags |= 0x4;
      } else {
        storeOther(&link.others, element);
      }
    }
  }
  return 0;
}

// 1 when the map changed the cache, 0, or negative.
int decodeMap(XaqDirectoryCache *cache, TroxDecodeIterator *pIter, TroxMsg *decMsg, TroxError *error) {
  int ret;
  // Header fields are stored before the map is read. Each overwrites its old value only if the
  // message carries it, and a bit in cache->flags tells encodeRefresh that there is something to
  // send.
  if (decMsg->msgBase.msgClass == TROX_MC_REFRESH) {
    TroxRefreshMsg &r = decMsg->refreshMsg;
    if (r.flags & TROX_RFMF_HAS_QOS) {
      cache->qos = r.qos;
      cache->flags |= 0x4;
    }
    if (r.flags & TROX_RFMF_HAS_PERM_DATA) {
      cache->permData = str(r.permData);
      cache->flags |= 0x1;
    }
    if (r.flags & TROX_RFMF_HAS_SEQ_NUM) {
      cache->seqNum = r.seqNum;
      cache->flags |= 0x2;
    }
  } else if (decMsg->updateMsg.flags & TROX_UPMF_HAS_SEQ_NUM) {
    cache->seqNum = decMsg->updateMsg.seqNum;
    cache->flags |= 0x2;
  }
  TroxMap map;
  DIR_CALL(troxDecodeMap(pIter, &map));
  DIR_TEST(map.containerType == TROX_DT_FILTER_LIST && map.keyPrimitiveType == TROX_DT_UINT);
  // Becomes true when a service is really removed or when an entry for a supported filter is met;
  // values are not compared, so resending identical data also counts as a change.
  bool changed = false;
  TroxMapEntry mapEntry;
  uint64_t serviceId = 0;
  while ((ret = troxDecodeMapEntry(pIter, &mapEntry, &serviceId)) != TROX_RET_CONTAINER_END) {
    if (ret < 0) {
      setError(error, __LINE__, "(ret = troxDecodeMapEntry(pIter, &mapEntry, &serviceId)) >= TROX_RET_SUCCESS", ret);
      return ret;
    }
    // Action 3 removes the service with its filters. An id that is not cached is ignored and does
    // not count as a change.
    if (mapEntry.action == 3) {
      if (cache->services.erase(serviceId)) changed = true;
      continue;
    }
    if (mapEntry.action != 1 && mapEntry.action != 2) {
      if (error) {
        error->channel = nullptr;
        error->errorId = TROX_RET_FAILURE;
        snprintf(error->text, sizeof error->text, "<%s:%d> Unknown map entry action (%u)", __FILE__,
                 __LINE__, unsigned(mapEntry.action));
      }
      return TROX_RET_FAILURE;
    }
    // Indexing the map inserts an empty pointer for a new id, which is filled in just below. For a
    // known id the existing service is reused, so actions 1 and 2 both merge into it.
    std::unique_ptr<XaqDirService> &slot = cache->services[serviceId];
    if (!slot) {
      slot.reset(new XaqDirService);
      slot->serviceId = serviceId;
    }
    XaqDirService *pService = slot.get();
    TroxFilterList filterList;
    DIR_CALL(troxDecodeFilterList(pIter, &filterList));
    TroxFilterEntry filterEntry;
    while ((ret = troxDecodeFilterEntry(pIter, &filterEntry)) != TROX_RET_CONTAINER_END) {
      if (ret < 0) {
        setError(error, __LINE__, "(ret = troxDecodeFilterEntry(pIter, &filterEntry)) >= TROX_RET_SUCCESS", ret);
        return ret;
      }
      uint8_t id = filterEntry.id;
      // Other filter ids are skipped without an error. They are not stored, so they do not
      // reappear in the refresh.
      if (id != 1 && id != 2 && id != 4 && id != 6) continue;
      changed = true;
      bool set = filterEntry.action == 1 || filterEntry.action == 2;
      bool clear = filterEntry.action == 3;
      // Links are handled apart because their payload is a map keyed by name, whereas the other
      // three filters hold an element list.
      if (id == 6) {
        if (set) {
          DIR_TEST(filterEntry.containerType == TROX_DT_MAP);
          if ((ret = decodeLinks(pIter, pService, error)) < 0) return ret;
        } else if (clear) {
          pService->links.clear();
          pService->filterFlags &= ~0x20u;
        }
        continue;
      }
      if (set) {
        DIR_TEST(filterEntry.containerType == TROX_DT_ELEMENT_LIST);
        // Only ids 1, 2 and 4 get this far, so the last arm can only be the load filter.
        ret = id == 1 ? decodeInfo(pIter, pService, error)
                      : id == 2 ? decodeState(pIter, pService, error) : decodeLoad(pIter, pService, error);
        if (ret < 0) return ret;
      } else if (clear) {
        XaqDirService fresh;
        if (id == 1) {
          // With infoFlags at 0, encodeInfo leaves out the optional elements, so numbers guarded
          // by a bit, such as supportsQosRange, may keep their old value: a later decode sets the
          // value and the bit together. Taking the filter's bit out of filterFlags below drops the
          // whole entry from the refresh.
          pService->infoFlags = 0;
          pService->serviceName.clear();
          pService->vendor.clear();
          pService->itemList.clear();
          pService->isSource = 0;
          memset(pService->capabilities, 0, sizeof pService->capabilities);
          pService->dictionariesProvided.clear();
          pService->dictionariesUsed.clear();
          pService->qualitiesOfService.clear();
          pService->infoOthers.clear();
          pService->filterFlags &= ~0x01u;
        } else if (id == 2) {
          pService->stateFlags = 0;
          pService->serviceState = pService->acceptingRequests = 0;
          pService->statusText.clear();
          pService->stateOthers.clear();
          pService->filterFlags &= ~0x02u;
        } else {
          // Clearing the flags is enough for the three numbers, since encodeLoad reads each one
          // only when its bit is set.
          pService->loadFlags = 0;
          pService->loadOthers.clear();
          pService->filterFlags &= ~0x08u;
        }
      }
    }
    // Gathers the filter bits of the services; encodeRefresh sends the result as the filter of the
    // message key.
    cache->filterMask |= pService->filterFlags;
  }
  return changed ? 1 : 0;
}

// ---- re-encoding ---------------------------------------------------------

int putUInt(TroxEncodeIterator *it, const char *name, const uint64_t *v) {
  TroxElementEntry e{};
  e.name = {uint32_t(strlen(name)), const_cast<char *>(name)};
  e.dataType = TROX_DT_UINT;
  return troxEncodeElementEntry(it, &e, v);
}
int putString(TroxEncodeIterator *it, const char *name, const std::string &v) {
  TroxElementEntry e{};
  e.name = {uint32_t(strlen(name)), const_cast<char *>(name)};
  e.dataType = TROX_DT_ASCII_STRING;
  TroxBufferPair p = pairOf(v);
  return troxEncodeElementEntry(it, &e, &p);
}
// Writes the bytes that storeOther kept, unchanged. That works because decoding and encoding both
// use the version held in the cache, so the stored form suits the new message.
int putOthers(TroxEncodeIterator *it, const std::vector<XaqOtherElement> &others) {
  for (const XaqOtherElement &o : others) {
    TroxElementEntry e{};
    e.name = pairOf(o.name);
    e.dataType = o.dataType;
    e.encodedData = pairOf(o.value);
    int ret = troxEncodeElementEntry(it, &e, nullptr);
    if (ret < 0) return ret;
  }
  return 0;
}
// Opens two nested containers, the element entry and the array inside it, and leaves both open.
// The caller adds its items and then calls endArrayEntry, which closes them in the reverse order.
int startArrayEntry(TroxEncodeIterator *it, const char *name, uint8_t type, uint16_t itemLength) {
  TroxElementEntry e{};
  e.name = {uint32_t(strlen(name)), const_cast<char *>(name)};
  e.dataType = TROX_DT_ARRAY;
  int ret = troxEncodeElementEntryInit(it, &e, 0);
  if (ret < 0) return ret;
  TroxArray array{};
  array.primitiveType = type;
  array.itemLength = itemLength;
  return troxEncodeArrayInit(it, &array);
}
int endArrayEntry(TroxEncodeIterator *it) {
  int ret = troxEncodeArrayComplete(it, TROX_TRUE);
  if (ret < 0) return ret;
  return troxEncodeElementEntryComplete(it, TROX_TRUE);
}

// Passes a negative result straight up without filling in an error. Running out of room is an
// ordinary outcome here, which encodeRefresh answers with a larger buffer, so only that function
// decides whether to report a failure.
#define ENC(call)                       \
  do {                                  \
    if ((ret = (call)) < 0) return ret; \
  } while (0)

int startList(TroxEncodeIterator *it) {
  TroxElementList list{};
  list.flags = TROX_ELF_HAS_STANDARD_DATA;
  return troxEncodeElementListInit(it, &list, nullptr, 0);
}

// Writes the merged info of one service. Name and Capabilities go out unconditionally, the array
// being empty when no bit is set; the other known elements depend on their infoFlags bit, and
// unknown ones follow at the end.
int encodeInfo(TroxEncodeIterator *it, const XaqDirService &s) {
  int ret;
  ENC(startList(it));
  ENC(putString(it, "Name", s.serviceName));
  if (s.infoFlags & 0x001) ENC(putString(it, "Vendor", s.vendor));
  if (s.infoFlags & 0x002) ENC(putUInt(it, "IsSource", &s.isSource));
  // An item length of 1 gives each capability one byte, which is enough because the loop below
  // runs from 0 to 255.
  ENC(startArrayEntry(it, "Capabilities", TROX_DT_UINT, 1));
  for (uint64_t c = 0; c < 256; ++c)
    if (s.capabilities[c / 8] & (1u << (c % 8))) ENC(troxEncodeArrayEntry(it, nullptr, &c));
  ENC(endArrayEntry(it));
  const std::vector<std::string> *lists[2] = {&s.dictionariesProvided, &s.dictionariesUsed};
  const char *listNames[2] = {"DictionariesProvided", "DictionariesUsed"};
  for (int i = 0; i < 2; ++i) {
    // Shifting 0x004 by the index gives 0x004 for the provided list and 0x008 for the used one,
    // the bits decodeInfo sets. A flagged but empty list is still written, as an empty array.
    if (!(s.infoFlags & (0x004u << i))) continue;
    ENC(startArrayEntry(it, listNames[i], TROX_DT_ASCII_STRING, 0));
    for (const std::string &n : *lists[i]) {
      TroxBufferPair p = pairOf(n);
      ENC(troxEncodeArrayEntry(it, nullptr, &p));
    }
    ENC(endArrayEntry(it));
  }
  if (s.infoFlags & 0x010) {
    ENC(startArrayEntry(it, "QoS", TROX_DT_QOS, 0));
    for (const TroxQos &q : s.qualitiesOfService) ENC(troxEncodeArrayEntry(it, nullptr, &q));
    ENC(endArrayEntry(it));
  }
  if (s.infoFlags & 0x020) ENC(putUInt(it, "SupportsQoSRange", &s.supportsQosRange));
  if (s.infoFlags & 0x040) ENC(putString(it, "ItemList", s.itemList));
  if (s.infoFlags & 0x080) ENC(putUInt(it, "SupportsOutOfBandSnapshots", &s.supportsOutOfBandSnapshots));
  if (s.infoFlags & 0x100) ENC(putUInt(it, "AcceptingConsumerStatus", &s.acceptingConsumerStatus));
  ENC(putOthers(it, s.infoOthers));
  return troxEncodeElementListComplete(it, TROX_TRUE);
}

// ServiceState is written without a flag test, since decodeState accepts no state entry that lacks
// it.
int encodeState(TroxEncodeIterator *it, const XaqDirService &s) {
  int ret;
  ENC(startList(it));
  ENC(putUInt(it, "ServiceState", &s.serviceState));
  if (s.stateFlags & 0x1) ENC(putUInt(it, "AcceptingRequests", &s.acceptingRequests));
  if (s.stateFlags & 0x2) {
    TroxElementEntry e{};
    e.name = {6, const_cast<char *>("Status")};
    e.dataType = TROX_DT_STATE;
    TroxState st{};
    st.streamState = s.statusStream;
    st.dataState = s.statusData;
    st.code = s.statusCode;
    st.text = pairOf(s.statusText);
    ENC(troxEncodeElementEntry(it, &e, &st));
  }
  ENC(putOthers(it, s.stateOthers));
  return troxEncodeElementListComplete(it, TROX_TRUE);
}

int encodeLoad(TroxEncodeIterator *it, const XaqDirService &s) {
  int ret;
  ENC(startList(it));
  if (s.loadFlags & 0x1) ENC(putUInt(it, "OpenLimit", &s.openLimit));
  if (s.loadFlags & 0x2) ENC(putUInt(it, "OpenWindow", &s.openWindow));
  if (s.loadFlags & 0x4) ENC(putUInt(it, "LoadFactor", &s.loadFactor));
  ENC(putOthers(it, s.loadOthers));
  return troxEncodeElementListComplete(it, TROX_TRUE);
}

int encodeLinks(TroxEncodeIterator *it, const XaqDirService &s) {
  int ret;
  TroxMap map{};
  map.keyPrimitiveType = TROX_DT_ASCII_STRING;
  map.containerType = TROX_DT_ELEMENT_LIST;
  ENC(troxEncodeMapInit(it, &map, 0, 0));
  for (const XaqDirLink &l : s.links) {
    // Each link goes out with action 2, however it arrived, because the refresh describes the
    // complete set and not the steps that led to it.
    TroxMapEntry me{};
    me.action = 2;
    TroxBufferPair key = pairOf(l.name);
    ENC(troxEncodeMapEntryInit(it, &me, &key, 0));
    ENC(startList(it));
    if (l.flags & 0x1) ENC(putUInt(it, "Type", &l.type));
    ENC(putUInt(it, "LinkState", &l.linkState));
    if (l.flags & 0x2) ENC(putUInt(it, "LinkCode", &l.linkCode));
    if (l.flags & 0x4) ENC(putString(it, "Text", l.text));
    ENC(putOthers(it, l.others));
    ENC(troxEncodeElementListComplete(it, TROX_TRUE));
    ENC(troxEncodeMapEntryComplete(it, TROX_TRUE));
  }
  return troxEncodeMapComplete(it, TROX_TRUE);
}

// Writes the services in ascending id order, as the map iterates. Each Init has its Complete in
// reverse order, and any negative result abandons the nested containers as they stand;
// encodeRefresh then starts over or discards the buffer.
int encodeServices(XaqDirectoryCache *cache, TroxEncodeIterator *it) {
  int ret;
  TroxMap map{};
  map.keyPrimitiveType = TROX_DT_UINT;
  map.containerType = TROX_DT_FILTER_LIST;
  ENC(troxEncodeMapInit(it, &map, 0, 0));
  for (auto &kv : cache->services) {
    const XaqDirService &s = *kv.second;
    TroxMapEntry me{};
    me.action = 2;
    ENC(troxEncodeMapEntryInit(it, &me, &s.serviceId, 0));
    TroxFilterList fl{};
    fl.containerType = TROX_DT_ELEMENT_LIST;
    ENC(troxEncodeFilterListInit(it, &fl));
    static const uint8_t ids[4] = {1, 2, 4, 6};
    for (uint8_t id : ids) {
      // Filter id n is held in bit n - 1 of filterFlags: id 4 gives 1 << 3 = 0x08, the load bit,
      // and id 6 gives 1 << 5 = 0x20, the links bit.
      if (!(s.filterFlags & (1u << (id - 1)))) continue;
      TroxFilterEntry fe{};
      fe.action = 2;
      fe.id = id;
      // The filter list declares element lists as its default content. The links entry holds a
      // map, so it has to state its own container type.
      if (id == 6) {
        fe.flags = TROX_FTEF_HAS_CONTAINER_TYPE;
        fe.containerType = TROX_DT_MAP;
      }
      ENC(troxEncodeFilterEntryInit(it, &fe, 0));
      ret = id == 1 ? encodeInfo(it, s) : id == 2 ? encodeState(it, s) : id == 4 ? encodeLoad(it, s) : encodeLinks(it, s);
      if (ret < 0) return ret;
      ENC(troxEncodeFilterEntryComplete(it, TROX_TRUE));
    }
    ENC(troxEncodeFilterListComplete(it, TROX_TRUE));
    ENC(troxEncodeMapEntryComplete(it, TROX_TRUE));
  }
  return troxEncodeMapComplete(it, TROX_TRUE);
}

// Re-encodes the whole refresh, growing the buffer until it fits or the cap
// is reached. 0, or negative with error set and the refresh emptied.
int encodeRefresh(XaqDirectoryCache *cache, TroxError *error) {
  // With no services there is no refresh to send. The old one is wiped, so its length becomes 0,
  // and this counts as success.
  if (cache->services.empty()) {
    xaqBufWipe(&cache->encoded);
    return 0;
  }
  TroxMsg m;
  troxClearMsg(&m);
  TroxRefreshMsg *pRefreshMsg = &m.refreshMsg;
  pRefreshMsg->msgBase.msgClass = TROX_MC_REFRESH;
  pRefreshMsg->msgBase.domainType = 4;
  pRefreshMsg->msgBase.streamId = cache->streamId;
  pRefreshMsg->msgBase.containerType = TROX_DT_MAP;
  pRefreshMsg->flags = 0x48;
  if (cache->flags & 0x4) {
    pRefreshMsg->flags |= TROX_RFMF_HAS_QOS;
    pRefreshMsg->qos = cache->qos;
  }
  if (cache->flags & 0x2) {
    pRefreshMsg->flags |= TROX_RFMF_HAS_SEQ_NUM;
    pRefreshMsg->seqNum = cache->seqNum;
  }
  if (cache->flags & 0x1) {
    pRefreshMsg->flags |= TROX_RFMF_HAS_PERM_DATA;
    // The message only borrows the permission data, and likewise the state text below. Both remain
    // untouched in the cache while the loop encodes, possibly several times.
    pRefreshMsg->permData = pairOf(cache->permData);
  }
  pRefreshMsg->state.streamState = cache->streamState;
  pRefreshMsg->state.dataState = cache->dataState;
  pRefreshMsg->state.code = cache->code;
  pRefreshMsg->state.text = pairOf(cache->text);
  pRefreshMsg->msgBase.msgKey.flags = TROX_MKF_HAS_FILTER;
  pRefreshMsg->msgBase.msgKey.filter = cache->filterMask;
  // The first attempt needs some room. A buffer that grew for an earlier refresh is reused at its
  // current size, which saves repeating the growth steps.
  if (cache->encoded.capacity < 256) {
    xaqBufWipe(&cache->encoded);
    if (!xaqBufReserve(&cache->encoded, 256)) goto fail_memory;
  }
  // Each pass encodes the message from the beginning with a fresh iterator, because the previous
  // pass may have stopped halfway and its buffer has been replaced.
  for (;;) {
    TroxBufferPair out = {cache->encoded.capacity, cache->encoded.data};
    TroxEncodeIterator encIter;
    troxClearEncodeIterator(&encIter);
    encIter.majorVersion = cache->majorVersion;
    encIter.minorVersion = cache->minorVersion;
    troxSetEncodeIteratorBuffer(&encIter, &out);
    int ret = troxEncodeMsgInit(&encIter, (TroxMsg *)pRefreshMsg, 0);
    // Two results may go on: the container code, after which the services are written, and no
    // room, which skips the services and the completion and drops to the growth step below.
    if (ret != TROX_RET_ENCODE_CONTAINER && ret != TROX_RET_NO_ROOM) {
      setError(error, __LINE__,
               "(ret = troxEncodeMsgInit(&encIter, (TroxMsg*)pRefreshMsg, 0)) == TROX_RET_ENCODE_CONTAINER",
               ret);
      xaqBufWipe(&cache->encoded);
      return ret < 0 ? ret : TROX_RET_FAILURE;
    }
    if (ret == TROX_RET_ENCODE_CONTAINER) ret = encodeServices(cache, &encIter);
    if (ret >= 0) ret = troxEncodeMsgComplete(&encIter, TROX_TRUE);
    if (ret >= 0) {
      cache->encoded.length = troxEncodedLength(&encIter);
      return 0;
    }
    // Only a lack of room is worth another try, and only below the cap. Any other code, or a
    // buffer already at the cap, ends the loop with the refresh wiped.
    if (ret != TROX_RET_NO_ROOM || cache->encoded.capacity >= cache->maxRefresh) {
      if (error) {
        error->channel = nullptr;
        error->errorId = ret;
        error->sysError = 0;
        snprintf(error->text, sizeof error->text, "<%s:%d> troxEncodeMsgComplete() failed with ret=%d",
                 __FILE__, __LINE__, ret);
      }
      xaqBufWipe(&cache->encoded);
      return ret;
    }
    // Doubled in 64 bits so that the product cannot wrap before it is compared with the cap. With
    // a cap of 1000 and a capacity of 512, the product 1024 is cut to 1000, and if that is still
    // too small the test above gives up.
    uint64_t next = uint64_t(cache->encoded.capacity) * 2;
    if (next > cache->maxRefresh) next = cache->maxRefresh;
    // The partial encoding is of no use, so the old buffer is released first and nothing is copied
    // across.
    xaqBufFree(&cache->encoded);
    if (!xaqBufReserve(&cache->encoded, uint32_t(next))) goto fail_memory;
  }
fail_memory:
  if (error) {
    error->channel = nullptr;
    error->errorId = TROX_RET_FAILURE;
    error->sysError = 0;
    snprintf(error->text, sizeof error->text, "<%s:%d> troxEncodeMsgComplete() failed with ret=%d",
             __FILE__, __LINE__, TROX_RET_FAILURE);
  }
  xaqBufWipe(&cache->encoded);
  return TROX_RET_FAILURE;
}

}  // namespace

// The clear comes first but leaves the stream state, data state, code and text alone, so these are
// set to their starting values here.
void xaqDirectoryCacheInit(XaqDirectoryCache *cache) {
  xaqDirectoryCacheClear(cache);
  cache->streamState = 1;
  cache->dataState = 1;
  cache->code = 0;
  cache->text.clear();
}

// Keeps the stream state, data state, code and text on purpose of its callers: a refresh or status
// stores its new state first and may then clear. Zeroing flags also retires the sequence number
// and quality of service, which are read only when their bits are set.
void xaqDirectoryCacheClear(XaqDirectoryCache *cache) {
  cache->services.clear();
  cache->permData.clear();
  cache->flags = 0;
  xaqBufWipe(&cache->encoded);
}

void xaqDirectoryCacheDestroy(XaqDirectoryCache *cache) {
  xaqDirectoryCacheClear(cache);
  xaqBufFree(&cache->encoded);
}

// Decodes one message into the cache and, if needed, rebuilds the refresh. The message buffer is
// only read during the call; what is kept has been copied. The cache's version fields must match
// the encoding of the message, as they drive the decoder.
int32_t xaqDirectoryCacheProcessMsg(XaqDirectoryCache *cache, const TroxBufferPair *msg, TroxError *error) {
  TroxDecodeIterator dIter;
  troxClearDecodeIterator(&dIter);
  dIter.majorVersion = cache->majorVersion;
  dIter.minorVersion = cache->minorVersion;
  troxSetDecodeIteratorBuffer(&dIter, msg);
  TroxMsg decMsg;
  int ret;
  DIR_CALL(troxDecodeMsg(&dIter, &decMsg));
  cache->streamId = decMsg.msgBase.streamId;
  int changed = 0;
  switch (decMsg.msgBase.msgClass) {
    // A request changes no services and does not touch the encoded refresh; only its stream id has
    // been taken over.
    case TROX_MC_REQUEST:
      return 0;
    case TROX_MC_REFRESH:
    case TROX_MC_UPDATE:
      DIR_TEST(decMsg.msgBase.containerType == TROX_DT_MAP);
      if (decMsg.msgBase.msgClass == TROX_MC_REFRESH) {
        const TroxState &st = decMsg.refreshMsg.state;
        cache->streamState = st.streamState;
        cache->dataState = st.dataState;
        cache->code = st.code;
        cache->text = str(st.text);
        // With this flag the refresh starts from an empty cache; without it, its map is merged
        // into the services already held. The clear must precede decodeMap, or it would drop what
        // was just decoded.
        if (decMsg.refreshMsg.flags & 0x100) xaqDirectoryCacheClear(cache);
      }
      changed = decodeMap(cache, &dIter, &decMsg, error);
      // decodeMap may have stopped halfway through a service, so the whole cache is dropped rather
      // than keeping a half-applied directory.
      if (changed < 0) {
        xaqDirectoryCacheClear(cache);
        return changed;
      }
      break;
    case TROX_MC_STATUS: {
      TroxStatusMsg &s = decMsg.statusMsg;
      if (s.flags & TROX_STMF_HAS_PERM_DATA) {
        cache->permData = str(s.permData);
        cache->flags |= 0x1;
      }
      if (s.flags & TROX_STMF_HAS_STATE) {
        cache->streamState = s.state.streamState;
        cache->dataState = s.state.dataState;
        cache->code = s.state.code;
        cache->text = str(s.state.text);
        // Stream states 3 and 4 end the directory: the services go, and the encode step below then
        // finds none and leaves no refresh.
        if (s.state.streamState == 3 || s.state.streamState == 4) xaqDirectoryCacheClear(cache);
      }
      // A status has no map to compare, so it forces a new encoding; the refresh carries the state
      // and permission data just stored.
      changed = 1;
      break;
    }
    default:
      if (error) {
        error->channel = nullptr;
        error->errorId = TROX_RET_FAILURE;
        error->sysError = 0;
        snprintf(error->text, sizeof error->text, "<%s:%d> Xaq Violation: unsupported msgClass (%u)",
                 __FILE__, __LINE__, unsigned(decMsg.msgBase.msgClass));
      }
      return TROX_RET_FAILURE;
  }
  // Skips the costly encoding when the map changed nothing and a refresh already exists. If there
  // is none, it goes on and tries to build one.
  if (!changed && cache->encoded.length) return 0;
  if ((ret = encodeRefresh(cache, error)) < 0) {
    // Services without a matching refresh must not linger, so a failed encoding empties the cache
    // as well; the application has to announce its services again.
    xaqDirectoryCacheClear(cache);
    return ret;
  }
  return 0;
}
