// ryxd end to end: each test starts its own daemon on a free port and talks
// to it in raw bytes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ryxd/tests/raw_client.h"

using namespace ryxd_test;

namespace {

// A connected client past the default handshake.
struct Client {
  Raw raw;
  explicit Client(const DaemonProcess& d) : raw(d.port()) { EXPECT_TRUE(handshake_v4(raw)); }
  // Listens and waits until the daemon has taken the listen.
  // A listen whose pattern covers the connected advisory brings it first.
  void listen(const std::string& s, bool advisory = false) {
    ASSERT_TRUE(raw.write(listen_msg(s)));
    if (advisory) {
      Bytes adv = raw.read_msg();
      EXPECT_NE(hex(adv).find(hex(subject_wire("_RYX.INFO.SYSTEM.RYXD.CONNECTED"))), std::string::npos);
    }
    barrier();
  }
  void cancel(const std::string& s) {
    ASSERT_TRUE(raw.write(cancel_msg(s)));
    barrier();
  }
  // "I" and its answer: everything this client sent before is handled, and
  // nothing else was queued to it in between.
  void barrier() {
    Bytes r = identify(raw);
    ASSERT_GT(r.size(), 17u);
    EXPECT_EQ(r[17], 'R') << hex(r);
  }
};

Bytes msg_field(const std::string& name, const Bytes& nested) {
  Bytes f;
  f.push_back(static_cast<uint8_t>(name.size() + 1));
  f.insert(f.end(), name.begin(), name.end());
  f.push_back(0);
  f.push_back(1);
  f.push_back(122);
  f.insert(f.end(), nested.begin(), nested.end());
  return f;
}

}  // namespace

