// Building in place: AppendFast, Update, UpdateFast, Insert, Rename, the
// three Remove forms and the cursor setters. Every size change goes through
// Adjust, which moves the bytes behind the edit and keeps the header and the
// enclosing levels right.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "msg/MoxMsg.h"
#include "msg/MoxMsg_int.h"

using namespace moxmsg;
using moxmsg_internal::StoreU32;

namespace {

// Update, UpdateFast, Insert and Rename refuse other kinds with kNotMox, since they rewrite bytes
// in the layout WriteFast produces.
bool NativeKind(uint32_t kind) {
  return kind == MOXMSG_KIND_NATIVE || kind == MOXMSG_KIND_RYX_NATIVE;
}

// A field's bytes packed off to the side first, so that a field the writer
// refuses leaves the message as it was.
class Staged {
 public:
  // Up to 512 bytes come from the inline array, more from malloc. The result is null when malloc
  // fails, so callers test it before packing. The object owns the room; it is gone when the Staged
  // goes out of scope.
  unsigned char* Reserve(uint32_t n) {
    if (n <= sizeof small_) return small_;
    big_.reset(static_cast<unsigned char*>(std::malloc(n)));
    return big_.get();
  }

 private:
  unsigned char small_[512];
  // The block comes from malloc, so the default delete of unique_ptr would be the wrong way to
  // release it.
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> big_;
};

// Writes the bytes of a field made from pre-encoded parts (no field id).
void WriteFast(unsigned char* at, const char* name, uint32_t nameLength, MoxMsg_type type,
               uint32_t size, char*& value, MoxMsg_type hintType, uint32_t hintSize,
               char*& hint) {
  *at++ = static_cast<unsigned char>(nameLength);
  // The length byte and the name are taken as given and no NUL is added, so nameLength has to
  // count the terminator, as the length in Rename does.
  if (nameLength != 0) {
    // memmove, because the source may overlap the target: UpdateFast can be handed bytes that lie
    // in the field it overwrites.
    std::memmove(at, name, nameLength);
    at += nameLength;
  }
  unsigned char d = static_cast<unsigned char>(type);
  // Bit 0x40 says that a hint follows the value, bit 0x80 that the size takes four bytes instead
  // of one.
  if (hintType != MOXMSG_NODATA) d |= 0x40;
  // A size of 255 still fits the single byte, 256 takes the long form. A nested message uses the
  // long form even when it is small.
  if (size > 255 || type == MOXMSG_MESSAGE) {
    *at++ = d | 0x80;
    StoreU32(at, size);
    at += 4;
  } else {
    *at++ = d;
    *at++ = static_cast<unsigned char>(size);
  }
  // For a nested message just the room is set aside. The step over size bytes below still happens,
  // so a hint lands behind that room.
  if (type == MOXMSG_MESSAGE) {
    value = reinterpret_cast<char*>(at);  // the caller writes the field list here
  } else if (size != 0) {
    std::memmove(at, value, size);
  }
  at += size;
  if (hintType == MOXMSG_NODATA) return;
  unsigned char h = static_cast<unsigned char>(hintType);
  // For a partial field the hint size is the offset, so an offset of 1000 takes the long form here
  // although no hint bytes follow.
  if (hintSize > 255) {
    *at++ = h | 0x80;
    StoreU32(at, hintSize);
    at += 4;
  } else {
    *at++ = h;
    *at++ = static_cast<unsigned char>(hintSize);
  }
  // Arrays and partials say everything with the hint's type and size (element type and size, or
  // offset), so no hint bytes are written for them.
  if (type != MOXMSG_ARRAY && type != MOXMSG_PARTIAL && hintSize != 0)
    std::memmove(at, hint, hintSize);
}

// Arguments AppendFast and UpdateFast cannot write.
bool FastArgsBad(const char* name, uint32_t nameLength, MoxMsg_type type, uint32_t size,
                 const char* value, MoxMsg_type hintType, uint32_t hintSize, const char* hint) {
  // The name length has to fit the one byte that stores it.
  if (nameLength > 255 || (nameLength != 0 && name == nullptr)) return true;
  // For a nested message value is an output, so whatever it holds on entry is not checked.
  if (type != MOXMSG_MESSAGE && size != 0 && value == nullptr) return true;
  if (hintType != MOXMSG_NODATA && type != MOXMSG_ARRAY && type != MOXMSG_PARTIAL &&
      hintSize != 0 && hint == nullptr)
    return true;
  return false;
}

}  // namespace

