/*
 * Plays the serving side of a publish and subscribe bus: it keeps items in memory, answers
 * requests for images, dictionaries and the service list, republishes what others publish, and
 * moves item values at random. Bus traffic enters through OnMessage, text commands through
 * Command, and timed work through RunDue, which the caller runs when the time from NextDeadline
 * has come; output leaves through the Host. All three paths work on the same item table, so a
 * publication, a command or a tick shows in the next image. Rules and modes set by command make
 * chosen answers late, absent or broken. Schedules use the microsecond time that the caller passes
 * in, while the time text in fields comes from the wall clock.
 */
#include "Quor3dCore.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quor3d {

namespace {

constexpr const char* kServicesList = "_QUOR.SERVICES.LIST";
constexpr const char* kServicesUpdate = "_QUOR.SERVICES.UPDATE";
constexpr const char* kZubHeartbeat = "_QUOR.DQA.ZUB.HB";
constexpr size_t kMaxSubjectLength = 900;
// Limits one part between dots, while the limit above covers the whole subject with its dots.
constexpr size_t kMaxPartLength = 250;

// Empty parts are kept: "A..B" gives three parts and an empty string gives one empty part.
// itemSubjectOk relies on this to notice a leading, trailing or doubled dot.
std::vector<std::string> splitParts(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A subject that items and broadcasts may use: parts not empty, no bus
// wildcard characters, within the bus limits.
bool itemSubjectOk(const std::string& s) {
  if (s.empty() || s.size() > kMaxSubjectLength) return false;
  for (const std::string& p : splitParts(s)) {
    // A wildcard character is refused only as a whole part, so "*" fails while "A*" passes.
    if (p.empty() || p.size() > kMaxPartLength || p == "*" || p == ">") return false;
    // Only the bytes 0x21 to 0x7E pass, which keeps out spaces, control characters and anything
    // beyond ASCII. The cast gives the same answer whether char is signed or not.
    for (char c : p)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
        return false;
  }
  return true;
}

// A requested wildcard subject (empty parts stand for any one part) against
// an item subject, part by part in place.
bool wildcardMatch(const std::string& pattern, const std::string& subject) {
  // a and b mark the start of the current part in each string, so both are walked side by side
  // without building part lists.
  size_t a = 0, b = 0;
  for (;;) {
    size_t ae = pattern.find('.', a), be = subject.find('.', b);
    size_t an = (ae == std::string::npos ? pattern.size() : ae) - a;
    size_t bn = (be == std::string::npos ? subject.size() : be) - b;
    // A part that is empty on either side skips the comparison. The pattern "QT..X" therefore
    // matches "QT.AB.X" but not "QT.AB.Y".
    if (an != 0 && bn != 0 && pattern.compare(a, an, subject, b, bn) != 0) return false;
    // Both strings must run out of parts in the same round. "A." has two parts and so does not
    // match "A.B.C", which has three.
    if (ae == std::string::npos || be == std::string::npos) return ae == be;
    a = ae + 1;
    b = be + 1;
  }
}

// The nested message of a field, or null when the field is missing or of
// another type; holder keeps the cursor that owns it.
MoxMsg* section(MoxMsg* m, const char* name, MoxField& holder) {
  if (m->Get(name, holder).code != 0 || holder.Type() != MOXMSG_MESSAGE) return nullptr;
  return holder.Message();
}

std::string replyText(const char* reply) {
  return reply != nullptr ? Escape(reply, std::strlen(reply)) : "-";
}

// Decides whether HandleSub answers a request with images; a request of another kind is logged and
// goes no further.
bool isImageKind(uint64_t kind) {
  return kind == 1 || kind == 4 || kind == 6 || kind == 16 || kind == 32 || kind == 132;
}

// Options of the form NAME=VALUE after the fixed words of a command.
bool splitOption(const std::string& word, std::string* name, std::string* value) {
  // The split is at the first equals sign, so the value may contain more of them and may be empty,
  // but the name may not be empty.
  size_t eq = word.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *name = word.substr(0, eq);
  return Unescape(word.substr(eq + 1), value);
}

// Gives the time of day in UTC, because of gmtime_r. Milliseconds are cut and not rounded, so
// 999999 microseconds show as .999 and never spill into the next second.
std::string timeText() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t secs = tv.tv_sec;
  gmtime_r(&secs, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return text;
}

// Looks at the end of the name only: "TIME" and "TRDTIM" count as time fields, "TIMES" does not.
// PrepareFlood and Tick use it to find the string fields that go along with the numbers.
bool isTimeName(const char* name) {
  size_t n = std::strlen(name);
  return (n >= 4 && std::strcmp(name + n - 4, "TIME") == 0) ||
         (n >= 3 && std::strcmp(name + n - 3, "TIM") == 0);
}

std::string bytesText(int type, const void* data, uint32_t size) {
  if (data == nullptr || type == kBusNone) return "";
  if (type == kBusString) {
    const char* s = static_cast<const char*>(data);
    // The length is bounded by size because the bytes need not hold a terminator.
    size_t n = strnlen(s, size);
    return Escape(s, n);
  }
  return "0x" + Hex(data, size);
}

}  // namespace

// The type number ties things together: it is the key of the dictionary bytes in the
// configuration, the key of the mode in dictStates_, and the number that the dict command takes.
// The flag tells HandleDict to send the bytes through gzip first.
const std::vector<DictSubject>& DictSubjects() {
  static const std::vector<DictSubject> kSubjects = {
      {"_ZUB.REPLY.QUOR.DATA.DICTIONARY", 1, false},
      {"_ZUB.REPLY.PELK.DATA.DICTIONARY", 2, false},
      {"_ZUB.REPLY.PELK.DATA.FULLDICTIONARY", 4, false},
      {"_ZUB.REPLY.QUOR.DATA.DICTIONARY_COMPRESS", 8, true},
      {"_ZUB.REPLY.PELK.DATA.DICTIONARY_COMPRESS", 16, true},
      {"_ZUB.REPLY.PELK.DATA.FULLDICTIONARY_COMPRESS", 32, true},
  };
  return kSubjects;
}

// A seed of zero is replaced because the shifts and xors in Random would turn a zero state into
// zero for ever.
Core::Core(Host* host, const Config& config)
    : host_(host), config_(config), rng_(config.seed != 0 ? config.seed : 0x9E3779B97F4A7C15ull) {
  // HandleSub must put at least one image in each batch. With a limit of zero its batch loop would
  // never move on.
  if (config_.maxPerReply == 0) config_.maxPerReply = 1;
}

Core::~Core() = default;

// ------------------------------------------------------------ set-up

void Core::Start() {
  if (started_) return;
  started_ = true;
  for (const DictSubject& d : DictSubjects()) host_->Listen(d.subject);
  host_->Listen(kServicesList);
  host_->Listen(kZubHeartbeat);
  // Services named before the start get their listens here; those added later get them from Serve.
  // The started_ flag keeps the two from both listening for one service.
  for (const std::string& s : services_) {
    host_->Listen("_QUOR." + s + ".SUB");
    host_->Listen("_QUOR." + s + ".PUB");
    host_->Listen("_QUOR.CONTRIB." + s + "." + s);
  }
}

// A service name is a single subject part. A name that is already known returns true without
// listening again, so callers may call this for every item they touch.
bool Core::Serve(const std::string& service) {
  if (service.empty() || service.find('.') != std::string::npos || !itemSubjectOk(service))
    return false;
  if (!services_.insert(service).second) return true;
  if (started_) {
    host_->Listen("_QUOR." + service + ".SUB");
    host_->Listen("_QUOR." + service + ".PUB");
    host_->Listen("_QUOR.CONTRIB." + service + "." + service);
    // Command turns this flag into a sync request on its answer. It clears the flag before each
    // command, so a listen that a publication added in between does not count.
    listensAdded_ = true;
  }
  return true;
}

// A subject without a dot is its own service, since substr then takes the whole string.
std::string Core::ServiceOf(const std::string& subject) const {
  return subject.substr(0, subject.find('.'));
}

// Finds the item or creates it with an empty field message, and makes sure that its service is
// listened to. Callers can therefore use fields without a null test.
Core::Item& Core::MakeItem(const std::string& subject) {
  Item& item = items_[subject];
  if (!item.fields) item.fields = NewMessage();
  Serve(ServiceOf(subject));
  return item;
}

void Core::AddDemo(const std::string& service, int count) {
  static const char* kSyllables[] = {"AR", "BE", "CO", "DU", "EL", "FI", "GA", "HO",
                                     "IN", "JO", "KA", "LU", "MO", "NE", "OR", "PA"};
  for (int i = 0; i < count; ++i) {
    // Below 256 the names do not repeat. With i = 16q + r the second index is (q + 5r) mod 16,
    // which differs for each q under the same first syllable: 0 gives ARAR, 1 gives BEFI and 16
    // gives ARBE. From 256 on the pairs come round again, so the number is added.
    std::string name = std::string(kSyllables[i % 16]) + kSyllables[(i / 16 + i * 5) % 16];
    if (i >= 256) name += std::to_string(i);
    Item& item = MakeItem(service + "." + name);
    // A demo item that exists already is filled afresh instead of getting a second set of fields.
    item.fields->ReUse();
    item.raw = false;
    // Prices run from 10.00 to 499.99 and the spread from 0.01 to 0.05, so a demo ask starts above
    // its bid.
    double price = 10.0 + static_cast<double>(Random() % 49000) / 100.0;
    double spread = 0.01 * static_cast<double>(1 + Random() % 5);
    item.fields->Append("BID", price);
    item.fields->Append("ASK", price + spread);
    item.fields->Append("LAST", price);
    item.fields->Append("BIDSIZE", static_cast<uint32_t>(100 * (1 + Random() % 50)));
    item.fields->Append("ASKSIZE", static_cast<uint32_t>(100 * (1 + Random() % 50)));
    item.fields->Append("VOLUME", static_cast<uint32_t>(1000 * (1 + Random() % 900)));
    item.fields->Append("TIME", timeText().c_str());
  }
}

// A rate that is not above zero switches ticks off by moving the next one to the end of time. A
// NaN ends there too, since its comparison with zero is false.
void Core::SetRate(double ticksPerSecond, int64_t nowUs) {
  rate_ = ticksPerSecond > 0 ? ticksPerSecond : 0;
  if (rate_ <= 0) {
    nextTick_ = INT64_MAX;
    return;
  }
  // The period stays a double so that its fraction is not lost when RunDue multiplies it. The
  // first tick comes one period after now: a rate of 4 gives 250000 microseconds.
  periodUs_ = 1e6 / rate_;
  tickBase_ = nowUs;
  tickIndex_ = 0;
  nextTick_ = nowUs + static_cast<int64_t>(periodUs_);
}

// The first beat is due at once and goes out on the next RunDue. An entry that exists already
// keeps its status and patterns; only its interval and schedule are set.
void Core::StartHeartbeat(uint32_t id, int64_t intervalMs, int64_t nowUs) {
  Heartbeat& hb = heartbeats_[id];
  hb.intervalUs = intervalMs * 1000;
  hb.running = true;
  hb.next = nowUs;
}

// The numbers depend only on the seed and on how many were drawn before. An added or removed call
// anywhere shifts every later choice in a run with a fixed seed.
uint64_t Core::Random() {
  // xorshift64*
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  return rng_ * 2685821657736338717ull;
}

// ------------------------------------------------------------ log

void Core::AddLog(const std::string& entry) {
  // Entries are numbered over the whole run and not by their place in the log, so a first number
  // above 1 shows how many have been dropped.
  ++logCount_;
  std::string line = std::to_string(logCount_) + " ";
  if (entry.size() <= kLogLineLimit) {
    line += entry;
  } else {
    // A long entry is cut, but the size noted behind it is that of the full entry.
    line.append(entry, 0, kLogLineLimit);
    line += "... (" + std::to_string(entry.size()) + " bytes)";
  }
  logBytes_ += line.size();
  log_.push_back(std::move(line));
  // The oldest lines go until both limits hold. The byte limit leaves the last line alone, so one
  // entry larger than that limit can still be read.
  while (log_.size() > kLogLimit || (logBytes_ > kLogBytes && log_.size() > 1)) {
    logBytes_ -= log_.front().size();
    log_.pop_front();
  }
}

// Only the log shows a refused message; no error goes back to its sender.
void Core::Bad(const std::string& subject, const char* reply, const std::string& reason) {
  AddLog("bad " + Escape(subject) + " reply=" + replyText(reply) + " reason=" + Escape(reason));
}

// ------------------------------------------------------------ bus input

void Core::OnMessage(const std::string& subject, const char* reply, int type, const void* data,
                     uint32_t size, int64_t nowUs) {
  // Stored before any check, so the reply command can also answer a message that is refused
  // further down.
  if (reply != nullptr && reply[0] != '\0') lastReply_ = reply;
  // Dictionary and list requests are settled before the checks for type and format, because they
  // are known by subject alone and their data may be of any bus type or absent.
  for (const DictSubject& d : DictSubjects()) {
    if (subject == d.subject) {
      AddLog(std::string("dict ") + d.subject + " reply=" + replyText(reply) +
             " data=" + bytesText(type, data, size));
      HandleDict(d, reply, nowUs);
      return;
    }
  }
  if (subject == kServicesList) {
    AddLog(std::string("list ") + kServicesList + " reply=" + replyText(reply) +
           " data=" + bytesText(type, data, size));
    HandleList(reply);
    return;
  }
  std::vector<std::string> parts = splitParts(subject);
  // The kind follows from the number of parts and the fixed words at their places. The service
  // name in the middle is not compared with services_.
  enum { kUnknown, kSub, kPub, kContrib, kHeartbeat } kind = kUnknown;
  if (subject == kZubHeartbeat)
    kind = kHeartbeat;
  else if (parts.size() == 3 && parts[0] == "_QUOR" && parts[2] == "SUB")
    kind = kSub;
  else if (parts.size() == 3 && parts[0] == "_QUOR" && parts[2] == "PUB")
    kind = kPub;
  else if (parts.size() == 4 && parts[0] == "_QUOR" && parts[1] == "CONTRIB")
    kind = kContrib;
  if (kind == kUnknown) {
    Bad(subject, reply, "unexpected subject");
    return;
  }
  if (type != kBusOpaque) {
    Bad(subject, reply, "data of bus type " + std::to_string(type));
    return;
  }
  // The message belongs to r for the length of this call. The handlers get it by reference, so
  // what they keep in items or queues has to be their own copy.
  std::unique_ptr<Received> r = Unpack(data, size);
  if (!r) {
    Bad(subject, reply, "not a native message");
    return;
  }
  // Every Quor3 message starts with its magic number.
  MoxField first;
  uint64_t magic = 0;
  if (first.First(r->msg.get()).code != 0 || first.Name() == nullptr ||
      std::strcmp(first.Name(), "M") != 0 || first.Size() != 2 || !FieldUnsigned(first, &magic)) {
    Bad(subject, reply, "first field is not M");
    return;
  }
  // Publications and contributions share one magic number. A heartbeat needs a two-byte M as well,
  // but its value is not compared.
  uint64_t want = kind == kSub ? kSubMagic : kPubMagic;
  if (kind != kHeartbeat && magic != want) {
    Bad(subject, reply, "wrong magic " + std::to_string(magic));
    return;
  }
  switch (kind) {
    case kSub:
      HandleSub(subject, reply, *r, nowUs);
      break;
    case kPub:
      HandlePub(subject, reply, *r);
      break;
    case kContrib:
      HandleContrib(subject, reply, *r);
      break;
    // Only heartbeats come here, since an unknown subject returned earlier. They are logged and
    // have no other effect.
    default:
      AddLog("hb " + subject + " " + Render(r->msg.get()));
      break;
  }
}

const Core::Rule* Core::FindRule(uint64_t kind, const std::string& subject) const {
  // The first rule that fits wins, in the order the commands gave them. After "delay 500 kind=1",
  // a later "withhold subject=A.B" has no effect on a kind 1 request for A.B.
  for (const Rule& rule : rules_)
    if (rule.byKind ? rule.kind == kind : rule.subject == subject) return &rule;
  return nullptr;
}

// Works in two passes. The first goes through the entries of "S", sends wildcard images and
// replies for unknown subjects, and gathers the known exact subjects; the second packs those into
// as few replies as their headers allow.
void Core::HandleSub(const std::string& subject, const char* reply, const Received& r,
                     int64_t now) {
  MoxMsg* m = r.msg.get();
  MoxField t;
  uint64_t kind = 0;
  if (m->Get("T", t).code != 0 || !FieldUnsigned(t, &kind)) {
    Bad(subject, reply, "request without T");
    return;
  }
  MoxField s;
  MoxMsg* entries = section(m, "S", s);
  if (entries == nullptr) {
    Bad(subject, reply, "request without S");
    return;
  }
  AddLog("sub " + subject + " reply=" + replyText(reply) + " " + Render(m));
  if (!isImageKind(kind)) return;  // 2 only listens; 8, 10, 12 are recorded above

  // Images for exact subjects go to the reply subject in batches of one
  // header; each unknown subject gets its own reply.
  struct Pending {
    std::string subject;
    // Points into items_, so no item may be erased before the second pass is done.
    const Item* item;
    int64_t delay;
  };
  std::vector<Pending> images;
  // An entry repeated in one request is served once; the work of one
  // request is bounded (the rest of its entries go unserved, and the log
  // says so).
  std::set<std::string> wildSeen, exactSeen;
  // Counts one unit for each item that a wildcard is compared with and kImageWork for each image
  // or reply. A pattern that matches nothing still uses up the budget.
  uint64_t work = 0;
  size_t unserved = 0;
  MoxField e;
  for (MoxErr rc = e.First(entries); rc.code == 0; rc = e.Next()) {
    if (e.Name() == nullptr) continue;
    // The loop goes on past the limit only to count what is left, so that the log can give the
    // number.
    if (work >= config_.requestWork) {
      ++unserved;
      continue;
    }
    std::string name = e.Name();
    bool bare = e.Type() == MOXMSG_ARRAY || e.Type() == MOXMSG_PARTIAL;  // hint without bytes
    // The lowest bit of an integer hint decides: 1 or 3 skips the entry, 2 serves it. The bare
    // types are left out first because they have no hint to read.
    if (!bare && e.HintType() == MOXMSG_INT) {
      long long mark = 0;
      if (e.HintConvert(mark).code == 0 && (mark & 1) != 0) continue;  // cancelled resync
    }
    // A value other than zero makes the name a wildcard pattern. An entry of a type outside the
    // test below asks for that exact subject.
    unsigned long long wildcard = 0;
    if (e.Type() == MOXMSG_BOOLEAN || e.Type() == MOXMSG_UINT || e.Type() == MOXMSG_INT)
      e.Convert(wildcard);
    const Rule* rule = FindRule(kind, name);
    int64_t delay = rule != nullptr ? rule->delayMs : 0;
    // A negative delay is how CmdRule stores a withhold, so the entry gets no answer, not even a
    // drop.
    if (delay < 0) continue;
    // There is one set for each form, so the same name may be served once as a pattern and once as
    // an exact subject.
    if (!(wildcard != 0 ? wildSeen : exactSeen).insert(name).second) continue;
    if (wildcard != 0) {
      // Images for a pattern go out on each item's own subject and not on the reply subject, so
      // this branch works without a reply.
      for (const auto& kv : items_) {
        if (++work > config_.requestWork) break;
        if (!wildcardMatch(name, kv.first)) continue;
        work += kImageWork;
        PubHeader h = ItemHeader(kv.second);
        h.type = kTypeInitial;
        h.indicator = kIndicatorImage;
        DataEntry d;
        d.subject = kv.first;
        d.bytes = ImageData(kv.second);
        Emit(kv.first, BuildPublished(h, {d}, true), delay, now);
      }
      continue;
    }
    // An exact subject is answered on the reply subject only, so without one there is nowhere to
    // send.
    if (reply == nullptr || reply[0] == '\0') continue;
    work += kImageWork;
    auto it = items_.find(name);
    // An unknown subject is answered with a drop and an empty data entry. It goes through Emit as
    // the images do, so a delay rule holds for it too.
    if (it == items_.end()) {
      PubHeader h;
      h.type = kTypeDrop;
      h.status = kStatusNotFound;
      DataEntry d;
      d.kind = DataEntry::kEmpty;
      d.subject = name;
      Emit(reply, BuildPublished(h, {d}, true), delay, now);
      continue;
    }
    images.push_back({name, &it->second, delay});
  }
  if (unserved > 0 || work > config_.requestWork)
    AddLog("sub " + subject + " work limit of " + std::to_string(config_.requestWork) + " reached; " +
           std::to_string(unserved) + " entries not served");
  size_t i = 0;
  // Only neighbours are joined. With a limit of 2, five alike images go out as 2, 2 and 1; with
  // groups 5, 5, 7, 5 in this order there are three messages.
  while (i < images.size()) {
    const Pending& head = images[i];
    PubHeader h = ItemHeader(*head.item);
    h.type = kTypeInitial;
    std::vector<DataEntry> entries;
    // One header speaks for the whole batch, so its images must agree in delay, group and expire.
    // The head agrees with itself, which makes i advance in every round.
    while (i < images.size() && entries.size() < config_.maxPerReply &&
           images[i].delay == head.delay && images[i].item->group == head.item->group &&
           images[i].item->expire == head.item->expire) {
      DataEntry d;
      d.subject = images[i].subject;
      d.bytes = ImageData(*images[i].item);
      entries.push_back(std::move(d));
      ++i;
    }
    Emit(reply, BuildPublished(h, entries, true), head.delay, now);
  }
}

// Stores each published subject in its item and sends it on as a message of its own. A refused
// entry is logged and skipped, and the entries after it are still handled.
void Core::HandlePub(const std::string& subject, const char* reply, const Received& r) {
  MoxMsg* m = r.msg.get();
  MoxField d;
  MoxMsg* data = section(m, "D", d);
  if (data == nullptr) {
    Bad(subject, reply, "publication without D");
    return;
  }
  AddLog("pub " + subject + " " + Render(m));
  MoxField e;
  for (MoxErr rc = e.First(data); rc.code == 0; rc = e.Next()) {
    if (e.Name() == nullptr || !itemSubjectOk(e.Name())) {
      Bad(subject, reply, "publication of a subject that cannot be an item");
      continue;
    }
    std::string item = e.Name();
    // A nested message of size zero is a publication without data. It is sent on and its item is
    // created if need be, but the stored values stay as they are.
    bool empty = e.Type() == MOXMSG_MESSAGE && e.Size() == 0;
    if (e.Type() != MOXMSG_OPAQUE && !empty) {
      Bad(subject, reply, "publication data of type " + std::to_string(e.Type()) + " for " + item);
      continue;
    }
    Item& it = MakeItem(item);
    if (!empty) {
      // Bytes that unpack as a message are merged field by field, so fields that the publication
      // leaves out keep their values. Other bytes are held whole.
      std::unique_ptr<Received> fields = Unpack(e.Value(), e.Size());
      if (fields) {
        // Fields arriving for a raw item start from an empty message, so nothing from before the
        // raw bytes mixes with them.
        if (it.raw) {
          it.fields->ReUse();
          it.raw = false;
          it.rawBytes.clear();
        }
        MergeFields(it.fields.get(), fields->msg.get());
      } else {
        const uint8_t* p = static_cast<const uint8_t*>(e.Value());
        // From here on images return these bytes as they came, and Tick and PrepareFlood pass the
        // item over, since there are no numbers to move.
        it.raw = true;
        it.rawBytes.assign(p, p + e.Size());
      }
    }
    // The same header, one subject.
    auto out = NewMessage();
    MoxField h;
    // Every field but "D" is copied in its order, which keeps M in front, where OnMessage requires
    // it. The new "D" is then added last with this one entry.
    for (MoxErr rc2 = h.First(m); rc2.code == 0; rc2 = h.Next())
      if (h.Name() == nullptr || std::strcmp(h.Name(), "D") != 0) out->Append(&h);
    auto section = NewMessage();
    section->Append(&e);
    out->Append("D", section.get());
    // Subscribers get just what was published, not the merged item. The merged state shows in
    // later images.
    host_->Send(item, Packed(out.get()));
  }
}

// Answers a whole contribution with one reply that has an entry for each named subject.
// contribMode_ decides what the entries say or whether there is a reply at all.
void Core::HandleContrib(const std::string& subject, const char* reply, const Received& r) {
  MoxMsg* m = r.msg.get();
  MoxField c;
  MoxMsg* items = section(m, "C", c);
  if (items == nullptr) {
    Bad(subject, reply, "contribution without C");
    return;
  }
  AddLog("contrib " + subject + " reply=" + replyText(reply) + " " + Render(m));
  // The contribution is already logged, so in ignore mode or without a reply subject the log is
  // its only trace.
  if (contribMode_ == ContribMode::kIgnore || reply == nullptr || reply[0] == '\0') return;
  bool nack = contribMode_ == ContribMode::kNack;
  bool malformed = contribMode_ == ContribMode::kMalformed;
  PubHeader h;
  h.type = kTypeContribReply;
  // A malformed reply carries its status as a 4-byte "S" (below).
  h.status = malformed ? -1 : nack ? kStatusContribNack : kStatusContribAck;
  h.hasStatusText = true;
  h.statusText = nack ? "Contribution refused" : "Contribution accepted";
  std::vector<DataEntry> entries;
  MoxField e;
  for (MoxErr rc = e.First(items); rc.code == 0; rc = e.Next()) {
    if (e.Name() == nullptr) continue;
    DataEntry d;
    d.subject = e.Name();
    // In status mode the entry is the chosen one-byte number; in the other modes it is the text
    // ACK or NACK, without a terminator.
    if (contribMode_ == ContribMode::kStatus) {
      d.kind = DataEntry::kUint1;
      d.bytes = {contribStatus_};
    } else {
      d.kind = DataEntry::kString;
      const char* text = nack ? "NACK" : "ACK";
      d.bytes.assign(text, text + std::strlen(text));
    }
    // A four-byte opaque hint goes back unchanged with its subject. Hints of another type or size
    // are left out of the reply.
    if (e.Type() != MOXMSG_ARRAY && e.Type() != MOXMSG_PARTIAL && e.HintType() == MOXMSG_OPAQUE &&
        e.HintSize() == 4 && e.HintValue() != nullptr) {
      const uint8_t* p = static_cast<const uint8_t*>(e.HintValue());
      d.hint.assign(p, p + 4);
    }
    entries.push_back(std::move(d));
  }
  Bytes out = BuildPublished(h, entries, true);
  // The status is put in after the message is built, because BuildPublished was given -1 for it
  // above.
  if (malformed) out = WithUint4(out, "S", kStatusContribAck);
  host_->Send(reply, out);
}

void Core::HandleDict(const DictSubject& d, const char* reply, int64_t now) {
  if (reply == nullptr || reply[0] == '\0') return;
  const DictState& st = dictStates_[d.type];
  auto file = config_.dicts.find(d.type);
  // Without dictionary bytes for the type there is no answer in any mode, so even the empty mode
  // needs a dictionary to be set.
  if (st.mode == DictMode::kWithhold || file == config_.dicts.end()) return;
  Bytes out;
  if (st.mode == DictMode::kEmpty) {
    Emit(reply, out, 0, now);
    return;
  }
  if (!d.compressed) {
    out = file->second;
    // Turns over all bits of the first four bytes, or of fewer when the dictionary is shorter.
    if (st.mode == DictMode::kCorrupt)
      for (size_t i = 0; i < out.size() && i < 4; ++i) out[i] = static_cast<uint8_t>(~out[i]);
    Emit(reply, out, 0, now);
    return;
  }
  // The dictionary is kept uncompressed and packed anew for each request. The changes below rely
  // on the gzip trailer: the last eight bytes are the CRC-32 and then the plain size, both with
  // the low byte first.
  if (!GzipBlock(file->second, &out)) return;
  size_t n = out.size();
  if (st.mode == DictMode::kCorrupt) {
    out[n - 8] = static_cast<uint8_t>(~out[n - 8]);  // first byte of the CRC-32
  } else if (st.mode == DictMode::kLyingSize) {
    // Without a given size the lie is twice the real size plus one, so 100 bytes are announced as
    // 201.
    uint64_t lie = st.lyingSizeGiven ? st.lyingSize : file->second.size() * 2 + 1;
    // Written with the low byte first, as gzip stores it: 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out[n - 4 + i] = static_cast<uint8_t>(lie >> (8 * i));
  } else if (st.mode == DictMode::kSecondMember) {
    // The copy is needed because a vector cannot insert a range of itself; growing it would leave
    // the iterators dangling. Two members in a row are a valid gzip stream that unpacks to the
    // dictionary twice.
    Bytes copy = out;
    out.insert(out.end(), copy.begin(), copy.end());
  }
  Emit(reply, out, 0, now);
}

// Two settings combine here: listExplicit_ chooses between the entries given by command and the
// services really served, and listMode_ decides how they are written. In empty mode the list has
// no bytes but still gets its outer message.
Bytes Core::ServiceListBytes() {
  std::vector<ServiceEntry> entries = listEntries_;
  if (!listExplicit_) {
    entries.clear();
    for (const std::string& s : services_) entries.push_back({s, "QUOR3", "UP", "ZUB"});
  }
  Bytes list;
  if (listMode_ == ListMode::kNormal) list = BuildServiceEntries(entries);
  if (listMode_ == ListMode::kInvalid) list = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02};
  if (listMode_ == ListMode::kMalformed) list = BuildServiceEntries(entries, false);
  return BuildServiceList(config_.zub, list);
}

