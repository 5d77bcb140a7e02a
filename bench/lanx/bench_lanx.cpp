// One message written, flushed and read between two sessions on loopback,
// for 64 B, 1 KiB and 6 KiB messages (one frame each) and 16 KiB and 64 KiB
// ones (chains of fragment frames), with and without compression; next to
// it the same bytes sent and received over a plain TCP pair, and the same
// frames copied and sent over one as the session does (the floor of this use
// of the API), and the 16 KiB and 64 KiB messages written from the caller's
// own bytes (what only a write call without the copy could reach). The
// counter allocs/msg counts calls of the transport library's allocation pair.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include <netinet/tcp.h>
#include <sys/uio.h>

#include "Lanx/Impl/tests/lanx_test_util.h"
#include "transport_utils/kytAlloc.h"

namespace {

using namespace lanx_test;

std::atomic<int64_t> g_allocs{0};
void *countingMalloc(uint32_t size) {
  g_allocs++;
  return std::malloc(size);
}
void countingFree(void *p) { std::free(p); }

Bytes payload(size_t n) {
  Bytes b(n);
  const char *words = "bid ask last volume open close high low ";
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(words[(i * 7 + i / 40) % 40]);
  return b;
}

// Reads a message of size bytes (its pieces) on b; false on an error or
// when more arrives. With writer, writer is flushed before each wait, so
// that what a short write left behind goes out.
bool readMessage(LanxSession *b, size_t size, LanxSession *writer, LanxError *err) {
  size_t got = 0;
  for (;;) {
    int readRet = 0, more = 0;
    KytPoolBuffer *m = lanxReadSess(b, &readRet, &more, nullptr, nullptr, nullptr, err);
    if (readRet == 1) {
      got += m->length;
      if (got >= size) return got == size;
      continue;
    }
    if (readRet < 0) return false;
    if (more <= 0) {
      if (writer && lanxFlushSess(writer, err) < 0) return false;
      trox_test::waitFor(b->socketId, POLLIN, 1000);
    }
  }
}

// Writes one message from a to b and reads it back on b. A message longer
// than a frame takes a chain of fragment buffers, read back piece by piece.
bool roundTrip(LanxSession *a, LanxSession *b, const Bytes &msg, LanxError *err) {
  KytPoolBuffer *buf = lanxDataBuffer(a, static_cast<int32_t>(msg.size()), 0, err);
  if (!buf) return false;
  const bool chain = buf->next != nullptr;
  size_t off = 0;
  for (KytPoolBuffer *p = buf; p; p = p->next) {
    size_t n = std::min<size_t>(msg.size() - off, p->capacity);
    std::memcpy(p->data, msg.data() + off, n);
    p->length = n;
    off += n;
  }
  int32_t written, plain;
  if (lanxWrtSess(a, &buf, chain ? static_cast<int32_t>(msg.size()) : 0, 0, chain ? 1 : 0, &written, &plain, 2,
                  err) < 0)
    return false;
  return readMessage(b, msg.size(), nullptr, err);
}

void BM_LanxMessage(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  bool compress = state.range(1) != 0;
  kytSetAllocFuncs(countingMalloc, countingFree);
  {
    Layer layer;
    Pair pair(
        [compress](LanxSbindOpts &o) {
          o.flags |= LANX_SBIND_TCP_NODELAY;
          // An input buffer that takes a 64 KiB message in one read, as the
          // plain TCP reader's buffer does.
          o.numInputBuffers = 12;
          if (compress) o.compressionType = 1;
        },
        [compress](LanxCbindOpts &o) {
          o.flags |= LANX_CBIND_TCP_NODELAY;
          // Room for the 11 fragment frames of a 64 KiB message.
          o.numInputBuffers = 12;
          o.guaranteedOutputBuffers = 16;
          o.maxOutputBuffers = 16;
          if (compress) o.flags |= LANX_CBIND_COMPRESSION;
        });
    if (!pair.active()) {
      state.SkipWithError("no session");
    } else {
      Bytes msg = payload(size);
      LanxError err{};
      for (int i = 0; i < 100; ++i) roundTrip(pair.client, pair.session, msg, &err);  // warm up
      int64_t before = g_allocs.load();
      for (auto _ : state) {
        if (!roundTrip(pair.client, pair.session, msg, &err)) {
          state.SkipWithError(err.text);
          break;
        }
      }
      state.counters["allocs/msg"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                        static_cast<double>(state.iterations()));
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    }
  }
  kytResetAllocFuncs();
}
BENCHMARK(BM_LanxMessage)
    ->ArgsProduct({{64, 1024, 6144, 16384, 65536}, {0, 1}})
    ->ArgNames({"bytes", "zlib"})
    ->UseRealTime();

// What a write from the caller's own bytes would reach: the same 16 KiB and
// 64 KiB messages written with lanxWrtFragmentsDirect (the frame headers in
// their own gather entries, the payload straight from the caller's bytes,
// the path a Trox channel takes for a large message) instead of being copied
// into lanxDataBuffer's chain; the same frames on the wire, read back as in
// BM_LanxMessage. The session's own message calls have no such form: this
// row measures what only a new call could give a session caller.
bool directTrip(LanxSession *a, LanxSession *b, const Bytes &msg, int32_t maxMsg, LanxError *err) {
  // First fragment: a 9-byte header; further ones: 5 bytes; at most a
  // session message plus the 3-byte plain header per frame.
  uint32_t sizes[16];
  int32_t count = 0;
  for (size_t done = 0; done < msg.size() && count < 16; ++count) {
    const size_t room = static_cast<size_t>(maxMsg) - (count == 0 ? 6 : 2);
    sizes[count] = static_cast<uint32_t>(std::min(room, msg.size() - done));
    done += sizes[count];
  }
  // A spare buffer for the rest of a frame a short write cuts.
  KytPoolBuffer *spare = lanxDataBuffer(a, maxMsg, 0, err);
  if (!spare) return false;
  uint32_t consumed = 0;
  int32_t taken = 0, written = 0;
  int32_t rc = lanxWrtFragmentsDirect(a, reinterpret_cast<const char *>(msg.data()), sizes, count,
                                      static_cast<uint32_t>(msg.size()), 1, 0, 1, spare, &consumed, &taken,
                                      &written, err);
  if (!taken) lanxReleaseDataBuffer(a, spare, err);
  if (rc < 0 || consumed != msg.size()) return false;
  if (rc > 0 && lanxFlushSess(a, err) < 0) return false;
  return readMessage(b, msg.size(), a, err);
}

void BM_LanxDirectMessage(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  Layer layer;
  Pair pair(
      [](LanxSbindOpts &o) {
        o.flags |= LANX_SBIND_TCP_NODELAY;
        o.numInputBuffers = 12;
      },
      [](LanxCbindOpts &o) {
        o.flags |= LANX_CBIND_TCP_NODELAY;
        o.numInputBuffers = 12;
        o.guaranteedOutputBuffers = 16;
        o.maxOutputBuffers = 16;
      });
  LanxSessionInfo info{};
  LanxError err{};
  if (!pair.active() || lanxSessInfo(pair.client, &info, &err) < 0) {
    state.SkipWithError("no session");
    return;
  }
  Bytes msg = payload(size);
  for (int i = 0; i < 100; ++i) directTrip(pair.client, pair.session, msg, info.maxMsgSize, &err);  // warm up
  for (auto _ : state) {
    if (!directTrip(pair.client, pair.session, msg, info.maxMsgSize, &err)) {
      state.SkipWithError(err.text);
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_LanxDirectMessage)->Arg(16384)->Arg(65536)->ArgName("bytes")->UseRealTime();

// The same bytes over a plain TCP pair: one send, then recv until all came.
void BM_TcpMessage(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  trox_test::TcpPair tcp;
  int one = 1;
  setsockopt(tcp.a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Bytes msg = payload(size), in(size);
  for (auto _ : state) {
    sendAll(tcp.a, msg);
    size_t got = 0;
    while (got < size) {
      ssize_t n = recv(tcp.b, in.data() + got, size - got, 0);
      if (n > 0)
        got += static_cast<size_t>(n);
      else
        trox_test::waitFor(tcp.b, POLLIN, 1000);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TcpMessage)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(6144)
    ->Arg(16384)
    ->Arg(65536)
    ->ArgName("bytes")
    ->UseRealTime();

// The floor of the Lanx rows under the same use of the API: the bytes of the
// session's frames (a 9-byte header on the first fragment, 5 on the others,
// at most 6144 bytes of message per frame behind its header) copied into
// buffers of their own, as the caller fills the session's buffers, and sent
// with one gather write of one entry per frame, as the session flushes them;
// received as the plain TCP reader does. What Lanx takes beyond this is its
// own per-frame work on both ends.
void BM_TcpFramedMessage(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  trox_test::TcpPair tcp;
  int one = 1;
  setsockopt(tcp.a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  constexpr size_t kMaxMsg = 6144, kFirst = 9, kFurther = 5, kStride = 8192;
  std::vector<size_t> pieces;
  size_t framed = 0;
  if (size <= kMaxMsg) {
    pieces.push_back(size);
    framed = size + 3;
  } else {
    for (size_t left = size; left > 0;) {
      const size_t header = pieces.empty() ? kFirst : kFurther;
      const size_t piece = std::min(left, kMaxMsg - (header - 3));
      pieces.push_back(piece);
      framed += header + piece;
      left -= piece;
    }
  }
  Bytes msg = payload(size), in(framed), blocks(pieces.size() * kStride, 0);
  std::vector<iovec> vec(pieces.size());
  for (auto _ : state) {
    size_t off = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const size_t header = pieces.size() == 1 ? 3 : i == 0 ? kFirst : kFurther;
      uint8_t *frame = blocks.data() + i * kStride;
      std::memcpy(frame + header, msg.data() + off, pieces[i]);
      vec[i].iov_base = frame;
      vec[i].iov_len = header + pieces[i];
      off += pieces[i];
    }
    msghdr m{};
    m.msg_iov = vec.data();
    m.msg_iovlen = vec.size();
    if (sendmsg(tcp.a, &m, MSG_NOSIGNAL) != static_cast<ssize_t>(framed)) {
      state.SkipWithError("short gather write");
      break;
    }
    size_t got = 0;
    while (got < framed) {
      ssize_t n = recv(tcp.b, in.data() + got, framed - got, 0);
      if (n > 0)
        got += static_cast<size_t>(n);
      else
        trox_test::waitFor(tcp.b, POLLIN, 1000);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TcpFramedMessage)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(6144)
    ->Arg(16384)
    ->Arg(65536)
    ->ArgName("bytes")
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
