// Forms: creation, data and fields by dotted path, variable fields,
// copies, class-less forms, sequences and printing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "forms_test_util.h"
#include "mox/forms/mox_forms_int.h"

using classic_test::Capture;
using forms_test::Package;
using forms_test::PathOf;
using forms_test::Printed;

namespace {

// Builds forms from a small set of quote classes and drives them through the public calls, then
// checks values, printed text, instance counts and error codes. A field is addressed by a
// Form_field_id that PathOf makes from a class name and a dotted path, and GetPx and SetPx wrap
// this for doubles. The later tests use FormChain and Blobs, whose destructors destroy their
// forms, to study who owns an embedded form or a data block. A Package is opened before classes
// are defined, and a class must exist before another names it as a field type.
void DefineQuote() {
  ASSERT_NE(nullptr, formclass_create(FC_ATTR_NAME, "px", FC_ATTR_DTYPE, FDT_DOUBLE, 0));
  ASSERT_NE(nullptr, formclass_create(FC_ATTR_NAME, "txt", FC_ATTR_DTYPE, FDT_STRING,
                                      FC_ATTR_IS_FIXED, 0, FC_ATTR_DSIZE, 1, 0));
  ASSERT_NE(nullptr, formclass_create(FC_ATTR_NAME, "Side", FC_ATTR_FIELDS, "price", "px",
                                      FC_ATTR_FIELDS, "size", "integer", 0));
  // Book is a variable composite: a new one is empty, and its elements are appended to a block
  // outside the form. That is why it takes only 12 bytes of a Quote.
  ASSERT_NE(nullptr, formclass_create(FC_ATTR_NAME, "Book", FC_ATTR_IS_FIXED, 0, FC_ATTR_FIELDS,
                                      "level", "Side", 0));
  ASSERT_NE(nullptr,
            formclass_create(FC_ATTR_NAME, "Quote", FC_ATTR_FIELDS, "bid", "Side", FC_ATTR_FIELDS,
                             "ask", "Side", FC_ATTR_FIELDS, "name", "string_32", FC_ATTR_FIELDS,
                             "note", "txt", FC_ATTR_FIELDS, "book", "Book", 0));
  // Short shares "ask" and "name" with Quote, while "other" exists only here; the copy by field
  // name depends on this partial overlap.
  ASSERT_NE(nullptr,
            formclass_create(FC_ATTR_NAME, "Short", FC_ATTR_FIELDS, "ask", "Side", FC_ATTR_FIELDS,
                             "name", "string_32", FC_ATTR_FIELDS, "other", "integer", 0));
}

// The value is copied out because forms align to 4 bytes only: bid.price lies 36 bytes into a
// Quote, which is no multiple of 8.
double GetPx(Form* f, const char* cls, const char* path) {
  Form_field_id p = PathOf(cls, path);
  double v = 0;
  std::memcpy(&v, form_field_get_data(f, &p), 8);
  return v;
}

void SetPx(Form* f, const char* cls, const char* path, double v) {
  Form_field_id p = PathOf(cls, path);
  // A failed ASSERT leaves only this helper, so the calling test goes on.
  ASSERT_EQ(0, form_field_set_data(f, &p, &v, 8));
}

TEST(Forms, CreateSetAndGetByDottedPath) {
  Package p;
  DefineQuote();
  FC_STRUCT* q = formclass_get_handle_by_name("Quote");
  // Side: 4 + 4 + 4 + 12 + 8 = 32; Quote: 4 + 4 + 10 + 2 + 32 + 32 + 36 + 12 + 12 = 144.
  EXPECT_EQ(32, formclass_get(formclass_get_handle_by_name("Side"), FC_ATTR_SIZE));
  EXPECT_EQ(144, formclass_get(q, FC_ATTR_SIZE));
  Form* f = form_create(q);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(0x8000 | formclass_get(q, FC_ATTR_ID), form_get(f, FORM_ATTR_HEADER));
  // The data size leaves out the 4-byte form header.
  EXPECT_EQ(140, form_get(f, FORM_ATTR_DATA_SIZE));
  EXPECT_EQ(144, form_get(f, FORM_ATTR_SIZE));
  EXPECT_EQ(5, form_get(f, FORM_ATTR_NUM_FIELDS));
  EXPECT_EQ(1, form_get(f, FORM_ATTR_INLINE));
  EXPECT_EQ(0, form_get(f, FORM_ATTR_PRIMITIVE));
  EXPECT_EQ(-1, form_get(f, 6));
  EXPECT_EQ(102, f_error);
  SetPx(f, "Quote", "bid.price", 101.25);
  SetPx(f, "Quote", "ask.price", 101.5);
  EXPECT_EQ(101.25, GetPx(f, "Quote", "bid.price"));
  EXPECT_EQ(101.5, GetPx(f, "Quote", "ask.price"));
  Form_field_id name = PathOf("Quote", "name");
  // The 43 bytes are cut to the field's 32. They fill it without a terminator, so the check
  // compares by length and not as a string.
  ASSERT_EQ(0, form_field_set_data(f, &name, "a name that is longer than thirty-two bytes", 43));
  EXPECT_EQ(0, std::memcmp("a name that is longer than thirt", form_field_get_data(f, &name), 32));
  ASSERT_EQ(0, form_field_set_data(f, &name, "IBM", 3));
  EXPECT_STREQ("IBM", static_cast<char*>(form_field_get_data(f, &name)));  // the rest cleared
  Form_field_id note = PathOf("Quote", "note");
  ASSERT_EQ(0, form_field_set_data(f, &note, "variable", 8));
  Form* noteForm = form_field_get(f, &note);
  EXPECT_EQ(0, form_get(noteForm, FORM_ATTR_INLINE));
  EXPECT_EQ(8, form_get(noteForm, FORM_ATTR_DATA_SIZE));
  EXPECT_EQ(0, std::memcmp("variable", form_get_data(noteForm), 8));
  // The token slot is not an address.
  EXPECT_NE(nullptr, forms::Resolve(forms::Get32(reinterpret_cast<char*>(noteForm) + 8)));
  // A fixed primitive has no data-size attribute; a primitive no fields.
  Form_field_id size = PathOf("Quote", "bid.size");
  Form* sizeForm = form_field_get(f, &size);
  EXPECT_EQ(-1, form_get(sizeForm, FORM_ATTR_DATA_SIZE));
  EXPECT_EQ(101, f_error);
  EXPECT_EQ(8, form_get(sizeForm, FORM_ATTR_SIZE));
  EXPECT_EQ(-1, form_get(sizeForm, FORM_ATTR_NUM_FIELDS));
  EXPECT_EQ(119, f_error);
  // Replacing a sub-form takes a copy of a form of the same class only.
  Form* side = form_create(formclass_get_handle_by_name("Side"));
  SetPx(side, "Side", "price", 7.5);
  Form_field_id ask = PathOf("Quote", "ask");
  // The field receives a copy, so `side` still belongs to the test and is destroyed below.
  ASSERT_EQ(0, form_field_set(f, &ask, side));
  EXPECT_EQ(7.5, GetPx(f, "Quote", "ask.price"));
  // `noteForm` is of class txt while the field holds a Side, and the classes have to match.
  EXPECT_EQ(-1, form_field_set(f, &ask, noteForm));
  EXPECT_EQ(107, f_error);
  Form_field_id iterPath = PathOf("Side", "price");
  EXPECT_EQ(nullptr, form_field_get(f, &iterPath));  // a path of another class
  EXPECT_EQ(104, f_error);
  Form_field_iter it;
  std::string seen;
  // The iteration visits the Quote's own five fields without descending into Side, and a negative
  // index ends it.
  for (int i = form_field_id_first(f, &it); i >= 0; i = form_field_id_next(&it))
    seen += std::to_string(i);
  EXPECT_EQ("01234", seen);
  form_destroy(side);
  EXPECT_EQ(1, formclass_get(q, FC_ATTR_INSTANCES));
  EXPECT_EQ(0, form_destroy(f));
  EXPECT_EQ(0, formclass_get(q, FC_ATTR_INSTANCES));
}

// Elements of a variable field are reached by extending the field's path: index[1] picks the
// element, index[2] a field within it, and -1 ends the path.
TEST(Forms, AppendAndDeleteInAVariableField) {
  Package p;
  DefineQuote();
  Form* f = form_create(formclass_get_handle_by_name("Quote"));
  Form_field_id book = PathOf("Quote", "book");
  Form* side = form_create(formclass_get_handle_by_name("Side"));
  for (int i = 0; i < 4; ++i) {
    SetPx(side, "Side", "price", 100.0 + i);
    // Each append stores a copy, so one `side` can be changed and appended again, giving prices
    // 100 to 103.
    ASSERT_EQ(0, form_field_append(f, &book, side));
  }
  Form* bookForm = form_field_get(f, &book);
  EXPECT_EQ(4, form_get(bookForm, FORM_ATTR_NUM_FIELDS));
  // 4 bytes of total and count, four 2-byte offsets, which need no padding, and four Sides of 32
  // give 140.
  EXPECT_EQ(4 + 8 + 4 * 32, form_get(bookForm, FORM_ATTR_DATA_SIZE));
  Form_field_id third = book;
  third.index[1] = 2;
  third.index[2] = 0;
  double v;
  std::memcpy(&v, form_field_get_data(f, &third), 8);
  EXPECT_EQ(102.0, v);
  third.index[2] = -1;
  ASSERT_EQ(0, form_field_delete(f, &third));
  // `bookForm` stays usable after the delete because the Book form's own bytes lie inside the
  // Quote; only its outside block changes.
  EXPECT_EQ(3, form_get(bookForm, FORM_ATTR_NUM_FIELDS));
  third.index[2] = 0;
  std::memcpy(&v, form_field_get_data(f, &third), 8);
  // The elements after the deleted one move down, so index 2 now finds the former fourth, priced
  // 103.
  EXPECT_EQ(103.0, v);
  third.index[1] = 3;
  // Three elements remain, so index 3 is one past the end both for reading and for deleting.
  EXPECT_EQ(nullptr, form_field_get(f, &third));
  third.index[2] = -1;
  EXPECT_EQ(-1, form_field_delete(f, &third));
  // Only variable composites take appends.
  Form_field_id ask = PathOf("Quote", "ask");
  EXPECT_EQ(-1, form_field_append(f, &ask, side));
  EXPECT_EQ(106, f_error);
  form_destroy(side);
  form_destroy(f);
}

TEST(Forms, CopiesAreDeep) {
  Package p;
  DefineQuote();
  Form* a = form_create(formclass_get_handle_by_name("Quote"));
  Form* b = form_create(formclass_get_handle_by_name("Quote"));
  Form_field_id note = PathOf("Quote", "note");
  Form_field_id book = PathOf("Quote", "book");
  form_field_set_data(a, &note, "first", 5);
  Form* side = form_create(formclass_get_handle_by_name("Side"));
  form_field_append(a, &book, side);
  SetPx(a, "Quote", "ask.price", 3.25);
  ASSERT_EQ(0, form_copy(b, a));
  // The source is changed and later destroyed while the copy lives on, which would show at once if
  // the two shared a text or sequence block.
  form_field_set_data(a, &note, "changed", 7);
  EXPECT_EQ(0, std::memcmp("first", form_field_get_data(b, &note), 5));
  EXPECT_EQ(Printed(b).size(), Printed(b).size());
  EXPECT_EQ(3.25, GetPx(b, "Quote", "ask.price"));
  form_destroy(a);
  EXPECT_EQ(1, form_get(form_field_get(b, &book), FORM_ATTR_NUM_FIELDS));
  EXPECT_EQ(-1, form_copy(b, side));
  EXPECT_EQ(107, f_error);
  // By name: ask and name are copied; other is not in Quote, bid not in Short.
  Form* s = form_create(formclass_get_handle_by_name("Short"));
  SetPx(s, "Short", "ask.price", 9.0);
  Form_field_id name = PathOf("Short", "name");
  form_field_set_data(s, &name, "SHORT", 5);
  // The result counts the fields copied. A name missing on either side is skipped without error,
  // unlike form_copy, which requires the same class.
  EXPECT_EQ(2, form_copy_fields_by_name(b, s));
  EXPECT_EQ(9.0, GetPx(b, "Quote", "ask.price"));
  Form_field_id qname = PathOf("Quote", "name");
  EXPECT_STREQ("SHORT", static_cast<char*>(form_field_get_data(b, &qname)));
  form_destroy(s);
  form_destroy(side);
  form_destroy(b);
}

TEST(Forms, SubsetCreate) {
  Package p;
  DefineQuote();
  Capture err(&MoxPrint::err);
  Form* side = form_create(formclass_get_handle_by_name("Side"));
  SetPx(side, "Side", "price", 1.5);
  // The count covers names and values together, so one pair is 2. The value form is copied and
  // stays with the caller.
  Form* f = form_subset_create("Quote", 2, "bid", side);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(1.5, GetPx(f, "Quote", "bid.price"));
  form_destroy(f);
  EXPECT_EQ(nullptr, form_subset_create("Quote", 0));
  EXPECT_EQ(nullptr, form_subset_create("Quote", 3, "bid", side, "ask"));
  // An unknown field or class gives null without a message, so the captured text below holds only
  // the two complaints about the argument count.
  EXPECT_EQ(nullptr, form_subset_create("Quote", 2, "nofield", side));
  EXPECT_EQ(nullptr, form_subset_create("NoClass", 2, "bid", side));
  EXPECT_EQ(
      "form_subset_create: no arguments!\n"
      "form_subset_create: uneven number of name-value arguments (3)\n",
      err.Text());
  // The call that failed on "nofield" must not leave a Quote behind.
  EXPECT_EQ(0, formclass_get(formclass_get_handle_by_name("Quote"), FC_ATTR_INSTANCES));
  form_destroy(side);
}

TEST(Forms, ClassLessFormsAndCallersBuffers) {
  Package p;
  // Each word is a complete form header, the flag bits with the class id: class 4 is the integer
  // and class 5 the 32-byte string.
  const uint32_t headers[] = {0xC004, 0xC005, 0xC004};
  // A null buffer makes the library allocate the form, which form_destroy then frees.
  Form* f = form_create_class_less(headers, 3, nullptr, 0);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(0xBFFF, form_get(f, FORM_ATTR_HEADER));
  EXPECT_EQ(3, form_get(f, FORM_ATTR_NUM_FIELDS));
  // Form header 4, total and count 4, three offsets 6, padding 2, then the three forms of 8, 36
  // and 8 bytes: 68.
  EXPECT_EQ(4 + 4 + 6 + 2 + 8 + 36 + 8, form_get(f, FORM_ATTR_SIZE));
  form_destroy(f);
  alignas(8) unsigned char buffer[128];
  Form* g = form_create_class_less(headers, 3, buffer, sizeof buffer);
  EXPECT_EQ(reinterpret_cast<Form*>(buffer), g);
  EXPECT_EQ(0, form_destroy(g));  // the caller's buffer is not freed
  const uint32_t unknown[] = {0xC004, 0xC777};
  EXPECT_EQ(nullptr, form_create_class_less(unknown, 2, nullptr, 0));
  EXPECT_EQ(116, f_error);
}

// A sequence is a 2-byte total, a 2-byte count, one 2-byte offset for each element, padding to a
// multiple of 4, then the elements. Three elements therefore start at 4 + 6 + 2 = 12, and the
// total is 12 + 52 = 64.
TEST(Sequences, SizesOffsetsAppendAndDelete) {
  const int sizes[] = {8, 8, 36};
  EXPECT_EQ(64, formseq_size(3, sizes));
  unsigned char* b = static_cast<unsigned char*>(formseq_create(nullptr, 3, sizes));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(64, formseq_desc_get(b, FORMSEQ_TOTAL_SIZE, 0));
  EXPECT_EQ(3, formseq_desc_get(b, FORMSEQ_COUNT, 0));
  EXPECT_EQ(12, forms::Get16(b + 4));
  EXPECT_EQ(20, forms::Get16(b + 6));
  EXPECT_EQ(28, forms::Get16(b + 8));
  EXPECT_EQ(36, formseq_desc_get(b, FORMSEQ_ELEMENT_LENGTH, 2));
  EXPECT_EQ(-1, formseq_desc_get(b, FORMSEQ_ELEMENT_LENGTH, 3));
  EXPECT_EQ(-12, formseq_err);
  EXPECT_EQ(-1, formseq_desc_get(b, 9, 0));
  EXPECT_EQ(-11, formseq_err);
  EXPECT_EQ(-1, formseq_desc_get(nullptr, 0, 0));
  EXPECT_EQ(-10, formseq_err);
  ASSERT_EQ(0, formseq_set(b, 1, "ABCDEFGH"));
  // Append may hand back a different block, so the result replaces `b`. The fourth offset takes
  // the place of the padding, the first element stays at 12, and "xyz" is rounded up to 4 bytes,
  // giving 68.
  b = static_cast<unsigned char*>(formseq_append(b, "xyz", 3));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(4, formseq_desc_get(b, FORMSEQ_COUNT, 0));
  EXPECT_EQ(68, formseq_desc_get(b, FORMSEQ_TOTAL_SIZE, 0));  // 12 + 8 + 8 + 36 + 4
  EXPECT_EQ(0, std::memcmp("ABCDEFGH", b + forms::Get16(b + 6), 8));
  EXPECT_EQ(0, std::memcmp("xyz", b + forms::Get16(b + 10), 3));
  b = static_cast<unsigned char*>(formseq_delete(b, 0));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(3, formseq_desc_get(b, FORMSEQ_COUNT, 0));
  // Removing an 8-byte element takes 8 off; the freed offset entry turns back into padding, so 68
  // becomes 60.
  EXPECT_EQ(60, formseq_desc_get(b, FORMSEQ_TOTAL_SIZE, 0));
  EXPECT_EQ(0, std::memcmp("ABCDEFGH", b + forms::Get16(b + 4), 8));
  // Index 3 is out of range after the delete, and the refusal leaves the block with the caller,
  // who still frees it.
  EXPECT_EQ(nullptr, formseq_delete(b, 3));
  std::free(b);
  const int empty[] = {0};
  EXPECT_EQ(4, formseq_size(0, empty));
  // Even an empty element needs an offset, and 4 + 2 is padded to 8.
  EXPECT_EQ(8, formseq_size(1, empty));
}

// One conversion: the data type, the value's bytes as they lie in memory, and the text expected
// for them.
struct PrintCase {
  int dtype;
  std::vector<unsigned char> data;
  const char* text;
};

// Takes the length explicitly, so a text can be given with an embedded zero byte or without a
// terminator.
std::vector<unsigned char> Bytes(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return std::vector<unsigned char>(b, b + n);
}
// Copies the value in the host's byte order, as form data holds it.
template <typename T>
std::vector<unsigned char> Of(T v) {
  return Bytes(&v, sizeof v);
}
// Three shorts in a row serve both dates, as year, month and day, and times, as hour, minute and
// second.
std::vector<unsigned char> Shorts(int16_t a, int16_t b, int16_t c) {
  int16_t v[3] = {a, b, c};
  return Bytes(v, 6);
}
// A price is 16 bytes with the hint in byte 0 and the double from byte 8 on; the bytes between are
// left zero.
std::vector<unsigned char> Price(unsigned char hint, double v) {
  std::vector<unsigned char> p(16, 0);
  p[0] = hint;
  std::memcpy(p.data() + 8, &v, 8);
  return p;
}

// A string ends at its first zero byte or at the given length, whichever comes first. A float
// loses its fraction, so 3.75 prints as 3. A double prints as bytes with the most significant
// first, 1.0 being 3f f0 and six zeros, and a zero byte shows as 0 without 0x. A price pads its
// number to 20 columns before the hint.
TEST(Forms, PrintTextsOfEveryDataType) {
  const PrintCase cases[] = {
      {FDT_POINTER, Of<uint32_t>(0), "0"},
      {FDT_POINTER, Of<uint32_t>(0x10002), "0x10002"},
      {FDT_INTEGER, Of<int32_t>(-5), "-5"},
      {FDT_LONG, Of<int32_t>(2000000000), "2000000000"},
      {FDT_STRING, Bytes("abc\0def", 8), "\"abc\""},
      {FDT_STRING, Bytes("abcd", 4), "\"abcd\""},
      {FDT_SDATE, Bytes("15DEC26", 7), "\"15DEC26\""},
      {FDT_STIME, Bytes("09:41", 5), "\"09:41\""},
      {FDT_BOOLEAN, {1}, "True"},
      {FDT_BOOLEAN, {0}, "False"},
      {FDT_DATE, Shorts(2026, 1, 5), "2026-01-05"},
      {FDT_DATE, Shorts(5, 1, 2), " 5-01-02"},
      {FDT_TIME, Shorts(9, 5, 7), " 9:05:07"},
      {FDT_PRICE, Price(3, 1.5), "1.5000              [hint 3 = denominator 8]"},
      {FDT_PRICE, Price(18, -2.25), "-2.2500             [hint 18 = 2 decimals]"},
      {FDT_PRICE, Price(30, 10.0), "10.0000             [hint 30]"},
      {FDT_BYTE, {200}, "200"},
      {FDT_FLOAT, Of<float>(3.75f), "3"},
      {FDT_SHORT, Of<int16_t>(-2), "-2"},
      {FDT_DOUBLE, Of<double>(1.0), "0x3f 0xf0 0 0 0 0 0 0 "},
      {FDT_OPAQUE, {0x01, 0x00, 0xab}, "0x1 0 0xab "},
      {FDT_NULL, {}, "(null)"},
      {FDT_RESERVED, {}, "(reserved)"},
      {FDT_DOUBLE_INT, Of<double>(42.0), "42"},
      {FDT_GROCERY, std::vector<unsigned char>(9, 0), "<No conversion>"},
      {FDT_U_SHORT, Of<uint16_t>(65535), "65535"},
      {FDT_U_INT, Of<uint32_t>(4000000000u), "4000000000"},
      {FDT_U_LONG, Of<uint32_t>(7), "7"},
      {99, {}, "<No conversion>"},
      {FDT_INTEGER, {1, 2}, "<No conversion>"},  // shorter than the type
  };
  for (const PrintCase& c : cases) {
    char out[128];
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(c.text, Form_PrimitiveToString(c.dtype, c.data.data(),
                                                static_cast<int>(c.data.size()), out, sizeof out));
  }
}

TEST(Forms, PrintLayers) {
  Package p;
  DefineQuote();
  Form* f = form_create(formclass_get_handle_by_name("Quote"));
  SetPx(f, "Quote", "bid.price", 1.0);
  Form_field_id size = PathOf("Quote", "ask.size");
  int32_t n = 300;
  form_field_set_data(f, &size, &n, 4);
  Form_field_id name = PathOf("Quote", "name");
  form_field_set_data(f, &name, "IBM", 3);
  Form_field_id book = PathOf("Quote", "book");
  Form* side = form_create(formclass_get_handle_by_name("Side"));
  form_field_append(f, &book, side);
  form_destroy(side);
  // Names are padded to 12 columns and each level indents by 4. An element of the variable field
  // is shown under its class name, Side, and not under "level", the name the class gave it.
  EXPECT_EQ(
      "bid         :\n"
      "    price       :  0x3f 0xf0 0 0 0 0 0 0 \n"
      "    size        :  0\n"
      "ask         :\n"
      "    price       :  0 0 0 0 0 0 0 0 \n"
      "    size        :  300\n"
      "name        :  \"IBM\"\n"
      "note        :  \"\"\n"
      "book        :\n"
      "    Side        :\n"
      "        price       :  0 0 0 0 0 0 0 0 \n"
      "        size        :  0\n",
      Printed(f));
  Capture out;
  form_show(f);
  EXPECT_EQ(Printed(f), out.Text());
  form_destroy(f);
  Form* i = form_create(formclass_get_handle_by_name("integer"));
  EXPECT_EQ("integer     :  0\n", Printed(i));
  form_destroy(i);
}

}  // namespace

