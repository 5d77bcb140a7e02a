// CBE conditions: parsing, evaluation against the three value finders (a
// text, an unpacked MoxMsg, a packed buffer), printing and dumping.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "ea/ea_cbe.h"
#include "mox/MoxOutput.h"
#include "msg/MoxMsg.h"

namespace {

// One field of a test message.
struct F {
  // The name is used both as the field name in the built message and as the left side of the text
  // form.
  const char* name;
  char kind;  // 'i' int32, 'u' uint32, 'r' double, 's' string, 'f' float, 'q' int64
  // All numeric kinds share this double, and Build casts it to the real type. The largest whole
  // number the tests use, 5000000000, is held exactly; one above 2^53 might not be.
  double num;
  // Read only for strings; the numeric rows pass nullptr here.
  const char* text;
};

// The casts choose the Append overload and so the type the field has in the message, which is what
// the rows differing only in kind ('i', 'u', 'q') compare. A kind letter outside the list falls to
// the default branch and is appended as a string, so it needs a text that is not null.
std::unique_ptr<MoxMsg> Build(const std::vector<F>& fields) {
  std::unique_ptr<MoxMsg> m(new MoxMsg());
  for (const F& f : fields) {
    switch (f.kind) {
      case 'i':
        m->Append(f.name, static_cast<int32_t>(f.num));
        break;
      case 'u':
        m->Append(f.name, static_cast<uint32_t>(f.num));
        break;
      case 'q':
        m->Append(f.name, static_cast<long long>(f.num));
        break;
      case 'r':
        m->Append(f.name, f.num);
        break;
      case 'f':
        m->Append(f.name, static_cast<float>(f.num));
        break;
      default:
        m->Append(f.name, f.text);
        break;
    }
  }
  return m;
}

// Gives the form the text finder reads: strings in double quotes with no escaping, so test strings
// must not contain a quote themselves. Whole numbers go through %.0f to print without a decimal
// point, as in PRICE=99. Doubles and floats use %.17g, which prints 100.25 with its fraction but
// would print 100.0 as plain 100.
std::string AsText(const F& f) {
  if (f.kind == 's') return std::string(f.name) + "=\"" + f.text + "\"";
  char buf[64];
  if (f.kind == 'r' || f.kind == 'f') {
    std::snprintf(buf, sizeof buf, "%s=%.17g", f.name, f.num);
  } else {
    std::snprintf(buf, sizeof buf, "%s=%.0f", f.name, f.num);
  }
  return buf;
}

// The enumerators double as indexes 0 to 2 into the expected results and the finder names below,
// so their order has to match both arrays.
enum Finder { kAscii, kMoxMsg, kPacked };

// Parses text afresh and evaluates it with one finder.
int RunCbe(const char* cbe, int mode, const std::vector<F>& fields, Finder finder) {
  EaCBE_List_struct* list = nullptr;
  int rc = _EaCBE_Parse(cbe, &list, nullptr, nullptr);
  EXPECT_EQ(rc, EACBE_OK) << cbe;
  // The function returns a value, so it cannot use ASSERT. The -1 matches no expected result in
  // the table, so a refused text fails the comparison as well.
  if (rc != EACBE_OK) return -1;
  Ea_EvalCBE_struct state{};
  std::unique_ptr<MoxMsg> msg = Build(fields);
  // The text form carries the first field only, which is why rows with two fields have no expected
  // result for the text finder.
  std::string text = fields.empty() ? std::string("NOTHING=0") : AsText(fields[0]);
  std::vector<char> packed;
  Ea_CBEValueFinder fn = nullptr;
  switch (finder) {
    case kAscii:
      state._msg_type = 1;
      // The state borrows this pointer. The text, the message and the packed copy are all locals
      // of this function, so they outlive the evaluation.
      state._msg = const_cast<char*>(text.c_str());
      fn = _Ea_GetValueFrom_Ascii;
      break;
    case kMoxMsg:
      state._msg_type = 7;
      state._msg = msg.get();
      fn = _Ea_FindCBEValue_Quor3MoxMsg;
      break;
    case kPacked: {
      char* p = msg->Packed();
      // MessageSize does not count the header, so the header size is added to copy the whole
      // buffer. The same sum is passed on as the length the finder may read.
      const int32_t size = MoxMsg::MessageSize(p) + int32_t(MOXMSG_HEADER_SIZE);
      packed.assign(p, p + size);
      state._msg_type = 5;
      state._msg = packed.data();
      state._msg_length = uint32_t(packed.size());
      state._getter = _Ea_GetValueFrom_ryxmsg;
      fn = _Ea_FindCBEValue_Ryxmsg;
      break;
    }
  }
  // Evaluation can also hand back a count and an array of field names. The tests pass both slots
  // to exercise that path but check only the return code.
  long count = -1;
  char** names = nullptr;
  int r = _EaCBE_Evaluate(list, mode, &count, &names, fn, &state);
  // The names are released through the address of the slot, whatever the result of the evaluation
  // was.
  EaCBE_FieldNames_Destroy(&names);
  // Releasing goes through a copy, which holds the same pointers as the original; state must
  // therefore not be released or used again afterwards. It comes after the evaluation because
  // values handed out by a finder may still belong to the state.
  Ea_EvalCBE_struct copy = state;
  Ea_EvalCBE_Release(&copy);
  // Free takes the address of the list and resets it to null, which the next line checks.
  _EaCBE_Free(&list);
  EXPECT_EQ(list, nullptr);
  return r;
}

struct EvalCase {
  const char* cbe;
  int mode;
  std::vector<F> fields;
  // 0 means the conditions hold, 1 that they do not, and 5 is EACBE_ERR_NOT_FOUND.
  int ascii, moxmsg, packed;  // expected per finder; -9: not applicable
};

TEST(EaCBE, EvaluateWithEveryFinder) {
  // Lies outside the results a row can expect, so it cannot be mistaken for one.
  const int NA = -9;
  // Mode 1 wants all clauses to hold, mode 2 at least one, mode 3 none. With A=1 and B=3,
  // "A=1;B=2" has one clause that holds, so mode 2 gives 0 while modes 1 and 3 give 1. A text of
  // empty clauses follows the same logic: 0, 1 and 0 for modes 1, 2 and 3. The wildcard is the
  // exception, as "PRICE=*" gives 0 even in mode 3.
  const EvalCase cases[] = {
      {"PRICE<100", 2, {{"PRICE", 'i', 99, nullptr}}, 0, 0, 0},
      {"PRICE<100", 2, {{"PRICE", 'i', 100, nullptr}}, 1, 1, 1},
      {"PRICE<=100", 2, {{"PRICE", 'i', 100, nullptr}}, 0, 0, 0},
      {"PRICE>=100", 2, {{"PRICE", 'i', 101, nullptr}}, 0, 0, 0},
      {"PRICE>100", 2, {{"PRICE", 'i', 100, nullptr}}, 1, 1, 1},
      {"PRICE<100", 2, {{"PRICE", 'u', 99, nullptr}}, 0, 0, 0},
      {"PRICE<100", 2, {{"PRICE", 'q', 99, nullptr}}, 0, 0, 0},
      {"PRICE<100.5", 2, {{"PRICE", 'r', 100.25, nullptr}}, 0, 0, 0},
      {"PRICE<100.5", 2, {{"PRICE", 'f', 100.25, nullptr}}, 0, 0, 0},
      {"PRICE<100.5", 2, {{"PRICE", 'i', 100, nullptr}}, 1, 1, 1},  // types differ
      {"NAME=\"IBM\",\"DELL\"", 2, {{"NAME", 's', 0, "DELL"}}, 0, 0, 0},
      {"NAME=\"IBM\",\"DELL\"", 2, {{"NAME", 's', 0, "IBM"}}, 0, 0, 0},
      {"NAME=\"IBM\",\"DELL\"", 2, {{"NAME", 's', 0, "HP"}}, 1, 1, 1},
      {"NAME==\"IBM\"", 2, {{"NAME", 's', 0, "IBM"}}, 0, 0, 0},
      {"CODE=10-20", 2, {{"CODE", 'i', 15, nullptr}}, 0, 0, 0},
      {"CODE=10-20", 2, {{"CODE", 'i', 20, nullptr}}, 0, 0, 0},
      {"CODE=10-20", 2, {{"CODE", 'i', 25, nullptr}}, 1, 1, 1},
      {"CODE!=10-20", 2, {{"CODE", 'i', 25, nullptr}}, 0, 0, 0},
      {"CODE!=10-20", 2, {{"CODE", 'i', 15, nullptr}}, 1, 1, 1},
      {"CODE!=1,2,3", 2, {{"CODE", 'i', 2, nullptr}}, 1, 1, 1},
      // Presence: only the packed finder answers 1 for an absent field.
      {"!VOLUME", 2, {{"PRICE", 'i', 1, nullptr}}, 5, 5, 0},
      {"!VOLUME", 2, {{"VOLUME", 'i', 1, nullptr}}, 1, 1, 1},
      {"VOLUME", 2, {{"VOLUME", 'i', 1, nullptr}}, 0, 0, 0},
      {"VOLUME", 2, {{"PRICE", 'i', 1, nullptr}}, 5, 5, 1},
      {"VOLUME>", 2, {{"VOLUME", 'i', 1, nullptr}}, 0, 0, 0},
      {"PRICE<100", 2, {{"OTHER", 'i', 1, nullptr}}, 5, 5, 1},
      // A wildcard value makes its clause hold at once in mode 2.
      {"PRICE=*", 2, {{"OTHER", 'i', 1, nullptr}}, 0, 0, 0},
      {"PRICE=*", 1, {{"OTHER", 'i', 1, nullptr}}, 0, 0, 0},
      {"PRICE=*", 3, {{"OTHER", 'i', 1, nullptr}}, 0, 0, 0},
      {"A=1;PRICE=*", 2, {{"A", 'i', 2, nullptr}}, 0, 0, 0},
      {"A=1;B=2", 2, {{"A", 'i', 1, nullptr}, {"B", 'i', 3, nullptr}}, NA, 0, 0},
      {"A=1;B=2", 1, {{"A", 'i', 1, nullptr}, {"B", 'i', 3, nullptr}}, NA, 1, 1},
      {"A=1;B=2", 3, {{"A", 'i', 1, nullptr}, {"B", 'i', 3, nullptr}}, NA, 1, 1},
      {"A=1;B=2", 1, {{"A", 'i', 1, nullptr}, {"B", 'i', 2, nullptr}}, NA, 0, 0},
      {"A=1;B=2", 2, {{"A", 'i', 0, nullptr}, {"B", 'i', 0, nullptr}}, NA, 1, 1},
      {"A=1;B=2", 3, {{"A", 'i', 0, nullptr}, {"B", 'i', 0, nullptr}}, NA, 0, 0},
      {"A=1;B=2", 1, {{"A", 'i', 0, nullptr}, {"B", 'i', 0, nullptr}}, NA, 1, 1},
      {";;", 1, {{"A", 'i', 0, nullptr}}, 0, 0, 0},
      {";;", 2, {{"A", 'i', 0, nullptr}}, 1, 1, 1},
      {";;", 3, {{"A", 'i', 0, nullptr}}, 0, 0, 0},
      {"NAME>\"M\"", 2, {{"NAME", 's', 0, "N"}}, 0, 0, 0},
      {"NAME>\"M\"", 2, {{"NAME", 's', 0, "Z"}}, 0, 0, 0},
      {"NAME>\"M\"", 2, {{"NAME", 's', 0, "A"}}, 1, 1, 1},
      {"CODE=0x1F", 2, {{"CODE", 'i', 31, nullptr}}, 0, 0, 0},
      {"CODE=017", 2, {{"CODE", 'i', 15, nullptr}}, 0, 0, 0},
      {"CODE=017", 2, {{"CODE", 'i', 17, nullptr}}, 1, 1, 1},
      // 33-bit numbers saturate to the largest 32-bit long.
      {"PRICE<8589934592", 2, {{"PRICE", 'i', 2147483646, nullptr}}, 0, 0, 0},
      {"PRICE<8589934592", 2, {{"PRICE", 'i', 2147483647, nullptr}}, 1, 1, 1},
      {"PRICE=0x1FFFFFFFF", 2, {{"PRICE", 'i', 2147483647, nullptr}}, 0, 0, 0},
      {"PRICE<9999999999", 2, {{"PRICE", 'q', 5000000000.0, nullptr}}, NA, 1, 1},
      {"PRICE<=9999999999", 2, {{"PRICE", 'u', 4000000000.0, nullptr}}, NA, 0, 0},
      // A '!' that is no operator marks the first value: no operator, so no
      // decision.
      {"A!1", 2, {{"A", 'i', 1, nullptr}}, 1, 1, 1},
  };
  const char* names[] = {"ascii", "moxmsg", "packed"};
  for (const EvalCase& c : cases) {
    const int want[] = {c.ascii, c.moxmsg, c.packed};
    for (int f = kAscii; f <= kPacked; ++f) {
      // Skipped rows are those the one-field text cannot express and those with numbers beyond a
      // signed 32-bit value.
      if (want[f] == NA) continue;
      EXPECT_EQ(RunCbe(c.cbe, c.mode, c.fields, Finder(f)), want[f])
          << c.cbe << " mode " << c.mode << " with " << names[f];
    }
  }
}

// A relational operator takes a single value, so "PRICE<1,2" is refused, and strings cannot be
// mixed with numbers in either order. An empty or blank text is an error, whereas ";;" in the
// table above parses to a list without clauses.
TEST(EaCBE, ParseErrors) {
  const char* bad[] = {"",          "PRICE<1,2", "CODE=1,\"x\"", "CODE=\"x\",1", "PRICE< ", "A B",
                       "PRICE<abc", "=5",        "A=1-",         "A=1,",         "A=,1",    "A#1",
                       "A=1;B C",   "A!",        "A=1-\"x\"",    "A=1.5,2-x",    " "};
  for (const char* text : bad) {
    EaCBE_List_struct* list = nullptr;
    EXPECT_EQ(_EaCBE_Parse(text, &list, nullptr, nullptr), EACBE_ERR_PARSE) << "[" << text << "]";
    // This also covers "A=1;B C", where a good clause comes before the bad one: no partial list
    // reaches the caller.
    EXPECT_EQ(list, nullptr);
  }
  EXPECT_EQ(_EaCBE_Parse(nullptr, nullptr, nullptr, nullptr), EACBE_ERR_PARSE);
  // A refused text leaves the caller's field-name slot alone.
  char sentinel[] = "kept";
  // Points at a stack array, so the parser must neither free nor replace it when it fails. The
  // check below compares the pointers, not the characters.
  char* name = sentinel;
  EaCBE_List_struct* list = nullptr;
  EXPECT_EQ(_EaCBE_Parse("A=1;B C", &list, &name, nullptr), EACBE_ERR_PARSE);
  EXPECT_EQ(name, sentinel);
}

TEST(EaCBE, ParsedFormAndTyping) {
  EaCBE_List_struct* list = nullptr;
  char* field = nullptr;
  // Four clauses result from this text, as the empty one between the two semicolons adds no node.
  // The third argument receives a field name, here that of the last clause, and the caller has to
  // free it.
  ASSERT_EQ(
      _EaCBE_Parse(" PRICE <= 100 ;NAME=\"A\\\"B\",\"C\";X=1.5,2-3;;!V", &list, &field, nullptr),
      EACBE_OK);
  EXPECT_STREQ(field, "V");
  std::free(field);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->_magic, 179);
  // The clause text keeps its surrounding blanks, while the field name taken from it is trimmed.
  EXPECT_STREQ(list->_str, " PRICE <= 100 ");
  EXPECT_EQ(list->_op, EACBE_BINOP_LE);
  EXPECT_STREQ(list->_cbe_field, "PRICE");
  EXPECT_EQ(list->_values->_type, EACBE_TYPE_LONG);
  EXPECT_EQ(list->_values->_value.l, 100);
  EXPECT_EQ(list->_values->_magic, 0x54628748u);
  EaCBE_List_struct* name = list->_next;
  EXPECT_EQ(name->_values->_type, EACBE_TYPE_STRING);
  // The operand keeps its source text, quotes included. The value loses only the outer quotes; the
  // backslash before the inner quote stays in it.
  EXPECT_STREQ(name->_values->_str, "\"A\\\"B\"");
  EXPECT_STREQ(name->_values->_value.s, "A\\\"B");
  EaCBE_List_struct* x = name->_next;
  // The first value, 1.5, makes the whole clause double, so the range 2-3 is stored as doubles
  // with its upper end in _value2.
  EXPECT_EQ(x->_values->_type, EACBE_TYPE_DOUBLE);
  EXPECT_EQ(x->_values->_next->_type, EACBE_TYPE_DOUBLE);
  EXPECT_EQ(x->_values->_next->_value2.d, 3.0);
  EaCBE_List_struct* presence = x->_next;
  // A presence test has no operand, so the '!' is recorded on the field and the value list stays
  // null.
  EXPECT_EQ(presence->_field->_unop, EACBE_UNOP_NOT);
  EXPECT_EQ(presence->_values, nullptr);
  EXPECT_EQ(presence->_next, nullptr);
  _EaCBE_Free(&list);

