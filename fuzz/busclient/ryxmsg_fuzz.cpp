// Arbitrary bytes as the fields of a ryxmsg buffer (walked, looked up,
// converted to every type and printed) and as a subject wire form (checked,
// converted to text and matched against a small subscription tree).
#include "busclient/ryx_int.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Opened on the first call and kept for the life of the process, so printing runs in full without
// producing output.
FILE *sink() {
  static FILE *f = std::fopen("/dev/null", "w");
  return f;
}

// Callback of ryxmsg_Apply, run on each field it visits; for a nested message it hands itself to a
// further ryxmsg_Apply, so inner fields get the same conversions.
int convertAll(ryx_Session session, const char *, ryxmsg_Type type, uint32_t size,
               const void *data, void *) {
  static const ryxmsg_Type kTypes[] = {RYXMSG_TYPE_DATETIME, RYXMSG_TYPE_STRING,
                                       RYXMSG_TYPE_BOOLEAN,  RYXMSG_TYPE_IPDATA,
                                       RYXMSG_TYPE_INT,      RYXMSG_TYPE_UINT,
                                       RYXMSG_TYPE_REAL,     RYXMSG_TYPE_OPAQUE};
  // No size exceeds the 64 bytes of out, so every conversion has room for the size it is told.
  static const uint32_t kSizes[] = {1, 2, 4, 8, 12, 17, 64};
  unsigned char out[64];
  if (data) {
    for (ryxmsg_Type t : kTypes)
      for (uint32_t s : kSizes) ryxmsg_Conv(session, t, s, out, type, size, data);
  }
  if (type == RYXMSG_TYPE_MSG && data) {
    int result = 0;
    ryxmsg_Apply(session, data, nullptr, convertAll, nullptr, &result);
  }
  if (type == RYXMSG_TYPE_ENCRYPTED && data) {
    uint32_t length;
    ryxmsg_CryptLength(session, data, &length);
  }
  return 0;
}

// Puts an 8-byte header before the input, so that the arbitrary bytes are read as fields instead
// of being refused for a bad length or magic. The length word counts the header too: 100 input
// bytes give 108.
void fuzzMessage(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return;
  std::vector<unsigned char> buf(size + 8);
  ryx_set_u32(buf.data(), static_cast<uint32_t>(size + 8));
  ryx_set_u32(buf.data() + 4, RYXMSG_MAGIC);
  if (size) std::memcpy(buf.data() + 8, data, size);

  int result = 0;
  ryxmsg_Apply(nullptr, buf.data(), nullptr, convertAll, nullptr, &result);
  ryxmsg_Print(nullptr, buf.data(), sink());
  ryxmsg_Apply(nullptr, buf.data(), nullptr, ryxmsg_PrintCallback, sink(), &result);

  _ryxmsg_convArea area;
  area.size = sizeof area.u.bytes;
  ryxmsg_Type t;
  uint32_t s;
  const void *d;
  for (const char *name : {"a", "a.b", "a.b.c", "data", "ADV_CLASS"}) {
    _ryxmsgl_Get(area.u.bytes, sizeof area.u.bytes, buf.data(), name, &t, &s, &d);
    int32_t v;
    ryxmsg_GetConv(nullptr, buf.data(), name, RYXMSG_TYPE_INT, 4, &v);
  }
  const char *cls, *src, *name, *desc;
  ryxadv_Get(nullptr, buf.data(), &cls, &src, &name, &desc);

  // Appending after whatever was read must keep within the capacity.
  std::vector<unsigned char> room(buf);
  // The capacity passed is 32 bytes more than the message's length word: a 108-byte message gets
  // 140. The append works on a copy, leaving buf as it was.
  room.resize(buf.size() + 32);
  int32_t v = 1;
  ryxmsg_Append(nullptr, room.data(), static_cast<uint32_t>(room.size()), "a.z", RYXMSG_TYPE_INT, 4, &v);
}

void fuzzSubject(const uint8_t *data, size_t size) {
  if (size < 2 || size > 70000) return;
  std::vector<unsigned char> subject(data, data + size);
  // The first two bytes are the subject's length, high byte first: 1 and 4 mean 260, which must
  // not exceed the bytes given.
  if ((static_cast<size_t>(subject[0]) << 8 | subject[1]) > size) return;  // caller's contract
  std::vector<char> text(1000);
  // Runs before the validity check, so the text conversion also meets malformed subjects; the
  // calls after the check get only valid ones.
  _ryx_subjToString(text.data(), static_cast<int>(text.size()), subject.data());
  if (!_ryx_subjValid(subject.data(), size)) return;
  // Goes one past the last token, so a subject of three tokens is also asked for a fourth.
  for (int i = 1; i <= _ryx_subjNumTokens(subject.data()) + 1; ++i)
    _ryx_subjFindToken(subject.data(), i);

  // Built once, at the first valid subject, and only searched afterwards, so inputs do not affect
  // each other through it. value is static because the tree keeps its address.
  static _ryx_subNode *tree = [] {
    _ryx_subNode *root = _ryx_subListCreate();
    static int value;
    for (const char *s : {"a.b", "a.*", ">", "a.>", "*.b.c", "_INBOX.x.1"}) {
      unsigned char w[64];
      _ryx_subjFromString(w, sizeof w, s);
      _ryx_itemRef ref;
      _ryx_subListInsert(root, &ref, w, &value);
    }
    return root;
  }();
  auto count = [](void *c, const char *, void *) { ++*static_cast<int *>(c); };
  auto none = [](void *, const char *, void *) -> void * { return nullptr; };
  int n = 0;
  // Subjects with wildcards and plain ones take different searches; _ryx_subListFind below takes
  // both.
  if (_ryx_subjHasWildCards(subject.data()))
    _ryx_subListFindWC(tree, subject.data(), none, nullptr);
  else
    _ryx_subListMatch(tree, subject.data(), count, &n);
  _ryx_subListFind(tree, subject.data(), none, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Both halves get the same bytes; each works on its own copy.
  fuzzMessage(data, size);
  fuzzSubject(data, size);
  return 0;
}
