#include "mox/direct/MoxDirect.h"

#include <errno.h>
#include <signal.h>
#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mox/MoxCfile.h"
#include "mox/MoxOutput.h"
#include "mox/direct/MoxComShmem.h"
#include "mox/direct/MoxComSocket.h"
#include "mox/session/MoxSession.h"

#ifndef _WIN32
extern char** environ;
#endif

double MoxDirect::serverRetryInterval = 1.0;

namespace {

char* Copy(const char* text) { return text ? strdup(text) : nullptr; }

// Whether the started server has ended (and is reaped). Windows starts no
// server: there is never one.
bool ServerEnded(pid_t pid) {
#ifdef _WIN32
  (void)pid;
  return true;
#else
  return waitpid(pid, nullptr, WNOHANG) != 0;
#endif
}

bool TypeFromWord(const char* word, MoxDirectType* type) {
  static const struct {
    const char* word;
    MoxDirectType type;
  } kWords[] = {{"DEFAULT", MOXDIRECT_DEFAULT},
                {"LOCAL", MOXDIRECT_LOCAL},
                {"TCP", MOXDIRECT_TCP},
                {"SHMEM", MOXDIRECT_SHMEM}};
  if (!word) return false;
  for (const auto& w : kWords) {
    if (std::strcmp(word, w.word) == 0) {
      *type = w.type;
      return true;
    }
  }
  return false;
}

// The default printing of reading problems, less the missing file: without
// a "mox_api.cf" the defaults apply.
class QuietMissing : public MoxCfileReporter {
 public:
  void Error(MoxCfileError kind, const char* text, const char* file, int line) override {
    if (kind != MOXCFILE_FILE_NOT_FOUND) MoxCfileReporter::Error(kind, text, file, line);
  }
};

}  // namespace

MoxDirect::MoxDirect(MoxSession* s) : session(s), priv(new _MoxDirect) {}

MoxDirect::~MoxDirect() {
  if (priv->reconnectTimer && session) session->RemoveTimer(priv->reconnectTimer);
  priv->reconnectTimer = nullptr;
  EndAttempt();
  for (int i = priv->servers.NumItems() - 1; i >= 0; --i) {
    MoxCom* c = static_cast<MoxCom*>(priv->servers.DeleteItem(i));
    c->owner = nullptr;
    delete c;
  }
  DeleteLink();
  // A started server that has ended is reaped; one still running is left
  // to run.
  if (priv->serverPid > 0) ServerEnded(priv->serverPid);
  std::free(priv->host);
  std::free(priv->serverCommand);
  delete[] priv->types;
  delete priv;
  priv = nullptr;
}

// --- virtual operations -------------------------------------------------------------

MoxDirect* MoxDirect::OnNewClient() { return nullptr; }

void MoxDirect::OnConnect() {}

void MoxDirect::OnReceive(char*, unsigned, void*) {}

void MoxDirect::OnError(MoxDirectError err, const char* text) {
  MoxOutput.Err("MOX API:  %d, %s\n", static_cast<int>(err), text ? text : "");
}

// --- configuration ----------------------------------------------------------------------

void MoxDirect::ReadLinkConfig(MoxCfileToken* root, int* port, int* typeCount,
                               MoxDirectType* types) {
  if (!root) return;
  for (MoxCfileToken* t = root->firstChild; t; t = t->next) {
    if (t->Match("LINK_PORT")) {
      int value;
      if (t->GetValueInt(&value)) *port = value;
    } else if (t->Match("LINK_TYPE")) {
      for (MoxCfileToken* c = t->firstChild; c; c = c->next) {
        const char* word = c->name ? c->name : c->value;
        MoxDirectType type;
        if (*typeCount < kMaxTypes && TypeFromWord(word, &type)) {
          types[(*typeCount)++] = type;
        } else {
          MoxOutput.Err("MOX API:  %s[%d]:  Invalid LINK_TYPE value, %s",
                        c->fileName ? c->fileName : "", c->line, word ? word : "");
        }
      }
    }
  }
}

