// Reference data from the infrastructure on a scripted transport and a
// session whose timers the test fires: dictionary requests, replies and
// time-outs, and the service list. Dictionaries loaded here stay loaded for
// the process, so this binary runs on its own.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3valid/Quor3Validator.h"
#include "mox/session/MoxSession.h"
#include "mox/transport/MoxTransport.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxGzip.h"
#include "msg/MoxMsg.h"

namespace {

// Timers that fire only when the test says so.
class ManualSession : public MoxSession {
 public:
  // One armed timer, held by value so that Fire can copy it out and erase the map entry before it
  // calls back.
  struct Timer {
    int ms;
    MoxTimerCallback callback;
    void* closure;
  };
  // The ids are freed here and not in RemoveTimer. An address therefore is not reused while the
  // session lives, and an old id cannot hit a newer timer.
  ~ManualSession() override {
    for (char* id : ids_) delete id;
  }
  bool AddTimer(_MoxEventId** id, int ms, MoxTimerCallback callback, void* closure) override {
    // The byte serves as a unique address for the id; its value is not read.
    char* fresh = new char;
    ids_.push_back(fresh);
    *id = reinterpret_cast<_MoxEventId*>(fresh);
    timers[*id] = {ms, callback, closure};
    return true;
  }
  // Erasing an id that has already fired does nothing, so the table may remove a timer from inside
  // or after its callback.
  void RemoveTimer(_MoxEventId* id) override { timers.erase(id); }
  // Works on an armed timer only. Fire has erased the entry by the time the callback runs, so a
  // reset from there returns false and the timer has to be added anew.
  bool ResetTimer(_MoxEventId* id, int ms) override {
    auto it = timers.find(id);
    if (it == timers.end()) return false;
    it->second.ms = ms;
    return true;
  }
  // Fires the one timer whose closure is given; false when none is armed.
  bool Fire(void* closure) {
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->second.closure != closure) continue;
      // Everything needed is copied and the entry erased before the call, because the callback may
      // add or remove timers or even destroy the table. A timer thus fires once and comes back
      // only if it is added again.
      _MoxEventId* id = it->first;
      Timer t = it->second;
      timers.erase(it);
      t.callback(t.closure, id);
      return true;
    }
    return false;
  }
  // Fires the one timer with this callback.
  bool Fire(MoxTimerCallback callback) {
    // Takes the first match in map order, which follows the addresses of the ids, so the choice is
    // definite only while one such timer is armed.
    for (auto it = timers.begin(); it != timers.end(); ++it)
      if (it->second.callback == callback) return Fire(it->second.closure, callback);
    return false;
  }
  // Matches on both values, for a closure that serves timers with different callbacks.
  bool Fire(void* closure, MoxTimerCallback callback) {
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->second.closure != closure || it->second.callback != callback) continue;
      _MoxEventId* id = it->first;
      Timer t = it->second;
      timers.erase(it);
      t.callback(t.closure, id);
      return true;
    }
    return false;
  }
  // The armed period of the timer with this callback, -1 when none.
  int Period(MoxTimerCallback callback) const {
    // The -1 for "not armed" has to differ from 0, which is a real period: due at the next loop
    // cycle.
    for (auto& t : timers)
      if (t.second.callback == callback) return t.second.ms;
    return -1;
  }
  // Holds armed timers only, so its size tells a test whether anything is still pending.
  std::map<_MoxEventId*, Timer> timers;

 private:
  std::vector<char*> ids_;
};

// Records listens and requests with their callbacks.
class ScriptedTransport : public MoxTransport {
 public:
  // A listen or a request, whose address is the handle given to the table. A stopped entry stays
  // in the list with live set to false, so tests can look at it later and a second stop is
  // noticed.
  struct Entry {
    std::string subject;
    MoxTransportCallback callback;
    void* closure;
    int kind;  // -1: a listen
    bool live;
  };
  ScriptedTransport() : MoxTransport(0) {}
  ~ScriptedTransport() override {
    for (Entry* e : entries) delete e;
  }
  MoxQuor3_error StartListenSubject(void** handle, const char* subject,
                                    MoxTransportCallback callback, void* closure) override {
    // The handle is left untouched on failure, so the caller must go by the returned code.
    if (failListen) return MoxQuor3_error(7);
    entries.push_back(new Entry{subject, callback, closure, -1, true});
    *handle = entries.back();
    return MoxQuor3_error(0);
  }
  MoxQuor3_error StopListenSubject(void* handle) override {
    Entry* e = static_cast<Entry*>(handle);
    EXPECT_TRUE(e->live) << "stopped twice: " << e->subject;
    e->live = false;
    // Raised after live is cleared, so the listen already counts as ended when the callback runs.
    // The code travels in the value of the data pointer, not in memory behind it.
    if (alertOnStop != 0 && alertCallback != nullptr)
      alertCallback(nullptr, reinterpret_cast<void*>(intptr_t(alertOnStop)), 1, alertClosure);
    return MoxQuor3_error(0);
  }
  // An advisory code raised from inside each StopListenSubject, as the bus
  // transport does when ending a listen finds its daemon gone (0: none).
  int alertOnStop = 0;
  MoxTransportCallback alertCallback = nullptr;
  void* alertClosure = nullptr;
  MoxQuor3_error SendData(const char* subject, MoxMsg* msg) override {
    sent.push_back({subject, std::string(msg->Packed(), msg->PackSize())});
    return MoxQuor3_error(0);
  }
  std::vector<std::pair<std::string, std::string>> sent;
  // Makes a new entry on each call, even when the handle is already set, so a request sent again
  // shows up as one more. The message itself is not recorded.
  MoxQuor3_error SendRequest(void** handle, const char* subject, MoxMsg*,
                             MoxTransportCallback callback, void* closure,
                             MoxQuor3RequestType kind) override {
    if (failRequests) return MoxQuor3_error(7);
    entries.push_back(new Entry{subject, callback, closure, kind, true});
    *handle = entries.back();
    return MoxQuor3_error(0);
  }
  void RegisterAlerts(MoxTransportCallback callback, void* closure) override {
    alertCallback = callback;
    alertClosure = closure;
  }
  void ForgetAlerts(void* closure) override {
    // Clears the closure only if it is still the caller's, so a registration made since then by
    // another table stays in force. The callback is kept, and a later advisory reaches it with a
    // null closure.
    if (alertClosure == closure) alertClosure = nullptr;
  }
  const char* Info() override { return "scripted"; }
  char AddIo(MoxSession*) override { return 1; }
  char RemoveIo(MoxSession*) override { return 1; }

