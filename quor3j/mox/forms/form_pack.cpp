// Packed forms: raw (the image of a big-endian host), XDR, and XDR then
// crunched; files of packed forms.
#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "mox/forms/mox_forms_int.h"

namespace forms {
// Turns a form, a header word followed by inline data or by a length and a token for a separate
// block, into bytes and back. The raw encoder writes the outer image first and then appends blocks
// and embedded forms in walk order, while the XDR encoder writes each block or embedded form right
// where it is met; crunching is a byte pass over finished XDR. Decoding mirrors the encoder step
// for step, so a change in the order of one side needs the same change in the other. Decoders
// allocate and register storage as they go, under size and nesting limits, and a failed decode
// frees the partly built form. The extern "C" functions add an eight-byte-style header of two
// big-endian words, encoding and size, and report errors through f_error.
uint32_t g_unpackBlockLimit = 65535;
// The limit above bounds one out-of-line block. This one bounds the sum of all blocks and embedded
// forms made during one unpack; the outer form is not counted.
uint32_t g_unpackTotalLimit = 1u << 20;
}  // namespace forms

using namespace forms;

namespace {

// These four helpers work byte by byte, so the packed side needs no alignment and its order does
// not depend on the host. Get16, Get32, Put16 and Put32 are used for the in-memory side.
inline uint32_t BE32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t BE16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void PutBE16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void PutBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// A zeroed block of size bytes, registered, its token written at slot; null
// after the out-of-memory report (line: where it was wanted) when it cannot
// be had.
unsigned char* NewBlockAt(unsigned char* slot, uint32_t size, int line) {
  unsigned char* block = static_cast<unsigned char*>(Calloc(1, size));
  uint32_t token = block ? Register(block) : 0;
  // A zero token stands for both failures, no memory and no registration. The slot is written only
  // on success, so after a failure it still holds what it held before.
  if (!token) {
    std::free(block);
    NoMemory(line);
    return nullptr;
  }
  Put32(slot, token);
  return block;
}

// The size word of the packed header.
uint32_t PackedSizeWord(const unsigned char* f) {
  uint32_t h = Get32(f);
  // An inline primitive reports its whole size; the other kinds report their data plus the 4-byte
  // header word. UnpackRaw recomputes the same figure from the body and rejects a mismatch.
  if ((h & FORM_INLINE) && (h & FORM_PRIMITIVE)) return FormSize(f);
  return DataSize(f) + 4;
}

// Checks a header word read from outside: the class of a field (expected)
// must match; class-less composites are taken where no class is expected.
ClassRec* ClassFor(uint32_t h, const ClassRec* expected, bool& classLess) {
  // There are three outcomes: a record means accepted, null with classLess set means an accepted
  // class-less composite, and null with classLess clear means rejected. Callers therefore have to
  // test both.
  classLess = false;
  if (h == 0 || h > 0xFFFFu) return nullptr;
  // The whole word is compared, flags included, so a field of the right class but with a different
  // inline or primitive flag is refused.
  if (expected) return expected->ident == h ? const_cast<ClassRec*>(expected) : nullptr;
  if (h == FORM_CLASS_LESS) {
    classLess = true;
    return nullptr;
  }
  ClassRec* r = ById(h & FORM_ID_MASK);
  return r && r->ident == h ? r : nullptr;
}

// Gives the class a field must have. Null puts no demand on the field, which is what happens for
// class-less parents and for sequences held in an out-of-line block.
const ClassRec* FieldClass(const ClassRec* parent, uint32_t i, bool inlineParent) {
  if (!parent || !inlineParent || i >= parent->fields.size()) return nullptr;
  return ById(parent->fields[i].classId);
}

// Bytes swapped between the host and the big-endian image, by data type:
// (offset, width) pairs that apply when the value is large enough.
struct Swap {
  uint8_t offset, width;
};
// Fills out with at most three pairs and returns how many; types made of single bytes need none.
// SwapValue's array has exactly three places, so a type with more pairs needs that array enlarged.
int Swaps(const ClassRec* r, Swap* out) {
  switch (r->dtype) {
    case FDT_INTEGER:
    case FDT_LONG:
    case FDT_U_INT:
    case FDT_U_LONG:
    case FDT_FLOAT:
      out[0] = {0, 4};
      return 1;
    case FDT_SHORT:
    case FDT_U_SHORT:
      out[0] = {0, 2};
      return 1;
    case FDT_DATE:
    case FDT_TIME:
      out[0] = {0, 2};
      out[1] = {2, 2};
      out[2] = {4, 2};
      return 3;
    case FDT_PRICE:
      out[0] = {8, 8};
      return 1;
    case FDT_DOUBLE:
    case FDT_DOUBLE_INT:
    case FDT_GROCERY:
      out[0] = {0, 8};
      return 1;
    case FDT_STRING:
      if (!r->partial) return 0;
      out[0] = {0, 2};
      out[1] = {2, 2};
      return 2;
    default:
      return 0;
  }
}

// Reversing bytes is its own inverse, so the same function serves packing and unpacking. The two
// buffers must be identical or not overlap at all, because of memcpy.
void SwapValue(const ClassRec* r, const unsigned char* from, unsigned char* to, uint32_t size) {
  if (to != from) std::memcpy(to, from, size);
  Swap sw[3];
  int n = Swaps(r, sw);
  for (int i = 0; i < n; ++i) {
    // A short value keeps its incomplete tail unswapped. With FDT_DATE and size 4, the pairs at 0
    // and 2 are swapped, and the one at 4 is skipped since 4 + 2 > 4.
    if (sw[i].offset + sw[i].width > size) continue;
    unsigned char* p = to + sw[i].offset;
    for (int a = 0, b = sw[i].width - 1; a < b; ++a, --b) {
      unsigned char t = p[a];
      p[a] = p[b];
      p[b] = t;
    }
  }
}

// --- raw encoding

struct Out {
  // A bounded writer. Once a request does not fit, ok stays false and later requests fail too, so
  // an overflow cannot be followed by a smaller write that happens to fit.
  unsigned char* p;
  uint32_t cap;
  uint32_t n = 0;
  bool ok = true;
  unsigned char* Take(uint32_t len) {
    // n never exceeds cap, so the subtraction cannot wrap, whereas n + len could for a large len.
    if (!ok || len > cap - n) {
      ok = false;
      return nullptr;
    }
    unsigned char* at = p + n;
    n += len;
    return at;
  }
};

bool RawImage(Out& o, const unsigned char* f, int depth);

// Writes a sequence at the same offsets it has in memory, which lets the reader use the stored
// offsets unchanged. Elements must therefore lie in ascending order without overlap.
bool RawSeq(Out& o, const unsigned char* d, int depth) {
  uint32_t total = Get16(d), count = Get16(d + 2);
  uint32_t start = o.n;
  unsigned char* head = o.Take(SeqFirst(count));
  if (!head) return false;
  std::memset(head, 0, SeqFirst(count));
  PutBE16(head, static_cast<uint16_t>(total));
  PutBE16(head + 2, static_cast<uint16_t>(count));
  for (uint32_t i = 0; i < count; ++i) PutBE16(head + 4 + 2 * i, Get16(d + 4 + 2 * i));
  // The extra round with i == count pads the tail. With total 24 and offsets 8 and 16, an 8-byte
  // first element needs no padding, and a 6-byte second one ends at 22 and gets two zeros.
  for (uint32_t i = 0; i <= count; ++i) {
    // Zeros up to the next element (or the end of the sequence).
    uint32_t next = i < count ? Get16(d + 4 + 2 * i) : total;
    uint32_t used = o.n - start;
    // The previous element ran into this one, or the last one ran past total; padding cannot
    // repair that.
    if (used > next) return false;
    if (next > used) {
      unsigned char* pad = o.Take(next - used);
      if (!pad) return false;
      std::memset(pad, 0, next - used);
    }
    if (i < count && !RawImage(o, d + next, depth + 1)) return false;
  }
  return o.ok;
}

bool RawValue(Out& o, const ClassRec* r, const unsigned char* data, uint32_t size) {
  unsigned char* at = o.Take(size);
  if (!at) return size == 0 && o.ok;
  // A token means something only in this process, so the image carries a marker instead: 1 when an
  // embedded form exists and will follow in the walk, 0 when there is none.
  if (r->dtype == FDT_POINTER) {
    std::memset(at, 0, size);
    if (size >= 4 && data && Get32(data) && Resolve(Get32(data))) PutBE32(at, 1);
    return true;
  }
  if (!data) return false;
  SwapValue(r, data, at, size);
  return true;
}

// Writes only the fixed part of a form. Out-of-line data is represented by its length, and RawWalk
// appends the bytes afterwards.
bool RawImage(Out& o, const unsigned char* f, int depth) {
  if (depth > FORM_MAX_NESTING) return false;
  uint32_t h = Get32(f);
  unsigned char* hp = o.Take(4);
  if (!hp) return false;
  PutBE32(hp, h);
  if (!(h & FORM_INLINE)) {
    unsigned char* p = o.Take(8);
    if (!p) return false;
    PutBE32(p, Get32(f + 4));
    // The third word is the place of the block's token, which is sent as zero; the reader puts its
    // own token there.
    PutBE32(p + 4, 0);
    return true;
  }
  if (h & FORM_PRIMITIVE) {
    ClassRec* r = ClassOf(f);
    return r && RawValue(o, r, f + 4, static_cast<uint32_t>(r->dsize));
  }
  return RawSeq(o, f + 4, depth);
}

// Appends the data blocks and embedded forms in the order of the walk.
bool RawWalk(Out& o, const unsigned char* f, int depth) {
  // The order is the form's own block first, then either its embedded form or its fields from left
  // to right. RawWalkGet depends on exactly this order, since nothing in the stream labels the
  // appended pieces.
  if (depth > FORM_MAX_NESTING) return false;
  uint32_t h = Get32(f);
  ClassRec* r = h == FORM_CLASS_LESS ? nullptr : ClassOf(f);
  if (!(h & FORM_INLINE) && Get32(f + 4) > 0) {
    const unsigned char* block = Data(f);
    uint32_t len = Get32(f + 4);
    if (!block || !r) return false;
    if (h & FORM_PRIMITIVE) {
      if (!RawValue(o, r, block, len)) return false;
    } else {
      // The block's length and the total inside its sequence must agree, because the reader
      // insists on the same equality.
      if (Get16(block) != len || !RawSeq(o, block, depth)) return false;
    }
  }
  if (h & FORM_PRIMITIVE) {
    const unsigned char* slot = PointerSlot(f);
    const unsigned char* e =
        slot ? static_cast<const unsigned char*>(Resolve(Get32(slot))) : nullptr;
    if (!e) return true;
    // An embedded form is finished completely, image and then walk, before the walk moves on to
    // the next sibling.
    return RawImage(o, e, depth + 1) && RawWalk(o, e, depth + 1);
  }
  const unsigned char* d = Data(f);
  if (!d) return true;
  uint32_t count = Get16(d + 2);
  for (uint32_t i = 0; i < count; ++i)
    if (!RawWalk(o, d + Get16(d + 4 + 2 * i), depth + 1)) return false;
  return true;
}

// --- raw decoding (every read checked against the bytes received)

struct In {
  // A bounded reader with an allocation allowance. The addresses in pending are slots whose marker
  // was 1; the marker itself is not left in the slot, since that place is read as a token
  // elsewhere.
  const unsigned char* p;
  uint32_t len;
  uint32_t at = 0;
  uint32_t budget;
  std::set<const unsigned char*> pending;  // pointer slots whose form follows
  const unsigned char* Take(uint32_t n) {
    if (n > len - at) return nullptr;
    const unsigned char* r = p + at;
    at += n;
    return r;
  }
  // Charged before the allocation, so lengths claimed by the input cannot make the decoder
  // allocate more than the allowance.
  bool Spend(uint32_t n) {
    if (n > budget) return false;
    budget -= n;
    return true;
  }
};

// Offsets (host order, 16 bits each at offs) of a sequence read from
// outside: every element starts after the offsets, on a multiple of 4, after
// the previous one's 4 bytes at least, and inside the total.
bool SeqShapeOk(uint32_t total, uint32_t count, const unsigned char* offs, uint32_t room) {
  if (total > room || SeqFirst(count) > total) return false;
  // With total 24 and two elements, offsets 8 and 16 pass. Offsets 8 and 8 fail because the second
  // must be at least 12, and an offset of 24 fails because no header word fits after it.
  uint32_t prev = SeqFirst(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t o = Get16(offs + 2 * i);
    if (o < prev || (o & 3) || o + 4 > total) return false;
    prev = o + 4;
  }
  return true;
}

// The space up to the next offset, or to total for the last element: offsets 8 and 16 with total
// 24 give 8 and 8. SeqShapeOk must have passed first; it guarantees at least 4 and keeps the
// subtraction from wrapping.
uint32_t ElementLength(uint32_t total, uint32_t count, const unsigned char* offs, uint32_t i) {
  return (i + 1 < count ? Get16(offs + 2 * (i + 1)) : total) - Get16(offs + 2 * i);
}

bool RawImageGet(In& in, unsigned char* dest, uint32_t room, const ClassRec* expected, int depth);

// Reads a sequence into d, which must be zeroed and have room bytes. With an inline parent the
// number of elements has to match the class; a sequence from a block has no such demand.
bool RawSeqGet(In& in, unsigned char* d, uint32_t room, const ClassRec* parent, bool inlineParent,
               int depth) {
  uint32_t base = in.at;
  const unsigned char* head = in.Take(4);
  if (!head) return false;
  uint32_t total = BE16(head), count = BE16(head + 2);
  // This also bounds count, since the offsets must fit within total. The loop that stores them can
  // then not leave room.
  if (total > room || total > in.len - base || SeqFirst(count) > total) return false;
  if (parent && inlineParent && count != parent->fields.size()) return false;
  const unsigned char* op = in.Take(2 * count);
  if (!op) return false;
  const unsigned char* offs = d + 4;
  // The offsets are converted in place first because SeqShapeOk reads host order. If they are bad
  // they are zeroed again, and the count is still unwritten, so no later walk follows them.
  for (uint32_t i = 0; i < count; ++i) Put16(d + 4 + 2 * i, BE16(op + 2 * i));
  if (!SeqShapeOk(total, count, offs, room)) {
    std::memset(d + 4, 0, 2 * count);
    return false;
  }
  Put16(d, static_cast<uint16_t>(total));
  Put16(d + 2, static_cast<uint16_t>(count));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t at = Get16(offs + 2 * i);
    // Positions the input by the offset rather than by what the previous element consumed, which
    // steps over the padding RawSeq wrote.
    in.at = base + at;
    if (!RawImageGet(in, d + at, ElementLength(total, count, offs, i),
                     FieldClass(parent, i, inlineParent), depth + 1))
      return false;
  }
  // Skips the tail padding, leaving the input exactly behind the sequence.
  in.at = base + total;
  return true;
}

