// A small poll-based host loop that fills the nine-operation event-manager
// table, for tests of the bus client.
#ifndef QUOR3J_BUSCLIENT_TESTS_POLL_LOOP_H
#define QUOR3J_BUSCLIENT_TESTS_POLL_LOOP_H

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "busclient/ryx_evm.h"

namespace q3test {

class PollLoop {
 public:
  PollLoop();
  ~PollLoop();

  static const ryxevm_Table kTable;

  // One pass: waits at most timeoutMs for descriptors or the next timer, then
  // runs what is ready, due timers and delivered signals.
  void RunOnce(int timeoutMs);
  // Runs passes until pred() holds or the time limit passes; returns pred().
  bool RunUntil(const std::function<bool()>& pred, int limitMs = 10000);
  // Runs every pending timer now, whatever its deadline.
  void FireAllTimers();

  int LiveTimers() const;
  int LiveIo() const;
  int LiveSignals() const;

  bool refuseWritable = false;  // AddIo for writability answers 9
  int failAddTimer = 0;         // non-zero: AddTimer answers this
  int addTimerCalls = 0, resetTimerCalls = 0, removeTimerCalls = 0;
  int32_t lastTimerMs = -1;

  struct Rec {
    int kind;  // 1 io, 2 timer, 3 signal
    bool live;
    int fd, condition, signal;
    std::chrono::steady_clock::time_point deadline;
    ryxevm_TableProc callback;
    void* closure;
  };

 private:
  static int MainLoop(void* ctx);
  static int ExitLoop(void* ctx);
  static int AddTimer(void* ctx, void** id, int32_t ms, ryxevm_TableProc cb, void* closure);
  static int ResetTimer(void* ctx, void* id, int32_t ms);
  static int RemoveTimer(void* ctx, void* id);
  static int AddIo(void* ctx, void** id, int fd, int cond, ryxevm_TableProc cb, void* closure);
  static int RemoveIo(void* ctx, void* id);
  static int AddSignal(void* ctx, void** id, int sig, ryxevm_TableProc cb, void* closure);
  static int RemoveSignal(void* ctx, void* id);

  Rec* Make(int kind);
  bool Remove(void* id, int kind);

  std::vector<std::unique_ptr<Rec>> recs_;  // removed records stay until the end
  std::vector<bool> exit_;                  // one flag per running main loop
};

}  // namespace q3test

#endif  // QUOR3J_BUSCLIENT_TESTS_POLL_LOOP_H
