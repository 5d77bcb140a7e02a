// Publishing legacy records: the publish packet (0x8E01, the "quor" token,
// the sequence number, the packed subject padded to a multiple of 4, the
// record) sent on the publish channel "zub".
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_qrm_int.h"

namespace {

using kform::PutBE16;

// Start-up and the channel are each done once, on the first quor_publish that gets that far, and
// kept for the following calls.
bool g_started = false;
bool g_haveChannel = false;
alignas(8) unsigned char g_channel[128];
// -1 means not looked up yet; the masked token lies between 0 and 255, so it cannot be mistaken
// for that.
int g_token = -1;
uint16_t g_sequence = 0;
// The packet is built in this single static buffer and numbered from one counter, so calls to
// quor_publish must not overlap.
unsigned char g_packet[QUOR_PUBLISH_PACKET_MAX];

int DefaultPublish(ChannelValue* channel, const unsigned char* bytes, unsigned length) {
  if (!pub_side) return -1;
  return static_cast<int>(
      pub_side->Publish(channel, const_cast<unsigned char*>(bytes), length, nullptr));
}

QuorPublishTransmit g_transmit = DefaultPublish;

}  // namespace

extern "C" {

// Returns the procedure it replaces so that a caller can put it back; null restores the default.
QuorPublishTransmit quor_SetPublishTransmit(QuorPublishTransmit t) {
  QuorPublishTransmit old = g_transmit;
  g_transmit = t ? t : DefaultPublish;
  return old;
}

void quor_ResetPublishForTest(void) {
  g_started = false;
  g_haveChannel = false;
  g_token = -1;
  g_sequence = 0;
}

// Wraps a record in a publish packet and sends it, returning 0 or an error code. Start-up and the
// channel come before the argument checks, so a call with bad arguments can still leave them set
// up.
int quor_publish(const char* subject, const void* kform, int length, const char* channelName) {
  if (!g_started) {
    g_started = true;
    if (chan_Init() != CHAN_OK) {
      // Undone so that the next call tries the initialisation again.
      g_started = false;
      return QUOR_ERROR_CHAN_INIT_FAILED;
    }
    if (!pub_side && chan_DefaultMoxChannels()) QUOR_SetDefaultChannel(chan_DefaultMoxChannels());
  }
  // channelName has an effect only until the channel has been made; after that the stored copy is
  // used whatever name is passed.
  if (!g_haveChannel) {
    char* host = channelName && *channelName ? const_cast<char*>(channelName) : nullptr;
    ChannelValue* cv = chan_MakeChannel(const_cast<char*>("zub"), host);
    if (!cv || cv_Size(cv) > sizeof g_channel) return QUOR_ERROR_BAD_CHANNEL;
    std::memcpy(g_channel, cv, cv_Size(cv));
    g_haveChannel = true;
  }
  if (!subject || length < 0 || (length > 0 && !kform)) return QUOR_ERROR_BAD_CHANNEL;
  if (std::strlen(subject) > QUOR_MAX_SUBJECT_TEXT) return QUOR_ERROR_SUBJECT_TOO_LONG;
  unsigned char packed[QUOR_MAX_SUBJECT_TEXT + 16];
  uint16_t packedLen = 0;
  QUOR_PackSubject(nullptr, subject, packed, &packedLen);
  if (g_token < 0) g_token = chan_ServiceToken(const_cast<char*>("quor")) & 0xFF;
  // Padding counts from the packet's start, with 14 bytes ahead of the subject: a packed length of
  // 11 ends at 25, so the area grows to 14 and the record starts at 28.
  uint32_t area = packedLen;
  while ((14 + area) % 4) ++area;
  const uint32_t total = 14 + area + static_cast<uint32_t>(length);
  if (total > sizeof g_packet) {
    MoxOutput.Err("publish: packet of %u bytes for %s exceeds %d bytes\n", total, subject,
                  QUOR_PUBLISH_PACKET_MAX);
    return QUOR_ERROR_DATA_TOO_LONG;
  }
  // Taken only after the size check, so a record that is too long uses up no number, whereas a
  // failed transmission does. It wraps from 65535 to 0.
  ++g_sequence;
  unsigned char* p = g_packet;
  PutBE16(p, 0x8E01);
  PutBE16(p + 2, 0);
  PutBE16(p + 4, static_cast<unsigned>(g_token));
  PutBE16(p + 6, 1);
  // The length field leaves out the first 8 bytes of the packet: a total of 128 is written as 120.
  PutBE16(p + 8, total - 8);
  PutBE16(p + 10, g_sequence);
  PutBE16(p + 12, area);
  std::memcpy(p + 14, packed, packedLen);
  std::memset(p + 14 + packedLen, 0, area - packedLen);
  if (length) std::memcpy(p + 14 + area, kform, static_cast<size_t>(length));
  // A feed handler sends records of message type 4 or 9 (the KForm's second
  // u16) to the Qrm instead.
  ChannelValue* to = reinterpret_cast<ChannelValue*>(g_channel);
  // At least 4 bytes are needed before the message type at offset 2 can be read; a shorter record
  // goes out on the ordinary channel.
  if (Fh_state.active && Fh_state.cv && length >= 4) {
    const unsigned msgType = kform::BE16(static_cast<const unsigned char*>(kform) + 2);
    if (msgType == 4 || msgType == 9) to = Fh_state.cv;
  }
  const int r = g_transmit(to, g_packet, total);
  if (r != 0) {
    MoxOutput.Err("publish: error %d\n", r);
    return QUOR_ERROR_BAD_CHANNEL;
  }
  return 0;
}

// Encodes the data and hands the result to quor_publish. A recordKind of 2 is checked first and
// wins over the format. With NRTI_FORMAT_BUFFER the message type, record type, sequence number and
// status arguments are not used. An unknown format returns 7.
int nrti_publish(const char* subject, int format, FC_STRUCT* cls, const void* formOrData,
                 int dataLength, int, int recordKind, int msgType, int recType, int seqNo,
                 int recStatus, int count, const uint16_t* fieldIds, const int16_t* offsets,
                 const int16_t* lengths, const void* const* data) {
  unsigned char* buffer = nullptr;
  int length = 0;
  int r;
  if (recordKind == 2)
    r = construct_page_kform(&buffer, &length, cls, msgType, recType, seqNo, recStatus, count,
                             fieldIds, offsets, lengths, data);
  else if (format == NRTI_FORMAT_FORMS)
    r = form_to_kform(&buffer, &length, cls, static_cast<Form*>(const_cast<void*>(formOrData)),
                      recordKind, msgType, recType, seqNo, recStatus);
  else if (format == NRTI_FORMAT_BUFFER)
    r = buffer_to_kform(&buffer, &length, cls, formOrData, dataLength);
  else
    return 7;
  if (r) return r;
  return quor_publish(subject, buffer, length, nullptr);
}

}  // extern "C"
