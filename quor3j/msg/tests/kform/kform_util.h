// Helpers of the KForm and JForm tests: a test dictionary, record builders
// and a capture of the console text.
#ifndef QUOR3J_MSG_TESTS_KFORM_KFORM_UTIL_H
#define QUOR3J_MSG_TESTS_KFORM_KFORM_UTIL_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"

namespace kform_test {

using Bytes = std::vector<unsigned char>;

// Field ids of the test dictionary.
enum Fid : uint16_t {
  kFlag = 1, kStr = 2, kInt = 3, kDate = 4, kGroc9 = 5, kFloat = 6, kByte = 7, kDouble = 8,
  kShort = 9, kDInt = 10, kSDate = 11, kSTime = 12, kLong = 13, kUShort = 14, kUInt = 15,
  kULong = 16, kPart = 17, kGroc10 = 18, kNullT = 19, kMsgType = 20, kRecType = 21,
  kSeqNo = 22, kRecStatus = 23, kGroc8 = 24, kOpaque = 25, kStr300 = 26, kGroc4 = 27,
  kMaxFid = 27
};

// The test dictionary as a caller's table (ids 1 to kMaxFid).
inline MoxMsg_dict* Table() {
  static MoxMsg_dict table[kMaxFid + 1] = {
      {nullptr, 0, 0, 0, 0},
      {"FLAG", 1, 3, 0, 5},      {"STR", 8, 2, 0, 4},       {"INT", 4, 1, 0, 4},
      {"DATE", 4, 4, 0, 5},      {"GROC9", 9, 15, 0, 6},    {"FLT", 4, 8, 0, 4},
      {"BYTE", 1, 7, 0, 5},      {"DBL", 8, 10, 0, 4},      {"SHORT", 2, 9, 0, 6},
      {"DINT", 8, 14, 0, 5},     {"SDATE", 3, 16, 0, 6},    {"STIME", 4, 17, 0, 6},
      {"LONG", 4, 18, 0, 5},     {"USHORT", 2, 19, 0, 7},   {"UINT", 4, 20, 0, 5},
      {"ULONG", 4, 21, 0, 6},    {"PART", 20, 2, 1, 5},     {"GROC10", 10, 15, 0, 7},
      {"NULLT", 2, 12, 0, 6},    {"MSG_TYPE", 2, 9, 0, 9},  {"REC_TYPE", 2, 9, 0, 9},
      {"SEQ_NO", 4, 18, 0, 7},   {"REC_STATUS", 2, 9, 0, 11}, {"GROC8", 8, 15, 0, 6},
      {"OPAQ", 6, 11, 0, 5},     {"STR300", 300, 2, 0, 7},  {"GROC4", 4, 15, 0, 6},
  };
  return table;
}

// A fresh handle on the test table.
inline MoxDataDict TestDict() {
  MoxDataDict d;
  d.SetDataDictionary(Table(), kMaxFid);
  return d;
}

inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

// A KForm record: fields are added with their data; Done() writes the
// field-area length.
struct KRec {
  Bytes b = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
  KRec& Field(uint32_t word, const Bytes& data) {
    Put16(b, word);
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) b.push_back(0xEE);  // pad byte
    return *this;
  }
  KRec& Partial(uint32_t id, uint32_t offset, const Bytes& data) {
    Put16(b, id);
    Put16(b, offset);
    Put16(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) b.push_back(0xEE);
    return *this;
  }
  KRec& Raw(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
  Bytes Done() {
    MoxMsg::SetU32(reinterpret_cast<char*>(&b[4]), static_cast<uint32_t>(b.size() - 8));
    return b;
  }
};

// Collects what goes to the console's normal output while it lives.
class CaptureOut {
 public:
  CaptureOut() : saved_(MoxOutput.out), file_(std::tmpfile()) { MoxOutput.out = file_; }
  ~CaptureOut() {
    MoxOutput.out = saved_;
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(file_);
    std::string s;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) s.push_back(static_cast<char>(c));
    std::fseek(file_, 0, SEEK_END);
    return s;
  }

 private:
  FILE* saved_;
  FILE* file_;
};

}  // namespace kform_test

#endif
