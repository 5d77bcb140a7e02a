// Native methods of TroxTransport: initialise and uninitialise with the
// wake-up machinery, connect and bind from Java option objects, the version
// texts, host look-up and the user name.
#include <jni.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxImpl_int.h"
#include "jni/troxJniHandles_int.h"
#include "jni/troxJniUtil_int.h"
#include "jni/troxJniWakeup_int.h"

using namespace troxjni;

namespace {

// Successful initialises through Java not yet matched by an uninitialise;
// when the last is matched the API frees every record.
std::atomic<int> javaInits{0};

// Orders the initialises and uninitialises of Java threads.
std::mutex &lifeOrder() {
  static std::mutex *m = new std::mutex;  // outlives every thread that may still call in
  return *m;
}

// The end of the last uninitialise once no call of its generation is inside
// any more. The wake-up machinery and the library count their starts: when
// a new generation began meanwhile, this ends only the old one's share and
// leaves the new one's notifier and records running.
void finishUninitialize() {
  wakeStop();
  troxUninitialize();
}

// A call refused at the gate fails as it would once the last uninitialise
// has run.
std::nullptr_t refused(TroxError *e, const char *call) {
  troxSetError(e, nullptr, TROX_RET_INIT_NOT_INITIALIZED, "jni/troxJniTransport.cpp", __LINE__,
               "%s() TROX not initialized.\n", call);
  return nullptr;
}

// A call that makes a record enters the gate for its length (see gateEnter).
class GateCall {
 public:
  GateCall() : ticket_(gateEnter()) {}
  ~GateCall() {
    if (ticket_ != 0) gateLeave(ticket_);
  }
  bool inside() const { return ticket_ != 0; }
  GateCall(const GateCall &) = delete;
  GateCall &operator=(const GateCall &) = delete;

