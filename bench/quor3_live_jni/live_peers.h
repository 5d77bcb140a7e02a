// Helpers of the live benchmark: allocation counts per thread, ryxd and
// quor3d as child processes with quor3d's control socket, a thread running
// the process-wide event notifier as the adapter's bus thread does, and the
// receivers in C (a bare bus-client listener and the Quor3 client).
#ifndef BENCH_QUOR3_LIVE_JNI_LIVE_PEERS_H
#define BENCH_QUOR3_LIVE_JNI_LIVE_PEERS_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "busclient/ryx_client.h"

class MoxDummyEx;
class MoxQuor3SubHandle;
struct _MoxEventId;

namespace livebench {

// ------------------------------------------------------------ allocations

// Allocations (malloc, calloc, realloc) made so far by each thread that has
// allocated, by kernel thread id.
std::map<pid_t, uint64_t> AllocationsByThread();
// CPU nanoseconds used so far by each thread of the process.
std::map<pid_t, uint64_t> CpuByThread();
// The kernel thread's name ("" once it has ended).
std::string ThreadName(pid_t tid);
// Allocations so far of the threads whose name is name, except except.
uint64_t AllocationsNamed(const std::string& name, pid_t except = 0);
pid_t CurrentTid();
// From now on every 101st allocation of these threads (at most four) keeps
// its call stack; PrintSampledStacks writes them to standard error.
void SampleStacks(const std::vector<pid_t>& tids);
void PrintSampledStacks();
// The name of the threads of this program that nobody renamed.
std::string ProgramThreadName();

// ------------------------------------------------------------ processes

class Child {
 public:
  ~Child() { Stop(); }
  // Starts argv[0] from this program's folder; false when it does not write
  // its first line within 20 s.
  bool Start(const std::vector<std::string>& argv);
  void Stop();
  const std::string& line() const { return line_; }
  // CPU seconds (user and system) the program has used so far.
  double CpuSeconds() const;

 private:
  pid_t pid_ = -1;
  std::string line_;
};

// ryxd on a free port and quor3d on it with a control socket, serving
// `items` items of 7 fields (3 REAL, 3 UINT, a time) with subjects longer
// than a short string holds.
struct Feed {
  bool Start(int items);
  // One control line; true when answered "ok".
  bool Ok(const std::string& line);
  std::string daemon() const { return "tcp:127.0.0.1:" + std::to_string(daemonPort); }
  std::vector<std::string> subjects;
  Child ryxd, quor3d;
  int daemonPort = 0, controlPort = 0;
  int control = -1;
  ~Feed();
};

// ------------------------------------------------------------ notifier thread

// A thread named name that runs the process-wide event notifier on the
// custom session, as the adapter's bus thread does. setUp runs on it first
// (bus sessions made with ryx_InitCst run on it), tearDown after the loop.
class NotifierThread {
 public:
  NotifierThread(const char* name, std::function<bool()> setUp, std::function<void()> tearDown);
  ~NotifierThread() { Stop(); }
  // False when setUp failed.
  bool Start();
  void Stop();
  // Parks the thread (within 5 ms) until Release: what arrives meanwhile
  // waits in the daemon and the socket.
  void Hold();
  void Release() { hold_.store(false); }

 private:
  static void OnTimer(void* closure, struct _MoxEventId* id);
  void Body();
  std::string name_;
  std::function<bool()> setUp_;
  std::function<void()> tearDown_;
  std::thread thread_;
  std::atomic<int> state_{0};  // 1 up, -1 failed
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_{false}, parked_{false};
};

// ------------------------------------------------------------ C receivers

// Counts what arrives; written by one thread, read by another.
struct Counter {
  std::atomic<uint64_t> n{0};
  void Add() { n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  uint64_t Get() const { return n.load(std::memory_order_acquire); }
};

// A bus session listening to each subject. With capture on, it keeps the
// first whole bus message (as read from the daemon) of each subject.
struct BareListener {
  bool Start(const Feed& feed);
  void Stop();
  Counter received;
  std::atomic<bool> capture{false};
  std::map<std::string, std::string> frames;  // subject -> bytes (loop thread only while running)
  std::unique_ptr<NotifierThread> loop;
  ryx_Session session = nullptr;

 private:
  static void OnMessage(ryx_Session s, const void* subject, const void* reply, ryxmsg_Type type,
                        uint32_t size, const void* data, void* closure);
};

// The Quor3 client (MoxDummyEx, caching off) on one bus session, one
// subscription per subject, counting images and updates in its callback.
struct Quor3Client {
  bool Start(const Feed& feed);
  void Stop();
  Counter received;
  std::unique_ptr<NotifierThread> loop;
  ryx_Session session = nullptr;
  MoxDummyEx* table = nullptr;
  std::vector<MoxQuor3SubHandle*> handles;
};

// Sends "flood n" and waits until got() has grown by n; seconds from the
// command to the last arrival, or -1 after limitMs.
double Burst(Feed& feed, uint64_t n, const std::function<uint64_t()>& got, int limitMs = 60000);
// The same with the receiver held (hold) until the whole flood has passed
// the daemon; seconds from release to the last arrival, or -1.
double Backlog(Feed& feed, uint64_t n, const std::function<uint64_t()>& got, const std::function<void()>& hold,
               const std::function<void()>& release, int limitMs = 60000);

}  // namespace livebench

#endif  // BENCH_QUOR3_LIVE_JNI_LIVE_PEERS_H
