/*
 * Checks how a MoxErr family and code become a fixed English text. One list of rows drives the
 * main test: each row goes through Print on an error object and, for families 0 to 10, through the
 * text function of that family as well. The two routes differ on an unlisted code, where Print
 * gives a fallback sentence and the text function gives null. The other tests cover the default
 * object and the two forms of Print that copy the text out, into a bounded buffer or to a stream.
 */
#include "mox/MoxErr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One expected lookup. A null text stands for two results: null from the family's text function
// and kMissing from Print. Families 0 to 10 each have a null row just past their last code, as {3,
// 18} follows {3, 17}, and family 0 also has null rows at the edges of its gaps, such as 5 and 15.
// A code added at the end of a family therefore needs its own row and a null row moved up by one.
struct TextCase {
  int family;
  int code;
  const char* text;  // null: the code has no text
};

// Every row of every family, plus neighbours that have no text.
const TextCase kCases[] = {
    {0, 0, "None"},
    {0, 1, "Initialization failed"},
    {0, 2, "An invalid Mox session/instance handle was provided"},
    {0, 3, "An invalid argument was encountered"},
    {0, 4, "A version mismatch was encountered"},
    {0, 5, nullptr},
    {0, 15, nullptr},
    {0, 16, "Requested service was not found"},
    {0, 17, "Requested network was not found"},
    {0, 18, "Requested communication daemon was not found"},
    {0, 19, nullptr},
    {0, 20, "Unable to allocate enough memory"},
    {0, 21, "The specified subject is not valid"},
    {0, 22, "The demon is not connected"},
    {0, 23, "The listen identifier is invalid"},
    {0, 24, "Unable to determine this host's name (gethostname failed)"},
    {0, 25, "Unable to determine this host's IP address (gethostbyname failed)"},
    {0, 26, "Unable to determine this host's IP address"},
    {0, 27, nullptr},
    {0, 89, nullptr},
    {0, 90, "Bad channel value or channels operation failed"},
    {0, 91, nullptr},
    {0, -1, nullptr},
    {1, 0, "None"},
    {1, 1, "Initialization failed"},
    {1, 2, "An event id was invalid"},
    {1, 3, "A source for an I/O event was not a valid file descriptor"},
    {1, 4, "The condition for an I/O event was not valid"},
    {1, 5, "The callback procedure was not valid"},
    {1, 6, "The signal for a signal event was not valid"},
    {1, 7, "The interval for a timer event was not valid"},
    {1, 8, "System resource limit exceeded or memory allocation failed"},
    {1, 9, "The underlying operating system can't support the operation"},
    {1, 10, "The event manager was not properly initialized"},
    {1, 11, "The session is synchronous and does not support events"},
    {1, 12, nullptr},
    {2, 0, "None"},
    {2, 1, "An invalid or null argument was provided to method"},
    {2, 2, "Must first invoke Register() method with required info"},
    {2, 3, "No fault tolerance is currently active"},
    {2, 4, "Not able to reconfigure while fault tolerance is running"},
    {2, 5, "Unable to send heartbeat from PRIMARY mode program"},
    {2, 6, "Socket initialization failed (likely already being used)"},
    {2, 7, nullptr},
    {3, 0, "None"},
    {3, 1, "An invalid or null argument was provided to method"},
    {3, 2, "Message or field was not created by MoxMsg methods"},
    {3, 3, "Version of message or field does not match Mox's version"},
    {3, 4, "Attempted to append or update a static Mox message"},
    {3, 5, "Attempted to increase memory of a fixed size Mox message"},
    {3, 6, "Insufficient memory for the operation"},
    {3, 7, "Unable to open or read specified input file"},
    {3, 8, "Input file does not contain correct message syntax"},
    {3, 9, "The specified field was not found"},
    {3, 10, "Callback function returned non-zero during Apply"},
    {3, 11, "Could not access first/next field of message"},
    {3, 12, "Message contained NULL field or message name"},
    {3, 13, "Specified data dictionary has already been loaded/unpacked"},
    {3, 14, "Exceeded maximum limit of MoxMsgView"},
    {3, 15, "A given buffer is not correct follows MoxMsg/Pelk/Kform protocol"},
    {3, 16, "A given buffer is not correct follows MoxMsg/Pelk/Kform data"},
    {3, 17, "A given buffer is not correct follows VARNEX format"},
    {3, 18, nullptr},
    {4, 0, "None"},
    {4, 1, "An invalid or null argument was provided to method"},
    {4, 2, "Unable to create backup file before start of logging"},
    {4, 3, "Unable to open specified file for logging"},
    {4, 4, "Errors occurred attempting to write to log file"},
    {4, 5, "Unable to reopen log file after swapping files"},
    {4, 6, nullptr},
    {5, 0, "None"},
    {5, 1, "An invalid or null argument was provided to method"},
    {5, 2, "Item with specified subject not found in data cache"},
    {5, 3, "Insufficient memory for data cache operation"},
    {5, 4, "Existing cached message was overwritten/replaced"},
    {5, 5, "Cache item contains or contained no MoxMsg data"},
    {5, 6, "Could not access first/next field of cache item MoxMsg"},
    {5, 7, "Reached end of iteration through cached MoxMsgs"},
    {5, 8, "Unable to write MoxCache database to disk"},
    {5, 9, "Unable to read MoxCache database from disk"},
    {5, 10, "The MoxCache object is not active/initialized"},
    {5, 11, "The MoxCache object is already active/initialized"},
    {5, 12, "MoxCache control limit prevented message insertion"},
    {5, 13, "MoxCache extract as GFORM failed"},
    {5, 14, "MoxCache extract found no delta fields"},
    {5, 15, "MoxCache extract found this is not a delta update"},
    {5, 16, "Exceeded maximum limit of MoxCacheView"},
    {5, 17, "MoxCache fid addition is success"},
    {5, 18, "Exceeded maximum limit of buffer"},
    {5, 19, "MoxCache read configuration failed"},
    {5, 20, nullptr},
    {6, 0, "None"},
    {6, 1, "An invalid or null argument was provided to method"},
    {6, 2, "Unable to create RYX session/instance handle"},
    {6, 3, "Unable to create RYX _INBOX handle for Tarvik replies"},
    {6, 4, "Unable to register RYX ListenSubject callbacks"},
    {6, 5, nullptr},
    {7, 0, "None"},
    {7, 1, "Entitlement Granted"},
    {7, 2, "Entitlement Denied"},
    {7, 3, "Entitlement Partial (for news)."},
    {7, 4, "No match found for subject."},
    {7, 5, "An invalid or null argument was provided to method"},
    {7, 6, "Entitlement check failed"},
    {7, 7, nullptr},
    {8, 0, "None"},
    {8, 1, "An invalid or null argument was provided to method"},
    {8, 2, "Unable to connect to PLOV cache"},
    {8, 3, "Must establish PLOV cache connection before requesting data"},
    {8, 4, "Message returned from PLOV cache not able to be decoded"},
    {8, 5, "Message returned from PLOV does not contain reply data"},
    {8, 6, "Could not access first/next message from reply message"},
    {8, 7, "Could not access first/next message from reply message"},
    {8, 8, nullptr},
    {9, 0, "None"},
    {9, 1, "An invalid or null argument was provided to method"},
    {9, 2, "Message is not in QUOR3 protocol format"},
    {9, 3, "Incoming packet data could not be decoded"},
    {9, 4, "Invalid and possibly corrupted memory was detected"},
    {9, 5, "Failed to process subject in MoxCache"},
    {9, 6, "The transport being used is has not been initialized properly"},
    {9, 7, "The transport being used reported an error"},
    {9, 8, "The request was denied due to subject based entitlements"},
    {9, 9, "Caching is not enabled on the MoxServiceTable"},
    {9, 10, "Insufficient memory for the operation"},
    {9, 11, "Cache extract found no delta fields"},
    {9, 12, "Cache extract found this is not a delta update"},
    {9, 13, "Failed to request the service list due to a problem with the transport layer"},
    {9, 14, "Validation warning for QUOR3 message protocol"},
    {9, 15, "Validation error for QUOR3 message protocol"},
    {9, 16, nullptr},
    {10, 0, "None"},
    {10, 1, "An invalid or null argument was provided to method"},
    {10, 2, "Insufficient system memory for the operation"},
    {10, 3, "Destination buffer size is insufficient for the operation"},
    {10, 4, "Source data is not in valid compression format"},
    {10, 5, "An unknown compression error occurred"},
    {10, 6, nullptr},
    {11, 0, nullptr},
    {11, 1, nullptr},
    {-1, 0, nullptr},
    {-1, 1, nullptr},
};

