// Searching a list of directories for a file.
#ifndef QUOR3J_MOX_MOXPATH_H
#define QUOR3J_MOX_MOXPATH_H

#include <cstdio>

// Search types of path_do.
enum {
  MOX_PATH_ALL = 0,          // every directory in order
  MOX_PATH_REVERSE = 1,      // every directory from the last to the first
  MOX_PATH_FIRST = 2,        // only the first directory
  MOX_PATH_NOT_FIRST = 3,    // every directory except the first
  MOX_PATH_LITERAL = 256     // flag: `variable` is the list itself
};

enum { MOX_PATH_MAX_LIST = 2046, MOX_PATH_MAX_PATH = 1023 };

// Calls fn(path, arg) for the candidate paths of name until it answers
// nonzero and returns that answer (0 when no candidate succeeded). A name
// that starts with "/", "\\", "./" or a drive ("c:/", "c:\\") is tried as
// given. Otherwise the directories come from the environment variable
// `variable` (or from `variable` itself with MOX_PATH_LITERAL), separated by
// runs of blanks, colons, tabs, newlines and carriage returns. On success a
// heap copy of the path goes to *found when found is not null (free() it).
int path_do(const char* name, const char* variable, int type, int (*fn)(const char* path, int arg),
            int arg, char** found);

// 1 when path is accessible in the access mode (4: read), else 0.
int path_do_access(const char* path, int mode);

// Opens name along the directories of "cfile_path": only the first directory
// for a mode beginning with 'w', every directory in order otherwise.
FILE* zokFopen(const char* name, const char* mode);

#endif