void Core::HandleList(const char* reply) {
  if (reply == nullptr || reply[0] == '\0') return;
  host_->Send(reply, ServiceListBytes());
}

// ------------------------------------------------------------ sending

void Core::Emit(const std::string& subject, Bytes bytes, int64_t delayMs, int64_t now) {
  if (delayMs <= 0) {
    host_->Send(subject, bytes);
    return;
  }
  int64_t due = now + delayMs * 1000;
  delayed_.emplace(due, Delayed{due, subject, std::move(bytes)});
}

Bytes Core::ImageData(const Item& item) {
  if (item.raw) return item.rawBytes;
  return Packed(item.fields.get());
}

// A group, expire or zub that is not set leaves the default of PubHeader in place instead of
// writing a zero.
PubHeader Core::ItemHeader(const Item& item) const {
  PubHeader h;
  if (item.expire > 0) h.expire = item.expire;
  if (item.group > 0) h.group = item.group;
  if (config_.zub != 0) h.zub = config_.zub;
  return h;
}

Bytes Core::UpdateBytes(const std::string& subject, const Item& item, MoxMsg* changes) {
  PubHeader h = ItemHeader(item);
  // Takes back the expire that ItemHeader may have set; only images carry it, updates do not.
  h.expire = -1;
  DataEntry d;
  d.subject = subject;
  // Null changes mean the whole item. CmdItem uses this for raw items, which have no fields to
  // send one by one.
  d.bytes = changes != nullptr ? Packed(changes) : ImageData(item);
  return BuildPublished(h, {d}, true);
}

