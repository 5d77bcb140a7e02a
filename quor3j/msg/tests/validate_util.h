// Helpers of the buffer validation tests: a reporter that records every
// call, builders of native buffers and Pelkline text, and the Pelkline
// dictionary the tests share.
#ifndef QUOR3J_MSG_TESTS_VALIDATE_UTIL_H
#define QUOR3J_MSG_TESTS_VALIDATE_UTIL_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "msg/MoxMsgValidate.h"
#include "msg/MoxPelkDict.h"

namespace validate_test {

using Bytes = std::vector<unsigned char>;

// One reporter call: I, W or E, the text, and the detail (none: kind in
// lower case is not used; a call without detail has all three at ~0u).
struct Call {
  char kind;
  std::string text;
  uint32_t offset = ~0u, msgSize = ~0u, bufferSize = ~0u;
  bool operator==(const Call& o) const {
    return kind == o.kind && text == o.text && offset == o.offset && msgSize == o.msgSize &&
           bufferSize == o.bufferSize;
  }
};
inline void PrintTo(const Call& c, std::ostream* os) {
  *os << c.kind << " \"" << c.text << "\"";
  if (c.offset != ~0u) *os << " @" << c.offset << "," << c.msgSize << "," << c.bufferSize;
}
// Calls with and without a detail.
inline Call E(const std::string& text) { return Call{'E', text}; }
inline Call W(const std::string& text) { return Call{'W', text}; }
inline Call E(const std::string& text, uint32_t o, uint32_t m, uint32_t b) {
  return Call{'E', text, o, m, b};
}
inline Call W(const std::string& text, uint32_t o, uint32_t m, uint32_t b) {
  return Call{'W', text, o, m, b};
}

// Records every call; Warning answers `answer`.
class Recorder : public ValidateReporter {
 public:
  explicit Recorder(unsigned char answer = 0) : answer_(answer) {}
  void Info(const char* text, const ValidateDetail* d) override { Add('I', text, d); }
  unsigned char Warning(const char* text, const ValidateDetail* d) override {
    Add('W', text, d);
    return answer_;
  }
  void Error(const char* text, const ValidateDetail* d) override { Add('E', text, d); }
  std::vector<Call> calls;

 private:
  void Add(char kind, const char* text, const ValidateDetail* d) {
    Call c{kind, text};
    if (d) c.offset = d->offset, c.msgSize = d->msgSize, c.bufferSize = d->bufferSize;
    calls.push_back(c);
  }
  unsigned char answer_;
};

// Answers nothing and prints nothing.
class Silent : public ValidateReporter {
 public:
  void Info(const char*, const ValidateDetail*) override {}
  unsigned char Warning(const char*, const ValidateDetail*) override { return 0; }
  void Error(const char*, const ValidateDetail*) override {}
};

// A native buffer: the header (version, field-area length) and the fields.
inline Bytes Native(uint8_t version, const Bytes& fields) {
  const uint32_t L = static_cast<uint32_t>(fields.size());
  Bytes b = {0xCE, 0x13, 0xAA, 0x1F, version, uint8_t(L >> 24), uint8_t(L >> 16), uint8_t(L >> 8),
             uint8_t(L)};
  b.insert(b.end(), fields.begin(), fields.end());
  return b;
}
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Pelkline text: $ is FS, ~ GS, ^ RS, | US, ! ESC.
inline Bytes Pelk(const std::string& text) {
  Bytes out;
  for (char c : text) {
    switch (c) {
      case '$': out.push_back(0x1C); break;
      case '~': out.push_back(0x1D); break;
      case '^': out.push_back(0x1E); break;
      case '|': out.push_back(0x1F); break;
      case '!': out.push_back(0x1B); break;
      default: out.push_back(static_cast<unsigned char>(c));
    }
  }
  return out;
}

inline std::string WriteTemp(const std::string& text) {
  char name[] = "/tmp/validate_test_XXXXXX";
  int fd = mkstemp(name);
  FILE* f = fdopen(fd, "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return name;
}

// Field ids of the test dictionary.
enum PelkFid : int32_t {
  kPerm = 1, kName = 3, kExch = 4, kTact = 5, kLast = 6, kDate = 16, kTime = 18, kBlob = -3
};

// A Pelkline dictionary with a field of every kind the checks tell apart.
inline MoxPelkDict& PelkDict() {
  static MoxPelkDict* d = [] {
    const std::string fields = WriteTemp(
        "PERM p 1 NULL INTEGER 5\n"
        "NAME n 3 NULL ALPHANUMERIC 16\n"
        "EXCH e 4 NULL ENUMERATED 3\n"
        "TACT t 5 NULL TIME_SECONDS 8\n"
        "LAST l 6 NULL PRICE 17\n"
        "DATE d 16 NULL DATE 11\n"
        "TIME t 18 NULL TIME 5\n"
        "BLOB b -3 NULL BINARY 10\n");
    const std::string enums = WriteTemp("EXCH 4\n 0 \"   \"\n 1 NYS\n 2 AMX\n");
    MoxPelkDict* h = new MoxPelkDict;
    h->ReadPelkDictionary(fields.c_str(), enums.c_str());
    unlink(fields.c_str());
    unlink(enums.c_str());
    return h;
  }();
  return *d;
}

}  // namespace validate_test

#endif  // QUOR3J_MSG_TESTS_VALIDATE_UTIL_H
