// The element list the container and message tests nest: one entry 'A' =
// UINT 5 and one 'BC' = "xyz", as hex text, bytes, walked text, and encoded
// in place.
#ifndef TROX_CODEC_TESTS_SAMPLE_LIST_H
#define TROX_CODEC_TESTS_SAMPLE_LIST_H

#include <gtest/gtest.h>

#include "codec/tests/codec_test_util.h"
#include "codec/tests/msg_describe.h"
#include "codec/troxCodec.h"

namespace sample_list {

inline const char* const kList = "08 00 02 01 41 04 01 05 02 42 43 11 03 78 79 7A";
inline const char* const kListText = "EL{A=5;BC='xyz';}";
inline codec_test::Bytes ListBytes() {
  return {0x08, 0x00, 0x02, 0x01, 0x41, 0x04, 0x01, 0x05, 0x02, 0x42, 0x43, 0x11, 0x03, 0x78, 0x79, 0x7A};
}

// Encodes the list in place at the iterator.
inline void EncodeList(TroxEncodeIterator* it) {
  using msg_describe::Lit;
  TroxElementList list{};
  list.flags = TROX_ELF_HAS_STANDARD_DATA;
  ASSERT_EQ(troxEncodeElementListInit(it, &list, nullptr, 0), 0);
  TroxElementEntry a{Lit("A"), TROX_DT_UINT, {}};
  const uint64_t five = 5;
  ASSERT_EQ(troxEncodeElementEntry(it, &a, &five), 0);
  TroxElementEntry bc{Lit("BC"), TROX_DT_ASCII_STRING, {}};
  TroxBufferPair xyz = Lit("xyz");
  ASSERT_EQ(troxEncodeElementEntry(it, &bc, &xyz), 0);
  ASSERT_EQ(troxEncodeElementListComplete(it, TROX_TRUE), 0);
}

}  // namespace sample_list

#endif
