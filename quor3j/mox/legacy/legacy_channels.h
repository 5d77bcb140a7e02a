// Point-to-point and subject channels of the channel layer made from service
// names and subjects, and publishing on them.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_CHANNELS_H
#define QUOR3J_MOX_LEGACY_LEGACY_CHANNELS_H

#include "mox/direct/MoxChannels.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new 64-byte channel value, or null. The caller ends it with chan_Destroy
// (with MoxChannels::Unsubscribe of the layer it gave to a "2" form), which
// takes it out of the channel layer's table and then frees it: freeing it
// without that leaves the table entry behind, and freeing it again after a
// successful chan_Destroy frees it twice. A value chan_Destroy refused stays
// the caller's.
ChannelValue* Mox_CreatePtpChannel2(MoxChannels* channels, const char* service, int network,
                                    ChanCallback callback, void* closure);
ChannelValue* Mox_CreatePtpChannel(const char* service, int network, ChanCallback callback,
                                   void* closure);
ChannelValue* Mox_CreateSubjectChannel2(MoxChannels* channels, const char* subject, int network,
                                        ChanCallback callback, void* closure);
ChannelValue* Mox_CreateSubjectChannel(const char* subject, int network, ChanCallback callback,
                                       void* closure);
// The publish result, or 1 when no channel value is given and the subject
// cannot be hashed.
int Mox_SendChannel2(MoxChannels* channels, ChannelValue* channel, const char* subject, int network,
                     const void* data, unsigned length);
int Mox_SendChannel(ChannelValue* channel, const char* subject, int network, const void* data,
                    unsigned length);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
