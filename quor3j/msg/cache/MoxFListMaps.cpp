// The field maps between KForm and Pelkline fields: automatic links by equal
// names, the wired pair PROD_CATG / PROD_PERM, and the field-map file, in
// that order (the file overrides the links). Each pair is checked for a
// conversion that is not supported or may lose data; the checks only trace.
#include <cstring>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/MoxFList_int.h"

using namespace moxcache;

namespace {

// Never linked automatically, in either direction.
const char* const kExcluded[] = {"REC_STATUS"};
// The wired pair: KForm field, Pelkline field.
const char* const kWiredKForm = "PROD_CATG";
const char* const kWiredPelk = "PROD_PERM";

const char* const kDetail = "REPORT_FLIST_DETAIL";
const char* const kMap = "REPORT_FLIST_MAP";
const char* const kWarning = "REPORT_FLIST_WARNING";

// Matches by exact, case-sensitive comparison. The Build methods consult it, the token handlers do
// not, so a field-map file can still map an excluded name.
bool Excluded(const char* name) {
  for (const char* e : kExcluded)
    if (std::strcmp(e, name) == 0) return true;
  return false;
}

// kFine prints nothing; CheckPair turns the other two into a trace. No verdict stops a mapping
// from being stored.
enum Verdict { kFine, kLoss, kUnsupported };

bool Text(uint8_t t) { return t == MOXMSG_STRING || t == MOXMSG_OPAQUE; }

// Least text size of an integer of n bytes: {1 byte, 2-3 bytes, 4 and more}.
bool TextHolds(uint32_t textSize, uint32_t n, uint32_t one, uint32_t two, uint32_t four) {
  if (n == 0) return true;
  // The callers pass the widths of the longest decimal values. Unsigned 255, 65535 and 4294967295
  // take 3, 5 and 10 characters; signed -128, -32768 and -2147483648 take 4, 6 and 11.
  return textSize >= (n == 1 ? one : n <= 3 ? two : four);
}

// Dictionary facts about P that its cache field does not supply here. With known false, the rules
// that depend on the format code answer kUnsupported.
struct PelkInfo {
  bool known;      // P has a Pelkline dictionary entry
  uint16_t enc;    // its format code
  uint8_t dictType;
};

// KForm field K (type kt, size ks) to Pelkline field P.
Verdict KFormToPelk(uint8_t kt, uint32_t ks, uint8_t pt, uint32_t ps, const PelkInfo& info) {
  switch (kt) {
    case MOXMSG_STRING:
      if (Text(pt)) {
        if (!info.known) return kUnsupported;
        // The Pelkline side may be up to two bytes shorter: ks 10 passes with ps 8 and is a loss
        // with ps 7. The signed casts matter for ks 0 or 1, where an unsigned ks - 2 would wrap to
        // a huge number. Enumerated fields pass at any size.
        return info.enc == MOXMSG_PELK_ENUMERATED || int64_t(ps) >= int64_t(ks) - 2 ? kFine
                                                                                     : kLoss;
      }
      if (pt == MOXMSG_INT || pt == MOXMSG_REAL) return kFine;
      return kUnsupported;
    case MOXMSG_OPAQUE:
      // A string field also counts as opaque when the dictionary declares it so, because the cache
      // type alone does not show it.
      if (pt == MOXMSG_OPAQUE ||
          (pt == MOXMSG_STRING && info.known && info.dictType == MOXMSG_OPAQUE))
        return ps >= ks ? kFine : kLoss;
      return kUnsupported;
    case MOXMSG_BOOLEAN:
    case MOXMSG_UINT:
      if (Text(pt)) return TextHolds(ps, ks, 3, 5, 10) ? kFine : kLoss;
      // The target must be strictly wider. An unsigned 4-byte 4294967295 does not fit a signed
      // 4-byte integer, and a 4-byte real cannot hold it exactly, so 4 to 4 is a loss while 4 to 8
      // is fine.
      if (pt == MOXMSG_INT || pt == MOXMSG_REAL) return ks < ps ? kFine : kLoss;
      return kUnsupported;
    case MOXMSG_INT:
      if (Text(pt)) return TextHolds(ps, ks, 4, 6, 11) ? kFine : kLoss;
      // Both sides are signed, so equal sizes are enough here, unlike the unsigned case above.
      if (pt == MOXMSG_INT) return ps >= ks ? kFine : kLoss;
      // A real of equal size has fewer exact digits than the integer: a 4-byte float is exact for
      // all integers just up to 16777216.
      if (pt == MOXMSG_REAL) return ks < ps ? kFine : kLoss;
      return kUnsupported;
    case MOXMSG_REAL:
      // Reals of 4 to 7 bytes need 12 characters and larger ones 15, so an 8-byte real going to a
      // 14-byte text is a loss.
      if (Text(pt)) return ks < 4 || ps >= (ks < 8 ? 12u : 15u) ? kFine : kLoss;
      // The fraction is dropped whatever the sizes are.
      if (pt == MOXMSG_INT) return kLoss;
      if (pt == MOXMSG_REAL) return ps >= ks ? kFine : kLoss;
      return kUnsupported;
    case MOXMSG_PARTIAL:
      if (pt == MOXMSG_STRING && info.known && info.enc == MOXMSG_PELK_PLAIN) return kFine;
      return kUnsupported;
    default:
      return kUnsupported;
  }
}

// Pelkline field P (type pt, size ps) to KForm field K.
Verdict PelkToKForm(uint8_t pt, uint32_t ps, uint8_t kt, uint32_t ks, const PelkInfo& info) {
  switch (pt) {
    case MOXMSG_STRING:
    case MOXMSG_OPAQUE:
      // Here the sizes are compared directly, with no two-byte allowance, and no dictionary entry
      // is needed.
      if (kt == MOXMSG_STRING) return ks >= ps ? kFine : kLoss;
      if (kt == MOXMSG_OPAQUE || kt == MOXMSG_PARTIAL) {
        if (!info.known) return kUnsupported;
        return info.enc == MOXMSG_PELK_ENUMERATED || ks >= ps ? kFine : kLoss;
      }
      // Text going to a number is accepted without a size check, since the text's length does not
      // tell how large its value is.
      if (kt == MOXMSG_BOOLEAN || kt == MOXMSG_INT || kt == MOXMSG_UINT || kt == MOXMSG_REAL)
        return kFine;
      return kUnsupported;
    case MOXMSG_INT:
      if (Text(kt)) {
        if (ps < 2) return kFine;
        // Room for the sign and digits of the smallest value: -32768 takes 6 characters,
        // -2147483648 takes 11 and -9223372036854775808 takes 20. A 4-byte integer therefore needs
        // a text of 11 bytes or more.
        return ks >= (ps <= 3 ? 6u : ps <= 7 ? 11u : 20u) ? kFine : kLoss;
      }
      if (kt == MOXMSG_BOOLEAN || kt == MOXMSG_INT) return ks >= ps ? kFine : kLoss;
      // An equal size is reported as a loss, because an unsigned target has no negative values and
      // a real of the same width has fewer exact digits.
      if (kt == MOXMSG_UINT || kt == MOXMSG_REAL) return ps < ks ? kFine : kLoss;
      if (kt == MOXMSG_PARTIAL) return kFine;
      return kUnsupported;
    case MOXMSG_REAL:
      if (kt == MOXMSG_REAL) return ks >= ps ? kFine : kLoss;
      if (Text(kt) || kt == MOXMSG_BOOLEAN || kt == MOXMSG_INT || kt == MOXMSG_UINT ||
          kt == MOXMSG_PARTIAL)
        return kFine;
      return kUnsupported;
    default:
      return kUnsupported;
  }
}

const char* TypeName(uint8_t t) { return MoxMsg::TypeStr(static_cast<MoxMsg_type>(t)); }

}  // namespace

