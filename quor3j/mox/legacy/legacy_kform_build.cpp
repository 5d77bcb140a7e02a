// KForm records built from forms, opaque buffers and page updates. Each is
// built in a process-wide buffer of the largest record of its kind; a record
// that would not fit is refused before it is handed on.
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_kform_int.h"

namespace {

using forms::ClassRec;
using kform::PutBE16;

// Both form_to_kform and buffer_to_kform build here, so a result of either is overwritten by the
// next call of the other. Page updates have their own buffer and leave a finished record alone.
unsigned char g_record[KFORM_RECORD_MAX];
unsigned char g_page[KFORM_PAGE_MAX];

struct HeaderIds {
  unsigned msgType, recType, seqNo, recStatus;
};

// The id without its flag bits, or 0 when the class is missing. A missing class and a negative id
// take the same path, because a null handle is turned into -1 first.
unsigned IdOf(const char* name) {
  FC_STRUCT* cls = formclass_get_handle_by_name(name);
  intptr_t id = cls ? formclass_get(cls, FC_ATTR_ID) : -1;
  if (id < 0) {
    MoxOutput.Err("Mox_SetPubDefaults: Can't find %s formclass\n", name);
    MoxOutput.Err(", can't set publish defaults\n");
    return 0;
  }
  return static_cast<unsigned>(id) & FORM_ID_MASK;
}

// Looked up once per process; a missing class is reported once and stays 0.
const HeaderIds& Header() {
  static HeaderIds ids;
  static bool done = false;
  if (!done) {
    // Set before the lookups, so a failed lookup is not repeated. The header classes must
    // therefore exist before the first record is built.
    done = true;
    ids.msgType = IdOf("MSG_TYPE");
    ids.recType = IdOf("REC_TYPE");
    ids.seqNo = IdOf("SEQ_NO");
    ids.recStatus = IdOf("REC_STATUS");
  }
  return ids;
}

// Appends to a buffer of fixed room; a write past it is refused.
struct Writer {
  // n never exceeds room, so room - n cannot wrap. Once ok is false every later Take fails too,
  // which lets callers write a run of values and test ok once at the end.
  unsigned char* p;
  uint32_t room;
  uint32_t n = 0;
  bool ok = true;
  unsigned char* Take(uint32_t len) {
    // With room 16000 and n 15999, a U16 asks for 2 bytes where 1 is left: nothing is written and
    // n stays 15999.
    if (!ok || len > room - n) {
      ok = false;
      return nullptr;
    }
    unsigned char* at = p + n;
    n += len;
    return at;
  }
  void U16(unsigned v) {
    if (unsigned char* at = Take(2)) PutBE16(at, v);
  }
  void Pad() {
    // Evenness is counted from the start of the record, not of the value. It works because
    // everything written before a value is a whole number of u16s or already padded.
    if ((n & 1) && Take(1)) p[n - 1] = 0;
  }
};

void PutHeader(Writer& w, unsigned msgType, unsigned recType, unsigned seqNo, unsigned status) {
  const HeaderIds& h = Header();
  const unsigned pairs[8] = {h.msgType, msgType, h.recType,   recType,
                             h.seqNo,   seqNo,   h.recStatus, status};
  for (unsigned v : pairs) w.U16(v);
}

// A value of class fc from host-order data of size bytes: class length
// bytes, zero-filled, in network order.
void PutValue(Writer& w, const ClassRec* fc, const unsigned char* data, uint32_t size,
              const char* unknownText) {
  // dsize must not be negative here, so callers test ClassLength first. The value takes dsize
  // bytes whatever the data's size: 5 bytes for a class of 8 give 5 copied bytes and 3 zeros, and
  // data longer than the class is cut.
  const uint32_t len = static_cast<uint32_t>(fc->dsize);
  unsigned char* at = w.Take(len);
  if (!at) return;
  const uint32_t n = size < len ? size : len;
  if (n) std::memcpy(at, data, n);
  if (n < len) std::memset(at + n, 0, len - n);
  // An unknown data type is only reported; the value still goes into the record, so the fields
  // after it keep their places.
  if (fc->dtype > 21) {
    MoxOutput.Err("%s", unknownText);
    MoxOutput.Err("type: %d\n", fc->dtype);
  }
  kform::SwapOrder(fc->dtype, at, len);
  w.Pad();
}

// True also for a field that is left out; running out of room shows in w.ok, which is what
// form_to_kform looks at.
bool WriteField(Writer& w, unsigned char* field) {
  const ClassRec* fc = forms::ClassOf(field);
  if (!fc || kform::ClassLength(fc) < 0) return true;  // composite fields have no KForm value
  w.U16(fc->ident & FORM_ID_MASK);
  // A form holds the complete value of a partial class, so it is sent as one slice from offset 0
  // over the full class length.
  if (fc->partial) {
    w.U16(0);
    w.U16(static_cast<unsigned>(fc->dsize));
  }
  const unsigned char* data = forms::Data(field);
  // A field without data is sent as a value of all zeros rather than omitted.
  const uint32_t size = data ? forms::DataSize(field) : 0;
  PutValue(w, fc, data, size, "Mox API(rti) hostToNet: Unknown data ");
  return w.ok;
}

}  // namespace