TEST(ryxdHandshake, DefaultVersion4AndIdentifyAnswer) {
  DaemonProcess d;
  ASSERT_TRUE(d.ok());
  Raw c(d.port());
  // Daemon first: version record {0, 4, 0}.
  EXPECT_EQ(hex(c.read(12)), "000000000000000400000000");
  ASSERT_TRUE(c.write({0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1}));
  // Extended record: kind 1 accept, type 2, 1 at 14, 64 MiB at 20 and 24.
  Bytes ext = c.read(64);
  Bytes want(64, 0);
  want[3] = 1;
  want[7] = 2;
  want[15] = 1;
  want[20] = 0x04;
  want[24] = 0x04;
  EXPECT_EQ(hex(ext), hex(want));

  // "I" is answered with "R" carrying our address and port as IP data.
  Bytes r = identify(c);
  uint16_t port = c.local_port();
  Bytes expect = {
      0, 0, 0, 61, 0x99, 0x55, 0xEE, 0xAA,                      // length 61, magic
      6, 'm', 't', 'y', 'p', 'e', 0, 8, 2, 'R', 0,              // "mtype" = "R"
      5, 'd', 'a', 't', 'a', 0, 1, 122,                         // "data", nested, 122
      0, 0, 0, 34, 0x99, 0x55, 0xEE, 0xAA,                      //   nested header
      7, 'i', 'p', 'a', 'd', 'd', 'r', 0, 10, 4, 127, 0, 0, 1,  //   "ipaddr"
      7, 'i', 'p', 'p', 'o', 'r', 't', 0, 10, 2,                //   "ipport"
      static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  EXPECT_EQ(hex(r), hex(expect));
  // Pings are ignored: the next "I" still gets its answer first.
  ASSERT_TRUE(c.write({0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA}));
  EXPECT_EQ(hex(identify(c)), hex(expect));
}

TEST(ryxdHandshake, ProposalExchange) {
  DaemonProcess d({"-handshake", "proposal"});
  ASSERT_TRUE(d.ok());
  Raw c(d.port());
  EXPECT_EQ(hex(c.read(12)), "000000000000000400000000");
  ASSERT_TRUE(c.write(cat({be32(0), be32(4), be32(1)})));
  Bytes prop = c.read(64);
  ASSERT_EQ(prop.size(), 64u);
  EXPECT_EQ(hex(Bytes(prop.begin(), prop.begin() + 8)), "0000000200000002");  // proposal, type 2
  EXPECT_EQ(prop[14] * 256 + prop[15], 1);
  // Counter-proposal as the client writes it: limits swapped, kind 3.
  Bytes counter = prop;
  counter[3] = 3;
  ASSERT_TRUE(c.write(counter));
  Bytes acc = c.read(64);
  ASSERT_EQ(acc.size(), 64u);
  EXPECT_EQ(acc[3], 1);
  EXPECT_FALSE(identify(c).empty());
}

TEST(ryxdHandshake, ProposalRefusedByClientClosesConnection) {
  DaemonProcess d({"-handshake", "proposal"});
  ASSERT_TRUE(d.ok());
  Raw c(d.port());
  c.read(12);
  ASSERT_TRUE(c.write(cat({be32(0), be32(4), be32(1)})));
  ASSERT_EQ(c.read(64).size(), 64u);
  ASSERT_TRUE(c.write(Bytes(64, 0)));  // kind 0: refuse
  EXPECT_TRUE(c.closed());
}

TEST(ryxdHandshake, Version3RefusesExtendedThenFallsBack) {
  DaemonProcess d({"-handshake", "v3"});
  ASSERT_TRUE(d.ok());
  {
    // First connection: the client answers 4 and the daemon refuses the
    // extended negotiation (kind 0) and closes.
    Raw c(d.port());
    EXPECT_EQ(hex(c.read(12)), "000000000000000300000000");
    ASSERT_TRUE(c.write(cat({be32(0), be32(4), be32(1)})));
    Bytes ext = c.read(64);
    ASSERT_EQ(ext.size(), 64u);
    EXPECT_EQ(hex(Bytes(ext.begin(), ext.begin() + 4)), "00000000");
    EXPECT_TRUE(c.closed());
  }
  // Second connection at version 3 with the 64-byte information records.
  Raw c(d.port());
  EXPECT_EQ(hex(c.read(12)), "000000000000000300000000");
  ASSERT_TRUE(c.write(cat({be32(0), be32(3), be32(1)})));
  Bytes mine(64, 0);
  mine[3] = 2;
  mine[8] = 2000 >> 8;
  mine[9] = 2000 & 255;
  mine[11] = 2;
  mine[16] = 0x04;
  mine[20] = 0x04;
  ASSERT_TRUE(c.write(mine));
  Bytes info = c.read(64);
  ASSERT_EQ(info.size(), 64u);
  EXPECT_EQ(info[3], 2);                        // transport type 2
  EXPECT_EQ(info[8] * 256 + info[9], 2000);     // pending limit
  EXPECT_EQ(hex(Bytes(info.begin() + 16, info.begin() + 24)), "0400000004000000");
  EXPECT_FALSE(identify(c).empty());
}

// Modes in which the daemon ends the handshake itself.
TEST(ryxdHandshake, RefusalsAndWrongVersion) {
  struct Case {
    const char* mode;
    const char* version_record;
    bool answer_client;  // send our version record
    const char* ext_prefix;  // first bytes of the extended record, or ""
  } cases[] = {
      {"refuse", "000000000000000400000000", true, "00000000"},
      {"refuse-record", "000000010000000400000000", false, ""},
      {"version5", "000000000000000500000000", false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    DaemonProcess d({"-handshake", k.mode});
    ASSERT_TRUE(d.ok());
    Raw c(d.port());
    EXPECT_EQ(hex(c.read(12)), k.version_record);
    if (k.answer_client) {
      ASSERT_TRUE(c.write(cat({be32(0), be32(4), be32(1)})));
      Bytes ext = c.read(64);
      ASSERT_EQ(ext.size(), 64u);
      EXPECT_EQ(hex(Bytes(ext.begin(), ext.begin() + 4)), k.ext_prefix);
      EXPECT_TRUE(c.closed());
    } else if (std::string(k.mode) == "refuse-record") {
      EXPECT_TRUE(c.closed());
    } else {
      // The client gives up on version 5; anything it still sends ends it.
      ASSERT_TRUE(c.write(cat({be32(0), be32(4), be32(1)})));
      EXPECT_TRUE(c.closed());
    }
  }
}

TEST(ryxdHandshake, SilentSendsNothing) {
  DaemonProcess d({"-handshake", "silent"});
  ASSERT_TRUE(d.ok());
  Raw c(d.port());
  Control ctl(d.control_port());
  // Once the daemon lists the connection it has done all it does at accept.
  ASSERT_NE(ctl.id_of(c), 0u);
  EXPECT_TRUE(c.nothing_waiting());
}

TEST(ryxdIdentify, ErrorAnswerAndNoAnswer) {
  {
    DaemonProcess d({"-answer", "27"});
    ASSERT_TRUE(d.ok());
    Client c(d);
    Bytes expect = {
        0, 0, 0, 48, 0x99, 0x55, 0xEE, 0xAA,                  // length 48, magic
        6, 'm', 't', 'y', 'p', 'e', 0, 8, 2, 'R', 0,          // "mtype" = "R"
        5, 'd', 'a', 't', 'a', 0, 1, 122,                     // "data", nested, 122
        0, 0, 0, 21, 0x99, 0x55, 0xEE, 0xAA,                  //   nested header
        6, 'e', 'r', 'r', 'o', 'r', 0, 11, 4, 0, 0, 0, 27};   //   "error" = 27
    Bytes r = identify(c.raw);
    EXPECT_EQ(hex(r), hex(expect));
  }
  {
    DaemonProcess d({"-answer", "none"});
    ASSERT_TRUE(d.ok());
    Client c(d);
    ASSERT_TRUE(c.raw.write(identify_msg()));
    // A data message to ourselves arrives first: "I" went unanswered.
    ASSERT_TRUE(c.raw.write(listen_msg("me")));
    ASSERT_TRUE(c.raw.write(data_msg("me", "x")));
    EXPECT_EQ(hex(c.raw.read_msg()), hex(data_msg("me", "x")));
  }
}

TEST(ryxdRouting, LiteralListenAndData) {
  DaemonProcess d;
  ASSERT_TRUE(d.ok());
  Client c(d);
  const Bytes listen_ab = {
      0, 0, 0, 35, 0x99, 0x55, 0xEE, 0xAA,                  // length 35, magic
      6, 'm', 't', 'y', 'p', 'e', 0, 8, 2, 'L', 0,          // "mtype" = "L"
      4, 's', 'u', 'b', 0, 2, 121,                          // "sub", subject, 121
      0, 9, 2, 3, 'a', 0, 3, 'b', 0};                       // a.b: 9 bytes, 2 tokens
  const Bytes data_ab = {
      0, 0, 0, 46, 0x99, 0x55, 0xEE, 0xAA,
      6, 'm', 't', 'y', 'p', 'e', 0, 8, 2, 'D', 0,
      4, 's', 'u', 'b', 0, 2, 121, 0, 9, 2, 3, 'a', 0, 3, 'b', 0,
      5, 'd', 'a', 't', 'a', 0, 8, 3, 'h', 'i', 0};         // "data" = "hi"
  ASSERT_TRUE(c.raw.write(listen_ab));
  ASSERT_TRUE(c.raw.write(data_ab));
  EXPECT_EQ(hex(c.raw.read_msg()), hex(data_ab));
}

TEST(ryxdRouting, WildcardTable) {
  DaemonProcess d;
  ASSERT_TRUE(d.ok());
  Client a(d), b(d);
  b.listen("sync");
  const Bytes sync = data_msg("sync", "sync");
  struct Case {
    const char* pattern;
    const char* subject;
    bool delivered;
  } cases[] = {
      {"a.b", "a.b", true},       {"a.b", "a.c", false},      {"a.b", "a.b.c", false},
      {"a.b", "a", false},        {"a.*", "a.b", true},       {"a.*", "a.b.c", false},
      {"a.*", "a", false},        {"*.b", "a.b", true},       {"*", "a", true},
      {"*", "a.b", false},        {"*.*.c", "a.b.c", true},   {"a.>", "a.b", true},
      {"a.>", "a.b.c", true},     {"a.>", "a", false},        {">", "a", true},
      {">", "x.y.z", true},       {"a*", "ab", false},        {"a*", "a*", true},
      // ">" before the last token is an ordinary token.
      {"a.>.c", "a.b.c", false},  {"a.>.c", "a.>.c", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.pattern) + " <- " + k.subject);
    b.listen(k.pattern, std::string(k.pattern) == ">");
    Bytes msg = data_msg(k.subject, "payload");
    ASSERT_TRUE(a.raw.write(msg));
    ASSERT_TRUE(a.raw.write(sync));
    if (k.delivered) {
      EXPECT_EQ(hex(b.raw.read_msg()), hex(msg));
    }
    // "sync" also matches ">": still one copy.
    EXPECT_EQ(hex(b.raw.read_msg()), hex(sync));
    b.cancel(k.pattern);
  }
}

TEST(ryxdRouting, OncePerConnectionSenderIncludedAndBytesUnchanged) {
  DaemonProcess d;
  ASSERT_TRUE(d.ok());
  Client a(d), b(d), c(d);
  a.listen(">", true);
  a.listen("q.*");
  for (const char* p : {"q.r", "q.*", "q.>", ">", "*.r"}) b.listen(p, std::string(p) == ">");
  c.listen("other");
  // Extra fields (a reply subject, a nested message) travel unchanged.
  Bytes msg = message({str_field("mtype", "D"), subj_field("sub", "q.r"), str_field("return", "_INBOX.s.1"),
                       msg_field("data", message({str_field("k", "v")}))});
  Bytes other = data_msg("other", "o");
  ASSERT_TRUE(a.raw.write(msg));
  ASSERT_TRUE(a.raw.write(other));
  for (Client* x : {&a, &b}) {
    EXPECT_EQ(hex(x->raw.read_msg()), hex(msg));
    EXPECT_EQ(hex(x->raw.read_msg()), hex(other));
  }
  EXPECT_EQ(hex(c.raw.read_msg()), hex(other));
}

TEST(ryxdRouting, ListensAreCountedPerPattern) {
  DaemonProcess d;
  ASSERT_TRUE(d.ok());
  Client a(d), b(d);
  b.listen("sync");
  b.cancel("never.listened");  // harmless
  b.listen("a.b");
  b.listen("a.b");
  b.listen("a.*");
  b.cancel("a.*");
  b.cancel("a.b");
  Bytes msg = data_msg("a.b", "x");
  Bytes sync = data_msg("sync", "s");
  // One of two listens on a.b is left.
  ASSERT_TRUE(a.raw.write(msg));
  ASSERT_TRUE(a.raw.write(sync));
  EXPECT_EQ(hex(b.raw.read_msg()), hex(msg));
  EXPECT_EQ(hex(b.raw.read_msg()), hex(sync));
  b.cancel("a.b");
  b.cancel("a.b");  // one more than listened: harmless
  ASSERT_TRUE(a.raw.write(msg));
  ASSERT_TRUE(a.raw.write(sync));
  EXPECT_EQ(hex(b.raw.read_msg()), hex(sync));
  // A new listen after the count reached zero starts afresh.
  b.listen("a.b");
  ASSERT_TRUE(a.raw.write(msg));
  EXPECT_EQ(hex(b.raw.read_msg()), hex(msg));
}

TEST(ryxdAdvisory, ConnectedAdvisoryOncePerMatchingListen) {
  DaemonProcess d;
  ASSERT_TRUE(d.ok());
  Client b(d), c(d);
  Bytes adv = message({str_field("mtype", "D"), subj_field("sub", "_RYX.INFO.SYSTEM.RYXD.CONNECTED"),
                       msg_field("data", message({str_field("ADV_CLASS", "INFO"), str_field("ADV_SOURCE", "SYSTEM"),
                                                  str_field("ADV_NAME", "RYXD.CONNECTED")}))});
  ASSERT_EQ(adv.size(), 148u);
  ASSERT_TRUE(b.raw.write(listen_msg("_RYX.INFO.>")));
  EXPECT_EQ(hex(b.raw.read_msg()), hex(adv));
  b.barrier();
  // The same pattern again, and patterns that do not cover it: nothing.
  b.listen("_RYX.INFO.>");
  b.listen("_RYX.WARN.>");
  b.listen("_RYX.INFO.SYSTEM.RYXD");
  // Another connection's listen delivers it to that connection only.
  ASSERT_TRUE(c.raw.write(listen_msg("_RYX.*.SYSTEM.RYXD.CONNECTED")));
  EXPECT_EQ(hex(c.raw.read_msg()), hex(adv));
  c.barrier();
  b.barrier();
  // A new matching pattern on b delivers it once more.
  ASSERT_TRUE(b.raw.write(listen_msg(">")));
  EXPECT_EQ(hex(b.raw.read_msg()), hex(adv));
  b.barrier();
}

// The control socket's advisory comes as the daemon's own message: the
// subject's class, source and name spelled into the advisory, then the given
// string fields, to that connection alone, whether it listens or not.
TEST(ryxdAdvisory, AdviseSendsAnAdvisoryToOneConnection) {
  DaemonProcess d;
  ASSERT_TRUE(d.ok());
  Client b(d), c(d);
  Control ctl(d.control_port());
  const std::string id = std::to_string(ctl.id_of(b.raw));
  std::string status;
  ctl.command("advise " + id + " _RYX.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST host=h%201 x%3Dy=%25", &status);
  EXPECT_EQ(status, "ok");
  Bytes loss = message({str_field("mtype", "D"), subj_field("sub", "_RYX.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST"),
                        msg_field("data", message({str_field("ADV_CLASS", "ERROR"), str_field("ADV_SOURCE", "SYSTEM"),
                                                   str_field("ADV_NAME", "DATALOSS.INBOUND.BCAST"),
                                                   str_field("host", "h 1"), str_field("x=y", "%")}))});
  EXPECT_EQ(hex(b.raw.read_msg()), hex(loss));
  ctl.command("advise " + id + " _RYX.ERROR.SYSTEM.CLIENT.SLOWCONSUMER", &status);
  EXPECT_EQ(status, "ok");
  EXPECT_EQ(hex(b.raw.read_msg()),
            hex(message({str_field("mtype", "D"), subj_field("sub", "_RYX.ERROR.SYSTEM.CLIENT.SLOWCONSUMER"),
                         msg_field("data", message({str_field("ADV_CLASS", "ERROR"), str_field("ADV_SOURCE", "SYSTEM"),
                                                    str_field("ADV_NAME", "CLIENT.SLOWCONSUMER")}))})));
  b.barrier();
  c.barrier();  // nothing went to c

  // Refusals: no advisory subject, a field without "=" or name, a broken
  // escape, an unknown connection, one still in its handshake.
  Raw fresh(d.port());
  uint32_t fresh_id = 0;
  for (int i = 0; i < 200 && fresh_id == 0; ++i) {
    fresh_id = ctl.id_of(fresh);
    if (fresh_id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(fresh_id, 0u);
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"advise " + id + " A.B.C.D", "error not an advisory subject (_RYX.CLASS.SOURCE.NAME)"},
      {"advise " + id + " _RYX.ERROR.SYSTEM", "error not an advisory subject (_RYX.CLASS.SOURCE.NAME)"},
      {"advise " + id + " _RYX.ERROR..X", "error not an advisory subject (_RYX.CLASS.SOURCE.NAME)"},
      {"advise " + id + " _RYX.ERROR.SYSTEM.X host", "error bad field host"},
      {"advise " + id + " _RYX.ERROR.SYSTEM.X =v", "error bad field =v"},
      {"advise " + id + " _RYX.ERROR.SYSTEM.X h=%4", "error bad field h=%4"},
      {"advise " + id + " _RYX.ERROR.SYSTEM.X h=%zz", "error bad field h=%zz"},
      {"advise " + id + " _RYX.ERROR.SYSTEM.X " + std::string(128, 'n') + "=v",
       "error bad field " + std::string(80, 'n')},
      {"advise 999999 _RYX.ERROR.SYSTEM.X", "error no connection 999999"},
      {"advise " + std::to_string(fresh_id) + " _RYX.ERROR.SYSTEM.X",
       "error connection " + std::to_string(fresh_id) + " is not in the stream state"},
      {"advise " + id, "error unknown command: advise " + id},
  };
  for (const auto& r : refusals) {
    ctl.command(r.first, &status);
    EXPECT_EQ(status, r.second) << r.first;
  }
  b.barrier();
  EXPECT_EQ(fresh.read(12).size(), 12u);  // the daemon's version record, and nothing after it
  EXPECT_TRUE(fresh.nothing_waiting());
}

TEST(ryxdStream, ZeroRecordIsAnsweredAndClosesThatConnectionOnly) {
  DaemonProcess d;
  ASSERT_TRUE(d.ok());
  Client a(d), b(d);
  ASSERT_TRUE(a.raw.write(Bytes(8, 0)));
  EXPECT_EQ(hex(a.raw.read(8)), "0000000000000000");
  EXPECT_TRUE(a.raw.closed());
  b.barrier();
}

TEST(ryxdStream, BadHeadersCloseThatConnectionOnly) {
  DaemonProcess d;
  ASSERT_TRUE(d.ok());
  Client keep(d);
  keep.listen("k");
  struct Case {
    const char* what;
    Bytes header;
  } cases[] = {
      {"length below 8", cat({be32(7), be32(0x9955EEAA)})},
      {"length above 64 MiB", cat({be32(0x4000001), be32(0x9955EEAA)})},
      {"wrong magic", cat({be32(16), be32(0x9955EEAB)})},
      {"magic 0 with a length", cat({be32(16), be32(0)})},
      {"huge length", cat({be32(0xFFFFFFFF), be32(0x9955EEAA)})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Client bad(d);
    ASSERT_TRUE(bad.raw.write(k.header));
    EXPECT_TRUE(bad.raw.closed());
    Bytes m = data_msg("k", k.what);
    ASSERT_TRUE(keep.raw.write(m));
    EXPECT_EQ(hex(keep.raw.read_msg()), hex(m));
  }
  // Messages that are well framed but malformed inside are skipped; the
  // connection stays.
  Client odd(d);
  Bytes broken = message({str_field("mtype", "D"), {4, 's', 'u', 'b', 0, 2, 121, 0, 200, 1}});
  Bytes no_mtype = message({subj_field("sub", "k")});
  Bytes bad_subject = message({str_field("mtype", "D"), {4, 's', 'u', 'b', 0, 2, 121, 0, 5, 1, 2, 0}});
  for (const Bytes& m : {broken, no_mtype, bad_subject}) ASSERT_TRUE(odd.raw.write(m));
  odd.barrier();
  EXPECT_TRUE(keep.raw.nothing_waiting());
}

TEST(ryxdLifecycle, RestartOnTheSamePort) {
  uint16_t port;
  {
    DaemonProcess d;
    ASSERT_TRUE(d.ok());
    port = d.port();
    Client c(d);
    c.barrier();
    d.stop();  // the daemon's side of the connection is left in TIME_WAIT
    EXPECT_TRUE(c.raw.closed());
  }
  DaemonProcess again({"-listen", "tcp:" + std::to_string(port)});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.port(), port);
  Client c(again);
  c.barrier();
}

TEST(ryxdLifecycle, SlowConsumerIsDisconnected) {
  DaemonProcess d({"-write-limit", "65536"});
  ASSERT_TRUE(d.ok());
  Client producer(d), slow(d);
  slow.listen("big");
  Control ctl(d.control_port());
  uint32_t slow_id = ctl.id_of(slow.raw);
  ASSERT_NE(slow_id, 0u);
  // The slow client never reads; once the kernel buffers are full the
  // daemon's write buffer passes the limit and the daemon lets it go.
  Bytes msg = data_msg("big", std::string(100, 'x'));
  Bytes burst;
  for (int i = 0; i < 1000; ++i) burst.insert(burst.end(), msg.begin(), msg.end());
  bool gone = false;
  for (int round = 0; round < 2000 && !gone; ++round) {
    ASSERT_TRUE(producer.raw.write(burst));
    producer.barrier();
    gone = ctl.id_of(slow.raw) == 0;
  }
  EXPECT_TRUE(gone);
  producer.barrier();
}

TEST(ryxdControl, PauseInjectDropAndSentLog) {
  DaemonProcess d;
  ASSERT_TRUE(d.ok());
  Client a(d), b(d);
  b.listen("t");
  Control ctl(d.control_port());
  uint32_t a_id = ctl.id_of(a.raw), b_id = ctl.id_of(b.raw);
  ASSERT_NE(a_id, 0u);
  std::string status;

  // Paused, a's data waits in the kernel; after resume it arrives.
  ctl.command("pause " + std::to_string(a_id), &status);
  EXPECT_EQ(status, "ok");
  Bytes msg = data_msg("t", "while paused");
  ASSERT_TRUE(a.raw.write(msg));
  std::vector<std::string> rows = ctl.command("list");
  bool listed_paused = false;
  for (const auto& r : rows) listed_paused |= r.rfind(std::to_string(a_id) + " ", 0) == 0 && r.find(" paused ") != std::string::npos;
  EXPECT_TRUE(listed_paused);
  ctl.command("resume " + std::to_string(a_id), &status);
  EXPECT_EQ(status, "ok");
  EXPECT_EQ(hex(b.raw.read_msg()), hex(msg));

  // Injected bytes reach the connection unchanged.
  Bytes raw = data_msg("x.y", "injected");
  ctl.command("inject " + std::to_string(b_id) + " " + hex(raw), &status);
  EXPECT_EQ(status, "ok");
  EXPECT_EQ(hex(b.raw.read_msg()), hex(raw));

  // The sent log holds every record and message a connection sent.
  a.barrier();
  rows = ctl.command("sent " + std::to_string(a_id), &status);
  EXPECT_EQ(status, "ok");
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0], "000000000000000400000001");
  EXPECT_EQ(rows[1], hex(msg));
  EXPECT_EQ(rows[2], hex(identify_msg()));

  // Errors name themselves.
  ctl.command("pause 999999", &status);
  EXPECT_EQ(status, "error no connection 999999");
  ctl.command("inject " + std::to_string(b_id) + " 0g", &status);
  EXPECT_EQ(status, "error bad hex");
  ctl.command("fly away", &status);
  EXPECT_EQ(status.rfind("error", 0), 0u);

  // Drop closes at once; its log stays readable.
  ctl.command("drop " + std::to_string(b_id), &status);
  EXPECT_EQ(status, "ok");
  EXPECT_TRUE(b.raw.closed());
  rows = ctl.command("sent " + std::to_string(b_id), &status);
  EXPECT_EQ(status, "ok");
  EXPECT_FALSE(rows.empty());
  a.barrier();
}

