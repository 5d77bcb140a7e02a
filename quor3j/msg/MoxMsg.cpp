// MoxMsg and MoxField objects: construction, clean-up, reuse, copy, views,
// work buffers, level chains and the field cursor's basic operations.
#include "msg/MoxMsg.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "mox/MoxOutput.h"
#include "msg/MoxMsg_int.h"

#include "msg/MoxMsgView.h"

using namespace moxmsg;

// ---------------------------------------------------------------------------
// Seams

namespace {
constexpr int kKindSlots = 8;
// The position of a kind here is its slot in g_kindSteps, so both arrays share kKindSlots and a
// new kind must raise it. The native kind has no slot.
const uint32_t kForeignKinds[kKindSlots] = {MOXMSG_KIND_KFORM, MOXMSG_KIND_JFORM,
                                            MOXMSG_KIND_PELK,  MOXMSG_KIND_GFORM,
                                            MOXMSG_KIND_DIDO,  MOXMSG_KIND_RYX,
                                            MOXMSG_KIND_RYX_NATIVE, MOXMSG_KIND_RYX_KFORM};
std::atomic<const MoxMsgKindSteps*> g_kindSteps[kKindSlots];
std::atomic<MoxMsgValidateFn> g_validator{nullptr};
std::atomic<MoxMsgCaptureFn> g_capture{nullptr};
std::atomic<MoxMsgDictFn> g_dictAttach{nullptr};
std::atomic<MoxMsgDictFn> g_dictRelease{nullptr};

int KindSlot(uint32_t kind) {
  for (int i = 0; i < kKindSlots; ++i)
    if (kForeignKinds[i] == kind) return i;
  return -1;
}
}  // namespace

// Returns the steps that were installed before, so a caller can put them back. Null means either
// that there were none or that the kind has no slot.
const MoxMsgKindSteps* MoxMsgP::SetKindSteps(uint32_t kind, const MoxMsgKindSteps* steps) {
  int slot = KindSlot(kind);
  if (slot < 0) return nullptr;
  return g_kindSteps[slot].exchange(steps);
}

const MoxMsgKindSteps* MoxMsgP::KindSteps(uint32_t kind) {
  int slot = KindSlot(kind);
  // The acquire load pairs with the exchange in SetKindSteps, so a thread that sees the new
  // pointer also sees the table it points to as filled in before.
  return slot < 0 ? nullptr : g_kindSteps[slot].load(std::memory_order_acquire);
}

MoxMsgValidateFn MoxMsgP::SetValidator(MoxMsgValidateFn fn) { return g_validator.exchange(fn); }
MoxMsgValidateFn moxmsg_internal::Validator() { return g_validator.load(); }
MoxMsgCaptureFn MoxMsgP::SetCapture(MoxMsgCaptureFn fn) { return g_capture.exchange(fn); }
MoxMsgCaptureFn MoxMsgP::Capture() { return g_capture.load(); }

// The hooks are stored one after the other, not as a pair. Messages call attach on creation and
// release on destruction, so both should be in place before the first message exists.
void MoxMsgP::SetDictionaryHooks(MoxMsgDictFn attach, MoxMsgDictFn release) {
  g_dictAttach.store(attach);
  g_dictRelease.store(release);
}

void MoxMsgP::DictionaryHooks(MoxMsgDictFn& attach, MoxMsgDictFn& release) {
  attach = g_dictAttach.load();
  release = g_dictRelease.load();
}

void MoxMsgP::AttachDefaultDicts(MoxMsg* msg) {
  if (MoxMsgDictFn fn = g_dictAttach.load()) fn(msg);
}

// The ownership marks are cleared even when no release hook is installed.
void MoxMsgP::ReleaseDicts(MoxMsg* msg) {
  if (MoxMsgDictFn fn = g_dictRelease.load()) fn(msg);
  msg->ownDataDict_ = 0;
  msg->ownPelkDict_ = 0;
}

// ---------------------------------------------------------------------------
// Views

namespace moxmsg_internal {
// Without a view each field passes.
bool ViewAdmits(MoxMsgView* view, const char* name) {
  return view == nullptr || view->isMatch(name);
}
}  // namespace moxmsg_internal

