/*
 * Lends the tests a private folder on $cfile_path and a console stream they can read back.
 * TempPath and Capture each replace a process-wide setting when built and restore it when
 * destroyed, so nested objects must go in reverse order.
 */
#include "classic_test_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace classic_test {

TempPath::TempPath() {
  char tmpl[] = "/tmp/q3_classic.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  const char* old = std::getenv("cfile_path");
  if (old) {
    // Tells an unset variable from an empty one, so that the destructor restores either exactly.
    hadOld_ = true;
    old_ = old;
  }
  setenv("cfile_path", dir_.c_str(), 1);
}

TempPath::~TempPath() {
  if (hadOld_)
    setenv("cfile_path", old_.c_str(), 1);
  else
    unsetenv("cfile_path");
  std::error_code ignored;
  // The overload with an error code reports failures without throwing, as a destructor must not
  // throw.
  std::filesystem::remove_all(dir_, ignored);
}

void TempPath::Write(const std::string& name, const std::string& text) const {
  std::ofstream f(Path(name), std::ios::binary);
  f << text;
}

void TempPath::Fixture(const std::string& name, const std::string& as) const {
  Write(as, ReadFile(FixturePath(name)));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string FixturePath(const std::string& name) {
  const char* src = std::getenv("Q3_SOURCE_DIR");
  std::string root = src ? src : Q3_CLASSIC_SOURCE_DIR;
  return root + "/quor3j/mox/classic/tests/fixtures/" + name;
}

Capture::Capture(FILE* MoxPrint::*stream)
    : stream_(stream), saved_(MoxOutput.*stream), file_(std::tmpfile()) {
  MoxOutput.*stream_ = file_;
}

Capture::~Capture() {
  // Restored before the close, so the stream never names a closed file.
  MoxOutput.*stream_ = saved_;
  std::fclose(file_);
}

std::string Capture::Text() {
  std::fflush(file_);
  std::string s;
  // Reading to the end leaves the position there, so later output is appended and the next call
  // returns everything again.
  std::rewind(file_);
  for (int c; (c = std::fgetc(file_)) != EOF;) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace classic_test
