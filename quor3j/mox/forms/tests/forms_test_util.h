// Helpers of the forms tests: a fresh forms package over a temporary
// $cfile_path, fixtures, the rich round-trip form, hex texts.
#ifndef QUOR3J_MOX_FORMS_TESTS_FORMS_TEST_UTIL_H
#define QUOR3J_MOX_FORMS_TESTS_FORMS_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "../../classic/tests/classic_test_util.h"
#include "mox/forms/mox_forms.h"

namespace forms_test {

std::string FixturePath(const std::string& name);

// The package starts afresh (reading "mox_api.cf" from a new folder on
// $cfile_path, given as text, empty, or with write false none at all) and is
// reset again at the end.
class Package {
 public:
  explicit Package(const std::string& moxApiCf = "", bool write = true);
  ~Package();
  classic_test::TempPath& Path() { return path_; }

 private:
  classic_test::TempPath path_;
};

std::string Hex(const void* data, size_t n);
std::string Printed(Form* form);

// Defines the classes of fixture rich_classes.cf; false on failure.
bool DefineRichClasses();
// A "Rich" form with a value in every field (the pointer field embeds an
// Inner form, the list holds three Inner forms, the variable strings hold
// texts).
Form* MakeRichForm();
Form_field_id PathOf(const char* className, const char* dotted);

}  // namespace forms_test

#endif
