/*
 * Turns import, USB and drive failures into the code and sentence the page receives, and logs each
 * one through `logged`. For an import, the API's signed-out, offline and bad-answer cases get
 * fixed sentences, and only a plain failure passes on the API's own code and message. For USB
 * work, every API failure except signed-out is reported as "offline", and only a plain failure
 * keeps the API's message. Each switch falls through to a generic answer for kinds outside its
 * listed cases.
 */
#include "app/bridge/ui_error.hpp"

#include "core/log/log.hpp"

namespace tn::app::bridge {
namespace {

constexpr tn::log::Target kBridge{"threadnest_desktop::bridge"};

constexpr std::string_view kSignedOut = "Please sign in to Threadnest again.";
constexpr std::string_view kOffline = "Threadnest can't reach the internet right now.";
constexpr std::string_view kBadAnswer = "Threadnest got an answer it didn't understand.";

// Only the code goes into the log entry. The user's sentence is returned and not logged.
UiError logged(std::string_view message, std::string code, std::string text) {
  tn::log::warn(kBridge, message, {{"code", tn::log::Display{code}}});
  return {std::move(code), std::move(text)};
}

}  // namespace

nlohmann::json UiError::to_json() const { return nlohmann::json{{"code", code}, {"message", message}}; }

UiError import_error_to_ui(const import::ImportError& error) {
  constexpr std::string_view kLine = "import action failed";
  using Kind = import::ImportError::Kind;
  switch (error.kind) {
    case Kind::Api: {
      const api::ApiError* e = error.api_error();
      api::ApiError blank;
      // When the import error carries no API error, a default-constructed ApiError is switched on
      // instead.
      if (e == nullptr) e = &blank;
      switch (e->kind) {
        case api::ApiError::Kind::SignedOut: return logged(kLine, "signed_out", std::string(kSignedOut));
        case api::ApiError::Kind::Offline: return logged(kLine, "offline", std::string(kOffline));
        // The API's own code and message pass to the page unchanged.
        case api::ApiError::Kind::Failed: return logged(kLine, e->code, e->message);
        case api::ApiError::Kind::BadAnswer: return logged(kLine, "error", std::string(kBadAnswer));
      }
      break;
    }
    case Kind::Store: return logged(kLine, "error", "Threadnest couldn't keep track of this import on your computer.");
    case Kind::NotFound: return logged(kLine, "not_found", "That import was not found.");
    case Kind::StillChecking:
      return logged(kLine, "error",
                    "Threadnest is still checking some of your files. Choose Try again in a few minutes to finish "
                    "this import.");
  }
  // This is reached by kinds outside the listed ones, including the break at the end of the API
  // switch. It gives the generic code "error" with the bad-answer sentence.
  return logged(kLine, "error", std::string(kBadAnswer));
}

UiError usb_error_to_ui(const tn::usb::UsbError& error) {
  constexpr std::string_view kLine = "usb action failed";
  using Kind = tn::usb::UsbError::Kind;
  const api::ApiError& api_error = error.api_error;
  switch (error.kind) {
    case Kind::api:
      // Any failed API call during USB work is "offline" to the page, with the best sentence we have.
      switch (api_error.kind) {
        case api::ApiError::Kind::SignedOut: return logged(kLine, "signed_out", std::string(kSignedOut));
        case api::ApiError::Kind::Offline: return logged(kLine, "offline", std::string(kOffline));
        // The code stays "offline" while the sentence is the API's own message.
        case api::ApiError::Kind::Failed: return logged(kLine, "offline", api_error.message);
        case api::ApiError::Kind::BadAnswer: return logged(kLine, "offline", std::string(kBadAnswer));
      }
      break;
    case Kind::full:
      return logged(kLine, "full", "Your USB drive is full. Choose fewer designs or use a bigger drive.");
    case Kind::gone: return logged(kLine, "gone", "The drive was unplugged or stopped answering.");
    case Kind::invalid: return logged(kLine, "invalid", "That machine type isn't known.");
    case Kind::verify: return logged(kLine, "verify", "A design didn't copy correctly. Try again.");
    case Kind::stopped: return logged(kLine, "stopped", "Copying was stopped.");
    case Kind::blocked:
      return logged(kLine, "blocked",
                    "A folder or link on the drive has the name a design needs, so copying stopped. Nothing on the "
                    "drive was replaced.");
  }
  // Unlisted kinds still read as "offline" to the page.
  return logged(kLine, "offline", std::string(kBadAnswer));
}

UiError drive_error_to_ui(const drive::DriveError& error) {
  // The kind's code and its sentence for the user; the detail and the system's error stay in the log.
  return logged("drive action failed", std::string(error.code()), std::string(error.user_text()));
}

}  // namespace tn::app::bridge
