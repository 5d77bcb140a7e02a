// Messages: the header of the eight classes with their fields and key, the
// one-call and in-place encoders, and the in-place decoder.
#include "codec/troxContainer_int.h"
#include "codec/troxMessage.h"
#include "codec/troxMsgFields_int.h"

namespace trox_codec {
namespace {

// Encodes and decodes message headers and bodies on an iterator level. The encoder reserves two
// bytes for the header length, writes the class fields, key, extended header and trailing fields,
// and fills in the length last. Where a key attribute or extended header has no given bytes, the
// level's state records what is owed, and the matching complete call resumes the header; an
// attribute has to be finished before the extended header. The decoder reads the same order
// through a bounded cursor, then either puts the iterator on the body or leaves the message.
constexpr uint16_t kExtHeader = 0x01;  // the same bit in every class
constexpr uint8_t kMaxLen8 = 0xFF;

// A length with a null pointer counts as empty too, so such a field is dropped or treated as one
// to be encoded in place.
bool isEmpty(const TroxBufferPair& b) { return b.length == 0 || b.data == nullptr; }

// ---- writing ------------------------------------------------------------------------
// Each step checks its room (-21) and that the length form can hold the
// value (-23) before writing.

struct Writer {
  // Steps move the iterator itself and do not undo earlier ones. Each user of a Writer ends in
  // failMsg on an error, which rewinds the whole message.
  TroxEncodeIterator* iter;

