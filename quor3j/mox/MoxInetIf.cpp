/*
 * Answers lookups of local IPv4 interfaces from one shared table, built under a mutex by the first
 * lookup that needs it. Host and network names are resolved to a number and passed on to
 * match_addr or match_net, which compare masked addresses; interface names are compared as text.
 * The public functions take the address or broadcast address out of the entry found, or hand out
 * the entry itself. The outcome is left in the shared inetif_error.
 */
#include "mox/MoxInetIf.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/MoxSystem.h"

int inetif_error = 0;
int inetif_errno = 0;

namespace {

// All ones: the answer when there is no address, and as a netmask one that matches only the exact
// address.
const uint32_t kNone = 0xffffffffu;

// FAILED lasts until _mox_iftab_reset, so later lookups do not try the build again.
enum State { NOT_BUILT, BUILT, FAILED };

// Guards g_state and the building of g_tab. Lookups read g_tab after letting go of it, which
// relies on a built table changing only in _mox_iftab_reset.
std::mutex g_build_mutex;
State g_state = NOT_BUILT;
// Never destroyed: a thread may still look an address up while the process
// exits.
std::vector<MoxInetIface>& g_tab = *new std::vector<MoxInetIface>;

// Counts in host order: 0xFFFFFF00 gives 8. A zero mask must return early, since the loop would
// never meet a set bit.
int host_bits(uint32_t netmask_net) {
  uint32_t m = ntohl(netmask_net);
  if (m == 0 || (m & 1)) return 0;
  int n = 0;
  while (!(m & 1)) {
    m >>= 1;
    ++n;
  }
  return n;
}

void fill(MoxInetIface& e, const char* name, uint32_t addr, uint32_t broad, uint32_t mask) {
  std::memset(&e, 0, sizeof e);
  // At most MOX_INETIF_NAME_MAX characters; the memset left the NUL after them.
  const size_t n = strnlen(name, MOX_INETIF_NAME_MAX);
  std::memcpy(e.name, name, n);
  e.addr = addr;
  e.broadaddr = broad;
  e.netmask = mask;
  e.net = addr & mask;
  e.hostbits = host_bits(mask);
}

// A MOX_NETWORK_INTERFACES file that can't be opened or parsed ends the process; there is no
// falling back to the system's interfaces.
[[noreturn]] void file_failure(const char* error, const char* file) {
  MoxOutput.Err("\nErrors processing MOX_NETWORK_INTERFACES file:\n  Error = %s\n  File  = %s\n\n",
                error, file);
  std::exit(-1);
}

void build_from_file(const char* file) {
  FILE* f = std::fopen(file, "r");
  if (!f) file_failure("Can't open file for read", file);
  // Sized to the maximum so that the reader can fill it in place, then cut to the entries read;
  // lines past that maximum are not read.
  g_tab.resize(MOX_INETIF_FILE_MAX);
  int n = _mox_iftab_read(f, g_tab.data(), MOX_INETIF_FILE_MAX);
  std::fclose(f);
  if (n < 0) file_failure("Missing tokens <ifname> <ifaddr> <ifbaddr> <netmask>", file);
  g_tab.resize(static_cast<size_t>(n));
  g_state = BUILT;
}

void build_from_system(FILE* debug) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    inetif_errno = errno;
    inetif_error = 20;
    g_state = FAILED;
    return;
  }
  std::vector<struct ifreq> reqs(128);
  struct ifconf ifc;
  ifc.ifc_len = static_cast<int>(reqs.size() * sizeof(struct ifreq));
  ifc.ifc_req = reqs.data();
  if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
    inetif_errno = errno;
    inetif_error = 21;
    g_state = FAILED;
    close(fd);
    return;
  }
  // The ioctl changed ifc_len from the buffer's size to the bytes it filled, so this counts the
  // entries returned, at most 128.
  int count = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
  if (debug) {
    std::fprintf(debug, "ifc_len        = %d\n", ifc.ifc_len);
    std::fprintf(debug, "sizeof(ifreq)  = %d\n", static_cast<int>(sizeof(struct ifreq)));
    std::fprintf(debug, "num interfaces = %d\n", count);
  }
  g_tab.clear();
  for (int i = 0; i < count; ++i) {
    struct ifreq req = reqs[static_cast<size_t>(i)];
    if (req.ifr_addr.sa_family != AF_INET) continue;
    char name[IFNAMSIZ + 1];
    // ifr_name may fill all IFNAMSIZ bytes without a NUL, hence the extra byte.
    std::memcpy(name, req.ifr_name, IFNAMSIZ);
    name[IFNAMSIZ] = '\0';
    uint32_t addr = reinterpret_cast<struct sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr;
    uint32_t broad = kNone, mask = kNone;
    // A loopback entry keeps the all-ones mask and so matches only its own address. The same holds
    // for an entry whose broadcast query fails, since its mask is then not asked for.
    if (addr == htonl(INADDR_LOOPBACK)) {
      broad = addr;
    } else {
      struct ifreq q = reqs[static_cast<size_t>(i)];
      if (ioctl(fd, SIOCGIFBRDADDR, &q) == 0) {
        broad = reinterpret_cast<struct sockaddr_in*>(&q.ifr_broadaddr)->sin_addr.s_addr;
        // The answers share a union with the address in ifreq, so the mask query starts from a
        // fresh copy.
        q = reqs[static_cast<size_t>(i)];
        if (ioctl(fd, SIOCGIFNETMASK, &q) == 0)
          mask = reinterpret_cast<struct sockaddr_in*>(&q.ifr_netmask)->sin_addr.s_addr;
      }
    }
    MoxInetIface e;
    fill(e, name, addr, broad, mask);
    g_tab.push_back(e);
  }
  close(fd);
  g_state = BUILT;
}

