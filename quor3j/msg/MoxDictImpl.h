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

// Steps of the dictionary handles; lock and unlock guard the counts of the
// handle family. A copy shares the body; an assignment takes the other body
// before it lets its own go (so assigning a handle to itself keeps the body);
// the last handle to let a body go deletes it, outside the lock.
template <typename Body>
Body* ShareBody(Body* body, void (*lock)(), void (*unlock)()) {
  lock();
  Body* shared = static_cast<Body*>(DictImpl::Reference(body));
  unlock();
  return shared;
}

template <typename Body>
void AssignBody(Body*& mine, Body* other, void (*lock)(), void (*unlock)()) {
  Body* gone = nullptr;
  lock();
  Body* old = mine;
  mine = static_cast<Body*>(DictImpl::Reference(other));
  if (DictImpl::Unreference(old) == 0) gone = old;
  unlock();
  delete gone;
}

template <typename Body>
void ReleaseBody(Body* body, void (*lock)(), void (*unlock)()) {
  Body* gone = nullptr;
  lock();
  if (DictImpl::Unreference(body) == 0) gone = body;
  unlock();
  delete gone;
}

#endif  // QUOR3J_MSG_MOXDICTIMPL_H
