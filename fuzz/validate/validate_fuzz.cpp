// Arbitrary bytes validated as a received buffer. The first byte picks the
// level (1 to 3), the next two give the answers of the reporter's warnings
// (one bit per warning, in turn); the rest is the buffer, in a block of
// exactly its size. A buffer that passes level 2 is then unpacked with its
// length and walked field by field, nested messages included.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../kform/fuzz_dict.h"
#include "../pelk/fuzz_dict.h"
#include "mox/MoxOutput.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsgValidate.h"

namespace {

class BitReporter : public ValidateReporter {
 public:
  explicit BitReporter(uint16_t bits) : bits_(bits) {}
  void Info(const char*, const ValidateDetail*) override {}
  unsigned char Warning(const char* text, const ValidateDetail* d) override {
    if (!text || (d && d->offset > d->bufferSize && d->bufferSize)) __builtin_trap();
    return (bits_ >> (n_++ % 16)) & 1;
  }
  void Error(const char* text, const ValidateDetail*) override {
    if (!text) __builtin_trap();
  }

 private:
  uint16_t bits_;
  uint32_t n_ = 0;
};

void Walk(MoxMsg* m, int depth, int& budget) {
  MoxField f;
  for (MoxErr r = f.First(m); r.code == 0 && budget-- > 0; r = f.Next()) {
    double d;
    char text[64];
    f.Convert(d);
    f.Convert(text, sizeof text);
    if (MoxMsg* inner = f.Message())
      if (depth < 300) Walk(inner, depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    MoxOutput.out = std::fopen("/dev/null", "w");
    return true;
  }();
  (void)quiet;
  if (size < 3 || size > (1 << 16)) return 0;
  const MoxMsg_validate_level level = 1 + data[0] % 3;
  BitReporter answers(static_cast<uint16_t>(data[1] | (data[2] << 8)));
  std::vector<char> b(data + 3, data + size);
  const uint32_t n = static_cast<uint32_t>(b.size());
  char* p = n ? b.data() : nullptr;
  std::vector<char> none(1);
  if (!p) p = none.data();

  MoxMsg m;
  m.AttachDataDictionary(&kform_fuzz::Dict());
  m.AttachPelkDictionary(&pelk_fuzz::Dict());
  const int32_t code = m.ValidateBuffer(p, n, level, &answers).code;
  if (code != 0 && code != 15 && code != 16) __builtin_trap();

  BitReporter never(0);
  if (m.ValidateBuffer(p, n, 2, &never).code == 15) return 0;
  if (m.UnPack(reinterpret_cast<unsigned char*>(p), n).code != 0) return 0;
  int budget = 20000;
  Walk(&m, 0, budget);
  return 0;
}
