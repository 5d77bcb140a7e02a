// The event notifier interface and the counted initialiser of the one
// notifier of the process.
//
// Every source file that includes this header holds one static
// KYTEventNotifierInit: the first one constructed (during static
// initialisation) creates the process-wide notifier, the last one destroyed
// deletes it, so the notifier exists before and after any static object of
// those files uses it. A notifier still in use then (a thread in its loop, a
// client or timer registered: the process exits while its loops run) is not
// deleted; its threads go on using it until the process ends.
#ifndef QUOR3J_SELECT_KYTEVENTNOTIFIER_H
#define QUOR3J_SELECT_KYTEVENTNOTIFIER_H

#include <cstdint>

class KYTIOClient;
class KYTTimeInterval;
class KYTTimerCmd;

// Watches descriptors for read, write and exception readiness, keeps timer
// commands in expiry order and calls both kinds of client from one loop.
// Every operation may be called from any thread; callbacks run on the
// thread inside enable().
class KYTEventNotifier {
 public:
  virtual ~KYTEventNotifier();
  // The client registered for the descriptor, or null.
  virtual KYTIOClient* registeredReadClient(int descriptor) const = 0;
  virtual KYTIOClient* registeredWriteClient(int descriptor) const = 0;
  virtual KYTIOClient* registeredExceptionClient(int descriptor) const = 0;
  virtual void addReadClient(KYTIOClient& client, int descriptor) = 0;
  virtual void addWriteClient(KYTIOClient& client, int descriptor) = 0;
  virtual void addExceptionClient(KYTIOClient& client, int descriptor) = 0;
  virtual void dropReadClient(int descriptor) = 0;
  virtual void dropWriteClient(int descriptor) = 0;
  virtual void dropExceptionClient(int descriptor) = 0;
  // Ends the loop after its current pass.
  virtual void disable() = 0;
  // Runs the loop; returns when it ends.
  virtual void enable() = 0;
  // Queues (or moves) an activated command; cancelling takes it out of the
  // queue and does nothing to a command that is not queued.
  virtual void addEvent(KYTTimerCmd& command) = 0;
  virtual void cancelEvent(KYTTimerCmd& command) = 0;
  // What KYTTimerCmd::activate() asks for, now being its reading of the
  // clock: the expiry becomes now + the command's interval and the command
  // is queued as by addEvent.
  virtual void activateEvent(KYTTimerCmd& command, const KYTTimeInterval& now);
  // Timer resolution in milliseconds.
  virtual int resolution() = 0;
};

class KYTEventNotifierInit {
 public:
  KYTEventNotifierInit();
  ~KYTEventNotifierInit();
  KYTEventNotifierInit(const KYTEventNotifierInit&) = delete;
  KYTEventNotifierInit& operator=(const KYTEventNotifierInit&) = delete;

  // Creates a KYTSelectNotifier and makes it KYTSelectNotifier::instance.
  static KYTEventNotifier* newNotifier();

  static uint16_t count;              // initialisers alive
  static KYTEventNotifier* notifier;  // the notifier of the process
};

static KYTEventNotifierInit eventNotifierInit;

#endif
