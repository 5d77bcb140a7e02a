// Records of the group database and the steps shared between its files
// (instance and monitors, record application, queries, bus transport).
#ifndef QUOR3J_EA_GROUP_INT_H
#define QUOR3J_EA_GROUP_INT_H

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "busclient/ryx.h"
#include "ea/group.h"
#include "ea/group_table_int.h"

class MoxQuor3SubHandle;

// Live marks.
enum : int32_t {
  kGroupInstanceMark = 740,
  kGroupEntryMark = 0x18764587,
  kGroupEntryDead = 0x182930FF,
  kGroupItemMark = 0x2435AFD0,
  kGroupFlatMark = 0x1178598B,
  kGroupHandleMark = 577,
  kGroupMonitorMark = 607,
  kGroupMonitorDead = 608,
  kGroupInfoMark = 0x78984CBD,
};

// Entry states.
enum : int32_t { kGroupWaiting = 1, kGroupValid = 2, kGroupMissing = 3 };

// Item marks.
enum : int32_t { kMarkNone = 0, kMarkRemove = 1, kMarkNew = 2, kMarkConfirmed = 3 };

// What a group's contents are worth to a revoke: none yet (no record since
// the entry was made), those of its last record, or those its last record
// left when a drop came (kept aside until the next record replaces them).
enum : int32_t { kGroupKnownNever = 0, kGroupKnownCurrent = 1, kGroupKnownKept = 2 };
// The worth of a group whose parts are worth a and b: nothing when either
// is unknown, kept contents when either is.
inline int32_t _Group_KnownJoin(int32_t a, int32_t b) {
  if (a == kGroupKnownNever || b == kGroupKnownNever) return kGroupKnownNever;
  return a == kGroupKnownKept || b == kGroupKnownKept ? kGroupKnownKept : kGroupKnownCurrent;
}

// A subgroup descriptor of a group's record that the group does not follow:
// its name was refused, its monitor could not be opened, or it would close a
// cycle (such a name is taken once a change elsewhere means it no longer
// would).
struct _Group_SkippedSub {
  std::string name;
  bool cycle;
};

// Deepest subgroup nesting that rendering and the cycle search follow.
constexpr int kGroupMaxNesting = 64;
// Longest text Group_String makes.
constexpr int64_t kGroupMaxString = 16 * 1024 * 1024;

struct _Group_DepthSettings {
  int32_t resolution;
  int32_t max_depth;
  int32_t item_depth;
  int32_t subgroups_required;
};

struct _Group_MemorySettings {
  int32_t check;
  int32_t print;
  int32_t user;
};

struct _Group_Handle_struct;
struct _Group_CallbackInfo_struct;
struct _Group_ItemEntry_struct;
struct _Group_FlatEntry_struct;

// What a reader builds over the names a group flattens to (an entitlement's
// index of a group scope): kept on the group's entry for the generation it
// was made from, shared by every reader of that group, and freed as soon as
// the group gets a new generation or no handle of the entry is left.
class _Group_NameIndex {
 public:
  virtual ~_Group_NameIndex() = default;
  uint64_t generation = 0;
};
using _Group_NameIndexes = std::vector<std::unique_ptr<_Group_NameIndex>>;

// The uplink items of a group (one per parent), oldest first until one goes
// (the last then takes its place): each is added and taken out at once,
// however many parents the group has.
class _Group_Uplinks {
 public:
  typedef std::vector<_Group_ItemEntry_struct*>::const_iterator const_iterator;
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  size_t size() const { return list_.size(); }
  _Group_ItemEntry_struct* operator[](size_t i) const { return list_[i]; }
  // Throws std::bad_alloc (and adds nothing) when memory runs out.
  void Add(_Group_ItemEntry_struct* up) {
    list_.push_back(up);
    try {
      at_.emplace(up, list_.size() - 1);
    } catch (...) {
      list_.pop_back();
      throw;
    }
  }
  void Remove(_Group_ItemEntry_struct* up) {
    const auto found = at_.find(up);
    if (found == at_.end()) return;
    const size_t i = found->second;
    at_.erase(found);
    if (i + 1 != list_.size()) {
      list_[i] = list_.back();
      at_[list_[i]] = i;
    }
    list_.pop_back();
  }

