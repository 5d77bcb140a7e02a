// The template cache generator: settings, the record of a Pelkline message,
// updates of a cached record, conversion without an image, the control and
// supplementary fields and the KForm output buffer.
#include "msg/cache/MoxTCG.h"

#include <cstdarg>
#include <cstring>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/MoxTCG_int.h"

using namespace moxcache;
using namespace moxtcg_int;

namespace {

// Bound of a default field-list number in both directions; -32767 and 32767 are themselves
// accepted.
constexpr int32_t kFlistLimit = 32767;
// AddKFormSupplementary casts the index to KF_Supplementary, so the order here has to match the
// values of that enum.
const char* const kSupplementary[3] = {"SYMBOL", "SMAP_GROUP", "TEXT_ENCODING"};

}  // namespace

// The buffer pointers start out null, and a null bufStart is what makes a conversion skip all
// buffer output. The cache may be null too, in which case the generator stays unattached and both
// report flags stay 0.
MoxTCG::MoxTCG(MoxCache* cache)
    : bufCapacity(0),
      bufStart(nullptr),
      bufPos(nullptr),
      cache_(cache),
      reportTcgError_(0),
      reportBadPublish_(0),
      noImageList_(nullptr),
      enabled_(1),
      useRecType_(0),
      defaultFlistNo_(0),
      expandEnum_(1),
      seqNoFromRtl_(1),
      seqNoFromData_(0),
      dateConversion_(0),
      result_(Result(kOk)),
      sequence_(0),
      rippleDepth_(0),
      rippleSize_(0) {
  if (cache_ != nullptr) {
    // A generator attached before replaces the earlier one, which the cache
    // then no longer owns.
    if (cache_->tcg_ != nullptr && cache_->tcg_ != this) cache_->tcg_->cache_ = nullptr;
    cache_->tcg_ = this;
  }
  // Runs last because it reads the trace switches through the log of cache_.
  SyncTraces();
}

// The cache deletes its generator; a generator deleted first detaches
// itself so that the cache does not delete it again.
MoxTCG::~MoxTCG() {
  if (cache_ != nullptr && cache_->tcg_ == this) cache_->tcg_ = nullptr;
}

// Each outcome is also kept in result_, because the void steps of a conversion have no other way
// to report. Their callers read result_.code afterwards and reset it with Done(kOk) when the
// failure is not to spread.
MoxErr MoxTCG::Done(int32_t code) {
  result_ = Result(code);
  return result_;
}

// Setter body for settings that must not change while the cache is active: it then answers kActive
// and leaves the flag as it was.
MoxErr MoxTCG::Locked(uint8_t& flag, uint8_t on) {
  if (cache_ != nullptr && cache_->IsActive()) return Done(kActive);
  flag = on;
  return Done(kOk);
}

// Counterpart of Locked for settings that may change at any time, active cache or not.
MoxErr MoxTCG::Free(uint8_t& flag, uint8_t on) {
  flag = on;
  return Done(kOk);
}

// A number out of range, such as 32768, is refused and the earlier default stays. ReadCfile treats
// the same case differently and falls back to 0.
MoxErr MoxTCG::SetDefaultFlistNo(int32_t n) {
  if (n < -kFlistLimit || n > kFlistLimit) return Done(kBadArg);
  defaultFlistNo_ = n;
  return Done(kOk);
}

