/*
 * Builds the command access table from the one capability and checks each call against it.
 * build_access_table registers our own manifest and what is known of the shell's facility
 * manifests. It turns the capability into grant contexts: a local one, plus one per remote URL
 * pattern. It then copies those contexts onto every command that a granted permission allows or
 * denies. check_command_access refuses on any matching deny; otherwise it needs an allow grant
 * whose context matches and whose window or webview label pattern matches the caller.
 */
#include "app/bridge/access.hpp"

#include "app/bridge/commands.hpp"
#include "core/http/url.hpp"
#include "core/runtime/try.hpp"

namespace tn::app::bridge {
namespace {

// These are the facility manifests registered besides our own; all of them except "core" and
// "core:event" get an empty manifest, so any reference into them finds no permission.
constexpr std::string_view kFacilityManifests[] = {"core",         "core:app",    "core:event",        "core:image",
                                                   "core:menu",    "core:path",   "core:resources",    "core:tray",
                                                   "core:webview", "core:window", "clipboard-manager", "dialog",
                                                   "opener",       "updater",     "window-state"};

// Each command gives two entries keyed by identifier; for example, "desktop_usb_load" gives
// "allow-desktop-usb-load", which allows it, and "deny-desktop-usb-load", which denies it.
PermissionManifest app_manifest() {
  PermissionManifest m;
  for (const auto& c : kCommands) {
    std::string allow = allow_permission(c.name);
    std::string deny = deny_permission(c.name);
    m.permissions.emplace(allow, CommandPermission{allow, {std::string(c.name)}, {}});
    m.permissions.emplace(deny, CommandPermission{deny, {}, {std::string(c.name)}});
  }
  return m;
}

// What this program knows of the shell's manifests: the core default set and the event
// facility's listen and unlisten. The rest of their contents is the shell's.
PermissionManifest facility_manifest(std::string_view key) {
  PermissionManifest m;
  if (key == "core") {
    m.default_set = std::vector<std::string>{"core:app:default",  "core:event:default",   "core:image:default",
                                             "core:menu:default", "core:path:default",    "core:resources:default",
                                             "core:tray:default", "core:webview:default", "core:window:default"};
  } else if (key == "core:event") {
    for (std::string_view command : {"listen", "unlisten"}) {
      std::string id = "allow-" + std::string(command);
      m.permissions.emplace(id, CommandPermission{id, {std::string(command)}, {}});
    }
  }
  return m;
}

// "core:event" -> "plugin:event|"; other facilities keep their key.
std::string command_key(std::string_view manifest, std::string_view command) {
  // Our own commands are keyed by their bare name; a facility's keys get a prefix, for example
  // ("dialog", "open") -> "plugin:dialog|open".
  if (manifest == kAppManifest) return std::string(command);
  std::string_view facility = manifest;
  if (facility.starts_with("core:")) facility.remove_prefix(5);
  return "plugin:" + std::string(facility) + "|" + std::string(command);
}

bool context_matches(const CommandGrant& grant, const Caller& caller) {
  // A local grant matches only a caller with no remote page, and a remote grant matches only a
  // caller whose page fits its pattern, so neither kind covers the other.
  if (!grant.remote) return !caller.remote_url.has_value();
  return caller.remote_url && matches(*grant.remote, *caller.remote_url);
}

}  // namespace

std::expected<UrlPattern, std::string> parse_url_pattern(std::string_view text) {
  auto url = http::parse_url(text);
  // Only a URL that has a host and for which special() holds can be a pattern; its original text
  // is stored next to the parsed parts.
  if (!url || !url->host || !url->special()) return std::unexpected("not a URL pattern: " + std::string(text));
  return UrlPattern{std::string(text), url->scheme, *url->host, url->port};
}

bool matches(const UrlPattern& pattern, std::string_view text) {
  auto url = http::parse_url(text);
  // Path, query and fragment are ignored; the ports are compared as optionals, so they must both
  // be absent or both be equal.
  return url && url->host && url->scheme == pattern.scheme && *url->host == pattern.host && url->port == pattern.port;
}

std::vector<std::string> capability_permissions() {
  std::vector<std::string> out;
  for (const auto& c : kCommands) out.push_back(allow_permission(c.name));
  out.emplace_back("core:event:allow-listen");
  out.emplace_back("core:event:allow-unlisten");
  return out;
}

std::expected<CommandAccessTable, std::string> build_access_table(const Capability& capability) {
  CommandAccessTable table;
  table.manifests.emplace(std::string(kAppManifest), app_manifest());
  for (auto key : kFacilityManifests) table.manifests.emplace(std::string(key), facility_manifest(key));

  std::vector<CommandGrant> contexts;
  // Windows come from the capability and webviews stay empty, so only window labels can grant
  // access through these contexts.
  if (capability.local) contexts.push_back(CommandGrant{std::nullopt, capability.windows, {}});
  for (const auto& text : capability.remote_url_patterns) {
    // TN_TRY returns the parse error at once, so a single bad pattern fails the whole table.
    contexts.push_back(CommandGrant{TN_TRY(parse_url_pattern(text)), capability.windows, {}});
  }
  for (const auto& reference : capability_permissions()) {
    // A bare identifier is ours; "<manifest>:<identifier>" names a facility's.
    std::string manifest(kAppManifest);
    std::string identifier = reference;
    // Splitting at the last colon turns "core:event:allow-listen" into manifest "core:event" and
    // identifier "allow-listen"; "allow-desktop-app-info" has no colon and stays in our own
    // manifest.
    if (auto colon = reference.rfind(':'); colon != std::string::npos) {
      manifest = reference.substr(0, colon);
      identifier = reference.substr(colon + 1);
    }
    auto m = table.manifests.find(manifest);
    // An unknown manifest or permission identifier fails the whole build rather than being
    // skipped.
    if (m == table.manifests.end()) return std::unexpected("unknown permission manifest: " + manifest);
    auto p = m->second.permissions.find(identifier);
    if (p == m->second.permissions.end()) return std::unexpected("unknown permission: " + reference);
    for (const auto& command : p->second.allowed) {
      // Every context is appended to each command the permission names; a command named by two
      // permissions gets each context twice.
      auto& grants = table.allowed[command_key(manifest, command)];
      grants.insert(grants.end(), contexts.begin(), contexts.end());
    }
    for (const auto& command : p->second.denied) {
      auto& grants = table.denied[command_key(manifest, command)];
      grants.insert(grants.end(), contexts.begin(), contexts.end());
    }
  }
  return table;
}

std::expected<void, std::string> check_command_access(const CommandAccessTable& table, std::string_view key,
                                                      const Caller& caller) {
  auto refused = [&] { return std::unexpected(not_allowed_text(key)); };
  // Deny is checked first, so a matching deny wins over any allow.
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    for (const auto& grant : denied->second) {
      if (context_matches(grant, caller)) return refused();
    }
  }
  auto allowed = table.allowed.find(key);
  // A command with no allow entry is refused whatever the caller's context.
  if (allowed == table.allowed.end()) return refused();
  for (const auto& grant : allowed->second) {
    if (!context_matches(grant, caller)) continue;
    for (const auto& p : grant.webviews) {
      if (label_matches(p, caller.webview)) return {};
    }
    for (const auto& p : grant.windows) {
      if (label_matches(p, caller.window)) return {};
    }
  }
  return refused();
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point for "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remember where the star is and the label position it starts at; at first the star matches
      // nothing.
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      // After a mismatch the last star takes one more label character, and matching resumes just
      // after the star; for example, "main-*" against "main-1" ends with the star holding "1".
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars have been skipped, so the match holds only if the whole pattern was used;
  // "ma?n*" against "main" ends on the final star and passes.
  return p == pattern.size();
}

}  // namespace tn::app::bridge
