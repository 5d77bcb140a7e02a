// Notification requests of the legacy protocol through the classic
// interface.
#include <cstdarg>
#include <cstdint>

#include "mox/classic_api/mox_subscribe.h"
#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_notify_int.h"
#include "mox/legacy/legacy_qrm_int.h"

extern "C" {

// Walks a zero-ended list of property numbers and values, keeps the ones quor_notify takes as
// arguments, hands the rest to quor_setprop, then makes the request. The caller gets quor_notify's
// own result; a null out gives 1, and *out is null on an early return.
int Mox_NotifyCreate(Notify_node** out, const char* subject, unsigned char classMask,
                     QuorNotifyCallback callback, void* closure, ...) {
  if (out == nullptr) return 1;
  *out = nullptr;
  uint8_t qrmMode = 0;
  int attributeMask = 0;
  MoxChannels* channels = nullptr;
  bool haveChannels = false;
  va_list args;
  va_start(args, closure);
  for (int p = va_arg(args, int); p != 0; p = va_arg(args, int)) {
    switch (p) {
      // haveChannels tells an explicit null from an absent property: a null passed with 59 goes on
      // to quor_notify as it is, and only a list without 59 gets the default channels.
      case 59:
        channels = static_cast<MoxChannels*>(va_arg(args, void*));
        haveChannels = true;
        break;
      case 52:
      case 53:
        // No request exists yet, so the property goes out under the handle value -1. An early
        // return further down the list does not undo calls already made.
        quor_setprop(reinterpret_cast<Notify_node*>(-1), p,
                     reinterpret_cast<intptr_t>(va_arg(args, void*)));
        break;
      default: {
        // Every number not handled above is taken to carry an int, unknown ones too; reading it
        // keeps the list in step.
        const int v = va_arg(args, int);
        switch (p) {
          case 1:
            if (v == 0) {  // only the legacy discipline offers notifications
              va_end(args);
              return 1;
            }
            break;
          case 10:
            qrmMode = static_cast<uint8_t>(v & 0xff);
            break;
          case 32:
            attributeMask = v;
            break;
          case 12:
          case 13:
          case 14:
          case 15:
          case 16:
          case 54:
          case 58:
            quor_setprop(reinterpret_cast<Notify_node*>(-1), p, v);
            break;
          default:  // 2 and unknown numbers are skipped
            break;
        }
      }
    }
  }
  va_end(args);
  if (!haveChannels) channels = chan_DefaultMoxChannels();
  return quor_notify(out, subject, classMask, callback, closure, qrmMode, attributeMask, channels);
}

int Mox_NotifyDestroy(Notify_node* request) { return quor_notify_cancel(request); }

}  // extern "C"
