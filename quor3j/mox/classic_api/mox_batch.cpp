// Subscription batches of the legacy protocol through the classic interface.
#include "mox/classic_api/mox_api.h"
#include "mox/legacy/legacy_engine_int.h"

extern "C" {

Mox_Errors Mox_Batch(int size, Mox_BatchProc start, Mox_BatchProc end) {
  const Mox_Errors rc = Mox_Initialize(0);
  if (rc != MOX_OK) return rc;
  quor_batch(size, start, end, nullptr);
  return MOX_OK;
}

Mox_Errors Mox_UnBatch(void) {
  quor_unbatch();
  return MOX_OK;
}

}  // extern "C"
