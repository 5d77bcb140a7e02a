// The HTTP client library's requests for the client tunnel: one worker
// thread runs libcurl's multi interface for every tunnel of the process; the
// callers' threads only move bytes in and out of each request's buffers under
// the worker's mutex and post what the worker must do (add, resume, remove).
#include "Lanx/Impl/lanxhttpclient_int.h"

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The flag and both counts change under the worker's mutex. lanxHcDetach waits for the counts to
// reach zero before it deletes the owner, so that no running completion or unfreed request still
// points to it.
struct LanxHcOwner {
  void *context;
  LanxHcCompletion completion;
  bool detached = false;
  int running = 0;   // completions of this owner being delivered now
  int requests = 0;  // requests not yet freed by the worker
};

// A stream request posts a short fixed body and reads its answer through recv; a control request
// sends a declared body out of sendq and its answer is dropped. The caller's thread sets up the
// easy handle until wantAdd is posted; after that the worker thread alone uses it, because a
// libcurl handle must not be used by two threads at once.
struct LanxHcRequest {
  LanxHcOwner *owner = nullptr;
  CURL *easy = nullptr;
  CURLU *url = nullptr;
  curl_slist *headers = nullptr;
  bool control = false;
  bool acceptTypes = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // libcurl does not copy a body given with CURLOPT_POSTFIELDS, so the bytes stay here for as long
  // as the request lives.
  char body[16] = {0};
  uint32_t bodyLength = 0;
  // Everything below is guarded by the worker's mutex.
  bool wantAdd = false;
  bool inMulti = false;
  bool closed = false;   // the caller closed it; the worker frees it
  bool force = false;    // end at once, whatever is queued
  bool sendPending = false;
  bool queryPending = false;
  long status = 0;
  bool headersDone = false;
  bool httpFailed = false;
  bool done = false;  // the transfer has ended (doneError tells how)
  LanxHcError doneError = {0, 0, {0}};
  std::string recv;  // stream: received bytes from recvPos on
  size_t recvPos = 0;
  bool recvPaused = false;
  std::string sendq;  // control: queued body bytes from sendPos on
  size_t sendPos = 0;
  bool sendPaused = false;
  bool bodyAsked = false;
  uint64_t declared = 0;  // control: the declared body
  uint64_t handed = 0;    // control: body bytes handed to the library
  // Set by a caller's thread that wants a paused transfer to go on; the worker makes the
  // curl_easy_pause call for it.
  bool wantResume = false;
  bool ending = false;
  int64_t endAt = 0;  // when an ended, drained control transfer may close
};

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// A completion waiting to be delivered. The error is a copy, so a later change to the request does
// not alter what is reported.
struct Event {
  LanxHcOwner *owner;
  LanxHcRequest *request;
  int32_t success;
  LanxHcError error;
  uint32_t available;
};

// Where both mutexes are needed, life is taken before mu. The worker thread takes only mu, which
// lets lanxHcDetach hold life while it joins the thread.
struct Worker {
  std::mutex life;  // start and stop of the thread
  std::mutex mu;    // everything else
  std::condition_variable cv;
  CURLM *multi = nullptr;
  std::thread thread;
  bool running = false;
  bool stop = false;
  int owners = 0;
  std::vector<LanxHcRequest *> requests;
  std::vector<Event> events;
};

// Never deleted, because destroying a std::thread that is still joinable would terminate the
// process at exit.
Worker &worker() {
  static Worker *w = new Worker;  // lives as long as the process
  return *w;
}

// Applies to each request's receive and send queue separately, and is read afresh at each use, so
// a change also reaches open requests.
std::atomic<uint32_t> g_queueLimit{256 * 1024};
std::atomic<int32_t> g_endDelayMs{200};
constexpr int kDetachLimitMs = 10000;

void setError(LanxHcError *error, int32_t kind, int32_t code, const char *text) {
  if (!error) return;
  error->kind = kind;
  error->code = code;
  snprintf(error->text, sizeof(error->text), "%s", text ? text : "");
}

int32_t kindOf(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return LANX_HC_ERR_INVALID_CA;
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CLIENTCERT:
      return LANX_HC_ERR_CLIENT_CERT;
    case CURLE_ABORTED_BY_CALLBACK:
      return LANX_HC_ERR_CANCELLED;
    default:
      return LANX_HC_ERR_OTHER;
  }
}

