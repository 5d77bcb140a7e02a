// MoxCacheField: a cursor over the fields of a cached image, whether laid out
// as a fixed record or as fid-prefixed slots. MoxCacheView: a set of cache
// fields that limits an extraction to those fields, or to the changed ones.
#ifndef QUOR3J_MSG_CACHE_MOXCACHEVIEW_H
#define QUOR3J_MSG_CACHE_MOXCACHEVIEW_H

#include <cstdint>
#include <cstdio>

#include "mox/MoxErr.h"
#include "msg/cache/MoxCache.h"

class MoxCacheView;

class MoxCacheField {
 public:
  // Binds the cursor to a bound handle; nothing is positioned yet.
  explicit MoxCacheField(MoxCacheMsg* handle);
  ~MoxCacheField() = default;

  // 0 when positioned on a field; non-zero at the end or on corrupt data
  // (traced "BAD_RECORD", the cursor emptied).
  uint32_t First();
  uint32_t Next();
  // Non-zero when the view leaves the current field out. A changes-only view
  // clears the field's mark as it passes.
  uint32_t SkipField(MoxCacheView* view);
  // Sets (on) or clears the current field's change mark when the cache keeps
  // them.
  void SetChangeMark(bool on);

  uint32_t FidIndex() const { return fid_; }
  MoxCacheFid* Fid() const { return field_; }
  const char* Name() const { return name_; }
  uint32_t Changed() const { return changed_; }
  MoxCacheFlist* Flist() const { return flist_; }
  char* Value() const { return value_; }
  char* End() const { return next_; }

 private:
  uint32_t Position(char* slot);
  uint32_t Corrupt();
  void Empty();

  uint32_t fid_;
  MoxCacheFid* field_;
  const char* name_;
  uint32_t changed_;
  MoxCacheFlist* flist_;
  char* value_;
  char* next_;
  MoxCacheMsg* handle_;
  MoxCache* cache_;
};

class MoxCacheView {
 public:
  // Entries usable: one of the 250 stays free.
  static constexpr uint32_t kEntries = 250;
  static constexpr uint32_t kUsable = 249;
  // Fields a message may give an intersection.
  static constexpr uint32_t kIntersectionLimit = 5000;

  struct Entry {
    uint32_t fid;   // fid index
    uint32_t name;  // offset of the field's name in the cache's name space
  };

  MoxCacheView();
  ~MoxCacheView() = default;

  // Views of KForm field ids, of Pelkline field ids (each a signed 16-bit
  // id), of the cache fields named like msg's top-level fields; ids without
  // a cache field are left out.
  MoxErr FromQuor(MoxCache* cache, const unsigned short* ids, uint32_t count);
  MoxErr FromPelk(MoxCache* cache, const unsigned short* ids, uint32_t count);
  MoxErr FromMoxMsg(MoxCache* cache, MoxMsg* msg);
  // With other: the fields of msg that other holds. Without: this view's
  // fields and those of msg.
  MoxErr FromIntersection(MoxCache* cache, MoxMsg* msg, MoxCacheView* other);
  // 1 when both hold the same fields.
  uint32_t Matches(MoxCacheView* other);
  MoxErr Print(MoxCache* cache, FILE* file);

  // 1 when an entry has this fid index / this name offset.
  bool HasFid(uint32_t fid) const;
  bool HasName(uint32_t name) const;

  Entry entries[kEntries];
  uint16_t count;
  uint8_t overflow;   // a build ran past the last usable entry
  uint8_t deltas;     // a changes-only view: selects changed fields, clears their marks
  uint8_t allValues;  // clear: under delta processing only changed fields are extracted
  MoxErr result;

 private:
  MoxErr Done(int32_t code) {
    result = moxcache::Result(code);
    return result;
  }
  MoxErr Start(MoxCache* cache, const void* list);
  bool Add(MoxCache* cache, uint32_t fid);
};

#endif  // QUOR3J_MSG_CACHE_MOXCACHEVIEW_H
