// The stand-in cloud as a program of its own, for benchmarks and for trying the desktop program
// by hand: stand_in_cloud [--port N] [--token TEXT] [--check-later]. Prints its base and serves
// until stopped. With --check-later, reported objects are decrypted and checked only once it is
// told to stop, and it then prints "stand-in cloud: <n> objects checked later, <m> bad". Before that it
// prints the processor time it spent serving: "stand-in cloud: <s> s of processor time".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sys/resource.h>
#include <unistd.h>

#include "tests/support/stand_in_cloud.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string token = "test-token";
  bool check_later = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--check-later") check_later = true;
    else if (i + 1 == argc) break;
    else if (flag == "--port") port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (flag == "--token") token = argv[++i];
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  tn::test::StandInCloud cloud(port);
  cloud.set_token(token);
  cloud.set_check_later(check_later);
  std::printf("stand-in cloud: %s (token %s)\n", cloud.base().c_str(), token.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  std::printf("stand-in cloud: %zu requests served\n", cloud.count());
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  std::printf("stand-in cloud: %.2f s of processor time\n", seconds(usage.ru_utime) + seconds(usage.ru_stime));
  if (check_later) {
    const auto checks = cloud.run_later_checks();
    std::printf("stand-in cloud: %zu objects checked later, %zu bad\n", checks.checked, checks.bad);
  }
  return 0;
}
