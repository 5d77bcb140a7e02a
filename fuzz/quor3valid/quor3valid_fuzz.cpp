// Arbitrary bytes validated as each kind of Quor3 protocol message at each
// level. The first byte gives the answers of the reporter's warnings (one bit
// per warning, in turn; a 1 stops the validation); the rest is the buffer,
// in a block of exactly its size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/quor3valid/Quor3Validator.h"

namespace {

class BitReporter : public ValidateReporter {
 public:
  explicit BitReporter(uint8_t bits) : bits_(bits) {}
  void Info(const char* text, const ValidateDetail*) override { Check(text); }
  unsigned char Warning(const char* text, const ValidateDetail*) override {
    Check(text);
    return (bits_ >> (n_++ % 8)) & 1;
  }
  void Error(const char* text, const ValidateDetail*) override { Check(text); }

 private:
  static void Check(const char* text) {
    if (!text || std::strlen(text) > 511) __builtin_trap();
  }
  uint8_t bits_;
  uint32_t n_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    MoxOutput.out = std::fopen("/dev/null", "w");
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > (1 << 16)) return 0;
  BitReporter answers(data[0]);
  std::vector<char> b(data + 1, data + size);
  const uint32_t n = static_cast<uint32_t>(b.size());
  char* p = n ? b.data() : nullptr;
  for (MoxQuor3_validate_level level = 0; level <= 2; ++level) {
    Quor3Validator v(level, &answers);
    MoxErr results[] = {v.ValidateSubMsg(p, n),          v.ValidatePubMsg(p, n),
                        v.ValidateContribMsg(p, n),      v.ValidateContribReplyMsg(p, n),
                        v.ValidateGroupMsg(p, n),        v.ValidateServiceListMsg(p, n)};
    for (const MoxErr& r : results)
      if (r.family != 9 || (r.code != 0 && r.code != 14 && r.code != 15)) __builtin_trap();
  }
  return 0;
}
