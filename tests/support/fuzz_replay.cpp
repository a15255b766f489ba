// Replays kept fuzz inputs through a fuzz target, so that crashers found once stay fixed with the
// normal compiler. Usage: fuzz_replay TARGET [FOLDER_OR_FILE...]; every file of the folders named
// is replayed, then the empty input once.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define TN_FUZZ_TARGET(name) extern "C" int tn_fuzz_##name(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef TN_FUZZ_TARGET

namespace {

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

#define TN_FUZZ_TARGET(name) {#name, &tn_fuzz_##name},
constexpr Target kTargets[] = {
#include "fuzz_targets.inc"
};
#undef TN_FUZZ_TARGET

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_replay TARGET [FOLDER_OR_FILE...]\n");
    return 2;
  }
  const Target* target = nullptr;
  for (const Target& t : kTargets) {
    if (std::strcmp(t.name, argv[1]) == 0) target = &t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
    return 2;
  }
  size_t count = 0;
  auto run = [&](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++count;
  };
  for (int i = 2; i < argc; ++i) {
    fs::path p(argv[i]);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) run(e.path());
      }
    } else if (fs::is_regular_file(p, ec)) {
      run(p);
    }
  }
  // An empty input always runs once: a target must take it.
  target->run(nullptr, 0);
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
