// The Pelkline field dictionary: handles, lookups, the field and enumeration
// files, the dictionary messages in two layouts and the listing.
#include "msg/MoxPelkDict.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxLock.h"
#include "mox/MoxOutput.h"
#include "mox/MoxPath.h"
#include "msg/MoxPelkDict_int.h"

namespace {

// The numbers passed here are result codes: 1 for a null argument or a malformed message, 6 for a
// failed allocation (or no table to print), 7 for a file that cannot be opened or parsed, 9 for a
// table that is not there, 13 for a dictionary that already holds fields.
constexpr MoxMsg_error Code(int32_t c) { return static_cast<MoxMsg_error>(c); }
constexpr uint32_t kLineMax = 2000;  // 1999 characters and the NUL

// A decimal number with an optional sign, saturating at the ends of int64.
// Sets *whole when the whole token was used and it had digits.
int64_t ReadDec(const char* text, bool* whole = nullptr) {
  const char* p = text;
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  const char* digits = p;
  uint64_t v = 0;
  bool big = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // The limit leaves room for one more digit, so v * 10 + 9 cannot wrap. Once the number is too
    // big its remaining digits are still stepped over, so that *whole is judged at the real end of
    // the token: "12" is whole, "12x" gives 12 but is not.
    if (v > (UINT64_MAX - 9) / 10) big = true;
    if (!big) v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (whole) *whole = p != digits && *p == 0;
  // A magnitude of 2^63 or more saturates by sign, which also covers INT64_MIN itself, whose
  // magnitude does not fit int64.
  if (big || v > static_cast<uint64_t>(INT64_MAX)) return neg ? INT64_MIN : INT64_MAX;
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Saturates instead of truncating: 70000 becomes 65535 and -3 becomes 0, where a plain cast would
// give 4464 and 65533.
uint16_t Clamp16(int64_t v) {
  return static_cast<uint16_t>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v);
}

// Reads one line of at most 1999 characters; the rest of a longer line is
// dropped. False at the end of the file.
bool ReadLine(FILE* file, char* line, uint32_t& lineNo) {
  if (!std::fgets(line, kLineMax, file)) return false;
  ++lineNo;
  const size_t n = std::strlen(line);
  // No newline at the end means either an overlong line or a last line without one. Draining up to
  // the newline keeps the tail from being parsed as a line of its own and keeps lineNo in step
  // with the file; for the last line the loop meets EOF at once.
  if (n > 0 && line[n - 1] != '\n') {
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
    }
  }
  return true;
}

// A count of 0 still allocates one element, so a null result means failure and never an empty
// table. The division guards count * width against overflow where size_t is narrower than 64 bits.
void* Zeroed(uint64_t count, size_t width) {
  if (count > SIZE_MAX / width) return nullptr;
  return std::calloc(static_cast<size_t>(count ? count : 1), width);
}

bool HasText(const char* s) { return s && *s; }

