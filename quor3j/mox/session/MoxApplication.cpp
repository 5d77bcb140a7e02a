/*
 * Keeps an application's pid, user and host both as members and as entries of one ordered list of
 * named text properties, and formats the start-up banner from a version record. The pid, user and
 * host setters end in SetProperty, which looks a name up and replaces its value or appends a new
 * entry. CopyToMsg walks that list into a message, and CopyFromMsg feeds a message's string fields
 * back into the members and the list. The banner functions share one atomic pointer to the current
 * record, which the getter reads and the others overwrite.
 */
#include "mox/session/MoxApplication.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox/MoxSystem.h"
#include "msg/MoxMsg.h"

namespace {

// The copy comes from strdup, so its owner must release it with free, not delete; null stays null
// instead of turning into empty text.
char* Dup(const char* s) { return s ? strdup(s) : nullptr; }

// The copy is made before the old text is freed, so text may be the member's own current value.
void Replace(char*& member, const char* text) {
  char* copy = Dup(text);
  std::free(member);
  member = copy;
}

// The pid as its property text.
void PidText(uint32_t pid, char (&out)[16]) { std::snprintf(out, sizeof out, "%" PRIu32, pid); }

// Reads a pid the way "%lu" does (leading blanks, digits up to the first
// other character); false when there is no digit, when the text is negative
// or when the value does not fit 32 bits.
bool ReadPid(const char* text, uint32_t* out) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap. "4294967296" stands at 429496729 after nine digits, and the tenth
    // makes it one more than UINT32_MAX.
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// Only the pointer is held, so the record must outlive its time as the current one.
std::atomic<_BRENWICK_VID*> currentVid{nullptr};

const char kStars[] = "***********************************************************";

// Appends printf-style text to a fixed buffer; what does not fit is cut and
// the buffer always ends with its NUL.
class Writer {
 public:
  // Writes the first NUL at once, so size must be at least 1.
  Writer(char* out, size_t size) : out_(out), size_(size) { out_[0] = '\0'; }
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used_ + 1 >= size_) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out_ + used_, size_ - used_, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the uncut text would have had, so used_ can pass the end and is
    // pulled back onto the NUL. With size_ 10, used_ 6 and 8 characters to add, three fit, used_
    // becomes 14 and is then set to 9.
    used_ += static_cast<size_t>(n);
    if (used_ > size_ - 1) used_ = size_ - 1;
  }

 private:
  char* out_;
  size_t size_;
  size_t used_ = 0;
};

const char* Text(const char* s) { return s ? s : ""; }

void FormatBanner(const _BRENWICK_VID* vid, char* out, size_t size) {
  Writer w(out, size);
  w.Add("\n\n%s\n\n", kStars);
  w.Add("%s\n", Text(vid->description));
  char years[32];
  // A range of equal years is printed once: 2001 and 2004 give "2001-2004", 2004 twice gives
  // "2004".
  if (vid->yearFrom == vid->yearTo)
    std::snprintf(years, sizeof years, "%d", vid->yearFrom);
  else
    std::snprintf(years, sizeof years, "%d-%d", vid->yearFrom, vid->yearTo);
  w.Add("Copyright (c) %s the quor3j project authors.\n", years);
  w.Add("All rights reserved; use is subject to the licence terms.\n");
  w.Add("\n");
  w.Add("Version  %s  %s\n", Text(vid->version), Text(vid->versionDate));
  w.Add("\n");
  w.Add("%s\n", Text(vid->release));
  w.Add("\n");
  // The component array ends with a null pointer; a null array means no components.
  for (_BRENWICK_VID** c = vid->components; c && *c; ++c)
    w.Add("%s %s %s\n", Text((*c)->name), Text((*c)->version), Text((*c)->versionDate));
  w.Add("\n%s\n\n", kStars);
}

}  // namespace

// --- banner -----------------------------------------------------------------

extern "C" void MoxBannerSetVID(_BRENWICK_VID* vid) { currentVid.store(vid); }

extern "C" _BRENWICK_VID* MoxBannerGetVID(void) { return currentVid.load(); }

extern "C" void MoxBanner(_BRENWICK_VID* vid) {
  currentVid.store(vid);
  // The record has been replaced by now, so a null vid clears the current one, and a failed
  // allocation below loses only the printed text.
  if (!vid) return;
  char* text = static_cast<char*>(std::malloc(MOX_BANNER_SIZE));
  if (!text) return;
  FormatBanner(vid, text, MOX_BANNER_SIZE);
  std::fputs(text, stdout);
  std::fflush(stdout);
  std::free(text);
}

extern "C" void MoxBannerToString(_BRENWICK_VID* vid, char* out) {
  currentVid.store(vid);
  if (!out) return;
  if (!vid) {
    out[0] = '\0';
    return;
  }
  FormatBanner(vid, out, MOX_BANNER_SIZE);
}

