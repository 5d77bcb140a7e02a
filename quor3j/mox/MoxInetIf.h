// Table of the local IPv4 network interfaces, read from the file named by
// MOX_NETWORK_INTERFACES or asked from the system on first use, with lookups
// by address, network, host, network name and interface name. Addresses are
// in network byte order; lookups answer -1 (or null) and set inetif_error to
// 1 when nothing matches.
#ifndef QUOR3J_MOX_MOXINETIF_H
#define QUOR3J_MOX_MOXINETIF_H

#include <cstdint>
#include <cstdio>

enum { MOX_INETIF_NAME_MAX = 16, MOX_INETIF_FILE_MAX = 32, MOX_INETIF_LINE_MAX = 500 };

struct MoxInetIface {
  char name[MOX_INETIF_NAME_MAX + 1];
  uint32_t net;        // addr & netmask
  uint32_t addr;
  uint32_t broadaddr;
  uint32_t netmask;
  int hostbits;        // trailing zero bits of the netmask (0 for 0 or odd)
};

// Outcome of the last operation (0 success, 1 no match, 10 allocation,
// 20 socket, 21 interface listing, 30 host name, 40 host unresolved, 41 host
// without address, 50 network unresolved, 51 network without number) and the
// errno of the last system failure.
extern int inetif_error;
extern int inetif_errno;

uint32_t inetif_addr_byaddr(uint32_t addr);
uint32_t inetif_addr_bynet(uint32_t net);
uint32_t inetif_addr_byhostname(const char* host);
uint32_t inetif_addr_bynetname(const char* network);
uint32_t inetif_addr_byifname(const char* ifname);
uint32_t inetif_broadaddr_byaddr(uint32_t addr);
uint32_t inetif_broadaddr_bynet(uint32_t net);
uint32_t inetif_broadaddr_byhostname(const char* host);
uint32_t inetif_broadaddr_bynetname(const char* network);
uint32_t inetif_broadaddr_byifname(const char* ifname);
const MoxInetIface* inetif_iface_byaddr(uint32_t addr);

// Prints the table (building it first when needed, with build details).
void mox_debug_iftab(FILE* stream);

// Reads interface lines from f into tab (at most max entries): lines that
// begin with '#', a blank or a newline are skipped, every other line holds
// name, address, broadcast address and hexadecimal netmask. Returns the
// number of entries, or -1 for a line with fewer than four fields.
int _mox_iftab_read(FILE* f, MoxInetIface* tab, int max);

// Forgets the table so that the next lookup builds it again (for tests).
void _mox_iftab_reset();

#endif
