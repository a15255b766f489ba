#pragma once
// The argument records of the commands, read from the member `args` of a call's payload, and the
// value rules several commands share. Reading (the shape) and checking (the rules) are separate:
// a record that cannot be read is answered with a plain text, a readable one whose value breaks a
// rule with the `invalid` UiError.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/bridge/ui_error.hpp"
#include "core/json/strict_reader.hpp"

namespace tn::app::bridge {

// What a call carries: a JSON value, or a raw byte body.
struct RawBody {
  std::string bytes;
};
using Payload = std::variant<json::Value, RawBody>;

struct TokenArgs {
  std::string token;
  std::string api_base;
};
struct OpenInBrowserArgs {
  std::string path;
};
struct PathArgs {
  std::string path;
  std::optional<std::vector<std::string>> only;
};
struct ScanArgs {
  std::string scan_id;
};
struct JobArgs {
  std::string job_id;
};
struct FormatArgs {
  std::string drive_id;
  std::string profile_id;
  std::optional<std::string> label;
  std::string serial;
  std::uint64_t size_bytes = 0;
};
struct LoadArgs {
  std::string drive_id;
  std::string profile_id;
  json::Value selection;
  bool split = false;
  std::optional<std::vector<std::string>> formats;
  bool extras = false;
};
struct CleanArgs {
  std::string drive_id;
  bool remove_non_designs = false;
};
struct DriveArgs {
  std::string drive_id;
};
struct SetArgs {
  bool enabled = false;
};
struct IdArgs {
  std::string id;
};

// Record readers over a JSON value (object, or array in declared member order).
std::expected<TokenArgs, json::Error> read_token_args(const json::Value& v);
std::expected<OpenInBrowserArgs, json::Error> read_open_in_browser_args(const json::Value& v);
std::expected<PathArgs, json::Error> read_path_args(const json::Value& v);
std::expected<ScanArgs, json::Error> read_scan_args(const json::Value& v);
std::expected<JobArgs, json::Error> read_job_args(const json::Value& v);
std::expected<FormatArgs, json::Error> read_format_args(const json::Value& v);
std::expected<LoadArgs, json::Error> read_load_args(const json::Value& v);
std::expected<CleanArgs, json::Error> read_clean_args(const json::Value& v);
std::expected<DriveArgs, json::Error> read_drive_args(const json::Value& v);
std::expected<SetArgs, json::Error> read_set_args(const json::Value& v);
std::expected<IdArgs, json::Error> read_id_args(const json::Value& v);

// The plain text a call gets when its record cannot be read.
std::string invalid_args_text(std::string_view command, std::string_view reason);

// Takes `args` of the payload and reads it with `reader`; the error is the whole plain text.
template <class Reader>
std::expected<json::ReadType<Reader>, std::string> read_args(std::string_view command, const Payload& payload,
                                                             Reader&& reader);

// Value rules.
bool is_job_id(std::string_view text);
// The disk number of a drive id ("disk:7", "disk:+07"), or none.
std::optional<std::uint32_t> parse_drive_id(std::string_view text);
bool is_usb_selection(const json::Value& value);
// Absent is fine; given: at most 64 entries of 1 to 8 ASCII letters or digits.
bool are_file_types(const std::optional<std::vector<std::string>>& formats);

// A job id that keeps the rule of is_job_id; a scan's id is the id of the job it makes. Only
// JobId::from and the id readers below make one, so a command body that holds one need not
// check it again.
class JobId {
 public:
  static std::optional<JobId> from(std::string_view text);

  const std::string& text() const { return text_; }
  bool operator==(const JobId&) const = default;

 private:
  explicit JobId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Why a command's arguments were refused: the plain text of a record that could not be read, or
// the `invalid` UiError of a value that breaks its rule.
using ArgsRefusal = std::variant<std::string, UiError>;

// `jobId` of JobArgs, and `scanId` of ScanArgs, read and checked.
std::expected<JobId, ArgsRefusal> read_job_id(std::string_view command, const Payload& payload);
std::expected<JobId, ArgsRefusal> read_scan_id(std::string_view command, const Payload& payload);

// A drive id that keeps the rule of parse_drive_id, with its disk number. The text stays as the
// page sent it ("disk:+07"): the drive backend and the list cache compare ids byte for byte.
class DriveId {
 public:
  static std::optional<DriveId> from(std::string_view text);
  // The `invalid` UiError for an id that breaks the rule.
  static std::expected<DriveId, ArgsRefusal> checked(std::string_view text);

  const std::string& text() const { return text_; }
  std::uint32_t disk() const { return disk_; }
  bool operator==(const DriveId&) const = default;

 private:
  DriveId(std::string text, std::uint32_t disk) : text_(std::move(text)), disk_(disk) {}
  std::string text_;
  std::uint32_t disk_ = 0;
};

// ---- template ----

std::expected<const json::Value*, std::string> args_member(std::string_view command, const Payload& payload);

template <class Reader>
std::expected<json::ReadType<Reader>, std::string> read_args(std::string_view command, const Payload& payload,
                                                             Reader&& reader) {
  auto args = args_member(command, payload);
  if (!args) return std::unexpected(std::move(args.error()));
  auto record = reader(**args);
  if (!record) return std::unexpected(invalid_args_text(command, record.error().reason));
  return std::move(*record);
}

}  // namespace tn::app::bridge
