// Pipe internals that tests reach.
#ifndef TROX_TRANSPORT_UTILS_KYTPIPE_INT_H
#define TROX_TRANSPORT_UTILS_KYTPIPE_INT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Candidate ports of the listener, in the order they are tried.
#define KYT_PIPE_PORT_CANDIDATES 100
uint16_t kyt_pipe_candidate_port(int32_t index);

// Called with the bound port after the listener listens and before the write
// end connects; none by default.
typedef void (*kyt_pipe_listen_hook)(uint16_t port);
void kyt_pipe_set_listen_hook(kyt_pipe_listen_hook hook);

// Limit in milliseconds on the connect and accept of kyt_create_pipe.
#define KYT_PIPE_CONNECT_LIMIT_MS 5000

#ifdef __cplusplus
}
#endif

#endif
