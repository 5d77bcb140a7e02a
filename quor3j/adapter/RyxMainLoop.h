// The adapter's bus event-loop thread: runs the process-wide event notifier,
// on which all bus traffic, timers and the adapter's request handling run.
#ifndef QUOR3J_ADAPTER_RYXMAINLOOP_H
#define QUOR3J_ADAPTER_RYXMAINLOOP_H

#include "support/Thread.h"

struct _MoxEventId;

namespace quor3jni {

class Quor3Adapter;

class RyxMainLoop : public ulv::support::Thread {
 public:
  // Starts the counted use of the custom event manager, then the thread;
  // `ok()` tells whether the thread could be started.
  RyxMainLoop(Quor3Adapter& adapter, int requestDescriptor);
  // Ends the counted use; the owner has joined the thread.
  ~RyxMainLoop() override;

  bool ok() const { return _started; }
  // Bus thread: removes the request registration, deletes the adapter's
  // connections and hands over any responses still held back.
  void cleanup();

 protected:
  void runThread() override;

 private:
  static void ioCallback(void* closure, int descriptor, _MoxEventId* eventId);

  void* _ryxevmContext = nullptr;
  Quor3Adapter& _adapter;
  int _requestDescriptor;
  void* _ioRegistration = nullptr;
  bool _started = false;
};

}  // namespace quor3jni

#endif
