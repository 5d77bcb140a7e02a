// troxTroxJNI seen from Java: a JVM started in this process (invocation
// API) runs two peers in one thread, driven from here. Ping-pong round trips
// and one-way batches of 64 messages of 64 B, 1 KiB and 16 KiB through Trox
// channels woken through NIO selectors by the notifier thread, next to plain
// NIO SocketChannels with a Selector and the same 4-byte length in front of
// each message. The counter notifier_ns/msg is the CPU time of the notifier
// thread ("troxNotifier", read from /proc/self/task/*/schedstat) per message.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr int kBatch = 64;

JavaVM *g_vm = nullptr;
JNIEnv *g_env = nullptr;
jclass g_bench = nullptr;
jmethodID g_setUp, g_tearDown, g_pingPong, g_oneWay;

void fatal(const char *what) {
  if (g_env && g_env->ExceptionCheck()) g_env->ExceptionDescribe();
  std::fprintf(stderr, "bench_trox_jni: %s\n", what);
  std::exit(1);
}

bool startJvm() {
  std::string classPath = std::string("-Djava.class.path=") + Q3_TROX_CLASSPATH;
  // TROX_JNI_LIBRARY_DIR runs the benchmark against another build of the
  // library (an earlier one, to compare).
  const char *libraryDir = std::getenv("TROX_JNI_LIBRARY_DIR");
  std::string libraryPath = std::string("-Djava.library.path=") +
                            (libraryDir && *libraryDir ? libraryDir : Q3_TROX_LIBRARY_DIR);
  JavaVMOption options[2];
  options[0].optionString = const_cast<char *>(classPath.c_str());
  options[1].optionString = const_cast<char *>(libraryPath.c_str());
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_10;
  args.nOptions = 2;
  args.options = options;
  args.ignoreUnrecognized = JNI_FALSE;
  if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void **>(&g_env), &args) != JNI_OK) return false;
  jclass local = g_env->FindClass("com/orlekhalvane/trox/bench/TroxJniBench");
  if (!local) return false;
  g_bench = static_cast<jclass>(g_env->NewGlobalRef(local));
  g_setUp = g_env->GetStaticMethodID(g_bench, "setUp", "(Ljava/lang/String;I)V");
  g_tearDown = g_env->GetStaticMethodID(g_bench, "tearDown", "()V");
  g_pingPong = g_env->GetStaticMethodID(g_bench, "pingPong", "()V");
  g_oneWay = g_env->GetStaticMethodID(g_bench, "oneWay", "(I)V");
  return g_setUp && g_tearDown && g_pingPong && g_oneWay;
}

void call(jmethodID method, const char *what) {
  g_env->CallStaticVoidMethod(g_bench, method);
  if (g_env->ExceptionCheck()) fatal(what);
}

// CPU nanoseconds of the notifier thread so far (0 when it is not running).
int64_t notifierCpu() {
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return 0;
  int64_t total = 0;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "troxNotifier") continue;
    std::ifstream stat(base + "/schedstat");
    int64_t ns = 0;
    stat >> ns;
    total += ns;
  }
  closedir(dir);
  return total;
}

void setUp(const char *kind, int64_t size) {
  jstring k = g_env->NewStringUTF(kind);
  g_env->CallStaticVoidMethod(g_bench, g_setUp, k, static_cast<jint>(size));
  g_env->DeleteLocalRef(k);
  if (g_env->ExceptionCheck()) fatal("setUp");
}

void report(benchmark::State &state, int64_t messages, int64_t cpuBefore) {
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * state.range(0));
  state.counters["notifier_ns/msg"] =
      messages ? static_cast<double>(notifierCpu() - cpuBefore) / static_cast<double>(messages)
               : 0.0;
}

void PingPong(benchmark::State &state, const char *kind) {
  setUp(kind, state.range(0));
  int64_t cpu = notifierCpu();
  for (auto _ : state) call(g_pingPong, "pingPong");
  report(state, 2 * static_cast<int64_t>(state.iterations()), cpu);
  call(g_tearDown, "tearDown");
}

void OneWay(benchmark::State &state, const char *kind) {
  setUp(kind, state.range(0));
  int64_t cpu = notifierCpu();
  for (auto _ : state) {
    g_env->CallStaticVoidMethod(g_bench, g_oneWay, static_cast<jint>(kBatch));
    if (g_env->ExceptionCheck()) fatal("oneWay");
  }
  report(state, kBatch * static_cast<int64_t>(state.iterations()), cpu);
  call(g_tearDown, "tearDown");
}

void BM_TroxPingPong(benchmark::State &state) { PingPong(state, "trox"); }
void BM_NioPingPong(benchmark::State &state) { PingPong(state, "nio"); }
void BM_TroxOneWay(benchmark::State &state) { OneWay(state, "trox"); }
void BM_NioOneWay(benchmark::State &state) { OneWay(state, "nio"); }

BENCHMARK(BM_TroxPingPong)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_NioPingPong)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_TroxOneWay)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_NioOneWay)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!startJvm()) fatal("cannot start the JVM with the benchmark classes");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
