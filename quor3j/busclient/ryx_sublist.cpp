// Subscription tree: one node per token position, with separate places for
// the wildcards "*" (exactly one token) and ">" (one or more trailing
// tokens). The order of the walks is the order in which listeners are called.
#include "busclient/ryx_int.h"
#include "busclient/ryx_session_int.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const int kTableSlots = 10;
const int kWildTableSlots = 4;
// A "*" child is not in its parent's children table and so gets no key from there; all such nodes
// share this constant, which must never be freed.
const char kStarKey[] = "*";

// The whole token must be the wildcard character; ">A" or "*A" is an ordinary literal.
bool isRest(const char *t) { return t[0] == '>' && t[1] == '\0'; }
bool isStar(const char *t) { return t[0] == '*' && t[1] == '\0'; }

// The tokens of one subject, on the stack: matching runs for every received
// message and must not touch the heap. The count is one byte on the wire.
struct Tokens {
  // Pointers into the subject's own bytes, so the subject must outlive the walk and stay unchanged
  // during it.
  const char *at[255];
  size_t n = 0;
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  const char *operator[](size_t i) const { return at[i]; }
};

void tokensOf(const unsigned char *subject, Tokens &tokens) {
  int n = _ryx_subjNumTokens(subject);
  if (n < 0) n = 0;
  if (n > 255) n = 255;
  // One pass over the token records (each is its length byte, the text and
  // its NUL); the subject was checked when it was made or received.
  tokens.n = 0;
  const unsigned char *p = subject + 3;
  for (int i = 0; i < n; ++i) {
    tokens.at[tokens.n++] = reinterpret_cast<const char *>(p + 1);
    p += p[0];
  }
}

_ryx_subNode *newNode(_ryx_subNode *parent) {
  _ryx_subNode *node = static_cast<_ryx_subNode *>(std::calloc(1, sizeof(_ryx_subNode)));
  if (!node) return nullptr;
  // Only the two literal tables are made up front. The wildcard tables and wildChild stay null
  // until an insert needs them.
  node->children = _ryx_assocCreate(kTableSlots);
  node->terminals = _ryx_assocCreate(kTableSlots);
  if (!node->children || !node->terminals) {
    _ryx_assocDestroy(node->children);
    _ryx_assocDestroy(node->terminals);
    std::free(node);
    return nullptr;
  }
  node->parent = parent;
  return node;
}

// Frees one node and its tables without descending, so the nodes below must already be gone or, as
// after a failed insert, never have existed.
void freeNode(_ryx_subNode *node) {
  _ryx_assocDestroy(node->children);
  _ryx_assocDestroy(node->terminals);
  _ryx_assocDestroy(node->restTerminals);
  _ryx_assocDestroy(node->starTerminals);
  std::free(node);
}

void destroyMiddles(_ryx_subNode *node);

void destroyChild(void *, const char *, void *value) {
  destroyMiddles(static_cast<_ryx_subNode *>(value));
}

// Frees the nodes below before the node itself. The stored values are not touched, and item
// references into the tree are not cleared, so they must not be used afterwards.
void destroyMiddles(_ryx_subNode *node) {
  _ryx_assocApply(node->children, destroyChild, nullptr);
  if (node->wildChild) destroyMiddles(node->wildChild);
  freeNode(node);
}

// A wildcard table that was never made counts as empty.
bool emptyTable(const _ryx_assoc *t) { return !t || t->numItems == 0; }

// Unlinks and frees every node from this one upward that holds nothing.
void subListTrim(_ryx_subNode *node) {
  // The root has no parent and therefore always stays. After the only listen, on "A.B.C", is
  // deleted, the node for B goes first, then the one for A.
  while (node && node->parent && emptyTable(node->restTerminals) &&
         emptyTable(node->starTerminals) && emptyTable(node->terminals) &&
         emptyTable(node->children) && !node->wildChild) {
    _ryx_subNode *parent = node->parent;
    // The "*" child hangs on its own pointer and is recognised by address; other children are
    // removed from the table by key, which is why the node is freed only afterwards.
    if (parent->wildChild == node)
      parent->wildChild = nullptr;
    else
      _ryx_assocDelete(parent->children, node->key, node);
    freeNode(node);
    node = parent;
  }
}

