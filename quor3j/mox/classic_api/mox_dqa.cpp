// Data-quality heartbeats and alerts: sessions that publish heartbeats on a
// timer, watchers of heartbeats and alerts, and the classic interface's own
// use of them (alerts turned into legacy status updates, the monitor watch).
#include "mox/classic_api/mox_dqa.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/MoxSystem.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_dqa_int.h"
#include "mox/classic_api/mox_publish.h"
#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_kform_int.h"

namespace {

// The codes returned by the DQA functions are negative, so they cannot be mistaken for MOX_OK or
// the positive Mox_Errors values.
constexpr int kInvalidHandle = -6;
constexpr int kBadArgument = -2;
constexpr int kMoxFailed = -4;
constexpr int kNoMemory = -5;
constexpr int kEvmFailed = -7;
// The limits are one less than the field sizes, which leaves room for the closing NUL.
constexpr int kNameMax = DQA_NAME_FIELD - 1;          // 39 characters
constexpr int kTextMax = DQA_HB_TEXT_MAX - 1;         // 255 characters
constexpr int kAlertMax = DQA_ALERT_SUBJECT_MAX - 1;  // 63 characters
// The smallest heartbeat, with an empty text, is 87 bytes: 6 bytes of numbers, two 40-byte names
// and one NUL.
constexpr int kHbFixed = DQA_HB_HEADER + 1;           // 87: header and the text's NUL
constexpr int kAlertFixed = DQA_ALERT_HEADER + 1;     // 7
const char kInvalidHandleLine[] = "Error, an invalid DQA handle was used.";
// The first two parts must stay the same as those MakeSubject produces for DQA_SendAlert, or
// alerts would not reach their watchers.
const char kAlertSubject[] = "DQA.ALERT.";
// Heartbeats and alerts travel as point-to-point real-time items (BUFFER
// format, entitlement bypass) through the local channel server.
constexpr int kDqaDiscipline = MOX_SVC_RTI;

// Stores the low 16 bits, high byte first, whatever the machine's byte order: 300 becomes 0x01
// 0x2c, and GetU16 turns it back into 300.
void PutU16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>((v >> 8) & 0xff);
  p[1] = static_cast<unsigned char>(v & 0xff);
}
unsigned GetU16(const unsigned char* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

// Period in milliseconds of count × seconds, clamped to what a timer takes.
int PeriodMs(int64_t count, int64_t seconds) {
  // Multiplied in 64 bits so that the clamp sees the true product: 3 × 20 s gives 60000 ms, while
  // 3000000 s would be 3000000000 ms and is cut to INT_MAX.
  int64_t ms = count * seconds * static_cast<int64_t>(dqa_ms_per_second);
  if (ms < 0) ms = 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// First n characters of text, upper-cased when asked.
void CopyPart(char* out, size_t size, const char* text, size_t n, bool upper) {
  // Stops at n characters, at the end of text, or one short of size, so the NUL below fits. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  size_t i = 0;
  for (; i < n && i + 1 < size && text[i] != '\0'; ++i)
    out[i] = upper ? static_cast<char>(toupper(static_cast<unsigned char>(text[i]))) : text[i];
  out[i] = '\0';
}

// The process's host name, upper case, at most 39 characters.
void UpperHost(char* out /* DQA_NAME_FIELD */) {
  char name[256] = {0};
  mox_subject_gethostname(name, static_cast<int>(sizeof name - 1));
  // Set again by hand, so the name is terminated even if the lookup fills the whole buffer.
  name[sizeof name - 1] = '\0';
  CopyPart(out, DQA_NAME_FIELD, name, kNameMax, true);
}

// "DQA." kind application-part "." host-part.
void MakeSubject(char* out, size_t size, const char* kind, const char* application,
                 const char* host) {
  // Shortens the application to 8 characters and the host to 7: kind "HB.", "PRICESERVER" and
  // "tradehost1" give "DQA.HB.PRICESER.TRADEHO". Different long names can therefore share a
  // subject, which is why receivers compare the full names in the payload.
  char app[9];
  char hostPart[8];
  CopyPart(app, sizeof app, application, 8, false);
  CopyPart(hostPart, sizeof hostPart, host, 7, true);
  snprintf(out, size, "%s%s%s.%s", "DQA.", kind, app, hostPart);
}

// Default seams.
int DefaultPublishCreate(void** out, const char* subject) {
  Pub_mox_node* publication = nullptr;
  const Mox_Errors rc = Mox_PublishCreate(&publication, subject, MOX_DATA_FORMAT_BUFFER, nullptr,
                                          1, kDqaDiscipline, 48, 1, 0);
  *out = publication;
  return rc;
}
int DefaultPublish(void* publication, const char* subject, const void* data, int length) {
  return Mox_Publish(static_cast<Pub_mox_node*>(publication), subject, data, length, 0);
}
int DefaultPublishDestroy(void* publication) {
  return Mox_PublishDestroy(static_cast<Pub_mox_node*>(publication));
}
int DefaultSubscribe(Sub_mox_node** out, const char* subject, Mox_DataCallback callback,
                     void* closure) {
  return Mox_Subscribe(out, subject, nullptr, callback, closure, 3, MOX_DATA_FORMAT_BUFFER, 1,
                       kDqaDiscipline, 48, 1, 0);
}
int DefaultUnsubscribe(Sub_mox_node* handle) {
  // A record whose subscribe failed below has nothing under it: released
  // without the unexpected-handle line of Mox_UnSubscribe.
  if (mox_sub_live(handle) && handle->underlying == nullptr) return sub_mox_node_delete(handle);
  return Mox_UnSubscribe(handle);
}
void DefaultTransients(const char* pattern, int status) {
  generate_dqa_transients(pattern, static_cast<int16_t>(status));
}

const DqaOps kDefaultOps = {DefaultPublishCreate, DefaultPublish,     DefaultPublishDestroy,
                            DefaultSubscribe,     DefaultUnsubscribe, evm_AddTimer,
                            evm_RemoveTimer,      DefaultTransients};
// Messaging and timers in this file go through this table, so dqa_SetOps can replace them without
// touching the logic.
DqaOps g_ops = kDefaultOps;

// Process-wide state.
DQA_StatusCallback dqa_status_cb = nullptr;
// Stays 1 until the first monitor heartbeat; receive_tarn_hb uses it to tell a first sighting from
// a return.
int g_first_hb = 1;
int g_first_enable = 1;
// The monitor timer's id is not kept, so this flag is the sole record that one is pending.
bool g_tarn_timer_running = false;
DQA_Subscription* g_alert_sub = nullptr;
DQA_Subscription* g_tarn_sub = nullptr;

void PrintMoxError(int code) { MoxOutput.Out("Error is: (%d) %s\n", code, Mox_Errstr(code)); }

// Publishes the session's heartbeat (and again on its second channel set).
int PublishHeartbeat(DQA_Session* s) {
  int rc = g_ops.publish(s->publication, s->subject, s->payload, s->length);
  // The second channel set is tried only after the first publish succeeded, and the previous set
  // is restored before the result is looked at, so an error cannot leave the process switched
  // over.
  if (rc == MOX_OK && s->second != nullptr) {
    MoxChannels* previous = chan_ToggleMoxChannels(s->second);
    rc = g_ops.publish(s->publication, s->subject, s->payload, s->length);
    chan_ToggleMoxChannels(previous);
  }
  if (rc != MOX_OK) {
    MoxOutput.Out("Mox_Publish error occurred for hb subject: %s\n", s->subject);
    PrintMoxError(rc);
    return kMoxFailed;
  }
  return 0;
}

// Arms a single shot of the session's interval; send_hb_timer_callback calls this again after each
// heartbeat. On failure timerId is null, so DQA_StartHeartbeats may be tried again.
int StartTimer(DQA_Session* s) {
  void* id = nullptr;
  const int rc = g_ops.addTimer(&id, PeriodMs(1, s->interval), send_hb_timer_callback, s);
  if (rc != EVM_OK) {
    MoxOutput.Out("evm_AddTimer returned error: %d\n", rc);
    s->timerId = nullptr;
    return kEvmFailed;
  }
  s->timerId = id;
  return 0;
}

// Removes a running timer: 0 or -7 (the id is cleared either way).
int StopTimer(DQA_Session* s) {
  if (s->timerId == nullptr) return 0;
  const int rc = g_ops.removeTimer(s->timerId);
  s->timerId = nullptr;
  if (rc != EVM_OK) {
    MoxOutput.Out("evm_RemoveTimer returned error: %d\n", rc);
    return kEvmFailed;
  }
  return 0;
}

// The period is the heartbeat interval times the number of intervals allowed to pass: 20 s × 3 =
// 60 s by default. A failed start clears the flag, so a later caller can try again.
void StartTarnTimer() {
  void* id = nullptr;
  const int rc =
      g_ops.addTimer(&id, PeriodMs(Tarn_hbcount, Tarn_timeout), tarn_timer_callback, nullptr);
  g_tarn_timer_running = rc == EVM_OK;
  if (rc != EVM_OK) MoxOutput.Out("evm_AddTimer returned error: %d\n", rc);
}

// Checks the arguments, creates the publication, then builds the whole heartbeat payload in the
// session. Nothing is sent and no timer runs until the caller starts the heartbeats. The session
// keeps second as a bare pointer, so that channel set must outlive it.
int SessionCreate(MoxChannels* second, DQA_Session** out, const char* application,
                  const char* message, int interval) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  if (application == nullptr) {
    MoxOutput.Out("Error, application arg received is NULL.\n");
    return kBadArgument;
  }
  if (strlen(application) >= DQA_NAME_FIELD) {
    MoxOutput.Out("%s%d", "Error, DQA application name is longer that max of: ", kNameMax);
    return kBadArgument;
  }
  if (interval < 0) {
    MoxOutput.Out("Error, heartbeat interval arg is less than minimum: %d\n", 0);
    return kBadArgument;
  }
  // A missing text is sent as an empty one.
  if (message == nullptr) message = "";
  const size_t textLength = strlen(message);
  if (textLength > static_cast<size_t>(kTextMax)) {
    MoxOutput.Out("%s%d\n", "Error, message arg received is greater than maximum: ", kTextMax);
    return kBadArgument;
  }
  char host[DQA_NAME_FIELD];
  UpperHost(host);
  char subject[DQA_SUBJECT_FIELD];
  MakeSubject(subject, sizeof subject, "HB.", application, host);
  void* publication = nullptr;
  const int rc = g_ops.publishCreate(&publication, subject);
  if (rc != MOX_OK) {
    MoxOutput.Out("Mox_PublishCreate error occurred for subject: %s\n", subject);
    PrintMoxError(rc);
    return kMoxFailed;
  }
  // The zero fill matters: the names and text are copied without their NUL, and the untouched
  // bytes after them terminate each field.
  DQA_Session* s = static_cast<DQA_Session*>(calloc(1, sizeof(DQA_Session)));
  if (s == nullptr) {
    MoxOutput.Out("Error, malloc of %d bytes failed for DQA pub msg structure.\n",
                  static_cast<int>(sizeof(DQA_Session)));
    // The publication already exists and no session will own it, so it is given back here.
    g_ops.publishDestroy(publication);
    return kNoMemory;
  }
  s->interval = interval;
  s->publication = publication;
  PutU16(s->payload, DQA_MAGIC);
  PutU16(s->payload + 2, DQA_PROTOCOL_VERSION);
  PutU16(s->payload + 4, static_cast<unsigned>(interval));
  memcpy(s->payload + 6, application, strlen(application));
  memcpy(s->payload + 6 + DQA_NAME_FIELD, host, strlen(host));
  memcpy(s->payload + DQA_HB_HEADER, message, textLength);
  // The text "UP" gives 2 + 87 = 89 bytes: the 86-byte header, two characters and the NUL.
  s->length = static_cast<int>(textLength) + kHbFixed;
  memcpy(s->subject, subject, sizeof subject);
  s->second = second;
  *out = s;
  return 0;
}

// Subscribes on the current channel set and, when second is given, on that one too, with the same
// record as closure. The record keeps the full names because the subject holds only their
// shortened forms; receive_hb_callback filters by them.
int SubscribeHeartbeats(MoxChannels* second, DQA_Subscription** out, const char* application,
                        const char* host, DQA_Callback callback, void* closure) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  if (application == nullptr) {
    MoxOutput.Out("Error, application arg received is NULL.\n");
    return kBadArgument;
  }
  if (strlen(application) >= DQA_NAME_FIELD) {
    MoxOutput.Out("%s%d\n", "Error, DQA application name is longer that max of: ", kNameMax);
    return kBadArgument;
  }
  if (host == nullptr) {
    MoxOutput.Out("Error, host arg received is NULL.\n");
    return kBadArgument;
  }
  if (strlen(host) >= DQA_NAME_FIELD) {
    MoxOutput.Out("%s%d\n", "Error, DQA host name is longer that max of: ", kNameMax);
    return kBadArgument;
  }
  if (callback == nullptr) {
    MoxOutput.Out("Error, callback arg received is NULL.\n");
    return kBadArgument;
  }
  DQA_Subscription* r = static_cast<DQA_Subscription*>(calloc(1, sizeof(DQA_Subscription)));
  if (r == nullptr) {
    MoxOutput.Out("Error, malloc of %d bytes failed for subscription structure.\n",
                  static_cast<int>(sizeof(DQA_Subscription)));
    return kNoMemory;
  }
  // Upper-cased because sessions send their host name in upper case; the application name keeps
  // its case, so it must be given exactly as the publisher spells it.
  CopyPart(r->host, sizeof r->host, host, kNameMax, true);
  CopyPart(r->application, sizeof r->application, application, kNameMax, false);
  r->callback = callback;
  r->closure = closure;
  r->second = second;
  char subject[DQA_SUBJECT_FIELD];
  MakeSubject(subject, sizeof subject, "HB.", application, r->host);
  int rc = g_ops.subscribe(&r->handle, subject, receive_hb_callback, r);
  if (rc == MOX_OK && second != nullptr) {
    MoxChannels* previous = chan_ToggleMoxChannels(second);
    rc = g_ops.subscribe(&r->secondHandle, subject, receive_hb_callback, r);
    chan_ToggleMoxChannels(previous);
  }
  if (rc != MOX_OK) {
    MoxOutput.Out("Mox_Subscribe error occurred for subject: %s\n", subject);
    PrintMoxError(rc);
    // A refused subscribe may still leave its record behind: it must not
    // deliver to the record freed here.
    if (r->handle != nullptr) g_ops.unsubscribe(r->handle);
    if (r->secondHandle != nullptr) {
      MoxChannels* previous = chan_ToggleMoxChannels(second);
      g_ops.unsubscribe(r->secondHandle);
      chan_ToggleMoxChannels(previous);
    }
    free(r);
    return kMoxFailed;
  }
  *out = r;
  return 0;
}

