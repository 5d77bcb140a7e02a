/*
 * Holds an array whose allocated length is exactly size, with no spare capacity, so every growth
 * allocates anew and invalidates references into data. Construction, assignment, grow() and copy()
 * get their new arrays from replace(); resize() allocates its own to carry the old elements over.
 */
#include "struct/KYTGenericPointerVector.h"

KYTGenericPointerVector::KYTGenericPointerVector(const int n) : data(nullptr), size(0) { replace(n); }

KYTGenericPointerVector::KYTGenericPointerVector(const KYTGenericPointerVector& other)
    : data(nullptr), size(0) {
  replace(other.size);
  for (int i = 0; i < size; ++i) data[i] = other.data[i];
}

KYTGenericPointerVector::~KYTGenericPointerVector() { delete[] data; }

void KYTGenericPointerVector::replace(int n) {
  if (n < 0) n = 0;
  // Allocated before the old array is freed, so a throwing new leaves data and size unchanged.
  void** fresh = new void*[n]();
  delete[] data;
  data = fresh;
  size = n;
}

KYTGenericPointerVector& KYTGenericPointerVector::operator=(const KYTGenericPointerVector& other) {
  // On self-assignment replace() would free and null the elements about to be copied.
  if (&other == this) return *this;
  replace(other.size);
  for (int i = 0; i < size; ++i) data[i] = other.data[i];
  return *this;
}

void KYTGenericPointerVector::Initialize(void* value) {
  for (int i = 0; i < size; ++i) data[i] = value;
}

void KYTGenericPointerVector::resize(const int n) {
  if (size >= n) return;
  void** fresh = new void*[n]();
  for (int i = 0; i < size; ++i) fresh[i] = data[i];
  delete[] data;
  data = fresh;
  size = n;
}

void KYTGenericPointerVector::grow(const int n) {
  if (size < n) replace(n);
}

void KYTGenericPointerVector::copy(const KYTGenericPointerVector& source) {
  if (&source == this) return;
  // Never shrinks: copying 3 elements into a vector of 5 keeps size 5 and nulls indexes 3 and 4.
  if (size < source.size) replace(source.size);
  int i = 0;
  for (; i < source.size; ++i) data[i] = source.data[i];
  for (; i < size; ++i) data[i] = nullptr;
}

int KYTGenericPointerVector::occurrences(void* p) const {
  int n = 0;
  for (int i = 0; i < size; ++i)
    if (data[i] == p) ++n;
  return n;
}

unsigned KYTGenericPointerVector::operator==(const KYTGenericPointerVector& other) const {
  if (size != other.size) return 0;
  for (int i = 0; i < size; ++i)
    if (data[i] != other.data[i]) return 0;
  return 1;
}
