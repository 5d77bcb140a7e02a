// The dictionary request handlers without a bus: every outcome of the
// service table's dictionary callback, the subjects and types a request
// through the service table asks with, handler ids that are never reused,
// and the time-out arithmetic.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "adapter/DictionaryRequestHandlers.h"
#include "adapter/tests/param_name.h"
#include "adapter/tests/playback_helpers.h"
#include "mox/quor3/MoxQuor3.h"

using namespace quor3jni;
using namespace quor3jni::util;
using playbacktest::CaptureLog;
using playbacktest::TestConfig;

namespace {

// What the service table hands the callback: data or none, and a status.
class FakeUpdate : public MoxQuor3SubUpdate {
 public:
  FakeUpdate(std::string data, _status_code status) : _data(std::move(data)), _status(status) {}
  // Empty data is handed over as a null pointer with size 0, which is how a step stands for "no
  // data". Otherwise the pointer leads into this object and is valid only as long as the update
  // lives.
  void* UpdateData() override { return _data.empty() ? nullptr : &_data[0]; }
  uint32_t DataSize() override { return static_cast<uint32_t>(_data.size()); }
  _status_code MsgStatus() override { return _status; }

 private:
  std::string _data;
  _status_code _status;
};

// Records each answer as one line.
class RecordingClient : public DictionaryClient {
 public:
  // The text is built from pointer and size, so the buffer needs no terminating zero. Type 2 with
  // BYTES is recorded as "dictionary 2 BYTES".
  void processDictionary(int type, ulv::common::Buffer& data) override {
    calls.push_back("dictionary " + std::to_string(type) + " " +
                    std::string(reinterpret_cast<const char*>(data.c_buf()), static_cast<size_t>(data.size())));
  }
  void processDictionaryError(int type, const std::string& text) override {
    calls.push_back("error " + std::to_string(type) + " " + text);
  }
  void processDictionaryTimeout(int type, int seconds) override {
    calls.push_back("timeout " + std::to_string(type) + " " + std::to_string(seconds));
  }
  // Stays empty until the handler answers. Comparing the whole vector with a single entry
  // therefore also proves that there was no second answer.
  std::vector<std::string> calls;
};

struct Step {
  std::string data;
  _status_code status;
};

struct Outcome {
  const char* what;
  std::vector<Step> before;  // callbacks that keep the request alive (result 1)
  Step last;
  int result;                  // of the last callback
  std::string answer;          // the client's one call, "" for none
  // True when the callback itself deletes the handler. The test must then neither touch nor delete
  // its pointer.
  bool handlerEnds;
  std::string logText;         // a line of component "Quor3DictionaryRequestHandler", "" for none
  int logSeverity;
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.what; }

// Also serves the plain TEST_F tests below, which use only its clean log and configuration. Those
// must not call GetParam, since they have no parameter.
class DictCallbackOutcomes : public ::testing::TestWithParam<Outcome> {
 protected:
  void SetUp() override {
    // Log and configuration are shared by the tests of this program, so both are emptied before
    // each one.
    logs = &CaptureLog::installed();
    logs->clear();
    TestConfig::installed().clear();
  }
  CaptureLog* logs = nullptr;
};

// Packs the id itself into the pointer, which is never an address to follow. The callback looks
// the id up, so a closure that outlives its handler can be recognised. The step through uintptr_t
// widens the 32-bit id to pointer size first.
void* closureOf(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

TEST_P(DictCallbackOutcomes, AnswerOnceAndTellTheTableWhetherToAskAgain) {
  const Outcome& o = GetParam();
  std::string name = "conn";
  RecordingClient client;
  // Allocated with new because the callback deletes the handler once the request is over. The 10
  // is the time-out in seconds, which reappears in "timeout 2 10".
  auto* handler = new Quor3DictionaryRequestHandler(name, nullptr, 2, &client, 10);
  // Read now, because the handler may be gone after the last callback.
  const uint32_t id = handler->id();
  for (const Step& s : o.before) {
    FakeUpdate u(s.data, s.status);
    // A result of 1 keeps the request alive. ASSERT stops the test here if a step ends it early,
    // as the handler could then already be deleted.
    ASSERT_EQ(MOX_QUOR3_DictCallback(&u, 2, closureOf(id)), 1);
  }
  EXPECT_TRUE(client.calls.empty());
  FakeUpdate last(o.last.data, o.last.status);
  EXPECT_EQ(MOX_QUOR3_DictCallback(&last, 2, closureOf(id)), o.result);
  if (o.answer.empty()) {
    EXPECT_TRUE(client.calls.empty());
  } else {
    EXPECT_EQ(client.calls, std::vector<std::string>{o.answer});
  }
  // Asks by id instead of through the pointer, which may be dangling by now.
  EXPECT_EQ(Quor3DictionaryRequestHandler::isValidInstance(id) != nullptr, !o.handlerEnds);
  if (!o.logText.empty()) {
    bool found = false;
    for (const auto& l : logs->lines())
      found |= l.component == "Quor3DictionaryRequestHandler" && l.severity == o.logSeverity && l.text == o.logText;
    EXPECT_TRUE(found) << o.logText;
  }
  // Only a handler that is still registered is deleted here, since one that ended has already
  // deleted itself. The check after this shows that the destructor also removes the id.
  if (!o.handlerEnds) delete handler;
  EXPECT_EQ(Quor3DictionaryRequestHandler::isValidInstance(id), nullptr);
}

const Step kNoReply{"", STATUS_NO_REPLY};

// Data decides before status: XY is delivered although its status is STATUS_NO_CACHED_DATA.
// Missing replies are counted up to three. The first two return 1 and tell the client nothing, the
// third returns 0 and reports "timeout 2 10". Data arriving after two missing replies is still
// delivered as usual.
INSTANTIATE_TEST_SUITE_P(
    Callback, DictCallbackOutcomes,
    ::testing::Values(
        Outcome{"data", {}, {"BYTES", STATUS_OK}, 0, "dictionary 2 BYTES", true, "", 0},
        // A dictionary that did not load (status 26) still carries the bytes.
        Outcome{"data that did not load", {}, {"XY", STATUS_NO_CACHED_DATA}, 0, "dictionary 2 XY", true, "", 0},
        Outcome{"first no reply", {}, kNoReply, 1, "", false, "", 0},
        Outcome{"second no reply", {kNoReply}, kNoReply, 1, "", false, "", 0},
        Outcome{"third no reply", {kNoReply, kNoReply}, kNoReply, 0, "timeout 2 10", true,
                " Quor3DictionaryRequesthandler handler count: 3", 0},
        Outcome{"data after two no replies", {kNoReply, kNoReply}, {"LATE", STATUS_OK}, 0, "dictionary 2 LATE",
                true, "", 0},
        Outcome{"no data with another status", {}, {"", STATUS_TRANSPORT_DISCONNECTED}, 0,
                "error 2 Data Dictionary is invalid or corrupt", true, "", 0}),
    adaptertest::WhatName());

TEST_F(DictCallbackOutcomes, AnEndedHandlersIdIsIgnoredAndNeverReused) {
  std::string name = "conn";
  RecordingClient oldClient, newClient;
  auto* ended = new Quor3DictionaryRequestHandler(name, nullptr, 1, &oldClient, 5);
  const uint32_t stale = ended->id();
  delete ended;
  // Likely at the very same address: the id tells them apart.
  auto* fresh = new Quor3DictionaryRequestHandler(name, nullptr, 1, &newClient, 5);
  EXPECT_NE(fresh->id(), stale);
  FakeUpdate late("OLD", STATUS_OK);
  // The result 0 tells the table not to ask again, and the data reaches neither client.
  EXPECT_EQ(MOX_QUOR3_DictCallback(&late, 1, closureOf(stale)), 0);
  EXPECT_TRUE(logs->has(1, " Invalid Quor3DictionaryRequesthandler handler "));
  EXPECT_TRUE(oldClient.calls.empty());
  EXPECT_TRUE(newClient.calls.empty());
  // The late reply must not have ended the new handler either.
  EXPECT_EQ(Quor3DictionaryRequestHandler::isValidInstance(fresh->id()), fresh);
  delete fresh;

  // The same rule for the handler that asks over the bus, where both a reply and a time-out can
  // arrive late.
  RpcDictionaryRequestHandler* a = new RpcDictionaryRequestHandler(name, nullptr, 1, &oldClient, 5);
  const uint32_t first = a->id();
  delete a;
  // A local object this time, so nothing called below may delete it.
  RpcDictionaryRequestHandler b(name, nullptr, 1, &newClient, 5);
  EXPECT_NE(b.id(), first);
  // A late reply and a late time-out for the ended one reach nobody.
  RpcDictionaryRequestHandler::requestHandler_dictionary_callback(nullptr, "s", nullptr, 7, 3, "abc",
                                                                  closureOf(first));
  RpcDictionaryRequestHandler::dictionaryTimeout(nullptr, closureOf(first), 2, nullptr);
  EXPECT_TRUE(oldClient.calls.empty());
  EXPECT_TRUE(newClient.calls.empty());
  EXPECT_EQ(RpcDictionaryRequestHandler::isValidInstance(b.id()), &b);
}

// Without a session the bus request cannot go out: "RPC failed." at once.
TEST_F(DictCallbackOutcomes, ABusRequestWithoutASessionFailsAtOnce) {
  std::string name = "conn";
  RecordingClient client;
  RpcDictionaryRequestHandler h(name, nullptr, 2, &client, 5);
  // The failure is reported twice over: by the return value, and by a call to the client before
  // makeRequest returns. The handler is a local object, so it must survive its own failure.
  EXPECT_FALSE(h.makeRequest());
  EXPECT_EQ(client.calls, std::vector<std::string>{"error 2 RPC failed."});
}

struct Asked {
  const char* what;
  int type;
  const char* pelkSubject;  // configured, or null for the default
  const char* subject;      // logged
  // Can differ from the requested type: type 2 with the default subject is asked for as 4.
  int askedType;            // the mask the table is given
};

void PrintTo(const Asked& a, std::ostream* os) { *os << a.what; }

class TableRequests : public ::testing::TestWithParam<Asked> {};

TEST_P(TableRequests, AskForTheConfiguredKind) {
  const Asked& a = GetParam();
  CaptureLog& logs = CaptureLog::installed();
  logs.clear();
  TestConfig& config = TestConfig::installed();
  config.clear();
  // Set before the handler is constructed and the request is made, so the subject is in place
  // whichever of the two reads it. A null leaves the setting absent, which selects the default.
  if (a.pelkSubject != nullptr) config.set("pelkDictionaryRpcSubject", a.pelkSubject);
  std::string name = "conn";
  RecordingClient client;
  MoxDummyEx table(0);
  Quor3DictionaryRequestHandler h(name, &table, a.type, &client, 7);
  h.makeRequest(&table);
  // Read after makeRequest, so this is the type that was actually asked for and not necessarily
  // the one passed to the constructor.
  EXPECT_EQ(h.type(), a.askedType);
  EXPECT_EQ(h.subject(), a.subject);
  EXPECT_TRUE(logs.has(0, std::string(" Quor3DictionaryRequesthandler makeRequest : subject = ") + a.subject +
                              ", dictType = " + std::to_string(a.askedType) + ", timeout = 7 seconds."));
  int timeout = 0;
  // The handler's 7 seconds reach the table as milliseconds: 7 times the unit of 1000 gives 7000.
  table.GetProperty(MOX_PROPERTY_DICTIONARY_TIMEOUT, &timeout, 0);
  EXPECT_EQ(timeout, 7000);
  EXPECT_TRUE(client.calls.empty()) << "a table without transports asks nobody";
}

// For type 2 the subject decides the mask. The default FULLDICTIONARY subject turns 2 into 4,
// while a configured subject ending in DATA.DICTIONARY keeps 2. Types 1 and 5 go through
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Subjects, TableRequests,
    ::testing::Values(Asked{"kform", 1, "_ZUB.REPLY.PELK.DATA.DICTIONARY", "_ZUB.REPLY.QUOR.DATA.DICTIONARY", 1},
                      Asked{"pelk by default full", 2, nullptr, "_ZUB.REPLY.PELK.DATA.FULLDICTIONARY", 4},
                      Asked{"pelk on another subject", 2, "_ZUB.REPLY.PELK.DATA.DICTIONARY",
                            "_ZUB.REPLY.PELK.DATA.DICTIONARY", 2},
                      Asked{"other types unchanged", 5, nullptr, "", 5}),
    adaptertest::WhatName());

// Zero and negative seconds both give 0. INT_MAX times 1000 does not fit into 32 bits, so the
// result is held at INT32_MAX instead of wrapping round.
TEST(DictionaryTimeouts, AreSecondsTimesTheUnitWithinRange) {
  EXPECT_EQ(dictionaryTimeoutMilliseconds(10), 10000);
  EXPECT_EQ(dictionaryTimeoutMilliseconds(0), 0);
  EXPECT_EQ(dictionaryTimeoutMilliseconds(-3), 0);
  EXPECT_EQ(dictionaryTimeoutMilliseconds(INT_MAX), INT32_MAX);
  // The unit applies to the whole program: with 20, ten seconds become 200 milliseconds. It has to
  // be set back to 1000 at the end, or later tests expecting 7000 for 7 seconds would fail. EXPECT
  // does not leave the test, so the reset runs even after a mismatch.
  setDictionaryTimeoutUnit(20);
  EXPECT_EQ(dictionaryTimeoutMilliseconds(10), 200);
  setDictionaryTimeoutUnit(1000);
}

}  // namespace
