// Shared by the version-4 test processes: a ryxd of the test's with the
// permission and configuration records of the user "ann", the record
// classes and the message dictionary that names their fields, and
// initialisation of the interface over that daemon.
#ifndef QUOR3J_MOX_CLASSIC_API_TESTS_MOX_V4_FIXTURE_H
#define QUOR3J_MOX_CLASSIC_API_TESTS_MOX_V4_FIXTURE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classic_test_util.h"
#include "ea_records.h"
#include "mox/classic_api/mox_api.h"
#include "mox/session/MoxSession.h"
#include "processes.h"

namespace v4fixture {

enum { kMsgType = 10, kRecType = 11, kSeqNo = 12, kRecStatus = 13, kLast = 32, kPrice = 49 };
enum { kControl = 101, kQuote = 110, kTrade = 120 };

std::string PermSubject(const std::string& name);
earec::Perm P(std::vector<earec::Entry> entries);
// "ann": EQ.*, RV.* and WD (wildcard subjects of WD too) granted, CB.*
// granted while PRICE<100.
const std::vector<earec::Entry>& Grants();

struct Process {
  classic_test::TempPath tmp;
  quor3d_test::Daemon daemon;
  std::unique_ptr<quor3d_test::Client> pub;
  MoxSession session;
  std::string station;
  Mox_Errors init = MOX_ERR_UNKNOWN;
  // Publish the user's own record (user@station) damaged: a list length
  // beyond what a record can hold.
  bool damagedOwnRecord = false;
};

// Writes "mox_api.cf" (version 4) and the classes, sets the dictionary,
// starts ryxd and the publisher, makes `session` the process session and
// runs Mox_Initialize while the records are being published. Assertions
// inside report through gtest; `init` holds the result.
void Start(Process* p);
// Publishes a record and runs the session until the library applied it,
// that is until `applied` holds (copies of the records published during
// initialisation may still arrive before it, on the same connection).
void Publish(Process* p, const std::string& subject, const std::string& payload,
             const std::function<bool()>& applied);
// The library's answer for subscribing to subject.
int Decision(const char* subject);
// A legacy record (format 4): the header pairs and one 4-byte field.
std::vector<unsigned char> Record(unsigned msgType, unsigned recType, unsigned status,
                                  unsigned fieldId, uint32_t value, unsigned seq = 3);

}  // namespace v4fixture

#endif
