// GForm records: the compact record format of the image cache. A record is a
// header (listen id and field count) and fields, each a compact field id with
// two mask bits and a value whose form the GForm dictionary's type and the
// mask give. GFormDecoder walks a record, GFormEncoder writes one.
//
// Widths: "long" of the interface is int32_t, "unsigned long" uint32_t.
#ifndef QUOR3J_MSG_MOXGFORM_H
#define QUOR3J_MSG_MOXGFORM_H

#include <cstdint>

#include "msg/MoxGFormDict.h"

class MoxMsg;

// Kinds of a decoded value.
enum GForm_Kind : uint32_t {
  GFORM_NONE = 0,
  GFORM_BOOL = 1,
  GFORM_I8 = 2,
  GFORM_I16 = 3,
  GFORM_I32 = 4,
  GFORM_I64 = 5,
  GFORM_DOUBLE_INT = 6,
  GFORM_F32 = 7,
  GFORM_F64 = 8,
  GFORM_STR = 9,
  GFORM_TIME = 10,
  GFORM_DATE = 11,
  GFORM_BLOB = 12,
};

// One decoded field. Kinds 9 to 12 own a byte array, freed when the field is
// destroyed or filled again; arrays of up to 32 bytes (times, dates, ticks,
// short strings) are kept in the field itself.
struct GFormField {
  int16_t fieldId = 0;
  uint16_t compactId = 0;
  uint8_t mask = 0;
  uint32_t size = 0;
  unsigned char* rawStart = nullptr;  // the field's bytes in the record
  uint32_t rawLength = 0;
  uint32_t valueKind = GFORM_NONE;
  union {
    int64_t i;
    double d;
    float f;
    unsigned char* bytes;
  } value{};
  unsigned char small[32] = {};

  GFormField() = default;
  ~GFormField() { Free(); }
  GFormField(const GFormField&) = delete;
  GFormField& operator=(const GFormField&) = delete;
  void Free();
};

char IsWireGformMessage(const unsigned char* header);
GForm_Err GetWireGFormSize(unsigned char* record, uint32_t length, uint32_t& size);
char* GetGFormType(const GFormField& field, char* text);
void PrintHex(const char* bytes, uint32_t n);

class GFormDecoder {
 public:
  GFormDecoder() = default;

  GForm_Err GFormUnpack(unsigned char* record, uint32_t length);
  GForm_Err GetListenId(uint16_t& lid) const;
  GForm_Err GetNumFields(uint16_t& count) const;
  GForm_Err First(GFormField& field, char decode);
  GForm_Err Next(GFormField& field, char decode);
  GForm_Err GetMessageSize(uint32_t& size);
  GForm_Err PrintData();

  static GForm_Err DecodeField(unsigned char* at, uint32_t available, GFormField& field,
                               uint32_t& consumed, char decode);
  static GForm_Err Get_Fid_Mask(unsigned char* at, uint32_t available, unsigned char& mask,
                                uint16_t& compact, uint32_t& consumed);
  // Value steps: at is the value's first byte, available the bytes there.
  static GForm_Err DecodeBoolean(unsigned char* at, uint32_t available, unsigned char mask,
                                 char decode, GFormField& field, uint32_t& consumed);
  static GForm_Err DecodeInteger(unsigned char* at, uint32_t available, unsigned char mask,
                                 char decode, GFormField& field, uint32_t& consumed);
  static GForm_Err DecodeReal(unsigned char* at, uint32_t available, unsigned char mask,
                              char decode, GFormField& field, uint32_t& consumed);
  static GForm_Err DecodeString(unsigned char* at, uint32_t available, unsigned char mask,
                                uint16_t compact, char decode, GFormField& field,
                                uint32_t& consumed);
  static GForm_Err DecodeTick(unsigned char* at, uint32_t available, unsigned char mask,
                              uint16_t compact, char decode, GFormField& field,
                              uint32_t& consumed);
  static GForm_Err DecodeTime(unsigned char* at, uint32_t available, unsigned char mask,
                              uint16_t compact, char decode, GFormField& field,
                              uint32_t& consumed);
  static GForm_Err DecodeOpaque(unsigned char* at, uint32_t available, unsigned char mask,
                                uint16_t compact, char decode, GFormField& field,
                                uint32_t& consumed);
  static GForm_Err DecodeDate(unsigned char* at, uint32_t available, unsigned char mask,
                              char decode, GFormField& field, uint32_t& consumed);

