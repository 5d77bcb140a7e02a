// Channel values, fragment lists and the channel server's diagnostic texts.
#include "mox/direct/ChannelValue.h"

#include <cstring>

namespace {

unsigned char* Bytes(ChannelValue* cv) { return reinterpret_cast<unsigned char*>(cv); }
const unsigned char* Bytes(const ChannelValue* cv) {
  return reinterpret_cast<const unsigned char*>(cv);
}

struct CiErrorText {
  int code;
  const char* text;
};

// The entry with code 0 ends the table, as GetCiErrMsg stops there; new texts go before it.
const CiErrorText kCiErrors[] = {
    {1001, "Slow consumer, data lost"},
    {2001, "Out Bcast data unvailable, # rx requests rejected"},
    {2002, "# In Bcast data lost"},
    {2003, "INBC Rx # exceeded window limit, msgs lost"},
    {2004, "BC from Host unreliable, #% missed"},
    {2005, "InBC unreliable for # hosts, ci shutdown"},
    {2006, "Remote host resync"},
    {4001, "Network Reliable, restore all stack, unplug DIAG"},
    {0, nullptr},
};

char kUnknownCiError[] = "Unknown ci Error Code";

// 16 + the part lengths + 4 x the part D words: the size the parts make.
unsigned PartsSize(const ChannelValue* cv) {
  return 16u + cv->lenA + cv->lenB + cv->lenC + 4u * cv->countD;
}

}  // namespace

// Built byte by byte, so the result does not depend on the host's byte order: 15 05 00 00 reads as
// 0x15050000.
ChanSel cv_Selector(const ChannelValue* cv) {
  const unsigned char* s = cv->sel;
  return (static_cast<ChanSel>(s[0]) << 24) | (static_cast<ChanSel>(s[1]) << 16) |
         (static_cast<ChanSel>(s[2]) << 8) | s[3];
}

void cv_SetSelector(ChannelValue* cv, ChanSel sel) {
  cv->sel[0] = static_cast<unsigned char>(sel >> 24);
  cv->sel[1] = static_cast<unsigned char>(sel >> 16);
  cv->sel[2] = static_cast<unsigned char>(sel >> 8);
  cv->sel[3] = static_cast<unsigned char>(sel);
}

unsigned cv_Size(const ChannelValue* cv) {
  // The size byte can claim up to 255; copies that go by this value stay within 127 bytes.
  return cv->size > kMaxChannelValue ? kMaxChannelValue : cv->size;
}

bool cv_CheckBytes(const void* data, unsigned len) {
  // The 16-byte head must be present before cv_QuickCheck may read its fields. The cast below is
  // only for its signature, as it writes nothing.
  if (!data || len < 16) return false;
  ChannelValue* cv = const_cast<ChannelValue*>(static_cast<const ChannelValue*>(data));
  return cv_QuickCheck(cv) && cv->size <= len;
}

