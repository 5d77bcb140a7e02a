// Under wine: the event notifier serves more sockets than one 64-socket set
// holds. 70 loopback connections are registered for reading; every one that
// receives a byte is served, in a first round for all and in a second for
// the six past 64 alone.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "select/KYTSelectNotifier.h"

namespace {

constexpr int kSockets = 70;

class Reader : public KYTIOClient {
 public:
  Reader(KYTSelectNotifier& loop, size_t want) : loop_(loop), want_(want) {}
  void processIORead(int fd) override {
    char buf[64];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) served.insert(fd);
    if (served.size() >= want_) loop_.disable();
  }
  void processIOWrite(int) override {}
  void processIOException(int) override {}
  void expect(size_t want) {
    served.clear();
    want_ = want;
  }
  std::set<int> served;

 private:
  KYTSelectNotifier& loop_;
  size_t want_;
};

TEST(WinEventManager, SeventySocketsAreServed) {
  KYTSelectNotifier loop;  // starts the socket library
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, kSockets), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> senders, receivers;
  for (int i = 0; i < kSockets; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int r = accept(listener, nullptr, nullptr);
    ASSERT_GE(r, 0);
    senders.push_back(s);
    receivers.push_back(r);
  }
  Reader reader(loop, kSockets);
  for (int r : receivers) loop.addReadClient(reader, r);

  for (int s : senders) ASSERT_EQ(send(s, "x", 1, 0), 1);
  loop.enable();
  EXPECT_EQ(reader.served, std::set<int>(receivers.begin(), receivers.end()));

  reader.expect(kSockets - 64);
  for (int i = 64; i < kSockets; ++i) ASSERT_EQ(send(senders[size_t(i)], "y", 1, 0), 1);
  loop.enable();
  EXPECT_EQ(reader.served, std::set<int>(receivers.begin() + 64, receivers.end()));

  for (int r : receivers) loop.dropReadClient(r);
  for (int s : senders) close(s);
  for (int r : receivers) close(r);
  close(listener);
}

}  // namespace