void MoxMsg::ClearView() {
  // Only a view this message cloned is deleted; a borrowed one is just forgotten.
  if (ownView_ && view_) delete view_;
  view_ = nullptr;
  ownView_ = 0;
}

// With copy set the message clones the view and owns the clone; otherwise the view must outlive
// its use here. The old view goes first, so the argument must not be this message's own clone. If
// cloning fails there is no view, and all fields are admitted.
void MoxMsg::SetView(MoxMsgView* view, unsigned char copy) {
  ClearView();
  if (copy && view) {
    view_ = new (std::nothrow) MoxMsgView(*view);
    ownView_ = view_ ? 1 : 0;
  } else {
    view_ = view;
  }
}

// ---------------------------------------------------------------------------
// Message objects

void MoxMsg::InitMembers() {
  // Frees nothing the members may have held, so this is for objects under construction. SwapMsgs
  // must cover each member set here.
  kind_ = MOXMSG_KIND_NATIVE;
  recvVersion_ = 1;
  version_ = 1;
  header_ = 0;
  namesOnly_ = 0;
  pelkReader_ = 0;
  capture_ = 0;
  capacity_ = 0;
  start_ = end_ = callerBuf_ = nullptr;
  callerLength_ = 0;
  outer_ = inner_ = nullptr;
  mode_ = MOXMSG_GROWABLE;
  work_ = nullptr;
  workSize_ = 0;
  pelkCont_ = nullptr;
  pelkFieldList_ = 0;
  pelkTemplateId_ = 0;
  pelkMsgType_ = 1;
  pelkRtl_ = 0;
  separator_ = '.';
  separatorSet_ = 0;
  enumExpand_ = 0;
  enumExpandSet_ = 0;
  gformCount_ = gformIndex_ = 0;
  pelkEncode_ = 1;
  dataDict_ = nullptr;
  pelkDict_ = nullptr;
  ownDataDict_ = ownPelkDict_ = 0;
  view_ = nullptr;
  ownView_ = 0;
  validateLevel_ = 0;
  reporter_ = nullptr;
  validateSet_ = 0;
  result_ = Result(kOk);
}

// Makes the buffer an empty native message, with end_ right behind the header. start_ must have at
// least MOXMSG_HEADER_SIZE bytes.
void MoxMsg::WriteHeader() {
  SetU32(reinterpret_cast<char*>(start_), MOXMSG_KIND_NATIVE);
  start_[4] = version_;
  SetU32(reinterpret_cast<char*>(start_) + 5, 0);
  end_ = start_ + MOXMSG_HEADER_SIZE;
  header_ = 1;
}

MoxMsg::MoxMsg(char* buffer, uint32_t length, MoxMsg_memory mode) {
  InitMembers();
  moxmsg_internal::RegisterReaders();
  MoxMsgP::AttachDefaultDicts(this);
  mode_ = mode;
  unsigned char* b = reinterpret_cast<unsigned char*>(buffer);
  if (mode == MOXMSG_GROWABLE) {
    // A buffer too small for the header is ignored, and the message starts without one. Setting
    // callerBuf_ to the same address is what later keeps CleanUp from freeing it.
    if (b && length >= MOXMSG_HEADER_SIZE) {
      start_ = callerBuf_ = b;
      capacity_ = length;
      WriteHeader();
    }
  } else {
    // In the other modes the bytes belong to the caller and are left as they are; no header is
    // written.
    start_ = end_ = callerBuf_ = b;
    capacity_ = b ? length : 0;
  }
}

// Tears down an object of a level chain whose positions have been cleared.
static void DestroyLevelObject(MoxMsg* m) {
  delete m;
}

// CleanUp runs first because it needs the chain links and mode_ intact. Destroying an inner level
// also destroys the levels that enclose it; inner levels of this object are not touched and must
// be removed beforehand with DeleteSubmsgs.
MoxMsg::~MoxMsg() {
  CleanUp(1);
  MoxMsgP::ReleaseDicts(this);
  std::free(work_);
  work_ = nullptr;
  workSize_ = 0;
  ClearView();
}