void Core::Broadcast(const std::string& subject, const Item& item, MoxMsg* changes) {
  host_->Send(subject, UpdateBytes(subject, item, changes));
}

// ------------------------------------------------------------ fast updates

// One update per item with numbers, in subject order: its numbers and its
// time fields as they stand now. They are sent over and over unchanged, so
// that sending costs no more than the bus send itself.
bool Core::PrepareFlood() {
  floodUpdates_.clear();
  floodNext_ = 0;
  for (const auto& kv : items_) {
    if (kv.second.raw) continue;
    auto changes = NewMessage();
    bool numbers = false;
    MoxField f;
    for (MoxErr e = f.First(kv.second.fields.get()); e.code == 0; e = f.Next()) {
      if (f.Name() == nullptr) continue;
      bool number = f.Type() == MOXMSG_REAL || f.Type() == MOXMSG_UINT || f.Type() == MOXMSG_INT;
      // A field is taken when it is a number, or a string with a time name. Time fields alone do
      // not count, so an item without a number gets no entry in the list.
      if (!number && !(f.Type() == MOXMSG_STRING && isTimeName(f.Name()))) continue;
      numbers = numbers || number;
      changes->Append(&f);
    }
    if (numbers) floodUpdates_.push_back({kv.first, UpdateBytes(kv.first, kv.second, changes.get())});
  }
  return !floodUpdates_.empty();
}

