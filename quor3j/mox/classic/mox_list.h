/*
 * Circular doubly linked lists of data pointers with a sentinel head, for the
 * classic interface. C linkage. Data pointers belong to the caller; a free
 * procedure, when given, is called with each data pointer that goes.
 *
 * A null list is ignored everywhere; a node that cannot be allocated leaves
 * the list unchanged.
 */
#ifndef QUOR3J_MOX_CLASSIC_MOX_LIST_H
#define QUOR3J_MOX_CLASSIC_MOX_LIST_H

#ifndef MOX_CLASSIC_API
#define MOX_CLASSIC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A node; the list itself is its sentinel node (data null), which points to
   itself both ways when the list is empty. */
typedef struct list {
  struct list *next;
  struct list *prev;
  void *data;
} list;

typedef void (*list_FreeProc)(void *data);
typedef void (*list_Proc)(void *data);
typedef void (*list_ArgProc)(void *data, void *arg);
/* Nonzero in its low byte when data matches key. */
typedef int (*list_MatchProc)(void *data, void *key);

MOX_CLASSIC_API list *list_Init(void);
MOX_CLASSIC_API void list_Terminate(list *l);
MOX_CLASSIC_API list *list_Append(list *l, void *data);
MOX_CLASSIC_API list *list_InsertFirst(list *l, void *data);
MOX_CLASSIC_API void *list_First(list *l);
MOX_CLASSIC_API void list_Delete(list *node, list_FreeProc freeProc);
MOX_CLASSIC_API void list_DeleteFirst(list *l, list_FreeProc freeProc);
MOX_CLASSIC_API int list_Empty(list *l);
MOX_CLASSIC_API int EqPtrs(void *a, void *b);
MOX_CLASSIC_API list *list_Find(list *l, void *key, list_MatchProc match);
MOX_CLASSIC_API void *list_ReturnData(list *l, void *key, list_MatchProc match);
MOX_CLASSIC_API void list_InsertUnique(list *l, void *data);
MOX_CLASSIC_API void list_DeleteTarget(list *l, void *data, list_FreeProc freeProc);
MOX_CLASSIC_API void list_MakeEmpty(list *l, list_FreeProc freeProc);
/* Number of nodes; proc (when given) is called with each data in order. */
MOX_CLASSIC_API int list_Iterate(list *l, list_Proc proc);
MOX_CLASSIC_API int list_IterateArg(list *l, list_ArgProc proc, void *arg);
/* Moves every node of p to the end of q; p is left empty and returned. */
MOX_CLASSIC_API list *list_Merge(list *p, list *q);
/* n steps along the links (through the sentinel like any node), stopping
   early at a null link. */
MOX_CLASSIC_API list *list_Next(list *node, int n);
MOX_CLASSIC_API list *list_Prev(list *node, int n);
/* list_Next for n >= 0, list_Prev with -n for n < 0. */
MOX_CLASSIC_API list *list_Adjacent(list *node, int n);

#ifdef __cplusplus
}
#endif

#endif
