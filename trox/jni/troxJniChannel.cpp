// Native methods of TroxChannel: the handshake step, read, buffers, write,
// pack, flush, ping, ioctl, information and close, each on the record its
// Java object's handle names, pinned for the length of the call.
#include <jni.h>
#include <string.h>

#include <initializer_list>

#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxImpl_int.h"
#include "jni/troxJniHandles_int.h"
#include "jni/troxJniUtil_int.h"
#include "jni/troxJniWakeup_int.h"

using namespace troxjni;

#undef TROX_JNI_SOURCE
#define TROX_JNI_SOURCE "jni/troxJniChannel.cpp"

namespace {


// A negative result goes to the error object before it is returned.
jint finish(JNIEnv *env, jobject error, int32_t rc, const TroxError &e, const TroxChannel *chnl) {
  if (rc < 0) copyError(env, error, e, chnl);
  return rc;
}

using ChannelCall = int32_t (*)(TroxChannel *, TroxError *);

// What a call may send on the channel's socket may wake a channel of this
// process at the other end; kOther may send or close in ways that a peer
// covered by this channel's writes cannot account for.
enum class Sends { kNo, kYes, kFlush, kOther };

jint simpleCall(JNIEnv *env, jobject channel, jobject error, const char *name, ChannelCall call,
               Sends sends = Sends::kNo) {
  LocalFrame frame(env);
  Pin pin;
  TroxChannel *chnl = pin.channel(env, channel);
  if (!chnl) {
    TROX_JNI_MISSING(env, error, name, "chnl");
    return -1;
  }
  if (sends == Sends::kOther) wakeLeavePeer(chnl->socketId);
  TroxError e{};
  const bool claims = sends == Sends::kYes || sends == Sends::kFlush;
  const PeerWake claim = claims ? wakeClaimPeer(chnl->socketId) : PeerWake{};
  const int32_t rc = call(chnl, &e);
  // A ping left queued goes out with the next flush; what another call sent
  // meanwhile is for the notifier to find.
  if (sends == Sends::kYes && rc > 0) wakeNoteQueued(chnl->socketId);
  if (sends == Sends::kOther) wakeLeavePeer(chnl->socketId);
  if (sends == Sends::kFlush) {
    wakeFinishFlush(claim, rc);
  } else {
    wakeFinishPeer(claim);
  }
  return finish(env, error, rc, e, chnl);
}

}  // namespace

#define TROX_CHANNEL_NATIVE(type, name) \
  JNIEXPORT type JNICALL Java_com_orlekhalvane_trox_transport_TroxChannel_##name