// Sends at most max updates per call and leaves the rest in floodLeft_, so the caller can do other
// work between portions. The result is the number really sent.
size_t Core::FloodSend(size_t max) {
  size_t sent = 0;
  while (sent < max && floodLeft_ > 0) {
    const auto& u = floodUpdates_[floodNext_];
    host_->Send(u.first, u.second);
    // The place in the list is kept between calls and goes round: three updates are sent as 0, 1,
    // 2, 0 and so on.
    floodNext_ = floodNext_ + 1 == floodUpdates_.size() ? 0 : floodNext_ + 1;
    --floodLeft_;
    ++sent;
  }
  return sent;
}

// ------------------------------------------------------------ timers

int64_t Core::NextDeadline() const {
  int64_t next = nextTick_;
  if (!delayed_.empty()) next = std::min(next, delayed_.begin()->first);
  for (const auto& kv : heartbeats_)
    if (kv.second.running) next = std::min(next, kv.second.next);
  for (const auto& kv : monitors_)
    if (kv.second.everyUs > 0) next = std::min(next, kv.second.next);
  return next;
}

void Core::RunDue(int64_t now) {
  // The queue is sorted by due time, so the loop can stop at the first entry that is not due yet.
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    Delayed d = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    host_->Send(d.subject, d.bytes);
  }
  for (auto& kv : heartbeats_) {
    Heartbeat& hb = kv.second;
    if (!hb.running || hb.next > now) continue;
    SendHeartbeat(kv.first, hb);
    // After a stall the beats that were missed are not made up one by one. With an interval of
    // 1000000, a beat due at 5000000 and now at 8200000, the next is due at 8200000 and the one
    // after that at 9200000. An interval of zero means a single beat, after which the entry stops.
    hb.next = hb.intervalUs > 0 ? std::max(hb.next + hb.intervalUs, now) : INT64_MAX;
    if (hb.intervalUs <= 0) hb.running = false;
  }
  for (auto& kv : monitors_) {
    Monitor& mon = kv.second;
    if (mon.everyUs <= 0 || mon.next > now) continue;
    SendMonitor(kv.first, mon);
    mon.next = std::max(mon.next + mon.everyUs, now);
  }
  // Ticks follow fixed deadlines from the moment the rate was set, so the
  // rate holds on average; after a stall of more than a second the schedule
  // starts again instead of sending a burst.
  while (nextTick_ <= now) {
    // The schedule moves on even when Tick finds no item with numbers.
    Tick(now);
    ++tickIndex_;
    // Worked out from the base each time, so rounding does not add up. At a rate of 3 the
    // deadlines are 333333, 666666 and 1000000 after the base, where adding a rounded period would
    // reach only 999999.
    nextTick_ = tickBase_ + static_cast<int64_t>(periodUs_ * static_cast<double>(tickIndex_ + 1));
    if (now - nextTick_ > 1000000) {
      tickBase_ = now;
      tickIndex_ = 0;
      nextTick_ = now + static_cast<int64_t>(periodUs_);
    }
  }
}