// With the capture switch on and a recorder installed, the call is written
// into the edit list instead of being carried out.
#define MOXMSG_CAPTURE(entry, argField)                       \
  do {                                                        \
    if (capture_) {                                           \
      if (MoxMsgCaptureFn record_ = MoxMsgP::Capture())       \
        return Done(record_(this, (entry), (argField)));      \
    }                                                         \
  } while (0)

// Appends a field from parts that are already encoded. If room has to be made, it goes through
// Adjust and then finds the caller's bytes again; otherwise it moves end_ itself. For a nested
// message, value comes back pointing at size bytes the caller has to fill.
MoxErr MoxMsg::AppendFast(const char* name, uint32_t nameLength, MoxMsg_type type,
                          uint32_t size, char*& value, MoxMsg_type hintType, uint32_t hintSize,
                          char*& hint) {
  if (FastArgsBad(name, nameLength, type, size, value, hintType, hintSize, hint))
    return Done(kBadArg);
  // n has to equal what WriteFast writes for the same arguments: the room made below is exactly
  // that large.
  uint32_t n = MoxField::OneSize(nameLength, type, size, hintType, hintSize);
  // The caller's pointers are left alone; these may be moved below.
  char* bytes = value;
  char* hintBytes = hint;
  unsigned char* at;
  // Without enough room, Adjust does the growing and keeps the sizes right. The other branch has
  // to do that bookkeeping by hand.
  if (start_ == nullptr || MoxMsgP::RoomLeft(this) < static_cast<int64_t>(n)) {
    // Pre-encoded bytes taken from this message's buffer (at any level)
    // move with it: note where they lie and find them again afterwards.
    MoxMsg* top = this;
    while (top->outer_ != nullptr) top = top->outer_;
    // Both bounds are taken before Adjust, which may release the old buffer. Afterwards the saved
    // offsets are what finds the bytes again.
    unsigned char* const oldStart = top->start_;
    unsigned char* const oldEnd = top->end_;
    // Offsets count from the top level's start, because that is the buffer that moves. For a
    // nested level the insertion point can have bytes of the enclosing levels behind it.
    const int64_t atOffset = start_ ? end_ - top->start_ : 0;
    // Gives -1 for a null pointer or one outside the buffer; such bytes do not move and the
    // pointer is kept.
    auto offsetOf = [&](const char* p) -> int64_t {
      const unsigned char* q = reinterpret_cast<const unsigned char*>(p);
      return oldStart && q && q >= oldStart && q < oldEnd ? q - oldStart : -1;
    };
    const int64_t nameAt = offsetOf(name);
    const int64_t valueAt = type == MOXMSG_MESSAGE ? -1 : offsetOf(bytes);
    const int64_t hintAt = offsetOf(hintBytes);
    MoxErr r = Adjust(end_, n);
    if (r.code != 0) return r;
    // Bytes in front of the insertion point keep their offset, those at or behind it shift by n.
    // With atOffset 100 and n 20, offset 40 stays 40 and offset 130 becomes 150.
    auto moved = [&](int64_t offset) {
      return top->start_ + (offset < atOffset ? offset : offset + n);
    };
    if (nameAt >= 0) name = reinterpret_cast<const char*>(moved(nameAt));
    if (valueAt >= 0) bytes = reinterpret_cast<char*>(moved(valueAt));
    if (hintAt >= 0) hintBytes = reinterpret_cast<char*>(moved(hintAt));
    // Adjust has already moved end_ past the new room, so the field starts n bytes before it.
    at = end_ - n;
  } else {
    at = end_;
    end_ += n;
    // The header stores the size without the header itself. Adjust, which normally keeps it
    // current, is not called on this path.
    if (header_) StoreU32(start_ + 5, static_cast<uint32_t>(end_ - start_ - MOXMSG_HEADER_SIZE));
  }
  WriteFast(at, name, nameLength, type, size, bytes, hintType, hintSize, hintBytes);
  // The pointer goes stale as soon as a later growth moves the buffer, so the nested fields should
  // be written before anything else is appended.
  if (type == MOXMSG_MESSAGE) value = bytes;  // the room for the nested field list
  return Done(kOk);
}