// A cache field's name, the last namesake with a KForm id (or with a
// Pelkline id).
static MoxCacheFid* LastNamed(MoxCache* cache, const char* name, bool pelk) {
  // Several cache fields may share one name. Passing the previous hit back in continues the search
  // after it, and fields lacking the wanted id are skipped, so the result is null when no namesake
  // has one.
  MoxCacheFid* last = nullptr;
  for (MoxCacheFid* f = cache->GetFidByName(0, name, nullptr); f;
       f = cache->GetFidByName(0, name, f))
    if (pelk ? f->pelkId != 0 : f->kformId != 0) last = f;
  return last;
}

namespace moxflist_int {

// Traces the verdict on mapping K to P (toPelk) or P to K.
void CheckPair(MoxCache* cache, const MoxCacheFid* k, const MoxCacheFid* p, bool toPelk) {
  MoxLog* log = cache->Log();
  // Leaves before the dictionary look-up, as the verdict has no use other than the trace.
  if (!log->TraceIsEnabled(kWarning)) return;
  PelkInfo info{false, 0, 0};
  // The cache's own dictionary comes first, then the global one. With neither, info keeps known
  // false and the check still runs.
  if (MoxPelkDict* dict = cache->PelkDictionary() ? cache->PelkDictionary()
                                                  : MoxMsgP::GetGlobalPelkDictionary()) {
    if (const MoxMsg_pelk* e = dict->Fid2Pelk(p->pelkId)) {
      // An entry without an acronym counts as unknown, the same test PelkFieldOf applies before it
      // accepts a FID.
      info.known = e->acronym != nullptr;
      info.enc = e->format;
      info.dictType = e->type;
    }
  }
  const Verdict v = toPelk ? KFormToPelk(k->type, k->size, p->type, p->size, info)
                           : PelkToKForm(p->type, p->size, k->type, k->size, info);
  if (v == kFine) return;
  const MoxCacheFid* from = toPelk ? k : p;
  const MoxCacheFid* to = toPelk ? p : k;
  const char* fromName = cache->Name(from->name);
  const char* toName = cache->Name(to->name);
  if (toPelk)
    log->Trace(kWarning,
               v == kLoss ? "WARNING: possible data loss for mapping\nfrom KF field %s (%s/%d)\nto "
                            "PK field %s (%s/%d)\n"
                          : "WARNING: unsupport mapping\nfrom KF field %s (%s/%d)\nto PK field "
                            "%s (%s/%d)\n",
               fromName, TypeName(from->type), int(from->size), toName, TypeName(to->type),
               int(to->size));
  else
    log->Trace(kWarning,
               v == kLoss ? "WARNING: possible data loss for mapping\nfrom PK field %s (%s/%d)\nto "
                            "KF field %s (%s/%d)\n"
                          : "WARNING: unsupport mapping\nfrom PK field %s (%s/%d)\nto KF field "
                            "%s (%s/%d)\n",
               fromName, TypeName(from->type), int(from->size), toName, TypeName(to->type),
               int(to->size));
}

}  // namespace moxflist_int

