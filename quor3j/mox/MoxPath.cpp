/*
 * Turns a file name and a directory list into candidate paths and tries them in order until one
 * works. path_do leaves the test to a callback, while zokFopen simply opens each candidate; both
 * skip the list for names that tried_as_given accepts. The list is read from the environment on
 * each call, so a changed variable takes effect at once.
 */
#include "mox/MoxPath.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"

namespace {

#ifdef _WIN32
// Folder lists split on semicolons and newlines only: a colon belongs to
// "C:\x" and folder names hold blanks.
bool is_separator(char c) { return c == ';' || c == '\n'; }
#else
bool is_separator(char c) {
  return c == ' ' || c == ':' || c == '\t' || c == '\n' || c == '\r';
}
#endif

// The comparisons stop at the terminator, so short and empty names are not read past their end.
// "../x" does not count as given and is searched for in the list.
bool tried_as_given(const char* name) {
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name[0] == '.' && name[1] == '/') return true;
  return ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')) &&
         name[1] == ':' && (name[2] == '/' || name[2] == '\\');
}

// The candidate paths of name over the list, in the order of the type.
std::vector<std::string> candidates(const char* name, const char* list, int type) {
  std::vector<std::string> dirs;
  std::string text = list ? list : "";
  if (text.size() > MOX_PATH_MAX_LIST) {
    MoxOutput.Err("path_do error: pathname longer than %d\n", MOX_PATH_MAX_LIST);
    text.resize(MOX_PATH_MAX_LIST);
  }
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i > start) dirs.push_back(text.substr(start, i - start));
  }

  std::vector<std::string> out;
  if (dirs.empty()) {
    // Without directories the bare name is the only candidate, and so is relative to the current
    // directory.
    if (type != MOX_PATH_NOT_FIRST) out.push_back(name);
    return out;
  }
  switch (type) {
    case MOX_PATH_REVERSE:
      std::reverse(dirs.begin(), dirs.end());
      break;
    case MOX_PATH_FIRST:
      dirs.resize(1);
      break;
    case MOX_PATH_NOT_FIRST:
      // A list of one directory becomes empty here and yields no candidates.
      dirs.erase(dirs.begin());
      break;
    default:
      break;
  }
  for (const std::string& d : dirs) {
#ifdef _WIN32
    const bool ends = !d.empty() && (d.back() == '\\' || d.back() == '/');
    std::string path = d + (ends ? "" : "\\") + name;
#else
    std::string path = d + "/" + name;
#endif
    // A path that does not fit is not cut short: that could name another file.
    if (path.size() <= MOX_PATH_MAX_PATH) out.push_back(path);
  }
  return out;
}

// Uses malloc because the caller releases the copy with free().
char* heap_copy(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

int path_do(const char* name, const char* variable, int type, int (*fn)(const char*, int), int arg,
            char** found) {
  if (!name || !fn) return 0;
  std::vector<std::string> paths;
  if (tried_as_given(name)) {
    paths.push_back(name);
  } else {
    const char* list = nullptr;
    if (type & MOX_PATH_LITERAL) {
      list = variable;
      // The flag must go before the switch in candidates: 256 + 2 would match no case there and
      // search every directory.
      type &= ~MOX_PATH_LITERAL;
    } else if (variable) {
      list = std::getenv(variable);
    }
    paths = candidates(name, list, type);
  }
  for (const std::string& p : paths) {
    int answer = fn(p.c_str(), arg);
    if (answer) {
      // The copy is null if memory runs out, though the answer is still nonzero. When no candidate
      // succeeds, *found is left untouched.
      if (found) *found = heap_copy(p);
      return answer;
    }
  }
  return 0;
}

// Has the signature of path_do's callback, with the access mode passed as arg.
int path_do_access(const char* path, int mode) { return access(path, mode) == 0 ? 1 : 0; }

FILE* zokFopen(const char* name, const char* mode) {
  if (!name || !mode) return nullptr;
  if (tried_as_given(name)) return std::fopen(name, mode);
  // Writing tries a single place, so a failure there does not create the file in some later
  // directory.
  int type = (mode[0] == 'w') ? MOX_PATH_FIRST : MOX_PATH_ALL;
  for (const std::string& p : candidates(name, std::getenv("cfile_path"), type)) {
    FILE* f = std::fopen(p.c_str(), mode);
    if (f) return f;
  }
  return nullptr;
}
