// The KForm data dictionary: names, types and sizes of the field ids that
// KForm and JForm records carry. MoxDataDict is a handle; its copies share one
// reference-counted body (DataDictImpl). A body is filled from a
// configuration file ("zok_fields.cf"), from a dictionary message, or from a
// caller's table; it also writes JForm fields and strips the subscription
// protocol's control fields from a record.
//
// Widths: "long" of the interface is int32_t, "unsigned long" uint32_t.
#ifndef QUOR3J_MSG_MOXDATADICT_H
#define QUOR3J_MSG_MOXDATADICT_H

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "mox/MoxErr.h"
#include "msg/MoxDictImpl.h"

class MoxMsg;

// One dictionary entry, indexed by field id.
struct MoxMsg_dict {
  const char* name;        // null: no field has this id
  uint16_t size;           // DATA_SIZE: bytes of the value in a KForm record
  uint8_t type;            // DATA_TYPE code (1 to 21)
  uint8_t partial : 1;     // the field may be sent as a partial update
  uint8_t nameLength : 7;  // strlen(name) + 1, modulo 128
};

// Highest field id a dictionary can hold, and the table size of a dictionary
// read from a file.
constexpr uint32_t MOXDICT_MAX_FID = 16383;
constexpr uint32_t MOXDICT_FILE_ENTRIES = 16384;

// DATA_TYPE codes.
enum MoxDict_type : uint8_t {
  MOXDICT_INTEGER = 1,
  MOXDICT_STRING = 2,
  MOXDICT_BOOLEAN = 3,
  MOXDICT_DATE = 4,
  MOXDICT_TIME = 5,
  MOXDICT_PRICE = 6,
  MOXDICT_BYTE = 7,
  MOXDICT_FLOAT = 8,
  MOXDICT_SHORT = 9,
  MOXDICT_DOUBLE = 10,
  MOXDICT_OPAQUE = 11,
  MOXDICT_NULL = 12,
  MOXDICT_RESERVED = 13,
  MOXDICT_DOUBLE_INT = 14,
  MOXDICT_GROCERY = 15,
  MOXDICT_SDATE = 16,
  MOXDICT_STIME = 17,
  MOXDICT_LONG = 18,
  MOXDICT_U_SHORT = 19,
  MOXDICT_U_INT = 20,
  MOXDICT_U_LONG = 21,
};

// A control field of the subscription protocol: its id in this dictionary
// and the value last read from a JForm record.
struct JFormControl {
  uint16_t fid;
  int32_t value;
};

class DataDictImpl : public DictImpl {
 public:
  DataDictImpl();
  ~DataDictImpl() override;

  bool IsEmpty() const { return maxFid_ == 0; }
  MoxMsg_dict* Fid2Dict(uint32_t fid) const {
    if (fid == 0 || fid > maxFid_ || !table_[fid].name) return nullptr;
    return &table_[fid];
  }
  MoxMsg_dict* Fname2Dict(const char* name);
  uint32_t Dict2Fid(const MoxMsg_dict* entry) const;
  MoxMsg_error GetDataDictionary(MoxMsg_dict*& table, uint16_t& maxFid) const;
  MoxMsg_error SetDataDictionary(MoxMsg_dict* table, uint16_t maxFid);
  MoxMsg_error PackDataDictionary(MoxMsg* msg) const;
  MoxMsg_error UnPackDataDictionary(MoxMsg* msg);
  MoxMsg_error ReadDataDictionary(const char* fileName);
  MoxMsg_error PrintDataDictionary(FILE* out) const;
  uint32_t RemoveQuorControls(char* buffer, uint32_t length);
  void JFormPackGrocery(int on) { grocery_ = on ? 1 : 0; }

  int32_t JFormAddMagic(char* at) const;
  int32_t JFormAddU32(char* at, int32_t fid, uint32_t value) const;
  int32_t JFormAddI32(char* at, int32_t fid, int32_t value) const;
  int32_t JFormAddF64(char* at, int32_t fid, double value) const;
  int32_t JFormAddGrocery(char* at, int32_t fid, double value, unsigned char hint) const;
  int32_t JFormAddString(char* at, int32_t fid, int32_t length, const void* data) const;
  int32_t JFormAddOpaque(char* at, int32_t fid, int32_t length, const void* data) const;
  int32_t JFormAddPartial(char* at, int32_t fid, int32_t offset, int32_t length,
                          const void* data) const;

