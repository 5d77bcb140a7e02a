// Gzip-compressed blocks: exact bytes, round trips checked by the standard
// gzip tool, and the refusals of damaged, foreign and forged blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "msg/MoxGzip.h"

// Drives Mox_Compress, Mox_UnCompressSize and Mox_UnCompress with inputs that are the same on
// every run. Compress and UnCompress wrap the in-out length argument, capacity going in and bytes
// produced coming out, and hand back vectors the tests can compare. TempFile and RunTool carry
// blocks to and from an external gzip process. Two parameterised suites run tables of cases, one
// of inputs that must survive a round trip and one of altered blocks with their expected result
// code and output length.
extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Compress(const Bytes& in) {
  // Incompressible input grows slightly and the format adds 18 bytes of header and trailer, so the
  // room exceeds the input: 200 bytes get 264, 70000 get 70134.
  Bytes out(in.size() + in.size() / 1000 + 64);
  uint32_t length = static_cast<uint32_t>(out.size());
  const unsigned char none = 0;  // an empty input still needs a pointer
  EXPECT_EQ(Mox_Compress(out.data(), &length, in.empty() ? &none : in.data(),
                         static_cast<uint32_t>(in.size())),
            0);
  out.resize(length);
  return out;
}

struct Inflated {
  int result;
  Bytes data;
};

// Inflates into an output of exactly `capacity` bytes on the heap, so that
// a write past it is caught.
Inflated UnCompress(const Bytes& block, uint32_t capacity) {
  // Cut and Compress shrink vectors with resize, which keeps the old allocation. Inflating from a
  // fresh copy avoids having the dropped bytes still lying behind the block.
  Bytes copy(block);
  std::unique_ptr<unsigned char[]> out(new unsigned char[capacity ? capacity : 1]);
  uint32_t length = capacity;
  int r = Mox_UnCompress(out.get(), &length, copy.data(), static_cast<uint32_t>(copy.size()));
  EXPECT_LE(length, capacity);
  // The data is kept on failure too, cut to the reported length, which is how GzipDamage checks
  // how much was written before an error.
  return {r, Bytes(out.get(), out.get() + length)};
}

// Repeatable, compressible text. Stepping by 7 through the 52 characters reaches all of them,
// since 7 and 52 share no factor, and every 13th step adds a digit, so the output begins "b0 o". A
// step can add two bytes and overshoot n: for n = 1 the loop makes "b0" and the final resize drops
// the digit.
Bytes Text(size_t n) {
  static const char kWords[] = "bid ask last volume high low open close trade quote ";
  Bytes b;
  for (size_t i = 0; b.size() < n; ++i) {
    b.push_back(static_cast<unsigned char>(kWords[(i * 7) % (sizeof kWords - 1)]));
    if (i % 13 == 0) b.push_back(static_cast<unsigned char>('0' + i % 10));
  }
  b.resize(n);
  return b;
}

Bytes Random(size_t n, unsigned seed) {
  // A fixed seed makes mt19937 yield the same bytes on every run, so a failure can be reproduced.
  std::mt19937 gen(seed);
  Bytes b(n);
  for (unsigned char& c : b) c = static_cast<unsigned char>(gen());
  return b;
}

