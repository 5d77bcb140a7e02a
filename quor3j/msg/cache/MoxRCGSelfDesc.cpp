// Self-describing messages (fields by name, no record type) kept as
// Pelkline images without template: each field is placed by the name of its
// Pelkline dictionary entry. The first message builds the image, later ones
// update it (adding the fields it lacks when the cache allows it), and any
// message can be converted into Pelkline text without a cached item.
//
// Nested messages are walked with their fields matched by their own names,
// down to the message library's nesting limit; a message nested deeper is
// reported and passed over. Texts converted from other types are built in
// the generator's work area of kSelfDescWork bytes and never pass it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsgNest_int.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxRCG.h"

using namespace moxcache;
using namespace moxrcg;

namespace {

// Hint value of a blank number; an integer with it is written as "+0".
constexpr uint8_t kBlank = 127;
// Words for the log, indexed by the operation argument of UpdateOneSelfDesc, which limits it to 2.
const char* const kOperation[3] = {"insert", "update", "convert"};

const char* NameOr(const char* name) { return name ? name : "<null name>"; }

// Slot bytes after the prefix word: the value and, for binary numbers, the
// hint byte.
uint64_t SlotWidth(const MoxCacheFid* f) { return uint64_t(f->size) + f->hintSize; }

}  // namespace

// --- image sizes

uint64_t MoxCache::PackSizeSelfDescPK(MoxMsg* msg, const char* subject) {
  // Adds up the image bytes the message's fields need. Null or unknown names leave an error in
  // result_, which is dropped again when at least one field could be sized. So an error stays only
  // together with a total of 0. Clearing the result first keeps older errors out of this test.
  Done(kOk);
  if (msg == nullptr) return 0;
  uint64_t total = 0;
  PackSizeSelfDescLevel(msg, subject, 0, total);
  if (result_.code != kOk && total > 0) Done(kOk);
  if (total == 0 && rcg_ && rcg_->reportBadPublishData)
    log_->Trace("REPORT_BAD_PUBLISH_DATA", "\nBad MoxMsg, failed to convert to Pelkline\nSubject=%s\n",
                subject ? subject : "<null>");
  return total;
}

void MoxCache::PackSizeSelfDescLevel(MoxMsg* msg, const char* subject, uint32_t depth,
                                     uint64_t& total) {
  MoxField f;
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    if (f.Type() == MOXMSG_MESSAGE) {
      // Deeper messages are passed over here as in the conversion.
      if (depth + 1 < moxmsg_nest::kMaxDepth && f.Message())
        PackSizeSelfDescLevel(f.Message(), subject, depth + 1, total);
      continue;
    }
    if (f.Name() == nullptr) {
      result_ = moxmsg::Result(moxmsg::kNullName);
      continue;
    }
    MoxCacheFid* fid = rcg_ ? rcg_->SelfDescField(f.Name()) : nullptr;
    if (fid == nullptr) {
      Done(kBadArg);
      continue;
    }
    // Four bytes for the prefix word, then value and hint: an 8 byte real with one hint byte takes
    // 13. A name sent twice is counted twice, although the insert gives it one slot.
    total += 4 + SlotWidth(fid);
  }
}

// --- look-ups and reports

MoxCacheFid* MoxRCG::SelfDescField(const char* name) {
  if (name == nullptr) return nullptr;
  for (MoxCacheFid* f = cache->GetFidByName(0, name, nullptr); f;
       f = cache->GetFidByName(0, name, f))
    if (f->pelkId != 0) return f;
  return nullptr;
}

// Tells whether the message inside value would pass the nesting limit, and if so logs it and sets
// the error mark. The callers go on with the next field, so the rest of the message is still used.
bool MoxRCG::NestedTooDeep(const char* subject, MoxField& value, unsigned short depth,
                           const char* operation) {
  if (uint32_t(depth) + 1 < moxmsg_nest::kMaxDepth) return false;
  cache->Log()->Trace("BAD_FIELD_DATA",
                      "\nSkipping %s %s (%s/%d)\nsince nested deeper than %u levels.\nSubject=%s\n",
                      operation, NameOr(value.Name()), MoxMsg::TypeStr(value.Type()),
                      int(value.Size()), unsigned(moxmsg_nest::kMaxDepth), subject);
  cache->errorSeen_ = 1;
  return true;
}