// Gives up the buffer according to who owns it. An inner level passes the job outwards, a static
// message only forgets its bytes, and a growable one frees its own buffer if release is set. With
// release 0 that buffer stays for the next use.
void MoxMsg::CleanUp(uint32_t release) {
  if (outer_) {
    MoxMsg* outer = outer_;
    // The link is cut on both sides before the outer object goes, so neither is left pointing at
    // the other.
    outer_ = nullptr;
    outer->inner_ = nullptr;
    // The enclosing levels go as a whole; the outermost one frees the
    // top-level buffer when it owns it.
    DestroyLevelObject(outer);
    return;
  }
  if (mode_ == MOXMSG_STATIC) {
    start_ = end_ = nullptr;
    capacity_ = 0;
    header_ = 0;
    // The object no longer has the caller's static bytes, so it goes on as a growable message
    // without a buffer.
    mode_ = MOXMSG_GROWABLE;
    return;
  }
  if (release && start_ && start_ != callerBuf_) {
    std::free(start_);
    start_ = end_ = nullptr;
    capacity_ = 0;
    header_ = 0;
  }
}

void MoxMsgP::DeleteSubmsgs(MoxMsg* msg) {
  MoxMsg* m = msg->inner_;
  msg->inner_ = nullptr;
  while (m) {
    // The next level must be read before its link is cleared and the object is deleted.
    MoxMsg* next = m->inner_;
    m->inner_ = nullptr;
    // With outer_ still set, the destructor would climb outwards and delete msg itself.
    m->outer_ = nullptr;
    m->start_ = m->end_ = nullptr;  // frees nothing of the shared buffer
    DestroyLevelObject(m);
    m = next;
  }
}

// Whole-state exchange of two message objects; the chain order is kept.
void MoxMsgP::SwapMsgs(MoxMsg* a, MoxMsg* b) {
  // The objects keep their addresses and trade contents, so a caller's pointer can come to stand
  // for another level of the chain. Swapping an object with itself, or with null, does nothing.
  if (!a || !b || a == b) return;
  // The links are saved first because they are not exchanged like the other members; they have to
  // be rebuilt below.
  MoxMsg* ao = a->outer_;
  MoxMsg* ai = a->inner_;
  MoxMsg* bo = b->outer_;
  MoxMsg* bi = b->inner_;
  using std::swap;
  swap(a->kind_, b->kind_);
  swap(a->recvVersion_, b->recvVersion_);
  swap(a->version_, b->version_);
  swap(a->header_, b->header_);
  swap(a->namesOnly_, b->namesOnly_);
  swap(a->pelkReader_, b->pelkReader_);
  swap(a->capture_, b->capture_);
  swap(a->capacity_, b->capacity_);
  swap(a->start_, b->start_);
  swap(a->end_, b->end_);
  swap(a->callerBuf_, b->callerBuf_);
  swap(a->callerLength_, b->callerLength_);
  swap(a->mode_, b->mode_);
  swap(a->work_, b->work_);
  swap(a->workSize_, b->workSize_);
  swap(a->pelkCont_, b->pelkCont_);
  swap(a->pelkFieldList_, b->pelkFieldList_);
  swap(a->pelkTemplateId_, b->pelkTemplateId_);
  swap(a->pelkMsgType_, b->pelkMsgType_);
  swap(a->pelkRtl_, b->pelkRtl_);
  swap(a->separator_, b->separator_);
  swap(a->separatorSet_, b->separatorSet_);
  swap(a->enumExpand_, b->enumExpand_);
  swap(a->enumExpandSet_, b->enumExpandSet_);
  swap(a->gformCount_, b->gformCount_);
  swap(a->gformIndex_, b->gformIndex_);
  swap(a->pelkEncode_, b->pelkEncode_);
  swap(a->dataDict_, b->dataDict_);
  swap(a->pelkDict_, b->pelkDict_);
  swap(a->ownDataDict_, b->ownDataDict_);
  swap(a->ownPelkDict_, b->ownPelkDict_);
  swap(a->view_, b->view_);
  swap(a->ownView_, b->ownView_);
  swap(a->validateLevel_, b->validateLevel_);
  swap(a->reporter_, b->reporter_);
  swap(a->validateSet_, b->validateSet_);
  swap(a->result_, b->result_);
  // Neighbours may be a and b themselves. If b is directly inside a, a plain exchange would make
  // each object point to itself; the mapping turns this into b on the outside with a inside it.
  auto m = [a, b](MoxMsg* x) { return x == a ? b : (x == b ? a : x); };
  a->outer_ = m(bo);
  a->inner_ = m(bi);
  b->outer_ = m(ao);
  b->inner_ = m(ai);
  // Objects beside the pair still point to the old partner, so their links back are set again.
  for (MoxMsg* x : {a, b}) {
    if (x->outer_) x->outer_->inner_ = x;
    if (x->inner_) x->inner_->outer_ = x;
  }
}

