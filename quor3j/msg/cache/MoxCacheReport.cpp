// Reports of the cache for host programs: its tables printed to the log
// (Info), the bytes of each table as a message (GetMemoryUsage), the records
// and fields written as dictionary files (WriteDict), and the record
// dictionary carried in a message and rebuilt as a token tree at the other
// end (PackRecordDictionary, UnPackRecordDictionary).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/MoxFileReplace.h"
#include "mox/MoxLog.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxFList.h"

using namespace moxcache;
using moxcache_int::kNameMask;

namespace {

const char* const kReserved = "<reserved/empty>";

const char* TypeName(uint8_t t) { return MoxMsg::TypeStr(static_cast<MoxMsg_type>(t)); }

// The empty buckets strictly between bucket a (-1 before the first) and b:
// one or two lines, or the first, "...", and the last.
void PrintEmpty(MoxLog* log, int64_t b, int64_t a) {
  // Both bounds are exclusive. With a = 2, b = 3 prints nothing, b = 4 prints only 3, b = 5 prints
  // 3 and 4, and b = 7 prints 3, "..." and 6. The dots appear only when at least one bucket is
  // really left out.
  if (b <= a + 1) return;
  log->Print("  [%5d] = <empty>\n", int(a + 1));
  if (b == a + 2) return;
  if (b > a + 3) log->Print("    ...\n");
  log->Print("  [%5d] = <empty>\n", int(b - 1));
}

// Prints the chain lengths of a hash, runs of empty buckets shortened.
template <typename Length>
void PrintHash(MoxLog* log, uint32_t buckets, const char* head, const char* line,
               const char* tail, Length length) {
  // The three texts are printf formats: head takes the bucket count, line the bucket and its chain
  // length, tail the longest chain. Callers must keep that many %d, in that order.
  log->Print(head, int(buckets));
  // Starting at -1 lets a run of empty buckets at the front be printed from bucket 0. The type is
  // signed and 64 bits wide so that -1 and every uint32_t bucket number fit.
  int64_t last = -1;
  uint32_t longest = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    const uint32_t n = length(b);
    if (n == 0) continue;
    PrintEmpty(log, b, last);
    log->Print(line, int(b), int(n));
    last = b;
    if (n > longest) longest = n;
  }
  // The bucket count stands in for a next used bucket, which closes the run at the end. A table of
  // 4 empty buckets prints 0, "..." and 3 here.
  PrintEmpty(log, buckets, last);
  log->Print(tail, int(longest));
}

// "name" followed by spaces up to width characters; a longer quoted name
// is followed by as many spaces as it passes the width.
std::string Padded(const std::string& quoted, size_t width) {
  // The larger size is always the one subtracted from, since an unsigned difference below zero
  // would ask for a huge string. With width 20, a text of 8 gets 12 spaces and one of 25 gets 5.
  const size_t n = quoted.size();
  return quoted + std::string(n <= width ? width - n : n - width, ' ');
}

std::string Quoted(const char* name) { return "\"" + std::string(name ? name : "") + "\""; }

// DATA_TYPE of a KForm field by its cache type and size.
int DataType(const MoxCacheFid& f) {
  // The result is the number written after DATA_TYPE. 2 is the fallback for sizes and types
  // without a case of their own, so an 8-byte INT and an unlisted type both give 2.
  switch (f.type) {
    case MOXMSG_INT:
      return f.size == 1 ? 7 : f.size == 2 ? 9 : f.size == 4 ? 1 : 2;
    case MOXMSG_UINT:
      return f.size == 1 ? 7 : f.size == 2 ? 19 : f.size == 4 ? 20 : 2;
    case MOXMSG_REAL:
      if (f.size == 4) return 8;
      // An 8-byte real splits on its hint size: 1 gives 15, anything else 10. WriteDict tests for
      // 15 to choose the size it writes.
      if (f.size == 8) return f.hintSize == 1 ? 15 : 10;
      return 2;
    case MOXMSG_OPAQUE:
      return 11;
    case MOXMSG_BOOLEAN:
      return 3;
    default:
      return 2;
  }
}

}  // namespace