// The locals passed to GetChildValues are preloaded with the current settings, so a value the call
// does not write comes back unchanged. A missing block is kBadArg and changes nothing.
MoxErr MoxTCG::ReadCfile(MoxCfileToken* token, const char* name) {
  if (token == nullptr || name == nullptr) return Done(kBadArg);
  MoxCfileToken* block = token->Find(name);
  if (block == nullptr) return Done(kBadArg);
  // On an active cache these three settings are passed over without an error; the ones read
  // further down are taken in either state.
  if (cache_ == nullptr || !cache_->IsActive()) {
    char enabled = char(enabled_), expand = char(expandEnum_), date = char(dateConversion_);
    block->GetChildValues("CLASSIC_ZUB_EMULATION", MOXCFILE_BOOLEAN, &enabled,
                          "EXPAND_ENUMERATIONS_FOR_KFORM", MOXCFILE_BOOLEAN, &expand,
                          "DATE_CONVERSION_FOR_KFORM", MOXCFILE_BOOLEAN, &date, MOXCFILE_END);
    enabled_ = enabled ? 1 : 0;
    expandEnum_ = expand ? 1 : 0;
    dateConversion_ = date ? 1 : 0;
  }
  char recType = char(useRecType_), fromRtl = char(seqNoFromRtl_), fromData = char(seqNoFromData_);
  int flistNo = defaultFlistNo_;
  block->GetChildValues("USE_REC_TYPE_FROM_DATA", MOXCFILE_BOOLEAN, &recType,
                        "DEFAULT_FLIST_NUMBER", MOXCFILE_INT, &flistNo, "USE_SEQ_NO_FROM_RTL",
                        MOXCFILE_BOOLEAN, &fromRtl, "USE_SEQ_NO_FROM_DATA", MOXCFILE_BOOLEAN,
                        &fromData, MOXCFILE_END);
  useRecType_ = recType ? 1 : 0;
  seqNoFromRtl_ = fromRtl ? 1 : 0;
  seqNoFromData_ = fromData ? 1 : 0;
  // A bad number does not fail the call: 40000 is logged, the default becomes 0, which
  // FlistNumber's callers take as no field list, and the result is still kOk.
  if (flistNo < -kFlistLimit || flistNo > kFlistLimit) {
    if (cache_ != nullptr)
      cache_->Log()->PrintErr(2, 0,
                              "\nInvalid DEFAULT_FLIST_NUMBER,%d is not in the range of [%d,%d]\n",
                              flistNo, -kFlistLimit, kFlistLimit);
    flistNo = 0;
  }
  defaultFlistNo_ = flistNo;
  return Done(kOk);
}

MoxErr MoxTCG::TraceConfig() {
  if (cache_ != nullptr) {
    MoxLog* log = cache_->Log();
    auto tf = [](uint8_t on) { return on ? "True" : "False"; };
    log->Print("  Expand enum             = %s\n", tf(expandEnum_));
    log->Print("  Date convert            = %s\n", tf(dateConversion_));
    log->Print("  Use SEQ_NO from field   = %s\n", tf(seqNoFromData_));
  }
  return Done(kOk);
}

// Copies the two trace switches into flags so that the trace methods test one byte per call. A
// switch changed in the log later has no effect here until this runs again.
void MoxTCG::SyncTraces() {
  MoxLog* log = cache_ ? cache_->Log() : nullptr;
  reportTcgError_ = log && log->TraceIsEnabled("REPORT_TCG_ERROR") ? 1 : 0;
  reportBadPublish_ = log && log->TraceIsEnabled("REPORT_BAD_PUBLISH_DATA") ? 1 : 0;
}

void MoxTCG::TraceTcg(const char* format, ...) {
  if (!reportTcgError_ || cache_ == nullptr) return;
  va_list args;
  va_start(args, format);
  cache_->Log()->DoTrace("REPORT_TCG_ERROR", 0, format, args);
  va_end(args);
}

void MoxTCG::TraceBadPublish(const char* format, ...) {
  if (!reportBadPublish_ || cache_ == nullptr) return;
  va_list args;
  va_start(args, format);
  cache_->Log()->DoTrace("REPORT_BAD_PUBLISH_DATA", 0, format, args);
  va_end(args);
}

// Leaves a lasting mark on the cache, whereas result_ is reset from field to field.
void MoxTCG::SetErrorSeen() {
  if (cache_ != nullptr) cache_->errorSeen_ = 1;
}

// --- the record of a message

int32_t MoxTCG::FlistNumber(MoxMsg* msg) {
  // The first source with a nonzero number wins: the message's own field list, REC_TYPE if
  // enabled, the template id, then the default. With 0 from the first three and a default of 5 the
  // answer is 5. Without a message it is 0, not the default.
  if (msg == nullptr) return 0;
  if (const int32_t n = msg->PelkFieldList()) return n;
  if (useRecType_) {
    int32_t recType = 0;
    // A REC_TYPE that is missing or 0 does not end the search; the template id is tried next.
    if (msg->Get("REC_TYPE", recType).code == 0 && recType != 0) return recType;
  }
  if (const int32_t id = moxtcg_int::TemplateId(msg)) return id;
  return defaultFlistNo_;
}