TEST(ryxdArgs, HostFormListensThere) {
  DaemonProcess d({"-listen", "tcp:localhost:0"});
  ASSERT_TRUE(d.ok());
  Client c(d);
  c.barrier();
}

TEST(ryxdArgs, RefusesUnknownForms) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-listen", "udp:7500"},
                                        {"-listen", "tcp7500"},
                                        {"-listen", "tcp:75x0"},
                                        {"-listen", "tcp:70000"},
                                        {"-listen", "tcp:0", "-bogus", "1"},
                                        {"-listen", "tcp:0", "-handshake", "v9"},
                                        {"-listen", "tcp:0", "-handshake-limit", "1s"},
                                        {"-listen", "tcp:0", "-read-limit", "0"}}) {
    DaemonProcess d(args);
    EXPECT_FALSE(d.ok()) << args[1];
  }
}

TEST(ryxdStream, IdleConnectionGetsPings) {
  DaemonProcess d({"-ping", "1"});
  ASSERT_TRUE(d.ok());
  Client c(d);
  c.barrier();
  // Nothing else is going on, so the next thing to arrive is a ping.
  EXPECT_EQ(hex(c.raw.read(8)), "000000089955eeaa");
  c.barrier();
}

TEST(ryxdRouting, LargeMessageArrivesWhole) {
  DaemonProcess d;
  ASSERT_TRUE(d.ok());
  Client a(d), b(d);
  b.listen("big");
  // Opaque data of 4 MiB: size byte 122 and a u32 of size + 4.
  const uint32_t n = 4 * 1024 * 1024;
  Bytes data = cat({{5, 'd', 'a', 't', 'a', 0, 7, 122}, be32(n + 4)});
  for (uint32_t i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>(i * 7));
  Bytes msg = message({str_field("mtype", "D"), subj_field("sub", "big"), data});
  ASSERT_TRUE(a.raw.write(msg));
  Bytes got = b.raw.read_msg();
  EXPECT_TRUE(got == msg) << got.size();
  b.barrier();
}

namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Lowers the daemon's descriptor limit to what it holds now plus room.
bool limit_descriptors(int pid, int room) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return false;
  rlim_t open = 0;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++open;
  closedir(d);
  struct rlimit r;
  r.rlim_cur = r.rlim_max = open + static_cast<rlim_t>(room);
  return prlimit(pid, RLIMIT_NOFILE, &r, nullptr) == 0;
}

// Connections that do not finish their records in time are closed; one that
// does is served as before.
TEST(ryxdLimits, UnfinishedHandshakeIsClosedAtItsLimit) {
  DaemonProcess d({"-handshake-limit", "200"}, true);
  ASSERT_TRUE(d.ok());
  Raw idle(d.port());  // sends nothing
  Raw half(d.port());  // reads the version record, never answers
  EXPECT_EQ(half.read(12).size(), 12u);
  Client c(d);
  EXPECT_TRUE(idle.closed(5000));
  EXPECT_TRUE(half.closed(5000));
  c.barrier();
  EXPECT_EQ(count_of(d.log(), "handshake not finished within 200 ms"), 2u);
}

// Out of descriptors, the daemon rests its accepts and says so once, not at
// every attempt.
TEST(ryxdLimits, RefusedAcceptsAreLoggedOncePerRun) {
  DaemonProcess d({}, true);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(limit_descriptors(d.pid(), 2));
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<Raw>(d.port()));
  std::string log;
  for (int i = 0; i < 100 && log.find("accept:") == std::string::npos; ++i) log = d.log(50);
  ASSERT_NE(log.find("accept: Too many open files"), std::string::npos) << log;
  // Attempts go on meanwhile (after 100, 200, 400 ms ...) without a word.
  log = d.log(1500);
  EXPECT_EQ(count_of(log, "accept:"), 1u) << log;
}