// Byte queues are a string read from a position: taking moves the position
// (the string empties when all is taken), appending first drops what was
// taken once that is half of it.
void take(std::string *q, size_t *pos, void *into, size_t n) {
  memcpy(into, q->data() + *pos, n);
  *pos += n;
  if (*pos == q->size()) {
    q->clear();
    *pos = 0;
  }
}

// Waiting until half is taken keeps the copying in proportion to the bytes consumed: with 100
// bytes and position 60, 40 bytes move and 60 are dropped, while at position 10 nothing moves.
void compact(std::string *q, size_t *pos) {
  if (*pos > 0 && *pos >= q->size() / 2) {
    q->erase(0, *pos);
    *pos = 0;
  }
}

size_t queued(const LanxHcRequest *r) { return r->sendq.size() - r->sendPos; }

// A control request has handed everything it was given to the library: it
// asks for more (and was paused), or its whole declared body is out.
bool drained(const LanxHcRequest *r) {
  // The second case is needed because libcurl stops calling onRead once it has the whole declared
  // body, so sendPaused would not be set again.
  return queued(r) == 0 && (r->sendPaused || (r->declared > 0 && r->handed >= r->declared));
}

// An ended control request closes a short while after it has drained.
void armEnd(LanxHcRequest *r) {
  // An endAt of 0 means not armed, and it is set just once. The request may be ended before or
  // after its queue empties, so both onRead and lanxHcEndRequest call this. Drained at 5000 ms
  // with the default delay of 200, it may close at 5200.
  if (r->ending && r->endAt == 0 && drained(r)) r->endAt = nowMs() + g_endDelayMs.load();
}
size_t buffered(const LanxHcRequest *r) { return r->recv.size() - r->recvPos; }

// Needs the worker's mutex. The event is only queued here; the completion runs later in deliver,
// outside both the mutex and libcurl's callbacks.
void pushEvent(Worker &w, LanxHcRequest *r, int32_t success, const LanxHcError *error, uint32_t available) {
  Event e{r->owner, r, success, {0, 0, {0}}, available};
  if (error) e.error = *error;
  w.events.push_back(e);
}

// Library callbacks (worker thread, inside the multi's perform).

size_t onHeader(char *data, size_t size, size_t count, void *user) {
  auto *r = static_cast<LanxHcRequest *>(user);
  Worker &w = worker();
  size_t n = size * count;
  std::lock_guard<std::mutex> g(w.mu);
  // libcurl passes one header line per call. A new status line replaces the previous status, so
  // after an interim 1xx answer the final one counts.
  int32_t status = lanxHcStatusCode(data, n);
  if (status >= 0) {
    r->status = status;
    return n;
  }
  bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  // Acts only on the empty line that ends a final answer, and only once.
  if (!blank || r->status < 200 || r->headersDone) return n;
  r->headersDone = true;
  if (r->status >= 300) {
    // A relaying server's own answer (bad gateway and the like): the body is
    // not the tunnel's, so the request fails.
    char text[80];
    snprintf(text, sizeof(text), "The requested URL returned error: %ld", r->status);
    r->httpFailed = true;
    setError(&r->doneError, LANX_HC_ERR_OTHER, CURLE_HTTP_RETURNED_ERROR, text);
    // Returning less than n makes libcurl abort the transfer with a write error of its own;
    // httpFailed keeps finish from putting that over the HTTP error stored here.
    return 0;
  }
  // A stream request's send completes when a good answer header is in; a control request's send
  // completes earlier, in onRead, without waiting for an answer.
  if (!r->control && r->sendPending) {
    r->sendPending = false;
    pushEvent(w, r, 1, nullptr, 0);
  }
  return n;
}

