// Helpers of the Pelkline tests: the checked-in dictionary files, temporary
// files, record text and a capture of the console text.
#ifndef QUOR3J_MSG_TESTS_PELK_PELK_UTIL_H
#define QUOR3J_MSG_TESTS_PELK_PELK_UTIL_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mox/MoxOutput.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsgPelk_int.h"
#include "msg/MoxPelkDict.h"

namespace pelk_test {

inline std::string DataFile(const char* name) { return std::string(PELK_TEST_DATA) + "/" + name; }

// A handle loaded from the checked-in field and enumeration files.
inline MoxPelkDict FileDict() {
  MoxPelkDict d;
  d.ReadPelkDictionary(DataFile("appendix_a").c_str(), DataFile("enumtype_def").c_str());
  return d;
}

// A file with the given text, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/pelk_test_XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    FILE* f = fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char* Path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// Collects what goes to one console stream while it lives.
class Capture {
 public:
  explicit Capture(FILE* MoxPrint::*stream = &MoxPrint::out)
      : stream_(stream), saved_(MoxOutput.*stream), file_(std::tmpfile()) {
    MoxOutput.*stream_ = file_;
  }
  ~Capture() {
    MoxOutput.*stream_ = saved_;
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(file_);
    std::string s;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
  }

 private:
  FILE* MoxPrint::*stream_;
  FILE* saved_;
  FILE* file_;
};

// Record text: $ is FS, ~ GS, ^ RS, | US, ! ESC, & DLE.
inline std::string Rec(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '$': out.push_back('\x1C'); break;
      case '~': out.push_back('\x1D'); break;
      case '^': out.push_back('\x1E'); break;
      case '|': out.push_back('\x1F'); break;
      case '!': out.push_back('\x1B'); break;
      case '&': out.push_back('\x10'); break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace pelk_test

#endif
