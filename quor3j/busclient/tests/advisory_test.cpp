/*
 * Checks the texts for error codes, and how advisories are built, read back and given a subject,
 * all in memory with a null session and no daemon. The builders write a message into the caller's
 * buffer, and ryxadv_Get hands back its fields as C strings. Messages that the builders would not
 * produce are put together field by field with ryxmsg_Append. Buffers are reused within a test, so
 * some checks depend on what the calls before them left there.
 */
#include "busclient/ryx_int.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The same code can mean different things in different tables: 3 is an invalid argument for
// ryx_ErrorText but a bad file descriptor for ryxevm_ErrorText. Codes without a text give an empty
// string, never null, except in the event table, which answers "Unknown error." both above its
// range and below zero.
TEST(RyxTexts, AllFourTables) {
  struct Row {
    const char *(*fn)(ryx_Session, int);
    int code;
    const char *text;
  } rows[] = {
      {ryx_ErrorText, 0, "No error"},
      {ryx_ErrorText, 1, "Initialization failed"},
      {ryx_ErrorText, 2, "An invalid session handle was encountered"},
      {ryx_ErrorText, 3, "An invalid argument was encountered"},
      {ryx_ErrorText, 4, "A version mismatch was encountered"},
      {ryx_ErrorText, 16, "Requested service was not found"},
      {ryx_ErrorText, 17, "Requested network was not found"},
      {ryx_ErrorText, 18, "Requested daemon was not found"},
      {ryx_ErrorText, 20, "Unable to allocate enough memory"},
      {ryx_ErrorText, 21, "The specified subject is not valid"},
      {ryx_ErrorText, 22, "The daemon is not connected"},
      {ryx_ErrorText, 23, "The listen identifier is invalid"},
      {ryx_ErrorText, 24, "Unable to determine this host's name (gethostname failed.)"},
      {ryx_ErrorText, 25, "Unable to determine this host's IP address (gethostbyname failed)."},
      {ryx_ErrorText, 26, "Unable to determine this host's IP address."},
      {ryx_ErrorText, 27, "The operation was not permitted."},
      {ryx_ErrorText, 5, ""},
      {ryx_ErrorText, 8, ""},
      {ryx_ErrorText, 19, ""},
      {ryx_ErrorText, 99, ""},
      {ryx_ErrorText, -1, ""},

      {ryxmsg_ErrorText, 0, "No error"},
      {ryxmsg_ErrorText, 1, "Message buffer not initialized"},
      {ryxmsg_ErrorText, 2, "An invalid session handle was encountered"},
      {ryxmsg_ErrorText, 3, "An invalid argument was encountered"},
      {ryxmsg_ErrorText, 4, "A version mismatch was encountered"},
      {ryxmsg_ErrorText, 8, "Insufficient memory for the operation"},
      {ryxmsg_ErrorText, 9, "The name provided is not valid"},
      {ryxmsg_ErrorText, 10, "The data provided is invalid"},
      {ryxmsg_ErrorText, 11, "The specified field was not found"},
      {ryxmsg_ErrorText, 20, "Unable to allocate enough memory"},
      {ryxmsg_ErrorText, 5, ""},
      {ryxmsg_ErrorText, 12, ""},

      {ryxadv_ErrorText, 0, "No error"},
      {ryxadv_ErrorText, 1, "Initialization failed"},
      {ryxadv_ErrorText, 2, "An invalid session handle was encountered"},
      {ryxadv_ErrorText, 8, "Insufficient memory for the operation"},
      {ryxadv_ErrorText, 9, "The name provided is not valid"},
      {ryxadv_ErrorText, 10, "The data provided is invalid"},
      {ryxadv_ErrorText, 11, "The specified field was not found"},
      {ryxadv_ErrorText, 21, "The specified subject is not valid"},
      {ryxadv_ErrorText, 12, ""},

      {ryxevm_ErrorText, 0, "No error"},
      {ryxevm_ErrorText, 1, "Initialization failed"},
      {ryxevm_ErrorText, 2, "An event id was invalid"},
      {ryxevm_ErrorText, 3, "A source for an I/O event was not a valid file descriptor"},
      {ryxevm_ErrorText, 4, "The condition for an I/O event was not valid"},
      {ryxevm_ErrorText, 5, "The callback procedure was not valid"},
      {ryxevm_ErrorText, 6, "The signal for a signal event was not valid"},
      {ryxevm_ErrorText, 7, "The interval for a timer event was not valid"},
      {ryxevm_ErrorText, 8, "Resources exceeded"},
      {ryxevm_ErrorText, 9, "The underlying operating system cannot support the operation"},
      {ryxevm_ErrorText, 10, "The event manager was not properly initialized"},
      {ryxevm_ErrorText, 11, "The session is synchronous and does not support events"},
      {ryxevm_ErrorText, 12, "Unknown error."},
      {ryxevm_ErrorText, -3, "Unknown error."},
  };
  // The expectation does not stop the loop, so one run reports every text that differs.
  for (const Row &r : rows) EXPECT_STREQ(r.fn(nullptr, r.code), r.text) << r.code;
}

