// Field walking shared by the ryxmsg readers (C++ only).
#ifndef QUOR3J_BUSCLIENT_RYXMSG_INT_H
#define QUOR3J_BUSCLIENT_RYXMSG_INT_H

#include "busclient/ryx_int.h"

struct ryx_field {
  const char *name;  // null for an unnamed field; NUL-terminated otherwise
  int nameLength;
  ryxmsg_Type type;
  uint32_t size;
  const unsigned char *data;
  const unsigned char *next;
};

// Walks the fields of a message whose magic the caller has checked, within
// its length word.
class ryx_fieldWalker {
 public:
  explicit ryx_fieldWalker(const unsigned char *msg);
  // 1 and the next field; 0 at the end; -1 when a field runs past the end.
  int next(ryx_field *f);

 private:
  const unsigned char *pos_;
  const unsigned char *end_;
  bool failed_;
};

// A nested message's length word lies within its field of 'size' bytes.
bool ryx_nestedFits(const unsigned char *data, uint32_t size);

#endif