size_t onData(char *data, size_t size, size_t count, void *user) {
  auto *r = static_cast<LanxHcRequest *>(user);
  Worker &w = worker();
  size_t n = size * count;
  std::lock_guard<std::mutex> g(w.mu);
  if (r->control || r->closed) return n;  // nothing reads a control request's answer
  // An empty queue takes any block, even one above the limit, so a small limit cannot stall the
  // stream. With 260000 bytes buffered, a block of 16384 would exceed 262144 and is refused;
  // libcurl keeps it and hands it over again after the transfer is resumed.
  if (buffered(r) > 0 && buffered(r) + n > g_queueLimit.load()) {
    r->recvPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  compact(&r->recv, &r->recvPos);
  r->recv.append(data, n);
  if (r->queryPending && n > 0) {
    r->queryPending = false;
    pushEvent(w, r, 1, nullptr, static_cast<uint32_t>(buffered(r)));
  }
  return n;
}

size_t onRead(char *into, size_t size, size_t count, void *user) {
  auto *r = static_cast<LanxHcRequest *>(user);
  Worker &w = worker();
  size_t room = size * count;
  std::lock_guard<std::mutex> g(w.mu);
  // The first request for body bytes shows that the connection stands and the body may flow, which
  // is what completes the send of a control request.
  if (!r->bodyAsked) {
    r->bodyAsked = true;
    if (r->sendPending) {
      r->sendPending = false;
      pushEvent(w, r, 1, nullptr, 0);
    }
  }
  size_t n = std::min(room, queued(r));
  // Returning 0 here would tell libcurl that the body has ended, so an empty queue pauses the
  // transfer instead until lanxHcWriteFile adds bytes.
  if (n == 0) {
    // Everything handed over so far has gone to the socket.
    r->sendPaused = true;
    armEnd(r);
    return CURL_READFUNC_PAUSE;
  }
  take(&r->sendq, &r->sendPos, into, n);
  r->handed += n;
  armEnd(r);
  return n;
}

// The transfer ended (worker, under the mutex).
void finish(Worker &w, LanxHcRequest *r, CURLcode code) {
  r->done = true;
  r->inMulti = false;
  // With httpFailed set, doneError already holds the server's status and code is merely the result
  // of the abort in onHeader.
  if (!r->httpFailed && code != CURLE_OK) {
    const char *text = r->errbuf[0] ? r->errbuf : curl_easy_strerror(code);
    setError(&r->doneError, kindOf(code), code, text);
  }
  bool failed = r->httpFailed || code != CURLE_OK;
  if (r->sendPending) {
    r->sendPending = false;
    pushEvent(w, r, failed ? 0 : 1, failed ? &r->doneError : nullptr, 0);
  }
  // A query still waiting on success is answered with the buffered count, which is 0 at the end of
  // the stream.
  if (r->queryPending) {
    r->queryPending = false;
    pushEvent(w, r, failed ? 0 : 1, failed ? &r->doneError : nullptr,
              static_cast<uint32_t>(buffered(r)));
  }
}

// Called and left with the mutex held, but released around each completion so that the completion
// can call back into this interface. The closed and detached tests are repeated per event, since
// an earlier completion may have closed a later event's request. The requests stay allocated
// meanwhile because this same thread frees them.
void deliver(Worker &w, std::unique_lock<std::mutex> &lock) {
  std::vector<Event> events;
  events.swap(w.events);
  for (Event &e : events) {
    if (e.owner->detached || e.request->closed) continue;
    ++e.owner->running;
    lock.unlock();
    e.owner->completion(e.owner->context, e.request, e.success, e.success ? nullptr : &e.error, e.available);
    lock.lock();
    --e.owner->running;
    w.cv.notify_all();
  }
}

// Each pass sorts the requests under the mutex, calls libcurl without it, then collects finished
// transfers, delivers events and sleeps in poll. The mutex must be free during perform and
// unpausing, as both can run the callbacks above, which lock it themselves.
void run() {
  Worker &w = worker();
  std::unique_lock<std::mutex> lock(w.mu);
  while (!w.stop) {
    // What the callers asked for.
    std::vector<LanxHcRequest *> add, resume, remove, freeing;
    int64_t now = nowMs();
    int64_t nextEnd = 0;
    for (LanxHcRequest *r : w.requests) {
      bool ready = r->ending && r->endAt != 0 && drained(r);
      if (r->inMulti && !r->force && ready && r->endAt > now)
        nextEnd = nextEnd == 0 ? r->endAt : std::min(nextEnd, r->endAt);
      bool endNow = r->inMulti && (r->force || (ready && r->endAt <= now));
      // A closed request is freed at once if it is not in the multi or was not ended. One that was
      // ended first stays until its queue has drained and the delay has passed, so its last bytes
      // still go out; force, set by a detach, cuts that short.
      if (r->closed && (!r->inMulti || !r->ending || endNow)) {
        freeing.push_back(r);
        continue;
      }
      // Ended but not yet closed by the caller: the transfer is taken out of the multi, while the
      // request stays so that later calls can still report the stored error.
      if (r->ending && endNow) {
        remove.push_back(r);
        r->inMulti = false;
        r->done = true;
        setError(&r->doneError, LANX_HC_ERR_CANCELLED, CURLE_OK, "control request ended");
        continue;
      }
      if (r->wantAdd) {
        r->wantAdd = false;
        r->inMulti = true;
        add.push_back(r);
      }
      if (r->wantResume && r->inMulti) resume.push_back(r);
      r->wantResume = false;
    }
    // Taken off the list while the mutex is held, so no other thread can find these requests once
    // their handles are being released.
    for (LanxHcRequest *r : freeing)
      w.requests.erase(std::find(w.requests.begin(), w.requests.end(), r));
    lock.unlock();
    for (LanxHcRequest *r : remove) curl_multi_remove_handle(w.multi, r->easy);
    for (LanxHcRequest *r : freeing) {
      curl_multi_remove_handle(w.multi, r->easy);
      // The easy handle goes first, because it still refers to the URL and the header list.
      curl_easy_cleanup(r->easy);
      curl_url_cleanup(r->url);
      curl_slist_free_all(r->headers);
    }
    for (LanxHcRequest *r : add) curl_multi_add_handle(w.multi, r->easy);
    for (LanxHcRequest *r : resume) curl_easy_pause(r->easy, CURLPAUSE_CONT);
    int active = 0;
    curl_multi_perform(w.multi, &active);
    lock.lock();
    // The count drops only after the handles are gone, and the notification lets a waiting
    // lanxHcDetach check it again.
    for (LanxHcRequest *r : freeing) {
      --r->owner->requests;
      delete r;
    }
    if (!freeing.empty()) w.cv.notify_all();
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(w.multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      LanxHcRequest *r = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&r));
      // The result is read before the handle is removed, because the message does not outlive that
      // call.
      if (r) finish(w, r, m->data.result);
      lock.unlock();
      curl_multi_remove_handle(w.multi, m->easy_handle);
      lock.lock();
    }
    deliver(w, lock);
    bool work = false;
    // Callers may have posted work while the mutex was free, in which case the next pass starts
    // without sleeping.
    for (LanxHcRequest *r : w.requests)
      if (r->wantAdd || r->wantResume || (r->closed && !r->ending) || r->force) work = true;
    if (work || w.stop) continue;
    long timeout = 1000;
    curl_multi_timeout(w.multi, &timeout);
    if (timeout < 0 || timeout > 1000) timeout = 1000;
    // Sleeps no longer than the nearest closing time found in this pass, libcurl's own timer or
    // one second.
    if (nextEnd != 0) timeout = std::min<long>(timeout, static_cast<long>(std::max<int64_t>(nextEnd - nowMs(), 0)));
    lock.unlock();
    curl_multi_poll(w.multi, nullptr, 0, static_cast<int>(timeout), nullptr);
    lock.lock();
  }
}

