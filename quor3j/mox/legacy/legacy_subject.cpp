// Subjects of the legacy protocol: parsing, packing, hashing, matching and the
// channel addresses derived from them.
#include "mox/legacy/legacy_subject_int.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/MoxSystem.h"

char Delimiter = '.';
char Delim_str[2] = {'.', '\0'};
// Selects the branch in HashPart: 2 masks an XOR hash, 3 takes it modulo kHashModulo, other values
// pack the low bits of the characters. Processes need the same value to derive the same channels.
int mox_HashVersion = 1;
uint32_t quorHostId = 0;

namespace {

// Part 0 lands in bits 19 to 21, part 1 in 17 to 18, part 2 in 0 to 13 and part 3 in 14 to 16. The
// fields must not overlap, since quor_hash_subject joins them with OR.
const int kHashSize[4] = {3, 2, 14, 3};
const int kHashShift[4] = {19, 17, 0, 14};
// No modulus exceeds its field's all-ones value (16381 against 16383 for part 2), so a remainder
// cannot reach the pattern kept for an empty part.
const int kHashModulo[4] = {7, 3, 16381, 7};

// The part at position i of a quor_subject (the empty text for an empty part)
// and its length without terminator; every offset stays inside the record.
const char* PartOf(const quor_subject* s, int i, unsigned* length) {
  // A len entry counts the terminator and is 0 for an empty part, which takes no room in data, so
  // the earlier entries add up to the offset.
  unsigned offset = 0;
  for (int k = 0; k < i; ++k) offset += s->len[k];
  unsigned n = s->len[i];
  if (n == 0 || offset + n > QUOR_SUBJECT_DATA) {
    *length = 0;
    return "";
  }
  *length = n - 1;
  return s->data + offset;
}

uint32_t HashPart(const char* text, unsigned length, int i) {
  const uint32_t mask = (1u << kHashSize[i]) - 1;
  if (length == 0) return mask << kHashShift[i];
  uint32_t r;
  if (mox_HashVersion == 2 || mox_HashVersion == 3) {
    uint32_t h = 0;
    int q = 0;
    for (unsigned k = 0; k < length; ++k) {
      int32_t c = static_cast<signed char>(text[k]);
      h ^= static_cast<uint32_t>(c) << q;
      q += 5;
      // The shift runs 0, 5, 10, 15, 20, 2, 7 and so on, staying within 0 to 23.
      if (q > 23) q -= 23;
    }
    if (mox_HashVersion == 2) {
      r = h & mask;
    } else {
      // Widened first, because negating the smallest 32-bit value would overflow.
      int64_t v = static_cast<int32_t>(h);
      if (v < 0) v = -v;
      r = static_cast<uint32_t>(v % kHashModulo[i]);
    }
  } else {
    const unsigned size = static_cast<unsigned>(kHashSize[i]);
    // Bits taken per character, rounded up so that the text fills the field. "AB" in the 14-bit
    // part 2 gives 7 each: 0x41 | 0x42 << 7 = 0x2141. Text longer than the field has bits gives
    // one bit each and its tail is ignored: "ABCD" in part 0 uses A, B and C and yields 5.
    const unsigned bits = (size + length - 1) / length;
    const uint32_t charMask = (1u << bits) - 1;
    uint32_t acc = 0;
    unsigned p = 0;
    for (unsigned k = 0; k < length && p < size; ++k) {
      acc |= (static_cast<unsigned char>(text[k]) & charMask) << p;
      p += bits;
    }
    // Rounding up can overshoot: two characters in a 3-bit field bring 4 bits, and the extra one
    // would spill into a neighbouring field.
    r = acc & mask;
  }
  // All ones is reserved for an empty part, so text that reaches it falls back to 0. With version
  // 1, "G" in part 0 packs to 7 and becomes 0, the same as "H".
  if (r == mask) r = 0;
  return r << kHashShift[i];
}

// Both buffers are handed out to callers: the next call that fills one overwrites the earlier
// result, so copy what must be kept and do not share them between threads.
quor_subject staticSubject;
char staticPrintable[QUOR_SUBJECT_DATA + 4];

}  // namespace