  const struct {
    const char* token;
    int type;
    // Compared only for type 1; the zeros in the double and string rows are fillers. Octal and
    // hexadecimal prefixes are honoured, so 017 is 1*8+7 = 15, and numbers too large for 32 bits
    // stop at 2147483647.
    int32_t l;
  } typing[] = {{"0x1F", 1, 31},
                {"017", 1, 15},
                {"8589934592", 1, 2147483647},
                {"0x1FFFFFFFF", 1, 2147483647},
                {"99999999999999999999999", 1, 2147483647},
                {"1.5", 2, 0},
                {"1e3", 2, 0},
                {"\"x\"", 3, 0}};
  for (const auto& t : typing) {
    EaCBE_Value_union v{};
    // The type is both input and output. UNKNOWN lets the token decide, while a known type must be
    // met, as the calls after the loop show.
    EACBE_TYPE_enum type = EACBE_TYPE_UNKNOWN;
    ASSERT_EQ(_EaCBE_EvaluateString(t.token, &v, &type), EACBE_OK) << t.token;
    EXPECT_EQ(type, t.type) << t.token;
    if (type == 1) EXPECT_EQ(v.l, t.l) << t.token;
    // A string value is allocated for the caller, unlike the numbers stored in the union itself.
    if (type == 3) std::free(v.s);
  }
  EaCBE_Value_union v{};
  // With LONG demanded, 1.5 is refused rather than cut to 1. With DOUBLE demanded, 15 is accepted
  // and widened to 15.0, which is how a whole number can follow 1.5 in one clause.
  EACBE_TYPE_enum type = EACBE_TYPE_LONG;
  EXPECT_EQ(_EaCBE_EvaluateString("1.5", &v, &type), EACBE_ERR_PARSE);
  type = EACBE_TYPE_STRING;
  EXPECT_EQ(_EaCBE_EvaluateString("15", &v, &type), EACBE_ERR_PARSE);
  type = EACBE_TYPE_DOUBLE;
  EXPECT_EQ(_EaCBE_EvaluateString("15", &v, &type), EACBE_OK);
  EXPECT_EQ(v.d, 15.0);
}

