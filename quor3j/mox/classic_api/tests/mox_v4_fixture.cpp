/*
 * Brings up a process with version 4 entitlements against a bus daemon of its own and gives tests
 * the means to change and query decisions. Start writes the configuration, loads form classes and
 * field names, then initialises the library while a second thread keeps publishing the permission
 * records it waits for. Afterwards Publish sends a further record and cycles the session until its
 * effect shows, and Decision asks for the result. Record builds legacy records to be judged. Start
 * must come first, and its Process must outlive library use, because moxSession points into it.
 */
#include "mox_v4_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "busclient/ryx_client.h"
#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/forms/mox_forms.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "mox_cycle.h"

namespace v4fixture {

using earec::Entry;

std::string PermSubject(const std::string& name) { return "USER.PERM." + name + ".SYS"; }

earec::Perm P(std::vector<Entry> entries) {
  earec::Perm p;
  p.entries = std::move(entries);
  return p;
}

// Built once and kept for the life of the process, so the reference stays valid. The CB.* entry
// alone carries a condition, PRICE<100, so its outcome depends on the record; WD matches without a
// wildcard.
const std::vector<Entry>& Grants() {
  static const std::vector<Entry> grants = {{0, "subscribe", "MOX", "EQ.*", ""},
                                            {0, "subscribe", "MOX", "CB.*", "PRICE<100"},
                                            {0, "subscribe", "MOX", "RV.*", ""},
                                            {0, "subscribe", "MOX", "WD", ""}};
  return grants;
}

namespace {

// Publishes records again and again from a thread of its own until stopped,
// so that the library's synchronous wait sees them.
class Repeater {
 public:
  // The lambda copies daemon and records, so the thread does not depend on the caller's arguments.
  // If the session cannot be opened the thread ends at once and the destructor still joins it.
  Repeater(const std::string& daemon, std::vector<std::pair<std::string, std::string>> records)
      : thread_([this, daemon, records] {
          ryx_Session s = nullptr;
          if (ryx_InitSync(&s, "", "", daemon.c_str()) != 0) return;
          while (!stop_) {
            for (const auto& r : records)
              ryx_Send(s, r.first.c_str(), RYXMSG_TYPE_OPAQUE, uint32_t(r.second.size()),
                       r.second.data());
            // Gives the session a turn between rounds, so the loop does not send without pause.
            ryx_NextMessage(s, 20);
          }
          ryx_Term(s);
        }) {}
  // The flag is set before the join, or the join would never return. The thread finishes its
  // current round first.
  ~Repeater() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ because members are initialised in this order, and the thread reads
  // the flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Put16(std::vector<unsigned char>& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

}  // namespace

// An ASSERT that fails here only leaves this function, so callers have to check for failure before
// they go on.
void Start(Process* p) {
  p->tmp.Write("mox_api.cf", "ENTITLEMENTS_VERSION 4;\nDISABLE_DQA 1;\n");
  std::string classes = classic_test::ReadFile(
      std::string(Q3_CLASSIC_SOURCE_DIR) + "/quor3j/mox/legacy/tests/fixtures/legacy_classes.cf");
  classes +=
      "PRICE { CLASS_ID 49; DATA_TYPE integer; }\n"
      "TRADE { CLASS_ID 120; FIELDS { PRICE { FIELD_CLASS_NAME PRICE; } } }\n";
  p->tmp.Write("classes.cf", classes);
  ASSERT_EQ(0, formclass_create_classes_from_file(p->tmp.Path("classes.cf").c_str()));
  // The names the decision reader gives the fields of a legacy record.
  static MoxMsg_dict dict[kPrice + 1] = {};
  // The index is the field id, and ids not filled in stay zero. The table is static because it
  // must remain after Start returns; kPrice is its highest index.
  dict[kMsgType] = {"MSG_TYPE", 2, MOXDICT_SHORT, 0, 9};
  dict[kRecType] = {"REC_TYPE", 2, MOXDICT_SHORT, 0, 9};
  dict[kSeqNo] = {"SEQ_NO", 2, MOXDICT_SHORT, 0, 7};
  dict[kRecStatus] = {"REC_STATUS", 2, MOXDICT_SHORT, 0, 11};
  dict[kLast] = {"LAST", 4, MOXDICT_INTEGER, 0, 5};
  dict[kPrice] = {"PRICE", 4, MOXDICT_INTEGER, 0, 6};
  ASSERT_EQ(0, static_cast<int>(MoxMsg::SetDataDictionary(dict, kPrice)));

  ASSERT_TRUE(p->daemon.Start());
  p->pub.reset(new quor3d_test::Client(p->daemon.text()));
  ASSERT_TRUE(p->pub->ok());
  moxSession = &p->session;
  char* station = Ea_Stationname();
  ASSERT_NE(station, nullptr);
  p->station = station;
  // The station name is allocated for the caller, so it is freed once p->station holds a copy.
  std::free(station);
  Ea_SetUsername("ann");
  // Two units of 100 ms keep a wait for missing records short.
  _Ea_Entitlements_timeout = 2;
  _Ea_Entitlements_timeout_unit_ms = 100;
  const std::string daemon = p->daemon.text();
  mox_bus_daemon = daemon.c_str();
  {
    earec::Perm own = P({});
    // Overwrites the length with 1048576, far more than the record holds, to produce a damaged
    // record for the user's own station.
    if (p->damagedOwnRecord) own.perm_len = 1 << 20;
    // Lives only for this block, so publishing stops as soon as Mox_Initialize has returned. The
    // grants are under "ann"; the records for the station and for "+" have no entries.
    Repeater repeat(daemon, {{PermSubject("ann@" + p->station), earec::PermRecord(own)},
                             {PermSubject("ann"), earec::PermRecord(P(Grants()))},
                             {PermSubject("+"), earec::PermRecord(P({}))},
                             {"USER.CONFIG.ENTL.SYS", earec::ConfigRecord(earec::Config())}});
    classic_test::Capture out;
    p->init = Mox_Initialize(0);
  }
  // The pointer refers to the local string daemon, so it is cleared before that string is
  // destroyed.
  mox_bus_daemon = nullptr;
}

// Sends once and then cycles the session until applied() is true or 10 seconds have passed. The
// final check reports a timeout as a failure.
void Publish(Process* p, const std::string& subject, const std::string& payload,
             const std::function<bool()>& applied) {
  ASSERT_EQ(0, ryx_Send(p->pub->session(), subject.c_str(), RYXMSG_TYPE_OPAQUE,
                        uint32_t(payload.size()), payload.data()));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!applied() && std::chrono::steady_clock::now() < end) classic_test::BoundedCycle(p->session);
  ASSERT_TRUE(applied());
}

int Decision(const char* subject) {
  return Ea_IsEntitled(nullptr, "subscribe", "MOX", subject, EA_PROPERTY_EOA);
}

// Same layout as a legacy record on the wire, with a single 4-byte field: 16 + 2 + 4 = 22 bytes of
// form after an 8-byte header. The upper half of the length can be a constant 0 because the size
// is fixed.
std::vector<unsigned char> Record(unsigned msgType, unsigned recType, unsigned status,
                                  unsigned fieldId, uint32_t value, unsigned seq) {
  std::vector<unsigned char> k;
  const unsigned pairs[8] = {kMsgType, msgType, kRecType, recType, kSeqNo, seq, kRecStatus, status};
  for (unsigned v : pairs) Put16(k, v);
  Put16(k, fieldId);
  Put16(k, value >> 16);
  Put16(k, value & 0xFFFF);
  std::vector<unsigned char> r;
  Put16(r, 0);
  Put16(r, 4);
  Put16(r, 0);
  Put16(r, static_cast<unsigned>(k.size()));
  r.insert(r.end(), k.begin(), k.end());
  return r;
}

}  // namespace v4fixture