bool RawValueGet(In& in, const ClassRec* r, unsigned char* data, uint32_t size) {
  const unsigned char* src = in.Take(size);
  if (!src) return false;
  // The slot stays zero until RawWalkGet reaches this form and creates the embedded one. Markers
  // other than 0 and 1 are refused.
  if (r->dtype == FDT_POINTER) {
    if (size < 4) return true;
    uint32_t marker = BE32(src);
    if (marker > 1) return false;
    Put32(data, 0);
    if (marker) in.pending.insert(data);
    return true;
  }
  SwapValue(r, src, data, size);
  return true;
}

// Counterpart of RawImage: fills the fixed part into dest and allocates nothing. The header word
// is stored only after the checks that concern its kind.
bool RawImageGet(In& in, unsigned char* dest, uint32_t room, const ClassRec* expected, int depth) {
  if (depth > FORM_MAX_NESTING || room < 4) return false;
  const unsigned char* hp = in.Take(4);
  if (!hp) return false;
  uint32_t h = BE32(hp);
  bool classLess;
  ClassRec* r = ClassFor(h, expected, classLess);
  if (!r && !classLess) return false;
  if (!(h & FORM_INLINE)) {
    const unsigned char* p = in.Take(8);
    if (!p || room < 12) return false;
    uint32_t len = BE32(p);
    // A composite block of 1 to 3 bytes could not hold the total and count words. A length of 0 is
    // allowed and means there is no block.
    if (len > g_unpackBlockLimit || (!(h & FORM_PRIMITIVE) && len > 0 && len < 4)) return false;
    Put32(dest, h);
    Put32(dest + 4, len);
    Put32(dest + 8, 0);
    return true;
  }
  if (h & FORM_PRIMITIVE) {
    if (r->size > room) return false;
    Put32(dest, h);
    return RawValueGet(in, r, dest + 4, static_cast<uint32_t>(r->dsize));
  }
  // A class-less composite may use all the room it was given. One with a class gets exactly the
  // data size of that class, and its total must equal it at the end.
  uint32_t inner = room - 4;
  if (r) {
    if (r->size > room) return false;
    inner = r->size - 4;
  }
  // A composite needs room for its sequence's head: the header is written
  // only then, since freeing a partly read form walks every composite
  // header it finds.
  if (inner < 4) return false;
  Put32(dest, h);
  if (!RawSeqGet(in, dest + 4, inner, r, true, depth)) return false;
  return !r || Get16(dest + 4) == inner;
}