// Clears the caller's handle first and frees the record even when unsubscribing fails, so a failed
// call cannot be repeated with the same handle. Shared by heartbeats and alerts; nullLine is the
// text printed for a null handle.
int Unsubscribe(DQA_Subscription** handle, const char* nullLine) {
  DQA_Subscription* r = handle != nullptr ? *handle : nullptr;
  if (handle != nullptr) *handle = nullptr;
  if (r == nullptr) {
    MoxOutput.Out("%s", nullLine);
    return kBadArgument;
  }
  int result = 0;
  int rc = r->handle != nullptr ? g_ops.unsubscribe(r->handle) : MOX_OK;
  if (r->secondHandle != nullptr) {
    MoxChannels* previous = chan_ToggleMoxChannels(r->second);
    const int rc2 = g_ops.unsubscribe(r->secondHandle);
    chan_ToggleMoxChannels(previous);
    // Both subscriptions are attempted, and the first error is the one reported.
    if (rc == MOX_OK) rc = rc2;
  }
  if (rc != MOX_OK) {
    MoxOutput.Out("Mox_Unsubscribe Error: %s (error %d)\n", Mox_Errstr(rc), rc);
    result = kMoxFailed;
  }
  // Freed last, since both subscriptions carry this record as their closure until they are gone.
  free(r);
  return result;
}