  // Lists the requests in sending order with the ended ones included, so its size is the number
  // sent since the last Clear(). Listens have kind -1 and are left out.
  std::vector<Entry*> Requests() const {
    std::vector<Entry*> out;
    for (Entry* e : entries)
      if (e->kind >= 0) out.push_back(e);
    return out;
  }
  // The newest live request or listen on a subject.
  Entry* Live(const std::string& subject) const {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if ((*it)->live && (*it)->subject == subject) return *it;
    return nullptr;
  }
  // Takes bytes by value, so the callback gets a writable buffer that lasts for this call alone.
  // Empty bytes arrive as a null pointer with size 0. A null entry, as Live() returns when nothing
  // matches, fails the test here instead of being dereferenced.
  void Deliver(Entry* e, std::string bytes) {
    ASSERT_NE(e, nullptr);
    e->callback(&e->subject[0], bytes.empty() ? nullptr : &bytes[0], bytes.size(), e->closure);
  }
  // To be called when no table holds a handle from here any more, since StopListenSubject reads
  // the entry. Tests that loop call SetUp() first, which destroys the previous table, and then
  // this.
  void Clear() {
    for (Entry* e : entries) delete e;
    entries.clear();
  }
  std::vector<Entry*> entries;
  bool failRequests = false;
  bool failListen = false;
};

struct Seen {
  int msgType, status;
  std::string text;
  uint32_t type, size;
  int channel;
};

struct DictLog {
  std::vector<Seen> seen;
  // What DictCallback returns: 1 asks for the request to be sent again, 0 ends it.
  int answer = 0;
};

int DictCallback(MoxQuor3SubUpdate* u, uint32_t type, void* closure) {
  DictLog* log = static_cast<DictLog*>(closure);
  log->seen.push_back({u->MsgType(), u->MsgStatus(), u->DataStatusStr(), type, u->DataSize(),
                       u->GetDictChannel()});
  EXPECT_EQ(u->GroupMsgType(), MOX_MSG_UNKNOWN);
  return log->answer;
}

const char* const kKFormSubject = "_ZUB.REPLY.QUOR.DATA.DICTIONARY";
const char* const kPelkSubject = "_ZUB.REPLY.PELK.DATA.DICTIONARY";
const char* const kKFormZSubject = "_ZUB.REPLY.QUOR.DATA.DICTIONARY_COMPRESS";

std::string Packed(MoxMsg& m) { return std::string(m.Packed(), m.PackSize()); }

std::string Compress(const std::string& in) {
  // Leaves room for data that does not shrink: 300 bytes of input get 300 + 30 + 1024 = 1354. The
  // length goes in as the capacity and comes back as the bytes written, to which the string is
  // then cut.
  std::string out(in.size() + in.size() / 10 + 1024, '\0');
  uint32_t length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(Mox_Compress(reinterpret_cast<unsigned char*>(&out[0]), &length,
                         reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<uint32_t>(in.size())),
            0);
  out.resize(length);
  return out;
}

void SetTrailerSize(std::string& block, uint32_t size) {
  // A gzip block ends with the uncompressed length in four bytes, lowest first. A size of 300000,
  // hex 493E0, is written as E0 93 04 00.
  for (int i = 0; i < 4; ++i) block[block.size() - 4 + i] = static_cast<char>(size >> (8 * i));
}

// A KForm dictionary whose packed form is well above 250000 bytes.
std::string BigKFormDictionary() {
  // Static because the table entries point into these strings, which must stay in place for as
  // long as the dictionary is used.
  static std::vector<std::string> names;
  static std::vector<MoxMsg_dict> table(MOXDICT_MAX_FID + 1);
  // Sized before the loop, since growing the vector later could move strings that entries already
  // point to.
  names.resize(table.size());
  for (uint32_t fid = 1; fid < table.size(); ++fid) {
    char name[64];
    // Padding the number to five digits gives the names one common length of 41, so the value
    // stored last in each entry is 42 with the terminator.
    std::snprintf(name, sizeof name, "FIELD_NUMBER_%05u_OF_THE_TEST_DICTIONARY", fid);
    names[fid] = name;
    table[fid] = MoxMsg_dict{names[fid].c_str(), 4, 5, 0,
                             static_cast<uint8_t>((names[fid].size() + 1) % 128)};
  }
  MoxDataDict d;
  EXPECT_EQ(d.SetDataDictionary(table.data(), MOXDICT_MAX_FID), 0);
  MoxMsg m;
  EXPECT_EQ(d.PackDataDictionary(&m), 0);
  return Packed(m);
}

// Builds a table on a session and transport that do nothing by themselves. A test sets properties
// first and then calls Activate(), which is what sends the requests; after that it plays the
// network through Deliver() and the clock through Fire().
class InfraTest : public ::testing::Test {
 protected:
  void SetUp() override { table_ = std::make_unique<MoxServiceTable>(1, &session_); }
  void Activate() { ASSERT_EQ(table_->ActivateSubscriber(&transport_, nullptr), 0); }
  // The types form a bit mask: 3 asks for types 1 and 2, and 9 for types 1 and 8. A timeout of 0
  // leaves the table at its default of 5000 ms.
  void WithDictionaries(int types, int timeout) {
    ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_DICTIONARY_TYPES, types,
                                  MOX_PROPERTY_DICTIONARY_CALLBACK, &DictCallback,
                                  MOX_PROPERTY_DICTIONARY_CALLBACK_DATA, &dict_,
                                  MOX_PROPERTY_DICTIONARY_TIMEOUT, timeout, 0)
                  .code,
              0);
  }
  _MoxTransportHdl& Sub1() { return table_->impl->handles[_MoxServiceTable::kSub1]; }
  // The request record at index i, which is also the closure of its timer. The pointer is good
  // only until the request is released.
  FetchDictionary* Fetch(int i) { return static_cast<FetchDictionary*>(Sub1().fetches.GetItem(i)); }

  ManualSession session_;
  ScriptedTransport transport_;
  // Declared after the session and the transport, so it is destroyed before them; its destructor
  // still stops listens and removes timers there.
  std::unique_ptr<MoxServiceTable> table_;
  DictLog dict_;
};

TEST_F(InfraTest, NoTypesRequestNothing) {
  WithDictionaries(0, 0);
  Activate();
  EXPECT_TRUE(transport_.Requests().empty());
  EXPECT_TRUE(session_.timers.empty());
}

