// The user-level handle of the Fenl multicast transport: its options, the
// objects it owns (packet pool, engine, network managers with their receive
// threads, the user-to-engine hand-over and the control port), the calls
// that open and shut it down, and the message calls on it.
#ifndef TROX_WRAPPER_USERLEVEL_C_FENLCW_CONTEXT_H
#define TROX_WRAPPER_USERLEVEL_C_FENLCW_CONTEXT_H

#include <pthread.h>
#include <stdint.h>

#include "Engine/fenlE_Config.h"
#include "Engine/fenlE_Engine.h"
#include "Engine/fenlE_HostOps.h"
#include "Engine/fenlE_Pkt.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"
#include "Wrapper/Userlevel/C/fenlCW_Shims.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FenlContext;
struct fenlE_User;

typedef void (*fenlCW_Hook)(void *arg);

// One UDP network of a context: the receive socket (and a separate send
// socket when one is bound) and the thread that receives on it.
typedef struct fenlCW_NetMgr {
  struct FenlContext *context;
  int recvFd;
  int sendFd;  // recvFd when no separate send socket is made
  fenlE_Engine *engine;
  fenlCW_Hook hook;
  void *hookArg;
  ErrorInfo ei;
  uint32_t exitFlag;  // written by destroy, read by the thread (atomically)
  uint32_t dropOwn;
  pthread_t thread;
  uint32_t started;
  int wakeFd;  // eventfd that destroy signals
  uint32_t lastSrcAddress;
  uint16_t lastSrcPort;
  uint16_t ownPort;
  uint16_t recvPort;
  uint32_t maxPktSize;
  uint32_t mcastInterface;  // network order
  // Receive-side counters (atomically updated by the thread).
  uint64_t oversized;        // datagrams longer than a packet, dropped
  uint64_t transientErrors;  // failed receives that were carried on
  uint64_t otherErrors;      // of them, those with an unexpected error
  uint64_t received;         // datagrams handed on
  // Arbitration mode: received datagrams go to this engine with recvPort
  // as their key.
  struct fenlDLA_Engine *dlaEngine;
  uint64_t refused;  // arbitration datagrams refused by their checks
} fenlCW_NetMgr;

// Hand-over of outbound packets from senders to the engine.
typedef struct fenlCW_UserToEngineRec {
  fenlCW_Link link;
  void *pkts[9];
  uint32_t count;
  fenlE_Addr dest;
} fenlCW_UserToEngineRec;

typedef struct fenlCW_UserToEngineThr {
  fenlCW_List freeList;
  fenlCW_List pending;
  uint32_t freeCount;
  uint32_t queued;
  kyt_lock lock;
  struct FenlContext *context;
  fenlCW_CondVar cv;
  uint32_t exitFlag;
  fenlE_Engine *engine;
  struct fenlE_User *user;
  uint32_t maxPktSize;
  pthread_t thread;
  uint32_t threadStarted;
  uint32_t useThread;
  uint32_t maxRecords;  // 200000
  uint32_t resumeMark;  // 160000
  uint32_t drainMs;     // how long the thread goes on handing over once flagged to exit
  uint32_t dropped;     // records given up at exit
  uint32_t made;
  uint32_t timesBlocked;
  uint32_t timesReleased;
  uint32_t blocked;
  uint32_t refusing;  // set once by refuse (atomically): handOver takes nothing more
  fenlCW_Hook hook;
  void *hookArg;
  ErrorInfo ei;
} fenlCW_UserToEngineThr;

// The TCP control port of a context (127.0.0.1 only).
typedef struct fenlCW_UserCtrlThr {
  struct FenlContext *context;
  int listenFd;
  ErrorInfo ei;
  uint16_t port;  // bound port (ctlPort, or the one the system chose)
  uint32_t exitFlag;
  pthread_t thread;
  uint32_t threadStarted;
  uint32_t ready;  // set once the socket listens (or the thread gave up)
  uint64_t served;
  uint64_t unserved;  // connections closed without a whole record in time
  uint64_t refused;   // connections of another user, closed unread
} fenlCW_UserCtrlThr;

struct fenlCW_UniChan;