 private:
  uint32_t ticket_;
};

// The texts of a connect options record, each in a 256-byte buffer.
struct ConnectTexts {
  char objectName[kTextMax + 1];
  char net[6][kTextMax + 1];
};

// Reads the text fields of a network object into the buffers in order;
// false on a failed look-up or a text too long.
bool readNetTexts(JNIEnv *env, jobject net, const char *const *names, int count, ConnectTexts &t) {
  for (int i = 0; i < count; ++i)
    if (readTextField(env, net, names[i], t.net[i]) != TextRead::kOk) return false;
  return true;
}

// troxJniCopyConnectOptions: false ends the read at the first failure.
bool readConnectOptions(JNIEnv *env, jobject obj, TroxConnectOptions &o, ConnectTexts &t,
                        jobject *userSpec) {
  memset(&o, 0, sizeof o);
  memset(&t, 0, sizeof t);
  o.pingTimeout = 60;
  o.guaranteedOutputBuffers = 50;
  o.numInputBuffers = 10;
  if (!obj) return false;
  if (readTextField(env, obj, "objectName", t.objectName) != TextRead::kOk) return false;
  o.objectName = t.objectName;
  jint connectionType = 0;
  if (!getInt(env, obj, "connectionType", &connectionType)) return false;
  o.connectionType = connectionType;
  jobject info = nullptr;
  if (!getObject(env, obj, "connectionInfo", "L" TROX_JAVA_PACKAGE "TroxConnectionInfo;", &info) ||
      !info)
    return false;
  jint type = 0;
  if (!getInt(env, info, "type", &type)) return false;
  if (type == 1) {
    static const char *const names[] = {"recvAddress",   "recvServiceName", "unicastServiceName",
                                        "interfaceName", "sendAddress",     "sendServiceName"};
    jobject net = nullptr;
    if (!getObject(env, info, "segmented", "L" TROX_JAVA_PACKAGE "TroxSegmentedNetwork;", &net) ||
        !net || !readNetTexts(env, net, names, 6, t))
      return false;
    TroxSegmentedConnectionInfo &s = o.connectionInfo.segmented;
    s.recvAddress = t.net[0];
    s.recvServiceName = t.net[1];
    s.unicastServiceName = t.net[2];
    s.interfaceName = t.net[3][0] ? t.net[3] : nullptr;
    s.sendAddress = t.net[4];
    s.sendServiceName = t.net[5];
  } else if (type == 2) {
    static const char *const names[] = {"address", "serviceName", "interfaceName",
                                        "unicastServiceName"};
    jobject net = nullptr;
    if (!getObject(env, info, "unified", "L" TROX_JAVA_PACKAGE "TroxUnifiedNetwork;", &net) ||
        !net || !readNetTexts(env, net, names, 4, t))
      return false;
    TroxUnifiedConnectionInfo &u = o.connectionInfo.unified;
    u.address = t.net[0];
    u.serviceName = t.net[1];
    u.interfaceName = t.net[2][0] ? t.net[2] : nullptr;
    u.unicastServiceName = t.net[3];
  }
  jint value = 0;
  bool flag = false;
  if (!getInt(env, obj, "compressionType", &value)) return false;
  o.compressionType = static_cast<uint32_t>(value);
  if (!getBool(env, obj, "blocking", &flag)) return false;
  o.blocking = flag;
  if (!getInt(env, obj, "pingTimeout", &value)) return false;
  o.pingTimeout = static_cast<uint32_t>(value);
  if (!getInt(env, obj, "guaranteedOutputBuffers", &value)) return false;
  o.guaranteedOutputBuffers = static_cast<uint32_t>(value);
  if (!getInt(env, obj, "numInputBuffers", &value)) return false;
  o.numInputBuffers = static_cast<uint32_t>(value);
  if (!getInt(env, obj, "majorVersion", &value)) return false;
  o.majorVersion = static_cast<uint8_t>(value);
  if (!getInt(env, obj, "minorVersion", &value)) return false;
  o.minorVersion = static_cast<uint8_t>(value);
  if (!getInt(env, obj, "protocolType", &value)) return false;
  o.protocolType = static_cast<uint8_t>(value);
  // The Java object stays with the Java channel object; no native record
  // keeps a Java reference past this call.
  if (!getObject(env, obj, "userSpecObject", "Ljava/lang/Object;", userSpec)) return false;
  jobject tcp = nullptr;
  if (!getObject(env, obj, "tcpOpts", "L" TROX_JAVA_PACKAGE "TroxTcpOpts;", &tcp) || !tcp ||
      !getBool(env, tcp, "tcp_nodelay", &flag))
    return false;
  o.tcpOpts.tcp_nodelay = flag;
  jobject mcast = nullptr;
  if (!getObject(env, obj, "multicastOpts", "L" TROX_JAVA_PACKAGE "TroxMCastOpts;", &mcast) ||
      !mcast || !getBool(env, mcast, "disconnectOnGaps", &flag))
    return false;
  o.multicastOpts.disconnectOnGaps = flag;
  return true;
}

struct BindTexts {
  char serviceName[kTextMax + 1];
  char interfaceName[kTextMax + 1];
};

// troxJniCopyBindOptions.
bool readBindOptions(JNIEnv *env, jobject obj, TroxBindOptions &o, BindTexts &t,
                     jobject *userSpec) {
  memset(&o, 0, sizeof o);
  memset(&t, 0, sizeof t);
  o.serverToClientPings = 1;
  o.clientToServerPings = 1;
  o.pingTimeout = 60;
  o.minPingTimeout = 20;
  o.maxFragmentSize = 6144;
  o.maxOutputBuffers = 50;
  o.guaranteedOutputBuffers = 50;
  o.numInputBuffers = 10;
  if (!obj) return false;
  if (readTextField(env, obj, "serviceName", t.serviceName) != TextRead::kOk ||
      readTextField(env, obj, "interfaceName", t.interfaceName) != TextRead::kOk)
    return false;
  o.serviceName = t.serviceName;
  o.interfaceName = t.interfaceName[0] ? t.interfaceName : nullptr;
  struct IntField {
    const char *name;
    uint32_t *to;
  };
  struct FlagField {  // a boolean, or (with getInt) a byte: the low byte of an int
    const char *name;
    uint8_t *to;
  };
  jint value = 0;
  bool flag = false;
  for (IntField f : {IntField{"compressionType", &o.compressionType},
                     IntField{"compressionLevel", &o.compressionLevel}}) {
    if (!getInt(env, obj, f.name, &value)) return false;
    *f.to = static_cast<uint32_t>(value);
  }
  for (FlagField f : {FlagField{"forceCompression", &o.forceCompression},
                      FlagField{"serverBlocking", &o.serverBlocking},
                      FlagField{"channelsBlocking", &o.channelsBlocking},
                      FlagField{"tcp_nodelay", &o.tcp_nodelay},
                      FlagField{"serverToClientPings", &o.serverToClientPings},
                      FlagField{"clientToServerPings", &o.clientToServerPings}}) {
    if (!getBool(env, obj, f.name, &flag)) return false;
    *f.to = flag;
  }
  if (!getInt(env, obj, "connectionType", &value)) return false;
  o.connectionType = value;
  for (IntField f :
       {IntField{"pingTimeout", &o.pingTimeout}, IntField{"minPingTimeout", &o.minPingTimeout},
        IntField{"maxFragmentSize", &o.maxFragmentSize},
        IntField{"maxOutputBuffers", &o.maxOutputBuffers},
        IntField{"guaranteedOutputBuffers", &o.guaranteedOutputBuffers},
        IntField{"numInputBuffers", &o.numInputBuffers},
        IntField{"sharedPoolSize", &o.sharedPoolSize}}) {
    if (!getInt(env, obj, f.name, &value)) return false;
    *f.to = static_cast<uint32_t>(value);
  }
  if (!getBool(env, obj, "sharedPoolLock", &flag)) return false;
  o.sharedPoolLock = flag;
  for (FlagField f :
       {FlagField{"majorVersion", &o.majorVersion}, FlagField{"minorVersion", &o.minorVersion},
        FlagField{"protocolType", &o.protocolType}}) {
    if (!getInt(env, obj, f.name, &value)) return false;
    *f.to = static_cast<uint8_t>(value);
  }
  return getObject(env, obj, "userSpecObject", "Ljava/lang/Object;", userSpec);
}

// Undoes a connect or accept whose Java side could not be set up.
jobject dropChannel(TroxChannel *chnl, int64_t handle) {
  if (handle) handleDrop(HandleKind::kChannel, handle);
  TroxError ignored{};
  troxCloseChannel(chnl, &ignored);
  return nullptr;
}

}  // namespace

