/*
 * Unpacks a received service list and walks its top-level fields once, folding each nested message
 * into the caller's vector by exact name, so a name repeated within one list meets its own earlier
 * entry.
 */
#include "adapter/RecordedServices.h"

#include <string>

#include "adapter/ServiceListFields_int.h"
#include "msg/MoxMsg.h"

namespace quor3jni {

namespace {

// The text of a STRING field of the message; false (text unchanged) when
// there is no such field or it holds something else.
bool readText(MoxMsg* message, const char* name, std::string& text) {
  MoxField field;
  if (message->Get(name, field).code != 0 || field.Type() != MOXMSG_STRING) return false;
  text = serviceFieldText(field);
  return true;
}

}  // namespace

bool mergeServiceList(std::vector<ServiceInfo>& services, const unsigned char* data, size_t size,
                      uint32_t publisherId, FILE* print) {
  std::vector<unsigned char> bytes;
  MoxMsg list;
  if (!unpackServiceList(data, size, bytes, list)) return false;
  list.Print(print, 0, "%s=", 0, nullptr, nullptr);
  MoxField service;
  if (service.First(&list).code != 0) return false;

  bool changed = false;
  // Declared outside the loop because readText leaves its text alone on a miss, which is how a
  // value carries over to the next service.
  std::string type, infrastructure, state;
  do {
    MoxMsg* nested = service.Message();
    // In a do-while, continue still evaluates the condition, so Next() moves past this field.
    if (nested == nullptr) continue;
    readText(nested, "TYPE", type);
    readText(nested, "INFRASTRUCTURE", infrastructure);
    readText(nested, "STATE", state);
    const std::string name = serviceFieldName(service);
    ServiceInfo* known = nullptr;
    for (ServiceInfo& s : services)
      if (s.name == name) {
        known = &s;
        break;
      }
    if (known == nullptr) {
      services.push_back(ServiceInfo{name, type, infrastructure, state, publisherId});
      changed = true;
    } else if (known->state != "Up" && known->state != state) {
      // "Up" sticks: stored "Down" then received "Up" stores "Up" and reports a change; a later
      // "Down" does neither.
      known->state = state;
      changed = true;
    }
  } while (service.Next().code == 0);
  return changed;
}

}  // namespace quor3jni
