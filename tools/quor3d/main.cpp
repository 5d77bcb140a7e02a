// quor3d: a stand-in Quor3 service on the bus for tests and the demo.
// Usage: see UsageText() in Quor3dServer.cpp or README.md in this folder.
#include <csignal>
#include <cstdio>
#include <string>

#include "Quor3dServer.h"

int main(int argc, char** argv) {
  quor3d::Options options;
  std::string error;
  if (!quor3d::ParseArgs(argc, argv, &options, &error)) {
    std::fprintf(stderr, "quor3d: %s\n%s", error.c_str(), quor3d::UsageText());
    return 2;
  }
  // This is our own process: a control peer that goes away must not end it.
  std::signal(SIGPIPE, SIG_IGN);
  quor3d::Server server(options);
  if (!server.Open(&error)) {
    std::fprintf(stderr, "quor3d: %s\n", error.c_str());
    return 1;
  }
  // One start-up line tells a test that the service is listening and where
  // its control socket is.
  if (options.control)
    std::printf("quor3d running on %s control tcp:%d\n", options.daemon.c_str(),
                server.ControlPort());
  else
    std::printf("quor3d running on %s\n", options.daemon.c_str());
  std::fflush(stdout);
  server.Run();
}
