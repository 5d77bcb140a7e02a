// KForm updates of Pelkline images the generator keeps: with a template (a
// Pelkline field list made from the KForm record) or without one (slots
// prefixed by their cache field). Each writes one Pelkline message and hands
// every field to UpdateOneKForm.
#include <cstdint>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/MoxRCG.h"

using namespace moxcache;
using namespace moxrcg;

MoxErr MoxRCG::UpdatePelkFidsWithKForm(MoxCacheMsg* msg, MoxMsg* update, MoxCacheRid* record,
                                       MoxMsg* changes) {
  return UpdateKForm(msg, update, record, changes, true);
}

MoxErr MoxRCG::UpdatePelkWithKForm(MoxCacheMsg* msg, MoxMsg* update, MoxCacheRid* record,
                                   MoxMsg* changes) {
  return UpdateKForm(msg, update, record, changes, false);
}

MoxErr MoxRCG::UpdateKForm(MoxCacheMsg* msg, MoxMsg* update, MoxCacheRid* record, MoxMsg* changes,
                           bool withTemplate) {
  if (msg == nullptr || update == nullptr || msg->Item() == nullptr) return Done(kBadArg);
  MoxLog* log = cache->Log();
  const char* subject = msg->Subject() ? msg->Subject() : "";
  MoxCacheRid* tmpl = withTemplate ? msg->Rid() : nullptr;
  if (withTemplate) {
    if (tmpl == nullptr) return Done(kBadArg);
    if (tmpl->updateMap == nullptr && cache->BuildFidToFlistMap(tmpl).code != kOk)
      return Done(cache->LastResult());
  } else {
    // Every field of the image gets its value position for this update; the
    // router empties the list when the update ends.
    LinkImageFields(msg);
  }
  const int32_t flistNo = withTemplate ? msg->Item()->flistNumber : 0;
  stopped = 0;
  int code = InitializePelkBuffer(subject, msgType, msg->Item()->flistNumber,
                                  record ? static_cast<unsigned long>(record->recordId) : 0);
  const char* recordName = record ? cache->RidName(record) : "None";

  MoxField value;
  for (MoxErr e = value.First(update); e.code == 0; e = value.Next()) {
    const uint32_t id = value.FieldId();
    const uint32_t index = cache->KFormFid(id);
    if (index == 0) {
      log->Trace("BAD_FIELD_DATA",
                 "\nQUOR field id %d not found\nin QUOR data dictionary.\nSubject=%s, Record=%s\n",
                 int(id), subject, recordName);
      cache->errorSeen_ = 1;
      return Done(kBadField);
    }
    MoxCacheFid* source = &cache->fids_[index];
    if (record && record->largestFid < index) {
      log->Trace("BAD_FIELD_DATA",
                 "\nQUOR field %s (fid %d)\ndoes not exist in record (first check).\nSubject=%s, "
                 "Record=%s\n",
                 cache->Name(source->name), int(id), subject, recordName);
      cache->errorSeen_ = 1;
      continue;
    }
    if (!WriteRoutedField(subject, msg, tmpl, source, value, false, flistNo, recordName, changes,
                          code))
      continue;
    if (stopped) code = kStopped;
    AfterField(code, subject, "");
  }
  FillImage(msg, code);
  Terminate(code);
  return Done(kOk);
}
