// Packing a message, the contiguous packed form, and unpacking a received
// buffer with detection of its format.
#include <cstdlib>
#include <cstring>

#include "msg/MoxMsg.h"
#include "msg/MoxMsg_int.h"

using namespace moxmsg;
using moxmsg_internal::LoadU16;
using moxmsg_internal::LoadU32;
using moxmsg_internal::StoreU32;

// Sizes, packs and unpacks whole messages. A native message is packed as a kind word at offset 0,
// a version byte at 4, the length of the fields at 5, and then the fields; header_ tells whether
// start_ already points at such a header. PackSize gives the room that Pack needs for the same
// field argument, and a non-null field means fields without header. UnPack points the message at
// the caller's buffer instead of copying it, and for a top-level message DecodeMsgType picks the
// format and finds the end.
uint32_t MoxMsg::PackSize(MoxField* field) {
  const uint32_t u = static_cast<uint32_t>(end_ - start_);
  if (header_) return field ? (u > MOXMSG_HEADER_SIZE ? u - MOXMSG_HEADER_SIZE : 0) : u;
  return field ? u : u + MOXMSG_HEADER_SIZE;
}

// The buffer must hold PackSize(field) bytes, since its size is not passed in. The field is tested
// for null and never read.
MoxErr MoxMsg::Pack(MoxField* field, unsigned char* buffer) {
  if (!buffer) return Done(kBadArg);
  if (kind_ != MOXMSG_KIND_NATIVE) return Done(kNotMox);
  const uint32_t u = static_cast<uint32_t>(end_ - start_);
  if (header_) {
    if (field) {
      if (u > MOXMSG_HEADER_SIZE) std::memcpy(buffer, start_ + MOXMSG_HEADER_SIZE, u - MOXMSG_HEADER_SIZE);
    } else if (u) {
      std::memcpy(buffer, start_, u);
    }
  } else {
    if (!field) {
      StoreU32(buffer, MOXMSG_KIND_NATIVE);
      buffer[4] = version_;
      // The length word counts the fields alone; DecodeMsgType adds the header size back when it
      // looks for the end.
      StoreU32(buffer + 5, u);
      buffer += MOXMSG_HEADER_SIZE;
    }
    if (u) std::memcpy(buffer, start_, u);
  }
  return Done(kOk);
}

// With a header in place the answer is the message's own buffer; otherwise a copy is built in
// work_, which a later use of the work buffer may overwrite.
char* MoxMsg::Packed() {
  if (header_) {
    Done(kOk);
    return reinterpret_cast<char*>(start_);
  }
  const uint32_t u = static_cast<uint32_t>(end_ - start_);
  // Summed in 64 bits: a u near 2^32 would wrap to a tiny size. The check against want64 below
  // then refuses a work buffer that is too small.
  const uint64_t want64 = uint64_t(u) + MOXMSG_HEADER_SIZE;
  const uint32_t want = want64 < 2048 ? 2048 : static_cast<uint32_t>(want64);
  MoxMsgP::WorkBuffMemory(this, want);
  if (!work_ || workSize_ < want64) {
    Done(kBadArg);
    return nullptr;
  }
  if (kind_ != MOXMSG_KIND_NATIVE) {
    Done(kNotMox);
    return reinterpret_cast<char*>(work_);
  }
  StoreU32(work_, MOXMSG_KIND_NATIVE);
  work_[4] = version_;
  StoreU32(work_ + 5, u);
  if (u) std::memcpy(work_ + MOXMSG_HEADER_SIZE, start_, u);
  Done(kOk);
  return reinterpret_cast<char*>(work_);
}

// Answers the length of the fields without the header, or -1 for null or another format. The
// header must be readable up to the length word.
int32_t MoxMsg::MessageSize(const char* buffer) {
  if (!buffer) return -1;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buffer);
  if (LoadU32(b) != MOXMSG_KIND_NATIVE) return -1;
  const uint32_t len = LoadU32(b + 5);
  // A length that does not fit the 32-bit signed answer cannot be real.
  return len > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(len);
}