namespace {

// A real field of the message, or false.
bool realField(MoxMsg* m, const char* name, double* value, uint32_t* size) {
  MoxField f;
  if (m->Get(name, f).code != 0 || f.Type() != MOXMSG_REAL) return false;
  *size = f.Size();
  return f.Convert(*value).code == 0;
}

// BID and ASK move on their own; a quote whose ask ends below its bid is no
// quote, so the ask is raised to the new bid plus the spread it had.
void keepAskAtOrAboveBid(MoxMsg* image, MoxMsg* changes) {
  double bid = 0, ask = 0, newBid = 0, newAsk = 0;
  uint32_t bidSize = 0, askSize = 0;
  if (!realField(image, "BID", &bid, &bidSize) || !realField(image, "ASK", &ask, &askSize)) return;
  // A side that did not change is judged at its value in the image. askSize ends up as the size of
  // the ASK that will be sent, which decides between float and double below.
  if (!realField(changes, "BID", &newBid, &bidSize)) newBid = bid;
  if (!realField(changes, "ASK", &newAsk, &askSize)) newAsk = ask;
  if (newAsk >= newBid) return;
  // The old spread is put on the new bid and rounded up to four decimals. With a bid of 10, an ask
  // of 10.5 and a new bid of 11, the ask becomes 11.5. An old spread below zero counts as zero.
  double raised = std::ceil((newBid + std::max(ask - bid, 0.0)) * 10000.0) / 10000.0;
  if (raised < newBid) raised = newBid;
  // The changes may hold an ASK from this tick already; removing it first keeps a single one in
  // the message.
  changes->Remove("ASK");
  if (askSize == 4) {
    float f = static_cast<float>(raised);
    // Going to float can round the ask below the bid, so it is moved up to the next float.
    if (f < static_cast<float>(newBid)) f = std::nextafter(f, INFINITY);
    changes->Append("ASK", f);
  } else {
    changes->Append("ASK", raised);
  }
}

}  // namespace

// Changes one random item, merges the changes into it and broadcasts only those changes. Returns
// false when no item has a number.
bool Core::Tick(int64_t /*now*/) {
  // The items that have numbers to change, in subject order.
  std::vector<std::pair<const std::string*, Item*>> candidates;
  for (auto& kv : items_) {
    if (kv.second.raw) continue;
    MoxField f;
    for (MoxErr e = f.First(kv.second.fields.get()); e.code == 0; e = f.Next()) {
      if (f.Type() == MOXMSG_REAL || f.Type() == MOXMSG_UINT || f.Type() == MOXMSG_INT) {
        candidates.push_back({&kv.first, &kv.second});
        break;
      }
    }
  }
  if (candidates.empty()) return false;
  auto [subject, item] = candidates[Random() % candidates.size()];
  auto changes = NewMessage();
  bool changed = false;
  std::vector<std::string> timeFields;
  MoxField f;
  for (MoxErr e = f.First(item->fields.get()); e.code == 0; e = f.Next()) {
    if (f.Name() == nullptr) continue;
    // Time fields are only gathered here and written once after the loop, so that all of them show
    // the same moment.
    if (f.Type() == MOXMSG_STRING && isTimeName(f.Name())) timeFields.push_back(f.Name());
    bool number = f.Type() == MOXMSG_REAL || f.Type() == MOXMSG_UINT || f.Type() == MOXMSG_INT;
    if (!number) continue;
    // Each number moves with even odds.
    if ((Random() & 1) == 0) continue;
    changed = true;
    if (f.Type() == MOXMSG_REAL) {
      double v = 0;
      f.Convert(v);
      // The step is at most one percent of the value either way: for 50, a draw of 150 gives 0.25.
      // A value of zero is measured as 1, or it could never move far. The draw is made signed
      // before 100 is taken off, as an unsigned one would wrap.
      double step = (v == 0 ? 1.0 : std::fabs(v)) *
                    static_cast<double>(int64_t(Random() % 201) - 100) / 10000.0;
      double nv = std::round((v + step) * 10000.0) / 10000.0;
      // A small step can vanish in the rounding to four decimals, but a field that is sent as
      // changed has to differ, so it goes up by the smallest unit.
      if (nv == v) nv = v + 0.0001;
      if (f.Size() == 4)
        changes->Append(f.Name(), static_cast<float>(nv));
      else
        changes->Append(f.Name(), nv);
    } else if (f.Type() == MOXMSG_UINT) {
      unsigned long long v = 0;
      f.Convert(v);
      // The largest value that fits the field, such as 65535 for two bytes. Eight bytes are
      // handled apart because a shift by 64 is undefined.
      unsigned long long max = f.Size() >= 8 ? ~0ull : (1ull << (8 * f.Size())) - 1;
      // The step runs from 1 to a twentieth of the value, so 1000 moves by 1 to 50. The lower
      // bound of 1 avoids a division by zero for values below 20.
      unsigned long long step = 1 + Random() % std::max<unsigned long long>(1, v / 20);
      // The drawn direction is kept only when there is room. A value of 0 goes up even when down
      // was drawn, and a one-byte 255 goes down even when up was drawn.
      unsigned long long nv = (Random() & 1) != 0 && v >= step
                                  ? v - step
                                  : (max - v >= step ? v + step : v - std::min(v, step));
      // AppendField is used because the field must keep its width, which is known only at run
      // time.
      FieldSpec s;
      s.name = f.Name();
      s.type = MOXMSG_UINT;
      s.size = f.Size();
      s.u = nv;
      AppendField(changes.get(), s);
    } else {
      long long v = 0;
      f.Convert(v);
      long long step = static_cast<long long>(1 + Random() % 5);
      long long lim = f.Size() >= 8 ? INT64_MAX : (1ll << (8 * f.Size() - 1)) - 1;
      // Turns round at either end of the range. A one-byte -126 with a step of 3 would pass -128,
      // so it goes to -123 instead.
      long long nv = (Random() & 1) != 0 ? (v > -lim - 1 + step ? v - step : v + step)
                                         : (v < lim - step ? v + step : v - step);
      FieldSpec s;
      s.name = f.Name();
      s.type = MOXMSG_INT;
      s.size = f.Size();
      s.i = nv;
      AppendField(changes.get(), s);
    }
  }
  // Every number may have lost its draw; without this step the tick would send an update with no
  // new value.
  if (!changed) {
    // At least one number moves: the first one, upwards by one step.
    MoxField g;
    for (MoxErr e = g.First(item->fields.get()); e.code == 0; e = g.Next()) {
      if (g.Name() == nullptr) continue;
      FieldSpec s;
      s.name = g.Name();
      s.size = g.Size();
      s.type = g.Type();
      if (g.Type() == MOXMSG_REAL) {
        g.Convert(s.r);
        s.r = std::round((s.r + 0.0001) * 10000.0) / 10000.0;
      } else if (g.Type() == MOXMSG_UINT) {
        unsigned long long v = 0;
        g.Convert(v);
        // At the largest value of the field it steps down instead of wrapping to zero; adding -1
        // to an unsigned number subtracts one.
        s.u = v + (v < (s.size >= 8 ? ~0ull : (1ull << (8 * s.size)) - 1) ? 1 : -1);
      } else if (g.Type() == MOXMSG_INT) {
        long long v = 0;
        g.Convert(v);
        s.i = v < (s.size >= 8 ? INT64_MAX : (1ll << (8 * s.size - 1)) - 1) ? v + 1 : v - 1;
      } else {
        continue;
      }
      AppendField(changes.get(), s);
      break;
    }
  }
  // Has to run before the merge, because it takes the old spread from the item as it was.
  keepAskAtOrAboveBid(item->fields.get(), changes.get());
  std::string now = timeText();
  for (const std::string& name : timeFields) changes->Append(name.c_str(), now.c_str());
  // The item takes the changes before they are sent, so an image asked for afterwards already
  // agrees with the update.
  MergeFields(item->fields.get(), changes.get());
  Broadcast(*subject, *item, changes.get());
  ++ticks_;
  return true;
}

void Core::SendHeartbeat(uint32_t id, const Heartbeat& hb) {
  host_->Send(kZubHeartbeat,
              BuildZubHeartbeat(id, hb.status, hb.hasPatterns ? &hb.patterns : nullptr));
}

// The interval and missed counts are only content of the message. How often it is sent follows
// from everyUs.
void Core::SendMonitor(const std::string& name, const Monitor& mon) {
  auto m = NewMessage();
  m->Append("BEAT_INTERVAL", mon.interval);
  m->Append("MISSED_BEATS", mon.missed);
  host_->Send("DQA.HB.TARN." + name, Packed(m.get()));
}

// ------------------------------------------------------------ commands

Core::Answer Core::Command(const std::string& line, int64_t nowUs) {
  listensAdded_ = false;
  std::vector<std::string> w = Words(line);
  Answer a;
  if (w.empty()) {
    a.text = "error empty command\n";
    return a;
  }
  a = Do(w, nowUs);
  // A command that made Core listen to new subjects asks for a sync, as the sync command itself
  // does.
  if (listensAdded_) a.sync = true;
  return a;
}

namespace {
// Output lines come first and "ok" ends the answer; a failure is one line that starts with
// "error". A reader can tell from these where an answer stops.
Core::Answer ok(std::string lines = "") {
  Core::Answer a;
  a.text = lines + "ok\n";
  return a;
}
Core::Answer fail(const std::string& why) {
  Core::Answer a;
  a.text = "error " + why + "\n";
  return a;
}
}  // namespace

