// MoxMsg: the self-describing message of the messaging API, and MoxField,
// its field cursor and value holder.
//
// Widths: every value that the interface calls "long" or "unsigned long" is
// 32 bits wide here (int32_t / uint32_t); the 8-byte integer overloads take
// long long / unsigned long long.  On LP64 a plain `long` argument is
// therefore ambiguous on purpose: say which width you mean.
//
// Where each group of members is implemented (all in quor3j/msg/):
//   MoxMsg.cpp         objects, life cycle, copy, views, work buffers, level
//                      chains (DeleteSubmsgs, SwapMsgs, FlipMsgs), cursor basics
//   MoxMsgWire.cpp     native field writer and reader (MoxField::Pack/UnPack ...)
//   MoxMsgPack.cpp     packing, Packed(), MessageSize, UnPack, format detection
//   MoxMsgConvert.cpp  type names and widths, big-endian access, Convert
//   MoxMsgAppend.cpp   Adjust, Append(MoxField*) and the typed Append overloads
//   MoxMsgWalk.cpp     kind dispatch (First/Next/NameCmp), native next-field step
//   MoxMsgGForm.cpp    GForm records read in place (MoxGForm.h: codec, dictionary)
//   MoxMsgKForm.cpp    KForm and JForm readers, the process-wide data dictionary
//   MoxMsgRyx.cpp      ryxmsg reader, with the native and KForm lists it carries
//   MoxMsgDido.cpp     DIdo reader and its name hashes
//   MoxGzip.h          gzip-compressed blocks (Mox_Compress, Mox_UnCompress...)
//   MoxMsgPelk.cpp     Pelkline reader, prices, the process-wide field dictionary
//   MoxMsgValidate.cpp fail-safe validation settings and the native and KForm
//                      validators (MoxMsgValidate.h; Pelkline: MoxMsgValidatePelk.cpp)
//   building (AppendFast, Update, Insert, Rename, Remove, MoxField::Update/Rename),
//   lookup (separators, Find, Apply, Get, GetChild), nested scope (Activate),
//   the fast reader and views live in their own files.
#ifndef QUOR3J_MSG_MOXMSG_H
#define QUOR3J_MSG_MOXMSG_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mox/MoxErr.h"

class MoxMsg;
class MoxField;
class MoxMsgP;
class MoxMsgView;
class MoxDataDict;
class MoxPelkDict;
class ValidateReporter;
struct page_type;
struct MoxMsg_dict;
struct MoxMsg_pelk;
struct MoxMsg_mextra;

// Integer flag of a Pelkline field's derived attributes (2 INTEGER, 1 other).
typedef int32_t MoxMsg_pelk_field;
// Text encoding of the last Pelkline string value: 1 plain, 2 after
// ESC % 0, 3 after DLE [ % 1.
typedef int32_t MoxMsg_pelk_encode;

// Field types.
enum MoxMsg_type : int32_t {
  MOXMSG_NODATA = 0,
  MOXMSG_MESSAGE = 1,
  MOXMSG_STRING = 2,
  MOXMSG_OPAQUE = 3,
  MOXMSG_BOOLEAN = 4,
  MOXMSG_INT = 5,
  MOXMSG_UINT = 6,
  MOXMSG_REAL = 7,
  MOXMSG_ARRAY = 8,
  MOXMSG_PARTIAL = 9,
  MOXMSG_IPDATA = 10,
  MOXMSG_ANSIPAGE = 11,
};
// Internal hint type: "a hint follows and is still to be read".
constexpr MoxMsg_type MOXMSG_HINT_PENDING = static_cast<MoxMsg_type>(12);

// Buffer modes.
enum MoxMsg_memory : int32_t {
  MOXMSG_STATIC = 0,
  MOXMSG_GROWABLE = 1,
  MOXMSG_FIXED = 2,
};

// Kind codes: how the buffer of a message is laid out.
constexpr uint32_t MOXMSG_KIND_NATIVE = 0xCE13AA1Fu;   // also the header magic
constexpr uint32_t MOXMSG_KIND_KFORM = 0x11111112u;
constexpr uint32_t MOXMSG_KIND_JFORM = 0x00007E7Eu;
constexpr uint32_t MOXMSG_KIND_PELK = 0x11111115u;
constexpr uint32_t MOXMSG_KIND_GFORM = 0x11111117u;
constexpr uint32_t MOXMSG_KIND_DIDO = 0x00003039u;
constexpr uint32_t MOXMSG_KIND_RYX = 0x9955EEAAu;
constexpr uint32_t MOXMSG_KIND_RYX_NATIVE = 0x11111114u;
constexpr uint32_t MOXMSG_KIND_RYX_KFORM = 0x11111111u;
constexpr uint32_t MOXMSG_KIND_ANSIPAGE = 0x11111116u;
constexpr uint32_t MOXMSG_LONE_MAGIC = 0xCE13AA1Eu;     // a lone packed field
constexpr uint32_t MOXMSG_HEADER_SIZE = 9;

// Result codes of the message family (family 3).
namespace moxmsg {
enum Code : int32_t {
  kOk = 0,
  kBadArg = 1,          // "An invalid or null argument was provided to method"
  kNotMox = 2,          // "Message or field was not created by MoxMsg methods"
  kVersion = 3,         // "Version of message or field does not match Mox's version"
  kStatic = 4,          // "Attempted to append or update a static Mox message"
  kFixed = 5,           // "Attempted to increase memory of a fixed size Mox message"
  kNoMemory = 6,        // "Insufficient memory for the operation"
  kNoFile = 7,
  kSyntax = 8,
  kNotFound = 9,        // "The specified field was not found"
  kApplyStopped = 10,   // "Callback function returned non-zero during Apply"
  kNoField = 11,        // "Could not access first/next field of message"
  kNullName = 12,
  kDictLoaded = 13,
  kViewLimit = 14,
  kInvalidProtocol = 15,
  kInvalidData = 16,
  kInvalidVarnex = 17,
};
constexpr int32_t kFamily = 3;
inline MoxErr Result(int32_t code) { return MoxErr{kFamily, code}; }
}  // namespace moxmsg

// A result equals a message code when both codes are 0 (whatever the family)
// or when the result is of the message family and carries that code.
inline bool MoxMsg_Is(const MoxErr& e, int32_t code) {
  return (e.code == 0 && code == 0) || (e.family == moxmsg::kFamily && e.code == code);
}
inline bool operator==(const MoxErr& e, MoxMsg_error code) { return MoxMsg_Is(e, code); }
inline bool operator!=(const MoxErr& e, MoxMsg_error code) { return !MoxMsg_Is(e, code); }
inline bool operator==(const MoxErr& e, moxmsg::Code code) { return MoxMsg_Is(e, code); }
inline bool operator!=(const MoxErr& e, moxmsg::Code code) { return !MoxMsg_Is(e, code); }

