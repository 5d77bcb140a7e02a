// Feeds arbitrary bytes to the fast field reader (as a received packet cut at
// exactly the bytes given) and, as a received message, to the walk through
// nested levels: Activate down and up, lookups by name and position, Apply,
// views built from the message, and edits inside an activated level, whose
// result must unpack and walk again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msg/IntMoxMsg.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsgView.h"

namespace {

void FastWalk(const uint8_t* data, size_t size) {
  // An allocation of exactly the bytes received, so any read past them shows.
  std::unique_ptr<unsigned char[]> packet(new unsigned char[size ? size : 1]);
  if (size) std::memcpy(packet.get(), data, size);
  IntMoxMsg m;
  if (!m.Init(packet.get(), size)) return;
  IntMoxField f;
  unsigned sum = 0;
  for (int i = 0; i < 100000 && f.getNextField(m); ++i) {
    if (f.name) sum += static_cast<unsigned>(std::strlen(reinterpret_cast<char*>(f.name)));
    if (f.size) sum += f.data[0] + f.data[f.size - 1];
    if ((f.descriptor & 0x40) && !f.getHint(m)) break;
  }
  IntMoxMsg s;
  s.Init(packet.get(), size);
  for (int i = 0; i < 100000 && s.cur < s.end; ++i) {
    if (f.getNextSimpleUScalar(s)) {
      if (f.size) sum += s.cur[f.size - 1];
    }
    if (s.failed) break;
    s.cur += f.size;
  }
  (void)sum;
}

int32_t Count(MoxMsg*, MoxField* f, void* closure) {
  ++*static_cast<int*>(closure);
  return f->Type() == MOXMSG_ANSIPAGE ? 1 : 0;
}

// Walks one level: names, lookups by them and by position.
std::vector<std::string> Names(MoxMsg& msg) {
  std::vector<std::string> names;
  MoxField f;
  int n = 0;
  for (MoxErr r = f.First(&msg); r.code == 0 && n < 2000; r = f.Next(), ++n)
    if (f.Name()) names.push_back(f.Name());
  for (const std::string& name : names) {
    msg.Find(name.c_str());
    uint32_t v;
    msg.Get(name.c_str(), v);
    char* text;
    msg.Get(name.c_str(), text);
    if (msg.Get(name.c_str(), text).code == 0) (void)std::strlen(text);
  }
  msg.Find(uint32_t(names.size() / 2));
  int calls = 0;
  msg.Apply(nullptr, Count, &calls);
  return names;
}

void Levels(MoxMsg& msg) {
  MoxMsgView view;
  view.ConstructView(&msg);
  std::vector<std::string> names = Names(msg);
  // Down through the last nested message of each level, then back up.
  int depth = 0;
  while (depth < 300 && msg.Activate(".").code == 0) {
    ++depth;
    Names(msg);
  }
  if (depth > 0) {
    // Edits inside the innermost level keep every enclosing size right.
    msg.Append("fz", uint32_t(7));
    msg.Update("fz", "longer text value");
    msg.Insert(0, "fz0", 1.5);
    msg.Rename("fz0", "fz-renamed");
    msg.Remove(uint32_t(0));
    char* none = nullptr;
    char v[4] = {1, 2, 3, 4};
    char* value = v;
    msg.AppendFast("ff", 3, MOXMSG_OPAQUE, 4, value, MOXMSG_NODATA, 0, none);
  }
  while (depth-- > 0 && msg.Activate("..").code == 0) {
  }
  msg.Activate(nullptr);
  // Paths made of the names seen.
  std::string path;
  for (size_t i = 0; i < names.size() && i < 4; ++i) {
    path += names[i];
    msg.Activate(path.c_str());
    msg.Activate(nullptr);
    path += '.';
  }
  uint32_t idx[3] = {0, 0, 0};
  MoxField f;
  msg.Get(idx, 3, f);
  msg.Activate(idx, 2);
  msg.Activate(nullptr);
  msg.SetView(&view, 1);
  Names(msg);
  msg.ClearView();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 18) return 0;
  FastWalk(data, size);

  std::vector<unsigned char> buf(data, data + size);
  MoxMsg msg;
  if (size == 0 || msg.UnPack(buf.data(), static_cast<uint32_t>(size)).code != 0) return 0;
  Levels(msg);
  // Whatever the edits did, the message still packs into something that
  // unpacks and walks.
  if (msg.Kind() == MOXMSG_KIND_NATIVE) {
    char* packed = msg.Packed();
    if (packed) {
      std::vector<unsigned char> again(packed, packed + msg.PackSize());
      MoxMsg back;
      if (back.UnPack(again.data(), static_cast<uint32_t>(again.size())).code == 0) Names(back);
    }
  }
  return 0;
}
