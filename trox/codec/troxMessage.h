/* Jeb wire-format codec: messages. A header names class, domain and stream,
 * carries the fields of its class and an optional key, and is followed by a
 * body container. */
#ifndef TROX_CODEC_TROXMESSAGE_H
#define TROX_CODEC_TROXMESSAGE_H

#include "codec/troxCodecBase.h"
#include "codec/troxPrimitive.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message classes. */
enum {
  TROX_MC_REQUEST = 1,
  TROX_MC_REFRESH = 2,
  TROX_MC_STATUS = 3,
  TROX_MC_UPDATE = 4,
  TROX_MC_CLOSE = 5,
  TROX_MC_ACK = 6,
  TROX_MC_GENERIC = 7,
  TROX_MC_POST = 8
};

/* Flags of a message key. */
enum {
  TROX_MKF_HAS_SERVICE_ID = 0x01,
  TROX_MKF_HAS_NAME = 0x02,
  TROX_MKF_HAS_NAME_TYPE = 0x04,
  TROX_MKF_HAS_FILTER = 0x08,
  TROX_MKF_HAS_IDENTIFIER = 0x10,
  TROX_MKF_HAS_ATTRIB = 0x20
};

typedef struct TroxMsgKey {
  uint16_t flags;
  uint16_t serviceId;
  uint8_t nameType;
  TroxBufferPair name; /* at most 255 bytes */
  uint32_t filter;
  int32_t identifier;
  uint8_t attribContainerType;
  TroxBufferPair encodedAttrib;
} TroxMsgKey;

typedef struct TroxMsgBase {
  uint8_t msgClass;
  uint8_t domainType;
  uint8_t containerType; /* the body's type */
  int32_t streamId;
  TroxMsgKey msgKey;
  TroxBufferPair encodedDataBody;
  TroxBufferPair encodedMsgBuffer; /* decoded: from the header length to the end of the enclosing data */
} TroxMsgBase;

typedef struct TroxPostUserInfo {
  uint32_t postUserAddr;
  uint32_t postUserId;
} TroxPostUserInfo;

/* Flags of each class: those that announce a field. Other bits carry no
 * field and pass unchanged (up to 0x7FFF). */
enum {
  TROX_RQMF_HAS_EXTENDED_HEADER = 0x01,
  TROX_RQMF_HAS_PRIORITY = 0x02,
  TROX_RQMF_HAS_QOS = 0x40,
  TROX_RQMF_HAS_WORST_QOS = 0x80
};
enum {
  TROX_RFMF_HAS_EXTENDED_HEADER = 0x01,
  TROX_RFMF_HAS_PERM_DATA = 0x02,
  TROX_RFMF_HAS_MSG_KEY = 0x08,
  TROX_RFMF_HAS_SEQ_NUM = 0x10,
  TROX_RFMF_HAS_QOS = 0x80,
  TROX_RFMF_HAS_POST_USER_INFO = 0x800,
  TROX_RFMF_HAS_PART_NUM = 0x1000
};
enum {
  TROX_STMF_HAS_EXTENDED_HEADER = 0x01,
  TROX_STMF_HAS_PERM_DATA = 0x02,
  TROX_STMF_HAS_MSG_KEY = 0x08,
  TROX_STMF_HAS_GROUP_ID = 0x10,
  TROX_STMF_HAS_STATE = 0x20,
  TROX_STMF_HAS_POST_USER_INFO = 0x100
};
enum {
  TROX_UPMF_HAS_EXTENDED_HEADER = 0x01,
  TROX_UPMF_HAS_PERM_DATA = 0x02,
  TROX_UPMF_HAS_MSG_KEY = 0x08,
  TROX_UPMF_HAS_SEQ_NUM = 0x10,
  TROX_UPMF_HAS_CONF_INFO = 0x20,
  TROX_UPMF_HAS_POST_USER_INFO = 0x200
};
enum { TROX_CLMF_HAS_EXTENDED_HEADER = 0x01 };
enum {
  TROX_AKMF_HAS_EXTENDED_HEADER = 0x01,
  TROX_AKMF_HAS_TEXT = 0x02,
  TROX_AKMF_HAS_SEQ_NUM = 0x08,
  TROX_AKMF_HAS_MSG_KEY = 0x10,
  TROX_AKMF_HAS_NAK_CODE = 0x20
};
enum {
  TROX_GNMF_HAS_EXTENDED_HEADER = 0x01,
  TROX_GNMF_HAS_PERM_DATA = 0x02,
  TROX_GNMF_HAS_MSG_KEY = 0x04,
  TROX_GNMF_HAS_SEQ_NUM = 0x08,
  TROX_GNMF_HAS_SECONDARY_SEQ_NUM = 0x20,
  TROX_GNMF_HAS_PART_NUM = 0x40
};
enum {
  TROX_PSMF_HAS_EXTENDED_HEADER = 0x01,
  TROX_PSMF_HAS_POST_ID = 0x02,
  TROX_PSMF_HAS_MSG_KEY = 0x04,
  TROX_PSMF_HAS_SEQ_NUM = 0x08,
  TROX_PSMF_HAS_PERM_DATA = 0x80,
  TROX_PSMF_HAS_PART_NUM = 0x100,
  TROX_PSMF_HAS_POST_USER_RIGHTS = 0x200
};

