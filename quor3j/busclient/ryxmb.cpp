// Reference-counted message buffers, with records recycled per session.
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

}  // namespace

extern "C" {

ryxmb* _ryxmb_Alloc(ryx_Session session, uint32_t size) {
  ryxmb* rec = takeRecord(session);
  if (rec == nullptr) return nullptr;
  rec->data = static_cast<unsigned char*>(malloc(size != 0 ? size : 1));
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
    unsigned char* own = static_cast<unsigned char*>(malloc(size));
    if (own == nullptr) return 0;
    memcpy(own, buffer->data, buffer->length);
    ryxmb* parent = buffer->parent;
    buffer->parent = nullptr;
    buffer->data = own;
    buffer->length = size;
    _ryxmb_Release(parent);
    return 1;
  }
  void* grown = realloc(buffer->data, size);
  if (grown == nullptr) return 0;
  buffer->data = static_cast<unsigned char*>(grown);
  buffer->length = size;
  return 1;
}

void _ryxmb_Release(ryxmb* buffer) {
  if (buffer == nullptr || --buffer->references > 0) return;
  if (buffer->parent != nullptr)
    _ryxmb_Release(buffer->parent);
  else
    free(buffer->data);
  buffer->data = nullptr;
  buffer->parent = nullptr;
  giveRecord(buffer);
}

void _ryxmb_FreeIdle(ryx_Session session) {
  if (session == nullptr) return;
  for (int i = 0; i < session->idleBuffers.count; ++i) free(session->idleBuffers.items[i]);
  session->idleBuffers.count = 0;
  _ryx_DSDestroy(&session->idleBuffers);
}

}  // extern "C"