 private:
  std::vector<_Group_ItemEntry_struct*> list_;
  std::unordered_map<_Group_ItemEntry_struct*, size_t> at_;
};

struct _Group_Instance_struct {
  _Group_MemorySettings memory;
  _Group_PropString_struct strings;
  _Group_DepthSettings depth;
  _Group_Handle_struct* handles;
  int32_t handle_count;
  int32_t handle_changes;
  _Group_MonitorHandle_struct* monitors;
  int32_t monitor_count;
  int32_t monitor_changes;
  int32_t pending;
  Table_structGroup_Name_Group_EntryPtr* groups;
  int32_t initialized;
  int32_t is_private;
  ryx_Session ryx;
  // Working buffers of the bus transport.
  char* msg_buffer;
  int32_t msg_capacity;
  char* name_buffer;
  int32_t name_capacity;
  char* text_buffer;
  int32_t text_capacity;
  char* data_buffer;
  int32_t data_capacity;
  uint32_t host_id;
  uint32_t user_id;
  uint32_t process_id;
  int32_t cycle_debug;
  int32_t mox_debug;
  int32_t shutting_down;
  // Calls of the application running from inside the instance (callbacks,
  // a walk's function): the instance is not shut down under them.
  int32_t calls_running;
  // Subgroup descriptors skipped because they would close a cycle, over all
  // groups of the instance (0 spares every record the search for those
  // that no longer would).
  int32_t cycle_skips;
  // The last generation given to a group (see _Group_Entry_struct).
  uint64_t generations;
  int32_t mark;
};

struct _Group_Entry_struct {
  Table_structGroup_Item_Group_ItemEntryPtr* items;
  Table_structGroup_Flat_Group_FlatEntryPtr* flat;
  int32_t state;
  int32_t create;
  int32_t exclusive;
  int32_t own_update;
  uint32_t sequence;
  _Group_Instance_struct* instance;
  char* name;
  int32_t name_length;  // with the zero byte
  int32_t refs;
  int32_t item_buckets;
  int32_t flat_buckets;
  int32_t flattening;
  int32_t flat_valid;
  // What the last full flattening started from: the depth of the group's own
  // items and the number of its subgroups it descended into. With no
  // subgroup, an update brings the flat table up to date from its changes.
  int32_t flat_depth;
  int32_t flat_subgroups;
  // The levels of subgroups below the group's own items that its flat table
  // reaches through the longest path (0 with no subgroup). A flat table never
  // reaches more than kGroupMaxNesting levels, the same limit the walks up to
  // the groups above follow, so every group that can hold an item hears when
  // it goes.
  int32_t flat_height;
  // Set by an update that brought the flat table up to date, so that its
  // delivery does not flatten again.
  int32_t flat_current;
  // The subgroups the last full flattening walked (each once), with the
  // depth it gave their items: a change of one of them is brought into the
  // flat table from its changes (null while the table holds no subgroup's).
  std::unordered_map<_Group_Entry_struct*, int32_t>* flat_subs;
  // 0 while every item is settled (OLD, or an uplink, and not marked for
  // removal): an update then touches only the items its record names.
  int32_t unsettled;
  // Uplink items in the item table, at least (recounted by every walk that
  // looks for them; 0 spares an update those walks).
  int32_t uplinks;
  // The uplink items in the item table (null for none): the group's parents
  // are found without walking its items.
  _Group_Uplinks* ups;
  int32_t destroy;
  int32_t transient;  // destroy when the last handle closes
  int32_t destroy_pending;
  int32_t delivery_depth;
  _Group_MemorySettings memory;
  _Group_PropString_struct strings;
  _Group_DepthSettings depth;
  _Group_CallbackInfo_struct* callbacks;
  int32_t callback_count;
  int32_t callback_changes;
  // Bus transport: two subscriptions (or listens) and the not-found timer.
  MoxQuor3SubHandle* quor3[2];
  ryx_ListenId listen[2];
  ryx_Session listen_session[2];
  int32_t subscribed;
  void* timer;
  ryx_Session timer_session;
  // Identity of this entry in the records it would publish: an opaque token.
  uint32_t identity;
  // What revokes read (every other reader sees the item table only): the
  // worth of the contents (kGroupKnown...), the items a drop kept aside
  // (uplinks stay in the item table), the worth of the flattened group (the
  // group's and every subgroup's it flattened) and whether the last
  // flattening failed (cleared when the group or a subgroup changes).
  int32_t known;
  Table_structGroup_Item_Group_ItemEntryPtr* kept;
  int32_t flat_known;
  int32_t flat_failed;
  // The subgroup descriptors of the contents (current or kept) that the group
  // does not follow (null for none): a group that skipped one is not known
  // whole to a revoke.
  std::vector<_Group_SkippedSub>* skipped;
  // Set when a skipped descriptor could not be noted for lack of memory (the
  // group is then not known whole either, until a record loads it whole).
  int32_t skip_lost;
  // Renewed (from the instance's count) whenever what the group or a
  // subgroup it flattens holds may have changed: readers that index the
  // group's names know theirs is current while it stays the same.
  uint64_t generation;
  // The indexes readers made of the current generation (null for none).
  _Group_NameIndexes* indexes;
  int32_t mark;
};

