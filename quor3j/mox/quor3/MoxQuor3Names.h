// Message types (_ticker_msg_t) and record statuses (_status_code) of the
// Quor3 protocol, and the four C functions that turn them into their names
// and back.
#ifndef QUOR3J_MOX_QUOR3_MOXQUOR3NAMES_H
#define QUOR3J_MOX_QUOR3_MOXQUOR3NAMES_H

#include <stdint.h>

#include "mox/transport/MoxQuor3Status.h"

enum _ticker_msg_t
#ifdef __cplusplus
    : int
#endif
{
  MOX_MSG_VERIFY = 0,
  MOX_MSG_UPDATE = 1,
  MOX_MSG_CORRECT = 2,
  MOX_MSG_CLOSING = 3,
  MOX_MSG_DROP = 4,
  MOX_MSG_AGGREGATE = 5,
  MOX_MSG_STATUS = 6,
  MOX_MSG_CANCEL = 7,
  MOX_MSG_INITIAL = 8,
  MOX_MSG_TRANSIENT = 9,
  MOX_MSG_DERIVED = 10,
  MOX_MSG_DELETE = 11,
  MOX_MSG_SUBREINIT = 12,
  MOX_MSG_SNAPSHOT = 13,
  MOX_MSG_CONFIRM = 14,
  MOX_MSG_JUX_CONFIRM = 15,
  MOX_MSG_EDIT = 16,
  MOX_MSG_EDIT_FORCE = 17,
  MOX_MSG_RENAME = 18,
  MOX_MSG_SERVICE_STATUS = 19,
  MOX_MSG_CONTRIB_REPLY = 20,
  MOX_MSG_GROUP_STATUS = 21,
  MOX_MSG_GROUP_MERGE = 22,
  MOX_MSG_GROUP_CHANGE = 23,
  MOX_MSG_INITIAL_PASS_THRU = 24,
  MOX_MSG_UPDATE_PASS_THRU = 25,
  MOX_MSG_UNKNOWN = 26
};

#ifdef __cplusplus
extern "C" {
#else
typedef enum _ticker_msg_t _ticker_msg_t;
#endif
// The name of a type; "UNKNOWN" above 25.
char* Mox_MsgTypeString(uint32_t type);
// The value of a name (any case) or of a decimal number; 26 when unknown.
int Mox_MsgTypeEnum(const char* text);
// The name of a status; "UNKNOWN" above 86 or for a value without a name.
char* Mox_RecStatusString(uint32_t status);
// The value of a name (any case, with or without a leading "STATUS_") or of
// a decimal number; 87 when unknown.
int Mox_RecStatusEnum(const char* text);
#ifdef __cplusplus
}
#endif

#endif  // QUOR3J_MOX_QUOR3_MOXQUOR3NAMES_H
