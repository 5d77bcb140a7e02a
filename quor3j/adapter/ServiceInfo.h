// One service of a service list, as the source-table file holds it.
#ifndef QUOR3J_ADAPTER_SERVICEINFO_H
#define QUOR3J_ADAPTER_SERVICEINFO_H

#include <cstdint>
#include <string>

namespace quor3jni {

struct ServiceInfo {
  std::string name;
  std::string type;
  std::string infrastructure;
  std::string state;
  uint32_t publisherId = 0;
};

}  // namespace quor3jni

#endif
