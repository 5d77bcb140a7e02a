// Content-based entitlement conditions: tokenizer, parser, evaluation and
// diagnostics.
#include "ea/ea_cbe.h"

#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ea/ea_lib_int.h"
#include "ea/group_int.h"
#include "mox/MoxOutput.h"

namespace {

// Turns condition text into a linked list of clauses, each holding one field operand and a chain
// of value operands, and later tests those clauses against fields supplied by a caller's finder.
// Parsing goes from clause splitting through tokens to typed values, and a failure at any step
// frees the whole partial list. A '@' value of a clause with an entitlement registers a group
// monitor, whose callback inserts and replaces the group's values right behind that operand at run
// time. The group instance, change report and revoke test are shared globals, and the instance
// must be set before such clauses are parsed. Evaluation writes the found value into the clause's
// field operand, so it changes the list it reads.
bool gOperandChar[256];
bool gInitialized = false;
_Group_Instance_struct* gGroupInstance = nullptr;
EaCBE_ChangeReport gChangeReport = nullptr;
EaCBE_RevokeTest gRevokeTest = nullptr;

// A clause without an entitlement, such as the scratch clause of the group callback, is not a
// revoke's, and the test is not called for it.
bool OwnedByRevoke(const EaCBE_List_struct* clause) {
  return clause != nullptr && clause->_entitlement != nullptr && gRevokeTest != nullptr &&
         gRevokeTest(clause->_entitlement) != 0;
}

// Whether a revoke's clause waits for the values of one of its groups: it
// then holds for every message that has the field.
bool WaitsForGroup(const EaCBE_List_struct* clause) {
  bool waits = false;
  for (const EaCBE_Opnd_struct* v = clause->_values; v != nullptr && !waits; v = v->_next)
    waits = v->_unop == EACBE_UNOP_GROUP && v->_known == 0;
  return waits && OwnedByRevoke(clause);
}

// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
bool IsOperandChar(char c) { return gOperandChar[static_cast<unsigned char>(c)]; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void SkipBlanks(char*& p) {
  while (IsBlank(*p)) ++p;
}

char* CopyN(const char* s, size_t n) {
  char* c = static_cast<char*>(std::malloc(n + 1));
  if (c == nullptr) return nullptr;
  std::memcpy(c, s, n);
  c[n] = '\0';
  return c;
}

// calloc leaves the pointers null and the type unknown, so an operand that is abandoned half built
// can still go through FreeOperand.
EaCBE_Opnd_struct* NewOperand(EaCBE_List_struct* clause) {
  EaCBE_Opnd_struct* o = static_cast<EaCBE_Opnd_struct*>(std::calloc(1, sizeof *o));
  if (o == nullptr) return nullptr;
  o->_list = clause;
  o->_magic = EACBE_OPND_MAGIC;
  return o;
}

// Frees what one operand owns and the operand.
// A field operand's string value belongs to the evaluation, not to it.
void FreeOperand(EaCBE_Opnd_struct* o, bool isField) {
  if (o == nullptr) return;
  // The value is a union, so its pointer member may be freed only when the type says string. A
  // value without a second end has a null _value2, which free accepts.
  if (o->_type == EACBE_TYPE_STRING && !isField) {
    std::free(o->_value.s);
    std::free(o->_value2.s);
  }
  std::free(o->_str);
  std::free(o->_str2);
  o->_magic = 0;
  std::free(o);
}

// Converts token as type (0: decide); 0 or EACBE_ERR_PARSE.
int Convert(const char* token, EaCBE_Value_union* value, int* type) {
  if (token == nullptr || *token == '\0') return EACBE_ERR_PARSE;
  // The wanted type decides which conversions are tried. With an unknown type the order is quoted
  // string, long, then double, so 10 becomes a long and 10.5 a double; with a fixed type a token
  // of another form is refused.
  const int want = *type;
  if (want == EACBE_TYPE_STRING || (want == EACBE_TYPE_UNKNOWN && token[0] == '"')) {
    if (token[0] != '"') return EACBE_ERR_PARSE;
    const size_t n = std::strlen(token);
    // Drops the two quotes: "IBM" has a length of 5 with them, so 3 characters are copied from the
    // second one on. A lone quote gives an empty string.
    char* s = CopyN(token + 1, n >= 2 ? n - 2 : 0);
    if (s == nullptr) return EACBE_ERR_RESOURCE_DEPLETION;
    value->s = s;
    *type = EACBE_TYPE_STRING;
    return EACBE_OK;
  }
  if (want == EACBE_TYPE_UNKNOWN || want == EACBE_TYPE_LONG) {
    char* end = nullptr;
    errno = 0;
    // Base 0 also takes hexadecimal and octal forms: 0x1F is 31 and 010 is 8. For 10.5 the
    // conversion stops at the point, so the end check fails and the token moves on to the double
    // branch.
    long long v = std::strtoll(token, &end, 0);
    if (end != token && *end == '\0') {
      // A CBE long is 32 bits: larger numbers saturate.
      if (v > INT32_MAX) v = INT32_MAX;
      // Narrowing without these limits would wrap: 3000000000 becomes 2147483647 here instead of a
      // negative number.
      if (v < INT32_MIN) v = INT32_MIN;
      value->l = static_cast<int32_t>(v);
      *type = EACBE_TYPE_LONG;
      return EACBE_OK;
    }
    if (want == EACBE_TYPE_LONG) return EACBE_ERR_PARSE;
  }
  if (want == EACBE_TYPE_UNKNOWN || want == EACBE_TYPE_DOUBLE) {
    char* end = nullptr;
    double d = std::strtod(token, &end);
    if (end != token && *end == '\0') {
      value->d = d;
      *type = EACBE_TYPE_DOUBLE;
      return EACBE_OK;
    }
  }
  return EACBE_ERR_PARSE;
}

// Parses the values of a clause from p to the end of the clause text.
int ParseValues(EaCBE_List_struct* clause, char* p, bool bangIsMark) {
  // Each operand is linked into the clause before its token is read, so on an early return the
  // caller finds it in the list and frees it there.
  EaCBE_Opnd_struct** tail = &clause->_values;
  (void)bangIsMark;
  for (;;) {
    EaCBE_Opnd_struct* o = NewOperand(clause);
    if (o == nullptr) return EACBE_ERR_RESOURCE_DEPLETION;
    *tail = o;
    tail = &o->_next;
    EACBE_UNOP_enum mark = EACBE_UNOP_NONE;
    int r = _EaCBE_ExtractToken(&o->_str, &p, &mark);
    if (r != EACBE_OK) return r;
    o->_unop = mark;
    // Takes the clause out of normal evaluation: _EaCBE_Evaluate looks at this zero before it
    // calls the finder.
    if (mark == EACBE_UNOP_WILDCARD) clause->_cbe_fields = 0;
    // Without an entitlement no monitor is set up, so the '@' operand stays in the list but
    // contributes no values.
    if (mark == EACBE_UNOP_GROUP && clause->_entitlement != nullptr) {
      if (gGroupInstance == nullptr) return EACBE_ERR_PARSE;
      // The first contents may arrive at once and follow the operand.
      Group_Err_enum ge =
          Group_Monitor(gGroupInstance, &o->_monitor, _EaCBE_GroupCallback, o, o->_str,
                        GROUP_PROP_RESOLUTION, intptr_t(2), GROUP_PROP_EOP);
      // A pending answer is fine: the operand waits with _known at 0 until the callback brings the
      // contents.
      if (ge != GROUP_OK && ge != GROUP_ERR_PENDING) {
        // Cleared so that freeing the refused clause does not try to cancel a monitor that was not
        // set up.
        o->_monitor = nullptr;
        return ge == GROUP_ERR_RESOURCE_DEPLETION ? EACBE_ERR_RESOURCE_DEPLETION : EACBE_ERR_PARSE;
      }
      while (*tail != nullptr) tail = &(*tail)->_next;
    }
    // A range such as 10-20 is stored in one operand, with 10 in _str and 20 in _str2. The second
    // end is read without a mark, so '!' or '@' there is a parse error.
    if (mark != EACBE_UNOP_GROUP && mark != EACBE_UNOP_WILDCARD && *p == '-') {
      ++p;
      r = _EaCBE_ExtractToken(&o->_str2, &p, nullptr);
      if (r != EACBE_OK) return r;
    }
    if (*p == '\0') return EACBE_OK;
    if (*p != ',') return EACBE_ERR_PARSE;
    // Several values make sense only as a set to be in or out of: CODE=1,2 is accepted, PRICE<1,2
    // is refused.
    if (clause->_op != EACBE_BINOP_EQ && clause->_op != EACBE_BINOP_NE) return EACBE_ERR_PARSE;
    ++p;
  }
}

// Types the values of a clause: the first typed value fixes the type.
int TypeValues(EaCBE_List_struct* clause) {
  // Order matters because the type is fixed by the first literal. In 1,2.5 the 1 makes the type
  // long and 2.5 is refused, while in 2.5,1 the type is double and 1 is read as 1.0.
  int type = EACBE_TYPE_UNKNOWN;
  for (EaCBE_Opnd_struct* o = clause->_values; o != nullptr; o = o->_next) {
    if (o->_unop == EACBE_UNOP_GROUP || o->_unop == EACBE_UNOP_WILDCARD) continue;
    if (o->_owner != nullptr) continue;  // typed with its group's contents
    if (o->_str == nullptr) return EACBE_ERR_PARSE;
    int t = type;
    int r = Convert(o->_str, &o->_value, &t);
    if (r != EACBE_OK) return r;
    o->_type = static_cast<EACBE_TYPE_enum>(t);
    type = t;
    if (o->_str2 != nullptr) {
      int t2 = type;
      // Both ends of a range need the same type, so 10-20.5 fails: the first end is a long and
      // 20.5 does not convert to one.
      r = Convert(o->_str2, &o->_value2, &t2);
      if (r != EACBE_OK) return r;
    }
  }
  return EACBE_OK;
}

// Reads one clause as field, operator and values, moving one cursor through the clause's own copy
// of the text. What it builds is attached to the clause at once, and the caller frees the clause
// on failure.
int ParseClause(EaCBE_List_struct* clause, char** fieldName) {
  char* p = clause->_str;
  EaCBE_Opnd_struct* field = NewOperand(clause);
  if (field == nullptr) return EACBE_ERR_RESOURCE_DEPLETION;
  clause->_field = field;
  EACBE_UNOP_enum mark = EACBE_UNOP_NONE;
  int r = _EaCBE_ExtractToken(&field->_str, &p, &mark);
  if (r != EACBE_OK) return r;
  field->_unop = mark;
  // Must come before the values are parsed, since a wildcard among them sets it back to 0.
  clause->_cbe_fields = 1;
  // This copy is the name given to the finder and to callers, while _str stays with the operand
  // for printing.
  clause->_cbe_field = CopyN(field->_str, std::strlen(field->_str));
  if (clause->_cbe_field == nullptr) return EACBE_ERR_RESOURCE_DEPLETION;
  if (fieldName != nullptr) {
    // Replaces the name left by the clause before, so after a whole list the caller holds the last
    // clause's field name.
    std::free(*fieldName);
    *fieldName = CopyN(field->_str, std::strlen(field->_str));
    if (*fieldName == nullptr) return EACBE_ERR_RESOURCE_DEPLETION;
  }
  // A bare field is a presence test, and with a leading '!' an absence test; _EaCBE_EvaluateOne
  // recognises both by the missing values.
  if (*p == '\0') return EACBE_OK;
  bool bangIsMark = false;
  switch (*p) {
    case '<':
      ++p;
      if (*p == '=') {
        ++p;
        clause->_op = EACBE_BINOP_LE;
      } else {
        clause->_op = EACBE_BINOP_LT;
      }
      break;
    case '>':
      ++p;
      if (*p == '=') {
        ++p;
        clause->_op = EACBE_BINOP_GE;
      } else {
        clause->_op = EACBE_BINOP_GT;
      }
      break;
    case '=':
      ++p;
      // Both = and == give the same operator, and printing writes it as a single =.
      if (*p == '=') ++p;
      clause->_op = EACBE_BINOP_EQ;
      break;
    case '!':
      if (p[1] == '=') {
        p += 2;
        clause->_op = EACBE_BINOP_NE;
      } else {
        // Read again as the mark of the first value.
        clause->_op = EACBE_BINOP_NONE;
        // The cursor is left on the '!', so the token reader sees it and marks the first value
        // with it.
        bangIsMark = true;
      }
      break;
    default:
      return EACBE_ERR_PARSE;
  }
  // An operator that ends the clause leaves a presence test.
  if (*p == '\0') return EACBE_OK;
  r = ParseValues(clause, p, bangIsMark);
  if (r != EACBE_OK) return r;
  return TypeValues(clause);
}

void Append(std::string& out, const char* s) { out += s != nullptr ? s : "<NULL>"; }

const char* OpText(int op) {
  switch (op) {
    case EACBE_BINOP_NONE:
      return "";
    case EACBE_BINOP_LT:
      return "<";
    case EACBE_BINOP_LE:
      return "<=";
    case EACBE_BINOP_GT:
      return ">";
    case EACBE_BINOP_GE:
      return ">=";
    case EACBE_BINOP_EQ:
      return "=";
    case EACBE_BINOP_NE:
      return "!=";
    default:
      // Null tells _EaCBE_Print that the operator is out of range, which it answers with a parse
      // error; an empty string stands for no operator.
      return nullptr;
  }
}

// Compares x with v of one type: <0, 0, >0.
int Compare(int type, const EaCBE_Value_union& x, const EaCBE_Value_union& v) {
  switch (type) {
    case EACBE_TYPE_LONG:
      return x.l < v.l ? -1 : (x.l > v.l ? 1 : 0);
    case EACBE_TYPE_DOUBLE:
      return x.d < v.d ? -1 : (x.d > v.d ? 1 : 0);
    default: {
      // Strings are ordered by byte value and case counts. This branch takes whatever is not a
      // long or a double, so callers rule out the unknown type and unequal types first.
      int c = std::strcmp(x.s != nullptr ? x.s : "", v.s != nullptr ? v.s : "");
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
}

}  // namespace

extern "C" {

// Has to be called before a clause with an entitlement and a '@' value is parsed, since
// ParseValues refuses such a clause while the instance is null.
void _EaCBE_SetGroupContext(_Group_Instance_struct* instance, EaCBE_ChangeReport report) {
  gGroupInstance = instance;
  gChangeReport = report;
}

void _EaCBE_SetRevokeTest(EaCBE_RevokeTest test) { gRevokeTest = test; }

int _EaCBE_GroupCallbackError(va_list ap) {
  int error = GROUP_OK;
  for (int i = 0; i < 64; ++i) {
    const int key = va_arg(ap, int);
    // The end marker has no value after it, so it must be tested before the next argument is
    // fetched. The two va_arg types must match what the caller pushed, an int key and an intptr_t
    // value.
    if (key == GROUP_PROP_EOP) break;
    const intptr_t value = va_arg(ap, intptr_t);
    if (key == GROUP_PROP_ASYNC_ERROR) error = static_cast<int>(value);
  }
  return error;
}

// Brings the values behind a '@' operand in line with its group. It first decides whether a revoke
// keeps its old values, then removes the old ones, and then either records why there are none or
// parses the new text and inserts it. Every path that reports does so as its last step on the
// clause, because the report may free it.
Group_Err_enum _EaCBE_GroupCallback(_Group_MonitorHandle_struct* monitor, void* closure,
                                    _Group_MsgHandle_struct* message, ...) {
  EaCBE_Opnd_struct* o = static_cast<EaCBE_Opnd_struct*>(closure);
  if (o == nullptr || o->_magic != EACBE_OPND_MAGIC) return GROUP_ERR_ARGUMENT_INVALID;
  va_list ap;
  va_start(ap, message);
  const int error = _EaCBE_GroupCallbackError(ap);
  va_end(ap);
  EaCBE_List_struct* clause = o->_list;
  auto report = [clause](int code) {
    if (gChangeReport != nullptr && clause != nullptr) gChangeReport(clause->_entitlement, code);
  };
  // A revoke's values are those of its group whole: kept through a drop
  // (or while a subgroup is dropped) until the next record, and missing,
  // which makes the clause hold, while a part of the group has had no
  // record. Only a cancel ends its monitor.
  int32_t worth = kGroupKnownCurrent;
  // A cancel is excluded so that, while a clause is being freed, the contributed values are
  // removed for a revoke as well.
  const bool revoke = error != GROUP_ERR_CANCELLED && OwnedByRevoke(clause);
  if (revoke) {
    worth = _Group_RevokeState(monitor);
    // A call without a message brings no new record, so contents that count as current are treated
    // as kept.
    if (worth == kGroupKnownCurrent && message == nullptr) worth = kGroupKnownKept;
    // Leaves the values as they are, but only if a whole set was read before. With _known at 0
    // there is nothing to keep, and the code below reports waiting.
    if (worth == kGroupKnownKept && o->_known != 0) {
      report(message != nullptr ? 9 : 12 + 1);  // EA_STATECHANGE_UPDATE : _WAITING_GROUP
      return GROUP_OK;
    }
  }
  // The values contributed so far go.
  while (o->_next != nullptr && o->_next->_owner == o) {
    EaCBE_Opnd_struct* gone = o->_next;
    o->_next = gone->_next;
    gone->_next = nullptr;
    FreeOperand(gone, false);
  }
  o->_known = 0;
  auto recount = [clause] {
    if (clause == nullptr) return;
    // Counted afresh because a wildcard may have come or gone with the group's values; one written
    // in the clause itself is found again by the same walk.
    clause->_cbe_fields = 1;
    for (EaCBE_Opnd_struct* v = clause->_values; v != nullptr; v = v->_next) {
      if (v->_unop == EACBE_UNOP_WILDCARD) clause->_cbe_fields = 0;
    }
  };
  // Damaged contents stay damaged until the group's text is read whole (a
  // drop or "not found" between changes nothing of it).
  auto damage = [o, clause](bool on) {
    // Acts only on a change, which keeps the clause's number equal to its damaged operands: two
    // unreadable texts in a row raise it by 1, not 2, and the next good one brings it back to 0.
    if ((o->_damaged != 0) == on) return;
    o->_damaged = on ? 1 : 0;
    if (clause != nullptr) clause->_damaged += on ? 1 : -1;
  };
  if (message == nullptr || worth != kGroupKnownCurrent) {
    recount();
    // These cases are a wait, not damage. The monitor goes on, and for a revoke _known is now 0,
    // so its clause holds for messages that have the field.
    if (error == GROUP_ERR_NOT_FOUND || error == GROUP_ERR_DESTROYED || (revoke && error == 0)) {
      report(12 + 1);  // EA_STATECHANGE_WAITING_GROUP
      return GROUP_OK;
    }
    // The monitor ends with this call (a revoke's goes on): it is let go
    // before the report, whose callbacks may free the clause, and nothing of
    // the clause is touched after it.
    if (!revoke) o->_monitor = nullptr;
    // A cancel comes from the owner's side, for instance from _EaCBE_FreeOperands, so it is
    // neither damage nor a change to report.
    if (error != GROUP_ERR_CANCELLED) {
      damage(true);
      report(12);  // EA_STATECHANGE_DAMAGED
    }
    return revoke ? GROUP_OK : GROUP_ERR_MONITOR_END;
  }
  char* text = nullptr;
  int32_t size = 0;
  // What the group holds never fails the monitor (nor so the clause's parse
  // or its record): contents that cannot be read damage this operand only.
  Group_Err_enum ge = Group_String(monitor, &text, &size, GROUP_PROP_EOP);
  if (ge != GROUP_OK) {
    // An empty group is known too. Contents that could not be rendered (no
    // memory, a text too long, a nesting too deep) are damage, not an empty
    // list, which would let "!=" hold for every value.
    if (ge == GROUP_ERR_NOT_FOUND) o->_known = 1;
    // Other failures, an empty group among them, clear the damage. With no values from the group,
    // "=" finds no match there and "!=" is not stopped by it.
    const bool unread = ge == GROUP_ERR_RESOURCE_DEPLETION || ge == GROUP_ERR_TOO_BIG ||
                        ge == GROUP_ERR_CYCLE_DETECTED;
    recount();
    damage(unread);
    report(unread ? 12 : 9);  // DAMAGED : UPDATE
    return GROUP_OK;
  }
  // Parse the contents apart, and splice them in only when all of them
  // parse: a refused text leaves no half-inserted operands.
  EaCBE_List_struct scratch{};
  // ParseValues refuses a comma under any operator but = and !=, so the scratch clause takes =
  // whatever the real clause has.
  scratch._op = EACBE_BINOP_EQ;
  scratch._magic = EACBE_LIST_MAGIC;
  int r = EACBE_OK;
  char* p = text;
  SkipBlanks(p);
  // A text of blanks is a valid empty list; passing it to ParseValues would give a parse error.
  if (*p != '\0') {
    r = ParseValues(&scratch, p, false);
    // The group's values are typed among themselves, not against the literals of the clause. A
    // difference shows up only at evaluation, as answer 2.
    if (r == EACBE_OK) r = TypeValues(&scratch);
  }
  // The text can go before the result is looked at, since the operands hold their own copies of
  // the tokens.
  Group_Free(reinterpret_cast<void**>(&text), __FILE__, __LINE__, GROUP_PROP_EOP);
  if (r != EACBE_OK) {
    EaCBE_Opnd_struct* v = scratch._values;
    while (v != nullptr) {
      EaCBE_Opnd_struct* next = v->_next;
      // The scratch clause has no entitlement, so its operands have no monitors to cancel and can
      // be freed directly.
      FreeOperand(v, false);
      v = next;
    }
    recount();
    damage(true);
    report(12);  // EA_STATECHANGE_DAMAGED
    return GROUP_OK;
  }
  EaCBE_Opnd_struct* last = nullptr;
  for (EaCBE_Opnd_struct* v = scratch._values; v != nullptr; v = v->_next) {
    // The owner marks a value as contributed: the next callback removes it by this mark, and
    // printing and typing skip it.
    v->_owner = o;
    v->_list = clause;
    last = v;
  }
  if (last != nullptr) {
    // With the values @G,5 and the group text 1,2 the chain becomes @G,1,2,5. An empty text leaves
    // it unchanged.
    last->_next = o->_next;
    o->_next = scratch._values;
  }
  o->_known = 1;
  recount();
  damage(false);
  report(9);  // EA_STATECHANGE_UPDATE
  return GROUP_OK;
}

// Answers for the whole list: 1 as soon as one clause has a damaged '@' operand.
int _EaCBE_Damaged(const EaCBE_List_struct* list) {
  for (const EaCBE_List_struct* c = list; c != nullptr; c = c->_next)
    if (c->_damaged > 0) return 1;
  return 0;
}

void _EaCBE_Initialize(void) {
  if (gInitialized) return;
  for (int c = 0; c < 256; ++c) {
    // The '-' is left out, so it ends a token and can separate the ends of a range. The '*' is in,
    // so that a wildcard gives a token that is not empty.
    gOperandChar[c] = std::isalnum(c) != 0 || c == '.' || c == '*' || c == '_';
  }
  gInitialized = true;
}

const char* EaCBE_Errorcode_String(int code) {
  static const char* const kTexts[] = {"EACBE_OK",
                                       "EACBE_ERR_FAIL",
                                       "EACBE_ERR_PARSE",
                                       "EACBE_ERR_PERMISSION",
                                       "EACBE_ERR_RESOURCE_DEPLETION",
                                       "EACBE_ERR_NOT_FOUND"};
  // The texts stand in the order of the enum values, which serve as indexes; a new code needs its
  // text and a new upper limit here.
  return code >= 0 && code <= 5 ? kTexts[code] : "<unknown>";
}

const char* EaCBE_Binop_String(int op) {
  static const char* const kTexts[] = {"EACBE_BINOP_NONE", "EACBE_BINOP_LT", "EACBE_BINOP_LE",
                                       "EACBE_BINOP_GT",   "EACBE_BINOP_GE", "EACBE_BINOP_EQ",
                                       "EACBE_BINOP_NE"};
  return op >= 0 && op <= 6 ? kTexts[op] : "<unknown>";
}

// Reads one token from the cursor, with an optional mark before it, and hands over an allocated
// copy. The old *token is freed on success, so it must be null or come from malloc.
int _EaCBE_ExtractToken(char** token, char** cursor, EACBE_UNOP_enum* mark) {
  if (token == nullptr || cursor == nullptr || *cursor == nullptr) return EACBE_ERR_PARSE;
  _EaCBE_Initialize();
  char* p = *cursor;
  SkipBlanks(p);
  if (mark != nullptr) {
    *mark = EACBE_UNOP_NONE;
    if (*p == '!' || *p == '@') {
      *mark = *p == '!' ? EACBE_UNOP_NOT : EACBE_UNOP_GROUP;
      ++p;
      SkipBlanks(p);
    } else if (*p == '*') {
      *mark = EACBE_UNOP_WILDCARD;  // the '*' stays part of the token
    }
  }
  char* start = p;
  if (*p == '"') {
    ++p;
    while (*p != '\0' && *p != '"') {
      // Steps over the character after a backslash, so an escaped quote does not end the string.
      if (*p == '\\' && p[1] != '\0') ++p;
      ++p;
    }
    if (*p == '"') ++p;
  } else {
    while (*p != '\0' && IsOperandChar(*p)) ++p;
  }
  // Nothing was read, as with an empty value or an unexpected character. *token keeps its old
  // value and the cursor stands at the place that stopped it.
  if (p == start) {
    *cursor = p;
    return EACBE_ERR_PARSE;
  }
  char* t = CopyN(start, static_cast<size_t>(p - start));
  if (t == nullptr) return EACBE_ERR_RESOURCE_DEPLETION;
  std::free(*token);
  *token = t;
  // Trailing blanks are skipped here so that callers can test the next character directly for an
  // operator, a comma or the end.
  SkipBlanks(p);
  *cursor = p;
  return EACBE_OK;
}

// The type goes in as the wanted one, or unknown to let the token decide, and is changed only on
// success. A string result is a new allocation that the caller frees.
int _EaCBE_EvaluateString(const char* token, EaCBE_Value_union* value, EACBE_TYPE_enum* type) {
  if (value == nullptr || type == nullptr) return EACBE_ERR_PARSE;
  int t = *type;
  const int r = Convert(token, value, &t);
  if (r == EACBE_OK) *type = static_cast<EACBE_TYPE_enum>(t);
  return r;
}

void _EaCBE_FreeOperands(EaCBE_Opnd_struct** operands, int all) {
  if (operands == nullptr) return;
  EaCBE_Opnd_struct* o = *operands;
  // Must be worked out before *operands is cleared: for a field operand that pointer is the
  // clause's own _field, and the comparison would then fail and the finder's string be freed.
  const bool isField = o != nullptr && o->_list != nullptr && o->_list->_field == o;
  *operands = nullptr;
  while (o != nullptr) {
    // Cancelling a group monitor frees the values the group contributed,
    // which follow the operand.
    if (o->_monitor != nullptr) Group_Cancel(&o->_monitor, GROUP_PROP_EOP);
    o->_monitor = nullptr;
    // Read after the cancel, because the cancel callback may free the very operand that followed.
    EaCBE_Opnd_struct* next = o->_next;
    FreeOperand(o, isField);
    // Without all, just the first operand goes and the caller's pointer moves to the rest.
    if (!all) {
      *operands = next;
      break;
    }
    o = next;
  }
}

void _EaCBE_Free(EaCBE_List_struct** list) {
  if (list == nullptr) return;
  EaCBE_List_struct* c = *list;
  *list = nullptr;
  while (c != nullptr) {
    EaCBE_List_struct* next = c->_next;
    // The operands go while the clause is still whole, since cancelling a monitor runs the
    // callback, which reads and updates the clause.
    _EaCBE_FreeOperands(&c->_values, 1);
    _EaCBE_FreeOperands(&c->_field, 1);
    std::free(c->_str);
    std::free(c->_cbe_field);
    c->_magic = 0;
    std::free(c);
    c = next;
  }
}

// Splits the text at ';' and parses each piece into its own clause, in order. Empty pieces are
// skipped, so ";" succeeds with a null list. On failure *list and *field_name are left untouched;
// on success the caller owns both.
int _EaCBE_Parse(const char* text, EaCBE_List_struct** list, char** field_name,
                 struct _Ea_Entitlement_struct* entitlement) {
  if (text == nullptr || *text == '\0' || list == nullptr) return EACBE_ERR_PARSE;
  _EaCBE_Initialize();
  EaCBE_List_struct* head = nullptr;
  EaCBE_List_struct** tail = &head;
  const char* p = text;
  int r = EACBE_OK;
  char* last = nullptr;  // copy of the last clause's field name
  for (;;) {
    const char* end = std::strchr(p, ';');
    const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n > 0) {
      EaCBE_List_struct* c = static_cast<EaCBE_List_struct*>(std::calloc(1, sizeof *c));
      if (c == nullptr || (c->_str = CopyN(p, n)) == nullptr) {
        std::free(c);
        r = EACBE_ERR_RESOURCE_DEPLETION;
        break;
      }
      c->_magic = EACBE_LIST_MAGIC;
      c->_entitlement = entitlement;
      *tail = c;
      // The clause is in the list before it is parsed, so a failure inside it is cleaned up by
      // freeing the list, group monitors included.
      tail = &c->_next;
      r = ParseClause(c, field_name != nullptr ? &last : nullptr);
      if (r != EACBE_OK) break;
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  if (r != EACBE_OK) {
    std::free(last);
    _EaCBE_Free(&head);
    return r;
  }
  *list = head;
  if (field_name != nullptr) *field_name = last;
  return EACBE_OK;
}

// Answers 0 when the clause holds and 1 when it does not; 2 means the values cannot be compared,
// and higher codes come from the finder.
int _EaCBE_EvaluateOne(EaCBE_List_struct* clause, Ea_CBEValueFinder finder,
                       Ea_EvalCBE_struct* state, char** name, EaCBE_Value_union* value,
                       EACBE_TYPE_enum* type) {
  if (clause == nullptr || clause->_field == nullptr || finder == nullptr) return 1;
  EaCBE_Opnd_struct* field = clause->_field;
  // The finder writes into the clause's field operand. A string found stays with the evaluation,
  // which is why the operand does not free it.
  const int found = finder(state, clause->_cbe_field, &field->_type, &field->_value);
  if (name != nullptr) *name = clause->_cbe_field;
  if (value != nullptr) *value = field->_value;
  if (type != nullptr) *type = field->_type;
  if (found > 1) return found;
  // A presence test holds when the field was found; with '!' the two answers are swapped.
  if (clause->_values == nullptr) {
    if (field->_unop == EACBE_UNOP_NOT) return found == 1 ? 0 : 1;
    return found == 0 ? 0 : 1;
  }
  if (found == 1) return 1;
  // Comes after the check for a missing field, so even a waiting revoke does not hold for a
  // message without it.
  if (WaitsForGroup(clause)) return 0;
  switch (clause->_op) {
    case EACBE_BINOP_LT:
    case EACBE_BINOP_LE:
    case EACBE_BINOP_GT:
    case EACBE_BINOP_GE: {
      EaCBE_Opnd_struct* v = clause->_values;
      while (v != nullptr && v->_unop == EACBE_UNOP_GROUP) v = v->_next;
      // An ordering test uses one value, the first that is not a '@' operand, be it a literal or
      // contributed by a group. If the group gave none, the clause does not hold.
      if (v == nullptr) return 1;
      // Types must be equal, as nothing is converted between long and double: a long field tested
      // against 2.5 answers 2.
      if (v->_type != field->_type || v->_type == EACBE_TYPE_UNKNOWN) return 2;
      const int c = Compare(v->_type, field->_value, v->_value);
      bool holds = false;
      switch (clause->_op) {
        case EACBE_BINOP_LT:
          holds = c < 0;
          break;
        case EACBE_BINOP_LE:
          holds = c <= 0;
          break;
        case EACBE_BINOP_GT:
          holds = c > 0;
          break;
        default:
          holds = c >= 0;
          break;
      }
      return holds ? 0 : 1;
    }
    case EACBE_BINOP_EQ:
    case EACBE_BINOP_NE: {
      bool matched = false;
      for (EaCBE_Opnd_struct* v = clause->_values; v != nullptr && !matched; v = v->_next) {
        if (v->_unop == EACBE_UNOP_GROUP) continue;
        // A type mismatch ends the test with 2 for != as well, so it does not count as being
        // different. A match on an earlier value ends the loop before this is reached.
        if (v->_type != field->_type || v->_type == EACBE_TYPE_UNKNOWN) return 2;
        // Both ends belong to the range: 10-20 matches 10, 15 and 20 but not 21.
        if (v->_str2 != nullptr) {
          matched = Compare(v->_type, field->_value, v->_value) >= 0 &&
                    Compare(v->_type, field->_value, v->_value2) <= 0;
        } else {
          matched = Compare(v->_type, field->_value, v->_value) == 0;
        }
      }
      if (clause->_op == EACBE_BINOP_EQ) return matched ? 0 : 1;
      return matched ? 1 : 0;
    }
    default:
      return 2;
  }
}

// Combines the clauses by mode and stops at the first one that decides. The answer is 0 when the
// condition holds and 1 when it does not; finder errors 4 and 5 are returned as they are, and a
// bad mode gives 2.
int _EaCBE_Evaluate(EaCBE_List_struct* list, int mode, long* count, char*** names,
                    Ea_CBEValueFinder finder, Ea_EvalCBE_struct* state) {
  if (mode != EACBE_MATCH_ALL && mode != EACBE_MATCH_ANY && mode != EACBE_MATCH_NONE) {
    return EACBE_ERR_PARSE;
  }
  if (count != nullptr) *count = 0;
  EaCBE_List_struct* held = nullptr;
  int result = -1;
  for (EaCBE_List_struct* c = list; c != nullptr && result < 0; c = c->_next) {
    // A wildcard clause is not evaluated. It settles MATCH_ANY as held, is passed over in the
    // other modes, and restarts the count at 0.
    if (c->_cbe_fields == 0) {
      if (count != nullptr) *count = 0;
      if (mode == EACBE_MATCH_ANY) {
        held = c;
        result = 0;
      }
      continue;
    }
    if (count != nullptr) ++*count;
    int r = _EaCBE_EvaluateOne(c, finder, state, nullptr, nullptr, nullptr);
    if (r == EACBE_ERR_RESOURCE_DEPLETION || r == EACBE_ERR_NOT_FOUND) return r;
    // Other answers, such as 2 for values that cannot be compared, count as not holding, so under
    // MATCH_NONE they do not fail the condition.
    if (r != 0) r = 1;
    if (r == 0) held = c;
    if (mode == EACBE_MATCH_ALL && r == 1) result = 1;
    if (mode == EACBE_MATCH_ANY && r == 0) result = 0;
    if (mode == EACBE_MATCH_NONE && r == 0) result = 1;
  }
  // No clause decided: MATCH_ANY found none that held, while the other two met nothing against
  // them. An empty list therefore gives 1 for MATCH_ANY and 0 otherwise.
  if (result < 0) result = mode == EACBE_MATCH_ANY ? 1 : 0;
  if (names != nullptr) {
    // Releases the block of an earlier call, so *names must be null or such a block on entry.
    EaCBE_FieldNames_Destroy(names);
    if (held != nullptr) {
      char** block = static_cast<char**>(std::calloc(2, sizeof(char*)));
      // The name is borrowed from the clause and the second entry stays null as the end mark. The
      // block must not be read after the list is freed.
      if (block != nullptr) block[0] = held->_cbe_field;
      *names = block;
    }
  }
  return result;
}

void EaCBE_FieldNames_Destroy(char*** names) {
  if (names == nullptr) return;
  // Frees the array alone, since the names in it belong to the clauses.
  std::free(*names);
  *names = nullptr;
}

// Rebuilds the text from the parsed parts, so blanks around tokens are gone. An invalid mark or
// operator is remembered as a parse error while the rest is still written.
int _EaCBE_Print(const EaCBE_List_struct* list, char* buffer, size_t size) {
  std::string out;
  int r = EACBE_OK;
  for (const EaCBE_List_struct* c = list; c != nullptr; c = c->_next) {
    if (c != list) out += ";";
    if (c->_field == nullptr) {
      out += "<NULL>";
    } else {
      if (c->_field->_unop == EACBE_UNOP_NOT)
        out += "!";
      else if (c->_field->_unop == EACBE_UNOP_GROUP)
        out += "@";
      else if (c->_field->_unop > EACBE_UNOP_WILDCARD || c->_field->_unop < 0)
        r = EACBE_ERR_PARSE;
      Append(out, c->_field->_str);
    }
    const char* op = OpText(c->_op);
    if (op == nullptr) {
      r = EACBE_ERR_PARSE;
      op = "";
    }
    out += op;
    bool first = true;
    for (const EaCBE_Opnd_struct* v = c->_values; v != nullptr; v = v->_next) {
      // Skipped so that the output shows @G as it was written and not the group's present
      // contents.
      if (v->_owner != nullptr) continue;  // values a group contributed
      if (!first) out += ",";
      first = false;
      if (v->_unop == EACBE_UNOP_NOT)
        out += "!";
      else if (v->_unop == EACBE_UNOP_GROUP)
        out += "@";
      else if (v->_unop > EACBE_UNOP_WILDCARD || v->_unop < 0)
        r = EACBE_ERR_PARSE;
      Append(out, v->_str);
      if (v->_str2 != nullptr) {
        out += "-";
        out += v->_str2;
      }
    }
  }
  if (buffer == nullptr || size == 0) return EACBE_ERR_RESOURCE_DEPLETION;
  // Leaves room for the terminator: a text of 8 characters in a buffer of 8 is cut to 7 and
  // reported as not fitting, which takes precedence over a parse error.
  const size_t n = out.size() < size ? out.size() : size - 1;
  std::memcpy(buffer, out.data(), n);
  buffer[n] = '\0';
  if (out.size() >= size) return EACBE_ERR_RESOURCE_DEPLETION;
  return r;
}

void _EaCBE_Dump(const EaCBE_List_struct* list) {
  // Gives %s a text to print, since a null pointer there is undefined.
  auto str = [](const char* s) { return s != nullptr ? s : "<null>"; };
  for (const EaCBE_List_struct* c = list; c != nullptr; c = c->_next) {
    MoxOutput.Out("%s %s\n", "list->_str", str(c->_str));
    MoxOutput.Out("%s 0x%x\n", "list->_op", static_cast<unsigned>(c->_op));
    MoxOutput.Out("%s 0x%x\n", "((unsigned int)list->_cbe_fields)",
                  static_cast<unsigned>(c->_cbe_fields));
    MoxOutput.Out("%s %s\n", "list->_cbe_field", str(c->_cbe_field));
    MoxOutput.Out("%s 0x%p\n", "list->_field", static_cast<const void*>(c->_field));
    if (c->_field != nullptr) {
      MoxOutput.Out("%s %s\n", "list->_field->_str", str(c->_field->_str));
      MoxOutput.Out("%s 0x%x\n", "list->_field->_unop", static_cast<unsigned>(c->_field->_unop));
      MoxOutput.Out("%s 0x%x\n", "list->_field->_type", static_cast<unsigned>(c->_field->_type));
    }
    MoxOutput.Out("%s 0x%p\n", "list->_values", static_cast<const void*>(c->_values));
    for (const EaCBE_Opnd_struct* o = c->_values; o != nullptr; o = o->_next) {
      MoxOutput.Out("%s %s\n", "opnd->_str", str(o->_str));
      MoxOutput.Out("%s %s\n", "opnd->_str2", str(o->_str2));
      MoxOutput.Out("%s 0x%x\n", "opnd->_type", static_cast<unsigned>(o->_type));
      MoxOutput.Out("%s 0x%x\n", "opnd->_magic", static_cast<unsigned>(o->_magic));
      // The type selects the union member that may be read. The second value is shown only when
      // there is a second token, and otherwise as zero or null.
      switch (o->_type) {
        case EACBE_TYPE_DOUBLE:
          MoxOutput.Out("DOUBLE: %f %f\n", o->_value.d, o->_str2 != nullptr ? o->_value2.d : 0.0);
          break;
        case EACBE_TYPE_STRING:
          MoxOutput.Out("STRING: '%s' '%s'\n", str(o->_value.s),
                        str(o->_str2 != nullptr ? o->_value2.s : nullptr));
          break;
        case EACBE_TYPE_LONG:
          MoxOutput.Out("LONG: %d %d\n", o->_value.l, o->_str2 != nullptr ? o->_value2.l : 0);
          break;
        default:
          break;
      }
    }
  }
}

}  // extern "C"
