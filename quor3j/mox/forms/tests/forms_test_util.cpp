/*
 * Builds the inputs the forms tests share: a reset package state, fixture paths and one form with
 * known field values. A test makes a Package first, then calls DefineRichClasses, and only then
 * MakeRichForm, because the form is created from class names the fixture defines. MakeRichForm
 * fills its fields through Set, MakeInner and PathOf, which turn dotted names into field ids. Hex
 * and Printed turn bytes and forms into text.
 */
#include "forms_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/forms/mox_forms_int.h"

namespace forms_test {

// Q3_SOURCE_DIR in the environment wins over the root compiled in, so one binary can run against
// another source tree.
std::string FixturePath(const std::string& name) {
  const char* src = std::getenv("Q3_SOURCE_DIR");
  std::string root = src ? src : Q3_FORMS_SOURCE_DIR;
  return root + "/quor3j/mox/forms/tests/fixtures/" + name;
}

// path_ is constructed before this body and destroyed after the destructor's body, so its folder
// exists from the first reset to the last.
Package::Package(const std::string& moxApiCf, bool write) {
  forms::ResetForTests();
  if (write) path_.Write("mox_api.cf", moxApiCf);
}

Package::~Package() { forms::ResetForTests(); }

std::string Hex(const void* data, size_t n) {
  std::string s;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

std::string Printed(Form* form) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  form_print(form, f);
  // Closing the stream flushes it and settles text and size, so it must come before they are read.
  // The buffer is the caller's to free.
  std::fclose(f);
  std::string s(text, size);
  std::free(text);
  return s;
}

bool DefineRichClasses() {
  return formclass_create_classes_from_file(FixturePath("rich_classes.cf").c_str()) == 0;
}

Form_field_id PathOf(const char* className, const char* dotted) {
  Form_field_id p;
  // A lookup that writes nothing leaves this all-ones pattern instead of stack garbage.
  std::memset(&p, 0xff, sizeof p);
  formclass_get_field_id(formclass_get_handle_by_name(className), dotted, &p);
  return p;
}

namespace {

void Set(Form* f, const char* field, const void* data, int size) {
  Form_field_id p = PathOf("Rich", field);
  form_field_set_data(f, &p, data, size);
}

Form* MakeInner(int32_t n, const char* text) {
  Form* inner = form_create(formclass_get_handle_by_name("Inner"));
  Form_field_id a = PathOf("Inner", "n_int");
  Form_field_id b = PathOf("Inner", "n_vstr");
  form_field_set_data(inner, &a, &n, 4);
  form_field_set_data(inner, &b, text, static_cast<int>(std::strlen(text)));
  return inner;
}

}  // namespace

Form* MakeRichForm() {
  Form* f = form_create(formclass_get_handle_by_name("Rich"));
  if (!f) return nullptr;
  int32_t i = -123456;
  Set(f, "f_int", &i, 4);
  Set(f, "f_str", "quote text", 10);
  unsigned char yes = 1;
  Set(f, "f_bool", &yes, 1);
  int16_t date[3] = {2026, 12, 15};
  Set(f, "f_date", date, 6);
  int16_t tm[3] = {9, 41, 7};
  Set(f, "f_time", tm, 6);
  unsigned char price[16] = {19, 0};
  double pv = 101.375;
  std::memcpy(price + 8, &pv, 8);
  Set(f, "f_price", price, 16);
  unsigned char byte = 0xF5;
  Set(f, "f_byte", &byte, 1);
  float fl = -42.75f;
  Set(f, "f_float", &fl, 4);
  int16_t sh = -300;
  Set(f, "f_short", &sh, 2);
  double d = 1.0 / 3.0;
  Set(f, "f_double", &d, 8);
  // The length is given by hand because the value starts with a zero byte, where strlen would stop
  // at 0.
  Set(f, "f_opaque", "\x00\xF0\xFF\x01\xFD", 5);
  double di = 12345678901.0;
  Set(f, "f_dint", &di, 8);
  unsigned char gro[9];
  double gv = 99.5;
  std::memcpy(gro, &gv, 8);
  gro[8] = 'G';
  Set(f, "f_grocery", gro, 9);
  Set(f, "f_sdate", "15 DEC 2026", 11);
  Set(f, "f_stime", "09:41:07", 8);
  int32_t lg = 2000000000;
  Set(f, "f_long", &lg, 4);
  uint16_t us = 65000;
  Set(f, "f_ushort", &us, 2);
  uint32_t ui = 4000000000u;
  Set(f, "f_uint", &ui, 4);
  uint32_t ul = 7;
  Set(f, "f_ulong", &ul, 4);
  Form_field_id ptr = PathOf("Rich", "f_ptr");
  form_set_pointer(form_field_get(f, &ptr), MakeInner(77, "embedded"));
  unsigned char partial[20] = {};
  // The field starts with two host-order 16-bit numbers, 3 and 5, followed by the five characters
  // from byte 4; the remaining 11 bytes stay zero.
  uint16_t offLen[2] = {3, 5};
  std::memcpy(partial, offLen, 4);
  std::memcpy(partial + 4, "PART!", 5);
  Set(f, "f_partial", partial, 20);
  Set(f, "f_vstr", "a variable string", 17);
  Form_field_id inner = PathOf("Rich", "Inner.n_int");
  int32_t ni = 5;
  form_field_set_data(f, &inner, &ni, 4);
  Form_field_id innerText = PathOf("Rich", "Inner.n_vstr");
  form_field_set_data(f, &innerText, "nested", 6);
  Form_field_id list = PathOf("Rich", "f_list");
  for (int k = 0; k < 3; ++k) {
    // The middle element has an empty text, so the list also covers a variable string set with
    // length 0.
    Form* e = MakeInner(k, k == 1 ? "" : "item");
    form_field_append(f, &list, e);
    form_destroy(e);
  }
  return f;
}

}  // namespace forms_test
