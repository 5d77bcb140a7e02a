// Services: the request template and the ten batches of a service, and the
// flushing of batches as request messages on "_QUOR.<service>.SUB".
#include <sys/time.h>

#include <cstdlib>
#include <cstring>

#include "mox/MoxLog.h"
#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/transport/MoxTransport.h"

using namespace moxquor3;

namespace {

// Kind sent in "T", pending flag and trace text of each batch.
struct BatchRow {
  uint16_t sentAs;
  uint16_t flag;
  const char* trace;
};
// A row's position is its batch index: AddTo and FlushBatch use one index for both this table and
// batches, so moving a row would send a batch under another kind. Kind 6 is subscribe (2) and
// query (4) together.
const BatchRow kBatches[kBatchCount] = {
    {1, kPendSnapshot, "Mox Quor3 subject snapshot only"},
    {2, kPendSubscribe, "Mox Quor3 subject subscribe only"},
    {4, kPendQuery, "Mox Quor3 subject query only"},
    {6, kPendSubQuery, "Mox Quor3 subject subscribe and query"},
    {8, kPendResyncCancel, "Mox Quor3 resync subject canceled"},
    {10, kPendEntitleCancel, "Mox Quor3 subject entitlement canceled"},
    {12, kPendContentCancel, "Mox Quor3 content entitlement canceled"},
    {16, kPendResync, "Mox Quor3 subject resync"},
    {32, kPendRefresh, "Mox Quor3 subject refresh"},
    {0x84, kPendResubscribe, "Mox Quor3 subject resubscribe"}};

MoxMsg* NewBatch() {
  MoxMsg* m = new MoxMsg(nullptr, 0, MOXMSG_GROWABLE);
  m->SetInstanceNameSeparator(0);
  return m;
}

// Whether the batch holds an entry of the subject that no cancel has marked
// (its hint's bit 0 clear, or no hint).
bool HasOpenEntry(MoxMsg* batch, const char* subject) {
  MoxField f;
  for (MoxErr e = f.First(batch); e.code == 0; e = f.Next()) {
    if (f.Name() == nullptr || std::strcmp(f.Name(), subject) != 0) continue;
    unsigned char hint = 0;
    // An entry without a hint counts as open, one with hint 1 does not, and neither does one whose
    // hint cannot be converted.
    if (f.HintType() == MOXMSG_NODATA || (f.HintConvert(hint).code == 0 && !(hint & 1)))
      return true;
  }
  return false;
}

}  // namespace

// Copies length bytes of text and adds the terminator itself, so text need not end in a zero. The
// identity starts out as the table's.
MoxService::MoxService(_MoxServiceTable* t, const char* text, size_t length)
    : name(static_cast<char*>(std::malloc(length + 1))),
      table(t),
      newestNode(nullptr),
      serviceNode(nullptr),
      resyncTimer(nullptr),
      pending(0),
      request(nullptr),
      idUser(t->userName),
      idHost(t->hostName),
      idApp(t->appName),
      idPid(t->pid) {
  std::memcpy(name, text, length);
  name[length] = 0;
  for (MoxMsg*& b : batches) b = NewBatch();
  request = new MoxMsg(requestBuffer, sizeof requestBuffer, MOXMSG_GROWABLE);
  // The fields are laid down once with starting values. WriteIdentity fills "A", and FlushOne sets
  // "T" and "S" anew for each request.
  request->Append("M", static_cast<unsigned short>(kSubMagic));
  request->Append("T", static_cast<unsigned short>(6));
  MoxMsg empty;
  request->Append("A", &empty);
  request->Append("S", &empty);
  WriteIdentity();
  // Created last, so that the node is given a service whose batches and request already exist.
  serviceNode = new MoxSubjectNode(this, 1);
  if (std::strcmp(name, "_QUOR") != 0) serviceNode->GroupSubscribe(name);
}