bool MoxTCG::FieldList(int32_t number, uint32_t& classId, const char*& sector) {
  return moxtcg_int::FindFieldList(cache_, number, classId, sector);
}

// recordNumber is set before the record is looked up. A null result with a nonzero number
// therefore means that the number is known but has no usable record, and one with 0 that no number
// was found or there is no cache.
MoxCacheRid* MoxTCG::GetKFormTemplate(MoxMsg* msg, int32_t& recordNumber) {
  recordNumber = 0;
  if (cache_ == nullptr) return nullptr;
  const int32_t number = FlistNumber(msg);
  recordNumber = number;
  if (number == 0) return nullptr;
  uint32_t classId = 0;
  const char* sector = nullptr;
  if (!FieldList(number, classId, sector)) return nullptr;
  const uint32_t index = cache_->KFormRecord(classId);
  MoxCacheRid* record = index ? cache_->RidAt(index) : nullptr;
  if (record == nullptr) return nullptr;
  record->headerWord = 32767;
  // The map is built on first use; without it RecordEntry finds no entry for any field of the
  // record.
  if (record->updateMap == nullptr) cache_->BuildFidToFlistMap(record);
  return record;
}

const char* MoxTCG::GetSectorFromMsg(MoxMsg* msg) {
  const int32_t number = FlistNumber(msg);
  uint32_t classId = 0;
  const char* sector = nullptr;
  if (number == 0 || !FieldList(number, classId, sector)) return nullptr;
  return sector;
}

// --- record slots

MoxCacheFlist* MoxTCG::RecordEntry(MoxCacheRid* record, uint32_t fidIndex) {
  // updateMap is indexed by the cache's field index, valid from 1 to largestFid. Index 0 means no
  // field, and a 0 stored in the map means that the record does not carry the field; both give
  // null.
  if (record == nullptr || record->updateMap == nullptr || fidIndex == 0 ||
      fidIndex > record->largestFid)
    return nullptr;
  const uint32_t flist = record->updateMap[fidIndex];
  return flist ? cache_->FlistAt(flist) : nullptr;
}

// Gives the field only if the record carries it, so a non-null result guarantees that entry is set
// as well. On failure entry is null.
MoxCacheFid* MoxTCG::KFormFieldOf(MoxCacheRid* record, uint32_t kformId, MoxCacheFlist*& entry) {
  entry = nullptr;
  const uint32_t index = kformId ? cache_->KFormFid(kformId) : 0;
  if (index == 0) return nullptr;
  entry = RecordEntry(record, index);
  return entry ? cache_->FidAt(index) : nullptr;
}

// With keepDeltaFids each slot begins with a mark byte and the value follows it. For offset 10 the
// mark is at 10 and the value at 11; without the setting the value is at 10 and mark is null.
char* MoxTCG::ImageSlot(MoxCacheMsg* handle, MoxCacheFlist* entry, char*& mark) {
  mark = nullptr;
  if (handle == nullptr || handle->imageStart_ == nullptr || entry == nullptr) return nullptr;
  char* at = handle->imageStart_ + entry->offset;
  if (cache_->set_.keepDeltaFids) mark = at++;
  return at;
}

// Accepts the null mark ImageSlot gives when no mark bytes are kept, so callers need not test for
// it.
void MoxTCG::MarkChanged(char* mark) {
  if (mark != nullptr && cache_->set_.keepDeltaFids && cache_->set_.setDeltaFids)
    *mark = static_cast<char>(0x80);
}

// --- the buffer

uint32_t MoxTCG::BufferLimit() const { return bufCapacity < kBufferMax ? bufCapacity : kBufferMax; }

