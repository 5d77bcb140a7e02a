// Received data-quality payloads: the first byte picks the receiver (even:
// heartbeats, to a watcher of every application and host, one filtered on
// "FEED" at "ABC" and the monitor handler; odd: alerts, to a watcher and
// the classic interface's alert handler); the rest is the payload, handed
// over in a buffer of exactly its length. The callbacks read every text an
// accessor hands out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../fuzz_files.h"
#include "mox/classic_api/mox_dqa.h"
#include "mox/classic_api/mox_dqa_int.h"

namespace {

volatile size_t sink = 0;

void Read(DQAMsg* m) {
  size_t sum = 0;
  const char* texts[] = {DQAMsg_GetService(m), DQAMsg_GetHost(m), DQAMsg_GetHeartbeatMessage(m),
                         DQAMsg_GetAlertSubject(m)};
  for (const char* t : texts)
    if (t != nullptr) sum += strlen(t);
  sum += static_cast<size_t>(DQAMsg_GetHeartbeatInterval(m) + DQAMsg_GetAlertStatus(m));
  sink = sink + sum;
}

int NoTimer(void** id, int ms, MoxTimerCallback, void*) {
  *id = reinterpret_cast<void*>(1);
  sink = sink + static_cast<size_t>(ms);
  return 0;
}
int NoRemove(void*) { return 0; }
void Transients(const char* pattern, int status) {
  if (pattern != nullptr) sink = sink + strlen(pattern);
  sink = sink + static_cast<size_t>(status);
}

void AlertHandler(DQAMsg* m) {
  Read(m);
  dqa_alert_callback(m);
}
void TarnHandler(DQAMsg* m) {
  Read(m);
  receive_tarn_hb(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  static DQA_Subscription any, feed, tarn, alerts;
  if (!ready) {
    ready = true;
    fuzzkit::QuietMoxOutput();
    DqaOps ops = dqa_SetOps(nullptr);
    ops.addTimer = NoTimer;
    ops.removeTimer = NoRemove;
    ops.transients = Transients;
    dqa_SetOps(&ops);
    any.callback = Read;
    feed.callback = Read;
    strcpy(feed.host, "ABC");
    strcpy(feed.application, "FEED");
    tarn.callback = TarnHandler;
    strcpy(tarn.application, "TARN");
    alerts.callback = AlertHandler;
  }
  if (size == 0 || size > 4096) return 0;
  // Exactly the payload's bytes, so reading past them is caught.
  std::vector<unsigned char> payload(data + 1, data + size);
  Mox_msg m{};
  m.subject = "DQA.X";
  m.dataFormat = 1001;
  m.data = payload.empty() ? nullptr : payload.data();
  m.classNameOrLength = static_cast<intptr_t>(payload.size());
  if ((data[0] & 1) == 0) {
    for (DQA_Subscription* r : {&any, &feed, &tarn}) {
      m.closure = r;
      receive_hb_callback(nullptr, &m);
    }
  } else {
    m.closure = &alerts;
    receive_alert_callback(nullptr, &m);
  }
  dqa_ResetForTest();
  return 0;
}
