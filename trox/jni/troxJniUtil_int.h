// JNI helpers of the transport module's native methods: local frames,
// exception checks after every look-up and upcall, field access by name,
// texts in both directions, and the copies of channel, error and buffer
// records into Java objects.
#ifndef TROX_JNI_TROXJNIUTIL_INT_H
#define TROX_JNI_TROXJNIUTIL_INT_H

#include <jni.h>
#include <stdint.h>

#include "Trox/Impl/trox.h"
#include "jni/troxJniHandles_int.h"

namespace troxjni {

#define TROX_JAVA_PACKAGE "com/orlekhalvane/trox/transport/"

// The longest Java text an option record or ioctl 7 takes, without its NUL.
constexpr jsize kTextMax = 255;

// A local reference frame for one native call: every local reference made
// inside is freed when the frame ends, except the one handed to pop().
class LocalFrame {
 public:
  explicit LocalFrame(JNIEnv *env);
  ~LocalFrame();
  jobject pop(jobject result);
  LocalFrame(const LocalFrame &) = delete;
  LocalFrame &operator=(const LocalFrame &) = delete;

 private:
  JNIEnv *env_;
  bool pushed_;
};

// Clears a pending exception; true when there was one.
bool failed(JNIEnv *env);

// The field of an object's class; nullptr (exception cleared) when the
// object is null or has no such field.
jfieldID fieldOf(JNIEnv *env, jobject obj, const char *name, const char *sig);

bool getInt(JNIEnv *env, jobject obj, const char *name, jint *out);
bool getBool(JNIEnv *env, jobject obj, const char *name, bool *out);
bool getLong(JNIEnv *env, jobject obj, const char *name, jlong *out);
bool getObject(JNIEnv *env, jobject obj, const char *name, const char *sig, jobject *out);
bool setInt(JNIEnv *env, jobject obj, const char *name, jint value);
bool setBool(JNIEnv *env, jobject obj, const char *name, bool value);
bool setLong(JNIEnv *env, jobject obj, const char *name, jlong value);
bool setObject(JNIEnv *env, jobject obj, const char *name, const char *sig, jobject value);
// Sets a String field to a new string made from a native text.
bool setText(JNIEnv *env, jobject obj, const char *name, const char *text);

// A Java string from native bytes: UTF-8 when the bytes are valid UTF-8,
// else each byte as one Latin-1 character. nullptr when out of memory.
jstring newText(JNIEnv *env, const char *text);

// How reading a Java text into a 256-byte buffer went. A null string
// leaves the text empty; a text longer than 255 bytes is refused.
enum class TextRead { kOk, kTooLong, kFailed };
TextRead readText(JNIEnv *env, jstring value, char (&buffer)[kTextMax + 1]);
TextRead readTextField(JNIEnv *env, jobject obj, const char *name, char (&buffer)[kTextMax + 1]);

// Upcalls: false when the method is missing or threw (exception cleared).
bool callVoid(JNIEnv *env, jobject obj, const char *name, const char *sig, ...);
bool callBool(JNIEnv *env, jobject obj, const char *name, const char *sig, bool *out, ...);
bool callInt(JNIEnv *env, jobject obj, const char *name, const char *sig, jint *out, ...);
bool callObject(JNIEnv *env, jobject obj, const char *name, const char *sig, jobject *out, ...);

// A new object of a class of the transport package (or another class by its
// full name) through the given constructor; nullptr on any failure.
jobject newObject(JNIEnv *env, const char *className, const char *ctorSig, ...);

// A record pinned for one native call (see handlePin): a channel or server
// closed by another thread meanwhile is ended when the last call pinning it
// lets go, on that call's thread, so nothing a call uses is freed under it.
// A buffer is pinned exclusively together with the channel that gave it out.
class Pin {
 public:
  Pin() = default;
  ~Pin();
  Pin(const Pin &) = delete;
  Pin &operator=(const Pin &) = delete;
  // The record of the handle in the object's long field, pinned; nullptr for
  // a null object, a missing field, 0, a stale or made-up handle (and for a
  // buffer another call holds, or whose channel is closed).
  TroxChannel *channel(JNIEnv *env, jobject channel);
  TroxServer *server(JNIEnv *env, jobject server);
  TroxBuffer *buffer(JNIEnv *env, jobject buffer);
  int64_t handle() const { return handle_; }
  const HandleEntry &entry() const { return entry_; }
  // The channel that gave out a pinned buffer.
  TroxChannel *owner() const { return owner_ ? static_cast<TroxChannel *>(ownerEntry_.record) : nullptr; }
  // Lets go now; true when the caller is the last of a record whose end was
  // asked and is to end it itself (the destructor ends it otherwise).
  bool leave();

 private:
  void *take(JNIEnv *env, jobject obj, const char *field, HandleKind kind);
  HandleKind kind_ = HandleKind::kChannel;
  int64_t handle_ = 0;
  HandleEntry entry_;
  int64_t owner_ = 0;  // a buffer's channel, pinned with it
  HandleEntry ownerEntry_;
  bool gated_ = false;  // inside the gate (see gateEnter) until the destructor
  uint32_t ticket_ = 0;  // the generation the gate let this call in with
};

// How long a close waits for the calls of other threads on its record to
// return once they were woken (they return at once, unless a transport
// offers no way to wake them).
constexpr uint32_t kCloseWaitMs = 1000;

// The end of a closed record once no call uses it any more: the channel's
// socket leaves the watch sets, the API closes the channel, the buffers it
// gave out go stale. The server's likewise.
int32_t endChannel(TroxChannel *chnl, int64_t handle, TroxError *error);
int32_t endServer(TroxServer *srvr, TroxError *error);

// troxJniCopyChannel: the channel fields in their order; for a new channel
// object also its userSpecObject and troxChannelCPtr.
bool copyChannel(JNIEnv *env, jobject obj, const TroxChannel *chnl, bool isNew,
                 jobject userSpecObject, int64_t handle);
// troxJniCopyError: errorId, sysError, text, then the fields of the error's
// channel object when the error names callChannel.
void copyError(JNIEnv *env, jobject errorObj, const TroxError &error,
               const TroxChannel *callChannel);
// The error that no API call produced: errorId -1, the text as given.
void copyErrorText(JNIEnv *env, jobject errorObj, const char *text);
// The error of a call whose record is missing (closed, stale, made up, or
// the library uninitialised), as the API gives it for a null record:
// errorId -1, "<file:line> call(): name is NULL". The calling file defines
// TROX_JNI_SOURCE as its name.
void copyMissing(JNIEnv *env, jobject errorObj, const char *file, int line, const char *call,
                 const char *name);
#define TROX_JNI_MISSING(env, errorObj, call, name) \
  copyMissing((env), (errorObj), TROX_JNI_SOURCE, __LINE__, (call), (name))

// troxJniNewBufferObject: a TroxBufferInternal over a new array of the
// buffer's length (the data copied in when asked), holding a new handle.
jobject newBufferObject(JNIEnv *env, TroxBuffer *buffer, bool copy, int64_t owner, bool readBuffer);
// troxJniCopyBufferIn: the Java bytes into the native buffer after the
// bounds checks; false (nothing copied) when a check or a look-up fails. A
// message handed out by read is never written into: the API refuses it.
bool copyBufferIn(JNIEnv *env, jobject bufferObj, const HandleEntry &entry);

}  // namespace troxjni

#endif
