#pragma once
// What both programs read of their process: their words, who asked for them, where they live.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tn::helper {

// The words after the program name.
std::vector<std::string> words_after_name(int argc, char** argv);
// The folder of the running program (/proc/self/exe); empty when it cannot be read.
std::filesystem::path own_folder();
// The user pkexec started us for (PKEXEC_UID), or none.
std::optional<std::uint32_t> invoking_uid();
// Writes to standard output and flushes; false when that failed.
bool write_out(std::string_view text);

}  // namespace tn::helper