extern "C" {

// Lays the parts back to back after the head and records each offset from the start of the value.
// The caller must provide room for 16 + lenA + lenB + lenC + 4 x countD bytes; that is not checked
// here. A null part with a length keeps its space, but its bytes are left as they were. The result
// is the offset of part B.
int cv_Create(int type, ChanSel* sel, unsigned lenA, char* a, unsigned lenB, char* b, unsigned lenC,
              char* c, unsigned countD, u_int32* d, ChannelValue* out) {
  unsigned char* p = Bytes(out);
  unsigned at = 16;
  out->type = static_cast<unsigned char>(type);
  out->reserved[0] = out->reserved[1] = 0;
  cv_SetSelector(out, sel ? *sel : 0);
  out->lenA = static_cast<unsigned char>(lenA);
  out->offA = static_cast<unsigned char>(at);
  if (lenA && a) std::memcpy(p + at, a, lenA);
  at += lenA;
  out->lenB = static_cast<unsigned char>(lenB);
  out->offB = static_cast<unsigned char>(at);
  if (lenB && b) std::memcpy(p + at, b, lenB);
  at += lenB;
  out->lenC = static_cast<unsigned char>(lenC);
  out->offC = static_cast<unsigned char>(at);
  if (lenC && c) std::memcpy(p + at, c, lenC);
  at += lenC;
  out->countD = static_cast<unsigned char>(countD);
  out->offD = static_cast<unsigned char>(at);
  for (unsigned i = 0; d && i < countD; ++i) {
    p[at++] = static_cast<unsigned char>(d[i] >> 24);
    p[at++] = static_cast<unsigned char>(d[i] >> 16);
    p[at++] = static_cast<unsigned char>(d[i] >> 8);
    p[at++] = static_cast<unsigned char>(d[i]);
  }
  // Without words to store, their space still counts towards the size.
  if (!d) at += 4 * countD;
  out->size = static_cast<unsigned char>(at);
  return static_cast<int>(16 + lenA);
}

void cv_CreateInet(int type, ChanSel* sel, unsigned port, char* address, ChannelValue* out) {
  if (!out || !address) return;
  // The port goes in high byte first: 3037 is 0x0BDD and is stored as 0B DD.
  char portBytes[2] = {static_cast<char>((port >> 8) & 0xFF), static_cast<char>(port & 0xFF)};
  char udp = 17;
  // The address must be 4 bytes already in network order. The parts start at 16, 18 and 19, and
  // the whole value takes 23 bytes.
  cv_Create(type, sel, 2, portBytes, 1, &udp, 4, address, 0, nullptr, out);
}

int cv_QuickCheck(ChannelValue* cv) {
  // A first selector byte of 0 is refused, so a value made with selector 0 does not pass even when
  // its size is right.
  if (!cv || cv->sel[0] == 0) return 0;
  // The true sum, not only its low byte: a value whose parts claim more than
  // 127 bytes would send every copy beyond its record.
  unsigned parts = PartsSize(cv);
  return parts <= static_cast<unsigned>(kMaxChannelValue) && cv->size == parts ? 1 : 0;
}

int cv_EquivCvs(ChannelValue* a, ChannelValue* b) {
  // Checking both values first bounds the comparison below, which covers the head as well as the
  // parts.
  if (!cv_QuickCheck(a) || !cv_QuickCheck(b) || a->size != b->size) return 0;
  return std::memcmp(a, b, a->size) == 0 ? 1 : 0;
}

int cv_SameHost(ChannelValue* a, ChannelValue* b) {
  if (!a || !b || a->lenC != b->lenC) return 0;
  // A part outside the record's 127 bytes is not compared.
  if (a->offC + a->lenC > kMaxChannelValue || b->offC + b->lenC > kMaxChannelValue) return 0;
  // The host parts may start at different offsets, so each is found through its own. Two values
  // without a host part count as the same host.
  const unsigned char* pa = Bytes(static_cast<const ChannelValue*>(a));
  const unsigned char* pb = Bytes(static_cast<const ChannelValue*>(b));
  return std::memcmp(pa + a->offC, pb + b->offC, a->lenC) == 0 ? 1 : 0;
}

void cv_PackCv(ChannelValue* cv, char* buf) {
  if (!cv || !buf) return;
  // The buffer needs room for the size the value claims, at most 127 bytes; memmove allows the two
  // to overlap.
  std::memmove(buf, cv, cv_Size(cv));
}

void cv_UnpackCv(char* buf, ChannelValue* cv) {
  if (!buf || !cv) return;
  // Taken before the move, which may overwrite the source when the two overlap.
  unsigned size = cv_Size(reinterpret_cast<ChannelValue*>(buf));
  std::memmove(cv, buf, size);
}

void htoncv(ChannelValue*) {}
void ntohcv(ChannelValue*) {}

int fl_Size(Fragment* list, int count) {
  if (!list || count <= 0) return 0;
  uint32_t sum = 0;
  for (int i = 0; i < count; ++i) sum += list[i].len;
  return static_cast<int>(sum);
}

void fl_Gather(Fragment* list, int count, char* out) {
  if (!list || !out) return;
  for (int i = 0; i < count; ++i) {
    // A fragment with a length but no data leaves a gap of that length in the output, so later
    // fragments keep their positions. The output must hold the sum of all lengths.
    if (list[i].len && list[i].data) std::memcpy(out, list[i].data, list[i].len);
    out += list[i].len;
  }
}

char* GetCiErrMsg(int code) {
  // The text is shared, constant storage that callers must neither change nor free. Any "#" in it
  // is returned as it stands.
  for (const CiErrorText* e = kCiErrors; e->code; ++e)
    if (e->code == code) return const_cast<char*>(e->text);
  return kUnknownCiError;
}

}  // extern "C"
