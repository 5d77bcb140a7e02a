// The dictionary of the Pelkline fuzz targets: every field type, a partial
// string, negative ids and two enumeration types, read from files written
// once at start-up.
#ifndef QUOR3J_FUZZ_PELK_FUZZ_DICT_H
#define QUOR3J_FUZZ_PELK_FUZZ_DICT_H

#include <unistd.h>

#include <cstdio>
#include <string>

#include "msg/MoxPelkDict.h"

namespace pelk_fuzz {

inline std::string WriteTemp(const std::string& text) {
  char name[] = "/tmp/pelk_fuzz_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return std::string();
  FILE* f = fdopen(fd, "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return name;
}

inline MoxPelkDict& Dict() {
  static MoxPelkDict* d = [] {
    const std::string fields = WriteTemp(
        "PERM p 1 NULL INTEGER 5\n"
        "NAME n 3 NULL ALPHANUMERIC 16\n"
        "EXCH e 4 NULL ENUMERATED 3\n"
        "TACT t 5 NULL TIME_SECONDS 8\n"
        "LAST l 6 NULL PRICE 17\n"
        "DATE d 16 NULL DATE 11\n"
        "TIME t 18 NULL TIME 5\n"
        "PRICE p 22 LAST PRICE 17\n"
        "VOL v 32 NULL INTEGER 15\n"
        "ROW r 215 NULL ALPHANUMERIC 10 ( 80 )\n"
        "NEG n -2 NULL PRICE 17\n"
        "BLOB b -3 NULL BINARY 10\n");
    const std::string enums = WriteTemp(
        "EXCH 4\n 0 \"   \"\n 1 NYS\n 2 AMX\n 5 #4142#\n"
        "NAME 3\n 2 OPEN\n 5 CLOSED\n");
    MoxPelkDict* h = new MoxPelkDict;
    h->ReadPelkDictionary(fields.c_str(), enums.c_str());
    unlink(fields.c_str());
    unlink(enums.c_str());
    return h;
  }();
  return *d;
}

}  // namespace pelk_fuzz

#endif
