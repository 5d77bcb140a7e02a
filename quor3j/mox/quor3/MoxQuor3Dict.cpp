// Data dictionaries from the infrastructure: one request per dictionary type
// and transport, a reply time-out after which the dictionary callback decides
// whether to ask again, and the loading of a received dictionary into the
// process-wide dictionaries.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxLog.h"
#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/session/MoxSession.h"
#include "mox/transport/MoxTransport.h"
#include "msg/MoxGzip.h"
#include "msg/MoxMsg.h"

namespace {

// Smallest buffer used for inflating; a larger announced size enlarges it.
constexpr uint32_t kWorkBuffer = 250000;
// The largest uncompressed size a compressed dictionary may announce.
constexpr uint32_t kMaxUncompressed = 64u << 20;

// The bit identifies the type in callbacks and also selects it in the table's dictionaryTypes
// mask, so each entry needs a single bit of its own.
struct DictType {
  uint32_t bit;
  const char* subject;
  const char* requestName;
  const char* resultName;
};
const DictType kTypes[] = {
    {1, "_ZUB.REPLY.QUOR.DATA.DICTIONARY", "KFORM dictionary", "KFORM"},
    {2, "_ZUB.REPLY.PELK.DATA.DICTIONARY", "Pelkline dictionary", "Pelkline"},
    {4, "_ZUB.REPLY.PELK.DATA.FULLDICTIONARY", "full Pelkline dictionary", "full Pelkline"},
    {8, "_ZUB.REPLY.QUOR.DATA.DICTIONARY_COMPRESS", "compressed KFORM dictionary",
     "compressed KFORM"},
    {16, "_ZUB.REPLY.PELK.DATA.DICTIONARY_COMPRESS", "compressed Pelkline dictionary",
     "compressed Pelkline"},
    {32, "_ZUB.REPLY.PELK.DATA.FULLDICTIONARY_COMPRESS", "compressed full Pelkline dictionary",
     "compressed full Pelkline"},
};

// Matches one exact bit, not a mask: 8 finds the compressed KFORM entry, while 9 finds nothing.
const DictType* TypeOf(uint32_t bit) {
  for (const DictType& t : kTypes)
    if (t.bit == bit) return &t;
  return nullptr;
}

// Whether the process-wide dictionary of a type is loaded; an unknown type
// counts as loaded.
bool Present(uint32_t bit) {
  // Plain and compressed forms fill the same dictionary, so once type 1 is loaded, type 8 counts
  // as loaded too.
  switch (bit) {
    case 1:
    case 8: {
      MoxMsg_dict* table = nullptr;
      uint16_t count = 0;
      MoxMsg::GetDataDictionary(table, count);
      return table != nullptr;
    }
    case 2:
    case 16: {
      MoxMsg_pelk* table = nullptr;
      uint16_t n = 0, pos = 0;
      MoxMsg::GetPelkDictionary(table, n, pos);
      return table != nullptr;
    }
    case 4:
    case 32: {
      MoxMsg_mextra* table = nullptr;
      uint16_t n = 0, pos = 0;
      MoxMsg::GetPelkExtra(table, n, pos);
      return table != nullptr;
    }
    default: return true;
  }
}

// The default branch serves types 4 and 32. An unknown type does not get here from the sink,
// because Present reports it as loaded.
MoxMsg_error Load(uint32_t bit, MoxMsg* msg) {
  switch (bit) {
    case 1:
    case 8: return MoxMsg::UnPackDataDictionary(msg);
    case 2:
    case 16: return MoxMsg::UnPackPelkDictionary(msg);
    default: return MoxMsg::UnPackPelkDictionary2(msg);
  }
}

// The update a dictionary callback receives.
class DictUpdate : public _MoxQuor3SubUpdate {
 public:
  // Starts out as a success, so the code filling it in only has to change the fields when
  // something fails.
  DictUpdate() {
    msgType = MOX_MSG_VERIFY;
    status = STATUS_OK;
    groupMsgType = MOX_MSG_UNKNOWN;
  }
};

}  // namespace

// --- the table's operations

