// quor3d's own single-threaded poll loop. It fills the bus client's
// nine-operation event table (descriptors and timers of the bus session) and
// also watches the program's own descriptors (control socket).
#ifndef QUOR3D_QUOR3DLOOP_H
#define QUOR3D_QUOR3DLOOP_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "busclient/ryx_evm.h"

namespace quor3d {

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The table to install with _ryx_SetEvmTable; its context is the Loop.
  static const ryxevm_Table kTable;

  // Monotonic time in microseconds.
  static int64_t NowUs();

  // A descriptor of the program: fn(revents) runs when poll reports it.
  // Returns an id for Unwatch; the events may be changed with Rewatch.
  int Watch(int fd, short events, std::function<void(short)> fn);
  void Rewatch(int id, short events);
  void Unwatch(int id);

  // One pass: waits at most until the earlier of maxWaitUs from now and the
  // next bus timer, then runs ready descriptors and due bus timers.
  void RunOnce(int64_t maxWaitUs);

 private:
  struct Rec;
  static int MainLoop(void* ctx);
  static int ExitLoop(void* ctx);
  static int AddTimer(void* ctx, void** id, int32_t ms, ryxevm_TableProc cb, void* closure);
  static int ResetTimer(void* ctx, void* id, int32_t ms);
  static int RemoveTimer(void* ctx, void* id);
  static int AddIo(void* ctx, void** id, int fd, int cond, ryxevm_TableProc cb, void* closure);
  static int RemoveIo(void* ctx, void* id);
  static int AddSignal(void* ctx, void** id, int sig, ryxevm_TableProc cb, void* closure);
  static int RemoveSignal(void* ctx, void* id);

  Rec* Find(void* id, int kind);
  void Sweep();

  std::vector<std::unique_ptr<Rec>> recs_;
  std::vector<bool> exit_;  // one flag per running MainLoop
  int nextWatchId_ = 1;
  int depth_ = 0;  // passes running (records are only freed at depth 0)
};

}  // namespace quor3d

#endif  // QUOR3D_QUOR3DLOOP_H