// Temporary files for the gzip tool.
struct TempFile {
  std::string path;
  TempFile() {
    char name[] = "/tmp/moxgzipXXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    // Only the name is needed from here on, but the file must stay in existence, because RunTool
    // opens its output without O_CREAT.
    close(fd);
    path = name;
  }
  ~TempFile() { std::remove(path.c_str()); }
  void Write(const Bytes& b) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a tool opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                static_cast<std::streamsize>(b.size()));
  }
  Bytes Read() const {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// Runs a tool with stdin and stdout on files; the exit status, or -1.
int RunTool(std::vector<const char*> argv, const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
  // posix_spawnp needs a null-terminated array. argv was taken by value, so the caller's list is
  // unaffected.
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()),
                        environ);
  posix_spawn_file_actions_destroy(&actions);
  // With no child started, pid holds nothing usable, so this return must come before waitpid.
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Gzip, ExactBlocks) {
  const Bytes abc = {'a', 'b', 'c'};
  // 10 header bytes, 5 of deflate data, then CRC and length, both low byte first: 23 in all.
  // Deflate allows other encodings of "abc", so this also pins the encoder's choices.
  EXPECT_EQ(Compress(abc), (Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0, 0x4B, 0x4C, 0x4A, 0x06,
                                  0x00, 0xC2, 0x41, 0x24, 0x35, 0x03, 0, 0, 0}));
  // The empty input: a final empty block and a zero CRC and length.
  unsigned char out[64];
  uint32_t length = sizeof out;
  const unsigned char none = 0;
  ASSERT_EQ(Mox_Compress(out, &length, &none, 0), 0);
  EXPECT_EQ(Bytes(out, out + length),
            (Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
  Inflated back = UnCompress(Bytes(out, out + length), 0);
  EXPECT_EQ(back.result, 0);
  EXPECT_TRUE(back.data.empty());
}

struct RoundTrip {
  const char* name;
  Bytes data;
};
// Google Test finds this by argument-dependent lookup, so it must stay in the namespace of
// RoundTrip.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name << " (" << c.data.size() << " bytes)"; }

class GzipRoundTrip : public testing::TestWithParam<RoundTrip> {};

// Size, inflation into exactly that size, and the gzip tool's view of the
// same block.
TEST_P(GzipRoundTrip, InflatesAndGzipAgrees) {
  const Bytes& data = GetParam().data;
  const Bytes block = Compress(data);
  // A value no case expects, so a call that leaves size unset shows up even for the empty input.
  uint32_t size = 12345;
  ASSERT_EQ(Mox_UnCompressSize(block.data(), static_cast<uint32_t>(block.size()), &size), 0);
  EXPECT_EQ(size, data.size());
  Inflated back = UnCompress(block, size);
  EXPECT_EQ(back.result, 0);
  EXPECT_TRUE(back.data == data);

  TempFile gz, plain;
  gz.Write(block);
  EXPECT_EQ(RunTool({"gzip", "-t", gz.path.c_str()}, "/dev/null", "/dev/null"), 0);
  EXPECT_EQ(RunTool({"gunzip", "-c"}, gz.path, plain.path), 0);
  EXPECT_TRUE(plain.Read() == data);
}

// random_70k exceeds the 65535 bytes one stored deflate block can hold. zeros_2m tests the size
// limit from the valid side: 2097152 bytes at 1032 to one need at least 2033 bytes of deflate
// data. The names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, GzipRoundTrip,
    testing::Values(RoundTrip{"empty", {}}, RoundTrip{"one_byte", {0x1F}},
                    RoundTrip{"random_200", Random(200, 1)}, RoundTrip{"text_4k", Text(4096)},
                    RoundTrip{"random_70k", Random(70000, 2)}, RoundTrip{"text_3m", Text(3 << 20)},
                    RoundTrip{"zeros_2m", Bytes(2 << 20, 0)},
                    RoundTrip{"random_1m", Random(1 << 20, 3)}),
    [](const testing::TestParamInfo<RoundTrip>& i) { return std::string(i.param.name); });

// What the gzip tool writes carries its own header bytes: refused until they
// are made the fixed ones.
TEST(Gzip, ToolBlockNeedsTheFixedHeader) {
  TempFile plain, gz;
  plain.Write(Bytes{'a', 'b', 'c'});
  // -n leaves out the file name and timestamp, so the header is the plain 10 bytes and only bytes
  // 8 and 9 differ from the fixed one.
  ASSERT_EQ(RunTool({"gzip", "-c", "-n", "-9"}, plain.path, gz.path), 0);
  Bytes block = gz.Read();
  ASSERT_EQ(block.size(), 23u);
  EXPECT_EQ(block[8], 0x02);
  EXPECT_EQ(block[9], 0x03);
  uint32_t size = 99;
  EXPECT_EQ(Mox_UnCompressSize(block.data(), 23, &size), 1);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(UnCompress(block, 3).result, 1);
  block[8] = block[9] = 0;
  ASSERT_EQ(Mox_UnCompressSize(block.data(), 23, &size), 0);
  EXPECT_EQ(size, 3u);
  Inflated back = UnCompress(block, 3);
  EXPECT_EQ(back.result, 0);
  EXPECT_EQ(back.data, (Bytes{'a', 'b', 'c'}));
}

TEST(Gzip, CompressRefusals) {
  const Bytes data = Random(1000, 4);
  unsigned char out[2048];
  // Exactly the 10-byte header plus the 8-byte trailer, leaving nothing for deflate data. A
  // refusal leaves length at the capacity passed in.
  uint32_t length = 18;
  EXPECT_EQ(Mox_Compress(out, &length, data.data(), 1000), 24);
  EXPECT_EQ(length, 18u);
  length = 500;  // room for the header and trailer but not the data
  EXPECT_EQ(Mox_Compress(out, &length, data.data(), 1000), 24);
  EXPECT_EQ(length, 500u);
  length = sizeof out;
  EXPECT_EQ(Mox_Compress(nullptr, &length, data.data(), 1000), 1);
  EXPECT_EQ(Mox_Compress(out, nullptr, data.data(), 1000), 1);
  // A null input is refused even at length 0, which is why Compress passes the address of a dummy
  // byte.
  EXPECT_EQ(Mox_Compress(out, &length, nullptr, 0), 1);
  EXPECT_EQ(length, sizeof out);
}

