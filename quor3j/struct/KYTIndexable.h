// Index-based iteration over an abstract store of pointers:
// KYTIndexableStore (the store), KYTIndexableIterator (every index) and
// KYTSparseIndexableIterator (skips null elements).
#ifndef QUOR3J_STRUCT_KYTINDEXABLE_H
#define QUOR3J_STRUCT_KYTINDEXABLE_H

class KYTIndexableStore {
 public:
  virtual ~KYTIndexableStore();
  virtual int count() const = 0;  // elements held
  virtual int lower() const = 0;  // first index
  virtual int upper() const = 0;  // last index
  virtual void* operator()(int index) const = 0;  // the element or null
};

class KYTIndexableIterator {
 public:
  explicit KYTIndexableIterator(const KYTIndexableStore& s);
  virtual ~KYTIndexableIterator();

  virtual unsigned offLeft() const;
  virtual unsigned offRight() const;
  // Either of them, or a store that holds nothing.
  virtual unsigned off() const;
  virtual int count() const;
  // The element at index; null while the iterator is off either end.
  virtual void* item() const;
  virtual void start();
  virtual void finish();
  virtual void forth();
  virtual void back();

  const KYTIndexableStore* store;
  int index;  // -1 after construction
};

class KYTSparseIndexableIterator : public KYTIndexableIterator {
 public:
  explicit KYTSparseIndexableIterator(const KYTIndexableStore& s) : KYTIndexableIterator(s) {}
  void start() override;
  void finish() override;
  void forth() override;
  void back() override;

 private:
  bool onNull() const { return !off() && item() == nullptr; }
};

#endif
