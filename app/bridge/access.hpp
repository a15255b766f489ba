#pragma once
// The command access table: which window, on which pages, may call which command. It is derived
// once from the one capability of the configuration and tested on every call before the command
// handler sees it.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/configuration.hpp"

namespace tn::app::bridge {

inline constexpr std::string_view kAppManifest = "__app-acl__";
inline constexpr std::string_view kListenKey = "plugin:event|listen";
inline constexpr std::string_view kUnlistenKey = "plugin:event|unlisten";

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

struct PermissionManifest {
  std::optional<std::vector<std::string>> default_set;
  std::map<std::string, CommandPermission, std::less<>> permissions;
};

// A remote page address pattern: scheme, host and port exact; path, query and fragment any.
struct UrlPattern {
  std::string text;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};
std::expected<UrlPattern, std::string> parse_url_pattern(std::string_view text);
bool matches(const UrlPattern& pattern, std::string_view url);

struct CommandGrant {
  std::optional<UrlPattern> remote;  // none: the local context (our own pages)
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct CommandAccessTable {
  std::map<std::string, PermissionManifest, std::less<>> manifests;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  bool checks_own_commands = true;
};

// The permission references the capability grants: the 31 allow- permissions, then the event
// facility's listen and unlisten ("core:event:allow-listen").
std::vector<std::string> capability_permissions();

// Fails only when a pattern does not parse.
std::expected<CommandAccessTable, std::string> build_access_table(const Capability& capability);

// Who calls: the labels of the webview and its window, and the page (none: one of our own pages).
struct Caller {
  std::string webview;
  std::string window;
  std::optional<std::string> remote_url;
};

// Allowed, or the refusal text "Command {} not allowed by ACL".
std::expected<void, std::string> check_command_access(const CommandAccessTable& table, std::string_view key,
                                                      const Caller& caller);

// Glob match of a label pattern ("*" any run, "?" one character).
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace tn::app::bridge
