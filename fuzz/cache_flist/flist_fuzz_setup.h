// The cache of the field-list fuzz targets: a small KForm dictionary, a
// small Pelkline dictionary and two records, logging nowhere.
#ifndef Q3_FUZZ_CACHE_FLIST_FLIST_FUZZ_SETUP_H
#define Q3_FUZZ_CACHE_FLIST_FLIST_FUZZ_SETUP_H

#include <cstring>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"

inline const MoxDataDict& FListFuzzKDict() {
  struct Entry {
    uint16_t id;
    const char* name;
    uint16_t size;
    uint8_t type;
    bool partial;
  };
  static const Entry entries[] = {
      {1, "MSG_TYPE", 2, 9, false},   {2, "REC_TYPE", 2, 9, false},  {3, "SEQ_NO", 4, 1, false},
      {4, "REC_STATUS", 2, 9, false}, {5, "BID", 8, 10, false},      {6, "NAME", 8, 2, false},
      {7, "PRICE", 9, 15, false},     {8, "PROD_CATG", 4, 1, false}, {9, "VOL", 4, 20, false},
      {10, "ASK", 8, 10, false},      {11, "TEXT", 10, 11, true},    {12, "FLAG", 1, 3, false},
  };
  static MoxMsg_dict table[13];
  static MoxDataDict* dict = [] {
    std::memset(table, 0, sizeof table);
    for (const Entry& e : entries) {
      table[e.id].name = e.name;
      table[e.id].size = e.size;
      table[e.id].type = e.type;
      table[e.id].partial = e.partial ? 1 : 0;
      table[e.id].nameLength = static_cast<uint8_t>(std::strlen(e.name) + 1);
    }
    MoxDataDict* d = new MoxDataDict();
    d->SetDataDictionary(table, 12);
    return d;
  }();
  return *dict;
}

inline const MoxPelkDict& FListFuzzPDict() {
  static MoxMsg_pelk table[10];
  static MoxPelkDict* dict = [] {
    std::memset(table, 0, sizeof table);
    table[1] = {"BID", 0, 0, 8, 0, MOXMSG_REAL, 4};
    table[2] = {"NAME", 0, 0, 10, 0, MOXMSG_STRING, 5};
    table[3] = {"PROD_PERM", 0, 0, 4, 0, MOXMSG_INT, 10};
    table[4] = {"REC_STATUS", 0, 0, 4, 0, MOXMSG_INT, 11};
    table[5] = {"ASK", 0, 0, 8, 0, MOXMSG_REAL, 4};
    table[6] = {"VOL", 0, 0, 8, 0, MOXMSG_INT, 4};
    table[7] = {"OTHER", 0, 0, 6, 261, MOXMSG_STRING, 6};
    table[8] = {"REC_TYPE", 0, 0, 4, 0, MOXMSG_INT, 9};
    table[9] = {"NEG", 0, 0, 4, 0, MOXMSG_INT, 4};  // id -1
    MoxPelkDict* d = new MoxPelkDict();
    d->SetPelkDictionary(table, 9, 8);
    return d;
  }();
  return *dict;
}

inline void FListFuzzRecords(MoxCfile& file) {
  struct Record {
    const char* name;
    const char* classId;
    const char* fields[10];
  };
  static const Record records[] = {
      {"QUOTE", "100", {"MSG_TYPE", "REC_TYPE", "SEQ_NO", "REC_STATUS", "BID", "NAME", "PROD_CATG",
                        "VOL", "ASK", "TEXT"}},
      {"TRADE", "7", {"BID", "VOL", "PRICE", "FLAG"}},
  };
  for (const Record& r : records) {
    MoxCfileToken* t = file.AddChild(r.name, nullptr);
    t->AddChild("CLASS_ID", r.classId);
    MoxCfileToken* fields = t->AddChild("FIELDS", nullptr);
    for (const char* f : r.fields)
      if (f) fields->AddChild(f, nullptr)->AddChild("FIELD_CLASS_NAME", f);
  }
}

inline MoxLog* FListFuzzLog() {
  static MoxLog* log = [] {
    MoxLog* l = new MoxLog();
    l->SetLogFname("/dev/null");
    l->SetCheckTraces(1);
    l->TraceEnable("REPORT_FLIST_DETAIL REPORT_FLIST_MAP REPORT_FLIST_WARNING BAD_RECORD");
    return l;
  }();
  return log;
}

#endif  // Q3_FUZZ_CACHE_FLIST_FLIST_FUZZ_SETUP_H