typedef struct FenlContext {
  uint8_t mode;  // 1 protocol engine
  FenlConfig cfg;
  FenlConfig2 cfg2;
  // Run-time members.
  fenlCW_NetMgr *netMgr;
  fenlE_Engine *engine;
  fenlCW_UserToEngineThr *userToEngine;
  struct FenlContext *parent;
  uint32_t rcvBufBytes;
  uint32_t sndBufBytes;
  ErrorInfo ei;
  uint32_t eiReady;
  fenlCW_NativePacketPool *pool;
  fenlCW_UserCtrlThr *userCtrl;
  uint16_t clones;
  uint32_t openTime;
  fenlCW_NetMgr *ppNetMgr;  // netMgr itself when ppPort equals recvPort
  fenlE_Addr ppDest;
  fenlE_Addr bcDest;
  uint32_t holdsLog;  // counted among the users of the process-wide log
  // The hooks given to fenl_open (clones take them for their own hand-over).
  fenlCW_Hook netHook;
  fenlCW_Hook userHook;
  void *hookArg;
  // Guards the managers against the engine's senders while shutdown takes
  // them away. In a clone: held for reading by the calls that use what the
  // parent shares, which the parent's shutdown takes for writing before it
  // frees that.
  pthread_rwlock_t netLock;
  // Settable for tests: the pause before the control port opens (ms), the
  // time a control record has to arrive whole (ms), and the hand-over
  // limits (records, resume mark).
  uint32_t ctlStartPauseMs;
  uint32_t ctlRecordLimitMs;
  uint32_t handOverMax;
  uint32_t handOverResume;
  // Settable for tests: how long a closing hand-over goes on giving the
  // engine what it holds (ms), and how long an open waits for the clock
  // when its start would run too far ahead of it (ms).
  uint32_t handOverDrainMs;
  uint32_t startWaitMs;
  // The open clones of a parent (linked through nextClone) and its unicast
  // sub-channels: shutting the parent down detaches them, so that a later
  // close of one frees only its own record. A clone whose parent is gone is
  // an orphan.
  struct FenlContext *firstClone;
  struct FenlContext *nextClone;
  struct fenlCW_UniChan *firstUniChan;
  uint32_t orphan;   // written atomically: senders on the clone look at it
  uint32_t isClone;  // set by fenl_openClone, never changed
  // Set (under the contexts' mutex) while the parent's shutdown takes the
  // clone's shared objects away; a close of the clone waits for it.
  uint32_t detaching;
  // In a parent (under the same mutex): closes of its clones still using its
  // engine, which its shutdown waits for.
  uint32_t closing;
  // Destroys of its sub-channels still using its engine (under the
  // sub-channels' mutex), which its shutdown waits for.
  uint32_t uniClosing;
  // Arbitration mode (2): the engine, the context's user of it, the
  // manager of the second network (sends and receives on secondAddress)
  // and the tick timer with its period (100 ms; settable for tests).
  struct fenlDLA_Engine *dlaEngine;
  struct fenlDLA_User *dlaUser;
  fenlCW_NetMgr *secondNetMgr;
  struct fenlCW_Timer *dlaTimer;
  uint32_t dlaTickMs;
  uint64_t dlaLastTickUs;  // monotonic time of the last tick run (timer thread only)
} FenlContext;

// A unicast sub-channel of a context: a socket bound to ppPort + 1 and a
// hand-over with its own engine user. The first six fields are what the
// caller reads; the destination is what fenl_sendTo sends to.
typedef struct fenlCW_UniChan {
  uint32_t localAddress;  // network order; 0: any address
  uint16_t localPort;     // the bound port
  uint32_t kind;          // 6
  uint32_t destAddress;
  uint16_t destPort;
  fenlCW_NetMgr *netMgr;
  fenlCW_UserToEngineThr *userToEngine;
  FenlContext *context;  // null once the context was shut down
  struct fenlCW_UniChan *next;
  // Set (under the sub-channels' mutex) while the context's shutdown takes
  // the parts away; a destroy on another thread waits for it.
  uint32_t detaching;
} fenlCW_UniChan;

