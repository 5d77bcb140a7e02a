// Arbitrary bytes as the first answer on a streaming channel, as the bytes
// available on a replacement stream, and as a response header line.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "Lanx/Impl/lanxhttpclient_int.h"
#include "Lanx/Impl/lanxwininet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint32_t length = static_cast<uint32_t>(size);
  uint32_t id = 0xFFFFFFFF;
  int32_t rc = lanxWinInetConnMsg(size ? data : nullptr, length, &id);
  if (rc == LANX_WININET_MSG_OK) {
    // Accepted only as {00 07, any, id} within 7..6144 bytes.
    if (size < 7 || size > 6144 || data[0] != 0 || data[1] != 7) abort();
    uint32_t expected = (uint32_t(data[3]) << 24) | (uint32_t(data[4]) << 16) | (uint32_t(data[5]) << 8) | data[6];
    if (id != expected) abort();
  } else if (rc != LANX_WININET_MSG_INVALID && rc != LANX_WININET_MSG_UNREADABLE) {
    abort();
  }
  if (size > 6144 && rc != LANX_WININET_MSG_UNREADABLE) abort();
  // An acknowledgement is taken whenever a byte is there.
  if (lanxWinInetAckSize(length) != (size >= 1 ? 1 : 0)) abort();
  int32_t status = lanxHcStatusCode(reinterpret_cast<const char *>(data), size);
  if (status < -1 || status > 9999) abort();
  return 0;
}
