// The callback interfaces: the base answers, the subscriber's own answers
// and the temporary handle of the subscribe callout.
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/session/MoxSubject.h"

using moxquor3::Result;

// --- MoxQuor3SubHandle: a handle that knows nothing
const char* MoxQuor3SubHandle::Subject() { return nullptr; }
char MoxQuor3SubHandle::IsWildcardSubject() { return 0; }
// A value outside the 0, 1 and 2 that a real subscriber answers, so it cannot be taken for a
// subscription type.
uint8_t MoxQuor3SubHandle::SubscriptionType() { return 10; }
_ticker_msg_t MoxQuor3SubHandle::MsgType() { return MOX_MSG_DROP; }
// Built from MsgType so that the text cannot disagree with the number; MsgStatusStr does the same
// with MsgStatus.
const char* MoxQuor3SubHandle::MsgTypeStr() { return Mox_MsgTypeString(MsgType()); }
_status_code MoxQuor3SubHandle::MsgStatus() { return STATUS_BAD_ACCESS; }
const char* MoxQuor3SubHandle::MsgStatusStr() { return Mox_RecStatusString(MsgStatus()); }
MoxErr MoxQuor3SubHandle::CacheData(MoxMsg*) { return Result(moxquor3::kBadArg); }
void* MoxQuor3SubHandle::ClosureData() { return nullptr; }
const char* MoxQuor3SubHandle::UserName() { return nullptr; }
const char* MoxQuor3SubHandle::HostName() { return nullptr; }
void MoxQuor3SubHandle::SetClosureData(void*) {}
void MoxQuor3SubHandle::ApplyMessage(MoxMsg*) {}
MoxErr MoxQuor3SubHandle::SetCachedImage(MoxMsg*) { return Result(moxquor3::kCacheFailed); }
MoxQuor3SubHandle::~MoxQuor3SubHandle() = default;

// --- MoxQuor3SubUpdate: an update that carries nothing
const char* MoxQuor3SubUpdate::Subject() { return "<unknown>"; }
_ticker_msg_t MoxQuor3SubUpdate::MsgType() { return MOX_MSG_DROP; }
const char* MoxQuor3SubUpdate::MsgTypeStr() { return Mox_MsgTypeString(MsgType()); }
_status_code MoxQuor3SubUpdate::MsgStatus() { return STATUS_BAD_ACCESS; }
const char* MoxQuor3SubUpdate::MsgStatusStr() { return Mox_RecStatusString(MsgStatus()); }
char MoxQuor3SubUpdate::IsCacheable() { return 1; }
uint8_t MoxQuor3SubUpdate::IndicatorFlag() { return 0; }
void* MoxQuor3SubUpdate::UpdateData() { return nullptr; }
// The size argument is not written, so the caller must look at the error before using it. The same
// goes for DeltaProcessedData.
MoxErr MoxQuor3SubUpdate::ViewData(MoxQuor3View*, char*, uint32_t&, char) {
  return Result(moxquor3::kBadArg);
}
MoxErr MoxQuor3SubUpdate::DeltaProcessedData(char*, uint32_t&) {
  return Result(moxquor3::kBadArg);
}
uint32_t MoxQuor3SubUpdate::DataSize() { return 0; }
uint32_t MoxQuor3SubUpdate::DataType() { return 0; }
const char* MoxQuor3SubUpdate::DataStatusStr() { return ""; }
// Null patterns and a ZubId of 0 both mean that no server is named; DQASink then selects nodes by
// subject.
void* MoxQuor3SubUpdate::EntitlementData() { return nullptr; }
uint32_t MoxQuor3SubUpdate::EntitlementDataSize() { return 0; }
uint32_t MoxQuor3SubUpdate::ZubId() { return 0; }
_ticker_msg_t MoxQuor3SubUpdate::GroupMsgType() { return MOX_MSG_UNKNOWN; }
const char* MoxQuor3SubUpdate::GroupMsgTypeStr() { return Mox_MsgTypeString(GroupMsgType()); }
uint16_t MoxQuor3SubUpdate::NewGroupId() { return 0; }
uint16_t MoxQuor3SubUpdate::OldGroupId() { return 0; }
void* MoxQuor3SubUpdate::WireData() { return nullptr; }
uint32_t MoxQuor3SubUpdate::WireDataSize() { return 0; }
char MoxQuor3SubUpdate::MatchesDQAAlert(const char*, uint32_t) { return 0; }
uint8_t MoxQuor3SubUpdate::getMsgRouteListLength() { return 0; }
void* MoxQuor3SubUpdate::getMsgRouteList() { return nullptr; }
uint8_t MoxQuor3SubUpdate::GetDictChannel() { return 0; }
uint8_t MoxQuor3SubUpdate::GetDQAChannel() { return 0; }
MoxQuor3SubUpdate::~MoxQuor3SubUpdate() = default;

