// Field views of a table and the extraction an update offers while it is
// delivered: the fields a view selects, or the fields the update changed.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "msg/cache/MoxCache.h"

using moxquor3::Result;

namespace {

const char kCreateView[] = "CREATE_VIEW";

uint32_t FieldCount(MoxMsg* msg) {
  uint32_t n = 0;
  MoxField f;
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) ++n;
  return n;
}

// A KForm or JForm record whose "MSG_TYPE" is 2 bytes holding 8.
bool RecordOfType8(MoxMsg* data) {
  const uint32_t kind = data->Kind();
  if (kind != MOXMSG_KIND_RYX_KFORM && kind != MOXMSG_KIND_KFORM && kind != MOXMSG_KIND_JFORM)
    return false;
  MoxField f;
  uint16_t v = 0;
  return data->Get("MSG_TYPE", f).code == 0 && f.Size() == 2 && f.Convert(v).code == 0 && v == 8;
}

// The update's item extracted under view into out, within capacity; size
// (0 on entry) becomes the bytes written.
MoxErr Extract(IntMoxCacheMsg* ref, MoxCacheView* view, char* out, uint32_t capacity,
               uint32_t& size, MoxMsg* data, bool changesOnly, int32_t noDeltas) {
  MoxCacheMsg item;
  if (ref->setCacheMsg(&item).code != 0) return Result(moxquor3::kCacheFailed);
  // The bounded extraction needs a work buffer of its own minimum size,
  // from malloc since a Pelkline text extraction grows it with realloc;
  // what it writes is copied to out only when it fits.
  uint32_t room = std::max<uint32_t>(16000, capacity);
  char* buf = static_cast<char*>(std::malloc(room));
  if (buf == nullptr) return Result(moxquor3::kCacheFailed);
  struct Release {
    char*& block;
    ~Release() { std::free(block); }
  } release{buf};
  char* p = buf;
  MoxMsg native;
  const MoxErr got = item.MsgData(p, &native, buf, room, view, -1);
  if (got.code == moxcache::kNoFields) return Result(moxquor3::kOk);
  if (got.code == moxcache::kNoDeltas) {
    if (changesOnly && RecordOfType8(data)) return Result(moxquor3::kNotDelta);
    return Result(noDeltas);
  }
  if (got.code != moxcache::kOk) return Result(moxquor3::kCacheFailed);
  if (p != buf) {
    const uint64_t written = static_cast<uint64_t>(p - buf);
    if (written > capacity) return Result(moxquor3::kTooSmall);
    std::memcpy(out, buf, static_cast<size_t>(written));
    size = static_cast<uint32_t>(written);
    return Result(moxquor3::kOk);
  }
  const uint32_t packed = native.PackSize();
  char* bytes = native.Packed();
  if (bytes == nullptr) return Result(moxquor3::kCacheFailed);
  if (packed > capacity) return Result(moxquor3::kTooSmall);
  std::memcpy(out, bytes, packed);
  size = packed;
  return Result(moxquor3::kOk);
}

// The item an extraction reads: the pass's own reference when the pass
// found none, else the item as the cache holds it now, since a callback of
// the pass may have moved or removed the one the pass found. Null when it is
// gone.
IntMoxCacheMsg* CurrentItem(IntMoxCacheMsg* ref, MoxCache* cache, const char* subject,
                            IntMoxCacheMsg& now) {
  if (ref->item == nullptr) return ref;
  if (subject == nullptr || !cache->Find(subject, &now)) return nullptr;
  return &now;
}

}  // namespace

MoxErr MoxServiceTable::AddViewField(MoxMsg* definition, const char* name) {
  if (definition == nullptr || name == nullptr) return Done(moxquor3::kBadArg);
  if (definition->Activate(kCreateView).code != 0) {
    MoxMsg empty;
    definition->Activate(static_cast<const char*>(nullptr));
    if (definition->Append(kCreateView, &empty).code != 0 ||
        definition->Activate(kCreateView).code != 0)
      return Done(moxquor3::kBadArg);
  }
  uint32_t index = 0;
  MoxField f;
  for (MoxErr e = f.First(definition); e.code == 0; e = f.Next(), ++index) {
    const int order = std::strcmp(f.Name() ? f.Name() : "", name);
    if (order == 0) {
      definition->Activate(static_cast<const char*>(nullptr));
      return Done(moxquor3::kOk);
    }
    if (order > 0) break;
  }
  const MoxErr added = definition->Insert(index, name, "");
  definition->Activate(static_cast<const char*>(nullptr));
  return Done(added.code == 0 ? moxquor3::kOk : moxquor3::kBadArg);
}

