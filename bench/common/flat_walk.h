// Walks of a flat quote shared by the benchmark programs: a MoxMsg cursor
// over every field and a msgpack-c map of the same values, each summing the
// numbers and the first character of every string; and msgpack packing into
// a byte vector.
#ifndef Q3_BENCH_COMMON_FLAT_WALK_H
#define Q3_BENCH_COMMON_FLAT_WALK_H

#include <msgpack.h>

#include <vector>

#include "msg/MoxMsg.h"

inline double WalkFlat(MoxField& f, MoxMsg* msg) {
  double sum = 0;
  for (MoxErr r = f.First(msg); r.code == 0; r = f.Next()) {
    switch (f.Type()) {
      case MOXMSG_REAL: {
        double d;
        f.Convert(d);
        sum += d;
        break;
      }
      case MOXMSG_UINT: {
        unsigned long long u;
        f.Convert(u);
        sum += static_cast<double>(u);
        break;
      }
      case MOXMSG_STRING:
        sum += static_cast<const char*>(f.Value())[0];
        break;
      default:
        break;
    }
  }
  return sum;
}

inline double WalkFlatMsgpack(const msgpack_object& map) {
  double sum = 0;
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack_object& v = map.via.map.ptr[i].val;
    if (v.type == MSGPACK_OBJECT_FLOAT64)
      sum += v.via.f64;
    else if (v.type == MSGPACK_OBJECT_POSITIVE_INTEGER)
      sum += static_cast<double>(v.via.u64);
    else if (v.type == MSGPACK_OBJECT_STR)
      sum += v.via.str.ptr[0];
  }
  return sum;
}

// The bytes pack(packer) writes.
template <typename Pack>
std::vector<char> MsgpackBytes(Pack pack) {
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  pack(pk);
  std::vector<char> out(sbuf.data, sbuf.data + sbuf.size);
  msgpack_sbuffer_destroy(&sbuf);
  return out;
}

#endif