// One value: a field holds one for its value and one for its hint.
struct MoxMsg_oneval {
  MoxMsg_type type;
  uint32_t size;            // byte size on the wire
  unsigned char* raw;       // the caller's value, or the value's bytes in a buffer
  uint16_t scratch;
  uint8_t owned;            // the field owns the nested message or array copy
  union {
    void* ptr;              // NODATA, MESSAGE, STRING, OPAQUE, PARTIAL, ARRAY
    unsigned char bytes[8]; // BOOLEAN, INT, UINT, REAL (host order), IPDATA (network order)
    double align_;
  } store;

  // The value as the conversions see it: the inline storage for the five
  // scalar types, the held pointer for the others.
  void* Value() {
    return IsInline(type) ? static_cast<void*>(store.bytes) : store.ptr;
  }
  const void* Value() const {
    return IsInline(type) ? static_cast<const void*>(store.bytes) : store.ptr;
  }
  static bool IsInline(MoxMsg_type t) {
    return t == MOXMSG_BOOLEAN || t == MOXMSG_INT || t == MOXMSG_UINT || t == MOXMSG_REAL ||
           t == MOXMSG_IPDATA;
  }
  void Clear() {
    type = MOXMSG_NODATA;
    size = 0;
    raw = nullptr;
    scratch = 0;
    owned = 0;
    store.ptr = nullptr;
    for (unsigned char& b : store.bytes) b = 0;
  }
};

// Per-kind reader steps.  The native kinds are built in; the foreign-format
// readers register theirs with MoxMsgP::SetKindSteps.  A null entry of a
// registered kind falls back to the native step (first field: start, or
// start + 9 with a header).
struct MoxMsgKindSteps {
  // Position of the first field, or null / a position at or past the end.
  unsigned char* (*first)(MoxMsg* msg, unsigned char* start);
  // Position of the field after pos, or null / a position at or past the end.
  unsigned char* (*next)(MoxMsg* msg, unsigned char* pos);
  // 0 exactly when the field at pos bears the name; length is strlen + 1.
  int (*nameCmp)(MoxMsg* msg, unsigned char* pos, const char* name, uint32_t length);
  // Field decoder: fills the (already emptied) cursor, sets next; returns a
  // message code (0, or 11 when the field cannot be read).
  int32_t (*decode)(MoxMsg* msg, MoxField* field, unsigned char* pos, unsigned char*& next);
  // Detection of the kind's buffers where the kind decides itself (Pelkline,
  // GForm).  Sets the message members and end; returns a message code.
  int32_t (*detect)(MoxMsg* msg, unsigned char* buffer, unsigned char*& end);
};

// Name hash of DIdo fields.
typedef uint32_t (*MoxMsg_dido_hash)(const char* name);

// Fail-safe validation level: 0 off, 1 structure, 2 structure and field
// data, 3 also the syntax of Pelkline values (msg/MoxMsgValidate.h).
typedef int32_t MoxMsg_validate_level;

// Checks a received buffer before it is attached (0 valid, 15 refused,
// 16 data warnings only).  Installed by the buffer validators.
typedef int32_t (*MoxMsgValidateFn)(MoxMsg* msg, unsigned char* buffer, uint32_t length);

// Records a building operation of a message whose capture switch is on, as an
// entry named entryName holding the one field given.
typedef MoxErr (*MoxMsgCaptureFn)(MoxMsg* msg, const char* entryName, MoxField* field);

// Sets or clears the default (process-wide) dictionary handles of a message.
typedef void (*MoxMsgDictFn)(MoxMsg* msg);

class MoxMsg {
 public:
  MoxMsg(char* buffer = nullptr, uint32_t length = 0, MoxMsg_memory mode = MOXMSG_GROWABLE);
  ~MoxMsg();
  MoxMsg(const MoxMsg&) = delete;
  MoxMsg& operator=(const MoxMsg&) = delete;

  // --- objects and life cycle
  void ReUse();
  MoxErr Copy(MoxMsg* other);
  // Appends one STRING field "ROW_<row>" per fragment of the page text.
  MoxErr convertANSIToMoxMsg(char* text);
  void CleanUp(uint32_t release);
  void ClearView();
  void SetView(MoxMsgView* view, unsigned char copy);

  // --- building
  MoxErr Append(MoxField* field);
  MoxErr Append(const char* name, signed char v);
  MoxErr Append(const char* name, unsigned char v);
  MoxErr Append(const char* name, short v);
  MoxErr Append(const char* name, unsigned short v);
  MoxErr Append(const char* name, int32_t v);
  MoxErr Append(const char* name, uint32_t v);
  MoxErr Append(const char* name, long long v);
  MoxErr Append(const char* name, unsigned long long v);
  MoxErr Append(const char* name, float v);
  MoxErr Append(const char* name, double v);
  MoxErr Append(const char* name, const char* text);
  MoxErr Append(const char* name, MoxMsg* msg);
  MoxErr Append(const char* name, MoxMsg_type boolType, unsigned char v);
  MoxErr Append(const char* name, const void* data, uint32_t size, uint32_t offset);
  MoxErr Append(const char* name, const void* data, uint32_t count, MoxMsg_type elementType,
                uint32_t elementSize);
  MoxErr Append(const char* name, MoxMsg_type type, uint32_t size, const void* value);
  MoxErr Append(const char* name, MoxMsg_type type, uint32_t size, const void* value,
                MoxMsg_type hintType, uint32_t hintSize, const void* hintValue);
  MoxErr AppendFast(const char* name, uint32_t nameLength, MoxMsg_type type, uint32_t size,
                    char*& value, MoxMsg_type hintType, uint32_t hintSize, char*& hint);

