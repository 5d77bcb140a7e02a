/* Jeb wire-format codec: services around messages. The size estimate,
 * validation, deep copy and release of a message record, comparison and
 * copy of keys, accessors of a class's fields, and reads and edits of single
 * header fields inside an encoded message. */
#ifndef TROX_CODEC_TROXMSGUTIL_H
#define TROX_CODEC_TROXMSGUTIL_H

#include "codec/troxMessage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The parts of a message a copy or an estimate takes. */
typedef uint32_t TroxCopyFlags;
enum {
  TROX_CPF_STATE_TEXT = 0x001,
  TROX_CPF_PERM_DATA = 0x002,
  TROX_CPF_KEY_NAME = 0x004,
  TROX_CPF_KEY_ATTRIB = 0x008,
  TROX_CPF_EXTENDED_HEADER = 0x010,
  TROX_CPF_DATA_BODY = 0x020,
  TROX_CPF_MSG_BUFFER = 0x040,
  TROX_CPF_GROUP_ID = 0x080,
  TROX_CPF_NAK_TEXT = 0x100,
  TROX_CPF_ALL = 0xFFF
};

/* An upper bound of the encoded size: 192 and the lengths of the selected
 * parts the message has. 0 for an unknown class. */
uint32_t troxEstimateMsgEncodedSize(const TroxMsg* msg, TroxCopyFlags flags);

TroxBool troxValidateMsg(const TroxMsg* msg);
TroxBool troxMsgKeyIsValid(const TroxMsg* msg);

/* A deep copy of the selected parts. Without a buffer the copy is one
 * allocated block, released with troxReleaseMsgCopy. With a buffer the copy
 * is placed in it and its length becomes the bytes used; a buffer too small
 * gives none with its length set to the bytes needed. A non-zero keyMask is
 * ANDed into the copy's key flags. */
TroxMsg* troxCopyMsg(const TroxMsg* msg, TroxCopyFlags flags, uint16_t keyMask, TroxBufferPair* buffer);
/* Frees a copy made without a buffer, with the bytes attached afterwards to
 * the parts that were not copied. */
void troxReleaseMsgCopy(TroxMsg* copy);
/* True when every buffer of the message starts inside its encoded message. */
TroxBool troxMsgInsideEncodedMsg(const TroxMsg* msg);

/* 0 when the keys are equal, -1 otherwise. */
int troxCompareMsgKey(const TroxMsgKey* a, const TroxMsgKey* b);
/* Copies into the destination's own name and attribute bytes (their lengths
 * are the capacities): 0, -21 when one does not fit, -1 without bytes. */
int troxCopyMsgKey(TroxMsgKey* destination, const TroxMsgKey* source);
void troxClearMsgKey(TroxMsgKey* key);

/* Accessors: none when the class has no such field. */
TroxMsgKey* troxGetMsgKey(TroxMsg* msg);
uint16_t* troxGetMsgFlags(TroxMsg* msg);
TroxBufferPair* troxGetExtendedHeader(TroxMsg* msg);
uint32_t* troxGetMsgSeqNum(TroxMsg* msg);
TroxState* troxGetState(TroxMsg* msg);
TroxBufferPair* troxGetGroupId(TroxMsg* msg);
TroxBufferPair* troxGetPermData(TroxMsg* msg);
/* The encoded message up to its body, and its body: 0 or -1. */
int troxEncodedMsgHeader(TroxBufferPair* header, const TroxMsg* msg);
int troxEncodedMsgBody(TroxBufferPair* body, const TroxMsg* msg);

/* Reads and edits inside an encoded message. Every position is checked
 * against the buffer's length; an edit that fails changes nothing. */
uint8_t troxExtractMsgClass(const TroxBufferPair* encoded);  /* 230 when too short */
uint8_t troxExtractDomainType(const TroxBufferPair* encoded); /* 230 when too short */
int troxReplaceDomainType(TroxBufferPair* encoded, uint8_t domainType);
int troxExtractStreamId(const TroxBufferPair* encoded, int32_t* streamId);
int troxReplaceStreamId(TroxBufferPair* encoded, int32_t streamId);
/* The class, the flags and the width of the flags field (1 or 2). */
int troxExtractMsgFlags(const TroxBufferPair* encoded, uint8_t* msgClass, uint16_t* flags, uint8_t* flagsWidth);
int troxReplaceStreamState(TroxBufferPair* encoded, uint8_t streamState);
int troxReplaceDataState(TroxBufferPair* encoded, uint8_t dataState);
int troxReplaceStateCode(TroxBufferPair* encoded, uint8_t code);
int troxExtractGroupId(const TroxBufferPair* encoded, TroxBufferPair* groupId);
int troxReplaceGroupId(TroxBufferPair* encoded, const TroxBufferPair* groupId);
int troxExtractSeqNum(const TroxBufferPair* encoded, uint32_t* seqNum);
int troxReplaceSeqNum(TroxBufferPair* encoded, uint32_t seqNum);
int troxExtractPostId(const TroxBufferPair* encoded, uint32_t* postId);
int troxReplacePostId(TroxBufferPair* encoded, uint32_t postId);
/* Sets or clears one flag bit that changes no layout: request 0x04, 0x08,
 * 0x10, 0x20; refresh 0x20, 0x40. */
int troxSetEncodedMsgFlag(TroxBufferPair* encoded, uint16_t flag, TroxBool set);

/* Filter ids 0..31 as bits of a mask. */
int troxSetFilterIdBit(uint8_t id, uint32_t* mask);
TroxBool troxFilterIdBitIsSet(uint8_t id, uint32_t mask);

#ifdef __cplusplus
}
#endif

#endif
