/*
 * Keeps the allocation pair in two globals that start as malloc and free; the setters change both
 * together so that release matches allocation.
 */
#include "transport_utils/kytAlloc.h"

#include <cstdlib>

extern "C" {

kytMallocFunc kytMalloc = kytDefaultMalloc;
kytFreeFunc kytFree = kytDefaultFree;

void *kytDefaultMalloc(uint32_t size) { return std::malloc(size); }

void kytDefaultFree(void *ptr) { std::free(ptr); }

void kytSetAllocFuncs(kytMallocFunc allocate, kytFreeFunc release) {
  kytMalloc = allocate;
  kytFree = release;
}

void kytResetAllocFuncs(void) {
  kytMalloc = kytDefaultMalloc;
  kytFree = kytDefaultFree;
}

}  // extern "C"