  void MoxMsg_DeleteDataDictionary();
  MoxMsg_error SetDataDictionaryThr(MoxMsg_dict* table, uint16_t maxFid);
  MoxMsg_error UnPackDataDictionaryThr(MoxMsg* msg);
  MoxMsg_error ReadDataDictionaryThr(const char* fileName);
  static int QuorDictNameCmp(const void* a, const void* b);
  // The entry of a builder's field id (cut to 14 bits), or null after the
  // refusal text.
  const MoxMsg_dict* JFormGetFid(int32_t& fid) const;
  static char FitsInFloat(double value);
  uint32_t RemoveQuorJFormControls(char* buffer, uint32_t length);
  static void GetOneJFormControl(char*& position, char* end, JFormControl* controls);

 private:
  void LookUpControls();

  MoxMsg_dict* table_;
  std::atomic<MoxMsg_dict**> index_;  // built by the first lookup by name
  uint16_t maxFid_;
  uint8_t ownsTable_;
  uint8_t ownsNames_;
  uint8_t grocery_;
  JFormControl controls_[4];  // MSG_TYPE, REC_TYPE, SEQ_NO, REC_STATUS
  std::atomic<uint8_t> controlsPending_;
};

class MoxDataDict {
 public:
  MoxDataDict();
  MoxDataDict(const MoxDataDict& other);
  MoxDataDict& operator=(const MoxDataDict& other);
  virtual ~MoxDataDict();

  bool IsEmpty() const { return impl_->IsEmpty(); }
  MoxMsg_dict* Fid2Dict(uint32_t fid) const { return impl_->Fid2Dict(fid); }
  MoxMsg_dict* Fname2Dict(const char* name) { return impl_->Fname2Dict(name); }
  uint32_t Dict2Fid(const MoxMsg_dict* entry) const { return impl_->Dict2Fid(entry); }
  MoxMsg_error GetDataDictionary(MoxMsg_dict*& table, uint16_t& maxFid) const {
    return impl_->GetDataDictionary(table, maxFid);
  }
  MoxMsg_error SetDataDictionary(MoxMsg_dict* table, uint16_t maxFid) {
    return impl_->SetDataDictionary(table, maxFid);
  }
  MoxMsg_error PackDataDictionary(MoxMsg* msg) const { return impl_->PackDataDictionary(msg); }
  MoxMsg_error UnPackDataDictionary(MoxMsg* msg) { return impl_->UnPackDataDictionary(msg); }
  MoxMsg_error ReadDataDictionary(const char* fileName) {
    return impl_->ReadDataDictionary(fileName);
  }
  MoxMsg_error PrintDataDictionary(FILE* out) const { return impl_->PrintDataDictionary(out); }
  uint32_t RemoveQuorControls(char* buffer, uint32_t length) {
    return impl_->RemoveQuorControls(buffer, length);
  }
  void JFormPackGrocery(int on) { impl_->JFormPackGrocery(on); }
  int32_t JFormAddMagic(char* at) const { return impl_->JFormAddMagic(at); }
  int32_t JFormAddU32(char* at, int32_t fid, uint32_t value) const {
    return impl_->JFormAddU32(at, fid, value);
  }
  int32_t JFormAddI32(char* at, int32_t fid, int32_t value) const {
    return impl_->JFormAddI32(at, fid, value);
  }
  int32_t JFormAddF64(char* at, int32_t fid, double value) const {
    return impl_->JFormAddF64(at, fid, value);
  }
  int32_t JFormAddGrocery(char* at, int32_t fid, double value, unsigned char hint) const {
    return impl_->JFormAddGrocery(at, fid, value, hint);
  }
  int32_t JFormAddString(char* at, int32_t fid, int32_t length, const void* data) const {
    return impl_->JFormAddString(at, fid, length, data);
  }
  int32_t JFormAddOpaque(char* at, int32_t fid, int32_t length, const void* data) const {
    return impl_->JFormAddOpaque(at, fid, length, data);
  }
  int32_t JFormAddPartial(char* at, int32_t fid, int32_t offset, int32_t length,
                          const void* data) const {
    return impl_->JFormAddPartial(at, fid, offset, length, data);
  }

  // The shared body (for tests and the dictionary's own users).
  DataDictImpl* Body() const { return impl_; }

 private:
  DataDictImpl* impl_;
};

#endif  // QUOR3J_MSG_MOXDATADICT_H
