// File-system helpers exported by libquor3j: a re-entrant tokeniser, path
// resolution with environment-variable expansion, creation of a directory
// chain, a file-name test, a search along a path-list variable and the
// concatenation of two texts. The separator is '/'.
#ifndef QUOR3J_SUPPORT_FILEHELPERS_H
#define QUOR3J_SUPPORT_FILEHELPERS_H

#include <cstddef>
#include <string>

namespace ulv {
namespace support {

// Next token of text (changed in place) or null. Leading delimiters are
// skipped; the delimiter after the token becomes NUL and next points past
// it, or is null when the token ends the text. Pass next as the new text to
// go on.
char* ULV_STRTOK(char* text, const char* delimiters, char*& next);

// Writes into output (outputSize bytes) the absolute, normalised form of
// path: blanks dropped, $NAME expanded, relative paths prefixed with the
// working directory, "./" dropped and "../" applied. Empty text when the
// path expands to nothing, passes the work-area limits (2047 bytes expanded,
// 1023 bytes with the working directory) or does not fit into output.
void ULV_getFullPath(std::string path, char* output, size_t outputSize);

// Creates the directories of path (replaced by its resolved form unless it
// names an existing directory). The resolved file path whose directory is
// now ready and writable, or empty text.
std::string ULV_CreateDirectory(std::string& path);

// Creates every directory along the path ('/' or backslash separated), from
// the shortest, with mode 0744; failures are ignored. Always true.
bool ULV_WriteDirectory(const std::string& directory);

// False when name holds one of '"', '*', ':', '<', '>', '?', '|'.
bool ULV_checkValidName(const std::string& name);

// Writes into output (outputSize bytes) the first element of the list in
// the variable `name` (separated by blank, ':', line feed, tab, carriage
// return) that, followed by suffix, is readable; the whole value when none
// is; empty text when the variable is not set, a value or element passes
// 1023 bytes, or the result does not fit into output.
void ULV_getEnvironment(const std::string& name, const std::string& suffix, char* output, size_t outputSize);

std::string ULV_fileName(const std::string& first, const std::string& second);

}  // namespace support
}  // namespace ulv

#endif
