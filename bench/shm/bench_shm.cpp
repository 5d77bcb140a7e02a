// Messages of 64 B, 1 KiB and 6 KiB between two processes (this one and a
// forked child) through the shared-memory ring (registry entry 1, written in
// place through troxGetBuffer and troxWrite, read with non-blocking troxRead
// that spins) and through a Unix-domain stream socket pair (a 4-byte length
// and the bytes in one write, read back whole with blocking reads).
//   Throughput: batches of 1024 messages, each batch acknowledged by the
//   reader with one byte on a socket pair (so the writer never laps it).
//   Latency: a ping-pong; one ring each way, or the socket pair; the
//   counter us_one_way is half a round trip.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "Trox/Impl/tests/shm_trox_util.h"

namespace {

using namespace shm_trox;

// Compares the ring with a socket pair for throughput, latency and the cost on a single thread. In
// the two-process runs the parent times and the forked child reads or echoes until it gets an end
// mark: a one-byte kStop message on the ring, a zero length on the socket. RingWriter sets up the
// sending end of a ring and spinRead is the polling receiver; readAll and writeAll do the same
// work for the sockets. The parent sends the end mark after the timed loop and only then waits for
// the child, which would otherwise not exit.
constexpr int kBatch = 1024;
// Four batches. The writer waits for an acknowledgement after every 1024 messages, so the unread
// ones stay far below this number.
constexpr uint32_t kSlots = 4096;
// Also the size of the children's receive buffers, which take a body of whatever length the frame
// announces. A larger Arg below needs a larger value here.
constexpr uint32_t kMaxMessage = 6144;
// Recognised only in a message of length 1. The payloads are at least 64 bytes of 0x5A, so none
// can be taken for it.
constexpr uint8_t kStop = 0xFF;

// The process id keeps concurrent runs apart and the counter keeps the rings of one run apart:
// process 4242 gets q3bench_4242_0, then q3bench_4242_1.
std::string newKey() {
  static std::atomic<unsigned> n{0};
  return "q3bench_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// A stream read may return less than asked, hence the loop. End of file and errors both give
// false, which lets a child leave its loop when the other end is closed.
bool readAll(int fd, void *buf, size_t n) {
  auto *p = static_cast<char *>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const void *buf, size_t n) {
  auto *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A writer of the ring: the bound server and its accepted channel.
struct RingWriter {
  std::string key = newKey();
  TroxError err{};
  TroxServer *server = nullptr;
  TroxChannel *channel = nullptr;
  RingWriter() {
    // The channel is accepted before a reader attaches; RingOneThread connects on this same thread
    // only after the constructor is done. On failure channel stays null and err keeps the reason,
    // so callers test channel.
    server = bindShm(key.c_str(), kSlots, kMaxMessage, &err);
    if (server) channel = acceptShm(server, &err);
  }
  ~RingWriter() {
    // The accepted channel is closed before the server it came from.
    if (channel) troxCloseChannel(channel, &err);
    if (server) troxCloseServer(server, &err);
  }
  bool send(const uint8_t *data, uint32_t n) {
    // The message is built in the buffer the channel hands out, so sending costs this one copy by
    // the caller. False means that no buffer was given or that troxWrite did not return 0.
    TroxBuffer *b = troxGetBuffer(channel, n, 0, &err);
    if (!b) return false;
    memcpy(b->data, data, n);
    b->length = n;
    int32_t w = 0, u = 0;
    return troxWrite(channel, b, 0, 0, &w, &u, &err) == 0;
  }
};

// The next message of a reader, polling while there is none (the processor
// is yielded now and then, so a loaded machine still runs the writer).
TroxBuffer *spinRead(TroxChannel *r, TroxError *err) {
  for (unsigned i = 1;; ++i) {
    int32_t rr = 0;
    if (TroxBuffer *b = troxRead(r, &rr, err)) return b;
    // Only "would block" means try again; on another result the caller gets null and stops
    // reading.
    if (rr != TROX_RET_READ_WOULD_BLOCK) return nullptr;
    if (i % 1024 == 0) sched_yield();
  }
}

// The other process creates the ring after the fork, so the first attempts may find nothing. It
// gives up with null after 2000 attempts 1 ms apart, about two seconds.
TroxChannel *waitConnect(const std::string &key, TroxError *err) {
  for (int i = 0; i < 2000; ++i) {
    if (TroxChannel *c = connectShm(key.c_str(), 0, err)) return c;
    usleep(1000);
  }
  return nullptr;
}

// Blocks until the child has exited, so the end mark or a kill has to come first. It also keeps
// the child from staying behind as a zombie.
void finishChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
}

void RingThroughput(benchmark::State &state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  TroxError err{};
  troxInitialize(0, &err);
  int ack[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, ack);
  RingWriter w;
  if (!w.channel) {
    state.SkipWithError(w.err.text);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(ack[0]);
    TroxChannel *r = connectShm(w.key.c_str(), 0, &err);
    char one = 1;
    // Sent even when connecting failed, so that the parent gets past its first wait. It holds the
    // first message back until the attempt to attach is over.
    writeAll(ack[1], &one, 1);  // attached
    for (int got = 0; r;) {
      TroxBuffer *b = spinRead(r, &err);
      if (!b || (b->length == 1 && static_cast<uint8_t>(b->data[0]) == kStop)) break;
      // got runs on across batches, so a byte goes out at 1024, 2048 and so on, one for each
      // iteration of the parent.
      if (++got % kBatch == 0) writeAll(ack[1], &one, 1);
    }
    // _exit skips destructors and exit handlers: the child holds a copy of w, and running its
    // destructor would close the ring the parent is using.
    _exit(0);
  }
  // With its own copy of the child's end closed, the parent reads end of file instead of blocking
  // if the child is gone.
  close(ack[1]);
  char byte;
  readAll(ack[0], &byte, 1);
  std::vector<uint8_t> msg(size, 0x5A);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) w.send(msg.data(), size);
    // The iteration ends only when the child has read the whole batch, so the time covers delivery
    // and not just writing.
    readAll(ack[0], &byte, 1);
  }
  w.send(&kStop, 1);
  finishChild(pid);
  close(ack[0]);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(size));
}