// Second pass over the form built by RawImageGet, consuming the appended pieces in the order
// RawWalk wrote them. Each new block is attached to its slot before it is filled, so a failure
// leaves it reachable for freeing.
bool RawWalkGet(In& in, unsigned char* f, int depth) {
  if (depth > FORM_MAX_NESTING) return false;
  uint32_t h = Get32(f);
  ClassRec* r = h == FORM_CLASS_LESS ? nullptr : ClassOf(f);
  uint32_t len = (h & FORM_INLINE) ? 0 : Get32(f + 4);
  if (len > 0) {
    if (!r || !in.Spend(len)) return false;
    unsigned char* block = NewBlockAt(f + 8, len, __LINE__);
    if (!block) return false;
    if (h & FORM_PRIMITIVE) {
      if (!RawValueGet(in, r, block, len)) return false;
    } else {
      if (!RawSeqGet(in, block, len, r, false, depth) || Get16(block) != len) return false;
    }
  }
  if (h & FORM_PRIMITIVE) {
    if (in.pending.empty()) return true;  // no embedded form is still to come
    unsigned char* slot = PointerSlot(f);
    // A slot that is not pending had marker 0, so no bytes of the stream belong to it. Erasing it
    // here lets UnpackRaw check at the end that every announced form arrived.
    if (!slot || !in.pending.erase(slot)) return true;
    // Peeks at the header word to learn how much to allocate, then steps back because RawImageGet
    // reads that word itself.
    uint32_t save = in.at;
    const unsigned char* hp = in.Take(4);
    if (!hp) return false;
    in.at = save;
    bool classLess;
    uint32_t eh = BE32(hp);
    ClassRec* er = ClassFor(eh, nullptr, classLess);
    if (!er) return false;  // an embedded form has a class (its size)
    // An out-of-line form occupies three words, header, length and token, whatever its class; only
    // an inline form has the size of its class.
    uint32_t size = (eh & FORM_INLINE) ? er->size : 12;
    if (size < 4 || !in.Spend(size)) return false;
    unsigned char* e = NewBlockAt(slot, size, __LINE__);
    if (!e) return false;
    return RawImageGet(in, e, size, er, depth + 1) && RawWalkGet(in, e, depth + 1);
  }
  unsigned char* d = Data(f);
  if (!d) return true;
  uint32_t count = Get16(d + 2);
  for (uint32_t i = 0; i < count; ++i)
    if (!RawWalkGet(in, d + Get16(d + 4 + 2 * i), depth + 1)) return false;
  return true;
}