// The four arguments are switches, not counts: zero leaves a section out. The fields switch
// governs both the fid array and its hash, while items governs the message hash. The totals at the
// top are printed in any case.
MoxErr MoxCache::Info(uint32_t fields, uint32_t records, uint32_t fieldLists, uint32_t items) {
  if (!active_) return Done(kNotActive);
  MoxLog* log = log_;
  // The earlier setting is kept and set again before the return. The only early return comes
  // before this line, so no path leaves the log changed.
  const int leader = log->SetUseLeader(0);
  log->Print("\nCache Information:\n\n");
  log->Print("User data size : %d\n", int(userDataSize_));
  log->Print("Name space     : Size = %d, Used = %d\n\n", int(nameSize_), int(nameUsed_));
  log->Print("Number of items: %d\n", int(itemCount_));
  log->Print("Maximum items  : %d\n", int(peakCount_));
  log->Print("Filtered items : %d\n", int(filteredCount_));
  if (fields) {
    log->Print("\nFid array (count = %d/%d)\n", int(fidUsed_), int(fidCap_));
    log->Print("  [    0] = %s\n", kReserved);
    // Entry 0 is reserved in all three arrays, so real entries start at 1. That is also what lets
    // index 0 end a fid hash chain below.
    for (uint32_t i = 1; i < fidUsed_; ++i) {
      const MoxCacheFid& f = fids_[i];
      log->Print("  [%5d] = s=%-4d t=%-7s hs=%-4d ht=%-7s\n", int(i), int(f.size),
                 TypeName(f.type), int(f.hintSize), TypeName(f.hintType));
      log->Print("            parent=%-5d next_fid=%-5d name=%s\n", int(f.parent), int(f.next),
                 names_ + f.name);
    }
    log->Print("Fid array end\n");
  }
  if (records) {
    log->Print("\nRid array (count = %d/%d)\n", int(ridUsed_), int(ridCap_));
    log->Print("  [    0] = %s\n", kReserved);
    for (uint32_t i = 1; i < ridUsed_; ++i) {
      const MoxCacheRid& r = rids_[i];
      log->Print("  [%5d] = size=%-5d num=%-4d first=%-5d rid=%-5d name=%s\n", int(i),
                 int(r.size), int(r.count), int(r.first), int(r.recordId), RidName(&r));
    }
    log->Print("Rid array end\n");
  }
  if (fieldLists) {
    log->Print("\nFlist array (count = %d/%d)\n", int(flistUsed_), int(flistCap_));
    log->Print("  [     0] = %s\n", kReserved);
    for (uint32_t i = 1; i < flistUsed_; ++i) {
      const MoxCacheFlist& e = flists_[i];
      // A field-list entry may name a fid outside the used part of the array. It is still listed,
      // with an empty name, instead of indexing past the table.
      const char* name = e.fid < fidUsed_ ? names_ + fids_[e.fid].name : "";
      log->Print("  [%6d] = fid=%-5d offset=%-6d name=%s\n", int(i), int(e.fid), int(e.offset),
                 name);
    }
    log->Print("Flist array end\n");
  }
  if (fields) {
    PrintHash(log, fidHashSize_, "\nFids hash (buckets = %d)\n", "  [%5d] = %d fids\n",
              "Fids hash end (max bucket_size = %d)\n", [this](uint32_t b) {
                uint32_t n = 0;
                // The chain is linked by array index. Besides the 0 that ends it, the walk stops
                // at an index outside the used entries and after fidUsed_ steps, so even a chain
                // that loops back on itself ends.
                for (uint32_t i = fidHash_[b]; i != 0 && i < fidUsed_ && n < fidUsed_;
                     i = fids_[i].next)
                  ++n;
                return n;
              });
  }
  if (items) {
    PrintHash(log, msgHashSize_, "\nMsgs hash (buckets = %d)\n", "  [%5d] = %d msgs\n",
              "Msgs hash end (max bucket size = %d)\n", [this](uint32_t b) {
                uint32_t n = 0;
                for (const MoxCacheData* d = msgHash_[b]; d; d = d->next) ++n;
                return n;
              });
  }
  log->SetUseLeader(leader);
  return Done(kOk);
}

MoxErr MoxCache::GetMemoryUsage(MoxMsg* msg) {
  if (msg == nullptr || !active_) return Done(kBadArg);
  // {name, count, bytes of one element}; the last row takes what the
  // others leave of the byte total.
  struct Row {
    const char* name;
    uint32_t count;
    uint64_t each;
  };
  // The arrays are reported by capacity, not by entries in use: a fidCap_ of 100 counts as 6000
  // bytes. Rows whose figure is already in bytes use an element size of 1, so count times size
  // holds for each row.
  const Row rows[] = {
      {"Fid array", fidCap_, 60},
      {"Rid array", ridCap_, 28},
      {"Flist array", flistCap_, 4},
      {"Name space", nameSize_, 1},
      {"Fids hash", fidHashSize_, 4},
      {"Msgs hash", msgHashSize_, 4},
      {"QUOR dict", dataCount_, 8},
      {"Pelk dict", pelkCount_, 16},
      {"Extend data", 0, 1},
      {"HALV array", static_cast<uint32_t>(flist_->Usage()), 1},
      {"Item Template", templateBytes_, 1},
  };
  uint64_t counted = 0;
  for (const Row& r : rows) counted += uint64_t(r.count) * r.each;
  // The report is added as one nested message to whatever msg already holds; nothing is cleared
  // first, unlike in PackRecordDictionary.
  msg->Append("CACHE", static_cast<MoxMsg*>(nullptr));
  msg->Activate(".");
  for (const Row& r : rows) {
    const unsigned long long each = r.each;
    msg->Append(r.name, MOXMSG_UINT, 4, &r.count, MOXMSG_UINT, 8, &each);
  }
  const uint32_t one = 1;
  const unsigned long long rest = bytes_ - counted;
  msg->Append("Msg cache", MOXMSG_UINT, 4, &one, MOXMSG_UINT, 8, &rest);
  msg->Activate("..");
  return Done(kOk);
}

