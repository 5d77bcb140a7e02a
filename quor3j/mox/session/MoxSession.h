// The messaging API's event manager: descriptor readiness, one-shot
// millisecond timers and signals, each answered by a callback on the thread
// that runs the session's loop; loops may nest. The session also carries the
// application description and owns the objects hung on it.
#ifndef QUOR3J_MOX_SESSION_MOXSESSION_H
#define QUOR3J_MOX_SESSION_MOXSESSION_H

#include <cstdint>

#include "mox/MoxVid.h"
#include "mox/session/MoxApplication.h"
#include "mox/session/MoxEvm.h"

struct _MoxEventId;
class _MoxSession;

// Condition bits of AddIo.
enum { MOX_IO_READ = 1, MOX_IO_WRITE = 2, MOX_IO_EXCEPT = 4 };

// Descriptors from this number on are refused by AddIo (as are negative ones).
enum { MOX_SESSION_MAX_FD = 9216 };

// An object hung on a session with AddObject; the session deletes it when it
// is destroyed, after every object that depends on its key.
class MoxSessionObject {
 public:
  virtual ~MoxSessionObject() = default;
  virtual bool Match(void* key);
  virtual bool DependsOn(void* key);
  virtual void* Key();
};

class MoxSession {
 public:
  int64_t clockSeconds;  // seconds of the latest time-of-day reading
  _MoxSession* impl;
  int loopDepth;
  bool terminated;
  _BRENWICK_VID* vid;

  MoxSession();
  virtual ~MoxSession();
  MoxSession(const MoxSession&) = delete;
  MoxSession& operator=(const MoxSession&) = delete;

  // Makes vid the session's version record, sets the application properties
  // from it and prints (or formats into buffer, MOX_BANNER_SIZE bytes) the
  // banner.
  virtual void Banner(_BRENWICK_VID* vid);
  virtual void BannerToString(_BRENWICK_VID* vid, char* buffer);
  // Runs cycles until ExitLoop lowers the depth or the session is
  // terminated; a terminated session is deleted by its outermost loop.
  virtual void MainLoop();
  // One cycle: arrived signals, one wait, ready descriptors, due timers.
  virtual void MainLoopCycle();
  virtual void ExitLoop();
  virtual int GetLoopDepth();
  virtual bool AddIo(_MoxEventId** id, int fd, unsigned condition, MoxIoCallback callback,
                     void* closure);
  virtual void RemoveIo(_MoxEventId* id);
  virtual bool AddTimer(_MoxEventId** id, int ms, MoxTimerCallback callback, void* closure);
  virtual void RemoveTimer(_MoxEventId* id);
  virtual bool ResetTimer(_MoxEventId* id, int ms);
  virtual bool MoveTimer(_MoxEventId* id, int ms);
  virtual bool AddSignal(_MoxEventId** id, int signal, MoxSignalCallback callback,
                         void* closure);
  virtual void RemoveSignal(_MoxEventId* id);
  // A thread other than the caller runs a loop or a cycle of a session, or
  // (once a custom session exists) the loop where custom sessions run.
  static bool LoopRunsElsewhere();
  // How the custom session answers that for its loop, which is not the
  // session's own.
  static void SetOtherLoopProbe(bool (*probe)());

  // Ends the session for good: at once when no loop runs, else when the
  // outermost loop returns.
  void Terminate();
  // The session owns object from now on.
  void AddObject(MoxSessionObject* object);
  // The first object, in order of AddObject, that matches key; null if none.
  MoxSessionObject* GetObject(void* key);
  MoxApplication* GetApp();
  const char* GetHostName();
  const char* GetAppProperty(const char* name);
  void SetAppProperty(const char* name, const char* value);
};

// The process session of the evm_ functions; null until one is made, cleared
// when it is destroyed. A session becomes it when the first bus session is
// made on it (ryx_InitCst); bus sessions made without a session (those
// MoxDummyEx opens itself) and service tables without one use it, making a
// new one when there is none. A program that runs its own MoxSession and
// lets them make that new one receives nothing on its loop, without an error.
extern MoxSession* moxSession;

#endif
