#ifndef QUOR3J_MOX_DIRECT_CHANNELVALUE_H
#define QUOR3J_MOX_DIRECT_CHANNELVALUE_H

// Channel values: the self-contained byte record that names one channel of
// the local channel server, and fragment lists.
//
// A channel value travels as its bytes, so the record is big-endian on every
// host: the selector at offset 4 is stored most significant byte first (byte 0
// the stack, bit 23 the broadcast bit), part A (the port) as a big-endian
// 16-bit number, part C (the host) in network order, part D words
// big-endian. A ChanSel handed to these functions by pointer is a host-order
// number. htoncv/ntohcv leave the record as it is.

#include <stdint.h>

typedef uint32_t ChanSel;
typedef uint32_t u_int32;

// The fixed head of a channel value; parts A to D follow it back to back.
// Every member is a byte, so any byte buffer may be used as one.
typedef struct ChannelValue {
  unsigned char size;  // total size in bytes (at most 127)
  unsigned char type;  // 2 Internet channel; 0xFF the channel layer's own value
  unsigned char reserved[2];
  unsigned char sel[4];  // big-endian selector
  unsigned char lenA, offA, lenB, offB, lenC, offC, countD, offD;
} ChannelValue;

typedef struct Fragment {
  uint32_t len;
  char* data;
} Fragment;

#ifdef __cplusplus
static const int kChanSelBroadcast = 0x800000;
static const int kMaxChannelValue = 127;

extern "C" {
#endif
int cv_Create(int type, ChanSel* sel, unsigned lenA, char* a, unsigned lenB, char* b, unsigned lenC,
              char* c, unsigned countD, u_int32* d, ChannelValue* out);
void cv_CreateInet(int type, ChanSel* sel, unsigned port, char* address, ChannelValue* out);
int cv_QuickCheck(ChannelValue* cv);
int cv_EquivCvs(ChannelValue* a, ChannelValue* b);
int cv_SameHost(ChannelValue* a, ChannelValue* b);
void cv_PackCv(ChannelValue* cv, char* buf);
void cv_UnpackCv(char* buf, ChannelValue* cv);
void htoncv(ChannelValue* cv);
void ntohcv(ChannelValue* cv);
int fl_Size(Fragment* list, int count);
void fl_Gather(Fragment* list, int count, char* out);
char* GetCiErrMsg(int code);

#ifdef __cplusplus
}

// The host-order selector of a channel value; its stored form.
ChanSel cv_Selector(const ChannelValue* cv);
void cv_SetSelector(ChannelValue* cv, ChanSel sel);
// The size a channel value claims, at most 127.
unsigned cv_Size(const ChannelValue* cv);
// Whether the len bytes at data hold one whole channel value that passes
// cv_QuickCheck (its size within len).
bool cv_CheckBytes(const void* data, unsigned len);
#endif

#endif
