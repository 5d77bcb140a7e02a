/*
 * Stands between the node layer and whoever moves the datagrams. Inbound buffers are checked for
 * source and version and become packet objects; outbound lists are drained into the registered
 * send callback, which gets the bare buffer and its destination. The module lock guards the
 * callback pair and the filter check, while the counters are atomic and need no lock. The network
 * number parser and the networks file lookup at the end use no module state; the lookup relies on
 * the parser.
 */
#include "Engine/fenlE_Net.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "Engine/fenlE_Node.h"
#include "transport_utils/kytAlloc.h"

namespace {

// Holds the lock for a scope, so every way out leaves it. Copying is deleted because a copy would
// leave the same lock a second time.
struct Held {
  explicit Held(kyt_lock *l) : lock(l) { kyt_lock_enter(lock); }
  ~Held() { kyt_lock_leave(lock); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  kyt_lock *lock;
};

void count(fenlE_NetModule *m, int index) {
  // Relaxed order is enough: the counters are bare tallies and order no other data.
  __atomic_fetch_add(&m->stats[index], 1u, __ATOMIC_RELAXED);
}

}  // namespace

extern "C" {

fenlE_NetModule *fenlE_Net_init(fenlE_Engine *engine) {
  auto *m = static_cast<fenlE_NetModule *>(kytMalloc(sizeof(fenlE_NetModule)));
  if (!m) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_Net_init()", "No memory!\n");
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_Net_init()",
                 "Net module: initialization failed\n");
    return nullptr;
  }
  memset(m, 0, sizeof *m);
  m->engine = engine;
  fenlCW_List_init(&m->outbound, int32_t(offsetof(fenlE_Pkt, queueLink)));
  if (kyt_lock_init(&m->lock) != 0) {
    kytFree(m);
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_Net_init()",
                 "Net module: initialization failed\n");
    return nullptr;
  }
  const uint32_t net = ntohl(engine->cfg.netAddress);
  const uint32_t mask = ntohl(engine->cfg.netMask);
  m->lowest = net + 1;
  m->highest = ~mask + net - 1;
  return m;
}

void fenlE_Net_cleanup(fenlE_NetModule *m) {
  if (!m) return;
  kyt_lock_destroy(&m->lock);
  kytFree(m);
}

fenlE_Pkt *fenlE_Net_doInbound(fenlE_Engine *engine, void *native, const fenlE_Addr *source) {
  fenlE_NetModule *m = engine->net;
  uint8_t *buffer = nullptr;
  uint8_t *body = nullptr;
  uint32_t *length = nullptr;
  engine->ops.viewPacket(native, &buffer, &body, &length);
  const uint32_t src = ntohl(source->address);
  bool pass;
  {
    Held h(&m->lock);
    // The address range matters only when neither setting widens the engine's reach: a multicast
    // TTL above 1 lets in sources from other networks too.
    pass = engine->cfg.acceptAllNetworks || engine->cfg.mcastTtl > 1 ||
           (src >= m->lowest && src <= m->highest);
  }
  if (!pass) {
    fenl_Log_printErr(nullptr, FENL_LOG_NOTE, FENL_LT_NOTE, __FILE__, "fenlE_Net_doInbound()",
                      __LINE__,
                      "Filtering invalid inbound packet based on network, packet has source "
                      "nodeId: %u \n",
                      source->address);
    engine->ops.releasePacket(native);
    count(m, FENLE_ST_IN_FILTERED);
    return nullptr;
  }
  // From here the packet object owns the buffer. Only when construction fails must the buffer be
  // released directly; later exits release the packet instead.
  fenlE_Pkt *pkt = fenlE_Pkt_construct(engine->pkt, native, nullptr, source);
  if (!pkt) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_Net_doInbound()", "No memory!\n");
    engine->ops.releasePacket(native);
    return nullptr;
  }
  if (pkt->hdr->version == FENL_VERSION) {
    count(m, FENLE_ST_NET_IN);
    count(m, (pkt->hdr->flags & FENL_FLAG_BC) ? FENLE_ST_NET_IN_BC : FENLE_ST_NET_IN_PP);
    return pkt;
  }
  fenl_Log_printErr(nullptr, FENL_LOG_WARNING, FENL_LT_WARNING, __FILE__, "fenlE_Net_doInbound()",
                    __LINE__, "Discarding invalid inbound packet:\n  %s\n", fenlE_Pkt_describe(pkt));
  count(m, FENLE_ST_IN_FILTERED);
  fenlE_Pkt_release(pkt);
  return nullptr;
}

void fenlE_Net_setSendCallback(fenlE_Engine *engine, fenlE_SendFunc func, void *arg) {
  // Function and argument change under one lock, so a hand-over never pairs a new function with an
  // old argument.
  Held h(&engine->net->lock);
  engine->net->send = func;
  engine->net->sendArg = arg;
}

