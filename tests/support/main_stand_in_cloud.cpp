// The stand-in cloud as a program of its own, for benchmarks and for trying the desktop program
// by hand: stand_in_cloud [--port N] [--token TEXT] [--serve /downloads/PATH=FILE ...]. Prints
// its base and serves until stopped.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "tests/support/stand_in_cloud.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string token = "test-token";
  std::vector<std::pair<std::string, std::string>> served;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--port") port = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (flag == "--token") token = argv[i + 1];
    else if (flag == "--serve") {
      const std::string_view spec = argv[i + 1];
      const auto eq = spec.find('=');
      if (eq != std::string_view::npos) served.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  tn::test::StandInCloud cloud(port);
  cloud.set_token(token);
  for (const auto& [path, file] : served) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "stand-in cloud: cannot read %s\n", file.c_str());
      return 1;
    }
    cloud.serve_download(path, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  std::printf("stand-in cloud: %s (token %s)\n", cloud.base().c_str(), token.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  std::printf("stand-in cloud: %zu requests served\n", cloud.count());
  return 0;
}