// Compares the first length bytes of text with a NUL-terminated candidate:
// < 0 when the text sorts first, 0 when the candidate ends exactly there.
int CompareText(const unsigned char* text, uint32_t length, const unsigned char* cand) {
  // Bytes are compared unsigned, as strcmp does, so the order agrees with the one BuildEnumMap
  // sorts by. The text needs no NUL: "AB" with length 2 against "ABC" gives -1, against "A" gives
  // 1, against "AB" gives 0.
  for (uint32_t i = 0; i < length; ++i) {
    if (cand[i] == 0) return 1;
    if (text[i] != cand[i]) return text[i] < cand[i] ? -1 : 1;
  }
  return cand[length] == 0 ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Body

PelkDictImpl::PelkDictImpl()
    : table_(nullptr),
      nameIndex_(nullptr),
      extra_(nullptr),
      fnames_(nullptr),
      lnames_(nullptr),
      enums_(nullptr),
      enumVals_(nullptr),
      enumMap_(nullptr),
      enumText_(nullptr),
      numFids_(0),
      posFids_(0),
      fnameBytes_(0),
      longBytes_(0),
      numEnums_(0),
      numEnumVals_(0),
      numEnumText_(0),
      owns_(0),
      readInt64_(0),
      packInt64_(0),
      unpackInt64_(0),
      enumsRoom_(0),
      valsRoom_(0),
      textRoom_(0) {}

PelkDictImpl::~PelkDictImpl() { MoxMsg_DeletePelkDictionary(); }

// Must run while owns_ still tells who owns the tables. The texts are not freed one by one because
// the pointers in enumVals_ point into the single block enumText_.
void PelkDictImpl::DropEnums() {
  if (owns_) {
    std::free(enums_);
    std::free(enumVals_);
    std::free(enumMap_);
    std::free(enumText_);
  }
  enums_ = nullptr;
  enumVals_ = nullptr;
  enumMap_ = nullptr;
  enumText_ = nullptr;
  numEnums_ = numEnumVals_ = numEnumText_ = 0;
  enumsRoom_ = valsRoom_ = textRoom_ = 0;
}

// Returns the body to its empty state and can be called on a partly built one, since unset tables
// are null. The three int64 settings are kept, so they still apply to the next load.
void PelkDictImpl::MoxMsg_DeletePelkDictionary() {
  DropEnums();
  if (owns_) {
    std::free(table_);
    std::free(extra_);
    std::free(fnames_);
    std::free(lnames_);
  }
  // The name index is freed whatever owns_ says: Fname2Pelk allocates it here even for a table
  // that belongs to the caller. Dropping it also makes the next lookup build one for the new
  // table.
  std::free(nameIndex_);
  table_ = nullptr;
  nameIndex_ = nullptr;
  extra_ = nullptr;
  fnames_ = lnames_ = nullptr;
  numFids_ = posFids_ = 0;
  fnameBytes_ = longBytes_ = 0;
  owns_ = 0;
}

// Replaces what was loaded, unlike the read and unpack paths, which refuse with 13. The table is
// used in place and not freed here, because owns_ stays 0, so it must outlive its use. Fname2Pelk
// and Print read entries 0 to numFids inclusive, so it needs numFids + 1 entries. A null table
// leaves the dictionary empty.
MoxMsg_error PelkDictImpl::SetPelkDictionaryThr(MoxMsg_pelk* table, uint16_t numFids,
                                                uint16_t posFids) {
  MoxMsg_DeletePelkDictionary();
  table_ = table;
  numFids_ = table ? numFids : 0;
  posFids_ = table ? posFids : 0;
  return Code(0);
}

// --- lookups

MoxMsg_pelk* PelkDictImpl::Fid2Pelk(int32_t f) {
  uint32_t p;
  if (!table_ || !PositionOf(f, p)) return nullptr;
  MoxMsg_pelk* e = &table_[p];
  // A position without an acronym is a gap in the fid range, not a field. The pointer leads into
  // the table itself and is good until the dictionary is replaced or deleted.
  return e->acronym ? e : nullptr;
}

MoxMsg_mextra* PelkDictImpl::Fid2Mextra(int32_t f) {
  uint32_t p;
  // extra_ is filled by the field file or by the second message layout. After the first layout or
  // a caller's table it is null, so the lookup finds nothing for any fid.
  if (!extra_ || !PositionOf(f, p)) return nullptr;
  MoxMsg_mextra* x = &extra_[p];
  return x->longName ? x : nullptr;
}

// The inverse of Fid2Pelk. 0 can stand for "not an entry of this table" because the field file
// refuses fid 0.
int32_t PelkDictImpl::Pelk2Fid(const MoxMsg_pelk* e) const {
  if (!table_ || !e || e < table_ || e > table_ + numFids_) return 0;
  return PositionFid(static_cast<uint32_t>(e - table_));
}

int PelkDictImpl::PelkDictNameCmp(const void* a, const void* b) {
  const MoxMsg_pelk* x = *static_cast<MoxMsg_pelk* const*>(a);
  const MoxMsg_pelk* y = *static_cast<MoxMsg_pelk* const*>(b);
  // The sort works on pointers to entries, hence the double indirection above. Entries without an
  // acronym sort before all names, which is what the binary search in Fname2Pelk assumes when it
  // treats them as smaller than the wanted name.
  if (!x->acronym || !y->acronym) return (x->acronym ? 1 : 0) - (y->acronym ? 1 : 0);
  return std::strcmp(x->acronym, y->acronym);
}

// Finds an acronym by binary search, with case significant. The sorted index is built on the first
// lookup and then kept until MoxMsg_DeletePelkDictionary; if it cannot be allocated the result is
// null, just as for an unknown name, and the next call tries again.
MoxMsg_pelk* PelkDictImpl::Fname2Pelk(const char* name) {
  if (!table_ || !name) return nullptr;
  const uint32_t n = uint32_t(numFids_) + 1;
  if (!nameIndex_) {
    MoxMsg_pelk** index = static_cast<MoxMsg_pelk**>(Zeroed(n, sizeof(MoxMsg_pelk*)));
    if (!index) return nullptr;
    for (uint32_t i = 0; i < n; ++i) index[i] = &table_[i];
    std::qsort(index, n, sizeof(MoxMsg_pelk*), PelkDictNameCmp);
    nameIndex_ = index;
  }
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const char* a = nameIndex_[mid]->acronym;
    // An empty entry counts as smaller, so the search moves right past the block of entries
    // without acronyms at the front of the index.
    const int c = a ? std::strcmp(a, name) : -1;
    if (c == 0) return nameIndex_[mid];
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

char* PelkDictImpl::EnumIndex2Value(const MoxMsg_pelk* e, int32_t index) const {
  // Type 0 means the field has no enumeration; real types count from 1 up to numEnums_ - 1.
  if (!e || e->enumType == 0 || e->enumType >= numEnums_ || !enums_ || !enumVals_)
    return nullptr;
  const MoxMsg_pelk_enum& t = enums_[e->enumType];
  // Taken in 64 bits so that an index below the lowest one gives a negative offset instead of
  // wrapping. With lowest 5 and firstSlot 10, index 7 has offset 2 and lies in slot 12, while
  // index 4 is refused. A slot inside the range that had no value line holds null.
  const int64_t o = int64_t(index) - int64_t(t.lowest);
  if (o < 0 || o >= int64_t(t.slotCount)) return nullptr;
  const uint64_t slot = uint64_t(t.firstSlot) + uint64_t(o);
  if (slot >= valsRoom_) return nullptr;
  return enumVals_[slot];
}

int32_t PelkDictImpl::EnumValue2Index(const MoxMsg_pelk* e, const char* text,
                                      uint32_t length) const {
  if (!e || !text || e->enumType == 0 || e->enumType >= numEnums_ || !enums_ || !enumMap_)
    return -1;
  // A length of 0 means the text is NUL-terminated and is measured here, so an empty text cannot
  // be asked for with its length.
  if (length == 0) length = static_cast<uint32_t>(std::strlen(text));
  const MoxMsg_pelk_enum& t = enums_[e->enumType];
  const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
  uint32_t lo = 0, hi = t.sortedCount;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    // enumMap_ holds offsets from the type's first slot in the order of their texts. If offsets 0
    // and 1 hold "USD" and "EUR" and lowest is 5, the map begins 1, 0; searching "EUR" finds
    // offset 1 and returns 6.
    const uint32_t off = enumMap_[t.firstSlot + mid];
    if (off >= t.slotCount || enumVals_[t.firstSlot + off] == nullptr) return -1;
    const unsigned char* cand =
        reinterpret_cast<const unsigned char*>(enumVals_[t.firstSlot + off]);
    const int c = CompareText(u, length, cand);
    if (c == 0) return static_cast<int32_t>(off + t.lowest);
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return -1;
}

// Derives the text-to-index order used by EnumValue2Index, so it must run after the slots of all
// types are filled. Each type's part of the map starts at its own firstSlot and takes no more
// places than it has slots, which is why types must not share slots.
void PelkDictImpl::BuildEnumMap() {
  if (!enums_ || !enumVals_ || !enumMap_) return;
  std::vector<uint32_t> offs;
  for (uint32_t t = 1; t < numEnums_; ++t) {
    MoxMsg_pelk_enum& e = enums_[t];
    e.sortedCount = 0;
    offs.clear();
    for (uint32_t o = 0; o < e.slotCount; ++o)
      if (enumVals_[e.firstSlot + o]) offs.push_back(o);
    char** vals = enumVals_ + e.firstSlot;
    auto less = [vals](uint32_t a, uint32_t b) {
      const int c = std::strcmp(vals[a], vals[b]);
      // The tie on the offset puts the lowest index first among equal texts, so the duplicate
      // check below keeps that one and the result does not depend on how std::sort treats equals.
      return c != 0 ? c < 0 : a < b;
    };
    std::sort(offs.begin(), offs.end(), less);
    for (size_t i = 0; i < offs.size(); ++i) {
      // Equal texts: the lowest index (sorted first) is kept.
      if (e.sortedCount && std::strcmp(vals[enumMap_[e.firstSlot + e.sortedCount - 1]],
                                       vals[offs[i]]) == 0)
        continue;
      enumMap_[e.firstSlot + e.sortedCount++] = offs[i];
    }
  }
}

// ---------------------------------------------------------------------------
// The field and enumeration files

char* PelkDictImpl::MoxMsg_ParseTok(char* text, char*& token) {
  // Cuts the line in place: the token's end is overwritten with a NUL and the position after it is
  // returned for the next call. From BID "BID PRICE" 22 three calls give BID, then BID PRICE
  // without the quotes, then 22. At the end of the line the token stays null, whereas a pair of
  // quotes with nothing inside gives an empty, non-null token.
  token = nullptr;
  if (!text) return nullptr;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == 0 || *text == '\r' || *text == '\n') return text;
  char* end;
  if (*text == '"') {
    token = ++text;
    end = text + std::strcspn(text, "\"\r\n");
  } else {
    token = text;
    end = text + std::strcspn(text, " \t\r\n");
  }
  if (*end == 0) return end;
  *end = 0;
  char* rest = end + 1;
  while (*rest == ' ' || *rest == '\t') ++rest;
  return rest;
}

// Looks for a parenthesized number after the length column. A line ending in 2 ( 3 ) gives 3 for a
// size of 2; without a complete pair of parentheses the plain size is returned. The closing one is
// replaced by a NUL only while the number is read, then put back.
uint32_t PelkDictImpl::MoxMsg_GetExpandedSize(uint32_t size, char* rest) {
  if (!rest) return size;
  char* open = std::strchr(rest, '(');
  if (!open) return size;
  char* close = std::strchr(open + 1, ')');
  if (!close) return size;
  *close = 0;
  char* digits = open + 1;
  while (*digits == ' ' || *digits == '\t') ++digits;
  const int64_t v = ReadDec(digits);
  *close = ')';
  return Clamp16(v);
}

// Converts in place, which works because byte i is written from digits 2i and 2i + 1, so no unread
// digit is overwritten: 4142 becomes AB and returns 2. A character that is not a hex digit counts
// as 0. The length is returned because the result may itself contain zero bytes.
uint32_t PelkDictImpl::MoxMsg_ConvertEnumHex(char* text, uint32_t digits) {
  auto nibble = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    return 0;
  };
  const uint32_t n = digits / 2;
  for (uint32_t i = 0; i < n; ++i)
    text[i] = static_cast<char>((nibble(text[2 * i]) << 4) | nibble(text[2 * i + 1]));
  text[n] = 0;
  return n;
}

