// Fail-safe validation: the settings, the default reporter, the dispatcher
// that UnPack calls through its validation hook, and the native and KForm
// validators (the Pelkline one is in MoxMsgValidatePelk.cpp).
#include "msg/MoxMsgValidate.h"

#include <cstdio>
#include <cstring>

#include "mox/MoxOutput.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg_int.h"
#include "msg/MoxMsgValidate_int.h"
#include "msg/MoxPelkDict.h"

using moxmsg_internal::LoadU16;
using moxmsg_internal::LoadU32;
using namespace moxmsg_validate;

// Checks received native and KForm buffers step by step and reports what it finds as text. UnPack
// enters through ValidateOnUnPack, which picks the level and the reporter; ValidateBuffer then
// chooses a validator from the first bytes. Each validator works on a Findings object, which
// formats the text, fills the shared ValidateDetail, asks the reporter whether to stop and
// remembers that a warning was given. An error refuses the buffer at once, while a warning refuses
// it only when the reporter answers non-zero. Level 1 covers the framing, and levels 2 and 3 add
// checks on the values.
std::atomic<MoxMsg_validate_level> MoxMsg::MoxMsg_level{0};
std::atomic<ValidateReporter*> MoxMsg::MoxMsg_reporter{nullptr};

// ---------------------------------------------------------------------------
// Reporter and findings

void PrintValidateDetail(const ValidateDetail* d) {
  // Findings sent through Error and WarnUncounted have no detail; they get just the blank line
  // that sets one finding apart from the next.
  if (d) {
    MoxOutput.Out("  Detail: offset      [%u]\n", d->offset);
    MoxOutput.Out("        : msg size    [%u]\n", d->msgSize);
    MoxOutput.Out("        : buffer size [%u]\n", d->bufferSize);
  }
  MoxOutput.Out("\n");
}

void ValidateReporter::Info(const char* text, const ValidateDetail* detail) {
  MoxOutput.Out("Info: %s\n", text);
  PrintValidateDetail(detail);
}

// The 0 means go on, so under this reporter a buffer is refused by errors alone. An override that
// returns non-zero stops the validation at that finding.
unsigned char ValidateReporter::Warning(const char* text, const ValidateDetail* detail) {
  MoxOutput.Out("Warning: %s\n", text);
  PrintValidateDetail(detail);
  return 0;
}

void ValidateReporter::Error(const char* text, const ValidateDetail* detail) {
  MoxOutput.Out("Error: %s\n", text);
  PrintValidateDetail(detail);
}

namespace moxmsg_validate {

// Turns a null reporter into the shared printer, so a Findings can call its reporter without a
// null test. The static is initialised once, even when several threads arrive here together.
ValidateReporter* ReporterOr(ValidateReporter* reporter) {
  // The default reporter has no state: one object serves every thread.
  // Never destroyed: a thread may still validate while the process exits.
  static ValidateReporter* const printer = new ValidateReporter;
  return reporter ? reporter : printer;
}

// Formats into the fixed buffer text_, so a finding needs no allocation; vsnprintf cuts a longer
// text and still ends it with a zero byte. The next finding overwrites text_, so a reporter that
// wants to keep a text must copy it. The result is true only for a warning answered with non-zero.
bool Findings::Send(bool error, const ValidateDetail* detail, const char* format,
                    va_list args) {
  std::vsnprintf(text_, sizeof text_, format, args);
  if (error) {
    reporter_->Error(text_, detail);
    return false;
  }
  return reporter_->Warning(text_, detail) != 0;
}

// Passes a null detail, so it also works on a Findings built without one, as in ValidateBuffer. It
// does not end the validation itself: the caller must return the refusal.
void Findings::Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Send(true, nullptr, format, args);
  va_end(args);
}

// Writes the location through detail_, which must not be null here. The location stays there after
// the return, so whoever supplied the detail can still read where the last located finding was.
void Findings::ErrorAt(uint32_t offset, uint32_t msgSize, uint32_t bufferSize,
                       const char* format, ...) {
  detail_->SetValue(offset, msgSize, bufferSize);
  va_list args;
  va_start(args, format);
  Send(true, detail_, format, args);
  va_end(args);
}

// warned_ is set before the reporter answers, so a warning that is let pass still turns the
// verdict from 0 into 16. A true result is the reporter's wish to stop; the caller has to act on
// it by refusing.
bool Findings::WarnAt(uint32_t offset, uint32_t msgSize, uint32_t bufferSize,
                      const char* format, ...) {
  detail_->SetValue(offset, msgSize, bufferSize);
  warned_ = true;
  va_list args;
  va_start(args, format);
  const bool stop = Send(false, detail_, format, args);
  va_end(args);
  return stop;
}

