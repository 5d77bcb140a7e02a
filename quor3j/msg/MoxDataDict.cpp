// The KForm data dictionary: handles and their shared body, lookups, the
// three sources (configuration file, dictionary message, caller's table), the
// dictionary message, the listing, the JForm builders and the removal of the
// subscription protocol's control fields.
#include "msg/MoxDataDict.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mox/MoxBytes.h"
#include "mox/MoxCfile.h"
#include "mox/MoxLock.h"
#include "mox/MoxOutput.h"
#include "msg/MoxMsg.h"

using mox_be::LoadU16;
using mox_be::LoadU32;
using mox_be::StoreU16;
using mox_be::StoreU32;
using mox_be::StoreU64;

namespace {

MoxMsg_error Code(int32_t code) { return MoxMsg_error(code); }

// Guards the lazily built name index and control ids of every body, so that
// two threads looking up names of one dictionary at once build them once.
std::mutex g_lazyMutex;

// The order matters: the enum below indexes this list and controls_, and RemoveQuorControls
// expects the four controls at the head of a KForm record in this order.
const char* const kControlNames[4] = {"MSG_TYPE", "REC_TYPE", "SEQ_NO", "REC_STATUS"};
enum { kMsgType = 0, kRecType = 1, kSeqNo = 2, kRecStatus = 3 };

// Counts the NUL and keeps seven bits: "SEQ_NO" gives 7, while a name of 127 characters gives 128
// & 0x7F, which is 0.
uint8_t NameLength7(const char* name) {
  return static_cast<uint8_t>((std::strlen(name) + 1) & 0x7F);
}

// Type 14 counts as signed here and is also accepted by JFormAddF64, so its fields can be filled
// through either builder.
bool SignedType(uint8_t t) { return t == 1 || t == 7 || t == 9 || t == 14 || t == 18; }
bool UnsignedType(uint8_t t) { return t == 3 || t == 19 || t == 20 || t == 21; }

// The field's head word: the id with the length class in the top two bits.
inline void PutWord(char* at, uint32_t fid, uint32_t cls) {
  // The fid must already be below 0x4000, or it would run into the class bits. Fid 5 with class 2
  // gives 0x8005.
  StoreU16(at, static_cast<uint16_t>(fid | (cls << 14)));
}

// A signed integer in the smallest class that holds it; the bytes written.
int32_t PutI32(char* at, uint32_t fid, int32_t value) {
  // The range stops one short of both int8 limits, so 127 and -128 take the 4-byte form. The
  // 16-bit test below does the same, which sends 32767 to the 6-byte form.
  if (value >= -127 && value <= 126) {
    PutWord(at, fid, 0);
    at[2] = static_cast<char>(static_cast<int8_t>(value));
    return 3;
  }
  if (value >= -32767 && value <= 32766) {
    PutWord(at, fid, 1);
    mox_be::StoreI16(at + 2, static_cast<int16_t>(value));
    return 4;
  }
  PutWord(at, fid, 2);
  mox_be::StoreI32(at + 2, value);
  return 6;
}

// A hint of 0 means no hint. A nonzero one changes the class from 0 to 2 and follows the value as
// one extra byte, so the class alone tells a reader whether the byte is there.
int32_t PutFloat(char* at, uint32_t fid, double value, unsigned char hint) {
  const float f = static_cast<float>(value);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  PutWord(at, fid, hint ? 2 : 0);
  StoreU32(at + 2, bits);
  if (!hint) return 6;
  at[6] = static_cast<char>(hint);
  return 7;
}

// Doubles use the two odd classes, 1 without and 3 with a hint byte, so they stay distinct from
// the classes PutFloat writes.
int32_t PutDouble(char* at, uint32_t fid, double value, unsigned char hint) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  PutWord(at, fid, hint ? 3 : 1);
  StoreU64(at + 2, bits);
  if (!hint) return 10;
  at[10] = static_cast<char>(hint);
  return 11;
}