namespace {

struct FieldType {
  const char* name;
  MoxMsg_type type;
  uint16_t format;
  MoxMsg_pelk_field isInteger;
};
// The type names of the field file, matched without regard to case. INTEGER is handled in
// ParseFieldLine instead, since its type and size depend on the length column.
const FieldType kFieldTypes[] = {
    {"PRICE", MOXMSG_REAL, MOXMSG_PELK_PLAIN, MOXMSG_PELK_NOT_INTEGER},
    {"ALPHANUMERIC", MOXMSG_STRING, MOXMSG_PELK_PLAIN, MOXMSG_PELK_NOT_INTEGER},
    {"ENUMERATED", MOXMSG_STRING, MOXMSG_PELK_ENUMERATED, MOXMSG_PELK_NOT_INTEGER},
    {"DATE", MOXMSG_STRING, MOXMSG_PELK_DATE, MOXMSG_PELK_NOT_INTEGER},
    {"TIME", MOXMSG_STRING, MOXMSG_PELK_TIME, MOXMSG_PELK_NOT_INTEGER},
    {"TIME_SECONDS", MOXMSG_STRING, MOXMSG_PELK_TIME_SECONDS, MOXMSG_PELK_NOT_INTEGER},
    {"BINARY", MOXMSG_OPAQUE, MOXMSG_PELK_PLAIN, MOXMSG_PELK_NOT_INTEGER},
};

// One accepted line of the field file.
struct FieldLine {
  // The text pointers lead into the caller's line buffer, so they hold only until the next line is
  // read; what must last is copied in pass 1.
  char* acronym;
  char* longName;
  int32_t fid;
  char* ripple;
  MoxMsg_type type;
  uint16_t size;
  uint16_t format;
  uint16_t stringSize;
  uint16_t expandedSize;
  MoxMsg_pelk_field isInteger;
};

// Parses a field-file line. 1: accepted; 0: ignored; -1: an error (reported).
int ParseFieldLine(char* line, const char* path, uint32_t lineNo, uint32_t pass, bool int64,
                   FieldLine& out) {
  // The columns in order: acronym, long name, fid, ripple acronym, type name, length. Fewer than
  // six is an error that makes the whole read fail, whereas an unknown type or a bad fid only
  // drops its line.
  char* tok[6];
  char* rest = line;
  for (char*& t : tok) {
    rest = PelkDictImpl::MoxMsg_ParseTok(rest, t);
    if (!t) {
      MoxOutput.Err("Errors parsing appendix_a file:\n  Filename=%s, Line=%d\n", path,
                    static_cast<int>(lineNo));
      return -1;
    }
  }
  const int64_t length = ReadDec(tok[5]);
  out.stringSize = Clamp16(length);
  out.expandedSize = static_cast<uint16_t>(PelkDictImpl::MoxMsg_GetExpandedSize(out.stringSize, rest));
  if (strcasecmp(tok[4], "NONE") == 0) return 0;
  if (strcasecmp(tok[4], "INTEGER") == 0) {
    // Nine digits fit a 4-byte integer (999999999 is below 2147483647); ten may not. Longer or
    // negative lengths take 8 bytes, as INT when int64 reading is on and as REAL otherwise. The
    // unclamped length is tested here.
    const bool small = length >= 0 && length <= 9;
    out.type = small ? MOXMSG_INT : (int64 ? MOXMSG_INT : MOXMSG_REAL);
    out.size = small ? 4 : 8;
    out.format = MOXMSG_PELK_PLAIN;
    // Stays set even when the value is carried as REAL, so that UnPackExtra can later turn the
    // field back into an INT.
    out.isInteger = MOXMSG_PELK_INTEGER;
  } else {
    const FieldType* ft = nullptr;
    for (const FieldType& t : kFieldTypes)
      if (strcasecmp(tok[4], t.name) == 0) ft = &t;
    if (!ft) {
      // The file is read three times; reporting in the first pass only prints each message once.
      if (pass == 0)
        MoxOutput.Err("Unkown FID type=%s. Ignored:\n  Filename=%s, Line=%d\n", tok[4], path,
                      static_cast<int>(lineNo));
      return 0;
    }
    out.type = ft->type;
    out.size = ft->type == MOXMSG_REAL ? 8 : out.stringSize;
    out.format = ft->format;
    out.isInteger = ft->isInteger;
  }
  bool whole = false;
  const int64_t fid = ReadDec(tok[2], &whole);
  // The symmetric range keeps the table count within 16 bits and lets a fid be stored in the int16
  // ripple. Requiring the whole token to be a number keeps text such as 12x from passing as fid
  // 12.
  if (!whole || fid < -32767 || fid > 32767) {
    if (pass == 0)
      MoxOutput.Err("Invalid FID, %s not in the range of [%d,%d]. Ignored:\n  Filename=%s, Line=%d\n",
                    tok[2], -32767, 32767, path, static_cast<int>(lineNo));
    return 0;
  }
  if (fid == 0) {
    if (pass == 0)
      MoxOutput.Err("Invalid FID, FID 0 is never used. Ignored:\n  Filename=%s, Line=%d\n", path,
                    static_cast<int>(lineNo));
    return 0;
  }
  out.acronym = tok[0];
  out.longName = tok[1];
  out.fid = static_cast<int32_t>(fid);
  out.ripple = tok[3];
  return 1;
}

}  // namespace

// Reads the whole file once per pass, and the passes must run as 0, 1, 2. Pass 0 counts names and
// finds the fid range, then allocates; pass 1 fills the entries; pass 2 resolves ripple acronyms,
// which may name fields defined further down. Returns the number of errors, 0 for success.
uint32_t PelkDictImpl::MoxMsg_ReadAppendixA(const char* path, FILE* file, uint32_t pass) {
  std::rewind(file);
  char line[kLineMax];
  uint32_t lineNo = 0, errors = 0;
  uint64_t fnTotal = 0, lnTotal = 0;
  int32_t maxPos = 0, maxNeg = 0;
  bool any = false;
  uint32_t fnUsed = 0, lnUsed = 0;
  while (ReadLine(file, line, lineNo)) {
    if (line[0] == ' ' || line[0] == '!' || line[0] == '\n') continue;
    FieldLine f;
    const int r = ParseFieldLine(line, path, lineNo, pass, readInt64_ != 0, f);
    if (r < 0) ++errors;
    if (r <= 0) continue;
    const uint32_t fnLen = static_cast<uint32_t>(std::strlen(f.acronym)) + 1;
    const uint32_t lnLen = static_cast<uint32_t>(std::strlen(f.longName)) + 1;
    if (pass == 0) {
      any = true;
      fnTotal += fnLen;
      lnTotal += lnLen;
      // Both extremes start at 0, so the range always includes position 0 for the unused fid 0,
      // even if the file has only negative or only positive fids.
      maxPos = std::max(maxPos, f.fid);
      maxNeg = std::min(maxNeg, f.fid);
      continue;
    }
    // Pass 0 made no table when it accepted no line; the later passes then have nothing to fill
    // and the read ends with an empty dictionary.
    if (!table_) continue;
    uint32_t p;
    // The file may have changed since it was counted: what no longer fits
    // the tables and blocks is an error of the file.
    if (!PositionOf(f.fid, p) || p == 0 || p >= numFids_ ||
        (pass == 1 && (uint64_t(fnUsed) + fnLen > fnameBytes_ ||
                       uint64_t(lnUsed) + lnLen > longBytes_))) {
      MoxOutput.Err("Errors parsing appendix_a file:\n  Filename=%s, Line=%d\n", path,
                    static_cast<int>(lineNo));
      ++errors;
      continue;
    }
    if (pass == 1) {
      // A fid listed twice keeps the acronym, type and sizes of the later line. Both names take
      // room in the blocks, as pass 0 counted both.
      MoxMsg_pelk& e = table_[p];
      std::memcpy(fnames_ + fnUsed, f.acronym, fnLen);
      e.acronym = fnames_ + fnUsed;
      fnUsed += fnLen;
      e.ripple = 0;
      e.enumType = 0;
      e.size = f.size;
      e.format = f.format;
      e.type = static_cast<uint8_t>(f.type);
      e.nameLength = static_cast<uint8_t>(fnLen);
      MoxMsg_mextra& x = extra_[p];
      std::memcpy(lnames_ + lnUsed, f.longName, lnLen);
      x.longName = lnames_ + lnUsed;
      lnUsed += lnLen;
      x.stringSize = f.stringSize;
      x.expandedSize = f.expandedSize;
      x.isInteger = f.isInteger;
      continue;
    }
    if (strcasecmp(f.ripple, "NULL") == 0) continue;
    // 0 serves as "not found" because fid 0 is never a field. The match ignores case and takes the
    // first position that fits, and an unknown ripple is reported without failing the read.
    int32_t found = 0;
    for (uint32_t q = 1; q < numFids_; ++q) {
      if (table_[q].acronym && strcasecmp(table_[q].acronym, f.ripple) == 0) {
        found = PositionFid(q);
        break;
      }
    }
    if (found)
      table_[p].ripple = static_cast<int16_t>(found);
    else
      MoxOutput.Err("Ripple %s not found. Ignored:\n  Filename=%s, Line=%d\n", f.ripple, path,
                    static_cast<int>(lineNo));
  }
  if (pass != 0 || errors || !any) return errors;
  // Fids from -3 to 10 give 10 + 3 + 1 = 14 positions. The largest range, -32767 to 32767, gives
  // 65535, which still fits the 16-bit count.
  const uint32_t n = uint32_t(maxPos) + uint32_t(-maxNeg) + 1;
  posFids_ = static_cast<uint16_t>(maxPos);
  numFids_ = static_cast<uint16_t>(n);
  // One entry more than numFids_, left zero: Fname2Pelk, Print and the cleanup of enumType in
  // ReadPelkDictionaryThr all go up to index numFids_ itself.
  table_ = static_cast<MoxMsg_pelk*>(Zeroed(uint64_t(n) + 1, sizeof(MoxMsg_pelk)));
  extra_ = static_cast<MoxMsg_mextra*>(Zeroed(uint64_t(n) + 1, sizeof(MoxMsg_mextra)));
  fnameBytes_ = static_cast<uint32_t>(fnTotal + 1);
  longBytes_ = static_cast<uint32_t>(lnTotal + 1);
  fnames_ = static_cast<char*>(Zeroed(fnameBytes_, 1));
  lnames_ = static_cast<char*>(Zeroed(longBytes_, 1));
  // Set before the allocations are checked, so that the delete below frees those that succeeded.
  owns_ = 1;
  if (!table_ || !extra_ || !fnames_ || !lnames_) {
    MoxOutput.Err("Errors parsing appendix_a file:\n  Filename=%s, Line=%d\n", path,
                  static_cast<int>(lineNo));
    MoxMsg_DeletePelkDictionary();
    return 1;
  }
  return 0;
}