// Leaves warned_ alone, so a buffer with no other findings than these still ends as 0. The
// Pelkline walk uses it for field ids that the dictionary does not know.
bool Findings::WarnUncounted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool stop = Send(false, nullptr, format, args);
  va_end(args);
  return stop;
}

}  // namespace moxmsg_validate

// ---------------------------------------------------------------------------
// Settings and dispatcher

MoxMsg_error MoxMsg::SetFailSafe(MoxMsg_validate_level level, ValidateReporter* reporter) {
  // The unsigned cast lets one comparison catch negative levels too: -1 becomes 4294967295 and is
  // turned away.
  if (static_cast<uint32_t>(level) > 3) return MoxMsg_error(moxmsg::kBadArg);
  MoxMsg_level.store(level);
  // Only the pointer is stored, so the reporter must stay alive as long as a validation may use
  // it. Null selects the default printer.
  MoxMsg_reporter.store(reporter);
  return MoxMsg_error(0);
}

MoxMsg_error MoxMsg::SetInstanceFailSafe(MoxMsg_validate_level level, ValidateReporter* reporter) {
  if (static_cast<uint32_t>(level) > 3) return MoxMsg_error(moxmsg::kBadArg);
  validateLevel_ = level;
  reporter_ = reporter;
  // This flag, and not a non-zero level, puts the message's own setting in force. Setting level 0
  // here therefore switches validation off for this message even when the process-wide level is 1
  // to 3.
  validateSet_ = 1;
  return MoxMsg_error(0);
}

// Tells the kind from the first bytes, makes sure that the dictionary it needs is loaded, and
// hands over to the validator. Native and KForm are known by a four-byte magic, Pelkline by a
// first byte of 0x1C. The level is not range-checked here; a value other than 2 or 3 gets the
// framing checks.
MoxErr MoxMsg::ValidateBuffer(char* buffer, uint32_t size, MoxMsg_validate_level level,
                              ValidateReporter* reporter) {
  // Built without a detail, so this object may send findings through Error but not through ErrorAt
  // or WarnAt, which write to the detail. The validators build their own Findings on the local
  // detail below.
  Findings f(ReporterOr(reporter), nullptr);
  if (!buffer) {
    f.Error("A given buffer is invalid.");
    return Result(kRefused);
  }
  ValidateDetail detail;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buffer);
  // The kind is told by the bytes present only: a short buffer is never
  // read past its end.
  uint32_t magic = 0;
  // Missing bytes count as zero, so the two bytes 41 42 give 0x41420000. The size tests below keep
  // such a padded number from being taken for a real magic.
  for (uint32_t i = 0; i < 4; ++i) magic = (magic << 8) | (i < size ? b[i] : 0);
  if (size >= 4 && magic == MOXMSG_KIND_NATIVE)
    return ValidateMoxMsgBuffer(buffer, size, level, reporter, &detail);
  if (size >= 4 && magic == MOXMSG_KIND_KFORM) {
    MoxDataDict* dict = MoxMsgP::DataDict(this);
    // The message's own dictionary goes before the global one. The table and count fetched below
    // only show that definitions are loaded; the validator looks its fields up through dict.
    if (!dict) dict = MoxMsgP::GetGlobalDataDictionary();
    MoxMsg_dict* table = nullptr;
    uint16_t count = 0;
    if (dict->GetDataDictionary(table, count) != 0 || !table || count == 0) {
      f.Error("Kform: Unable to get Kform dictionary.");
      return Result(kRefused);
    }
    return ValidateKformBuffer(buffer, size, level, reporter, &detail, dict);
  }
  if (size >= 1 && b[0] == 0x1C) {
    MoxPelkDict* dict = MoxMsgP::PelkDict(this);
    if (!dict) dict = MoxMsgP::GetGlobalPelkDictionary();
    MoxMsg_pelk* table = nullptr;
    uint16_t numFids = 0, posFids = 0;
    if (dict->GetPelkDictionary(table, numFids, posFids) != 0 || !table || dict->IsEmpty()) {
      f.Error("Pelk: Unable to get Pelk dictionary.");
      return Result(kRefused);
    }
    return ValidatePelkBuffer(buffer, size, level, reporter, &detail, dict);
  }
  // The bytes present, as one number.
  uint32_t shown = 0;
  // Built without padding, unlike magic above: the two bytes 41 42 are shown as 4142.
  for (uint32_t i = 0; i < 4 && i < size; ++i) shown = (shown << 8) | b[i];
  f.Error("Magic number mismatch (%x).", shown);
  return Result(kRefused);
}