// Needs the worker's mutex, under which multi is set and cleared. curl_multi_wakeup may be called
// from any thread, and a wakeup sent before the poll starts makes that poll return at once.
void wake(Worker &w) {
  if (w.multi) curl_multi_wakeup(w.multi);
}

}  // namespace

// Returns -1 when the line is no status line and 0 when it has no code: "HTTP/1.1 200 OK" gives
// 200. The bound of 1000 stops after at most four digits or so many leading zeros as are there, so
// the number cannot overflow.
int32_t lanxHcStatusCode(const char *line, size_t length) {
  if (length < 5 || memcmp(line, "HTTP/", 5) != 0) return -1;
  const char *sp = static_cast<const char *>(memchr(line, ' ', length));
  if (!sp) return 0;
  int32_t code = 0;
  for (const char *p = sp + 1; p < line + length && *p >= '0' && *p <= '9' && code < 1000; ++p)
    code = code * 10 + (*p - '0');
  return code;
}

// The result of the library's global set-up is kept, so after a failure later calls return null
// too. Holding life throughout keeps two callers from starting two threads, and makes an attach
// wait while the last detach is stopping the old one.
LanxHcOwner *lanxHcAttach(void *context, LanxHcCompletion completion) {
  static std::once_flag once;
  static bool libraryReady = false;
  std::call_once(once, [] { libraryReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!libraryReady) return nullptr;
  Worker &w = worker();
  std::lock_guard<std::mutex> life(w.life);
  if (!w.running) {
    CURLM *multi = curl_multi_init();
    if (!multi) return nullptr;
    std::lock_guard<std::mutex> g(w.mu);
    w.multi = multi;
    w.stop = false;
    w.running = true;
    w.thread = std::thread(run);
  }
  auto *o = new LanxHcOwner{context, completion};
  std::lock_guard<std::mutex> g(w.mu);
  ++w.owners;
  return o;
}

// Closes the owner's requests by force and waits up to 10 seconds for the worker to let go of
// them. It must not be called from a completion of the same owner, whose own running count would
// keep the wait from succeeding. Returns 0 when the wait ran out.
int32_t lanxHcDetach(LanxHcOwner *owner) {
  if (!owner) return 1;
  Worker &w = worker();
  bool last;
  bool clean;
  {
    std::unique_lock<std::mutex> lock(w.mu);
    owner->detached = true;
    for (LanxHcRequest *r : w.requests)
      if (r->owner == owner) {
        r->closed = true;
        r->force = true;
      }
    wake(w);
    clean = w.cv.wait_for(lock, std::chrono::milliseconds(kDetachLimitMs),
                               [owner] { return owner->running == 0 && owner->requests == 0; });
    // An owner whose completion never came back is left allocated rather
    // than freed under it.
    if (clean) delete owner;
    last = --w.owners == 0;
  }
  if (!last) return clean ? 1 : 0;
  std::lock_guard<std::mutex> life(w.life);
  std::thread stopped;
  CURLM *multi = nullptr;
  {
    std::lock_guard<std::mutex> g(w.mu);
    // mu was released before life was taken, so another owner may have attached or another detach
    // may have stopped the worker in between; either way there is nothing to stop here.
    if (w.owners != 0 || !w.running) return clean ? 1 : 0;
    w.stop = true;
    wake(w);
    stopped.swap(w.thread);
  }
  // Joined without mu, because the worker needs that mutex to finish its last pass.
  stopped.join();
  {
    std::lock_guard<std::mutex> g(w.mu);
    multi = w.multi;
    w.multi = nullptr;
    w.running = false;
    // Requests never added, closed after the worker's last pass.
    for (LanxHcRequest *r : w.requests) {
      curl_easy_cleanup(r->easy);
      curl_url_cleanup(r->url);
      curl_slist_free_all(r->headers);
      delete r;
    }
    w.requests.clear();
  }
  curl_multi_cleanup(multi);
  return clean ? 1 : 0;
}

// Only prepares the request; nothing is sent before one of the send calls. On failure error is
// filled in, everything made so far is released and null is returned.
LanxHcRequest *lanxHcOpenRequest(LanxHcOwner *owner, const char *scheme, const char *host, int32_t port,
                                 const char *path, int32_t acceptTypes, LanxHcError *error) {
  auto *r = new LanxHcRequest;
  r->owner = owner;
  r->acceptTypes = acceptTypes != 0;
  r->url = curl_url();
  char portText[16];
  snprintf(portText, sizeof(portText), "%d", port);
  std::string fullPath = path && *path ? path : "/";
  if (fullPath[0] != '/') fullPath.insert(0, "/");
  // Starts as out of memory so that a failed curl_url, which skips all the set calls, is reported
  // as such.
  CURLUcode uc = CURLUE_OUT_OF_MEMORY;
  if (r->url && (uc = curl_url_set(r->url, CURLUPART_SCHEME, scheme, 0)) == CURLUE_OK &&
      (uc = curl_url_set(r->url, CURLUPART_HOST, host && *host ? host : "localhost", 0)) == CURLUE_OK &&
      (uc = curl_url_set(r->url, CURLUPART_PORT, portText, 0)) == CURLUE_OK)
    uc = curl_url_set(r->url, CURLUPART_PATH, fullPath.c_str(), CURLU_URLENCODE);
  r->easy = uc == CURLUE_OK ? curl_easy_init() : nullptr;
  if (!r->easy) {
    setError(error, LANX_HC_ERR_OTHER, static_cast<int32_t>(uc),
             uc == CURLUE_OK ? "out of memory" : curl_url_strerror(uc));
    curl_url_cleanup(r->url);
    delete r;
    return nullptr;
  }
  CURL *e = r->easy;
  curl_easy_setopt(e, CURLOPT_CURLU, r->url);
  // Lets the worker get from a finished easy handle back to its request.
  curl_easy_setopt(e, CURLOPT_PRIVATE, r);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->errbuf);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "ULV");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  const char *caFile = getenv("SSL_CERT_FILE");
  if (caFile && *caFile) {
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, caFile);
  }
  // Keeps a proxy's answer to CONNECT away from onHeader, which would otherwise take its status
  // for the tunnel server's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  // One connection per request, closed with it: a tunnel server retires the
  // sockets of replaced channels.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  Worker &w = worker();
  std::lock_guard<std::mutex> g(w.mu);
  ++owner->requests;
  w.requests.push_back(r);
  return r;
}

