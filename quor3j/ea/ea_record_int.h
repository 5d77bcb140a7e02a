// The fields of a received permission record or configuration record, read
// from its packed payload with every text cut at its stated maximum.
#ifndef QUOR3J_EA_EA_RECORD_INT_H
#define QUOR3J_EA_EA_RECORD_INT_H

#include <cstdint>

#include "ea/ea_perm.h"

// What a received record asks for.
enum _Ea_RecordKind {
  EA_RECORD_IGNORE = 0,  // REC_STATUS 67 or 68, or a short record that is neither of the next two
  EA_RECORD_NOT_FOUND = 1,  // REC_STATUS 17
  EA_RECORD_DROP = 2,       // MSG_TYPE 4
  EA_RECORD_DATA = 3
};

struct _Ea_PermRecord_Fields {
  _Ea_RecordKind kind;
  int32_t fields;
  int32_t msg_type;    // -1 when absent
  int32_t rec_status;  // -1 when absent
  // USER_PERM_LEN: 0 when absent; a value outside 0..65535, or one that is
  // not a number, reads as 0xFFFFFFFF (longer than any list).
  uint32_t perm_len;
  char group[EA_PERM_GROUP_MAX + 1];        // USER_PERM_GROUP, "" for none
  char mnemonic[EA_PERM_MNEMONIC_MAX + 1];  // USER_PERM_MNEMONIC, "" for none
  // USER_PERM_LIST: the size of the field, and its bytes (at most the list
  // capacity of them).
  uint32_t list_len;
  uint8_t list[EA_PERM_LIST_CAPACITY];
};

struct _Ea_ConfigRecord_Fields {
  _Ea_RecordKind kind;
  int32_t fields;
  int32_t msg_type;
  int32_t rec_status;
  int has_record_version;
  int32_t record_version;  // ENTL_RECORD_VER
  int has_semantics;
  char semantics[EA_SEMANTICS_MAX + 1];  // ENTL_SEMANTICS, cut
  int has_system_version;
  int32_t system_version;  // ENTL_SYSTEM_VER
  int has_uid_count;
  int32_t uid_count;  // ENTL_UID_CNT, at most EA_ADMIN_CAPACITY
  int has_admins;
  char admins[EA_ADMIN_UIDS_MAX + 1];  // ENTL_ADMIN_UIDS, cut
};

// Read a received payload of `size` bytes; false when it cannot be unpacked
// (`out` is then left as it was).
bool _Ea_PermRecord_Read(const void* data, uint32_t size, _Ea_PermRecord_Fields* out);
bool _Ea_ConfigRecord_Read(const void* data, uint32_t size, _Ea_ConfigRecord_Fields* out);

#endif  // QUOR3J_EA_EA_RECORD_INT_H
