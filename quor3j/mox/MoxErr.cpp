/*
 * Turns a family number and a code into a constant English text. Each family has its own table of
 * code and text rows, and one array of tables, indexed by family number, ties them together. Both
 * Print methods and the static per-family methods end in the same search; they differ in what a
 * miss gives, a fixed fallback text for Print and null for the static methods. Everything here is
 * constant data with static lifetime, so returned pointers stay valid, need no freeing and can be
 * read from several threads at once.
 */
#include "mox/MoxErr.h"

#include <cstring>

namespace {

// One code and its text. The code is stored rather than implied by the row's position, because a
// table may have gaps.
struct ErrRow {
  int32_t code;
  const char* text;
};

// A view of one family's rows. The count travels with the pointer because the tables differ in
// length and have no end marker.
struct ErrTable {
  const ErrRow* rows;
  int count;
};

// The codes here are not contiguous: 4 is followed by 16, 18 by 20 and 26 by 90. Code 16 sits at
// index 5, so a row must be found by comparing codes and not by indexing.
const ErrRow kSession[] = {
    {0, "None"},
    {1, "Initialization failed"},
    {2, "An invalid Mox session/instance handle was provided"},
    {3, "An invalid argument was encountered"},
    {4, "A version mismatch was encountered"},
    {16, "Requested service was not found"},
    {17, "Requested network was not found"},
    {18, "Requested communication daemon was not found"},
    {20, "Unable to allocate enough memory"},
    {21, "The specified subject is not valid"},
    {22, "The demon is not connected"},
    {23, "The listen identifier is invalid"},
    {24, "Unable to determine this host's name (gethostname failed)"},
    {25, "Unable to determine this host's IP address (gethostbyname failed)"},
    {26, "Unable to determine this host's IP address"},
    {90, "Bad channel value or channels operation failed"},
};

// Code 1 means failed initialization here but a bad argument in most of the other tables, so a
// code says nothing without its family.
const ErrRow kEvm[] = {
    {0, "None"},
    {1, "Initialization failed"},
    {2, "An event id was invalid"},
    {3, "A source for an I/O event was not a valid file descriptor"},
    {4, "The condition for an I/O event was not valid"},
    {5, "The callback procedure was not valid"},
    {6, "The signal for a signal event was not valid"},
    {7, "The interval for a timer event was not valid"},
    {8, "System resource limit exceeded or memory allocation failed"},
    {9, "The underlying operating system can't support the operation"},
    {10, "The event manager was not properly initialized"},
    {11, "The session is synchronous and does not support events"},
};

const ErrRow kFault[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Must first invoke Register() method with required info"},
    {3, "No fault tolerance is currently active"},
    {4, "Not able to reconfigure while fault tolerance is running"},
    {5, "Unable to send heartbeat from PRIMARY mode program"},
    {6, "Socket initialization failed (likely already being used)"},
};

const ErrRow kMsg[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Message or field was not created by MoxMsg methods"},
    {3, "Version of message or field does not match Mox's version"},
    {4, "Attempted to append or update a static Mox message"},
    {5, "Attempted to increase memory of a fixed size Mox message"},
    {6, "Insufficient memory for the operation"},
    {7, "Unable to open or read specified input file"},
    {8, "Input file does not contain correct message syntax"},
    {9, "The specified field was not found"},
    {10, "Callback function returned non-zero during Apply"},
    {11, "Could not access first/next field of message"},
    {12, "Message contained NULL field or message name"},
    {13, "Specified data dictionary has already been loaded/unpacked"},
    {14, "Exceeded maximum limit of MoxMsgView"},
    {15, "A given buffer is not correct follows MoxMsg/Pelk/Kform protocol"},
    {16, "A given buffer is not correct follows MoxMsg/Pelk/Kform data"},
    {17, "A given buffer is not correct follows VARNEX format"},
};

const ErrRow kLog[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Unable to create backup file before start of logging"},
    {3, "Unable to open specified file for logging"},
    {4, "Errors occurred attempting to write to log file"},
    {5, "Unable to reopen log file after swapping files"},
};

// Not every nonzero code is a failure: 7 reports the end of an iteration and 17 a successful
// addition.
const ErrRow kCache[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Item with specified subject not found in data cache"},
    {3, "Insufficient memory for data cache operation"},
    {4, "Existing cached message was overwritten/replaced"},
    {5, "Cache item contains or contained no MoxMsg data"},
    {6, "Could not access first/next field of cache item MoxMsg"},
    {7, "Reached end of iteration through cached MoxMsgs"},
    {8, "Unable to write MoxCache database to disk"},
    {9, "Unable to read MoxCache database from disk"},
    {10, "The MoxCache object is not active/initialized"},
    {11, "The MoxCache object is already active/initialized"},
    {12, "MoxCache control limit prevented message insertion"},
    {13, "MoxCache extract as GFORM failed"},
    {14, "MoxCache extract found no delta fields"},
    {15, "MoxCache extract found this is not a delta update"},
    {16, "Exceeded maximum limit of MoxCacheView"},
    {17, "MoxCache fid addition is success"},
    {18, "Exceeded maximum limit of buffer"},
    {19, "MoxCache read configuration failed"},
};

const ErrRow kTarvik[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Unable to create RYX session/instance handle"},
    {3, "Unable to create RYX _INBOX handle for Tarvik replies"},
    {4, "Unable to register RYX ListenSubject callbacks"},
};

// A granted entitlement is code 1 here, not 0, so testing for nonzero does not tell whether access
// was refused.
const ErrRow kEt[] = {
    {0, "None"},
    {1, "Entitlement Granted"},
    {2, "Entitlement Denied"},
    {3, "Entitlement Partial (for news)."},
    {4, "No match found for subject."},
    {5, "An invalid or null argument was provided to method"},
    {6, "Entitlement check failed"},
};

const ErrRow kSock[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Unable to connect to PLOV cache"},
    {3, "Must establish PLOV cache connection before requesting data"},
    {4, "Message returned from PLOV cache not able to be decoded"},
    {5, "Message returned from PLOV does not contain reply data"},
    {6, "Could not access first/next message from reply message"},
    {7, "Could not access first/next message from reply message"},
};

// Conditions shared with other families have their own numbers here: lack of memory is 10, but 6
// in kMsg, 3 in kCache and 2 in kCompress. Codes cannot be carried from one family to another
// unchanged.
const ErrRow kQuor3[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Message is not in QUOR3 protocol format"},
    {3, "Incoming packet data could not be decoded"},
    {4, "Invalid and possibly corrupted memory was detected"},
    {5, "Failed to process subject in MoxCache"},
    {6, "The transport being used is has not been initialized properly"},
    {7, "The transport being used reported an error"},
    {8, "The request was denied due to subject based entitlements"},
    {9, "Caching is not enabled on the MoxServiceTable"},
    {10, "Insufficient memory for the operation"},
    {11, "Cache extract found no delta fields"},
    {12, "Cache extract found this is not a delta update"},
    {13, "Failed to request the service list due to a problem with the transport layer"},
    {14, "Validation warning for QUOR3 message protocol"},
    {15, "Validation error for QUOR3 message protocol"},
};

const ErrRow kCompress[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Insufficient system memory for the operation"},
    {3, "Destination buffer size is insufficient for the operation"},
    {4, "Source data is not in valid compression format"},
    {5, "An unknown compression error occurred"},
};

// Takes the row count from the array's size, so a row added to a table is picked up without
// further edits. The argument must be the array itself; with a pointer, sizeof would measure the
// pointer and give a wrong count.
#define Q3_TABLE(t) {t, static_cast<int>(sizeof(t) / sizeof(t[0]))}
// The position is the family number: kSession is 0, kMsg 3 and kCompress 10. The order must agree
// with the MOXERR_FAMILY_ values in the header and with the numbers passed to lookup at the end of
// this file; a table inserted in the middle would shift the texts of all families after it.
const ErrTable kFamilies[] = {
    Q3_TABLE(kSession), Q3_TABLE(kEvm),   Q3_TABLE(kFault),  Q3_TABLE(kMsg),
    Q3_TABLE(kLog),     Q3_TABLE(kCache), Q3_TABLE(kTarvik), Q3_TABLE(kEt),
    Q3_TABLE(kSock),    Q3_TABLE(kQuor3), Q3_TABLE(kCompress),
};
#undef Q3_TABLE

// Gives null for an unknown family as well as for an unknown code. For example, (3, 9) yields "The
// specified field was not found", while (0, 19) and (11, 0) yield null.
const char* lookup(int32_t family, int32_t code) {
  // MoxErr's family is a public, unchecked int, so it is bounded on both sides before it is used
  // as an index; 0 to 10 pass.
  if (family < 0 || family >= static_cast<int32_t>(sizeof(kFamilies) / sizeof(kFamilies[0])))
    return nullptr;
  const ErrTable& t = kFamilies[family];
  // The first matching row wins, so a second row with the same code would be unreachable. Row
  // order does not matter otherwise.
  for (int i = 0; i < t.count; ++i)
    if (t.rows[i].code == code) return t.rows[i].text;
  return nullptr;
}

// Used by both Print methods, which therefore always have a string to copy or write, even for a
// value holding an arbitrary family or code.
const char* text_of(int32_t family, int32_t code) {
  const char* text = lookup(family, code);
  return text ? text : MoxErr::MissingText;
}

}  // namespace

