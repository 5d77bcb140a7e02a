// Growing pools of fixed-size engine objects (packet and message objects).
// A pool grows one chunk at a time up to its most chunks and gives memory
// back only when it is destroyed.
#ifndef TROX_ENGINE_FENLE_POOL_H
#define TROX_ENGINE_FENLE_POOL_H

#include <stdint.h>

#include "transport_utils/kytLock.h"

#ifdef __cplusplus
extern "C" {
#endif

struct fenlE_Engine;

typedef struct fenlE_Pool {
  struct fenlE_Engine *engine;  // for its log and context; may be null
  uint32_t objSize;             // as asked
  uint32_t roundedSize;         // rounded up to a multiple of 8 (at least 8)
  uint32_t perChunk;
  uint32_t maxChunks;
  uint32_t numAllocated;  // objects made
  uint32_t numInUse;
  uint32_t numFree;
  uint32_t numChunks;
  char name[64];
  char info[512];
  void *freeList;   // each free object's first 8 bytes point to the next one
  void *chunkList;  // each chunk's first 8 bytes point to the previous chunk
  kyt_lock *lock;   // none for a pool of one thread
} fenlE_Pool;

fenlE_Pool *fenlE_Pool_construct(struct fenlE_Engine *engine, const char *name, uint32_t objSize,
                                 uint32_t perChunk, uint32_t maxChunks, int locked);
void *fenlE_Pool_allocate(fenlE_Pool *pool);
void fenlE_Pool_free(fenlE_Pool *pool, void *object);
void fenlE_Pool_destroy(fenlE_Pool *pool);
// "%s Pool-%$a: %d of %d allocated; %d in use, %d free\n" kept in the pool.
const char *fenlE_Pool_info(fenlE_Pool *pool);
const char *fenlE_Pool_infoNoLock(fenlE_Pool *pool);

uint32_t fenlE_Pool_numInUse(fenlE_Pool *pool);
uint32_t fenlE_Pool_numFree(fenlE_Pool *pool);
uint32_t fenlE_Pool_numAllocated(fenlE_Pool *pool);
uint32_t fenlE_Pool_capacity(fenlE_Pool *pool);  // most chunks x objects per chunk
uint32_t fenlE_Pool_objSize(fenlE_Pool *pool);   // rounded size

#ifdef __cplusplus
}
#endif

#endif
