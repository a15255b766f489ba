/*
 * Reads each command's argument record from the payload's `args` member and checks the value rules
 * that several commands share. Every reader fills its struct through a json::Record with the same
 * rules and returns either the struct or a read error. read_args turns that error into the plain
 * text the call is answered with. JobId, DriveId and the id readers turn a readable value that
 * breaks a rule into the `invalid` UiError instead.
 */
#include "app/bridge/args.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/runtime/try.hpp"

namespace tn::app::bridge {
namespace {

// A key given twice keeps its later value, as a generic JSON tree would read it.
constexpr json::RecordRules kRules{.duplicates = json::DuplicateKeys::LaterWins, .array_form = true};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::expected<TokenArgs, json::Error> read_token_args(const json::Value& v) {
  json::Record r(v, "TokenArgs", kRules);
  TokenArgs a;
  a.token = r.string("token");
  a.api_base = r.string("apiBase");
  return r.finish(std::move(a));
}

std::expected<OpenInBrowserArgs, json::Error> read_open_in_browser_args(const json::Value& v) {
  json::Record r(v, "OpenInBrowserArgs", kRules);
  OpenInBrowserArgs a;
  a.path = r.string("path");
  return r.finish(std::move(a));
}

std::expected<PathArgs, json::Error> read_path_args(const json::Value& v) {
  json::Record r(v, "PathArgs", kRules);
  PathArgs a;
  a.path = r.string("path");
  a.only = r.optional_strings("only");
  return r.finish(std::move(a));
}

std::expected<ScanArgs, json::Error> read_scan_args(const json::Value& v) {
  json::Record r(v, "ScanArgs", kRules);
  ScanArgs a;
  a.scan_id = r.string("scanId");
  return r.finish(std::move(a));
}

std::expected<JobArgs, json::Error> read_job_args(const json::Value& v) {
  json::Record r(v, "JobArgs", kRules);
  JobArgs a;
  a.job_id = r.string("jobId");
  return r.finish(std::move(a));
}

std::expected<FormatArgs, json::Error> read_format_args(const json::Value& v) {
  json::Record r(v, "FormatArgs", kRules);
  FormatArgs a;
  a.drive_id = r.string("driveId");
  a.profile_id = r.string("profileId");
  a.label = r.optional_string("label");
  a.serial = r.string("serial");
  a.size_bytes = r.u64("sizeBytes");
  return r.finish(std::move(a));
}

std::expected<LoadArgs, json::Error> read_load_args(const json::Value& v) {
  json::Record r(v, "LoadArgs", kRules);
  LoadArgs a;
  a.drive_id = r.string("driveId");
  a.profile_id = r.string("profileId");
  // The selection is kept as a raw JSON value; its shape rule is is_usb_selection.
  a.selection = r.value("selection");
  // An absent "split" or "extras" reads as false instead of failing the record.
  a.split = r.boolean_or("split", false);
  a.formats = r.optional_strings("formats");
  a.extras = r.boolean_or("extras", false);
  return r.finish(std::move(a));
}

std::expected<CleanArgs, json::Error> read_clean_args(const json::Value& v) {
  json::Record r(v, "CleanArgs", kRules);
  CleanArgs a;
  a.drive_id = r.string("driveId");
  a.remove_non_designs = r.boolean_or("removeNonDesigns", false);
  return r.finish(std::move(a));
}

std::expected<DriveArgs, json::Error> read_drive_args(const json::Value& v) {
  json::Record r(v, "DriveArgs", kRules);
  DriveArgs a;
  a.drive_id = r.string("driveId");
  return r.finish(std::move(a));
}

std::expected<SetArgs, json::Error> read_set_args(const json::Value& v) {
  json::Record r(v, "SetArgs", kRules);
  SetArgs a;
  a.enabled = r.boolean("enabled");
  return r.finish(std::move(a));
}

std::expected<IdArgs, json::Error> read_id_args(const json::Value& v) {
  json::Record r(v, "IdArgs", kRules);
  IdArgs a;
  a.id = r.string("id");
  return r.finish(std::move(a));
}

std::string invalid_args_text(std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `args` for command `{}`: {}", command, reason);
}

std::expected<const json::Value*, std::string> args_member(std::string_view command, const Payload& payload) {
  // A raw byte body carries no `args`, so it is refused as an unreadable record.
  if (std::holds_alternative<RawBody>(payload)) {
    return std::unexpected(invalid_args_text(
        command,
        fmt::format("command {} expected a value for key args but the IPC call used a bytes payload", command)));
  }
  const auto& value = std::get<json::Value>(payload);
  // A payload that is not an object is treated like an object without `args`.
  const json::Value* args = value.type() == json::Type::Object ? value.find("args") : nullptr;
  if (args == nullptr) {
    return std::unexpected(invalid_args_text(command, fmt::format("command {} missing required key args", command)));
  }
  return args;
}

bool is_job_id(std::string_view text) {
  // Rule: 8 to 64 characters, each an ASCII letter, digit, '-' or '_'; so "abc-1234" passes while
  // "abc/1234" and "abc-123" fail.
  if (text.size() < 8 || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

std::optional<JobId> JobId::from(std::string_view text) {
  if (!is_job_id(text)) return std::nullopt;
  return JobId(std::string(text));
}

namespace {

// Shared by read_job_id and read_scan_id: a readable id that breaks is_job_id becomes the
// `invalid` UiError, not a text.
std::expected<JobId, ArgsRefusal> checked_job_id(std::string_view text) {
  auto id = JobId::from(text);
  if (!id) return std::unexpected(ArgsRefusal{UiError::invalid()});
  return std::move(*id);
}

}  // namespace

std::expected<JobId, ArgsRefusal> read_job_id(std::string_view command, const Payload& payload) {
  // A record that cannot be read leaves through TN_TRY as the plain-text side of ArgsRefusal.
  return checked_job_id(TN_TRY(read_args(command, payload, read_job_args)).job_id);
}

std::expected<JobId, ArgsRefusal> read_scan_id(std::string_view command, const Payload& payload) {
  return checked_job_id(TN_TRY(read_args(command, payload, read_scan_args)).scan_id);
}

std::optional<std::uint32_t> parse_drive_id(std::string_view text) {
  constexpr std::string_view kPrefix = "disk:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view number = text.substr(kPrefix.size());
  // One leading '+' is allowed, as in "disk:+07"; a sign with nothing after it leaves an empty
  // number and fails.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : number) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // For example, "disk:0063" runs 0, 0, 6, 63 and passes, while "disk:64" fails at 64; the check
    // at every step also stops the value from overflowing.
    if (value >= 64) return std::nullopt;  // leading zeros keep it small; anything else is out
  }
  return value;
}

std::optional<DriveId> DriveId::from(std::string_view text) {
  const auto disk = parse_drive_id(text);
  if (!disk) return std::nullopt;
  // The text is kept as given, so "disk:+07" and "disk:7" are different ids that share disk 7.
  return DriveId(std::string(text), *disk);
}

std::expected<DriveId, ArgsRefusal> DriveId::checked(std::string_view text) {
  auto id = from(text);
  if (!id) return std::unexpected(ArgsRefusal{UiError::invalid()});
  return std::move(*id);
}

bool is_usb_selection(const json::Value& value) {
  // An empty object or any non-object fails; every key must be one of the four selection keys, and
  // the values are not looked at here.
  if (value.type() != json::Type::Object || value.members().empty()) return false;
  return std::all_of(value.members().begin(), value.members().end(), [](const json::Member& m) {
    return m.key == "all" || m.key == "fileIds" || m.key == "projectIds" || m.key == "collectionIds";
  });
}

bool are_file_types(const std::optional<std::vector<std::string>>& formats) {
  if (!formats) return true;
  if (formats->size() > 64) return false;
  return std::all_of(formats->begin(), formats->end(), [](const std::string& f) {
    // For example, "pes" passes, while "" and ".pes" fail.
    return !f.empty() && f.size() <= 8 && std::all_of(f.begin(), f.end(), is_ascii_alnum);
  });
}

}  // namespace tn::app::bridge