// Overwrites a field where it stands. Because the total length may not change, no bytes behind it
// move and neither the header nor an enclosing level needs a new size. A 5-byte name with a 4-byte
// integer takes 1 + 5 + 2 + 4 = 12 bytes, so the replacement must take 12 as well.
MoxErr MoxMsg::UpdateFast(const char* name, uint32_t nameLength, MoxMsg_type type,
                          uint32_t size, char*& value, MoxMsg_type hintType, uint32_t hintSize,
                          char*& hint) {
  if (name == nullptr) return Done(kNotFound);
  unsigned char* p = Find(name);
  if (p == nullptr) return Done(kNotFound);
  if (!NativeKind(kind_)) return Done(kNotMox);
  if (FastArgsBad(name, nameLength, type, size, value, hintType, hintSize, hint))
    return Done(kBadArg);
  // The new bytes must take exactly the room of the old field: anything
  // else would run into the following fields or past the buffer.
  unsigned char* next = MoxMsgP::NextMoxField(this, p);
  uint32_t n = MoxField::OneSize(nameLength, type, size, hintType, hintSize);
  // The next > end_ test refuses an old field whose stored sizes run past the end of the message.
  if (next == nullptr || next > end_ || static_cast<uint64_t>(next - p) != n)
    return Done(kBadArg);
  WriteFast(p, name, nameLength, type, size, value, hintType, hintSize, hint);
  return Done(kOk);
}

// Replaces the field that has the cursor's name; a missing name gives kNotFound and nothing is
// added. The order matters: pack the new bytes aside, resize the old place, then copy them in.
MoxErr MoxMsg::Update(MoxField* field) {
  if (field == nullptr) return Done(kBadArg);
  if (field->result_.code != 0) return Done(field->result_);
  MOXMSG_CAPTURE("UPDATE", field);
  // Packing can overwrite the cursor's place. It is saved so that a failed call, or a cursor that
  // belongs to a message, gets its old place back.
  MoxMsg* owner = field->owner_;
  unsigned char* position = field->position_;
  unsigned char* next = field->next_;
  if (field->name_ == nullptr) return Done(kNotFound);
  unsigned char* p = Find(field->name_);
  if (p == nullptr) return Done(kNotFound);
  if (!NativeKind(kind_)) return Done(kNotMox);
  MoxField old;
  // The old value is not needed, just where the field ends, so the names-only unpack is enough.
  old.SetNamesOnly(true);
  MoxErr r = old.UnPack(this, p);
  if (r.code != 0) return Done(r);
  uint64_t oldSize = static_cast<uint64_t>(old.next_ - p);

  uint32_t n = field->PackSize(this);
  // The new value may point into this buffer, even into the field being replaced, so it is packed
  // before any byte moves.
  Staged staged;
  unsigned char* bytes = staged.Reserve(n);
  if (bytes == nullptr) return Done(kNoMemory);
  r = field->Pack(this, bytes);
  if (r.code != 0) {
    field->owner_ = owner, field->position_ = position, field->next_ = next;
    return Done(r);
  }

  // Adjust may reallocate, which leaves p dangling; the offset survives.
  size_t offset = static_cast<size_t>(p - start_);
  if (n != oldSize) {
    // The change is applied at the end of the old field. Going from 12 to 20 bytes is Adjust(p +
    // 12, 8); going from 20 to 12 is Adjust(p + 20, -8), which pulls the following fields back to
    // p + 12.
    r = Adjust(p + oldSize, static_cast<int64_t>(n) - static_cast<int64_t>(oldSize));
    if (r.code != 0) {
      field->owner_ = owner, field->position_ = position, field->next_ = next;
      return r;
    }
  }
  p = start_ + offset;
  std::memcpy(p, bytes, n);
  // A cursor without an owner is left pointing at the field just written.
  if (owner) {
    field->owner_ = owner;
    field->position_ = position;
    field->next_ = next;
  } else {
    field->position_ = p;
    field->next_ = p + n;
  }
  return Done(kOk);
}