namespace {

// Request header lines: the server sends no interim answer, so no Expect;
// no form content type.
void setHeaders(LanxHcRequest *r, bool acceptTypes) {
  // A name with nothing after the colon tells libcurl to leave out the header it would add by
  // itself.
  r->headers = curl_slist_append(r->headers, "Expect:");
  r->headers = curl_slist_append(r->headers, "Content-Type:");
  r->headers = curl_slist_append(r->headers, acceptTypes ? "Accept: application/octet-stream" : "Accept:");
  r->headers = curl_slist_append(r->headers, "Pragma: no-cache");
  curl_easy_setopt(r->easy, CURLOPT_HTTPHEADER, r->headers);
}

// The worker may deliver the completion before the caller has seen LANX_HC_PENDING, so whatever
// the completion uses must be ready before the send call.
int32_t post(LanxHcRequest *r) {
  Worker &w = worker();
  std::lock_guard<std::mutex> g(w.mu);
  r->sendPending = true;
  r->wantAdd = true;
  wake(w);
  return LANX_HC_PENDING;
}

}  // namespace

int32_t lanxHcSendRequest(LanxHcRequest *r, const void *body, uint32_t length, LanxHcError *error) {
  if (!r || length > sizeof(r->body)) {
    setError(error, LANX_HC_ERR_OTHER, CURLE_BAD_FUNCTION_ARGUMENT, "bad request");
    return LANX_HC_FAILED;
  }
  memcpy(r->body, body, length);
  r->bodyLength = length;
  setHeaders(r, r->acceptTypes);
  curl_easy_setopt(r->easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
  curl_easy_setopt(r->easy, CURLOPT_POSTFIELDS, r->body);
  return post(r);
}

// No body is given to libcurl, so it fetches the bytes through onRead as lanxHcWriteFile queues
// them, up to the declared length.
int32_t lanxHcSendRequestEx(LanxHcRequest *r, uint32_t declared, LanxHcError *error) {
  if (!r) {
    setError(error, LANX_HC_ERR_OTHER, CURLE_BAD_FUNCTION_ARGUMENT, "bad request");
    return LANX_HC_FAILED;
  }
  r->control = true;
  r->declared = declared;
  setHeaders(r, r->acceptTypes);
  curl_easy_setopt(r->easy, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(r->easy, CURLOPT_READDATA, r);
  curl_easy_setopt(r->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(declared));
  return post(r);
}

int32_t lanxHcQueryDataAvailable(LanxHcRequest *r, uint32_t *available, LanxHcError *error) {
  Worker &w = worker();
  std::lock_guard<std::mutex> g(w.mu);
  *available = 0;
  // Buffered bytes are reported before an ended transfer's error, so data received ahead of a
  // failure can still be read. After a good end, LANX_HC_DONE with 0 available marks the end of
  // the stream.
  if (buffered(r) > 0) {
    *available = static_cast<uint32_t>(std::min<size_t>(buffered(r), 0x7FFFFFFF));
    return LANX_HC_DONE;
  }
  if (r->done) {
    if (r->httpFailed || r->doneError.kind != 0) {
      if (error) *error = r->doneError;
      return LANX_HC_FAILED;
    }
    return LANX_HC_DONE;
  }
  r->queryPending = true;
  // lanxHcReadFile resumes only below half the limit; with a limit of 1 that half is 0 and never
  // undershot, so an emptied queue is resumed here.
  if (r->recvPaused) {
    r->recvPaused = false;
    r->wantResume = true;
    wake(w);
  }
  return LANX_HC_PENDING;
}

// Never waits: with nothing buffered it returns LANX_HC_DONE and a count of 0.
int32_t lanxHcReadFile(LanxHcRequest *r, void *buffer, uint32_t size, uint32_t *got) {
  Worker &w = worker();
  std::lock_guard<std::mutex> g(w.mu);
  size_t n = std::min<size_t>(size, buffered(r));
  take(&r->recv, &r->recvPos, buffer, n);
  *got = static_cast<uint32_t>(n);
  // Waiting for half the limit keeps a nearly full queue from pausing and resuming on every small
  // read.
  if (r->recvPaused && buffered(r) < g_queueLimit.load() / 2) {
    r->recvPaused = false;
    r->wantResume = true;
    wake(w);
  }
  return LANX_HC_DONE;
}

int32_t lanxHcWriteFile(LanxHcRequest *r, const void *data, uint32_t length, uint32_t *taken,
                        LanxHcError *error) {
  Worker &w = worker();
  std::lock_guard<std::mutex> g(w.mu);
  *taken = 0;
  if (r->done || r->ending) {
    if (error) *error = r->doneError;
    if (error && error->kind == 0) setError(error, LANX_HC_ERR_OTHER, CURLE_SEND_ERROR, "control request ended");
    return LANX_HC_FAILED;
  }
  size_t limit = g_queueLimit.load();
  // May take fewer bytes than offered: with 262000 queued under the default limit, 144 of 1000 are
  // taken. A full queue gives LANX_HC_DONE with 0 taken, and no event is raised when room returns.
  size_t room = queued(r) < limit ? limit - queued(r) : 0;
  size_t n = std::min<size_t>(room, length);
  if (n == 0) return LANX_HC_DONE;
  compact(&r->sendq, &r->sendPos);
  r->sendq.append(static_cast<const char *>(data), n);
  *taken = static_cast<uint32_t>(n);
  if (r->sendPaused) {
    r->sendPaused = false;
    r->wantResume = true;
    wake(w);
  }
  return LANX_HC_DONE;
}

// Refuses further writes but lets the queued bytes go out; the worker closes the transfer after
// the delay set in armEnd.
int32_t lanxHcEndRequest(LanxHcRequest *r) {
  Worker &w = worker();
  std::lock_guard<std::mutex> g(w.mu);
  r->ending = true;
  armEnd(r);
  // A request that was never posted, or whose transfer is already over, has nothing left for the
  // worker to end.
  if (!r->inMulti && !r->wantAdd) r->done = true;
  wake(w);
  return LANX_HC_DONE;
}

// The caller must not use r afterwards, since the worker may free it at any time. A request posted
// but not yet added to the multi is dropped unsent.
void lanxHcCloseHandle(LanxHcRequest *r) {
  if (!r) return;
  Worker &w = worker();
  std::lock_guard<std::mutex> g(w.mu);
  r->closed = true;
  r->wantAdd = false;
  wake(w);
}

// Also counts requests the caller has closed, as long as the worker is still sending their last
// bytes.
int32_t lanxHcEndingCount(LanxHcOwner *owner) {
  Worker &w = worker();
  std::lock_guard<std::mutex> g(w.mu);
  int32_t n = 0;
  for (LanxHcRequest *r : w.requests)
    if (r->owner == owner && r->ending && (r->inMulti || r->wantAdd)) ++n;
  return n;
}

// A limit of 0 would leave no room for any write, so the least is one byte.
void lanxHcSetQueueLimit(uint32_t bytes) { g_queueLimit = bytes > 0 ? bytes : 1; }
void lanxHcSetEndDelayMs(int32_t ms) { g_endDelayMs = ms < 0 ? 0 : ms; }

int32_t lanxHcOwnerCount(void) {
  Worker &w = worker();
  std::lock_guard<std::mutex> g(w.mu);
  return w.owners;
}
