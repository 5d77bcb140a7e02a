// Buffer pools. A pool record starts with a table of ten operations, so that
// callers use either kind the same way:
// - the default pool carves buffers of any size out of fixed-size blocks made
//   up front and on demand (a request larger than a block becomes a chain),
//   and can borrow whole blocks from a parent pool;
// - the simple pool makes every buffer one allocation of exactly its size.
// Blocks and headers are counted so that several headers can share data
// (duplicate) and a block returns to its pool with its last buffer.
#ifndef TROX_TRANSPORT_UTILS_KYTPOOL_H
#define TROX_TRANSPORT_UTILS_KYTPOOL_H

#include <stdint.h>

#include "transport_utils/kytList.h"
#include "transport_utils/kytLock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KytBufferPool KytBufferPool;
typedef struct KytPoolBlock KytPoolBlock;
typedef struct KytPoolBuffer KytPoolBuffer;

// KytPoolBuffer.flags bit 0: a separate header, not the one embedded in a block.
#define KYT_BUFFER_SEPARATE 0x0001

struct KytPoolBuffer {
  kyt_dlink link;       // on freeHeaders, or on a child pool's borrowed list
  KytBufferPool *pool;  // pool the header belongs to
  KytPoolBuffer *next;  // next buffer of a chain
  char *data;
  uint64_t length;      // bytes filled by the user; 0 when handed out
  uint64_t capacity;    // bytes available at data
  KytPoolBlock *block;  // block the data lies in
  uint16_t flags;
  uint16_t callerA;  // the caller's fields; 0 when handed out
  uint16_t callerB;
  uint16_t shared;  // pool bookkeeping: 1 while a duplicate header claims the same room
  uint32_t callerC;
};

struct KytPoolBlock {
  kyt_dlink link;        // on freeBlocks or usedBlocks
  KytBufferPool *owner;  // pool that allocated the block
  char *dataStart;
  uint64_t capacity;
  uint32_t bufferCount;  // buffers whose data lies here, the parent's whole-block buffer too
  KytPoolBuffer *borrowedBuffer;  // the parent's buffer while on loan to a child
  KytPoolBuffer embedded;         // header of the first buffer carved from an empty block
};

// The operation table: slots 0 to 9 in this order.
typedef KytPoolBuffer *(*KytGetBufferFunc)(KytBufferPool *pool, uint64_t size);
typedef KytPoolBuffer *(*KytGetBlockFunc)(KytBufferPool *pool);
typedef int (*KytTrimBufferFunc)(KytBufferPool *pool, KytPoolBuffer *buffer);
typedef KytPoolBuffer *(*KytDuplicateBufferFunc)(KytBufferPool *pool, KytPoolBuffer *buffer);
typedef KytPoolBuffer *(*KytCopyBufferFunc)(KytBufferPool *pool, KytPoolBuffer *buffer);
typedef int (*KytReleaseBufferFunc)(KytPoolBuffer *buffer);
typedef int (*KytAddRefFunc)(KytBufferPool *pool);
typedef int (*KytDropRefFunc)(KytBufferPool *pool);
typedef int (*KytSetGuaranteedFunc)(KytBufferPool *pool, int32_t count);
typedef int (*KytConfigureFunc)(KytBufferPool *pool, int64_t blockSize);

struct KytBufferPool {
  KytGetBufferFunc getBuffer;
  KytGetBlockFunc getBlock;
  KytTrimBufferFunc trimBuffer;
  KytDuplicateBufferFunc duplicateBuffer;
  KytCopyBufferFunc copyBuffer;
  KytReleaseBufferFunc releaseBuffer;
  KytAddRefFunc addRef;
  KytDropRefFunc dropRef;
  KytSetGuaranteedFunc setGuaranteed;
  KytConfigureFunc configure;
  kyt_lock *lock;      // caller-owned; taken by every default-pool operation
  int64_t blockSize;   // -1 until configured; always -1 in a simple pool
  int32_t maxBlocks;   // most own blocks; -1 in a simple pool
  int32_t blockCount;  // before configuration the blocks to make; then own blocks in existence
  uint16_t refCount;
  uint16_t configured;
  KytBufferPool *self;
};

