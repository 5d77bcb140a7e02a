// The Pelkline field dictionary: for each signed field id its acronym, type,
// size, text format, ripple field and enumeration type; the enumeration
// tables that turn an index into display text and back; the derived
// attributes (long name, text sizes, integer flag). MoxPelkDict is the
// reference-counted handle; its copies share one PelkDictImpl body.
//
// Table positions: an id f >= 0 sits at position f, a negative id f at
// position POS_FIDS - f. The table has NUM_FIDS + 1 entries; positions 1 to
// NUM_FIDS - 1 can hold fields.
#ifndef QUOR3J_MSG_MOXPELKDICT_H
#define QUOR3J_MSG_MOXPELKDICT_H

#include <cstdint>
#include <cstdio>

#include "msg/MoxMsg.h"

// Format codes of a Pelkline field.
constexpr uint16_t MOXMSG_PELK_PLAIN = 0;
constexpr uint16_t MOXMSG_PELK_DATE = 258;
constexpr uint16_t MOXMSG_PELK_TIME = 259;
constexpr uint16_t MOXMSG_PELK_TIME_SECONDS = 260;
constexpr uint16_t MOXMSG_PELK_ENUMERATED = 261;

// Integer flag of the derived attributes.
constexpr MoxMsg_pelk_field MOXMSG_PELK_NOT_INTEGER = 1;
constexpr MoxMsg_pelk_field MOXMSG_PELK_INTEGER = 2;

struct MoxMsg_pelk {
  const char* acronym;  // null: no field at this position
  int16_t ripple;       // field id this field ripples to, 0 for none
  uint16_t enumType;    // enumeration type index, 0 for none
  uint16_t size;
  uint16_t format;      // MOXMSG_PELK_PLAIN ... MOXMSG_PELK_ENUMERATED
  uint8_t type;         // MoxMsg_type: STRING, OPAQUE, INT or REAL
  uint8_t nameLength;   // strlen(acronym) + 1
};

struct MoxMsg_mextra {
  const char* longName;  // null: no attributes
  uint16_t stringSize;
  uint16_t expandedSize;
  MoxMsg_pelk_field isInteger;
};

// One enumeration type.
struct MoxMsg_pelk_enum {
  uint32_t firstSlot;    // first value slot of the type
  uint32_t lowest;       // enumeration index of the first slot
  uint32_t slotCount;    // highest - lowest + 1
  uint32_t sortedCount;  // texts of the type in the sorted map
};

class PelkDictImpl;

class MoxPelkDict {
 public:
  // Reading the enumeration file refuses a type of more value slots than
  // this, and a file of more slots in all than kMaxEnumSlots (result 7).
  static constexpr uint32_t kMaxEnumSlots = 1u << 20;
  // Field lines of one enumeration group.
  static constexpr uint32_t kMaxGroupFields = 2000;

  MoxPelkDict();
  MoxPelkDict(const MoxPelkDict& other);
  MoxPelkDict& operator=(const MoxPelkDict& other);
  virtual ~MoxPelkDict();

  bool IsEmpty() const;
  MoxMsg_pelk* Fid2Pelk(int32_t fid);
  MoxMsg_mextra* Fid2Mextra(int32_t fid);
  MoxMsg_pelk* Fname2Pelk(const char* acronym);
  int32_t Pelk2Fid(const MoxMsg_pelk* entry);
  char* EnumIndex2Value(const MoxMsg_pelk* entry, int32_t index);
  int32_t EnumValue2Index(const MoxMsg_pelk* entry, const char* text, uint32_t length = 0);
  MoxMsg_error GetPelkDictionary(MoxMsg_pelk*& table, uint16_t& numFids, uint16_t& posFids);
  MoxMsg_error GetPelkExtra(MoxMsg_mextra*& table, uint16_t& numFids, uint16_t& posFids);
  // Takes the caller's table (not copied, not freed): entries only.
  MoxMsg_error SetPelkDictionary(MoxMsg_pelk* table, uint16_t numFids, uint16_t posFids);
  // Both packers return the first failing append's code.
  MoxMsg_error PackPelkDictionary(MoxMsg* msg);
  MoxMsg_error PackPelkDictionary2(MoxMsg* msg);
  MoxMsg_error UnPackPelkDictionary(MoxMsg* msg);
  MoxMsg_error UnPackPelkDictionary2(MoxMsg* msg);
  MoxMsg_error ReadPelkDictionary(const char* fieldFile, const char* enumFile);
  MoxMsg_error PrintPelkDictionary(FILE* out);
  MoxMsg_error SetReadInt64PelkDictionary(unsigned char on);
  MoxMsg_error SetPackInt64PelkDictionary(unsigned char on);
  MoxMsg_error SetUnPackInt64PelkDictionary(unsigned char on);
  unsigned char GetReadInt64PelkDictionary() const;
  unsigned char GetPackInt64PelkDictionary() const;
  unsigned char GetUnPackInt64PelkDictionary() const;

  // The shared body (msg/MoxPelkDict_int.h).
  PelkDictImpl* Body() const { return body_; }

 private:
  PelkDictImpl* body_;
};

#endif  // QUOR3J_MSG_MOXPELKDICT_H
