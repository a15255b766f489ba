// The drive helper's command line comes from whoever starts it: any words must read without a
// crash, and the numbers it accepts must be exactly the decimal ones that fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/drive/helper_command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Words are separated by NUL bytes, as in a process's argument block.
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);

  const tn::drive::HelperCommandLine line = tn::drive::read_helper_command_line(words);
  for (const auto& [key, value] : line.options) {
    auto disk = tn::drive::read_helper_u32(value);
    auto size64 = tn::drive::read_helper_u64(value);
    if (disk && (!size64 || *size64 != *disk)) std::abort();
    if (size64 && std::to_string(*size64).size() > value.size()) std::abort();
    std::vector<std::string> folders = tn::drive::split_skeleton(value);
    for (const std::string& folder : folders) {
      if (folder.empty() || folder.find('|') != std::string::npos) std::abort();
    }
    (void)key;
  }
  if (!line.command.empty() && line.command != words[0]) std::abort();
  return 0;
}