extern "C" {

// Copies the text and turns each delimiter into a terminator, so the parts point into out->copy
// and a plain struct copy would still refer to the first one. Returns -1 at the 63rd character,
// delimiters included, or at a fourth delimiter, leaving out partly filled. The text must not be
// null; empty text gives one empty part.
int subject_parse(SubjectParts* out, const char* text, char delimiter) {
  std::memset(out, 0, sizeof *out);
  int part = 0;
  int count = 0;
  char* start = out->copy;
  out->part[0] = out->copy;
  for (const char* c = text; *c; ++c) {
    if (++count >= 63) return -1;
    if (*c == delimiter) {
      if (part == 3) return -1;
      // count already includes the delimiter: in "AB.C" it is 3 at the dot, so the length is 2 and
      // the next part starts at copy + 3.
      out->length[part] = static_cast<unsigned char>(out->copy + count - 1 - start);
      out->copy[count - 1] = '\0';
      start = out->copy + count;
      out->part[++part] = start;
    } else {
      out->copy[count - 1] = *c;
    }
  }
  out->copy[count] = '\0';
  out->length[part] = static_cast<unsigned char>(out->copy + count - start);
  out->count = part + 1;
  for (int k = part + 1; k < 4; ++k) {
    out->part[k] = "";
    out->length[k] = 0;
  }
  return 0;
}

// Empty parts take no data bytes: "AB..C" becomes "AB\0C\0" with len 3, 0, 2, 0.
void subject_from_parts(const SubjectParts* parts, quor_subject* out) {
  std::memset(out, 0, sizeof *out);
  unsigned offset = 0;
  for (int k = 0; k < 4; ++k) {
    unsigned n = parts->length[k];
    if (n == 0 || offset + n + 1 > QUOR_SUBJECT_DATA) continue;
    std::memcpy(out->data + offset, parts->part[k], n);
    offset += n + 1;  // the terminator is already zero
    out->len[k] = static_cast<unsigned char>(n + 1);
  }
}

// The parts point into subject, which must outlive out. The count is 4 even when trailing parts
// are empty.
void subject_to_parts(const quor_subject* subject, SubjectParts* out) {
  std::memset(out, 0, sizeof *out);
  out->count = 4;
  for (int k = 0; k < 4; ++k) {
    unsigned n;
    out->part[k] = PartOf(subject, k, &n);
    out->length[k] = static_cast<unsigned char>(n);
  }
}

uint32_t quor_hash_subject(const char* text, char delimiter, int16_t kind,
                           const quor_subject* parsed) {
  quor_subject local;
  if (!parsed) {
    SubjectParts parts;
    // No real hash can equal this error value, since hashes stay within bits 0 to 22.
    if (subject_parse(&parts, text ? text : "...", delimiter) != 0) return 0xFFFFFFFFu;
    subject_from_parts(&parts, &local);
    parsed = &local;
  }
  uint32_t hash = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned n;
    const char* p = PartOf(parsed, i, &n);
    hash |= HashPart(p, n, i);
  }
  // Bit 22 lies above the part fields and keeps a subject's subscription channel apart from its
  // data channel.
  if (kind == 1) hash |= 0x00400000u;
  return hash;
}

uint32_t quor_host_id(void) {
  if (quorHostId == 0) {
    uint32_t a = zok_gethostaddr(nullptr);
    // A failed lookup is not stored, so this call returns 0 and the next one tries again.
    if (a != 0xFFFFFFFFu) quorHostId = a;
  }
  return quorHostId;
}

void quor_chan_from_address(ChannelValue* out, uint32_t address) {
  ChanSel sel = address;
  uint32_t host = quorHostId;
  cv_CreateInet(2, &sel, 0, reinterpret_cast<char*>(&host), out);
}

static int ChanFromSubject(ChannelValue* out, const char* text, char delimiter, int network,
                           int16_t kind) {
  uint32_t hash = quor_hash_subject(text, delimiter, kind, nullptr);
  if (hash == 0xFFFFFFFFu) return QUOR_ERROR_SUBJECT_TOO_LONG;
  // The low byte of network goes on top, then bit 23, then the hash. Network 1 with four empty
  // parts and kind 0 gives 0x01BFFFFF.
  uint32_t address = (static_cast<uint32_t>(network & 0xFF) << 24) | 0x00800000u | hash;
  quor_chan_from_address(out, address);
  return QUOR_OK;
}

int data_chan_from_subj(ChannelValue* out, const char* text, char delimiter, int network) {
  return ChanFromSubject(out, text, delimiter, network, 0);
}

int subsc_chan_from_subj(ChannelValue* out, const char* text, char delimiter, int network) {
  // Must come first, because quor_chan_from_address reads quorHostId without looking it up.
  quor_host_id();
  return ChanFromSubject(out, text, delimiter, network, 1);
}

quor_subject* make_subject_from_string(const char* text, char delimiter) {
  SubjectParts parts;
  // Null text is split at '.' whatever delimiter was passed, so it gives four empty parts.
  if (subject_parse(&parts, text ? text : "...", text ? delimiter : '.') != 0) return nullptr;
  subject_from_parts(&parts, &staticSubject);
  return &staticSubject;
}