namespace troxjni {

// A new TroxChannelInternal for a channel the API gave out: its fields and
// handle, the wake-up registration, then its blocking mode. nullptr (the
// channel closed, the error filled) when any look-up or upcall fails.
jobject newChannelObject(JNIEnv *env, TroxChannel *chnl, jobject userSpec, bool blocking,
                         jobject server, jobject error, const char *call) {
  char text[128];
  auto fail = [&](const char *what, int64_t handle) {
    snprintf(text, sizeof text, "%s() %s", call, what);
    copyErrorText(env, error, text);
    return dropChannel(chnl, handle);
  };
  jobject obj = newObject(env, TROX_JAVA_PACKAGE "TroxChannelInternal", "()V");
  if (!obj) return fail("could not make the channel object", 0);
  int64_t handle = handleAdd(HandleKind::kChannel, chnl);
  if (handle == 0) return fail("could not give the channel a handle", 0);
  if (!copyChannel(env, obj, chnl, true, userSpec, handle))
    return fail("could not fill the channel object", handle);
  if (!callVoid(env, obj, "connectJavaChannel", "(I)V", static_cast<jint>(wakeListenerPort())) ||
      !callVoid(env, obj, "writeJavaChannel", "(II)V", static_cast<jint>(chnl->socketId),
                static_cast<jint>(chnl->connectionType)))
    return fail("could not open the channel's wake-up connection", handle);
  if ((server && !getBool(env, server, "channelsBlocking", &blocking)) ||
      !callVoid(env, obj, "configureBlockingMode", "(Z)V", blocking ? JNI_TRUE : JNI_FALSE))
    return fail("could not set the channel's blocking mode", handle);
  return obj;
}

}  // namespace troxjni

