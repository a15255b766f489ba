/*
 * Serializes the text through nlohmann::json compactly, with invalid UTF-8 bytes replaced by
 * U+FFFD instead of throwing.
 */
#include "core/api/json_text.hpp"

#include <nlohmann/json.hpp>

namespace tn::api {

void append_json_string(std::string& out, std::string_view text) {
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tn::api
