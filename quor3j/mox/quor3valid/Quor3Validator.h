// Quor3Validator: checks that a buffer is a well-formed message of the Quor3
// protocol before anyone acts on it.  Seven kinds are known: subscription
// requests, publications (renames among them), contributions, contribution
// replies, group messages and service lists.
//
// Each Validate* call unpacks the buffer (with its length) into a fresh
// MoxMsg whose buffer validation is switched on, checks that the magic field
// "M" comes first, walks the kind's field table, checks the nested fields
// that carry subjects and data (each nested value unpacked with its own field
// size) and, at levels 1 and 2, the values of the control fields.  Every
// finding goes as text to a ValidateReporter (msg/MoxMsgValidate.h); the
// result is {9, 0} valid, {9, 14} valid with warnings or {9, 15} invalid.
// A warning answered with a non-zero value stops the validation as an error.
//
// Report texts begin with the kind name ("SubMsg", "PubMsg", "RenameMsg",
// "ContribMsg", "ContribReplyMsg", "GroupMsg", "ServiceListMsg") and are cut
// at 511 characters; composed field names ("S.x", "D.x", "svc.TYPE") are
// built within a fixed buffer.  The reporter's detail argument is always
// null.  One validator serves one thread at a time.
#ifndef QUOR3J_MOX_QUOR3VALID_QUOR3VALIDATOR_H
#define QUOR3J_MOX_QUOR3VALID_QUOR3VALIDATOR_H

#include <cstdint>

#include "mox/MoxErr.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsgValidate.h"

// 0 checks structure (presence, types and sizes of fields); 1 and 2 also
// check the values of the magic and control fields.
typedef int32_t MoxQuor3_validate_level;

// Magic values of the first field "M".
constexpr uint32_t MOX_QUOR3_SUB_MAGIC = 0x5A88;
constexpr uint32_t MOX_QUOR3_PUB_MAGIC = 0x5A89;

// Buffer validation level used to unpack at a protocol level: 2 gives 3,
// 1 gives 2, any other value 1.
MoxMsg_validate_level MapQuor3ToMoxMsgValidateLevel(MoxQuor3_validate_level level);

class Quor3Validator {
 public:
  // A level above 2 (or below 0) becomes 0; without a reporter a default one
  // (which prints) is made and owned.
  explicit Quor3Validator(MoxQuor3_validate_level level = 0, ValidateReporter* reporter = nullptr);
  ~Quor3Validator();
  Quor3Validator(const Quor3Validator&) = delete;
  Quor3Validator& operator=(const Quor3Validator&) = delete;

  // A level outside 0..2 is refused with 1 and changes nothing; else 0.
  char SetLevel(MoxQuor3_validate_level level);
  MoxQuor3_validate_level GetLevel() const { return level; }

  MoxErr ValidateSubMsg(char* data, uint32_t size);
  MoxErr ValidatePubMsg(char* data, uint32_t size);
  MoxErr ValidateContribMsg(char* data, uint32_t size);
  MoxErr ValidateContribReplyMsg(char* data, uint32_t size);
  MoxErr ValidateGroupMsg(char* data, uint32_t size);
  MoxErr ValidateServiceListMsg(char* data, uint32_t size);

  // One row of a field table; a table ends with a row without a name.  A
  // type, size, hint type or hint size of 0 accepts any.
  struct FieldRule {
    const char* name;
    MoxMsg_type type;
    uint32_t size;
    MoxMsg_type hintType;
    uint32_t hintSize;
    uint8_t optional;
  };

 private:
  // Looks the field up by name in msg (when msg is given) or examines the
  // given field, and reports what breaks the rule: {9, 0} or {9, 15}.
  MoxErr ValidateField(MoxMsg* msg, MoxField& field, const char* name, MoxMsg_type type,
                       uint32_t size, MoxMsg_type hintType, uint32_t hintSize, uint8_t optional);
  // The steps below answer false once an error has been reported.
  // Unpacks the buffer and checks the magic field "M" ("SubMsg" expects the
  // subscription magic, every other kind the publication magic).
  bool Start(const char* kind, MoxMsg& msg, char* data, uint32_t size, const char* what);
  bool WalkTable(MoxMsg& msg, const FieldRule* rules);
  bool CheckPub(MoxMsg& msg);
  bool CheckRename(MoxMsg& msg);
  bool CheckSizeOneOrTwo(MoxMsg& msg, const char* name);
  // Each item of the nested message in outer examined under "prefix.name";
  // with emptyText (kind name, item name), an empty item warns.
  bool CheckItems(MoxField& outer, const char* prefix, MoxMsg_type type, MoxMsg_type hintType,
                  const char* emptyText);
  // Every item with data unpacked with its own size (UnPackNested).
  bool UnPackItems(MoxField& outer, const char* badFormat);
  // Unpacks a nested value with its own size and buffer validation; false
  // (after reporting badFormat) when the buffer is refused.
  bool UnPackNested(MoxMsg& into, const void* value, uint32_t size, const char* badFormat);
  MoxErr Finish(bool ok);

  void Inform(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool Warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

  MoxErr lastResult;
  MoxQuor3_validate_level level;
  MoxMsg_validate_level msgLevel;
  ValidateReporter* reporter;
  char ownsReporter;
  char text[512];
  const char* msgName;
  bool warned_ = false;
};

#endif  // QUOR3J_MOX_QUOR3VALID_QUOR3VALIDATOR_H
