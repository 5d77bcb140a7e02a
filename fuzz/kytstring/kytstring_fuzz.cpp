// Lines of arbitrary bytes read into strings of small capacities, then
// searched, edited, compared and converted.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "cxxutils/KYTString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  unsigned room = 1;
  while (in) {
    KYTString line(room);
    line.readLine(in, room & 1);
    if (in.fail() && !in.eof()) in.clear();  // a line longer than the buffer: read on
    room = room * 3 % 97 + 1;

    KYTString copy(line);
    (void)line.hash();
    (void)line.toInteger();
    (void)line.toDouble();
    (void)line.toFloat();
    (void)line.toBoolean();
    (void)line.contains("ab");
    (void)line.indexOf(' ', 2);
    (void)(line < copy);
    copy.leftAdjust().rightAdjust().toUpper();
    copy.prepend(line.buf + line.length / 2);
    copy.append(line).append(static_cast<long>(line.length)).append(line.toDouble(), 3);
    copy.set(line, 2, line.length / 2);
    copy.tail(line.length / 3).head(5);
    KYTString sub = line.subString(2, static_cast<int>(line.length) - 1);
    sub.trim(sub.length / 2);
    if (in.eof()) break;
  }
  return 0;
}
