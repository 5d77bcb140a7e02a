// Native messages carrying a record's fields by name, converted into the
// Pelkline images the generator keeps (with or without template), and KForm
// and native record messages converted into Pelkline text without any
// cached item. Each native field is found in its KForm record by name,
// brought to the KForm field's type and size, and handed to UpdateOneKForm.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/MoxRCG.h"
#include "msg/cache/MoxRCG_int.h"

using namespace moxcache;
using namespace moxrcg;

namespace {

// Texts and hints converted for the KForm field are at most this long.
constexpr uint32_t kQuorWork = 2000;

// Log texts print names with %s, which must not get a null pointer.
const char* NameOr(const char* name) { return name ? name : "<null name>"; }

// The record kind sits in the bits of kindName from 30 upwards; the bits below are not part of the
// test.
bool IsKFormRecord(const MoxCacheRid* record) {
  return record && (record->kindName >> 30) == moxcache_int::kRidKForm;
}

// Buffers a converted field points into; they live for one field.
struct QuorValue {
  char text[kQuorWork];
  char hint[kQuorWork];
  unsigned long long intValue;
  double realValue;
};

// Brings a native field to the type and size of its KForm field. converted
// keeps no name when the value is to be used as it is. Family 3 results.
MoxErr ConvertToQuor(MoxField& value, const MoxCacheFid* kform, QuorValue& q,
                     MoxField& converted) {
  // A null name tells WriteRoutedField that the value needs no conversion and is to be used as it
  // came.
  converted.Rename(nullptr);
  const MoxMsg_type kt = static_cast<MoxMsg_type>(kform->type);
  void* out = nullptr;
  switch (kt) {
    case MOXMSG_STRING:
    case MOXMSG_OPAQUE:
      // A value of the same type passes whatever its length; only values of another type are
      // converted and meet the size limit below.
      if (value.Type() == kt) return moxmsg::Result(0);
      // A size equal to the work area is refused too, so 1999 is the largest size converted and a
      // zero byte stays behind the text.
      if (kform->size >= kQuorWork) return moxmsg::Result(6);
      out = q.text;
      break;
    case MOXMSG_BOOLEAN:
    case MOXMSG_INT:
    case MOXMSG_UINT:
      // Wider numbers than the store cannot be KForm values.
      if (kform->size > sizeof q.intValue) return moxmsg::Result(6);
      out = &q.intValue;
      break;
    case MOXMSG_REAL:
      if (kform->size > sizeof q.realValue) return moxmsg::Result(6);
      out = &q.realValue;
      break;
    case MOXMSG_PARTIAL:
      return moxmsg::Result(0);
    default:
      return moxmsg::Result(1);
  }
  // Clears the whole store first, so bytes the conversion does not write are zero and not left
  // from the stack.
  std::memset(out, 0, kt == MOXMSG_STRING || kt == MOXMSG_OPAQUE ? kQuorWork : 8);
  const MoxErr e = value.Convert(kt, kform->size, out);
  if (e.code != 0) return e;
  if (kform->hintSize >= kQuorWork) return moxmsg::Result(6);
  std::memset(q.hint, 0, 4);
  if (kform->hintSize) {
    if (value.HintSize())
      value.HintConvert(static_cast<MoxMsg_type>(kform->hintType), kform->hintSize, q.hint);
    // The new field is built on the buffers in q, so q has to stay alive until the field has been
    // used. WriteRoutedField keeps both in the same scope for that reason.
    converted = MoxField(value.Name(), kt, kform->size, out,
                         static_cast<MoxMsg_type>(kform->hintType), kform->hintSize, q.hint);
  } else {
    converted = MoxField(value.Name(), kt, kform->size, out);
  }
  return moxmsg::Result(0);
}

}  // namespace

// Gives each field of the image its value position and chains it in updateList_, so that later
// look-ups need no search through the image. A field met twice keeps its first position and is
// linked once. The positions hold only while the image stays where it is.
void MoxRCG::LinkImageFields(MoxCacheMsg* msg) {
  MoxCacheField f(msg);
  for (uint32_t at = f.First(); at == 0; at = f.Next()) {
    MoxCacheFid* fid = f.Fid();
    if (fid == nullptr || fid->updateValue) continue;
    fid->updateValue = f.Value();
    fid->updateLink = msg->updateList_;
    msg->updateList_ = fid;
  }
}