// --- insert

MoxErr MoxRCG::AppendPelkWithSelfDesc(MoxCacheMsg* msg, MoxMsg* message) {
  if (msg == nullptr || message == nullptr) return Done(kOk);
  int code = 0;
  return AppendPelkWithSelfDesc2(msg, message, code, 0);
}

// Builds the image field by field and writes the message text along the way. Nested messages come
// back here with depth + 1 and share code, write position and lists. Only depth 0 opens the
// message, trims the image and writes FS.
MoxErr MoxRCG::AppendPelkWithSelfDesc2(MoxCacheMsg* msg, MoxMsg* message, int& code,
                                       unsigned short depth) {
  if (msg == nullptr || message == nullptr || msg->Item() == nullptr) return Done(kOk);
  const char* subject = msg->Subject() ? msg->Subject() : "";
  if (depth == 0) {
    // expandList_ collects the slots made by this insert, so it has to be empty at the start;
    // leftovers would mix with the new ones.
    if (msg->expandList_) {
      cache->Log()->PrintErr(2, 0,
                             "\nInvalid state of cache msg (expand_list)\nunable to append self "
                             "describing data to\nSubject=%s\n",
                             subject);
      cache->errorSeen_ = 1;
      return Done(kBadArg);
    }
    stopped = 0;
    code = InitializePelkBuffer(subject, msgType, msg->Item()->flistNumber, 0);
  }
  const MoxCache::Settings& set = cache->GetSettings();
  // New slots count as changed when delta marks are kept and set, so the bit goes into their
  // prefix word at once.
  const uint32_t mark = set.keepDeltaFids && set.setDeltaFids ? kDeltaBit : 0;
  MoxErr failed = Result(kOk);
  MoxField value;
  for (MoxErr e = value.First(message); e.code == 0; e = value.Next()) {
    if (value.Type() == MOXMSG_MESSAGE) {
      if (NestedTooDeep(subject, value, depth, "insert")) continue;
      if (MoxMsg* nested = value.Message()) {
        failed = AppendPelkWithSelfDesc2(msg, nested, code, static_cast<unsigned short>(depth + 1));
        if (failed.code != kOk) break;
      }
      continue;
    }
    MoxCacheFid* target = SelfDescField(value.Name());
    if (target == nullptr) {
      cache->Log()->Trace("BAD_FIELD_DATA",
                          "\nSkipping insert %s (%s/%d)\nsince not in PelkLine dictionary.\n"
                          "Subject=%s\n",
                          NameOr(value.Name()), MoxMsg::TypeStr(value.Type()), int(value.Size()),
                          subject);
      cache->errorSeen_ = 1;
      continue;
    }
    const uint64_t width = SlotWidth(target);
    // No position yet means the first time this field appears. A repeated name goes on to the same
    // slot and overwrites its value.
    if (target->updateValue == nullptr) {
      // A slot at the write position; the image was sized for every field.
      char* const end = msg->imageStart_ + msg->imageLength_;
      if (msg->writePos_ < msg->imageStart_ || uint64_t(end - msg->writePos_) < 4 + width) {
        cache->errorSeen_ = 1;
        continue;
      }
      moxcache_int::PutWord(msg->writePos_, cache->FidIndex(target) | mark);
      // Clears value and hint first, so a value that cannot be converted leaves an empty slot and
      // a short text has zeros behind it.
      std::memset(msg->writePos_, 0, width);
      target->updateValue = msg->writePos_;
      target->expandLink = msg->expandList_;
      msg->expandList_ = target;
    }
    // Called even when no text is made, as it also stores the value in the slot. Ripple is off,
    // because there is no earlier value to move.
    UpdateOneSelfDesc(subject, msg, value, target, nullptr, code, outPtr, selfDescWork, 0, 0, 0);
    // The field writer has its own copy of code, so a stop reaches this loop and the outer levels
    // only through stopped.
    if (stopped) code = kStopped;
    AfterField(code, subject, "");
    // True only for the slot just made; a repeated field's slot lies further back and must not
    // move the write position again.
    if (msg->writePos_ == target->updateValue) msg->writePos_ += width;
  }
  if (depth != 0) return failed.code != kOk ? Done(failed) : Done(kOk);

  msg->ClearUpdateLists();
  MoxCacheData* item = msg->Item();
  char* const itemStart = reinterpret_cast<char*>(item);
  // Cuts the item to what was really filled. A 10 byte field without hint sent twice was sized as
  // 28 bytes but takes 14. The position is compared with used, so the item can shrink but not
  // grow.
  if (msg->writePos_ >= msg->imageStart_ && uint64_t(msg->writePos_ - itemStart) < item->used) {
    item->used = static_cast<uint32_t>(msg->writePos_ - itemStart);
    msg->imageLength_ = static_cast<uint32_t>(msg->writePos_ - msg->imageStart_);
  }
  if (failed.code != kOk) return Done(failed);
  Terminate(code);
  return Done(kOk);
}