// Copies a received payload into out (zero-filled, size bytes with the last
// always 0); false when it is shorter than fixed or its magic or version is
// wrong (each printed).
bool TakePayload(const Mox_msg* m, unsigned char* out, size_t size, int fixed, const char* what) {
  // A bare notice has no data and is dropped here without a message.
  if (m == nullptr || m->data == nullptr) return false;
  const intptr_t length = m->classNameOrLength;
  if (length < fixed) {
    MoxOutput.Out("Error, DQA %s of %ld bytes is shorter than its %d-byte header.\n", what,
                  static_cast<long>(length), fixed);
    return false;
  }
  memset(out, 0, size);
  // Longer payloads are cut rather than refused: a heartbeat buffer of 343 bytes takes at most
  // 342, and the zeroed last byte terminates the text.
  const size_t n = static_cast<size_t>(length) < size - 1 ? static_cast<size_t>(length) : size - 1;
  memcpy(out, m->data, n);
  // Read after the copy, when at least fixed bytes are known to be present.
  if (GetU16(out) != DQA_MAGIC) {
    MoxOutput.Out("Error, magic number in DQA heartbeat is incorrect.\n");
    return false;
  }
  if (GetU16(out + 2) != DQA_PROTOCOL_VERSION) {
    MoxOutput.Out("Error, DQA protocol version does not match.\n");
    MoxOutput.Out("Version in heartbeat: %d  Library's version: %d\n",
                  static_cast<int>(GetU16(out + 2)), DQA_PROTOCOL_VERSION);
    return false;
  }
  return true;
}

}  // namespace