MoxService::~MoxService() {
  delete serviceNode;
  serviceNode = nullptr;
  // FlushBatch would normally just start a timer for waiting resyncs, and that timer is removed
  // below, so they are sent here directly.
  if (pending & kPendResync) {
    FlushOne(batches[kResync], 16);
    pending &= static_cast<uint16_t>(~kPendResync);
  }
  FlushBatch();
  // Each node unlinks itself from the list as it goes.
  while (newestNode) delete newestNode;
  std::free(name);
  name = nullptr;
  // The timer carries a pointer to this service, so it must be gone before the object is.
  table->RemoveTimer(resyncTimer);
  for (MoxMsg*& b : batches) {
    delete b;
    b = nullptr;
  }
  delete request;
  request = nullptr;
}

// Takes the node out of the list without deleting it. Its links are cleared, so a second call
// changes nothing.
void MoxService::RemoveSubject(MoxSubjectNode* node) {
  if (node->newer) node->newer->older = node->older;
  if (node->older) node->older->newer = node->newer;
  if (newestNode == node) newestNode = node->older;
  node->newer = node->older = nullptr;
}

void MoxService::CleanSubjList() {
  // While the walking bit is set, deleting a node could pull it from under the loop that is
  // visiting the list.
  if (pending & kWalking) return;
  MoxSubjectNode* n = newestNode;
  while (n) {
    // Read before the delete, after which n can no longer be followed.
    MoxSubjectNode* older = n->older;
    if (n->subscribers == nullptr) delete n;
    n = older;
  }
}

void MoxService::WriteIdentity() {
  MoxMsg identity;
  identity.Append("U", idUser.c_str());
  identity.Append("H", idHost.c_str());
  identity.Append("A", idApp.c_str());
  identity.Append("P", idPid);
  request->Update("A", &identity);
}

// Puts another user or host into the request and tells whether anything changed; a null argument
// leaves that part alone. The waiting batches are flushed first, because they were collected under
// the identity still in force.
bool MoxService::SwapIdentity(const char* user, const char* host) {
  const bool userDiffers = user && idUser != user;
  const bool hostDiffers = host && idHost != host;
  if (!userDiffers && !hostDiffers) return false;
  FlushBatch();
  if (userDiffers) idUser = user;
  if (hostDiffers) idHost = host;
  WriteIdentity();
  return true;
}

void MoxService::AddTo(int batch, uint16_t flag, uint16_t sentAs, const char* subject,
                       unsigned char wild, bool sendNow) {
  MoxMsg* b = batches[batch];
  if (_MoxServiceTable::Tracing("MESSAGE_SENT"))
    _MoxServiceTable::_moxTrace->Trace("MESSAGE_SENT", "%s\nSubject: %s\n", kBatches[batch].trace,
                                       subject);
  b->Append(subject, MOXMSG_BOOLEAN, wild);
  pending |= flag;
  // The size is tested after the append, so the entry that takes the batch past maxBatchSize goes
  // out with it.
  if (sendNow || b->PackSize() > table->maxBatchSize) {
    FlushOne(b, sentAs);
    pending &= static_cast<uint16_t>(~flag);
  }
}

// Sorts a request into batches by the bits of kind. A node supplies its own subject and wildcard
// mark; without one the subject passed in is used, and the two entitlement cancels may then name
// another user or host.
void MoxService::BatchSend(uint16_t kind, MoxSubjectNode* node, const char* subject,
                           const char* user, const char* host) {
  bool swapped = false;
  if (node == nullptr && ((kind & 0xC) == 0xC || (kind & 0xA) == 0xA))
    swapped = SwapIdentity(user, host);
  unsigned char wild = 0;
  if (node) {
    subject = node->subject.c_str();
    wild = node->Has(MoxSubjectNode::kIsWildcard) ? 1 : 0;
  }
  if (subject == nullptr) return;
  auto add = [&](int batch, bool now = false) {
    AddTo(batch, kBatches[batch].flag, kBatches[batch].sentAs, subject, wild, now);
  };
  // Plain requests may fill two batches: kind 7 adds the subject to subscribe-and-query (2 and 4)
  // and to snapshot (1). The cancels 10 and 12 both contain bit 8, so they are tested before the
  // plain resync cancel.
  if (!(kind & (0x08 | 0x10 | 0x20 | 0x80))) {
    if (kind & 2)
      add(kind & 4 ? kSubQuery : kSubscribe);
    else if (kind & 4)
      add(kQuery);
    if (kind & 1) add(kSnapshot);
  } else if ((kind & 0xA) == 0xA) {
    // After a swap the entry is sent at once, since the table's own identity is put back below.
    add(kEntitleCancel, swapped);
  } else if ((kind & 0xC) == 0xC) {
    MarkResyncSubCancelled(subject);
    add(kContentCancel);
  } else if (kind & 8) {
    MarkResyncSubCancelled(subject);
    add(kResyncCancel);
  } else if (kind & 0x20) {
    add(kRefresh);
  } else if (kind & 0x10) {
    // One waiting resync per subject however many images ask for it.
    if (!HasOpenEntry(batches[kResync], subject)) add(kResync);
  } else if (kind & 0x80) {
    add(kResubscribe);
  }
  if (swapped) {
    idUser = table->userName;
    idHost = table->hostName;
    WriteIdentity();
  }
  // One timer per table gathers the requests of all its services until BatchFlush runs.
  if (table->batchFlushTimer == nullptr)
    table->AddTimer(&table->batchFlushTimer, 0, _MoxServiceTable::BatchFlush, table);
}