  MoxErr Update(MoxField* field);
  MoxErr Update(const char* name, signed char v);
  MoxErr Update(const char* name, unsigned char v);
  MoxErr Update(const char* name, short v);
  MoxErr Update(const char* name, unsigned short v);
  MoxErr Update(const char* name, int32_t v);
  MoxErr Update(const char* name, uint32_t v);
  MoxErr Update(const char* name, long long v);
  MoxErr Update(const char* name, unsigned long long v);
  MoxErr Update(const char* name, float v);
  MoxErr Update(const char* name, double v);
  MoxErr Update(const char* name, const char* text);
  MoxErr Update(const char* name, MoxMsg* msg);
  MoxErr Update(const char* name, MoxMsg_type boolType, unsigned char v);
  MoxErr Update(const char* name, const void* data, uint32_t size, uint32_t offset);
  MoxErr Update(const char* name, const void* data, uint32_t count, MoxMsg_type elementType,
                uint32_t elementSize);
  MoxErr Update(const char* name, MoxMsg_type type, uint32_t size, const void* value);
  MoxErr Update(const char* name, MoxMsg_type type, uint32_t size, const void* value,
                MoxMsg_type hintType, uint32_t hintSize, const void* hintValue);
  MoxErr UpdateFast(const char* name, uint32_t nameLength, MoxMsg_type type, uint32_t size,
                    char*& value, MoxMsg_type hintType, uint32_t hintSize, char*& hint);

  MoxErr Insert(uint32_t index, MoxField* field);
  MoxErr Insert(uint32_t index, const char* name, signed char v);
  MoxErr Insert(uint32_t index, const char* name, unsigned char v);
  MoxErr Insert(uint32_t index, const char* name, short v);
  MoxErr Insert(uint32_t index, const char* name, unsigned short v);
  MoxErr Insert(uint32_t index, const char* name, int32_t v);
  MoxErr Insert(uint32_t index, const char* name, uint32_t v);
  MoxErr Insert(uint32_t index, const char* name, long long v);
  MoxErr Insert(uint32_t index, const char* name, unsigned long long v);
  MoxErr Insert(uint32_t index, const char* name, float v);
  MoxErr Insert(uint32_t index, const char* name, double v);
  MoxErr Insert(uint32_t index, const char* name, const char* text);
  MoxErr Insert(uint32_t index, const char* name, MoxMsg* msg);

  MoxErr Rename(const char* name, const char* newName);
  MoxErr Remove(unsigned char* position);
  MoxErr Remove(const char* name);
  MoxErr Remove(uint32_t index);
  // Makes delta bytes of room at `at` (delta > 0) or removes the -delta bytes
  // just before `at` (delta < 0).  Positions held by the caller must be
  // rebased by how far Start() moved.
  MoxErr Adjust(unsigned char* at, int64_t delta);

  // --- packing and unpacking
  uint32_t PackSize(MoxField* field = nullptr);
  MoxErr Pack(MoxField* field, unsigned char* buffer);
  char* Packed();
  static int32_t MessageSize(const char* buffer);
  MoxErr UnPack(MoxField* field, MoxMsg_oneval* slot, unsigned char* buffer);
  MoxErr UnPack(MoxField* field, MoxMsg_oneval* slot, unsigned char* buffer, MoxMsg_type type);
  MoxErr UnPack(unsigned char* buffer) { return UnPack(nullptr, nullptr, buffer); }
  MoxErr UnPack(unsigned char* buffer, uint32_t length) {
    callerLength_ = length;
    return UnPack(nullptr, nullptr, buffer);
  }
  // --- fail-safe validation (MoxMsgValidate.cpp, msg/MoxMsgValidate.h).
  // The process-wide level and reporter: a level above 3 gives 1 and
  // changes nothing.
  static MoxMsg_error SetFailSafe(MoxMsg_validate_level level, ValidateReporter* reporter);
  // This message's own level and reporter, in force from now on (until
  // ReUse) in place of the process-wide ones, also with level 0.
  MoxMsg_error SetInstanceFailSafe(MoxMsg_validate_level level, ValidateReporter* reporter);
  // Checks a buffer of any validated kind with this message's dictionaries;
  // a null reporter prints the findings.
  MoxErr ValidateBuffer(char* buffer, uint32_t size, MoxMsg_validate_level level,
                        ValidateReporter* reporter);
  static std::atomic<MoxMsg_validate_level> MoxMsg_level;
  static std::atomic<ValidateReporter*> MoxMsg_reporter;

  MoxErr UnPack(char* buffer) { return UnPack(reinterpret_cast<unsigned char*>(buffer)); }
  MoxErr UnPack(char* buffer, uint32_t length) {
    return UnPack(reinterpret_cast<unsigned char*>(buffer), length);
  }

  // --- field positions and lookup
  static char SetNameSeparator(char separator);
  static char GetNameSeparator();
  char SetInstanceNameSeparator(char separator);
  unsigned char* First();
  unsigned char* Next(unsigned char* position);
  int NameCmp(unsigned char* position, const char* name, uint32_t length);
  unsigned char* Find(const char* name);
  unsigned char* Find(uint32_t index);
  MoxErr Apply(const char* name, int32_t (*fn)(MoxMsg*, MoxField*, void*), const void* closure);
  MoxErr Get(const char* name, MoxField& field);
  MoxErr Get(uint32_t* indexes, uint32_t count, MoxField& field);
  MoxErr GetChild(const char* name, MoxField& field, uint32_t link);
  MoxErr GetChild(uint32_t* indexes, uint32_t count, uint32_t depth, MoxField& field,
                  uint32_t link);
  MoxErr Get(const char* name, signed char& v);
  MoxErr Get(const char* name, unsigned char& v);
  MoxErr Get(const char* name, short& v);
  MoxErr Get(const char* name, unsigned short& v);
  MoxErr Get(const char* name, int32_t& v);
  MoxErr Get(const char* name, uint32_t& v);
  MoxErr Get(const char* name, long long& v);
  MoxErr Get(const char* name, unsigned long long& v);
  MoxErr Get(const char* name, float& v);
  MoxErr Get(const char* name, double& v);
  MoxErr Get(const char* name, char* buffer, uint32_t size);
  MoxErr Get(const char* name, MoxMsg_type boolType, unsigned char& v);
  MoxErr Get(const char* name, MoxMsg_type type, uint32_t size, void* out);
  MoxErr Get(const char* name, char*& text);
  MoxErr Activate(const char* name);
  MoxErr Activate(uint32_t* indexes, uint32_t count);

