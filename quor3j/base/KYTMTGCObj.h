// Reference-counted object that disposes of itself when its last reference
// goes, and KYTMTGCRef, the counted reference that holds one.
#ifndef QUOR3J_BASE_KYTMTGCOBJ_H
#define QUOR3J_BASE_KYTMTGCOBJ_H

#include "base/KYTLockableObj.h"

class KYTMTGCObj {
 public:
  KYTMTGCObj();
  virtual ~KYTMTGCObj();
  KYTMTGCObj(const KYTMTGCObj&) = delete;
  KYTMTGCObj& operator=(const KYTMTGCObj&) = delete;

  // Deletes the object through its virtual destructor.
  virtual void dispose();

  // One more reference, under lock.
  void addReference();
  // One reference less, under lock; the holder that brings the count to 0
  // disposes of the object after releasing the lock.
  void releaseReference();

  int refCount;
  KYTLockableObj lock;
};

// A counted reference to a KYTMTGCObj (or a class derived from it).
template <class T>
class KYTMTGCRef {
 public:
  KYTMTGCRef() : obj_(nullptr) {}
  explicit KYTMTGCRef(T* obj) : obj_(obj) {
    if (obj_) obj_->addReference();
  }
  KYTMTGCRef(const KYTMTGCRef& other) : KYTMTGCRef(other.obj_) {}
  ~KYTMTGCRef() {
    if (obj_) obj_->releaseReference();
  }

  // Refers to obj instead; the new object is taken before the old one is
  // released, so an object referred to again never reaches 0 in between.
  KYTMTGCRef& operator=(T* obj) {
    if (obj == obj_) return *this;
    T* old = obj_;
    obj_ = obj;
    if (obj_) obj_->addReference();
    if (old) old->releaseReference();
    return *this;
  }
  KYTMTGCRef& operator=(const KYTMTGCRef& other) { return *this = other.obj_; }

  T* get() const { return obj_; }
  T* operator->() const { return obj_; }
  T& operator*() const { return *obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  T* obj_;
};

#endif