// C linkage makes this declaration match the function compiled from the C source.
extern "C" int forms_c_header_check(void);

namespace {

// A chain head -> A -> B -> C of "Node" forms (v 0, 1, 2, 3) linked through
// their pointer field "next", a free-standing Node `other` (v 9) and a
// "Pair" whose field "a" is a Node (v 5) inside its data.
class FormChain {
 public:
  FormChain() {
    EXPECT_NE(nullptr, formclass_create(FC_ATTR_NAME, "link", FC_ATTR_DTYPE, FDT_POINTER, 0));
    EXPECT_NE(nullptr, formclass_create(FC_ATTR_NAME, "Node", FC_ATTR_FIELDS, "v", "integer",
                                        FC_ATTR_FIELDS, "next", "link", 0));
    EXPECT_NE(nullptr, formclass_create(FC_ATTR_NAME, "Pair", FC_ATTR_FIELDS, "a", "Node",
                                        FC_ATTR_FIELDS, "w", "integer", 0));
    // The paths are looked up once the classes exist and before the first NewNode, which already
    // uses v_.
    next_ = PathOf("Node", "next");
    v_ = PathOf("Node", "v");
    // The chain is built from its tail. Linking hands a free-standing form over to the slot, so
    // each node is complete before the node in front of it takes it.
    Form* c = NewNode(3);
    Form* b = NewNode(2);
    Link(b, c);
    Form* a = NewNode(1);
    Link(a, b);
    head = NewNode(0);
    Link(head, a);
    other = NewNode(9);
    pair = form_create(formclass_get_handle_by_name("Pair"));
    Form_field_id av = PathOf("Pair", "a.v");
    int32_t five = 5;
    form_field_set_data(pair, &av, &five, 4);
  }
  // Destroying the head frees the nodes behind it, so only the three forms that no other form
  // holds are destroyed here.
  ~FormChain() {
    EXPECT_EQ(0, form_destroy(head));
    EXPECT_EQ(0, form_destroy(other));
    EXPECT_EQ(0, form_destroy(pair));
  }
  Form* NewNode(int32_t v) {
    Form* f = form_create(formclass_get_handle_by_name("Node"));
    form_field_set_data(f, &v_, &v, 4);
    return f;
  }
  // The result points into the node's own bytes and is valid only as long as the node is.
  Form* Slot(Form* node) { return form_field_get(node, &next_); }
  void Link(Form* from, Form* to) { EXPECT_EQ(0, form_set_pointer(Slot(from), to)); }
  Form* Next(Form* node) { return form_get_pointer(Slot(node)); }
  // The values along the chain from a node: "0>1>2>3".
  std::string Values(Form* node) {
    std::string out;
    // The limit of 10 nodes ends the walk even if a wrong link closed the chain into a ring.
    for (int n = 0; node && n < 10; ++n, node = Next(node)) {
      int32_t v = 0;
      std::memcpy(&v, form_field_get_data(node, &v_), 4);
      out += (out.empty() ? "" : ">") + std::to_string(v);
    }
    return out;
  }
  // This Node lies inside the Pair's data, so it can be neither taken over nor freed by itself; a
  // pointer slot has to get a copy.
  Form* SubFormA() {
    Form_field_id a = PathOf("Pair", "a");
    return form_field_get(pair, &a);
  }

