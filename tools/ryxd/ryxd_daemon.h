// ryxd: the bus daemon used by tests and by the default local set-up.
// One thread, non-blocking sockets and poll; see README.md in this folder for
// the options and the control commands.
#ifndef TOOLS_RYXD_RYXD_DAEMON_H
#define TOOLS_RYXD_RYXD_DAEMON_H

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <poll.h>

#include "peer/TcpPeer.h"
#include "ryxd/ryxd_wire.h"

namespace ryxd {

// How the daemon opens a connection (selected by -handshake).
enum class Handshake {
  kV4,            // version 4, extended record "accept" at once (default)
  kProposal,      // version 4, proposal, the client's answer, then accept
  kV3,            // version 3: refuses the extended records, so the client
                  // falls back to a second connection with version 3
  kRefuse,        // version 4, extended record "refuse"
  kRefuseRecord,  // version record whose first word is not 0
  kWrongVersion,  // version record with version 5
  kSilent,        // accepts the TCP connection and sends nothing
};

// How the identification request "I" is answered (selected by -answer).
enum class Answer { kAddress, kError, kNone };

struct Options {
  std::string listen_host = "127.0.0.1";  // dotted IPv4 after parsing
  uint16_t listen_port = 0;
  bool listen = true;  // false: no listening socket (in-process use)
  Handshake handshake = Handshake::kV4;
  Answer answer = Answer::kAddress;
  int32_t answer_error = 0;
  int ping_seconds = 0;                  // 0: never send pings
  size_t write_limit = kMaxMessage;      // bytes waiting per connection
  // Bytes all connections together may hold in their write queues (what
  // the socket did not take at once); past it the largest holder is closed
  // as a slow consumer.
  size_t write_total = 4 * size_t{kMaxMessage};
  int handshake_limit_ms = 10000;        // a connection must finish the records
                                         // within this; 0: no limit
  size_t read_limit = 4 * size_t{kMaxMessage};  // bytes held in partly read
                                                // messages, all connections
  // Bytes the listens of one connection, and of all together, may hold (each
  // distinct pattern of a connection counted at its wire form plus a fixed
  // cost for its place in the index and one for each token past its second); a
  // listen past either closes its connection.
  size_t listen_limit = kMaxMessage;
  size_t listen_total = 4 * size_t{kMaxMessage};
  // Under sustained load the daemon waits this long after a round, so that
  // the next round reads and writes more at once; only while the recent
  // rate is at least batch_rate messages per second (0: any rate) and the
  // round handled more than one message. 0: never wait.
  int batch_wait_us = 50;
  uint64_t batch_rate = 50000;
  // Local peers of every user are served (else only this user's and root's).
  bool all_users = false;
  bool control = false;
  uint16_t control_port = 0;
  bool log = true;  // log lines on standard error
};

// Decides the wait after a round: the rate is measured over windows of at
// least a millisecond, so that a single burst does not trigger it and paced
// messages (one per round) never wait.
class BatchGate {
 public:
  BatchGate(int wait_us, uint64_t min_rate) : wait_us_(wait_us), min_rate_(min_rate) {}
  // After a round that handled `messages` at monotonic time now_ns:
  // microseconds to wait before the next round (0: none).
  int after_round(int64_t now_ns, uint64_t messages);
  double rate() const { return rate_; }

 private:
  int wait_us_;
  uint64_t min_rate_;
  int64_t window_start_ns_ = -1;
  uint64_t window_messages_ = 0;
  double rate_ = 0;  // messages per second over the last whole window
};

// Input bytes of one connection. It grows without filling the new room, and
// it only moves or shrinks between rounds, since messages routed in a round
// are written straight from it at the end of the round.
class InBuf {
 public:
  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void reserve(size_t n);
  // Marks n more bytes (written after data() + size()) as read.
  void grow(size_t n) { size_ += n; }
  void clear() { size_ = 0; }
  void erase_front(size_t n);
  void release() {
    p_.reset();
    size_ = cap_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t size_ = 0, cap_ = 0;
};

// Parses the command line (argv[0] skipped). False and a reason on any
// form it does not know.
bool parse_args(int argc, const char* const* argv, Options* opts, std::string* error);
const char* usage_text();

class Daemon {
 public:
  explicit Daemon(const Options& opts);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Binds the listening sockets; false and a reason when that fails.
  bool open(std::string* error);
  uint16_t port() const { return port_; }
  uint16_t control_port() const { return control_port_; }

  // Takes over an already connected socket as a client connection (tests,
  // fuzzing); returns its connection id.
  uint32_t adopt(int fd);
  // The same for a control connection.
  void adopt_control(int fd);

  // One round: waits up to timeout_ms (-1: no limit) for events and handles
  // them. Never throws and never exits.
  void run_once(int timeout_ms);
  [[noreturn]] void run();