FenlContext *fenl_newContext(void);
int fenl_setDefaults(FenlContext *ctx);
int fenl_open(FenlContext *ctx, fenlCW_Hook netHook, fenlCW_Hook userHook, void *hookArg,
              fenl_Error *err);
// A clone shares the parent's pool, engine, managers and control port and
// has its own hand-over with its own engine user; null on failure. Close
// clones before their parent shuts down: a clone still open then becomes an
// orphan, whose calls fail from then on (reads find nothing, control
// records get only what the clone holds itself), also a send that waits
// for room in the clone's hand-over at that moment (what a send was told
// went out still goes out); close it later to free it. Other threads may
// be in calls on clones while the parent shuts down, closing them too (a
// close waits until the shutdown is done with the clone), never on the
// parent itself (the context is freed).
FenlContext *fenl_openClone(FenlContext *ctx, fenl_Error *err);
// Frees a clone; on a context that is not a clone it only removes its engine
// user. 0.
int fenl_closeClone(FenlContext *ctx, fenl_Error *err);
// Frees the context in every case: 0, or -1 when a step failed. No other
// thread may be in a call on the context meanwhile (on its clones it may).
int fenl_shutdown(FenlContext *ctx, fenl_Error *err);
int fenl_setCallback(FenlContext *ctx, int (*callback)(void *), void *arg, fenl_Error *err);
int fenl_registerHashNumber(FenlContext *ctx, uint32_t hash, fenl_Error *err);
int fenl_deregisterHashNumber(FenlContext *ctx, uint32_t hash, fenl_Error *err);
void fenl_control(FenlContext *ctx, fenlCW_CtlMsg *msg);
int fenl_getStats(FenlContext *ctx, uint8_t out[64], fenl_Error *err);

// Message calls.
fenlCW_NativePkt *fenl_getPacket(FenlContext *ctx, uint32_t length, void *unused, fenl_Error *err);
int fenl_packBuffer(FenlContext *ctx, uint32_t hash, fenlCW_NativePkt *pkt, fenl_Error *err);
int32_t fenl_send(FenlContext *ctx, uint32_t hash, fenlCW_NativePkt *pkt, fenl_Error *err);
// As fenl_send, to the sub-channel's destination through the context's
// hand-over; -1 (the packet released) without a sub-channel or hand-over.
int32_t fenl_sendTo(FenlContext *ctx, uint32_t hash, fenlCW_UniChan *uni, fenlCW_NativePkt *pkt,
                    fenl_Error *err);
int fenl_releasePacket(FenlContext *ctx, fenlCW_NativePkt *pkt, fenl_Error *err);
uint32_t fenl_read(FenlContext *ctx, fenlCW_NativePkt **array, uint32_t count, fenl_Error *err);
int fenl_nextMessage(FenlContext *ctx, fenlCW_NativePkt *pkt, fenl_Error *err);

// Unicast sub-channels: null when the socket or the hand-over could not be
// made (the reason in the context's error record). The callback becomes the
// new-message callback of the context's own engine user.
fenlCW_UniChan *fenl_openUniChan(FenlContext *ctx, int (*callback)(void *), void *arg);
// Destroys the manager and the hand-over and frees the record: 0, or -1 with
// code 1 when either failed.
int fenl_destroyUniChan(void *ignored, fenlCW_UniChan *uni, fenl_Error *err);

// Called by fenl_shutdown, for the context and each of its clones: the open
// sub-channels lose their manager and hand-over (their records stay until
// fenl_destroyUniChan).
void fenlCW_UniChan_detachAll(FenlContext *ctx);

// A clone's calls that use what its parent shares (pool, engine, managers,
// hand-over, engine user) run between these two, holding the clone's
// netLock for reading. The parent's shutdown makes the clone an orphan, then
// takes the lock for writing once before it frees those: calls already
// inside have left by then, later ones see the orphan and are refused (0,
// nothing held; leave only after 1). On a context that is no clone: 1.
int fenlCW_enterShared(FenlContext *ctx);
void fenlCW_leaveShared(FenlContext *ctx);