  // --- type names, widths and big-endian access at any alignment
  static const char* TypeStr(MoxMsg_type type);
  static MoxMsg_type StrType(const char* text);
  static int StrBytes(MoxMsg_type type, uint32_t size);
  static uint8_t GetU8(const char* p);
  static int8_t GetI8(const char* p);
  static uint16_t GetU16(const char* p);
  static int16_t GetI16(const char* p);
  static uint32_t GetU32(const char* p);
  static int32_t GetI32(const char* p);
  static unsigned long long GetU64(const char* p);
  static long long GetI64(const char* p);
  static float GetF32(const char* p);
  static double GetF64(const char* p);
  static uint16_t GetIpPort(const char* p);
  static uint32_t GetIpAddr(const char* p);
  static void SetU8(char* p, uint8_t v);
  static void SetI8(char* p, int8_t v);
  static void SetU16(char* p, uint16_t v);
  static void SetI16(char* p, int16_t v);
  static void SetU32(char* p, uint32_t v);
  static void SetI32(char* p, int32_t v);
  static void SetU64(char* p, unsigned long long v);
  static void SetI64(char* p, long long v);
  static void SetF32(char* p, float v);
  static void SetF64(char* p, double v);
  static void SetIpPort(char* p, uint16_t v);
  static void SetIpAddr(char* p, uint32_t v);

  // --- printing (MoxMsgPrint.cpp)
  void Print(FILE* stream, uint32_t multiLine, const char* nameFormat, uint32_t opaqueAsText,
             const char* typeFormat, const char* hintFormat);
  // Keeps the text and its NUL within size bytes.
  char* Print(char* out, uint32_t size, uint32_t multiLine, const char* nameFormat,
              uint32_t opaqueAsText, const char* typeFormat, const char* hintFormat);
  static void PrintHex(const char* begin, const char* end, FILE* stream);
  void PrintHex(FILE* stream);
  static void JFormPrintPackedSize(uint32_t on);

  // --- GForm: builds the reading side's GForm dictionary from a reduced
  // data dictionary message (MoxMsgGForm.cpp)
  static MoxMsg_error UnPackGFormDictionary(MoxMsg* dictionaryMessage);
  // --- the KForm data dictionary (MoxMsgKForm.cpp, MoxDataDict.h): the
  // statics act on the process-wide dictionary, made on first use
  static MoxMsg_dict* Fid2Dict(uint32_t fid);
  static MoxMsg_dict* Fname2Dict(const char* name);
  static uint32_t Dict2Fid(MoxMsg_dict* entry);
  static MoxMsg_error GetDataDictionary(MoxMsg_dict*& table, uint16_t& count);
  static MoxMsg_error SetDataDictionary(MoxMsg_dict* table, uint16_t count);
  // Makes the process-wide dictionary share the handle's (null: empties it).
  static MoxMsg_error SetDataDictionary(const MoxDataDict* handle);
  static MoxMsg_error PackDataDictionary(MoxMsg* msg);
  static MoxMsg_error UnPackDataDictionary(MoxMsg* msg);
  static MoxMsg_error ReadDataDictionary(const char* file);
  static MoxMsg_error PrintDataDictionary(FILE* out);
  static void JFormPackGrocery(int on);
  // JForm builders: one field at out; the bytes written, or -1.
  static int32_t JFormAddMagic(char* out);
  static int32_t JFormAddU32(char* out, int32_t fid, uint32_t value);
  static int32_t JFormAddI32(char* out, int32_t fid, int32_t value);
  static int32_t JFormAddF64(char* out, int32_t fid, double value);
  static int32_t JFormAddGrocery(char* out, int32_t fid, double value, unsigned char code);
  static int32_t JFormAddString(char* out, int32_t fid, int32_t length, const void* text);
  static int32_t JFormAddOpaque(char* out, int32_t fid, int32_t length, const void* data);
  static int32_t JFormAddPartial(char* out, int32_t fid, int32_t offset, int32_t length,
                                 const void* data);
  static uint32_t RemoveQuorControls(char* record, uint32_t length);
  // This message reads KForm and JForm fields with its own copy of the
  // handle (null: back to the process-wide dictionary).
  MoxMsg_error AttachDataDictionary(const MoxDataDict* handle);
  MoxErr KFormData(unsigned char*& data, unsigned char*& end);

  // --- DIdo field names (MoxMsgDido.cpp): the hash that names a field;
  // DIdoNameHash_V3 until another is installed (null is refused with 1).
  static MoxMsg_error SetDIdoHashFunc(MoxMsg_dido_hash hash);
  static uint32_t DIdoNameHash_V3(const char* name);
  static uint32_t DIdoNameHash_V4(const char* name);

  // --- the Pelkline field dictionary (MoxMsgPelk.cpp, MoxPelkDict.h): the
  // statics act on the process-wide dictionary, made on first use
  static MoxMsg_pelk* Fid2Pelk(int32_t fid);
  static MoxMsg_mextra* Fid2Mextra(int32_t fid);
  static MoxMsg_pelk* Fname2Pelk(const char* name);
  static int32_t Pelk2Fid(MoxMsg_pelk* entry);
  static char* EnumIndex2Value(MoxMsg_pelk* entry, int32_t index);
  static int32_t EnumValue2Index(MoxMsg_pelk* entry, const char* text);
  static int32_t EnumValue2Index(MoxMsg_pelk* entry, const char* text, uint32_t length);
  static MoxMsg_error GetPelkDictionary(MoxMsg_pelk*& table, uint16_t& numFids,
                                        uint16_t& posFids);
  static MoxMsg_error GetPelkExtra(MoxMsg_mextra*& table, uint16_t& numFids, uint16_t& posFids);
  static MoxMsg_error SetPelkDictionary(MoxMsg_pelk* table, uint16_t numFids, uint16_t posFids);
  // Makes the process-wide dictionary share the handle's (null: empties it).
  static MoxMsg_error SetPelkDictionary(const MoxPelkDict* handle);
  static MoxMsg_error PackPelkDictionary(MoxMsg* msg);
  static MoxMsg_error PackPelkDictionary2(MoxMsg* msg);
  static MoxMsg_error UnPackPelkDictionary(MoxMsg* msg);
  static MoxMsg_error UnPackPelkDictionary2(MoxMsg* msg);
  static MoxMsg_error ReadPelkDictionary(const char* fieldFile, const char* enumFile);
  static MoxMsg_error PrintPelkDictionary(FILE* out);
  static MoxMsg_error SetReadInt64PelkDictionary(unsigned char on);
  static MoxMsg_error SetPackInt64PelkDictionary(unsigned char on);
  static MoxMsg_error SetUnPackInt64PelkDictionary(unsigned char on);
  static unsigned char GetReadInt64PelkDictionary();
  static unsigned char GetPackInt64PelkDictionary();
  static unsigned char GetUnPackInt64PelkDictionary();
  // This message reads Pelkline fields with its own copy of the handle
  // (null: back to the process-wide dictionary).
  MoxMsg_error AttachPelkDictionary(const MoxPelkDict* handle);
  static MoxMsg_error SetEnumExpansion(uint32_t on);
  uint32_t SetInstanceEnumExpansion(uint32_t on);
  // Pelkline header values of the last record unpacked.
  uint16_t PelkMsgType() const { return pelkMsgType_; }
  int32_t PelkFieldList() const { return pelkFieldList_; }
  uint16_t PelkRtl() const { return pelkRtl_; }
  // The cache may give a Pelkline message the field-list number of the
  // template it chose for it.
  void SetPelkFieldList(int32_t number) { pelkFieldList_ = number; }
  // Template id of a Pelkline message: 0 unless the host sets it; nothing
  // inside the library sets it, and unpacking leaves it alone.
  int32_t PelkTemplateId() const { return pelkTemplateId_; }
  void SetPelkTemplateId(int32_t id) { pelkTemplateId_ = id; }
  // Price text and its format code; out holds size bytes. A text that does
  // not fit leaves out empty and gives false.
  static void ParsePelkPrice(MoxField* field, unsigned char* text, uint32_t length);
  static bool FormatPelkPrice(double value, unsigned char code, unsigned char* out, uint32_t size);

