// Internals of MoxFList: reading the field-list and field-map files token
// by token, and the keys of one token.
#ifndef QUOR3J_MSG_CACHE_MOXFLIST_INT_H
#define QUOR3J_MSG_CACHE_MOXFLIST_INT_H

#include "msg/cache/MoxFList.h"

namespace moxflist_int {

// Reads a configuration file; false after "Can't open %s.\n".
bool ReadFile(MoxCache* cache, const char* path, MoxCfile& file);
// Hands each top-level token to the callback; 1 when every token was fine,
// else 0 after "Error in reading %s\n" (a callback stopped the reading) or
// "Error in reading %s. See log for detail.\n" (bad tokens were counted).
int RunTokens(MoxCache* cache, const char* path, MoxCfile& file, MoxFList::TokenFn callback,
              void* closure);
// The token's name for messages ("<null>" when it has none).
const char* TokenName(const MoxCfileToken* token);
// The value of a key below the token, or null when absent.
const char* KeyText(MoxCfileToken* token, const char* key);
// An integer key: false when absent; a present value that is not an integer
// reads as 0.
bool KeyInt(MoxCfileToken* token, const char* key, int& value);

}  // namespace moxflist_int

#endif  // QUOR3J_MSG_CACHE_MOXFLIST_INT_H