MoxErr MoxServiceTable::CreateView(MoxMsg* definition, MoxQuor3View** out) {
  if (impl == nullptr || definition == nullptr || out == nullptr) return Done(moxquor3::kBadArg);
  std::vector<_MoxQuor3View*>& views = impl->views;
  _MoxQuor3View* view = new _MoxQuor3View();
  auto empty = std::find(views.begin(), views.end(), nullptr);
  if (empty != views.end()) {
    view->index = static_cast<int>(empty - views.begin());
    *empty = view;
  } else {
    view->index = static_cast<int>(views.size());
    views.push_back(view);
  }
  view->definition.Copy(definition);
  if (view->definition.Activate(kCreateView).code == 0 && impl->cache &&
      view->cacheView.FromMoxMsg(impl->cache, &view->definition).code == 0 &&
      view->cacheView.count > 0)
    view->cacheViewBuilt = true;
  view->fieldCount = FieldCount(&view->definition);
  *out = view;
  return Done(moxquor3::kOk);
}

MoxErr MoxServiceTable::DestroyView(MoxQuor3View* view) {
  if (view == nullptr || impl == nullptr) return Done(moxquor3::kBadArg);
  // Found in the list, never read through: the view may be gone already.
  std::vector<_MoxQuor3View*>& views = impl->views;
  auto it = std::find(views.begin(), views.end(), view);
  if (it == views.end()) return Done(moxquor3::kRefused);
  *it = nullptr;
  delete static_cast<_MoxQuor3View*>(view);
  return Done(moxquor3::kOk);
}

char _MoxQuor3View::MatchingView(MoxQuor3View* other) {
  _MoxQuor3View* o = dynamic_cast<_MoxQuor3View*>(other);
  if (o == nullptr || o->fieldCount != fieldCount) return 0;
  if (cacheViewBuilt && o->cacheViewBuilt) return cacheView.Matches(&o->cacheView) ? 1 : 0;
  MoxField a, b;
  MoxErr ea = a.First(&definition), eb = b.First(&o->definition);
  for (; ea.code == 0 && eb.code == 0; ea = a.Next(), eb = b.Next())
    if (std::strcmp(a.Name() ? a.Name() : "", b.Name() ? b.Name() : "") != 0) return 0;
  return ea.code == 0 || eb.code == 0 ? 0 : 1;
}

MoxErr _MoxQuor3SubUpdate::ViewData(MoxQuor3View* v, char* out, uint32_t& size,
                                    char changesOnly) {
  // size comes in as out's capacity and goes back as the bytes written,
  // 0 on every answer that writes nothing: a caller never takes its
  // buffer's old bytes for this update's.
  const uint32_t capacity = size;
  size = 0;
  if (v == nullptr || out == nullptr) return Result(moxquor3::kBadArg);
  IntMoxCacheMsg* ref = node ? static_cast<IntMoxCacheMsg*>(node->cacheRef) : nullptr;
  if (ref == nullptr) return Result(moxquor3::kOk);
  MoxMsg msg;
  if (data == nullptr || msg.UnPack(static_cast<char*>(data), dataSize).code != 0)
    return Result(moxquor3::kDecode);
  MoxCache* cache = node->GetServiceTable()->cache;
  if (cache == nullptr) return Result(moxquor3::kCacheFailed);
  IntMoxCacheMsg now;
  ref = CurrentItem(ref, cache, subject, now);
  if (ref == nullptr) return Result(moxquor3::kOk);
  _MoxQuor3View* view = static_cast<_MoxQuor3View*>(v);
  if (!view->cacheViewBuilt) {
    if (view->definition.Activate(kCreateView).code != 0 ||
        view->cacheView.FromMoxMsg(cache, &view->definition).code != 0)
      return Result(moxquor3::kNoCaching);
    if (view->cacheView.count > 0) view->cacheViewBuilt = true;
  }
  MoxCacheView part;
  if (part.FromIntersection(cache, &msg, &view->cacheView).code != 0)
    return Result(moxquor3::kCacheFailed);
  part.deltas = 0;
  part.allValues = changesOnly == 1 ? 0 : 1;
  if (part.count == 0 && !part.overflow) return Result(moxquor3::kOk);
  return Extract(ref, &part, out, capacity, size, &msg, changesOnly == 1, moxquor3::kOk);
}

MoxErr _MoxQuor3SubUpdate::DeltaProcessedData(char* out, uint32_t& size) {
  // As in ViewData: size goes back as the bytes written, or 0.
  const uint32_t capacity = size;
  size = 0;
  if (out == nullptr) return Result(moxquor3::kBadArg);
  IntMoxCacheMsg* ref = node ? static_cast<IntMoxCacheMsg*>(node->cacheRef) : nullptr;
  if (ref == nullptr) return Result(moxquor3::kOk);
  MoxMsg msg;
  if (data == nullptr || msg.UnPack(static_cast<char*>(data), dataSize).code != 0)
    return Result(moxquor3::kDecode);
  MoxCache* cache = node->GetServiceTable()->cache;
  if (cache == nullptr) return Result(moxquor3::kCacheFailed);
  IntMoxCacheMsg now;
  ref = CurrentItem(ref, cache, subject, now);
  if (ref == nullptr) return Result(moxquor3::kOk);
  MoxCacheView changed;
  changed.deltas = 1;
  changed.allValues = 1;
  return Extract(ref, &changed, out, capacity, size, &msg, true, moxquor3::kNoDeltas);
}
