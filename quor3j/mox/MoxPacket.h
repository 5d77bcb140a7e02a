// Packet fields at any alignment in network byte order (big-endian), and a
// hexadecimal packet dump.
#ifndef QUOR3J_MOX_MOXPACKET_H
#define QUOR3J_MOX_MOXPACKET_H

#include <cstdint>

int8_t zok_get_i8(const void* p);
uint8_t zok_get_u8(const void* p);
int16_t zok_get_i16(const void* p);
uint16_t zok_get_u16(const void* p);
int32_t zok_get_i32(const void* p);
uint32_t zok_get_u32(const void* p);
float zok_get_f32(const void* p);
double zok_get_f64(const void* p);
// Port and IPv4 address as held in a socket address: copied unchanged.
uint16_t zok_get_ipport(const void* p);
uint32_t zok_get_ipaddr(const void* p);

void* zok_set_i8(void* p, int8_t v);
void* zok_set_u8(void* p, uint8_t v);
void* zok_set_i16(void* p, int16_t v);
void* zok_set_u16(void* p, uint16_t v);
void* zok_set_i32(void* p, int32_t v);
void* zok_set_u32(void* p, uint32_t v);
void* zok_set_f32(void* p, float v);
void* zok_set_f64(void* p, double v);
void* zok_set_ipport(void* p, uint16_t v);
void* zok_set_ipaddr(void* p, uint32_t v);

int16_t get_unaligned_short(const void* p);
int32_t get_unaligned_long(const void* p);
float get_unaligned_float(const void* p);
double get_unaligned_double(const void* p);
void* set_unaligned_short(void* p, int16_t v);
void* set_unaligned_long(void* p, int32_t v);
void* set_unaligned_float(void* p, float v);
void* set_unaligned_double(void* p, double v);

// Hexadecimal dump of data through MoxOutput.Err, 20 bytes a line.
void _moxPacketPrintRaw(const char* title, const unsigned char* data, int size);

#endif