int construct_mktdata_subject(const char* p1, const char* p2, const char* p3, const char* p4,
                              char* out) {
  const char* p[4] = {p1 ? p1 : "", p2 ? p2 : "", p3 ? p3 : "", p4 ? p4 : ""};
  size_t total = 0;
  for (const char* s : p) total += std::strlen(s);
  // 60 characters, three dots and the terminator fill exactly the 64 bytes that out must hold.
  if (total > 60) {
    out[0] = '\0';
    return 13;
  }
  std::snprintf(out, 64, "%s.%s.%s.%s", p[0], p[1], p[2], p[3]);
  return 0;
}

int get_quor_subject_attribs(const char* text, char* out1, char* out2, char* out3, char* out4) {
  char* out[4] = {out1, out2, out3, out4};
  for (char* o : out)
    if (o) o[0] = '\0';
  SubjectParts parts;
  if (!text || subject_parse(&parts, text, '.') != 0) return -1;
  for (int k = 0; k < 4; ++k)
    if (out[k] && parts.length[k] != 0) std::memcpy(out[k], parts.part[k], parts.length[k] + 1u);
  return 0;
}

int subject_match(const quor_subject* a, const quor_subject* b) {
  for (int i = 0; i < 4; ++i) {
    unsigned na, nb;
    const char* pa = PartOf(a, i, &na);
    const char* pb = PartOf(b, i, &nb);
    // An empty part on either side matches anything: "A..C" matches "A.B.C".
    if (na == 0 || nb == 0) continue;
    if (na != nb || std::memcmp(pa, pb, na) != 0) return 0;
  }
  return 1;
}

int subject_has_wildcards(const char* text, char delimiter) {
  if (!text) return 1;
  SubjectParts parts;
  if (subject_parse(&parts, text, delimiter) != 0) return 0;
  for (int k = 0; k < 4; ++k)
    if (parts.length[k] == 0) return 1;
  return 0;
}

char* make_printable_subject(const quor_subject* subject, char separator) {
  SubjectParts parts;
  subject_to_parts(subject, &parts);
  std::snprintf(staticPrintable, sizeof staticPrintable, "%s%c%s%c%s%c%s", parts.part[0], separator,
                parts.part[1], separator, parts.part[2], separator, parts.part[3]);
  return staticPrintable;
}

// Writes the part count, one length byte per part, then each part with a terminator. A subject
// takes precedence over text and packs as four parts, while the text "A.B" packs as two in 7
// bytes. On failure only *length is set, to 0.
void QUOR_PackSubject(const quor_subject* subject, const char* text, unsigned char* out,
                      uint16_t* length) {
  SubjectParts parts;
  if (subject) {
    subject_to_parts(subject, &parts);
  } else if (!text || subject_parse(&parts, text, '.') != 0) {
    if (length) *length = 0;
    return;
  }
  unsigned pos = 0;
  out[pos++] = static_cast<unsigned char>(parts.count);
  for (int k = 0; k < parts.count; ++k) out[pos++] = parts.length[k];
  for (int k = 0; k < parts.count; ++k) {
    std::memcpy(out + pos, parts.part[k], parts.length[k]);
    pos += parts.length[k];
    out[pos++] = 0;
  }
  if (length) *length = static_cast<uint16_t>(pos);
}

int QUOR_UnpackSubject(quor_subject* subject, char* text, const unsigned char* packed,
                       int available, uint16_t* used) {
  if (available < 1) return QUOR_ERROR_MALFORMED_PACKET;
  const unsigned n = packed[0];
  if (n > 4) return QUOR_ERROR_MALFORMED_PACKET;
  unsigned lengths[4] = {0, 0, 0, 0};
  unsigned total = 0;
  // The length bytes must be known to be present before the loop reads them.
  if (n + 1 > static_cast<unsigned>(available)) return QUOR_ERROR_MALFORMED_PACKET;
  for (unsigned k = 0; k < n; ++k) {
    lengths[k] = packed[1 + k];
    total += lengths[k] + 1;
  }
  if (total > QUOR_SUBJECT_DATA) return QUOR_ERROR_SUBJECT_TOO_LONG;
  if (n + total + 1 > static_cast<unsigned>(available)) return QUOR_ERROR_MALFORMED_PACKET;
  const unsigned char* p = packed + 1 + n;
  if (subject) {
    std::memset(subject, 0, sizeof *subject);
    unsigned offset = 0;
    const unsigned char* q = p;
    for (unsigned k = 0; k < n; ++k) {
      // The packed form has a terminator even for an empty part, but the record has none, so q
      // advances each time and offset only for text.
      if (lengths[k] != 0) {
        std::memcpy(subject->data + offset, q, lengths[k]);
        offset += lengths[k] + 1;
        subject->len[k] = static_cast<unsigned char>(lengths[k] + 1);
      }
      q += lengths[k] + 1;
    }
  }
  // The text needs at most total bytes, or one if no part is shown, so QUOR_SUBJECT_DATA bytes are
  // enough.
  if (text) {
    unsigned pos = 0;
    const unsigned char* q = p;
    // Empty parts at the end leave no separators behind.
    unsigned shown = n;
    while (shown > 0 && lengths[shown - 1] == 0) --shown;
    for (unsigned k = 0; k < shown; ++k) {
      if (k > 0) text[pos++] = '.';
      std::memcpy(text + pos, q, lengths[k]);
      pos += lengths[k];
      q += lengths[k] + 1;
    }
    text[pos] = '\0';
  }
  if (used) *used = static_cast<uint16_t>(1 + n + total);
  return QUOR_OK;
}

