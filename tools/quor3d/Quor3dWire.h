// quor3d: the byte layouts it writes and reads (Quor3 messages as packed
// native MoxMsg buffers, gzip blocks) and the text forms of its control lines
// and log (escaped words, hex, rendered messages).
#ifndef QUOR3D_QUOR3DWIRE_H
#define QUOR3D_QUOR3DWIRE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"

namespace quor3d {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kSubMagic = 0x5A88;
constexpr uint16_t kPubMagic = 0x5A89;

// Message types and record statuses used here.
enum : uint8_t {
  kTypeDrop = 4,
  kTypeInitial = 8,
  kTypeRename = 18,
  kTypeContribReply = 20,
  kStatusNoSubscribers = 9,
  kStatusNotFound = 17,
  kStatusContribAck = 81,
  kStatusContribNack = 82,
};

// Indicator of a solicited image sent as a broadcast.
constexpr uint8_t kIndicatorImage = 0x02;

// ---------------------------------------------------------------- text forms

// Percent escape: bytes below 0x21, above 0x7E and the characters % , : = /
// { } become %XX, so that any text is one word of a line.
std::string Escape(const void* data, size_t size);
inline std::string Escape(const std::string& s) { return Escape(s.data(), s.size()); }
// The reverse; false on a malformed escape.
bool Unescape(const std::string& word, std::string* out);

std::string Hex(const void* data, size_t size);
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
// Even number of hex digits (either case); false otherwise.
bool FromHex(const std::string& text, Bytes* out);

// Decimal or 0x-prefixed unsigned number that fits in max; false otherwise.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out);
bool ParseSigned(const std::string& text, int64_t min, int64_t max, int64_t* out);
bool ParseReal(const std::string& text, double* out);

// Splits a line at blanks and tabs.
std::vector<std::string> Words(const std::string& line);

// ------------------------------------------------------------ item fields

// One typed field of an item, given on a control line as NAME:TYPE=VALUE.
// Types: string, opaque (hex value), bool, int1 int2 int4 int8 (int = int4),
// uint1 uint2 uint4 uint8 (uint = uint4), real4 real8 (real = real8).
// NAME and string values are escaped words.
struct FieldSpec {
  std::string name;
  MoxMsg_type type = MOXMSG_NODATA;
  uint32_t size = 0;
  int64_t i = 0;
  uint64_t u = 0;
  double r = 0;
  std::string bytes;  // string or opaque value
};
bool ParseFieldSpec(const std::string& word, FieldSpec* out, std::string* error);
// Appends the field to msg; false when the message refuses it.
bool AppendField(MoxMsg* msg, const FieldSpec& f);

// A growable message whose field names are taken whole (dots included).
std::unique_ptr<MoxMsg> NewMessage();

// Packed bytes of a message (header included).
Bytes Packed(MoxMsg* msg);

// Unpacks a native message from a private copy of the bytes; null when the
// bytes are not a whole native message. The copy lives with the message.
struct Received {
  Bytes copy;
  std::unique_ptr<MoxMsg> msg;
};
std::unique_ptr<Received> Unpack(const void* data, size_t size);

// Merges the fields of src into dst by name: a field of an existing name
// replaces it, a new one is appended.
bool MergeFields(MoxMsg* dst, MoxMsg* src);

// The value of a UINT field of 1, 2, 4 or 8 bytes; false for another type.
bool FieldUnsigned(MoxField& f, uint64_t* out);

// One line of text: the top-level fields as NAME=VALUE words. Nested
// messages are {NAME=VALUE,...}; a hint follows its value after '/'.
// STRING values are escaped text, OPAQUE and others hex with 0x.
std::string Render(MoxMsg* msg);

// ---------------------------------------------------------------- builders

// The header fields of a published message, each written only when set.
struct PubHeader {
  int type = -1;           // "T" UINT 1
  int status = -1;         // "S" UINT 1
  int indicator = -1;      // "I" UINT 1
  int expire = -1;         // "E" UINT 1
  int group = -1;          // "G" UINT 2
  int64_t zub = -1;        // "U" UINT 4
  std::string statusText;  // "F" STRING when not empty
  bool hasStatusText = false;
};

// One subject's data in a "D" section: OPAQUE bytes, an empty nested
// message (no data), a STRING (renames, contribution replies) or a 1-byte
// UINT (contribution reply status).
struct DataEntry {
  enum Kind { kOpaque, kEmpty, kString, kUint1 } kind = kOpaque;
  std::string subject;
  Bytes bytes;  // OPAQUE bytes, the STRING text without NUL, or the UINT byte
  Bytes hint;   // OPAQUE hint when not empty
};

// "M" 0x5A89, the header in the order M T S I E G U F, then "D" when
// entries are given or withData is set.
Bytes BuildPublished(const PubHeader& h, const std::vector<DataEntry>& data, bool withData);

// Zub heartbeat: "M", "U" (4 bytes), "S" (1 byte) when status >= 0, "D"
// with one BOOLEAN per pattern when patterns are given.
Bytes BuildZubHeartbeat(uint32_t id, int status, const std::vector<std::string>* patterns);

// The service list reply: "M", "U" (4 bytes), "D" OPAQUE holding listBytes.
Bytes BuildServiceList(uint32_t publisher, const Bytes& listBytes);
struct ServiceEntry {
  std::string name, type, state, infrastructure;
};
// The packed list: one MESSAGE per service with "TYPE", "STATE" (left out
// when withState is clear: a malformed list), "INFRASTRUCTURE".
Bytes BuildServiceEntries(const std::vector<ServiceEntry>& services, bool withState = true);

// The packed message with one more top-level UINT field of 4 bytes appended
// (after the others). Empty when the bytes do not unpack.
Bytes WithUint4(const Bytes& packed, const char* name, uint32_t value);

// A gzip member with the fixed header 1F 8B 08 and seven zeros, raw deflate
// at level 9, CRC-32 and size little-endian. False when zlib fails.
bool GzipBlock(const Bytes& in, Bytes* out);

}  // namespace quor3d

#endif  // QUOR3D_QUOR3DWIRE_H
