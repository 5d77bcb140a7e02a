// The record cache generator: construction, settings, reports, activation
// with its Pelkline templates, and the support it gives to the cache's
// insert of KForm records.
#include "msg/cache/MoxRCG.h"

#include <cstdlib>
#include <cstring>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/MoxRCG_int.h"

using namespace moxcache;
using namespace moxrcg;

namespace {
// Prints any non-zero byte as True, so the report would read the same even for a value other than
// 1.
const char* TrueFalse(uint8_t v) { return v ? "True" : "False"; }
// Reduces any non-zero char to 1, so the setters store only 0 or 1. Even the letter 'n' counts as
// on, since only a zero char means off.
uint8_t Flag(char on) { return on ? 1 : 0; }
}  // namespace

// A null owner is accepted: the generator then attaches to nothing, the traces read as off and the
// settings stay changeable. The defaults listed here hold until a setter or ReadCfile replaces
// them.
MoxRCG::MoxRCG(MoxCache* owner)
    : msgType(0),
      outSize(0),
      outBuf(nullptr),
      outPtr(nullptr),
      cache(owner),
      reportPkError(0),
      reportBadPublishData(0),
      dumpHex(0),
      workBuf(nullptr),
      workBufSize(0),
      writtenList(nullptr),
      fullRow(0),
      stopped(0),
      lastPartial(nullptr),
      rippleMark(nullptr),
      rippleFid(0),
      rippleCount(0),
      rippleValue{},
      oldValue{},
      enableRCG(1),
      pkBufSize(kDefaultBufSize),
      fullRowUpdate(0),
      fullRowHook(nullptr),
      hookClosure(nullptr),
      noRippleFields(1),
      restrictInsert(1),
      toEnumIndex(1),
      allowNoTemplate(1),
      allowExpandFlist(0),
      removeControlFields(1),
      doDateConversion(1),
      doTimeConversion(0),
      enableSelfDesc(1),
      allowSelfDescRipple(0),
      enableBase64Encoding(1),
      enableBase64Gyv(1),
      disableQuorConversion(0),
      err(Result(kOk)) {
  if (cache) cache->rcg_ = this;
  SyncTraces();
  // A failed allocation is not reported. It shows only as a null workBuf with workBufSize 0, so
  // the two must be kept in step wherever the buffer changes.
  workBuf = static_cast<char*>(std::malloc(kDefaultBufSize));
  workBufSize = workBuf ? kDefaultBufSize : 0;
}

// Detaches only if the cache still points at this generator, so that one attached later is not cut
// off by the end of an earlier one.
MoxRCG::~MoxRCG() {
  // A generator deleted by its user leaves the cache without one.
  if (cache && cache->rcg_ == this) cache->rcg_ = nullptr;
  // outBuf is not freed, since it is either the host's own memory or a place inside this buffer.
  // In the second case the host must not use it after this.
  std::free(workBuf);
}

// Keeps the result in err before returning it, which is how LastResult can repeat the outcome of
// the latest call that ended through Done.
MoxErr MoxRCG::Done(int32_t code) {
  err = Result(code);
  return err;
}

// Copies the three trace switches into bytes, so later code can test them without asking the log.
// They are a snapshot taken at construction and on activation: a switch changed in between has no
// effect until the next call. Without a log all three are 0.
void MoxRCG::SyncTraces() {
  MoxLog* log = cache ? cache->Log() : nullptr;
  reportPkError = log && log->TraceIsEnabled("REPORT_PK_ERROR") ? 1 : 0;
  reportBadPublishData = log && log->TraceIsEnabled("REPORT_BAD_PUBLISH_DATA") ? 1 : 0;
  dumpHex = log && log->TraceIsEnabled("DUMP_HEX") ? 1 : 0;
}

// Without a cache the answer is false, so the locked settings can still be changed.
bool MoxRCG::CacheActive() const { return cache && cache->IsActive(); }

// --- settings

MoxErr MoxRCG::SetLocked(uint8_t& member, uint8_t value) {
  // The test comes before the store, so a refused call leaves the member as it was.
  if (CacheActive()) return Done(kActive);
  member = value;
  return Done(kOk);
}

