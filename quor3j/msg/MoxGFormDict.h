// The GForm field map and dictionary: which field every compact field id of a
// GForm record stands for. Both are process-wide singletons. A writing
// process builds them from "krand_fields.cf" and its global KForm or
// Pelkline dictionary and hands readers the reduced data dictionary (a native
// message); a reading process builds them from that message.
//
// Widths: "long" of the interface is int32_t, "unsigned long" uint32_t.
#ifndef QUOR3J_MSG_MOXGFORMDICT_H
#define QUOR3J_MSG_MOXGFORMDICT_H

#include <cstdint>

class MoxMsg;
class MoxCfileToken;

// Results of the GForm codec.
enum GForm_Err : int32_t {
  GFORM_SUCCESS = 0,
  GFORM_NO_DICTIONARY = 1,
  GFORM_INVALID_FID = 2,       // compact id, field id or type not in the dictionary
  GFORM_BUFFER_TOO_SMALL = 3,  // buffer missing or too small
  GFORM_TOO_MANY_FIELDS = 4,
  GFORM_BAD_DATA = 5,          // bad header or value
  GFORM_NO_MORE_FIELDS = 6,
  GFORM_NOT_UNPACKED = 7,
  not_enough_data = 8,
};

// Largest number of GForm fields: compact ids have 14 bits.
constexpr uint32_t GFORM_MAX_FIELDS = 16384;
// Compact ids take one byte up to this many fields, two bytes above.
constexpr uint32_t GFORM_ONE_BYTE_FIELDS = 64;

class FidMap {
 public:
  explicit FidMap(const char* fileName);
  explicit FidMap(MoxMsg& reducedDictionary);
  virtual ~FidMap();
  FidMap(const FidMap&) = delete;
  FidMap& operator=(const FidMap&) = delete;

  // The singleton, built on first use; whatever its status.
  static FidMap* getSingleton(const char* fileName);
  static FidMap* getSingleton(MoxMsg& reducedDictionary);
  // The published singleton or null (never builds).
  static FidMap* current();
  static void destroySingleton();

  void processFields(MoxCfileToken* token);
  void processTicks(MoxCfileToken* token);
  void processTickValues(MoxCfileToken* token);
  void InitMemory();
  void InitTickMemory();
  void setValues(uint16_t compact, uint16_t type, uint16_t size, uint16_t dictionaryFid,
                 uint16_t hint);
  void setFlag(uint8_t flag) { flag_ = flag; }
  void setMPosCount(uint16_t mpos) { mpos_ = mpos; }
  int16_t getCompactFid(uint16_t dictionaryFid) const;
  int16_t getCompactFid(const char* name) const;
  char isValid(const char* name) const { return getCompactFid(name) >= 0; }
  char isTickField(uint16_t compact) const {
    for (uint32_t i = 0; i < tickCount_; ++i)
      if (ticks_[i] == compact) return 1;
    return 0;
  }
  char isTickField(const char* name) const;
  uint16_t GetTickValue(char up) const { return up ? up_ : down_; }
  void packFidMap();
  void printFidMap() const;

  int status() const { return status_; }
  uint8_t flag() const { return flag_; }
  uint32_t count() const { return count_; }
  uint16_t mpos() const { return mpos_; }
  uint32_t tickCount() const { return tickCount_; }
  // Per compact id (below count()).
  uint16_t dictionaryFid(uint32_t c) const { return dfid_[c]; }
  int16_t type(uint32_t c) const { return type_[c]; }
  int16_t hint(uint32_t c) const { return hint_[c]; }
  uint16_t size(uint32_t c) const { return size_[c]; }
  const char* name(uint32_t c) const { return names_[c]; }
  MoxMsg* reducedDictionary() const { return packed_; }

 private:
  void FreeFields();

  uint8_t flag_ = 0;
  int status_ = 0;
  uint32_t count_ = 0;
  uint16_t* dfid_ = nullptr;
  int16_t* type_ = nullptr;
  int16_t* hint_ = nullptr;
  char** names_ = nullptr;
  uint16_t* size_ = nullptr;
  MoxMsg* packed_ = nullptr;
  uint32_t tickCount_ = 0;
  uint16_t* ticks_ = nullptr;
  uint16_t up_ = 0;
  uint16_t down_ = 0;
  uint16_t mpos_ = 0;
};

class Dictionary {
 public:
  Dictionary();                   // writing side
  explicit Dictionary(MoxMsg&);   // reading side
  virtual ~Dictionary();
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Rebuilds the fid table and the field map's per-field values from the
  // global dictionaries.
  void dataParsing();

  int status() const { return status_; }
  uint8_t source() const { return source_; }
  FidMap* fidMap() const { return map_; }

  static char s_use_enum_expand;

 protected:
  int status_ = 0;
  uint8_t source_ = 0;
  int16_t* fidTable_ = nullptr;   // count_ + 1 entries
  uint16_t count_ = 0;
  uint16_t mpos_ = 0;
  FidMap* map_ = nullptr;
};

class GFormDictionary : public Dictionary {
 public:
  GFormDictionary() = default;
  explicit GFormDictionary(MoxMsg& m) : Dictionary(m) {}
  ~GFormDictionary() override;

  static GFormDictionary* GetServerDictionary();
  static GFormDictionary* GetClientDictionary(MoxMsg& reducedDictionary);
  static GFormDictionary* getSingleton();
  static void destroySingleton();
  static char GetUseEnumExpand() { return s_use_enum_expand; }
  static void SetUseEnumExpand(char on) { s_use_enum_expand = on; }

  uint32_t GetNumFids() const { return map_ ? map_->count() : 0; }
  GForm_Err GetCompactFid(int16_t fid, uint16_t& compact) const;
  GForm_Err GetActualFid(uint16_t compact, int16_t& fid) const {
    if (compact >= GetNumFids()) return GFORM_INVALID_FID;
    const uint16_t d = map_->dictionaryFid(compact);
    fid = d <= mpos_ ? static_cast<int16_t>(d) : static_cast<int16_t>(int32_t(mpos_) - int32_t(d));
    return GFORM_SUCCESS;
  }
  GForm_Err GetType(uint16_t compact, uint16_t& type) const {
    if (compact >= GetNumFids() || map_->type(compact) == -1) return GFORM_INVALID_FID;
    type = static_cast<uint16_t>(map_->type(compact));
    return GFORM_SUCCESS;
  }
  uint32_t GetSize(uint16_t compact) const {
    return compact >= GetNumFids() ? 65535u : map_->size(compact);
  }
  char* GetName(uint16_t compact) const {
    return compact >= GetNumFids() ? nullptr : const_cast<char*>(map_->name(compact));
  }
  char IsValid(uint16_t compact) const { return compact < GetNumFids(); }
  char IsTickField(uint16_t compact) const { return map_ && map_->isTickField(compact); }
  uint16_t GetTickValue(uint16_t compact, char up) const;
  MoxMsg* GetReducedDataDictionary() const { return map_ ? map_->reducedDictionary() : nullptr; }
  // Bytes of a compact id in a record of this dictionary (1 or 2).
  uint32_t CompactBytes() const { return GetNumFids() <= GFORM_ONE_BYTE_FIELDS ? 1 : 2; }
  // Built from a Pelkline dictionary (else from a KForm data dictionary).
  bool FromPelk() const { return map_ && map_->flag() == 1; }
};

#endif  // QUOR3J_MSG_MOXGFORMDICT_H
