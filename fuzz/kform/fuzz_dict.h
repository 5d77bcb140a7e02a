// A small data dictionary with one entry of every type code, shared by the
// KForm fuzz targets.
#ifndef QUOR3J_FUZZ_KFORM_FUZZ_DICT_H
#define QUOR3J_FUZZ_KFORM_FUZZ_DICT_H

#include "msg/MoxDataDict.h"

namespace kform_fuzz {

// Ids 1 to 21 carry type codes 1 to 21; 22 to 25 are the four control
// fields; 26 is a partial string, 27 a grocery field of 10 bytes, 28 a long
// string, 29 a grocery field too short for a price.
inline MoxDataDict& Dict() {
  static MoxMsg_dict table[30] = {
      {nullptr, 0, 0, 0, 0},
      {"T1", 4, 1, 0, 3},   {"T2", 8, 2, 0, 3},   {"T3", 1, 3, 0, 3},   {"T4", 4, 4, 0, 3},
      {"T5", 4, 5, 0, 3},   {"T6", 8, 6, 0, 3},   {"T7", 1, 7, 0, 3},   {"T8", 4, 8, 0, 3},
      {"T9", 2, 9, 0, 3},   {"T10", 8, 10, 0, 4}, {"T11", 5, 11, 0, 4}, {"T12", 0, 12, 0, 4},
      {"T13", 3, 13, 0, 4}, {"T14", 8, 14, 0, 4}, {"T15", 9, 15, 0, 4}, {"T16", 3, 16, 0, 4},
      {"T17", 4, 17, 0, 4}, {"T18", 4, 18, 0, 4}, {"T19", 2, 19, 0, 4}, {"T20", 4, 20, 0, 4},
      {"T21", 4, 21, 0, 4}, {"MSG_TYPE", 2, 9, 0, 9}, {"REC_TYPE", 2, 9, 0, 9},
      {"SEQ_NO", 4, 18, 0, 7}, {"REC_STATUS", 2, 1, 0, 11}, {"PART", 40, 2, 1, 5},
      {"G10", 10, 15, 0, 4}, {"LONGSTR", 300, 2, 0, 8}, {"G4", 4, 15, 0, 3},
  };
  static MoxDataDict* d = [] {
    MoxDataDict* h = new MoxDataDict;
    h->SetDataDictionary(table, 29);
    return h;
  }();
  return *d;
}

}  // namespace kform_fuzz

#endif