void MoxServiceTable::RequestDictionaries() {
  if (impl == nullptr) return;
  const int slots[] = {_MoxServiceTable::kSub1, _MoxServiceTable::kPub,
                       _MoxServiceTable::kContrib};
  for (int slot : slots) {
    _MoxTransportHdl& h = impl->handles[slot];
    // A handle is asked only if it has a transport and its kind is among the bits of dictChannel.
    if (h.transport && (impl->dictChannel & h.kind)) h.RequestDictionaries();
  }
}

// The result is 0 even if a request could not be sent; such failures are reported through the
// dictionary callback or the error output. A mask of 9 sends two requests, for types 1 and 8.
MoxQuor3_error _MoxTransportHdl::RequestDictionaries() {
  if (owner == nullptr) return MoxQuor3_error(0);
  for (const DictType& t : kTypes)
    if (owner->dictionaryTypes & t.bit) RequestDictionary(t.subject, t.bit, t.requestName);
  return MoxQuor3_error(0);
}

void _MoxTransportHdl::RequestDictionary(const char* subject, uint32_t type, const char* name) {
  if (transport == nullptr) {
    MoxOutput.Err("QUOR3: Transport must be activated to retrieve dictionary.\n");
    return;
  }
  _MoxServiceTable* t = owner;
  FetchDictionary* fetch = new FetchDictionary(this, subject, t, type);
  // Callback and closure are copied into the request, so setting others on the table later does
  // not affect one already under way.
  fetch->callback =
      reinterpret_cast<int (*)(MoxQuor3SubUpdate*, uint32_t, void*)>(t->dictionaryCallback);
  fetch->closure = t->dictionaryCallbackData;
  // The request joins the list before it is sent because Finished deletes only what it finds
  // there.
  fetches.AppendItem(fetch);
  const MoxQuor3_error e = fetch->SendRequest();
  if (e == 0) return;
  char text[512];
  const char* why = MoxErr::MoxQuor3Text(e);
  std::snprintf(text, sizeof text, "QUOR3: Failed to request dictionary (type %s): %s", name,
                why ? why : MoxErr::MissingText);
  // The callback's answer is not used here: a failed send is reported once and not retried.
  if (fetch->callback) {
    DictUpdate update;
    update.msgType = MOX_MSG_TRANSIENT;
    update.status = STATUS_TRANSPORT_DISCONNECTED;
    update.dataStatus = text;
    update.dictChannel = kind;
    // Holding the flag separately lets the code notice that the callback destroyed the table;
    // nothing of this handle may be touched then.
    MoxQuor3Alive alive = t->alive;
    fetch->callback(&update, type, fetch->closure);
    if (!*alive) return;
  } else {
    MoxOutput.Err("%s", text);
  }
  // Nothing more can happen to a request that was never sent.
  Finished(fetch);
}

// Takes the request off the list and deletes it, so callers must not use the pointer afterwards. A
// request that is not in the list is left alone.
void _MoxTransportHdl::Finished(FetchDictionary* fetch) {
  for (int i = fetches.NumItems() - 1; i >= 0; --i) {
    if (fetches.GetItem(i) == fetch) {
      fetches.DeleteItem(i);
      delete fetch;
      return;
    }
  }
}

// --- one request

FetchDictionary::FetchDictionary(_MoxTransportHdl* h, const char* s, _MoxServiceTable* t,
                                 uint32_t ty)
    : handle(h && s ? h : nullptr),
      subject(h && s ? strdup(s) : nullptr),
      table(t),
      type(ty),
      request(nullptr),
      retryTimer(nullptr),
      callback(nullptr),
      closure(nullptr) {}

// The subject is a strdup copy and is released with free. Listening and the timer both hold this
// object as their closure, so both must end here or they would later call into freed memory.
FetchDictionary::~FetchDictionary() {
  std::free(subject);
  if (request && handle && handle->transport) handle->transport->StopListenSubject(request);
  request = nullptr;
  if (retryTimer && table) table->RemoveTimer(retryTimer);
}

int FetchDictionary::Timeout() const {
  const int ms = table ? table->dictionaryTimeout : 0;
  // A time-out of 0 means the default of 5000, not an immediate expiry.
  return ms == 0 ? 5000 : ms;
}

