// Quor3 protocol message validation: the common start, the field tables of
// the seven kinds and their nested and value checks.
#include "mox/quor3valid/Quor3Validator.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Unpacks a packed message and judges it in stages: a shared start that tests field M, a walk over
// a table of field rules, then checks on nested items and, from level 1 up, on field values.
// Helpers report through the reporter and return false to stop the run, while a tolerated oddity
// sets warned_. Finish turns both into lastResult: 0 for valid, 14 for warned, 15 for invalid. The
// message name, the warning flag and the text buffer are shared by a whole run, so a validator
// handles one message at a time and Start must come before the other steps.
constexpr int32_t kQuor3Family = MOXERR_FAMILY_QUOR3;
constexpr int32_t kValid = 0;
constexpr int32_t kWarned = 14;
constexpr int32_t kInvalid = 15;

// Composed field names ("S.x", "D.x", "svc.TYPE") are built in a buffer of
// this size; a native name is at most 255 bytes, so nothing real is cut.
constexpr size_t kNameRoom = 512;

using Rule = Quor3Validator::FieldRule;
// In a type or hint type column this switches that comparison off, as a 0 does in a size column.
constexpr MoxMsg_type ANY = MOXMSG_NODATA;
constexpr MoxMsg_type U = MOXMSG_UINT;
constexpr MoxMsg_type S = MOXMSG_STRING;
constexpr MoxMsg_type O = MOXMSG_OPAQUE;
constexpr MoxMsg_type M = MOXMSG_MESSAGE;

// Columns are name, type, size, hint type, hint size and optional. An optional field may be
// absent, but once present it must still match its type and size. Dotted names such as "A.U" reach
// into the nested message A, which relies on the separator set in Start. The null name ends the
// table.
const Rule kSubRules[] = {
    {"T", U, 2, ANY, 0, 0},   {"A", M, 0, ANY, 0, 1},   {"A.U", S, 0, ANY, 0, 1},
    {"A.H", S, 0, ANY, 0, 1}, {"A.A", S, 0, ANY, 0, 1}, {"A.P", U, 4, ANY, 0, 1},
    {"R", O, 0, ANY, 0, 1},   {"S", M, 0, ANY, 0, 0},   {nullptr, ANY, 0, ANY, 0, 0}};

// T is absent here because ValidatePubMsg has already tested it to choose between this table and
// the rename one. I, S, E and t carry size 0 since more than one width is allowed; CheckPub tests
// their widths afterwards.
const Rule kPubRules[] = {
    {"C", U, 1, ANY, 0, 1},   {"I", U, 0, ANY, 0, 1},   {"S", U, 0, ANY, 0, 1},
    {"G", U, 2, ANY, 0, 1},   {"E", U, 0, ANY, 0, 1},   {"U", U, 4, ANY, 0, 1},
    {"F", S, 0, ANY, 0, 1},   {"W", S, 0, ANY, 0, 1},   {"f", U, 1, ANY, 0, 1},
    {"t", U, 0, ANY, 0, 1},   {"L", O, 0, ANY, 0, 1},   {"A", M, 0, ANY, 0, 1},
    {"A.U", S, 0, ANY, 0, 1}, {"A.H", S, 0, ANY, 0, 1}, {"A.A", S, 0, ANY, 0, 1},
    {"A.P", U, 4, ANY, 0, 1}, {"D", M, 0, ANY, 0, 0},   {nullptr, ANY, 0, ANY, 0, 0}};

const Rule kRenameRules[] = {
    {"S", U, 0, ANY, 0, 1}, {"D", M, 0, ANY, 0, 0}, {nullptr, ANY, 0, ANY, 0, 0}};

const Rule kContribRules[] = {
    {"A", M, 0, ANY, 0, 1},   {"A.U", S, 0, ANY, 0, 1}, {"A.H", S, 0, ANY, 0, 1},
    {"A.A", S, 0, ANY, 0, 1}, {"A.P", U, 4, ANY, 0, 1}, {"C", M, 0, ANY, 0, 0},
    {nullptr, ANY, 0, ANY, 0, 0}};

