/* The point-to-point channels' test hooks: never installed. */
#ifndef QUOR3J_MOX_CLASSIC_API_MOX_MSA_INT_H
#define QUOR3J_MOX_CLASSIC_API_MOX_MSA_INT_H

#include "mox/classic_api/mox_msa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tests and fuzzing: forget every channel and node (their pipes are not
 * destroyed) and start uninitialised; put a channel record in a slot without
 * a pipe. */
void msa_reset_for_test(void);
msa_channel msa_create_unpiped_for_test(unsigned slot);
/* Nonzero: msa_create makes channels without a pipe (no channel server;
 * every send then fails with error 2). */
void msa_unpiped_channels_for_test(int on);
/* Subscribes without opening a pipe; the subject node (the closure the
 * channel layer would hand msa_packet_sink) or null. */
void *msa_subscribe_unpiped_for_test(msa_channel channel, const msa_subject *subject,
                                     void *closure);

#ifdef __cplusplus
}
#endif

#endif
