// JNI helpers: every look-up and upcall is followed by an exception check,
// and a failure clears the exception so the native method can return its
// null or -1 to a Java caller with nothing pending.
#include "Trox/Impl/troxImpl_int.h"
#include "jni/troxJniUtil_int.h"

#include "jni/troxJniWakeup_int.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace troxjni {

namespace {

// Field and method numbers by class, name and signature, and classes by
// name. A look-up by name searches the JVM's symbol tables on every call,
// and the paths of every message ask for the same few. Entries are found by
// the addresses of the name and signature texts and confirmed by their
// contents; classes are held by global references (the classes of this
// module stay loaded while it is). A name reaches at most kSlotsPerName
// classes; further ones are looked up each time.
enum class IdKind { kField, kMethod, kStaticMethod, kClass };

struct IdKey {
  const char *name;
  const char *sig;
  IdKind kind;
  bool operator==(const IdKey &o) const { return name == o.name && sig == o.sig && kind == o.kind; }
};

struct IdKeyHash {
  size_t operator()(const IdKey &k) const {
    return std::hash<const void *>()(k.name) * 31u + std::hash<const void *>()(k.sig) * 7u +
           static_cast<size_t>(k.kind);
  }
};

struct IdSlot {
  jclass cls;  // global reference
  std::string name;
  std::string sig;
  void *id;
};

constexpr size_t kSlotsPerName = 8;

std::mutex idLock;
std::unordered_map<IdKey, std::vector<IdSlot>, IdKeyHash> &idCache() {
  static auto *cache = new std::unordered_map<IdKey, std::vector<IdSlot>, IdKeyHash>;
  return *cache;
}

// In front of the shared cache, each thread keeps the entry it last used
// for a name and signature address (no lock, no map); it is confirmed by
// the texts and the class like a shared entry.
struct RecentId {
  const char *name = nullptr;
  const char *sig = nullptr;
  IdKind kind = IdKind::kField;
  jclass cls = nullptr;  // the shared entry's global reference
  void *id = nullptr;
  std::string nameText, sigText;
};

constexpr size_t kRecentIds = 32;

RecentId &recentId(const IdKey &key) {
  thread_local RecentId recent[kRecentIds];
  const size_t h = (reinterpret_cast<uintptr_t>(key.name) >> 3) ^
                   (reinterpret_cast<uintptr_t>(key.sig) >> 3) ^ static_cast<size_t>(key.kind);
  return recent[h % kRecentIds];
}

bool matches(JNIEnv *env, const IdKey &key, jclass cls, jclass slotClass) {
  // A class named by its kept global reference is that reference itself:
  // no call into the JVM to compare.
  return key.kind == IdKind::kClass || slotClass == cls || env->IsSameObject(slotClass, cls);
}

// The cached entry, or null. cls: the class (null for kClass).
void *cachedId(JNIEnv *env, const IdKey &key, jclass cls) {
  RecentId &recent = recentId(key);
  const char *sig = key.sig ? key.sig : "";
  if (recent.id && recent.name == key.name && recent.sig == key.sig && recent.kind == key.kind &&
      recent.nameText == key.name && recent.sigText == sig && matches(env, key, cls, recent.cls))
    return recent.id;
  std::lock_guard<std::mutex> guard(idLock);
  auto it = idCache().find(key);
  if (it == idCache().end()) return nullptr;
  for (const IdSlot &slot : it->second) {
    if (slot.name != key.name || slot.sig != sig) continue;
    if (matches(env, key, cls, slot.cls)) {
      recent.name = key.name;
      recent.sig = key.sig;
      recent.kind = key.kind;
      recent.cls = slot.cls;
      recent.id = slot.id;
      recent.nameText = slot.name;
      recent.sigText = slot.sig;
      return slot.id;
    }
  }
  return nullptr;
}

// Keeps an entry; for kClass, id is the class's global reference.
void keepId(JNIEnv *env, const IdKey &key, jclass cls, void *id) {
  std::lock_guard<std::mutex> guard(idLock);
  std::vector<IdSlot> &slots = idCache()[key];
  if (slots.size() >= kSlotsPerName) return;
  jclass global = key.kind == IdKind::kClass ? static_cast<jclass>(id)
                                             : static_cast<jclass>(env->NewGlobalRef(cls));
  if (!global) {
    failed(env);
    return;
  }
  slots.push_back(IdSlot{global, key.name, key.sig ? key.sig : "", id});
}

jfieldID fieldIn(JNIEnv *env, jclass cls, const char *name, const char *sig) {
  const IdKey key{name, sig, IdKind::kField};
  if (void *id = cachedId(env, key, cls)) return static_cast<jfieldID>(id);
  jfieldID id = env->GetFieldID(cls, name, sig);
  if (failed(env) || !id) return nullptr;
  keepId(env, key, cls, id);
  return id;
}

jmethodID methodIn(JNIEnv *env, jclass cls, const char *name, const char *sig, bool isStatic) {
  const IdKey key{name, sig, isStatic ? IdKind::kStaticMethod : IdKind::kMethod};
  if (void *id = cachedId(env, key, cls)) return static_cast<jmethodID>(id);
  jmethodID id = isStatic ? env->GetStaticMethodID(cls, name, sig) : env->GetMethodID(cls, name, sig);
  if (failed(env) || !id) return nullptr;
  keepId(env, key, cls, id);
  return id;
}

// A global reference to the named class (not to be deleted), or null.
jclass classNamed(JNIEnv *env, const char *name) {
  const IdKey key{name, nullptr, IdKind::kClass};
  if (void *id = cachedId(env, key, nullptr)) return static_cast<jclass>(id);
  jclass local = env->FindClass(name);
  if (failed(env) || !local) return nullptr;
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (!global) {
    failed(env);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(idLock);
    std::vector<IdSlot> &slots = idCache()[key];
    for (const IdSlot &slot : slots)
      if (slot.name == name) {  // kept by another thread meanwhile
        env->DeleteGlobalRef(global);
        return static_cast<jclass>(slot.id);
      }
    if (slots.size() < kSlotsPerName) {
      slots.push_back(IdSlot{global, name, "", global});
      return global;
    }
  }
  // Not kept: the caller's reference would leak; give it back as a local one.
  jclass again = static_cast<jclass>(env->NewLocalRef(global));
  env->DeleteGlobalRef(global);
  return again;
}

}  // namespace

