// Result values of the messaging API: a family number naming the part of the
// API that produced the result, and a code within that family (0 = success).
#ifndef QUOR3J_MOX_MOXERR_H
#define QUOR3J_MOX_MOXERR_H

#include <cstdint>
#include <cstdio>

// Code enumerations, one per family. The members are the code numbers of the
// text tables in MoxErr.cpp; callers convert with e.g. MoxMsg_error(9).
enum MoxSession_error : int32_t {};
enum MoxEvm_error : int32_t {};
enum MoxFault_error : int32_t {};
enum MoxMsg_error : int32_t {};
enum MoxLog_error : int32_t {};
enum MoxCache_error : int32_t {};
enum MoxTarvik_error : int32_t {};
enum MoxEt_error : int32_t {};
enum MoxSock_error : int32_t {};
enum MoxQuor3_error : int32_t {};
enum MoxCompress_error : int32_t {};

// Family numbers.
enum {
  MOXERR_FAMILY_SESSION = 0,
  MOXERR_FAMILY_EVM = 1,
  MOXERR_FAMILY_FAULT = 2,
  MOXERR_FAMILY_MSG = 3,
  MOXERR_FAMILY_LOG = 4,
  MOXERR_FAMILY_CACHE = 5,
  MOXERR_FAMILY_TARVIK = 6,
  MOXERR_FAMILY_ET = 7,
  MOXERR_FAMILY_SOCK = 8,
  MOXERR_FAMILY_QUOR3 = 9,
  MOXERR_FAMILY_COMPRESS = 10
};

class MoxErr {
 public:
  int32_t family;
  int32_t code;

  MoxErr() : family(0), code(0) {}
  MoxErr(int32_t fam, int32_t c) : family(fam), code(c) {}

  // Text of this value; copies at most len - 1 characters into buf (NUL
  // padded, buf[len - 1] always NUL) when buf is set and len > 0. Returns the
  // text from the constant table, never buf.
  const char* Print(char* buf, int len) const;
  // Writes the text and a newline to stream; returns the text.
  const char* Print(FILE* stream) const;

  // Text of one code of one family, or null for a code without text.
  static const char* MoxSessionText(MoxSession_error code);
  static const char* MoxEvmText(MoxEvm_error code);
  static const char* MoxFaultText(MoxFault_error code);
  static const char* MoxMsgText(MoxMsg_error code);
  static const char* MoxLogText(MoxLog_error code);
  static const char* MoxCacheText(MoxCache_error code);
  static const char* MoxTarvikText(MoxTarvik_error code);
  static const char* MoxEtText(MoxEt_error code);
  static const char* MoxSockText(MoxSock_error code);
  static const char* MoxQuor3Text(MoxQuor3_error code);
  static const char* MoxCompressText(MoxCompress_error code);

  // Text used when a family or code has none.
  static const char* const MissingText;
};

#endif
