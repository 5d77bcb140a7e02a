// Process-wide recycling pools of the messages, one per class: create<T>()
// takes the oldest free message of T's pool (or builds a new one), and
// Message::destroy gives it back, reset, to the back of the pool.
//
// A pool's free queue is built on first use and lives until the library is
// unloaded; then it deletes the messages it still holds. A message given
// back after that is deleted at once.
#ifndef QUOR3J_JNI_LAYER_RECYCLABLEPOOL_H
#define QUOR3J_JNI_LAYER_RECYCLABLEPOOL_H

#include <atomic>
#include <climits>

#include "jni_layer/Message.h"
#include "util/Queue.h"

namespace quor3jni {

template <class T>
class ObjectLifeCycleManager {
 public:
  // A new object with the construction values of its class.
  static T* alloc() { return new T(); }
};

template <class T>
class RecyclablePool {
 public:
  static T* alloc() {
    T* object = _unloaded.load(std::memory_order_acquire) ? nullptr : freeQueue().dequeue();
    return object != nullptr ? object : ObjectLifeCycleManager<T>::alloc();
  }

  // Resets the object and keeps it, or deletes it when the pool holds
  // _maxFreeElements already (or is gone).
  static void release(T* object) {
    if (_unloaded.load(std::memory_order_acquire) || freeQueue().count() >= _maxFreeElements) {
      delete object;
      return;
    }
    object->recycle();  // no other thread sees it
    freeQueue().enqueue(object);
  }

  // Free objects held.
  static int count() { return _unloaded.load(std::memory_order_acquire) ? 0 : freeQueue().count(); }

  // A returned object is deleted instead of kept when the pool holds this
  // many; with the default every object is kept.
  static inline int _maxFreeElements = INT_MAX;

 private:
  struct FreeQueue : util::TS_Queue<T> {
    ~FreeQueue() override {
      _unloaded.store(true, std::memory_order_release);
      while (T* object = util::TS_Queue<T>::dequeue()) delete object;
    }
  };

  static FreeQueue& freeQueue() {
    static FreeQueue queue;
    return queue;
  }

  static inline std::atomic<bool> _unloaded{false};
};

// Takes a message of class T from its pool.
template <class T>
T* create() {
  return RecyclablePool<T>::alloc();
}

}  // namespace quor3jni

#endif
