// DictImpl: the reference-counted base of the dictionary bodies that the
// dictionary handles share (the KForm data dictionary, the Pelkline field
// dictionary). The count is changed only under the handle family's
// reference lock.
#ifndef QUOR3J_MSG_MOXDICTIMPL_H
#define QUOR3J_MSG_MOXDICTIMPL_H

#include <cstdint>

class DictImpl {
 public:
  DictImpl() : refCount_(0) {}
  virtual ~DictImpl() {}
  DictImpl(const DictImpl&) = delete;
  DictImpl& operator=(const DictImpl&) = delete;

  // Adds one reference and returns the same body.
  static DictImpl* Reference(DictImpl* body) {
    ++body->refCount_;
    return body;
  }
  // Drops one reference and returns the count left.
  static uint32_t Unreference(DictImpl* body) {
    return static_cast<uint32_t>(--body->refCount_);
  }
  int32_t RefCount() const { return refCount_; }

 private:
  int32_t refCount_;
};

#endif  // QUOR3J_MSG_MOXDICTIMPL_H
