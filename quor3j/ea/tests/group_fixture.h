// Group database tests against ryxd: the database's bus session on a
// MoxSession, a publishing session of the test's own, group records built
// byte by byte, and a monitor callback that records its calls.
#ifndef QUOR3J_EA_TESTS_GROUP_FIXTURE_H
#define QUOR3J_EA_TESTS_GROUP_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ea/ea_ryx_int.h"
#include "ea/group.h"
#include "ea/group_int.h"
#include "mox/session/MoxSession.h"
#include "processes.h"

namespace grouptest {

struct Desc {
  std::string name;
  int status;  // Group_ItemStatus_enum
  int type;    // Group_ItemType_enum
};

struct Header {
  uint32_t sequence = 0;
  uint32_t host = 0;
  uint32_t user = 0;
  uint32_t pid = 0;
  uint32_t identity = 0;
};

// A group record: header, descriptors, names one after the other.
std::string Record(const std::vector<Desc>& items, const Header& h = Header());
// A terminal, a subgroup, each ADDED (first loads take ADDED and OLD).
Desc T(const std::string& name, int status = GROUP_ITEMSTATUS_ADDED);
Desc S(const std::string& name, int status = GROUP_ITEMSTATUS_ADDED);

// The bus message of a record: MSG_TYPE, REC_STATUS, GROUP_DATA and two more
// fields; a drop: MSG_TYPE 4 and REC_STATUS (4 fields at most).
std::string RecordMessage(const std::string& record, int msgType = 1, int recStatus = 0);
std::string DropMessage(int recStatus = 9);
std::string NotFoundMessage();
// The same fields as quor3d control words.
std::string RecordFieldsWords(const std::string& record, int seq);

std::string Hex(const std::string& bytes);

// What a monitor callback was called with.
struct Call {
  bool message = false;
  int error = 0;
  int sync = 0;
  int mine = 0;
};

struct Recorder {
  std::vector<Call> calls;
  // The answer of the next calls (default 0).
  Group_Err_enum answer = GROUP_OK;
  std::function<void(_Group_MonitorHandle_struct*)> during;
};

Group_Err_enum RecordCall(_Group_MonitorHandle_struct* m, void* closure,
                          _Group_MsgHandle_struct* msg, ...);

class GroupBus : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Runs the database's loop until pred holds or ms pass.
  bool RunUntil(const std::function<bool()>& pred, int ms = 10000);
  void Pump(int ms);
  // Waits until the daemon has every listen of the database's session.
  bool Settle();
  // Sends bytes on a subject from the test's publisher and waits until the
  // daemon has passed them on.
  void Publish(const std::string& subject, const std::string& bytes);
  // A monitor with the recorder as callback; extra pairs before EOP.
  _Group_MonitorHandle_struct* Monitor(const std::string& name, Recorder* r, int resolution = 1,
                                       int create = -1);
  _Group_Entry_struct* Entry(const std::string& name);
  // The rendering of a monitored group, or "error N".
  std::string Render(_Group_MonitorHandle_struct* m, int resolution);
  // Not-found time-out of the groups opened from now on.
  void SetTimeout(int ms);
  // A recorder that outlives the instance (its monitors get a last call).
  Recorder& Rec() {
    recorders_.emplace_back();
    return recorders_.back();
  }

  std::deque<Recorder> recorders_;
  quor3d_test::Daemon daemon_;
  std::unique_ptr<quor3d_test::Client> pub_;
  MoxSession session_;
  _MoxEventId* tick_ = nullptr;
  ryx_Session bus_ = nullptr;
  _Group_Instance_struct* inst_ = nullptr;

 private:
  std::string inbox_;
  int settles_ = 0;
  static void Tick(void* self, _MoxEventId*);
};

}  // namespace grouptest

#endif  // QUOR3J_EA_TESTS_GROUP_FIXTURE_H
