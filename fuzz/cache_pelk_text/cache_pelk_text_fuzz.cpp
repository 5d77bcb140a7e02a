// Arbitrary Pelkline texts applied in place through the cache's update: to
// an item laid out by a shared field-list record (and as a new item of that
// field list, which may grow the record) and to a text slot image with a
// template of its own, with delta processing off and on. Every image must
// stay within its item, every template within its block, and the walk must
// never read past the message (the bytes sit in a buffer of their exact
// size).
//
// Input: an options byte, then the message: taken as it is (bit 3), or as
// the fields of a "340" record of field list 7 (a header and a closing FS
// are added).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCachePelkTemplate.h"

#include "../cache/cache_fuzz_input.h"

namespace {

MoxPelkDict& Dict() {
  static MoxMsg_pelk table[12];
  static MoxPelkDict* dict = [] {
    table[1] = {"BID", 0, 0, 10, 0, MOXMSG_STRING, 4};
    table[2] = {"ASK", 0, 0, 10, 0, MOXMSG_STRING, 4};
    table[3] = {"TRADE", 4, 0, 8, 0, MOXMSG_STRING, 6};  // ripples into a narrower field
    table[4] = {"TRADE_1", 0, 0, 5, 0, MOXMSG_STRING, 8};
    table[5] = {"HEADLINE", 0, 0, 1200, 0, MOXMSG_STRING, 9};
    table[6] = {"VOLUME", 0, 0, 15, 258, MOXMSG_STRING, 7};
    table[7] = {"NEWS", 0, 0, 20, 0, MOXMSG_STRING, 5};
    table[8] = {"BIG", 0, 0, 30000, 0, MOXMSG_STRING, 4};
    table[9] = {"NEG1", 2, 0, 6, 0, MOXMSG_STRING, 5};  // -1
    table[10] = {"NEG2", 0, 0, 3, 0, MOXMSG_STRING, 5};  // -2
    table[11] = {"NEG3", -2, 0, 9, 0, MOXMSG_STRING, 5};  // -3
    MoxPelkDict* d = new MoxPelkDict();
    d->SetPelkDictionary(table, 11, 8);
    return d;
  }();
  return *dict;
}

// A message over bytes of their exact size; null when they are no Pelkline.
struct Text {
  explicit Text(const std::string& s) : bytes(s.begin(), s.end()) {
    msg.AttachPelkDictionary(&Dict());
    ok = !bytes.empty() && msg.UnPack(bytes.data(), uint32_t(bytes.size())).code == 0 &&
         msg.Kind() == MOXMSG_KIND_PELK;
  }
  ~Text() { msg.AttachPelkDictionary(nullptr); }
  std::vector<unsigned char> bytes;
  MoxMsg msg;
  bool ok = false;
};

void CheckItem(MoxCacheMsg& h) {
  MoxCacheData* item = h.Item();
  if (item == nullptr) return;
  const char* block = reinterpret_cast<const char*>(item);
  CacheFuzzCheck(item->used <= item->allocated);
  CacheFuzzCheck(h.Image() >= block && h.Image() + h.ImageLength() <= block + item->used);
  if (h.Rid()) CacheFuzzCheck(h.ImageLength() == h.Rid()->size);
  if (const MoxCacheItemTemplate* t = item->itemTemplate) {
    CacheFuzzCheck(t->used <= t->allocated && 16 + 4 * uint64_t(t->nextFree) <= t->allocated);
    const uint32_t* table = t->Table();
    for (uint32_t e = 79; e + 3 <= t->nextFree; e += 3) {
      const MoxCacheFid* f = h.Cache()->FidAt(table[e]);
      CacheFuzzCheck(f != nullptr && table[e + 1] >= 4);
      CacheFuzzCheck(uint64_t(table[e + 1]) + f->size <= h.ImageLength());
    }
  }
}

void Configure(MoxCache& cache, uint8_t options, bool fieldLists) {
  cache.SetMsgsHashSize(7);
  cache.SetFidsHashSize(5);
  cache.SetPelkAsString(1);
  cache.SetPelkWithFlist(fieldLists ? 1 : 0);
  cache.SetPerItemTemplates(1);
  cache.SetDeltaProcessing(options & 1);
  cache.SetKeepDeltaFids((options >> 1) & 1);
  cache.SetTemplateHashSize(79);
  cache.SetPelkDictionary(&Dict());
  cache.AllowUpdateFidAddition((options >> 2) & 1);
  cache.Activate(0, nullptr);
}

const char kInitial[] =
    "\x1C" "340\x1FXX\x1DIBM\x1F" "7\x1F" "0\x1E" "1\x1F" "10.5\x1E" "3\x1F" "1234567\x1E"
    "4\x1F\x1E" "5\x1F" "head\x1E-1\x1F" "n\x1C";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  static MoxLog* log = CacheFuzzLog(
      "BAD_MSG_DATA BAD_FIELD_DATA REPORT_TRUNCATE FIELD_NOT_IN_RECORD REPORT_EXPANSION "
      "ERROR_EXPANSION MOXMSG_APPEND");
  const uint8_t options = data[0];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string update =
      (options & 8) ? body : "\x1C" "340\x1FXX\x1DIBM\x1F" "7\x1F" "0" + body + "\x1C";

  // A shared field-list record: an update, then the text as a new item of it.
  {
    MoxCache cache(4, log);
    Configure(cache, options, true);
    Text initial(kInitial);
    MoxCacheMsg h;
    CacheFuzzCheck(initial.ok && cache.Insert("S.A", &initial.msg, &h).code == 0);
    Text u(update);
    if (u.ok) {
      MoxMsg changes;
      h.Update(&u.msg, &changes);
      CheckItem(h);
      MoxCacheMsg b;
      cache.Insert("S.B", &u.msg, &b);
      CheckItem(b);
      CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
      // The first item follows any growth of the record when bound again.
      MoxCacheMsg again;
      if (cache.Find("S.A", &again).code == 0) CheckItem(again);
    }
  }
  // A text slot image with a template of its own.
  {
    MoxCache cache(4, log);
    Configure(cache, options, false);
    Text initial(kInitial);
    MoxCacheMsg h;
    CacheFuzzCheck(initial.ok && cache.Insert("P.A", &initial.msg, &h).code == 0);
    CacheFuzzCheck(h.Item()->itemTemplate != nullptr);
    Text u(update);
    if (u.ok) {
      MoxMsg changes;
      h.Update(&u.msg, &changes);
      CheckItem(h);
      CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
      // The text as a new item: a slot image and its template from it.
      MoxCacheMsg b;
      cache.Insert("P.B", &u.msg, &b);
      CheckItem(b);
      CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
    }
  }
  return 0;
}
