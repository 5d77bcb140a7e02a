// The Pelkline message frame of the record cache generator: the header, the
// field text, the size guard and the terminator, and the image fill that
// completes full-image messages from the cached image.
//
// The size guard works twice: before each piece of text (header, field,
// image-fill field) what would not fit with one byte left for the closing FS
// is not written; after each field the reserve check stops the text once
// fewer than 200 bytes are left. Either stop gives code -1: the cached image
// is still updated, no further text is written, and FS closes the message.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/MoxRCG.h"

using namespace moxcache;
using namespace moxrcg;

namespace {

// Turns the message type into the code that picks the header layout in InitializePelkBuffer and
// decides whether the image fill runs. A type without a case, negative ones included, counts as an
// update: 8 gives kCodeImage, 1 gives kCodeUpdate.
int CodeOf(long msgType) {
  switch (msgType) {
    case 0:
    case 6:
    case 10:
      return kCodeVerify;
    case 8:
    case 13:
    case 24:
      return kCodeImage;
    case 2:
      return kCodeCorrect;
    case 3:
      return kCodeClosing;
    case 4:
    case 11:
      return kCodeDrop;
    default:
      return kCodeUpdate;
  }
}

}  // namespace

// Bytes still free for text, with one held back for the closing FS. With outSize 1000 and 400
// bytes used it gives 599. Testing used + 1 before subtracting keeps the unsigned result from
// wrapping when the buffer is full.
uint64_t MoxRCG::Room() const {
  if (outBuf == nullptr || outPtr == nullptr || outPtr < outBuf) return 0;
  const uint64_t used = uint64_t(outPtr - outBuf);
  return used + 1 <= outSize ? outSize - used - 1 : 0;
}

// Sets stopped as well as code, because some writers hold code by value and their change would be
// lost. Their callers copy stopped back into their own code after each field.
void MoxRCG::Overflow(int& code, const char* subject, const char* kind) {
  const int used = outBuf && outPtr ? static_cast<int>(outPtr - outBuf) : 0;
  cache->Log()->PrintErr(2, 0,
                         "\nRCG reaches the buffer limit (%d bytes)\nno more PK conversion will "
                         "be done%s.\nSubject=%s\n",
                         used, kind, subject ? subject : "");
  cache->errorSeen_ = 1;
  stopped = 1;
  code = kStopped;
}

// A code of 0 or below refuses without a report, so the limit is logged when it is first hit and
// not again for every later field.
bool MoxRCG::Fits(uint64_t n, int& code, const char* subject, const char* kind) {
  if (code <= 0) return false;
  if (n <= Room()) return true;
  Overflow(code, subject, kind);
  return false;
}

// Runs after a field is complete, so that field stays in the text and only later ones are left
// out. With 1000 bytes and the 200 byte reserve, text stops once more than 800 are used. A buffer
// smaller than the reserve skips the test, as the subtraction would wrap.
void MoxRCG::AfterField(int& code, const char* subject, const char* kind) {
  if (code <= 0 || outBuf == nullptr || outSize < kReserve) return;
  if (uint64_t(outPtr - outBuf) > outSize - kReserve) Overflow(code, subject, kind);
}

// Writes RS, field id, US, value and zero padding as one piece or not at all. Id 22 with value
// "1.5" takes 7 bytes. The NUL put after it lies in the byte Fits held back and is overwritten by
// the next piece. Returns where the value starts, or null when nothing was written.
char* MoxRCG::PutField(char*& out, int16_t id, const char* value, uint32_t n, uint32_t pad,
                       int& code, const char* subject, const char* kind) {
  if (code <= 0 || outBuf == nullptr) return nullptr;
  char head[16];
  const int h = std::snprintf(head, sizeof head, "%c%d%c", kRS, int(id), kUS);
  // Room measures from outPtr, so it must follow the caller's position before Fits is asked.
  outPtr = out;
  if (!Fits(uint64_t(h) + n + pad, code, subject, kind)) return nullptr;
  std::memcpy(out, head, size_t(h));
  out += h;
  char* const position = out;
  if (n) std::memcpy(out, value, n);
  out += n;
  if (pad) std::memset(out, 0, pad);
  out += pad;
  *out = '\0';
  outPtr = out;
  return position;
}

// A stopped message is closed too; only code 0, meaning no text at all, is left alone. FS replaces
// the trailing NUL, so the length of the text comes from outPtr and not from a string function.
void MoxRCG::Terminate(int code) {
  if (code == 0 || outBuf == nullptr || outPtr == nullptr) return;
  if (outPtr >= outBuf && uint64_t(outPtr - outBuf) < outSize) *outPtr++ = kFS;
}