// --- unpacking

MoxErr MoxMsg::UnPack(MoxField* field, MoxMsg_oneval* slot, unsigned char* buffer) {
  // The validator sees top-level messages; a nested field goes straight to the decode.
  if (field) return UnPack(field, slot, buffer, MOXMSG_HINT_PENDING);
  if (!buffer) return Done(kBadArg);
  int32_t verdict = 0;
  if (MoxMsgValidateFn validate = moxmsg_internal::Validator()) {
    verdict = validate(this, buffer, callerLength_);
    // An invalid protocol stops before the message is touched, whereas invalid data is reported
    // after a successful decode, so the message is then readable despite the error code.
    if (verdict == kInvalidProtocol) return Done(kInvalidProtocol);
  }
  MoxErr r = UnPack(nullptr, nullptr, buffer, MOXMSG_HINT_PENDING);
  if (r.code == 0 && verdict == kInvalidData) return Done(kInvalidData);
  return r;
}

MoxErr MoxMsg::UnPack(MoxField* field, MoxMsg_oneval* slot, unsigned char* buffer,
                      MoxMsg_type type) {
  if (!buffer) return Done(kBadArg);
  if (field && !slot) return Done(kBadArg);
  if (inner_) MoxMsgP::DeleteSubmsgs(this);
  CleanUp(1);
  start_ = callerBuf_ = buffer;
  outer_ = inner_ = nullptr;
  if (field) {
    // A nested message is bare fields whose size comes from the slot. It takes kind and versions
    // from its owner, except under a MOXMSG_KIND_RYX_NATIVE owner.
    header_ = 0;
    capacity_ = slot->size;
    end_ = buffer + slot->size;
    MoxMsg* owner = field->owner_;
    if (owner && owner->kind_ != MOXMSG_KIND_RYX_NATIVE) {
      kind_ = owner->kind_;
      recvVersion_ = owner->recvVersion_;
      version_ = owner->version_;
    }
    return Done(kOk);
  }
  unsigned char* end = nullptr;
  const int32_t code = MoxMsgP::DecodeMsgType(this, buffer, end, type);
  if (code) {
    // A refused buffer must not stay referenced, so the message is left empty.
    start_ = end_ = callerBuf_ = nullptr;
    capacity_ = 0;
    callerLength_ = 0;
    header_ = 0;
    return Done(code);
  }
  end_ = end;
  header_ = 1;
  return Done(kOk);
}