namespace {

// The hook UnPack calls: the message's own setting when it is in force,
// else the process-wide one.
int32_t ValidateOnUnPack(MoxMsg* msg, unsigned char* buffer, uint32_t length) {
  MoxMsg_validate_level level;
  ValidateReporter* reporter;
  if (MoxMsgP::ValidateSet(msg)) {
    level = MoxMsgP::ValidateLevel(msg);
    reporter = MoxMsgP::Reporter(msg);
  } else {
    level = MoxMsg::MoxMsg_level.load(std::memory_order_relaxed);
    reporter = MoxMsg::MoxMsg_reporter.load(std::memory_order_relaxed);
  }
  // Level 0, the value at start-up, means that nothing is checked and UnPack is told the buffer is
  // valid.
  if (level < 1 || level > 3) return kValid;
  // The hook returns a plain number, so the result object is reduced to its code: 0, 16 or 15.
  return msg->ValidateBuffer(reinterpret_cast<char*>(buffer), length, level, reporter).code;
}

}  // namespace

// The hook reads the settings each time it runs, so a later SetFailSafe takes effect without
// registering again.
void moxmsg_internal::RegisterValidator() { MoxMsgP::SetValidator(ValidateOnUnPack); }

// ---------------------------------------------------------------------------
// Native buffers

namespace {

constexpr const char* kMoxStop = "MoxMsg: Result of warning is not zero, stop validate.";

// Whether n bytes from p stay inside the address space.
inline bool NoWrap(const void* p, uint64_t n) {
  // Where pointers have 64 bits, the sum itself wraps and the first comparison sees it. Where they
  // have 32 bits, the uint64_t operand makes the sum too wide to wrap, and the second comparison
  // does the work: with a at 0xFFFFFFF0, n may be 15 at most.
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a + n >= a && (sizeof(uintptr_t) > 4 || n <= UINTPTR_MAX - a);
}

// Checks one native value; limit bounds the measure of a STRING.
int32_t MoxData(Findings& f, const unsigned char* data, unsigned char type, uint32_t size,
                const unsigned char* limit) {
  // The caller must have set the detail first. Its three numbers are copied and handed back to
  // WarnAt, so a finding points at the place the caller chose.
  const ValidateDetail* d = f.Detail();
  const uint32_t o = d->offset, m = d->msgSize, n = d->bufferSize;
  bool stop = false;
  switch (type) {
    case MOXMSG_NODATA:
      stop = f.WarnAt(o, m, n, "MoxMsg: Field type is MOXMSG_NODATA.");
      break;
    case MOXMSG_STRING:
      // data is null for the element type of an array, where there is a size but no single string
      // to measure.
      if (data) {
        // room keeps strnlen from reading past limit. The text abc with its zero byte has size 4:
        // measured is 3, and 3 + 1 matches. A declared size of 10 for the same bytes draws a
        // warning that names 4.
        const size_t room = data < limit ? static_cast<size_t>(limit - data) : 0;
        const uint64_t measured = strnlen(reinterpret_cast<const char*>(data), room);
        if (measured + 1 != size)
          stop = f.WarnAt(o, m, n,
                          "MoxMsg: Incorrect MOXMSG_STRING size (%u). The correct size must be %u",
                          size, static_cast<uint32_t>(measured + 1));
      }
      break;
    case MOXMSG_BOOLEAN:
    case MOXMSG_INT:
    case MOXMSG_UINT:
      if (size != 1 && size != 2 && size != 4 && size != 8)
        stop = f.WarnAt(o, m, n,
                        "MoxMsg: Incorrect %s size (%u). The correct size must be 1, 2, 4 or 8.",
                        type == MOXMSG_BOOLEAN ? "MOXMSG_BOOLEAN"
                        : type == MOXMSG_INT   ? "MOXMSG_INT"
                                               : "MOXMSG_UINT",
                        size);
      break;
    case MOXMSG_REAL:
      if (size != 4 && size != 8)
        stop = f.WarnAt(o, m, n,
                        "MoxMsg: Incorrect MOXMSG_REAL size (%u). The correct size must be 4 or 8.",
                        size);
      break;
    case MOXMSG_IPDATA:
      if (size != 2 && size != 4)
        stop = f.WarnAt(o, m, n,
                        "MoxMsg: Incorrect MOXMSG_IPDATA size (%u). The correct size must be 2 or 4.",
                        size);
      break;
    case MOXMSG_ANSIPAGE:
      stop = f.WarnAt(o, m, n, "MoxMsg: Validate function does not support MOXMSG_ANSIPAGE.");
      break;
    // Types without a size rule, such as MOXMSG_MESSAGE and MOXMSG_ARRAY, pass here; MoxWalk
    // checks how they fit into the message.
    default:
      break;
  }
  // The stop text is a second call to the reporter, after the warning that caused it.
  if (stop) {
    f.Error("%s", kMoxStop);
    return kRefused;
  }
  // The verdict may also reflect warnings from earlier fields, because the walk uses one Findings
  // for the whole buffer.
  return f.Verdict();
}

// The walk of a native field area: a MESSAGE field opens a level whose end
// is kept on a fixed stack; its hint and field id, which follow its nested
// fields, are read when that level closes.
class MoxWalk {
 public:
  // Positions count from the start of the buffer. Fields begin at 9, after four magic bytes, one
  // version byte and four size bytes. end_ has 64 bits so that 9 plus a length near 0xFFFFFFFF
  // does not wrap.
  MoxWalk(Findings& f, const unsigned char* b, uint32_t size, uint32_t L, uint8_t version,
          MoxMsg_validate_level level)
      : f_(f), b_(b), size_(size), L_(L), end_(uint64_t(9) + L), version_(version),
        data_(level == 2 || level == 3) {}