// index is the number of fields to step over, so 0 puts the field first. Packing comes before the
// gap is opened, which means a refused field leaves no hole behind.
MoxErr MoxMsg::Insert(uint32_t index, MoxField* field) {
  if (field == nullptr) return Done(kBadArg);
  if (field->result_.code != 0) return Done(field->result_);
  if (capture_) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "INSERT:%d", static_cast<int>(index));
    MOXMSG_CAPTURE(entry, field);
  }
  if (!NativeKind(kind_)) return Done(kNotMox);
  MoxMsg* owner = field->owner_;
  unsigned char* position = field->position_;
  unsigned char* next = field->next_;

  unsigned char* place = First();
  for (uint32_t i = 0; place != nullptr && i < index; ++i) place = Next(place);
  // An index past the last field is no error: the field goes to the end.
  if (place == nullptr) place = end_;

  uint32_t n = field->PackSize(this);
  Staged staged;
  unsigned char* bytes = staged.Reserve(n);
  if (bytes == nullptr) return Done(kNoMemory);
  MoxErr r = field->Pack(this, bytes);
  if (r.code != 0) {
    field->owner_ = owner, field->position_ = position, field->next_ = next;
    return Done(r);
  }

  // Without a buffer there is no place yet. Adjust then allocates one and the field starts at
  // offset 0.
  size_t offset = place ? static_cast<size_t>(place - start_) : 0;
  r = Adjust(place, n);
  if (r.code != 0) {
    field->owner_ = owner, field->position_ = position, field->next_ = next;
    return r;
  }
  place = start_ + offset;
  std::memcpy(place, bytes, n);
  if (owner) {
    field->owner_ = owner;
    field->position_ = position;
    field->next_ = next;
  } else {
    field->position_ = place;
    field->next_ = place + n;
  }
  return Done(kOk);
}

// Rewrites just the length byte and the name; descriptor, value and hint keep their bytes and at
// most shift. A null newName leaves the field without a name.
MoxErr MoxMsg::Rename(const char* name, const char* newName) {
  if (name == nullptr) return Done(kNotFound);
  if (capture_) {
    // The recorder gets the new name as the field's name and the old one as its text value.
    MoxField arg(newName, MOXMSG_STRING, 0, name);
    MOXMSG_CAPTURE("RENAME", &arg);
  }
  unsigned char* p = Find(name);
  if (p == nullptr) return Done(kNotFound);
  if (!NativeKind(kind_)) return Done(kNotMox);
  MoxField old;
  // This unpack is a check: a field that cannot be read is not edited.
  old.SetNamesOnly(true);
  MoxErr r = old.UnPack(this, p);
  if (r.code != 0) return Done(r);

  // The new name is copied first: it may lie in this buffer, which the
  // room-making step moves.
  char copy[256];
  uint32_t length = 0;
  if (newName != nullptr) {
    size_t l = std::strlen(newName) + 1;
    // The length counts the NUL and is capped at 255, so a name of 300 characters keeps its first
    // 254.
    length = l > 255 ? 255 : static_cast<uint32_t>(l);
    std::memcpy(copy, newName, length - 1);
    copy[length - 1] = '\0';
    newName = copy;
  }
  uint32_t oldLength = p[0];
  size_t offset = static_cast<size_t>(p - start_);
  if (length != oldLength) {
    // The shift starts right behind the old name, at the descriptor. Renaming "id" (3 bytes with
    // NUL) to "count" (6) is Adjust(p + 4, 3).
    r = Adjust(p + 1 + oldLength, static_cast<int64_t>(length) - static_cast<int64_t>(oldLength));
    if (r.code != 0) return r;
    p = start_ + offset;
  }
  p[0] = static_cast<unsigned char>(length);
  if (length != 0) {
    std::memcpy(p + 1, newName, length - 1);
    p[length] = '\0';
  }
  return Done(kOk);
}