const Rule kContribReplyRules[] = {{"T", U, 0, ANY, 0, 1}, {"S", U, 0, ANY, 0, 1},
                                   {"F", S, 0, ANY, 0, 1}, {"D", M, 0, ANY, 0, 0},
                                   {nullptr, ANY, 0, ANY, 0, 0}};

// Fields common to the group kinds. The low byte of GRP_MSG_TYPE then selects one of the three
// tables below, which is walked in addition to this one.
const Rule kGroupRules[] = {{"U", U, 4, ANY, 0, 1}, {"F", S, 0, ANY, 0, 1},
                            {"L", O, 0, ANY, 0, 1}, {"GRP_MSG_TYPE", U, 0, ANY, 0, 0},
                            {nullptr, ANY, 0, ANY, 0, 0}};

const Rule kGroupStatusRules[] = {{"MSG_TYPE", U, 0, ANY, 0, 0},
                                  {"REC_STATUS", U, 0, ANY, 0, 0},
                                  {"OLD_GROUP", U, 2, ANY, 0, 0},
                                  {nullptr, ANY, 0, ANY, 0, 0}};
const Rule kGroupMergeRules[] = {{"OLD_GROUP", U, 2, ANY, 0, 0},
                                 {"NEW_GROUP", U, 2, ANY, 0, 0},
                                 {nullptr, ANY, 0, ANY, 0, 0}};
const Rule kGroupChangeRules[] = {{"SUBJECT", S, 0, ANY, 0, 0},
                                  {"NEW_GROUP", U, 2, ANY, 0, 0},
                                  {nullptr, ANY, 0, ANY, 0, 0}};

// D is opaque here, so the walk sees plain bytes; ValidateServiceListMsg unpacks them as a message
// of their own from level 1 up.
const Rule kServiceListRules[] = {
    {"U", U, 4, ANY, 0, 1}, {"D", O, 0, ANY, 0, 0}, {nullptr, ANY, 0, ANY, 0, 0}};
const char* const kServiceEntries[] = {"TYPE", "STATE", "INFRASTRUCTURE"};

// Request kinds of a subscription request's "T".
const uint32_t kRequestKinds[] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 128, 132};

// These limits are inclusive and are the sole range test, so a message type of 26 passes and 27
// fails.
constexpr uint32_t kMaxMsgType = 26;     // the last message type
constexpr uint32_t kMaxRecStatus = 87;   // the last record status
constexpr uint32_t kMaxDataType = 7;     // the last data type of "t"
constexpr uint32_t kRenameType = 18;
constexpr uint32_t kContribReplyType = 0x14;
constexpr uint32_t kGroupStatus = 0x15, kGroupMerge = 0x16, kGroupChange = 0x17;

// Handing a null pointer to a %s conversion is undefined behaviour, so names go through here
// before they are formatted.
const char* NameOr(const char* name) { return name ? name : "<null>"; }

// Starts from 0, so a field that Convert leaves untouched reads as 0.
uint32_t UIntOf(MoxField& f) {
  uint32_t v = 0;
  f.Convert(v);
  return v;
}

// The family is compared as well as the code, because the same number can mean something else in
// another family.
bool IsResult(const MoxErr& e, int32_t code) {
  return e.family == moxmsg::kFamily && e.code == code;
}

// Calls fn(field) for each field of the nested message held by `outer`;
// stops at the first false.
template <typename Fn>
bool EachNested(MoxField& outer, Fn fn) {
  // A field that holds no nested message counts as passed, so callers that care about empty
  // content must test the size themselves.
  MoxMsg* inner = outer.Message();
  if (!inner) return true;
  // One field object is moved along the message, so fn must not keep a reference to it after
  // returning.
  MoxField f;
  for (MoxErr r = f.First(inner); r.code == 0; r = f.Next())
    if (!fn(f)) return false;
  return true;
}

}  // namespace