// Lays out two 4-byte words and then four control fields of 2 bytes id and 2 bytes value, ending
// at byte 24, which kHeaderSize has to cover. It must come before anything else written to the
// buffer, since it sets bufPos for the later fields.
bool MoxTCG::WriteHeader(uint16_t messageType, int32_t recordId, uint16_t sequence) {
  if (bufCapacity < kHeaderSize) {
    TraceTcg(
        "\nCould not add control fields into TCG buffer\nsince the data would exceed buffer "
        "limit (%u).\n",
        bufCapacity);
    SetErrorSeen();
    Done(kOutputLimit);
    return false;
  }
  MoxFList* fl = cache_->FieldLists();
  char* p = bufStart;
  MoxMsg::SetU32(p, 0x11111112u);
  // Length word, left at 0 until CloseBuffer knows the final size.
  MoxMsg::SetU32(p + 4, 0);
  // The record id goes out as its low 16 bits with the top bit set, so 5 becomes 0x8005.
  // UpdateControlField uses the same values in the same order.
  const uint16_t values[4] = {messageType, static_cast<uint16_t>(uint32_t(recordId) | 0x8000u),
                              sequence, 0};
  for (int i = 0; i < 4; ++i) {
    // The two top bits are set on each field id in the buffer: id 3 is written as 0xC003.
    MoxMsg::SetU16(p + 8 + 4 * i, static_cast<uint16_t>(0xC000u | fl->ControlKFormId(i)));
    MoxMsg::SetU16(p + 10 + 4 * i, values[i]);
  }
  bufPos = bufStart + kHeaderSize;
  return true;
}

// Does nothing after a failure, so an overflowed buffer keeps length 0 and has no closing id.
void MoxTCG::CloseBuffer() {
  if (bufStart == nullptr || result_.code != kOk) return;
  const uint64_t used = uint64_t(bufPos - bufStart);
  if (used + 2 > bufCapacity || used + 2 > kBufferMax) {
    TraceTcg(
        "\nCould not add the close FID (00) into TCG buffer\nsince the data would exceed buffer "
        "limit (%u).\n",
        BufferLimit());
    SetErrorSeen();
    Done(kOutputLimit);
    return;
  }
  MoxMsg::SetU16(bufPos, 0);
  bufPos += 2;
  // The length leaves out the first 8 bytes but counts the closing id: with 40 bytes used, 42 are
  // in the buffer and 34 is stored.
  MoxMsg::SetU32(bufStart + 4, static_cast<uint32_t>(used + 2 - 8));
}

// The list runs through the cache's own field objects, so nothing is deleted here; links and value
// pointers are only reset, lest they carry over into the next message. The next link is read
// before it is cleared.
void MoxTCG::ClearList(MoxCacheFid*& head) {
  MoxCacheFid* f = head;
  while (f != nullptr) {
    MoxCacheFid* next = f->updateLink;
    f->updateLink = nullptr;
    f->updateValue = nullptr;
    f = next;
  }
  head = nullptr;
}

void MoxTCG::DumpKFormBuffer(FILE* file) {
  if (file == nullptr || bufStart == nullptr || bufPos == nullptr) return;
  // Read as unsigned bytes; a negative char would be widened and print as ffffff80 instead of 80.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bufStart);
  const ptrdiff_t n = bufPos - bufStart;
  for (ptrdiff_t i = 0; i < n; ++i) {
    std::fprintf(file, "%02x", p[i]);
    if ((i + 1) % 4 == 0) std::fputc(' ', file);
    if ((i + 1) % 32 == 0) std::fputc('\n', file);
  }
  std::fputc('\n', file);
}

// --- control fields

void MoxTCG::UpdateControlField(uint16_t messageType, MoxCacheMsg* handle, MoxCacheRid* record,
                                uint16_t sequence) {
  // Image counterpart of WriteHeader: the same four values, but written into the record's slots in
  // the width each field has there. Control fields the record does not carry are skipped.
  if (cache_ == nullptr || handle == nullptr || record == nullptr) return;
  MoxFList* fl = cache_->FieldLists();
  const uint16_t values[4] = {
      messageType, static_cast<uint16_t>(uint32_t(handle->ridId_) | 0x8000u), sequence, 0};
  const bool delta = cache_->set_.deltaProcessing != 0;
  for (int i = 0; i < 4; ++i) {
    MoxCacheFlist* entry = nullptr;
    MoxCacheFid* f = KFormFieldOf(record, fl->ControlKFormId(i), entry);
    if (f == nullptr) continue;
    char* mark = nullptr;
    char* slot = ImageSlot(handle, entry, mark);
    // The value is assembled in an 8-byte array, so wider fields are left alone.
    if (slot == nullptr || f->size == 0 || f->size > 8) continue;
    char value[8];
    moxcache_int::StoreBE(value, f->size, values[i]);
    // In delta mode an equal value leaves both slot and mark untouched, so that only real changes
    // are marked.
    if (delta && std::memcmp(slot, value, f->size) == 0) continue;
    std::memcpy(slot, value, f->size);
    MarkChanged(mark);
  }
}