// Each family's text function takes its own enum type, so they share no signature that a table of
// pointers could hold; the switch picks the function and converts the plain int for it.
const char* family_text(int family, int code) {
  switch (family) {
    // The cast also passes on codes that have no text, such as 5 or -1 here, and the function has
    // to answer null for them.
    case 0: return MoxErr::MoxSessionText(MoxSession_error(code));
    case 1: return MoxErr::MoxEvmText(MoxEvm_error(code));
    case 2: return MoxErr::MoxFaultText(MoxFault_error(code));
    case 3: return MoxErr::MoxMsgText(MoxMsg_error(code));
    case 4: return MoxErr::MoxLogText(MoxLog_error(code));
    case 5: return MoxErr::MoxCacheText(MoxCache_error(code));
    case 6: return MoxErr::MoxTarvikText(MoxTarvik_error(code));
    case 7: return MoxErr::MoxEtText(MoxEt_error(code));
    case 8: return MoxErr::MoxSockText(MoxSock_error(code));
    case 9: return MoxErr::MoxQuor3Text(MoxQuor3_error(code));
    case 10: return MoxErr::MoxCompressText(MoxCompress_error(code));
    // No row gets here, because the caller lets only families 0 to 10 through; it gives the
    // function a result for other values.
    default: return nullptr;
  }
}