// --- XDR

struct XCtx {
  // The encoder uses running, the sum of the block lengths written so far; the decoder uses
  // budget, what it may still allocate. Neither side touches the other's field.
  uint32_t running = 0;
  uint32_t budget = 0;
};

bool XForm(XDR* x, const unsigned char* f, XCtx& c, int depth);
bool XFormGet(XDR* x, uint32_t h, unsigned char* dest, uint32_t room, const ClassRec* expected,
              XCtx& c, int depth);

// Goes through a signed short and comes back unchanged: 65535 becomes -1, travels as four bytes of
// 255, and XShortGet casts it back to 65535.
bool XShort(XDR* x, uint16_t v) {
  short s = static_cast<short>(v);
  return xdr_short(x, &s);
}
bool XShortGet(XDR* x, uint16_t& v) {
  short s = 0;
  if (!xdr_short(x, &s)) return false;
  v = static_cast<uint16_t>(s);
  return true;
}

// Sends the length and the bytes without a terminator. A string filling all max bytes is allowed,
// since strnlen stops there.
bool XString(XDR* x, const unsigned char* data, uint32_t max) {
  u_int n = static_cast<u_int>(strnlen(reinterpret_cast<const char*>(data), max));
  return xdr_u_int(x, &n) &&
         xdr_opaque(x, reinterpret_cast<char*>(const_cast<unsigned char*>(data)), n);
}
bool XStringGet(XDR* x, unsigned char* data, uint32_t max) {
  u_int n = 0;
  // n equal to max is accepted and leaves no terminator. For shorter strings the rest of data
  // keeps the zeros it was allocated with.
  if (!xdr_u_int(x, &n) || n > max) return false;
  return xdr_opaque(x, reinterpret_cast<char*>(data), n);
}

bool XSeq(XDR* x, const unsigned char* d, XCtx& c, int depth) {
  uint16_t total = Get16(d), count = Get16(d + 2);
  if (!XShort(x, total) || !XShort(x, count)) return false;
  // The count goes out twice, as a short in the head and as a full word before the offsets.
  // XSeqGet refuses a stream in which the two differ.
  u_int n = count;
  if (!xdr_u_int(x, &n)) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!XShort(x, Get16(d + 4 + 2 * i))) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!XForm(x, d + Get16(d + 4 + 2 * i), c, depth + 1)) return false;
  return true;
}

// Writes one value by data type, and XValueGet must read the same items in the same order. Values
// are copied into locals with memcpy, so d needs no particular alignment.
bool XValue(XDR* x, const ClassRec* r, const unsigned char* d, uint32_t size, XCtx& c, int depth) {
  auto need = [&](uint32_t n) { return d && size >= n; };
  switch (r->dtype) {
    case FDT_POINTER: {
      if (!need(4)) return false;
      const unsigned char* e = static_cast<const unsigned char*>(Resolve(Get32(d)));
      // A slot with no live form is sent as the header word of the null class, which the decoder
      // recognizes and answers by leaving the slot zero.
      if (!e) {
        u_int nullHeader = FORM_INLINE | FORM_PRIMITIVE | FC_NULL_CLASS;
        return xdr_u_int(x, &nullHeader);
      }
      return XForm(x, e, c, depth + 1);
    }
    case FDT_BOOLEAN: {
      if (!need(1)) return false;
      int v = d[0];
      return xdr_int(x, &v);
    }
    case FDT_INTEGER:
    case FDT_LONG:
    case FDT_U_INT:
    case FDT_U_LONG: {
      if (!need(4)) return false;
      int v = static_cast<int>(Get32(d));
      return xdr_int(x, &v);
    }
    case FDT_STRING:
      if (r->partial) {
        if (!need(4)) return false;
        // The two leading 16-bit words are converted one by one, and the remaining size - 4 bytes
        // go out as they are. No length is sent, so both sides must know size already.
        return XShort(x, Get16(d)) && XShort(x, Get16(d + 2)) &&
               xdr_opaque(x, reinterpret_cast<char*>(const_cast<unsigned char*>(d + 4)), size - 4);
      }
      return size == 0 || (d && XString(x, d, size));
    case FDT_SDATE:
      return size == 0 || (d && XString(x, d, size < 12 ? size : 12));
    case FDT_STIME:
      return size == 0 || (d && XString(x, d, size < 9 ? size : 9));
    case FDT_DATE:
    case FDT_TIME:
      return need(6) && XShort(x, Get16(d)) && XShort(x, Get16(d + 2)) && XShort(x, Get16(d + 4));
    // Only the first 2 bytes and the double at offset 8 are sent. Bytes 2 to 7 are not transmitted
    // and stay zero in the decoded value.
    case FDT_PRICE: {
      if (!need(16)) return false;
      double v;
      std::memcpy(&v, d + 8, 8);
      return xdr_opaque(x, reinterpret_cast<char*>(const_cast<unsigned char*>(d)), 2) &&
             xdr_double(x, &v);
    }
    case FDT_BYTE:
    case FDT_OPAQUE:
      return size == 0 ||
             (d && xdr_opaque(x, reinterpret_cast<char*>(const_cast<unsigned char*>(d)), size));
    case FDT_FLOAT: {
      if (!need(4)) return false;
      float v;
      std::memcpy(&v, d, 4);
      return xdr_float(x, &v);
    }
    case FDT_SHORT:
    case FDT_U_SHORT:
      return need(2) && XShort(x, Get16(d));
    case FDT_DOUBLE:
    case FDT_DOUBLE_INT: {
      if (!need(8)) return false;
      double v;
      std::memcpy(&v, d, 8);
      return xdr_double(x, &v);
    }
    case FDT_NULL:
      return true;
    case FDT_GROCERY: {
      if (!need(9)) return false;
      double v;
      std::memcpy(&v, d, 8);
      char ch = static_cast<char>(d[8]);
      return xdr_double(x, &v) && xdr_char(x, &ch);
    }
    default:
      // form_pack_cap keeps this code instead of replacing it with its general 112, so a type that
      // cannot be encoded is told apart from lack of space.
      f_error = 114;
      return false;
  }
}