// PeriodMs multiplies by this, so a smaller number shortens the heartbeat and monitor periods
// together.
int dqa_ms_per_second = 1000;
// 1 while the monitor is believed to be up; DQA_SUSPECT is reported on the way from 1 to 0.
int tarn_alive = 0;
// Counts monitor heartbeats since the last timer tick; the tick only asks whether it is zero.
int Tarn_refresh = 0;
int Tarn_timeout = 20;
int Tarn_hbcount = 3;

// Swaps the operations table and returns the former one by value, so a caller can put it back;
// null restores the defaults. Subscriptions and timers made through the old table are not moved
// over.
DqaOps dqa_SetOps(const DqaOps* ops) {
  const DqaOps previous = g_ops;
  g_ops = ops != nullptr ? *ops : kDefaultOps;
  return previous;
}

// Resets the monitor's state and settings. The two subscriptions and g_first_enable keep their
// values, and a pending timer is not removed.
void dqa_ResetForTest() {
  dqa_status_cb = nullptr;
  tarn_alive = 0;
  Tarn_refresh = 0;
  Tarn_timeout = 20;
  Tarn_hbcount = 3;
  g_first_hb = 1;
  g_tarn_timer_running = false;
}

// The session must still exist when this runs, which is why DQA_SessionDestroy stops the timer
// before freeing it.
void send_hb_timer_callback(void* closure, _MoxEventId*) {
  DQA_Session* s = static_cast<DQA_Session*>(closure);
  s->timerId = nullptr;  // one-shot: this registration is spent
  PublishHeartbeat(s);   // a failure is printed; the heartbeats go on
  StartTimer(s);
}