bool MoxDirect::ParseAddress(const char* text, const char* source, char** host, int* port,
                             bool* tcpOnly) {
  *host = nullptr;
  *tcpOnly = false;
  size_t n = strnlen(text, kMaxAddress + 1);
  bool ok = n <= static_cast<size_t>(kMaxAddress);
  const char* portText = text;
  if (ok) {
    if (const char* colon = std::strchr(text, ':')) {
      if (colon > text) {
        *host = strndup(text, static_cast<size_t>(colon - text));
        *tcpOnly = true;
      }
      portText = colon + 1;
    }
    // A port is decimal digits, nothing else.
    long value = 0;
    ok = *portText != '\0';
    for (const char* p = portText; ok && *p; ++p) {
      ok = *p >= '0' && *p <= '9';
      if (ok) value = value * 10 + (*p - '0');
      if (value > 0x7FFFFFFF) ok = false;
    }
    if (ok) *port = static_cast<int>(value);
  }
  if (!ok) {
    std::free(*host);
    *host = nullptr;
    *tcpOnly = false;
    MoxOutput.Err("MOX API:  Invalid %s, %s", source, text);
  }
  return ok;
}

bool MoxDirect::ConnectToCiServer(int argc, char** argv) {
  int port = 4500;
  int typeCount = 0;
  MoxDirectType types[kMaxTypes];
  {
    MoxCfile file;
    QuietMissing reporter;
    if (file.ReadUseEnvPath("mox_api.cf", nullptr, MOXCFILE_SEARCH_ALL, &reporter))
      ReadLinkConfig(&file, &port, &typeCount, types);
  }
  const char* address = nullptr;
  const char* source = nullptr;
  for (int i = 1; argv && i < argc; ++i) {
    if (!argv[i] || std::strcmp(argv[i], "-p") != 0) continue;
    if (i + 1 >= argc || !argv[i + 1]) {
      MoxOutput.Err("MOX API:  Invalid command line -p <host:port>");
      return false;
    }
    address = argv[i + 1];
    source = "command line -p <host:port>";
  }
  if (!address) {
    if ((address = std::getenv("MOX_CONNECT")) != nullptr)
      source = "environment variable MOX_CONNECT";
    else if ((address = std::getenv("CICHANPORT")) != nullptr)
      source = "environment variable CICHANPORT";
  }
  char* host = nullptr;
  if (address) {
    bool tcpOnly = false;
    if (!ParseAddress(address, source, &host, &port, &tcpOnly)) return false;
    if (tcpOnly) {
      types[0] = MOXDIRECT_TCP;
      typeCount = 1;
    }
  }
  if (typeCount == 0) {
    types[0] = MOXDIRECT_LOCAL;
    types[1] = MOXDIRECT_SHMEM;
    types[2] = MOXDIRECT_TCP;
    typeCount = 3;
  }
  const char* command = std::getenv("MOX_SERVER");
  double interval = command ? serverRetryInterval : 0.0;
  bool ok = ConnectToServer(host, port, typeCount, types, command, interval);
  std::free(host);
  return ok;
}

// --- connecting -------------------------------------------------------------------------

MoxCom* MoxDirect::MakeLink(MoxDirectType type) {
  MoxCom* link = NewLinkOfType(type);
  if (link) {
    link->outLimit = priv->outLimit;
    link->outByteLimit = priv->outByteLimit;
  }
  return link;
}

MoxCom* MoxDirect::NewLinkOfType(MoxDirectType type) {
  switch (type) {
#ifdef _WIN32
    // No local sockets and no shared-memory link: DEFAULT is a TCP link too,
    // LOCAL and SHMEM are skipped.
    case MOXDIRECT_DEFAULT:
    case MOXDIRECT_TCP:
      return new MoxComSocket(session, true);
    case MOXDIRECT_LOCAL:
    case MOXDIRECT_SHMEM:
      return nullptr;
#else
    case MOXDIRECT_DEFAULT:
    case MOXDIRECT_LOCAL:
      return new MoxComSocket(session, false);
    case MOXDIRECT_TCP:
      return new MoxComSocket(session, true);
    case MOXDIRECT_SHMEM:
      return new MoxComShmem(session);
#endif
  }
  return nullptr;
}

