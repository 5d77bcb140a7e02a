/*
 * Handle properties of the classic interface, the image query and batches
 * with properties (C linkage).
 *
 * Property values are pointer-sized (intptr_t): several properties are
 * addresses (texts, procedures, forms, the closure). Byte-wide properties
 * (38, 39, 48) store the low byte and read back widened.
 */
#ifndef QUOR3J_MOX_CLASSIC_API_MOX_PROPS_H
#define QUOR3J_MOX_CLASSIC_API_MOX_PROPS_H

#include <stdint.h>

#include "mox/classic_api/mox_api.h"
#include "mox/forms/mox_forms.h"

#ifdef __cplusplus
extern "C" {
#endif

/* handle: a subscription or publication record or a notification request. */
Mox_Errors Mox_GetProp(void *handle, int property, intptr_t *value);
Mox_Errors Mox_SetProp(void *handle, int property, intptr_t value);
/* The current image form of a subscription (null when there is none). */
Mox_Errors Mox_Query(Form **out, void *handle);
/* Pairs ended by 0: 44 size (int), 45 start procedure, 46 end procedure,
 * 47 closure (pointers); other numbers (int values) are skipped. */
Mox_Errors Mox_BatchWithProp(int property, ...);

#ifdef __cplusplus
}
#endif

#endif
