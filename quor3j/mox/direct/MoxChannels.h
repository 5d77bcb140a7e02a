#ifndef QUOR3J_MOX_DIRECT_MOXCHANNELS_H
#define QUOR3J_MOX_DIRECT_MOXCHANNELS_H

// The channel layer: subscriptions and publications on channels of the local
// channel server, and the C interface chan_/chanL_ on the process-wide
// default instance.

#include <cstdint>

#include "mox/direct/ChannelValue.h"

// This host's IPv4 address (network order), looked up once.
uint32_t chan_OwnHost();
// Forgets the token table and the token file (tests).
void chan_ResetTokensForTest();

extern "C" {
ChannelValue* chan_MakeChannel(char* service, char* host);
void chan_SetTokenFile(char* file);
char* chan_TokenName(int token);
int chan_ServiceToken(char* service);
}

#endif
