/* Compiled as C: every public header of the classic groundwork, used the
   way a C host program uses them. */
#include <stddef.h>
#include <string.h>

#include "mox/classic/mox_cfile.h"
#include "mox/classic/mox_entitle.h"
#include "mox/classic/mox_freelist.h"
#include "mox/classic/mox_list.h"
#include "mox/classic/mox_listop.h"

/* Runs the list, pool, configuration and access-list interfaces once each from plain C, and stops
   at the first step that fails. The links must stay the first two members: the intrusive list and
   the pool's free list both write there, whatever the record's type. */
struct rec {
  struct rec *next;
  struct rec *prev;
  int value;
};

static int sum;

static void add(void *data) { sum += *(int *)data; }

int classic_c_smoke(void);

/* 0 when everything answered as expected, else the number of the failed step. */
int classic_c_smoke(void) {
  MOX_listOp head;
  struct rec a, b;
  freeList pool;
  list *l;
  int one = 1, two = 2;
  char allowed = 1;
  _EntitleObjHandle *obj = NULL;
  void *block;

  a.value = 1;
  b.value = 2;
  MOX_listOp_Init(&head);
  MOX_listOp_Insert(&head, NULL, &a);
  MOX_listOp_Append(&head, &a, &b);
  /* Check answers the number of elements minus one, so two records give 1. */
  if (MOX_listOp_err != 0 || MOX_listOp_Check(&head) != 1) return 1;
  if ((struct rec *)head.last != &b) return 2;

  freeList_Create(&pool, 2, (int)sizeof(struct rec));
  block = freeList_Alloc(&pool);
  if (!block || freeList_err != 0) return 3;
  freeList_Return(&pool, block);
  if (freeList_Alloc(&pool) != block) return 4;
  freeList_Destroy(&pool);

  l = list_Init();
  list_Append(l, &one);
  list_InsertFirst(l, &two);
  /* The total is static, so it starts again from 0 here. */
  sum = 0;
  if (list_Iterate(l, add) != 2 || sum != 3 || list_First(l) != &two) return 5;
  list_MakeEmpty(l, NULL);
  if (!list_Empty(l)) return 6;
  list_Terminate(l);

  if (strcmp(cfile_err_str(CFILE_ERR_IN_WRITE), "CFILE_ERR_IN_WRITE") != 0) return 7;
  if (cfile_create(NULL) != NULL || cfile_message != CFILE_ERR_IN_READ) return 8;

  /* It starts at 1, so a 0 afterwards shows that the refused check wrote it. */
  if (moxSubj_Entitle(&allowed, NULL, "MOX", "A.B", ENT_READ_SUBJECT) != 1 || allowed != 0)
    return 9;
  if (entitleObj_HCreate(&obj, NULL, "+") != 1 || obj != NULL) return 10;
  return 0;
}
