// quor3d core: the state of the stand-in service (items, services,
// dictionaries, heartbeats, fault settings), its answers to what arrives on
// the bus, its timers and its control commands. It owns no socket: what it
// sends and listens to goes through a Host, and time comes in as arguments,
// so that tests drive it directly.
#ifndef QUOR3D_QUOR3DCORE_H
#define QUOR3D_QUOR3DCORE_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Quor3dWire.h"

namespace quor3d {

// Bus data types of received messages (the bus client's numbers).
enum : int { kBusOpaque = 7, kBusString = 8, kBusNone = 22 };

class Host {
 public:
  virtual ~Host() = default;
  // Sends the bytes as opaque data on a subject (a reply subject included).
  virtual void Send(const std::string& subject, const Bytes& bytes) = 0;
  virtual void Listen(const std::string& subject) = 0;
};

struct Config {
  uint64_t seed = 1;
  uint32_t zub = 0;            // "U" of images and updates; 0: none
  uint32_t maxPerReply = 25;   // subjects per image reply
  // Work one subscription request may cause: an item tried against a
  // wildcard entry counts 1, an image sent kImageWork. Entries past it are
  // not served (the log says how many).
  uint64_t requestWork = 1000000;
  std::map<int, Bytes> dicts;  // dictionary bytes by type bit
};

// The six dictionary subjects and their type bits.
struct DictSubject {
  const char* subject;
  int type;
  bool compressed;
};
const std::vector<DictSubject>& DictSubjects();

class Core {
 public:
  Core(Host* host, const Config& config);
  ~Core();

  // Listens to the shared subjects and those of the services served so far.
  void Start();
  // Serves a service: listens to its request, publish and contribution
  // subjects. False for a name that cannot be a service.
  bool Serve(const std::string& service);
  // count instruments "<service>.<NAME>" with prices, sizes and a time.
  void AddDemo(const std::string& service, int count);
  // Ticks per second over the items (0 stops).
  void SetRate(double ticksPerSecond, int64_t nowUs);
  // A Zub heartbeat source with the given interval.
  void StartHeartbeat(uint32_t id, int64_t intervalMs, int64_t nowUs);

  // One message received on a listened subject: type, size and data as the
  // bus client delivers them; reply may be null.
  void OnMessage(const std::string& subject, const char* reply, int type, const void* data,
                 uint32_t size, int64_t nowUs);

  struct Answer {
    std::string text;   // reply lines, the last one "ok" or "error ..."
    bool sync = false;  // answer only after a bus round trip (new listens)
  };
  Answer Command(const std::string& line, int64_t nowUs);

  // Earliest timer (INT64_MAX when none) and running what is due.
  int64_t NextDeadline() const;
  void RunDue(int64_t nowUs);

  // Fast updates (the control command "flood N"): updates still to send,
  // and sending up to max of them, which the program does whenever the bus
  // takes more. Returns how many went.
  bool Flooding() const { return floodLeft_ > 0; }
  size_t FloodSend(size_t max);

  const std::deque<std::string>& Log() const { return log_; }
  uint64_t Ticks() const { return ticks_; }
  size_t ItemCount() const { return items_.size(); }

 private:
  struct Item {
    std::unique_ptr<MoxMsg> fields;
    bool raw = false;
    Bytes rawBytes;
    int group = 0;
    int expire = 0;
  };
  struct Rule {
    bool byKind = false;
    uint64_t kind = 0;
    std::string subject;
    int64_t delayMs = -1;  // -1 withholds
  };
  struct Delayed {
    int64_t due;
    std::string subject;
    Bytes bytes;
  };
  struct Heartbeat {
    int64_t intervalUs = 0;
    int status = -1;
    bool hasPatterns = false;
    std::vector<std::string> patterns;
    bool running = true;
    int64_t next = 0;
  };
  struct Monitor {
    uint32_t interval = 0, missed = 0;
    int64_t everyUs = 0;
    int64_t next = 0;
  };
  enum class DictMode { kNormal, kWithhold, kEmpty, kCorrupt, kLyingSize, kSecondMember };
  struct DictState {
    DictMode mode = DictMode::kNormal;
    uint64_t lyingSize = 0;
    bool lyingSizeGiven = false;
  };
  enum class ListMode { kNormal, kEmpty, kInvalid, kMalformed };
  enum class ContribMode { kAck, kNack, kStatus, kIgnore, kMalformed };