// Sets hint 1 on one open entry of the subject in the waiting resync batch. Marked entries that
// Find meets first are moved to the end so that the next one comes up: with a marked and an open
// entry, the first pass moves the marked one and the second marks the other.
void MoxService::MarkResyncSubCancelled(const char* subject) {
  MoxMsg* b = batches[kResync];
  // Count the entries of that name.
  int count = 0;
  {
    MoxField f;
    for (MoxErr e = f.First(b); e.code == 0; e = f.Next())
      if (f.Name() && std::strcmp(f.Name(), subject) == 0) ++count;
  }
  // The count bounds the loop; if all entries were marked, moving them round would otherwise never
  // end.
  for (int i = 0; i < count; ++i) {
    unsigned char* at = b->Find(subject);
    if (at == nullptr) return;
    MoxField f;
    if (f.UnPack(b, at).code != 0 || f.Type() == MOXMSG_NODATA) return;
    unsigned char hint = 0;
    // An entry without a hint has never been marked.
    const bool open = f.HintType() == MOXMSG_NODATA || (f.HintConvert(hint).code == 0 && !(hint & 1));
    if (open) {
      // The entry's value is read and written back, so the update changes only the hint.
      unsigned char value = 0;
      f.Convert(value);
      const unsigned char mark = 1;
      b->Update(subject, MOXMSG_BOOLEAN, 1, &value, MOXMSG_INT, 1, &mark);
      return;
    }
    b->Append(&f);
    b->Remove(b->Find(subject));
  }
}

// Completes the shared request with this kind, identity and batch, then sends it or keeps its
// packed bytes in unsent. The batch is emptied in any case; clearing the pending bit is left to
// the caller.
void MoxService::FlushOne(MoxMsg* batch, uint16_t kind) {
  request->Update("T", kind);
  if (uint8_t changed = table->identityChanged) {
    if (changed & _MoxServiceTable::kIdUser) idUser = table->userName;
    if (changed & _MoxServiceTable::kIdHost) idHost = table->hostName;
    if (changed & _MoxServiceTable::kIdApp) idApp = table->appName;
    if (changed & _MoxServiceTable::kIdPid) idPid = table->pid;
    WriteIdentity();
    table->identityChanged = 0;
  }
  request->Update("S", batch);
  if (MoxTransport* t = table->Sub1()) {
    // Requests that found the bus away go first.
    SendUnsent();
    const std::string subject = std::string("_QUOR.") + name + ".SUB";
    _MoxServiceTable::TraceSent("Send data request message", "Send", subject.c_str(),
                                request);
    // While older requests still wait, this one is not tried but queued behind them, which keeps
    // the order of sending.
    if (!unsent.empty() ||
        t->SendRequest(&table->subReplyHandle, subject.c_str(), request,
                       _MoxServiceTable::PtpPacketHandler, table, QUOR3_REQUEST_SUBSCRIPTION) != 0) {
      if (unsent.empty()) MoxOutput.Err("QUOR3: Error on Subscribe");
      // Its subjects wait for the bus to come back (SendUnsent).
      unsent.emplace_back(request->Packed(), request->PackSize());
    }
  }
  batch->ReUse();
  batch->SetInstanceNameSeparator(0);
}