LocalFrame::LocalFrame(JNIEnv *env) : env_(env), pushed_(env->PushLocalFrame(32) == 0) {
  if (!pushed_) failed(env);
}

LocalFrame::~LocalFrame() {
  if (pushed_) env_->PopLocalFrame(nullptr);
}

jobject LocalFrame::pop(jobject result) {
  if (!pushed_) return result;
  pushed_ = false;
  return env_->PopLocalFrame(result);
}

bool failed(JNIEnv *env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

jfieldID fieldOf(JNIEnv *env, jobject obj, const char *name, const char *sig) {
  if (!obj) return nullptr;
  jclass cls = env->GetObjectClass(obj);
  if (!cls) {
    failed(env);
    return nullptr;
  }
  jfieldID id = fieldIn(env, cls, name, sig);
  env->DeleteLocalRef(cls);
  return id;
}

bool getInt(JNIEnv *env, jobject obj, const char *name, jint *out) {
  jfieldID id = fieldOf(env, obj, name, "I");
  if (!id) return false;
  *out = env->GetIntField(obj, id);
  return true;
}

bool getBool(JNIEnv *env, jobject obj, const char *name, bool *out) {
  jfieldID id = fieldOf(env, obj, name, "Z");
  if (!id) return false;
  *out = env->GetBooleanField(obj, id) != JNI_FALSE;
  return true;
}

bool getLong(JNIEnv *env, jobject obj, const char *name, jlong *out) {
  jfieldID id = fieldOf(env, obj, name, "J");
  if (!id) return false;
  *out = env->GetLongField(obj, id);
  return true;
}

bool getObject(JNIEnv *env, jobject obj, const char *name, const char *sig, jobject *out) {
  jfieldID id = fieldOf(env, obj, name, sig);
  if (!id) return false;
  *out = env->GetObjectField(obj, id);
  return true;
}

bool setInt(JNIEnv *env, jobject obj, const char *name, jint value) {
  jfieldID id = fieldOf(env, obj, name, "I");
  if (!id) return false;
  env->SetIntField(obj, id, value);
  return true;
}

bool setBool(JNIEnv *env, jobject obj, const char *name, bool value) {
  jfieldID id = fieldOf(env, obj, name, "Z");
  if (!id) return false;
  env->SetBooleanField(obj, id, value ? JNI_TRUE : JNI_FALSE);
  return true;
}

bool setLong(JNIEnv *env, jobject obj, const char *name, jlong value) {
  jfieldID id = fieldOf(env, obj, name, "J");
  if (!id) return false;
  env->SetLongField(obj, id, value);
  return true;
}

bool setObject(JNIEnv *env, jobject obj, const char *name, const char *sig, jobject value) {
  jfieldID id = fieldOf(env, obj, name, sig);
  if (!id) return false;
  env->SetObjectField(obj, id, value);
  return true;
}

bool setText(JNIEnv *env, jobject obj, const char *name, const char *text) {
  jfieldID id = fieldOf(env, obj, name, "Ljava/lang/String;");
  if (!id) return false;
  jstring s = newText(env, text);
  if (!s) return false;
  env->SetObjectField(obj, id, s);
  env->DeleteLocalRef(s);
  return true;
}

namespace {

// Standard UTF-8 without NUL and without 4-byte forms is also the JVM's
// modified UTF-8.
bool plainUtf8(const unsigned char *p) {
  while (*p) {
    unsigned char c = *p;
    int more;
    if (c < 0x80) {
      more = 0;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      more = 1;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
    } else {
      return false;
    }
    for (int i = 1; i <= more; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    if (more == 2) {
      unsigned cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
    p += more + 1;
  }
  return true;
}

}  // namespace

jstring newText(JNIEnv *env, const char *text) {
  if (!text) text = "";
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  jstring s;
  if (plainUtf8(bytes)) {
    s = env->NewStringUTF(text);
  } else {
    std::vector<jchar> chars(bytes, bytes + strlen(text));
    s = env->NewString(chars.data(), static_cast<jsize>(chars.size()));
  }
  if (failed(env)) return nullptr;
  return s;
}

TextRead readText(JNIEnv *env, jstring value, char (&buffer)[kTextMax + 1]) {
  buffer[0] = '\0';
  if (!value) return TextRead::kOk;
  jsize bytes = env->GetStringUTFLength(value);
  if (failed(env)) return TextRead::kFailed;
  if (bytes > kTextMax) return TextRead::kTooLong;
  env->GetStringUTFRegion(value, 0, env->GetStringLength(value), buffer);
  if (failed(env)) return TextRead::kFailed;
  buffer[bytes] = '\0';
  return TextRead::kOk;
}

TextRead readTextField(JNIEnv *env, jobject obj, const char *name, char (&buffer)[kTextMax + 1]) {
  jobject value = nullptr;
  if (!getObject(env, obj, name, "Ljava/lang/String;", &value)) return TextRead::kFailed;
  TextRead r = readText(env, static_cast<jstring>(value), buffer);
  if (value) env->DeleteLocalRef(value);
  return r;
}

namespace {

jmethodID methodOf(JNIEnv *env, jobject obj, const char *name, const char *sig) {
  if (!obj) return nullptr;
  jclass cls = env->GetObjectClass(obj);
  if (!cls) {
    failed(env);
    return nullptr;
  }
  jmethodID id = methodIn(env, cls, name, sig, false);
  env->DeleteLocalRef(cls);
  return id;
}

}  // namespace

bool callVoid(JNIEnv *env, jobject obj, const char *name, const char *sig, ...) {
  jmethodID id = methodOf(env, obj, name, sig);
  if (!id) return false;
  va_list ap;
  va_start(ap, sig);
  env->CallVoidMethodV(obj, id, ap);
  va_end(ap);
  return !failed(env);
}

bool callBool(JNIEnv *env, jobject obj, const char *name, const char *sig, bool *out, ...) {
  jmethodID id = methodOf(env, obj, name, sig);
  if (!id) return false;
  va_list ap;
  va_start(ap, out);
  jboolean r = env->CallBooleanMethodV(obj, id, ap);
  va_end(ap);
  if (failed(env)) return false;
  *out = r != JNI_FALSE;
  return true;
}

bool callInt(JNIEnv *env, jobject obj, const char *name, const char *sig, jint *out, ...) {
  jmethodID id = methodOf(env, obj, name, sig);
  if (!id) return false;
  va_list ap;
  va_start(ap, out);
  jint r = env->CallIntMethodV(obj, id, ap);
  va_end(ap);
  if (failed(env)) return false;
  *out = r;
  return true;
}

bool callObject(JNIEnv *env, jobject obj, const char *name, const char *sig, jobject *out, ...) {
  jmethodID id = methodOf(env, obj, name, sig);
  if (!id) return false;
  va_list ap;
  va_start(ap, out);
  jobject r = env->CallObjectMethodV(obj, id, ap);
  va_end(ap);
  if (failed(env)) return false;
  *out = r;
  return true;
}

jobject newObject(JNIEnv *env, const char *className, const char *ctorSig, ...) {
  jclass cls = classNamed(env, className);
  if (!cls) return nullptr;
  jmethodID ctor = methodIn(env, cls, "<init>", ctorSig, false);
  if (!ctor) return nullptr;
  va_list ap;
  va_start(ap, ctorSig);
  jobject obj = env->NewObjectV(cls, ctor, ap);
  va_end(ap);
  if (failed(env)) return nullptr;
  return obj;
}

void *Pin::take(JNIEnv *env, jobject obj, const char *field, HandleKind kind) {
  jlong h = 0;
  if (handle_ != 0 || owner_ != 0 || !obj || !getLong(env, obj, field, &h) || h == 0) return nullptr;
  // Inside the gate before the pin: the last uninitialise either sees this
  // call or has made the handle stale already.
  if (!gated_) {
    ticket_ = gateEnter();
    if (ticket_ == 0) return nullptr;
    gated_ = true;
  }
  if (kind == HandleKind::kBuffer) {
    // The buffer's record lives in its channel's lists: the channel stays
    // whole while the buffer is used, and a buffer of a closed channel is
    // as stale as the channel.
    if (!handlePinBuffer(h, &entry_, &ownerEntry_)) return nullptr;
    owner_ = entry_.owner;
  } else if (!handlePin(kind, h, &entry_)) {
    return nullptr;
  }
  kind_ = kind;
  handle_ = h;
  return entry_.record;
}

TroxChannel *Pin::channel(JNIEnv *env, jobject channel) {
  return static_cast<TroxChannel *>(take(env, channel, "troxChannelCPtr", HandleKind::kChannel));
}

TroxServer *Pin::server(JNIEnv *env, jobject server) {
  return static_cast<TroxServer *>(take(env, server, "troxServerCPtr", HandleKind::kServer));
}

TroxBuffer *Pin::buffer(JNIEnv *env, jobject buffer) {
  return static_cast<TroxBuffer *>(take(env, buffer, "troxBufferCPtr", HandleKind::kBuffer));
}

bool Pin::leave() {
  bool mine = false;
  if (handle_ != 0) {
    // A buffer's own end is its write or release, done by its holder.
    mine = handleUnpin(kind_, handle_) && kind_ != HandleKind::kBuffer;
    handle_ = 0;
  }
  if (owner_ != 0) {
    if (handleUnpin(HandleKind::kChannel, owner_)) {
      TroxError ignored{};
      endChannel(static_cast<TroxChannel *>(ownerEntry_.record), owner_, &ignored);
    }
    owner_ = 0;
  }
  return mine;
}

Pin::~Pin() {
  const int64_t handle = handle_;
  const HandleKind kind = kind_;
  void *record = entry_.record;
  if (leave()) {
    TroxError ignored{};
    if (kind == HandleKind::kChannel) {
      endChannel(static_cast<TroxChannel *>(record), handle, &ignored);
    } else {
      endServer(static_cast<TroxServer *>(record), &ignored);
    }
  }
  if (gated_) gateLeave(ticket_);
}

int32_t endChannel(TroxChannel *chnl, int64_t handle, TroxError *error) {
  // Calls that were in progress may have watched the socket again.
  wakeLeavePeer(chnl->socketId);
  wakeUnwatch(chnl->socketId);
  const int32_t rc = troxCloseChannel(chnl, error);
  handleDropOwned(handle);
  return rc;
}

int32_t endServer(TroxServer *srvr, TroxError *error) {
  wakeRemoveServer(srvr->socketId);
  return troxCloseServer(srvr, error);
}

bool copyChannel(JNIEnv *env, jobject obj, const TroxChannel *c, bool isNew, jobject userSpecObject,
                 int64_t handle) {
  if (!setInt(env, obj, "socketId", c->socketId) ||
      !setInt(env, obj, "oldSocketId", c->oldSocketId) || !setInt(env, obj, "state", c->state) ||
      !setInt(env, obj, "connectionType", c->connectionType))
    return false;
  if (c->clientIP && !setText(env, obj, "clientIP", c->clientIP)) return false;
  if (c->clientHostname && !setText(env, obj, "clientHostname", c->clientHostname)) return false;
  if (!setInt(env, obj, "pingTimeout", static_cast<jint>(c->pingTimeout)) ||
      !setInt(env, obj, "majorVersion", static_cast<jint>(c->majorVersion)) ||
      !setInt(env, obj, "minorVersion", static_cast<jint>(c->minorVersion)) ||
      !setInt(env, obj, "protocolType", static_cast<jint>(c->protocolType)))
    return false;
  if (!isNew) return true;
  return setObject(env, obj, "userSpecObject", "Ljava/lang/Object;", userSpecObject) &&
         setLong(env, obj, "troxChannelCPtr", handle);
}

void copyError(JNIEnv *env, jobject errorObj, const TroxError &error,
               const TroxChannel *callChannel) {
  if (!errorObj) return;
  if (!setInt(env, errorObj, "errorId", error.errorId) ||
      !setInt(env, errorObj, "sysError", static_cast<jint>(error.sysError)))
    return;
  char text[TROX_ERROR_TEXT_SIZE + 1];
  memcpy(text, error.text, TROX_ERROR_TEXT_SIZE);
  text[TROX_ERROR_TEXT_SIZE] = '\0';
  if (!setText(env, errorObj, "text", text)) return;
  // Only the record this call was given is read back: the error never leads
  // to any other address.
  if (!callChannel || error.channel != callChannel) return;
  jobject channelObj = nullptr;
  if (!getObject(env, errorObj, "channel", "L" TROX_JAVA_PACKAGE "TroxChannel;", &channelObj) ||
      !channelObj)
    return;
  copyChannel(env, channelObj, callChannel, false, nullptr, 0);
  env->DeleteLocalRef(channelObj);
}

void copyErrorText(JNIEnv *env, jobject errorObj, const char *text) {
  TroxError e{};
  e.errorId = TROX_RET_FAILURE;
  snprintf(e.text, sizeof e.text, "%s", text);
  copyError(env, errorObj, e, nullptr);
}

void copyMissing(JNIEnv *env, jobject errorObj, const char *file, int line, const char *call,
                 const char *name) {
  TroxError e{};
  troxSetError(&e, nullptr, TROX_RET_FAILURE, file, line, "%s(): %s is NULL", call, name);
  copyError(env, errorObj, e, nullptr);
}

jobject newBufferObject(JNIEnv *env, TroxBuffer *b, bool copy, int64_t owner, bool readBuffer) {
  if (b->length > static_cast<uint32_t>(INT32_MAX)) return nullptr;
  jsize length = static_cast<jsize>(b->length);
  jbyteArray array = env->NewByteArray(length);
  if (!array || failed(env)) {
    failed(env);
    return nullptr;
  }
  if (copy && length > 0) {
    env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte *>(b->data));
    if (failed(env)) return nullptr;
  }
  jclass byteBuffer = classNamed(env, "java/nio/ByteBuffer");
  if (!byteBuffer) return nullptr;
  jmethodID wrap = methodIn(env, byteBuffer, "wrap", "([B)Ljava/nio/ByteBuffer;", true);
  if (!wrap) return nullptr;
  jobject wrapped = env->CallStaticObjectMethod(byteBuffer, wrap, array);
  if (failed(env) || !wrapped) return nullptr;
  // The object is of exactly this class: its field is looked up there.
  jclass bufferClass = classNamed(env, TROX_JAVA_PACKAGE "TroxBufferInternal");
  if (!bufferClass) return nullptr;
  jmethodID ctor = methodIn(env, bufferClass, "<init>", "(Ljava/nio/ByteBuffer;I)V", false);
  jfieldID handleField = ctor ? fieldIn(env, bufferClass, "troxBufferCPtr", "J") : nullptr;
  if (!handleField) return nullptr;
  jobject obj = env->NewObject(bufferClass, ctor, wrapped, length);
  if (failed(env) || !obj) return nullptr;
  int64_t handle = handleAdd(HandleKind::kBuffer, b, owner, b->length, readBuffer);
  if (handle == 0) return nullptr;
  env->SetLongField(obj, handleField, handle);
  return obj;
}

bool copyBufferIn(JNIEnv *env, jobject bufferObj, const HandleEntry &entry) {
  auto *b = static_cast<TroxBuffer *>(entry.record);
  if (entry.readBuffer) return true;
  jint length = 0;
  if (!getInt(env, bufferObj, "length", &length)) return false;
  jobject array = nullptr;
  if (!callObject(env, bufferObj, "getBackingArray", "()[B", &array)) return false;
  if (length < 0 || static_cast<uint32_t>(length) > entry.room) return false;
  if (!array) return false;
  jsize arrayLength = env->GetArrayLength(static_cast<jarray>(array));
  if (static_cast<uint32_t>(arrayLength) > entry.room) return false;
  if (arrayLength > 0) {
    env->GetByteArrayRegion(static_cast<jbyteArray>(array), 0, arrayLength,
                            reinterpret_cast<jbyte *>(b->data));
    if (failed(env)) return false;
  }
  b->length = static_cast<uint32_t>(length);
  return true;
}

}  // namespace troxjni
