// Service names, name checks, socket options, binding, zero-wait polls and
// the allocation wrappers.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "Lanx/Impl/lanxUtil.h"
#include "transport_utils/kytAlloc.h"
#include "transport_utils/tests/tcp_test_util.h"

namespace {

// Calls the socket, name and allocation helpers directly and compares their return codes with
// expected ones. Names, strings and socket options run as value tables, where a row's label
// becomes the test's name suffix. The option tests snapshot the socket around the call, so a code
// that is accepted but changes nothing can be told from one that takes effect. Binding, polling
// and connect checks use real loopback sockets. The allocation test swaps the allocator hooks and
// steers them through g_failAlloc, so it has to put both back.
struct ServCase {
  const char *label;
  const char *name;
  int32_t hostPort;  // -1: unknown
};

// googletest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the same namespace as ServCase.
void PrintTo(const ServCase &c, std::ostream *os) { *os << c.label << " \"" << c.name << '"'; }

class ServiceNames : public testing::TestWithParam<ServCase> {};

TEST_P(ServiceNames, GiveTheirPortInNetworkOrder) {
  const ServCase &c = GetParam();
  // htons gives an unsigned 16-bit value that widens to a non-negative int32_t, so no port can be
  // mistaken for -1. On a little-endian host, port 80 (0x0050) is expected as 0x5000, that is
  // 20480.
  const int32_t expect = c.hostPort < 0 ? -1 : htons(static_cast<uint16_t>(c.hostPort));
  EXPECT_EQ(lanxGetServByName(c.name), expect);
}

// The numeric rows pin the range 1 to 65535 and show that parsing stops at the first non-digit, so
// "80x" is 80. The fixed names must match in full and in case: one extra letter or capitals give
// -1. The last row depends on the machine's services database knowing "http". Labels must be
// unique and alphanumeric, as googletest builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Lanx, ServiceNames,
    testing::Values(ServCase{"number", "14002", 14002}, ServCase{"lowest", "1", 1},
                    ServCase{"highest", "65535", 65535},
                    ServCase{"digitsThenText", "80x", 80},
                    ServCase{"fixedSink", "kmvs_trox_sink", 14002},
                    ServCase{"fixedSource", "kmvs_trox_source", 14003},
                    ServCase{"palisarSink", "palisar_sink", 8101},
                    ServCase{"palisarDbms", "palisar_dbms", 8103},
                    ServCase{"palisarSrc", "palisar_src", 8102},
                    ServCase{"palisarRrbp", "palisar_rrbp", 8500},
                    ServCase{"fixedNameLonger", "palisar_srcx", -1},
                    ServCase{"fixedNameOtherCase", "PALISAR_SRC", -1},
                    ServCase{"zero", "0", -1}, ServCase{"aboveRange", "65536", -1},
                    ServCase{"negative", "-1", -1}, ServCase{"empty", "", -1},
                    ServCase{"servicesDatabase", "http", 80}),
    [](const testing::TestParamInfo<ServCase> &i) { return std::string(i.param.label); });

// 14002 is 0x36B2, so network order puts 0x36 first in memory and 0xB2 second. Looking at single
// bytes keeps the check independent of the host's byte order and of htons, which the table test
// relies on.
TEST(ServiceNamesFixed, SinkIsB236OnTheWire) {
  const int32_t port = lanxGetServByName("kmvs_trox_sink");
  const uint16_t wire = static_cast<uint16_t>(port);
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&wire);
  EXPECT_EQ(bytes[0], 0x36);
  EXPECT_EQ(bytes[1], 0xB2);
  EXPECT_EQ(lanxGetServByName(nullptr), -1);
}

// max is the greatest length accepted, without the terminator; expect is 1 for an accepted string
// and -1 for a refused one.
struct PrintableCase {
  const char *label;
  const char *str;
  int32_t max;
  int32_t expect;
};

void PrintTo(const PrintableCase &c, std::ostream *os) { *os << c.label; }