TEST(EaCBE, PrintRebuildsText) {
  const struct {
    const char* in;
    // Printing normalises layout but not spelling: blanks and empty clauses go and "==" becomes
    // "=", while 0x1F and 017 keep their form. A group reference prints as written.
    const char* out;
  } cases[] = {
      {"PRICE<100", "PRICE<100"},
      {"PRICE<=100", "PRICE<=100"},
      {"NAME=\"IBM\",\"DELL\"", "NAME=\"IBM\",\"DELL\""},
      {"NAME == \"IBM\" , \"DELL\"", "NAME=\"IBM\",\"DELL\""},
      {"CODE=10-20", "CODE=10-20"},
      {"CODE!=10-20", "CODE!=10-20"},
      {"!VOLUME", "!VOLUME"},
      {"VOLUME", "VOLUME"},
      {"PRICE=*", "PRICE=*"},
      {"A=1;B=2", "A=1;B=2"},
      {";A>=1;;B>2;", "A>=1;B>2"},
      {"X=@G,5", "X=@G,5"},
      {"X=!5", "X=!5"},
      {"A!1", "A!1"},
      {"NAME>\"M\"", "NAME>\"M\""},
      {"CODE=0x1F,017", "CODE=0x1F,017"},
  };
  for (const auto& c : cases) {
    EaCBE_List_struct* list = nullptr;
    ASSERT_EQ(_EaCBE_Parse(c.in, &list, nullptr, nullptr), EACBE_OK) << c.in;
    char buf[256];
    EXPECT_EQ(_EaCBE_Print(list, buf, sizeof buf), EACBE_OK) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
    char array[64];  // bounded by the array's own size
    EXPECT_EQ(_EaCBE_Print(list, array), EACBE_OK) << c.in;
    EXPECT_STREQ(array, c.out) << c.in;
    char small[4];
    // The terminator needs a place too: "A!1" has three characters and fits in four bytes, while
    // "X=!5" has four and is reported as too long.
    EXPECT_EQ(_EaCBE_Print(list, small, sizeof small) == EACBE_ERR_RESOURCE_DEPLETION,
              std::strlen(c.out) >= sizeof small);
    // Holds after a failure too, so a text that did not fit is still terminated within the buffer.
    EXPECT_LT(std::strlen(small), sizeof small);
    _EaCBE_Free(&list);
  }
}