// Returns the address of the table pointer, so that an insert can create a missing wildcard table
// in place.
_ryx_assoc **terminalTableFor(_ryx_subNode *node, const char *key) {
  if (isRest(key)) return &node->restTerminals;
  if (isStar(key)) return &node->starTerminals;
  return &node->terminals;
}

// Each token but the last leads to a node; the last becomes a key in one of that node's terminal
// tables. "A.*.C" goes through child A and its wildChild, and C lands in the literal terminals.
// The token list must not be empty. Returns 1, or 0 when memory runs out, with the nodes made on
// the way removed again.
int subListInsertLevel(_ryx_subNode *root, _ryx_itemRef *itemRef,
                       const Tokens &tokens, void *value) {
  _ryx_subNode *node = root;
  size_t n = tokens.size();
  for (size_t level = 0; level + 1 < n; ++level) {
    const char *token = tokens[level];
    _ryx_subNode *child = nullptr;
    // Without a wildChild the lookup below finds nothing for "*", because "*" is never put in the
    // children table, and a new node is made.
    if (isStar(token) && node->wildChild)
      child = node->wildChild;
    else
      child = static_cast<_ryx_subNode *>(_ryx_assocGet(node->children, token));
    if (!child) {
      child = newNode(node);
      if (!child) {
        // Nodes made for the earlier tokens hold nothing yet; trimming from here upward removes
        // them and stops at the first node still in use.
        subListTrim(node);
        return 0;
      }
      if (isStar(token)) {
        child->key = kStarKey;
        node->wildChild = child;
      } else {
        // Keeps the key handed back by the table rather than the token, which points into the
        // caller's subject buffer.
        child->key = _ryx_assocInsert(node->children, token, child);
        if (!child->key) {
          // The child is not linked to its parent yet, so it is freed directly and trimming starts
          // at the parent.
          freeNode(child);
          subListTrim(node);
          return 0;
        }
      }
    }
    node = child;
  }
  const char *last = tokens[n - 1];
  _ryx_assoc **table = terminalTableFor(node, last);
  if (!*table) {
    *table = _ryx_assocCreate(kWildTableSlots);
    if (!*table) {
      subListTrim(node);
      return 0;
    }
  }
  const char *key = _ryx_assocInsert(*table, last, value);
  if (!key) {
    // A wildcard table made just above may remain empty; trimming treats it like a missing one.
    subListTrim(node);
    return 0;
  }
  // The reference is filled in only on success. Deletion and rebuilding the subject both start
  // from this node and key.
  itemRef->node = node;
  itemRef->key = key;
  return 1;
}

// What stays constant during one walk. A matching walk sets match and a searching walk sets find;
// the other is null.
struct Walk {
  const Tokens *tokens;
  _ryx_assocCallback match;
  _ryx_assocFindCallback find;
  void *closure;
};

// Handles the last token: listens on the literal come before those on "*".
void subListMatchTerminal(const Walk &w, _ryx_subNode *node, const char *token) {
  _ryx_assocMatch(node->terminals, token, w.match, w.closure);
  _ryx_assocApply(node->starTerminals, w.match, w.closure);
}

// Calls match for every listen that covers the subject; level is the token at hand, counted from
// 1. For "A.B" the order is ">", "A.>", "A.B", "A.*", "*.B".
void subListMatchLevel(const Walk &w, _ryx_subNode *node, size_t level) {
  const Tokens &tokens = *w.tokens;
  // At least one token is left whenever a node is entered, so ">" stands for one or more: "A.>" is
  // not reached for the subject "A".
  _ryx_assocApply(node->restTerminals, w.match, w.closure);
  const char *token = tokens[level - 1];
  if (level == tokens.size() || isRest(token)) {
    subListMatchTerminal(w, node, token);
    return;
  }
  // A "*" in the subject itself is followed only through wildChild, as the children table has no
  // such key.
  if (!isStar(token)) {
    _ryx_subNode *child = static_cast<_ryx_subNode *>(_ryx_assocGet(node->children, token));
    if (child) subListMatchLevel(w, child, level + 1);
  }
  if (node->wildChild) subListMatchLevel(w, node->wildChild, level + 1);
}

