// The bus client's thin system layer in its Windows form: socket mode,
// starting a local daemon, user and process identity, sleeping, name
// look-ups and the time of day. The signal helpers have no Windows form
// (nothing in the library calls them).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "busclient/ryx_int.h"
#include "win32/WinPort.h"
#include "wincore/WinCore.h"

namespace {

char g_userName[1024];
std::once_flag g_userNameOnce;

// A local daemon is only ever started for the text "tcp:PORT".
bool isLocalDaemonText(const char *text) {
  if (std::strncmp(text, "tcp:", 4) != 0) return false;
  const char *port = text + 4;
  size_t n = std::strlen(port);
  if (n == 0 || n > 5) return false;
  for (size_t i = 0; i < n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(port[i]))) return false;
  long value = std::atol(port);
  return value >= 1 && value <= 65535;
}

bool isFile(const std::string &path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The program's file: a name with a folder is taken as given; a bare name
// (".exe" added when it has no extension) is looked for in the folders of
// PATH only, never in the current folder. "" when not found.
std::string findProgram(const char *program) {
  std::string name = program;
  if (name.find_first_of("\\/:") != std::string::npos) return isFile(name) ? name : "";
  if (name.find('.') == std::string::npos) name += ".exe";
  DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
  if (size == 0) return "";
  std::string list(size, '\0');
  DWORD got = GetEnvironmentVariableA("PATH", &list[0], size);
  if (got == 0 || got >= size) return "";
  list.resize(got);
  for (const std::string &folder : q3win::splitPathList(list)) {
    std::string candidate = q3win::joinPath(folder, name);
    if (q3win::isPathAsGiven(candidate) && isFile(candidate)) return candidate;
  }
  return "";
}

void readUserName() {
  char name[q3win::kUserNameArea + 1];
  q3win::userName(name, sizeof name);
  std::snprintf(g_userName, sizeof g_userName, "%s", name[0] ? name : "Unknown user");
}

}  // namespace

extern "C" {

int _ryx_set_socket_blocking_mode(int socket, int blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &nonBlocking) == 0 ? 0 : -1;
}

// Starts "<program> -listen <daemonText>" detached, in a process group of its
// own, inheriting no handle, and does not wait for it. The program is given
// as the application name and the command line is quoted so that it reads
// back as exactly those three arguments. 1 when started.
int _ryx_spawnDaemon(const char *program, const char *daemonText) {
  if (!program || !*program || !daemonText || std::strlen(daemonText) > 511 ||
      !isLocalDaemonText(daemonText))
    return 0;
  std::string path = findProgram(program);
  if (path.empty() || path.find('"') != std::string::npos) return 0;
  std::string line = q3win::daemonCommandLine(path.c_str(), daemonText);
  std::vector<char> writable(line.begin(), line.end());
  writable.push_back('\0');
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  if (!CreateProcessA(path.c_str(), writable.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                      &process))
    return 0;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 1;
}

// Windows keeps no ended child waiting to be collected.
void _ryx_reapDaemons(void) {}

const char *_ryx_getUserName(void) {
  std::call_once(g_userNameOnce, readUserName);
  return g_userName;
}

long _ryx_getProcessId(void) { return static_cast<long>(GetCurrentProcessId()); }

void _ryx_sleep(long milliseconds) {
  if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
}

int _ryx_getHostName(char *buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  int room = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  if (gethostname(buffer, room) != 0) return 0;
  buffer[size - 1] = '\0';
  return 1;
}

int _ryx_getHostByName(const char *name, uint32_t *address) {
  if (!name || !address) return 0;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) return 0;
  int ok = 0;
  for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr) {
      const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
      *address = sin->sin_addr.s_addr;
      ok = 1;
      break;
    }
  }
  freeaddrinfo(list);
  return ok;
}

// Windows has no networks database.
int _ryx_getNetByName(const char *, uint32_t *) { return 0; }

int _ryx_getServByName(const char *name, const char *protocol, uint16_t *port) {
  if (!name || !port) return 0;
  // The socket library keeps the answer per thread.
  const struct servent *found = getservbyname(name, protocol);
  if (!found) return 0;
  *port = ntohs(static_cast<uint16_t>(found->s_port));  // host order
  return 1;
}

void _ryx_getCurrentTime(_ryx_time *time) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  ticks -= 116444736000000000ULL;  // 1601-01-01 to 1970-01-01 in 100 ns
  time->seconds = static_cast<int64_t>(ticks / 10000000ULL);
  time->milliseconds = static_cast<int32_t>((ticks % 10000000ULL) / 10000ULL);
}

}  // extern "C"