TEST_F(InfraTest, KFormBeforePelklineEachWithItsTimeout) {
  for (int timeout : {200, 0}) {
    SCOPED_TRACE(timeout);
    // Replaces the table for each round, which ends what the previous one had running on the
    // shared transport and session.
    SetUp();
    transport_.Clear();
    WithDictionaries(3, timeout);
    Activate();
    auto requests = transport_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]->subject, kKFormSubject);
    EXPECT_EQ(requests[1]->subject, kPelkSubject);
    EXPECT_EQ(requests[0]->kind, QUOR3_REQUEST_DICTIONARY);
    ASSERT_EQ(session_.timers.size(), 2u);
    // One timer for each request, with the given period, or 5000 ms when the property is 0.
    for (auto& t : session_.timers) EXPECT_EQ(t.second.ms, timeout ? timeout : 5000);
    table_.reset();  // takes the requests and timers down
    EXPECT_TRUE(session_.timers.empty());
    // The entries belong to the transport and outlive the table, so each can be checked for having
    // been stopped.
    for (auto* e : transport_.entries) EXPECT_FALSE(e->live) << e->subject;
  }
}

TEST_F(InfraTest, TimeOutAsksTheCallbackWhetherToSendAgain) {
  WithDictionaries(1, 200);
  Activate();
  ASSERT_EQ(Sub1().fetches.NumItems(), 1);
  FetchDictionary* fetch = Fetch(0);
  dict_.answer = 1;
  // Firing stands for 200 ms without a reply. On the answer 1 the old request is stopped, a second
  // one is sent and one timer is armed again, all for the same fetch record.
  ASSERT_TRUE(session_.Fire(fetch));
  ASSERT_EQ(dict_.seen.size(), 1u);
  EXPECT_EQ(dict_.seen[0].msgType, MOX_MSG_TRANSIENT);
  EXPECT_EQ(dict_.seen[0].status, STATUS_NO_REPLY);
  EXPECT_EQ(dict_.seen[0].text, "QUOR3: request for KFORM data dictionary timed out\n");
  EXPECT_EQ(dict_.seen[0].type, 1u);
  EXPECT_EQ(dict_.seen[0].channel, 1);
  EXPECT_EQ(transport_.Requests().size(), 2u);
  EXPECT_EQ(transport_.Requests()[0]->live, false);
  EXPECT_EQ(session_.timers.size(), 1u);

  dict_.answer = 0;  // the final outcome: the request is released
  // The record survived the renewal, so the same pointer still finds the timer. The answer 0
  // releases it during this call, and fetch must not be used afterwards.
  ASSERT_TRUE(session_.Fire(fetch));
  EXPECT_EQ(dict_.seen.size(), 2u);
  EXPECT_EQ(transport_.Requests().size(), 2u);
  EXPECT_EQ(Sub1().fetches.NumItems(), 0);
  EXPECT_TRUE(session_.timers.empty());
  for (auto* e : transport_.entries) EXPECT_FALSE(e->live) << e->subject;
}

TEST_F(InfraTest, ARequestThatCannotBeSentIsReportedAndReleased) {
  WithDictionaries(2, 0);
  // Set before activation, because activation sends the requests. The failure is then reported
  // from within that call, with no timer involved.
  transport_.failRequests = true;
  Activate();
  ASSERT_EQ(dict_.seen.size(), 1u);
  EXPECT_EQ(dict_.seen[0].msgType, MOX_MSG_TRANSIENT);
  EXPECT_EQ(dict_.seen[0].status, STATUS_TRANSPORT_DISCONNECTED);
  EXPECT_EQ(dict_.seen[0].text.rfind("QUOR3: Failed to request dictionary (type Pelkline dictionary): ", 0),
            0u)
      << dict_.seen[0].text;
  EXPECT_EQ(Sub1().fetches.NumItems(), 0);
  EXPECT_TRUE(session_.timers.empty());
}

// Deletes the table from inside its own call: the closure is the fixture's unique_ptr. Returning 1
// also asks for a resend, so the table has to notice that it is gone before it acts on the answer
// or touches a member.
int DestroyingCallback(MoxQuor3SubUpdate*, uint32_t, void* closure) {
  static_cast<std::unique_ptr<MoxServiceTable>*>(closure)->reset();
  return 1;
}

TEST_F(InfraTest, ACallbackMayDestroyTheTable) {
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_DICTIONARY_TYPES, 4, MOX_PROPERTY_DICTIONARY_CALLBACK,
                                &DestroyingCallback, MOX_PROPERTY_DICTIONARY_CALLBACK_DATA, &table_, 0)
                .code,
            0);
  Activate();
  // The entry is owned by the transport, so the pointer stays valid when the callback deletes the
  // table.
  ScriptedTransport::Entry* request = transport_.Requests().at(0);
  transport_.Deliver(request, "");  // an empty reply counts as none
  EXPECT_EQ(table_, nullptr);
  EXPECT_TRUE(session_.timers.empty());
}

