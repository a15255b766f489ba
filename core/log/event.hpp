#pragma once
// One log event: a level, the module that raised it, a message and named fields in order.
//
//   tn::log::Field{"files", 12}                      // files=12
//   tn::log::Field{"path", path}                     // path="C:\\designs\\rose.pes" (quoted, escaped)
//   tn::log::Field{"error", tn::log::display(err)}   // error=<as displayed, unquoted>
//
// Text passed as a plain value is quoted; a value passed through display() is written as it reads.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace tn::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// A value written as displayed: no quotes, no escapes; it may span lines.
struct Display {
  std::string text;
};

template <class T>
Display display(const T& value) {
  return Display{fmt::format("{}", value)};
}

using Value = std::variant<std::string, Display, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const std::filesystem::path& v) : name(n), value(v.string()) {}
  Field(std::string_view n, Display v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  template <std::floating_point F>
  Field(std::string_view n, F v) : name(n), value(static_cast<double>(v)) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Field(std::string_view n, I v) : name(n) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }

  std::string name;
  Value value;
};

struct Event {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string_view target;  // the module that raised it; selects nothing and is not written
  std::string_view message;
  std::span<const Field> fields;
};

}  // namespace tn::log