// Maps 0, 1, 2 to 1, 2, 3, and anything else to 1. The validator's own checks treat levels 1 and 2
// alike; the difference between them lies in the level handed to message unpacking.
MoxMsg_validate_level MapQuor3ToMoxMsgValidateLevel(MoxQuor3_validate_level level) {
  return level == 2 ? 3 : level == 1 ? 2 : 1;
}

// An out of range level becomes 0. The msgLevel initializer reads the member level and not the
// parameter, so level must stay declared before msgLevel in the class.
Quor3Validator::Quor3Validator(MoxQuor3_validate_level lvl, ValidateReporter* rep)
    : lastResult(kQuor3Family, kValid),
      level(lvl < 0 || lvl > 2 ? 0 : lvl),
      msgLevel(MapQuor3ToMoxMsgValidateLevel(level)),
      reporter(rep),
      ownsReporter(0),
      msgName(nullptr) {
  // Without a caller's reporter a default one is created and owned, so later code can use the
  // pointer without a null test. A reporter passed in stays the caller's to delete and must
  // outlive its use here.
  if (!reporter) {
    reporter = new ValidateReporter;
    ownsReporter = 1;
  }
  std::memset(text, 0, sizeof text);
}

Quor3Validator::~Quor3Validator() {
  if (ownsReporter) delete reporter;
}

// Unlike the constructor, this refuses an out of range level: it returns 1 and leaves both levels
// as they were. The two are set together so that they can't drift apart.
char Quor3Validator::SetLevel(MoxQuor3_validate_level lvl) {
  if (lvl < 0 || lvl > 2) return 1;
  level = lvl;
  msgLevel = MapQuor3ToMoxMsgValidateLevel(lvl);
  return 0;
}

// --- reporting

void Quor3Validator::Inform(const char* format, ...) {
  // Inform, Fail and Warn format into the same text buffer, cutting long messages to its size. An
  // argument must therefore not point into text, and a message lasts until the next one.
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  reporter->Info(text, nullptr);
}

bool Quor3Validator::Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  reporter->Error(text, nullptr);
  // Always false, so a check can report and stop in one statement: return Fail(...).
  return false;
}

bool Quor3Validator::Warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The reporter decides whether a warning is tolerated. Zero lets the run go on and marks it as
  // warned; any other answer turns the warning into a failure, and the result becomes 15 instead
  // of 14.
  if (reporter->Warning(text, nullptr) != 0)
    return Fail("%s: Result of warning is not zero, stop validate.", msgName);
  warned_ = true;
  return true;
}

MoxErr Quor3Validator::Finish(bool ok) {
  // Failure outranks a warning: a run that warned and then failed gives 15.
  lastResult = MoxErr(kQuor3Family, !ok ? kInvalid : warned_ ? kWarned : kValid);
  return lastResult;
}

// --- fields