void MoxDirect::DeleteLink() {
  MoxCom* c = priv->com;
  priv->com = nullptr;
  priv->connected = 0;
  if (c) {
    c->owner = nullptr;
    delete c;
  }
}

void MoxDirect::PrepareLink(MoxDirectType type, MoxCom* link) {
#ifndef _WIN32
  if (type == MOXDIRECT_TCP) {
    MoxComSocket* s = static_cast<MoxComSocket*>(link);
    // Once this try has found a local path of another user, a TCP peer on
    // this host run by another user is not taken in its place; once a
    // server on this host was reached, only its user's (or root's, or ours)
    // is.
    if (priv->refusedLocal) s->sameHostUserOnly = true;
    s->serverUid = priv->serverUid;
  }
#else
  (void)type;
  (void)link;
#endif
}

bool MoxDirect::TryTypes() {
  priv->refusedLocal = 0;
  for (int i = 0; i < priv->typeCount; ++i) {
    MoxDirectType type = priv->types[i];
    MoxCom* link = MakeLink(type);
    if (!link) continue;
    PrepareLink(type, link);
    priv->com = link;
    priv->trying = type;
    bool up = link->ConnectToServer(this, priv->host, priv->port);
    priv->trying = 0;
    // The link may have been lost again while its owner re-registered
    // (ConnectFromCom): that counts as a link that did not come up.
    if (up && priv->com == link) return priv->connected != 0;
    if (priv->com == link) DeleteLink();
  }
  return false;
}

bool MoxDirect::ConnectToServer(const char* host, int port, int typeCount,
                                const MoxDirectType* types, const char* serverCommand,
                                double retryInterval) {
  if (typeCount <= 0 || !types) return false;
  std::free(priv->host);
  priv->host = Copy(host);
  priv->port = port;
  delete[] priv->types;
  priv->typeCount = typeCount;
  priv->types = new MoxDirectType[static_cast<size_t>(typeCount)];
  std::memcpy(priv->types, types, sizeof(MoxDirectType) * static_cast<size_t>(typeCount));
  std::free(priv->serverCommand);
  priv->serverCommand = Copy(serverCommand);
  priv->retryInterval = retryInterval;
  priv->serverUid = -1;
  EndAttempt();
  DeleteLink();
  if (TryTypes()) return true;
  if (priv->retryInterval <= 0) return false;
  StartServerOnce();
  ArmReconnect();
  return true;
}

bool MoxDirect::Connect() {
  EndAttempt();
  DeleteLink();
  return TryTypes();
}

int MoxDirect::ReconnectPeriodMs() const {
  double ms = (priv->retryInterval + 0.5) * 1000.0;
  if (ms < 1) return 1;
  if (ms > 1e9) return 1000000000;
  return static_cast<int>(ms);
}

void MoxDirect::ArmReconnect() {
  if (priv->reconnectTimer || !session) return;
  if (!session->AddTimer(&priv->reconnectTimer, ReconnectPeriodMs(), Reconnect, this))
    priv->reconnectTimer = nullptr;
}

void MoxDirect::Reconnect(void* self, _MoxEventId*) {
  MoxDirect* d = static_cast<MoxDirect*>(self);
  // This timer ends with the call; a round that finds nothing arms the
  // next one, so the pause runs from the end of each round.
  d->priv->reconnectTimer = nullptr;
  // Reap a started server that has ended, so the next loss can start it again.
  if (d->priv->serverPid > 0 && ServerEnded(d->priv->serverPid))
    d->priv->serverPid = -1;
  if (d->priv->restartPending && d->priv->serverPid <= 0) d->StartServerOnce();
  d->EndAttempt();
  d->DeleteLink();
  d->priv->attempting = 1;
  d->priv->nextType = 0;
  d->priv->refusedLocal = 0;
  d->TryNextType();
}