  int32_t Run() {
    uint64_t p = 9;
    // Field either fails or moves p by at least three bytes (name length, type and size), so the
    // loop ends. No level is left open afterwards: Fits kept each level's end within end_, so
    // Close has dealt with it by the time p gets there.
    while (p < end_) {
      if (!Field(p)) return kRefused;
    }
    return f_.Verdict();
  }

 private:
  struct Level {
    // The position just past the nested fields, where the hint and field id of the MESSAGE field
    // itself begin.
    uint64_t end;
    // Kept for its 0x40 and 0x20 bits, which tell Trailer whether a hint and a field id follow
    // once the level closes.
    unsigned char descriptor;
    uint32_t size;
  };

  // Takes a single number for the format; findings with more numbers call ErrorAt directly. The
  // constant false lets a caller report and fail in one return statement.
  bool Err(uint64_t at, const char* format, uint32_t v) {
    f_.ErrorAt(static_cast<uint32_t>(at), L_, size_, format, v);
    return false;
  }
  // Both operands have 64 bits, so adding a 32-bit size to a position cannot wrap. The bound is
  // the end of the whole field area, not of the open nested message; Close looks after that one.
  bool Fits(uint64_t p, uint64_t n) const { return p + n <= end_; }

  // Checks one value's data at level 2 or 3 (the detail points at its size
  // field).
  bool Data(uint64_t sizeAt, const unsigned char* data, unsigned char type, uint32_t size) {
    if (!data_) return true;
    f_.Detail()->SetValue(static_cast<uint32_t>(sizeAt), L_, size_);
    // Earlier warnings do not end the walk, only a refusal does. The string limit is the end of
    // the buffer, so a string without its zero byte may be measured beyond its field but not
    // beyond the buffer.
    return MoxData(f_, data, type, size, b_ + size_) != kRefused;
  }

