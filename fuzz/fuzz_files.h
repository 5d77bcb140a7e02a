// Set-up shared by the fuzz targets that write their input to a file: a
// temporary folder for the run, and MoxOutput sent to /dev/null.
#ifndef FUZZ_FUZZ_FILES_H
#define FUZZ_FUZZ_FILES_H

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "mox/MoxOutput.h"

namespace fuzzkit {

// Makes the folder "<base>/<prefix>.XXXXXX" and returns its path; the folder
// and what the run wrote into it go at exit. Called once a process. The base
// is /dev/shm, a file system in memory, where there is one: each input is
// written and read back as a file, and a disk costs far more per open.
inline std::string MakeTempDir(const std::string& prefix) {
  static std::string made;
  std::string tmpl = "/dev/shm/" + prefix + ".XXXXXX";
  if (!mkdtemp(&tmpl[0])) {
    tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (!mkdtemp(&tmpl[0])) std::abort();
  }
  made = tmpl;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return made;
}

// What the code under test reports is not what is tested.
inline void QuietMoxOutput() {
  FILE* null = std::fopen("/dev/null", "w");
  if (!null) std::abort();
  MoxOutput.out = null;
  MoxOutput.err = null;
}

}  // namespace fuzzkit

#endif