void SocketThroughput(benchmark::State &state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  int data[2], ack[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, data);
  socketpair(AF_UNIX, SOCK_STREAM, 0, ack);
  pid_t pid = fork();
  if (pid == 0) {
    // Were this copy of the parent's end left open, the child would not see end of file after the
    // parent closes its own.
    close(data[0]);
    close(ack[0]);
    std::vector<uint8_t> buf(kMaxMessage);
    char one = 1;
    for (int got = 0;;) {
      uint32_t n = 0;
      // The order matters: the length first, then the test for the zero that ends the run, then
      // exactly n bytes of body. The length is in host byte order, as both processes run on one
      // machine.
      if (!readAll(data[1], &n, 4) || n == 0 || !readAll(data[1], buf.data(), n)) break;
      if (++got % kBatch == 0) writeAll(ack[1], &one, 1);
    }
    _exit(0);
  }
  close(data[1]);
  close(ack[1]);
  // Length and body lie side by side so that one write can send both: a 64-byte message is a frame
  // of 68 bytes.
  std::vector<uint8_t> frame(4 + size, 0x5A);
  memcpy(frame.data(), &size, 4);
  char byte;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) writeAll(data[0], frame.data(), frame.size());
    readAll(ack[0], &byte, 1);
  }
  uint32_t zero = 0;
  writeAll(data[0], &zero, 4);
  finishChild(pid);
  close(data[0]);
  close(ack[0]);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(size));
}

