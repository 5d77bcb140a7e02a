/*
 * Resolves path texts and creates the directories they name. ULV_CreateDirectory drives the chain:
 * ULV_getFullPath resolves its path, calling ULV_getEnvironment for each $NAME and normalise at
 * the end, and ULV_WriteDirectory then makes the directory part. The functions that fill a
 * caller's buffer empty it first, so an early return leaves empty text. No state is kept between
 * calls; the tokeniser's position is held by its caller.
 */
#include "support/FileHelpers.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#endif
#include <vector>

namespace ulv {
namespace support {

namespace {

// The limits count characters without the closing NUL, so the char buffers sized from them are one
// byte larger.
constexpr size_t kEnvironmentArea = 1023;  // a value, or an element with its suffix
constexpr size_t kExpandedArea = 2047;     // the path after expansion
constexpr size_t kPathArea = 1023;         // working directory, '/' and the path; a resolved path

// Copies text into output when it fits, else leaves empty text.
void put(const std::string& text, char* output, size_t outputSize) {
  if (output == nullptr || outputSize == 0) return;
  // An embedded NUL would make a C reader see a shortened path, so such text is refused whole.
  if (text.size() < outputSize && text.find('\0') == std::string::npos) {
    memcpy(output, text.c_str(), text.size() + 1);
  } else {
    output[0] = '\0';
  }
}

bool isDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  closedir(dir);
  return true;
}

// Applies "./" and "../" left to right to an absolute path.
std::string normalise(const std::string& path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    if (i > 0 && path[i] == '.' && path[i - 1] == '/' && i + 1 < path.size() && path[i + 1] == '/') {
      i += 2;
      continue;
    }
    if (i > 0 && path.compare(i, 3, "../") == 0) {
      // For "/a/b/../c", out is "/a/b/" here: last is 4, previous is 2, and out shrinks to "/a/"
      // before "c" follows. At the root there is no previous slash, so out stays "/".
      size_t last = out.rfind('/');
      size_t previous = (last == std::string::npos || last == 0) ? std::string::npos : out.rfind('/', last - 1);
      out.resize(previous == std::string::npos ? 1 : previous + 1);
      i += 3;
      continue;
    }
    out += path[i++];
  }
  return out;
}

}  // namespace

char* ULV_STRTOK(char* text, const char* delimiters, char*& next) {
  if (text == nullptr) return nullptr;
  // Runs of delimiters count as one: "a,,b" split at "," gives "a", then "b", then null.
  text += strspn(text, delimiters);
  if (*text == '\0') return nullptr;
  char* end = text + strcspn(text, delimiters);
  if (*end != '\0') {
    *end = '\0';
    next = end + 1;
  } else {
    next = nullptr;
  }
  return text;
}

void ULV_getEnvironment(const std::string& name, const std::string& suffix, char* output, size_t outputSize) {
  put("", output, outputSize);
  const char* value = getenv(name.c_str());
  if (value == nullptr) return;
  const std::string whole = value;
  if (whole.size() > kEnvironmentArea) return;
  static const char kSeparators[] = " :\n\t\r";
  size_t start = whole.find_first_not_of(kSeparators);
  while (start != std::string::npos) {
    size_t end = whole.find_first_of(kSeparators, start);
    std::string element = whole.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = element + suffix;
    if (candidate.size() > kEnvironmentArea) return;
    if (access(candidate.c_str(), R_OK) == 0) {
      // The suffix serves only the test; the caller gets the bare element and appends the rest
      // itself.
      put(element, output, outputSize);
      return;
    }
    start = end == std::string::npos ? end : whole.find_first_not_of(kSeparators, end);
  }
  put(whole, output, outputSize);
}

void ULV_getFullPath(std::string path, char* output, size_t outputSize) {
  put("", output, outputSize);
  std::string expanded;
  size_t i = 0;
  while (i < path.size()) {
    char c = path[i];
    if (c == ' ') {
      ++i;
    } else if (c == '$') {
      size_t slash = path.find('/', i + 1);
      bool last = slash == std::string::npos;
      std::string name = path.substr(i + 1, last ? std::string::npos : slash - i - 1);
      // The rest of the path goes along unexpanded, so that a list variable yields the element
      // under which that file is readable.
      std::string suffix = last ? std::string() : path.substr(slash + 1);
      char value[kEnvironmentArea + 1];
      ULV_getEnvironment(name, suffix, value, sizeof value);
      expanded += value;
      if (last) break;
      // An empty expansion at the start adds no '/', or the path would become absolute: with X
      // unset, "$X/lib" gives "lib" under the working directory, not "/lib".
      if (!expanded.empty()) expanded += '/';
      i = slash + 1;
    } else {
      expanded += c;
      ++i;
    }
    if (expanded.size() > kExpandedArea) return;
  }
  if (expanded.empty()) return;
  if (expanded[0] != '/') {
    char cwd[kPathArea + 1];
    if (getcwd(cwd, sizeof cwd) == nullptr) return;
    expanded = std::string(cwd) + '/' + expanded;
    if (expanded.size() > kPathArea) return;
  }
  put(normalise(expanded), output, outputSize);
}

bool ULV_WriteDirectory(const std::string& directory) {
  std::vector<std::string> prefixes;
  std::string built;
  for (char c : directory) {
    if (c == '/' || c == '\\') {
      // "/a/b" gives the prefixes "", "/a" and "/a/b"; the empty one, from the leading '/', is
      // skipped below.
      prefixes.push_back(built);
      built += '/';
    } else {
      built += c;
    }
  }
  prefixes.push_back(built);
  for (const std::string& prefix : prefixes) {
#ifdef _WIN32
    if (!prefix.empty()) _mkdir(prefix.c_str());  // no modes: the folder's inherited access list
#else
    if (!prefix.empty()) mkdir(prefix.c_str(), 0744);
#endif
  }
  return true;
}

std::string ULV_CreateDirectory(std::string& path) {
  if (isDirectory(path)) return std::string();
  char resolved[kPathArea + 1];
  ULV_getFullPath(path, resolved, sizeof resolved);
  if (resolved[0] == '\0') return std::string();
  path = resolved;
  std::string directory;
  if (path.back() == '/') {
    directory = path;
  } else {
    // dirname may change the text it is given, so it works on a copy and path stays whole.
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    directory = dirname(copy.data());
  }
  ULV_WriteDirectory(directory);
  // ULV_WriteDirectory ignores failures, so this test decides whether the directory is usable.
  std::string candidate = access(directory.c_str(), W_OK) == 0 ? path : std::string();
  // "/a/b/" ends here with empty text once the directory exists, so an empty result alone does not
  // mean failure.
  if (!candidate.empty() && isDirectory(candidate)) return std::string();
  return candidate;
}

// '/', backslash and an empty name pass this test.
bool ULV_checkValidName(const std::string& name) { return name.find_first_of("\"*:<>?|") == std::string::npos; }

std::string ULV_fileName(const std::string& first, const std::string& second) { return first + second; }

}  // namespace support
}  // namespace ulv
