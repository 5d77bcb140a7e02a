// Fast forward-only reader of native MoxMsg field lists.
//
// The subscription client walks every received packet with these two records
// instead of building MoxField cursors: nothing is decoded or allocated, the
// reader only hands out pointers into the packet. The packet comes from the
// network, so every step checks what it reads against `end`; a field, name,
// size or hint that would run past it ends the walk: the step answers false,
// `failed` is set and `cur` is parked at `end`.
#ifndef QUOR3J_MSG_INTMOXMSG_H
#define QUOR3J_MSG_INTMOXMSG_H

#include <cstddef>
#include <cstdint>

struct IntMoxMsg {
  unsigned char* start = nullptr;  // first field
  unsigned char* cur = nullptr;    // next byte to read
  uint32_t length = 0;             // field-area length from the header
  unsigned char* end = nullptr;    // first byte after the field list
  bool failed = false;             // a step met a field cut short by `end`

  // Points the reader at a packed native message of which `received` bytes
  // are really there: start and cur 9 bytes past `packet`, length from the
  // header, end at the smaller of the header's length and the bytes received.
  // False (and an empty reader) when not even the header is there.
  bool Init(unsigned char* packet, size_t received);

  // Bytes left between cur and end; 0 when cur is not inside [start, end].
  size_t Left() const;
};

struct IntMoxField {
  uint8_t nameLength = 0;        // name length byte, NUL included
  uint8_t type = 0;              // descriptor & 0x1F
  uint8_t descriptor = 0;
  uint32_t size = 0;
  unsigned char id[4] = {0, 0, 0, 0};  // big-endian field id as in the buffer
  unsigned char* name = nullptr;       // NUL-terminated inside the buffer
  unsigned char* data = nullptr;

  // Reads the field at m.cur. With a hint (descriptor 0x40) cur is left at
  // the hint for getHint; otherwise cur moves past the field and its id.
  // False at the end of the list or when the field does not fit.
  bool getNextField(IntMoxMsg& m);

  // Reads the hint that follows a field read by getNextField: descriptor,
  // type, size and data then describe the hint. The hint of an ARRAY or
  // PARTIAL field has no data bytes (size is the element size or offset,
  // data is null). A field id that follows is read into id.
  bool getHint(IntMoxMsg& m);

  // Reads the head of the field at m.cur (name, descriptor, size) and leaves
  // cur at its data, which lies wholly before end; answers whether the field
  // is a UINT. The caller reads the value at cur and moves cur on itself.
  // A head or data past end answers false and ends the walk (m.failed).
  bool getNextSimpleUScalar(IntMoxMsg& m);
};

#endif