typedef struct TroxRequestMsg {
  TroxMsgBase msgBase;
  uint16_t flags;
  uint8_t priorityClass;
  uint16_t priorityCount;
  TroxQos qos;
  TroxQos worstQos;
  TroxBufferPair extendedHeader;
} TroxRequestMsg;

typedef struct TroxRefreshMsg {
  TroxMsgBase msgBase;
  uint16_t flags;
  uint16_t partNum;
  uint32_t seqNum;
  TroxState state;
  TroxBufferPair groupId;
  TroxBufferPair permData;
  TroxPostUserInfo postUserInfo;
  TroxQos qos;
  TroxBufferPair extendedHeader;
} TroxRefreshMsg;

typedef struct TroxStatusMsg {
  TroxMsgBase msgBase;
  uint16_t flags;
  TroxState state;
  TroxBufferPair groupId;
  TroxBufferPair permData;
  TroxPostUserInfo postUserInfo;
  TroxBufferPair extendedHeader;
} TroxStatusMsg;

typedef struct TroxUpdateMsg {
  TroxMsgBase msgBase;
  uint16_t flags;
  uint8_t updateType;
  uint32_t seqNum;
  uint16_t conflationCount;
  uint16_t conflationTime;
  TroxBufferPair permData;
  TroxPostUserInfo postUserInfo;
  TroxBufferPair extendedHeader;
} TroxUpdateMsg;

typedef struct TroxCloseMsg {
  TroxMsgBase msgBase;
  uint16_t flags;
  TroxBufferPair extendedHeader;
} TroxCloseMsg;

typedef struct TroxAckMsg {
  TroxMsgBase msgBase;
  uint16_t flags;
  uint32_t ackId;
  uint8_t nakCode;
  uint32_t seqNum;
  TroxBufferPair text;
  TroxBufferPair extendedHeader;
} TroxAckMsg;

typedef struct TroxGenericMsg {
  TroxMsgBase msgBase;
  uint16_t flags;
  uint16_t partNum;
  uint32_t seqNum;
  uint32_t secondarySeqNum;
  TroxBufferPair permData;
  TroxBufferPair extendedHeader;
} TroxGenericMsg;

typedef struct TroxPostMsg {
  TroxMsgBase msgBase;
  uint16_t flags;
  uint16_t partNum;
  uint16_t postUserRights;
  uint32_t seqNum;
  uint32_t postId;
  TroxPostUserInfo postUserInfo;
  TroxBufferPair permData;
  TroxBufferPair extendedHeader;
} TroxPostMsg;

/* A message of any class: msgBase followed by the fields of its class. */
typedef union TroxMsg {
  TroxMsgBase msgBase;
  TroxRequestMsg requestMsg;
  TroxRefreshMsg refreshMsg;
  TroxStatusMsg statusMsg;
  TroxUpdateMsg updateMsg;
  TroxCloseMsg closeMsg;
  TroxAckMsg ackMsg;
  TroxGenericMsg genericMsg;
  TroxPostMsg postMsg;
} TroxMsg;

/* Set-up: every field 0, no key, container type TROX_DT_NO_DATA. */
static inline void troxClearMsg(TroxMsg* msg) {
  /* Copied from a cleared record: a few vector stores, where a memset of
   * this size may become a string instruction that costs more to start. */
#ifdef __cplusplus
  static const TroxMsg kCleared = {};
#else
  static const TroxMsg kCleared;
#endif
  memcpy(msg, &kCleared, sizeof *msg);
  msg->msgBase.containerType = TROX_DT_NO_DATA;
}

/* The whole message in one call, its body given as encoded bytes. */
int troxEncodeMsg(TroxEncodeIterator* iter, TroxMsg* msg);
/* In place: Init returns TROX_RET_KEY_ATTRIB_NEXT (encode the key attribute
 * container, then KeyAttribComplete), TROX_RET_EXT_HEADER_NEXT (write the
 * extended header bytes, then ExtendedHeaderComplete), TROX_RET_ENCODE_CONTAINER
 * (encode the body, then MsgComplete) or 0 (no body, MsgComplete next). Each
 * Complete step returns the next of these. MsgComplete(false) drops the
 * whole message. */
int troxEncodeMsgInit(TroxEncodeIterator* iter, TroxMsg* msg, uint32_t sizeHint);
int troxEncodeMsgKeyAttribComplete(TroxEncodeIterator* iter, TroxBool success);
int troxEncodeExtendedHeaderComplete(TroxEncodeIterator* iter, TroxBool success);
int troxEncodeMsgComplete(TroxEncodeIterator* iter, TroxBool success);

/* Decodes a header; the iterator is then on the body when the body is a
 * container, else the message's level has been left. */
int troxDecodeMsg(TroxDecodeIterator* iter, TroxMsg* msg);
/* Puts the iterator on the key's attribute, for the decoder of its container
 * type; when that container ends the iterator is back where it was. */
int troxDecodeMsgKeyAttrib(TroxDecodeIterator* iter, const TroxMsgKey* key);

#ifdef __cplusplus
}
#endif

#endif
