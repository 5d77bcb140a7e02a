// Registration of the Pelkline reader and the fixed-point text helpers; not
// part of the API.
#ifndef QUOR3J_MSG_MOXMSGPELK_INT_H
#define QUOR3J_MSG_MOXMSGPELK_INT_H

#include <cstdint>

namespace moxmsg_internal {

// Registers the Pelkline reader steps and adds the Pelkline handle to the
// dictionary hooks already installed (every message starts on the
// process-wide dictionary). Runs its work once.
void RegisterPelkReaders();

}  // namespace moxmsg_internal

// Fixed-point text of value with decimals (0 to 9, others count as 0)
// places after the point, NUL-terminated in out of size bytes; a text that
// does not fit leaves out empty (when size allows) and gives false.
bool mox_fformat(char* out, uint32_t size, double value, int decimals);
bool mox_fformat_fcvt(char* out, uint32_t size, double value, int decimals);

#endif  // QUOR3J_MSG_MOXMSGPELK_INT_H
