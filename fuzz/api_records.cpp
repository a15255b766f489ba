// Feeds any bytes to every reader of the API's replies, as a whole body and through a generic
// tree: none may crash, and a record read from a body must read the same from its tree when the
// body repeats no key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/records.hpp"
#include "core/http/http_client.hpp"

namespace api = tn::api;
namespace http = tn::http;

namespace {

template <class T>
void check(std::string_view body, const nlohmann::json& tree, bool tree_ok) {
  const auto strict = api::read_reply<T>(body);
  if (!tree_ok) return;
  const auto generic = api::read_value<T>(tree);
  // The strict read refuses more (repeated record keys), never less.
  if (strict && (!generic || !(*generic == *strict))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const nlohmann::json tree = nlohmann::json::parse(body, nullptr, false);
  const bool tree_ok = !tree.is_discarded();
  check<api::Counts>(body, tree, tree_ok);
  check<api::R>(body, tree, tree_ok);
  check<api::JobStatus>(body, tree, tree_ok);
  check<api::CompleteResult>(body, tree, tree_ok);
  check<api::UsbPage>(body, tree, tree_ok);
  check<api::ErrBody>(body, tree, tree_ok);
  check<api::CreatedJob>(body, tree, tree_ok);
  check<api::Refused>(body, tree, tree_ok);
  http::HttpResponse response;
  response.status = 500;
  response.body = std::string(body);
  (void)api::ErrBody::from_response(response);
  return 0;
}
