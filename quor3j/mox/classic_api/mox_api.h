/*
 * The classic C interface of the messaging library: result codes and their
 * texts, lazy initialisation from "mox_api.cf", process-wide properties and
 * the disabled "V5" entitlement entry points (C linkage).
 *
 * Nothing here locks: use the interface from one thread at a time (the
 * thread running the event manager, which also runs every callback).
 */
#ifndef QUOR3J_MOX_CLASSIC_API_MOX_API_H
#define QUOR3J_MOX_CLASSIC_API_MOX_API_H

#include <stdint.h>

#ifdef __cplusplus
class MoxLog;
extern "C" {
#else
typedef struct MoxLog MoxLog;
#endif

typedef enum Mox_Errors {
  MOX_OK = 0,
  MOX_ERR_BAD_ARGUMENT = 1,
  MOX_ERR_OUT_OF_RESOURCES = 2,
  MOX_ERR_BAD_MESSAGE = 3,
  MOX_ERR_BAD_HANDLE = 4,
  MOX_ERR_COMM_DAEMON = 5,
  MOX_ERR_ZUB = 6,
  MOX_ERR_ILLEGAL_DATA_FORMAT = 7,
  MOX_ERR_UNKNOWN_DATA_FORMAT = 8,
  MOX_ERR_UNSUPPORTED_PROPERTY = 9,
  MOX_ERR_PERMISSION_DENIED = 10,
  MOX_ERR_MSA = 11,
  MOX_ERR_SNAPSHOT_NOT_AVAILABLE = 12,
  MOX_ERR_SUBJECT_TOO_LONG = 13,
  MOX_ERR_QRM_CACHE_SYNC = 14,
  MOX_ERR_UNKNOWN = 15,
  MOX_ERR_PENDING = 16,
  MOX_ERR_INITIALIZATION_FAILED = 17,
  MOX_ERR_TRAVERSE_END = 18,
  MOX_ERR_NULL_SUBJECT = 19,
  MOX_ERR_BAD_DISTRIB_DOMAIN = 20,
  MOX_ERR_SLOW_CONSUMER = 21,
  MOX_ERR_DAEMON_PROTOCOL_ERROR = 22,
  MOX_ERR_NUM_CACHE_ATTRS = 23,
  /* The legacy protocol's own codes pass through as they are. */
  _MOX_ERR_PASS_THROUGH = 0x7FFFFFFF
} Mox_Errors;

/* Service disciplines: 1 legacy protocol, 0 point-to-point items. */
typedef enum Svc_disc_type { MOX_SVC_RTI = 0, MOX_SVC_NRTI = 1 } Svc_disc_type;

typedef enum Mox_DistribDomain {
  MOX_DISTRIB_NETWORK = 0,
  MOX_DISTRIB_LOCAL = 1,
  MOX_DISTRIB_LOCAL_AND_NETWORK = 2
} Mox_DistribDomain;

/* Process-wide property numbers. */
enum {
  MOX_PROP_APPNAME = 36,
  MOX_PROP_ENTL_PUBLISHCREATE_MODE = 37,
  MOX_PROP_ENTL_FAILURE_CALLBACK_MODE = 38,
  MOX_PROP_ENTL_FAILURE_CANCEL = 39,
  MOX_PROP_SUBSCR_40 = 40,
  MOX_PROP_DISTRIB_DOMAIN = 43,
  MOX_PROP_ENTL_BYPASS = 48,
  MOX_PROP_RPC_DICTIONARY = 60
};

/* Pairs (property number, int value) ended by the number 0. */
Mox_Errors Mox_Initialize(int property, ...);
const char *Mox_Errstr(int code);
/* value is pointer-sized: property 36 is the address of the application name. */
Mox_Errors Mox_GetGlobalProp(int property, intptr_t *value);
Mox_Errors Mox_SetGlobalProp(int property, void *value);
void _mox_Shutdown(void);
/* Flush the channel layer's output queue (0: the channel layer answers
 * nothing more); Mox_Terminate first removes every channel handler. */
int Mox_Flush(void);
int Mox_BlockingFlush(void);
int Mox_Terminate(void);

void mox_build_moxmsg_control_kform(unsigned char *out, unsigned char a, unsigned char b,
                                    unsigned char c, unsigned char d);

/* Subscription batches of the legacy protocol: Mox_Batch initialises
 * first (its error is returned); Mox_UnBatch does not initialise. */
typedef void (*Mox_BatchProc)(void *closure);
Mox_Errors Mox_Batch(int size, Mox_BatchProc start, Mox_BatchProc end);
Mox_Errors Mox_UnBatch(void);

/* Disabled "V5" entitlement client. */
int Mox_EntlInit(int version, MoxLog *log);
Mox_Errors Mox_CheckPublishEntls(void *publication, const char *subject);
Mox_Errors Mox_CheckSubscribeEntls(void *subscription, void *message, const char *subject);
void Mox_EntlShutdown(void);

/* Helpers shared by subscriptions and publications. */
Mox_Errors checkSubjectLength(Svc_disc_type discipline, const char *subject);
int EqMoxSubject(const char *a, const char *b);
/* 1 and the domain for "LOCAL", "NETWORK" or "LOCAL_AND_NETWORK"; else 0
 * with *out unchanged. */
int GetDistribDomain(const char *text, Mox_DistribDomain *out);

/* Process-wide settings. */
extern int Subsc_version;
extern int Mapstatus;
extern unsigned char cancelOnDrop;
extern int mox_entl_failure_callback_mode;
extern int mox_entl_publishcreate_mode;
extern unsigned char mox_entl_failure_cancel_flag;
extern unsigned char mox_entl_bypass_flag;
extern int mox_rpc_dictionary;
extern unsigned char UseNewEntitlements;
extern MoxLog *et_log;
extern int dqa_disabled;
extern int expect_tarn;
extern char *User;
extern char *Group;

/* The point-to-point layer's local stack (0: none set). */
extern unsigned char mox_msa_local_stack;
void msa_set_local_stack(unsigned char stack);

#ifdef __cplusplus
}
#endif

#endif