// Finds the Pelkline field a KForm field goes to, or returns null when it is to be skipped. With a
// template, presence is read from its update map and entry is set; without one it is the position
// LinkImageFields left. Without a message there is no image to check and a mapping is enough.
MoxCacheFid* MoxRCG::RouteField(MoxCacheFid* source, MoxCacheMsg* msg, MoxCacheRid* tmpl,
                               MoxCacheFlist*& entry, const char* subject, int32_t flistNo,
                               const MoxField* byName) {
  entry = nullptr;
  MoxLog* log = cache->Log();
  const bool control = IsControl(source);
  // Without item control fields are left out as a whole.
  if (msg == nullptr && removeControlFields && control) return nullptr;
  // Index 0 means no mapping. An index outside the field table is treated the same way, so fids_
  // is not read beyond its used part.
  const uint32_t mapped = source->mappedPelkField < cache->fidUsed_ ? source->mappedPelkField : 0;
  // Fields that may drop out without a report or an error mark: control fields when these are
  // removed, otherwise only the unmapped field with control id 3.
  const bool passedOver = removeControlFields
                              ? control
                              : (source->kformId == cache->FieldLists()->ControlKFormId(3) &&
                                 mapped == 0);
  if (mapped == 0) {
    if (passedOver) return nullptr;
    if (reportBadPublishData) {
      std::string what;
      if (byName) {
        const char* name = NameOr(byName->Name());
        const char* type = MoxMsg::TypeStr(byName->Type());
        // The 32 extra bytes cover the fixed text (10), the size with its sign (at most 11) and
        // the NUL. The second resize cuts the string to the length really printed.
        what.resize(std::strlen(name) + std::strlen(type) + 32);
        what.resize(size_t(std::snprintf(&what[0], what.size(), "Field %s (%s/%d)", name, type,
                                         int(byName->Size()))));
      } else {
        what = "QUOR field id " + std::to_string(source->kformId);
      }
      if (tmpl)
        log->Trace("REPORT_BAD_PUBLISH_DATA",
                   "\nNo mapping for %s\nto PelkLine data dictionary.\nSubject=%s, FList=%d\n",
                   what.c_str(), subject, int(flistNo));
      else
        log->Trace("REPORT_BAD_PUBLISH_DATA",
                   "\nNo mapping for %s\nto PelkLine data dictionary.\nSubject=%s\n",
                   what.c_str(), subject);
    }
    // The error mark is set even when reportBadPublishData is off and nothing is logged.
    cache->errorSeen_ = 1;
    return nullptr;
  }
  MoxCacheFid* target = &cache->fids_[mapped];
  if (msg == nullptr) return target;
  bool present;
  if (tmpl) {
    // The map is read only up to the largest field plus the padding. With 300 and 20, index 320 is
    // looked up and 321 counts as absent. A negative padding adds nothing.
    const uint32_t limit =
        uint32_t(tmpl->largestFid) + uint32_t(tmpl->flistPadding > 0 ? tmpl->flistPadding : 0);
    const uint32_t at = mapped <= limit ? tmpl->updateMap[mapped] : 0;
    entry = at ? cache->FlistAt(at) : nullptr;
    present = entry != nullptr;
  } else {
    present = target->updateValue != nullptr;
  }
  if (present) return target;
  if (passedOver) return nullptr;
  if (tmpl)
    log->Trace("FIELD_NOT_IN_RECORD",
               "\nSkipping update field %s (fid %d)\nsince not in cached message.\nSubject=%s, "
               "FList=%d\n",
               cache->Name(target->name), int(target->pelkId), subject, int(flistNo));
  else
    log->Trace("FIELD_NOT_IN_RECORD",
               "\nSkipping update field %s (fid %d)\nsince not in cached message.\nSubject=%s\n",
               cache->Name(target->name), int(target->pelkId), subject);
  cache->errorSeen_ = 1;
  return nullptr;
}

// Both control ids must be nonzero, or a field with id 0 would match a control field that is not
// set up.
bool MoxRCG::IsRecordType(const MoxCacheFid* source, const MoxCacheFid* target) const {
  const uint16_t recType = cache->FieldLists()->ControlKFormId(1);
  const int16_t pelkRecType = cache->FieldLists()->ControlPelkId(1);
  return recType != 0 && pelkRecType != 0 && source->kformId == recType &&
         target->pelkId == pelkRecType;
}