// An object with an enclosing level trades places with the outermost one; an outermost object
// trades with the innermost. Calling it twice on either end of the chain restores the first state,
// and a lone message stays as it is.
void MoxMsgP::FlipMsgs(MoxMsg* a) {
  if (!a) return;
  MoxMsg* other = a;
  if (a->outer_) {
    while (other->outer_) other = other->outer_;
  } else {
    while (other->inner_) other = other->inner_;
  }
  SwapMsgs(a, other);
}

// Brings the top level back into this object and deletes all inner levels.
void moxmsg_internal::ToTopLevel(MoxMsg* msg) {
  if (msg->Outer()) {
    // After the swap the caller's object holds the outermost level and the others lie inside it,
    // so DeleteSubmsgs can remove them without touching the shared buffer.
    MoxMsg* top = msg;
    while (top->Outer()) top = top->Outer();
    MoxMsgP::SwapMsgs(msg, top);
  }
  MoxMsgP::DeleteSubmsgs(msg);
}

void MoxMsg::ReUse() {
  result_ = Result(kOk);
  // This has to come before CleanUp, which would delete the enclosing levels of an object that
  // still has an outer one.
  moxmsg_internal::ToTopLevel(this);
  CleanUp(0);
  kind_ = MOXMSG_KIND_NATIVE;
  recvVersion_ = version_ = 1;
  namesOnly_ = 0;
  pelkReader_ = 0;
  outer_ = inner_ = nullptr;
  mode_ = MOXMSG_GROWABLE;
  // A kept buffer gets a fresh header at once. A message that was static has lost its buffer in
  // CleanUp and starts with none.
  if (start_ && capacity_ >= MOXMSG_HEADER_SIZE) {
    WriteHeader();
  } else {
    header_ = 0;
    end_ = start_;
  }
  callerLength_ = 0;
  pelkCont_ = nullptr;
  pelkFieldList_ = 0;
  pelkMsgType_ = 1;
  pelkRtl_ = 0;
  gformCount_ = gformIndex_ = 0;
  pelkEncode_ = 1;
  // The dictionaries of the last use are let go before the defaults are attached, because the
  // release also clears the ownership marks. Separator and enumeration settings survive the reset.
  MoxMsgP::ReleaseDicts(this);
  MoxMsgP::AttachDefaultDicts(this);
  ClearView();
  validateLevel_ = 0;
  reporter_ = nullptr;
  validateSet_ = 0;
}

// Takes over the bytes, kind, versions and view of other, but not its dictionaries. Other levels
// of this object's chain are dropped first. A null, empty or identical source is refused before
// anything changes.
MoxErr MoxMsg::Copy(MoxMsg* other) {
  if (!other || other == this || !other->start_) return Done(kBadArg);
  moxmsg_internal::ToTopLevel(this);
  const uint32_t n = static_cast<uint32_t>(other->end_ - other->start_);
  // A growable buffer that is large enough is used again. A static one is replaced by memory this
  // message owns, so the caller's bytes are not overwritten.
  if (mode_ != MOXMSG_STATIC && start_ && capacity_ >= n) {
    CleanUp(0);
    std::memmove(start_, other->start_, n);
  } else {
    unsigned char* fresh = static_cast<unsigned char*>(std::malloc(n ? n : 1));
    CleanUp(1);
    if (!fresh) {
      // Empty and valid: no position may point into a buffer just given up.
      start_ = end_ = nullptr;
      capacity_ = 0;
      header_ = 0;
      outer_ = inner_ = nullptr;
      return Done(kNoMemory);
    }
    std::memcpy(fresh, other->start_, n);
    start_ = fresh;
    capacity_ = n;
  }
  header_ = other->header_;
  kind_ = other->kind_;
  recvVersion_ = other->recvVersion_;
  version_ = other->version_;
  namesOnly_ = 0;
  pelkReader_ = 0;
  outer_ = inner_ = nullptr;
  end_ = start_ + n;
  // A clone held by the source is cloned again, so each message deletes its own. A borrowed view
  // is shared and must outlive both messages.
  if (other->ownView_ && other->view_) {
    SetView(other->view_, 1);
  } else {
    SetView(other->view_, 0);
  }
  gformCount_ = other->gformCount_;
  return Done(kOk);
}

