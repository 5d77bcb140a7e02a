// Test helper: the texts of the fail-safe status lines in printed output.
#ifndef QUOR3J_MOX_QUOR3_TESTS_FAILSAFE_LINES_H
#define QUOR3J_MOX_QUOR3_TESTS_FAILSAFE_LINES_H

#include <string>
#include <vector>

namespace quor3test {

// The %s of each "QUOR3 Fail-Safe status: %s\n" line, in order; a line
// without its line end is marked " (no line end)".
inline std::vector<std::string> FailSafeStatuses(const std::string& printed) {
  static const std::string head = "QUOR3 Fail-Safe status: ";
  std::vector<std::string> texts;
  for (size_t at = printed.find(head); at != std::string::npos; at = printed.find(head, at + 1)) {
    const size_t from = at + head.size(), end = printed.find('\n', from);
    if (end == std::string::npos)
      texts.push_back(printed.substr(from) + " (no line end)");
    else
      texts.push_back(printed.substr(from, end - from));
  }
  return texts;
}

}  // namespace quor3test

#endif  // QUOR3J_MOX_QUOR3_TESTS_FAILSAFE_LINES_H