// Recognises the format of a received buffer by its first bytes and sets the
// message members.  L is the caller-given length (0 = none); when one is
// given, nothing at or past it is read and every length found inside the
// buffer must fit inside it.
int32_t MoxMsgP::DecodeMsgType(MoxMsg* msg, unsigned char* b, unsigned char*& end,
                               MoxMsg_type type) {
  const uint64_t L = msg->callerLength_;
  auto avail = [L](uint64_t n) { return L == 0 || n <= L; };
  auto fits = [L](uint64_t n) { return L == 0 || n <= L; };
  auto foreign = [msg](uint32_t kind) {
    msg->kind_ = kind;
    msg->recvVersion_ = msg->version_ = 1;
    msg->mode_ = MOXMSG_STATIC;
  };

  // 1. Pelkline record.
  if (avail(1) && b[0] == 0x1C) {
    // A record refused here falls through to the other formats.
    const MoxMsgKindSteps* steps = KindSteps(MOXMSG_KIND_PELK);
    if (steps && steps->detect && steps->detect(msg, b, end) == 0) {
      msg->kind_ = MOXMSG_KIND_PELK;
      return kOk;
    }
  }
  // 2. ANSI page text, when the caller says so.
  if (type == MOXMSG_ANSIPAGE) {
    foreign(MOXMSG_KIND_ANSIPAGE);
    msg->capacity_ = static_cast<uint32_t>(L);
    msg->callerLength_ = 0;
    end = b + L;
    return kOk;
  }
  // 3. Native.
  if (avail(4) && LoadU32(b) == MOXMSG_KIND_NATIVE) {
    if (!avail(MOXMSG_HEADER_SIZE)) return kNotMox;
    const uint8_t version = b[4];
    if (version > 2) return kVersion;
    const uint32_t len = LoadU32(b + 5);
    // The 64-bit sum keeps a length near 2^32 from wrapping past the check.
    if (!fits(uint64_t(len) + MOXMSG_HEADER_SIZE)) return kNotMox;
    msg->kind_ = MOXMSG_KIND_NATIVE;
    msg->recvVersion_ = msg->version_ = version;
    msg->capacity_ = len;
    end = b + MOXMSG_HEADER_SIZE + len;
    return kOk;
  }
  // 4. KForm.
  if (avail(4) && LoadU32(b) == MOXMSG_KIND_KFORM) {
    if (!KindSteps(MOXMSG_KIND_KFORM) || !avail(8)) return kNotMox;
    const uint32_t len = LoadU32(b + 4);
    if (!fits(uint64_t(len) + 8)) return kNotMox;
    foreign(MOXMSG_KIND_KFORM);
    msg->capacity_ = len;
    end = b + 8 + len;
    return kOk;
  }
  // 5. JForm: only with a length.
  if (avail(2) && LoadU16(b) == 0x7E7E) {
    // Nothing read here tells where such a message ends, so the caller's length is needed.
    if (!KindSteps(MOXMSG_KIND_JFORM) || L == 0) return kNotMox;
    foreign(MOXMSG_KIND_JFORM);
    msg->capacity_ = static_cast<uint32_t>(L);
    msg->callerLength_ = 0;
    end = b + L;
    return kOk;
  }
  // 6. ryxmsg, possibly carrying a native field list or a KForm record.
  if (avail(8) && LoadU32(b + 4) == MOXMSG_KIND_RYX) {
    const uint32_t total = LoadU32(b);
    if (total < 8 || !fits(total)) return kNotMox;
    uint32_t kind = MOXMSG_KIND_RYX;
    // The comparison includes the closing zero: "_MOXMSG" fills bytes 9 to 16, hence 17 bytes, and
    // "_KFORM" bytes 9 to 15, hence 16.
    if (total >= 17 && avail(17) && std::memcmp(b + 9, "_MOXMSG", 8) == 0)
      kind = MOXMSG_KIND_RYX_NATIVE;
    else if (total >= 16 && avail(16) && std::memcmp(b + 9, "_KFORM", 7) == 0)
      kind = MOXMSG_KIND_RYX_KFORM;
    if (!KindSteps(kind)) return kNotMox;
    foreign(kind);
    msg->capacity_ = total - 8;
    end = b + total;
    return kOk;
  }
  // 7. DIdo.
  if (avail(4) && LoadU16(b + 2) == 0x3039) {
    if (!KindSteps(MOXMSG_KIND_DIDO) || !avail(16)) return kNotMox;
    const uint32_t total = LoadU32(b + 12);
    // The minimum of 24 keeps the capacity below from wrapping; a total of 40 gives 16.
    if (total < 24 || !fits(total)) return kNotMox;
    foreign(MOXMSG_KIND_DIDO);
    // Must follow foreign(), which sets both versions to 1.
    msg->recvVersion_ = msg->version_ = LoadU32(b + 4) != 0 ? 1 : 2;
    msg->capacity_ = total - 24;
    end = b + total;
    return kOk;
  }
  // 8. GForm: its reader decides.
  if (avail(4) && LoadU32(b) == MOXMSG_KIND_GFORM) {
    const MoxMsgKindSteps* steps = KindSteps(MOXMSG_KIND_GFORM);
    if (!steps || !steps->detect) return kNotMox;
    // The reader's own code is passed on, and the kind is set on success alone.
    const int32_t code = steps->detect(msg, b, end);
    if (code == kOk) msg->kind_ = MOXMSG_KIND_GFORM;
    return code;
  }
  return kNotMox;
}
