// Gzip-compressed blocks in memory: one gzip member with a fixed 10-byte
// header (1F 8B 08 and seven zero bytes), raw deflate data, then the CRC-32
// and the length of the uncompressed bytes, both little-endian.  Standard
// gzip tools read the blocks made here.
//
// Lengths are 32 bits wide.  The results are plain numbers (not MoxErr):
//   0  done
//   1  a pointer missing, or (reading) a block without the header
//   2  no memory for zlib
//   7  (inflating) corrupt deflate data, CRC-32 mismatch, trailer cut short,
//      input ending before the stream ends, or a second gzip member following
//   24 output buffer too small (or no progress possible)
//   15 any other zlib failure
#ifndef QUOR3J_MSG_MOXGZIP_H
#define QUOR3J_MSG_MOXGZIP_H

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdint.h>
#endif

// Deflates in[0..inLength) into out.  On entry *outLength is the capacity of
// out (it needs 18 bytes beyond the deflated data); on success it becomes the
// length of the block, otherwise it is left unchanged.
int Mox_Compress(unsigned char* out, uint32_t* outLength, const unsigned char* in,
                 uint32_t inLength);

// The uncompressed size that the block's trailer announces.  *size is set to
// 0 first; a block without the header, or whose announced size is more than
// its deflate data could produce, gives 1.
int Mox_UnCompressSize(const unsigned char* block, uint32_t length, uint32_t* size);

// Inflates the block into out.  On entry *outLength is the capacity of out; on
// return it is the number of bytes written (to be discarded after a failure).
// Nothing past block[length - 1] is read.  Bytes after the member are ignored
// unless they begin another member.
int Mox_UnCompress(unsigned char* out, uint32_t* outLength, const unsigned char* block,
                   uint32_t length);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QUOR3J_MSG_MOXGZIP_H