// Builds the table on first use; false (inetif_error set) when it cannot be.
bool ensure_table(FILE* debug = nullptr) {
  // Held through the whole build, so a second thread waits and then finds the table finished.
  std::lock_guard<std::mutex> guard(g_build_mutex);
  if (g_state == NOT_BUILT) {
    if (debug) std::fprintf(debug, "\n\nMox API interface initialization\n\n");
    const char* file = std::getenv("MOX_NETWORK_INTERFACES");
    if (file)
      build_from_file(file);
    else
      build_from_system(debug);
    if (g_state == FAILED) return false;
  }
  // The call whose build failed leaves 20 or 21 in inetif_error; later ones get 1.
  if (g_state == FAILED) {
    inetif_error = 1;
    return false;
  }
  return true;
}

const MoxInetIface* match_addr(uint32_t addr) {
  if (!ensure_table()) return nullptr;
  for (const MoxInetIface& e : g_tab) {
    // The first matching entry wins. The nonzero test keeps an entry with a zero mask, whose net
    // is 0 too, from matching every address.
    uint32_t masked = addr & e.netmask;
    if (masked != 0 && masked == e.net) {
      inetif_error = 0;
      return &e;
    }
  }
  inetif_error = 1;
  return nullptr;
}

// Takes the number in host order and shifts it until its top byte is nonzero: 10 becomes
// 0x0A000000. Zero is turned away first, as the shifting would never end.
const MoxInetIface* match_net(uint32_t net) {
  if (net == 0) {
    if (ensure_table()) inetif_error = 1;
    return nullptr;
  }
  while (net < 0x01000000u) net <<= 8;
  return match_addr(htonl(net));
}

const MoxInetIface* match_host(const char* host) {
  uint32_t addr = zok_gethostaddr(host);
  if (addr == kNone) return nullptr;
  return match_addr(addr);
}

const MoxInetIface* match_netname(const char* network) {
  if (!network) {
    inetif_error = 50;
    return nullptr;
  }
  struct netent ne, *res = nullptr;
  char buf[1024];
  int h_err = 0;
  if (getnetbyname_r(network, &ne, buf, sizeof buf, &res, &h_err) != 0 || !res) {
    inetif_error = 50;
    return nullptr;
  }
  // Caught before match_net, which would report a zero number as 1, no match.
  if (res->n_net == 0) {
    inetif_error = 51;
    return nullptr;
  }
  return match_net(res->n_net);
}

const MoxInetIface* match_ifname(const char* ifname) {
  if (!ensure_table()) return nullptr;
  if (ifname) {
    for (const MoxInetIface& e : g_tab) {
      if (std::strcmp(e.name, ifname) == 0) {
        inetif_error = 0;
        return &e;
      }
    }
  }
  inetif_error = 1;
  return nullptr;
}

