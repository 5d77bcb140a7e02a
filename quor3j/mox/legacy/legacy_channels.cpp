// Channel functions for programs that use the channel layer directly.
#include "mox/legacy/legacy_channels.h"

#include <cstdlib>
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/legacy/legacy_subject_int.h"

namespace {

// Size of each block handed to callers, and the most that is copied from a channel value.
constexpr unsigned kBlock = 64;

// The caller's block stands for the subscription: the value the channel
// layer handed out is copied over the block, and the block takes that value's
// place in the channel layer's table, so that chan_Destroy (Unsubscribe) of
// the block finds it. The value handed out is freed.
void TakeReturned(MoxChannels* channels, ChannelValue* block, ChannelValue* returned,
                  ChanCallback callback, void* closure) {
  // When the layer handed back the block itself, it is already the value in the table, and going
  // on would free it.
  if (returned == block) return;
  unsigned size = cv_Size(returned);
  if (size > kBlock) size = kBlock;
  std::memset(block, 0, kBlock);
  std::memcpy(block, returned, size);
  // The old entry goes before the new one is added, and the value is freed last, once the table no
  // longer holds it.
  channels->DeleteClient(returned, nullptr);
  channels->AddClient(block, callback, closure);
  std::free(returned);
}

}  // namespace

ChannelValue* Mox_CreatePtpChannel2(MoxChannels* channels, const char* service, int network,
                                    ChanCallback callback, void* closure) {
  if (!service || network == 0 || !callback) return nullptr;
  quor_host_id();
  const int token = chan_ServiceToken(const_cast<char*>(service));
  // A token of 0 skips the allocation, so an unknown service and a failed allocation end in the
  // same error branch below.
  ChannelValue* block = token ? static_cast<ChannelValue*>(std::calloc(1, kBlock)) : nullptr;
  if (!block) {
    MoxOutput.Err(
        "\n**********************************************************\n\n NULL channel data "
        "(chanlot=%p, token=%d, service=%s)\n\n Unable to create a logical point-to-point address "
        "for\n ciServer based RPC communication. Likely reasons are:\n\n   1. could not find "
        "configuration file \"service.tokens\"\n   2. service.tokens config does not contain an "
        "entry for\n      service name "
        "\"%s\"\n\n**********************************************************\n\n",
        static_cast<void*>(block), token, service, service);
    return nullptr;
  }
  // The address is one byte of network, one byte of token and 0xFFFF: network 0x12 with token 5
  // gives 0x1205FFFF. Higher bits of both numbers are cut off.
  const uint32_t address = (static_cast<uint32_t>(network & 0xFF) << 24) |
                           (static_cast<uint32_t>(token & 0xFF) << 16) | 0xFFFFu;
  quor_chan_from_address(block, address);
  ChannelValue* returned = nullptr;
  // Without a channel layer the code is -1, which takes the same path as a refused subscription.
  const int r = channels ? channels->Subscribe(block, callback, closure, &returned) : -1;
  if (r != 0 || !returned) {
    MoxOutput.Err("Unable to make %s ptp channel (code=%d)\n", service, r);
    // TakeReturned has not run yet, so the block was not entered in the table by this function and
    // a plain free ends it.
    std::free(block);
    return nullptr;
  }
  TakeReturned(channels, block, returned, callback, closure);
  return block;
}

ChannelValue* Mox_CreatePtpChannel(const char* service, int network, ChanCallback callback,
                                   void* closure) {
  return Mox_CreatePtpChannel2(moxChannels, service, network, callback, closure);
}

// Works like Mox_CreatePtpChannel2, but the address comes from hashing the subject, so no service
// token is needed. A subject that cannot be hashed is refused before anything is subscribed.
ChannelValue* Mox_CreateSubjectChannel2(MoxChannels* channels, const char* subject, int network,
                                        ChanCallback callback, void* closure) {
  if (!subject || network == 0 || !callback) return nullptr;
  ChannelValue* block = static_cast<ChannelValue*>(std::calloc(1, kBlock));
  if (!block) {
    MoxOutput.Err("NULL channel data (chanlot=NULL)\n");
    return nullptr;
  }
  if (subsc_chan_from_subj(block, subject, '.', network) != 0) {
    MoxOutput.Err("Unable to hash %s channel (code=%d)\n", subject, QUOR_ERROR_SUBJECT_TOO_LONG);
    std::free(block);
    return nullptr;
  }
  ChannelValue* returned = nullptr;
  const int r = channels ? channels->Subscribe(block, callback, closure, &returned) : -1;
  if (r != 0 || !returned) {
    MoxOutput.Err("Unable to make %s channel (code=%d)\n", subject, r);
    std::free(block);
    return nullptr;
  }
  TakeReturned(channels, block, returned, callback, closure);
  return block;
}

ChannelValue* Mox_CreateSubjectChannel(const char* subject, int network, ChanCallback callback,
                                       void* closure) {
  return Mox_CreateSubjectChannel2(moxChannels, subject, network, callback, closure);
}

// With a channel given, subject and network are ignored. Without one, the channel value is built
// in a local buffer for this one publish. The subject is hashed before the layer is checked, so a
// bad subject returns 1 even when channels is null, and a null layer otherwise returns -1.
int Mox_SendChannel2(MoxChannels* channels, ChannelValue* channel, const char* subject, int network,
                     const void* data, unsigned length) {
  char buf[128];
  if (!channel) {
    channel = reinterpret_cast<ChannelValue*>(buf);
    if (!subject || subsc_chan_from_subj(channel, subject, '.', network) != 0) return 1;
  }
  if (!channels) return -1;
  return channels->Publish(channel, const_cast<void*>(data), length, nullptr);
}

int Mox_SendChannel(ChannelValue* channel, const char* subject, int network, const void* data,
                    unsigned length) {
  return Mox_SendChannel2(moxChannels, channel, subject, network, data, length);
}