// position has to be the first byte of a field; the test here covers just the range. The two other
// forms look the field up and end here, where the null of a failed lookup becomes kNotFound.
MoxErr MoxMsg::Remove(unsigned char* position) {
  if (position == nullptr || start_ == nullptr || position < MoxMsgP::FieldsStart(this) ||
      position >= end_)
    return Done(kNotFound);
  MoxField old;
  old.SetNamesOnly(true);
  MoxErr r = old.UnPack(this, position);
  if (r.code != 0) return Done(r);
  // The end must lie behind the start and inside the message, otherwise the length handed to
  // Adjust would make no sense.
  if (old.next_ == nullptr || old.next_ <= position || old.next_ > end_) return Done(kNotMox);
  int64_t n = old.next_ - position;
  // A negative delta drops the bytes in front of the given place, so the end of the field is
  // passed, not its start.
  return Adjust(position + n, -n);
}

MoxErr MoxMsg::Remove(const char* name) {
  if (name == nullptr) return Done(kNotFound);
  if (capture_) {
    // Removal by name is recorded as a string and removal by index as a 4-byte unsigned integer,
    // so a recorder can tell them apart by type.
    MoxField arg(nullptr, MOXMSG_STRING, 0, name);
    MOXMSG_CAPTURE("REMOVE", &arg);
  }
  return Remove(Find(name));
}

MoxErr MoxMsg::Remove(uint32_t index) {
  if (capture_) {
    MoxField arg(nullptr, MOXMSG_UINT, 4, &index);
    MOXMSG_CAPTURE("REMOVE", &arg);
  }
  return Remove(Find(index));
}

#undef MOXMSG_CAPTURE

// ---------------------------------------------------------------------------
// Typed Update and Insert: a temporary cursor made from the arguments.

namespace {
// A null nested message stands for an empty one.
struct NestedArg {
  // The empty message lives inside the object, so a NestedArg has to outlive the cursor made from
  // its pointer.
  explicit NestedArg(MoxMsg* msg) : use(msg ? msg : &empty) {}
  MoxMsg empty;
  MoxMsg* use;
};
}  // namespace

// Each row gives the C++ type, the field type and the width in bytes, which must equal the size of
// the C++ type.
#define MOXMSG_TYPED_SCALARS(X)      \
  X(signed char, MOXMSG_INT, 1)      \
  X(unsigned char, MOXMSG_UINT, 1)   \
  X(short, MOXMSG_INT, 2)            \
  X(unsigned short, MOXMSG_UINT, 2)  \
  X(int32_t, MOXMSG_INT, 4)          \
  X(uint32_t, MOXMSG_UINT, 4)        \
  X(long long, MOXMSG_INT, 8)        \
  X(unsigned long long, MOXMSG_UINT, 8) \
  X(float, MOXMSG_REAL, 4)           \
  X(double, MOXMSG_REAL, 8)

#define MOXMSG_UPDATE_SCALAR(T, type, size)          \
  MoxErr MoxMsg::Update(const char* name, T v) {     \
    MoxField f(name, type, size, &v);                \
    return Update(&f);                               \
  }                                                  \
  MoxErr MoxMsg::Insert(uint32_t index, const char* name, T v) { \
    MoxField f(name, type, size, &v);                \
    return Insert(index, &f);                        \
  }                                                  \
  MoxErr MoxField::Update(const char* name, T v) {   \
    MoxField f(name, type, size, &v);                \
    return Update(&f);                               \
  }
// Ten rows with three functions each give thirty overloads.
MOXMSG_TYPED_SCALARS(MOXMSG_UPDATE_SCALAR)
#undef MOXMSG_UPDATE_SCALAR
#undef MOXMSG_TYPED_SCALARS

MoxErr MoxMsg::Update(const char* name, const char* text) {
  MoxField f(name, MOXMSG_STRING, 0, text);
  return Update(&f);
}

MoxErr MoxMsg::Update(const char* name, MoxMsg* msg) {
  NestedArg nested(msg);
  MoxField f(name, MOXMSG_MESSAGE, 0, nested.use);
  return Update(&f);
}

// The type argument just selects this overload; the field is written as a 1-byte BOOLEAN whatever
// is passed.
MoxErr MoxMsg::Update(const char* name, MoxMsg_type, unsigned char v) {
  MoxField f(name, MOXMSG_BOOLEAN, 1, &v);
  return Update(&f);
}

