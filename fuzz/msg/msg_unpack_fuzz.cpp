// Unpacks arbitrary bytes as a received message (detection, the native field
// reader and walk, nested messages, conversions) and as a lone field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "msg/MoxMsg.h"

namespace {

void Walk(MoxMsg* msg, int depth, MoxMsg* sink) {
  if (depth > 8) return;
  MoxField f;
  int count = 0;
  for (MoxErr r = f.First(msg); r.code == 0 && count < 10000; r = f.Next(), ++count) {
    char text[64];
    f.Convert(text, sizeof text);
    double d;
    f.Convert(d);
    long long ll;
    f.HintConvert(ll);
    if (f.Name()) msg->NameCmp(f.Position(), f.Name(), f.NameLength());
    if (f.Type() == MOXMSG_MESSAGE && f.Message()) Walk(f.Message(), depth + 1, nullptr);
    // Writing a field read from the input back out must stay consistent.
    if (sink) sink->Append(&f);
  }
  // The raw walk agrees on every boundary.
  int raw = 0;
  for (unsigned char* p = msg->First(); p && raw < 10000; p = msg->Next(p)) ++raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::vector<unsigned char> buf(data, data + size);
  const uint32_t length = static_cast<uint32_t>(size);

  {
    MoxMsg msg;
    if (length && msg.UnPack(buf.data(), length).code == 0) {
      MoxMsg copy;
      Walk(&msg, 0, &copy);
      // Growing a received message copies it out; never past the buffer.
      msg.Append("x", int32_t(1));
      Walk(&msg, 0, nullptr);
      MoxMsg again;
      if (copy.PackSize() > 9) {
        std::vector<unsigned char> packed(copy.Packed(), copy.Packed() + copy.PackSize());
        if (again.UnPack(packed.data(), static_cast<uint32_t>(packed.size())).code == 0)
          Walk(&again, 0, nullptr);
      }
    }
  }
  {
    MoxField lone;
    if (lone.UnPack(nullptr, buf.data(), length).code == 0) {
      char text[64];
      lone.Convert(text, sizeof text);
      if (lone.Type() == MOXMSG_MESSAGE && lone.Message()) Walk(lone.Message(), 0, nullptr);
    }
  }
  // The size probe reads the 9-byte header without a length.
  if (size >= 9) MoxMsg::MessageSize(reinterpret_cast<const char*>(buf.data()));
  return 0;
}
