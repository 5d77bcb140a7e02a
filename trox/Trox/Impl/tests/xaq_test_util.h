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
  // Read only for unsigned elements; the other types take their value from s.
  uint64_t u = 0;
  std::string s;
};
inline El U(const std::string &n, uint64_t v) { return El{n, TROX_DT_UINT, v, ""}; }
inline El A(const std::string &n, const std::string &v) { return El{n, TROX_DT_ASCII_STRING, 0, v}; }
inline El B(const std::string &n, const std::string &v) { return El{n, TROX_DT_BUFFER, 0, v}; }

// Copies nothing: the string must outlive the pair and must not be resized meanwhile. The cast is
// needed because the pair holds a plain char pointer, and it also lets the encoders below write
// into their store strings.
inline TroxBufferPair P(const std::string &s) { return {uint32_t(s.size()), const_cast<char *>(s.data())}; }
// The length leaves out the closing zero, so P("user") has length 4.
inline TroxBufferPair P(const char *s) { return {uint32_t(strlen(s)), const_cast<char *>(s)}; }

inline Bytes ElementList(const std::vector<El> &els) {
  // Working space of 64 KiB for the encoder; only the part it filled is returned.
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
    // The encoder takes the value in three ways: a pointer to the number, a pointer to a buffer
    // pair, or, for bytes encoded beforehand, no value at all and the bytes in encodedData.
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
  // The estimate is made from the message itself, with 1024 bytes to spare, so long attributes and
  // bodies need no fixed limit here.
  std::string store(troxEstimateMsgEncodedSize(msg, TROX_CPF_ALL) + 1024, '\0');
  TroxBufferPair buf = P(store);
  TroxEncodeIterator it;
  troxClearEncodeIterator(&it);
  troxSetEncodeIteratorBuffer(&it, &buf);
  // A message that cannot be encoded gives an empty string; a test sees this only through what the
  // cache then does with it.
  if (troxEncodeMsg(&it, msg) < 0) return Bytes();
  return store.substr(0, troxEncodedLength(&it));
}

// A message decoded again: the record and a copy of its bytes.
struct Decoded {
  std::string bytes;
  TroxMsg msg;
  // Stays negative until Decode has run, so an unused record does not look like a good message.
  int ret = -1;
};
inline void Decode(const TroxBufferPair &in, Decoded *d) {
  // Takes its own copy first, so the record stays readable when a later call reuses the cache's
  // output buffer. A null pointer is replaced by "" because a string may not be assigned from
  // null.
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
  // Problems are returned as text, so a comparison in a test fails and shows them.
  if (troxDecodeElementList(&it, &list, nullptr) < 0) return "<bad list>";
  std::string out;
  TroxElementEntry e;
  int ret;
  // Each entry is read from the same iterator; for unsigned entries the value is decoded from it
  // before the next entry is asked for.
  while ((ret = troxDecodeElementEntry(&it, &e)) == TROX_RET_SUCCESS) {
    out += std::string(e.name.data, e.name.length) + ":" + std::to_string(e.dataType) + "=";
    if (e.dataType == TROX_DT_UINT) {
      uint64_t u = 0;
      troxDecodeUInt(&it, &u);
      out += std::to_string(u);
    } else if (e.dataType == TROX_DT_ASCII_STRING || e.dataType == TROX_DT_BUFFER) {
      out += std::string(e.encodedData.data, e.encodedData.length);
    } else {
      // Gives, for example, "QoS:15=#6;" for an array of 6 bytes.
      out += "#" + std::to_string(e.encodedData.length);
    }
    out += ";";
  }
  // The loop also ends on errors, so the normal end of the list is told apart from a broken entry
  // here.
  if (ret != TROX_RET_CONTAINER_END) out += "<bad entry>";
  return out;
}

