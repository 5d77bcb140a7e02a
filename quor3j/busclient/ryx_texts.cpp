// Result texts of the bus client. Every code not listed has the empty text,
// except for the event layer ("Unknown error.").
#include "busclient/ryx_int.h"

namespace {

// Turns numeric result codes into fixed English texts through three tables, one each for general,
// message and event codes. Each exported function picks the tables to search and their order,
// since the same number can mean different things: 8 is a memory shortage in one table and
// exceeded resources in another. The session argument is unnamed and never read, so the result
// depends on the code alone. Returned pointers refer to string literals, so callers must not free
// or modify them.
struct Text {
  int code;
  const char *text;
};

const Text kGeneral[] = {
    {0, "No error"},
    {1, "Initialization failed"},
    {2, "An invalid session handle was encountered"},
    {3, "An invalid argument was encountered"},
    {4, "A version mismatch was encountered"},
    {16, "Requested service was not found"},
    {17, "Requested network was not found"},
    {18, "Requested daemon was not found"},
    {20, "Unable to allocate enough memory"},
    {21, "The specified subject is not valid"},
    {22, "The daemon is not connected"},
    {23, "The listen identifier is invalid"},
    {24, "Unable to determine this host's name (gethostname failed.)"},
    {25, "Unable to determine this host's IP address (gethostbyname failed)."},
    {26, "Unable to determine this host's IP address."},
    {27, "The operation was not permitted."},
};

const Text kMessage[] = {
    {0, "No error"},
    {1, "Message buffer not initialized"},
    {2, "An invalid session handle was encountered"},
    {3, "An invalid argument was encountered"},
    {4, "A version mismatch was encountered"},
    {8, "Insufficient memory for the operation"},
    {9, "The name provided is not valid"},
    {10, "The data provided is invalid"},
    {11, "The specified field was not found"},
};

const Text kEvent[] = {
    {0, "No error"},
    {1, "Initialization failed"},
    {2, "An event id was invalid"},
    {3, "A source for an I/O event was not a valid file descriptor"},
    {4, "The condition for an I/O event was not valid"},
    {5, "The callback procedure was not valid"},
    {6, "The signal for a signal event was not valid"},
    {7, "The interval for a timer event was not valid"},
    {8, "Resources exceeded"},
    {9, "The underlying operating system cannot support the operation"},
    {10, "The event manager was not properly initialized"},
    {11, "The session is synchronous and does not support events"},
};

// N is deduced from the array, so a new row needs no separate count. The scan is linear, and the
// first row wins if a code appears twice.
template <size_t N>
const char *lookup(const Text (&table)[N], int code) {
  for (const Text &t : table)
    if (t.code == code) return t.text;
  // Null rather than a text, so that each caller can try another table or choose its own fallback.
  return nullptr;
}

}  // namespace

extern "C" {

const char *ryx_ErrorText(ryx_Session, int code) {
  const char *t = lookup(kGeneral, code);
  return t ? t : "";
}

// Message table first: code 1 gives "Message buffer not initialized" here, while 20 is found only
// in the general table.
const char *ryxmsg_ErrorText(ryx_Session, int code) {
  const char *t = lookup(kMessage, code);
  if (!t) t = lookup(kGeneral, code);
  return t ? t : "";
}

// Reverse order of ryxmsg_ErrorText; only code 1 differs, giving "Initialization failed".
const char *ryxadv_ErrorText(ryx_Session, int code) {
  const char *t = lookup(kGeneral, code);
  if (!t) t = lookup(kMessage, code);
  return t ? t : "";
}

// No fallback to the general table: code 20 yields "Unknown error." here.
const char *ryxevm_ErrorText(ryx_Session, int code) {
  const char *t = lookup(kEvent, code);
  return t ? t : "Unknown error.";
}

}  // extern "C"