namespace {

// The state of one pass over the enumeration file.
struct EnumPass {
  // These point into table_, so the fields must have been read before the enumeration file.
  std::vector<MoxMsg_pelk*> fields;  // of the current group
  bool sawValue = false;             // the group has had a value line
  bool accepted = false;             // ... and an accepted value
  uint32_t type = 0;                 // type index of the group
  uint32_t lowest = 0, highest = 0;
  // The span from lowest to highest, not the number of value lines: indexes 3, 5 and 9 take 7
  // slots, of which 4 stay null.
  uint32_t slotCount = 0;
  uint32_t slotTotal = 0;            // slots of the closed groups
};

}  // namespace

// A group is one or more field lines followed by indented value lines, and its fields share one
// type. Pass 0 counts and allocates, pass 1 sets the fields' types, the first slots and the lowest
// indexes, and pass 2 stores the texts. Pass 2 has to wait because a value's slot depends on the
// lowest index, which is known only when the whole group has been seen.
uint32_t PelkDictImpl::MoxMsg_ReadEnumTypes(const char* path, FILE* file, uint32_t pass) {
  std::rewind(file);
  char line[kLineMax];
  uint32_t lineNo = 0, errors = 0;
  // Counted afresh in each pass, so that types, slots and text positions come out the same as in
  // pass 0. The count starts at 1 because type 0 means no enumeration.
  numEnums_ = 1;
  numEnumVals_ = 0;
  numEnumText_ = 0;
  EnumPass g;
  auto err = [&](const char* text) {
    MoxOutput.Err(text, path, static_cast<int>(lineNo));
    ++errors;
  };
  while (ReadLine(file, line, lineNo)) {
    if (line[0] == '!' || line[0] == '\n') continue;
    char* acr;
    char* second;
    char* rest = MoxMsg_ParseTok(line, acr);
    MoxMsg_ParseTok(rest, second);
    if (line[0] != ' ' && line[0] != '\t') {
      // Field lines that follow each other collect in the same group; only one that comes after
      // values starts a new group. The last group is never closed, which is why numEnumVals_ is
      // computed as the closed total plus the current count.
      if (g.sawValue) {  // a field line after value lines closes the group
        if (g.accepted) g.slotTotal += g.slotCount;
        g.fields.clear();
        g.sawValue = g.accepted = false;
        g.lowest = g.highest = g.slotCount = 0;
      }
      if (!acr || !second) {
        err("Errors parsing enumtype_def file:\n  Filename=%s, Line=%d\n");
        continue;
      }
      const int64_t fid64 = ReadDec(second);
      // Clamped rather than cast, so that a huge number cannot wrap round to a fid that exists.
      const int32_t fid = static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, fid64)));
      MoxMsg_pelk* e = Fid2Pelk(fid);
      if (!e) {
        MoxOutput.Err("No FID=%d/%s defined for enums\n  Filename=%s, Line=%d\n", fid, acr, path,
                      static_cast<int>(lineNo));
        ++errors;
      } else if (strcasecmp(acr, e->acronym) != 0) {
        MoxOutput.Err("FID=%d/%s does not match name %s\n  Filename=%s, Line=%d\n", fid, acr,
                      e->acronym, path, static_cast<int>(lineNo));
        ++errors;
      } else if (g.fields.size() >= MoxPelkDict::kMaxGroupFields) {
        MoxOutput.Err("More than %u FIDs share one enum type:\n  Filename=%s, Line=%d\n",
                      MoxPelkDict::kMaxGroupFields, path, static_cast<int>(lineNo));
        ++errors;
      } else {
        g.fields.push_back(e);
      }
      continue;
    }
    // A value line.
    if (g.fields.empty()) {
      err("No FID(s) specified for enum data\n  Filename=%s, Line=%d\n");
      continue;
    }
    if (!g.sawValue) {
      g.sawValue = true;
      // The type's number is fixed at the first value line, but numEnums_ moves on only when a
      // value is accepted; until then the number is not used up.
      g.type = numEnums_;
      if (pass == 1)
        for (MoxMsg_pelk* e : g.fields) e->enumType = static_cast<uint16_t>(std::min<uint32_t>(numEnums_, 0xFFFF));
    }
    if (!acr || !second) {
      err("Errors parsing enumtype_def file:\n  Filename=%s, Line=%d\n");
      continue;
    }
    const int64_t index = ReadDec(acr);
    if (index < 0) {
      MoxOutput.Err("Enum index(%s) not positive integer:\n  Filename=%s, Line=%d\n", acr, path,
                    static_cast<int>(lineNo));
      ++errors;
      continue;
    }
    // The first accepted value sets both ends of the range and later ones widen it, so the value
    // lines may come in any order.
    const uint64_t lo = g.accepted ? std::min<uint64_t>(g.lowest, uint64_t(index)) : uint64_t(index);
    const uint64_t hi = g.accepted ? std::max<uint64_t>(g.highest, uint64_t(index)) : uint64_t(index);
    const uint64_t slots = hi - lo + 1;
    // Slots cover the full span, so two distant indexes alone could ask for a huge table; the
    // limit applies to this group and to all groups together. The last test keeps the type index
    // below 0xFFFF, as it is stored in 16 bits.
    if (index > UINT32_MAX || slots > MoxPelkDict::kMaxEnumSlots ||
        uint64_t(g.slotTotal) + slots > MoxPelkDict::kMaxEnumSlots ||
        (!g.accepted && numEnums_ == 0xFFFF)) {
      MoxOutput.Err("Enum index(%s) out of range:\n  Filename=%s, Line=%d\n", acr, path,
                    static_cast<int>(lineNo));
      ++errors;
      continue;
    }
    g.lowest = static_cast<uint32_t>(lo);
    g.highest = static_cast<uint32_t>(hi);
    if (!g.accepted) {
      g.accepted = true;
      ++numEnums_;
      if (pass == 1) {
        // The tables were sized by pass 0. If the file has grown since, the extra type is an error
        // and not a write past the end.
        if (g.type >= enumsRoom_) {
          err("Errors parsing enumtype_def file:\n  Filename=%s, Line=%d\n");
          continue;
        }
        // At a group's first value numEnumVals_ still holds the total of the groups before it, so
        // this group's slots begin right after theirs: after groups of 3 and 7 slots the next one
        // starts at 10.
        enums_[g.type].firstSlot = numEnumVals_;
      }
    }
    g.slotCount = static_cast<uint32_t>(slots);
    // Rewritten at each value line, so it reaches the group's true lowest index by the end of pass
    // 1.
    if (pass == 1 && g.type < enumsRoom_) enums_[g.type].lowest = g.lowest;
    // Hexadecimal display text.
    uint32_t len = static_cast<uint32_t>(std::strlen(second));
    // Text such as #4142# is six characters: the marks are dropped, the four digits become the two
    // bytes AB, and second moves past the first mark. An odd length cannot hold whole bytes and
    // leaves the text as written.
    if (len > 2 && len % 2 == 0 && second[0] == '#' && second[len - 1] == '#') {
      len = MoxMsg_ConvertEnumHex(second + 1, len - 2);
      second = second + 1;
    }
    if (pass == 2) {
      // With firstSlot 4 and lowest 3, index 5 goes to slot 4 + 5 - 3 = 6. An index below lowest
      // would wrap this sum, so it is tested before the slot is used; the remaining tests catch a
      // file that changed since pass 0.
      const MoxMsg_pelk_enum* t = g.type < enumsRoom_ ? &enums_[g.type] : nullptr;
      const uint64_t slot =
          t ? uint64_t(t->firstSlot) + uint64_t(index) - uint64_t(t->lowest) : UINT64_MAX;
      if (!t || uint64_t(index) < t->lowest || slot >= valsRoom_ ||
          uint64_t(numEnumText_) + len + 1 > textRoom_) {
        err("Errors parsing enumtype_def file:\n  Filename=%s, Line=%d\n");
        continue;
      }
      std::memcpy(enumText_ + numEnumText_, second, len);
      enumText_[numEnumText_ + len] = 0;
      // An index given twice ends up with its later text; the earlier one stays in the block
      // unused, as both were counted.
      enumVals_[slot] = enumText_ + numEnumText_;
      enums_[g.type].slotCount = g.slotCount;
    }
    numEnumVals_ = g.slotTotal + g.slotCount;
    // The running length is also the write position of the next text in pass 2, so it advances
    // only after the copy.
    numEnumText_ += len + 1;
  }
  if (errors || pass != 0) return errors;
  // Without an accepted value there are no tables to make; numEnums_ stays 1, which leaves no
  // valid type index.
  if (numEnums_ <= 1) return 0;
  enums_ = static_cast<MoxMsg_pelk_enum*>(Zeroed(uint64_t(numEnums_) + 1, sizeof(MoxMsg_pelk_enum)));
  enumVals_ = static_cast<char**>(Zeroed(uint64_t(numEnumVals_) + 1, sizeof(char*)));
  enumMap_ = static_cast<uint32_t*>(Zeroed(uint64_t(numEnumVals_) + 1, sizeof(uint32_t)));
  enumText_ = static_cast<char*>(Zeroed(uint64_t(numEnumText_) + 1, 1));
  // The rooms record the allocated sizes, because the counts start again in passes 1 and 2 and
  // cannot serve as bounds there.
  enumsRoom_ = numEnums_ + 1;
  valsRoom_ = numEnumVals_ + 1;
  textRoom_ = numEnumText_ + 1;
  if (!enums_ || !enumVals_ || !enumMap_ || !enumText_) return 1;
  return 0;
}