inline Bytes LoginRequest(int32_t stream, const std::vector<El> &attrib, uint16_t flags = 0) {
  TroxMsg m;
  troxClearMsg(&m);
  // Kept in a variable because the message only points at these bytes until Encode has copied
  // them.
  Bytes a = ElementList(attrib);
  m.msgBase.msgClass = TROX_MC_REQUEST;
  m.msgBase.domainType = 1;
  m.msgBase.streamId = stream;
  // The tests pass 0x20 here for a request that does not wait for an answer.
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
  // A node's refresh is on stream 1 whatever stream the application used, which lets the tests see
  // the cache put the right one in.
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

// Sets no container type, so with the update class it serves as the directory message without a
// map.
inline Bytes SimpleMsg(uint8_t msgClass, uint8_t domain, int32_t stream) {
  TroxMsg m;
  troxClearMsg(&m);
  m.msgBase.msgClass = msgClass;
  m.msgBase.domainType = domain;
  m.msgBase.streamId = stream;
  return Encode(&m);
}

// ---- source directory messages ----

// A filter entry: id, action and (for actions 1 and 2) its element list, or
// raw bytes of another container.
struct Filter {
  uint8_t id;
  uint8_t action;
  std::vector<El> elements;
  uint8_t containerType = TROX_DT_ELEMENT_LIST;
  // Used only when containerType is not an element list; otherwise elements is encoded and this is
  // ignored.
  std::string raw;
};
struct Service {
  uint64_t id;
  uint8_t action;
  std::vector<Filter> filters;
};

inline Bytes FilterList(const std::vector<Filter> &filters) {
  std::string store(1 << 16, '\0');
  TroxBufferPair buf = P(store);
  TroxEncodeIterator it;
  troxClearEncodeIterator(&it);
  troxSetEncodeIteratorBuffer(&it, &buf);
  TroxFilterList fl{};
  // The default for all entries; an entry with another container has to carry its own type and the
  // flag for it.
  fl.containerType = TROX_DT_ELEMENT_LIST;
  troxEncodeFilterListInit(&it, &fl);
  // Holds the encoded bodies. An entry points into the newest one only until it is encoded in the
  // same pass, so it does not matter that a later push_back may move the strings.
  std::vector<Bytes> keep;
  for (const Filter &f : filters) {
    TroxFilterEntry fe{};
    fe.id = f.id;
    fe.action = f.action;
    if (f.containerType != TROX_DT_ELEMENT_LIST) {
      fe.flags = TROX_FTEF_HAS_CONTAINER_TYPE;
      fe.containerType = f.containerType;
    }
    // Action 3 clears the filter and carries no data.
    if (f.action != 3) {
      keep.push_back(f.containerType == TROX_DT_ELEMENT_LIST ? ElementList(f.elements) : f.raw);
      fe.encodedData = P(keep.back());
    }
    troxEncodeFilterEntry(&it, &fe);
  }
  troxEncodeFilterListComplete(&it, TROX_TRUE);
  return store.substr(0, troxEncodedLength(&it));
}

inline Bytes ServiceMap(const std::vector<Service> &services) {
  std::string store(1 << 16, '\0');
  TroxBufferPair buf = P(store);
  TroxEncodeIterator it;
  troxClearEncodeIterator(&it);
  troxSetEncodeIteratorBuffer(&it, &buf);
  TroxMap map{};
  map.keyPrimitiveType = TROX_DT_UINT;
  map.containerType = TROX_DT_FILTER_LIST;
  troxEncodeMapInit(&it, &map, 0, 0);
  for (const Service &s : services) {
    TroxMapEntry me{};
    me.action = s.action;
    // Declared outside the condition so that its bytes last until the map entry is encoded; for
    // action 3, a deleted service, it stays empty and unused.
    Bytes body;
    if (s.action != 3) {
      body = FilterList(s.filters);
      me.encodedData = P(body);
    }
    // The key is passed by address as a 64-bit unsigned number, matching keyPrimitiveType.
    troxEncodeMapEntry(&it, &me, &s.id);
  }
  troxEncodeMapComplete(&it, TROX_TRUE);
  return store.substr(0, troxEncodedLength(&it));
}

inline Bytes DirMsg(uint8_t msgClass, const std::vector<Service> &services, uint16_t flags = 0) {
  TroxMsg m;
  troxClearMsg(&m);
  m.msgBase.msgClass = msgClass;
  m.msgBase.domainType = 4;
  m.msgBase.streamId = 2;
  m.msgBase.containerType = TROX_DT_MAP;
  Bytes body = ServiceMap(services);
  m.msgBase.encodedDataBody = P(body);
  // The flags belong to the record of the message's own class, and only a refresh gets a state,
  // fixed at 1 for both stream and data.
  if (msgClass == TROX_MC_REFRESH) {
    m.refreshMsg.flags = flags;
    m.refreshMsg.state.streamState = 1;
    m.refreshMsg.state.dataState = 1;
  } else {
    m.updateMsg.flags = flags;
  }
  return Encode(&m);
}

inline Bytes DirStatus(uint8_t stream) {
  TroxMsg m;
  troxClearMsg(&m);
  m.msgBase.msgClass = TROX_MC_STATUS;
  m.msgBase.domainType = 4;
  m.msgBase.streamId = 2;
  // Announces the state; the data state is fixed at 2 and only the stream state varies.
  m.statusMsg.flags = TROX_STMF_HAS_STATE;
  m.statusMsg.state.streamState = stream;
  m.statusMsg.state.dataState = 2;
  return Encode(&m);
}

inline Bytes UIntArray(std::vector<uint64_t> values) {
  std::string store(4096, '\0');
  TroxBufferPair buf = P(store);
  TroxEncodeIterator it;
  troxClearEncodeIterator(&it);
  troxSetEncodeIteratorBuffer(&it, &buf);
  TroxArray a{TROX_DT_UINT, 0, {}};
  troxEncodeArrayInit(&it, &a);
  // Values go in by address with no encoded buffer, so {6, 300} becomes an array of two numbers.
  for (uint64_t v : values) troxEncodeArrayEntry(&it, nullptr, &v);
  troxEncodeArrayComplete(&it, TROX_TRUE);
  return store.substr(0, troxEncodedLength(&it));
}

// The array type sends ElementList down its branch for bytes encoded beforehand; an empty string
// therefore gives a blank array.
inline El Arr(const std::string &name, const Bytes &encoded) { return El{name, TROX_DT_ARRAY, 0, encoded}; }

inline Filter Info(const std::string &name, std::vector<El> more = {}) {
  // Name is always the first element and the extra ones follow in the order given, so Info("A",
  // {U("Mystery", 7)}) holds Name, then Mystery, in filter 1 with action 1.
  std::vector<El> els{A("Name", name)};
  els.insert(els.end(), more.begin(), more.end());
  return Filter{1, 1, els, TROX_DT_ELEMENT_LIST, ""};
}
inline Filter State(uint64_t up) { return Filter{2, 1, {U("ServiceState", up)}, TROX_DT_ELEMENT_LIST, ""}; }

// A directory refresh or update as text: per service "id{filter:elements}".
inline std::string DumpDirectory(const TroxBufferPair &msg) {
  // No message is not an error here: an emptied cache gives an empty text.
  if (!msg.length) return "";
  Decoded d;
  Decode(msg, &d);
  if (d.ret < 0) return "<bad msg>";
  TroxBufferPair b = P(d.bytes);
  TroxDecodeIterator it;
  troxClearDecodeIterator(&it);
  // The message is decoded a second time because Decode keeps its iterator to itself, and the map
  // has to be read by an iterator that has just passed the message header.
  troxSetDecodeIteratorBuffer(&it, &b);
  TroxMsg m;
  troxDecodeMsg(&it, &m);
  TroxMap map;
  if (troxDecodeMap(&it, &map) < 0) return "<bad map>";
  std::string out;
  TroxMapEntry me;
  uint64_t id;
  while (troxDecodeMapEntry(&it, &me, &id) == TROX_RET_SUCCESS) {
    out += std::to_string(id) + "{";
    TroxFilterList fl;
    // Map, filter list and filter entries share one iterator, so the filters must be read to their
    // end before the next service is asked for.
    troxDecodeFilterList(&it, &fl);
    TroxFilterEntry fe;
    while (troxDecodeFilterEntry(&it, &fe) == TROX_RET_SUCCESS) {
      out += std::to_string(fe.id) + ":";
      // Other containers show only their id. One service with both filters reads
      // "1{1:Name:17=A;|2:ServiceState:4=1;|}".
      if (fe.containerType == TROX_DT_ELEMENT_LIST) out += Walk(fe.encodedData);
      out += "|";
    }
    out += "}";
  }
  return out;
}

}  // namespace xaq_test

#endif