class Printable : public testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, ChecksLengthAndCharacters) {
  const PrintableCase &c = GetParam();
  EXPECT_EQ(lanxIsPrintableString(c.str, c.max), c.expect);
}

// With max 5, the five characters of "abc 1" pass and the six of "abc 12" fail, so the limit is
// inclusive and a space counts as printable. An empty string is refused even though it fits. The
// byte 0xE9 is negative where char is signed, which a plain comparison with the lower bound would
// treat differently from an unsigned one.
INSTANTIATE_TEST_SUITE_P(
    Lanx, Printable,
    testing::Values(PrintableCase{"empty", "", 5, -1}, PrintableCase{"one", "a", 1, 1},
                    PrintableCase{"exactlyMax", "abc 1", 5, 1},
                    PrintableCase{"maxPlusOne", "abc 12", 5, -1},
                    PrintableCase{"tab", "ab\tc", 5, -1},
                    PrintableCase{"control", "ab\x01", 5, -1},
                    PrintableCase{"highByte", "ab\xe9", 5, -1},
                    PrintableCase{"maxZero", "a", 0, -1},
                    PrintableCase{"negativeMax", "a", -1, -1},
                    PrintableCase{"null", nullptr, 5, -1}),
    [](const testing::TestParamInfo<PrintableCase> &i) { return std::string(i.param.label); });

