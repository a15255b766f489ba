/*
 * Parses JSON text into a tree of Values that carry a line and column for each element. It does
 * this by feeding nlohmann's SAX parser through an iterator that records how far the lexer has
 * read. Record then reads fields by key from an object, or elements in order from an array. It
 * collects the error that comes earliest in the input and reports it from finish.
 */
#include "core/json/strict_reader.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace tn::json {

std::string Error::text() const {
  if (position.line == 0) return reason;
  return fmt::format("{} at line {} column {}", reason, position.line, position.column);
}

// Kept behind a pointer so a Value can hold vectors of Values. Only containers have one, and end
// is the place where the closing bracket was read.
struct Value::Children {
  std::vector<Value> items;
  std::vector<Member> members;
  Position end;
};

// The children are copied deeply, so the copy and the original share no tree.
Value::Value(const Value& other)
    : type_(other.type_),
      boolean_(other.boolean_),
      number_(other.number_),
      text_(other.text_),
      position_(other.position_),
      children_(other.children_ ? std::make_unique<Children>(*other.children_) : nullptr) {}

Value& Value::operator=(const Value& other) {
  // Copies into a temporary and then move-assigns it, so a copy that throws leaves this value
  // unchanged.
  if (this != &other) *this = Value(other);
  return *this;
}

Value::Value() = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

namespace {
const std::vector<Value> kNoItems;
const std::vector<Member> kNoMembers;
}  // namespace

// Scalars share these empty vectors, so callers can iterate the items or members of any Value.
const std::vector<Value>& Value::items() const { return children_ ? children_->items : kNoItems; }
const std::vector<Member>& Value::members() const { return children_ ? children_->members : kNoMembers; }
Position Value::end_position() const { return children_ ? children_->end : position_; }