// Decompression and unpacking faults, then loading: the dictionaries are
// absent until the end of this test, and loaded for good after it.
struct Fault {
  const char* name;
  // Makes the faulty reply from the correctly compressed dictionary; some cases ignore the
  // argument and build their own bytes.
  std::string (*make)(const std::string& good);
  int type;
  int status;
  // Only the start of the text is compared, as its end depends on the fault.
  const char* textStart;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

const char* const kUncompress = "QUOR3: Failed to uncompress compressed KFORM data dictionary: ";
const Fault kFaults[] = {
    {"corrupt crc",
     [](const std::string& g) {
       std::string b = g;
       // The gzip trailer is eight bytes, the CRC and then the length, so this is the first byte
       // of the CRC. Flipping its bits is sure to change it, and the length stays right.
       b[b.size() - 8] ^= 0xFF;
       return b;
     },
     8, STATUS_DATA_SUSPECT, kUncompress},
    {"claim above the cap",
     [](const std::string& g) {
       std::string b = g;
       // Claims 67108865 bytes, one more than 64 MiB, while the data itself stays intact.
       SetTrailerSize(b, (64u << 20) + 1);
       return b;
     },
     8, STATUS_DATA_SUSPECT, kUncompress},
    {"claim below the output",
     [](const std::string& g) {
       std::string b = g;
       // Reads the length back lowest byte first, the reverse of SetTrailerSize. The uint8_t casts
       // keep a negative char from spreading its sign into the higher bytes.
       const uint32_t real = uint32_t(uint8_t(b[b.size() - 4])) | uint32_t(uint8_t(b[b.size() - 3])) << 8 |
                             uint32_t(uint8_t(b[b.size() - 2])) << 16 | uint32_t(uint8_t(b[b.size() - 1])) << 24;
       // One byte less than the truth, the smallest claim that leaves the output without enough
       // room.
       SetTrailerSize(b, real - 1);
       return b;
     },
     8, STATUS_DATA_SUSPECT, kUncompress},
    {"claim above the output",
     [](const std::string& g) {
       std::string b = g;
       SetTrailerSize(b, 300000);
       return b;
     },
     8, STATUS_DATA_SUSPECT, kUncompress},
    {"no gzip header", [](const std::string&) { return std::string("not a block at all"); }, 8,
     STATUS_DATA_SUSPECT, kUncompress},
    {"cut short", [](const std::string& g) { return g.substr(0, g.size() / 2); }, 8,
     STATUS_DATA_SUSPECT, kUncompress},
    {"compressed bytes that are no message",
     [](const std::string&) { return Compress(std::string(300, 'x')); }, 8, STATUS_NO_CACHED_DATA,
     "QUOR3: error unpacking compressed KFORM data dictionary: "},
    {"plain bytes that are no message", [](const std::string&) { return std::string(40, '\x7f'); },
     1, STATUS_NO_CACHED_DATA, "QUOR3: error unpacking KFORM data dictionary: "},
};

// Depends on no dictionary being loaded in the process, since a loaded one makes the table skip
// unpacking. The faults therefore run first, and the one good load comes after them.
TEST_F(InfraTest, DictionaryFaultsThenLoadingOnce) {
  MoxMsg_dict* loaded = nullptr;
  uint16_t count = 0;
  MoxMsg::GetDataDictionary(loaded, count);
  ASSERT_EQ(loaded, nullptr) << "a dictionary was loaded before this test";
  const std::string packed = BigKFormDictionary();
  ASSERT_GT(packed.size(), 250000u);
  const std::string good = Compress(packed);

  for (const Fault& f : kFaults) {
    SCOPED_TRACE(::testing::PrintToString(f));
    SetUp();
    transport_.Clear();
    dict_ = DictLog();
    dict_.answer = 1;  // a failure may ask again
    WithDictionaries(f.type, 0);
    Activate();
    const std::string bytes = f.make(good);
    // Each fault asks for a single type, so the first request is the one to answer.
    transport_.Deliver(transport_.Requests().at(0), bytes);
    ASSERT_EQ(dict_.seen.size(), 1u);
    EXPECT_EQ(dict_.seen[0].msgType, MOX_MSG_TRANSIENT);
    EXPECT_EQ(dict_.seen[0].status, f.status);
    EXPECT_EQ(dict_.seen[0].text.rfind(f.textStart, 0), 0u) << dict_.seen[0].text;
    // The size is that of the reply as received, before it is uncompressed.
    EXPECT_EQ(dict_.seen[0].size, bytes.size());
    EXPECT_EQ(transport_.Requests().size(), 2u) << "sent again on the callback's word";
    // The answer 1 keeps the fetch, now waiting for the second request.
    EXPECT_EQ(Sub1().fetches.NumItems(), 1);
  }
  MoxMsg::GetDataDictionary(loaded, count);
  // None of the faults may have installed a dictionary, not even in part.
  ASSERT_EQ(loaded, nullptr);

  // The big compressed dictionary loads; the callback's word is ignored.
  SetUp();
  transport_.Clear();
  dict_ = DictLog();
  dict_.answer = 1;
  // 9 is 1 + 8, the plain and the compressed KFORM dictionary. They are requested in that order,
  // so the compressed one is request 1.
  WithDictionaries(9, 0);
  Activate();
  ASSERT_EQ(transport_.Requests().size(), 2u);
  EXPECT_EQ(transport_.Requests()[1]->subject, kKFormZSubject);
  transport_.Deliver(transport_.Requests()[1], good);
  ASSERT_EQ(dict_.seen.size(), 1u);
  EXPECT_EQ(dict_.seen[0].status, STATUS_OK);
  EXPECT_EQ(dict_.seen[0].msgType, MOX_MSG_VERIFY);
  // The count in the text is that of the compressed reply, not of the unpacked dictionary.
  EXPECT_EQ(dict_.seen[0].text, "QUOR3: successfully unpacked compressed KFORM data dictionary (" +
                                    std::to_string(good.size()) + " bytes)\n");
  ASSERT_NE(MoxMsg::Fname2Dict("FIELD_NUMBER_16383_OF_THE_TEST_DICTIONARY"), nullptr);
  EXPECT_EQ(transport_.Requests().size(), 2u);
  // The remaining fetch is the one for type 1, which is answered next.
  EXPECT_EQ(Sub1().fetches.NumItems(), 1);

  // A second reply finds it loaded: status 0, no text, nothing reloaded.
  MoxMsg_dict* before = MoxMsg::Fid2Dict(1);
  // The same 40 bytes failed as a plain dictionary above. Getting STATUS_OK for them now, with the
  // same entry pointer for fid 1 as before, shows that they were not unpacked.
  transport_.Deliver(transport_.Requests()[0], std::string(40, '\x7f'));
  ASSERT_EQ(dict_.seen.size(), 2u);
  EXPECT_EQ(dict_.seen[1].status, STATUS_OK);
  EXPECT_EQ(dict_.seen[1].text, "");
  EXPECT_EQ(MoxMsg::Fid2Dict(1), before);
  EXPECT_EQ(Sub1().fetches.NumItems(), 0);
  EXPECT_TRUE(session_.timers.empty());
}

// --- the service list

struct ListLog {
  struct Entry {
    uint32_t publisher;
    std::string data;
    // Size of the whole message with its M, U and D fields, so it is larger than data.
    uint32_t wireSize;
    int channel;
  };
  std::vector<Entry> lists;
};

void ListCallback(MoxQuor3ServiceList* list, void* closure) {
  static_cast<ListLog*>(closure)->lists.push_back(
      {list->PublisherId(), std::string(static_cast<char*>(list->Data()), list->DataSize()),
       list->WireDataSize(), list->GetServiceListChannel()});
}

// Builds the message around a service list: the magic in M, the publisher's id in U and the list
// itself in D. Without U the callback sees publisher 0.
std::string ServiceList(uint16_t magic, const std::string& data, bool withId = true) {
  MoxMsg m;
  m.Append("M", MOXMSG_UINT, 2, &magic);
  const uint32_t id = 77;
  if (withId) m.Append("U", MOXMSG_UINT, 4, &id);
  m.Append("D", MOXMSG_OPAQUE, static_cast<uint32_t>(data.size()), data.data());
  return Packed(m);
}

class ServiceListTest : public InfraTest {
 protected:
  // A timeout of 0 means no retry timer here, unlike for dictionaries, where 0 selects a default
  // period.
  void Start(int timeout) {
    ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_SERVICE_CALLBACK, &ListCallback,
                                  MOX_PROPERTY_SERVICE_CALLBACK_DATA, &lists_,
                                  MOX_PROPERTY_SERVICE_TIMEOUT, timeout, 0)
                  .code,
              0);
    Activate();
  }
  ListLog lists_;
};