MoxErr MoxRCG::EnableRCG() { return SetLocked(enableRCG, 1); }
MoxErr MoxRCG::DisableRCG() { return SetLocked(enableRCG, 0); }
MoxErr MoxRCG::SetRestrictInsert(char on) { return SetLocked(restrictInsert, Flag(on)); }
MoxErr MoxRCG::SetToEnumIndex(char on) { return SetLocked(toEnumIndex, Flag(on)); }
MoxErr MoxRCG::SetRemoveControlFields(char on) { return SetLocked(removeControlFields, Flag(on)); }
MoxErr MoxRCG::SetEnableBase64Encoding(char on) {
  return SetLocked(enableBase64Encoding, Flag(on));
}
MoxErr MoxRCG::SetEnableBase64GYV(char on) { return SetLocked(enableBase64Gyv, Flag(on)); }

// This setter and those below it that end in Done(kOk) do not ask whether the cache is active, so
// a change counts from the next read of the member.
MoxErr MoxRCG::SetFullRowUpdate(char on) {
  fullRowUpdate = Flag(on);
  return Done(kOk);
}
// The closure is only stored and stays the caller's. Hook and closure are replaced together, so
// passing a null hook also drops the earlier closure.
MoxErr MoxRCG::SetFullRowHook(MoxRCGFullRowHook hook, void* closure) {
  fullRowHook = hook;
  hookClosure = closure;
  return Done(kOk);
}
MoxErr MoxRCG::SetNoRippleFields(char on) {
  noRippleFields = Flag(on);
  return Done(kOk);
}
MoxErr MoxRCG::SetAllowNoTemplate(char on) {
  allowNoTemplate = Flag(on);
  return Done(kOk);
}
MoxErr MoxRCG::SetAllowExpandFlist(char on) {
  allowExpandFlist = Flag(on);
  return Done(kOk);
}
MoxErr MoxRCG::EnableSelfDesc() {
  enableSelfDesc = 1;
  return Done(kOk);
}
MoxErr MoxRCG::DisableSelfDesc() {
  enableSelfDesc = 0;
  return Done(kOk);
}
MoxErr MoxRCG::SetAllowSelfDescRipple(char on) {
  allowSelfDescRipple = Flag(on);
  return Done(kOk);
}
MoxErr MoxRCG::SetDisableQuorConversion(char on) {
  disableQuorConversion = Flag(on);
  return Done(kOk);
}

// Accepts 1 to kMaxBufSize. A size outside that range is refused and the former one stays, unlike
// in ReadCfile, which falls back to the default.
MoxErr MoxRCG::SetPKBufferSize(unsigned long size) {
  if (size < 1 || size > kMaxBufSize) return Done(kBadArg);
  pkBufSize = static_cast<uint32_t>(size);
  return ReallocWorkBuffer();
}

// The host may have pointed its output area into the work buffer: the area
// moves with the buffer, to the same offset, within the new buffer's end,
// and keeps the text written so far.
MoxErr MoxRCG::ReallocWorkBuffer() {
  // An output area of exactly the wanted size keeps the present buffer. Code that needs the true
  // length of workBuf must therefore read workBufSize, not pkBufSize.
  if (pkBufSize == outSize) return Done(kOk);
  char* fresh = static_cast<char*>(std::malloc(pkBufSize));
  // Nothing has been touched yet at this point, so on failure the old buffer and the output area
  // remain usable.
  if (fresh == nullptr) return Done(kNoMemory);
  char* const old = workBuf;
  const uint32_t oldSize = workBufSize;
  // The upper bound is inclusive: an output area that starts right at the buffer's end still
  // belongs to it and has to move, though it has no room.
  const bool inside = old && outBuf && outBuf >= old && outBuf <= old + oldSize;
  if (inside) {
    std::memcpy(fresh, old, oldSize < pkBufSize ? oldSize : pkBufSize);
    // For example, a 16000-byte buffer shrinks to 10000 with outBuf at offset 9000, outSize 5000
    // and 1500 bytes written. The start stays 9000, the room is 1000, so outSize and the used
    // length both drop to 1000 and outPtr lands on the new end. An offset beyond the new size is
    // pulled back to the end and leaves outSize 0. A larger buffer never raises outSize.
    uint64_t start = uint64_t(outBuf - old);
    if (start > pkBufSize) start = pkBufSize;
    uint64_t used = outPtr && outPtr >= outBuf ? uint64_t(outPtr - outBuf) : 0;
    const uint64_t room = pkBufSize - start;
    if (outSize > room) outSize = static_cast<uint32_t>(room);
    if (used > outSize) used = outSize;
    outBuf = fresh + start;
    outPtr = outBuf + used;
  }
  // The old buffer may go only now, after its text was copied and the offsets were taken from
  // pointers into it.
  std::free(old);
  workBuf = fresh;
  workBufSize = pkBufSize;
  return Done(kOk);
}

