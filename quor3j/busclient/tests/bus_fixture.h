// Shared helpers for the event-layer, link and synchronous-session tests.
#ifndef QUOR3J_BUSCLIENT_TESTS_BUS_FIXTURE_H
#define QUOR3J_BUSCLIENT_TESTS_BUS_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "busclient/tests/poll_loop.h"
#include "busclient/ryx_client.h"
#include "busclient/ryx_link_int.h"

namespace q3test {

// A controllable clock for the timer lists.
struct FakeClock {
  static int64_t nowMs;
  static void Now(_ryx_TimeVal* t) {
    t->sec = nowMs / 1000;
    t->msec = int32_t(nowMs % 1000);
  }
  FakeClock() {
    nowMs = 1000000000;
    _ryx_timLst_SetClock(&FakeClock::Now);
  }
  ~FakeClock() { _ryx_timLst_SetClock(nullptr); }
  void Advance(int64_t ms) { nowMs += ms; }
};

// Limits of the client's waits on the daemon, in force while it lives (the
// defaults come back at its end).
struct ScopedLimits {
  explicit ScopedLimits(const _ryx_Limits& limits) { _ryx_SetLimits(&limits); }
  ~ScopedLimits() { _ryx_SetLimits(nullptr); }
  ScopedLimits(const ScopedLimits&) = delete;
  ScopedLimits& operator=(const ScopedLimits&) = delete;
};

// The default limits with each blocking write limited to writeMs and a whole
// graceful close to closeMs.
inline _ryx_Limits WriteLimits(int32_t writeMs, int32_t closeMs) {
  _ryx_Limits l = *_ryx_GetLimits();
  l.writeMs = writeMs;
  l.closeMs = closeMs;
  return l;
}

// The default limits with quick rounds of reconnection tries: 10 ms between
// tries, 300 ms for each handshake record and for the answer, and
// reconnectMs between rounds.
inline _ryx_Limits QuickReconnectLimits(int32_t reconnectMs) {
  _ryx_Limits l = *_ryx_GetLimits();
  l.retryPauseMs = 10;
  l.recordMs = 300;
  l.replyMs = 300;
  l.reconnectMs = reconnectMs;
  return l;
}

struct Delivered {
  std::string subject;
  int type;
  std::vector<unsigned char> bytes;  // the data (a nested message whole)
};

// A session without a daemon, on the poll loop or synchronous, that records
// every message delivered on subjects below "_RYX.".
struct SessionFixture {
  explicit SessionFixture(bool withLoop) {
    _ryx_SetEvmTable(&PollLoop::kTable);
    if (withLoop)
      EXPECT_EQ(0, ryx_InitSession(&session, &loop, "", "", "-"));
    else
      EXPECT_EQ(0, ryx_InitSync(&session, "", "", "-"));
    ryx_ListenId id;
    EXPECT_EQ(0, ryx_ListenSubject(session, &id, "_RYX.>", &SessionFixture::OnMessage, this));
  }
  ~SessionFixture() {
    if (session != nullptr) ryx_Term(session);
  }
  static void OnMessage(ryx_Session, const void* subject, const void*, ryxmsg_Type type,
                        uint32_t size, const void* data, void* closure) {
    Delivered d;
    d.subject = static_cast<const char*>(subject);
    d.type = type;
    if (data != nullptr && type == RYXMSG_TYPE_MSG) {
      uint32_t length = 0;
      ryxmsg_Length(nullptr, data, &length);
      size = length;
    }
    if (data != nullptr)
      d.bytes.assign(static_cast<const unsigned char*>(data),
                     static_cast<const unsigned char*>(data) + size);
    static_cast<SessionFixture*>(closure)->delivered.push_back(d);
  }
  PollLoop loop;
  ryx_Session session = nullptr;
  std::vector<Delivered> delivered;
};

// A data message from the daemon on the given subject carrying a string.
inline std::vector<unsigned char> DataMessage(const char* subject, const char* text) {
  std::vector<unsigned char> m(600);
  unsigned char sub[500];
  _ryx_subjFromString(sub, sizeof sub, subject);
  ryxmsg_Init(nullptr, m.data(), uint32_t(m.size()));
  ryxmsg_Append(nullptr, m.data(), uint32_t(m.size()), "mtype", RYXMSG_TYPE_STRING, 0, "D");
  ryxmsg_Append(nullptr, m.data(), uint32_t(m.size()), "sub", RYXMSG_TYPE_SUBJECT, 0, sub);
  ryxmsg_Append(nullptr, m.data(), uint32_t(m.size()), "data", RYXMSG_TYPE_STRING, 0, text);
  uint32_t length = 0;
  ryxmsg_Length(nullptr, m.data(), &length);
  m.resize(length);
  return m;
}

// A ryxmsg of the given total length: a data message ("mtype" "D") or a
// control message ("mtype" "L"), padded with an opaque field, or (length 8)
// an empty message. Byte 'fill' marks the padding.
inline std::vector<unsigned char> Message(uint32_t length, bool data = true,
                                          unsigned char fill = 0x5A) {
  std::vector<unsigned char> m(length, fill);
  m[0] = uint8_t(length >> 24);
  m[1] = uint8_t(length >> 16);
  m[2] = uint8_t(length >> 8);
  m[3] = uint8_t(length);
  m[4] = 0x99; m[5] = 0x55; m[6] = 0xEE; m[7] = 0xAA;
  if (length >= 19) {
    const unsigned char head[11] = {6, 'm', 't', 'y', 'p', 'e', 0, 8, 2,
                                    static_cast<unsigned char>(data ? 'D' : 'L'), 0};
    std::copy(head, head + 11, m.begin() + 8);
  }
  return m;
}

inline ryxmb* Buffer(ryx_Session s, const std::vector<unsigned char>& bytes) {
  ryxmb* b = _ryxmb_Alloc(s, uint32_t(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), b->data);
  return b;
}

// The client's own transport record, optionally with a pending limit and a
// lower maximum message size.
inline std::vector<unsigned char> TransportRecord(int16_t pendingLimit = 0,
                                                  uint32_t maxMessage = 0) {
  std::vector<unsigned char> r(64);
  _ryx_ipqDescribeTransport(r.data());
  r[8] = uint8_t(uint16_t(pendingLimit) >> 8);
  r[9] = uint8_t(pendingLimit);
  r[20] = uint8_t(maxMessage >> 24);
  r[21] = uint8_t(maxMessage >> 16);
  r[22] = uint8_t(maxMessage >> 8);
  r[23] = uint8_t(maxMessage);
  return r;
}

}  // namespace q3test

#endif  // QUOR3J_BUSCLIENT_TESTS_BUS_FIXTURE_H