TEST_F(ServiceListTest, ByRequestAndByBroadcast) {
  Start(0);
  ScriptedTransport::Entry* request = transport_.Live("_QUOR.SERVICES.LIST");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->kind, QUOR3_REQUEST_SERVICE_LIST);
  // Two sources lead to one callback: the reply to the request, and a standing listen for lists
  // that are broadcast.
  ScriptedTransport::Entry* update = transport_.Live("_QUOR.SERVICES.UPDATE");
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->kind, -1);
  EXPECT_TRUE(session_.timers.empty());

  const std::string first = ServiceList(0x5A89, "list one");
  transport_.Deliver(request, first);
  transport_.Deliver(update, ServiceList(0x5A89, "list two", false));
  ASSERT_EQ(lists_.lists.size(), 2u);
  EXPECT_EQ(lists_.lists[0].publisher, 77u);
  EXPECT_EQ(lists_.lists[0].data, "list one");
  EXPECT_EQ(lists_.lists[0].wireSize, first.size());
  EXPECT_EQ(lists_.lists[0].channel, 1);
  EXPECT_EQ(lists_.lists[1].publisher, 0u);
  EXPECT_EQ(lists_.lists[1].data, "list two");
}

TEST_F(ServiceListTest, DroppedLists) {
  Start(0);
  ScriptedTransport::Entry* update = transport_.Live("_QUOR.SERVICES.UPDATE");
  const std::string good = ServiceList(0x5A89, "x");
  // The four ways to be dropped: a magic that is off by one, an empty D field, bytes that do not
  // unpack, and a good message that lacks its last byte.
  for (const std::string& bytes :
       {ServiceList(0x5A88, "wrong magic"), ServiceList(0x5A89, ""), std::string("garbage"),
        good.substr(0, good.size() - 1)}) {
    transport_.Deliver(update, bytes);
  }
  EXPECT_TRUE(lists_.lists.empty());
  // An empty or broken list must not count as received, because that would end the retries of a
  // table with a time-out.
  EXPECT_EQ(Sub1().servicesReceived, 0);
}

TEST_F(ServiceListTest, FailSafeChecksEveryListAndDropsInvalidOnes) {
  ASSERT_EQ(table_->EnableFailSafe(1).code, 0);
  Start(0);
  ScriptedTransport::Entry* update = transport_.Live("_QUOR.SERVICES.UPDATE");
  MoxMsg svc;
  // The string sizes include the terminator, so QUOR3 has 6 and UP has 3.
  svc.Append("TYPE", MOXMSG_STRING, 6, "QUOR3");
  svc.Append("STATE", MOXMSG_STRING, 3, "UP");
  svc.Append("INFRASTRUCTURE", MOXMSG_STRING, 4, "ZUB");
  MoxMsg list;
  list.Append("SVC", &svc);
  transport_.Deliver(update, ServiceList(0x5A89, Packed(list)));
  EXPECT_EQ(lists_.lists.size(), 1u);
  // The outer message is valid and just the data inside D is not. Without fail-safe such data
  // reaches the callback, as "list one" does in the test above.
  transport_.Deliver(update, ServiceList(0x5A89, "not a message"));
  EXPECT_EQ(lists_.lists.size(), 1u) << "an invalid list is dropped";
}

TEST_F(ServiceListTest, RequestedAgainEachTimeOutUntilAListWithData) {
  Start(300);
  _MoxTransportHdl* h = &Sub1();
  ASSERT_EQ(session_.timers.size(), 1u);
  EXPECT_EQ(session_.timers.begin()->second.ms, 300);
  // The retry timer has the handle as its closure. Its expiry stops the first request and sends a
  // second one.
  ASSERT_TRUE(session_.Fire(h));  // the reply was lost
  EXPECT_EQ(transport_.Requests().size(), 2u);
  EXPECT_EQ(transport_.Requests()[0]->live, false);
  transport_.Deliver(transport_.Live("_QUOR.SERVICES.UPDATE"), ServiceList(0x5A89, ""));
  ASSERT_TRUE(session_.Fire(h));  // an empty list does not stop the retries
  EXPECT_EQ(transport_.Requests().size(), 3u);
  transport_.Deliver(transport_.Live("_QUOR.SERVICES.LIST"), ServiceList(0x5A89, "data"));
  EXPECT_EQ(lists_.lists.size(), 1u);
  // The timer is still armed when the data arrives. This expiry sends nothing and does not arm it
  // again, so the next Fire finds no timer.
  ASSERT_TRUE(session_.Fire(h));
  EXPECT_EQ(transport_.Requests().size(), 3u);
  EXPECT_FALSE(session_.Fire(h));
}

TEST_F(ServiceListTest, AFailedRequestOrListenIsCode13) {
  transport_.failListen = true;
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_SERVICE_CALLBACK, &ListCallback, 0).code, 0);
  EXPECT_EQ(table_->ActivateSubscriber(&transport_, nullptr), 13);
  // A failed activation must not leave a listen or request live, since the caller takes the table
  // as not activated.
  for (auto* e : transport_.entries) EXPECT_FALSE(e->live) << e->subject;
  transport_.failListen = false;
  transport_.failRequests = true;
  // Called directly to reach the second way to fail: listens work again, and now the request is
  // refused.
  EXPECT_EQ(Sub1().RegisterServicesCallback(), 13);
}


// --- data quality

struct Event {
  std::string who;  // "cb" or the subscribed subject
  std::string subject;
  int type, status;
  uint32_t zubId;
  int channel;
  int routeLength;
};


struct DqaLog {
  std::vector<Event> events;
  // Keeps the order of arrival, on which tests that index the result depend.
  std::vector<Event> For(const std::string& who) const {
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.who == who) out.push_back(e);
    return out;
  }
};

// SubscriberCallback has no closure parameter, so it finds the current log here; DqaCallback gets
// the same log as its closure.
DqaLog* gLog = nullptr;

void DqaCallback(MoxQuor3SubUpdate* u, void* closure) {
  static_cast<DqaLog*>(closure)->events.push_back({"cb", u->Subject() ? u->Subject() : "",
                                                   u->MsgType(), u->MsgStatus(), u->ZubId(),
                                                   u->GetDQAChannel(), u->getMsgRouteListLength()});
}

// Logs the event under the subscribed subject, which may differ from the subject of the event.
// Channel and route length are filled with 0 and mean something only in "cb" entries.
void SubscriberCallback(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  gLog->events.push_back({h->Subject(), u->Subject() ? u->Subject() : "", u->MsgType(),
                          u->MsgStatus(), u->ZubId(), 0, 0});
}

// Builds a heartbeat or an alert. Each pair becomes a 4-byte unsigned field, and the subject,
// patterns and route are added only when given, so a test can leave out a field to get its
// default.
std::string Message(const std::vector<std::pair<const char*, uint32_t>>& uints,
                    const char* subject = nullptr, MoxMsg* patterns = nullptr,
                    const std::string& route = "") {
  MoxMsg m;
  for (auto& f : uints) m.Append(f.first, MOXMSG_UINT, 4, &f.second);
  if (subject) m.Append("SUBJECT", MOXMSG_STRING, uint32_t(std::strlen(subject) + 1), subject);
  if (patterns) m.Append("D", patterns);
  if (!route.empty()) m.Append("MSGROUTELIST", MOXMSG_OPAQUE, uint32_t(route.size()), route.data());
  return Packed(m);
}

class DqaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog = &log_;
    table_ = std::make_unique<MoxServiceTable>(0, &session_);
  }
  // Mode 1 reports to the callback, 2 to the subscribers and 3 to both; activeSupport adds the
  // recovery events. With mode 3 an event for everyone is logged 5 times, once for the callback
  // and once for each of the four subscriptions.
  void Start(int mode, int activeSupport) {
    ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_DQA_CALLBACK, &DqaCallback,
                                  MOX_PROPERTY_DQA_CALLBACK_DATA, &log_,
                                  MOX_PROPERTY_DQA_CALLBACK_MODE, mode,
                                  MOX_PROPERTY_DQA_ACTIVE_SUPPORT, activeSupport,
                                  MOX_PROPERTY_DQA_HB_INTERVAL, 0.1, 0)
                  .code,
              0);
    ASSERT_EQ(table_->ActivateSubscriber(&transport_, nullptr), 0);
    // Chosen to tell patterns apart: SVC.A.X and SVC.A.Y differ in the last part, and SVC.A.B.C
    // and OTHER.A.B.C in the first.
    for (const char* s : {"SVC.A.B.C", "SVC.A.X", "SVC.A.Y", "OTHER.A.B.C"}) {
      MoxQuor3SubHandle* h = nullptr;
      ASSERT_EQ(table_->Subscribe(&h, s, SubscriberCallback, nullptr, MOX_PROPERTY_WANT_IMAGE, 0, 0)
                    .code,
                0);
    }
  }
  // Goes to the newest live listen on the subject, so after SetUp() has been repeated it reaches
  // the new table.
  void Send(const char* subject, const std::string& bytes) {
    transport_.Deliver(transport_.Live(subject), bytes);
  }
  _MoxTransportHdl& Sub1() { return table_->impl->handles[_MoxServiceTable::kSub1]; }

  ManualSession session_;
  ScriptedTransport transport_;
  std::unique_ptr<MoxServiceTable> table_;
  DqaLog log_;
};

TEST_F(DqaTest, MonitorWatchdogReportsSilenceOnceAndRecovery) {
  for (int active : {0, 1}) {
    SCOPED_TRACE(active);
    SetUp();
    log_ = DqaLog();
    transport_.Clear();
    Start(3, active);
    // The watchdog period is the interval times the missed beats: 5 s times 3 gives 15000 ms.
    Send("DQA.HB.TARN.*", Message({{"BEAT_INTERVAL", 5}, {"MISSED_BEATS", 3}}));
    EXPECT_TRUE(log_.events.empty()) << "heartbeats count as alive at start";
    EXPECT_EQ(session_.Period(_MoxServiceTable::DQAListenTimerCB), 15000);
    Send("DQA.HB.TARN.*", Message({{"BEAT_INTERVAL", 5}, {"MISSED_BEATS", 3}}));
    ASSERT_TRUE(session_.Fire(_MoxServiceTable::DQAListenTimerCB));  // beats seen: re-armed
    EXPECT_TRUE(log_.events.empty());
    // No heartbeat came since the last expiry, so this one reports the silence. The timer is not
    // armed again, which keeps a long silence down to one report.
    ASSERT_TRUE(session_.Fire(_MoxServiceTable::DQAListenTimerCB));
    EXPECT_EQ(session_.Period(_MoxServiceTable::DQAListenTimerCB), -1) << "off until a heartbeat";
    ASSERT_EQ(log_.For("cb").size(), 1u);
    EXPECT_EQ(log_.events[0].subject, "DQA.HB.TARN.*");
    EXPECT_EQ(log_.events[0].type, MOX_MSG_TRANSIENT);
    EXPECT_EQ(log_.events[0].status, STATUS_DQA_SUSPECT);
    EXPECT_EQ(log_.events[0].channel, 1);
    EXPECT_EQ(log_.events.size(), 5u) << "the callback and every subscriber";
    log_ = DqaLog();
    Send("DQA.HB.TARN.*", Message({{"BEAT_INTERVAL", 5}, {"MISSED_BEATS", 3}}));
    if (active) {
      ASSERT_EQ(log_.events.size(), 5u);
      EXPECT_EQ(log_.events[0].status, STATUS_DQA_ACTIVE);
    } else {
      EXPECT_TRUE(log_.events.empty());
    }
    EXPECT_EQ(session_.Period(_MoxServiceTable::DQAListenTimerCB), 15000);
    // Zero missed beats turns the watchdog off, so no timer remains.
    Send("DQA.HB.TARN.*", Message({{"BEAT_INTERVAL", 5}, {"MISSED_BEATS", 0}}));
    EXPECT_EQ(session_.Period(_MoxServiceTable::DQAListenTimerCB), -1);
  }
}

TEST_F(DqaTest, AlertReachesTheMatchingNodesWithItsStatus) {
  Start(3, 0);
  // The star stands for one part of a subject, so SVC.*.X reaches SVC.A.X alone, and the callback
  // sees the subject with the star taken out. Without a STATUS field the status is
  // STATUS_DATA_SUSPECT. The route of 300 bytes is reported with a length of 255.
  Send("DQA.ALERT.TARN.*", Message({{"ZUBID", 0}}, "SVC.*.X", nullptr, std::string(300, 'r')));
  ASSERT_EQ(log_.For("cb").size(), 1u);
  EXPECT_EQ(log_.events[0].subject, "SVC..X");
  EXPECT_EQ(log_.events[0].status, STATUS_DATA_SUSPECT);
  EXPECT_EQ(log_.events[0].routeLength, 255);
  ASSERT_EQ(log_.events.size(), 2u);
  EXPECT_EQ(log_.events[1].who, "SVC.A.X");
  log_ = DqaLog();
  Send("DQA.ALERT.TARN.*", Message({{"STATUS", STATUS_TEMP_UNAVAIL}}));
  ASSERT_EQ(log_.events.size(), 1u) << "the alert subject names no service";
  EXPECT_EQ(log_.events[0].subject, "DQA.ALERT.TARN.*");
  EXPECT_EQ(log_.events[0].status, STATUS_TEMP_UNAVAIL);
}

