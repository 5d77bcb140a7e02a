// Raw link bytes from one ciserver client: version exchange, handshake,
// frames and channel messages. The first byte is the minor-version mask the
// server offers; the rest arrives in pieces whose sizes the second byte sets.
// The server survives, and a bystander client subscribed to a channel keeps
// being served.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "server.h"

using namespace ciserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = [] {
    Server* s = new Server;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    s->Accept(sv[0], "local");
    Client* c = s->clients.begin()->second.get();
    c->state = kStream;
    c->minor = 4;
    c->subs.push_back(0x15870001);
    c->out.clear();
    return s;
  }();
  static const int bystander = server->clients.begin()->first;
  if (size < 2) return 0;
  server->minorMask = data[0];
  size_t piece = (data[1] % 64) + 1;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  server->Accept(sv[0], "tcp");
  int id = server->nextId - 1;
  Client* c = server->clients.count(id) ? server->clients[id].get() : nullptr;
  bool ok = c != nullptr;
  for (size_t at = 2; ok && at < size; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    c->in.append(reinterpret_cast<const char*>(data) + at, n);
    ok = server->Consume(c) && !c->closing;
  }
  if (c) server->Close(c);
  close(sv[1]);
  // The bystander is still there and is served; the control answers.
  auto it = server->clients.find(bystander);
  if (it == server->clients.end() || it->second->closing) std::abort();
  it->second->out.clear();
  std::string reply = server->Control("list");
  if (reply.size() < 3 || reply.compare(reply.size() - 3, 3, "ok\n") != 0) std::abort();
  server->Publish(std::string(16, '\0'), InetValue(2, 0x15870001, 0), 0x15870001,
                  reinterpret_cast<const uint8_t*>("x"), 1);
  if (it->second->out.empty()) std::abort();
  it->second->out.clear();
  if (server->clients.size() != 1) std::abort();
  return 0;
}
