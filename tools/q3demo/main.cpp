// q3demo: a publisher and a subscriber on the bus, on the local default
// daemon text tcp:PORT. Nothing is started by hand: the first session finds
// no daemon and the bus client starts ryxd (from PATH) itself. The subscriber
// prints every message as it arrives, answers a request, and a summary ends
// the run; the daemon that the client started is stopped at the end.
//
// Usage: q3demo [-port PORT] [-count N] [-keep]
//   -port PORT  daemon port (default 7521, or $Q3DEMO_PORT)
//   -count N    quotes to publish (default 12)
//   -keep       leave the started daemon running
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "busclient/ryx_client.h"

namespace {

constexpr int kDefaultPort = 7521;

struct Stats {
  std::map<std::string, int> bySubject;
  int messages = 0;
  uint64_t bytes = 0;
  int requests = 0;
  int replies = 0;
};

Stats g_stats;

// Prints one field of a nested message as name=value.
int printField(ryx_Session s, const char* name, ryxmsg_Type type, uint32_t size, const void* data,
               void* /*closure*/) {
  std::printf(" %s=", name != nullptr ? name : "");
  ryxmsg_PrintItem(s, type, size, data, stdout);
  return 0;
}

void printData(ryx_Session s, ryxmsg_Type type, uint32_t size, const void* data) {
  if (type == RYXMSG_TYPE_MSG && data != nullptr) {
    std::printf("{");
    int result = 0;
    ryxmsg_Apply(s, data, nullptr, printField, nullptr, &result);
    std::printf(" }");
  } else if (type == RYXMSG_TYPE_NONE) {
    std::printf("(no data)");
  } else {
    ryxmsg_PrintItem(s, type, size, data, stdout);
  }
}

void onMessage(ryx_Session s, const void* subject, const void* reply, ryxmsg_Type type,
               uint32_t size, const void* data, void* /*closure*/) {
  const char* subj = static_cast<const char*>(subject);
  ++g_stats.messages;
  ++g_stats.bySubject[subj];
  g_stats.bytes += size;
  std::printf("  [subscriber] %-22s reply=%-8s ", subj,
              reply != nullptr ? static_cast<const char*>(reply) : "-");
  printData(s, type, size, data);
  std::printf("\n");
  std::fflush(stdout);
}

// The subscriber also answers "demo.time" requests.
void onRequest(ryx_Session s, const void* subject, const void* reply, ryxmsg_Type type,
               uint32_t size, const void* data, void* closure) {
  onMessage(s, subject, reply, type, size, data, closure);
  ++g_stats.requests;
  if (reply == nullptr) return;
  char text[64];
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  ryx_Send(s, static_cast<const char*>(reply), RYXMSG_TYPE_STRING, 0, text);
}

void onReply(ryx_Session s, const void* subject, const void* /*reply*/, ryxmsg_Type type,
             uint32_t size, const void* data, void* /*closure*/) {
  ++g_stats.replies;
  std::printf("  [publisher]  reply on %s: ", static_cast<const char*>(subject));
  printData(s, type, size, data);
  std::printf("\n");
}

void onReady(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t, const void*,
             void* closure) {
  *static_cast<bool*>(closure) = true;
}

// Children of this process named ryxd: the daemon the client started.
std::vector<pid_t> startedDaemons() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (stat.substr(open + 1, close - open - 1) == "ryxd" && ppid == getpid())
      pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

void stopDaemons(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
    std::printf("stopped the daemon the client started (ryxd, pid %d)\n", static_cast<int>(pid));
  }
}

// Lets the session read what has arrived, for at most ms milliseconds or
// until the condition holds.
template <typename Pred>
void pump(ryx_Session s, int ms, Pred done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) ryx_NextMessage(s, 20);
}

