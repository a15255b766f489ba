#pragma once
// The failure of every call to the maker's API, in the four kinds the page tells apart.
#include <cstdint>
#include <string>
#include <string_view>

namespace tn::api {

inline constexpr std::string_view kBrokeOffMessage = "The connection to Threadnest broke off. Please try again.";
inline constexpr std::string_view kFallbackCode = "error";
inline constexpr std::string_view kFallbackMessage = "Something went wrong. Please try again.";
// A failure without an HTTP status (timeout, broken transfer, stalled upload).
inline constexpr std::uint16_t kNoStatus = 599;

struct ApiError {
  enum class Kind { SignedOut, Offline, Failed, BadAnswer };

  Kind kind = Kind::BadAnswer;
  // Only for Failed.
  std::string code;
  std::string message;
  std::uint16_t status = 0;

  static ApiError signed_out() { return {Kind::SignedOut, {}, {}, 0}; }
  static ApiError offline() { return {Kind::Offline, {}, {}, 0}; }
  static ApiError bad_answer() { return {Kind::BadAnswer, {}, {}, 0}; }
  static ApiError failed(std::string code, std::string message, std::uint16_t status) {
    return {Kind::Failed, std::move(code), std::move(message), status};
  }
  static ApiError timeout() { return failed("timeout", std::string(kBrokeOffMessage), kNoStatus); }
  static ApiError transfer() { return failed("transfer", std::string(kBrokeOffMessage), kNoStatus); }

  bool is(Kind k) const { return kind == k; }
  // For logs and diagnostics; the page's words are the bridge's.
  std::string text() const;

  bool operator==(const ApiError&) const = default;
};

}  // namespace tn::api
