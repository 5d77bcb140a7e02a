// A set of field names that narrows what a MoxMsg shows: with a view
// attached, walking, finding and applying skip every top-level field whose
// name is not in the set. The names are owned copies kept sorted (strcmp
// order) after every sorting operation and searched by binary search.
#ifndef QUOR3J_MSG_MOXMSGVIEW_H
#define QUOR3J_MSG_MOXMSGVIEW_H

#include <cstdint>
#include <cstdio>

#include "mox/MoxErr.h"

class MoxMsg;

class MoxMsgView {
 public:
  enum : unsigned short {
    MaxItems = 30000,    // a view never holds more names
    DefaultSize = 250,   // first allocation and growth step by default
  };

  // An empty view without an array; the first AddItem allocates 250 slots
  // and the view grows by 250.
  MoxMsgView();
  // An empty view with capacity and growth step n (250 when n is 0 or above
  // 30000); see InitValue.
  explicit MoxMsgView(unsigned short n);
  MoxMsgView(const MoxMsgView& other);
  MoxMsgView& operator=(const MoxMsgView&) = delete;
  ~MoxMsgView();

  MoxErr InitValue(unsigned short n);
  MoxErr AllocViewData(unsigned short n);
  MoxErr ReAllocViewData();
  MoxErr AddItem(const char* name);
  MoxErr AddView(const char* name);
  MoxErr RemoveItem(const char* name);
  MoxErr RemoveView(const char* name);
  void SortItems();
  MoxErr ConstructView(MoxMsg* msg);
  bool isMatch(const char* name) const;
  void Print(FILE* stream);
  void ReUse();

  static int ItemCompare(const void* a, const void* b);

  char** items = nullptr;
  uint16_t count = 0;
  uint16_t capacity = 0;
  uint16_t step = DefaultSize;
  MoxErr last{3, 0};

 private:
  MoxErr Result(int32_t code) { return last = MoxErr(3, code); }
  void FreeNames();
  // Makes room for one more name when the array is full (or missing).
  int32_t Grow();
  // Index of name among the count names (sorted), or -1.
  int32_t Search(const char* name) const;
  // Adds a copy of name at slot `at`, moving the following slots up.
  int32_t Place(const char* name, uint16_t at);

  // Set while the names in use are known to be in ascending order, so that
  // AddView can insert in place instead of sorting the whole array again.
  bool sorted_ = true;
};

#endif