// ---------------------------------------------------------------------------
// Work buffers

void MoxMsgP::WorkBuffMemory(MoxField* field, uint32_t size) {
  if (size < field->workSize_) return;
  if (field->work_ == field->inline_) {
    // The inline buffer is part of the field and cannot be reallocated. Its bytes are not carried
    // over to the new block, unlike in the realloc branch.
    unsigned char* b = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    if (!b) return;  // keeps the inline buffer
    field->work_ = b;
  } else {
    void* b = std::realloc(field->work_, size ? size : 1);
    if (!b) return;  // keeps the old buffer and its size
    field->work_ = static_cast<unsigned char*>(b);
  }
  field->workSize_ = size;
}

// Contents survive growth, but the address may change, so pointers into the old buffer must not be
// kept across a call that asks for more.
void MoxMsgP::WorkBuffMemory(MoxMsg* msg, uint32_t size) {
  if (msg->work_ && size <= msg->workSize_) return;  // never moves needlessly
  void* b = std::realloc(msg->work_, size ? size : 1);
  if (!b) return;
  msg->work_ = static_cast<unsigned char*>(b);
  msg->workSize_ = size;
}

void MoxMsgP::NullTermString(MoxField* field, unsigned char*& text, uint32_t length) {
  // The sum is taken in 64 bits so that the largest length does not wrap to 0 and pass as small.
  if (static_cast<uint64_t>(length) + 1 >= field->workSize_) WorkBuffMemory(field, length + 1);
  // A failed allocation leaves the old buffer: copy only what fits.
  uint32_t n = length;
  if (field->workSize_ == 0) return;
  // If a length of 1000 meets a buffer still at 255 bytes, the first 254 are kept and the NUL
  // takes the last place.
  if (n >= field->workSize_) n = field->workSize_ - 1;
  std::memmove(field->work_, text, n);
  field->work_[n] = 0;
  text = field->work_;
}

// ---------------------------------------------------------------------------
// Field cursor

void MoxField::InitMembers() {
  // Resets work_ without freeing it, so an allocated work buffer must be freed before. spare_ and
  // the nested flags are left alone on purpose: the kept message objects outlive a ReUse.
  loneMagic_ = MOXMSG_LONE_MAGIC;
  version_ = 1;
  namesOnly_ = 0;
  link_ = 0;
  rawText_ = 0;
  fieldId_ = 0;
  signedFieldId_ = 0;
  nameLength_ = 0;
  name_ = nullptr;
  value_.Clear();
  hint_.Clear();
  owner_ = nullptr;
  position_ = next_ = nullptr;
  work_ = inline_;
  workSize_ = 255;
  enumValue_ = 0;
  jformSize_ = 0;
  result_ = Result(kOk);
  limit_ = nullptr;
}

// Keeps the pointer, not a copy, so the name must outlive its use here. The length includes the
// NUL and stops at 255: "Price" gives 6.
void MoxField::SetName(const char* name) {
  name_ = name;
  if (!name) {
    nameLength_ = 0;
    return;
  }
  size_t n = std::strlen(name) + 1;
  nameLength_ = n > 255 ? 255 : static_cast<uint32_t>(n);
}

MoxField::MoxField() : spare_(nullptr), nestedLive_(0), nestedBusy_(0) { InitMembers(); }

