// Group records from the bus: arbitrary bytes applied as a first load and as
// an update (also of a subgroup under a parent), then the group is
// flattened, rendered and looked up.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ea/group.h"
#include "ea/group_int.h"

namespace {

int gCalls = 0;

Group_Err_enum Count(_Group_MonitorHandle_struct*, void*, _Group_MsgHandle_struct*, ...) {
  ++gCalls;
  return GROUP_OK;
}

_Group_Entry_struct* EntryOf(_Group_MonitorHandle_struct* m) { return m->handle->entry; }

_Group_MonitorHandle_struct* Open(_Group_Instance_struct* inst, const char* name, int res) {
  _Group_MonitorHandle_struct* m = nullptr;
  Group_Monitor(inst, &m, Count, nullptr, name, GROUP_PROP_RESOLUTION, intptr_t(res),
                _GROUP_PROP_RESTORE, intptr_t(1), GROUP_PROP_EOP);
  return m;
}

// a, b and the subgroup GROUP.SUB, as the first load.
std::vector<uint8_t> Base() {
  static const uint8_t r[] = {
      0, 0, 0, 0, 0, 0,   0,   0, 0,   0,  0,    0,    0,    0,    0,   0,   0,   0,   0,   0, 0, 0,
      0, 0, 0, 0, 0, 0,   0,   0, 0,   0,  0,    0,    0,    0,    0,   0,   0,   0,   0,   0, 0, 0,
      0, 0, 0, 0, 0, 0,   0,   0, 0,   0,  0,    0,    0,    0,    0,   0,   0,   0,   0,   0, 0, 0,
      0, 3, 0, 0, 0, 116, 0,   0, 0,   14, 0x1C, 0xC1, 0xC1, 0x1C, 0,   2,   0,   0,   1,   1, 0, 0,
      0, 0, 0, 0, 0, 2,   0,   2, 1,   1,  0,    0,    0,    0,    0,   0,   0,   10,  0,   4, 1, 2,
      0, 0, 0, 0, 0, 0,   'a', 0, 'b', 0,  'G',  'R',  'O',  'U',  'P', '.', 'S', 'U', 'B', 0};
  return std::vector<uint8_t>(r, r + sizeof r);
}

void Query(_Group_MonitorHandle_struct* m) {
  for (int res = 1; res <= 2; ++res) {
    char* text = nullptr;
    int32_t size = 0;
    if (Group_String(m, &text, &size, GROUP_PROP_RESOLUTION, intptr_t(res), GROUP_PROP_EOP) ==
        GROUP_OK)
      Group_Free(reinterpret_cast<void**>(&text), __FILE__, __LINE__, GROUP_PROP_EOP);
    const char* names[] = {"a", "x"};
    int types[] = {1, 1};
    int32_t count = 2;
    Group_Lookup(m, names, types, nullptr, &count, GROUP_PROP_RESOLUTION, intptr_t(res),
                 GROUP_PROP_EOP);
    char** all = nullptr;
    count = 0;
    if (Group_Enumerate(m, &all, nullptr, nullptr, &count, GROUP_PROP_RESOLUTION, intptr_t(res),
                        GROUP_PROP_EOP) == GROUP_OK)
      Group_Free(reinterpret_cast<void**>(&all), __FILE__, __LINE__, GROUP_PROP_EOP);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  _Group_Instance_struct* inst = nullptr;
  if (Group_Initialize(&inst, GROUP_PROP_PRIVATE, intptr_t(1), GROUP_PROP_EOP) != GROUP_OK)
    return 0;
  // The subgroup exists (valid and empty) before the records name it.
  _Group_MonitorHandle_struct* sub = Open(inst, "GROUP.SUB", 1);
  _Group_MonitorHandle_struct* m1 = Open(inst, "GROUP.F", 1);
  _Group_MonitorHandle_struct* m2 = Open(inst, "GROUP.F", 2);
  _Group_MonitorHandle_struct* fresh = Open(inst, "GROUP.FRESH", 2);
  if (sub != nullptr && m1 != nullptr && m2 != nullptr && fresh != nullptr) {
    const std::vector<uint8_t> base = Base();
    EntryOf(m1)->state = kGroupMissing;
    _Group_Incoming(EntryOf(m1), base.data(), uint32_t(base.size()), GROUP_OK);
    // The received bytes sit in a zero-filled buffer of whole 80-byte blocks.
    std::vector<uint8_t> record((size / 80 + 1) * 80, 0);
    if (size > 0) std::memcpy(record.data(), data, size);
    _Group_Incoming(EntryOf(m1), record.data(), uint32_t(size), GROUP_OK);
    Query(m1);
    Query(m2);
    EntryOf(fresh)->state = kGroupMissing;
    _Group_Incoming(EntryOf(fresh), record.data(), uint32_t(size), GROUP_OK);
    Query(fresh);
    // A second application of the same bytes as an update.
    _Group_Incoming(EntryOf(fresh), record.data(), uint32_t(size), GROUP_OK);
    Query(fresh);
    // The same bytes as an update of the subgroup that GROUP.F holds: the
    // flat table of GROUP.F follows what came and went.
    _Group_Incoming(EntryOf(sub), record.data(), uint32_t(size), GROUP_OK);
    Query(m2);
    _Group_Incoming(EntryOf(sub), record.data(), uint32_t(size), GROUP_OK);
    Query(m2);
  }
  _Group_Shutdown(&inst, GROUP_PROP_EOP);
  return 0;
}