// Control calls, one per command: each fills a zeroed control record with
// the command and the caller's values, serves it with fenl_control and
// copies the same amount back. They return the record's status; on a
// context that is not in mode 1 they change nothing and return 0.
int fenl_ctlNodeId(FenlContext *ctx, uint32_t *nodeId);             // 4
int fenl_ctlEngineStats(FenlContext *ctx, uint8_t stats[256]);      // 6
int fenl_ctlClearEngineStats(FenlContext *ctx);                     // 7
int fenl_ctlSetFilter(FenlContext *ctx, uint32_t typeAndState[2]);  // 8
int fenl_ctlGetFilter(FenlContext *ctx, uint32_t typeAndState[2]);  // 9
int fenl_ctlSetFilterIds(FenlContext *ctx, uint32_t ids[3]);        // 10
int fenl_ctlGetFilterIds(FenlContext *ctx, uint32_t ids[3]);        // 11
int fenl_ctlNodeTable(FenlContext *ctx, uint8_t page[536]);         // 12
int fenl_ctlVersion(FenlContext *ctx, uint8_t version[100]);        // 13
int fenl_ctlEnginePoolStats(FenlContext *ctx, uint8_t stats[40]);   // 15
int fenl_ctlNodeInfo(FenlContext *ctx, uint8_t info[60]);           // 16
int fenl_ctlDumpUsers(FenlContext *ctx);                            // 17
int fenl_ctlNodeStats(FenlContext *ctx, uint8_t page[628]);         // 21
int fenl_ctlSocketBuffers(FenlContext *ctx, uint32_t sizes[2]);     // 22
int fenl_ctlGroupAddress(FenlContext *ctx, fenlE_Addr *address);    // 26

// Failures for tests: each bit set makes the next step of its kind fail
// once (the bit is then cleared): the engine build, the start of the main
// or the point-to-point receive thread, of a hand-over thread, of the
// control thread.
enum {
  FENLCW_FAIL_ENGINE = 1,  // also the arbitration engine
  FENLCW_FAIL_MAIN_THREAD = 2,
  FENLCW_FAIL_PP_THREAD = 4,
  FENLCW_FAIL_HANDOVER_THREAD = 8,
  FENLCW_FAIL_CONTROL_THREAD = 16
};
void fenlCW_setTestFailures(uint32_t bits);
// 1 when the failure was asked for (and is now taken).
int fenlCW_takeTestFailure(uint32_t bit);

// Contexts open in this process (between fenl_newContext and fenl_shutdown).
uint32_t fenl_openContexts(void);

// The start time for a context opened now under the given key (the mode
// with the port its peers know it by): the time of day in whole seconds, but
// always after the last start handed out on this host under that key (in
// this process, or by any process of this user through a record of the last
// start per key, kept in a folder of the user's own), so that peers see a
// context closed and opened again within one second as a restart, whichever
// process opens it. When the record cannot be used (another user's, or no
// room), the start is the second after the clock's, waited for as below. A
// start is not handed out ahead of the clock (a lead of
// FENLCW_START_LEAD seconds): the port's next run in another process, opened
// a second later by the clock, would carry an earlier start, and its peers
// would drop its packets as those of an earlier run. An open within the
// second of the last start under its key waits for the clock, up to waitMs;
// a clock standing still or set back gets a start after the last all the same.
enum { FENLCW_START_LEAD = 0 };
uint32_t fenlCW_takeStartTime(uint32_t key, uint32_t waitMs);
// The folder of the start records (for tests); null: the default
// (/dev/shm/fenl-starts-<user id>, or under /tmp without /dev/shm).
void fenlCW_setStartRecordDir(const char *dir);
// How many times a start waited for the clock so far (for tests).
uint32_t fenlCW_startWaits(void);

// ---- network managers ----
fenlCW_NetMgr *fenlCW_NetMgr_create(FenlContext *ctx, fenlCW_Hook hook, void *hookArg,
                                    const FenlConfig *first, const FenlConfig2 *second);
