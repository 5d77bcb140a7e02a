// The dictionary request and its replies.
#include "mox/legacy/legacy_dictionary_int.h"

#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "msg/MoxMsg.h"
#include "mox/session/MoxEvm.h"

namespace {

// The pending flag lives here rather than on the caller's stack, so a reply
// or time-out that comes after the exchange finds it cleared.
void* pending = nullptr;

void ReplySink(void* data, unsigned length, void* flag) { RpcDictCb(data, length, flag); }

}  // namespace

// Takes the replies of one exchange. A message with FIDS only loads the dictionary and leaves the
// loop running; one with RIDS creates the classes and ends the exchange. Unpacking failures are
// ignored, so the exchange goes on waiting.
int RpcDictCb(void* data, unsigned length, void* flag) {
  void** pendingFlag = static_cast<void**>(flag);
  if (!pendingFlag || !*pendingFlag || !data || length == 0) return 0;
  MoxMsg msg(nullptr, 0, MOXMSG_GROWABLE);
  if (msg.UnPack(static_cast<char*>(data), length).code != 0) return 0;
  if (msg.Find("FIDS")) {
    MoxMsg::UnPackDataDictionary(&msg);
  } else if (msg.Find("RIDS")) {
    formclass_create_classes_from_ZUB(&msg);
    void* timer = *pendingFlag;
    *pendingFlag = nullptr;
    // The flag is cleared before this, so a second reply or a late time-out finds null and does
    // not leave some other event loop.
    evm_RemoveTimer(timer);
    evm_ExitLoop();
  }
  return 0;
}

// The timer has fired, so it is not removed here; clearing the flag marks the exchange as over.
void RpcTimerCb(void* flag, _MoxEventId* timer) {
  (void)timer;
  void** pendingFlag = static_cast<void**>(flag);
  if (pendingFlag && *pendingFlag) {
    *pendingFlag = nullptr;
    evm_ExitLoop();
  }
}

int Mox_RpcDictionary(int timeoutMs) {
  kform::NrtiStart();
  if (!sub_side) return 17;
  quor_open_reply_channel();  // the engine's own, as for requests; its failure is printed
  char replyBuf[128];
  ChannelValue* reply = reinterpret_cast<ChannelValue*>(replyBuf);
  const uint32_t token = static_cast<uint32_t>(chan_ServiceToken(const_cast<char*>("quor")) & 0xFF);
  quor_chan_from_address(reply, 0x12000000u | (token << 16) | 0xFFFFu);
  ChannelValue* handle = nullptr;
  if (sub_side->Subscribe(reply, ReplySink, &pending, &handle) != 0 || !handle) {
    MoxOutput.Err("Unable to subscribe PTP for dictionary RPC\n");
    return 17;
  }
  MoxMsg request(nullptr, 0, MOXMSG_GROWABLE);
  request.Append("HOST", quorHost);
  request.Append("USER", quorUser);
  request.Append("APP", quorAppName);
  request.Append("PID", static_cast<uint32_t>(quorPid));
  const unsigned replySize = cv_Size(handle);
  // The subscribed channel value itself travels in the request, telling the answering side where
  // to send its replies.
  request.Append("REPLY", MOXMSG_OPAQUE, replySize, handle);
  char chanBuf[128];
  ChannelValue* chan = reinterpret_cast<ChannelValue*>(chanBuf);
  char* packed = request.Packed();
  if (subsc_chan_from_subj(chan, "_ZUB.REPLY.QUOR.DICTIONARY", '.', 0x14) != 0 || !packed ||
      sub_side->Publish(chan, packed, request.PackSize(), nullptr) != 0) {
    MoxOutput.Err("Unable to publish PTP for dictionary RPC\n");
    sub_side->Unsubscribe(handle);
    return 17;
  }
  void* timer = nullptr;
  // The loop runs only when a timer exists to end it. pending is set after that, so until then
  // RpcDictCb ignores whatever arrives.
  if (evm_AddTimer(&timer, timeoutMs, RpcTimerCb, &pending) == EVM_OK && timer) {
    pending = timer;
    evm_MainLoop();
  }
  // Cleared for the case where no timer was made or the loop ended for another reason, before the
  // reply subscription goes.
  pending = nullptr;
  sub_side->Unsubscribe(handle);
  return 0;
}