uint32_t addr_of(const MoxInetIface* e) { return e ? e->addr : kNone; }
uint32_t broad_of(const MoxInetIface* e) { return e ? e->broadaddr : kNone; }

void dotted(char* out, size_t size, uint32_t net_order) {
  uint32_t v = ntohl(net_order);
  std::snprintf(out, size, "%3d.%3d.%3d.%3d", static_cast<int>(v >> 24),
                static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
                static_cast<int>(v & 0xff));
}

}  // namespace

int _mox_iftab_read(FILE* f, MoxInetIface* tab, int max) {
  int n = 0;
  char line[MOX_INETIF_LINE_MAX + 2];
  while (n < max && std::fgets(line, sizeof line, f)) {
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] != '\n' && !std::feof(f)) {
      // Over-long line: the rest of it is not a line of its own.
      int ch;
      while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
      }
    }
    if (line[0] == '#' || line[0] == ' ' || line[0] == '\n' || line[0] == '\0') continue;
    const char* seps = " \t\r\n";
    char* save = nullptr;
    char* name = strtok_r(line, seps, &save);
    char* addr = strtok_r(nullptr, seps, &save);
    char* broad = strtok_r(nullptr, seps, &save);
    char* mask = strtok_r(nullptr, seps, &save);
    if (!name || !addr || !broad || !mask) return -1;
    // The mask is written as one hexadecimal number, highest byte first, and so needs htonl;
    // inet_addr already answers in network order.
    uint32_t m = static_cast<uint32_t>(std::strtoul(mask, nullptr, 16));
    fill(tab[n], name, inet_addr(addr), inet_addr(broad), htonl(m));
    ++n;
  }
  return n;
}

// Entries handed out earlier point into g_tab and must not be used after this. A failed build can
// be tried again afterwards.
void _mox_iftab_reset() {
  std::lock_guard<std::mutex> guard(g_build_mutex);
  g_state = NOT_BUILT;
  g_tab.clear();
}

uint32_t inetif_addr_byaddr(uint32_t a) { return addr_of(match_addr(a)); }
uint32_t inetif_addr_bynet(uint32_t n) { return addr_of(match_net(n)); }
uint32_t inetif_addr_byhostname(const char* h) { return addr_of(match_host(h)); }
uint32_t inetif_addr_bynetname(const char* n) { return addr_of(match_netname(n)); }
uint32_t inetif_addr_byifname(const char* i) { return addr_of(match_ifname(i)); }
uint32_t inetif_broadaddr_byaddr(uint32_t a) { return broad_of(match_addr(a)); }
uint32_t inetif_broadaddr_bynet(uint32_t n) { return broad_of(match_net(n)); }
uint32_t inetif_broadaddr_byhostname(const char* h) { return broad_of(match_host(h)); }
uint32_t inetif_broadaddr_bynetname(const char* n) { return broad_of(match_netname(n)); }
uint32_t inetif_broadaddr_byifname(const char* i) { return broad_of(match_ifname(i)); }
const MoxInetIface* inetif_iface_byaddr(uint32_t a) { return match_addr(a); }

void mox_debug_iftab(FILE* stream) {
  if (!stream) return;
  ensure_table(stream);
  std::fprintf(stream, "\n\nMox network interface debug. Found %d interfaces:\n\n",
               static_cast<int>(g_tab.size()));
  int k = 0;
  for (const MoxInetIface& e : g_tab) {
    char net[32], addr[32], broad[32];
    dotted(net, sizeof net, e.net);
    dotted(addr, sizeof addr, e.addr);
    dotted(broad, sizeof broad, e.broadaddr);
    // Numbers are shown most significant byte first, as the dotted forms.
    std::fprintf(stream,
                 " [%3d] interface name     = %s\n       network number     = %x  (%s)\n"
                 "       network address    = %x  (%s)\n       broadcast address  = %x  (%s)\n"
                 "       netmask            = %x\n       netshift           = %x\n\n",
                 ++k, e.name, ntohl(e.net), net, ntohl(e.addr), addr, ntohl(e.broadaddr), broad,
                 ntohl(e.netmask), e.hostbits);
  }
}