// Copies at most room bytes of data and zero-fills the rest of room.
void CopyPadded(char* at, uint32_t room, const void* data, uint32_t length) {
  // Data longer than room is cut without notice; with length 0 the data pointer is not read.
  const uint32_t n = length < room ? length : room;
  if (n) std::memcpy(at, data, n);
  if (room > n) std::memset(at + n, 0, room - n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Body

DataDictImpl::DataDictImpl()
    : table_(nullptr),
      index_(nullptr),
      maxFid_(0),
      ownsTable_(0),
      ownsNames_(0),
      grocery_(1),
      controlsPending_(1) {
  // Fid 0 marks a control the dictionary does not name; the removal code never matches it against
  // a record.
  for (JFormControl& c : controls_) c = JFormControl{0, 0};
}

DataDictImpl::~DataDictImpl() { MoxMsg_DeleteDataDictionary(); }

// Names are reached through the table, so they go first. ownsNames_ is set only for a dictionary
// read from a file, where each name is its own allocation. Unpacked names lie in the table's block
// and go with it, and a caller's table is left alone.
void DataDictImpl::MoxMsg_DeleteDataDictionary() {
  if (table_) {
    if (ownsNames_)
      for (uint32_t i = 0; i <= maxFid_; ++i) std::free(const_cast<char*>(table_[i].name));
    if (ownsTable_) std::free(table_);
  }
  // The index holds pointers into the table, so it cannot outlive it. Taking it out with exchange
  // leaves null behind, and the next lookup builds a new one.
  std::free(index_.exchange(nullptr));
  table_ = nullptr;
  maxFid_ = 0;
  ownsTable_ = ownsNames_ = 0;
}

// Compares in the style of qsort: both arguments point to pointers to entries. Entries without a
// name are equal to each other and come before all named ones, which Fname2Dict relies on when it
// skips them.
int DataDictImpl::QuorDictNameCmp(const void* a, const void* b) {
  const MoxMsg_dict* x = *static_cast<const MoxMsg_dict* const*>(a);
  const MoxMsg_dict* y = *static_cast<const MoxMsg_dict* const*>(b);
  if (!x->name) return y->name ? -1 : 0;
  if (!y->name) return 1;
  return std::strcmp(x->name, y->name);
}

// Finds an entry by binary search in an index of pointers sorted by name, built on the first call.
// Should two entries carry the same name, whichever the search meets first is returned.
MoxMsg_dict* DataDictImpl::Fname2Dict(const char* name) {
  if (!table_ || !name) return nullptr;
  // Pairs with the release store below: a thread that sees the pointer also sees the sorted
  // contents, so later lookups need no lock.
  MoxMsg_dict** index = index_.load(std::memory_order_acquire);
  if (!index) {
    std::lock_guard<std::mutex> hold(g_lazyMutex);
    // Another thread may have built the index while this one waited for the lock, so it is read
    // again before building.
    index = index_.load(std::memory_order_relaxed);
    if (!index) {
      const uint32_t n = uint32_t(maxFid_) + 1;
      index = static_cast<MoxMsg_dict**>(std::malloc(n * sizeof(MoxMsg_dict*)));
      // The index stays unset here, so a later call tries again.
      if (!index) return nullptr;
      for (uint32_t i = 0; i < n; ++i) index[i] = &table_[i];
      std::sort(index, index + n, [](const MoxMsg_dict* x, const MoxMsg_dict* y) {
        return QuorDictNameCmp(&x, &y) < 0;
      });
      // Stored only after the sort, since readers outside the lock use the index as soon as it is
      // not null.
      index_.store(index, std::memory_order_release);
    }
  }
  // Unnamed entries sort first; search the named ones.
  MoxMsg_dict** lo = index;
  // The index covers entry 0 as well, hence one more than maxFid_.
  MoxMsg_dict** hi = index + maxFid_ + 1;
  while (lo < hi && !(*lo)->name) ++lo;
  while (lo < hi) {
    MoxMsg_dict** mid = lo + (hi - lo) / 2;
    const int c = std::strcmp((*mid)->name, name);
    if (c == 0) return *mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// Works out the fid from the entry's position in the table. Null, or an address outside the table,
// gives 0, so the null that Fname2Dict returns for an unknown name can be passed straight in.
uint32_t DataDictImpl::Dict2Fid(const MoxMsg_dict* entry) const {
  if (!table_ || !entry) return 0;
  // The addresses are compared as integers because ordering pointers that may belong to different
  // arrays is not defined.
  const uintptr_t base = reinterpret_cast<uintptr_t>(table_);
  const uintptr_t at = reinterpret_cast<uintptr_t>(entry);
  if (at < base) return 0;
  const uintptr_t i = (at - base) / sizeof(MoxMsg_dict);
  return i > maxFid_ ? 0 : static_cast<uint32_t>(i);
}

// Both outputs are set even when there is no table; the result is then 9 and table is null.
MoxMsg_error DataDictImpl::GetDataDictionary(MoxMsg_dict*& table, uint16_t& maxFid) const {
  table = table_;
  maxFid = maxFid_;
  return Code(table_ ? 0 : 9);
}

// The table stays the caller's: the delete clears both ownership flags and nothing here sets them
// again. It needs maxFid + 1 entries, as lookups index it from 0 to maxFid, and must live as long
// as it is in use here.
MoxMsg_error DataDictImpl::SetDataDictionaryThr(MoxMsg_dict* table, uint16_t maxFid) {
  MoxMsg_DeleteDataDictionary();
  table_ = table;
  maxFid_ = table ? maxFid : 0;
  return Code(0);
}

// Takes the KForm lock around the Thr form, which does no locking of its own; the read and unpack
// pairs work the same way.
MoxMsg_error DataDictImpl::SetDataDictionary(MoxMsg_dict* table, uint16_t maxFid) {
  MoxMsg_KformLock();
  MoxMsg_error r = SetDataDictionaryThr(table, maxFid);
  MoxMsg_KformUnlock();
  return r;
}

// ---------------------------------------------------------------------------
// Configuration file

MoxMsg_error DataDictImpl::ReadDataDictionary(const char* fileName) {
  MoxMsg_KformLock();
  MoxMsg_error r = ReadDataDictionaryThr(fileName);
  MoxMsg_KformUnlock();
  return r;
}

MoxMsg_error DataDictImpl::ReadDataDictionaryThr(const char* fileName) {
  if (!fileName) return Code(1);
  // A dictionary that already has entries is not replaced; 13 is returned and it stays as it was.
  if (maxFid_ > 0) return Code(13);
  MoxCfile file;
  if (!file.ReadCfile(fileName)) return Code(7);
  if (file.numChildren > int(MOXDICT_MAX_FID)) {
    MoxOutput.Out("\nMore than %ld tokens (%ld) found in %s\n", long(MOXDICT_MAX_FID),
                  long(file.numChildren), fileName);
    return Code(7);
  }
  MoxMsg_DeleteDataDictionary();
  // Zeroed, so a fid that no token fills keeps a null name, which the other methods take as an
  // unused entry.
  table_ = static_cast<MoxMsg_dict*>(std::calloc(MOXDICT_FILE_ENTRIES, sizeof(MoxMsg_dict)));
  if (!table_) return Code(6);
  ownsTable_ = ownsNames_ = 1;
  // A bad token is reported and skipped while the rest still load. A result of 7 from the end of
  // this method therefore comes with a table holding the good entries.
  bool errors = false;
  for (MoxCfileToken* t = file.firstChild; t; t = t->next) {
    int classId = 0, dataType = 0, dataSize = 0;
    char partial = 0, primitive = 1;
    t->GetChildValues("CLASS_ID", MOXCFILE_INT, &classId, "DATA_TYPE", MOXCFILE_INT, &dataType,
                      "DATA_SIZE", MOXCFILE_INT, &dataSize, "IS_PARTIAL", MOXCFILE_BOOLEAN,
                      &partial, "IS_PRIMITIVE", MOXCFILE_BOOLEAN, &primitive, MOXCFILE_END);
    // A token that is not primitive is passed over without counting as an error.
    if (!primitive) continue;
    const char* name = t->name ? t->name : "";
    if (classId < 1 || classId > int(MOXDICT_MAX_FID)) {
      MoxOutput.Out("\n%s: Specified fid %d not between 1 and %ld\n", name, classId,
                    long(MOXDICT_MAX_FID));
      errors = true;
      continue;
    }
    if (dataType < 1 || dataType > 21) {
      MoxOutput.Out("\n%s: Specified ftype %d not between %d and %d\n", name, dataType, 1, 21);
      errors = true;
      continue;
    }
    if (dataSize < 1 || dataSize > int(MOXDICT_FILE_ENTRIES)) {
      MoxOutput.Out("\n%s: Specified fsize %d not between 1 and %ld\n", name, dataSize,
                    long(MOXDICT_FILE_ENTRIES));
      errors = true;
      continue;
    }
    // A token without a name cannot name a field.
    if (!t->name) continue;
    // The entry needs its own copy, because the MoxCfile is local and gone when this method
    // returns.
    char* copy = strdup(t->name);
    if (!copy) {
      MoxMsg_DeleteDataDictionary();
      return Code(6);
    }
    MoxMsg_dict& e = table_[classId];
    // When a second token uses the same CLASS_ID the later one wins, and the earlier name is freed
    // here. For a new entry the name is null and the call does nothing.
    std::free(const_cast<char*>(e.name));
    e.name = copy;
    e.size = static_cast<uint16_t>(dataSize);
    e.type = static_cast<uint8_t>(dataType);
    e.partial = partial ? 1 : 0;
    e.nameLength = NameLength7(copy) & 0x7F;
    // Raised with each stored entry, so a delete at any point, such as after a failed strdup,
    // reaches every name stored so far.
    if (classId > maxFid_) maxFid_ = static_cast<uint16_t>(classId);
  }
  return Code(errors ? 7 : 0);
}

// ---------------------------------------------------------------------------
// Dictionary message

MoxMsg_error DataDictImpl::PackDataDictionary(MoxMsg* msg) const {
  if (!msg || !table_) return Code(1);
  int32_t first = 0;
  // Keeps the first error only; packing carries on after it, and the result reports that error at
  // the end.
  auto note = [&first](const MoxErr& r) {
    if (first == 0 && r.code != 0) first = r.code;
  };
  msg->ReUse();
  MoxMsg fids;
  uint32_t nameBytes = 0;
  for (uint32_t i = 1; i <= maxFid_; ++i) {
    const MoxMsg_dict& e = table_[i];
    if (!e.name) continue;
    const uint16_t id = static_cast<uint16_t>(i);
    // Packs the entry's properties into one number: partial in bit 24, type in bits 16 to 23, size
    // in the low 16. Partial 1, type 3 and size 4 give 0x01030004, which the unpacking takes apart
    // the same way.
    const uint32_t hint = (uint32_t(e.partial) << 24) | (uint32_t(e.type) << 16) | e.size;
    note(fids.Append(e.name, MOXMSG_UINT, 2, &id, MOXMSG_UINT, 4, &hint));
    // The NUL is counted too, because the receiver reserves exactly this many bytes for all the
    // names.
    nameBytes += static_cast<uint32_t>(std::strlen(e.name)) + 1;
  }
  note(msg->Append("FIDS", &fids));
  note(msg->Append("MAX_FID", maxFid_));
  note(msg->Append("NAME_BYTES", nameBytes));
  return Code(first);
}

MoxMsg_error DataDictImpl::UnPackDataDictionary(MoxMsg* msg) {
  MoxMsg_KformLock();
  MoxMsg_error r = UnPackDataDictionaryThr(msg);
  MoxMsg_KformUnlock();
  return r;
}

MoxMsg_error DataDictImpl::UnPackDataDictionaryThr(MoxMsg* msg) {
  if (!msg) return Code(1);
  // The checks down to the FIDS lookup come before anything is changed, so a message refused there
  // leaves the object as it was.
  if (maxFid_ > 0) return Code(13);
  uint16_t maxFid = 0;
  uint32_t nameBytes = 0;
  if (msg->Get("MAX_FID", maxFid) != moxmsg::kOk || maxFid > MOXDICT_MAX_FID) return Code(1);
  if (msg->Get("NAME_BYTES", nameBytes) != moxmsg::kOk) return Code(1);
  // Every name takes at most 256 bytes with its NUL.
  if (uint64_t(nameBytes) > 256 * (uint64_t(maxFid) + 1)) return Code(1);
  MoxField fids;
  if (msg->Get("FIDS", fids) != moxmsg::kOk || !fids.Message()) return Code(1);

  MoxMsg_DeleteDataDictionary();
  const size_t tableBytes = (size_t(maxFid) + 1) * sizeof(MoxMsg_dict);
  // Table and names share one block, the names after the last entry. One free releases both, which
  // is why ownsNames_ stays 0.
  char* block = static_cast<char*>(std::calloc(1, tableBytes + nameBytes));
  if (!block) return Code(6);
  table_ = reinterpret_cast<MoxMsg_dict*>(block);
  ownsTable_ = 1;
  char* names = block + tableBytes;
  uint32_t used = 0;
  // Drops the half-filled table, so a bad message never leaves part of a dictionary behind.
  auto refuse = [this]() {
    MoxMsg_DeleteDataDictionary();
    return Code(1);
  };
  MoxField f;
  MoxErr r;
  for (r = f.First(fids.Message()); r.code == 0; r = f.Next()) {
    // The sizes must be exact, since the copies below read 2 and 4 bytes whatever the field holds.
    if (f.Type() != MOXMSG_UINT || f.Size() != 2 || f.HintType() != MOXMSG_UINT ||
        f.HintSize() != 4 || !f.Name())
      return refuse();
    uint16_t value;
    uint32_t hint;
    std::memcpy(&value, f.Value(), 2);
    std::memcpy(&hint, f.HintValue(), 4);
    const uint32_t id = value & 0x3FFF;
    // The id indexes the table, which has only maxFid + 1 entries; 0 stands for no field.
    if (id == 0 || id > maxFid) return refuse();
    const size_t n = std::strlen(f.Name()) + 1;
    // used never passes nameBytes, so the subtraction cannot wrap. A message whose names need more
    // than its NAME_BYTES is refused.
    if (n > nameBytes - used) return refuse();
    std::memcpy(names + used, f.Name(), n);
    MoxMsg_dict& e = table_[id];
    e.name = names + used;
    used += static_cast<uint32_t>(n);
    e.size = static_cast<uint16_t>(hint & 0xFFFF);
    e.type = static_cast<uint8_t>((hint >> 16) & 0xFF);
    e.partial = (hint >> 24) & 1;
    e.nameLength = static_cast<uint8_t>(n & 0x7F);
  }
  // The walk must end because the fields ran out; any other code means the list could not be read
  // to its end.
  if (r.code != moxmsg::kNoField) return refuse();
  // Set last, so maxFid_ stays 0 until every entry has been accepted.
  maxFid_ = maxFid;
  return Code(0);
}

// ---------------------------------------------------------------------------
// Listing

MoxMsg_error DataDictImpl::PrintDataDictionary(FILE* out) const {
  if (!out) return Code(1);
  if (!table_) return Code(6);
  auto empty = [out](uint32_t id) { std::fprintf(out, "  [%5d] = <empty>\n", int(id)); };
  // The last fid printed, from which the gap before the next one is worked out. One or two missing
  // fids are listed singly; after 1 with 6 next, the output shows 2, dots and 5. Unnamed entries
  // after the last named one are not listed.
  uint32_t a = 0;
  for (uint32_t i = 1; i <= maxFid_; ++i) {
    const MoxMsg_dict& e = table_[i];
    if (!e.name) continue;
    if (i == a + 2) {
      empty(i - 1);
    } else if (i == a + 3) {
      empty(a + 1);
      empty(i - 1);
    } else if (i > a + 3) {
      empty(a + 1);
      std::fprintf(out, "    ...\n");
      empty(i - 1);
    }
    std::fprintf(out, "  [%5d] = s=%4d, t=%2d, p=%c, n=%s\n", int(i), int(e.size), int(e.type),
                 e.partial ? 'T' : 'F', e.name);
    a = i;
  }
  return Code(0);
}

// ---------------------------------------------------------------------------
// JForm builders

const MoxMsg_dict* DataDictImpl::JFormGetFid(int32_t& fid) const {
  // Masks the caller's variable in place, so the builders go on with a fid that fits the head
  // word: 0x4005 becomes 5.
  fid &= 0x3FFF;
  const MoxMsg_dict* e = Fid2Dict(static_cast<uint32_t>(fid));
  if (!e) MoxOutput.Out("QUOR JForm fid %d not in data dictionary\n", int(fid));
  return e;
}

// Decides whether a value is short enough to travel as a float: 123.4567 has 8 characters and
// fits, 1234.5678 has 9 and does not. Digits past the eighth decimal are not seen, so 1e-9 is
// written as 0 and fits. A NaN gets past the range test, as both comparisons are false.
char DataDictImpl::FitsInFloat(double value) {
  if (value > 8388607.0 || value < -8388607.0) return 0;
  // The value with 8 decimals (as "%.8f" writes it), trailing zeros and a
  // trailing point dropped, must take at most 8 characters besides a sign.
  char text[64];
  // The range test leaves at most 7 digits before the point, so a finite value needs at most 17
  // characters. Unlike printf, to_chars ignores the locale, so the point is always '.'.
  const std::to_chars_result r =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 8);
  if (r.ec != std::errc()) return 0;
  size_t n = size_t(r.ptr - text);
  // Zeros are dropped only when there is a point, and the loop stops at it, so 100.00000000
  // becomes 100 and not 1.
  if (std::memchr(text, '.', n)) {
    while (n > 0 && text[n - 1] == '0') --n;
    if (n > 0 && text[n - 1] == '.') --n;
  }
  if (text[0] == '-') --n;
  return n <= 8 ? 1 : 0;
}

// Starts a JForm record; RemoveQuorControls recognises one by these two bytes. This and the other
// builders return the bytes written, or -1 with nothing written. They are not told the room at
// `at`, so the caller must provide enough.
int32_t DataDictImpl::JFormAddMagic(char* at) const {
  if (!at) return -1;
  StoreU16(at, 0x7E7E);
  return 2;
}

int32_t DataDictImpl::JFormAddU32(char* at, int32_t fid, uint32_t value) const {
  if (!at) return -1;
  const MoxMsg_dict* e = JFormGetFid(fid);
  if (!e) return -1;
  if (!UnsignedType(e->type)) {
    MoxOutput.Out("QUOR JForm fid %d not unsigned data type\n", int(fid));
    return -1;
  }
  const uint32_t id = static_cast<uint32_t>(fid);
  // Stops below 127, so the byte reads the same as a signed or an unsigned value; 127 itself takes
  // two bytes. The next limit does this for 16 bits, and 32767 takes four.
  if (value < 127) {
    PutWord(at, id, 0);
    at[2] = static_cast<char>(value);
    return 3;
  }
  if (value < 32767) {
    PutWord(at, id, 1);
    StoreU16(at + 2, static_cast<uint16_t>(value));
    return 4;
  }
  PutWord(at, id, 2);
  StoreU32(at + 2, value);
  return 6;
}

int32_t DataDictImpl::JFormAddI32(char* at, int32_t fid, int32_t value) const {
  if (!at) return -1;
  const MoxMsg_dict* e = JFormGetFid(fid);
  if (!e) return -1;
  if (!SignedType(e->type)) {
    MoxOutput.Out("QUOR JForm fid %d not signed data type\n", int(fid));
    return -1;
  }
  return PutI32(at, static_cast<uint32_t>(fid), value);
}

int32_t DataDictImpl::JFormAddF64(char* at, int32_t fid, double value) const {
  if (!at) return -1;
  const MoxMsg_dict* e = JFormGetFid(fid);
  if (!e) return -1;
  if (e->type != 8 && e->type != 10 && e->type != 14) {
    MoxOutput.Out("QUOR JForm fid %d not floating point data type\n", int(fid));
    return -1;
  }
  const uint32_t id = static_cast<uint32_t>(fid);
  if (e->type != 14) {
    // Type 8 is a float whatever precision that costs, while type 10 falls back to a double when
    // FitsInFloat says no.
    if (e->type == 8 || FitsInFloat(value)) return PutFloat(at, id, value, 0);
    return PutDouble(at, id, value, 0);
  }
  // Both limits are exclusive, so the cast stays within int32. A NaN fails the test and goes out
  // as a double, as does 2147483647.0.
  if (value > -2147483648.0 && value < 2147483647.0)
    return PutI32(at, id, static_cast<int32_t>(value));
  // Class 3 of a double_int field is the 8-byte double.
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  PutWord(at, id, 3);
  StoreU64(at + 2, bits);
  return 10;
}

int32_t DataDictImpl::JFormAddGrocery(char* at, int32_t fid, double value,
                                      unsigned char hint) const {
  if (!at) return -1;
  const MoxMsg_dict* e = JFormGetFid(fid);
  if (!e) return -1;
  if (e->type != 8 && e->type != 10 && e->type != 15) {
    MoxOutput.Out("QUOR JForm fid %d not grocery data type\n", int(fid));
    return -1;
  }
  // Only a grocery field carries its price format code, and only while
  // grocery packing is on: the reader takes no code from types 8 and 10.
  if (!grocery_ || e->type != 15) hint = 0;
  const uint32_t id = static_cast<uint32_t>(fid);
  if (e->type == 8 || FitsInFloat(value)) return PutFloat(at, id, value, hint);
  return PutDouble(at, id, value, hint);
}

int32_t DataDictImpl::JFormAddString(char* at, int32_t fid, int32_t length,
                                     const void* data) const {
  if (!at || !data || length < 0) return -1;
  const MoxMsg_dict* e = JFormGetFid(fid);
  if (!e) return -1;
  if (e->type != 2 && e->type != 16 && e->type != 17) {
    MoxOutput.Out("QUOR JForm fid %d not string data type\n", int(fid));
    return -1;
  }
  const uint32_t id = static_cast<uint32_t>(fid);
  const uint32_t size = e->size;
  PutWord(at, id, 0);
  // Types 16 and 17 carry no length: they fill exactly the entry's size, cut or zero-padded, so a
  // reader needs the dictionary to find the next field.
  if (e->type != 2) {
    CopyPadded(at + 2, size, data, static_cast<uint32_t>(length));
    return static_cast<int32_t>(size) + 2;
  }
  // A text of 255 bytes or more takes the long form (the byte 255 and
  // DATA_SIZE bytes) whatever DATA_SIZE is; a shorter one is cut to
  // DATA_SIZE.
  const bool longForm = length >= 255;
  uint32_t n = static_cast<uint32_t>(length);
  if (n > size) n = size;
  if (!longForm && n < 255) {
    at[2] = static_cast<char>(n);
    if (n) std::memcpy(at + 3, data, n);
    return static_cast<int32_t>(n) + 3;
  }
  at[2] = static_cast<char>(255);
  // The long form does not record the text's own length. With a size of 300, a text of 260 bytes
  // is followed by 40 zeros and 303 bytes are returned.
  CopyPadded(at + 3, size, data, n);
  return static_cast<int32_t>(size) + 3;
}

int32_t DataDictImpl::JFormAddOpaque(char* at, int32_t fid, int32_t length,
                                     const void* data) const {
  if (!at || !data || length < 0) return -1;
  const MoxMsg_dict* e = JFormGetFid(fid);
  if (!e) return -1;
  if (e->type != 4 && e->type != 5 && e->type != 6 && e->type != 11) {
    MoxOutput.Out("QUOR JForm fid %d not opaque data type\n", int(fid));
    return -1;
  }
  PutWord(at, static_cast<uint32_t>(fid), 0);
  // Fixed width without a length, as for string types 16 and 17: an entry of size 8 always takes
  // 10 bytes.
  CopyPadded(at + 2, e->size, data, static_cast<uint32_t>(length));
  return static_cast<int32_t>(e->size) + 2;
}

int32_t DataDictImpl::JFormAddPartial(char* at, int32_t fid, int32_t offset, int32_t length,
                                      const void* data) const {
  // Offset and length are each stored in 16 bits, hence the upper limits. They lie ahead of the
  // data, so the field takes length + 6 bytes.
  if (!at || !data || offset < 0 || offset > 0xFFFF || length < 0 || length > 0xFFFF) return -1;
  const MoxMsg_dict* e = JFormGetFid(fid);
  if (!e) return -1;
  if (!e->partial) {
    MoxOutput.Out("QUOR JForm fid %d not partial data type\n", int(fid));
    return -1;
  }
  PutWord(at, static_cast<uint32_t>(fid), 0);
  StoreU16(at + 2, static_cast<uint16_t>(offset));
  StoreU16(at + 4, static_cast<uint16_t>(length));
  if (length) std::memcpy(at + 6, data, static_cast<size_t>(length));
  return length + 6;
}

// ---------------------------------------------------------------------------
// Control fields

void DataDictImpl::LookUpControls() {
  if (!controlsPending_.load(std::memory_order_acquire)) return;
  uint16_t ids[4];
  // Looked up before taking the lock, because Fname2Dict may lock g_lazyMutex itself and a
  // std::mutex cannot be locked twice by one thread. A name the dictionary lacks yields 0.
  for (int i = 0; i < 4; ++i) ids[i] = static_cast<uint16_t>(Dict2Fid(Fname2Dict(kControlNames[i])));
  std::lock_guard<std::mutex> hold(g_lazyMutex);
  if (!controlsPending_.load(std::memory_order_relaxed)) return;
  for (int i = 0; i < 4; ++i) controls_[i].fid = ids[i];
  // Cleared after the ids are stored, so a thread that skips the work on the first test sees all
  // four.
  controlsPending_.store(0, std::memory_order_release);
}

// Edits the record in place and returns its new length. A record it does not recognise or cannot
// change comes back with its length as given; 0 means nothing is left once the controls are gone.
uint32_t DataDictImpl::RemoveQuorControls(char* buffer, uint32_t length) {
  if (!table_) return length;
  LookUpControls();
  if (!buffer) return length;
  if (length >= 4) {
    const uint32_t magic = LoadU32(buffer);
    if (magic == MOXMSG_KIND_KFORM || magic == 4 || magic == 5) {
      unsigned char* b = reinterpret_cast<unsigned char*>(buffer);
      if (length < 8) return length;
      const uint32_t L = LoadU32(b + 4);
      // L counts the bytes after the 8-byte head. It must cover the four controls, each a 2-byte
      // head word and a 2-byte value, and must not run past the buffer.
      if (L < 16 || uint64_t(L) + 8 > length) return length;
      // Only a record that leads with the four controls, in order, is changed.
      for (int i = 0; i < 4; ++i) {
        const uint16_t id = controls_[i].fid;
        if (id == 0 || (LoadU16(b + 8 + 4 * i) & 0x3FFF) != id) return length;
      }
      // Where the next kept bytes go. A kept MSG_TYPE is already in place at 8, so write just
      // steps over it.
      uint32_t write = 8;
      uint32_t removed = 2;  // REC_TYPE and SEQ_NO
      const uint16_t msgType = LoadU16(b + 10);
      if (msgType == 0 || msgType == 1 || msgType == 8)
        ++removed;
      else
        write += 4;
      // Read before anything is written. A kept status moves down to 12, or to 8 when MSG_TYPE is
      // dropped.
      const uint16_t status = LoadU16(b + 22);
      if (status == 0) {
        ++removed;
      } else {
        StoreU16(b + write, static_cast<uint16_t>(controls_[kRecStatus].fid & 0x3FFF));
        StoreU16(b + write + 2, status);
        write += 4;
      }
      // The ranges can overlap, hence memmove. The source starts at 24, just after the four
      // controls.
      std::memmove(b + write, b + 24, L - 16);
      b[write + L - 16] = 0;
      b[write + L - 16 + 1] = 0;
      // With L 40, MSG_TYPE 1 and status 0, all four controls go: the new L is 24 and 32 is
      // returned. If both MSG_TYPE and status are kept, L becomes 32 and 40 is returned.
      const uint32_t newL = L - 4 * removed;
      StoreU32(b + 4, newL);
      return newL <= 2 ? 0 : newL + 8;
    }
  }
  if (length >= 2 && LoadU16(buffer) == 0x7E7E) return RemoveQuorJFormControls(buffer, length);
  return length;
}

// Reads one control, in whatever order they come, and reports through position: unmoved when the
// field is no control or is cut short, just past the field when it was read, and end + 1 when the
// record must be left alone.
void DataDictImpl::GetOneJFormControl(char*& position, char* end, JFormControl* controls) {
  if (position >= end || end - position < 2) return;
  const uint16_t w = LoadU16(position);
  const uint16_t id = w & 0x3FFF;
  JFormControl* c = nullptr;
  for (int i = 0; i < 4; ++i)
    if (controls[i].fid != 0 && controls[i].fid == id) c = &controls[i];
  if (!c) return;
  const uint32_t cls = w >> 14;
  const char* value = position + 2;
  switch (cls) {
    case 0:
      if (end - value < 1) return;
      c->value = static_cast<int8_t>(value[0]);
      position += 3;
      return;
    case 1:
      if (end - value < 2) return;
      c->value = mox_be::LoadI16(value);
      position += 4;
      return;
    case 2:
      if (end - value < 4) return;
      c->value = mox_be::LoadI32(value);
      position += 6;
      return;
    default:
      // The 8-byte form cannot be rewritten: the caller leaves the record.
      position = end + 1;
      return;
  }
}

// Controls in a JForm record vary in width and order, so they are first read from the front, then
// the kept ones are written back in their shortest form and the rest is moved up. The buffer is
// not touched until every check has passed.
uint32_t DataDictImpl::RemoveQuorJFormControls(char* buffer, uint32_t length) {
  JFormControl controls[4];
  for (int i = 0; i < 4; ++i) controls[i] = JFormControl{controls_[i].fid, 0};
  char* const end = buffer + length;
  char* read = buffer + 2;
  for (int i = 0; i < 4; ++i) {
    char* before = read;
    GetOneJFormControl(read, end, controls);
    // No movement means the controls have ended; what follows is checked below.
    if (read == before) break;
  }
  if (read > end) return length;
  // A control word whose value lies past the end was not consumed; it must
  // not be taken for an ordinary field either.
  if (read < end && end - read < 2) return length;
  if (read + 2 <= end) {
    // This also catches a fifth control in a row, since the loop above reads only four.
    const uint16_t id = LoadU16(read) & 0x3FFF;
    for (const JFormControl& c : controls)
      if (c.fid != 0 && c.fid == id) return length;
  }
  // Room for two kept controls of at most 6 bytes each.
  char rewritten[12];
  int32_t n = 0;
  // A control that did not occur still has the value 0 and so counts as one to drop; one that
  // occurs twice has its last value.
  const int32_t msgType = controls[kMsgType].value;
  const int32_t status = controls[kRecStatus].value;
  struct Keep {
    int which;
    int32_t value;
  } keep[2] = {{kMsgType, msgType}, {kRecStatus, status}};
  const bool keepMsgType = !(msgType == 0 || msgType == 1 || msgType == 8);
  const bool keepStatus = status != 0;
  for (const Keep& k : keep) {
    if ((k.which == kMsgType && !keepMsgType) || (k.which == kRecStatus && !keepStatus)) continue;
    const MoxMsg_dict* e = Fid2Dict(controls[k.which].fid);
    // PutI32 writes signed values, so the kept control's entry must be of a signed type.
    if (!e || !SignedType(e->type)) return length;
    n += PutI32(rewritten + n, controls[k.which].fid, k.value);
  }
  const uint32_t consumed = static_cast<uint32_t>(read - (buffer + 2));
  // A rewritten control can be longer than it was: 127 in the 3-byte form comes back as 4 bytes.
  // The kept controls must fit where the old ones stood, or they would overwrite the fields not
  // yet moved.
  if (static_cast<uint32_t>(n) > consumed) return length;
  if (n) std::memcpy(buffer + 2, rewritten, static_cast<size_t>(n));
  const uint32_t rest = static_cast<uint32_t>(end - read);
  std::memmove(buffer + 2 + n, read, rest);
  // Four 3-byte controls and 10 more bytes make 24 with the magic. With MSG_TYPE 1 and status 5
  // only the status is written back, which leaves 2 + 3 + 10 = 15.
  const uint32_t newLength = 2 + static_cast<uint32_t>(n) + rest;
  return newLength <= 2 ? 0 : newLength;
}

// ---------------------------------------------------------------------------
// Handle

MoxDataDict::MoxDataDict() : impl_(new DataDictImpl) { DictImpl::Reference(impl_); }

// A copy takes its body from the other handle through ShareBody instead of creating a
// DataDictImpl, so no table is duplicated here.
MoxDataDict::MoxDataDict(const MoxDataDict& other)
    : impl_(ShareBody(other.impl_, MoxDataDict_RefLock, MoxDataDict_RefUnlock)) {}

MoxDataDict& MoxDataDict::operator=(const MoxDataDict& other) {
  AssignBody(impl_, other.impl_, MoxDataDict_RefLock, MoxDataDict_RefUnlock);
  return *this;
}

MoxDataDict::~MoxDataDict() { ReleaseBody(impl_, MoxDataDict_RefLock, MoxDataDict_RefUnlock); }
