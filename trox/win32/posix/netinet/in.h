// The Windows tree: the POSIX name of this header, read ahead with
// troxWinPosix.h.
#include "win32/troxWinPosix.h"