void *walkAll(const Walk &w, _ryx_subNode *node);

// Carries a walk through _ryx_assocFind, whose callback has a single closure: childStep unpacks it
// and runs step on each child at the given level.
struct ChildWalk {
  const Walk *walk;
  size_t level;
  void *(*step)(const Walk &, _ryx_subNode *, size_t);
};

void *childStep(void *closure, const char *, void *value) {
  ChildWalk *cw = static_cast<ChildWalk *>(closure);
  return cw->step(*cw->walk, static_cast<_ryx_subNode *>(value), cw->level);
}

// Gives walkAll the signature that ChildWalk expects; the level is not needed there.
void *walkAllStep(const Walk &w, _ryx_subNode *node, size_t) { return walkAll(w, node); }

// Offers every item at and below the node to find and returns the first non-null result. Wildcard
// listens come before literal ones at each node, unlike in the matching walk. The tokens are not
// read, so they may be empty.
void *walkAll(const Walk &w, _ryx_subNode *node) {
  void *r;
  if ((r = _ryx_assocFind(node->restTerminals, w.find, w.closure))) return r;
  if ((r = _ryx_assocFind(node->starTerminals, w.find, w.closure))) return r;
  if ((r = _ryx_assocFind(node->terminals, w.find, w.closure))) return r;
  if (node->wildChild && (r = walkAll(w, node->wildChild))) return r;
  ChildWalk cw{&w, 0, walkAllStep};
  return _ryx_assocFind(node->children, childStep, &cw);
}

// Takes wildcards literally: "*" finds only listens made on "*", not those on other tokens.
void *subListFindTerminal(const Walk &w, _ryx_subNode *node, const char *token) {
  if (isRest(token)) return _ryx_assocFind(node->restTerminals, w.find, w.closure);
  if (isStar(token)) return _ryx_assocFind(node->starTerminals, w.find, w.closure);
  return _ryx_assocFindKey(node->terminals, token, w.find, w.closure);
}

// Follows the same path as an insert of this subject, so only items registered under exactly this
// subject reach find.
void *subListFindLevel(const Walk &w, _ryx_subNode *node, size_t level) {
  const Tokens &tokens = *w.tokens;
  const char *token = tokens[level - 1];
  if (level == tokens.size()) return subListFindTerminal(w, node, token);
  _ryx_subNode *child = isStar(token)
                            ? node->wildChild
                            : static_cast<_ryx_subNode *>(_ryx_assocGet(node->children, token));
  return child ? subListFindLevel(w, child, level + 1) : nullptr;
}

void *subListFindWCLevel(const Walk &w, _ryx_subNode *node, size_t level);

// The last token of a wildcard search. "*" accepts any single token, while a literal accepts
// itself or a listen's "*". The caller has already searched the ">" listens.
void *subListFindWCTerminal(const Walk &w, _ryx_subNode *node, const char *token) {
  void *r;
  if (isStar(token)) {
    if ((r = _ryx_assocFind(node->starTerminals, w.find, w.closure))) return r;
    return _ryx_assocFind(node->terminals, w.find, w.closure);
  }
  if ((r = _ryx_assocFindKey(node->terminals, token, w.find, w.closure))) return r;
  return _ryx_assocFind(node->starTerminals, w.find, w.closure);
}