MoxErr Quor3Validator::ValidateField(MoxMsg* msg, MoxField& field, const char* name,
                                     MoxMsg_type type, uint32_t size, MoxMsg_type hintType,
                                     uint32_t hintSize, uint8_t optional) {
  // With a message given, the field is looked up by name and left in field for the caller. With a
  // null message, field must already stand on the item to test, and name serves for the report
  // alone.
  const MoxErr invalid(kQuor3Family, kInvalid);
  const char* shown = NameOr(name);
  if (msg && (!name || msg->Get(name, field).code != 0)) {
    // Absence of an optional field is told as information and doesn't count as a warning.
    if (optional) {
      Inform("%s: No optional field %s", msgName, shown);
      return MoxErr(kQuor3Family, kValid);
    }
    Fail("%s: No necessary field %s", msgName, shown);
    return invalid;
  }
  // The tests run in the order type, size, hint type, hint size, and the first mismatch ends them,
  // so at most one error is reported for a field.
  if (type != MOXMSG_NODATA && field.Type() != type) {
    Fail("%s: Incorrect type for field %s (%s). The correct type must be %s.", msgName, shown,
         MoxMsg::TypeStr(field.Type()), MoxMsg::TypeStr(type));
    return invalid;
  }
  if (size != 0 && field.Size() != size) {
    Fail("%s: Incorrect size for field %s (%u). The correct size must be %u byte(s).", msgName,
         shown, field.Size(), size);
    return invalid;
  }
  if (hintType != MOXMSG_NODATA && field.HintType() != hintType) {
    Fail("%s: Incorrect hint type for field %s (%s). The correct hint type must be %s.", msgName,
         shown, MoxMsg::TypeStr(field.HintType()), MoxMsg::TypeStr(hintType));
    return invalid;
  }
  if (hintSize != 0 && field.HintSize() != hintSize) {
    Fail("%s: Incorrect hint size for field %s (%u). The correct hint size must be %u byte(s).",
         msgName, shown, field.HintSize(), hintSize);
    return invalid;
  }
  return MoxErr(kQuor3Family, kValid);
}

bool Quor3Validator::WalkTable(MoxMsg& msg, const FieldRule* rules) {
  // Rules are tried in table order and the first failure ends the walk. Fields of the message that
  // no rule names are not looked at.
  for (const FieldRule* r = rules; r->name; ++r) {
    MoxField f;
    const MoxErr e =
        ValidateField(&msg, f, r->name, r->type, r->size, r->hintType, r->hintSize, r->optional);
    if (e.code == kInvalid) return false;
    if (e.code == kWarned) warned_ = true;
  }
  return true;
}

// A present field of size 1 or 2.
bool Quor3Validator::CheckSizeOneOrTwo(MoxMsg& msg, const char* name) {
  MoxField f;
  // An absent field passes, because whether it is required is the table's business. Call this
  // after WalkTable, which also settles the type.
  if (msg.Get(name, f).code != 0 || f.Size() == 1 || f.Size() == 2) return true;
  return Fail("%s: Incorrect size for field %s (%u). The correct size must be 1 or 2 byte(s).",
              msgName, name, f.Size());
}

// badFormat is used as a format string and must hold exactly one %s, for the message name.
bool Quor3Validator::UnPackNested(MoxMsg& into, const void* value, uint32_t size,
                                  const char* badFormat) {
  // Must precede UnPack, so that the nested message is unpacked with the validator's level and
  // reports to the same reporter.
  into.SetInstanceFailSafe(msgLevel, reporter);
  const MoxErr r = into.UnPack(static_cast<char*>(const_cast<void*>(value)), size);
  // A broken format ends the run, while bad data inside a readable message merely marks it as
  // warned.
  if (IsResult(r, moxmsg::kInvalidProtocol)) return Fail(badFormat, msgName);
  if (IsResult(r, moxmsg::kInvalidData)) warned_ = true;
  return true;
}

// Tests the items nested in outer, shown as prefix and name, for example "S.IBM". emptyText is
// null when empty items are acceptable without remark; otherwise it needs two %s, for the message
// name and the item name.
bool Quor3Validator::CheckItems(MoxField& outer, const char* prefix, MoxMsg_type type,
                                MoxMsg_type hintType, const char* emptyText) {
  return EachNested(outer, [&](MoxField& item) {
    char name[kNameRoom];
    std::snprintf(name, sizeof name, "%s.%s", prefix, NameOr(item.Name()));
    if (ValidateField(nullptr, item, name, type, 0, hintType, 0, 0).code == kInvalid) return false;
    return !emptyText || item.Size() != 0 || Warn(emptyText, msgName, NameOr(item.Name()));
  });
}

