/*
 * Moves big-endian fields between a Buffer and plain values. On the reading side, a read asks take
 * whether its bytes are there and moves the offset only if they are; the first refusal sets the
 * failure text, and from then on take turns down further reads. On the writing side, bytes go in
 * at the buffer's current size, after the storage has grown if it had to, and the size is moved on
 * last.
 */
#include "jni_layer/MessageCursors.h"

#include <cstdlib>
#include <cstring>

#include "support/ProblemReport.h"

namespace quor3jni {

BufferDeserializer::BufferDeserializer(const ulv::common::Buffer& buffer)
    : _buffer(buffer), _bytes(buffer.c_buf()) {}

void BufferDeserializer::refuse(const std::string& reason) {
  if (_failure.empty()) _failure = reason.empty() ? "refused" : reason;
}

bool BufferDeserializer::take(int64_t bytes, const char* field) {
  if (failed()) return false;
  if (remaining() >= bytes) return true;
  refuse(std::string(field) + " needs " + std::to_string(bytes) + " bytes at offset " + std::to_string(_offset) +
         ", " + std::to_string(remaining()) + " left");
  return false;
}

int32_t BufferDeserializer::readInt() {
  if (!take(4, "an int")) return 0;
  const unsigned char* b = _bytes + _offset;
  _offset += 4;
  return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) |
                              uint32_t{b[3]});
}

bool BufferDeserializer::readBoolean() {
  if (!take(1, "a boolean")) return false;
  return _bytes[_offset++] != 0;
}

int32_t BufferDeserializer::readLength(const char* field) {
  // Checked here under the caller's field name, so that a cut-off length is reported as "a text"
  // or "a block"; readInt below then cannot be refused.
  if (!take(4, field)) return -1;
  int32_t at = _offset;
  int32_t n = readInt();
  if (n < 0) {
    refuse(std::string(field) + " at offset " + std::to_string(at) + " has the negative length " +
           std::to_string(n));
    return -1;
  }
  // The offset is already past the length: a text of 6 whose length sits at offset 16 is refused
  // as needing 6 bytes at offset 20.
  if (!take(n, field)) return -1;
  return n;
}

std::string BufferDeserializer::readString() {
  std::string text;
  readString(text);
  return text;
}

void BufferDeserializer::readString(std::string& text) {
  text.clear();
  int32_t n = readLength("a text");
  if (n <= 0) return;
  text.assign(reinterpret_cast<const char*>(_bytes + _offset), static_cast<size_t>(n));
  _offset += n;
}

void BufferDeserializer::readBuffer(ulv::common::Buffer& target) {
  target.clear();
  int32_t n = readLength("a block");
  if (n <= 0) return;
  target.setFrom(_bytes + _offset, n, n);
  _offset += n;
}

int32_t BufferSerializer::grownCapacity(int64_t needed, int64_t proposed) {
  QUOR3JNI_VERIFY( needed <= INT32_MAX );
  return static_cast<int32_t>(proposed > INT32_MAX ? INT32_MAX : (proposed < needed ? needed : proposed));
}

void BufferSerializer::grow(int64_t needed, int64_t proposed) {
  _buffer.resize(grownCapacity(needed, proposed), true);
}

void BufferSerializer::noStorage() {
  QUOR3JNI_CHECK_FAILED(nullptr, "QUOR3JNI_VERIFY( _buffer ) failed");
#ifdef _WIN32
  std::abort();  // a debugger that went on from the break
#endif
}

void BufferSerializer::writeString(const std::string& text) {
  // A text longer than an int can count cannot be written.
  QUOR3JNI_VERIFY( text.size() <= INT32_MAX );
  int32_t n = static_cast<int32_t>(text.size());
  writeInt(n);
  if (n == 0) return;
  // The capacity is read after writeInt, which may itself have grown the storage. With capacity
  // 100 and 200 bytes to add, the proposal is 200 + 2 x 100 = 400.
  unsigned char* at = room(n, n + 2 * static_cast<int64_t>(_buffer.capacity()));
  memcpy(at, text.data(), static_cast<size_t>(n));
  _buffer.setSize(_buffer.size() + n);
}

void BufferSerializer::writeBuffer(const ulv::common::Buffer& block) {
  int32_t n = block.size();
  writeInt(n);
  const unsigned char* bytes = block.c_buf();
  if (n <= 0) return;
  unsigned char* at = room(n, n + 2 * static_cast<int64_t>(_buffer.capacity()));
  memcpy(at, bytes, static_cast<size_t>(n));
  _buffer.setSize(_buffer.size() + n);
}

}  // namespace quor3jni