MoxField::MoxField(const char* name, MoxMsg_type type, uint32_t size, const void* value)
    : spare_(nullptr), nestedLive_(0), nestedBusy_(0) {
  InitMembers();
  SetName(name);
  // The value is set before the hint, because InitOneVal looks at value_.type when it checks a
  // hint.
  int bad = InitOneVal(value_, type, size, value);
  if (!bad) bad = InitOneVal(hint_, MOXMSG_NODATA, 0, nullptr);
  if (bad) {
    MoxOutput.Out("Incorrect initialization of MoxField object:\n  Name=%s, Type=%d, Size=%u\n",
                  name ? name : "<null>", static_cast<int>(type), size);
    ReUse();
    // The error is recorded after ReUse, which sets result_ back to kOk.
    Done(kBadArg);
  }
}

MoxField::MoxField(const char* name, MoxMsg_type type, uint32_t size, const void* value,
                   MoxMsg_type hintType, uint32_t hintSize, const void* hintValue)
    : spare_(nullptr), nestedLive_(0), nestedBusy_(0) {
  InitMembers();
  SetName(name);
  int bad = InitOneVal(value_, type, size, value);
  if (!bad) bad = InitOneVal(hint_, hintType, hintSize, hintValue);
  if (bad) {
    MoxOutput.Out(
        "Incorrect initialization of MoxField object:\n  Name=%s, Type=%d, Size=%u, "
        "HintType=%d, HintSize=%u\n",
        name ? name : "<null>", static_cast<int>(type), size, static_cast<int>(hintType),
        hintSize);
    ReUse();
    Done(kBadArg);
  }
}

namespace {

// Makes a nested message object that a cursor keeps ready for its next
// nested field; the enclosing bytes are forgotten before the reset so that
// nothing is written into them.
void ResetKept(MoxMsg* m) {
  m->CleanUp(1);
  MoxMsgP::ForgetBuffer(m);
  m->ReUse();
}

}  // namespace

// Gives back what value_ owns: a nested message or a block of memory. A message is kept for the
// next nested field where possible, which saves building a new one.
void MoxField::ReleaseOwned() {
  if (value_.owned) {
    if (value_.type == MOXMSG_MESSAGE) {
      MoxMsg* m = static_cast<MoxMsg*>(value_.store.ptr);
      if (m && nestedLive_ && m == Nested()) {
        if (!m->Outer() && !m->Inner()) {
          ResetKept(m);
        } else {
          // This object lives inside the field, so it is destroyed in place and not deleted.
          // Clearing nestedLive_ lets TakeSpareMsg build it again and keeps the destructor from
          // destroying it twice.
          m->~MoxMsg();
          nestedLive_ = 0;
        }
        nestedBusy_ = 0;
      } else if (m) {
        // Keep one nested object for the next nested field this cursor reads.
        if (!spare_ && !m->Outer() && !m->Inner()) {
          ResetKept(m);
          spare_ = m;
        } else {
          delete m;
        }
      }
    } else if (value_.store.ptr != arrayStore_) {
      // arrayStore_ is part of the field; any other address here came from the heap.
      std::free(value_.store.ptr);
    }
    value_.owned = 0;
    value_.store.ptr = nullptr;
  }
  hint_.owned = 0;
}

void MoxField::ReUse() {
  // Owned data and the work buffer go first, because InitMembers overwrites the pointers to them.
  ReleaseOwned();
  if (work_ != inline_) std::free(work_);
  InitMembers();
}

void MoxField::CleanUp() {
  ReleaseOwned();
  if (work_ != inline_) std::free(work_);
  work_ = inline_;
  workSize_ = 255;
}

MoxField::~MoxField() {
  CleanUp();
  // CleanUp may have just put a message into spare_, so this must come after it. The nested object
  // likewise stays constructed through CleanUp and is destroyed last.
  delete spare_;
  if (nestedLive_) Nested()->~MoxMsg();
}

// Hands out a message for a nested field: the object inside this cursor if it is idle, else the
// spare, else a new one, which can be null. Levels of a chain must come from the heap, because the
// chain is taken down with delete.
MoxMsg* MoxField::TakeSpareMsg(bool forChain) {
  if (!forChain && !nestedBusy_) {
    if (!nestedLive_) {
      new (nestedStore_) MoxMsg(nullptr, 0, MOXMSG_GROWABLE);
      nestedLive_ = 1;
    }
    nestedBusy_ = 1;
    return Nested();
  }
  MoxMsg* m = spare_;
  spare_ = nullptr;
  return m ? m : new (std::nothrow) MoxMsg(nullptr, 0, MOXMSG_GROWABLE);
}