// Starts a message: resets the state of the previous one, writes the header and returns the code
// the field writers go by. Without an output buffer it returns 0, which lets the image be updated
// while no text is made.
int MoxRCG::InitializePelkBuffer(const char* subject, long type, int flistNo,
                                 unsigned long hookArg) {
  if (outBuf == nullptr) return 0;
  // The hook is asked only for a nonzero hookArg, so callers passing 0 get fullRow 0.
  fullRow = fullRowHook && hookArg && fullRowHook(cache, subject, hookArg, hookClosure) ? 1 : 0;
  stopped = 0;
  lastPartial = nullptr;
  rippleMark = nullptr;
  rippleFid = 0;
  rippleCount = 0;
  // Positions left from an earlier message point into old text. If they stayed, the image fill
  // would take those fields as already written.
  for (MoxCacheFid* f = writtenList; f;) {
    MoxCacheFid* next = f->thirdLink;
    f->thirdLink = nullptr;
    f->thirdValue = nullptr;
    f = next;
  }
  writtenList = nullptr;

  int code = CodeOf(type);
  char name[256];
  MoxCache::ConvertSymbol(subject, name, 255);
  char header[320];
  int n;
  // Verify and image headers carry the field list number and kDefaultRtl, drop headers neither,
  // and the remaining codes only kDefaultRtl.
  switch (code) {
    case kCodeVerify:
    case kCodeImage:
      n = std::snprintf(header, sizeof header, "%c%d%c%s%c%s%c%d%c%d", kFS, code, kUS, kDefaultTag,
                        kGS, name, kUS, flistNo, kUS, kDefaultRtl);
      break;
    case kCodeDrop:
      n = std::snprintf(header, sizeof header, "%c%d%c%s%c%s", kFS, code, kUS, kDefaultTag, kGS,
                        name);
      break;
    default:
      n = std::snprintf(header, sizeof header, "%c%d%c%s%c%s%c%d", kFS, code, kUS, kDefaultTag, kGS,
                        name, kUS, kDefaultRtl);
      break;
  }
  // Fits needs outPtr at the start here, or it would count the previous message as used space.
  outPtr = outBuf;
  if (!Fits(uint64_t(n), code, subject, "")) return code;
  std::memcpy(outBuf, header, size_t(n));
  outPtr = outBuf + n;
  *outPtr = '\0';
  return code;
}

// Remembers where a field's value stands in the text. The image fill skips fields with such a
// position, and a later partial value can be patched into it. Without a message handle the
// generator's own writtenList keeps the fields.
void MoxRCG::MarkWritten(MoxCacheMsg* msg, MoxCacheFid* target, char* position) {
  if (position == nullptr) return;
  // A field that has a position is in a list already; linking it twice would damage the chain.
  // Only its position moves to the latest text.
  if (target->thirdValue == nullptr) {
    if (msg) {
      target->thirdLink = msg->thirdList_;
      msg->thirdList_ = target;
    } else {
      target->thirdLink = writtenList;
      writtenList = target;
    }
  }
  target->thirdValue = position;
}

// --- image fill

namespace {

// A text slot's value: its size, or up to its first NUL when its last byte
// is NUL.
uint32_t SlotTextLength(const char* slot, uint32_t size) {
  // Five bytes "AB" and three NULs give 2, while "ABCDE" gives 5 although no NUL ends it.
  if (size == 0 || slot[0] == '\0') return 0;
  if (slot[size - 1] != '\0') return size;
  return static_cast<uint32_t>(strnlen(slot, size));
}

// Builds the number byte by byte, high byte first, so neither host byte order nor alignment
// matters. The cast to the signed type extends the sign: FF FE gives -2. Other widths give 0.
long long ReadSigned(const unsigned char* p, uint32_t width) {
  switch (width) {
    case 1:
      return static_cast<int8_t>(p[0]);
    case 2:
      return static_cast<int16_t>(uint16_t(p[0]) << 8 | p[1]);
    case 4:
      return static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                                  uint32_t(p[2]) << 8 | p[3]);
    case 8: {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
      return static_cast<long long>(v);
    }
    default:
      return 0;
  }
}

}  // namespace

void MoxRCG::FillImage(MoxCacheMsg* msg, int& code) {
  if (!IsImageCode(code)) return;
  if (cache->GetSettings().pelkAsString)
    FillImagePelkStr(msg, code);
  else
    FillImagePelkBin(msg, code);
}

