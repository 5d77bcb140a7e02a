// The control calls of a context: one per command, each a control record
// served by fenl_control with the caller's values copied in and out.
#include <string.h>

#include "Wrapper/Userlevel/C/fenlCW_Context.h"

namespace {

// Serves command with size bytes of the caller's value (in and out).
int call(FenlContext *ctx, uint32_t command, void *value, size_t size) {
  if (!ctx || ctx->mode != 1) return 0;
  fenlCW_CtlMsg m;
  memset(&m, 0, sizeof m);
  m.command = command;
  if (value && size) memcpy(m.data, value, size);
  fenl_control(ctx, &m);
  if (value && size) memcpy(value, m.data, size);
  return int(m.status);
}

}  // namespace

int fenl_ctlNodeId(FenlContext *ctx, uint32_t *nodeId) { return call(ctx, 4, nodeId, 4); }
int fenl_ctlEngineStats(FenlContext *ctx, uint8_t stats[256]) { return call(ctx, 6, stats, 256); }
int fenl_ctlClearEngineStats(FenlContext *ctx) { return call(ctx, 7, nullptr, 0); }
int fenl_ctlSetFilter(FenlContext *ctx, uint32_t v[2]) { return call(ctx, 8, v, 8); }
int fenl_ctlGetFilter(FenlContext *ctx, uint32_t v[2]) { return call(ctx, 9, v, 8); }
int fenl_ctlSetFilterIds(FenlContext *ctx, uint32_t ids[3]) { return call(ctx, 10, ids, 12); }
int fenl_ctlGetFilterIds(FenlContext *ctx, uint32_t ids[3]) { return call(ctx, 11, ids, 12); }
int fenl_ctlNodeTable(FenlContext *ctx, uint8_t page[536]) { return call(ctx, 12, page, 536); }
int fenl_ctlVersion(FenlContext *ctx, uint8_t version[100]) { return call(ctx, 13, version, 100); }
int fenl_ctlEnginePoolStats(FenlContext *ctx, uint8_t stats[40]) {
  return call(ctx, 15, stats, 40);
}
int fenl_ctlNodeInfo(FenlContext *ctx, uint8_t info[60]) { return call(ctx, 16, info, 60); }
int fenl_ctlDumpUsers(FenlContext *ctx) { return call(ctx, 17, nullptr, 0); }
int fenl_ctlNodeStats(FenlContext *ctx, uint8_t page[628]) { return call(ctx, 21, page, 628); }
int fenl_ctlSocketBuffers(FenlContext *ctx, uint32_t sizes[2]) { return call(ctx, 22, sizes, 8); }
int fenl_ctlGroupAddress(FenlContext *ctx, fenlE_Addr *address) {
  return call(ctx, 26, address, sizeof *address);
}