// --- supplementary fields

void MoxTCG::AddKFormSupplementary(const char* subject, MoxCacheMsg* handle, MoxCacheRid* record,
                                   unsigned char toBuffer, unsigned char noImage) {
  if (cache_ == nullptr || record == nullptr) return;
  for (int which = 0; which < 3; ++which) {
    // The KForm field of that name (a namesake without KForm id is passed).
    MoxCacheFid* f = nullptr;
    while ((f = cache_->GetFidByName(0, kSupplementary[which], f)) != nullptr)
      if (f->kformId != 0) break;
    if (f == nullptr) continue;
    MoxCacheFlist* entry = RecordEntry(record, cache_->FidIndex(f));
    if (entry == nullptr) continue;
    AddOneKFormSupplementary(subject, handle, record, entry, f->kformId,
                             static_cast<KF_Supplementary>(which), toBuffer, noImage);
    // A full buffer ends the work and the code stays in result_ for ConvertMessage. Any other
    // failure is traced and reset, so the next field still gets its turn.
    if (result_.code == kOutputLimit) return;
    if (result_.code != kOk) {
      TraceTcg("\nCould not add supplementary field %s\nSubject=%s\n", kSupplementary[which],
               subject ? subject : "<null>");
      Done(kOk);
    }
  }
}

void MoxTCG::AddOneKFormSupplementary(const char* subject, MoxCacheMsg* handle,
                                      MoxCacheRid* record, MoxCacheFlist* entry, uint16_t fieldId,
                                      KF_Supplementary which, unsigned char toBuffer,
                                      unsigned char noImage) {
  // The value is worked out once and then written to the buffer, the image or both. The two places
  // differ in form: the buffer gets an id and zero padding, the image only the value and possibly
  // a NUL.
  if (cache_ == nullptr || entry == nullptr) return;
  MoxCacheFid* f = cache_->FidAt(entry->fid);
  if (f == nullptr) return;
  const char* s = subject ? subject : "<null>";
  const uint32_t n = f->size;
  const uint32_t width = Even(n);
  char* place = nullptr;
  if (toBuffer && bufStart != nullptr) {
    // Space for the 2-byte id and the padded value is checked before anything is written, so no
    // partial field is left behind. A field of 5 bytes needs 6 plus 2, that is 8.
    if (uint64_t(bufPos - bufStart) + width + 2 > bufCapacity) {
      TraceTcg(
          "\nCould not add KForm supplementary fields into TCG buffer\nsince the data would "
          "exceed buffer limit (%u).\nSubject=%s, Record=%s\n",
          bufCapacity, s, cache_->RidName(record));
      SetErrorSeen();
      Done(kOutputLimit);
      return;
    }
    place = bufPos;
  }
  // The value: text (with its length) or the number 2.
  char symbol[256];
  const char* text = nullptr;
  uint32_t length = 0;
  char number[8] = {0};
  bool isText = true;
  switch (which) {
    case KF_SYMBOL:
      length = MoxCache::ConvertSymbol(subject, symbol, 255);
      text = symbol;
      break;
    case KF_SMAP_GROUP: {
      uint32_t classId = 0;
      const char* sector = nullptr;
      // The number comes from the cached image if there is one, otherwise from the record. An
      // unknown list or a null sector gives an empty text, so the field is written blank.
      text = FieldList(handle ? handle->ridId_ : record->recordId, classId, sector) && sector
                 ? sector
                 : "";
      length = static_cast<uint32_t>(std::strlen(text));
      break;
    }
    case KF_TEXT_ENCODING:
      // Keeps the NUL handling below away from the number. In a 2-byte field its bytes are 00 02.
      isText = false;
      moxcache_int::StoreBE(number, n < sizeof number ? n : sizeof number, 2);
      text = number;
      length = n < sizeof number ? n : sizeof number;
      break;
  }
  // Text longer than the field is cut to the field's size without an error.
  if (length > n) length = n;
  if (place != nullptr) {
    MoxMsg::SetU16(place, static_cast<uint16_t>(0xC000u | fieldId));
    // Clears the whole padded width first, so neither the rest of a short text nor the pad byte
    // holds old buffer contents.
    std::memset(place + 2, 0, width);
    std::memcpy(place + 2, text, length);
    bufPos = place + 2 + width;
  }
  if (noImage) return;
  char* mark = nullptr;
  char* slot = ImageSlot(handle, entry, mark);
  if (slot == nullptr) return;
  const bool delta = cache_->set_.deltaProcessing != 0;
  // Text that fills the field exactly gets no NUL. For a shorter one only the text and its NUL are
  // compared and written: 3 characters in an 8-byte slot touch 4 bytes, and the rest keeps what it
  // had.
  const bool nulAfter = isText && length < n;
  if (delta && std::memcmp(slot, text, length) == 0 && (!nulAfter || slot[length] == '\0'))
    return;
  std::memcpy(slot, text, length);
  if (nulAfter) slot[length] = '\0';
  MarkChanged(mark);
}

