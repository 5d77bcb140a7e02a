// Hand-made Jeb messages for the login and directory cache tests: element
// lists from a table of entries, whole messages, and the walk back to text.
#ifndef TROX_TROX_IMPL_TESTS_XAQ_TEST_UTIL_H
#define TROX_TROX_IMPL_TESTS_XAQ_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/troxCodec.h"

namespace xaq_test {

using Bytes = std::string;

// One element: its name, type and value (unsigned for type 4, bytes for
// strings and buffers, pre-encoded bytes for anything else).
struct El {
  std::string name;
  uint8_t type;
  uint64_t u = 0;
  std::string s;
};
inline El U(const std::string &n, uint64_t v) { return El{n, TROX_DT_UINT, v, ""}; }
inline El A(const std::string &n, const std::string &v) { return El{n, TROX_DT_ASCII_STRING, 0, v}; }
inline El B(const std::string &n, const std::string &v) { return El{n, TROX_DT_BUFFER, 0, v}; }

inline TroxBufferPair P(const std::string &s) { return {uint32_t(s.size()), const_cast<char *>(s.data())}; }
inline TroxBufferPair P(const char *s) { return {uint32_t(strlen(s)), const_cast<char *>(s)}; }

inline Bytes ElementList(const std::vector<El> &els) {
  std::string store(65536, '\0');
  TroxBufferPair buf = P(store);
  TroxEncodeIterator it;
  troxClearEncodeIterator(&it);
  troxSetEncodeIteratorBuffer(&it, &buf);
  TroxElementList list{};
  list.flags = TROX_ELF_HAS_STANDARD_DATA;
  troxEncodeElementListInit(&it, &list, nullptr, 0);
  for (const El &e : els) {
    TroxElementEntry entry{};
    entry.name = P(e.name);
    entry.dataType = e.type;
    if (e.type == TROX_DT_UINT) {
      troxEncodeElementEntry(&it, &entry, &e.u);
    } else if (e.type == TROX_DT_ASCII_STRING || e.type == TROX_DT_BUFFER) {
      TroxBufferPair v = P(e.s);
      troxEncodeElementEntry(&it, &entry, &v);
    } else {
      entry.encodedData = P(e.s);
      troxEncodeElementEntry(&it, &entry, nullptr);
    }
  }
  troxEncodeElementListComplete(&it, TROX_TRUE);
  return store.substr(0, troxEncodedLength(&it));
}

inline Bytes Encode(TroxMsg *msg) {
  std::string store(troxEstimateMsgEncodedSize(msg, TROX_CPF_ALL) + 1024, '\0');
  TroxBufferPair buf = P(store);
  TroxEncodeIterator it;
  troxClearEncodeIterator(&it);
  troxSetEncodeIteratorBuffer(&it, &buf);
  if (troxEncodeMsg(&it, msg) < 0) return Bytes();
  return store.substr(0, troxEncodedLength(&it));
}

// A message decoded again: the record and a copy of its bytes.
struct Decoded {
  std::string bytes;
  TroxMsg msg;
  int ret = -1;
};
inline void Decode(const TroxBufferPair &in, Decoded *d) {
  d->bytes.assign(in.data ? in.data : "", in.length);
  TroxBufferPair b = P(d->bytes);
  TroxDecodeIterator it;
  troxClearDecodeIterator(&it);
  troxSetDecodeIteratorBuffer(&it, &b);
  d->ret = troxDecodeMsg(&it, &d->msg);
}

// An element list as "name:type=value;" (value: number for type 4, text for
// strings and buffers, byte count otherwise).
inline std::string Walk(const TroxBufferPair &attrib) {
  TroxDecodeIterator it;
  troxClearDecodeIterator(&it);
  troxSetDecodeIteratorBuffer(&it, &attrib);
  TroxElementList list;
  if (troxDecodeElementList(&it, &list, nullptr) < 0) return "<bad list>";
  std::string out;
  TroxElementEntry e;
  int ret;
  while ((ret = troxDecodeElementEntry(&it, &e)) == TROX_RET_SUCCESS) {
    out += std::string(e.name.data, e.name.length) + ":" + std::to_string(e.dataType) + "=";
    if (e.dataType == TROX_DT_UINT) {
      uint64_t u = 0;
      troxDecodeUInt(&it, &u);
      out += std::to_string(u);
    } else if (e.dataType == TROX_DT_ASCII_STRING || e.dataType == TROX_DT_BUFFER) {
      out += std::string(e.encodedData.data, e.encodedData.length);
    } else {
      out += "#" + std::to_string(e.encodedData.length);
    }
    out += ";";
  }
  if (ret != TROX_RET_CONTAINER_END) out += "<bad entry>";
  return out;
}

inline Bytes LoginRequest(int32_t stream, const std::vector<El> &attrib, uint16_t flags = 0) {
  TroxMsg m;
  troxClearMsg(&m);
  Bytes a = ElementList(attrib);
  m.msgBase.msgClass = TROX_MC_REQUEST;
  m.msgBase.domainType = 1;
  m.msgBase.streamId = stream;
  m.requestMsg.flags = flags;
  m.msgBase.msgKey.flags = TROX_MKF_HAS_NAME | TROX_MKF_HAS_NAME_TYPE | TROX_MKF_HAS_ATTRIB;
  m.msgBase.msgKey.name = P("user");
  m.msgBase.msgKey.nameType = 1;
  m.msgBase.msgKey.attribContainerType = TROX_DT_ELEMENT_LIST;
  m.msgBase.msgKey.encodedAttrib = P(a);
  return Encode(&m);
}

inline Bytes LoginRefresh(uint8_t stream, uint8_t data, const std::vector<El> &attrib,
                          uint16_t flags = TROX_RFMF_HAS_MSG_KEY, const std::string &text = "") {
  TroxMsg m;
  troxClearMsg(&m);
  Bytes a = ElementList(attrib);
  m.msgBase.msgClass = TROX_MC_REFRESH;
  m.msgBase.domainType = 1;
  m.msgBase.streamId = 1;
  m.refreshMsg.flags = flags;
  m.refreshMsg.state.streamState = stream;
  m.refreshMsg.state.dataState = data;
  m.refreshMsg.state.text = P(text);
  m.msgBase.msgKey.flags = TROX_MKF_HAS_NAME | TROX_MKF_HAS_ATTRIB;
  m.msgBase.msgKey.name = P("user");
  m.msgBase.msgKey.attribContainerType = TROX_DT_ELEMENT_LIST;
  m.msgBase.msgKey.encodedAttrib = P(a);
  return Encode(&m);
}

inline Bytes SimpleMsg(uint8_t msgClass, uint8_t domain, int32_t stream) {
  TroxMsg m;
  troxClearMsg(&m);
  m.msgBase.msgClass = msgClass;
  m.msgBase.domainType = domain;
  m.msgBase.streamId = stream;
  return Encode(&m);
}

}  // namespace xaq_test

#endif
