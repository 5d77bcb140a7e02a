// Service tokens: one-byte tokens of service names, read once from the file
// "service.tokens" (or the one chan_SetTokenFile names), and the channel
// value of a service.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/MoxPath.h"
#include "mox/MoxSystem.h"
#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxChannels_int.h"

namespace {

const char kDefaultTokenFile[] = "service.tokens";
// Slots are indexed by token. Slot 0 is never filled, because 0 is chan_ServiceToken's answer for
// an unknown service.
const int kTokens = 256;
const size_t kMaxName = 31;    // names of 32 characters or more are skipped
const size_t kMaxLine = 4096;  // longer lines are skipped whole

char** serviceNames = nullptr;  // kTokens names, read once
char* serviceFileName = nullptr;
ChannelValue* madeChannel = nullptr;  // chan_MakeChannel's result

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// One line: a decimal token, white space, a name. False for anything else.
bool ParseLine(const char* line, long* token, const char** name, size_t* nameLen) {
  const char* p = line;
  while (IsSpace(*p)) ++p;
  const char* digits = p;
  if (*digits == '+' || *digits == '-') ++digits;
  // strtol would report 0 for a line without digits, so a digit is required first, after at most
  // one sign.
  if (*digits < '0' || *digits > '9') return false;
  // strtol sets errno on overflow but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  long t = std::strtol(p, &end, 10);
  if (errno == ERANGE || t > INT_MAX || t < INT_MIN) return false;
  p = end;
  while (IsSpace(*p)) ++p;
  if (!*p) return false;
  // The name ends at the next white space and the rest of the line is ignored: "7 quotes extra"
  // gives token 7 and a name of length 6.
  const char* n = p;
  while (*p && !IsSpace(*p)) ++p;
  *token = t;
  *name = n;
  *nameLen = static_cast<size_t>(p - n);
  return true;
}

void ReadTokens(FILE* f, const char* file) {
  char* line = nullptr;
  size_t cap = 0;
  ssize_t got;
  int lineNo = 0;
  // getline reuses and enlarges one buffer, so names must be copied out of it and it is freed once
  // after the loop.
  while ((got = getline(&line, &cap, f)) >= 0) {
    ++lineNo;
    if (static_cast<size_t>(got) > kMaxLine) continue;
    long token = 0;
    const char* name = nullptr;
    size_t len = 0;
    if (!ParseLine(line, &token, &name, &len)) continue;
    if (token < 1 || token >= kTokens) continue;
    if (len > kMaxName) {
      MoxOutput.Err("Service token name too long in %s line %d, skipped\n", file, lineNo);
      continue;
    }
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (!copy) continue;
    std::memcpy(copy, name, len);
    copy[len] = '\0';
    // When a token appears twice the later line wins, and the earlier copy is freed.
    std::free(serviceNames[token]);
    serviceNames[token] = copy;
  }
  std::free(line);
}

void LoadTokens() {
  // The table stays allocated even if the file could not be opened, so a failed load is not tried
  // again on each lookup.
  if (serviceNames) return;
  serviceNames = static_cast<char**>(std::calloc(kTokens, sizeof(char*)));
  if (!serviceNames) return;
  const char* file = serviceFileName ? serviceFileName : kDefaultTokenFile;
  FILE* f = zokFopen(file, "r");
  if (!f) {
    MoxOutput.Err("Cannot open service token file: %s\n", file);
  } else {
    ReadTokens(f, file);
    std::fclose(f);
  }
  // Freed only now because file may point to it. A name set after the load has no effect until the
  // table is reset.
  std::free(serviceFileName);
  serviceFileName = nullptr;
}

// The classful network of a network-order address, host part 0.
uint32_t NetworkOf(uint32_t addrNet) {
  uint32_t a = ntohl(addrNet);
  uint32_t mask;
  if ((a & 0x80000000u) == 0)
    mask = 0xFF000000u;
  else if ((a & 0xC0000000u) == 0x80000000u)
    mask = 0xFFFF0000u;
  else
    mask = 0xFFFFFF00u;
  return htonl(a & mask);
}

}  // namespace

void chan_ResetTokensForTest() {
  if (serviceNames)
    for (int i = 0; i < kTokens; ++i) std::free(serviceNames[i]);
  std::free(serviceNames);
  serviceNames = nullptr;
  std::free(serviceFileName);
  serviceFileName = nullptr;
}

extern "C" {

void chan_SetTokenFile(char* file) {
  std::free(serviceFileName);
  serviceFileName = file ? strdup(file) : nullptr;
}

// Does not load the file itself: the answer is null until a service has been looked up.
char* chan_TokenName(int token) {
  if (!serviceNames || token < 0 || token >= kTokens) return nullptr;
  return serviceNames[token];
}

int chan_ServiceToken(char* service) {
  LoadTokens();
  if (!serviceNames || !service) return 0;
  // The search goes upwards, so a name listed under several tokens yields the lowest.
  for (int t = 1; t < kTokens; ++t)
    if (serviceNames[t] && std::strcmp(serviceNames[t], service) == 0) return t;
  return 0;
}

// The result is one buffer shared by all calls: the next call overwrites it, and callers must not
// free it. An unknown service gives null.
ChannelValue* chan_MakeChannel(char* service, char* host) {
  int t = chan_ServiceToken(service);
  if (t == 0) return nullptr;
  uint32_t addr;
  ChanSel sel;
  if (!host) {
    addr = NetworkOf(chan_OwnHost());
    // Without a host the broadcast bit is set: token 5 becomes 0x85 and the selector 0x15850000.
    // With a host the same token gives 0x15050000.
    sel = 0x15000000u + ((static_cast<uint32_t>(t) | 0x80u) << 16);
  } else {
    // "." names this host; any other name is looked up.
    addr = std::strcmp(host, ".") == 0 ? chan_OwnHost() : zok_gethostaddr(host);
    sel = 0x15000000u + (static_cast<uint32_t>(t) << 16);
  }
  if (!madeChannel) madeChannel = static_cast<ChannelValue*>(std::calloc(1, 64));
  if (!madeChannel) return nullptr;
  cv_CreateInet(2, &sel, 3037, reinterpret_cast<char*>(&addr), madeChannel);
  return madeChannel;
}

}  // extern "C"

uint32_t chan_OwnHost() {
  // Looked up on the first call only; later calls return the stored address.
  static uint32_t own = zok_gethostaddr(nullptr);
  return own;
}
