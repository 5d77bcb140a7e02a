// Process-wide recycling pools of the messages, one per class: create<T>()
// takes the oldest free message of T's pool (or builds a new one), and
// Message::destroy gives it back, reset, to the back of the pool.
//
// A pool's free queue is built on first use and never destroyed: the
// adapter's threads may still take and give back messages while the process
// exits.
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
    T* object = freeQueue().dequeue();
    return object != nullptr ? object : ObjectLifeCycleManager<T>::alloc();
  }

  // Resets the object and keeps it, or deletes it when the pool holds
  // _maxFreeElements already.
  static void release(T* object) {
    if (freeQueue().count() >= _maxFreeElements) {
      delete object;
      return;
    }
    object->recycle();  // no other thread sees it
    freeQueue().enqueue(object);
  }

  // Free objects held.
  static int count() { return freeQueue().count(); }

  // A returned object is deleted instead of kept when the pool holds this
  // many; with the default every object is kept.
  static inline int _maxFreeElements = INT_MAX;

 private:
  static util::TS_Queue<T>& freeQueue() {
    static util::TS_Queue<T>* const queue = new util::TS_Queue<T>;
    return *queue;
  }
};

// Takes a message of class T from its pool.
template <class T>
T* create() {
  return RecyclablePool<T>::alloc();
}

}  // namespace quor3jni

#endif
