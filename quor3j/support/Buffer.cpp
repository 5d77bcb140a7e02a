/*
 * Manages one block of bytes with a valid size, a capacity and a flag that says whether to free
 * it. A capacity may exist without storage: c_buf allocates it on first use, so code that drops
 * storage sets the pointer to null and leaves the rest to c_buf. Copies settle the capacity first
 * and then share copyIn. Borrowed memory is never freed, and the copying calls let it go before
 * they write. Failed checks are reported through the QUOR3JNI macros.
 */
#include "support/Buffer.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "support/Buffer_int.h"
#include "support/ProblemReport.h"

namespace ulv {
namespace common {

namespace {

// Failure comes back as null, not as an exception, and the callers verify it. Any replacement must
// also use new[], because release frees with delete[].
unsigned char* allocateStorage(size_t bytes) { return new (std::nothrow) unsigned char[bytes]; }

// Checks whose failure text shows the expression as the module has always
// reported it, while the test itself compares full-width addresses: a
// distance cut to 32 bits could wrap below a capacity between storage that
// lies gigabytes apart.
#define BUFFER_VERIFY_SHOWN(condition, shown) \
  do {                                        \
    if (!(condition)) QUOR3JNI_CHECK_FAILED(nullptr, "QUOR3JNI_VERIFY( " shown " ) failed"); \
  } while (0)

uintptr_t address(const unsigned char* p) { return reinterpret_cast<uintptr_t>(p); }

// Whether the distance from `low` up to `high` is at least `length` bytes.
bool apart(uintptr_t low, uintptr_t high, int32_t length) {
  // The caller passes the lower address first, or the unsigned difference would wrap. From 100 to
  // 164 there is room for 64 bytes but not for 65.
  return length <= 0 || high - low >= static_cast<uintptr_t>(length);
}

}  // namespace

BufferAllocator bufferAllocator = &allocateStorage;

Buffer::Buffer() : _buffer(nullptr), _size(0), _capacity(0), _ownsMemory(true) {}

Buffer::Buffer(int32_t capacityToAllocate) : Buffer() {
  QUOR3JNI_ASSERT( capacityToAllocate >= 0 );
  // Only records the capacity; no memory is taken until c_buf is called.
  _capacity = capacityToAllocate;
}

Buffer::Buffer(const unsigned char* bufferToCopy, int32_t size, int32_t capacityToAllocate) : Buffer() {
  setFromInt(bufferToCopy, size, capacityToAllocate);
}

Buffer::Buffer(const Buffer& other) : Buffer() { setFromInt(other._buffer, other._size, other._capacity); }

// With ownsMemory true the memory must come from new[], since it is later freed with delete[].
Buffer::Buffer(unsigned char* memToUseForStorage, int32_t size, int32_t capacity, bool ownsMemory)
    : _buffer(memToUseForStorage), _size(size), _capacity(capacity), _ownsMemory(ownsMemory) {}

Buffer::~Buffer() { release(); }

// Leaves the pointer as it was, so each caller that goes on using the buffer must set it anew.
void Buffer::release() {
  if (_ownsMemory) delete[] _buffer;
}

void Buffer::letGoBorrowed() {
  if (_ownsMemory) return;
  _buffer = nullptr;
  // The capacity described the borrowed memory, so it goes too. The size is left for the caller to
  // reset.
  _capacity = 0;
  _ownsMemory = true;
}

// Const callers may trigger the allocation, which is why the pointer and the ownership flag are
// mutable. New bytes are not initialised.
unsigned char* Buffer::c_buf() const {
  if (_buffer == nullptr && _capacity > 0) {
    _buffer = bufferAllocator(static_cast<size_t>(_capacity));
    QUOR3JNI_VERIFY( _buffer );
    _ownsMemory = true;
  }
  return _buffer;
}

bool Buffer::operator==(const Buffer& other) const {
  if (this == &other) return true;
  if (_size != other._size) return false;
  // Also covers two buffers with the same size and no storage yet; the capacity plays no part in
  // equality.
  if (_buffer == other._buffer || _size <= 0) return true;
  if (_buffer == nullptr || other._buffer == nullptr) return false;
  return memcmp(_buffer, other._buffer, static_cast<size_t>(_size)) == 0;
}

// The offset applies to bytes only: with len 4 and offset 2, the first four bytes here are
// compared with bytes 2 to 5 there.
bool Buffer::isEqual(const unsigned char* bytes, int32_t len, int32_t offset) const {
  if (len < 0 || len > _size) return false;
  if (len == 0) return true;
  if (_buffer == nullptr || bytes == nullptr) return false;
  return memcmp(_buffer, bytes + offset, static_cast<size_t>(len)) == 0;
}

// The storage about to be copied from must not overlap this storage.
void Buffer::checkNoOverlap(const unsigned char* bufferToCopy, int32_t capacityToAllocate) const {
  if (_buffer == nullptr) return;
  // Whichever block lies lower must end before the other begins, so its own length is the one
  // tested. Equal addresses take the second branch and fail for any capacity above 0.
  if (address(_buffer) < address(bufferToCopy)) {
    BUFFER_VERIFY_SHOWN(apart(address(_buffer), address(bufferToCopy), _capacity),
                        "unsigned(bufferToCopy - _buffer) >= _capacity");
  } else {
    BUFFER_VERIFY_SHOWN(apart(address(bufferToCopy), address(_buffer), capacityToAllocate),
                        "unsigned(_buffer - bufferToCopy) >= capacityToAllocate");
  }
}

Buffer& Buffer::operator=(const Buffer& other) {
  if (*this == other) return *this;  // same object, same storage or equal bytes
  checkNoOverlap(other._buffer, other._capacity);
  letGoBorrowed();
  // copyIn returns early for a capacity of 0, so without this the old size would survive.
  _size = 0;
  setFromInt(other._buffer, other._size, other._capacity);
  return *this;
}

void Buffer::setFromInt(const unsigned char* bufferToCopy, int32_t size, int32_t capacityToAllocate) {
  // Old storage is dropped without keeping its bytes, and copyIn allocates the new block through
  // c_buf.
  if (capacityToAllocate > _capacity) {
    _capacity = capacityToAllocate;
    release();
    _buffer = nullptr;
    _ownsMemory = true;
  }
  copyIn(bufferToCopy, size, capacityToAllocate);
}

void Buffer::copyIn(const unsigned char* bufferToCopy, int32_t size, int32_t capacityToAllocate) {
  if (capacityToAllocate == 0) return;
  QUOR3JNI_VERIFY( size >= 0 );
  QUOR3JNI_VERIFY( size <= capacityToAllocate );
  _size = size;
  // Returns before the source is checked, so a null source is accepted with size 0.
  if (size == 0) return;
  QUOR3JNI_VERIFY( bufferToCopy );
  c_buf();
  QUOR3JNI_VERIFY( _buffer );
  memcpy(_buffer, bufferToCopy, static_cast<size_t>(size));
}

void Buffer::setFrom(const unsigned char* bufferToCopy, int32_t size, int32_t capacityToAllocate) {
  checkNoOverlap(bufferToCopy, capacityToAllocate);
  letGoBorrowed();
  _size = 0;
  // Letting go of borrowed memory set the capacity to 0, so this raises it again and the copy
  // lands in owned storage.
  resize(capacityToAllocate, false);
  copyIn(bufferToCopy, size, capacityToAllocate);
}

void Buffer::setFrom(unsigned char* memToUseForStorage, int32_t size, int32_t capacity, bool ownsMemory) {
  // The check runs before the release, because freeing first could destroy the very memory being
  // adopted.
  if (_buffer != nullptr) {
    if (address(_buffer) <= address(memToUseForStorage)) {
      BUFFER_VERIFY_SHOWN(apart(address(_buffer), address(memToUseForStorage), _capacity),
                          "memToUseForStorage - _buffer >= _capacity");
    } else {
      BUFFER_VERIFY_SHOWN(apart(address(memToUseForStorage), address(_buffer), capacity),
                          "_buffer - memToUseForStorage >= capacity");
    }
    release();
  }
  _buffer = memToUseForStorage;
  _size = size;
  _capacity = capacity;
  _ownsMemory = ownsMemory;
}

void Buffer::clear() {
  _size = 0;
  letGoBorrowed();
}

void Buffer::set(unsigned char fill, int32_t bytesToSet) {
  c_buf();
  QUOR3JNI_VERIFY( bytesToSet <= _capacity );
  if (_capacity == 0) return;
  QUOR3JNI_VERIFY( _buffer );
  // With a capacity of 32, a count of 8 fills the first 8 bytes and a count of 0 fills all 32. The
  // size does not change.
  memset(_buffer, fill, static_cast<size_t>(bytesToSet > 0 ? bytesToSet : _capacity));
}

void Buffer::resize(int32_t newCapacity, bool keepContent) {
  if (newCapacity <= _capacity) return;
  _capacity = newCapacity;
  if (_size != 0 && keepContent) {
    unsigned char* newBuffer = bufferAllocator(static_cast<size_t>(newCapacity));
    QUOR3JNI_VERIFY( newBuffer );
    QUOR3JNI_VERIFY( _buffer );
    // Copies only the valid bytes: growing from 8 to 20 with size 3 moves 3. The old block is
    // released afterwards, as it is the source.
    memcpy(newBuffer, _buffer, static_cast<size_t>(_size));
    release();
    _buffer = newBuffer;
    _ownsMemory = true;
  } else if (_buffer != nullptr) {
    // The bytes are dropped; new storage is allocated on first use.
    release();
    _buffer = nullptr;
    _ownsMemory = true;
  }
}

void Buffer::setSize(int32_t sizeToSet) {
  QUOR3JNI_VERIFY( sizeToSet >= 0 && sizeToSet <= _capacity );
  _size = sizeToSet;
}

}  // namespace common
}  // namespace ulv
