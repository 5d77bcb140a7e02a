// What a peer sends over a framed link. The first byte picks where the bytes
// land: 0 an accepted link after the handshake of minor version 1 (44-byte
// headers), 1 one after minor version 4 (5-byte headers), 2 the connecting
// side's handshake, 3 the accepting side's handshake; the rest arrives on a
// local socket whose writing end is then shut. Incomplete frames may hold
// 16 KiB, so that a frame cut short meets the limit; once its link is gone
// nothing is held.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "mox/direct/MoxComSocket.h"
#include "mox/session/MoxSession.h"
#include "mox/session/MoxSocket.h"

namespace {

// Owner of one link: answers synchronous requests so that the outbound
// side runs too, and touches every byte it is given.
class Owner : public MoxComOwner {
 public:
  MoxCom* link = nullptr;
  Owner* accepted = nullptr;  // the owner handed to an accepted link
  bool closed = false;
  unsigned bytes = 0;
  MoxComOwner* NewClientFromCom(MoxCom* l) override {
    if (accepted) accepted->link = l;
    return accepted;
  }
  void ConnectFromCom() override {}
  void CloseFromCom() override { closed = true; }
  void ErrorFromCom(MoxDirectError, const char*) override {}
  void OnReceive(char* data, unsigned len, void* handle) override {
    for (unsigned i = 0; i < len; ++i) bytes += static_cast<unsigned char>(data[i]);
    if (reinterpret_cast<intptr_t>(handle) == 2 && link)
      link->InternalSend(data, len < 64 ? len : 64, MOXCOM_SYNC_REPLY, nullptr, nullptr);
  }
};

MoxSession* Session() {
  static MoxSession* session = new MoxSession;
  return session;
}

void Drain(MoxCom* link) {
  for (int i = 0; i < 64 && link->FlushInbound(); ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65537) return 0;
  MoxComSocket::handshakeWaitMs = 20;
  MoxCom::maxFrameLen = 1u << 20;
  MoxCom::maxPartialBytes = 16384;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int room = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  if (size > 1 && write(pair[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  shutdown(pair[1], SHUT_WR);

  MoxSession* session = Session();
  Owner owner;
  int mode = data[0] % 4;
  if (mode == 3) {
    Owner client;
    owner.accepted = &client;
    MoxComSocket listener(session, false);
    listener.owner = &owner;
    MoxSocket* accepted = new MoxSocket(session);
    accepted->type = MOX_SOCK_LOCAL;
    accepted->fd = pair[0];
    MoxComSocket* link = new MoxComSocket(session, false);
    if (!link->Accept(&listener, accepted)) {
      delete link;
    } else {
      while (!client.closed && link->step < 3) MoxComSocket::ReadCallback(link, pair[0], nullptr);
      if (!client.closed) {
        Drain(link);
        delete link;
      }
    }
    listener.owner = nullptr;
  } else {
    MoxComSocket* link = new MoxComSocket(session, false);
    owner.link = link;
    link->owner = &owner;
    link->socket->type = MOX_SOCK_LOCAL;
    link->socket->fd = pair[0];
    bool up = true;
    if (mode == 2) {
      up = link->ConnectHandshake();
    } else {
      link->minor = mode == 0 ? 1 : 4;
      link->socket->SetBlocking(0);
      link->OnConnect(32768, 32768);
    }
    if (up) Drain(link);
    owner.link = nullptr;
    delete link;
  }
  close(pair[1]);
  if (MoxCom::PartialBytes() != 0) __builtin_trap();
  return 0;
}