MoxField::MoxField(const MoxField& other) : spare_(nullptr), nestedLive_(0), nestedBusy_(0) {
  // The assignment first releases what the target holds, so the members need valid values before
  // it runs.
  InitMembers();
  *this = other;
}

// Copies the position and values of another cursor. Pointers are shared and marked as not owned,
// so the copy is good only while the source and its message keep that data alive.
MoxField& MoxField::operator=(const MoxField& other) {
  if (this == &other) return *this;
  // What this cursor owned goes first; the copy owns nothing.
  ReleaseOwned();
  if (work_ != inline_) std::free(work_);
  work_ = inline_;
  workSize_ = 255;

  loneMagic_ = other.loneMagic_;
  version_ = other.version_;
  namesOnly_ = other.namesOnly_;
  link_ = other.link_;
  rawText_ = other.rawText_;
  fieldId_ = other.fieldId_;
  signedFieldId_ = other.signedFieldId_;
  nameLength_ = other.nameLength_;
  name_ = other.name_;
  value_ = other.value_;
  hint_ = other.hint_;
  value_.owned = 0;
  hint_.owned = 0;
  owner_ = other.owner_;
  position_ = other.position_;
  next_ = other.next_;
  enumValue_ = other.enumValue_;
  jformSize_ = other.jformSize_;
  result_ = other.result_;
  limit_ = other.limit_;

  const bool srcInline = other.work_ == other.inline_;
  if (!srcInline) {
    unsigned char* b = static_cast<unsigned char*>(std::malloc(other.workSize_ ? other.workSize_ : 1));
    if (b) {
      work_ = b;
      workSize_ = other.workSize_;
    }
  }
  // If the allocation failed, the inline buffer is still in use and takes only as many bytes as it
  // holds.
  const uint32_t n = workSize_ < other.workSize_ ? workSize_ : other.workSize_;
  std::memcpy(work_, other.work_, n);
  // Pointers of the source into its own work buffer follow to ours.
  auto rebase = [&](unsigned char*& p) {
    // A pointer 10 bytes into the source's buffer becomes one 10 bytes into ours; others stay as
    // they are. The extra 1 also covers a pointer just behind the last byte.
    if (p >= other.work_ && p < other.work_ + other.workSize_ + 1) p = work_ + (p - other.work_);
  };
  rebase(value_.raw);
  rebase(hint_.raw);
  // Inline types keep the value's bytes in store, so reading them as a pointer would be wrong.
  if (!MoxMsg_oneval::IsInline(value_.type)) {
    unsigned char* p = static_cast<unsigned char*>(value_.store.ptr);
    if (p) {
      rebase(p);
      value_.store.ptr = p;
    }
  }
  if (name_) {
    const unsigned char* nm = reinterpret_cast<const unsigned char*>(name_);
    if (nm >= other.work_ && nm < other.work_ + other.workSize_)
      name_ = reinterpret_cast<const char*>(work_ + (nm - other.work_));
  }
  return *this;
}