  bool Field(uint64_t& p) {
    // Read in order: name length, name, descriptor, size, value. A descriptor of 0xA3 has 0x80 set
    // for a four-byte size, 0x20 set for a field id after the value, 0x40 clear for no hint, and
    // type 3 in its low five bits.
    const uint32_t N = b_[p];
    if (N != 0 && !Fits(p + 1, N))
      return Err(p, "MoxMsg: Unable to skip field name. Field name size (%u) is incorrect", N);
    p += 1 + N;
    if (!Fits(p, 1)) return Err(p, "MoxMsg: Unable to skip field data type (%u).", 1);
    const unsigned char D = b_[p];
    const unsigned char type = D & 0x1F;
    if (type > 12) return Err(p, "MoxMsg: Unknown field type (%u).", type);
    ++p;
    // Kept because errors about the value point at its size field, which p has passed by then.
    const uint64_t sizeAt = p;
    uint32_t S;
    if (D & 0x80) {
      if (!Fits(p, 4)) return Err(p, "MoxMsg: Unable to skip large field size (%u).", 4);
      S = LoadU32(b_ + p);
      p += 4;
      if (!Fits(p, S))
        return Err(sizeAt,
                   "MoxMsg: Unable to skip large field data. Field data size (%u) is incorrect.", S);
    } else {
      if (!Fits(p, 1)) return Err(p, "MoxMsg: Unable to skip field size (%u).", 1);
      S = b_[p];
      p += 1;
      if (!Fits(p, S))
        return Err(sizeAt, "MoxMsg: Unable to skip field data. Field data size (%u) is incorrect.",
                   S);
    }
    // Must come after the Fits test on S, since MoxData may read the value's bytes.
    if (!Data(sizeAt, b_ + p, type, S)) return false;
    if (type == MOXMSG_MESSAGE) {
      // Tested before the push, so depth_ reaches 255 at most and stays within the 256 entries of
      // stack_.
      if (depth_ >= 255) {
        f_.ErrorAt(static_cast<uint32_t>(sizeAt), L_, size_,
                   "MoxMsg: Too many nested message. The limitation is 255.");
        return false;
      }
      // p stays on the first nested byte, so the next turn of Run reads the nested field. An empty
      // message, with S equal to 0, is closed by the Close call just below.
      stack_[depth_++] = Level{p + S, D, S};
    } else {
      p += S;
      if (!Trailer(p, D, type, S)) return false;
    }
    // Needed after every field, because one field can complete several levels at once: the last
    // inner field may end its message and also the message around it.
    return Close(p);
  }

  // The hint and the field id that follow a value.
  bool Trailer(uint64_t& p, unsigned char D, unsigned char type, uint32_t S) {
    if (D & 0x40) {
      if (!Fits(p, 1)) return Err(p, "MoxMsg: Unable to skip hint field data type (%u).", 1);
      const unsigned char H = b_[p];
      const unsigned char htype = H & 0x1F;
      if (htype > 12) return Err(p, "MoxMsg: Unknown hint field type (%u).", htype);
      ++p;
      const uint64_t hsAt = p;
      uint32_t HS;
      const bool large = (H & 0x80) != 0;
      if (large) {
        if (!Fits(p, 4)) return Err(p, "MoxMsg: Unable to skip large hint field size (%u).", 4);
        HS = LoadU32(b_ + p);
        p += 4;
      } else {
        if (!Fits(p, 1)) return Err(p, "MoxMsg: Unable to skip hint field size (%u).", 1);
        HS = b_[p];
        p += 1;
      }
      // For these two types the hint is a type and a size with no data behind it, so p stays right
      // after the size. For other types HS bytes of hint data follow and are skipped.
      if (type == MOXMSG_ARRAY || type == MOXMSG_PARTIAL) {
        if (type == MOXMSG_ARRAY && data_) {
          if (!Data(hsAt, nullptr, htype, HS)) return false;
          // S = 12 with HS = 4 is three entries and passes. S = 10 leaves a remainder of 2 and S =
          // 2 is less than one entry, so both warn. The test for zero keeps the remainder from
          // dividing by zero.
          bool stop = false;
          if (S < HS)
            stop = f_.WarnAt(static_cast<uint32_t>(hsAt), L_, size_,
                             "MoxMsg: Array entry size (%u) is larger than field size (%u).", HS,
                             S);
          else if (HS != 0 && S % HS != 0)
            stop = f_.WarnAt(static_cast<uint32_t>(hsAt), L_, size_,
                             "MoxMsg: Array entry size (%u) mismatch with field size (%u).", HS,
                             S);
          if (stop) {
            f_.Error("%s", kMoxStop);
            return false;
          }
        }
      } else {
        if (!Fits(p, HS))
          return Err(hsAt,
                     large ? "MoxMsg: Unable to skip large hint field data. Hint field data size "
                             "(%u) is incorrect."
                           : "MoxMsg: Unable to skip hint field data. Hint field data size (%u) "
                             "is incorrect.",
                     HS);
        if (!Data(hsAt, b_ + p, htype, HS)) return false;
        p += HS;
      }
    }
    if (D & 0x20) {
      // A field id needs version 2. With a lower version the descriptor contradicts the header,
      // and the walk cannot tell whether four id bytes follow.
      if (version_ < 2) {
        f_.ErrorAt(static_cast<uint32_t>(p), L_, size_,
                   "MoxMsg: MoxMsg version (%u) mismatch with mask include Fid. The correct "
                   "version must be %u",
                   version_, 2u);
        return false;
      }
      if (!Fits(p, 4)) return Err(p, "MoxMsg: Unable to skip Fid (%u).", 4);
      p += 4;
    }
    return true;
  }