namespace {

// Changes K alone; the opposite direction is kept on P and set by MapToKForm, so the two maps may
// differ. The id and the field index must be written together, as the unmapping code clears both.
// The pair is stored before the check and stays whatever the verdict.
void MapToPelk(MoxCache* cache, MoxCacheFid* k, MoxCacheFid* p) {
  k->mappedPelkId = p->pelkId;
  k->mappedPelkField = cache->FidIndex(p);
  moxflist_int::CheckPair(cache, k, p, true);
}

// The mirror of MapToPelk: it changes P alone and leaves K's own mapping as it was.
void MapToKForm(MoxCache* cache, MoxCacheFid* p, MoxCacheFid* k) {
  p->mappedKFormId = k->kformId;
  p->mappedKFormField = cache->FidIndex(k);
  moxflist_int::CheckPair(cache, k, p, false);
}

// The named entries of the KForm dictionary, in id order.
template <typename Fn>
void ForKFormNames(const MoxDataDict* dict, Fn fn) {
  MoxMsg_dict* table = nullptr;
  uint16_t count = 0;
  if (dict == nullptr || dict->GetDataDictionary(table, count) != 0 || table == nullptr) return;
  // The count is used as the highest id, so table[count] is visited too. The 32-bit counter
  // matters: a 16-bit one would wrap at a count of 65535 and the loop would not end.
  for (uint32_t id = 0; id <= count; ++id)
    if (table[id].name) fn(table[id].name);
}

// The keys of one field-map token.
struct MapKeys {
  // hasFid tells an absent FID from one given as 0, which is an error. sysName is null when the
  // key is absent.
  bool hasFid;
  int fid;
  const char* sysName;
};

// 1 when the token is bad (reported), else 0 with the keys filled; `done`
// set when the token asks nothing of this direction.
int ReadMapKeys(MoxCache* cache, MoxCfileToken* token, MapKeys& keys) {
  using namespace moxflist_int;
  keys.fid = 0;
  keys.hasFid = KeyInt(token, "FID", keys.fid);
  keys.sysName = KeyText(token, "SYS_NAME");
  // LENGTH, TYPE and TIMESTAMP may be present; they are not used.
  if (keys.hasFid && (keys.fid == 0 || keys.fid < -32768 || keys.fid > 32767)) {
    // FID must fit a signed 16-bit number, so 40000 is refused. 0 is refused because a
    // mappedPelkId of 0 means no mapping.
    cache->Log()->PrintErr(2, 0, "Invalid FID keyword (%d out of range) for token %s\n", keys.fid,
                           TokenName(token));
    return 1;
  }
  // One key alone is valid: SYS_NAME without FID unmaps a KForm field, and FID without SYS_NAME
  // unmaps a Pelkline field. Each handler ignores the form meant for the other.
  if (!keys.hasFid && keys.sysName == nullptr) {
    cache->Log()->PrintErr(2, 0, "Missing both FID and SYS_NAME keywords for token %s\n",
                           TokenName(token));
    return 1;
  }
  return 0;
}

// The Pelkline field of a FID: null with 1 (no dictionary entry, reported)
// or 0 (no cache field, traced).
MoxCacheFid* PelkFieldOf(MoxCache* cache, int fid, int& result) {
  // Goes from the FID to the dictionary's acronym and from there to the cache field of that name.
  // result is written just on the failing paths, so callers set it beforehand.
  MoxLog* log = cache->Log();
  MoxPelkDict* dict = cache->PelkDictionary() ? cache->PelkDictionary()
                                              : MoxMsgP::GetGlobalPelkDictionary();
  const MoxMsg_pelk* e = dict ? dict->Fid2Pelk(fid) : nullptr;
  if (e == nullptr || e->acronym == nullptr) {
    log->PrintErr(2, 0, "No data dictionary for Pelkline %d\n", fid);
    result = 1;
    return nullptr;
  }
  MoxCacheFid* p = LastNamed(cache, e->acronym, true);
  if (p == nullptr) {
    log->Trace(kMap, "FID %d can not be found.\n", fid);
    result = 0;
  }
  return p;
}

// An unknown name is traced and not counted as a bad token: both callers return 0 on null.
MoxCacheFid* KFormFieldOf(MoxCache* cache, const char* sysName) {
  MoxCacheFid* k = LastNamed(cache, sysName, false);
  if (k == nullptr) cache->Log()->Trace(kMap, "SYS_NAME %s can not be found.\n", sysName);
  return k;
}

// Carries the object and cache through the reader's untyped closure. It lives on the stack of the
// Build method, so it must not be kept after the read.
struct FileContext {
  MoxFList* flist;
  MoxCache* cache;
};

int KFToken(MoxCfile*, MoxCfileToken* token, void* closure) {
  FileContext& c = *static_cast<FileContext*>(closure);
  return c.flist->process_kf_field(c.cache, token);
}

int PKToken(MoxCfile*, MoxCfileToken* token, void* closure) {
  FileContext& c = *static_cast<FileContext*>(closure);
  return c.flist->process_pk_field(c.cache, token);
}

}  // namespace