// Counterpart of XValue. The storage at d is expected to be zeroed, since several cases fill only
// part of it.
bool XValueGet(XDR* x, const ClassRec* r, unsigned char* d, uint32_t size, XCtx& c, int depth) {
  auto need = [&](uint32_t n) { return size >= n; };
  switch (r->dtype) {
    case FDT_POINTER: {
      if (!need(4)) return false;
      u_int h = 0;
      if (!xdr_u_int(x, &h)) return false;
      if (h == (FORM_INLINE | FORM_PRIMITIVE | FC_NULL_CLASS)) return true;  // no form
      bool classLess;
      ClassRec* er = ClassFor(h, nullptr, classLess);
      // A class-less form cannot be embedded because its size would be unknown. Depth is tested
      // here as well, so nothing is allocated for a form that XFormGet would refuse at once.
      if (!er || depth + 1 > FORM_MAX_NESTING) return false;
      uint32_t esize = (h & FORM_INLINE) ? er->size : 12;
      // The charge comes before the allocation, and the comparison comes first so that the
      // unsigned budget cannot wrap.
      if (esize < 4 || esize > c.budget) return false;
      c.budget -= esize;
      unsigned char* e = NewBlockAt(d, esize, __LINE__);
      if (!e) return false;
      return XFormGet(x, h, e, esize, er, c, depth + 1);
    }
    case FDT_BOOLEAN: {
      int v = 0;
      if (!need(1) || !xdr_int(x, &v)) return false;
      d[0] = static_cast<unsigned char>(v);
      return true;
    }
    case FDT_INTEGER:
    case FDT_LONG:
    case FDT_U_INT:
    case FDT_U_LONG: {
      int v = 0;
      if (!need(4) || !xdr_int(x, &v)) return false;
      Put32(d, static_cast<uint32_t>(v));
      return true;
    }
    case FDT_STRING:
      if (r->partial) {
        uint16_t a, b;
        if (!need(4) || !XShortGet(x, a) || !XShortGet(x, b)) return false;
        Put16(d, a);
        Put16(d + 2, b);
        return xdr_opaque(x, reinterpret_cast<char*>(d + 4), size - 4);
      }
      return size == 0 || XStringGet(x, d, size);
    case FDT_SDATE:
      return size == 0 || XStringGet(x, d, size < 12 ? size : 12);
    case FDT_STIME:
      return size == 0 || XStringGet(x, d, size < 9 ? size : 9);
    case FDT_DATE:
    case FDT_TIME: {
      uint16_t a, b, e;
      if (!need(6) || !XShortGet(x, a) || !XShortGet(x, b) || !XShortGet(x, e)) return false;
      Put16(d, a);
      Put16(d + 2, b);
      Put16(d + 4, e);
      return true;
    }
    case FDT_PRICE: {
      double v;
      if (!need(16) || !xdr_opaque(x, reinterpret_cast<char*>(d), 2) || !xdr_double(x, &v))
        return false;
      std::memcpy(d + 8, &v, 8);
      return true;
    }
    case FDT_BYTE:
    case FDT_OPAQUE:
      return size == 0 || xdr_opaque(x, reinterpret_cast<char*>(d), size);
    case FDT_FLOAT: {
      float v;
      if (!need(4) || !xdr_float(x, &v)) return false;
      std::memcpy(d, &v, 4);
      return true;
    }
    case FDT_SHORT:
    case FDT_U_SHORT: {
      uint16_t v;
      if (!need(2) || !XShortGet(x, v)) return false;
      Put16(d, v);
      return true;
    }
    case FDT_DOUBLE:
    case FDT_DOUBLE_INT: {
      double v;
      if (!need(8) || !xdr_double(x, &v)) return false;
      std::memcpy(d, &v, 8);
      return true;
    }
    case FDT_NULL:
      return true;
    case FDT_GROCERY: {
      double v;
      char ch;
      if (!need(9) || !xdr_double(x, &v) || !xdr_char(x, &ch)) return false;
      std::memcpy(d, &v, 8);
      d[8] = static_cast<unsigned char>(ch);
      return true;
    }
    default:
      return false;
  }
}

// Writes the header word and then everything the form owns, at once and depth first, so no second
// walk is needed as in the raw encoding.
bool XForm(XDR* x, const unsigned char* f, XCtx& c, int depth) {
  if (depth > FORM_MAX_NESTING) return false;
  uint32_t h = Get32(f);
  u_int hv = h;
  if (!xdr_u_int(x, &hv)) return false;
  ClassRec* r = h == FORM_CLASS_LESS ? nullptr : ClassOf(f);
  if (!r && h != FORM_CLASS_LESS) return false;
  if (h & FORM_INLINE) {
    if (h & FORM_PRIMITIVE) return XValue(x, r, f + 4, static_cast<uint32_t>(r->dsize), c, depth);
    return XSeq(x, f + 4, c, depth);
  }
  u_int len = Get32(f + 4);
  // The sum includes this form's own length. For blocks of 10 and then 20 bytes, the pairs written
  // are 10, 10 and 20, 30.
  c.running += len;
  int running = static_cast<int>(c.running);
  if (!xdr_u_int(x, &len) || !xdr_int(x, &running)) return false;
  if (len == 0) return true;
  const unsigned char* block = Data(f);
  if (!block) return false;
  if (h & FORM_PRIMITIVE) return XValue(x, r, block, len, c, depth);
  return Get16(block) == len && XSeq(x, block, c, depth);
}

// Follows the rules of RawSeqGet, but the input has no offsets to jump to: XDR elements come one
// after another, and the offsets only say where they go in d.
bool XSeqGet(XDR* x, unsigned char* d, uint32_t room, const ClassRec* parent, bool inlineParent,
             XCtx& c, int depth) {
  uint16_t total, count;
  u_int n = 0;
  if (!XShortGet(x, total) || !XShortGet(x, count) || !xdr_u_int(x, &n) || n != count) return false;
  if (total > room || SeqFirst(count) > total) return false;
  if (parent && inlineParent && count != parent->fields.size()) return false;
  const unsigned char* offs = d + 4;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t o;
    if (!XShortGet(x, o)) {
      // Clears the offsets read so far. Total and count are stored only after the shape check, so
      // a broken sequence looks empty to whatever frees the form.
      std::memset(d + 4, 0, 2 * count);
      return false;
    }
    Put16(d + 4 + 2 * i, o);
  }
  if (!SeqShapeOk(total, count, offs, room)) {
    std::memset(d + 4, 0, 2 * count);
    return false;
  }
  Put16(d, total);
  Put16(d + 2, count);
  for (uint32_t i = 0; i < count; ++i) {
    u_int h = 0;
    uint32_t at = Get16(offs + 2 * i);
    // The header word is read by the caller of XFormGet, since an embedded form's word has to be
    // inspected before there is any storage for it.
    if (!xdr_u_int(x, &h)) return false;
    if (!XFormGet(x, h, d + at, ElementLength(total, count, offs, i),
                  FieldClass(parent, i, inlineParent), c, depth + 1))
      return false;
  }
  return true;
}