// With a name, the settings are read from the token found under it; with a null name, from the
// token itself. A missing token gives kBadArg and changes nothing.
MoxErr MoxRCG::ReadCfile(MoxCfileToken* token, const char* name) {
  if (token && name) token = token->Find(name);
  if (token == nullptr) return Done(kBadArg);
  auto boolean = [](uint8_t& m) { return reinterpret_cast<char*>(&m); };
  // While the cache is active this group is passed over without an error, and the keys further
  // down are still read. ALLOW_NO_TEMPLATE, ALLOW_EXPAND_FLIST and ENABLE_SELFDESC belong to it,
  // although their setters work at any time.
  if (!CacheActive()) {
    // CONVERT_TO_PELK first, so that ENABLE_RCG decides when both are given.
    token->GetChildValues("CONVERT_TO_PELK", MOXCFILE_BOOLEAN, boolean(enableRCG), MOXCFILE_END);
    token->GetChildValues(
        "ENABLE_RCG", MOXCFILE_BOOLEAN, boolean(enableRCG), "RESTRICT_INSERT", MOXCFILE_BOOLEAN,
        boolean(restrictInsert), "TO_ENUMINDEX", MOXCFILE_BOOLEAN, boolean(toEnumIndex),
        "ALLOW_NO_TEMPLATE", MOXCFILE_BOOLEAN, boolean(allowNoTemplate), "ALLOW_EXPAND_FLIST",
        MOXCFILE_BOOLEAN, boolean(allowExpandFlist), "REMOVE_CONTROL_FIELDS", MOXCFILE_BOOLEAN,
        boolean(removeControlFields), "ENABLE_SELFDESC", MOXCFILE_BOOLEAN, boolean(enableSelfDesc),
        "ENABLE_BASE64ENCODING", MOXCFILE_BOOLEAN, boolean(enableBase64Encoding),
        "ENABLE_BASE64_GYV", MOXCFILE_BOOLEAN, boolean(enableBase64Gyv), MOXCFILE_END);
  }
  // Preset to the current size, which therefore stands if the call stores nothing for PK_BUFSIZE.
  int size = static_cast<int>(pkBufSize);
  token->GetChildValues("PK_BUFSIZE", MOXCFILE_INT, &size, "FULL_ROW_UPDATE", MOXCFILE_BOOLEAN,
                        boolean(fullRowUpdate), "NO_RIPPLE_FIELDS", MOXCFILE_BOOLEAN,
                        boolean(noRippleFields), "DO_DATE_CONVERSION", MOXCFILE_BOOLEAN,
                        boolean(doDateConversion), "DO_TIME_CONVERSION", MOXCFILE_BOOLEAN,
                        boolean(doTimeConversion), "ALLOW_SELFDESC_RIPPLE", MOXCFILE_BOOLEAN,
                        boolean(allowSelfDescRipple), "DISABLE_QUOR_CONVERSION", MOXCFILE_BOOLEAN,
                        boolean(disableQuorConversion), MOXCFILE_END);
  // The reader writes straight into the members and so bypasses Flag. This loop restores the rule
  // that each of them holds 0 or 1; a new boolean key needs its member added here.
  for (uint8_t* m : {&enableRCG, &restrictInsert, &toEnumIndex, &allowNoTemplate, &allowExpandFlist,
                     &removeControlFields, &enableSelfDesc, &enableBase64Encoding, &enableBase64Gyv,
                     &fullRowUpdate, &noRippleFields, &doDateConversion, &doTimeConversion,
                     &allowSelfDescRipple, &disableQuorConversion})
    *m = *m ? 1 : 0;
  // The unsigned cast lets one upper bound catch negative sizes too: -1 becomes 4294967295,
  // exceeds kMaxBufSize and gives the default of 16000, as 0 does.
  const uint32_t wanted = static_cast<uint32_t>(size);
  pkBufSize = (wanted == 0 || wanted > kMaxBufSize) ? kDefaultBufSize : wanted;
  return ReallocWorkBuffer();
}

