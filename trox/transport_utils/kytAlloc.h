// The one replaceable allocation pair of the transport library. Every block,
// record and array the transport module takes comes from kytMalloc and goes
// back through kytFree; C++ containers use kyt::Allocator over the same pair.
#ifndef TROX_TRANSPORT_UTILS_KYTALLOC_H
#define TROX_TRANSPORT_UTILS_KYTALLOC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*kytMallocFunc)(uint32_t size);
typedef void (*kytFreeFunc)(void *ptr);

// The current pair. Replace it only before the library allocates anything; a
// replacement must stay valid for every block taken while it was installed.
extern kytMallocFunc kytMalloc;
extern kytFreeFunc kytFree;

void *kytDefaultMalloc(uint32_t size);
void kytDefaultFree(void *ptr);

void kytSetAllocFuncs(kytMallocFunc allocate, kytFreeFunc release);
void kytResetAllocFuncs(void);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>
#include <new>

namespace kyt {

// Standard allocator over the current kytMalloc / kytFree pair. A request
// whose byte size does not fit the pair's 32-bit size is refused with
// std::bad_alloc rather than cut short.
template <class T>
struct Allocator {
  using value_type = T;

  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U> &) noexcept {}

  T *allocate(std::size_t n) {
    if (n > UINT32_MAX / sizeof(T)) throw std::bad_alloc();
    void *p = kytMalloc(static_cast<uint32_t>(n * sizeof(T)));
    if (!p) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, std::size_t) noexcept { kytFree(p); }
};

template <class T, class U>
bool operator==(const Allocator<T> &, const Allocator<U> &) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const Allocator<T> &, const Allocator<U> &) noexcept {
  return false;
}

}  // namespace kyt
#endif

#endif
