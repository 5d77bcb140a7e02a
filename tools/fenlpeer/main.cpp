// fenlpeer: one node of a Fenl multicast exchange for tests. It sends
// numbered messages with a CRC, to the group or point-to-point to one peer,
// or receives and prints one line per message and status. See README.md
// beside this file.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Engine/fenlE_User.h"
#include "Wrapper/Userlevel/C/fenlCW_Context.h"
#include "peer_message.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

int g_wake[2] = {-1, -1};  // the new-message callback writes here

struct Options {
  std::string role;
  std::string group = "239.78.0.1";
  unsigned port = 32768;
  unsigned pp = 32769;
  std::string iface;
  unsigned node = 1;
  unsigned count = 1000;
  unsigned minSize = 10;
  unsigned maxSize = 2985;
  unsigned rate = 0;
  unsigned lingerMs = 30000;
  unsigned idleMs = 10000;
  unsigned rcvbufKB = 4096;
  unsigned holdoff = 0;
  unsigned repair = 10;
  unsigned inbound = 4096;
  unsigned waitMs = 0;
  bool loop = false;
  // Arbitration mode: the second network's group and interface.
  std::string second;
  std::string iface2;
  // Point-to-point sends: the peer's address (network order) and
  // point-to-point port; 0 sends to the group.
  uint32_t toAddress = 0;
  unsigned toPort = 0;
  // With -to: each message also goes to the group, ahead of the peer's
  // copy, numbered kGroupCopy + its number.
  bool both = false;
};

// The number a group copy of message n carries (-both).
constexpr uint32_t kGroupCopy = 0x80000000u;

void usage() {
  fputs(
      "usage: fenlpeer send|recv [-group A.B.C.D] [-port N] [-pp N] [-if TEXT] [-node N]\n"
      "                [-count N] [-min N] [-max N] [-rate N] [-linger MS] [-idle MS]\n"
      "                [-rcvbuf KB] [-holdoff N] [-repair N] [-inbound N] [-wait MS]\n"
      "                [-loop] [-second A.B.C.D [-if2 TEXT]] [-to A.B.C.D:PORT [-both]]\n",
      stderr);
}

bool number(const char *s, unsigned max, unsigned *out) {
  if (!s || !*s) return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(s, &end, 10);
  if (errno || *end || v > max || s[0] == '-') return false;
  *out = unsigned(v);
  return true;
}

// A.B.C.D:PORT, the port 1 to 65535.
bool peerAddress(const char *s, uint32_t *address, unsigned *port) {
  const char *colon = strrchr(s, ':');
  if (!colon) return false;
  struct in_addr a;
  if (inet_pton(AF_INET, std::string(s, colon).c_str(), &a) != 1 ||
      IN_MULTICAST(ntohl(a.s_addr)) || a.s_addr == 0)
    return false;
  if (!number(colon + 1, 65535, port) || *port == 0) return false;
  *address = a.s_addr;
  return true;
}

bool parse(int argc, char **argv, Options &o) {
  if (argc < 2) return false;
  o.role = argv[1];
  if (o.role != "send" && o.role != "recv") return false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "-loop") {
      o.loop = true;
      continue;
    }
    if (a == "-both") {
      o.both = true;
      continue;
    }
    if (!v) return false;
    if (a == "-group")
      o.group = v;
    else if (a == "-if")
      o.iface = v;
    else if (a == "-second")
      o.second = v;
    else if (a == "-if2")
      o.iface2 = v;
    else if (a == "-port")
      ok = number(v, 65535, &o.port);
    else if (a == "-pp")
      ok = number(v, 65535, &o.pp);
    else if (a == "-node")
      ok = number(v, 0xFFFFFFFFu, &o.node);
    else if (a == "-count")
      ok = number(v, 0xFFFFFFFEu, &o.count);
    else if (a == "-min")
      ok = number(v, 3000, &o.minSize);
    else if (a == "-max")
      ok = number(v, 3000, &o.maxSize);
    else if (a == "-rate")
      ok = number(v, 10000000, &o.rate);
    else if (a == "-linger")
      ok = number(v, 3600000, &o.lingerMs);
    else if (a == "-idle")
      ok = number(v, 3600000, &o.idleMs);
    else if (a == "-rcvbuf")
      ok = number(v, 2147482, &o.rcvbufKB);
    else if (a == "-holdoff")
      ok = number(v, 65535, &o.holdoff);
    else if (a == "-inbound")
      ok = number(v, 65535, &o.inbound) && o.inbound > 0;
    else if (a == "-repair")
      ok = number(v, 1000000, &o.repair) && o.repair > 0;
    else if (a == "-wait")
      ok = number(v, 3600000, &o.waitMs);
    else if (a == "-to")
      ok = peerAddress(v, &o.toAddress, &o.toPort);
    else
      return false;
    if (!ok) return false;
    ++i;
  }
  struct in_addr g;
  if (!o.second.empty() &&
      (inet_pton(AF_INET, o.second.c_str(), &g) != 1 || !IN_MULTICAST(ntohl(g.s_addr))))
    return false;
  if (!o.iface2.empty() && o.second.empty()) return false;
  if (o.toAddress && (o.role != "send" || !o.second.empty())) return false;
  if (o.both && (!o.toAddress || o.count >= kGroupCopy)) return false;
  return o.minSize >= fenlpeer::kHeader && o.minSize <= o.maxSize &&
         inet_pton(AF_INET, o.group.c_str(), &g) == 1 && IN_MULTICAST(ntohl(g.s_addr));
}