// Decodes a form whose header word h was read into dest (room bytes,
// zeroed). Blocks are registered as soon as they are made, so that a
// failure part way leaves a form that FreeOwned can take apart.
bool XFormGet(XDR* x, uint32_t h, unsigned char* dest, uint32_t room, const ClassRec* expected,
              XCtx& c, int depth) {
  if (depth > FORM_MAX_NESTING || room < 4) return false;
  bool classLess;
  ClassRec* r = ClassFor(h, expected, classLess);
  if (!r && !classLess) return false;
  if (h & FORM_INLINE) {
    if (h & FORM_PRIMITIVE) {
      if (r->size > room) return false;
      Put32(dest, h);
      return XValueGet(x, r, dest + 4, static_cast<uint32_t>(r->dsize), c, depth);
    }
    uint32_t inner = room - 4;
    if (r) {
      if (r->size > room) return false;
      inner = r->size - 4;
    }
    if (inner < 4) return false;  // as in RawImageGet
    Put32(dest, h);
    if (!XSeqGet(x, dest + 4, inner, r, true, c, depth)) return false;
    return !r || Get16(dest + 4) == inner;
  }
  if (room < 12) return false;
  u_int len = 0;
  // The running sum has to be read to keep the stream in step, but its value is not used.
  int running = 0;
  if (!xdr_u_int(x, &len) || !xdr_int(x, &running)) return false;
  if (len > g_unpackBlockLimit || len > c.budget) return false;
  if (!(h & FORM_PRIMITIVE) && len > 0 && len < 4) return false;
  Put32(dest, h);
  if (len == 0) return true;
  c.budget -= len;
  unsigned char* block = NewBlockAt(dest + 8, len, __LINE__);
  if (!block) return false;
  // The length is stored once the block exists and its token is in place, so the header does not
  // claim data that could not be allocated.
  Put32(dest + 4, len);
  if (h & FORM_PRIMITIVE) return XValueGet(x, r, block, len, c, depth);
  return XSeqGet(x, block, len, r, false, c, depth) && Get16(block) == len;
}

// Returns the number of bytes written or -1. The position must be taken before the stream is
// destroyed.
int XdrEncode(const unsigned char* f, unsigned char* out, uint32_t cap) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out), cap, XDR_ENCODE);
  XCtx c;
  bool ok = XForm(&x, f, c, 0);
  int n = ok ? static_cast<int>(xdr_getpos(&x)) : -1;
  xdr_destroy(&x);
  return n;
}

// Runs of 2 to 12 zeros become one byte, 240 + k; a single zero stays 0. Five zeros give 245, and
// twenty give 252 for twelve and 248 for eight. Returns the output length, or -1 when cap is too
// small.
int CrunchCap(unsigned char* out, uint32_t cap, const unsigned char* in, uint32_t n) {
  uint32_t o = 0;
  for (uint32_t i = 0; i < n;) {
    unsigned char b = in[i];
    if (b == 0) {
      uint32_t k = 1;
      while (i + k < n && in[i + k] == 0 && k < 12) ++k;
      if (o >= cap) return -1;
      out[o++] = k == 1 ? 0 : static_cast<unsigned char>(240 + k);
      i += k;
      continue;
    }
    // These values would collide with the run codes and the escape, so they are preceded by 241.
    // The values 254 and 255 have no special meaning and pass unchanged.
    if (b >= 240 && b <= 253) {
      if (cap - o < 2) return -1;
      out[o++] = 241;
      out[o++] = b;
    } else {
      if (o >= cap) return -1;
      out[o++] = b;
    }
    ++i;
  }
  return static_cast<int>(o);
}

void FreeForm(unsigned char* f) {
  if (!f) return;
  FreeOwned(f);
  std::free(f);
}

// Works out the outer size from the body, checks it against the header's size word, and only then
// allocates. The fixed part is read first, then the appended pieces.
unsigned char* UnpackRaw(const unsigned char* body, uint32_t len, uint32_t sizeWord) {
  if (len < 4) return nullptr;
  uint32_t h = BE32(body);
  bool classLess;
  ClassRec* r = ClassFor(h, nullptr, classLess);
  if (!r && !classLess) return nullptr;
  uint32_t size;
  if (!(h & FORM_INLINE)) {
    if (len < 12 || sizeWord != BE32(body + 4) + 4) return nullptr;
    size = 12;
  } else if (h & FORM_PRIMITIVE) {
    size = r->size;
    if (sizeWord != size) return nullptr;
  } else {
    if (len < 6) return nullptr;
    // Header word plus the sequence's total: a total of 24 gives 28, which must equal both the
    // size word and, if there is a class, the class size.
    size = 4u + BE16(body + 4);
    if (sizeWord != size || (r && r->size != size)) return nullptr;
  }
  // The outer raw image is as long as the form in memory, so a body shorter than size cannot be
  // complete.
  if (size > len || size < 4) return nullptr;
  In in{body, len, 0, 0, {}};
  in.budget = g_unpackTotalLimit;  // the form itself is not charged (see UnpackXdrStream)
  unsigned char* f = static_cast<unsigned char*>(Calloc(1, size));
  if (!f) return NoMemory(__LINE__), nullptr;
  // The image must end exactly at size, where the walk's pieces begin, and no announced embedded
  // form may be left over. Bytes after the last piece are not examined.
  if (!RawImageGet(in, f, size, nullptr, 0) || in.at != size || !RawWalkGet(in, f, 0) ||
      !in.pending.empty()) {
    FreeForm(f);
    return nullptr;
  }
  return f;
}