// A tick with heartbeats behind it only clears the count. The first tick without one marks the
// monitor down, later ones stay quiet because tarn_alive is already 0. At the default 60 s,
// silence is reported 60 to 120 s after the last heartbeat, depending on where in the period it
// fell.
void tarn_timer_callback(void*, _MoxEventId*) {
  g_tarn_timer_running = false;
  if (Tarn_refresh != 0) {
    Tarn_refresh = 0;
  } else if (tarn_alive == 1) {
    tarn_alive = 0;
    g_ops.transients("...", DQA_SUSPECT);
    if (dqa_status_cb != nullptr) dqa_status_cb(DQA_SUSPECT);
  }
  // Re-armed in each case, so the return of the monitor and its next loss are noticed too. A
  // changed Tarn_timeout takes effect here.
  StartTarnTimer();
}

// Turns an alert into status updates for the legacy subscriptions matching its subject. A message
// of another kind is passed on as a null pattern with status -1.
void dqa_alert_callback(DQAMsg* message) {
  if (message == nullptr) return;
  if (message->kind != 0) {
    g_ops.transients(nullptr, -1);
    return;
  }
  const int status = DQAMsg_GetAlertStatus(message);
  if (status == 14 || status == 69) return;  // QRM_DOWN, QRM_UP
  g_ops.transients(DQAMsg_GetAlertSubject(message), status);
}

void receive_tarn_hb(DQAMsg* message) {
  // Must precede the assignment below, which would hide the change from 0 to 1. The very first
  // heartbeat is not reported, because g_first_hb is still 1.
  if (tarn_alive == 0 && g_first_hb == 0 && dqa_status_cb != nullptr) dqa_status_cb(DQA_ACTIVE);
  tarn_alive = 1;
  // Anyone may publish on the monitor's subject: an interval of 0 would
  // re-arm the monitor timer at 0 ms for ever, so the last period stays.
  const int interval = DQAMsg_GetHeartbeatInterval(message);
  if (interval > 0) Tarn_timeout = interval;
  Tarn_refresh += 1;
  if (g_first_hb) {
    g_first_hb = 0;
    // expect_tarn_hb may have started the timer already: one is enough.
    if (!g_tarn_timer_running) StartTarnTimer();
  }
}