// Resets the fields marked while converting without an item. The next link is read before it is
// cleared, since the chain runs through the fields themselves. Without this the dictionary entries
// would keep pointers into a finished message.
void MoxRCG::ClearWrittenList() {
  for (MoxCacheFid* f = writtenList; f;) {
    MoxCacheFid* next = f->thirdLink;
    f->thirdLink = nullptr;
    f->thirdValue = nullptr;
    f = next;
  }
  writtenList = nullptr;
}

MoxErr MoxRCG::UpdatePelkFidsWithMoxMsg(MoxCacheMsg* msg, MoxMsg* update, MoxCacheRid* record,
                                        MoxMsg* changes) {
  return UpdateNative(msg, update, record, changes, true);
}

MoxErr MoxRCG::UpdatePelkWithMoxMsg(MoxCacheMsg* msg, MoxMsg* update, MoxCacheRid* record,
                                    MoxMsg* changes) {
  return UpdateNative(msg, update, record, changes, false);
}

// Common path of both native updates: find the KForm record, open the message, route each field by
// name, fill up images and close with FS. A field that cannot be matched or converted is logged
// and skipped, and the update still ends with kOk.
MoxErr MoxRCG::UpdateNative(MoxCacheMsg* msg, MoxMsg* update, MoxCacheRid* record,
                            MoxMsg* changes, bool withTemplate) {
  if (msg == nullptr || update == nullptr || msg->Item() == nullptr) return Done(kBadArg);
  MoxLog* log = cache->Log();
  const char* subject = msg->Subject() ? msg->Subject() : "";
  MoxCacheRid* tmpl = withTemplate ? msg->Rid() : nullptr;
  if (withTemplate) {
    if (tmpl == nullptr) return Done(kBadArg);
    // The map is built on first use and then stays with the record. RouteField reads it for
    // template images, so it must exist before the first field.
    if (tmpl->updateMap == nullptr && cache->BuildFidToFlistMap(tmpl).code != kOk)
      return Done(cache->LastResult());
  }
  // The KForm record: the update's, the one the image was generated from,
  // or (template images) the one of the template's field list.
  MoxCacheRid* krec = IsKFormRecord(record) ? record : nullptr;
  if (krec == nullptr && msg->Item()->kformRecord)
    krec = cache->RidAt(msg->Item()->kformRecord);
  if (krec == nullptr && withTemplate) {
    moxrcg_int::FlistEntry e;
    // Looks for the field list whose number is the template's recordId and takes the KForm record
    // of its class. The walk ends at the first hit.
    for (uint32_t i = 0; i < moxrcg_int::EntryCount(cache) && krec == nullptr; ++i)
      if (moxrcg_int::EntryAt(cache, i, e) && e.number == tmpl->recordId &&
          cache->KFormRecord(e.classId))
        krec = cache->RidAt(cache->KFormRecord(e.classId));
  }
  if (!IsKFormRecord(krec)) {
    log->Trace("BAD_RECORD", "\nMoxMsg does not contain required REC_TYPE field.\nSubject=%s\n",
               subject);
    cache->errorSeen_ = 1;
    return Done(kBadArg);
  }
  if (krec->updateMap == nullptr && cache->BuildFidToFlistMap(krec).code != kOk)
    return Done(cache->LastResult());
  // Without a template RouteField tells presence by updateValue, so the positions must be set
  // before any field is routed.
  if (!withTemplate) LinkImageFields(msg);
  // Images without a template get 0 here for the fields and logs, while the header below still
  // carries the item's own number.
  const int32_t flistNo = withTemplate ? msg->Item()->flistNumber : 0;
  stopped = 0;
  int code = InitializePelkBuffer(subject, msgType, msg->Item()->flistNumber,
                                 static_cast<unsigned long>(krec->recordId));
  const char* recordName = cache->RidName(krec);

  MoxField value;
  for (MoxErr e = value.First(update); e.code == 0; e = value.Next()) {
    MoxCacheFlist* kentry = nullptr;
    MoxCacheFid* source = nullptr;
    if (msg->FindQuor(krec, &value, kentry, source) != 0) {
      log->Trace("BAD_FIELD_DATA",
                 withTemplate ? "\nField %s (%s/%d)\ncan't be mapped to QUOR KForm "
                                "field.\nSubject=%s, Record=%s\n"
                              : "\nField %s (%s/%d)\ncan't be converted to QUOR KForm "
                                "field.\nSubject=%s, Record=%s\n",
                 NameOr(value.Name()), MoxMsg::TypeStr(value.Type()), int(value.Size()), subject,
                 recordName);
      cache->errorSeen_ = 1;
      continue;
    }
    if (!WriteRoutedField(subject, msg, tmpl, source, value, true, flistNo, recordName, changes,
                          code))
      continue;
    // WriteRoutedField takes code by value, so a stop inside it shows only in stopped. It must be
    // copied before AfterField, which would otherwise work with the old code.
    if (stopped) code = kStopped;
    AfterField(code, subject, "");
  }
  // Comes after the update's fields, which are then skipped as written, and before FS, which has
  // to be last.
  FillImage(msg, code);
  Terminate(code);
  return Done(kOk);
}

