// The channel layer's test hooks: never installed.
#ifndef QUOR3J_MOX_DIRECT_MOXCHANNELS_INT_H
#define QUOR3J_MOX_DIRECT_MOXCHANNELS_INT_H

// Forgets the token table and the token file (tests).
void chan_ResetTokensForTest();

#endif
