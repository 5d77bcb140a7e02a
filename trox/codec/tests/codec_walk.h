// Walks whatever a decode iterator is positioned on, down to the primitives,
// and renders it as text: containers with their entries, primitives with
// their decoded values. Used by the tests to compare whole structures and by
// the fuzz targets to reach every decoder.
#ifndef TROX_CODEC_TESTS_CODEC_WALK_H
#define TROX_CODEC_TESTS_CODEC_WALK_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "codec/troxCodec.h"

namespace codec_walk {

// Turns encoded bytes into one line of text by recursive descent. Container picks a walker by
// type; the walker decodes its header, loops over the entries and hands their payloads to Data,
// which goes back to Container for nested containers or on to Primitive for values. The walkers
// move one shared iterator, so a nested container has to be closed before the next entry is
// decoded. They also share one budget through a pointer, which bounds the entries of the whole
// descent. Errors become part of the text as '!' and the return code, and '}' appears just where a
// container reached its proper end.
inline std::string Text(const TroxBufferPair& b) { return b.length ? std::string(b.data, b.length) : std::string(); }
inline std::string Num(long long v) { return std::to_string(v); }
inline std::string Fail(int ret) { return "!" + std::to_string(ret); }

// The primitive the iterator is on, decoded with the decoder of its type.
inline std::string Primitive(TroxDecodeIterator* it, uint8_t type) {
  int ret = -1;
  std::string out;
  switch (type) {
    case TROX_DT_INT: {
      int64_t v = 0;
      ret = troxDecodeInt(it, &v);
      out = Num(v);
      break;
    }
    case TROX_DT_UINT: {
      uint64_t v = 0;
      ret = troxDecodeUInt(it, &v);
      out = std::to_string(v);
      break;
    }
    case TROX_DT_FLOAT: {
      float v = 0;
      ret = troxDecodeFloat(it, &v);
      char b[32];
      std::snprintf(b, sizeof b, "%g", double(v));
      out = b;
      break;
    }
    case TROX_DT_DOUBLE: {
      double v = 0;
      ret = troxDecodeDouble(it, &v);
      char b[32];
      // %g keeps six significant digits, so values that differ only beyond these render alike. Its
      // longest output is far shorter than the 32 bytes.
      std::snprintf(b, sizeof b, "%g", v);
      out = b;
      break;
    }
    case TROX_DT_REAL: {
      TroxReal v{};
      ret = troxDecodeReal(it, &v);
      // Value and hint are shown apart, without scaling: value 5 with hint 14 gives "5h14".
      out = v.isBlank ? "blank" : Num(v.value) + "h" + Num(v.hint);
      break;
    }
    case TROX_DT_DATE: {
      TroxDate v{};
      ret = troxDecodeDate(it, &v);
      out = Num(v.day) + "." + Num(v.month) + "." + Num(v.year);
      break;
    }
    case TROX_DT_TIME: {
      TroxTime v{};
      ret = troxDecodeTime(it, &v);
      out = Num(v.hour) + ":" + Num(v.minute) + ":" + Num(v.second) + "." + Num(v.millisecond);
      break;
    }
    case TROX_DT_DATETIME: {
      TroxDateTime v{};
      ret = troxDecodeDateTime(it, &v);
      out = Num(v.date.day) + "." + Num(v.date.month) + "." + Num(v.date.year) + " " + Num(v.time.hour) + ":" +
            Num(v.time.minute) + ":" + Num(v.time.second) + "." + Num(v.time.millisecond);
      break;
    }
    case TROX_DT_QOS: {
      TroxQos v{};
      ret = troxDecodeQos(it, &v);
      out = "qos" + Num(v.timeliness) + "/" + Num(v.rate) + "/" + Num(v.dynamic) + "/" + Num(v.timeInfo) + "/" +
            Num(v.rateInfo);
      break;
    }
    case TROX_DT_STATE: {
      TroxState v{};
      ret = troxDecodeState(it, &v);
      out = "state" + Num(v.streamState) + "/" + Num(v.dataState) + "/" + Num(v.code) + "/" + Text(v.text);
      break;
    }
    case TROX_DT_ENUM: {
      uint16_t v = 0;
      ret = troxDecodeEnum(it, &v);
      out = "e" + Num(v);
      break;
    }
    case TROX_DT_BUFFER:
    case TROX_DT_ASCII_STRING:
    case TROX_DT_UTF8_STRING:
    case TROX_DT_VARNEX_STRING: {
      TroxBufferPair v{};
      ret = troxDecodeBuffer(it, &v);
      out = "'" + Text(v) + "'";
      break;
    }
    default:
      return "?" + Num(type);
  }
  // Blank is tested before the sign of ret, so a blank item shows neither a failure code nor the
  // zeroed value formatted above.
  if (ret == TROX_RET_BLANK) return "blank";
  return ret < 0 ? Fail(ret) : out;
}

// Walks the container of the given type the iterator is on. budget bounds
// the entries walked in all (arbitrary input may announce many).
std::string Container(TroxDecodeIterator* it, uint8_t type, const TroxLocalElementSetDefDb* defs, int* budget);

// The data an entry decoder left the iterator on: a container, or a
// primitive. A container that fails part way leaves its level open; the
// walk of the enclosing container cannot go on from there (false).
inline std::string Data(TroxDecodeIterator* it, uint8_t type, const TroxLocalElementSetDefDb* defs, int* budget,
                        bool* ok) {
  *ok = true;
  if (type == TROX_DT_ARRAY || type == TROX_DT_ELEMENT_LIST || type == TROX_DT_FILTER_LIST || type == TROX_DT_MAP ||
      type == TROX_DT_MSG) {
    // A container that ends properly brings the iterator back to this level. One that stops on an
    // error or on a spent budget leaves its own level open, and decoding the next outer entry
    // would then act on the inner container.
    const int8_t level = it->level;
    std::string s = Container(it, type, defs, budget);
    *ok = it->level == level;
    return s;
  }
  // Container types without a walker are named by number and left undecoded. The test has to
  // follow the list above, or nested containers would end here too.
  if (type >= TROX_DT_NO_DATA) return "#" + Num(type);
  return Primitive(it, type);
}

inline std::string ElementList(TroxDecodeIterator* it, const TroxLocalElementSetDefDb* defs, int* budget) {
  TroxElementList list;
  int ret = troxDecodeElementList(it, &list, defs);
  if (ret == TROX_RET_EMPTY_CONTAINER) return "EL{}";
  if (ret < 0) return "EL" + Fail(ret);
  std::string out = "EL{";
  TroxElementEntry e;
  // The budget is decremented before the test, so a budget of n admits at most n - 1 entries. When
  // it runs out, the decoder is not called and ret keeps its previous value, so the text ends in
  // '!' and that code instead of '}'.
  while (--*budget > 0 && (ret = troxDecodeElementEntry(it, &e)) == TROX_RET_SUCCESS) {
    bool ok;
    out += Text(e.name) + "=" + Data(it, e.dataType, defs, budget, &ok) + ";";
    if (!ok) return out + "!";
  }
  return ret == TROX_RET_CONTAINER_END ? out + "}" : out + Fail(ret);
}

inline std::string FilterList(TroxDecodeIterator* it, const TroxLocalElementSetDefDb* defs, int* budget) {
  TroxFilterList list;
  int ret = troxDecodeFilterList(it, &list);
  if (ret == TROX_RET_EMPTY_CONTAINER) return "FL{}";
  if (ret < 0) return "FL" + Fail(ret);
  std::string out = "FL{";
  TroxFilterEntry e;
  while (--*budget > 0 && (ret = troxDecodeFilterEntry(it, &e)) == TROX_RET_SUCCESS) {
    out += Num(e.id) + "/" + Num(e.action);
    if (e.permData.length) out += "p'" + Text(e.permData) + "'";
    if (e.encodedData.length) {
      bool ok;
      // The entry's container type counts here, not the list's, because an entry may name its own.
      // For an entry that names none, the decoder supplies the type of the list.
      out += "=" + Data(it, e.containerType, defs, budget, &ok);
      if (!ok) return out + "!";
    }
    out += ";";
  }
  return ret == TROX_RET_CONTAINER_END ? out + "}" : out + Fail(ret);
}

// Takes no set definitions from outside: element lists below a map see the definitions of that map
// or none.
inline std::string Map(TroxDecodeIterator* it, int* budget) {
  TroxMap map;
  int ret = troxDecodeMap(it, &map);
  if (ret == TROX_RET_EMPTY_CONTAINER) return "MAP{}";
  if (ret < 0) return "MAP" + Fail(ret);
  std::string out = "MAP";
  // The definitions live in this call's frame and defs points at them, so they stay valid for the
  // summary and every entry walked below. If the map has none, or they fail to decode, defs stays
  // null and the walk goes on without them.
  TroxLocalElementSetDefDb db;
  troxClearLocalElementSetDefDb(&db);
  const TroxLocalElementSetDefDb* defs = nullptr;
  if (map.flags & TROX_MPF_HAS_SET_DEFS) {
    ret = troxDecodeLocalElementSetDefDb(it, &db);
    if (ret == TROX_RET_SUCCESS) defs = &db;
    out += "defs" + Num(ret);
  }
  if (map.flags & TROX_MPF_HAS_SUMMARY_DATA) {
    bool ok;
    // The iterator stands on the summary at this point, after any set definitions. The summary has
    // to be walked to its end before the first entry can be decoded.
    out += "[" + Data(it, map.containerType, defs, budget, &ok) + "]";
    if (!ok) return out + "!";
  }
  out += "{";
  TroxMapEntry e;
  // Room for a decoded key of each type the entry decoder may write, which it picks by the map's
  // key type. The value is not read again; the text comes from the key's encoded bytes.
  union {
    int64_t i;
    uint64_t u;
    double d;
    TroxReal real;
    TroxDateTime dateTime;
    TroxQos qos;
    TroxState state;
    TroxBufferPair buffer;
  } key;
  while (--*budget > 0 && (ret = troxDecodeMapEntry(it, &e, &key)) == TROX_RET_SUCCESS) {
    // The key as its own primitive: decode it again from its bytes.
    TroxDecodeIterator k;
    // A second iterator, bounded to the key's bytes, leaves the main one on the entry's data. A
    // key decoder that wants more bytes than the key has then fails instead of reading on into
    // that data.
    troxClearDecodeIterator(&k);
    const char* end = e.encodedKey.data + e.encodedKey.length;
    k.curPos = e.encodedKey.data;
    k.levels[0].endPos = end;
    out += Num(e.action) + ":" + Primitive(&k, map.keyPrimitiveType);
    if (e.permData.length) out += "p'" + Text(e.permData) + "'";
    if (e.encodedData.length) {
      bool ok;
      out += "=" + Data(it, map.containerType, defs, budget, &ok);
      if (!ok) return out + "!";
    }
    out += ";";
  }
  return ret == TROX_RET_CONTAINER_END ? out + "}" : out + Fail(ret);
}

inline std::string Array(TroxDecodeIterator* it, int* budget) {
  TroxArray array;
  int ret = troxDecodeArray(it, &array);
  if (ret == TROX_RET_BLANK) return "AR blank";
  if (ret < 0) return "AR" + Fail(ret);
  std::string out = "AR" + Num(array.primitiveType) + "/" + Num(array.itemLength) + "{";
  TroxBufferPair item;
  // The entry decoder positions the iterator on the item and Primitive decodes it from there; the
  // returned bytes are not used. An item that Primitive cannot decode is shown as its code and
  // does not end the loop.
  while (--*budget > 0 && (ret = troxDecodeArrayEntry(it, &item)) == TROX_RET_SUCCESS)
    out += Primitive(it, array.primitiveType) + ";";
  return ret == TROX_RET_CONTAINER_END ? out + "}" : out + Fail(ret);
}

inline std::string Msg(TroxDecodeIterator* it, int* budget) {
  TroxMsg msg;
  const int8_t level = it->level;
  int ret = troxDecodeMsg(it, &msg);
  if (ret < 0) return "MSG" + Fail(ret);
  const TroxMsgBase& b = msg.msgBase;
  std::string out = "MSG" + Num(b.msgClass) + "/" + Num(b.domainType) + "/" + Num(b.streamId);
  // Taken before the key attribute is decoded, since that changes the level as well. A raised
  // level means that the header decoder has opened the body for walking; otherwise the body is
  // only reported by type and length.
  const bool bodyOpen = it->level > level;
  const TroxMsgKey& key = b.msgKey;
  if (key.flags & TROX_MKF_HAS_NAME) out += " '" + Text(key.name) + "'";
  if ((key.flags & TROX_MKF_HAS_ATTRIB) && key.attribContainerType != TROX_DT_NO_DATA) {
    const int8_t before = it->level;
    ret = troxDecodeMsgKeyAttrib(it, &key);
    if (ret < 0) return out + " attrib" + Fail(ret);
    out += " attrib" + Container(it, key.attribContainerType, nullptr, budget);
    // The attribute's end returns the iterator to the header.
    if (it->level != before) return out + "!";
  }
  if (!bodyOpen) return out + " body" + Num(b.containerType) + ":" + Num(b.encodedDataBody.length);
  return out + " " + Container(it, b.containerType, nullptr, budget);
}

inline std::string Container(TroxDecodeIterator* it, uint8_t type, const TroxLocalElementSetDefDb* defs,
                             int* budget) {
  switch (type) {
    case TROX_DT_ELEMENT_LIST:
      return ElementList(it, defs, budget);
    case TROX_DT_FILTER_LIST:
      return FilterList(it, defs, budget);
    case TROX_DT_MAP:
      return Map(it, budget);
    case TROX_DT_ARRAY:
      return Array(it, budget);
    case TROX_DT_MSG:
      return Msg(it, budget);
    default:
      return "#" + Num(type);
  }
}

// Walks the bytes as a container of the given type.
inline std::string WalkBytes(const char* data, size_t size, uint8_t type, int budget = 100000) {
  // The const_cast is needed because the pair holds a non-const pointer; the walk itself only
  // decodes.
  TroxBufferPair pair = {uint32_t(size), const_cast<char*>(data)};
  TroxDecodeIterator it;
  troxClearDecodeIterator(&it);
  troxSetDecodeIteratorBuffer(&it, &pair);
  return Container(&it, type, nullptr, &budget);
}

}  // namespace codec_walk

#endif