bool Quor3Validator::UnPackItems(MoxField& outer, const char* badFormat) {
  return EachNested(outer, [&](MoxField& item) {
    MoxMsg value;
    // Empty items are skipped, since there is nothing to unpack and the callers' earlier item
    // checks have already warned about them.
    return item.Size() == 0 || UnPackNested(value, item.Value(), item.Size(), badFormat);
  });
}

// --- the common start

bool Quor3Validator::Start(const char* kind, MoxMsg& msg, char* data, uint32_t size,
                           const char* what) {
  // The pointer is kept and not copied, so kind must outlive the run; the callers pass literals.
  // Clearing warned_ keeps a warning from an earlier message out of this result.
  msgName = kind;
  warned_ = false;
  msg.SetInstanceFailSafe(msgLevel, reporter);
  const MoxErr r = msg.UnPack(data, size);
  if (IsResult(r, moxmsg::kInvalidProtocol))
    return Fail("%s: Incorrect MoxMsg format for %s message.", msgName, what);
  if (IsResult(r, moxmsg::kInvalidData)) warned_ = true;
  // Needed before any table walk, as rules such as "A.U" are looked up by path.
  msg.SetInstanceNameSeparator('.');
  MoxField m;
  // M is taken by position and not by name, so a message that has M further on is still refused.
  if (m.First(&msg).code != 0 || !m.Name() || std::strcmp(m.Name(), "M") != 0)
    return Fail("%s: No necessary field M. It must be the first field.", msgName);
  if (ValidateField(nullptr, m, "M", MOXMSG_UINT, 2, MOXMSG_NODATA, 0, 0).code == kInvalid)
    return false;
  // The kind string selects the magic number: "SubMsg" expects the subscriber's, and the other
  // kinds expect the publisher's.
  const bool sub = std::strcmp(kind, "SubMsg") == 0;
  const uint32_t magic = sub ? MOX_QUOR3_SUB_MAGIC : MOX_QUOR3_PUB_MAGIC;
  const char* magicName = sub ? "MOX_QUOR3_SUB_MAGIC" : "MOX_QUOR3_PUB_MAGIC";
  // At level 0 M needs just the right type and size; its value is compared from level 1.
  if (level >= 1 && UIntOf(m) != magic)
    return Fail("%s: Incorrect data for field M (0x%x). The correct data must be %s (0x%x).",
                msgName, UIntOf(m), magicName, magic);
  return true;
}

// --- subscription requests

MoxErr Quor3Validator::ValidateSubMsg(char* data, uint32_t size) {
  MoxMsg msg;
  if (!Start("SubMsg", msg, data, size, "subscriber") ||
      !WalkTable(msg, kSubRules))
    return Finish(false);
  MoxField s;
  if (msg.Get("S", s).code == 0) {
    // An empty S is a warning, so the request can still end as 14. A filled one must hold items of
    // boolean type.
    if (s.Size() == 0) {
      if (!Warn("%s: No subject being subscribed in field S", msgName)) return Finish(false);
    } else if (!CheckItems(s, "S", MOXMSG_BOOLEAN, MOXMSG_NODATA, nullptr)) {
      return Finish(false);
    }
  }
  MoxField t;
  // The table has already made T a two byte integer, so its value can be read directly.
  if (level >= 1 && msg.Get("T", t).code == 0) {
    const uint32_t kind = UIntOf(t);
    bool known = false;
    for (uint32_t k : kRequestKinds) known = known || k == kind;
    if (!known) return Finish(Fail("%s: Incorrect data for field T (0x%x).", msgName, kind));
  }
  return Finish(true);
}

// --- publications and renames