TEST(EaCBE, DumpLines) {
  EaCBE_List_struct* list = nullptr;
  // The refused text leaves the list null, so the same variable can take the next parse.
  ASSERT_EQ(_EaCBE_Parse("CODE=10-20,\"x\"-\"y\"", &list, nullptr, nullptr), EACBE_ERR_PARSE);
  ASSERT_EQ(_EaCBE_Parse("CODE=10-20,30", &list, nullptr, nullptr), EACBE_OK);
  char* data = nullptr;
  size_t size = 0;
  // The stream's buffer and size are dependable only after a flush or close, hence the fclose
  // before they are read.
  FILE* mem = open_memstream(&data, &size);
  ASSERT_NE(mem, nullptr);
  FILE* saved = MoxOutput.out;
  MoxOutput.out = mem;
  _EaCBE_Dump(list);
  // The shared output is put back before the stream is closed, so nothing can print to a closed
  // stream.
  MoxOutput.out = saved;
  std::fclose(mem);
  std::string out(data, size);
  // open_memstream leaves its buffer to the caller, and the string already holds a copy.
  std::free(data);
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    // Relies on the dump ending in a newline, as the position after it is where the next search
    // starts.
    size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  // Nine lines for the clause and five for each of its two values make 19. It is an ASSERT because
  // the indexes below would otherwise run past the vector.
  ASSERT_EQ(lines.size(), 19u) << out;
  EXPECT_EQ(lines[0], "list->_str CODE=10-20,30");
  EXPECT_EQ(lines[1], "list->_op 0x5");
  EXPECT_EQ(lines[2], "((unsigned int)list->_cbe_fields) 0x1");
  EXPECT_EQ(lines[3], "list->_cbe_field CODE");
  // Addresses change between runs, so only the text before the digits is compared.
  EXPECT_EQ(lines[4].rfind("list->_field 0x", 0), 0u);
  EXPECT_EQ(lines[5], "list->_field->_str CODE");
  EXPECT_EQ(lines[6], "list->_field->_unop 0x0");
  EXPECT_EQ(lines[7], "list->_field->_type 0x0");
  EXPECT_EQ(lines[8].rfind("list->_values 0x", 0), 0u);
  EXPECT_EQ(lines[9], "opnd->_str 10");
  EXPECT_EQ(lines[10], "opnd->_str2 20");
  EXPECT_EQ(lines[11], "opnd->_type 0x1");
  EXPECT_EQ(lines[12], "opnd->_magic 0x54628748");
  EXPECT_EQ(lines[13], "LONG: 10 20");
  EXPECT_EQ(lines[14], "opnd->_str 30");
  EXPECT_EQ(lines[15], "opnd->_str2 <null>");
  EXPECT_EQ(lines[16], "opnd->_type 0x1");
  EXPECT_EQ(lines[17], "opnd->_magic 0x54628748");
  // The second number is the upper end of a range; 30 is a single value, so it stays 0 and its
  // second text prints as <null>.
  EXPECT_EQ(lines[18], "LONG: 30 0");
  _EaCBE_Free(&list);
}