  // Closes every nested level that ends at p (reading the trailer of its
  // MESSAGE field); a field that runs past its level's end is refused.
  bool Close(uint64_t& p) {
    while (depth_ > 0) {
      const Level& top = stack_[depth_ - 1];
      // Fits let the field reach as far as end_, so it may have run over its own nested message.
      // If the level ends at 40 and the field at 44, it is refused here.
      if (p > top.end) {
        f_.ErrorAt(static_cast<uint32_t>(p), L_, size_,
                   "MoxMsg: Nested message size differs from outer message size.");
        return false;
      }
      if (p < top.end) break;
      // The level is popped before its trailer is read, because the hint and field id belong to
      // the enclosing level. The next turn compares the new p with that level's end.
      const Level closed = top;
      --depth_;
      if (!Trailer(p, closed.descriptor, MOXMSG_MESSAGE, closed.size)) return false;
    }
    return true;
  }

  Findings& f_;
  const unsigned char* b_;
  uint32_t size_;
  uint32_t L_;
  uint64_t end_;
  uint8_t version_;
  bool data_;
  uint32_t depth_ = 0;
  // Nesting is tracked inside the object, so deep messages need neither recursion nor allocation.
  Level stack_[256];
};

}  // namespace

MoxErr ValidateMoxMsgData(unsigned char* data, unsigned char type, uint32_t size,
                          ValidateReporter* reporter, ValidateDetail* detail) {
  Findings f(ReporterOr(reporter), detail);
  // The string measure ends with the value, so three letters without a zero byte measure 3, would
  // need 4 and draw a warning.
  return Result(MoxData(f, data, type, size, data ? data + size : nullptr));
}

MoxErr ValidateMoxMsgBuffer(char* buffer, uint32_t size, MoxMsg_validate_level level,
                            ValidateReporter* reporter, ValidateDetail* detail) {
  Findings f(ReporterOr(reporter), detail);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buffer);
  if (!b) {
    f.Error("A given buffer is invalid.");
    return Result(kRefused);
  }
  // The header must be whole before the version at byte 4 and the size at bytes 5 to 8 are read.
  if (size < MOXMSG_HEADER_SIZE) {
    f.ErrorAt(0, 0, size,
              "MoxMsg: External buffer size (%u) is smaller than MoxMsg header size (%u).", size,
              MOXMSG_HEADER_SIZE);
    return Result(kRefused);
  }
  if (!NoWrap(b, 4)) {
    f.ErrorAt(0, 0, size, "MoxMsg: Unable to skip MoxMsg magic (%u).", 4u);
    return Result(kRefused);
  }
  if (!NoWrap(b + 4, 1)) {
    f.ErrorAt(4, 0, size, "MoxMsg: Unable to skip MoxMsg version (%u).", 1u);
    return Result(kRefused);
  }
  const uint8_t version = b[4];
  if (version > 2) {
    f.ErrorAt(4, 0, size,
              "MoxMsg: MoxMsg version mismatched (%u). The correct version must be 1 or 2.",
              version);
    return Result(kRefused);
  }
  if (!NoWrap(b + 5, 4)) {
    f.ErrorAt(5, 0, size, "MoxMsg: Unable to skip MoxMsg size (%u).", 4u);
    return Result(kRefused);
  }
  const uint32_t L = LoadU32(b + 5);
  // Added in 64 bits, since in 32 bits a declared length of 0xFFFFFFFF plus the header would wrap
  // to a small number and pass. The buffer may be larger than the message; fields are not looked
  // for in the extra bytes.
  if (uint64_t(L) + MOXMSG_HEADER_SIZE > size) {
    f.ErrorAt(5, L, size, "MoxMsg: MoxMsg size (%u) exceeded external buffer size (%u).", L,
              size);
    return Result(kRefused);
  }
  if (!NoWrap(b, uint64_t(L) + MOXMSG_HEADER_SIZE)) {
    f.ErrorAt(5, L, size, "MoxMsg: Unable to locate MoxMsg tail. MoxMsg size (%u) is too large.",
              L);
    return Result(kRefused);
  }
  MoxWalk walk(f, b, size, L, version, level);
  return Result(walk.Run());
}

// ---------------------------------------------------------------------------
// KForm buffers