// Routes one field and hands it to UpdateOneKForm. False means the field was skipped, and the
// callers then go straight to the next one. A null msg selects conversion without an item.
bool MoxRCG::WriteRoutedField(const char* subject, MoxCacheMsg* msg, MoxCacheRid* tmpl,
                              MoxCacheFid* source, MoxField& value, bool native, int32_t flistNo,
                              const char* recordName, MoxMsg* changes, int code) {
  const int convert = msg == nullptr ? 1 : 0;
  MoxCacheFlist* entry = nullptr;
  MoxCacheFid* target =
      RouteField(source, msg, tmpl, entry, subject, flistNo, native ? &value : nullptr);
  if (target == nullptr) return false;
  // Tested before the native conversion, because the incoming value is not used at all here; the
  // field list number replaces it.
  if (IsRecordType(source, target)) {
    // The record type goes out as the field-list number.
    const int16_t number = static_cast<int16_t>(flistNo);
    MoxField substitute("REC_TYPE", MOXMSG_INT, 2, &number);
    UpdateOneKForm(subject, msg, tmpl, entry, target, substitute, source, changes, code, outPtr,
                   convert);
    return true;
  }
  if (!native) {
    UpdateOneKForm(subject, msg, tmpl, entry, target, value, source, changes, code, outPtr,
                   convert);
    return true;
  }
  MoxField converted;
  QuorValue q;
  // With disableQuorConversion set, the conversion is not tried, converted stays as constructed
  // and the native value is used.
  if (!disableQuorConversion && ConvertToQuor(value, source, q, converted).code != 0) {
    cache->Log()->Trace("BAD_FIELD_DATA",
                        "\nField %s (%s/%d,%s/%d)\ncan't be converted to QUOR KForm "
                        "field.\nSubject=%s, Record=%s\n",
                        NameOr(value.Name()), MoxMsg::TypeStr(value.Type()), int(value.Size()),
                        MoxMsg::TypeStr(static_cast<MoxMsg_type>(source->type)),
                        int(source->size), subject, recordName);
    cache->errorSeen_ = 1;
    return false;
  }
  MoxField& use = converted.Name() ? converted : value;
  UpdateOneKForm(subject, msg, tmpl, entry, target, use, source, changes, code, outPtr, convert);
  return true;
}

// --- conversions without cached item

bool MoxRCG::OpenRecordConversion(const char*& subject, MoxMsg* update, MoxCacheRid*& record,
                                  int32_t& flistNo, int& code, MoxErr& refused) {
  if (update == nullptr) {
    refused = Done(kBadArg);
    return false;
  }
  if (subject == nullptr) subject = "";
  // The record is looked up from the message only when the caller gave none. A record of another
  // kind is refused either way.
  if (record == nullptr) record = cache->GetRid(const_cast<char*>(subject), update, nullptr);
  if (!IsKFormRecord(record)) {
    refused = Done(kBadArg);
    return false;
  }
  if (record->updateMap == nullptr && cache->BuildFidToFlistMap(record).code != kOk) {
    refused = Done(cache->LastResult());
    return false;
  }
  moxrcg_int::FlistEntry fl;
  // A record without a field list gets number 0, which then appears in the header and in place of
  // the record type.
  flistNo = moxrcg_int::EntryOfRecord(cache, uint16_t(record->recordId), fl) ? fl.number : 0;
  stopped = 0;
  code = InitializePelkBuffer(subject, msgType, flistNo,
                              static_cast<unsigned long>(record->recordId));
  return true;
}

