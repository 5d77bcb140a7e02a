// Cached images extracted: the dispatch by image kind, the native message
// (whole, by view or as changes only), the item printer, the symbol of a
// subject and the 6-bit codec of the Pelkline feed.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxCache_int.h"

using namespace moxcache;

namespace {

// Smallest buffer the bounded extraction accepts.
constexpr uint32_t kMinOutput = 16000;

// How one cached field is written into a native message.
struct Shape {
  MoxMsg_type type;
  uint32_t size;
  MoxMsg_type hintType;
  uint32_t hintSize;
  // Points into the cached image or at encoding below, so it is not owned, and the Shape must stay
  // in place while the hint is in use.
  char* hint;
  char encoding[2];  // a Pelkline text's encoding, carried as its hint
};

void ShapeOf(MoxCache* cache, MoxCacheField& f, Shape& s) {
  MoxCacheFid* fid = f.Fid();
  s.type = static_cast<MoxMsg_type>(fid->type);
  s.size = fid->size;
  s.hintType = static_cast<MoxMsg_type>(fid->hintType);
  s.hintSize = fid->hintSize;
  // The hint bytes follow the value directly, so the value's size is also their offset.
  s.hint = f.Value() + fid->size;
  if (s.type == MOXMSG_STRING && fid->pelkId != 0 && cache->PelkDictionary()) {
    const MoxMsg_pelk* entry = cache->PelkDictionary()->Fid2Pelk(fid->pelkId);
    // A text in another format carries that format as a 2-byte unsigned hint, in place of the hint
    // recorded for the field.
    if (entry && entry->format != MOXMSG_PELK_PLAIN) {
      MoxMsg::SetU16(s.encoding, entry->format);
      s.hintType = MOXMSG_UINT;
      s.hintSize = 2;
      s.hint = s.encoding;
    }
  }
}

}  // namespace

// --- dispatch

MoxErr MoxCacheMsg::MsgData(char*& p, MoxMsg* msg, MoxCacheView* view, int32_t pelkType) {
  if (cache_ == nullptr || item_ == nullptr || p == nullptr || msg == nullptr) {
    lastKind_ = 0;
    return Done(kBadArg);
  }
  if (Held()) return Result(kLimit);
  const MoxCache::Settings& set = cache_->set_;
  // The top two bits hold the kind: 0x80000005 gives 2.
  const uint32_t kind = item_->kindRecord >> 30;
  if (kind == kKindPage) return MsgDataANSIPage(msg, view);
  if (kind == kKindPelk) {
    // GForm when asked for and the images are binary; Pelkline text else,
    // and when the GForm extraction fails.
    if (set.gformExtraction && !set.pelkAsString && MsgDataGFormFromPelk(p, view).code == kOk)
      return result_;
    return MsgDataPelk(p, view, pelkType);
  }
  // A record item without rid_ falls through to the native extraction below.
  if (kind == kKindRecord && rid_ != nullptr) {
    if (set.gformExtraction && MsgDataGFormFromKForm(p, view).code == kOk) return result_;
    return set.jformExtraction ? MsgDataJForm(p, view) : MsgDataKForm(p, view);
  }
  return MsgDataMoxMsg(msg, view);
}

MoxErr MoxCacheMsg::MsgData(char*& p, MoxMsg* msg, char*& buf, uint32_t& capacity,
                            MoxCacheView* view, int32_t pelkType) {
  if (cache_ == nullptr || item_ == nullptr || p == nullptr || msg == nullptr ||
      buf == nullptr || buf != p || capacity < kMinOutput)
    return Done(kBadArg);
  if (Held()) return Result(kLimit);
  // The buffer is lent to the call below through these members and cleared at the end, so that it
  // does not outlast this call.
  outBuf_ = buf;
  outSize_ = capacity;
  MsgData(p, msg, view, pelkType);
  // Buffer and size may have changed during the extraction, so the caller must go on with buf and
  // not with an older copy of the pointer.
  if (outBuf_) {
    buf = outBuf_;
    capacity = outSize_;
  }
  outBuf_ = nullptr;
  outSize_ = 0;
  return result_;
}

// --- native messages

MoxErr MoxCacheMsg::MsgDataMoxMsg(MoxMsg* msg, MoxCacheView* view) {
  if (cache_ == nullptr || item_ == nullptr || msg == nullptr) {
    lastKind_ = 0;
    return Done(kBadArg);
  }
  if (Held()) return Result(kLimit);
  lastKind_ = 0;
  if (imageLength_ == 0) return Done(kNoData);
  if ((item_->kindRecord >> 30) == kKindPage) {
    // The page as text, then its rows as fields; the result is the
    // message family's, the handle's own code is left alone.
    MoxMsg text;
    if (MsgDataANSIPage(&text, nullptr).code != kOk) return result_;
    // Whatever kind the local text left behind must not stand for msg.
    lastKind_ = 0;
    // The converter takes a C string, so the page text is copied to gain a closing zero.
    std::vector<char> copy(text.Start(), text.End());
    copy.push_back('\0');
    return msg->convertANSIToMoxMsg(copy.data());
  }
  if (ExtractLevel(msg, view, 0).code != kOk) return result_;
  lastKind_ = MOXMSG_KIND_NATIVE;
  return result_;
}

