#ifndef QUOR3J_MOX_DIRECT_MOXCHANNELS_H
#define QUOR3J_MOX_DIRECT_MOXCHANNELS_H

// The channel layer: subscriptions and publications on channels of the local
// channel server, and the C interface chan_/chanL_ on the process-wide
// default instance. C programs see the C interface only, with MoxChannels
// and MoxSession as opaque structs.

#include <stdint.h>

#include "mox/direct/ChannelValue.h"
#include "mox/transport/MoxQuor3Status.h"

#ifdef __cplusplus
#include <deque>
#include <vector>

#include "mox/direct/MoxDirect.h"

class MoxSession;
#else
#include <stdbool.h>

typedef struct MoxSession MoxSession;
typedef struct MoxChannels MoxChannels;
#endif

typedef int32_t ChanReturns;
typedef void (*ChanCallback)(void* data, unsigned len, void* closure);
typedef void (*ChanStatusFn)(void* closure, int stack, _status_code status);
typedef void (*ChanPipeErrFn)(void* clientRef, ChanReturns status);

enum
#ifdef __cplusplus
    : int32_t
#endif
{
  CHAN_OK = 0,
  CHAN_NOT_CONNECTED = -248,
  CHAN_NULL_ARGUMENT = -250,
  CHAN_BAD_CHANNEL = -253,
  CHAN_BAD_REPLY = -255,
  CHAN_UNKNOWN_STATUS = -256,
};

#ifdef __cplusplus
struct ChanHandle {
  ChanHandle* next = nullptr;
  ChanHandle* prev = nullptr;
  ChannelValue* cv = nullptr;  // the copy Subscribe handed out; not owned
  ChanCallback callback = nullptr;
  void* closure = nullptr;
};

struct ChanTable {
  ChanTable* next = nullptr;
  ChanSel sel = 0;
  ChanHandle* first = nullptr;
  ChanHandle* last = nullptr;
};

struct ChanStatusHandler {
  ChanStatusFn fn;
  void* closure;
};

class MoxChannels : public MoxDirect {
 public:
  static constexpr int kBuckets = 101;
  static constexpr unsigned kBufferSize = 20000;
  static constexpr int kFlushEvery = 100;

  ChanTable* tables[kBuckets];
  std::vector<ChanStatusHandler> statusHandlers;
  std::vector<ChanPipeErrFn> pipeErrorHandlers;
  uint32_t ownHost;  // network order
  int32_t format;    // 1 binary, 2 packed messages
  int32_t unflushed;
  ChanHandle* nextHandle;
  ChannelValue* ownChannel;

  explicit MoxChannels(MoxSession* session);
  ~MoxChannels() override;

  ChanReturns ConnectClient(char* address);
  ChanReturns Subscribe(ChannelValue* cv, ChanCallback callback, void* closure,
                        ChannelValue** handle);
  ChanReturns Unsubscribe(ChannelValue* handle);
  ChanReturns Publish(ChannelValue* cv, void* data, unsigned len, void* clientRef);
  void Flush(bool wait);
  void AddStatusHandler(ChanStatusFn fn, void* closure);
  void AddPipeErrProc(ChanPipeErrFn fn);
  void RemoveAllHandlers();
  void ReportStatus(int stack, _status_code status);
  int AddClient(ChannelValue* cv, ChanCallback callback, void* closure);
  void DeleteClient(ChannelValue* cv, char* lastGone);
  ChanTable* LookupTable(ChanSel* sel);
  ChannelValue* LookupChan(ChanSel* sel);
  ChannelValue* DupChannel(ChannelValue* cv);

  void OnConnect() override;
  void OnReceive(char* data, unsigned len, void* handle) override;
  void OnError(MoxDirectError err, const char* text) override;

  // The server's status as a result (unknown: -256).
  static ChanReturns TranslateStatus(int32_t status);
  // A synchronous subscribe reply in the current form: 0 with *out a new
  // channel value (malloc) or, for a status of 0, none; or the failure.
  ChanReturns ReadSubscribeReply(const char* reply, unsigned len, ChannelValue** out);