TEST(EaCBE, TextsAndModes) {
  EXPECT_STREQ(EaCBE_Errorcode_String(0), "EACBE_OK");
  // The pairs of checks sit on the edge of each table: the last known code and the first one past
  // it.
  EXPECT_STREQ(EaCBE_Errorcode_String(5), "EACBE_ERR_NOT_FOUND");
  EXPECT_STREQ(EaCBE_Errorcode_String(6), "<unknown>");
  EXPECT_STREQ(EaCBE_Binop_String(6), "EACBE_BINOP_NE");
  EXPECT_STREQ(EaCBE_Binop_String(7), "<unknown>");
  EaCBE_List_struct* list = nullptr;
  ASSERT_EQ(_EaCBE_Parse("A=1", &list, nullptr, nullptr), EACBE_OK);
  // Modes 0 and 4 lie just outside the accepted range of 1 to 3. The state is null, so the mode
  // has to be refused before a value is looked up.
  EXPECT_EQ(_EaCBE_Evaluate(list, 0, nullptr, nullptr, _Ea_GetValueFrom_Ascii, nullptr),
            EACBE_ERR_PARSE);
  EXPECT_EQ(_EaCBE_Evaluate(list, 4, nullptr, nullptr, _Ea_GetValueFrom_Ascii, nullptr),
            EACBE_ERR_PARSE);
  _EaCBE_Free(&list);
}

