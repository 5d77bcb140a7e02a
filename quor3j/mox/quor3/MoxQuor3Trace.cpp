// The request trace of the Quor3 client (one log for the process, set up from
// "mox_api.cf"), its hexadecimal dump of messages, and the printing of a
// table's state: the table, its services, subject nodes and subscribers.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "mox/MoxCfile.h"
#include "mox/MoxLock.h"
#include "mox/MoxLog.h"
#include "mox/MoxOutput.h"
#include "mox/MoxPath.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/transport/MoxTransport.h"
#include "msg/cache/MoxCache.h"

namespace {

// Creation and deletion of the trace may happen on the threads of different
// tables.
std::mutex traceMutex;

constexpr char kTraceFile[] = "mox_api.cf";
constexpr char kTraceToken[] = "QUOR3API_TRACE_PARAMETERS";
constexpr char kSent[] = "MESSAGE_SENT";

int Readable(const char* path, int mode) { return path_do_access(path, mode); }

// Printed identity of an object: the low 32 bits of its address.
unsigned Id(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

const char* TF(bool on) { return on ? "T" : "F"; }

}  // namespace

// One log serves all tables, and null means there is no trace. It is set and cleared with
// traceMutex held.
MoxLog* _MoxServiceTable::_moxTrace = nullptr;

// Returns early when a log already exists, so calls from several tables end with one log. Every
// failure on the way leaves _moxTrace null, and a later call starts the search again.
void _MoxServiceTable::MoxLogRequestTrace() {
  std::lock_guard<std::mutex> hold(traceMutex);
  if (_moxTrace != nullptr) return;
  char* found = nullptr;
  if (path_do(kTraceFile, "cfile_path", MOX_PATH_ALL, Readable, 4, &found) == 0 || !found) {
    std::free(found);
    return;
  }
  MoxCfile file;
  const bool read = file.ReadFile(found);
  // Freed before the result of the read is looked at, so both outcomes release the path.
  std::free(found);
  if (!read) return;
  MoxCfileToken* token = file.Find(kTraceToken);
  if (token == nullptr) return;
  MoxLog* log = new MoxLog();
  log->ReadCfileToken(token);
  // Assigned only once the token has been read, so the log that Tracing asks already has its
  // settings.
  _moxTrace = log;
  // From now on all printing of the messaging library goes to the trace.
  MoxOutputLock();
  MoxOutput.log = log;
  MoxOutputUnlock();
}

// Output is detached from the log before the log is deleted; in the other order MoxOutput would
// keep a pointer to freed memory.
void _MoxServiceTable::DeleteRequestTrace() {
  std::lock_guard<std::mutex> hold(traceMutex);
  if (_moxTrace == nullptr) return;
  MoxOutputLock();
  // Output that has meanwhile been pointed at another log keeps that one.
  if (MoxOutput.log == _moxTrace) MoxOutput.log = nullptr;
  MoxOutputUnlock();
  delete _moxTrace;
  _moxTrace = nullptr;
}

// The null test comes first, so callers such as TraceSent and AddTo can use _moxTrace after a true
// answer without testing it themselves.
bool _MoxServiceTable::Tracing(const char* name) {
  return _moxTrace != nullptr && _moxTrace->TraceIsEnabled(name);
}

// Builds the dump in a string and hands it over as a malloc block that the caller releases with
// free. Null data or size 0 gives an empty string; out receives null only when malloc fails.
void _MoxServiceTable::MoxLogMsgToHex(const char* data, uint32_t size, char** out) {
  if (out == nullptr) return;
  std::string text;
  // A full row with a four-digit offset takes 95 characters: 6 for the offset, 50 for the hex
  // cells, 1 blank, 18 for the text, the newline and 19 blanks. For 20 bytes the formula gives 2
  // rows and reserves 197. It only saves regrowth, as the string can still grow past it.
  text.reserve((size_t(size) + 15) / 16 * 98 + 1);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  char cell[16];
  for (uint32_t line = 0; data != nullptr && line < size; line += 16) {
    // With size 20 the first row takes 16 bytes and the second, at offset 16, takes the remaining
    // 4.
    const uint32_t count = size - line < 16 ? size - line : 16;
    std::snprintf(cell, sizeof cell, "%4.4X: ", line);
    text += cell;
    for (uint32_t p = 1; p <= 16; ++p) {
      if (p <= count) {
        std::snprintf(cell, sizeof cell, "%2.2X ", bytes[line + p - 1]);
        text += cell;
        if (p == 8 || p == 16) text += ' ';
      } else {
        // A missing cell is padded with three blanks, the width of a printed one, and the gaps of
        // columns 8 and 16 are kept. The text part of a short last row therefore starts in the
        // same column as in a full row.
        if (p == 8 || p == 16) text += ' ';
        text += "   ";
      }
    }
    text += ' ';
    for (uint32_t p = 1; p <= count; ++p) {
      const unsigned char c = bytes[line + p - 1];
      // c is unsigned because isprint is undefined for negative values, which a plain char of 0x80
      // or above may have.
      text += std::isprint(c) ? static_cast<char>(c) : '.';
      if (p == 8 || p == 16) text += ' ';
    }
    // The next line lines up inside the trace text.
    text += '\n';
    text.append(19, ' ');
  }
  char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  if (buffer != nullptr) std::memcpy(buffer, text.c_str(), text.size() + 1);
  *out = buffer;
}

void _MoxServiceTable::TraceSent(const char* title, const char* word, const char* subject,
                                 MoxMsg* msg) {
  // Tested before anything else, so the message is packed and dumped only when this trace is on.
  if (!Tracing(kSent)) return;
  const char* data = msg->Packed();
  const uint32_t size = msg->PackSize();
  if (data == nullptr || size == 0) return;
  char* hex = nullptr;
  MoxLogMsgToHex(data, size, &hex);
  _moxTrace->Trace(kSent, "%s\n%s Subject: %s\nData Size: %d\nData In Hex:\n%s\n", title, word,
                   subject, static_cast<int>(size), hex ? hex : "");
  std::free(hex);
}

// --- state printing

void MoxServiceTable::Print(const char* subject) {
  // An implementation is printed only while its self pointer still refers to itself; otherwise the
  // call does nothing.
  if (impl != nullptr && impl->self == impl) impl->Print(subject);
}

// With a subject, prints just the node that the cache item of that subject leads to; with null,
// prints the whole table.
void _MoxServiceTable::Print(const char* subject) {
  if (subject != nullptr) {
    if (cache == nullptr) {
      MoxOutput.Out("No subscription cache created\n");
      return;
    }
    MoxCacheMsg item;
    const MoxErr found = cache->Find(subject, &item);
    // An item without data is accepted too, since its user data may still lead to a node.
    if (found.code != moxcache::kOk && found.code != moxcache::kNoData) {
      MoxOutput.Out("MoxCache Error for subject '%s': %s\n", subject, found.Print(nullptr, 0));
      return;
    }
    MoxSubjectNode* node = NodeOf(item.UserData());
    if (node != nullptr && node->self == node) node->Print("    ");
    return;
  }
  if (cache != nullptr) {
    MoxOutput.Out("MoxCache Statistics:\n");
    MoxOutput.Out("    %15s : %ld\n", "Max Items", static_cast<long>(cache->PeakItemCount()));
    MoxOutput.Out("    %15s : %ld\n", "Current Items", static_cast<long>(cache->ItemCount()));
  } else {
    MoxOutput.Out("No subscription cache created\n");
  }
  if (entitlements != nullptr) {
    MoxOutput.Out("Entitlements Hash Table Contents:\n");
    // The hash table writes straight to stdout while the other lines go through MoxOutput.
    // Flushing before and after keeps its text in place among whatever else is written to stdout.
    std::fflush(stdout);
    entitlements->Print(stdout);
    std::fflush(stdout);
  }
  MoxOutput.Out("Table %s caching data\n", caching ? "is" : "is not");
  MoxOutput.Out("Review count is %ld\n", static_cast<long>(reviewCount));
  MoxOutput.Out("Services that have been used:\n");
  for (int i = services.NumItems() - 1; i >= 0; --i)
    static_cast<MoxService*>(services.GetItem(i))->Print("    ");
  if (Sub1() != nullptr) MoxOutput.Out("Transport1 is %s\n", Sub1()->Info());
  if (Sub2() != nullptr) MoxOutput.Out("Transport2 is %s\n", Sub2()->Info());
}

// Walks from the newest node along the older links, indenting each node two blanks deeper than the
// service.
void MoxService::Print(const char* prefix) {
  MoxOutput.Out("%sService: %s\n", prefix, name);
  const std::string inner = std::string(prefix) + "  ";
  for (MoxSubjectNode* n = newestNode; n; n = n->older) n->Print(inner.c_str());
}

// The printed identity tells apart nodes whose subject text is the same or missing. The node's
// subscribers follow, four blanks deeper.
void MoxSubjectNode::Print(const char* prefix) {
  const char* text = Subject();
  MoxOutput.Out("%s(%#x)%s MsgType:%s RecStatus:%s\n", prefix, Id(this), text ? text : "",
                Mox_MsgTypeString(msgType), Mox_RecStatusString(recStatus));
  MoxOutput.Out("%s  %-14s %d\n", prefix, "Group Id", groupId);
  MoxOutput.Out("%s  %-14s %d\n", prefix, "Timeout Count", timeoutCount);
  MoxOutput.Out("%s  %-14s %d\n", prefix, "Timeouts Left", timeoutsLeft);
  // Label and bit stand together, so a further flag needs just another row here.
  const struct {
    const char* label;
    uint32_t flag;
  } kFlags[] = {{"InitReceived", kInitReceived}, {"IsCached", kIsCached},
                {"CacheEnabled", kCacheEnabled}, {"Subscribed", kSubscribed},
                {"Query", kQuery},               {"Snapshot", kSnapshot},
                {"IsWildcard", kIsWildcard}};
  for (const auto& f : kFlags)
    MoxOutput.Out("%s  %-14s %s\n", prefix, f.label, Has(f.flag) ? "TRUE" : "FALSE");
  MoxOutput.Out("%s  %-14s %ld\n", prefix, "Flags", static_cast<long>(Requested()));
  MoxOutput.Out("%s  %-14s\n", prefix, "Subsc Nodes:");
  const std::string inner = std::string(prefix) + "    ";
  for (MoxSubscNode* s = subscribers; s; s = s->next) s->Print(inner.c_str());
}

void MoxSubscNode::Print(const char* prefix) {
  const char* user = UserName();
  const char* host = HostName();
  MoxOutput.Out(
      "%s%#x: user: %s, host: %s, initReceived=%s, ignoreUpd=%s, isDead=%s, isInactive=%s, "
      "flags=%ld\n",
      prefix, Id(this), user ? user : "", host ? host : "", TF(Has(kInitReceived)),
      TF(Has(kIgnoreUpdates)), TF(Has(kIsDead)), TF(Has(kInactive)),
      static_cast<long>(RequestType()));
}