void MoxDirect::TryNextType() {
  while (priv->attempting && priv->nextType < priv->typeCount) {
    MoxDirectType type = priv->types[priv->nextType++];
    MoxCom* link = MakeLink(type);
    if (!link) continue;
    PrepareLink(type, link);
    priv->com = link;
    priv->trying = type;
    priv->starting = 1;
    bool underway = link->ConnectToServerAsync(this, priv->host, priv->port);
    priv->starting = 0;
    // Up already (ConnectFromCom ended the round), or under way: the link
    // reports how it ends.
    if (underway && priv->com == link) return;
    if (!priv->attempting) return;
    if (priv->com == link) DeleteLink();
  }
  if (!priv->attempting) return;
  EndAttempt();
  ArmReconnect();
}

void MoxDirect::EndAttempt() {
  priv->attempting = 0;
  priv->trying = 0;
  priv->starting = 0;
  if (priv->stepTimer && session) session->RemoveTimer(priv->stepTimer);
  priv->stepTimer = nullptr;
}

void MoxDirect::NextTypeTimer(void* self, _MoxEventId*) {
  MoxDirect* d = static_cast<MoxDirect*>(self);
  d->priv->stepTimer = nullptr;
  if (!d->priv->attempting) return;
  d->DeleteLink();
  d->TryNextType();
}

// --- starting the server -----------------------------------------------------------------

void MoxDirect::StartServer(const char* command) {
  if (!command) return;
#ifdef _WIN32
  // The Windows build starts no channel server; reconnecting goes on.
  return;
#else
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The server gets descriptors 0 to 2 only, its own session and the
  // default signal handling.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char sh[] = "sh", c[] = "-c";
  char* args[] = {sh, c, const_cast<char*>(command), nullptr};
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    MoxOutput.Err("MOX API:  Can't execute:  \"/bin/sh -c %s\"\n", command);
    return;
  }
  // An earlier server that has ended is reaped first.
  if (priv->serverPid > 0) waitpid(priv->serverPid, nullptr, WNOHANG);
  priv->serverPid = pid;
#endif
}

void MoxDirect::StartServerOnce() {
  if (!priv->serverCommand || !*priv->serverCommand) return;
  if (priv->serverPid > 0) {
    if (!ServerEnded(priv->serverPid)) {
      // Still running: not another one now, but once it has ended.
      priv->restartPending = 1;
      return;
    }
    priv->serverPid = -1;
  }
  priv->restartPending = 0;
  StartServer(priv->serverCommand);
}

// --- server side ----------------------------------------------------------------------------

bool MoxDirect::RegisterServer(int port, int typeCount, const MoxDirectType* types) {
  bool any = false;
  for (int i = 0; types && i < typeCount; ++i) {
    MoxCom* link = MakeLink(types[i]);
    if (!link) continue;
    if (link->RegisterServer(this, port)) {
      priv->servers.AppendItem(link);
      any = true;
    } else {
      link->owner = nullptr;
      delete link;
    }
  }
  return any;
}

MoxDirect* MoxDirect::NewClientFromCom(MoxCom* link) {
  MoxDirect* d = OnNewClient();
  if (!d) return nullptr;
  d->priv->com = link;
  d->priv->connected = 1;
  d->session = session;
  return d;
}

// --- called by links ------------------------------------------------------------------------

void MoxDirect::ConnectFromCom() {
  priv->connected = 1;
#ifndef _WIN32
  // The first server reached on this host names the user later links on
  // this host must be run by (a local link's peer is ours or root).
  if (priv->serverUid < 0 && priv->com) {
    MoxComSocket* s = dynamic_cast<MoxComSocket*>(priv->com);
    if (!s || !s->tcp)
      priv->serverUid = static_cast<long>(geteuid());
    else if (s->tcpPeerUid >= 0)
      priv->serverUid = s->tcpPeerUid;
  }
#endif
  if (priv->attempting) EndAttempt();
  OnConnect();
}

void MoxDirect::CloseFromCom() {
  priv->com = nullptr;
  priv->connected = 0;
}

