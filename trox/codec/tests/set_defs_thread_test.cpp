// Two threads decoding set definition blocks at once without storage of
// their own: each works in its own area.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "codec/tests/codec_test_util.h"
#include "codec/troxCodec.h"
#include "transport_utils/kytAlloc.h"

namespace {

using namespace codec_test;

// A block with one set of the given entry names, all of type UINT.
Bytes Block(uint8_t setId, const std::string& names) {
  Bytes b = {0x00, 0x01, setId, uint8_t(names.size())};
  for (char c : names) b.insert(b.end(), {0x01, uint8_t(c), TROX_DT_UINT});
  return b;
}

// Decodes the block many times and checks each result before the next.
bool DecodeRepeatedly(const Bytes& block, uint8_t setId, const std::string& names) {
  for (int round = 0; round < 2000; ++round) {
    Decoder dec(block);
    TroxLocalElementSetDefDb db;
    troxClearLocalElementSetDefDb(&db);
    if (troxDecodeLocalElementSetDefDb(&dec.it, &db) != TROX_RET_SUCCESS) return false;
    const TroxElementSetDef& def = db.definitions[setId];
    if (def.count != names.size()) return false;
    for (size_t i = 0; i < names.size(); ++i)
      if (Str(def.entries[i].name) != std::string(1, names[i])) return false;
  }
  return true;
}

TEST(SetDefThreads, TwoThreadsDecodeAtOnce) {
  const Bytes first = Block(1, "abcdefgh"), second = Block(2, "ZYXWV");
  bool firstOk = false, secondOk = false;
  std::thread a([&] { firstOk = DecodeRepeatedly(first, 1, "abcdefgh"); });
  std::thread b([&] { secondOk = DecodeRepeatedly(second, 2, "ZYXWV"); });
  a.join();
  b.join();
  EXPECT_TRUE(firstOk);
  EXPECT_TRUE(secondOk);
}

}  // namespace

namespace {

std::atomic<int> gTaken{0}, gReturned{0};
void* CountingMalloc(uint32_t size) {
  ++gTaken;
  return kytDefaultMalloc(size);
}
void CountingFree(void* p) {
  ++gReturned;
  kytDefaultFree(p);
}

TEST(SetDefThreads, AreasComeFromTheAllocationPairAndGoBackWhenTheThreadEnds) {
  const Bytes block = Block(4, "xy");
  kytSetAllocFuncs(CountingMalloc, CountingFree);
  std::thread t([&] {
    // Every decode at one level of a thread works in the same area.
    EXPECT_TRUE(DecodeRepeatedly(block, 4, "xy"));
  });
  t.join();
  kytResetAllocFuncs();
  EXPECT_EQ(gTaken.load(), 1);
  EXPECT_EQ(gReturned.load(), 1);
}

}  // namespace