MoxErr Quor3Validator::ValidatePubMsg(char* data, uint32_t size) {
  MoxMsg msg;
  if (!Start("PubMsg", msg, data, size, "publisher"))
    return Finish(false);
  // A message without T keeps type 0 and is checked as an ordinary publication.
  uint32_t type = 0;
  MoxField t;
  if (msg.Get("T", t).code != 0) {
    Inform("%s: No optional field T", msgName);
  } else {
    if (t.Type() != MOXMSG_UINT)
      return Finish(Fail("%s: Incorrect type for field T (%s). The correct type must be %s.",
                         msgName, MoxMsg::TypeStr(t.Type()), MoxMsg::TypeStr(MOXMSG_UINT)));
    if (t.Size() != 1 && t.Size() != 2)
      return Finish(
          Fail("%s: Incorrect size for field T (%u). The correct size must be 1 or 2 byte(s).",
               msgName, t.Size()));
    // Only the low byte carries the type: a two byte T of 0x0112 gives 0x12, which is 18, and goes
    // to CheckRename.
    type = UIntOf(t) & 0xFF;
    if (level >= 1 && type > kMaxMsgType)
      return Finish(Fail("%s: Incorrect data for field T (0x%x). The correct data must be one of "
                         "the MoxMsgType enum values.",
                         msgName, type));
  }
  return Finish(type == kRenameType ? CheckRename(msg) : CheckPub(msg));
}

bool Quor3Validator::CheckPub(MoxMsg& msg) {
  if (!WalkTable(msg, kPubRules) || !CheckSizeOneOrTwo(msg, "I") || !CheckSizeOneOrTwo(msg, "S") ||
      !CheckSizeOneOrTwo(msg, "E"))
    return false;
  MoxField f;
  // An absent t passes; the table can't express a choice of widths, so this is tested by hand.
  if (msg.Get("t", f).code == 0 && f.Size() != 1 && f.Size() != 2 && f.Size() != 4)
    return Fail("%s: Incorrect size for field t (%u). The correct size must be 1, 2, or 4 byte(s).",
                msgName, f.Size());
  MoxField d;
  msg.Get("D", d);
  if (d.Size() == 0) {
    if (!Warn("%s: No data being published in field D", msgName)) return false;
  } else if (!EachNested(d, [this](MoxField& item) {
               const bool opaque = item.Type() == MOXMSG_OPAQUE;
               // An item must be opaque, with one exception: an empty nested message is let
               // through to the warning below. A nested message with content fails.
               if (!opaque && !(item.Type() == MOXMSG_MESSAGE && item.Size() == 0)) {
                 char name[kNameRoom];
                 std::snprintf(name, sizeof name, "D.%s", NameOr(item.Name()));
                 return Fail("%s: Incorrect type for field %s (%s). The correct type must be %s.",
                             msgName, name, MoxMsg::TypeStr(item.Type()),
                             MoxMsg::TypeStr(MOXMSG_OPAQUE));
               }
               if (item.Size() == 0)
                 return Warn("%s: No data being published in subject %s", msgName,
                             NameOr(item.Name()));
               return true;
             })) {
    return false;
  }
  // What follows compares values, which level 0 leaves out.
  if (level < 1) return true;
  if (msg.Get("C", f).code == 0 && UIntOf(f) > 2)
    return Fail("%s: Incorrect data for field C (0x%x).", msgName, UIntOf(f));
  // Only the low byte is compared: 0x0157 gives 0x57, which is 87, and passes, while 88 fails.
  if (msg.Get("S", f).code == 0 && (UIntOf(f) & 0xFF) > kMaxRecStatus)
    return Fail("%s: Incorrect data for field S (0x%x). The correct data must be one of the "
                "MoxRecStatus enum values.",
                msgName, UIntOf(f) & 0xFF);
  if (msg.Get("t", f).code == 0 && UIntOf(f) > kMaxDataType)
    return Fail("%s: Incorrect data for field t (0x%x). The correct data must be one of the "
                "KmvsDataType enum values.",
                msgName, UIntOf(f));
  // Item contents are unpacked last, after the cheaper checks have passed. An empty D has been
  // warned about already.
  return d.Size() == 0 || UnPackItems(d, "%s: Incorrect published data format.");
}