namespace {

constexpr const char* kKformStop = "Kform: Result of warning is not zero, stop validate.";

// Judges the size alone, which is why ValidateKformData ignores its data pointer. As in MoxData,
// the detail must already hold the location.
int32_t KformData(Findings& f, unsigned char type, uint32_t size) {
  const ValidateDetail* d = f.Detail();
  const uint32_t o = d->offset, m = d->msgSize, n = d->bufferSize;
  const bool small = size == 1 || size == 2 || size == 4;
  bool stop = false;
  switch (type) {
    case MOXDICT_INTEGER:
    case MOXDICT_BYTE:
    case MOXDICT_SHORT:
    case MOXDICT_LONG:
      if (!small)
        stop = f.WarnAt(o, m, n,
                        "Kform: Incorrect MOXMSG_INT size (%u). The correct size must be 1, 2 or 4.",
                        size);
      break;
    case MOXDICT_U_SHORT:
    case MOXDICT_U_INT:
    case MOXDICT_U_LONG:
      if (!small)
        stop = f.WarnAt(
            o, m, n, "Kform: Incorrect MOXMSG_UINT size (%u). The correct size must be 1, 2 or 4.",
            size);
      break;
    case MOXDICT_BOOLEAN:
      if (!small)
        stop = f.WarnAt(
            o, m, n,
            "Kform: Incorrect MOXMSG_BOOLEAN size (%u). The correct size must be 1, 2 or 4.", size);
      break;
    case MOXDICT_FLOAT:
    case MOXDICT_DOUBLE:
    case MOXDICT_DOUBLE_INT:
      if (size != 4 && size != 8)
        stop = f.WarnAt(o, m, n,
                        "Kform: Incorrect MOXMSG_REAL size (%u). The correct size must be 4 or 8.",
                        size);
      break;
    case MOXDICT_GROCERY:
      if (size != 9)
        stop = f.WarnAt(o, m, n,
                        "Kform: Incorrect ZOK_GROCERY size (%u). The correct size must be 9", size);
      break;
    // This type and the two below warn whatever their size, so a whole field of such a type keeps
    // the buffer from ending as 0 at levels 2 and 3.
    case MOXDICT_DATE:
      stop = f.WarnAt(o, m, n,
                      "Kform: Validate function does not support ZOK_DATE. Use ZOK_SDATE instead.");
      break;
    case MOXDICT_TIME:
      stop = f.WarnAt(o, m, n,
                      "Kform: Validate function does not support ZOK_TIME. Use ZOK_STIME instead.");
      break;
    case MOXDICT_PRICE:
      stop = f.WarnAt(
          o, m, n, "Kform: Validate function does not support ZOK_PRICE. Use ZOK_GLOCERY instead.");
      break;
    default:
      break;
  }
  if (stop) {
    f.Error("%s", kKformStop);
    return kRefused;
  }
  return f.Verdict();
}

}  // namespace

MoxErr ValidateKformData(unsigned char*, unsigned char kformType, uint32_t size,
                         ValidateReporter* reporter, ValidateDetail* detail) {
  Findings f(ReporterOr(reporter), detail);
  return Result(KformData(f, kformType, size));
}

