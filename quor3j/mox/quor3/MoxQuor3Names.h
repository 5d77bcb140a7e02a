// Message types (_ticker_msg_t) and record statuses (_status_code) of the
// Quor3 protocol, and the four C functions that turn them into their names
// and back.
#ifndef QUOR3J_MOX_QUOR3_MOXQUOR3NAMES_H
#define QUOR3J_MOX_QUOR3_MOXQUOR3NAMES_H

#include <cstdint>

#include "mox/transport/MoxQuor3Status.h"

enum _ticker_msg_t : int {
  MSG_VERIFY = 0,
  MSG_UPDATE = 1,
  MSG_CORRECT = 2,
  MSG_CLOSING = 3,
  MSG_DROP = 4,
  MSG_AGGREGATE = 5,
  MSG_STATUS = 6,
  MSG_CANCEL = 7,
  MSG_INITIAL = 8,
  MSG_TRANSIENT = 9,
  MSG_DERIVED = 10,
  MSG_DELETE = 11,
  MSG_SUBREINIT = 12,
  MSG_SNAPSHOT = 13,
  MSG_CONFIRM = 14,
  MSG_JUX_CONFIRM = 15,
  MSG_EDIT = 16,
  MSG_EDIT_FORCE = 17,
  MSG_RENAME = 18,
  MSG_SERVICE_STATUS = 19,
  MSG_CONTRIB_REPLY = 20,
  MSG_GROUP_STATUS = 21,
  MSG_GROUP_MERGE = 22,
  MSG_GROUP_CHANGE = 23,
  MSG_INITIAL_PASS_THRU = 24,
  MSG_UPDATE_PASS_THRU = 25,
  MSG_UNKNOWN = 26
};

extern "C" {
// The name of a type; "UNKNOWN" above 25.
char* Mox_MsgTypeString(uint32_t type);
// The value of a name (any case) or of a decimal number; 26 when unknown.
int Mox_MsgTypeEnum(const char* text);
// The name of a status; "UNKNOWN" above 86 or for a value without a name.
char* Mox_RecStatusString(uint32_t status);
// The value of a name (any case, with or without a leading "STATUS_") or of
// a decimal number; 87 when unknown.
int Mox_RecStatusEnum(const char* text);
}

#endif  // QUOR3J_MOX_QUOR3_MOXQUOR3NAMES_H