// Views match by identity: two separate views of equal content do not match here.
char MoxQuor3View::MatchingView(MoxQuor3View* other) { return other == this ? 1 : 0; }
MoxQuor3View::~MoxQuor3View() = default;

// Bit 1 of cacheFlags rules caching out whatever the type. Otherwise everything may be cached
// except the two pass-through types.
char _MoxQuor3SubUpdate::IsCacheable() {
  if (cacheFlags & 1) return 0;
  return msgType == MOX_MSG_INITIAL_PASS_THRU || msgType == MOX_MSG_UPDATE_PASS_THRU ? 0 : 1;
}

char SBECalloutNode::IsWildcardSubject() {
  return subject_ && MoxSubject::IsWildcardSubject(subject_) ? 1 : 0;
}

// --- MoxSubscNode: a subscriber answers from its node
const char* MoxSubscNode::Subject() {
  // A subscriber loses its node when DeliverToNode removes it after a refusal, and the handle may
  // still be asked afterwards. The methods here therefore test the node and fall back to fixed
  // answers.
  if (node == nullptr) return "";
  return node->Subject();
}

char MoxSubscNode::IsWildcardSubject() {
  return node && node->Has(MoxSubjectNode::kIsWildcard) ? 1 : 0;
}

// The low bit wins over the others: request bits 3 give 1. Bits 2 give 0 while the subscriber is
// active and 2 when it is not, and bits 0 give 2 as well.
uint8_t MoxSubscNode::SubscriptionType() {
  const uint16_t bits = RequestType();
  if (bits & 1) return 1;
  if ((bits & 2) && Has(kActive)) return 0;
  return 2;
}

_ticker_msg_t MoxSubscNode::MsgType() {
  // The type is kept on the node, not on the subscriber. It describes the event being delivered
  // during a callback, and between callbacks the last one the node was given.
  return node ? static_cast<_ticker_msg_t>(node->msgType) : MOX_MSG_DROP;
}
const char* MoxSubscNode::MsgTypeStr() { return Mox_MsgTypeString(MsgType()); }
_status_code MoxSubscNode::MsgStatus() {
  return node ? static_cast<_status_code>(node->recStatus) : STATUS_BAD_ACCESS;
}
const char* MoxSubscNode::MsgStatusStr() { return Mox_RecStatusString(MsgStatus()); }

const char* MoxSubscNode::UserName() {
  // A missing record or name gives an empty text, where the base handle gives null.
  return entitleData && entitleData->name ? entitleData->name : "";
}
const char* MoxSubscNode::HostName() {
  return entitleData && entitleData->host ? entitleData->host : "";
}

// Pairs a down status with the up status that ends it, for a server heard again after it was
// reported down. A status without a pair of its own, including one that is not a down status,
// gives STATUS_FEED_UP.
uint8_t GetUpStatus(uint8_t status) {
  switch (status) {
    case STATUS_ZUB_DOWN: return STATUS_ZUB_UP;
    case STATUS_QRM_DOWN: return STATUS_QRM_UP;
    case STATUS_VGM_DOWN: return STATUS_VGM_UP;
    case STATUS_HL_ROUTER_DOWN: return STATUS_HL_ROUTER_UP;
    default: return STATUS_FEED_UP;
  }
}
