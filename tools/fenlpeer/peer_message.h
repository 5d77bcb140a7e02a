// The messages fenlpeer sends: a numbered body with a CRC-32 over its
// contents, so that a receiver can tell a changed, short or foreign message
// from a good one.
//
//   offset 0  u32 big-endian sequence number (0xFFFFFFFF: the end marker)
//   offset 4  u32 big-endian CRC-32 (IEEE, as zlib computes it) of bytes 8..n
//   offset 8  n - 8 bytes of a pattern drawn from the sequence number
#ifndef TOOLS_FENLPEER_PEER_MESSAGE_H
#define TOOLS_FENLPEER_PEER_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

namespace fenlpeer {

constexpr size_t kHeader = 8;
constexpr uint32_t kEndMarker = 0xFFFFFFFFu;

uint32_t crc32(const uint8_t *p, size_t n);

// The length of message seq for sizes min..max (min >= kHeader, min <= max):
// spread over the whole range.
size_t messageSize(uint32_t seq, size_t min, size_t max);

// Writes message seq of n bytes (n >= kHeader) into out.
void buildMessage(uint32_t seq, uint8_t *out, size_t n);

enum Check { kGood = 0, kShort = 1, kBadCrc = 2 };

// Reads a received message: its sequence number into *seq (when at least 4
// bytes arrived) and whether it is whole and unchanged.
Check checkMessage(const uint8_t *p, size_t n, uint32_t *seq);

}  // namespace fenlpeer

#endif
