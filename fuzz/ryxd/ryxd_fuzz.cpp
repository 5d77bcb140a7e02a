// Feeds arbitrary bytes to one connection of an in-process ryxd and checks
// that the daemon survives, keeps within its read limit and still serves a
// well-behaved second connection.
//
// Input: byte 0 picks the daemon's handshake mode (bits 0-2) and whether the
// fuzzed connection first completes a proper handshake (bit 3), so that the
// rest lands in the message stream; bytes 1.. go to the connection. With
// bit 4 set the bytes go to a control connection instead, and a second
// control connection must still be answered.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ryxd/ryxd_daemon.h"

namespace {

using ryxd::Bytes;

void put32(Bytes& b, uint32_t v) { ryxd::put_u32(b, v); }

// What a client writes to open a connection in the given mode.
Bytes client_preamble(ryxd::Handshake mode) {
  Bytes b;
  put32(b, 0);
  put32(b, mode == ryxd::Handshake::kV3 ? 3 : 4);
  put32(b, 1);
  if (mode == ryxd::Handshake::kV3) {
    Bytes info(64, 0);
    info[3] = 2;
    b.insert(b.end(), info.begin(), info.end());
  } else if (mode == ryxd::Handshake::kProposal) {
    Bytes counter(64, 0);
    counter[3] = 3;
    counter[7] = 2;
    counter[15] = 1;
    b.insert(b.end(), counter.begin(), counter.end());
  }
  return b;
}

Bytes field_str(const char* name, const char* value) {
  Bytes f;
  size_t n = std::strlen(name), v = std::strlen(value);
  f.push_back(static_cast<uint8_t>(n + 1));
  f.insert(f.end(), name, name + n + 1);
  f.push_back(8);
  f.push_back(static_cast<uint8_t>(v + 1));
  f.insert(f.end(), value, value + v + 1);
  return f;
}

Bytes msg(const Bytes& body) {
  Bytes m;
  put32(m, static_cast<uint32_t>(body.size() + 8));
  put32(m, ryxd::kMsgMagic);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

void drain(int fd, Bytes* keep) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) return;
    if (keep) keep->insert(keep->end(), buf, buf + r);
  }
}

// True when `stream` (after `skip` handshake bytes) holds the exact answer
// to our "I" among whole messages.
bool has_answer(const Bytes& stream, size_t skip, const Bytes& answer) {
  size_t off = skip;
  while (off + 8 <= stream.size()) {
    uint32_t len = ryxd::get_u32(&stream[off]);
    if (len < 8 || off + len > stream.size()) return false;
    if (len == answer.size() && std::memcmp(&stream[off], answer.data(), len) == 0) return true;
    off += len;
  }
  return false;
}