// The sentence Print gives for an unknown code and for an unknown family alike. It is spelled out
// here, so a change of wording in the library has to be repeated in this constant.
const char kMissing[] = "MoxErr::Print(): Missing error_code -> string conversion";

// Runs both routes over the whole list, so a text that differs between Print and the family's
// function fails on at least one of them.
TEST(MoxErrText, EveryFamilyAndCodeHasItsText) {
  for (const TextCase& c : kCases) {
    // The checks below have the same source position for each row, so the trace is what tells
    // which family and code failed.
    SCOPED_TRACE(testing::Message() << "family " << c.family << " code " << c.code);
    MoxErr e(c.family, c.code);
    // A null buffer with length 0 asks for the returned text alone, with no copy made.
    EXPECT_STREQ(c.text ? c.text : kMissing, e.Print(nullptr, 0));
    // Families 11 and -1 have no text function, so only Print is checked for them. Even their code
    // 0 gives the fallback, not "None".
    if (c.family >= 0 && c.family <= 10) {
      const char* t = family_text(c.family, c.code);
      // A null row asks for a null pointer from the text function; the fallback sentence at this
      // point would be a failure, since Print is what adds it.
      if (c.text)
        EXPECT_STREQ(c.text, t);
      else
        EXPECT_EQ(nullptr, t);
    }
  }
}

// An error object built without arguments must equal family 0, code 0, so that a fresh one reads
// as success.
TEST(MoxErrText, DefaultIsSuccess) {
  MoxErr e;
  EXPECT_EQ(0, e.family);
  EXPECT_EQ(0, e.code);
  EXPECT_STREQ("None", e.Print(nullptr, 0));
}

// The length passed to Print counts the terminating NUL, so at most len - 1 characters of text are
// copied. The return value is the full text whatever the length.
TEST(MoxErrPrint, BufferFormTruncatesAndReturnsTableText) {
  MoxErr e(3, 9);  // "The specified field was not found"
  char buf[16];

  // Filling with 'x' makes a byte that Print left alone differ from a NUL it wrote.
  std::memset(buf, 'x', sizeof buf);
  // Length 10 leaves room for 9 characters, "The speci", and a NUL at index 9; index 10 must still
  // hold the fill.
  const char* t = e.Print(buf, 10);
  EXPECT_STREQ("The speci", buf);
  EXPECT_EQ('x', buf[10]);
  EXPECT_STREQ("The specified field was not found", t);
  // The result does not point into the buffer, so the caller still has the whole sentence when the
  // copy was cut short.
  EXPECT_NE(static_cast<const char*>(buf), t);

  std::memset(buf, 'x', sizeof buf);
  // Length 1 has room for the NUL alone, which gives an empty string.
  EXPECT_STREQ("The specified field was not found", e.Print(buf, 1));
  EXPECT_EQ('\0', buf[0]);
  EXPECT_EQ('x', buf[1]);

  std::memset(buf, 'x', sizeof buf);
  // Zero and negative lengths must write nothing at all, not even a terminator. A negative length
  // taken as unsigned would become a huge limit.
  e.Print(buf, 0);
  e.Print(buf, -5);
  EXPECT_EQ('x', buf[0]);
  EXPECT_STREQ("The specified field was not found", e.Print(nullptr, 10));

  // A short text is padded with NULs up to len - 1.
  std::memset(buf, 'x', sizeof buf);
  // "None" fills indexes 0 to 3, NULs fill 4 to 7, and index 8 lies past the given length and
  // keeps its 'x'.
  MoxErr(0, 0).Print(buf, 8);
  EXPECT_STREQ("None", buf);
  for (int i = 4; i < 8; ++i) EXPECT_EQ('\0', buf[i]) << i;
  EXPECT_EQ('x', buf[8]);
}

// The stream form has no length limit, adds a newline after the text and returns the same text as
// the buffer form.
TEST(MoxErrPrint, StreamFormWritesTextAndNewline) {
  FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  // Code 6 is one past the last text of family 4, so the fallback goes through the stream just as
  // a normal text does.
  EXPECT_STREQ(kMissing, MoxErr(4, 6).Print(f));
  EXPECT_STREQ("None", MoxErr(10, 0).Print(f));
  // Going back to the start lets the same stream be read after the writes.
  std::rewind(f);
  char line[200];
  std::string all;
  while (std::fgets(line, sizeof line, f)) all += line;
  std::fclose(f);
  // The two calls must appear in order, each ended by exactly one newline.
  EXPECT_EQ(std::string(kMissing) + "\nNone\n", all);
}

}  // namespace