// Idle connections on a daemon short of descriptors cannot keep a real
// client out: their handshakes run out and the client gets its turn.
TEST(ryxdLimits, IdleConnectionsCannotLockClientsOut) {
  DaemonProcess d({"-handshake-limit", "200"}, true);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(limit_descriptors(d.pid(), 4));
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<Raw>(d.port()));
  Client c(d);  // behind the idle ones in the backlog
  c.barrier();
  std::string log = d.log();
  EXPECT_NE(log.find("pausing accepts"), std::string::npos) << log;
  EXPECT_NE(log.find("handshake not finished"), std::string::npos) << log;
}

// The bytes held for partly read messages are capped over all connections:
// at the cap the largest holder goes, with a log line, and the others carry
// on.
TEST(ryxdLimits, ReadLimitClosesTheLargestHolder) {
  DaemonProcess d({"-read-limit", "1000000"}, true);
  ASSERT_TRUE(d.ok());
  Client large(d), small(d), reader(d);
  reader.listen("part");
  auto partial = [](uint32_t length) {
    Bytes head = message({str_field("mtype", "D"), subj_field("sub", "part")});
    // An opaque field that fills the announced length: size byte 122, u32.
    uint32_t pad = length - static_cast<uint32_t>(head.size()) - 11;
    Bytes field = cat({{4, 'p', 'a', 'd', 0, 7, 122}, be32(pad + 4), Bytes(pad, 'p')});
    Bytes whole = cat({be32(length), Bytes(head.begin() + 4, head.end()), field});
    return whole;
  };
  Bytes big = partial(700000), smaller = partial(500000);
  ASSERT_EQ(big.size(), 700000u);
  // Each sends its header and some of its body; together they would hold
  // more than 1000000 bytes.
  ASSERT_TRUE(large.raw.write(Bytes(big.begin(), big.begin() + 100000)));
  ASSERT_TRUE(small.raw.write(Bytes(smaller.begin(), smaller.begin() + 100000)));
  EXPECT_TRUE(large.raw.closed(5000));
  ASSERT_TRUE(small.raw.write(Bytes(smaller.begin() + 100000, smaller.end())));
  Bytes got = reader.raw.read_msg();
  EXPECT_TRUE(got == smaller) << got.size();
  small.barrier();
  std::string log = d.log();
  EXPECT_EQ(count_of(log, "largest holder of partly read messages"), 1u) << log;
}

