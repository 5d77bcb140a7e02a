// Feeds an arbitrary byte stream, in arbitrary chunk sizes, to the reader of
// the daemon link. Input: one byte that picks the chunk sizes and the agreed
// maximum message size, then the stream.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "busclient/ryx_link_int.h"

namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t config = data[0];
  ++data;
  --size;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

  // A synchronous session record: no event manager, no registrations.
  struct ryx_SessionRec* session =
      static_cast<struct ryx_SessionRec*>(calloc(1, sizeof(struct ryx_SessionRec)));
  session->synchronous = 1;
  _ryx_DSInit(&session->idleBuffers, 10);

  unsigned char record[64];
  _ryx_ipqDescribeTransport(record);
  uint32_t agreed = (config & 0x80) ? 4096 : RYX_IPQ_MAX_MESSAGE;
  record[20] = uint8_t(agreed >> 24);
  record[21] = uint8_t(agreed >> 16);
  record[22] = uint8_t(agreed >> 8);
  record[23] = uint8_t(agreed);
  _ryx_Link* link = nullptr;
  if (_ryx_ipqInit(&link, session, record, sv[0]) != 0) abort();

  uint32_t rng = config * 2654435761u + 1;
  size_t off = 0;
  while (off < size && !link->broken) {
    rng = rng * 1103515245u + 12345u;
    size_t chunk = (config & 0x40) ? 1 : 1 + (rng >> 16) % 300;
    if (chunk > size - off) chunk = size - off;
    if (write(sv[1], data + off, chunk) != ssize_t(chunk)) break;
    off += chunk;
    for (;;) {
      ryxmb* msg = _ryx_ipqDequeue(link);
      if (msg != nullptr) {
        // Whole messages only: header inside the limits, length word exact.
        if (msg->length <= 8 || msg->length > agreed || be32(msg->data) != msg->length ||
            be32(msg->data + 4) != 0x9955EEAAu)
          abort();
        _ryxmb_Release(msg);
        continue;
      }
      if (link->status != RYX_IPQ_EMPTY) break;
      int left = 0;
      if (ioctl(sv[0], FIONREAD, &left) != 0 || left == 0) break;
    }
    if (link->broken && link->receive != nullptr) abort();  // nothing held after an error
  }

  _ryx_ipqTerminate(link, 0);  // closes sv[0]
  close(sv[1]);
  _ryxmb_FreeIdle(session);
  free(session);
  return 0;
}