MoxErr ValidateKformBuffer(char* buffer, uint32_t size, MoxMsg_validate_level level,
                           ValidateReporter* reporter, ValidateDetail* detail, MoxDataDict* dict) {
  Findings f(ReporterOr(reporter), detail);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buffer);
  if (!b) {
    f.Error("A given buffer is invalid.");
    return Result(kRefused);
  }
  // Needed even at level 1: a whole field carries no length of its own, so its size, and with it
  // the start of the next field, comes from its dictionary entry.
  if (!dict || dict->IsEmpty()) {
    f.Error("Kform: Unable to get Kform dictionary.");
    return Result(kRefused);
  }
  if (size < 8) {
    f.ErrorAt(0, 0, size, "Kform: External buffer size (%u) is smaller than Kform header (%u).",
              size, 8u);
    return Result(kRefused);
  }
  if (!NoWrap(b, 4)) {
    f.ErrorAt(0, 0, size, "Kform: Unable to skip Kform magic (%u).", 4u);
    return Result(kRefused);
  }
  if (!NoWrap(b + 4, 4)) {
    f.ErrorAt(4, 0, size, "Kform: Unable to skip Kform size (%u).", 4u);
    return Result(kRefused);
  }
  const uint32_t L = LoadU32(b + 4);
  // The walk moves in even steps, because fids, offsets and lengths take two bytes and data is
  // padded to an even count. An odd length could not end on a field boundary.
  if (L & 1) {
    f.ErrorAt(4, L, size, "Kform: Kform size (%u) is not short alignment buffer.", L);
    return Result(kRefused);
  }
  if (uint64_t(L) + 8 > size) {
    f.ErrorAt(4, L, size, "Kform: Kform size (%u) exceed external buffer size (%u).", L, size);
    return Result(kRefused);
  }
  if (!NoWrap(b, uint64_t(L) + 8)) {
    f.ErrorAt(4, L, size, "Kform: Unable to locate Kform tail. Kform size (%u) is too large.", L);
    return Result(kRefused);
  }
  const bool data = level == 2 || level == 3;
  const uint64_t end = uint64_t(L) + 8;
  // L is tested first because an empty field area would put end - 2 at byte 6, inside the header.
  if (data && (L < 2 || b[end - 2] != 0 || b[end - 1] != 0)) {
    if (f.WarnAt(static_cast<uint32_t>(L < 2 ? 8 : end - 2), L, size,
                 "Kform: Kform buffer does not end with '0x0000'.")) {
      f.Error("%s", kKformStop);
      return Result(kRefused);
    }
  }
  uint64_t p = 8;
  while (p < end) {
    if (p + 2 > end) {
      f.ErrorAt(static_cast<uint32_t>(p), L, size, "Kform: Unable to skip Kform fid (%u).", 2u);
      return Result(kRefused);
    }
    // The top two bits are not part of the fid: 0x8016 gives fid 22.
    const uint32_t fid = LoadU16(b + p) & 0x3FFF;
    // Fid 0 is the end mark only in the last two bytes. Anywhere else it is looked up like other
    // fids.
    if (fid == 0 && p + 2 == end) break;
    const MoxMsg_dict* entry = dict->Fid2Dict(fid);
    // An unknown fid is an error at every level, since without the entry's size the walk cannot
    // find the next field.
    if (!entry) {
      f.ErrorAt(static_cast<uint32_t>(p), L, size,
                "Kform: Kform fid (%u) does not exist in dictionary.", fid);
      return Result(kRefused);
    }
    p += 2;
    if (entry->partial) {
      if (p + 2 > end) {
        f.ErrorAt(static_cast<uint32_t>(p), L, size,
                  "Kform: Unable to skip Kform partial offset (%u).", 2u);
        return Result(kRefused);
      }
      const uint32_t offset = LoadU16(b + p);
      // A stop asked at either partial warning ends the walk without the
      // stop text.
      if (data && offset >= entry->size &&
          f.WarnAt(static_cast<uint32_t>(p), L, size,
                   "Kform: Kform offset (%u) exceed dictionary size (%u).", offset, entry->size))
        return Result(kRefused);
      p += 2;
      if (p + 2 > end) {
        f.ErrorAt(static_cast<uint32_t>(p), L, size,
                  "Kform: Unable to skip Kform partial length (%u).", 2u);
        return Result(kRefused);
      }
      const uint32_t length = LoadU16(b + p);
      // A length of 5 takes 6 bytes and a length of 6 stays 6. The sum has 32 bits, so 65535
      // becomes 65536 and not 0.
      const uint32_t rounded = (length + 1) & ~1u;
      const uint64_t lengthAt = p;
      p += 2;
      if (p + rounded > end) {
        f.ErrorAt(static_cast<uint32_t>(lengthAt), L, size,
                  "Kform: Unable to skip Kform partial data. Partial length (%u) is incorrect",
                  rounded);
        return Result(kRefused);
      }
      // Compares the length without its padding. With a dictionary size of 10, offset 4 and length
      // 8 give 12 and a warning.
      if (data && offset + length > entry->size &&
          f.WarnAt(static_cast<uint32_t>(lengthAt), L, size,
                   "Kform: Kform partial data (%u) exceed dictionary size (%u).", offset + length,
                   entry->size))
        return Result(kRefused);
      p += rounded;
    } else {
      // An entry of size 9 takes 10 bytes in the buffer, while KformData below is given the true
      // 9.
      const uint32_t rounded = (uint32_t(entry->size) + 1) & ~1u;
      if (p + rounded > end) {
        f.ErrorAt(static_cast<uint32_t>(p), L, size,
                  "Kform: Unable to skip Kform data. Kform size (%u) is incorrect", rounded);
        return Result(kRefused);
      }
      if (data) {
        // KformData takes its location from the detail, so this has to be set anew for each field.
        f.Detail()->SetValue(static_cast<uint32_t>(p), L, size);
        if (KformData(f, entry->type, entry->size) == kRefused) return Result(kRefused);
      }
      p += rounded;
    }
  }
  return Result(f.Verdict());
}
