// Permission and configuration records for tests, benchmarks and fuzz
// seeds: packed permission lists and the payloads an entitlement server
// publishes, byte by byte.
#ifndef QUOR3J_EA_TESTS_EA_RECORDS_H
#define QUOR3J_EA_TESTS_EA_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace earec {

struct Entry {
  int operation;  // 0 grant, 1 revoke
  std::string method;
  std::string service;
  std::string scope;
  std::string cbe;
};

// The packed list of the entries.
std::string List(const std::vector<Entry>& entries);

struct Perm {
  std::vector<Entry> entries;
  std::string group;
  std::string mnemonic;
  int32_t perm_len = -1;  // -1: the list's length
  std::string raw_list;   // used instead of the entries when not empty
  bool has_list = true;
};

// A data record (MSG_TYPE 1, REC_TYPE 4084, REC_STATUS 0, SEQNO, then the
// permission fields).
std::string PermRecord(const Perm& p);
// MSG_TYPE 4 with REC_STATUS as the drop status (two fields).
std::string Drop(int32_t status);
// REC_STATUS 17 (two fields).
std::string NotFound();
// A record with the given MSG_TYPE and REC_STATUS and two more fields.
std::string Status(int32_t type, int32_t status, bool long_record);

struct Config {
  int32_t record_version = 1;
  std::string semantics = "110";
  int32_t system_version = 4;
  int32_t uid_count = 0;
  std::string admins;
};
std::string ConfigRecord(const Config& c);

// Upper-case hexadecimal of bytes.
std::string Hex(const std::string& bytes);
// The same record as quor3d control words (FIELD:type=value ...).
std::string PermWords(const Perm& p);

}  // namespace earec

#endif  // QUOR3J_EA_TESTS_EA_RECORDS_H
