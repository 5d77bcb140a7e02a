// Helpers of the shared-memory transport tests and their reader program: a
// host's use of registry entry 1 (no API call selects it), publishing plain
// and packed messages through the accepted channel, and slot fields.
#ifndef TROX_TROX_IMPL_TESTS_SHM_TROX_UTIL_H
#define TROX_TROX_IMPL_TESTS_SHM_TROX_UTIL_H

#include <cstring>
#include <string>
#include <vector>

#include "Trox/Impl/kytShmTrans.h"
#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxImpl_int.h"

namespace shm_trox {

using Bytes = std::vector<uint8_t>;

// The text behind the "<file:line> " prefix.
inline std::string textOf(const TroxError &e) {
  const char *close = std::strstr(e.text, "> ");
  return close && e.text[0] == '<' ? std::string(close + 2) : std::string(e.text);
}

// A ring writer bound through entry 1's server table: none on failure.
inline TroxServer *bindShm(const char *key, uint32_t slots, uint32_t maxMessage, TroxError *err,
                           uint32_t maxOutputBuffers = 0, void *user = nullptr) {
  TroxServer *s = troxTakeServer();
  if (!s) return nullptr;
  s->serverFuncs = troxServerFuncsAt(1);
  s->acceptedChannelFuncs = troxChannelFuncsAt(1);
  TroxBindOptions o{};
  o.serviceName = const_cast<char *>(key);
  o.guaranteedOutputBuffers = slots;
  o.maxOutputBuffers = maxOutputBuffers;
  o.maxFragmentSize = maxMessage;
  o.userSpecObject = user;
  if (s->serverFuncs->bind(s, &o, err) < 0) {
    troxReleaseServer(s);
    return nullptr;
  }
  return s;
}

// A ring reader connected through entry 1's channel table: none on failure.
inline TroxChannel *connectShm(const char *key, uint8_t blocking, TroxError *err, void *user = nullptr) {
  TroxChannel *c = troxNewChannel();
  if (!c) return nullptr;
  c->channelFuncs = troxChannelFuncsAt(1);
  TroxConnectOptions o{};
  o.connectionInfo.unified.serviceName = const_cast<char *>(key);
  o.blocking = blocking;
  o.userSpecObject = user;
  if (c->channelFuncs->connect(c, &o, err) < 0) {
    troxReleaseChannel(c);
    return nullptr;
  }
  return c;
}

inline TroxChannel *acceptShm(TroxServer *s, TroxError *err, void *user = nullptr) {
  TroxAcceptOptions a{};
  a.userSpecObject = user;
  return troxAccept(s, &a, err);
}

// One plain message through the accepted channel: troxWrite's result, or
// -100 when no buffer came.
inline int32_t publish(TroxChannel *w, const Bytes &m, TroxError *err) {
  TroxBuffer *b = troxGetBuffer(w, static_cast<uint32_t>(m.empty() ? 1 : m.size()), 0, err);
  if (!b) return -100;
  if (!m.empty()) std::memcpy(b->data, m.data(), m.size());
  b->length = static_cast<uint32_t>(m.size());
  int32_t n = 0, u = 0;
  return troxWrite(w, b, 0, 0, &n, &u, err);
}

// The parts packed one after another, then written with length 0.
inline int32_t publishPacked(TroxChannel *w, const std::vector<Bytes> &parts, uint32_t size, TroxError *err) {
  TroxBuffer *b = troxGetBuffer(w, size, 1, err);
  if (!b) return -100;
  for (const Bytes &p : parts) {
    std::memcpy(b->data, p.data(), p.size());
    b->length = static_cast<uint32_t>(p.size());
    if (!troxPackBuffer(w, b, err)) return -101;
  }
  b->length = 0;
  int32_t n = 0, u = 0;
  return troxWrite(w, b, 0, 0, &n, &u, err);
}

inline Bytes message(int i, size_t size = 16) {
  Bytes m(size);
  for (size_t k = 0; k < size; ++k) m[k] = static_cast<uint8_t>(i * 31 + k);
  if (size >= 4) std::memcpy(m.data(), &i, 4);
  return m;
}

inline int numberOf(const TroxBuffer *b) {
  int i = -1;
  if (b && b->length >= 4) std::memcpy(&i, b->data, 4);
  return i;
}

}  // namespace shm_trox

#endif
