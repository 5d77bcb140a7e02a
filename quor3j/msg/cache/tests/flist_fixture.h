// A cache with a small KForm dictionary, a small Pelkline dictionary, a
// records file and optional field-map and field-list files, for the tests
// of the field maps, field lists, templates and reports.
#ifndef QUOR3J_MSG_CACHE_TESTS_FLIST_FIXTURE_H
#define QUOR3J_MSG_CACHE_TESTS_FLIST_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/tests/cache_helpers.h"

// The tests' window on a handle's write position.
struct MoxCacheMsgProbe {
  // Only the pointer moves. The image bytes stay as they were, so the next write through the
  // handle starts over the front of the image.
  static void Rewind(MoxCacheMsg& h) { h.writePos_ = h.imageStart_; }
  static char* WritePosition(MoxCacheMsg& h) { return h.writePos_; }
};

namespace flisttest {

// KForm dictionary: {id, name, size, data type, partial}.
struct KEntry {
  uint16_t id;
  const char* name;
  uint16_t size;
  uint8_t type;
  bool partial;
};
inline const std::vector<KEntry>& KEntries() {
  static const std::vector<KEntry> entries = {
      {1, "MSG_TYPE", 2, 9, false},  {2, "REC_TYPE", 2, 9, false},   {3, "SEQ_NO", 4, 1, false},
      {4, "REC_STATUS", 2, 9, false}, {5, "BID", 8, 10, false},       {6, "NAME", 8, 2, false},
      {7, "PRICE", 9, 15, false},     {8, "PROD_CATG", 4, 1, false},  {9, "VOL", 4, 20, false},
      {10, "ASK", 8, 10, false},      {11, "TEXT", 10, 11, true},     {12, "FLAG", 1, 3, false},
      {13, "SHORT", 2, 19, false},
  };
  return entries;
}
// The highest KForm id, not a count. KDict indexes its table by id, so an entry in KEntries with
// id 14 needs this raised to 14 first, or it would be written past the table's last slot.
constexpr uint16_t kKMax = 13;

inline const MoxDataDict& KDict() {
  static MoxMsg_dict table[kKMax + 1];
  // Built by the lambda on the first call only. Table and dictionary then last until the process
  // ends, so every cache can be given the same pointers.
  static MoxDataDict* dict = [] {
    std::memset(table, 0, sizeof table);
    for (const KEntry& e : KEntries()) {
      table[e.id].name = e.name;
      table[e.id].size = e.size;
      table[e.id].type = e.type;
      table[e.id].partial = e.partial ? 1 : 0;
      // The length counts the terminating NUL, so "BID" is stored as 4.
      table[e.id].nameLength = static_cast<uint8_t>(std::strlen(e.name) + 1);
    }
    MoxDataDict* d = new MoxDataDict();
    d->SetDataDictionary(table, kKMax);
    return d;
  }();
  return *dict;
}

// Pelkline dictionary: ids 1 to 8, then -1.
constexpr uint16_t kPosFids = 8;
// Eight positive ids and one negative. The table has one slot more, because slot 0 belongs to no
// id.
constexpr uint16_t kNumFids = 9;
inline const MoxPelkDict& PDict() {
  static MoxMsg_pelk table[kNumFids + 1];
  static MoxPelkDict* dict = [] {
    std::memset(table, 0, sizeof table);
    // As in KDict, the last number is the name's length with its NUL: 4 for "BID", 11 for
    // "REC_STATUS". Names found in both dictionaries can differ in size, such as NAME with 10 here
    // and 8 there.
    table[1] = {"BID", 0, 0, 8, 0, MOXMSG_REAL, 4};
    table[2] = {"NAME", 0, 0, 10, 0, MOXMSG_STRING, 5};
    table[3] = {"PROD_PERM", 0, 0, 4, 0, MOXMSG_INT, 10};
    table[4] = {"REC_STATUS", 0, 0, 4, 0, MOXMSG_INT, 11};
    table[5] = {"ASK", 0, 0, 8, 0, MOXMSG_REAL, 4};
    table[6] = {"VOL", 0, 0, 8, 0, MOXMSG_INT, 4};
    table[7] = {"OTHER", 0, 0, 6, 0, MOXMSG_STRING, 6};
    table[8] = {"REC_TYPE", 0, 0, 4, 0, MOXMSG_INT, 9};
    // Negative ids follow the positive ones, so id -1 sits at slot kPosFids + 1.
    table[9] = {"NEG", 0, 0, 4, 0, MOXMSG_INT, 4};  // id -1
    MoxPelkDict* d = new MoxPelkDict();
    d->SetPelkDictionary(table, kNumFids, kPosFids);
    return d;
  }();
  return *dict;
}

// Records: {name, CLASS_ID, field names}.
struct Record {
  std::string name;
  std::string classId;
  std::vector<std::string> fields;
};
// PRICE, TEXT, FLAG and SHORT are in the KForm dictionary but in neither of these records.
inline std::vector<Record> DefaultRecords() {
  return {
      {"QUOTE",
       "100",
       {"MSG_TYPE", "REC_TYPE", "SEQ_NO", "REC_STATUS", "BID", "NAME", "PROD_CATG", "VOL", "ASK"}},
      {"TRADE", "7", {"BID", "VOL"}},
  };
}
// Builds one subtree per record: the name, under it CLASS_ID with its value and FIELDS, and under
// FIELDS a token per field whose FIELD_CLASS_NAME repeats the field's own name.
inline void AddRecords(MoxCfile& file, const std::vector<Record>& records) {
  for (const Record& r : records) {
    MoxCfileToken* t = file.AddChild(r.name.c_str(), nullptr);
    t->AddChild("CLASS_ID", r.classId.c_str());
    MoxCfileToken* fields = t->AddChild("FIELDS", nullptr);
    for (const std::string& f : r.fields)
      fields->AddChild(f.c_str(), nullptr)->AddChild("FIELD_CLASS_NAME", f.c_str());
  }
}

// A private file holding a text; removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& text = std::string()) {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
    char name[] = "/tmp/q3flistXXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    Write(text);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  // Opening with "w" truncates, so each call replaces the whole contents while the path stays the
  // same.
  void Write(const std::string& text) {
    FILE* f = std::fopen(path_.c_str(), "w");
    if (f) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

struct FListSetup {
  bool binary = true;  // PELK_AS_STRING off
  // Null leaves the setter uncalled, while "" still names a file, an empty one.
  const char* fieldFile = nullptr;  // contents of HALV_FIELD_FILE, none when null
  const char* flistFile = nullptr;  // contents of HALV_FLIST_FILE
  bool allowMultipleMaps = true;
  bool staticTemplates = false;
  bool keepDeltaFids = false;
  std::vector<Record> records = DefaultRecords();
};

// Member order matters: cache is built from file.log(), and members are destroyed in reverse, so
// the cache goes before the log, the records and the temporary files it was given.
struct FListCache {
  explicit FListCache(const FListSetup& s = FListSetup())
      : fields(s.fieldFile ? s.fieldFile : ""),
        flists(s.flistFile ? s.flistFile : ""),
        cache(4, file.log()) {
    MoxLog* log = file.log();
    log->TraceEnable("REPORT_FLIST_DETAIL");
    log->TraceEnable("REPORT_FLIST_MAP");
    log->TraceEnable("REPORT_FLIST_WARNING");
    log->TraceEnable("BAD_RECORD");
    cache.SetMsgsHashSize(101);
    cache.SetFidsHashSize(31);
    cache.SetPelkAsString(s.binary ? 0 : 1);
    cache.SetAllowMultipleMaps(s.allowMultipleMaps ? 1 : 0);
    cache.SetStaticPelkTemplate(s.staticTemplates ? 1 : 0);
    cache.SetKeepDeltaFids(s.keepDeltaFids ? 1 : 0);
    cache.SetDataDictionary(&KDict());
    cache.SetPelkDictionary(&PDict());
    if (s.fieldFile) cache.SetHalvFieldFile(fields.path());
    if (s.flistFile) cache.SetHalvFlistFile(flists.path());
    AddRecords(records, s.records);
    // Runs after every setting and after the records are filled in. The result is kept, not
    // checked here, so a test can also expect a failure.
    activated = cache.Activate(0, &records);
  }
  // The cache field of a name with a KForm id, or with a Pelkline id.
  MoxCacheFid* K(const char* name) { return Find(name, false); }
  MoxCacheFid* P(const char* name) { return Find(name, true); }
  // Passing the previous field back in steps through all fields of that name. The last one with a
  // nonzero id of the wanted kind wins, or null if there is none. A field with both ids is found
  // by K and P alike.
  MoxCacheFid* Find(const char* name, bool pelk) {
    MoxCacheFid* last = nullptr;
    for (MoxCacheFid* f = cache.GetFidByName(0, name, nullptr); f;
         f = cache.GetFidByName(0, name, f))
      if (pelk ? f->pelkId != 0 : f->kformId != 0) last = f;
    return last;
  }
  // Needs FieldLists() to be non-null, as the pointer is dereferenced unchecked.
  MoxFList& flist() { return *cache.FieldLists(); }
  std::string Log() const { return file.Text(); }

  cachetest::FileLog file;
  TempFile fields;
  TempFile flists;
  MoxCfile records;
  MoxCache cache;
  MoxErr activated;
};

// Pelkline control characters written as $ (FS), ~ (GS), ^ (RS) and | (US).
inline std::string Pelk(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '$': out.push_back('\x1C'); break;
      case '~': out.push_back('\x1D'); break;
      case '^': out.push_back('\x1E'); break;
      case '|': out.push_back('\x1F'); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Lines of text, for readable failures.
inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace flisttest

#endif  // QUOR3J_MSG_CACHE_TESTS_FLIST_FIXTURE_H
