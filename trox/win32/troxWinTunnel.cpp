// The HTTP tunnel's transport entry in the Windows tree: no HTTP client
// library is built for Windows here, so the entry cannot be set and a
// connection of type 1 or 2 fails with "Unable to set WinInet functions.".
#include "Lanx/Impl/lanxwininet.h"

int32_t lanxSetWinInetFunctions(void) { return 0; }

// Never reached: no channel runs on the tunnel's entry here.
int32_t lanxWinInetAddressText(LanxTransportObj, char *text, size_t size) {
  if (text && size) text[0] = '\0';
  return -1;
}

// Never reached either: no tunnel is ever registered for a wake-up here.
void lanx11WinInetWake(void *) {}
