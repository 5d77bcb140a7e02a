// Loopback wake-up pipe on real sockets. These tests bind the pipe's fixed
// candidate ports, so they hold a CTest resource lock shared with every test
// that creates pipes.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "transport_utils/kytPipe.h"
#include "transport_utils/kytPipe_int.h"
#include "transport_utils/kytSocketLib.h"
#include "transport_utils/tests/tcp_test_util.h"

namespace {

using trox_test::listenOn;
using trox_test::localPort;
using trox_test::openDescriptorCount;

// Listening sockets holding ports; released when it goes.
struct TakenPorts {
  std::vector<int> fds;
  void take(uint16_t port) {
    int fd = listenOn(port);
    if (fd >= 0) fds.push_back(fd);  // a port held elsewhere is taken as well
  }
  ~TakenPorts() {
    for (int fd : fds) close(fd);
  }
};

// True when a candidate port can be bound now (as the pipe binds it).
bool candidateFree(int32_t index) {
  int fd = listenOn(kyt_pipe_candidate_port(index));
  if (fd < 0) return false;
  close(fd);
  return true;
}

struct PortCase {
  const char *label;
  int32_t takenCandidates;  // the first n candidate ports are held here
  int32_t expectIndex;      // the candidate bound when no other program holds one; -1: creation fails
};

void PrintTo(const PortCase &c, std::ostream *os) { *os << c.label; }

class PipePorts : public testing::TestWithParam<PortCase> {};

TEST_P(PipePorts, BindsTheFirstFreeCandidate) {
  const PortCase &c = GetParam();
  TakenPorts taken;
  for (int32_t i = 0; i < c.takenCandidates; ++i) taken.take(kyt_pipe_candidate_port(i));
  // Other programs may hold candidates too: the pipe takes the first one
  // free now (the case's own when none is held elsewhere).
  int32_t want = -1;
  for (int32_t i = c.takenCandidates; i < KYT_PIPE_PORT_CANDIDATES && want < 0; ++i)
    if (candidateFree(i)) want = i;
  if (c.expectIndex >= 0 && want != c.expectIndex)
    std::printf("candidates held by another program: expecting candidate %d\n", want);
  const int fdsBefore = openDescriptorCount();
  const int32_t refsBefore = kytSocketLibRefCount();

  kyt_pipe p;
  kyt_pipe_init(&p);
  int32_t rc = kyt_create_pipe(&p);
  if (want < 0) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(p.active, 0);
    EXPECT_EQ(p.readSock, -1);
    EXPECT_EQ(p.writeSock, -1);
    EXPECT_EQ(openDescriptorCount(), fdsBefore);
    EXPECT_EQ(kytSocketLibRefCount(), refsBefore);
    return;
  }
  ASSERT_EQ(rc, 1);
  // The first free candidate, or a later one when another program took it
  // meanwhile: every candidate skipped is held.
  int32_t got = -1;
  for (int32_t i = 0; i < KYT_PIPE_PORT_CANDIDATES && got < 0; ++i)
    if (kyt_pipe_candidate_port(i) == localPort(p.readSock)) got = i;
  EXPECT_GE(got, want);
  for (int32_t i = want; i >= 0 && i < got; ++i) EXPECT_FALSE(candidateFree(i)) << "skipped free candidate " << i;
  EXPECT_EQ(kytSocketLibRefCount(), refsBefore + 1);
  EXPECT_EQ(openDescriptorCount(), fdsBefore + 2);  // the listener is gone
  kyt_destroy_pipe(&p);
  EXPECT_EQ(openDescriptorCount(), fdsBefore);
  EXPECT_EQ(kytSocketLibRefCount(), refsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Kyt, PipePorts,
    testing::Values(PortCase{"port55000Taken", 1, 1},  // 55001
                    PortCase{"ports55000To55050Taken", 51, 51},  // 54950
                    PortCase{"allCandidatesTaken", KYT_PIPE_PORT_CANDIDATES, -1}),
    [](const testing::TestParamInfo<PortCase> &i) { return std::string(i.param.label); });

TEST(PipeCandidates, RunFrom55000Then54950UpTo54998) {
  EXPECT_EQ(kyt_pipe_candidate_port(0), 55000);
  EXPECT_EQ(kyt_pipe_candidate_port(50), 55050);
  EXPECT_EQ(kyt_pipe_candidate_port(51), 54950);
  EXPECT_EQ(kyt_pipe_candidate_port(KYT_PIPE_PORT_CANDIDATES - 1), 54998);
}

// A local process that connects to the pipe's port before the pipe's own
// connect must not become the read end.
int g_stranger = -1;
void connectStranger(uint16_t port) {
  g_stranger = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = trox_test::loopbackAddr(port);
  ASSERT_EQ(connect(g_stranger, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
}

TEST(Pipe, AStrangerAtThePortIsNotTakenAsTheReadEnd) {
  kyt_pipe_set_listen_hook(connectStranger);
  kyt_pipe p;
  kyt_pipe_init(&p);
  int32_t rc = kyt_create_pipe(&p);
  kyt_pipe_set_listen_hook(nullptr);
  ASSERT_EQ(rc, 1);
  ASSERT_GE(g_stranger, 0);

  // The stranger was turned away: its connection ends.
  ASSERT_TRUE(trox_test::waitFor(g_stranger, POLLIN, trox_test::kDueMs));
  char c;
  EXPECT_EQ(recv(g_stranger, &c, 1, 0), 0);
  close(g_stranger);
  g_stranger = -1;

  // The read end is the peer of the write end.
  sockaddr_in readPeer, writeLocal;
  socklen_t l1 = sizeof readPeer, l2 = sizeof writeLocal;
  ASSERT_EQ(getpeername(p.readSock, reinterpret_cast<sockaddr *>(&readPeer), &l1), 0);
  ASSERT_EQ(getsockname(p.writeSock, reinterpret_cast<sockaddr *>(&writeLocal), &l2), 0);
  EXPECT_EQ(readPeer.sin_port, writeLocal.sin_port);
  ASSERT_EQ(kyt_pipe_write(&p, "\1", 1), 1);
  char got = 0;
  EXPECT_EQ(kyt_pipe_read(&p, &got, 1), 1);
  EXPECT_EQ(got, 1);
  kyt_destroy_pipe(&p);
}

TEST(Pipe, AWrittenByteWakesTheReadEnd) {
  kyt_pipe p;
  kyt_pipe_init(&p);
  EXPECT_EQ(kyt_pipe_read_fd(&p), -1);
  ASSERT_EQ(kyt_create_pipe(&p), 1);
  const int fd = kyt_pipe_read_fd(&p);
  ASSERT_EQ(fd, p.readSock);
  EXPECT_FALSE(trox_test::waitFor(fd, POLLIN, 0));
  char got = 0;
  EXPECT_LT(kyt_pipe_read(&p, &got, 1), 0);  // empty: would block
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_EQ(kyt_pipe_write(&p, "\1", 1), 1);
  EXPECT_TRUE(trox_test::waitFor(fd, POLLIN, trox_test::kDueMs));
  EXPECT_EQ(kyt_pipe_read(&p, &got, 1), 1);
  EXPECT_EQ(got, 1);

  // A closed write end reads as 0.
  close(p.writeSock);
  p.writeSock = -1;
  EXPECT_TRUE(trox_test::waitFor(fd, POLLIN, trox_test::kDueMs));
  EXPECT_EQ(kyt_pipe_read(&p, &got, 1), 0);
  kyt_destroy_pipe(&p);
}

TEST(Pipe, DestroyClosesOnce) {
  const int32_t refsBefore = kytSocketLibRefCount();
  kyt_pipe never;
  kyt_pipe_init(&never);
  kyt_destroy_pipe(&never);  // never created: nothing happens
  EXPECT_EQ(kytSocketLibRefCount(), refsBefore);

  kyt_pipe p;
  kyt_pipe_init(&p);
  ASSERT_EQ(kyt_create_pipe(&p), 1);
  kyt_destroy_pipe(&p);
  EXPECT_EQ(p.readSock, -1);
  EXPECT_EQ(p.writeSock, -1);
  EXPECT_EQ(p.active, 0);
  EXPECT_EQ(kytSocketLibRefCount(), refsBefore);

  // The freed descriptor numbers go to new sockets; a second destroy must
  // leave them alone.
  trox_test::TcpPair other;
  ASSERT_GE(other.a, 0);
  kyt_destroy_pipe(&p);
  EXPECT_EQ(kytSocketLibRefCount(), refsBefore);
  EXPECT_NE(fcntl(other.a, F_GETFD), -1);
  EXPECT_NE(fcntl(other.b, F_GETFD), -1);
}

}  // namespace