// Shared by the plain and crunched decoders. The size word matters only for a class-less form,
// whose size no class can supply; for the others the class or the fixed 12 bytes decide.
unsigned char* UnpackXdrStream(XDR* x, uint32_t sizeWord) {
  unsigned char* f = nullptr;
  u_int h = 0;
  if (xdr_u_int(x, &h)) {
    bool classLess;
    ClassRec* r = ClassFor(h, nullptr, classLess);
    uint32_t size = 0;
    // A size left at 0 means the header was refused, and the function then returns null without
    // allocating. The upper bound 65539 is a 16-bit total of 65535 plus the header word.
    if (!(h & FORM_INLINE))
      size = r ? 12 : 0;
    else if (r)
      size = r->size;
    else if (classLess && sizeWord >= 8 && sizeWord <= 65539)
      size = sizeWord;
    XCtx c;
    c.budget = g_unpackTotalLimit;
    // The form itself has the size of a class defined here (class-less:
    // at most 65539 bytes); what its fields make is charged to the budget.
    if (size >= 4) {
      f = static_cast<unsigned char*>(Calloc(1, size));
      if (!f) {
        NoMemory(__LINE__);
      } else if (!XFormGet(x, h, f, size, nullptr, c, 0)) {
        FreeForm(f);
        f = nullptr;
      }
    }
  }
  return f;
}

unsigned char* UnpackXdr(const unsigned char* body, uint32_t len, uint32_t sizeWord) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<unsigned char*>(body)), len, XDR_DECODE);
  unsigned char* f = UnpackXdrStream(&x, sizeWord);
  xdr_destroy(&x);
  return f;
}

// A decoding XDR stream over crunched bytes: uncrunches only as far as the
// decoder reads, never past the crunched bytes received and never more than
// the 16384 bytes of an XDR body.
struct CrunchedSource {
  const unsigned char* in;
  uint32_t len;
  uint32_t at;
  uint32_t zeros;  // zero bytes of a run still to give
  uint32_t out;    // bytes given so far
};

// Expands on demand and can stop in the middle of a zero run: the rest is kept in zeros and given
// out first by the next call.
bool_t CrunchedGetBytes(XDR* x, char* dst, u_int n) {
  CrunchedSource* s = static_cast<CrunchedSource*>(x->x_private);
  // out only grows after this check, so it stays within the maximum and the subtraction cannot
  // wrap.
  if (n > FORM_XDR_MAX - s->out) return FALSE;
  for (u_int i = 0; i < n; ++i) {
    if (s->zeros) {
      --s->zeros;
      dst[i] = 0;
      continue;
    }
    if (s->at >= s->len) return FALSE;
    unsigned char b = s->in[s->at++];
    if (b == 241) {
      if (s->at >= s->len) return FALSE;
      b = s->in[s->at++];
    } else if (b >= 242 && b <= 253) {
      // One zero of the run is delivered right now, so one less is remembered: code 245 gives this
      // zero and leaves 4.
      s->zeros = b - 241u;
      b = 0;
    }
    dst[i] = static_cast<char>(b);
  }
  s->out += n;
  return TRUE;
}

bool_t CrunchedGetLong(XDR* x, long* lp) {
  unsigned char b[4];
  if (!CrunchedGetBytes(x, reinterpret_cast<char*>(b), 4)) return FALSE;
  *lp = static_cast<long>(BE32(b));
  return TRUE;
}
bool_t CrunchedPutLong(XDR*, const long*) { return FALSE; }
bool_t CrunchedPutBytes(XDR*, const char*, u_int) { return FALSE; }
u_int CrunchedGetPos(XDR* x) { return static_cast<CrunchedSource*>(x->x_private)->out; }
bool_t CrunchedSetPos(XDR*, u_int) { return FALSE; }
// Having no inline buffer to offer makes XDR routines fall back on the reading functions, which do
// the expansion.
int32_t* CrunchedInline(XDR*, u_int) { return nullptr; }
void CrunchedDestroy(XDR*) {}
bool_t CrunchedControl(XDR*, int, void*) { return FALSE; }

// The entries are positional and must follow the order of the library's xdr_ops structure. Only
// reading and asking the position work; writing, seeking and control report failure.
const struct XDR::xdr_ops kCrunchedOps = {CrunchedGetLong,  CrunchedPutLong, CrunchedGetBytes,
                                          CrunchedPutBytes, CrunchedGetPos,  CrunchedSetPos,
                                          CrunchedInline,   CrunchedDestroy, CrunchedControl};

unsigned char* UnpackCrunched(const unsigned char* body, uint32_t len, uint32_t sizeWord) {
  CrunchedSource src{body, len, 0, 0, 0};
  XDR x;
  std::memset(&x, 0, sizeof x);
  x.x_op = XDR_DECODE;
  x.x_ops = &kCrunchedOps;
  x.x_private = &src;
  return UnpackXdrStream(&x, sizeWord);
}

}  // namespace

