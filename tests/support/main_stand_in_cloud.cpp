// The stand-in cloud as a program of its own, for benchmarks and for trying the desktop program
// by hand: stand_in_cloud [--port N] [--token TEXT] [--usb-designs COUNT:BYTES]... [--check-later]
// [--serve /downloads/PATH=FILE]...
// Prints its base and serves until stopped. Each --usb-designs adds that many designs of that size
// to the USB file list (objects with 64 MiB chunks under the list's key). With --check-later,
// reported objects are decrypted and checked only once it is told to stop, and it then prints
// "stand-in cloud: <n> objects checked later, <m> bad". Before that it prints the processor time
// it spent serving: "stand-in cloud: <s> s of processor time".
// Each --serve answers GETs of PATH with the file's bytes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include "tests/support/stand_in_cloud.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string token = "test-token";
  std::vector<std::pair<std::string, std::string>> served;
  std::vector<std::pair<std::size_t, std::size_t>> usb_designs;
  bool check_later = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--check-later")
      check_later = true;
    else if (i + 1 == argc)
      break;
    else if (flag == "--port")
      port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (flag == "--token")
      token = argv[++i];
    else if (flag == "--usb-designs") {
      char* end = nullptr;
      const std::size_t count = std::strtoull(argv[++i], &end, 10);
      const std::size_t bytes = *end == ':' ? std::strtoull(end + 1, nullptr, 10) : 0;
      usb_designs.emplace_back(count, bytes);
    } else if (flag == "--serve") {
      const std::string_view pair = argv[++i];
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos) served.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  tn::test::StandInCloud cloud(port);
  cloud.set_token(token);
  cloud.set_check_later(check_later);
  std::size_t next = 0;
  for (const auto& [count, bytes] : usb_designs) {
    std::string plain(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) plain[i] = static_cast<char>(i * 131 + bytes);
    const std::string sha256 = tn::test::sha256_hex(plain);
    for (std::size_t n = 0; n < count; ++n, ++next) {
      tn::api::UsbItem item;
      item.file_id = fmt::format("u{:06}", next);
      item.name = fmt::format("design {:06}.pes", next);
      item.designer = "designer";
      item.project = "project";
      item.folder = "folder";
      item.size = bytes;
      item.sha256 = sha256;
      item.aad_object_id = "aad-" + item.file_id;
      cloud.add_usb_item(item, tn::test::tne1_object(cloud.usb_data_key(), 64ull << 20, item.aad_object_id, plain));
    }
  }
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