// Stops the previous request first, so at most one is outstanding. It does not touch the timer;
// each caller must set that itself after a successful send.
bool FetchDictionary::Resend() {
  if (handle == nullptr || handle->transport == nullptr) return false;
  MoxTransport* transport = handle->transport;
  if (request) transport->StopListenSubject(request);
  request = nullptr;
  if (_MoxServiceTable::_moxTrace)
    _MoxServiceTable::_moxTrace->Trace("DATADICT", "Send data dict request\nSubject: %s\n", subject);
  return transport->SendRequest(&request, subject, nullptr, FetchCBHandler, this,
                                QUOR3_REQUEST_DICTIONARY) == 0;
}

// The timer is armed only once the request is out. Without a table there is no timer, and so no
// time-out.
MoxQuor3_error FetchDictionary::SendRequest() {
  if (!Resend()) return MoxQuor3_error(moxquor3::kTransport);
  if (table == nullptr) return MoxQuor3_error(0);
  if (retryTimer) {
    if (MoxSession* s = table->Session()) s->ResetTimer(retryTimer, Timeout());
  } else {
    table->AddTimer(&retryTimer, Timeout(), TimerCB, this);
  }
  return MoxQuor3_error(0);
}

void FetchDictionary::FetchCBHandler(char*, void* data, unsigned long size, void* closure) {
  FetchDictionary* fd = static_cast<FetchDictionary*>(closure);
  if (fd == nullptr) {
    MoxOutput.Err("QUOR3/DICTCB: Callback with empty closure");
    return;
  }
  // One reply ends the listening, and the cleared pointer tells TimerCB that nothing is
  // outstanding.
  if (fd->handle && fd->handle->transport && fd->request) {
    fd->handle->transport->StopListenSubject(fd->request);
    fd->request = nullptr;
  }
  if (fd->table == nullptr || fd->table->owner == nullptr) return;
  MoxQuor3Alive alive = fd->table->alive;
  // A reply longer than a dictionary can be is cut at the 32-bit length.
  const uint32_t length = size > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  const int again = fd->table->owner->Quor3_DictionarySink(STATUS_OK, fd->type, data, length, fd);
  if (!*alive) return;  // the callback destroyed the table, and this request with it
  // A non-zero answer asks for the dictionary again. If the resend fails, control falls through to
  // Finished, as it does when no retry is wanted.
  if (again && fd->Resend()) {
    if (fd->retryTimer) {
      if (MoxSession* s = fd->table->Session()) s->ResetTimer(fd->retryTimer, fd->Timeout());
    } else {
      fd->table->AddTimer(&fd->retryTimer, fd->Timeout(), TimerCB, fd);
    }
    return;
  }
  // This deletes fd, so it has to be the last use of it.
  if (fd->handle) fd->handle->Finished(fd);
}

void FetchDictionary::TimerCB(void* closure, _MoxEventId* id) {
  FetchDictionary* fd = static_cast<FetchDictionary*>(closure);
  if (fd == nullptr) {
    MoxOutput.Err("QUOR3: dictionary TimerCB() was called without closure.\n");
    return;
  }
  // An event other than the one on record does not belong to the current wait and must not end it.
  if (id != fd->retryTimer) {
    MoxOutput.Err("QUOR3: Wrong dictionary TimerCB() got called\n");
    return;
  }
  // The fired timer is forgotten before anything else, so the destructor will not try to remove it
  // and a retry can store a new one.
  fd->retryTimer = nullptr;
  // The reply has already been taken, so there is no time-out to report.
  if (fd->request == nullptr) return;
  if (fd->table == nullptr || fd->table->owner == nullptr) return;
  MoxQuor3Alive alive = fd->table->alive;
  const int again =
      fd->table->owner->Quor3_DictionarySink(STATUS_NO_REPLY, fd->type, nullptr, 0, fd);
  if (!*alive) return;
  if (again && fd->Resend()) {
    fd->table->AddTimer(&fd->retryTimer, fd->Timeout(), TimerCB, fd);
    return;
  }
  if (fd->handle) fd->handle->Finished(fd);
}

// --- the outcome of one reply or time-out