  size_t connection_count() const { return conns_.size(); }
  // Bytes the connections hold for messages being read, all together.
  size_t held_bytes() const { return held_total_; }
  // Bytes the connections' write queues hold, all together.
  size_t queued_bytes() const { return out_total_; }
  // Bytes the listens of all connections are counted at.
  size_t listen_bytes() const { return listen_bytes_; }
  // Local peers of another user closed unread so far.
  uint64_t refused_peers() const { return refused_peers_; }
  bool has_connection(uint32_t id) const { return conns_.count(id) != 0; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class State { kVersion, kExtReply, kInfo, kStream, kDiscard };
  struct Conn;
  // The listens of all connections by pattern, token by token: a subject is
  // matched by walking the literal token, "*" and a final ">" at each
  // level, so that routing costs what the matching listens cost and not
  // what all listens cost.
  struct Node {
    std::unique_ptr<std::unordered_map<std::string, Node>> children;  // literal tokens
    std::unique_ptr<Node> star;  // "*"
    std::vector<Conn*> here;     // patterns that end at this node
    std::vector<Conn*> rest;     // patterns that end with ">" after this node
    bool empty() const { return !star && here.empty() && rest.empty() && (!children || children->empty()); }
  };
  struct Conn {
    uint32_t id = 0;
    int fd = -1;
    uint8_t peer_addr[4] = {0, 0, 0, 0};  // network order
    uint8_t peer_port[2] = {0, 0};        // network order
    State state = State::kVersion;
    bool paused = false;
    bool close_after_flush = false;
    bool dead = false;
    InBuf in;
    size_t in_off = 0;
    size_t in_want = 0;  // room promised for a message being read, or 0
    Bytes out;
    size_t out_held = 0;  // capacity of out, counted in out_total_
    // Messages routed to this connection in this round, still in their
    // senders' input buffers: written at the end of the round (writev) and
    // copied into out only when the socket does not take them all. Only used
    // while out is empty, so that the order of the bytes is kept.
    std::vector<iovec> lent;
    size_t lent_bytes = 0;
    size_t out_off = 0;
    // Listens counted by the pattern's wire form; each pattern is in the
    // index once for this connection.
    std::unordered_map<std::string, uint32_t> listens;
    size_t listen_bytes = 0;  // counted in listen_bytes_ while alive
    uint64_t routed = 0;      // the last message routed to it
    Clock::time_point last_activity;
    Clock::time_point handshake_deadline;  // max() once streaming
    size_t held = 0;  // room of in (or promised), counted in held_total_ while alive
  };
  struct Ctl {
    int fd = -1;
    std::string in;
    std::string out;
    bool dead = false;
  };
  struct SentLog {
    std::deque<Bytes> units;
    size_t bytes = 0;
  };

  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  uint32_t add_conn(int fd);
  void accept_clients();
  void accept_control();
  void accept_failed(int err);
  void accept_succeeded();
  bool peer_allowed(int fd, const char* addr, unsigned port, const char* what);
  void read_conn(Conn& c);
  void process_input(Conn& c);
  bool handshake_step(Conn& c);
  bool stream_step(Conn& c);
  void handle_message(Conn& c, const uint8_t* msg, size_t n);
  void answer_identify(Conn& c);
  void add_listen(Conn& c, const Tokens& pattern, const uint8_t* wire, size_t wire_len);
  void cancel_listen(Conn& c, const uint8_t* wire, size_t wire_len);
  void route(const uint8_t* wire, size_t wire_len, const uint8_t* msg, size_t n);
  void route_node(const Node& node, size_t level, const uint8_t* msg, size_t n);
  void route_to(const std::vector<Conn*>& conns, const uint8_t* msg, size_t n);
  void index_add(Conn& c, const TokenViews& pattern);
  void index_remove(Conn& c, const TokenViews& pattern);
  void drop_listens(Conn& c);
  void send_bytes(Conn& c, const uint8_t* p, size_t n);
  void send_bytes(Conn& c, const Bytes& b) { send_bytes(c, b.data(), b.size()); }
  // Like send_bytes for bytes that stay in place until the end of the round.
  void send_lent(Conn& c, const uint8_t* p, size_t n);
  bool make_room(Conn& c, size_t n);
  bool grow_out(Conn& c, size_t n);
  void track_out(Conn& c);
  void copy_lent(Conn& c);
  void flush(Conn& c);
  void kill(Conn& c, const char* why);
  void enter_stream(Conn& c);
  bool hold(Conn& c, size_t capacity);
  Conn* largest_holder(Conn& c, size_t Conn::*count, size_t* most);
  void track(Conn& c);
  void end_late_handshakes(Clock::time_point now);
  void record(Conn& c, const uint8_t* p, size_t n);
  void send_pings(Clock::time_point now);
  void read_control(Ctl& ctl);
  void control_command(Ctl& ctl, const std::string& line);
  void advise(Ctl& ctl, uint32_t id, const std::vector<std::string>& words);
  void flush_control(Ctl& ctl);
  void reap();

  Options opts_;
  int listen_fd_ = -1;
  int control_fd_ = -1;
  uint16_t port_ = 0;
  uint16_t control_port_ = 0;
  uint32_t next_id_ = 1;
  Clock::time_point accept_pause_until_{};
  int accept_pause_ms_ = 0;       // pause after the last failed accept; 0: none
  uint64_t accepts_refused_ = 0;  // failed accepts since the last success
  size_t held_total_ = 0;
  size_t out_total_ = 0;  // write queues' capacity, all live connections
  size_t listen_bytes_ = 0;  // listens of all connections (see listen_limit)
  Node listen_root_;
  uint64_t route_seq_ = 0;  // messages routed so far
  TokenViews pattern_;      // scratch for patterns taken out of the index
  std::string token_;       // scratch for index look-ups
  uint64_t refused_peers_ = 0;  // local peers of another user, closed unread
  // The kernel's socket tables, open from the start (peers' users).
  std::unique_ptr<q3peer::TcpTables> tables_;
  // Scratch reused for every message, so that routing allocates nothing.
  TokenViews subject_;
  std::vector<pollfd> poll_fds_;
  std::vector<uint32_t> poll_ids_;  // connection id per entry; 0 for others
  uint64_t round_messages_ = 0;
  BatchGate batch_;
  std::map<uint32_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Ctl>> ctls_;
  std::map<uint32_t, SentLog> sent_;  // only kept with a control socket
  std::deque<uint32_t> closed_logs_;  // ids of closed connections with a log
};

}  // namespace ryxd

#endif
