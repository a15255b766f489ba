#pragma once
// Strict JSON reader for every JSON text that comes from outside (data files, API replies, the
// page's command arguments).
//
// Usage:
//
//   std::expected<Counts, json::Error> read_counts(const json::Value& v) {
//     json::Record r(v, "Counts");                 // refuses a non-object, a record key twice
//     Counts c{
//         .total = r.u64("total"),                   // required
//         .checking = r.u64_or("checking", 0),       // absent -> 0, null fails
//     };
//     c.note = r.optional_string("note");          // absent or null -> std::nullopt
//     c.items = r.list("items", read_item);        // a list of nested records
//     return r.finish(std::move(c));               // the record, or the first fault met
//   }
//
//   auto counts = json::read(body, read_counts);   // parse the whole text, then read the record
//   if (!counts) log(counts.error().text());       // "missing field `total` at line 1 column 2"
//
// Accessors never fail on their own: they give a blank value and remember the fault; `finish`
// returns the fault the reader met first in document order (a missing key only after every
// present one has been read, first in the order the accessors were called). Call the accessors
// in the record's declared order: the array form of a record (`RecordRules::array_form`) maps
// array elements to them in that order. `Error::reason` is the bare reason ("missing field `x`",
// "invalid type: null, expected a string", "invalid length 0, expected struct JobArgs with 1
// element"); `Error::text()` adds the line and column.
//
// Repeated keys: by default a key of the record given twice fails and other keys are skipped
// however often they come; `DuplicateKeys` also offers "any key twice fails" and "the later wins".
// Free-form maps (`read_map`, `Record::map`) keep the later value of a repeated key.
//
// Parsing refuses anything but white space after the value, a byte-order mark, a NUL byte,
// ill-formed UTF-8 and nesting deeper than `kMaxDepth`. Numbers keep their kind: an unsigned
// integer, a negative integer, or a number written with a fraction or exponent (or beyond the
// 64-bit ranges, or "-0"), which no integer accessor accepts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tn::json {

// Deeper texts are refused: the tree is freed recursively, and no record we read nests this far.
inline constexpr std::size_t kMaxDepth = 128;

struct Position {
  std::size_t line = 0;  // from 1; 0 when the fault has no place in a text
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

enum class ErrorKind {
  Syntax,          // not well-formed JSON (the JSON parser's own description)
  Trailing,        // something other than white space after the value
  DepthLimit,      // nested deeper than kMaxDepth
  InvalidType,     // "invalid type: {}, expected {}"
  InvalidValue,    // "invalid value: {}, expected {}" (a negative or too large integer)
  InvalidLength,   // "invalid length {}, expected {}"
  MissingField,    // "missing field `{}`"
  DuplicateField,  // "duplicate field `{}`"
};

struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  std::string reason;
  Position position;

  // The reason with its place: "missing field `data` at line 12 column 1".
  std::string text() const;
};

enum class Type { Null, Boolean, Unsigned, Negative, Fraction, String, Array, Object };

struct Member;

// One parsed JSON value. Objects keep every member in text order, repeated keys included, so
// that readers decide what a repeated key means.
class Value {
 public:
  Value();
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool as_bool() const { return boolean_; }
  std::uint64_t as_u64() const { return number_; }                                 // Type::Unsigned
  std::int64_t as_negative() const { return static_cast<std::int64_t>(number_); }  // Type::Negative
  const std::string& as_string() const { return text_; }                           // Type::String
  const std::string& number_text() const { return text_; }                         // Type::Fraction: as written
  const std::vector<Value>& items() const;
  const std::vector<Member>& members() const;
  // The last member with this key, or null.
  const Value* find(std::string_view key) const;
  // Where the value's token ends (the opening bracket for objects and arrays).
  Position position() const { return position_; }
  // The closing bracket of an object or array.
  Position end_position() const;

  // How a fault names this value: "integer `5`", "string \"a\"", "null", "map", ...
  std::string describe() const;

