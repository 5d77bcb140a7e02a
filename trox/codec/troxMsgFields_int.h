// The extended header of a message record by its class, shared by the
// message codec and the message services.
#ifndef TROX_CODEC_TROXMSGFIELDS_INT_H
#define TROX_CODEC_TROXMSGFIELDS_INT_H

#include "codec/troxMessage.h"

namespace trox_codec {

// None for a class outside 1..8.
inline TroxBufferPair* extendedHeaderOf(TroxMsg& m) {
  switch (m.msgBase.msgClass) {
    case TROX_MC_REQUEST: return &m.requestMsg.extendedHeader;
    case TROX_MC_REFRESH: return &m.refreshMsg.extendedHeader;
    case TROX_MC_STATUS: return &m.statusMsg.extendedHeader;
    case TROX_MC_UPDATE: return &m.updateMsg.extendedHeader;
    case TROX_MC_CLOSE: return &m.closeMsg.extendedHeader;
    case TROX_MC_ACK: return &m.ackMsg.extendedHeader;
    case TROX_MC_GENERIC: return &m.genericMsg.extendedHeader;
    case TROX_MC_POST: return &m.postMsg.extendedHeader;
    default: return nullptr;
  }
}

}  // namespace trox_codec

#endif