void MoxService::SendUnsent() {
  MoxTransport* t = table->Sub1();
  if (t == nullptr || unsent.empty()) return;
  const std::string subject = std::string("_QUOR.") + name + ".SUB";
  std::vector<std::string> waiting;
  // The list is taken over whole, so unsent is empty during the loop and receives just what is
  // left when sending stops.
  waiting.swap(unsent);
  for (size_t i = 0; i < waiting.size(); ++i) {
    MoxMsg again;
    // A refused request is kept, an unreadable one dropped. Of three waiting, if the second is
    // refused, the second and third stay; if it cannot be unpacked, only the third does.
    const bool read = again.UnPack(&waiting[i][0], static_cast<uint32_t>(waiting[i].size())).code == 0;
    if (read) {
      _MoxServiceTable::TraceSent("Send data request message", "Send", subject.c_str(), &again);
      if (t->SendRequest(&table->subReplyHandle, subject.c_str(), &again,
                         _MoxServiceTable::PtpPacketHandler, table,
                         QUOR3_REQUEST_SUBSCRIPTION) == 0)
        continue;
      MoxOutput.Err("QUOR3: Error on Subscribe");
    }
    // Still away: this one and the rest wait, in their order.
    unsent.assign(waiting.begin() + static_cast<std::ptrdiff_t>(i) + (read ? 0 : 1), waiting.end());
    return;
  }
}

void MoxService::FlushBatch() {
  auto send = [this](int batch) {
    if (!(pending & kBatches[batch].flag)) return;
    pending &= static_cast<uint16_t>(~kBatches[batch].flag);
    FlushOne(batches[batch], kBatches[batch].sentAs);
  };
  send(kSubQuery);
  send(kQuery);
  send(kSubscribe);
  send(kRefresh);
  // Resyncs wait for a timer instead of going out with the rest, and no second timer is started
  // while one is set.
  if ((pending & kPendResync) && resyncTimer == nullptr) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The delay is one of 0, 2000, 4000, 6000 or 8000, picked by the current microseconds: 123458
    // leaves 3 and gives 6000.
    const int delay = static_cast<int>(std::labs(static_cast<long>(now.tv_usec)) % 5) * 2000;
    table->AddTimer(&resyncTimer, delay, FlushResync, this);
  }
  send(kResubscribe);
  send(kSnapshot);
  send(kEntitleCancel);
  // A cancel must not overtake the resync it refers to, so waiting resyncs are sent first, without
  // their timer. If both kinds of cancel are pending, the second resync call finds the bit clear
  // and does nothing.
  if (pending & kPendContentCancel) {
    send(kResync);
    send(kContentCancel);
  }
  if (pending & kPendResyncCancel) {
    send(kResync);
    send(kResyncCancel);
  }
  table->identityChanged = 0;
}

void MoxService::FlushResync(void* service, _MoxEventId* id) {
  MoxService* s = static_cast<MoxService*>(service);
  // The bit may be clear by now, when a cancel has already made FlushBatch send the resyncs.
  if (s->pending & kPendResync) {
    s->pending &= static_cast<uint16_t>(~kPendResync);
    s->FlushOne(s->batches[kResync], 16);
  }
  // Forgetting the timer that fired lets FlushBatch start the next one.
  if (id == s->resyncTimer) s->resyncTimer = nullptr;
}

void _MoxServiceTable::BatchFlush(void* table, _MoxEventId*) {
  _MoxServiceTable* t = static_cast<_MoxServiceTable*>(table);
  // Cleared before the flushing, so a request added during it can set a new timer.
  t->batchFlushTimer = nullptr;
  t->FlushPublish();
  t->FlushContribution();
  for (int i = 0; i < t->services.NumItems(); ++i)
    static_cast<MoxService*>(t->services.GetItem(i))->FlushBatch();
}