MoxErr MoxCache::WriteDict(const char* recordsPath, const char* fieldsPath) {
  if (recordsPath == nullptr || fieldsPath == nullptr) return Done(kBadArg);
  // Both files are opened before either is replaced; a failed write
  // anywhere leaves both old files as they were.
  moxfile::Replacement files;
  FILE* const rf = files.Add(recordsPath);
  // The second file is tried only if the first opened, so the one null test below covers a failure
  // of either.
  FILE* const ff = rf != nullptr ? files.Add(fieldsPath) : nullptr;
  if (ff == nullptr) return Done(8);  // a file cannot be opened for writing
  std::fputs("#\n# MoxCache generated records\n#\n", rf);
  int written = 0;
  for (uint32_t i = 1; i < ridUsed_; ++i) {
    const MoxCacheRid& r = rids_[i];
    // A KForm CLASS_ID is 1 to 65535; a Pelkline field-list number is signed.
    const int id = (r.kindName >> 30) == moxcache_int::kRidKForm ? int(uint16_t(r.recordId))
                                                                 : int(r.recordId);
    std::fprintf(rf, "\n%s# Fields=%3d, Size=%d\n{\n", Padded(Quoted(RidName(&r)), 42).c_str(),
                 int(r.count), int(r.size));
    std::fprintf(rf,
                 "  CLASS_ID      %d;\n  IS_PRIMITIVE  false;\n  IS_FIXED      true;\n  FIELDS\n"
                 "  {\n",
                 id);
    for (uint32_t n = 0; n < r.count; ++n) {
      const uint32_t at = r.first + n;
      // Stops at the first entry outside either table. The record is still closed properly, but it
      // may then list fewer fields than its "Fields=" remark says.
      if (at >= flistUsed_ || flists_[at].fid >= fidUsed_) break;
      const MoxCacheFid& f = fids_[flists_[at].fid];
      const std::string quoted = Quoted(names_ + f.name);
      std::fprintf(rf, "    %s{ FIELD_CLASS_NAME  %s} # FID=%d\n", Padded(quoted, 20).c_str(),
                   Padded(quoted + ";", 20).c_str(), int(f.kformId));
    }
    std::fputs("  }\n}\n", rf);
    ++written;
  }
  std::fprintf(rf, "\n#\n# There were %d records written\n#\n", written);

  std::fputs("\n#\n# MoxCache generated fields\n#\n\n", ff);
  written = 0;
  for (uint32_t i = 1; i < fidUsed_; ++i) {
    const MoxCacheFid& f = fids_[i];
    // Without a KForm id there is no CLASS_ID to write, so the field is left out of the file and
    // of the count at its end.
    if (f.kformId == 0) continue;
    const int type = DataType(f);
    // Type 15 is an 8-byte real in the cache, yet its entry is written with a DATA_SIZE of 9. The
    // other types keep the cached size.
    const int size = type == 15 ? 9 : int(f.size);
    std::fprintf(ff,
                 "\"%s\" {\n  CLASS_ID      %d;\n  IS_PRIMITIVE  true;\n  IS_FIXED      true;\n"
                 "  DATA_SIZE     %d;\n  DATA_TYPE     %d;\n",
                 names_ + f.name, int(f.kformId), size, type);
    // DataType has no case for this type and gives 2, so this extra line is what sets a partial
    // field apart in the file.
    if (f.type == MOXMSG_PARTIAL) std::fputs("  IS_PARTIAL    true;\n", ff);
    std::fputs("}\n", ff);
    ++written;
  }
  std::fprintf(ff, "\n#\n# There were %d fields written\n#\n", written);
  // The results of the single writes above are not looked at; this is the one place where a failed
  // write turns into an error for the caller.
  if (!files.Commit()) return Done(8);
  return Done(kOk);
}

