#include "msg/IntMoxMsg.h"

#include "mox/MoxBytes.h"

namespace {

using mox_be::LoadU32;

// Ends the walk: nothing more is read from this list.
inline bool stop(IntMoxMsg& m) {
  m.failed = true;
  m.cur = m.end;
  return false;
}

// Reads a name length byte and the name at m.cur; the name must end with its
// NUL inside the list, so it can be handed out as a C string.
inline bool readName(IntMoxMsg& m, IntMoxField& f) {
  f.nameLength = *m.cur++;
  f.name = nullptr;
  if (f.nameLength == 0) return true;
  if (m.Left() < f.nameLength || m.cur[f.nameLength - 1] != 0) return false;
  f.name = m.cur;
  m.cur += f.nameLength;
  return true;
}

// Reads a descriptor and its 1- or 4-byte size at m.cur.
inline bool readHead(IntMoxMsg& m, IntMoxField& f) {
  if (m.Left() < 2) return false;
  f.descriptor = *m.cur++;
  f.type = f.descriptor & 0x1F;
  if (f.descriptor & 0x80) {
    if (m.Left() < 4) return false;
    f.size = LoadU32(m.cur);
    m.cur += 4;
  } else {
    f.size = *m.cur++;
  }
  return true;
}

inline bool readId(IntMoxMsg& m, IntMoxField& f) {
  if (m.Left() < 4) return false;
  for (int i = 0; i < 4; ++i) f.id[i] = m.cur[i];
  m.cur += 4;
  return true;
}

}  // namespace

bool IntMoxMsg::Init(unsigned char* packet, size_t received) {
  *this = IntMoxMsg();
  if (packet == nullptr || received < 9) return false;
  length = LoadU32(packet + 5);
  start = cur = packet + 9;
  size_t have = received - 9;
  end = start + (length < have ? length : have);
  return true;
}

size_t IntMoxMsg::Left() const {
  if (cur == nullptr || end == nullptr || cur > end || (start != nullptr && cur < start)) return 0;
  return size_t(end - cur);
}

bool IntMoxField::getNextField(IntMoxMsg& m) {
  size_t left = m.Left();
  if (left < 3) {
    if (left != 0 || m.cur != m.end) return stop(m);
    return false;  // clean end of the list
  }
  if (!readName(m, *this) || !readHead(m, *this)) return stop(m);
  if (m.Left() < size) return stop(m);
  data = m.cur;
  m.cur += size;
  if (descriptor & 0x40) return true;  // the hint comes next
  if ((descriptor & 0x20) && !readId(m, *this)) return stop(m);
  return true;
}

bool IntMoxField::getHint(IntMoxMsg& m) {
  uint8_t fieldType = type;
  if (!readHead(m, *this)) return stop(m);
  if (fieldType == 8 || fieldType == 9) {
    // ARRAY and PARTIAL hints are a type and a size only.
    data = nullptr;
  } else {
    if (m.Left() < size) return stop(m);
    data = m.cur;
    m.cur += size;
  }
  if ((descriptor & 0x20) && !readId(m, *this)) return stop(m);
  return true;
}

bool IntMoxField::getNextSimpleUScalar(IntMoxMsg& m) {
  if (m.Left() < 3) {
    if (m.Left() != 0 || m.cur != m.end) return stop(m);
    return false;  // nothing left to read
  }
  if (!readName(m, *this) || !readHead(m, *this)) return stop(m);
  if (m.Left() < size) return stop(m);
  data = m.cur;
  return type == 6;
}
