// Fail-safe checks of received buffers: a native, KForm or Pelkline buffer is
// read byte by byte before it is attached to a message, and every finding is
// handed as text, with its location, to a ValidateReporter.
//
// Results are message-family values: 0 the buffer is valid, 16 data warnings
// only (every warning answered 0), 15 refused (an error, or a warning whose
// answer was not 0).  Nothing here allocates and nothing reads outside the
// buffer; the default reporter prints through MoxOutput.Out.
//
// Widths: "unsigned long" sizes are uint32_t, "long" field ids int32_t.
#ifndef QUOR3J_MSG_MOXMSGVALIDATE_H
#define QUOR3J_MSG_MOXMSGVALIDATE_H

#include <cstdint>

#include "msg/MoxMsg.h"

class MoxDataDict;
class MoxPelkDict;
struct MoxMsg_pelk;
struct MoxMsg_mextra;

// Where a finding lies: its offset from the start of the buffer, the length
// the buffer's header declares (0 when unknown) and the buffer's size.
class ValidateDetail {
 public:
  ValidateDetail(uint32_t offset = 0, uint32_t msgSize = 0, uint32_t bufferSize = 0)
      : offset(offset), msgSize(msgSize), bufferSize(bufferSize) {}
  ~ValidateDetail() {}
  void SetValue(uint32_t o, uint32_t m, uint32_t b) {
    offset = o;
    msgSize = m;
    bufferSize = b;
  }

  uint32_t offset;
  uint32_t msgSize;
  uint32_t bufferSize;
};

// Receives the findings of a validation.  This base class is the default
// reporter: it prints every finding and never stops a validation.  Derive
// from it to collect, count or suppress findings; a Warning answered with a
// non-zero value stops the validation with result 15.
class ValidateReporter {
 public:
  ValidateReporter() {}
  virtual ~ValidateReporter() {}
  virtual void Info(const char* text, const ValidateDetail* detail);
  virtual unsigned char Warning(const char* text, const ValidateDetail* detail);
  virtual void Error(const char* text, const ValidateDetail* detail);
};

// Prints the three lines of a detail (when given) and a blank line, as the
// default reporter does.
void PrintValidateDetail(const ValidateDetail* detail);

// --- native buffers
MoxErr ValidateMoxMsgBuffer(char* buffer, uint32_t size, MoxMsg_validate_level level,
                            ValidateReporter* reporter, ValidateDetail* detail);
// One value by its type; data may be null (an array's element type), then
// only the size is checked.  A STRING is measured within its size.
MoxErr ValidateMoxMsgData(unsigned char* data, unsigned char type, uint32_t size,
                          ValidateReporter* reporter, ValidateDetail* detail);

// --- KForm buffers
MoxErr ValidateKformBuffer(char* buffer, uint32_t size, MoxMsg_validate_level level,
                           ValidateReporter* reporter, ValidateDetail* detail, MoxDataDict* dict);
// One value's size by its data dictionary type code.
MoxErr ValidateKformData(unsigned char* data, unsigned char kformType, uint32_t size,
                         ValidateReporter* reporter, ValidateDetail* detail);

// --- Pelkline buffers.  The helpers take the start of the buffer (offsets
// are counted from it) and the buffer's size; the ones given a start and an
// end check the bytes between them, the end being a separator.
MoxErr ValidatePelkBuffer(char* buffer, uint32_t size, MoxMsg_validate_level level,
                          ValidateReporter* reporter, ValidateDetail* detail, MoxPelkDict* dict);
MoxErr ValidatePelkTAG(char* buffer, char* start, char* end, uint32_t size,
                       ValidateReporter* reporter, ValidateDetail* detail);
MoxErr ValidatePelkRTL(char* buffer, char* start, char* end, uint32_t size,
                       ValidateReporter* reporter, ValidateDetail* detail);
MoxErr ValidatePelkRID(char* buffer, char* start, char* end, uint32_t size,
                       ValidateReporter* reporter, ValidateDetail* detail);
// From the RS before a field id to the US after it; fid receives the id.
MoxErr ValidatePelkFid(char* buffer, char* start, char* end, uint32_t size,
                       ValidateReporter* reporter, ValidateDetail* detail, int32_t& fid);
// From the US before a value to the RS or FS after it.
MoxErr ValidatePelkData(char* buffer, char* start, char* end, uint32_t size,
                        MoxMsg_validate_level level, ValidateReporter* reporter,
                        ValidateDetail* detail, MoxMsg_pelk* pelk, MoxMsg_mextra* mextra,
                        MoxPelkDict* dict);
MoxErr ValidatePelkTime(char* buffer, char* value, uint32_t length, uint32_t size,
                        ValidateReporter* reporter, ValidateDetail* detail);
MoxErr ValidatePelkTimeSeconds(char* buffer, char* value, uint32_t length, uint32_t size,
                               ValidateReporter* reporter, ValidateDetail* detail);
MoxErr ValidatePelkDate(char* buffer, char* value, uint32_t length, uint32_t size,
                        ValidateReporter* reporter, ValidateDetail* detail);
MoxErr ValidatePelkPrice(char* buffer, char* value, uint32_t length, uint32_t size,
                         ValidateReporter* reporter, ValidateDetail* detail);
// The partial-update escapes of a string value, up to the next separator.
MoxErr ValidatePelkAlphanumeric(char* buffer, char* value, uint32_t size,
                                ValidateReporter* reporter, ValidateDetail* detail,
                                MoxMsg_pelk* pelk);

// The first position at or after p holding FS, GS, RS or US (the caller
// guarantees one follows).
const char* Pelk_Sequence(const char* p);
// Whether a value begins with 0x9B or with ESC [ (p[1] is read only after
// an ESC).
bool MoxMsg_PelkControl(unsigned char* p);

#endif  // QUOR3J_MSG_MOXMSGVALIDATE_H