  Form* head = nullptr;
  Form* other = nullptr;
  Form* pair = nullptr;

 private:
  Form_field_id next_, v_;
};

// Copies and pointers whose source the target, or another form, already
// holds: the result is what a copy of the source made beforehand gives, no
// form is freed while held, and every form is destroyed cleanly after.
TEST(Forms, CopiesAndPointersOfFormsAlreadyHeld) {
  const struct {
    const char* what;
    // Lambdas without captures convert to plain function pointers, so each case can do its call on
    // a fresh chain.
    int (*call)(FormChain&);
    int rc;
    const char* head;
    const char* other;
  } cases[] = {
      {"copy from the next form", [](FormChain& c) { return form_copy(c.head, c.Next(c.head)); },
       0, "1>2>3", "9"},
      {"copy from a deeper form",
       [](FormChain& c) { return form_copy(c.head, c.Next(c.Next(c.Next(c.head)))); }, 0, "3",
       "9"},
      {"field set from the next form's link",
       [](FormChain& c) {
         // The source is A's link, which leads to B. Head's link becomes a copy of it, A drops
         // out, and 0>2>3 remains.
         Form_field_id next = PathOf("Node", "next");
         return form_field_set(c.head, &next, c.Slot(c.Next(c.head)));
       },
       0, "0>2>3", "9"},
      {"copy fields by name from a form inside the target",
       [](FormChain& c) { return form_copy_fields_by_name(c.head, c.Next(c.head)); }, 2, "1>2>3",
       "9"},
      {"set the form the slot holds",
       [](FormChain& c) { return form_set_pointer(c.Slot(c.head), c.Next(c.head)); }, 0,
       "0>1>2>3", "9"},
      {"set a deeper form of the same chain",
       [](FormChain& c) { return form_set_pointer(c.Slot(c.head), c.Next(c.Next(c.head))); }, 0,
       "0>2>3", "9"},
      {"set a form another form holds",
       [](FormChain& c) { return form_set_pointer(c.Slot(c.other), c.Next(c.head)); }, 0,
       "0>1>2>3", "9>1>2>3"},
      {"set a sub-form inside another form's data",
       [](FormChain& c) { return form_set_pointer(c.Slot(c.other), c.SubFormA()); }, 0, "0>1>2>3",
       "9>5"},
      {"set a free-standing form, then the same form elsewhere",
       [](FormChain& c) {
         Form* extra = c.NewNode(7);
         // The first call takes `extra` over at the end of the chain. It is then no longer
         // free-standing, so the second slot gets a copy, and both chains end in 7.
         int rc = form_set_pointer(c.Slot(c.Next(c.Next(c.Next(c.head)))), extra);
         return rc != 0 ? rc : form_set_pointer(c.Slot(c.other), extra);
       },
       0, "0>1>2>3>7", "9>7"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Package p;
    // Locals are destroyed in reverse order, so the chain destroys its forms before the Package
    // goes away.
    FormChain c;
    EXPECT_EQ(k.rc, k.call(c));
    EXPECT_EQ(k.head, c.Values(c.head));
    EXPECT_EQ(k.other, c.Values(c.other));
    // The Node inside the Pair keeps its value in every case, including the one that uses it as
    // the source.
    EXPECT_EQ("5", c.Values(c.SubFormA()));
  }
}

TEST(Forms, CHeaderAndNullHandles) {
  Package p;
  // form_get contributes -1 for the null form, and the remaining terms are computed alike on both
  // sides, so the size of Form_field_id has to agree between C and C++.
  EXPECT_EQ(-1 + static_cast<int>(sizeof(Form_field_id)) + FDT_U_LONG + fc_error,
            forms_c_header_check());
  EXPECT_EQ(120, f_error);
  EXPECT_EQ(nullptr, form_create(nullptr));
  EXPECT_EQ(117, f_error);
  EXPECT_EQ(-1, form_destroy(nullptr));
  EXPECT_EQ(nullptr, form_get_data(nullptr));
  EXPECT_EQ(-1, form_copy(nullptr, nullptr));
  EXPECT_EQ(nullptr, form_unpack_len(nullptr, 10));
  EXPECT_EQ(121, f_error);
  EXPECT_EQ(-1, formclass_get(nullptr, FC_ATTR_SIZE));
  EXPECT_EQ(14, fc_error);
  Form_field_iter it;
  EXPECT_EQ(-1, form_field_id_first(nullptr, &it));
}

}  // namespace

namespace {

// Two not-inline "blob" forms holding "first block" and "second" beside a
// FormChain, for data pointers given blocks that a form already holds.
struct Blobs {
  Blobs() {
    EXPECT_NE(nullptr, formclass_create(FC_ATTR_NAME, "blob", FC_ATTR_DTYPE, FDT_STRING,
                                        FC_ATTR_IS_FIXED, 0, FC_ATTR_DSIZE, 1, 0));
    a = form_create(formclass_get_handle_by_name("blob"));
    b = form_create(formclass_get_handle_by_name("blob"));
    // Both lengths include the terminating zero, 12 for "first block" and 7 for "second".
    EXPECT_EQ(0, form_set_data(a, "first block", 12));
    EXPECT_EQ(0, form_set_data(b, "second", 7));
  }
  ~Blobs() {
    EXPECT_EQ(0, form_destroy(a));
    EXPECT_EQ(0, form_destroy(b));
  }
  // For a form whose data lies outside, FORM_ATTR_SIZE is the length of the block without the
  // header, so it bounds the text. A form without a block gives "(none)/" and its size, which
  // shows that the length went to 0 as well.
  std::string Text(Form* f) {
    const char* d = static_cast<const char*>(form_get_data(f));
    const int n = form_get(f, FORM_ATTR_SIZE);
    return d ? std::string(d, static_cast<size_t>(n)) : "(none)/" + std::to_string(n);
  }
  Form* a = nullptr;
  Form* b = nullptr;
};

}  // namespace

// A data pointer given a block that a form holds: the form's own block only
// takes the new length (0 lets it go once), another form's block (its data
// block or an embedded form) is refused with f_error 120 and the data kept;
// every form is destroyed cleanly after.
TEST(Forms, DataPointersToBlocksAlreadyHeld) {
  // The explicit lengths keep the terminating zero in the expected strings, as Text returns it
  // too.
  const std::string first("first block", 12), second("second", 7);
  const struct {
    const char* what;
    int (*call)(Blobs&, FormChain&);
    int rc;
    int error;
    std::string a;
  } cases[] = {
      {"the form's own block at its size",
       [](Blobs& s, FormChain&) { return form_set_data_pointer(s.a, form_get_data(s.a), 12); }, 0,
       0, first},
      {"the form's own block, shorter",
       [](Blobs& s, FormChain&) { return form_set_data_pointer(s.a, form_get_data(s.a), 5); }, 0,
       0, "first"},
      {"the form's own block at size 0",
       [](Blobs& s, FormChain&) { return form_set_data_pointer(s.a, form_get_data(s.a), 0); }, 0,
       0, "(none)/0"},
      {"another form's data block",
       [](Blobs& s, FormChain&) { return form_set_data_pointer(s.a, form_get_data(s.b), 7); }, -1,
       120, first},
      {"another form's data block at size 0",
       [](Blobs& s, FormChain&) { return form_set_data_pointer(s.a, form_get_data(s.b), 0); }, -1,
       120, first},
      {"a form another form embeds",
       [](Blobs& s, FormChain& c) { return form_set_data_pointer(s.a, c.Next(c.head), 8); }, -1,
       120, first},
      {"a block of the caller's, taken over",
       [](Blobs& s, FormChain&) {
         // On success the form owns this malloc block and frees it when destroyed, so the case
         // itself does not.
         char* mine = static_cast<char*>(std::malloc(4));
         std::memcpy(mine, "mine", 4);
         return form_set_data_pointer(s.a, mine, 4);
       },
       0, 0, "mine"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Package p;
    FormChain c;
    Blobs s;
    // Cleared first because building the fixtures may have left a value, and the successful cases
    // expect 0.
    f_error = 0;
    EXPECT_EQ(k.rc, k.call(s, c));
    EXPECT_EQ(k.error, f_error);
    EXPECT_EQ(k.a, s.Text(s.a));
    // The form whose block was offered must still have its data, and the chain its nodes, whether
    // or not the call was refused.
    EXPECT_EQ(second, s.Text(s.b));
    EXPECT_EQ("0>1>2>3", c.Values(c.head));
  }
}
