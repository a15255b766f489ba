#pragma once
// The API paths the program uses. A server job id always goes in as one percent-encoded path
// segment, so an id holding "/" or "?" cannot point the request elsewhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tn::api {

inline constexpr std::string_view kImportJobsPath = "/api/import/jobs";
inline constexpr std::string_view kUsbFilesPath = "/api/desktop/usb/files";

// "/api/import/jobs/{id}" followed by the tail ("/urls", "/complete", "/retry", or nothing).
std::string job_path(std::string_view server_job_id, std::string_view tail = {});
// "/api/import/jobs/{id}" and, with a cursor, "?after={cursor}" in decimal.
std::string job_status_path(std::string_view server_job_id, std::optional<std::int64_t> after = std::nullopt);

}  // namespace tn::api