MoxMsg_error PelkDictImpl::ReadPelkDictionaryThr(const char* fieldFile, const char* enumFile) {
  // A dictionary that holds fields is not overwritten; setting a null table empties it first.
  if (numFids_) return Code(13);
  if (!HasText(fieldFile)) return Code(1);
  FILE* f = zokFopen(fieldFile, "r");
  if (!f) {
    MoxOutput.Err("Unable to open file \"%s\" for read\n", fieldFile);
    return Code(7);
  }
  MoxMsg_DeletePelkDictionary();
  for (uint32_t pass = 0; pass < 3; ++pass) {
    if (MoxMsg_ReadAppendixA(fieldFile, f, pass)) {
      std::fclose(f);
      MoxMsg_DeletePelkDictionary();
      return Code(7);
    }
  }
  std::fclose(f);
  if (!HasText(enumFile)) return Code(0);
  FILE* e = zokFopen(enumFile, "r");
  if (!e) {
    MoxOutput.Err("Unable to open file \"%s\" for read\n", enumFile);
    // The fields read so far stay usable although 7 is returned, as they also do when the
    // enumeration file has errors. An error in the field file, by contrast, leaves the dictionary
    // empty.
    return Code(7);
  }
  for (uint32_t pass = 0; pass < 3; ++pass) {
    if (MoxMsg_ReadEnumTypes(enumFile, e, pass)) {
      std::fclose(e);
      // The fields stay; the enumerations go, counts with their tables.
      for (uint32_t p = 0; table_ && p <= numFids_; ++p) table_[p].enumType = 0;
      DropEnums();
      return Code(7);
    }
  }
  // Runs once after pass 2, when the texts and slot counts it sorts by are in place.
  BuildEnumMap();
  std::fclose(e);
  return Code(0);
}

// ---------------------------------------------------------------------------
// Dictionary messages

namespace {

// Keeps the first failing code of a sequence of appends.
struct FirstFailure {
  int32_t code = 0;
  void operator()(const MoxErr& e) {
    // Later appends still run after a failure; the caller learns the first code at the end and
    // should not use the message then.
    if (code == 0 && e.code != 0) code = e.code;
  }
};

// An array field of count elements of width bytes; its host elements.
const void* ArrayOf(MoxField& f, uint32_t width, uint32_t minCount, uint32_t maxCount) {
  // The width test lets callers cast the result to uint16_t or uint32_t elements, and minCount
  // tells how many they may read without a further check.
  if (f.Type() != MOXMSG_ARRAY || f.EntrySize() != width) return nullptr;
  const uint32_t n = f.NumEntries();
  if (n < minCount || n > maxCount) return nullptr;
  return f.Value();
}

// The name of a field read from a message, as far as it is terminated.
uint32_t NameBytes(const MoxField& f) {
  const char* n = f.Name();
  if (!n || f.NameLength() == 0) return 0;
  // The result excludes the NUL that NameLength counts: BID has name length 4 and gives 3.
  return static_cast<uint32_t>(strnlen(n, f.NameLength()));
}

bool GetU32(MoxMsg* msg, const char* name, uint32_t& v) {
  // Cleared first, so that a missing field reads as 0. UnPackPelkDictionaryThr relies on this for
  // the enumeration counts, which a dictionary without enumerations does not send.
  v = 0;
  return msg->Get(name, v).code == 0;
}

}  // namespace