 private:
  friend class Builder;
  // Elements and members live apart so that a value stays small: long arrays of records are
  // common in replies, and their growth moves every element.
  struct Children;

  Type type_ = Type::Null;
  bool boolean_ = false;
  std::uint64_t number_ = 0;
  std::string text_;
  Position position_;
  std::unique_ptr<Children> children_;
};

struct Member {
  std::string key;
  Value value;
  Position position;  // the key's place
};

// Parses one whole text: exactly one JSON value with only white space around it.
std::expected<Value, Error> parse(std::string_view text);

// The value as a generic nlohmann tree (a repeated key keeps its last value), for values that are
// passed on unchanged.
nlohmann::json to_nlohmann(const Value& value);

// Element readers: each takes a value and gives the typed value or the fault.
std::expected<std::uint64_t, Error> read_u64(const Value& v);
std::expected<std::int64_t, Error> read_i64(const Value& v);
std::expected<bool, Error> read_bool(const Value& v);
std::expected<std::string, Error> read_string(const Value& v);
std::expected<std::vector<std::string>, Error> read_strings(const Value& v);
std::expected<Value, Error> read_any(const Value& v);

template <class Reader>
using ReadType = typename std::invoke_result_t<Reader, const Value&>::value_type;

// A JSON array read element by element; the first failing element fails the list.
template <class Reader>
std::expected<std::vector<ReadType<Reader>>, Error> read_list(const Value& v, Reader&& reader);

// A free-form JSON object (any keys) read value by value; a key given twice keeps the later value.
template <class Reader>
std::expected<std::map<std::string, ReadType<Reader>, std::less<>>, Error> read_map(const Value& v, Reader&& reader);

// Parses the whole text and reads it with `reader`.
template <class Reader>
std::expected<ReadType<Reader>, Error> read(std::string_view text, Reader&& reader) {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return reader(*value);
}

enum class DuplicateKeys {
  RecordKeysRefused,  // a key of the record given twice fails; other keys are skipped anyway
  EveryKeyRefused,    // any key given twice fails (our data files)
  LaterWins,          // a repeated key keeps its later value, as a generic tree would
};

struct RecordRules {
  DuplicateKeys duplicates = DuplicateKeys::RecordKeysRefused;
  // Also accept a JSON array of the member values in declared order (command arguments).
  bool array_form = false;
};

// Reads one record from a JSON object. See the usage at the top of this file.
class Record {
 public:
  // `name` is the record's type name ("JobArgs"); faults spell it "struct JobArgs".
  Record(const Value& value, std::string_view name, RecordRules rules = {});
  // The record refers to the value while it is read.
  Record(Value&&, std::string_view, RecordRules = {}) = delete;

  // Required members.
  std::uint64_t u64(std::string_view key) { return take(key, Need::Required, read_u64).value_or(0); }
  std::int64_t i64(std::string_view key) { return take(key, Need::Required, read_i64).value_or(0); }
  bool boolean(std::string_view key) { return take(key, Need::Required, read_bool).value_or(false); }
  std::string string(std::string_view key) { return take(key, Need::Required, read_string).value_or(std::string()); }
  std::vector<std::string> strings(std::string_view key) {
    return take(key, Need::Required, read_strings).value_or(std::vector<std::string>());
  }
  // Any JSON value, kept as it is.
  Value value(std::string_view key) { return take(key, Need::Required, read_any).value_or(Value()); }
  // A member read by any element reader (a nested record, ...).
  template <class Reader>
  ReadType<Reader> field(std::string_view key, Reader&& reader) {
    return take(key, Need::Required, reader).value_or(ReadType<Reader>());
  }
  template <class Reader>
  std::vector<ReadType<Reader>> list(std::string_view key, Reader&& reader) {
    auto each = [&](const Value& v) { return read_list(v, reader); };
    return take(key, Need::Required, each).value_or(std::vector<ReadType<Reader>>());
  }
  template <class Reader>
  std::map<std::string, ReadType<Reader>, std::less<>> map(std::string_view key, Reader&& reader) {
    auto each = [&](const Value& v) { return read_map(v, reader); };
    return take(key, Need::Required, each).value_or(std::map<std::string, ReadType<Reader>, std::less<>>());
  }

