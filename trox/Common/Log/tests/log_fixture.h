// A scratch folder for log files, removed with everything in it.
#ifndef TROX_COMMON_LOG_TESTS_LOG_FIXTURE_H
#define TROX_COMMON_LOG_TESTS_LOG_FIXTURE_H

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fenl_log_test {

// A file that is missing or cannot be opened reads as an empty string, so an empty result does not
// prove that the file exists.
inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string &path) {
  struct stat st;
  // lstat looks at a link itself, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenl_log_XXXXXX";
    // mkdtemp replaces the Xs in place, so dir_ can be set only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (DIR *d = opendir(dir_.c_str())) {
      while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // unlink removes a link and leaves its target.
        if (n != "." && n != "..") unlink((dir_ + "/" + n).c_str());
      }
      closedir(d);
    }
    rmdir(dir_.c_str());
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace fenl_log_test

#endif
