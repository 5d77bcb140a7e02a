// Loopback wake-up pipe: two connected non-blocking TCP sockets on 127.0.0.1.
// Producers write one byte per event to the write end; one consumer waits on
// the read end (poll), reads the byte and does the work.
#ifndef TROX_TRANSPORT_UTILS_KYTPIPE_H
#define TROX_TRANSPORT_UTILS_KYTPIPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kyt_pipe {
  int32_t readSock;   // the accepted end; -1 when not open
  int32_t writeSock;  // the connecting end; -1 when not open
  int32_t active;     // 1 after a successful kyt_create_pipe
} kyt_pipe;

void kyt_pipe_init(kyt_pipe *pipe);
// Builds the socket pair; 1 on success, 0 on failure (nothing left open).
int32_t kyt_create_pipe(kyt_pipe *pipe);
// readSock when active, else -1.
int32_t kyt_pipe_read_fd(const kyt_pipe *pipe);
// One send of len bytes on the write end: the byte count, or -1.
int32_t kyt_pipe_write(kyt_pipe *pipe, const void *data, int32_t len);
// Reads size bytes with short retries: size, 0 when the write end has closed,
// a negative value when nothing came.
int32_t kyt_pipe_read(kyt_pipe *pipe, void *buf, int32_t size);
// Closes both ends of an active pipe; nothing on an inactive one.
void kyt_destroy_pipe(kyt_pipe *pipe);

#ifdef __cplusplus
}
#endif

#endif
