// Pelkline records read in place: record check, field walk and decode,
// partial string updates, enumeration expansion, prices, and the
// process-wide Pelkline field dictionary.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "mox/MoxLock.h"
#include "mox/MoxOutput.h"
#include "mox/MoxString.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsgPelk_int.h"
#include "msg/MoxMsg_int.h"
#include "msg/MoxPelkDict.h"

namespace {

// Reads Pelkline records in place, turns price text into doubles and back, and forwards dictionary
// calls to one process-wide dictionary. A record ends with FS, and each field is RS, a decimal id,
// US and the data. DecodePelkMsg finds the first field and the end; PelkFieldDecode then serves
// both the field walk and the decode, handing partial string updates to ParseStringData. pelkCont_
// and pelkEncode_ in the message carry state from one field to the next, so the continuation of a
// partial update must be read right after the part before it. RegisterPelkReaders has to run
// before records are recognised.
constexpr unsigned char FS = 0x1C, GS = 0x1D, RS = 0x1E, US = 0x1F, ESC = 0x1B, DLE = 0x10;

// Set once, on first use. SetPelkDictionary assigns into the object instead of replacing it, so
// messages that hold this pointer keep a valid one.
std::atomic<MoxPelkDict*> g_globalPKDict{nullptr};
// Default for messages that have not called SetInstanceEnumExpansion.
std::atomic<uint8_t> g_enumExpansion{0};

constexpr MoxMsg_error Code(int32_t c) { return static_cast<MoxMsg_error>(c); }

// Never answers null: without a message, or without a dictionary in it, the process-wide one is
// used.
MoxPelkDict* DictOf(MoxMsg* msg) {
  MoxPelkDict* d = msg ? MoxMsgP::PelkDict(msg) : nullptr;
  return d ? d : MoxMsgP::GetGlobalPelkDictionary();
}

int32_t Saturate32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

// Adds a decimal digit, saturating at the ends of int32.
int64_t AddDigit(int64_t v, unsigned char c) {
  // v is at most INT32_MAX on entry, so the product fits easily in 64 bits. The sign is applied by
  // the caller after this limit, so "-2147483648" reads as -2147483647.
  v = v * 10 + (c - '0');
  return v > INT32_MAX ? INT32_MAX : v;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Scanning functions over a record: each stops with null at an FS met before
// the byte looked for (a record ends with FS, so no scan leaves it).
const unsigned char* Mox_strchr(const unsigned char* p, unsigned char c) {
  for (; *p != c; ++p)
    if (*p == FS) return nullptr;
  return p;
}

const unsigned char* Mox_strchr2(const unsigned char* p) {
  for (; *p != RS && *p != US; ++p)
    if (*p == FS) return nullptr;
  return p;
}

// The position of the first c from p, adding the number before it (an
// optional sign and digits; later bytes are passed over) onto number.
const unsigned char* Mox_strchr3(const unsigned char* p, unsigned char c, int32_t& number) {
  if (*p == c) return p;
  bool neg = false;
  if (*p == '-') {
    // A minus with no digits negates what number already holds.
    if (p[1] == c) {
      number = Saturate32(-int64_t(number));
      return p + 1;
    }
    neg = true;
    ++p;
  } else if (*p == '+') {
    ++p;
  }
  int64_t v = 0;
  bool digits = true;
  for (; *p != c; ++p) {
    if (*p == FS) {
      // The digits read so far stay (a 316 without fields keeps its RTL).
      number = Saturate32(int64_t(number) + v);
      return nullptr;
    }
    // The first byte that is not a digit ends the number: "-12x7" before c adds -12.
    if (digits && IsDigit(*p))
      v = AddDigit(v, *p);
    else
      digits = false;
  }
  number = Saturate32(int64_t(number) + (neg ? -v : v));
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// The process-wide dictionary

MoxPelkDict* MoxMsgP::GetGlobalPelkDictionary() {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished dictionary, without taking the lock.
  MoxPelkDict* d = g_globalPKDict.load(std::memory_order_acquire);
  if (d) return d;
  MoxMsg_GlobalPKDictLock();
  // Looked at again under the lock, as another thread may have created the dictionary in the
  // meantime; without this a second one would replace it.
  d = g_globalPKDict.load(std::memory_order_relaxed);
  if (!d) {
    d = new MoxPelkDict;
    g_globalPKDict.store(d, std::memory_order_release);
  }
  MoxMsg_GlobalPKDictUnlock();
  return d;
}

namespace {
MoxPelkDict* Global() { return MoxMsgP::GetGlobalPelkDictionary(); }
}  // namespace

// This and the following calls work on the process-wide dictionary, even when a message has its
// own attached.
MoxMsg_pelk* MoxMsg::Fid2Pelk(int32_t fid) { return Global()->Fid2Pelk(fid); }
MoxMsg_mextra* MoxMsg::Fid2Mextra(int32_t fid) { return Global()->Fid2Mextra(fid); }
MoxMsg_pelk* MoxMsg::Fname2Pelk(const char* name) { return Global()->Fname2Pelk(name); }
int32_t MoxMsg::Pelk2Fid(MoxMsg_pelk* entry) { return Global()->Pelk2Fid(entry); }
char* MoxMsg::EnumIndex2Value(MoxMsg_pelk* entry, int32_t index) {
  return Global()->EnumIndex2Value(entry, index);
}
int32_t MoxMsg::EnumValue2Index(MoxMsg_pelk* entry, const char* text) {
  return Global()->EnumValue2Index(entry, text, 0);
}
int32_t MoxMsg::EnumValue2Index(MoxMsg_pelk* entry, const char* text, uint32_t length) {
  return Global()->EnumValue2Index(entry, text, length);
}
MoxMsg_error MoxMsg::GetPelkDictionary(MoxMsg_pelk*& table, uint16_t& numFids,
                                       uint16_t& posFids) {
  return Global()->GetPelkDictionary(table, numFids, posFids);
}
MoxMsg_error MoxMsg::GetPelkExtra(MoxMsg_mextra*& table, uint16_t& numFids, uint16_t& posFids) {
  return Global()->GetPelkExtra(table, numFids, posFids);
}
MoxMsg_error MoxMsg::SetPelkDictionary(MoxMsg_pelk* table, uint16_t numFids, uint16_t posFids) {
  return Global()->SetPelkDictionary(table, numFids, posFids);
}
// The handle is copied and stays the caller's; null sets an empty table.
MoxMsg_error MoxMsg::SetPelkDictionary(const MoxPelkDict* handle) {
  MoxPelkDict* g = Global();
  if (!handle) return g->SetPelkDictionary(nullptr, 0, 0);
  MoxMsg_PelkLock();
  *g = *handle;
  MoxMsg_PelkUnlock();
  return Code(0);
}
MoxMsg_error MoxMsg::PackPelkDictionary(MoxMsg* msg) { return Global()->PackPelkDictionary(msg); }
MoxMsg_error MoxMsg::PackPelkDictionary2(MoxMsg* msg) {
  return Global()->PackPelkDictionary2(msg);
}
MoxMsg_error MoxMsg::UnPackPelkDictionary(MoxMsg* msg) {
  return Global()->UnPackPelkDictionary(msg);
}
MoxMsg_error MoxMsg::UnPackPelkDictionary2(MoxMsg* msg) {
  return Global()->UnPackPelkDictionary2(msg);
}
MoxMsg_error MoxMsg::ReadPelkDictionary(const char* fieldFile, const char* enumFile) {
  return Global()->ReadPelkDictionary(fieldFile, enumFile);
}
MoxMsg_error MoxMsg::PrintPelkDictionary(FILE* out) { return Global()->PrintPelkDictionary(out); }
MoxMsg_error MoxMsg::SetReadInt64PelkDictionary(unsigned char on) {
  return Global()->SetReadInt64PelkDictionary(on);
}
MoxMsg_error MoxMsg::SetPackInt64PelkDictionary(unsigned char on) {
  return Global()->SetPackInt64PelkDictionary(on);
}
MoxMsg_error MoxMsg::SetUnPackInt64PelkDictionary(unsigned char on) {
  return Global()->SetUnPackInt64PelkDictionary(on);
}
unsigned char MoxMsg::GetReadInt64PelkDictionary() {
  return Global()->GetReadInt64PelkDictionary();
}
unsigned char MoxMsg::GetPackInt64PelkDictionary() {
  return Global()->GetPackInt64PelkDictionary();
}
unsigned char MoxMsg::GetUnPackInt64PelkDictionary() {
  return Global()->GetUnPackInt64PelkDictionary();
}

// The message gets a private copy, so later changes to handle do not reach it. A second attach
// assigns over that copy. Null drops an own copy and returns to the process-wide dictionary, and
// changes nothing when there is no own copy.
MoxMsg_error MoxMsg::AttachPelkDictionary(const MoxPelkDict* handle) {
  if (handle) {
    if (ownPelkDict_ && pelkDict_) {
      *pelkDict_ = *handle;
    } else {
      // ownPelkDict_ must be set together with this pointer: it is what lets ReleaseOwn delete the
      // copy, and what protects the shared dictionary from being deleted.
      pelkDict_ = new MoxPelkDict(*handle);
      ownPelkDict_ = 1;
    }
  } else if (ownPelkDict_) {
    delete pelkDict_;
    ownPelkDict_ = 0;
    pelkDict_ = MoxMsgP::GetGlobalPelkDictionary();
  }
  return Code(0);
}

MoxMsg_error MoxMsg::SetEnumExpansion(uint32_t on) {
  g_enumExpansion.store(static_cast<uint8_t>(on), std::memory_order_relaxed);
  return Code(0);
}

// From this call on the message ignores the process-wide default, even when on is 0.
uint32_t MoxMsg::SetInstanceEnumExpansion(uint32_t on) {
  const uint32_t before = enumExpand_;
  enumExpand_ = static_cast<uint8_t>(on);
  enumExpandSet_ = 1;
  return before;
}

// ---------------------------------------------------------------------------
// MoxField accessors of Pelkline fields

namespace {
// Id 0 means that the field has no dictionary entry. On null the accessors below fall back to the
// field's own name or size.
MoxMsg_mextra* ExtraOf(MoxMsg* owner, int32_t id) {
  return id ? DictOf(owner)->Fid2Mextra(id) : nullptr;
}
}  // namespace

char* MoxField::LongName() {
  if (MoxMsg_mextra* x = ExtraOf(owner_, signedFieldId_)) return const_cast<char*>(x->longName);
  return const_cast<char*>(name_);
}
uint32_t MoxField::StringSize() {
  MoxMsg_mextra* x = ExtraOf(owner_, signedFieldId_);
  return x ? x->stringSize : value_.size;
}
uint32_t MoxField::ExpandedSize() {
  MoxMsg_mextra* x = ExtraOf(owner_, signedFieldId_);
  return x ? x->expandedSize : value_.size;
}
MoxMsg_pelk_field MoxField::IsInteger() {
  MoxMsg_mextra* x = ExtraOf(owner_, signedFieldId_);
  return x ? x->isInteger : 0;
}
// The encoding is kept per message and reset by each new field, so ask before the next field is
// decoded. A field without an id answers 0, one without an owner 1.
MoxMsg_pelk_encode MoxField::GetPelkEncodeFormat() {
  if (signedFieldId_ == 0) return 0;
  return owner_ ? owner_->pelkEncode_ : 1;
}

// ---------------------------------------------------------------------------
// Record check

int32_t MoxMsgP::DecodePelkMsg(MoxMsg* msg, unsigned char* b, unsigned char*& end) {
  const uint32_t n = msg->callerLength_;
  // The closing FS is what stops the scanning functions, which know no end, so a record without a
  // length or without that FS is refused.
  if (n == 0 || b[n - 1] != FS) return moxmsg::kNotMox;
  end = b + n;
  int32_t type = -1, fieldList = 0, rtl = 0;
  const unsigned char* start = nullptr;
  // The three type characters are read only when they lie before the
  // closing FS; a shorter record has no fields.
  if (n >= 5) {
    const unsigned char c1 = b[1], c2 = b[2], c3 = b[3];
    // Compares the second and third characters alone. Except for "316" and "340", the first
    // character may be anything, and the order of the tests counts: "412" is type 3 and does not
    // reach the test for '4'.
    auto is = [&](const char* two) { return c2 == two[0] && c3 == two[1]; };
    char form = 0;
    if (c1 == '3' && is("16")) {
      type = 1, form = 'A';
    } else if (is("12")) {
      type = 3, form = 'A';
    } else if (is("17")) {
      type = 2, form = 'A';
    } else if (is("18")) {
      type = 0, form = 'B';
    } else if (c1 == '3' && is("40")) {
      type = 8, form = 'B';
    } else if (c1 == '4') {
      type = 1, form = 'C';
    }
    const unsigned char* p = b + 4;
    if (form == 'A') {
      // Anything up to a GS; the name up to RS or US; after a US, the RTL.
      if ((p = Mox_strchr(p, GS)) && (p = Mox_strchr2(p + 1))) {
        if (*p == US) p = Mox_strchr3(p + 1, RS, rtl);
        start = p;
      }
    } else if (form == 'B') {
      // GS; the name up to US; the field list up to US; the RTL up to RS.
      if ((p = Mox_strchr(p, GS)) && (p = Mox_strchr(p + 1, US)) &&
          (p = Mox_strchr3(p + 1, US, fieldList)))
        start = Mox_strchr3(p + 1, RS, rtl);
    } else if (form == 'C') {
      // Anything up to US; anything up to RS; the field list up to RS.
      if ((p = Mox_strchr(p, US)) && (p = Mox_strchr(p + 1, RS)))
        start = Mox_strchr3(p + 1, RS, fieldList);
    }
  }
  // A record in which no field was found is still accepted, as an empty message of type 1.
  if (!start) {
    type = 1;
    start = b + 1;
    end = b + 1;
  }
  msg->kind_ = MOXMSG_KIND_PELK;
  msg->recvVersion_ = msg->version_ = 1;
  msg->mode_ = MOXMSG_STATIC;
  // The length was valid for this buffer and is used up.
  msg->callerLength_ = 0;
  msg->start_ = msg->callerBuf_ = const_cast<unsigned char*>(start);
  // The closing FS is counted in, so end_ lies one past it.
  msg->capacity_ = static_cast<uint32_t>(end - start);
  msg->pelkMsgType_ = static_cast<uint16_t>(type);
  msg->pelkFieldList_ = fieldList;
  msg->pelkRtl_ = static_cast<uint16_t>(rtl);
  msg->pelkCont_ = nullptr;
  msg->pelkEncode_ = 1;
  return moxmsg::kOk;
}

// ---------------------------------------------------------------------------
// Field walk and decode

unsigned char* MoxMsgP::FirstPelkField(MoxMsg*, unsigned char* start) { return start; }

// Decodes without a field, just to find the end of this one. After the last field the answer is
// end_; null means that the position could not be decoded. Stepping also updates pelkCont_.
unsigned char* MoxMsgP::NextPelkField(MoxMsg* msg, unsigned char* position) {
  unsigned char* next = nullptr;
  if (PelkFieldDecode(msg, nullptr, position, next) != 0) return nullptr;
  return next;
}

// Answers 0 when the field at p has this name. The continuation of a partial update starts with
// ESC instead of RS and so never matches.
int MoxMsgP::PelkNameCmp(unsigned char* p, const char* name, uint32_t length,
                         MoxPelkDict* dictionary) {
  if (!p || !dictionary) return -1;
  for (;;) {
    if (*p != RS) return -1;
    const unsigned char* q = p + 1;
    bool neg = false;
    if (*q == '-' || *q == '+') neg = *q++ == '-';
    int64_t id = 0;
    bool digits = true;
    for (; *q != US; ++q) {
      if (*q == 0 || *q == FS) return -1;
      if (digits && IsDigit(*q))
        id = AddDigit(id, *q);
      else
        digits = false;
    }
    // Fields with ids unknown to the dictionary are passed over, just as PelkFieldDecode does, so
    // both settle on the same field for one position.
    MoxMsg_pelk* e = dictionary->Fid2Pelk(Saturate32(neg ? -id : id));
    if (e) {
      if (e->nameLength != length) return -1;
      return MoxStrCmp(e->acronym, name);
    }
    for (++q; *q != RS; ++q)
      if (*q == 0 || *q == FS) return -1;
    p = const_cast<unsigned char*>(q);
  }
}

// Works in three steps: find entry and value, fill the field if there is one, then expand a
// partial update. On failure next stays null, which ends a walk.
int32_t MoxMsgP::PelkFieldDecode(MoxMsg* msg, MoxField* field, unsigned char* p,
                                 unsigned char*& next) {
  next = nullptr;
  unsigned char* const end = msg->end_;
  MoxPelkDict* dict = DictOf(msg);
  MoxMsg_pelk* entry = nullptr;
  int32_t fid = 0;
  unsigned char* value = nullptr;
  unsigned char* q = nullptr;
  for (;;) {
    // ParseStringData left next at this sequence. No id stands here, so the entry comes from
    // pelkCont_; the same position read without that state is refused.
    if (msg->pelkCont_ && p + 1 < end && p[0] == ESC && p[1] == '[') {
      // A further partial update of the previous field.
      entry = msg->pelkCont_;
      fid = dict->Pelk2Fid(entry);
      value = p;
    } else {
      // An ordinary field ends a running partial update and goes back to encoding 1.
      msg->pelkCont_ = nullptr;
      msg->pelkEncode_ = 1;
      if (p >= end || *p != RS) {
        MoxOutput.Out("Pelkline field does not start with <RS>\n");
        return moxmsg::kNoField;
      }
      q = p + 1;
      bool neg = false;
      if (q < end && (*q == '-' || *q == '+')) neg = *q++ == '-';
      int64_t id = 0;
      for (; q < end && IsDigit(*q); ++q) id = AddDigit(id, *q);
      while (q < end && *q != US && *q != FS) ++q;
      if (q >= end || *q == FS) {
        MoxOutput.Out("Pelkline \"<RS>fid\" not delimited with <US>\n");
        return moxmsg::kNoField;
      }
      fid = Saturate32(neg ? -id : id);
      entry = dict->Fid2Pelk(fid);
      value = q + 1;
    }
    q = value;
    while (q < end && *q != RS && *q != FS) ++q;
    if (q >= end) {
      MoxOutput.Out("Pelkline \"<US>data\" not delimited with <RS> or <FS>\n");
      return moxmsg::kNoField;
    }
    if (entry) break;
    // An unknown id in the last field leaves nothing to decode.
    if (*q != RS) return moxmsg::kNoField;
    p = q;  // an id the dictionary does not hold is passed over
  }
  const uint32_t length = static_cast<uint32_t>(q - value);
  // ParseStringData may move this back to the start of a further partial update, which then
  // becomes the next position.
  unsigned char* delim = q;
  const bool escBracket = length >= 2 && value[0] == ESC && value[1] == '[';
  if (field) {
    MoxMsg_oneval& v = field->value_;
    MoxMsg_oneval& h = field->hint_;
    field->signedFieldId_ = fid;
    field->name_ = entry->acronym;
    field->nameLength_ = entry->nameLength;
    v.type = static_cast<MoxMsg_type>(entry->type);
    v.size = entry->size;
    v.raw = value;
    h.Clear();
    switch (v.type) {
      case MOXMSG_STRING:
        // These prefixes switch the encoding that GetPelkEncodeFormat reports; they are not cut
        // from the value.
        if (length >= 3 && value[0] == ESC && value[1] == '%' && value[2] == '0')
          msg->pelkEncode_ = 2;
        else if (length >= 4 && value[0] == DLE && value[1] == '[' && value[2] == '%' &&
                 value[3] == '1')
          msg->pelkEncode_ = 3;
        // The format code goes into the hint twice, in host order in the store and high byte first
        // in raw.
        if (entry->format != 0) {
          h.type = MOXMSG_UINT;
          h.size = 2;
          const uint16_t code = entry->format;
          std::memcpy(h.store.bytes, &code, 2);
          unsigned char* be = reinterpret_cast<unsigned char*>(&h.scratch);
          be[0] = static_cast<unsigned char>(code >> 8);
          be[1] = static_cast<unsigned char>(code);
          h.raw = be;
        }
        // The dictionary size is the upper limit: with size 10, a text of 4 bytes gives 4 and one
        // of 14 gives 10.
        if (length < v.size) v.size = length;
        break;
      case MOXMSG_OPAQUE:
        if (length < v.size) v.size = length;
        break;
      case MOXMSG_INT:
        // Inline values are 4 or 8 bytes, whatever the dictionary says.
        v.size = entry->size == 8 ? 8 : 4;
        // The one-byte hint holds the code that FormatPelkPrice takes to print the number.
        h.type = MOXMSG_UINT;
        h.size = 1;
        h.raw = h.store.bytes;
        break;
      case MOXMSG_REAL:
        v.size = 8;
        h.type = MOXMSG_UINT;
        h.size = 1;
        h.raw = h.store.bytes;
        break;
      default:
        // Types a text value cannot stand for are shown as their bytes.
        if (length < v.size) v.size = length;
        break;
    }
    // A zero without a minus, or an empty text, gets hint 127. "0.00" first receives 18 from
    // ParsePelkPrice and is then set to 127, whereas "-0.00" keeps 18.
    const bool notMinus = length == 0 || value[0] != '-';
    if (field->rawText_ && !field->namesOnly_) {
      // The text as it stands; numbers stay text.
      if (v.type == MOXMSG_INT || v.type == MOXMSG_REAL) {
        v.type = MOXMSG_STRING;
        h.Clear();
      }
      v.size = length;
      v.store.ptr = value;
    } else if (field->namesOnly_) {
      // A names-only read converts nothing; the size is the length of the text in the record.
      v.size = length;
      if (v.type == MOXMSG_INT || v.type == MOXMSG_REAL) v.store.ptr = nullptr;
    } else if (v.type == MOXMSG_INT) {
      // The text is not terminated by a zero, so the length has to bound the conversion.
      const int64_t n = mox_strntoll(reinterpret_cast<const char*>(value), length, nullptr);
      if (v.size == 8) {
        std::memcpy(v.store.bytes, &n, 8);
      } else {
        const int32_t low = static_cast<int32_t>(static_cast<uint64_t>(n));
        std::memcpy(v.store.bytes, &low, 4);
      }
      if (n == 0 && notMinus) h.store.bytes[0] = 127;
    } else if (v.type == MOXMSG_REAL) {
      MoxMsg::ParsePelkPrice(field, value, length);
      double d;
      std::memcpy(&d, v.store.bytes, 8);
      if (d == 0.0 && notMinus) h.store.bytes[0] = 127;
    } else if (v.type == MOXMSG_STRING) {
      unsigned char* text = value;
      // A partial update is left out here, as ParseStringData builds its own terminated buffer.
      if (length < entry->size && !escBracket) NullTermString(field, text, length);
      // The message's own setting wins over the process-wide one.
      const uint8_t expand = msg->enumExpandSet_
                                 ? msg->enumExpand_
                                 : g_enumExpansion.load(std::memory_order_relaxed);
      if (expand && entry->format == MOXMSG_PELK_ENUMERATED)
        ExpandPelkEnum(field, text, length, entry, dict);
      else
        v.store.ptr = text;
    } else {
      v.store.ptr = value;
    }
  }
  // Runs without a field too, since it decides where the next position lies. A names-only read
  // with pelkReader_ set skips it and takes all the data up to RS or FS as one field.
  if (entry->type == MOXMSG_STRING && escBracket &&
      !(field && field->namesOnly_ && msg->pelkReader_))
    ParseStringData(msg, field, value, delim, entry);
  // At the closing FS the answer is end_, so a walk does not stop on the FS itself.
  next = (delim >= end || *delim == FS) ? end : delim;
  return moxmsg::kOk;
}

// ---------------------------------------------------------------------------
// Partial string updates

namespace {

// Final bytes of an ESC '[' sequence: 0x60 and 0x78 set the position, 0x62 repeats the byte before
// it, 0x76 repeats the one character after it and 0x77 the two after it.
bool IsFinal(unsigned char c) { return c == 0x60 || c == 0x78 || c == 0x62 || c == 0x76 || c == 0x77; }
bool Stops(unsigned char c) { return c == 0 || c == FS || c == RS; }

}  // namespace

// Expands one partial update: text points at its ESC '[', and cursor comes in at the closing
// delimiter. ESC "[5" 0x60 "AB" ESC "[3" 0x62 gives offset 5 and the text "ABBBB", as B is
// repeated three more times. The text goes to the field's work buffer and the offset into
// hint_.size.
void MoxMsgP::ParseStringData(MoxMsg* msg, MoxField* field, unsigned char* text,
                              unsigned char*& cursor, MoxMsg_pelk* entry) {
  unsigned char* const limit = cursor;
  // Set up first, so that an early return below leaves an empty partial value. cursor is then
  // unchanged, and the walk goes on with the next field.
  if (field) {
    field->value_.type = MOXMSG_PARTIAL;
    field->value_.size = 0;
    field->value_.store.ptr = nullptr;
    field->hint_.Clear();
    field->hint_.type = MOXMSG_UINT;
  }
  const uint32_t size = entry->size;
restart:
  uint32_t offset = 0;
  unsigned char* q = text + 2;
  for (;; ++q) {
    if (q >= limit || Stops(*q) || *q == 0x62 || *q == 0x76 || *q == 0x77) {
      MoxOutput.Out("Pelkline: partial offset is delimited with unsupported final term\n");
      return;
    }
    if (*q == 0x60 || *q == 0x78) break;
    if (!IsDigit(*q)) {
      MoxOutput.Out("Pelkline: partial offset is not digit\n");
      return;
    }
    // Stops at UINT32_MAX instead of wrapping to a small offset that would look valid.
    offset = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(offset) * 10 + (*q - '0'), UINT32_MAX));
  }
  unsigned char* const d = q + 1;
  // At most the bytes that can be shown (entry size - offset) are kept.
  const uint64_t cap = offset < size ? size - offset : 0;
  unsigned char* buf = nullptr;
  uint64_t room = 0;
  if (field) {
    const uint64_t want = std::min<uint64_t>(uint64_t(limit - d), cap) + 1;
    WorkBuffMemory(field, static_cast<uint32_t>(want));
    buf = field->work_;
    // One byte of the buffer is held back for the closing zero; without a buffer nothing is kept.
    room = field->workSize_ ? std::min<uint64_t>(cap, field->workSize_ - 1) : 0;
  }
  // Bytes produced (saturating) and of them the ones kept: kept is always
  // min(produced, room).
  uint64_t produced = 0, kept = 0;
  auto emit = [&](const unsigned char* bytes, uint32_t n, uint64_t count) {
    const uint64_t total = count * n;  // count < 2^32, n <= 4
    for (uint64_t i = 0; kept < room && i < total; ++i) buf[kept++] = bytes[i % n];
    produced = total > UINT64_MAX - produced ? UINT64_MAX : produced + total;
  };
  bool more = false;
  unsigned char* s = nullptr;
  unsigned char* prevEnd = nullptr;
  q = d;
  while (q < limit && !Stops(*q)) {
    // Data bytes, including an ESC that no '[' follows, are copied one at a time.
    if (!(*q == ESC && q + 1 < limit && q[1] == '[')) {
      emit(q, 1, 1);
      ++q;
      continue;
    }
    s = q;
    unsigned char* r = q + 2;
    while (r < limit && !Stops(*r) && !IsFinal(*r)) ++r;
    if (r >= limit || Stops(*r)) break;  // an unfinished sequence produces nothing
    const unsigned char fin = *r;
    if (fin == 0x60 || fin == 0x78) {
      // A second position with no data after the first replaces it, so parsing starts over from
      // there: positions 5 and then 9 give offset 9. After data, it begins a further update, which
      // is left for the next decode.
      if (s == d) {
        text = s;
        goto restart;
      }
      more = true;
      break;
    }
    uint64_t count = 0;
    for (unsigned char* c = s + 2; c < r; ++c) {
      if (!IsDigit(*c)) {
        MoxOutput.Out("Pelkline: partial offset or repeat length is not digit \n");
        return;
      }
      // A sequence without digits has count 0 and repeats nothing.
      count = std::min<uint64_t>(count * 10 + (*c - '0'), UINT32_MAX);
    }
    unsigned char chars[4];
    uint32_t n = 0;
    unsigned char* after = r + 1;
    if (fin == 0x62) {
      // The repeated byte must be data. At the start, or right behind another repetition, s[-1]
      // would belong to a sequence.
      if (s == d || s == prevEnd) {
        MoxOutput.Out("Pelkline: no character for repetition <Zelp>\n");
        return;
      }
      chars[n++] = s[-1];
    } else {
      const uint32_t need = fin == 0x76 ? 1 : 2;
      unsigned char* c = r + 1;
      if (c >= limit || Stops(*c)) {
        MoxOutput.Out("Pelkline: no character for repetition <Yib>\n");
        return;
      }
      uint32_t got = 0;
      while (got < need && c < limit && !Stops(*c)) {
        // DLE and a byte from 0x40 to 0x5F count as one character but take two bytes, so two
        // characters fill at most the four bytes of chars.
        if (*c == DLE) {
          if (c + 1 >= limit || c[1] < 0x40 || c[1] > 0x5F) {
            MoxOutput.Out("Pelkline: incomplete Qmiv-expanded octet \n");
            return;
          }
          chars[n++] = c[0];
          chars[n++] = c[1];
          c += 2;
        } else if (*c < 0x20) {
          MoxOutput.Out("Pelkline: invalid Yib octet \n");
          return;
        } else {
          chars[n++] = *c++;
        }
        ++got;
      }
      if (got < need) {
        MoxOutput.Out(fin == 0x76
                          ? "Pelkline: invalid number of character for repetition <Yib1>\n"
                          : "Pelkline: invalid number of character for repetition <Yib2>\n");
        return;
      }
      // The repeated characters are used up here and must not be copied again as data.
      after = c;
    }
    // Repetitions past what can be shown are counted, not written.
    emit(chars, n, count);
    prevEnd = after;
    q = after;
  }
  if (field) {
    MoxMsg_oneval& v = field->value_;
    // Cuts the text at the end of the entry: with size 10 and offset 7, five produced bytes show
    // three. An offset of 10 or more shows none.
    uint64_t shown =
        uint64_t(offset) + produced <= size ? produced : (offset >= size ? 0 : size - offset);
    if (shown > kept) shown = kept;
    if (buf && field->workSize_) buf[shown] = 0;
    v.size = static_cast<uint32_t>(shown);
    v.store.ptr = buf;
    v.raw = d;
    field->hint_.size = offset;
  }
  if (more) {
    // Both are needed: cursor makes the next position this sequence, and pelkCont_ tells the
    // decode which entry it updates.
    msg->pelkCont_ = entry;
    cursor = s;
  }
}

// ---------------------------------------------------------------------------
// Enumerations and prices

void MoxMsgP::ExpandPelkEnum(MoxField* field, unsigned char* text, uint32_t length,
                             MoxMsg_pelk* entry, MoxPelkDict* dictionary) {
  // Set before the checks, so text that is too long, not a plain number or not in the dictionary
  // is shown as it stands.
  field->value_.store.ptr = text;
  if (length == 0 || length > 199) return;
  char buf[200];
  std::memcpy(buf, text, length);
  buf[length] = 0;
  char* stop = nullptr;
  const long n = std::strtol(buf, &stop, 10);
  // The whole text must be the number; "12A" is not expanded.
  if (stop == buf || *stop != 0) return;
  const int32_t index = static_cast<int32_t>(n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : n);
  char* s = dictionary ? dictionary->EnumIndex2Value(entry, index) : nullptr;
  if (!s) return;
  field->enumValue_ = static_cast<uint32_t>(index);
  field->value_.store.ptr = s;
  // Counts the closing zero, so an expansion to "ABC" has size 4.
  field->value_.size = static_cast<uint32_t>(std::strlen(s) + 1);
}

void MoxMsg::ParsePelkPrice(MoxField* field, unsigned char* text, uint32_t length) {
  double value = 0.0;
  unsigned char code = 0;
  if (length > 0 && length <= 199) {
    char buf[200];
    // The minus is taken off and applied to the sum at the end: "-1 1/2" is -1.5, whereas adding
    // 1/2 to -1 would give -0.5.
    const bool neg = text[0] == '-';
    const uint32_t skip = neg ? 1 : 0;
    std::memcpy(buf, text + skip, length - skip);
    buf[length - skip] = 0;
    if (char* slash = std::strchr(buf, '/')) {
      double whole = 0.0, numerator;
      if (char* space = std::strchr(buf, ' ')) {
        *space = 0;
        whole = std::atof(buf);
        numerator = std::atof(space + 1);
      } else {
        numerator = std::atof(buf);
      }
      const double denominator = std::atof(slash + 1);
      value = whole + numerator / denominator;
      // Finds the power of two: 32 gives 5, and a denominator such as 10 leaves the code at 0.
      for (int k = 1; k <= 8; ++k)
        if (denominator >= double(1 << k) && denominator < double(1 << k) + 1) code = static_cast<unsigned char>(k);
    } else if (char* point = std::strchr(buf, '.')) {
      value = std::atof(buf);
      const size_t n = std::strlen(point + 1);
      code = n >= 1 && n <= 9 ? static_cast<unsigned char>(16 + n) : 0;
    } else {
      value = std::atof(buf);
    }
    if (neg) value = -value;
  }
  std::memcpy(field->value_.store.bytes, &value, 8);
  field->hint_.type = MOXMSG_UINT;
  field->hint_.size = 1;
  field->hint_.store.bytes[0] = code;
  field->hint_.raw = field->hint_.store.bytes;
}

namespace {

// Copies text into out of size bytes; false (and out empty) when it does
// not fit.
bool Emit(char* out, uint32_t size, const std::string& text) {
  if (!out || size == 0) return false;
  if (text.size() + 1 > size) {
    out[0] = 0;
    return false;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

#ifdef _WIN32
// fcvt_r on the C run time's _fcvt_s; infinities and NaN spelled as the
// GNU library spells them.
int fcvt_r(double value, int decimals, int* point, int* negative, char* digits, size_t size) {
  if (!std::isfinite(value)) {
    *point = 0;
    *negative = std::signbit(value) ? 1 : 0;
    std::snprintf(digits, size, "%s", std::isinf(value) ? "inf" : "nan");
    return 0;
  }
  return _fcvt_s(digits, size, value, decimals, point, negative) == 0 ? 0 : -1;
}
#endif

// Builds the text from the bare digits and the place of the point that fcvt_r delivers. Decimals
// outside 0 to 9 count as 0.
bool mox_fformat_fcvt(char* out, uint32_t size, double value, int decimals) {
  if (decimals < 0 || decimals > 9) decimals = 0;
  // The largest double has 309 digits before the point, so nine decimals still fit.
  char digits[400];
  int point = 0, negative = 0;
  if (fcvt_r(value, decimals, &point, &negative, digits, sizeof digits) != 0) {
    if (out && size) out[0] = 0;
    return false;
  }
  std::string t;
  // For 0.001 at two places this makes "000" with the point after the first digit, so "0.00".
  if (digits[0] == 0) {
    // The value rounds to zero at these places: its digits are zeros, as
    // for 0.0, not an empty text.
    std::memset(digits, '0', static_cast<size_t>(decimals) + 1);
    digits[decimals + 1] = 0;
    point = 1;
  }
  // Infinities and NaN come as letters and are written in capitals.
  if (!IsDigit(static_cast<unsigned char>(digits[0]))) {
    for (const char* c = digits; *c; ++c) t.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
    return Emit(out, size, t);
  }
  if (negative) t.push_back('-');
  const size_t n = std::strlen(digits);
  // Digits "1225" with point 2 become "12.25".
  if (point > 0) {
    const size_t p = std::min<size_t>(static_cast<size_t>(point), n);
    t.append(digits, p);
    if (decimals > 0) {
      t.push_back('.');
      t.append(digits + p);
    }
  } else {
    t.append("0.");
    // A negative point counts the zeros that the digits leave out: "5" with point -1 becomes
    // "0.05".
    t.append(static_cast<size_t>(-static_cast<int64_t>(point)), '0');
    t.append(digits);
  }
  return Emit(out, size, t);
}

bool mox_fformat(char* out, uint32_t size, double value, int decimals) {
  return mox_fformat_fcvt(out, size, value, decimals);
}

// The counterpart of ParsePelkPrice: the code chooses between fixed decimals, a fraction and up to
// eight decimals.
bool MoxMsg::FormatPelkPrice(double value, unsigned char code, unsigned char* out, uint32_t size) {
  char* o = reinterpret_cast<char*>(out);
  if (code >= 17 && code <= 25) return mox_fformat_fcvt(o, size, value, code - 16);
  if (code == 127) return Emit(o, size, "+0.0");
  // The text is first written with eight decimals and then shortened in place, so out must hold
  // this longer form even if the result is short: 12.375 needs 12 bytes. Eight places are enough
  // to show 1/256, which is 0.00390625, exactly.
  if (!mox_fformat_fcvt(o, size, value, 8)) return false;
  char* point = std::strchr(o, '.');
  // Infinities and NaN have no point and stay as written.
  if (!point) return true;
  uint32_t f = 0;
  for (const char* c = point + 1; IsDigit(static_cast<unsigned char>(*c)); ++c) f = f * 10 + (*c - '0');
  // A whole number loses its decimals: "12.00000000" becomes "12".
  if (f == 0) {
    *point = 0;
    return true;
  }
  if (code >= 1 && code <= 8) {
    const uint32_t denominator = 1u << code;
    // For 12.375 and code 3, f is 37500000 and the numerator 3, which gives "12 3/8". Fractions
    // are not reduced, so 12.5 becomes "12 4/8". A numerator that is not whole, as 3.2 for 12.4,
    // keeps the eight decimals.
    const double numerator = f / 1e8 * denominator;
    const double whole = static_cast<double>(static_cast<uint32_t>(numerator));
    if (numerator >= 0 && numerator < 4294967296.0 && whole == numerator) {
      char frac[32];
      std::snprintf(frac, sizeof frac, " %d/%d", static_cast<int>(whole),
                    static_cast<int>(denominator));
      // The whole part is copied out before Emit writes over the same buffer.
      std::string t(o, static_cast<size_t>(point - o));
      t += frac;
      return Emit(o, size, t);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Registration

namespace {

int PelkNameCmpStep(MoxMsg* msg, unsigned char* p, const char* name, uint32_t length) {
  // PelkNameCmp scans up to FS without knowing the end, so a position outside the message must be
  // turned away here.
  if (!p || p < msg->Start() || p >= msg->End()) return -1;
  return MoxMsgP::PelkNameCmp(p, name, length, DictOf(msg));
}
int32_t PelkDecodeStep(MoxMsg* msg, MoxField* f, unsigned char* p, unsigned char*& next) {
  return MoxMsgP::PelkFieldDecode(msg, f, p, next);
}

const MoxMsgKindSteps kPelkSteps = {MoxMsgP::FirstPelkField, MoxMsgP::NextPelkField,
                                    PelkNameCmpStep, PelkDecodeStep, MoxMsgP::DecodePelkMsg};

// The hooks that were installed before these; AttachDefault and ReleaseOwn call them first, so
// both sets take effect.
std::atomic<MoxMsgDictFn> g_prevAttach{nullptr};
std::atomic<MoxMsgDictFn> g_prevRelease{nullptr};

void AttachDefault(MoxMsg* msg) {
  if (MoxMsgDictFn fn = g_prevAttach.load()) fn(msg);
  // Set after the earlier hook, so this dictionary is the one that stays. It is shared, hence the
  // 0 for ownership on the next line.
  MoxMsgP::PelkDict(msg) = MoxMsgP::GetGlobalPelkDictionary();
  MoxMsgP::OwnPelkDict(msg) = 0;
}

void ReleaseOwn(MoxMsg* msg) {
  if (MoxMsgDictFn fn = g_prevRelease.load()) fn(msg);
  // An own copy made by AttachPelkDictionary goes with the message; the shared dictionary stays.
  // Clearing both members keeps a second call from deleting again.
  if (MoxMsgP::OwnPelkDict(msg)) delete MoxMsgP::PelkDict(msg);
  MoxMsgP::PelkDict(msg) = nullptr;
  MoxMsgP::OwnPelkDict(msg) = 0;
}

}  // namespace

void moxmsg_internal::RegisterPelkReaders() {
  static std::once_flag once;
  // Must run once: a second pass would fetch AttachDefault and ReleaseOwn as the earlier hooks,
  // and each would then call itself without end.
  std::call_once(once, [] {
    MoxMsgP::SetKindSteps(MOXMSG_KIND_PELK, &kPelkSteps);
    MoxMsgDictFn attach, release;
    MoxMsgP::DictionaryHooks(attach, release);
    // Stored before the new hooks go in, so that a message made right afterwards already finds the
    // earlier ones.
    g_prevAttach.store(attach);
    g_prevRelease.store(release);
    MoxMsgP::SetDictionaryHooks(AttachDefault, ReleaseOwn);
  });
}
