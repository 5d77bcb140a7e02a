// Builds a message of any class from the input, encodes it in one call and
// in place, decodes both and compares the decoded messages field by field
// with what was asked for. An encoder that refuses a message must have
// written nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/tests/msg_describe.h"

namespace {

// Takes values off the input; zeros once it is used up.
struct Input {
  // p moves forward by exactly what n loses, so p + n stays at the end of the input and no read
  // passes it.
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
  uint32_t u32() { return uint32_t(u16()) << 16 | u16(); }
  // A run of up to max bytes that stays valid as long as the input.
  TroxBufferPair bytes(unsigned max) {
    // The length byte is reduced to 0..max, then cut to what is left. With max 20, a byte of 25
    // gives 25 % 21 = 4 bytes, or 3 if only 3 remain. Nothing is copied: the result points into
    // the input.
    size_t len = u8() % (max + 1);
    if (len > n) len = n;
    TroxBufferPair b = {uint32_t(len), const_cast<char*>(reinterpret_cast<const char*>(p))};
    p += len;
    n -= len;
    return b;
  }
};

TroxQos MakeQos(Input& in) {
  TroxQos q{};
  q.timeliness = in.u8() % 4;
  q.rate = in.u8() % 4;
  q.dynamic = in.u8() & 1;
  // Only a timeliness of 3 takes two more bytes from the input; lower values leave timeInfo at 0.
  // The rate below works the same way.
  q.timeInfo = q.timeliness > 2 ? in.u16() : 0;
  q.rateInfo = q.rate > 2 ? in.u16() : 0;
  return q;
}
// Stream state falls in 0..5 and data state in 0..2. Not every combination has to be valid, and
// the encoder may refuse the message for it.
TroxState MakeState(Input& in) {
  TroxState s{};
  s.streamState = in.u8() % 6;
  s.dataState = in.u8() % 3;
  s.code = in.u8();
  s.text = in.bytes(20);
  return s;
}

bool Empty(const TroxBufferPair& b) { return b.length == 0; }

// The message as the decoder must give it back: flags of empty fields
// cleared, the refresh's default group id, the request's default priority.
void Expected(TroxMsg& m) {
  // Build stores the flags of every class through requestMsg, and this reference edits them the
  // same way. Both rest on the message types keeping their flags in the same place.
  uint16_t& f = m.requestMsg.flags;
  auto clearIf = [&f](bool c, uint16_t bit) {
    if (c) f = uint16_t(f & ~bit);
  };
  static const char kNoGroup[2] = {0, 0};
  switch (m.msgBase.msgClass) {
    case TROX_MC_REQUEST:
      if (!(f & TROX_RQMF_HAS_PRIORITY)) {
        m.requestMsg.priorityClass = 1;
        m.requestMsg.priorityCount = 1;
      }
      break;
    case TROX_MC_REFRESH:
      clearIf(Empty(m.refreshMsg.permData), TROX_RFMF_HAS_PERM_DATA);
      // kNoGroup is static because the field holds only a pointer, which is still read after this
      // function has returned.
      if (Empty(m.refreshMsg.groupId)) m.refreshMsg.groupId = {2, const_cast<char*>(kNoGroup)};
      break;
    case TROX_MC_STATUS:
      clearIf(Empty(m.statusMsg.permData), TROX_STMF_HAS_PERM_DATA);
      clearIf(Empty(m.statusMsg.groupId), TROX_STMF_HAS_GROUP_ID);
      break;
    case TROX_MC_UPDATE:
      clearIf(Empty(m.updateMsg.permData), TROX_UPMF_HAS_PERM_DATA);
      // The flag goes only if both numbers are zero. A count of 0 with a time of 5 keeps it.
      clearIf(!m.updateMsg.conflationCount && !m.updateMsg.conflationTime, TROX_UPMF_HAS_CONF_INFO);
      break;
    case TROX_MC_ACK:
      clearIf(!m.ackMsg.nakCode, TROX_AKMF_HAS_NAK_CODE);
      clearIf(Empty(m.ackMsg.text), TROX_AKMF_HAS_TEXT);
      break;
    case TROX_MC_GENERIC:
      clearIf(Empty(m.genericMsg.permData), TROX_GNMF_HAS_PERM_DATA);
      break;
    case TROX_MC_POST:
      clearIf(!m.postMsg.postId, TROX_PSMF_HAS_POST_ID);
      clearIf(Empty(m.postMsg.permData), TROX_PSMF_HAS_PERM_DATA);
      break;
  }
  TroxMsgKey& k = m.msgBase.msgKey;
  // The order of these two lines matters: an empty name first clears the name flag, and the
  // missing name flag then clears the name type flag.
  if (Empty(k.name)) k.flags = uint16_t(k.flags & ~TROX_MKF_HAS_NAME);
  if (!(k.flags & TROX_MKF_HAS_NAME)) k.flags = uint16_t(k.flags & ~TROX_MKF_HAS_NAME_TYPE);
  if (k.attribContainerType == TROX_DT_NO_DATA) k.encodedAttrib = {};
}

// Returns a reference into m, so assigning to the result changes the message itself.
TroxBufferPair& Ext(TroxMsg& m) { return *troxGetExtendedHeader(&m); }

// Fields are taken in a fixed order, which makes that order the input format: moving a read
// changes the meaning of every stored input. Once the input runs out the remaining values are
// zero, so even an empty input builds a message.
void Build(Input& in, TroxMsg& m) {
  troxClearMsg(&m);
  TroxMsgBase& b = m.msgBase;
  // Gives 1 to 8: a byte of 7 yields 8 and a byte of 8 yields 1 again. A class without a case in
  // the switch below keeps just the shared fields.
  b.msgClass = uint8_t(1 + in.u8() % 8);
  b.domainType = in.u8();
  b.streamId = int32_t(in.u32());
  static const uint8_t kBodies[] = {TROX_DT_NO_DATA, TROX_DT_ELEMENT_LIST, TROX_DT_OPAQUE, TROX_DT_MAP};
  b.containerType = kBodies[in.u8() % 4];
  // Flags are drawn independently of the fields, so one may be set for a field that turns out
  // empty. Expected() clears those the decoder will not report.
  m.requestMsg.flags = uint16_t(in.u16() & 0x7FFF);
  TroxMsgKey& k = b.msgKey;
  k.flags = uint16_t(in.u8() & 0x3F);
  k.serviceId = in.u16();
  k.name = in.bytes(20);
  k.nameType = in.u8();
  k.filter = in.u32();
  k.identifier = int32_t(in.u32());
  k.attribContainerType = (in.u8() & 1) ? TROX_DT_ELEMENT_LIST : TROX_DT_NO_DATA;
  k.encodedAttrib = in.bytes(30);
  Ext(m) = in.bytes(20);
  switch (b.msgClass) {
    case TROX_MC_REQUEST:
      m.requestMsg.priorityClass = in.u8();
      m.requestMsg.priorityCount = in.u16();
      m.requestMsg.qos = MakeQos(in);
      m.requestMsg.worstQos = MakeQos(in);
      break;
    case TROX_MC_REFRESH:
      m.refreshMsg.partNum = in.u16() & 0x7FFF;
      m.refreshMsg.seqNum = in.u32();
      m.refreshMsg.state = MakeState(in);
      m.refreshMsg.groupId = in.bytes(10);
      m.refreshMsg.permData = in.bytes(10);
      m.refreshMsg.postUserInfo = {in.u32(), in.u32()};
      m.refreshMsg.qos = MakeQos(in);
      break;
    case TROX_MC_STATUS:
      m.statusMsg.state = MakeState(in);
      m.statusMsg.groupId = in.bytes(10);
      m.statusMsg.permData = in.bytes(10);
      m.statusMsg.postUserInfo = {in.u32(), in.u32()};
      break;
    case TROX_MC_UPDATE:
      m.updateMsg.updateType = in.u8();
      m.updateMsg.seqNum = in.u32();
      m.updateMsg.conflationCount = in.u16() & 0x7FFF;
      m.updateMsg.conflationTime = in.u16();
      m.updateMsg.permData = in.bytes(10);
      m.updateMsg.postUserInfo = {in.u32(), in.u32()};
      break;
    case TROX_MC_ACK:
      m.ackMsg.ackId = in.u32();
      m.ackMsg.nakCode = in.u8();
      m.ackMsg.seqNum = in.u32();
      m.ackMsg.text = in.bytes(20);
      break;
    case TROX_MC_GENERIC:
      m.genericMsg.partNum = in.u16() & 0x7FFF;
      m.genericMsg.seqNum = in.u32();
      m.genericMsg.secondarySeqNum = in.u32();
      m.genericMsg.permData = in.bytes(10);
      break;
    case TROX_MC_POST:
      m.postMsg.partNum = in.u16() & 0x7FFF;
      m.postMsg.postUserRights = in.u16() & 0x7FFF;
      m.postMsg.seqNum = in.u32();
      m.postMsg.postId = in.u32();
      m.postMsg.postUserInfo = {in.u32(), in.u32()};
      m.postMsg.permData = in.bytes(10);
      break;
  }
  // Without a container type the body stays empty, which the in-place encoding relies on when it
  // writes the body unconditionally.
  if (b.containerType != TROX_DT_NO_DATA) b.encodedDataBody = in.bytes(40);
}

// Decodes from an exact-size copy, so a read past the encoded length is noticeable. The
// description is made before the copy goes away, since decoded fields may point into it.
std::string Decoded(const char* data, uint32_t size) {
  std::vector<char> copy(data, data + size);
  TroxBufferPair pair = {size, copy.data()};
  TroxDecodeIterator it;
  troxClearDecodeIterator(&it);
  troxSetDecodeIteratorBuffer(&it, &pair);
  TroxMsg out;
  if (troxDecodeMsg(&it, &out) != TROX_RET_SUCCESS) abort();
  return msg_describe::Describe(out);
}

// Calls abort() rather than assert(), so the checks also hold in builds with NDEBUG.
void Check(bool ok) {
  if (!ok) abort();
}

// An encode iterator over a buffer of its own.
struct Target {
  // Members initialise in this order, and pair needs bytes to exist. A copied Target would still
  // point at the first one's bytes. The room is ample: refresh and status carry the most variable
  // data, at most 150 bytes (name 20, attribute 30, extended header 20, state text 20, group 10,
  // permission 10, body 40).
  std::vector<char> bytes = std::vector<char>(1024);
  TroxBufferPair pair = {uint32_t(bytes.size()), bytes.data()};
  TroxEncodeIterator it;
  Target() {
    troxClearEncodeIterator(&it);
    troxSetEncodeIteratorBuffer(&it, &pair);
  }
  std::string decoded() const { return Decoded(bytes.data(), troxEncodedLength(&it)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  TroxMsg m;
  Build(in, m);
  // Only this copy is normalised. The encoder gets m as built, superfluous flags included, and has
  // to drop them itself.
  TroxMsg expected = m;
  Expected(expected);

  Target one;
  TroxEncodeIterator& it = one.it;
  const int ret = troxEncodeMsg(&it, &m);
  if (ret != TROX_RET_SUCCESS) {
    // Refused (an invalid qos or state, an attribute or extended header
    // left to be written in place): nothing written.
    Check(troxEncodedLength(&it) == 0 && it.level == 0);
    // After a refusal the message is still open at level 0. Completing it with false abandons it
    // and brings the level back to -1.
    Check(troxEncodeMsgComplete(&it, TROX_FALSE) == 0 && it.level == -1);
    return 0;
  }
  Check(it.level == -1);
  const std::string want = msg_describe::Describe(expected);
  Check(one.decoded() == want);

  // In place: the attribute and the extended header written as raw bytes
  // where the encoder asks for them.
  TroxMsg p = m;
  TroxMsgKey& k = p.msgBase.msgKey;
  const TroxBufferPair attrib = k.encodedAttrib;
  const TroxBufferPair ext = Ext(p);
  // Both fields are emptied after being saved above, so that the encoder stops and asks for them.
  // k and Ext(p) refer to p itself; m keeps its values.
  k.encodedAttrib = {};
  Ext(p) = {};
  Target two;
  TroxEncodeIterator& in2 = two.it;
  int step = troxEncodeMsgInit(&in2, &p, 0);
  // The attribute comes before the extended header, and each completing call returns what is
  // wanted next. Hence step is overwritten and tested again.
  if (step == TROX_RET_KEY_ATTRIB_NEXT) {
    Check(troxEncodeRawBytes(&in2, &attrib) == 0);
    step = troxEncodeMsgKeyAttribComplete(&in2, TROX_TRUE);
    // An attribute of type no data cannot be completed, so failure is the required answer and the
    // second encoding ends here.
    if (k.attribContainerType == TROX_DT_NO_DATA) {
      Check(step == TROX_RET_FAILURE);
      return 0;
    }
  }
  if (step == TROX_RET_EXT_HEADER_NEXT) {
    Check(troxEncodeRawBytes(&in2, &ext) == 0);
    step = troxEncodeExtendedHeaderComplete(&in2, TROX_TRUE);
  }
  // After the optional parts, a message without a body is finished with 0, while any other asks
  // for its container.
  Check(step == (p.msgBase.containerType == TROX_DT_NO_DATA ? 0 : TROX_RET_ENCODE_CONTAINER));
  Check(troxEncodeRawBytes(&in2, &p.msgBase.encodedDataBody) == 0);
  Check(troxEncodeMsgComplete(&in2, TROX_TRUE) == 0 && in2.level == -1);
  // The two encodings are compared through their decoded descriptions, not byte by byte.
  Check(two.decoded() == want);
  return 0;
}