TEST_F(DqaTest, SilentServerIsDownForItsPatternsUntilItsNextHeartbeat) {
  Start(3, 1);
  MoxMsg patterns;
  // The three dots leave three empty parts after SVC, and an empty part matches any text, so the
  // pattern covers subjects of exactly four parts.
  patterns.Append("SVC...", MOXMSG_BOOLEAN, 1);
  Send("_QUOR.DQA.ZUB.HB", Message({{"U", 42}}, nullptr, &patterns));
  EXPECT_TRUE(log_.events.empty());
  // The period is the heartbeat interval property, 0.1 s, in milliseconds.
  EXPECT_EQ(session_.Period(_MoxServiceTable::ZubHbTimerCB), 100);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session_.Fire(_MoxServiceTable::ZubHbTimerCB));
  EXPECT_TRUE(log_.events.empty());
  // The fourth expiry: the server is down, and with it every server is silent.
  ASSERT_TRUE(session_.Fire(_MoxServiceTable::ZubHbTimerCB));
  // The order is fixed: the callback and SVC.A.B.C learn that the server is down, then the
  // callback and all four subscribers get the suspicion. That makes 2 + 5 = 7 events.
  ASSERT_EQ(log_.For("cb").size(), 2u);
  EXPECT_EQ(log_.events[0].status, STATUS_VGM_DOWN);
  EXPECT_EQ(log_.events[0].zubId, 42u);
  EXPECT_EQ(log_.events[1].who, "SVC.A.B.C") << "only four-part subjects of SVC";
  EXPECT_EQ(log_.events[1].status, STATUS_VGM_DOWN);
  EXPECT_EQ(log_.events[2].who, "cb");
  EXPECT_EQ(log_.events[2].status, STATUS_DQA_SUSPECT);
  EXPECT_EQ(log_.events.size(), 7u) << "the suspicion reaches every subscriber";
  EXPECT_EQ(table_->impl->GetUpdateStatus("SVC.A.B.C"), STATUS_VGM_DOWN);
  EXPECT_EQ(table_->impl->GetUpdateStatus("SVC.A.X"), STATUS_OK);
  // With no server left to watch, the timer stays off until the next heartbeat.
  EXPECT_EQ(session_.Period(_MoxServiceTable::ZubHbTimerCB), -1);
  log_ = DqaLog();
  Send("_QUOR.DQA.ZUB.HB", Message({{"U", 42}}, nullptr, &patterns));
  // The heartbeat undoes both reports, the suspicion first and then the failure of server 42.
  // SVC.A.B.C hears of both, and the total is again 5 + 2 = 7.
  ASSERT_EQ(log_.For("cb").size(), 2u);
  EXPECT_EQ(log_.For("cb")[0].status, STATUS_DQA_ACTIVE);
  EXPECT_EQ(log_.For("cb")[1].status, STATUS_VGM_UP);
  EXPECT_EQ(log_.For("SVC.A.B.C").size(), 2u);
  EXPECT_EQ(table_->impl->GetUpdateStatus("SVC.A.B.C"), STATUS_OK);
  Send("_QUOR.DQA.ZUB.HB", Message({{"X", 1}}));  // no id: ignored
  EXPECT_EQ(log_.events.size(), 7u);
}

