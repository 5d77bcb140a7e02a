// The classic interface's three small containers: intrusive lists
// (MOX_listOp), pools of fixed-size blocks (freeList) and circular lists of
// data pointers with a sentinel (list).
#include <climits>
#include <cstddef>
#include <cstdlib>

#include "mox/classic/mox_freelist.h"
#include "mox/classic/mox_list.h"
#include "mox/classic/mox_listop.h"

extern "C" {

// ---------------------------------------------------------------------------
// MOX_listOp

__thread int MOX_listOp_err = 0;

// Drops whatever the head pointed to without visiting the elements, so their links keep their old
// values.
MOX_listOp *MOX_listOp_Init(MOX_listOp *head) {
  if (!head) {
    MOX_listOp_err = MOX_LISTOP_REFUSED;
    return head;
  }
  head->first = head->last = nullptr;
  MOX_listOp_err = MOX_LISTOP_OK;
  return head;
}

// The calls that need no linking to a neighbour: a missing head or element
// is refused; with a null neighbour the element becomes the only one of an
// empty list, and into a list that has elements it is refused. True when the
// call was settled here.
static bool settledWithoutLinking(MOX_listOp *head, MOX_listOpElem *neighbour, MOX_listOpElem *e) {
  if (!head || !e) {
    MOX_listOp_err = MOX_LISTOP_REFUSED;
    return true;
  }
  if (neighbour) return false;
  if (head->first) {
    MOX_listOp_err = MOX_LISTOP_REFUSED;
  } else {
    // With no neighbour to link to, both ends of the list are this element, so its links are
    // cleared of anything left from earlier use.
    e->next = e->prev = nullptr;
    head->first = head->last = e;
    MOX_listOp_err = MOX_LISTOP_OK;
  }
  return true;
}

// Places the element directly before the neighbour. Passing head->first therefore adds at the
// front, and also works on an empty list, where it is null.
MOX_listOp *MOX_listOp_Insert(MOX_listOp *head, void *neighbour, void *element) {
  MOX_listOpElem *n = static_cast<MOX_listOpElem *>(neighbour);
  MOX_listOpElem *e = static_cast<MOX_listOpElem *>(element);
  if (settledWithoutLinking(head, n, e)) return head;
  e->next = n;
  e->prev = n->prev;
  if (n->prev)
    n->prev->next = e;
  else
    head->first = e;
  // This has to come last, because the steps above still read the old n->prev to find the element
  // that will precede e.
  n->prev = e;
  MOX_listOp_err = MOX_LISTOP_OK;
  return head;
}

MOX_listOp *MOX_listOp_Append(MOX_listOp *head, void *neighbour, void *element) {
  MOX_listOpElem *n = static_cast<MOX_listOpElem *>(neighbour);
  MOX_listOpElem *e = static_cast<MOX_listOpElem *>(element);
  if (settledWithoutLinking(head, n, e)) return head;
  e->prev = n;
  e->next = n->next;
  if (n->next)
    n->next->prev = e;
  else
    head->last = e;
  n->next = e;
  MOX_listOp_err = MOX_LISTOP_OK;
  return head;
}

MOX_listOp *MOX_listOp_Remove(MOX_listOp *head, void *element) {
  MOX_listOpElem *e = static_cast<MOX_listOpElem *>(element);
  // Set beforehand so that both early returns below report the refusal.
  MOX_listOp_err = MOX_LISTOP_REFUSED;
  if (!head || !e) return head;
  // An element counts as linked only if its predecessor, or the head when it has none, points to
  // it. A second removal is refused, because the first one cleared both links and head->first no
  // longer names the element.
  if (e->prev ? e->prev->next != e : head->first != e) return head;
  if (e->prev)
    e->prev->next = e->next;
  else
    head->first = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    head->last = e->prev;
  e->next = e->prev = nullptr;
  MOX_listOp_err = MOX_LISTOP_OK;
  return head;
}

// Returns -1 for a broken back link, otherwise the number of links followed: elements a, b, c give
// 2, and a single element gives 0, as an empty list does.
int MOX_listOp_Check(MOX_listOp *head) {
  if (!head || !head->first) return 0;
  if (head->first->prev) return -1;
  int count = 0;
  // Every successor must point back: that also ends any loop in the next
  // links, whose entry would need two predecessors.
  for (MOX_listOpElem *e = head->first; e->next; e = e->next) {
    if (e->next->prev != e) return -1;
    if (count < INT_MAX) ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// freeList

__thread int freeList_err = 0;

namespace {

// The links come first so that a chunk can itself be an element of head->chunks; freeList_Destroy
// casts the element back to reach blocks, which is a separate allocation.
struct Chunk {
  Chunk *next;
  Chunk *prev;
  char *blocks;
};

// A free block stores its two list links in its own bytes, so it can't be smaller than two
// pointers.
const int kMinBlock = (int)(2 * sizeof(void *));

}  // namespace

// Only records the settings; memory is first requested by freeList_Alloc, which also refuses a
// blocksPerChunk of zero or less.
freeList *freeList_Create(freeList *head, int blocksPerChunk, int blockSize) {
  if (!head) return head;
  MOX_listOp_Init(&head->chunks);
  MOX_listOp_Init(&head->freeBlocks);
  if (blockSize < kMinBlock) blockSize = kMinBlock;
  // Rounds up to a multiple of the pointer size, so with 8-byte pointers 20 becomes 20 + 8 - 4 =
  // 24. A size too near INT_MAX to round stays as it is, and freeList_Alloc then refuses it for
  // its remainder.
  if (blockSize % (int)sizeof(void *) != 0 && blockSize <= INT_MAX - (int)sizeof(void *))
    blockSize += (int)sizeof(void *) - blockSize % (int)sizeof(void *);
  head->blocksPerChunk = blocksPerChunk;
  head->numFree = 0;
  head->blockSize = blockSize;
  return head;
}

void *freeList_Alloc(freeList *head) {
  if (!head) {
    freeList_err = FREELIST_NO_MEMORY;
    return nullptr;
  }
  if (!head->freeBlocks.first) {
    int n = head->blocksPerChunk;
    size_t size = (size_t)head->blockSize;
    // The last test keeps numFree from overflowing when the n new blocks are added to it.
    if (n <= 0 || size < (size_t)kMinBlock || size % sizeof(void *) != 0 ||
        n > INT_MAX - head->numFree) {
      freeList_err = FREELIST_NO_MEMORY;
      return nullptr;
    }
    Chunk *c = static_cast<Chunk *>(std::malloc(sizeof(Chunk)));
    // A new block is handed out zeroed, since removal from the free list nulls its links again; a
    // returned block keeps its old contents beyond the links.
    char *blocks = static_cast<char *>(std::calloc((size_t)n, size));
    // One failure path serves both allocations, as free accepts null for the one that failed.
    if (!c || !blocks) {
      std::free(c);
      std::free(blocks);
      freeList_err = FREELIST_NO_MEMORY;
      return nullptr;
    }
    c->next = c->prev = nullptr;
    c->blocks = blocks;
    MOX_listOp_Append(&head->chunks, head->chunks.last, c);
    head->numFree += n;
    for (int i = 0; i < n; ++i)
      MOX_listOp_Append(&head->freeBlocks, head->freeBlocks.last, blocks + (size_t)i * size);
  }
  MOX_listOpElem *b = head->freeBlocks.first;
  MOX_listOp_Remove(&head->freeBlocks, b);
  --head->numFree;
  freeList_err = FREELIST_OK;
  return b;
}

// Puts the block at the front, so the block returned last is the next one handed out. The links
// overwrite the start of its contents.
freeList *freeList_Return(freeList *head, void *block) {
  if (!head || !block) return head;
  MOX_listOpElem *b = static_cast<MOX_listOpElem *>(block);
  b->next = b->prev = nullptr;
  MOX_listOp_Insert(&head->freeBlocks, head->freeBlocks.first, b);
  ++head->numFree;
  freeList_err = FREELIST_OK;
  return head;
}

freeList *freeList_Destroy(freeList *head) {
  if (!head) return head;
  MOX_listOpElem *e = head->chunks.first;
  while (e) {
    Chunk *c = reinterpret_cast<Chunk *>(e);
    // The successor is read before the chunk holding the link is freed.
    e = e->next;
    std::free(c->blocks);
    std::free(c);
  }
  MOX_listOp_Init(&head->chunks);
  MOX_listOp_Init(&head->freeBlocks);
  // Makes freeList_Alloc refuse this pool until freeList_Create sets it up again.
  head->blocksPerChunk = 0;
  head->numFree = 0;
  return head;
}

// ---------------------------------------------------------------------------
// list

list *list_Init(void) {
  list *l = static_cast<list *>(std::malloc(sizeof(list)));
  if (!l) return nullptr;
  // An empty list is a sentinel linked to itself, so linking and unlinking need no special case
  // for the ends.
  l->next = l->prev = l;
  l->data = nullptr;
  return l;
}

// Frees just the sentinel; list_MakeEmpty must run first to release the nodes.
void list_Terminate(list *l) { std::free(l); }

static list *newNode(void *data) {
  list *n = static_cast<list *>(std::malloc(sizeof(list)));
  if (n) n->data = data;
  return n;
}

// Links n between a and a->next.
static void linkAfter(list *a, list *n) {
  n->prev = a;
  n->next = a->next;
  // The old successor is updated while a->next still names it; the next step overwrites that link.
  a->next->prev = n;
  a->next = n;
}

list *list_Append(list *l, void *data) {
  if (!l) return l;
  list *n = newNode(data);
  // l->prev is the last node, or the sentinel itself when the list is empty. If allocation failed,
  // the list stays unchanged.
  if (n) linkAfter(l->prev, n);
  return l;
}

list *list_InsertFirst(list *l, void *data) {
  if (!l) return l;
  list *n = newNode(data);
  if (n) linkAfter(l, n);
  return l;
}

void *list_First(list *l) {
  if (!l || l->next == l) return nullptr;
  return l->next->data;
}

// The node is unlinked before freeProc runs, so the procedure sees a list without it. With a null
// freeProc the data stays with the caller.
void list_Delete(list *node, list_FreeProc freeProc) {
  if (!node) return;
  if (node->prev) node->prev->next = node->next;
  if (node->next) node->next->prev = node->prev;
  if (freeProc) freeProc(node->data);
  std::free(node);
}

void list_DeleteFirst(list *l, list_FreeProc freeProc) {
  if (!l || l->next == l) return;
  list_Delete(l->next, freeProc);
}

int list_Empty(list *l) { return (l && l->next == l) ? 1 : 0; }

int EqPtrs(void *a, void *b) { return a == b ? 1 : 0; }

// Gives the node rather than its data. Just the low byte of the answer from match counts: 1 is a
// match, 256 is not.
list *list_Find(list *l, void *key, list_MatchProc match) {
  if (!l || !match) return nullptr;
  for (list *n = l->next; n != l; n = n->next)
    if ((match(n->data, key) & 0xff) != 0) return n;
  return nullptr;
}

void *list_ReturnData(list *l, void *key, list_MatchProc match) {
  list *n = list_Find(l, key, match);
  return n ? n->data : nullptr;
}

static list *findPtr(list *l, void *data) {
  for (list *n = l->next; n != l; n = n->next)
    if (n->data == data) return n;
  return nullptr;
}

void list_InsertUnique(list *l, void *data) {
  if (!l || findPtr(l, data)) return;
  list_Append(l, data);
}

// Deletes the first node holding this pointer; later duplicates stay.
void list_DeleteTarget(list *l, void *data, list_FreeProc freeProc) {
  if (!l) return;
  list *n = findPtr(l, data);
  if (n) list_Delete(n, freeProc);
}

void list_MakeEmpty(list *l, list_FreeProc freeProc) {
  if (!l) return;
  while (l->next != l) list_Delete(l->next, freeProc);
}

// The next node is taken before the call, so a procedure may delete the
// node whose data it was given.
int list_Iterate(list *l, list_Proc proc) {
  if (!l) return 0;
  int count = 0;
  for (list *n = l->next, *next; n != l; n = next) {
    next = n->next;
    if (proc) proc(n->data);
    // Nodes are counted even when proc is null, which makes that call a way to get the length.
    if (count < INT_MAX) ++count;
  }
  return count;
}

int list_IterateArg(list *l, list_ArgProc proc, void *arg) {
  if (!l) return 0;
  int count = 0;
  for (list *n = l->next, *next; n != l; n = next) {
    next = n->next;
    if (proc) proc(n->data, arg);
    if (count < INT_MAX) ++count;
  }
  return count;
}

// Moves p's nodes behind those of q without allocating: p = 1, 2 and q = 3, 4 leave q = 3, 4, 1, 2
// and p empty but usable. An empty q works too, since qLast is then q itself.
list *list_Merge(list *p, list *q) {
  if (!p || !q || p == q || p->next == p) return p;
  list *pFirst = p->next;
  list *pLast = p->prev;
  list *qLast = q->prev;
  qLast->next = pFirst;
  pFirst->prev = qLast;
  pLast->next = q;
  q->prev = pLast;
  p->next = p->prev = p;
  return p;
}

// The sentinel counts as a step: from the sentinel of a list A, B, one step gives A, two give B
// and three give the sentinel again. A negative n returns the node unchanged.
list *list_Next(list *node, int n) {
  for (; node && n > 0; --n) node = node->next;
  return node;
}

list *list_Prev(list *node, int n) {
  for (; node && n > 0; --n) node = node->prev;
  return node;
}

list *list_Adjacent(list *node, int n) {
  if (n >= 0) return list_Next(node, n);
  // INT_MIN can't be negated in an int, so its 2147483648 steps are split into INT_MAX and one
  // more.
  if (n == INT_MIN) return list_Prev(list_Prev(node, INT_MAX), 1);
  return list_Prev(node, -n);
}

}  // extern "C"