// The announced size is an unsigned 32-bit number, and one that the deflate
// data could not produce is refused.
TEST(Gzip, AnnouncedSize) {
  const Bytes block = Compress(Random(200, 5));
  // Lowest byte of the length, 200. Its top bit is set, so sign extension would turn it into -56.
  EXPECT_EQ(block[block.size() - 4], 0xC8);
  uint32_t size = 0;
  ASSERT_EQ(Mox_UnCompressSize(block.data(), static_cast<uint32_t>(block.size()), &size), 0);
  EXPECT_EQ(size, 200u);

  const Bytes abc = Compress(Bytes{'a', 'b', 'c'});  // 5 bytes of deflate data
  Bytes forged = abc;
  // Announces 0x7FFFFFFF bytes, far above the 5160 that 5 bytes of deflate data may claim. Unlike
  // Mox_Compress, a refusal here resets the size to 0.
  forged[19] = 0xFF, forged[20] = 0xFF, forged[21] = 0xFF, forged[22] = 0x7F;
  size = 7;
  EXPECT_EQ(Mox_UnCompressSize(forged.data(), 23, &size), 1);
  EXPECT_EQ(size, 0u);
  // Accepted although the data inflates to 3 bytes: the announced size is held to the limit, not
  // to the real output. One more, 5161, is refused below.
  forged[19] = 0x28, forged[20] = 0x14, forged[21] = 0, forged[22] = 0;  // 5160 = 5 * 1032
  EXPECT_EQ(Mox_UnCompressSize(forged.data(), 23, &size), 0);
  EXPECT_EQ(size, 5160u);
  forged[19] = 0x29;
  EXPECT_EQ(Mox_UnCompressSize(forged.data(), 23, &size), 1);

  EXPECT_EQ(Mox_UnCompressSize(abc.data(), 10, &size), 1);  // the header alone
  EXPECT_EQ(Mox_UnCompressSize(nullptr, 23, &size), 1);
  EXPECT_EQ(Mox_UnCompressSize(abc.data(), 23, nullptr), 1);
}

// One altered block, the capacity offered for it, and the result code and output length expected
// back.
struct Damage {
  const char* name;
  Bytes block;
  uint32_t capacity;
  int result;
  uint32_t written;
};
void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

Bytes Block200() { return Compress(Text(200)); }
constexpr uint32_t kAny = 0xFFFFFFFFu;  // whatever was inflated before the failure
// The block with the byte `fromEnd` bytes before its end changed.
Bytes Flip(Bytes b, size_t fromEnd) {
  // fromEnd counts from 1 at the last byte, so 8 hits the first CRC byte and 4 the first length
  // byte.
  b[b.size() - fromEnd] ^= 1;
  return b;
}
Bytes With(Bytes b, size_t at, unsigned char v) {
  b[at] = v;
  return b;
}
Bytes Append(Bytes a, const Bytes& tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}
Bytes Cut(Bytes b, size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

class GzipDamage : public testing::TestWithParam<Damage> {};

TEST_P(GzipDamage, Result) {
  const Damage& c = GetParam();
  Inflated got = UnCompress(c.block, c.capacity);
  EXPECT_EQ(got.result, c.result);
  if (c.written != kAny) {
    EXPECT_EQ(got.data.size(), c.written);
  }
  // Successful cases are compared with Text(200), so a new row expecting 0 must be built from
  // Block200.
  if (c.result == 0) {
    EXPECT_TRUE(got.data == Text(200));
  }
}

// Trailing bytes are ignored unless they start another member: 1F 00 42 passes, while a second
// whole block gives 7 after the first 200 bytes. Cutting 12 removes the trailer and 4 bytes of
// deflate data. 0xFF at offset 10 selects the reserved deflate block type, so nothing is written.
INSTANTIATE_TEST_SUITE_P(
    Blocks, GzipDamage,
    testing::Values(
        Damage{"intact", Block200(), 200, 0, 200},
        Damage{"larger_output", Block200(), 4096, 0, 200},
        Damage{"crc_changed", Flip(Block200(), 8), 200, 7, 200},
        Damage{"second_member", Append(Block200(), Block200()), 400, 7, 200},
        Damage{"other_trailing_bytes", Append(Block200(), {0x1F, 0x00, 0x42}), 200, 0, 200},
        Damage{"one_trailing_magic_byte", Append(Block200(), {0x1F}), 200, 0, 200},
        Damage{"length_bytes_missing", Cut(Block200(), 4), 200, 7, 200},
        Damage{"length_bytes_cut", Cut(Block200(), 1), 200, 7, 200},
        Damage{"trailer_missing", Cut(Block200(), 8), 200, 7, 200},
        Damage{"deflate_cut_short", Cut(Block200(), 12), 200, 7, kAny},
        Damage{"output_too_small", Block200(), 150, 24, 150},
        Damage{"no_output", Block200(), 0, 24, 0},
        Damage{"corrupt_deflate", With(Block200(), 10, 0xFF), 200, 7, 0},
        Damage{"no_header", With(Block200(), 3, 0x08), 200, 1, 0}),
    [](const testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

TEST(Gzip, UnCompressMissingPointers) {
  const Bytes block = Block200();
  unsigned char out[200];
  uint32_t length = sizeof out;
  EXPECT_EQ(Mox_UnCompress(nullptr, &length, block.data(), 100), 1);
  EXPECT_EQ(Mox_UnCompress(out, nullptr, block.data(), 100), 1);
  EXPECT_EQ(Mox_UnCompress(out, &length, nullptr, 100), 1);
  // Missing pointers leave length alone, whereas the no_header case above reports 0.
  EXPECT_EQ(length, sizeof out);
}

}  // namespace
