// Messages between an adapter's threads, one producer thread and one
// consumer (the benchmark's thread), each message taken from its pool by the
// producer and given back by the consumer:
//  - BatchingQueue/<send batch>: the batching queue with the
//    condition-variable notifier (the response queue's), receive batch 10;
//  - SpscQueue: boost::lockfree::spsc_queue of 1024 slots, both sides
//    spinning (yielding) when it is full or empty;
//  - DequeMutexCondVar: std::deque behind std::mutex, one
//    std::condition_variable signal per message, one message per lock.
// items = messages; allocs/iter counts heap allocations per message in the
// steady state (after a warm-up that fills the pools), cpu_ns/msg the
// processor time of both threads per message. The producer stays at most
// 32768 messages ahead of the consumer, as a steady rate does.
//  - Encode/<lib>: a batch of 10 item responses with 200 data bytes each,
//    written back to back into one reused buffer: MessageConverter next to a
//    hand-written append into a std::vector.
#include <arpa/inet.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "../common/alloc_counter.h"
#include "jni_layer/MessageConverter.h"
#include "jni_layer/RecyclablePool.h"
#include "util/BatchingQueue.h"

#ifdef Q3_BENCH_BOOST_LOCKFREE
#include <boost/lockfree/spsc_queue.hpp>
#endif

using namespace quor3jni;
using namespace quor3jni::util;

namespace {

constexpr int kBlock = 10000;     // messages per iteration
constexpr long kInFlight = 32768;  // most messages out of their pool at once
constexpr int kWarmUp = 10;       // blocks consumed before the timing starts

// Messages given back by the consumer; the producer stays at most kInFlight
// ahead, as a steady market-data rate does, so the pools stop growing.
std::atomic<long> consumed{0};

void Throttle(long produced) {
  while (produced - consumed.load(std::memory_order_acquire) >= kInFlight) std::this_thread::yield();
}

void GiveBack(Message* m) {
  Message::destroy(m);
  consumed.fetch_add(1, std::memory_order_release);
}

ItemCloseRequestMessage* Take(int n) {
  auto* m = create<ItemCloseRequestMessage>();
  m->itemRequestHandle = n;
  return m;
}

// A flush event that is pending while messages wait unsent; it never fires
// (the producer always fills its last batch).
struct IdleEvent : TimerEvent {
  bool pending = false;
  void schedule(long) override { pending = true; }
  void reschedule(long) override { pending = true; }
  bool isPending() override { return pending; }
  void cancel() override { pending = false; }
};
struct IdleTimer : Timer {
  TimerEvent* createTimerEvent(TimerClient&) override { return new IdleEvent; }
};

double ProcessCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Runs `produce(total)` on a thread of its own and `consume(count)` once
// per iteration on the benchmark's thread; warms the pools first.
template <class Produce, class Consume>
void RunPair(benchmark::State& state, Produce produce, Consume consume) {
  const long total = (static_cast<long>(state.max_iterations) + kWarmUp) * kBlock;
  consumed.store(0);
  std::thread producer([&] { produce(total); });
  for (int w = 0; w < kWarmUp; ++w) consume(kBlock);  // pools and queue storage reach their size
  const double cpuStart = ProcessCpuNs();
  {
    AllocCounter allocs(state);
    for (auto _ : state) consume(kBlock);
  }
  const double cpuNs = ProcessCpuNs() - cpuStart;
  producer.join();
  state.counters["allocs/iter"] = state.counters["allocs/iter"] / kBlock;
  // Both threads' processor time per message: steadier than the rate on a
  // loaded machine.
  state.counters["cpu_ns/msg"] = cpuNs / static_cast<double>(state.iterations() * kBlock);
  state.SetItemsProcessed(state.iterations() * kBlock);
}

void BatchingQueueBench(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  BatchingQueue<Message> queue(batch, 10, 50, new CondVarQueueClientNotifier, new IdleTimer);
  long next = 0;
  RunPair(
      state,
      [&queue](long total) {
        for (long i = 0; i < total; ++i) {
          Throttle(i);
          queue.enqueue(Take(static_cast<int>(i)));
        }
      },
      [&queue, &next](int count) {
        for (int got = 0; got < count;) {
          Message* m = queue.dequeue();
          if (m == nullptr) {
            queue.wait(100);
            continue;
          }
          if (static_cast<ItemCloseRequestMessage*>(m)->itemRequestHandle != next++) std::abort();
          GiveBack(m);
          ++got;
        }
      });
}
BENCHMARK(BatchingQueueBench)->Name("Queue/BatchingQueue")->Arg(1)->Arg(10)->UseRealTime()->MinTime(1.0);

#ifdef Q3_BENCH_BOOST_LOCKFREE
void SpscQueueBench(benchmark::State& state) {
  boost::lockfree::spsc_queue<Message*, boost::lockfree::capacity<1024>> queue;
  RunPair(
      state,
      [&queue](long total) {
        for (long i = 0; i < total; ++i) {
          Throttle(i);
          Message* m = Take(static_cast<int>(i));
          while (!queue.push(m)) std::this_thread::yield();
        }
      },
      [&queue](int count) {
        for (int got = 0; got < count;) {
          Message* m = nullptr;
          if (!queue.pop(m)) {
            std::this_thread::yield();
            continue;
          }
          GiveBack(m);
          ++got;
        }
      });
}
BENCHMARK(SpscQueueBench)->Name("Queue/SpscQueue")->UseRealTime()->MinTime(1.0);
#endif

void DequeBench(benchmark::State& state) {
  std::deque<Message*> queue;
  std::mutex mutex;
  std::condition_variable ready;
  RunPair(
      state,
      [&](long total) {
        for (long i = 0; i < total; ++i) {
          Throttle(i);
          Message* m = Take(static_cast<int>(i));
          {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(m);
          }
          ready.notify_one();
        }
      },
      [&](int count) {
        for (int got = 0; got < count; ++got) {
          Message* m;
          {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return !queue.empty(); });
            m = queue.front();
            queue.pop_front();
          }
          GiveBack(m);
        }
      });
}
BENCHMARK(DequeBench)->Name("Queue/DequeMutexCondVar")->UseRealTime()->MinTime(1.0);