// The offset travels as the size of an unsigned hint that has no value of its own.
MoxErr MoxMsg::Update(const char* name, const void* data, uint32_t size, uint32_t offset) {
  MoxField f(name, MOXMSG_PARTIAL, size, data, MOXMSG_UINT, offset, nullptr);
  return Update(&f);
}

MoxErr MoxMsg::Update(const char* name, const void* data, uint32_t count,
                      MoxMsg_type elementType, uint32_t elementSize) {
  uint32_t size;
  // The total is worked out before the cursor is built, 40 bytes for ten elements of 4; a count
  // and size that ArrayBytes refuses never reach the message.
  if (!moxmsg_internal::ArrayBytes(count, elementSize, &size)) return Done(kBadArg);
  MoxField f(name, MOXMSG_ARRAY, size, data, elementType, elementSize, nullptr);
  return Update(&f);
}

MoxErr MoxMsg::Update(const char* name, MoxMsg_type type, uint32_t size, const void* value) {
  MoxField f(name, type, size, value);
  return Update(&f);
}

MoxErr MoxMsg::Update(const char* name, MoxMsg_type type, uint32_t size, const void* value,
                      MoxMsg_type hintType, uint32_t hintSize, const void* hintValue) {
  MoxField f(name, type, size, value, hintType, hintSize, hintValue);
  return Update(&f);
}

MoxErr MoxMsg::Insert(uint32_t index, const char* name, const char* text) {
  MoxField f(name, MOXMSG_STRING, 0, text);
  return Insert(index, &f);
}

MoxErr MoxMsg::Insert(uint32_t index, const char* name, MoxMsg* msg) {
  NestedArg nested(msg);
  MoxField f(name, MOXMSG_MESSAGE, 0, nested.use);
  return Insert(index, &f);
}

// ---------------------------------------------------------------------------
// Cursor setters

// A source whose construction was refused gives an empty cursor that keeps
// the refusal (code 1), so that handing it to a message changes nothing and
// reports the refusal instead of writing an empty field.
MoxErr MoxField::Update(MoxField* other) {
  // Updating a cursor from itself is refused because ReUse would reset the source before it is
  // copied.
  if (other == nullptr || other == this) return Done(kBadArg);
  ReUse();
  if (other->result_.code != 0) return Done(other->result_.code);
  *this = *other;
  return Done(kOk);
}

MoxErr MoxField::Update(const char* name, const char* text) {
  MoxField f(name, MOXMSG_STRING, 0, text);
  return Update(&f);
}

MoxErr MoxField::Update(const char* name, MoxMsg* msg) {
  MoxField f(name, MOXMSG_MESSAGE, 0, msg);
  return Update(&f);
}

MoxErr MoxField::Update(const char* name, MoxMsg_type, unsigned char v) {
  MoxField f(name, MOXMSG_BOOLEAN, 1, &v);
  return Update(&f);
}

MoxErr MoxField::Update(const char* name, const void* data, uint32_t size, uint32_t offset) {
  MoxField f(name, MOXMSG_PARTIAL, size, data, MOXMSG_UINT, offset, nullptr);
  return Update(&f);
}

MoxErr MoxField::Update(const char* name, const void* data, uint32_t count,
                        MoxMsg_type elementType, uint32_t elementSize) {
  uint32_t size;
  // A refused size returns before the other Update runs, so the cursor is not reset and keeps its
  // earlier contents.
  if (!moxmsg_internal::ArrayBytes(count, elementSize, &size)) return Done(kBadArg);
  MoxField f(name, MOXMSG_ARRAY, size, data, elementType, elementSize, nullptr);
  return Update(&f);
}

MoxErr MoxField::Update(const char* name, MoxMsg_type type, uint32_t size, const void* value) {
  MoxField f(name, type, size, value);
  return Update(&f);
}

MoxErr MoxField::Update(const char* name, MoxMsg_type type, uint32_t size, const void* value,
                        MoxMsg_type hintType, uint32_t hintSize, const void* hintValue) {
  MoxField f(name, type, size, value, hintType, hintSize, hintValue);
  return Update(&f);
}

// Works on the cursor alone: unlike MoxMsg::Rename there is no lookup and no Adjust.
MoxErr MoxField::Rename(const char* name) {
  SetName(name);
  return Done(kOk);
}
