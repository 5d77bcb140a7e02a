// GForm records read in place through MoxMsg: detection, the field walk, the
// field decoder and the name compare, and the reading side's dictionary.
// A walk shows exactly the header's number of fields and reads nothing at
// or past the message's end. Values go into the cursor's work buffer.
#include <cstring>

#include "mox/MoxLock.h"
#include "msg/MoxGForm.h"
#include "msg/MoxGForm_int.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsg_int.h"

using moxmsg_internal::Left;

namespace {

// The record starts this many bytes into the buffer, after the kind code. Detection and
// FirstGFormField both skip it.
constexpr uint32_t kKindBytes = 4;

// Bytes from at to the message's end, clamped and not merely cast: 0x100000004 bytes left would
// otherwise come out as 4.
uint32_t Avail(MoxMsg* msg, unsigned char* at) {
  const uint64_t n = Left(at, msg->End());
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

// Copies n bytes and a NUL into the cursor's work buffer; false when it
// cannot grow.
bool ToWork(MoxField* f, unsigned char*& work, uint32_t& workSize, const void* bytes,
            uint32_t n, bool nul) {
  // work and workSize are references to the cursor's own members, so the test below sees what the
  // growth achieved. The extra byte is requested even when no NUL is wanted.
  MoxMsgP::WorkBuffMemory(f, n + 1);
  if (workSize < n + 1) return false;
  std::memcpy(work, bytes, n);
  if (nul) work[n] = 0;
  return true;
}

int32_t DetectStep(MoxMsg* m, unsigned char* b, unsigned char*& end) {
  return MoxMsgP::DecodeGFormMessage(m, b, end);
}
int NameCmpStep(MoxMsg* m, unsigned char* p, const char* name, uint32_t length) {
  return MoxMsgP::GFormNameCmp(m, p, name, length);
}
int32_t DecodeStep(MoxMsg* m, MoxField* f, unsigned char* p, unsigned char*& next) {
  return MoxMsgP::GFormFieldDecode(m, f, p, next);
}

// Slot order is first, next, name compare, decode, detect. Registration hands over the table's
// address, so the table has to live as long as the process.
const MoxMsgKindSteps kGFormSteps = {MoxMsgP::FirstGFormField, MoxMsgP::NextGFormField,
                                     NameCmpStep, DecodeStep, DetectStep};

}  // namespace

void moxmsg_internal::RegisterGFormReader() {
  MoxMsgP::SetKindSteps(MOXMSG_KIND_GFORM, &kGFormSteps);
}

// Detects by trial: the record must unpack and yield a field count, then its fields are measured
// one by one to find where the record ends. Members of msg and end are written after the last
// kNotMox return, so a refused buffer leaves them as they were.
int32_t MoxMsgP::DecodeGFormMessage(MoxMsg* msg, unsigned char* buffer, unsigned char*& end) {
  const uint32_t L = msg->callerLength_;
  // Too short for a kind code and a header: never "length minus 4" wrapped.
  if (L >= 1 && L <= 5) return moxmsg::kNotMox;
  uint16_t count = 0;
  uint32_t used = 0;  // bytes of the record's counted fields
  if (L > 0) {
    unsigned char* record = buffer + kKindBytes;
    const uint32_t length = L - kKindBytes;
    GFormDecoder d;
    if (d.GFormUnpack(record, length) != GFORM_SUCCESS || d.GetNumFields(count) != GFORM_SUCCESS)
      return moxmsg::kNotMox;
    // The message ends after the header's number of fields (or at the
    // first field that cannot be measured), so bytes after the record never
    // show as fields.
    used = (record[0] & 0x40) ? 3 : 2;
    GFormField f;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t consumed = 0;
      // If the header says 5 and the third field cannot be measured, used covers two fields while
      // count stays 5.
      if (GFormDecoder::DecodeField(record + used, length - used, f, consumed, 0)) break;
      used += consumed;
    }
    // Turns the offset from record-relative into buffer-relative: a 2-byte header and 10 bytes of
    // fields give 12, then 16. With L = 0 this is skipped and end equals buffer.
    used += kKindBytes;
  }
  // Without a length the record's bound is unknown: it shows no fields.
  msg->kind_ = MOXMSG_KIND_GFORM;
  msg->recvVersion_ = msg->version_ = 1;
  msg->mode_ = MOXMSG_STATIC;
  msg->gformCount_ = count;
  msg->gformIndex_ = 0;
  msg->capacity_ = used;
  msg->callerLength_ = 0;
  end = buffer + used;
  return moxmsg::kOk;
}