int MoxFList::process_kf_field(MoxCache* cache, MoxCfileToken* token) {
  MoxLog* log = cache->Log();
  MapKeys keys;
  if (ReadMapKeys(cache, token, keys)) return 1;
  // FID alone concerns the Pelkline side, which process_pk_field handles.
  if (keys.sysName == nullptr) return 0;
  MoxCacheFid* k = KFormFieldOf(cache, keys.sysName);
  if (k == nullptr) return 0;
  if (!keys.hasFid) {
    if (k->mappedPelkId)
      log->Trace(kWarning, "WARNING: Remove existing map for SYS_NAME %s\nfrom Pelkline ID %d to none\n",
                 keys.sysName, int(k->mappedPelkId));
    log->Trace(kDetail, "Unmap SYS_NAME %s\n", keys.sysName);
    k->mappedPelkId = 0;
    k->mappedPelkField = 0;
    return 0;
  }
  int result = 0;
  MoxCacheFid* p = PelkFieldOf(cache, keys.fid, result);
  if (p == nullptr) return result;
  // Growing nothing below: k and p stay valid.
  if (k->mappedPelkId && k->mappedPelkId != keys.fid)
    log->Trace(kWarning, "WARNING: Override existing map for SYS_NAME %s\nfrom Pelkline ID %d to %d\n",
               keys.sysName, int(k->mappedPelkId), keys.fid);
  // Looks for other KForm fields holding this FID, and is skipped when K already has it. Say K
  // maps to 22, another field to 25, and the token gives FID 25: without allowMultipleMaps the
  // other field drops to 0 and K then gets 25.
  if (k->mappedPelkId != keys.fid) {
    for (uint32_t id = 1; id < cache->kformFieldMapSize_; ++id) {
      MoxCacheFid* other = cache->FidAt(cache->kformFieldMap_[id]);
      if (other == nullptr || other == k || other->mappedPelkId != keys.fid) continue;
      const char* otherName = cache->Name(other->name);
      // The search ends after the first field unmapped. With the setting on it runs to the end and
      // traces each other holder.
      if (!cache->GetSettings().allowMultipleMaps) {
        log->Trace(kWarning, "WARNING: Auto unmap SYS_NAME %s\n", otherName);
        other->mappedPelkId = 0;
        other->mappedPelkField = 0;
        break;
      }
      log->Trace(kWarning, "WARNING: Existing map from SYS_NAME %s to Pelkline ID %d\n", otherName,
                 keys.fid);
    }
  }
  log->Trace(kDetail, "Map SYS_NAME %s to %s\n", keys.sysName, cache->Name(p->name));
  // Runs even when K already had this FID, which refreshes the stored index and repeats the check.
  MapToPelk(cache, k, p);
  return 0;
}

