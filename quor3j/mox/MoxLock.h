// Process-wide named locks of the messaging API. Each guards one piece of
// shared state; none is recursive. When MoxMsg_thread_unlock_delay is above 0
// every unlock function first sleeps that many seconds (milliseconds on
// Windows, where the locks are critical sections made on first use).
#ifndef QUOR3J_MOX_MOXLOCK_H
#define QUOR3J_MOX_MOXLOCK_H

#ifndef _WIN32
#include <pthread.h>

extern pthread_mutex_t MoxMsg_kform_mutex;
extern pthread_mutex_t MoxMsg_pelk_mutex;
extern pthread_mutex_t MoxMsg_gform_mutex;
extern pthread_mutex_t MoxSessionList_mutex;
extern pthread_mutex_t MoxMsg_Print_mutex;
extern pthread_mutex_t MoxOutput_mutex;
extern pthread_mutex_t MoxTransport_mutex;
extern pthread_mutex_t MoxDataDict_ref_mutex;
extern pthread_mutex_t MoxPelkDict_ref_mutex;
extern pthread_mutex_t MoxMsg_GlobalKFDict_mutex;
extern pthread_mutex_t MoxMsg_GlobalPKDict_mutex;
#endif

extern int MoxMsg_thread_unlock_delay;

// KForm data dictionaries (setting, reading, unpacking).
void MoxMsg_KformLock();
void MoxMsg_KformUnlock();
// Pelkline field dictionaries.
void MoxMsg_PelkLock();
void MoxMsg_PelkUnlock();
// GForm dictionaries and field-id maps.
void MoxMsg_GformLock();
void MoxMsg_GformUnlock();
// Lists of event-manager and custom sessions.
void MoxSessionListLock();
void MoxSessionListUnlock();
// Reserved for message printing.
void MoxMsg_PrintLock();
void MoxMsg_PrintUnlock();
// The console object MoxOutput.
void MoxOutputLock();
void MoxOutputUnlock();
// Reserved for transports.
void MoxTransportLock();
void MoxTransportUnlock();
// Reference counts of MoxDataDict handles.
void MoxDataDict_RefLock();
void MoxDataDict_RefUnlock();
// Reference counts of MoxPelkDict handles.
void MoxPelkDict_RefLock();
void MoxPelkDict_RefUnlock();
// The process-wide KForm data dictionary.
void MoxMsg_GlobalKFDictLock();
void MoxMsg_GlobalKFDictUnlock();
// The process-wide Pelkline field dictionary.
void MoxMsg_GlobalPKDictLock();
void MoxMsg_GlobalPKDictUnlock();

#endif
