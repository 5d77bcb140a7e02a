// Process-wide state of the record transport (the bus sessions and the Quor3
// service tables through which entitlement and group records arrive) and the
// bus side of the group database.
#ifndef QUOR3J_EA_EA_RYX_INT_H
#define QUOR3J_EA_EA_RYX_INT_H

#include <cstdint>

#include "busclient/ryx.h"
#include "ea/group_int.h"

class MoxDummyEx;
class MoxMsg;
class MoxQuor3SubHandle;
class MoxQuor3SubUpdate;

// The event-driven session, the second session, group records listened to on
// the second session and not yet answered, the two Quor3 service tables and
// the mode switches.
extern ryx_Session gRyxSession;
extern ryx_Session gRyxSessionSync;
extern int32_t gGroups;
extern MoxDummyEx* asyncSvcTable;
extern MoxDummyEx* syncSvcTable;
extern int32_t useQuor3;
extern int32_t use_ryx_async;
// Process-wide change callback, called after every applied group record.
extern void (*gCacheChangeCb)(void* closure);
extern void* gCacheChangeCbClosure;

// Not-found time-out of a group: (_Group_default_timer + adjustment) units
// of _Group_timer_unit_ms milliseconds (1000: seconds; tests shorten it).
extern int32_t _Group_default_timer;
extern int32_t _Group_current_timer_adjustment;
extern int32_t _Group_max_timer_adjustment;
extern int32_t _Group_timer_unit_ms;

// Loads the process data dictionary from "zok_fields.cf" (found along
// cfile_path) when none is loaded: tried again on each call while none is
// loaded, the missing-file line printed at the 1st, 2nd, 4th ... miss.
void RyxMoxMsgInit();
// Forgets the misses counted so far and a dictionary seen loaded (tests).
void RyxMoxMsgInitForget();
// A message unpacked from a received payload of `size` bytes, or null; the
// dictionary is loaded first.
MoxMsg* RyxMoxMsgCreate(const void* data, uint32_t size);
int32_t RyxMoxMsgNumFields(MoxMsg* message);

Group_Err_enum Group_Initialize_ryx(_Group_Instance_struct* instance);
void Group_Shutdown_ryx(_Group_Instance_struct* instance);
Group_Err_enum _Group_Entry_Subscribe_ryx(_Group_Entry_struct* entry);
void Group_Unsubscribe_ryx(_Group_Entry_struct* entry);
void _Group_DatabaseIncoming_ryx(ryx_Session session, const void* subject, const void* reply,
                                 int type, uint32_t size, const void* data, void* closure);
void _QUOR3Sync_Group_DbaseIncoming(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update);
void _QUOR3Async_Group_DbaseIncoming(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update);
Group_Err_enum Group_not_found_timer_ryx(_Group_Entry_struct* entry, int32_t step);
void _Group_TimerCallback_ryx(ryx_Session session, void* closure, int kind, void* id);
void _Group_RemoveTimer_ryx(_Group_Entry_struct* entry, int already_gone);
Group_Err_enum _Group_RyxMsgFill(_Group_Instance_struct* instance, int message_type,
                                 const char* name, const void* data, uint32_t size,
                                 _Group_DatabaseInfo_struct* info, uint32_t* length);
Group_Err_enum Group_Cancel_ryx(_Group_Instance_struct* instance, _Group_Entry_struct* entry);
int _Group_Publishable_ryx(_Group_Entry_struct* entry);
int _Group_Outgoing_ryx(_Group_Entry_struct* entry, _Group_DatabaseInfo_struct* info);
// Applies one received group message (payload of a bus message or a Quor3
// update); second: it came on the second session.
void _Group_Receive_ryx(_Group_Entry_struct* entry, const void* data, uint32_t size, int second);

#endif  // QUOR3J_EA_EA_RYX_INT_H
