// Internal state of the classic interface shared by its sources and tests.
#ifndef QUOR3J_MOX_CLASSIC_API_MOX_API_INT_H
#define QUOR3J_MOX_CLASSIC_API_MOX_API_INT_H

#include "mox/classic/mox_entitle.h"
#include "mox/classic/mox_freelist.h"
#include "mox/classic/mox_listop.h"
#include "mox/classic_api/mox_api.h"

class MoxCfileToken;

struct MoxState {
  MOX_listOp subscriptions;
  MOX_listOp publications;
  freeList subFree;
  freeList pubFree;
  Mox_DistribDomain subscribeDomain;
  Mox_DistribDomain publishDomain;
};

extern MoxState mox_state;
// 0 not initialised, 1 initialising, 2 initialised.
extern int mox_init_state;
// Set when initialisation failed: later calls that initialise answer 17.
extern bool mox_init_failed;
extern _EntitleObjHandle *entitle_id;
// Bus daemon of the session made for the entitlement library (version 4);
// null: the process's bus session, made with the default daemon when the
// process has none.
extern const char *mox_bus_daemon;
// Size of the blocks kept on the two free lists of records.
constexpr int kMoxRecordBlock = 512;
constexpr int kMoxRecordsPerChunk = 200;

// Reads "mox_api.cf" along $cfile_path (missing: defaults stay).
void ReadServiceCfile();
// Applies the top-level tokens of a configuration (tests hand a parsed file).
void ApplyServiceCfile(MoxCfileToken *root);
// Mox_Init's body; runs once a process.
Mox_Errors Mox_Init();

#endif