// Frees the indexes readers made of a group's names.
void _Group_DropIndexes(_Group_Entry_struct* e);

// Gives a group a new generation: what was indexed of the old one goes.
inline void _Group_Renew(_Group_Entry_struct* e) {
  if (e != nullptr && e->instance != nullptr) e->generation = ++e->instance->generations;
  if (e != nullptr && e->indexes != nullptr) _Group_DropIndexes(e);
}

// The worth of a group's own contents to a revoke: none while it skipped a
// subgroup descriptor.
inline int32_t _Group_OwnKnown(const _Group_Entry_struct* e) {
  return e->skip_lost || (e->skipped != nullptr && !e->skipped->empty()) ? kGroupKnownNever
                                                                          : e->known;
}
// Forgets the subgroup descriptors a group skipped.
void _Group_Entry_ClearSkipped(_Group_Entry_struct* entry);

struct _Group_ItemEntry_struct {
  _Group_Entry_struct* group;
  char* name;
  int32_t refs;
  int32_t type;
  int32_t status;
  int32_t item_mark;
  _Group_MonitorHandle_struct* monitor;  // SUBGROUP: the monitor on the subgroup
  _Group_Entry_struct* parent;           // UPLINK: the parent group
  int32_t user;
  int32_t mark;
};

struct _Group_FlatEntry_struct {
  _Group_ItemEntry_struct* item;
  int32_t depth;
  int32_t mark;
  // How many terminals of that name the flattening met (the group's own and
  // each subgroup's it walked): the entry's item is the one nearest the group,
  // of the group whose name sorts first among those as near, whatever the
  // order of the walk.
  int32_t count;
};

struct _Group_Handle_struct {
  _Group_Entry_struct* entry;
  _Group_DepthSettings depth;
  _Group_PropString_struct strings;
  _Group_MemorySettings memory;
  int32_t closing;
  _Group_Handle_struct* next;
  _Group_Handle_struct* prev;
  int32_t mark;
};

struct _Group_MonitorHandle_struct {
  _Group_DepthSettings depth;
  _Group_PropString_struct strings;
  _Group_MemorySettings memory;
  _Group_Handle_struct* handle;
  _Group_CallbackInfo_struct* info;
  int32_t ended;
  int32_t destroy_pending;
  int32_t in_sync_callback;
  _Group_MonitorHandle_struct* next;
  _Group_MonitorHandle_struct* prev;
  _Group_Instance_struct* instance;
  int32_t mark;
};

struct _Group_CallbackInfo_struct {
  _Group_MonitorHandle_struct* monitor;
  Group_Callback callback;
  void* closure;
  Group_Callback forward;
  void* forward_closure;
  _Group_CallbackInfo_struct* next;
  _Group_CallbackInfo_struct* prev;
};

struct _Group_MsgHandle_struct {
  _Group_MonitorHandle_struct* monitor;
  const char* name;
  intptr_t reserved[2];
};

// The record of a group: 80 header bytes (big-endian words), then the
// bookkeeping of this process.
constexpr uint32_t kGroupRecordHeader = 80;
constexpr uint32_t kGroupDescriptorSize = 12;
constexpr uint32_t kGroupRecordMark = 0x1CC1C11Cu;