// --- update

MoxErr MoxRCG::UpdatePelkWithSelfDesc(MoxCacheMsg* msg, MoxMsg* update, MoxMsg* changes) {
  if (msg == nullptr || update == nullptr) return Done(kOk);
  int code = 0;
  const MoxErr r = UpdatePelkWithSelfDesc2(msg, update, code, changes, 0, 0);
  // Runs whatever the result, so no dictionary entry keeps a position in this image after the
  // update.
  msg->ClearUpdateLists();
  return Done(r);
}

// Updates the image in one or two passes over the same message. Pass 0 writes the fields the image
// has and collects those it lacks. If any were collected the image is enlarged and pass 1 writes
// them into the same text. Nested calls take the pass of their caller.
MoxErr MoxRCG::UpdatePelkWithSelfDesc2(MoxCacheMsg* msg, MoxMsg* update, int& code,
                                       MoxMsg* changes, unsigned short depth,
                                       unsigned short pass) {
  if (msg == nullptr || update == nullptr || msg->Item() == nullptr) return Done(kOk);
  const char* subject = msg->Subject() ? msg->Subject() : "";
  const MoxCache::Settings& set = cache->GetSettings();
  // Positions and header belong to the whole update. Nested calls and pass 1 skip this, or the
  // text written so far would be lost.
  if (depth == 0 && pass == 0) {
    LinkImageFields(msg);
    stopped = 0;
    code = InitializePelkBuffer(subject, msgType, msg->Item()->flistNumber, 0);
  }
  MoxField value;
  for (MoxErr e = value.First(update); e.code == 0; e = value.Next()) {
    if (value.Type() == MOXMSG_MESSAGE) {
      if (NestedTooDeep(subject, value, depth, "update")) continue;
      if (MoxMsg* nested = value.Message()) {
        const MoxErr r = UpdatePelkWithSelfDesc2(msg, nested, code, changes,
                                                 static_cast<unsigned short>(depth + 1), pass);
        if (r.code != kOk) return Done(r);
      }
      continue;
    }
    MoxCacheFid* target = SelfDescField(value.Name());
    if (target == nullptr) {
      // Unknown names are reported in pass 0 only, so that a second pass does not log them twice.
      if (pass == 0) {
        cache->Log()->Trace("BAD_FIELD_DATA",
                            "\nSkipping update %s (%s/%d)\nsince not in PelkLine dictionary.\n"
                            "Subject=%s\n",
                            NameOr(value.Name()), MoxMsg::TypeStr(value.Type()),
                            int(value.Size()), subject);
        cache->errorSeen_ = 1;
      }
      continue;
    }
    if (target->updateValue) {
      // Chooses only the log word: "insert" for image, correction and stopped messages, "update"
      // for the others and when no text is made.
      const unsigned char operation =
          code == 0 || (code > 0 && code != kCodeCorrect && !IsImageCode(code)) ? 1 : 0;
      UpdateOneSelfDesc(subject, msg, value, target, changes, code, outPtr, selfDescWork,
                        operation, 1, 0);
      if (stopped) code = kStopped;
      AfterField(code, subject, "");
    } else if (pass == 0) {
      if (set.allowUpdateFidAddition) {
        // The value is not stored yet, as there is no slot for it. Pass 1 takes it from the
        // message again.
        msg->AddFidToExpandList(target);
      } else {
        cache->Log()->Trace("FIELD_NOT_IN_RECORD",
                            "\nSkipping update %s (%s/%d)\nsince not in initial cached message.\n"
                            "Subject=%s\n",
                            NameOr(value.Name()), MoxMsg::TypeStr(value.Type()),
                            int(value.Size()), subject);
        cache->errorSeen_ = 1;
      }
    }
  }
  // Growing, filling and closing happen once, in the outermost call of pass 0; pass 1 and nested
  // calls end here.
  if (depth != 0 || pass != 0) return Done(kOk);

  MoxErr result = Result(kOk);
  if (msg->expandList_) {
    // The recorded positions belong to the image before it grows. With all of them cleared, pass 1
    // writes just the fields that the enlarging call gives a position, and skips the rest.
    for (MoxCacheFid* f = msg->updateList_; f;) {
      MoxCacheFid* next = f->updateLink;
      f->updateLink = nullptr;
      f->updateValue = nullptr;
      f = next;
    }
    msg->updateList_ = nullptr;
    // The per-item call is used only when values are kept as strings, per-item templates are on
    // and this item has one.
    const MoxErr grown = set.pelkAsString && set.perItemTemplates && msg->Item()->itemTemplate
                             ? msg->AddFidsToExistMsgPerItem()
                             : msg->AddFidsToExistingMsg();
    if (grown.code != kOk) return Done(grown);
    const MoxErr again = UpdatePelkWithSelfDesc2(msg, update, code, changes, 0, 1);
    if (again.code != kOk) return Done(again);
    // Result 17 in place of kOk marks an update that enlarged the image.
    result = Result(17);
  }
  FillImage(msg, code);
  Terminate(code);
  return Done(result);
}

