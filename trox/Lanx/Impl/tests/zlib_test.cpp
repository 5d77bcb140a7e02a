// The zlib compression entry with the real zlib.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lanx/Impl/lanxZlib.h"
#include "transport_utils/kytAlloc.h"

namespace {

// Runs messages through the compression entry points and back, using one compressor and one
// decompressor per test. Both are streams that keep state between messages, so messages must be
// decompressed in the order they were compressed. The buffer record carries the position: a
// successful call moves its pointers and lengths on and reports what it consumed and produced,
// while a failed call is expected to leave the input to be offered again.
std::string quote(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "ZRK.Q BID=" + std::to_string(101 + i % 7) + ".25 ASK=" + std::to_string(102 + i % 5) +
         ".50 VOL=" + std::to_string(1000 * i) + ";";
  return s;
}

// The record only points into in and out, so both must outlive it and must not be resized while it
// is in use.
LanxCompressBuffer bufferOf(std::string &in, std::vector<char> &out) {
  LanxCompressBuffer b{};
  b.inData = in.empty() ? nullptr : &in[0];
  b.inLength = static_cast<uint32_t>(in.size());
  b.outData = out.data();
  b.outLength = static_cast<uint32_t>(out.size());
  return b;
}

class ZlibEntry : public testing::Test {
 protected:
  void SetUp() override {
    comp = lanxZlibNewCompressor(6, &err);
    decomp = lanxZlibNewDecompressor(&err);
    ASSERT_NE(comp, nullptr);
    ASSERT_NE(decomp, nullptr);
  }
  void TearDown() override {
    lanxZlibFreeCompressor(comp);
    lanxZlibFreeDecompressor(decomp);
  }

  // One message through the compressor: its compressed bytes.
  std::string compress(std::string msg) {
    std::vector<char> out(msg.size() + 64);
    LanxCompressBuffer b = bufferOf(msg, out);
    // One call has to take the whole message; the 64 spare bytes leave room for data that does not
    // shrink.
    EXPECT_EQ(zlibcompress(comp, &b, &err), 1);
    EXPECT_EQ(b.consumed, msg.size());
    EXPECT_EQ(b.inLength, 0u);
    EXPECT_EQ(b.outData, out.data() + b.produced);
    return std::string(out.data(), b.produced);
  }

  // One message's compressed bytes through the decompressor on their own.
  std::string decompress(std::string packed, size_t room) {
    std::vector<char> out(room);
    LanxCompressBuffer b = bufferOf(packed, out);
    EXPECT_EQ(zlibdecompress(decomp, &b, &err), 1);
    EXPECT_EQ(b.consumed, packed.size());
    return std::string(out.data(), b.produced);
  }

  LanxError err{};
  void *comp = nullptr;
  void *decomp = nullptr;
};

TEST_F(ZlibEntry, EachMessageDecompressesOnArrivalAndInOrder) {
  const std::string first = quote(10), second = quote(12);
  // Both messages are compressed before either is decompressed, so the first one's bytes must be
  // complete without help from the second.
  const std::string p1 = compress(first);
  const std::string p2 = compress(second);
  EXPECT_LT(p2.size(), p1.size());  // the second reuses the stream's dictionary
  EXPECT_EQ(decompress(p1, 4096), first);
  EXPECT_EQ(decompress(p2, 4096), second);
}

TEST_F(ZlibEntry, TooLittleOutputRoomConsumesPartOfTheInput) {
  // More than zlib takes into its window at once, and hard to compress.
  std::string msg(256 * 1024, '\0');
  uint32_t x = 12345;
  // The generator wraps modulo 2^32, and its top byte is used because the low bits of such a
  // generator repeat after short periods.
  for (char &c : msg) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::vector<char> out(16);
  LanxCompressBuffer b = bufferOf(msg, out);
  ASSERT_EQ(zlibcompress(comp, &b, &err), 1);
  EXPECT_LT(b.consumed, msg.size());
  // Running out of room is not an error as long as the call made progress: 16 bytes came out, and
  // the rest of the input stays in the record.
  EXPECT_EQ(b.produced, 16u);
  EXPECT_EQ(b.outLength, 0u);
  EXPECT_EQ(b.inLength, msg.size() - b.consumed);
}

TEST_F(ZlibEntry, BytesThatAreNotDeflateDataFail) {
  std::string junk = "\xff\xff\xff\xff not deflate";
  std::vector<char> out(64);
  LanxCompressBuffer b = bufferOf(junk, out);
  const LanxCompressBuffer before = b;
  EXPECT_EQ(zlibdecompress(decomp, &b, &err), -1);
  // -3 is zlib's Z_DATA_ERROR. The line number is a pattern, so edits to the source do not break
  // the check.
  EXPECT_THAT(err.text, testing::MatchesRegex("<lanxZlib\\.cpp:[0-9]+> zlibdecompress\\(\\) inflate\\(\\) Failed -3"));
  EXPECT_EQ(b.inData, before.inData);
  EXPECT_EQ(b.inLength, before.inLength);
  EXPECT_EQ(b.outData, before.outData);
  EXPECT_EQ(b.outLength, before.outLength);
}

TEST_F(ZlibEntry, CompressWithNoOutputRoomFails) {
  std::string msg = "abc";
  std::vector<char> out(1);
  LanxCompressBuffer b = bufferOf(msg, out);
  // The pointer stays valid and only the length is 0, so deflate can make no progress and returns
  // Z_BUF_ERROR, -5.
  b.outLength = 0;
  EXPECT_EQ(zlibcompress(comp, &b, &err), -1);
  EXPECT_THAT(err.text, testing::MatchesRegex("<lanxZlib\\.cpp:[0-9]+> zlibcompress\\(\\) deflate\\(\\) Failed -5"));
  EXPECT_EQ(b.inLength, 3u);
}

bool g_failAlloc = false;
void *maybeMalloc(uint32_t size) { return g_failAlloc ? nullptr : kytDefaultMalloc(size); }

TEST(ZlibEntryLifecycle, StartFailuresAndFreeingNone) {
  LanxError err{};
  // zlib levels end at 9, so 12 gives Z_STREAM_ERROR, -2.
  EXPECT_EQ(lanxZlibNewCompressor(12, &err), nullptr);  // no such level
  EXPECT_THAT(err.text, testing::MatchesRegex("<lanxZlib\\.cpp:[0-9]+> deflateInit failed -2"));

  // The failed start above left its message here; without clearing it the check for empty text
  // below would fail.
  err.text[0] = '\0';
  kytSetAllocFuncs(maybeMalloc, kytDefaultFree);
  g_failAlloc = true;
  EXPECT_EQ(lanxZlibNewCompressor(6, &err), nullptr);
  EXPECT_EQ(lanxZlibNewDecompressor(&err), nullptr);
  g_failAlloc = false;
  // The allocation functions are global, so they must be put back before another test runs.
  kytResetAllocFuncs();
  EXPECT_STREQ(err.text, "");  // no text for a failed allocation

  // TearDown can also pass null, because GoogleTest runs it even when an assertion in SetUp has
  // failed.
  lanxZlibFreeCompressor(nullptr);
  lanxZlibFreeDecompressor(nullptr);
}

}  // namespace
