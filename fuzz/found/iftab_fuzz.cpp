// The network-interface file reader on arbitrary file contents.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mox/MoxInetIf.h"

// Serves the bytes to the reader as an in-memory stream, then traps if a returned entry breaks the
// table's rules.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> copy(data, data + size);
  FILE* f = fmemopen(copy.data(), copy.size(), "r");
  if (!f) return 0;
  MoxInetIface tab[MOX_INETIF_FILE_MAX];
  int n = _mox_iftab_read(f, tab, MOX_INETIF_FILE_MAX);
  std::fclose(f);
  // A negative n passes here and leaves the loop below with nothing to check.
  if (n > MOX_INETIF_FILE_MAX) __builtin_trap();
  for (int i = 0; i < n; ++i) {
    if (std::strlen(tab[i].name) > MOX_INETIF_NAME_MAX) __builtin_trap();
    if (tab[i].net != (tab[i].addr & tab[i].netmask)) __builtin_trap();
    if (tab[i].hostbits < 0 || tab[i].hostbits > 31) __builtin_trap();
  }
  return 0;
}