// --- conversion without item

MoxErr MoxRCG::ConvertWithSelfDesc(const char* subject, MoxMsg* message, MoxMsg* changes) {
  if (subject == nullptr || message == nullptr) return Done(kOk);
  int code = 0;
  const MoxErr r = ConvertWithSelfDesc2(subject, message, code, changes, 0);
  cache->DumpBadMessage(message);
  return Done(r);
}

// Same walk as insert and update, but with no message handle: no slots, no ripple and no image
// fill. A failure in a nested message ends the walk, yet the outer call still writes FS and clears
// the marks before returning it.
MoxErr MoxRCG::ConvertWithSelfDesc2(const char* subject, MoxMsg* message, int& code,
                                    MoxMsg* changes, unsigned short depth) {
  if (subject == nullptr || message == nullptr) return Done(kOk);
  if (depth == 0) {
    stopped = 0;
    code = InitializePelkBuffer(subject, msgType, 0, 0);
  }
  MoxErr failed = Result(kOk);
  MoxField value;
  for (MoxErr e = value.First(message); e.code == 0; e = value.Next()) {
    if (value.Type() == MOXMSG_MESSAGE) {
      if (NestedTooDeep(subject, value, depth, "convert")) continue;
      if (MoxMsg* nested = value.Message()) {
        failed = ConvertWithSelfDesc2(subject, nested, code, changes,
                                      static_cast<unsigned short>(depth + 1));
        if (failed.code != kOk) break;
      }
      continue;
    }
    MoxCacheFid* target = SelfDescField(value.Name());
    if (target == nullptr) {
      cache->Log()->Trace("BAD_FIELD_DATA",
                          "\nSkipping convert %s (%s/%d)\nsince not in PelkLine dictionary.\n"
                          "Subject=%s\n",
                          NameOr(value.Name()), MoxMsg::TypeStr(value.Type()), int(value.Size()),
                          subject);
      cache->errorSeen_ = 1;
      continue;
    }
    UpdateOneSelfDesc(subject, nullptr, value, target, changes, code, outPtr, selfDescWork, 2, 0,
                      1);
    if (stopped) code = kStopped;
    AfterField(code, subject, "");
  }
  if (depth != 0) return failed.code != kOk ? Done(failed) : Done(kOk);
  Terminate(code);
  ClearWrittenList();
  return failed.code != kOk ? Done(failed) : Done(kOk);
}