void MoxDirect::ErrorFromCom(MoxDirectError err, const char* text) {
  if (err == MOXDIRECT_CONNECT_FAILED && priv->trying != 0 && priv->trying != MOXDIRECT_TCP && text &&
      std::strcmp(text, MoxComSocket::kPeerNotTrusted) == 0)
    priv->refusedLocal = 1;
  if (err == MOXDIRECT_CONNECTION_LOST) {
    if (priv->retryInterval > 0) {
      StartServerOnce();
      ArmReconnect();
    }
    if (priv->com) priv->com->CloseConnection();
    priv->connected = 0;
    OnError(err, text);
    return;
  }
  if (err == MOXDIRECT_CONNECT_FAILED && priv->attempting) {
    // A type of the reconnect round failed: the next one is taken up once
    // the failing link has returned (at once when it is only being started).
    if (!priv->starting && !priv->stepTimer && session &&
        !session->AddTimer(&priv->stepTimer, 0, NextTypeTimer, this))
      priv->stepTimer = nullptr;
    return;
  }
  if (err == MOXDIRECT_CONNECT_FAILED && priv->reconnectTimer) return;
  OnError(err, text);
}

// --- the link's operations ----------------------------------------------------------------

// A link of a reconnect round still in its handshake is not up yet.
bool MoxDirect::IsConnected() { return priv->com && !priv->attempting && priv->com->IsConnected(); }

void MoxDirect::CloseConnection() {
  if (priv->com) priv->com->CloseConnection();
  priv->connected = 0;
}

bool MoxDirect::Send(const char* data, unsigned len) {
  if (!priv->com || !priv->connected) return false;
  return priv->com->InternalSend(data, len, MOXCOM_MSG, nullptr, nullptr);
}

bool MoxDirect::SyncSend(const char* data, unsigned len, char* reply, unsigned* replyLen) {
  if (!priv->com || !priv->connected) return false;
  return priv->com->InternalSend(data, len, MOXCOM_SYNC_REQUEST, reply, replyLen);
}

bool MoxDirect::SyncReturn(void* handle, const char* data, unsigned len) {
  if (!priv->com || !priv->connected) return false;
  MoxComMsgType type = reinterpret_cast<intptr_t>(handle) == 2 ? MOXCOM_SYNC_REPLY : MOXCOM_MSG;
  return priv->com->InternalSend(data, len, type, nullptr, nullptr);
}

bool MoxDirect::SendRequest(const char* data, unsigned len, MoxCom::ReplyFn fn, void* closure) {
  if (!priv->com || !priv->connected) return false;
  return priv->com->QueueRequest(data, len, fn, closure);
}

void MoxDirect::LimitOutQueue(unsigned n) {
  priv->outLimit = n;
  if (priv->com) priv->com->outLimit = n;
}

void MoxDirect::LimitOutBytes(unsigned n) {
  priv->outByteLimit = n;
  if (priv->com) priv->com->outByteLimit = n;
}

bool MoxDirect::OutQueueFull() { return priv->com && priv->com->OutQueueFull(); }

bool MoxDirect::WatchDrain(MoxCom::DrainFn fn, void* closure) {
  return priv->com && priv->com->WatchDrain(fn, closure);
}

int MoxDirect::GetNumInQueued() { return priv->com ? priv->com->GetNumInQueued() : 0; }

int MoxDirect::GetNumOutQueued() { return priv->com ? priv->com->GetNumOutQueued() : 0; }

void MoxDirect::FlushOutQueue(bool wait) {
  if (priv->com) priv->com->FlushOutQueue(wait);
}

const char* MoxDirect::GetDescription() {
  if (priv->com) return priv->com->GetDescription();
  if (priv->servers.NumItems() > 0)
    return static_cast<MoxCom*>(priv->servers.GetItem(0))->GetDescription();
  return "not connected";
}

unsigned MoxDirect::GetMajorVersion() { return priv->com ? priv->com->GetMajorVersion() : 0; }

unsigned MoxDirect::GetMinorVersion() { return priv->com ? priv->com->GetMinorVersion() : 0; }

MoxApplication* MoxDirect::GetPeerApp() { return priv->com ? priv->com->GetPeerApp() : nullptr; }
