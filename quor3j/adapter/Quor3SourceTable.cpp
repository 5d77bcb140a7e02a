/*
 * Keeps, per publisher, which services are up or down, and uses that to decide what Java is told.
 * A service list replaces its publisher's entry in _feedStatus, and a service listed as down is
 * shown to Java as up while another publisher still has it up. Status events change the same
 * entries between lists: a feed event goes by service name across the publishers, a publisher
 * event by publisher id. Service names are compared without regard to case.
 */
#include "adapter/Quor3SourceTable.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter/Quor3LiveConnection.h"
#include "adapter/ServiceListFields_int.h"
#include "mox/quor3/MoxQuor3.h"
#include "msg/MoxMsg.h"
#include "support/FileHelpers.h"
#include "util/Logger.h"

namespace quor3jni {

using util::Logger;

namespace {

typedef Quor3Connection::FeedStatus FeedStatus;

// Only a string STATE equal to "Down" in any case counts as down. A missing STATE, or one of
// another type, leaves the service up.
bool listedDown(MoxMsg* service) {
  MoxField state;
  if (service->Get("STATE", state).code != 0 || state.Type() != MOXMSG_STRING) return false;
  return strcasecmp(serviceFieldText(state).c_str(), "Down") == 0;
}

// A service listed twice keeps one entry, with the later state. The name is thus unique within a
// publisher's list, which processFeedStatus relies on when it stops at the first match.
void listService(std::deque<FeedStatus>& listed, const std::string& service, Quor3Connection::INTERNAL_STATE state) {
  for (FeedStatus& entry : listed) {
    if (strcasecmp(entry.serviceName.c_str(), service.c_str()) == 0) {
      entry.state = state;
      return;
    }
  }
  listed.push_back(FeedStatus{service, state});
}

// The publisher's list becomes exactly `listed`: a service it no longer
// lists is no longer up (or down) for it.
void replaceList(FeedStatusMap& feedStatus, uint32_t publisherId, std::deque<FeedStatus>&& listed) {
  auto found = feedStatus.find(publisherId);
  if (found != feedStatus.end()) {
    // The swap keeps the deque already in the map and leaves the old entries in `listed`. An empty
    // list empties a known publisher's deque, but creates no entry for an unknown one.
    found->second->swap(listed);
  } else if (!listed.empty()) {
    feedStatus[publisherId] = new std::deque<FeedStatus>(std::move(listed));
  }
}

// In the copy, the service's nested "STATE" becomes "UP".
bool markUp(MoxMsg& copy, const std::string& service, MoxMsg* listed) {
  // Works on a copy of the nested message, because `listed` belongs to the table the caller is
  // still iterating over.
  MoxMsg nested;
  if (nested.Copy(listed).code != 0) return false;
  if (nested.Update("STATE", "UP").code != 0) return false;
  return copy.Update(service.c_str(), &nested).code == 0;
}

}  // namespace

// True when no publisher other than publisherId has the service up, which includes the case where
// no other lists it. If 1 and 2 list RATES and only 2 has it up, the answer is false for 1 and
// true for 2.
bool isAllPartitionedServiceDown(const FeedStatusMap& feedStatus, uint32_t publisherId, const char* service) {
  for (const auto& publisher : feedStatus) {
    if (publisher.first == publisherId) continue;
    for (const FeedStatus& entry : *publisher.second)
      if (entry.state == Quor3Connection::up && strcasecmp(entry.serviceName.c_str(), service) == 0) return false;
  }
  return true;
}

// Returns true only when `out` holds a rewritten list; on false `out` is untouched and the caller
// sends the original bytes. The tracked states may have been updated in either case.
bool rewriteSourceTable(FeedStatusMap& feedStatus, uint32_t publisherId, const unsigned char* data, int size,
                        ulv::common::Buffer& out) {
  if (data == nullptr || size <= 0) {
    // No data: the publisher lists nothing now.
    replaceList(feedStatus, publisherId, std::deque<FeedStatus>());
    return false;
  }
  std::vector<unsigned char> bytes;
  MoxMsg table;
  // A list that does not unpack leaves the publisher's last one.
  if (!unpackServiceList(data, static_cast<size_t>(size), bytes, table)) return false;
  MoxMsg copy;
  const bool copied = copy.Copy(&table).code == 0;
  bool sendCopy = false;
  std::deque<FeedStatus> nowListed;
  MoxField field;
  for (MoxErr e = field.First(&table); e.code == 0; e = field.Next()) {
    MoxMsg* listed = field.Type() == MOXMSG_MESSAGE ? field.Message() : nullptr;
    if (listed == nullptr) continue;
    const std::string service = serviceFieldName(field);
    const Quor3Connection::INTERNAL_STATE state = listedDown(listed) ? Quor3Connection::down : Quor3Connection::up;
    // The state is stored as listed, down included, even when Java will be told "UP"; otherwise
    // later checks for other publishers would count this one as up.
    listService(nowListed, service, state);
    if (state == Quor3Connection::down && !isAllPartitionedServiceDown(feedStatus, publisherId, service.c_str()))
      sendCopy = copied && markUp(copy, service, listed);
  }
  replaceList(feedStatus, publisherId, std::move(nowListed));
  if (!sendCopy) return false;
  // The buffer takes int32_t sizes, so a larger packed size is refused. The new states are already
  // stored by now; only the rewriting is given up.
  const uint32_t packedSize = copy.PackSize(nullptr);
  if (packedSize == 0 || packedSize > INT32_MAX) return false;
  std::vector<unsigned char> packed(packedSize);
  if (copy.Pack(nullptr, packed.data()).code != 0) return false;
  out.setFrom(packed.data(), static_cast<int32_t>(packedSize), static_cast<int32_t>(packedSize));
  return true;
}

// ---- the live connection's share

void Quor3LiveConnection::processSourceTable(int publisherId, const unsigned char* data, int size) {
  log(Logger::information, "ServiceCallback, size = " + std::to_string(size));
  auto* table = createConnectionMessage<SourceTableMessage>();
  table->publisherId = publisherId;
  if (!rewriteSourceTable(_feedStatus, static_cast<uint32_t>(publisherId), data, size, table->data)) {
    // Null data or a negative size becomes length 0, so Java still gets a message for the
    // publisher.
    const int32_t length = data == nullptr || size < 0 ? 0 : size;
    table->data.setFrom(data, length, length);
  }
  queueResponse(table);
}

bool Quor3LiveConnection::isAllParitionedServiceDown(uint32_t publisherId, const char* service) {
  return isAllPartitionedServiceDown(_feedStatus, publisherId, service);
}

void Quor3LiveConnection::processDQACallback(MoxQuor3SubUpdate* update) {
  switch (update->MsgStatus()) {
    case STATUS_ZUB_DOWN:
    case STATUS_VGM_DOWN:
      // A publisher id of 0 names no publisher here, so such an event is dropped.
      if (update->ZubId() != 0) processZubStatus(update->ZubId(), down);
      break;
    case STATUS_ZUB_UP:
    case STATUS_VGM_UP:
      if (update->ZubId() != 0) processZubStatus(update->ZubId(), up);
      break;
    case STATUS_FEED_DOWN:
    case STATUS_FEED_UP: {
      const char* subject = update->Subject();
      if (subject == nullptr) break;
      // The service is the first part of the subject's first 64 characters.
      char area[65];
      std::strncpy(area, subject, 64);
      // strncpy writes no terminator when the subject has 64 characters or more.
      area[64] = '\0';
      char* rest = nullptr;
      const char* service = ulv::support::ULV_STRTOK(area, ".", rest);
      if (service == nullptr) break;
      processFeedStatus(service, update->MsgStatus() == STATUS_FEED_UP ? up : down);
      break;
    }
    default:
      break;
  }
}

void Quor3LiveConnection::processFeedStatus(const char* service, INTERNAL_STATE state) {
  for (auto& publisher : _feedStatus) {
    for (FeedStatus& entry : *publisher.second) {
      // An entry already in the new state is passed over, so a repeated status event triggers
      // nothing.
      if (entry.state == state || strcasecmp(entry.serviceName.c_str(), service) != 0) continue;
      entry.state = state;
      if (state == up)
        processServiceUp(service);
      else
        processServiceDown(service);
      break;
    }
  }
}

// Going down marks the publisher's services down at once, but reports only those no other
// publisher has up. If 7 has RATES and NEWS up and 8 has NEWS up, losing 7 marks both down for 7
// and calls processServiceDown for RATES alone. Coming up changes no entry; it only asks for a new
// list when some service is not up.
void Quor3LiveConnection::processZubStatus(uint32_t publisherId, INTERNAL_STATE state) {
  auto found = _feedStatus.find(publisherId);
  if (found == _feedStatus.end()) return;
  bool ask = false;
  for (FeedStatus& entry : *found->second) {
    if (entry.state == state) continue;
    if (state == down) {
      entry.state = down;
      if (isAllParitionedServiceDown(publisherId, entry.serviceName.c_str())) processServiceDown(entry.serviceName);
    } else {
      ask = true;
    }
  }
  // Once for the publisher: the next service list brings the states.
  if (ask) retryServiceList();
}

}  // namespace quor3jni