// Finds items whose subject can overlap the given one, with wildcards honoured on both sides:
// "A.*" finds listens on "A.B", "*.B" and ">". The first non-null result of find ends the search.
void *subListFindWCLevel(const Walk &w, _ryx_subNode *node, size_t level) {
  const Tokens &tokens = *w.tokens;
  size_t n = tokens.size();
  // Only a final ">" leads past the last token, and it covers everything below. A search for "A.>"
  // reaches "A.B.C" this way: the node for B is entered at level 3 of 2.
  if (level > n) return walkAll(w, node);
  void *r;
  if ((r = _ryx_assocFind(node->restTerminals, w.find, w.closure))) return r;
  const char *token = tokens[level - 1];
  ChildWalk below{&w, level + 1, subListFindWCLevel};
  // Must come before the test for the last token, since ">" also takes in the deeper levels and
  // not just this node's terminals.
  if (isRest(token)) {
    if ((r = _ryx_assocFind(node->starTerminals, w.find, w.closure))) return r;
    if ((r = _ryx_assocFind(node->terminals, w.find, w.closure))) return r;
    if (node->wildChild && (r = subListFindWCLevel(w, node->wildChild, level + 1))) return r;
    return _ryx_assocFind(node->children, childStep, &below);
  }
  if (level == n) return subListFindWCTerminal(w, node, token);
  if (isStar(token)) {
    if (node->wildChild && (r = subListFindWCLevel(w, node->wildChild, level + 1))) return r;
    return _ryx_assocFind(node->children, childStep, &below);
  }
  // A literal token can be met by the same literal or by a listen's "*", so both branches are
  // tried, the literal one first.
  _ryx_subNode *child = static_cast<_ryx_subNode *>(_ryx_assocGet(node->children, token));
  if (child && (r = subListFindWCLevel(w, child, level + 1))) return r;
  if (node->wildChild) return subListFindWCLevel(w, node->wildChild, level + 1);
  return nullptr;
}

// Keys from the root's child down to the item's key.
std::vector<const char *> pathOf(const _ryx_itemRef *itemRef) {
  std::vector<const char *> keys;
  keys.push_back(itemRef->key);
  // Collects the keys from the bottom up and stops before the root, which has no key; the return
  // reverses them. The pointers belong to the tree and hold only while the item stays registered.
  for (const _ryx_subNode *n = itemRef->node; n && n->parent; n = n->parent) keys.push_back(n->key);
  return std::vector<const char *>(keys.rbegin(), keys.rend());
}

// Callbacks of ryx_InboxToRealSubject.
void *find_my_inbox(void *, const char *, void *value) {
  ryx_ListenId listen = static_cast<ryx_ListenId>(value);
  // self equals the record's address only while the listen is valid. A null result lets the search
  // go on to the next item.
  return listen && listen->self == listen ? listen : nullptr;
}

void *find_my_parent(void *closure, const char *, void *value) {
  ryx_ListenId listen = static_cast<ryx_ListenId>(value);
  if (!listen || listen->self != listen) return nullptr;
  // The closure is the inbox record itself, so the owner is recognised by address and not by
  // subject.
  return listen->privateInbox == static_cast<ryx_ListenId>(closure) ? listen : nullptr;
}

}  // namespace

