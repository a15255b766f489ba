#pragma once
// The commands the web application may call, by their exact names, and how each runs.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tn::app::bridge {

enum class Runs { InPlace, Task };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// All 31 commands, in byte order of their names. A name is matched exactly: no case folding, no
// prefix, no trimming.
inline constexpr std::array<CommandInfo, 31> kCommands = {{
    {"desktop_app_check_updates", Runs::InPlace}, {"desktop_app_copy_diagnostics", Runs::InPlace},
    {"desktop_app_info", Runs::InPlace},          {"desktop_app_open_log_folder", Runs::InPlace},
    {"desktop_app_set_token", Runs::InPlace},     {"desktop_downloads_done", Runs::InPlace},
    {"desktop_downloads_pending", Runs::InPlace}, {"desktop_downloads_read", Runs::InPlace},
    {"desktop_downloads_set", Runs::InPlace},     {"desktop_downloads_settings", Runs::InPlace},
    {"desktop_file_print", Runs::Task},           {"desktop_file_save", Runs::Task},
    {"desktop_import_cancel", Runs::InPlace},     {"desktop_import_choose_folder", Runs::Task},
    {"desktop_import_choose_zip", Runs::Task},    {"desktop_import_dismiss", Runs::InPlace},
    {"desktop_import_jobs", Runs::InPlace},       {"desktop_import_pause", Runs::InPlace},
    {"desktop_import_resume", Runs::InPlace},     {"desktop_import_retry", Runs::Task},
    {"desktop_import_review", Runs::InPlace},     {"desktop_import_scan", Runs::InPlace},
    {"desktop_import_start", Runs::InPlace},      {"desktop_import_status", Runs::InPlace},
    {"desktop_open_in_browser", Runs::InPlace},   {"desktop_usb_clean", Runs::Task},
    {"desktop_usb_drives", Runs::Task},           {"desktop_usb_eject", Runs::Task},
    {"desktop_usb_format", Runs::Task},           {"desktop_usb_load", Runs::Task},
    {"desktop_usb_plan_load", Runs::Task},
}};

// The command of that exact name, or none.
std::optional<CommandInfo> find_command(std::string_view name);

// "desktop_usb_load" -> "allow-desktop-usb-load" / "deny-desktop-usb-load".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The shell's refusals of a call.
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

}  // namespace tn::app::bridge