int fail(const char* what, ryx_Session s, int rc) {
  std::fprintf(stderr, "q3demo: %s failed: %s (%d)\n", what, ryx_ErrorText(s, rc), rc);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int port = kDefaultPort;
  if (const char* env = std::getenv("Q3DEMO_PORT")) port = std::atoi(env);
  int count = 12;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "-count") == 0 && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "-keep") == 0) {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: q3demo [-port PORT] [-count N] [-keep]\n");
      return 2;
    }
  }
  if (port < 1 || port > 65535 || count < 0 || count > 100000) {
    std::fprintf(stderr, "q3demo: bad port or count\n");
    return 2;
  }
  std::string daemon = "tcp:" + std::to_string(port);
  auto t0 = std::chrono::steady_clock::now();

  std::printf("q3demo: publisher and subscriber on daemon text %s\n", daemon.c_str());
  ryx_Session sub = nullptr, pub = nullptr;
  // A daemon that the client starts inherits our standard error; keep its
  // log lines off the terminal while the first session connects.
  fflush(stderr);
  int savedErr = dup(2);
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (savedErr >= 0 && devNull >= 0) dup2(devNull, 2);
  int rc = ryx_InitSync(&sub, "DEMO", "", daemon.c_str());
  if (savedErr >= 0) {
    dup2(savedErr, 2);
    close(savedErr);
  }
  if (devNull >= 0) close(devNull);
  if (rc != 0) return fail("subscriber session", nullptr, rc);
  std::vector<pid_t> started = startedDaemons();
  std::printf("subscriber connected as %s%s\n", _ryx_SessionName(sub),
              started.empty() ? " (a daemon was already running)"
                              : " (no daemon answered: the client started ryxd)");

  ryx_ListenId lQuotes, lNews, lTime, lReady;
  bool ready = false;
  if ((rc = ryx_ListenSubject(sub, &lQuotes, "demo.quotes.>", onMessage, nullptr)) != 0 ||
      (rc = ryx_ListenSubject(sub, &lNews, "demo.news", onMessage, nullptr)) != 0 ||
      (rc = ryx_ListenSubject(sub, &lTime, "demo.time", onRequest, nullptr)) != 0 ||
      (rc = ryx_ListenSubject(sub, &lReady, "demo.ready", onReady, &ready)) != 0)
    return fail("listen", sub, rc);
  // Our own message coming back shows that the daemon has the listens.
  ryx_Send(sub, "demo.ready", RYXMSG_TYPE_NONE, 0, nullptr);
  pump(sub, 5000, [&] { return ready; });
  std::printf("subscriber listens on demo.quotes.>, demo.news and demo.time\n");

  rc = ryx_InitSync(&pub, "DEMO", "", daemon.c_str());
  if (rc != 0) return fail("publisher session", nullptr, rc);
  std::printf("publisher connected as %s\n\n", _ryx_SessionName(pub));

  static const char* symbols[] = {"ACME", "GLOBEX", "INITECH", "UMBRELLA"};
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    const char* sym = symbols[i % 4];
    unsigned char quote[256];
    double bid = 100.0 + (i * 37 % 50) / 4.0, ask = bid + 0.25;
    int32_t size = 100 * (1 + i % 7);
    ryxmsg_Init(pub, quote, sizeof quote);
    ryxmsg_Append(pub, quote, sizeof quote, "symbol", RYXMSG_TYPE_STRING, 0, sym);
    ryxmsg_Append(pub, quote, sizeof quote, "bid", RYXMSG_TYPE_REAL, 8, &bid);
    ryxmsg_Append(pub, quote, sizeof quote, "ask", RYXMSG_TYPE_REAL, 8, &ask);
    ryxmsg_Append(pub, quote, sizeof quote, "size", RYXMSG_TYPE_INT, 4, &size);
    std::string subject = std::string("demo.quotes.") + sym;
    rc = (i % 5 == 4)
             ? ryx_SendWithReply(pub, subject.c_str(), "demo.acks", RYXMSG_TYPE_MSG, 0, quote)
             : ryx_Send(pub, subject.c_str(), RYXMSG_TYPE_MSG, 0, quote);
    if (rc != 0) return fail("send", pub, rc);
    ++sent;
    if (i % 4 == 3) {
      ryx_Send(pub, "demo.news", RYXMSG_TYPE_STRING, 0, "markets steady");
      ++sent;
    }
    pump(sub, 2000, [&] { return g_stats.messages >= sent; });
  }

  // A request and its reply through the publisher's private inbox.
  ryx_ListenId lRpc;
  rc = ryx_Rpc(pub, &lRpc, "demo.time", RYXMSG_TYPE_STRING, 0, "what time is it?", onReply,
               nullptr);
  if (rc != 0) return fail("request", pub, rc);
  ++sent;
  pump(sub, 2000, [&] { return g_stats.requests > 0; });
  pump(pub, 2000, [&] { return g_stats.replies > 0; });
  ryx_Close(pub, lRpc);

  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                  .count();
  std::printf("\nsummary: %d sent, %d received (%llu data bytes), %d request answered, "
              "%.0f ms\n",
              sent, g_stats.messages, static_cast<unsigned long long>(g_stats.bytes),
              g_stats.replies, ms);
  for (const auto& kv : g_stats.bySubject)
    std::printf("  %-22s %d\n", kv.first.c_str(), kv.second);

  ryx_Term(pub);
  ryx_Term(sub);
  if (!started.empty()) {
    if (keep)
      std::printf("the started daemon keeps running on %s (pid %d)\n", daemon.c_str(),
                  static_cast<int>(started[0]));
    else
      stopDaemons(started);
  }
  bool ok = g_stats.messages == sent && g_stats.replies == 1;
  std::printf("%s\n", ok ? "demo complete" : "demo INCOMPLETE: messages missing");
  return ok ? 0 : 1;
}