extern "C" {

// The missing parent marks the root; trimming and pathOf both stop there.
_ryx_subNode *_ryx_subListCreate(void) { return newNode(nullptr); }

void _ryx_subListDestroy(_ryx_subNode *root) {
  if (root) destroyMiddles(root);
}

int _ryx_subListInsert(_ryx_subNode *root, _ryx_itemRef *itemRef, const unsigned char *subject,
                       void *value) {
  if (!root || !itemRef || !subject || !value) return 0;
  Tokens tokens;
  tokensOf(subject, tokens);
  // The insert reads the token at n - 1, so an empty subject has to be turned away here.
  if (tokens.empty()) return 0;
  return subListInsertLevel(root, itemRef, tokens, value);
}

// Removes the item and any nodes left empty by it. The reference is cleared, which makes a second
// call do nothing.
void _ryx_subListDeleteItem(_ryx_itemRef *itemRef, void *value) {
  if (!itemRef || !itemRef->node || !itemRef->key) return;
  _ryx_subNode *node = itemRef->node;
  _ryx_assoc *table = *terminalTableFor(node, itemRef->key);
  _ryx_assocDelete(table, itemRef->key, value);
  itemRef->node = nullptr;
  itemRef->key = nullptr;
  // Comes last because it may free the node; the local copy is needed as the reference is already
  // cleared.
  subListTrim(node);
}

// Calls callback for each listen that covers the subject, in the order set by subListMatchLevel. A
// subject without tokens matches nothing, not even ">".
void _ryx_subListMatch(_ryx_subNode *root, const unsigned char *subject,
                       _ryx_assocCallback callback, void *closure) {
  if (!root || !subject || !callback) return;
  Tokens tokens;
  tokensOf(subject, tokens);
  if (tokens.empty()) return;
  Walk w{&tokens, callback, nullptr, closure};
  subListMatchLevel(w, root, 1);
}

void *_ryx_subListFind(_ryx_subNode *root, const unsigned char *subject,
                       _ryx_assocFindCallback callback, void *closure) {
  if (!root || !callback) return nullptr;
  Tokens tokens;
  Walk w{&tokens, nullptr, callback, closure};
  // A null subject means every item in the tree, whereas a subject without tokens finds nothing.
  if (!subject) return walkAll(w, root);
  tokensOf(subject, tokens);
  if (tokens.empty()) return nullptr;
  return subListFindLevel(w, root, 1);
}

void *_ryx_subListFindWC(_ryx_subNode *root, const unsigned char *subject,
                         _ryx_assocFindCallback callback, void *closure) {
  if (!root || !callback) return nullptr;
  Tokens tokens;
  Walk w{&tokens, nullptr, callback, closure};
  if (!subject) return walkAll(w, root);
  tokensOf(subject, tokens);
  if (tokens.empty()) return nullptr;
  return subListFindWCLevel(w, root, 1);
}

// Rebuilds the wire form from the keys on the item's path, wildcards included. Returns its length,
// or -1 when the item is not registered or the buffer is too small.
int _ryx_subListSubject(const _ryx_itemRef *itemRef, unsigned char *subject, int capacity) {
  if (!itemRef || !itemRef->key || !subject) return -1;
  int length = _ryx_subjCreate(subject, capacity);
  if (length < 0) return -1;
  for (const char *key : pathOf(itemRef)) {
    length = _ryx_subjAddToken(subject, capacity, key);
    if (length < 0) return -1;
  }
  return length;
}

int _ryx_subListSubjectString(const _ryx_itemRef *itemRef, char *text, int capacity,
                              char separator) {
  if (!itemRef || !itemRef->key || !text || capacity < 1) return -1;
  int pos = 0;
  text[0] = '\0';
  std::vector<const char *> keys = pathOf(itemRef);
  for (size_t i = 0; i < keys.size(); ++i) {
    int len = static_cast<int>(std::strlen(keys[i]));
    // Asks for the token, a separator and the NUL together. After a -1 the text still ends in a
    // NUL and holds the tokens that fitted.
    if (capacity - pos < len + 2) return -1;
    if (i) text[pos++] = separator;
    std::memcpy(text + pos, keys[i], static_cast<size_t>(len));
    pos += len;
    text[pos] = '\0';
  }
  return pos;
}

// Translates a private inbox subject into the subject of the listen that owns the inbox. The
// result is what that listen was registered on, so it may contain wildcards.
ryx_Error ryx_InboxToRealSubject(ryx_Session session, const unsigned char *inboxSubject,
                                 unsigned char *realSubject, int capacity) {
  if (!session) return RYX_INVALID_SESSION;
  if (!inboxSubject || !realSubject) return RYX_INVALID_ARG;
  // The length comes from the subject itself, so this checks only that the records agree with the
  // header; the caller's buffer must really hold that many bytes.
  if (!_ryx_subjValid(inboxSubject, static_cast<size_t>(_ryx_subjLength(inboxSubject))))
    return RYX_INVALID_SUBJECT;
  const char *first = _ryx_subjFindToken(inboxSubject, 1);
  if (!first || std::strcmp(first, "_INBOX") != 0) return RYX_INVALID_SUBJECT;
  void *inbox = _ryx_subListFind(session->subList, inboxSubject, find_my_inbox, nullptr);
  if (!inbox) return RYX_INVALID_SUBJECT;
  // No link leads from an inbox back to its owner, so the whole tree is searched for the listen
  // whose privateInbox is this record.
  ryx_ListenId owner =
      static_cast<ryx_ListenId>(_ryx_subListFind(session->subList, nullptr, find_my_parent, inbox));
  if (!owner) return RYX_INVALID_SUBJECT;
  if (_ryx_subListSubject(&owner->itemRef, realSubject, capacity) < 0) return RYX_INVALID_SUBJECT;
  return RYX_OK;
}

}  // extern "C"
