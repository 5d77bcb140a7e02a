// Nested scope: Activate by path, by positions, "." (into the last nested
// message) and ".." (back out), and the room-making step of an activated
// level, which keeps the sizes of every enclosing level right.
#include <cstdio>
#include <cstring>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/MoxMsg_int.h"
#include "msg/MoxMsgNest_int.h"

using namespace moxmsg;
using moxmsg_internal::LoadU32;
using moxmsg_internal::StoreU32;

namespace {

uint32_t ChainDepth(const MoxMsg* msg) {
  uint32_t depth = 0;
  for (const MoxMsg* m = msg->Outer(); m != nullptr; m = m->Outer()) ++depth;
  return depth;
}

}  // namespace

MoxErr MoxMsg::Activate(const char* name) {
  if (capture_) {
    if (MoxMsgCaptureFn record = MoxMsgP::Capture()) {
      unsigned char zero = 0;
      MoxField arg(name, MOXMSG_UINT, 1, &zero);
      return Done(record(this, "ACTIVATE", &arg));
    }
  }
  char sep = separatorSet_ ? separator_ : GetNameSeparator();
  bool relative = name != nullptr && sep != '\0' && name[0] == sep;
  if (relative && name[1] == '\0') {
    // Into the last nested message of this level.
    if (ChainDepth(this) + 1 >= moxmsg_nest::kMaxDepth) return Done(kBadArg);
    MoxField scan;
    scan.SetNamesOnly(true);
    unsigned char* chosen = nullptr;
    for (unsigned char* p = First(); p != nullptr; p = Next(p))
      if (scan.UnPack(this, p).code == 0 && scan.Type() == MOXMSG_MESSAGE) chosen = p;
    if (chosen == nullptr) return Done(kNotFound);
    MoxMsg* before = inner_;
    MoxField open;
    open.SetLink(true);
    MoxErr r = open.UnPack(this, chosen);
    if (r.code != 0 || inner_ == before) {
      // The decode may link the nested level before it refuses the rest of
      // the field: a refused Activate leaves the message as it was.
      if (inner_ != before) {
        MoxMsgP::DeleteSubmsgs(this);
        inner_ = before;
      }
      return Done(r.code != 0 ? r : Result(kNotFound));
    }
    MoxMsgP::SwapMsgs(this, inner_);
    return Done(kOk);
  }
  if (relative && name[1] == sep && name[2] == '\0') {
    // Back to the enclosing level; the level left goes.
    if (outer_ == nullptr) return Done(kNotFound);
    MoxMsgP::SwapMsgs(this, outer_);
    MoxMsgP::DeleteSubmsgs(this);
    return Done(kOk);
  }
  moxmsg_internal::ToTopLevel(this);
  if (name == nullptr) return Done(kOk);
  MoxField f;
  MoxErr r = GetChild(name, f, 1);
  if (r.code != 0) {
    MoxMsgP::DeleteSubmsgs(this);
    return Done(r);
  }
  if (f.Type() != MOXMSG_MESSAGE || inner_ == nullptr) {
    MoxMsgP::DeleteSubmsgs(this);
    return Done(kNotFound);
  }
  MoxMsgP::FlipMsgs(this);
  return Done(kOk);
}

MoxErr MoxMsg::Activate(uint32_t* indexes, uint32_t count) {
  if (capture_) {
    if (MoxMsgCaptureFn record = MoxMsgP::Capture()) {
      MoxField arg(nullptr, MOXMSG_ARRAY, count * 4u, indexes, MOXMSG_UINT, 4, nullptr);
      return Done(record(this, "ACTIVATE", &arg));
    }
  }
  moxmsg_internal::ToTopLevel(this);
  if (indexes == nullptr) return Done(kOk);
  MoxField f;
  MoxErr r = GetChild(indexes, count, 0, f, 1);
  if (r.code != 0) {
    MoxMsgP::DeleteSubmsgs(this);
    return Done(r);
  }
  if (f.Type() != MOXMSG_MESSAGE || inner_ == nullptr) {
    MoxMsgP::DeleteSubmsgs(this);
    return Done(kNotFound);
  }
  MoxMsgP::FlipMsgs(this);
  return Done(kOk);
}

// Room-making step of an activated level. Every enclosing level holds this
// one inside a MESSAGE field whose 4-byte size word lies just before the
// level's start; the top level moves and grows the buffer, then each level
// is put back at its offset and its size word and end move by delta.
//
// A received MESSAGE field may carry a 1-byte size instead: its level cannot
// change size in place, so such an edit is refused with code 2 before
// anything changes (as is an edit whose room would lie outside the level).
MoxErr MoxMsgP::AdjustLevels(MoxMsg* msg, unsigned char* at, int64_t delta) {
  std::vector<MoxMsg*> levels;  // msg first, up to the level below the top
  MoxMsg* top = msg;
  while (top->outer_ != nullptr) {
    if (levels.size() >= moxmsg_nest::kMaxDepth) return msg->Done(kBadArg);
    levels.push_back(top);
    top = top->outer_;
  }
  if (at == nullptr || at < msg->start_ || at > msg->end_) return msg->Done(kBadArg);
  if (delta < 0 && at - msg->start_ < -delta) return msg->Done(kBadArg);
  std::vector<uint64_t> offset(levels.size());
  std::vector<uint64_t> used(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) {
    MoxMsg* level = levels[i];
    if (level->mode_ == MOXMSG_STATIC) return msg->Done(kStatic);
    const unsigned char* floor = FieldsStart(level->outer_);
    uint64_t size = static_cast<uint64_t>(level->end_ - level->start_);
    if (floor == nullptr || level->start_ < floor || level->start_ - floor < 5 ||
        (level->start_[-5] & 0x9F) != (0x80 | MOXMSG_MESSAGE) ||
        LoadU32(level->start_ - 4) != size)
      return msg->Done(kNotMox);
    if (static_cast<int64_t>(size) + delta > static_cast<int64_t>(UINT32_MAX))
      return msg->Done(kBadArg);
    offset[i] = static_cast<uint64_t>(level->start_ - top->start_);
    used[i] = size;
  }
  MoxErr r = top->Adjust(at, delta);
  if (r.code != 0) return msg->Done(r);
  for (size_t i = levels.size(); i-- > 0;) {
    MoxMsg* level = levels[i];
    uint32_t size = static_cast<uint32_t>(static_cast<int64_t>(used[i]) + delta);
    level->start_ = level->callerBuf_ = top->start_ + offset[i];
    level->end_ = level->start_ + size;
    // A level never has spare room: every growth goes through the top.
    level->capacity_ = size;
    StoreU32(level->start_ - 4, size);
  }
  return msg->Done(kOk);
}
