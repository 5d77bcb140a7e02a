/*
 * Pools of fixed-size blocks for the classic interface: blocks are taken
 * from the system in chunks and recycled through a MOX_listOp list; nothing
 * goes back to the system before freeList_Destroy. C linkage.
 *
 * freeList_err is 0 after success and 1 when memory ran out (callers test it
 * after every call). Like MOX_listOp_err it is kept per thread; a pool
 * itself takes no locks.
 */
#ifndef QUOR3J_MOX_CLASSIC_MOX_FREELIST_H
#define QUOR3J_MOX_CLASSIC_MOX_FREELIST_H

#include "mox/classic/mox_listop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct freeList {
  MOX_listOp chunks;     /* chunk records {next, prev, blocks} */
  MOX_listOp freeBlocks; /* free blocks, linked through their first two words */
  int blocksPerChunk;
  int numFree;
  int blockSize; /* bytes; at least two pointers, a multiple of one */
} freeList;

enum { FREELIST_OK = 0, FREELIST_NO_MEMORY = 1 };

extern MOX_CLASSIC_API __thread int freeList_err;

/* Empties both lists and sets the sizes; takes no memory yet. A block size
   below two pointers, or not a multiple of one, is rounded up. */
MOX_CLASSIC_API freeList *freeList_Create(freeList *head, int blocksPerChunk, int blockSize);
/* A zeroed (or recycled) block, or null with freeList_err 1. */
MOX_CLASSIC_API void *freeList_Alloc(freeList *head);
/* Puts block at the front: the most recently returned block is handed out
   next. Only its two link words change. */
MOX_CLASSIC_API freeList *freeList_Return(freeList *head, void *block);
/* Frees every chunk; the pool must be created again before further use. */
MOX_CLASSIC_API freeList *freeList_Destroy(freeList *head);

#ifdef __cplusplus
}
#endif

#endif