// Having no log is not an error here: nothing is printed and the result is kOk, whereas Info
// answers kBadArg.
MoxErr MoxRCG::TraceConfig() {
  MoxLog* log = cache ? cache->Log() : nullptr;
  if (log) {
    log->Print("  Convert to pelk        = %s\n", TrueFalse(enableRCG));
    log->Print("  Full row update         = %s\n", TrueFalse(fullRowUpdate));
    log->Print("  No ripple fields        = %s\n", TrueFalse(noRippleFields));
    log->Print("  To enum index           = %s\n", TrueFalse(toEnumIndex));
    log->Print("  Allow no template       = %s\n", TrueFalse(allowNoTemplate));
    log->Print("  Do date conversion      = %s\n", TrueFalse(doDateConversion));
    log->Print("  Do time conversion      = %s\n", TrueFalse(doTimeConversion));
    log->Print("  Disable QUOR conversion = %s\n", TrueFalse(disableQuorConversion));
    log->Print("  Enable Base64 encoding  = %s\n", TrueFalse(enableBase64Encoding));
    log->Print("  Enable Base64 GYV       = %s\n", TrueFalse(enableBase64Gyv));
  }
  return Done(kOk);
}

// Each non-zero argument selects one section of the report, and the sections do not depend on each
// other.
MoxErr MoxRCG::Info(char buffer, char maps, char templates, char flists) {
  MoxLog* log = cache ? cache->Log() : nullptr;
  if (log == nullptr) return Done(kBadArg);
  // The former leader setting is put back at the end. A new early return in between would have to
  // restore it as well.
  const int leader = log->SetUseLeader(0);
  log->Print("\nMox RCG Information:");
  log->Print("\n--------------------\n\n");
  if (buffer) log->Print("Workspace PK buffer: size=%d\n", int(workBufSize));
  if (maps) {
    log->Print("\nKF->PK Maps\n");
    cache->RefreshDataTable();
    // The bound is inclusive, so dataCount_ is the highest id looked at, not a number of entries.
    // The dataTable_ test ends the loop at once when there is no table.
    for (uint32_t id = 0; cache->dataTable_ && id <= cache->dataCount_; ++id) {
      const uint32_t k = cache->KFormFid(id);
      if (k == 0) continue;
      const MoxCacheFid& kf = cache->fids_[k];
      const uint32_t p = kf.mappedPelkField;
      // The index is checked against fidUsed_ before it is used on fids_, and 0 stands for no
      // mapping.
      if (p == 0 || p >= cache->fidUsed_) continue;
      log->Print(" Field %s [%d] to %s [%d]\n", cache->names_ + kf.name, int(k),
                 cache->names_ + cache->fids_[p].name, int(p));
    }
    log->Print("KF->PK Maps end\n");
  }
  if (templates) {
    // This counts field-list entries, not templates. With five entries of which two have a
    // template, the heading says 5 and two lines follow, each under its entry's index.
    const uint32_t count = moxrcg_int::EntryCount(cache);
    log->Print("\nPK Templates (count = %d)\n", int(count));
    for (uint32_t i = 0; i < count; ++i) {
      moxrcg_int::FlistEntry e;
      if (moxrcg_int::EntryAt(cache, i, e) && e.templateRid)
        log->Print(" [%4u] rid=%u\n", unsigned(i), unsigned(e.templateRid));
    }
    log->Print("PK Templates end\n");
  }
  if (flists) moxrcg_int::FlistInfo(cache);
  log->SetUseLeader(leader);
  return Done(kOk);
}

