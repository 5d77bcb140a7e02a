// The bytes ryxd reads and writes: big-endian helpers, the ryxmsg buffer
// (reader and writer), the subject wire form and the wildcard matcher.
//
// ryxd keeps its own small copy of these on purpose: it must not share code
// with the bus client, so that the two cannot agree on a misreading.
#ifndef TOOLS_RYXD_RYXD_WIRE_H
#define TOOLS_RYXD_RYXD_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ryxd {

using Bytes = std::vector<uint8_t>;
using Tokens = std::vector<std::string>;
// Tokens read in place from a buffer (valid while the buffer is).
using TokenViews = std::vector<std::string_view>;

constexpr uint32_t kMsgMagic = 0x9955EEAAu;
// Largest message (and handshake limit) ryxd accepts: 64 MiB.
constexpr uint32_t kMaxMessage = 0x4000000u;

// ryxmsg type codes ryxd looks at or writes.
enum : uint8_t {
  kTypeMsg = 1,
  kTypeSubject = 2,
  kTypeString = 8,
  kTypeIp = 10,
  kTypeInt = 11,
};

inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_u32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void set_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void set_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void put_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put_u32(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// ---- Subjects ----------------------------------------------------------
// Wire form: u16 total length (its own 3 header bytes included), u8 token
// count, then per token u8 (characters + 2), the characters and a NUL.

// Reads a subject wire form from at most `avail` bytes. Refuses a length
// word below 3 or beyond `avail`, an empty token, a token that overruns,
// a token without its NUL and bytes left over after the last token.
bool parse_subject(const uint8_t* p, size_t avail, Tokens* tokens);
// The same without copying the tokens; a reused vector allocates nothing.
bool parse_subject(const uint8_t* p, size_t avail, TokenViews* tokens);

// Splits dotted text into tokens; empty tokens are refused.
bool subject_from_text(std::string_view text, Tokens* tokens);

// Appends the wire form; false when it would not fit its length word.
bool write_subject(Bytes& out, const Tokens& tokens);

std::string subject_text(const Tokens& tokens);

// A listen pattern against a subject: "*" stands for exactly one token, ">"
// as the last pattern token for one or more trailing tokens; anywhere else
// ">" is an ordinary token. Subject tokens are always taken literally.
bool subject_matches(const Tokens& pattern, const Tokens& subject);
bool subject_matches(const Tokens& pattern, const TokenViews& subject);
// True when a pattern holds "*" or ends in ">".
bool has_wildcards(const Tokens& pattern);

// ---- ryxmsg ------------------------------------------------------------
// Buffer: u32 total length, u32 magic, then fields back to back.

struct Field {
  std::string_view name;  // without its NUL; empty for an unnamed field
  uint8_t type = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// Walks the top-level fields of one message. The caller checks the header
// first; every field must lie wholly inside the message.
class MsgReader {
 public:
  MsgReader(const uint8_t* msg, size_t length);
  // True and the next field; false at the end or on a malformed field
  // (then malformed() is true).
  bool next(Field* field);
  bool malformed() const { return malformed_; }

 private:
  const uint8_t* msg_;
  size_t length_;
  size_t pos_ = 8;
  bool malformed_ = false;
};

// Value of a string field up to its NUL (or its whole size without one).
std::string_view string_value(const Field& f);

// Builds one message. finish() writes the length word.
class MsgWriter {
 public:
  MsgWriter();
  void add_string(std::string_view name, std::string_view value);
  void add_subject(std::string_view name, const Tokens& subject);
  void add_ip(std::string_view name, const uint8_t* bytes, uint8_t n);
  void add_i32(std::string_view name, int32_t value);
  void add_msg(std::string_view name, const Bytes& nested);
  Bytes finish();

 private:
  void add_name(std::string_view name, uint8_t type);
  void add_sized(const uint8_t* data, size_t size);
  Bytes buf_;
};

}  // namespace ryxd

#endif