int fenlCW_NetMgr_construct(fenlCW_NetMgr *mgr);
int fenlCW_NetMgr_destroy(fenlCW_NetMgr *mgr, fenl_Error *err);
// The engine's send operation (owns the packet reference).
void NetMgr_sendPkt(fenlCW_NetMgr *mgr, fenlCW_NativePkt *pkt, const fenlE_Addr *dest);
// Sends a packet already in wire form to the address and port: the bytes
// sent, or 0 (a failure is logged; a null manager sends nothing).
uint32_t fenlCW_NetMgr_sendDLAPacket(fenlCW_NetMgr *mgr, fenlCW_NativePkt *pkt, uint32_t address,
                                     uint16_t port);
// The bound port of the receive socket.
uint16_t fenlCW_NetMgr_localPort(const fenlCW_NetMgr *mgr);

// Interface selection: the address (network order) of the interface that the
// text names, or 0 with the reason in ei.
uint32_t NetMgr_setMulticastInterface(const char *text, ErrorInfo *ei);
// 0 with *errorText (malloc'ed, the caller frees it) when nothing matched.
uint32_t fenlGetInterfaces(const char *text, char **errorText);
// The networks file of the name lookups (null: /etc/networks).
void fenlCW_setNetworksFile(const char *path);
// A network number as the BSD inet_network reads it (up to four parts of
// decimal, octal or hexadecimal, one byte each, most significant first):
// 1 with the host-order value, or 0 for invalid text.
int fenlCW_parseNetwork(const char *text, uint32_t *number);

// ---- user-to-engine hand-over ----
fenlCW_UserToEngineThr *fenlCW_UserToEngineThr_create(FenlContext *ctx, fenlCW_Hook hook,
                                                      void *hookArg);
void fenlCW_UserToEngineThr_createUser(fenlCW_UserToEngineThr *t);
void fenlCW_UserToEngineThr_removeUser(fenlCW_UserToEngineThr *t);
// Stops the thread once it has handed the engine what it holds (for at
// most the drain time; what is left then is dropped, counted and logged):
// 1, or 0 when the thread could not be joined (the text in err).
int fenlCW_UserToEngineThr_stop(fenlCW_UserToEngineThr *t, fenl_Error *err);
// Stops the thread, removes the engine user and frees the object.
int fenlCW_UserToEngineThr_destroy(fenlCW_UserToEngineThr *t, fenl_Error *err);
// Queues the packet for the engine (or sends it on the caller's thread
// without the thread), waiting for room while the queue is full: 1, or 0
// (the packet left to the caller) once refuse was called.
int fenlCW_UserToEngineThr_handOver(fenlCW_UserToEngineThr *t, void *pkt, const fenlE_Addr *dest);
// From now on handOver refuses, also a call waiting for room.
void fenlCW_UserToEngineThr_refuse(fenlCW_UserToEngineThr *t);
// Hands the packet to the context's hand-over: 1, or 0 when the context has
// none or it refused (a clone's parent was shut down): the packet is then
// released.
int fenlCW_handOverFrom(FenlContext *ctx, fenlCW_NativePkt *pkt, const fenlE_Addr *dest);
void fenlCW_UserToEngineThr_stats(fenlCW_UserToEngineThr *t, fenlCW_CtlMsg *msg);

// ---- control port ----
fenlCW_UserCtrlThr *fenlCW_UserCtrlThr_construct(FenlContext *ctx);
int fenlCW_UserCtrlThr_destroy(fenlCW_UserCtrlThr *t, fenl_Error *err);
// Serves one whole control record as the control port does (in place).
void fenlCW_UserCtrlThr_serve(FenlContext *ctx, fenlCW_CtlMsg *msg);
// Reads one whole record from an accepted connection within the record time
// limit, serves it and writes the answer: 1, or 0 when the record did not
// arrive whole in time (nothing is answered).
int fenlCW_UserCtrlThr_serveConnection(fenlCW_UserCtrlThr *t, int fd);
// The owner (uid) of the TCP socket at local (address, port) connected to
// (remote address, remote port), all in network order, through the shared
// TCP peer lookup (IPv4, and IPv6 with mapped IPv4 addresses; never a
// listener at either port); -1 when no such socket is listed, or only what
// is left of it once closed (no inode).
long fenlCW_tcpSocketOwner(uint32_t address, uint16_t port, uint32_t remoteAddress,
                           uint16_t remotePort);

#ifdef __cplusplus
}
#endif

#endif