// Chooses the conversion by the record found for the message. A KForm record leads to the look-up
// by native field name; otherwise the names are taken as Pelkline names, if enableSelfDesc permits
// it.
MoxErr MoxRCG::ConvertWithAnyMoxMsg(const char* subject, MoxMsg* message, MoxMsg* changes) {
  if (message == nullptr) return Done(kBadArg);
  MoxCacheRid* record = cache->GetRid(const_cast<char*>(subject), message, nullptr);
  if (record && (record->kindName >> 30) == moxcache_int::kRidKForm)
    return ConvertWithMoxMsg(subject, message, record, changes);
  if (enableSelfDesc) return ConvertWithSelfDesc(subject, message, changes);
  return Done(kBadArg);
}

// --- one field

// The target's value as it stands before this update moves into the field
// it ripples to, when that field is in the image; no text is written for it.
void MoxRCG::RippleIntoImage(MoxCacheMsg* msg, MoxCacheFid* target, const MoxMsg_pelk* pelk) {
  if (pelk->ripple == 0 || target->updateValue == nullptr) return;
  if (cache->PelkDictionaryInUse()->Fid2Pelk(pelk->ripple) == nullptr) return;
  const uint32_t index = cache->PelkFid(pelk->ripple);
  MoxCacheFid* next = index ? &cache->fids_[index] : nullptr;
  if (next == nullptr || next == target || next->updateValue == nullptr) return;
  // Copies no more than the smaller field holds: 10 bytes into a 6 byte field move 6.
  const uint32_t n = target->size < next->size ? target->size : next->size;
  uint32_t changed = msg->DeltaProcessing(next->updateValue, target->updateValue, n, next->size);
  // The hint byte behind the value moves along when both fields have one, and a changed hint alone
  // is enough to set the delta mark.
  if (target->hintSize && next->hintSize) {
    char& after = next->updateValue[next->size];
    if (after != target->updateValue[target->size]) {
      after = target->updateValue[target->size];
      changed = 1;
    }
  }
  const MoxCache::Settings& set = cache->GetSettings();
  if (changed && set.keepDeltaFids && set.setDeltaFids) {
    char* prefix = next->updateValue - 4;
    moxcache_int::SetWord(prefix, moxcache_int::GetWord(prefix) | kDeltaBit);
  }
}