// The default pool: the common part followed by its own fields.
typedef struct KytDfltcPool {
  KytBufferPool base;
  kyt_dlist freeBlocks;    // own blocks with no buffer in them
  kyt_dlist freeHeaders;   // separate headers not in use
  kyt_dlist usedBlocks;    // own blocks filled or handed out whole, still holding buffers
  kyt_dlist headerChunks;  // the allocations that hold separate headers
  KytPoolBlock *currentBlock;
  char *position;    // next free byte of the current block
  int32_t growStep;  // blocks per growth and headers asked for per header growth
  KytBufferPool *parent;
  int32_t maxParentBlocks;
  int32_t parentBlocks;
  int32_t usedCount;  // blocks in use: filled or whole own blocks, and the current block
  int32_t peakUsed;
  kyt_dlist borrowed;  // the parent's buffers that carry the borrowed blocks
} KytDfltcPool;

// Default pool.
KytBufferPool *kyt_dfltcAllocPool(int32_t initialBlocks, int32_t maxBlocks, int32_t growStep,
                                  KytBufferPool *parent, int32_t maxParentBlocks, kyt_lock *lock);
KytBufferPool *kytDfltcAllocConfiguredPool(int32_t initialBlocks, int32_t maxBlocks,
                                           int32_t growStep, int64_t blockSize,
                                           KytBufferPool *parent, int32_t maxParentBlocks,
                                           kyt_lock *lock);
KytPoolBuffer *kytDfltcGetBuffer(KytBufferPool *pool, uint64_t size);
KytPoolBuffer *kytDfltcGetBlock(KytBufferPool *pool);
int kytDfltcTrimBuffer(KytBufferPool *pool, KytPoolBuffer *buffer);
KytPoolBuffer *kytDfltcDuplicateBuffer(KytBufferPool *pool, KytPoolBuffer *buffer);
KytPoolBuffer *kytDfltcCopyBuffer(KytBufferPool *pool, KytPoolBuffer *buffer);
int kytDfltcReleaseBuffer(KytPoolBuffer *buffer);
int kytDfltcAddRef(KytBufferPool *pool);
int kytDfltcDropRef(KytBufferPool *pool);
int kytDfltcSetGuaranteed(KytBufferPool *pool, int32_t count);
int kytDfltcConfigure(KytBufferPool *pool, int64_t blockSize);
int kytDfltcConfigureUnchecked(KytBufferPool *pool, int64_t blockSize);
int kytDfltcSetMaxParentBlocks(KytBufferPool *pool, int32_t count);
int kytDfltcResetPeak(KytBufferPool *pool);
int kytDfltcCountFreeBlocks(KytBufferPool *pool);
int kytDfltcDestroyPool(KytBufferPool *pool);

// Simple pool.
KytBufferPool *kyt_smplcAllocatePool(kyt_lock *lock);
KytPoolBuffer *kytSmplcGetBuffer(KytBufferPool *pool, uint64_t size);
KytPoolBuffer *kytSmplcGetBlock(KytBufferPool *pool);
int kytSmplcTrimBuffer(KytBufferPool *pool, KytPoolBuffer *buffer);
KytPoolBuffer *kytSmplcDuplicateBuffer(KytBufferPool *pool, KytPoolBuffer *buffer);
KytPoolBuffer *kytSmplcCopyBuffer(KytBufferPool *pool, KytPoolBuffer *buffer);
int kytSmplcReleaseBuffer(KytPoolBuffer *buffer);
int kytSmplcAddRef(KytBufferPool *pool);
int kytSmplcDropRef(KytBufferPool *pool);
int kytSmplcSetGuaranteed(KytBufferPool *pool, int32_t count);
int kytSmplcConfigure(KytBufferPool *pool, int64_t blockSize);
int kytSmplcFreePool(KytBufferPool *pool);

#ifdef __cplusplus
}
#endif

#endif