extern "C" {

JNIEXPORT jint JNICALL Java_com_orlekhalvane_trox_transport_TroxTransport_troxInitialize(
    JNIEnv *env, jobject, jint lockingMode, jobject error) {
  LocalFrame frame(env);
  std::lock_guard<std::mutex> order(lifeOrder());
  // Never waits for a call of an ended generation that is still inside:
  // the library and the wake-up machinery count that generation's share
  // until its last call leaves, and the gate opens a new generation whose
  // handles the old calls never get.
  TroxError e{};
  int32_t rc = troxInitializeGuarded(static_cast<uint8_t>(lockingMode), &e);
  if (rc != 0) {
    copyError(env, error, e, nullptr);
    return rc;
  }
  if (++javaInits == 1) gateOpen();
  return wakeStart() == 0 ? 0 : -1;
}

JNIEXPORT jint JNICALL
Java_com_orlekhalvane_trox_transport_TroxTransport_troxUninitialize(JNIEnv *, jobject) {
  std::lock_guard<std::mutex> order(lifeOrder());
  // After the last one, while a call it waited for is still inside: one too
  // many, as after it.
  if (javaInits.load() == 0 && gatePending(false)) return TROX_RET_INIT_NOT_INITIALIZED;
  if (javaInits.load() != 1) {
    if (javaInits.load() > 0) --javaInits;
    wakeStop();
    return troxUninitialize();
  }
  javaInits.store(0);
  // The last one: calls of other threads may still be inside. Every handle
  // goes stale first, so that no call starts on a record any more; the calls
  // inside are woken as a close wakes them and given the close's time to
  // leave. Records and the library's state are freed only once none is
  // inside: by this call, or else by the last call to leave.
  std::vector<HeldRecord> idle;
  std::vector<HeldRecord> held = gateClose(&idle);
  // Connects in progress have no record yet: they are woken as a close
  // would wake them.
  troxWakeConnects();
  // The records no call holds are ended now, before the drain (whose
  // finish may run on another thread from then on): a call of this
  // generation still inside when the next initialise comes must not keep
  // them, their sockets and their ports, through the next generation.
  for (const HeldRecord &r : idle) {
    TroxError ignored{};
    if (r.kind == HandleKind::kChannel) {
      endChannel(static_cast<TroxChannel *>(r.record), r.handle, &ignored);
    } else {
      endServer(static_cast<TroxServer *>(r.record), &ignored);
    }
  }
  for (const HeldRecord &h : held) {
    if (h.kind == HandleKind::kChannel) {
      troxWakeChannel(static_cast<TroxChannel *>(h.record));
    } else {
      troxWakeServer(static_cast<TroxServer *>(h.record));
    }
    if (!handleUnpin(h.kind, h.handle)) continue;
    TroxError ignored{};
    if (h.kind == HandleKind::kChannel) {
      endChannel(static_cast<TroxChannel *>(h.record), h.handle, &ignored);
    } else {
      endServer(static_cast<TroxServer *>(h.record), &ignored);
    }
  }
  if (gateDrain(kCloseWaitMs, finishUninitialize)) finishUninitialize();
  return 0;
}

JNIEXPORT jobject JNICALL Java_com_orlekhalvane_trox_transport_TroxTransport_troxConnect(
    JNIEnv *env, jobject, jobject options, jobject error) {
  LocalFrame frame(env);
  // Registered before the gate lets the call in: the last uninitialise
  // closes the gate and then wakes the connects, so it reaches every connect
  // it let in, however early in its steps.
  struct ConnectCall {
    ConnectCall() { troxConnectCallBegin(); }
    ~ConnectCall() { troxConnectCallEnd(); }
  } connectCall;
  GateCall gate;
  TroxConnectOptions o;
  ConnectTexts texts;
  jobject userSpec = nullptr;
  if (!readConnectOptions(env, options, o, texts, &userSpec)) {
    copyErrorText(env, error, "Invalid TroxConnectOptions");
    return nullptr;
  }
  TroxError e{};
  TroxChannel *chnl = gate.inside() ? troxConnect(&o, &e) : refused(&e, "troxConnect");
  if (!chnl) {
    copyError(env, error, e, nullptr);
    return nullptr;
  }
  return frame.pop(newChannelObject(env, chnl, userSpec, o.blocking != 0, nullptr, error, "troxConnect"));
}

JNIEXPORT jobject JNICALL Java_com_orlekhalvane_trox_transport_TroxTransport_troxBind(
    JNIEnv *env, jobject, jobject options, jobject error) {
  LocalFrame frame(env);
  GateCall gate;
  TroxBindOptions o;
  BindTexts texts;
  jobject userSpec = nullptr;
  if (!readBindOptions(env, options, o, texts, &userSpec)) return nullptr;
  TroxError e{};
  TroxServer *srvr = gate.inside() ? troxBind(&o, &e) : refused(&e, "troxBind");
  if (!srvr) {
    copyError(env, error, e, nullptr);
    return nullptr;
  }
  int64_t handle = handleAdd(HandleKind::kServer, srvr);
  jobject obj = handle ? newObject(env, TROX_JAVA_PACKAGE "TroxServerInternal", "()V") : nullptr;
  bool ok = obj && setInt(env, obj, "socketId", srvr->socketId) &&
            setInt(env, obj, "state", srvr->state) &&
            setInt(env, obj, "portNumber", static_cast<jint>(srvr->portNumber)) &&
            setObject(env, obj, "userSpecObject", "Ljava/lang/Object;", userSpec) &&
            setLong(env, obj, "troxServerCPtr", handle) &&
            setBool(env, obj, "serverBlocking", o.serverBlocking) &&
            setBool(env, obj, "channelsBlocking", o.channelsBlocking);
  // troxJniWatchServer: the Java side binds its wake-up socket to the first
  // free candidate port; the search ends at the last port.
  bool watched = false;
  for (int32_t port = wakeServerPort(); ok && !watched; ++port) {
    if (port > 65535) {
      ok = false;
      break;
    }
    ok = callBool(env, obj, "bindJavaServer", "(I)Z", &watched, static_cast<jint>(port));
    if (ok && watched) wakeAddServer(srvr->socketId, port);
  }
  if (ok) ok = callVoid(env, obj, "configureBlockingMode", "()V");
  if (!ok) {
    if (watched) wakeRemoveServer(srvr->socketId);
    if (handle) handleDrop(HandleKind::kServer, handle);
    TroxError ignored{};
    troxCloseServer(srvr, &ignored);
    return nullptr;
  }
  return frame.pop(obj);
}

JNIEXPORT void JNICALL
Java_com_orlekhalvane_trox_transport_TroxTransport_troxQueryTransportLibraryVersion(
    JNIEnv *env, jobject, jobject version) {
  if (!version) return;
  LocalFrame frame(env);
  TroxLibraryVersionInfo v{};
  troxQueryTransportLibraryVersion(&v);
  setText(env, version, "productVersion", v.productVersion) &&
      setText(env, version, "internalVersion", v.internalVersion) &&
      setText(env, version, "productDate", v.productDate);
}

JNIEXPORT jobject JNICALL Java_com_orlekhalvane_trox_transport_TroxTransport_troxHostByName(
    JNIEnv *env, jobject, jstring host) {
  LocalFrame frame(env);
  const char *chars = nullptr;
  if (host) {
    chars = env->GetStringUTFChars(host, nullptr);
    if (!chars || failed(env)) return nullptr;
  }
  TroxNameBuffer name{};
  name.data = const_cast<char *>(chars);
  name.length = chars ? static_cast<uint32_t>(strlen(chars)) : 0;
  uint32_t address = 0;
  int32_t rc = troxHostByName(&name, &address);
  if (chars) env->ReleaseStringUTFChars(host, chars);
  if (rc != 0) return nullptr;
  jbyte octets[4] = {static_cast<jbyte>(address >> 24), static_cast<jbyte>(address >> 16),
                     static_cast<jbyte>(address >> 8), static_cast<jbyte>(address)};
  jbyteArray bytes = env->NewByteArray(4);
  if (!bytes || failed(env)) return nullptr;
  env->SetByteArrayRegion(bytes, 0, 4, octets);
  jclass inet = env->FindClass("java/net/InetAddress");
  if (!inet || failed(env)) return nullptr;
  jmethodID byAddress = env->GetStaticMethodID(inet, "getByAddress", "([B)Ljava/net/InetAddress;");
  if (!byAddress || failed(env)) return nullptr;
  jobject addr = env->CallStaticObjectMethod(inet, byAddress, bytes);
  if (failed(env) || !addr) return nullptr;
  return frame.pop(
      newObject(env, "java/net/InetSocketAddress", "(Ljava/net/InetAddress;I)V", addr, 0));
}

JNIEXPORT jstring JNICALL
Java_com_orlekhalvane_trox_transport_TroxTransport_troxGetUserName(JNIEnv *env, jobject) {
  LocalFrame frame(env);
  char area[kTextMax + 1] = {};
  TroxNameBuffer name{};
  name.length = sizeof area;
  name.data = area;
  if (troxGetUserName(&name) != 0) return nullptr;
  jsize length = static_cast<jsize>(name.length < sizeof area ? name.length : sizeof area - 1);
  jbyteArray bytes = env->NewByteArray(length);
  if (!bytes || failed(env)) return nullptr;
  env->SetByteArrayRegion(bytes, 0, length, reinterpret_cast<const jbyte *>(area));
  return static_cast<jstring>(frame.pop(newObject(env, "java/lang/String", "([B)V", bytes)));
}

}  // extern "C"