void RingLatency(benchmark::State &state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  TroxError err{};
  troxInitialize(0, &err);
  RingWriter ping;
  if (!ping.channel) {
    state.SkipWithError(ping.err.text);
    return;
  }
  // Chosen before the fork so that both processes know it; in the child newKey would use another
  // process id.
  std::string pongKey = newKey();
  pid_t pid = fork();
  if (pid == 0) {
    TroxChannel *r = connectShm(ping.key.c_str(), 0, &err);
    // Bound only after the child has tried to attach to the ping ring. Once the parent can connect
    // to this ring, that attempt is over, so no separate ready byte is needed.
    TroxServer *s = bindShm(pongKey.c_str(), kSlots, kMaxMessage, &err);
    TroxChannel *w = s ? acceptShm(s, &err) : nullptr;
    while (r && w) {
      TroxBuffer *b = spinRead(r, &err);
      if (!b) break;
      TroxBuffer *out = troxGetBuffer(w, b->length, 0, &err);
      if (!out) break;
      memcpy(out->data, b->data, b->length);
      out->length = b->length;
      int32_t n = 0, u = 0;
      troxWrite(w, out, 0, 0, &n, &u, &err);
      // Tested after the echo, so the stop message is answered too; the parent reads that last
      // answer before it closes its end.
      if (b->length == 1 && static_cast<uint8_t>(b->data[0]) == kStop) break;
    }
    if (w) troxCloseChannel(w, &err);
    if (s) troxCloseServer(s, &err);
    _exit(0);
  }
  TroxChannel *pong = waitConnect(pongKey, &err);
  if (!pong) {
    // The child may be polling the ping ring with no stop message on its way, so waiting for it
    // without the kill could block for good.
    kill(pid, SIGKILL);
    finishChild(pid);
    state.SkipWithError("no pong ring");
    return;
  }
  std::vector<uint8_t> msg(size, 0x5A);
  for (auto _ : state) {
    ping.send(msg.data(), size);
    if (!spinRead(pong, &err)) {
      state.SkipWithError(err.text);
      break;
    }
  }
  ping.send(&kStop, 1);
  spinRead(pong, &err);
  troxCloseChannel(pong, &err);
  finishChild(pid);
  // A rate divides by the elapsed seconds and kInvert turns the result over. 1000 round trips in
  // 0.02 s give 0.002 / 0.02 = 0.1, inverted 10 us, half of the 20 us a round trip took.
  state.counters["us_one_way"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2e-6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void SocketLatency(benchmark::State &state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  int sp[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
  pid_t pid = fork();
  if (pid == 0) {
    close(sp[0]);
    std::vector<uint8_t> buf(4 + kMaxMessage);
    for (;;) {
      uint32_t n = 0;
      // The body goes in behind four free bytes, so the length can be put in front and the echo
      // sent with one write.
      if (!readAll(sp[1], &n, 4) || n == 0 || !readAll(sp[1], buf.data() + 4, n)) break;
      memcpy(buf.data(), &n, 4);
      if (!writeAll(sp[1], buf.data(), 4 + n)) break;
    }
    _exit(0);
  }
  close(sp[1]);
  std::vector<uint8_t> frame(4 + size, 0x5A), back(4 + size);
  memcpy(frame.data(), &size, 4);
  for (auto _ : state) {
    writeAll(sp[0], frame.data(), frame.size());
    // The echo has the same size as the frame, so this takes exactly one answer and leaves nothing
    // for the next iteration.
    readAll(sp[0], back.data(), back.size());
  }
  uint32_t zero = 0;
  writeAll(sp[0], &zero, 4);
  finishChild(pid);
  close(sp[0]);
  state.counters["us_one_way"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2e-6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The cost of one message without a second process: written and read back
// on one thread, through the ring and through the socket pair.
void RingOneThread(benchmark::State &state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  TroxError err{};
  troxInitialize(0, &err);
  RingWriter w;
  TroxChannel *r = w.channel ? connectShm(w.key.c_str(), 0, &err) : nullptr;
  if (!r) {
    state.SkipWithError(err.text);
    return;
  }
  std::vector<uint8_t> msg(size, 0x5A), in(size);
  for (auto _ : state) {
    w.send(msg.data(), size);
    int32_t rr = 0;
    TroxBuffer *b = troxRead(r, &rr, &err);
    // Copied out so that this row, like the socket one, ends with the bytes in the caller's own
    // memory.
    memcpy(in.data(), b->data, b->length);
    benchmark::DoNotOptimize(in.data());
  }
  troxCloseChannel(r, &err);
  state.SetItemsProcessed(state.iterations());
}

void SocketOneThread(benchmark::State &state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  int sp[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
  std::vector<uint8_t> frame(4 + size, 0x5A), back(4 + size);
  memcpy(frame.data(), &size, 4);
  for (auto _ : state) {
    // Nobody reads until this returns, so the whole frame, at most 6148 bytes here, must fit in
    // the socket buffer; a much larger Arg would block forever.
    writeAll(sp[0], frame.data(), frame.size());
    uint32_t n = 0;
    readAll(sp[1], &n, 4);
    readAll(sp[1], back.data(), n);
    benchmark::DoNotOptimize(back.data());
  }
  close(sp[0]);
  close(sp[1]);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(RingOneThread)->Arg(64)->Arg(1024)->Arg(6144);
BENCHMARK(SocketOneThread)->Arg(64)->Arg(1024)->Arg(6144);
// Rates are taken over wall-clock time, because half of the work is done in the child and does not
// appear in this process's processor time.
BENCHMARK(RingThroughput)->Arg(64)->Arg(1024)->Arg(6144)->UseRealTime();
BENCHMARK(SocketThroughput)->Arg(64)->Arg(1024)->Arg(6144)->UseRealTime();
BENCHMARK(RingLatency)->Arg(64)->Arg(1024)->Arg(6144)->UseRealTime();
BENCHMARK(SocketLatency)->Arg(64)->Arg(1024)->Arg(6144)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