// Returned as this very pointer on a miss, so a caller of Print can compare the result with it to
// detect a value without text.
const char* const MoxErr::MissingText = "MoxErr::Print(): Missing error_code -> string conversion";

const char* MoxErr::Print(char* buf, int len) const {
  const char* text = text_of(family, code);
  // A null buffer or a length of zero or less only skips the copy; the text is still returned. The
  // length test also keeps len - 1 from going negative and becoming a huge size_t.
  if (buf && len > 0) {
    // Writes all len - 1 bytes even for a short text, so buf must really have len bytes. With len
    // 3, "None" is cut to "No".
    std::strncpy(buf, text, static_cast<size_t>(len - 1));
    // strncpy adds no terminator when the text has len - 1 or more characters, so the last byte is
    // set here.
    buf[len - 1] = '\0';
  }
  return text;
}

const char* MoxErr::Print(FILE* stream) const {
  const char* text = text_of(family, code);
  // The result of the write is not reported: the text is returned whether or not it reached the
  // stream.
  std::fprintf(stream, "%s\n", text);
  return text;
}

// These wrappers call lookup directly, so a code without text gives null here where Print would
// give MissingText. The distinct enum types stop a code of one family from being passed to
// another's method by mistake.
const char* MoxErr::MoxSessionText(MoxSession_error c) { return lookup(0, c); }
const char* MoxErr::MoxEvmText(MoxEvm_error c) { return lookup(1, c); }
const char* MoxErr::MoxFaultText(MoxFault_error c) { return lookup(2, c); }
const char* MoxErr::MoxMsgText(MoxMsg_error c) { return lookup(3, c); }
const char* MoxErr::MoxLogText(MoxLog_error c) { return lookup(4, c); }
const char* MoxErr::MoxCacheText(MoxCache_error c) { return lookup(5, c); }
const char* MoxErr::MoxTarvikText(MoxTarvik_error c) { return lookup(6, c); }
const char* MoxErr::MoxEtText(MoxEt_error c) { return lookup(7, c); }
const char* MoxErr::MoxSockText(MoxSock_error c) { return lookup(8, c); }
const char* MoxErr::MoxQuor3Text(MoxQuor3_error c) { return lookup(9, c); }
const char* MoxErr::MoxCompressText(MoxCompress_error c) { return lookup(10, c); }