// Bytes the fields of this (nested) image take as a native field list; the
// room a nested message is given, so that it is filled exactly whatever the
// size recorded when the image was laid out.
uint64_t MoxCacheMsg::ExtractedSize(uint32_t depth) {
  // UINT64_MAX means failure. Callers test for more than UINT32_MAX, which catches it together
  // with real sizes too large for a 32-bit length.
  if (cache_->DepthExceeded(depth, subject_)) return UINT64_MAX;
  uint64_t total = 0;
  MoxCacheField f(this);
  Shape s;
  for (uint32_t e = f.First(); e == 0; e = f.Next()) {
    ShapeOf(cache_, f, s);
    uint64_t size = s.size;
    if (s.type == MOXMSG_MESSAGE) {
      // The nested image starts behind the first 4 bytes of the value; ExtractLevel opens it in
      // the same way, so both walk the same fields.
      MoxCacheMsg level(this, f.Fid(), f.Value() + 4);
      size = level.result_.code == kOk ? level.ExtractedSize(depth + 1) : UINT64_MAX;
      if (size > UINT32_MAX) return UINT64_MAX;
    }
    const uint32_t nameLength = static_cast<uint32_t>(std::strlen(f.Name())) + 1;
    total += MoxField::OneSize(nameLength, s.type, static_cast<uint32_t>(size), s.hintType,
                               s.hintSize);
    // Checked after each field, so the 64-bit sum cannot wrap.
    if (total > UINT32_MAX) return UINT64_MAX;
  }
  return total;
}

MoxErr MoxCacheMsg::ExtractLevel(MoxMsg* msg, MoxCacheView* view, uint32_t depth) {
  MoxCache* c = cache_;
  if (c->DepthExceeded(depth, subject_)) return Done(kBadArg);
  // Only the top message is emptied; a nested one is laid over room inside its parent.
  if (parent_ == nullptr) msg->ReUse();
  MoxCacheField f(this);
  Shape s;
  for (uint32_t e = f.First(); e == 0; e = f.Next()) {
    if (f.SkipField(view)) continue;
    ShapeOf(c, f, s);
    const uint32_t nameLength = static_cast<uint32_t>(std::strlen(f.Name())) + 1;
    if (s.type == MOXMSG_MESSAGE) {
      MoxCacheMsg level(this, f.Fid(), f.Value() + 4);
      if (level.result_.code != kOk) return Done(kBadArg);
      const uint64_t size = level.ExtractedSize(depth + 1);
      if (size > UINT32_MAX) return Done(kBadArg);
      // Given a null value, AppendFast hands back in room the place reserved for the nested
      // message. The nested fields are written straight into it, so they must be complete before
      // the next append to msg.
      char* room = nullptr;
      if (msg->AppendFast(f.Name(), nameLength, s.type, static_cast<uint32_t>(size), room,
                          s.hintType, s.hintSize, s.hint)
              .code != 0)
        return Done(kBadArg);
      MoxMsg nested(room, static_cast<uint32_t>(size), MOXMSG_FIXED);
      // The view is not handed down: it selects fields at the top level only, which agrees with
      // ExtractedSize, where no view is applied.
      const MoxErr r = level.ExtractLevel(&nested, nullptr, depth + 1);
      if (r.code != kOk) return Done(r.code);
      continue;
    }
    char* value = f.Value();
    if (msg->AppendFast(f.Name(), nameLength, s.type, s.size, value, s.hintType, s.hintSize,
                        s.hint)
            .code != 0)
      return Done(kBadArg);
  }
  return Done(kOk);
}

// --- printing

MoxErr MoxCacheMsg::Print(FILE* file, uint32_t multiLine, const char* nameFormat,
                          uint32_t opaqueAsText, const char* typeFormat, const char* hintFormat) {
  if (cache_ == nullptr || item_ == nullptr || file == nullptr) return Done(kBadArg);
  if (Held()) return Result(kLimit);
  std::fprintf(file, "Subject: %s (size=%d, hash=%d)\n", subject_, int(subjectLength_),
               int(bucket_));
  if (imageLength_ != 0) {
    MoxMsg msg;
    uint32_t capacity = kMinOutput;
    char* start = static_cast<char*>(std::malloc(capacity));
    char* p = start;
    // MsgData may replace start, and moves p to the end of any text it writes. If p still equals
    // start, msg was filled directly and there is nothing to unpack.
    if (start && MsgData(p, &msg, start, capacity, nullptr, -1).code == kOk && p != start)
      msg.UnPack(start, static_cast<uint32_t>(p - start));
    const uint32_t kind = item_->kindRecord >> 30;
    if (kind == kKindPelk) {
      if (cache_->ownPelkDict_) msg.AttachPelkDictionary(cache_->pelkDict_);
    } else if (cache_->ownDataDict_) {
      msg.AttachDataDictionary(cache_->dataDict_);
    }
    msg.Print(file, multiLine, nameFormat, opaqueAsText, typeFormat, hintFormat);
    // start is whichever buffer MsgData left, and it is released only after printing.
    std::free(start);
  }
  return Done(kOk);
}