// Control lines from the input, while a client connection (id 1) is open.
int fuzz_control(ryxd::Handshake mode, const uint8_t* data, size_t size) {
  ryxd::Options opts;
  opts.listen = false;
  opts.log = false;
  opts.control = true;  // keeps the sent logs; no socket is bound without open()
  opts.handshake = mode;
  opts.write_limit = 256 * 1024;
  ryxd::Daemon daemon(opts);
  int client[2], ctl[2], ctl2[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client) != 0) return 0;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl2) != 0) {
    abort();
  }
  daemon.adopt(client[0]);
  daemon.adopt_control(ctl[0]);
  Bytes pre = client_preamble(mode);
  if (send(client[1], pre.data(), pre.size(), MSG_NOSIGNAL) < 0) abort();
  size_t off = 0;
  for (int round = 0; off < size && round < 100000; ++round) {
    ssize_t w = send(ctl[1], data + off, std::min<size_t>(size - off, 4096), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) off += static_cast<size_t>(w);
    else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    daemon.run_once(0);
    drain(client[1], nullptr);
    drain(ctl[1], nullptr);
  }
  daemon.adopt_control(ctl2[0]);
  const char cmd[] = "list\n";
  if (send(ctl2[1], cmd, sizeof cmd - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof cmd - 1)) abort();
  Bytes got;
  bool ok = false;
  for (int i = 0; i < 20000 && !ok; ++i) {
    daemon.run_once(1);
    drain(client[1], nullptr);
    drain(ctl[1], nullptr);
    drain(ctl2[1], &got);
    ok = got.size() >= 3 && std::memcmp(&got[got.size() - 3], "ok\n", 3) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "ryxd stopped answering a second control connection\n");
    abort();
  }
  close(client[1]);
  close(ctl[1]);
  close(ctl2[1]);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const ryxd::Handshake modes[] = {
      ryxd::Handshake::kV4,     ryxd::Handshake::kProposal,     ryxd::Handshake::kV3,
      ryxd::Handshake::kRefuse, ryxd::Handshake::kRefuseRecord, ryxd::Handshake::kWrongVersion,
      ryxd::Handshake::kSilent, ryxd::Handshake::kV4,
  };
  ryxd::Handshake mode = modes[data[0] & 7];
  bool preamble = (data[0] & 8) != 0;
  bool control = (data[0] & 16) != 0;
  ++data;
  --size;
  if (control) return fuzz_control(mode, data, size);

  ryxd::Options opts;
  opts.listen = false;
  opts.log = false;
  opts.handshake = mode;
  opts.write_limit = 256 * 1024;
  opts.read_limit = 1024 * 1024;  // large announced lengths meet the cap
  ryxd::Daemon daemon(opts);

  int fz[2], good[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fz) != 0) return 0;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, good) != 0) {
    close(fz[0]);
    close(fz[1]);
    return 0;
  }
  uint32_t fuzzed = daemon.adopt(fz[0]);
  daemon.adopt(good[0]);

  // The fuzzed connection: optional handshake, then the input in chunks,
  // reading whatever the daemon writes back so that it is not throttled.
  Bytes input;
  if (preamble) input = client_preamble(mode);
  input.insert(input.end(), data, data + size);
  Bytes got;  // everything the daemon writes to the second connection
  size_t off = 0;
  for (int round = 0; off < input.size() && round < 100000; ++round) {
    ssize_t w = send(fz[1], input.data() + off, std::min<size_t>(input.size() - off, 4096),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) off += static_cast<size_t>(w);
    else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    daemon.run_once(0);
    if (daemon.held_bytes() > opts.read_limit) {
      std::fprintf(stderr, "ryxd holds %zu bytes, over its read limit\n", daemon.held_bytes());
      abort();
    }
    drain(fz[1], nullptr);
    drain(good[1], &got);
    if (!daemon.has_connection(fuzzed)) break;
  }
  for (int i = 0; i < 4; ++i) {
    daemon.run_once(0);
    drain(fz[1], nullptr);
  }

  // The well-behaved connection must still get through, in the modes where
  // a client can get through at all.
  bool servable = mode == ryxd::Handshake::kV4 || mode == ryxd::Handshake::kProposal ||
                  mode == ryxd::Handshake::kV3;
  if (servable) {
    Bytes out = client_preamble(mode);
    Bytes listen_all = field_str("mtype", "L");
    const uint8_t sub[] = {4, 's', 'u', 'b', 0, 2, 121, 0, 6, 1, 3, '>', 0};
    listen_all.insert(listen_all.end(), sub, sub + sizeof sub);
    Bytes l = msg(listen_all), ident = msg(field_str("mtype", "I"));
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), ident.begin(), ident.end());
    if (send(good[1], out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) abort();

    // The answer: "R" with "data" {"ipaddr" 0.0.0.0, "ipport" 0} (no IPv4 peer).
    Bytes data_body;
    const uint8_t ip[] = {7, 'i', 'p', 'a', 'd', 'd', 'r', 0, 10, 4, 0, 0, 0, 0,
                          7, 'i', 'p', 'p', 'o', 'r', 't', 0, 10, 2, 0, 0};
    data_body.insert(data_body.end(), ip, ip + sizeof ip);
    Bytes nested = msg(data_body);
    Bytes r_body = field_str("mtype", "R");
    const uint8_t data_name[] = {5, 'd', 'a', 't', 'a', 0, 1, 122};
    r_body.insert(r_body.end(), data_name, data_name + sizeof data_name);
    r_body.insert(r_body.end(), nested.begin(), nested.end());
    Bytes answer = msg(r_body);

    size_t skip = 12 + 64 + (mode == ryxd::Handshake::kProposal ? 64 : 0);
    bool ok = false;
    for (int i = 0; i < 20000 && !ok; ++i) {
      daemon.run_once(1);
      drain(fz[1], nullptr);
      drain(good[1], &got);
      ok = has_answer(got, skip, answer);
    }
    if (!ok) {
      std::fprintf(stderr, "ryxd stopped serving the second connection\n");
      abort();
    }
  }
  close(fz[1]);
  close(good[1]);
  return 0;
}