  bool left(std::ptrdiff_t n) const { return roomFor(iter, n); }
  int u8(uint8_t v) {
    if (!left(1)) return TROX_RET_NO_ROOM;
    *U(iter->curPos++) = v;
    return TROX_RET_SUCCESS;
  }
  int u16(uint16_t v) {
    if (!left(2)) return TROX_RET_NO_ROOM;
    put16(U(iter->curPos), v);
    iter->curPos += 2;
    return TROX_RET_SUCCESS;
  }
  int u32(uint32_t v) {
    if (!left(4)) return TROX_RET_NO_ROOM;
    put32(U(iter->curPos), v);
    iter->curPos += 4;
    return TROX_RET_SUCCESS;
  }
  int len15(uint32_t v) {
    if (v > kLen15Max) return TROX_RET_DATA_TOO_LONG;
    if (!left(len15Size(v))) return TROX_RET_NO_ROOM;
    iter->curPos = C(putLen15(U(iter->curPos), v));
    return TROX_RET_SUCCESS;
  }
  int len16(uint32_t v) {
    if (v > kLen16Max) return TROX_RET_DATA_TOO_LONG;
    if (!left(len16Size(v))) return TROX_RET_NO_ROOM;
    iter->curPos = C(putLen16(U(iter->curPos), v));
    return TROX_RET_SUCCESS;
  }
  int bytes(const TroxBufferPair& b) {
    if (!left(b.length)) return TROX_RET_NO_ROOM;
    iter->curPos = putBytes(iter->curPos, b);
    return TROX_RET_SUCCESS;
  }
  int len8Bytes(const TroxBufferPair& b) {
    if (b.length > kMaxLen8) return TROX_RET_DATA_TOO_LONG;
    if (!left(1 + std::ptrdiff_t(b.length))) return TROX_RET_NO_ROOM;
    iter->curPos = putLen8Bytes(iter->curPos, b);
    return TROX_RET_SUCCESS;
  }
  int len15Bytes(const TroxBufferPair& b) {
    // The length may already be written when the bytes turn out not to fit; the rewind in failMsg
    // takes it back.
    if (const int ret = len15(b.length)) return ret;
    return bytes(b);
  }
  int len16Bytes(const TroxBufferPair& b) {
    if (b.length > kLen16Max) return TROX_RET_DATA_TOO_LONG;
    if (!left(std::ptrdiff_t(len16Size(b.length)) + b.length)) return TROX_RET_NO_ROOM;
    iter->curPos = putLen16Bytes(iter->curPos, b);
    return TROX_RET_SUCCESS;
  }
  int postUserInfo(const TroxPostUserInfo& info) {
    if (!left(8)) return TROX_RET_NO_ROOM;
    put32(U(iter->curPos), info.postUserAddr);
    put32(U(iter->curPos) + 4, info.postUserId);
    iter->curPos += 8;
    return TROX_RET_SUCCESS;
  }
  // Qos and state contents without their length prefix.
  int raw(uint8_t type, const void* value) {
    // Positive codes become success here, because TRY returns on any nonzero value and would
    // otherwise end the header early.
    const int ret = typeInfo(type).encodeRaw(iter, value);
    return ret < 0 ? ret : TROX_RET_SUCCESS;
  }
};

// Returns from the enclosing function on any nonzero code. The do-while form makes it a single
// statement, so it can follow an if without braces.
#define TRY(expr)                     \
  do {                                \
    if (const int ret_ = (expr)) return ret_; \
  } while (0)

// Gives a reference, so the decoder can both store the flags and later clear bits in the caller's
// record.
uint16_t& classFlags(TroxMsg& m) { return m.requestMsg.flags; }  // every class begins with its flags
// Callers have checked the class.
const TroxBufferPair& extendedHeader(const TroxMsg& m) { return *extendedHeaderOf(const_cast<TroxMsg&>(m)); }

// The flags as written: bits whose field is empty are cleared.
uint16_t wireFlags(const TroxMsg& m) {
  // Works on a copy and leaves the caller's flags alone. The decoder reads a field for each bit
  // that is set, so a bit without its field would make it take the following bytes for that field.
  // encodeHeader and encodeTrailing both call this and must see the same flags.
  uint16_t f = const_cast<TroxMsg&>(m).requestMsg.flags;
  auto clearIf = [&f](bool cond, uint16_t bit) {
    if (cond) f = uint16_t(f & ~bit);
  };
  switch (m.msgBase.msgClass) {
    case TROX_MC_REFRESH:
      clearIf(isEmpty(m.refreshMsg.permData), TROX_RFMF_HAS_PERM_DATA);
      break;
    case TROX_MC_STATUS:
      clearIf(isEmpty(m.statusMsg.permData), TROX_STMF_HAS_PERM_DATA);
      clearIf(isEmpty(m.statusMsg.groupId), TROX_STMF_HAS_GROUP_ID);
      break;
    case TROX_MC_UPDATE:
      clearIf(isEmpty(m.updateMsg.permData), TROX_UPMF_HAS_PERM_DATA);
      // Count and time share one bit, so it goes only when both are 0: a count of 0 with a time of
      // 5 is still written in full.
      clearIf(m.updateMsg.conflationCount == 0 && m.updateMsg.conflationTime == 0, TROX_UPMF_HAS_CONF_INFO);
      break;
    case TROX_MC_ACK:
      clearIf(m.ackMsg.nakCode == 0, TROX_AKMF_HAS_NAK_CODE);
      clearIf(isEmpty(m.ackMsg.text), TROX_AKMF_HAS_TEXT);
      break;
    case TROX_MC_GENERIC:
      clearIf(isEmpty(m.genericMsg.permData), TROX_GNMF_HAS_PERM_DATA);
      break;
    case TROX_MC_POST:
      clearIf(m.postMsg.postId == 0, TROX_PSMF_HAS_POST_ID);
      clearIf(isEmpty(m.postMsg.permData), TROX_PSMF_HAS_PERM_DATA);
      break;
    default:
      break;
  }
  return f;
}

// How the header encoding ended: what is left to be written in place.
struct HeaderOpen {
  // ext and attrib are not set together: while an attribute is open, an extended header is noted
  // in extAfterAttrib instead, even when its bytes are already given.
  bool attrib = false;         // the key attribute (its slot is slot2)
  bool extAfterAttrib = false; // the extended header, once the attribute is done
  bool ext = false;            // the extended header (its one-byte slot is slot1)
};

// Writes the key behind a two-byte length slot, which is patched at the end, or left open when the
// attribute is still to come. The optional fields must keep the order in which decodeKey reads
// them.
int encodeKey(Writer& w, TroxEncodeLevel* lv, const TroxMsgKey& key, HeaderOpen& open) {
  TroxEncodeIterator* iter = w.iter;
  if (!w.left(2)) return TROX_RET_NO_ROOM;
  char* const keyLength = iter->curPos;
  iter->curPos += 2;
  uint16_t kf = key.flags;
  // The name type lies inside the name's branch here and in decodeKey, so its bit cannot stand
  // without a name.
  if (isEmpty(key.name)) kf = uint16_t(kf & ~TROX_MKF_HAS_NAME);
  if (!(kf & TROX_MKF_HAS_NAME)) kf = uint16_t(kf & ~TROX_MKF_HAS_NAME_TYPE);
  TRY(w.len15(kf));
  if (kf & TROX_MKF_HAS_SERVICE_ID) TRY(w.len16(key.serviceId));
  if (kf & TROX_MKF_HAS_NAME) {
    TRY(w.len8Bytes(key.name));
    if (kf & TROX_MKF_HAS_NAME_TYPE) TRY(w.u8(key.nameType));
  }
  if (kf & TROX_MKF_HAS_FILTER) TRY(w.u32(key.filter));
  if (kf & TROX_MKF_HAS_IDENTIFIER) TRY(w.u32(uint32_t(key.identifier)));
  if (kf & TROX_MKF_HAS_ATTRIB) {
    // Room for the type byte and a two-byte length slot, asked for at once. An attribute of the
    // no-data type takes only the type byte.
    if (!w.left(3)) return TROX_RET_NO_ROOM;
    const uint8_t type = key.attribContainerType;
    *U(iter->curPos++) = uint8_t(type - TROX_DT_NO_DATA);
    if (isEmpty(key.encodedAttrib)) {
      // Encoded in place next; the key length stays open until then.
      if (type != TROX_DT_NO_DATA) reserveSlot(iter, lv->slot2Pos, lv->slot2Width, 2);
      // Two lengths are now open: the attribute's in slot2 and the key's in slot1.
      // troxEncodeMsgKeyAttribComplete closes both.
      lv->slot1Pos = keyLength;
      lv->slot1Width = 2;
      open.attrib = true;
      return TROX_RET_SUCCESS;
    }
    if (type != TROX_DT_NO_DATA) TRY(w.len15Bytes(key.encodedAttrib));
  }
  return patchLen15Slot(iter, keyLength, 2);
}

// Class fields in wire order up to the extended header; the key where the
// class has it.
int encodeHeader(TroxEncodeIterator* iter, TroxEncodeLevel* lv, const TroxMsg& m, HeaderOpen& open) {
  Writer w{iter};
  const TroxMsgBase& base = m.msgBase;
  // The fixed part is one byte of class, one of domain type and four of stream id, which
  // troxDecodeMsg reads back at offsets 0, 1 and 2.
  if (!w.left(6)) return TROX_RET_NO_ROOM;
  u8p p = U(iter->curPos);
  p[0] = base.msgClass;
  p[1] = base.domainType;
  put32(p + 2, uint32_t(base.streamId));
  iter->curPos += 6;
  // From here on f decides, not the record's own flags, so the fields written match the bits
  // written.
  const uint16_t f = wireFlags(m);
  TRY(w.len15(f));
  TRY(w.u8(uint8_t(base.containerType - TROX_DT_NO_DATA)));
  bool hasKey = false;
  switch (base.msgClass) {
    case TROX_MC_REQUEST: {
      const TroxRequestMsg& r = m.requestMsg;
      if (f & TROX_RQMF_HAS_PRIORITY) {
        TRY(w.u8(r.priorityClass));
        TRY(w.len16(r.priorityCount));
      }
      if (f & TROX_RQMF_HAS_QOS) TRY(w.raw(TROX_DT_QOS, &r.qos));
      if (f & TROX_RQMF_HAS_WORST_QOS) TRY(w.raw(TROX_DT_QOS, &r.worstQos));
      // A request has no key flag; its key is always written, and always read.
      hasKey = true;
      break;
    }
    case TROX_MC_REFRESH: {
      const TroxRefreshMsg& r = m.refreshMsg;
      if (f & TROX_RFMF_HAS_SEQ_NUM) TRY(w.u32(r.seqNum));
      TRY(w.raw(TROX_DT_STATE, &r.state));
      // The group id of a refresh has no flag, so something must stand in its place. An empty one
      // is written as the three bytes 02 00 00: a length of 2 and two zero bytes.
      if (isEmpty(r.groupId)) {
        static const char kNoGroup[2] = {0, 0};
        TRY(w.len8Bytes(TroxBufferPair{2, const_cast<char*>(kNoGroup)}));
      } else {
        TRY(w.len8Bytes(r.groupId));
      }
      if (f & TROX_RFMF_HAS_PERM_DATA) TRY(w.len15Bytes(r.permData));
      if (f & TROX_RFMF_HAS_QOS) TRY(w.raw(TROX_DT_QOS, &r.qos));
      hasKey = f & TROX_RFMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_STATUS: {
      const TroxStatusMsg& s = m.statusMsg;
      if (f & TROX_STMF_HAS_STATE) TRY(w.raw(TROX_DT_STATE, &s.state));
      if (f & TROX_STMF_HAS_GROUP_ID) TRY(w.len8Bytes(s.groupId));
      if (f & TROX_STMF_HAS_PERM_DATA) TRY(w.len15Bytes(s.permData));
      hasKey = f & TROX_STMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_UPDATE: {
      const TroxUpdateMsg& u = m.updateMsg;
      TRY(w.u8(u.updateType));
      if (f & TROX_UPMF_HAS_SEQ_NUM) TRY(w.u32(u.seqNum));
      if (f & TROX_UPMF_HAS_CONF_INFO) {
        TRY(w.len15(u.conflationCount));
        TRY(w.u16(u.conflationTime));
      }
      if (f & TROX_UPMF_HAS_PERM_DATA) TRY(w.len15Bytes(u.permData));
      hasKey = f & TROX_UPMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_ACK: {
      const TroxAckMsg& a = m.ackMsg;
      TRY(w.u32(a.ackId));
      if (f & TROX_AKMF_HAS_NAK_CODE) TRY(w.u8(a.nakCode));
      if (f & TROX_AKMF_HAS_TEXT) TRY(w.len16Bytes(a.text));
      if (f & TROX_AKMF_HAS_SEQ_NUM) TRY(w.u32(a.seqNum));
      hasKey = f & TROX_AKMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_GENERIC: {
      const TroxGenericMsg& g = m.genericMsg;
      if (f & TROX_GNMF_HAS_SEQ_NUM) TRY(w.u32(g.seqNum));
      if (f & TROX_GNMF_HAS_SECONDARY_SEQ_NUM) TRY(w.u32(g.secondarySeqNum));
      if (f & TROX_GNMF_HAS_PERM_DATA) TRY(w.len15Bytes(g.permData));
      hasKey = f & TROX_GNMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_POST: {
      const TroxPostMsg& s = m.postMsg;
      TRY(w.postUserInfo(s.postUserInfo));
      if (f & TROX_PSMF_HAS_SEQ_NUM) TRY(w.u32(s.seqNum));
      if (f & TROX_PSMF_HAS_POST_ID) TRY(w.u32(s.postId));
      if (f & TROX_PSMF_HAS_PERM_DATA) TRY(w.len15Bytes(s.permData));
      hasKey = f & TROX_PSMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_CLOSE:
      break;
    default:
      // The class is first checked here, after some bytes were written; startMsg rewinds them.
      return TROX_RET_BAD_ARGUMENT;
  }
  if (hasKey) TRY(encodeKey(w, lv, base.msgKey, open));
  if (f & kExtHeader) {
    const TroxBufferPair& ext = extendedHeader(m);
    // The extended header follows the key on the wire, so it cannot be written while the attribute
    // is open. slot1 is also still taken by the key length.
    if (open.attrib) {
      open.extAfterAttrib = true;
    } else if (!isEmpty(ext)) {
      TRY(w.len8Bytes(ext));
    } else {
      if (!w.left(1)) return TROX_RET_NO_ROOM;
      // One byte is enough, as the extended header has a one-byte length.
      // troxEncodeExtendedHeaderComplete fills it in.
      reserveSlot(iter, lv->slot1Pos, lv->slot1Width, 1);
      open.ext = true;
    }
  }
  return TROX_RET_SUCCESS;
}

// The fields after the extended header, written once the header is whole.
int encodeTrailing(TroxEncodeIterator* iter, const TroxMsg& m) {
  // Post user info comes before the part number, and the part number before the user rights, as
  // the decoder expects. The other classes have nothing to write here.
  Writer w{iter};
  const uint16_t f = wireFlags(m);
  switch (m.msgBase.msgClass) {
    case TROX_MC_REFRESH:
      if (f & TROX_RFMF_HAS_POST_USER_INFO) TRY(w.postUserInfo(m.refreshMsg.postUserInfo));
      if (f & TROX_RFMF_HAS_PART_NUM) TRY(w.len15(m.refreshMsg.partNum));
      break;
    case TROX_MC_STATUS:
      if (f & TROX_STMF_HAS_POST_USER_INFO) TRY(w.postUserInfo(m.statusMsg.postUserInfo));
      break;
    case TROX_MC_UPDATE:
      if (f & TROX_UPMF_HAS_POST_USER_INFO) TRY(w.postUserInfo(m.updateMsg.postUserInfo));
      break;
    case TROX_MC_GENERIC:
      if (f & TROX_GNMF_HAS_PART_NUM) TRY(w.len15(m.genericMsg.partNum));
      break;
    case TROX_MC_POST:
      if (f & TROX_PSMF_HAS_PART_NUM) TRY(w.len15(m.postMsg.partNum));
      if (f & TROX_PSMF_HAS_POST_USER_RIGHTS) TRY(w.len15(m.postMsg.postUserRights));
      break;
    default:
      break;
  }
  return TROX_RET_SUCCESS;
}

// The record is read again when the header is finished, so between troxEncodeMsgInit and the last
// complete call of the header the caller must keep it alive and its flags and fields unchanged.
const TroxMsg& msgOf(const TroxEncodeLevel* lv) { return *static_cast<const TroxMsg*>(lv->container); }

// Drops everything written for the message; the level waits for
// troxEncodeMsgComplete.
int failMsg(TroxEncodeIterator* iter, TroxEncodeLevel* lv, int ret) {
  // The code is passed through, so a caller who gives up a part on purpose gets success back,
  // although the message is dropped.
  iter->curPos = lv->containerStart;
  lv->state = kStFailed;
  return ret;
}

int patchHeaderLength(TroxEncodeIterator* iter, TroxEncodeLevel* lv) {
  // The length leaves out its own two bytes: a message that starts at offset 100 with a header
  // ending at 130 gets 28. It runs up to curPos, so it must be patched before any body byte is
  // written.
  const std::ptrdiff_t n = iter->curPos - (lv->containerStart + 2);
  if (n > 0xFFFF) return TROX_RET_DATA_TOO_LONG;
  put16(U(lv->containerStart), uint16_t(n));
  return TROX_RET_SUCCESS;
}

// The trailing fields and the header length: the header is complete.
int finishHeader(TroxEncodeIterator* iter, TroxEncodeLevel* lv) {
  const TroxMsg& m = msgOf(lv);
  // Trailing fields belong to the header, so they go in before its length is measured.
  int ret = encodeTrailing(iter, m);
  if (ret == TROX_RET_SUCCESS) ret = patchHeaderLength(iter, lv);
  if (ret < 0) return failMsg(iter, lv, ret);
  lv->slot1Pos = lv->slot2Pos = nullptr;
  lv->slot1Width = lv->slot2Width = 0;
  lv->state = kStWait;
  // TROX_RET_ENCODE_CONTAINER tells the caller that a body is to follow; with the no-data type the
  // message can be completed at once.
  return m.msgBase.containerType == TROX_DT_NO_DATA ? TROX_RET_SUCCESS : TROX_RET_ENCODE_CONTAINER;
}

// Opens the message level and writes the header as far as it can go.
int startMsg(TroxEncodeIterator* iter, TroxMsg* msg, TroxEncodeLevel** out, HeaderOpen& open) {
  TroxEncodeLevel* lv;
  if (const int ret = openEncodeLevel(iter, TROX_DT_MSG, msg, &lv)) return ret;
  *out = lv;
  // These two bytes are held for the header length. From here on an error rewinds to the start of
  // the message but leaves its level open.
  if (!roomFor(iter, 2)) return failMsg(iter, lv, TROX_RET_NO_ROOM);
  lv->countPos = iter->curPos;
  iter->curPos += 2;
  if (const int ret = encodeHeader(iter, lv, *msg, open)) return failMsg(iter, lv, ret);
  return TROX_RET_SUCCESS;
}

// Returns null both when the current level is no message and when it is one in another state, so a
// complete call made out of turn changes nothing.
TroxEncodeLevel* msgLevel(TroxEncodeIterator* iter, uint8_t state) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_MSG);
  return lv && lv->state == state ? lv : nullptr;
}

// ---- reading ------------------------------------------------------------------------
// Every field is checked against the end of the header before it is read.

struct Reader {
  // The unread range runs from p up to, but not including, end. Copying a Reader gives an
  // independent cursor, which trailing uses to try a field.
  cu8p p;
  cu8p end;

  bool has(std::ptrdiff_t n) const { return end - p >= n; }
  bool u8(uint8_t& v) {
    if (!has(1)) return false;
    v = *p++;
    return true;
  }
  bool u16(uint16_t& v) {
    if (!has(2)) return false;
    v = get16(p);
    p += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (!has(4)) return false;
    v = get32(p);
    p += 4;
    return true;
  }
  template <bool (*GetLen)(cu8p&, cu8p, uint32_t&)>
  bool len(uint16_t& v) {
    uint32_t n;
    if (!GetLen(p, end, n)) return false;
    // The narrowing loses nothing with the forms used here, getLen15 and getLen16, whose values
    // fit in 16 bits.
    v = uint16_t(n);
    return true;
  }
  template <bool (*GetLen)(cu8p&, cu8p, uint32_t&)>
  bool sized(TroxBufferPair& b) {
    cu8p bytes;
    uint32_t n;
    if (!getSized<GetLen>(p, end, bytes, n)) return false;
    setPair(&b, bytes, n);
    return true;
  }
  // The address may be consumed before the id is found missing; trailing reads through a copy, so
  // its own position does not suffer.
  bool postUserInfo(TroxPostUserInfo& info) { return u32(info.postUserAddr) && u32(info.postUserId); }
  bool qos(TroxQos& q) {
    uint8_t b;
    if (!u8(b)) return false;
    q = TroxQos{};
    // Three bits of timeliness, four of rate, one of dynamic. The byte 0x6A gives 3, 5 and 0; both
    // values are above 2, so two 16-bit fields follow and five bytes are read in all. 0x22 gives
    // 1, 1 and 0 and stands alone.
    q.timeliness = b >> 5;
    q.rate = (b >> 1) & 0x0F;
    q.dynamic = b & 1;
    if (q.timeliness > 2 && !u16(q.timeInfo)) return false;
    if (q.rate > 2 && !u16(q.rateInfo)) return false;
    return true;
  }
  bool state(TroxState& s) {
    uint8_t b;
    if (!u8(b) || !u8(s.code) || !sized<getLen15>(s.text)) return false;
    // The upper five bits hold the stream state and the lower three the data state: 0x0A is stream
    // state 1 with data state 2.
    s.streamState = b >> 3;
    s.dataState = b & 0x07;
    return true;
  }
  // A trailing field is taken only when the header holds it whole; else its
  // flag is cleared and its value stays 0, and so for every trailing field
  // after it.
  bool ended = false;
  template <typename T, typename Read>
  void trailing(uint16_t& flags, uint16_t bit, T& value, Read read) {
    if (!(flags & bit)) return;
    // Reads on a copy and moves p only on success. If a refresh has both trailing flags but just 5
    // bytes are left, the 8-byte user info fails, and the part number is then dropped too,
    // although a length could be read from those 5 bytes.
    Reader probe = *this;
    if (!ended && read(probe, value)) {
      p = probe.p;
      return;
    }
    ended = true;
    value = T{};
    flags = uint16_t(flags & ~bit);
  }
};

bool decodeKey(Reader& r, TroxMsgKey& key) {
  TroxBufferPair bytes;
  if (!r.sized<getLen15>(bytes)) return false;
  // The inner reader ends with the key, so no key field can run into what follows. The outer one
  // is already past the whole key, and bytes left over at the key's end are skipped.
  Reader k{U(bytes.data), U(bytes.data) + bytes.length};
  if (!k.len<getLen15>(key.flags)) return false;
  if ((key.flags & TROX_MKF_HAS_SERVICE_ID) && !k.len<getLen16>(key.serviceId)) return false;
  if (key.flags & TROX_MKF_HAS_NAME) {
    if (!k.sized<getLen8>(key.name)) return false;
    if ((key.flags & TROX_MKF_HAS_NAME_TYPE) && !k.u8(key.nameType)) return false;
  }
  if ((key.flags & TROX_MKF_HAS_FILTER) && !k.u32(key.filter)) return false;
  uint32_t id;
  if (key.flags & TROX_MKF_HAS_IDENTIFIER) {
    if (!k.u32(id)) return false;
    key.identifier = int32_t(id);
  }
  if (key.flags & TROX_MKF_HAS_ATTRIB) {
    uint8_t type;
    if (!k.u8(type)) return false;
    key.attribContainerType = uint8_t(type + TROX_DT_NO_DATA);
    if (key.attribContainerType != TROX_DT_NO_DATA && !k.sized<getLen15>(key.encodedAttrib)) return false;
  }
  return true;
}

// Plain functions, so that they can be handed to trailing as its read step.
bool readPui(Reader& r, TroxPostUserInfo& v) { return r.postUserInfo(v); }
bool readLen15(Reader& r, uint16_t& v) { return r.len<getLen15>(v); }

// The class fields after the container type, within the header.
bool decodeClassFields(Reader& r, TroxMsg& m) {
  TroxMsgBase& base = m.msgBase;
  // A reference into the record: when trailing clears a bit, the caller sees that the field is
  // absent.
  uint16_t& f = classFlags(m);
  bool hasKey = false;
  switch (base.msgClass) {
    case TROX_MC_REQUEST: {
      TroxRequestMsg& q = m.requestMsg;
      // Defaults for a request without priority; they are overwritten when the flag is set.
      q.priorityClass = 1;
      q.priorityCount = 1;
      if ((f & TROX_RQMF_HAS_PRIORITY) && !(r.u8(q.priorityClass) && r.len<getLen16>(q.priorityCount))) return false;
      if ((f & TROX_RQMF_HAS_QOS) && !r.qos(q.qos)) return false;
      if ((f & TROX_RQMF_HAS_WORST_QOS) && !r.qos(q.worstQos)) return false;
      hasKey = true;
      break;
    }
    case TROX_MC_REFRESH: {
      TroxRefreshMsg& s = m.refreshMsg;
      if ((f & TROX_RFMF_HAS_SEQ_NUM) && !r.u32(s.seqNum)) return false;
      // State and group id have no flag in a refresh and are read in each one.
      if (!r.state(s.state) || !r.sized<getLen8>(s.groupId)) return false;
      if ((f & TROX_RFMF_HAS_PERM_DATA) && !r.sized<getLen15>(s.permData)) return false;
      if ((f & TROX_RFMF_HAS_QOS) && !r.qos(s.qos)) return false;
      hasKey = f & TROX_RFMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_STATUS: {
      TroxStatusMsg& s = m.statusMsg;
      if ((f & TROX_STMF_HAS_STATE) && !r.state(s.state)) return false;
      if ((f & TROX_STMF_HAS_GROUP_ID) && !r.sized<getLen8>(s.groupId)) return false;
      if ((f & TROX_STMF_HAS_PERM_DATA) && !r.sized<getLen15>(s.permData)) return false;
      hasKey = f & TROX_STMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_UPDATE: {
      TroxUpdateMsg& u = m.updateMsg;
      if (!r.u8(u.updateType)) return false;
      if ((f & TROX_UPMF_HAS_SEQ_NUM) && !r.u32(u.seqNum)) return false;
      if ((f & TROX_UPMF_HAS_CONF_INFO) && !(r.len<getLen15>(u.conflationCount) && r.u16(u.conflationTime)))
        return false;
      if ((f & TROX_UPMF_HAS_PERM_DATA) && !r.sized<getLen15>(u.permData)) return false;
      hasKey = f & TROX_UPMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_ACK: {
      TroxAckMsg& a = m.ackMsg;
      if (!r.u32(a.ackId)) return false;
      if ((f & TROX_AKMF_HAS_NAK_CODE) && !r.u8(a.nakCode)) return false;
      if ((f & TROX_AKMF_HAS_TEXT) && !r.sized<getLen16>(a.text)) return false;
      if ((f & TROX_AKMF_HAS_SEQ_NUM) && !r.u32(a.seqNum)) return false;
      hasKey = f & TROX_AKMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_GENERIC: {
      TroxGenericMsg& g = m.genericMsg;
      if ((f & TROX_GNMF_HAS_SEQ_NUM) && !r.u32(g.seqNum)) return false;
      if ((f & TROX_GNMF_HAS_SECONDARY_SEQ_NUM) && !r.u32(g.secondarySeqNum)) return false;
      if ((f & TROX_GNMF_HAS_PERM_DATA) && !r.sized<getLen15>(g.permData)) return false;
      hasKey = f & TROX_GNMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_POST: {
      TroxPostMsg& s = m.postMsg;
      if (!r.postUserInfo(s.postUserInfo)) return false;
      if ((f & TROX_PSMF_HAS_SEQ_NUM) && !r.u32(s.seqNum)) return false;
      if ((f & TROX_PSMF_HAS_POST_ID) && !r.u32(s.postId)) return false;
      if ((f & TROX_PSMF_HAS_PERM_DATA) && !r.sized<getLen15>(s.permData)) return false;
      hasKey = f & TROX_PSMF_HAS_MSG_KEY;
      break;
    }
    default:
      break;
  }
  if (hasKey && !decodeKey(r, base.msgKey)) return false;
  // The cast only removes the const that extendedHeader adds; the record itself is writable here.
  if ((f & kExtHeader) && !r.sized<getLen8>(const_cast<TroxBufferPair&>(extendedHeader(m)))) return false;
  // These fields come last, so for most classes a header that ends early only loses them. The
  // generic part number is the exception: when its flag is set it must be there, or the message
  // fails.
  switch (base.msgClass) {
    case TROX_MC_REFRESH:
      r.trailing(f, TROX_RFMF_HAS_POST_USER_INFO, m.refreshMsg.postUserInfo, readPui);
      r.trailing(f, TROX_RFMF_HAS_PART_NUM, m.refreshMsg.partNum, readLen15);
      break;
    case TROX_MC_STATUS:
      r.trailing(f, TROX_STMF_HAS_POST_USER_INFO, m.statusMsg.postUserInfo, readPui);
      break;
    case TROX_MC_UPDATE:
      r.trailing(f, TROX_UPMF_HAS_POST_USER_INFO, m.updateMsg.postUserInfo, readPui);
      break;
    case TROX_MC_GENERIC:
      if ((f & TROX_GNMF_HAS_PART_NUM) && !r.len<getLen15>(m.genericMsg.partNum)) return false;
      break;
    case TROX_MC_POST:
      r.trailing(f, TROX_PSMF_HAS_PART_NUM, m.postMsg.partNum, readLen15);
      r.trailing(f, TROX_PSMF_HAS_POST_USER_RIGHTS, m.postMsg.postUserRights, readLen15);
      break;
    default:
      break;
  }
  return true;
}

// Bodies the iterator stays on; the others are stepped over.
bool isWalkedBody(uint8_t type) {
  // Types listed here have the iterator left on the body; for the others troxDecodeMsg still sets
  // encodedDataBody but closes the level itself.
  switch (type) {
    case TROX_DT_FIELD_LIST:
    case TROX_DT_ELEMENT_LIST:
    case TROX_DT_FILTER_LIST:
    case TROX_DT_VECTOR:
    case TROX_DT_MAP:
    case TROX_DT_SERIES:
    case TROX_DT_MSG:
      return true;
    default:
      return false;
  }
}

}  // namespace
}  // namespace trox_codec

using namespace trox_codec;

extern "C" {

// Writes header and body in one call and closes the level itself, so no complete call follows a
// success. After an error past startMsg's opening of the level, that level is still there for
// troxEncodeMsgComplete.
int troxEncodeMsg(TroxEncodeIterator* iter, TroxMsg* msg) {
  const TroxBufferPair& body = msg->msgBase.encodedDataBody;
  if (body.length && !body.data) return TROX_RET_BAD_ARGUMENT;
  TroxEncodeLevel* lv;
  HeaderOpen open;
  if (const int ret = startMsg(iter, msg, &lv, open)) return ret;
  // One call leaves no chance to encode a part in place, so an attribute or extended header that
  // is flagged but empty is an error here.
  if (open.attrib || open.ext) return failMsg(iter, lv, TROX_RET_TRUNCATED);
  if (const int ret = encodeTrailing(iter, *msg)) return failMsg(iter, lv, ret);
  if (msg->msgBase.containerType == TROX_DT_NO_DATA && body.length) return failMsg(iter, lv, TROX_RET_BAD_CONTAINER);
  // Has to come before the body is copied, since the length runs up to curPos. The body has no
  // length of its own: it is whatever follows the header up to the end of the message.
  if (const int ret = patchHeaderLength(iter, lv)) return failMsg(iter, lv, ret);
  if (!roomFor(iter, body.length)) return failMsg(iter, lv, TROX_RET_NO_ROOM);
  iter->curPos = putBytes(iter->curPos, body);
  --iter->level;
  return TROX_RET_SUCCESS;
}

// Returns what the caller has to encode next: the key attribute, the extended header, the body, or
// nothing more for the no-data type.
int troxEncodeMsgInit(TroxEncodeIterator* iter, TroxMsg* msg, uint32_t sizeHint) {
  (void)sizeHint;
  TroxEncodeLevel* lv;
  HeaderOpen open;
  if (const int ret = startMsg(iter, msg, &lv, open)) return ret;
  if (open.attrib) {
    // The state remembers whether an extended header is still owed, because open does not outlive
    // this call.
    lv->state = open.extAfterAttrib ? kStKeyAttribExtHeader : kStKeyAttribBody;
    return TROX_RET_KEY_ATTRIB_NEXT;
  }
  if (open.ext) {
    lv->state = kStExtHeader;
    return TROX_RET_EXT_HEADER_NEXT;
  }
  return finishHeader(iter, lv);
}

int troxEncodeMsgKeyAttribComplete(TroxEncodeIterator* iter, TroxBool success) {
  // Two states are valid here, so the level is looked up directly instead of through msgLevel.
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_MSG);
  if (!lv || (lv->state != kStKeyAttribBody && lv->state != kStKeyAttribExtHeader)) return TROX_RET_BAD_ARGUMENT;
  if (!success) return failMsg(iter, lv, TROX_RET_SUCCESS);
  // An attribute of the no-data type has no length to patch.
  if (lv->slot2Width == 0) return failMsg(iter, lv, TROX_RET_FAILURE);
  // Both lengths end at the current position, the attribute's inside the key's. They are closed
  // before the extended header is written, whose bytes belong to neither.
  if (patchLen15Slot(iter, lv->slot2Pos, 2) || patchLen15Slot(iter, lv->slot1Pos, 2))
    return failMsg(iter, lv, TROX_RET_BAD_DATA);
  lv->slot1Pos = lv->slot2Pos = nullptr;
  lv->slot1Width = lv->slot2Width = 0;
  if (lv->state == kStKeyAttribBody) return finishHeader(iter, lv);
  // The attribute is done and slot1 is free again, so the extended header can now be copied, or
  // take the slot for encoding in place.
  const TroxBufferPair& ext = extendedHeader(msgOf(lv));
  if (!isEmpty(ext)) {
    Writer w{iter};
    if (const int ret = w.len8Bytes(ext)) return failMsg(iter, lv, ret);
    return finishHeader(iter, lv);
  }
  if (!roomFor(iter, 1)) return failMsg(iter, lv, TROX_RET_NO_ROOM);
  reserveSlot(iter, lv->slot1Pos, lv->slot1Width, 1);
  lv->state = kStExtHeader;
  return TROX_RET_EXT_HEADER_NEXT;
}

int troxEncodeExtendedHeaderComplete(TroxEncodeIterator* iter, TroxBool success) {
  TroxEncodeLevel* lv = msgLevel(iter, kStExtHeader);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  if (!success) return failMsg(iter, lv, TROX_RET_SUCCESS);
  // The slot byte is not counted: with the slot at offset 40 and the iterator at 52, the length is
  // 11. More than 255 does not fit the byte, and the message is dropped.
  const std::ptrdiff_t n = iter->curPos - (lv->slot1Pos + 1);
  if (n > kMaxLen8) return failMsg(iter, lv, TROX_RET_DATA_TOO_LONG);
  *U(lv->slot1Pos) = uint8_t(n);
  return finishHeader(iter, lv);
}

int troxEncodeMsgComplete(TroxEncodeIterator* iter, TroxBool success) {
  bool refused;
  TroxEncodeLevel* lv = completingLevel(iter, TROX_DT_MSG, &refused);
  if (refused) return TROX_RET_SUCCESS;
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  int ret = TROX_RET_SUCCESS;
  // A header still waiting for parts encoded in place cannot be kept.
  if (success && lv->state != kStWait) {
    ret = TROX_RET_TRUNCATED;
    success = false;
  }
  // Rewinding to the start removes header and body together, so nothing of a failed message
  // remains in the buffer.
  if (!success) iter->curPos = lv->containerStart;
  --iter->level;
  return ret;
}

// Decodes the whole header at once, then leaves the iterator on a body it can walk, or closes the
// level when there is none. Errors close the level too, so the caller has nothing to clean up.
int troxDecodeMsg(TroxDecodeIterator* iter, TroxMsg* msg) {
  TroxDecodeLevel* lv;
  if (const int ret = openDecodeLevel(iter, TROX_DT_MSG, msg, &lv)) return ret;
  auto fail = [iter](int ret) {
    --iter->level;
    return ret;
  };
  const cu8p start = U(iter->curPos);
  const cu8p end = U(lv->endPos);
  // An empty level and a level of a single byte return different codes, the first as truncated,
  // the second as a failure.
  if (start == end) return fail(TROX_RET_TRUNCATED);
  // The header must lie within this level, not only within the buffer.
  if (end - start < 2) return fail(TROX_RET_FAILURE);
  const uint16_t headerLength = get16(start);
  if (end - (start + 2) < headerLength) return fail(TROX_RET_FAILURE);
  // With a message of 100 bytes and a header length of 28, the header ends at offset 30 and the
  // remaining 70 bytes are the body.
  const cu8p headerEnd = start + 2 + headerLength;
  Reader r{start + 2, headerEnd};
  // Only the low five bits of the first byte are the class. has(6) is tested first, so that this
  // byte and the fixed part after it may be read.
  if (!r.has(6) || (r.p[0] & 0x1F) < TROX_MC_REQUEST || (r.p[0] & 0x1F) > TROX_MC_POST)
    return fail(TROX_RET_FAILURE);
  // Decoded into the caller's record, whose contents are kept aside and put
  // back when the header fails, so that a failure leaves it as it was.
  // (Decoding into a record of its own and copying that out whole would read
  // the decoder's narrow stores back with wide loads, which stalls.) Both
  // copies and the clear are plain vector moves: a string instruction costs
  // more to start than this record takes to clear.
  alignas(16) static const TroxMsg kClear = {};
  alignas(16) TroxMsg saved;
  std::memcpy(&saved, msg, sizeof saved);
  std::memcpy(msg, &kClear, sizeof *msg);
  // Takes over from fail once the record has been cleared, and differs from it only in putting the
  // saved contents back.
  auto failRestoring = [iter, msg, &saved](int ret) {
    std::memcpy(msg, &saved, sizeof *msg);
    --iter->level;
    return ret;
  };
  TroxMsg& m = *msg;
  TroxMsgBase& base = m.msgBase;
  base.msgClass = r.p[0] & 0x1F;
  base.domainType = r.p[1];
  base.streamId = int32_t(get32(r.p + 2));
  r.p += 6;
  // Covers the message from its header length to the end of the level, body included.
  setPair(&base.encodedMsgBuffer, start, uint32_t(end - start));
  uint8_t type;
  // The flags go straight into the record, as decodeClassFields works from them.
  if (!r.len<getLen15>(classFlags(m)) || !r.u8(type)) return failRestoring(TROX_RET_FAILURE);
  base.containerType = uint8_t(type + TROX_DT_NO_DATA);
  if (!decodeClassFields(r, m)) return failRestoring(TROX_RET_TRUNCATED);
  // Set before the choice below, so the caller has the body's bytes even when the iterator does
  // not stay on them.
  setPair(&base.encodedDataBody, headerEnd, uint32_t(end - headerEnd));
  if (headerEnd == end || !isWalkedBody(base.containerType)) {
    // No body to walk: the message ends here.
    iter->curPos = C(end);
    leaveDecodeLevels(iter);
    return TROX_RET_SUCCESS;
  }
  positionOnData(iter, headerEnd, uint32_t(end - headerEnd));
  return TROX_RET_SUCCESS;
}

int troxDecodeMsgKeyAttrib(TroxDecodeIterator* iter, const TroxMsgKey* key) {
  // The marker and the attribute's container take two levels.
  if (iter->level + 1 > TROX_ITER_MAX_LEVELS - 2) return TROX_RET_TOO_DEEP;
  TroxDecodeLevel& marker = iter->levels[++iter->level];
  // Clearing the level would wipe endPos as well, so it is carried over.
  const char* const end = marker.endPos;
  marker = TroxDecodeLevel{};
  marker.endPos = end;
  marker.containerType = TROX_DT_NO_DATA;
  // The current position is saved in the marker before positionOnData moves the iterator onto the
  // attribute.
  marker.nextEntryPos = iter->curPos;
  const TroxBufferPair& attrib = key->encodedAttrib;
  positionOnData(iter, U(attrib.data), attrib.length);
  return TROX_RET_SUCCESS;
}

}  // extern "C"