Core::Answer Core::Do(const std::vector<std::string>& w, int64_t now) {
  const std::string& cmd = w[0];
  std::string error;
  // The command runs while the argument is worked out, so error is filled in by the time the body
  // reads it.
  auto result = [&](bool done) { return done ? ok() : fail(error); };
  if (cmd == "item") return result(CmdItem(w, false, &error));
  if (cmd == "update") return result(CmdItem(w, true, &error));
  if (cmd == "remove") {
    if (w.size() != 2) return fail("usage: remove SUBJECT");
    // Removing an item sends nothing on the bus; only later requests find it gone.
    if (items_.erase(w[1]) == 0) return fail("no item " + w[1]);
    return ok();
  }
  if (cmd == "service") {
    if (w.size() != 2) return fail("usage: service NAME");
    return Serve(w[1]) ? ok() : fail("bad service name " + w[1]);
  }
  if (cmd == "rate") {
    double r = 0;
    if (w.size() != 2 || !ParseReal(w[1], &r) || r < 0 || r > 100000)
      return fail("usage: rate TICKS_PER_SECOND (0 to 100000)");
    SetRate(r, now);
    return ok();
  }
  if (cmd == "flood") {
    uint64_t n = 0;
    if (w.size() != 2 || !ParseUnsigned(w[1], UINT64_MAX, &n)) return fail("usage: flood N");
    // The updates are built here once, from the values as they stand. A count of 0 ends a running
    // flood.
    if (n > 0 && !PrepareFlood()) return fail("no item with numbers");
    floodLeft_ = n;
    return ok();
  }
  if (cmd == "zub") {
    uint64_t id = 0;
    if (w.size() != 2 || !ParseUnsigned(w[1], UINT32_MAX, &id)) return fail("usage: zub ID");
    config_.zub = static_cast<uint32_t>(id);
    return ok();
  }
  // Both commands send one message on the old subject and share the option S, whose place depends
  // on the number of fixed words. A drop only announces; its item stays in the table.
  if (cmd == "drop" || cmd == "rename") {
    size_t fixed = cmd == "drop" ? 2 : 3;
    if (w.size() < fixed || w.size() > fixed + 1)
      return fail(cmd == "drop" ? "usage: drop SUBJECT [S=N]" : "usage: rename OLD NEW [S=N]");
    for (size_t i = 1; i < fixed; ++i)
      if (!itemSubjectOk(w[i])) return fail("bad subject " + w[i]);
    PubHeader h;
    h.type = cmd == "drop" ? kTypeDrop : kTypeRename;
    if (cmd == "drop") h.status = kStatusNoSubscribers;
    if (w.size() == fixed + 1) {
      std::string name, value;
      uint64_t s = 0;
      if (!splitOption(w[fixed], &name, &value) || name != "S" || !ParseUnsigned(value, 255, &s))
        return fail("bad option " + w[fixed]);
      h.status = static_cast<int>(s);
    }
    // A drop names its subject in "D" with no data, as an unknown subject's
    // reply does, so that it follows the publication table.
    std::vector<DataEntry> data(1);
    data[0].subject = w[1];
    data[0].kind = DataEntry::kEmpty;
    if (cmd == "rename") {
      data.clear();
      DataEntry d;
      d.kind = DataEntry::kString;
      d.subject = w[1];
      d.bytes.assign(w[2].begin(), w[2].end());
      data.push_back(d);
    }
    host_->Send(w[1], BuildPublished(h, data, false));
    if (cmd == "rename") {
      auto it = items_.find(w[1]);
      // A rename moves the item with its fields, group and expire, and replaces an item that
      // already has the new name. The new name may belong to another service, so that one is
      // served as well.
      if (it != items_.end() && w[1] != w[2]) {
        Item moved = std::move(it->second);
        items_.erase(it);
        Serve(ServiceOf(w[2]));
        items_[w[2]] = std::move(moved);
      }
    }
    return ok();
  }
  if (cmd == "notice") return result(CmdNotice(w, &error));
  if (cmd == "group") return result(CmdGroup(w, &error));
  if (cmd == "send" || cmd == "reply") {
    // The hex word comes after the subject for send, but directly after the command for reply,
    // which goes to the last reply subject that OnMessage saw.
    size_t hexAt = cmd == "send" ? 2 : 1;
    if (w.size() != hexAt + 1)
      return fail(cmd == "send" ? "usage: send SUBJECT HEX" : "usage: reply HEX");
    Bytes bytes;
    if (!FromHex(w[hexAt], &bytes)) return fail("bad hex");
    std::string to = cmd == "send" ? w[1] : lastReply_;
    if (to.empty()) return fail("no request with a reply subject yet");
    host_->Send(to, bytes);
    return ok();
  }
  if (cmd == "withhold" || cmd == "delay") return result(CmdRule(w, &error));
  if (cmd == "clear-rules") {
    if (w.size() != 1) return fail("usage: clear-rules");
    rules_.clear();
    return ok();
  }
  if (cmd == "dict") return result(CmdDict(w, &error));
  if (cmd == "services") return result(CmdServices(w, &error));
  if (cmd == "hb") return result(CmdHeartbeat(w, now, &error));
  if (cmd == "monitor") return result(CmdMonitor(w, now, &error));
  if (cmd == "alert") return result(CmdAlert(w, &error));
  if (cmd == "contrib") return result(CmdContrib(w, &error));
  if (cmd == "malformed") return result(CmdMalformed(w, &error));
  if (cmd == "log") {
    if (w.size() != 1) return fail("usage: log");
    std::string lines;
    for (const std::string& l : log_) lines += l + "\n";
    return ok(lines);
  }
  if (cmd == "sync") {
    Answer a = ok();
    a.sync = true;
    return a;
  }
  return fail("unknown command " + Escape(cmd));
}

// Reads and checks every word before it touches the item, so a bad word leaves the item as it was.
// The item command replaces the content and sends nothing; update merges and broadcasts.
bool Core::CmdItem(const std::vector<std::string>& w, bool update, std::string* error) {
  if (w.size() < 2 || !itemSubjectOk(w[1])) {
    *error = update ? "usage: update SUBJECT [NAME:TYPE=VALUE ...] | raw=HEX"
                    : "usage: item SUBJECT [group=N] [expire=N] [raw=HEX] [NAME:TYPE=VALUE ...]";
    return false;
  }
  if (update && items_.find(w[1]) == items_.end()) {
    *error = "no item " + w[1];
    return false;
  }
  int group = -1, expire = -1;
  bool hasRaw = false;
  Bytes raw;
  std::vector<FieldSpec> fields;
  for (size_t i = 2; i < w.size(); ++i) {
    std::string name, value;
    // A word without a colon is taken as an option and one with a colon as a field, so an option
    // whose value holds a colon goes to ParseFieldSpec.
    if (w[i].find(':') == std::string::npos && splitOption(w[i], &name, &value)) {
      uint64_t v = 0;
      if (!update && name == "group" && ParseUnsigned(value, 65535, &v)) {
        group = static_cast<int>(v);
      } else if (!update && name == "expire" && ParseUnsigned(value, 255, &v)) {
        expire = static_cast<int>(v);
      } else if (name == "raw" && FromHex(value, &raw)) {
        hasRaw = true;
      } else {
        *error = "bad option " + w[i];
        return false;
      }
      continue;
    }
    FieldSpec f;
    if (!ParseFieldSpec(w[i], &f, error)) return false;
    fields.push_back(f);
  }
  if (hasRaw && !fields.empty()) {
    *error = "raw bytes and fields exclude each other";
    return false;
  }
  // The fields go into a message of their own first. A refused field is thus found before the item
  // changes, and the same message then serves for the merge and the broadcast.
  auto changes = NewMessage();
  for (const FieldSpec& f : fields) {
    if (!AppendField(changes.get(), f)) {
      *error = "field refused: " + f.name;
      return false;
    }
  }
  Item& item = MakeItem(w[1]);
  if (!update) {
    item.fields->ReUse();
    item.raw = false;
    item.rawBytes.clear();
    item.group = group > 0 ? group : 0;
    item.expire = expire > 0 ? expire : 0;
  }
  if (hasRaw) {
    item.raw = true;
    item.rawBytes = raw;
    item.fields->ReUse();
  } else {
    if (update && item.raw) {
      item.raw = false;
      item.rawBytes.clear();
    }
    MergeFields(item.fields.get(), changes.get());
  }
  // Raw bytes have no changes to list, so null makes UpdateBytes send them whole.
  if (update) Broadcast(w[1], item, hasRaw ? nullptr : changes.get());
  return true;
}

// Sends a header without data; no item is looked up or changed.
bool Core::CmdNotice(const std::vector<std::string>& w, std::string* error) {
  if (w.size() < 2 || !itemSubjectOk(w[1])) {
    *error = "usage: notice SUBJECT [T=N] [S=N] [I=N] [E=N] [G=N] [U=N] [F=TEXT]";
    return false;
  }
  PubHeader h;
  for (size_t i = 2; i < w.size(); ++i) {
    std::string name, value;
    uint64_t v = 0;
    if (!splitOption(w[i], &name, &value)) {
      *error = "bad option " + w[i];
      return false;
    }
    bool good = true;
    if (name == "F") {
      h.hasStatusText = true;
      h.statusText = value;
      good = value.find('\0') == std::string::npos;
    } else if (name == "G") {
      good = ParseUnsigned(value, 65535, &v);
      h.group = static_cast<int>(v);
    } else if (name == "U") {
      good = ParseUnsigned(value, UINT32_MAX, &v);
      h.zub = static_cast<int64_t>(v);
    } else if (name == "T" || name == "S" || name == "I" || name == "E") {
      good = ParseUnsigned(value, 255, &v);
      int x = static_cast<int>(v);
      (name == "T" ? h.type : name == "S" ? h.status : name == "I" ? h.indicator : h.expire) = x;
    } else {
      good = false;
    }
    if (!good) {
      *error = "bad option " + w[i];
      return false;
    }
  }
  host_->Send(w[1], BuildPublished(h, {}, false));
  return true;
}

