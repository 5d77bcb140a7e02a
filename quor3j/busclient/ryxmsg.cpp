// ryxmsg buffers: building, lookup by dotted name, local form and walking.
//
// Buffer: u32 total length (header included), u32 magic 0x9955EEAA, then
// fields back to back: u8 name length (with NUL, 0 = unnamed), the name,
// u8 type, u8 size (0..119 direct, 121 + u16, 122 + u32, others direct),
// the data. Messages come from the daemon, so every reader checks each field
// against the message's length word before it reads it.
#include "busclient/ryx_int.h"
#include "busclient/ryx_session_int.h"
#include "busclient/ryxmsg_int.h"

#include <cstring>

namespace {

// Static storage keeps the pointer valid after _ryxmsgl_local_form has handed it out for a string
// field without data.
const unsigned char kEmptyString[1] = {0};

// Names looked up, and the nested part of a dotted name appended to, may have
// up to this many characters; a field's own name holds at most one less.
const size_t kMaxLookupName = 100;

bool oneOf(uint32_t v, uint32_t a, uint32_t b) { return v == a || v == b; }
bool intSize(uint32_t s) { return s == 1 || s == 2 || s == 4 || s == 8; }

// Writes the size byte and any extended size for a data size.
unsigned char *putSize(unsigned char *p, uint32_t size) {
  // An extended size word counts its own bytes as well. A size of 200 is written as 121 and the
  // word 202, a size of 30000 as 122 and 30004; _ryxmsg_fieldDecode subtracts the 2 or 4 again.
  if (size < 120) {
    *p++ = static_cast<unsigned char>(size);
  } else if (size < 30000) {
    *p++ = 121;
    ryx_set_u16(p, static_cast<uint16_t>(size + 2));
    p += 2;
  } else {
    *p++ = 122;
    ryx_set_u32(p, size + 4);
    p += 4;
  }
  return p;
}

// Any size other than 1, 2 or 4 reads eight bytes, so the caller must have checked the width.
// memcpy lets data sit at any alignment.
int64_t readNativeInt(const void *data, uint32_t size, bool isSigned) {
  switch (size) {
    case 1: {
      int8_t v;
      std::memcpy(&v, data, 1);
      return isSigned ? v : static_cast<uint8_t>(v);
    }
    case 2: {
      int16_t v;
      std::memcpy(&v, data, 2);
      return isSigned ? v : static_cast<uint16_t>(v);
    }
    case 4: {
      int32_t v;
      std::memcpy(&v, data, 4);
      // The step through uint32_t stops sign extension: four bytes of 0xFF give 4294967295 when
      // unsigned, not -1.
      return isSigned ? static_cast<int64_t>(v) : static_cast<int64_t>(static_cast<uint32_t>(v));
    }
    default: {
      int64_t v;
      std::memcpy(&v, data, 8);
      return v;
    }
  }
}

// Finds the first field of this level named by 'component' (len bytes).
int findComponent(const unsigned char *msg, const char *component, size_t len,
                  ryx_field *found) {
  ryx_fieldWalker walker(msg);
  ryx_field f;
  int rc;
  while ((rc = walker.next(&f)) == 1) {
    // nameLength counts the NUL, hence len + 1. Comparing lengths first also rules out unnamed
    // fields, whose name is null. component may run on into the rest of a dotted name, so it is
    // compared by length and not as a C string.
    if (f.nameLength == static_cast<int>(len) + 1 && std::memcmp(f.name, component, len) == 0) {
      *found = f;
      return RYXMSG_OK;
    }
  }
  // The walk stops at the first match, so a later field with the same name is not reached and
  // damage behind the match goes unreported.
  return rc < 0 ? RYXMSG_INVALID_DATA : RYXMSG_NOT_FOUND;
}

// Resolves one component per call: for "a.b.c" it finds a, then calls itself on a's data with
// "b.c". At least eight bytes of msg must be readable, because the magic is read before the length
// is looked at.
int getField(const unsigned char *msg, const char *name, ryx_field *out) {
  if (ryx_get_u32(msg + 4) != RYXMSG_MAGIC) return RYXMSG_NOT_INITIALIZED;
  const char *dot = std::strchr(name, '.');
  size_t len = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
  // A length of zero catches a leading, doubled or trailing dot, such as "a..b", when the
  // recursion reaches the empty part.
  if (len == 0 || len > kMaxLookupName) return RYXMSG_INVALID_NAME;
  ryx_field f;
  int rc = findComponent(msg, name, len, &f);
  if (rc != RYXMSG_OK) return rc;
  if (!dot) {
    *out = f;
    return RYXMSG_OK;
  }
  if (f.type != RYXMSG_TYPE_MSG) return RYXMSG_NOT_FOUND;
  // The nested call reads a header and trusts its length word, so both must be shown to lie inside
  // this field first.
  if (!ryx_nestedFits(f.data, f.size)) return RYXMSG_INVALID_DATA;
  return getField(f.data, dot + 1, out);
}

// Adds the field behind the last byte in use and raises the length word only on success. With a
// dotted name it goes down into the nested message and, on the way back, raises the length of each
// enclosing level.
int appendAt(unsigned char *buf, uint64_t capacity, const char *name, ryxmsg_Type type,
             uint32_t size, const void *data) {
  if (ryx_get_u32(buf + 4) != RYXMSG_MAGIC) return RYXMSG_NOT_INITIALIZED;
  uint32_t length = ryx_get_u32(buf);
  if (length < RYXMSG_HEADER) return RYXMSG_NOT_INITIALIZED;
  // This also refuses a stored length beyond the capacity, so the subtractions from capacity below
  // cannot wrap.
  if (length >= capacity) return RYXMSG_NO_ROOM;
  const char *dot = name ? std::strchr(name, '.') : nullptr;
  if (!dot) {
    uint64_t room = capacity - length;
    uint32_t written = 0;
    int rc = _ryx_assignField(buf + length, room > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(room),
                              name, type, size, data, &written);
    if (rc == RYXMSG_OK) ryx_set_u32(buf, length + written);
    return rc;
  }
  size_t len = static_cast<size_t>(dot - name);
  if (len == 0 || len > kMaxLookupName) return RYXMSG_INVALID_NAME;
  ryx_field f;
  int rc = findComponent(buf, name, len, &f);
  if (rc != RYXMSG_OK) return rc;
  // The field must be a nested message and the last field of this level.
  if (f.type != RYXMSG_TYPE_MSG || f.next != buf + length) return RYXMSG_INVALID_ARG;
  // The nested length word is the field's size only with the u32 form.
  if (f.data[-1] != 122 || !ryx_nestedFits(f.data, f.size) || ryx_get_u32(f.data) != f.size)
    return RYXMSG_INVALID_DATA;
  // The nested message can grow where it stands because it ends where buf ends. Any field behind
  // it would be overwritten, which is why only the last field is accepted above.
  unsigned char *nested = const_cast<unsigned char *>(f.data);
  // Kept before the recursive call, which changes the length word in place.
  uint32_t nestedLength = f.size;
  // The nested message may use its own bytes plus all that is free behind buf. With capacity 1000,
  // length 100 and a nested length of 40, it starts at 60 and gets 940.
  rc = appendAt(nested, capacity - length + nestedLength, dot + 1, type, size, data);
  // This level grows by as much as the nested one: if that went from 40 to 52, a length of 100
  // becomes 112. The nested length word doubles as the field's size, so no other size needs
  // changing.
  if (rc == RYXMSG_OK) ryx_set_u32(buf, length + (ryx_get_u32(nested) - nestedLength));
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the other ryxmsg files

bool ryx_nestedFits(const unsigned char *data, uint32_t size) {
  // The size test comes first so that the length word can be read. A length below size is
  // accepted; the bytes after it are then not part of the message. The magic is left to the
  // callers.
  if (size < RYXMSG_HEADER) return false;
  uint32_t length = ryx_get_u32(data);
  return length >= RYXMSG_HEADER && length <= size;
}

// The end comes from the message's own length word, so the caller must know that this many bytes
// are readable. A length below the header size puts end_ before pos_, and next() then reports no
// fields.
ryx_fieldWalker::ryx_fieldWalker(const unsigned char *msg)
    : pos_(msg + RYXMSG_HEADER), end_(msg + ryx_get_u32(msg)), failed_(false) {}

// Returns 1 with a field, 0 at the end and -1 on damage. A failure sticks, since the start of a
// following field can no longer be known.
int ryx_fieldWalker::next(ryx_field *f) {
  if (failed_) return -1;
  // A single trailing byte is never read as a field.
  if (end_ - pos_ < 2) return 0;
  const unsigned char *next;
  int type = _ryxmsg_fieldDecode(pos_, end_, &next, &f->name, &f->nameLength, &f->type, &f->size,
                                 &f->data);
  if (type < 0) {
    failed_ = true;
    return -1;
  }
  f->next = next;
  pos_ = next;
  return 1;
}

extern "C" {

// Decodes one field between field and end and returns its type, or -1. Outputs are set only after
// every check has passed, and each of them may be null. Unknown types are let through, as the size
// byte alone tells where the field ends.
int _ryxmsg_fieldDecode(const unsigned char *field, const unsigned char *end,
                        const unsigned char **next, const char **name, int *nameLength,
                        ryxmsg_Type *type, uint32_t *size, const unsigned char **data) {
  const unsigned char *p = field;
  if (!p || !end || p >= end) return -1;
  int nl = *p++;
  const char *fieldName = nullptr;
  if (nl > 0) {
    // The NUL has to be the last byte of the stated length, so string functions used on the name
    // stop inside the field.
    if (end - p < nl || p[nl - 1] != '\0') return -1;
    fieldName = reinterpret_cast<const char *>(p);
    p += nl;
  }
  if (end - p < 2) return -1;
  int t = *p++;
  int sizeByte = *p++;
  uint64_t dataSize;
  const unsigned char *d;
  // A subject starts with its own u16 length, which serves as the extended size word; its data
  // therefore begins at that word. For word 202 a subject has 202 bytes from the word on, an
  // opaque field 200 bytes after it.
  if (sizeByte == 121) {
    if (end - p < 2) return -1;
    uint32_t word = ryx_get_u16(p);
    // A smaller word could not even count itself, and the subtraction below would wrap to a huge
    // size.
    if (word < 2) return -1;
    if (t == RYXMSG_TYPE_SUBJECT) {
      d = p;
      dataSize = word;
    } else {
      d = p + 2;
      dataSize = word - 2;
    }
  } else if (sizeByte == 122) {
    if (end - p < 4) return -1;
    uint32_t word = ryx_get_u32(p);
    if (word < 4) return -1;
    // Nested messages and envelopes begin with their own u32 length, so the word is part of their
    // data. Other types have it cut off.
    if (t == RYXMSG_TYPE_MSG || t == RYXMSG_TYPE_ENCRYPTED) {
      d = p;
      dataSize = word;
    } else {
      d = p + 4;
      dataSize = word - 4;
    }
  } else {
    d = p;
    dataSize = static_cast<uint64_t>(sizeByte);
  }
  // Compared as a remaining count, before d + dataSize is formed, so no pointer beyond end is ever
  // computed.
  if (static_cast<uint64_t>(end - d) < dataSize) return -1;
  if (next) *next = d + dataSize;
  if (name) *name = fieldName;
  if (nameLength) *nameLength = nl;
  if (type) *type = t;
  if (size) *size = static_cast<uint32_t>(dataSize);
  if (data) *data = d;
  return t;
}

// Makes an empty message, one whose length is just the header. The capacity is not stored, so each
// append has to be given it again.
int ryxmsg_Init(ryx_Session, void *buffer, uint32_t capacity) {
  if (!buffer) return RYXMSG_INVALID_ARG;
  if (capacity < RYXMSG_HEADER) return RYXMSG_NO_ROOM;
  unsigned char *b = static_cast<unsigned char *>(buffer);
  ryx_set_u32(b, RYXMSG_HEADER);
  ryx_set_u32(b + 4, RYXMSG_MAGIC);
  return RYXMSG_OK;
}

// Only the magic is checked; the length word is returned as it stands, without a test against the
// memory behind buffer.
int ryxmsg_Length(ryx_Session, const void *buffer, uint32_t *length) {
  if (!buffer || !length) return RYXMSG_INVALID_ARG;
  const unsigned char *b = static_cast<const unsigned char *>(buffer);
  if (ryx_get_u32(b + 4) != RYXMSG_MAGIC) return RYXMSG_NOT_INITIALIZED;
  *length = ryx_get_u32(b);
  return RYXMSG_OK;
}

// Writes one complete field at dest in two passes: the first switch checks type, size and room and
// may replace size, the second writes. *written is set only on success and includes the name, type
// and size bytes.
int _ryx_assignField(unsigned char *dest, uint32_t room, const char *name, ryxmsg_Type type,
                     uint32_t size, const void *data, uint32_t *written) {
  if (!dest || !data) return RYXMSG_INVALID_ARG;
  uint64_t nameLength = name ? std::strlen(name) + 1 : 0;
  if (nameLength > RYXMSG_MAX_NAME) return RYXMSG_INVALID_NAME;
  // Keeps the subtraction below from wrapping when room is small.
  if (nameLength + 2 > room) return RYXMSG_NO_ROOM;
  // What is left for the type byte, the size bytes and the data.
  uint64_t left = room - 1 - nameLength;
  // Three bytes are exactly what a boolean needs for type, size and value, so its case below has
  // no room test of its own.
  if (left < 3) return RYXMSG_NO_ROOM;
  unsigned char *p = dest;
  const unsigned char *src = static_cast<const unsigned char *>(data);
  // Check everything before writing: a refused field leaves no bytes behind.
  switch (type) {
    case RYXMSG_TYPE_BADDATA:
    case RYXMSG_TYPE_NONE:
      return RYXMSG_INVALID_ARG;
    case RYXMSG_TYPE_MSG:
    case RYXMSG_TYPE_ENCRYPTED: {
      uint32_t magic = type == RYXMSG_TYPE_MSG ? RYXMSG_MAGIC : RYXMSG_CRYPT_MAGIC;
      // For messages and envelopes the caller's size is ignored; the length word in the data
      // replaces it.
      if (ryx_get_u32(src + 4) != magic) return RYXMSG_NOT_INITIALIZED;
      uint64_t length = ryx_get_u32(src);
      if (length < (type == RYXMSG_TYPE_MSG ? 8u : 9u)) return RYXMSG_INVALID_DATA;
      // One byte always stays spare. An unnamed message of 40 bytes takes 43 in all, yet a room of
      // 43 is refused and 44 accepted.
      if (length + 1 >= left - 1) return RYXMSG_NO_ROOM;
      size = static_cast<uint32_t>(length);
      break;
    }
    case RYXMSG_TYPE_SUBJECT: {
      uint64_t length = ryx_get_u16(src);
      if (!_ryx_subjValid(src, length)) return RYXMSG_INVALID_DATA;
      if (length + 1 >= left - 1) return RYXMSG_NO_ROOM;
      size = static_cast<uint32_t>(length);
      break;
    }
    case RYXMSG_TYPE_DATETIME:
      // The size refers to the 12-byte local form; only 8 bytes of data go into the field.
      if (size < 12) return RYXMSG_INVALID_ARG;
      if (left - 1 <= 9) return RYXMSG_NO_ROOM;
      break;
    case RYXMSG_TYPE_BOOLEAN:
      if (size != 1 && size != 2 && size != 4) return RYXMSG_INVALID_ARG;
      break;
    case RYXMSG_TYPE_IPDATA:
    case RYXMSG_TYPE_INT:
    case RYXMSG_TYPE_UINT:
    case RYXMSG_TYPE_REAL:
      if (static_cast<uint64_t>(size) + 1 >= left - 1) return RYXMSG_NO_ROOM;
      if ((type == RYXMSG_TYPE_IPDATA && !oneOf(size, 2, 4)) ||
          ((type == RYXMSG_TYPE_INT || type == RYXMSG_TYPE_UINT) && !intSize(size)) ||
          (type == RYXMSG_TYPE_REAL && !oneOf(size, 4, 8)))
        return RYXMSG_INVALID_ARG;
      break;
    case RYXMSG_TYPE_OPAQUE:
    case RYXMSG_TYPE_STRING:
      // Size 0 means a C string to be measured, with its NUL counted in.
      if (type == RYXMSG_TYPE_STRING && size == 0)
        size = static_cast<uint32_t>(std::strlen(static_cast<const char *>(data)) + 1);
      // Reserves the longest size form, five bytes, whatever the size. An unnamed 3-byte string
      // takes 6 bytes but needs a room of 11.
      if (static_cast<uint64_t>(size) + 5 >= left - 1) return RYXMSG_NO_ROOM;
      break;
    default:
      // No size rule for this type: a field without a size byte would make
      // the rest of the message unreadable.
      return RYXMSG_INVALID_DATA;
  }

  *p++ = static_cast<unsigned char>(nameLength);
  if (nameLength) {
    std::memcpy(p, name, nameLength);
    p += nameLength;
  }
  *p++ = static_cast<unsigned char>(type);
  switch (type) {
    case RYXMSG_TYPE_MSG:
    case RYXMSG_TYPE_ENCRYPTED:
      *p++ = 122;
      // The first word of the copied message follows the 122 directly and so acts as the extended
      // size. appendAt relies on this to grow a nested message in place.
      std::memmove(p, src, size);
      p += size;
      break;
    case RYXMSG_TYPE_SUBJECT:
      *p++ = 121;
      std::memmove(p, src, size);
      p += size;
      break;
    case RYXMSG_TYPE_DATETIME: {
      ryxmsg_Datetime dt;
      std::memcpy(&dt, src, sizeof dt);
      *p++ = 8;
      ryx_set_u32(p, static_cast<uint32_t>(dt.seconds));
      // The second word holds the sign byte on top and 24 bits of subseconds below: high 255 with
      // subsecond 5 gives 0xFF000005. The mask keeps a larger subsecond out of the sign byte.
      ryx_set_u32(p + 4, (static_cast<uint32_t>(dt.high & 0xFF) << 24) |
                             (static_cast<uint32_t>(dt.subsecond) & 0xFFFFFFu));
      p += 8;
      break;
    }
    case RYXMSG_TYPE_BOOLEAN:
      *p++ = 1;
      *p++ = static_cast<unsigned char>(readNativeInt(src, size, false) & 0xFF);
      break;
    case RYXMSG_TYPE_IPDATA:
      *p++ = static_cast<unsigned char>(size);
      // IP data are already in network order in local form, so they are not swapped.
      std::memcpy(p, src, size);
      p += size;
      break;
    case RYXMSG_TYPE_INT:
    case RYXMSG_TYPE_UINT:
    case RYXMSG_TYPE_REAL:
      *p++ = static_cast<unsigned char>(size);
      // Numbers, reals included, are stored most significant byte first. On a little-endian host
      // 0x01020304 lies in memory as 04 03 02 01 and is written as 01 02 03 04.
      for (uint32_t i = 0; i < size; ++i) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        p[i] = src[i];
#else
        p[i] = src[size - 1 - i];
#endif
      }
      p += size;
      break;
    default:  // opaque bytes and strings
      p = putSize(p, size);
      std::memmove(p, src, size);
      p += size;
      break;
  }
  if (written) *written = static_cast<uint32_t>(p - dest);
  return RYXMSG_OK;
}

int _ryxmsgl_Append(void *buffer, uint32_t capacity, const char *name, ryxmsg_Type type,
                    uint32_t size, const void *data) {
  if (!buffer || !data) return RYXMSG_INVALID_ARG;
  return appendAt(static_cast<unsigned char *>(buffer), capacity, name, type, size, data);
}

int ryxmsg_Append(ryx_Session, void *buffer, uint32_t capacity, const char *name,
                  ryxmsg_Type type, uint32_t size, const void *data) {
  return _ryxmsgl_Append(buffer, capacity, name, type, size, data);
}

// Gives the field as stored: *data points into buffer and numbers are still in network order.
// _ryxmsgl_local_form makes the value usable. The first parameter is ignored.
int ryxmsg_GetField(void *, const void *buffer, const char *name, ryxmsg_Type *type,
                    uint32_t *size, const void **data) {
  if (!buffer || !name) return RYXMSG_INVALID_ARG;
  ryx_field f;
  int rc = getField(static_cast<const unsigned char *>(buffer), name, &f);
  if (rc != RYXMSG_OK) return rc;
  if (type) *type = f.type;
  if (size) *size = f.size;
  if (data) *data = f.data;
  return RYXMSG_OK;
}

// Turns a stored value into its local form. Date-times, IP data and numbers are built in area and
// *data is redirected there; other types keep pointing into the message. On failure *size and
// *data are unchanged.
int _ryxmsgl_local_form(void *area, uint32_t areaSize, ryxmsg_Type type, uint32_t *size,
                        const void **data) {
  if (!size || !data || !*data) return RYXMSG_INVALID_ARG;
  const unsigned char *d = static_cast<const unsigned char *>(*data);
  unsigned char *a = static_cast<unsigned char *>(area);
  uint32_t s = *size;
  switch (type) {
    case RYXMSG_TYPE_DATETIME: {
      if (s != 8) return RYXMSG_INVALID_DATA;
      if (!a || areaSize < 12) return RYXMSG_NO_ROOM;
      ryxmsg_Datetime dt;
      // Byte 4 is the top of the second word, where _ryx_assignField puts the sign byte.
      dt.high = d[4];
      dt.seconds = static_cast<int32_t>(ryx_get_u32(d));
      dt.subsecond = static_cast<int32_t>(ryx_get_u32(d + 4) & 0xFFFFFFu);
      std::memcpy(a, &dt, sizeof dt);
      *size = sizeof dt;
      *data = a;
      return RYXMSG_OK;
    }
    case RYXMSG_TYPE_IPDATA:
      if (!oneOf(s, 2, 4)) return RYXMSG_INVALID_DATA;
      if (!a || areaSize < s) return RYXMSG_NO_ROOM;
      std::memcpy(a, d, s);
      *data = a;
      return RYXMSG_OK;
    case RYXMSG_TYPE_INT:
    case RYXMSG_TYPE_UINT:
    case RYXMSG_TYPE_REAL:
      // The width test also limits the loop below to eight bytes.
      if ((type == RYXMSG_TYPE_REAL && !oneOf(s, 4, 8)) || !intSize(s)) return RYXMSG_INVALID_DATA;
      if (!a || areaSize < s) return RYXMSG_NO_ROOM;
      for (uint32_t i = 0; i < s; ++i) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        a[i] = d[i];
#else
        a[i] = d[s - 1 - i];
#endif
      }
      *data = a;
      return RYXMSG_OK;
    case RYXMSG_TYPE_MSG:
      if (!ryx_nestedFits(d, s)) return RYXMSG_INVALID_DATA;
      return RYXMSG_OK;
    case RYXMSG_TYPE_SUBJECT:
      if (!_ryx_subjValid(d, s)) return RYXMSG_INVALID_DATA;
      return RYXMSG_OK;
    case RYXMSG_TYPE_ENCRYPTED:
      // An envelope has at least nine bytes, header and type byte, and its own length must not
      // reach past the field.
      if (s < 9 || ryx_get_u32(d) < 9 || ryx_get_u32(d) > s) return RYXMSG_INVALID_DATA;
      return RYXMSG_OK;
    case RYXMSG_TYPE_STRING:
      // An empty string field has no bytes to point at.
      if (s == 0) *data = kEmptyString;
      return RYXMSG_OK;
    // Opaque data, booleans and unknown types pass unchecked; a boolean's width is tested only
    // when it is converted.
    default:
      return RYXMSG_OK;
  }
}

int _ryxmsgl_Get(void *area, uint32_t areaSize, const void *buffer, const char *name,
                 ryxmsg_Type *type, uint32_t *size, const void **data) {
  ryxmsg_Type t;
  uint32_t s;
  const void *d;
  int rc = ryxmsg_GetField(area, buffer, name, &t, &s, &d);
  if (rc != RYXMSG_OK) return rc;
  rc = _ryxmsgl_local_form(area, areaSize, t, &s, &d);
  if (rc != RYXMSG_OK) return rc;
  if (type) *type = t;
  if (size) *size = s;
  if (data) *data = d;
  return RYXMSG_OK;
}

// Converted values live in the session's getArea, so the next call with the same session
// overwrites them. Copy a value that must last longer.
int ryxmsg_Get(ryx_Session session, const void *buffer, const char *name, ryxmsg_Type *type,
               uint32_t *size, const void **data) {
  if (!session) return RYXMSG_INVALID_SESSION;
  return _ryxmsgl_Get(session->getArea.u.bytes, sizeof session->getArea.u.bytes, buffer, name,
                      type, size, data);
}

int ryxmsg_GetConv(ryx_Session session, const void *buffer, const char *name, ryxmsg_Type toType,
                   uint32_t toSize, void *toBuffer) {
  // A local area will do, since the value is converted into toBuffer before returning. A pointer
  // from an earlier ryxmsg_Get stays intact.
  _ryxmsg_convArea area;
  ryxmsg_Type t;
  uint32_t s;
  const void *d;
  int rc = _ryxmsgl_Get(area.u.bytes, sizeof area.u.bytes, buffer, name, &t, &s, &d);
  if (rc != RYXMSG_OK) return rc;
  return ryxmsg_Conv(session, toType, toSize, toBuffer, t, s, d);
}

// Walks one level only and compares name with the whole field name, so dots have no special
// meaning; a null name visits every field. A nonzero return from the callback ends the walk, with
// RYXMSG_OK returned and the value in *result.
int _ryxmsgl_Apply(ryx_Session session, _ryxmsg_convArea *area, const void *buffer,
                   const char *name, ryxmsg_ApplyCallback callback, void *closure, int *result) {
  if (result) *result = 0;
  if (!buffer || !callback) return RYXMSG_INVALID_ARG;
  // Twelve bytes are the largest local form built there, a date-time.
  if (!area || area->size < 12) return RYXMSG_NO_ROOM;
  // Limits a size set by the caller to the bytes the area really has.
  uint32_t areaSize = area->size > sizeof area->u.bytes ? sizeof area->u.bytes : area->size;
  const unsigned char *msg = static_cast<const unsigned char *>(buffer);
  if (ryx_get_u32(msg + 4) != RYXMSG_MAGIC) return RYXMSG_NOT_INITIALIZED;
  ryx_fieldWalker walker(msg);
  ryx_field f;
  int rc;
  bool visited = false;
  while ((rc = walker.next(&f)) == 1) {
    if (name && (!f.name || std::strcmp(f.name, name) != 0)) continue;
    visited = true;
    ryxmsg_Type type = f.type;
    uint32_t size = f.size;
    const void *data = f.data;
    // A value that cannot be converted is reported as BADDATA without data, and the walk goes on,
    // because the field's end is known. The area is reused for each field, so a callback must copy
    // what it wants to keep.
    if (_ryxmsgl_local_form(area->u.bytes, areaSize, type, &size, &data) != RYXMSG_OK) {
      type = RYXMSG_TYPE_BADDATA;
      size = 0;
      data = nullptr;
    }
    int r = callback(session, f.name, type, size, data, closure);
    if (r) {
      if (result) *result = r;
      return RYXMSG_OK;
    }
  }
  // Damage is found only when the walk reaches it, so callbacks may already have run for the
  // fields before it.
  if (rc < 0) return RYXMSG_INVALID_DATA;
  return visited ? RYXMSG_OK : RYXMSG_NOT_FOUND;
}

int ryxmsg_Apply(ryx_Session session, const void *buffer, const char *name,
                 ryxmsg_ApplyCallback callback, void *closure, int *result) {
  _ryxmsg_convArea area;
  area.size = sizeof area.u.bytes;
  return _ryxmsgl_Apply(session, &area, buffer, name, callback, closure, result);
}

}  // extern "C"