// --- whole messages

void MoxTCG::ConvertFields(const char* subject, MoxCacheMsg* handle, MoxCacheRid* record,
                           MoxMsg* msg, MoxMsg* changes) {
  // Follows each field from its Pelkline id to the cache's field, on to the mapped KForm field and
  // to the record's entry. A field that fails at any step is left out and the message goes on;
  // only a full buffer stops the loop.
  const bool toBuffer = bufStart != nullptr;
  const bool noImage = handle == nullptr;
  const char* s = subject ? subject : "<null>";
  const char* what = noImage ? "convert" : "update";
  const uint16_t kind = msg->PelkMsgType();
  cache_->RefreshDataTable();
  MoxField field;
  field.SetNamesOnly(true);
  for (MoxErr e = field.First(msg); e.code == 0; field.SetNamesOnly(true), e = field.Next()) {
    const int32_t pelkFid = field.SignedFieldId();
    const char* name = field.Name() ? field.Name() : "<null name>";
    // The upper bound is tested before PelkFid is called. The id is signed, so negative ones pass
    // this test and are left to PelkFid.
    const uint32_t pIndex = pelkFid > cache_->pelkLargestId_ ? 0 : cache_->PelkFid(pelkFid);
    MoxCacheFid* pf = pIndex ? cache_->FidAt(pIndex) : nullptr;
    if (pf == nullptr) {
      cache_->Log()->Trace("BAD_MSG_DATA",
                           "\nSkipping %s %s (%s/%d)\nsince FID not in Pelkline dictionary.\n"
                           "Subject=%s\n",
                           what, name, MoxMsg::TypeStr(field.Type()), int(field.Size()), s);
      SetErrorSeen();
      continue;
    }
    MoxCacheFid* target = pf->mappedKFormField ? cache_->FidAt(pf->mappedKFormField) : nullptr;
    // An unmapped field is only traced; unlike an unknown id it does not set the cache's error
    // mark.
    if (target == nullptr) {
      TraceBadPublish("\nCould not map Pelkline fid %d to QUOR\nField Name=%s, Subject=%s\n",
                      int(pelkFid), name, s);
      continue;
    }
    MoxCacheFlist* entry = RecordEntry(record, pf->mappedKFormField);
    // A mapped field that this record does not carry is passed over without a trace.
    if (entry == nullptr) continue;
    MoxMsg_dict* dictEntry = const_cast<MoxMsg_dict*>(cache_->DataEntry(target->kformId));
    // Clears the result so that the code tested after the call belongs to this field alone.
    Done(kOk);
    UpdateOnePelkAsKForm(subject, handle, record, &field, nullptr, entry, target, dictEntry, kind,
                         pelkFid, 0, toBuffer ? 1 : 0, noImage ? 1 : 0, changes);
    // Leaves kOutputLimit in result_, which ConvertMessage returns and which keeps CloseBuffer
    // from closing the buffer.
    if (result_.code == kOutputLimit && toBuffer) return;
    if (result_.code != kOk) {
      if (noImage)
        cache_->Log()->Trace("BAD_MSG_DATA",
                             "\nField %s (%s/%d)\ncan't be converted to QUOR KForm field.\n"
                             "Subject=%s\n",
                             name, MoxMsg::TypeStr(field.Type()), int(field.Size()), s);
      else
        cache_->Log()->Trace("BAD_MSG_DATA",
                             "\nField %s (%s/%d)\ncan't be converted to QUOR KForm field.\n"
                             "Subject=%s, Record=%s\n",
                             name, MoxMsg::TypeStr(field.Type()), int(field.Size()), s,
                             cache_->RidName(record));
      SetErrorSeen();
      // Without this reset a failure in the last field would make CloseBuffer skip the closing id
      // and the length.
      Done(kOk);
    }
  }
}

