/*
 * Serves same-size objects from memory blocks that it cuts up itself, so taking or returning one
 * is a few pointer moves. fenlE_Pool_allocate pops the head of the free list and calls Pool_grow
 * when the list is empty; fenlE_Pool_free pushes the object back, so the one freed last is handed
 * out first. The links live inside the free objects and at the start of the chunks. Lists,
 * counters and info text are guarded by the pool's lock when it has one.
 */
#include "Engine/fenlE_Pool.h"

#include <string.h>

#include "Common/Log/fenl_Log.h"
#include "transport_utils/kytAlloc.h"

namespace {

// Scoped lock that does nothing for a null lock, so the same code serves pools made without one.
struct Held {
  explicit Held(kyt_lock *l) : lock(l) {
    if (lock) kyt_lock_enter(lock);
  }
  ~Held() {
    if (lock) kyt_lock_leave(lock);
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  kyt_lock *lock;
};

void *nextOf(void *object) {
  void *next;
  memcpy(&next, object, sizeof next);
  return next;
}

void setNext(void *object, void *next) { memcpy(object, &next, sizeof next); }

// One more chunk onto the free list; false at the growth limit or without
// memory. Called under the pool's lock.
bool Pool_grow(fenlE_Pool *pool) {
  // perChunk is 0 when the object size could not be rounded within 32 bits; such a pool never gets
  // a chunk.
  if (pool->numChunks >= pool->maxChunks || pool->perChunk == 0) return false;
  // The 8 extra bytes hold the chunk's link. 1000 objects of 256 bytes need 256008 bytes; the
  // 64-bit product lets an oversized chunk be refused instead of wrapping.
  const uint64_t bytes = uint64_t(pool->perChunk) * pool->roundedSize + 8;
  char *chunk = bytes > UINT32_MAX ? nullptr : static_cast<char *>(kytMalloc(uint32_t(bytes)));
  if (!chunk) {
    fenl_Log_printErr(nullptr, FENL_LOG_ERROR, FENL_LT_INTERNAL, __FILE__, "Pool_grow()", __LINE__,
                      "No memory!\n");
    return false;
  }
  char *first = chunk + 8;
  // Links the objects in address order; the last one takes over whatever the free list held
  // before.
  for (uint32_t i = 0; i < pool->perChunk; ++i) {
    char *obj = first + uint64_t(i) * pool->roundedSize;
    setNext(obj, i + 1 < pool->perChunk ? obj + pool->roundedSize : pool->freeList);
  }
  pool->freeList = first;
  setNext(chunk, pool->chunkList);
  pool->chunkList = chunk;
  pool->numChunks++;
  pool->numAllocated += pool->perChunk;
  pool->numFree += pool->perChunk;
  return true;
}

const char *makeInfo(fenlE_Pool *pool) {
  int32_t n = 0;
  fenl_Log_snprintf(pool->info, sizeof pool->info,
                    "%s Pool-%$a: %d of %d allocated; %d in use, %d free\n%n", pool->name,
                    static_cast<void *>(pool), int(pool->numAllocated),
                    int(uint64_t(pool->maxChunks) * pool->perChunk), int(pool->numInUse),
                    int(pool->numFree), &n);
  return pool->info;
}

}  // namespace

extern "C" {

fenlE_Pool *fenlE_Pool_construct(struct fenlE_Engine *engine, const char *name, uint32_t objSize,
                                 uint32_t perChunk, uint32_t maxChunks, int locked) {
  fenlE_Pool *pool = static_cast<fenlE_Pool *>(kytMalloc(sizeof(fenlE_Pool)));
  if (!pool) return nullptr;
  memset(pool, 0, sizeof *pool);
  pool->engine = engine;
  pool->objSize = objSize;
  // Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16, and 0 is raised to 8 below.
  uint64_t rounded = (uint64_t(objSize) + 7) & ~uint64_t(7);
  if (rounded < 8) rounded = 8;  // room for the free-list link
  pool->roundedSize = rounded > UINT32_MAX ? 0 : uint32_t(rounded);
  pool->perChunk = pool->roundedSize ? perChunk : 0;
  pool->maxChunks = maxChunks;
  snprintf(pool->name, sizeof pool->name, "%s", name ? name : "");
  if (locked) {
    pool->lock = static_cast<kyt_lock *>(kytMalloc(sizeof(kyt_lock)));
    if (!pool->lock || kyt_lock_init(pool->lock) != 0) {
      if (pool->lock) kytFree(pool->lock);
      // Cleared so that fenlE_Pool_destroy does not destroy a lock that was never initialized.
      pool->lock = nullptr;
      fenl_Log_printErr(nullptr, FENL_LOG_ERROR, FENL_LT_INTERNAL, __FILE__,
                        "fenlE_Pool_construct()", __LINE__, "No memory!\n");
      fenlE_Pool_destroy(pool);
      return nullptr;
    }
  }
  return pool;
}

void *fenlE_Pool_allocate(fenlE_Pool *pool) {
  Held h(pool->lock);
  if (!pool->freeList) {
    const uint32_t chunks = pool->numChunks;
    if (!Pool_grow(pool)) {
      // Running out of memory was already logged by Pool_grow, so just the growth limit is
      // reported here.
      if (pool->numChunks == chunks && chunks >= pool->maxChunks) {
        fenl_Log_printErr(nullptr, FENL_LOG_ERROR, FENL_LT_ERROR, __FILE__,
                          "fenlE_Pool_allocate()", __LINE__,
                          "%s Pool-%$a: allocation failure: growth limit reached!\n  %s\n",
                          pool->name, static_cast<void *>(pool), makeInfo(pool));
      }
      return nullptr;
    }
  }
  void *object = pool->freeList;
  pool->freeList = nextOf(object);
  pool->numInUse++;
  pool->numFree--;
  return object;
}

// The link overwrites the object's first 8 bytes, so its contents are lost at once; an object must
// be returned once and to its own pool.
void fenlE_Pool_free(fenlE_Pool *pool, void *object) {
  if (!pool || !object) return;
  Held h(pool->lock);
  setNext(object, pool->freeList);
  pool->freeList = object;
  pool->numFree++;
  if (pool->numInUse) pool->numInUse--;
}

// Objects still in use go with their chunks, so nobody may hold one or be inside the pool's lock
// by now.
void fenlE_Pool_destroy(fenlE_Pool *pool) {
  if (!pool) return;
  void *chunk = pool->chunkList;
  while (chunk) {
    void *prev = nextOf(chunk);
    kytFree(chunk);
    chunk = prev;
  }
  if (pool->lock) {
    kyt_lock_destroy(pool->lock);
    kytFree(pool->lock);
  }
  kytFree(pool);
}

// The text lives in the pool and is rewritten by the next call that builds it.
const char *fenlE_Pool_info(fenlE_Pool *pool) {
  Held h(pool->lock);
  return makeInfo(pool);
}

const char *fenlE_Pool_infoNoLock(fenlE_Pool *pool) { return makeInfo(pool); }

uint32_t fenlE_Pool_numInUse(fenlE_Pool *pool) {
  Held h(pool->lock);
  return pool->numInUse;
}

uint32_t fenlE_Pool_numFree(fenlE_Pool *pool) {
  Held h(pool->lock);
  return pool->numFree;
}

uint32_t fenlE_Pool_numAllocated(fenlE_Pool *pool) {
  Held h(pool->lock);
  return pool->numAllocated;
}

uint32_t fenlE_Pool_capacity(fenlE_Pool *pool) {
  Held h(pool->lock);
  // Multiplied in 64 bits and capped, so a huge limit reads as the largest 32-bit number, not a
  // small one.
  uint64_t cap = uint64_t(pool->maxChunks) * pool->perChunk;
  return cap > UINT32_MAX ? UINT32_MAX : uint32_t(cap);
}

uint32_t fenlE_Pool_objSize(fenlE_Pool *pool) {
  Held h(pool->lock);
  return pool->roundedSize;
}

}  // extern "C"