extern "C" {

int DQA_SessionCreate(DQA_Session** out, const char* application, const char* message,
                      int interval) {
  return SessionCreate(nullptr, out, application, message, interval);
}

int DQA_SessionCreate2(MoxChannels* second, DQA_Session** out, const char* application,
                       const char* message, int interval) {
  return SessionCreate(second, out, application, message, interval);
}

// Clears the caller's handle first, and each path after that frees the session. A failure to
// destroy the publication takes precedence over a timer error in the result.
int DQA_SessionDestroy(DQA_Session** handle) {
  DQA_Session* s = handle != nullptr ? *handle : nullptr;
  if (handle != nullptr) *handle = nullptr;
  if (s == nullptr) {
    MoxOutput.Out(kInvalidHandleLine);
    return kInvalidHandle;
  }
  const int rc = g_ops.publishDestroy(s->publication);
  if (rc != MOX_OK) {
    MoxOutput.Out("Mox_PublishDestroy error occurred: %d\n", rc);
    MoxOutput.Out("Error is: %s\n", Mox_Errstr(rc));
    StopTimer(s);  // a running timer must not fire on the freed handle
    free(s);
    return kMoxFailed;
  }
  const int timer = StopTimer(s);
  free(s);
  return timer;
}

// Sends one heartbeat at once and then arms the timer, so watchers need not wait a full interval.
// If that first publish fails no timer starts, unlike a failure later on, which the timer callback
// survives.
int DQA_StartHeartbeats(DQA_Session* handle) {
  if (handle == nullptr) {
    MoxOutput.Out(kInvalidHandleLine);
    return kInvalidHandle;
  }
  // A non-null timerId is what marks the session as active; a second timer would overwrite the id
  // of the first, which could then not be removed.
  if (handle->timerId != nullptr) {
    MoxOutput.Out("Warning, trying to start dqa heartbeats when already active.\n");
    return 0;
  }
  if (handle->interval == 0) {
    MoxOutput.Out("%s%s", "DQA heartbeat interval set to 0, ",
                  "DQA heartbeats will not be published.\n");
    return 0;
  }
  if (PublishHeartbeat(handle) != 0) return kMoxFailed;
  return StartTimer(handle);
}

int DQA_StopHeartbeats(DQA_Session* handle) {
  if (handle == nullptr) {
    MoxOutput.Out(kInvalidHandleLine);
    return kInvalidHandle;
  }
  if (handle->timerId == nullptr) {
    MoxOutput.Out("Error, trying to stop dqa heartbeats when not active.\n");
    return 0;
  }
  return StopTimer(handle);
}

// Sends one heartbeat out of turn; a running timer keeps its schedule.
int DQA_SendHeartbeat(DQA_Session* handle) {
  if (handle == nullptr) {
    MoxOutput.Out(kInvalidHandleLine);
    return kInvalidHandle;
  }
  return PublishHeartbeat(handle);
}

// Replaces the text inside the prepared payload; it goes out with the next heartbeat. A text that
// is too long leaves the old one untouched.
int DQA_SetHeartbeatMsg(DQA_Session* handle, const char* message) {
  if (handle == nullptr) {
    MoxOutput.Out(kInvalidHandleLine);
    return kInvalidHandle;
  }
  if (message == nullptr) message = "";
  const size_t n = strlen(message);
  if (n > static_cast<size_t>(kTextMax)) {
    MoxOutput.Out("Error, message arg length is greater than maximum: %d\n", kTextMax);
    return kBadArgument;
  }
  // The whole field is cleared, so a shorter text is terminated and nothing of the longer one
  // before it remains.
  memset(handle->payload + DQA_HB_HEADER, 0, DQA_HB_TEXT_MAX);
  memcpy(handle->payload + DQA_HB_HEADER, message, n);
  handle->length = static_cast<int>(n) + kHbFixed;
  return 0;
}

// Writes the interval both into the payload and the session, then restarts with an immediate
// heartbeat that tells watchers the new value. This also starts a session that was not running; 0
// stops it.
int DQA_SetHeartbeatInterval(DQA_Session* handle, int interval) {
  if (handle == nullptr) {
    MoxOutput.Out(kInvalidHandleLine);
    return kBadArgument;
  }
  if (interval < 0) {
    MoxOutput.Out("Error, heartbeat interval arg is less than minimum: %d\n", 0);
    return kBadArgument;
  }
  PutU16(handle->payload + 4, static_cast<unsigned>(interval));
  handle->interval = interval;
  // The old timer goes before StartTimer stores a new id, or two timers would run for one session.
  StopTimer(handle);
  if (interval == 0) return 0;
  if (PublishHeartbeat(handle) != 0) return kMoxFailed;
  return StartTimer(handle);
}

int DQA_SubscribeToHeartbeats(DQA_Subscription** out, const char* application, const char* host,
                              DQA_Callback callback, void* closure) {
  return SubscribeHeartbeats(nullptr, out, application, host, callback, closure);
}

int DQA_SubscribeToHeartbeats2(MoxChannels* second, DQA_Subscription** out, const char* application,
                               const char* host, DQA_Callback callback, void* closure) {
  return SubscribeHeartbeats(second, out, application, host, callback, closure);
}

int DQA_UnsubscribeToHeartbeats(DQA_Subscription** handle) {
  return Unsubscribe(handle, "Error, subscription handle arg received is NULL.\n");
}

// Watches alerts on the current channel set only. The record's name fields stay empty, as alerts
// are not filtered by sender.
int DQA_SubscribeToAlerts(DQA_Subscription** out, DQA_Callback callback, void* closure) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  if (callback == nullptr) {
    MoxOutput.Out("Error, callback arg received is NULL.\n");
    return kBadArgument;
  }
  DQA_Subscription* r = static_cast<DQA_Subscription*>(calloc(1, sizeof(DQA_Subscription)));
  if (r == nullptr) {
    MoxOutput.Out("Error, malloc failed for DQA msg structure.\n");
    return kNoMemory;
  }
  r->callback = callback;
  r->closure = closure;
  const int rc = g_ops.subscribe(&r->handle, kAlertSubject, receive_alert_callback, r);
  if (rc != MOX_OK) {
    MoxOutput.Out("Mox_Subscribe error occurred for subject: %s\n", kAlertSubject);
    PrintMoxError(rc);
    if (r->handle != nullptr) g_ops.unsubscribe(r->handle);
    free(r);
    return kMoxFailed;
  }
  *out = r;
  return 0;
}

