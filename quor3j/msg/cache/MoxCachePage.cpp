// ANSI page images: the page record as the page codec lays it out on this
// host, followed by the cells of the page size in force when the image was
// laid out. The cells pointer is set afresh before every use, since the item
// may have moved; a page size that needs more cells than the image holds is
// refused.
#include <cstring>

#include "msg/AnsiPage.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"

using namespace moxcache;

page_type* MoxCacheMsg::Page() {
  if (cache_ == nullptr || item_ == nullptr || imageStart_ == nullptr) return nullptr;
  if (imageLength_ < sizeof(page_type) ||
      uint64_t(getCharTypSize()) > uint64_t(imageLength_) - sizeof(page_type)) {
    Done(kDecode);
    return nullptr;
  }
  page_type* page = reinterpret_cast<page_type*>(imageStart_);
  page->cells = reinterpret_cast<char_type*>(imageStart_ + sizeof(page_type));
  return page;
}

MoxErr MoxCacheMsg::InsertANSIPage(MoxMsg* msg) {
  if (msg == nullptr || cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  if (imageLength_ < sizeof(page_type)) return Done(kDecode);
  std::memset(imageStart_, 0, imageLength_);
  page_type* page = Page();
  if (page == nullptr) return result_;
  return Done(MoxMsgP::DecodeANSIPage(msg, page).code != 0 ? kDecode : kOk);
}

MoxErr MoxCacheMsg::UpdateANSIPage(MoxMsg* msg) {
  if (msg == nullptr || cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  if ((item_->kindRecord >> 30) != kKindPage || msg->Kind() != MOXMSG_KIND_ANSIPAGE)
    return Done(kBadArg);
  page_type* page = Page();
  if (page == nullptr) return result_;
  return Done(MoxMsgP::DecodeANSIPage(msg, page).code != 0 ? kDecode : kOk);
}

MoxErr MoxCacheMsg::MsgDataANSIPage(MoxMsg* msg, MoxCacheView*) {
  lastKind_ = 0;
  if (msg == nullptr || cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  if ((item_->kindRecord >> 30) != kKindPage) return Done(kBadArg);
  if (imageLength_ == 0) return Done(kNoData);
  page_type* page = Page();
  if (page == nullptr) return result_;
  if (parent_ == nullptr) msg->ReUse();
  if (MoxMsgP::EncodeANSIPage(msg, page).code != 0) return Done(kBadArg);
  lastKind_ = MOXMSG_KIND_ANSIPAGE;
  return Done(kOk);
}

MoxErr MoxCacheMsg::RelinkMoxCacheStructurePtr() {
  if (cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  if (Held()) return Result(kLimit);
  BindRecord();
  return LengthenToRecord();
}