struct _Group_DatabaseInfo_struct {
  uint8_t header[kGroupRecordHeader];
  uint8_t* descriptors;
  int32_t count;
  uint8_t* record;
  int32_t mark;
};

// Host-order view of a received record whose bounds were checked.
struct _Group_RecordView {
  uint32_t reserved;
  uint32_t sequence;
  uint32_t host_id;
  uint32_t user_id;
  uint32_t process_id;
  uint32_t identity;
  uint32_t count;
  uint32_t names_offset;
  uint32_t names_length;
  const uint8_t* record;
  uint32_t size;
};

// A property list read into pairs before anything changes.
typedef std::vector<std::pair<int, intptr_t>> GroupProps;
// Reads the list; keys outside `accepted` (0-terminated) give
// GROUP_ERR_PROP_UNSUPPORTED (1 to 46) or GROUP_ERR_PROP_INVALID.
Group_Err_enum _Group_ReadProps(va_list ap, const int* accepted, GroupProps* out);

// The depth keys of a list (RESOLUTION, SUBGROUPS_REQUIRED, MAX_DEPTH,
// _GROUP_PROP_DEPTH_INFO) applied in list order to a set of settings.
void _Group_ApplyDepth(const GroupProps& props, _Group_DepthSettings* depth);

// Steps of the instance and monitor file.
char* _Group_StrDup(const char* text);
void _Group_PropString_Free(_Group_PropString_struct* strings);
Group_Err_enum _Group_PropString_Copy(_Group_PropString_struct* to,
                                      const _Group_PropString_struct* from);
Group_Err_enum _Group_Entry_Destructor(_Group_Entry_struct** slot);
void _Group_ItemEntry_Destructor(_Group_ItemEntry_struct* item);
void _Group_Entry_Contents_Destructor(_Group_Entry_struct* entry);
// A drop: the items go (those of a group whose contents were current are kept
// aside for revokes), the uplinks stay so that the parents keep following the
// group, and the listens, the not-found timer and the flat table end.
void _Group_Entry_Drop(_Group_Entry_struct* entry);
// Destroys the items a drop kept aside.
void _Group_Entry_DropKept(_Group_Entry_struct* entry);
// The entry a monitor's handle opened (null for a dead handle), and whether
// monitor, handle and entry are all live (every query checks, so in line).
inline _Group_Entry_struct* _Group_MonitorEntry(_Group_MonitorHandle_struct* m) {
  if (m == nullptr || m->handle == nullptr || m->handle->mark != kGroupHandleMark) return nullptr;
  return m->handle->entry;
}
inline bool _Group_MonitorLive(_Group_MonitorHandle_struct* m) {
  return m != nullptr && m->mark == kGroupMonitorMark && m->handle != nullptr &&
         m->handle->mark == kGroupHandleMark && m->handle->entry != nullptr &&
         m->handle->entry->mark == kGroupEntryMark;
}
void _Group_DropFlat(_Group_Entry_struct* entry);
// Notes an uplink item just added to a group's item table among the group's
// uplinks (_Group_ItemEntry_Destructor takes it out again). False when there
// is no memory for it.
bool _Group_NoteUplink(_Group_Entry_struct* entry, _Group_ItemEntry_struct* up);
// Marks the flat tables of every group that flattens this one (its parents,
// theirs, and so on) out of date, and renews their generations: they are
// flattened again before anything reads them. Called before a group's items
// are freed or changed.
void _Group_InvalidateAncestors(_Group_Entry_struct* entry);
// How many items have been freed in this process: a reader that holds item
// pointers across a call that may change groups looks them up again when
// the count moved.
uint64_t _Group_ItemsFreed();
// The work of group deliveries in this process, for tests that judge what
// one update costs: groups whose monitors were called (once per error they
// were told), flat tables built again, and groups reached above a group to
// mark out of date.
struct _Group_Work {
  uint64_t deliveries;
  uint64_t rebuilds;
  uint64_t ancestors;
};
_Group_Work _Group_WorkDone();
void _Group_CountWork(uint64_t _Group_Work::*counter);
// Frees the monitors that waited for a delivery to end.
void _Group_DestroyPending(_Group_Entry_struct* entry);
// Holds a monitor against being freed while a call hands it out (a walk):
// a cancel meanwhile ends it and leaves the freeing to the release. Returns
// what the release is given back.
int32_t _Group_MonitorHold(_Group_MonitorHandle_struct* m);
void _Group_MonitorRelease(_Group_MonitorHandle_struct* m, int32_t was);
// Destroys an instance (its monitors, handles, groups and buffers).
void _Group_Instance_Destroy(_Group_Instance_struct* instance);