// Writes the first layout: the counts, then one record per field in FIDS and, if there are
// enumerations, their types, texts and offsets. The message is emptied first, so earlier content
// is lost.
MoxMsg_error PelkDictImpl::Pack(MoxMsg* msg) {
  if (!msg || !table_) return Code(1);
  msg->ReUse();
  FirstFailure fail;
  // A caller's table has no name block: announce room for its acronyms.
  uint64_t names = 1;
  for (uint32_t p = 1; p < numFids_; ++p)
    if (table_[p].acronym) names += std::strlen(table_[p].acronym) + 1;
  // The receiver sizes its name block by this number and refuses names that do not fit. For BID
  // and ASK alone the count is 1 + 4 + 4 = 9, NULs included.
  const uint32_t fnameBytes =
      static_cast<uint32_t>(std::max<uint64_t>(fnameBytes_, std::min<uint64_t>(names, UINT32_MAX)));
  fail(msg->Append("FNAME_BYTES", fnameBytes));
  fail(msg->Append("NUM_FIDS", static_cast<unsigned short>(numFids_)));
  fail(msg->Append("POS_FIDS", static_cast<unsigned short>(posFids_)));
  MoxMsg empty;
  fail(msg->Append("FIDS", &empty));
  // An empty message is appended and then activated so that the records that follow go inside it;
  // activating a null name leads back to the top level.
  fail(msg->Activate("FIDS"));
  for (uint32_t p = 1; p < numFids_; ++p) {
    const MoxMsg_pelk& e = table_[p];
    if (!e.acronym) continue;
    uint8_t type = e.type;
    // Unless int64 packing is on, an 8-byte integer is announced as REAL. Only the message is
    // affected; the table keeps its type.
    if (type == MOXMSG_INT && e.size == 8 && !packInt64_) type = MOXMSG_REAL;
    // UnPackFids reads these seven numbers by place, so their order is part of the format. A
    // negative ripple travels as its bit pattern: -5 is sent as 65531 and cast back to -5.
    const uint16_t a[7] = {static_cast<uint16_t>(p), static_cast<uint16_t>(e.ripple), e.enumType,
                           e.size, e.format, type,
                           static_cast<uint16_t>(std::strlen(e.acronym) + 1)};
    fail(msg->Append(e.acronym, a, 7, MOXMSG_UINT, 2));
  }
  fail(msg->Activate(static_cast<const char*>(nullptr)));
  if (numEnums_ != 0) {
    fail(msg->Append("NUM_ENUMS", numEnums_));
    fail(msg->Append("NUM_ENUM_VALS", numEnumVals_));
    fail(msg->Append("NUM_ENUM_TEXT", numEnumText_));
    // Gives the append a valid address when there is no text block, as after an enumeration file
    // without values.
    static const char kNone = 0;
    fail(msg->Append("ENUMS_TEXT", MOXMSG_OPAQUE, numEnumText_, enumText_ ? enumText_ : &kNone));
    fail(msg->Append("ENUMS", &empty));
    fail(msg->Activate("ENUMS"));
    for (uint32_t t = 1; t < numEnums_ && enums_; ++t) {
      // The sorted order is not sent; the receiver rebuilds it with BuildEnumMap. As the records
      // have no name, their order alone gives the type index, so none may be skipped.
      const uint32_t a[3] = {enums_[t].firstSlot, enums_[t].lowest, enums_[t].slotCount};
      // Type records carry no name (name length byte 0).
      fail(msg->Append(static_cast<const char*>(nullptr), a, 3, MOXMSG_UINT, 4));
    }
    fail(msg->Activate(static_cast<const char*>(nullptr)));
    // One element more than needed, so that an empty array has a place.
    std::vector<int32_t> offsets(uint64_t(numEnumVals_) + 1, -1);
    // Pointers mean nothing to a receiver, so each becomes its offset in ENUMS_TEXT; -1 marks a
    // slot without a value.
    for (uint32_t k = 0; k < numEnumVals_ && enumVals_; ++k)
      if (enumVals_[k]) offsets[k] = static_cast<int32_t>(enumVals_[k] - enumText_);
    fail(msg->Append("ENUMS_VALS", offsets.data(), numEnumVals_, MOXMSG_INT, 4));
  }
  return Code(fail.code);
}

// Writes the first layout and adds the long names and display sizes to the same message. Since
// fields are fetched by name, the first layout's reader takes this message too, and
// UnPackPelkDictionary2Thr uses it for that part.
MoxMsg_error PelkDictImpl::Pack2(MoxMsg* msg) {
  const MoxMsg_error r = Pack(msg);
  if (r != 0) return r;
  FirstFailure fail;
  fail(msg->Append("LONG_BYTES", longBytes_));
  MoxMsg empty;
  fail(msg->Append("EFIDS", &empty));
  fail(msg->Activate("EFIDS"));
  for (uint32_t p = 1; extra_ && p < numFids_; ++p) {
    const MoxMsg_mextra& x = extra_[p];
    if (!x.longName) continue;
    const uint16_t a[4] = {static_cast<uint16_t>(p), x.stringSize, x.expandedSize,
                           static_cast<uint16_t>(x.isInteger)};
    fail(msg->Append(x.longName, a, 4, MOXMSG_UINT, 2));
  }
  fail(msg->Activate(static_cast<const char*>(nullptr)));
  return Code(fail.code);
}

// The entries of "FIDS": every position, acronym copy, type index and
// count is checked against the tables before it is used.
MoxMsg_error PelkDictImpl::UnPackFids(MoxMsg* msg, uint32_t numFids, uint32_t posFids,
                                      uint32_t fnameBytes) {
  (void)posFids;
  MoxField fids;
  // A message without FIDS is accepted and leaves every position empty.
  if (msg->Get("FIDS", fids).code != 0) return Code(0);
  MoxMsg* sub = fids.Message();
  if (!sub) return Code(1);
  uint32_t used = 0;
  MoxField f;
  for (MoxErr r = f.First(sub); r.code == 0; r = f.Next()) {
    const uint16_t* a = static_cast<const uint16_t*>(ArrayOf(f, 2, 7, 7));
    if (!a) return Code(1);
    const uint32_t p = a[0];
    const uint32_t len = NameBytes(f);
    // The record's own length must agree with the name found, the copy must fit the announced
    // block, and the type must exist. numEnums_ therefore has to be set before this method runs.
    // Any failure makes the caller discard the whole dictionary.
    if (p == 0 || p >= numFids || len == 0 || a[6] != len + 1 ||
        uint64_t(used) + len + 1 > fnameBytes || (a[2] != 0 && a[2] >= numEnums_))
      return Code(1);
    MoxMsg_pelk& e = table_[p];
    std::memcpy(fnames_ + used, f.Name(), len);
    fnames_[used + len] = 0;
    e.acronym = fnames_ + used;
    used += len + 1;
    e.ripple = static_cast<int16_t>(a[1]);
    e.enumType = a[2];
    e.size = a[3];
    e.format = a[4];
    e.type = static_cast<uint8_t>(a[5]);
    e.nameLength = static_cast<uint8_t>(a[6]);
  }
  return Code(0);
}

MoxMsg_error PelkDictImpl::UnPackEnums(MoxMsg* msg) {
  MoxField text;
  if (msg->Get("ENUMS_TEXT", text).code == 0) {
    // The text may be shorter than announced. The block is one byte larger and zeroed, so the last
    // text is terminated even if the sender left out its NUL.
    if (text.Size() > numEnumText_ || (text.Size() && !text.Value())) return Code(1);
    if (text.Size()) std::memcpy(enumText_, text.Value(), text.Size());
  }
  MoxField types;
  uint32_t t = 1;
  if (msg->Get("ENUMS", types).code == 0) {
    MoxMsg* sub = types.Message();
    if (!sub) return Code(1);
    MoxField f;
    for (MoxErr r = f.First(sub); r.code == 0; r = f.Next(), ++t) {
      const uint32_t* a = static_cast<const uint32_t*>(ArrayOf(f, 4, 3, 3));
      // The count is compared with what is left after the first slot, because adding the two could
      // wrap. With 10 slots, first slot 8 may have a count of at most 2.
      if (!a || t >= numEnums_ || a[0] > numEnumVals_ || a[2] > numEnumVals_ - a[0])
        return Code(1);
      enums_[t].firstSlot = a[0];
      enums_[t].lowest = a[1];
      enums_[t].slotCount = a[2];
    }
    // Each type's slots are its own: its sorted offsets are kept in the
    // same places, so types that share slots would read each other's.
    std::vector<uint32_t> order;
    for (uint32_t k = 1; k < t && k < numEnums_; ++k)
      if (enums_[k].slotCount) order.push_back(k);
    std::sort(order.begin(), order.end(),
              [this](uint32_t x, uint32_t y) { return enums_[x].firstSlot < enums_[y].firstSlot; });
    for (size_t k = 1; k < order.size(); ++k) {
      const MoxMsg_pelk_enum& before = enums_[order[k - 1]];
      // After sorting by first slot only neighbours need comparing. A type with slots 0 to 2 may
      // be followed by one that starts at 3 but not at 2. Types without slots were left out, as
      // they occupy nothing.
      if (uint64_t(before.firstSlot) + before.slotCount > enums_[order[k]].firstSlot)
        return Code(1);
    }
  }
  if (numEnumVals_) {
    MoxField vals;
    if (msg->Get("ENUMS_VALS", vals).code != 0) return Code(1);
    const int32_t* v = static_cast<const int32_t*>(ArrayOf(vals, 4, numEnumVals_, UINT32_MAX));
    if (!v) return Code(1);
    for (uint32_t k = 0; k < numEnumVals_; ++k) {
      if (v[k] == -1) continue;
      // An offset equal to the text size is allowed: it leads to the spare zero byte and reads as
      // an empty text.
      if (v[k] < 0 || uint32_t(v[k]) > numEnumText_) return Code(1);
      enumVals_[k] = enumText_ + v[k];
    }
  }
  BuildEnumMap();
  return Code(0);
}

