// Message services: size estimate, validation, deep copy and release, key
// comparison and copy, class accessors, and in-place reads and edits of
// encoded messages.
#include <cstddef>
#include <cstring>

#include "codec/codec_alloc_int.h"
#include "codec/troxContainer_int.h"
#include "codec/troxMsgFields_int.h"
#include "codec/troxMsgUtil.h"

namespace trox_codec {
namespace {

// The extended-header bit has the value 0x01 in the flag set of all eight classes, so one constant
// serves without a switch on the class.
constexpr uint16_t kExt = 0x01;

bool hasBytes(const TroxBufferPair& b) { return b.length != 0 && b.data != nullptr; }
// A pair that claims a length but has no data pointer. A pair of length 0 is neither this nor
// hasBytes, whatever its pointer holds.
bool lyingPair(const TroxBufferPair& b) { return b.length != 0 && b.data == nullptr; }

// Reading through requestMsg works for all eight classes because each record starts with msgBase
// followed directly by a uint16_t flags. A class record that placed its flags elsewhere would
// break this and the writes made through the same view.
uint16_t flagsOf(const TroxMsg& m) { return m.requestMsg.flags; }

// The key flag bit of each class (0: none; REQUEST always has a key).
bool hasKey(const TroxMsg& m) {
  const uint16_t f = flagsOf(m);
  // The key bit differs by class: 0x08 for REFRESH, STATUS and UPDATE, 0x10 for ACK, 0x04 for
  // GENERIC and POST. CLOSE has no key and falls to the default.
  switch (m.msgBase.msgClass) {
    case TROX_MC_REQUEST: return true;
    case TROX_MC_REFRESH: return f & TROX_RFMF_HAS_MSG_KEY;
    case TROX_MC_STATUS: return f & TROX_STMF_HAS_MSG_KEY;
    case TROX_MC_UPDATE: return f & TROX_UPMF_HAS_MSG_KEY;
    case TROX_MC_ACK: return f & TROX_AKMF_HAS_MSG_KEY;
    case TROX_MC_GENERIC: return f & TROX_GNMF_HAS_MSG_KEY;
    case TROX_MC_POST: return f & TROX_PSMF_HAS_MSG_KEY;
    default: return false;
  }
}

TroxBufferPair* extOf(TroxMsg& m) { return extendedHeaderOf(m); }
// Returns the permission data and writes its flag to bit, which is 0x80 for POST and 0x02 for the
// other four classes. When it returns null, bit is left untouched, so callers that test the bit
// start it at 0.
TroxBufferPair* permOf(TroxMsg& m, uint16_t* bit) {
  switch (m.msgBase.msgClass) {
    case TROX_MC_REFRESH: *bit = TROX_RFMF_HAS_PERM_DATA; return &m.refreshMsg.permData;
    case TROX_MC_STATUS: *bit = TROX_STMF_HAS_PERM_DATA; return &m.statusMsg.permData;
    case TROX_MC_UPDATE: *bit = TROX_UPMF_HAS_PERM_DATA; return &m.updateMsg.permData;
    case TROX_MC_GENERIC: *bit = TROX_GNMF_HAS_PERM_DATA; return &m.genericMsg.permData;
    case TROX_MC_POST: *bit = TROX_PSMF_HAS_PERM_DATA; return &m.postMsg.permData;
    default: return nullptr;
  }
}
TroxState* stateOf(TroxMsg& m) {
  if (m.msgBase.msgClass == TROX_MC_REFRESH) return &m.refreshMsg.state;
  if (m.msgBase.msgClass == TROX_MC_STATUS) return &m.statusMsg.state;
  return nullptr;
}
TroxBufferPair* groupOf(TroxMsg& m) {
  if (m.msgBase.msgClass == TROX_MC_REFRESH) return &m.refreshMsg.groupId;
  if (m.msgBase.msgClass == TROX_MC_STATUS) return &m.statusMsg.groupId;
  return nullptr;
}

// One part of a message a copy or an estimate may take.
struct Part {
  TroxCopyFlags flag;
  TroxBufferPair* pair;
};

// The parts of the message's class in copy order: key name, key attribute,
// extended header, body, encoded message, state text, permission data,
// group id, ack text. With present, only those its flags say it carries.
unsigned partsOf(TroxMsg& m, Part* out, bool present = true) {
  unsigned n = 0;
  const uint16_t f = flagsOf(m);
  TroxMsgKey& k = m.msgBase.msgKey;
  // A null pair means the class has no such field, and it is skipped even when present is false.
  // Otherwise present decides whether a part whose flag is off is still listed.
  auto add = [&](bool has, TroxCopyFlags flag, TroxBufferPair* pair) {
    if (pair && (has || !present)) out[n++] = Part{flag, pair};
  };
  const bool key = hasKey(m);
  add(key && (k.flags & TROX_MKF_HAS_NAME), TROX_CPF_KEY_NAME, &k.name);
  add(key && (k.flags & TROX_MKF_HAS_ATTRIB), TROX_CPF_KEY_ATTRIB, &k.encodedAttrib);
  add(f & kExt, TROX_CPF_EXTENDED_HEADER, extOf(m));
  // The body and the encoded message have no flag, so they are listed for each message, possibly
  // with length 0.
  add(true, TROX_CPF_DATA_BODY, &m.msgBase.encodedDataBody);
  add(true, TROX_CPF_MSG_BUFFER, &m.msgBase.encodedMsgBuffer);
  const uint8_t cls = m.msgBase.msgClass;
  TroxState* state = stateOf(m);
  // The bit tested here can mean something else in another class: 0x20 is also the UPDATE
  // conflation flag. That does no harm, because stateOf gives null for such a class and add then
  // drops the part.
  add(cls == TROX_MC_REFRESH || (f & TROX_STMF_HAS_STATE), TROX_CPF_STATE_TEXT, state ? &state->text : nullptr);
  uint16_t permBit = 0;
  TroxBufferPair* perm = permOf(m, &permBit);
  add(f & permBit, TROX_CPF_PERM_DATA, perm);
  // REFRESH has no flag for its group id, so the part counts as carried even when empty. STATUS
  // needs its flag.
  add(cls == TROX_MC_REFRESH || (f & TROX_STMF_HAS_GROUP_ID), TROX_CPF_GROUP_ID, groupOf(m));
  add(f & TROX_AKMF_HAS_TEXT, TROX_CPF_NAK_TEXT, cls == TROX_MC_ACK ? &m.ackMsg.text : nullptr);
  return n;
}
// Equals the number of add calls in partsOf, the most it can write to out. A new part needs a
// larger value here, or the callers' arrays overflow.
constexpr unsigned kMaxParts = 9;

bool knownClass(const TroxMsg& m) { return m.msgBase.msgClass >= 1 && m.msgBase.msgClass <= 8; }

// A copy made without a caller buffer begins with this header.
struct CopyHeader {
  // The parts selected when the copy was made. troxReleaseMsgCopy uses it to tell bytes inside the
  // block from bytes attached later.
  TroxCopyFlags flags;
  // The free function codecAlloc handed out with the block. It releases the block and also any
  // attached bytes.
  kytFreeFunc release;
};
// The header size rounded up to the alignment of TroxMsg, so that the record behind it is aligned.
// A 12-byte header with alignment 8 would give (12 + 7) / 8 * 8 = 16. troxReleaseMsgCopy subtracts
// the same offset to get back to the header.
constexpr size_t kRecordOffset = (sizeof(CopyHeader) + alignof(TroxMsg) - 1) / alignof(TroxMsg) * alignof(TroxMsg);

// Re-points every buffer of the copy that lies inside the original's
// encoded message into the copied encoded message.
void repoint(TroxMsg& copy, const TroxMsg& original, char* newBytes) {
  // Taken from the original, because the copy's own encodedMsgBuffer is one of the pairs rewritten
  // in the loop.
  const char* start = original.msgBase.encodedMsgBuffer.data;
  Part parts[kMaxParts];
  const unsigned n = partsOf(copy, parts, false);
  for (unsigned i = 0; i < n; ++i)
    if (parts[i].pair->length) parts[i].pair->data = newBytes + (parts[i].pair->data - start);
}

// Clears the flags of the parts that were not copied.
void clearUncopiedFlags(TroxMsg& m, TroxCopyFlags flags) {
  TroxMsgKey& k = m.msgBase.msgKey;
  // The name type goes with the name, so a key without its name does not keep a type for it.
  if (!(flags & TROX_CPF_KEY_NAME)) k.flags = uint16_t(k.flags & ~(TROX_MKF_HAS_NAME | TROX_MKF_HAS_NAME_TYPE));
  if (!(flags & TROX_CPF_KEY_ATTRIB)) k.flags = uint16_t(k.flags & ~TROX_MKF_HAS_ATTRIB);
  uint16_t& f = m.requestMsg.flags;
  if (!(flags & TROX_CPF_EXTENDED_HEADER)) f = uint16_t(f & ~kExt);
  // permBit is set by permOf in the condition below; for a class without permission data the null
  // result skips the clearing.
  uint16_t permBit = 0;
  if (permOf(m, &permBit) && !(flags & TROX_CPF_PERM_DATA)) f = uint16_t(f & ~permBit);
  // REFRESH has no group id flag to clear. The state flag of STATUS is also left on: dropping the
  // state text empties that pair, while the rest of the state came along with the record.
  if (m.msgBase.msgClass == TROX_MC_STATUS && !(flags & TROX_CPF_GROUP_ID))
    f = uint16_t(f & ~TROX_STMF_HAS_GROUP_ID);
  if (m.msgBase.msgClass == TROX_MC_ACK && !(flags & TROX_CPF_NAK_TEXT)) f = uint16_t(f & ~TROX_AKMF_HAS_TEXT);
}

size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// The record's place in a caller buffer: its first suitably aligned byte.
size_t recordPlace(const TroxBufferPair& buffer) {
  // The padding depends on the buffer's address: at 0x1003 with alignment 8 the record goes to
  // 0x1008, so the result is 5.
  const uintptr_t at = reinterpret_cast<uintptr_t>(buffer.data);
  return size_t(alignUp(at, alignof(TroxMsg)) - at);
}

// ---- encoded messages -----------------------------------------------------------------

struct Encoded {
  const uint8_t* p;
  uint32_t n;
  // The order matters: once pos <= n is known, n - pos cannot wrap, whereas pos + len could. With
  // n = 10, a range at 8 of length 2 fits and one of length 3 does not.
  bool has(uint32_t pos, uint32_t len) const { return p && pos <= n && n - pos >= len; }
};
// A null pair or null data becomes a view for which has() is false, even for length 0, so callers
// need no null check of their own before reading.
Encoded view(const TroxBufferPair* b) {
  return b && b->data ? Encoded{U(b->data), b->length} : Encoded{nullptr, 0};
}
// The flags and their width; false when the buffer does not hold them.
bool flagsAt(const Encoded& e, uint16_t& flags, uint32_t& width) {
  if (!e.has(8, 1)) return false;
  // The top bit of byte 8 announces a second flag byte and is not itself a flag. The bytes 0x81
  // 0x02 give ((0x81 & 0x7F) << 8) | 0x02 = 0x102, while a lone 0x42 is taken as it is.
  width = (e.p[8] & 0x80) ? 2 : 1;
  if (!e.has(8, width)) return false;
  flags = width == 1 ? e.p[8] : uint16_t(((e.p[8] & 0x7F) << 8) | e.p[9]);
  return true;
}
// The position of the state's first byte, or 0 when the message has none.
uint32_t statePos(const Encoded& e, uint8_t cls, uint16_t f, uint32_t width) {
  // One further byte follows the flags, so the class fields begin at 10 or 11. A REFRESH with one
  // flag byte has its state at 10, or at 14 behind a sequence number. As no real position is below
  // 10, 0 can stand for no state.
  const uint32_t first = 9 + width;
  if (cls == TROX_MC_REFRESH) return first + ((f & TROX_RFMF_HAS_SEQ_NUM) ? 4 : 0);
  if (cls == TROX_MC_STATUS && (f & TROX_STMF_HAS_STATE)) return first;
  (void)e;
  return 0;
}
// The length of the state at pos: 2 bytes and the len15 text.
bool stateLength(const Encoded& e, uint32_t pos, uint32_t& len) {
  // Two state bytes and at least one byte of text length must be there before the length is read.
  if (!e.has(pos, 3)) return false;
  cu8p q = e.p + pos + 2;
  uint32_t textLen;
  if (!getLen15(q, e.p + e.n, textLen)) return false;
  // getLen15 has moved q past the length field, so the difference covers the two state bytes and
  // that field. If the field took one byte and held 5, the state is 3 + 5 = 8 bytes long.
  len = uint32_t(q - (e.p + pos)) + textLen;
  return e.has(pos, len);
}

// Overwrites one state value in place; which is 0 for the stream state, 1 for the data state,
// anything else for the code. The checks all come before the write, so a failure leaves the
// message unchanged.
int replaceStateByte(TroxBufferPair* encoded, int which, uint8_t value) {
  // Zero is refused for the stream state but accepted for the data state and the code.
  if (which == 0 && value == 0) return TROX_RET_BAD_DATA;
  // The stream state fills the top 5 bits of the byte, the data state the
  // low 3: a value that does not fit would be cut, not stored.
  if ((which == 0 && value > 31) || (which == 1 && value > 7)) return TROX_RET_BAD_DATA;
  const Encoded e = view(encoded);
  if (!e.has(0, 10)) return TROX_RET_FAILURE;
  uint16_t f;
  uint32_t w;
  if (!flagsAt(e, f, w)) return TROX_RET_FAILURE;
  // The class is the low 5 bits of byte 2, so the upper 3 bits are masked off before it is
  // compared.
  const uint32_t pos = statePos(e, e.p[2] & 0x1F, f, w);
  if (pos == 0 || !e.has(pos, 2)) return TROX_RET_FAILURE;
  u8p s = U(encoded->data) + pos;
  // The first two cases share one byte and keep the other's bits. Stream state 2 written over 0x09
  // gives 0x10 | 0x01 = 0x11; data state 3 written over that gives 0x13.
  switch (which) {
    case 0:
      s[0] = uint8_t((value << 3) | (s[0] & 0x07));
      break;
    case 1:
      s[0] = uint8_t((s[0] & 0xF8) | value);
      break;
    default:
      s[1] = value;
      break;
  }
  return TROX_RET_SUCCESS;
}

// The group id's position (its len8 length) or a failure code.
int groupIdPos(const Encoded& e, uint32_t& pos) {
  if (!e.has(0, 10)) return TROX_RET_BAD_ARGUMENT;
  uint16_t f;
  uint32_t w;
  if (!flagsAt(e, f, w)) return TROX_RET_BAD_ARGUMENT;
  const uint8_t cls = e.p[2] & 0x1F;
  // A REFRESH has the length byte of the group id in each message, even if it is 0; a STATUS has
  // it only when flagged.
  if (cls != TROX_MC_REFRESH && !(cls == TROX_MC_STATUS && (f & TROX_STMF_HAS_GROUP_ID))) return TROX_RET_FAILURE;
  // This stands for a STATUS without a state. Otherwise the group id follows the state: a
  // one-byte-flag STATUS whose state is 8 bytes long has it at 10 + 8 = 18.
  pos = 9 + w;
  const uint32_t state = statePos(e, cls, f, w);
  if (state) {
    uint32_t len;
    if (!stateLength(e, state, len)) return TROX_RET_BAD_ARGUMENT;
    pos = state + len;
  }
  // The first test guards the read of the length byte that the second one uses.
  if (!e.has(pos, 1) || !e.has(pos + 1, e.p[pos])) return TROX_RET_BAD_ARGUMENT;
  return TROX_RET_SUCCESS;
}

// The sequence number's position or a failure code.
int seqNumPos(const Encoded& e, uint32_t& pos) {
  if (!e.has(0, 10)) return TROX_RET_BAD_ARGUMENT;
  uint16_t f;
  uint32_t w;
  if (!flagsAt(e, f, w)) return TROX_RET_BAD_ARGUMENT;
  // The fields ahead of the sequence number differ by class: none for REFRESH and GENERIC, 1 byte
  // for UPDATE, 8 bytes for POST, and a part of varying length for ACK.
  const uint32_t first = 9 + w;
  switch (e.p[2] & 0x1F) {
    case TROX_MC_REFRESH:
      if (!(f & TROX_RFMF_HAS_SEQ_NUM)) return TROX_RET_FAILURE;
      pos = first;
      break;
    case TROX_MC_UPDATE:
      if (!(f & TROX_UPMF_HAS_SEQ_NUM)) return TROX_RET_FAILURE;
      pos = first + 1;
      break;
    case TROX_MC_GENERIC:
      if (!(f & TROX_GNMF_HAS_SEQ_NUM)) return TROX_RET_FAILURE;
      pos = first;
      break;
    case TROX_MC_POST:
      if (!(f & TROX_PSMF_HAS_SEQ_NUM)) return TROX_RET_FAILURE;
      pos = first + 8;
      break;
    case TROX_MC_ACK: {
      if (!(f & TROX_AKMF_HAS_SEQ_NUM)) return TROX_RET_FAILURE;
      // In an ACK, 4 fixed bytes, the optional NAK code and the optional text come first. With one
      // flag byte and no NAK code the text length is at 14; if it takes one byte and holds 3, the
      // sequence number is at 15 + 3 = 18.
      pos = first + 4 + ((f & TROX_AKMF_HAS_NAK_CODE) ? 1 : 0);
      if (f & TROX_AKMF_HAS_TEXT) {
        if (!e.has(pos, 1)) return TROX_RET_BAD_ARGUMENT;
        cu8p q = e.p + pos;
        uint32_t len;
        if (!getLen16(q, e.p + e.n, len)) return TROX_RET_BAD_ARGUMENT;
        pos = uint32_t(q - e.p);
        // Checked before len is added, which keeps pos within the buffer and the sum from
        // wrapping.
        if (!e.has(pos, len)) return TROX_RET_BAD_ARGUMENT;
        pos += len;
      }
      break;
    }
    default:
      return TROX_RET_FAILURE;
  }
  return e.has(pos, 4) ? TROX_RET_SUCCESS : TROX_RET_BAD_ARGUMENT;
}

// The post id's position; short is the failure code for a buffer that
// does not hold it.
int postIdPos(const Encoded& e, uint32_t& pos, int shortCode) {
  uint16_t f;
  uint32_t w;
  if (!e.has(0, 10) || !flagsAt(e, f, w)) return shortCode;
  if ((e.p[2] & 0x1F) != TROX_MC_POST) return TROX_RET_BAD_ARGUMENT;
  if (!(f & TROX_PSMF_HAS_POST_ID)) return TROX_RET_FAILURE;
  // The same start as in seqNumPos, 9 + w + 8, with the sequence number ahead of the post id when
  // present. With one flag byte the id is at 18, or at 22 behind a sequence number.
  pos = 17 + w + ((f & TROX_PSMF_HAS_SEQ_NUM) ? 4 : 0);
  return e.has(pos, 4) ? TROX_RET_SUCCESS : shortCode;
}

}  // namespace
}  // namespace trox_codec

