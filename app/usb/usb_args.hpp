#pragma once
// The USB commands' arguments, read and checked before a body runs: every command that names a
// drive gets a checked DriveId, and the plan and the load share one reading of LoadArgs, so both
// refuse the same calls with the same answers. A record that cannot be read is answered with its
// plain text, a value that breaks a rule with the `invalid` UiError.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/args.hpp"
#include "app/bridge/dispatcher.hpp"
#include "core/data/usb_profiles.hpp"

namespace tn::app::usb {

struct CleanRequest {
  bridge::DriveId drive;
  bool remove_non_designs = false;
};

struct FormatRequest {
  bridge::DriveId drive;
  const data::Profile* profile = nullptr;  // never null: an unknown profile is refused
  std::optional<std::string> label;
  std::string serial;
  std::uint64_t size_bytes = 0;
};

// LoadArgs with its drive id, selection and file types checked. The profile is left to whoever
// uses it: the plan refuses an unknown one up front, the load when it plans.
struct LoadRequest {
  bridge::DriveId drive;
  std::string profile_id;
  json::Value selection;
  bool split = false;
  std::optional<std::vector<std::string>> formats;
  bool extras = false;
};

std::expected<bridge::DriveId, bridge::Answer> drive_request(const bridge::Call& call);
std::expected<CleanRequest, bridge::Answer> clean_request(const bridge::Call& call);
std::expected<FormatRequest, bridge::Answer> format_request(const bridge::Call& call);
std::expected<LoadRequest, bridge::Answer> load_request(const bridge::Call& call);

// The checks of load_request on a record already read.
std::expected<LoadRequest, bridge::UiError> check_load_args(bridge::LoadArgs args);

}  // namespace tn::app::usb