// Checks type and size and fills one slot; returns 1 when they do not fit. Numbers are copied into
// the slot, while text, arrays and messages are only pointed to and must outlive the field.
int MoxField::InitOneVal(MoxMsg_oneval& slot, MoxMsg_type type, uint32_t size, const void* value) {
  slot.type = type;
  slot.size = size;
  slot.raw = static_cast<unsigned char*>(const_cast<void*>(value));
  slot.scratch = 0;
  slot.owned = 0;
  slot.store.ptr = nullptr;
  std::memset(slot.store.bytes, 0, sizeof slot.store.bytes);
  if (&slot == &hint_) {
    if (type == MOXMSG_MESSAGE || type == MOXMSG_ARRAY || type == MOXMSG_PARTIAL ||
        static_cast<uint32_t>(type) > MOXMSG_IPDATA)
      return 1;
    // For arrays and partial values the hint only describes the value through its type and size,
    // so it needs no data of its own.
    if (value_.type == MOXMSG_ARRAY || value_.type == MOXMSG_PARTIAL) return 0;
  }
  if (type != MOXMSG_NODATA && value == nullptr) return 1;
  switch (type) {
    case MOXMSG_NODATA:
      return 0;
    case MOXMSG_MESSAGE: {
      MoxMsg* m = static_cast<MoxMsg*>(const_cast<void*>(value));
      slot.store.ptr = m;
      slot.size = m->PackSize(this);
      // The field's version rises to that of the message it carries and is not lowered.
      if (m->version_ > version_) version_ = m->version_;
      return 0;
    }
    case MOXMSG_STRING:
      // Size 0 asks for the text to be measured, NUL included: "abc" gives 4.
      if (size == 0) slot.size = static_cast<uint32_t>(std::strlen(static_cast<const char*>(value)) + 1);
      slot.store.ptr = const_cast<void*>(value);
      return 0;
    case MOXMSG_OPAQUE:
    case MOXMSG_ARRAY:
    case MOXMSG_PARTIAL:
      slot.store.ptr = const_cast<void*>(value);
      return 0;
    case MOXMSG_BOOLEAN:
    case MOXMSG_INT:
    case MOXMSG_UINT:
      if (size != 1 && size != 2 && size != 4 && size != 8) return 1;
      std::memcpy(slot.store.bytes, value, size);
      return 0;
    case MOXMSG_REAL:
      if (size != 4 && size != 8) return 1;
      std::memcpy(slot.store.bytes, value, size);
      return 0;
    case MOXMSG_IPDATA:
      if (size != 2 && size != 4) return 1;
      std::memcpy(slot.store.bytes, value, size);
      return 0;
    default:
      return 1;
  }
}

uint32_t MoxField::Offset() const {
  // A partial value has no offset slot of its own; it stands in the size of an unsigned hint.
  return (value_.type == MOXMSG_PARTIAL && hint_.type == MOXMSG_UINT) ? hint_.size : 0;
}

MoxMsg_type MoxField::EntryType() const {
  return value_.type == MOXMSG_ARRAY ? hint_.type : MOXMSG_NODATA;
}

uint32_t MoxField::EntrySize() const {
  return (value_.type == MOXMSG_ARRAY && hint_.type != MOXMSG_NODATA) ? hint_.size : 0;
}

uint32_t MoxField::NumEntries() const {
  // An entry size of 0 gives 0 entries instead of a division by zero. A 40-byte array of 4-byte
  // entries has 10.
  uint32_t es = EntrySize();
  return es ? value_.size / es : 0;
}

// Places the cursor on the first field the view admits. If that is not the very first one, Next
// does the search; a failed unpack is returned as it is.
MoxErr MoxField::First(MoxMsg* msg) {
  if (!msg) return Done(kBadArg);
  unsigned char* p = msg->First();
  if (!p) {
    position_ = nullptr;
    next_ = nullptr;
    return Done(kNoField);
  }
  UnPack(msg, p);
  if (result_.code == 0 && msg->view_ && !moxmsg_internal::ViewAdmits(msg->view_, name_)) {
    if (Next().code != 0) return Done(kNoField);
  }
  return result_;
}

MoxErr MoxField::Next() {
  MoxMsg* msg = owner_;
  if (!msg || !next_ || next_ >= msg->end_) return Done(kNoField);
  if (!msg->view_) {
    // The common native field straight away; anything else the full way.
    unsigned char* p = next_;
    if (moxmsg_internal::g_fastRead &&
        (msg->kind_ == MOXMSG_KIND_NATIVE || msg->kind_ == MOXMSG_KIND_RYX_NATIVE) &&
        ReadCommon(msg, p, msg->end_))
      return result_;
    return UnPack(msg, p);
  }
  // With a view, fields are unpacked with namesOnly_ set until one is admitted, and that one is
  // unpacked again from the same p under the caller's setting. The saved setting must be put back
  // on both ways out.
  const uint8_t saved = namesOnly_;
  namesOnly_ = 1;
  for (;;) {
    unsigned char* p = next_;
    if (!p || p >= msg->end_) break;
    // An unpack error ends the search and is reported as kNoField, the same as reaching the end.
    if (UnPack(msg, p).code != 0) break;
    if (moxmsg_internal::ViewAdmits(msg->view_, name_)) {
      namesOnly_ = saved;
      return UnPack(msg, p);
    }
  }
  namesOnly_ = saved;
  return Done(kNoField);
}
