// The text parsers on arbitrary text: real, double, date, time, date-time
// and dotted IPv4; a real that parses is written back as text and must
// read back as a real of the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/troxCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // An exactly sized copy: the parsers read the text by its length.
  std::vector<char> bytes(data, data + size);
  TroxBufferPair text = {uint32_t(size), size ? bytes.data() : nullptr};
  TroxReal real;
  if (troxTextToReal(&real, &text) == TROX_RET_SUCCESS && !real.isBlank) {
    char area[96];
    TroxBufferPair out = {sizeof area, area};
    if (troxRealToText(&out, &real) != TROX_RET_SUCCESS) abort();
    // The text may read back in another form of the same number (120 at
    // hint 14 as 12 at hint 15), which writes the same text.
    TroxReal again;
    if (troxTextToReal(&again, &out) != TROX_RET_SUCCESS) abort();
    char area2[96];
    TroxBufferPair out2 = {sizeof area2, area2};
    if (troxRealToText(&out2, &again) != TROX_RET_SUCCESS || !troxBufferEqual(&out, &out2)) abort();
  }
  double d;
  troxTextToDouble(&d, &text);
  TroxDate date;
  troxTextToDate(&date, &text);
  TroxTime time;
  troxTextToTime(&time, &text);
  TroxDateTime dateTime;
  if (troxTextToDateTime(&dateTime, &text) == TROX_RET_SUCCESS) {
    char area[64];
    TroxBufferPair out = {sizeof area, area};
    troxDateTimeToText(&out, TROX_DT_DATETIME, &dateTime);
  }
  const std::string zeroTerminated(bytes.begin(), bytes.end());
  uint32_t address;
  if (troxIPv4FromText(zeroTerminated.c_str(), &address) == TROX_RET_SUCCESS) {
    char area[16];
    troxIPv4ToText(address, area);
    uint32_t again;
    if (troxIPv4FromText(area, &again) != TROX_RET_SUCCESS || again != address) abort();
  }
  troxMonthFromName(zeroTerminated.c_str());
  troxDomainTypeFromName(zeroTerminated.c_str());
  return 0;
}