TEST_F(DqaTest, HeartbeatServersAreBoundedAndTheLeastRecentlyHeardMakesRoom) {
  Start(3, 1);
  // Lowered from the table's own limit so that a few servers are enough to reach it.
  table_->impl->dqaMaxZubSources = 3;
  auto ids = [&] {
    std::vector<uint32_t> out;
    for (ZubHbData* z = Sub1().dqaInfo->zubSources; z; z = z->next) out.push_back(z->id);
    return out;
  };
  testing::internal::CaptureStderr();
  // The second beat of server 1 refreshes its record but does not move it, so the list still reads
  // 3, 2, 1. How recently a server was heard is therefore not the same as its place in the list.
  for (uint32_t id : {1u, 2u, 3u, 1u}) Send("_QUOR.DQA.ZUB.HB", Message({{"U", id}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ids(), (std::vector<uint32_t>{3, 2, 1}));
  // Server 2 was heard least recently (1 has beaten again).
  testing::internal::CaptureStderr();
  Send("_QUOR.DQA.ZUB.HB", Message({{"U", 4}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QUOR3: Zub heartbeat servers at their limit of 3: server 2, heard least recently, "
            "is no longer followed\n");
  // Server 2 made room although server 1 stands last in the list, and the new record went to the
  // front.
  EXPECT_EQ(ids(), (std::vector<uint32_t>{4, 3, 1}));
  // A flood of made-up servers keeps at most three records.
  testing::internal::CaptureStderr();
  // The ids 100 to 3099 are 3000 new servers at a full limit. Each pushes out one other and prints
  // one line, and the last three remain.
  for (uint32_t id = 100; id < 3100; ++id) Send("_QUOR.DQA.ZUB.HB", Message({{"U", id}}));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3000);
  EXPECT_EQ(ids(), (std::vector<uint32_t>{3099, 3098, 3097}));
  EXPECT_EQ(Sub1().dqaInfo->zubSourceCount, 3u);
  // The watchdog still follows what is left.
  log_ = DqaLog();
  // As in the test above, the fourth expiry without a heartbeat is the one that reports a server
  // as down.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(session_.Fire(_MoxServiceTable::ZubHbTimerCB));
  size_t down = 0;
  // The comparison adds 1 for each match, which passes over the suspicion logged along with the
  // three servers.
  for (const Event& e : log_.For("cb")) down += e.status == STATUS_ZUB_DOWN;
  EXPECT_EQ(down, 3u);
}

struct ModeCase {
  int mode;
  // How many log entries one event should give, from the callback and from the four subscriptions.
  size_t callbacks, subscribers;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << "mode " << c.mode; }

TEST_F(DqaTest, CallbackModeAndAdvisories) {
  for (const ModeCase& c : {ModeCase{1, 1, 0}, ModeCase{2, 0, 4}, ModeCase{3, 1, 4}}) {
    SCOPED_TRACE(::testing::PrintToString(c));
    SetUp();
    log_ = DqaLog();
    transport_.Clear();
    Start(c.mode, 0);
    // The handler reads the advisory code from the value of the data pointer, and its last
    // argument is the transport handle concerned.
    _MoxServiceTable::AdvisoryHandler(nullptr, reinterpret_cast<void*>(intptr_t(29)), 1, &Sub1());
    EXPECT_EQ(log_.For("cb").size(), c.callbacks);
    EXPECT_EQ(log_.events.size() - log_.For("cb").size(), c.subscribers);
    log_ = DqaLog();
    _MoxServiceTable::AdvisoryHandler(nullptr, reinterpret_cast<void*>(intptr_t(84)), 1, &Sub1());
    _MoxServiceTable::AdvisoryHandler(nullptr, reinterpret_cast<void*>(intptr_t(7)), 1, &Sub1());
    EXPECT_TRUE(log_.events.empty()) << "no active support; an unknown code";
    // Events on the publisher transport reach only the callback.
    _MoxServiceTable::AdvisoryHandler(nullptr, reinterpret_cast<void*>(intptr_t(85)), 1,
                                      &table_->impl->handles[_MoxServiceTable::kPub]);
    // In mode 2 the callback is left out, so an event on the publisher transport is logged
    // nowhere.
    EXPECT_EQ(log_.events.size(), c.callbacks);
  }
}

// Ending a listen may find the daemon gone, and the bus transport then
// raises the disconnected advisory at once: a table being deleted takes no
// event from it.
TEST_F(DqaTest, AdvisoryRaisedWhileTheTableEndsItsListensIsIgnored) {
  Start(3, 1);
  log_ = DqaLog();
  // From here on each StopListenSubject calls back with this code, so the table gets the advisory
  // in the middle of its own destruction.
  transport_.alertOnStop = 29;
  table_.reset();
  EXPECT_TRUE(log_.events.empty());
}

// The transport outlives the table and raises the disconnected advisory
// when its own listens end after the table has gone: nothing reaches the
// table's freed handles.
TEST_F(DqaTest, AdvisoryRaisedByTheTransportAfterTheTableIsGoneReachesNothing) {
  Start(3, 1);
  log_ = DqaLog();
  table_.reset();
  // This transport keeps the callback after ForgetAlerts, which clears the closure alone. The call
  // below therefore relies on the table having taken back its closure, as the handler can tell
  // from a null that there is no handle.
  ASSERT_NE(transport_.alertCallback, nullptr);
  transport_.alertCallback(nullptr, reinterpret_cast<void*>(intptr_t(29)), 1, transport_.alertClosure);
  EXPECT_TRUE(log_.events.empty());
}

TEST_F(DqaTest, BytesThatDoNotUnpackAreDropped) {
  Start(3, 1);
  for (const char* subject : {"DQA.HB.TARN.*", "DQA.ALERT.TARN.*", "_QUOR.DQA.ZUB.HB"}) {
    Send(subject, "not a message");
    // Empty bytes reach the callback as a null pointer with size 0.
    Send(subject, "");
  }
  EXPECT_TRUE(log_.events.empty());
}

TEST_F(DqaTest, OwnHeartbeatsOnThePublisherTransport) {
  ScriptedTransport pub;
  ASSERT_EQ(table_->ActivatePublisher(&pub), 0);
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_DQA_HB_INTERVAL, 0.5, 0).code, 0);
  MoxMsg patterns;
  patterns.Append("SVC...", MOXMSG_BOOLEAN, 1);
  ASSERT_EQ(table_->StartDQAHeartbeat(9, &patterns, STATUS_TEMP_UNAVAIL).code, 0);
  // The first heartbeat is not sent inside the call; a timer with period 0 sends it at the next
  // loop cycle, and from then on the period is 0.5 s, or 500 ms.
  EXPECT_EQ(session_.Period(_MoxServiceTable::SendDQAHeartbeat), 0);
  ASSERT_TRUE(session_.Fire(_MoxServiceTable::SendDQAHeartbeat));
  ASSERT_EQ(pub.sent.size(), 1u);
  EXPECT_EQ(pub.sent[0].first, "_QUOR.DQA.ZUB.HB");
  EXPECT_EQ(session_.Period(_MoxServiceTable::SendDQAHeartbeat), 500);
  std::string bytes = pub.sent[0].second;
  MoxMsg m;
  ASSERT_EQ(m.UnPack(&bytes[0], uint32_t(bytes.size())).code, 0);
  uint16_t magic = 0;
  uint32_t id = 0;
  uint8_t status = 0;
  EXPECT_EQ(m.Get("M", magic).code, 0);
  EXPECT_EQ(magic, 0x5A89);
  EXPECT_EQ(m.Get("U", id).code, 0);
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(m.Get("S", status).code, 0);
  EXPECT_EQ(status, STATUS_TEMP_UNAVAIL);
  MoxField d;
  ASSERT_EQ(m.Get("D", d).code, 0);
  ASSERT_NE(d.Message(), nullptr);

  // While armed a change is sent at once; status 0 and no data drop S and D.
  ASSERT_EQ(table_->StartDQAHeartbeat(10, nullptr, STATUS_OK).code, 0);
  ASSERT_EQ(pub.sent.size(), 2u);
  bytes = pub.sent[1].second;
  // A fresh message object, so that no field of the first heartbeat can be found in it.
  MoxMsg n;
  ASSERT_EQ(n.UnPack(&bytes[0], uint32_t(bytes.size())).code, 0);
  EXPECT_NE(n.Get("S", status).code, 0);
  EXPECT_NE(n.Get("D", d).code, 0);
  table_->StopDQAHeartbeat();
  EXPECT_EQ(session_.Period(_MoxServiceTable::SendDQAHeartbeat), -1);

  // Activating subscribers restarts stopped heartbeats at the next loop cycle.
  ASSERT_EQ(table_->ActivateSubscriber(&transport_, nullptr), 0);
  EXPECT_EQ(session_.Period(_MoxServiceTable::SendDQAHeartbeat), 0);
  ASSERT_TRUE(session_.Fire(_MoxServiceTable::SendDQAHeartbeat));
  ASSERT_EQ(pub.sent.size(), 3u);
  // Stopping leaves the heartbeat message in place, so the restart sends the same bytes as before.
  EXPECT_EQ(pub.sent[2].second, pub.sent[1].second);
  EXPECT_EQ(session_.Period(_MoxServiceTable::SendDQAHeartbeat), 500);
  // The publisher transport is local to this test and ends before the fixture does, so the table
  // has to go first.
  table_.reset();
}

TEST_F(DqaTest, SubscriberActivationLeavesHeartbeatsAloneWithoutOrWhileRunning) {
  ScriptedTransport pub;
  ASSERT_EQ(table_->ActivatePublisher(&pub), 0);
  ASSERT_EQ(table_->ActivateSubscriber(&transport_, nullptr), 0);
  EXPECT_EQ(session_.Period(_MoxServiceTable::SendDQAHeartbeat), -1) << "no heartbeat message";

  ScriptedTransport sub;  // outlives the table below
  MoxServiceTable other(0, &session_);
  ASSERT_EQ(other.ActivatePublisher(&pub), 0);
  ASSERT_EQ(other.StartDQAHeartbeat(4, nullptr, STATUS_OK).code, 0);
  // The session is shared with table_, so the count is compared with its own earlier value and not
  // with a fixed number.
  const size_t armed = session_.timers.size();
  ASSERT_EQ(other.ActivateSubscriber(&sub, nullptr), 0);
  EXPECT_EQ(session_.timers.size(), armed) << "the armed heartbeat timer is not doubled";
}

}  // namespace