  // --- edit lists and capture (MoxMsgEdit.cpp)
  // Switches capture on or off (building calls are then recorded as edit
  // list entries instead of being carried out); returns the previous value.
  int SetCaptureSwitch(int on);
  MoxErr CaptureAppend(MoxField* field);
  MoxErr CaptureUpdate(MoxField* field);
  MoxErr CaptureInsert(uint32_t position, MoxField* field);
  MoxErr CaptureRename(const char* oldName, const char* newName);
  MoxErr CaptureRemove(const char* name);
  MoxErr CaptureRemove(uint32_t position);
  MoxErr CaptureActivate(const char* path);
  MoxErr CaptureActivate(uint32_t* positions, uint32_t count);
  MoxErr Edit(MoxMsg* list, int keepGoing);

  // --- read access for callers and tests
  uint32_t Kind() const { return kind_; }
  uint8_t ReceivedVersion() const { return recvVersion_; }
  uint8_t Version() const { return version_; }
  bool HasHeader() const { return header_ != 0; }
  uint32_t Capacity() const { return capacity_; }
  unsigned char* Start() const { return start_; }
  unsigned char* End() const { return end_; }
  unsigned char* CallerBuffer() const { return callerBuf_; }
  uint32_t CallerLength() const { return callerLength_; }
  MoxMsg_memory Mode() const { return mode_; }
  MoxMsgView* View() const { return view_; }
  MoxMsg* Outer() const { return outer_; }
  MoxMsg* Inner() const { return inner_; }
  MoxErr LastResult() const { return result_; }
  uint32_t UsedSize() const { return static_cast<uint32_t>(end_ - start_); }

 private:
  friend class MoxMsgP;
  friend class MoxField;

  // Steps of the GetChild walks (lookup file).
  MoxErr ReadLastStep(MoxMsg* level, unsigned char* p, MoxField& field, uint32_t link);
  static MoxMsg* StepInto(MoxMsg* level, unsigned char* p, MoxField& step, uint32_t link,
                          MoxErr& result);

  MoxErr Done(int32_t code) {
    result_ = moxmsg::Result(code);
    return result_;
  }
  MoxErr Done(const MoxErr& e) {
    result_ = moxmsg::Result(e.code);
    return result_;
  }
  void InitMembers();
  void WriteHeader();

  uint32_t kind_;
  uint8_t recvVersion_;
  uint8_t version_;
  uint8_t header_;
  uint8_t namesOnly_;
  uint8_t pelkReader_;
  uint8_t capture_;
  uint32_t capacity_;
  unsigned char* start_;
  unsigned char* end_;
  unsigned char* callerBuf_;
  uint32_t callerLength_;
  MoxMsg* outer_;
  MoxMsg* inner_;
  MoxMsg_memory mode_;
  unsigned char* work_;
  uint32_t workSize_;
  // Pelkline reader state.
  MoxMsg_pelk* pelkCont_;
  int32_t pelkFieldList_;
  int32_t pelkTemplateId_;
  uint16_t pelkMsgType_;
  uint16_t pelkRtl_;
  char separator_;
  uint8_t separatorSet_;
  uint8_t enumExpand_;
  uint8_t enumExpandSet_;
  // GForm reader state.
  uint16_t gformCount_;
  uint16_t gformIndex_;
  int32_t pelkEncode_;   // MoxMsg_pelk_encode
  MoxDataDict* dataDict_;
  MoxPelkDict* pelkDict_;
  uint8_t ownDataDict_;
  uint8_t ownPelkDict_;
  MoxMsgView* view_;
  uint8_t ownView_;
  int32_t validateLevel_;   // MoxMsg_validate_level
  ValidateReporter* reporter_;
  uint8_t validateSet_;
  MoxErr result_;
};

class MoxField {
 public:
  MoxField();
  MoxField(const char* name, MoxMsg_type type, uint32_t size, const void* value);
  MoxField(const char* name, MoxMsg_type type, uint32_t size, const void* value,
           MoxMsg_type hintType, uint32_t hintSize, const void* hintValue);
  MoxField(const MoxField& other);
  MoxField& operator=(const MoxField& other);
  ~MoxField();

  void ReUse();
  void CleanUp();
  MoxErr First(MoxMsg* msg);
  MoxErr Next();
  uint32_t Offset() const;
  MoxMsg_type EntryType() const;
  uint32_t EntrySize() const;
  uint32_t NumEntries() const;
  int InitOneVal(MoxMsg_oneval& slot, MoxMsg_type type, uint32_t size, const void* value);

  // --- native wire form
  MoxErr Pack(MoxMsg* msg, unsigned char* buffer);
  uint32_t PackSize(MoxMsg* msg);
  static uint32_t OneSize(uint32_t nameLength, MoxMsg_type type, uint32_t size,
                          MoxMsg_type hintType, uint32_t hintSize);
  int PackOneVal(unsigned char*& at, MoxMsg_oneval& slot);
  MoxErr UnPack(MoxMsg* msg, unsigned char* position);
  // A lone field of at most `length` bytes at position; nothing outside them
  // is read.
  MoxErr UnPack(MoxMsg* msg, unsigned char* position, uint32_t length);
  int UnPackOneVal(unsigned char*& at, MoxMsg_oneval& slot);

