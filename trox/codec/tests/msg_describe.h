// Every field of a message that its flags say it carries, as one text, so
// that a message and its decoded copy compare field by field; a message of
// each class with every optional member set.
#ifndef TROX_CODEC_TESTS_MSG_DESCRIBE_H
#define TROX_CODEC_TESTS_MSG_DESCRIBE_H

#include <cstring>
#include <string>

#include "codec/tests/codec_test_util.h"
#include "codec/troxCodec.h"

namespace msg_describe {

using codec_test::Bytes;
using codec_test::Hex;
using codec_test::Str;

// The byte count comes from length and not from a terminator, so a body or attribute with zero
// bytes inside is rendered whole. An empty pair gives an empty range and so adds no bytes to the
// text.
inline std::string HexOf(const TroxBufferPair& b) {
  return Hex(Bytes(reinterpret_cast<const uint8_t*>(b.data), reinterpret_cast<const uint8_t*>(b.data) + b.length));
}
// Widening to long long keeps unsigned 32-bit values positive: the sequence number 0xDEADBEEF that
// Fill stores prints as 3735928559, while the identifier -5 keeps its sign.
inline std::string N(long long v) { return std::to_string(v); }

// Every field of a message that its flags say it carries, as text.
inline std::string Qos(const TroxQos& q) {
  return "qos" + N(q.timeliness) + "/" + N(q.rate) + "/" + N(q.dynamic) + "/" + N(q.timeInfo) + "/" + N(q.rateInfo);
}
inline std::string State(const TroxState& s) {
  return "state" + N(s.streamState) + "/" + N(s.dataState) + "/" + N(s.code) + "/" + Str(s.text);
}
// The address is printed as a plain decimal, so the record that Fill builds reads
// "pui2130706433/42" (0x7F000001 is 2130706433).
inline std::string Pui(const TroxPostUserInfo& p) { return "pui" + N(p.postUserAddr) + "/" + N(p.postUserId); }

// Builds the text in a fixed order: base fields, flags, the members of the class, the key, the
// extended header, the body. Two messages give equal text only if the same members are announced
// with the same values, so a test can compare whole strings and a mismatch shows the field by its
// label.
inline std::string Describe(const TroxMsg& m) {
  const TroxMsgBase& b = m.msgBase;
  std::string s = "c" + N(b.msgClass) + " d" + N(b.domainType) + " s" + N(b.streamId) + " t" + N(b.containerType);
  // The flags are read through the request record whatever the class is, and the masks of the
  // other classes are then tested against this one value. That relies on flags having the same
  // place in every class record.
  const uint16_t f = m.requestMsg.flags;
  s += " f" + N(f);
  bool key = false;
  // Appends one labelled field when its flag is on. The text argument is built before the call, so
  // the flag decides only whether it is appended, not whether the field is read.
  auto add = [&s](bool on, const std::string& text) {
    if (on) s += " " + text;
  };
  switch (b.msgClass) {
    case TROX_MC_REQUEST: {
      const TroxRequestMsg& r = m.requestMsg;
      // Priority is written without a flag test, so both messages must hold the same values here
      // even when neither announces a priority.
      s += " prio" + N(r.priorityClass) + "/" + N(r.priorityCount);
      add(f & TROX_RQMF_HAS_QOS, Qos(r.qos));
      add(f & TROX_RQMF_HAS_WORST_QOS, "worst" + Qos(r.worstQos));
      // No request flag is asked about the key: it is described for every request, whereas the
      // classes below set this from their own key flag.
      key = true;
      break;
    }
    case TROX_MC_REFRESH: {
      const TroxRefreshMsg& r = m.refreshMsg;
      add(f & TROX_RFMF_HAS_SEQ_NUM, "seq" + N(r.seqNum));
      // State and group id are outside the flag tests for a refresh, so they show even when empty.
      // A status message, in contrast, has a flag for each of the two.
      s += " " + State(r.state) + " group" + HexOf(r.groupId);
      add(f & TROX_RFMF_HAS_PERM_DATA, "perm" + Str(r.permData));
      add(f & TROX_RFMF_HAS_QOS, Qos(r.qos));
      add(f & TROX_RFMF_HAS_POST_USER_INFO, Pui(r.postUserInfo));
      add(f & TROX_RFMF_HAS_PART_NUM, "part" + N(r.partNum));
      key = f & TROX_RFMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_STATUS: {
      const TroxStatusMsg& r = m.statusMsg;
      add(f & TROX_STMF_HAS_STATE, State(r.state));
      add(f & TROX_STMF_HAS_GROUP_ID, "group" + Str(r.groupId));
      add(f & TROX_STMF_HAS_PERM_DATA, "perm" + Str(r.permData));
      add(f & TROX_STMF_HAS_POST_USER_INFO, Pui(r.postUserInfo));
      key = f & TROX_STMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_UPDATE: {
      const TroxUpdateMsg& r = m.updateMsg;
      s += " type" + N(r.updateType);
      add(f & TROX_UPMF_HAS_SEQ_NUM, "seq" + N(r.seqNum));
      add(f & TROX_UPMF_HAS_CONF_INFO, "conf" + N(r.conflationCount) + "/" + N(r.conflationTime));
      add(f & TROX_UPMF_HAS_PERM_DATA, "perm" + Str(r.permData));
      add(f & TROX_UPMF_HAS_POST_USER_INFO, Pui(r.postUserInfo));
      key = f & TROX_UPMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_ACK: {
      const TroxAckMsg& r = m.ackMsg;
      s += " ack" + N(r.ackId);
      add(f & TROX_AKMF_HAS_NAK_CODE, "nak" + N(r.nakCode));
      add(f & TROX_AKMF_HAS_TEXT, "text" + Str(r.text));
      add(f & TROX_AKMF_HAS_SEQ_NUM, "seq" + N(r.seqNum));
      key = f & TROX_AKMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_GENERIC: {
      const TroxGenericMsg& r = m.genericMsg;
      add(f & TROX_GNMF_HAS_SEQ_NUM, "seq" + N(r.seqNum));
      add(f & TROX_GNMF_HAS_SECONDARY_SEQ_NUM, "seq2" + N(r.secondarySeqNum));
      add(f & TROX_GNMF_HAS_PERM_DATA, "perm" + Str(r.permData));
      add(f & TROX_GNMF_HAS_PART_NUM, "part" + N(r.partNum));
      key = f & TROX_GNMF_HAS_MSG_KEY;
      break;
    }
    case TROX_MC_POST: {
      const TroxPostMsg& r = m.postMsg;
      // The user info of a post is written unconditionally; in the refresh, status and update
      // cases the same record depends on a flag.
      s += " " + Pui(r.postUserInfo);
      add(f & TROX_PSMF_HAS_SEQ_NUM, "seq" + N(r.seqNum));
      add(f & TROX_PSMF_HAS_POST_ID, "post" + N(r.postId));
      add(f & TROX_PSMF_HAS_PERM_DATA, "perm" + Str(r.permData));
      add(f & TROX_PSMF_HAS_PART_NUM, "part" + N(r.partNum));
      add(f & TROX_PSMF_HAS_POST_USER_RIGHTS, "rights" + N(r.postUserRights));
      key = f & TROX_PSMF_HAS_MSG_KEY;
      break;
    }
    // A close message ends up here, as does an unknown class: key stays false, and only the base,
    // the flags, the extended header and the body are described.
    default:
      break;
  }
  if (key) {
    const TroxMsgKey& k = b.msgKey;
    // The key flags are printed as a number before the fields they announce, so a lost or added
    // flag changes the text by itself. The key from Fill gives "key63".
    s += " key" + N(k.flags);
    add(k.flags & TROX_MKF_HAS_SERVICE_ID, "svc" + N(k.serviceId));
    add(k.flags & TROX_MKF_HAS_NAME, "name" + Str(k.name));
    add(k.flags & TROX_MKF_HAS_NAME_TYPE, "ntype" + N(k.nameType));
    add(k.flags & TROX_MKF_HAS_FILTER, "filter" + N(k.filter));
    add(k.flags & TROX_MKF_HAS_IDENTIFIER, "id" + N(k.identifier));
    add(k.flags & TROX_MKF_HAS_ATTRIB, "attrib" + N(k.attribContainerType) + "=" + HexOf(k.encodedAttrib));
  }
  const TroxBufferPair* ext = troxGetExtendedHeader(const_cast<TroxMsg*>(&m));
  add(ext && (f & 0x01), "ext" + Str(*ext));
  return s + " body" + HexOf(b.encodedDataBody);
}

// The length leaves out the terminator, so Lit("GRP") has length 3. The pair points at the literal
// itself and owns nothing: the bytes must neither be written through it nor freed.
inline TroxBufferPair Lit(const char* s) { return TroxBufferPair{uint32_t(std::strlen(s)), const_cast<char*>(s)}; }

// A message of the class with every optional member set.
inline void Fill(TroxMsg& m, uint8_t cls) {
  // Clearing first matters because each class below sets only its own members; the rest must hold
  // cleared values rather than what was on the stack.
  troxClearMsg(&m);
  TroxMsgBase& b = m.msgBase;
  b.msgClass = cls;
  b.domainType = 6;
  b.streamId = 77;
  b.containerType = TROX_DT_ELEMENT_LIST;
  TroxMsgKey& k = b.msgKey;
  // All six low bits are set, which includes the attribute, yet encodedAttrib stays empty here. A
  // caller that encodes or validates the message has to supply those bytes itself.
  k.flags = 0x3F;
  k.serviceId = 300;
  k.name = Lit("NAME");
  k.nameType = 2;
  k.filter = 0x01020304;
  k.identifier = -5;
  k.attribContainerType = TROX_DT_ELEMENT_LIST;
  const TroxState state = {TROX_STREAM_OPEN, TROX_DATA_SUSPECT, 9, Lit("text")};
  const TroxQos qos = {3, 3, 1, 100, 500};
  const TroxPostUserInfo pui = {0x7F000001, 42};
  switch (cls) {
    case TROX_MC_REQUEST: {
      TroxRequestMsg& r = m.requestMsg;
      r.flags = 0x01 | 0x02 | 0x04 | 0x40 | 0x80;
      r.priorityClass = 3;
      r.priorityCount = 1000;
      r.qos = qos;
      r.worstQos = TroxQos{2, 2, 0, 0, 0};
      break;
    }
    case TROX_MC_REFRESH: {
      TroxRefreshMsg& r = m.refreshMsg;
      // The bits add up to 0x18DB, which does not fit in one byte. Bit 0x20 is left out, and the
      // in-place test relies on that when it switches the bit on later.
      r.flags = 0x01 | 0x02 | 0x08 | 0x10 | 0x80 | 0x800 | 0x1000 | 0x40;
      r.partNum = 0x1234;
      r.seqNum = 0xDEADBEEF;
      r.state = state;
      r.groupId = Lit("GRP");
      r.permData = Lit("PERM");
      r.postUserInfo = pui;
      r.qos = qos;
      break;
    }
    case TROX_MC_STATUS: {
      TroxStatusMsg& r = m.statusMsg;
      r.flags = 0x01 | 0x02 | 0x08 | 0x10 | 0x20 | 0x100;
      r.state = state;
      r.groupId = Lit("GRP");
      r.permData = Lit("PERM");
      r.postUserInfo = pui;
      break;
    }
    case TROX_MC_UPDATE: {
      TroxUpdateMsg& r = m.updateMsg;
      r.flags = 0x01 | 0x02 | 0x08 | 0x10 | 0x20 | 0x200;
      r.updateType = 5;
      r.seqNum = 17;
      r.conflationCount = 200;
      r.conflationTime = 1000;
      r.permData = Lit("PERM");
      r.postUserInfo = pui;
      break;
    }
    case TROX_MC_CLOSE:
      // Bit 0x01 is set for every class here and is the bit Describe takes for the extended
      // header. The header bytes themselves are left to the caller, through ExtOf.
      m.closeMsg.flags = 0x01;
      break;
    case TROX_MC_ACK: {
      TroxAckMsg& r = m.ackMsg;
      r.flags = 0x01 | 0x02 | 0x08 | 0x10 | 0x20;
      r.ackId = 99;
      r.nakCode = 4;
      r.seqNum = 18;
      r.text = Lit("nak text");
      break;
    }
    case TROX_MC_GENERIC: {
      TroxGenericMsg& r = m.genericMsg;
      r.flags = 0x01 | 0x02 | 0x04 | 0x08 | 0x20 | 0x40;
      r.partNum = 3;
      r.seqNum = 19;
      r.secondarySeqNum = 20;
      r.permData = Lit("PERM");
      break;
    }
    case TROX_MC_POST: {
      TroxPostMsg& r = m.postMsg;
      r.flags = 0x01 | 0x02 | 0x04 | 0x08 | 0x80 | 0x100 | 0x200;
      r.partNum = 0x7FFF;
      r.postUserRights = 7;
      r.seqNum = 21;
      r.postId = 22;
      r.postUserInfo = pui;
      r.permData = Lit("PERM");
      break;
    }
  }
}

// Returns a reference into the message, so assigning to it changes the message. The pointer is
// dereferenced unchecked: msgClass must already be one that has an extended header, which means
// calling Fill first.
inline TroxBufferPair& ExtOf(TroxMsg& m) { return *troxGetExtendedHeader(&m); }

}  // namespace msg_describe

#endif
