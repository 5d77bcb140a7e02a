// The service list a recording connection keeps for its source-table file:
// every service seen in the service lists received, in the order first seen.
#ifndef QUOR3J_ADAPTER_RECORDEDSERVICES_H
#define QUOR3J_ADAPTER_RECORDEDSERVICES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "adapter/ServiceInfo.h"

namespace quor3jni {

// Merges one packed service list of `size` bytes (a message with one nested
// message per service, named by the service, holding the texts "TYPE",
// "INFRASTRUCTURE" and "STATE") into `services`. The list is first printed
// on `print` (nothing when null). A top-level field that is not a nested
// message is skipped; a text a service lacks keeps the value of the service
// before it in the same list (empty for the first). A new name is appended
// with `publisherId`; a known service changes only its state, and only when
// the stored state is not "Up" and differs. True when anything was appended
// or changed; false as well for bytes that are not a packed message or hold
// no field.
bool mergeServiceList(std::vector<ServiceInfo>& services, const unsigned char* data, size_t size,
                      uint32_t publisherId, FILE* print);

}  // namespace quor3jni

#endif