// --- activation and templates

MoxErr MoxRCG::Activate(unsigned long restoring, MoxCache* other) {
  // Only the cache this generator is attached to is accepted. The null test is needed because a
  // generator without a cache would otherwise match a null argument and go on to use it.
  if (other == nullptr || other != cache) return Done(kBadArg);
  // A disabled generator reports success, so it does not hold up the activation of the cache.
  if (!enableRCG) return Done(kOk);
  SyncTraces();
  // Templates are built only for a fresh start with pelkWithFlist set; a restoring activation
  // skips the step.
  if (!restoring && cache->GetSettings().pelkWithFlist) {
    const MoxErr e = BuildPKTemplates(nullptr);
    if (e.code != kOk) return Done(e);
  }
  return Done(kOk);
}

// Goes through the field-list entries, builds a Pelkline template for each one that has none and
// notes its index in the entry, where AllowToConvert and GetPKPackSize find it. The cache must not
// be null, which Activate has checked.
MoxErr MoxRCG::BuildPKTemplates(const char*) {
  MoxLog* log = cache->Log();
  const uint32_t count = moxrcg_int::EntryCount(cache);
  for (uint32_t i = 0; i < count; ++i) {
    moxrcg_int::FlistEntry e;
    if (!moxrcg_int::EntryAt(cache, i, e)) continue;
    // A template already present for the number wins. The entry is left as it is and no second
    // template is made.
    if (cache->PelkRecord(e.number) != 0) {
      log->Trace("REPORT_FLIST_WARNING",
                 "Existing PelkLine template for FLIST %d.  Ignore RECORD %s (%u)\n", int(e.number),
                 e.recordName, unsigned(e.classId));
      continue;
    }
    MoxCacheRid* t =
        moxrcg_int::BuildPelkTemplate(cache, e, pkBufSize, removeControlFields, allowExpandFlist);
    // An entry without a result is skipped and the others are still built, so kOk does not mean
    // that each entry has a template.
    if (t == nullptr) continue;
    // The entry keeps the position in rids_, not the pointer. Index 0 cannot be told from no
    // template, because the readers test templateRid for non-zero.
    const uint32_t index = static_cast<uint32_t>(t - cache->rids_);
    moxrcg_int::SetTemplate(cache, i, index);
    log->Trace("REPORT_FLIST_DETAIL", "Generate RID %u of PK template %d for RECORD %s (%u)\n",
               unsigned(index), int(e.number), e.recordName, unsigned(e.classId));
  }
  return Done(kOk);
}

// --- support of the cache's insert

char MoxRCG::AllowToConvert(const char*, MoxCacheRid* record) {
  if (record == nullptr) return 0;
  moxrcg_int::FlistEntry e;
  // A record with a template may be converted whatever the setting; allowNoTemplate decides only
  // for the rest.
  if (moxrcg_int::EntryOfRecord(cache, uint16_t(record->recordId), e) && e.templateRid) return 1;
  return allowNoTemplate ? 1 : 0;
}