// Checks the counts against the message, allocates into locals, installs the tables and then fills
// them. A message refused before the installation leaves the object as it was; a failure after it
// leaves an empty dictionary.
MoxMsg_error PelkDictImpl::UnPackPelkDictionaryThr(MoxMsg* msg) {
  if (!msg) return Code(1);
  if (numFids_) return Code(13);
  uint32_t numFids, posFids, fnameBytes, numEnums, numEnumVals, numEnumText;
  if (!GetU32(msg, "NUM_FIDS", numFids) || !GetU32(msg, "POS_FIDS", posFids) ||
      !GetU32(msg, "FNAME_BYTES", fnameBytes))
    return Code(1);
  GetU32(msg, "NUM_ENUMS", numEnums);
  GetU32(msg, "NUM_ENUM_VALS", numEnumVals);
  GetU32(msg, "NUM_ENUM_TEXT", numEnumText);
  // What the message can carry bounds every count before anything is
  // allocated.
  const uint64_t carried = msg->UsedSize();
  if (numFids == 0 || numFids > 0xFFFF || posFids >= numFids || fnameBytes > carried)
    return Code(1);
  if (numEnums != 0) {
    MoxField vals, types;
    uint32_t records = 0;
    if (msg->Get("ENUMS", types).code == 0 && types.Message()) {
      MoxField f;
      for (MoxErr r = f.First(types.Message()); r.code == 0; r = f.Next()) ++records;
    }
    const bool haveVals = msg->Get("ENUMS_VALS", vals).code == 0;
    // Each type needs its own record: NUM_ENUMS of 4 calls for at least 3, and UnPackEnums refuses
    // a fourth. Likewise the slots must be covered by elements that are really present, so a large
    // count alone cannot cause a large allocation.
    if (numEnums - 1 > records || numEnumText > carried ||
        (numEnumVals && (!haveVals || !ArrayOf(vals, 4, numEnumVals, UINT32_MAX))))
      return Code(1);
  }
  MoxMsg_pelk* table = static_cast<MoxMsg_pelk*>(Zeroed(uint64_t(numFids) + 1, sizeof(MoxMsg_pelk)));
  char* fnames = static_cast<char*>(Zeroed(uint64_t(fnameBytes) + 1, 1));
  MoxMsg_pelk_enum* enums = nullptr;
  char** vals = nullptr;
  uint32_t* map = nullptr;
  char* text = nullptr;
  bool ok = table && fnames;
  if (ok && numEnums) {
    enums = static_cast<MoxMsg_pelk_enum*>(Zeroed(uint64_t(numEnums) + 1, sizeof(MoxMsg_pelk_enum)));
    vals = static_cast<char**>(Zeroed(uint64_t(numEnumVals) + 1, sizeof(char*)));
    map = static_cast<uint32_t*>(Zeroed(uint64_t(numEnumVals) + 1, sizeof(uint32_t)));
    text = static_cast<char*>(Zeroed(uint64_t(numEnumText) + 1, 1));
    ok = enums && vals && map && text;
  }
  MoxMsg_DeletePelkDictionary();
  table_ = table;
  fnames_ = fnames;
  enums_ = enums;
  enumVals_ = vals;
  enumMap_ = map;
  enumText_ = text;
  // Set before ok is looked at, so that the delete also frees the tables that were allocated when
  // another one failed.
  owns_ = 1;
  if (!ok) {
    MoxMsg_DeletePelkDictionary();
    return Code(6);
  }
  numFids_ = static_cast<uint16_t>(numFids);
  posFids_ = static_cast<uint16_t>(posFids);
  fnameBytes_ = fnameBytes;
  numEnums_ = numEnums;
  numEnumVals_ = numEnums ? numEnumVals : 0;
  numEnumText_ = numEnums ? numEnumText : 0;
  // The rooms match the allocations, each of which has one element to spare.
  enumsRoom_ = numEnums ? numEnums + 1 : 0;
  valsRoom_ = numEnums ? numEnumVals + 1 : 0;
  textRoom_ = numEnums ? numEnumText + 1 : 0;
  MoxMsg_error r = UnPackFids(msg, numFids, posFids, fnameBytes);
  if (r == 0 && numEnums) r = UnPackEnums(msg);
  if (r != 0) MoxMsg_DeletePelkDictionary();
  return r;
}

// Adds the second layout's part to a dictionary that UnPackPelkDictionaryThr has just installed,
// so numFids_ and table_ are set and owns_ is 1. On failure it frees nothing itself; the caller
// deletes everything.
MoxMsg_error PelkDictImpl::UnPackExtra(MoxMsg* msg, uint32_t longBytes) {
  extra_ = static_cast<MoxMsg_mextra*>(Zeroed(uint64_t(numFids_) + 1, sizeof(MoxMsg_mextra)));
  lnames_ = static_cast<char*>(Zeroed(uint64_t(longBytes) + 1, 1));
  if (!extra_ || !lnames_) return Code(6);
  longBytes_ = longBytes;
  MoxField efids;
  if (msg->Get("EFIDS", efids).code != 0) return Code(0);
  MoxMsg* sub = efids.Message();
  if (!sub) return Code(1);
  uint32_t used = 0;
  MoxField f;
  for (MoxErr r = f.First(sub); r.code == 0; r = f.Next()) {
    // Records of three numbers are accepted as well; they lack the integer flag, which is then
    // taken as 0.
    const uint16_t* a = static_cast<const uint16_t*>(ArrayOf(f, 2, 3, 4));
    if (!a) return Code(1);
    const uint32_t p = a[0];
    const uint32_t len = NameBytes(f);
    if (p == 0 || p >= numFids_ || len == 0 || uint64_t(used) + len + 1 > uint64_t(longBytes) + 1)
      return Code(1);
    MoxMsg_mextra& x = extra_[p];
    std::memcpy(lnames_ + used, f.Name(), len);
    lnames_[used + len] = 0;
    x.longName = lnames_ + used;
    used += len + 1;
    x.stringSize = a[1];
    x.expandedSize = a[2];
    x.isInteger = f.NumEntries() == 4 ? a[3] : 0;
    // Undoes the REAL that the packer puts in place of an 8-byte integer, when the setting is 1.
    // Integers sent as INT are unchanged by it.
    if (unpackInt64_ == 1 && x.isInteger == MOXMSG_PELK_INTEGER) table_[p].type = MOXMSG_INT;
  }
  return Code(0);
}

MoxMsg_error PelkDictImpl::UnPackPelkDictionary2Thr(MoxMsg* msg) {
  if (!msg) return Code(1);
  if (numFids_) return Code(13);
  uint32_t numFids, posFids, longBytes;
  // Checked before anything is installed, so a message of the first layout, which has no
  // LONG_BYTES, is refused with 1 and changes nothing.
  if (!GetU32(msg, "NUM_FIDS", numFids) || !GetU32(msg, "POS_FIDS", posFids) ||
      !GetU32(msg, "LONG_BYTES", longBytes) || longBytes > msg->UsedSize())
    return Code(1);
  MoxMsg_error r = UnPackPelkDictionaryThr(msg);
  if (r != 0) return r;
  r = UnPackExtra(msg, longBytes);
  if (r != 0) MoxMsg_DeletePelkDictionary();
  return r;
}

// ---------------------------------------------------------------------------
// Listing

