#include "core/api/records.hpp"

#include <functional>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/api/http_client.hpp"

namespace tn::api {
namespace {

// A JSON value as it came: object members in order with repeats kept (a repeated record key
// must fail), and integers told apart from numbers written with a fraction or exponent.
struct Node {
  enum class Type { Null, Bool, Signed, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

// Deeper nesting than any reply needs is refused, so that neither the reader nor the tree's
// destructor can run out of stack.
constexpr std::size_t kMaxDepth = 256;

class TreeBuilder {
 public:
  using json = nlohmann::json;
  Node root;

  bool null() { return put(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.type = Node::Type::Bool;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    Node n;
    n.type = Node::Type::Signed;
    n.signed_value = v;
    return put(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    n.type = Node::Type::Unsigned;
    n.unsigned_value = v;
    return put(std::move(n));
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    Node n;
    n.type = Node::Type::Float;
    return put(std::move(n));
  }
  bool string(json::string_t& v) {
    Node n;
    n.type = Node::Type::String;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Type::Object); }
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Type::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // The open containers, innermost last; each holds the key it was opened under.
  std::vector<std::pair<std::string, Node>> stack_;
  std::string pending_key_;

  bool put(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return true;
    }
    Node& top = stack_.back().second;
    if (top.type == Node::Type::Object) {
      top.members.emplace_back(std::move(pending_key_), std::move(n));
    } else {
      top.items.push_back(std::move(n));
    }
    return true;
  }
  bool open(Node::Type type) {
    if (stack_.size() >= kMaxDepth) return false;
    Node n;
    n.type = type;
    stack_.emplace_back(std::move(pending_key_), std::move(n));
    return true;
  }
  bool close() {
    auto [key, node] = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(key);
    return put(std::move(node));
  }
};

std::expected<Node, ReadError> parse_strict(std::string_view body) {
  TreeBuilder builder;
  // Strict: one value, only whitespace after it.
  const bool ok = nlohmann::json::sax_parse(body, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) return std::unexpected(ReadError{"not one JSON value"});
  return std::move(builder.root);
}

std::expected<Node, ReadError> from_tree(const nlohmann::json& v, std::size_t depth = 0) {
  if (depth > kMaxDepth) return std::unexpected(ReadError{"nested too deep"});
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null: break;
    case nlohmann::json::value_t::boolean:
      n.type = Node::Type::Bool;
      n.boolean = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      n.type = Node::Type::Signed;
      n.signed_value = v.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.type = Node::Type::Unsigned;
      n.unsigned_value = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float: n.type = Node::Type::Float; break;
    case nlohmann::json::value_t::string:
      n.type = Node::Type::String;
      n.text = v.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      n.type = Node::Type::Array;
      for (const auto& item : v) {
        auto child = from_tree(item, depth + 1);
        if (!child) return child;
        n.items.push_back(std::move(*child));
      }
      break;
    case nlohmann::json::value_t::object:
      n.type = Node::Type::Object;
      for (const auto& [key, item] : v.items()) {
        auto child = from_tree(item, depth + 1);
        if (!child) return child;
        n.members.emplace_back(key, std::move(*child));
      }
      break;
    default: return std::unexpected(ReadError{"unsupported value"});
  }
  return n;
}

using Result = std::expected<void, ReadError>;

ReadError wrong(std::string_view what) { return ReadError{std::string(what)}; }

std::expected<std::uint64_t, ReadError> as_unsigned(const Node& n) {
  if (n.type == Node::Type::Unsigned) return n.unsigned_value;
  if (n.type == Node::Type::Signed && n.signed_value >= 0) {
    return static_cast<std::uint64_t>(n.signed_value);
  }
  return std::unexpected(wrong("expected an unsigned integer"));
}

std::expected<std::int64_t, ReadError> as_signed(const Node& n) {
  if (n.type == Node::Type::Signed) return n.signed_value;
  if (n.type == Node::Type::Unsigned &&
      n.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(n.unsigned_value);
  }
  return std::unexpected(wrong("expected a signed integer"));
}

std::expected<std::string, ReadError> as_text(const Node& n) {
  if (n.type == Node::Type::String) return n.text;
  return std::unexpected(wrong("expected a string"));
}

std::expected<bool, ReadError> as_bool(const Node& n) {
  if (n.type == Node::Type::Bool) return n.boolean;
  return std::unexpected(wrong("expected true or false"));
}

template <class T>
std::expected<T, ReadError> read_node(const Node& n);

template <class T>
std::expected<std::vector<T>, ReadError> as_list(const Node& n) {
  if (n.type != Node::Type::Array) return std::unexpected(wrong("expected an array"));
  std::vector<T> out;
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    auto value = read_node<T>(item);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

// ---- record descriptions

enum class Presence { Required, Optional, Default };

template <class T>
struct Field {
  std::string_view key;
  Presence presence;
  std::function<Result(const Node&, T&)> read;  // never given a null for Optional fields
};

template <class T, class M, class Get>
std::function<Result(const Node&, T&)> into(M T::*member, Get get) {
  return [member, get](const Node& n, T& record) -> Result {
    auto value = get(n);
    if (!value) return std::unexpected(value.error());
    record.*member = std::move(*value);
    return {};
  };
}

template <class T>
Field<T> unsigned_field(std::string_view key, std::uint64_t T::*m, Presence p = Presence::Required) {
  return {key, p, into(m, as_unsigned)};
}
template <class T>
Field<T> signed_field(std::string_view key, std::int64_t T::*m) {
  return {key, Presence::Required, into(m, as_signed)};
}
template <class T>
Field<T> text_field(std::string_view key, std::string T::*m) {
  return {key, Presence::Required, into(m, as_text)};
}
template <class T>
Field<T> bool_field(std::string_view key, bool T::*m) {
  return {key, Presence::Required, into(m, as_bool)};
}
template <class T>
Field<T> optional_text(std::string_view key, std::optional<std::string> T::*m) {
  return {key, Presence::Optional, into(m, as_text)};
}
template <class T>
Field<T> optional_signed(std::string_view key, std::optional<std::int64_t> T::*m) {
  return {key, Presence::Optional, into(m, as_signed)};
}
template <class T, class E>
Field<T> list_field(std::string_view key, std::vector<E> T::*m, Presence p = Presence::Required) {
  return {key, p, into(m, as_list<E>)};
}
template <class T, class S>
Field<T> record_field(std::string_view key, S T::*m) {
  return {key, Presence::Required, into(m, read_node<S>)};
}
template <class T, class S>
Field<T> optional_record(std::string_view key, std::optional<S> T::*m) {
  return {key, Presence::Optional, into(m, read_node<S>)};
}

template <class T>
const std::vector<Field<T>>& fields();

template <>
const std::vector<Field<Counts>>& fields() {
  static const std::vector<Field<Counts>> f{
      unsigned_field("total", &Counts::total),
      unsigned_field("toSend", &Counts::to_send),
      unsigned_field("toLink", &Counts::to_link),
      unsigned_field("verified", &Counts::verified),
      unsigned_field("failed", &Counts::failed),
      unsigned_field("checking", &Counts::checking, Presence::Default),
  };
  return f;
}

template <>
const std::vector<Field<Ticket>>& fields() {
  static const std::vector<Field<Ticket>> f{
      signed_field("idx", &Ticket::idx),
      text_field("aadObjectId", &Ticket::aad_object_id),
      unsigned_field("encryptedSize", &Ticket::encrypted_size),
      text_field("putUrl", &Ticket::put_url),
  };
  return f;
}

template <>
const std::vector<Field<R>>& fields() {
  static const std::vector<Field<R>> f{list_field("items", &R::items)};
  return f;
}

template <>
const std::vector<Field<Failure>>& fields() {
  static const std::vector<Field<Failure>> f{
      signed_field("idx", &Failure::idx),
      text_field("relPath", &Failure::rel_path),
      text_field("reason", &Failure::reason),
  };
  return f;
}

template <>
const std::vector<Field<Summary>>& fields() {
  static const std::vector<Field<Summary>> f{
      unsigned_field("added", &Summary::added),
      unsigned_field("duplicates", &Summary::duplicates),
      unsigned_field("failed", &Summary::failed),
  };
  return f;
}

template <>
const std::vector<Field<JobStatus>>& fields() {
  static const std::vector<Field<JobStatus>> f{
      text_field("status", &JobStatus::status),
      record_field("counts", &JobStatus::counts),
      record_field("summary", &JobStatus::summary),
      list_field("failures", &JobStatus::failures, Presence::Default),
      optional_signed("failuresAfter", &JobStatus::failures_after),
  };
  return f;
}

template <>
const std::vector<Field<Outcome>>& fields() {
  static const std::vector<Field<Outcome>> f{
      signed_field("idx", &Outcome::idx),
      text_field("result", &Outcome::result),
      optional_text("reason", &Outcome::reason),
  };
  return f;
}

template <>
const std::vector<Field<CompleteResult>>& fields() {
  static const std::vector<Field<CompleteResult>> f{
      list_field("outcomes", &CompleteResult::outcomes),
      record_field("counts", &CompleteResult::counts),
      bool_field("finished", &CompleteResult::finished),
  };
  return f;
}

template <>
const std::vector<Field<UsbItem>>& fields() {
  static const std::vector<Field<UsbItem>> f{
      text_field("fileId", &UsbItem::file_id),
      text_field("name", &UsbItem::name),
      text_field("designer", &UsbItem::designer),
      text_field("project", &UsbItem::project),
      text_field("folder", &UsbItem::folder),
      unsigned_field("size", &UsbItem::size),
      text_field("sha256", &UsbItem::sha256),
      text_field("aadObjectId", &UsbItem::aad_object_id),
      text_field("getUrl", &UsbItem::get_url),
  };
  return f;
}

template <>
const std::vector<Field<UsbTotal>>& fields() {
  static const std::vector<Field<UsbTotal>> f{
      unsigned_field("files", &UsbTotal::files),
      unsigned_field("bytes", &UsbTotal::bytes),
  };
  return f;
}

template <>
const std::vector<Field<UsbPage>>& fields() {
  static const std::vector<Field<UsbPage>> f{
      list_field("items", &UsbPage::items),
      optional_record("total", &UsbPage::total),
      optional_text("next", &UsbPage::next),
      text_field("dataKey", &UsbPage::data_key),
  };
  return f;
}

template <>
const std::vector<Field<ErrBody>>& fields() {
  static const std::vector<Field<ErrBody>> f{
      optional_text("error", &ErrBody::error),
      optional_text("message", &ErrBody::message),
  };
  return f;
}

template <>
const std::vector<Field<CreatedJob>>& fields() {
  static const std::vector<Field<CreatedJob>> f{
      text_field("jobId", &CreatedJob::job_id),
      text_field("plan", &CreatedJob::plan),
      record_field("counts", &CreatedJob::counts),
      text_field("dataKey", &CreatedJob::data_key),
      unsigned_field("chunkSize", &CreatedJob::chunk_size),
  };
  return f;
}

template <>
const std::vector<Field<Refused>>& fields() {
  static const std::vector<Field<Refused>> f{
      text_field("code", &Refused::code),
      unsigned_field("needed", &Refused::needed),
      unsigned_field("available", &Refused::available),
      text_field("plan", &Refused::plan),
      text_field("message", &Refused::message),
  };
  return f;
}

template <class T>
Result read_field(const Field<T>& field, const Node& value, T& record) {
  if (value.type == Node::Type::Null && field.presence == Presence::Optional) return {};
  auto done = field.read(value, record);
  if (!done) return std::unexpected(ReadError{std::string(field.key) + ": " + done.error().reason});
  return {};
}

template <class T>
std::expected<T, ReadError> read_node(const Node& n) {
  const auto& description = fields<T>();
  T record{};
  if (n.type == Node::Type::Array) {
    // The positional form: every field in declared order.
    if (n.items.size() != description.size()) return std::unexpected(wrong("wrong number of fields"));
    for (std::size_t i = 0; i < description.size(); ++i) {
      if (auto r = read_field(description[i], n.items[i], record); !r) return std::unexpected(r.error());
    }
    return record;
  }
  if (n.type != Node::Type::Object) return std::unexpected(wrong("expected an object"));
  std::vector<bool> seen(description.size(), false);
  for (const auto& [key, value] : n.members) {
    std::size_t i = 0;
    while (i < description.size() && description[i].key != key) ++i;
    if (i == description.size()) continue;  // not ours: skipped whatever it holds
    if (seen[i]) return std::unexpected(ReadError{std::string(key) + ": given twice"});
    seen[i] = true;
    if (auto r = read_field(description[i], value, record); !r) return std::unexpected(r.error());
  }
  for (std::size_t i = 0; i < description.size(); ++i) {
    if (!seen[i] && description[i].presence == Presence::Required) {
      return std::unexpected(ReadError{std::string(description[i].key) + ": missing"});
    }
  }
  return record;
}

}  // namespace

template <class T>
std::expected<T, ReadError> read_reply(std::string_view body) {
  auto tree = parse_strict(body);
  if (!tree) return std::unexpected(tree.error());
  return read_node<T>(*tree);
}

template <class T>
std::expected<T, ReadError> read_value(const nlohmann::json& value) {
  auto tree = from_tree(value);
  if (!tree) return std::unexpected(tree.error());
  return read_node<T>(*tree);
}

std::optional<ErrBody> ErrBody::from_response(const HttpResponse& response) {
  if (!response.body_complete() || response.body.empty()) return std::nullopt;
  auto body = read_reply<ErrBody>(response.body);
  if (!body) return std::nullopt;
  return std::move(*body);
}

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
