// The GForm field map (FidMap) and dictionary (GFormDictionary).
//
// First use builds each singleton exactly once: the build runs under a build
// mutex of its own (so the dictionary's build can itself take the field map
// and publish it), and MoxMsg_GformLock only guards publishing and
// unpublishing. Readers load the published pointer without a lock.
#include "msg/MoxGFormDict.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mox/MoxCfile.h"
#include "mox/MoxLock.h"
#include "mox/MoxOutput.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxGForm_int.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"

namespace {

// Null means not built yet. GetOrBuild publishes an object whatever its status, so a non-null
// pointer may still be a failed build and status() has to be checked.
std::atomic<FidMap*> g_fidMap{nullptr};
std::atomic<GFormDictionary*> g_dictionary{nullptr};
// Lock order is g_dictionaryBuild first, then g_fidMapBuild, because the Dictionary constructors
// call FidMap::getSingleton. Field map code must therefore not ask for the dictionary while it is
// being built.
std::mutex g_fidMapBuild;
std::mutex g_dictionaryBuild;

// The copy comes from malloc and must be released with free, as FreeFields does. Null is returned
// both for null input and when the allocation fails.
char* CopyText(const char* s) {
  if (!s) return nullptr;
  const size_t n = std::strlen(s) + 1;
  char* c = static_cast<char*>(std::malloc(n));
  if (c) std::memcpy(c, s, n);
  return c;
}

template <typename T>
T* Zeroed(uint32_t n) {
  // calloc may return null for a zero count, so at least one element is requested. A null result
  // then always means out of memory, even for an empty map.
  return static_cast<T*>(std::calloc(n ? n : 1, sizeof(T)));
}

template <typename T, typename Build>
T* GetOrBuild(std::atomic<T*>& slot, std::mutex& build, Build make) {
  T* p = slot.load(std::memory_order_acquire);
  if (p) return p;
  std::lock_guard<std::mutex> hold(build);
  // Another thread may have finished the build while this one waited for the mutex, so the slot is
  // read again before anything is made.
  p = slot.load(std::memory_order_acquire);
  if (p) return p;
  T* made = make();
  MoxMsg_GformLock();
  // The release store pairs with the acquire loads, so a reader that sees the pointer also sees
  // the fully constructed object.
  slot.store(made, std::memory_order_release);
  MoxMsg_GformUnlock();
  return made;
}

template <typename T>
void Destroy(std::atomic<T*>& slot) {
  MoxMsg_GformLock();
  // The slot is emptied first and the object deleted after the lock is dropped, because T's
  // destructor calls Unpublish, which takes the same lock. Its compare then finds null and changes
  // nothing. Pointers handed out earlier are invalid from here on.
  T* p = slot.exchange(nullptr, std::memory_order_acq_rel);
  MoxMsg_GformUnlock();
  delete p;
}

// Unpublishes `self` when it is the published object.
template <typename T>
void Unpublish(std::atomic<T*>& slot, T* self) {
  MoxMsg_GformLock();
  T* expected = self;
  // An object constructed directly, not through GetOrBuild, is not in the slot. The compare keeps
  // its destruction from clearing the singleton that is.
  slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  MoxMsg_GformUnlock();
}

// Copies the 2-byte elements of an ARRAY field into out (n entries); an
// array that is missing, shorter, or not of 2-byte elements fills only what
// it holds.
template <typename T>
void CopyArray(MoxMsg& m, const char* name, T* out, uint32_t n) {
  MoxField f;
  if (!out || m.Get(name, f).code != 0 || f.Type() != MOXMSG_ARRAY || f.HintSize() != 2 ||
      !f.Value())
    return;
  // Size() is in bytes. A 10-byte field copied with n = 8 gives have = 5, so out[0] to out[4] are
  // written and the rest keep the values the caller put there.
  const uint32_t have = f.Size() / 2;
  const unsigned char* v = static_cast<const unsigned char*>(f.Value());
  for (uint32_t i = 0; i < n && i < have; ++i) {
    uint16_t e;
    // memcpy avoids assuming that the message data is aligned for 16-bit reads.
    std::memcpy(&e, v + 2 * i, 2);
    out[i] = static_cast<T>(e);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Sources: the global dictionaries seen by the writing side.

namespace {

// The process-wide KForm data dictionary, entries by field id.
bool GlobalKFormEntry(const void* context, uint32_t index, gform_internal::SourceEntry& out) {
  const MoxMsg_dict& e = static_cast<const MoxMsg_dict*>(context)[index];
  // An entry without a name is a gap in the table; dataParsing records -1 for it.
  if (!e.name) return false;
  out.name = e.name;
  out.kformType = static_cast<int16_t>(e.type);
  out.size = e.size;
  return true;
}

// The process-wide Pelkline dictionary, entries by table position.
bool GlobalPelkEntry(const void* context, uint32_t index, gform_internal::SourceEntry& out) {
  const MoxMsg_pelk& e = static_cast<const MoxMsg_pelk*>(context)[index];
  if (!e.acronym) return false;
  out.name = e.acronym;
  out.pelkType = static_cast<MoxMsg_type>(e.type);
  out.encode = e.format;
  out.size = e.size;
  // Zero stands for "no expanded size known", and PelkGFormType then keeps the entry's plain size.
  out.expandedSize = 0;
  if (e.format == MOXMSG_PELK_ENUMERATED) {
    MoxMsg_mextra* extra = nullptr;
    uint16_t numFids = 0, posFids = 0;
    MoxMsg::GetPelkExtra(extra, numFids, posFids);
    if (extra && index <= numFids && extra[index].longName)
      out.expandedSize = extra[index].expandedSize;
  }
  return true;
}

// The context is not needed because the lookup goes by field id through MoxMsg. An unknown id
// gives null.
const char* GlobalPelkEnumText(const void*, int32_t fid, int32_t index) {
  MoxMsg_pelk* e = MoxMsg::Fid2Pelk(fid);
  return e ? MoxMsg::EnumIndex2Value(e, index) : nullptr;
}

std::atomic<gform_internal::SourceFn> g_kformSource{gform_internal::GlobalKFormSource};
std::atomic<gform_internal::SourceFn> g_pelkSource{gform_internal::GlobalPelkSource};

}  // namespace

bool gform_internal::GlobalKFormSource(Source& out) {
  MoxMsg_dict* table = nullptr;
  uint16_t count = 0;
  MoxMsg::GetDataDictionary(table, count);
  if (!table) return false;
  out.count = count;
  // With mpos equal to count there is no room for negative ids: for count 100, GetCompactFid turns
  // -1 into index 101, which is past the table and refused.
  out.mpos = count;
  out.context = table;
  out.entry = GlobalKFormEntry;
  out.enumText = nullptr;
  return true;
}

bool gform_internal::GlobalPelkSource(Source& out) {
  MoxMsg_pelk* table = nullptr;
  uint16_t numFids = 0, posFids = 0;
  MoxMsg::GetPelkDictionary(table, numFids, posFids);
  if (!table) return false;
  out.count = numFids;
  // Entries 0 to mpos belong to non-negative ids and those above it to negative ones, so with mpos
  // 1000 the id -3 sits at position 1003.
  out.mpos = posFids;
  out.context = table;
  out.entry = GlobalPelkEntry;
  out.enumText = GlobalPelkEnumText;
  return true;
}

// The previous source is returned so that a caller can put it back later. The change takes effect
// at the next dataParsing, not in a dictionary already built.
gform_internal::SourceFn gform_internal::SetKFormSource(SourceFn kform) {
  return g_kformSource.exchange(kform);
}
gform_internal::SourceFn gform_internal::SetPelkSource(SourceFn pelk) {
  return g_pelkSource.exchange(pelk);
}
bool gform_internal::KFormSource(Source& out) {
  SourceFn f = g_kformSource.load();
  // A null source, one that reports failure and one without an entry function all count as
  // unavailable, which makes dataParsing try the Pelkline source next.
  return f && f(out) && out.entry;
}
bool gform_internal::PelkSource(Source& out) {
  SourceFn f = g_pelkSource.load();
  return f && f(out) && out.entry;
}

// Returns false for a type or string format with no GForm counterpart, and the caller then skips
// setValues. By that time size has been written but type has not.
bool gform_internal::PelkGFormType(const SourceEntry& e, bool expand, uint16_t& type,
                                   uint16_t& size) {
  size = static_cast<uint16_t>(e.size);
  switch (e.pelkType) {
    case MOXMSG_STRING:
      if (e.encode == kPelkTime || e.encode == kPelkTimeSeconds) {
        type = 17;
      } else if (e.encode == kPelkDate) {
        type = 16;
      } else if (e.encode == 0) {
        type = 2;
      } else if (e.encode == kPelkEnumerated) {
        type = 2;
        // With size 1 and expandedSize 20, the field gets size 20 when expand is set and 1
        // otherwise. Only the size changes; the type is the same either way.
        if (expand && e.expandedSize) size = static_cast<uint16_t>(e.expandedSize);
      } else {
        return false;
      }
      return true;
    case MOXMSG_OPAQUE: type = 11; return true;
    case MOXMSG_BOOLEAN: type = 3; return true;
    case MOXMSG_INT: type = e.size == 8 ? 14 : 1; return true;
    case MOXMSG_UINT: type = 20; return true;
    case MOXMSG_REAL: type = 15; return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// FidMap

FidMap::FidMap(const char* fileName) {
  MoxCfile file;
  if (!fileName || !file.ReadUseEnvPath(fileName, nullptr, MOXCFILE_SEARCH_ALL, nullptr)) {
    MoxOutput.Out("Error reading in config file %s \n", fileName ? fileName : "(null)");
    status_ = -1;
    return;
  }
  // Blocks are handled in file order and the first failure ends the loop. FIELDS has to come
  // before TICKS, since tick names are resolved against the names already loaded.
  for (MoxCfileToken* t = file.firstChild; t && status_ == 0; t = t->next) {
    if (!t->name) continue;
    if (std::strcmp(t->name, "FIELDS") == 0)
      processFields(t);
    else if (std::strcmp(t->name, "TICKS") == 0)
      processTicks(t);
    else if (std::strcmp(t->name, "TICK_VALUES") == 0)
      processTickValues(t);
  }
}

FidMap::FidMap(MoxMsg& m) {
  uint32_t count = 0, ticks = 0;
  uint16_t mpos = 0;
  uint8_t flag = 0;
  m.Get("FID_COUNT", count);
  m.Get("FID_MPOS", mpos);
  m.Get("FID_FLAG", flag);
  m.Get("TICK_COUNT", ticks);
  // Counts a record cannot address, or more ticks than fields, are refused.
  if (count > GFORM_MAX_FIELDS || ticks > count) {
    status_ = -1;
    return;
  }
  // The counts must be in place before the Init calls, which size their arrays from count_ and
  // tickCount_.
  count_ = count;
  mpos_ = mpos;
  flag_ = flag;
  tickCount_ = ticks;
  InitMemory();
  if (status_ != 0) return;
  InitTickMemory();
  if (status_ != 0) return;
  CopyArray(m, "FID_TYPES", type_, count_);
  CopyArray(m, "FID_SFIDS", dfid_, count_);
  CopyArray(m, "FID_SIZES", size_, count_);
  CopyArray(m, "FID_HINTS", hint_, count_);
  CopyArray(m, "TICK_CFID", ticks_, tickCount_);
  // Starts at zero so that a message without TICK_TYPES gives zero tick values. The order, up then
  // down, matches packFidMap.
  uint16_t tv[2] = {0, 0};
  CopyArray(m, "TICK_TYPES", tv, 2);
  up_ = tv[0];
  down_ = tv[1];
  char key[32];
  for (uint32_t i = 0; i < count_; ++i) {
    // Each name travels as its own field, FID_NAMES0, FID_NAMES1 and so on, numbered by compact
    // id. The longest key needs 20 bytes including the terminator.
    std::snprintf(key, sizeof key, "FID_NAMES%u", i);
    char* text = nullptr;
    if (m.Get(key, text).code == 0 && text) names_[i] = CopyText(text);
  }
  status_ = 0;
}

FidMap::~FidMap() {
  // Done before any memory is released, so that current() stops returning this object first.
  Unpublish(g_fidMap, this);
  FreeFields();
  std::free(ticks_);
  delete packed_;
}

// Reads names_ up to count_, so count_ must not exceed the length of that array. Clearing the
// pointers makes a second call harmless.
void FidMap::FreeFields() {
  if (names_)
    for (uint32_t i = 0; i < count_; ++i) std::free(names_[i]);
  std::free(type_);
  std::free(dfid_);
  std::free(hint_);
  std::free(size_);
  std::free(names_);
  type_ = nullptr;
  dfid_ = nullptr;
  hint_ = nullptr;
  size_ = nullptr;
  names_ = nullptr;
}

FidMap* FidMap::getSingleton(const char* fileName) {
  return GetOrBuild(g_fidMap, g_fidMapBuild, [fileName] { return new FidMap(fileName); });
}
FidMap* FidMap::getSingleton(MoxMsg& m) {
  return GetOrBuild(g_fidMap, g_fidMapBuild, [&m] { return new FidMap(m); });
}
FidMap* FidMap::current() { return g_fidMap.load(std::memory_order_acquire); }
void FidMap::destroySingleton() { Destroy(g_fidMap); }

void FidMap::InitMemory() {
  const uint32_t n = count_;
  // A second FIELDS block replaces the first.
  count_ = 0;
  FreeFields();
  count_ = n;
  const char* failed = nullptr;
  if (!(type_ = Zeroed<int16_t>(n)))
    failed = "Could not allocate memory for the type map\n";
  else if (!(dfid_ = Zeroed<uint16_t>(n)))
    failed = "Could not allocate memory for the fid map\n";
  else if (!(hint_ = Zeroed<int16_t>(n)))
    failed = "Could not allocate memory for the hint map\n";
  else if (!(size_ = Zeroed<uint16_t>(n)))
    failed = "Could not allocate memory for the size map\n";
  else if (!(names_ = Zeroed<char*>(n)))
    failed = "Could not allocate memory for the size map\n";
  // The arrays exist all together or not at all: one failed allocation releases the others and
  // sets count_ to 0, so range checks against count() reject every id.
  if (failed) {
    MoxOutput.Out("%s", failed);
    count_ = 0;
    FreeFields();
    status_ = -1;
  }
}

void FidMap::InitTickMemory() {
  std::free(ticks_);
  ticks_ = Zeroed<uint16_t>(tickCount_);
  if (!ticks_) {
    tickCount_ = 0;
    status_ = -1;
  }
}

void FidMap::processFields(MoxCfileToken* token) {
  // A negative child count is treated as an empty block.
  const uint32_t n = token->numChildren > 0 ? static_cast<uint32_t>(token->numChildren) : 0;
  if (n > GFORM_MAX_FIELDS) {
    MoxOutput.Out("Error reading in config file %s \n", token->fileName ? token->fileName : "");
    status_ = -1;
    return;
  }
  count_ = n;
  InitMemory();
  if (status_ != 0) return;
  // The position among the children that have a value becomes the compact id. A child without one
  // takes no slot, so four children with the second empty fill ids 0 to 2 and leave names_[3]
  // null.
  uint32_t i = 0;
  for (MoxCfileToken* c = token->firstChild; c && i < count_; c = c->next)
    if (c->value) names_[i++] = CopyText(c->value);
}

void FidMap::processTicks(MoxCfileToken* token) {
  // The first pass counts the names that exist in the field map so the array can be sized; the
  // second fills it under the same test. Unknown tick names are dropped silently.
  uint32_t n = 0;
  for (MoxCfileToken* c = token->firstChild; c; c = c->next)
    if (c->value && isValid(c->value)) ++n;
  tickCount_ = n;
  InitTickMemory();
  if (status_ != 0) return;
  uint32_t i = 0;
  for (MoxCfileToken* c = token->firstChild; c && i < n; c = c->next)
    if (c->value && isValid(c->value)) ticks_[i++] = static_cast<uint16_t>(getCompactFid(c->value));
}

void FidMap::processTickValues(MoxCfileToken* token) {
  for (MoxCfileToken* c = token->firstChild; c; c = c->next) {
    if (!c->name || !c->value) continue;
    int v = 0;
    if (std::strcmp(c->name, "UP") == 0) {
      // A value that does not parse leaves the previous one in place.
      if (c->GetValueInt(&v)) up_ = static_cast<uint16_t>(v);
    } else if (std::strcmp(c->name, "DOWN") == 0) {
      if (c->GetValueInt(&v)) down_ = static_cast<uint16_t>(v);
    }
  }
}

void FidMap::setValues(uint16_t compact, uint16_t type, uint16_t size, uint16_t dictionaryFid,
                       uint16_t hint) {
  // Checking type_ covers the other arrays too, since InitMemory allocates all of them or none.
  if (compact >= count_ || !type_) return;
  type_[compact] = static_cast<int16_t>(type);
  size_[compact] = size;
  dfid_[compact] = dictionaryFid;
  hint_[compact] = static_cast<int16_t>(hint);
}

int16_t FidMap::getCompactFid(uint16_t dictionaryFid) const {
  for (uint32_t i = 0; dfid_ && i < count_; ++i)
    if (dfid_[i] == dictionaryFid) return static_cast<int16_t>(i);
  return -1;
}

// If a name is listed twice, the lower compact id wins. Ids stay below GFORM_MAX_FIELDS, so they
// fit in int16_t and leave -1 free for "not found".
int16_t FidMap::getCompactFid(const char* name) const {
  if (!name || !names_) return -1;
  for (uint32_t i = 0; i < count_; ++i)
    if (names_[i] && std::strcmp(names_[i], name) == 0) return static_cast<int16_t>(i);
  return -1;
}

char FidMap::isTickField(const char* name) const {
  const int16_t c = getCompactFid(name);
  // The sign test comes first because -1 cast to uint16_t would be looked up as 65535.
  return c >= 0 && isTickField(static_cast<uint16_t>(c));
}

void FidMap::packFidMap() {
  // A message obtained earlier from reducedDictionary() is deleted here, so callers must fetch it
  // again after a repack.
  delete packed_;
  packed_ = new MoxMsg();
  MoxMsg& m = *packed_;
  // Field names and element widths must stay in step with the FidMap(MoxMsg&) constructor, which
  // reads them back; CopyArray ignores arrays whose elements are not 2 bytes.
  m.Append("FID_FLAG", static_cast<unsigned char>(flag_));
  m.Append("FID_COUNT", static_cast<uint32_t>(count_));
  m.Append("FID_MPOS", static_cast<unsigned short>(mpos_));
  m.Append("FID_TYPES", type_, count_, MOXMSG_INT, 2);
  m.Append("FID_SFIDS", dfid_, count_, MOXMSG_UINT, 2);
  m.Append("FID_SIZES", size_, count_, MOXMSG_INT, 2);
  m.Append("FID_HINTS", hint_, count_, MOXMSG_INT, 2);
  m.Append("TICK_COUNT", static_cast<uint32_t>(tickCount_));
  if (tickCount_ > 0) m.Append("TICK_CFID", ticks_, tickCount_, MOXMSG_INT, 2);
  const uint16_t tv[2] = {up_, down_};
  m.Append("TICK_TYPES", tv, 2, MOXMSG_INT, 2);
  char key[32];
  for (uint32_t i = 0; i < count_; ++i) {
    std::snprintf(key, sizeof key, "FID_NAMES%u", i);
    // A missing name is sent as empty text, which keeps the numbering complete.
    m.Append(key, names_[i] ? names_[i] : "");
  }
}

void FidMap::printFidMap() const {
  MoxOutput.Out("fid map size %ld\n", static_cast<long>(count_));
  for (uint32_t i = 0; i < count_; ++i)
    MoxOutput.Out("rfid=%d type=%d dfid=%d\n", static_cast<int>(i), type_[i], dfid_[i]);
}

// ---------------------------------------------------------------------------
// Dictionary

char Dictionary::s_use_enum_expand = 0;

Dictionary::Dictionary() {
  // If a field map is already published it is used as it is and the file is not read. map_ is
  // borrowed: the destructor frees only fidTable_.
  map_ = FidMap::getSingleton("krand_fields.cf");
  if (!map_) {
    status_ = -1;
    return;
  }
  status_ = map_->status();
  if (status_ != 0) return;
  dataParsing();
}

Dictionary::Dictionary(MoxMsg& m) {
  // fidTable_ stays null on this side, so GetCompactFid reports GFORM_INVALID_FID, while
  // GetActualFid works from the ids stored in the field map.
  map_ = FidMap::getSingleton(m);
  if (!map_) {
    status_ = -1;
    return;
  }
  status_ = map_->status();
  source_ = map_->flag();
  mpos_ = map_->mpos();
}

Dictionary::~Dictionary() { std::free(fidTable_); }

void Dictionary::dataParsing() {
  using gform_internal::Source;
  using gform_internal::SourceEntry;
  std::free(fidTable_);
  fidTable_ = nullptr;
  Source src;
  // The KForm dictionary takes precedence; Pelkline is consulted only when it is unavailable.
  if (gform_internal::KFormSource(src)) {
    source_ = 0;
    count_ = src.count;
    mpos_ = src.count;
  } else if (gform_internal::PelkSource(src)) {
    source_ = 1;
    count_ = src.count;
    mpos_ = src.mpos;
  } else {
    source_ = 255;
    MoxOutput.Out("Could not get dictionary to build field map!\n");
    return;
  }
  map_->setMPosCount(mpos_);
  // Positions 0 to count_ inclusive are used, hence the extra entry. The sum is done in 32 bits,
  // so a count of 65535 gives 65536 entries.
  fidTable_ = Zeroed<int16_t>(uint32_t(count_) + 1);
  if (!fidTable_) {
    MoxOutput.Out("Could not allocate memory for field map!\n");
    return;
  }
  const bool expand = s_use_enum_expand == 1;
  for (uint32_t i = 0; i <= count_; ++i) {
    SourceEntry e;
    if (!src.entry(src.context, i, e) || !e.name) {
      fidTable_[i] = -1;
      continue;
    }
    // The two sides are joined by name: the dictionary supplies position, type and size, the field
    // file supplies the compact id. Dictionary fields absent from the file get -1.
    const int16_t compact = map_->getCompactFid(e.name);
    fidTable_[i] = compact;
    if (compact < 0) continue;
    uint16_t type = 0, size = 0, hint = 0;
    if (source_ == 0) {
      type = static_cast<uint16_t>(e.kformType);
      size = static_cast<uint16_t>(e.size);
      hint = 0xFFFF;  // -1
    } else {
      if (!gform_internal::PelkGFormType(e, expand, type, size)) continue;
      hint = static_cast<uint16_t>(e.encode);
    }
    // The stored id is the table position, not the signed field id. GetActualFid converts it back:
    // with mpos 1000, position 1003 becomes 1000 - 1003 = -3.
    map_->setValues(static_cast<uint16_t>(compact), type, size, static_cast<uint16_t>(i), hint);
    map_->setFlag(source_);
  }
  // Packing comes last because the message is a snapshot of the map; values set afterwards do not
  // reach readers until it is packed again.
  map_->packFidMap();
}

// ---------------------------------------------------------------------------
// GFormDictionary

GFormDictionary::~GFormDictionary() { Unpublish(g_dictionary, this); }

GFormDictionary* GFormDictionary::GetServerDictionary() {
  GFormDictionary* d =
      GetOrBuild(g_dictionary, g_dictionaryBuild, [] { return new GFormDictionary(); });
  // A failed build stays published, so later calls also return null without retrying until
  // destroySingleton is called.
  return d && d->status_ == 0 ? d : nullptr;
}

GFormDictionary* GFormDictionary::GetClientDictionary(MoxMsg& m) {
  // The message matters only if this call does the build; otherwise the existing dictionary is
  // returned and m is not read.
  GFormDictionary* d =
      GetOrBuild(g_dictionary, g_dictionaryBuild, [&m] { return new GFormDictionary(m); });
  return d && d->status_ == 0 ? d : nullptr;
}

GFormDictionary* GFormDictionary::getSingleton() {
  GFormDictionary* d = g_dictionary.load(std::memory_order_acquire);
  return d && d->status_ == 0 ? d : nullptr;
}

void GFormDictionary::destroySingleton() { Destroy(g_dictionary); }

GForm_Err GFormDictionary::GetCompactFid(int16_t fid, uint16_t& compact) const {
  if (!fidTable_) return GFORM_INVALID_FID;
  uint32_t index;
  if (fid >= 0) {
    if (static_cast<uint32_t>(fid) > mpos_) return GFORM_INVALID_FID;
    index = static_cast<uint32_t>(fid);
  } else {
    // Widening before the negation keeps -32768 from overflowing. For mpos 1000, fid -3 gives
    // index 1003, the inverse of GetActualFid.
    index = uint32_t(mpos_) + uint32_t(-int32_t(fid));
  }
  if (index > count_ || fidTable_[index] < 0) return GFORM_INVALID_FID;
  compact = static_cast<uint16_t>(fidTable_[index]);
  return GFORM_SUCCESS;
}

uint16_t GFormDictionary::GetTickValue(uint16_t compact, char up) const {
  // The up and down values are shared by all tick fields; other fields give 0.
  return IsTickField(compact) ? map_->GetTickValue(up) : 0;
}