void fenlE_Net_handOver(fenlE_Engine *engine, fenlCW_List *pkts) {
  fenlE_NetModule *m = engine->net;
  fenlE_SendFunc send;
  void *arg;
  {
    // The pair is copied so that the callback runs without this lock. A drain already under way
    // goes on with the pair it copied.
    Held h(&m->lock);
    send = m->send;
    arg = m->sendArg;
  }
  if (!send) return;
  while (auto *pkt = static_cast<fenlE_Pkt *>(fenlCW_List_popHead(pkts))) {
    count(m, FENLE_ST_NET_OUT);
    count(m, (pkt->hdr->flags & FENL_FLAG_BC) ? FENLE_ST_NET_OUT_BC : FENLE_ST_NET_OUT_PP);
    // Copied first, as the packet object is given up on the next line and only its buffer lives
    // on, passed to the callback.
    const fenlE_Addr addr = pkt->addr;
    void *native = fenlE_Pkt_releaseKeepBuffer(pkt);
    send(arg, native, &addr);
  }
}

// Adds to the caller's block instead of overwriting it, so counts from several sources can be
// summed there.
void fenlE_Net_addStats(fenlE_NetModule *m, uint32_t *block) {
  for (int i = 0; i < 64; ++i) block[i] += __atomic_load_n(&m->stats[i], __ATOMIC_RELAXED);
}

void fenlE_Net_clearStats(fenlE_NetModule *m) {
  for (int i = 0; i < 64; ++i) __atomic_store_n(&m->stats[i], 0u, __ATOMIC_RELAXED);
}

// Parts are packed from the right, not aligned to the top of the address: "10.1" gives 0x0A01 and
// "012" gives 10. Empty text gives 0.
uint32_t fenlE_Net_network(const char *text) {
  uint32_t parts[4];
  int n = 0;
  const char *p = text;
  if (!p) return 0xFFFFFFFFu;
  if (*p == '\0') return 0;
  for (;;) {
    uint32_t value = 0;
    uint32_t base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
    } else if (p[0] == '0') {
      // The leading zero is not skipped; it is read as a digit worth nothing, so a lone "0" still
      // parses as 0.
      base = 8;
    }
    for (;;) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (isdigit(c)) {
        if (base == 16) value = value * 16 + (c - '0');
        else value = value * base + (c - '0');  // octal digits are not checked
        ++p;
      } else if (base == 16 && isxdigit(c)) {
        value = value * 16 + uint32_t(tolower(c) - 'a' + 10);
        ++p;
      } else {
        break;
      }
    }
    if (n >= 4) return 0xFFFFFFFFu;  // a fifth part
    parts[n++] = value;
    if (*p == '.') {
      ++p;
      continue;
    }
    break;
  }
  // White space ends the number, and whatever follows it is ignored.
  if (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) return 0xFFFFFFFFu;
  uint32_t result = 0;
  for (int i = 0; i < n; ++i) result = result << 8 | (parts[i] & 0xFFu);
  return result;
}

int fenlE_Net_getNetByName(const char *path, const char *name, fenlE_NetEntry *out) {
  if (!name || !out) return 0;
  // The "e" mode closes the descriptor on exec, so child programs do not inherit it.
  FILE *f = fopen(path ? path : "/etc/networks", "re");
  if (!f) return 0;
  char line[1024];
  int found = 0;
  while (!found && fgets(line, sizeof line, f)) {
    // A line longer than the buffer: the rest of it is skipped.
    if (!strchr(line, '\n') && !feof(f)) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
    char *hash = strchr(line, '#');
    // A blank or comment-only line is left with fewer than two fields and is skipped below.
    if (hash) *hash = '\0';
    char *save = nullptr;
    // Name, number, then aliases, all pointing into line and valid only until the next read.
    // Aliases past the sixteenth are ignored, which keeps aliasCount within its array.
    const char *fields[2 + FENLE_NET_MAX_ALIASES];
    int count = 0;
    for (char *tok = strtok_r(line, " \t\r\n", &save); tok && count < 2 + FENLE_NET_MAX_ALIASES;
         tok = strtok_r(nullptr, " \t\r\n", &save))
      fields[count++] = tok;
    if (count < 2) continue;
    bool match = strcmp(fields[0], name) == 0;
    for (int i = 2; i < count && !match; ++i) match = strcmp(fields[i], name) == 0;
    if (!match) continue;
    // The caller's entry is touched only on a match. Clearing it also starts aliasCount at 0 for
    // the loop below.
    memset(out, 0, sizeof *out);
    snprintf(out->name, sizeof out->name, "%s", fields[0]);
    for (int i = 2; i < count; ++i)
      snprintf(out->aliases[out->aliasCount++], sizeof out->aliases[0], "%s", fields[i]);
    out->addrType = 2;
    // A number that does not parse leaves 0xFFFFFFFF here, and the entry still counts as found.
    out->net = fenlE_Net_network(fields[1]);
    found = 1;
  }
  fclose(f);
  return found;
}

}  // extern "C"