// Socket options, each checked by reading the option back.
int intOption(int fd, int level, int name) {
  // Stays -1 when getsockopt fails, so a failed read shows up as a value instead of stray memory.
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

// The fields are compared one by one because linger has no operator== of its own. An option
// missing here could change without the "sets nothing" rows noticing, so a new option needs a
// field, a read in stateOf and a term in the comparison.
struct SockState {
  int flags;
  linger lin;
  int reuse, rcvbuf, sndbuf, nodelay, keepalive;
  bool operator==(const SockState &o) const {
    return flags == o.flags && lin.l_onoff == o.lin.l_onoff && lin.l_linger == o.lin.l_linger &&
           reuse == o.reuse && rcvbuf == o.rcvbuf && sndbuf == o.sndbuf &&
           nodelay == o.nodelay && keepalive == o.keepalive;
  }
};

SockState stateOf(int fd) {
  SockState s{};
  s.flags = fcntl(fd, F_GETFL, 0);
  socklen_t len = sizeof s.lin;
  getsockopt(fd, SOL_SOCKET, SO_LINGER, &s.lin, &len);
  s.reuse = intOption(fd, SOL_SOCKET, SO_REUSEADDR);
  s.rcvbuf = intOption(fd, SOL_SOCKET, SO_RCVBUF);
  s.sndbuf = intOption(fd, SOL_SOCKET, SO_SNDBUF);
  s.nodelay = intOption(fd, IPPROTO_TCP, TCP_NODELAY);
  s.keepalive = intOption(fd, SOL_SOCKET, SO_KEEPALIVE);
  return s;
}

struct OptCase {
  const char *label;
  int32_t code;
  int32_t value;
  int32_t expect;
  // What the option did to the state before; null: nothing changed.
  std::function<void(const SockState &before, const SockState &after)> check;
};

void PrintTo(const OptCase &c, std::ostream *os) {
  *os << c.label << " (" << c.code << ", " << c.value << ")";
}

class SockOpts : public testing::TestWithParam<OptCase> {};

TEST_P(SockOpts, SetOneOption) {
  const OptCase &c = GetParam();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A new socket is already blocking, so this row first makes it non-blocking; otherwise the call
  // would have nothing to clear. It has to happen before the snapshot, whose O_NONBLOCK flag the
  // row checks.
  if (c.code == LANX_SOCKOPT_BLOCKING && c.value != 0) trox_test::setNonBlocking(fd);
  const SockState before = stateOf(fd);
  LanxSockOptReq req{c.code, c.value};
  EXPECT_EQ(lanxSockOpts(fd, &req), c.expect);
  const SockState after = stateOf(fd);
  if (c.check)
    c.check(before, after);
  else
    EXPECT_TRUE(before == after);
  close(fd);
}

// Codes 6 and 8 return 1 yet must leave the state as it was, while 0 and 9 return -1. Buffer sizes
// are compared with "at least" because Linux doubles the requested size and reports the doubled
// value. The reuse row passes 7 and expects 1, since the option is read back as a flag.
INSTANTIATE_TEST_SUITE_P(
    Lanx, SockOpts,
    testing::Values(
        OptCase{"nonBlocking", 1, 0, 1,
                [](const SockState &, const SockState &a) { EXPECT_TRUE(a.flags & O_NONBLOCK); }},
        OptCase{"blocking", 1, 1, 1,
                [](const SockState &b, const SockState &a) {
                  EXPECT_TRUE(b.flags & O_NONBLOCK);
                  EXPECT_FALSE(a.flags & O_NONBLOCK);
                }},
        OptCase{"lingerOn", 2, 0x7'0005, 1,
                [](const SockState &, const SockState &a) {
                  EXPECT_NE(a.lin.l_onoff, 0);
                  // 0x70005 masked with 0xFFFF is 5; the 7 above the low half must not reach the
                  // linger time.
                  EXPECT_EQ(a.lin.l_linger, 5);  // the low 16 bits
                }},
        OptCase{"lingerOff", 2, 0, 1,
                [](const SockState &, const SockState &a) { EXPECT_EQ(a.lin.l_onoff, 0); }},
        OptCase{"reuseAddr", 3, 7, 1,
                [](const SockState &, const SockState &a) { EXPECT_EQ(a.reuse, 1); }},
        OptCase{"rcvBuf", 4, 65536, 1,
                [](const SockState &, const SockState &a) { EXPECT_GE(a.rcvbuf, 65536); }},
        OptCase{"sndBuf", 5, 65536, 1,
                [](const SockState &, const SockState &a) { EXPECT_GE(a.sndbuf, 65536); }},
        OptCase{"keepAliveSetsNothing", 6, 1, 1, nullptr},
        OptCase{"noDelay", 7, 1, 1,
                [](const SockState &, const SockState &a) { EXPECT_NE(a.nodelay, 0); }},
        OptCase{"exclusiveSetsNothing", 8, 1, 1, nullptr},
        OptCase{"unknownCode", 9, 1, -1, nullptr}, OptCase{"codeZero", 0, 1, -1, nullptr}),
    [](const testing::TestParamInfo<OptCase> &i) { return std::string(i.param.label); });

TEST(SockOptsFailures, MissingRequestOrSocket) {
  LanxSockOptReq req{LANX_SOCKOPT_NODELAY, 1};
  // The missing request alone must cause the failure, whatever descriptor 3 happens to be in this
  // process.
  EXPECT_EQ(lanxSockOpts(3, nullptr), -1);
  EXPECT_EQ(lanxSockOpts(-1, &req), -1);
}

TEST(BindSocket, BindsAndRefusesAPortInUse) {
  int lsn = trox_test::listenOn(0);
  ASSERT_GE(lsn, 0);
  const uint16_t taken = trox_test::localPort(lsn);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The listener still holds the port, so this bind fails and leaves fd unbound, which lets the
  // next call use the same socket.
  EXPECT_EQ(lanxBindSocket(htonl(INADDR_LOOPBACK), htons(taken), fd), -1);
  // Port 0 asks the kernel to choose a free port, which is then read back as non-zero.
  EXPECT_EQ(lanxBindSocket(htonl(INADDR_LOOPBACK), 0, fd), 1);
  EXPECT_NE(trox_test::localPort(fd), 0);
  close(fd);
  close(lsn);
  EXPECT_EQ(lanxGetProtocolNumber("tcp"), 6);
}

TEST(ZeroWaitPolls, FollowTheSocket) {
  trox_test::TcpPair pair;
  ASSERT_GE(pair.b, 0);
  // Nothing has been sent yet, so there is nothing to read, while the empty send buffer already
  // makes the socket writable.
  EXPECT_EQ(lanxSelectReadable(pair.b), 0);
  EXPECT_EQ(lanxSelectWritable(pair.b), 1);
  EXPECT_EQ(lanxSelectException(pair.b), 0);
  EXPECT_EQ(lanxCheckConnected(pair.a), 1);
  ASSERT_EQ(send(pair.a, "x", 1, MSG_NOSIGNAL), 1);
  // send returning does not mean the byte can be read at the other end yet, and the poll below
  // does not wait by itself.
  ASSERT_TRUE(trox_test::waitFor(pair.b, POLLIN, trox_test::kDueMs));
  EXPECT_EQ(lanxSelectReadable(pair.b), 1);

  // The number of a closed descriptor makes the poll itself fail, which must be told apart from 0,
  // "not ready". No descriptor may be opened between the close and the checks, or the number could
  // be taken again.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  close(closed);
  EXPECT_EQ(lanxSelectReadable(closed), -1);
  EXPECT_EQ(lanxSelectWritable(closed), -1);
  EXPECT_EQ(lanxSelectException(closed), -1);
}

TEST(CheckConnected, RefusedConnectFails) {
  // A port with nothing listening: take one, then let it go.
  int lsn = trox_test::listenOn(0);
  const uint16_t port = trox_test::localPort(lsn);
  close(lsn);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Non-blocking, so that the refusal stays pending on the socket for lanxCheckConnected to find;
  // the result of connect is therefore ignored.
  trox_test::setNonBlocking(fd);
  sockaddr_in to = trox_test::loopbackAddr(port);
  connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
  // A refused connect also wakes a wait for POLLOUT, so this returns once the outcome is known.
  trox_test::waitFor(fd, POLLOUT, 2000);
  EXPECT_EQ(lanxCheckConnected(fd), -1);
  close(fd);

  // A socket that has not connected yet shows neither state.
  fd = socket(AF_INET, SOCK_STREAM, 0);
  // Only the "connected" answer is ruled out here; both 0 and -1 pass.
  EXPECT_NE(lanxCheckConnected(fd), 1);
  close(fd);
}

// An allocation pair that can be told to fail.
bool g_failAlloc = false;
void *maybeMalloc(uint32_t size) { return g_failAlloc ? nullptr : kytDefaultMalloc(size); }

TEST(AllocWrappers, ReallocCopiesWhatFits) {
  char *block = static_cast<char *>(lanxAlloc(8));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abcdefgh", 8);
  // Both sizes are passed and the smaller one bounds the copy: 8 to 16 keeps 8 bytes, 16 to 3
  // keeps 3.
  block = static_cast<char *>(lanxRealloc(block, 8, 16));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block, 8), "abcdefgh");
  // Shrinking copies only the new size (no overrun of the smaller block).
  block = static_cast<char *>(lanxRealloc(block, 16, 3));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block, 3), "abc");

  kytSetAllocFuncs(maybeMalloc, kytDefaultFree);
  g_failAlloc = true;
  // The result is not assigned to block, because the old block is still owned here and is read and
  // freed below.
  EXPECT_EQ(lanxRealloc(block, 3, 64), nullptr);  // the old block stays
  g_failAlloc = false;
  // The checks since the hooks were set are EXPECTs, so a failure cannot leave the test before
  // this reset and pass the failing allocator on to later tests.
  kytResetAllocFuncs();
  EXPECT_EQ(std::string(block, 3), "abc");
  lanxFree(block);

  // The three-byte copy brings no terminator; the zero already in dst[3] ends the string for the
  // comparison.
  char dst[4] = {0};
  EXPECT_EQ(lanxMemcpy(dst, "xyz", 3), dst);
  EXPECT_STREQ(dst, "xyz");
  EXPECT_EQ(lanxConst1024(), 1024);
}

}  // namespace