int DQA_UnsubscribeToAlerts(DQA_Subscription** handle) {
  return Unsubscribe(handle, "Error, a NULL DQA sub handle received as a function arg.\n");
}

// Sends one alert through a publication created and destroyed within the call. The alert's own
// subject travels in the payload: "A.B.C.D" has 7 characters and makes 7 + 7 = 14 bytes, header
// and NUL included.
int DQA_SendAlert(const char* subject, int status) {
  if (subject == nullptr) return kBadArgument;
  const size_t n = strlen(subject);
  if (n >= DQA_ALERT_SUBJECT_MAX) {
    MoxOutput.Out("%s%d\n", "Error, DQA alert subject is longer that max of: ", kAlertMax);
    return kBadArgument;
  }
  // The zero fill supplies the NUL after the subject, which is copied without it.
  unsigned char payload[DQA_ALERT_HEADER + DQA_ALERT_SUBJECT_MAX] = {0};
  PutU16(payload, DQA_MAGIC);
  PutU16(payload + 2, DQA_PROTOCOL_VERSION);
  PutU16(payload + 4, static_cast<unsigned>(status));
  memcpy(payload + DQA_ALERT_HEADER, subject, n);
  char host[DQA_NAME_FIELD];
  UpperHost(host);
  char alertSubject[DQA_SUBJECT_FIELD + 4];
  MakeSubject(alertSubject, sizeof alertSubject, "ALERT.", "UNKNOWN", host);
  void* publication = nullptr;
  int rc = g_ops.publishCreate(&publication, alertSubject);
  if (rc != MOX_OK) {
    MoxOutput.Out("Mox_PublishCreate error occurred for subject: %s\n", alertSubject);
    PrintMoxError(rc);
    return kMoxFailed;
  }
  rc = g_ops.publish(publication, alertSubject, payload, static_cast<int>(n) + kAlertFixed);
  if (rc != MOX_OK) {
    MoxOutput.Out("Mox_Publish error occurred for subject: %s\n", alertSubject);
    PrintMoxError(rc);
    g_ops.publishDestroy(publication);  // the temporary publication goes either way
    return kMoxFailed;
  }
  rc = g_ops.publishDestroy(publication);
  if (rc != MOX_OK) {
    MoxOutput.Out("Mox_PublishDestroy error occurred for subject: %s\n", alertSubject);
    PrintMoxError(rc);
    return kMoxFailed;
  }
  return 0;
}

// One callback is kept for the process: a new one replaces the former, and null turns the reports
// off.
int DQA_RegisterMonitorStatusCb(DQA_StatusCallback callback) {
  dqa_status_cb = callback;
  return 0;
}