// The steps both conversions share: header, supplementary fields of
// images, control fields of a cached image, the fields, the list emptied and
// the buffer closed. handle is null without a cached image.
MoxErr MoxTCG::ConvertMessage(const char* subject, MoxCacheMsg* handle, MoxCacheRid* record,
                              int32_t recordId, MoxMsg* msg, MoxMsg* changes) {
  // Without the map each field would be taken as not carried by the record and the message would
  // convert to nothing, so a failed build ends the conversion here.
  if (record->updateMap == nullptr && cache_->BuildFidToFlistMap(record).code != kOk)
    return Done(kNoMemory);
  const uint16_t kind = msg->PelkMsgType();
  const bool image = kind == kKindImage318 || kind == kKindImage340;
  const uint16_t messageType = image ? 0 : 1;
  // Starts at 0 when the number is not to come from the message's RTL.
  sequence_ = seqNoFromRtl_ ? msg->PelkRtl() : 0;
  rippleDepth_ = 0;
  const bool toBuffer = bufStart != nullptr;
  if (toBuffer && !WriteHeader(messageType, recordId, sequence_)) return result_;
  if (image) {
    AddKFormSupplementary(subject, handle, record, toBuffer ? 1 : 0, handle ? 0 : 1);
    if (result_.code == kOutputLimit) return result_;
  }
  if (handle != nullptr) UpdateControlField(messageType, handle, record, sequence_);
  ConvertFields(subject, handle, record, msg, changes);
  if (handle == nullptr) cache_->DumpBadMessage(msg);
  // Reached even if the fields overflowed the buffer, so the list is empty before the next
  // message.
  ClearList(handle ? handle->updateList_ : noImageList_);
  if (toBuffer) CloseBuffer();
  // Fields that could not be converted do not show in the return value, which is kOk unless the
  // buffer overflowed; they are seen only in the traces and the cache's error mark.
  return Done(result_.code == kOutputLimit ? kOutputLimit : kOk);
}

// Needs a handle that already has its record and image. The image is updated in place, and the
// buffer is filled as well if bufStart is set.
MoxErr MoxTCG::UpdatePelkAsKForm(MoxCacheMsg* handle, MoxMsg* msg, MoxMsg* changes) {
  Done(kOk);
  if (cache_ == nullptr || handle == nullptr || msg == nullptr || handle->rid_ == nullptr ||
      handle->imageStart_ == nullptr)
    return Done(kBadArg);
  return ConvertMessage(handle->subject_, handle, handle->rid_, handle->ridId_, msg, changes);
}

// Converts without touching a cached image, so the buffer is the only message output. The record
// may be null and is then looked up by subject and message.
MoxErr MoxTCG::ConvertWithPelk(const char* subject, MoxMsg* msg, MoxCacheRid* record,
                               MoxMsg* changes) {
  Done(kOk);
  if (cache_ == nullptr || msg == nullptr) return Done(kBadArg);
  if (record == nullptr) record = cache_->GetRid(const_cast<char*>(subject), msg, nullptr);
  // The kind sits in kindName from bit 30 upwards. The test also covers a record the caller passed
  // in, as the steps that follow rely on KForm fields.
  if (record == nullptr || (record->kindName >> 30) != moxcache_int::kRidKForm)
    return Done(kBadArg);
  return ConvertMessage(subject, nullptr, record, record->recordId, msg, changes);
}
