// Runs the fake server on its own for manual tests of the program or of the page:
//   fake_server [--port N]
// prints its base URL and serves until interrupted (Ctrl+C).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_server.hpp"

int main(int argc, char** argv) {
  vantrel::fake_server::FakeServer::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  vantrel::fake_server::FakeServer server(options);
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  std::printf("fake server: %zu requests served\n", server.request_count());
  return 0;
}
