// KForm and JForm records read in place: the reader steps of both kinds, the
// process-wide data dictionary with the MoxMsg functions that reach it, the
// per-message choice of a private dictionary, and the registration of both
// kinds and of the default dictionary hooks.
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/MoxLock.h"
#include "mox/MoxOutput.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsgKForm_int.h"
#include "msg/MoxMsg_int.h"

using moxmsg_internal::Left;
using moxmsg_internal::LoadU16;
using moxmsg_internal::LoadU32;

namespace {

// Set once, on first use, and never changed afterwards. New contents are copied into the object
// behind it, so messages that hold this pointer need not be attached again.
std::atomic<MoxDataDict*> g_globalKFDict{nullptr};

MoxMsg_error Code(int32_t code) { return MoxMsg_error(code); }

// Falls back to the process-wide dictionary for a null message or one whose pointer is null, as
// after ReleaseOwn. The result is never null, so the decoders use it unchecked.
MoxDataDict* DictOf(MoxMsg* msg) {
  MoxDataDict* d = msg ? MoxMsgP::DataDict(msg) : nullptr;
  return d ? d : MoxMsgP::GetGlobalDataDictionary();
}

// How a field of a KForm type code is presented: its type, and a hint.
struct Presentation {
  MoxMsg_type type;
  // MOXMSG_NODATA here means the field carries no hint.
  MoxMsg_type hintType;
  uint32_t hintSize;
  uint32_t hintValue;
};

// Used by both decoders, so a type code looks the same whichever layout it came in. A code not
// listed is shown as opaque bytes.
Presentation Present(uint8_t code) {
  switch (code) {
    case 1: case 7: case 9: case 18:
      return {MOXMSG_INT, MOXMSG_NODATA, 0, 0};
    case 2:
      return {MOXMSG_STRING, MOXMSG_NODATA, 0, 0};
    case 3:
      return {MOXMSG_BOOLEAN, MOXMSG_NODATA, 0, 0};
    case 8: case 10:
      return {MOXMSG_REAL, MOXMSG_NODATA, 0, 0};
    case 14:
      return {MOXMSG_REAL, MOXMSG_UINT, 1, 0};
    case 15:
      return {MOXMSG_REAL, MOXMSG_UINT, 1, 0};  // the code is read per record
    case 16:
      // 256 and 257 are also the hint values that the GForm decoder gives to date values and,
      // without a map, to time values.
      return {MOXMSG_STRING, MOXMSG_UINT, 2, 256};
    case 17:
      return {MOXMSG_STRING, MOXMSG_UINT, 2, 257};
    case 19: case 20: case 21:
      return {MOXMSG_UINT, MOXMSG_NODATA, 0, 0};
    default:
      return {MOXMSG_OPAQUE, MOXMSG_NODATA, 0, 0};
  }
}

// raw is null because a hint has no bytes of its own in the record. Without a hint type the store
// is left alone.
void SetHint(MoxMsg_oneval& hint, const Presentation& how, uint32_t value) {
  hint.type = how.hintType;
  hint.size = how.hintSize;
  hint.raw = nullptr;
  if (how.hintType == MOXMSG_UINT)
    Ordered_SetUInt(reinterpret_cast<char*>(hint.store.bytes), how.hintSize, value);
}

// A boolean counts as an integer because its bytes are loaded the same way, but it is stored
// unsigned and is not sign-extended.
bool IntegerType(MoxMsg_type t) {
  return t == MOXMSG_BOOLEAN || t == MOXMSG_INT || t == MOXMSG_UINT;
}

// An integer or real of the given size into the inline value; false for a
// size the type does not take.
bool StoreInteger(MoxMsg_oneval& v, uint64_t bits, bool isSigned) {
  char* out = reinterpret_cast<char*>(v.store.bytes);
  if (v.size != 1 && v.size != 2 && v.size != 4) return false;
  // v.size is the width to write, not the width read, and must be set before the call. The bits
  // come in already widened by SignExtend, so 0xFFFFFFFFFFFFFFFE goes out as -2.
  if (isSigned) return Ordered_SetInt(out, v.size, static_cast<long long>(bits)) == 0;
  return Ordered_SetUInt(out, v.size, bits) == 0;
}
bool StoreReal(MoxMsg_oneval& v, double d) {
  if (v.size != 4 && v.size != 8) return false;
  return Ordered_SetReal(reinterpret_cast<char*>(v.store.bytes), v.size, d) == 0;
}

// The n-byte (1 to 8) two's complement number in raw, widened.
uint64_t SignExtend(uint64_t raw, uint32_t n) {
  // For n = 1 the sign bit is 0x80: raw 0xFE becomes 0x7E, and minus 0x80 that is -2, while 0x05
  // becomes 0x85 and then 5 again. n = 0 would make the shift count invalid.
  const uint64_t sign = uint64_t(1) << (n * 8 - 1);
  return (raw ^ sign) - sign;
}

double LoadF64(const unsigned char* p) {
  const uint64_t bits = mox_be::LoadU64(p);
  double d;
  // Copies the bit pattern; a cast would convert the integer's value instead. Loading through p
  // this way also needs no alignment.
  std::memcpy(&d, &bits, 8);
  return d;
}

// A 4-byte float of a JForm record made into the double that its text of at
// most seven digits names (1.1f reads as 1.1): the float in fixed notation
// with 6 decimals; when that text has a point, again with 7 minus the digits
// before it (at least 0); the text read back. The conversions are exact, as
// printf's and strtod's are, without their locale and format parsing.
double FloatThroughText(const unsigned char* p) {
  const uint32_t bits = LoadU32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  const double wide = f;
  // Ample room: the largest float has 39 digits before the point, and a sign, the point and six
  // decimals bring it to 47 characters.
  char text[80];
  std::to_chars_result r = std::to_chars(text, text + sizeof text, wide, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return wide;
  const char* point = static_cast<const char*>(std::memchr(text, '.', size_t(r.ptr - text)));
  // Infinity and NaN give text without a point, so they skip the second pass and are read back as
  // they are.
  if (point) {
    int digits = 0;
    for (const char* c = text; c < point; ++c)
      if (*c >= '0' && *c <= '9') ++digits;
    // 1.1f has one digit before the point, so 6 decimals give 1.100000. 1234.5678f has four, so 3
    // decimals give 1234.568. With eight digits the precision stays at 0 rather than going
    // negative.
    const int precision = digits < 7 ? 7 - digits : 0;
    r = std::to_chars(text, text + sizeof text, wide, std::chars_format::fixed, precision);
    if (r.ec != std::errc()) return wide;
  }
  double d = wide;
  // r.ptr is the end of whichever pass wrote last; the text has no NUL, so the end must be passed
  // along.
  if (std::from_chars(text, r.ptr, d).ec != std::errc()) return wide;
  return d;
}

// Prints the message and hands back kNoField, so a decoder can report and fail in one return
// statement. Formats with a single number get 0 for b.
int FormatError(const char* format, int a, int b) {
  MoxOutput.Out(format, a, b);
  return moxmsg::kNoField;
}

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide dictionary

MoxDataDict* MoxMsgP::GetGlobalDataDictionary() {
  // The acquire pairs with the release store below: a thread that sees the pointer without taking
  // the lock also sees the finished dictionary.
  MoxDataDict* d = g_globalKFDict.load(std::memory_order_acquire);
  if (d) return d;
  MoxMsg_GlobalKFDictLock();
  // Looks again under the lock, since another thread may have built the dictionary between the
  // first look and the lock. Without this, two would be built and one lost.
  d = g_globalKFDict.load(std::memory_order_relaxed);
  if (!d) {
    d = new MoxDataDict;
    g_globalKFDict.store(d, std::memory_order_release);
  }
  MoxMsg_GlobalKFDictUnlock();
  return d;
}

// This and the forwarding functions down to RemoveQuorControls work on the process-wide dictionary
// and create it if need be. A private dictionary attached to a message is not consulted.
MoxMsg_dict* MoxMsg::Fid2Dict(uint32_t fid) { return MoxMsgP::GetGlobalDataDictionary()->Fid2Dict(fid); }
MoxMsg_dict* MoxMsg::Fname2Dict(const char* name) {
  return MoxMsgP::GetGlobalDataDictionary()->Fname2Dict(name);
}
uint32_t MoxMsg::Dict2Fid(MoxMsg_dict* entry) {
  return MoxMsgP::GetGlobalDataDictionary()->Dict2Fid(entry);
}
MoxMsg_error MoxMsg::GetDataDictionary(MoxMsg_dict*& table, uint16_t& count) {
  return MoxMsgP::GetGlobalDataDictionary()->GetDataDictionary(table, count);
}
MoxMsg_error MoxMsg::SetDataDictionary(MoxMsg_dict* table, uint16_t count) {
  return MoxMsgP::GetGlobalDataDictionary()->SetDataDictionary(table, count);
}
MoxMsg_error MoxMsg::PackDataDictionary(MoxMsg* msg) {
  return MoxMsgP::GetGlobalDataDictionary()->PackDataDictionary(msg);
}
MoxMsg_error MoxMsg::UnPackDataDictionary(MoxMsg* msg) {
  return MoxMsgP::GetGlobalDataDictionary()->UnPackDataDictionary(msg);
}
MoxMsg_error MoxMsg::ReadDataDictionary(const char* file) {
  return MoxMsgP::GetGlobalDataDictionary()->ReadDataDictionary(file);
}
MoxMsg_error MoxMsg::PrintDataDictionary(FILE* out) {
  return MoxMsgP::GetGlobalDataDictionary()->PrintDataDictionary(out);
}
void MoxMsg::JFormPackGrocery(int on) { MoxMsgP::GetGlobalDataDictionary()->JFormPackGrocery(on); }
int32_t MoxMsg::JFormAddMagic(char* out) {
  return MoxMsgP::GetGlobalDataDictionary()->JFormAddMagic(out);
}
int32_t MoxMsg::JFormAddU32(char* out, int32_t fid, uint32_t value) {
  return MoxMsgP::GetGlobalDataDictionary()->JFormAddU32(out, fid, value);
}
int32_t MoxMsg::JFormAddI32(char* out, int32_t fid, int32_t value) {
  return MoxMsgP::GetGlobalDataDictionary()->JFormAddI32(out, fid, value);
}
int32_t MoxMsg::JFormAddF64(char* out, int32_t fid, double value) {
  return MoxMsgP::GetGlobalDataDictionary()->JFormAddF64(out, fid, value);
}
int32_t MoxMsg::JFormAddGrocery(char* out, int32_t fid, double value, unsigned char code) {
  return MoxMsgP::GetGlobalDataDictionary()->JFormAddGrocery(out, fid, value, code);
}
int32_t MoxMsg::JFormAddString(char* out, int32_t fid, int32_t length, const void* text) {
  return MoxMsgP::GetGlobalDataDictionary()->JFormAddString(out, fid, length, text);
}
int32_t MoxMsg::JFormAddOpaque(char* out, int32_t fid, int32_t length, const void* data) {
  return MoxMsgP::GetGlobalDataDictionary()->JFormAddOpaque(out, fid, length, data);
}
int32_t MoxMsg::JFormAddPartial(char* out, int32_t fid, int32_t offset, int32_t length,
                                const void* data) {
  return MoxMsgP::GetGlobalDataDictionary()->JFormAddPartial(out, fid, offset, length, data);
}
uint32_t MoxMsg::RemoveQuorControls(char* record, uint32_t length) {
  return MoxMsgP::GetGlobalDataDictionary()->RemoveQuorControls(record, length);
}

// Copies the contents of handle into the existing object rather than swapping pointers, so
// messages attached to the process-wide dictionary see the new entries. A null handle is passed on
// as a null table with count 0.
MoxMsg_error MoxMsg::SetDataDictionary(const MoxDataDict* handle) {
  MoxDataDict* global = MoxMsgP::GetGlobalDataDictionary();
  if (!handle) return global->SetDataDictionary(nullptr, 0);
  MoxMsg_KformLock();
  *global = *handle;
  MoxMsg_KformUnlock();
  return Code(0);
}

// Gives the message its own copy of the dictionary, so the caller keeps ownership of handle. A
// null handle drops the private copy and returns to the shared dictionary; without a private copy
// it changes nothing.
MoxMsg_error MoxMsg::AttachDataDictionary(const MoxDataDict* handle) {
  if (handle) {
    // A private copy that exists already is overwritten in place, so nothing is leaked and the
    // pointer stays the same.
    if (ownDataDict_ && dataDict_) {
      *dataDict_ = *handle;
    } else {
      // The old pointer is not deleted here: with the own flag at 0 it does not belong to this
      // message.
      dataDict_ = new MoxDataDict(*handle);
      ownDataDict_ = 1;
    }
  } else if (ownDataDict_) {
    delete dataDict_;
    // The flag has to go to 0 together with the switch to the shared pointer; left at 1,
    // ReleaseOwn would later delete the process-wide dictionary.
    ownDataDict_ = 0;
    dataDict_ = MoxMsgP::GetGlobalDataDictionary();
  }
  return Code(0);
}

MoxErr MoxMsg::KFormData(unsigned char*& data, unsigned char*& end) {
  // A record at an odd address is refused. On refusal both pointers come back null, so a caller
  // cannot go on with old values.
  if (kind_ == MOXMSG_KIND_KFORM && start_ && (reinterpret_cast<uintptr_t>(start_) & 1) == 0) {
    data = start_ + 8;
    end = end_;
    return Done(moxmsg::kOk);
  }
  data = end = nullptr;
  return Done(moxmsg::kBadArg);
}

// ---------------------------------------------------------------------------
// Reader steps

unsigned char* MoxMsgP::FirstQuorField(MoxMsg*, unsigned char* start) {
  // Skips the eight header bytes, the same offset that KFormData uses. Whether a whole field
  // follows is checked by QuorFieldDecode.
  return start ? start + 8 : nullptr;
}

unsigned char* MoxMsgP::FirstJFormField(MoxMsg*, unsigned char* start) {
  // The header of a JForm record is two bytes, against eight for KForm.
  return start ? start + 2 : nullptr;
}

// Runs the decoder without a cursor, so the step and the decode share one set of length rules.
// Null means a field that cannot be measured; after the last field the result is the message's
// end.
unsigned char* MoxMsgP::NextQuorField(MoxMsg* msg, unsigned char* position) {
  unsigned char* next = nullptr;
  return QuorFieldDecode(msg, nullptr, position, next) == 0 ? next : nullptr;
}

unsigned char* MoxMsgP::NextJFormField(MoxMsg* msg, unsigned char* position) {
  unsigned char* next = nullptr;
  return JFormFieldDecode(msg, nullptr, position, next) == 0 ? next : nullptr;
}

// Returns 0 for a match, 1 for another name and -1 when the field is not in the dictionary. It
// reads two bytes at position without knowing the message's end, so the caller must check that
// they are there.
int MoxMsgP::QuorNameCmp(unsigned char* position, const char* name, uint32_t,
                         MoxDataDict* dictionary) {
  if (!position || !dictionary) return -1;
  // The field id is the low 14 bits: 0x8005 gives 5. In a JForm record the top two bits hold the
  // size class.
  const MoxMsg_dict* e = dictionary->Fid2Dict(LoadU16(position) & 0x3FFF);
  if (!e) return -1;
  return name && std::strcmp(e->name, name) == 0 ? 0 : 1;
}

int MoxMsgP::JFormNameCmp(unsigned char* position, const char* name, uint32_t length,
                          MoxDataDict* dictionary) {
  // Both layouts keep the id in the same 14 bits, so one compare serves both.
  return QuorNameCmp(position, name, length, dictionary);
}

// Fills the parts of a cursor that both layouts share: id, name and where
// the value lies.
static void FillHead(uint32_t id, const MoxMsg_dict* e, unsigned char* value,
                     uint32_t& nameLength, const char*& name, uint32_t& fieldId,
                     MoxMsg_oneval& slot) {
  fieldId = id;
  // Points at the entry's own text and makes no copy, so the dictionary entry has to stay in place
  // while the cursor's name is in use.
  name = e->name;
  // The entry keeps the length in 7 bits; long names take it from the text.
  nameLength = static_cast<uint32_t>(std::strlen(e->name)) + 1;
  // For a partial field the decoders move this on to the data behind the offset and length words.
  slot.raw = value;
}

// Measures the field and, given a cursor, fills it as well. next stays null on every failure, but
// the cursor may by then already hold the new id and name.
MoxMsg_error MoxMsgP::QuorFieldDecode(MoxMsg* msg, MoxField* field, unsigned char* p,
                                      unsigned char*& next) {
  next = nullptr;
  unsigned char* const end = msg ? msg->end_ : nullptr;
  if (!p || !end || Left(p, end) < 2) {
    MoxOutput.Out("QUOR KForm field id cut short by the end of KForm\n");
    return Code(moxmsg::kNoField);
  }
  const uint32_t id = LoadU16(p) & 0x3FFF;
  const MoxMsg_dict* e = DictOf(msg)->Fid2Dict(id);
  if (!e)
    return Code(FormatError("QUOR KForm message contains fid %d not in data dictionary\n",
                            int(id), 0));
  if (field) {
    FillHead(id, e, p + 2, field->nameLength_, field->name_, field->fieldId_,
             field->value_);
    field->hint_.Clear();
  }
  unsigned char* nx;
  if (e->partial) {
    // Two bytes each for the id, the offset and the length must be present before the latter two
    // are read.
    if (Left(p, end) < 6)
      return Code(FormatError("QUOR KForm partial (%d) missing offset/length information\n",
                              int(id), 0));
    const uint32_t offset = LoadU16(p + 2);
    const uint32_t length = LoadU16(p + 4);
    if (Left(p + 6, end) < length)
      return Code(FormatError("QUOR KForm partial (%d) extends past end of KForm %d byte(s)\n",
                              int(id), int(p + 6 + length - end)));
    if (field) {
      MoxMsg_oneval& v = field->value_;
      v.type = MOXMSG_PARTIAL;
      v.size = length;
      v.raw = p + 6;
      v.store.ptr = p + 6;
      field->hint_.type = MOXMSG_UINT;
      // For a partial the hint's size slot carries the offset read from the record, while the
      // value's size is the length of this piece.
      field->hint_.size = offset;
    }
    // KForm values are padded to an even length: a length of 5 puts the next field at p + 12, not
    // p + 11.
    nx = p + 6 + length + (length & 1);
  } else {
    // A KForm record does not carry the length of an ordinary field, so the dictionary's size is
    // the length. A dictionary that does not match the record would put all later fields in the
    // wrong place.
    const uint32_t size = e->size;
    if (Left(p + 2, end) < size)
      return Code(FormatError("QUOR KForm field (%d) extends past end of KForm %d byte(s)\n",
                              int(id), int(p + 2 + size - end)));
    if (field) {
      const Presentation how = Present(e->type);
      MoxMsg_oneval& v = field->value_;
      v.type = how.type;
      v.size = size;
      uint32_t hintValue = how.hintValue;
      if (e->type == 15) {
        // A price and, from the ninth byte on, its format code.
        v.size = 8;
        // p[10] is the ninth value byte, after two id bytes and the eight of the price. An entry
        // of eight bytes or fewer has no code and gets 0.
        hintValue = size >= 9 ? p[10] : 0;
      }
      SetHint(field->hint_, how, hintValue);
      // In names-only mode numbers are not converted, so an odd size raises no error here. Types
      // that are not held inline still get their pointer.
      if (!field->namesOnly_) {
        if (IntegerType(v.type)) {
          if (size != 1 && size != 2 && size != 4) return Code(moxmsg::kBadArg);
          uint64_t bits = mox_be::Load(p + 2, size);
          // The two bytes FF FE become -2 in a signed field and stay 65534 in an unsigned one.
          if (v.type == MOXMSG_INT) bits = SignExtend(bits, size);
          StoreInteger(v, bits, v.type == MOXMSG_INT);
        } else if (v.type == MOXMSG_REAL) {
          // v.size was set to 8 for this type, but the bounds check covered just the entry's size,
          // so a shorter entry would have LoadF64 read bytes that were not checked.
          if (e->type == 15 && size < 8) return Code(moxmsg::kBadArg);
          if (v.size == 8) {
            if (!StoreReal(v, LoadF64(p + 2))) return Code(moxmsg::kBadArg);
          } else if (v.size == 4) {
            // A 4-byte float is kept bit for bit; the rounding through text is done for JForm
            // alone.
            const uint32_t bits = LoadU32(p + 2);
            std::memcpy(v.store.bytes, &bits, 4);
          } else {
            return Code(moxmsg::kBadArg);
          }
        } else {
          // Strings and opaque values point into the record itself, with no NUL added, so they
          // last no longer than the message's buffer.
          v.store.ptr = p + 2;
        }
      } else if (!MoxMsg_oneval::IsInline(v.type)) {
        v.store.ptr = p + 2;
      }
    }
    nx = p + 2 + size + (size & 1);
  }
  // Fewer than two bytes left, or a zero id word, ends the record. next then becomes end and not
  // null, because null stands for a failure.
  if (Left(nx, end) < 2 || LoadU16(nx) == 0) nx = end;
  next = nx;
  return Code(0);
}

// Unlike KForm, the record says how wide a value is, by the class bits or a length byte, and
// values are not padded. Here n is the length in the record, while the entry's size is mostly what
// the cursor shows.
MoxMsg_error MoxMsgP::JFormFieldDecode(MoxMsg* msg, MoxField* field, unsigned char* p,
                                       unsigned char*& next) {
  next = nullptr;
  unsigned char* const end = msg ? msg->end_ : nullptr;
  if (!p || !end || Left(p, end) < 2) {
    MoxOutput.Out("QUOR JForm field id cut short by the end of JForm\n");
    return Code(moxmsg::kNoField);
  }
  const uint32_t w = LoadU16(p);
  const uint32_t id = w & 0x3FFF;
  // The word 0x4005 is id 5 with class 1.
  const uint32_t cls = w >> 14;
  const MoxMsg_dict* e = DictOf(msg)->Fid2Dict(id);
  if (!e)
    return Code(FormatError("QUOR JForm message contains fid %d not in data dictionary\n",
                            int(id), 0));
  if (field) {
    FillHead(id, e, p + 2, field->nameLength_, field->name_, field->fieldId_,
             field->value_);
    field->hint_.Clear();
  }
  if (e->partial) {
    if (Left(p, end) < 6)
      return Code(FormatError("QUOR JForm partial (%d) missing offset/length information\n",
                              int(id), 0));
    const uint32_t offset = LoadU16(p + 2);
    const uint32_t length = LoadU16(p + 4);
    if (Left(p + 6, end) < length)
      return Code(FormatError("QUOR JForm partial (%d) extends past end of KForm %d byte(s)\n",
                              int(id), int(p + 6 + length - end)));
    if (field) {
      MoxMsg_oneval& v = field->value_;
      v.type = MOXMSG_PARTIAL;
      v.size = length;
      v.raw = p + 6;
      v.store.ptr = p + 6;
      field->hint_.type = MOXMSG_UINT;
      field->hint_.size = offset;
      // Counts the bytes after the id: two for the offset, two for the length, then the data.
      field->jformSize_ = 4 + length;
    }
    next = p + 6 + length;
    return Code(0);
  }

  const uint32_t size = e->size;
  uint32_t n;
  uint32_t textLength = 0;
  switch (e->type) {
    case 1: case 3: case 7: case 9: case 14: case 18: case 19: case 20: case 21:
      // Classes 0 to 3 stand for 1, 2, 4 and 8 bytes.
      n = 1u << cls;
      break;
    case 2: {
      if (Left(p + 2, end) < 1)
        return Code(FormatError("QUOR JForm field (%d) extends past end of JForm %d byte(s)\n",
                                int(id), 1));
      const uint32_t b = p[2];
      if (b != 255 && b > size)
        return Code(FormatError("QUOR JForm data larger than dictionary size (%d > %d bytes)\n",
                                int(b), int(size)));
      // 255 means the text fills the entry's whole size. With a size of 10, a length byte of 3
      // gives n = 4 and 255 gives n = 11, the length byte included.
      textLength = b == 255 ? size : b;
      n = textLength + 1;
      break;
    }
    case 8: case 10:
      // Classes 2 and 3 do not fix a width for these types, so the dictionary's size is used; the
      // reads below therefore check n again.
      n = cls == 0 ? 4 : cls == 1 ? 8 : size;
      break;
    case 15:
      // Classes 2 and 3 are the float and the double with one format code byte behind them, hence
      // 5 and 9.
      n = cls == 0 ? 4 : cls == 1 ? 8 : cls == 2 ? 5 : 9;
      break;
    default:
      n = size;
      break;
  }
  // From here on all n bytes after the id are known to lie inside the message.
  if (Left(p + 2, end) < n)
    return Code(FormatError("QUOR JForm field (%d) extends past end of JForm %d byte(s)\n",
                            int(id), int(p + 2 + n - end)));
  if (field) {
    field->jformSize_ = n;
    const Presentation how = Present(e->type);
    MoxMsg_oneval& v = field->value_;
    v.type = how.type;
    // The cursor shows the dictionary's size, not the record's: a 1-byte integer in a 4-byte entry
    // is stored in 4 bytes.
    v.size = size;
    uint32_t hintValue = how.hintValue;
    if (e->type == 15) {
      v.size = 8;
      // The code follows the number: p[6] comes after a 4-byte float, p[10] after an 8-byte
      // double.
      hintValue = cls == 2 ? p[6] : cls == 3 ? p[10] : 0;
    }
    SetHint(field->hint_, how, hintValue);
    const unsigned char* data = p + 2;
    if (field->namesOnly_) {
      if (!MoxMsg_oneval::IsInline(v.type)) v.store.ptr = p + 2;
    } else if (v.type == MOXMSG_STRING && e->type == 2) {
      // The text gains a NUL in the work buffer, padded to the entry's size
      // so that a reader of Size() bytes stays inside it.
      const uint32_t need = (textLength > size ? textLength : size) + 1;
      if (need > field->workSize_) WorkBuffMemory(field, need);
      // The size is tested again because a buffer that could not grow shows up just there.
      if (need > field->workSize_) return Code(moxmsg::kNoMemory);
      // data + 1 skips the length byte. With an entry size of 10 and a text of 3, need is 11 and
      // the remaining 8 bytes are zeroed.
      std::memcpy(field->work_, data + 1, textLength);
      std::memset(field->work_ + textLength, 0, need - textLength);
      v.store.ptr = field->work_;
    } else if (IntegerType(v.type)) {
      // Class 3 is an 8-byte integer, wider than the 1, 2 or 4 bytes that StoreInteger takes.
      if (cls == 3) return Code(moxmsg::kBadArg);
      uint64_t bits = mox_be::Load(data, n);
      // Extends from the record's width n, not the entry's: a single byte FE in a 4-byte entry has
      // to come out as -2, not 254.
      if (v.type == MOXMSG_INT) bits = SignExtend(bits, n);
      if (!StoreInteger(v, bits, v.type == MOXMSG_INT)) return Code(moxmsg::kBadArg);
    } else if (v.type == MOXMSG_REAL) {
      double d;
      // Type 14 is a double in class 3 and a signed integer in the others; in class 1 the bytes FF
      // FE give -2.0.
      if (e->type == 14) {
        if (cls == 3) {
          d = LoadF64(data);
        } else {
          d = double(static_cast<int64_t>(SignExtend(mox_be::Load(data, n), n)));
        }
      } else if (cls == 1 || cls == 3) {
        // For types 8 and 10 class 3 takes n from the dictionary, which may be less than the eight
        // bytes read here.
        if (n < 8) return Code(moxmsg::kBadArg);
        d = LoadF64(data);
      } else {
        if (n < 4) return Code(moxmsg::kBadArg);
        d = FloatThroughText(data);
      }
      if (!StoreReal(v, d)) return Code(moxmsg::kBadArg);
    } else {
      v.store.ptr = p + 2;
    }
  }
  next = p + 2 + n;
  return Code(0);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

int QuorNameCmpStep(MoxMsg* msg, unsigned char* p, const char* name, uint32_t length) {
  // The compare itself has no view of the message's end, so the two id bytes are checked here
  // first.
  if (!p || Left(p, msg->End()) < 2) return -1;
  return MoxMsgP::QuorNameCmp(p, name, length, DictOf(msg));
}
int JFormNameCmpStep(MoxMsg* msg, unsigned char* p, const char* name, uint32_t length) {
  if (!p || Left(p, msg->End()) < 2) return -1;
  return MoxMsgP::JFormNameCmp(p, name, length, DictOf(msg));
}
int32_t QuorDecodeStep(MoxMsg* msg, MoxField* f, unsigned char* p, unsigned char*& next) {
  return MoxMsgP::QuorFieldDecode(msg, f, p, next);
}
int32_t JFormDecodeStep(MoxMsg* msg, MoxField* f, unsigned char* p, unsigned char*& next) {
  return MoxMsgP::JFormFieldDecode(msg, f, p, next);
}

// The detect slot is null for both of these kinds; of the three tables, the GForm one alone fills
// it.
const MoxMsgKindSteps kKFormSteps = {MoxMsgP::FirstQuorField, MoxMsgP::NextQuorField,
                                     QuorNameCmpStep, QuorDecodeStep, nullptr};
const MoxMsgKindSteps kJFormSteps = {MoxMsgP::FirstJFormField, MoxMsgP::NextJFormField,
                                     JFormNameCmpStep, JFormDecodeStep, nullptr};

// The message borrows the shared dictionary, and the flag of 0 keeps ReleaseOwn from deleting it.
void AttachDefault(MoxMsg* msg) {
  MoxMsgP::DataDict(msg) = MoxMsgP::GetGlobalDataDictionary();
  MoxMsgP::OwnDataDict(msg) = 0;
}

// Deletes a private copy but not a borrowed one. Pointer and flag are cleared afterwards, so a
// second call does nothing more.
void ReleaseOwn(MoxMsg* msg) {
  if (MoxMsgP::OwnDataDict(msg)) delete MoxMsgP::DataDict(msg);
  MoxMsgP::DataDict(msg) = nullptr;
  MoxMsgP::OwnDataDict(msg) = 0;
}

}  // namespace

// Makes both kinds readable by handing over their step tables. The two hooks belong together,
// since ReleaseOwn relies on the ownership flag that AttachDefault sets.
void moxmsg_internal::RegisterKFormReaders() {
  MoxMsgP::SetKindSteps(MOXMSG_KIND_KFORM, &kKFormSteps);
  MoxMsgP::SetKindSteps(MOXMSG_KIND_JFORM, &kJFormSteps);
  MoxMsgP::SetDictionaryHooks(AttachDefault, ReleaseOwn);
}
