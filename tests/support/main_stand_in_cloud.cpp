// The stand-in cloud as a program of its own, for benchmarks and for trying the desktop program
// by hand: stand_in_cloud [--port N] [--token TEXT]. Prints its base and serves until stopped.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "tests/support/stand_in_cloud.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string token = "test-token";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--port") port = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (flag == "--token") token = argv[i + 1];
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  tn::test::StandInCloud cloud(port);
  cloud.set_token(token);
  std::printf("stand-in cloud: %s (token %s)\n", cloud.base().c_str(), token.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  std::printf("stand-in cloud: %zu requests served\n", cloud.count());
  return 0;
}
