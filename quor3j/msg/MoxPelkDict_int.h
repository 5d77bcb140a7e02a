// The shared body of the Pelkline field dictionary handles; not part of the
// API (the reader and the tests look at its tables).
#ifndef QUOR3J_MSG_MOXPELKDICT_INT_H
#define QUOR3J_MSG_MOXPELKDICT_INT_H

#include <cstdint>
#include <cstdio>

#include "msg/MoxDictImpl.h"
#include "msg/MoxPelkDict.h"

class PelkDictImpl : public DictImpl {
 public:
  PelkDictImpl();
  ~PelkDictImpl() override;

  void MoxMsg_DeletePelkDictionary();
  MoxMsg_error SetPelkDictionaryThr(MoxMsg_pelk* table, uint16_t numFids, uint16_t posFids);
  MoxMsg_error UnPackPelkDictionaryThr(MoxMsg* msg);
  MoxMsg_error UnPackPelkDictionary2Thr(MoxMsg* msg);
  MoxMsg_error ReadPelkDictionaryThr(const char* fieldFile, const char* enumFile);
  MoxMsg_error Pack(MoxMsg* msg);
  MoxMsg_error Pack2(MoxMsg* msg);
  MoxMsg_error Print(FILE* out);
  static int PelkDictNameCmp(const void* a, const void* b);
  void BuildEnumMap();

  // Lookups.
  MoxMsg_pelk* Fid2Pelk(int32_t fid);
  MoxMsg_mextra* Fid2Mextra(int32_t fid);
  MoxMsg_pelk* Fname2Pelk(const char* name);
  int32_t Pelk2Fid(const MoxMsg_pelk* entry) const;
  char* EnumIndex2Value(const MoxMsg_pelk* entry, int32_t index) const;
  int32_t EnumValue2Index(const MoxMsg_pelk* entry, const char* text, uint32_t length) const;
  // Table position of a field id; false outside the table.
  bool PositionOf(int32_t f, uint32_t& p) const {
    if (f >= 0 && f <= posFids_) {
      p = static_cast<uint32_t>(f);
      return true;
    }
    if (f < 0 && int64_t(f) >= int64_t(posFids_) - int64_t(numFids_)) {
      p = static_cast<uint32_t>(int64_t(posFids_) - f);
      return true;
    }
    return false;
  }
  int32_t PositionFid(uint32_t position) const {
    return position <= posFids_ ? static_cast<int32_t>(position)
                                : static_cast<int32_t>(posFids_) - static_cast<int32_t>(position);
  }

  // File reading steps; each pass returns its count of errors.
  static char* MoxMsg_ParseTok(char* text, char*& token);
  static uint32_t MoxMsg_GetExpandedSize(uint32_t size, char* rest);
  uint32_t MoxMsg_ReadAppendixA(const char* path, FILE* file, uint32_t pass);
  uint32_t MoxMsg_ReadEnumTypes(const char* path, FILE* file, uint32_t pass);
  static uint32_t MoxMsg_ConvertEnumHex(char* text, uint32_t digits);

  MoxMsg_pelk* table_;
  MoxMsg_pelk** nameIndex_;
  MoxMsg_mextra* extra_;
  char* fnames_;
  char* lnames_;
  MoxMsg_pelk_enum* enums_;
  char** enumVals_;
  uint32_t* enumMap_;
  char* enumText_;
  uint16_t numFids_;
  uint16_t posFids_;
  uint32_t fnameBytes_;
  uint32_t longBytes_;
  uint32_t numEnums_;
  uint32_t numEnumVals_;
  uint32_t numEnumText_;
  uint8_t owns_;
  uint8_t readInt64_;
  uint8_t packInt64_;
  uint8_t unpackInt64_;

  // Room of the enumeration tables as allocated by the counting pass (the
  // file may change between passes).
  uint32_t enumsRoom_;
  uint32_t valsRoom_;
  uint32_t textRoom_;

 private:
  MoxMsg_error UnPackFids(MoxMsg* msg, uint32_t numFids, uint32_t posFids, uint32_t fnameBytes);
  MoxMsg_error UnPackEnums(MoxMsg* msg);
  MoxMsg_error UnPackExtra(MoxMsg* msg, uint32_t longBytes);
  void DropEnums();
};

#endif  // QUOR3J_MSG_MOXPELKDICT_INT_H
