// Feeds any bytes to the strict JSON reader: it must never crash, and whatever it accepts must be
// JSON that nlohmann's own parser accepts with the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/strict_reader.hpp"

namespace json = tn::json;

namespace {

std::expected<int, json::Error> read_any_record(const json::Value& v) {
  json::Record r(v, "Any", {.array_form = true});
  r.u64("a");
  r.optional_string("b");
  r.boolean_or("c", false);
  r.list_or_empty("d", json::read_i64);
  r.map("e", json::read_strings);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) {
    (void)value.error().text();
    return 0;
  }
  // nlohmann stops at a NUL byte; we must not: no accepted text holds one.
  if (text.find('\0') != std::string_view::npos) std::abort();
  auto again = nlohmann::json::parse(text, nullptr, false);
  if (again.is_discarded() || again != json::to_nlohmann(*value)) std::abort();
  auto got = read_any_record(*value);
  if (!got) (void)got.error().text();
  return 0;
}