  // --- setters
  MoxErr Update(MoxField* other);
  MoxErr Update(const char* name, signed char v);
  MoxErr Update(const char* name, unsigned char v);
  MoxErr Update(const char* name, short v);
  MoxErr Update(const char* name, unsigned short v);
  MoxErr Update(const char* name, int32_t v);
  MoxErr Update(const char* name, uint32_t v);
  MoxErr Update(const char* name, long long v);
  MoxErr Update(const char* name, unsigned long long v);
  MoxErr Update(const char* name, float v);
  MoxErr Update(const char* name, double v);
  MoxErr Update(const char* name, const char* text);
  MoxErr Update(const char* name, MoxMsg* msg);
  MoxErr Update(const char* name, MoxMsg_type boolType, unsigned char v);
  MoxErr Update(const char* name, const void* data, uint32_t size, uint32_t offset);
  MoxErr Update(const char* name, const void* data, uint32_t count, MoxMsg_type elementType,
                uint32_t elementSize);
  MoxErr Update(const char* name, MoxMsg_type type, uint32_t size, const void* value);
  MoxErr Update(const char* name, MoxMsg_type type, uint32_t size, const void* value,
                MoxMsg_type hintType, uint32_t hintSize, const void* hintValue);
  MoxErr Rename(const char* name);

  // --- conversion
  static MoxErr Convert(MoxMsg_type toType, uint32_t toSize, void* out, MoxMsg_type fromType,
                        uint32_t fromSize, const void* from);
  MoxErr Convert(signed char& v);
  MoxErr Convert(unsigned char& v);
  MoxErr Convert(short& v);
  MoxErr Convert(unsigned short& v);
  MoxErr Convert(int32_t& v);
  MoxErr Convert(uint32_t& v);
  MoxErr Convert(long long& v);
  MoxErr Convert(unsigned long long& v);
  MoxErr Convert(float& v);
  MoxErr Convert(double& v);
  MoxErr Convert(char* out, uint32_t size);
  MoxErr Convert(MoxMsg_type type, uint32_t size, void* out);
  MoxErr HintConvert(signed char& v);
  MoxErr HintConvert(unsigned char& v);
  MoxErr HintConvert(short& v);
  MoxErr HintConvert(unsigned short& v);
  MoxErr HintConvert(int32_t& v);
  MoxErr HintConvert(uint32_t& v);
  MoxErr HintConvert(long long& v);
  MoxErr HintConvert(unsigned long long& v);
  MoxErr HintConvert(float& v);
  MoxErr HintConvert(double& v);
  MoxErr HintConvert(char* out, uint32_t size);
  MoxErr HintConvert(MoxMsg_type type, uint32_t size, void* out);

  // --- printing (MoxMsgPrint.cpp)
  void Print(FILE* stream, uint32_t multiLine, const char* nameFormat, uint32_t opaqueAsText,
             const char* typeFormat, const char* hintFormat);
  char* Print(char* out, uint32_t size, uint32_t multiLine, const char* nameFormat,
              uint32_t opaqueAsText, const char* typeFormat, const char* hintFormat);
  // --- Pelkline fields (MoxMsgPelk.cpp): the dictionary's derived
  // attributes of the field's signed id, else the field's own name or size
  char* LongName();
  uint32_t StringSize();
  uint32_t ExpandedSize();
  MoxMsg_pelk_field IsInteger();
  MoxMsg_pelk_encode GetPelkEncodeFormat();
  // The raw value of an enumeration field shown as text.
  uint32_t EnumValue() const { return enumValue_; }

  // Bytes the field took in the JForm record it was read from (0 otherwise).
  uint32_t JFormSize() const { return jformSize_; }

  // --- read access
  const char* Name() const { return name_; }
  uint32_t NameLength() const { return nameLength_; }
  MoxMsg_type Type() const { return value_.type; }
  uint32_t Size() const { return value_.size; }
  const void* Value() const { return value_.Value(); }
  MoxMsg* Message() const {
    return value_.type == MOXMSG_MESSAGE ? static_cast<MoxMsg*>(value_.store.ptr) : nullptr;
  }
  MoxMsg_type HintType() const { return hint_.type; }
  uint32_t HintSize() const { return hint_.size; }
  const void* HintValue() const { return hint_.Value(); }
  uint32_t FieldId() const { return fieldId_; }
  int32_t SignedFieldId() const { return signedFieldId_; }
  bool CarriesId() const { return fieldId_ != 0 || signedFieldId_ != 0; }
  void SetFieldId(uint32_t id) { fieldId_ = id; }
  void SetSignedFieldId(int32_t id) { signedFieldId_ = id; }
  uint8_t Version() const { return version_; }
  uint32_t LoneMagic() const { return loneMagic_; }
  MoxMsg* Owner() const { return owner_; }
  unsigned char* Position() const { return position_; }
  unsigned char* NextPosition() const { return next_; }
  bool NamesOnly() const { return namesOnly_ != 0; }
  void SetNamesOnly(bool on) { namesOnly_ = on ? 1 : 0; }
  bool Link() const { return link_ != 0; }
  void SetLink(bool on) { link_ = on ? 1 : 0; }
  // Raw text: a Pelkline field read with it on holds the text of its value
  // as it stands in the record (size = text length; INT and REAL entries
  // read as STRING text without a hint), not converted, not expanded from
  // an enumeration and not NUL-terminated. Partial updates are still read
  // as PARTIAL values. Kept across First and Next until switched off.
  bool RawText() const { return rawText_ != 0; }
  void SetRawText(bool on) { rawText_ = on ? 1 : 0; }
  MoxErr LastResult() const { return result_; }

 private:
  friend class MoxMsg;
  friend class MoxMsgP;

  MoxErr Done(int32_t code) {
    result_ = moxmsg::Result(code);
    return result_;
  }
  void InitMembers();
  void ReleaseOwned();
  void SetName(const char* name);
  MoxErr UnPackAt(MoxMsg* msg, unsigned char* position, unsigned char* limit);
  bool ReadCommon(MoxMsg* msg, unsigned char* position, unsigned char* limit);
  MoxErr ReadOne(MoxMsg* msg, unsigned char* limit);
  MoxMsg* TakeSpareMsg(bool forChain);
  MoxMsg* Nested() { return reinterpret_cast<MoxMsg*>(nestedStore_); }

