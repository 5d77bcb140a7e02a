// Helpers of the classic tests: a temporary folder on $cfile_path, fixtures
// from the source tree, and the text written on the console streams.
#ifndef QUOR3J_MOX_CLASSIC_TESTS_CLASSIC_TEST_UTIL_H
#define QUOR3J_MOX_CLASSIC_TESTS_CLASSIC_TEST_UTIL_H

#include <cstdio>
#include <string>

#include "mox/MoxOutput.h"

namespace classic_test {

// A fresh folder that $cfile_path names while the object lives (the
// previous value comes back afterwards); removed with its files.
class TempPath {
 public:
  TempPath();
  ~TempPath();
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const;
  // Copies fixture `name` (under tests/fixtures/ of this folder) in as `as`.
  void Fixture(const std::string& name, const std::string& as = "Entitle.cf") const;

 private:
  std::string dir_;
  bool hadOld_ = false;
  std::string old_;
};

std::string ReadFile(const std::string& path);
std::string FixturePath(const std::string& name);

// Collects what goes to one console stream while it lives.
class Capture {
 public:
  explicit Capture(FILE* MoxPrint::*stream = &MoxPrint::out);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string Text();

 private:
  FILE* MoxPrint::*stream_;
  FILE* saved_;
  FILE* file_;
};

}  // namespace classic_test

#endif