// Resets the field index, so a walk can be started again at any time. A header cut short or a
// count of zero gives null.
unsigned char* MoxMsgP::FirstGFormField(MoxMsg* msg, unsigned char* start) {
  msg->gformIndex_ = 0;
  if (!start || msg->gformCount_ == 0 || Left(start, msg->end_) < kKindBytes + 2) return nullptr;
  return start + kKindBytes + ((start[kKindBytes] & 0x40) ? 3 : 2);
}

// Decodes the current field just to learn its length. The index counts calls, not positions, so a
// walk must begin with FirstGFormField and go forward one field at a time; with a count of 3, the
// call made at index 2 returns null.
unsigned char* MoxMsgP::NextGFormField(MoxMsg* msg, unsigned char* at) {
  if (uint32_t(msg->gformIndex_) + 1 >= msg->gformCount_) return nullptr;
  GFormField f;
  uint32_t consumed = 0;
  if (GFormDecoder::DecodeField(at, Avail(msg, at), f, consumed, 0) != GFORM_SUCCESS)
    return nullptr;
  ++msg->gformIndex_;
  return at + consumed;
}

// Returns 0 for the same name, 1 for a different or null name, and -1 when the field or its
// dictionary name cannot be had. The length is ignored, so name must end in a NUL.
int MoxMsgP::GFormNameCmp(MoxMsg* msg, unsigned char* at, const char* name, uint32_t) {
  GFormField f;
  uint32_t consumed = 0;
  const GFormDictionary* dict = GFormDictionary::getSingleton();
  if (!msg || !dict || GFormDecoder::DecodeField(at, Avail(msg, at), f, consumed, 0))
    return -1;
  const char* own = dict->GetName(f.compactId);
  if (!own) return -1;
  return name && std::strcmp(own, name) == 0 ? 0 : 1;
}