// A field of a process's /proc/PID/status in bytes (VmRSS, VmHWM), 0 when
// not found.
size_t status_bytes(int pid, const std::string& field) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::string(line).compare(0, field.size() + 1, field + ":") == 0)
      kb = std::strtoull(line + field.size() + 1, nullptr, 10);
  std::fclose(f);
  return kb * 1024;
}

// Starts a daemon whose freed memory goes back at once under the address
// sanitizer, as it does without it, so that its peak memory tells what it
// held.
std::unique_ptr<DaemonProcess> measured_daemon(const std::vector<std::string>& args) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string saved = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  auto d = std::make_unique<DaemonProcess>(args, true);
  if (asan != nullptr) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  return d;
}

// Subscribers that never read cannot make the daemon hold more than the
// write total, however many they are: past it the one holding most is
// dropped as a slow consumer. The daemon's peak stays under the write
// total and the read limit above what it held before.
TEST(ryxdLimits, WriteTotalBoundsAllSlowSubscribers) {
  const size_t kTotal = 16 << 20, kRead = 8 << 20;
  auto measured = measured_daemon({"-write-total", std::to_string(kTotal), "-read-limit", std::to_string(kRead)});
  DaemonProcess& d = *measured;
  ASSERT_TRUE(d.ok());
  Client pub(d);
  std::vector<std::unique_ptr<Client>> subs;
  for (int i = 0; i < 16; ++i) {
    subs.push_back(std::make_unique<Client>(d));
    subs.back()->listen("BIG.>");
  }
  const uint32_t n = 1 << 20;
  Bytes data = cat({{5, 'd', 'a', 't', 'a', 0, 7, 122}, be32(n + 4), Bytes(n, 'b')});
  Bytes msg = message({str_field("mtype", "D"), subj_field("sub", "BIG.ORDERS"), data});
  size_t before = status_bytes(d.pid(), "VmRSS");
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pub.raw.write(msg));
  pub.barrier();
  size_t peak = status_bytes(d.pid(), "VmHWM");
  EXPECT_LT(peak, before + kTotal + kRead) << "before " << before << ", peak " << peak;
  std::string log = d.log(100);
  EXPECT_GE(count_of(log, "slow consumer, largest of the write queues"), 1u) << log;
}

// One connection's many wildcard listens that match nothing: two other
// clients' messages cost what they cost before, and the listens are
// bounded: the one past the bound closes that connection, and the daemon
// grows by less than the bound.
TEST(ryxdLimits, ManyListensNeitherSlowOthersNorPassTheirBound) {
  const size_t kLimit = 32 << 20;
  auto d = measured_daemon({"-listen-limit", std::to_string(kLimit)});
  ASSERT_TRUE(d->ok());
  Client a(*d), b(*d), hog(*d);
  b.listen("PING");
  Bytes ping = data_msg("PING", "x");
  auto two_hundred = [&] {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(a.raw.write(ping));
      EXPECT_EQ(b.raw.read_msg(), ping);
    }
    return std::chrono::steady_clock::now() - start;
  };
  auto plain = two_hundred();
  size_t before = status_bytes(d->pid(), "VmRSS");
  // Listens on "W00000000.*" and on, each a copy of the first with its
  // number written in.
  auto listens = [](int from, int to) {
    const Bytes first = listen_msg("W00000000.*");
    const Bytes w = subject_wire("W00000000.*");
    size_t at = static_cast<size_t>(std::search(first.begin(), first.end(), w.begin(), w.end()) - first.begin());
    at += 5;  // length word, count, token length, "W"
    Bytes all(first.size() * static_cast<size_t>(to - from));
    for (int i = from; i < to; ++i) {
      uint8_t* m = all.data() + first.size() * static_cast<size_t>(i - from);
      std::memcpy(m, first.data(), first.size());
      char digits[9];
      std::snprintf(digits, sizeof digits, "%08d", i);
      std::memcpy(m + at, digits, 8);
    }
    return all;
  };
  // 30,000 are within the bound.
  ASSERT_TRUE(hog.raw.write(listens(0, 30000)));
  hog.barrier();
  auto crowded = two_hundred();
  // Trying every pattern for each message made it 126 to 242 times as slow;
  // what a busy host adds stays far below that.
  EXPECT_LT(crowded, 20 * plain + std::chrono::seconds(1))
      << "plain " << std::chrono::duration_cast<std::chrono::microseconds>(plain).count() << " us, crowded "
      << std::chrono::duration_cast<std::chrono::microseconds>(crowded).count() << " us";
  (void)hog.raw.write(listens(30000, 200000));  // the daemon closes it part-way
  EXPECT_TRUE(hog.raw.closed());
  b.barrier();
  size_t peak = status_bytes(d->pid(), "VmHWM");
  EXPECT_LT(peak, before + kLimit) << "before " << before << ", peak " << peak;
  EXPECT_EQ(count_of(d->log(), "listens past the limit"), 1u);
}

