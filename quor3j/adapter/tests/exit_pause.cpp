// A library for JVM tests that exit while the adapter's threads run: loaded
// before the module, its one static object is destroyed after the module's
// own, and waits 50 ms then, so that the adapter's bus thread surely goes on
// running after the module's static objects have been through their
// destruction.
#include <unistd.h>

namespace {

struct PauseAfterTheModule {
  ~PauseAfterTheModule() {
    for (int ms = 0; ms < 50; ++ms) ::usleep(1000);
  }
};

PauseAfterTheModule pauseAfterTheModule;

}  // namespace
