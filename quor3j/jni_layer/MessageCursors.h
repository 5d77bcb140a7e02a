// Reader and writer cursors of the byte format spoken with Java: big-endian
// 4-byte ints, 1-byte booleans, and texts and byte blocks as a 4-byte length
// followed by that many bytes.
//
// The reader refuses what its bytes cannot hold (a field running past the
// end, a negative length) instead of ending the process: the first refusal
// is kept with its reason, and every later read gives 0, false or nothing.
#ifndef QUOR3J_JNI_LAYER_MESSAGECURSORS_H
#define QUOR3J_JNI_LAYER_MESSAGECURSORS_H

#include <cstdint>
#include <string>

#include "support/Buffer.h"

namespace quor3jni {

class BufferDeserializer {
 public:
  // Reads the buffer's size bytes from offset 0; does not own the buffer.
  explicit BufferDeserializer(const ulv::common::Buffer& buffer);

  int32_t readInt();
  // 0 is false, any other byte true.
  bool readBoolean();
  // All n bytes, zero bytes included.
  std::string readString();
  void readString(std::string& text);
  // The target owns a copy of the block afterwards.
  void readBuffer(ulv::common::Buffer& target);

  // Bytes read so far and left.
  int32_t offset() const { return _offset; }
  int64_t remaining() const { return static_cast<int64_t>(_buffer.size()) - _offset; }

  // Whether a read was refused, and why (empty while none was).
  bool failed() const { return !_failure.empty(); }
  const std::string& failure() const { return _failure; }
  // Refuses the rest of the bytes for a reason found by the caller.
  void refuse(const std::string& reason);

 private:
  // Whether `bytes` unread bytes remain for a field; refuses otherwise.
  bool take(int64_t bytes, const char* field);
  // Reads a text or block length; -1 after a refusal.
  int32_t readLength(const char* field);

  const ulv::common::Buffer& _buffer;
  const unsigned char* _bytes;
  int32_t _offset = 0;
  std::string _failure;
};

class BufferSerializer {
 public:
  // Appends at the buffer's size; does not own the buffer.
  explicit BufferSerializer(ulv::common::Buffer& buffer) : _buffer(buffer) {}

  void writeInt(int32_t value) {
    unsigned char* at = room(4, 2 * static_cast<int64_t>(_buffer.capacity()) + 4);
    const uint32_t v = static_cast<uint32_t>(value);
    at[0] = static_cast<unsigned char>(v >> 24);
    at[1] = static_cast<unsigned char>(v >> 16);
    at[2] = static_cast<unsigned char>(v >> 8);
    at[3] = static_cast<unsigned char>(v);
    _buffer.setSize(_buffer.size() + 4);
  }
  void writeString(const std::string& text);
  void writeBuffer(const ulv::common::Buffer& block);

  // The capacity to grow to when `needed` bytes must fit and the growth rule
  // proposes `proposed`: the proposal, at most 2^31 - 1. Needing more than
  // 2^31 - 1 bytes is a fatal internal failure.
  static int32_t grownCapacity(int64_t needed, int64_t proposed);

 private:
  // Where `bytes` more bytes go; grows the storage to the proposal first
  // when fewer are free.
  unsigned char* room(int64_t bytes, int64_t proposed) {
    const int64_t needed = static_cast<int64_t>(_buffer.size()) + bytes;
    if (_buffer.capacity() < needed) grow(needed, proposed);
    unsigned char* storage = _buffer.c_buf();
    if (storage == nullptr) noStorage();
    return storage + _buffer.size();
  }
  void grow(int64_t needed, int64_t proposed);
  [[noreturn]] static void noStorage();

  ulv::common::Buffer& _buffer;
};

}  // namespace quor3jni

#endif
