// Gzip-compressed blocks made and read with zlib's raw deflate and inflate.
#include "msg/MoxGzip.h"

#include <zlib.h>

#include <cstring>

namespace {

enum : int {
  kDone = 0,
  kMissing = 1,
  kNoMemory = 2,
  kCorrupt = 7,
  kOtherZlib = 15,
  kNoRoom = 24,
};

constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kTrailerSize = 8;
const unsigned char ZLU_gz_magic[2] = {0x1F, 0x8B};
const unsigned char kHeader[kHeaderSize] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0};
// Deflate turns one byte into at most 1032 bytes of output (a length-258
// match coded in two bits).
constexpr uint64_t kMaxExpansion = 1032;

void StoreLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t LoadLE32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool ZLU_HasHeader(const unsigned char* block, uint32_t length) {
  return block && length > kHeaderSize && std::memcmp(block, kHeader, kHeaderSize) == 0;
}

// A failed zlib call as a block result.
int MapZlib(int z) {
  switch (z) {
    case Z_MEM_ERROR: return kNoMemory;
    case Z_BUF_ERROR: return kNoRoom;
    case Z_DATA_ERROR: return kCorrupt;
    default: return kOtherZlib;
  }
}

// What follows a member: nothing, or bytes that do not start another member,
// is accepted; a second member is refused.
int ZLU_check_header(const z_stream* stream, int* result) {
  if (stream->avail_in >= 2 && stream->next_in[0] == ZLU_gz_magic[0] &&
      stream->next_in[1] == ZLU_gz_magic[1])
    *result = kCorrupt;
  return *result;
}

int compressImp(unsigned char* out, uint32_t* outLength, const unsigned char* in,
                uint32_t inLength) {
  z_stream s;
  std::memset(&s, 0, sizeof s);
  int z = deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  if (z != Z_OK) return z;
  s.next_in = const_cast<Bytef*>(in);
  s.avail_in = inLength;
  s.next_out = out + kHeaderSize;
  s.avail_out = *outLength - kHeaderSize - kTrailerSize;
  z = deflate(&s, Z_FINISH);
  const uint32_t n = *outLength - kHeaderSize - kTrailerSize - s.avail_out;
  deflateEnd(&s);
  if (z != Z_STREAM_END) return z == Z_OK ? Z_BUF_ERROR : z;
  std::memcpy(out, kHeader, kHeaderSize);
  StoreLE32(out + kHeaderSize + n, static_cast<uint32_t>(crc32(0L, in, inLength)));
  StoreLE32(out + kHeaderSize + n + 4, inLength);
  *outLength = n + kHeaderSize + kTrailerSize;
  return Z_OK;
}

int uncompressImp(unsigned char* out, uint32_t* outLength, const unsigned char* block,
                  uint32_t length) {
  const uint32_t capacity = *outLength;
  z_stream s;
  std::memset(&s, 0, sizeof s);
  int z = inflateInit2(&s, -15);
  if (z != Z_OK) {
    *outLength = 0;
    return MapZlib(z);
  }
  s.next_in = const_cast<Bytef*>(block + kHeaderSize);
  s.avail_in = length - kHeaderSize;
  s.next_out = out;
  s.avail_out = capacity;
  z = inflate(&s, Z_NO_FLUSH);
  const uint32_t written = capacity - s.avail_out;
  int result = kDone;
  if (z == Z_STREAM_END) {
    // The CRC-32 and the four length bytes must follow the deflate data.
    if (s.avail_in < kTrailerSize ||
        LoadLE32(s.next_in) != static_cast<uint32_t>(crc32(0L, out, written))) {
      result = kCorrupt;
    } else {
      s.next_in += kTrailerSize;
      s.avail_in -= kTrailerSize;
      ZLU_check_header(&s, &result);
    }
  } else if (z != Z_OK) {
    result = MapZlib(z);
  } else {
    // Stopped without an error before the end of the stream: the output is
    // full, or the block is cut short.
    result = s.avail_out == 0 ? kNoRoom : kCorrupt;
  }
  inflateEnd(&s);
  *outLength = written;
  return result;
}

}  // namespace

extern "C" {

int Mox_Compress(unsigned char* out, uint32_t* outLength, const unsigned char* in,
                 uint32_t inLength) {
  if (!out || !outLength || !in) return kMissing;
  if (*outLength <= kHeaderSize + kTrailerSize) return kNoRoom;
  const int z = compressImp(out, outLength, in, inLength);
  return z == Z_OK ? kDone : MapZlib(z);
}

int Mox_UnCompressSize(const unsigned char* block, uint32_t length, uint32_t* size) {
  if (!size) return kMissing;
  *size = 0;
  if (!ZLU_HasHeader(block, length)) return kMissing;
  const uint32_t announced = LoadLE32(block + length - 4);
  const uint64_t deflated = length > kHeaderSize + kTrailerSize ? length - kHeaderSize - kTrailerSize : 0;
  if (announced > deflated * kMaxExpansion) return kMissing;
  *size = announced;
  return kDone;
}

int Mox_UnCompress(unsigned char* out, uint32_t* outLength, const unsigned char* block,
                   uint32_t length) {
  if (!out || !outLength || !block) return kMissing;
  if (!ZLU_HasHeader(block, length)) {
    *outLength = 0;
    return kMissing;
  }
  return uncompressImp(out, outLength, block, length);
}

}  // extern "C"
