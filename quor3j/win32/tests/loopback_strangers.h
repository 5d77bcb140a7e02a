// Strangers, as another local user may be, connecting to a loopback port of
// a socket pair being made: a burst of connections at once (more than one
// then waits in the listener's queue), and one after another from a thread
// until they are told to leave. Their latest 64 connections are held open,
// as a stranger would. The calls are the socket library's own, so that the
// program may take its POSIX forms or not.
#ifndef QUOR3J_WIN32_TESTS_LOOPBACK_STRANGERS_H
#define QUOR3J_WIN32_TESTS_LOOPBACK_STRANGERS_H

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

class LoopbackStrangers {
 public:
  // The strangers of the running test (for the pairs' listen hooks).
  static inline LoopbackStrangers* current = nullptr;

  LoopbackStrangers() {
    current = this;
    thread_ = std::thread([this] {
      while (!stop_) {
        if (int p = port_.load()) connectOnce(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~LoopbackStrangers() {
    stop_ = true;
    thread_.join();
    for (SOCKET s : open_) closesocket(s);
    current = nullptr;
  }
  // count connections to the port now, then more from the thread.
  void arrive(int port, int count = 8) {
    port_ = port;
    for (int i = 0; i < count; ++i) connectOnce(port);
  }
  void leave() { port_ = 0; }

 private:
  void connectOnce(int port) {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (s == INVALID_SOCKET) return;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<u_short>(port));
    WSAConnect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    open_.push_back(s);
    if (open_.size() > 64) {
      closesocket(open_.front());
      open_.pop_front();
    }
  }
  std::atomic<int> port_{0};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::deque<SOCKET> open_;
  std::thread thread_;
};

#endif