unsigned long MoxRCG::GetPKPackSize(const char*, MoxCacheRid* record, MoxCacheRid** templateOut) {
  // Cleared before any return, so a null afterwards tells the caller that the size was worked out
  // without a template.
  if (templateOut) *templateOut = nullptr;
  if (record == nullptr) return 0;
  moxrcg_int::FlistEntry e;
  // An index at or past ridUsed_ is treated like no template and leads to the computed size below,
  // which keeps the access to rids_ in range.
  if (moxrcg_int::EntryOfRecord(cache, uint16_t(record->recordId), e) && e.templateRid &&
      e.templateRid < cache->ridUsed_) {
    MoxCacheRid* t = &cache->rids_[e.templateRid];
    // The map is built on first use, so the record handed out has been through BuildFidToFlistMap
    // before the caller sees it.
    if (t->updateMap == nullptr) cache->BuildFidToFlistMap(t);
    if (templateOut) *templateOut = t;
    return t->size;
  }
  // pelkAsString and removeControlFields are passed here just as in BuildCacheMsg. Both calls must
  // go on using the same values, or the size would be reckoned for a different set or form of
  // fields than the image gets.
  return static_cast<unsigned long>(moxrcg_int::PackSizePelk(
      cache, uint16_t(record->recordId), cache->GetSettings().pelkAsString, removeControlFields));
}

MoxErr MoxRCG::BuildCacheMsg(MoxCacheMsg* msg, MoxCacheRid* record) {
  if (msg == nullptr || record == nullptr) return Done(kBadArg);
  return Done(moxrcg_int::BuildPelkCacheMsg(cache, msg, uint16_t(record->recordId),
                                            cache->GetSettings().pelkAsString,
                                            removeControlFields));
}

// Empties an image slot by slot along the template's field list. Bytes that belong to no listed
// slot keep their content.
MoxErr MoxRCG::ResetCacheMsg(MoxCacheMsg* msg, MoxCacheRid* templateRecord) {
  if (msg == nullptr || templateRecord == nullptr || msg->Image() == nullptr) return Done(kBadArg);
  const bool marks = cache->GetSettings().keepDeltaFids != 0;
  char* const image = msg->Image();
  const uint32_t length = msg->ImageLength();
  for (uint32_t i = 0; i < templateRecord->count; ++i) {
    const MoxCacheFlist* entry = cache->FlistAt(templateRecord->first + i);
    if (entry == nullptr || entry->fid >= cache->fidUsed_) continue;
    const MoxCacheFid& f = cache->fids_[entry->fid];
    uint32_t at = entry->offset;
    // With keepDeltaFids each slot is preceded by one mark byte. It is cleared by itself and the
    // value starts one byte later.
    if (marks) {
      if (at < length) image[at] = 0;
      ++at;
    }
    uint32_t n;
    // A number takes its 4 or 8 bytes plus one trailing byte. For a 4-byte INT at offset 20 with
    // marks, byte 20 is the mark, n is 5, bytes 21 to 25 are zeroed and byte 25 then becomes 127.
    if (f.type == MOXMSG_INT || f.type == MOXMSG_REAL)
      n = (f.type == MOXMSG_INT && f.size != 8 ? 4 : 8) + 1;
    else
      n = f.size;
    // A slot never reaches past the image.
    if (at >= length) continue;
    // The subtraction cannot wrap, because at is below length here.
    if (n > length - at) n = length - at;
    std::memset(image + at, 0, n);
    if (f.type == MOXMSG_INT || f.type == MOXMSG_REAL) {
      // The trailing byte is set only when the slot was not cut short. If the image in the example
      // ended at 24, only bytes 21 to 23 would be cleared and no 127 written.
      if (n == (f.type == MOXMSG_INT && f.size != 8 ? 5u : 9u)) image[at + n - 1] = 127;
    }
  }
  return Done(kOk);
}

// A null record or one without a field-list entry gives false, and e is read only after
// EntryOfRecord has filled it.
bool MoxRCG::MapsToFieldList(MoxCacheRid* record, int32_t flistNumber) {
  moxrcg_int::FlistEntry e;
  return record && moxrcg_int::EntryOfRecord(cache, uint16_t(record->recordId), e) &&
         e.number == flistNumber;
}

bool MoxRCG::IsControl(const MoxCacheFid* source) const {
  // A kformId of 0 means the field has no KForm id, so it must not be compared: a control id that
  // is itself 0 would match it.
  if (source == nullptr || source->kformId == 0) return false;
  for (int i = 0; i < 4; ++i)
    if (source->kformId == cache->flist_->ControlKFormId(i)) return true;
  return false;
}
