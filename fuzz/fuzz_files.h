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

// Makes the folder "/tmp/<prefix>.XXXXXX" and returns its path; the folder
// and what the run wrote into it go at exit. Called once a process.
inline std::string MakeTempDir(const std::string& prefix) {
  static std::string made;
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  if (!mkdtemp(&tmpl[0])) std::abort();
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
