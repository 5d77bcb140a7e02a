// Where the channel server is: an address text ("host:port", ":port",
// "port") from the command line or the environment, or a "mox_api.cf" text
// with LINK_PORT and LINK_TYPE. The first byte picks which: 'a' an address,
// anything else a configuration file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mox/MoxCfile.h"
#include "mox/MoxOutput.h"
#include "mox/direct/MoxDirect.h"

namespace {

class Quiet : public MoxCfileReporter {
 public:
  void Error(MoxCfileError, const char*, const char*, int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  MoxOutput.err = quiet;
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 'a') {
    char* host = nullptr;
    int port = 0;
    bool tcpOnly = false;
    if (MoxDirect::ParseAddress(text.c_str(), "fuzz", &host, &port, &tcpOnly)) {
      if (tcpOnly && (!host || !*host)) std::abort();
      if (port < 0) std::abort();
    } else if (host) {
      std::abort();
    }
    std::free(host);
    return 0;
  }
  static std::string path = "/tmp/moxdirect_address_fuzz." + std::to_string(getpid()) + ".cf";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return 0;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  MoxCfile file;
  Quiet reporter;
  int port = 4500, count = 0;
  MoxDirectType types[MoxDirect::kMaxTypes];
  if (file.ReadFile(path.c_str(), &reporter))
    MoxDirect::ReadLinkConfig(&file, &port, &count, types);
  if (count < 0 || count > MoxDirect::kMaxTypes) std::abort();
  for (int i = 0; i < count; ++i)
    if (types[i] < MOXDIRECT_DEFAULT || types[i] > MOXDIRECT_SHMEM) std::abort();
  std::remove(path.c_str());
  return 0;
}