bool Quor3Validator::CheckRename(MoxMsg& msg) {
  // Start named the message PubMsg before its type was known; from here on reports say RenameMsg.
  msgName = "RenameMsg";
  if (!WalkTable(msg, kRenameRules) || !CheckSizeOneOrTwo(msg, "S")) return false;
  MoxField d;
  msg.Get("D", d);
  if (d.Size() == 0) {
    if (!Warn("%s: No data being published for rename in field D", msgName)) return false;
  } else if (!CheckItems(d, "D", MOXMSG_STRING, MOXMSG_NODATA, nullptr)) {
    return false;
  }
  MoxField s;
  if (level >= 1 && msg.Get("S", s).code == 0 && (UIntOf(s) & 0xFF) > kMaxRecStatus)
    return Fail("%s: Incorrect data for field S (0x%x). The correct data must be one of the "
                "MoxRecStatus enum values.",
                msgName, UIntOf(s) & 0xFF);
  return true;
}

// --- contributions and their replies

MoxErr Quor3Validator::ValidateContribMsg(char* data, uint32_t size) {
  MoxMsg msg;
  if (!Start("ContribMsg", msg, data, size, "contribution") ||
      !WalkTable(msg, kContribRules))
    return Finish(false);
  MoxField c;
  msg.Get("C", c);
  // Warn's answer becomes the result: 14 if the reporter tolerates the warning, 15 if it doesn't.
  if (c.Size() == 0)
    return Finish(Warn("%s: No data being contributed in field C", msgName));
  // Type and hint type must both be opaque, and an empty item gives a warning naming its subject.
  if (!CheckItems(c, "C", MOXMSG_OPAQUE, MOXMSG_OPAQUE,
                  "%s: No data being contributed in subject %s"))
    return Finish(false);
  return Finish(level < 1 || UnPackItems(c, "%s: Incorrect contributed data format."));
}

MoxErr Quor3Validator::ValidateContribReplyMsg(char* data, uint32_t size) {
  MoxMsg msg;
  if (!Start("ContribReplyMsg", msg, data, size, "contribution reply") ||
      !WalkTable(msg, kContribReplyRules) || !CheckSizeOneOrTwo(msg, "T") ||
      !CheckSizeOneOrTwo(msg, "S"))
    return Finish(false);
  MoxField d;
  msg.Get("D", d);
  if (d.Size() == 0) {
    if (!Warn("%s: No data being acknowledged in field D", msgName)) return Finish(false);
  } else if (!CheckItems(d, "D", MOXMSG_STRING, MOXMSG_OPAQUE, nullptr)) {
    return Finish(false);
  }
  if (level < 1) return Finish(true);
  MoxField f;
  // An absent T passes. A present one is judged by its low byte, so 0x0114 is accepted as 0x14.
  if (msg.Get("T", f).code == 0 && (UIntOf(f) & 0xFF) != kContribReplyType)
    return Finish(Fail("%s: Incorrect data for field T (0x%x). The correct data must be "
                       "MOX_MSG_CONTRIB_REPLY (0x14).",
                       msgName, UIntOf(f) & 0xFF));
  if (msg.Get("S", f).code == 0) {
    const uint32_t s = UIntOf(f) & 0xFF;
    if (s != 0x00 && s != 0x51 && s != 0x52)
      return Finish(Fail("%s: Incorrect data for field S (0x%x). The correct data must be "
                         "MOX_STATUS_OK (0x00), MOX_STATUS_CONTRIB_ACK (0x51), or "
                         "MOX_STATUS_CONTRIB_NACK (0x52).",
                         msgName, s));
  }
  return Finish(true);
}

// --- group messages