  uint32_t loneMagic_;
  uint8_t version_;
  uint8_t namesOnly_;
  uint8_t link_;
  uint8_t rawText_;
  uint32_t fieldId_;
  int32_t signedFieldId_;
  uint32_t nameLength_;
  const char* name_;
  MoxMsg_oneval value_;
  MoxMsg_oneval hint_;
  MoxMsg* owner_;
  unsigned char* position_;
  unsigned char* next_;
  unsigned char inline_[256];
  unsigned char* work_;
  uint32_t workSize_;
  uint32_t enumValue_;
  uint32_t jformSize_;
  MoxErr result_;
  // Reading state (not part of the value): the first byte after the bytes
  // the reader may touch, and a nested message object kept for reuse so that
  // walking nested messages does not allocate for every field.
  unsigned char* limit_;
  MoxMsg* spare_;
  // A nested message object kept inside the cursor, so that reading a nested
  // field allocates nothing. Levels linked into a message's chain still come
  // from the heap: the chain frees them.
  alignas(MoxMsg) unsigned char nestedStore_[sizeof(MoxMsg)];
  uint8_t nestedLive_;  // constructed
  uint8_t nestedBusy_;  // held by the value
  // Host copy of a received ARRAY of up to 255 bytes (larger ones go to the
  // heap); copies of the cursor share it, as they share a heap copy.
  alignas(16) unsigned char arrayStore_[255];
};

// Static helpers of the message implementation.
class MoxMsgP {
 public:
  static void DeleteSubmsgs(MoxMsg* msg);
  static void WorkBuffMemory(MoxField* field, uint32_t size);
  static void WorkBuffMemory(MoxMsg* msg, uint32_t size);
  static void NullTermString(MoxField* field, unsigned char*& text, uint32_t length);
  static unsigned char* NextMoxField(MoxMsg* msg, unsigned char* position);
  static int NativeNameCmp(MoxMsg* msg, unsigned char* position, const char* name,
                           uint32_t length);
  static int32_t DecodeMsgType(MoxMsg* msg, unsigned char* buffer, unsigned char*& end,
                               MoxMsg_type type);
  static void SwapMsgs(MoxMsg* a, MoxMsg* b);
  static void FlipMsgs(MoxMsg* a);
  // Room-making step of an activated nested level (MoxMsgNest.cpp).
  static MoxErr AdjustLevels(MoxMsg* msg, unsigned char* at, int64_t delta);

  // Signed room left in a message's buffer (capacity minus used bytes); a
  // received native message has 9 bytes less capacity than it uses.
  static int64_t RoomLeft(const MoxMsg* msg) {
    return static_cast<int64_t>(msg->capacity_) - static_cast<int64_t>(msg->end_ - msg->start_);
  }
  // The end of a message's buffer, grown by n bytes, for the direct writers
  // of typed Append: only when no capture, no activated level and no static
  // buffer is involved and the buffer already has the room. The end and the
  // header's length move; nothing else changes. Null sends the caller the
  // general way (through a cursor), which also gives every refusal.
  static unsigned char* DirectRoom(MoxMsg* msg, uint32_t n) {
    if (msg->capture_ || msg->outer_ || msg->mode_ == MOXMSG_STATIC || !msg->start_ ||
        RoomLeft(msg) < static_cast<int64_t>(n))
      return nullptr;
    unsigned char* at = msg->end_;
    msg->end_ += n;
    if (msg->header_) {
      const uint32_t length = static_cast<uint32_t>(msg->end_ - msg->start_ - MOXMSG_HEADER_SIZE);
      msg->start_[5] = static_cast<unsigned char>(length >> 24);
      msg->start_[6] = static_cast<unsigned char>(length >> 16);
      msg->start_[7] = static_cast<unsigned char>(length >> 8);
      msg->start_[8] = static_cast<unsigned char>(length);
    }
    msg->result_ = moxmsg::Result(0);
    return at;
  }
  // Drops a nested message object's view of the enclosing buffer and its
  // reading settings, before it is reset for reuse by a cursor.
  static void ForgetBuffer(MoxMsg* m) {
    m->start_ = m->end_ = m->callerBuf_ = nullptr;
    m->capacity_ = 0;
    m->header_ = 0;
    m->separator_ = '.';
    m->separatorSet_ = 0;
    m->enumExpand_ = m->enumExpandSet_ = 0;
    m->capture_ = 0;
  }
  // Offset of the first field (9 with a header).
  static unsigned char* FieldsStart(const MoxMsg* msg) {
    return msg->start_ ? msg->start_ + (msg->header_ ? MOXMSG_HEADER_SIZE : 0) : nullptr;
  }

  // GForm reader steps (MoxMsgGForm.cpp); nothing at or past the message's
  // end is read.
  static int32_t DecodeGFormMessage(MoxMsg* msg, unsigned char* buffer, unsigned char*& end);
  static unsigned char* FirstGFormField(MoxMsg* msg, unsigned char* buffer);
  static unsigned char* NextGFormField(MoxMsg* msg, unsigned char* at);
  static int32_t GFormFieldDecode(MoxMsg* msg, MoxField* field, unsigned char* at,
                                  unsigned char*& next);
  static int GFormNameCmp(MoxMsg* msg, unsigned char* at, const char* name, uint32_t length);
  // KForm and JForm reader steps (MoxMsgKForm.cpp); the dictionary is the
  // message's own, or the process-wide one made on first use.
  static MoxDataDict* GetGlobalDataDictionary();
  static unsigned char* FirstQuorField(MoxMsg* msg, unsigned char* start);
  static unsigned char* FirstJFormField(MoxMsg* msg, unsigned char* start);
  static unsigned char* NextQuorField(MoxMsg* msg, unsigned char* position);
  static unsigned char* NextJFormField(MoxMsg* msg, unsigned char* position);
  // The word at position must be readable (the walk checks it).
  static int QuorNameCmp(unsigned char* position, const char* name, uint32_t length,
                         MoxDataDict* dictionary);
  static int JFormNameCmp(unsigned char* position, const char* name, uint32_t length,
                          MoxDataDict* dictionary);
  static MoxMsg_error QuorFieldDecode(MoxMsg* msg, MoxField* field, unsigned char* position,
                                      unsigned char*& next);
  static MoxMsg_error JFormFieldDecode(MoxMsg* msg, MoxField* field, unsigned char* position,
                                       unsigned char*& next);