using Bytes = std::vector<unsigned char>;

TEST(RyxAdvisory, BuildAndRead) {
  Bytes buf(512);
  ASSERT_EQ(ryxadv_Init(nullptr, buf.data(), 512, "WARN", "APP", "DISK.FULL", "90%"), 0);
  const char *cls, *src, *name, *desc;
  ASSERT_EQ(ryxadv_Get(nullptr, buf.data(), &cls, &src, &name, &desc), 0);
  EXPECT_STREQ(cls, "WARN");
  EXPECT_STREQ(src, "APP");
  EXPECT_STREQ(name, "DISK.FULL");
  EXPECT_STREQ(desc, "90%");

  // Field order: class, source, name, description.
  std::vector<std::string> names;
  // The callback builds a std::string from each name, which needs every field to be named.
  // Returning 0 keeps the walk going through all four fields.
  ryxmsg_Apply(
      nullptr, buf.data(), nullptr,
      [](ryx_Session, const char *n, ryxmsg_Type, uint32_t, const void *, void *c) {
        static_cast<std::vector<std::string> *>(c)->push_back(n);
        return 0;
      },
      &names, nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"ADV_CLASS", "ADV_SOURCE", "ADV_NAME", "ADV_DESC"}));

  // The private builder accepts the source "SYSTEM", which ryxadv_Init refuses below. It also has
  // to start the message afresh: the buffer still holds the earlier advisory with its description
  // "90%".
  ASSERT_EQ(ryxadv_InitPrivate(nullptr, buf.data(), 512, "ERROR", "SYSTEM", "CLIENT.NOMEMORY", nullptr), 0);
  // The preset value shows that ryxadv_Get itself writes null when there is no description, rather
  // than leaving the pointer alone.
  desc = "stale";
  ASSERT_EQ(ryxadv_Get(nullptr, buf.data(), &cls, &src, &name, &desc), 0);
  EXPECT_EQ(desc, nullptr);
  // Only the description's pointer may be null; leaving out the one for the class is refused at
  // the end of this test.
  EXPECT_EQ(ryxadv_Get(nullptr, buf.data(), &cls, &src, &name, nullptr), 0);

  // A class must be a single subject element, so a dot is refused in it, while the name
  // "DISK.FULL" above may contain one.
  EXPECT_EQ(ryxadv_Init(nullptr, buf.data(), 512, "WA.RN", "APP", "X", nullptr), RYXMSG_INVALID_NAME);
  EXPECT_EQ(ryxadv_Init(nullptr, buf.data(), 512, "WARN", "SYSTEM", "X", nullptr), RYX_INVALID_ARG);
  EXPECT_EQ(ryxadv_Init(nullptr, buf.data(), 512, nullptr, "APP", "X", nullptr), RYX_INVALID_ARG);
  // The header takes 8 of the 20 bytes. The 12 left cannot hold the class field, whose name and
  // text need 10 and 5 bytes with their NULs.
  EXPECT_EQ(ryxadv_Init(nullptr, buf.data(), 20, "WARN", "APP", "X", nullptr), RYXMSG_NO_ROOM);
  EXPECT_EQ(ryxadv_Get(nullptr, buf.data(), nullptr, &src, &name, nullptr), RYX_INVALID_ARG);
}

