// The stand-in cloud as a program of its own, for benchmarks and for trying the desktop program
// by hand: stand_in_cloud [--port N] [--token TEXT] [--usb-designs COUNT:BYTES]... Prints its base
// and serves until stopped. Each --usb-designs adds that many designs of that size to the USB file
// list (objects with 64 MiB chunks under the list's key).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <unistd.h>

#include "tests/support/stand_in_cloud.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string token = "test-token";
  std::vector<std::pair<std::size_t, std::size_t>> usb_designs;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--port") port = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (flag == "--token") token = argv[i + 1];
    else if (flag == "--usb-designs") {
      char* end = nullptr;
      const std::size_t count = std::strtoull(argv[i + 1], &end, 10);
      const std::size_t bytes = *end == ':' ? std::strtoull(end + 1, nullptr, 10) : 0;
      usb_designs.emplace_back(count, bytes);
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  tn::test::StandInCloud cloud(port);
  cloud.set_token(token);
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
  std::printf("stand-in cloud: %s (token %s)\n", cloud.base().c_str(), token.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  std::printf("stand-in cloud: %zu requests served\n", cloud.count());
  return 0;
}