extern "C" {

TROX_CHANNEL_NATIVE(jint, troxInitChannel)
(JNIEnv *env, jobject, jobject channel, jobject inProg, jobject error) {
  LocalFrame frame(env);
  Pin pin;
  TroxChannel *chnl = pin.channel(env, channel);
  if (!chnl) {
    TROX_JNI_MISSING(env, error, "troxInitChannel", "chnl");
    return -1;
  }
  if (!callVoid(env, channel, "clearJavaChannel", "()V")) return -1;
  wakeLeavePeer(chnl->socketId);
  TroxInProgInfo info{};
  TroxError e{};
  int32_t rc = troxInitChannel(chnl, &info, &e);
  // The step has read what woke the channel: its socket wakes again for
  // what arrives from now on (or what is still unread). What it sent is for
  // the notifier to find at the other end.
  wakeRearmRead(chnl->socketId);
  wakeLeavePeer(chnl->socketId);
  if (rc < 0) return finish(env, error, rc, e, chnl);
  if (!copyChannel(env, channel, chnl, false, nullptr, 0)) return -1;
  if (inProg) {
    jobject oldChannel = nullptr, newChannel = nullptr;
    const char *sig = "Ljava/nio/channels/SocketChannel;";
    if (!setInt(env, inProg, "flags", info.flags) ||
        !getObject(env, channel, "oldScktChannel", sig, &oldChannel) ||
        !getObject(env, channel, "scktChannel", sig, &newChannel) ||
        !setObject(env, inProg, "oldScktChannel", sig, oldChannel) ||
        !setObject(env, inProg, "newScktChannel", sig, newChannel))
      return -1;
  }
  if (rc == 2 && (info.flags & 1)) {
    wakeUnwatchRead(info.oldSocket);
    if (!callVoid(env, channel, "writeJavaChannel", "(II)V", static_cast<jint>(chnl->socketId),
                  static_cast<jint>(chnl->connectionType)))
      return -1;
  }
  return rc;
}

TROX_CHANNEL_NATIVE(jobject, troxRead)
(JNIEnv *env, jobject, jobject channel, jobject readArgs, jobject error) {
  LocalFrame frame(env);
  Pin pin;
  TroxChannel *chnl = pin.channel(env, channel);
  if (!chnl) {
    // Never a "read again" value left from an earlier read: a reader's loop ends.
    TROX_JNI_MISSING(env, error, "troxRead", "chnl");
    if (readArgs) setInt(env, readArgs, "readRet", TROX_RET_FAILURE);
    return nullptr;
  }
  // The wake-up bytes are only drained: a close of another thread may have
  // closed the wake-up connection already, and the read then ends with the
  // channel's error.
  callVoid(env, channel, "clearJavaChannel", "()V");
  const int64_t handle = pin.handle();
  // A read the library refuses (a channel no longer active) leaves readRet
  // as it was: the failure it reports, never a "read again".
  int32_t readRet = TROX_RET_FAILURE;
  TroxError e{};
  TroxBuffer *b = troxRead(chnl, &readRet, &e);
  // A read may end the channel (its last peer gone): Java sees its state.
  setInt(env, channel, "state", __atomic_load_n(&chnl->state, __ATOMIC_ACQUIRE));
  // The next readable episode wakes again. A whole message with nothing
  // behind it may leave the socket to the peer's writes (see the notifier).
  const int32_t socket = chnl->socketId;
  if (readRet == 0 && b) {
    wakeRearmReadWhole(socket);
  } else {
    wakeRearmRead(socket);
    // A failed read may have closed or changed the connection: a peer this
    // channel's writes cover goes back to the notifier.
    if (readRet < 0 && readRet != TROX_RET_READ_WOULD_BLOCK && readRet != TROX_RET_READ_PING)
      wakeLeavePeer(socket);
  }
  jobject result = nullptr;
  if (readRet >= 0 && b) {
    // The channel's message record is reused by its next read.
    handleDropOwned(handle, true);
    result = newBufferObject(env, b, true, handle, true);
  } else {
    copyError(env, error, e, chnl);
  }
  if (readRet == TROX_RET_SOCKET_CHANGED) wakeUnwatchRead(chnl->oldSocketId);
  if (readArgs) setInt(env, readArgs, "readRet", readRet);
  return frame.pop(result);
}

TROX_CHANNEL_NATIVE(jobject, troxGetBuffer)
(JNIEnv *env, jobject, jobject channel, jint size, jboolean packable, jobject error) {
  LocalFrame frame(env);
  Pin pin;
  TroxChannel *chnl = pin.channel(env, channel);
  if (!chnl) {
    TROX_JNI_MISSING(env, error, "troxGetBuffer", "chnl");
    return nullptr;
  }
  if (size < 0) return nullptr;
  const int64_t handle = pin.handle();
  TroxError e{};
  TroxBuffer *b = troxGetBuffer(chnl, static_cast<uint32_t>(size), packable ? 1 : 0, &e);
  if (!b) {
    copyError(env, error, e, chnl);
    return nullptr;
  }
  jobject obj = newBufferObject(env, b, false, handle, false);
  if (!obj) {
    TroxError ignored{};
    troxReleaseBuffer(b, &ignored);
  }
  return frame.pop(obj);
}

TROX_CHANNEL_NATIVE(jint, troxReleaseBuffer)(JNIEnv *env, jobject, jobject buffer, jobject error) {
  LocalFrame frame(env);
  Pin pin;
  TroxBuffer *b = pin.buffer(env, buffer);
  TroxError e{};
  int32_t rc = troxReleaseBuffer(b, &e);
  if (rc != 0) {
    copyError(env, error, e, pin.owner());
    return rc;
  }
  handleDrop(HandleKind::kBuffer, pin.handle());
  return 0;
}

TROX_CHANNEL_NATIVE(jobject, troxPackBuffer)
(JNIEnv *env, jobject, jobject channel, jobject buffer, jobject error) {
  LocalFrame frame(env);
  Pin pin, bufferPin;
  TroxChannel *chnl = pin.channel(env, channel);
  if (!chnl) {
    TROX_JNI_MISSING(env, error, "troxPackBuffer", "chnl");
    return nullptr;
  }
  TroxBuffer *b = bufferPin.buffer(env, buffer);
  if (!b || !copyBufferIn(env, buffer, bufferPin.entry())) return nullptr;
  const int64_t handle = bufferPin.handle();
  const HandleEntry &entry = bufferPin.entry();
  TroxError e{};
  TroxBuffer *packed = troxPackBuffer(chnl, b, &e);
  if (!packed) {
    copyError(env, error, e, chnl);
    return nullptr;
  }
  // The record moved on behind the packed message: the old object's room no
  // longer fits it, so only the new object names it.
  handleDrop(HandleKind::kBuffer, handle);
  return frame.pop(newBufferObject(env, packed, false, entry.owner, false));
}

TROX_CHANNEL_NATIVE(jint, troxWrite)
(JNIEnv *env, jobject, jobject channel, jobject buffer, jint priority, jint flags,
 jobject writeArgs, jobject error) {
  LocalFrame frame(env);
  Pin pin, bufferPin;
  TroxChannel *chnl = pin.channel(env, channel);
  if (!chnl) {
    TROX_JNI_MISSING(env, error, "troxWrite", "chnl");
    return -1;
  }
  TroxBuffer *b = bufferPin.buffer(env, buffer);
  if (!b || !copyBufferIn(env, buffer, bufferPin.entry())) return -1;
  const int64_t handle = bufferPin.handle();
  int32_t written = 0, uncompressed = 0;
  TroxError e{};
  int32_t rc =
      troxWrite(chnl, b, priority, static_cast<uint8_t>(flags), &written, &uncompressed, &e);
  // Nothing left queued: what the write sent may have made a channel of
  // this process readable (with bytes queued the caller flushes next).
  if (rc == 0) {
    wakePeerAfterWrite(chnl->socketId);
  } else if (rc > 0) {
    wakeNoteQueued(chnl->socketId);
  } else {
    wakeLeavePeer(chnl->socketId);  // a failed write may have sent a part
  }
  if (rc < 0) return finish(env, error, rc, e, chnl);
  handleDrop(HandleKind::kBuffer, handle);  // the record went back to the channel
  if (writeArgs) {
    setInt(env, writeArgs, "bytesWritten", written) &&
        setInt(env, writeArgs, "uncompressedBytesWritten", uncompressed);
  }
  return rc;
}

TROX_CHANNEL_NATIVE(jint, troxFlush)(JNIEnv *env, jobject, jobject channel, jobject error) {
  return simpleCall(env, channel, error, "troxFlush", troxFlush, Sends::kFlush);
}

TROX_CHANNEL_NATIVE(jint, troxPing)(JNIEnv *env, jobject, jobject channel, jobject error) {
  return simpleCall(env, channel, error, "troxPing", troxPing, Sends::kYes);
}

TROX_CHANNEL_NATIVE(jint, troxReconnectClient)
(JNIEnv *env, jobject, jobject channel, jobject error) {
  return simpleCall(env, channel, error, "troxReconnectClient", troxReconnectClient, Sends::kOther);
}

TROX_CHANNEL_NATIVE(jint, troxBufferUsage)(JNIEnv *env, jobject, jobject channel, jobject error) {
  return simpleCall(env, channel, error, "troxBufferUsage", troxBufferUsage);
}

TROX_CHANNEL_NATIVE(jint, troxIoctl)
(JNIEnv *env, jobject, jobject channel, jint code, jobject value, jobject error) {
  LocalFrame frame(env);
  Pin pin;
  TroxChannel *chnl = pin.channel(env, channel);
  if (!chnl) {
    TROX_JNI_MISSING(env, error, "troxIoctl", "chnl");
    return -1;
  }
  if (!value) return -1;
  wakeLeavePeer(chnl->socketId);
  struct LeaveAfter {  // what the call sent is for the notifier to find
    int32_t socket;
    ~LeaveAfter() { wakeLeavePeer(socket); }
  } leaveAfter{chnl->socketId};
  TroxError e{};
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 9: {
      jint number = 0;
      if (!callInt(env, value, "intValue", "()I", &number)) return -1;
      int32_t v = number;
      return finish(env, error, troxIoctl(chnl, code, &v, &e), e, chnl);
    }
    case 7: {
      jclass stringClass = env->FindClass("java/lang/String");
      if (!stringClass || failed(env) || !env->IsInstanceOf(value, stringClass)) return -1;
      char text[kTextMax + 1];
      if (readText(env, static_cast<jstring>(value), text) != TextRead::kOk) return -1;
      return finish(env, error, troxIoctl(chnl, code, text, &e), e, chnl);
    }
    default:
      return -1;
  }
}