  // bus input
  void HandleSub(const std::string& subject, const char* reply, const Received& r, int64_t now);
  void HandlePub(const std::string& subject, const char* reply, const Received& r);
  void HandleContrib(const std::string& subject, const char* reply, const Received& r);
  void HandleDict(const DictSubject& d, const char* reply, int64_t now);
  void HandleList(const char* reply);
  void AddLog(const std::string& entry);
  void Bad(const std::string& subject, const char* reply, const std::string& reason);

  // sending
  void Emit(const std::string& subject, Bytes bytes, int64_t delayMs, int64_t now);
  Bytes ImageData(const Item& item);
  PubHeader ItemHeader(const Item& item) const;
  void Broadcast(const std::string& subject, const Item& item, MoxMsg* changes);
  Bytes UpdateBytes(const std::string& subject, const Item& item, MoxMsg* changes);
  bool PrepareFlood();
  Bytes ServiceListBytes();
  const Rule* FindRule(uint64_t kind, const std::string& subject) const;

  // items
  Item& MakeItem(const std::string& subject);
  bool Tick(int64_t now);
  uint64_t Random();
  std::string ServiceOf(const std::string& subject) const;

  // control commands
  Answer Do(const std::vector<std::string>& w, int64_t now);
  bool CmdItem(const std::vector<std::string>& w, bool update, std::string* error);
  bool CmdNotice(const std::vector<std::string>& w, std::string* error);
  bool CmdGroup(const std::vector<std::string>& w, std::string* error);
  bool CmdRule(const std::vector<std::string>& w, std::string* error);
  bool CmdDict(const std::vector<std::string>& w, std::string* error);
  bool CmdServices(const std::vector<std::string>& w, std::string* error);
  bool CmdHeartbeat(const std::vector<std::string>& w, int64_t now, std::string* error);
  bool CmdMonitor(const std::vector<std::string>& w, int64_t now, std::string* error);
  bool CmdAlert(const std::vector<std::string>& w, std::string* error);
  bool CmdContrib(const std::vector<std::string>& w, std::string* error);
  bool CmdMalformed(const std::vector<std::string>& w, std::string* error);
  void SendHeartbeat(uint32_t id, const Heartbeat& hb);
  void SendMonitor(const std::string& name, const Monitor& m);

  Host* host_;
  Config config_;
  bool started_ = false;
  bool listensAdded_ = false;
  std::set<std::string> services_;
  std::map<std::string, Item> items_;
  std::vector<Rule> rules_;
  std::multimap<int64_t, Delayed> delayed_;
  std::map<int, DictState> dictStates_;
  ListMode listMode_ = ListMode::kNormal;
  bool listExplicit_ = false;
  std::vector<ServiceEntry> listEntries_;
  ContribMode contribMode_ = ContribMode::kAck;
  uint8_t contribStatus_ = 0;
  std::map<uint32_t, Heartbeat> heartbeats_;
  std::map<std::string, Monitor> monitors_;
  std::string lastReply_;

  // ticks
  double rate_ = 0;
  double periodUs_ = 0;
  int64_t tickBase_ = 0;
  uint64_t tickIndex_ = 0;
  int64_t nextTick_ = INT64_MAX;
  uint64_t ticks_ = 0;
  uint64_t rng_;

  // fast updates: one prepared update per item with numbers, subject order
  std::vector<std::pair<std::string, Bytes>> floodUpdates_;
  size_t floodNext_ = 0;
  uint64_t floodLeft_ = 0;

  std::deque<std::string> log_;
  size_t logBytes_ = 0;
  uint64_t logCount_ = 0;
};

// Largest number of log entries kept, and of their bytes together (the
// oldest go first); an entry longer than kLogLineLimit is kept shortened,
// with its length. The line limit keeps every request a client batches
// (about 16000 bytes a pass) whole, for tools that read requests back.
constexpr size_t kLogLimit = 100000;
constexpr size_t kLogBytes = 16 * 1024 * 1024;
constexpr size_t kLogLineLimit = 64 * 1024;
// What one image counts against Config::requestWork.
constexpr uint64_t kImageWork = 100;

}  // namespace quor3d

#endif  // QUOR3D_QUOR3DCORE_H
