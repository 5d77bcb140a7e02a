#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "msg/MoxMsg.h"

namespace {

// The text form of a double stays within its printed width of 25 bytes.
TEST(MoxMsgFormatF64, StaysWithinItsWidth) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {123456789012345.5, "123456789012345.5"},
      {-99999999999999.0, "-99999999999999"},
      {1e300, "1e+300"},
      {-1.7976931348623157e308, "-1.79769313486232e+308"},
      {1234567890123456.0, "1234567890123456"},
      {1e25, "1e+25"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<char[]> out(new char[25]);  // exactly the width
    MoxMsg_FormatF64(out.get(), c.v);
    EXPECT_STREQ(c.text, out.get());
  }
}

}  // namespace
