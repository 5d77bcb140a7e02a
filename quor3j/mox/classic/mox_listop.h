/*
 * Intrusive doubly linked lists of the classic interface: any record whose
 * first two words are its next and previous links can be linked into a
 * MOX_listOp head. C linkage.
 *
 * Errors are not returned: MOX_listOp_err is 0 after a successful operation
 * and 2 after a refused one (the list is then unchanged). It is kept per
 * thread, so threads working on lists of their own never see each other's
 * results; the lists themselves take no locks.
 */
#ifndef QUOR3J_MOX_CLASSIC_MOX_LISTOP_H
#define QUOR3J_MOX_CLASSIC_MOX_LISTOP_H

#ifndef MOX_CLASSIC_API
#define MOX_CLASSIC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The first two words of every linked record. */
typedef struct MOX_listOpElem {
  struct MOX_listOpElem *next;
  struct MOX_listOpElem *prev;
} MOX_listOpElem;

/* List head: both null when the list is empty. */
typedef struct MOX_listOp {
  MOX_listOpElem *first;
  MOX_listOpElem *last;
} MOX_listOp;

enum { MOX_LISTOP_OK = 0, MOX_LISTOP_REFUSED = 2 };

extern MOX_CLASSIC_API __thread int MOX_listOp_err;

/* Empties the head. */
MOX_CLASSIC_API MOX_listOp *MOX_listOp_Init(MOX_listOp *head);
/* Links element in front of neighbour; a null neighbour only into an empty list. */
MOX_CLASSIC_API MOX_listOp *MOX_listOp_Insert(MOX_listOp *head, void *neighbour, void *element);
/* Links element behind neighbour; a null neighbour only into an empty list. */
MOX_CLASSIC_API MOX_listOp *MOX_listOp_Append(MOX_listOp *head, void *neighbour, void *element);
/* Unlinks element (refused when it is not linked where its links say) and
   clears its links. */
MOX_CLASSIC_API MOX_listOp *MOX_listOp_Remove(MOX_listOp *head, void *element);
/* -1 when the links are inconsistent; else the number of elements minus one
   (0 for an empty list and for a list of one). */
MOX_CLASSIC_API int MOX_listOp_Check(MOX_listOp *head);

#ifdef __cplusplus
}
#endif

#endif
