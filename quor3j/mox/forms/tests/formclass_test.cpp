// Form classes: built-ins, the highest id from "mox_api.cf", definitions
// from configuration text, from arguments and from the data dictionary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "forms_test_util.h"
#include "mox/forms/mox_forms_int.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"

using classic_test::Capture;
using forms_test::Package;

namespace {

// Looks the class up again by name on each call, so a check made through it also proves that the
// name still leads to the class. The result is an intptr_t because formclass_get returns numbers
// and string pointers through the same type; text attributes need a cast at the call.
intptr_t Attr(const char* name, int attribute) {
  return formclass_get(formclass_get_handle_by_name(name), attribute);
}

// Each call overwrites the same classes.cf and reads it at once, so one call defines exactly the
// text passed in. Classes made by earlier calls in the test stay defined. The result is 0 on
// success and nonzero on failure, with the reason in fc_error.
int DefineText(Package& p, const std::string& text) {
  p.Path().Write("classes.cf", text);
  return formclass_create_classes_from_file(p.Path().Path("classes.cf").c_str());
}

TEST(FormClass, BuiltInClassesAndTheirSizes) {
  // The automatic id checked further down is 7, so this test needs to start with ids 1 to 6 taken
  // and nothing above them.
  Package p;
  struct Row {
    int id;
    const char* name;
    int size;
    // The identifier is the class id with two flag bits. 0x4000 marks a primitive and 0x8000 a
    // fixed size: integer is 0x8000 + 0x4000 + 4 = 0xC004, a fixed class with fields is 0x8001,
    // and class 3 carries neither bit.
    int ident;
    int fields;
  } rows[] = {{1, "Formclass Class", 140, 0x8001, 10},
              {2, "Formclass Field Class", 68, 0x8002, 3},
              {3, "Formclass Fields Class", 12, 0x0003, 0},
              {4, "integer", 8, 0xC004, 0},
              {5, "string_32", 36, 0xC005, 0},
              {6, "null", 4, 0xC006, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FC_STRUCT* c = formclass_get_handle_by_id(r.id);
    ASSERT_NE(nullptr, c);
    // Both lookups must give the same handle, not merely equal classes, since the id and name
    // indexes refer to one object.
    EXPECT_EQ(c, formclass_get_handle_by_name(r.name));
    EXPECT_STREQ(r.name, reinterpret_cast<const char*>(formclass_get(c, FC_ATTR_NAME)));
    EXPECT_EQ(r.size, formclass_get(c, FC_ATTR_SIZE));
    EXPECT_EQ(r.ident, formclass_get(c, FC_ATTR_IDENTIFIER));
    EXPECT_EQ(r.fields, formclass_get(c, FC_ATTR_NUM_FIELDS));
  }
  EXPECT_EQ(1, Attr("integer", FC_ATTR_DTYPE));
  // DSIZE counts the data alone, while SIZE adds a 4-byte header: 32 + 4 = 36 for string_32, and
  // just the 4 for null.
  EXPECT_EQ(32, Attr("string_32", FC_ATTR_DSIZE));
  EXPECT_EQ(12, Attr("null", FC_ATTR_DTYPE));
  EXPECT_EQ(1111, Attr("Formclass Class", FC_ATTR_DTYPE));
  FC_STRUCT* cls = formclass_get_handle_by_id(1);
  EXPECT_STREQ("Formclass Class Fields#",
               reinterpret_cast<const char*>(formclass_field_get(cls, 3, FC_FIELD_NAME)));
  EXPECT_EQ(3, formclass_field_get(cls, 8, FC_FIELD_CLASS_ID));
  // Field positions start at 0, so with ten fields 9 is the last valid one and 10 fails with -1
  // and error 5.
  EXPECT_EQ(-1, formclass_field_get(cls, 10, FC_FIELD_NAME));
  EXPECT_EQ(5, fc_error);
  // The next automatic id is 7.
  FC_STRUCT* a = formclass_create(FC_ATTR_NAME, "auto", FC_ATTR_DTYPE, FDT_INTEGER, 0);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(7, formclass_get(a, FC_ATTR_ID));
  EXPECT_EQ(7, formclass_get_max_class_id());
  // A failed lookup returns null and sets fc_error, with separate codes for the two ways in: 17
  // for an unknown id, 15 for an unknown name.
  EXPECT_EQ(nullptr, formclass_get_handle_by_id(8));
  EXPECT_EQ(17, fc_error);
  EXPECT_EQ(nullptr, formclass_get_handle_by_name("nope"));
  EXPECT_EQ(15, fc_error);
  // A class is a form of class 1: its fields hold its attributes.
  Form_field_id path = forms_test::PathOf("Formclass Class", "Formclass Class Size");
  // The handle itself is read as a form, with no copy in between. The value is 8 because "auto" is
  // an integer class: 4 bytes of header and 4 of data.
  EXPECT_EQ(8, *static_cast<int32_t*>(form_field_get_data(reinterpret_cast<Form*>(a), &path)));
  std::string text = forms_test::Printed(reinterpret_cast<Form*>(formclass_get_handle_by_id(2)));
  EXPECT_NE(std::string::npos, text.find("Formclass Class Name:  \"Formclass Field Class\"\n"));
  EXPECT_NE(std::string::npos, text.find("Formclass Field Name:  \"Formclass Field Seq Num\"\n"));
}

TEST(FormClass, HighestIdFromMoxApiCf) {
  {
    Package p(classic_test::ReadFile(forms_test::FixturePath("max20000/mox_api.cf")));
    Capture err(&MoxPrint::err);
    // A configured maximum above the ceiling is not clipped silently: both lines are printed and
    // 16380 is used. That ceiling stays below 0x4000 (16384), so an id never runs into the flag
    // bits of the identifier.
    EXPECT_EQ(16380, forms::MaxId());
    EXPECT_EQ(
        "\nForms: Error, Max form class ids allowed is 16380.\n"
        "Forms: Setting Max form class ids to default of 16380.\n",
        err.Text());
    // The maximum is exclusive: 16379 is accepted, and 16380 itself gives error 20.
    EXPECT_NE(nullptr, formclass_create(FC_ATTR_NAME, "high", FC_ATTR_ID, 16379, FC_ATTR_DTYPE,
                                        FDT_INTEGER, 0));
    EXPECT_EQ(nullptr, formclass_create(FC_ATTR_NAME, "higher", FC_ATTR_ID, 16380, FC_ATTR_DTYPE,
                                        FDT_INTEGER, 0));
    EXPECT_EQ(20, fc_error);
  }
  for (const char* fixture : {"", "nokey/mox_api.cf"}) {
    SCOPED_TRACE(fixture);
    // The tests on *fixture separate two ways to reach the default of 4095: no file to read, which
    // must report error -15, and a readable file that sets no maximum, which must print nothing.
    Package p(*fixture ? classic_test::ReadFile(forms_test::FixturePath(fixture)) : "", *fixture);
    Capture err(&MoxPrint::err);
    EXPECT_EQ(4095, forms::MaxId());
    // Compared in full before the refused definition below, which may print text of its own.
    EXPECT_EQ(*fixture ? "" : "Error reading moxapi.cf.  Error is -15\n", err.Text());
    // The default maximum is exclusive too, so 4095 is refused and 4094 is the highest usable id.
    EXPECT_NE(0, DefineText(p, "big { CLASS_ID 4095; DATA_TYPE integer; }\n"));
    EXPECT_STREQ("formclass ID too large", form_errstr(fc_error));
    EXPECT_EQ(0, DefineText(p, "fits { CLASS_ID 4094; DATA_TYPE integer; }\n"));
  }
  {
    Package p(classic_test::ReadFile(forms_test::FixturePath("badparse/mox_api.cf")));
    Capture err(&MoxPrint::err);
    // A file that fails to parse also falls back to 4095, but reports error 3 and the place where
    // parsing stopped.
    EXPECT_EQ(4095, forms::MaxId());
    EXPECT_NE(std::string::npos, err.Text().find("Error reading moxapi.cf.  Error is 3\n"));
    EXPECT_NE(std::string::npos, err.Text().find("Abort at line "));
  }
}

TEST(FormClass, DefinitionRefusals) {
  Package p;
  Capture err(&MoxPrint::err);
  // These two names sit on either side of the length limit: 31 characters are accepted and 32 are
  // refused.
  const std::string n31(31, 'n'), n32(32, 'n');
  EXPECT_EQ(0, DefineText(p, "\"" + n31 + "\" { DATA_TYPE integer; }\n"));
  EXPECT_NE(nullptr, formclass_get_handle_by_name(n31.c_str()));
  EXPECT_NE(0, DefineText(p, "\"" + n32 + "\" { DATA_TYPE integer; }\n"));
  EXPECT_STREQ("formclass name too long", form_errstr(fc_error));
  // An exact match works only here, while a single failure has been captured; later checks search
  // within the text because more messages have joined it.
  EXPECT_EQ(
      "formclass_create_from_cfile_token:\n  failed reading formclass " + n32 + " (error 22)\n",
      err.Text());
  // Two classes on one id; the same name twice; a primitive without a type.
  EXPECT_NE(0, DefineText(p,
                          "one { CLASS_ID 50; DATA_TYPE integer; }\n"
                          "two { CLASS_ID 50; DATA_TYPE integer; }\n"));
  EXPECT_STREQ("formclass ID already assigned", form_errstr(fc_error));
  // Reading a file is not all or nothing. The failure at "two" leaves "one" defined, and the
  // duplicate name check below relies on that.
  EXPECT_NE(nullptr, formclass_get_handle_by_name("one"));
  EXPECT_EQ(nullptr, formclass_get_handle_by_name("two"));
  EXPECT_EQ(nullptr, formclass_create(FC_ATTR_NAME, "one", FC_ATTR_DTYPE, FDT_INTEGER, 0));
  EXPECT_EQ(19, fc_error);
  // A class with neither fields nor a data type has no layout, so it is refused with error 10. The
  // final 0 ends the attribute list.
  EXPECT_EQ(nullptr, formclass_create(FC_ATTR_NAME, "typeless", 0));
  EXPECT_EQ(10, fc_error);
  EXPECT_EQ(nullptr, formclass_create(FC_ATTR_NAME, "neg", FC_ATTR_ID, -2, FC_ATTR_DTYPE, 1, 0));
  EXPECT_EQ(17, fc_error);
  EXPECT_EQ(nullptr, formclass_create(FC_ATTR_NAME, "", FC_ATTR_DTYPE, 1, 0));
  EXPECT_EQ(15, fc_error);
  // Both a null file name and a file that can't be opened return -1 with a printed message, so
  // callers can tell them from success by the result alone.
  EXPECT_EQ(-1, formclass_create_classes_from_file(nullptr));
  EXPECT_NE(std::string::npos, err.Text().find("Form classes file name is NULL\n"));
  EXPECT_EQ(-1, formclass_create_classes_from_file(p.Path().Path("missing.cf").c_str()));
  EXPECT_NE(std::string::npos,
            err.Text().find("Failure in creating internal cfile, error number is -21. \n"
                            "Failure at line 0 for file:" +
                            p.Path().Path("missing.cf") + "\n"));
}

TEST(FormClass, DataTypeNamesAndSizes) {
  Package p;
  Capture err(&MoxPrint::err);
  EXPECT_EQ(0, DefineText(p,
                          "s1 { DATA_TYPE 2; DATA_SIZE 8; }\n"
                          "s2 { DATA_TYPE string; DATA_SIZE 8; }\n"
                          "s3 { DATA_TYPE zok_string; DATA_SIZE 8; }\n"
                          "d0 { DATA_TYPE double; }\n"
                          "d4 { DATA_TYPE zok_double; DATA_SIZE 4; }\n"
                          "v { DATA_TYPE opaque; DATA_SIZE 3; IS_FIXED false; }\n"));
  // The type may be given as a number, a plain name or a zok_ name. All three end as type 2, with
  // size 4 + 8 = 12.
  for (const char* n : {"s1", "s2", "s3"}) {
    EXPECT_EQ(2, Attr(n, FC_ATTR_DTYPE));
    EXPECT_EQ(12, Attr(n, FC_ATTR_SIZE));
  }
  // A double given without DATA_SIZE gets its natural size of 8.
  EXPECT_EQ(8, Attr("d0", FC_ATTR_DSIZE));
  EXPECT_EQ(4, Attr("d4", FC_ATTR_DSIZE));  // kept, with a warning
  // The exact match also shows that the other five definitions print nothing.
  EXPECT_EQ("Forms:  warning, field \"d4\" DATA_SIZE 4 should be 8\n", err.Text());
  // Header and data alone would take 4 + 3, rounded up to 8. A class that is not fixed takes 4
  // bytes more, giving 12.
  EXPECT_EQ(12, Attr("v", FC_ATTR_SIZE));
  // IS_FIXED false drops the 0x8000 bit and leaves only the primitive bit 0x4000.
  EXPECT_EQ(0x4000 | Attr("v", FC_ATTR_ID), Attr("v", FC_ATTR_IDENTIFIER));
  EXPECT_EQ(-1, forms::DataTypeByName("zok_nothing"));
  EXPECT_EQ(21, forms::DataTypeByName("zok_u_long"));
}

TEST(FormClass, CompositeFileWithClassesDefinedOnTheWay) {
  Package p;
  Capture err(&MoxPrint::err);
  // Tri names its field classes before they are defined; Outer nests Tri
  // by its own name and by id.
  ASSERT_EQ(0, DefineText(p,
                          "Outer {\n  FIELDS {\n    Tri;\n    again { FIELD_CLASS_ID 61; }\n"
                          "    \"\" second_name;\n  }\n}\n"
                          "Tri {\n  CLASS_ID 61;\n  FIELDS {\n    a { FIELD_CLASS_NAME Int; }\n"
                          "    b { FIELD_CLASS_NAME Int; }\n    c { FIELD_CLASS_ID 4; }\n  }\n}\n"
                          "Int { CLASS_ID 60; DATA_TYPE integer; }\n"
                          "second_name { DATA_TYPE byte; }\n"));
  EXPECT_EQ("", err.Text());
  EXPECT_EQ(40, Attr("Tri", FC_ATTR_SIZE));  // 4 + 4 + 6 + 2 + 3 x 8
  EXPECT_EQ(0x8000 | 61, Attr("Tri", FC_ATTR_IDENTIFIER));
  // Nested classes count with their full size, header included: two Tri at 40 each, then 8 for the
  // byte class, whose 4 + 1 is rounded up to a multiple of 4. The total is 104.
  EXPECT_EQ(4 + 4 + 6 + 2 + 40 + 40 + 8, Attr("Outer", FC_ATTR_SIZE));
  FC_STRUCT* outer = formclass_get_handle_by_name("Outer");
  EXPECT_STREQ("second_name",
               reinterpret_cast<const char*>(formclass_field_get(outer, 2, FC_FIELD_NAME)));
  Form_field_id path;
  // The dotted name becomes one index per level: "again" is field 1 of Outer, "c" is field 2 of
  // Tri, and -1 ends the path. class_id takes the identifier of the outermost class with its flag
  // bits, not the bare id.
  ASSERT_EQ(0, formclass_get_field_id(outer, "again.c", &path));
  EXPECT_EQ(formclass_get(outer, FC_ATTR_IDENTIFIER), path.class_id);
  EXPECT_EQ(1, path.index[0]);
  EXPECT_EQ(2, path.index[1]);
  EXPECT_EQ(-1, path.index[2]);
  EXPECT_EQ(-1, formclass_get_field_id(outer, "Tri.d", &path));
  EXPECT_EQ(16, fc_error);
  // A field of an unknown class refuses the class and frees it.
  EXPECT_NE(0, DefineText(p, "Bad { FIELDS { x { FIELD_CLASS_NAME Nowhere; } } }\n"));
  EXPECT_EQ(nullptr, formclass_get_handle_by_name("Bad"));
  EXPECT_NE(std::string::npos, err.Text().find("failed reading formclass Bad (error 12)\n"));
  // Classes that name each other are refused, not followed for ever.
  EXPECT_NE(0, DefineText(p, "LoopA { FIELDS { LoopB; } }\nLoopB { FIELDS { LoopA; } }\n"));
}

TEST(FormClass, AddFieldDestroyAndSet) {
  Package p;
  FC_STRUCT* c = formclass_create(FC_ATTR_NAME, "Pair", FC_ATTR_FIELDS, "x", "integer", 0);
  ASSERT_NE(nullptr, c);
  // The offset table takes 2 bytes per field and is padded to a multiple of 4. One field needs 2 +
  // 2 bytes, while the two fields below need 4 and no padding: 4 + 4 + 4 + 8 + 36 = 56.
  EXPECT_EQ(4 + 4 + 2 + 2 + 8, formclass_get(c, FC_ATTR_SIZE));
  // A field's class can be given by name, with -1 as the id, or by id with a null name, as in the
  // next call.
  ASSERT_EQ(0, formclass_add_field(c, "y", -1, "string_32"));
  EXPECT_EQ(4 + 4 + 4 + 8 + 36, formclass_get(c, FC_ATTR_SIZE));
  EXPECT_EQ(-1, formclass_add_field(c, "z", 999, nullptr));
  EXPECT_EQ(12, fc_error);
  Form* f = form_create(c);
  ASSERT_NE(nullptr, f);
  // A live form pins the layout of its class: until the count is back at 0, adding a field and
  // destroying the class are both refused.
  EXPECT_EQ(1, formclass_get(c, FC_ATTR_INSTANCES));
  EXPECT_EQ(-1, formclass_add_field(c, "late", 4, nullptr));
  EXPECT_EQ(21, fc_error);
  EXPECT_EQ(-1, formclass_destroy(c));
  EXPECT_STREQ("can't destroy while instances exist", form_errstr(fc_error));
  form_destroy(f);
  EXPECT_EQ(0, formclass_get(c, FC_ATTR_INSTANCES));
  // Renaming has to move the entry in the name index: the new name finds the same handle and the
  // old one finds nothing.
  EXPECT_EQ(0, formclass_set(c, FC_ATTR_NAME, reinterpret_cast<intptr_t>("Couple")));
  EXPECT_EQ(c, formclass_get_handle_by_name("Couple"));
  EXPECT_EQ(nullptr, formclass_get_handle_by_name("Pair"));
  // The size is derived from the fields, so it can be read but not set (error 4). An attribute
  // number that doesn't exist gives error 3.
  EXPECT_EQ(-1, formclass_set(c, FC_ATTR_SIZE, 3));
  EXPECT_EQ(4, fc_error);
  EXPECT_EQ(-1, formclass_get(c, 99));
  EXPECT_EQ(3, fc_error);
  EXPECT_EQ(0, formclass_destroy(c));
  EXPECT_EQ(nullptr, formclass_get_handle_by_name("Couple"));
  EXPECT_EQ(-1, formclass_get(c, FC_ATTR_SIZE));  // a stale handle
  EXPECT_EQ(14, fc_error);
}

TEST(FormClass, HashedNameLists) {
  forms::HashedNameListHeader* big = forms::CreateHashedNameList(3000);
  forms::HashedNameListHeader* small = forms::CreateHashedNameList(55);
  EXPECT_EQ(439, big->buckets);
  EXPECT_EQ(39, small->buckets);
  // Each character is cut to 7 bits and shifted by its position before adding, so order matters:
  // "ab" gives 97 + (98 << 1) = 293, while "ba" would give 98 + (97 << 1) = 292.
  EXPECT_EQ(('a' & 0x7f) + (('b' & 0x7f) << 1), forms::NameHash("ab"));
  int one = 1, two = 2;
  forms::AddNameToList(small, "k", &one);
  forms::AddNameToList(small, "k", &two);
  EXPECT_EQ(&two, forms::LookUpName(small, "k"));  // the newest wins
  // Deleting removes one entry, the newest, and uncovers the older one under the same name.
  EXPECT_EQ(0, forms::DeleteNameFromList(small, "k"));
  EXPECT_EQ(&one, forms::LookUpName(small, "k"));
  forms::DestroyHashedNameList(big);
  // "k" still holds &one here. The list stores the caller's pointers, and these point to locals,
  // so it must not free them.
  forms::DestroyHashedNameList(small);
}

TEST(FormClass, ErrorTexts) {
  // There are two ranges of codes, 0 to 22 and 100 to 123, and each starts with its own "no
  // error". Numbers between, above or below them get the unknown text.
  EXPECT_STREQ("no error", form_errstr(0));
  EXPECT_STREQ("can't find constrain", form_errstr(18));
  EXPECT_STREQ("formclass name too long", form_errstr(22));
  EXPECT_STREQ("unknown form error", form_errstr(23));
  EXPECT_STREQ("no error", form_errstr(100));
  EXPECT_STREQ("unknown data pack format", form_errstr(113));
  EXPECT_STREQ("error with form size", form_errstr(123));
  EXPECT_STREQ("unknown form error", form_errstr(124));
  EXPECT_STREQ("unknown form error", form_errstr(-1));
}

// The data dictionary (caller's table) and a "RIDS" message built with
// MoxMsg, as a peer would send it.
TEST(FormClass, ClassesFromDictionaryAndRids) {
  Package p;
  // The position in the table is the dictionary id, and it becomes the class id: BID at 10 is
  // class 10.
  static MoxMsg_dict table[15] = {};
  table[3] = {"CLASH", 4, MOXDICT_INTEGER, 0, 6};  // id of a built-in class: skipped
  table[10] = {"BID", 8, MOXDICT_DOUBLE, 0, 4};
  table[11] = {"ASK", 8, MOXDICT_DOUBLE, 0, 4};
  table[12] = {"NAME", 20, MOXDICT_STRING, 1, 5};
  table[14] = {"VOL", 4, MOXDICT_U_INT, 0, 4};
  // The second argument is the highest id, not the number of entries: 14 takes in VOL at index 14
  // of a table of 15.
  ASSERT_EQ(0, MoxMsg::SetDataDictionary(table, 14));
  MoxMsg rids;
  // 99 and 0: not in the dictionary; 13: an empty entry.
  const uint16_t quote[] = {100, 10, 11, 99, 0, 14, 13};
  const uint16_t tooHigh[] = {4095, 1};
  rids.Append("QUOTE", quote, 7, MOXMSG_UINT, 2);
  rids.Append("TEXT", "not an array");
  // Only arrays of 2-byte unsigned numbers define a class. This 4-byte one and the text field
  // above are passed over without failing the call.
  rids.Append("WIDE", quote, 2, MOXMSG_UINT, 4);
  MoxMsg sent;
  sent.Append("RIDS", &rids);
  // Read as a received message, from the packed bytes.
  std::vector<char> bytes(sent.Packed(), sent.Packed() + sent.PackSize());
  MoxMsg msg;
  ASSERT_EQ(0, msg.UnPack(bytes.data(), static_cast<uint32_t>(bytes.size())).code);
  ASSERT_EQ(0, formclass_create_classes_from_ZUB(&msg)) << fc_error;
  EXPECT_EQ(10, formclass_get(formclass_get_handle_by_name("BID"), FC_ATTR_ID));
  EXPECT_EQ(nullptr, formclass_get_handle_by_name("CLASH"));
  EXPECT_EQ(10, Attr("BID", FC_ATTR_DTYPE));
  EXPECT_EQ(1, Attr("NAME", FC_ATTR_IS_PARTIAL));
  EXPECT_EQ(24, Attr("NAME", FC_ATTR_SIZE));
  FC_STRUCT* q = formclass_get_handle_by_name("QUOTE");
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(0x8000 | 100, formclass_get(q, FC_ATTR_IDENTIFIER));
  EXPECT_EQ(3, formclass_get(q, FC_ATTR_NUM_FIELDS));
  // Skipped ids leave no gap: VOL is sixth in the array after the class id's slot is counted, yet
  // it becomes field 2.
  EXPECT_STREQ("VOL", reinterpret_cast<const char*>(formclass_field_get(q, 2, FC_FIELD_NAME)));
  EXPECT_EQ(nullptr, formclass_get_handle_by_name("WIDE"));

  // An id at the highest id, or a name of 32 characters, refuses the class.
  MoxMsg rids2;
  rids2.Append("HIGH", tooHigh, 2, MOXMSG_UINT, 2);
  MoxMsg msg2;
  msg2.Append("RIDS", &rids2);
  EXPECT_EQ(-1, formclass_create_classes_from_ZUB(&msg2));
  EXPECT_EQ(20, fc_error);
  EXPECT_EQ(nullptr, formclass_get_handle_by_name("HIGH"));
  MoxMsg rids3;
  const uint16_t ok[] = {300, 10};
  // The 31-character limit holds for names from messages as well, with the same error 22 as for
  // configuration text.
  rids3.Append(std::string(32, 'R').c_str(), ok, 2, MOXMSG_UINT, 2);
  MoxMsg msg3;
  msg3.Append("RIDS", &rids3);
  EXPECT_EQ(-1, formclass_create_classes_from_ZUB(&msg3));
  EXPECT_EQ(22, fc_error);
  // The dictionary is set through a static call and would outlast this test, so it is taken away
  // again here.
  MoxMsg::SetDataDictionary(nullptr, 0);
  // Without a dictionary nothing happens.
  EXPECT_EQ(0, formclass_create_classes_from_ZUB(&msg));
}

}  // namespace
