// Reference-counted message buffers; a session recycles their records and
// keeps the memory of released ones for its next buffers.
#include <stdlib.h>
#include <string.h>

#include "busclient/ryx_link_int.h"

namespace {

ryxmb* takeRecord(ryx_Session session) {
  if (session != nullptr && session->idleBuffers.count > 0) {
    _ryx_DS* idle = &session->idleBuffers;
    ryxmb* rec = static_cast<ryxmb*>(idle->items[idle->count - 1]);
    --idle->count;
    memset(rec, 0, sizeof *rec);
    return rec;
  }
  return static_cast<ryxmb*>(calloc(1, sizeof(ryxmb)));
}

void giveRecord(ryxmb* rec) {
  ryx_Session session = rec->session;
  if (session != nullptr && session->idleBuffers.count < RYXMB_MAX_IDLE &&
      _ryx_DSAdd(&session->idleBuffers, rec))
    return;
  free(rec);
}

// The size of block that holds size bytes: a power of two from
// RYXMB_MIN_BLOCK up to RYXMB_MAX_KEPT_BLOCK, the size itself beyond.
uint32_t blockSize(uint32_t size) {
  if (size > RYXMB_MAX_KEPT_BLOCK) return size;
  uint32_t block = RYXMB_MIN_BLOCK;
  while (block < size) block *= 2;
  return block;
}

// An idle block keeps its size in its first bytes.
uint32_t idleBlockSize(const void* block) {
  uint32_t size;
  memcpy(&size, block, sizeof size);
  return size;
}

// Memory for a root buffer of size bytes: the session's last idle block
// when it is large enough (a smaller one is freed), otherwise a new block.
unsigned char* takeBlock(ryx_Session session, uint32_t size, uint32_t* capacity) {
  if (session != nullptr && session->idleBlocks.count > 0) {
    _ryx_DS* idle = &session->idleBlocks;
    void* block = idle->items[--idle->count];
    const uint32_t have = idleBlockSize(block);
    if (have >= size) {
      *capacity = have;
      return static_cast<unsigned char*>(block);
    }
    free(block);
  }
  const uint32_t want = blockSize(size != 0 ? size : 1);
  auto* block = static_cast<unsigned char*>(malloc(want));
  *capacity = block != nullptr ? want : 0;
  return block;
}

// Keeps a released root's memory for the session's next buffer, or frees it.
void giveBlock(ryx_Session session, unsigned char* block, uint32_t capacity) {
  if (block == nullptr) return;
  if (session != nullptr && capacity >= RYXMB_MIN_BLOCK && capacity <= RYXMB_MAX_KEPT_BLOCK &&
      session->idleBlocks.count < RYXMB_MAX_IDLE_BLOCKS && _ryx_DSAdd(&session->idleBlocks, block)) {
    memcpy(block, &capacity, sizeof capacity);
    return;
  }
  free(block);
}

}  // namespace

extern "C" {

ryxmb* _ryxmb_Alloc(ryx_Session session, uint32_t size) {
  ryxmb* rec = takeRecord(session);
  if (rec == nullptr) return nullptr;
  rec->data = takeBlock(session, size, &rec->capacity);
  if (rec->data == nullptr) {
    rec->session = session;
    giveRecord(rec);
    return nullptr;
  }
  rec->length = size;
  rec->references = 1;
  rec->session = session;
  return rec;
}

ryxmb* _ryxmb_CreateChild(ryxmb* buffer, uint32_t offset, uint32_t length) {
  if (buffer == nullptr || offset > buffer->length || length > buffer->length - offset)
    return nullptr;
  ryxmb* root = buffer->parent != nullptr ? buffer->parent : buffer;
  ryxmb* rec = takeRecord(root->session);
  if (rec == nullptr) return nullptr;
  rec->parent = root;
  rec->data = buffer->data + offset;
  rec->length = length;
  rec->references = 1;
  rec->session = root->session;
  ++root->references;
  return rec;
}

int _ryxmb_Expand(ryxmb* buffer, uint32_t size) {
  if (buffer == nullptr) return 0;
  if (size <= buffer->length) return 1;
  if (buffer->parent != nullptr) {
    const uint32_t want = blockSize(size);
    unsigned char* own = static_cast<unsigned char*>(malloc(want));
    if (own == nullptr) return 0;
    memcpy(own, buffer->data, buffer->length);
    ryxmb* parent = buffer->parent;
    buffer->parent = nullptr;
    buffer->data = own;
    buffer->length = size;
    buffer->capacity = want;
    _ryxmb_Release(parent);
    return 1;
  }
  if (size <= buffer->capacity) {
    buffer->length = size;
    return 1;
  }
  const uint32_t want = blockSize(size);
  void* grown = realloc(buffer->data, want);
  if (grown == nullptr) return 0;
  buffer->data = static_cast<unsigned char*>(grown);
  buffer->length = size;
  buffer->capacity = want;
  return 1;
}

void _ryxmb_Release(ryxmb* buffer) {
  if (buffer == nullptr || --buffer->references > 0) return;
  if (buffer->parent != nullptr)
    _ryxmb_Release(buffer->parent);
  else
    giveBlock(buffer->session, buffer->data, buffer->capacity);
  buffer->data = nullptr;
  buffer->parent = nullptr;
  buffer->capacity = 0;
  giveRecord(buffer);
}

void _ryxmb_FreeIdle(ryx_Session session) {
  if (session == nullptr) return;
  for (int i = 0; i < session->idleBuffers.count; ++i) free(session->idleBuffers.items[i]);
  session->idleBuffers.count = 0;
  _ryx_DSDestroy(&session->idleBuffers);
  for (int i = 0; i < session->idleBlocks.count; ++i) free(session->idleBlocks.items[i]);
  session->idleBlocks.count = 0;
  _ryx_DSDestroy(&session->idleBlocks);
}

}  // extern "C"