using namespace trox_codec;

extern "C" {

// Sums a flat 192 bytes and the lengths of the parts that are both carried and selected. A REQUEST
// with a 5-byte key name, a 100-byte body and nothing else gives 297. The result is 0 for null or
// an unknown class.
uint32_t troxEstimateMsgEncodedSize(const TroxMsg* msg, TroxCopyFlags flags) {
  if (!msg || !knownClass(*msg)) return 0;
  // The cast is there because partsOf hands out mutable pointers; nothing is written through them
  // here.
  TroxMsg& m = const_cast<TroxMsg&>(*msg);
  Part parts[kMaxParts];
  const unsigned n = partsOf(m, parts);
  // Summed in 64 bits so that several large lengths end at UINT32_MAX instead of wrapping to a
  // small number.
  uint64_t size = 192;
  for (unsigned i = 0; i < n; ++i) {
    if (!(flags & parts[i].flag)) continue;
    // An empty state text or key name counts the terminator it would need.
    const bool counted = parts[i].flag == TROX_CPF_STATE_TEXT || parts[i].flag == TROX_CPF_KEY_NAME;
    size += parts[i].pair->length ? parts[i].pair->length : (counted ? 1 : 0);
  }
  return size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
}

TroxBool troxMsgKeyIsValid(const TroxMsg* msg) {
  if (!msg) return TROX_FALSE;
  const TroxMsgKey& k = msg->msgBase.msgKey;
  // A flagged name may be empty, as long as it does not claim a length without data. A flagged
  // attribute must have bytes.
  if ((k.flags & TROX_MKF_HAS_NAME) && lyingPair(k.name)) return TROX_FALSE;
  if ((k.flags & TROX_MKF_HAS_ATTRIB) && !hasBytes(k.encodedAttrib)) return TROX_FALSE;
  return TROX_TRUE;
}

TroxBool troxValidateMsg(const TroxMsg* msg) {
  if (!msg) return TROX_FALSE;
  const TroxMsgBase& b = msg->msgBase;
  if (lyingPair(b.encodedDataBody) || lyingPair(b.encodedMsgBuffer)) return TROX_FALSE;
  // The key record is checked whether or not the class's flags carry it.
  if (!troxMsgKeyIsValid(msg)) return TROX_FALSE;
  // Must come before the extended header is looked up: extOf returns null for an unknown class,
  // and its result is dereferenced below.
  if (!knownClass(*msg)) return TROX_FALSE;
  TroxMsg& m = const_cast<TroxMsg&>(*msg);
  const uint16_t f = flagsOf(m);
  if ((f & kExt) && !hasBytes(*extOf(m))) return TROX_FALSE;
  uint16_t permBit = 0;
  const TroxBufferPair* perm = permOf(m, &permBit);
  // A flag that announces a field demands real bytes; an empty pair under a set flag makes the
  // message invalid.
  if (perm && (f & permBit) && !hasBytes(*perm)) return TROX_FALSE;
  switch (b.msgClass) {
    case TROX_MC_REFRESH:
      // These two have no flag in a REFRESH, so empty is accepted and just a length without data
      // is refused.
      if (lyingPair(m.refreshMsg.state.text) || lyingPair(m.refreshMsg.groupId)) return TROX_FALSE;
      break;
    case TROX_MC_STATUS:
      if ((f & TROX_STMF_HAS_GROUP_ID) && !hasBytes(m.statusMsg.groupId)) return TROX_FALSE;
      // The text is checked even when the state flag is off.
      if (lyingPair(m.statusMsg.state.text)) return TROX_FALSE;
      break;
    case TROX_MC_ACK:
      if ((f & TROX_AKMF_HAS_TEXT) && !hasBytes(m.ackMsg.text)) return TROX_FALSE;
      break;
    default:
      break;
  }
  return TROX_TRUE;
}

TroxBool troxMsgInsideEncodedMsg(const TroxMsg* msg) {
  if (!msg) return TROX_FALSE;
  TroxMsg& m = const_cast<TroxMsg&>(*msg);
  const TroxBufferPair& all = m.msgBase.encodedMsgBuffer;
  if (!hasBytes(all)) return TROX_FALSE;
  Part parts[kMaxParts];
  // Lists the unflagged pairs too, because repoint moves those as well. A leftover pair that
  // points elsewhere therefore sends troxCopyMsg down its part-by-part route.
  const unsigned n = partsOf(m, parts, false);
  for (unsigned i = 0; i < n; ++i) {
    const TroxBufferPair& b = *parts[i].pair;
    if (!b.length) continue;
    if (!b.data || b.data < all.data || b.data + b.length > all.data + all.length) return TROX_FALSE;
  }
  return TROX_TRUE;
}

// Makes a copy in one block: the record, then its bytes. Without a buffer the block is allocated
// and must go to troxReleaseMsgCopy; with one, the caller keeps ownership and there is no header
// to release. The result is null for a null message, an unknown class, a buffer that is too small
// or a failed allocation.
TroxMsg* troxCopyMsg(const TroxMsg* msg, TroxCopyFlags flags, uint16_t keyMask, TroxBufferPair* buffer) {
  if (!msg || !knownClass(*msg)) return nullptr;
  // Selecting everything allows one copy of the encoded message to serve all parts. A key mask
  // rules this route out, since it would have to change the key's flags.
  if (buffer && flags == TROX_CPF_ALL && keyMask == 0 && troxMsgInsideEncodedMsg(msg)) {
    // The record and the encoded message, every buffer re-pointed into the
    // copied bytes; the room is checked first.
    const size_t place = buffer->data ? recordPlace(*buffer) : 0;
    const size_t need = place + sizeof(TroxMsg) + msg->msgBase.encodedMsgBuffer.length;
    if (!buffer->data || need > buffer->length) {
      // Reports the size needed, including the padding before the record, so that the caller can
      // provide more room and call again.
      buffer->length = uint32_t(need);
      return nullptr;
    }
    TroxMsg* copy = reinterpret_cast<TroxMsg*>(buffer->data + place);
    std::memcpy(copy, msg, sizeof(TroxMsg));
    char* bytes = buffer->data + place + sizeof(TroxMsg);
    std::memcpy(bytes, msg->msgBase.encodedMsgBuffer.data, msg->msgBase.encodedMsgBuffer.length);
    repoint(*copy, *msg, bytes);
    buffer->length = uint32_t(need);
    return copy;
  }
  TroxMsg& m = const_cast<TroxMsg&>(*msg);
  Part parts[kMaxParts];
  const unsigned n = partsOf(m, parts);
  // Just the carried and selected parts are counted; they are packed behind the record without
  // padding.
  size_t bytes = 0;
  for (unsigned i = 0; i < n; ++i)
    if (flags & parts[i].flag) bytes += parts[i].pair->length;
  char* base;
  size_t recordAt;
  if (buffer) {
    recordAt = buffer->data ? recordPlace(*buffer) : 0;
    const size_t need = recordAt + sizeof(TroxMsg) + bytes;
    if (!buffer->data || need > buffer->length) {
      buffer->length = uint32_t(need);
      return nullptr;
    }
    base = buffer->data;
    // On success the length becomes the number of bytes used, no longer the capacity.
    buffer->length = uint32_t(need);
  } else {
    kytFreeFunc release;
    recordAt = kRecordOffset;
    base = static_cast<char*>(codecAlloc(recordAt + sizeof(TroxMsg) + bytes, &release));
    if (!base) return nullptr;
    *reinterpret_cast<CopyHeader*>(base) = CopyHeader{flags, release};
  }
  TroxMsg* copy = reinterpret_cast<TroxMsg*>(base + recordAt);
  // Brings over all plain fields, but also the original's pointers, which the next steps must
  // replace.
  std::memcpy(copy, msg, sizeof(TroxMsg));
  char* out = base + recordAt + sizeof(TroxMsg);
  // Every part of the copy starts empty; the selected ones get their bytes.
  Part copied[kMaxParts];
  // Unflagged pairs are included so that none of the copy's parts still points into the original.
  const unsigned all = partsOf(*copy, copied, false);
  for (unsigned i = 0; i < all; ++i) *copied[i].pair = TroxBufferPair{0, nullptr};
  // The copy still has the original's class and flags, so this list matches parts index by index.
  // The key mask and clearUncopiedFlags change those flags and must therefore wait until the bytes
  // are copied.
  partsOf(*copy, copied);
  for (unsigned i = 0; i < n; ++i) {
    TroxBufferPair& to = *copied[i].pair;
    if (!(flags & parts[i].flag) || !hasBytes(*parts[i].pair)) continue;
    to.length = parts[i].pair->length;
    std::memcpy(out, parts[i].pair->data, parts[i].pair->length);
    to.data = out;
    out += parts[i].pair->length;
  }
  // A mask of 0 keeps all key flags. The mask affects flags alone: the bytes of a masked-out name
  // or attribute stay in the copy.
  if (keyMask) copy->msgBase.msgKey.flags &= keyMask;
  clearUncopiedFlags(*copy, flags);
  return copy;
}

// Accepts a copy made without a caller buffer, or null. In a buffer supplied by the caller there
// is no CopyHeader in front of the record, and the subtraction would read unrelated memory.
void troxReleaseMsgCopy(TroxMsg* copy) {
  if (!copy) return;
  char* base = reinterpret_cast<char*>(copy) - kRecordOffset;
  const CopyHeader header = *reinterpret_cast<CopyHeader*>(base);
  Part parts[kMaxParts];
  // Listed regardless of flags, so bytes attached without setting the matching flag are found too.
  const unsigned n = partsOf(*copy, parts, false);
  // Bytes the caller attached afterwards to parts that were not copied
  // belong to the copy.
  for (unsigned i = 0; i < n; ++i) {
    // Selected parts lie inside the block and go with it, so freeing them singly would be wrong.
    // Bytes attached to other parts must come from an allocation that the stored release function
    // can free.
    if (header.flags & parts[i].flag) continue;
    if (parts[i].pair->data) header.release(parts[i].pair->data);
  }
  header.release(base);
}

// Gives TROX_RET_SUCCESS for equal keys and TROX_RET_FAILURE for different or null ones. The
// attribute's container type takes no part in the comparison.
int troxCompareMsgKey(const TroxMsgKey* a, const TroxMsgKey* b) {
  if (!a || !b) return TROX_RET_FAILURE;
  // A missing name type counts as 1, so a key without one equals a key that states 1 explicitly.
  const uint8_t typeA = (a->flags & TROX_MKF_HAS_NAME_TYPE) ? a->nameType : 1;
  const uint8_t typeB = (b->flags & TROX_MKF_HAS_NAME_TYPE) ? b->nameType : 1;
  if (typeA != typeB) return TROX_RET_FAILURE;
  auto samePart = [a, b](uint16_t bit, const TroxBufferPair& x, const TroxBufferPair& y) {
    // Presence must agree first. When both keys lack the field they match, whatever their unused
    // members hold.
    if ((a->flags & bit) != (b->flags & bit)) return false;
    return !(a->flags & bit) || troxBufferEqual(&x, &y);
  };
  if (!samePart(TROX_MKF_HAS_NAME, a->name, b->name)) return TROX_RET_FAILURE;
  if (!samePart(TROX_MKF_HAS_ATTRIB, a->encodedAttrib, b->encodedAttrib)) return TROX_RET_FAILURE;
  auto sameValue = [a, b](uint16_t bit, uint64_t x, uint64_t y) {
    if ((a->flags & bit) != (b->flags & bit)) return false;
    return !(a->flags & bit) || x == y;
  };
  if (!sameValue(TROX_MKF_HAS_SERVICE_ID, a->serviceId, b->serviceId) ||
      !sameValue(TROX_MKF_HAS_FILTER, a->filter, b->filter) ||
      !sameValue(TROX_MKF_HAS_IDENTIFIER, uint32_t(a->identifier), uint32_t(b->identifier)))
    return TROX_RET_FAILURE;
  return TROX_RET_SUCCESS;
}

// Copies into storage the destination already has: on entry the length of name and encodedAttrib
// is the room at their data pointers, on return the bytes used. A key that is reused must have
// those lengths set again.
int troxCopyMsgKey(TroxMsgKey* destination, const TroxMsgKey* source) {
  if (!destination || !source) return TROX_RET_FAILURE;
  // The plain fields are written before the buffers are tried, so a failing copy leaves the
  // destination partly changed.
  destination->flags = source->flags;
  destination->serviceId = source->serviceId;
  destination->nameType = source->nameType;
  destination->filter = source->filter;
  destination->identifier = source->identifier;
  destination->attribContainerType = source->attribContainerType;
  auto copyPart = [](TroxBufferPair& to, const TroxBufferPair& from, bool present) {
    // Nothing to copy counts as success and needs no storage in the destination.
    if (!present || from.length == 0) {
      to.length = 0;
      return TROX_RET_SUCCESS;
    }
    if (!to.data) return TROX_RET_FAILURE;
    if (to.length < from.length || !from.data) {
      to.length = 0;
      return TROX_RET_NO_ROOM;
    }
    std::memcpy(to.data, from.data, from.length);
    to.length = from.length;
    return TROX_RET_SUCCESS;
  };
  // If the name fails, its code is returned and the attribute is not attempted.
  if (const int ret = copyPart(destination->name, source->name, source->flags & TROX_MKF_HAS_NAME)) return ret;
  return copyPart(destination->encodedAttrib, source->encodedAttrib, source->flags & TROX_MKF_HAS_ATTRIB);
}

void troxClearMsgKey(TroxMsgKey* key) {
  if (key) std::memset(key, 0, sizeof *key);
}

TroxMsgKey* troxGetMsgKey(TroxMsg* msg) {
  if (!msg) return nullptr;
  const uint8_t cls = msg->msgBase.msgClass;
  // REFRESH and STATUS give the key record even with the key flag off, so a non-null result does
  // not show that the message carries a key. UPDATE, ACK, GENERIC and POST need the flag; CLOSE
  // has no key to give.
  if (cls == TROX_MC_REQUEST || cls == TROX_MC_REFRESH || cls == TROX_MC_STATUS || hasKey(*msg))
    return &msg->msgBase.msgKey;
  return nullptr;
}

uint16_t* troxGetMsgFlags(TroxMsg* msg) { return msg && knownClass(*msg) ? &msg->requestMsg.flags : nullptr; }

TroxBufferPair* troxGetExtendedHeader(TroxMsg* msg) { return msg ? extOf(*msg) : nullptr; }

// Returns the field whether or not its flag is set, so the caller must consult the flags before
// trusting the value. REQUEST, STATUS and CLOSE have none.
uint32_t* troxGetMsgSeqNum(TroxMsg* msg) {
  if (!msg) return nullptr;
  switch (msg->msgBase.msgClass) {
    case TROX_MC_REFRESH: return &msg->refreshMsg.seqNum;
    case TROX_MC_UPDATE: return &msg->updateMsg.seqNum;
    case TROX_MC_ACK: return &msg->ackMsg.seqNum;
    case TROX_MC_GENERIC: return &msg->genericMsg.seqNum;
    case TROX_MC_POST: return &msg->postMsg.seqNum;
    default: return nullptr;
  }
}

TroxState* troxGetState(TroxMsg* msg) { return msg ? stateOf(*msg) : nullptr; }
TroxBufferPair* troxGetGroupId(TroxMsg* msg) { return msg ? groupOf(*msg) : nullptr; }
TroxBufferPair* troxGetPermData(TroxMsg* msg) {
  // Filled by permOf just to satisfy its signature; the value is not used.
  uint16_t bit;
  return msg ? permOf(*msg, &bit) : nullptr;
}

// The result points into the encoded message and copies nothing. With a 60-byte message whose body
// starts 24 bytes in, the header is 24 bytes; without a body inside it, the whole message is
// returned.
int troxEncodedMsgHeader(TroxBufferPair* header, const TroxMsg* msg) {
  if (!header || !msg || !hasBytes(msg->msgBase.encodedMsgBuffer)) return TROX_RET_FAILURE;
  const TroxBufferPair& all = msg->msgBase.encodedMsgBuffer;
  const TroxBufferPair& body = msg->msgBase.encodedDataBody;
  *header = all;
  if (hasBytes(body) && body.data >= all.data && body.data <= all.data + all.length)
    header->length = uint32_t(body.data - all.data);
  return TROX_RET_SUCCESS;
}

int troxEncodedMsgBody(TroxBufferPair* body, const TroxMsg* msg) {
  if (!body || !msg) return TROX_RET_FAILURE;
  *body = msg->msgBase.encodedDataBody;
  return TROX_RET_SUCCESS;
}

uint8_t troxExtractMsgClass(const TroxBufferPair* encoded) {
  const Encoded e = view(encoded);
  return e.has(0, 3) ? e.p[2] : uint8_t(TROX_RET_TRUNCATED);
}

uint8_t troxExtractDomainType(const TroxBufferPair* encoded) {
  const Encoded e = view(encoded);
  return e.has(0, 4) ? e.p[3] : uint8_t(TROX_RET_TRUNCATED);
}

// The domain type sits at offset 3 for all classes, so neither class nor flags need to be read.
int troxReplaceDomainType(TroxBufferPair* encoded, uint8_t domainType) {
  if (!view(encoded).has(0, 4)) return TROX_RET_BAD_ARGUMENT;
  U(encoded->data)[3] = domainType;
  return TROX_RET_SUCCESS;
}

int troxExtractStreamId(const TroxBufferPair* encoded, int32_t* streamId) {
  const Encoded e = view(encoded);
  if (!streamId || !e.has(0, 8)) return TROX_RET_TRUNCATED;
  *streamId = int32_t(get32(e.p + 4));
  return TROX_RET_SUCCESS;
}

int troxReplaceStreamId(TroxBufferPair* encoded, int32_t streamId) {
  if (!view(encoded).has(0, 8)) return TROX_RET_BAD_ARGUMENT;
  put32(U(encoded->data) + 4, uint32_t(streamId));
  return TROX_RET_SUCCESS;
}

int troxExtractMsgFlags(const TroxBufferPair* encoded, uint8_t* msgClass, uint16_t* flags, uint8_t* flagsWidth) {
  const Encoded e = view(encoded);
  uint16_t f;
  uint32_t w;
  // Each of the three outputs may be null and is then skipped. The width tells whether the flags
  // took 1 or 2 bytes.
  if (!e.has(0, 9) || !flagsAt(e, f, w)) return TROX_RET_BAD_ARGUMENT;
  if (msgClass) *msgClass = e.p[2] & 0x1F;
  if (flags) *flags = f;
  if (flagsWidth) *flagsWidth = uint8_t(w);
  return TROX_RET_SUCCESS;
}

int troxReplaceStreamState(TroxBufferPair* encoded, uint8_t streamState) {
  return replaceStateByte(encoded, 0, streamState);
}
int troxReplaceDataState(TroxBufferPair* encoded, uint8_t dataState) {
  return replaceStateByte(encoded, 1, dataState);
}
int troxReplaceStateCode(TroxBufferPair* encoded, uint8_t code) { return replaceStateByte(encoded, 2, code); }

int troxExtractGroupId(const TroxBufferPair* encoded, TroxBufferPair* groupId) {
  const Encoded e = view(encoded);
  uint32_t pos;
  if (!groupId) return TROX_RET_BAD_ARGUMENT;
  if (const int ret = groupIdPos(e, pos)) return ret;
  // The pair refers to the bytes behind the length byte, inside the encoded message, so it lasts
  // no longer than that buffer.
  setPair(groupId, e.p + pos + 1, e.p[pos]);
  return TROX_RET_SUCCESS;
}

int troxReplaceGroupId(TroxBufferPair* encoded, const TroxBufferPair* groupId) {
  const Encoded e = view(encoded);
  uint32_t pos;
  if (!groupId) return TROX_RET_BAD_ARGUMENT;
  if (const int ret = groupIdPos(e, pos)) return ret;
  // The edit is in place and nothing after the id moves, so the new id must have exactly the old
  // length: a 4-byte id can be replaced by another of 4 bytes, not by one of 3.
  if (groupId->length != e.p[pos] || (groupId->length && !groupId->data)) return TROX_RET_BAD_ARGUMENT;
  if (groupId->length) std::memcpy(encoded->data + pos + 1, groupId->data, groupId->length);
  return TROX_RET_SUCCESS;
}

int troxExtractSeqNum(const TroxBufferPair* encoded, uint32_t* seqNum) {
  const Encoded e = view(encoded);
  uint32_t pos;
  if (!seqNum) return TROX_RET_BAD_ARGUMENT;
  if (const int ret = seqNumPos(e, pos)) return ret;
  *seqNum = get32(e.p + pos);
  return TROX_RET_SUCCESS;
}

// Overwrites a sequence number that is already there; a message whose flag is off fails, because
// adding one would shift the later fields.
int troxReplaceSeqNum(TroxBufferPair* encoded, uint32_t seqNum) {
  uint32_t pos;
  if (const int ret = seqNumPos(view(encoded), pos)) return ret;
  put32(U(encoded->data) + pos, seqNum);
  return TROX_RET_SUCCESS;
}

int troxExtractPostId(const TroxBufferPair* encoded, uint32_t* postId) {
  const Encoded e = view(encoded);
  uint32_t pos;
  if (!postId) return TROX_RET_BAD_ARGUMENT;
  if (const int ret = postIdPos(e, pos, TROX_RET_BAD_ARGUMENT)) return ret;
  *postId = get32(e.p + pos);
  return TROX_RET_SUCCESS;
}

int troxReplacePostId(TroxBufferPair* encoded, uint32_t postId) {
  const Encoded e = view(encoded);
  uint32_t pos;
  // 22 bytes is the least a POST with an id can have: 17 + 1 flag byte + 4 for the id. The test
  // comes before the class is looked at, so a shorter message of any class gives
  // TROX_RET_TRUNCATED.
  if (!e.has(0, 22)) return TROX_RET_TRUNCATED;
  if (const int ret = postIdPos(e, pos, TROX_RET_TRUNCATED)) return ret;
  put32(U(encoded->data) + pos, postId);
  return TROX_RET_SUCCESS;
}

int troxSetEncodedMsgFlag(TroxBufferPair* encoded, uint16_t flag, TroxBool set) {
  const Encoded e = view(encoded);
  uint16_t f;
  uint32_t w;
  if (!e.has(0, 9) || !flagsAt(e, f, w)) return TROX_RET_FAILURE;
  const uint8_t cls = e.p[2] & 0x1F;
  // These bits announce no field in their class, so switching them leaves the layout of the
  // message intact. A bit that announces a field must not be added here, since its bytes would
  // neither appear nor vanish with it.
  const bool allowed = (cls == TROX_MC_REQUEST && (flag == 0x04 || flag == 0x08 || flag == 0x10 || flag == 0x20)) ||
                       (cls == TROX_MC_REFRESH && (flag == 0x20 || flag == 0x40));
  if (!allowed) return TROX_RET_FAILURE;
  const uint16_t wanted = set ? uint16_t(f | flag) : uint16_t(f & ~flag);
  if (wanted == f) return TROX_RET_SUCCESS;
  u8p p = U(encoded->data) + 8;
  // The width is kept. The allowed bits are at most 0x40, so they fit below the top bit of a
  // single byte: 0x42 with 0x20 set becomes 0x62. In the two-byte form 0x80 is put back as the
  // width mark, and 0x0162 is stored as 0x81 0x62.
  if (w == 1) {
    p[0] = uint8_t(wanted);
  } else {
    p[0] = uint8_t(0x80 | (wanted >> 8));
    p[1] = uint8_t(wanted);
  }
  return TROX_RET_SUCCESS;
}

int troxSetFilterIdBit(uint8_t id, uint32_t* mask) {
  // Shifting a 32-bit value by 32 or more is undefined, hence the limit. Bits already in the mask
  // stay: adding id 3 to 0x01 gives 0x09.
  if (id >= 32 || !mask) return TROX_RET_BAD_DATA;
  *mask |= uint32_t(1) << id;
  return TROX_RET_SUCCESS;
}

TroxBool troxFilterIdBitIsSet(uint8_t id, uint32_t mask) {
  // An id of 32 or more reads as not set; the range test also keeps the shift defined.
  return id < 32 && (mask & (uint32_t(1) << id)) ? TROX_TRUE : TROX_FALSE;
}

}  // extern "C"
