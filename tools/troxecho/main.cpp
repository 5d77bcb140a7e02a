// troxecho: serves one client channel at a time and writes back every
// message it reads; a ping is answered with a ping. See README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Trox/Impl/trox.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: troxecho -port PORT\n");
  return 2;
}

// Writes a copy of the message, flushing until it is all out.
bool echo(TroxChannel *c, const TroxBuffer *in, TroxError *err) {
  TroxBuffer *out = troxGetBuffer(c, in->length ? in->length : 1, 0, err);
  if (!out) return false;
  std::memcpy(out->data, in->data, in->length);
  out->length = in->length;
  int32_t written = 0, uncompressed = 0;
  int32_t rc = troxWrite(c, out, 0, 2, &written, &uncompressed, err);
  if (rc < 0 && rc != TROX_RET_WRITE_CALL_AGAIN) {
    troxReleaseBuffer(out, err);
    return false;
  }
  for (int i = 0; rc > 0 && i < 1000; ++i) rc = troxFlush(c, err);
  return rc >= 0;
}

// A port the system calls free now (the server binds it right after).
long freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  long port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

void serve(TroxChannel *c) {
  TroxError err{};
  for (;;) {
    int32_t readRet = 0;
    TroxBuffer *in = troxRead(c, &readRet, &err);
    if (in) {
      if (!echo(c, in, &err)) break;
      continue;
    }
    if (readRet == TROX_RET_READ_PING) {
      if (troxPing(c, &err) < 0) break;
      continue;
    }
    if (readRet == TROX_RET_FAILURE || readRet < TROX_RET_READ_WOULD_BLOCK) break;
  }
  troxCloseChannel(c, &err);
}

}  // namespace

TroxServer *bindServer(const std::string &service, TroxError *err);

int main(int argc, char **argv) {
  if (argc != 3 || std::strcmp(argv[1], "-port") != 0) return usage();
  char *end = nullptr;
  long port = std::strtol(argv[2], &end, 10);
  if (!end || *end || port < 0 || port > 65535) return usage();
  TroxError err{};
  if (troxInitialize(0, &err) < 0) {
    std::fprintf(stderr, "troxecho: %s\n", err.text);
    return 1;
  }
  TroxServer *server = nullptr;
  // Port 0: a free port, tried again when another process took it first.
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    std::string service = std::to_string(port ? port : freePort());
    server = bindServer(service, &err);
    if (port) break;
  }
  if (!server) {
    std::fprintf(stderr, "troxecho: %s\n", err.text);
    return 1;
  }
  std::printf("troxecho listening on %u\n", server->portNumber);
  std::fflush(stdout);
  for (;;) {
    TroxAcceptOptions a{};
    TroxChannel *c = troxAccept(server, &a, &err);
    if (c) serve(c);
  }
}

TroxServer *bindServer(const std::string &service, TroxError *err) {
  TroxBindOptions o{};
  o.serviceName = const_cast<char *>(service.c_str());
  o.interfaceName = const_cast<char *>("127.0.0.1");
  o.maxFragmentSize = 6144;
  o.guaranteedOutputBuffers = 8;
  o.maxOutputBuffers = 64;
  o.numInputBuffers = 8;
  o.pingTimeout = 60;
  o.minPingTimeout = 20;
  o.majorVersion = 14;
  o.minorVersion = 1;
  o.serverBlocking = 1;
  o.channelsBlocking = 1;
  return troxBind(&o, err);
}