 private:
  uint32_t HeaderSize() const { return (start_[0] & 0x40) ? 3 : 2; }

  unsigned char* start_ = nullptr;
  uint32_t length_ = 0;
  uint32_t extent_ = 0;
  uint32_t offset_ = 0;
  uint16_t count_ = 0;
  uint32_t index_ = 0;
  uint8_t unpacked_ = 0;
};

class GFormEncoder {
 public:
  GFormEncoder();
  GFormEncoder(void* buffer, int32_t capacity);
  ~GFormEncoder();
  GFormEncoder(const GFormEncoder&) = delete;
  GFormEncoder& operator=(const GFormEncoder&) = delete;

  void Init();
  void ReUse();
  void SetBuffer(void* buffer, int32_t capacity);

  // Appends return the bytes added (3 more on the first field), or -1.
  int32_t Append(int32_t fid, int32_t value);
  int32_t Append(int32_t fid, long long value);
  int32_t Append(int32_t fid, float value);
  int32_t Append(int32_t fid, double value);
  int32_t AppendDoubleInteger(int32_t fid, double value);
  int32_t AppendBoolean(int32_t fid, char value);
  int32_t Append(int32_t fid, const unsigned char* text, uint32_t length);

  void* GetRawForm(int32_t& length, unsigned char& fieldCount);
  GForm_Err GetWireForm(uint16_t listenId, void*& record, int32_t& length);
  GForm_Err PrepareBuffer(int32_t fid);
  int32_t EncodeFid(uint16_t fid, int32_t mask);
  static void* SetLid(void* rawRecord, int32_t length, int32_t listenId, int32_t& newLength);
  static GForm_Err EncodeMessage(MoxMsg& message, GFormEncoder& encoder);

  int32_t Length() const { return length_; }
  uint32_t FieldCount() const { return count_; }

 private:
  // Makes sure `need` more bytes fit at the end; false when they cannot.
  bool Room(uint32_t need);
  // PrepareBuffer, handing back the dictionary and the field's compact id.
  GForm_Err Reserve(int32_t fid, const GFormDictionary*& dict, uint16_t& compact);
  // Writes a compact id with its mask at the end.
  int32_t WriteFid(const GFormDictionary& dict, uint16_t compact, int32_t mask);
  // Common start of an append: PrepareBuffer, the compact id and room for
  // valueBytes value bytes. Returns the header bytes counted (0 or 3), or -1.
  int32_t Begin(int32_t fid, int32_t mask, uint32_t valueBytes, uint16_t& compact);
  int32_t Finish(int32_t header, int32_t start) const { return header + (length_ - start); }
  int32_t AppendPacked(int32_t fid, int32_t mask, uint32_t bytes, uint64_t bits);

  unsigned char* buffer_ = nullptr;
  int32_t capacity_ = 0;
  int32_t length_ = 0;
  uint32_t count_ = 0;
  uint8_t headerPending_ = 1;
  uint8_t ownsBuffer_ = 1;
  // Header bytes the current append counts (set by PrepareBuffer).
  int32_t pendingHeader_ = 0;
  int32_t fieldStart_ = 0;
};

void encodeDate(const char* text, uint16_t& month, uint16_t& day, uint16_t& yearOffset);
void decodeDate(char* text, uint16_t month, uint16_t day, uint16_t yearOffset);

#endif  // QUOR3J_MSG_MOXGFORM_H