// Adds the image fields this message has not written yet. It must run after the update's own
// fields, since thirdValue tells which are done. A field without a slot still goes out, with an
// empty value.
void MoxRCG::FillImagePelkStr(MoxCacheMsg* msg, int& mode) {
  if (msg == nullptr || mode <= 0) return;
  const char* subject = msg->Subject();
  MoxCacheField f(msg);
  for (uint32_t at = f.First(); at == 0 && mode > 0; at = f.Next()) {
    MoxCacheFid* fid = f.Fid();
    if (fid == nullptr || fid->pelkId == 0 || fid->thirdValue) continue;
    const char* slot = f.Value();
    const uint32_t n = slot ? SlotTextLength(slot, fid->size) : 0;
    if (!PutField(outPtr, fid->pelkId, slot, n, 0, mode, subject, " (string)")) break;
    AfterField(mode, subject, " (string)");
  }
}

// Same walk as the string fill, but numbers are turned from their stored bytes into text first. A
// field without a slot is left out here.
void MoxRCG::FillImagePelkBin(MoxCacheMsg* msg, int& mode) {
  if (msg == nullptr || mode <= 0) return;
  const char* subject = msg->Subject();
  MoxCacheField f(msg);
  for (uint32_t at = f.First(); at == 0 && mode > 0; at = f.Next()) {
    MoxCacheFid* fid = f.Fid();
    if (fid == nullptr || fid->pelkId == 0 || fid->thirdValue) continue;
    const char* slot = f.Value();
    if (slot == nullptr) continue;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(slot);
    // The hint byte lies directly behind the value. 127 marks a blank number, which goes out as
    // "+0" or "+0.0" whatever the value bytes hold.
    const uint8_t after = fid->hintSize ? u[fid->size] : 0;
    char text[64];
    const char* value = text;
    uint32_t n = 0;
    switch (fid->type) {
      case MOXMSG_STRING:
        value = slot;
        n = SlotTextLength(slot, fid->size);
        break;
      case MOXMSG_INT:
      case MOXMSG_UINT:
        n = after == 127
                ? uint32_t(std::snprintf(text, sizeof text, "+0"))
                : uint32_t(std::snprintf(text, sizeof text, "%lld", ReadSigned(u, fid->size)));
        break;
      case MOXMSG_REAL: {
        if (after == 127) {
          n = uint32_t(std::snprintf(text, sizeof text, "+0.0"));
          break;
        }
        double d = 0;
        if (fid->size == 4) {
          // The integer carries only the bit pattern; memcpy makes a float of it without
          // converting the number.
          const uint32_t bits = static_cast<uint32_t>(ReadSigned(u, 4));
          float fl;
          std::memcpy(&fl, &bits, sizeof fl);
          d = fl;
        } else if (fid->size == 8) {
          const uint64_t bits = static_cast<uint64_t>(ReadSigned(u, 8));
          std::memcpy(&d, &bits, sizeof d);
        }
        text[0] = '\0';
        MoxMsg::FormatPelkPrice(d, after, reinterpret_cast<unsigned char*>(text), sizeof text);
        n = static_cast<uint32_t>(strnlen(text, sizeof text));
        break;
      }
      default:
        value = slot;
        n = fid->size;
        break;
    }
    if (!PutField(outPtr, fid->pelkId, value, n, 0, mode, subject, " (binary)")) break;
    AfterField(mode, subject, " (binary)");
  }
}

// Completes an image message that has no cached item: there are no values to take, so each mapped
// field of the record not yet written goes out with an empty value.
void MoxRCG::FillImagePelk(const char* subject, MoxCacheRid* record, int& mode) {
  if (record == nullptr || mode <= 0) return;
  for (uint32_t i = 0; i < record->count && mode > 0; ++i) {
    const MoxCacheFlist* entry = cache->FlistAt(record->first + i);
    const MoxCacheFid* k = entry ? cache->FidAt(entry->fid) : nullptr;
    if (k == nullptr) continue;
    if (removeControlFields && IsControl(k)) continue;
    MoxCacheFid* p = k->mappedPelkField ? cache->FidAt(k->mappedPelkField) : nullptr;
    if (p == nullptr || p->pelkId == 0 || p->thirdValue) continue;
    if (!PutField(outPtr, p->pelkId, nullptr, 0, 0, mode, subject, " (string)")) break;
    AfterField(mode, subject, " (string)");
  }
}