// Values handed out by the packed finder stay valid through later reads of
// the same evaluation, and through the exported reader's own message.
TEST(EaCBE, PackedValuesStayValid) {
  std::unique_ptr<MoxMsg> msg = Build({{"A", 's', 0, "first"}, {"B", 's', 0, "second"}});
  char* p = msg->Packed();
  std::vector<char> packed(p, p + MoxMsg::MessageSize(p) + int32_t(MOXMSG_HEADER_SIZE));
  // Only the buffer and its length are filled in; the finder is called directly here and works
  // without the getter that RunCbe sets.
  Ea_EvalCBE_struct state{};
  state._msg = packed.data();
  state._msg_length = uint32_t(packed.size());
  EACBE_TYPE_enum type = EACBE_TYPE_UNKNOWN;
  EaCBE_Value_union a{}, b{};
  ASSERT_EQ(_Ea_FindCBEValue_Ryxmsg(&state, "A", &type, &a), 0);
  // Reading B through the same state must not overwrite the string a already points to; both are
  // compared only after a third read by another route.
  ASSERT_EQ(_Ea_FindCBEValue_Ryxmsg(&state, "B", &type, &b), 0);
  int t = 0, len = 0;
  void* value = nullptr;
  ASSERT_EQ(Ea_MoxMsgGet(packed.data(), "B", &t, &len, &value), 0);
  EXPECT_STREQ(a.s, "first");
  EXPECT_STREQ(b.s, "second");
  // Comes after the string comparisons, since the strings may go with the state.
  Ea_EvalCBE_Release(&state);
  // A cut buffer is not read past its length.
  Ea_EvalCBE_struct cut{};
  cut._msg = packed.data();
  // Half the buffer no longer holds B in full. The finder answers 1, the same result it gives for
  // a field that is absent.
  cut._msg_length = uint32_t(packed.size() / 2);
  EXPECT_EQ(_Ea_FindCBEValue_Ryxmsg(&cut, "B", &type, &b), 1);
  Ea_EvalCBE_Release(&cut);
}

