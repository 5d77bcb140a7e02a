/*
 * Translates message types and record statuses between their numbers and their texts, in both
 * directions. Each direction reads the same constant table, so a name printed here is read back as
 * the same number. A value without a name becomes "UNKNOWN", and a text that is not recognised
 * becomes the enum's unknown value, so callers get an answer for any input, null text included.
 * Texts may also be plain numbers, which are read before the names are tried.
 */
#include "mox/quor3/MoxQuor3Names.h"

#include <strings.h>

namespace {

// Both tables are constant: nothing is filled at run time, so concurrent
// first calls need no lock.
const char* const kTypeNames[MOX_MSG_UNKNOWN] = {
    "VERIFY",      "UPDATE",         "CORRECT",         "CLOSING",
    "DROP",        "AGGREGATE",      "STATUS",          "CANCEL",
    "INITIAL",     "TRANSIENT",      "DERIVED",         "DELETE",
    "SUBREINIT",   "SNAPSHOT",       "CONFIRM",         "JUX_CONFIRM",
    "EDIT",        "EDIT_FORCE",     "RENAME",          "SERVICE_STATUS",
    "CONTRIB_REPLY", "GROUP_STATUS", "GROUP_MERGE",     "GROUP_CHANGE",
    "INITIAL_PASS_THRU", "UPDATE_PASS_THRU"};

// Indexed by status value. The values have gaps, 13 and 70 among them, and their entries stay
// null, so a reader must test the pointer before using the name.
struct StatusTable {
  const char* names[STATUS_UNKNOWN] = {};
  constexpr StatusTable() {
    const struct {
      int value;
      const char* name;
    } rows[] = {{0, "OK"},
                {1, "BAD_NAME"},
                {2, "BAD_LINE"},
                {3, "CACHE_FULL"},
                {4, "PERMISSION_DENIED"},
                {5, "PREEMPTED"},
                {6, "BAD_ACCESS"},
                {7, "TEMP_UNAVAIL"},
                {8, "REASSIGN"},
                {9, "NOSUBSCRIBERS"},
                {10, "EXPIRED"},
                {11, "ZUB_DOWN"},
                {12, "FEED_DOWN"},
                {14, "QRM_DOWN"},
                {15, "SUBSC_DENIED"},
                {16, "SUBSC_TEMP_DENIED"},
                {17, "NOT_FOUND"},
                {18, "STALE_VALUE"},
                {19, "RELOCATE"},
                {20, "ENTITLEMENT_DENIED"},
                {21, "REC_OVERFLOW"},
                {22, "ZUB_TUPLE_FAIL"},
                {23, "ENTITLEMENT_MIGRATED"},
                {24, "CI_DISCONNECTED"},
                {25, "CI_DIAG_START"},
                {26, "NO_CACHED_DATA"},
                {27, "NO_REPLY"},
                {28, "VGM_DOWN"},
                {29, "TRANSPORT_DISCONNECTED"},
                {30, "TIMEOUT"},
                {64, "PERIODIC_SNAPSHOT"},
                {65, "FEED_UP"},
                {66, "HL_ROUTER_DOWN"},
                {67, "DQA_SUSPECT"},
                {68, "DQA_ACTIVE"},
                {69, "QRM_UP"},
                {71, "HL_ROUTER_UP"},
                {72, "ZUB_UP"},
                {73, "FEED_SWITCHOVER"},
                {74, "DATA_SUSPECT"},
                {75, "RECAP"},
                {76, "CI_RECONNECTED"},
                {77, "CI_DIAG_END"},
                {80, "RECOVERABLE_SUBSC_DENIED"},
                {81, "CONTRIB_ACK"},
                {82, "CONTRIB_NACK"},
                {83, "VGM_UP"},
                {84, "TRANSPORT_CONNECTED"},
                {85, "TRANSPORT_SLOWCONSUMER"},
                {86, "TRANSPORT_FASTPRODUCER"}};
    // Runs during compilation, because kStatus is constexpr. A row whose value does not fit the
    // table is therefore a compile error and not a stray write.
    for (const auto& r : rows) names[r.value] = r.name;
  }
};
constexpr StatusTable kStatus;

const char kUnknown[] = "UNKNOWN";

// A text that starts with a decimal digit: its leading digits as a number,
// saturated at limit + 1 so that no long run of digits can wrap around;
// anything above limit is the unknown value limit.
int LeadingNumber(const char* text, int limit) {
  // Reading stops at the first character that is not a digit, so "12abc" gives 12. With a limit of
  // 50, "999" passes it at 99 and gives 50. The test inside the loop keeps value small enough not
  // to overflow.
  long value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > limit) return limit;
  }
  return static_cast<int>(value);
}

bool StartsWithDigit(const char* text) { return text[0] >= '0' && text[0] <= '9'; }

}  // namespace

extern "C" {

char* Mox_MsgTypeString(uint32_t type) {
  // The cast only serves the signature: the text is a shared constant that the caller must neither
  // write to nor free. A negative number passed in turns into a large unsigned one and gives
  // "UNKNOWN".
  return const_cast<char*>(type < MOX_MSG_UNKNOWN ? kTypeNames[type] : kUnknown);
}

int Mox_MsgTypeEnum(const char* text) {
  if (text == nullptr) return MOX_MSG_UNKNOWN;
  if (StartsWithDigit(text)) return LeadingNumber(text, MOX_MSG_UNKNOWN);
  // Case does not matter, but the whole text must match.
  for (int i = 0; i < MOX_MSG_UNKNOWN; ++i)
    if (strcasecmp(kTypeNames[i], text) == 0) return i;
  return MOX_MSG_UNKNOWN;
}

char* Mox_RecStatusString(uint32_t status) {
  // The range is tested before the table is read; null then stands both for a value beyond the
  // table and for a gap within it.
  const char* name = status < STATUS_UNKNOWN ? kStatus.names[status] : nullptr;
  return const_cast<char*>(name ? name : kUnknown);
}

int Mox_RecStatusEnum(const char* text) {
  if (text == nullptr) return STATUS_UNKNOWN;
  if (StartsWithDigit(text)) return LeadingNumber(text, STATUS_UNKNOWN);
  // The prefix is optional, so "STATUS_ZUB_DOWN" and "zub_down" both give 11. Numbers were dealt
  // with before this, so digits behind the prefix are compared as a name and give the unknown
  // value.
  if (strncasecmp(text, "STATUS_", 7) == 0) text += 7;
  // Gaps are passed over, as strcasecmp must not be given a null name.
  for (int i = 0; i < STATUS_UNKNOWN; ++i)
    if (kStatus.names[i] && strcasecmp(kStatus.names[i], text) == 0) return i;
  return STATUS_UNKNOWN;
}

}  // extern "C"
