// The cache of the field-list fuzz targets: the KForm dictionary and the
// records of the record fuzz targets, a small Pelkline dictionary whose
// names meet some of them, and a log that keeps nothing.
#ifndef Q3_FUZZ_CACHE_FLIST_FLIST_FUZZ_SETUP_H
#define Q3_FUZZ_CACHE_FLIST_FLIST_FUZZ_SETUP_H

#include <cstring>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"

#include "../cache/record_fuzz_dict.h"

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
