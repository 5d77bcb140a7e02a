// The small KForm dictionary and records of the record fuzz targets.
#ifndef Q3_FUZZ_CACHE_RECORD_FUZZ_DICT_H
#define Q3_FUZZ_CACHE_RECORD_FUZZ_DICT_H

#include <cstring>

#include "mox/MoxCfile.h"
#include "msg/MoxDataDict.h"

// {id, name, size, KForm data type, partial}
struct RecordFuzzEntry {
  // Also the entry's slot in the table below, so ids must be distinct and at most 30.
  uint16_t id;
  const char* name;
  uint16_t size;
  uint8_t type;
  bool partial;
};

inline const MoxDataDict& RecordFuzzDict() {
  static const RecordFuzzEntry entries[] = {
      {1, "MSG_TYPE", 2, 9, false}, {2, "REC_TYPE", 2, 9, false}, {3, "SEQ", 4, 1, false},
      {5, "BID", 8, 10, false},     {6, "NAME", 8, 2, false},     {7, "PRICE", 9, 15, false},
      {8, "SHORTPRICE", 8, 15, false}, {9, "TEXT", 10, 11, true}, {10, "FLAG", 1, 3, false},
      {11, "DINT", 8, 14, false},   {12, "DATE", 4, 16, false},   {13, "ODD", 3, 11, false},
      {14, "FLT", 4, 8, false},     {22, "VOL", 2, 19, false},    {30, "LATE", 4, 1, false},
  };
  // Indexed directly by id: 31 slots let LATE use index 30, and ids with no entry, such as 0, 4
  // and 15, stay zeroed.
  static MoxMsg_dict table[31];
  // Built once, on the first call; later calls return the same object, which is never deleted.
  static MoxDataDict* dict = [] {
    std::memset(table, 0, sizeof table);
    for (const RecordFuzzEntry& e : entries) {
      table[e.id].name = e.name;
      table[e.id].size = e.size;
      table[e.id].type = e.type;
      table[e.id].partial = e.partial ? 1 : 0;
      // Counts the terminating NUL, so "BID" gives 4.
      table[e.id].nameLength = static_cast<uint8_t>(std::strlen(e.name) + 1);
    }
    MoxDataDict* d = new MoxDataDict();
    // Passes the highest id, 30, not the 31 slots; adding a larger id means raising both numbers.
    d->SetDataDictionary(table, 30);
    return d;
  }();
  return *dict;
}

// Record 5 holds every field but LATE; record 7 only VOL.
inline void RecordFuzzRecords(MoxCfile& file) {
  static const char* const quote[] = {"MSG_TYPE", "REC_TYPE", "SEQ",  "BID",  "NAME", "PRICE",
                                      "SHORTPRICE", "TEXT", "FLAG", "DINT", "DATE", "ODD",
                                      "FLT",      "VOL"};
  MoxCfileToken* t = file.AddChild("QUOTE", nullptr);
  t->AddChild("CLASS_ID", "5");
  MoxCfileToken* fields = t->AddChild("FIELDS", nullptr);
  // Each field is an unnamed child of FIELDS that holds its name in a FIELD_CLASS_NAME child; the
  // names must match dictionary entries.
  for (const char* f : quote) fields->AddChild(nullptr, nullptr)->AddChild("FIELD_CLASS_NAME", f);
  MoxCfileToken* one = file.AddChild("ONE", nullptr);
  one->AddChild("CLASS_ID", "7");
  // Same nesting as above, chained through the child that each AddChild returns.
  one->AddChild("FIELDS", nullptr)->AddChild(nullptr, nullptr)->AddChild("FIELD_CLASS_NAME", "VOL");
}

#endif