int MoxFList::process_pk_field(MoxCache* cache, MoxCfileToken* token) {
  MoxLog* log = cache->Log();
  MapKeys keys;
  if (ReadMapKeys(cache, token, keys)) return 1;
  if (!keys.hasFid) return 0;  // SYS_NAME alone says nothing of Pelkline fields
  MoxCacheFid* k = nullptr;
  if (keys.sysName) {
    k = KFormFieldOf(cache, keys.sysName);
    // An unknown SYS_NAME must leave here. Further down a null K means the key was absent, and P
    // would be unmapped by mistake.
    if (k == nullptr) return 0;
  }
  int result = 0;
  MoxCacheFid* p = PelkFieldOf(cache, keys.fid, result);
  if (p == nullptr) return result;
  const char* pname = cache->Name(p->name);
  if (k == nullptr) {
    if (p->mappedKFormId)
      log->Trace(kWarning, "WARNING: Remove existing map for PK_NAME %s\nfrom QUOR ID %d to none\n",
                 pname, int(p->mappedKFormId));
    log->Trace(kDetail, "Unmap PK_NAME %s\n", pname);
    p->mappedKFormId = 0;
    p->mappedKFormField = 0;
    return 0;
  }
  if (p->mappedKFormId && p->mappedKFormId != k->kformId)
    log->Trace(kWarning, "WARNING: Override existing map for PK_NAME %s\nfrom QUOR ID %d to %d\n",
               pname, int(p->mappedKFormId), int(k->kformId));
  if (p->mappedKFormId != k->kformId) {
    // Every slot is scanned from 0, and a zero index marks an empty one. The rule is the one in
    // process_kf_field with the roles exchanged: one Pelkline field per KForm id unless
    // allowMultipleMaps is set.
    for (uint32_t slot = 0; slot < cache->pelkFieldMapSize_; ++slot) {
      const uint32_t index = cache->pelkFieldMap_[slot];
      MoxCacheFid* other = index ? cache->FidAt(index) : nullptr;
      if (other == nullptr || other == p || other->mappedKFormId != k->kformId) continue;
      const char* otherName = cache->Name(other->name);
      if (!cache->GetSettings().allowMultipleMaps) {
        log->Trace(kWarning, "WARNING: Auto unmap PK_NAME %s\n", otherName);
        other->mappedKFormId = 0;
        other->mappedKFormField = 0;
        break;
      }
      log->Trace(kWarning, "WARNING: Existing map from PK_NAME %s to QUOR ID %d\n", otherName,
                 int(k->kformId));
    }
  }
  log->Trace(kDetail, "Map PK_NAME %s to %s\n", pname, keys.sysName);
  MapToKForm(cache, p, k);
  return 0;
}

