// The Windows tree: the POSIX name of this header, read ahead with
// WinPosixAhead.h.
#include "win32/WinPosixAhead.h"