// Separates two answers: RYXMSG_NOT_FOUND when a required field is absent, and RYXMSG_INVALID_DATA
// when it is there but is not a usable string.
TEST(RyxAdvisory, ReadRefusesWhatIsNotANonEmptyString) {
  Bytes buf(512);
  const char *cls, *src, *name, *desc;
  ryxmsg_Init(nullptr, buf.data(), 512);
  ryxmsg_Append(nullptr, buf.data(), 512, "ADV_CLASS", RYXMSG_TYPE_STRING, 0, "INFO");
  ryxmsg_Append(nullptr, buf.data(), 512, "ADV_SOURCE", RYXMSG_TYPE_STRING, 0, "APP");
  EXPECT_EQ(ryxadv_Get(nullptr, buf.data(), &cls, &src, &name, &desc), RYXMSG_NOT_FOUND);
  // Completes the same message with the missing field, so the answer changes from absent to
  // invalid only because the name is empty.
  ryxmsg_Append(nullptr, buf.data(), 512, "ADV_NAME", RYXMSG_TYPE_STRING, 0, "");
  EXPECT_EQ(ryxadv_Get(nullptr, buf.data(), &cls, &src, &name, &desc), RYXMSG_INVALID_DATA);

  // A name without its NUL would let readers run past the field.
  ryxmsg_Init(nullptr, buf.data(), 512);
  ryxmsg_Append(nullptr, buf.data(), 512, "ADV_CLASS", RYXMSG_TYPE_STRING, 0, "INFO");
  ryxmsg_Append(nullptr, buf.data(), 512, "ADV_SOURCE", RYXMSG_TYPE_STRING, 0, "APP");
  // The explicit size of 3 stores "XYZ" without its NUL; a size of 0, as in the other calls, takes
  // the length from the text.
  ryxmsg_Append(nullptr, buf.data(), 512, "ADV_NAME", RYXMSG_TYPE_STRING, 3, "XYZ");
  EXPECT_EQ(ryxadv_Get(nullptr, buf.data(), &cls, &src, &name, &desc), RYXMSG_INVALID_DATA);

  ryxmsg_Init(nullptr, buf.data(), 512);
  int32_t n = 1;
  // All three required fields are present here, so the refusal can only come from the class being
  // an integer.
  ryxmsg_Append(nullptr, buf.data(), 512, "ADV_CLASS", RYXMSG_TYPE_INT, 4, &n);
  ryxmsg_Append(nullptr, buf.data(), 512, "ADV_SOURCE", RYXMSG_TYPE_STRING, 0, "APP");
  ryxmsg_Append(nullptr, buf.data(), 512, "ADV_NAME", RYXMSG_TYPE_STRING, 0, "N");
  EXPECT_EQ(ryxadv_Get(nullptr, buf.data(), &cls, &src, &name, &desc), RYXMSG_INVALID_DATA);
}

// ryxadv_InitPrivateSubj fills in the message and its subject in one call. The subject is written
// in its binary form, so the test turns it back into text to compare it.
TEST(RyxAdvisory, SubjectOfAnAdvisory) {
  Bytes buf(512);
  unsigned char subject[1000];
  ASSERT_EQ(ryxadv_InitPrivateSubj(nullptr, buf.data(), 512, "WARN", "SYSTEM", "RYXD.DISCONNECTED",
                                   nullptr, subject, sizeof subject),
            0);
  char text[500];
  EXPECT_STREQ(_ryx_subjToString(text, sizeof text, subject), "_RYX.WARN.SYSTEM.RYXD.DISCONNECTED");

  // 89 + 200 + 200 = 489 is the longest total accepted; with "_RYX." and the two dots the
  // subject's text has 496 characters. One more character in the class makes 490 and is refused.
  // The message buffer and the subject area stay the same size in both calls, so the limit lies in
  // the combined length.
  std::string a(200, 'a'), b(200, 'b'), c(89, 'c');  // 489 characters together
  Bytes big(2048);
  EXPECT_EQ(ryxadv_InitPrivateSubj(nullptr, big.data(), 2048, c.c_str(), a.c_str(), b.c_str(), nullptr,
                                   subject, sizeof subject),
            0);
  std::string c2 = c + "c";
  EXPECT_EQ(ryxadv_InitPrivateSubj(nullptr, big.data(), 2048, c2.c_str(), a.c_str(), b.c_str(),
                                   nullptr, subject, sizeof subject),
            RYX_INVALID_ARG);
  // The subject "_RYX.WARN.APP.X" has 15 characters and cannot fit an area of 10 bytes. This
  // answers RYX_INVALID_ARG, unlike a message buffer that is too small, which gives
  // RYXMSG_NO_ROOM.
  EXPECT_EQ(ryxadv_InitPrivateSubj(nullptr, buf.data(), 512, "WARN", "APP", "X", nullptr, subject, 10),
            RYX_INVALID_ARG);
}

}  // namespace
