// The namespace rig of the multicast tests: a hub namespace with a bridge
// and one namespace per node on a veth pair (MTU 9000), addresses in
// 198.18.78.0/24, a 224.0.0.0/4 route and lo up; loss by an nftables rule on
// a node's ingress. Names carry the process id; the rig removes what it made,
// and removeStale() what processes now gone left behind.
#ifndef TOOLS_FENLPEER_TESTS_NETNS_RIG_H
#define TOOLS_FENLPEER_TESTS_NETNS_RIG_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer_process.h"

namespace fenlpeer_test {

constexpr char kPrefix[] = "fenlt";  // namespaces: fenlt<pid>h (hub), fenlt<pid>n<i>

inline std::string hubName(pid_t pid) { return kPrefix + std::to_string(pid) + "h"; }
inline std::string nodeName(pid_t pid, int i) {
  return kPrefix + std::to_string(pid) + "n" + std::to_string(i);
}
inline std::string nodeAddress(int i) { return "198.18.78." + std::to_string(10 + i); }
// The node's address on the second network (arbitration runs).
inline std::string nodeAddress2(int i) { return "198.18.79." + std::to_string(10 + i); }

// Why the namespaces cannot be built here, or "" when they can.
inline std::string missingTools() {
  if (geteuid() != 0) return "not running as root";
  if (run({"ip", "-V"}) != 0) return "the ip program (iproute2) is missing";
  if (run({"nft", "--version"}) != 0) return "the nft program (nftables) is missing";
  const std::string probe = kPrefix + std::to_string(getpid()) + "p";
  if (run({"ip", "netns", "add", probe}) != 0) return "network namespaces cannot be made";
  run({"ip", "netns", "del", probe});
  return "";
}

// Removes the namespaces that earlier runs of processes now gone left.
inline void removeStale() {
  DIR *d = opendir("/run/netns");
  if (!d) return;
  std::vector<std::string> stale;
  while (struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.rfind(kPrefix, 0) != 0) continue;
    const pid_t pid = pid_t(atol(n.c_str() + sizeof kPrefix - 1));
    struct stat st;
    if (pid > 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) stale.push_back(n);
  }
  closedir(d);
  for (const std::string &n : stale) run({"ip", "netns", "del", n});
}

// The hub and the nodes; the destructor removes them (a namespace takes its
// veth ends with it).
class Rig {
 public:
  // With networks 2 the hub gets a second bridge and every node a second
  // leg on it (veth1, addresses 198.18.79.0/24).
  explicit Rig(int nodes, int networks = 1) : pid_(getpid()), nodes_(nodes), networks_(networks) {}
  ~Rig() {
    for (const std::string &n : made_) run({"ip", "netns", "del", n});
  }

  // Builds everything; "" or the command that failed.
  std::string build() {
    const std::string hub = hubName(pid_);
    if (!step({"ip", "netns", "add", hub})) return failed_;
    made_.push_back(hub);
    if (!step({"ip", "-n", hub, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) ||
        !step({"ip", "-n", hub, "link", "set", "br0", "up"}) ||
        !step({"ip", "-n", hub, "link", "set", "lo", "up"}))
      return failed_;
    for (int i = 0; i < nodes_; ++i) {
      const std::string ns = nodeName(pid_, i), hubEnd = "n" + std::to_string(i);
      if (!step({"ip", "netns", "add", ns})) return failed_;
      made_.push_back(ns);
      if (!step({"ip", "-n", ns, "link", "add", "veth0", "mtu", "9000", "type", "veth", "peer",
                 "name", hubEnd, "mtu", "9000", "netns", hub}) ||
          !step({"ip", "-n", hub, "link", "set", hubEnd, "master", "br0", "up"}) ||
          !step({"ip", "-n", ns, "addr", "add", nodeAddress(i) + "/24", "dev", "veth0"}) ||
          !step({"ip", "-n", ns, "link", "set", "veth0", "up"}) ||
          !step({"ip", "-n", ns, "link", "set", "lo", "up"}) ||
          !step({"ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "veth0"}))
        return failed_;
    }
    if (networks_ > 1) {
      if (!step({"ip", "-n", hub, "link", "add", "br1", "type", "bridge", "mcast_snooping", "0"}) ||
          !step({"ip", "-n", hub, "link", "set", "br1", "up"}))
        return failed_;
      for (int i = 0; i < nodes_; ++i) {
        const std::string ns = nodeName(pid_, i), hubEnd = "m" + std::to_string(i);
        if (!step({"ip", "-n", ns, "link", "add", "veth1", "mtu", "9000", "type", "veth", "peer",
                   "name", hubEnd, "mtu", "9000", "netns", hub}) ||
            !step({"ip", "-n", hub, "link", "set", hubEnd, "master", "br1", "up"}) ||
            !step({"ip", "-n", ns, "addr", "add", nodeAddress2(i) + "/24", "dev", "veth1"}) ||
            !step({"ip", "-n", ns, "link", "set", "veth1", "up"}))
          return failed_;
      }
    }
    return "";
  }

  // Drops percent of what arrives on node i's end of its leg (veth0 on the
  // first network, veth1 on the second).
  std::string loss(int i, int percent, const std::string &dev = "veth0") {
    // 100 cuts the leg.
    const std::string rule =
        percent >= 100 ? "" : "numgen random mod 100 < " + std::to_string(percent);
    return ingressTable(i, "fenlloss_" + dev, dev, rule + " drop");
  }

  // Drops what arrives on node i's end of its leg and matches an nftables
  // match (for example one datagram's payload bytes), beside any loss rule.
  std::string drop(int i, const std::string &match, const std::string &dev = "veth0") {
    return ingressTable(i, "fenldrop_" + dev, dev, match + " drop");
  }

  // Takes the rule drop made on node i's device away again.
  std::string undrop(int i, const std::string &dev = "veth0") {
    return step({"ip", "netns", "exec", nodeName(pid_, i), "nft", "delete", "table", "netdev",
                 "fenldrop_" + dev})
               ? ""
               : failed_;
  }

  std::vector<std::string> in(int i, std::vector<std::string> argv) const {
    std::vector<std::string> a = {"ip", "netns", "exec", nodeName(pid_, i)};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
  }

 private:
  // A netdev table of one rule on the ingress of node i's device.
  std::string ingressTable(int i, const std::string &table, const std::string &dev,
                           const std::string &rule) {
    const std::string file = "/tmp/" + std::string(kPrefix) + std::to_string(pid_) + ".nft";
    FILE *f = fopen(file.c_str(), "w");
    if (!f) return "cannot write " + file;
    fprintf(f,
            "table netdev %s {\n"
            "  chain ingress {\n"
            "    type filter hook ingress device \"%s\" priority 0;\n"
            "    %s\n"
            "  }\n"
            "}\n",
            table.c_str(), dev.c_str(), rule.c_str());
    fclose(f);
    const bool ok = step({"ip", "netns", "exec", nodeName(pid_, i), "nft", "-f", file});
    unlink(file.c_str());
    return ok ? "" : failed_;
  }

  bool step(const std::vector<std::string> &argv) {
    if (run(argv) == 0) return true;
    failed_.clear();
    for (const std::string &s : argv) failed_ += s + " ";
    return false;
  }

  pid_t pid_;
  int nodes_;
  int networks_;
  std::vector<std::string> made_;
  std::string failed_;
};

inline uint32_t envNumber(const char *name, uint32_t fallback) {
  const char *v = getenv(name);
  return v && *v ? uint32_t(strtoul(v, nullptr, 10)) : fallback;
}

}  // namespace fenlpeer_test

#endif