MoxMsg_error PelkDictImpl::Print(FILE* out) {
  if (!out) return Code(1);
  if (!table_) return Code(6);
  auto empty = [&](uint32_t p) { std::fprintf(out, "  [%6d] = <empty>\n", PositionFid(p)); };
  // a is the last position printed, and gaps are shortened by their length. After position 4, a
  // field at 6 is preceded by empty 5, one at 7 by 5 and 6, and one at 9 by 5, an ellipsis and 8.
  // Empty positions after the last field are not shown.
  uint32_t a = 0;
  for (uint32_t i = 1; i <= numFids_; ++i) {
    const MoxMsg_pelk& e = table_[i];
    if (!e.acronym) continue;
    if (i == a + 2) {
      empty(i - 1);
    } else if (i == a + 3) {
      empty(a + 1);
      empty(i - 1);
    } else if (i > a + 3) {
      empty(a + 1);
      std::fputs("    ...\n", out);
      empty(i - 1);
    }
    std::fprintf(out, "  [%6d] = s=%4d, t=%2d, h=%3d, r=%4d, e=%4d, n=%s\n", PositionFid(i),
                 e.size, e.type, e.format, e.ripple, e.enumType, e.acronym);
    if (extra_) {
      const MoxMsg_mextra& x = extra_[i];
      std::fprintf(out, "             str=%4d, exp=%4d, isInt=%4d, long=%s\n", x.stringSize,
                   x.expandedSize, static_cast<int>(x.isInteger), x.longName ? x.longName : "");
    }
    a = i;
  }
  if (numEnums_ > 1 && enums_) {
    std::fprintf(out, "\n\nEnumeration mappings = %d\n", static_cast<int>(numEnums_ - 1));
    for (uint32_t t = 1; t < numEnums_; ++t) {
      const MoxMsg_pelk_enum& r = enums_[t];
      std::fprintf(out, "  [%6d] [vals=%d,zero=%d,num=%d]\n", static_cast<int>(t),
                   static_cast<int>(r.firstSlot), static_cast<int>(r.lowest),
                   static_cast<int>(r.slotCount));
      for (uint32_t p = 1; p < numFids_; ++p)
        if (table_[p].acronym && table_[p].enumType == t)
          std::fprintf(out, "  %5d %s\n", static_cast<int>(p), table_[p].acronym);
      // Holes in the index range are left out; the number shown is the enumeration index, so
      // offset 2 with lowest 5 prints as 7.
      for (uint32_t o = 0; o < r.slotCount && r.firstSlot + o < valsRoom_; ++o)
        if (const char* s = enumVals_[r.firstSlot + o])
          std::fprintf(out, "      %5d \"%s\"\n", static_cast<int>(r.lowest + o), s);
    }
  }
  return Code(0);
}

// ---------------------------------------------------------------------------
// Handle

MoxPelkDict::MoxPelkDict() : body_(new PelkDictImpl) { DictImpl::Reference(body_); }

MoxPelkDict::MoxPelkDict(const MoxPelkDict& other)
    : body_(ShareBody(other.body_, MoxPelkDict_RefLock, MoxPelkDict_RefUnlock)) {}

MoxPelkDict& MoxPelkDict::operator=(const MoxPelkDict& other) {
  AssignBody(body_, other.body_, MoxPelkDict_RefLock, MoxPelkDict_RefUnlock);
  return *this;
}

MoxPelkDict::~MoxPelkDict() { ReleaseBody(body_, MoxPelkDict_RefLock, MoxPelkDict_RefUnlock); }

namespace {
// Runs a writer of the body under the dictionary lock.
template <typename F>
MoxMsg_error Locked(F f) {
  // The methods that replace the tables go through here, so two of them cannot run at the same
  // time. The code is kept in a local so that the unlock comes before the return.
  MoxMsg_PelkLock();
  const MoxMsg_error r = f();
  MoxMsg_PelkUnlock();
  return r;
}
}  // namespace

// The same test by which reading and unpacking decide whether to refuse with 13.
bool MoxPelkDict::IsEmpty() const { return body_->numFids_ == 0; }
MoxMsg_pelk* MoxPelkDict::Fid2Pelk(int32_t fid) { return body_->Fid2Pelk(fid); }
MoxMsg_mextra* MoxPelkDict::Fid2Mextra(int32_t fid) { return body_->Fid2Mextra(fid); }
MoxMsg_pelk* MoxPelkDict::Fname2Pelk(const char* acronym) { return body_->Fname2Pelk(acronym); }
int32_t MoxPelkDict::Pelk2Fid(const MoxMsg_pelk* entry) { return body_->Pelk2Fid(entry); }
char* MoxPelkDict::EnumIndex2Value(const MoxMsg_pelk* entry, int32_t index) {
  return body_->EnumIndex2Value(entry, index);
}
int32_t MoxPelkDict::EnumValue2Index(const MoxMsg_pelk* entry, const char* text, uint32_t length) {
  return body_->EnumValue2Index(entry, text, length);
}
MoxMsg_error MoxPelkDict::GetPelkDictionary(MoxMsg_pelk*& table, uint16_t& numFids,
                                            uint16_t& posFids) {
  // Hands out the body's own table, not a copy, so it ends with the next replacement. The outputs
  // are set even when 9 is returned.
  table = body_->table_;
  numFids = body_->numFids_;
  posFids = body_->posFids_;
  return Code(table ? 0 : 9);
}
MoxMsg_error MoxPelkDict::GetPelkExtra(MoxMsg_mextra*& table, uint16_t& numFids,
                                       uint16_t& posFids) {
  // The table can be missing while the counts are not 0, as after the first message layout, so the
  // result code or the pointer must be checked before using them.
  table = body_->extra_;
  numFids = body_->numFids_;
  posFids = body_->posFids_;
  return Code(table ? 0 : 9);
}
MoxMsg_error MoxPelkDict::SetPelkDictionary(MoxMsg_pelk* table, uint16_t numFids,
                                            uint16_t posFids) {
  return Locked([&] { return body_->SetPelkDictionaryThr(table, numFids, posFids); });
}
MoxMsg_error MoxPelkDict::PackPelkDictionary(MoxMsg* msg) { return body_->Pack(msg); }
MoxMsg_error MoxPelkDict::PackPelkDictionary2(MoxMsg* msg) { return body_->Pack2(msg); }
MoxMsg_error MoxPelkDict::UnPackPelkDictionary(MoxMsg* msg) {
  return Locked([&] { return body_->UnPackPelkDictionaryThr(msg); });
}
MoxMsg_error MoxPelkDict::UnPackPelkDictionary2(MoxMsg* msg) {
  return Locked([&] { return body_->UnPackPelkDictionary2Thr(msg); });
}
MoxMsg_error MoxPelkDict::ReadPelkDictionary(const char* fieldFile, const char* enumFile) {
  return Locked([&] { return body_->ReadPelkDictionaryThr(fieldFile, enumFile); });
}
MoxMsg_error MoxPelkDict::PrintPelkDictionary(FILE* out) { return body_->Print(out); }
MoxMsg_error MoxPelkDict::SetReadInt64PelkDictionary(unsigned char on) {
  // Takes effect at the next ReadPelkDictionary; fields already loaded keep the type they were
  // given.
  body_->readInt64_ = on;
  return Code(0);
}
MoxMsg_error MoxPelkDict::SetPackInt64PelkDictionary(unsigned char on) {
  // Looked at each time a message is packed, so it can be changed between two packs of the same
  // dictionary.
  body_->packInt64_ = on;
  return Code(0);
}
MoxMsg_error MoxPelkDict::SetUnPackInt64PelkDictionary(unsigned char on) {
  // Matters to the second layout only, because the integer flag it depends on travels in EFIDS; it
  // must be set before unpacking.
  body_->unpackInt64_ = on;
  return Code(0);
}
unsigned char MoxPelkDict::GetReadInt64PelkDictionary() const { return body_->readInt64_; }
unsigned char MoxPelkDict::GetPackInt64PelkDictionary() const { return body_->packInt64_; }
unsigned char MoxPelkDict::GetUnPackInt64PelkDictionary() const { return body_->unpackInt64_; }
