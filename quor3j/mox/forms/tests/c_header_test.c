/* The public forms header compiles as C and its names link from C. */
#include "mox/forms/mox_forms.h"

int forms_c_header_check(void);
int forms_c_header_check(void) {
  Form_field_id path;
  path.class_id = 0;
  path.index[0] = -1;
  return form_get((Form *)0, FORM_ATTR_HEADER) + (int)sizeof path + FDT_U_LONG + fc_error;
}