// --- the symbol of a subject

uint32_t MoxCache::ConvertSymbol(const char* subject, char* out, uint16_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  // Set first, so that the early returns below leave an empty string.
  out[0] = '\0';
  if (subject == nullptr) return 0;
  const char* first = std::strchr(subject, '.');
  const char* second = first ? std::strchr(first + 1, '.') : nullptr;
  if (second == nullptr) return 0;
  // One byte is held back for the closing zero; a longer symbol is cut off.
  const uint32_t limit = uint32_t(capacity) - 1;
  uint32_t n = 0;
  // The symbol begins after the second dot: A.B.X^Y.Z gives X.Y.Z, and A.B.XY.NaE gives XY.
  const char* s = second + 1;
  while (*s && n < limit) {
    if (*s == '.') {
      // NaE is dropped only when it is the whole remainder; another tail is copied with its dot,
      // carets and backslashes unchanged.
      if (std::strcmp(s + 1, "NaE") == 0) break;
      while (*s && n < limit) out[n++] = *s++;  // the rest as it is
      break;
    }
    // A caret stands for a dot within the symbol, since a plain dot ends this translation. A
    // backslash before a caret or another backslash keeps that character, so X\^Y gives X^Y.
    if (*s == '^') {
      out[n++] = '.';
      ++s;
    } else if (*s == '\\' && (s[1] == '^' || s[1] == '\\')) {
      out[n++] = s[1];
      s += 2;
    } else {
      out[n++] = *s++;
    }
  }
  out[n] = '\0';
  return n;
}

// --- the 6-bit codec

void MoxCacheMsg::PelkBase64Encode(void* out, uint32_t capacity, const void* in, uint32_t length,
                                   unsigned char forward) {
  unsigned char* o = static_cast<unsigned char*>(out);
  const unsigned char* b = static_cast<const unsigned char*>(in);
  if (o == nullptr) return;
  // Rounded up: 1, 2 and 3 bytes take 2, 3 and 4 characters.
  const uint64_t encoded = (uint64_t(length) * 4 + 2) / 3;
  if (capacity < encoded || (length && b == nullptr)) {
    if (capacity >= 1) o[0] = '\0';
    return;
  }
  uint64_t at = 0;
  for (uint32_t i = 0; i < length; i += 3) {
    const uint32_t k = length - i < 3 ? length - i : 3;
    uint32_t v = 0;
    for (uint32_t j = 0; j < k; ++j) {
      // Without forward the input is read from its last byte to its first, which the decoder
      // undoes when given the same flag.
      const unsigned char byte = forward ? b[i + j] : b[length - 1 - (i + j)];
      v |= uint32_t(byte) << (8 * j);
    }
    // Six bits at a time, lowest first, moved into 0x40 to 0x7F: bytes 01 02 03 form 0x030201 and
    // give 41 48 70 40. A group of k bytes yields k + 1 characters.
    for (uint32_t j = 0; j <= k; ++j) o[at++] = static_cast<unsigned char>(((v >> (6 * j)) & 0x3F) + 0x40);
  }
  // With capacity equal to the encoded length the text has no closing zero, so the caller must go
  // by the length.
  if (capacity > encoded) o[encoded] = '\0';
}

void MoxCacheMsg::PelkBase64Decode(void* out, uint32_t capacity, const void* in, uint32_t length,
                                   unsigned char forward) {
  unsigned char* o = static_cast<unsigned char*>(out);
  const unsigned char* c = static_cast<const unsigned char*>(in);
  if (o == nullptr) return;
  // Rounded down: 2, 3 and 4 characters give 1, 2 and 3 bytes.
  const uint64_t decoded = uint64_t(length) * 3 / 4;
  if (capacity < decoded || (length && c == nullptr)) {
    if (capacity >= 1) o[0] = '\0';
    return;
  }
  uint64_t at = 0;
  // A single character left over holds only 6 bits, less than a byte, so the loop ends before it:
  // 5 characters give 3 bytes.
  for (uint32_t i = 0; i + 1 < length; i += 4) {
    const uint32_t k = length - i < 4 ? length - i : 4;  // characters of the group
    uint32_t v = 0;
    // The mask removes the 0x40 that the encoder added, so 0x48 gives 8 again.
    for (uint32_t j = 0; j < k; ++j) v |= uint32_t(c[i + j] & 0x3F) << (6 * j);
    for (uint32_t j = 0; j + 1 < k; ++j) {
      const unsigned char byte = static_cast<unsigned char>(v >> (8 * j));
      // Without forward the output is filled from its end, which needs decoded to be the exact
      // byte count.
      o[forward ? at : decoded - 1 - at] = byte;
      ++at;
    }
  }
  if (capacity > decoded) o[decoded] = '\0';
}
