// msa_quote_pub: the publishing process of bench_classic_msa.
//
//   msa_quote_pub msa SUBJECT TOKENFILE   point-to-point FORM items on SUBJECT
//                                         through the channel server the
//                                         environment names (MOX_CONNECT,
//                                         cfile_path's mox_api.cf)
//   msa_quote_pub zmq ENDPOINT            msgpack-c records on a ZeroMQ PUB
//                                         socket bound to ENDPOINT
//
// Prints "ready" once set up, then reads decimal counts from standard input,
// one a line, and publishes that many quote records back to back, each
// stamped with CLOCK_MONOTONIC just before it is packed. Ends at end of input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox/classic_api/mox_msa.h"
#include "mox/direct/MoxChannels.h"
#include "mox/session/MoxSession.h"
#include "quote_record.h"

#ifdef Q3_BENCH_LIBZMQ
#include <zmq.h>
#endif

namespace {

using quote_record::NowNs;

struct MsaPublisher {
  MoxSession* session = nullptr;
  msa_channel channel = nullptr;
  Form* form = nullptr;
  const char* subject = nullptr;
  std::string pending;
  bool failed = false;
};

void Publish(MsaPublisher* p, long n) {
  for (long i = 0; i < n; ++i) {
    quote_record::SetStamp(p->form, NowNs());
    if (rti_publish_msa(p->channel, p->subject, MSA_FORMAT_FORM, p->form, 0, 0) != 0)
      p->failed = true;
  }
  chan_FlushOutQueue(false);
}

void OnCommand(void* closure, int fd, _MoxEventId*) {
  MsaPublisher* p = static_cast<MsaPublisher*>(closure);
  char buf[256];
  const ssize_t got = read(fd, buf, sizeof buf);
  if (got <= 0) {
    p->session->ExitLoop();
    return;
  }
  p->pending.append(buf, static_cast<size_t>(got));
  size_t nl;
  while ((nl = p->pending.find('\n')) != std::string::npos) {
    const long n = std::strtol(p->pending.substr(0, nl).c_str(), nullptr, 10);
    p->pending.erase(0, nl + 1);
    if (n > 0 && n <= 1000000) Publish(p, n);
  }
}

int RunMsa(const char* subject, char* tokens) {
  MoxSession session;
  chan_InitSession(&session);
  chan_SetTokenFile(tokens);
  if (msalib_init() != 0) {
    std::fprintf(stderr, "msa_quote_pub: no channel server\n");
    return 1;
  }
  MsaPublisher p;
  p.session = &session;
  p.subject = subject;
  p.channel = msa_create();
  if (p.channel == nullptr) return 1;
  p.form = quote_record::QuoteForm(Quote());
  _MoxEventId* input = nullptr;
  if (!session.AddIo(&input, 0, MOX_IO_READ, OnCommand, &p)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  session.MainLoop();
  session.RemoveIo(input);
  form_destroy(p.form);
  msa_destroy(p.channel);
  return p.failed ? 1 : 0;
}

#ifdef Q3_BENCH_LIBZMQ
int RunZmq(const char* endpoint) {
  void* ctx = zmq_ctx_new();
  void* pub = zmq_socket(ctx, ZMQ_PUB);
  int none = 0;
  zmq_setsockopt(pub, ZMQ_SNDHWM, &none, sizeof none);
  zmq_setsockopt(pub, ZMQ_LINGER, &none, sizeof none);
  if (zmq_bind(pub, endpoint) != 0) {
    std::fprintf(stderr, "msa_quote_pub: cannot bind %s\n", endpoint);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  const Quote q;
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const long n = std::strtol(line, nullptr, 10);
    for (long i = 0; i < n && n <= 1000000; ++i) {
      msgpack_sbuffer_clear(&sbuf);
      quote_record::PackMsgpack(pk, q, NowNs());
      zmq_send(pub, sbuf.data, sbuf.size, 0);
    }
  }
  msgpack_sbuffer_destroy(&sbuf);
  zmq_close(pub);
  zmq_ctx_term(ctx);
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "msa") == 0) return RunMsa(argv[2], argv[3]);
#ifdef Q3_BENCH_LIBZMQ
  if (argc == 3 && std::strcmp(argv[1], "zmq") == 0) return RunZmq(argv[2]);
#endif
  std::fprintf(stderr, "usage: msa_quote_pub msa SUBJECT TOKENFILE | zmq ENDPOINT\n");
  return 2;
}
