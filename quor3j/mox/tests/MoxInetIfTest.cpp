/*
 * Checks the network interface table and the lookups on it by address, network number, interface
 * name, host name and network name. The fixture writes a small interface file, names it in
 * MOX_NETWORK_INTERFACES and resets the table, and the next lookup then loads the file. Other
 * tests call the line reader directly on memory streams or let the table come from the system.
 * Because the table outlives a single lookup, a change of the variable takes effect only after a
 * reset.
 */
#include "mox/MoxInetIf.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mox/MoxOutput.h"

namespace {

// Owns one temporary file per test, plus the environment variable and the loaded table that depend
// on it.
class InetIfFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q3ifXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; Use opens the file again by path.
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override {
    unlink(path_.c_str());
    unsetenv("MOX_NETWORK_INTERFACES");
    // Without this reset, entries from the deleted file would stay loaded for later tests.
    _mox_iftab_reset();
  }
  // Replaces the whole file, so a test can call it again for a fresh table.
  void Use(const std::string& text) {
    FILE* f = std::fopen(path_.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    setenv("MOX_NETWORK_INTERFACES", path_.c_str(), 1);
    _mox_iftab_reset();
  }
  std::string path_;
};

// inet_addr gives network byte order, which is the order the lookups take and return.
uint32_t A(const char* dotted) { return inet_addr(dotted); }

const char kTwo[] =
    "# local interfaces\n"
    " indented line is skipped\n"
    "\n"
    "eth0 10.1.2.3 10.1.2.255 ffffff00\n"
    "eth1\t192.168.0.5\t192.168.255.255\tffff0000\n";

TEST_F(InetIfFile, LookupsByAddressNetworkAndName) {
  Use(kTwo);
  EXPECT_EQ(A("10.1.2.3"), inetif_addr_byaddr(A("10.1.2.200")));
  EXPECT_EQ(0, inetif_error);
  EXPECT_EQ(A("10.1.2.255"), inetif_broadaddr_byaddr(A("10.1.2.200")));
  EXPECT_EQ(0xffffffffu, inetif_addr_byaddr(A("10.1.3.1")));
  // Code 1 goes with a lookup that found no entry; a successful one leaves 0.
  EXPECT_EQ(1, inetif_error);
  // 10 means 10.0.0.0, which is not 10.1.2.0 under 255.255.255.0.
  EXPECT_EQ(0xffffffffu, inetif_addr_bynet(10));
  EXPECT_EQ(1, inetif_error);
  // 192 * 256 + 168 is 0xC0A8, which is moved up to the top bytes and means 192.168.0.0.
  EXPECT_EQ(A("192.168.0.5"), inetif_addr_bynet(192 * 256 + 168));
  EXPECT_EQ(A("192.168.255.255"), inetif_broadaddr_bynet(192 * 256 + 168));
  EXPECT_EQ(0xffffffffu, inetif_addr_bynet(0));
  EXPECT_EQ(A("192.168.0.5"), inetif_addr_byifname("eth1"));
  EXPECT_EQ(A("10.1.2.255"), inetif_broadaddr_byifname("eth0"));
  // Names must match in full; a prefix is not enough.
  EXPECT_EQ(0xffffffffu, inetif_addr_byifname("eth"));
  EXPECT_EQ(0xffffffffu, inetif_addr_byifname(nullptr));
  // An address that masks to zero never matches.
  EXPECT_EQ(0xffffffffu, inetif_addr_byaddr(A("0.0.0.7")));

  const MoxInetIface* e = inetif_iface_byaddr(A("192.168.7.7"));
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("eth1", e->name);
  EXPECT_EQ(A("192.168.0.0"), e->net);
  EXPECT_EQ(A("255.255.0.0"), e->netmask);
  // Mask ffff0000 has 16 zero bits at the low end.
  EXPECT_EQ(16, e->hostbits);
  EXPECT_EQ(nullptr, inetif_iface_byaddr(A("11.0.0.1")));
}

TEST_F(InetIfFile, HostLookupsResolveFirst) {
  Use("lo 127.0.0.1 127.0.0.1 ff000000\n");
  EXPECT_EQ(A("127.0.0.1"), inetif_addr_byhostname("localhost"));
  EXPECT_EQ(A("127.0.0.1"), inetif_broadaddr_byhostname("localhost"));
  EXPECT_EQ(0xffffffffu, inetif_addr_byhostname("no-such-host.invalid"));
  EXPECT_EQ(0xffffffffu, inetif_addr_bynetname("no-such-network-name"));
  // A network name that cannot be resolved gives 50, unlike the 1 for an address without an entry.
  EXPECT_EQ(50, inetif_error);
}

TEST_F(InetIfFile, AtMost32EntriesAndDebugPrint) {
  std::string text;
  for (int i = 1; i <= 33; ++i)
    text += "if" + std::to_string(i) + " 10.0." + std::to_string(i) + ".1 10.0." +
            std::to_string(i) + ".255 ffffff00\n";
  // The 33 lines are one more than the table holds; the extra one is dropped without an error.
  Use(text);
  EXPECT_EQ(A("10.0.32.1"), inetif_addr_byifname("if32"));
  EXPECT_EQ(0xffffffffu, inetif_addr_byifname("if33"));

  Use("eth0 10.1.2.3 10.1.2.255 ffffff00\n");
  FILE* f = std::tmpfile();
  mox_debug_iftab(f);
  std::rewind(f);
  std::string out;
  char line[200];
  while (std::fgets(line, sizeof line, f)) out += line;
  std::fclose(f);
  EXPECT_EQ(
      "\n\nMox API interface initialization\n\n"
      "\n\nMox network interface debug. Found 1 interfaces:\n\n"
      " [  1] interface name     = eth0\n"
      "       network number     = a010200  ( 10.  1.  2.  0)\n"
      "       network address    = a010203  ( 10.  1.  2.  3)\n"
      "       broadcast address  = a0102ff  ( 10.  1.  2.255)\n"
      "       netmask            = ffffff00\n"
      "       netshift           = 8\n\n",
      out);
}

TEST(InetIfRead, CountsFieldsAndSkipsLines) {
  const char text[] =
      "#c\n \n\nx 1.2.3.4 1.2.3.255 ffffff01\n"
      "averyveryverylonginterfacename 1.1.1.1 1.1.1.255 ffffffff\n";
  // The length leaves out the literal's final NUL, which would otherwise be read as file content.
  FILE* f = fmemopen(const_cast<char*>(text), sizeof text - 1, "r");
  MoxInetIface tab[4];
  ASSERT_EQ(2, _mox_iftab_read(f, tab, 4));
  std::fclose(f);
  // ffffff01 has a zero run that does not reach the lowest bit, so it counts as no host bits.
  EXPECT_EQ(0, tab[0].hostbits);  // odd netmask
  // Names are cut to 16 characters.
  EXPECT_STREQ("averyveryverylon", tab[1].name);
  EXPECT_EQ(0, tab[1].hostbits);

  const char bad[] = "eth0 10.1.2.3 10.1.2.255\n";
  f = fmemopen(const_cast<char*>(bad), sizeof bad - 1, "r");
  // A line with three of the four fields makes the whole read return -1.
  EXPECT_EQ(-1, _mox_iftab_read(f, tab, 4));
  std::fclose(f);

  // The rest of an over-long line is not read as a line of its own.
  std::string longline = "e1 1.1.1.1 1.1.1.255 ff000000 " + std::string(600, 'x') +
                         " e2 2.2.2.2\ne3 3.3.3.3 3.3.3.255 ff000000\n";
  f = fmemopen(const_cast<char*>(longline.data()), longline.size(), "r");
  ASSERT_EQ(2, _mox_iftab_read(f, tab, 4));
  std::fclose(f);
  EXPECT_STREQ("e3", tab[1].name);
}

TEST_F(InetIfFile, BadFileEndsTheProcess) {
  Use("eth0 10.1.2.3\n");
  // The file is read inside the lookup, so the exit happens there; the death test runs it in a
  // child process and matches its stderr.
  EXPECT_EXIT(inetif_addr_byifname("eth0"), testing::ExitedWithCode(255),
              "Missing tokens <ifname> <ifaddr> <ifbaddr> <netmask>");
  setenv("MOX_NETWORK_INTERFACES", "/nonexistent/q3-interfaces", 1);
  _mox_iftab_reset();
  EXPECT_EXIT(inetif_addr_byifname("eth0"), testing::ExitedWithCode(255),
              "Can't open file for read\n  File  = /nonexistent/q3-interfaces");
}

TEST(InetIfSystem, TableFromSystemHasLoopback) {
  unsetenv("MOX_NETWORK_INTERFACES");
  _mox_iftab_reset();
  uint32_t lo = inetif_addr_byaddr(A("127.0.0.1"));
  // A failure code other than 1 means the system listing itself did not work, so the test is
  // skipped; code 1 means a table without loopback and fails below.
  if (lo == 0xffffffffu && inetif_error != 1) GTEST_SKIP() << "no interface listing here";
  ASSERT_EQ(A("127.0.0.1"), lo);
  const MoxInetIface* e = inetif_iface_byaddr(A("127.0.0.1"));
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(A("127.0.0.1"), e->broadaddr);
  EXPECT_EQ(0xffffffffu, e->netmask);
  _mox_iftab_reset();
}

}  // namespace