// Converts fields identified by their KForm id. Nothing is cached, so every value comes from the
// update, and an image message is completed with empty fields from the record.
MoxErr MoxRCG::ConvertWithKForm(const char* subject, MoxMsg* update, MoxCacheRid* record,
                                MoxMsg* changes) {
  int32_t flistNo = 0;
  int code = 0;
  MoxErr refused;
  if (!OpenRecordConversion(subject, update, record, flistNo, code, refused)) return refused;
  MoxLog* log = cache->Log();
  const char* recordName = cache->RidName(record);
  int32_t result = kOk;

  MoxField value;
  for (MoxErr e = value.First(update); e.code == 0; e = value.Next()) {
    const uint32_t id = value.FieldId();
    const uint32_t index = cache->KFormFid(id);
    if (index == 0) {
      log->Trace("BAD_FIELD_DATA",
                 "\nQUOR field id %d not found\nin QUOR data dictionary.\nSubject=%s, Record=%s\n",
                 int(id), subject, recordName);
      // An unknown id ends the walk, but the message is still completed and closed; the caller
      // gets kBadField along with the text written so far.
      cache->errorSeen_ = 1;
      result = kBadField;
      break;
    }
    MoxCacheFid* source = &cache->fids_[index];
    // Indexes above the record's largest field cannot belong to it. Only this field is dropped and
    // the walk goes on.
    if (record->largestFid < index) {
      log->Trace("BAD_FIELD_DATA",
                 "\nQUOR field %s (fid %d)\ndoes not exist in record (first check).\nSubject=%s, "
                 "Record=%s\n",
                 cache->Name(source->name), int(id), subject, recordName);
      cache->errorSeen_ = 1;
      continue;
    }
    if (!WriteRoutedField(subject, nullptr, nullptr, source, value, false, flistNo, recordName,
                          changes, code))
      continue;
    if (stopped) code = kStopped;
    AfterField(code, subject, "");
  }
  if (IsImageCode(code)) FillImagePelk(subject, record, code);
  Terminate(code);
  // No message handle owns the marks in a conversion, so they are removed here. It has to follow
  // the fill, which reads them.
  ClearWrittenList();
  cache->DumpBadMessage(update);
  return Done(result);
}

// Like ConvertWithKForm, but fields are matched by name, and one that is not found is skipped
// instead of ending the walk with kBadField.
MoxErr MoxRCG::ConvertWithMoxMsg(const char* subject, MoxMsg* update, MoxCacheRid* record,
                                 MoxMsg* changes) {
  int32_t flistNo = 0;
  int code = 0;
  MoxErr refused;
  if (!OpenRecordConversion(subject, update, record, flistNo, code, refused)) return refused;
  MoxLog* log = cache->Log();
  // A handle bound to the cache only, for the look-up by name.
  MoxCacheMsg scratch;
  scratch.ReUse(1);
  scratch.SetCache(cache);
  const char* recordName = cache->RidName(record);

  MoxField value;
  for (MoxErr e = value.First(update); e.code == 0; e = value.Next()) {
    MoxCacheFlist* kentry = nullptr;
    MoxCacheFid* source = nullptr;
    if (scratch.FindQuor(record, &value, kentry, source) != 0) {
      log->Trace("BAD_FIELD_DATA",
                 "\nField %s (%s/%d)\ncan't be mapped to QUOR KForm field.\nSubject=%s, "
                 "Record=%s\n",
                 NameOr(value.Name()), MoxMsg::TypeStr(value.Type()), int(value.Size()), subject,
                 recordName);
      cache->errorSeen_ = 1;
      continue;
    }
    if (!WriteRoutedField(subject, nullptr, nullptr, source, value, true, flistNo, recordName,
                          changes, code))
      continue;
    if (stopped) code = kStopped;
    AfterField(code, subject, "");
  }
  if (IsImageCode(code)) FillImagePelk(subject, record, code);
  Terminate(code);
  ClearWrittenList();
  cache->DumpBadMessage(update);
  return Done(kOk);
}
