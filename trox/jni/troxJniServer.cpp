// Native methods of TroxServer: accept with the wake-up bookkeeping of the
// server socket, server ioctl, information, buffer usage and close, each
// on the record pinned for the length of the call.
#include <jni.h>

#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxImpl_int.h"
#include "jni/troxJniHandles_int.h"
#include "jni/troxJniUtil_int.h"
#include "jni/troxJniWakeup_int.h"

using namespace troxjni;

#undef TROX_JNI_SOURCE
#define TROX_JNI_SOURCE "jni/troxJniServer.cpp"

namespace troxjni {
jobject newChannelObject(JNIEnv *env, TroxChannel *chnl, jobject userSpec, bool blocking,
                         jobject server, jobject error, const char *call);
}


#define TROX_SERVER_NATIVE(type, name) \
  JNIEXPORT type JNICALL Java_com_orlekhalvane_trox_transport_TroxServer_##name

extern "C" {

TROX_SERVER_NATIVE(jobject, troxAccept)
(JNIEnv *env, jobject, jobject server, jobject options, jobject error) {
  LocalFrame frame(env);
  TroxAcceptOptions o{};
  bool nakMount = false;
  jobject userSpec = nullptr;
  if (!options || !getBool(env, options, "nakMount", &nakMount) ||
      !getObject(env, options, "userSpecObject", "Ljava/lang/Object;", &userSpec))
    return nullptr;
  o.nakMount = nakMount;
  Pin pin;
  TroxServer *srvr = pin.server(env, server);
  if (!srvr) {
    TROX_JNI_MISSING(env, error, "troxAccept", "srvr");
    return nullptr;
  }
  TroxError e{};
  TroxChannel *chnl = troxAccept(srvr, &o, &e);
  jobject obj = nullptr;
  if (chnl) {
    if (!userSpec && !getObject(env, server, "userSpecObject", "Ljava/lang/Object;", &userSpec)) {
      TroxError ignored{};
      troxCloseChannel(chnl, &ignored);
    } else if (callVoid(env, server, "acceptJavaServer", "()V")) {
      obj = newChannelObject(env, chnl, userSpec, false, server, error, "troxAccept");
    } else {
      TroxError ignored{};
      troxCloseChannel(chnl, &ignored);
    }
  } else {
    copyError(env, error, e, nullptr);
    // The wake-up queue is drained by every accept call: a connection to
    // the wake-up port that no client caused (another local program's)
    // then costs one empty wake-up, never a selector that spins.
    callVoid(env, server, "acceptJavaServer", "()V");
  }
  // Watched again whether or not the accept succeeded.
  wakeWatchRead(srvr->socketId);
  return frame.pop(obj);
}

TROX_SERVER_NATIVE(jint, troxServerIoctl)
(JNIEnv *env, jobject, jobject server, jint code, jobject value, jobject error) {
  LocalFrame frame(env);
  Pin pin;
  TroxServer *srvr = pin.server(env, server);
  if (!srvr) {
    TROX_JNI_MISSING(env, error, "troxServerIoctl", "srvr");
    return -1;
  }
  if ((code != 8 && code != 10) || !value) return -1;
  jint number = 0;
  if (!callInt(env, value, "intValue", "()I", &number)) return -1;
  int32_t v = number;
  TroxError e{};
  int32_t rc = troxServerIoctl(srvr, code, &v, &e);
  if (rc < 0) copyError(env, error, e, nullptr);
  return rc;
}

TROX_SERVER_NATIVE(jint, troxGetServerInfo)
(JNIEnv *env, jobject, jobject server, jobject info, jobject error) {
  LocalFrame frame(env);
  Pin pin;
  TroxServer *srvr = pin.server(env, server);
  if (!srvr) {
    TROX_JNI_MISSING(env, error, "troxGetServerInfo", "srvr");
    return -1;
  }
  if (!info) return -1;
  TroxServerInfo si{};
  TroxError e{};
  int32_t rc = troxGetServerInfo(srvr, &si, &e);
  if (rc != 0) {
    copyError(env, error, e, nullptr);
    return rc;
  }
  if (!setInt(env, info, "currentBufferUsage", si.currentBufferUsage) ||
      !setInt(env, info, "peakBufferUsage", si.peakBufferUsage))
    return -1;
  return 0;
}

TROX_SERVER_NATIVE(jint, troxServerBufferUsage)
(JNIEnv *env, jobject, jobject server, jobject error) {
  LocalFrame frame(env);
  Pin pin;
  TroxServer *srvr = pin.server(env, server);
  if (!srvr) {
    TROX_JNI_MISSING(env, error, "troxServerBufferUsage", "srvr");
    return -1;
  }
  TroxError e{};
  int32_t rc = troxServerBufferUsage(srvr, &e);
  if (rc < 0) copyError(env, error, e, nullptr);
  return rc;
}

TROX_SERVER_NATIVE(jint, troxCloseServer)(JNIEnv *env, jobject, jobject server, jobject error) {
  LocalFrame frame(env);
  Pin pin;
  TroxServer *srvr = pin.server(env, server);
  if (!srvr) {
    TROX_JNI_MISSING(env, error, "troxCloseServer", "srvr");
    return -1;
  }
  // troxJniUnwatchServer
  int32_t port = wakeFindServer(srvr->socketId);
  if (port >= 0) {
    if (!callVoid(env, server, "closeJavaServer", "(I)V", static_cast<jint>(port))) return -1;
    wakeRemoveServer(srvr->socketId);
  }
  uint32_t others = 0;
  // Of two closes at once, the second finds the handle stale.
  if (!handleEnd(HandleKind::kServer, pin.handle(), &others)) {
    TROX_JNI_MISSING(env, error, "troxCloseServer", "srvr");
    return -1;
  }
  // An accept of another thread still uses the record: it is made to return
  // and the close waits for it; one that does not return in time ends the
  // record when it does.
  if (others > 0) {
    troxWakeServer(srvr);
    handleAwaitAlone(HandleKind::kServer, pin.handle(), kCloseWaitMs);
  }
  if (!pin.leave()) return 0;
  TroxError e{};
  int32_t rc = endServer(srvr, &e);
  if (rc < 0) copyError(env, error, e, nullptr);
  return rc;
}

}  // extern "C"
