// First-in first-out queues of pointers: Queue<T> for one thread at a time
// and TS_Queue<T>, whose every operation holds its own mutex. Neither owns
// the objects it holds.
//
// The slots form a ring that doubles when full and never shrinks, so a queue
// that has reached its working size appends and removes without allocating.
#ifndef QUOR3J_UTIL_QUEUE_H
#define QUOR3J_UTIL_QUEUE_H

#include <cstddef>
#include <vector>

#include "support/Mutex.h"

namespace quor3jni {
namespace util {

template <class T>
class Queue {
 public:
  Queue() = default;
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  int count() const { return static_cast<int>(_count); }
  bool isEmpty() const { return _count == 0; }

  // Appends at the back.
  void enqueue(T* item) {
    if (_count == _slots.size()) grow();
    _slots[(_head + _count) & (_slots.size() - 1)] = item;
    ++_count;
  }

  // Removes and returns the front element; null when empty.
  T* dequeue() {
    if (_count == 0) return nullptr;
    T* item = _slots[_head];
    _head = (_head + 1) & (_slots.size() - 1);
    --_count;
    return item;
  }

 private:
  void grow() {
    std::vector<T*> bigger(_slots.empty() ? 16 : 2 * _slots.size());
    for (size_t i = 0; i < _count; ++i) bigger[i] = _slots[(_head + i) & (_slots.size() - 1)];
    _slots.swap(bigger);
    _head = 0;
  }

  std::vector<T*> _slots;  // a power of two long, or empty
  size_t _head = 0;        // index of the front element
  size_t _count = 0;
};

template <class T>
class TS_Queue : public Queue<T> {
 public:
  int count() {
    Guard guard(_mutex);
    return Queue<T>::count();
  }
  void enqueue(T* item) {
    Guard guard(_mutex);
    Queue<T>::enqueue(item);
  }
  T* dequeue() {
    Guard guard(_mutex);
    return Queue<T>::dequeue();
  }

 private:
  // Nobody locks a queue twice, so the plain mutex serves: it costs no
  // owner look-up per operation.
  struct Guard {
    explicit Guard(ulv::support::NonReentrantMutex& m) : mutex(m) { mutex.lock(); }
    ~Guard() { mutex.unlock(); }
    ulv::support::NonReentrantMutex& mutex;
  };
  ulv::support::NonReentrantMutex _mutex;
};

}  // namespace util
}  // namespace quor3jni

#endif
