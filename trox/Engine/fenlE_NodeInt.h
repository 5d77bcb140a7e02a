// Helpers shared by the node layer's sources (receive path and sending).
#ifndef TROX_ENGINE_FENLE_NODEINT_H
#define TROX_ENGINE_FENLE_NODEINT_H

#include <stddef.h>

#include "Common/Log/fenl_Log.h"
#include "Common/Log/fenl_Status.h"
#include "Engine/fenlE_Net.h"
#include "Engine/fenlE_Node.h"

namespace fenlE_node {

inline fenlE_NodeModule *mod(fenlE_Node *node) { return node->engine->node; }
inline const FenlConfig &cfg(fenlE_Node *node) { return node->engine->cfg; }
inline const FenlConfig2 &cfg2(fenlE_Node *node) { return node->engine->cfg2; }
inline void count(fenlE_Node *node, int index) { mod(node)->stats[index]++; }
inline void count(fenlE_Node *node, int index, int nodeIndex) {
  mod(node)->stats[index]++;
  node->stats[nodeIndex]++;
}
inline bool fastClock(fenlE_Node *node) { return cfg2(node).useClockPeriod != 0; }
inline bool isBcNode(fenlE_Node *node) { return mod(node)->bcNode == node; }
// Congestion counts only the events of nodes that sent DATA (every channel
// peer does, with its join): a stranger's requests, or the gaps and the
// unanswered packets of a node that only its NULL made, are no sign of it.
inline bool congestionCounts(fenlE_Node *node) {
  return cfg2(node).congestionDetect && node->dataSeen;
}

template <typename T>
T *first(const fenlCW_List *list) {
  return static_cast<T *>(fenlCW_List_first(list));
}
template <typename T>
T *next(const fenlCW_List *list, const T *e) {
  return static_cast<T *>(fenlCW_List_next(list, e));
}

// Where a point-to-point stream that starts again at number n begins, on
// both sides: a number less than 2^24 before the wrap is taken as 0. A
// receiver that has not learnt a stream's start (the NULL that named it
// was lost) takes 0 for it, as a peer that names no start begins there; a
// stream begun just before the wrap would reach 0 while such a receiver
// still waits for its start, and its message at 0 would be taken for that
// start, the ones before it passed over and acknowledged by the receiver's
// last delivered 0. Begun anywhere else, a stream reaches 0 only after
// 2^24 numbers.
constexpr uint32_t kPPWrapWindow = 1u << 24;
inline uint32_t ppStreamStart(uint32_t n) {
  return n != 0 && uint32_t(0u - n) <= kPPWrapWindow ? 0 : n;
}

inline int32_t resyncTicks(fenlE_Node *node) {
  const uint32_t t = mod(node)->tbchold;
  return t <= 8 ? 38 : int32_t(t + 30);
}

// A control packet addressed to the node's address record: version 83, the
// type, numbers and flags, body room bytes behind the 24-byte header.
fenlE_Pkt *makeControl(fenlE_Node *node, const fenlE_Addr *addr, uint8_t type, uint32_t seq,
                       uint32_t msgNum, uint8_t flags, uint32_t bodyRoom);

}  // namespace fenlE_node

// Whether a record of this level would be written: descriptions in the
// arguments of a record are made only then (they take memory).
inline bool logOn(int32_t level) {
  fenl_Log *log = fenl_Log_global();
  return log ? fenl_Log_getLevel(log) >= level : level <= FENL_LOG_DEBUG;
}

#define NODE_LOG(level, text, fn, ...)                                                   \
  do {                                                                                  \
    if (logOn(level))                                                                   \
      fenl_Log_printErr(nullptr, (level), (text), __FILE__, (fn), __LINE__, __VA_ARGS__); \
  } while (0)

#endif