MoxErr Quor3Validator::ValidateGroupMsg(char* data, uint32_t size) {
  MoxMsg msg;
  if (!Start("GroupMsg", msg, data, size, "group") ||
      !WalkTable(msg, kGroupRules) || !CheckSizeOneOrTwo(msg, "GRP_MSG_TYPE"))
    return Finish(false);
  MoxField g;
  msg.Get("GRP_MSG_TYPE", g);
  // The table has made this field required and the size check has limited it to one or two bytes,
  // so the low byte can be taken as the kind.
  const uint32_t group = UIntOf(g) & 0xFF;
  bool ok = true;
  if (group == kGroupStatus)
    ok = WalkTable(msg, kGroupStatusRules) && CheckSizeOneOrTwo(msg, "MSG_TYPE") &&
         CheckSizeOneOrTwo(msg, "REC_STATUS");
  else if (group == kGroupMerge)
    ok = WalkTable(msg, kGroupMergeRules);
  else if (group == kGroupChange)
    ok = WalkTable(msg, kGroupChangeRules);
  // At level 0 an unknown kind is accepted on the common fields alone, since no further table was
  // walked for it. From level 1 it is refused below.
  if (!ok || level < 1) return Finish(ok);
  if (group != kGroupStatus && group != kGroupMerge && group != kGroupChange)
    return Finish(Fail("%s: Incorrect data for field GRP_MSG_TYPE (0x%x). The correct data must "
                       "be MOX_MSG_GROUP_STATUS (0x15), MOX_MSG_GROUP_MERGE (0x16), or "
                       "MOX_MSG_GROUP_CHANGE (0x17).",
                       msgName, group));
  if (group == kGroupStatus) {
    MoxField f;
    msg.Get("MSG_TYPE", f);
    // The whole value is compared here, without masking: a two byte 0x0101 is 257 and fails.
    if (UIntOf(f) > kMaxMsgType)
      return Finish(Fail("%s: Incorrect data for field MSG_TYPE (0x%x). The correct data must be "
                         "one of the MoxMsgType enum values.",
                         msgName, UIntOf(f)));
    msg.Get("REC_STATUS", f);
    if (UIntOf(f) > kMaxRecStatus)
      return Finish(Fail("%s: Incorrect data for field REC_STATUS (0x%x). The correct data must "
                         "be one of the MoxRecStatus enum values.",
                         msgName, UIntOf(f)));
  }
  return Finish(true);
}

// --- service lists

MoxErr Quor3Validator::ValidateServiceListMsg(char* data, uint32_t size) {
  MoxMsg msg;
  if (!Start("ServiceListMsg", msg, data, size, "service list") ||
      !WalkTable(msg, kServiceListRules))
    return Finish(false);
  MoxField d;
  msg.Get("D", d);
  if (d.Size() == 0)
    return Finish(Warn("%s: No service list data being published in field D", msgName));
  // The list inside D is left unopened at level 0.
  if (level < 1) return Finish(true);
  MoxMsg list;
  if (!UnPackNested(list, d.Value(), d.Size(), "%s: Incorrect MoxMsg format for ZUB service list."))
    return Finish(false);
  MoxField service;
  // Each service must be a nested message and must have all three entries as strings. They are
  // looked up from the list by composed name, such as "svc.TYPE", and the first one missing or
  // mistyped ends the run.
  for (MoxErr r = service.First(&list); r.code == 0; r = service.Next()) {
    const char* serviceName = NameOr(service.Name());
    if (ValidateField(nullptr, service, serviceName, MOXMSG_MESSAGE, 0, MOXMSG_NODATA, 0, 0)
            .code == kInvalid)
      return Finish(false);
    for (const char* entry : kServiceEntries) {
      char name[kNameRoom];
      std::snprintf(name, sizeof name, "%s.%s", serviceName, entry);
      // A separate field is used for the lookup, because service holds the position of the outer
      // loop.
      MoxField f;
      if (ValidateField(&list, f, name, MOXMSG_STRING, 0, MOXMSG_NODATA, 0, 0).code == kInvalid)
        return Finish(false);
    }
  }
  return Finish(true);
}
