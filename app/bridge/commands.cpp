/*
 * Looks up commands by exact name in the sorted table, and derives each command's permission
 * identifiers and the shell's refusal texts.
 */
#include "app/bridge/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tn::app::bridge {
namespace {

std::string hyphenated(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

std::optional<CommandInfo> find_command(std::string_view name) {
  // The binary search relies on kCommands staying in byte order of names; an entry placed out of
  // order may not be found.
  auto found = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                                [](const CommandInfo& c, std::string_view n) { return c.name < n; });
  // lower_bound gives the first name not below the one asked for, so the equality test is what
  // rejects near misses such as a prefix.
  if (found == kCommands.end() || found->name != name) return std::nullopt;
  return *found;
}

std::string allow_permission(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_permission(std::string_view command) { return "deny-" + hyphenated(command); }

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }
std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

}  // namespace tn::app::bridge
