/*
 * Checks big-endian loads and stores of 0 to 8 bytes, using fixed-width calls and a
 * variable-length pair that must agree on the same wire bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mox/MoxBytes.h"

// Every width, at an odd address, reads and writes most significant byte first.
TEST(MoxBytes, LoadAndStoreEveryWidthAtAnyAlignment) {
  const unsigned char wire[] = {0xEE, 0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const unsigned char* p = wire + 1;
  EXPECT_EQ(mox_be::LoadU16(p), 0x8102u);
  // With the sign bit set, 0x8102 is 33026, and 33026 - 65536 gives -32510.
  EXPECT_EQ(mox_be::LoadI16(p), int16_t(-32510));
  EXPECT_EQ(mox_be::LoadU32(p), 0x81020304u);
  EXPECT_EQ(mox_be::LoadI32(p), int32_t(0x81020304u));
  EXPECT_EQ(mox_be::LoadU64(p), 0x8102030405060708ull);
  const uint64_t expected[] = {0, 0x81, 0x8102, 0x810203, 0x81020304, 0x8102030405ull,
                               0x810203040506ull, 0x81020304050607ull, 0x8102030405060708ull};
  for (uint32_t n = 0; n <= 8; ++n) {
    // A length of 0 loads 0; a length of 3 takes 81 02 03 and gives 0x810203.
    EXPECT_EQ(mox_be::Load(p, n), expected[n]) << n;
    unsigned char out[10] = {0};
    mox_be::Store(out + 1, n, expected[n]);
    EXPECT_EQ(std::vector<unsigned char>(out + 1, out + 1 + n), std::vector<unsigned char>(p, p + n)) << n;
    // The zero bytes on both sides of the target show that nothing outside the n bytes changes.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[n + 1], 0) << "store of " << n << " bytes wrote past them";
  }
  unsigned char out[8];
  mox_be::StoreI32(out, -2);
  EXPECT_EQ(mox_be::LoadU32(out), 0xFFFFFFFEu);
  mox_be::StoreI16(out, -2);
  EXPECT_EQ(mox_be::LoadU16(out), 0xFFFEu);
}
