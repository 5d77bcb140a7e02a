// String helpers of the messaging API: case conversion, trimming, expansion
// of environment references, a reverse character search, and number parsers
// that never read past a given length (fixed-width record fields are not
// NUL-terminated). The parsers' "long" results are 32 bits wide.
#ifndef QUOR3J_MOX_MOXSTRING_H
#define QUOR3J_MOX_MOXSTRING_H

#include <cstddef>
#include <cstdint>

// Copies text with letters made upper (lower) case; out must hold the text.
void mox_to_upper(const char* text, char* out);
void mox_to_lower(const char* text, char* out);
// Copies text without leading and trailing white space; always returns 0.
int mox_strip_blanks(const char* text, char* out);
// Copies text into out (at most size - 1 characters and a NUL), with "$$"
// made "$" and "$NAME" replaced by the value of the environment variable
// NAME (nothing when unset, when NAME is empty or longer than 1023
// characters). A null text gives an empty result. Returns out; null when out
// is null or size is 0.
char* mox_strenv(char* out, const char* text, size_t size);
// The last character of text that occurs in set; null when none or when
// either text is null or empty.
char* mox_strrpbrk(char* text, const char* set);

// Decimal and hexadecimal parsers over at most `length` bytes (also stopping
// at a NUL). On overflow they set errno to ERANGE and saturate. When end is
// not null it receives the first byte not used.
int32_t mox_strntol(const char* text, unsigned length, char** end);
uint32_t mox_strntoul(const char* text, unsigned length, char** end);
uint32_t mox_strntoux(const char* text, unsigned length, char** end);
int64_t mox_strntoll(const char* text, unsigned length, char** end);
uint64_t mox_strntoull(const char* text, unsigned length, char** end);

#endif