// Builds the message from the words in the order they are given, so the command line also sets the
// field order. Afterwards it brings the groups of the items in line.
bool Core::CmdGroup(const std::vector<std::string>& w, std::string* error) {
  uint64_t type = 0;
  if (w.size() < 4 || !itemSubjectOk(w[1]) || w[1].find('.') != std::string::npos ||
      !itemSubjectOk(w[2]) || !ParseUnsigned(w[3], 255, &type)) {
    *error =
        "usage: group SERVICE TOKEN GRP_MSG_TYPE [MSG_TYPE=N] [REC_STATUS=N] "
        "[OLD_GROUP=N] [NEW_GROUP=N] [SUBJECT=S] [U=N] [F=TEXT] [L=HEX]";
    return false;
  }
  auto m = NewMessage();
  m->Append("M", kPubMagic);
  m->Append("GRP_MSG_TYPE", static_cast<unsigned char>(type));
  // -1 means that the option was not given, which has to be told apart from group 0.
  int oldGroup = -1, newGroup = -1;
  std::string target;
  for (size_t i = 4; i < w.size(); ++i) {
    std::string name, value;
    uint64_t v = 0;
    bool good = splitOption(w[i], &name, &value);
    if (!good) {
    } else if (name == "MSG_TYPE" || name == "REC_STATUS") {
      good = ParseUnsigned(value, 255, &v) &&
             m->Append(name.c_str(), static_cast<unsigned char>(v)).code == 0;
    } else if (name == "OLD_GROUP" || name == "NEW_GROUP") {
      good = ParseUnsigned(value, 65535, &v) &&
             m->Append(name.c_str(), static_cast<unsigned short>(v)).code == 0;
      (name == "OLD_GROUP" ? oldGroup : newGroup) = static_cast<int>(v);
    } else if (name == "U") {
      good = ParseUnsigned(value, UINT32_MAX, &v) &&
             m->Append("U", static_cast<uint32_t>(v)).code == 0;
    } else if (name == "SUBJECT" || name == "F") {
      good =
          value.find('\0') == std::string::npos && m->Append(name.c_str(), value.c_str()).code == 0;
      if (name == "SUBJECT") target = value;
    } else if (name == "L") {
      Bytes b;
      good = FromHex(value, &b) && !b.empty() &&
             m->Append("L", MOXMSG_OPAQUE, static_cast<uint32_t>(b.size()), b.data()).code == 0;
    } else {
      good = false;
    }
    if (!good) {
      *error = "bad option " + w[i];
      return false;
    }
  }
  host_->Send("_QUOR.GROUP." + w[1] + "." + w[2], Packed(m.get()));
  // Later images carry the groups as the message left them.
  if (type == 22 && oldGroup >= 0 && newGroup >= 0) {
    for (auto& kv : items_)
      if (ServiceOf(kv.first) == w[1] && kv.second.group == oldGroup) kv.second.group = newGroup;
  } else if (type == 23 && newGroup >= 0) {
    auto it = items_.find(target);
    if (it != items_.end()) it->second.group = newGroup;
  }
  return true;
}

// Parses both withhold and delay, which differ only in the extra word for the milliseconds and in
// the value stored.
bool Core::CmdRule(const std::vector<std::string>& w, std::string* error) {
  bool delay = w[0] == "delay";
  size_t at = delay ? 2 : 1;
  uint64_t ms = 0;
  std::string name, value;
  Rule rule;
  bool good = w.size() == at + 1 && (!delay || ParseUnsigned(w[1], 3600000, &ms)) &&
              splitOption(w[at], &name, &value);
  if (good && name == "kind") {
    rule.byKind = true;
    good = ParseUnsigned(value, 65535, &rule.kind);
  } else if (good && name == "subject") {
    // Not checked as an item subject, because it is compared with the name in a request, and that
    // may be a pattern with empty parts.
    rule.subject = value;
  } else {
    good = false;
  }
  if (!good) {
    *error = delay ? "usage: delay MS kind=N|subject=S" : "usage: withhold kind=N|subject=S";
    return false;
  }
  // A delay of 0 also makes a rule. Given before a withhold for a whole kind, it exempts its
  // subject, since FindRule stops at the first match.
  rule.delayMs = delay ? static_cast<int64_t>(ms) : -1;
  rules_.push_back(rule);
  return true;
}

bool Core::CmdDict(const std::vector<std::string>& w, std::string* error) {
  uint64_t type = 0;
  const DictSubject* d = nullptr;
  if (w.size() >= 3 && ParseUnsigned(w[1], 64, &type))
    for (const DictSubject& s : DictSubjects())
      if (static_cast<uint64_t>(s.type) == type) d = &s;
  if (d == nullptr) {
    *error =
        "usage: dict TYPE normal|withhold|empty|corrupt|second-member|lying-size [N]|"
        "data HEX (TYPE 1, 2, 4, 8, 16 or 32)";
    return false;
  }
  DictState& st = dictStates_[d->type];
  const std::string& mode = w[2];
  if (mode == "data") {
    Bytes b;
    if (w.size() != 4 || !FromHex(w[3], &b)) {
      *error = "usage: dict TYPE data HEX";
      return false;
    }
    // Replaces the bytes and keeps the mode. For a compressed type these are the plain bytes,
    // since HandleDict does the packing.
    config_.dicts[d->type] = b;
    return true;
  }
  // Both modes change or repeat the gzip data, so they have no meaning for a type that is sent
  // plain.
  if (mode == "lying-size" || mode == "second-member") {
    if (!d->compressed) {
      *error = mode + " needs a compressed type (8, 16 or 32)";
      return false;
    }
  }
  if (mode == "lying-size") {
    // Remembers whether a size was given, so that HandleDict can tell a given 0 from none.
    st.lyingSizeGiven = w.size() == 4;
    if (w.size() > 4 || (w.size() == 4 && !ParseUnsigned(w[3], UINT32_MAX, &st.lyingSize))) {
      *error = "usage: dict TYPE lying-size [N]";
      return false;
    }
    st.mode = DictMode::kLyingSize;
    return true;
  }
  if (w.size() != 3) {
    *error = "usage: dict TYPE " + mode;
    return false;
  }
  if (mode == "normal")
    st.mode = DictMode::kNormal;
  else if (mode == "withhold")
    st.mode = DictMode::kWithhold;
  else if (mode == "empty")
    st.mode = DictMode::kEmpty;
  else if (mode == "corrupt")
    st.mode = DictMode::kCorrupt;
  else if (mode == "second-member")
    st.mode = DictMode::kSecondMember;
  else {
    *error = "unknown dictionary mode " + Escape(mode);
    return false;
  }
  return true;
}