extern "C" {

int form_to_kform(unsigned char** buffer, int* length, FC_STRUCT* cls, Form* form, int noHeader,
                  int msgType, int recType, int seqNo, int recStatus) {
  *buffer = nullptr;
  *length = 0;
  unsigned char* f = reinterpret_cast<unsigned char*>(form);
  if (!f || !forms::Valid(f)) return 1;
  unsigned recordClass = 0;
  // A known cls overrides the form's own class as the record class; a null or unknown one falls
  // back to the form's class.
  if (cls && forms::ByHandle(cls))
    recordClass = static_cast<unsigned>(formclass_get(cls, FC_ATTR_ID));
  else if (const ClassRec* own = forms::ClassOf(f))
    recordClass = own->ident & FORM_ID_MASK;
  if (!recordClass) return 1;
  Writer w{g_record, sizeof g_record};
  bool header = true;
  // Any nonzero header value forces a header, even with noHeader set. A zero recType is replaced
  // by the record class, so the receiver can still tell what the record is.
  if (msgType || recType || seqNo || recStatus)
    PutHeader(w, static_cast<unsigned>(msgType),
              recType ? static_cast<unsigned>(recType) : recordClass, static_cast<unsigned>(seqNo),
              static_cast<unsigned>(recStatus));
  else if (!noHeader)
    PutHeader(w, 0, recordClass, 0, 0);
  else
    header = false;
  const HeaderIds& h = Header();
  const uint32_t word = forms::Get32(f);
  if (word & FORM_PRIMITIVE) {
    WriteField(w, f);
  } else if (word & FORM_INLINE) {
    const uint32_t count = forms::Get16(f + 6);
    for (uint32_t i = 0; i < count && w.ok; ++i) {
      // Offsets are u16s starting at f + 8 and count from f + 4. For i = 2 the entry is read at f
      // + 12, and a value of 40 there puts the field at f + 44.
      unsigned char* field = f + 4 + forms::Get16(f + 8 + 2 * i);
      const unsigned id = forms::Get32(field) & FORM_ID_MASK;
      // The header pairs already carry these four, so writing them again would duplicate them.
      // Without a header they go out as ordinary fields in the form's own order.
      if (header && (id == h.msgType || id == h.recType || id == h.seqNo || id == h.recStatus))
        continue;
      WriteField(w, field);
    }
  }
  // The terminator needs room as well, so ok is tested only after it.
  w.U16(0);
  if (!w.ok) {
    MoxOutput.Err("Mox API: record of class %u does not fit %d bytes\n", recordClass,
                  KFORM_RECORD_MAX);
    return 1;
  }
  *buffer = g_record;
  *length = static_cast<int>(w.n);
  return 0;
}

// cls selects only the record class in the header; the bytes always travel in BUFFER_DATA and
// their number in BUFFER_LEN, so both classes must be defined.
int buffer_to_kform(unsigned char** buffer, int* length, FC_STRUCT* cls, const void* data,
                    int dataLength) {
  *buffer = nullptr;
  *length = 0;
  FC_STRUCT* record = cls ? cls : formclass_get_handle_by_name("BUFFER");
  const ClassRec* rec = record ? forms::ByHandle(record) : nullptr;
  const ClassRec* bufData = forms::ByHandle(formclass_get_handle_by_name("BUFFER_DATA"));
  const ClassRec* bufLen = forms::ByHandle(formclass_get_handle_by_name("BUFFER_LEN"));
  if (!rec || !bufData || !bufLen || kform::ClassLength(bufData) < 0) return 1;
  // The upper bound also keeps the zero-fill length below from going negative. Null data is
  // accepted only with length 0.
  if (dataLength < 0 || (dataLength > 0 && !data) || dataLength > bufData->dsize) {
    MoxOutput.Err("Mox API: buffer of %d bytes does not fit BUFFER_DATA (%d bytes)\n", dataLength,
                  bufData->dsize);
    return 1;
  }
  Writer w{g_record, sizeof g_record};
  PutHeader(w, 0, rec->ident & FORM_ID_MASK, 1, 0);
  w.U16(bufData->ident & FORM_ID_MASK);
  if (unsigned char* at = w.Take(static_cast<uint32_t>(bufData->dsize))) {
    if (dataLength) std::memcpy(at, data, static_cast<size_t>(dataLength));
    // BUFFER_DATA is sent at full class length: 10 bytes in a class of 100 become 10 bytes and 90
    // zeros, and the BUFFER_LEN value of 10 tells the receiver where the data ends.
    std::memset(at + dataLength, 0, static_cast<size_t>(bufData->dsize - dataLength));
  }
  w.Pad();
  w.U16(bufLen->ident & FORM_ID_MASK);
  w.U16(static_cast<unsigned>(dataLength));
  if (!w.ok) return 1;
  *buffer = g_record;
  *length = static_cast<int>(w.n);
  return 0;
}

int construct_page_kform(unsigned char** buffer, int* length, FC_STRUCT* cls, int pageValue,
                         int recordClassId, int third, int fourth, int count,
                         const uint16_t* fieldIds, const int16_t* offsets, const int16_t* lengths,
                         const void* const* data) {
  *buffer = nullptr;
  *length = 0;
  int classId = recordClassId;
  if (!classId) {
    FC_STRUCT* c = cls ? cls : formclass_get_handle_by_name("PAGE");
    if (c && forms::ByHandle(c)) classId = static_cast<int>(formclass_get(c, FC_ATTR_ID));
  }
  if (!classId) return 1;
  if (count < 0 || (count > 0 && (!fieldIds || !lengths || !data))) return 1;
  Writer w{g_page, sizeof g_page};
  // These ids are fixed, unlike those Header looks up, so page updates do not depend on the header
  // classes being defined.
  const int pairs[8] = {4001, pageValue, 4002, classId, 4003, third, 4005, fourth};
  for (int v : pairs) w.U16(static_cast<unsigned>(v));
  for (int i = 0; i < count && w.ok; ++i) {
    const ClassRec* fc = forms::ById(fieldIds[i] & FORM_ID_MASK);
    // Returning in mid-build leaves a partial record in g_page, but *buffer is still null and
    // *length 0, so the caller is not handed it.
    if (!fc || kform::ClassLength(fc) < 0) return 1;
    const int16_t len = lengths[i];
    if (len < 0 || (len > 0 && !data[i])) return 1;
    const unsigned char* bytes = static_cast<const unsigned char*>(data[i]);
    w.U16(fieldIds[i]);
    // A slice is copied as given, without the reordering PutValue does. Five bytes take 12 in the
    // record: id, offset and length at 2 each, the data, and one byte of padding.
    if (fc->partial) {
      w.U16(static_cast<unsigned>(offsets ? offsets[i] : 0));
      w.U16(static_cast<unsigned>(len));
      if (unsigned char* at = w.Take(static_cast<uint32_t>(len))) {
        if (len) std::memcpy(at, bytes, static_cast<size_t>(len));
      }
      w.Pad();
    } else {
      // No length is written for a whole value; the receiver takes it from the class, so PutValue
      // must fill the full class length even when len is shorter.
      PutValue(w, fc, bytes, static_cast<uint32_t>(len), "Mox API(rti) hostToNet: Unknown data ");
    }
  }
  w.U16(0);
  if (!w.ok) {
    MoxOutput.Err("Mox_api (nrti): page update too long %d\n", KFORM_PAGE_MAX);
    return 1;
  }
  *buffer = g_page;
  *length = static_cast<int>(w.n);
  return 0;
}

}  // extern "C"