// A port free for UDP at the time of the call (0 when none was found).
uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  uint16_t p = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    p = ntohs(a.sin_port);
  close(fd);
  return p;
}

uint64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

int wakeUp(void *) {
  const char b = 1;
  ssize_t w = write(g_wake[1], &b, 1);  // a full pipe already wakes the reader
  (void)w;
  return 1;
}

FenlContext *openContext(const Options &o, uint16_t port, uint16_t pp) {
  FenlContext *c = fenl_newContext();
  if (!c) return nullptr;
  struct in_addr g;
  inet_pton(AF_INET, o.group.c_str(), &g);
  c->cfg.nodeId = o.node;
  c->cfg.recvPort = c->cfg.sendPort = c->cfg.sendBindPort = port;
  c->cfg.ppPort = pp;
  c->cfg.netFlags = 1 | 4 | (o.loop ? 2 : 0);
  c->cfg.sendAddress = g.s_addr;
  c->cfg.recvAddresses[0] = g.s_addr;
  c->cfg.acceptAllNetworks = 1;
  c->cfg.rcvBufKB = o.rcvbufKB;
  c->cfg.userInboundLimit = uint16_t(o.inbound);
  c->cfg.sndBufKB = o.rcvbufKB;
  c->cfg2.ctlPort = 0;
  c->cfg2.logLevel = -1;
  c->cfg2.statusHoldoff = uint16_t(o.holdoff);
  c->cfg2.reqPerTick = o.repair;
  c->cfg2.resendPerTick = o.repair;
  snprintf(c->cfg2.ipMultInterface, sizeof c->cfg2.ipMultInterface, "%s", o.iface.c_str());
  if (!o.iface.empty()) {
    char *why = nullptr;
    const uint32_t a = fenlGetInterfaces(o.iface.c_str(), &why);
    if (!a) {
      fprintf(stderr, "fenlpeer: interface %s: %s\n", o.iface.c_str(), why ? why : "not found");
      free(why);
      fenl_Error e{};
      fenl_shutdown(c, &e);
      return nullptr;
    }
    free(why);
    // Joins and sends both go through the named interface.
    c->cfg.mcastInterface = a;
    c->cfg2.mcastSendInterface = a;
  }
  if (!o.second.empty()) {
    // Arbitration: every packet on both groups; the second one through the
    // second interface (or the route's when none is named).
    c->mode = 2;
    inet_pton(AF_INET, o.second.c_str(), &g);
    c->cfg2.secondAddress = g.s_addr;
    c->cfg2.mcastSendInterface = 0;
    if (!o.iface2.empty()) {
      char *why = nullptr;
      const uint32_t a = fenlGetInterfaces(o.iface2.c_str(), &why);
      if (!a) {
        fprintf(stderr, "fenlpeer: interface %s: %s\n", o.iface2.c_str(), why ? why : "not found");
        free(why);
        fenl_Error e{};
        fenl_shutdown(c, &e);
        return nullptr;
      }
      free(why);
      c->cfg2.mcastSendInterface = a;
    }
  }
  fenl_Error err{};
  if (fenl_open(c, nullptr, nullptr, nullptr, &err) != 0) {
    fprintf(stderr, "fenlpeer: open failed: %s\n", err.text);
    fenl_Error e{};
    fenl_shutdown(c, &e);
    return nullptr;
  }
  // The system caps the receive buffer the context asks for at its limit;
  // with the right to (root), go past it so that a burst does not overflow
  // the socket (a failure leaves what the context got).
  const int bytes = int(o.rcvbufKB * 1024u);
  for (fenlCW_NetMgr *m : {c->netMgr, c->ppNetMgr, c->secondNetMgr})
    if (m && m->recvFd >= 0)
      setsockopt(m->recvFd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  // Every hash number is delivered.
  fenlCW_CtlMsg m{};
  m.command = 8;
  const uint32_t v[2] = {FENL_FILTER_HASHID, FENL_FILTER_ALLOW_ALL};
  memcpy(m.data, v, sizeof v);
  fenl_control(c, &m);
  return c;
}

// Hands a filled packet to the engine: to the group, or point-to-point to
// the peer -to names.
bool sendPacket(FenlContext *c, const Options &o, bool toGroup, fenlCW_NativePkt *p,
                fenl_Error *err) {
  if (toGroup) return fenl_send(c, 0, p, err) > 0;
  if (fenlCW_NativePkt_closeBody(p, 0, &c->ei) < 0) return false;
  fenlE_Addr dest;
  dest.address = o.toAddress;
  dest.port = uint16_t(o.toPort);
  dest.replyPort = c->cfg.ppPort;
  fenlCW_UserToEngineThr_handOver(c->userToEngine, p, &dest);
  return true;
}

bool sendOne(FenlContext *c, const Options &o, bool toGroup, uint32_t seq, size_t n,
             std::vector<uint8_t> &buf) {
  buf.resize(n);
  fenlpeer::buildMessage(seq, buf.data(), n);
  fenl_Error err{};
  // The pool may be at its limit for a moment: wait for the engine to give
  // packets back (bounded).
  for (int tries = 0; tries < 5000 && !g_stop; ++tries) {
    fenlCW_NativePkt *p = fenl_getPacket(c, uint32_t(n), nullptr, &err);
    if (!p) {
      usleep(1000);
      continue;
    }
    memcpy(p->cursor, buf.data(), n);
    p->length = uint16_t(n);
    return sendPacket(c, o, toGroup, p, &err);
  }
  return false;
}

// A point-to-point sender reads the statuses it is given (the peer
// restarted, a time-out, ...) and prints each with the number of messages
// sent so far; whatever else it is given it drops.
void printStatuses(FenlContext *c, uint32_t sent) {
  fenl_Error err{};
  for (;;) {
    fenlCW_NativePkt *pk[64];
    const uint32_t n = fenl_read(c, pk, 64, &err);
    for (uint32_t k = 0; k < n; ++k) {
      fenlCW_NativePkt *p = pk[k];
      if ((p->modeValue & 1) && p->bodyLength >= 12) {
        uint32_t code = 0, value = 0;
        memcpy(&code, p->body, 4);
        memcpy(&value, p->body + 8, 4);
        printf("status %u %u sent %u\n", code, value, sent);
        fflush(stdout);
      }
      fenl_releasePacket(c, p, &err);
    }
    if (n < 64) return;
  }
}

int runSender(const Options &o, FenlContext *c) {
  std::vector<uint8_t> buf;
  for (const uint64_t until = nowMs() + o.waitMs; !g_stop && nowMs() < until;) usleep(10000);
  const uint64_t start = nowMs();
  uint32_t sent = 0, failed = 0;
  while (sent < o.count && !g_stop) {
    if (o.toAddress) printStatuses(c, sent);
    uint64_t due = o.count;
    if (o.rate) {
      due = (nowMs() - start) * o.rate / 1000u + 1;
      if (due > o.count) due = o.count;
    }
    if (sent >= due) {
      usleep(500);
      continue;
    }
    for (; sent < due && !g_stop; ++sent) {
      const size_t n = fenlpeer::messageSize(sent, o.minSize, o.maxSize);
      if (o.both && !sendOne(c, o, true, kGroupCopy + sent, n, buf)) ++failed;
      if (!sendOne(c, o, !o.toAddress, sent, n, buf)) ++failed;
    }
  }
  printf("sent %u failed %u in %llu ms\n", sent, failed, (unsigned long long)(nowMs() - start));
  fflush(stdout);
  // Stay to serve retransmissions; the end marker tells receivers that
  // nothing more comes.
  const uint64_t until = nowMs() + o.lingerMs;
  while (!g_stop && nowMs() < until) {
    sendOne(c, o, !o.toAddress, fenlpeer::kEndMarker, fenlpeer::kHeader, buf);
    for (int i = 0; i < 20 && !g_stop; ++i) {
      if (o.toAddress) printStatuses(c, sent);
      usleep(10000);
    }
  }
  return failed ? 1 : 0;
}

int runReceiver(const Options &o, FenlContext *c) {
  fenl_Error err{};
  fenl_setCallback(c, wakeUp, nullptr, &err);
  uint32_t messages = 0, bad = 0, statuses = 0;
  bool ended = false;
  uint64_t last = nowMs();
  // In arbitration mode a read takes as many packets as the reader's queue
  // holds, so each read empties it, and a line "read N" follows what it
  // took: a gap's status then shows whether it was read before the gap came.
  // The reader reads when woken, not every 50 ms: the arbitrator wakes it
  // once a tick has queued all it gives out, so a wake-up left from before a
  // tick is the only one that can come between a tick's status and its last
  // packet.
  const bool arbitration = !o.second.empty();
  std::vector<fenlCW_NativePkt *> pk(arbitration ? o.inbound : 64);
  const uint32_t batch = uint32_t(pk.size());
  const int pollMs = arbitration ? 1000 : 50;
  while (!ended && !g_stop) {
    struct pollfd pf;
    pf.fd = g_wake[0];
    pf.events = POLLIN;
    poll(&pf, 1, pollMs);
    char drain[256];
    while (read(g_wake[0], drain, sizeof drain) > 0) {
    }
    for (;;) {
      const uint32_t n = fenl_read(c, pk.data(), batch, &err);
      for (uint32_t k = 0; k < n; ++k) {
        fenlCW_NativePkt *p = pk[k];
        if (p->modeValue & 1) {
          uint32_t code = 0, node = 0, value = 0;
          if (p->bodyLength >= 12) {
            memcpy(&code, p->body, 4);
            memcpy(&node, p->body + 4, 4);
            memcpy(&value, p->body + 8, 4);
          }
          ++statuses;
          printf("status %u %u\n", code, value);
        } else if (p->curMsg) {
          do {
            uint32_t seq = 0;
            const fenlpeer::Check ck = fenlpeer::checkMessage(p->curMsg, p->curMsgLen, &seq);
            if (ck == fenlpeer::kGood && seq == fenlpeer::kEndMarker) {
              ended = true;
              continue;
            }
            ++messages;
            if (ck != fenlpeer::kGood) ++bad;
            printf("msg %u %u %s\n", seq, unsigned(p->curMsgLen),
                   ck == fenlpeer::kGood ? "ok" : "bad");
          } while (fenl_nextMessage(c, p, &err) == 1);
        }
        fenl_releasePacket(c, p, &err);
      }
      if (arbitration && n) printf("read %u\n", n);
      if (n) last = nowMs();
      if (n < batch) break;
    }
    // What was read is out before the next wait, for a test that acts on it.
    fflush(stdout);
    if (nowMs() - last > o.idleMs) break;
  }
  printf("done messages %u bad %u statuses %u %s\n", messages, bad, statuses,
         ended    ? "end"
         : g_stop ? "stopped"
                  : "idle");
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    usage();
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("fenlpeer: pipe");
    return 1;
  }
  const uint16_t port = o.port ? uint16_t(o.port) : freePort();
  uint16_t pp = o.pp ? uint16_t(o.pp) : freePort();
  while (!o.pp && pp == port) pp = freePort();
  FenlContext *c = openContext(o, port, pp);
  if (!c) return 1;
  static char outBuf[1 << 16];
  setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
  printf("fenlpeer ready %s port %u pp %u\n", o.role.c_str(), unsigned(port), unsigned(pp));
  fflush(stdout);
  const int rc = o.role == "send" ? runSender(o, c) : runReceiver(o, c);
  fflush(stdout);
  fenl_Error err{};
  if (fenl_shutdown(c, &err) != 0) fprintf(stderr, "fenlpeer: shutdown: %s\n", err.text);
  fflush(stdout);
  close(g_wake[0]);
  close(g_wake[1]);
  return rc;
}