TEST(EaCBE, PackedReaders) {
  std::unique_ptr<MoxMsg> msg = Build({{"I", 'i', -5, nullptr},
                                       {"U", 'u', 7, nullptr},
                                       {"R", 'r', 2.5, nullptr},
                                       {"S", 's', 0, "txt"}});
  // Opaque data needs its length given, as it has no terminator. It reads back as 2 bytes, while
  // the string "txt" reads back as 4, terminator included.
  msg->Append("O", MOXMSG_OPAQUE, 2u, "ab");
  char* p = msg->Packed();
  std::vector<char> packed(p, p + MoxMsg::MessageSize(p) + int32_t(MOXMSG_HEADER_SIZE));
  const struct {
    const char* name;
    int type;
    int length;
  } gets[] = {{"I", 11, 4}, {"U", 12, 4}, {"R", 13, 8}, {"S", 8, 4}, {"O", 7, 2}};
  for (const auto& g : gets) {
    // Starting from -1 shows that the reader really wrote the type and length.
    int type = -1, length = -1;
    void* value = nullptr;
    ASSERT_EQ(Ea_MoxMsgGet(packed.data(), g.name, &type, &length, &value), 0) << g.name;
    EXPECT_EQ(type, g.type) << g.name;
    EXPECT_EQ(length, g.length) << g.name;
    EXPECT_NE(value, nullptr);
  }
  int type = 0;
  // An absent field gives 11. The length and value pointers may be null in this call.
  EXPECT_EQ(Ea_MoxMsgGet(packed.data(), "NONE", &type, nullptr, nullptr), 11);

  int32_t i32 = 0;
  int16_t i16 = 0;
  uint8_t u8 = 0;
  float f = 0;
  double d = 0;
  // The arguments after the name are the field's type and the byte size of the target, so the
  // target variable must have exactly that size. An integer can be narrowed, here from 4 bytes to
  // 2 and 1, and -5 keeps its sign.
  EXPECT_EQ(Ea_MoxMsgGetConv(packed.data(), "I", 11, 4, &i32), 0);
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(Ea_MoxMsgGetConv(packed.data(), "I", 11, 2, &i16), 0);
  EXPECT_EQ(i16, -5);
  EXPECT_EQ(Ea_MoxMsgGetConv(packed.data(), "U", 12, 1, &u8), 0);
  EXPECT_EQ(u8, 7);
  EXPECT_EQ(Ea_MoxMsgGetConv(packed.data(), "R", 13, 4, &f), 0);
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(Ea_MoxMsgGetConv(packed.data(), "R", 13, 8, &d), 0);
  EXPECT_EQ(d, 2.5);
  // A size with no conversion for the type gives 3: an int32 field has none to 8 bytes, a double
  // none to 2.
  EXPECT_EQ(Ea_MoxMsgGetConv(packed.data(), "I", 11, 8, &d), 3);
  EXPECT_EQ(Ea_MoxMsgGetConv(packed.data(), "R", 13, 2, &i16), 3);
  char buf[16];
  // Strings are not converted, even into a large enough buffer, and give the same 11 as a missing
  // field.
  EXPECT_EQ(Ea_MoxMsgGetConv(packed.data(), "S", 8, 16, buf), 11);
  EXPECT_EQ(Ea_MoxMsgGetConv(packed.data(), "NONE", 11, 4, &i32), 11);

  // Builds an unpacked message from the buffer; the caller owns it and has to delete it.
  MoxMsg* copy = Ea_MoxMsgCreate(packed.data());
  ASSERT_NE(copy, nullptr);
  int32_t v = 0;
  EXPECT_EQ(copy->Get("I", v).code, 0);
  EXPECT_EQ(v, -5);
  delete copy;
}

}  // namespace