// The accessors check the kind, 1 for a heartbeat and 0 for an alert, because the two payloads are
// laid out differently.
void* DQAMsg_GetClosure(const DQAMsg* m) {
  return m != nullptr && (m->kind == 0 || m->kind == 1) ? m->closure : nullptr;
}
int DQAMsg_GetHeartbeatInterval(const DQAMsg* m) {
  // Read as an unsigned 16-bit number, so a real interval lies in 0 to 65535 and -1 clearly means
  // that this is no heartbeat.
  return m != nullptr && m->kind == 1 ? static_cast<int>(GetU16(m->payload + 4)) : -1;
}
// Points into the receiving function's stack buffer: copy the text if it is needed after the
// callback returns. The same holds for the service, host and alert subject.
const char* DQAMsg_GetHeartbeatMessage(const DQAMsg* m) {
  return m != nullptr && m->kind == 1 ? reinterpret_cast<const char*>(m->payload + DQA_HB_HEADER)
                                      : nullptr;
}
const char* DQAMsg_GetService(const DQAMsg* m) {
  return m != nullptr && m->kind == 1 ? m->application : nullptr;
}
const char* DQAMsg_GetHost(const DQAMsg* m) {
  return m != nullptr && m->kind == 1 ? m->host : nullptr;
}
const char* DQAMsg_GetAlertSubject(const DQAMsg* m) {
  return m != nullptr && m->kind == 0 ? reinterpret_cast<const char*>(m->payload + DQA_ALERT_HEADER)
                                      : nullptr;
}
int DQAMsg_GetAlertStatus(const DQAMsg* m) {
  return m != nullptr && m->kind == 0 ? static_cast<int>(GetU16(m->payload + 4)) : -1;
}

// Checks and copies the payload, filters by the full names and hands a DQAMsg built on this stack
// to the watcher's callback.
void receive_hb_callback(Sub_mox_node*, Mox_msg* message) {
  if (message == nullptr) return;
  DQA_Subscription* r = static_cast<DQA_Subscription*>(message->closure);
  if (r == nullptr) return;
  unsigned char payload[DQA_HB_HEADER + DQA_HB_TEXT_MAX + 1];
  if (!TakePayload(message, payload, sizeof payload, kHbFixed, "heartbeat")) return;
  // One byte longer than the field, so a name that fills all 40 bytes without a NUL is still
  // terminated.
  char application[DQA_NAME_FIELD + 1] = {0};
  char host[DQA_NAME_FIELD + 1] = {0};
  memcpy(application, payload + 6, DQA_NAME_FIELD);
  memcpy(host, payload + 6 + DQA_NAME_FIELD, DQA_NAME_FIELD);
  // An empty name in the record accepts every sender; otherwise the comparison is exact and
  // settles the cases where shortened subjects coincide.
  if (r->host[0] != '\0' && strcmp(r->host, host) != 0) return;
  if (r->application[0] != '\0' && strcmp(r->application, application) != 0) return;
  DQAMsg m = {1, r->closure, application, host, payload};
  // The last use of the record, so a callback that unsubscribes, and thereby frees it, does no
  // harm to this function.
  r->callback(&m);
}

void receive_alert_callback(Sub_mox_node*, Mox_msg* message) {
  if (message == nullptr) return;
  DQA_Subscription* r = static_cast<DQA_Subscription*>(message->closure);
  if (r == nullptr) return;
  unsigned char payload[DQA_ALERT_HEADER + DQA_ALERT_SUBJECT_MAX + 1];
  if (!TakePayload(message, payload, sizeof payload, kAlertFixed, "alert")) return;
  DQAMsg m = {0, r->closure, nullptr, nullptr, payload};
  r->callback(&m);
}

// The flag is cleared before the attempt, so a failed subscription is printed and not tried again.
void Mox_dqa_enable(void) {
  if (!g_first_enable) return;
  g_first_enable = 0;
  if (DQA_SubscribeToAlerts(&g_alert_sub, dqa_alert_callback, nullptr) != 0)
    MoxOutput.Out("MOX_dqa: Error on DQA_SubscribeToAlerts.\n");
}

// Guarded by the subscription itself: a failure leaves g_tarn_sub null and a later call tries
// again. The empty host accepts the monitor from whichever machine it runs on.
void mox_dqa_check_tarn(void) {
  if (g_tarn_sub != nullptr) return;
  const int rc = DQA_SubscribeToHeartbeats(&g_tarn_sub, "TARN", "", receive_tarn_hb, nullptr);
  if (rc != 0) MoxOutput.Out("MOX_dqa: DQA Subscribe error %x\n", static_cast<unsigned>(rc));
}

// Starts the monitor timer before a heartbeat has been seen. Until one arrives tarn_alive is 0, so
// the ticks report nothing.
void expect_tarn_hb(void) {
  if (!g_tarn_timer_running) StartTarnTimer();
}

}  // extern "C"
