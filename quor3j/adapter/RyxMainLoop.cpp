#include "adapter/RyxMainLoop.h"

#include "adapter/Quor3Adapter.h"
#include "jni_layer/JniEnvManager.h"
#include "mox/session/MoxCstSession.h"
#include "mox/session/MoxEvm.h"
#include "mox/transport/MoxRyxEvm.h"
#include "select/KYTEventNotifier.h"
#include "support/ProblemReport.h"
#include "util/Logger.h"

namespace quor3jni {

namespace {
// Keeps the process-wide event notifier alive while this file is loaded.
KYTEventNotifierInit eventNotifierInit;
}  // namespace

RyxMainLoop::RyxMainLoop(Quor3Adapter& adapter, int requestDescriptor)
    : Thread("Quor3Jni RyxMainLoop"), _adapter(adapter), _requestDescriptor(requestDescriptor) {
  kytEvmInitCst();
  _started = start();
}

RyxMainLoop::~RyxMainLoop() { kytEvmDeleteCst(); }

void RyxMainLoop::runThread() {
  QUOR3JNI_VERIFY((ryxevm_MakeCst(&_ryxevmContext, 0)) == RYXEVM_OK);
  _adapter.setRyxevmContext(_ryxevmContext);
  evm_SetRYXSession(nullptr);
  while (Quor3Adapter::holdBusThreadForTest.load(std::memory_order_acquire) && !isShutdownRequested())
    Sleep(1);
  setInitialized();
  evm_AddIo(&_ioRegistration, _requestDescriptor, EVM_IO_READ, ioCallback, this);
  KYTEventNotifierInit::notifier->enable();
  util::Logger::log("quor3jni", util::Logger::information, "RyxMainLoop: MainLoop() has exited");
  cleanup();
  // The handle is this thread's own: nothing uses it once the connections
  // are gone.
  _adapter.setRyxevmContext(nullptr);
  ryxevm_Destroy(_ryxevmContext);
  _ryxevmContext = nullptr;
  JniEnvManager::detachCurrentThread();
}

void RyxMainLoop::cleanup() {
  if (_ioRegistration != nullptr) evm_RemoveIo(_ioRegistration);
  _ioRegistration = nullptr;
  _adapter.cleanup();
  // A response still waiting for its flush would otherwise keep a timer
  // of the process session that outlives this thread.
  _adapter.responseQueue().writeNextBatchAndNotify();
}

void RyxMainLoop::ioCallback(void* closure, int, _MoxEventId*) {
  RyxMainLoop* self = static_cast<RyxMainLoop*>(closure);
  while (Quor3Adapter::holdBusThreadForTest.load(std::memory_order_acquire) && !self->isShutdownRequested())
    Sleep(1);
  if (self->isShutdownRequested()) {
    evm_ExitLoop();
    return;
  }
  self->_adapter.dispatchRequests();
}

}  // namespace quor3jni