MoxErr MoxFList::BuildKFToPKFields(MoxCache* cache, const char* fieldFile) {
  if (cache == nullptr) return Done(kBadArg);
  MoxLog* log = cache->Log();
  // The dictionary supplies the names, and a link needs a cache field with a KForm id and one with
  // a Pelkline id under the same name. They may be one field that has both ids.
  ForKFormNames(cache->DataDictionary(), [&](const char* name) {
    if (Excluded(name)) {
      log->Trace(kDetail, "Not link SYS_NAME %s to any PK_NAME\n", name);
      return;
    }
    MoxCacheFid* k = LastNamed(cache, name, false);
    MoxCacheFid* p = k ? LastNamed(cache, name, true) : nullptr;
    if (p == nullptr) return;
    log->Trace(kDetail, "Link SYS_NAME %s to PK_NAME %s\n", name, name);
    MapToPelk(cache, k, p);
  });
  // Must follow the links, as it replaces whatever PROD_CATG got by its own name. Other fields
  // already mapped to PROD_PERM keep their mapping, because MapToPelk does not search for them.
  MoxCacheFid* k = LastNamed(cache, kWiredKForm, false);
  MoxCacheFid* p = LastNamed(cache, kWiredPelk, true);
  if (k && p) {
    log->Trace(kDetail, "Wire SYS_NAME %s to PK_NAME %s\n", kWiredKForm, kWiredPelk);
    MapToPelk(cache, k, p);
  }
  // Having no field-map file is a normal case: the links and the wired pair stand alone.
  if (fieldFile == nullptr || *fieldFile == '\0') return Done(kOk);
  FileContext context{this, cache};
  // On a file error the mappings made so far stay in the cache; nothing is rolled back.
  return Done(Helper_read_cfile(cache, fieldFile, KFToken, &context) ? kOk : kFileError);
}

MoxErr MoxFList::BuildPKToKFFields(MoxCache* cache, const char* fieldFile) {
  if (cache == nullptr) return Done(kBadArg);
  MoxLog* log = cache->Log();
  // Uses the KForm dictionary's names in this direction too, so a Pelkline field whose name is not
  // in it gets no link here and depends on the wired pair or the file.
  ForKFormNames(cache->DataDictionary(), [&](const char* name) {
    if (Excluded(name)) {
      log->Trace(kDetail, "Not link any PK_NAME to SYS_NAME %s\n", name);
      return;
    }
    MoxCacheFid* p = LastNamed(cache, name, true);
    MoxCacheFid* k = p ? LastNamed(cache, name, false) : nullptr;
    if (k == nullptr) return;
    log->Trace(kDetail, "Link PK_NAME %s to SYS_NAME %s\n", name, name);
    MapToKForm(cache, p, k);
  });
  MoxCacheFid* p = LastNamed(cache, kWiredPelk, true);
  MoxCacheFid* k = LastNamed(cache, kWiredKForm, false);
  if (k && p) {
    log->Trace(kDetail, "Wire PK_NAME %s to SYS_NAME %s\n", kWiredPelk, kWiredKForm);
    MapToKForm(cache, p, k);
  }
  if (fieldFile == nullptr || *fieldFile == '\0') return Done(kOk);
  FileContext context{this, cache};
  // Reads the same file as the other direction, but through PKToken, so each token changes the
  // Pelkline fields' mappings.
  return Done(Helper_read_cfile(cache, fieldFile, PKToken, &context) ? kOk : kFileError);
}
