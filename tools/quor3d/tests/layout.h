// Test helpers: a compact text of a packed message's layout, the field tables
// that normal Quor3 messages follow, and builders of what clients send.
#ifndef QUOR3D_TESTS_LAYOUT_H
#define QUOR3D_TESTS_LAYOUT_H

#include <string>
#include <vector>

#include "Quor3dWire.h"

namespace quor3d_test {

using quor3d::Bytes;

// "name:TS=value ..." with T the type letter (U UINT, I INT, B BOOLEAN, R
// REAL, S STRING, O OPAQUE, M MESSAGE) and S the size; nested messages as
// {...}; a hint as /TS=value. OPAQUE values are hex; with opaqueSizes set
// only their size is shown ("O12").
std::string Layout(const Bytes& packed, bool opaqueSizes = false);
std::string Layout(MoxMsg* msg, bool opaqueSizes = false);

// The kinds whose field tables a message must follow.
// kHeaderOnly: a notice without data, which the publication table would
// refuse for its missing "D"; only "M" first is checked.
enum class Kind {
  kPublished,
  kRename,
  kContribReply,
  kGroup,
  kServiceList,
  kSubRequest,
  kHeaderOnly
};
// "" when the message follows the table of its kind, else what is wrong.
std::string CheckTable(const Bytes& packed, Kind kind);

// A subject entry of a subscription request: BOOLEAN flag, optional INT hint.
struct SubEntry {
  std::string subject;
  int wildcard = 0;
  int hint = -1;
};
// "M" 0x5A88, "T" UINT 2, "A" {U H A P}, "S" {entries}.
Bytes SubRequest(int kind, const std::vector<SubEntry>& entries, const char* user = "u",
                 const char* host = "h", const char* app = "a", uint32_t pid = 1);

// A native message of the given fields (NAME:TYPE=VALUE words).
Bytes Fields(const std::vector<std::string>& specs);

// The bytes of the request from the issue (T 6 for SVC.A; user u, host h,
// application a, pid 1).
Bytes ExampleRequest();
// The heartbeat of server 7 with no status or patterns.
Bytes ExampleHeartbeat();

// The value bytes of field `name` inside the "D" message of a packed
// message; empty when missing.
Bytes DataOf(const Bytes& packed, const std::string& name);

}  // namespace quor3d_test

#endif  // QUOR3D_TESTS_LAYOUT_H