  // Optional members: absent and null both give none.
  std::optional<std::uint64_t> optional_u64(std::string_view key) { return take(key, Need::Optional, read_u64); }
  std::optional<std::int64_t> optional_i64(std::string_view key) { return take(key, Need::Optional, read_i64); }
  std::optional<bool> optional_bool(std::string_view key) { return take(key, Need::Optional, read_bool); }
  std::optional<std::string> optional_string(std::string_view key) { return take(key, Need::Optional, read_string); }
  std::optional<std::vector<std::string>> optional_strings(std::string_view key) {
    return take(key, Need::Optional, read_strings);
  }
  template <class Reader>
  std::optional<ReadType<Reader>> optional(std::string_view key, Reader&& reader) {
    return take(key, Need::Optional, reader);
  }

  // Members with a default: absent gives the default, null fails.
  std::uint64_t u64_or(std::string_view key, std::uint64_t fallback) {
    return take(key, Need::Defaulted, read_u64).value_or(fallback);
  }
  bool boolean_or(std::string_view key, bool fallback) {
    return take(key, Need::Defaulted, read_bool).value_or(fallback);
  }
  template <class Reader>
  std::vector<ReadType<Reader>> list_or_empty(std::string_view key, Reader&& reader) {
    auto each = [&](const Value& v) { return read_list(v, reader); };
    return take(key, Need::Defaulted, each).value_or(std::vector<ReadType<Reader>>());
  }

  // The first fault met, or success.
  std::expected<void, Error> finish();
  // The same, handing back the record read: `return r.finish(std::move(record));`
  template <class T>
  std::expected<T, Error> finish(T record) {
    if (auto done = finish(); !done) return std::unexpected(std::move(done.error()));
    return record;
  }

 private:
  enum class Need { Required, Optional, Defaulted };

  // Finds the member for the next accessor; null when absent (a fault is noted when it was
  // required) or when it is null and optional.
  const Value* locate(std::string_view key, Need need);

  template <class Reader>
  std::optional<ReadType<Reader>> take(std::string_view key, Need need, Reader&& reader) {
    const Value* v = locate(key, need);
    if (v == nullptr) return std::nullopt;
    auto got = reader(*v);
    if (!got) {
      note(std::move(got.error()), order_of_last_);
      return std::nullopt;
    }
    return std::move(*got);
  }

  void note(Error error, std::size_t order);

  const Value& value_;
  std::string name_;
  RecordRules rules_;
  bool readable_ = false;
  std::size_t calls_ = 0;          // accessors called so far (array form: the next element)
  std::size_t order_of_last_ = 0;  // document order of the member just located
  std::optional<Error> first_;
  std::size_t first_order_ = 0;
  std::optional<Error> missing_;  // the first missing member, reported only when nothing else is
  bool short_array_ = false;
};

// Faults in the texts the records fix, for readers beyond the ones here.
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected, Position position);

template <class Reader>
std::expected<std::vector<ReadType<Reader>>, Error> read_list(const Value& v, Reader&& reader) {
  if (v.type() != Type::Array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<ReadType<Reader>> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    auto got = reader(item);
    if (!got) return std::unexpected(std::move(got.error()));
    out.push_back(std::move(*got));
  }
  return out;
}

template <class Reader>
std::expected<std::map<std::string, ReadType<Reader>, std::less<>>, Error> read_map(const Value& v, Reader&& reader) {
  if (v.type() != Type::Object) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, ReadType<Reader>, std::less<>> out;
  for (const Member& m : v.members()) {
    auto got = reader(m.value);
    if (!got) return std::unexpected(std::move(got.error()));
    out.insert_or_assign(m.key, std::move(*got));
  }
  return out;
}

}  // namespace tn::json
