/*
 * Small process helpers that both programs share: the argument words, the running program's
 * folder, the pkexec user and a flushed write to standard output.
 */
#include "helper/process_context.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/drive/helper_command_line.hpp"

namespace tn::helper {

std::vector<std::string> words_after_name(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return words;
}

std::filesystem::path own_folder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  // On an error the result is empty, so find_tool skips the own-folder step.
  return error ? std::filesystem::path() : self.parent_path();
}

std::optional<std::uint32_t> invoking_uid() {
  // pkexec writes plain digits; anything else did not come from it.
  const char* text = std::getenv("PKEXEC_UID");
  // A leading '+' is refused here before the text is parsed.
  if (text == nullptr || text[0] == '+') return std::nullopt;
  return drive::read_helper_u32(text);
}

bool write_out(std::string_view text) {
  // Both the full byte count and a successful fflush are needed for true.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace tn::helper