// Each record becomes one array of 2-byte values under its name: the record id first, then the
// KForm ids of its fields in list order. Record 12 with fields 22 and 25 is sent as 12, 22, 25.
// UnPackRecordDictionary relies on this order. Earlier contents of msg are dropped.
MoxErr MoxCache::PackRecordDictionary(MoxMsg* msg) {
  if (msg == nullptr || rids_ == nullptr) return Done(kBadArg);
  msg->ReUse();
  msg->Append("RIDS", static_cast<MoxMsg*>(nullptr));
  msg->Activate(".");
  int32_t largest = 0;
  bool any = false;
  // Room for each record's id and every one of its fields (at most 65536).
  std::vector<uint16_t> elements;
  for (uint32_t i = 1; i < ridUsed_; ++i) {
    const MoxCacheRid& r = rids_[i];
    elements.clear();
    elements.push_back(static_cast<uint16_t>(r.recordId));
    for (uint32_t n = 0; n < r.count; ++n) {
      const uint32_t at = r.first + n;
      if (at >= flistUsed_ || flists_[at].fid >= fidUsed_) break;
      // A field without a KForm id is not skipped here as it is in WriteDict; it goes out as 0 and
      // keeps its place.
      elements.push_back(fids_[flists_[at].fid].kformId);
    }
    msg->Append(RidName(&r), elements.data(), static_cast<uint32_t>(elements.size()), MOXMSG_UINT,
                2);
    // The flag lets the first record set the maximum whatever its sign. For ids -5 and -3 the
    // result is -3, where a plain comparison with the starting 0 would leave 0.
    if (!any || r.recordId > largest) largest = r.recordId;
    any = true;
  }
  msg->Activate("..");
  // Only the low 16 bits travel, so a largest id of -3 is sent as 65533. It stands beside RIDS,
  // not inside it.
  msg->Append("MAX_RID", static_cast<unsigned short>(static_cast<int16_t>(largest)));
  return Done(kOk);
}

// Only numbers arrive for the fields, so their names come from this side's own data dictionary,
// and without one the call is refused. Each record token gets a CLASS_ID child and, next to that,
// a FIELDS token holding the fields.
MoxErr MoxCache::UnPackRecordDictionary(MoxMsg* msg, MoxCfile* cfile) {
  if (msg == nullptr || cfile == nullptr) return Done(kBadArg);
  RefreshDataTable();
  if (dataTable_ == nullptr || dataCount_ == 0) return Done(kBadArg);
  if (msg->Activate("RIDS").code != 0) return Done(kBadArg);
  MoxCfileToken* previous = nullptr;
  MoxField f;
  // An entry that does not have the expected shape is passed over and the rest are still read, so
  // a partly usable message gives a partial tree and kOk.
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    // Peer input: an ARRAY of 2-byte UINT elements, at least the record id,
    // under a name that ends inside its field.
    if (f.Type() != MOXMSG_ARRAY || f.EntryType() != MOXMSG_UINT || f.EntrySize() != 2) continue;
    const uint32_t count = f.NumEntries();
    const char* bytes = static_cast<const char*>(f.Value());
    // The product is taken in 64 bits. In 32 bits a count of 0x80000000 would double to 0 and pass
    // the size test.
    if (count == 0 || bytes == nullptr || uint64_t(count) * 2 > f.Size()) continue;
    const char* name = f.Name();
    if (name == nullptr || f.NameLength() == 0 || std::memchr(name, 0, f.NameLength()) == nullptr)
      continue;
    // The first record hangs below cfile and each later one is chained to the record before it,
    // which keeps the message's order.
    MoxCfileToken* record =
        previous ? previous->AddSibling(name, nullptr) : cfile->AddChild(name, nullptr);
    previous = record;
    uint16_t id = 0;
    // The bytes are copied out because a value inside a message need not be aligned for a 2-byte
    // read.
    std::memcpy(&id, bytes, 2);
    char text[8];
    std::snprintf(text, sizeof text, "%u", unsigned(id));
    MoxCfileToken* classId = record->AddChild("CLASS_ID", text);
    MoxCfileToken* fields = classId->AddSibling("FIELDS", nullptr);
    // Element 0 was the record id, so fields start at 1; an array of one element gives a record
    // with an empty FIELDS token.
    for (uint32_t n = 1; n < count; ++n) {
      uint16_t fid = 0;
      std::memcpy(&fid, bytes + size_t(n) * 2, 2);
      const MoxMsg_dict* entry = DataEntry(fid);
      if (entry == nullptr) continue;  // not in the KForm dictionary
      fields->AddChild(entry->name, nullptr)->AddChild("FIELD_CLASS_NAME", entry->name);
    }
  }
  msg->Activate(nullptr);
  return Done(kOk);
}
