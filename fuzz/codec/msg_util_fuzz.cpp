// Arbitrary bytes as an encoded message: every in-place read and edit, then
// decode, validation, size estimate, copies (allocated, into a caller
// buffer, fast path) and release; the text of every primitive at the start
// of the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/troxCodec.h"

namespace {

// The edits stay in bytes, so the later text conversion and decoding see the changed message, not
// the raw input. Most results are ignored, because arbitrary bytes may well be refused.
void InPlace(std::vector<char>& bytes) {
  TroxBufferPair b = {uint32_t(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
  uint8_t cls, width;
  uint16_t flags;
  int32_t stream;
  uint32_t value;
  TroxBufferPair group;
  troxExtractMsgClass(&b);
  troxExtractDomainType(&b);
  troxExtractStreamId(&b, &stream);
  troxExtractMsgFlags(&b, &cls, &flags, &width);
  // The group id is written back unchanged, so its length fits the place it came from.
  if (troxExtractGroupId(&b, &group) == TROX_RET_SUCCESS) troxReplaceGroupId(&b, &group);
  // value is used only after a successful read. The addition is unsigned, so 0xFFFFFFFF wraps to
  // 0.
  if (troxExtractSeqNum(&b, &value) == TROX_RET_SUCCESS) troxReplaceSeqNum(&b, value + 1);
  if (troxExtractPostId(&b, &value) == TROX_RET_SUCCESS) troxReplacePostId(&b, value + 1);
  troxReplaceDomainType(&b, 6);
  troxReplaceStreamId(&b, 5);
  troxReplaceStreamState(&b, 1);
  troxReplaceDataState(&b, 1);
  troxReplaceStateCode(&b, 0);
  troxSetEncodedMsgFlag(&b, 0x20, TROX_TRUE);
  troxSetEncodedMsgFlag(&b, 0x04, TROX_FALSE);
}

// Tries types 0 to 19. Iterator and text descriptor are set up anew each time, so every type
// starts at the first byte with the full 256 bytes of room.
void Texts(const std::vector<char>& bytes) {
  for (uint8_t type = 0; type < 20; ++type) {
    TroxBufferPair pair = {uint32_t(bytes.size()), const_cast<char*>(bytes.data())};
    TroxDecodeIterator it;
    troxClearDecodeIterator(&it);
    troxSetDecodeIteratorBuffer(&it, &pair);
    char area[256];
    TroxBufferPair text = {sizeof area, area};
    troxEncodedPrimitiveToText(&it, type, &text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<char> bytes(data, data + size);
  InPlace(bytes);
  Texts(bytes);

  TroxBufferPair pair = {uint32_t(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
  TroxDecodeIterator it;
  troxClearDecodeIterator(&it);
  troxSetDecodeIteratorBuffer(&it, &pair);
  TroxMsg msg;
  // Everything below needs a decoded message. The later use of data[0] also relies on empty input
  // not getting past this point.
  if (troxDecodeMsg(&it, &msg) != TROX_RET_SUCCESS) return 0;
  troxValidateMsg(&msg);
  troxEstimateMsgEncodedSize(&msg, TROX_CPF_ALL);
  TroxBufferPair header, body;
  troxEncodedMsgHeader(&header, &msg);
  troxEncodedMsgBody(&body, &msg);

  TroxMsg* copy = troxCopyMsg(&msg, TROX_CPF_ALL, 0, nullptr);
  if (!copy) abort();
  if (!troxBufferEqual(&copy->msgBase.encodedMsgBuffer, &msg.msgBase.encodedMsgBuffer)) abort();
  troxReleaseMsgCopy(copy);
  // The first byte of the original input, not of the edited bytes, selects the parts to copy.
  // Parts may be left out, so the content is not compared.
  copy = troxCopyMsg(&msg, data[0] & 0x1FF, data[0], nullptr);
  if (!copy) abort();
  troxReleaseMsgCopy(copy);

  // Into a caller buffer: too small first, then the size it asked for.
  std::vector<char> area(64);
  TroxBufferPair small = {uint32_t(area.size()), area.data()};
  // If 64 bytes suffice, the run ends here. Otherwise small.length holds the size needed: a value
  // of 200 makes area 200 bytes.
  if (troxCopyMsg(&msg, TROX_CPF_ALL, 0, &small)) return 0;
  area.resize(small.length);
  TroxBufferPair room = {uint32_t(area.size()), area.data()};
  // This copy lives in area, which frees it, so there is no release call. room is built after the
  // resize because that may move the storage.
  copy = troxCopyMsg(&msg, TROX_CPF_ALL, 0, &room);
  if (!copy || !troxBufferEqual(&copy->msgBase.encodedDataBody, &msg.msgBase.encodedDataBody)) abort();
  if (troxCompareMsgKey(&copy->msgBase.msgKey, &msg.msgBase.msgKey) != 0) abort();
  return 0;
}
