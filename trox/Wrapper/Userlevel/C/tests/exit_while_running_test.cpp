// A process that exits while a channel's thread looks a network name up in
// the networks file ends with status 0: the file's name outlives the static
// destruction of the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Wrapper/Userlevel/C/fenlCW_Context.h"
#include "select/tests/exit_while_running.h"

EXIT_WHILE_RUNNING_PAUSE;

namespace {

using exit_while_running::exitWhileRunning;

[[noreturn]] void exitWhileLookingUpNetworks() {
  // A name too long to be held inside the string object itself.
  fenlCW_setNetworksFile("/nonexistent/folder/of/the/exit/test/networks");
  exitWhileRunning([] {
    char* why = nullptr;
    fenlGetInterfaces("no-such-network", &why);
    std::free(why);
  });
}

TEST(ExitWhileRunningDeathTest, TheNetworksFileNameOutlivesTheLibrarysStaticObjects) {
  exit_while_running::expectCleanExits({{"networks file name", exitWhileLookingUpNetworks}}, 5);
}

}  // namespace
