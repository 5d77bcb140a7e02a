// A library without a bus for the entitlement benchmarks: the cache that a
// benchmark makes on it, and the application of record payloads by name.
#ifndef Q3_BENCH_COMMON_EA_LIBRARY_H
#define Q3_BENCH_COMMON_EA_LIBRARY_H

#include <cstdint>
#include <string>

#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"

struct EaBenchLibrary {
  _Ea_Lib_struct* lib = nullptr;
  Ea_Cache* cache = nullptr;
  EaBenchLibrary() { _Ea_LibNew(&lib, nullptr, 1); }
  ~EaBenchLibrary() {
    if (cache != nullptr) Ea_CacheEntitlementsDestroy(&cache, 0);
    _Ea_LibFree(&lib);
  }
  EaBenchLibrary(const EaBenchLibrary&) = delete;
  EaBenchLibrary& operator=(const EaBenchLibrary&) = delete;
  void Apply(const char* name, const std::string& payload) {
    _Ea_Record_Apply(_Ea_Record_Find(lib, name), payload.data(),
                     static_cast<uint32_t>(payload.size()));
  }
};

#endif  // Q3_BENCH_COMMON_EA_LIBRARY_H