 private:
  // What a plain request is: a publish, held to the out queue's limits; a
  // subscribe or unsubscribe, which goes past them; a synchronous subscribe
  // of the re-registration, answered later (ReregReply).
  enum Request { kReqPublish, kReqControl, kReqLater };
  // later: a synchronous subscribe of the re-registration.
  ChanReturns SendSubscribe(ChanSel sel, bool sync, ChannelValue** assigned, int type = 2,
                            bool later = false);
  bool SendBinary(Fragment* frags, int count, bool sync, char* reply, unsigned* replyLen,
                  Request kind);
  // Re-registration after a connect: point-to-point entries are asked for
  // again with requests answered later (ReregReply, in the order sent),
  // broadcast entries are sent without a flush that waits; the counts and
  // the closing report wait for the last answer and for the server to have
  // taken every request (ReregDrained), both from the loop.
  bool SendResubscribe(ChanSel sel);
  static void ReregReply(void* self, const char* reply, unsigned len);
  static void ReregDrained(void* self);
  void ReregDone();
  // A plain message; a subscribe or unsubscribe past the queue's limits.
  bool SendPlain(const char* data, unsigned len, Request kind);
  bool reregistering_ = false;  // OnConnect walks the entries
  // Counts tables added and removed: the walk of OnConnect looks its
  // entries up again once it has changed.
  uint64_t tableChanges_ = 0;
  bool reregActive_ = false;    // a re-registration waits for its answers or its bytes
  bool reregDrained_ = false;   // the server has taken every request of it
  std::deque<ChanSel> reregSels_;
  int reregBcast_ = 0;
  int reregPtpt_ = 0;
  ChanTable* FindOrAdd(ChanSel sel);
  void RemoveTable(ChanTable* t);
  void Deliver(ChanTable* t, char* data, unsigned len);
  void ReceiveBinary(char* data, unsigned len);
  void ReceiveMsg(char* data, unsigned len);
  void CallPipeErrors(void* clientRef, ChanReturns status);
};

extern MoxChannels* moxChannels;
extern MoxChannels* moxCurrChannel;

// This host's IPv4 address (network order), looked up once.
uint32_t chan_OwnHost();

// Told of the default instance's changes by the layer that keeps its own
// pointers to instances (the legacy protocol, which links this one): `now`
// is a new default instance, `gone` an instance being deleted (only one of
// the two is set). One hook; null removes it.
typedef void (*ChanDefaultHook)(MoxChannels* now, MoxChannels* gone);
void chan_SetDefaultHook(ChanDefaultHook hook);

extern "C" {
#endif
ChanReturns chan_Init(void);
void chan_InitSession(MoxSession* s);
void chan_AddStatusHandler(ChanStatusFn fn, void* closure);
int chan_SetPipeErrorHandler(ChanPipeErrFn fn);
void chan_RemoveAllHandlers(void);
// The channel layer exists and a thread other than the caller runs a loop
// of a session (or of the notifier): that thread may be inside the layer.
bool chan_LoopRunsElsewhere(void);
bool chan_CanRestartServer(void);
ChanReturns chanL_MakePipe(ChannelValue* cv, ChanCallback callback, void* closure,
                           ChannelValue** handle);
ChanReturns chanL_BatchMakePipe(int count, ChanSel* sels, ChanCallback* fns, void** closures,
                                ChannelValue** handles, ChanReturns* results, int* firstFailed);
ChanReturns chanL_Pipe(ChannelValue* cv, void* data, unsigned len, void* clientRef);
ChanReturns chan_Destroy(ChannelValue* handle);
void chan_GetNumQueued(int* in, int* out);
void chan_FlushOutQueue(bool wait);
MoxChannels* chan_DefaultMoxChannels(void);
MoxChannels* chan_ToggleMoxChannels(MoxChannels* c);
ChannelValue* chan_MakeChannel(char* service, char* host);
void chan_SetTokenFile(char* file);
char* chan_TokenName(int token);
int chan_ServiceToken(char* service);
#ifdef __cplusplus
}
#endif

#endif