// Stores one value in its slot, if there is one, and writes it as text while code is above 0. Each
// case prepares the value first and breaks out before slot or text is touched if it cannot be
// converted, so an unsupported value leaves both as they were. Without a message only text is
// made.
void MoxRCG::UpdateOneSelfDesc(const char* subject, MoxCacheMsg* msg, MoxField& value,
                               MoxCacheFid* target, MoxMsg* changes, int code, char*& out,
                               char* work, unsigned char operation, unsigned char ripple,
                               unsigned char convert) {
  const MoxMsg_type vt = value.Type();
  if (vt == MOXMSG_MESSAGE) return;
  if (convert) msg = nullptr;
  if (subject == nullptr) subject = "";
  if (operation > 2) operation = 2;
  MoxLog* log = cache->Log();
  // These types carry just a piece of the field, placed at offset; other values replace the field
  // as a whole.
  const bool byOffset = vt == MOXMSG_PARTIAL || vt == MOXMSG_ARRAY;
  const uint32_t offset = byOffset ? value.Offset() : 0;
  if (target == nullptr || target->pelkId == 0) return;
  MoxPelkDict* dict = cache->PelkDictionaryInUse();
  const MoxMsg_pelk* pelk = dict ? dict->Fid2Pelk(target->pelkId) : nullptr;
  if (pelk == nullptr) return;
  char* const slot = msg ? target->updateValue : nullptr;
  if (msg && slot == nullptr) return;
  // Has to come before the switch, which overwrites the old value that is to be moved.
  if (allowSelfDescRipple && ripple && msg) RippleIntoImage(msg, target, pelk);

  const MoxMsg_type tt = static_cast<MoxMsg_type>(target->type);
  const uint32_t size = target->size;
  // Stays 1 in a conversion, where there is nothing to compare with and each converted field is
  // reported as changed.
  uint32_t changed = 1;
  bool unsupported = false;
  switch (tt) {
    case MOXMSG_STRING:
    case MOXMSG_OPAQUE: {
      const char* text = nullptr;
      uint32_t n = 0;
      if (vt == MOXMSG_STRING) {
        text = static_cast<const char*>(value.Value());
        // The length is limited by the value's own size, as the text may come without a closing
        // NUL.
        n = text ? static_cast<uint32_t>(strnlen(text, value.Size())) : 0;
      } else if (vt == MOXMSG_OPAQUE || byOffset) {
        text = static_cast<const char*>(value.Value());
        n = text ? value.Size() : 0;
        // An offset at or past the field's end leaves nothing to write. The test also keeps size -
        // offset below from wrapping.
        if (byOffset && offset >= size) unsupported = true;
      } else {
        // Into the work area: never more than kSelfDescWork - 1 characters
        // and a NUL, whatever the printed width or the target size ask.
        const int width = MoxMsg::StrBytes(vt, value.Size());
        uint64_t len = width < 1 ? 0 : uint64_t(width);
        // At least the target size plus NUL, so a printed width of 6 for a 10 byte field asks for
        // 11 bytes. The work area then sets the upper limit.
        if (len < uint64_t(size) + 1) len = uint64_t(size) + 1;
        if (len > kSelfDescWork) len = kSelfDescWork;
        if (width < 1 || work == nullptr) {
          unsupported = true;
        } else {
          std::memset(work, 0, size_t(len));
          if (value.Convert(tt, static_cast<uint32_t>(len), work).code != 0) {
            unsupported = true;
          } else {
            work[len - 1] = '\0';
            text = work;
            n = static_cast<uint32_t>(strnlen(work, size_t(len)));
          }
        }
      }
      if (unsupported) break;
      char* encoded = nullptr;
      if (enableBase64Encoding && pelk->type == MOXMSG_OPAQUE) {
        // An offset counts raw bytes and does not match a place in the encoded text, so pieces
        // cannot be encoded on their own.
        if (byOffset) {
          unsupported = true;
          break;
        }
        // Four characters for three bytes, rounded up and without padding: 5 bytes need 7
        // characters. Encoded text that does not fit is refused and not trimmed, since a cut would
        // lose data bytes.
        const uint64_t need = (uint64_t(n) * 4 + 2) / 3;
        if (size < need) {
          if (reportPkError)
            log->Trace("REPORT_PK_ERROR",
                       "\nSkipping update Base64 encoded field since\nthe field size (%d) is less "
                       "than the encoded size (%d).\nSubject=%s, field=%s\n",
                       int(size), int(need), subject, pelk->acronym ? pelk->acronym : "");
          unsupported = true;
          break;
        }
        encoded = static_cast<char*>(std::malloc(size_t(need) + 1));
        if (encoded == nullptr) {
          cache->result_ = Result(kNoMemory);
          cache->errorSeen_ = 1;
          return;
        }
        const unsigned char flag =
            vt == MOXMSG_STRING || vt == MOXMSG_OPAQUE ? enableBase64Gyv : 0;
        MoxCacheMsg::PelkBase64Encode(encoded, static_cast<uint32_t>(need) + 1, text, n, flag);
        text = encoded;
        n = static_cast<uint32_t>(need);
      }
      // With size 10 and offset 8 there is room for 2 bytes, so a piece of 5 is cut to 2 and
      // reported as length 13.
      const uint32_t room = size - offset;
      if (n > room) {
        if (reportPkError)
          log->Trace("REPORT_PK_ERROR", "\nTrim down %s %s since\nlength(%d) > size(%d).\nSubject=%s\n",
                     tt == MOXMSG_OPAQUE ? "opaque" : "string", NameOr(value.Name()),
                     int(uint64_t(offset) + n), int(size), subject);
        n = room;
      }
      if (slot) {
        // A whole value covers the full slot, a piece only its own bytes, so what lies around the
        // piece is kept.
        const uint32_t span = byOffset ? n : size;
        changed = tt == MOXMSG_STRING ? msg->FastDeltaProcessing(slot + offset, text, n, span)
                                      : msg->DeltaProcessing(slot + offset, text, n, span);
      }
      if (code > 0) {
        if (!byOffset) {
          // Image and full row messages need the complete field, so a piece is not sent alone
          // there. It is worked into the field's text if that exists, otherwise the complete field
          // is written.
          MarkWritten(msg, target, PutField(out, target->pelkId, text, n, 0, code, subject));
        } else if (IsImageCode(code) || (msg && (fullRowUpdate || fullRow))) {
          if (target->thirdValue) {
            // Into the value text written before, never past its end.
            char* const start = target->thirdValue;
            // Finds the end of the earlier value at the next RS or FS, or at the write position.
            // Into a value of 10 characters at offset 8 at most 2 are copied, because the text
            // cannot be moved apart.
            char* end = start;
            while (end < out && *end != kRS && *end != kFS) ++end;
            if (start + offset < end) {
              const uint64_t left = uint64_t(end - start) - offset;
              if (n) std::memcpy(start + offset, text, n < left ? n : size_t(left));
            }
          } else {
            // The slot already holds the new piece at this point, so copying it gives the complete
            // field. In a conversion the bytes around the piece stay zero. At least one byte is
            // asked for, since calloc may return null for size 0.
            char* whole = static_cast<char*>(std::calloc(size ? size : 1, 1));
            if (whole) {
              if (slot)
                std::memcpy(whole, slot, size);
              else if (n)
                std::memcpy(whole + offset, text, n);
              MarkWritten(msg, target, PutField(out, target->pelkId, whole, size, 0, code, subject));
              std::free(whole);
            }
          }
        } else {
          // Other messages send only the piece, led by its position as ESC [ offset and a
          // backquote: "AB" at offset 8 becomes ESC, "[8`" and "AB". The empty field is written
          // first and the rest is appended to it.
          char esc[24];
          const int e = std::snprintf(esc, sizeof esc, "%c[%u%c", 27, unsigned(offset), 96);
          char* at = PutField(out, target->pelkId, nullptr, 0, 0, code, subject);
          if (at) {
            MarkWritten(msg, target, at);
            if (Fits(uint64_t(e) + n, code, subject, "")) {
              std::memcpy(out, esc, size_t(e));
              out += e;
              if (n) std::memcpy(out, text, n);
              out += n;
              *out = '\0';
              outPtr = out;
            }
          }
        }
      }
      // text may point into encoded, so it is released only after slot and output are done. When
      // nothing was encoded the pointer is null, which free accepts.
      std::free(encoded);
      break;
    }
    case MOXMSG_INT:
    case MOXMSG_REAL: {
      unsigned char hint = 0;
      // A hint that cannot be converted counts as 0 and does not stop the value itself.
      if (value.HintSize() && value.HintConvert(MOXMSG_UINT, 1, &hint).code != 0) hint = 0;
      char wire[8];
      uint32_t width = 0;
      char text[64];
      if (tt == MOXMSG_INT) {
        long long v = 0;
        // Only 8 byte fields take the 64 bit conversion; narrower ones go through 32 bits, and a
        // number that Convert refuses for that size makes the field unsupported.
        if (size == 8) {
          unsupported = value.Convert(MOXMSG_INT, 8, &v).code != 0;
          width = 8;
        } else {
          int32_t v32 = 0;
          unsupported = value.Convert(MOXMSG_INT, 4, &v32).code != 0;
          v = v32;
          width = size < 4 ? size : 4;
        }
        if (unsupported) break;
        // wire holds the bytes as the image keeps them. They are prepared before the slot is
        // touched, so they can be compared with the old value below.
        moxcache_int::StoreBE(wire, width, static_cast<unsigned long long>(v));
        if (hint == kBlank)
          std::snprintf(text, sizeof text, "+0");
        else if (size == 8)
          std::snprintf(text, sizeof text, "%lld", v);
        else
          std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(v));
      } else {
        double d = 0.0;
        unsupported = value.Convert(MOXMSG_REAL, 8, &d).code != 0;
        if (unsupported) break;
        uint64_t bits;
        if (size == 4) {
          const float f = static_cast<float>(d);
          uint32_t b32;
          std::memcpy(&b32, &f, sizeof b32);
          bits = b32;
          width = 4;
        } else {
          std::memcpy(&bits, &d, sizeof bits);
          width = size < 8 ? size : 8;
        }
        moxcache_int::StoreBE(wire, width, bits);
        text[0] = '\0';
        MoxMsg::FormatPelkPrice(d, hint, reinterpret_cast<unsigned char*>(text), sizeof text);
      }
      if (slot) {
        const bool withHint = target->hintSize != 0;
        // Value and hint both have to match, as the same number with another hint reads
        // differently. Without deltaProcessing an equal value still counts as changed.
        const bool same = std::memcmp(slot, wire, width) == 0 &&
                          (!withHint || static_cast<unsigned char>(slot[size]) == hint);
        if (cache->GetSettings().deltaProcessing && same) {
          changed = 0;
        } else {
          std::memcpy(slot, wire, width);
          if (withHint) slot[size] = static_cast<char>(hint);
        }
      }
      // Text goes out even if the slot did not change; changed affects only the delta mark and the
      // report.
      if (code > 0)
        MarkWritten(msg, target,
                    PutField(out, target->pelkId, text,
                             static_cast<uint32_t>(strnlen(text, sizeof text)), 0, code, subject));
      break;
    }
    default:
      unsupported = true;
      break;
  }
  // Fits and Terminate measure from outPtr, so it must end up where the caller's position is.
  outPtr = out;
  if (unsupported) {
    if (reportPkError) {
      if (byOffset)
        log->Trace("REPORT_PK_ERROR",
                   "\nSkipping %s %s (%s/%d+%d) to (%s/%d)\nsince the conversion is not supported "
                   "or bad.\nSubject=%s\n",
                   kOperation[operation], NameOr(value.Name()), MoxMsg::TypeStr(vt), int(offset),
                   int(value.Size()), MoxMsg::TypeStr(tt), int(size), subject);
      else
        log->Trace("REPORT_PK_ERROR",
                   "\nSkipping %s %s (%s/%d) to (%s/%d)\nsince the conversion is not supported or "
                   "bad.\nSubject=%s\n",
                   kOperation[operation], NameOr(value.Name()), MoxMsg::TypeStr(vt),
                   int(value.Size()), MoxMsg::TypeStr(tt), int(size), subject);
    }
    cache->errorSeen_ = 1;
    Report(changes, value.Name(), 1);
    return;
  }
  if (changed && msg) {
    const MoxCache::Settings& set = cache->GetSettings();
    if (set.keepDeltaFids && set.setDeltaFids) {
      // The prefix word lies in the 4 bytes before the value. Only the delta bit is added to it,
      // so the field index stays intact.
      char* prefix = slot - 4;
      moxcache_int::SetWord(prefix, moxcache_int::GetWord(prefix) | kDeltaBit);
    }
  }
  Report(changes, value.Name(), changed ? 1 : 0);
}
