// KYTLinSrchTbl: a table from int keys to pointers, searched linearly from
// its head. Duplicate keys are allowed; lookups find the oldest entry.
#ifndef QUOR3J_STRUCT_KYTLINSRCHTBL_H
#define QUOR3J_STRUCT_KYTLINSRCHTBL_H

class KYTLinSrchTbl {
 public:
  struct Node {
    void* value;
    int key;
    Node* next;
  };

  KYTLinSrchTbl();
  ~KYTLinSrchTbl();
  KYTLinSrchTbl(const KYTLinSrchTbl&) = delete;
  KYTLinSrchTbl& operator=(const KYTLinSrchTbl&) = delete;

  // Appends an entry at the tail.
  void add(int key, void* value);
  // The value of the first entry with the key, or null.
  void* get(int key) const;
  // The key of the first entry holding value through key, and 1; 0 when
  // there is none.
  unsigned get(void* value, int* key) const;
  // Removes the first entry with the key. When it is the cursor, the cursor
  // moves to the next entry and the advanced bit (0x80) of flags is set.
  void remove(int key);

  static constexpr unsigned char kCursorAdvanced = 0x80;

  Node* head;
  Node* tail;
  int count;
  Node* cursor;
  unsigned char flags;
};

#endif