  // ryxmsg reader steps (MoxMsgRyx.cpp); kinds 0x11111114 and 0x11111111
  // use FirstRyxField to open the list carried in the first field. The
  // name compare reads length bytes at position + 1 (the walk checks them).
  static unsigned char* FirstRyxField(MoxMsg* msg, unsigned char* start);
  static unsigned char* NextRyxField(MoxMsg* msg, unsigned char* position);
  static int RyxNameCmp(unsigned char* position, const char* name, uint32_t length);
  static MoxMsg_error RyxFieldDecode(MoxMsg* msg, MoxField* field, unsigned char* position,
                                     unsigned char*& next);
  // DIdo reader steps (MoxMsgDido.cpp). The name compare reads the 4-byte
  // hash at position (the walk checks it) and hashes the asked name once per
  // walk and thread.
  static unsigned char* FirstDIdoField(MoxMsg* msg, unsigned char* start);
  static unsigned char* NextDIdoField(MoxMsg* msg, unsigned char* position);
  static int DIdoNameCmp(unsigned char* position, const char* name, uint32_t length);
  static MoxMsg_error DIdoFieldDecode(MoxMsg* msg, MoxField* field, unsigned char* position,
                                      unsigned char*& next);

  // Pelkline reader steps (MoxMsgPelk.cpp); the dictionary is the message's
  // own, or the process-wide one made on first use.
  static MoxPelkDict* GetGlobalPelkDictionary();
  static int32_t DecodePelkMsg(MoxMsg* msg, unsigned char* buffer, unsigned char*& end);
  static unsigned char* FirstPelkField(MoxMsg* msg, unsigned char* start);
  static unsigned char* NextPelkField(MoxMsg* msg, unsigned char* position);
  // Scans no further than the record's closing FS.
  static int PelkNameCmp(unsigned char* position, const char* name, uint32_t length,
                         MoxPelkDict* dictionary);
  static int32_t PelkFieldDecode(MoxMsg* msg, MoxField* field, unsigned char* position,
                                 unsigned char*& next);
  static void ParseStringData(MoxMsg* msg, MoxField* field, unsigned char* text,
                              unsigned char*& cursor, MoxMsg_pelk* entry);
  static void ExpandPelkEnum(MoxField* field, unsigned char* text, uint32_t length,
                             MoxMsg_pelk* entry, MoxPelkDict* dictionary);
  static uint8_t& PelkReaderFlag(MoxMsg* msg) { return msg->pelkReader_; }

  // Seams for the readers, validators, dictionaries and edit lists that plug
  // in later.  Registration happens at load time, before any message is used.
  static const MoxMsgKindSteps* SetKindSteps(uint32_t kind, const MoxMsgKindSteps* steps);
  static const MoxMsgKindSteps* KindSteps(uint32_t kind);
  static MoxMsgValidateFn SetValidator(MoxMsgValidateFn fn);
  static MoxMsgCaptureFn SetCapture(MoxMsgCaptureFn fn);
  static MoxMsgCaptureFn Capture();
  // attach: point a message at the process-wide dictionaries; release: drop
  // the message's private handles.
  static void SetDictionaryHooks(MoxMsgDictFn attach, MoxMsgDictFn release);
  // ANSI pages in messages (AnsiMsg.cpp): the message's text applied to a
  // page, and a whole page written as text into the message's buffer.
  static MoxErr DecodeANSIPage(MoxMsg* msg, page_type* page);
  static MoxErr EncodeANSIPage(MoxMsg* msg, page_type* page);
  // The hooks installed now, so that a dictionary can chain its own after them.
  static void DictionaryHooks(MoxMsgDictFn& attach, MoxMsgDictFn& release);
  static void AttachDefaultDicts(MoxMsg* msg);
  static void ReleaseDicts(MoxMsg* msg);
  // Dictionary handle members, for the dictionary code.
  static MoxDataDict*& DataDict(MoxMsg* msg) { return msg->dataDict_; }
  static MoxPelkDict*& PelkDict(MoxMsg* msg) { return msg->pelkDict_; }
  static uint8_t& OwnDataDict(MoxMsg* msg) { return msg->ownDataDict_; }
  static uint8_t& OwnPelkDict(MoxMsg* msg) { return msg->ownPelkDict_; }
  // Validation members, for the validators.
  static int32_t& ValidateLevel(MoxMsg* msg) { return msg->validateLevel_; }
  static ValidateReporter*& Reporter(MoxMsg* msg) { return msg->reporter_; }
  static uint8_t& ValidateSet(MoxMsg* msg) { return msg->validateSet_; }
  // The capture switch, for the edit lists.
  static uint8_t& CaptureSwitch(MoxMsg* msg) { return msg->capture_; }
  static uint8_t& NamesOnlySwitch(MoxMsg* msg) { return msg->namesOnly_; }
};

// Machine-order access at any alignment; 0 on success, 1 for a size not handled.
int Ordered_GetUInt(const char* p, uint32_t size, unsigned long long& v);
int Ordered_GetInt(const char* p, uint32_t size, long long& v);
int Ordered_GetReal(const char* p, uint32_t size, double& v);
int Ordered_SetUInt(char* p, uint32_t size, unsigned long long v);
int Ordered_SetInt(char* p, uint32_t size, long long v);
int Ordered_SetReal(char* p, uint32_t size, double v);
// IPDATA is held in network order: these read and write it big-endian.
int Ordered_GetIpData(const char* p, uint32_t size, uint32_t& v);
int Ordered_SetIpData(char* p, uint32_t size, uint32_t v);
int MoxMemChr(const char* p, char c, int n);
// 0 when both strings are equal (or both null), else 1.
int MoxStrCmp(const char* a, const char* b);
void Mox_MemCopy(char* dst, const char* src, int n);
// Text form of a double; out must hold 25 bytes (a value too large for the
// fixed form in that width is written with %.15g), and MoxMsg_FormatF64n
// never writes more than size bytes.
void MoxMsg_FormatF64(char* out, double v);
int MoxMsg_FormatF64n(char* out, uint32_t size, double v);

// Printing of messages and fields (MoxMsgPrint.cpp): the state of one print
// call, the per-field printer used with Apply, and one output step.
struct MoxMsg_print {
  FILE* stream;          // null for buffer output
  char* out;             // buffer output
  uint32_t size;         // the buffer length given
  uint32_t remaining;    // characters that may still be appended
  uint32_t multiLine;
  const char* nameFormat;
  uint32_t opaqueAsText;
  const char* typeFormat;
  const char* hintFormat;
  uint32_t scratchHint;  // size of the value being printed
  uint32_t depth;        // nesting level now being printed
};
int32_t PrintOne(MoxMsg* msg, MoxField* field, void* state);
void PrintData(MoxMsg_print* state, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif  // QUOR3J_MSG_MOXMSG_H