bool Core::CmdServices(const std::vector<std::string>& w, std::string* error) {
  if (w.size() >= 2 && w[1] == "set") {
    std::vector<ServiceEntry> entries;
    for (size_t i = 2; i < w.size(); ++i) {
      std::vector<std::string> p;
      size_t start = 0;
      for (;;) {
        // The split comes before Unescape, so a colon written in escaped form stays inside its
        // part.
        size_t c = w[i].find(':', start);
        p.push_back(w[i].substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
      }
      ServiceEntry e;
      if (p.size() != 4 || !Unescape(p[0], &e.name) || !Unescape(p[1], &e.type) ||
          !Unescape(p[2], &e.state) || !Unescape(p[3], &e.infrastructure) || e.name.empty()) {
        *error = "service entry must be NAME:TYPE:STATE:INFRASTRUCTURE: " + w[i];
        return false;
      }
      entries.push_back(e);
    }
    // Stored only when every entry has passed, so a bad word keeps the former list. With no
    // entries at all this sets a list that is explicitly empty.
    listEntries_ = entries;
    listExplicit_ = true;
    return true;
  }
  if (w.size() != 2) {
    *error =
        "usage: services set [NAME:TYPE:STATE:INFRA ...] | served | normal | empty | "
        "invalid | malformed | update";
    return false;
  }
  if (w[1] == "served") {
    // Goes back to the services really served. The mode is a separate setting and stays as it was.
    listExplicit_ = false;
  } else if (w[1] == "normal") {
    listMode_ = ListMode::kNormal;
  } else if (w[1] == "empty") {
    listMode_ = ListMode::kEmpty;
  } else if (w[1] == "invalid") {
    listMode_ = ListMode::kInvalid;
  } else if (w[1] == "malformed") {
    listMode_ = ListMode::kMalformed;
  } else if (w[1] == "update") {
    // Sends the list unasked, in the same mode and with the same bytes as a reply would have.
    host_->Send(kServicesUpdate, ServiceListBytes());
  } else {
    *error = "unknown services command " + Escape(w[1]);
    return false;
  }
  return true;
}

bool Core::CmdHeartbeat(const std::vector<std::string>& w, int64_t now, std::string* error) {
  const char* usage =
      "usage: hb ID [interval=MS] [status=N|none] [patterns=P,...|none] | "
      "hb ID stop|resume | hb stop|resume";
  if (w.size() == 2 && (w[1] == "stop" || w[1] == "resume")) {
    for (auto& kv : heartbeats_) {
      kv.second.running = w[1] == "resume";
      // A resumed heartbeat is due at once instead of waiting for the time it had when it was
      // stopped.
      if (kv.second.running) kv.second.next = now;
    }
    return true;
  }
  uint64_t id = 0;
  if (w.size() < 2 || !ParseUnsigned(w[1], UINT32_MAX, &id)) {
    *error = usage;
    return false;
  }
  auto it = heartbeats_.find(static_cast<uint32_t>(id));
  if (w.size() == 3 && (w[2] == "stop" || w[2] == "resume")) {
    if (it == heartbeats_.end()) {
      *error = "no heartbeat " + w[1];
      return false;
    }
    it->second.running = w[2] == "resume";
    if (it->second.running) it->second.next = now;
    return true;
  }
  // The options are applied to a copy, so a bad one leaves the running heartbeat as it was.
  // Settings that are not named keep their values; a new heartbeat beats once a second.
  Heartbeat hb = it != heartbeats_.end() ? it->second : Heartbeat();
  if (it == heartbeats_.end()) hb.intervalUs = 1000000;
  for (size_t i = 2; i < w.size(); ++i) {
    std::string name, value;
    uint64_t v = 0;
    bool good = splitOption(w[i], &name, &value);
    if (good && name == "interval") {
      // Zero is refused because RunDue would take it as a single beat.
      good = ParseUnsigned(value, 3600000, &v) && v > 0;
      hb.intervalUs = static_cast<int64_t>(v) * 1000;
    } else if (good && name == "status") {
      if (value == "none")
        hb.status = -1;
      else if ((good = ParseUnsigned(value, 255, &v)))
        hb.status = static_cast<int>(v);
    } else if (good && name == "patterns") {
      hb.patterns.clear();
      hb.hasPatterns = value != "none";
      if (hb.hasPatterns) {
        size_t start = 0;
        for (;;) {
          size_t c = value.find(',', start);
          std::string p =
              value.substr(start, c == std::string::npos ? std::string::npos : c - start);
          // Each piece between commas must hold something, so "A,,B" and a trailing comma are
          // refused.
          if (p.empty() || p.find('\0') != std::string::npos) good = false;
          hb.patterns.push_back(p);
          if (c == std::string::npos) break;
          start = c + 1;
        }
      }
    } else {
      good = false;
    }
    if (!good) {
      *error = "bad option " + w[i];
      return false;
    }
  }
  hb.running = true;
  hb.next = now;
  heartbeats_[static_cast<uint32_t>(id)] = hb;
  return true;
}

bool Core::CmdMonitor(const std::vector<std::string>& w, int64_t now, std::string* error) {
  if (w.size() < 2 || !itemSubjectOk(w[1]) || w[1].find('.') != std::string::npos) {
    *error = "usage: monitor NAME interval=S missed=N [every=MS] | monitor NAME stop";
    return false;
  }
  if (w.size() == 3 && w[2] == "stop") {
    if (monitors_.erase(w[1]) == 0) {
      *error = "no monitor " + w[1];
      return false;
    }
    return true;
  }
  Monitor mon;
  bool haveInterval = false, haveMissed = false;
  for (size_t i = 2; i < w.size(); ++i) {
    std::string name, value;
    uint64_t v = 0;
    bool good = splitOption(w[i], &name, &value);
    if (good && name == "interval") {
      // The one result serves twice: as the check of this word and as the proof after the loop
      // that the option was given.
      good = haveInterval = ParseUnsigned(value, UINT32_MAX, &v);
      mon.interval = static_cast<uint32_t>(v);
    } else if (good && name == "missed") {
      good = haveMissed = ParseUnsigned(value, UINT32_MAX, &v);
      mon.missed = static_cast<uint32_t>(v);
    } else if (good && name == "every") {
      good = ParseUnsigned(value, 3600000, &v);
      mon.everyUs = static_cast<int64_t>(v) * 1000;
    } else {
      good = false;
    }
    if (!good) {
      *error = "bad option " + w[i];
      return false;
    }
  }
  if (!haveInterval || !haveMissed) {
    *error = "monitor needs interval=S and missed=N";
    return false;
  }
  // One message goes out straight away. Repeats start one period later, and a command without a
  // period also ends the repeats an earlier one had started under this name.
  SendMonitor(w[1], mon);
  if (mon.everyUs > 0) {
    mon.next = now + mon.everyUs;
    monitors_[w[1]] = mon;
  } else {
    monitors_.erase(w[1]);
  }
  return true;
}

// Sends one alert with just the fields that were named, in their order. Nothing is stored, so it
// is not repeated.
bool Core::CmdAlert(const std::vector<std::string>& w, std::string* error) {
  if (w.size() < 2 || !itemSubjectOk(w[1]) || w[1].find('.') != std::string::npos) {
    *error = "usage: alert NAME [status=N] [subject=S] [zubid=N] [route=HEX]";
    return false;
  }
  auto m = NewMessage();
  for (size_t i = 2; i < w.size(); ++i) {
    std::string name, value;
    uint64_t v = 0;
    bool good = splitOption(w[i], &name, &value);
    if (good && (name == "status" || name == "zubid")) {
      good = ParseUnsigned(value, UINT32_MAX, &v) &&
             m->Append(name == "status" ? "STATUS" : "ZUBID", static_cast<uint32_t>(v)).code == 0;
    } else if (good && name == "subject") {
      good = value.find('\0') == std::string::npos && m->Append("SUBJECT", value.c_str()).code == 0;
    } else if (good && name == "route") {
      Bytes b;
      good = FromHex(value, &b) && !b.empty() &&
             m->Append("MSGROUTELIST", MOXMSG_OPAQUE, static_cast<uint32_t>(b.size()), b.data())
                     .code == 0;
    } else {
      good = false;
    }
    if (!good) {
      *error = "bad option " + w[i];
      return false;
    }
  }
  host_->Send("DQA.ALERT.TARN." + w[1], Packed(m.get()));
  return true;
}

// The mode holds for all later contributions until the next contrib command. HandleContrib reads
// it for each message.
bool Core::CmdContrib(const std::vector<std::string>& w, std::string* error) {
  uint64_t v = 0;
  if (w.size() == 2 && w[1] == "ack") {
    contribMode_ = ContribMode::kAck;
  } else if (w.size() == 2 && w[1] == "nack") {
    contribMode_ = ContribMode::kNack;
  } else if (w.size() == 2 && w[1] == "ignore") {
    contribMode_ = ContribMode::kIgnore;
  } else if (w.size() == 2 && w[1] == "malformed") {
    contribMode_ = ContribMode::kMalformed;
  } else if (w.size() == 3 && w[1] == "status" && ParseUnsigned(w[2], 255, &v)) {
    contribMode_ = ContribMode::kStatus;
    contribStatus_ = static_cast<uint8_t>(v);
  } else {
    *error = "usage: contrib ack|nack|ignore|malformed|status N";
    return false;
  }
  return true;
}

// Messages whose bytes are whole native messages with the right magic but
// which break the field tables of their kind, for clients that check them.
bool Core::CmdMalformed(const std::vector<std::string>& w, std::string* error) {
  // Neither form looks up or changes an item; the message goes straight to the bus.
  if (w.size() == 3 && w[1] == "pub" && itemSubjectOk(w[2])) {
    // An update whose data is a STRING where an OPAQUE belongs.
    PubHeader h;
    h.type = 1;
    DataEntry d;
    d.kind = DataEntry::kString;
    d.subject = w[2];
    const char* text = "malformed";
    d.bytes.assign(text, text + std::strlen(text));
    host_->Send(w[2], BuildPublished(h, {d}, true));
    return true;
  }
  if (w.size() == 4 && w[1] == "group" && itemSubjectOk(w[2]) &&
      w[2].find('.') == std::string::npos && itemSubjectOk(w[3])) {
    // A group status whose OLD_GROUP is 1 byte where 2 belong.
    auto m = NewMessage();
    m->Append("M", kPubMagic);
    m->Append("GRP_MSG_TYPE", static_cast<unsigned char>(21));
    m->Append("MSG_TYPE", static_cast<unsigned char>(9));
    m->Append("REC_STATUS", static_cast<unsigned char>(0));
    m->Append("OLD_GROUP", static_cast<unsigned char>(1));
    host_->Send("_QUOR.GROUP." + w[2] + "." + w[3], Packed(m.get()));
    return true;
  }
  *error = "usage: malformed pub SUBJECT | malformed group SERVICE TOKEN";
  return false;
}

}  // namespace quor3d
