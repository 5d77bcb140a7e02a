// Real HTTP programs in a test's path, each run in the foreground on a free
// loopback port with a configuration of the test's own in a temporary folder
// and ended by its process id: tinyproxy as forward proxy, nginx as relaying
// server (plain or TLS), and certificates made with openssl.
#ifndef TROX_LANX_IMPL_TESTS_HTTP_SERVERS_TEST_UTIL_H
#define TROX_LANX_IMPL_TESTS_HTTP_SERVERS_TEST_UTIL_H

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "transport_utils/tests/tcp_test_util.h"

extern char **environ;

namespace http_test {

inline bool installed(const char *program) {
  std::string command = std::string("command -v ") + program + " > /dev/null 2>&1";
  return system(command.c_str()) == 0;
}

inline uint16_t freeLoopbackPort() { return trox_test::freeLoopbackPort(); }

// Whether the process listens on the loopback port itself: one of its
// descriptors is a socket listening there. Nothing connects to find out, so
// no other test's server is touched.
inline bool listensOn(pid_t pid, uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  std::vector<std::string> sockets;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos || inode.empty()) continue;
    if (strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    sockets.push_back("socket:[" + inode + "]");
  }
  if (sockets.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fds.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    char target[64];
    ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    for (const std::string &s : sockets) found = found || s == target;
    if (found) break;
  }
  closedir(d);
  return found;
}

// A temporary folder removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/lanx_http_XXXXXX";
    if (mkdtemp(dir)) path = dir;
  }
  ~TempDir() { removeAll(path); }
  std::string path;

 private:
  static void removeAll(const std::string &p) {
    if (p.empty()) return;
    if (DIR *d = opendir(p.c_str())) {
      while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = p + "/" + name;
        struct stat st;
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          removeAll(child);
        else
          unlink(child.c_str());
      }
      closedir(d);
    }
    rmdir(p.c_str());
  }
};

// A program started in the foreground, ended by its process id.
class Program {
 public:
  // Ready once it listens on the port itself and, when readyFile is given,
  // has written that file. A program that ended meanwhile (another process
  // took the port between our look-up and its bind) is not ready.
  bool start(const std::vector<std::string> &args, uint16_t port, const std::string &readyFile = "") {
    stop();
    ready_ = false;
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 250 && !ready_; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      ready_ = listensOn(pid_, port) && (readyFile.empty() || access(readyFile.c_str(), F_OK) == 0);
      if (!ready_) usleep(20000);
    }
    return ready_;
  }
  // Asks the program to end; one that has not ended after 5 s (a server
  // that missed the signal while starting) is killed, so that a test never
  // waits on it for ever.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 250 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  ~Program() { stop(); }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// tinyproxy allowing CONNECT to the given ports.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::vector<uint16_t> &connectPorts) {
    if (dir_.path.empty()) return;
    port = freeLoopbackPort();
    std::ofstream conf(dir_.path + "/tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\n";
    for (uint16_t p : connectPorts) conf << "ConnectPort " << p << "\n";
    conf << "Timeout 600\nMaxClients 64\nLogLevel Critical\n";
    conf.close();
    program_.start({"tinyproxy", "-d", "-c", dir_.path + "/tinyproxy.conf"}, port);
  }
  explicit Tinyproxy(uint16_t connectPort) : Tinyproxy(std::vector<uint16_t>{connectPort}) {}
  bool ready() const { return program_.ready(); }
  uint16_t port = 0;

 private:
  TempDir dir_;
  Program program_;
};

// nginx relaying every request to a server on 127.0.0.1:upstream, streaming
// both ways; with TLS when certificate and key files are given.
class Nginx {
 public:
  Nginx(uint16_t upstream, const std::string &certificate = "", const std::string &key = "") {
    if (dir_.path.empty()) return;
    // nginx writes its pid file only once its listening socket is bound.
    for (int attempt = 0; attempt < 5 && !start(upstream, certificate, key); ++attempt) {
    }
  }
  bool ready() const { return program_.ready(); }
  uint16_t port = 0;

 private:
  bool start(uint16_t upstream, const std::string &certificate, const std::string &key) {
    port = freeLoopbackPort();
    const std::string &d = dir_.path;
    unlink((d + "/nginx.pid").c_str());
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << (certificate.empty() ? "" : " ssl") << ";\n";
    if (!certificate.empty())
      conf << "    ssl_certificate " << certificate << ";\n    ssl_certificate_key " << key << ";\n";
    conf << "    location / {\n"
         << "      proxy_pass http://127.0.0.1:" << upstream << ";\n"
         << "      proxy_http_version 1.1;\n"
         << "      proxy_request_buffering off;\n      proxy_buffering off;\n"
         << "      client_max_body_size 0;\n"
         << "      proxy_connect_timeout 10s;\n      proxy_read_timeout 3600s;\n      proxy_send_timeout 3600s;\n"
         << "      client_body_timeout 3600s;\n      send_timeout 3600s;\n"
         << "    }\n  }\n}\n";
    conf.close();
    return program_.start({"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, port,
                          d + "/nginx.pid");
  }

  TempDir dir_;
  Program program_;
};

// A certificate authority and certificates it signs, made with openssl.
class Certificates {
 public:
  Certificates() {
    if (dir_.path.empty()) return;
    ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
              " -subj /CN=TunnelTestCA -keyout ca.key -out ca.pem");
  }
  bool ok() const { return ok_; }
  std::string caFile() const { return dir_.path + "/ca.pem"; }
  // A certificate for the DNS name, signed by this authority; the paths of
  // certificate and key are name.pem and name.key in the folder.
  bool issue(const std::string &name, const std::string &dnsName) {
    std::ofstream ext(dir_.path + "/" + name + ".ext");
    ext << "subjectAltName=DNS:" << dnsName << "\n";
    ext.close();
    return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + dnsName +
               " -keyout " + name + ".key -out " + name + ".csr") &&
           run("openssl x509 -req -days 2 -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " +
               name + ".pem -extfile " + name + ".ext");
  }
  std::string certificate(const std::string &name) const { return dir_.path + "/" + name + ".pem"; }
  std::string key(const std::string &name) const { return dir_.path + "/" + name + ".key"; }

 private:
  bool run(const std::string &command) {
    std::string line = "cd " + dir_.path + " && " + command + " > /dev/null 2>&1";
    return system(line.c_str()) == 0;
  }
  TempDir dir_;
  bool ok_ = false;
};

// Sets an environment variable for one scope (none: unset), then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// No proxy variables from the surroundings for a scope.
struct NoProxy {
  ScopedEnv env[7] = {{"http_proxy", nullptr}, {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                      {"ALL_PROXY", nullptr},  {"all_proxy", nullptr},   {"no_proxy", nullptr},
                      {"NO_PROXY", nullptr}};
};

}  // namespace http_test

#endif