// ---- encoding of a batch of 10 item responses of 200 data bytes

std::vector<ItemSubscriptionResponseMessage*> Responses() {
  std::vector<ItemSubscriptionResponseMessage*> batch;
  unsigned char data[200];
  for (int i = 0; i < 200; ++i) data[i] = static_cast<unsigned char>(i);
  for (int k = 0; k < 10; ++k) {
    auto* m = create<ItemSubscriptionResponseMessage>();
    m->connectionHandle = 1;
    m->requestHandle = 100 + k;
    m->closureHandle = 7;
    m->msgType = 1;
    m->itemSubject = m->subject = "EQ.HALV.ITEM" + std::to_string(k);
    m->dataStatus = "OK";
    m->updateData.setFrom(data, 200, 200);
    batch.push_back(m);
  }
  return batch;
}

void EncodeConverter(benchmark::State& state) {
  std::vector<ItemSubscriptionResponseMessage*> batch = Responses();
  ulv::common::Buffer out(20000);
  out.c_buf();
  AllocCounter allocs(state);
  for (auto _ : state) {
    out.setSize(0);
    BufferSerializer writer(out);
    for (Message* m : batch) MessageConverter::serialize(m, writer);
    benchmark::DoNotOptimize(out.c_buf());
  }
  state.SetBytesProcessed(state.iterations() * out.size());
  state.SetItemsProcessed(state.iterations() * 10);
  for (Message* m : batch) Message::destroy(m);
}
BENCHMARK(EncodeConverter)->Name("Encode/MessageConverter");

void PutInt(std::vector<unsigned char>& out, int32_t v) {
  uint32_t n = htonl(static_cast<uint32_t>(v));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&n);
  out.insert(out.end(), p, p + 4);
}
void PutBytes(std::vector<unsigned char>& out, const void* p, size_t n) {
  PutInt(out, static_cast<int32_t>(n));
  out.insert(out.end(), static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
}

void EncodeVector(benchmark::State& state) {
  std::vector<ItemSubscriptionResponseMessage*> batch = Responses();
  std::vector<unsigned char> out;
  out.reserve(20000);
  AllocCounter allocs(state);
  for (auto _ : state) {
    out.clear();
    for (ItemSubscriptionResponseMessage* m : batch) {
      PutInt(out, m->type);
      PutInt(out, m->connectionHandle);
      PutInt(out, m->requestHandle);
      PutInt(out, m->closureHandle);
      PutInt(out, m->msgType);
      PutInt(out, m->msgStatus);
      PutBytes(out, m->itemSubject.data(), m->itemSubject.size());
      PutBytes(out, m->subject.data(), m->subject.size());
      PutBytes(out, m->dataStatus.data(), m->dataStatus.size());
      PutBytes(out, m->updateData.c_buf(), static_cast<size_t>(m->updateData.size()));
      PutBytes(out, m->entitlementData.c_buf(), static_cast<size_t>(m->entitlementData.size()));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
  state.SetItemsProcessed(state.iterations() * 10);
  for (Message* m : batch) Message::destroy(m);
}
BENCHMARK(EncodeVector)->Name("Encode/StdVector");

}  // namespace

BENCHMARK_MAIN();