int MoxServiceTable::Quor3_DictionarySink(_status_code, uint32_t type, void* data, uint32_t size,
                                          void* closure) {
  FetchDictionary* fd = static_cast<FetchDictionary*>(closure);
  if (fd == nullptr) {
    MoxOutput.Err("QUOR3: Callback with empty closure");
    return 0;
  }
  DictUpdate update;
  update.data = data;
  update.dataSize = size;
  char text[1024] = "";
  const DictType* info = TypeOf(type);
  const char* name = info ? info->resultName : "UNDEFINED";
  const bool compressed = type == 8 || type == 16 || type == 32;

  // Each format passed in must take two strings, the dictionary name first and the reason second.
  auto fail = [&](_status_code status, const char* format, const char* why) {
    update.msgType = MOX_MSG_TRANSIENT;
    update.status = status;
    std::snprintf(text, sizeof text, format, name, why);
  };

  // Declared out here because packed points into it until the message has been unpacked.
  std::vector<unsigned char> inflated;
  MoxMsg msg;
  if (data == nullptr || size == 0) {
    update.msgType = MOX_MSG_TRANSIENT;
    update.status = STATUS_NO_REPLY;
    std::snprintf(text, sizeof text, "QUOR3: request for %s data dictionary timed out\n", name);
  } else if (!Present(type)) {
    unsigned char* packed = static_cast<unsigned char*>(data);
    uint32_t packedSize = size;
    bool ok = true;
    if (compressed) {
      // The uncompressed size is the sender's claim: it is capped, and the
      // output must match it exactly.
      const char* why = MoxErr(MOXERR_FAMILY_MSG, 1).Print(nullptr, 0);
      uint32_t claim = 0;
      const unsigned char* block = static_cast<const unsigned char*>(data);
      // A claim of zero, or one above 64 MiB (67,108,864 bytes), is refused before any memory is
      // allocated for it.
      if (Mox_UnCompressSize(block, size, &claim) != 0 || claim == 0 || claim > kMaxUncompressed) {
        ok = false;
      } else {
        // A claim of 1,000 still gets 250,000 bytes, and one of 300,000 gets 300,000. The limit
        // given to the decompressor is the claim, not the buffer size.
        inflated.resize(claim > kWorkBuffer ? claim : kWorkBuffer);
        uint32_t written = claim;
        ok = Mox_UnCompress(inflated.data(), &written, block, size) == 0 && written == claim;
        packed = inflated.data();
        packedSize = claim;
      }
      if (!ok) fail(STATUS_DATA_SUSPECT, "QUOR3: Failed to uncompress %s data dictionary: %s\n", why);
    }
    if (ok) {
      const MoxErr unpacked = msg.UnPack(packed, packedSize);
      if (unpacked.code != 0) {
        fail(STATUS_NO_CACHED_DATA, "QUOR3: error unpacking %s data dictionary: %s\n",
             unpacked.Print(nullptr, 0));
      } else if (Load(type, &msg) != 0) {
        update.msgType = MOX_MSG_TRANSIENT;
        update.status = STATUS_NO_CACHED_DATA;
      } else {
        std::snprintf(text, sizeof text,
                      "QUOR3: successfully unpacked %s data dictionary (%u bytes)\n", name, size);
      }
    }
  }
  // The text is in a local buffer, so the callback may read dataStatus only while it runs.
  update.dataStatus = text;

  if (MoxLog* trace = _MoxServiceTable::_moxTrace)
    trace->Trace("DATADICT",
                  "Data dictionary message received\nDict Type: %s\nMsg Status: %s\nMsg Type: "
                  "%s\nErr Text: %s\n",
                  name, Mox_RecStatusString(update.status), Mox_MsgTypeString(update.msgType),
                  text);
  update.dictChannel = fd->handle ? fd->handle->kind : 0;
  // Without a callback nobody can ask for a retry, so the text is printed, for a success as well,
  // and the request ends.
  if (fd->callback == nullptr) {
    MoxOutput.Err("%s", text);
    return 0;
  }
  // The callback may destroy the table and this request, so only locals are read after it. Its
  // answer counts only on failure; a loaded dictionary is not requested again.
  const int r = fd->callback(&update, type, fd->closure);
  return update.status == STATUS_OK ? 0 : r;
}