// Record application, changes and delivery.
Group_Err_enum _Group_Incoming(_Group_Entry_struct* entry, const void* record, uint32_t size,
                               Group_Err_enum error);
Group_Err_enum _Group_InvokeCallbacks(_Group_Entry_struct** slot, int all, Group_Err_enum error);
Group_Err_enum _Group_ModifyCheck(_Group_Entry_struct* entry, const char* name, int type, int code,
                                  _Group_ItemEntry_struct** item);
// `made`, when given, receives the item an addition made (null otherwise).
Group_Err_enum _Group_ModifyDo(_Group_Entry_struct* entry, const char* name, int type, int code,
                               _Group_ItemEntry_struct* item, int32_t* user, int restore,
                               _Group_ItemEntry_struct** made = nullptr);
void _Group_Update(_Group_Entry_struct* entry, int action);
void _Group_PendingCallback(_Group_Entry_struct* entry, int action);
Group_Err_enum _Group_Flatten(_Group_Entry_struct* entry, int rebuild,
                              const _Group_DepthSettings* depth);
// What flattening makes of an item: a subgroup it descends into (bit 2 and a
// live monitor on the subgroup), or a terminal (bit 1, and no such subgroup).
inline bool _Group_FlatSubgroup(const _Group_ItemEntry_struct* item) {
  return (item->type & 2) != 0 && item->type != _GROUP_ITEMTYPE_UPLINK &&
         _Group_MonitorLive(item->monitor);
}
inline bool _Group_FlatTerminal(const _Group_ItemEntry_struct* item) {
  return (item->type & 1) != 0 && item->type != _GROUP_ITEMTYPE_UPLINK &&
         !_Group_FlatSubgroup(item);
}
Group_Err_enum _Group_MonitorUplink(_Group_MonitorHandle_struct* monitor, void* closure,
                                    _Group_MsgHandle_struct* message, ...);

// What a revoke reads of the group a monitor watches: kGroupKnownCurrent
// when the group and every subgroup it flattens hold their last record's
// contents (the ordinary queries then answer), kGroupKnownKept when some of
// them hold what a drop kept aside (_Group_RevokeTerminals then answers),
// kGroupKnownNever when one of them has had no record, the flattening fails
// or the monitor is not live.
int32_t _Group_RevokeState(_Group_MonitorHandle_struct* monitor);
// The generation of the group a live monitor watches, 0 for a monitor that
// is not live or has ended: what is read through the monitor is the same
// while it stays the same.
uint64_t _Group_Generation(_Group_MonitorHandle_struct* monitor);
// Calls visit with each terminal the group flattens to, reading the kept
// items of dropped groups, until visit answers true. Answers 1 when visit
// stopped the walk, 0 when it did not, -1 when a group on the way has had
// no record or the subgroups nest deeper than kGroupMaxNesting.
int _Group_RevokeTerminals(_Group_MonitorHandle_struct* monitor,
                           bool (*visit)(const char* name, void* closure), void* closure);
Group_Err_enum _Group_Outgoing(_Group_Entry_struct* entry);
// Checks the bounds of a received record and reads its header words.
Group_Err_enum _Group_Incoming_ryx(const void* record, uint32_t size, _Group_RecordView* view);
// Writes the record of an entry's items (bytes, big-endian); empty on failure.
std::vector<uint8_t> _Group_WriteRecord(_Group_Entry_struct* entry);
// Gives the expiry of a pending not-found time-out at once.
void _Group_Expire(_Group_Entry_struct** slot, int already_gone);
// Calls one monitor's callback with up to three property pairs.
Group_Err_enum _Group_Call(Group_Callback callback, _Group_MonitorHandle_struct* monitor,
                           void* closure, _Group_MsgHandle_struct* message, int sync, int myUpdate,
                           Group_Err_enum error);

#endif  // QUOR3J_EA_GROUP_INT_H
