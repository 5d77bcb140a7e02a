// A temporary directory for one test, with TEMP pointing at it, so that the
// problem reports of death tests land there. Death-test children (run in the
// threadsafe style, so they start the test again from the top) inherit the
// directory through Q3_SCRATCH_DIR and reuse it.
#ifndef QUOR3J_SUPPORT_TESTS_SCRATCH_DIR_H
#define QUOR3J_SUPPORT_TESTS_SCRATCH_DIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace q3test {

class ScratchDir {
 public:
  ScratchDir() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* inherited = getenv(kVariable);
    if (inherited != nullptr) {
      _path = inherited;
    } else {
      char pattern[] = "/tmp/q3_support_XXXXXX";
      if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
      _path = pattern;
      _owner = true;
      setenv(kVariable, _path.c_str(), 1);
    }
    setenv("TEMP", _path.c_str(), 1);
  }
  ~ScratchDir() {
    if (!_owner) return;
    unsetenv(kVariable);
    unsetenv("TEMP");
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return _path; }

  // Names of the problem report files in a directory.
  static std::vector<std::string> reports(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("ULV_", 0) == 0 && !entry.is_symlink()) names.push_back(name);
    }
    return names;
  }

 private:
  static constexpr const char* kVariable = "Q3_SCRATCH_DIR";
  std::string _path;
  bool _owner = false;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace q3test

#endif
