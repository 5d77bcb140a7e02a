// Registration of the built-in foreign-format readers. The message
// constructor calls RegisterReaders, so the readers reach every program that
// makes a message, static links included (a registration made only by a
// static initialiser of an object file nobody refers to would be dropped).
#include <mutex>

#include "msg/MoxMsgKForm_int.h"
#include "msg/MoxMsgPelk_int.h"
#include "msg/MoxMsg_int.h"

std::atomic<bool> moxmsg_internal::g_readersRegistered{false};

void moxmsg_internal::RegisterReadersOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterGFormReader();
    RegisterKFormReaders();
    // The ryxmsg reader takes the KForm steps for the KForm list a ryxmsg
    // carries: the KForm reader must be registered before it.
    RegisterRyxReaders();
    RegisterPelkReaders();
    RegisterValidator();
    g_readersRegistered.store(true, std::memory_order_release);
  });
}