TROX_CHANNEL_NATIVE(jint, troxGetChannelInfo)
(JNIEnv *env, jobject, jobject channel, jobject info, jobject error) {
  LocalFrame frame(env);
  Pin pin;
  TroxChannel *chnl = pin.channel(env, channel);
  if (!chnl) {
    TROX_JNI_MISSING(env, error, "troxGetChannelInfo", "chnl");
    return -1;
  }
  if (!info) return -1;
  TroxChannelInfo ci{};
  TroxError e{};
  int32_t rc = troxGetChannelInfo(chnl, &ci, &e);
  if (rc != 0) {
    copyError(env, error, e, chnl);
    return rc;
  }
  char strategy[32];
  memcpy(strategy, ci.priorityFlushStrategy, 31);
  strategy[31] = '\0';
  struct IntField {
    const char *name;
    uint32_t value;
  };
  for (IntField f :
       {IntField{"maxFragmentSize", ci.maxFragmentSize},
        IntField{"maxOutputBuffers", ci.maxOutputBuffers},
        IntField{"guaranteedOutputBuffers", ci.guaranteedOutputBuffers},
        IntField{"numInputBuffers", ci.numInputBuffers}, IntField{"pingTimeout", ci.pingTimeout}}) {
    if (!setInt(env, info, f.name, static_cast<jint>(f.value))) return -1;
  }
  if (!setBool(env, info, "clientToServerPings", ci.clientToServerPings) ||
      !setBool(env, info, "serverToClientPings", ci.serverToClientPings))
    return -1;
  for (IntField f : {IntField{"tcpSendBufSize", ci.tcpSendBufSize},
                     IntField{"tcpRecvBufSize", ci.tcpRecvBufSize},
                     IntField{"compressionType", ci.compressionType},
                     IntField{"compressionThreshold", ci.compressionThreshold}}) {
    if (!setInt(env, info, f.name, static_cast<jint>(f.value))) return -1;
  }
  if (!setText(env, info, "priorityFlushStrategy", strategy)) return -1;
  jobject stats = newObject(env, TROX_JAVA_PACKAGE "TroxMCastStats", "()V");
  if (!stats) return -1;
  struct LongField {
    const char *name;
    uint64_t value;
  };
  for (LongField f :
       {LongField{"mcastSent", ci.mcastSent}, LongField{"mcastRcvd", ci.mcastRcvd},
        LongField{"unicastSent", ci.unicastSent}, LongField{"unicastRcvd", ci.unicastRcvd},
        LongField{"gapsDetected", ci.gapsDetected}, LongField{"retransReqSent", ci.retransReqSent},
        LongField{"retransReqRcvd", ci.retransReqRcvd},
        LongField{"retransPktsSent", ci.retransPktsSent},
        LongField{"retransPktsRcvd", ci.retransPktsRcvd}}) {
    if (!setLong(env, stats, f.name, static_cast<jlong>(f.value))) return -1;
  }
  if (!setObject(env, info, "multicastStats", "L" TROX_JAVA_PACKAGE "TroxMCastStats;", stats))
    return -1;
  return 0;
}

