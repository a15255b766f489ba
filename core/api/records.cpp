#include "core/api/records.hpp"

#include <nlohmann/json.hpp>

#include "core/api/http_client.hpp"

namespace tn::api {

template <class T>
std::expected<T, ReadError> read_reply(std::string_view) {
  return std::unexpected(ReadError{"not yet"});
}

template <class T>
std::expected<T, ReadError> read_value(const nlohmann::json&) {
  return std::unexpected(ReadError{"not yet"});
}

std::optional<ErrBody> ErrBody::from_response(const HttpResponse&) { return std::nullopt; }

#define TN_RECORD(T)                                                        \
  template std::expected<T, ReadError> read_reply<T>(std::string_view);     \
  template std::expected<T, ReadError> read_value<T>(const nlohmann::json&);
TN_RECORD(Counts)
TN_RECORD(Ticket)
TN_RECORD(R)
TN_RECORD(Failure)
TN_RECORD(Summary)
TN_RECORD(JobStatus)
TN_RECORD(Outcome)
TN_RECORD(CompleteResult)
TN_RECORD(UsbItem)
TN_RECORD(UsbTotal)
TN_RECORD(UsbPage)
TN_RECORD(ErrBody)
TN_RECORD(CreatedJob)
TN_RECORD(Refused)
#undef TN_RECORD

}  // namespace tn::api
