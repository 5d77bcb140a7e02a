// Wire form of arbitration packets. A DATA datagram is the 16-byte header
// followed by the packed user messages untouched; a HEARTBEAT carries a
// 4-byte zero word behind the header (20 bytes), as other non-DATA packets
// of the transport do. Received datagrams are checked and converted here,
// not by the protocol engine's conversion, whose packet types differ.
#ifndef TROX_DLA_FENLDLA_WIRE_H
#define TROX_DLA_FENLDLA_WIRE_H

#include <stdint.h>

#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"

#ifdef __cplusplus
extern "C" {
#endif

// In place, before sending (once per packet, whatever the networks).
void fenlDLA_toWire(fenlCW_NativePkt *pkt);
// After receiving n bytes at buffer + 8: 1 with the packet in memory form,
// or 0 for a refused datagram (shorter than the header, a header length
// other than 16, or longer than the buffer).
int fenlDLA_toMemory(fenlCW_NativePkt *pkt, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
