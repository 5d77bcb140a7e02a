// Edit lists: while a message's capture switch is on, its building calls are
// written into it as entries (a MESSAGE field named after the operation that
// holds the one argument field); Edit replays such a list on another message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"

namespace {

using namespace moxmsg;

// Writes one entry: the argument goes into a nested message of its own, and
// that message into the list under the entry name. The capture switch is off
// while the list is written and on again afterwards, whatever the outcome.
// An argument that cannot be stored leaves an empty entry and its code.
MoxErr Record(MoxMsg* msg, const char* entry, MoxField* arg) {
  uint8_t& on = MoxMsgP::CaptureSwitch(msg);
  on = 0;
  MoxMsg inner(nullptr, 0, MOXMSG_GROWABLE);
  MoxErr argResult = arg ? inner.Append(arg) : Result(kBadArg);
  MoxErr r;
  if (argResult.code == 0) {
    r = msg->Append(entry, &inner);
  } else {
    r = msg->Append(entry, static_cast<MoxMsg*>(nullptr));
    if (r.code == 0) r = argResult;
  }
  on = 1;
  return r;
}

// Installed when the library is loaded; SetCaptureSwitch installs it too, so
// that a program that turns capture on always has it.
const bool g_installed = (MoxMsgP::SetCapture(&Record), true);

std::string ValueText(const MoxField& f) {
  const char* v = static_cast<const char*>(f.Value());
  if (!v) return std::string();
  return std::string(v, strnlen(v, f.Size()));
}

}  // namespace

int MoxMsg::SetCaptureSwitch(int on) {
  (void)g_installed;
  if (MoxMsgP::Capture() != &Record) MoxMsgP::SetCapture(&Record);
  int old = capture_;
  capture_ = on ? 1 : 0;
  return old;
}

MoxErr MoxMsg::CaptureAppend(MoxField* field) { return Done(Record(this, "APPEND", field)); }

MoxErr MoxMsg::CaptureUpdate(MoxField* field) { return Done(Record(this, "UPDATE", field)); }

MoxErr MoxMsg::CaptureInsert(uint32_t position, MoxField* field) {
  char entry[32];
  std::snprintf(entry, sizeof entry, "INSERT:%d", static_cast<int>(position));
  return Done(Record(this, entry, field));
}

MoxErr MoxMsg::CaptureRename(const char* oldName, const char* newName) {
  MoxField arg(newName, MOXMSG_STRING, 0, oldName);
  return Done(Record(this, "RENAME", &arg));
}

MoxErr MoxMsg::CaptureRemove(const char* name) {
  MoxField arg(nullptr, MOXMSG_STRING, 0, name);
  return Done(Record(this, "REMOVE", &arg));
}

MoxErr MoxMsg::CaptureRemove(uint32_t position) {
  MoxField arg(nullptr, MOXMSG_UINT, 4, &position);
  return Done(Record(this, "REMOVE", &arg));
}

MoxErr MoxMsg::CaptureActivate(const char* path) {
  unsigned char zero = 0;
  MoxField arg(path, MOXMSG_UINT, 1, &zero);
  return Done(Record(this, "ACTIVATE", &arg));
}

MoxErr MoxMsg::CaptureActivate(uint32_t* positions, uint32_t count) {
  MoxField arg(nullptr, MOXMSG_ARRAY, count * 4u, positions, MOXMSG_UINT, 4, nullptr);
  return Done(Record(this, "ACTIVATE", &arg));
}

// Replays the entries of list on this message, in order. Each argument is
// checked for the type and size its operation needs before it is used.
MoxErr MoxMsg::Edit(MoxMsg* list, int keepGoing) {
  if (list == this || list == nullptr || list->Start() == nullptr) return Done(kBadArg);
  MoxField entry;
  for (MoxErr w = entry.First(list); w.code == 0; w = entry.Next()) {
    const char* name = entry.Name();
    MoxMsg* nested = entry.Message();
    if (entry.Type() != MOXMSG_MESSAGE || !name || !name[0] || !nested) return Done(kBadArg);
    MoxField arg;
    if (arg.First(nested).code != 0) return Done(kBadArg);
    // A nested message argument must have been read as one; a hint is never
    // a nested message.
    if ((arg.Type() == MOXMSG_MESSAGE && arg.Message() == nullptr) ||
        arg.HintType() == MOXMSG_MESSAGE)
      return Done(kBadArg);

    if (std::strncmp(name, "AP", 2) == 0) {
      Append(&arg);
    } else if (std::strncmp(name, "UP", 2) == 0) {
      Update(&arg);
    } else if (std::strncmp(name, "IN", 2) == 0) {
      const char* colon = std::strchr(name, ':');
      Insert(static_cast<uint32_t>(colon ? std::atoi(colon + 1) : 0), &arg);
    } else if (std::strncmp(name, "REN", 3) == 0) {
      if (arg.Type() != MOXMSG_STRING) return Done(kBadArg);
      std::string from = ValueText(arg);
      Rename(from.c_str(), arg.Name());
    } else if (std::strncmp(name, "REM", 3) == 0) {
      if (arg.Type() == MOXMSG_INT || arg.Type() == MOXMSG_UINT) {
        uint32_t position = 0;
        if (arg.Convert(position).code != 0) return Done(kBadArg);
        Remove(position);
      } else if (arg.Type() == MOXMSG_STRING) {
        std::string field = ValueText(arg);
        Remove(field.c_str());
      } else {
        return Done(kBadArg);
      }
    } else if (std::strncmp(name, "AC", 2) == 0) {
      if (arg.Type() == MOXMSG_ARRAY) {
        // An activation list holds 4-byte unsigned positions.
        uint32_t count = arg.NumEntries();
        if (arg.EntryType() != MOXMSG_UINT || arg.EntrySize() != 4 || arg.Size() != count * 4u ||
            (count > 0 && arg.Value() == nullptr))
          return Done(kBadArg);
        std::vector<uint32_t> positions(count);
        if (count) std::memcpy(positions.data(), arg.Value(), count * 4u);
        Activate(count ? positions.data() : nullptr, count);
      } else {
        Activate(arg.Name());
      }
    } else {
      return Done(kBadArg);
    }

    if (result_.code != 0) {
      if (!keepGoing) return result_;
      Done(kOk);
    }
  }
  return Done(kOk);
}