// With a null field this just measures. next is set once the field has been measured, so kBadArg
// and kNoMemory still leave it past the field, while kNoField leaves it null.
int32_t MoxMsgP::GFormFieldDecode(MoxMsg* msg, MoxField* field, unsigned char* at,
                                  unsigned char*& next) {
  next = nullptr;
  GFormField g;
  uint32_t consumed = 0;
  if (GFormDecoder::DecodeField(at, Avail(msg, at), g, consumed, field ? 1 : 0) != GFORM_SUCCESS)
    return moxmsg::kNoField;
  next = at + consumed;
  if (!field) return moxmsg::kOk;
  const GFormDictionary* dict = GFormDictionary::getSingleton();
  if (!dict) return moxmsg::kBadArg;
  // The dictionary's origin decides which id member is filled; the other one is not touched here.
  // It also changes how type 14 is shown below.
  const bool pelk = dict->FromPelk();
  if (pelk)
    field->signedFieldId_ = g.fieldId;
  else
    field->fieldId_ = static_cast<uint16_t>(g.fieldId);
  const char* name = dict->GetName(g.compactId);
  if (!name) return moxmsg::kBadArg;
  field->name_ = name;
  // The NUL is not counted here, whereas FillHead of the KForm reader counts it.
  field->nameLength_ = static_cast<uint32_t>(std::strlen(name));
  field->hint_.Clear();
  uint16_t type = 0;
  dict->GetType(g.compactId, type);
  const uint32_t dsize = dict->GetSize(g.compactId);
  MoxMsg_oneval& v = field->value_;
  v.raw = at;
  auto setHint = [field](MoxMsg_type t, uint32_t size, unsigned long long value) {
    field->hint_.type = t;
    field->hint_.size = size;
    Ordered_SetUInt(reinterpret_cast<char*>(field->hint_.store.bytes), size, value);
  };
  // The dictionary's type picks the type shown; the second switch then checks whether the kind of
  // value decoded fits it.
  switch (type) {
    case 1: case 7: case 9: case 18: v.type = MOXMSG_INT; break;
    case 2: case 16: case 17: v.type = MOXMSG_STRING; break;
    case 3: v.type = MOXMSG_BOOLEAN; break;
    case 4: case 5: case 6: case 11: v.type = MOXMSG_OPAQUE; break;
    case 8: case 10: case 15: v.type = MOXMSG_REAL; break;
    case 14:
      if (pelk) {
        v.type = MOXMSG_INT;
      } else {
        v.type = MOXMSG_REAL;
        setHint(MOXMSG_UINT, 1, 0);
      }
      break;
    case 19: case 20: case 21: v.type = MOXMSG_UINT; break;
    default: break;
  }
  char* bytes = reinterpret_cast<char*>(v.store.bytes);
  switch (v.type) {
    case MOXMSG_STRING: {
      const char* text = reinterpret_cast<const char*>(g.value.bytes);
      uint32_t n = 0;
      if (g.valueKind == GFORM_STR)
        n = g.size == 2 && dict->IsTickField(g.compactId) ? 1 : g.size;
      else if (g.valueKind == GFORM_TIME || g.valueKind == GFORM_DATE)
        n = static_cast<uint32_t>(strnlen(text, g.size));
      else
        break;
      if (!ToWork(field, field->work_, field->workSize_, text, n, true)) return moxmsg::kNoMemory;
      v.store.ptr = field->work_;
      // The size of a string includes the NUL, so three characters give 4. Opaque data below
      // counts its own bytes alone.
      v.size = n + 1;
      if (g.valueKind == GFORM_TIME) {
        const FidMap* map = FidMap::current();
        // 259 stands unless there is no map or its flag is 0 (257), or the map marks the field
        // kPelkTimeSeconds (260). An id at or beyond count() keeps 259.
        uint32_t hint = 259;
        if (!map || map->flag() == 0)
          hint = 257;
        else if (g.compactId < map->count() && map->hint(g.compactId) == gform_internal::kPelkTimeSeconds)
          hint = 260;
        setHint(MOXMSG_UINT, 2, hint);
      } else if (g.valueKind == GFORM_DATE) {
        setHint(MOXMSG_UINT, 2, 256);
      }
      break;
    }
    case MOXMSG_OPAQUE:
      if (g.valueKind != GFORM_BLOB) break;
      if (!ToWork(field, field->work_, field->workSize_, g.value.bytes, g.size, false))
        return moxmsg::kNoMemory;
      v.store.ptr = field->work_;
      v.size = g.size;
      break;
    case MOXMSG_BOOLEAN:
      // A value of any other kind reads as false.
      v.store.bytes[0] = g.valueKind == GFORM_BOOL && g.value.i ? 1 : 0;
      v.size = 1;
      break;
    case MOXMSG_INT:
    case MOXMSG_UINT:
      // The dictionary's size, not the width in the record, sets the stored width: an I8 value in
      // a field of size 4 is stored in 4 bytes.
      if (dsize != 1 && dsize != 2 && dsize != 4 && dsize != 8) break;
      if (g.valueKind >= GFORM_I8 && g.valueKind <= GFORM_I64) {
        Ordered_SetInt(bytes, dsize, g.value.i);
        v.size = dsize;
      } else if (g.valueKind == GFORM_DOUBLE_INT) {
        // The 8-byte integer form of a KForm-built dictionary is a double.
        MoxField::Convert(v.type, dsize, bytes, MOXMSG_REAL, 8, &g.value.d);
        v.size = dsize;
      }
      break;
    case MOXMSG_REAL:
      if (g.valueKind >= GFORM_I8 && g.valueKind <= GFORM_I32) {
        Ordered_SetReal(bytes, 8, static_cast<double>(g.value.i));
        v.size = 8;
      } else if (g.valueKind == GFORM_DOUBLE_INT || g.valueKind == GFORM_F64) {
        Ordered_SetReal(bytes, 8, g.value.d);
        v.size = 8;
      } else if (g.valueKind == GFORM_F32) {
        // Widened as it is, 1.1f would show as 1.1000000238, so the float goes through RoundSeven
        // before it is stored in either width.
        const double r = gform_internal::RoundSeven(g.value.f);
        // Size 5 is stored like 4, and size 9 like 8.
        if (dsize == 4 || dsize == 5) {
          Ordered_SetReal(bytes, 4, r);
          v.size = 4;
        } else if (dsize == 8 || dsize == 9) {
          Ordered_SetReal(bytes, 8, r);
          v.size = 8;
        }
      }
      break;
    default: break;
  }
  return moxmsg::kOk;
}

// Needs a native message with at least one field. If a dictionary already exists it is kept, the
// message is not read, and the result is still success.
MoxMsg_error MoxMsg::UnPackGFormDictionary(MoxMsg* dictionary) {
  if (!dictionary || dictionary->Kind() != MOXMSG_KIND_NATIVE || !dictionary->First())
    return MoxMsg_error(1);
  // The lock makes the look-up and the build one step, so two callers cannot both find no
  // dictionary and build one.
  MoxMsg_KformLock();
  GFormDictionary* d = GFormDictionary::getSingleton();
  if (!d) d = GFormDictionary::GetClientDictionary(*dictionary);
  MoxMsg_KformUnlock();
  return MoxMsg_error(d ? 0 : 1);
}
