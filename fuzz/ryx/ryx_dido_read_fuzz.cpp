// Reads arbitrary bytes as the fields of a ryxmsg, as a native list or KForm
// fields carried in a ryxmsg's first field, and as the fields of DIdo records
// of both versions: walks, lookups, conversions and nested messages.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "msg/MoxMsg.h"

namespace {

using Bytes = std::vector<unsigned char>;

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

void Walk(MoxMsg* msg, int depth) {
  if (depth > 6) return;
  MoxField f;
  int count = 0;
  for (MoxErr r = f.First(msg); r.code == 0 && count < 5000; r = f.Next(), ++count) {
    char text[64];
    f.Convert(text, sizeof text);
    double d;
    f.Convert(d);
    if (f.Name()) msg->Find(f.Name());
    if (f.Type() == MOXMSG_MESSAGE && f.Message()) Walk(f.Message(), depth + 1);
  }
  int raw = 0;
  for (unsigned char* p = msg->First(); p && raw < 5000; p = msg->Next(p)) ++raw;
  msg->Apply(nullptr, [](MoxMsg*, MoxField*, void*) -> int32_t { return 0; }, nullptr);
  MoxField g;
  msg->Get("a.b", g);
  msg->Get("bid", g);
}

// Unpacks an exact heap copy, so that a read past the bytes is caught.
void Read(const Bytes& b) {
  std::vector<unsigned char> copy(b);
  MoxMsg msg;
  if (msg.UnPack(copy.data(), static_cast<uint32_t>(copy.size())).code == 0) Walk(&msg, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // ryxmsg fields.
  Bytes ryx(8);
  Put32(ryx, 4, 0x9955EEAA);
  ryx.insert(ryx.end(), data, data + size);
  Put32(ryx, 0, static_cast<uint32_t>(ryx.size()));
  Read(ryx);
  // A native list and KForm fields carried in the first field.
  for (const char* carrier : {"_MOXMSG", "_KFORM"}) {
    Bytes c(8);
    Put32(c, 4, 0x9955EEAA);
    const size_t n = std::strlen(carrier) + 1;
    c.push_back(static_cast<unsigned char>(n));
    c.insert(c.end(), carrier, carrier + n);
    c.push_back(7);  // opaque
    c.push_back(122);
    c.resize(c.size() + 4);
    Put32(c, c.size() - 4, static_cast<uint32_t>(size + 4));
    c.insert(c.end(), data, data + size);
    Put32(c, 0, static_cast<uint32_t>(c.size()));
    Read(c);
  }
  // DIdo records of both versions.
  for (uint32_t version : {1u, 0u}) {
    Bytes d(24, 0);
    d[2] = 0x30, d[3] = 0x39;
    Put32(d, 4, version);
    d.insert(d.end(), data, data + size);
    Put32(d, 12, static_cast<uint32_t>(d.size()));
    Read(d);
  }
  return 0;
}