void pack_quor_subject(const char* text, unsigned char* out, uint16_t* length) {
  QUOR_PackSubject(nullptr, text, out, length);
}

int unpack_quor_subject(const unsigned char* packed, char* text, uint16_t* used) {
  return QUOR_UnpackSubject(nullptr, text, packed, 500, used) == QUOR_OK ? 0 : -1;
}

int quor_subject_extract(quor_subject* out, const unsigned char* packed, int16_t available) {
  return QUOR_UnpackSubject(out, nullptr, packed, available, nullptr);
}

// The result is 0 even for text that does not parse; only *length 0 tells the caller.
int make_comm_subj_from_string(unsigned char* out, uint16_t* length, const char* text) {
  QUOR_PackSubject(nullptr, text, out, length);
  return 0;
}

int make_comm_subj_from_quor_subj(unsigned char* out, uint16_t* length,
                                  const quor_subject* subject) {
  QUOR_PackSubject(subject, nullptr, out, length);
  return 0;
}

const char* quor_errstr(int code) {
  switch (code) {
    case QUOR_OK:
      return "QUOR_OK";
    case QUOR_ERROR_DATA_TOO_LONG:
      return "QUOR_ERROR_DATA_TOO_LONG";
    case QUOR_ERROR_CHAN_INIT_FAILED:
      return "QUOR_ERROR_CHAN_INIT_FAILED";
    case QUOR_ERROR_BAD_CHANNEL:
      return "QUOR_ERROR_BAD_CHANNEL";
    case QUOR_ERROR_SUBJECT_TOO_LONG:
      return "QUOR_ERROR_SUBJECT_TOO_LONG";
    case QUOR_ERROR_INCOMPATIBLE_VERSION:
      return "QUOR_ERROR_INCOMPATIBLE_VERSION";
    case QUOR_ERROR_BAD_MAGIC_NUMBER:
      return "QUOR_ERROR_BAD_MAGIC_NUMBER";
    case QUOR_ERROR_OUT_OF_MEMORY:
      return "QUOR_ERROR_OUT_OF_MEMORY";
    case QUOR_ERROR_BAD_SUBJECT_NODE:
      return "QUOR_ERROR_BAD_SUBJECT_NODE";
    case QUOR_ERROR_BAD_SUBSC_NODE:
      return "QUOR_ERROR_BAD_SUBSC_NODE";
    case QUOR_ERROR_BAD_ARGUMENT:
      return "QUOR_ERROR_BAD_ARGUMENT";
    case QUOR_ERROR_EVM_FAILURE:
      return "QUOR_ERROR_EVM_FAILURE";
    case QUOR_ERROR_MALFORMED_PACKET:
      return "QUOR_ERROR_MALFORMED_PACKET";
    default:
      return "QUOR_ERROR_UNKNOWN";
  }
}

// Host and app come from the second and third parts, pid and user from the fourth. The pointers
// refer to staticSubject and last until the next make_subject_from_string; the lengths count the
// terminator. Returns 0 for null or unparsable text.
int Mox_GetRefreshAcct(const char* text, QuorRefreshAcct* account) {
  std::memset(account, 0, sizeof *account);
  quor_subject* s = text ? make_subject_from_string(text, '.') : nullptr;
  if (!s) return 0;
  static char empty[1];
  empty[0] = '\0';
  unsigned offsets[4];
  unsigned offset = 0;
  for (int k = 0; k < 4; ++k) {
    offsets[k] = offset;
    offset += s->len[k];
  }
  account->hostLen = s->len[1];
  account->host = s->len[1] ? s->data + offsets[1] : empty;
  account->appLen = s->len[2];
  account->app = s->len[2] ? s->data + offsets[2] : empty;
  if (s->len[3]) {
    char* part4 = s->data + offsets[3];
    // Splits at the first underscore: "123_bob" gives pid 123, user "bob" and userLen 4. Without
    // one, pid and user keep their zeroed values and the call still returns 1.
    char* underscore = std::strchr(part4, '_');
    if (underscore) {
      *underscore = '\0';
      account->pid = std::atoi(part4);
      account->user = underscore + 1;
      account->userLen = static_cast<int>(std::strlen(account->user)) + 1;
    }
  }
  return 1;
}

}  // extern "C"