// --- properties -------------------------------------------------------------

MoxAppProperty::MoxAppProperty(const char* n, const char* v) : name(Dup(n)), value(Dup(v)) {}

MoxAppProperty::~MoxAppProperty() {
  std::free(name);
  std::free(value);
}

void MoxAppProperty::SetValue(const char* v) { Replace(value, v); }

// --- application ------------------------------------------------------------

MoxApplication::MoxApplication() : properties(new MoxList) {
  // The pid goes in first and so becomes property 0 of the indexed GetProperty.
  SetPid(static_cast<uint32_t>(getpid()));
  char buffer[200];
  if (_moxGetUserName(buffer, sizeof buffer)) SetUserName(buffer);
  if (gethostname(buffer, sizeof buffer) == 0) {
    // POSIX does not promise a NUL when gethostname cuts a long name.
    buffer[sizeof buffer - 1] = '\0';
    SetHostName(buffer);
  }
}

MoxApplication::MoxApplication(uint32_t p, const char* user, const char* host)
    : properties(new MoxList) {
  if (p) SetPid(p);
  if (user) SetUserName(user);
  if (host) SetHostName(host);
}

MoxApplication::~MoxApplication() {
  std::free(userName);
  std::free(hostName);
  delete properties;
}

// Names are compared byte for byte. A replaced value keeps its place in the list, and a null value
// is stored as null: the property stays and still counts.
void MoxApplication::SetProperty(const char* name, const char* value) {
  if (!name) return;
  for (MoxListItem* i = properties->first; i; i = i->next) {
    auto* p = static_cast<MoxAppProperty*>(i);
    if (p->name && std::strcmp(p->name, name) == 0) {
      p->SetValue(value);
      return;
    }
  }
  properties->AppendEnd(new MoxAppProperty(name, value));
}

// The text belongs to the property and is freed when that name is set again. Null can mean a
// missing property or a null value; the indexed overload tells them apart.
const char* MoxApplication::GetProperty(const char* name) const {
  if (!name) return nullptr;
  for (MoxListItem* i = properties->first; i; i = i->next) {
    auto* p = static_cast<MoxAppProperty*>(i);
    if (p->name && std::strcmp(p->name, name) == 0) return p->value;
  }
  return nullptr;
}

bool MoxApplication::GetProperty(int index, const char** name, const char** value) const {
  if (index < 0) return false;
  MoxListItem* i = properties->first;
  // Index 2 takes two steps from the first entry; an index past the end runs into null.
  for (; i && index > 0; --index) i = i->next;
  if (!i) return false;
  auto* p = static_cast<MoxAppProperty*>(i);
  if (name) *name = p->name;
  if (value) *value = p->value;
  return true;
}

int MoxApplication::GetNumProperties() const { return properties->count; }

// Changes the member and its property together; SetProperty("pid", ...) alone would leave the
// member as it was.
void MoxApplication::SetPid(uint32_t p) {
  pid = p;
  char text[16];
  PidText(p, text);
  SetProperty("pid", text);
}

void MoxApplication::SetUserName(const char* user) {
  Replace(userName, user);
  SetProperty("user", user);
}

void MoxApplication::SetHostName(const char* host) {
  Replace(hostName, host);
  SetProperty("host", host);
}

void MoxApplication::CopyToMsg(MoxMsg* msg) const {
  if (!msg) return;
  for (MoxListItem* i = properties->first; i; i = i->next) {
    auto* p = static_cast<MoxAppProperty*>(i);
    // A null value travels as empty text, so the receiver cannot tell the two apart.
    msg->Append(p->name, p->value ? p->value : "");
  }
}

// Merges into what is there: properties the message does not name keep their values, and a name
// that occurs twice ends with the later text.
void MoxApplication::CopyFromMsg(MoxMsg* msg) {
  if (!msg) return;
  MoxField f;
  std::string text;
  for (MoxErr r = f.First(msg); r.code == 0; r = f.Next()) {
    if (f.Type() != MOXMSG_STRING || f.Size() == 0 || !f.Value() || !f.Name()) continue;
    // A received text need not carry its NUL: read no further than its size.
    const char* raw = static_cast<const char*>(f.Value());
    text.assign(raw, strnlen(raw, f.Size()));
    const char* name = f.Name();
    if (std::strcmp(name, "pid") == 0) {
      uint32_t p;
      // The property takes the text as received, which SetPid would rewrite: "12x" gives pid 12
      // with the property "12x", while "abc" changes only the property.
      if (ReadPid(text.c_str(), &p)) pid = p;
      SetProperty("pid", text.c_str());
    } else if (std::strcmp(name, "user") == 0) {
      SetUserName(text.c_str());
    } else if (std::strcmp(name, "host") == 0) {
      SetHostName(text.c_str());
    } else {
      SetProperty(name, text.c_str());
    }
  }
}
