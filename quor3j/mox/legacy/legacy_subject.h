// Subjects of the legacy Quor version 2 protocol: the text form of up to four
// parts, the in-memory quor_subject, the packed wire form, the hash that
// derives channel addresses from subjects, and the protocol's error codes.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_SUBJECT_H
#define QUOR3J_MOX_LEGACY_LEGACY_SUBJECT_H

#include <stdint.h>

#include "mox/direct/ChannelValue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum quor_errorcode {
  QUOR_OK = 0,
  QUOR_ERROR_DATA_TOO_LONG = 102,
  QUOR_ERROR_CHAN_INIT_FAILED = 103,
  QUOR_ERROR_BAD_CHANNEL = 104,
  QUOR_ERROR_SUBJECT_TOO_LONG = 106,
  QUOR_ERROR_INCOMPATIBLE_VERSION = 107,
  QUOR_ERROR_BAD_MAGIC_NUMBER = 108,
  QUOR_ERROR_OUT_OF_MEMORY = 110,
  QUOR_ERROR_BAD_SUBJECT_NODE = 111,
  QUOR_ERROR_BAD_SUBSC_NODE = 112,
  QUOR_ERROR_BAD_ARGUMENT = 114,
  QUOR_ERROR_EVM_FAILURE = 116,
  QUOR_ERROR_MALFORMED_PACKET = 117
} quor_errorcode;

// No reply channel could be opened for a request.
#define QUOR_ERROR_NO_REPLY_CHANNEL 149

#define QUOR_MAX_SUBJECT_TEXT 62  // characters of a subject text
#define QUOR_SUBJECT_DATA 64      // bytes of the parts with their terminators

// Four length bytes (part length + 1, or 0 for an empty part), then the
// non-empty parts zero-terminated, back to back.
typedef struct quor_subject {
  unsigned char len[4];
  char data[QUOR_SUBJECT_DATA];
} quor_subject;

// The account subject "_ZUBACCT_.host.app.pid_user" taken apart.
typedef struct QuorRefreshAcct {
  int userLen;
  char* user;
  int appLen;
  char* app;
  int hostLen;
  char* host;
  int pid;
} QuorRefreshAcct;

uint32_t quor_hash_subject(const char* text, char delimiter, int16_t kind,
                           const quor_subject* parsed);
int data_chan_from_subj(ChannelValue* out, const char* text, char delimiter, int network);
int subsc_chan_from_subj(ChannelValue* out, const char* text, char delimiter, int network);
// The channel value of type 2 for a channel address on this host.
void quor_chan_from_address(ChannelValue* out, uint32_t address);
// quorHostId, looked up once.
uint32_t quor_host_id(void);

quor_subject* make_subject_from_string(const char* text, char delimiter);
int construct_mktdata_subject(const char* p1, const char* p2, const char* p3, const char* p4,
                              char* out);
int get_quor_subject_attribs(const char* text, char* out1, char* out2, char* out3, char* out4);
int subject_match(const quor_subject* a, const quor_subject* b);
int subject_has_wildcards(const char* text, char delimiter);
char* make_printable_subject(const quor_subject* subject, char separator);

void QUOR_PackSubject(const quor_subject* subject, const char* text, unsigned char* out,
                      uint16_t* length);
int QUOR_UnpackSubject(quor_subject* subject, char* text, const unsigned char* packed,
                       int available, uint16_t* used);
void pack_quor_subject(const char* text, unsigned char* out, uint16_t* length);
int unpack_quor_subject(const unsigned char* packed, char* text, uint16_t* used);
int quor_subject_extract(quor_subject* out, const unsigned char* packed, int16_t available);
int make_comm_subj_from_string(unsigned char* out, uint16_t* length, const char* text);
int make_comm_subj_from_quor_subj(unsigned char* out, uint16_t* length,
                                  const quor_subject* subject);

const char* quor_errstr(int code);
int Mox_GetRefreshAcct(const char* text, QuorRefreshAcct* account);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
