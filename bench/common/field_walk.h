// The field walk that the message benchmarks time after unpacking: every
// field once, numbers converted to double, the first byte of each string,
// nested messages walked in turn. The sum keeps the work observable.
#ifndef Q3_BENCH_COMMON_FIELD_WALK_H
#define Q3_BENCH_COMMON_FIELD_WALK_H

#include "msg/MoxMsg.h"

inline double SumFields(MoxField& f, MoxMsg* msg) {
  double sum = 0;
  for (MoxErr r = f.First(msg); r.code == 0; r = f.Next()) {
    switch (f.Type()) {
      case MOXMSG_REAL:
      case MOXMSG_INT:
      case MOXMSG_UINT: {
        double d;
        f.Convert(d);
        sum += d;
        break;
      }
      case MOXMSG_STRING:
        sum += static_cast<const char*>(f.Value())[0];
        break;
      case MOXMSG_MESSAGE: {
        MoxField g;
        sum += SumFields(g, f.Message());
        break;
      }
      default:
        break;
    }
  }
  return sum;
}

#endif