// Listens of many tokens each make as many nodes of the index: they count
// against the bound by their tokens, so that the daemon grows by less than
// the bound with them too.
TEST(ryxdLimits, DeepListensCountByTheirTokens) {
  const size_t kLimit = 8 << 20;
  auto d = measured_daemon({"-listen-limit", std::to_string(kLimit)});
  ASSERT_TRUE(d->ok());
  Client hog(*d);
  hog.barrier();
  size_t before = status_bytes(d->pid(), "VmRSS");
  ASSERT_GT(before, 0u);
  // 255 tokens each, distinct from the first: no two share a node.
  std::string tail;
  for (int i = 0; i < 254; ++i) tail += ".a";
  Bytes all;
  for (int i = 0; i < 2000; ++i) {
    Bytes m = listen_msg("W" + std::to_string(i) + tail);
    all.insert(all.end(), m.begin(), m.end());
  }
  (void)hog.raw.write(all);  // the daemon closes it part-way
  EXPECT_TRUE(hog.raw.closed());
  size_t peak = status_bytes(d->pid(), "VmHWM");
  EXPECT_LT(peak, before + kLimit) << "before " << before << ", peak " << peak;
  EXPECT_EQ(count_of(d->log(), "listens past the limit"), 1u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Output written from the senders' input and batched rounds

#include <sys/socket.h>

#include "ryxd/ryxd_daemon.h"

namespace {

struct BatchCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class ryxdOutput : public ::testing::TestWithParam<BatchCase> {};

// A subscriber that does not read while a burst arrives: the daemon's
// writes stop part-way (inside a message), the rest waits and more comes
// behind it, and an answer of its own ("R") is queued in between. Every
// message still arrives whole, once and in order.
TEST_P(ryxdOutput, BackedUpSubscriberGetsEveryMessageInOrder) {
  DaemonProcess d(GetParam().args);
  ASSERT_TRUE(d.ok());
  Client pub(d), sub(d);
  int small = 16384;
  ASSERT_EQ(0, setsockopt(sub.raw.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  sub.listen("burst");
  const int kCount = 2000;
  std::vector<Bytes> sent;
  Bytes all;
  for (int i = 0; i < kCount; ++i) {
    // At most 104 characters: the one-byte size of a string stays below 121.
    std::string text = std::to_string(i) + std::string(static_cast<size_t>(i % 100), 'x');
    sent.push_back(data_msg("burst", text));
    all.insert(all.end(), sent.back().begin(), sent.back().end());
    if (i == kCount / 2) {
      // Half of it in one write, then the subscriber's own request.
      ASSERT_TRUE(pub.raw.write(all));
      all.clear();
      ASSERT_TRUE(sub.raw.write(identify_msg()));
    }
  }
  ASSERT_TRUE(pub.raw.write(all));
  int answers = 0;
  for (int i = 0; i < kCount;) {
    Bytes got = sub.raw.read_msg();
    ASSERT_FALSE(got.empty()) << "after " << i << " messages";
    if (got.size() > 17 && got[17] == 'R') {
      ++answers;
      continue;
    }
    ASSERT_TRUE(got == sent[static_cast<size_t>(i)]) << "message " << i << ": " << hex(got);
    ++i;
  }
  if (answers == 0) {
    Bytes got = sub.raw.read_msg();
    ASSERT_GT(got.size(), 17u);
    EXPECT_EQ(got[17], 'R');
    ++answers;
  }
  EXPECT_EQ(answers, 1);
  sub.barrier();
}

// Paced messages, one per round, go through at once whether or not the
// daemon batches under load.
TEST_P(ryxdOutput, PacedMessagesAreNotHeldBack) {
  DaemonProcess d(GetParam().args);
  ASSERT_TRUE(d.ok());
  Client pub(d), sub(d);
  sub.listen("paced");
  for (int i = 0; i < 50; ++i) {
    Bytes m = data_msg("paced", std::to_string(i));
    ASSERT_TRUE(pub.raw.write(m));
    EXPECT_EQ(hex(sub.raw.read_msg()), hex(m));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batching, ryxdOutput,
    ::testing::Values(BatchCase{"Off", {"-batch-wait", "0"}},
                      BatchCase{"Default", {}},
                      // Waits after every round that handled two messages or more.
                      BatchCase{"Always", {"-batch-wait", "500", "-batch-rate", "0"}}),
    [](const ::testing::TestParamInfo<BatchCase>& i) { return std::string(i.param.name); });

// The wait after a round follows the recent rate, measured over windows of
// at least a millisecond, and never holds up a round of a single message.
TEST(ryxdBatchGate, WaitsOnlyWhileTheRateIsHigh) {
  struct Step {
    int64_t at_us;
    uint64_t messages;
    int wait_us;
  };
  struct Case {
    const char* name;
    int wait_us;
    uint64_t min_rate;
    std::vector<Step> steps;
  } cases[] = {
      {"rate known only after a whole window", 50, 100000,
       {{0, 100, 0}, {500, 100, 0}, {1000, 100, 50}, {1100, 100, 50}}},
      {"single messages never wait", 50, 0, {{0, 1, 0}, {10, 1, 0}, {2000, 1, 0}}},
      {"low rate does not wait", 50, 100000,
       {{0, 2, 0}, {1000, 2, 0}, {2000, 2, 0}, {3000, 50, 0}}},
      {"the wait stops when the rate falls", 30, 100000,
       {{0, 500, 0}, {1000, 500, 30}, {1500, 2, 30}, {2000, 2, 0}, {2100, 200, 0}}},
      {"off", 0, 0, {{0, 1000, 0}, {1000, 1000, 0}, {1500, 1000, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ryxd::BatchGate gate(c.wait_us, c.min_rate);
    for (const Step& s : c.steps)
      EXPECT_EQ(gate.after_round(s.at_us * 1000, s.messages), s.wait_us) << "at " << s.at_us << " us";
  }
}

TEST(ryxdArgs, BatchOptions) {
  ryxd::Options o;
  std::string err;
  const char* ok[] = {"ryxd", "-listen", "tcp:0", "-batch-wait", "0", "-batch-rate", "0"};
  ASSERT_TRUE(ryxd::parse_args(7, ok, &o, &err)) << err;
  EXPECT_EQ(o.batch_wait_us, 0);
  EXPECT_EQ(o.batch_rate, 0u);
  const char* bad[] = {"ryxd", "-listen", "tcp:0", "-batch-wait", "-1"};
  EXPECT_FALSE(ryxd::parse_args(5, bad, &o, &err));
}

// The bounds in bytes and the users served.
TEST(ryxdArgs, BoundsAndUsers) {
  ryxd::Options o;
  EXPECT_FALSE(o.all_users);
  std::string err;
  const char* ok[] = {"ryxd",          "-listen", "tcp:0",        "-write-total", "1000", "-listen-limit",
                      "2000",          "-listen-total", "3000", "-users",       "all"};
  ASSERT_TRUE(ryxd::parse_args(11, ok, &o, &err)) << err;
  EXPECT_EQ(o.write_total, 1000u);
  EXPECT_EQ(o.listen_limit, 2000u);
  EXPECT_EQ(o.listen_total, 3000u);
  EXPECT_TRUE(o.all_users);
  for (const char* opt : {"-write-total", "-listen-limit", "-listen-total", "-users"}) {
    const char* bad[] = {"ryxd", "-listen", "tcp:0", opt, "0"};
    EXPECT_FALSE(ryxd::parse_args(5, bad, &o, &err)) << opt;
  }
}

}  // namespace

namespace {

// "ryxd_raw_peer ARGS" (next to this binary) run as uid 65534, its output
// read from the pipe returned.
FILE* start_as_nobody(const std::string& args) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string folder(self, n > 0 ? static_cast<size_t>(n) : 0);
  folder = folder.substr(0, folder.rfind('/'));
  std::string cmd =
      "setpriv --reuid=65534 --regid=65534 --clear-groups " + folder + "/ryxd_raw_peer " + args + " 2>&1";
  return popen(cmd.c_str(), "r");
}

// What ryxd_raw_peer printed, run as uid 65534.
std::string run_as_nobody(const std::string& args) {
  std::string out;
  FILE* p = start_as_nobody(args);
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

bool can_run_as_nobody() {
  return geteuid() == 0 && std::system("command -v setpriv >/dev/null 2>&1") == 0;
}

// A listener of this user (root) on [::]:0, IPv6 only: port *port of
// 127.0.0.1 stays free for another user to bind.
int v6_only_listener(uint16_t* port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin6_port);
  return fd;
}

}  // namespace

// A local client of another user is closed before a byte is read or sent:
// it reads nothing of this user's bus and writes nothing into it. With
// "-users all" it is served as before.
TEST(ryxdUsers, AClientOfAnotherUserIsClosedUnread) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv to run a client as nobody";
  struct Case {
    const char* users;
    const char* printed;
    bool refused;
  } cases[] = {{"own", "closed\n", true}, {"all", "open\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.users);
    DaemonProcess d({"-users", c.users}, true);
    ASSERT_TRUE(d.ok());
    Client owner(d);
    owner.listen("_INBOX.rootsess.>");
    std::string out = run_as_nobody(std::to_string(d.port()));
    EXPECT_EQ(0u, out.find(c.printed)) << out;
    if (c.refused) {
      owner.barrier();
      EXPECT_TRUE(owner.raw.nothing_waiting());
      EXPECT_NE(d.log().find("refused: user 65534 is neither this daemon's nor root"), std::string::npos)
          << d.log();
    } else {
      EXPECT_NE(hex(owner.raw.read_msg()).find(hex(subject_wire("_INBOX.rootsess.1"))), std::string::npos);
    }
  }
}

// Another user's client that sends and closes at once, from port P of
// 127.0.0.1 beside a root listener on [::]:P: when the daemon gets to it
// (held stopped until then), its socket is gone. Only the peer's own socket
// tells who it was: a listener at its port does not, so it is refused
// unread and nothing reaches root's listens.
TEST(ryxdUsers, AClosedClientIsNotTakenForAListenerAtItsPort) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv to run a client as nobody";
  DaemonProcess d({}, true);
  ASSERT_TRUE(d.ok());
  Client owner(d);
  owner.listen("_INBOX.rootsess.>");
  int tried = 0;
  for (int round = 0; round < 3 && tried < 2; ++round) {
    uint16_t port = 0;
    int listener = v6_only_listener(&port);
    if (listener < 0) GTEST_SKIP() << "no IPv6 on this host";
    kill(d.pid(), SIGSTOP);
    std::string out = run_as_nobody(std::to_string(d.port()) + " " + std::to_string(port));
    kill(d.pid(), SIGCONT);
    close(listener);
    if (out == "no bind\n") continue;  // 127.0.0.1 of that port was taken meanwhile
    ++tried;
    ASSERT_EQ("sent\n", out);
    std::string refusal = ":" + std::to_string(port) + " refused: its user cannot be found";
    std::string log;
    for (int i = 0; i < 100 && log.find(refusal) == std::string::npos; ++i) log = d.log(50);
    EXPECT_NE(log.find(refusal), std::string::npos) << log;
    owner.barrier();
    EXPECT_TRUE(owner.raw.nothing_waiting());
  }
  EXPECT_GT(tried, 0);
}

// Another user holding thousands of listening sockets fills the daemon's
// backlog (held stopped meanwhile) with connections it closed at once:
// each is refused, and each lookup asks for the peer's own socket only,
// so the records the lookups read (the daemon counts them) stay a few a
// connection, where one dump of the listeners would read thousands; root's
// round trips through the daemon go on.
TEST(ryxdUsers, ManyListenersOfAnotherUserDoNotSlowTheLoop) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv to run a client as nobody";
  DaemonProcess d;
  ASSERT_TRUE(d.ok());
  Client owner(d);
  Control ctl(d.control_port());
  auto peers = [&ctl](unsigned long long* refused, unsigned long long* records) {
    std::vector<std::string> r = ctl.command("peers");
    return r.size() == 1 && std::sscanf(r[0].c_str(), "%llu %llu", refused, records) == 2;
  };
  unsigned long long refused0 = 0, records0 = 0;
  ASSERT_TRUE(peers(&refused0, &records0));
  // The flood holds its listeners until its standard input (this pipe) ends.
  int hold[2];
  ASSERT_EQ(0, pipe(hold));
  fcntl(hold[1], F_SETFD, FD_CLOEXEC);
  kill(d.pid(), SIGSTOP);
  FILE* flood = start_as_nobody(std::to_string(d.port()) + " flood 8000 200 <&" + std::to_string(hold[0]));
  char line[64] = "";
  bool ready = flood != nullptr && std::fgets(line, sizeof line, flood) != nullptr;
  kill(d.pid(), SIGCONT);
  unsigned held = 0, connects = 0;
  unsigned long long refused = 0, records = 0;
  bool counted = false;
  if (ready && std::sscanf(line, "ready %u %u", &held, &connects) == 2) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(counted = peers(&refused, &records) && refused >= refused0 + connects) &&
           std::chrono::steady_clock::now() < until)
      usleep(10000);
  }
  for (int i = 0; i < 5; ++i) owner.barrier();
  close(hold[1]);
  close(hold[0]);
  if (flood != nullptr) pclose(flood);
  ASSERT_TRUE(ready);
  ASSERT_EQ(2, std::sscanf(line, "ready %u %u", &held, &connects)) << line;
  EXPECT_GE(held, 4000u);
  EXPECT_GE(connects, 64u);
  ASSERT_TRUE(counted) << refused - refused0 << " of " << connects << " refused";
  EXPECT_EQ(refused0 + connects, refused);
  EXPECT_LE(records - records0, 4 * (refused - refused0 + 1))
      << "records read for " << connects << " lookups";
}
