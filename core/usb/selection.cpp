/*
 * Writes a JSON value back as compact text and compares two values by structure. Objects always go
 * through members_by_key, so keys come out in byte order and a repeated key collapses to its last
 * value; selection_body uses the same map to slot the cursor member "after" into its sorted place.
 * same_json builds that map for both sides, so objects compare regardless of member order.
 */
#include "core/usb/selection.hpp"

#include <cstdlib>
#include <map>

#include "core/api/json_text.hpp"

namespace tn::usb {
namespace {

using json::Type;
using json::Value;

// The members by key, the later of a repeated key winning, in byte order of the keys.
std::map<std::string_view, const Value*> members_by_key(const Value& object) {
  std::map<std::string_view, const Value*> out;
  // operator[] lets a later member overwrite an earlier one with the same key; the map holds views
  // and pointers into object, valid only while object lives.
  for (const json::Member& m : object.members()) out[m.key] = &m.value;
  return out;
}

void write(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::Null: out += "null"; return;
    case Type::Boolean: out += v.as_bool() ? "true" : "false"; return;
    case Type::Unsigned: out += std::to_string(v.as_u64()); return;
    case Type::Negative: out += std::to_string(v.as_negative()); return;
    // Fractions keep the text they were read with, so 1.50 is written as 1.50 rather than
    // reformatted.
    case Type::Fraction: out += v.number_text(); return;
    case Type::String: api::append_json_string(out, v.as_string()); return;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      return;
    }
    case Type::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members_by_key(v)) {
        if (!first) out += ',';
        first = false;
        api::append_json_string(out, key);
        out += ':';
        write(out, *value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string selection_body(const Value& selection, std::optional<std::string_view> after) {
  std::string out;
  // Without a cursor, or when the selection is not an object and so cannot take a member, the
  // selection is written unchanged.
  if (!after || selection.type() != Type::Object) {
    write(out, selection);
    return out;
  }
  // "after" sorts before every key a selection may hold, but it is placed by the same rule.
  const auto members = members_by_key(selection);
  const std::string cursor_text(*after);
  out += '{';
  bool first = true;
  bool placed = false;
  auto put_after = [&] {
    if (!first) out += ',';
    first = false;
    out += "\"after\":";
    api::append_json_string(out, cursor_text);
    placed = true;
  };
  for (const auto& [key, value] : members) {
    if (key == "after") continue;  // the cursor replaces it
    // The first key past "after" in byte order places the cursor, keeping the output sorted: with
    // keys "a" and "ids", the cursor goes between them.
    if (!placed && key > std::string_view("after")) put_after();
    if (!first) out += ',';
    first = false;
    api::append_json_string(out, key);
    out += ':';
    write(out, *value);
  }
  // When every key sorts before "after", or there are none, the cursor goes last, giving
  // {"after":...} for an empty object.
  if (!placed) put_after();
  out += '}';
  return out;
}

bool same_json(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Null: return true;
    case Type::Boolean: return a.as_bool() == b.as_bool();
    case Type::Unsigned: return a.as_u64() == b.as_u64();
    case Type::Negative: return a.as_negative() == b.as_negative();
    case Type::Fraction:
      // Equal texts settle it at once; otherwise both are parsed with strtod, so 1.5 and 1.50
      // match, while 1 and 1.0 already differed by type.
      return a.number_text() == b.number_text() ||
             std::strtod(a.number_text().c_str(), nullptr) == std::strtod(b.number_text().c_str(), nullptr);
    case Type::String: return a.as_string() == b.as_string();
    case Type::Array: {
      const auto& x = a.items();
      const auto& y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_json(x[i], y[i])) return false;
      }
      return true;
    }
    case Type::Object: {
      const auto x = members_by_key(a);
      const auto y = members_by_key(b);
      if (x.size() != y.size()) return false;
      // Both maps are sorted by key and of equal size, so walking them in step pairs the keys one
      // by one.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !same_json(*i->second, *j->second)) return false;
      }
      return true;
    }
  }
  // Reached only for a type outside the enumeration.
  return false;
}

}  // namespace tn::usb