extern "C" {

// The caller's out must hold 2 * n bytes, the worst case, reached when every input byte needs the
// escape. Returns the crunched length.
int crunch(unsigned char* out, const unsigned char* in, int n) {
  if (!out || !in || n < 0) return -1;
  return CrunchCap(out, static_cast<uint32_t>(n) * 2u, in, static_cast<uint32_t>(n));
}

// Expands the whole input at once by the same codes as CrunchedGetBytes. Returns the length, or -1
// when out is too small or the input ends right after an escape.
int uncrunch_cap(unsigned char* out, int capacity, const unsigned char* in, int n) {
  if (!out || !in || n < 0 || capacity < 0) return -1;
  uint32_t o = 0, cap = static_cast<uint32_t>(capacity);
  for (int i = 0; i < n; ++i) {
    unsigned char b = in[i];
    if (b == 241) {
      if (i + 1 >= n || o >= cap) return -1;
      out[o++] = in[++i];
    } else if (b >= 242 && b <= 253) {
      // Codes up to 253 are accepted, a run of 13, although CrunchCap stops at 252.
      uint32_t k = b - 240u;
      if (cap - o < k) return -1;
      std::memset(out + o, 0, k);
      o += k;
    } else {
      if (o >= cap) return -1;
      out[o++] = b;
    }
  }
  return static_cast<int>(o);
}

int uncrunch(unsigned char* out, const unsigned char* in, int n) {
  return uncrunch_cap(out, FORM_XDR_MAX, in, n);
}

// Returns the packed length including the header, or -1 with f_error set. If *buffer is null a
// buffer is allocated, capacity is replaced by the standard one for the encoding, and the caller
// must free it; otherwise capacity describes the caller's buffer.
int form_pack_cap(Form* form, char** buffer, int encoding, int capacity) {
  const unsigned char* f = reinterpret_cast<const unsigned char*>(form);
  f_error = 0;
  if (!buffer) return f_error = 120, -1;
  if (!Valid(f)) return f_error = 120, -1;
  if (encoding < FORM_PACK_RAW || encoding > FORM_PACK_CRUNCHED) return f_error = 113, -1;
  bool allocated = false;
  if (!*buffer) {
    capacity = encoding == FORM_PACK_CRUNCHED ? FORM_PACK_CAPACITY_CRUNCHED : FORM_PACK_CAPACITY;
    *buffer = static_cast<char*>(Malloc(static_cast<size_t>(capacity)));
    if (!*buffer) return NoMemory(__LINE__), -1;
    allocated = true;
  }
  if (capacity < FORM_PACK_HEADER) return f_error = 112, -1;
  unsigned char* out = reinterpret_cast<unsigned char*>(*buffer);
  uint32_t room = static_cast<uint32_t>(capacity) - FORM_PACK_HEADER;
  int body = -1;
  if (encoding == FORM_PACK_RAW) {
    Out o{out + FORM_PACK_HEADER, room};
    if (RawImage(o, f, 0) && RawWalk(o, f, 0) && o.ok) body = static_cast<int>(o.n);
  } else if (encoding == FORM_PACK_XDR) {
    // An XDR body is held to FORM_XDR_MAX even in a larger buffer, the same bound that the
    // crunched reader enforces on expanded bytes.
    body = XdrEncode(f, out + FORM_PACK_HEADER, room < FORM_XDR_MAX ? room : FORM_XDR_MAX);
  } else {
    // The XDR form is built here first because crunching needs the finished bytes; the maximum
    // thus applies before crunching, not to the result.
    unsigned char work[FORM_XDR_MAX];
    int n = XdrEncode(f, work, FORM_XDR_MAX);
    if (n >= 0) body = CrunchCap(out + FORM_PACK_HEADER, room, work, static_cast<uint32_t>(n));
  }
  if (body < 0) {
    // Only a buffer made here is released, and *buffer returns to null as the caller passed it. A
    // caller's own buffer stays, possibly with part of a body in it.
    if (allocated) {
      std::free(*buffer);
      *buffer = nullptr;
    }
    if (f_error != 114) f_error = 112;
    return -1;
  }
  // The header is written last, after the body has succeeded.
  PutBE32(out, static_cast<uint32_t>(encoding));
  PutBE32(out + 4, PackedSizeWord(f));
  f_error = 0;
  return body + FORM_PACK_HEADER;
}

int form_pack(Form* form, char** buffer, int encoding) {
  int cap = encoding == FORM_PACK_CRUNCHED ? FORM_PACK_CAPACITY_CRUNCHED : FORM_PACK_CAPACITY;
  return form_pack_cap(form, buffer, encoding, cap);
}

// Returns a new form owned by the caller, or null with f_error set. length counts the header too.
Form* form_unpack_len(const char* buffer, int length) {
  // Must come before the decoders, which look up classes by the numbers in the input.
  Init();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer);
  if (!p || length < FORM_PACK_HEADER) return f_error = 121, nullptr;
  uint32_t encoding = BE32(p), sizeWord = BE32(p + 4);
  const unsigned char* body = p + FORM_PACK_HEADER;
  uint32_t len = static_cast<uint32_t>(length) - FORM_PACK_HEADER;
  unsigned char* f = nullptr;
  f_error = 0;
  if (encoding == FORM_PACK_RAW) {
    f = UnpackRaw(body, len, sizeWord);
  } else if (encoding == FORM_PACK_XDR) {
    f = UnpackXdr(body, len, sizeWord);
  } else if (encoding == FORM_PACK_CRUNCHED) {
    f = UnpackCrunched(body, len, sizeWord);
  } else {
    return f_error = 113, nullptr;
  }
  if (!f) {
    // Code 123 set during decoding is passed on; other failures are reported uniformly as 121.
    if (f_error != 123) f_error = 121;
    return nullptr;
  }
  if (!MarkStanding(f)) {
    FreeOwned(f);
    std::free(f);
    return NoMemory(__LINE__), nullptr;
  }
  // Only the outer form is counted here, and only after nothing can fail any more, so no count has
  // to be taken back.
  if (Get32(f) != FORM_CLASS_LESS) {
    if (ClassRec* r = ClassOf(f)) {
      ++r->instances;
      SyncClassForm(r);
    }
  }
  return reinterpret_cast<Form*>(f);
}

// Without a given length, the bound is the capacity form_pack uses for the same encoding, which is
// why the encoding word is read first.
Form* form_unpack(const char* buffer) {
  if (!buffer) return f_error = 121, nullptr;
  uint32_t encoding = BE32(reinterpret_cast<const unsigned char*>(buffer));
  return form_unpack_len(
      buffer, encoding == FORM_PACK_CRUNCHED ? FORM_PACK_CAPACITY_CRUNCHED : FORM_PACK_CAPACITY);
}

// Writes one record: a big-endian length word, then the packed bytes. For 40 packed bytes, header
// included, the word is 0, 0, 0, 40. Failures of packing are reported as 122 too.
int form_write(FILE* file, Form* form) {
  if (!file) return f_error = 122, -1;
  char* packed = nullptr;
  int n = form_pack(form, &packed, FORM_PACK_XDR);
  if (n < 0) {
    f_error = 122;
    return -1;
  }
  unsigned char word[4];
  PutBE32(word, static_cast<uint32_t>(n));
  bool ok = std::fwrite(word, 1, 4, file) == 4 &&
            std::fwrite(packed, 1, static_cast<size_t>(n), file) == static_cast<size_t>(n);
  std::free(packed);
  if (!ok) return f_error = 122, -1;
  f_error = 0;
  return 0;
}

// Reads one record as form_write lays it out and leaves the file position after it, so records can
// be read in succession. On failure *form is null.
int form_read(FILE* file, Form** form) {
  if (!file || !form) return f_error = 121, -1;
  *form = nullptr;
  unsigned char word[4];
  if (std::fread(word, 1, 4, file) != 4) return f_error = 121, -1;
  uint32_t n = BE32(word);
  // The length comes from the file, so it is bounded before it decides an allocation; below the
  // header size there would be nothing to unpack.
  if (n < FORM_PACK_HEADER || n > FORM_PACK_CAPACITY_CRUNCHED) return f_error = 121, -1;
  char* bytes = static_cast<char*>(Malloc(n));
  if (!bytes) return NoMemory(__LINE__), -1;
  if (std::fread(bytes, 1, n, file) != n) {
    std::free(bytes);
    return f_error = 121, -1;
  }
  *form = form_unpack_len(bytes, static_cast<int>(n));
  // The bytes can go whether or not unpacking succeeded, since the decoders copy values into
  // storage of their own.
  std::free(bytes);
  if (!*form) return f_error = 121, -1;
  return 0;
}

}  // extern "C"
