/*
 * Reads and checks the arguments of the USB drive commands, turning a call's payload into a
 * request or into the Answer that refuses it. Each request function reads its record through
 * read_record, where a record that cannot be read becomes a refuse_text answer. It then checks the
 * drive id, where a bad id becomes a refuse_args answer. The load's checks live in
 * check_load_args, which returns a UiError so that a caller holding an already read LoadArgs gets
 * the same checks; load_request turns that error into an Answer with refuse.
 */
#include "app/usb/usb_args.hpp"

#include <utility>

#include "core/names/file_names.hpp"
#include "core/runtime/try.hpp"

namespace tn::app::usb {
namespace {

// Reads the payload under the call's command name with the given reader, so the result type
// follows the reader through json::ReadType.
template <class Reader>
auto read_record(const bridge::Call& call, Reader&& reader) -> std::expected<json::ReadType<Reader>, bridge::Answer> {
  return TN_TRY_MAP(bridge::read_args(call.command, call.payload, std::forward<Reader>(reader)), bridge::refuse_text);
}

}  // namespace

std::expected<bridge::DriveId, bridge::Answer> drive_request(const bridge::Call& call) {
  const auto args = TN_TRY(read_record(call, bridge::read_drive_args));
  return TN_TRY_MAP(bridge::DriveId::checked(args.drive_id), bridge::refuse_args);
}

std::expected<CleanRequest, bridge::Answer> clean_request(const bridge::Call& call) {
  const auto args = TN_TRY(read_record(call, bridge::read_clean_args));
  return CleanRequest{TN_TRY_MAP(bridge::DriveId::checked(args.drive_id), bridge::refuse_args),
                      args.remove_non_designs};
}

std::expected<FormatRequest, bridge::Answer> format_request(const bridge::Call& call) {
  auto args = TN_TRY(read_record(call, bridge::read_format_args));
  auto drive = TN_TRY_MAP(bridge::DriveId::checked(args.drive_id), bridge::refuse_args);
  // The pointer found here is stored as is in FormatRequest; an unknown profile id gives nullptr
  // and is refused as invalid.
  const data::Profile* profile = names::profile_by_id(data::usb_profiles().profiles, args.profile_id);
  if (profile == nullptr) return std::unexpected(bridge::refuse(bridge::UiError::invalid()));
  return FormatRequest{std::move(drive), profile, std::move(args.label), std::move(args.serial), args.size_bytes};
}

std::expected<LoadRequest, bridge::UiError> check_load_args(bridge::LoadArgs args) {
  // Uses DriveId::from, whose empty result joins a bad selection or bad file types under the same
  // invalid UiError; the profile id is not checked here.
  auto drive = bridge::DriveId::from(args.drive_id);
  if (!drive || !bridge::is_usb_selection(args.selection) || !bridge::are_file_types(args.formats)) {
    return std::unexpected(bridge::UiError::invalid());
  }
  return LoadRequest{std::move(*drive), std::move(args.profile_id), std::move(args.selection),
                     args.split,        std::move(args.formats),    args.extras};
}

std::expected<LoadRequest, bridge::Answer> load_request(const bridge::Call& call) {
  auto args = TN_TRY(read_record(call, bridge::read_load_args));
  // The UiError is wrapped by refuse so that load_request answers like the other request
  // functions.
  return TN_TRY_MAP(check_load_args(std::move(args)), [](const bridge::UiError& e) { return bridge::refuse(e); });
}

}  // namespace tn::app::usb
