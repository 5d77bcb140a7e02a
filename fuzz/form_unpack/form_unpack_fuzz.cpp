// Feeds arbitrary bytes as a received packed form (any encoding) to
// form_unpack_len, with the classes of the round-trip tests defined: what
// unpacks must pack again in all three encodings and unpack to the same
// bytes, and everything is freed. The first byte, when the input is short
// of a packed header, instead picks a crunch round trip of the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms.h"

namespace {

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  FILE* null = std::fopen("/dev/null", "w");
  if (!null) std::abort();
  MoxOutput.out = null;
  MoxOutput.err = null;
  if (formclass_create_classes_from_file(Q3_RICH_CLASSES) != 0) std::abort();
}

void CheckCrunch(const uint8_t* data, size_t size) {
  std::vector<unsigned char> out(size * 2 + 1), back(size + 1);
  int n = crunch(out.data(), data, static_cast<int>(size));
  if (n < 0) std::abort();
  int m = uncrunch_cap(back.data(), static_cast<int>(back.size()), out.data(), n);
  if (m != static_cast<int>(size) || (size && std::memcmp(back.data(), data, size) != 0))
    std::abort();
  std::vector<unsigned char> work(FORM_XDR_MAX);
  uncrunch(work.data(), data, static_cast<int>(size));  // arbitrary input: bounded
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size > FORM_PACK_CAPACITY_CRUNCHED) return 0;
  if (size < FORM_PACK_HEADER) {
    CheckCrunch(data, size);
    return 0;
  }
  Form* f = form_unpack_len(reinterpret_cast<const char*>(data), static_cast<int>(size));
  if (!f) return 0;
  for (int e = 0; e < 3; ++e) {
    char* packed = nullptr;
    int n = form_pack(f, &packed, e);
    if (n > 0) {
      Form* g = form_unpack_len(packed, n);
      if (!g) std::abort();  // what we pack, we read back
      char* again = nullptr;
      int m = form_pack(g, &again, e);
      if (m != n || std::memcmp(packed, again, static_cast<size_t>(n)) != 0) std::abort();
      std::free(again);
      form_destroy(g);
    }
    std::free(packed);
  }
  form_destroy(f);
  return 0;
}