TROX_CHANNEL_NATIVE(jint, troxCloseChannel)(JNIEnv *env, jobject, jobject channel, jobject error) {
  LocalFrame frame(env);
  Pin pin;
  TroxChannel *chnl = pin.channel(env, channel);
  uint32_t others = 0;
  // Of two closes at once, the second finds the handle stale.
  if (!chnl || !handleEnd(HandleKind::kChannel, pin.handle(), &others)) {
    TROX_JNI_MISSING(env, error, "troxCloseChannel", "chnl");
    return -1;
  }
  // Java closes its wake-up connection; a failure there does not keep the
  // channel open.
  callVoid(env, channel, "writeJavaChannel", "(II)V", 0, static_cast<jint>(chnl->connectionType));
  wakeLeavePeer(chnl->socketId);
  wakeUnwatch(chnl->socketId);
  // Calls of other threads still use the record: they are made to return
  // (a blocked read among them) and the close waits for them; one that does
  // not return in time ends the record when it does.
  const int64_t handle = pin.handle();
  if (others > 0) {
    troxWakeChannel(chnl);
    handleAwaitAlone(HandleKind::kChannel, handle, kCloseWaitMs);
  }
  if (!pin.leave()) return 0;
  TroxError e{};
  int32_t rc = endChannel(chnl, handle, &e);
  return finish(env, error, rc, e, chnl);
}

}  // extern "C"