// Searches from the last member, so among duplicate keys the later one is found.
const Value* Value::find(std::string_view key) const {
  const auto& all = members();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

namespace {

// Quotes a text the way faults show it: backslash escapes for quotes and control characters.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string Value::describe() const {
  switch (type_) {
    case Type::Null: return "null";
    case Type::Boolean: return boolean_ ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned: return fmt::format("integer `{}`", as_u64());
    case Type::Negative: return fmt::format("integer `{}`", as_negative());
    // Shows the number as it was written, since no double is kept.
    case Type::Fraction: return fmt::format("floating point `{}`", text_);
    case Type::String: return "string " + quote_text(text_);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

// ---- parsing -------------------------------------------------------------------------------

namespace {

// Hands the text to nlohmann's lexer one byte at a time and remembers how far it has read, so that
// every SAX event can be given a line and column.
struct ReadMark {
  // Points just past the last byte handed to the lexer. parse starts it at the text's first byte.
  const char* at = nullptr;
};

class MarkingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  MarkingIterator() = default;
  MarkingIterator(const char* p, ReadMark* mark) : p_(p), mark_(mark) {}
  const char& operator*() const { return *p_; }
  // Each step moves the mark, so after n increments it stands n bytes into the text.
  MarkingIterator& operator++() {
    ++p_;
    if (mark_ != nullptr) mark_->at = p_;
    return *this;
  }
  MarkingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  // Only positions are compared, so the marking iterator meets the end iterator, which has no
  // mark.
  friend bool operator==(const MarkingIterator& a, const MarkingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_ = nullptr;
  ReadMark* mark_ = nullptr;
};

class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  // The place of the last byte read when `read` bytes have been read.
  Position after(std::size_t read) const {
    if (read == 0) return {1, 0};
    std::size_t index = read - 1;
    auto it = std::upper_bound(starts_.begin(), starts_.end(), index);
    std::size_t line = static_cast<std::size_t>(it - starts_.begin());
    return {line, index - starts_[line - 1] + 1};
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// These are the bytes that can continue a JSON number. They tell number_here whether the last byte
// read still belongs to the number.
bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

}  // namespace

// Builds the tree from nlohmann's SAX events.
class Builder {
 public:
  // The builder keeps a reference to the mark, so the mark must outlive it; parse keeps both on
  // one stack frame.
  Builder(std::string_view text, const ReadMark& mark) : lines_(text), mark_(mark) {}

  // SAX interface.
  bool null() { return scalar(Value(), false); }
  bool boolean(bool b) {
    Value v;
    v.type_ = Type::Boolean;
    v.boolean_ = b;
    return scalar(std::move(v), false);
  }
  bool number_integer(std::int64_t n) {
    // Only "-0" reads as a negative zero; it is no integer of either kind.
    if (n == 0) return number_float(0.0, "-0");
    Value v;
    v.type_ = Type::Negative;
    // The negative value is kept as its bit pattern in the unsigned field.
    v.number_ = static_cast<std::uint64_t>(n);
    return scalar(std::move(v), true);
  }
  bool number_unsigned(std::uint64_t n) {
    Value v;
    v.type_ = Type::Unsigned;
    v.number_ = n;
    return scalar(std::move(v), true);
  }
  // The double is discarded and the written text kept instead, so no digits are lost to rounding.
  bool number_float(double, const std::string& written) {
    Value v;
    v.type_ = Type::Fraction;
    v.text_ = written;
    return scalar(std::move(v), true);
  }
  bool string(std::string& s) {
    Value v;
    v.type_ = Type::String;
    v.text_ = std::move(s);
    return scalar(std::move(v), false);
  }
  // Binary values are accepted and ignored.
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(Type::Object); }
  bool start_array(std::size_t) { return open(Type::Array); }
  // The key is held until its value is attached. Its place is where the key's closing quote was
  // read.
  bool key(std::string& k) {
    key_ = std::move(k);
    key_position_ = here();
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Returning false stops nlohmann. The depth-limit error that open sets is the only earlier
    // refusal.
    if (error_) return false;  // our own refusal came first
    Error e;
    e.position = here();
    // Once the root is complete, anything the lexer still reports is trailing text, e.g. the
    // second value in "1 2".
    if (done_) {
      e.kind = ErrorKind::Trailing;
      e.reason = "trailing characters";
    } else {
      e.kind = ErrorKind::Syntax;
      e.reason = plain_message(ex.what());
    }
    error_ = std::move(e);
    return false;
  }

  std::expected<Value, Error> result(bool ok) {
    if (error_) return std::unexpected(std::move(*error_));
    // This is the fallback when the parse stopped, or the input ended before the root closed, and
    // no error was recorded. The place is the last byte read.
    if (!ok || !done_) return std::unexpected(Error{ErrorKind::Syntax, "EOF while parsing a value", here()});
    return std::move(root_);
  }

 private:
  Position here() const { return lines_.after(read_count()); }
  std::size_t read_count() const {
    // Counts the bytes the lexer has read from the start of the text.
    return mark_.at == nullptr ? 0 : static_cast<std::size_t>(mark_.at - lines_.text().data());
  }
  // A number ends when the lexer sees the byte after it; that byte is read but not part of it.
  Position number_here() const {
    std::size_t n = read_count();
    // Example: in "12," the lexer has read the comma, so n = 3. The comma is not a number byte, so
    // n drops to 2 and the place is column 2, the last digit. A number at the very end of the text
    // keeps n.
    if (n > 0 && !is_number_byte(lines_.text()[n - 1])) --n;
    return lines_.after(n);
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." keeps the
  // part after the place; our own text adds the place in our own form.
  static std::string plain_message(std::string_view what) {
    // Strips the bracketed exception id first, then the "parse error ...:" part. A message without
    // these prefixes is kept whole.
    if (what.starts_with("[json.exception.")) {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
      auto colon = what.find(": ");
      if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    return std::string(what);
  }

  bool scalar(Value v, bool number) {
    // Numbers take their place from number_here, because the lexer has already read one byte past
    // them. Other scalars end at the last byte read.
    v.position_ = number ? number_here() : here();
    attach(std::move(v));
    // A scalar with no container open is the root, so the document is complete.
    if (open_.empty()) done_ = true;
    return true;
  }

  bool open(Type type) {
    // open_ counts the containers already open, so a container nested one level deeper than
    // kMaxDepth is refused. Returning false ends the parse with this error.
    if (open_.size() >= kMaxDepth) {
      error_ = Error{ErrorKind::DepthLimit, "recursion limit exceeded", here()};
      return false;
    }
    Value v;
    v.type_ = type;
    v.position_ = here();
    // Every container gets Children, even an empty one; scalars never do.
    v.children_ = std::make_unique<Value::Children>();
    open_.push_back(attach(std::move(v)));
    return true;
  }

  bool close() {
    // The place recorded here is the closing bracket. nlohmann sends an end only for a container
    // it opened, so open_ has an entry.
    open_.back()->children_->end = here();
    open_.pop_back();
    if (open_.empty()) done_ = true;
    return true;
  }

  // Children are only added to the innermost open container, so the pointers kept in open_ stay
  // valid: a container's vector grows only while none of its children is open.
  Value* attach(Value v) {
    // With nothing open, the value becomes the root.
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.type_ == Type::Array) {
      auto& items = parent.children_->items;
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = parent.children_->members;
    // The key and its place come from the key event that came just before this value.
    members.push_back(Member{std::move(key_), std::move(v), key_position_});
    // Clearing leaves the moved-from key in a defined empty state for the next member.
    key_.clear();
    return &members.back().value;
  }

  Lines lines_;
  const ReadMark& mark_;
  Value root_;
  std::vector<Value*> open_;
  std::string key_;
  Position key_position_;
  bool done_ = false;
  std::optional<Error> error_;
};

std::expected<Value, Error> parse(std::string_view text) {
  // A byte-order mark is not white space; nlohmann would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error{ErrorKind::Syntax, "expected value", Position{1, 1}});
  }
  // The mark starts at the text's first byte, so read_count is 0 until the lexer takes a byte.
  ReadMark mark{text.data()};
  Builder builder(text, mark);
  MarkingIterator first(text.data(), &mark);
  MarkingIterator last(text.data() + text.size(), nullptr);
  // The final true makes nlohmann require the input to end after the value. That check is what
  // leads to the trailing-characters error in parse_error.
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  auto result = builder.result(ok);
  // nlohmann's lexer takes a NUL byte for the end of the input and ignores whatever follows it. A
  // NUL inside a text fails already, so one that survives stands after the value.
  if (auto nul = text.find('\0'); result && nul != std::string_view::npos) {
    return std::unexpected(Error{ErrorKind::Trailing, "trailing characters", Lines(text).after(nul + 1)});
  }
  return result;
}

nlohmann::json to_nlohmann(const Value& value) {
  switch (value.type()) {
    case Type::Null: return nullptr;
    case Type::Boolean: return value.as_bool();
    case Type::Unsigned: return value.as_u64();
    case Type::Negative: return value.as_negative();
    // The number is reparsed from its written text, since no double is stored.
    case Type::Fraction: return nlohmann::json::parse(value.number_text());
    case Type::String: return value.as_string();
    case Type::Array: {
      auto out = nlohmann::json::array();
      for (const Value& item : value.items()) out.push_back(to_nlohmann(item));
      return out;
    }
    case Type::Object: {
      auto out = nlohmann::json::object();
      // Assigning a key already seen overwrites it, so the later duplicate wins, as it does in
      // find.
      for (const Member& m : value.members()) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

// ---- element readers -----------------------------------------------------------------------

Error invalid_type(const Value& found, std::string_view expected) {
  return Error{ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", found.describe(), expected),
               found.position()};
}

Error invalid_length(std::size_t length, std::string_view expected, Position position) {
  return Error{ErrorKind::InvalidLength, fmt::format("invalid length {}, expected {}", length, expected), position};
}

namespace {
Error invalid_value(const Value& found, std::string_view expected) {
  return Error{ErrorKind::InvalidValue, fmt::format("invalid value: {}, expected {}", found.describe(), expected),
               found.position()};
}
}  // namespace

std::expected<std::uint64_t, Error> read_u64(const Value& v) {
  if (v.type() == Type::Unsigned) return v.as_u64();
  // A negative number is the right kind but out of range for u64, so it is an invalid value rather
  // than an invalid type. A fraction such as 1.0 is the wrong type.
  if (v.type() == Type::Negative) return std::unexpected(invalid_value(v, "u64"));
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::int64_t, Error> read_i64(const Value& v) {
  if (v.type() == Type::Negative) return v.as_negative();
  if (v.type() == Type::Unsigned) {
    // An unsigned value above 9223372036854775807 does not fit in i64.
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(v, "i64"));
    }
    return static_cast<std::int64_t>(v.as_u64());
  }
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<bool, Error> read_bool(const Value& v) {
  if (v.type() == Type::Boolean) return v.as_bool();
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string, Error> read_string(const Value& v) {
  if (v.type() == Type::String) return v.as_string();
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<std::vector<std::string>, Error> read_strings(const Value& v) { return read_list(v, read_string); }

// Returns a copy of the whole subtree.
std::expected<Value, Error> read_any(const Value& v) { return v; }

// ---- records -------------------------------------------------------------------------------

Record::Record(const Value& value, std::string_view name, RecordRules rules)
    : value_(value), name_(name), rules_(rules) {
  // Only an object, or an array when the rules allow the array form, is readable. Anything else
  // records one invalid-type error at order 0, ahead of every other error.
  if (value.type() == Type::Object) {
    readable_ = true;
    // Under EveryKeyRefused, the first key found to repeat an earlier one is noted at its member
    // index, even if no field ever asks for it.
    if (rules.duplicates == DuplicateKeys::EveryKeyRefused) {
      const auto& members = value.members();
      for (std::size_t i = 1; i < members.size(); ++i) {
        bool again = std::any_of(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(i),
                                 [&](const Member& m) { return m.key == members[i].key; });
        if (again) {
          note(Error{ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", members[i].key),
                     members[i].position},
               i);
          break;
        }
      }
    }
  } else if (value.type() == Type::Array && rules.array_form) {
    readable_ = true;
  } else {
    note(invalid_type(value, "struct " + name_), 0);
  }
}

const Value* Record::locate(std::string_view key, Need need) {
  // calls_ counts every locate, whether or not it finds anything. In the array form it is also the
  // element's index, so the third field read takes items[2].
  std::size_t call = calls_++;
  if (!readable_) return nullptr;
  const Value* found = nullptr;
  if (value_.type() == Type::Array) {
    const auto& items = value_.items();
    if (call >= items.size()) {
      // A missing optional element is accepted. A missing required one marks the array as too
      // short, which finish reports.
      if (need == Need::Required) short_array_ = true;
      return nullptr;
    }
    order_of_last_ = call;
    found = &items[call];
  } else {
    const auto& members = value_.members();
    std::size_t first = members.size();
    std::size_t chosen = members.size();
    // Finds the first member with the key. A later duplicate replaces it under LaterWins; under
    // any other rule, the duplicate is noted at its index and the search ends with the first
    // member kept.
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].key != key) continue;
      if (first == members.size()) {
        first = i;
        chosen = i;
        continue;
      }
      if (rules_.duplicates == DuplicateKeys::LaterWins) {
        chosen = i;
        continue;
      }
      note(Error{ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", key), members[i].position}, i);
      break;
    }
    if (chosen == members.size()) {
      // Only the first missing required field is kept, placed at the object's closing bracket.
      // finish ranks it below any error in first_.
      if (need == Need::Required && !missing_) {
        missing_ = Error{ErrorKind::MissingField, fmt::format("missing field `{}`", key), value_.end_position()};
      }
      return nullptr;
    }
    order_of_last_ = chosen;
    found = &members[chosen].value;
  }
  // An explicit null for an optional field reads as absent. For a required field the null is
  // returned, for its reader to refuse.
  if (need == Need::Optional && found->is_null()) return nullptr;
  return found;
}

void Record::note(Error error, std::size_t order) {
  // Keeps the error that comes earliest in the input; on a tie, the one noted first stays.
  if (!first_ || order < first_order_) {
    first_ = std::move(error);
    first_order_ = order;
  }
}

std::expected<void, Error> Record::finish() {
  if (readable_ && value_.type() == Type::Array) {
    std::size_t given = value_.items().size();
    if (short_array_) {
      // Example: the array [1,2] read as struct Point with three fields gives "invalid length 2,
      // expected struct Point with 3 elements". calls_ counts the optional fields as well.
      note(invalid_length(given, fmt::format("struct {} with {} element{}", name_, calls_, calls_ == 1 ? "" : "s"),
                          value_.end_position()),
           given);
    } else if (calls_ < given) {
      // Elements are left over after every field was read. The maximum order ranks this error
      // after every other one.
      note(invalid_length(given, "fewer elements in array", value_.end_position()),
           std::numeric_limits<std::size_t>::max());
    }
  }
  // Errors noted in input order take precedence over a missing field.
  if (first_) return std::unexpected(*first_);
  if (missing_) return std::unexpected(*missing_);
  return {};
}

}  // namespace tn::json
