// KYTGenericPointerVector: a growable array of untyped pointers.
#ifndef QUOR3J_STRUCT_KYTGENERICPOINTERVECTOR_H
#define QUOR3J_STRUCT_KYTGENERICPOINTERVECTOR_H

class KYTGenericPointerVector {
 public:
  // n elements (a negative n counts as 0), all null.
  explicit KYTGenericPointerVector(const int n);
  KYTGenericPointerVector(const KYTGenericPointerVector& other);
  ~KYTGenericPointerVector();
  // The source's size and elements; nothing when assigned to itself.
  KYTGenericPointerVector& operator=(const KYTGenericPointerVector& other);

  void*& operator[](int i) { return data[i]; }
  void* operator[](int i) const { return data[i]; }

  // Sets every element to value.
  void Initialize(void* value);
  // Grows to n elements keeping the old ones, the new ones null; nothing
  // when size >= n.
  void resize(const int n);
  // Grows to n elements without keeping the old ones (all null); nothing
  // when size >= n.
  void grow(const int n);
  // Grows to the source's size when smaller, then copies the source's
  // elements; elements beyond the source's size become null.
  void copy(const KYTGenericPointerVector& source);
  int occurrences(void* p) const;
  unsigned has(void* p) const { return occurrences(p) != 0; }
  // Same size and equal elements in order.
  unsigned operator==(const KYTGenericPointerVector& other) const;

  void** data;
  int size;

 private:
  void replace(int n);  // a new all-null array of n elements
};

#endif
