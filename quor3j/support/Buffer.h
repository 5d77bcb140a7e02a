// The JNI module's byte buffer: a run of valid bytes at the start of storage
// that the buffer owns or borrows. Owned storage is allocated on first use,
// kept when the buffer is emptied and grown on demand. Every misuse is a
// fatal internal failure.
#ifndef QUOR3J_SUPPORT_BUFFER_H
#define QUOR3J_SUPPORT_BUFFER_H

#include <cstdint>

namespace ulv {
namespace common {

class Buffer {
 public:
  Buffer();
  explicit Buffer(int32_t capacityToAllocate);
  Buffer(const unsigned char* bufferToCopy, int32_t size, int32_t capacityToAllocate);
  Buffer(const Buffer& other);
  // Adopts the caller's memory with the given size, capacity and ownership;
  // nothing is checked or copied.
  Buffer(unsigned char* memToUseForStorage, int32_t size, int32_t capacity, bool ownsMemory);
  virtual ~Buffer();

  int32_t size() const { return _size; }
  int32_t capacity() const { return _capacity; }
  bool isEmpty() const { return _size == 0; }
  bool ownsMemory() const { return _ownsMemory; }

  // The storage; allocated first when there is none and the capacity is
  // above 0. Null when the capacity is 0 and there is no storage.
  unsigned char* c_buf() const;

  bool operator==(const Buffer& other) const;
  bool operator!=(const Buffer& other) const { return !(*this == other); }
  // True when len is at most the size and the first len bytes equal the len
  // bytes that start offset bytes into bytes.
  bool isEqual(const unsigned char* bytes, int32_t len, int32_t offset) const;

  Buffer& operator=(const Buffer& other);
  // Copies into owned storage of at least capacityToAllocate bytes.
  void setFrom(const unsigned char* bufferToCopy, int32_t size, int32_t capacityToAllocate);
  // Adopts other memory.
  void setFrom(unsigned char* memToUseForStorage, int32_t size, int32_t capacity, bool ownsMemory);
  // Size 0; owned storage is kept, borrowed storage let go.
  void clear();
  // Fills the first bytesToSet bytes, or the whole storage for 0 or less.
  void set(unsigned char fill, int32_t bytesToSet);
  // Raises the capacity (never lowers it); never changes the size.
  void resize(int32_t newCapacity, bool keepContent);
  void setSize(int32_t sizeToSet);

 protected:
  void setFromInt(const unsigned char* bufferToCopy, int32_t size, int32_t capacityToAllocate);

 private:
  // Steps shared by the copies once the capacity is settled.
  void copyIn(const unsigned char* bufferToCopy, int32_t size, int32_t capacityToAllocate);
  void letGoBorrowed();
  void release();
  void checkNoOverlap(const unsigned char* bufferToCopy, int32_t capacityToAllocate) const;

  mutable unsigned char* _buffer;
  int32_t _size;
  int32_t _capacity;
  mutable bool _ownsMemory : 1;
};

}  // namespace common
}  // namespace ulv

#endif
